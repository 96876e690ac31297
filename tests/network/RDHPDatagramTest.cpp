// The registration and punch datagrams, caught on a loopback UDP port standing in for the central
// server's registration port and for a buddy: their bytes, their source port (the host's own),
// three per run with their pauses, and the registration work's end after a minute (fake clock)
// or once its call is over.

#include "RDHPTestSupport.h"
#include "support/Eventually.h"
#include "support/ExpectException.h"
#include "support/FakeClock.h"
#include "support/HexText.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Velmora {
namespace {

using Testing::FixtureUserKeys;
using Testing::ScopedSetting;

// A UDP port on loopback that records what arrives and from which port.
class UdpCatcher {
public:
    UdpCatcher() {
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
            THROW_EXCEPTION(Exception("can't bind the catcher"));
        socklen_t length = sizeof(address);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
    }
    ~UdpCatcher() { ::close(fd); }

    struct Datagram {
        std::string bytes;
        uint32_t fromPort;
    };
    // Everything that has arrived (loopback delivers within the sender's call).
    std::vector<Datagram> drain() {
        std::vector<Datagram> all;
        char buffer[2048];
        for (;;) {
            sockaddr_in from{};
            socklen_t length = sizeof(from);
            const ssize_t n = ::recvfrom(fd, buffer, sizeof(buffer), MSG_DONTWAIT,
                                         reinterpret_cast<sockaddr*>(&from), &length);
            if (n < 0)
                return all;
            all.push_back({std::string(buffer, static_cast<size_t>(n)), ntohs(from.sin_port)});
        }
    }

    int fd = -1;
    uint32_t port = 0;
};

// A server host that is never started.
class IdleRDHPServer : public RDHPServer {
public:
    IdleRDHPServer() : RDHPServer(nullptr, "", 0) {}
    void handleIncomingConnection(std::unique_ptr<Socket>&) override {}
};

class RDHPDatagramTest : public ::testing::Test {
protected:
    Testing::DefaultSettings defaults;
    UdpCatcher central;
    ScopedSetting<std::string> address{SUPERNODE_ADDRESS, "127.0.0.1:8443"};
    ScopedSetting<int32_t> port{RDHP_SUPERNODE_REG_PORT, static_cast<int32_t>(central.port)};
    const bytes token{std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8)};
    std::vector<uint32_t> pauses;
    RDHPPause recordPause = [this](uint32_t ms) { pauses.push_back(ms); };
};

TEST_F(RDHPDatagramTest, AOneCharacterIdGivesTheThirteenByteDatagram) {
    const std::string datagram = makeRDHPRegistrationDatagram("a", token);
    EXPECT_EQ(Testing::hex(datagram), "01 00 61 08 00 01 02 03 04 05 06 07 08");
    EXPECT_EQ(makeRDHPRegistrationDatagram("alice@example.org", token).size(), 12u + 17u);
    Testing::messageOfThrown<Exception>(
        [&] { makeRDHPRegistrationDatagram(std::string(65536, 'x'), token); });
}

TEST_F(RDHPDatagramTest, EachRunSendsThreeDatagramsFromTheHostsPortWithPausesOf250To349Ms) {
    RDHPClient client(0, nullptr);
    RDHPServer::SendRDHPRegistrationPacketWork work(client, "alice", token, recordPause);
    work.doWork();
    const std::vector<UdpCatcher::Datagram> got = central.drain();
    ASSERT_EQ(got.size(), 3u);
    for (const UdpCatcher::Datagram& datagram : got) {
        EXPECT_EQ(datagram.bytes, makeRDHPRegistrationDatagram("alice", token));
        EXPECT_EQ(datagram.fromPort, client.getPort());
    }
    // After every datagram, the third included.
    ASSERT_EQ(pauses.size(), 3u);
    for (uint32_t ms : pauses) {
        EXPECT_GE(ms, 250u);
        EXPECT_LE(ms, 349u);
    }
    work.doWork();
    EXPECT_EQ(central.drain().size(), 3u);
}

TEST_F(RDHPDatagramTest, TheWorkSendsNothingOnceItsCallIsOverOrAMinuteHasPassed) {
    Testing::FakeClock clock;
    IdleRDHPServer server;
    RDHPClient client(0, nullptr);
    RDHPHostRegistrations registrations(&client, &server);
    // The server host's registration leaves from the server host's port.
    std::unique_ptr<Work> work(registrations.createRegistrationPacketWork(UniqueID("alice"), false, token));
    clock.advanceMs(59999);
    work->doWork();
    std::vector<UdpCatcher::Datagram> got = central.drain();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got.front().fromPort, server.getPort());
    clock.advanceMs(2);
    work->doWork();
    EXPECT_TRUE(central.drain().empty());

    // The client host's, while its call runs; nothing once the call is over.
    std::unique_ptr<Work> clientWork(
        registrations.createRegistrationPacketWork(UniqueID("alice"), true, token));
    auto& registration = dynamic_cast<RDHPServer::SendRDHPRegistrationPacketWork&>(*clientWork);
    EXPECT_TRUE(registration.isActive());
    registrations.deactivate(clientWork.get());
    EXPECT_FALSE(registration.isActive());
    clientWork->doWork();
    EXPECT_TRUE(central.drain().empty());
}

TEST_F(RDHPDatagramTest, APunchIsTheSixBytesDummyFromTheServerHostsPort) {
    UdpCatcher buddy;
    IdleRDHPServer server;
    server.punch(IPAddressAndPort("127.0.0.1", buddy.port));
    const std::vector<UdpCatcher::Datagram> got = buddy.drain();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(Testing::hex(got[0].bytes), "44 55 4D 4D 59 00");
    EXPECT_EQ(got[0].fromPort, server.getPort());
    Testing::messageOfThrown<NetworkException>(
        [&] { server.punch(IPAddressAndPort("no-such-host.invalid", 1)); });
}

} // namespace
} // namespace Velmora
