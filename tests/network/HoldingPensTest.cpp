// The holding pens (their limits, their expiry on the fake clock, the checks of an arriving proxied
// connection) and the relay over real loopback TCP through the buddy server: a pair relayed both
// ways, mode off, no free slot, two pairs for one slot, the monthly volume and the idle rule.

#include "network/HoldingPens.h"

#include "TcpTestSupport.h"
#include "network/BuddyProtocolServer.h"
#include "network/BuddyPushConnections.h"
#include "network/TCPSocket.h"
#include "platform/Settings.h"
#include "runtime/SettingsLoader.h"
#include "supernode/BandwidthMeasure.h"
#include "support/Eventually.h"
#include "support/ExpectException.h"
#include "support/FakeClock.h"
#include "support/FixtureUserKeys.h"

#include <future>
#include <gtest/gtest.h>
#include <thread>

namespace Velmora {
namespace {

using Testing::eventually;
using Testing::FixtureUserKeys;
using Testing::messageOfThrown;
using Testing::TablePorts;

// The PensTest cases drive the two pens directly with sockets that only count how often they are
// closed and deleted, so ownership shows in two counters. The RelayTest cases run a server for pat
// and let alice and bob each open a leg to it: authenticate, send PROXY_CONNECT with role, other
// side and token, authenticate again, wait for OK. An announcement in the pen under the same token
// is what brings the two legs together. Limits and times are globals that tests change for their
// scope, while the announcement pen keeps the limits it was built with.
template <class T> class ScopedSetting {
public:
    ScopedSetting(T& setting, T value) : setting(setting), old(setting) { setting = value; }
    ~ScopedSetting() { setting = old; }

private:
    T& setting;
    T old;
};

// Meant as the first member of a fixture: members are built in order, so the defaults are in place
// before a pen or relay below it is built. SetUp runs only after all members exist, too late for
// that.
struct DefaultSettings {
    DefaultSettings() { Settings::setDefaultSettings(); }
};

// A connection without transport that records its close and its end.
class HeldSocket : public Socket {
public:
    // The counters are references into the fixture, so a deletion can still be read after the
    // socket itself is gone; they must outlive it.
    HeldSocket(const std::string& peer, std::atomic<int>& closed, std::atomic<int>& deleted)
        : Socket(nullptr, peer), closed(closed), deleted(deleted) {}
    ~HeldSocket() override { ++deleted; }
    bool isLocalNetwork() override { return true; }
    void closeTransport() override { ++closed; }
    void connectTransport(ProgressCallback*) override {}
    uint32_t getMaxPacketSize() override { return 4096; }
    uint32_t receive(char*, uint32_t, bool) override { THROW_EXCEPTION(NetworkException("no transport")); }
    uint32_t send(const char*, uint32_t) override { THROW_EXCEPTION(NetworkException("no transport")); }
    std::atomic<int>& closed;
    std::atomic<int>& deleted;
};

class PensTest : public ::testing::Test {
protected:
    std::unique_ptr<Socket> held(const std::string& peer = "alice") {
        return std::make_unique<HeldSocket>(peer, closed, deleted);
    }
    DefaultSettings defaults;
    std::atomic<int> closed{0};
    std::atomic<int> deleted{0};
};

TEST_F(PensTest, FiftyReverseConnectionsAreHeldAndTheFiftyFirstIsRefusedAndClosed) {
    ReverseConnectionHoldingPen pen;
    std::vector<Socket*> sockets;
    for (int i = 0; i < 50; ++i) {
        auto socket = held();
        sockets.push_back(socket.get());
        pen.addReverseConnection(bytes("token" + std::to_string(i)), std::move(socket));
    }
    EXPECT_EQ(messageOfThrown<PoolException>([&] { pen.addReverseConnection(bytes("token50"), held()); }),
              "Pool has reached maximum size - cannot add another item");
    // The refused socket was moved into the call, so closing and deleting it falls to the pen; the
    // fifty held ones are untouched.
    EXPECT_EQ(closed.load(), 1);
    EXPECT_EQ(deleted.load(), 1);
    std::unique_ptr<Socket> claimed = pen.waitForReverseConnection(bytes("token7"), 1000);
    EXPECT_EQ(claimed.get(), sockets[7]);
    EXPECT_EQ(pen.getItemCount(), 49u);
    // A claim removes the entry, so the same token finds nothing the second time; a wait of 0
    // gives null without waiting.
    EXPECT_EQ(pen.waitForReverseConnection(bytes("token7"), 0), nullptr);
    EXPECT_EQ(pen.waitForReverseConnection(bytes("unknown"), 30), nullptr);
}

TEST_F(PensTest, AnUnclaimedReverseConnectionIsClosedOnceItHasWaitedOutItsTime) {
    Testing::FakeClock clock;
    ReverseConnectionHoldingPen pen;
    pen.addReverseConnection(bytes("old"), held());
    clock.advanceMs(20000);
    pen.addReverseConnection(bytes("young"), held());
    // The clock now stands at 30001 ms: the old one has waited 30001, the young one 10001. A
    // further 20000 brings the young one to 30001 as well.
    clock.advanceMs(10001);
    pen._maintain();
    EXPECT_EQ(closed.load(), 1);
    EXPECT_EQ(deleted.load(), 1);
    EXPECT_EQ(pen.getItemCount(), 1u);
    clock.advanceMs(20000);
    pen._maintain();
    EXPECT_EQ(deleted.load(), 2);
    EXPECT_EQ(pen.getItemCount(), 0u);
}

TEST_F(PensTest, AnnouncementsAreLimitedToTheSlotsAndATokenIsRecordedOnce) {
    ProxyConnectsHoldingPen pen;
    // Four announcements fill the pen under the default settings; the fifth below finds it full.
    for (int i = 0; i < 4; ++i)
        pen.addToken(UniqueID("alice"), "A-key", UniqueID("bob"), "B-key", bytes("t" + std::to_string(i)));
    EXPECT_EQ(messageOfThrown<InvalidArgException>(
                  [&] { pen.addToken(UniqueID("alice"), "A-key", UniqueID("bob"), "B-key", bytes("t4")); }),
              "Too many proxy requests pending");
    // The pen is still full, yet the answer names the token: a repeated token is detected before
    // the limit is checked.
    EXPECT_EQ(messageOfThrown<InvalidArgException>(
                  [&] { pen.addToken(UniqueID("alice"), "A-key", UniqueID("bob"), "B-key", bytes("t1")); }),
              "token already recorded!");
    EXPECT_EQ(pen.getExpectedPublicKey(bytes("t0"), UniqueID("alice")), "A-key");
    EXPECT_EQ(pen.getExpectedPublicKey(bytes("t0"), UniqueID("bob")), "B-key");
    EXPECT_EQ(messageOfThrown<InvalidArgException>(
                  [&] { pen.getExpectedPublicKey(bytes("t0"), UniqueID("mallory")); }),
              "Peer mallory didn't match either sender or recv in matching token");
    // An unknown token is waited for, since its announcement may still be on the way; 30 ms keeps
    // that wait short.
    ScopedSetting<int32_t> shortWait{PROXY_POOLED_REMOVAL_TIME_MS, 30};
    EXPECT_EQ(messageOfThrown<InvalidArgException>(
                  [&] { pen.getExpectedPublicKey(bytes("never"), UniqueID("bob")); }),
              "No matching proxy connect token arrived after a period of time");
}

TEST_F(PensTest, AnArrivingConnectionMustMatchThePairAndTakeAFreeRole) {
    ProxyConnectsHoldingPen pen;
    // Only the waits for an announcement: the pen's expiry was fixed when it was built.
    ScopedSetting<int32_t> shortWait{PROXY_POOLED_REMOVAL_TIME_MS, 30};
    const bytes token("tok");
    pen.addToken(UniqueID("alice"), "A-key", UniqueID("bob"), "B-key", token);
    struct Case {
        const char* peer;
        const char* other;
        bool sender;
        const char* message;
    };
    // For a sender the peer must be alice and the other side bob; for a receiver it is the
    // reverse. In the third case both names belong to the pair, but bob claims the sender's role,
    // so the sender check compares alice with bob and fails.
    const Case refused[] = {
        {"mallory", "bob", true, "Incoming checks don't match entry sender = alice, check = mallory"},
        {"alice", "mallory", true, "Incoming checks don't match entry recv = bob, check = mallory"},
        {"bob", "alice", true, "Incoming checks don't match entry sender = alice, check = bob"},
        {"mallory", "alice", false, "Incoming checks don't match entry recv = bob, check = mallory"},
    };
    for (const Case& c : refused) {
        std::unique_ptr<Socket> socket = held(c.peer);
        EXPECT_EQ(messageOfThrown<InvalidArgException>(
                      [&] { pen.registerSocket(socket, UniqueID(c.other), token, c.sender); }),
                  c.message)
            << c.peer;
        EXPECT_NE(socket, nullptr) << "the caller keeps a refused socket";
    }
    std::unique_ptr<Socket> unknown = held("bob");
    EXPECT_EQ(messageOfThrown<InvalidArgException>(
                  [&] { pen.registerSocket(unknown, UniqueID("alice"), bytes("other"), false); }),
              "No matching proxy connect token.");

    // The receiver arrives first and waits in the entry.
    std::unique_ptr<Socket> receiver = held("bob");
    // Noted before the pen takes the socket over, to recognise it later as the partner.
    Socket* waiting = receiver.get();
    // Null means that the partner is not there yet; the pen has then taken the socket, which
    // leaves the caller's pointer empty.
    EXPECT_EQ(pen.registerSocket(receiver, UniqueID("alice"), token, false), nullptr);
    EXPECT_EQ(receiver, nullptr);
    // A second receiver is refused; the first keeps waiting.
    std::unique_ptr<Socket> again = held("bob");
    EXPECT_EQ(messageOfThrown<InvalidArgException>(
                  [&] { pen.registerSocket(again, UniqueID("alice"), token, false); }),
              "Recv socket already arrived");
    std::unique_ptr<Socket> sender = held("alice");
    // The second to arrive gets the waiting socket back and keeps its own, so the caller now owns
    // both ends.
    std::unique_ptr<Socket> partner = pen.registerSocket(sender, UniqueID("bob"), token, true);
    EXPECT_EQ(partner.get(), waiting);
    EXPECT_NE(sender, nullptr);
    // The pair has left the pen, closing nothing.
    EXPECT_EQ(pen.getItems().getItemCount(), 0u);
    EXPECT_EQ(closed.load(), 0);
}

TEST_F(PensTest, AnAnnouncementNobodyCompletesGoesWithTheConnectionWaitingInIt) {
    Testing::FakeClock clock;
    ProxyConnectsHoldingPen pen;
    pen.addToken(UniqueID("alice"), "A-key", UniqueID("bob"), "B-key", bytes("tok"));
    std::unique_ptr<Socket> receiver = held("bob");
    ASSERT_EQ(pen.registerSocket(receiver, UniqueID("alice"), bytes("tok"), false), nullptr);
    // At 29000 ms the entry stays; 1001 more make 30001 and it goes, and the receiver waiting in
    // it is closed and deleted with it.
    clock.advanceMs(29000);
    pen.getItems()._maintain();
    EXPECT_EQ(pen.getItems().getItemCount(), 1u);
    clock.advanceMs(1001);
    pen.getItems()._maintain();
    EXPECT_EQ(pen.getItems().getItemCount(), 0u);
    EXPECT_EQ(closed.load(), 1);
    EXPECT_EQ(deleted.load(), 1);
}

// --- The relay over real connections ---------------------------------------------------------

class ModeAccount : public BuddyServerAccount, public ProxyHostAccount {
public:
    explicit ModeAccount(FixtureUserKeys& own) : own(own) {}
    const UserKeys& keys() override { return own; }
    bool isBuddyAllowed(const UniqueID&) override { return true; }
    bool isBuddyBlocked(const UniqueID&) override { return false; }
    uint32_t getProxyHostMode() override { return mode.load(); }
    bool isMonthlyLimitReached() override { return limitReached.load(); }
    FixtureUserKeys& own;
    // Atomic because a test changes it while the server's threads may read it. The tests get slots
    // with 2 and none with 0.
    std::atomic<uint32_t> mode{2};
    std::atomic<bool> limitReached{false};
};

// The month's volume: used up once more than `allowed` bytes were relayed.
class MonthlyVolume : public BandwidthMeasure::TotalLimit {
public:
    // The count is added before the comparison, so the block that crosses the line is included.
    // Reaching the limit exactly is not over it: with 1000 allowed, 1000 gives false and 1001
    // true.
    bool addBytesAndCheck(uint64_t count) override { return (relayed += count) > allowed.load(); }
    std::atomic<uint64_t> relayed{0};
    std::atomic<uint64_t> allowed{UINT64_MAX / 2};
};

class RecordingReports : public ProxyConnectStatusReports {
public:
    void makeProxyConnectStatusReportDue() override { ++due; }
    std::atomic<int> due{0};
};

class RelayTest : public ::testing::Test {
protected:
    void SetUp() override {
        BuddyProtocolServer::Services serving;
        serving.account = &account;
        serving.proxyHost = &relay;
        server = std::make_unique<BuddyTCPServer>(&pat, ports, serving);
        server->threadStarter();
        // Port 0 lets the system choose, so the real number can be read only once the server is
        // listening.
        port = server->getListeningPorts().at(0);
    }
    void TearDown() override { server.reset(); }
    // Ends the relays before a test's own settings are put back under them.
    void stopServer() { server.reset(); }

    // The proxy leg of a buddy, up to its request: the proxy checked, role, other side and token sent.
    std::unique_ptr<TCPSocket> request(const FixtureUserKeys& me, const std::string& other,
                                       const bytes& token, bool sender) {
        auto leg = std::make_unique<TCPSocket>(&me, "pat", IPAddressAndPort("127.0.0.1", port), false);
        leg->carryOtherSession();
        leg->connect();
        leg->authenticateInitiate(pat.publicKey, me.getPrivateKey(), false, true);
        leg->sendControlType(ControlType::PROXY_CONNECT);
        // The role travels as a plain control: OK for the sender, NOT_OK for the receiver. The
        // other side's name and the token must follow in this order.
        leg->sendControlType(sender ? ControlType::OK : ControlType::NOT_OK);
        leg->sendValue(UniqueID(other));
        leg->sendValue(token);
        // Returns without reading an answer to the request, so a test can have requests on the way
        // before the announcement exists.
        return leg;
    }
    // The rest: proving itself to the proxy, then its final OK.
    std::unique_ptr<TCPSocket> complete(std::unique_ptr<TCPSocket> leg, const FixtureUserKeys& me) {
        leg->authenticateInitiate(pat.publicKey, me.getPrivateKey(), true, true);
        // A refusal by another control becomes a NetworkException like a closed connection, so
        // callers handle one kind of failure.
        if (leg->receiveControlType() != ControlType::OK)
            THROW_EXCEPTION(NetworkException("proxy refused"));
        return leg;
    }
    std::unique_ptr<TCPSocket> join(const FixtureUserKeys& me, const std::string& other, const bytes& token,
                                    bool sender) {
        return complete(request(me, other, token, sender), me);
    }
    // Both legs of a pair, the receiver first.
    std::pair<std::unique_ptr<TCPSocket>, std::unique_ptr<TCPSocket>> pair(const bytes& token) {
        pen.addToken(UniqueID("alice"), alice.publicKey, UniqueID("bob"), bob.publicKey, token);
        // The receiver needs its own thread: a leg gets its OK only once the other has arrived, so
        // joining both in turn on one thread would stall.
        auto receiver = std::async(std::launch::async, [&] { return join(bob, "alice", token, false); });
        auto sender = join(alice, "bob", token, true);
        return {std::move(sender), receiver.get()};
    }
    static void sendText(Socket& socket, std::string text) {
        // Raw bytes without a value header, so the relayed volume is just the length of the text.
        socket.sendBytes(text.data(), static_cast<uint32_t>(text.size()), true);
    }
    static std::string receiveText(Socket& socket, size_t n) {
        std::string out(n, '\0');
        size_t got = 0;
        // One receive may bring only part of the text, so it goes on until n bytes are in.
        while (got < n)
            got += socket.receive(out.data() + got, static_cast<uint32_t>(n - got), true);
        return out;
    }
    static bool closedByRelay(Socket& socket) {
        char c;
        try {
            // Waits for a byte that is not expected. A timeout says the connection is still open,
            // so it has to be caught before the general network failure, which counts as closed.
            // An arriving byte counts as open too.
            socket.receive(&c, 1, true);
        } catch (NetworkTimeoutException&) {
            return false;
        } catch (NetworkException&) {
            return true;
        }
        return false;
    }

    DefaultSettings defaults;
    FixtureUserKeys pat{"pat", "owner"};
    FixtureUserKeys alice{"alice", "other"};
    FixtureUserKeys bob{"bob", "owner"};
    ModeAccount account{pat};
    MonthlyVolume volume;
    BandwidthMeasure meter{nullptr, &volume};
    RecordingReports reports;
    ProxyConnectsHoldingPen pen;
    ProxyConnectRelay relay{pat, pen, account, meter, &reports};
    TablePorts ports{{0}};
    std::unique_ptr<BuddyTCPServer> server;
    uint32_t port = 0;
};

TEST_F(RelayTest, APairIsRelayedBothWaysAndItsSlotIsFreedWhenASideGoes) {
    auto [sender, receiver] = pair(bytes("tok1"));
    // Both legs have had their OK, so the relay runs already; of the four default slots three are
    // left.
    EXPECT_EQ(relay.getRelaysInProgress(), 1u);
    EXPECT_EQ(relay.getFreeProxyHostSlots(), 3u);
    // The slot is taken before the relay says a status report is due.
    EXPECT_TRUE(eventually([&] { return reports.due.load() >= 1; }));
    sendText(*sender, "hello from alice");
    EXPECT_EQ(receiveText(*receiver, 16), "hello from alice");
    sendText(*receiver, "and bob");
    EXPECT_EQ(receiveText(*sender, 7), "and bob");
    // 16 and 7 bytes make 23. The count is polled, since delivery to the reader may come before
    // the counting.
    EXPECT_TRUE(eventually([&] { return volume.relayed.load() == 23; }));
    sender->disconnect(false);
    EXPECT_TRUE(closedByRelay(*receiver));
    EXPECT_TRUE(eventually([&] { return relay.getRelaysInProgress() == 0; }));
}

// The central server tells the relay and the buddy at the same moment, so either may be first: a
// request that comes before its announcement waits for it in the pen.
TEST_F(RelayTest, APairWhoseRequestsComeBeforeTheAnnouncementIsRelayedOnceItArrives) {
    const bytes token("late");
    // Both requests go out on this thread, as request does not wait for the announcement; complete
    // does, hence the threads below.
    auto receiverLeg = request(bob, "alice", token, false);
    auto senderLeg = request(alice, "bob", token, true);
    auto receiver = std::async(std::launch::async, [&] { return complete(std::move(receiverLeg), bob); });
    auto sender = std::async(std::launch::async, [&] { return complete(std::move(senderLeg), alice); });
    EXPECT_EQ(relay.getRelaysInProgress(), 0u);
    pen.addToken(UniqueID("alice"), alice.publicKey, UniqueID("bob"), bob.publicKey, token);
    auto alicesSide = sender.get();
    auto bobsSide = receiver.get();
    EXPECT_EQ(relay.getRelaysInProgress(), 1u);
    sendText(*alicesSide, "after all");
    EXPECT_EQ(receiveText(*bobsSide, 9), "after all");
    alicesSide->disconnect(false);
    EXPECT_TRUE(closedByRelay(*bobsSide));
    EXPECT_TRUE(eventually([&] { return relay.getRelaysInProgress() == 0; }));
}

TEST_F(RelayTest, NothingIsRelayedWithTheModeOffOrTheMonthsVolumeUsedUp) {
    account.mode = 0;
    EXPECT_EQ(relay.getFreeProxyHostSlots(), 0u);
    // Announced in full, so the refusal cannot be put down to a missing token.
    pen.addToken(UniqueID("alice"), alice.publicKey, UniqueID("bob"), bob.publicKey, bytes("off"));
    messageOfThrown<NetworkException>([&] { join(alice, "bob", bytes("off"), true); });
    // The mode goes back on, so that the used-up month is the only reason left for a refusal.
    account.mode = 2;
    account.limitReached = true;
    EXPECT_EQ(relay.getFreeProxyHostSlots(), 0u);
    messageOfThrown<NetworkException>([&] { join(alice, "bob", bytes("off"), true); });
    EXPECT_EQ(relay.getRelaysInProgress(), 0u);
}

TEST_F(RelayTest, WithTheOneSlotTakenTheNextPairIsClosedAndTheRunningRelayGoesOn) {
    ScopedSetting<int32_t> oneSlot{PROXY_HOST_SLOTS, 1};
    auto [sender, receiver] = pair(bytes("first"));
    EXPECT_EQ(relay.getFreeProxyHostSlots(), 0u);
    // The pen has room for this announcement, as its limit comes from the default settings; it is
    // the relay that has no slot left.
    pen.addToken(UniqueID("alice"), alice.publicKey, UniqueID("bob"), bob.publicKey, bytes("second"));
    messageOfThrown<NetworkException>([&] { join(alice, "bob", bytes("second"), true); });
    sendText(*sender, "still here");
    EXPECT_EQ(receiveText(*receiver, 10), "still here");
    // Needed here because oneSlot restores the setting at the end of this body, before TearDown
    // would stop the server.
    stopServer();
}

TEST_F(RelayTest, TwoPairsCompletingTogetherForOneSlotGiveOneRelay) {
    // The pen was built for four announcements; one relay may run.
    ScopedSetting<int32_t> oneSlot{PROXY_HOST_SLOTS, 1};
    pen.addToken(UniqueID("alice"), alice.publicKey, UniqueID("bob"), bob.publicKey, bytes("a"));
    pen.addToken(UniqueID("alice"), alice.publicKey, UniqueID("bob"), bob.publicKey, bytes("b"));
    auto leg = [&](const FixtureUserKeys& who, const std::string& other, const char* token, bool sender) {
        // The thread outlives this call, so the arguments are copied; who is taken by reference
        // because it names keys held by the fixture.
        return std::async(std::launch::async, [&, other, token, sender]() -> std::unique_ptr<TCPSocket> {
            try {
                return join(who, other, bytes(token), sender);
            } catch (NetworkException&) {
                return nullptr;
            }
        });
    };
    // Both receivers wait in the pen before either sender comes, so both pairs pass the check at
    // arrival and complete close together.
    auto receiverA = leg(bob, "alice", "a", false);
    auto receiverB = leg(bob, "alice", "b", false);
    // Read under a check-out of the entry, as the relay's threads do.
    auto waitingIn = [&](const char* token) {
        const bytes key(token);
        // Does not wait: an entry that cannot be had now gives false, and eventually asks again.
        ProxyConnectsHoldingPen::ProxyEntry* entry = pen.getItems().checkout(&key, 0);
        if (!entry)
            return false;
        const bool waiting = entry->recvSocket != nullptr;
        // Must be given back before returning, or the relay's threads could not take the entry.
        pen.getItems().checkin(entry);
        return waiting;
    };
    ASSERT_TRUE(eventually([&] { return waitingIn("a") && waitingIn("b"); }));
    auto senderA = leg(alice, "bob", "a", true);
    auto senderB = leg(alice, "bob", "b", true);
    std::unique_ptr<TCPSocket> sa = senderA.get();
    std::unique_ptr<TCPSocket> sb = senderB.get();
    // A receiver whose sender was turned away would wait for the pen's expiry: drop it now.
    pen.getItems().removeAllItems(-1);
    std::unique_ptr<TCPSocket> ra = receiverA.get();
    std::unique_ptr<TCPSocket> rb = receiverB.get();
    // Which pair wins is not fixed, so neither is named: a pair counts when both its legs had
    // their OK.
    const bool a = sa && ra;
    const bool b = sb && rb;
    EXPECT_NE(a, b) << "exactly one pair is relayed";
    EXPECT_LE(relay.getRelaysInProgress(), 1u);
    stopServer();
}

TEST_F(RelayTest, TheMonthsVolumeUsedUpDuringARelayEndsIt) {
    auto [sender, receiver] = pair(bytes("vol"));
    // Measured from what has passed already, so 1000 more bytes are allowed; the 2000 sent next go
    // past that.
    volume.allowed = volume.relayed.load() + 1000;
    const std::string block(2000, 'v');
    sendText(*sender, block);
    // The block that went over the volume still arrives; then both sides are closed.
    EXPECT_EQ(receiveText(*receiver, block.size()), block);
    EXPECT_TRUE(closedByRelay(*receiver));
    EXPECT_TRUE(closedByRelay(*sender));
    EXPECT_TRUE(eventually([&] { return relay.getRelaysInProgress() == 0; }));
}

TEST_F(RelayTest, ARelayIdleForItsTimeEndsAndClosesBothSides) {
    // In force before the relay starts. Nothing is sent after the pair is joined, so 300 ms of
    // silence end it while closedByRelay waits in its read.
    ScopedSetting<int64_t> shortIdle{PROXY_RELAY_IDLE_TIMEOUT_MS, 300};
    auto [sender, receiver] = pair(bytes("idle"));
    EXPECT_TRUE(closedByRelay(*receiver));
    EXPECT_TRUE(closedByRelay(*sender));
    EXPECT_TRUE(eventually([&] { return relay.getRelaysInProgress() == 0; }));
    stopServer();
}

// The central server's part, faked: the relay is told of the pair and the buddy connects through it
// (on its "proxyConnectThread"), as the pushed activities would have them do.
class AnnouncingBroker : public PeerBrokering {
public:
    bool isBuddyOnline(const UniqueID&) override { return true; }
    bool initiateConnectionReverse(const UniqueID&, const bytes&) override { return false; }
    bool initiateProxyConnect(const UniqueID&, ProxyOffer& offer) override {
        offer.proxyId = UniqueID("pat");
        offer.proxyPublicKey = patKey;
        offer.proxyAddress = IPAddressMultiplePorts("127.0.0.1", {port});
        offer.token = bytes("relay-token");
        // The pen must know the same token that the offer carries, and knows it before bob's
        // thread starts, so his request finds its announcement.
        pen->addToken(UniqueID("alice"), aliceKey, UniqueID("bob"), bobKey, offer.token);
        // The offer is copied, since the caller's object is not bound to live as long as the
        // thread. The broker itself has to, so the test joins the thread before the broker goes.
        target = std::thread([this, offer] {
            bob->connectThroughProxy(UniqueID("alice"), offer.proxyId, offer.proxyPublicKey,
                                     AddressEntry{"127.0.0.1", {port}}, offer.token);
        });
        return true;
    }
    void reportProxyConnectResult(const bytes&, const UniqueID&, bool) override {}

    ProxyConnectsHoldingPen* pen = nullptr;
    BuddyPushConnections* bob = nullptr;
    std::string patKey, aliceKey, bobKey;
    uint32_t port = 0;
    std::thread target;
};

TEST_F(RelayTest, ABuddyReachedThroughTheRelayServesAnEncryptedSessionEndToEnd) {
    alice.addBuddy("bob", bob.publicKey);
    bob.addBuddy("alice", alice.publicKey);
    ModeAccount bobAccount{bob};
    TablePorts bobPorts{{0}};
    BuddyProtocolServer::Services bobServing;
    bobServing.account = &bobAccount;
    // Not started, unlike pat's server: bob is reached over the connection he opens to the relay
    // himself, and his server is handed to bobPush for the session.
    BuddyTCPServer bobServer(&bob, bobPorts, bobServing);
    BuddyPushConnections::Parts parts;
    parts.user = &bob;
    parts.account = &bobAccount;
    parts.tcpServer = &bobServer;
    BuddyPushConnections bobPush(parts);
    AnnouncingBroker broker;
    broker.pen = &pen;
    broker.bob = &bobPush;
    broker.patKey = pat.publicKey;
    broker.aliceKey = alice.publicKey;
    broker.bobKey = bob.publicKey;
    broker.port = port;

    ConnectServices services;
    services.broker = &broker;
    TCPProxySocket socket(&alice, "bob", services);
    socket.requireEncryption();
    socket.connect();
    // Authenticates against bob's key, not pat's: the relay only carries this session, whose ends
    // are alice and bob.
    socket.authenticateInitiate(bob.publicKey, alice.getPrivateKey(), true, true);
    EXPECT_TRUE(socket.isAuthenticated());
    EXPECT_TRUE(socket.isEncrypted());
    EXPECT_EQ(relay.getRelaysInProgress(), 1u);
    // Ends the session bob is serving, so that his thread can finish; joining first would wait for
    // a session still open.
    socket.sendControlType(ControlType::DISCONNECT);
    broker.target.join();
    socket.disconnect(false);
    EXPECT_TRUE(eventually([&] { return relay.getRelaysInProgress() == 0; }));
}

} // namespace
} // namespace Velmora
