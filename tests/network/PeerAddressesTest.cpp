// The three address values of a peer: what each reads from the address-string form, what it
// writes, and what it refuses.

#include "network/PeerAddresses.h"

#include "network/SessionConstants.h"
#include "support/ExpectException.h"

#include <gtest/gtest.h>

namespace Velmora {
namespace {

using Testing::messageOf;

TEST(PeerAddressesTest, GrammarTable) {
    struct Case {
        std::string text;
        // What each reader makes of it: its written form, or the refusal's message.
        std::string single;
        std::string multiple;
        std::string addresses;
    };
    const std::vector<Case> cases = {
        {"0.0.0.0:0", "0.0.0.0:0", "0.0.0.0:0", "0.0.0.0:0"},
        {"192.0.2.5:7000", "192.0.2.5:7000", "192.0.2.5:7000", "192.0.2.5:7000"},
        {"[2001:db8::1]:7000", "[2001:db8::1]:7000", "[2001:db8::1]:7000", "[2001:db8::1]:7000"},
        {" 192.0.2.7 : 7000 , 7001 ", "Expected only 1 IP port", "192.0.2.7:7000,7001",
         "192.0.2.7:7000,7001"},
        {"192.0.2.7:7000-7002", "Expected only 1 IP port", "192.0.2.7:7000,7001,7002",
         "192.0.2.7:7000,7001,7002"},
        {"192.0.2.5:7000|10.0.0.2:7000", "Expected only 1 IP address", "Expected only 1 IP address",
         "192.0.2.5:7000|10.0.0.2:7000"},
        {"192.0.2.5:7000,7001|10.0.0.2:7001,7000", "Expected only 1 IP address", "Expected only 1 IP address",
         "Expected all ports to be the same in 192.0.2.5:7000,7001|10.0.0.2:7001,7000"},
        {"192.0.2.5:", "Expected only 1 IP port", "Not enough ports listed",
         "Expected ports to be set in 192.0.2.5:"},
        // The writer's check refuses what the reader let through.
        {"host.example:7000", "IP4 address host.example  isn't valid",
         "IP4 address host.example  isn't valid", "IP4 address host.example  isn't valid"},
        {"192.0.2.5", "Expected to find a : in 192.0.2.5", "Expected to find a : in 192.0.2.5",
         "Expected to find a : in 192.0.2.5"},
        {"192.0.2.5:7-", "Port range wasn't correct: 7- in 192.0.2.5:7-",
         "Port range wasn't correct: 7- in 192.0.2.5:7-", "Port range wasn't correct: 7- in 192.0.2.5:7-"},
        // Ports travel from peers: none is ever cut to 16 bits.
        {"192.0.2.5:65536", "Port out of range: 65536 in 192.0.2.5:65536",
         "Port out of range: 65536 in 192.0.2.5:65536", "Port out of range: 65536 in 192.0.2.5:65536"},
        // The writer makes an empty text of no local addresses, and it reads back as none.
        {"", "Expected only 1 IP address", "Expected only 1 IP address", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto attempt = [](const std::function<std::string()>& call) {
            std::string written;
            std::string error = messageOf([&] { written = call(); });
            return error.empty() ? written : error;
        };
        EXPECT_EQ(attempt([&] { return toSerialisedString(parseIPAddressAndPort(c.text)); }), c.single);
        EXPECT_EQ(attempt([&] { return IPAddressMultiplePorts(c.text).toSerialisedString(); }), c.multiple);
        EXPECT_EQ(attempt([&] { return IPAddressesAndPorts(c.text).toSerialisedString(); }), c.addresses);
    }
}

TEST(PeerAddressesTest, ExpansionIsPortOrderAndAddressMajor) {
    EXPECT_EQ(parseIPAddressAndPort(DUMMY_ADDRESS), IPAddressAndPort());
    EXPECT_EQ(IPAddressMultiplePorts("192.0.2.7:7000,443,80").getIPAddressAndPorts(),
              (std::vector<IPAddressAndPort>{{"192.0.2.7", 7000}, {"192.0.2.7", 443}, {"192.0.2.7", 80}}));
    EXPECT_EQ(
        IPAddressesAndPorts("10.0.0.1:1,2|10.0.0.2:1,2").getIPAddressAndPorts(),
        (std::vector<IPAddressAndPort>{{"10.0.0.1", 1}, {"10.0.0.1", 2}, {"10.0.0.2", 1}, {"10.0.0.2", 2}}));
    EXPECT_TRUE(IPAddressesAndPorts("").getIPAddressAndPorts().empty());
    EXPECT_EQ(addressText(IPAddressAndPort("host.example", 5)), "host.example:5");
}

} // namespace
} // namespace Velmora
