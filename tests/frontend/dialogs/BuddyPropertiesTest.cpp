/*
 * Checks the properties dialog against a real disk location that holds chunks of one archived
 * file. The dialog is given the location itself, so the tests read its widgets and afterwards ask
 * the location what was stored. Some values and the file tree are filled in after the dialog
 * opens, and the tests wait for these before comparing. Questions and folder choices are answered
 * from lists prepared in the account services.
 */
#include "frontend/dialogs/BuddyPropertiesDialog.h"
#include "frontend/support/QtTestEnvironment.h"
#include "frontend/support/ScriptedAccountServices.h"
#include "locations/BackupLocationCollection.h"
#include "locations/FileSystemLocation.h"
#include "locations/LocationFixtures.h"
#include "locations/LocationTestSupport.h"
#include "support/Eventually.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTreeWidget>
#include <filesystem>
#include <gtest/gtest.h>

namespace Velmora::Testing {
namespace {

using Frontend::BuddyPropertiesDialog;

// The percentage is rounded down: 2 of 3 is 66.7 and is shown as 66. A total of zero gives 0% and
// must not lead to a division by zero.
TEST(BuddyProperties, AListedFileIsCommentedWithItsShareAndSize) {
    EXPECT_EQ(BuddyPropertiesDialog::fileComment(1, 2, QStringLiteral("1 KB")),
              QStringLiteral("- 50% (1 KB)"));
    EXPECT_EQ(BuddyPropertiesDialog::fileComment(2, 3, QStringLiteral("5 MB")),
              QStringLiteral("- 66% (5 MB)"));
    EXPECT_EQ(BuddyPropertiesDialog::fileComment(0, 0, QStringLiteral("0 KB")),
              QStringLiteral("- 0% (0 KB)"));
}

// A disk location holding the chunks of one archived file, as the backup road leaves it.
class DiskPropertiesTest : public ::testing::Test {
protected:
    // Without the external tool no chunks can be made, and skipping here also keeps the test body
    // from running. The location is connected before the batch is stored, and comparing the
    // returned chunks with the batch makes sure that every one of them arrived.
    void SetUp() override {
        if (!chunks.haveTool())
            GTEST_SKIP() << "xdelta3 or the wrapper is missing";
        // 5 GB in bytes; divided by 1024 this is the 5242880 KB expected in the dialog.
        volumes.freeSpace = 5ull << 30;
        rootFolder = FilePath(chunks.folder("backups").string());
        location = FileSystemLocation::createNewInstance(1, "me", rootFolder, "My disk", false, false,
                                                         {&volumes, &drives});
        location->connect();
        const std::vector<Chunk> batch = chunks.archiveVersions("report.txt", 2, 3000);
        ASSERT_EQ(location->backupChunks(batch, nullptr), batch);
    }

    ArchivedChunks chunks;
    ScriptedAccountServices services;
    FakeVolumes volumes;
    FakeDrives drives;
    FilePath rootFolder;
    // Declared last so that it is destroyed first: it was given the addresses of volumes and
    // drives, which must outlive it.
    std::unique_ptr<FileSystemLocation> location;
};

TEST_F(DiskPropertiesTest, ADiskLocationShowsItsRowsAndStoresItsNameAndModeOnClose) {
    {
        // The inner block destroys the dialog before the location is examined, so the name and
        // mode checked afterwards come from the location and not from a widget.
        BuddyPropertiesDialog dialog(services, *location, [] { return uint64_t{0}; });
        dialog.show();
        // The rows that concern a buddy stay hidden for a disk location, while the name can be
        // edited and the folder is just displayed.
        EXPECT_FALSE(dialog.firstRowCaption->isVisible());
        EXPECT_FALSE(dialog.emailValue->isVisible());
        EXPECT_FALSE(dialog.heldHereCaption->isVisible());
        EXPECT_TRUE(dialog.nameBox->isVisible());
        EXPECT_EQ(dialog.nameBox->text(), QStringLiteral("My disk"));
        EXPECT_EQ(dialog.locationBox->text(), QString::fromStdString(rootFolder.toUTF8()));
        EXPECT_TRUE(dialog.locationBox->isReadOnly());
        EXPECT_EQ(dialog.freeSpaceCaption->text(), QStringLiteral("Free space at location:"));
        EXPECT_EQ(dialog.freeSpaceValue->text(), QStringLiteral("5242880 KB"));
        EXPECT_EQ(dialog.lastIndexCheck->text(), QStringLiteral("Check not done yet"));
        EXPECT_FALSE(dialog.findBackupsButton->isVisible()) << "a connected location needs no finding";
        // The stored size arrives later, so the check keeps the event loop running until there is
        // text. Comparing at once could find an empty label.
        QTRY_VERIFY(!dialog.storedValue->text().isEmpty());
        EXPECT_NE(dialog.storedValue->text(), QStringLiteral("0 KB"));
        // The tree is searched after the listing has ended; before that the row might not be there
        // yet.
        QTRY_VERIFY(!dialog.listingRunning());
        // The listed file sits under its folders, with its share of the chunks.
        const QList<QTreeWidgetItem*> found =
            dialog.filesTree->findItems(QStringLiteral("report.txt"), Qt::MatchContains | Qt::MatchRecursive);
        // Two versions were archived, but they belong to one file and must appear as one row. As
        // the only file it holds the whole share, hence 100%.
        ASSERT_EQ(found.size(), 1);
        EXPECT_TRUE(found[0]->text(0).contains(QStringLiteral("- 100% (")));
        QTRY_VERIFY(found[0]->parent() == nullptr || found[0]->parent()->isExpanded());
        saveScreenshot(dialog, QStringLiteral("properties-disk"));
        // Typed over and typed back: the name is still stored again.
        dialog.nameBox->clear();
        QTest::keyClicks(dialog.nameBox, QStringLiteral("Holiday disk"));
        dialog.fullSyncBox->click();
        dialog.accept();
    }
    EXPECT_EQ(location->getName(), "Holiday disk");
    EXPECT_TRUE(location->isFullSyncMode());
}

TEST_F(DiskPropertiesTest, AMovedLocationIsFoundWhereTheUserPoints) {
    const std::string moved = chunks.folder("elsewhere").string() + "/moved";
    // The folder is renamed behind the location's back, so its stored root no longer exists.
    std::filesystem::rename(rootFolder.toUTF8(), moved);
    BuddyPropertiesDialog dialog(services, *location, [] { return uint64_t{0}; });
    dialog.show();
    // The first yes leads to the empty folder, where nothing is found, so a second question opens
    // with that failure. The second yes leads to the moved folder, which is accepted, and both the
    // dialog and the location then show the new path.
    services.answers = {true, true};
    services.folderAnswers = {QString::fromStdString(chunks.folder("empty").string()),
                              QString::fromStdString(moved)};
    dialog.findBackups();
    ASSERT_EQ(services.questions.size(), 2);
    EXPECT_TRUE(services.questions[1].startsWith(
        QStringLiteral("Couldn't find the backup location in this folder.")));
    EXPECT_EQ(services.folderQuestions[0],
              QStringLiteral("Please specify the folder of the backup location \"My disk\""));
    EXPECT_EQ(services.messages.last(), QStringLiteral("Location found successfully."));
    EXPECT_EQ(dialog.locationBox->text(), QString::fromStdString(moved));
    EXPECT_EQ(location->getRootDir().toUTF8(), moved);
    // Refused at the question: nothing is asked further.
    services.answers = {false};
    dialog.findBackups();
    // Still the two folder requests from the first search, so declining ended the second one
    // before a folder was asked for.
    EXPECT_EQ(services.folderQuestions.size(), 2);
    dialog.accept();
}

// The collection is empty, so "someone" is a well-formed name that isn't found, while "not valid!"
// is no valid name at all. Both must end in the same plain message and not in a fatal error.
TEST(BuddyProperties, ALocationThatIsGoneIsToldAndNothingOpens) {
    ScriptedAccountServices services;
    BackupLocationCollection locations{BackupLocationCollection::Services{}};
    BuddyPropertiesDialog::ShowAsDialog(services, locations, nullptr, nullptr, QStringLiteral("someone"));
    BuddyPropertiesDialog::ShowAsDialog(services, locations, nullptr, nullptr, QStringLiteral("not valid!"));
    EXPECT_EQ(services.messages,
              (QStringList{QStringLiteral("Unknown buddy"), QStringLiteral("Unknown buddy")}));
    EXPECT_TRUE(services.fatalErrors.isEmpty());
}

} // namespace
} // namespace Velmora::Testing
