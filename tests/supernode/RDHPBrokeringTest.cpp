// RDHP registration and punch brokering against the central server's stand-in: the registration
// datagrams leave from the real hosts' ports while the registration call runs, the stand-in answers
// a punch request once the buddy's server host is registered (asking the buddy to punch), and with
// punches withheld it asks nobody and answers with the address no punch has opened.

#include "SuperNodeFixture.h"
#include "network/RDHPServer.h"
#include "streams/crypto/Base64.h"
#include "support/Eventually.h"

#include <future>
#include <gtest/gtest.h>

namespace Velmora::Testing {
namespace {

class IdleRDHPServer : public RDHPServer {
public:
    IdleRDHPServer() : RDHPServer(nullptr, "127.0.0.1", 0) {}
    void handleIncomingConnection(std::unique_ptr<Socket>&) override {}
};

// A root whose work manager runs the registration works.
class RunningRoot : public RecordingRoot {
public:
    RunningRoot() { manager.start(); }
    ~RunningRoot() override { manager.destroyAllWork(); }
    WorkManager* getWorkManager() override { return &manager; }
    // Without a thread pool the works run on the manager's own thread.
    WorkManager manager{nullptr, 1};
};

class RDHPBrokeringTest : public SuperNodeTest {
protected:
    void SetUp() override {
        SuperNodeTest::SetUp();
        RDHP_SUPERNODE_REG_PORT = accounts->registrationPort();
        RDHP_REGISTRATION_BACKOFF_MS = 0;
        setRootObjectRequests(&running);
        setRDHPRegistrationPackets(&registrations);
    }
    void TearDown() override {
        setRDHPRegistrationPackets(nullptr);
        SuperNodeTest::TearDown();
    }

    IdleRDHPServer serverHost;
    RDHPClient clientHost{0, nullptr};
    RDHPHostRegistrations registrations{&clientHost, &serverHost};
    RunningRoot running;
};

TEST_F(RDHPBrokeringTest, APunchIsAnsweredWithTheBuddysServerHostOnceItIsRegistered) {
    Client alice = createAccount("alice", L"alice-pw");
    Client bob = createAccount("bob", L"bob-pw");
    alice.superNode->logon();
    bob.superNode->logon();
    ASSERT_TRUE(alice.superNode->registerRDHPAddress(true));

    const size_t queued = accounts->queuedActivities("bob");
    auto punch = std::async(std::launch::async, [&] {
        IPAddressAndPort address;
        const bool forwarded = alice.superNode->initiateRDHPPunch("bob", address);
        return std::make_pair(forwarded, address);
    });
    // Bob is asked to punch; he registers his server host, as his push handler does first.
    ASSERT_TRUE(eventually([&] { return accounts->queuedActivities("bob") == queued + 1; }));
    EXPECT_EQ(punch.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    ASSERT_TRUE(bob.superNode->registerRDHPAddress(false));
    const auto [forwarded, address] = punch.get();
    EXPECT_TRUE(forwarded);
    EXPECT_EQ(address, IPAddressAndPort("127.0.0.1", serverHost.getPort()));
}

TEST_F(RDHPBrokeringTest, WithPunchesWithheldNobodyIsAskedAndTheLastAddressComesAtOnce) {
    Client alice = createAccount("alice", L"alice-pw");
    Client bob = createAccount("bob", L"bob-pw");
    alice.superNode->logon();
    bob.superNode->logon();
    accounts->setWithholdPunches(true);
    IPAddressAndPort address("10.0.0.1", 5);
    // Never registered: nothing to answer with.
    EXPECT_FALSE(alice.superNode->initiateRDHPPunch("bob", address));
    ASSERT_TRUE(bob.superNode->registerRDHPAddress(false));
    const size_t queued = accounts->queuedActivities("bob");
    EXPECT_TRUE(alice.superNode->initiateRDHPPunch("bob", address));
    EXPECT_EQ(address, IPAddressAndPort("127.0.0.1", serverHost.getPort()));
    EXPECT_EQ(accounts->queuedActivities("bob"), queued);
}

TEST_F(RDHPBrokeringTest, ARelayIsOfferedOnlineWithAFreeSlotAndAModeThatAdmitsBoth) {
    Client alice = createAccount("alice", L"alice-pw");
    Client bob = createAccount("bob", L"bob-pw");
    Client pat = createAccount("pat", L"pat-pw");
    for (Client* client : {&alice, &bob, &pat})
        client->superNode->logon();
    auto offered = [&]() -> std::string {
        bytes token;
        UniqueID proxy;
        AddressEntry address;
        std::string key;
        return alice.superNode->initiateProxyConnect("bob", token, proxy, address, key) ? proxy.toString()
                                                                                        : "";
    };
    EXPECT_EQ(offered(), "") << "nobody relays";
    pat.superNode->setProxyConnectStatus(2, 0, 4);
    EXPECT_EQ(offered(), "pat");
    // Buddies only: pat relays for neither until both are his buddies.
    pat.superNode->setProxyConnectStatus(1, 0, 4);
    EXPECT_EQ(offered(), "");
    pat.superNode->addBuddy("alice");
    EXPECT_EQ(offered(), "");
    pat.superNode->addBuddy("bob");
    EXPECT_EQ(offered(), "pat");
    pat.superNode->setProxyConnectStatus(1, 4, 0);
    EXPECT_EQ(offered(), "") << "no free slot";
    pat.superNode->setProxyConnectStatus(2, 0, 4);
    // Pat is no longer seen online.
    accounts->setOnlineWindow(std::chrono::milliseconds(0));
    EXPECT_TRUE(eventually([&] { return offered().empty(); }));
}

TEST_F(RDHPBrokeringTest, TheResultsOfARelayedConnectionAreRecordedWithWhetherTheServerBrokeredThem) {
    Client alice = createAccount("alice", L"alice-pw");
    Client bob = createAccount("bob", L"bob-pw");
    Client pat = createAccount("pat", L"pat-pw");
    for (Client* client : {&alice, &bob, &pat})
        client->superNode->logon();
    pat.superNode->setProxyConnectStatus(2, 0, 4);
    bytes token;
    UniqueID proxy;
    AddressEntry address;
    std::string key;
    ASSERT_TRUE(alice.superNode->initiateProxyConnect("bob", token, proxy, address, key));
    alice.superNode->reportProxyConnectResult(token, "pat", true);
    bob.superNode->reportProxyConnectResult(token, "pat", false);
    // Neither an end of that connection, nor a token the server gave out, nor its relay.
    pat.superNode->reportProxyConnectResult(token, "pat", true);
    alice.superNode->reportProxyConnectResult(bytes("made up"), "pat", true);
    bob.superNode->reportProxyConnectResult(token, "alice", true);
    const std::string text = Cryptography::base64Encode(token);
    const auto results = accounts->proxyConnectResults();
    ASSERT_EQ(results.size(), 5u);
    auto shown = [](const StandIns::SuperNodeAccounts::ProxyResult& r) {
        return r.reporter + " " + r.proxy + " " + r.token + (r.success ? " success" : " fail") +
               (r.brokered ? " brokered" : "");
    };
    std::vector<std::string> seen;
    for (const auto& result : results)
        seen.push_back(shown(result));
    EXPECT_EQ(seen, (std::vector<std::string>{
                        "alice pat " + text + " success brokered", "bob pat " + text + " fail brokered",
                        "pat pat " + text + " success",
                        "alice pat " + Cryptography::base64Encode(bytes("made up")) + " success",
                        "bob alice " + text + " success"}));
}

} // namespace
} // namespace Velmora::Testing
