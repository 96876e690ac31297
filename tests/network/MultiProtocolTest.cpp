// The multi-protocol connect: direct TCP on loopback, and with direct TCP failing, the reverse
// connection, RDHP and the relayed connection in turn, with recording fakes standing in for the
// central server, the server's hand-over of reverse connections and the RDHP transport, and a
// scripted relaying buddy on a real socket. Also the relay loop between real connections.

#include "SessionTestSupport.h"
#include "TcpTestSupport.h"
#include "network/MultiProtocolSocket.h"
#include "network/TCPSocket.h"
#include "platform/Settings.h"
#include "platform/Thread.h"
#include "runtime/SettingsLoader.h"
#include "streams/ProgressCallback.h"
#include "support/Eventually.h"
#include "support/ExpectException.h"
#include "support/FixtureUserKeys.h"
#include "support/LogCapture.h"

#include <algorithm>
#include <future>
#include <gtest/gtest.h>
#include <thread>

namespace Velmora {
namespace {

using Testing::EchoServer;
using Testing::eventually;
using Testing::failureOf;
using Testing::FixtureUserKeys;
using Testing::LogFileCapture;
using Testing::makeSocketPair;
using Testing::messageOf;
using Testing::PairSocket;
using Testing::TablePorts;

class FakeBuddy : public BuddyAddresses {
public:
    std::string getBuddyId() const override { return "dave"; }
    IPAddressesAndPorts getLocalAddress() const override { return local; }
    IPAddressMultiplePorts getAddress() const override { return publicAddress; }
    IPAddressAndPort getRDHPAddress() const override { return IPAddressAndPort("127.0.0.1", 6602); }
    IPAddressesAndPorts local;
    IPAddressMultiplePorts publicAddress;
};

// A fake of the central server's brokering: scripted answers, every call recorded.
class RecordingBroker : public PeerBrokering {
public:
    // The call is recorded before the throw, so a query that fails still shows up in the list of
    // calls.
    bool isBuddyOnline(const UniqueID& buddy) override {
        record("online " + buddy.toString());
        if (onlineFails)
            THROW_EXCEPTION(NetworkException("server unreachable"));
        return online;
    }
    // The token is kept so that a test can compare it with the one given to the reverse waiter:
    // both must be the same for an arriving connection to be matched to this request.
    bool initiateConnectionReverse(const UniqueID& buddy, const bytes& token) override {
        record("reverse " + buddy.toString());
        reverseToken = token;
        return reverseAccepted;
    }
    // With no offer set the fake answers false and leaves `offered` untouched, which is how a test
    // plays a server that has no relaying buddy to give.
    bool initiateProxyConnect(const UniqueID& buddy, ProxyOffer& offered) override {
        record("proxy " + buddy.toString());
        if (!offer)
            return false;
        offered = *offer;
        return true;
    }
    // A wrong token adds " token?" to the entry, so a test looking for exactly "result paul
    // success" also checks the token. It reads `offer`, so a result may only be reported after a
    // test has set one.
    void reportProxyConnectResult(const bytes& token, const UniqueID& proxy, bool success) override {
        record("result " + proxy.toString() + " " + (success ? "success" : "fail") +
               (token == offer->token ? "" : " token?"));
    }
    void record(const std::string& call) {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back(call);
    }
    // Returns a copy made under the lock, so a test can poll the list while another thread is
    // still recording.
    std::vector<std::string> recorded() {
        std::lock_guard<std::mutex> lock(mutex);
        return calls;
    }

    bool online = true;
    bool onlineFails = false;
    bool reverseAccepted = true;
    bytes reverseToken;
    std::optional<ProxyOffer> offer;
    std::mutex mutex;
    std::vector<std::string> calls;
};

class FakeReverse : public ReverseConnectionWaiter {
public:
    // Returns at once instead of waiting out the timeout. The move empties `arriving`, so a
    // connection is handed over once; a later call, or one with nothing set, returns null, meaning
    // that no reverse connection came.
    std::unique_ptr<Socket> waitForReverseConnection(const bytes& token, uint32_t timeoutMs) override {
        tokens.push_back(token);
        timeouts.push_back(timeoutMs);
        return std::move(arriving);
    }
    std::unique_ptr<Socket> arriving;
    std::vector<bytes> tokens;
    std::vector<uint32_t> timeouts;
};

// An RDHP transport whose punch always fails.
class FailingRDHPSocket : public Socket {
public:
    FailingRDHPSocket(const UserKeys* user, const std::string& id) : Socket(user, id) {}
    bool isLocalNetwork() override { return false; }
    void closeTransport() override {}
    void connectTransport(ProgressCallback*) override { THROW_EXCEPTION(NetworkException("No RDHP hole")); }
    uint32_t getMaxPacketSize() override { return 4096; }
    uint32_t receive(char*, uint32_t, bool) override { THROW_EXCEPTION(NetworkException("closed")); }
    uint32_t send(const char*, uint32_t) override { THROW_EXCEPTION(NetworkException("closed")); }
};

// Notes each socket asked for, as "id address", before the connect that is bound to fail. The size
// of `made` therefore tells whether the RDHP way was tried and how often.
class FakeRDHP : public RDHPSocketMaker {
public:
    std::unique_ptr<Socket> createRDHPSocket(const UserKeys* user, const std::string& buddyId,
                                             const IPAddressAndPort& address) override {
        made.push_back(buddyId + " " + addressText(address));
        return std::make_unique<FailingRDHPSocket>(user, buddyId);
    }
    std::vector<std::string> made;
};

class RecordingProgress : public ProgressCallback {
public:
    // The total is checked on every report, while the `done` values are collected in order for the
    // test to compare as a whole.
    void progress(const ActivityProgress& report) override {
        done.push_back(report.done);
        EXPECT_EQ(report.total, 5u);
    }
    void progressUnknown() override {}
    std::vector<uint64_t> done;
};

// A relaying buddy on a real socket: it checks the proxy-connect request, then plays the buddy
// at the far end itself, answering the end-to-end session on the same connection.
class ScriptedProxyHost {
public:
    // The socket is listening and `port` is set before the thread starts, so a test can put the
    // port in an offer as soon as the constructor returns. The thread holds references to the
    // three key sets, which must outlive this object.
    ScriptedProxyHost(const UserKeys& proxy, const UserKeys& buddy, const UserKeys& initiator)
        : listener(Platform::createBoundTCPSocket(0, "127.0.0.1")) {
        Platform::tcpListen(listener);
        port = Platform::getBoundPort(listener);
        thread = std::thread([this, &proxy, &buddy, &initiator] { serve(proxy, buddy, initiator); });
    }
    // `stop` ends only the wait for a connection; once one is accepted, the join waits until
    // serve() has run through. The thread must be joinable here, since joining one that isn't
    // throws, and a throw from a destructor ends the program.
    ~ScriptedProxyHost() {
        stop = true;
        thread.join();
        Platform::closeSocket(listener);
    }
    // Runs two sessions over one accepted connection: first as the relaying buddy with the proxy's
    // key, then as the far buddy with its own key. What it sees goes into plain members without a
    // lock, so a test must join the thread before reading them.
    void serve(const UserKeys& proxy, const UserKeys& buddy, const UserKeys& initiator) {
        Platform::SocketHandle accepted = Platform::INVALID_SOCKET_HANDLE;
        // Accept is polled with a 1 ms sleep, so that the loop notices `stop` even if nobody ever
        // connects.
        while (!stop && !Platform::tcpAccept(listener, accepted))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (stop)
            return;
        PairSocket leg(&proxy, accepted);
        error = failureOf(leg, [&] {
            leg.acceptConnection(IPAddressAndPort());
            leg.authenticateRespond(initiator.getPublicKey(), proxy.getPrivateKey());
            // Both control types are stored as decimal text beside the target and token, so the
            // whole request can be compared as one list: "49", "0", "dave", then the token.
            request.push_back(std::to_string(toInt(leg.receiveControlType())));
            request.push_back(std::to_string(toInt(leg.receiveControlType())));
            UniqueID target;
            leg.receiveValue(target);
            request.push_back(target.toString());
            bytes token;
            leg.receiveValue(token);
            request.push_back(token);
            // The initiator authenticates a second time once the token is through, and the leg's
            // encryption state is read after this second round.
            leg.authenticateRespond(initiator.getPublicKey(), proxy.getPrivateKey());
            legEncrypted = leg.isEncrypted();
            leg.sendControlType(ControlType::OK);
            // Joined: from here the bytes are the buddy's session with the initiator.
            PairSocket farEnd(&buddy, leg.getRemoteID(), leg.fd);
            // farEnd now works on the same descriptor, so `leg` gives it up; otherwise two socket
            // objects would hold one descriptor.
            leg.fd = -1;
            farEnd.authenticateRespond(initiator.getPublicKey(), buddy.getPrivateKey());
            farEndEncrypted = farEnd.isEncrypted();
            std::string text;
            farEnd.receiveValue(text);
            farEnd.sendValue(text);
            // Waits for the closing "bye" from echo(), which keeps this end open until the
            // initiator has read its echoed text.
            farEnd.receiveValue(text);
        });
    }
    Platform::SocketHandle listener;
    uint32_t port = 0;
    std::atomic<bool> stop{false};
    std::vector<std::string> request;
    std::string error;
    // Both flags start at the opposite of what the test expects, so a serve() that stops early
    // can't pass by accident.
    bool legEncrypted = true;
    bool farEndEncrypted = false;
    std::thread thread;
};

// Holds the keys, the fakes and the work manager that every test shares. `services` stores
// pointers to these members, so a test changes the behaviour of a connect by changing the fakes
// before or between connects.
class MultiProtocolTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The settings are globals that tests overwrite, so each test starts by restoring them.
        // The short receive timeout must come after this call, or the defaults would replace it.
        Settings::setDefaultSettings();
        TCP_SHORT_RECV_TIMEOUT_MS = 300;
        dave.addBuddy("alice", alice.publicKey);
        work.start();
        services = {&broker, &reverse, &rdhp, &work};
    }
    void TearDown() override { work.destroyAllWork(); }

    // A buddy whose only address refuses.
    void unreachableBuddy() {
        // Binding to port 0 makes the system pick a free port. Its number is read and the socket
        // closed without ever listening, so a connect to that port is refused straight away
        // instead of running into a timeout.
        Platform::SocketHandle socket = Platform::createBoundTCPSocket(0, "127.0.0.1");
        const uint32_t port = Platform::getBoundPort(socket);
        Platform::closeSocket(socket);
        buddy.local = IPAddressesAndPorts({"127.0.0.1"}, {port});
    }
    // Starts the session as alice towards dave, whichever way the connection was made, so the same
    // check serves direct, reversed and relayed sockets. The final "bye" satisfies the last
    // receive of the scripted far ends.
    std::string echo(Socket& socket, const std::string& text) {
        socket.authenticateInitiate(dave.publicKey, alice.privateKey, true, true);
        socket.sendValue(text);
        std::string echoed;
        socket.receiveValue(echoed);
        socket.sendValue(std::string("bye"));
        return echoed;
    }

    FixtureUserKeys alice{"alice", "owner"};
    FixtureUserKeys dave{"dave", "other"};
    FixtureUserKeys paul{"paul", "other"};
    FakeBuddy buddy;
    RecordingBroker broker;
    FakeReverse reverse;
    FakeRDHP rdhp;
    WorkManager work{nullptr, 1};
    ConnectServices services;
};

// A direct success must end the connect there: the only progress report is 0 and the broker is
// never asked, not even whether the buddy is online.
TEST_F(MultiProtocolTest, ConnectsDirectlyWhenTheBuddyAnswers) {
    TablePorts ports({0});
    EchoServer server(dave, ports);
    server.threadStarter();
    buddy.local = IPAddressesAndPorts({"127.0.0.1"}, {server.getListeningPorts()[0]});
    MultiProtocolSocketFactory factory(&alice, buddy, services);
    std::unique_ptr<Socket> socket = factory.createSocket();
    RecordingProgress progress;
    socket->connect(&progress);
    EXPECT_EQ(echo(*socket, "direct"), "direct");
    EXPECT_TRUE(socket->isEncrypted());
    EXPECT_FALSE(socket->isViaProxy());
    EXPECT_EQ(progress.done, std::vector<uint64_t>{0});
    EXPECT_TRUE(broker.recorded().empty());
    socket->disconnect(true);
    server.shutdown();
}

TEST_F(MultiProtocolTest, WithDirectTcpFailingEachIndirectWayIsTriedUpToTheRelayingBuddy) {
    ENCRYPT_PEER_TO_PEER = false; // the relayed session is encrypted regardless
    unreachableBuddy();
    // The host comes before the offer because the offer carries the port it was given.
    ScriptedProxyHost host(paul, dave, alice);
    // The offer names paul as the relay with paul's key, while the session inside is dave's. The
    // token has bytes that aren't printable text, so it must arrive unchanged as raw data.
    broker.offer = PeerBrokering::ProxyOffer{UniqueID("paul"), bytes("tok\x01\x02"), paul.publicKey,
                                             IPAddressMultiplePorts("127.0.0.1", {host.port})};
    MultiProtocolSocket socket(&alice, buddy, services);
    RecordingProgress progress;
    socket.connect(&progress);
    EXPECT_EQ(echo(socket, "relayed"), "relayed");
    EXPECT_TRUE(socket.isEncrypted());
    EXPECT_TRUE(socket.isAuthenticated());
    // The reports never go backwards, but a value may repeat, as 3 and 4 do here, and 1 is not
    // reported at all.
    EXPECT_EQ(progress.done, (std::vector<uint64_t>{0, 2, 3, 3, 4, 4}));
    // One entry means the waiter was asked once, with a limit of 30 seconds; the fake answers at
    // once, so the test doesn't spend that time.
    EXPECT_EQ(reverse.timeouts, std::vector<uint32_t>{30000});
    EXPECT_EQ(reverse.tokens.at(0), broker.reverseToken);
    EXPECT_EQ(reverse.tokens.at(0).size(), 8u);
    EXPECT_EQ(rdhp.made, std::vector<std::string>{"dave 127.0.0.1:6602"});
    socket.disconnect(true);
    // The thread is joined before `error` and `request` are read, as serve() writes them unlocked.
    // An empty thread then takes its place, so that the destructor again has something to join.
    host.stop = true;
    host.thread.join();
    host.thread = std::thread([] {});
    EXPECT_EQ(host.error, "");
    // The target named in the request is dave, the buddy to be reached, not paul, who receives it.
    EXPECT_EQ(host.request, (std::vector<std::string>{"49", "0", "dave", "tok\x01\x02"}));
    EXPECT_FALSE(host.legEncrypted);
    EXPECT_TRUE(host.farEndEncrypted);
    // The result is polled for because it may be recorded after connect() has returned.
    EXPECT_TRUE(eventually([&] {
        auto calls = broker.recorded();
        return std::find(calls.begin(), calls.end(), "result paul success") != calls.end();
    }));
    const auto calls = broker.recorded();
    // Only the first three calls are compared in order; the result report comes after them.
    EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + 3),
              (std::vector<std::string>{"online dave", "reverse dave", "proxy dave"}));
}

TEST_F(MultiProtocolTest, AReverseConnectionIsUsedOnlyWhenItComesFromTheBuddy) {
    unreachableBuddy();
    // With relaying off, the failing RDHP socket is the last way left, so a rejected reverse
    // connection ends in the general failure message.
    DISABLE_PROXY_CONNECTIONS = true;
    {
        // Another user's connection: logged, closed and not used; RDHP is tried next.
        auto [mine, theirs] = makeSocketPair();
        reverse.arriving = std::make_unique<PairSocket>(&alice, "mallory", mine);
        MultiProtocolSocket socket(&alice, buddy, services);
        EXPECT_EQ(messageOf([&] { socket.connect(); }), "Child socket failed to connect");
        EXPECT_EQ(rdhp.made.size(), 1u);
        ::close(theirs);
    }
    {
        // The buddy's own: this program is now the client on the buddy's connection.
        auto [mine, theirs] = makeSocketPair();
        // The fake gave its first socket away, so it needs a new one, this time with the expected
        // buddy's id.
        reverse.arriving = std::make_unique<PairSocket>(&alice, "dave", mine);
        PairSocket buddyEnd(&dave, "alice", theirs);
        // The buddy's end runs on its own thread because authentication needs both sides to answer
        // each other at the same time.
        auto served = std::async(std::launch::async, [&] {
            return failureOf(buddyEnd, [&] {
                buddyEnd.authenticateRespond(alice.publicKey, dave.privateKey);
                std::string text;
                buddyEnd.receiveValue(text);
                buddyEnd.sendValue(text);
                buddyEnd.receiveValue(text);
            });
        });
        MultiProtocolSocket socket(&alice, buddy, services);
        socket.connect();
        EXPECT_EQ(echo(socket, "reversed"), "reversed");
        EXPECT_EQ(served.get(), "");
        // `made` still holds the one entry from the first block, which shows that accepting dave's
        // connection kept RDHP from being tried again.
        EXPECT_EQ(rdhp.made.size(), 1u);
    }
}

// Each case sets the switches and the server's answer, then checks the exact error and, where
// listed, the log lines. The error text tells at which point the connect gave up: after all ways
// failed, on an offline buddy, or on a failed online query.
TEST_F(MultiProtocolTest, SwitchedOffWaysAndAnOfflineBuddy) {
    struct Case {
        const char* name;
        bool everythingOff;
        bool askOnline;
        bool online;
        bool onlineFails;
        std::string error;
        std::vector<std::string> logged;
    };
    const std::vector<Case> cases = {
        {"everything switched off",
         true,
         false,
         true,
         false,
         "Child socket failed to connect",
         {"No addresses for async TCP connect", "Done multi protocol connect to dave - all methods failed"}},
        {"buddy offline",
         true,
         true,
         false,
         false,
         "Done multi protocol connect to dave - won't attempt indirect connects as SuperNode reports buddy "
         "offline",
         {"No addresses for async TCP connect"}},
        {"online state unknown",
         false,
         true,
         true,
         true,
         "Done all direct connect attempts and cannot check online status of buddy - no point proceeding: "
         "server "
         "unreachable",
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A case leaves its switches behind in the globals, so they are reset for each one rather
        // than only in SetUp().
        Settings::setDefaultSettings();
        TCP_SHORT_RECV_TIMEOUT_MS = 300;
        unreachableBuddy();
        // Goes through pointers to the global switches, so all five get the case's value, false as
        // well as true.
        for (bool* off :
             {&DISABLE_TCP_LOCAL_CONNECTIONS, &DISABLE_TCP_PUBLIC_CONNECTIONS,
              &DISABLE_TCP_CON_REV_CONNECTIONS, &DISABLE_RDHP_CONNECTIONS, &DISABLE_PROXY_CONNECTIONS})
            *off = c.everythingOff;
        USE_IS_BUDDY_ONLINE_FEATURE = c.askOnline;
        broker.online = c.online;
        broker.onlineFails = c.onlineFails;
        broker.calls.clear();
        LogFileCapture log(4);
        MultiProtocolSocket socket(&alice, buddy, services);
        EXPECT_EQ(messageOf([&] { socket.connect(); }), c.error);
        const auto messages = log.messages();
        // Each expected line is searched for, so other messages in the log don't matter.
        for (const std::string& line : c.logged)
            EXPECT_NE(std::find(messages.begin(), messages.end(), line), messages.end()) << line;
        // `made` is not cleared between cases, so a case that gets as far as RDHP has to stand
        // after those with everything switched off.
        if (c.everythingOff) {
            EXPECT_TRUE(rdhp.made.empty());
        }
    }
}

// The broker has no offer here, so its proxy call returns false. The exact list of two calls
// proves that no result is reported when there was no relay to report on.
TEST_F(MultiProtocolTest, AProxyConnectWithoutAProxyFailsThatWayAndReportsNothing) {
    unreachableBuddy();
    DISABLE_TCP_CON_REV_CONNECTIONS = true;
    DISABLE_RDHP_CONNECTIONS = true;
    MultiProtocolSocket socket(&alice, buddy, services);
    EXPECT_EQ(messageOf([&] { socket.connect(); }), "Child socket failed to connect");
    EXPECT_EQ(broker.recorded(), (std::vector<std::string>{"online dave", "proxy dave"}));
    EXPECT_EQ(connectMethodName(5), "Unknown");
    EXPECT_EQ(connectMethodName(2), "connectionReverse");
}

// Two real connections joined by the relay: bytes cross both ways until a side closes.
TEST_F(MultiProtocolTest, TheRelayCopiesBothWaysBetweenRealConnections) {
    // Ten minutes is far longer than the copying takes, so the first relay can end only because a
    // side closes.
    PROXY_RELAY_IDLE_TIMEOUT_MS = 600000;
    Platform::SocketHandle listener = Platform::createBoundTCPSocket(0, "127.0.0.1");
    Platform::tcpListen(listener);
    const uint32_t port = Platform::getBoundPort(listener);
    // Used right after each connect, so that the accepted socket is known to be the other end of
    // that connection. Accept is polled because a connection may not be ready on the first try.
    auto acceptOne = [&] {
        Platform::SocketHandle accepted = Platform::INVALID_SOCKET_HANDLE;
        EXPECT_TRUE(eventually([&] { return Platform::tcpAccept(listener, accepted); }));
        return std::make_unique<TCPSocket>(&alice, accepted, 0u);
    };
    Platform::SocketHandle initiator = Platform::tcpConnect("127.0.0.1", port, true);
    auto first = acceptOne();
    Platform::SocketHandle buddyEnd = Platform::tcpConnect("127.0.0.1", port, true);
    auto second = acceptOne();
    // The relay blocks until it throws, so it runs on its own thread, and the exception's message
    // becomes the future's result.
    auto relay = std::async(std::launch::async, [&] {
        return messageOf([&] { relayProxyTraffic(first.get(), second.get(), nullptr); });
    });
    // TCP is a stream and one receive may return only part of the data, so this loops until the
    // full size has arrived.
    auto receiveExactly = [](Platform::SocketHandle socket, size_t size) {
        std::string data(size, '\0');
        size_t got = 0;
        while (got < size)
            got += Platform::tcpReceive(socket, data.data() + got, static_cast<uint32_t>(size - got), 20000);
        return data;
    };
    const std::string big(200000, 'b');
    // The relay must already be running: it drains this connection while the 200000 bytes are
    // being sent.
    Platform::tcpSend(initiator, big.data(), static_cast<uint32_t>(big.size()));
    EXPECT_EQ(receiveExactly(buddyEnd, big.size()), big);
    Platform::tcpSend(buddyEnd, "back", 4);
    EXPECT_EQ(receiveExactly(initiator, 4), "back");
    // Closing one end is enough to stop the relay in both directions, with the initiator still
    // open.
    Platform::closeSocket(buddyEnd);
    EXPECT_EQ(relay.get(), "Socket was cleanly closed - no data to receive");
    Platform::closeSocket(initiator);

    // With both sides silent the relay gives up.
    PROXY_RELAY_IDLE_TIMEOUT_MS = 100;
    // The limit is lowered only after the first relay has ended, since it is a global. This relay
    // can run on the test's own thread, because 100 ms of silence ends it without any help.
    Platform::SocketHandle a = Platform::tcpConnect("127.0.0.1", port, true);
    auto left = acceptOne();
    Platform::SocketHandle b = Platform::tcpConnect("127.0.0.1", port, true);
    auto right = acceptOne();
    EXPECT_EQ(messageOf([&] { relayProxyTraffic(left.get(), right.get(), nullptr); }),
              "Haven't receieved data for a while - killing proxy connection");
    Platform::closeSocket(a);
    Platform::closeSocket(b);
    Platform::closeSocket(listener);
}

} // namespace
} // namespace Velmora
