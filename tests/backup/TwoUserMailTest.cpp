// Two users, each an installation of its own in a child program, against the central server's
// stand-in on loopback: permissions asked and answered, mail kept by the server while its
// receiver is stopped, deletions told by mail to a buddy that is offline, changes made while the
// server is down and sent once it is back, and a disk location that a fresh installation gets
// back from the server. The stand-in keeps its accounts in a file, so that it can be stopped and
// started again on its port.

#include "BackupTestSupport.h"
#include "support/KillChild.h"
#include "platform/TextConversion.h"
#include "supernode/SuperNodeFixture.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <gmock/gmock.h>
#include <memory>
#include <set>

namespace Velmora {
namespace {

namespace fs = std::filesystem;

std::string withoutLineEnds(std::string text) {
    std::erase(text, '\n');
    std::erase(text, '\r');
    return text;
}

// One user's installation: a child program answering one line for each command.
class Installation {
public:
    Installation(const fs::path& data, const std::string& user, bool create)
        : child(arguments(data, user, create), true) {}
    // The first line: "started", or what went wrong.
    std::string started() { return child.nextLine(); }
    // The answer to the command, without its "ok " (an error answer is returned whole).
    std::string ask(const std::string& command) {
        if (!child.send(command))
            return "error: the installation does not read its input";
        const std::string answer = child.nextLine();
        return answer.rfind("ok ", 0) == 0 ? answer.substr(3) : answer;
    }
    // Stops the program as the user would; its exit code.
    int quit() {
        child.send("quit");
        return child.wait();
    }

private:
    static std::vector<std::string> arguments(const fs::path& data, const std::string& user, bool create) {
        fs::create_directories(data);
        std::vector<std::string> out = {CORVANE_MAIL_USER_CHILD,    data.string(), SUPERNODE_ADDRESS,
                                        SSL_CERT_PEM_FILE.toUTF8(), user,          user + "-pw"};
        if (create)
            out.push_back("create");
        return out;
    }
    Testing::KillChild child;
};

class TwoUserMailTest : public Testing::SuperNodeTest {
protected:
    void SetUp() override {
        SuperNodeTest::SetUp();
        // The fixture's server forgets its accounts when it stops: this one keeps them in a file.
        keyAndCertificate = certificates.serverKeyAndCertificate("server", "DNS:localhost,IP:127.0.0.1");
        server.reset();
        accounts.reset();
        startServer(0);
        SUPERNODE_ADDRESS = "127.0.0.1:" + std::to_string(server->port());
    }

    void startServer(uint16_t port) {
        server = std::make_unique<StandIns::SuperNodeStandIn>(
            StandIns::SuperNodeStandIn::Tls{keyAndCertificate}, "127.0.0.1", port);
        accounts =
            std::make_unique<StandIns::SuperNodeAccounts>(*server, (folder.path() / "accounts.db").string());
    }
    void stopServer() {
        // The connections end before the accounts that their handlers use.
        server.reset();
        accounts.reset();
    }
    std::vector<std::string> operationsSince(size_t start) {
        std::vector<std::string> out;
        const auto received = server->received();
        for (size_t i = start; i < received.size(); ++i)
            if (received[i].operation != "GET")
                out.push_back(received[i].operation);
        return out;
    }
    std::vector<std::string> mailTo(const std::string& id) {
        std::vector<std::string> out;
        for (const auto& mail : accounts->mailTo(id))
            out.push_back(mail.source + " " + std::to_string(mail.type));
        return out;
    }
    // The server's records of the user, read through a client of its own.
    Client readerOf(const std::string& id) {
        Client reader = makeClient();
        EXPECT_TRUE(reader.user->recoverExistingUser(UniqueID(id), Platform::fromUTF8(id + "-pw")));
        return reader;
    }
    static std::vector<std::string> idsOf(const std::vector<SuperNodeBuddyDetails>& buddies) {
        std::vector<std::string> out;
        for (const SuperNodeBuddyDetails& buddy : buddies)
            out.push_back(buddy.id.toString());
        return out;
    }

    Testing::TempDir folder;
    std::string keyAndCertificate;
};

TEST_F(TwoUserMailTest, TwoInstallationsTradePermissionsMailAndDeletionsThroughTheServer) {
    auto alice = std::make_unique<Installation>(folder.path() / "alice", "alice", true);
    ASSERT_EQ(alice->started(), "started");
    auto bob = std::make_unique<Installation>(folder.path() / "bob", "bob", true);
    ASSERT_EQ(bob->started(), "started");
    const std::string bobsKey = bob->ask("key");
    ASSERT_GT(bobsKey.size(), 100u) << bobsKey;

    // Bob asks alice for permission; she is asked, answers yes, and the server records it and
    // hands her bob's key.
    EXPECT_EQ(bob->ask("addbuddy alice"), "");
    EXPECT_EQ(alice->ask("permissions"), "1 ask bob bob@example.org");
    EXPECT_EQ(alice->ask("answer bob yes"), "1 " + bobsKey);
    {
        Client reader = readerOf("alice");
        std::vector<UniqueID> pending, blocked, accepted;
        std::vector<std::string> pendingEmails, acceptedKeys;
        reader.superNode->getMyPermissions(pending, pendingEmails, blocked, accepted, acceptedKeys);
        EXPECT_TRUE(pending.empty());
        EXPECT_TRUE(blocked.empty());
        ASSERT_EQ(accepted, std::vector<UniqueID>{UniqueID("bob")});
        EXPECT_EQ(withoutLineEnds(acceptedKeys.at(0)), bobsKey);
    }
    // Each learns of the other as a buddy from the server; alice asks bob in turn, and he agrees.
    EXPECT_EQ(alice->ask("addbuddy bob"), "");
    EXPECT_EQ(alice->ask("handshake"), "1 ");
    EXPECT_EQ(bob->ask("handshake"), "1 ask alice alice@example.org");
    EXPECT_EQ(bob->ask("answer alice yes"), "1 " + alice->ask("key"));
    EXPECT_THAT(alice->ask("locations"), testing::HasSubstr("bob"));
    EXPECT_THAT(bob->ask("locations"), testing::HasSubstr("alice"));

    // With alice stopped, bob sends her two texts around a request for the list of his chunks
    // that she holds. The server keeps them, oldest first.
    EXPECT_EQ(alice->ask("hold bob kept"), "");
    EXPECT_EQ(alice->quit(), 0);
    alice.reset();
    EXPECT_EQ(bob->ask("send alice 36 first"), "");
    EXPECT_EQ(bob->ask("send alice 15"), "");
    EXPECT_EQ(bob->ask("send alice 36 second"), "");
    EXPECT_THAT(mailTo("alice"), testing::ElementsAre("bob 36", "bob 15", "bob 36"));

    // Alice starts again: her mail pass handles them oldest first, once each, and answers the
    // request with the one chunk she holds for bob.
    alice = std::make_unique<Installation>(folder.path() / "alice", "alice", false);
    ASSERT_EQ(alice->started(), "started");
    EXPECT_EQ(alice->ask("handshake"), "1 ");
    EXPECT_EQ(alice->ask("mail"),
              "1 Message received from bob:\\n\\nfirst|Message received from bob:\\n\\nsecond");
    EXPECT_TRUE(mailTo("alice").empty());
    EXPECT_EQ(alice->ask("outbox"), "0");
    EXPECT_THAT(mailTo("bob"), testing::ElementsAre("alice 38"));
    // Bob's location of alice takes the answer: it now records the chunk she listed.
    EXPECT_EQ(bob->ask("records alice kept"), "0");
    EXPECT_EQ(bob->ask("mail"), "1 ");
    EXPECT_EQ(bob->ask("records alice kept"), "1");
    EXPECT_TRUE(mailTo("bob").empty());

    // Bob holds a chunk of alice's file and a chunk of carol's file of the same name; alice's
    // location of bob learns of hers the same way.
    EXPECT_EQ(bob->ask("hold alice doc"), "");
    EXPECT_EQ(bob->ask("hold carol doc"), "");
    EXPECT_EQ(alice->ask("send bob 15"), "");
    EXPECT_EQ(bob->ask("mail"), "1 ");
    EXPECT_EQ(alice->ask("mail"), "1 ");
    EXPECT_EQ(alice->ask("records bob doc"), "1");

    // Alice deletes the file while bob is offline: the request goes to him by mail and her
    // records of it go at once.
    EXPECT_EQ(bob->quit(), 0);
    bob.reset();
    EXPECT_EQ(alice->ask("deleterun doc"), "");
    EXPECT_EQ(alice->ask("records bob doc"), "0");
    EXPECT_EQ(alice->ask("outbox"), "0");
    EXPECT_THAT(mailTo("bob"), testing::ElementsAre("alice 17"));
    // Bob's next start deletes alice's chunks only.
    bob = std::make_unique<Installation>(folder.path() / "bob", "bob", false);
    ASSERT_EQ(bob->started(), "started");
    EXPECT_EQ(bob->ask("handshake"), "1 ");
    EXPECT_EQ(bob->ask("holds alice doc"), "1");
    EXPECT_EQ(bob->ask("mail"), "1 ");
    EXPECT_EQ(bob->ask("holds alice doc"), "0");
    EXPECT_EQ(bob->ask("holds carol doc"), "1");
    EXPECT_TRUE(mailTo("bob").empty());

    EXPECT_EQ(bob->quit(), 0);
    EXPECT_EQ(alice->quit(), 0);
}

TEST_F(TwoUserMailTest, ChangesMadeWhileTheServerIsDownGoInOrderOnceItIsBack) {
    Client carol = createAccount("carol", L"carol-pw");
    Installation alice(folder.path() / "alice", "alice", true);
    ASSERT_EQ(alice.started(), "started");
    carol.superNode->addBuddy("alice");
    EXPECT_EQ(alice.ask("permissions"), "1 ask carol carol@example.org");
    EXPECT_EQ(alice.ask("answer carol yes"), "1 " + withoutLineEnds(carol.user->getPublicKey()));
    EXPECT_EQ(alice.ask("addbuddy carol"), "");
    EXPECT_EQ(alice.ask("handshake"), "1 ");
    EXPECT_THAT(alice.ask("locations"), testing::HasSubstr("carol"));

    // The server goes down; alice removes carol as a buddy, then blocks her.
    const uint16_t port = server->port();
    stopServer();
    EXPECT_EQ(alice.ask("removebuddy carol"), "");
    EXPECT_THAT(alice.ask("locations"), testing::Not(testing::HasSubstr("carol")));
    EXPECT_EQ(alice.ask("permit carol no"), "0 ");
    EXPECT_EQ(alice.ask("mail"), "0 ");
    // Both changes wait, with the mail for carol that each made.
    EXPECT_EQ(alice.ask("outbox"), "4");

    // Back on the same port: one pass sends both, in the order they were made.
    startServer(port);
    EXPECT_EQ(alice.ask("mail"), "1 ");
    // The two changes first, in the order they were made; then, in one call, the mail for carol
    // that waited with them: her copies of alice's files are to go, and alice holds none of hers.
    EXPECT_THAT(operationsSince(0),
                testing::ElementsAre("RemoveBuddy", "SetBuddyPermission", "SendMessages", "GetMyMessages"));
    EXPECT_THAT(mailTo("carol"), testing::ElementsAre("alice 18", "alice 38"));
    EXPECT_EQ(alice.ask("outbox"), "0");
    Client reader = readerOf("alice");
    std::vector<SuperNodeBuddyDetails> buddies;
    reader.superNode->getAllMyBuddies(buddies);
    EXPECT_THAT(idsOf(buddies), testing::Not(testing::Contains("carol")));
    std::vector<UniqueID> pending, blocked, accepted;
    std::vector<std::string> pendingEmails, acceptedKeys;
    reader.superNode->getMyPermissions(pending, pendingEmails, blocked, accepted, acceptedKeys);
    EXPECT_EQ(blocked, std::vector<UniqueID>{UniqueID("carol")});
    EXPECT_TRUE(accepted.empty());
    // A later pass has nothing left to send.
    const size_t before = server->received().size();
    EXPECT_EQ(alice.ask("mail"), "1 ");
    EXPECT_THAT(operationsSince(before), testing::ElementsAre("GetMyMessages"));
    EXPECT_EQ(alice.quit(), 0);
}

TEST_F(TwoUserMailTest, ADiskLocationComesBackToAFreshInstallationWhileTheServerKeepsIt) {
    const fs::path disk = folder.path() / "disk";
    fs::create_directories(disk);
    std::string id;
    {
        Installation alice(folder.path() / "alice", "alice", true);
        ASSERT_EQ(alice.started(), "started");
        id = alice.ask("adddisk " + disk.string() + " Disk");
        ASSERT_EQ(id.rfind("!fs", 0), 0u) << id;
        EXPECT_EQ(alice.ask("synclocations"), "1");
        EXPECT_EQ(alice.quit(), 0);
    }
    auto onServer = [&] {
        Client reader = readerOf("alice");
        std::vector<OtherBackupLocation> locations;
        reader.superNode->getOtherBackupLocations(locations);
        std::vector<std::string> ids;
        for (const OtherBackupLocation& location : locations)
            ids.push_back(location.locID.toString());
        return ids;
    };
    EXPECT_THAT(onServer(), testing::ElementsAre(id));

    // A fresh installation of the same account, with a data folder of its own.
    Installation fresh(folder.path() / "alice-again", "alice", false);
    ASSERT_EQ(fresh.started(), "started");
    EXPECT_THAT(fresh.ask("locations"), testing::Not(testing::HasSubstr(id)));
    EXPECT_EQ(fresh.ask("synclocations"), "1");
    EXPECT_THAT(fresh.ask("locations"), testing::HasSubstr(id));
    // The rebuilt location is the disk itself: its folder holds its data file.
    EXPECT_EQ(fresh.ask("connect " + id), "1");
    EXPECT_THAT(onServer(), testing::ElementsAre(id));
    // And it stays there after another pass.
    EXPECT_EQ(fresh.ask("synclocations"), "1");
    EXPECT_THAT(onServer(), testing::ElementsAre(id));
    EXPECT_EQ(fresh.quit(), 0);
}

// The disk's records go as soon as the file is deleted; its chunk files wait in the folder until
// the disk can be reached again, and the first slot run then deletes them.
TEST_F(TwoUserMailTest, FilesDeletedWhileTheDiskIsOutOfReachLeaveItAtTheNextSlotRunAfterItsReturn) {
    const fs::path disk = folder.path() / "disk";
    const fs::path away = folder.path() / "disk-unplugged";
    const fs::path home = folder.path() / "home";
    fs::create_directories(disk);
    fs::create_directories(home);
    const std::string kept = (home / "kept").string(), removed = (home / "removed").string();
    std::ofstream(kept, std::ios::binary) << Testing::randomBytes(2 * CHUNK_SIZE + 100, 1);
    std::ofstream(removed, std::ios::binary) << Testing::randomBytes(2 * CHUNK_SIZE + 100, 2);
    auto chunkFiles = [](const fs::path& root) {
        std::set<std::string> found;
        for (const auto& entry : fs::recursive_directory_iterator(root))
            if (entry.is_regular_file() && entry.path().extension() != ".db" &&
                entry.path().extension() != ".xml" &&
                entry.path().filename().string().find("index.db") == std::string::npos)
                found.insert(fs::relative(entry.path(), root).string());
        return found;
    };

    Installation alice(folder.path() / "alice", "alice", true);
    ASSERT_EQ(alice.started(), "started");
    const std::string id = alice.ask("adddisk " + disk.string() + " Disk");
    ASSERT_EQ(id.rfind("!fs", 0), 0u) << id;
    EXPECT_EQ(alice.ask("backupfile " + kept), "");
    EXPECT_EQ(alice.ask("backupfile " + removed), "");
    EXPECT_NE(alice.ask("slot"), "0");
    EXPECT_EQ(alice.ask("filerecords " + id + " " + kept), "1");
    ASSERT_EQ(alice.ask("filerecords " + id + " " + removed), "1");
    const std::set<std::string> both = chunkFiles(disk);
    ASSERT_EQ(both.size(), 6u);

    // The disk is unplugged: its ping finds it gone. The deletion waits in the outbox for it and
    // the records of the file go at once.
    fs::rename(disk, away);
    EXPECT_EQ(alice.ask("connect " + id), "0");
    EXPECT_EQ(alice.ask("deletefile " + removed), "");
    EXPECT_EQ(alice.ask("filerecords " + id + " " + removed), "0");
    EXPECT_EQ(alice.ask("filerecords " + id + " " + kept), "1");
    EXPECT_EQ(alice.ask("outbox"), "1");
    EXPECT_EQ(chunkFiles(away), both);
    // Nothing of it goes to the central server.
    EXPECT_EQ(alice.ask("mail"), "1 ");
    EXPECT_EQ(alice.ask("outbox"), "1");

    // Plugged in again: the next slot run deletes the file's chunks from it and only those.
    fs::rename(away, disk);
    EXPECT_EQ(alice.ask("connect " + id), "1");
    alice.ask("slot");
    EXPECT_EQ(alice.ask("outbox"), "0");
    const std::set<std::string> left = chunkFiles(disk);
    EXPECT_EQ(left.size(), 3u);
    EXPECT_TRUE(std::includes(both.begin(), both.end(), left.begin(), left.end()));
    EXPECT_EQ(alice.ask("filerecords " + id + " " + kept), "1");
    EXPECT_EQ(alice.quit(), 0);
}

} // namespace
} // namespace Velmora
