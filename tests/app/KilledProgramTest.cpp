// A user's program killed with SIGKILL and started again, as users run it: each `corvane` a child
// process with folders of its own, the account at the central server's stand-in (its own program,
// over TLS), backing up to a disk location. Changes that the killed program never made into
// versions (here made while no program ran, which its watcher cannot see either) are found by the
// start after the kill at once, not only by the scan of all backed-up folders that a clean start
// leaves for later: the data folder's constants put that scan ten minutes after the start.

#include "support/AccountSetUp.h"
#include "support/Eventually.h"
#include "support/ProgramHomes.h"
#include "support/RunningProgram.h"
#include "support/TempDir.h"
#include "support/TestCertificates.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>

namespace Velmora {
namespace {

namespace fs = std::filesystem;
using Testing::ProgramHome;
using Testing::RunningProgram;
using Testing::TempDir;

constexpr int FILES = 12;

uint64_t countOf(const fs::path& database, const std::string& sql) {
    const std::string value = Testing::valueOf(database, sql);
    return value == "-" || value.empty() ? 0 : std::stoull(value);
}

TEST(KilledProgram, TheStartAfterAKillFindsTheChangesItsWatcherCouldNotSee) {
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
    ASSERT_NE(alice.port, 0u);
    ASSERT_NE(bob.port, 0u);
    auto constants = [&](const std::string& scanDelayMs) {
        for (const ProgramHome* home : {&alice, &bob})
            Testing::writeProgramConstants(root, *home, standIn.port, certificates,
                                           "<DELAY_DIR_SCAN_AT_STARTUP_MS>" + scanDelayMs +
                                               "</DELAY_DIR_SCAN_AT_STARTUP_MS>");
    };
    constants("200");
    for (int i = 0; i < FILES; ++i)
        root.write(fs::relative(alice.watched() / ("file" + std::to_string(i)), root.path()).string(),
                   std::string(700 + 37 * static_cast<size_t>(i), static_cast<char>('a' + i)));
    const fs::path disk = root.path() / "disk";
    ASSERT_EQ(Testing::makeBuddies(alice, bob, disk), 0)
        << "1 bob, 10 not allowed, 11 not watched, 12 bob refused, 13 disk refused, 14 disk not added\n"
        << alice.log() << bob.log();

    const auto versions = [&] { return countOf(alice.database(), "SELECT COUNT(*) FROM VERSIONS"); };
    {
        RunningProgram program(alice.path, {});
        ASSERT_TRUE(program.waitUntilRunning()) << alice.err() << alice.log();
        // Every file has its version, and its chunk is at the disk.
        ASSERT_TRUE(Testing::eventually(
            [&] {
                return versions() >= FILES &&
                       countOf(alice.database(), "SELECT COUNT(*) FROM STOREDFILES WHERE BUDDY <> 'bob'") >=
                           FILES;
            },
            std::chrono::milliseconds(120000)))
            << versions() << " versions\n"
            << alice.log();
        EXPECT_EQ(program.stop(SIGKILL), 128 + SIGKILL);
    }
    const uint64_t before = versions();
    for (int i = 0; i < FILES; ++i)
        std::ofstream(alice.watched() / ("file" + std::to_string(i)), std::ios::app)
            << "changed while killed";
    // The scan of every backed-up folder is far away now: only the start after the kill can
    // bring these changes in.
    constants("600000");

    RunningProgram program(alice.path, {});
    ASSERT_TRUE(program.waitUntilRunning()) << alice.err() << alice.log();
    EXPECT_TRUE(
        Testing::eventually([&] { return versions() >= before + FILES; }, std::chrono::milliseconds(120000)))
        << versions() - before << " of " << FILES << " changed files have a new version\n"
        << alice.log();
    EXPECT_EQ(program.stop(SIGTERM), 0) << alice.err();
}

} // namespace
} // namespace Velmora
