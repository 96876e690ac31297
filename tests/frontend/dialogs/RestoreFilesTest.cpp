/*
 * Checks the restore wizard, the tree in which its files are chosen, and the restore that both the
 * wizard and the backups view lead to. The fixture supplies a small folder tree, a recording
 * engine and recorded dialogs; two tests swap in the program's own busy dialog. Ticks in the tree
 * become a BackupSets selection for fromSelection, while explicit file and folder lists go to
 * fromLists. Either call returns a run, which may first raise the long-path question and then
 * reports progress until it ends or is cancelled. Its problems and the cancel become one result
 * text, or no text after a full success.
 */
#include "frontend/dialogs/RestoreFiles.h"

#include "frontend/support/ClippedText.h"
#include "frontend/support/QtTestEnvironment.h"
#include "frontend/support/RecordingDialogs.h"
#include "frontend/window/BusyPanel.h"
#include "frontend/window/ProgramDialogServices.h"
#include "support/TempDir.h"

#include <QTest>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <limits>
#include <thread>

namespace Velmora::Frontend {
namespace {

// The core's tables of backed-up folders and files, as a test sets them.
class BackedUpState : public FileSystemListState {
public:
    std::map<FilePath, std::vector<FilePath>> childDirs;
    std::map<FilePath, std::vector<FilePath>> files;
    bool getDirectory(const FilePath&, bool, DirectoryStatus::Status&) override { return false; }
    void getChildDirectoriesShallow(const FilePath& folder, bool,
                                    std::vector<DirectoryStatus::Status>& out) override {
        // Indexing the map adds an empty entry for an unknown folder, so a folder the test didn't
        // set up simply has no children.
        for (const FilePath& child : childDirs[folder]) {
            DirectoryStatus::Status status;
            status.path = child;
            status.level = BL_FULLY;
            out.push_back(status);
        }
    }
    void getWatchedFilePathsInDirShallow(const FilePath& folder, bool,
                                         std::map<FilePath, BackedUpLevel>& out) override {
        for (const FilePath& file : files[folder])
            out[file] = BL_FULLY;
    }
    int getFileStatus(const FilePath&) override { return 0; }
    bool isChosen(const FilePath&, bool) override { return false; }
};

// One shape for both ways into the engine, told apart by kind. For "selection", files holds the
// unrooted files and folders the root directories of the selection.
struct EngineCall {
    std::string kind;
    std::vector<FilePath> files, folders;
    FilePath sourceRoot, target;
    TimeStamp pointInTime{0};
};

// The restore engine's stand-in: records what it was asked and returns scripted problems.
class RecordingEngine : public RestoreEngine {
public:
    std::vector<EngineCall> calls;
    bool tooLong = false;
    std::vector<RestoreProblem> problems;
    // The run reports progress until it is cancelled, then returns the problems so far.
    bool runUntilCancelled = false;
    // Reports the run makes, on the restore's worker thread.
    std::function<void(ActivityAndProgressCallback*)> script;
    int runs = 0;

    class Run : public RestoreRun {
    public:
        // Holds the engine by reference, so the settings are read while the run is in use and the
        // engine must outlive it.
        explicit Run(RecordingEngine& engine) : engine(engine) {}
        bool checkForMaxPathIssues() const override { return engine.tooLong; }
        std::vector<RestoreProblem> run(ActivityAndProgressCallback* progress) override {
            ++engine.runs;
            // The script comes first, so a test can make exact reports. It sits outside the try
            // block: an interruption thrown in it would leave run without returning the problems.
            if (engine.script)
                engine.script(progress);
            if (engine.runUntilCancelled) {
                // A cancel arrives as ThreadInterruptedException from progressUnknown. Catching it
                // here lets the run return the problems found so far, unlike a cancel in set-up,
                // which escapes from fromLists or fromSelection. Without a cancel this loop
                // doesn't end.
                try {
                    for (;;) {
                        progress->progressUnknown();
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    }
                } catch (ThreadInterruptedException&) {
                }
            }
            return engine.problems;
        }
        RecordingEngine& engine;
    };

    std::unique_ptr<RestoreRun> fromLists(const std::vector<FilePath>& files,
                                          const std::vector<FilePath>& folders, const FilePath& sourceRoot,
                                          const FilePath& target, TimeStamp when,
                                          ActivityAndProgressCallback* progress) override {
        progress->activity(ActivityType::PREPARING_FOR_RESTORATION); // where a cancel in set-up lands
        // Recorded after the report above, which throws when the user has cancelled. An empty
        // calls list therefore proves that set-up was cut short.
        calls.push_back({"lists", files, folders, sourceRoot, target, when});
        return std::make_unique<Run>(*this);
    }
    std::unique_ptr<RestoreRun> fromSelection(BackupSets::Changes& selection, const FilePath& sourceRoot,
                                              const FilePath& target, TimeStamp when,
                                              ActivityAndProgressCallback* progress) override {
        progress->activity(ActivityType::PREPARING_FOR_RESTORATION);
        // Copies the lists out now, since the selection belongs to the caller and is borrowed just
        // for this call.
        calls.push_back({"selection", selection.copy->getUnrootedFiles(),
                         selection.copy->getRootDirectories(), sourceRoot, target, when});
        lastSelection = std::make_unique<BackupSets>(*selection.copy);
        return std::make_unique<Run>(*this);
    }
    std::unique_ptr<RestoreRun> oneVersion(const WatchedFile&, uint32_t, const FilePath&,
                                           ActivityAndProgressCallback*) override {
        ADD_FAILURE() << "not expected";
        return nullptr;
    }
    std::unique_ptr<BackupSets> lastSelection;
};

const FilePath HOME(L"/home"), ME(L"/home/me"), DOCS(L"/home/me/docs");

class RestoreFilesTest : public ::testing::Test {
public:
    void SetUp() override {
        // The empty path is the key for the top of the tree. Below it the folders run /, /home,
        // /home/me, /home/me/docs, with c.txt in me and a.txt and b.txt in docs.
        state.childDirs[FilePath()] = {FilePath(L"/")};
        state.childDirs[FilePath(L"/")] = {HOME};
        state.childDirs[HOME] = {ME};
        state.childDirs[ME] = {DOCS};
        state.files[ME] = {ME / L"c.txt"};
        state.files[DOCS] = {DOCS / L"a.txt", DOCS / L"b.txt"};
        services.dialogs = {&prompts, &busy};
        services.engine = &engine;
        services.state = &state;
    }

    // Expands the folders down to the path, as the user would.
    QTreeWidgetItem* reveal(RestoreFilesWhich& which, const FilePath& path) {
        std::vector<FilePath> chain;
        // Walks up to the empty path and puts each parent in front. For DOCS the chain is /,
        // /home, /home/me, /home/me/docs.
        for (FilePath p = path; !p.empty(); p = p.getParentFolder())
            chain.insert(chain.begin(), p);
        QTreeWidgetItem* node = nullptr;
        for (const FilePath& p : chain) {
            node = which.findNode(p);
            if (!node)
                return nullptr;
            // A node's children can be found once it has been expanded, so the order must be from
            // the top down. The target itself stays collapsed, and a missing step gives nullptr.
            if (p != path)
                which.expandNode(node);
        }
        return node;
    }

    BackedUpState state;
    RecordingEngine engine;
    Testing::RecordingPrompts prompts;
    Testing::RecordingBusyRunner busy;
    RestoreServices services;
};

TEST_F(RestoreFilesTest, TheTicksBecomeASelectionSkippingPlaceholdersAndTheComputer) {
    // Roots and unrooted are the expected lists of the selection. The chosen and not chosen files
    // are then looked up one by one, since an unticked file inside a ticked folder shows in
    // neither list.
    struct Case {
        const char* name;
        std::function<void(RestoreFilesTest&, RestoreFilesWhich&)> tick;
        std::vector<FilePath> roots, unrooted;
        std::vector<FilePath> chosenFiles, notChosenFiles;
    };
    const std::vector<Case> cases = {
        {"nothing", [](RestoreFilesTest&, RestoreFilesWhich&) {}, {}, {}, {}, {DOCS / L"a.txt"}},
        {"a folder with one file unticked",
         [](RestoreFilesTest& t, RestoreFilesWhich& w) {
             // The folder is ticked before it is expanded, so its files come in under that tick:
             // a.txt counts as chosen without being touched, and b.txt has to be unticked. DOCS
             // stays the single root all the same.
             t.reveal(w, DOCS)->setCheckState(0, Qt::Checked);
             w.expandNode(w.findNode(DOCS));
             w.findNode(DOCS / L"b.txt")->setCheckState(0, Qt::Unchecked);
         },
         {DOCS},
         {},
         {DOCS / L"a.txt"},
         {DOCS / L"b.txt", ME / L"c.txt"}},
        {"one file",
         [](RestoreFilesTest& t, RestoreFilesWhich& w) {
             // A file ticked on its own gives no root directory, just an unrooted file, and its
             // neighbours stay out.
             t.reveal(w, ME / L"c.txt")->setCheckState(0, Qt::Checked);
         },
         {},
         {ME / L"c.txt"},
         {ME / L"c.txt"},
         {DOCS / L"a.txt"}},
        {"everything",
         [](RestoreFilesTest& t, RestoreFilesWhich& w) {
             // Opens the tree first, so the button meets loaded folders as well as the top. The
             // result is still the one root "/", without separate entries for the folders below
             // it.
             t.reveal(w, DOCS);
             QTest::mouseClick(w.selectAllButton(), Qt::LeftButton);
         },
         {FilePath(L"/")},
         {},
         {DOCS / L"b.txt", ME / L"c.txt"},
         {}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        // A new tree and a new selection for each case, so no ticks carry over.
        RestoreFilesWhich which(&state);
        which.Refresh(true);
        test.tick(*this, which);
        BackupSets sets(nullptr);
        BackupSets::Changes selection = sets.makeChanges();
        selection.virtualMode = true;
        which.getChosenFiles(selection);
        EXPECT_EQ(selection.copy->getRootDirectories(), test.roots);
        EXPECT_EQ(selection.copy->getUnrootedFiles(), test.unrooted);
        // Non-null settings mean the selection covers the file, whether by itself or through a
        // chosen folder.
        for (const FilePath& file : test.chosenFiles)
            EXPECT_NE(selection.copy->getBackupSettings(file, false), nullptr) << file.toUTF8();
        for (const FilePath& file : test.notChosenFiles)
            EXPECT_EQ(selection.copy->getBackupSettings(file, false), nullptr) << file.toUTF8();
    }
}

TEST_F(RestoreFilesTest, TheWizardStepsThroughChoiceOptionsAndResultAndBackKeepsTheTicks) {
    Testing::TempDir dir;
    RestoreFiles view(services);
    view.resize(560, 480);
    // isVisible is true for a child just while its window is shown, so the checks on the back link
    // and the result box need this. isHidden, used below, looks at the widget's own state.
    view.show();
    EXPECT_EQ(view.titleLabel()->text(), QStringLiteral("Step 1 of 3: Choose which files to restore"));
    EXPECT_FALSE(view.actionButton()->isEnabled());
    EXPECT_TRUE(view.backLink()->isHidden());
    QTreeWidgetItem* docs = reveal(*view.whichFiles(), DOCS);
    docs->setCheckState(0, Qt::Checked);
    EXPECT_TRUE(view.actionButton()->isEnabled());
    Testing::saveScreenshot(view, QStringLiteral("restore-step-1"));

    QTest::mouseClick(view.actionButton(), Qt::LeftButton);
    EXPECT_EQ(view.currentPage(), 1);
    EXPECT_EQ(view.titleLabel()->text(), QStringLiteral("Step 2 of 3: Choose restore options"));
    EXPECT_EQ(view.actionButton()->text(), QStringLiteral("&Finish"));
    EXPECT_TRUE(view.backLink()->isVisible());
    // Both boxes belong to choices that aren't the default, so they stay disabled until their
    // option is picked.
    EXPECT_FALSE(view.options()->textBox1->isEnabled());
    EXPECT_FALSE(view.options()->datePicker->isEnabled());
    Testing::saveScreenshot(view, QStringLiteral("restore-step-2"));
    // The link is a label, so its signal is emitted directly instead of aiming a click at the
    // text.
    emit view.backLink()->linkActivated(QStringLiteral("back"));
    EXPECT_EQ(view.currentPage(), 0);
    EXPECT_EQ(view.whichFiles()->findNode(DOCS)->checkState(0), Qt::Checked);
    QTest::mouseClick(view.actionButton(), Qt::LeftButton);

    // The folder box: empty, relative, below a regular file, then a good one.
    view.options()->saveToDirectory->setChecked(true);
    EXPECT_TRUE(view.options()->textBox1->isEnabled());
    // A regular file where a folder is needed: creating plain/out below it fails with "Not a
    // directory", the system's own reason, which the message must carry.
    dir.write("plain", "x");
    struct Case {
        std::string folder;
        QString shown;
    };
    const std::vector<Case> refused = {
        {"", "info: Please choose where to restore to"},
        {"relative/out", "info: Please choose where to restore to"},
        {dir.str() + "/plain/out", "info: Couldn't create the destination folder: Not a directory"},
    };
    // Each refusal gives exactly one message and stays on step 2. The empty and the relative
    // folder share a message, as neither names a full place to write to.
    for (const Case& test : refused) {
        prompts.shown.clear();
        view.options()->textBox1->setText(QString::fromStdString(test.folder));
        QTest::mouseClick(view.actionButton(), Qt::LeftButton);
        EXPECT_EQ(prompts.shown, QStringList{test.shown}) << test.folder;
        EXPECT_EQ(view.currentPage(), 1);
    }
    // The folder is checked before the engine is asked for anything, so three refusals leave no
    // call.
    EXPECT_TRUE(engine.calls.empty());

    prompts.shown.clear();
    // Neither out nor nested exists yet. A missing parent must not be refused the way a parent
    // that is a file was.
    const std::string out = dir.str() + "/out/nested";
    view.options()->textBox1->setText(QString::fromStdString(out));
    QTest::mouseClick(view.actionButton(), Qt::LeftButton);
    EXPECT_TRUE(prompts.shown.isEmpty());
    ASSERT_EQ(engine.calls.size(), 1u);
    EXPECT_EQ(engine.calls[0].kind, "selection");
    EXPECT_EQ(engine.calls[0].folders, std::vector<FilePath>{DOCS});
    EXPECT_EQ(engine.calls[0].target, FilePath(out));
    EXPECT_TRUE(engine.calls[0].sourceRoot.empty());
    // With no date chosen the largest time stamp is passed, so no backup is too late to count.
    EXPECT_EQ(engine.calls[0].pointInTime, TimeStamp(std::numeric_limits<int64_t>::max()));
    EXPECT_EQ(busy.captions, QStringList{QString()});
    EXPECT_EQ(busy.cancelButtons, std::vector<bool>{true});
    EXPECT_EQ(view.currentPage(), 2);
    EXPECT_EQ(view.titleLabel()->text(), QStringLiteral("Step 3 of 3: Restore finished"));
    EXPECT_EQ(view.progressPanel()->text->text(), QStringLiteral("Files restored successfully."));
    // The engine returned no problems, so there is no list to show below the success line.
    EXPECT_TRUE(view.progressPanel()->resultBox->isHidden());
    EXPECT_EQ(view.actionButton()->text(), QStringLiteral("Reset"));
    Testing::saveScreenshot(view, QStringLiteral("restore-step-3"));

    // Reset rebuilds the tree: nothing ticked, Next disabled.
    QTest::mouseClick(view.actionButton(), Qt::LeftButton);
    EXPECT_EQ(view.currentPage(), 0);
    EXPECT_FALSE(view.actionButton()->isEnabled());
    // The new tree is collapsed again, so DOCS has no node until its parents are expanded. The
    // docs pointer taken at the start must not be used from here on.
    EXPECT_EQ(view.whichFiles()->findNode(DOCS), nullptr);
}

TEST_F(RestoreFilesTest, AFailedRestoreListsOneParagraphPerProblemInTheEnginesOrder) {
    // Two different codes, so the text shows both that each has its own wording and that the order
    // is kept.
    engine.problems = {{DOCS / L"a.txt", 0, "Permission denied"}, {DOCS / L"b.txt", 2, "missing chunks"}};
    RestoreFiles view(services);
    view.resize(560, 480);
    view.show();
    reveal(*view.whichFiles(), DOCS)->setCheckState(0, Qt::Checked);
    // The first click moves on to the options, the second starts the restore with the defaults.
    QTest::mouseClick(view.actionButton(), Qt::LeftButton);
    QTest::mouseClick(view.actionButton(), Qt::LeftButton);
    EXPECT_EQ(view.progressPanel()->text->text(),
              QStringLiteral("Not all files were restored. Please view errors below."));
    EXPECT_TRUE(view.progressPanel()->resultBox->isVisible());
    EXPECT_EQ(view.progressPanel()->resultBox->toPlainText(),
              QStringLiteral(
                  "A file problem occurred with file /home/me/docs/a.txt: Permission denied\n\n"
                  "The data doesn't exist on any buddy for file /home/me/docs/b.txt: missing chunks\n\n"));
    // An empty target is how the engine is told to write each file back to where it came from.
    EXPECT_TRUE(engine.calls[0].target.empty()); // original location
    Testing::saveScreenshot(view, QStringLiteral("restore-step-3-failed"));
}

TEST(RestoreFilesText, EachProblemCodeHasItsParagraphAndACancelIsSaidLast) {
    struct Case {
        uint32_t code;
        QString text;
    };
    // Codes 0 to 2 have their own wording. 7 stands for a code without one and gets the general
    // sentence.
    const std::vector<Case> cases = {
        {0, "A file problem occurred with file /a: why\n\n"},
        {1, "The integrity check failed for file /a: why\n\n"},
        {2, "The data doesn't exist on any buddy for file /a: why\n\n"},
        {7, "An error occurred for file /a: why\n\n"},
    };
    for (const Case& test : cases) {
        // Each paragraph ends in a blank line, so the cancel sentence can be appended as it is and
        // starts a paragraph of its own.
        EXPECT_EQ(RestoreFiles::resultText({{FilePath(L"/a"), test.code, "why"}}, false), test.text);
        EXPECT_EQ(RestoreFiles::resultText({{FilePath(L"/a"), test.code, "why"}}, true),
                  test.text + QStringLiteral("The restore was cancelled by the user."));
    }
    // No text at all means full success, and callers tell it apart from a cancel without problems,
    // which still gives the sentence.
    EXPECT_EQ(RestoreFiles::resultText({}, false), std::nullopt);
    EXPECT_EQ(RestoreFiles::resultText({}, true), QStringLiteral("The restore was cancelled by the user."));
}

TEST_F(RestoreFilesTest, BackupSavedBeforeGivesThatLocalSecondAsThePointInTime) {
    RestoreFiles view(services);
    reveal(*view.whichFiles(), DOCS)->setCheckState(0, Qt::Checked);
    QTest::mouseClick(view.actionButton(), Qt::LeftButton);
    view.options()->whenDate->setChecked(true);
    EXPECT_TRUE(view.options()->datePicker->isEnabled());
    view.options()->datePicker->setDate(QDate(2026, 3, 1));
    view.options()->timePicker->setTime(QTime(10, 0, 0));
    // Built from the same local date and time as the pickers, so the comparison holds in whatever
    // time zone the test runs.
    const QDateTime expected(QDate(2026, 3, 1), QTime(10, 0, 0), Qt::LocalTime);
    EXPECT_EQ(view.options()->RestoreWhen(), expected);
    QTest::mouseClick(view.actionButton(), Qt::LeftButton);
    ASSERT_EQ(engine.calls.size(), 1u);
    EXPECT_EQ(engine.calls[0].pointInTime, TimeStamp::fromUnixMs(expected.toMSecsSinceEpoch()));
}

TEST_F(RestoreFilesTest, ACancelInSetUpOrWhileTheEngineRunsReadsAsCancelled) {
    RestoreFiles::RecoverFilesThreadDetails details;
    details.files = {DOCS / L"a.txt"};
    // The cancel is already set when set-up makes its first report. That report throws inside
    // fromLists, so nothing is recorded and no run starts.
    busy.cancelAtStart = true;
    EXPECT_EQ(RestoreFiles::DoRestore(details, services),
              QStringLiteral("The restore was cancelled by the user."));
    EXPECT_TRUE(engine.calls.empty());
    EXPECT_EQ(engine.runs, 0);

    busy.cancelAtStart = false;
    engine.runUntilCancelled = true;
    // Cancels once more than 10 reports have been counted. The engine's set-up makes one, so the
    // rest come from the loop in run and the cancel lands there.
    busy.whileRunning = [](Testing::CancellableProgress& progress) {
        if (progress.calls.load() > 10)
            progress.cancelled = true;
    };
    EXPECT_EQ(RestoreFiles::DoRestore(details, services),
              QStringLiteral("The restore was cancelled by the user."));
    EXPECT_EQ(engine.runs, 1);

    // Problems found before the cancel must survive it: their paragraphs come first and the cancel
    // sentence last.
    engine.problems = {{DOCS / L"a.txt", 1, "bad"}};
    EXPECT_EQ(RestoreFiles::DoRestore(details, services),
              QStringLiteral("The integrity check failed for file /home/me/docs/a.txt: bad\n\n"
                             "The restore was cancelled by the user."));
}

TEST_F(RestoreFilesTest, TheProgramsBusyDialogRunsTheRestoreAndItsCancelReadsAsCancelled) {
    ProgramBusyRunner programBusy;
    // The program's own runner replaces the recording one, so the restore runs behind a real
    // dialog with a real Cancel button.
    services.dialogs.busy = &programBusy;
    engine.runUntilCancelled = true;
    QString caption;
    QTimer presser;
    // DoRestore doesn't return until the restore is over, so the button has to be pressed from a
    // timer that fires in the dialog's event loop.
    QObject::connect(&presser, &QTimer::timeout, [&] {
        BusyDialog* dialog = BusyDialog::current();
        // Pressed once the engine's first report is on the dialog.
        if (dialog && dialog->cancelButton()->isEnabled() &&
            dialog->panel()->captionText() != QStringLiteral("Working...")) {
            caption = dialog->panel()->captionText();
            Testing::saveScreenshot(*dialog, QStringLiteral("restore-busy"));
            QTest::mouseClick(dialog->cancelButton(), Qt::LeftButton);
            // Stopped after one press, so later ticks can't click again or overwrite the caption.
            presser.stop();
        }
    });
    presser.start(20);
    RestoreFiles::RecoverFilesThreadDetails details;
    details.files = {DOCS / L"a.txt"};
    EXPECT_EQ(RestoreFiles::DoRestore(details, services),
              QStringLiteral("The restore was cancelled by the user."));
    EXPECT_EQ(engine.runs, 1);
    // fromLists set this caption through its activity report. The run's progressUnknown calls name
    // no activity and leave it standing.
    EXPECT_EQ(caption, QStringLiteral("Preparing for restoration of files"));
}

// The restore's busy dialog as the engine reports: the file being written, with the files done of
// all on the bar, then, while the chunks come from a location, the download's rate; at the
// dialog's size nothing of it is cut off.
TEST_F(RestoreFilesTest, TheBusyDialogShowsTheFileTheCountAndTheDownloadRate) {
    ProgramBusyRunner programBusy;
    services.dialogs.busy = &programBusy;
    // Counts the reports the dialog has been seen to show. The timer on the main thread raises it
    // and the worker reads it, hence the atomic.
    std::atomic<int> shown{0};
    // The worker waits until the dialog has shown each report (bounded, so a broken build ends).
    auto waitUntilShown = [&shown](int count) {
        // The steady clock isn't moved by changes to the system time. After 60 seconds the worker
        // goes on regardless, and the comparison of captions then fails instead of the test
        // hanging.
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (shown.load() < count && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    const std::string file = "/home/me/docs/the quarterly report for the board, final version.odt";
    // Captures locals by reference, which holds because DoRestore returns after the run has ended,
    // while they are still alive.
    engine.script = [&](ActivityAndProgressCallback* progress) {
        progress->activityWithItem(ActivityType::RESTORING_FILES_TO_FOLDER, file);
        progress->progress(ActivityProgress::of(3, 10));
        waitUntilShown(1);
        progress->activity(ActivityType::DOWNLOADING_FILES);
        // 250000 bytes a second are 2000000 bits, shown as 2.0 Megabits/sec, and 4 of 10 puts the
        // bar at 40 percent.
        progress->progress(ActivityProgress::of(4, 10, std::string(), 250000));
        waitUntilShown(2);
    };
    const QStringList expected = {QStringLiteral("Restoring files to user folder: ") +
                                      QString::fromStdString(file),
                                  QStringLiteral("Downloading files (2.0 Megabits/sec)")};
    QStringList captions;
    std::vector<int> percents;
    std::vector<std::string> clipped;
    QTimer watcher;
    QObject::connect(&watcher, &QTimer::timeout, [&] {
        BusyDialog* dialog = BusyDialog::current();
        const int next = shown.load();
        // Passes over ticks that come too early. The file's caption can appear before its count,
        // while the bar is still a marquee, and the second caption contains the rate, which
        // arrives together with its count.
        if (!dialog || next >= expected.size() || dialog->panel()->isMarquee() ||
            dialog->panel()->captionText() != expected[next])
            return;
        captions << dialog->panel()->captionText();
        percents.push_back(dialog->panel()->percentShown());
        Testing::saveScreenshot(*dialog, QStringLiteral("restore-progress-") + QString::number(next + 1));
        for (const QString& note : Testing::clippedTexts(*dialog))
            clipped.push_back(note.toStdString());
        // Raised last, after the picture and the measuring, because it frees the worker to change
        // the dialog.
        shown.store(next + 1);
    });
    watcher.start(5);
    RestoreFiles::RecoverFilesThreadDetails details;
    details.files = {DOCS / L"a.txt"};
    EXPECT_EQ(RestoreFiles::DoRestore(details, services), std::nullopt);
    EXPECT_EQ(captions, expected);
    EXPECT_EQ(percents, (std::vector<int>{30, 40}));
    EXPECT_EQ(clipped, std::vector<std::string>{});
}

TEST_F(RestoreFilesTest, ADeclinedLongPathQuestionRestoresNothing) {
    engine.tooLong = true;
    RestoreFiles::RecoverFilesThreadDetails details;
    details.directories = {DOCS};
    prompts.answers = {false};
    // A refusal reads the same as a cancel. The question depends on checkForMaxPathIssues, so the
    // run object exists by then, but its run method isn't called.
    EXPECT_EQ(RestoreFiles::DoRestore(details, services),
              QStringLiteral("The restore was cancelled by the user."));
    EXPECT_EQ(prompts.shown, QStringList{"tooLongPath"});
    EXPECT_EQ(engine.runs, 0);
    // With the question accepted, the same details restore normally; the count of 1 belongs to
    // this second attempt alone.
    prompts.answers = {true};
    EXPECT_EQ(RestoreFiles::DoRestore(details, services), std::nullopt);
    EXPECT_EQ(engine.runs, 1);
}

TEST_F(RestoreFilesTest, TheBackupsViewsRestoreAsksAboutSyncThenTakesTheOptionsDialog) {
    std::vector<QString> notInSync = {QStringLiteral("Bob's PC")};
    // Captured by reference, so changing the vector later changes what the service reports without
    // setting it again.
    services.locationsNotInSync = [&] { return notInSync; };
    prompts.answers = {false};
    // The sync question comes before the options dialog. After a "no" the callback must not be
    // reached, and it fails the test if it is.
    RestoreFiles::restoreFilesAndDirs(nullptr, {DOCS / L"a.txt"}, {ME}, QStringLiteral("/home"), false,
                                      services,
                                      [](RestoreFilesOptionsDialog&) { ADD_FAILURE() << "dialog shown"; });
    EXPECT_EQ(prompts.shown, QStringList{"notAllBuddiesSynced"});
    EXPECT_TRUE(engine.calls.empty());

    // With every location in sync the question is skipped, which is why the final list of prompts
    // holds nothing but the result box.
    notInSync.clear();
    prompts.shown.clear();
    engine.problems = {{DOCS / L"a.txt", 0, "disk full"}};
    RestoreFiles::restoreFilesAndDirs(nullptr, {DOCS / L"a.txt"}, {ME}, QStringLiteral("/home"), true,
                                      services, [](RestoreFilesOptionsDialog& dialog) {
                                          EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Corvane"));
                                          EXPECT_TRUE(dialog.windowFlags() & Qt::WindowStaysOnTopHint);
                                          // The callback gets the dialog before it has run. The
                                          // zero timer puts the click off until the dialog's event
                                          // loop is going, and having the dialog as its context
                                          // drops the click if the dialog is gone.
                                          QTimer::singleShot(0, &dialog, [&dialog] {
                                              Testing::saveScreenshot(
                                                  dialog, QStringLiteral("restore-options-dialog"));
                                              dialog.okButton()->click();
                                          });
                                      });
    ASSERT_EQ(engine.calls.size(), 1u);
    // The backups view passes plain lists, so the call must arrive through fromLists, with the
    // text "/home" turned into the source root.
    EXPECT_EQ(engine.calls[0].kind, "lists");
    EXPECT_EQ(engine.calls[0].files, std::vector<FilePath>{DOCS / L"a.txt"});
    EXPECT_EQ(engine.calls[0].folders, std::vector<FilePath>{ME});
    EXPECT_EQ(engine.calls[0].sourceRoot, HOME);
    // There is no result page on this route, so the heading and the problem paragraphs are shown
    // together in one text box.
    EXPECT_EQ(prompts.shown,
              QStringList{"textBox: Not all files were restored. Please view errors below.\n"
                          "A file problem occurred with file /home/me/docs/a.txt: disk full\n\n"});
}

TEST_F(RestoreFilesTest, TheSyncWarningNamesTheLocationsNotYetInSyncOnStepOneOnly) {
    // The second name holds markup characters. The label contains an img tag and is read as rich
    // text, so the name must appear as &lt;Ann&gt; or it would be taken for a tag.
    std::vector<QString> notInSync = {QStringLiteral("Bob"), QStringLiteral("<Ann>")};
    services.locationsNotInSync = [&] { return notInSync; };
    RestoreFiles view(services);
    view.resize(560, 480);
    view.show();
    // Asks for the locations again, now that the window is visible and the warning's state can be
    // read with isVisible.
    view.updateSyncWarning();
    EXPECT_TRUE(view.syncWarning()->isVisible());
    const QString picture =
        QStringLiteral("<img src=\":/FrontEnd/buddyOfflineSmall.Image\" width=16 height=16> ");
    EXPECT_EQ(view.syncNames()->text(),
              QStringLiteral("Buddies yet to be contacted: ") + picture + "Bob, " + picture + "&lt;Ann&gt;");
    Testing::saveScreenshot(view, QStringLiteral("restore-sync-warning"));
    reveal(*view.whichFiles(), DOCS)->setCheckState(0, Qt::Checked);
    QTest::mouseClick(view.actionButton(), Qt::LeftButton);
    // Bob and Ann are still not in sync here, so it is the move to step 2 that hides the warning.
    EXPECT_FALSE(view.syncWarning()->isVisible());
    // Emptied before going back, so on step 1 the warning stays away for lack of names, not
    // because of the page.
    notInSync.clear();
    emit view.backLink()->linkActivated(QStringLiteral("back"));
    EXPECT_FALSE(view.syncWarning()->isVisible());
}

} // namespace
} // namespace Velmora::Frontend
