/*
 * Tests the backup-status view on a folder listing held in maps, with the core and the other
 * windows replaced by recorders. A test fills the listing and the actions' levels, makes a view,
 * navigates, selects rows by name, and then reads the view's child widgets by object name or the
 * recorded calls and questions. Navigation must come before selection, since select() can match
 * just the rows that are listed. The static operations that add and remove backups are tested
 * without a view; for additions a real BackupSets works on a temporary directory tree with the
 * program's global folders pointed into it.
 */
#include "frontend/views/BackupsView.h"

#include "frontend/support/ClippedText.h"
#include "frontend/support/QtTestEnvironment.h"
#include "frontend/support/RecordingViewQuestions.h"
#include "frontend/views/SystemIconList.h"
#include "frontend/window/MainForm.h"
#include "platform/Settings.h"
#include "support/TempDir.h"

#include <QAction>
#include <QCoreApplication>
#include <QLabel>
#include <QMenu>
#include <QProgressBar>
#include <QToolBar>
#include <QTreeWidget>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <thread>

namespace Velmora::Frontend {
namespace {

using Testing::RecordingViewQuestions;

// The listing as the file-system list would give it, from maps a test fills.
class MapListing : public BackupsListing {
public:
    // A folder without an entry lists as empty, so a test can navigate to paths it never filled
    // in.
    std::map<FilePath, std::vector<BackupsViewItem>> folders;
    std::map<FilePath, FolderBackupCounts> status;
    // Grows by one for every listing request; tests compare its size to tell whether the view
    // refreshed.
    std::vector<FilePath> listed;

    std::vector<BackupsViewItem> listFolderContents(const FilePath& folder, bool) override {
        listed.push_back(folder);
        auto found = folders.find(folder);
        return found == folders.end() ? std::vector<BackupsViewItem>{} : found->second;
    }
    bool getDirStatus(const FilePath& folder, FolderBackupCounts& counts) override {
        // False leaves counts untouched and tells the view that nothing is known of the folder,
        // which is different from an entry of zeros.
        auto found = status.find(folder);
        if (found == status.end())
            return false;
        counts = found->second;
        return true;
    }
};

// Records what the view asks of other windows and of the core; the selection is a real one.
class RecordingActions : public BackupsViewActions {
public:
    // Files' levels as the status panel gets them; the list's own column takes its level from the
    // item, so the two can differ in a test.
    std::map<FilePath, BackedUpLevel> levels;
    std::vector<std::string> calls;
    BackupSets* sets = nullptr;
    std::set<FilePath> excludedByHiddenRules;
    // Runs inside deleteBackups, so a test can start a second removal or throw while the first is
    // under way.
    std::function<void()> duringDeletion;

    void openVersions(const FilePath& file, WatchedFilesType type) override {
        calls.push_back("versions " + file.toUTF8() + " " + std::to_string(type));
    }
    void restore(const std::vector<FilePath>& files, const std::vector<FilePath>& dirs,
                 const FilePath& root) override {
        calls.push_back("restore " + std::to_string(files.size()) + "/" + std::to_string(dirs.size()) +
                        " from " + root.toUTF8());
    }
    BackupSets* liveBackupSets() override { return sets; }
    bool isFileToBeIgnored(const FilePath& path) override {
        return path.toUTF8().find("/ignored/") != std::string::npos;
    }
    bool getCachedBackedUpLevel(const FilePath& file, BackedUpLevel& level) override {
        auto found = levels.find(file);
        if (found == levels.end())
            return false;
        level = found->second;
        return true;
    }
    void deleteBackups(std::vector<FilePath>& files, std::vector<FilePath>& dirs, WatchedFilesType type,
                       ActivityAndProgressCallback*) override {
        // Logged before the hook runs, so a deletion that throws still appears in calls. The two
        // numbers are files and folders.
        calls.push_back("delete " + std::to_string(files.size()) + "/" + std::to_string(dirs.size()) +
                        " type " + std::to_string(type));
        if (duringDeletion)
            duringDeletion();
    }
    void deleteBackupsByExtension(const std::wstring& extension, WatchedFilesType type,
                                  ActivityAndProgressCallback*) override {
        calls.push_back("delete extension " + FilePath(extension).toUTF8() + " type " + std::to_string(type));
    }
    bool includeHiddenSystemItemRecursive(const FilePath& path) override {
        return !excludedByHiddenRules.count(path);
    }
};

// Lets BackupSets work without a watcher, a scan or stored backups: the requests do nothing and
// the queries answer no, apart from the hidden-item rule.
class NoFileSystem : public BackupSets::IFSInteraction {
public:
    void watchDirectory(const FilePath&, bool) override {}
    void deleteBackups(BackupSets*, std::vector<FilePath>&, std::vector<FilePath>&,
                       ActivityAndProgressCallback*) override {}
    void scanDirectory(const FilePath&) override {}
    void checkFile(const FilePath&) override {}
    bool hasIgnoredExtension(const FilePath&) override { return false; }
    // Names starting with a dot are the hidden ones, which is what gets home/me/.hidden refused in
    // RefusedAdditionsAreExplained.
    bool includeHiddenSystemItem(const FilePath& path) override { return path.getNamePart()[0] != L'.'; }
    bool hasBackupsOfFile(const FilePath&) override { return false; }
    bool hasBackupsInDirectory(const FilePath&) override { return false; }
    void scheduleSerialise() override {}
};

BackupsViewItem folder(const std::wstring& path, bool backedUp = true, bool drive = false) {
    BackupsViewItem item;
    item.path = path;
    item.name = path == L"/" ? "/" : QString::fromStdWString(FilePath(path).getNamePart());
    item.isFolder = true;
    item.isDrive = drive;
    item.isBackedUp = backedUp;
    item.containsBackups = backedUp;
    item.backupLevel = BL_FULLY;
    item.iconIndex = drive ? SystemIconList::get_Instance().getDriveIconIndex()
                           : SystemIconList::get_Instance().getFolderIconIndex();
    return item;
}

// Starts from a folder item to get path, name and flags, then replaces what differs for a file.
// The icon is looked up by the name that folder() has filled in.
BackupsViewItem file(const std::wstring& path, bool backedUp = true, BackedUpLevel level = BL_MINIMALLY) {
    BackupsViewItem item = folder(path, backedUp);
    item.isFolder = false;
    item.backupLevel = level;
    item.iconIndex = SystemIconList::get_Instance().getIconIndex(item.name);
    return item;
}

struct ViewFixture : public ::testing::Test {
    // The main window registers the backup-state overlays at start.
    ViewFixture() { SystemIconList::get_Instance().registerBackupStateOverlays(); }
    // These are members of the fixture while the view is made in the test body, so the view is
    // destroyed before the questions, listing and actions it uses.
    RecordingViewQuestions questions;
    MapListing listing;
    RecordingActions actions;

    std::unique_ptr<BackupsView> makeView(bool guest = false) {
        return std::make_unique<BackupsView>(&listing, &actions, guest, 2);
    }
    static QTreeWidget* list(BackupsView& view) { return view.findChild<QTreeWidget*>("listView1"); }
    static QAction* button(BackupsView& view, const QString& text) {
        for (QAction* action : view.findChild<QToolBar*>("toolStrip1")->actions())
            if (action->text() == text)
                return action;
        return nullptr;
    }
    static std::vector<std::string> names(BackupsView& view) {
        std::vector<std::string> out;
        QTreeWidget* rows = list(view);
        for (int i = 0; i < rows->topLevelItemCount(); ++i)
            out.push_back(rows->topLevelItem(i)->text(0).toStdString());
        return out;
    }
    // Replaces the selection by the rows whose first column matches one of the names; unknown
    // names select nothing, and equal names select every match.
    static void select(BackupsView& view, const std::vector<std::string>& which) {
        QTreeWidget* rows = list(view);
        rows->clearSelection();
        for (int i = 0; i < rows->topLevelItemCount(); ++i)
            for (const std::string& name : which)
                if (rows->topLevelItem(i)->text(0).toStdString() == name)
                    rows->topLevelItem(i)->setSelected(true);
    }
    static std::string text(BackupsView& view, const char* name) {
        auto* label = view.findChild<QLabel*>(name);
        return label ? label->text().toStdString() : std::string("<missing>");
    }
};

TEST_F(ViewFixture, BackBackThenANewFolderDropsTheForwardEntries) {
    auto view = makeView();
    EXPECT_TRUE(view->getCurrentDir().empty());
    EXPECT_FALSE(button(*view, "Up")->isEnabled());
    // Leaves the history /a, /a/b, /a/b/c with the pointer at 2; two steps back bring it to 0.
    for (const wchar_t* path : {L"/a", L"/a/b", L"/a/b/c"})
        view->navigate(path);
    EXPECT_TRUE(button(*view, "Back")->isEnabled());
    EXPECT_FALSE(button(*view, "Forward")->isEnabled());
    view->goBack();
    view->goBack();
    EXPECT_EQ(view->getCurrentDir(), FilePath(L"/a"));
    EXPECT_TRUE(button(*view, "Forward")->isEnabled());
    // Navigating from pointer 0 cuts off /a/b and /a/b/c and appends /x, so the history has two
    // entries and the pointer is 1.
    view->navigate(L"/x");
    EXPECT_EQ(view->getHistory(), (std::vector<FilePath>{L"/a", L"/x"}));
    EXPECT_EQ(view->getHistoryPointer(), 1);
    EXPECT_FALSE(button(*view, "Forward")->isEnabled());
    view->goBack();
    view->goForward();
    EXPECT_EQ(view->getCurrentDir(), FilePath(L"/x"));

    // Up: to the parent, from "/" to the top level; the same folder again records nothing.
    view->goUp();
    EXPECT_EQ(view->getCurrentDir(), FilePath(L"/"));
    view->goUp();
    EXPECT_TRUE(view->getCurrentDir().empty());
    EXPECT_FALSE(button(*view, "Up")->isEnabled());
    const size_t entries = view->getHistory().size();
    view->navigate(FilePath());
    EXPECT_EQ(view->getHistory().size(), entries);
}

TEST_F(ViewFixture, ListsTheFolderWithItsBackupColumnsAndSortsTheGroupsTogether) {
    // The items arrive unsorted. media is a drive, so it comes first although docs is earlier in
    // the alphabet; then follow the folders and then the files, by name.
    listing.folders[L"/data"] = {file(L"/data/b.txt"),         folder(L"/data/media", true, true),
                                 file(L"/data/a.txt", false),  folder(L"/data/zoo"),
                                 folder(L"/data/docs", false), file(L"/data/c.txt", true, BL_FULLY)};
    auto view = makeView();
    view->setIconsView(false);
    view->navigate(L"/data");
    EXPECT_EQ(names(*view), (std::vector<std::string>{"media", "docs", "zoo", "a.txt", "b.txt", "c.txt"}));
    QTreeWidget* rows = list(*view);
    // b.txt has the level BL_MINIMALLY, which reads as one buddy, while c.txt with BL_FULLY reads
    // as the two asked for.
    QTreeWidgetItem* b = rows->topLevelItem(4);
    EXPECT_EQ(b->text(1).toStdString(), "Yes");
    EXPECT_EQ(b->text(2).toStdString(), "Yes - to 1 buddy");
    EXPECT_EQ(b->text(3).toStdString(), "Yes"); // the original is gone
    EXPECT_EQ(rows->topLevelItem(5)->text(2).toStdString(), "Yes - to 2 buddies");
    // a.txt is the file that is not backed up: its level column shows a dash, although the item
    // carries BL_MINIMALLY, and its name is grey.
    QTreeWidgetItem* a = rows->topLevelItem(3);
    EXPECT_EQ(a->text(1).toStdString(), "No");
    EXPECT_EQ(a->text(2).toStdString(), "-");
    EXPECT_EQ(a->foreground(0).color(), QColor(Qt::darkGray));
    view->resize(900, 500);
    view->show();
    QCoreApplication::processEvents();
    Testing::saveScreenshot(*view, "backups-view-details");

    // The same column flips the order: every group is reversed with it.
    view->headerClicked(0);
    EXPECT_EQ(names(*view), (std::vector<std::string>{"c.txt", "b.txt", "a.txt", "zoo", "docs", "media"}));
    view->headerClicked(0);
    EXPECT_EQ(names(*view).front(), "media");
    // Another column starts descending, by its texts alone.
    view->headerClicked(1);
    EXPECT_EQ(rows->topLevelItem(0)->text(1).toStdString(), "Yes");
    EXPECT_EQ(rows->topLevelItem(5)->text(1).toStdString(), "No");
}

// In the main window at its default size, the details view shows every column's heading and cells
// whole ("To be Backed Up", "Yes - to 2 buddies", "Original Deleted"), and the status panel its
// texts; the selection of one file reads "1 file".
TEST_F(ViewFixture, InTheMainWindowAtItsDefaultSizeNoTextIsCut) {
    listing.folders[L"/data"] = {file(L"/data/quarterly report for the board.odt", true, BL_FULLY),
                                 folder(L"/data/media", true), file(L"/data/a.txt", false),
                                 folder(L"/data/docs", false), file(L"/data/b.txt", true, BL_MINIMALLY)};
    actions.levels[FilePath(L"/data/b.txt")] = BL_MINIMALLY;
    MainFormViews views;
    // The view gets the tab's parent widget, which then owns it as a Qt child; the other tabs are
    // given null and have no view from this test.
    views.createView = [this](TabType tab, QWidget* parent) -> QWidget* {
        return tab == TabType::BACKUP_STATUS ? new BackupsView(&listing, &actions, false, 2, parent)
                                             : nullptr;
    };
    MainForm form(MainFormOptions{}, views);
    // Taken before show(), to be compared after the view is filled: if the content made the window
    // grow, the clipping check would no longer be about the default size.
    const QSize defaultSize = form.size();
    form.show();
    form.activateTab(TabType::BACKUP_STATUS);
    auto* view = qobject_cast<BackupsView*>(form.view(TabType::BACKUP_STATUS));
    ASSERT_NE(view, nullptr);
    view->setIconsView(false);
    view->navigate(L"/data");
    select(*view, {"b.txt"});
    QCoreApplication::processEvents();
    EXPECT_EQ(form.size(), defaultSize);
    EXPECT_EQ(text(*view, "selectedItemCount"), "1 file");
    Testing::saveScreenshot(form, "backups-view");
    std::vector<std::string> clipped;
    for (const QString& note : Testing::clippedTexts(*view))
        clipped.push_back(note.toStdString());
    EXPECT_EQ(clipped, std::vector<std::string>{});
}

TEST_F(ViewFixture, TheStatusPanelCountsTheSelectionAndHoldsTheBarBelowFull) {
    listing.folders[L"/home"] = {folder(L"/home/me"), folder(L"/home/other"), file(L"/home/x.txt"),
                                 folder(L"/home/ignored/n", false)};
    // The counts are files with all copies, files with fewer, and files with none: {9, 0, 1} gives
    // 9 of 10 for both rows of the panel.
    listing.status[L"/home/me"] = {9, 0, 1};
    listing.status[L"/home/other"] = {1, 0, 0};
    // The list item says BL_MINIMALLY, but the panel takes the level given here; that is why x.txt
    // counts as fully backed up below.
    actions.levels[L"/home/x.txt"] = BL_FULLY;
    auto view = makeView();
    view->resize(900, 500);
    view->show();
    view->navigate(L"/home");

    select(*view, {"me"});
    EXPECT_EQ(text(*view, "fullPercent"), "9/10 (90%)");
    // The bar is not the percentage: at 90% it stands at 80, while at 1/1 further down it is 100.
    EXPECT_EQ(view->findChild<QProgressBar*>("fullProgress")->value(), 80);
    EXPECT_EQ(text(*view, "minimalPercent"), "9/10 (90%)");
    EXPECT_EQ(text(*view, "selectedItemCount"), "10 files");
    EXPECT_EQ(text(*view, "selectedItemName"), "me");
    QCoreApplication::processEvents();
    Testing::saveScreenshot(*view, "backups-view-status-panel");

    select(*view, {"me", "other", "x.txt"});
    EXPECT_EQ(text(*view, "selectedItemName"), "3 items");
    auto* image = view->findChild<QLabel*>("selectedItemImage");
    EXPECT_EQ(image->property("iconKind").toString().toStdString(), "file");
    EXPECT_EQ(image->property("overlay").toInt(), 2); // a file in "me" is not backed up
    // 9 + 1 from the folders and 1 for x.txt make 11 of 10 + 1 + 1 = 12; 91.67% is cut to 91, not
    // rounded up.
    EXPECT_EQ(text(*view, "fullPercent"), "11/12 (91%)");

    select(*view, {"other"});
    EXPECT_EQ(text(*view, "fullPercent"), "1/1 (100%)");
    EXPECT_EQ(view->findChild<QProgressBar*>("fullProgress")->value(), 100);

    select(*view, {"me", "other"});
    EXPECT_EQ(text(*view, "selectedItemName"), "2 folders");

    // A folder the watcher would ignore, without status: not in the backups.
    select(*view, {"n"});
    // n lies at /home/ignored/n, so isFileToBeIgnored() answers true for it, and listing.status
    // has no entry for it.
    EXPECT_EQ(text(*view, "label1"), "Item(s) not selected for backup.");
    EXPECT_TRUE(view->findChild<QLabel*>("label1")->property("bold").toBool());
    EXPECT_FALSE(view->findChild<QLabel*>("addToBackupsLink")->isHidden());
    EXPECT_TRUE(view->findChild<QLabel*>("restoreBackupsLink")->isHidden());
    EXPECT_TRUE(view->findChild<QProgressBar*>("fullProgress")->isHidden() ||
                !view->findChild<QProgressBar*>("fullProgress")->isVisible());
}

// The status panel against the selection's levels, with two copies asked for: each row reads its
// own count, and its marker is the key's picture of that row's level whatever the count; the key
// shows each of its texts beside the picture that marks it.
TEST_F(ViewFixture, TheStatusPanelsRowsAndKeyFollowTheLevels) {
    struct LevelCase {
        const char* what;
        FolderBackupCounts first, second;
        std::string atLeastOne, allCopies;
        // In the cases below it is 2 as soon as a file has no copy, 0 when every file has one but
        // not both, and 1 when all have both.
        int overlay; // the overall level's overlay on the selection's picture
    };
    // The second case, traced: 6 + 4 files make 10; 2 have all copies and 1 has one, so the rows
    // read 3/10 and 2/10, and the 7 files without a copy set the overlay.
    const std::vector<LevelCase> cases = {
        {"nothing backed up", {0, 0, 6}, {0, 0, 4}, "0/10 (0%)", "0/10 (0%)", 2},
        {"some backed up", {2, 1, 3}, {0, 0, 4}, "3/10 (30%)", "2/10 (20%)", 2},
        {"all at one location, two copies asked", {0, 6, 0}, {0, 4, 0}, "10/10 (100%)", "0/10 (0%)", 0},
        {"all done", {6, 0, 0}, {4, 0, 0}, "10/10 (100%)", "10/10 (100%)", 1},
    };
    listing.folders[L"/home"] = {folder(L"/home/a"), folder(L"/home/b")};
    for (const LevelCase& c : cases) {
        listing.status[L"/home/a"] = c.first;
        listing.status[L"/home/b"] = c.second;
        auto view = makeView();
        view->resize(900, 500);
        view->show();
        view->navigate(L"/home");
        select(*view, {"a", "b"});
        EXPECT_EQ(text(*view, "minimalPercent"), c.atLeastOne) << c.what;
        EXPECT_EQ(text(*view, "fullPercent"), c.allCopies) << c.what;
        EXPECT_EQ(text(*view, "fullLabel"), "Backed up to 2 buddies") << c.what;
        EXPECT_EQ(view->findChild<QLabel*>("selectedItemImage")->property("overlay").toInt(), c.overlay)
            << c.what;
        // Reads the picture's name from a property of the label, since a pixmap does not tell
        // which picture it was made from.
        auto image = [&](const char* name) {
            auto* label = view->findChild<QLabel*>(name);
            return label ? label->property("image").toString().toStdString() : std::string("<missing>");
        };
        EXPECT_EQ(image("selectedItemMinimallyIcon"), "statusIconMinimally16.Image") << c.what;
        EXPECT_EQ(image("selectedItemFullyIcon"), "statusIconFully16.Image") << c.what;
        // The key: each text beside its marker, the two rows' markers among them.
        EXPECT_EQ(text(*view, "keyNot"), "some files need backup");
        EXPECT_EQ(image("keyNotIcon"), "statusIconNot16.Image");
        EXPECT_EQ(text(*view, "keyMinimally"), "backed up to at least 1 buddy");
        EXPECT_EQ(image("keyMinimallyIcon"), "statusIconMinimally16.Image");
        EXPECT_EQ(text(*view, "keyFully"), "backed up to 2 buddies");
        EXPECT_EQ(image("keyFullyIcon"), "statusIconFully16.Image");
        EXPECT_FALSE(view->findChild<QLabel*>("keyFullyIcon")->pixmap().isNull());
        EXPECT_EQ(view->findChild<QLabel*>("selectedItemFullyIcon")->toolTip(), "backed up to 2 buddies");
        // Picks the third case by address, which works because c is a reference into cases and not
        // a copy.
        if (&c == &cases[2]) {
            QCoreApplication::processEvents();
            Testing::saveScreenshot(*view, "backups-view-one-copy-of-two");
        }
    }
}

// Takes the menu over: it copies the texts, deletes the menu and returns them, so a menu can be
// passed straight from buildContextMenu() and must not be used afterwards. A separator becomes
// "-", and null becomes a text of its own.
std::vector<std::string> menuTexts(QMenu* menu) {
    std::vector<std::string> out;
    if (!menu)
        return {"<no menu>"};
    for (QAction* action : menu->actions())
        out.push_back(action->isSeparator() ? "-" : action->text().toStdString());
    delete menu;
    return out;
}

TEST_F(ViewFixture, TheContextMenuOffersWhatTheFirstItemAllows) {
    listing.folders[L""] = {folder(L"", true)};
    listing.folders[L"/home/me"] = {file(L"/home/me/report.PDF"), file(L"/home/me/notes", true),
                                    file(L"/home/me/new.txt", false), folder(L"/home/me/my.folder"),
                                    file(L"/home/me/trailing.", false)};
    auto view = makeView();
    view->navigate(L"/home/me");
    select(*view, {});
    EXPECT_EQ(view->buildContextMenu(), nullptr);

    struct Case {
        std::vector<std::string> selection;
        std::vector<std::string> menu;
    };
    // A backed-up item offers Restore and Remove backups, one that is not offers Backup. A single
    // file with a dot in its name also gets the extension entry, backed up or not; my.folder gets
    // none, because it is a folder, and neither does the pair of files.
    const std::vector<Case> cases = {
        {{"report.PDF"},
         {"Open", "Restore", "Remove backups", "-", "Remove backups with extension \".PDF\""}},
        {{"notes"}, {"Open", "Restore", "Remove backups"}},
        {{"new.txt"}, {"Open", "Backup", "-", "Remove backups with extension \".txt\""}},
        {{"my.folder"}, {"Open", "Restore", "Remove backups"}},
        {{"trailing."}, {"Open", "Backup", "-", "Remove backups with extension \".\""}},
        {{"report.PDF", "notes"}, {"Open", "Restore", "Remove backups"}},
    };
    for (const Case& c : cases) {
        select(*view, c.selection);
        EXPECT_EQ(menuTexts(view->buildContextMenu()), c.menu) << c.selection.front();
    }
    // The top level holds neither "Backup" nor "Remove backups".
    view->navigate(FilePath());
    select(*view, {""});
    BackupsViewItem top = folder(L"", false);
    // Changed after the navigation, so refresh() is needed to bring it in. The item is not backed
    // up, the state that gives new.txt its Backup entry; here just Open may remain.
    listing.folders[L""] = {top};
    view->refresh();
    QTreeWidget* rows = list(*view);
    ASSERT_EQ(rows->topLevelItemCount(), 1);
    rows->topLevelItem(0)->setSelected(true);
    EXPECT_EQ(menuTexts(view->buildContextMenu()), (std::vector<std::string>{"Open"}));
}

TEST_F(ViewFixture, TheExtensionComesFromTheFileNameAlone) {
    // The extension runs from the last dot of the last path part to its end, dot included:
    // archive.tar.gz gives .gz, and .bashrc is all extension. The dot in my.folder belongs to the
    // parent and gives README nothing.
    const std::vector<std::pair<std::wstring, std::string>> cases = {
        {L"/home/me/my.folder/README", ""},  {L"/home/me/report.PDF", ".PDF"},
        {L"/home/me/archive.tar.gz", ".gz"}, {L"/home/me/.bashrc", ".bashrc"},
        {L"/home/me/trailing.", "."},        {L"/home/me/plain", ""}};
    for (const auto& [path, extension] : cases)
        EXPECT_EQ(BackupsView::extensionOfFile(path).toStdString(), extension) << FilePath(path).toUTF8();

    // Removing by extension asks first and then removes every watched-file type's backups.
    auto view = makeView();
    questions.answers["extension"] = false;
    EXPECT_FALSE(view->ignoreExtension(".PDF"));
    EXPECT_TRUE(actions.calls.empty());
    questions.answers["extension"] = true;
    EXPECT_TRUE(view->ignoreExtension(".PDF"));
    // 3 is how WFT_ALL is printed; the refused attempt before it has left no call.
    EXPECT_EQ(actions.calls, (std::vector<std::string>{"delete extension .PDF type 3"}));
    EXPECT_EQ(questions.busyCaptions, (std::vector<std::string>{"Deleting backups"}));
}

TEST_F(ViewFixture, OneRemovalAtATime) {
    std::vector<std::string> messagesDuring;
    actions.duringDeletion = [&] {
        // Called from within the first removal on the same thread, because the recorded busy run
        // is immediate. The second removal therefore has to be turned away and not wait for the
        // first, which could not end.
        BackupsView::deleteFilesAndDirs({L"/b"}, {}, WFT_ALL, false, actions);
        messagesDuring = questions.messages;
    };
    BackupsView::deleteFilesAndDirs({L"/a"}, {L"/d"}, WFT_ALL, false, actions);
    EXPECT_EQ(messagesDuring,
              (std::vector<std::string>{"Work already in progress. Please try again later."}));
    EXPECT_EQ(actions.calls, (std::vector<std::string>{"delete 1/1 type 3"}));
    EXPECT_EQ(questions.busyCaptions, (std::vector<std::string>{"Deleting files"}));

    // Once it ended the next one runs; a refusal deletes nothing.
    actions.duringDeletion = nullptr;
    BackupsView::deleteFilesAndDirs({L"/c"}, {}, WFT_ALL, false, actions);
    EXPECT_EQ(actions.calls.size(), 2U);
    questions.answers["delete files"] = false;
    BackupsView::deleteFilesAndDirs({L"/c"}, {}, WFT_ALL, false, actions);
    EXPECT_EQ(actions.calls.size(), 2U);
    // A failure goes to the fatal-error report, and the next removal may run.
    questions.answers["delete files"] = true;
    // The exception leaves through runBusy, so the mark that a removal is running has to be
    // cleared on this way out too; the removal after it proves that.
    actions.duringDeletion = [] { throw std::runtime_error("disk gone"); };
    BackupsView::deleteFilesAndDirs({L"/c"}, {}, WFT_ALL, false, actions);
    EXPECT_EQ(questions.fatalErrors,
              (std::vector<std::string>{"BackupsView::deleteFileRunsAsync: disk gone"}));
    actions.duringDeletion = nullptr;
    BackupsView::deleteFilesAndDirs({L"/c"}, {}, WFT_ALL, false, actions);
    // The four are /a, the first /c, the one that threw, which is logged before its hook, and the
    // last; the nested and the refused ones are absent.
    EXPECT_EQ(actions.calls.size(), 4U);
}

// Runs additions against a real BackupSets and real files in a temporary directory. The program's
// folders are global variables, so SetUp saves them and TearDown must put them back for the tests
// that follow in the same process.
class SelectionFixture : public ViewFixture {
protected:
    void SetUp() override {
        // The order matters: TearDown reads the values back by index, so a folder added here needs
        // the matching line there.
        saved = {ROOT_DIR, MY_FILES_DIR, OTHER_PEOPLES_FILES_DIR, QUARANTINE_DIR, DECOMP_CACHE, TEMP_DIR};
        const FilePath data = path("data");
        ROOT_DIR = data;
        MY_FILES_DIR = data / L"MyFiles";
        OTHER_PEOPLES_FILES_DIR = data / L"OtherPeoplesFiles";
        QUARANTINE_DIR = data / L"Quarantine";
        DECOMP_CACHE = data / L"DecompCache";
        TEMP_DIR = data / L"Temp";
        for (const char* name : {"data/MyFiles", "home/me/.config/app", "home/me/docs", "etc"})
            std::filesystem::create_directories(dir.path() / name);
        dir.write("home/me/docs/a.txt", "a");
        dir.write("home/me/.hidden", "h");
        dir.write("data/MyFiles/own.txt", "o");
        actions.sets = &sets;
    }
    void TearDown() override {
        ROOT_DIR = saved[0];
        MY_FILES_DIR = saved[1];
        OTHER_PEOPLES_FILES_DIR = saved[2];
        QUARANTINE_DIR = saved[3];
        DECOMP_CACHE = saved[4];
        TEMP_DIR = saved[5];
    }
    FilePath path(const std::string& relative) const { return FilePath((dir.path() / relative).string()); }

    Testing::TempDir dir;
    NoFileSystem fs;
    // Built with a pointer to fs, so fs has to be declared before it; that also makes sets go
    // first at destruction.
    BackupSets sets{&fs};
    std::vector<FilePath> saved;
};

TEST_F(SelectionFixture, RefusedAdditionsAreExplained) {
    // The two flags are folder and already backed up. The first three items are refused, a.txt is
    // added, and docs is skipped because of its second flag.
    BackupsView::backupSelectedItems({{path("home/me/gone.txt"), false, false},
                                      {path("data/MyFiles"), true, false},
                                      {path("home/me/.hidden"), false, false},
                                      {path("home/me/docs/a.txt"), false, false},
                                      {path("home/me/docs"), true, true}},
                                     false, actions);
    EXPECT_EQ(questions.asked, (std::vector<std::string>{"add 5"}));
    // data/MyFiles is the folder that SetUp made MY_FILES_DIR; its refusal is worded as missing
    // permission although the folder exists.
    EXPECT_EQ(
        questions.messages,
        (std::vector<std::string>{
            "Couldn't add " + path("home/me/gone.txt").toUTF8() + " as it no longer exists",
            "Couldn't add " + path("data/MyFiles").toUTF8() + " as you don't have permission to read it",
            "Couldn't add " + path("home/me/.hidden").toUTF8() + " as it is a hidden or system file"}));
    EXPECT_NE(sets.getBackupSettings(path("home/me/docs/a.txt"), false), nullptr);
    // An item already backed up is not added again, so its folder stays unchosen.
    EXPECT_EQ(sets.getBackupSettings(path("home/me/docs"), true), nullptr);

    // No to the question: nothing changes.
    questions.answers["add"] = false;
    BackupsView::backupSelectedItems({{path("etc"), true, false}}, false, actions);
    EXPECT_EQ(sets.getBackupSettings(path("etc"), true), nullptr);
}

TEST_F(SelectionFixture, TheWholeSystemDriveIsAddedOnlyWhenConfirmed) {
    // "add" is not scripted and so answered yes, which lets the run reach the second question.
    questions.answers["whole drive"] = false;
    BackupsView::backupSelectedItems({{FilePath(L"/"), true, false}}, false, actions);
    EXPECT_EQ(questions.asked, (std::vector<std::string>{"add 1", "whole drive /"}));
    EXPECT_FALSE(sets.anythingChosen());
}

TEST_F(SelectionFixture, SystemFoldersInsideAnAddedFolderAreOfferedForRemoval) {
    const FilePath home = path("home/me");
    const FilePath config = path("home/me/.config");
    const FilePath excluded = path("home/me/docs");
    // .config and docs both lie inside the added folder, but the hidden rules exclude docs; etc
    // lies outside; home is the added folder itself; the empty path is passed over. Questions
    // remain for .config and home.
    const std::vector<FilePath> candidates = {config, excluded, path("etc"), home, FilePath()};
    actions.excludedByHiddenRules = {excluded};
    questions.answers["special"] = true;

    // The edit works on a copy of the sets and is not applied here, which is why the same folder
    // can be added afresh in the second half.
    BackupSets::Changes changes = sets.makeChanges();
    ASSERT_EQ(changes.addDir(home), BackupSets::AR_ADDED);
    // Passed here joined with an empty part and below without it; both spellings must lead to the
    // same two questions.
    BackupsView::checkAndWarnAboutSystemDirectories(home / L"", changes, actions, candidates);
    // Inside or equal, included by the hidden rules and chosen by the edit; asked in order.
    EXPECT_EQ(questions.asked,
              (std::vector<std::string>{"special " + config.toUTF8(), "special " + home.toUTF8()}));
    EXPECT_EQ(changes.copy->getBackupSettings(config, true), nullptr);

    // No keeps the folder in the edit.
    questions.asked.clear();
    questions.answers["special"] = false;
    BackupSets::Changes again = sets.makeChanges();
    ASSERT_EQ(again.addDir(home), BackupSets::AR_ADDED);
    BackupsView::checkAndWarnAboutSystemDirectories(home, again, actions, candidates);
    EXPECT_EQ(questions.asked.size(), 2U);
    EXPECT_NE(again.copy->getBackupSettings(config, true), nullptr);
}

TEST(SystemFolders, AreTheDesktopsOwnFoldersTheSystemsAndTheTemporaryFolder) {
    // With XDG_CONFIG_HOME set its value is used; with the other two unset the folders fall back
    // to .local/share and .cache below HOME. The slash at the end of TMPDIR must be dropped in the
    // result.
    setenv("HOME", "/home/tester", 1);
    setenv("XDG_CONFIG_HOME", "/home/tester/cfg", 1);
    unsetenv("XDG_DATA_HOME");
    unsetenv("XDG_CACHE_HOME");
    setenv("TMPDIR", "/var/tmp/", 1);
    std::vector<std::string> folders;
    for (const FilePath& folder : systemFolderCandidates())
        folders.push_back(folder.toUTF8());
    EXPECT_EQ(folders, (std::vector<std::string>{"/home/tester/cfg", "/home/tester/.local/share",
                                                 "/home/tester/.cache", "/etc", "/var", "/usr", "/opt",
                                                 "/boot", "/var/tmp"}));
}

TEST_F(ViewFixture, OpenNavigatesIntoFoldersAndShowsAFilesVersions) {
    listing.folders[L"/d"] = {folder(L"/d/sub"), file(L"/d/f.txt")};
    auto view = makeView();
    view->navigate(L"/d");
    select(*view, {"f.txt"});
    // The caller owns the menu. Open is its first entry, so triggering the front action opens the
    // file.
    QMenu* menu = view->buildContextMenu();
    menu->actions().front()->trigger();
    delete menu;
    EXPECT_EQ(actions.calls, (std::vector<std::string>{"versions /d/f.txt 3"}));
    select(*view, {"sub", "f.txt"});
    auto* restore = view->findChild<QLabel*>("restoreBackupsLink");
    // Emitting the signal stands for a click on the link. One file and one folder are selected,
    // and the root handed over is the view's current folder.
    emit restore->linkActivated("act");
    EXPECT_EQ(actions.calls.back(), "restore 1/1 from /d");
    select(*view, {"sub"});
    menu = view->buildContextMenu();
    menu->actions().front()->trigger();
    delete menu;
    EXPECT_EQ(view->getCurrentDir(), FilePath(L"/d/sub"));

    // A change below the current folder refreshes the list; one elsewhere does not.
    const size_t listings = listing.listed.size();
    view->directoriesChanged({L"/elsewhere"});
    EXPECT_EQ(listing.listed.size(), listings);
    view->directoriesChanged({L"/d/sub/deeper"});
    EXPECT_GT(listing.listed.size(), listings);

    // From another thread the refresh is queued to the window thread.
    const size_t before = listing.listed.size();
    std::thread notice([&] { view->directoriesChanged({L"/d/sub"}); });
    // Joined before the count is compared: the notice has been given in full, and an unchanged
    // count shows that the other thread did not list the folder itself. processEvents() then
    // delivers the queued refresh.
    notice.join();
    EXPECT_EQ(listing.listed.size(), before);
    QCoreApplication::processEvents();
    EXPECT_GT(listing.listed.size(), before);
}

} // namespace
} // namespace Velmora::Frontend
