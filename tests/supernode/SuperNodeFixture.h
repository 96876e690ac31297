/*
 * Gives tests real User and SuperNode objects that talk to an in-process server, with the
 * application's other services replaced by fakes. SetUp starts the server, points the global
 * address and CA settings at it, and installs the fakes through global setters; TearDown undoes
 * the installation. A test calls createAccount for each user, drives the returned client, then
 * checks the calls the fakes noted or the requests the server received. The permission fake calls
 * back into a client, so its client pointer must name a live SuperNode by then.
 */
#pragma once
// The central server's stand-in over TLS with a test CA, its account model in memory, and
// recording fakes for the backup manager, the archiver and the root object, which do not exist
// yet. The backup manager's fake sends permissions through the client of the user it serves, as
// the real one does.

#include "UserFixture.h"
#include "runtime/RootObjectRequests.h"
#include "runtime/WorkManager.h"
#include "standins/SuperNodeAccounts.h"
#include "standins/SuperNodeStandIn.h"
#include "supernode/AccountRequests.h"
#include "supernode/ReceivedDataAccount.h"
#include "supernode/SuperNode.h"
#include "supernode/SuperNodePush.h"
#include "support/ChildProcess.h"
#include "support/Eventually.h"
#include "support/TestCertificates.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

namespace Velmora::Testing {

// Each call is kept as one string, the method name followed by a space and its argument where one
// is noted. The flag given to backupScoreChanged is dropped.
class RecordingAccountRequests : public AccountRequests {
public:
    void backupScoreChanged(bool) override { note("backupScoreChanged"); }
    void scheduleHandshake() override { note("scheduleHandshake"); }
    void scheduleBackupsNow() override { note("scheduleBackupsNow"); }
    void httpProxySettingsChanged() override { note("httpProxySettingsChanged"); }
    void makeProxyConnectStatusReportDue() override { note("makeProxyConnectStatusReportDue"); }
    void scheduleCleanBackupsHistory() override { note("scheduleCleanBackupsHistory"); }
    // Needs client to be set, since it is dereferenced unchecked. The permission is read from that
    // client's user at the time of the call, and the client's answer goes back to the caller. note
    // has released the lock by then, so the request runs without holding it.
    std::string setBuddyPermissionOnSuperNode(const UniqueID& buddy) override {
        note("setBuddyPermissionOnSuperNode " + buddy.toString());
        User& user = client->getUser();
        return client->setBuddyPermission(buddy.toString(), user.isBuddyAllowed(buddy));
    }
    void sendNoChunksHeldMessage(const UniqueID& buddy, ActivityAndProgressCallback*) override {
        note("sendNoChunksHeldMessage " + buddy.toString());
    }
    void dispatchPendingSuperNodeMail() override { note("dispatchPendingSuperNodeMail"); }
    void scheduleUpdatePermissions() override { note("scheduleUpdatePermissions"); }
    // Only the number of buddies is noted, so a call for two gives
    // "scheduleUpdateBuddyDetailsAndPing 2"; the ids and flags are not kept.
    void scheduleUpdateBuddyDetailsAndPing(const std::vector<UniqueID>& buddies,
                                           const std::vector<bool>&) override {
        note("scheduleUpdateBuddyDetailsAndPing " + std::to_string(buddies.size()));
    }
    void scheduleSyncOtherBackupLocations() override { note("scheduleSyncOtherBackupLocations"); }
    void scheduleSendReceiveMail() override { note("scheduleSendReceiveMail"); }

    // Returns a copy made under the lock, so a test can walk it while other threads go on noting
    // calls.
    std::vector<std::string> calls() {
        std::lock_guard<std::mutex> guard(lock);
        return recorded;
    }
    void clear() {
        std::lock_guard<std::mutex> guard(lock);
        recorded.clear();
    }
    // Matches the whole string: a call noted with an argument is counted only if that argument is
    // part of the text asked for.
    size_t count(const std::string& call) {
        std::lock_guard<std::mutex> guard(lock);
        return static_cast<size_t>(std::count(recorded.begin(), recorded.end(), call));
    }
    // Not owned. createAccount points it at the newest account, so after creating alice and then
    // bob, permissions go through bob's client until a test sets it again.
    SuperNode* client = nullptr;

private:
    void note(const std::string& call) {
        std::lock_guard<std::mutex> guard(lock);
        recorded.push_back(call);
    }
    std::mutex lock;
    std::vector<std::string> recorded;
};

class RecordingArchive : public ReceivedDataAccount {
public:
    // The ull suffix keeps the product in 64 bits: 3 GiB is 3221225472, more than a 32-bit int
    // holds.
    uint64_t getRemainingSharedSpace() override { return 3ull * 1024 * 1024 * 1024; }
    uint64_t getRemainingBackupAllowance() override { return 5ull * 1024 * 1024; }
    void deleteAllReceivedData(const UniqueID& buddy, ActivityAndProgressCallback*) override {
        std::lock_guard<std::mutex> guard(lock);
        deleted.push_back(buddy.toString());
    }
    // Public along with the list, so a test can hold it while reading deleted if other threads may
    // still add to it.
    std::mutex lock;
    std::vector<std::string> deleted;
};

class RecordingRoot : public RootObjectRequests {
public:
    // The attempt is counted even when saveSucceeds makes it fail.
    bool saveUser() override {
        ++saves;
        return saveSucceeds;
    }
    void shutdown() override { ++shutdowns; }
    TimeStamp getLastUserActivityTime() override { return Platform::getCurrentTime(); }
    bool isGuestMode() override { return false; }
    // Subclasses that need works registered or run override this.
    WorkManager* getWorkManager() override { return nullptr; }
    void needLatestVersionMessage() override { ++versionNotices; }
    void blockedAccountWarning() override { ++blockedNotices; }
    std::atomic<int> saves{0}, shutdowns{0}, versionNotices{0}, blockedNotices{0};
    bool saveSucceeds = true;
};

// A root object with a work manager that is never started: works are registered, not run.
class WithWorkManager : public RecordingRoot {
public:
    WorkManager* getWorkManager() override { return &manager; }
    WorkManager manager{nullptr, 1};
};

class SuperNodeTest : public UserTest {
protected:
    void SetUp() override {
        UserTest::SetUp();
        localAddresses = {"127.0.0.2"};
        server = std::make_unique<StandIns::SuperNodeStandIn>(StandIns::SuperNodeStandIn::Tls{
            certificates.serverKeyAndCertificate("server", "DNS:localhost,IP:127.0.0.1")});
        accounts = std::make_unique<StandIns::SuperNodeAccounts>(*server);
        SSL_CERT_PEM_FILE = FilePath(certificates.caFile());
        SUPERNODE_ADDRESS = "127.0.0.1:" + std::to_string(server->port());
        SUPERNODE_PUSH_ADDRESS = "";
        setAccountRequests(&manager);
        setReceivedDataAccount(&archive);
        setRootObjectRequests(&root);
    }
    void TearDown() override {
        // The connections end before the accounts that their handlers use.
        server.reset();
        accounts.reset();
        // The fakes are members of this fixture, so the globals must let go of them before it is
        // destroyed.
        setAccountRequests(nullptr);
        setReceivedDataAccount(nullptr);
        setRootObjectRequests(nullptr);
        UserTest::TearDown();
    }

    // superNode is declared last and so destroyed first, while the user it was built on still
    // exists. Moving a Client leaves both objects where they are on the heap, so the pointers
    // between them stay valid.
    struct Client {
        std::unique_ptr<User> user;
        std::unique_ptr<SuperNode> superNode;
    };
    Client makeClient() {
        Client client;
        client.user = std::make_unique<User>(true, nullptr);
        client.superNode = std::make_unique<SuperNode>(*client.user);
        client.user->setSuperNode(client.superNode.get());
        return client;
    }
    Client createAccount(const std::string& id, const std::wstring& password) {
        Client client = makeClient();
        client.user->setEmail(id + "@example.org");
        // Set before the account is created, so that a permission request made during creation
        // already has a client to go through.
        manager.client = client.superNode.get();
        // A failed creation is recorded but does not stop the test: the client is still returned.
        EXPECT_TRUE(client.user->createNewUser(UniqueID(id), password, false));
        return client;
    }
    // Runs the body in a forked child once the server serves no connection: the child inherits
    // whatever lock a serving thread holds at the fork, the TLS library's too.
    int runInChildOnceServed(const std::function<int()>& body) {
        EXPECT_TRUE(Testing::eventually([&] { return server->connectionsOpen() == 0; }));
        return Testing::runInChild(body);
    }
    // Counts over all that the server reports as received so far, so a test interested in one step
    // compares the counts before and after it.
    size_t requestsOf(const std::string& operation) {
        size_t count = 0;
        for (const auto& request : server->received())
            count += request.operation == operation;
        return count;
    }

    TestCertificates certificates;
    std::unique_ptr<StandIns::SuperNodeStandIn> server;
    std::unique_ptr<StandIns::SuperNodeAccounts> accounts;
    RecordingAccountRequests manager;
    RecordingArchive archive;
    RecordingRoot root;
};

} // namespace Velmora::Testing
