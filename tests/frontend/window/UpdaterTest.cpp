/*
 * Checks how the update program is called and how its answers are read, then the rules of the
 * periodic check. A shell script in a temporary folder takes the update program's place: it logs
 * each call to calls.txt and exits with the code the test wrote beforehand. The fixture points the
 * static settings of Updater at that folder and collects failure texts and end codes in vectors,
 * so no message box opens and the test process lives on. The periodic check needs no script: hooks
 * count its steps and supply a clock the test moves by hand.
 */
#include "frontend/window/Updater.h"

#include "platform/Exceptions.h"
#include "support/Eventually.h"
#include "support/TempDir.h"

#include <QObject>
#include <filesystem>
#include <gtest/gtest.h>
#include <unistd.h>

namespace Velmora::Frontend {
namespace {

namespace fs = std::filesystem;

// An updater that records its working folder and its arguments, one line each, and answers with
// the code in the file "code" beside it (sleeping first when "sleep" holds a number).
class RecordingUpdater : public ::testing::Test {
protected:
    void SetUp() override {
        // Calls are appended, so the log grows over a test until it is deleted. The log is written
        // before the sleep, and without a "code" file the script exits with 0.
        script =
            folder.write("bin/update-corvane",
                         "#!/bin/sh\n"
                         "d=$(dirname \"$0\")\n"
                         "{ pwd; for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done; } >> \"$d/calls.txt\"\n"
                         "[ -f \"$d/sleep\" ] && sleep $(cat \"$d/sleep\")\n"
                         "exit $(cat \"$d/code\" 2>/dev/null || echo 0)\n");
        fs::permissions(script, fs::perms::owner_all);
        Updater::updaterFolder = (folder.path() / "bin").string();
        Updater::urlOverride.reset();
        Updater::programArguments.clear();
        Updater::showFailure = [this](const QString& text) { failures.push_back(text.toStdString()); };
        Updater::endProcess = [this](int code) { ends.push_back(code); };
    }
    void TearDown() override {
        Updater::updaterFolder.clear();
        Updater::urlOverride.reset();
    }
    void answer(int code) { folder.write("bin/code", std::to_string(code)); }
    // Empty until the script has run once, so a test can poll it while a call is still starting.
    std::string calls() const {
        return fs::exists(folder.path() / "bin/calls.txt")
                   ? Testing::TempDir::read(folder.path() / "bin/calls.txt")
                   : "";
    }

    Testing::TempDir folder;
    fs::path script;
    std::vector<std::string> failures;
    std::vector<int> ends;
};

TEST_F(RecordingUpdater, TheCheckAnswersByExitCode) {
    // The script reports its folder through pwd, so symbolic links are resolved before the paths
    // are compared.
    const std::string bin = fs::canonical(folder.path() / "bin").string();
    answer(0);
    EXPECT_FALSE(Updater::isUpdateNeeded());
    EXPECT_EQ(calls(), bin + "\n[-c]\n") << "run in its own folder with the check argument";
    // Only exit code 1 means an update; 0 and 7 both count as none, and 7 is not reported as a
    // failure either.
    answer(1);
    EXPECT_TRUE(Updater::isUpdateNeeded());
    answer(7);
    EXPECT_FALSE(Updater::isUpdateNeeded());
    Updater::urlOverride = "https://updates.example";
    answer(0);
    // Drops the three calls logged above, so that the exact comparison sees just the next one.
    fs::remove(folder.path() / "bin/calls.txt");
    EXPECT_FALSE(Updater::isUpdateNeeded());
    EXPECT_EQ(calls(), bin + "\n[-c]\n[-updateHost=https://updates.example]\n");
    EXPECT_TRUE(failures.empty());
}

TEST_F(RecordingUpdater, AnUpdateFoundAtStartRestartsWithTheProgramsArguments) {
    answer(1);
    // The spaces around -cwd are trimmed and a comma follows each entry, giving the single
    // argument "-hide,-cwd,".
    Updater::programArguments = {"-hide", " -cwd "};
    Updater::runUpdater();
    EXPECT_EQ(ends, std::vector<int>{0});
    // The restart call may still be writing when runUpdater returns. The search for [-restart]
    // comes first because back() needs a text that is not empty.
    ASSERT_TRUE(Testing::eventually([&] {
        return calls().find("[-restart]") != std::string::npos && calls().back() == '\n' &&
               calls().find("[-hide,-cwd,]") != std::string::npos;
    }));
    const std::string bin = fs::canonical(folder.path() / "bin").string();
    EXPECT_EQ(calls(), bin + "\n[-c]\n" + bin + "\n[-restart]\n[-rargs]\n[-hide,-cwd,]\n");
    EXPECT_EQ(Updater::applyArguments({}), std::vector<std::string>{"-restart"});
    answer(0);
    ends.clear();
    Updater::runUpdater();
    EXPECT_TRUE(ends.empty()) << "no update: the start goes on";
}

TEST_F(RecordingUpdater, AMissingUpdaterIsShownAndCountsAsNoUpdateAndTheWorkingFolderIsNotSearched) {
    fs::remove(script);
    // One in the working folder is never run.
    const fs::path elsewhere =
        folder.write("cwd/update-corvane", "#!/bin/sh\ntouch \"$(dirname \"$0\")/ran\"\nexit 1\n");
    fs::permissions(elsewhere, fs::perms::owner_all);
    // The working folder belongs to the whole process, so it is put back before the checks.
    const fs::path before = fs::current_path();
    fs::current_path(folder.path() / "cwd");
    EXPECT_FALSE(Updater::isUpdateNeeded());
    fs::current_path(before);
    EXPECT_FALSE(fs::exists(folder.path() / "cwd/ran"));
    EXPECT_EQ(failures,
              std::vector<std::string>{"Corvane failed to run update tool: Couldn't find updater program"});
}

TEST_F(RecordingUpdater, ASlowCheckIsLeftRunningAfterFifteenSeconds) {
    // Waiting out the 20 seconds would yield code 1 and thus true; false shows that the wait ended
    // earlier.
    answer(1);
    folder.write("bin/sleep", "20");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(Updater::isUpdateNeeded());
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(15000));
}

TEST(CheckForUpdates, ThePeriodicRules) {
    QObject form;
    auto now = std::chrono::steady_clock::now();
    int checks = 0, asked = 0, exits = 0;
    bool update = false, restoreShowing = false, agree = false;
    CheckForUpdates::Hooks hooks;
    hooks.showingRestoreTab = [&] { return restoreShowing; };
    hooks.isUpdateNeeded = [&] {
        ++checks;
        return update;
    };
    hooks.askUser = [&] {
        ++asked;
        return agree;
    };
    hooks.exitAndUpdate = [&] { ++exits; };
    hooks.now = [&] { return now; };
    CheckForUpdates periodic(&form, hooks);
    EXPECT_EQ(periodic.getTimer().interval(), 600000) << "the first check comes 10 minutes after start";
    EXPECT_TRUE(periodic.getTimer().isActive());
    restoreShowing = true;
    periodic.updateCheckHandler();
    EXPECT_EQ(checks, 0) << "not while the restore view shows";
    // The skipped attempt did not start the 120 minutes: the next call checks at the same clock
    // time.
    restoreShowing = false;
    periodic.updateCheckHandler();
    EXPECT_EQ(checks, 1);
    now += std::chrono::minutes(120);
    periodic.updateCheckHandler();
    EXPECT_EQ(checks, 1) << "at least 120 minutes apart";
    // Exactly 120 minutes was too soon; 121 is enough, and the refused attempt in between did not
    // restart the count.
    now += std::chrono::minutes(1);
    update = true;
    periodic.updateCheckHandler();
    EXPECT_EQ(checks, 2);
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(exits, 0) << "declined";
    EXPECT_TRUE(periodic.isStopped()) << "no further checks until a restart";
    EXPECT_THROW(CheckForUpdates(nullptr, hooks), InvalidArgException);
}

} // namespace
} // namespace Velmora::Frontend
