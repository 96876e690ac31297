// A reverse connection over real loopback TCP: the connect asks the central server (a recording
// fake that hands the request straight to the buddy's push handling) to have the buddy connect
// back; the buddy's connection arrives at this program's server, waits in the holding pen under
// its token, and carries this program's session to the buddy, which serves it.

#include "TcpTestSupport.h"
#include "network/BuddyProtocolServer.h"
#include "network/BuddyPushConnections.h"
#include "network/HoldingPens.h"
#include "platform/Settings.h"
#include "runtime/SettingsLoader.h"
#include "support/Eventually.h"
#include "support/ExpectException.h"
#include "support/FixtureUserKeys.h"

#include <gtest/gtest.h>
#include <thread>

namespace Velmora {
namespace {

using Testing::FixtureUserKeys;
using Testing::TablePorts;

class OneBuddy : public BuddyServerAccount {
public:
    OneBuddy(FixtureUserKeys& own, std::string buddy) : own(own), buddy(std::move(buddy)) {}
    const UserKeys& keys() override { return own; }
    bool isBuddyAllowed(const UniqueID& id) override { return id.toString() == buddy; }
    bool isBuddyBlocked(const UniqueID&) override { return false; }
    uint32_t getProxyHostMode() override { return 0; }
    FixtureUserKeys& own;
    std::string buddy;
};

// The central server's part, faked: the request goes to the buddy's push handling at once.
class HandToBuddy : public PeerBrokering {
public:
    bool isBuddyOnline(const UniqueID&) override { return true; }
    bool initiateConnectionReverse(const UniqueID&, const bytes& token) override {
        const bytes sent = tamper ? bytes("not the token") : token;
        connectBack = std::thread([this, sent] {
            buddy->connectBackForReverseConnection(UniqueID("alice"), AddressEntry{"127.0.0.1", {port}},
                                                   alicePublicKey, sent);
        });
        return true;
    }
    bool initiateProxyConnect(const UniqueID&, ProxyOffer&) override { return false; }
    void reportProxyConnectResult(const bytes&, const UniqueID&, bool) override {}

    BuddyPushConnections* buddy = nullptr;
    uint32_t port = 0;
    std::string alicePublicKey;
    bool tamper = false;
    std::thread connectBack;
};

struct DefaultSettings {
    DefaultSettings() { Settings::setDefaultSettings(); }
    ~DefaultSettings() { Settings::setDefaultSettings(); }
};

class ReverseConnectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        alice.addBuddy("bob", bob.publicKey);
        bob.addBuddy("alice", alice.publicKey);
        BuddyProtocolServer::Services aliceServing;
        aliceServing.account = &aliceAccount;
        aliceServing.reversePen = &pen;
        aliceServer = std::make_unique<BuddyTCPServer>(&alice, alicePorts, aliceServing);
        aliceServer->threadStarter();
        BuddyProtocolServer::Services bobServing;
        bobServing.account = &bobAccount;
        bobServer = std::make_unique<BuddyTCPServer>(&bob, bobPorts, bobServing);
        BuddyPushConnections::Parts parts;
        parts.user = &bob;
        parts.account = &bobAccount;
        parts.tcpServer = bobServer.get();
        bobPush = std::make_unique<BuddyPushConnections>(parts);
        broker.buddy = bobPush.get();
        broker.port = aliceServer->getListeningPorts().at(0);
        broker.alicePublicKey = alice.publicKey;
    }
    void TearDown() override {
        if (broker.connectBack.joinable())
            broker.connectBack.join();
        aliceServer.reset();
        bobServer.reset();
    }

    DefaultSettings defaults;
    FixtureUserKeys alice{"alice", "owner"};
    FixtureUserKeys bob{"bob", "other"};
    OneBuddy aliceAccount{alice, "bob"};
    OneBuddy bobAccount{bob, "alice"};
    ReverseConnectionHoldingPen pen;
    TablePorts alicePorts{{0}};
    TablePorts bobPorts{{0}};
    std::unique_ptr<BuddyTCPServer> aliceServer;
    std::unique_ptr<BuddyTCPServer> bobServer;
    std::unique_ptr<BuddyPushConnections> bobPush;
    HandToBuddy broker;
};

TEST_F(ReverseConnectionTest, TheBuddysConnectionBackCarriesTheSessionAndTheBuddyServesIt) {
    ConnectServices services;
    services.broker = &broker;
    services.reverse = &pen;
    TCPPublicReverseConnectionSocket socket(&alice, "bob", services);
    socket.connect();
    ASSERT_NE(socket.getChild(), nullptr);
    EXPECT_EQ(socket.getChild()->getRemoteID(), "bob");
    EXPECT_EQ(pen.getItemCount(), 0u);
    // This program's session runs end to end over the buddy's connection; the buddy serves it.
    socket.authenticateInitiate(bob.publicKey, alice.getPrivateKey(), true, true);
    EXPECT_TRUE(socket.isAuthenticated());
    EXPECT_TRUE(socket.isEncrypted());
    socket.sendControlType(ControlType::KEEP_ALIVE);
    socket.authenticateInitiate(bob.publicKey, alice.getPrivateKey(), true, true);
    socket.sendControlType(ControlType::DISCONNECT);
    broker.connectBack.join();
    socket.disconnect(false);
}

TEST_F(ReverseConnectionTest, AConnectionBackWithAnotherTokenIsNotTaken) {
    // How long the connect waits for its connection back.
    REV_CON_POOLED_REMOVAL_TIME_MS = 300;
    broker.tamper = true;
    ConnectServices services;
    services.broker = &broker;
    services.reverse = &pen;
    TCPPublicReverseConnectionSocket socket(&alice, "bob", services);
    Testing::messageOfThrown<NetworkException>([&] { socket.connect(); });
    EXPECT_EQ(socket.getChild(), nullptr);
    // The connection that came back waits under its own token until the pen drops it.
    EXPECT_TRUE(Testing::eventually([&] { return pen.getItemCount() == 1; }));
    pen.removeAllItems(-1);
    broker.connectBack.join();
}

} // namespace
} // namespace Velmora
