// The multi-address connect on loopback: a buddy listed at several addresses, of which some
// refuse, one is another installation, one never answers and the right one answers; the race's
// order; and the sequential path through the user's HTTP proxy.

#include "TcpTestSupport.h"
#include "network/TCPMultiAddressSocket.h"
#include "platform/Settings.h"
#include "runtime/SettingsLoader.h"
#include "support/ConnectProxyFixture.h"
#include "support/Eventually.h"
#include "support/ExpectException.h"
#include "support/FixtureUserKeys.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

#include <algorithm>
#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace Velmora {
namespace {

using Testing::ConnectProxyFixture;
using Testing::EchoServer;
using Testing::FixtureUserKeys;
using Testing::InstalledProxySettings;
using Testing::LogFileCapture;
using Testing::messageOf;
using Testing::ProxySettings;
using Testing::TablePorts;

// A port on the address that nothing listens on.
uint32_t refusingPort(const std::string& address) {
    // Binding to port 0 makes the system pick a free port. The socket is closed without ever
    // listening, so a later connect to that port is refused at once instead of timing out.
    Platform::SocketHandle socket = Platform::createBoundTCPSocket(0, address);
    uint32_t port = Platform::getBoundPort(socket);
    Platform::closeSocket(socket);
    return port;
}

// Listens and never accepts: connects complete in the backlog, the handshake is never answered.
struct SilentListener {
    explicit SilentListener(const std::string& address) : socket(Platform::createBoundTCPSocket(0, address)) {
        Platform::tcpListen(socket);
        port = Platform::getBoundPort(socket);
    }
    ~SilentListener() { Platform::closeSocket(socket); }
    Platform::SocketHandle socket;
    uint32_t port;
};

class TCPMultiAddressTest : public ::testing::Test {
protected:
    void SetUp() override {
        Settings::setDefaultSettings();
        // Overridden after the defaults are loaded, so that loading them cannot undo it.
        TCP_SHORT_RECV_TIMEOUT_MS = 300;
        dave.addBuddy("alice", alice.publicKey);
        // mallory lists alice as well, so a server run as mallory is wrong only because alice is
        // looking for dave, not because alice is unknown to it.
        mallory.addBuddy("alice", alice.publicKey);
    }
    // Connects the wrapper, authenticates and echoes through it.
    std::string roundTrip(Socket& socket, const std::string& text) {
        socket.connect();
        // The check runs against dave's public key whichever address won, so an echo also proves
        // that the race settled on dave.
        socket.authenticateInitiate(dave.publicKey, alice.privateKey, true, true);
        socket.sendValue(text);
        std::string echoed;
        socket.receiveValue(echoed);
        // Ends the echo session on the server's side. Callers still have to disconnect their own
        // end.
        socket.sendValue(std::string("bye"));
        return echoed;
    }
    FixtureUserKeys alice{"alice", "owner"};
    FixtureUserKeys dave{"dave", "other"};
    FixtureUserKeys mallory{"mallory", "other"};
};

TEST_F(TCPMultiAddressTest, TheBuddyIsReachedAtTheRightAddressLocalFirst) {
    // Each peer gets a loopback address of its own, so the winner can be told by address alone
    // although the system picks every port.
    TablePorts otherPorts({0}, "127.0.0.3");
    EchoServer other(mallory, otherPorts);
    other.threadStarter();
    SilentListener silent("127.0.0.4");
    TablePorts publicPorts({0}, "127.0.0.5");
    EchoServer atPublic(dave, publicPorts);
    atPublic.threadStarter();
    TablePorts localPorts({0}, "127.0.0.6");
    EchoServer atLocal(dave, localPorts);
    atLocal.threadStarter();

    // The right address stands last, behind a refusing one, a wrong installation and a silent one.
    // The second case takes only the first three, which leaves the public address as the sole way
    // to dave.
    const std::vector<IPAddressAndPort> local = {{"127.0.0.2", refusingPort("127.0.0.2")},
                                                 {"127.0.0.3", other.getListeningPorts()[0]},
                                                 {"127.0.0.4", silent.port},
                                                 {"127.0.0.6", atLocal.getListeningPorts()[0]}};
    const std::vector<IPAddressAndPort> publicAddresses = {{"127.0.0.5", atPublic.getListeningPorts()[0]}};
    struct Case {
        const char* name;
        std::vector<IPAddressAndPort> local;
        std::vector<IPAddressAndPort> publicAddresses;
        std::string winner;
        bool localWinner;
    };
    for (const Case& c : std::vector<Case>{{"local and public", local, publicAddresses, "127.0.0.6", true},
                                           {"wrong ones locally, right one public",
                                            {local[0], local[1], local[2]},
                                            publicAddresses,
                                            "127.0.0.5",
                                            false}}) {
        SCOPED_TRACE(c.name);
        TCPMultiAddressSocket socket(&alice, "dave", c.local, c.publicAddresses);
        EXPECT_EQ(roundTrip(socket, "found"), "found");
        EXPECT_EQ(socket.getAddress().address, c.winner);
        // Both possible winners are loopback addresses, so the answer has to come from the list
        // the winner was given in, not from the address itself.
        EXPECT_EQ(socket.isLocalNetwork(), c.localWinner);
        EXPECT_TRUE(socket.isEncrypted());
        socket.disconnect(true);
    }
    for (EchoServer* server : {&other, &atPublic, &atLocal})
        server->shutdown();
}

// A connect that cannot even start (a port the platform would cut to 16 bits) fails that address
// only; the race goes on with the others.
TEST_F(TCPMultiAddressTest, AnAddressWhoseConnectCannotStartIsSkipped) {
    TablePorts ports({0}, "127.0.0.1");
    EchoServer server(dave, ports);
    server.threadStarter();
    const uint32_t port = server.getListeningPorts()[0];
    // With port 40000, for example, the local entry gets 105536, whose low 16 bits are 40000
    // again. A silent cut would therefore reach the real server through the wrong entry.
    TCPMultiAddressSocket socket(&alice, "dave", {{"127.0.0.1", port + 65536}}, {{"127.0.0.1", port}});
    EXPECT_EQ(roundTrip(socket, "skipped"), "skipped");
    // The echo alone would also succeed over a cut port; the unchanged port number shows that the
    // public entry won.
    EXPECT_EQ(socket.getAddress().port, port);
    socket.disconnect(true);
    server.shutdown();
}

// Records when each connect starts.
class RecordingTCPSocket : public TCPSocket {
public:
    RecordingTCPSocket(const UserKeys* user, IPAddressAndPort target, bool isPublic,
                       std::vector<std::string>& starts)
        : TCPSocket(user, "dave", target, isPublic), starts(starts) {}
    void startNonBlockingConnect() override {
        // Noted before the base call, so an attempt that throws while starting is still in the
        // list.
        starts.push_back(addressText(getAddress()));
        TCPSocket::startNonBlockingConnect();
    }
    // Refers to the test's own vector, shared by the sockets of both lists so that one sequence
    // covers the whole race. The vector must outlive the sockets.
    std::vector<std::string>& starts;
};

TEST_F(TCPMultiAddressTest, RaceStartsLocalFirstAndWellKnownPortsLastAndEndsWhenAllFailed) {
    TCP_RACE_TIMEOUT_MS = 600000; // the race must end on the failures, not on this
    std::vector<std::string> starts;
    TCPSockets first, second;
    const uint32_t refused = refusingPort("127.0.0.7");
    first.push_back(
        std::make_unique<RecordingTCPSocket>(&alice, IPAddressAndPort("127.0.0.7", refused), false, starts));
    first.push_back(
        std::make_unique<RecordingTCPSocket>(&alice, IPAddressAndPort("127.0.0.8", refused), false, starts));
    // The ordinary port is placed between the two well-known ones, so the order expected below
    // cannot arise from simply keeping the input order.
    for (uint32_t port : {443u, refused, 80u})
        second.push_back(
            std::make_unique<RecordingTCPSocket>(&alice, IPAddressAndPort("127.0.0.9", port), true, starts));
    // Both lists are moved into the helper, so neither may be used afterwards. A null result means
    // that no socket won.
    EXPECT_EQ(asyncTCPConnectHelper(std::move(first), std::move(second)), nullptr);
    const std::string r = std::to_string(refused);
    // Local sockets come first in the order given, then the public one on the ordinary port. 443
    // and 80 move to the end and keep their order relative to each other.
    EXPECT_EQ(starts, (std::vector<std::string>{"127.0.0.7:" + r, "127.0.0.8:" + r, "127.0.0.9:" + r,
                                                "127.0.0.9:443", "127.0.0.9:80"}));

    TCPMultiAddressSocket none(&alice, "dave", {}, {});
    EXPECT_EQ(messageOf([&] { none.connect(); }), "No addresses - can't connect");
    TCPMultiAddressSocket allRefused(&alice, "dave", {{"127.0.0.7", refused}}, {{"127.0.0.8", refused}});
    EXPECT_EQ(messageOf([&] { allRefused.connect(); }), "Child socket failed to connect");
    // A failed connect leaves the wrapper without a child socket, so sending throws.
    EXPECT_EQ(messageOf([&] { allRefused.send("x", 1); }), "Socket not created yet!");
}

TEST_F(TCPMultiAddressTest, WithAProxyForThePublicAddressesTheyAreTriedOneByOneThroughIt) {
    TablePorts serverPorts({0}, "127.0.0.1");
    EchoServer server(dave, serverPorts);
    server.threadStarter();
    const uint32_t port = server.getListeningPorts()[0];
    ConnectProxyFixture proxy;
    ProxySettings settings;
    settings.proxyPort = static_cast<int>(proxy.port());
    InstalledProxySettings installed(settings);
    const uint32_t refused = refusingPort("127.0.0.1");

    {
        LogFileCapture log(2);
        // The first public address gets a refusal from the proxy, the second the tunnel.
        proxy.setReplies(
            {{"HTTP/1.0 502 Bad Gateway\r\n\r\n", false}, {ConnectProxyFixture::tunnelReply(), true}});
        TCPMultiAddressSocket onlyPublic(&alice, "dave", {}, {{"127.0.0.1", refused}, {"127.0.0.1", port}});
        // The round trip runs inside messageOf, so an exception turns into text that the next
        // check prints; an empty string means nothing was thrown.
        std::string result = messageOf([&] { EXPECT_EQ(roundTrip(onlyPublic, "proxied"), "proxied"); });
        EXPECT_EQ(result, "");

        const auto messages = log.messages();
        // The race got no sockets: there are no local addresses, and proxied sockets stay out
        // because they cannot do a non-blocking connect.
        EXPECT_NE(std::find(messages.begin(), messages.end(), "Didn't provide any input sockets!"),
                  messages.end());
        // Stops the test here if the second request is missing, since the next line indexes it.
        ASSERT_GE(proxy.requests().size(), 2u);
        EXPECT_EQ(proxy.requests()[1], "CONNECT 127.0.0.1:" + std::to_string(port) + " HTTP/1.0\r\n\r\n");
        onlyPublic.disconnect(true);
    }
    {
        // A local winner: the public sockets are deleted unconnected, the proxy never asked.
        const size_t asked = proxy.requests().size();
        // Both lists hold the same address, so only the proxy's request count and the locality
        // flag reveal which route was used.
        TCPMultiAddressSocket both(&alice, "dave", {{"127.0.0.1", port}}, {{"127.0.0.1", port}});
        EXPECT_EQ(roundTrip(both, "local"), "local");
        EXPECT_EQ(proxy.requests().size(), asked);
        EXPECT_TRUE(both.isLocalNetwork());
        both.disconnect(true);
    }
    server.shutdown();
}

// Debian's tinyproxy in the foreground on a port of its own, allowing CONNECT to the given ports.
class Tinyproxy {
public:
    explicit Tinyproxy(const std::vector<uint32_t>& connectPorts) {
        Platform::SocketHandle probe = Platform::createBoundTCPSocket(0, "127.0.0.1");
        port = Platform::getBoundPort(probe);
        Platform::closeSocket(probe);
        config = folder.path() / "tinyproxy.conf";
        std::ofstream out(config);
        out << "Port " << port
            << "\nListen 127.0.0.1\nTimeout 60\nAllow 127.0.0.1\nMaxClients 8\nLogLevel Critical\n";
        for (uint32_t allowed : connectPorts)
            out << "ConnectPort " << allowed << "\n";
        // Closed before the spawn so that the whole configuration is on disk when the child reads
        // it.
        out.close();
        // A named string keeps the pointer in argv valid until the spawn has returned.
        const std::string configText = config.string();
        const char* argv[] = {"tinyproxy", "-d", "-c", configText.c_str(), nullptr};
        // posix_spawnp returns an error number instead of setting errno. The pid is put back to -1
        // on failure, which ready() and the destructor both test.
        if (posix_spawnp(&pid, "tinyproxy", nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
            pid = -1;
    }
    ~Tinyproxy() {
        // The guard matters because kill with -1 would signal every process the user may signal.
        // Waiting afterwards reaps the child before the members, and with them its configuration
        // folder, are destroyed.
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    }
    // Accepts connections (tinyproxy has started listening).
    bool ready() const {
        // A failed spawn returns false without polling. Otherwise a refused connect throws, counts
        // as not yet ready and is tried again until eventually gives up.
        return pid > 0 && Testing::eventually([&] {
                   try {
                       Platform::closeSocket(Platform::tcpConnect("127.0.0.1", port, true));
                       return true;
                   } catch (NetworkException&) {
                       return false;
                   }
               });
    }
    Testing::TempDir folder;
    std::filesystem::path config;
    uint32_t port = 0;
    pid_t pid = -1;
};

TEST_F(TCPMultiAddressTest, TheSequentialPathWorksThroughTinyproxyToo) {
    TablePorts serverPorts({0}, "127.0.0.1");
    EchoServer server(dave, serverPorts);
    server.threadStarter();
    const uint32_t port = server.getListeningPorts()[0];
    const uint32_t refused = refusingPort("127.0.0.1");
    // The refusing port is allowed too, so that the proxy really tries it and fails on the connect
    // rather than on its own port rule.
    Tinyproxy proxy({refused, port});
    ASSERT_TRUE(proxy.ready());
    ProxySettings settings;
    settings.proxyPort = static_cast<int>(proxy.port);
    InstalledProxySettings installed(settings);
    // tinyproxy answers the refused target with an error status, then tunnels to the right one.
    TCPMultiAddressSocket onlyPublic(&alice, "dave", {}, {{"127.0.0.1", refused}, {"127.0.0.1", port}});
    EXPECT_EQ(roundTrip(onlyPublic, "via tinyproxy"), "via tinyproxy");
    // Both entries share one address, so the port is what identifies the second as the winner.
    EXPECT_EQ(onlyPublic.getAddress().port, port);
    EXPECT_FALSE(onlyPublic.isLocalNetwork());
    onlyPublic.disconnect(true);
    server.shutdown();
}

} // namespace
} // namespace Velmora
