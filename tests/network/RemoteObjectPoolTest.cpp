// A peer's pool of connections against a real TCP server on loopback: authenticated checkout and
// reuse, the two-connection limit and its time-out, sockets dropped at check-in or after a failed
// exchange with their LAN/WAN counts corrected, progress into connectingPercent, address and key
// updates and the pings they schedule, and the saved element.

#include "TcpTestSupport.h"
#include "locations/PingRequests.h"
#include "network/RemoteObject.h"
#include "network/TCPMultiAddressSocket.h"
#include "platform/Settings.h"
#include "runtime/SettingsLoader.h"
#include "runtime/XmlReader.h"
#include "runtime/XmlWriter.h"
#include "support/Eventually.h"
#include "support/ExpectException.h"
#include "support/FixtureUserKeys.h"

#include <atomic>
#include <gtest/gtest.h>
#include <mutex>
#include <sstream>
#include <vector>

namespace Velmora {
namespace {

using Testing::eventually;
using Testing::FixtureUserKeys;
using Testing::messageOfThrown;
using Testing::TablePorts;

// Answers the authentication exchange before every request and records each control value,
// until the client says goodbye or goes.
class RequestRecordingServer : public TCPRemoteBackupServer {
public:
    // Keeps a reference to the keys, so they must outlive the server; the fixture declares them
    // before it.
    RequestRecordingServer(const UserKeys& keys, ServerPorts& ports)
        : TCPRemoteBackupServer(&keys, ports), keys(keys) {}
    // Stops the server while this class is still whole. Connection handlers use the mutex and the
    // list below, and both would already be destroyed if stopping were left to the base
    // destructor.
    ~RequestRecordingServer() override { shutdown(); }

    // Serves one connection for its whole life. The client's key is looked up once by its remote
    // id, so the client has to be registered as a buddy first; each pass then expects a fresh
    // authentication followed by one control value.
    void handleIncomingConnection(std::unique_ptr<Socket>& socket) override {
        const std::string key = keys.getBuddyPublicKey(UniqueID(socket->getRemoteID()));
        for (;;) {
            socket->authenticateRespond(key, keys.getPrivateKey());
            const ControlType request = socket->receiveControlType();
            {
                std::lock_guard<std::mutex> lock(mutex);
                requests.push_back(static_cast<int>(request));
            }
            // The goodbye is recorded before the loop ends, so it appears in received() like any
            // other request.
            if (request == ControlType::DISCONNECT)
                return;
        }
    }
    // Returns a copy taken under the lock, because handlers may append while a test compares.
    std::vector<int> received() const {
        std::lock_guard<std::mutex> lock(mutex);
        return requests;
    }

    const UserKeys& keys;
    mutable std::mutex mutex;
    std::vector<int> requests;
};

// A direct TCP connection to the server whose locality the test decides, and which can be told
// to fail its next send (as an exchange broken after checkout would).
class ScriptedSocket : public TCPMultiAddressSocket {
public:
    ScriptedSocket(const UserKeys* user, std::string peerId, uint32_t port, bool local)
        : TCPMultiAddressSocket(user, std::move(peerId), {IPAddressAndPort("127.0.0.1", port)}, {}),
          local(local) {}
    // Replaces the real locality check, since every connection here goes to loopback; the answer
    // decides whether the pool counts the socket as LAN or WAN.
    bool isLocalNetwork() override { return local; }
    // The failure is armed once the handshake is done: it hits the first exchange after checkout.
    void connect(ProgressCallback* progress) override {
        TCPMultiAddressSocket::connect(progress);
        armed = failNextSend;
    }
    // An armed socket throws before a byte leaves. The two kinds have separate types because the
    // tests expect each to reach the caller as itself.
    uint32_t send(const char* buffer, uint32_t length) override {
        if (armed == 1)
            THROW_EXCEPTION(NetworkException("broken pipe"));
        if (armed == 2)
            throw ThreadInterruptedException();
        return TCPMultiAddressSocket::send(buffer, length);
    }
    bool local;
    int failNextSend = 0; // 1: NetworkException, 2: interruption
    int armed = 0;
};

// Makes the peer's sockets and counts them, which lets a test tell a reused connection from a new
// one: made stays the same on reuse.
class ScriptedFactory : public ISocketFactory {
public:
    ScriptedFactory(const UserKeys* user, std::string peerId, uint32_t port)
        : user(user), peerId(std::move(peerId)), port(port) {}
    std::unique_ptr<Socket> createSocket() override {
        std::lock_guard<std::mutex> lock(mutex);
        // The list repeats by the number of sockets made so far: {true, false} gives local,
        // remote, local and so on. An empty list makes every socket local.
        bool local = localities.empty() ? true : localities[made % localities.size()];
        ++made;
        auto socket = std::make_unique<ScriptedSocket>(user, peerId, port, local);
        // Copied when the socket is made, so changing the factory's value affects later sockets
        // and leaves those already pooled alone.
        socket->failNextSend = failNextSend;
        return socket;
    }
    const UserKeys* user;
    std::string peerId;
    uint32_t port;
    std::mutex mutex;
    std::vector<bool> localities; // one per socket made, repeating
    int failNextSend = 0;
    int made = 0;
};

// A peer with its own factory and pool. The pool is declared after the factory and so is destroyed
// first, while the factory it draws sockets from still exists.
class TestPeer : public RemoteObject {
public:
    TestPeer(const RemoteObjectDetails& details, const UserKeys* user, uint32_t port, PoolLimits limits)
        : RemoteObject(details, user), factory(user, details.id.toString(), port), pool(this, limits) {}
    ~TestPeer() override = default;
    ISocketFactory* getSocketFactory() override { return &factory; }
    RemoteObjectSocketConnectionPool* getSocketPool() override { return &pool; }
    ScriptedFactory factory;
    RemoteObjectSocketConnectionPool pool;
};

// Registers itself as the receiver of ping requests on construction and clears the registration on
// destruction, so only one should exist at a time.
class RecordingPings : public PingRequests {
public:
    RecordingPings() { setPingRequests(this); }
    ~RecordingPings() override { setPingRequests(nullptr); }
    void schedulePing(const UniqueID& id) override {
        std::lock_guard<std::mutex> lock(mutex);
        ids.push_back(id.toString());
    }
    std::vector<std::string> scheduled() {
        std::lock_guard<std::mutex> lock(mutex);
        return ids;
    }
    std::mutex mutex;
    std::vector<std::string> ids;
};

class RemoteObjectPoolTest : public ::testing::Test {
protected:
    // Alice is the client and dave the server. Alice's key is registered before the server starts
    // because the handler looks it up on connection, and the port is read after the start because
    // the table asks for port 0.
    void SetUp() override {
        Settings::setDefaultSettings();
        dave.addBuddy("alice", alice.publicKey);
        server = std::make_unique<RequestRecordingServer>(dave, ports);
        server->threadStarter();
        port = server->getListeningPorts().at(0);
        details.id = UniqueID("dave");
        details.setPublicKey(dave.publicKey);
    }
    // The peers are locals of the test bodies, so their connections are gone before the server is
    // stopped here.
    void TearDown() override { server.reset(); }

    // Builds the peer from the fixture's details as they stand now; a test that needs another key
    // or address changes them before calling this.
    std::unique_ptr<TestPeer> makePeer(PoolLimits limits = remoteObjectPoolLimits()) {
        return std::make_unique<TestPeer>(details, &alice, port, limits);
    }

    FixtureUserKeys alice{"alice", "owner"};
    FixtureUserKeys dave{"dave", "other"};
    TablePorts ports{{0}};
    std::unique_ptr<RequestRecordingServer> server;
    uint32_t port = 0;
    RemoteObjectDetails details;
    RecordingPings pings;
};

// Two checkouts and a connection test must go over a single socket. Clearing broken at the end of
// each pass is what makes the destructor return the connection instead of dropping it.
TEST_F(RemoteObjectPoolTest, RequestsShareOneAuthenticatedConnectionThatStaysInThePool) {
    auto peer = makePeer();
    EXPECT_FALSE(peer->isConnected());
    for (ControlType request : {ControlType::LIST_MY_CHUNKS, ControlType::KEEP_ALIVE}) {
        PooledConnection connection(peer->getConnection(request), peer.get());
        EXPECT_TRUE(connection.socket->isAuthenticated());
        EXPECT_FALSE(peer->connecting.load());
        connection.broken = false;
    }
    peer->testConnection();
    EXPECT_EQ(peer->factory.made, 1);
    EXPECT_TRUE(peer->isConnected());
    EXPECT_EQ(peer->currentLANCons.load(), 1u);
    // The server records on its own thread, possibly after the client call has returned, so the
    // test waits for the count before comparing the order.
    EXPECT_TRUE(eventually([&] { return server->received().size() == 3; }));
    EXPECT_EQ(server->received(), (std::vector<int>{15, 10, 10}));
}

// The refusal comes before the factory is asked, shown by made staying 0. A key of blanks is
// treated like an empty one.
TEST_F(RemoteObjectPoolTest, AnEmptyOrBlankKeyFailsEveryRequestBeforeAnySocketIsMade) {
    for (std::string key : {"", " \t "}) {
        details.setPublicKey(key);
        auto peer = makePeer();
        EXPECT_EQ(messageOfThrown<NetworkException>([&] { peer->getConnection(ControlType::KEEP_ALIVE); }),
                  "Public key hasn't been synced yet for buddy dave - cannot connect");
        EXPECT_EQ(peer->factory.made, 0);
    }
}

TEST_F(RemoteObjectPoolTest, AThirdRequestWaitsForOneOfTwoConnectionsAndTimesOut) {
    PoolLimits limits = remoteObjectPoolLimits();
    // Shortens the wait for the test; the same number has to appear in the expected message.
    limits.acquireTimeoutMs = 300;
    auto peer = makePeer(limits);
    PooledConnection first(peer->getConnection(ControlType::KEEP_ALIVE), peer.get());
    PooledConnection second(peer->getConnection(ControlType::KEEP_ALIVE), peer.get());
    // Cleared so that release() puts the first connection back. If it were still marked broken it
    // would be destroyed, and the third request would make a third socket.
    first.broken = second.broken = false;
    EXPECT_EQ(
        messageOfThrown<NetworkException>([&] { peer->getConnection(ControlType::KEEP_ALIVE); }),
        "Timed out getting connection from pool: Cannot acquire resource from object - took longer than "
        "300 ms");
    EXPECT_EQ(peer->factory.made, 2);
    // Once one comes back the next request gets it.
    first.release();
    PooledConnection third(peer->getConnection(ControlType::KEEP_ALIVE), peer.get());
    third.broken = false;
    EXPECT_EQ(peer->factory.made, 2);
}

TEST_F(RemoteObjectPoolTest, ABrokenOrDeadConnectionIsDestroyedAtCheckInAndUncounted) {
    auto peer = makePeer();
    peer->factory.localities = {false};
    {
        PooledConnection connection(peer->getConnection(ControlType::KEEP_ALIVE), peer.get());
        EXPECT_EQ(peer->currentWANCons.load(), 1u);
        // broken stays set: the request did not complete
    }
    EXPECT_FALSE(peer->isConnected());
    EXPECT_EQ(peer->currentWANCons.load(), 0u);

    // Taken without a PooledConnection, so the test must check the socket in itself. This covers
    // the other way out of the pool: nothing marks the request as broken, and check-in has to
    // notice that the socket is no longer connected.
    Socket* socket = peer->getConnection(ControlType::KEEP_ALIVE);
    socket->disconnect(false); // the peer went away meanwhile
    peer->checkinSocket(socket);
    EXPECT_FALSE(peer->isConnected());
    EXPECT_EQ(peer->currentWANCons.load(), 0u);
    // The LAN count is checked too, because a drop subtracted from the wrong side would show here.
    EXPECT_EQ(peer->currentLANCons.load(), 0u);
}

TEST_F(RemoteObjectPoolTest, AFailureOrInterruptionAfterCheckoutLeavesNoSocketOut) {
    for (int failure : {1, 2}) {
        SCOPED_TRACE(failure);
        auto peer = makePeer();
        // The first connection is whole; the next one made fails its first exchange.
        PooledConnection whole(peer->getConnection(ControlType::KEEP_ALIVE), peer.get());
        whole.broken = false;
        // Set after the first socket exists, so only the next one made will fail.
        peer->factory.failNextSend = failure;
        whole.release();
        // Takes the pooled good connection out again. With it in use, the request below has to
        // make a new socket, which is the one that fails.
        PooledConnection held(peer->getConnection(ControlType::KEEP_ALIVE), peer.get());
        held.broken = false;
        try {
            peer->getConnection(ControlType::KEEP_ALIVE);
            ADD_FAILURE() << "the broken connection was lent";
        } catch (Exception&) {
            EXPECT_EQ(failure, 1);
        } catch (ThreadInterruptedException&) {
            EXPECT_EQ(failure, 2);
        }
        // Only the held connection is left: the failed socket is gone from the pool and from the
        // LAN count, and the connecting flag is cleared on both kinds of failure.
        EXPECT_EQ(peer->pool.getItemCount(), 1u);
        EXPECT_EQ(peer->currentLANCons.load(), 1u);
        EXPECT_FALSE(peer->connecting.load());
    }
}

TEST_F(RemoteObjectPoolTest, OnlyLocalConnectionsCountAsConnectedOnTheLANOnly) {
    struct Case {
        std::vector<bool> localities;
        int connections;
        bool lanOnly;
    };
    // No connection at all is not "LAN only", two local ones are, and a single remote one is
    // enough to make the answer false, alone or beside a local one.
    for (const Case& c : {Case{{true}, 0, false}, Case{{true}, 2, true}, Case{{true, false}, 2, false},
                          Case{{false}, 1, false}}) {
        auto peer = makePeer();
        peer->factory.localities = c.localities;
        // All connections are held at once; if one went back between rounds it would be reused,
        // and the second locality would not come up. Two is also the pool's limit.
        std::vector<std::unique_ptr<PooledConnection>> held;
        for (int i = 0; i < c.connections; ++i) {
            held.push_back(
                std::make_unique<PooledConnection>(peer->getConnection(ControlType::KEEP_ALIVE), peer.get()));
            held.back()->broken = false;
        }
        EXPECT_EQ(peer->isConnectedOnLANOnly(), c.lanOnly) << c.connections;
    }
}

// Needs no server: the callback only writes the peer's percentage, so the peer can do without a
// factory and a pool.
TEST(ConnectingCallbackTest, ProgressBecomesAPercentageBetween0And100) {
    FixtureUserKeys alice{"alice", "owner"};
    struct Peer : RemoteObject {
        using RemoteObject::RemoteObject;
        ISocketFactory* getSocketFactory() override { return nullptr; }
        RemoteObjectSocketConnectionPool* getSocketPool() override { return nullptr; }
    } peer(&alice);
    ConnectingCallback callback(&peer);
    struct Case {
        uint64_t done, total;
        int32_t percent;
    };
    // A total of 0 gives 0 instead of a division by zero, 1 of 4 gives 25, and 9 of 4 would be 225
    // and is capped at 100. The wrapped -40 of 10 must count as negative and give 0; taken as a
    // huge unsigned number it would end at 100.
    for (const Case& c : {Case{5, 0, 0}, Case{1, 4, 25}, Case{9, 4, 100}, Case{uint64_t(-40), 10, 0}}) {
        callback.progress(ActivityProgress{"", c.done, c.total});
        EXPECT_EQ(peer.connectingPercent.load(), c.percent) << c.done << "/" << c.total;
    }
    // Unknown progress is -1, outside the range 0 to 100, so it cannot be mistaken for a real
    // percentage.
    callback.progressUnknown();
    EXPECT_EQ(peer.connectingPercent.load(), -1);
}

TEST_F(RemoteObjectPoolTest, ChangedAddressesScheduleOnePingOnlyWhenAsked) {
    details.address = IPAddressMultiplePorts("10.0.0.1", {6600});
    details.localAddress = IPAddressesAndPorts({"192.168.1.2"}, {6600});
    auto peer = makePeer();
    const IPAddressesAndPorts otherLocal({"192.168.1.2", "192.168.1.3"}, {6600});
    struct Case {
        IPAddressesAndPorts local;
        bool pingIfChanged;
        size_t pings;
    };
    // The cases run in order on one peer and the ping count is cumulative. The same addresses give
    // no ping; a change without the flag is stored silently; going back to the first addresses is
    // again a change, and with the flag it gives the one ping.
    for (const Case& c : {Case{details.localAddress, true, 0}, Case{otherLocal, false, 0},
                          Case{details.localAddress, true, 1}}) {
        peer->updateDetails(details.address, c.local, details.rdhpServerAddress, c.pingIfChanged);
        EXPECT_EQ(peer->getLocalAddress(), c.local);
        EXPECT_EQ(pings.scheduled().size(), c.pings);
    }
    EXPECT_EQ(pings.scheduled(), std::vector<std::string>{"dave"});
}

TEST_F(RemoteObjectPoolTest, ANewKeyDropsTheConnectionsButLineBreaksAreNoChange) {
    auto peer = makePeer();
    peer->testConnection();
    ASSERT_TRUE(peer->isConnected());
    // The same key with line breaks inserted must compare as equal, so the pooled connection stays
    // and no ping is scheduled.
    std::string wrapped = dave.publicKey;
    wrapped.insert(10, "\r\n");
    wrapped += "\n";
    peer->setPublicKey(wrapped);
    EXPECT_TRUE(peer->isConnected());
    EXPECT_TRUE(pings.scheduled().empty());

    // Alice's own key serves as a valid key that is not dave's. Connections authenticated under
    // the old key are dropped and uncounted, and a ping is scheduled.
    peer->setPublicKey(alice.publicKey);
    EXPECT_FALSE(peer->isConnected());
    EXPECT_EQ(peer->currentLANCons.load(), 0u);
    EXPECT_EQ(pings.scheduled(), std::vector<std::string>{"dave"});
    // The buddy's real key is not the new one: the next connection fails to verify it and is
    // not kept.
    EXPECT_THROW(peer->testConnection(), Exception);
    EXPECT_FALSE(peer->isConnected());
    // The flag must be cleared when the test throws as well, or the peer would go on looking as if
    // a test were running.
    EXPECT_FALSE(peer->connectTestInProgress.load());
}

TEST_F(RemoteObjectPoolTest, TheSavedElementHoldsTheDetailsAndReadsBack) {
    details.email = "dave@example.org";
    details.address = IPAddressMultiplePorts("10.0.0.1", {6600, 80});
    auto peer = makePeer();
    std::ostringstream out;
    {
        xmlw::XmlStream x(out);
        peer->serialiseRemoteObject(x);
    }
    // Starts from default details, so the values checked below can only have come from the
    // element.
    RemoteObjectDetails empty;
    TestPeer read(empty, &alice, port, remoteObjectPoolLimits());
    XmlReader reader(out.str());
    ASSERT_TRUE(read.deSerialiseRemoteObject(&reader));
    EXPECT_EQ(read.getUniqueID().toString(), "dave");
    EXPECT_EQ(read.getDetails().email, "dave@example.org");
    EXPECT_EQ(read.getAddress(), details.address);
    EXPECT_EQ(read.getPublicKey(), peer->getPublicKey());
    // An element of another name is refused with false, not with an exception.
    XmlReader other("<BackupLocation/>");
    EXPECT_FALSE(read.deSerialiseRemoteObject(&other));
}

} // namespace
} // namespace Velmora
