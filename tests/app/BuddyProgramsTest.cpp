// Two users' programs back each other up as users run them: each `corvane` a child process with
// folders of its own, both accounts at the central server's stand-in (its own program, over TLS),
// made buddies there. A file in the folder Alice watches reaches Bob's share over loopback TCP by
// the programs' own works; both programs are stopped and started again; then Alice's local copy
// is gone and her data folder, loaded with the real core, brings the file back from Bob byte for
// byte.
//
// The accounts are made the way a first start makes them: the root object in a forked child of
// the test, with a scripted set-up that creates the account at the stand-in. The programs have no
// command for a restore, so the restore runs the same way: the root object on Alice's data folder
// in a forked child, while Bob's program serves. The test process starts no thread of its own, so
// its forked children may start the core's.

#include "backup/RecoverFiles.h"
#include "backup/UserInterface.h"
#include "platform/Settings.h"
#include "root/VelmoraClass.h"
#include "supernode/User.h"
#include "support/AccountSetUp.h"
#include "support/Eventually.h"
#include "support/LoopbackOnly.h"
#include "support/ProgramHomes.h"
#include "support/RunningProgram.h"
#include "support/TempDir.h"
#include "support/TestCertificates.h"
#include "watch/Chunk.h"
#include "watch/Version.h"
#include "watch/WatchedFiles.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace Velmora {
namespace {

namespace fs = std::filesystem;
using Testing::ProgramHome;
using Testing::RunningProgram;
using Testing::TempDir;
using Testing::valueOf;
using Testing::withRootObject;

// Alice's file reaches Bob's program; with the whole road, both restart and the file comes back
// from Bob. The extra settings go into both programs' constants.xml.
void aliceBacksUpToBob(const std::string& extraConstants, bool wholeRoad) {
    const char* bin = std::getenv("CORVANE_BIN_DIR");
    ASSERT_NE(bin, nullptr);
    TempDir root;
    Testing::TestCertificates certificates;
    Testing::StandInProgram standIn(root, certificates);
    ASSERT_NE(standIn.port, 0u);
    ProgramHome alice(root, "alice", "alice");
    ProgramHome bob(root, "bob", "bob");
    ASSERT_NE(alice.port, 0u);
    ASSERT_NE(bob.port, 0u);
    for (const ProgramHome* home : {&alice, &bob})
        Testing::writeProgramConstants(root, *home, standIn.port, certificates, extraConstants);

    ASSERT_EQ(Testing::makeBuddies(alice, bob), 0)
        << "1 bob, 10 not allowed, 11 not watched, 12 bob refused\n"
        << alice.log() << bob.log();

    // More than one chunk, nothing that compresses away.
    std::string content(5 * 1024 * 1024 + 12345, '\0');
    std::mt19937 random(31);
    for (char& byte : content)
        byte = static_cast<char>(random());

    const fs::path aliceDatabase = alice.folder() / "corvane.db";
    const fs::path bobDatabase = bob.folder() / "corvane.db";
    // What Alice's records say Bob holds of her file's first version, and what Bob's share index
    // says it holds for Alice, each as its number of chunks and the version's chunk count.
    auto storedAtBob = [&] {
        return Testing::rowsOf(aliceDatabase,
                               "SELECT COUNT(*), MAX(MAXCHUNKS) FROM STOREDFILES WHERE BUDDY = 'bob' "
                               "AND VERSION = 0");
    };
    auto heldForAlice = [&] {
        return Testing::rowsOf(bobDatabase,
                               "SELECT COUNT(*), MAX(MAXCHUNKS) FROM RECEIVEDFILES WHERE WF_OWNER = 'alice' "
                               "AND VERSION = 0");
    };
    auto complete = [](const std::vector<std::vector<std::string>>& rows) {
        return rows.size() == 1 && !rows[0][1].empty() && rows[0][0] == rows[0][1] && rows[0][0] != "0";
    };
    {
        RunningProgram bobsProgram(bob.path, {});
        ASSERT_TRUE(bobsProgram.waitUntilRunning()) << bob.err() << bob.log();
        RunningProgram alicesProgram(alice.path, {});
        ASSERT_TRUE(alicesProgram.waitUntilRunning()) << alice.err() << alice.log();
        // A new file in the watched folder, written as an editor saves it.
        {
            std::ofstream(alice.watched() / "report.bin.part", std::ios::binary) << content;
            fs::rename(alice.watched() / "report.bin.part", alice.watched() / "report.bin");
        }
        // Alice's program learns Bob from the server, archives the file and sends every chunk of
        // it; Bob's share then holds them, each a file of its own.
        ASSERT_TRUE(Testing::eventually([&] { return complete(storedAtBob()) && complete(heldForAlice()); },
                                        std::chrono::milliseconds(240000)))
            << "watched files " << valueOf(aliceDatabase, "SELECT COUNT(*) FROM WATCHEDFILES")
            << ", versions " << valueOf(aliceDatabase, "SELECT COUNT(*) FROM VERSIONS")
            << ", chunks recorded at bob "
            << valueOf(aliceDatabase, "SELECT COUNT(*) FROM STOREDFILES WHERE BUDDY = 'bob'") << "\n"
            << alice.log() << "\n--- bob ---\n"
            << bob.log();
        const auto held =
            Testing::rowsOf(bobDatabase, "SELECT ACTUALFILE FROM RECEIVEDFILES WHERE WF_OWNER = 'alice'");
        EXPECT_EQ(std::to_string(held.size()), heldForAlice()[0][1]);
        for (const auto& row : held) {
            SCOPED_TRACE(row[0]);
            EXPECT_TRUE(fs::is_regular_file(row[0]));
            EXPECT_EQ(fs::path(row[0]).string().rfind((bob.folder() / "OtherPeoplesFiles").string(), 0), 0u);
        }
        EXPECT_EQ(alicesProgram.stop(SIGTERM), 0) << alice.err();
        EXPECT_EQ(bobsProgram.stop(SIGTERM), 0) << bob.err();
    }
    if (!wholeRoad)
        return;
    for (const ProgramHome* home : {&alice, &bob})
        EXPECT_TRUE(fs::exists(home->folder() / "cleanshutdown")) << home->id;
    const std::vector<std::vector<std::string>> sent = storedAtBob();
    ASSERT_TRUE(complete(sent));

    // Both start again, and what was sent is still recorded on both sides.
    RunningProgram bobsProgram(bob.path, {});
    ASSERT_TRUE(bobsProgram.waitUntilRunning()) << bob.err() << bob.log();
    {
        RunningProgram alicesProgram(alice.path, {});
        ASSERT_TRUE(alicesProgram.waitUntilRunning()) << alice.err() << alice.log();
        EXPECT_FALSE(fs::exists(alice.folder() / "checkdoneonce")) << "a clean stop needs no checks";
        EXPECT_EQ(alicesProgram.stop(SIGTERM), 0) << alice.err();
    }
    EXPECT_EQ(storedAtBob(), sent);
    EXPECT_EQ(heldForAlice(), sent);

    // Alice's local copy goes; her data folder brings the file back from Bob's running program.
    const fs::path restored = alice.path / "restored/report.bin";
    const int result = withRootObject(alice, [&](VelmoraClass&) {
        std::vector<WatchedFile> files;
        WatchedFiles::getAllWatchedFiles(files, DBCV_COLUMNS);
        if (files.size() != 1 || files[0].getVersionCount() == 0)
            return 20;
        files[0].getVersion(0).deleteLocalCache();
        WatchedFile reread;
        if (!WatchedFiles::getWatchedFileForRun(files[0].getWatchedFileRun(), reread, DBCV_COLUMNS) ||
            !reread.getVersion(0).getFileData().empty())
            return 21;
        RecoverFiles restore(reread, 0, FilePath(restored.string()), nullptr);
        if (restore.getDownloadItems().size() != 1)
            return 22;
        if (!restore.run(nullptr).empty())
            return 23;
        return 0;
    });
    ASSERT_EQ(result, 0) << "20 no version, 21 local copy kept, 22 not a download, 23 restore problems, "
                            "142 timed out\n"
                         << alice.log();
    EXPECT_TRUE(TempDir::read(restored) == content) << "the restored file differs";
    EXPECT_EQ(bobsProgram.stop(SIGTERM), 0) << bob.err();
}

TEST(BuddyPrograms, AFileReachesTheBuddysProgramAndComesBackFromItAfterBothRestart) {
    const char* bin = std::getenv("CORVANE_BIN_DIR");
    ASSERT_NE(bin, nullptr);
    if (!fs::exists(std::string(bin) + "/xdelta3"))
        GTEST_SKIP() << "xdelta3 or the wrapper is missing";
    aliceBacksUpToBob("", true);
}

// Two installations on a machine without any network: each tells the central server its loopback
// address, and Alice's program reaches Bob's there. The address the server saw the call come from
// is left out (it is the loopback here, and a router's address elsewhere), so only the address an
// installation advertises for its own network can connect them.
TEST(BuddyPrograms, OnAMachineWithOnlyLoopbackTheProgramsReachEachOther) {
    const char* bin = std::getenv("CORVANE_BIN_DIR");
    ASSERT_NE(bin, nullptr);
    if (!fs::exists(std::string(bin) + "/xdelta3"))
        GTEST_SKIP() << "xdelta3 or the wrapper is missing";
    // The test process starts no thread: its children, the stand-in and the programs, share the
    // network of their own.
    std::string why;
    if (!Testing::enterLoopbackOnlyNetwork(why))
        GTEST_SKIP() << why;
    aliceBacksUpToBob("<DISABLE_TCP_PUBLIC_CONNECTIONS>true</DISABLE_TCP_PUBLIC_CONNECTIONS>", false);
}

// A lost computer: Alice's documents reach Bob's program; then a new installation on another
// computer takes over her account ("Use existing account"), learns her files from Bob's full chunk
// list while its program runs (they show as backed up: the folder counts the backups view and the
// restore wizard list), and restores every one of them from Bob alone, byte for byte, with each
// file's modification time and the mode a new file of the user gets.
TEST(BuddyPrograms, ANewInstallationOfTheAccountLearnsEveryFileFromTheBuddyAndRestoresThem) {
    const char* bin = std::getenv("CORVANE_BIN_DIR");
    ASSERT_NE(bin, nullptr);
    if (!fs::exists(std::string(bin) + "/xdelta3"))
        GTEST_SKIP() << "xdelta3 or the wrapper is missing";
    TempDir root;
    Testing::TestCertificates certificates;
    Testing::StandInProgram standIn(root, certificates);
    ASSERT_NE(standIn.port, 0u);
    ProgramHome alice(root, "alice", "alice");
    ProgramHome bob(root, "bob", "bob");
    ProgramHome newComputer(root, "new-computer", "alice");
    newComputer.takesOver = true;
    for (const ProgramHome* home : {&alice, &bob, &newComputer}) {
        ASSERT_NE(home->port, 0u);
        Testing::writeProgramConstants(root, *home, standIn.port, certificates);
    }
    ASSERT_EQ(Testing::makeBuddies(alice, bob), 0)
        << "1 bob, 10 not allowed, 11 not watched, 12 bob refused\n"
        << alice.log() << bob.log();

    // A few dozen files in two folders, one of several chunks, each with a time of its own.
    std::map<fs::path, std::string> files;
    std::mt19937 random(57);
    for (int n = 0; n < 24; ++n) {
        const size_t size = n == 0 ? 3 * 1024 * 1024 + 17 : 1 + random() % 40000;
        std::string content(size, '\0');
        for (char& byte : content)
            byte = static_cast<char>(random());
        const fs::path relative = fs::path(n % 3 == 0 ? "sub" : ".") / ("file" + std::to_string(n) + ".bin");
        fs::create_directories((alice.watched() / relative).parent_path());
        std::ofstream(alice.watched() / relative, std::ios::binary) << content;
        fs::last_write_time(alice.watched() / relative,
                            fs::file_time_type::clock::now() - std::chrono::hours(24 * (n + 1)));
        files[relative.lexically_normal()] = content;
    }
    const fs::path aliceDatabase = alice.folder() / "corvane.db";
    const fs::path newDatabase = newComputer.folder() / "corvane.db";
    const std::string versions = "SELECT COUNT(*) FROM VERSIONS";
    const std::string versionsAtBob = "SELECT COUNT(*) FROM (SELECT DISTINCT WF_PATH, WF_TIME, VERSION FROM "
                                      "STOREDFILES WHERE BUDDY = 'bob')";
    const std::string chunksAtBob = "SELECT COUNT(*) FROM STOREDFILES WHERE BUDDY = 'bob'";
    const std::string chunksOfVersionsAtBob =
        "SELECT SUM(M) FROM (SELECT MAX(MAXCHUNKS) AS M FROM STOREDFILES WHERE BUDDY = 'bob' "
        "GROUP BY WF_PATH, WF_TIME, VERSION)";
    const std::string count = std::to_string(files.size());
    RunningProgram bobsProgram(bob.path, {});
    ASSERT_TRUE(bobsProgram.waitUntilRunning()) << bob.err() << bob.log();
    {
        RunningProgram alicesProgram(alice.path, {});
        ASSERT_TRUE(alicesProgram.waitUntilRunning()) << alice.err() << alice.log();
        ASSERT_TRUE(Testing::eventually(
            [&] {
                return valueOf(aliceDatabase, "SELECT COUNT(DISTINCT WF_FILE) FROM VERSIONS") == count &&
                       valueOf(aliceDatabase, versions) == valueOf(aliceDatabase, versionsAtBob) &&
                       valueOf(aliceDatabase, chunksAtBob) == valueOf(aliceDatabase, chunksOfVersionsAtBob);
            },
            std::chrono::milliseconds(300000)))
            << "versions " << valueOf(aliceDatabase, versions) << ", at bob "
            << valueOf(aliceDatabase, versionsAtBob) << "\n"
            << alice.log();
        EXPECT_EQ(alicesProgram.stop(SIGTERM), 0) << alice.err();
    }
    const std::string sentChunks = valueOf(aliceDatabase, chunksAtBob);

    // The new computer: the account taken over, then its program runs until Bob's list has told
    // it every file, each backed up (at Bob) and counted in the folder counts of all files.
    ASSERT_EQ(withRootObject(newComputer, [](VelmoraClass&) { return 0; }), 0) << newComputer.log();
    {
        RunningProgram program(newComputer.path, {});
        ASSERT_TRUE(program.waitUntilRunning()) << newComputer.err() << newComputer.log();
        EXPECT_TRUE(Testing::eventually(
            [&] {
                return valueOf(newDatabase, "SELECT COUNT(*) FROM WATCHEDFILES WHERE RECOVEREDSTATUS = 2 "
                                            "AND BACKUPSTATUS > 0") == count &&
                       valueOf(newDatabase,
                               "SELECT FULLY + MINIMALLY FROM DIRECTORIES_ALL WHERE PATH = ''") == count;
            },
            std::chrono::milliseconds(240000)))
            << "watched files " << valueOf(newDatabase, "SELECT COUNT(*) FROM WATCHEDFILES") << ", chunks "
            << valueOf(newDatabase, chunksAtBob) << " of " << sentChunks << "\n"
            << newComputer.log();
        EXPECT_EQ(valueOf(newDatabase, "SELECT COUNT(*) FROM WATCHEDFILEPATHS_ALL"), count);
        EXPECT_EQ(valueOf(newDatabase, chunksAtBob), sentChunks);
        EXPECT_EQ(valueOf(newDatabase, "SELECT COUNT(*) FROM QUARANTINE"), "0");
        EXPECT_EQ(program.stop(SIGTERM), 0) << newComputer.err();
    }
    ASSERT_FALSE(::testing::Test::HasFailure());

    // Everything back into a folder, from Bob, with nothing of it on this computer before.
    const fs::path restored = newComputer.path / "restored";
    const int result = withRootObject(newComputer, [&](VelmoraClass&) {
        RecoverFiles restore({}, {FilePath()}, FilePath(alice.watched().string()),
                             FilePath(restored.string()), TimeStamp(std::numeric_limits<int64_t>::max()),
                             nullptr);
        if (restore.getDownloadItems().size() != files.size())
            return 30;
        return restore.run(nullptr).empty() ? 0 : 31;
    });
    ASSERT_EQ(result, 0) << "30 not every file to download, 31 restore problems, 142 timed out\n"
                         << newComputer.log();
    std::vector<fs::path> relativePaths;
    for (const auto& entry : files)
        relativePaths.push_back(entry.first);
    EXPECT_EQ(Testing::filesBelow(restored), relativePaths);
    Testing::expectRestoredAsTheOriginals(alice.watched(), restored, relativePaths);
    // A restored file is a new file of the user's: the archive keeps no mode.
    const mode_t mask = ::umask(022);
    ::umask(mask);
    for (const fs::path& relative : relativePaths)
        EXPECT_EQ(static_cast<mode_t>(fs::status(restored / relative).permissions()), 0666 & ~mask)
            << relative;
    EXPECT_EQ(bobsProgram.stop(SIGTERM), 0) << bob.err();
}

} // namespace
} // namespace Velmora
