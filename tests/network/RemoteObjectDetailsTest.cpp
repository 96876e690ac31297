// A peer's details as the XML element "RemoteObjectDetails": the attribute order written, what a
// read needs, and what it keeps of a partial element.

#include "network/RemoteObjectDetails.h"

#include "runtime/XmlReader.h"
#include "runtime/XmlWriter.h"
#include "support/ExpectException.h"

#include <gtest/gtest.h>
#include <sstream>

namespace Velmora {
namespace {

using Testing::messageOf;

// Serialises into a string. The inner scope ends the XmlStream before the buffer is read, so
// whatever the writer still puts out on destruction is part of the result.
std::string written(const RemoteObjectDetails& details) {
    std::ostringstream out;
    {
        xmlw::XmlStream x(out);
        details.serialise(x);
    }
    return out.str();
}

// The text is compared whole, so a renamed, moved or added attribute fails here. The way back is
// checked by writing the read object again and comparing the two texts, which covers every
// attribute without listing the fields a second time.
TEST(RemoteObjectDetailsTest, WritesItsAttributesInOrderAndReadsThemBack) {
    RemoteObjectDetails details;
    details.address = IPAddressMultiplePorts("203.0.113.9:6600,443");
    details.localAddress = IPAddressesAndPorts("192.168.1.4:6600|10.0.0.4:6600");
    details.setPublicKey("MIIB\r\nAAAA\nBBBB");
    details.rdhpServerAddress = IPAddressAndPort("203.0.113.9", 6602);
    details.id = UniqueID("dave");
    details.email = "dave@example.org";
    // A negative value shows that the sign survives both directions.
    details.connectionType = -3;
    details.freeSharedSpace = 10;
    details.totalSharedSpace = 20;
    details.freeBackupAllowance = 30;
    // Above 2147483647, the largest signed 32-bit value, so handling this field as a signed int
    // would change the text.
    details.totalBackupAllowance = 4000000000u;
    details.spareField1 = "a&b";
    EXPECT_EQ(details.getPublicKey(), "MIIBAAAABBBB");
    const std::string xml = written(details);
    // rdhpClientAddress, both versions and spareField2 are not set above, so their defaults are
    // part of the expected text and a new default means editing this string.
    EXPECT_EQ(
        xml,
        "<RemoteObjectDetails address=\"203.0.113.9:6600,443\" "
        "localAddress=\"192.168.1.4:6600|10.0.0.4:6600\" "
        "publicKey=\"MIIBAAAABBBB\" rdhpServerAddress=\"203.0.113.9:6602\" rdhpClientAddress=\"0.0.0.0:0\" "
        "id=\"dave\" email=\"dave@example.org\" connectionType=\"-3\" softwareVersion=\"2.0.0.2\" "
        "protocolVersion=\"1.9.3\" freeSharedSpace=\"10\" totalSharedSpace=\"20\" freeBackupAllowance=\"30\" "
        "totalBackupAllowance=\"4000000000\" spareField1=\"a&amp;b\" "
        "spareField2=\"\"></RemoteObjectDetails>\n");
    XmlReader reader(xml);
    RemoteObjectDetails read;
    ASSERT_TRUE(read.deSerialise(&reader));
    EXPECT_EQ(written(read), xml);
}

TEST(RemoteObjectDetailsTest, DefaultsAndNoLocalAddressesReadBack) {
    RemoteObjectDetails defaults;
    // A default object holds one default address, which differs from holding none; the empty list
    // set below must not come back as that single entry.
    EXPECT_EQ(defaults.address.getIPAddressAndPorts(), std::vector<IPAddressAndPort>{IPAddressAndPort()});
    EXPECT_EQ(defaults.localAddress.getIPAddressAndPorts(),
              std::vector<IPAddressAndPort>{IPAddressAndPort()});
    defaults.id = UniqueID("dave");
    defaults.localAddress = IPAddressesAndPorts();
    const std::string xml = written(defaults);
    XmlReader reader(xml);
    RemoteObjectDetails read;
    ASSERT_TRUE(read.deSerialise(&reader));
    EXPECT_TRUE(read.localAddress.getAddresses().empty());
    EXPECT_EQ(read.connectionType, 1);
}

TEST(RemoteObjectDetailsTest, PartialAndForeignElements) {
    {
        XmlReader reader(std::string("<Other a=\"1\"></Other>\n"));
        RemoteObjectDetails details;
        EXPECT_FALSE(details.deSerialise(&reader));
        // The reader has not moved, so a caller can still offer the same element to another type.
        EXPECT_EQ(reader.getPosition(), 0u);
    }
    {
        // No connectionType: false, with the six required attributes and the e-mail kept.
        XmlReader reader(
            std::string("<RemoteObjectDetails address=\"192.0.2.1:1\" localAddress=\"\" publicKey=\"K\" "
                        "rdhpServerAddress=\"192.0.2.1:2\" rdhpClientAddress=\"192.0.2.1:3\" id=\"erin\" "
                        "email=\"e@x\"></RemoteObjectDetails>\n"));
        RemoteObjectDetails details;
        EXPECT_FALSE(details.deSerialise(&reader));
        // Unlike the foreign element, this one is consumed although the result is false, so false
        // alone does not tell where the reader stands.
        EXPECT_EQ(reader.getPosition(), 1u);
        EXPECT_EQ(details.id.toString(), "erin");
        EXPECT_EQ(details.email, "e@x");
        EXPECT_EQ(toSerialisedString(details.rdhpClientAddress), "192.0.2.1:3");
    }
    {
        XmlReader reader(
            std::string("<RemoteObjectDetails address=\"192.0.2.1:1\" localAddress=\"\" publicKey=\"K\" "
                        "rdhpServerAddress=\"192.0.2.1:2\" rdhpClientAddress=\"192.0.2.1:3\" "
                        "id=\"Not Valid\" connectionType=\"1\"></RemoteObjectDetails>\n"));
        RemoteObjectDetails details;
        // A malformed id throws instead of returning false. Only a non-empty message is required,
        // which leaves its wording free.
        EXPECT_NE(messageOf([&] { details.deSerialise(&reader); }), "");
    }
}

} // namespace
} // namespace Velmora
