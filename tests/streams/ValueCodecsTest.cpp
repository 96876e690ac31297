/*
 * Checks how single values are turned into bytes and back, and how fields are joined into records.
 * Values of fixed size are stored with the lowest byte first and decode from their exact length
 * alone; others are their own bytes, with a length in front when they stand as a field. The tests
 * fix the bytes and the error texts, so a change to the stored or transmitted form shows up here.
 * Reading fields moves a shared position forward, which lets a record be decoded part by part.
 */
#include "streams/ValueCodecs.h"

#include <gtest/gtest.h>

#include <functional>

#include "platform/Exceptions.h"
#include "support/ExpectException.h"
#include "support/HexText.h"

namespace Velmora {
namespace {

using Testing::hex;
using Testing::messageOf;
using Testing::unhex;

TEST(ValueCodecsTest, FixedSizeGoldenBytes) {
    // 258 is 0x0102, so the low byte 02 comes first, followed by 01 and two zeros to fill the four
    // bytes.
    EXPECT_EQ(hex(toBytes(uint32_t{258})), "02 01 00 00");
    EXPECT_EQ(hex(toBytes(uint16_t{0xABCD})), "CD AB");
    EXPECT_EQ(hex(toBytes(uint8_t{0x7F})), "7F");
    EXPECT_EQ(hex(toBytes(int64_t{-2})), "FE FF FF FF FF FF FF FF");
    EXPECT_EQ(hex(toBytes(uint64_t{1} << 63)), "00 00 00 00 00 00 00 80");
    EXPECT_EQ(hex(toBytes(TimeStamp(0x0102030405060708LL))), "08 07 06 05 04 03 02 01");
    EXPECT_EQ(hex(toBytes(true)), "01");
    EXPECT_EQ(hex(toBytes(false)), "00");

    EXPECT_EQ(fromBytes<uint32_t>(unhex("02 01 00 00")), 258u);
    EXPECT_EQ(fromBytes<uint32_t>(unhex("FF FF FF FF")), 0xFFFFFFFFu);
    EXPECT_EQ(fromBytes<int64_t>(unhex("FE FF FF FF FF FF FF FF")), -2);
    EXPECT_EQ(fromBytes<uint64_t>(unhex("00 00 00 00 00 00 00 80")), uint64_t{1} << 63);
    // Ticks are signed: a negative time stamp has to survive the way there and back.
    EXPECT_EQ(fromBytes<TimeStamp>(toBytes(TimeStamp(-5))).getTicks(), -5);
    EXPECT_EQ(fromBytes<uint16_t>(unhex("CD AB")), 0xABCD);
}

TEST(ValueCodecsTest, BoolIsTrueOnlyForOne) {
    EXPECT_TRUE(fromBytes<bool>(unhex("01")));
    EXPECT_FALSE(fromBytes<bool>(unhex("00")));
    // Other non-zero bytes are not refused but read as false, unlike C++'s own conversion from a
    // number.
    EXPECT_FALSE(fromBytes<bool>(unhex("02")));
    EXPECT_FALSE(fromBytes<bool>(unhex("FF")));
}

TEST(ValueCodecsTest, FixedSizeTypesRefuseAnyOtherLength) {
    struct Case {
        const char* type;
        size_t size;
        std::function<void(const std::string&)> decode;
    };
    const std::vector<Case> cases = {
        {"uint8", 1, [](const std::string& d) { fromBytes<uint8_t>(d); }},
        {"bool", 1, [](const std::string& d) { fromBytes<bool>(d); }},
        {"ControlType", 1, [](const std::string& d) { fromBytes<ControlType>(d); }},
        {"uint16", 2, [](const std::string& d) { fromBytes<uint16_t>(d); }},
        {"uint32", 4, [](const std::string& d) { fromBytes<uint32_t>(d); }},
        {"int64", 8, [](const std::string& d) { fromBytes<int64_t>(d); }},
        {"uint64", 8, [](const std::string& d) { fromBytes<uint64_t>(d); }},
        {"TimeStamp", 8, [](const std::string& d) { fromBytes<TimeStamp>(d); }},
    };
    for (const Case& c : cases) {
        // One byte short, one byte long, nothing and far too much. For types of one byte, one
        // short is the same as nothing.
        for (size_t length : {size_t{0}, c.size - 1, c.size + 1, size_t{16}}) {
            if (length == c.size)
                continue;
            SCOPED_TRACE(std::string(c.type) + " of " + std::to_string(length) + " bytes");
            EXPECT_EQ(messageOf([&] { c.decode(std::string(length, '\0')); }), "The data is not the correct length");
        }
        // The right length must pass for each type. Zero bytes suit them all, since 0 is a valid
        // ControlType too, and messageOf gives an empty text when nothing is thrown.
        EXPECT_EQ(messageOf([&] { c.decode(std::string(c.size, '\0')); }), "") << c.type;
    }
}

TEST(ValueCodecsTest, ControlTypeRange) {
    struct Case {
        int32_t value;
        std::string encoded; // empty: refused
        std::string error;
        bool invalidArg;
    };
    // 50 is the highest code accepted here and 51 the first one refused. -1 does not fit a byte
    // and fails an earlier range check with a different exception, while 255 fits and is refused
    // as an unknown code.
    const std::vector<Case> cases = {
        {0, "00", "", false},
        {3, "03", "", false},
        {11, "0B", "", false},
        {50, "32", "", false},
        {51, "", "CT value 51 is invalid in toBytes", true},
        {255, "", "CT value 255 is invalid in toBytes", true},
        {-1, "", "Value is not valid: must be between 0 and 0xFF", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        const auto value = static_cast<ControlType>(c.value);
        if (!c.encoded.empty()) {
            EXPECT_EQ(hex(toBytes(value)), c.encoded);
            EXPECT_EQ(fromBytes<ControlType>(unhex(c.encoded)), value);
            continue;
        }
        // The handlers tell the two refusals apart: the flag in the table says whether
        // InvalidArgException is expected or some other Exception.
        try {
            toBytes(value);
            ADD_FAILURE() << "encoded an invalid code";
        } catch (InvalidArgException& e) {
            EXPECT_TRUE(c.invalidArg);
            EXPECT_EQ(e.getMessage(), c.error);
        } catch (Exception& e) {
            EXPECT_FALSE(c.invalidArg);
            EXPECT_EQ(e.getMessage(), c.error);
        }
    }
}

TEST(ValueCodecsTest, ControlTypeByteIsReadUnsigned) {
    // From 0x80 upwards a signed char would be negative: 0xC8 must be reported as 200, not as -56.
    // 51 and 0x7F have the same value in both readings.
    for (int byte : {51, 0x7F, 0x80, 0xC8, 0xFF}) {
        SCOPED_TRACE(byte);
        try {
            fromBytes<ControlType>(std::string(1, static_cast<char>(byte)));
            ADD_FAILURE() << "decoded an invalid code";
        } catch (InvalidArgException& e) {
            EXPECT_EQ(e.getMessage(), "CT value " + std::to_string(byte) + " is invalid in fromBytes");
        }
    }
}

TEST(ValueCodecsTest, VariableSizeValuesAreTheirBytes) {
    // Holds a zero byte and a byte above 0x7F, so that a stop at a terminator or a text conversion
    // would show. No length is added; the size of the input marks the end.
    const std::string raw("a\0\xff", 3);
    EXPECT_EQ(toBytes(raw), raw);
    EXPECT_EQ(fromBytes<std::string>(raw), raw);
    EXPECT_EQ(toBytes(bytes(raw)), raw);
    EXPECT_EQ(fromBytes<bytes>(raw), bytes(raw));
    EXPECT_EQ(toBytes(UniqueID("!webstore_1")), "!webstore_1");
    EXPECT_EQ(fromBytes<UniqueID>("abc_1"), UniqueID("abc_1"));
    EXPECT_EQ(toBytes(FilePathEncrypted("x+/=")), "x+/=");
    EXPECT_EQ(fromBytes<FilePathEncrypted>("x+/="), FilePathEncrypted("x+/="));
    EXPECT_EQ(fromBytes<std::string>(""), "");
}

TEST(ValueCodecsTest, UniqueIDFromBytesValidates) {
    // Decoding applies the checks of UniqueID: a capital letter, an empty text and 33 characters
    // are refused, so bytes from outside cannot make an ID that the type would not accept.
    EXPECT_THROW(fromBytes<UniqueID>("Abc"), InvalidArgException);
    EXPECT_THROW(fromBytes<UniqueID>(""), InvalidArgException);
    EXPECT_THROW(fromBytes<UniqueID>(std::string(33, 'a')), InvalidArgException);
}

TEST(ValueCodecsTest, SizesAndReceiveLimits) {
    EXPECT_EQ(getItemSize<ControlType>(), 1u);
    EXPECT_EQ(getItemSize<uint32_t>(), 4u);
    EXPECT_EQ(getItemSize<TimeStamp>(), 8u);
    uint32_t size = 99;
    EXPECT_TRUE(hasFixedSize<int64_t>(size));
    EXPECT_EQ(size, 8u);
    EXPECT_FALSE(hasFixedSize<UniqueID>(size));
    // The size is written just when the answer is true. After the call for UniqueID it still has
    // the 8 of the call before, so a caller must look at the answer first.
    EXPECT_EQ(size, 8u);
    EXPECT_EQ(messageOf([] { getItemSize<std::string>(); }),
              "Cannot return size of item as it is a variable length type");
    EXPECT_EQ(messageOf([] { getItemSize<UniqueID>(); }), "Cannot return size of item as it is a variable length type");

    EXPECT_EQ(getReceiveLimit<uint64_t>(), 8u);
    EXPECT_EQ(getReceiveLimit<ControlType>(), 1u);
    // Types without a fixed size share a limit of 1 MiB, whereas a fixed-size type is limited to
    // its exact size.
    EXPECT_EQ(getReceiveLimit<bytes>(), 1048576u);
    EXPECT_EQ(getReceiveLimit<UniqueID>(), 1048576u);
    EXPECT_EQ(MAX_LIST_BLOB_SIZE, 52428800u);
}

TEST(ValueCodecsTest, ShortFieldLengthLimit) {
    std::string out;
    // The length takes two bytes, so 65535 is the most it can express, and the field becomes 2 +
    // 65535 = 65537 bytes.
    appendField(bytes(std::string(65535, 'x')), out);
    ASSERT_EQ(out.size(), 65537u);
    EXPECT_EQ(hex(out.substr(0, 2)), "FF FF");
    size_t position = 0;
    EXPECT_EQ(readField<bytes>(out, position).size(), 65535u);
    // The position moves past both the length and the data, ready for the next field.
    EXPECT_EQ(position, out.size());

    std::string tooLong;
    EXPECT_EQ(messageOf([&] { appendField(bytes(std::string(65536, 'x')), tooLong); }), "item is too long");
    // The length is refused before anything is appended, so the output is not left with half a
    // field.
    EXPECT_TRUE(tooLong.empty());

    std::string wide;
    // The last argument chooses a length of four bytes, so 65536 becomes 00 00 01 00. Nothing in
    // the data tells the two forms apart: the reader must pass the same flag as the writer.
    appendField(bytes(std::string(65536, 'x')), wide, true);
    EXPECT_EQ(hex(wide.substr(0, 4)), "00 00 01 00");
    position = 0;
    EXPECT_EQ(readField<bytes>(wide, position, true).size(), 65536u);
}

TEST(ValueCodecsTest, ReadFieldRefusesCutOffData) {
    struct Case {
        std::string data;
        size_t position;
        std::function<void(std::string_view, size_t&)> read;
        std::string error;
    };
    const auto readBytes = [](std::string_view d, size_t& p) { readField<bytes>(d, p); };
    const auto readU32 = [](std::string_view d, size_t& p) { readField<uint32_t>(d, p); };
    // Fields of variable size can fail twice, in the length and in the data: 05 00 announces five
    // bytes where four follow. Fixed-size fields carry no length, so they have one error of their
    // own: from position 2 of five bytes three remain, too few for a uint32, while from position 1
    // exactly four do.
    const std::vector<Case> cases = {
        {"", 0, readBytes, "Not enough space for field length"},
        {unhex("05"), 0, readBytes, "Not enough space for field length"},
        {unhex("05 00 61 62 63 64"), 0, readBytes, "Not enough space for item data"},
        {unhex("05 00 61 62 63 64 65"), 0, readBytes, ""},
        {unhex("00 00"), 0, readBytes, ""},
        {unhex("01 02 03"), 0, readU32, "Not enough space for data length"},
        {unhex("01 02 03 04 05"), 2, readU32, "Not enough space for data length"},
        {unhex("01 02 03 04 05"), 1, readU32, ""},
        // A position past the end counts as nothing left, never as a huge remainder.
        {unhex("01 02"), 7, readU32, "Not enough space for data length"},
        {unhex("01 02"), 7, readBytes, "Not enough space for field length"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(hex(c.data) + " at " + std::to_string(c.position));
        // A copy, because the read moves the position while the table is constant.
        size_t position = c.position;
        EXPECT_EQ(messageOf([&] { c.read(c.data, position); }), c.error);
    }
}

TEST(ValueCodecsTest, RDHPRegistrationRecord) {
    RDHPRegistrationRecord record{UniqueID("ab"), bytes(std::string("\x01\x02\x00", 3))};
    const std::string encoded = toBytes(record);
    // Two fields one after the other: length 2 and "ab", then length 3 and the bytes 01 02 00,
    // nine bytes in all.
    EXPECT_EQ(hex(encoded), "02 00 61 62 03 00 01 02 00");
    EXPECT_EQ(fromBytes<RDHPRegistrationRecord>(encoded), record);
    // The fields must use up the input exactly; a single byte after the second one is refused.
    EXPECT_EQ(messageOf([&] { fromBytes<RDHPRegistrationRecord>(encoded + "x"); }), "Some data was left over");
    // Five bytes leave one of the two bytes of the second length. Eight bytes, in the next check,
    // leave two of the three data bytes that this length announces.
    EXPECT_EQ(messageOf([&] { fromBytes<RDHPRegistrationRecord>(encoded.substr(0, 5)); }),
              "Not enough space for field length");
    EXPECT_EQ(messageOf([&] { fromBytes<RDHPRegistrationRecord>(encoded.substr(0, 8)); }),
              "Not enough space for item data");
    // The layout is right and the second field is empty, but 41 42 is "AB", and the ID inside a
    // record goes through the same check as one on its own.
    EXPECT_THROW(fromBytes<RDHPRegistrationRecord>(unhex("02 00 41 42 00 00")), InvalidArgException);
}

} // namespace
} // namespace Velmora
