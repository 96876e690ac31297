// The real program without a display and a file over the large-file limit (150 MiB, the limit
// being 100 MB) in the folder it backs up: no window can ask whether to back it up, and no answer
// is not "No". The file stays chosen and is not put among the ignored files; it waits, and the
// log says so once; the small file beside it is backed up meanwhile.

#include "support/AccountSetUp.h"
#include "support/Eventually.h"
#include "support/ProgramHomes.h"
#include "support/ProgramRun.h"
#include "support/RunningProgram.h"
#include "support/TempDir.h"
#include "support/TestCertificates.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <string>

namespace Velmora {
namespace {

namespace fs = std::filesystem;
using Testing::ProgramHome;
using Testing::RunningProgram;
using Testing::TempDir;
using Testing::valueOf;

// Written beside the folder and renamed in, as an editor saves.
void writeFile(const fs::path& path, size_t size, char fill, const fs::path& drafts) {
    fs::create_directories(drafts);
    const fs::path part = drafts / path.filename();
    {
        std::ofstream out(part, std::ios::binary);
        const std::string block(1024 * 1024, fill);
        for (size_t written = 0; written < size; written += block.size())
            out.write(block.data(), static_cast<std::streamsize>(std::min(block.size(), size - written)));
    }
    fs::rename(part, path);
}

size_t countOf(const std::string& text, const std::string& line) {
    size_t count = 0;
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + line.size()))
        ++count;
    return count;
}

TEST(HeadlessProgram, ALargeFileStaysChosenAndWaitsForAWindowToAskIn) {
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
    for (const ProgramHome* home : {&alice, &bob}) {
        ASSERT_NE(home->port, 0u);
        Testing::writeProgramConstants(root, *home, standIn.port, certificates);
    }
    ASSERT_EQ(Testing::makeBuddies(alice, bob), 0) << alice.log() << bob.log();

    const fs::path large = alice.watched() / "film.bin";
    const fs::path small = alice.watched() / "notes.txt";
    const fs::path database = alice.database();
    auto versionsOf = [&](const fs::path& file) {
        return valueOf(database, "SELECT COUNT(*) FROM VERSIONS WHERE WF_FILE = '" + file.string() + "'");
    };
    {
        RunningProgram program(alice.path, {}, Testing::programPath(),
                               {{"DISPLAY", ""}, {"QT_QPA_PLATFORM", "offscreen"}});
        ASSERT_TRUE(program.waitUntilRunning()) << alice.err() << alice.log();
        writeFile(large, 150 * 1024 * 1024, 'L', alice.path / "drafts");
        // The large file is noticed first, so that it is looked at in the pass that takes the
        // small one at the latest.
        ASSERT_TRUE(Testing::eventually(
            [&] {
                return valueOf(database, "SELECT COUNT(*) FROM WATCHEDFILES WHERE FILE = '" + large.string() +
                                             "'") == "1";
            },
            std::chrono::milliseconds(120000)))
            << alice.log();
        writeFile(small, 100, 's', alice.path / "drafts");
        ASSERT_TRUE(
            Testing::eventually([&] { return versionsOf(small) == "1"; }, std::chrono::milliseconds(120000)))
            << alice.log();
        EXPECT_EQ(program.stop(SIGTERM), 0) << alice.err();
    }
    EXPECT_EQ(versionsOf(large), "0");
    // Still chosen: its watched file stays, and the saved selection does not ignore it.
    EXPECT_EQ(valueOf(database, "SELECT COUNT(*) FROM WATCHEDFILES WHERE FILE = '" + large.string() + "'"),
              "1");
    const std::string selection = TempDir::read(alice.folder() / "Data.xml");
    EXPECT_NE(selection.find(alice.watched().string()), std::string::npos) << selection;
    EXPECT_EQ(selection.find("film.bin"), std::string::npos) << selection;
    const std::string log = alice.log();
    EXPECT_EQ(countOf(log, "The large file " + large.string() +
                               " waits to be backed up until a window can ask whether to back it up"),
              1u)
        << log;
    EXPECT_EQ(countOf(log, "No display to show the message: The file"), 0u) << log;
}

} // namespace
} // namespace Velmora
