/*
 * Runs the import and export dialogs from first page to final report with no real copying.
 * Scripted exporter and importer classes supply the found folders, byte counts and failures, and
 * recording doubles collect the prompts and the busy captions. A test sets the script, drives the
 * dialog through its widgets or a direct call, and compares the collected texts as whole lists, so
 * an unexpected extra message fails too. The doubles belong to the test or its fixture and are
 * passed to the dialogs as pointers, so they must outlive them. The exporter is the exception: the
 * dialog takes ownership of it.
 */
#include "frontend/dialogs/ImportExportDialogs.h"

#include "frontend/support/QtTestEnvironment.h"
#include "frontend/support/RecordingDialogs.h"
#include "support/TempDir.h"

#include <QTest>
#include <filesystem>
#include <gtest/gtest.h>

namespace Velmora::Frontend {
namespace {

TEST(ImportProcessDialog, EachRoadEndsOnItsPageWithItsResultAndBackRetracesIt) {
    struct Case {
        const char* name;
        // Makes the choices of one road but stops one next() short of the final page, since the
        // loop below takes that last step itself.
        std::function<void(ImportProcessDialog&)> choose;
        int finalPage;
        ImportProcessDialog::Result result;
        // The pages that successive back() calls must show, ending at 0. Restoring one's own
        // backups goes 0, 2, then 3 or 4, so the way back is 2 and 0.
        std::vector<int> backPages;
    };
    const std::vector<Case> cases = {
        {"backup mine", [](ImportProcessDialog&) {}, 1, ImportProcessDialog::ExportMine, {0}},
        {"restore mine, nothing yet",
         [](ImportProcessDialog& d) {
             d.mineRestore->setChecked(true);
             d.wizard->next();
         },
         4,
         ImportProcessDialog::None,
         {2, 0}},
        {"restore mine, have the drive",
         [](ImportProcessDialog& d) {
             d.mineRestore->setChecked(true);
             d.wizard->next();
             d.mineRestoreHaveDrive->setChecked(true);
         },
         3,
         ImportProcessDialog::ImportMine,
         {2, 0}},
        {"import the buddy's",
         [](ImportProcessDialog& d) {
             d.choiceOthers->setChecked(true);
             d.wizard->next();
         },
         6,
         ImportProcessDialog::ImportOthers,
         {5, 0}},
        {"export the buddy's",
         [](ImportProcessDialog& d) {
             d.choiceOthers->setChecked(true);
             d.wizard->next();
             d.othersExportChoice->setChecked(true);
         },
         7,
         ImportProcessDialog::ExportOthers,
         {5, 0}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        ImportProcessDialog dialog;
        EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Corvane - Import/Export"));
        EXPECT_EQ(dialog.wizard->closeButtonWidget()->text(), QStringLiteral("Cancel"));
        EXPECT_FALSE(dialog.wizard->backButtonWidget()->isEnabled());
        dialog.show();
        test.choose(dialog);
        dialog.wizard->next();
        EXPECT_EQ(dialog.wizard->currentIndex(), test.finalPage);
        EXPECT_EQ(dialog.wizard->closeButtonWidget()->text(), QStringLiteral("Finish"));
        EXPECT_FALSE(dialog.wizard->nextButtonWidget()->isEnabled());
        Testing::saveScreenshot(dialog, QStringLiteral("import-export-page-%1").arg(test.finalPage));
        for (int page : test.backPages) {
            dialog.wizard->back();
            EXPECT_EQ(dialog.wizard->currentIndex(), page);
            EXPECT_EQ(dialog.wizard->closeButtonWidget()->text(), QStringLiteral("Cancel"));
        }
        // Going back ended on page 0, so the road is walked a second time. choose() runs only
        // there because it contains the step away from page 0. For "restore mine" it leads from 0
        // to 2, and the next() below then reaches 4.
        while (dialog.wizard->currentIndex() != test.finalPage) {
            if (dialog.wizard->currentIndex() == 0)
                test.choose(dialog);
            dialog.wizard->next();
        }
        QTest::mouseClick(dialog.wizard->closeButtonWidget(), Qt::LeftButton);
        // The dialog has its own result() that hides the one of QDialog. The qualified call asks
        // whether it was accepted, the plain one which road was chosen.
        EXPECT_EQ(dialog.QDialog::result(), QDialog::Accepted);
        EXPECT_EQ(dialog.result(), test.result);
    }
    ImportProcessDialog cancelled;
    // Page 1 is where the default road ends, with ExportMine as its result. Stepping back must
    // drop that again, so that closing from page 0 counts as a cancel and yields None.
    cancelled.wizard->next();
    cancelled.wizard->back();
    QTest::mouseClick(cancelled.wizard->closeButtonWidget(), Qt::LeftButton);
    EXPECT_EQ(cancelled.QDialog::result(), QDialog::Rejected);
    EXPECT_EQ(cancelled.result(), ImportProcessDialog::None);
}

// The exporter's stand-in: the real preparation of the folder, a scripted run.
class ScriptedExporter : public Exporter {
public:
    AddFileSystemLocationMine mine{"me"};
    // Empty stands for success. A text is returned from run() as the error to show.
    std::optional<std::string> failure;
    uint64_t bytes = 0;
    bool runUntilCancelled = false;
    int runs = 0;
    AddFileSystemLocationBase& preparer() override { return mine; }
    std::optional<std::string> run(ActivityAndProgressCallback* progress) override {
        ++runs;
        // Set before the waiting loop, so a cancelled run has a byte count as well. The 5 bytes
        // beyond 3 MB show that the exact number is passed on, while the text made from it says "3
        // MB".
        bytes = 3 * 1048576 + 5;
        // The loop has no end of its own: progressUnknown() must throw once the progress is
        // cancelled. The exception is swallowed here, so a cancelled run returns just like a
        // successful one, and the dialog must learn of the cancel from elsewhere.
        if (runUntilCancelled) {
            try {
                for (;;)
                    progress->progressUnknown();
            } catch (ThreadInterruptedException&) {
            }
        }
        return failure;
    }
    uint64_t exportedBytes() const override { return bytes; }
};

// Gives the export wizard a world with one removable drive, which is really a folder in a
// temporary directory. The label is empty and the free space is 1 GB (1 << 30 bytes), so the
// outcome does not depend on the drives of the machine.
class ExportTest : public ::testing::Test {
protected:
    void SetUp() override {
        drive = FilePath(dir.str()) / L"USB";
        std::filesystem::create_directories(drive.toUTF8());
        services.prompts = &prompts;
        services.busy = &busy;
        services.userID = "me";
        services.removableDrives = [this] { return std::vector<FilePath>{drive}; };
        services.volumeLabel = [](const FilePath&) { return std::string(); };
        services.freeSpace = [](const FilePath&) { return uint64_t(1 << 30); };
    }
    // Runs the export wizard to the drive and Finish; returns the summary shown, if any.
    void exportToDrive(ExportDataDialog& dialog) {
        // Recording the arguments replaces the summary window, which would otherwise wait for
        // someone to close it.
        dialog.showResult = [this](uint64_t bytes, bool driveMode, bool cancelled) {
            shownResults.push_back({bytes, driveMode, cancelled});
        };
        dialog.show();
        dialog.wizard->next();
        // Item 0 is the folder from SetUp, the only drive the services report.
        dialog.listView1->item(0)->setSelected(true);
        dialog.wizard->next();
        // A failed ASSERT leaves only this helper and not the calling test, which then goes on to
        // its own checks.
        ASSERT_EQ(dialog.wizard->currentIndex(), 4); // an export asks no name
        Testing::saveScreenshot(dialog, QStringLiteral("export-finish"));
        QTest::mouseClick(dialog.wizard->closeButtonWidget(), Qt::LeftButton);
    }
    struct Shown {
        uint64_t bytes;
        bool driveMode, cancelled;
    };
    Testing::TempDir dir;
    FilePath drive;
    Testing::RecordingPrompts prompts;
    Testing::RecordingBusyRunner busy;
    AddLocationServices services;
    std::vector<Shown> shownResults;
};

TEST_F(ExportTest, AnExportEndsInItsSummaryWithTheByteCountAndAFailureShowsOnlyItsText) {
    auto exporter = std::make_unique<ScriptedExporter>();
    // The plain pointer is taken before the move, as the dialog owns the exporter afterwards. It
    // is valid only as long as the dialog lives.
    ScriptedExporter* recording = exporter.get();
    ExportDataDialog dialog(services, std::move(exporter));
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Corvane - Export Backups"));
    exportToDrive(dialog);
    // The wizard is given only the drive; the program folder and the user's ID are appended below
    // it. The path comes from the real preparer inside the double.
    EXPECT_EQ(recording->mine.getChosenPath(), drive / L"Corvane" / L"me");
    EXPECT_EQ(busy.captions, QStringList{"Exporting backups"});
    ASSERT_EQ(shownResults.size(), 1u);
    EXPECT_EQ(shownResults[0].bytes, 3u * 1048576 + 5);
    EXPECT_TRUE(shownResults[0].driveMode);
    EXPECT_FALSE(shownResults[0].cancelled);
    EXPECT_TRUE(prompts.shown.isEmpty());

    auto failing = std::make_unique<ScriptedExporter>();
    failing->failure = "drive full";
    ExportOthersDataDialog others(services, std::move(failing), "bob");
    // The first export left one entry here. Without clearing it, the check that a failure shows no
    // summary could not pass.
    shownResults.clear();
    exportToDrive(others);
    EXPECT_TRUE(shownResults.empty());
    EXPECT_EQ(prompts.shown, QStringList{"info: An error occurred while exporting data. Error: drive full"});
}

TEST_F(ExportTest, ACancelledExportSaysSoInsteadOfCompleted) {
    auto exporter = std::make_unique<ScriptedExporter>();
    exporter->runUntilCancelled = true;
    // The flag is set only after more than five progress calls, so the cancel reaches an exporter
    // that is already inside its loop. Without this hook the scripted run would never end.
    busy.whileRunning = [](Testing::CancellableProgress& progress) {
        if (progress.calls.load() > 5)
            progress.cancelled = true;
    };
    ExportDataDialog dialog(services, std::move(exporter));
    exportToDrive(dialog);
    ASSERT_EQ(shownResults.size(), 1u);
    EXPECT_TRUE(shownResults[0].cancelled);

    // The last argument marks the export as cancelled. That changes the sentence and removes the
    // next steps, even though drive mode is on.
    ExportResult cancelled(3 * 1048576 + 5, true, &prompts, true);
    EXPECT_EQ(cancelled.text->text(), QStringLiteral("The export was cancelled by the user. 3 MB exported."));
    EXPECT_TRUE(cancelled.steps().isEmpty());
}

TEST(ExportResult, TheNextStepsDependOnDriveOrFolder) {
    Testing::RecordingPrompts prompts;
    // 12 MB and one byte is reported as "12 MB": the size is given in whole megabytes.
    ExportResult drive(1048576 * 12 + 1, true, &prompts);
    EXPECT_EQ(drive.windowTitle(), QStringLiteral("Corvane - Export Complete"));
    EXPECT_EQ(drive.text->text(),
              QStringLiteral("Export completed! 12 MB exported successfully.\n\nNext steps:"));
    EXPECT_EQ(drive.steps(), (QStringList{"1) Give the USB/removable drive to your buddy",
                                          "2) Get your buddy to plug the drive into their computer",
                                          "3) They should then click \"Import/Export\" (below)"}));
    drive.show();
    Testing::saveScreenshot(drive, QStringLiteral("export-result"));
    ExportResult folder(0, false, &prompts);
    EXPECT_EQ(folder.steps(), (QStringList{"1) Get the folder containing the files to your buddy",
                                           "2) They should then click \"Import/Export\" (below)"}));
}

// The importer's stand-in: found folders, owners and outcomes as a test sets them.
class ScriptedImporter : public Importer {
public:
    // The first two maps answer the two searches, for one drive and for all removable storage. The
    // owners map answers the later check of a single folder. Because they are separate, a test can
    // let the search and the check disagree about whose backups a folder holds.
    std::map<FilePath, std::string> onDrive, everywhere, owners;
    std::map<FilePath, Outcome> outcomes;
    std::set<std::string> allowed;
    std::vector<FilePath> imported;
    std::vector<std::string> permitted;
    bool permitWorks = true;

    void findImportLocationsOnDrive(const FilePath&, std::map<FilePath, std::string>& found) override {
        // Assignment replaces whatever the caller's map held; the entries are not merged.
        found = onDrive;
    }
    void findImportLocationsOnAllRemovableStorage(std::map<FilePath, std::string>& found) override {
        found = everywhere;
    }
    bool checkDirForImport(const FilePath& folder, std::string& owner) override {
        auto it = owners.find(folder);
        // A folder without an entry counts as holding no backups, and the caller's owner string is
        // left untouched.
        if (it == owners.end())
            return false;
        owner = it->second;
        return true;
    }
    Outcome runImport(const FilePath& folder, ActivityAndProgressCallback*) override {
        imported.push_back(folder);
        // A folder with no scripted outcome gets a default-made one, since operator[] inserts it.
        return outcomes[folder];
    }
    bool isBuddyAllowed(const std::string& owner) override { return allowed.count(owner) != 0; }
    bool permitBuddy(const std::string& owner) override {
        // The request is noted even when permitWorks makes it fail, so a test can tell "not asked"
        // from "asked in vain".
        permitted.push_back(owner);
        return permitWorks;
    }
    std::string centralServerHost() override { return "central.example"; }
};

class ImportTest : public ::testing::Test {
protected:
    Testing::RecordingPrompts prompts;
    Testing::RecordingBusyRunner busy;
    ScriptedImporter importer;
    const FilePath bobFolder{L"/media/me/USB/Corvane/bob"}, annFolder{L"/media/me/USB/Corvane/ann"};
};

TEST_F(ImportTest, NothingFoundLeavesTheListEmptyAndTheButtonDisabled) {
    // Without a given drive the dialog searches all removable storage and offers the refresh link.
    // With a drive, as in the next test, it searches just that one and hides the link.
    ImportOthersBackupsDialog dialog(true, std::nullopt, {&prompts, &busy}, &importer);
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Corvane - Import Backups"));
    EXPECT_EQ(dialog.listView1->topLevelItemCount(), 0);
    EXPECT_FALSE(dialog.button2->isEnabled());
    EXPECT_EQ(dialog.label2->text(),
              QStringLiteral("Please choose the backups to import and press \"Import Backups\".\n\n"
                             "Press \"Add Another Location\" to find other backups."));
    dialog.show();
    EXPECT_TRUE(dialog.refreshLink->isVisible());
    Testing::saveScreenshot(dialog, QStringLiteral("import-empty"));
    // The importer has no owner for this folder, so its check fails and the user is told instead
    // of getting an empty row.
    dialog.addAnotherLocation(FilePath(L"/srv/nothing"));
    EXPECT_EQ(prompts.shown, QStringList{"info: No backups could be found here."});
    importer.everywhere = {{bobFolder, "bob"}};
    emit dialog.refreshLink->linkActivated(QStringLiteral("refresh"));
    emit dialog.refreshLink->linkActivated(QStringLiteral("refresh"));
    EXPECT_EQ(dialog.listView1->topLevelItemCount(), 1); // already listed ones are not added again
    EXPECT_TRUE(dialog.button2->isEnabled());
    dialog.listView1->topLevelItem(0)->setCheckState(0, Qt::Unchecked);
    EXPECT_FALSE(dialog.button2->isEnabled());
}

TEST_F(ImportTest, AnItemWhoseOwnerDiffersIsLeftOutAndThenNothingWasChosen) {
    importer.onDrive = {{bobFolder, "bob"}};
    // The search says bob, but the check made at import time says mallory. The item is dropped,
    // and as it was the only one, nothing is left to import.
    importer.owners = {{bobFolder, "mallory"}};
    ImportOthersBackupsDialog dialog(true, FilePath(L"/media/me/USB"), {&prompts, &busy}, &importer);
    // The dialog is never shown here, so isVisible() would be false for any child; isHidden()
    // tells whether the link itself was hidden.
    EXPECT_TRUE(dialog.refreshLink->isHidden());
    ASSERT_EQ(dialog.listView1->topLevelItemCount(), 1);
    EXPECT_EQ(dialog.listView1->topLevelItem(0)->text(0), QStringLiteral("bob"));
    EXPECT_EQ(dialog.listView1->topLevelItem(0)->text(1), QString::fromStdWString(bobFolder));
    QTest::mouseClick(dialog.button2, Qt::LeftButton);
    EXPECT_EQ(prompts.shown, QStringList{"info: No backups were chosen to be imported."});
    // Rejected is also the value a QDialog has before it is closed, so this says that the dialog
    // was not accepted.
    EXPECT_EQ(dialog.result(), QDialog::Rejected);
    EXPECT_TRUE(importer.imported.empty());
}

TEST_F(ImportTest, TwoImportsRunAsStepsAndTheReportSaysHowTheyWent) {
    importer.onDrive = {{annFolder, "ann"}, {bobFolder, "bob"}};
    importer.owners = {{annFolder, "ann"}, {bobFolder, "bob"}};
    importer.allowed = {"ann"};
    // An outcome holds the bytes, an optional failure code and a message. No code means success,
    // and 2048 bytes are reported as 2 KB.
    importer.outcomes[annFolder] = {2048, std::nullopt, ""};
    // Code 3 has a fixed text of its own, so "disk full" does not appear in the report. The bytes
    // copied before the failure are still reported, as 2 MB.
    importer.outcomes[bobFolder] = {1048576 * 2 + 1, 3, "disk full"};
    ImportOthersBackupsDialog dialog(true, FilePath(L"/media/me/USB"), {&prompts, &busy}, &importer);
    // One answer is enough, since ann is already allowed and only bob's backups raise the
    // permission question.
    prompts.answers = {true}; // permit bob
    QTest::mouseClick(dialog.button2, Qt::LeftButton);
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_EQ(importer.permitted, std::vector<std::string>{"bob"});
    EXPECT_EQ(busy.captions, (QStringList{"Step 1 of 2: Importing Backups from buddy \"ann\"",
                                          "Step 2 of 2: Importing Backups from buddy \"bob\""}));
    ASSERT_EQ(prompts.shown.size(), 2);
    EXPECT_EQ(prompts.shown[0],
              QStringLiteral("binary: You haven't yet given permission for the owner of these backups "
                             "to backup to you.\n\nGive backup permission to \"bob\"? "
                             "[Permit Buddy|Cancel]"));
    EXPECT_EQ(prompts.shown[1],
              QStringLiteral("info: Imports partially successful.\n\nDetails:\n\n"
                             "ann - Success. Imported 2 KB of backups\n\n"
                             "bob - Failed: Ran out of available space to import files. Imported 2 MB "
                             "of backups\n\n"));
}

TEST_F(ImportTest, EachFailureCodeOfAnImportOfOthersHasItsText) {
    // Codes 0 to 3 have their own sentences. 9 stands for a code without one, where the importer's
    // message "strange" is shown instead. Code 2 also names the server, which the scripted
    // importer supplies.
    const std::vector<std::pair<int, QString>> cases = {
        {0, "No backups could be found"},
        {1, "You haven't given permission to this user to backup thier files"},
        {2, "Couldn't get information about buddy from central.example server"},
        {3, "Ran out of available space to import files"},
        {9, "An error occurred: strange"},
    };
    for (const auto& [code, text] : cases) {
        importer.onDrive = {{bobFolder, "bob"}};
        importer.owners = {{bobFolder, "bob"}};
        importer.allowed = {"bob"};
        importer.outcomes[bobFolder] = {0, code, "strange"};
        // The list is compared as a whole, so the report of the previous round has to go first.
        // Bob is allowed above for the same reason: a permission question would add an entry.
        prompts.shown.clear();
        ImportOthersBackupsDialog dialog(true, FilePath(L"/media/me/USB"), {&prompts, &busy}, &importer);
        dialog.importBackups();
        EXPECT_EQ(prompts.shown,
                  QStringList{QStringLiteral("info: Imports failed.\n\nDetails:\n\nbob - Failed: ") + text +
                              QStringLiteral(". Imported 0 KB of backups\n\n")});
    }
}

TEST_F(ImportTest, ImportingTheUsersOwnBackupsReportsPerFolder) {
    // The owners map stays empty, yet both folders are imported: with the user's own backups an
    // unknown owner does not drop an item as it does for a buddy.
    importer.onDrive = {{annFolder, "me"}, {bobFolder, "me"}};
    importer.outcomes[annFolder] = {10, std::nullopt, ""};
    importer.outcomes[bobFolder] = {0, 4, ""};
    ImportOthersBackupsDialog dialog(false, FilePath(L"/media/me/USB"), {&prompts, &busy}, &importer);
    EXPECT_TRUE(dialog.listView1->isHeaderHidden());
    EXPECT_EQ(dialog.listView1->topLevelItem(0)->text(0), QString::fromStdWString(annFolder));
    dialog.importBackups();
    EXPECT_EQ(busy.captions,
              (QStringList{"Step 1 of 2: Importing Backups", "Step 2 of 2: Importing Backups"}));
    // Only the folder that failed is listed. Code 4 here reads as a location that was already
    // added, and the caption of each step names no buddy.
    EXPECT_EQ(prompts.shown,
              QStringList{QStringLiteral("info: Not all of the locations could be imported. Details:\n\n"
                                         "Failed to import data from ") +
                          QString::fromStdWString(bobFolder) +
                          QStringLiteral(": Import location had already been added. To restore your "
                                         "files click on the Restore tab.\n\n")});
    importer.outcomes[bobFolder] = {10, std::nullopt, ""};
    prompts.shown.clear();
    busy.captions.clear();
    ImportOthersBackupsDialog again(false, FilePath(L"/media/me/USB"), {&prompts, &busy}, &importer);
    again.importBackups();
    EXPECT_EQ(prompts.shown,
              QStringList{"info: Your backups were successfully reloaded. You can now restore your files "
                          "as normal.\n\nThe backup location will be automatically removed next time "
                          "you restart Corvane"});
}

TEST(RemovableDriveInserted, TheDriveIsNamedWithItsLabelAndTheButtonsGiveTheThreeAnswers) {
    Testing::RecordingPrompts prompts;
    // The second argument chooses between offering the drive for backups (true) and importing from
    // it (false). The free space is 3 * 1073741824 / 2 = 1610612736 bytes, shown as 1.5 GB.
    RemovableDriveInserted backup(
        FilePath(L"/media/me/STICK"), true, &prompts, [](const FilePath&) { return std::string("Holiday"); },
        [](const FilePath&) { return uint64_t(3) * 1073741824 / 2; });
    EXPECT_EQ(backup.windowTitle(), QStringLiteral("Corvane - Drive Spotted"));
    EXPECT_EQ(backup.driveName->text(), QStringLiteral("Holiday (/media/me/STICK)"));
    EXPECT_EQ(backup.driveFree->text(), QStringLiteral("1.5 GB free"));
    EXPECT_EQ(backup.useButton->text(), QStringLiteral("&Use drive for backups"));
    EXPECT_TRUE(backup.useButton->isDefault());
    backup.show();
    Testing::saveScreenshot(backup, QStringLiteral("drive-spotted"));
    QTest::mouseClick(backup.neverButton, Qt::LeftButton);
    EXPECT_EQ(backup.result(), RemovableDriveInserted::No);

    // With an empty label the name is the bare path, without the brackets that follow a label.
    RemovableDriveInserted import(
        FilePath(L"/media/me/STICK"), false, &prompts, [](const FilePath&) { return std::string(); },
        [](const FilePath&) { return uint64_t(0); });
    EXPECT_EQ(import.driveName->text(), QStringLiteral("/media/me/STICK"));
    EXPECT_EQ(import.question->text(), QStringLiteral("Import backups from this removable/USB drive?"));
    EXPECT_EQ(import.useButton->text(), QStringLiteral("&Import backups"));
    import.show();
    QTest::mouseClick(import.useButton, Qt::LeftButton);
    EXPECT_EQ(import.result(), RemovableDriveInserted::Yes);
    RemovableDriveInserted later(
        FilePath(L"/media/me/STICK"), false, &prompts, [](const FilePath&) { return std::string(); },
        [](const FilePath&) { return uint64_t(0); });
    later.show();
    // Escape is the third answer, "not now": it yields Rejected, where the two buttons gave No and
    // Yes.
    QTest::keyClick(&later, Qt::Key_Escape);
    EXPECT_EQ(later.result(), QDialog::Rejected);
}

} // namespace
} // namespace Velmora::Frontend
