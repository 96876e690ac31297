/*
 * Walks the wizard that adds a folder or drive as a backup location, and the small dialog that
 * chooses between a buddy and a drive. The wizard's pages are numbered: 0 chooses the mode, 1
 * lists drives, 2 takes a folder, 3 takes the name and sync mode, and 4 finishes. The fixture
 * supplies drives, labels, free space and used names through a set of callbacks, scripts the
 * answers to prompts, and records what the wizard asks to have created. The folder checks run for
 * real inside a temporary directory; whether a backup location already exists in a folder is
 * decided by the test.
 */
#include "frontend/dialogs/AddFileBackupLocation.h"

#include "frontend/support/QtTestEnvironment.h"
#include "frontend/support/RecordingDialogs.h"
#include "support/TempDir.h"

#include <QTest>
#include <filesystem>
#include <gtest/gtest.h>
#include <set>

namespace Velmora::Frontend {
namespace {

// The real preparation (write test, emptiness) with the existing-location question scripted.
class ScriptedPreparer : public AddFileSystemLocationMine {
public:
    ScriptedPreparer() : AddFileSystemLocationMine("me") {}
    // Matches the exact path and never looks at the disk, so a test has to list the very folder
    // the wizard will ask about, including the subfolders it adds for a drive.
    bool isExistingLocation(const FilePath& folder) override { return existing.count(folder) != 0; }
    std::set<FilePath> existing;
};

// The arguments of one call to the wizard's create callback, kept so that a test can compare them
// after Finish.
struct Created {
    std::string name;
    bool fullSync;
};

class AddLocationTest : public ::testing::Test {
protected:
    // Creates two folders that play the drives and fills in the callbacks. They read the fixture's
    // members when called, so a test can change usedNames after the wizard has been built.
    void SetUp() override {
        usb = FilePath(dir.str()) / L"USB";
        other = FilePath(dir.str()) / L"Other";
        std::filesystem::create_directories(usb.toUTF8());
        std::filesystem::create_directories(other.toUTF8());
        services.prompts = &prompts;
        services.userID = "me";
        services.isUniqueName = [this](const std::string& name) { return !usedNames.count(name); };
        // Returns a free name unchanged, otherwise tries " (1)", " (2)" and so on until one is
        // free. With "me's backups" and "me's backups (1)" taken, the result is "me's backups
        // (2)". The loop ends because usedNames is finite.
        services.uniqueifyName = [this](const std::string& name) {
            if (!usedNames.count(name))
                return name;
            for (int n = 1;; ++n) {
                const std::string candidate = name + " (" + std::to_string(n) + ")";
                if (!usedNames.count(candidate))
                    return candidate;
            }
        };
        // The order fixes the rows of the drive list: the unlabelled drive is row 0 and the
        // labelled one is row 1.
        services.removableDrives = [this] { return std::vector<FilePath>{other, usb}; };
        services.volumeLabel = [this](const FilePath& drive) {
            return drive == usb ? std::string("STICK") : "";
        };
        // Seven bytes over 5 MB, so the "5 MB free" expected in the list also shows that the
        // remainder is dropped.
        services.freeSpace = [](const FilePath&) { return uint64_t(5 * 1048576 + 7); };
    }

    std::unique_ptr<AddFileBackupLocationImpl> makeWizard() {
        auto preparer = std::make_unique<ScriptedPreparer>();
        // The plain pointer has to be taken before the move, since the unique_ptr is empty
        // afterwards. The assignment goes to the member, which the local variable of the same name
        // hides.
        this->preparer = preparer.get();
        auto wizard = std::make_unique<AddFileBackupLocationImpl>(
            services, std::move(preparer), [this](const std::string& name, bool fullSync) {
                created.push_back({name, fullSync});
                return true;
            });
        return wizard;
    }

    Testing::TempDir dir;
    FilePath usb, other;
    Testing::RecordingPrompts prompts;
    AddLocationServices services;
    std::set<std::string> usedNames;
    // Not owned. It points at the preparer handed to the latest makeWizard wizard and must not be
    // used once that wizard is destroyed.
    ScriptedPreparer* preparer = nullptr;
    std::vector<Created> created;
};

TEST_F(AddLocationTest, TheFolderRoadChecksTheFolderAndTheTrimmedNameAndBackRetracesThePages) {
    auto wizard = makeWizard();
    EXPECT_EQ(wizard->windowTitle(), QStringLiteral("Corvane - Add Backup Location"));
    wizard->show();
    PageWizard& pages = *wizard->wizard;
    EXPECT_EQ(pages.currentIndex(), 0);
    EXPECT_FALSE(pages.backButtonWidget()->isEnabled());
    Testing::saveScreenshot(*wizard, QStringLiteral("add-location-0-mode"));
    // The folder choice jumps from page 0 to page 2, passing over the drive list.
    wizard->dirRadio->setChecked(true);
    pages.next();
    EXPECT_EQ(pages.currentIndex(), 2);
    EXPECT_TRUE(pages.backButtonWidget()->isEnabled());
    EXPECT_EQ(pages.closeButtonWidget()->text(), QStringLiteral("&Cancel"));

    // The folder box: what it shows for what is typed.
    const QString folder = QString::fromStdWString(FilePath(dir.str()) / L"backups");
    struct Case {
        QString typed;
        bool shown;
        QString location;
    };
    // A relative path gives no location. The root itself is not used directly but gets the folders
    // "Corvane" and "me" below it, while an ordinary folder is used as typed, less a trailing
    // slash.
    const std::vector<Case> cases = {
        {"", false, ""},
        {"relative/folder", false, ""},
        {"/", true, "/Corvane/me"},
        {folder + "/", true, folder},
        {folder, true, folder},
    };
    for (const Case& test : cases) {
        wizard->locationDirectory->setText(test.typed);
        EXPECT_EQ(wizard->backupsRealLoc->isVisible(), test.shown) << test.typed.toStdString();
        EXPECT_EQ(wizard->backupsRealLoc->text(), test.location) << test.typed.toStdString();
        // Whenever no location is shown, Next must refuse as well and stay on the page. The last
        // case leaves a valid folder in the box for the steps that follow.
        if (!test.shown) {
            prompts.shown.clear();
            pages.next();
            EXPECT_EQ(prompts.shown, QStringList{"info: Please choose a folder."});
            EXPECT_EQ(pages.currentIndex(), 2);
        }
    }
    Testing::saveScreenshot(*wizard, QStringLiteral("add-location-2-folder"));
    // Filled before Next because the name is proposed on the way to page 3. The first two entries
    // force the suffix (2), and "Foo" is there for the check of a name in use.
    usedNames = {"me's backups", "me's backups (1)", "Foo"};
    prompts.shown.clear();
    pages.next();
    EXPECT_TRUE(prompts.shown.isEmpty());
    EXPECT_EQ(pages.currentIndex(), 3);
    EXPECT_EQ(wizard->locationName->text(), QStringLiteral("me's backups (2)"));
    EXPECT_TRUE(wizard->fullSyncCheckBox->isChecked());
    EXPECT_FALSE(std::filesystem::exists(folder.toStdString())) << "the write test removes what it made";
    Testing::saveScreenshot(*wizard, QStringLiteral("add-location-3-name"));

    // The spaces must be trimmed before the name is compared: " Foo " as typed is not in
    // usedNames, but "Foo" is.
    wizard->locationName->setText(QStringLiteral(" Foo "));
    pages.next();
    EXPECT_EQ(
        prompts.shown,
        QStringList{"info: This name has already been used for a backup location. Please choose another."});
    EXPECT_EQ(pages.currentIndex(), 3);
    wizard->locationName->setText(QStringLiteral("  Holiday disk "));
    wizard->fullSyncCheckBox->setChecked(false);
    pages.next();
    EXPECT_EQ(pages.currentIndex(), 4);
    EXPECT_EQ(pages.closeButtonWidget()->text(), QStringLiteral("&Finish"));
    EXPECT_FALSE(pages.nextButtonWidget()->isEnabled());
    EXPECT_EQ(wizard->backupsRealLoc2->text(), folder);
    Testing::saveScreenshot(*wizard, QStringLiteral("add-location-4-finish"));

    // Back follows the pages that were visited, from 4 to 3, 2 and 0, and leaves out the drive
    // page. Going forward again must keep what was entered: the name recorded at the end is
    // "Holiday disk" with full sync off, not the preset values.
    pages.back();
    EXPECT_EQ(pages.currentIndex(), 3);
    pages.back();
    EXPECT_EQ(pages.currentIndex(), 2);
    pages.back();
    EXPECT_EQ(pages.currentIndex(), 0);
    pages.next();
    pages.next();
    pages.next();
    ASSERT_EQ(pages.currentIndex(), 4);
    // The same button reads Cancel on earlier pages and Finish on the last one, so this click
    // creates the location and accepts the dialog.
    QTest::mouseClick(pages.closeButtonWidget(), Qt::LeftButton);
    EXPECT_EQ(wizard->result(), QDialog::Accepted);
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created[0].name, "Holiday disk");
    EXPECT_FALSE(created[0].fullSync);
}

TEST_F(AddLocationTest, TheDriveRoadListsTheDrivesAndALabelPresetsTheName) {
    auto wizard = makeWizard();
    wizard->show();
    PageWizard& pages = *wizard->wizard;
    // No radio button is touched here, so the drive list is where the wizard goes by default.
    pages.next();
    ASSERT_EQ(pages.currentIndex(), 1);
    ASSERT_EQ(wizard->listView1->count(), 2);
    EXPECT_EQ(wizard->listView1->item(0)->text(),
              QString::fromStdWString(other) + QStringLiteral("\n5 MB free"));
    EXPECT_EQ(wizard->listView1->item(1)->text(),
              QStringLiteral("STICK (") + QString::fromStdWString(usb) + QStringLiteral(")\n5 MB free"));
    Testing::saveScreenshot(*wizard, QStringLiteral("add-location-1-drive"));
    pages.next();
    EXPECT_EQ(prompts.shown, QStringList{"info: Please choose a single drive."});
    EXPECT_EQ(pages.currentIndex(), 1);

    // An unlabelled drive keeps the preset name.
    wizard->listView1->item(0)->setSelected(true);
    pages.next();
    EXPECT_EQ(pages.currentIndex(), 3);
    EXPECT_EQ(wizard->locationName->text(), QStringLiteral("me's backups"));
    // For a drive the backups go into subfolders, not into the root of the drive.
    EXPECT_EQ(preparer->getChosenPath(), other / L"Corvane" / L"me");
    pages.back();
    EXPECT_EQ(pages.currentIndex(), 1);

    // The page accepts a single drive, so the old selection is removed before the other row is
    // chosen.
    wizard->listView1->clearSelection();
    wizard->listView1->item(1)->setSelected(true);
    pages.next();
    EXPECT_EQ(pages.currentIndex(), 3);
    // The name preset on the first visit gives way to the label when a labelled drive is chosen.
    EXPECT_EQ(wizard->locationName->text(), QStringLiteral("STICK"));
    pages.next();
    // The finish page names the drive as the user picked it, although the path used for storing
    // lies in subfolders of it.
    EXPECT_EQ(wizard->backupsRealLoc2->text(), QString::fromStdWString(usb));
}

TEST_F(AddLocationTest, EachPreparationResultAsksOrRefusesAsItShould) {
    const FilePath full = FilePath(dir.str()) / L"full";
    dir.write("full/old.txt", "x");
    // A regular file, not a folder. The "cannot write" case asks for a folder beneath it, which
    // can't be created whatever rights the test runs with.
    dir.write("plain", "x");
    const FilePath existing = FilePath(dir.str()) / L"existing";
    // One folder and the outcome expected for it: the prompts that appear, the scripted replies to
    // them, and the page reached after Next. Page 2 means the folder was refused, 3 that a name is
    // asked for, and 4 that an existing backup is loaded and needs no new name.
    struct Case {
        const char* name;
        FilePath folder;
        std::deque<bool> answers;
        QStringList shown;
        int page;
    };
    const QString notEmpty =
        "binary: This folder is not empty. If you use this folder, the existing files there "
        "might be lost. Are you sure you want to use this? [Use folder anyway|Cancel]";
    const QString exists =
        "binary: A backup location already exists here. Would you like to reload the existing "
        "backup? [Load Existing|Cancel]";
    const std::vector<Case> cases = {
        {"new", FilePath(dir.str()) / L"new", {}, {}, 3},
        {"not empty, declined", full, {false}, {notEmpty}, 2},
        {"not empty, used", full, {true}, {notEmpty}, 3},
        {"existing, declined", existing, {false}, {exists}, 2},
        {"existing, loaded", existing, {true}, {exists}, 4},
        {"cannot write",
         FilePath(dir.str()) / L"plain" / L"sub",
         {},
         {"info: Can't write to this folder. Please make sure you have access to this folder."},
         2},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        auto wizard = makeWizard();
        // This has to follow makeWizard, which points preparer at a new object with an empty set
        // on every round.
        preparer->existing = {existing};
        // Repeated for every case without harm, as create_directories accepts a folder that is
        // already there.
        std::filesystem::create_directories(existing.toUTF8());
        prompts.shown.clear();
        prompts.answers = test.answers;
        wizard->dirRadio->setChecked(true);
        wizard->wizard->next();
        wizard->locationDirectory->setText(QString::fromStdWString(test.folder));
        wizard->wizard->next();
        EXPECT_EQ(prompts.shown, test.shown);
        EXPECT_EQ(wizard->wizard->currentIndex(), test.page);
        if (test.page == 4) {
            // The name page is skipped both ways.
            wizard->wizard->back();
            EXPECT_EQ(wizard->wizard->currentIndex(), 2);
        }
    }
}

// Each block has its own wizard, destroyed at the closing brace before the next block replaces
// preparer. The drive is set before the wizard is shown, because that decides the page it opens
// on.
TEST_F(AddLocationTest, AnArrivedDriveOpensOnTheNameOrFinishPageWithBackDisabled) {
    {
        auto wizard = makeWizard();
        ASSERT_TRUE(wizard->setFoundDriveMode(usb));
        wizard->show();
        EXPECT_EQ(wizard->wizard->currentIndex(), 3);
        EXPECT_FALSE(wizard->wizard->backButtonWidget()->isEnabled());
        EXPECT_EQ(wizard->locationName->text(), QStringLiteral("STICK"));
        // Back is disabled on the opening page, as there is nothing before it, and becomes
        // available after one step forward.
        wizard->wizard->next();
        EXPECT_EQ(wizard->wizard->currentIndex(), 4);
        EXPECT_TRUE(wizard->wizard->backButtonWidget()->isEnabled());
        Testing::saveScreenshot(*wizard, QStringLiteral("add-location-found-drive"));
    }
    {
        auto wizard = makeWizard();
        // The full subfolder path is listed, since that is what gets checked for a drive.
        // Accepting the question opens the wizard on the finish page, without asking for a name.
        preparer->existing = {usb / L"Corvane" / L"me"};
        std::filesystem::create_directories((usb / L"Corvane" / L"me").toUTF8());
        prompts.answers = {true};
        ASSERT_TRUE(wizard->setFoundDriveMode(usb));
        wizard->show();
        EXPECT_EQ(wizard->wizard->currentIndex(), 4);
        EXPECT_FALSE(wizard->wizard->backButtonWidget()->isEnabled());
    }
    {
        auto wizard = makeWizard();
        preparer->existing = {usb / L"Corvane" / L"me"};
        prompts.answers = {false};
        // Declining to load the existing backup makes the call return false, which tells the
        // caller not to show the wizard.
        EXPECT_FALSE(wizard->setFoundDriveMode(usb));
    }
}

TEST_F(AddLocationTest, ACoreFailureOnFinishIsShown) {
    // Built by hand because makeWizard's callback always succeeds. The return type is spelled out
    // since the lambda has no return statement and would otherwise be deduced as void.
    auto wizard = std::make_unique<AddFileBackupLocationImpl>(
        services, std::make_unique<ScriptedPreparer>(),
        [](const std::string&, bool) -> bool { THROW_EXCEPTION(Exception("disk gone")); });
    wizard->dirRadio->setChecked(true);
    wizard->wizard->next();
    wizard->locationDirectory->setText(QString::fromStdWString(FilePath(dir.str()) / L"b"));
    wizard->wizard->next();
    wizard->wizard->next();
    ASSERT_EQ(wizard->wizard->currentIndex(), 4);
    // The exception thrown by the callback must be caught in the wizard and its text appended to
    // the message, not escape through the button click.
    QTest::mouseClick(wizard->wizard->closeButtonWidget(), Qt::LeftButton);
    EXPECT_EQ(prompts.shown, QStringList{"info: Couldn't create the backup folder here. Error: disk gone"});
}

TEST_F(AddLocationTest, TheKindDialogOpensTheBuddyWizardAgainWhileAskedAndReportsADriveFailure) {
    int buddyWizards = 0;
    int driveWizards = 0;
    // The buddy callback returns true to be opened again. The counter gives true for 1 and 2 and
    // false for 3, so one click leads to three openings. The drive callback succeeds the first
    // time and throws the second time, which covers both outcomes with one dialog.
    AddBackupLocation chooser(
        &prompts, [&](QWidget*) { return ++buddyWizards < 3; },
        [&](QWidget*) {
            if (++driveWizards == 2)
                throw std::runtime_error("no display");
        });
    EXPECT_EQ(chooser.windowTitle(), QStringLiteral("Add Backup Location"));
    chooser.show();
    Testing::saveScreenshot(chooser, QStringLiteral("add-backup-location"));
    // The signal is emitted directly, which avoids having to hit the link inside the label with a
    // mouse click.
    emit chooser.linkLabel3->linkActivated(QStringLiteral("buddy"));
    EXPECT_EQ(buddyWizards, 3);
    EXPECT_TRUE(chooser.isHidden());
    QTest::mouseClick(chooser.button4, Qt::LeftButton);
    EXPECT_EQ(driveWizards, 1);
    EXPECT_TRUE(prompts.shown.isEmpty());
    emit chooser.linkLabel4->linkActivated(QStringLiteral("drive"));
    EXPECT_EQ(prompts.shown, QStringList{"info: A problem occurred adding the drive: no display"});
}

} // namespace
} // namespace Velmora::Frontend
