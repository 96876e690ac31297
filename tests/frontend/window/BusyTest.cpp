/*
 * Exercises the captions, order, percentages and rates shown while work runs, first through the
 * static helpers of BusyPanelStatusCallBack, then on a BusyPanel, and last through
 * BusyDialog::ShowBusyDialog with a function as the work. The dialog tests share one pattern: a
 * zero timer is queued before the blocking call, so it fires inside the dialog's event loop and
 * can look at the open dialog. Atomic flags pass control between that timer and the work, and the
 * call's return value carries the work's result back. The site name is a process-wide variable
 * that captions read, so a test that changes it has to put it back.
 */
#include "frontend/support/QtTestEnvironment.h"
#include "frontend/window/BusyPanel.h"
#include "platform/Settings.h"
#include "support/Eventually.h"

#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <atomic>
#include <gtest/gtest.h>

namespace Velmora::Frontend {
namespace {

// The rows hold bare numbers, not enumerators, so renumbering ActivityType breaks this test even
// if each enumerator keeps its caption. The numbers 0 and 99 pin the fallback, which reads the
// same as type 28.
TEST(Busy, EveryActivityCaption) {
    const std::pair<int, const char*> table[] = {
        {1, "Backing up files"},
        {2, "Backing up files to \"disk\""},
        {3, "Compressing files"},
        {4, "Preparing files for backup"},
        {5, "Downloading files"},
        {6, "Downloading file list from disk"},
        {7, "Rebuilding file list (step 1 of 2)"},
        {8, "Rebuilding file list (step 2 of 2)"},
        {9, "Checking files for changes"},
        {10, "Refreshing backup index"},
        {11, "Synchronising with \"disk\""},
        {12, "Deleting files from system"},
        {13, "Deleting files from disk"},
        {14, "Deleting files from disk"},
        {15, "Loading data"},
        {16, "Checking data consistency"},
        {20, "Updating buddy details"},
        {21, "Updating backup queue"},
        {22, "Waiting for current work to finish"},
        {23, "Cleaning backup history"},
        {24, "Waiting for disk to be online and ready..."},
        {25, "Restoring files to local system"},
        {26, "Restoring files to user folder: disk"},
        {27, "Preparing for restoration of files"},
        {28, "Working..."},
        {29, "Building list of files to backup to \"disk\""},
        {30, "Building list of files to synchronise with \"disk\""},
        {31, "Step 2 of 4: Preparing for export"},
        {32, "Step 1 of 4: Checking files for changes"},
        {33, "Step 3 of 4: Preparing files for export"},
        {34, "Step 4 of 4: Exporting backups"},
        {0, "Working..."},
        {99, "Working..."},
    };
    // Each row gets the location "disk", so a caption without it shows that the type leaves the
    // location out: type 1 gives "Backing up files", type 2 puts the name in quotes and type 26
    // puts it after a colon. The streamed type tells which row failed.
    for (const auto& [type, caption] : table)
        EXPECT_EQ(BusyPanelStatusCallBack::captionFor(static_cast<ActivityType>(type), QStringLiteral("disk"))
                      .toStdString(),
                  caption)
            << type;
    // With a null location the colon has to go along with the name, or the caption would end in a
    // dangling ": ".
    EXPECT_EQ(BusyPanelStatusCallBack::captionFor(ActivityType::RESTORING_FILES_TO_FOLDER, QString()),
              QStringLiteral("Restoring files to user folder"));
    // Waiting for a location no one named.
    EXPECT_EQ(BusyPanelStatusCallBack::captionFor(ActivityType::WAITING_FOR_LOCATION, QString()),
              QStringLiteral("Waiting for buddy to be online and ready..."));
    // The central server's captions name it as the other texts do.
    const std::string siteName = WEB_SITE_NAME;
    // The captions below must follow this value at the time of the call; text fixed at program
    // start would still show the former name.
    WEB_SITE_NAME = "Example Backup Online";
    const std::pair<ActivityType, const char*> central[] = {
        {ActivityType::CONNECTING_TO_CENTRAL_SERVER, "Connecting to Example Backup Online"},
        {ActivityType::DISPATCHING_CENTRAL_SERVER_MESSAGES, "Dispatching messages to Example Backup Online"},
        {ActivityType::HANDLING_OFFLINE_MESSAGES, "Handling offline messages from Example Backup Online"},
    };
    for (const auto& [type, caption] : central)
        EXPECT_EQ(BusyPanelStatusCallBack::captionFor(type, QStringLiteral("disk")).toStdString(), caption);
    // A wrong caption above still reaches this line, because EXPECT_EQ records the failure and
    // goes on. With ASSERT_EQ the example name would leak into later tests of the same process.
    WEB_SITE_NAME = siteName;
}

// Backing up to one location goes in second and must come out last, behind even the check for
// changes, so the order follows a priority of its own and not the order of arrival. The last
// expectation pins the number behind that place.
TEST(Busy, ActivitiesSortByImportance) {
    std::vector<Activity> activities(4);
    activities[0].id.type = ActivityType::CHECKING_FILES_FOR_CHANGES;
    activities[1].id.type = ActivityType::BACKING_UP_FILES_TO;
    activities[2].id.type = ActivityType::BACKING_UP_FILES;
    activities[3].id.type = ActivityType::DOWNLOADING_FILES;
    BusyPanelStatusCallBack::sortByImportance(activities);
    EXPECT_EQ(activities[0].id.type, ActivityType::BACKING_UP_FILES);
    EXPECT_EQ(activities[1].id.type, ActivityType::DOWNLOADING_FILES);
    EXPECT_EQ(activities[2].id.type, ActivityType::CHECKING_FILES_FOR_CHANGES);
    EXPECT_EQ(activities[3].id.type, ActivityType::BACKING_UP_FILES_TO);
    EXPECT_EQ(BusyPanelStatusCallBack::getPriority(ActivityType::BACKING_UP_FILES_TO), 10);
}

// One panel is taken through a series of reports, each step building on the state the last one
// left. It starts as a marquee and turns into a percentage bar with its first progress report.
TEST(Busy, TheCaptionCarriesItemRateAndTimeLeft) {
    BusyPanel panel(QStringLiteral("Restoring"), nullptr);
    EXPECT_TRUE(panel.isMarquee());
    // Three done of a total of 0 would divide by zero if taken as a plain ratio. The report still
    // ends the marquee.
    ActivityProgress progress = ActivityProgress::of(3, 0, "a.txt");
    panel.SetProgressSafe(progress);
    EXPECT_EQ(panel.percentShown(), 0) << "a total of 0 shows 0 percent";
    EXPECT_FALSE(panel.isMarquee());
    progress = ActivityProgress::of(50, 100, "a.txt", 0);
    // 5000 ms reads as "5 seconds left". The rate in this report is 0 and is left out of the
    // brackets altogether, not shown as zero.
    progress.remainingMs = 5000;
    panel.SetProgressSafe(progress);
    EXPECT_EQ(panel.captionText(), QStringLiteral("Restoring: a.txt (5 seconds left)"));
    EXPECT_EQ(panel.percentShown(), 50);
    // 125 bytes are 1000 bits, so "1.0 Kilobits/sec" shows that the unit steps by 1000, not 1024.
    // The rate stands before the time left.
    progress.bytesPerSecond = 125;
    panel.SetProgressSafe(progress);
    EXPECT_EQ(panel.captionText(), QStringLiteral("Restoring: a.txt (1.0 Kilobits/sec, 5 seconds left)"));
    // A percentage above the range is cut to 100. The empty strings take away the item, rate and
    // time of the report before, leaving just the text given to the constructor.
    panel.SetProgressSafe(150, QString(), QString(), QString());
    EXPECT_EQ(panel.percentShown(), 100);
    EXPECT_EQ(panel.captionText(), QStringLiteral("Restoring"));
    panel.SetLinkLabelSafe(QStringLiteral("1 more..."));
    EXPECT_TRUE(panel.linkVisible());
    EXPECT_EQ(panel.linkText(), QStringLiteral("1 more..."));
    // The link has no separate switch for hiding: an empty label is what takes it away.
    panel.SetLinkLabelSafe(QString());
    EXPECT_FALSE(panel.linkVisible());
    // A panel takes one piece of work. The second DoWork on the same panel has to throw, even
    // though the first function returns at once.
    EXPECT_THROW(
        {
            panel.DoWork([] { return QVariant(); });
            panel.DoWork([] { return QVariant(); });
        },
        Exception);
}

// The caption of the whole backing up or downloading shows the meters' rate of now, as the status
// bar does, not the rate of its last report, which stays listed while no bytes flow; activities
// with meters of their own, and those without a figure, keep what they reported.
TEST(Busy, TheCaptionOfTheWholeTransferShowsTheStatusBarsRate) {
    constexpr uint64_t up = 2287500;  // 18.3 Mbps
    constexpr uint64_t down = 125000; // 1.0 Mbps
    // The rate expected is in bytes per second. Where it is 8250, the activity must keep its own
    // reported figure; where it is up or down, the meter has replaced it.
    struct RateCase {
        ActivityType type;
        bool unknown;
        int64_t expected;
    };
    const RateCase cases[] = {
        {ActivityType::BACKING_UP_FILES, false, static_cast<int64_t>(up)},
        {ActivityType::DOWNLOADING_FILES, false, static_cast<int64_t>(down)},
        {ActivityType::BACKING_UP_FILES_TO, false, 8250},
        {ActivityType::RESTORING_FILES, false, 8250},
        {ActivityType::BACKING_UP_FILES, true, 8250},
    };
    for (const RateCase& c : cases) {
        Activity stale;
        stale.id = ActivityID{c.type, "disk"};
        stale.progressUnknown = c.unknown;
        stale.progress = ActivityProgress::of(10, 40, std::string(), 8250); // 66 Kilobits/sec
        // Only the rate may differ in the copy. The checks below hold the amount done, the id and
        // the unknown flag to their old values, so the meter's figure cannot disturb the rest of
        // the report.
        const Activity shown = BusyPanelStatusCallBack::withMetersRate(stale, up, down);
        EXPECT_EQ(shown.progress.bytesPerSecond, c.expected) << static_cast<int>(c.type);
        EXPECT_EQ(shown.progressUnknown, c.unknown);
        EXPECT_EQ(shown.progress.done, 10u);
        EXPECT_EQ(shown.id, stale.id);
    }
    // Through the panel, the caption then reads the status bar's figure in its long form.
    BusyPanel panel(QString(), nullptr);
    Activity stale;
    stale.id = ActivityID{ActivityType::BACKING_UP_FILES, std::string()};
    stale.progress = ActivityProgress::of(10, 40, std::string(), 8250);
    BusyPanelStatusCallBack callback(&panel);
    callback.fromActivity(BusyPanelStatusCallBack::withMetersRate(stale, up, down));
    // The caption may change only once the event queue has run, so the condition handles events
    // before each look. 2287500 bytes are 18.3 million bits, and with no item and no time left the
    // brackets hold the rate alone.
    EXPECT_TRUE(Testing::eventually([&] {
        QCoreApplication::processEvents();
        return panel.captionText() == QStringLiteral("Backing up files (18.3 Megabits/sec)");
    })) << panel.captionText().toStdString();
    // No bytes flowing now: no rate at all, not the last one.
    callback.fromActivity(BusyPanelStatusCallBack::withMetersRate(stale, 0, 0));
    // The panel still shows 18.3 Megabits/sec when this report is sent, so the wait can end only
    // if a rate of 0 clears the old figure and its brackets.
    EXPECT_TRUE(Testing::eventually([&] {
        QCoreApplication::processEvents();
        return panel.captionText() == QStringLiteral("Backing up files");
    })) << panel.captionText().toStdString();
}

// ShowBusyDialog blocks until the work returns, so the caption is read from a timer callback while
// the dialog is up. The null caption passed in must turn into "Working...".
TEST(Busy, AnEmptyCaptionReadsWorkingAndTheResultComesBack) {
    QString caption;
    std::atomic<bool> release{false};
    QTimer::singleShot(0, [&] {
        if (BusyDialog* dialog = BusyDialog::current()) {
            caption = dialog->panel()->captionText();
            EXPECT_FALSE(dialog->cancelButton()->isVisible());
        }
        // Set outside the if, so the work is let go even when there is no current dialog; the
        // caption then stays empty and the comparison at the end fails.
        release.store(true);
    });
    const QVariant result = BusyDialog::ShowBusyDialog(
        [&] {
            // Holds the work back until the callback has read the caption. A function returning 42
            // straight away could end the dialog before anyone looked at it.
            Testing::eventually([&] { return release.load(); });
            return QVariant(42);
        },
        nullptr, QString());
    EXPECT_EQ(caption, QStringLiteral("Working..."));
    EXPECT_EQ(result.toInt(), 42);
}

// Cancelling is cooperative: the click leaves a request, and the work meets it as an exception
// from its next progress report. Until then the dialog must stay open, since the work behind it is
// still running.
TEST(Busy, CancelThrowsAtTheNextReportAndClosingIsRefusedTillThen) {
    std::atomic<bool> reported{false};
    std::atomic<bool> mayReport{false};
    std::atomic<bool> interrupted{false};
    QString caption;
    bool stayedOpen = false;
    QTimer::singleShot(0, [&] {
        BusyDialog* dialog = BusyDialog::current();
        ASSERT_NE(dialog, nullptr);
        caption = dialog->panel()->captionText();
        Testing::saveScreenshot(*dialog, QStringLiteral("BusyDialog"));
        // The button goes grey at once, while the work is still waiting for mayReport. The click
        // by itself ends nothing.
        QTest::mouseClick(dialog->cancelButton(), Qt::LeftButton);
        EXPECT_FALSE(dialog->cancelButton()->isEnabled());
        // The work has not reported since: the dialog stays, whatever closes it.
        dialog->close();
        QTest::keyClick(dialog, Qt::Key_Escape);
        stayedOpen = dialog->isVisible();
        // Comes after the click, so the work's first report is sure to find the request. Released
        // earlier, progress() could return normally and the result would be "went on".
        mayReport.store(true);
    });
    const QVariant result = BusyDialog::ShowBusyDialog(
        [&]() -> QVariant {
            Testing::eventually([&] { return mayReport.load(); });
            try {
                // The exception leaves this call itself, so the next line is skipped and reported
                // stays false.
                busyDialogStatusCallBack().progress(ActivityProgress::of(1, 2));
                reported.store(true);
            } catch (ThreadInterruptedException&) {
                interrupted.store(true);
                // The work catches the interruption and returns normally, so its value still
                // reaches the caller as the result of ShowBusyDialog.
                return QVariant(QStringLiteral("stopped"));
            }
            return QVariant(QStringLiteral("went on"));
        },
        nullptr, QString(), true);
    EXPECT_EQ(caption, QStringLiteral("Working..."));
    EXPECT_TRUE(stayedOpen);
    EXPECT_TRUE(interrupted.load());
    EXPECT_FALSE(reported.load());
    EXPECT_EQ(result.toString(), QStringLiteral("stopped"));
    EXPECT_FALSE(BusyDialog::isBusyDialogRunning());
    // A late report to the closed dialog's panel does nothing.
    busyDialogStatusCallBack().progress(ActivityProgress::of(1, 2));
    // Both kinds of late report are tried, progress above and an activity here. Neither may throw,
    // although the run before them was cancelled.
    busyDialogStatusCallBack().activity(ActivityType::BACKING_UP_FILES);
}

TEST(Busy, TheCoreReportsReachThePanelFromItsThread) {
    // Written on the UI thread while the work waits in the blocking call, and compared after
    // ShowBusyDialog has returned, so it needs no lock. That same blocking call would deadlock if
    // the work ran on the UI thread.
    QString seen;
    const QVariant result = BusyDialog::ShowBusyDialog(
        [&]() -> QVariant {
            // The activity supplies the text and location, the progress below the item, and the
            // caption joins them. Together they replace the initial "Initialising Corvane...".
            busyDialogStatusCallBack().activityWithItem(ActivityType::BACKING_UP_FILES_TO, "usb");
            busyDialogStatusCallBack().progress(ActivityProgress::of(1, 4, "b.txt"));
            // Wait until the UI thread shows it.
            QMetaObject::invokeMethod(
                qApp, [&] { seen = BusyDialog::current()->panel()->captionText(); },
                Qt::BlockingQueuedConnection);
            return QVariant(7);
        },
        nullptr, QStringLiteral("Initialising Corvane..."));
    EXPECT_EQ(result.toInt(), 7);
    EXPECT_EQ(seen, QStringLiteral("Backing up files to \"usb\": b.txt"));
}

} // namespace
} // namespace Velmora::Frontend
