// The push channel: what one cycle asks of the server for each answer of the push check, the
// token's life, and what each pushed activity makes the program do.

#include "SuperNodeFixture.h"
#include "platform/Exceptions.h"
#include "streams/crypto/Base64.h"
#include "supernode/PushConnections.h"
#include "support/ChildProcess.h"
#include "support/Eventually.h"
#include "support/FakeClock.h"
#include "support/LogCapture.h"
#include "support/Sanitizers.h"

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <gmock/gmock.h>
#include <memory>
#include <mutex>
#include <sys/resource.h>

using namespace Velmora;
using namespace Velmora::Testing;
using StandIns::SuperNodeCall;
using StandIns::SuperNodeStandIn;

namespace {

// Each override writes its call as one line of text, so a test can compare both the order of calls
// and their arguments. The handlers may run on threads other than the test's, so the list is
// touched only under the mutex.
class RecordingConnections : public PushConnections {
public:
    void punch(const std::string& address, uint32_t port) override {
        note("punch " + address + ":" + std::to_string(port));
    }
    void connectBackForReverseConnection(const UniqueID& buddy, const AddressEntry&, const std::string& key,
                                         const bytes& token) override {
        note("reverse " + buddy.toString() + " " + key + " " + token);
    }
    void connectThroughProxy(const UniqueID& source, const UniqueID& proxy, const std::string&,
                             const AddressEntry&, const bytes&) override {
        note("proxy " + source.toString() + " via " + proxy.toString());
    }
    void addHostProxyToken(const UniqueID& sender, const std::string&, const UniqueID& recv,
                           const std::string&, const bytes& token) override {
        // This token makes the call throw before anything is noted, so a refused host proxy leaves
        // no line in the record and shows only through what the program does with the exception.
        if (token == "taken")
            THROW_EXCEPTION(InvalidArgException("Token already recorded"));
        note("host " + sender.toString() + " to " + recv.toString());
    }
    // Returns a copy made under the mutex, so a test can poll it or index into it while other
    // threads still add lines.
    std::vector<std::string> calls() {
        std::lock_guard<std::mutex> guard(lock);
        return recorded;
    }

private:
    void note(const std::string& text) {
        std::lock_guard<std::mutex> guard(lock);
        recorded.push_back(text);
    }
    std::mutex lock;
    std::vector<std::string> recorded;
};

// Reverse connections that wait at a gate until it opens, counting how many wait at once.
class GatedConnections : public RecordingConnections {
public:
    void connectBackForReverseConnection(const UniqueID& buddy, const AddressEntry& address,
                                         const std::string& key, const bytes& token) override {
        // This is the mutex of the derived class, which also guards the counters below. The
        // recorder's own mutex is private to the base and is a different one.
        std::unique_lock<std::mutex> guard(lock);
        // A call counts from its arrival, before it waits, so calls held at the gate are part of
        // the peak. With three held calls both values are 3, and the peak stays 3 when they leave.
        mostAtOnce = std::max(mostAtOnce, ++atOnce);
        // The predicate covers spurious wake-ups and also lets calls that arrive after the opening
        // pass straight through, since the gate never closes again.
        opened.wait(guard, [&] { return open; });
        --atOnce;
        ++served;
        if (token == "honest")
            honestServed = true;
        // The gate's mutex is released before the base notes the call under its own, so the two
        // are never held together.
        guard.unlock();
        RecordingConnections::connectBackForReverseConnection(buddy, address, key, token);
    }
    void openGate() {
        {
            // Setting the flag under the mutex means a call that has just found the gate closed is
            // already waiting when the notification comes, and so cannot miss it.
            std::lock_guard<std::mutex> guard(lock);
            open = true;
        }
        opened.notify_all();
    }
    // Meant for the fields of this object. The argument is bound by reference and copied only once
    // the mutex is held, so the value does not race with the calls at the gate.
    template <typename T> T read(const T& field) {
        std::lock_guard<std::mutex> guard(lock);
        return field;
    }
    std::mutex lock;
    std::condition_variable opened;
    bool open = false;
    size_t atOnce = 0, mostAtOnce = 0, served = 0;
    bool honestServed = false;
};

// The threads of this process, as the system counts them.
size_t processThreads() {
    // The line sought looks like "Threads:" followed by blanks and a number. The label is 8
    // characters long, and stoul skips the blanks that remain in front of the digits.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("Threads:", 0) == 0)
            return std::stoul(line.substr(8));
    // Reached when the file cannot be opened or has no such line.
    return 0;
}

} // namespace

class Push : public UserTest {
protected:
    void SetUp() override {
        UserTest::SetUp();
        // The certificate names the IP address that the client connects to, and its issuer is
        // handed to the client on the next line, so the TLS check of the server can succeed.
        server = std::make_unique<SuperNodeStandIn>(
            SuperNodeStandIn::Tls{certificates.serverKeyAndCertificate("server", "IP:127.0.0.1")});
        SSL_CERT_PEM_FILE = FilePath(certificates.caFile());
        SUPERNODE_ADDRESS = "127.0.0.1:" + std::to_string(server->port());
        user.uniqueId = UniqueID("alice");
        user.userPassword = L"pw";
        // Each fetch gives a new number, tok-1 and then tok-2, so a URL shows which fetch its
        // token came from. The counter is atomic because the handler does not run on the test's
        // thread.
        server->on<cv__GetHttpPushCheckTokenType>([this](SuperNodeCall&, const cv__GetHttpPushCheckTokenType&,
                                                         cv__GetHttpPushCheckTokenResponseType& response) {
            response.token = "tok-" + std::to_string(++tokens);
            return SOAP_OK;
        });
        // Answers every check with the current body and keeps the path asked for. Both are shared
        // with the test, hence the mutex.
        server->onGet([this](const std::string& path, const std::string&) {
            std::lock_guard<std::mutex> guard(lock);
            paths.push_back(path);
            return body;
        });
        client = std::make_unique<SuperNode>(user);
        user.setSuperNode(client.get());
        setAccountRequests(&manager);
        setPushConnections(&connections);
    }
    void TearDown() override {
        // The two recorders are members of this fixture, so the program's pointers to them are
        // cleared before they are destroyed.
        setAccountRequests(nullptr);
        setPushConnections(nullptr);
        UserTest::TearDown();
    }
    void answer(const std::string& text) {
        std::lock_guard<std::mutex> guard(lock);
        body = text;
    }
    // The operations of the requests since the mark.
    std::vector<std::string> since(size_t mark) {
        std::vector<std::string> result;
        // One copy serves for both the size and the elements, so a request that arrives meanwhile
        // cannot change the list during the loop. A mark is the length of this list before the
        // cycle under test.
        const auto all = server->received();
        for (size_t i = mark; i < all.size(); ++i)
            result.push_back(all[i].operation);
        return result;
    }
    void activities(std::function<void(SuperNodeCall&, cv__GetPushActivitiesResponseType&)> fill) {
        // The handler outlives this call, so it holds its own copy of fill. Anything that fill
        // captures by reference must last as long as the handler.
        server->on<cv__GetPushActivitiesType>([fill](SuperNodeCall& call, const cv__GetPushActivitiesType&,
                                                     cv__GetPushActivitiesResponseType& response) {
            fill(call, response);
            return SOAP_OK;
        });
    }

    TestCertificates certificates;
    std::unique_ptr<SuperNodeStandIn> server;
    User user{false, nullptr};
    // Built from user and declared after it, so it is destroyed first.
    std::unique_ptr<SuperNode> client;
    RecordingAccountRequests manager;
    RecordingConnections connections;
    std::atomic<int> tokens{0};
    std::mutex lock;
    // The answer after which a cycle asks for nothing more.
    std::string body = "0";
    std::vector<std::string> paths;
};

// The rows run in order on one client, so the token carries over from row to row. The first row
// fetches it, the following ones reuse it, "2" makes the client discard it, and the last row
// therefore fetches again. Moving a row changes what the rows after it must expect.
TEST_F(Push, EachAnswerOfTheCheckAndWhatTheCycleAsksNext) {
    SuperNodePushResponse& push = client->getPushResponse();
    EXPECT_EQ(push.getBaseUrl(), "https://" + SUPERNODE_ADDRESS + "/");
    struct Case {
        std::string body;
        std::vector<std::string> requests;
        bool tokenKept;
        std::string warning;
    };
    // Only the first 64 characters of an unexpected body reach the log, so the body of 1 MiB below
    // gives a short line.
    const std::string long64(64, 'x');
    const std::vector<Case> cases = {
        {"0", {"GetHttpPushCheckToken", "GET"}, true, ""},
        {"0", {"GET"}, true, ""},
        {"1", {"GET", "GetPushActivities"}, true, ""},
        {"1\n",
         {"GET", "GetPushActivities"},
         true,
         "Got unexpected response from HTTP push check - expected 1 byte content: 1\\x0a"},
        {"",
         {"GET", "GetPushActivities"},
         true,
         "Got unexpected response from HTTP push check - expected 1 byte content: "},
        {"7", {"GET", "GetPushActivities"}, true, "Got unexpected response from HTTP push check: 7"},
        {std::string(1024 * 1024, 'x'),
         {"GET", "GetPushActivities"},
         true,
         "Got unexpected response from HTTP push check - expected 1 byte content: " + long64},
        {"2",
         {"GET", "GetPushActivities"},
         false,
         "HTTP push check reported bad token - will refresh next time"},
        {"0", {"GetHttpPushCheckToken", "GET"}, true, ""},
    };
    for (const Case& c : cases) {
        // Shortened so that the row with the large body does not fill the output of a failure.
        SCOPED_TRACE(c.body.substr(0, 8));
        answer(c.body);
        LogFileCapture log(2);
        const size_t mark = server->received().size();
        // The result when no pause came from the server. A reply that sets one has its value
        // returned instead.
        EXPECT_EQ(push.processPushActivities(), -1);
        EXPECT_EQ(since(mark), c.requests);
        EXPECT_EQ(push.getToken().empty(), !c.tokenKept);
        if (!c.warning.empty()) {
            EXPECT_THAT(log.messages(), testing::Contains(c.warning));
        }
        // The token is part of the URL of the check, so logging that URL would show it. An empty
        // log counts as no lines.
        for (const std::string& line : log.text().empty() ? std::vector<std::string>{} : log.messages())
            EXPECT_EQ(line.find("tok-"), std::string::npos) << "the token was logged";
    }
    // The URL: 8 random characters, the id and the token.
    std::lock_guard<std::mutex> guard(lock);
    ASSERT_GE(paths.size(), 2u);
    const std::string& path = paths.back();
    // The length is settled first, with an ASSERT, so that cutting at position 9, after the slash
    // and the 8 random characters, cannot run past the end.
    ASSERT_EQ(path.size(), std::string("/12345678?id=alice&token=tok-2").size());
    // The last row ran after the second fetch, hence tok-2.
    EXPECT_EQ(path.substr(9), "?id=alice&token=tok-2");
    // The first two checks used the same token, so their URLs differ only in the random part.
    EXPECT_NE(paths[0].substr(1, 8), paths[1].substr(1, 8));
}

TEST_F(Push, TheTokenIsFetchedAgainWhenStaleAndTheCheckCanBeSwitchedOff) {
    FakeClock clock;
    SuperNodePushResponse& push = client->getPushResponse();
    answer("0");
    size_t mark = server->received().size();
    push.processPushActivities();
    // One second short of the limit the token is still used, so the second cycle sends only the
    // GET.
    clock.advanceMs(static_cast<int64_t>(HTTP_TOKEN_STALE_TIME_CLIENT_MS) - 1000);
    push.processPushActivities();
    EXPECT_EQ(since(mark), (std::vector<std::string>{"GetHttpPushCheckToken", "GET", "GET"}));
    // The token is now one second past the limit: minus 1000 ms, plus 2000 ms.
    clock.advanceMs(2000);
    mark = server->received().size();
    push.processPushActivities();
    EXPECT_EQ(since(mark), (std::vector<std::string>{"GetHttpPushCheckToken", "GET"}));

    // Without the check a cycle needs no token and goes straight to the SOAP service, even though
    // a token is still held.
    USE_HTTP_PUSH_CHECK = false;
    mark = server->received().size();
    push.processPushActivities();
    EXPECT_EQ(since(mark), std::vector<std::string>{"GetPushActivities"});

    // A server that cannot give a token: the cycle asks for the activities itself.
    USE_HTTP_PUSH_CHECK = true;
    // Without this the client would use the token it holds and never meet the fault set up next.
    push.clearToken();
    server->on<cv__GetHttpPushCheckTokenType>([](SuperNodeCall& call, const cv__GetHttpPushCheckTokenType&,
                                                 cv__GetHttpPushCheckTokenResponseType&) {
        return soap_receiver_fault(call.context(), "busy", nullptr);
    });
    mark = server->received().size();
    push.processPushActivities();
    EXPECT_EQ(since(mark), (std::vector<std::string>{"GetHttpPushCheckToken", "GetPushActivities"}));
}

TEST_F(Push, ActivitiesReachTheirHandlersInReplyOrder) {
    manager.client = client.get();
    answer("1");
    server->on<cv__RegisterRDHPAddressType>([](SuperNodeCall&, const cv__RegisterRDHPAddressType&,
                                               cv__RegisterRDHPAddressResponseType& response) {
        response.result = true;
        return SOAP_OK;
    });
    // One buddy is allowed and one is explicitly refused, so each kind of request that depends on
    // permission can be seen on either side.
    user.Permissions.set(UniqueID("bob"), true);
    user.Permissions.set(UniqueID("mallory"), false);
    user.PermittedBuddyKeys.keys.set(UniqueID("bob"), "BOBKEY");
    activities([](SuperNodeCall& call, cv__GetPushActivitiesResponseType& response) {
        struct soap* soap = call.context();
        // The number says which member of the union is in use, so each caller must fill the member
        // that belongs to the number it passes. The objects are allocated from the call's soap
        // context, which owns them, so nothing here deletes them.
        auto add = [&](int kind) {
            cv__PushActivity* a = soap_new_cv__PushActivity(soap);
            a->__union_PushActivity = kind;
            response.activity.push_back(a);
            return a;
        };
        auto punch = [&](const std::string& buddy) {
            auto* p = soap_new__cv__PushActivity_DoRdhpPunch(soap);
            p->buddy = buddy;
            // One address with two ports, which must come out as two punches, to 7001 and to 7002.
            p->destAddress = "192.0.2.1:7001,7002";
            add(1)->union_PushActivity.DoRdhpPunch = p;
        };
        // The server's own name has no entry in the permissions and is still obeyed, while
        // mallory's punch is refused.
        punch("supernode");
        punch("mallory");
        auto* reverse = soap_new__cv__PushActivity_DoConnectionReverse(soap);
        reverse->buddy = "bob";
        reverse->ipAddress = "192.0.2.2:6600";
        // Tokens travel as base64. The recorder must see the decoded "rt".
        reverse->token = Cryptography::base64Encode("rt");
        add(2)->union_PushActivity.DoConnectionReverse = reverse;
        auto* proxy = soap_new__cv__PushActivity_DoProxyConnect(soap);
        // The refusal expected below names the source buddy, not the relay.
        proxy->sourceBuddy = "mallory";
        proxy->proxyBuddy = "relay";
        proxy->proxyBuddyAddress = "192.0.2.3:6600";
        add(5)->union_PushActivity.DoProxyConnect = proxy;
        auto* host = soap_new__cv__PushActivity_HostProxyConnect(soap);
        host->sender = "carol";
        host->recv = "dave";
        // Makes the recorder throw. The failure is expected to be logged, and the activities after
        // it must still be handled.
        host->token = Cryptography::base64Encode("taken");
        add(6)->union_PushActivity.HostProxyConnect = host;
        // From here the kinds come as 8, 7, 3, 4, so the calls expected of the manager can match
        // only if the reply's order is followed, not the order of the numbers.
        add(8)->union_PushActivity.PendingMail = call.text("");
        add(7)->union_PushActivity.PendingOtherLocations = call.text("");
        auto* state = soap_new__cv__PushActivity_BuddiesStateChange(soap);
        state->buddy = {"bob"};
        state->type = {true};
        add(3)->union_PushActivity.BuddiesStateChange = state;
        add(4)->union_PushActivity.PendingPermissions = call.text("");
        // The pause is an optional element, so it is a pointer, and null would mean absent. It
        // comes from the soap context so that it is still there when the reply is written.
        response.pause = static_cast<int*>(soap_malloc(soap, sizeof(int)));
        *response.pause = 30000;
    });
    LogFileCapture log(2);
    EXPECT_EQ(client->getPushResponse().processPushActivities(), 30000);
    // The calls may come from other threads after the cycle has returned, so the test waits for
    // them. It is an ASSERT because the lines below index three entries. Exactly three also shows
    // that the refused punch, the refused proxy and the failed host proxy left no line.
    ASSERT_TRUE(eventually([&] { return connections.calls().size() == 3; }));
    const auto calls = connections.calls();
    EXPECT_EQ(calls[0], "punch 192.0.2.1:7001");
    EXPECT_EQ(calls[1], "punch 192.0.2.1:7002");
    EXPECT_EQ(calls[2], "reverse bob BOBKEY rt");
    EXPECT_EQ(manager.calls(),
              (std::vector<std::string>{"scheduleSendReceiveMail", "scheduleSyncOtherBackupLocations",
                                        "scheduleUpdateBuddyDetailsAndPing 1", "scheduleUpdatePermissions"}));
    const auto messages = log.messages();
    EXPECT_THAT(messages,
                testing::Contains(
                    "Was asked to initiate RDHP punch to mallory but permission not allowed - aborting"));
    EXPECT_THAT(messages,
                testing::Contains(
                    "Was asked to initiate proxy connect to mallory but permission not allowed - aborting"));
    EXPECT_THAT(messages, testing::Contains("Couldn't prepare host proxy"));
}

// Three buddies come with two states, so they cannot be paired. The cycle throws at this item, and
// the mail request behind it must never reach the manager.
TEST_F(Push, UnequalStateListsEndTheCycleBeforeTheItemsAfterThem) {
    answer("1");
    activities([](SuperNodeCall& call, cv__GetPushActivitiesResponseType& response) {
        cv__PushActivity* state = soap_new_cv__PushActivity(call.context());
        state->__union_PushActivity = 3;
        state->union_PushActivity.BuddiesStateChange =
            soap_new__cv__PushActivity_BuddiesStateChange(call.context());
        state->union_PushActivity.BuddiesStateChange->buddy = {"a", "b", "c"};
        state->union_PushActivity.BuddiesStateChange->type = {true, false};
        response.activity.push_back(state);
        cv__PushActivity* mail = soap_new_cv__PushActivity(call.context());
        mail->__union_PushActivity = 8;
        mail->union_PushActivity.PendingMail = call.text("");
        response.activity.push_back(mail);
    });
    EXPECT_EXCEPTION_MESSAGE(client->getPushResponse().processPushActivities(), Exception,
                             "Expected sizes to be equal");
    EXPECT_TRUE(manager.calls().empty());

    // A failed fetch of the activities is a network failure of the cycle: the work retries later.
    server->on<cv__GetPushActivitiesType>(
        [](SuperNodeCall& call, const cv__GetPushActivitiesType&, cv__GetPushActivitiesResponseType&) {
            return soap_receiver_fault(call.context(), "busy", nullptr);
        });
    SuperNodePushResponse& push = client->getPushResponse();
    // Called directly, the cycle lets its exception out, as above. Run as work, it keeps the
    // failure in its params instead, and nothing is thrown at the caller.
    push.doWork();
    EXPECT_TRUE(push.params.isFailed());
}

TEST_F(Push, StartWorkRegistersTheCycleInItsGroupAndTheClientKeepsIt) {
    WithWorkManager withManager;
    setRootObjectRequests(&withManager);
    SuperNodePushResponse& push = client->getPushResponse();
    client->startPushChecks();
    EXPECT_TRUE(withManager.manager.isRegistered(&push));
    // The client keeps ownership, so the manager must not delete the cycle when it lets go of it.
    EXPECT_FALSE(push.params.isOwnedByManager());
    EXPECT_EQ(push.params.getGroups(), WorkGroups{PUSHCHECK_WORK_GROUP});
    // Taken out while both still exist, since the manager is local to this test and the client
    // lives on in the fixture.
    withManager.manager.destroyRecurringWork(&push, 1000);
    EXPECT_FALSE(withManager.manager.isRegistered(&push));
    // The object registered above is a local of this test, so the pointer to it must not remain.
    setRootObjectRequests(nullptr);
}

// A push check is due once a period: a server that holds the check open (the low-speed limit
// would wait five minutes for it) is given up within the period, and the cycle asks the SOAP
// service instead.
TEST_F(Push, ACheckThatTheServerHoldsOpenGivesWayWithinThePeriod) {
    SUPERNODE_PUSH_PAUSE_MS = 1500;
    // Shared with the server's thread, which may still be waking when the test is over.
    struct Hold {
        std::mutex lock;
        std::condition_variable ended;
        bool released = false;
        void release() {
            {
                std::lock_guard<std::mutex> guard(lock);
                released = true;
            }
            ended.notify_all();
        }
    };
    const auto hold = std::make_shared<Hold>();
    // The handler holds its own share of the gate, so the gate exists for as long as the handler
    // may wait on it. The wait ends at the release or after 60 seconds, whichever comes first.
    server->onGet([hold](const std::string&, const std::string&) {
        std::unique_lock<std::mutex> held(hold->lock);
        hold->ended.wait_for(held, std::chrono::seconds(60), [&] { return hold->released; });
        return std::string("0");
    });
    // Releases the server's thread however the test is left, so it does not sit out the full 60
    // seconds.
    struct ReleaseAtEnd {
        ~ReleaseAtEnd() { hold->release(); }
        std::shared_ptr<Hold> hold;
    } releaseAtEnd{hold};

    SuperNodePushResponse& push = client->getPushResponse();
    const size_t mark = server->received().size();
    // A steady clock, so a change of the system time cannot spoil the measurement.
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(push.processPushActivities(), -1);
    // A bound for correctness with a wide margin for a loaded machine: the hold lasts 60 s.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    EXPECT_EQ(since(mark), (std::vector<std::string>{"GetHttpPushCheckToken", "GET", "GetPushActivities"}));
}

// A reply of 3,000 reverse connections: a bounded number run at once, the rest wait or are dropped
// with a log line, and an honest buddy's reverse connection pushed after them is still served.
TEST_F(Push, PushedReverseConnectionsRunABoundedNumberAtOnce) {
    GatedConnections gated;
    setPushConnections(&gated);
    // Opens the gate even if the test is left early, since the held calls would otherwise wait
    // without end. Declared after the connections, it is destroyed before them.
    struct GateOpenAtEnd {
        ~GateOpenAtEnd() { gated.openGate(); }
        GatedConnections& gated;
    } openAtEnd{gated};
    answer("1");
    user.Permissions.set(UniqueID("bob"), true);
    user.PermittedBuddyKeys.keys.set(UniqueID("bob"), "BOBKEY");
    constexpr int FLOOD = 3000;
    auto reverses = [this](int count, const std::string& token) {
        activities([count, token](SuperNodeCall& call, cv__GetPushActivitiesResponseType& response) {
            for (int i = 0; i < count; ++i) {
                auto* reverse = soap_new__cv__PushActivity_DoConnectionReverse(call.context());
                reverse->buddy = "bob";
                // Ports 1024 to 4023, so the 3,000 requests all differ and none could pass for a
                // repeat of another.
                reverse->ipAddress = "127.0.0.1:" + std::to_string(1024 + i);
                reverse->token = Cryptography::base64Encode(token);
                cv__PushActivity* a = soap_new_cv__PushActivity(call.context());
                a->__union_PushActivity = 2;
                a->union_PushActivity.DoConnectionReverse = reverse;
                response.activity.push_back(a);
            }
        });
    };
    SuperNodePushResponse& push = client->getPushResponse();
    PushedWork& work = push.getPushedWork();
    // Taken before the flood, so that the later count shows only what the flood added.
    const size_t before = processThreads();
    LogFileCapture log(2);
    reverses(FLOOD, "flood");
    push.processPushActivities();
    // With the gate closed no call can finish, so the number held must climb to the limit and stay
    // there.
    EXPECT_TRUE(eventually([&] { return gated.read(gated.atOnce) == PushedWork::RUNNING_LIMIT; }));
    EXPECT_LE(work.getRunningCount(), PushedWork::RUNNING_LIMIT);
    // A few more for the stand-in server's own connections.
    EXPECT_LE(processThreads(), before + PushedWork::RUNNING_LIMIT + 8);
    EXPECT_LE(work.getQueuedCount(), PushedWork::QUEUE_LIMIT);
    // While nothing finishes, at most the two limits together can be kept. The remainder of the
    // 3,000 must have been dropped.
    EXPECT_GE(work.getDroppedCount(), FLOOD - PushedWork::RUNNING_LIMIT - PushedWork::QUEUE_LIMIT);
    bool logged = false;
    for (const std::string& message : log.messages())
        logged = logged ||
                 message.rfind("Too many pushed connection requests waiting - dropped the oldest", 0) == 0;
    EXPECT_TRUE(logged);

    // Pushed while the gate is still closed and the queue is under pressure. The oldest entry
    // makes room, so this newest one must survive.
    reverses(1, "honest");
    push.processPushActivities();
    gated.openGate();
    // Waits for the honest call and also for the rest to drain, so that the totals below are
    // final.
    EXPECT_TRUE(eventually([&] { return gated.read(gated.honestServed) && work.getRunningCount() == 0; }));
    // The peak covers the draining too, when queued requests take the places of finished ones.
    EXPECT_LE(gated.read(gated.mostAtOnce), PushedWork::RUNNING_LIMIT);
    // Each request is either served or dropped, none lost and none counted twice, which gives
    // 3,001 in total.
    EXPECT_EQ(gated.read(gated.served) + work.getDroppedCount(), static_cast<size_t>(FLOOD + 1));
    // The gated connections are local to this test, so the program is pointed back to the
    // fixture's recorder before they go.
    setPushConnections(&connections);
}

// Inside a task limit, without privilege: a reverse connection for which no thread can be had is
// dropped with a log line, the program goes on, and once threads can be had again the next one
// runs.
TEST_F(Push, AReverseConnectionWithoutAThreadIsDroppedAndTheProgramGoesOn) {
    if (Testing::UNDER_THREAD_SANITIZER)
        GTEST_SKIP() << "ThreadSanitizer starts no thread in a child forked from a process with threads";
    user.Permissions.set(UniqueID("bob"), true);
    user.PermittedBuddyKeys.keys.set(UniqueID("bob"), "BOBKEY");
    SuperNodePushResponse& push = client->getPushResponse();
    // The limit is changed in a child process, so the test program keeps its own. Each step that
    // can fail returns its own number, and the exit code tells which one did.
    const int code = runInChild(
        [&] {
            rlimit saved{};
            if (getrlimit(RLIMIT_NPROC, &saved) != 0)
                return 10;
            // Only the soft limit drops to 0. The hard limit stays as it was, because a process
            // without privilege may raise its soft limit again only up to the hard one.
            const rlimit none{0, saved.rlim_max};
            if (setrlimit(RLIMIT_NPROC, &none) != 0)
                return 11;
            const AddressEntry address = parseSingleAddressMultiplePorts("127.0.0.1:9");
            // Calls the handler directly, with no server or cycle involved. Each of these calls
            // must return normally although no thread can be started.
            for (int i = 0; i < 3000; ++i)
                push.doConnectionReverse(UniqueID("bob"), address, "flood");
            PushedWork& work = push.getPushedWork();
            // A request that gets no thread counts as dropped and must not stay behind as running
            // or queued, since a leftover count would use up a place for later requests.
            if (work.getDroppedCount() != 3000 || work.getRunningCount() != 0 || work.getQueuedCount() != 0)
                return 12;
            if (!connections.calls().empty())
                return 13;
            if (setrlimit(RLIMIT_NPROC, &saved) != 0)
                return 14;
            // Shows that the 3,000 failures did no lasting harm: with the limit restored, the next
            // request gets a thread and reaches the recorder.
            push.doConnectionReverse(UniqueID("bob"), address, "again");
            // Waiting for the running count to return to 0 as well lets the worker finish before
            // the child ends.
            if (!eventually([&] { return connections.calls().size() == 1 && work.getRunningCount() == 0; }))
                return 15;
            return 0;
        },
        true);
    EXPECT_EQ(code, 0);
}
