/*
 * Checks the conversion between wide text and UTF-8 and the in-place trimming and replacing of
 * wide strings, mostly with tables of inputs and expected results. Valid text must survive both
 * directions, while malformed bytes and code points outside Unicode must raise an exception
 * carrying EILSEQ. The expected values rest on a wchar_t of 32 bits that holds one whole code
 * point. The cases are independent of each other and share just the white-space list.
 */
#include "platform/TextConversion.h"

#include "platform/Exceptions.h"

#include <cerrno>
#include <gtest/gtest.h>

namespace Velmora {
namespace {

struct CodecCase {
    std::wstring wide;
    std::string utf8;
};

TEST(TextConversionTest, UTF8RoundTripsAtEveryLengthBoundary) {
    // The rows sit on both sides of each change in length: 0x7F and 0x80, 0x7FF and 0x800, 0xFFFF
    // and 0x10000. 0xD7FF and 0xE000 are the neighbours of the surrogate range. For 0x80, the
    // bytes C2 80 carry the bits 00010 and 000000, and 2 << 6 gives 0x80 again.
    const std::vector<CodecCase> cases = {
        {L"", ""},
        {L"plain ascii", "plain ascii"},
        {std::wstring(1, 0x7F), "\x7f"},
        {std::wstring(1, 0x80), "\xc2\x80"},
        {L"\u00e9", "\xc3\xa9"},
        {std::wstring(1, 0x7FF), "\xdf\xbf"},
        {std::wstring(1, 0x800), "\xe0\xa0\x80"},
        {L"\u20ac", "\xe2\x82\xac"},
        {std::wstring(1, 0xD7FF), "\xed\x9f\xbf"},
        {std::wstring(1, 0xE000), "\xee\x80\x80"},
        {std::wstring(1, 0xFFFF), "\xef\xbf\xbf"},
        {std::wstring(1, 0x10000), "\xf0\x90\x80\x80"},
        {L"\U0001F600", "\xf0\x9f\x98\x80"}, // outside the Basic Multilingual Plane: one wchar_t
        {std::wstring(1, 0x10FFFF), "\xf4\x8f\xbf\xbf"},
        {L"J\u00fcrgen/\u65e5\u672c/\U0001F4C1", "J\xc3\xbcrgen/\xe6\x97\xa5\xe6\x9c\xac/\xf0\x9f\x93\x81"},
    };
    for (const CodecCase& c : cases) {
        SCOPED_TRACE(c.utf8);
        EXPECT_EQ(Platform::toUTF8(c.wide), c.utf8);
        EXPECT_EQ(Platform::fromUTF8(c.utf8), c.wide);
        EXPECT_EQ(Platform::toANSI(c.wide), c.utf8); // the narrow system encoding is UTF-8
    }
    // Four bytes become one wchar_t; with 16-bit units it would be two.
    EXPECT_EQ(Platform::fromUTF8("\xf0\x9f\x98\x80").size(), 1u);
}

TEST(TextConversionTest, NulEndsTheText) {
    // The explicit length of 5 puts the NUL inside the string. Built from the literal alone, the
    // string would already end at "ab" and the conversion would have nothing to cut.
    EXPECT_EQ(Platform::toUTF8(std::wstring(L"ab\0cd", 5)), "ab");
    EXPECT_EQ(Platform::fromUTF8(std::string("ab\0cd", 5)), L"ab");
}

TEST(TextConversionTest, MalformedUTF8IsRejected) {
    // Two literals are split because a hex escape swallows all hex digits after it: "\xbfb" would
    // be one escape, not a byte and a letter. In the overlong forms the bits are readable but the
    // form is too long: C0 AF yields 0x2F, the slash, which has to be written as one byte.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"stray continuation", "\x80"},
        {"stray continuation inside", "a\xbf"
                                      "b"},
        {"overlong 2-byte slash", "\xc0\xaf"},
        {"overlong 2-byte", "\xc1\xbf"},
        {"overlong 3-byte", "\xe0\x80\xaf"},
        {"overlong 3-byte max", "\xe0\x9f\xbf"},
        {"overlong 4-byte", "\xf0\x80\x80\xaf"},
        {"overlong 4-byte max", "\xf0\x8f\xbf\xbf"},
        {"high surrogate", "\xed\xa0\x80"},
        {"low surrogate", "\xed\xbf\xbf"},
        {"surrogate pair as two sequences", "\xed\xa0\xbd\xed\xb8\x80"},
        {"beyond U+10FFFF", "\xf4\x90\x80\x80"},
        {"lead byte F5", "\xf5\x80\x80\x80"},
        {"5-byte form", "\xf8\x88\x80\x80\x80"},
        {"byte FE", "\xfe"},
        {"byte FF", "\xff"},
        {"truncated 2-byte", "\xc3"},
        {"truncated 3-byte", "\xe2\x82"},
        {"truncated 4-byte", "\xf0\x9f\x98"},
        {"truncated at the end", "abc\xe2\x82"},
        {"continuation missing", "\xc3"
                                 "a"},
        {"NUL instead of continuation", std::string("\xc3\0", 2)},
    };
    for (const auto& [name, text] : cases) {
        SCOPED_TRACE(name);
        try {
            std::wstring result = Platform::fromUTF8(text);
            ADD_FAILURE() << "accepted, " << result.size() << " code points";
        } catch (Exception& e) {
            EXPECT_EQ(e.getOSError(), EILSEQ);
            // The message repeats the rejected bytes in full. text is a std::string, so the case
            // with an embedded NUL is compared beyond that NUL.
            EXPECT_EQ(e.getMessage(), "Failed to convert string from UTF8: " + text +
                                          " [OS Error: " + std::to_string(EILSEQ) + "]");
        }
    }
}

TEST(TextConversionTest, WideTextThatIsNoUnicodeIsRejected) {
    // Both ends of each surrogate half, the first value past 0x10FFFF, and values with high bits
    // set. Where wchar_t is signed, 0xFFFFFFFF becomes -1, which a plain upper bound would let
    // through.
    for (uint32_t code : {0xD800u, 0xDBFFu, 0xDC00u, 0xDFFFu, 0x110000u, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
        SCOPED_TRACE(code);
        std::wstring text = L"ok";
        text += static_cast<wchar_t>(code);
        try {
            std::string result = Platform::toUTF8(text);
            ADD_FAILURE() << "converted to " << result.size() << " bytes";
        } catch (Exception& e) {
            EXPECT_EQ(e.getOSError(), EILSEQ);
            // Unlike the message for bad UTF-8, this one leaves the text out, as it could not be
            // converted for printing.
            EXPECT_EQ(e.getMessage(),
                      "Failed to convert string to UTF8 [OS Error: " + std::to_string(EILSEQ) + "]");
        }
    }
}

// The white-space set, each code point on its own.
const std::vector<wchar_t> WHITE_SPACE = {0x0009, 0x000A, 0x000B, 0x000C, 0x000D, 0x0020, 0x0085, 0x00A0,
                                          0x1680, 0x180E, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005,
                                          0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x200B, 0x200C, 0x200D,
                                          0x2028, 0x2029, 0x202F, 0x205F, 0x2060, 0x3000, 0xFEFF};

TEST(TextConversionTest, TrimRemovesEachWhiteSpaceCharacterFromBothEnds) {
    for (wchar_t space : WHITE_SPACE) {
        SCOPED_TRACE(static_cast<uint32_t>(space));
        // Two in front, one in the middle and three behind: the outer ones must all go and the
        // inner one must stay.
        std::wstring text = std::wstring(2, space) + L"a" + space + L"b" + std::wstring(3, space);
        EXPECT_EQ(trim(text), std::wstring(L"a") + space + L"b");
    }
    std::wstring all(WHITE_SPACE.begin(), WHITE_SPACE.end());
    EXPECT_EQ(trim(all), L"");
}

TEST(TextConversionTest, TrimKeepsCharactersOutsideTheSet) {
    // Neighbours of the set, and marks that look like white space but are not in it.
    for (wchar_t kept : {0x0008, 0x000E, 0x001F, 0x0021, 0x0084, 0x00A1, 0x180D, 0x200E, 0x200F, 0x2027,
                         0x202A, 0x2061, 0x3001, 0xFEFE, 0xFFFF}) {
        SCOPED_TRACE(static_cast<uint32_t>(kept));
        // Real white space on both sides shows that trimming took place and stopped at the kept
        // character.
        std::wstring text = L" " + std::wstring(1, kept) + L"\u3000";
        EXPECT_EQ(trim(text), std::wstring(1, kept));
    }
    std::wstring empty;
    EXPECT_EQ(trim(empty), L"");
}

TEST(TextConversionTest, TrimLeftAndRightWithOwnSet) {
    // Each text is trimmed from the left and from the right separately. characters is a set, not a
    // prefix: "xyx" with "xy" becomes empty. An empty set removes nothing.
    struct Case {
        std::wstring text;
        std::wstring characters;
        std::wstring left;
        std::wstring right;
    };
    const std::vector<Case> cases = {
        {L"xxaxx", L"x", L"axx", L"xxa"}, {L"xyx", L"xy", L"", L""},
        {L"abc", L"x", L"abc", L"abc"},   {L"", L"x", L"", L""},
        {L"xx", L"", L"xx", L"xx"},       {L"/a/", L"/", L"a/", L"/a"},
    };
    for (const Case& c : cases) {
        std::wstring left = c.text, right = c.text;
        // The address shows that the function returns the very string it was given, changed in
        // place, and not a copy.
        EXPECT_EQ(&trimLeft(left, c.characters), &left);
        EXPECT_EQ(&trimRight(right, c.characters), &right);
        EXPECT_EQ(left, c.left);
        EXPECT_EQ(right, c.right);
    }
}

TEST(TextConversionTest, ReplaceAllResumesAfterEachReplacement) {
    struct Case {
        std::wstring text;
        std::wstring find;
        std::wstring replacement;
        std::wstring result;
    };
    // The search goes on behind the inserted text: "aaa" with a to aa gives six letters and stops,
    // and "aaaa" with aa to b takes two pairs and gives "bb". An empty search text matches
    // nothing, so the string stays as it is.
    const std::vector<Case> cases = {
        {L"a[b[c", L"[", L"[[]", L"a[[]b[[]c"},
        {L"aaa", L"a", L"aa", L"aaaaaa"}, // the replacement holds the searched text: still ends
        {L"aaaa", L"aa", L"b", L"bb"},
        {L"abab", L"ab", L"", L""},
        {L"abc", L"", L"x", L"abc"},
        {L"xyz", L"q", L"r", L"xyz"},
        {L"", L"a", L"b", L""},
        {L"\u00e4\u00e4", L"\u00e4", L"ae", L"aeae"},
    };
    for (const Case& c : cases) {
        std::wstring text = c.text;
        EXPECT_EQ(&replaceAll(text, c.find, c.replacement), &text);
        EXPECT_EQ(text, c.result);
    }
}

} // namespace
} // namespace Velmora
