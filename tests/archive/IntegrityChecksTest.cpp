/*
 * Checks how a start of the program decides which consistency checks to run, and that it runs them
 * in the right order. The decision joins a requested mode with two marker files, which tell
 * whether the last run ended cleanly and whether checks were already done at the last start. The
 * tests play successive runs by creating and deleting those files between calls, and a recorder
 * notes the name of each check called. The last part covers a rebuild that a row in the database
 * asks for and that clears the row once it succeeds.
 */
#include "archive/IntegrityChecks.h"

#include "database/ConsistencyChecks.h"
#include "database/DatabaseSettings.h"
#include "database/DatabaseTestSupport.h"
#include "platform/Exceptions.h"
#include "platform/Settings.h"
#include "runtime/SettingsLoader.h"
#include "supernode/ActivityAndProgressCallback.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "support/WatchedFilesDatabase.h"
#include "watch/UIProgressCallback.h"

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <vector>

namespace Velmora::Testing {
namespace {

// Keeps the reported activities as plain numbers in the order they came, so that a whole run can
// be compared with one list. Progress figures are dropped, as these tests do not look at them.
class RecordingActivity : public ActivityAndProgressCallback {
public:
    std::vector<int32_t> activities;
    void progress(const ActivityProgress&) override {}
    void progressUnknown() override {}
    void activity(ActivityType type) override { activities.push_back(static_cast<int32_t>(type)); }
};

// The lists are compared as a whole, so the order of the calls counts as well as their names.
const std::vector<std::string> BASIC = {"localQuick", "othersQuick", "autoDeleteFlag"};
// The full set ends with the basic one: the thorough checks come first, then the same three as in
// BASIC.
const std::vector<std::string> FULL = {"localFull",        "othersFull", "quarantine",  "versionsField",
                                       "fileAndDirTables", "localQuick", "othersQuick", "autoDeleteFlag"};
// Same order as FULL; verifying changes the first three checks and leaves the other five as they
// are.
const std::vector<std::string> FULL_VERIFY = {"localFull+verify", "othersFull+verify", "quarantine+verify",
                                              "versionsField",    "fileAndDirTables",  "localQuick",
                                              "othersQuick",      "autoDeleteFlag"};

TEST(IntegrityChecksTest, TheModeIsTheLargerOfTheMarkersAndTheCommandLine) {
    struct Case {
        int32_t requested;
        bool clean;
        bool checkedLastTime;
        int32_t mode;
    };
    // The markers give 0 after a clean end, 1 after an unclean one, and 2 when checks were also
    // done last time; the larger of that and the request wins. A request of 1 with both bad signs
    // gives 2, and a request of 3 after a clean end stays 3. After a clean end the second marker
    // has no effect.
    for (const Case& c : {Case{0, true, false, 0}, Case{0, true, true, 0}, Case{0, false, false, 1},
                          Case{0, false, true, 2}, Case{3, true, false, 3}, Case{1, false, true, 2},
                          Case{2, false, false, 2}, Case{1, true, false, 1}}) {
        EXPECT_EQ(integrityCheckMode(c.requested, c.clean, c.checkedLastTime), c.mode)
            << c.requested << " clean=" << c.clean << " checked=" << c.checkedLastTime;
    }
}

TEST(IntegrityChecksTest, TheStartUpOptionsAskForTheirModes) {
    struct Case {
        const char* option;
        int32_t mode;
    };
    // The text has to match exactly: a missing dash, capitals or an unknown digit give -1, the
    // answer for anything that is no such option. Without a digit the option means mode 2.
    for (const Case& c : {Case{"-clean", 2}, Case{"-clean1", 1}, Case{"-clean2", 2}, Case{"-clean3", 3},
                          Case{"-clean4", -1}, Case{"clean", -1}, Case{"-CLEAN", -1}, Case{"", -1}})
        EXPECT_EQ(integrityCheckModeOfOption(c.option), c.mode) << c.option;
    // With a clean shutdown behind it, only an option makes the start check anything.
    EXPECT_EQ(integrityCheckMode(integrityCheckModeOfOption("-clean1"), true, false), 1);
    EXPECT_EQ(integrityCheckMode(integrityCheckModeOfOption("-clean3"), true, true), 3);
}

class IntegrityRunTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The defaults are loaded first and the two marker paths set after them, so the paths in
        // the temporary folder are the ones in force.
        Settings::setDefaultSettings();
        CLEANSHUTDOWN_FLAG_FILE = FilePath((folder.path() / "cleanshutdown").string());
        CHECK_RUN_LAST_TIME = FilePath((folder.path() / "checkdoneonce").string());
    }
    bool exists(const char* name) const { return std::filesystem::exists(folder.path() / name); }
    // An empty file is enough, because a marker speaks by being there and not by its content.
    void touch(const char* name) const { folder.write(name, ""); }

    TempDir folder;
    RecordingChecks checks;
    RecordingActivity activity;
};

// Across runs: a clean end, a crash, a second crash, then a clean end again.
TEST_F(IntegrityRunTest, TheMarkersCarryTheNeedForChecksAcrossRuns) {
    LogFileCapture log(3);
    touch("cleanshutdown");
    EXPECT_EQ(doIntegrityChecks(0, checks, &activity), 0);
    EXPECT_TRUE(checks.calls.empty());
    EXPECT_TRUE(activity.activities.empty());
    // The marker is used up by the start. Unless a clean end writes it again, the next start finds
    // it missing and takes the run for a crash.
    EXPECT_FALSE(exists("cleanshutdown"));
    EXPECT_FALSE(exists("checkdoneonce"));

    // The run crashed: no marker.
    EXPECT_EQ(doIntegrityChecks(0, checks, &activity), 1);
    EXPECT_EQ(checks.calls, BASIC);
    EXPECT_EQ(activity.activities, (std::vector<int32_t>{16, 0}));
    EXPECT_TRUE(exists("checkdoneonce"));
    auto messages = log.messages();
    EXPECT_NE(std::find(messages.begin(), messages.end(), "About to do integrity checks. Mode = 1"),
              messages.end());

    // It crashed again.
    checks.calls.clear();
    // Nothing was touched since the last call: "checkdoneonce" is still there and "cleanshutdown"
    // is not, which raises the mode from 1 to 2.
    EXPECT_EQ(doIntegrityChecks(0, checks, nullptr), 2);
    EXPECT_EQ(checks.calls, FULL);

    // A clean shutdown removes "checkdoneonce" and leaves "cleanshutdown"; the command line asks
    // for the verifying checks.
    std::filesystem::remove(folder.path() / "checkdoneonce");
    touch("cleanshutdown");
    checks.calls.clear();
    EXPECT_EQ(doIntegrityChecks(3, checks, nullptr), 3);
    EXPECT_EQ(checks.calls, FULL_VERIFY);
    EXPECT_FALSE(exists("cleanshutdown"));
    // A start after a clean end does not write this marker even when checks were run, because they
    // were asked for and not made necessary by a crash.
    EXPECT_FALSE(exists("checkdoneonce"));
}

// The program's current activities while the checks run, as its status reads them.
class ListedActivities : public UIActivities {
public:
    // A set of types: listing one twice still takes a single removal to clear it.
    std::set<ActivityType> listed;
    void setActivityProgress(const ActivityID& id, const ActivityProgress&, uint64_t) override {
        listed.insert(id.type);
    }
    void setActivityProgressUnknown(const ActivityID& id, uint64_t) override { listed.insert(id.type); }
    void removeActivity(const ActivityID& id) override { listed.erase(id.type); }
};

class ChecksSeeingTheStatus : public RecordingChecks {
public:
    explicit ChecksSeeingTheStatus(const ListedActivities& activities) : activities(activities) {}
    void checkLocalFilesQuickCheck() override {
        // Looked up while the check is running, and before the base call, so that the answer is
        // kept even if that call throws.
        listedDuringTheCheck = activities.listed.count(ActivityType::CHECKING_DATA_CONSISTENCY) > 0;
        RecordingChecks::checkLocalFilesQuickCheck();
    }
    // Held by reference to see the list as it is at that moment; the list has to outlive this
    // object.
    const ListedActivities& activities;
    bool listedDuringTheCheck = false;
};

// After an unclean stop the checks are listed as the program's activity from their start to their
// end, also without a callback (a hidden start has no busy dialog), and leave the list when a
// check fails; after a clean stop nothing is listed.
TEST_F(IntegrityRunTest, AfterAnUncleanStopTheStatusListsTheChecksWhileTheyRun) {
    ListedActivities activities;
    setUIActivities(&activities);
    struct StatusCase {
        const char* what;
        bool cleanStop;
        bool fail;
        bool listed;
    };
    const StatusCase cases[] = {
        {"unclean stop", false, false, true},
        {"unclean stop, a check fails", false, true, true},
        {"clean stop", true, false, false},
    };
    for (const StatusCase& c : cases) {
        // Left by the case before, this marker would raise the next unclean start to the full
        // checks. Removing it gives each case the same beginning.
        std::filesystem::remove(folder.path() / "checkdoneonce");
        if (c.cleanStop)
            touch("cleanshutdown");
        ChecksSeeingTheStatus seeing(activities);
        seeing.failQuick = c.fail;
        if (c.fail)
            EXPECT_THROW(doIntegrityChecks(0, seeing, nullptr), Exception) << c.what;
        else
            doIntegrityChecks(0, seeing, nullptr);
        // After a clean stop no check runs at all, so the flag simply keeps its initial false.
        EXPECT_EQ(seeing.listedDuringTheCheck, c.listed) << c.what;
        // Holds for the failing case too: the entry has to be taken off the list while the
        // exception passes through.
        EXPECT_TRUE(activities.listed.empty()) << c.what;
    }
    setUIActivities(nullptr);
}

TEST_F(IntegrityRunTest, AFailingCheckLeavesTheMarkersForTheNextStart) {
    touch("cleanshutdown");
    checks.failQuick = true;
    EXPECT_THROW(doIntegrityChecks(1, checks, nullptr), Exception);
    // The marker goes away only after the checks have succeeded. Were it removed first, a failed
    // check would make the next start look like one after a crash.
    EXPECT_TRUE(exists("cleanshutdown"));
}

} // namespace
} // namespace Velmora::Testing

namespace Velmora::Testing {
namespace {

class FailingFlagRebuild : public RecordingChecks {
public:
    void rebuildVersionAutoDeleteFlag() override {
        // Records the call before failing, so the test can tell a rebuild that was tried and
        // failed from one that was never begun.
        RecordingChecks::rebuildVersionAutoDeleteFlag();
        THROW_EXCEPTION(Exception("rebuild failed"));
    }
};

TEST(IntegrityChecksTest, TheAutoDeleteFlagsAreRebuiltOnceWhenTheDatabaseAsks) {
    WatchedFilesDatabase db;
    // Reads the request straight from the table; "none" stands for no row, which differs from a
    // row with an empty value.
    auto setting = [&] {
        std::vector<std::string> values =
            db.column("SELECT VALUE FROM SETTINGS WHERE SETTING = 'VERSIONS_AUTODELETE_REFRESH'");
        return values.empty() ? std::string("none") : values[0];
    };
    // After the migrations, as at every start.
    RecordingChecks migration;
    // The migrations get a recorder of their own, so whatever they call is not counted in the
    // checks below.
    Databases::initDatabase(db.database(), migration);
    // Whether or not the migrations left a request behind, the test now starts without one.
    db.column("DELETE FROM SETTINGS WHERE SETTING = 'VERSIONS_AUTODELETE_REFRESH'");
    RecordingChecks checks;
    EXPECT_FALSE(refreshAutoDeleteFlagsIfRequested(checks));
    EXPECT_TRUE(checks.calls.empty());

    db.column("INSERT INTO SETTINGS (SETTING, VALUE) VALUES ('VERSIONS_AUTODELETE_REFRESH', '1')");
    // A failed rebuild keeps the request for the next start.
    FailingFlagRebuild failing;
    // The exception has to come before the row is deleted. In the other order a failed rebuild
    // would lose the request, and the flags would stay as they were.
    EXPECT_THROW(refreshAutoDeleteFlagsIfRequested(failing), Exception);
    EXPECT_EQ(failing.calls, std::vector<std::string>{"autoDeleteFlag"});
    EXPECT_EQ(setting(), "1");

    EXPECT_TRUE(refreshAutoDeleteFlagsIfRequested(checks));
    EXPECT_EQ(checks.calls, std::vector<std::string>{"autoDeleteFlag"});
    EXPECT_EQ(setting(), "none");
    // The successful call removed the row, so a further one finds no request, returns false and
    // leaves the count of rebuilds at 1.
    EXPECT_FALSE(refreshAutoDeleteFlagsIfRequested(checks));
    EXPECT_EQ(checks.calls.size(), 1u);
}

} // namespace
} // namespace Velmora::Testing
