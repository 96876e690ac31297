/*
 * Checks the dialog that lists the stored versions of a path and writes a chosen one to a file.
 * The fixture stores two runs of the same path in a test database and fills the dialog's services
 * with recording prompts, a recording busy runner and a scripted engine. A test builds a dialog
 * from those services, calls fill with a type filter, then reads the rows or starts a recovery. A
 * recovery goes from the selected row through chooseTarget to oneVersion and on to the run it
 * returns. What came of it is read back from prompts, busy, startNames and the engine's counters.
 */
#include "frontend/dialogs/RecoverVersion.h"

#include "frontend/support/ClippedText.h"
#include "frontend/support/QtTestEnvironment.h"
#include "frontend/support/RecordingDialogs.h"
#include "support/WatchedFilesDatabase.h"
#include "watch/Version.h"

#include <QCoreApplication>
#include <QTest>
#include <gtest/gtest.h>

namespace Velmora::Frontend {
namespace {

// The restore engine's stand-in for one-version writes.
class OneVersionEngine : public RestoreEngine {
public:
    struct Call {
        int64_t rowId;
        uint32_t version;
        FilePath target;
    };
    std::vector<Call> calls;
    bool tooLong = false;
    std::vector<RestoreProblem> problems;
    int runs = 0;

    class Run : public RestoreRun {
    public:
        // The run keeps a reference, so tooLong and problems are read when asked for, not when the
        // run is made. The engine has to outlive its runs.
        explicit Run(OneVersionEngine& engine) : engine(engine) {}
        bool checkForMaxPathIssues() const override { return engine.tooLong; }
        std::vector<RestoreProblem> run(ActivityAndProgressCallback*) override {
            ++engine.runs;
            return engine.problems;
        }
        OneVersionEngine& engine;
    };
    std::unique_ptr<RestoreRun> fromLists(const std::vector<FilePath>&, const std::vector<FilePath>&,
                                          const FilePath&, const FilePath&, TimeStamp,
                                          ActivityAndProgressCallback*) override {
        // Recovering one version must go through oneVersion, so reaching either list-based entry
        // point marks the test as failed.
        ADD_FAILURE();
        return nullptr;
    }
    std::unique_ptr<RestoreRun> fromSelection(BackupSets::Changes&, const FilePath&, const FilePath&,
                                              TimeStamp, ActivityAndProgressCallback*) override {
        ADD_FAILURE();
        return nullptr;
    }
    std::unique_ptr<RestoreRun> oneVersion(const WatchedFile& file, uint32_t version, const FilePath& target,
                                           ActivityAndProgressCallback*) override {
        // Noted before any run starts: calls says a recovery was prepared, runs says it was
        // carried out. A declined question leaves the two apart.
        calls.push_back({file.getRowId(), version, target});
        return std::make_unique<Run>(*this);
    }
};

class RecoverVersionTest : public ::testing::Test {
protected:
    void SetUp() override {
        path = database.file("docs/report.txt", 10);
        // An earlier run of three versions, then the live one of two.
        first = WatchedFile::insert(path, TimeStamp::fromUnixMs(1000), BL_FULLY, WatchedFile::RS_NON_LIVE);
        // The times are 1000000, 1001000 and 1002000 ms, all before the live run's 6000000, and
        // these versions become rows 0 to 2.
        for (int i = 0; i < 3; ++i)
            first.addVersion(database.file("store/a", i, 100), 2000 + i,
                             TimeStamp::fromUnixMs(1000000 + i * 1000), bytes("\x01\x02"), bytes("\x03\x04"),
                             100);
        second = WatchedFile::insert(path, TimeStamp::fromUnixMs(5000000), BL_FULLY, WatchedFile::RS_LIVE);
        // The size is 2097154 bytes, two more than 2 MB, and is expected to read "2 MB" in the
        // list.
        for (int i = 0; i < 2; ++i)
            second.addVersion(database.file("store/b", i, 300), 1048577 * 2,
                              TimeStamp::fromUnixMs(6000000 + i * 1000), bytes("\x01\x02"), bytes("\x03\x04"),
                              300);
        // Indexes start at zero, so this takes the local copy from the last version, row 4. No
        // location is given for it either, which leaves its "Backed Up To" cell empty.
        second.getVersion(1).deleteLocalCache();
        services.dialogs = {&prompts, &busy};
        services.engine = &engine;
        services.locationsForVersion = [this](const WatchedFile& file, uint32_t index,
                                              std::map<std::string, uint32_t>& out) {
            // For other versions the map stays as it was passed in, so their rows can name the
            // local drive at most.
            if (file.getRowId() == first.getRowId() && index == 1)
                out = {{"Bob", 50}, {"Ann", 100}};
        };
        // Stands in for the save dialog: it notes the suggested name and hands back whatever
        // target holds at that moment. An empty target means the user cancelled.
        services.chooseTarget = [this](QWidget*, const QString& start) {
            startNames << start;
            return target;
        };
    }

    // Members are destroyed in reverse order, so the database outlives the WatchedFile objects,
    // and services goes before the prompts, runner and engine it points to.
    Testing::WatchedFilesDatabase database;
    FilePath path;
    WatchedFile first, second;
    Testing::RecordingPrompts prompts;
    Testing::RecordingBusyRunner busy;
    OneVersionEngine engine;
    RecoverVersion::Services services;
    QStringList startNames;
    QString target;
};

TEST_F(RecoverVersionTest, TwoRunsOfThreeAndTwoVersionsListFiveRowsWithWhereEachIsStored) {
    RecoverVersion dialog(services);
    ASSERT_TRUE(dialog.fill(path, WFT_ALL));
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Details for ") + QString::fromStdWString(path));
    QTreeWidget* list = dialog.list();
    // An assertion that ends the test, because the loop below would dereference a null item if a
    // row were missing.
    ASSERT_EQ(list->topLevelItemCount(), 5);
    EXPECT_EQ(list->headerItem()->text(3), QStringLiteral("Backed Up To"));
    // Row 1 is version 1 of the first run. The std::map sorts its keys, which gives Ann before Bob
    // although the fixture lists Bob first.
    const QStringList backedUpTo = {"Local drive (100%)", "Local drive (100%), Ann (100%), Bob (50%)",
                                    "Local drive (100%)", "Local drive (100%)", ""};
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(list->topLevelItem(i)->text(3), backedUpTo[i]) << i;
    EXPECT_EQ(list->topLevelItem(0)->text(1), QStringLiteral("1 KB"));
    EXPECT_EQ(list->topLevelItem(0)->text(2), QStringLiteral("1 KB"));
    EXPECT_EQ(list->topLevelItem(3)->text(1), QStringLiteral("2 MB"));
    // 1000000 ms is 16 minutes and 40 seconds past the hour, hence the ":40" below. The date is
    // worked out in local time because it can differ between time zones.
    const QDateTime firstTime = QDateTime::fromMSecsSinceEpoch(1000000).toLocalTime();
    EXPECT_TRUE(
        list->topLevelItem(0)->text(0).contains(QLocale().toString(firstTime.date(), QLocale::ShortFormat)));
    EXPECT_TRUE(list->topLevelItem(0)->text(0).contains(QStringLiteral(":40")));
    // Only the live run.
    RecoverVersion live(services);
    ASSERT_TRUE(live.fill(path, WFT_LIVE));
    EXPECT_EQ(live.list()->topLevelItemCount(), 2);
    // No run of the type: nothing shown.
    RecoverVersion none(services);
    EXPECT_FALSE(none.ShowDialog(nullptr, path, WFT_RECOVERED));
    dialog.show();
    Testing::saveScreenshot(dialog, QStringLiteral("recover-version"));
}

// At the dialog's own size every column shows its heading and its cells whole, the longest list of
// places too (the list scrolls sideways when it must).
TEST_F(RecoverVersionTest, NoColumnCutsItsTextAtTheDialogsSize) {
    // Replaced before the dialog is built, giving row 1 three places with long names, the widest
    // cell in the list.
    services.locationsForVersion = [this](const WatchedFile& file, uint32_t index,
                                          std::map<std::string, uint32_t>& out) {
        if (file.getRowId() == first.getRowId() && index == 1)
            out = {{"Bob's laptop in the study", 50}, {"Ann", 100}, {"Backup disk (USB)", 100}};
    };
    RecoverVersion dialog(services);
    ASSERT_TRUE(dialog.fill(path, WFT_ALL));
    dialog.show();
    // Lets pending layout and paint events run, so the texts are measured at their final widths.
    QCoreApplication::processEvents();
    Testing::saveScreenshot(dialog, QStringLiteral("version-dialog"));
    // Copied to std::string so that a failure prints the notes as readable text.
    std::vector<std::string> clipped;
    for (const QString& note : Testing::clippedTexts(dialog))
        clipped.push_back(note.toStdString());
    EXPECT_EQ(clipped, std::vector<std::string>{});
}

TEST_F(RecoverVersionTest, AnUnreadableVersionIsLeftOutInsteadOfEndingTheProgram) {
    second.setVersionCount(3); // claims a version that has no row
    RecoverVersion dialog(services);
    ASSERT_TRUE(dialog.fill(path, WFT_ALL));
    // The counts claim 3 + 3 versions, but 3 + 2 have rows, so five remain.
    EXPECT_EQ(dialog.list()->topLevelItemCount(), 5);
}

TEST_F(RecoverVersionTest, TheChosenVersionIsWrittenToTheNamedFileUnderTheBusyDialog) {
    RecoverVersion dialog(services);
    ASSERT_TRUE(dialog.fill(path, WFT_ALL));
    dialog.show();
    // Nothing is selected yet: the click must end at the prompt, before a target is asked for.
    QTest::mouseClick(dialog.restoreButton(), Qt::LeftButton);
    EXPECT_EQ(prompts.shown, QStringList{"selectAnItemFirst"});
    EXPECT_TRUE(startNames.isEmpty());

    // Row 4 is version 1 of the second run, which the recorded call has to show further down.
    dialog.list()->setCurrentItem(dialog.list()->topLevelItem(4));
    target = QString(); // the save dialog cancelled
    QTest::mouseClick(dialog.restoreButton(), Qt::LeftButton);
    EXPECT_EQ(startNames, QStringList{QString::fromStdWString(path)});
    EXPECT_TRUE(engine.calls.empty());

    target = QStringLiteral("/tmp/out/report-v2.txt");
    // The menu's first action takes the same route as the button. A single recorded call also
    // proves that the cancelled attempt left none behind.
    dialog.contextMenu()->actions().first()->trigger();
    ASSERT_EQ(engine.calls.size(), 1u);
    EXPECT_EQ(engine.calls[0].rowId, second.getRowId());
    EXPECT_EQ(engine.calls[0].version, 1u);
    EXPECT_EQ(engine.calls[0].target, FilePath(L"/tmp/out/report-v2.txt"));
    EXPECT_EQ(busy.captions, QStringList{"Recovering file to \"/tmp/out/report-v2.txt\""});
    EXPECT_EQ(busy.cancelButtons, std::vector<bool>{true});
    // The engine had no problems to return, so success adds no prompt to the earlier one.
    EXPECT_EQ(prompts.shown, QStringList{"selectAnItemFirst"});

    struct Case {
        uint32_t code;
        QString shown;
    };
    for (const Case& test : std::vector<Case>{{0, QStringLiteral(" (file)")}, {2, QString()}}) {
        prompts.shown.clear();
        // Two problems come back, yet one prompt is expected, for the first. Code 0 adds " (file)"
        // to the path and code 2 adds nothing.
        engine.problems = {{path, test.code, "why"}, {path, 1, "second"}};
        QTest::mouseClick(dialog.restoreButton(), Qt::LeftButton);
        EXPECT_EQ(prompts.shown, QStringList{QStringLiteral("problemRecovering: ") +
                                             QString::fromStdWString(path) + test.shown});
    }
}

TEST_F(RecoverVersionTest, ADeclinedLongPathWritesAndReportsNothing) {
    engine.tooLong = true;
    // Scripted so that a run started in spite of the refusal would also show up as a second
    // prompt.
    engine.problems = {{path, 0, "would fail"}};
    target = QStringLiteral("/tmp/out/x.txt");
    RecoverVersion dialog(services);
    ASSERT_TRUE(dialog.fill(path, WFT_ALL));
    dialog.list()->setCurrentItem(dialog.list()->topLevelItem(0));
    prompts.answers = {false};
    // Emits the signal itself instead of clicking at a position, which covers the double-click
    // route to a recovery.
    emit dialog.list()->itemDoubleClicked(dialog.list()->topLevelItem(0), 0);
    EXPECT_EQ(prompts.shown, QStringList{"tooLongPath"});
    EXPECT_EQ(engine.runs, 0);
}

} // namespace
} // namespace Velmora::Frontend
