/*
 * Pins down the conversions between numbers, booleans and text, and the small string helpers for
 * reversing, splitting and comparing versions. Each table lists ordinary values beside the edges:
 * type limits, empty text, stray signs and trailing characters. The parsers report no errors; they
 * stop at the first character that does not fit and wrap on overflow, so callers cannot tell a
 * real 0 from unreadable text.
 */
#include "platform/Conversions.h"

#include <climits>
#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>
#include <limits>

namespace Velmora {
namespace {

TEST(ConversionsTest, IntToText) {
    struct Case {
        int value;
        int base;
        std::string text;
    };
    // Hexadecimal output is in capitals, without a prefix or leading zeros.
    const std::vector<Case> cases = {
        {0, 10, "0"},
        {-1, 10, "-1"},
        {42, 10, "42"},
        {INT_MAX, 10, "2147483647"},
        {INT_MIN, 10, "-2147483648"},
        {0, 16, "0"},
        {255, 16, "FF"},
        {0xBEEF, 16, "BEEF"},
        {-1, 16, "FFFFFFFF"}, // the 32-bit pattern, no sign
        {INT_MIN, 16, "80000000"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(itos(c.value, c.base), c.text) << c.value << " base " << c.base;
    EXPECT_EQ(itos(-7), "-7"); // decimal unless told otherwise
}

TEST(ConversionsTest, UnsignedAndWideIntegersToText) {
    EXPECT_EQ(uitos(0), "0");
    EXPECT_EQ(uitos(UINT32_MAX), "4294967295");
    EXPECT_EQ(i64tos(0), "0");
    EXPECT_EQ(i64tos(-5), "-5");
    // The smallest value has no positive counterpart in 64 signed bits, so a conversion that
    // simply negates first would overflow here.
    EXPECT_EQ(i64tos(std::numeric_limits<int64_t>::min()), "-9223372036854775808");
    EXPECT_EQ(i64tos(std::numeric_limits<int64_t>::max()), "9223372036854775807");
    EXPECT_EQ(ui64tos(0), "0");
    EXPECT_EQ(ui64tos(std::numeric_limits<uint64_t>::max()), "18446744073709551615");
}

TEST(ConversionsTest, BoolToText) {
    EXPECT_EQ(btos(true), "true");
    EXPECT_EQ(btos(false), "false");
    EXPECT_EQ(btoDigit(true), "1");
    EXPECT_EQ(btoDigit(false), "0");
}

TEST(ConversionsTest, SignedParsingTakesOneSignAndWraps) {
    struct Case {
        std::string text;
        int64_t value;
    };
    // The wrapping rows work modulo 2^64: 9223372036854775808 is 2^63 and becomes the minimum,
    // 18446744073709551615 is 2^64 - 1 and becomes -1, and -18446744073709551617 is -(2^64 + 1),
    // which leaves -1.
    const std::vector<Case> cases = {
        {"-12x", -12},
        {"+7", 7},
        {"0012", 12},
        {"-", 0},
        {"+", 0},
        {"", 0},
        {" 5", 0}, // no white space is skipped
        {"+-3", 0},
        {"--3", 0},
        {"x12", 0},
        {"9223372036854775807", std::numeric_limits<int64_t>::max()},
        {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
        {"9223372036854775808", std::numeric_limits<int64_t>::min()}, // wraps modulo 2^64
        {"18446744073709551615", -1},
        {"18446744073709551616", 0},
        {"-18446744073709551617", -1},
    };
    // The C string and std::string versions must agree on every row.
    for (const Case& c : cases) {
        EXPECT_EQ(atoi64(c.text.c_str()), c.value) << '"' << c.text << '"';
        EXPECT_EQ(stoi64(c.text), c.value) << '"' << c.text << '"';
    }
}

TEST(ConversionsTest, UnsignedParsingTakesDigitsOnlyAndWraps) {
    struct Case {
        std::string text;
        uint32_t value32;
        uint64_t value64;
    };
    // The 32-bit result is the low half of the 64-bit one: 4294967297 is 2^32 + 1 and leaves 1,
    // while 2^64 - 1 leaves all 32 bits set.
    const std::vector<Case> cases = {
        {"0", 0, 0},
        {"12abc", 12, 12},
        {"4294967295", UINT32_MAX, 4294967295ULL},
        {"4294967296", 0, 4294967296ULL},
        {"4294967297", 1, 4294967297ULL},
        {"18446744073709551615", 4294967295u, std::numeric_limits<uint64_t>::max()},
        {"18446744073709551616", 0, 0},
        {"-1", 0, 0}, // no sign at all
        {"+1", 0, 0},
        {" 1", 0, 0},
        {"", 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(atoui(c.text.c_str()), c.value32) << '"' << c.text << '"';
        EXPECT_EQ(stoui(c.text), c.value32) << '"' << c.text << '"';
        EXPECT_EQ(atoui64(c.text.c_str()), c.value64) << '"' << c.text << '"';
        EXPECT_EQ(stoui64(c.text), c.value64) << '"' << c.text << '"';
    }
}

// Unlike stoi64, this parser skips leading white space.
TEST(ConversionsTest, StoiIsTheStandardAtoi) {
    struct Case {
        std::string text;
        int value;
    };
    const std::vector<Case> cases = {
        {"42", 42}, {"-17x", -17}, {"  8", 8}, {"+3", 3}, {"abc", 0}, {"", 0}, {"-2147483648", INT_MIN},
    };
    // The call must be qualified: for a std::string argument the compiler would also consider
    // std::stoi, which throws on abc and on empty text instead of returning 0.
    for (const Case& c : cases)
        EXPECT_EQ(Velmora::stoi(c.text), c.value) << '"' << c.text << '"';
}

// The comparison is exact: neither letter case nor surrounding white space is forgiven, and all
// other text counts as false.
TEST(ConversionsTest, TextToBoolAcceptsExactlyThreeWords) {
    struct Case {
        std::string text;
        bool value;
    };
    const std::vector<Case> cases = {
        {"true", true},   {"1", true},   {"yes", true},    {"True", false},  {"TRUE", false},
        {"Yes", false},   {"y", false},  {"false", false}, {"0", false},     {"", false},
        {"true ", false}, {" 1", false}, {"11", false},    {"yes\n", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(stob(c.text), c.value) << '"' << c.text << '"';
}

TEST(ConversionsTest, ReverseCStringInPlace) {
    // Null is allowed and handed back.
    EXPECT_EQ(reverseCString(nullptr), nullptr);
    for (const auto& [text, reversed] : std::vector<std::pair<std::string, std::string>>{
             {"", ""}, {"a", "a"}, {"ab", "ba"}, {"abc", "cba"}, {"2.0.0.2", "2.0.0.2"}, {"1234", "4321"}}) {
        // The reversal writes into its argument, so each text needs a writable copy with its own
        // terminator.
        std::vector<char> buffer(text.begin(), text.end());
        buffer.push_back('\0');
        // The returned pointer is the argument itself, not a new string for the caller to free.
        EXPECT_EQ(reverseCString(buffer.data()), buffer.data());
        EXPECT_STREQ(buffer.data(), reversed.c_str());
    }
}

TEST(ConversionsTest, TokenizeAppendsNonEmptyRuns) {
    struct Case {
        std::string text;
        std::string delimiters;
        std::vector<std::string> tokens;
    };
    // Every character of the delimiters separates on its own, so " ;" splits at blanks and at
    // semicolons. With no delimiters the text stays one token.
    const std::vector<Case> cases = {
        {",a,,b,", ",", {"a", "b"}},
        {"", ",", {}},
        {",,,", ",", {}},
        {"abc", ",", {"abc"}},
        {"a b;;c ", " ;", {"a", "b", "c"}},
        {"2..1", ".", {"2", "1"}},
        {"abc", "", {"abc"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> tokens;
        tokenize(c.text, c.delimiters, tokens);
        EXPECT_EQ(tokens, c.tokens) << '"' << c.text << '"';
    }
    // Existing tokens stay in front, so a caller that reuses a vector has to clear it first.
    std::vector<std::string> kept = {"earlier"};
    tokenize("x y", " ", kept);
    EXPECT_EQ(kept, (std::vector<std::string>{"earlier", "x", "y"}));
}

// The first differing token decides, compared as text: for 1.9 against 1.10 it is "9" against
// "10", and '9' sorts after '1', so 1.9 counts as newer. Only when all shared tokens are equal
// does the number of tokens matter.
TEST(ConversionsTest, CompareVersionsByTextTokens) {
    struct Case {
        std::string a;
        std::string b;
        int result;
    };
    const std::vector<Case> cases = {
        {"2.0.0.2", "2.0.0.2", 0},
        {"1.9", "1.10", 1}, // text order: "9" after "10"
        {"2.0.0.10", "2.0.0.9", -1},
        {"1.0", "1.0.0", -1}, // the longer list wins a tie
        {"1.0.0", "1.0", 1},
        {"1.2", "1.3", -1},
        {"2..1", "2.1", 0}, // empty tokens do not count
        {"", "", 0},
        {"", "1", -1},
        {"1.a", "1.B", 1},        // byte order: 'a' after 'B'
        {"1.\xc3\xa9", "1.z", 1}, // bytes above 0x7f sort after ASCII
        {"3", "2.9.9", 1},
    };
    // Swapping the arguments must flip the sign, and results are exactly -1, 0 or 1.
    for (const Case& c : cases) {
        EXPECT_EQ(compareVersions(c.a, c.b), c.result) << c.a << " vs " << c.b;
        EXPECT_EQ(compareVersions(c.b, c.a), -c.result) << c.b << " vs " << c.a;
    }
}

} // namespace
} // namespace Velmora
