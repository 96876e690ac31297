#pragma once
// FileSystemList lists a folder's contents as items with their backup state, and builds and
// refreshes the nodes of a tree from them. It is the item source of the tree in which the user
// chooses what to back up (disk only), of the backups view (disk and backed-up state) and of the
// restore wizard (backed-up state only).
//
// A folder node that has not been listed yet holds one placeholder child, "dummy" with no item, so
// that it shows an expander. The tree's top node is the computer ("Computer", empty path); below
// it the user's Documents, Pictures, Music and Desktop, then "/" and the mounted drives.

#include "frontend/views/BVItem.h"
#include "watch/BackupSets.h"
#include "watch/DirectoryStatus.h"

#include <QList>
#include <QTreeWidget>
#include <functional>
#include <map>
#include <optional>
#include <vector>

namespace Velmora::Frontend {

// What the list needs of the core's backed-up state: the per-folder status and the watched-path
// table, each in its full variant (with restored files, allFiles true) or its reduced one, the
// live backup selection, and the shell service's status of a folder the tables do not hold.
class FileSystemListState {
public:
    virtual ~FileSystemListState() = default;
    virtual bool getDirectory(const FilePath& folder, bool allFiles, DirectoryStatus::Status& status) = 0;
    virtual void getChildDirectoriesShallow(const FilePath& folder, bool allFiles,
                                            std::vector<DirectoryStatus::Status>& out) = 0;
    virtual void getWatchedFilePathsInDirShallow(const FilePath& folder, bool allFiles,
                                                 std::map<FilePath, BackedUpLevel>& out) = 0;
    // 0 unknown, 1 fully, 2 minimally, 3 not backed up.
    virtual int getFileStatus(const FilePath& folder) = 0;
    // Whether the live selection chooses the path.
    virtual bool isChosen(const FilePath& path, bool isFolder) = 0;
};

// The core's own tables and the file watcher's selection. The shell service's folder status is
// given as a function (0 for every folder without one).
class CoreFileSystemListState : public FileSystemListState {
public:
    explicit CoreFileSystemListState(BackupSets* liveSets,
                                     std::function<int(const FilePath&)> fileStatus = {});
    bool getDirectory(const FilePath& folder, bool allFiles, DirectoryStatus::Status& status) override;
    void getChildDirectoriesShallow(const FilePath& folder, bool allFiles,
                                    std::vector<DirectoryStatus::Status>& out) override;
    void getWatchedFilePathsInDirShallow(const FilePath& folder, bool allFiles,
                                         std::map<FilePath, BackedUpLevel>& out) override;
    int getFileStatus(const FilePath& folder) override;
    bool isChosen(const FilePath& path, bool isFolder) override;

private:
    BackupSets* liveSets;
    std::function<int(const FilePath&)> fileStatus;
};

class FileSystemList {
public:
    enum Mode { FILES_ONLY = 0, BACKUPS_VIEW_ALL = 1, BACKUPS_VIEW_NONRECONLY = 2, RESTORE = 3 };
    static constexpr int ITEM_ROLE = 0x0100 + 2; // Qt::UserRole + 2: the node's BVItem
    static inline const QString DUMMY_TREEVIEW_NAME = QStringLiteral("dummy");
    static inline const QString COMPUTER_NAME = QStringLiteral("Computer");

    // The state is needed in every mode but FILES_ONLY; the caller keeps it alive.
    FileSystemList(Mode mode, bool foldersOnly, FileSystemListState* state = nullptr);

    Mode getMode() const { return mode; }
    bool IconsOnlyOnBackedUpItems = true;

    std::vector<BVItem> listFolderContents(const FilePath& folder);
    std::vector<BVItem> listRootContents();
    BVItem getRoot();

    QList<QTreeWidgetItem*> refreshRootItems(QTreeWidget* tree);
    QList<QTreeWidgetItem*> expandTree(QTreeWidgetItem* node);
    // The children of the parent (null: the tree's top level) brought up to date with the items.
    QList<QTreeWidgetItem*> refreshItems(QTreeWidget* tree, QTreeWidgetItem* parent,
                                         const std::vector<BVItem>& items);
    QTreeWidgetItem* addTreeNode(QTreeWidget* tree, QTreeWidgetItem* parent, const BVItem& item, bool isRoot);
    static bool isExpanded(const QTreeWidgetItem* node);
    static bool isDummyNode(const QTreeWidgetItem* node);
    static std::optional<BVItem> itemOf(const QTreeWidgetItem* node);
    QTreeWidgetItem* getRootTreeNode() const { return rootNode; }
    // The node of the tree that shows the path (the root node aside), depth first; null when none
    // does.
    QTreeWidgetItem* findNode(const QTreeWidget* tree, const FilePath& path) const;

    // The core's status of the folder in this mode's variant; Exception "Invalid option" in
    // FILES_ONLY mode.
    bool getDirStatus(const FilePath& folder, DirectoryStatus::Status& status);
    static int getIconOverlayIndex(BackedUpLevel level);

    // The drives of the computer: "/" and the mount points of block devices and network file
    // systems (whole file systems only), ascending.
    static std::vector<FilePath> listDrives();

private:
    bool allFilesVariant() const;
    BVItem folderItem(const FilePath& path, std::optional<BackedUpLevel> level, bool lookUp);
    BVItem fileItem(const FilePath& path, std::optional<BackedUpLevel> level, bool lookUp);
    BVItem driveItem(const FilePath& path);
    void setIconOverlay(BVItem& item, std::optional<BackedUpLevel> level, bool lookUp);

    Mode mode;
    bool foldersOnly;
    FileSystemListState* state;
    QTreeWidgetItem* rootNode = nullptr;
};

} // namespace Velmora::Frontend
