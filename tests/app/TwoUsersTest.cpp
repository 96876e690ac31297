// Three users of one computer, each started with the README's one command (./run.sh over the build
// the tests run, CORVANE_BUILD_DIR, so that nothing is built here): the first user's run brings up
// the central server's stand-in; the second and third users, other uids with homes of their own,
// run the same command and share it, since it is the one serving. Their records start with the
// same default ports, and each new one, finding them taken by the programs already running, takes
// free ones and tells the server. The first two become buddies and back up to each other; the
// third then starts beside both without a clash.
//
// The defaults are free ports of the test's choosing, the same for the three: a record keeps the
// ports its set-up took, which stay free only while nothing else takes them before its program
// starts, and with the shipped defaults the installations of another run of this test (or a
// Corvane in use on the machine) would take the very same ones in between.
//
// What one user can read of another's files matters here (the certificate published, the accounts
// private), so the other users are real unprivileged accounts, made for the test and removed
// after it: that needs root, as CI runs. The accounts are made the way a first start makes them,
// with the root object in a forked child of the test as that user (ProgramHomes), since the
// set-up wizard needs a display.

#include "root/VelmoraClass.h"
#include "runtime/UniqueID.h"
#include "supernode/User.h"
#include "support/AccountSetUp.h"
#include "support/ChildProcess.h"
#include "support/Eventually.h"
#include "support/ProgramHomes.h"
#include "support/ReachableBuild.h"
#include "support/RunningProgram.h"
#include "support/StandInGuard.h"
#include "support/TempDir.h"
#include "watch/BackupSets.h"
#include "watch/FileWatcher.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace Velmora {
namespace {

namespace fs = std::filesystem;
using Testing::ProgramHome;
using Testing::RunningProgram;
using Testing::StandInGuard;
using Testing::TempDir;
using Testing::valueOf;

// A user account of the computer's, made for the test and removed with it.
struct ComputerUser {
    explicit ComputerUser(const std::string& wanted) {
        for (int attempt = 0; attempt < 20 && uid == static_cast<uid_t>(-1); ++attempt) {
            // Another test may hold the account files' lock for a moment.
            if (std::system(
                    ("useradd -M -N -g nogroup -s /usr/sbin/nologin " + wanted + " 2>/dev/null").c_str()) ==
                0) {
                name = wanted;
                if (const passwd* entry = ::getpwnam(wanted.c_str())) {
                    uid = entry->pw_uid;
                    gid = entry->pw_gid;
                }
            } else {
                ::usleep(200000);
            }
        }
    }
    ~ComputerUser() {
        if (name.empty())
            return;
        for (int attempt = 0; attempt < 20; ++attempt) {
            if (std::system(("userdel " + name + " 2>/dev/null").c_str()) == 0 || !::getpwnam(name.c_str()))
                break;
            ::usleep(200000);
        }
    }
    ComputerUser(const ComputerUser&) = delete;
    ComputerUser& operator=(const ComputerUser&) = delete;
    std::string name;
    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);
};

// What the user's process is: this test's own user, or another one, with the build as that user
// reaches it.
struct Runner {
    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);
    const Testing::ReachableBuild* build = nullptr;
    bool other() const { return uid != static_cast<uid_t>(-1); }
};

// Runs the body in a forked child as the user (the root object's child is forked from there), with
// the program folder that user can read.
int asUser(const Runner& runner, const std::function<int()>& body) {
    if (!runner.other())
        return body();
    return Testing::runInChild([&] {
        if (::setgroups(0, nullptr) != 0 || ::setgid(runner.gid) != 0 || ::setuid(runner.uid) != 0)
            return 125;
        if (runner.build)
            ::setenv("CORVANE_BIN_DIR", runner.build->bin().c_str(), 1);
        return body();
    });
}

void giveTo(const fs::path& folder, const Runner& runner) {
    if (!runner.other())
        return;
    ASSERT_EQ(::lchown(folder.c_str(), runner.uid, runner.gid), 0);
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        ASSERT_EQ(::lchown(entry.path().c_str(), runner.uid, runner.gid), 0) << entry.path();
}

// The settings a user might add beforehand: the backups come within a test's time and nothing
// reaches out of the machine. The run script adds the central server's.
void writeTimings(const ProgramHome& home, const std::string& defaultPorts) {
    fs::create_directories(home.folder());
    std::ofstream(home.folder() / "constants.xml")
        << "<constants>\n"
        << defaultPorts
        << "  <CHAT_SERVER_ADDRESS>127.0.0.1:1</CHAT_SERVER_ADDRESS>\n"
           "  <STARTUP_RDHP_ADDRESS_REG>0</STARTUP_RDHP_ADDRESS_REG>\n"
           "  <STARTUP_SEND_REC_MAIL>0</STARTUP_SEND_REC_MAIL>\n"
           "  <STARTUP_CHECK_CONNECTIVITY>0</STARTUP_CHECK_CONNECTIVITY>\n"
           "  <USE_IS_BUDDY_ONLINE_FEATURE>0</USE_IS_BUDDY_ONLINE_FEATURE>\n"
           "  <BACKUPMANAGER_DISPATCH_PAUSE>50</BACKUPMANAGER_DISPATCH_PAUSE>\n"
           "  <SNAPSHOT_BACK_OFF_MS>100</SNAPSHOT_BACK_OFF_MS>\n"
           "  <NON_AUTODELETE_CACHE_SNAPSHOT_TIMEOUT_MS>100</NON_AUTODELETE_CACHE_SNAPSHOT_TIMEOUT_MS>\n"
           "  <AUTODELETE_CACHE_SNAPSHOT_TIMEOUT_MS>100</AUTODELETE_CACHE_SNAPSHOT_TIMEOUT_MS>\n"
           "  <WATCH_FAIL_RETRY_MS>100</WATCH_FAIL_RETRY_MS>\n"
           "</constants>\n";
}

// The ports a record keeps, read from its User.xml.
struct Ports {
    std::string tcp, rdhpServer, rdhpClient, autogenerate;
};
Ports portsOf(const ProgramHome& home) {
    const std::string record = TempDir::read(home.folder() / "User.xml");
    auto attribute = [&](const std::string& name) {
        std::smatch found;
        return std::regex_search(record, found, std::regex(" " + name + "=\"([^\"]*)\"")) ? found[1].str()
                                                                                          : std::string("?");
    };
    return {attribute("port"), attribute("rdhpServerPort"), attribute("rdhpClientPort"),
            attribute("autogenerateRDHPPorts")};
}

// One file of random bytes, more than one chunk, written as an editor saves it.
std::string writeDocument(const ProgramHome& home, const std::string& name, unsigned seed,
                          const Runner& runner) {
    std::string content(3 * 1024 * 1024 + 777, '\0');
    std::mt19937 random(seed);
    for (char& byte : content)
        byte = static_cast<char>(random());
    const fs::path part = home.watched() / (name + ".part");
    std::ofstream(part, std::ios::binary) << content;
    if (runner.other()) {
        EXPECT_EQ(::chown(part.c_str(), runner.uid, runner.gid), 0);
    }
    fs::rename(part, home.watched() / name);
    return content;
}

TEST(TwoUsers, TheRunScriptSharesOneCentralServerAndNewInstallationsTakeFreePorts) {
    const char* bin = std::getenv("CORVANE_BIN_DIR");
    const char* data = std::getenv("CORVANE_TEST_DATA");
    ASSERT_NE(bin, nullptr);
    ASSERT_NE(data, nullptr);
    if (::geteuid() != 0)
        GTEST_SKIP() << "the other users of the computer are accounts made for the test, which needs root";
    if (std::system("command -v openssl >/dev/null 2>&1") != 0 || !fs::exists(std::string(bin) + "/xdelta3"))
        GTEST_SKIP() << "openssl, xdelta3 or the wrapper is missing";
    const std::string script = (fs::path(data) / "../../run.sh").lexically_normal().string();
    ASSERT_TRUE(fs::exists(script)) << script;

    const std::string suffix = std::to_string(::getpid());
    ComputerUser bobsAccount("cvbob" + suffix), carolsAccount("cvcarol" + suffix);
    ASSERT_TRUE(bobsAccount.uid != static_cast<uid_t>(-1) && carolsAccount.uid != static_cast<uid_t>(-1))
        << "useradd failed";

    TempDir root;
    // The other users reach their homes below it, and the build where the checkout's folder is
    // closed to them.
    fs::permissions(root.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    const Testing::ReachableBuild bobsBuild(root, bobsAccount.uid, bobsAccount.gid),
        carolsBuild(root, carolsAccount.uid, carolsAccount.gid);
    for (const auto* build : {&bobsBuild, &carolsBuild})
        if (!build->unreachable().empty())
            GTEST_SKIP() << build->unreachable();
    ProgramHome alice(root, "alice", "alice"), bob(root, "bob", "bob"), carol(root, "carol", "carol");
    const Runner asAlice, asBob{bobsAccount.uid, bobsAccount.gid, &bobsBuild},
        asCarol{carolsAccount.uid, carolsAccount.gid, &carolsBuild};
    const std::vector<std::pair<ProgramHome*, const Runner*>> users = {
        {&alice, &asAlice}, {&bob, &asBob}, {&carol, &asCarol}};
    // The RDHP defaults come with the offset of the machine's address, which the test's probe
    // record shows as the program's own does.
    const int32_t offset = User(true, nullptr).rdhpServerPort - RDHP_DEFAULT_SERVER_PORT;
    const uint32_t tcpDefault = Testing::freeLoopbackPort(), serverDefault = Testing::freeLoopbackPort(),
                   clientDefault = Testing::freeLoopbackPort();
    ASSERT_TRUE(tcpDefault != 0 && serverDefault != 0 && clientDefault != 0);
    const std::string defaultPorts =
        "  <TCP_DEFAULT_SERVER_PORT>" + std::to_string(tcpDefault) + "</TCP_DEFAULT_SERVER_PORT>\n" +
        "  <RDHP_DEFAULT_SERVER_PORT>" + std::to_string(static_cast<int32_t>(serverDefault) - offset) +
        "</RDHP_DEFAULT_SERVER_PORT>\n" + "  <RDHP_DEFAULT_CLIENT_PORT>" +
        std::to_string(static_cast<int32_t>(clientDefault) - offset) + "</RDHP_DEFAULT_CLIENT_PORT>\n";
    for (auto [home, runner] : users) {
        home->defaultPorts = true;
        writeTimings(*home, defaultPorts);
        fs::create_directories(home->watched());
        giveTo(home->path, *runner);
    }
    // The stand-in's port: the README's 7443 may be taken here, so a free one, the same for all.
    const uint32_t port = Testing::freeLoopbackPort();
    ASSERT_NE(port, 0u);
    const fs::path aliceState = alice.path / "data/corvane-standin";
    StandInGuard standIn(aliceState / "standin.pid", "/tmp/corvane-standin-0-" + std::to_string(port));
    // Only the README's command, with its data folder found through HOME and XDG_DATA_HOME.
    auto environment = [&](const ProgramHome& home, const Runner& runner) {
        return std::map<std::string, std::string>{
            {"HOME", home.path.string()},
            {"DISPLAY", ""},
            {"WAYLAND_DISPLAY", ""},
            {"CORVANE_BUILD_DIR", runner.build ? runner.build->build().string()
                                               : (fs::path(bin) / "..").lexically_normal().string()},
            {"CORVANE_STANDIN_PORT", std::to_string(port)},
        };
    };
    auto run = [&](const ProgramHome& home, const Runner& runner) {
        return runner.other()
                   ? std::make_unique<RunningProgram>(home.path, std::vector<std::string>{},
                                                      runner.build->runScript().string(),
                                                      environment(home, runner), runner.uid, runner.gid)
                   : std::make_unique<RunningProgram>(home.path, std::vector<std::string>{}, script,
                                                      environment(home, runner));
    };
    // The first run of each user: no account yet, and no display to make one on.
    auto firstRun = [&](const ProgramHome& home, const Runner& runner) {
        EXPECT_EQ(run(home, runner)->wait(), 2) << home.err();
        return home.err();
    };
    // The account made as the set-up wizard makes it, as that user; then the body (nonzero: failed).
    auto setUp = [&](const ProgramHome& home, const Runner& runner,
                     const std::function<int(VelmoraClass&)>& body) {
        return asUser(runner, [&] { return Testing::withRootObject(home, body); });
    };
    auto watchDocuments = [](const ProgramHome& home) {
        BackupSets::Changes changes = fileWatcher->getBackupSets().makeChanges();
        if (changes.addDir(FilePath(home.watched().string())) != BackupSets::AR_ADDED)
            return 11;
        changes.applyChanges(false, nullptr);
        // Every change is a new version at once.
        fileWatcher->globalBackupResolutionSec = 0;
        return 0;
    };
    auto accounts = [&](const std::string& id) {
        return valueOf(aliceState / "accounts.sqlite",
                       "SELECT privateAddress FROM accounts WHERE id = '" + id + "'");
    };

    // Alice's run starts the stand-in and publishes its certificate, and only that, for others.
    const std::string aliceFirst = firstRun(alice, asAlice);
    EXPECT_NE(aliceFirst.find("run.sh: started the central-server stand-in on https://127.0.0.1:" +
                              std::to_string(port)),
              std::string::npos)
        << aliceFirst;
    const fs::path published = standIn.published / "certificate.pem";
    ASSERT_TRUE(fs::is_regular_file(published));
    EXPECT_EQ(TempDir::read(published), TempDir::read(aliceState / "certificate.pem"));
    EXPECT_EQ(fs::status(published).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                  fs::perms::others_read);
    EXPECT_EQ(TempDir::read(published).find("PRIVATE KEY"), std::string::npos);
    ASSERT_EQ(setUp(alice, asAlice, [](VelmoraClass&) { return 0; }), 0) << alice.log();
    const Ports alicesPorts = portsOf(alice);
    auto alicesProgram = run(alice, asAlice);
    ASSERT_TRUE(alicesProgram->waitUntilRunning()) << alice.err() << alice.log();

    // Bob's run uses Alice's stand-in; his account is made there while Alice's program holds her
    // ports, his defaults among them, and his record moves to free ones.
    const std::string bobFirst = firstRun(bob, asBob);
    EXPECT_NE(bobFirst.find("run.sh: using the central-server stand-in of user root already serving on "
                            "https://127.0.0.1:" +
                            std::to_string(port) + ", named in " + (bob.folder() / "constants.xml").string()),
              std::string::npos)
        << bobFirst;
    EXPECT_EQ(TempDir::read(bob.path / "data/corvane-standin/certificate.pem"),
              TempDir::read(aliceState / "certificate.pem"));
    // Alice's accounts stay hers: Bob can read neither them nor her stand-in's key.
    EXPECT_EQ(asUser(asBob,
                     [&] {
                         return std::ifstream(aliceState / "accounts.sqlite").good() ||
                                        std::ifstream(aliceState / "key-and-certificate.pem").good()
                                    ? 1
                                    : 0;
                     }),
              0);
    ASSERT_EQ(setUp(bob, asBob,
                    [&](VelmoraClass&) {
                        if (!globalUser->allowBuddyPermission(UniqueID("alice")))
                            return 10;
                        globalUser->tellServerOfNewBuddy(UniqueID("alice"));
                        return watchDocuments(bob);
                    }),
              0)
        << "10 alice not allowed, 11 not watched\n"
        << bob.log();
    const Ports bobsPorts = portsOf(bob);
    // Moved up from the defaults the three share, each server within the moves a new one makes.
    auto movedUpFrom = [](const std::string& kept, uint32_t fallback) {
        const long port = std::strtol(kept.c_str(), nullptr, 10);
        return port > static_cast<long>(fallback) && port <= static_cast<long>(fallback) + 200;
    };
    auto expectMoved = [&](const Ports& ports) {
        EXPECT_TRUE(movedUpFrom(ports.tcp, tcpDefault)) << ports.tcp << " from " << tcpDefault;
        EXPECT_TRUE(movedUpFrom(ports.rdhpServer, serverDefault))
            << ports.rdhpServer << " from " << serverDefault;
        EXPECT_TRUE(movedUpFrom(ports.rdhpClient, clientDefault))
            << ports.rdhpClient << " from " << clientDefault;
    };
    expectMoved(bobsPorts);
    EXPECT_NE(bobsPorts.tcp, alicesPorts.tcp);
    EXPECT_NE(bobsPorts.rdhpServer, alicesPorts.rdhpServer);
    EXPECT_NE(bobsPorts.rdhpClient, alicesPorts.rdhpClient);

    // Alice takes Bob as her buddy too, between two runs of her program.
    EXPECT_EQ(alicesProgram->stop(SIGTERM), 0) << alice.err();
    ASSERT_EQ(setUp(alice, asAlice,
                    [&](VelmoraClass&) {
                        if (!globalUser->allowBuddyPermission(UniqueID("bob")))
                            return 10;
                        globalUser->tellServerOfNewBuddy(UniqueID("bob"));
                        return watchDocuments(alice);
                    }),
              0)
        << "10 bob not allowed, 11 not watched\n"
        << alice.log();
    alicesProgram = run(alice, asAlice);
    ASSERT_TRUE(alicesProgram->waitUntilRunning()) << alice.err() << alice.log();
    auto bobsProgram = run(bob, asBob);
    ASSERT_TRUE(bobsProgram->waitUntilRunning()) << bob.err() << bob.log();
    // Bob's program told the server where it listens: the port his record took.
    EXPECT_TRUE(
        Testing::eventually([&] { return accounts("bob").find(":" + bobsPorts.tcp) != std::string::npos; },
                            std::chrono::milliseconds(60000)))
        << accounts("bob");

    // Each one's new document reaches the other's program whole.
    const std::string fromAlice = writeDocument(alice, "alice.bin", 5, asAlice);
    const std::string fromBob = writeDocument(bob, "bob.bin", 7, asBob);
    auto sentTo = [](const ProgramHome& owner, const std::string& buddy) {
        return Testing::rowsOf(owner.database(),
                               "SELECT COUNT(*), MAX(MAXCHUNKS) FROM STOREDFILES WHERE BUDDY = '" + buddy +
                                   "' AND VERSION = 0");
    };
    auto heldFor = [](const ProgramHome& holder, const std::string& owner) {
        return Testing::rowsOf(holder.database(), "SELECT COUNT(*), MAX(MAXCHUNKS) FROM RECEIVEDFILES WHERE "
                                                  "WF_OWNER = '" +
                                                      owner + "' AND VERSION = 0");
    };
    auto complete = [](const Testing::Rows& rows) {
        return rows.size() == 1 && !rows[0][1].empty() && rows[0][0] == rows[0][1] && rows[0][0] != "0";
    };
    EXPECT_TRUE(Testing::eventually(
        [&] {
            return complete(sentTo(alice, "bob")) && complete(heldFor(bob, "alice")) &&
                   complete(sentTo(bob, "alice")) && complete(heldFor(alice, "bob"));
        },
        std::chrono::milliseconds(300000)))
        << "alice at bob "
        << valueOf(alice.database(), "SELECT COUNT(*) FROM STOREDFILES WHERE BUDDY = 'bob'")
        << ", bob at alice "
        << valueOf(bob.database(), "SELECT COUNT(*) FROM STOREDFILES WHERE BUDDY = 'alice'")
        << "\n--- alice ---\n"
        << alice.log() << "\n--- bob ---\n"
        << bob.log();
    // Each holds the other's chunks in its own share, as files of its own user.
    for (const auto& [holder, owner, runner] :
         {std::tuple{&bob, "alice", &asBob}, std::tuple{&alice, "bob", &asAlice}}) {
        SCOPED_TRACE(holder->id);
        const auto held =
            Testing::rowsOf(holder->database(), std::string("SELECT ACTUALFILE FROM RECEIVEDFILES "
                                                            "WHERE WF_OWNER = '") +
                                                    owner + "'");
        EXPECT_FALSE(held.empty());
        for (const auto& row : held) {
            EXPECT_EQ(row[0].rfind((holder->folder() / "OtherPeoplesFiles").string(), 0), 0u) << row[0];
            struct stat info {};
            ASSERT_EQ(::stat(row[0].c_str(), &info), 0) << row[0];
            EXPECT_EQ(info.st_uid, runner->other() ? runner->uid : ::geteuid()) << row[0];
        }
    }
    EXPECT_FALSE(fromAlice.empty() || fromBob.empty());

    // Each one's connection check passes on this one computer, the server, the way in to the
    // program's buddy server and the way out, bob's too, whose buddy port moved off alice's.
    for (const auto& [home, runner] : {std::pair{&alice, &asAlice}, std::pair{&bob, &asBob}}) {
        SCOPED_TRACE(home->id);
        const int outcome = asUser(*runner, [home = home] {
            return Testing::connectionCheck(home->folder().string(),
                                            (home->path / "config/Corvane/secret.key").string());
        });
        EXPECT_EQ(outcome, Testing::SERVER_FOUND | Testing::INCOMING | Testing::OUTGOING) << home->log();
    }

    // Carol, a third user, starts beside both: her record moves off the ports theirs hold, and her
    // program runs and tells the server.
    const std::string carolFirst = firstRun(carol, asCarol);
    EXPECT_NE(carolFirst.find("run.sh: using the central-server stand-in of user root already serving on"),
              std::string::npos)
        << carolFirst;
    ASSERT_EQ(setUp(carol, asCarol, [](VelmoraClass&) { return 0; }), 0) << carol.log();
    const Ports carolsPorts = portsOf(carol);
    expectMoved(carolsPorts);
    {
        auto carolsProgram = run(carol, asCarol);
        ASSERT_TRUE(carolsProgram->waitUntilRunning()) << carol.err() << carol.log();
        EXPECT_TRUE(Testing::eventually(
            [&] { return accounts("carol").find(":" + carolsPorts.tcp) != std::string::npos; },
            std::chrono::milliseconds(60000)))
            << accounts("carol");
        EXPECT_EQ(carol.err().find("is already taken"), std::string::npos) << carol.err();
        EXPECT_EQ(carolsProgram->stop(SIGTERM), 0) << carol.err();
    }
    for (const auto& [name, mine, theirs] :
         {std::tuple{"alice", alicesPorts, carolsPorts}, std::tuple{"bob", bobsPorts, carolsPorts}}) {
        SCOPED_TRACE(name);
        EXPECT_NE(mine.tcp, theirs.tcp);
        EXPECT_NE(mine.rdhpServer, theirs.rdhpServer);
        EXPECT_NE(mine.rdhpClient, theirs.rdhpClient);
    }
    EXPECT_EQ(bobsProgram->stop(SIGTERM), 0) << bob.err();
    EXPECT_EQ(alicesProgram->stop(SIGTERM), 0) << alice.err();
}

} // namespace
} // namespace Velmora
