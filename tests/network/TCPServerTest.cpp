// The TCP transport and the TCP backup server on loopback: serving on a thread per connection,
// shutdown while serving, the connection cap, refusals that leave the server accepting, a
// shortage of descriptors, the user's ports, the HTTP proxy tunnel and locality.

#include "TcpTestSupport.h"
#include "network/TCPSocket.h"
#include "platform/Logging.h"
#include "platform/Settings.h"
#include "platform/Thread.h"
#include "runtime/SettingsLoader.h"
#include "support/ConnectProxyFixture.h"
#include "support/Eventually.h"
#include "support/ExpectException.h"
#include "support/FixtureUserKeys.h"
#include "support/LogCapture.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

namespace Velmora {
namespace {

using Testing::ConnectProxyFixture;
using Testing::EchoServer;
using Testing::eventually;
using Testing::FixtureUserKeys;
using Testing::InstalledProxySettings;
using Testing::messageOf;
using Testing::ProxySettings;
using Testing::TablePorts;

class TCPServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        Settings::setDefaultSettings();
        dave.addBuddy("alice", alice.publicKey);
    }
    std::unique_ptr<TCPSocket> clientTo(uint32_t port, const std::string& id = "dave") {
        return std::make_unique<TCPSocket>(&alice, id, IPAddressAndPort("127.0.0.1", port), false);
    }
    // Connects, authenticates both ways (encrypted) and echoes one text.
    std::string roundTrip(TCPSocket& client, const std::string& text) {
        client.connect();
        client.authenticateInitiate(dave.publicKey, alice.privateKey, true, true);
        client.sendValue(text);
        std::string echoed;
        client.receiveValue(echoed);
        return echoed;
    }
    FixtureUserKeys alice{"alice", "owner"};
    FixtureUserKeys dave{"dave", "other"};
    TablePorts ports{{0}};
};

TEST_F(TCPServerTest, ServesAnEncryptedAuthenticatedSessionOnItsOwnThread) {
    EchoServer server(dave, ports);
    server.threadStarter();
    ASSERT_TRUE(server.isInitialised());
    const uint32_t port = server.getListeningPorts().at(0);
    auto client = clientTo(port);
    EXPECT_EQ(roundTrip(*client, "hello"), "hello");
    EXPECT_TRUE(client->isEncrypted());
    EXPECT_TRUE(client->isAuthenticated());
    EXPECT_TRUE(client->isConnected());
    client->sendValue(std::string("bye"));
    EXPECT_TRUE(eventually([&] { return server.getActiveSocketCount() == 0; }));
    EXPECT_EQ(server.servedIds(), std::vector<std::string>{"alice"});
    client->disconnect(true);
    server.shutdown();
}

TEST_F(TCPServerTest, ShutdownWhileServingWakesEveryConnectionAndWaitsForIt) {
    auto server = std::make_unique<EchoServer>(dave, ports);
    server->threadStarter();
    const uint32_t port = server->getListeningPorts().at(0);
    std::vector<std::unique_ptr<TCPSocket>> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(clientTo(port));
        EXPECT_EQ(roundTrip(*clients.back(), "x"), "x");
    }
    ASSERT_TRUE(eventually([&] { return server->serving.load() == 3; }));
    server->shutdown();
    EXPECT_EQ(server->serving.load(), 0);
    EXPECT_EQ(server->getActiveSocketCount(), 0u);
    server.reset();
    // The served ends were closed by their own threads: the clients see the connection end.
    for (auto& client : clients) {
        std::string text;
        EXPECT_NE(messageOf([&] { client->receiveValue(text); }), "");
    }
    // Nothing listens any more.
    EXPECT_NE(messageOf([&] { clientTo(port)->connect(); }), "");
}

TEST_F(TCPServerTest, AboveTheCapAConnectionIsRefusedAndTheServerGoesOn) {
    MAX_INCOMING_CONNECTION_THREADS = 0;
    EchoServer server(dave, ports);
    server.threadStarter();
    const uint32_t port = server.getListeningPorts().at(0);
    auto first = clientTo(port);
    EXPECT_EQ(roundTrip(*first, "one"), "one");
    ASSERT_EQ(server.getActiveSocketCount(), 1u);
    // The set holds one socket, which is more than 0: refused, closed before the handshake.
    auto second = clientTo(port);
    EXPECT_NE(messageOf([&] { second->connect(); }), "");
    first->sendValue(std::string("bye"));
    ASSERT_TRUE(eventually([&] { return server.getActiveSocketCount() == 0; }));
    auto third = clientTo(port);
    EXPECT_EQ(roundTrip(*third, "three"), "three");
    third->sendValue(std::string("bye"));
    server.shutdown();
    EXPECT_EQ(server.servedIds(), (std::vector<std::string>{"alice", "alice"}));
}

TEST_F(TCPServerTest, AClientOfAnotherVersionIsAnsweredOneAndTheServerGoesOn) {
    EchoServer server(dave, ports);
    server.threadStarter();
    const uint32_t port = server.getListeningPorts().at(0);
    auto raw = clientTo(port);
    // Speak the handshake by hand with another version.
    class Raw : public TCPSocket {
    public:
        using TCPSocket::TCPSocket;
        void openOnly() { connectTransport(nullptr); }
    } old(&alice, "dave", IPAddressAndPort("127.0.0.1", port), false);
    old.openOnly();
    old.sendValue(std::string("1.9.4"));
    old.sendValue(std::string("alice"));
    EXPECT_EQ(old.receiveControlType(), ControlType::NOT_OK);
    EXPECT_EQ(roundTrip(*raw, "still here"), "still here");
    raw->sendValue(std::string("bye"));
    server.shutdown();
    EXPECT_EQ(server.servedIds(), std::vector<std::string>{"alice"});
}

// accept fails with EMFILE while the process has no descriptor left; the server warns, goes on,
// and serves the waiting connection once descriptors are free again. Run in a child process so
// the shortage touches nothing else.
TEST_F(TCPServerTest, AShortageOfDescriptorsDelaysButDoesNotStopTheServer) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            Settings::setDefaultSettings();
            Testing::ConsoleLog console(2);
            EchoServer server(dave, ports);
            server.threadStarter();
            const uint32_t port = server.getListeningPorts().at(0);
            auto client = clientTo(port);
            // The client's own socket exists before the shortage.
            TCPSocket* clientSocket = client.get();
            // The sanitizers' own checks of an object need a spare descriptor the first time
            // they meet its type; meet the accept failure's types once beforehand.
            try {
                THROW_EXCEPTION(NetworkException("warm-up", EMFILE));
            } catch (NetworkException& e) {
                LOG_WARNING_EX("warm-up", e);
            }
            std::vector<int> filler;
            for (;;) {
                int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
                if (fd < 0)
                    break;
                filler.push_back(fd);
                if (filler.size() > 200000)
                    _exit(3);
            }
            // Free exactly one descriptor for the client, which the server's accept cannot get.
            ::close(filler.back());
            filler.pop_back();
            clientSocket->startNonBlockingConnect();
            // The connect completes in the backlog; the handshake waits until accept succeeds.
            ::usleep(300000);
            for (int fd : filler)
                ::close(fd);
            std::string echoed;
            try {
                echoed = roundTrip(*clientSocket, "after");
            } catch (ExceptionWithLine&) {
                _exit(4);
            }
            client->sendValue(std::string("bye"));
            server.shutdown();
            _exit(echoed == "after" ? 0 : 5);
        },
        ::testing::ExitedWithCode(0), "Problem in accepting new TCP con - going on");
}

TEST_F(TCPServerTest, PortsThatCannotBeBound) {
    EchoServer holder(dave, ports);
    const uint32_t taken = holder.getListeningPorts().at(0);
    {
        // A second port that fails is recorded and skipped; the main one serves.
        TablePorts table({0, taken, 70000});
        EchoServer server(dave, table);
        EXPECT_EQ(table.failed, (std::vector<uint32_t>{taken, 70000}));
        ASSERT_EQ(server.getListeningPorts().size(), 1u);
        // The port the system picked for 0 is told, so that buddies can be given it.
        EXPECT_EQ(table.picked, server.getListeningPorts());
        EXPECT_NE(table.picked.at(0), 0u);
        server.threadStarter();
        auto client = clientTo(server.getListeningPorts()[0]);
        EXPECT_EQ(roundTrip(*client, "main"), "main");
        client->sendValue(std::string("bye"));
        server.shutdown();
    }
    for (uint32_t mainPort : {taken, 70000u}) {
        SCOPED_TRACE(mainPort);
        TablePorts table({mainPort, 0});
        try {
            EchoServer server(dave, table);
            ADD_FAILURE() << "bound";
        } catch (CannotBindToPortException& e) {
            EXPECT_EQ(e.port, mainPort);
        }
    }
    holder.shutdown();
}

TEST_F(TCPServerTest, LocalityOfOutgoingAndAcceptedSockets) {
    EXPECT_TRUE(TCPSocket(&alice, "dave", IPAddressAndPort("203.0.113.5", 1), false).isLocalNetwork());
    EXPECT_FALSE(TCPSocket(&alice, "dave", IPAddressAndPort("192.168.1.7", 1), true).isLocalNetwork());
    class Accepted : public TCPSocket {
    public:
        Accepted(const UserKeys* user, const std::string& peer)
            : TCPSocket(user, Platform::INVALID_SOCKET_HANDLE, 1) {
            setAddress(IPAddressAndPort(peer, 1));
        }
        void closeTransport() override {}
    };
    struct Case {
        std::string address;
        bool local;
    };
    for (const Case& c : std::vector<Case>{{"192.168.1.7", true},
                                           {"172.32.0.1", false},
                                           {"172.16.0.1", true},
                                           {"10.1.2.3", true},
                                           {"127.0.0.1", false},
                                           {"not an address", false}}) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(Accepted(&alice, c.address).isLocalNetwork(), c.local);
    }
}

TEST_F(TCPServerTest, PublicSocketsTunnelThroughTheUsersProxy) {
    EchoServer server(dave, ports);
    server.threadStarter();
    const uint32_t port = server.getListeningPorts().at(0);
    ConnectProxyFixture proxy;
    ProxySettings settings;
    settings.proxyPort = static_cast<int>(proxy.port());
    InstalledProxySettings installed(settings);

    struct Case {
        const char* name;
        std::string reply;
        bool tunnel;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"200 with headers", ConnectProxyFixture::tunnelReply(), true, ""},
        {"HTTP/1.1 and a stray CR in a header", "HTTP/1.1 200 OK\r\nX-Odd: a\rb\r\n\r\n", true, ""},
        {"407", "HTTP/1.0 407 Proxy Authentication Required\r\n\r\n", false,
         "HTTP Connect request failed: HTTP/1.0 407 Proxy Authentication Required"},
        {"one word", "HTTP/1.0\r\n\r\n", false, "Unexpected HTTP response: HTTP/1.0"},
        {"a line of 65537 bytes", std::string(65537, 'a'), false, "Line got too long; must be a parse error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        proxy.setReply(c.reply, c.tunnel);
        TCPSocket client(&alice, "dave", IPAddressAndPort("127.0.0.1", port), true);
        EXPECT_TRUE(client.usesHttpProxy());
        std::string error = messageOf([&] {
            EXPECT_EQ(roundTrip(client, "through"), "through");
            client.sendValue(std::string("bye"));
        });
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(proxy.requests().back(), "CONNECT 127.0.0.1:" + std::to_string(port) + " HTTP/1.0\r\n\r\n");
    }
    // A local socket never uses the proxy, and a proxied socket cannot race.
    TCPSocket local(&alice, "dave", IPAddressAndPort("127.0.0.1", port), false);
    EXPECT_FALSE(local.usesHttpProxy());
    TCPSocket proxied(&alice, "dave", IPAddressAndPort("127.0.0.1", port), true);
    EXPECT_EQ(messageOf([&] { proxied.startNonBlockingConnect(); }),
              "Cannot initiate non blocking connect when using proxy");
    server.shutdown();
}

TEST_F(TCPServerTest, TransportRefusals) {
    EXPECT_EQ(messageOf([&] { TCPSocket(&alice, "dave", IPAddressAndPort(), false).connect(); }),
              "Was asked to connect to dummy address");
    EXPECT_EQ(
        messageOf([&] { TCPSocket(&alice, "dave", IPAddressAndPort("127.0.0.1", 70000), false).connect(); }),
        "Port out of range: 70000");
    TCPSocket unopened(&alice, "dave", IPAddressAndPort("127.0.0.1", 1), false);
    char byte = 0;
    EXPECT_EQ(messageOf([&] { unopened.send(&byte, 1); }), "Socket not created");
    EXPECT_EQ(messageOf([&] { unopened.finishNonBlockingConnect(); }), "Assertion failed.");
}

} // namespace
} // namespace Velmora
