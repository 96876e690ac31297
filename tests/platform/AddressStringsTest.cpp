#include "platform/AddressStrings.h"

#include "platform/TextConversion.h"
#include "support/ExpectException.h"

#include <gtest/gtest.h>

namespace Velmora {
namespace {

using Testing::messageOf;
using Testing::messageOfThrown;

// The port part begins after the last colon, so fe80::1:6600 gives host fe80::1 and port 6600 even
// without brackets. Empty pieces between bars or commas are skipped and repeated ports are kept. A
// descending range yields no ports but still keeps its host.
TEST(AddressStringsTest, ParsesTheAddressStringForm) {
    // The upper bound itself has to be refused, with 2147483647 in the message. Listing the range
    // first would mean more than two billion ports.
    const std::string hostile = "10.0.0.1:1-2147483647";
    // Each range alone is allowed, but the limit counts across all hosts of a text: 40000 + 40000
    // = 80000, more than 65535.
    const std::string manyRanges = "10.0.0.1:1-40000|10.0.0.2:1-40000";
    const struct {
        std::string text;
        AddressEntries entries;
        // The message quotes the whole input untrimmed, even when just the second entry is wrong.
        std::string failure;
    } cases[] = {
        {"10.0.0.1:6600-6602", {{"10.0.0.1", {6600, 6601, 6602}}}, ""},
        {" \t[fe80::1] : 6600 , 6601 \n", {{"fe80::1", {6600, 6601}}}, ""},
        {"fe80::1:6600", {{"fe80::1", {6600}}}, ""},
        {"192.168.0.5:6600,6601|[fe80::1]:6602", {{"192.168.0.5", {6600, 6601}}, {"fe80::1", {6602}}}, ""},
        {"1.2.3.4:5||6.7.8.9:10,,11", {{"1.2.3.4", {5}}, {"6.7.8.9", {10, 11}}}, ""},
        {"1.2.3.4:5,5", {{"1.2.3.4", {5, 5}}}, ""},
        {"10.0.0.1:6602-6600", {{"10.0.0.1", {}}}, ""},
        {"10.0.0.1:", {{"10.0.0.1", {}}}, ""},
        {"buddy.example:6600", {{"buddy.example", {6600}}}, ""},
        {"10.0.0.1:1 - 3", {{"10.0.0.1", {1, 2, 3}}}, ""},
        {"10.0.0.1:65535", {{"10.0.0.1", {65535}}}, ""},
        {"", {}, ""},
        {" \r\n ", {}, ""},
        {"10.0.0.1", {}, "Expected to find a : in 10.0.0.1"},
        {"1.2.3.4:5| 10.0.0.1 ", {}, "Expected to find a : in 1.2.3.4:5| 10.0.0.1 "},
        {"10.0.0.1:1-2-3", {}, "Port range wasn't correct: 1-2-3 in 10.0.0.1:1-2-3"},
        {"10.0.0.1:-5", {}, "Port range wasn't correct: -5 in 10.0.0.1:-5"},
        {"10.0.0.1:0", {}, "Port out of range: 0 in 10.0.0.1:0"},
        {"10.0.0.1:65536", {}, "Port out of range: 65536 in 10.0.0.1:65536"},
        {"10.0.0.1:port", {}, "Port out of range: port in 10.0.0.1:port"},
        {"10.0.0.1:99999999999999999999999",
         {},
         "Port out of range: 99999999999999999999999 in 10.0.0.1:99999999999999999999999"},
        {hostile, {}, "Port out of range: 2147483647 in " + hostile},
        {manyRanges, {}, "Too many ports in " + manyRanges},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("text: " + c.text);
        AddressEntries parsed;
        EXPECT_EQ(messageOf([&] { parsed = parseAddressesAndPorts(c.text); }), c.failure);
        // In the failing rows the entries are only a filler; what the parser leaves behind after
        // an exception is not compared.
        if (c.failure.empty()) {
            EXPECT_EQ(parsed, c.entries);
        }
    }
}

// The limit of 65535 ports is met exactly by the range 1-65535.
TEST(AddressStringsTest, AFullRangeIsTheMostOneTextCanName) {
    AddressEntries parsed = parseAddressesAndPorts("10.0.0.1:1-65535");
    // Must stop the test on failure, because parsed[0] does not exist in an empty list.
    ASSERT_EQ(parsed.size(), 1u);
    EXPECT_EQ(parsed[0].ports.size(), 65535u);
    EXPECT_EQ(parsed[0].ports.back(), 65535u);
    // Port 7 already lies inside the range, yet it makes 65536 entries: repeated ports count
    // towards the limit.
    EXPECT_EQ(messageOf([] { parseAddressesAndPorts("10.0.0.1:1-65535,7"); }),
              "Too many ports in 10.0.0.1:1-65535,7");
}

// Writing is stricter than parsing: buddy.example can be parsed but not written, and a host
// without ports is an error, while an empty list gives an empty text. Hosts are trimmed and IPv6
// ones bracketed, with their letter case kept.
TEST(AddressStringsTest, WritesTheAddressStringForm) {
    const struct {
        AddressEntries entries;
        std::string text;
        std::string failure;
    } cases[] = {
        {{{"192.168.0.5", {6600, 6601}}, {"fe80::1", {6602}}}, "192.168.0.5:6600,6601|[fe80::1]:6602", ""},
        {{{" 10.0.0.1 ", {6600, 6601, 6602}}}, "10.0.0.1:6600,6601,6602", ""},
        {{{"FE80::AB:1", {1}}}, "[FE80::AB:1]:1", ""},
        {{}, "", ""},
        {{{"10.0.0.1", {}}}, "", "Not enough ports listed"},
        {{{"buddy.example", {6600}}}, "", "IP4 address buddy.example  isn't valid"},
        {{{"fe80::g", {6600}}}, "", "IP6 address fe80::g  isn't valid"},
        {{{"10.0.0.1", {0}}}, "", "Port out of range: 0"},
        {{{"10.0.0.1", {70000}}}, "", "Port out of range: 70000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("expected: " + c.text + c.failure);
        std::string written;
        EXPECT_EQ(messageOf([&] { written = serialiseAddressesAndPorts(c.entries); }), c.failure);
        if (c.failure.empty()) {
            EXPECT_EQ(written, c.text);
            AddressEntries expected = c.entries;
            for (AddressEntry& entry : expected)
                trim(entry.host);
            EXPECT_EQ(parseAddressesAndPorts(written), expected);
        }
    }
}

TEST(AddressStringsTest, AnyRangeWrittenBackListsEveryPort) {
    EXPECT_EQ(serialiseAddressesAndPorts(parseAddressesAndPorts("10.0.0.1:6600-6602")),
              "10.0.0.1:6600,6601,6602");
    // The descending range parses without an error to a host with no ports; it is the writer that
    // refuses it.
    EXPECT_EQ(messageOfThrown<InvalidArgException>(
                  [] { serialiseAddressesAndPorts(parseAddressesAndPorts("10.0.0.1:6602-6600")); }),
              "Not enough ports listed");
}

// A colon decides which message appears: fe80::1%eth0 is judged as IP6, localhost as IP4. Nothing
// is trimmed here, so a trailing blank makes an address invalid and callers have to trim first.
TEST(AddressStringsTest, ValidatesAddressesByTheirCharacters) {
    const struct {
        std::string text;
        std::string failure;
    } cases[] = {
        {"192.168.1.20", ""},
        {"999.1", ""}, // the number and size of groups are free
        {"::1", ""},
        {"fe80::1%eth0", "IP6 address fe80::1%eth0  isn't valid"},
        {"10.0.0.1 ", "IP4 address 10.0.0.1   isn't valid"},
        {"localhost", "IP4 address localhost  isn't valid"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(messageOf([&] { validateIPAddress(c.text); }), c.failure);
    }
    EXPECT_EQ(addressForAddressString(" fe80::1 "), "[fe80::1]");
    EXPECT_EQ(addressForAddressString("10.0.0.1"), "10.0.0.1");
}

TEST(AddressStringsTest, ProxyTextRoundTrips) {
    EXPECT_EQ(formatHostPort("::1", 8080), "[::1]:8080");
    EXPECT_EQ(formatHostPort(" proxy.example ", 3128), "proxy.example:3128");

    // The port is read leniently: 80x gives 80 and a missing number gives 0, neither being an
    // error.
    const struct {
        std::string text;
        std::string host;
        int port;
    } cases[] = {
        {"[::1]:8080", "::1", 8080},
        {" proxy.example : 3128 ", "proxy.example", 3128},
        {"proxy.example:", "proxy.example", 0},
        {"10.0.0.1:80x", "10.0.0.1", 80},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::string host;
        // No row expects -1, so a port that the parser failed to set would show.
        int port = -1;
        parseProxyString(c.text, host, port);
        EXPECT_EQ(host, c.host);
        EXPECT_EQ(port, c.port);
    }

    // Values that parsing could not produce from this text: without a colon the call must throw
    // before it touches either output.
    std::string host = "unchanged";
    int port = 7;
    EXPECT_EQ(messageOfThrown<InvalidArgException>([&] { parseProxyString(" proxy ", host, port); }),
              "Not valid proxy string proxy ");
    EXPECT_EQ(host, "unchanged");
    EXPECT_EQ(port, 7);
}

// The rows sit on both sides of the 172.16 to 172.31 block, and loopback does not count as
// private.
TEST(AddressStringsTest, PrivateAddressesAndLastNumbers) {
    const struct {
        std::string address;
        bool isPrivate;
    } cases[] = {
        {"10.0.0.1", true},     {"172.16.0.1", true},  {"172.31.255.1", true},
        {"172.32.0.1", false},  {"172.15.0.1", false}, {"192.168.1.1", true},
        {"192.169.0.1", false}, {"11.0.0.1", false},   {"127.0.0.1", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isPrivateIPv4(c.address), c.isPrivate) << c.address;
    // The caller must pass a dotted IPv4 address of four groups; IPv6 text or a fifth group fails
    // an assertion, which arrives as an Exception.
    EXPECT_EQ(messageOfThrown<Exception>([] { isPrivateIPv4("fe80::1"); }), "Assertion failed.");
    EXPECT_EQ(messageOfThrown<Exception>([] { isPrivateIPv4("1.2.3.4.5"); }), "Assertion failed.");

    // Without a dot the whole text is read as the number, while a dot in first place gives 0.
    EXPECT_EQ(lastNumberAfterDot("192.168.1.20"), 20);
    EXPECT_EQ(lastNumberAfterDot(".5"), 0);
    EXPECT_EQ(lastNumberAfterDot("42"), 42);
}

} // namespace
} // namespace Velmora
