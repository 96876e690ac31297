// A first backup of 100,000 small files by the real program with the database in its other mode,
// without a shared cache (DB_SHARED_CACHE_MODE false): every thread's connection then has its own
// locks on the file, and two transactions that both read and then both wrote waited for each other
// until one gave up after its busy wait, which ended the backup. Here the program must archive
// every file and store every chunk at a disk location, and stop in order afterwards.
//
// Under a sanitizer, where every file's archiving takes several times as long, the program backs
// 20,000 files up, so that the run stays within the lab tests' time; CORVANE_LAB_FILES sets
// another number of files.

#include "support/AccountSetUp.h"
#include "support/Eventually.h"
#include "support/ProgramHomes.h"
#include "support/RunningProgram.h"
#include "support/Sanitizers.h"
#include "support/TempDir.h"
#include "support/TestCertificates.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <random>
#include <string>

namespace Velmora {
namespace {

namespace fs = std::filesystem;
using Testing::ProgramHome;
using Testing::RunningProgram;
using Testing::TempDir;
using Testing::valueOf;

int fileCount() {
    const char* text = std::getenv("CORVANE_LAB_FILES");
    const int count = text ? std::atoi(text) : 0;
    if (count > 0)
        return count;
    return Testing::UNDER_ADDRESS_SANITIZER || Testing::UNDER_THREAD_SANITIZER ? 20000 : 100000;
}

TEST(PrivateCacheFirstBackup, OneHundredThousandFilesAreAllStoredAtADiskWithoutASharedCache) {
    const char* bin = std::getenv("CORVANE_BIN_DIR");
    ASSERT_NE(bin, nullptr);
    if (!fs::exists(std::string(bin) + "/xdelta3"))
        GTEST_SKIP() << "xdelta3 or the wrapper is missing";
    TempDir root;
    Testing::TestCertificates certificates;
    Testing::StandInProgram standIn{root, certificates};
    ASSERT_NE(standIn.port, 0u);
    ProgramHome alice{root, "alice", "alice"};
    ProgramHome bob{root, "bob", "bob"};
    ASSERT_NE(alice.port, 0u);
    ASSERT_NE(bob.port, 0u);
    Testing::writeProgramConstants(root, alice, standIn.port, certificates,
                                   "<DB_SHARED_CACHE_MODE>false</DB_SHARED_CACHE_MODE>");
    Testing::writeProgramConstants(root, bob, standIn.port, certificates);
    const fs::path disk = root.path() / "disk";
    ASSERT_EQ(Testing::makeBuddies(alice, bob, disk), 0) << alice.log() << bob.log();

    // Small files of 1 to 4 KB in 1,000 folders, as a home folder has them. Bob's program does not
    // run: what goes to him waits, the disk takes everything.
    const int files = fileCount();
    std::mt19937 random(100);
    for (int n = 0; n < files; ++n) {
        const fs::path folder = alice.watched() / ("folder" + std::to_string(n % 1000));
        if (n < 1000)
            fs::create_directories(folder);
        std::string content(1024 + random() % 3072, '\0');
        for (char& byte : content)
            byte = static_cast<char>('a' + random() % 26);
        std::ofstream(folder / ("file" + std::to_string(n) + ".txt"), std::ios::binary) << content;
    }

    RunningProgram program(alice.path, {});
    ASSERT_TRUE(program.waitUntilRunning()) << alice.err() << alice.log();
    const std::string all = std::to_string(files);
    auto storedAtDisk = [&] {
        return valueOf(alice.database(),
                       "SELECT COUNT(*) FROM (SELECT DISTINCT WF_PATH, WF_TIME, VERSION FROM STOREDFILES "
                       "WHERE BUDDY <> 'bob')");
    };
    const bool done = Testing::eventually(
        [&] {
            return program.exited() || (valueOf(alice.database(), "SELECT COUNT(*) FROM VERSIONS") == all &&
                                        storedAtDisk() == all);
        },
        std::chrono::minutes(25));
    EXPECT_FALSE(program.exited()) << "the program ended during the backup\n" << alice.err() << alice.log();
    EXPECT_TRUE(done) << "versions " << valueOf(alice.database(), "SELECT COUNT(*) FROM VERSIONS")
                      << ", at the disk " << storedAtDisk() << " of " << all << "\n"
                      << program.threadStates() << alice.log();
    EXPECT_EQ(program.stop(SIGTERM), 0) << alice.err();
    EXPECT_EQ(alice.log().find("Gave up trying"), std::string::npos) << alice.log();
}

} // namespace
} // namespace Velmora
