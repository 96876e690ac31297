/*
 * Pins down the text that each attribute type has in XML and how forgiving the way back is. Tables
 * of fixed values check both directions: unreadable numbers and flags fall back to 0 or false,
 * while malformed UTF-8 and invalid identifiers throw. The last test sends random values through
 * these conversions, the writer and the reader in turn, so that whatever the writer escapes the
 * reader has to decode.
 */
#include "runtime/XmlAttributes.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <sstream>

#include "platform/Exceptions.h"
#include "runtime/XmlReader.h"
#include "runtime/XmlWriter.h"

namespace Velmora {
namespace {

// Reading takes an optional sign and then digits up to the first other byte, so "-7a" gives -7 and
// "1 2" gives 1. Leading blanks are not skipped, so " 5" gives 0, the same as a text without
// digits.
TEST(XmlAttributesTest, IntegerTexts) {
    const struct {
        int64_t value;
        const char* text;
    } written[] = {
        {0, "0"},
        {-5, "-5"},
        {42, "42"},
        {std::numeric_limits<int64_t>::max(), "9223372036854775807"},
        {std::numeric_limits<int64_t>::min(), "-9223372036854775808"},
    };
    // The two limits matter most here: the magnitude of the smallest int64_t is one more than the
    // largest value, so code that parsed the digits as a positive number and then negated it would
    // overflow.
    for (const auto& c : written) {
        EXPECT_EQ(serialiseXMLAttribute(c.value), c.text);
        EXPECT_EQ(deserialiseXMLAttribute<int64_t>(c.text), c.value) << c.text;
    }
    // These are checked in the reading direction only, as the writer produces none of these forms
    // for the values beside them, or the text is not a number at all.
    const struct {
        const char* text;
        int64_t value;
    } read[] = {{"+12", 12}, {"-7a", -7}, {"", 0}, {" 5", 0}, {"abc", 0}, {"007", 7}, {"-", 0}, {"1 2", 1}};
    for (const auto& c : read)
        EXPECT_EQ(deserialiseXMLAttribute<int64_t>(c.text), c.value) << '"' << c.text << '"';
}

TEST(XmlAttributesTest, TimeStampIsItsTickCount) {
    EXPECT_EQ(serialiseXMLAttribute(TimeStamp(129071737890420000LL)), "129071737890420000");
    EXPECT_EQ(serialiseXMLAttribute(TimeStamp(-1)), "-1");
    EXPECT_EQ(deserialiseXMLAttribute<TimeStamp>("129071737890420000"), TimeStamp(129071737890420000LL));
    EXPECT_EQ(deserialiseXMLAttribute<TimeStamp>("x"), TimeStamp(0));
}

// Only the exact text "1" is true. Unlike integers, flags get no prefix reading, so "1 " is false
// although the integer rule would find a 1 in it.
TEST(XmlAttributesTest, BoolTexts) {
    EXPECT_EQ(serialiseXMLAttribute(true), "1");
    EXPECT_EQ(serialiseXMLAttribute(false), "0");
    const struct {
        const char* text;
        bool value;
    } read[] = {{"1", true}, {"0", false}, {"true", false}, {" 1", false}, {"1 ", false}, {"", false}, {"2", false}};
    for (const auto& c : read)
        EXPECT_EQ(deserialiseXMLAttribute<bool>(c.text), c.value) << '"' << c.text << '"';
}

TEST(XmlAttributesTest, TextsAndPaths) {
    EXPECT_EQ(serialiseXMLAttribute(std::string("a\"b")), "a\"b"); // escaping is the writer's
    // U+00FC needs two UTF-8 bytes: its bits 00011 111100 go into C3 and BC. The second character
    // lies above U+FFFF and takes four bytes, yet it has to come back as one wide character.
    EXPECT_EQ(serialiseXMLAttribute(std::wstring(L"\u00fc\U0001F600")), "\xC3\xBC\xF0\x9F\x98\x80");
    EXPECT_EQ(deserialiseXMLAttribute<std::wstring>("\xC3\xBC\xF0\x9F\x98\x80"), L"\u00fc\U0001F600");
    // C3 announces a second byte that never comes, and a truncated sequence is refused instead of
    // being replaced or dropped.
    EXPECT_THROW(deserialiseXMLAttribute<std::wstring>("\xC3"), Exception);

    EXPECT_EQ(serialiseXMLAttribute(FilePath(L"/home/me/\u00fc.txt")), "/home/me/\xC3\xBC.txt");
    // A trailing slash is not part of a path's value, except for the root, where the slash is the
    // whole path.
    EXPECT_EQ(deserialiseXMLAttribute<FilePath>("/home/me/"), FilePath(L"/home/me"));
    EXPECT_EQ(deserialiseXMLAttribute<FilePath>("/"), FilePath(L"/"));
    EXPECT_EQ(deserialiseXMLAttribute<FilePath>(""), FilePath());
}

TEST(XmlAttributesTest, UniqueIDIsItsTextAndIsValidatedWhenRead) {
    EXPECT_EQ(serialiseXMLAttribute(UniqueID("buddy_1")), "buddy_1");
    EXPECT_EQ(serialiseXMLAttribute(UniqueID("!disk_location")), "!disk_location");
    EXPECT_EQ(deserialiseXMLAttribute<UniqueID>("buddy_1"), UniqueID("buddy_1"));
    EXPECT_EQ(deserialiseXMLAttribute<UniqueID>("!disk_location"), UniqueID("!disk_location"));
    // An identifier has no fallback value: a bad one throws on reading, the empty text included.
    for (const char* invalid : {"", "Upper", "has space", "../etc", "a\"b"})
        EXPECT_THROW(deserialiseXMLAttribute<UniqueID>(invalid), InvalidArgException) << invalid;
}

// Random values of every attribute type go out through the writer and come back through the
// reader unchanged.
TEST(XmlAttributesTest, RandomValuesRoundTripThroughWriterAndReader) {
    // The fixed seed makes each run draw the same values, so a failure can be repeated.
    std::mt19937_64 random(20240601);
    // Gives 0 to 39 bytes from 1 to 255, mostly not valid UTF-8: a plain string has to pass
    // through as bytes.
    auto randomBytes = [&random]() {
        std::string text(random() % 40, ' ');
        for (char& c : text)
            c = static_cast<char>(1 + random() % 255); // a zero byte ends a document
        return text;
    };
    auto randomWide = [&random]() {
        std::wstring text(random() % 20, L' ');
        for (wchar_t& c : text) {
            uint32_t cp;
            // Draws from 1 to 0x10FFFF and tries again on surrogates, which valid UTF-8 cannot
            // carry.
            do
                cp = 1 + static_cast<uint32_t>(random() % 0x10FFFF);
            while (cp >= 0xD800 && cp <= 0xDFFF);
            c = static_cast<wchar_t>(cp);
        }
        return text;
    };
    for (int round = 0; round < 300; ++round) {
        const std::string bytes = randomBytes();
        const std::wstring wide = randomWide();
        // The final x keeps the last part from being empty or ending in a slash, which would not
        // survive reading.
        FilePath path = FilePath(L"/") / FilePath(randomWide() + L"x");
        const int64_t number = static_cast<int64_t>(random());
        const TimeStamp stamp(static_cast<int64_t>(random()));
        const bool flag = random() % 2 == 0;

        std::ostringstream out;
        {
            // The element is never ended explicitly; the writer's destructor closes it, so the
            // text is complete only after this block.
            xmlw::XmlStream x(out);
            x << xmlw::tag("Values") << xmlw::attr("bytes") << serialiseXMLAttribute(bytes) << xmlw::attr("wide")
              << serialiseXMLAttribute(wide) << xmlw::attr("path") << serialiseXMLAttribute(path)
              << xmlw::attr("number") << serialiseXMLAttribute(number) << xmlw::attr("stamp")
              << serialiseXMLAttribute(stamp) << xmlw::attr("flag") << serialiseXMLAttribute(flag);
        }
        XmlReader reader(out.str());
        // Passing true steps past the element, which is why the reader must be at its end after
        // the checks.
        XMLNodeOrElement* e = getXMLElement(&reader, "Values", true);
        ASSERT_NE(e, nullptr) << out.str();
        EXPECT_EQ(getRequiredXMLAttribute<std::string>(*e, "bytes"), bytes);
        EXPECT_EQ(getRequiredXMLAttribute<std::wstring>(*e, "wide"), wide);
        EXPECT_EQ(getRequiredXMLAttribute<FilePath>(*e, "path"), path);
        EXPECT_EQ(getRequiredXMLAttribute<int64_t>(*e, "number"), number);
        EXPECT_EQ(getRequiredXMLAttribute<TimeStamp>(*e, "stamp"), stamp);
        EXPECT_EQ(getRequiredXMLAttribute<bool>(*e, "flag"), flag);
        EXPECT_EQ(reader.peekAtTopNodeOrElement(), nullptr);
    }
}

} // namespace
} // namespace Velmora
