// Two users and a third computer against the central server's stand-in over TLS: accounts made,
// logged on, buddies asked and allowed through the push channel, a message carried, keys
// recovered, and the password changed; then the account operations' own rules.

#include "SuperNodeFixture.h"
#include "platform/Exceptions.h"
#include "platform/TextConversion.h"
#include "streams/crypto/Base64.h"
#include "supernode/BackupBuddyKeys.h"
#include "support/ChildProcess.h"

#include <gmock/gmock.h>

using namespace Velmora;
using namespace Velmora::Testing;

// One continuous story: later steps use the accounts, keys and permissions that earlier ones left
// on the server, so the order of the blocks matters. The request counts in particular hold only if
// no call is added between taking a count and comparing it.
TEST_F(SuperNodeTest, TwoUsersBecomeBuddiesExchangeAMessageAndRecoverKeysElsewhere) {
    Client alice = createAccount("alice", L"alice-pw");
    Client bob = createAccount("bob", L"bob-pw");
    EXPECT_TRUE(accounts->accountExists("alice"));

    // The connection runs over loopback, which is why the address known after logging on is
    // 127.0.0.1.
    alice.superNode->logon();
    EXPECT_EQ(alice.user->getPublicAddress(), "127.0.0.1");
    EXPECT_EQ(alice.user->getAccountStatus(), 0);
    bob.superNode->logon();

    alice.superNode->addBuddy("bob");
    // Bob's next cycle: one push check that answers "1", then the activities.
    const size_t before = server->received().size();
    // Alice's request waits on the server, so this cycle has all three stages: fetch a token for
    // the push check, do the check as a plain GET, then fetch the activities it announced.
    EXPECT_EQ(bob.superNode->getPushResponse().processPushActivities(), -1);
    auto received = server->received();
    std::vector<std::string> cycle;
    // Only requests from index before onward belong to Bob's cycle; the earlier ones come from
    // making the accounts, logging on and adding the buddy.
    for (size_t i = before; i < received.size(); ++i)
        cycle.push_back(received[i].operation);
    EXPECT_EQ(cycle, (std::vector<std::string>{"GetHttpPushCheckToken", "GET", "GetPushActivities"}));
    // The fetched activity does not change permissions by itself. It asks the manager, once, to
    // schedule an update.
    EXPECT_EQ(manager.count("scheduleUpdatePermissions"), 1u);

    std::vector<UniqueID> pending, blocked, accepted;
    std::vector<std::string> pendingEmails, acceptedPK;
    // Until Bob decides, Alice shows up as pending, and her e-mail address comes along so that he
    // can tell who is asking.
    bob.superNode->getMyPermissions(pending, pendingEmails, blocked, accepted, acceptedPK);
    EXPECT_EQ(pending, std::vector<UniqueID>{UniqueID("alice")});
    EXPECT_EQ(pendingEmails, std::vector<std::string>{"alice@example.org"});

    // The manager passes permission changes on to the server through this client, so it has to be
    // the connection of the user who is about to allow or block.
    manager.client = bob.superNode.get();
    EXPECT_TRUE(bob.user->allowBuddyPermission(UniqueID("alice")));
    EXPECT_EQ(bob.user->getBuddyPublicKey(UniqueID("alice")), alice.user->getPublicKey());
    EXPECT_EQ(bob.user->PermittedBuddyKeys.keys.size(), 1u);

    // Nothing waits now for Bob: a cycle is one GET and no SOAP call.
    bob.superNode->getPushResponse().processPushActivities(); // the permission notice of his own allow
    // Taken after the cycle that used up the notice, so that the next cycle can add exactly one
    // request. That one is the GET: the token from the first cycle is not fetched again.
    const size_t quiet = server->received().size();
    EXPECT_EQ(bob.superNode->getPushResponse().processPushActivities(), -1);
    received = server->received();
    // Stops the test here on a mismatch, since the next check reads the last entry as the request
    // of this cycle.
    ASSERT_EQ(received.size(), quiet + 1);
    EXPECT_EQ(received.back().operation, "GET");

    OfflineMessage message;
    message.message = 7;
    message.destination = UniqueID("bob");
    message.source = UniqueID("mallory"); // the server stamps the real sender
    // The length is given because the data starts with a zero byte, at which a plain C string
    // would end: two control bytes, seven letters and 0xff make 10. It shows that messages carry
    // binary data unchanged.
    message.data = std::string("\x00\x01payload\xff", 10);
    message.date = 133000000000000000ull;
    alice.superNode->sendMessages({message});
    std::vector<OfflineMessage> inbox;
    bob.superNode->getMyMessages(inbox);
    ASSERT_EQ(inbox.size(), 1u);
    EXPECT_EQ(inbox[0].source, UniqueID("alice"));
    EXPECT_EQ(inbox[0].data, message.data);
    EXPECT_EQ(inbox[0].date, message.date);
    EXPECT_EQ(inbox[0].message, 7);
    std::vector<OfflineMessage> aliceInbox;
    // The message is filed under its destination alone; the sender gets no copy in her own inbox.
    alice.superNode->getMyMessages(aliceInbox);
    EXPECT_TRUE(aliceInbox.empty());
    // Alice cannot delete Bob's mail; Bob can.
    alice.superNode->deleteMessages({inbox[0].id});
    // Emptied before each fetch so that the count afterwards speaks for that fetch alone. One
    // message still there means that Alice's delete was ignored without an error.
    inbox.clear();
    bob.superNode->getMyMessages(inbox);
    ASSERT_EQ(inbox.size(), 1u);
    bob.superNode->deleteMessages({inbox[0].id});
    inbox.clear();
    bob.superNode->getMyMessages(inbox);
    EXPECT_TRUE(inbox.empty());

    // Each user's User.xml in a data folder of its own: read back, it logs on with what it holds.
    TempDir folderA;
    const auto file = folderA.write("User.xml", writeUser(*alice.user));
    // The password must not stand in the file in readable form.
    EXPECT_EQ(TempDir::read(file).find("alice-pw"), std::string::npos);
    // This client starts without an account. It is given no password here, so the logon below
    // works only if the file restored everything that is needed for it.
    Client reloaded = makeClient();
    ASSERT_TRUE(readUser(*reloaded.user, TempDir::read(file)));
    EXPECT_TRUE(reloaded.user->isFullySetUp());
    EXPECT_EQ(reloaded.user->getPrivateKey(), alice.user->getPrivateKey());
    reloaded.superNode->logon();
    EXPECT_EQ(reloaded.user->getPublicAddress(), "127.0.0.1");

    Client third = makeClient();
    // Recovery starts from nothing but the id and the password. Both halves of the key pair, the
    // two symmetric keys and the e-mail address must therefore come back from the server.
    ASSERT_TRUE(third.user->recoverExistingUser(UniqueID("alice"), L"alice-pw"));
    EXPECT_EQ(third.user->getPublicKey(), alice.user->getPublicKey());
    EXPECT_EQ(third.user->getPrivateKey(), alice.user->getPrivateKey());
    EXPECT_EQ(third.user->getFileKey(), alice.user->getFileKey());
    EXPECT_EQ(third.user->getFilenameKey(), alice.user->getFilenameKey());
    EXPECT_EQ(third.user->getEmail(), "alice@example.org");

    // A successful change saves the root once. The keys themselves stay the same, which the
    // comparison with newPassword below confirms.
    alice.user->changePassword(L"alice-pw", L"alice-new", false, nullptr);
    EXPECT_EQ(root.saves.load(), 1);
    // A new client for each attempt, so that no key recovered earlier can make a failed attempt
    // look good. A wrong password is reported as false, not as an exception.
    Client oldPassword = makeClient();
    EXPECT_FALSE(oldPassword.user->recoverExistingUser(UniqueID("alice"), L"alice-pw"));
    Client newPassword = makeClient();
    ASSERT_TRUE(newPassword.user->recoverExistingUser(UniqueID("alice"), L"alice-new"));
    EXPECT_EQ(newPassword.user->getPrivateKey(), alice.user->getPrivateKey());
    EXPECT_EQ(newPassword.user->getFileKey(), alice.user->getFileKey());
}

TEST_F(SuperNodeTest, AccountCreationRules) {
    Client client = makeClient();
    client.user->setEmail("x@example.org");
    // The id is refused before any key is made, so a failed creation leaves the user as empty as
    // it was.
    EXPECT_EXCEPTION_MESSAGE(client.user->createNewUser(UniqueID("!loc_1"), L"pw", false), Exception,
                             "Not a valid Buddy ID!");
    EXPECT_TRUE(client.user->getPublicKey().empty());
    EXPECT_TRUE(client.user->getFileKey().empty());
    EXPECT_EXCEPTION_MESSAGE(client.user->createNewUser(UniqueID("carol"), L"", false), Exception,
                             "Need to set user ID and password before calling createNewUser");
    Client noEmail = makeClient();
    EXPECT_EXCEPTION_MESSAGE(noEmail.user->createNewUser(UniqueID("carol"), L"pw", false), Exception,
                             "Assertion failed.");
    // The bad id, the empty password and the absent e-mail address were all caught on the client;
    // not one creation request went out.
    EXPECT_EQ(requestsOf("CreateNewUser"), 0u);

    Client first = createAccount("carol", L"pw");
    // A taken id is the server's InvalidUserIDFault: creation reports false.
    Client second = makeClient();
    second.user->setEmail("other@example.org");
    EXPECT_FALSE(second.user->createNewUser(UniqueID("carol"), L"pw2", true));

    // Fresh keys each time: 32-byte symmetric keys and a new RSA pair.
    User a(false, nullptr), b(false, nullptr);
    a.generateKeys();
    b.generateKeys();
    EXPECT_EQ(a.getFileKey().size(), 32u);
    EXPECT_EQ(a.getFilenameKey().size(), 32u);
    EXPECT_NE(a.getFileKey(), b.getFileKey());
    // The two symmetric keys of one user must differ from each other as well as from those of
    // another user.
    EXPECT_NE(a.getFilenameKey(), a.getFileKey());
    EXPECT_NE(a.getPublicKey(), b.getPublicKey());
    // The public key is kept as a single line of text, without line breaks.
    EXPECT_EQ(a.getPublicKey().find('\n'), std::string::npos);

    Client recover = makeClient();
    // Three different outcomes: an empty password throws before it is tried, a wrong one returns
    // false and leaves the private key empty, and an unknown id throws an exception of its own.
    EXPECT_EXCEPTION_MESSAGE(recover.user->recoverExistingUser(UniqueID("carol"), L""), InvalidArgException,
                             "Password not set");
    EXPECT_FALSE(recover.user->recoverExistingUser(UniqueID("carol"), L"wrong"));
    EXPECT_TRUE(recover.user->getPrivateKey().empty());
    EXPECT_THROW(recover.user->recoverExistingUser(UniqueID("nobody"), L"pw"), UnknownLoginException);
}

TEST_F(SuperNodeTest, PasswordChangeChecksRollsBackAndChangesEmail) {
    Client dave = createAccount("dave", L"old");
    EXPECT_EXCEPTION_MESSAGE(dave.user->changePassword(L"not-old", L"new", false, nullptr),
                             SignatureFailedException, "Password didn't match existing");
    // The count is for the whole test so far, so it also shows that createAccount does not log on.
    EXPECT_EQ(requestsOf("Logon"), 1u); // the server was reached first
    EXPECT_EQ(dave.user->getPassword(), L"old");

    // Fails a single call. The server then still has the old password, and the client must have
    // gone back to it too, or the two would no longer agree; the recovery below checks the
    // server's side.
    accounts->failNext("ChangePassword", StandIns::SuperNodeCall::Fault::InvalidArgument);
    EXPECT_THROW(dave.user->changePassword(L"old", L"new", true, nullptr), InvalidArgException);
    EXPECT_EQ(dave.user->getPassword(), L"old");
    Client check = makeClient();
    EXPECT_TRUE(check.user->recoverExistingUser(UniqueID("dave"), L"old"));

    // Unlike failNext, an outage lasts until it is switched off. The change begins with a logon,
    // so it fails there and the local password stays as it was.
    accounts->setOutage("Logon", true);
    EXPECT_THROW(dave.user->changePassword(L"old", L"new", false, nullptr), NetworkException);
    EXPECT_EQ(dave.user->getPassword(), L"old");
    accounts->setOutage("Logon", false);

    EXPECT_EXCEPTION_MESSAGE(dave.user->changeEmail(L"wrong", "d@example.org"), SignatureFailedException,
                             "Password didn't match existing");
    dave.user->changeEmail(L"old", "d@example.org");
    EXPECT_EQ(dave.user->getEmail(), "d@example.org");
    // Answers whether an account has this address, which proves that the new one reached the
    // server and not just the local user.
    EXPECT_TRUE(dave.superNode->passwordReminder("d@example.org"));
    EXPECT_FALSE(dave.superNode->passwordReminder("nobody@example.org"));
}

TEST_F(SuperNodeTest, PermissionsAllowTwiceBlockAndKeyLookups) {
    Client erin = createAccount("erin", L"pw");
    Client frank = createAccount("frank", L"pw");
    Client gina = createAccount("gina", L"pw");
    manager.client = erin.superNode.get();
    User& user = *erin.user;

    EXPECT_TRUE(user.allowBuddyPermission(UniqueID("frank")));
    EXPECT_TRUE(user.allowBuddyPermission(UniqueID("frank")));
    // The second allow also returns true but finds nothing to do: one call to the manager and one
    // request in total.
    EXPECT_EQ(manager.count("setBuddyPermissionOnSuperNode frank"), 1u);
    EXPECT_EQ(requestsOf("SetBuddyPermission"), 1u);
    std::string cached;
    // Allowing also fetched the buddy's public key and put it in the cache.
    ASSERT_TRUE(user.PermittedBuddyKeys.keys.get(UniqueID("frank"), cached));
    EXPECT_EQ(cached, frank.user->getPublicKey());

    // Blocking an undecided buddy deletes its chunks but sends no message; blocking an allowed
    // one sends it too, and forgets the key.
    EXPECT_TRUE(user.blockBuddy(UniqueID("gina"), nullptr));
    EXPECT_EQ(manager.count("sendNoChunksHeldMessage gina"), 0u);
    EXPECT_TRUE(user.blockBuddy(UniqueID("frank"), nullptr));
    EXPECT_EQ(manager.count("sendNoChunksHeldMessage frank"), 1u);
    // Chunks are deleted in both cases, in the order of blocking; only the message depends on
    // whether the buddy had been allowed.
    EXPECT_EQ(archive.deleted, (std::vector<std::string>{"gina", "frank"}));
    EXPECT_FALSE(user.PermittedBuddyKeys.keys.contains(UniqueID("frank")));
    EXPECT_TRUE(user.isBuddyBlocked(UniqueID("frank")));
    // State 0 is a blocked buddy. One without any decision has state 2, as the backup buddy test
    // below checks.
    EXPECT_EQ(user.getBuddyPermissionState(UniqueID("frank")), 0u);

    // A key the cache lacks comes from the server's accepted list.
    manager.client = gina.superNode.get();
    gina.user->allowBuddyPermission(UniqueID("erin"));
    // Allowing Erin has put her key in the cache. Without emptying it the lookup would be answered
    // from there and show nothing about the server.
    gina.user->PermittedBuddyKeys.keys.clear();
    EXPECT_EQ(gina.user->getBuddyPublicKey(UniqueID("erin")), erin.user->getPublicKey());

    // A buddy nobody knows is asked about once, until the pending-permissions push.
    const size_t asked = requestsOf("GetMyPermissions");
    for (int i = 0; i < 3; ++i)
        EXPECT_EXCEPTION_MESSAGE(gina.user->getBuddyPublicKey(UniqueID("stranger")), InvalidArgException,
                                 "Couldn't get public key for user stranger");
    // The first failure is remembered, so the other two lookups throw the same message without a
    // request.
    EXPECT_EQ(requestsOf("GetMyPermissions"), asked + 1);
    // The push forgets remembered failures: the next lookup asks the server again, which makes two
    // requests since asked was taken.
    gina.superNode->getPushResponse().pendingPermissions();
    EXPECT_THROW(gina.user->getBuddyPublicKey(UniqueID("stranger")), InvalidArgException);
    EXPECT_EQ(requestsOf("GetMyPermissions"), asked + 2);

    accounts->setOutage("GetMyPermissions", true);
    // Needed before the lookup, since a remembered failure would be answered without the server
    // and give the other message instead of the one for a failed request.
    gina.superNode->getPushResponse().pendingPermissions();
    EXPECT_EXCEPTION_MESSAGE(gina.user->getBuddyPublicKey(UniqueID("stranger")), InvalidArgException,
                             "Couldn't get public key from Supernode for user stranger");
}

TEST_F(SuperNodeTest, AccountsKeptInAFileSurviveARestartOfTheServer) {
    TempDir folder;
    const std::string file = folder.str() + "/accounts.sqlite";
    server.reset();
    accounts.reset();
    // Starts a new server on the same account file. The accounts object is built on the server, so
    // the server has to come first, and the address is set again because the new server may listen
    // on another port.
    auto restart = [&] {
        server.reset();
        accounts.reset();
        server = std::make_unique<StandIns::SuperNodeStandIn>(StandIns::SuperNodeStandIn::Tls{
            certificates.serverKeyAndCertificate("server", "DNS:localhost,IP:127.0.0.1")});
        accounts = std::make_unique<StandIns::SuperNodeAccounts>(*server, file);
        SUPERNODE_ADDRESS = "127.0.0.1:" + std::to_string(server->port());
    };
    restart();
    Client henry = createAccount("henry", L"pw");
    restart();
    // Made after the second restart so that it uses the new address. Henry's keys can now come
    // only from the file, while the old client still holds the originals to compare with.
    Client elsewhere = makeClient();
    ASSERT_TRUE(elsewhere.user->recoverExistingUser(UniqueID("henry"), L"pw"));
    EXPECT_EQ(elsewhere.user->getPrivateKey(), henry.user->getPrivateKey());
}

namespace {
// Knows one backup buddy, ivan. The key is plainly not a real one, so a test can tell whether an
// answer came from here or from the account on the server.
class OneBackupBuddy : public BackupBuddyKeys {
public:
    bool isBackupBuddy(const UniqueID& buddy) override { return buddy == UniqueID("ivan"); }
    std::string getBackupBuddyPublicKey(const UniqueID& buddy) override {
        return buddy == UniqueID("ivan") ? "IVANKEY" : "";
    }
};
} // namespace

TEST_F(SuperNodeTest, BackupBuddiesAreNotBlockedAndTheirLocationKnowsTheirKey) {
    Client judy = createAccount("judy", L"pw");
    Client ivan = createAccount("ivan", L"pw");
    manager.client = judy.superNode.get();
    OneBackupBuddy buddies;
    setBackupBuddyKeys(&buddies);
    EXPECT_TRUE(judy.user->allowBuddyPermission(UniqueID("ivan")));
    // A refused block returns false and has no side effects: the buddy stays allowed and no chunks
    // are deleted.
    EXPECT_FALSE(judy.user->blockBuddy(UniqueID("ivan"), nullptr));
    EXPECT_TRUE(judy.user->isBuddyAllowed(UniqueID("ivan")));
    EXPECT_TRUE(archive.deleted.empty());
    // Allowing Ivan made his real key available, yet the backup location's key is the one
    // returned: it takes precedence.
    EXPECT_EQ(judy.user->getBuddyPublicKey(UniqueID("ivan")), "IVANKEY");
    // The registered pointer refers to a local object and must be cleared before that goes away.
    // Clearing it also brings back the ordinary lookup, which gives Ivan's real key.
    setBackupBuddyKeys(nullptr);
    EXPECT_EQ(judy.user->getBuddyPublicKey(UniqueID("ivan")), ivan.user->getPublicKey());

    // A buddy the server does not know leaves no permission behind.
    BuddyAccount& account = *judy.user;
    EXPECT_THROW(account.allowBuddy(UniqueID("nobody")), InvalidArgException);
    // State 2 means undecided: the failed attempt is not recorded as allowed or blocked.
    EXPECT_EQ(judy.user->getBuddyPermissionState(UniqueID("nobody")), 2u);
    account.tellServerOfNewBuddy(UniqueID("ivan"));

    // Ivan learns of Judy's new address at his next cycle.
    ivan.superNode->addBuddy("judy");
    // The logon is what announces Judy's address, so Ivan has to have added her before it.
    judy.superNode->logon();
    std::vector<SuperNodePushItem> items;
    ivan.superNode->getPushActivities(items);
    ASSERT_FALSE(items.empty());
    // The last item is checked because earlier events may have left other items ahead of it.
    ASSERT_TRUE(items.back().buddiesStateChange.has_value());
    EXPECT_EQ(items.back().buddiesStateChange->buddies, std::vector<UniqueID>{UniqueID("judy")});
}

TEST_F(SuperNodeTest, ANewPasswordThatCannotBeSavedEndsTheProgram) {
    Client lena = createAccount("lena", L"old");
    // Run in a child because a failed save ends the whole process, which would take the test run
    // with it. The exit code 1 tells that ending apart from a normal return, which would give 42.
    const int code = runInChildOnceServed([&] {
        root.saveSucceeds = false;
        lena.user->changePassword(L"old", L"new", false, nullptr);
        return 42; // never reached
    });
    EXPECT_EQ(code, 1);
    // The server took the new password before the save failed.
    Client check = makeClient();
    EXPECT_TRUE(check.user->recoverExistingUser(UniqueID("lena"), L"new"));
}
