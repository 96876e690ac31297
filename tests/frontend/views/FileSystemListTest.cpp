/*
 * Tests how folder contents become rows and tree nodes in the different modes of FileSystemList.
 * In FILES_ONLY mode rows come from the disk alone, in RESTORE mode from the backup tables alone,
 * and the backups view merges both. TableState plays the tables and records which variant of them
 * was asked for; the fixture supplies a small real folder with links in it. Listing gives BVItem
 * rows, and the tree methods turn those into nodes, with a placeholder child for a folder that has
 * not been expanded yet. The order of rows is part of the contract, so most listings are compared
 * as whole name lists.
 */
#include "frontend/views/FileSystemList.h"

#include "frontend/support/QtTestEnvironment.h"
#include "platform/Exceptions.h"
#include "support/TempDir.h"

#include <QTreeWidget>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>

namespace Velmora::Frontend {
namespace {

FilePath pathOf(const std::filesystem::path& path) {
    return FilePath(path.string());
}

// Keeps the order of the items, so one comparison checks contents, order and the absence of extra
// rows.
QStringList namesOf(const std::vector<BVItem>& items) {
    QStringList names;
    for (const BVItem& item : items)
        names << item.name;
    return names;
}

// The core's tables as a test sets them.
class TableState : public FileSystemListState {
public:
    std::map<FilePath, DirectoryStatus::Status> dirs;
    // Files by their parent folder, then by full path. A file's folder needs no entry in dirs for
    // the file to be listed.
    std::map<FilePath, std::map<FilePath, BackedUpLevel>> files;
    std::map<FilePath, int> shellStatus;
    // Exact paths of chosen items. A backed up item that is missing here counts as no longer
    // chosen, which decides whether its overlay is shown.
    std::set<FilePath> chosen;
    // The allFiles flag of each folder, subfolder and file query in call order, so a test can
    // prove which variant of the tables a mode reads.
    std::vector<bool> variantsAsked;

    bool getDirectory(const FilePath& folder, bool allFiles, DirectoryStatus::Status& status) override {
        variantsAsked.push_back(allFiles);
        auto found = dirs.find(folder);
        // An unknown folder gives false and leaves the caller's status untouched.
        if (found == dirs.end())
            return false;
        status = found->second;
        return true;
    }
    void getChildDirectoriesShallow(const FilePath& folder, bool allFiles,
                                    std::vector<DirectoryStatus::Status>& out) override {
        variantsAsked.push_back(allFiles);
        // Scans the whole table for direct children. The extra conditions keep out an empty path
        // and the folder itself, and matches are appended to what the caller already has in the
        // list.
        for (const auto& [path, status] : dirs)
            if (!path.empty() && path.getParentFolder() == folder && path != folder)
                out.push_back(status);
    }
    void getWatchedFilePathsInDirShallow(const FilePath& folder, bool allFiles,
                                         std::map<FilePath, BackedUpLevel>& out) override {
        variantsAsked.push_back(allFiles);
        // Replaces the caller's map. A folder without files gets an empty entry here, which yields
        // an empty result.
        out = files[folder];
    }
    int getFileStatus(const FilePath& folder) override {
        // 0 stands for a path with no status and is returned without adding an entry to the map.
        return shellStatus.count(folder) ? shellStatus[folder] : 0;
    }
    bool isChosen(const FilePath& path, bool) override { return chosen.count(path) != 0; }

    // Files the status under its own path, so adding the same path twice keeps the later level.
    void addDir(const FilePath& path, BackedUpLevel level) {
        DirectoryStatus::Status status;
        status.path = path;
        status.level = level;
        dirs[path] = status;
    }
};

class FileSystemListTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Written out of name order on purpose, so that an ascending listing cannot come from the
        // order of creation alone.
        dir.write("b/inner.txt", "x");
        dir.write("a/keep.txt", "x");
        dir.write("z.txt", "zz");
        dir.write("y.doc", "y");
        // One link to a folder and one to a file. Both targets lie in the same folder, so a link
        // that was followed would show up as an additional row.
        std::filesystem::create_directory_symlink(dir.path() / "a", dir.path() / "linked");
        std::filesystem::create_symlink(dir.path() / "z.txt", dir.path() / "link.txt");
        folder = pathOf(dir.path());
    }
    Testing::TempDir dir;
    FilePath folder;
};

TEST_F(FileSystemListTest, ADiskListingGivesFoldersThenFilesAscendingAndNeverALink) {
    FileSystemList all(FileSystemList::FILES_ONLY, false);
    const std::vector<BVItem> items = all.listFolderContents(folder);
    // Six entries are on disk and four are listed: folders first, then files, each group by name,
    // with both links left out.
    EXPECT_EQ(namesOf(items), (QStringList{"a", "b", "y.doc", "z.txt"}));
    EXPECT_TRUE(items[0].isFolder);
    EXPECT_EQ(items[0].path, folder / L"a");
    EXPECT_FALSE(items[2].isFolder);
    for (const BVItem& item : items) {
        EXPECT_EQ(item.iconOverlay, TreeIcons::NO_OVERLAY);
        EXPECT_FALSE(item.containsBackups);
    }
    // With true as the second argument the same mode lists folders only.
    FileSystemList folders(FileSystemList::FILES_ONLY, true);
    EXPECT_EQ(namesOf(folders.listFolderContents(folder)), (QStringList{"a", "b"}));
    // An unreadable folder lists nothing rather than failing.
    EXPECT_TRUE(all.listFolderContents(folder / L"missing").empty());
}

TEST_F(FileSystemListTest, TheBackupsViewListsKnownFoldersOtherFoldersKnownFilesThenOtherFiles) {
    dir.write("c/x.txt", "x");
    TableState state;
    // This folder is both on disk and in the tables and must still give just one row, in the group
    // of known folders.
    state.addDir(folder / L"b", BL_MINIMALLY);
    state.addDir(folder / L"gone", BL_FULLY); // backed up, no longer on disk
    state.files[folder][folder / L"z.txt"] = BL_FULLY;
    state.files[folder][folder / L"old.txt"] = BL_NOT;
    // c is not in the tables, so its state comes from getFileStatus. The folder a has no entry
    // there and gets 0, which leaves it without overlay and backups.
    state.shellStatus[folder / L"c"] = 3;
    // Everything with a status is chosen except gone, which shows that being backed up and being
    // chosen are separate facts.
    state.chosen = {folder / L"b", folder / L"z.txt", folder / L"old.txt", folder / L"c"};
    FileSystemList list(FileSystemList::BACKUPS_VIEW_ALL, false, &state);
    const std::vector<BVItem> items = list.listFolderContents(folder);
    // Four groups in a row: known folders b and gone, folders found only on disk a and c, known
    // files old.txt and z.txt, and last y.doc, which only the disk knows.
    EXPECT_EQ(namesOf(items), (QStringList{"b", "gone", "a", "c", "old.txt", "z.txt", "y.doc"}));
    struct Expected {
        int overlay;
        bool containsBackups;
        bool isBackedUp;
    };
    const std::vector<Expected> expected = {
        {0, true, true},                       // b: minimally
        {TreeIcons::NO_OVERLAY, true, false},  // gone: fully, but not chosen any more
        {TreeIcons::NO_OVERLAY, false, false}, // a: status 0, looked up no further
        {2, true, true},                       // c: the shell service says not backed up
        {2, true, true},                       // old.txt
        {1, true, true},                       // z.txt
        {TreeIcons::NO_OVERLAY, false, false}, // y.doc: not in the tables
    };
    for (size_t i = 0; i < items.size(); ++i) {
        // Adds the item's name to a failure message, since the position in the table alone says
        // little.
        SCOPED_TRACE(items[i].name.toStdString());
        EXPECT_EQ(items[i].iconOverlay, expected[i].overlay);
        EXPECT_EQ(items[i].containsBackups, expected[i].containsBackups);
        EXPECT_EQ(items[i].isBackedUp, expected[i].isBackedUp);
    }
    for (bool variant : state.variantsAsked)
        EXPECT_TRUE(variant);

    // The reduced tables serve the view without restored files.
    state.variantsAsked.clear();
    FileSystemList reduced(FileSystemList::BACKUPS_VIEW_NONRECONLY, false, &state);
    reduced.listFolderContents(folder);
    // Without this check the loop below would also pass if no query had been made.
    ASSERT_FALSE(state.variantsAsked.empty());
    for (bool variant : state.variantsAsked)
        EXPECT_FALSE(variant);

    // Unchosen items may show their overlay when asked to.
    list.IconsOnlyOnBackedUpItems = false;
    // Row 1 is gone. Its level BL_FULLY maps to overlay 1, which was held back before because the
    // folder is not chosen.
    EXPECT_EQ(list.listFolderContents(folder)[1].iconOverlay, 1);
}

TEST_F(FileSystemListTest, TheRestoreListingShowsOnlyBackedUpStateWithSlashAtTheTop) {
    TableState state;
    // The root listing of this mode comes from the tables as well, so "/" needs an entry of its
    // own.
    state.addDir(FilePath(L"/"), BL_FULLY);
    state.addDir(folder, BL_FULLY);
    state.files[folder][folder / L"gone.txt"] = BL_FULLY;
    FileSystemList list(FileSystemList::RESTORE, false, &state);
    const std::vector<BVItem> root = list.listRootContents();
    ASSERT_EQ(root.size(), 1u);
    EXPECT_EQ(root[0].name, QStringLiteral("/"));
    EXPECT_EQ(root[0].kind, BVItem::DRIVE);
    const std::vector<BVItem> items = list.listFolderContents(folder);
    // The folders a and b and the files z.txt and y.doc exist on disk but must not appear, since
    // only what the tables hold can be restored.
    EXPECT_EQ(namesOf(items), QStringList{"gone.txt"}); // nothing from disk
    EXPECT_TRUE(items[0].containsBackups);
    EXPECT_EQ(items[0].iconOverlay, TreeIcons::NO_OVERLAY);
}

// The core's tables give their rows in the order they were written, which changes from run to run;
// the restore tree and the backups view's folder tree list each group by name all the same, as
// the language orders names ("apple" before "Zed").
TEST(FileSystemList, KnownFoldersAndFilesComeInNameOrderWhateverTheTablesOrder) {
    class ScrambledState : public TableState {
    public:
        void getChildDirectoriesShallow(const FilePath& folder, bool allFiles,
                                        std::vector<DirectoryStatus::Status>& out) override {
            // Takes the filtered rows and stirs them: A B C D is reversed to D C B A and then
            // rotated to C B A D, which is neither ascending nor descending.
            TableState::getChildDirectoriesShallow(folder, allFiles, out);
            std::reverse(out.begin(), out.end());
            // Two rows are left out of the rotation, because rotating a reversed pair would
            // restore its first order. The condition also keeps begin() + 1 within the range for
            // an empty list.
            if (out.size() > 2)
                std::rotate(out.begin(), out.begin() + 1, out.end());
        }
    };
    ScrambledState state;
    // This folder is given to the tables only, so the rows expected below all come from there in
    // both modes.
    const FilePath top(L"/restore-top");
    state.addDir(FilePath(L"/"), BL_FULLY);
    state.addDir(top, BL_FULLY);
    for (const wchar_t* name : {L"Zed", L"apple", L"Mango", L"banana"})
        state.addDir(top / name, BL_MINIMALLY);
    for (const wchar_t* name : {L"Notes.txt", L"alpha.txt", L"Beta.txt"})
        state.files[top][top / name] = BL_FULLY;
    // Both modes must give the same order. Comparing plain character codes would put "Mango" and
    // "Zed" before "apple", so the expected list also tells the two ways of sorting apart.
    for (const FileSystemList::Mode mode : {FileSystemList::RESTORE, FileSystemList::BACKUPS_VIEW_ALL}) {
        FileSystemList list(mode, false, &state);
        EXPECT_EQ(namesOf(list.listFolderContents(top)),
                  (QStringList{"apple", "banana", "Mango", "Zed", "alpha.txt", "Beta.txt", "Notes.txt"}))
            << mode;
        FileSystemList folders(mode, true, &state);
        EXPECT_EQ(namesOf(folders.listFolderContents(top)), (QStringList{"apple", "banana", "Mango", "Zed"}))
            << mode;
    }
}

TEST(FileSystemList, OverlaysByLevelAndTheFilesOnlyModeHasNoStatus) {
    // The overlay numbers do not rise with the level, and the highest level has no overlay, so the
    // mapping is checked level by level.
    const std::vector<std::pair<BackedUpLevel, int>> cases = {
        {BL_NOT, 2}, {BL_MINIMALLY, 0}, {BL_FULLY, 1}, {BL_FULLY_PLUS, TreeIcons::NO_OVERLAY}};
    for (const auto& [level, overlay] : cases)
        EXPECT_EQ(FileSystemList::getIconOverlayIndex(level), overlay) << level;
    FileSystemList list(FileSystemList::FILES_ONLY, false);
    DirectoryStatus::Status status;
    // Written as a try block because the message is checked as well as the type; the line after
    // the call is reached only if nothing was thrown.
    try {
        list.getDirStatus(FilePath(L"/home"), status);
        ADD_FAILURE() << "no exception";
    } catch (Exception& e) {
        EXPECT_EQ(e.getMessage(), "Invalid option");
    }
}

TEST(FileSystemList, TheRootListsTheUsersFoldersThatExistThenTheDrivesAscending) {
    Testing::TempDir home;
    home.write("Documents/a.txt", "x");
    home.write("Desktop/b.txt", "x");
    // Names a music folder that is never created, so the listing has to skip a configured folder
    // that does not exist.
    home.write(".config/user-dirs.dirs", "XDG_MUSIC_DIR=\"$HOME/Tunes\"\n");
    // Copies the text before HOME is changed, since a pointer from getenv may not stay valid after
    // setenv. A missing variable becomes an empty string, as std::string must not be built from
    // null.
    const std::string savedHome = std::getenv("HOME") ? std::getenv("HOME") : "";
    const char* savedConfig = std::getenv("XDG_CONFIG_HOME");
    // The pointer is used later only to tell whether the variable was set; the text to put back
    // comes from this copy.
    const std::string savedConfigText = savedConfig ? savedConfig : "";
    ::setenv("HOME", home.str().c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    FileSystemList list(FileSystemList::FILES_ONLY, false);
    // The listing has to run while HOME points at the temporary folder, and the real values are
    // put back before the first check that can leave the test early.
    const std::vector<BVItem> items = list.listRootContents();
    ::setenv("HOME", savedHome.c_str(), 1);
    // Restored only if it was set before; otherwise it stays unset, which is not the same as being
    // empty.
    if (savedConfig)
        ::setenv("XDG_CONFIG_HOME", savedConfigText.c_str(), 1);
    ASSERT_GE(items.size(), 3u);
    EXPECT_EQ(items[0].name, QStringLiteral("Documents"));
    EXPECT_EQ(items[0].kind, BVItem::SPECIAL_FOLDER);
    EXPECT_EQ(items[1].name, QStringLiteral("Desktop")); // Pictures and Tunes do not exist
    EXPECT_EQ(items[2].path, FilePath(L"/"));
    EXPECT_EQ(items[2].kind, BVItem::DRIVE);
    // The first drive is "/" at index 2, so each later drive is compared with the one before it,
    // starting there.
    for (size_t i = 3; i < items.size(); ++i) {
        EXPECT_EQ(items[i].kind, BVItem::DRIVE);
        EXPECT_LT(items[i - 1].path, items[i].path);
    }
    EXPECT_EQ(list.getRoot().name, QStringLiteral("Computer"));
    EXPECT_TRUE(list.getRoot().path.empty());
}

TEST_F(FileSystemListTest, NodesAreKeptByPathWhenRefreshedAndExpandedOnDemand) {
    QTreeWidget tree;
    FileSystemList list(FileSystemList::FILES_ONLY, false);
    const QList<QTreeWidgetItem*> top = list.refreshRootItems(&tree);
    ASSERT_GE(top.size(), 2);
    QTreeWidgetItem* root = list.getRootTreeNode();
    EXPECT_EQ(top[0], root);
    EXPECT_EQ(root->text(0), QStringLiteral("Computer"));
    EXPECT_TRUE(root->isExpanded());
    // The returned list holds the root node followed by its children, hence one more entry than
    // the root has children.
    EXPECT_EQ(root->childCount(), top.size() - 1);
    // The root is expanded already, so expanding it again adds no nodes and returns an empty list.
    EXPECT_TRUE(list.expandTree(root).isEmpty());

    BVItem item;
    item.name = QStringLiteral("fixture");
    item.path = folder;
    item.isFolder = true;
    QTreeWidgetItem* node = list.addTreeNode(&tree, root, item, false);
    // A folder gets one placeholder child, which lets the tree offer to expand it before its
    // contents have been read from disk.
    ASSERT_EQ(node->childCount(), 1);
    EXPECT_TRUE(FileSystemList::isDummyNode(node->child(0)));
    EXPECT_FALSE(FileSystemList::isExpanded(node));

    QList<QTreeWidgetItem*> children = list.expandTree(node);
    EXPECT_TRUE(FileSystemList::isExpanded(node));
    // The placeholder has given way to the real rows a, b, y.doc and z.txt.
    ASSERT_EQ(children.size(), 4);
    EXPECT_EQ(children[0]->text(0), QStringLiteral("a"));
    EXPECT_TRUE(FileSystemList::isDummyNode(children[0]->child(0)));
    EXPECT_EQ(children[3]->childCount(), 0); // a file has no placeholder

    // A new file appears, one goes: the kept nodes stay the same objects, the gone one stays too.
    QTreeWidgetItem* aNode = children[0];
    dir.write("new.txt", "n");
    std::filesystem::remove(dir.path() / "y.doc");
    // Rows are matched with existing nodes by path. The result holds nodes for the four current
    // rows a, b, new.txt and z.txt.
    children = list.refreshItems(&tree, node, list.listFolderContents(folder));
    ASSERT_EQ(children.size(), 4);
    EXPECT_EQ(children[0], aNode);
    EXPECT_EQ(children[2]->text(0), QStringLiteral("new.txt"));
    // Four current rows and the node of the removed y.doc, which refreshing leaves in the tree but
    // not in the returned list.
    EXPECT_EQ(node->childCount(), 5);

    // Refreshing the root keeps the root node.
    EXPECT_EQ(list.refreshRootItems(&tree)[0], root);
    tree.resize(360, 300);
    tree.show();
    Testing::saveScreenshot(tree, QStringLiteral("file-system-list"));
}

TEST_F(FileSystemListTest, InTheBackupsViewItemsWithoutBackupsAreGrey) {
    TableState state;
    state.addDir(folder / L"b", BL_FULLY);
    FileSystemList list(FileSystemList::BACKUPS_VIEW_ALL, false, &state);
    QTreeWidget tree;
    const std::vector<BVItem> items = list.listFolderContents(folder);
    // Known folders come first, so item 0 is b from the tables and item 1 is a, which only the
    // disk has.
    QTreeWidgetItem* known = list.addTreeNode(&tree, nullptr, items[0], false);
    QTreeWidgetItem* unknown = list.addTreeNode(&tree, nullptr, items[1], false);
    // Compared with a fresh item's colour, so the check holds for whatever an unstyled item gives.
    EXPECT_EQ(known->foreground(0).color(), QTreeWidgetItem().foreground(0).color());
    EXPECT_EQ(unknown->foreground(0).color(), QColor(Qt::darkGray));
}

} // namespace
} // namespace Velmora::Frontend
