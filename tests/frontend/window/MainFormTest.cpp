/*
 * Checks how backup counts become the texts of the tray and the status bar, and how the main
 * window batches file changes, sets its tick, closes, quits, pauses and treats a drive that
 * arrives. The plain functions are checked with values alone, while the window tests share a
 * fixture whose members stand in for the clock, the status, the receiver of batches and the end of
 * the process. A test changes these members, moves the clock on by hand and calls refreshUIThread,
 * so no real seconds have to pass. File changes enter through a static callback and leave as
 * batches through shellItemsChanged.
 */
#include "frontend/window/MainForm.h"

#include "frontend/support/BoxAnswering.h"
#include "frontend/support/QtTestEnvironment.h"
#include "frontend/window/WindowsInterfaceHelper.h"
#include "support/TempDir.h"

#include <QLabel>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <atomic>
#include <filesystem>
#include <gtest/gtest.h>
#include <thread>

namespace Velmora::Frontend {
namespace {

using Clock = std::chrono::steady_clock;

// The rows also fix which condition wins: a locked file's name replaces the count of files, and a
// pause changes the state but leaves the text as it was.
TEST(TrayAndStatus, TheTrayTextAndStateTable) {
    struct Case {
        const char* name;
        StatusSnapshot status;
        QString text;
        SystrayStatus state;
    };
    StatusSnapshot none;
    StatusSnapshot minimal;
    // All 10 files have a minimal backup but only 3 a full one, which is what separates this text
    // from "fully backed up".
    minimal.watched = 10, minimal.fully = 3, minimal.minimal = 10;
    StatusSnapshot locked;
    // Six files are still without a backup here (10 - 4), yet the text names the locked file and
    // gives no number.
    locked.watched = 10, locked.minimal = 4, locked.lockedFile = QStringLiteral("busy.pst");
    StatusSnapshot many;
    // The number shown is watched less minimal, 2000 - 766 = 1234, which also brings in the
    // thousands separator. The 500 fully backed up files play no part in it.
    many.watched = 2000, many.fully = 500, many.minimal = 766;
    StatusSnapshot paused = many;
    paused.paused = true;
    StatusSnapshot all;
    all.watched = all.fully = all.minimal = 7;
    StatusSnapshot one;
    // 7 - 6 leaves one file, for the singular "1 file needs".
    one.watched = 7, one.fully = 6, one.minimal = 6;
    const Case cases[] = {
        {"nothing watched", none, QStringLiteral("Corvane\nAll files are fully backed up"),
         SystrayStatus::SS_ALL_FULLY_BACKED_UP},
        {"all fully", all, QStringLiteral("Corvane\nAll files are fully backed up"),
         SystrayStatus::SS_ALL_FULLY_BACKED_UP},
        {"minimal", minimal, QStringLiteral("Corvane\nAll files are backed up to at least one buddy"),
         SystrayStatus::SS_ALL_MINIMALLY_BACKED_UP},
        {"locked", locked, QStringLiteral("Corvane\nCan't backup locked file: busy.pst"),
         SystrayStatus::SS_NOT_ALL_BACKED_UP},
        {"1,234", many, QStringLiteral("Corvane\n1,234 files need backing up"),
         SystrayStatus::SS_NOT_ALL_BACKED_UP},
        {"one file", one, QStringLiteral("Corvane\n1 file needs backing up"),
         SystrayStatus::SS_NOT_ALL_BACKED_UP},
        {"paused", paused, QStringLiteral("Corvane\n1,234 files need backing up"), SystrayStatus::SS_PAUSED},
    };
    for (const Case& c : cases) {
        const TrayState state = trayStateFor(c.status);
        EXPECT_EQ(state.text, c.text) << c.name;
        EXPECT_EQ(state.status, c.state) << c.name;
    }
    // With nothing watched there is nothing to divide by and the percentage is 0.0, although the
    // tray calls the same counts fully backed up.
    EXPECT_EQ(backedUpPercentText(none), QStringLiteral("0.0% backed up"));
    StatusSnapshot twoThirds;
    // 2 of 3 is 66.66...%, which rounding would turn into 66.7.
    twoThirds.watched = 3, twoThirds.minimal = 2;
    EXPECT_EQ(backedUpPercentText(twoThirds), QStringLiteral("66.6% backed up")) << "truncated, not rounded";
    StatusSnapshot space;
    space.allowanceMB = 0;
    EXPECT_EQ(allowancePercent(space), 100) << "an allowance of 0 shows a full bar";
    // 250 of 1000 is 25%, and the free space is the plain difference of 750, with no conversion
    // between the two fields.
    space.allowanceMB = 1000, space.remoteMiB = 250;
    EXPECT_EQ(allowancePercent(space), 25);
    EXPECT_EQ(allowanceText(space), QStringLiteral("750 MB free"));
    // 1010 of 1000 would be 101%. The bar's value stops at 100, and only the text tells of the 10
    // that are over.
    space.remoteMiB = 1010;
    EXPECT_EQ(allowancePercent(space), 100);
    EXPECT_EQ(allowanceText(space), QStringLiteral("10 MB over limit"));
    space.remoteMiB = 950;
    EXPECT_EQ(allowanceText(space), QStringLiteral("50 MB free"));
}

// The list runs from the path up to the root. The root has no parent, so it ends the list and is
// named once even when it is the path itself.
TEST(TrayAndStatus, APathRefreshesItselfAndEachAncestor) {
    EXPECT_EQ(pathAndAncestors(QStringLiteral("/a/b/c.txt")),
              (QStringList{QStringLiteral("/a/b/c.txt"), QStringLiteral("/a/b"), QStringLiteral("/a"),
                           QStringLiteral("/")}));
    EXPECT_EQ(pathAndAncestors(QStringLiteral("/")), QStringList{QStringLiteral("/")});
}

// A main window without the core: its status, batches and the end of the process are the test's.
class MainFormFixture : public ::testing::Test {
protected:
    // The hooks are set before the window is shown, so a tick that runs during the wait already
    // finds them. The clock is a lambda that reads the member now, which lets a test move time
    // after the window is built.
    void SetUp() override {
        ::setenv("XDG_DATA_HOME", home.str().c_str(), 1);
        MainForm::systemShutdown.store(false);
        form = std::make_unique<MainForm>(MainFormOptions{}, views, [this] { return now; });
        form->statusSource = [this] { return status; };
        form->shellItemsChanged = [this](const QStringList& items) { batches.push_back(items); };
        form->endProcess = [this](int code) { exitCodes.push_back(code); };
        form->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
    }
    void TearDown() override {
        // The window goes first, while the members its hooks refer to are still there. The two
        // flags belong to the whole process and would otherwise carry a test's shutdown into the
        // next one.
        form.reset();
        MainForm::systemShutdown.store(false);
        WindowsInterfaceHelper::instance().setClosing(false);
    }

    Testing::TempDir home;
    MainFormViews views;
    // Starts at the real time but moves only when a test adds to it, so the limits can be checked
    // to the millisecond.
    Clock::time_point now = Clock::now();
    StatusSnapshot status;
    std::vector<QStringList> batches;
    std::vector<int> exitCodes;
    std::unique_ptr<MainForm> form;
};

TEST_F(MainFormFixture, ManyChangesMakeOneBatchAndTheNextComesFiveSecondsOn) {
    for (int i = 0; i < 5000; ++i)
        MainForm::fileChangedCallBack(FilePath(L"/w/f" + std::to_wstring(i) + L".txt"));
    // A second report of the same file adds nothing: the batch has 5000 files, /w and /, which
    // makes 5002.
    MainForm::fileChangedCallBack(FilePath(L"/w/f1.txt"));
    // The first batch goes out at once. The wait of five seconds applies between one batch and the
    // next.
    form->refreshUIThread();
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_EQ(batches[0].size(), 5002) << "5000 files, their folder and the root";
    EXPECT_TRUE(batches[0].contains(QStringLiteral("/w")));
    EXPECT_EQ(MainForm::pendingFileChanges(), 0u);

    MainForm::fileChangedCallBack(FilePath(L"/a/b/c.txt"));
    // One millisecond short of the limit, the change stays pending. The next step makes it exactly
    // 5000, which is enough.
    now += std::chrono::milliseconds(4999);
    form->refreshUIThread();
    EXPECT_EQ(batches.size(), 1u);
    now += std::chrono::milliseconds(1);
    form->refreshUIThread();
    ASSERT_EQ(batches.size(), 2u);
    // The batch is in sorted order, parents before their children, unlike the upward order that
    // pathAndAncestors gives.
    EXPECT_EQ(batches[1], (QStringList{QStringLiteral("/"), QStringLiteral("/a"), QStringLiteral("/a/b"),
                                       QStringLiteral("/a/b/c.txt")}));
    // Batches go on while the window is hidden.
    form->hide();
    MainForm::fileChangedCallBack(FilePath(L"/x"));
    now += std::chrono::milliseconds(5000);
    form->refreshUIThread();
    EXPECT_EQ(batches.size(), 3u);
}

TEST_F(MainFormFixture, TheStatusReachesTheTrayAndTheStatusBar) {
    status.managerExists = true;
    status.watched = 2;
    status.allowanceMB = 0;
    // The first refresh takes the status without waiting. An allowance of 0 shows as a full space
    // bar, as in the plain function's check.
    form->refreshUIThread();
    EXPECT_EQ(form->getSysTrayText(), QStringLiteral("Corvane\n2 files need backing up"));
    EXPECT_EQ(form->getSysTrayStatus(), SystrayStatus::SS_NOT_ALL_BACKED_UP);
    EXPECT_EQ(form->percentLabel()->text(), QStringLiteral("0.0% backed up"));
    EXPECT_EQ(form->spaceBar()->value(), 100);
    status.fully = status.minimal = 2;
    // The new counts must not show at 1999 ms after the last refresh of the status, but must at
    // 2000.
    now += std::chrono::milliseconds(1999);
    form->refreshUIThread();
    EXPECT_EQ(form->getSysTrayStatus(), SystrayStatus::SS_NOT_ALL_BACKED_UP)
        << "the status refreshes every 2000 ms";
    now += std::chrono::milliseconds(1);
    form->refreshUIThread();
    EXPECT_EQ(form->getSysTrayText(), QStringLiteral("Corvane\nAll files are fully backed up"));
    EXPECT_EQ(form->percentLabel()->text(), QStringLiteral("100.0% backed up"));
    // A text of 100 characters is cut to 63, both in what the window keeps and in the tray icon's
    // tooltip.
    form->setSysTrayStatus(SystrayStatus::SS_PAUSED, QString(100, QLatin1Char('x')));
    EXPECT_EQ(form->getSysTrayText().size(), 63);
    EXPECT_EQ(form->trayIcon()->toolTip().size(), 63);
    Testing::saveScreenshot(*form, QStringLiteral("MainForm"));
}

TEST_F(MainFormFixture, AHiddenWindowTicksSlowlyAndStillRefreshesTheTrayAndShowingItBringsBackTheShortTick) {
    status.managerExists = true;
    status.watched = 1;
    // The timer has to be running for this test, because a refresh does not start one that is
    // stopped, as the last lines check.
    form->uiTimer().start();
    form->refreshUIThread();
    EXPECT_EQ(form->uiTimer().interval(), MainForm::VISIBLE_TICK_MS);

    form->hide();
    form->refreshUIThread();
    EXPECT_TRUE(form->uiTimer().isActive());
    EXPECT_EQ(form->uiTimer().interval(), MainForm::HIDDEN_TICK_MS);
    status.fully = status.minimal = 1;
    // Although the tick is slower, the limits of 2000 ms for the status and 5000 ms for batches
    // hold for a hidden window too.
    now += std::chrono::milliseconds(2000);
    form->refreshUIThread();
    EXPECT_EQ(form->getSysTrayText(), QStringLiteral("Corvane\nAll files are fully backed up"));
    MainForm::fileChangedCallBack(FilePath(L"/h"));
    now += std::chrono::milliseconds(5000);
    form->refreshUIThread();
    // This is the first batch although the window was refreshed several times before: a refresh
    // with no changes pending sends none.
    EXPECT_EQ(batches.size(), 1u);

    form->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
    // No refresh is called between showing the window and this check, so the showing itself has to
    // set the short interval.
    EXPECT_EQ(form->uiTimer().interval(), MainForm::VISIBLE_TICK_MS) << "before the next tick";
    EXPECT_TRUE(form->uiTimer().isActive());

    form->uiTimer().stop();
    form->hide();
    // Setting the slow interval by starting the timer with it would bring a stopped timer back to
    // life.
    form->refreshUIThread();
    EXPECT_FALSE(form->uiTimer().isActive()) << "a stopped timer stays stopped";
}

TEST_F(MainFormFixture, ClosingHidesAndAtTheSessionsEndItExitsWithoutAQuestion) {
    // Without a session end, closing only hides the window, and the process goes on in the tray.
    form->close();
    EXPECT_FALSE(form->isVisible());
    EXPECT_TRUE(exitCodes.empty());
    form->show();
    MainForm::systemShutdown.store(true);
    // No answer is prepared. The answerer is here to count, and a single box would fail the check
    // below.
    Testing::BoxAnswerer boxes;
    form->close();
    // The hook only records the code, so the window still exists afterwards and its stopped timer
    // and closing text can be looked at.
    EXPECT_EQ(exitCodes, std::vector<int>{0});
    EXPECT_EQ(boxes.count(), 0u);
    EXPECT_FALSE(form->uiTimer().isActive());
    EXPECT_EQ(form->trayIcon()->toolTip(), QStringLiteral("(Closing Corvane - please wait)"));
}

TEST_F(MainFormFixture, ARefusedQuitKeepsTheTimerAndAYesWithTheBoxTickedIsRemembered) {
    form->uiTimer().start();
    // The remembered answers belong to the whole process, and one left from before would keep the
    // question from being shown.
    MessageBoxExManager::instance().forget(QStringLiteral("NotifyAboutQuittingSN"));
    Testing::BoxAnswerer boxes;
    // The answers are used in this order, one for each box, both with the box ticked: the first
    // Exit is refused and the second accepted.
    boxes.answer(QStringLiteral("No"), true);
    boxes.answer(QStringLiteral("Yes"), true);
    form->Exit(false);
    ASSERT_EQ(boxes.count(), 1u);
    EXPECT_EQ(
        boxes.shown()[0].text,
        QStringLiteral(
            "Quitting Corvane will mean your files are no longer protected.\nDo you still wish to quit?"));
    EXPECT_TRUE(exitCodes.empty());
    EXPECT_TRUE(form->uiTimer().isActive());
    EXPECT_FALSE(MessageBoxExManager::instance().rememberedAnswer(QStringLiteral("NotifyAboutQuittingSN")))
        << "only a Yes is remembered";

    // The choices file is read back from this folder below, so the folder is made before the Yes
    // that has to be saved.
    std::filesystem::create_directories(home.path() / "Corvane");
    form->Exit(false);
    EXPECT_EQ(exitCodes, std::vector<int>{0});
    EXPECT_EQ(MessageBoxExManager::instance().rememberedAnswer(QStringLiteral("NotifyAboutQuittingSN")),
              std::optional<QString>(QStringLiteral("Yes")));
    const std::string saved = Testing::TempDir::read(home.path() / "Corvane/MessageBoxChoices.xml");
    EXPECT_NE(saved.find("name=\"NotifyAboutQuittingSN\" answer=\"Yes\""), std::string::npos) << saved;
    // Leaves no remembered Yes behind, with which a later test in this process would quit unasked.
    MessageBoxExManager::instance().forget(QStringLiteral("NotifyAboutQuittingSN"));
}

TEST_F(MainFormFixture, TwoPressesOfPauseStartOnePause) {
    std::atomic<int> pauses{0};
    // The gate holds the first pause open, so the second press surely falls while it is running.
    // The pause cannot run on this thread, which opens the gate only after both presses, and so
    // the counters are atomic.
    Testing::Gate gate;
    std::atomic<bool> paused{false};
    form->pauseBackups = [&] {
        ++pauses;
        gate.waitOpen();
        paused.store(true);
    };
    form->isPaused = [&] { return paused.load(); };
    QTest::mouseClick(form->pauseButton(), Qt::LeftButton);
    QTest::mouseClick(form->pauseButton(), Qt::LeftButton);
    EXPECT_TRUE(form->isPausing());
    gate.open();
    // The window's events have to run for isPausing to end, so the test processes them while it
    // waits.
    ASSERT_TRUE(Testing::processUntil([&] { return !form->isPausing(); }));
    EXPECT_EQ(pauses.load(), 1);
    std::atomic<int> resumes{0};
    form->resumeBackups = [&] {
        ++resumes;
        paused.store(false);
    };
    // isPaused now gives true, so the same button resumes. The count is checked right after the
    // click with no events run, so the resume happens within the click.
    QTest::mouseClick(form->pauseButton(), Qt::LeftButton);
    EXPECT_EQ(resumes.load(), 1);
    EXPECT_EQ(pauses.load(), 1);
}

TEST_F(MainFormFixture, ADriveWithBothOffersAsksAboutImportFirst) {
    std::vector<std::string> events;
    // The drive dialogs are the views' hooks, given when the window is built.
    form.reset();
    // The one hook serves both questions, and offerBackup tells them apart. Its false is a
    // refusal, after which the matching "don't ask again" is expected.
    views.removableDriveInserted = [&](const FilePath& drive, bool offerBackup, QWidget*) {
        events.push_back(std::string(offerBackup ? "ask backup " : "ask import ") + drive.toUTF8());
        return false;
    };
    form = std::make_unique<MainForm>(MainFormOptions{}, views, [this] { return now; });
    form->driveOffers.removableStorageAdded = [](const FilePath&, bool* offerBackup, bool* offerImport) {
        *offerBackup = true;
        *offerImport = true;
    };
    form->driveOffers.dontAskAgainAboutImporting = [&](const FilePath& drive) {
        events.push_back("no import " + drive.toUTF8());
    };
    form->driveOffers.dontAskAgainAboutBackingUp = [&](const FilePath& drive) {
        events.push_back("no backup " + drive.toUTF8());
    };
    form->onDriveArrived(FilePath(L"/media/usb"));
    // The refusal of the import is recorded before the backup is asked about, and it does not keep
    // that second question from coming.
    EXPECT_EQ(events, (std::vector<std::string>{"ask import /media/usb", "no import /media/usb",
                                                "ask backup /media/usb", "no backup /media/usb"}));
}

} // namespace
} // namespace Velmora::Frontend
