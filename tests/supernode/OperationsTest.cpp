// The operations' own rules against the stand-in answering by hand: what each request carries,
// which replies are refused and what a refused reply leaves unchanged.

#include "SuperNodeFixture.h"
#include "platform/Exceptions.h"
#include "platform/Thread.h"
#include "runtime/WorkManager.h"
#include "streams/crypto/Base64.h"
#include "supernode/RDHPRegistrationPackets.h"
#include "support/Eventually.h"
#include "support/LogCapture.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace Velmora;
using namespace Velmora::Testing;
using StandIns::SuperNodeCall;
using StandIns::SuperNodeStandIn;

class Replies : public UserTest {
protected:
    void SetUp() override {
        UserTest::SetUp();
        // Fixed addresses in place of the machine's own, so the private address announced at logon
        // can be compared literally.
        localAddresses = {"127.0.0.2", "127.0.0.3"};
        server = std::make_unique<SuperNodeStandIn>(
            SuperNodeStandIn::Tls{certificates.serverKeyAndCertificate("server", "IP:127.0.0.1")});
        // This and the server's address must be in place before the client is constructed further
        // down, and the address needs the port of a server that is already running.
        SSL_CERT_PEM_FILE = FilePath(certificates.caFile());
        SUPERNODE_ADDRESS = "127.0.0.1:" + std::to_string(server->port());
        user.uniqueId = UniqueID("alice");
        user.userPassword = L"pw";
        user.setEmail("alice@example.org");
        // Both keys get the same 32 bytes. Like "PUB" and "PRIV" below, they are recognisable
        // values for checking that a failed key recovery replaced nothing.
        user.fileKey = user.filenameKey = std::string(32, 'f');
        user.setPublicKey("PUB");
        user.setPrivateKey("PRIV");
        client = std::make_unique<SuperNode>(user);
        // User and client refer to each other: the client was built on the user, which now also
        // learns its client.
        user.setSuperNode(client.get());
        setReceivedDataAccount(&archive);
    }
    void TearDown() override {
        // The archive is a member of this fixture and was registered through a global pointer, so
        // the pointer is cleared before the members are destroyed.
        setReceivedDataAccount(nullptr);
        UserTest::TearDown();
    }
    size_t requestsOf(const std::string& operation) {
        size_t count = 0;
        // The comparison adds 0 or 1. Everything received since the fixture was set up counts, so
        // a test that wants the requests of one step has to compare numbers or count early.
        for (const auto& request : server->received())
            count += request.operation == operation;
        return count;
    }

    TestCertificates certificates;
    std::unique_ptr<SuperNodeStandIn> server;
    User user{false, nullptr};
    // Declared after the user and the server and therefore destroyed before them, while both still
    // exist.
    std::unique_ptr<SuperNode> client;
    RecordingArchive archive;
};

// An uninstall is announced by the same Logon operation as a real logon, so one handler records
// both requests and the test compares the first with the second.
TEST_F(Replies, LogonAnnouncesAddressesPortsAndSpaceAndUninstallSendsNothingReal) {
    std::vector<cv__LogonType> seen;
    std::mutex lock;
    server->on<cv__LogonType>(
        [&](SuperNodeCall&, const cv__LogonType& request, cv__LogonResponseType& response) {
            // The handler need not run on the test's thread, so the list is filled under a lock.
            // It is read below only after both calls have returned.
            std::lock_guard<std::mutex> guard(lock);
            seen.push_back(request);
            response.publicAddress = "198.51.100.4";
            response.accountStatus = 1;
            return SOAP_OK;
        });
    user.spareField1 = "3";
    client->logon();
    client->indicateUninstalled();
    ASSERT_EQ(seen.size(), 2u);
    const cv__LogonType& logon = seen[0];
    EXPECT_EQ(logon.id, "alice");
    // What travels is the hashed form of the password, not the text set in SetUp.
    EXPECT_EQ(logon.password, user.getHashedPassword());
    // The stand-in is on loopback: no ports 80 and 443.
    EXPECT_EQ(logon.privateAddress, "127.0.0.2:6600|127.0.0.3:6600");
    EXPECT_EQ(logon.protocolVersion, "1.9.3");
    EXPECT_EQ(logon.softwareVersion, "2.0.0.2");
    EXPECT_EQ(logon.freeSharedSpace, 3072u);
    EXPECT_EQ(logon.freeBackupAllowance, 5u);
    EXPECT_EQ(logon.totalSharedSpace, user.getTotalSharedSpace());
    EXPECT_EQ(logon.spareField1, "3");
    // The address and the status come from the handler's reply; the client must have stored them
    // in the user.
    EXPECT_EQ(user.getPublicAddress(), "198.51.100.4");
    EXPECT_EQ(user.getAccountStatus(), 1);
    const cv__LogonType& uninstall = seen[1];
    // No usable address and, in the sum below, no space of any kind: after this nobody can be sent
    // to the removed installation.
    EXPECT_EQ(uninstall.privateAddress, "0.0.0.0:0");
    EXPECT_EQ(uninstall.freeSharedSpace + uninstall.totalSharedSpace + uninstall.freeBackupAllowance +
                  uninstall.totalBackupAllowance,
              0u);
}

// A main port 0 lets the system pick the buddy server's port: buddies are told the picked port,
// and nothing while none is known; any other port is announced as it is.
TEST_F(Replies, LogonAnnouncesThePortTheSystemPickedForPortZero) {
    std::vector<std::string> announced;
    std::mutex lock;
    server->on<cv__LogonType>(
        [&](SuperNodeCall&, const cv__LogonType& request, cv__LogonResponseType& response) {
            std::lock_guard<std::mutex> guard(lock);
            announced.push_back(request.privateAddress);
            response.publicAddress = "198.51.100.4";
            response.accountStatus = 1;
            return SOAP_OK;
        });
    struct Case {
        uint32_t port;
        uint32_t picked;
        const char* privateAddress;
    };
    // The third case leaves a picked port of 41234 in place although 6600 is configured, which
    // shows that a picked port counts only when the configured one is 0.
    for (const Case& c : {Case{0, 0, ""}, Case{0, 41234, "127.0.0.2:41234|127.0.0.3:41234"},
                          Case{6600, 41234, "127.0.0.2:6600|127.0.0.3:6600"}}) {
        SCOPED_TRACE(std::to_string(c.port) + " picked " + std::to_string(c.picked));
        // The client is the same in all three rounds, so the port has to be worked out at each
        // logon and not once at construction.
        user.port = c.port;
        user.setPickedTCPPort(c.picked);
        // Without this the second round would find two entries and still compare the first one.
        announced.clear();
        EXPECT_NO_THROW(client->logon());
        ASSERT_EQ(announced.size(), 1u);
        EXPECT_EQ(announced[0], c.privateAddress);
    }
}

// Covers three calls whose results depend on details of the reply: a pause that may be missing,
// lists that are partly extended and partly replaced, and an e-mail address that is trimmed before
// it is sent.
TEST_F(Replies, PushPausesPermissionListsAndEmailLookups) {
    // -2 tells the handler to leave the pause out. It cannot be -1, because that is what the
    // client returns for a missing pause.
    std::atomic<int> pause{-2};
    server->on<cv__GetPushActivitiesType>([&](SuperNodeCall& call, const cv__GetPushActivitiesType&,
                                              cv__GetPushActivitiesResponseType& response) {
        if (pause.load() != -2) {
            // Allocated in the call's own context, so the value lives until the reply has been
            // written and is released with that context.
            response.pause = static_cast<int*>(soap_malloc(call.context(), sizeof(int)));
            *response.pause = pause.load();
        }
        return SOAP_OK;
    });
    std::vector<SuperNodePushItem> items;
    EXPECT_EQ(client->getPushActivities(items), -1);
    // A pause of 0 that was sent must stay distinct from one that was not, hence 0 here and -1
    // above.
    pause = 0;
    EXPECT_EQ(client->getPushActivities(items), 0);
    pause = 30000;
    EXPECT_EQ(client->getPushActivities(items), 30000);

    server->on<cv__GetMyPermissionsType>(
        [](SuperNodeCall&, const cv__GetMyPermissionsType&, cv__GetMyPermissionsResponseType& response) {
            response.pending = {"p1"};
            response.pendingEmails = {"p1@example.org"};
            response.blocked = {"b1"};
            response.accepted = {"a1", "a2"};
            response.acceptedPK = {"K1", "K2"};
            return SOAP_OK;
        });
    // Every list starts with an old entry, which shows how each is treated: the three id lists are
    // extended, while the e-mails and the keys are replaced.
    std::vector<UniqueID> pending{UniqueID("old")}, blocked{UniqueID("oldb")}, accepted{UniqueID("olda")};
    std::vector<std::string> emails{"old@example.org"}, keys{"OLDK"};
    client->getMyPermissions(pending, emails, blocked, accepted, keys);
    EXPECT_EQ(pending, (std::vector<UniqueID>{UniqueID("old"), UniqueID("p1")}));
    EXPECT_EQ(emails, std::vector<std::string>{"p1@example.org"});
    EXPECT_EQ(blocked, (std::vector<UniqueID>{UniqueID("oldb"), UniqueID("b1")}));
    EXPECT_EQ(accepted, (std::vector<UniqueID>{UniqueID("olda"), UniqueID("a1"), UniqueID("a2")}));
    // Only this reply's keys are left, so they match the accepted ids by index only if that list
    // was empty before. Here K1 belongs to a1, which stands at index 1 behind "olda".
    EXPECT_EQ(keys, (std::vector<std::string>{"K1", "K2"}));

    std::vector<std::string> asked;
    std::mutex lock;
    server->on<cv__GetBuddiesByEmailType>([&](SuperNodeCall&, const cv__GetBuddiesByEmailType& request,
                                              cv__GetBuddiesByEmailResponseType& response) {
        std::lock_guard<std::mutex> guard(lock);
        asked.insert(asked.end(), request.email.begin(), request.email.end());
        // A plain lookup must not carry an invitation.
        EXPECT_EQ(request.inviteMessage, nullptr);
        response.buddy = {"bob", "carol"};
        return SOAP_OK;
    });
    std::vector<UniqueID> found{UniqueID("kept")};
    {
        LogFileCapture log(2);
        // Blanks alone count as no address: the call logs a message and returns without asking the
        // server, as the count of 0 below confirms.
        client->getBackupBuddiesFromEmail("  ", found);
        EXPECT_THAT(log.messages(), testing::Contains("Tried to lookup buddies using empty e-mail"));
    }
    EXPECT_EQ(requestsOf("GetBuddiesByEmail"), 0u);
    // The blank, the tab and the line break around the address are removed before it is sent. The
    // buddies found are added behind the one already in the list.
    client->getBackupBuddiesFromEmail(" \tbob@example.org\r\n", found);
    EXPECT_EQ(asked, std::vector<std::string>{"bob@example.org"});
    EXPECT_EQ(found, (std::vector<UniqueID>{UniqueID("kept"), UniqueID("bob"), UniqueID("carol")}));
}

// Each handler spoils its reply in one respect. The table pairs the call with the error it must
// raise and with a check that the caller's data still has its old value.
TEST_F(Replies, BrokenOrHostileRepliesChangeNothing) {
    struct Case {
        const char* what;
        std::function<void()> call;
        std::string message; // "" for InvalidArgException of the id or address readers
        std::function<void()> unchanged;
    };
    server->on<cv__RecoverKeysType>(
        [](SuperNodeCall& call, const cv__RecoverKeysType&, cv__RecoverKeysResponseType& response) {
            // The keys are all present, and that is the point: a client that stored them one by
            // one before noticing the missing e-mail would leave the user with half of a new
            // identity.
            response.publicKey = call.text("NEWPUB");
            response.fileKey = response.filenameKey = response.privateKey = call.text("x|y");
            return SOAP_OK; // no e-mail
        });
    server->on<cv__DoesBuddyExistType>(
        [](SuperNodeCall&, const cv__DoesBuddyExistType&, cv__DoesBuddyExistResponseType& response) {
            response.result = true; // and no details
            return SOAP_OK;
        });
    server->on<cv__InitiateRDHPPunchType>([](SuperNodeCall& call, const cv__InitiateRDHPPunchType& request,
                                             cv__InitiateRDHPPunchResponseType& response) {
        // Success is claimed in both variants. For "noaddress" the address is missing, for any
        // other buddy it is present but cannot be parsed.
        response.result = true;
        if (request.dest != "noaddress")
            response.address = call.text("not an address");
        return SOAP_OK;
    });
    server->on<cv__GetMyPermissionsType>(
        [](SuperNodeCall&, const cv__GetMyPermissionsType&, cv__GetMyPermissionsResponseType& response) {
            // The valid id comes first, so the reader has already accepted one entry when it meets
            // the malformed one.
            response.accepted = {"good", "Bad Id!"};
            return SOAP_OK;
        });
    server->on<cv__GetMyBuddiesType>(
        [](SuperNodeCall& call, const cv__GetMyBuddiesType&, cv__GetMyBuddiesResponseType& response) {
            cv__BuddyDetails* details = soap_new_cv__BuddyDetails(call.context());
            details->id = "bob";
            // Ports end at 65535.
            details->address = "1.2.3.4:99999"; // a port out of range
            details->localAddress = "";
            details->rdhpServerAddress = details->rdhpClientAddress = "0.0.0.0:0";
            response.details.push_back(details);
            return SOAP_OK;
        });
    // This value, the e-mail "before" and the single list entry are the old contents that the
    // checks below look for.
    IPAddressAndPort punchAddress("10.0.0.9", 1234);
    SuperNodeBuddyDetails existing;
    existing.email = "before";
    std::vector<SuperNodeBuddyDetails> buddies(1);
    const std::vector<Case> cases = {
        {"keys without the e-mail", [&] { client->recoverKeys(); }, "Assertion failed.",
         [&] {
             EXPECT_EQ(user.getPublicKey(), "PUB");
             EXPECT_EQ(user.getFileKey(), std::string(32, 'f'));
         }},
        {"a buddy that exists without details", [&] { client->doesBackupAppExist("bob", existing); },
         "Assertion failed.", [&] { EXPECT_EQ(existing.email, "before"); }},
        {"a punch without an address", [&] { client->initiateRDHPPunch("noaddress", punchAddress); },
         "Assertion failed.", [&] { EXPECT_EQ(punchAddress, IPAddressAndPort("10.0.0.9", 1234)); }},
        {"a punch address that is none", [&] { client->initiateRDHPPunch("bob", punchAddress); }, "",
         [&] { EXPECT_EQ(punchAddress, IPAddressAndPort("10.0.0.9", 1234)); }},
        {"a malformed id among the accepted",
         [&] {
             // Throwaway lists: this case checks only that the reply is refused, so its unchanged
             // step is empty.
             std::vector<UniqueID> p, b, a;
             std::vector<std::string> e, k;
             client->getMyPermissions(p, e, b, a, k);
         },
         "", [] {}},
        {"a buddy's port out of range", [&] { client->getMyBuddies({UniqueID("bob")}, buddies); }, "",
         [&] { EXPECT_EQ(buddies.size(), 1u); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Without a message the type alone is checked, as InvalidArgException; otherwise the exact
        // message of a general Exception.
        if (c.message.empty())
            EXPECT_THROW(c.call(), InvalidArgException);
        else
            EXPECT_EXCEPTION_MESSAGE(c.call(), Exception, c.message);
        // Runs directly after its own call. The punch address is shared by two cases, so the
        // second one relies on the first having left it alone.
        c.unchanged();
    }
}

// Makes the same call twice, first with the public key missing from the reply and then with
// everything there. An incomplete reply is answered with false and not with an exception.
TEST_F(Replies, ProxyConnectNeedsEveryPartOfTheReply) {
    std::atomic<bool> complete{false};
    server->on<cv__InitiateProxyConnectType>([&](SuperNodeCall& call, const cv__InitiateProxyConnectType&,
                                                 cv__InitiateProxyConnectResponseType& response) {
        response.proxyBuddy = call.text("relay");
        response.token = call.text(Cryptography::base64Encode("tok\x01"));
        response.address = call.text("192.0.2.1:6600,6601");
        if (complete)
            response.publicKey = call.text("RELAYKEY");
        return SOAP_OK;
    });
    // The four results start with values the server never sends, so a partial write by the failed
    // call would show.
    bytes token = "unchanged";
    UniqueID proxy("nobody");
    AddressEntry address{"0.0.0.1", {1}};
    std::string key = "old";
    EXPECT_FALSE(client->initiateProxyConnect("bob", token, proxy, address, key));
    EXPECT_EQ(token, "unchanged");
    EXPECT_EQ(proxy, UniqueID("nobody"));
    EXPECT_EQ(address.host, "0.0.0.1");
    EXPECT_EQ(key, "old");
    complete = true;
    EXPECT_TRUE(client->initiateProxyConnect("bob", token, proxy, address, key));
    // The reply carried the token as Base64; the caller receives the raw bytes, including the last
    // one, which is not printable.
    EXPECT_EQ(token, "tok\x01");
    EXPECT_EQ(proxy, UniqueID("relay"));
    EXPECT_EQ(address, (AddressEntry{"192.0.2.1", {6600, 6601}}));
    EXPECT_EQ(key, "RELAYKEY");
}

// Follows five steps in order: a failure, a success, a repeat that is held back, and the other
// role. Each step depends on the state the one before left in the client.
TEST_F(Replies, RdhpRegistrationBacksOffPerRoleAndOnlyAfterSuccess) {
    std::atomic<int> failures{1};
    std::vector<std::string> tokens;
    std::mutex lock;
    server->on<cv__RegisterRDHPAddressType>([&](SuperNodeCall& call,
                                                const cv__RegisterRDHPAddressType& request,
                                                cv__RegisterRDHPAddressResponseType& response) {
        // fetch_sub returns the value from before the subtraction: the first request sees 1 and
        // fails, the next sees 0 and goes through, as do all later ones.
        if (failures.fetch_sub(1) > 0)
            return soap_receiver_fault(call.context(), "busy", nullptr);
        std::lock_guard<std::mutex> guard(lock);
        // Only requests that succeed get this far, so two tokens are expected although three
        // requests arrive.
        tokens.push_back(request.token);
        response.result = true;
        return SOAP_OK;
    });
    EXPECT_THROW(client->registerRDHPAddress(true), NetworkException);
    EXPECT_TRUE(client->registerRDHPAddress(true));  // sent: the failure set no back-off
    EXPECT_TRUE(client->registerRDHPAddress(true));  // backed off
    EXPECT_TRUE(client->registerRDHPAddress(false)); // the other role is sent
    // Four calls but three requests: the failed one, its retry and the one for the other role. The
    // held-back call returned true without asking the server.
    EXPECT_EQ(requestsOf("RegisterRDHPAddress"), 3u);
    ASSERT_EQ(tokens.size(), 2u);
    // Eight raw bytes, Base64 on the wire, and drawn anew for each registration.
    EXPECT_EQ(Cryptography::base64Decode(tokens[0]).size(), 8u);
    EXPECT_NE(tokens[0], tokens[1]);
}

// Plays the remote side with a listener for each case. Only exactly "hello" passes: an extra line
// break, a shortened word and a refused connection must all give false.
TEST_F(Replies, OutgoingTcpTestWantsExactlyHello) {
    struct Case {
        std::string sent;
        bool listening;
        bool expected;
    };
    const std::vector<Case> cases = {
        {"hello", true, true}, {"hello\n", true, false}, {"hel", true, false}, {"", false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sent);
        int listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        socklen_t length = sizeof address;
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
        // Set anew in each round, because the kernel picks a different port for each listener and
        // the client looks it up when it is called.
        TCP_DEFAULT_SERVER_PORT = ntohs(address.sin_port);
        std::thread server;
        if (c.listening) {
            ::listen(listener, 1);
            // Captures the listener and the case by reference. That holds because the thread is
            // joined before the round ends.
            server = std::thread([&] {
                int connection = ::accept(listener, nullptr, nullptr);
                if (connection < 0)
                    return;
                ::send(connection, c.sent.data(), c.sent.size(), MSG_NOSIGNAL);
                // Kept open until the client has judged what it got.
                char byte;
                (void)::recv(connection, &byte, 1, 0);
                ::close(connection);
            });
        } else {
            ::close(listener);
            // Marks the descriptor as closed, so the end of the round does not close the number a
            // second time, when it might already belong to something else.
            listener = -1;
        }
        EXPECT_EQ(client->outgoingTcpConnectTest(), c.expected);
        if (server.joinable())
            server.join();
        if (listener >= 0)
            ::close(listener);
    }
}

// Takes two ordinary accounts through the remaining calls in one story, from stored locations and
// buddy details to pushes and the end of the friendship. The steps build on each other, so moving
// a logon or an addBuddy changes what later checks find.
TEST_F(SuperNodeTest, OtherLocationsBuddyDetailsAndTheRestOfTheAccountCalls) {
    Client alice = createAccount("alice", L"pw");
    Client bob = createAccount("bob", L"pw");
    bob.superNode->logon();
    const std::vector<OtherBackupLocation> locations = {
        {1, UniqueID("!fs_alice_1"), "<FileSystemLocation name=\"a b\"></FileSystemLocation>\n"},
        {3, UniqueID("!export_alice_2"), "<FileSystemLocation></FileSystemLocation>\n"},
        // Without an identifier the request carries no locID attribute.
        {2, UniqueID(), "<FileSystemLocation></FileSystemLocation>\n"}};
    alice.superNode->setOtherBackupLocations(locations);
    std::vector<OtherBackupLocation> read;
    alice.superNode->getOtherBackupLocations(read);
    ASSERT_EQ(read.size(), 3u);
    // Order, type and id must survive as well as the XML, whose quotes and angle brackets have to
    // be escaped on the way and restored.
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(read[i].type, locations[i].type);
        EXPECT_EQ(read[i].locID, locations[i].locID);
        EXPECT_EQ(read[i].xml, locations[i].xml);
    }
    size_t sets = 0;
    for (const auto& request : server->received()) {
        if (request.operation != "SetOtherBackupLocations")
            continue;
        ++sets;
        // Looks at the raw bytes, because a parsed request could not tell an absent attribute from
        // an empty one.
        EXPECT_NE(request.bytes.find("locID=\"!fs_alice_1\""), std::string::npos) << request.bytes;
        EXPECT_EQ(request.bytes.find("locID=\"\""), std::string::npos) << request.bytes;
    }
    EXPECT_EQ(sets, 1u);
    EXPECT_EQ(manager.count("dispatchPendingSuperNodeMail"), 1u);

    SuperNodeBuddyDetails details;
    ASSERT_TRUE(alice.superNode->doesBackupAppExist("bob", details));
    EXPECT_EQ(details.id, UniqueID("bob"));
    EXPECT_EQ(details.address, (AddressEntry{"127.0.0.1", {6600}}));
    EXPECT_EQ(details.localAddress, (AddressEntries{AddressEntry{"127.0.0.2", {6600}}}));
    EXPECT_EQ(details.rdhpServerAddress, IPAddressAndPort("0.0.0.0", 0));
    EXPECT_EQ(details.getPublicKey(), bob.user->getPublicKey());
    EXPECT_EQ(details.protocolVersion, "1.9.3");
    // A buddy that does not exist gives false and leaves the details as they were, so a caller
    // must look at the result before using them.
    details.email = "kept";
    EXPECT_FALSE(alice.superNode->doesBackupAppExist("nobody", details));
    EXPECT_EQ(details.email, "kept");

    alice.superNode->addBuddy("bob");
    // Three blank entries go in and one real one comes out: this call replaces the list, unlike
    // getMyPermissions, which extends its id lists.
    std::vector<SuperNodeBuddyDetails> buddies(3);
    alice.superNode->getAllMyBuddies(buddies);
    ASSERT_EQ(buddies.size(), 1u);
    EXPECT_EQ(buddies[0].id, UniqueID("bob"));
    Client kim = createAccount("kim", L"pw"); // never called since: not online
    EXPECT_TRUE(alice.superNode->isBuddyOnline("bob"));
    EXPECT_FALSE(alice.superNode->isBuddyOnline("kim"));
    EXPECT_FALSE(alice.superNode->recoverChatKey().empty());
    // The key is kept by the server and not made up for each request, so two calls agree.
    EXPECT_EQ(alice.superNode->recoverChatKey(), alice.superNode->recoverChatKey());
    alice.superNode->logon();
    EXPECT_TRUE(alice.superNode->initiateConnectionReverse("bob", "token-bytes"));
    EXPECT_EQ(accounts->queuedActivities("bob"), 2u); // the buddy request and the reverse connection
    std::vector<SuperNodePushItem> items;
    bob.superNode->getPushActivities(items);
    // The pushes arrive in the order they were queued: the buddy request first, then the reverse
    // connection.
    ASSERT_EQ(items.size(), 2u);
    EXPECT_TRUE(items[0].pendingPermissions.has_value());
    ASSERT_TRUE(items[1].doConnectionReverse.has_value());
    EXPECT_EQ(items[1].doConnectionReverse->buddy, UniqueID("alice"));
    EXPECT_EQ(items[1].doConnectionReverse->token, "token-bytes");
    alice.superNode->removeBuddy("bob");
    alice.superNode->getAllMyBuddies(buddies);
    EXPECT_TRUE(buddies.empty());
    EXPECT_THROW(alice.superNode->addBuddy("nobody"), UnknownLoginException);
}

namespace {
// The RDHP host's registration datagram: the user's id and the token, each after its length in
// two bytes, low byte first.
std::string registrationDatagram(const UniqueID& user, const bytes& token) {
    // For the id "alice" and a token of 8 bytes this gives 05 00, the five letters, 08 00 and the
    // token, 17 bytes in all.
    std::string datagram;
    for (const std::string& item : {user.toString(), std::string(token)}) {
        // Low byte first, then the high byte on the next line, whatever the byte order of the
        // machine. Two bytes can describe up to 65535 bytes.
        datagram += static_cast<char>(item.size() & 0xff);
        datagram += static_cast<char>(item.size() >> 8);
        datagram += item;
    }
    return datagram;
}

void sendToLoopback(int socket, uint16_t port, const std::string& datagram) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    ::sendto(socket, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

// Plays the RDHP host: the moment the registration starts, one datagram of the id and the token
// goes to the server's registration port from a UDP socket of its own.
class DatagramOnStart : public RDHPRegistrationPackets {
public:
    // Binds the socket at once instead of leaving that to the first send, so ownPort is known and
    // the test can compare it with the address the server recorded.
    explicit DatagramOnStart(uint16_t serverPort) : serverPort(serverPort) {
        socket = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length);
        ownPort = ntohs(address.sin_port);
    }
    ~DatagramOnStart() override { ::close(socket); }
    // The datagram is already sent when the work is created, so the work itself has nothing left
    // to do.
    class Idle : public Work {
    public:
        void doWork() override {}
    };
    // Called by the client when a registration starts. The new work is handed to the caller and no
    // pointer to it is kept here.
    Work* createRegistrationPacketWork(const UniqueID& user, bool, const bytes& token) override {
        if (send)
            sendToLoopback(socket, serverPort, registrationDatagram(user, token));
        return new Idle;
    }
    void deactivate(Work*) override { ++deactivated; }
    uint16_t serverPort;
    int socket = -1;
    uint16_t ownPort = 0;
    // Turned off by the test to play a host whose packets never reach the server.
    bool send = true;
    int deactivated = 0;
};

} // namespace

namespace {
// Plays the RDHP host whose burst of packets is still being sent when the registration ends: the
// burst's one datagram reaches the server's registration port as it starts, and it goes on until
// the test lets it end. Notes when its work object is freed.
class HeldBurst : public RDHPRegistrationPackets {
public:
    // Holds a reference to its HeldBurst and writes to it even from the destructor, so the
    // HeldBurst has to outlive every burst it made.
    class Burst : public Work {
    public:
        Burst(HeldBurst& owner, std::string datagram) : owner(owner), datagram(std::move(datagram)) {}
        ~Burst() override { owner.freed = true; }
        void doWork() override {
            // Sent before running is set, so whoever sees running also knows that the datagram is
            // on its way.
            sendToLoopback(owner.socket, owner.serverPort, datagram);
            owner.running = true;
            // Deaf to interruption, as a burst between two of its packets is to the destroyer.
            while (!owner.release.load())
                Platform::sleepMs(1);
        }

    private:
        HeldBurst& owner;
        std::string datagram;
    };
    // Left unbound: the kernel assigns a port at the first send, and the test does not need to
    // know it.
    explicit HeldBurst(uint16_t serverPort) : serverPort(serverPort) {
        socket = ::socket(AF_INET, SOCK_DGRAM, 0);
    }
    ~HeldBurst() override { ::close(socket); }
    Work* createRegistrationPacketWork(const UniqueID& user, bool, const bytes& token) override {
        Work* work = new Burst(*this, registrationDatagram(user, token));
        // Remembered so the test can watch the work while it runs. The pointer is valid only as
        // long as release has not been set.
        made = work;
        return work;
    }
    // Does nothing on purpose: only release ends the burst, so the test alone decides when.
    void deactivate(Work*) override {}
    uint16_t serverPort;
    int socket = -1;
    std::atomic<Work*> made{nullptr};
    // Set on one thread and read on another, hence atomic.
    std::atomic<bool> running{false}, release{false}, freed{false};
};

// Supplies a work manager that is really started, since the burst has to run on a thread of its
// own while the registering thread waits for it.
class RunningWorkManager : public RecordingRoot {
public:
    RunningWorkManager() { manager.start(); }
    WorkManager* getWorkManager() override { return &manager; }
    WorkManager manager{nullptr, 1};
};
} // namespace

// At shutdown the registering thread is interrupted while the packets' burst is still going: the
// destroy stops waiting for the burst, and the burst's work is freed once it ends instead of being
// left to nobody.
TEST_F(SuperNodeTest, ARegistrationInterruptedWhileItsPacketsAreSentFreesTheirWorkOnceTheyEnd) {
    Client alice = createAccount("alice", L"pw");
    RunningWorkManager withManager;
    setRootObjectRequests(&withManager);
    HeldBurst packets(accounts->registrationPort());
    setRDHPRegistrationPackets(&packets);
    // Long enough that the server's answer can only be due to the datagram and not to its wait
    // running out.
    accounts->setRegistrationWait(std::chrono::milliseconds(60000));
    // Shared with the thread through a plain pointer, so it must stay alive until returned is set;
    // the test waits for that before it ends.
    struct Registration {
        SuperNode* superNode;
        std::atomic<bool> result{false};
        std::atomic<bool> returned{false};
    } registration{alice.superNode.get()};
    const uint32_t id = Thread::startThread(
        [](void* argument) {
            auto* r = static_cast<Registration*>(argument);
            try {
                r->result = r->superNode->registerRDHPAddress(true);
            } catch (std::exception&) {
            }
            // Set last and also after an exception, so once it is true the result is final. A
            // failed call leaves the result false.
            r->returned = true;
        },
        &registration, PRIORITY_NORMAL, "registration");
    // The server answers once the burst's datagram came; the call then stops the burst and waits.
    ASSERT_TRUE(eventually([&] { return packets.running.load(); }));
    Work* burst = packets.made.load();
    ASSERT_NE(burst, nullptr);
    // The burst can be read here because it cannot end before release is set. The stop request
    // shows that the registering thread has reached the point of ending the packets.
    ASSERT_TRUE(eventually([&] { return burst->params.isStopRequested(); }));
    Thread::interrupt(id);
    // The destroy gave up: the work left the manager while its run still goes.
    ASSERT_TRUE(eventually([&] { return !withManager.manager.isRegistered(burst); }));
    // The work has left the manager but its run has not ended; freeing it now would pull it away
    // from under the running thread.
    EXPECT_FALSE(packets.freed.load());
    packets.release = true;
    ASSERT_TRUE(eventually([&] { return registration.returned.load(); }));
    // The server had already accepted the registration, so the interruption during the clean-up
    // does not turn it into a failure.
    EXPECT_TRUE(registration.result.load());
    // Checked without waiting: the work has to be freed by the time the call has returned.
    EXPECT_TRUE(packets.freed.load()) << "the burst's work was left to nobody";
    EXPECT_EQ(withManager.manager.getRunningWorks(), 0);
    // Both globals point at locals of this test and must be reset before those go out of scope.
    setRDHPRegistrationPackets(nullptr);
    setRootObjectRequests(&root);
}

// Exercises three services the server offers beside its web service: the hello port for outgoing
// TCP, the UDP port that learns a host's address, and the check that connects back to the client.
TEST_F(SuperNodeTest, TheServersHelperPortsHelloRegistrationAndConnectBack) {
    Client alice = createAccount("alice", L"pw");
    TCP_DEFAULT_SERVER_PORT = accounts->helloPort();
    EXPECT_TRUE(alice.superNode->outgoingTcpConnectTest());

    WithWorkManager withManager;
    setRootObjectRequests(&withManager);
    DatagramOnStart packets(accounts->registrationPort());
    setRDHPRegistrationPackets(&packets);
    EXPECT_TRUE(alice.superNode->registerRDHPAddress(true));
    // The client has to end the packets itself once the server has answered, and exactly once.
    EXPECT_EQ(packets.deactivated, 1);
    SuperNodeBuddyDetails details;
    ASSERT_TRUE(alice.superNode->doesBackupAppExist("alice", details));
    // Registering with true fills in the client address with the port the datagram came from. The
    // server address belongs to the other role and stays unset.
    EXPECT_EQ(details.rdhpClientAddress, IPAddressAndPort("127.0.0.1", packets.ownPort));
    EXPECT_EQ(details.rdhpServerAddress, IPAddressAndPort());
    packets.send = false;
    // Shortened so that the server gives up on the missing datagram after 50 ms.
    accounts->setRegistrationWait(std::chrono::milliseconds(50));
    // Uses the other role, because the first has just succeeded and would be held back, returning
    // true without asking the server.
    EXPECT_FALSE(alice.superNode->registerRDHPAddress(false)); // no datagram came
    setRDHPRegistrationPackets(nullptr);
    setRootObjectRequests(&root);

    // The connection check reaches back to the first port the logon announced.
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    ::listen(listener, 4);
    // Must come before the logon, which is what tells the server the port to try.
    alice.user->port = ntohs(address.sin_port);
    alice.superNode->logon();
    // Nobody accepts the connection, and nobody has to: the kernel completes the handshake for a
    // listening socket.
    EXPECT_TRUE(alice.superNode->amIReachable());
    ::close(listener);
    // There was no new logon, so the server tries the same port again and now finds it closed.
    EXPECT_FALSE(alice.superNode->amIReachable());
}

// Follows one brokered connection from all three sides: alice gets the relay's data as the reply
// to her call, while the relay and bob each learn of it through a push. The shared token ties the
// three together.
TEST_F(SuperNodeTest, AProxyConnectionIsBrokeredThroughAThirdUserWhoOffersIt) {
    Client alice = createAccount("alice", L"pw");
    Client bob = createAccount("bob", L"pw");
    Client relay = createAccount("relay", L"pw");
    // All three must be logged on before the brokering, since the address alice receives for the
    // relay is the one from its logon.
    for (Client* client : {&alice, &bob, &relay})
        client->superNode->logon();
    // Gives the refused call something to leave unchanged: without a relay on offer it returns
    // false and the token still reads "none".
    bytes token = "none";
    UniqueID proxy;
    AddressEntry address;
    std::string key;
    EXPECT_FALSE(
        alice.superNode->initiateProxyConnect("bob", token, proxy, address, key)); // nobody offers it
    EXPECT_EQ(token, "none");
    relay.superNode->setProxyConnectStatus(static_cast<int32_t>(ProxyMode::ANYONE), 0, 4);
    ASSERT_TRUE(alice.superNode->initiateProxyConnect("bob", token, proxy, address, key));
    EXPECT_EQ(proxy, UniqueID("relay"));
    EXPECT_EQ(key, relay.user->getPublicKey());
    EXPECT_EQ(address, (AddressEntry{"127.0.0.1", {6600}}));
    // The length of the decoded token, not of its Base64 form.
    EXPECT_EQ(token.size(), 16u);

    std::vector<SuperNodePushItem> hosted, asked;
    relay.superNode->getPushActivities(hosted);
    ASSERT_EQ(hosted.size(), 1u);
    ASSERT_TRUE(hosted[0].hostProxyConnect.has_value());
    EXPECT_EQ(hosted[0].hostProxyConnect->sender, UniqueID("alice"));
    // The relay is given the key of the receiving side, which is bob's, together with the sender's
    // id.
    EXPECT_EQ(hosted[0].hostProxyConnect->recvPK, bob.user->getPublicKey());
    EXPECT_EQ(hosted[0].hostProxyConnect->token, token);
    bob.superNode->getPushActivities(asked);
    ASSERT_EQ(asked.size(), 1u);
    ASSERT_TRUE(asked[0].doProxyConnect.has_value());
    EXPECT_EQ(asked[0].doProxyConnect->sourceBuddy, UniqueID("alice"));
    EXPECT_EQ(asked[0].doProxyConnect->proxyBuddy, UniqueID("relay"));
    // The same token on both sides: bob's matches alice's just as the relay's does above.
    EXPECT_EQ(asked[0].doProxyConnect->token, token);
    // The last step of the exchange names the token and the relay. Nothing is read back; the call
    // only has to go through without an exception.
    alice.superNode->reportProxyConnectResult(token, "relay", true);
}
