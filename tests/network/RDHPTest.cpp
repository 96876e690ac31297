// The RDHP transport on loopback, between a real client host and real server hosts: where reads
// stop, what is dropped, when a sender waits, what times out, the registry of outgoing sockets, a
// peer that ENet hands to the next connection, a peer that floods, and a refused peer.

#include "FloodSupport.h"
#include "RDHPTestSupport.h"
#include "network/BuddyPushConnections.h"
#include "platform/Settings.h"
#include "support/ChildProcess.h"
#include "support/Eventually.h"
#include "support/ExpectException.h"
#include "support/LogCapture.h"
#include "support/Sanitizers.h"

#include <fstream>
#include <gtest/gtest.h>
#include <iostream>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace Velmora {
namespace {

using Testing::eventually;
using Testing::FixtureUserKeys;
using Testing::Gate;
using Testing::LoopbackPunch;
using Testing::messageOfThrown;
using Testing::receiveExactly;
using Testing::ScopedSetting;
using Testing::ScriptedRDHPServer;

// Waits for the test without an interruptible sleep, so that a script can outlive its peer.
void waitFor(const Gate& gate) {
    EXPECT_TRUE(gate.waitOpen());
}

// A server script that echoes every byte until it has echoed a 'q'.
void echoUntilQ(RDHPSocket& s) {
    char c;
    while (s.receive(&c, 1, true) == 1) {
        s.send(&c, 1);
        if (c == 'q')
            return;
    }
}

// Connects to dave through the client host, sends a 'q' and tells whether it came back; a failing
// connection fails the test with its words.
bool echoesOnce(FixtureUserKeys& me, RDHPClient& client) {
    try {
        RDHPSocket socket(&me, "dave", IPAddressAndPort("127.0.0.1", 1), &client);
        socket.connect();
        socket.send("q", 1);
        const bool echoed = receiveExactly(socket, 1) == "q";
        socket.disconnect(true);
        return echoed;
    } catch (NetworkException& e) {
        ADD_FAILURE() << e.getMessage();
        return false;
    }
}

class RDHPTest : public ::testing::Test {
protected:
    Testing::DefaultSettings defaults;
    // A failing case's output then shows each throw with its words and site, between the hosts'
    // connect and disconnect events: an exception that escapes a test names only its type.
    Testing::ConsoleLog console{4};
    // Quick polls keep the many round trips of a session short.
    ScopedSetting<int32_t> delay{RDHP_HOST_SERVICE_DELAY, 2};
    ScopedSetting<int32_t> connectTimeout{RDHP_CONNECT_TIMEOUT, 10000};
    ScopedSetting<int32_t> receiveTimeout{RDHP_RECV_TIMEOUT, 20000};
    FixtureUserKeys me{"me", "owner"};
    FixtureUserKeys dave{"dave", "other"};
    FixtureUserKeys erin{"erin", "other"};
    LoopbackPunch punch;
};

TEST_F(RDHPTest, ReadsStopAtPacketBoundariesAndEmptyPacketsNeverArrive) {
    Gate done;
    ScriptedRDHPServer server(dave, [&](RDHPSocket& s) {
        s.send("abcdef", 6);
        s.send("", 0);
        s.send("XYZ", 3);
        waitFor(done);
    });
    punch.set("dave", server.getPort());
    RDHPClient client(0, &punch);
    client.start();
    RDHPSocket socket(&me, "dave", IPAddressAndPort("127.0.0.1", 1), &client);
    socket.connect();
    EXPECT_EQ(punch.requestCount(), 1u);
    EXPECT_EQ(socket.getAddress(), IPAddressAndPort("127.0.0.1", server.getPort()));
    char buffer[100];
    ASSERT_EQ(socket.receive(buffer, 4, true), 4u);
    EXPECT_EQ(std::string(buffer, 4), "abcd");
    // The rest of the first packet, not a byte of the next.
    ASSERT_EQ(socket.receive(buffer, 100, true), 2u);
    EXPECT_EQ(std::string(buffer, 2), "ef");
    ASSERT_EQ(socket.receive(buffer, 100, true), 3u);
    EXPECT_EQ(std::string(buffer, 3), "XYZ");
    EXPECT_EQ(socket.getQueuedPacketCount(), 0u);
    done.open();
    socket.disconnect(true);
    EXPECT_FALSE(isOutgoingRDHPRegistered("dave"));
    EXPECT_TRUE(server.getFailures().empty());
}

TEST_F(RDHPTest, AReceiveWithoutTimeOutFailsEvenWithDataQueuedAndAnIdlePeerTimesOut) {
    ScopedSetting<int32_t> shortReceive{RDHP_RECV_TIMEOUT, 200};
    Gate done;
    ScriptedRDHPServer server(dave, [&](RDHPSocket& s) {
        s.send("abc", 3);
        waitFor(done);
    });
    punch.set("dave", server.getPort());
    RDHPClient client(0, &punch);
    client.start();
    RDHPSocket socket(&me, "dave", IPAddressAndPort("127.0.0.1", 1), &client);
    socket.connect();
    ASSERT_TRUE(eventually([&] { return socket.getQueuedPacketCount() == 1; }));
    char buffer[16];
    EXPECT_EQ(messageOfThrown<Exception>([&] { socket.receive(buffer, 16, false); }),
              "Non-timout setting not supported using RDHP socket");
    ASSERT_EQ(socket.receive(buffer, 16, true), 3u);
    // Nothing more comes: the wait ends at RDHP_RECV_TIMEOUT.
    messageOfThrown<NetworkTimeoutException>([&] { socket.receive(buffer, 16, true); });
    done.open();
    socket.disconnect(true);
}

TEST_F(RDHPTest, ConnectFailuresLeaveNoRegistryEntry) {
    RDHPClient client(0, &punch);
    client.start();
    {
        RDHPSocket dummy(&me, "dave", IPAddressAndPort(), &client);
        EXPECT_EQ(messageOfThrown<NetworkException>([&] { dummy.connect(); }),
                  "Was asked to connect to dummy address");
        EXPECT_EQ(punch.requestCount(), 0u);
    }
    {
        // The central server could not forward the punch.
        RDHPSocket unknown(&me, "nobody", IPAddressAndPort("127.0.0.1", 1), &client);
        messageOfThrown<NetworkException>([&] { unknown.connect(); });
        EXPECT_FALSE(isOutgoingRDHPRegistered("nobody"));
    }
    {
        // Nobody answers on the punched address: no CONNECT within RDHP_CONNECT_TIMEOUT.
        ScopedSetting<int32_t> shortConnect{RDHP_CONNECT_TIMEOUT, 300};
        RDHPClient silent(0, nullptr); // a bound UDP port that is never serviced
        punch.set("dave", silent.getPort());
        RDHPSocket socket(&me, "dave", IPAddressAndPort("127.0.0.1", 1), &client);
        messageOfThrown<NetworkTimeoutException>([&] { socket.connect(); });
        EXPECT_FALSE(socket.isAttached());
        EXPECT_FALSE(isOutgoingRDHPRegistered("dave"));
    }
}

TEST_F(RDHPTest, OneOutgoingSocketPerBuddyAndTheEntryGoesWithItsSocket) {
    Gate done;
    std::atomic<int> answered{0};
    ScriptedRDHPServer daveServer(dave, [&](RDHPSocket& s) {
        char c;
        while (s.receive(&c, 1, true) == 1) {
            s.send(&c, 1);
            ++answered;
            if (c == 'q')
                return;
        }
    });
    punch.set("dave", daveServer.getPort());
    RDHPClient client(0, &punch);
    client.start();
    auto first = std::make_unique<RDHPSocket>(&me, "dave", IPAddressAndPort("127.0.0.1", 1), &client);
    first->connect();
    {
        RDHPSocket second(&me, "dave", IPAddressAndPort("127.0.0.1", 1), &client);
        messageOfThrown<RDHPNotMultiThreadedException>([&] { second.connect(); });
    }
    // The refused socket's end left the first one's entry and connection alone.
    EXPECT_TRUE(isOutgoingRDHPRegistered("dave"));
    first->send("a", 1);
    EXPECT_EQ(receiveExactly(*first, 1), "a");
    first->send("q", 1);
    EXPECT_EQ(receiveExactly(*first, 1), "q");
    first->disconnect(true);
    EXPECT_FALSE(isOutgoingRDHPRegistered("dave"));
    RDHPSocket third(&me, "dave", IPAddressAndPort("127.0.0.1", 1), &client);
    third.connect();
    third.send("q", 1);
    EXPECT_EQ(receiveExactly(third, 1), "q");
    third.disconnect(true);
    first.reset();
    done.open();
}

TEST_F(RDHPTest, WithOnePeerTheRefusedSecondBuddyIsNotLeftRegistered) {
    ScopedSetting<int32_t> onePeer{RDHP_MAX_CONNECTIONS, 1};
    Gate done;
    ScriptedRDHPServer daveServer(dave, [&](RDHPSocket&) { waitFor(done); });
    ScriptedRDHPServer erinServer(erin, [&](RDHPSocket&) {});
    punch.set("dave", daveServer.getPort());
    punch.set("erin", erinServer.getPort());
    RDHPClient client(0, &punch);
    client.start();
    RDHPSocket first(&me, "dave", IPAddressAndPort("127.0.0.1", 1), &client);
    first.connect();
    {
        // The host's one peer is taken: ENet gives none, after the socket was registered.
        RDHPSocket second(&me, "erin", IPAddressAndPort("127.0.0.1", 1), &client);
        messageOfThrown<RDHPNotMultiThreadedException>([&] { second.connect(); });
        EXPECT_TRUE(isOutgoingRDHPRegistered("erin"));
    }
    EXPECT_FALSE(isOutgoingRDHPRegistered("erin"));
    done.open();
    first.disconnect(true);
    RDHPSocket again(&me, "erin", IPAddressAndPort("127.0.0.1", 1), &client);
    again.connect();
    EXPECT_TRUE(isOutgoingRDHPRegistered("erin"));
    again.disconnect(true);
}

TEST_F(RDHPTest, APeerThatENetHandsToTheNextConnectionLeavesThatConnectionIntact) {
    ScopedSetting<int32_t> onePeer{RDHP_MAX_CONNECTIONS, 1};
    // Dave ends his connection at once; erin echoes until told to stop.
    ScriptedRDHPServer daveServer(dave, [&](RDHPSocket&) {});
    ScriptedRDHPServer erinServer(erin, echoUntilQ);
    punch.set("dave", daveServer.getPort());
    punch.set("erin", erinServer.getPort());
    RDHPClient client(0, &punch);
    client.start();
    auto old = std::make_unique<RDHPSocket>(&me, "dave", IPAddressAndPort("127.0.0.1", 1), &client);
    old->connect();
    // Dave's DISCONNECT detaches the old socket for good.
    ASSERT_TRUE(eventually([&] { return !old->isAttached(); }));
    char c;
    EXPECT_EQ(messageOfThrown<NetworkException>([&] { old->receive(&c, 1, true); }),
              "RDHP peer disconnected");
    // The one peer of the host now carries the connection to erin.
    RDHPSocket fresh(&me, "erin", IPAddressAndPort("127.0.0.1", 1), &client);
    fresh.connect();
    EXPECT_EQ(messageOfThrown<NetworkException>([&] { old->send("x", 1); }), "No peer attached");
    old->disconnect(true);
    old.reset();
    fresh.send("a", 1);
    EXPECT_EQ(receiveExactly(fresh, 1), "a");
    fresh.send("q", 1);
    EXPECT_EQ(receiveExactly(fresh, 1), "q");
    fresh.disconnect(true);
}

TEST_F(RDHPTest, ASenderWaitsOnlyAboveOneHundredWaitingCommandsAndThenUntilNoneIsLeft) {
    ScopedSetting<int32_t> shortSend{RDHP_SEND_TIMEOUT, 300};
    std::atomic<size_t> received{0};
    Gate counted, done;
    ScriptedRDHPServer server(dave, [&](RDHPSocket& s) {
        char buffer[16];
        while (received.load() < 102)
            received += s.receive(buffer, sizeof(buffer), true);
        counted.open();
        // Kept open until the test is done: a last send still waiting for the list to drain
        // would otherwise find the peer gone before it saw the list empty.
        waitFor(done);
    });
    punch.set("dave", server.getPort());
    RDHPClient client(0, &punch);
    client.start();
    RDHPSocket socket(&me, "dave", IPAddressAndPort("127.0.0.1", 1), &client);
    socket.connect();
    ASSERT_TRUE(eventually([&] { return socket.getWaitingCommandCount() == 0; }));
    // Nothing leaves while the client host is not serviced.
    client.stop();
    ASSERT_EQ(socket.getWaitingCommandCount(), 0u);
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(socket.send("p", 1), 1u) << i;
    EXPECT_EQ(socket.getWaitingCommandCount(), 100u);
    // The 101st is queued and then waits for the list to drain, which it cannot.
    messageOfThrown<NetworkTimeoutException>([&] { socket.send("p", 1); });
    EXPECT_EQ(socket.getWaitingCommandCount(), 101u);
    client.start();
    {
        // Draining the list takes what the serviced host takes, which a loaded machine can make
        // longer than the short timeout above.
        ScopedSetting<int32_t> usualSend{RDHP_SEND_TIMEOUT, 60000};
        ASSERT_EQ(socket.send("p", 1), 1u);
    }
    ASSERT_TRUE(counted.waitOpen());
    EXPECT_EQ(received.load(), 102u);
    done.open();
    socket.disconnect(true);
}

TEST_F(RDHPTest, APeerThatSendsFasterThanItsConnectionReadsIsCutOff) {
    ScopedSetting<int64_t> smallQueue{RDHP_MAX_QUEUED_BYTES, 65536};
    Gate started;
    std::atomic<bool> serverFailed{false};
    ScriptedRDHPServer server(dave, [&](RDHPSocket& s) {
        started.open();
        // Reads nothing until the flood has cut the peer off.
        eventually([&] { return !s.isAttached(); });
        char c;
        try {
            s.receive(&c, 1, true);
        } catch (NetworkException&) {
            serverFailed = true;
        }
    });
    punch.set("dave", server.getPort());
    RDHPClient client(0, &punch);
    client.start();
    RDHPSocket socket(&me, "dave", IPAddressAndPort("127.0.0.1", 1), &client);
    socket.connect();
    ASSERT_TRUE(started.waitOpen());
    const std::string block(4096, 'f');
    // 64 KiB fit; what comes beyond them cuts the peer off, and the server lets it go.
    for (int i = 0; i < 40 && socket.isAttached(); ++i) {
        try {
            socket.send(block.data(), static_cast<uint32_t>(block.size()));
        } catch (NetworkException&) {
            break;
        }
    }
    EXPECT_TRUE(eventually([&] { return !socket.isAttached(); }));
    EXPECT_TRUE(eventually([&] { return serverFailed.load(); }));
    EXPECT_TRUE(eventually([&] { return server.getActiveSocketCount() == 0; }));
    socket.disconnect(false);
}

TEST_F(RDHPTest, APeerRefusedAboveTheConnectionCapIsDroppedAndTheServerGoesOn) {
    ScopedSetting<int32_t> oneThread{MAX_INCOMING_CONNECTION_THREADS, 0};
    // A refused peer awaited for its DISCONNECT would hold the server this long.
    ScopedSetting<int32_t> longDisconnect{RDHP_DISCONNECT_TIMEOUT, 60000};
    ScriptedRDHPServer server(dave, echoUntilQ);
    punch.set("dave", server.getPort());
    RDHPClient firstClient(0, &punch);
    firstClient.start();
    RDHPClient secondClient(0, &punch);
    secondClient.start();
    RDHPSocket first(&me, "dave", IPAddressAndPort("127.0.0.1", 1), &firstClient);
    first.connect();
    ASSERT_TRUE(eventually([&] { return server.getActiveSocketCount() == 1; }));
    // The second connection is refused: it sees its peer go rather than waiting out a time-out.
    {
        RDHPSocket second(&me, "dave", IPAddressAndPort("127.0.0.1", 1), &secondClient);
        messageOfThrown<NetworkException>([&] { second.connect(); });
    }
    // The server thread was not held up: the first connection is still served.
    first.send("a", 1);
    EXPECT_EQ(receiveExactly(first, 1), "a");
    first.send("q", 1);
    EXPECT_EQ(receiveExactly(first, 1), "q");
    first.disconnect(true);
    ASSERT_TRUE(eventually([&] { return server.getActiveSocketCount() == 0; }));
    // And a new one is served again.
    RDHPSocket third(&me, "dave", IPAddressAndPort("127.0.0.1", 1), &secondClient);
    third.connect();
    third.send("q", 1);
    EXPECT_EQ(receiveExactly(third, 1), "q");
    third.disconnect(true);
}

// Connection requests from one address, a few thousand a second, never answered: an honest peer
// from another address still connects and is served while they come and right after they stop.
TEST_F(RDHPTest, AnHonestPeerConnectsThroughAFloodOfConnectionRequestsFromOneAddress) {
    ScriptedRDHPServer server(dave, echoUntilQ);
    punch.set("dave", server.getPort());
    RDHPClient client(0, &punch);
    client.start();
    Testing::ENetConnectFlood flood(server.getPort(), {"127.0.0.2"}, 3000);
    ASSERT_TRUE(eventually([&] { return flood.getRequests() >= 500; }));
    int served = 0;
    for (int round = 0; round < 3; ++round)
        served += echoesOnce(me, client) ? 1 : 0;
    const uint64_t requests = flood.getRequests();
    flood.stop();
    const bool servedAfter = echoesOnce(me, client);
    std::cout << requests << " connection requests; the honest peer was served " << served
              << " of 3 times during the flood and " << (servedAfter ? "once" : "not") << " right after it"
              << std::endl;
    EXPECT_EQ(served, 3);
    EXPECT_TRUE(servedAfter);
}

// Requests from sixteen addresses, each within its share, hold every peer that strangers may hold:
// a peer the central server named (it asked this program to punch towards it) still connects.
TEST_F(RDHPTest, APeerTheCentralServerNamedConnectsThroughRequestsFromSixteenAddresses) {
    ScriptedRDHPServer server(dave, echoUntilQ);
    punch.set("dave", server.getPort());
    RDHPClient client(0, &punch);
    client.start();
    // The central server's push: punch towards the requester's RDHP client address.
    BuddyPushConnections::Parts parts;
    parts.rdhpServer = &server;
    BuddyPushConnections(parts).punch("127.0.0.1", client.getPort());
    Testing::ENetConnectFlood flood(server.getPort(), Testing::loopbackAddresses(2, 16), 200);
    ASSERT_TRUE(eventually([&] { return flood.getRequests() >= 16 * 40; }));
    int served = 0;
    for (int round = 0; round < 3; ++round)
        served += echoesOnce(me, client) ? 1 : 0;
    flood.stop();
    EXPECT_EQ(served, 3);
}

// A likely address (a buddy once proved itself there, or the central server named it) has a share
// of the peers like any other: its flood leaves another likely buddy, and a stranger, theirs.
TEST_F(RDHPTest, AFloodFromALikelyAddressLeavesOtherPeersTheirShare) {
    struct Case {
        const char* name;
        bool honestIsLikely;
    };
    for (const Case c : {Case{"another likely buddy", true}, Case{"a stranger", false}}) {
        SCOPED_TRACE(c.name);
        ScriptedRDHPServer server(dave, echoUntilQ);
        server.getLikelyBuddies().setNamedAddresses([c](std::vector<std::string>& out) {
            out.push_back("127.0.0.2");
            if (c.honestIsLikely)
                out.push_back("127.0.0.1");
        });
        ASSERT_TRUE(eventually([&] { return server.getLikelyBuddies().isLikely("127.0.0.2"); }));
        punch.set("dave", server.getPort());
        RDHPClient client(0, &punch);
        client.start();
        Testing::ENetConnectFlood flood(server.getPort(), {"127.0.0.2"}, 400);
        ASSERT_TRUE(eventually([&] { return flood.getRequests() >= 400; }));
        int served = 0;
        for (int round = 0; round < 3; ++round)
            served += echoesOnce(me, client) ? 1 : 0;
        flood.stop();
        EXPECT_EQ(served, 3);
    }
}

// A server without privilege, in a child, inside a task limit that lets no thread start: a peer
// whose connection cannot get a thread is let go with a log line, the server goes on, and it
// serves the next peer once threads can be had again. The peer is this process.
TEST_F(RDHPTest, APeerForWhichNoThreadCanBeHadIsLetGoAndTheServerGoesOn) {
    if (Testing::UNDER_THREAD_SANITIZER)
        GTEST_SKIP() << "ThreadSanitizer starts no thread in a child forked from a process with threads";
    int toChild[2], toParent[2];
    ASSERT_EQ(::pipe(toChild), 0);
    ASSERT_EQ(::pipe(toParent), 0);
    auto say = [](int fd, uint32_t value) { return ::write(fd, &value, sizeof value) == sizeof value; };
    auto hear = [](int fd) {
        uint32_t value = 0;
        return ::read(fd, &value, sizeof value) == sizeof value ? value : 0u;
    };
    std::atomic<pid_t> peerTask{0};
    std::thread peer([&] {
        peerTask.store(static_cast<pid_t>(::syscall(SYS_gettid)));
        const uint32_t port = hear(toParent[0]);
        if (port == 0)
            return;
        punch.set("dave", port);
        RDHPClient client(0, &punch);
        client.start();
        try {
            RDHPSocket refused(&me, "dave", IPAddressAndPort("127.0.0.1", 1), &client);
            refused.connect();
            refused.send("q", 1);
            receiveExactly(refused, 1);
        } catch (NetworkException&) {
        }
        say(toChild[1], 1); // threads may be had again
        if (hear(toParent[0]) == 1)
            say(toChild[1], echoesOnce(me, client) ? 1 : 2);
    });
    // The child is forked only once the peer's thread waits in its read, holding no lock.
    ASSERT_TRUE(eventually([&] {
        if (peerTask.load() == 0)
            return false;
        std::ifstream stat("/proc/self/task/" + std::to_string(peerTask.load()) + "/wchan");
        std::string waitingIn;
        stat >> waitingIn;
        return waitingIn.find("pipe_read") != std::string::npos ||
               waitingIn.find("pipe_wait") != std::string::npos;
    }));
    const int code = Testing::runInChild(
        [&] {
            Testing::LogFileCapture log(2);
            ScriptedRDHPServer server(dave, echoUntilQ);
            rlimit saved{};
            if (getrlimit(RLIMIT_NPROC, &saved) != 0)
                return 10;
            const rlimit none{0, saved.rlim_max};
            if (setrlimit(RLIMIT_NPROC, &none) != 0)
                return 11;
            say(toParent[1], server.getPort());
            if (hear(toChild[0]) != 1)
                return 12;
            if (setrlimit(RLIMIT_NPROC, &saved) != 0)
                return 13;
            say(toParent[1], 1);
            if (hear(toChild[0]) != 1)
                return 14;
            for (const std::string& message : log.messages())
                if (message.rfind("Couldn't serve incoming RDHP connection", 0) == 0)
                    return 0;
            return 15;
        },
        true);
    // A child that ended early leaves the peer waiting: it is told to stop.
    say(toParent[1], 0);
    say(toParent[1], 0);
    peer.join();
    for (int fd : {toChild[0], toChild[1], toParent[0], toParent[1]})
        ::close(fd);
    EXPECT_EQ(code, 0);
}

// The client host only ever connects out: connection requests sent to its port by a stranger take
// none of its peers, so its own connections still start.
TEST_F(RDHPTest, ConnectionRequestsSentToTheClientHostLeaveItsPeersForItsOwnConnections) {
    ScriptedRDHPServer server(dave, echoUntilQ);
    punch.set("dave", server.getPort());
    RDHPClient client(0, &punch);
    client.start();
    Testing::ENetConnectFlood flood(client.getPort(), {"127.0.0.2"}, 1000);
    ASSERT_TRUE(eventually([&] { return flood.getRequests() >= 200; }));
    int served = 0;
    for (int round = 0; round < 3; ++round)
        served += echoesOnce(me, client) ? 1 : 0;
    flood.stop();
    EXPECT_EQ(served, 3);
}

} // namespace
} // namespace Velmora
