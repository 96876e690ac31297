// The user interface's message queue with its back-offs and redelivery, and its list of current
// activities as the progress reporters fill it.

#include "BackupTestSupport.h"
#include "support/Eventually.h"
#include "support/FakeClock.h"

#include <gtest/gtest.h>

namespace Velmora {
namespace {

using Testing::RecordingUserInterface;
using Testing::SettingScope;

// Checks the two things a user interface holds: a queue of messages, emptied by
// userInterfaceWorkOnce or by the interface's own scheduled work, and a list of activities written
// by UIProgressCallback objects. The queue tests add messages, run the delivery and compare what
// the recording interface noted; takeCalls also clears that record, so each comparison covers the
// calls since the last one. The activity tests construct reporters that find the interface through
// the global set by setUIActivities. Where back-offs or lapses matter, time comes from a fake
// clock moved by hand.
struct RecordingAnswer : BuddyBooleanCallBack {
    void answer(const UniqueID& buddy, bool yes, ActivityAndProgressCallback* progress) override {
        answers.push_back(buddy.toString() + (yes ? " yes" : " no") + (progress ? " with progress" : ""));
    }
    std::vector<std::string> answers;
};

TEST(UIMessageQueueTest, AMessageEqualToOneWaitingIsQueuedOnceWhateverItsCallback) {
    Testing::FakeClock clock;
    RecordingUserInterface ui;
    RecordingAnswer first, second;
    ui.queueAskAboutBuddyPermissions(UniqueID("anna"), "anna@example.org", &first);
    ui.queueAskAboutBuddyPermissions(UniqueID("anna"), "anna@example.org", &second);
    ui.queueAskAboutBuddyPermissions(UniqueID("anna"), "other@example.org", &second);
    ui.queueMessage("hello");
    ui.queueMessage("hello");
    // Five calls leave three messages: anna with the first address, anna with the other address,
    // and one "hello". The callback is no part of the comparison, but the address is.
    EXPECT_EQ(ui.getQueuedMessageCount(), 3u);
    UIMessage next;
    ASSERT_TRUE(ui.getNextUIMessage(next));
    // The duplicate was dropped whole: the waiting message keeps the callback it came with and
    // does not take over the later one.
    EXPECT_EQ(next.callback, &first);
    // Getting the next message above did not remove it, so this run still delivers all three, in
    // the order they were queued.
    ui.userInterfaceWorkOnce();
    EXPECT_EQ(ui.takeCalls(), (std::vector<std::string>{"ask anna anna@example.org",
                                                        "ask anna other@example.org", "message hello"}));
    EXPECT_EQ(ui.getQueuedMessageCount(), 0u);
    ui.userInterfaceWorkOnce(); // an empty queue: nothing
    EXPECT_TRUE(ui.takeCalls().empty());
    // Delivered: the same message may come again.
    ui.queueMessage("hello");
    EXPECT_EQ(ui.getQueuedMessageCount(), 1u);
}

TEST(UIMessageQueueTest, AWarningWithABackOffIsDroppedWithinItAndDeliveredAgainAfterIt) {
    Testing::FakeClock clock;
    RecordingUserInterface ui;
    SettingScope<int64_t> backOff(GLOBAL_SPACE_ALLOWANCE_WARNING_BACKOFF_MS, 60000);
    ui.queueRunningOutOfAllowance();
    ui.userInterfaceWorkOnce();
    EXPECT_EQ(ui.takeCalls(), std::vector<std::string>{"allowance"});
    // Within the back-off, also after delivery: dropped, and the drop does not renew the time.
    clock.advanceMs(40000);
    // The count is zero although the first warning has left the queue, so the back-off has a
    // record of its own apart from the waiting messages. Had this drop renewed the time, the
    // back-off would last until 100000 and the warning queued at 60001 below would be lost.
    ui.queueRunningOutOfAllowance();
    EXPECT_EQ(ui.getQueuedMessageCount(), 0u);
    clock.advanceMs(20000);
    ui.queueRunningOutOfAllowance();
    EXPECT_EQ(ui.getQueuedMessageCount(), 0u); // exactly at the end: still within
    // 40000 + 20000 + 1 = 60001, the first millisecond outside the back-off of 60000.
    clock.advanceMs(1);
    ui.queueRunningOutOfAllowance();
    ui.userInterfaceWorkOnce();
    EXPECT_EQ(ui.takeCalls(), std::vector<std::string>{"allowance"});
    // Another warning has its own record.
    ui.queueRunningOutOfHDSpaceWarning(FilePath("/mnt/data"));
    // The clock has not moved since the allowance warning was queued, yet this one gets through.
    ui.userInterfaceWorkOnce();
    EXPECT_EQ(ui.takeCalls(), std::vector<std::string>{"disk /mnt/data"});
}

TEST(UIMessageQueueTest, PermissionQuestionsAreAnsweredYesWhenAllAreAccepted) {
    RecordingUserInterface ui;
    RecordingAnswer answer;
    {
        // The setting holds over both the queueing and the delivery, so the test does not fix
        // which of the two gives the answer.
        SettingScope<bool> acceptAll(ACCEPT_ALL_INCOMING_PERMISSIONS, true);
        ui.queueAskAboutBuddyPermissions(UniqueID("bert"), "bert@example.org", &answer);
        ui.userInterfaceWorkOnce();
    }
    EXPECT_TRUE(ui.takeCalls().empty());
    // The text has no " with progress": the callback was called with a null progress pointer,
    // which an implementation must accept.
    EXPECT_EQ(answer.answers, std::vector<std::string>{"bert yes"});
}

TEST(UIMessageQueueTest, AThrowingHandlerLeavesItsMessageFirstForTheNextRun) {
    RecordingUserInterface ui;
    ui.queueMessage("first");
    ui.queueFileSystemSyncStarted(UniqueID("!disk_1"));
    ui.throwOnMessage = true;
    EXPECT_THROW(ui.userInterfaceWorkOnce(), Exception);
    // Both are still there: a message leaves the queue only after its handler has returned, and a
    // throw ends the run before the second message is tried.
    EXPECT_EQ(ui.getQueuedMessageCount(), 2u);
    UIMessage next;
    ASSERT_TRUE(ui.getNextUIMessage(next));
    EXPECT_EQ(next.text, "first");
    ui.throwOnMessage = false;
    ui.userInterfaceWorkOnce();
    EXPECT_EQ(ui.takeCalls(), (std::vector<std::string>{"message first", "sync started !disk_1"}));
}

TEST(UIMessageQueueTest, TheQueueIsDeliveredByTheInterfacesOwnWork) {
    RecordingUserInterface ui;
    WorkManager workManager(nullptr, 5);
    ui.startWork(&workManager);
    workManager.start();
    ui.queueMessage("through the work");
    // Because a message is removed after its handler returns, an empty queue means the call has
    // already been recorded, and takeCalls can follow without another wait.
    EXPECT_TRUE(Testing::eventually([&] { return ui.getQueuedMessageCount() == 0; }));
    EXPECT_EQ(ui.takeCalls(), std::vector<std::string>{"message through the work"});
    // The interface's work refers to ui, so it is stopped and destroyed while ui and the work
    // manager both still exist.
    workManager.pauseAndWaitForAllWork(true, -1, nullptr);
    workManager.destroyAllWork();
}

// ----- activities -----

class ActivitiesTest : public ::testing::Test {
protected:
    ActivitiesTest() { setUIActivities(&ui); }
    // Runs before the member ui is destroyed, so the global never points to a dead interface.
    ~ActivitiesTest() override { setUIActivities(nullptr); }
    // Writes each entry as type number, item and figure. An empty item leaves two spaces, as in
    // "10  5/5"; an unknown progress gives " ?" in place of the numbers.
    std::vector<std::string> listed(const ActivityType* filter = nullptr) {
        std::vector<std::string> out;
        for (const Activity& a : ui.getActivityInProgressHelper(filter))
            out.push_back(std::to_string(int(a.id.type)) + " " + a.id.item + (a.progressUnknown ? " ?" : "") +
                          (a.progressUnknown ? ""
                                             : " " + std::to_string(a.progress.done) + "/" +
                                                   std::to_string(a.progress.total)));
        return out;
    }
    // Declared before ui, so the fake time is in place when ui is built and until it is gone.
    Testing::FakeClock clock;
    RecordingUserInterface ui;
};

TEST_F(ActivitiesTest, AnAnnouncedActivityIsListedBeforeItsFirstReportAndGoesWithItsReporter) {
    {
        // The second argument announces the activity at once, with unknown progress until the
        // first report.
        UIProgressCallback refresh(ActivityType::REFRESHING_BACKUP_INDEX, true, "", 0);
        EXPECT_EQ(listed(), std::vector<std::string>{"10  ?"});
        refresh.progress(ActivityProgress::of(7, 5));
        EXPECT_EQ(listed(), std::vector<std::string>{"10  5/5"}); // done no larger than total
        // Not announced and without a report, so it stays out of the list and isActivityInProgress
        // does not see it.
        UIProgressCallback quiet(ActivityType::BACKING_UP_FILES, false, "", 0);
        EXPECT_EQ(listed().size(), 1u);
        EXPECT_TRUE(ui.isActivityInProgress(ActivityType::REFRESHING_BACKUP_INDEX));
        EXPECT_FALSE(ui.isActivityInProgress(ActivityType::BACKING_UP_FILES));
    }
    EXPECT_TRUE(listed().empty());
}

TEST_F(ActivitiesTest, ChangingTheItemEndsTheOldEntryAndTheSameItemKeepsIt) {
    UIProgressCallback deleting(ActivityType::DELETING_FILES_FROM, false, "A", 0);
    deleting.progress(ActivityProgress::of(3, 10));
    deleting.activityWithItem(ActivityType::DELETING_FILES_FROM, "A");
    // The same item keeps its entry but not its figure: 3/10 is replaced by 0/1.
    EXPECT_EQ(listed(), std::vector<std::string>{"13 A 0/1"});
    deleting.activityWithItem(ActivityType::DELETING_FILES_FROM, "B");
    EXPECT_EQ(listed(), std::vector<std::string>{"13 B 0/1"});
    deleting.progressUnknown();
    deleting.activity(ActivityType::WAITING_FOR_WORK_TO_FINISH);
    EXPECT_EQ(listed(), std::vector<std::string>{"22  ?"}); // reannounced without a figure
}

TEST_F(ActivitiesTest, ALapsedEntryGoesAtTheNextListingWhateverTheFilter) {
    // The last argument is the lapse in milliseconds, counted from the last report; the reporter
    // below with 0 is still listed after 10001 ms.
    UIProgressCallback lapsing(ActivityType::BACKING_UP_FILES, false, "", 10000);
    UIProgressCallback lasting(ActivityType::LOADING_DATA, true, "", 0);
    lapsing.progress(ActivityProgress::of(1, 2));
    clock.advanceMs(10000);
    EXPECT_EQ(listed().size(), 2u); // exactly at the lapse: still there
    clock.advanceMs(1);
    const ActivityType other = ActivityType::LOADING_DATA;
    EXPECT_EQ(listed(&other), std::vector<std::string>{"15  ?"});
    const ActivityType lapsed = ActivityType::BACKING_UP_FILES;
    // Asking for the lapsed type itself does not bring the entry back, though its reporter is
    // still alive.
    EXPECT_TRUE(listed(&lapsed).empty());
    lapsing.progress(ActivityProgress::of(2, 2)); // a new report lists it again
    EXPECT_EQ(listed().size(), 2u);
}

TEST(AutoCancelProgressCallbackTest, OnceCancelledEveryReportThrows) {
    AutoCancelProgressCallback progress;
    // Reports pass without effect until cancel is called; afterwards both kinds throw, and keep
    // throwing.
    progress.progress(ActivityProgress::of(1, 2));
    progress.progressUnknown();
    progress.cancel();
    EXPECT_THROW(progress.progress(ActivityProgress::of(1, 2)), ThreadInterruptedException);
    EXPECT_THROW(progress.progressUnknown(), ThreadInterruptedException);
}

} // namespace
} // namespace Velmora

namespace Velmora {
namespace {

TEST(UserInterfaceInstallTest, TheInstalledInterfaceTakesTheCoresMessagesActivitiesAndQuestions) {
    Testing::BackupWorld world;
    {
        // Refuses large files, so the false returned by the free function below can be traced to
        // this override.
        struct Refusing : RecordingUserInterface {
            bool askWhatToDoAboutLargeFile(const FilePath&, uint64_t) override { return false; }
        } ui;
        ui.install();
        queueRunningOutOfHDSpaceWarning(FilePath("/mnt/full"));
        EXPECT_EQ(ui.getQueuedMessageCount(), 1u);
        UIProgressCallback progress(ActivityType::LOADING_DATA, true, "", 0);
        EXPECT_TRUE(ui.isActivityInProgress(ActivityType::LOADING_DATA));
        EXPECT_FALSE(askWhatToDoAboutLargeFile(FilePath("/home/me/big.iso"), 1u << 30));
        progress.endActivity();
    }
    // Nothing was uninstalled by hand: the end of the block destroyed ui, and that alone must
    // clear all three globals, or the core would call into a dead object.
    EXPECT_EQ(getUIMessageQueue(), nullptr);
    EXPECT_EQ(getUIActivities(), nullptr);
    EXPECT_EQ(getLargeFileQuestion(), nullptr);
}

} // namespace
} // namespace Velmora
