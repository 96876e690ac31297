/*
 * Turns folders into lists of items and lists of items into tree nodes. A listing merges two
 * sources, the disk and the backed-up state, and the mode decides which of them are read:
 * FILES_ONLY leaves out the state and RESTORE leaves out the disk. The tree is filled lazily:
 * refreshRootItems makes the Computer node and its children, and expandTree lists one folder when
 * it is opened. Both go through refreshItems, which matches nodes to items by path. The item
 * stored in a node is what later calls read back, so a node without one is a placeholder.
 */
#include "frontend/views/FileSystemList.h"

#include "platform/Drives.h"
#include "platform/Exceptions.h"
#include "platform/FileListing.h"
#include "platform/Logging.h"
#include "platform/MountTable.h"
#include "watch/WatchedFilePaths.h"

#include <QBrush>
#include <QCollator>
#include <algorithm>
#include <climits>
#include <set>
#include <sys/stat.h>

namespace Velmora::Frontend {
namespace {

QString toQString(const FilePath& path) {
    return QString::fromStdWString(path);
}

// Uses lstat, which reports on the link itself instead of its target. A path that cannot be
// examined counts as no link.
bool isSymbolicLink(const FilePath& path) {
    struct stat info;
    return ::lstat(path.toUTF8().c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

bool isNetworkFileSystemType(const std::string& type) {
    static const std::set<std::string> TYPES = {"nfs", "nfs4", "cifs", "smb3", "smbfs", "fuse.sshfs"};
    return TYPES.count(type) != 0;
}

} // namespace

// Both arguments may be empty: without live sets no path is chosen, and without a status function
// each folder's status is 0. An empty std::function would throw if it were called, hence the test
// in getFileStatus.
CoreFileSystemListState::CoreFileSystemListState(BackupSets* sets, std::function<int(const FilePath&)> status)
    : liveSets(sets), fileStatus(std::move(status)) {}

bool CoreFileSystemListState::getDirectory(const FilePath& folder, bool allFiles,
                                           DirectoryStatus::Status& status) {
    return DirectoryStatus::instance(allFiles)->getDirectory(folder, status);
}

void CoreFileSystemListState::getChildDirectoriesShallow(const FilePath& folder, bool allFiles,
                                                         std::vector<DirectoryStatus::Status>& out) {
    DirectoryStatus::instance(allFiles)->getChildDirectoriesShallow(folder, out);
}

void CoreFileSystemListState::getWatchedFilePathsInDirShallow(const FilePath& folder, bool allFiles,
                                                              std::map<FilePath, BackedUpLevel>& out) {
    WatchedFilePaths::instance(allFiles)->getWatchedFilePathsInDirShallow(folder, out);
}

int CoreFileSystemListState::getFileStatus(const FilePath& folder) {
    return fileStatus ? fileStatus(folder) : 0;
}

bool CoreFileSystemListState::isChosen(const FilePath& path, bool isFolder) {
    return liveSets && liveSets->getBackupSettings(path, isFolder) != nullptr;
}

FileSystemList::FileSystemList(Mode m, bool onlyFolders, FileSystemListState* s)
    : mode(m), foldersOnly(onlyFolders), state(s) {}

// Picks the table variant for the mode. FILES_ONLY has none, so callers in this class check the
// mode before they come here; getDirStatus does not, and passes the exception on.
bool FileSystemList::allFilesVariant() const {
    if (mode == FILES_ONLY)
        THROW_EXCEPTION(Exception("Invalid option"));
    return mode != BACKUPS_VIEW_NONRECONLY;
}

bool FileSystemList::getDirStatus(const FilePath& folder, DirectoryStatus::Status& status) {
    const bool allFiles = allFilesVariant();
    return state && state->getDirectory(folder, allFiles, status);
}

// The numbers are overlay positions and not an order of levels: minimally is 0, fully is 1 and not
// backed up is 2.
int FileSystemList::getIconOverlayIndex(BackedUpLevel level) {
    switch (level) {
    case BL_NOT:
        return 2;
    case BL_MINIMALLY:
        return 0;
    case BL_FULLY:
        return 1;
    default:
        return TreeIcons::NO_OVERLAY;
    }
}

// Fills the backup fields of an item from the first source that applies: the level handed in,
// then, if lookUp is set, the folder status table. With neither, the item keeps the defaults set
// here, which mean that nothing is known of it. Passing lookUp as false spares a table query where
// the caller has already asked the state.
void FileSystemList::setIconOverlay(BVItem& item, std::optional<BackedUpLevel> level, bool lookUp) {
    item.iconOverlay = TreeIcons::NO_OVERLAY;
    item.isBackedUp = false;
    item.containsBackups = false;
    item.backupLevel = BL_NOT;
    if (mode == FILES_ONLY)
        return;
    // Whatever a restore listing shows comes from the backed-up state, so it contains backups by
    // definition and needs no overlay.
    if (mode == RESTORE) {
        item.containsBackups = true;
        return;
    }
    item.isBackedUp = state && !item.path.empty() && state->isChosen(item.path, item.isFolder);
    if (level) {
        item.iconOverlay = getIconOverlayIndex(*level);
        item.backupLevel = *level;
        item.containsBackups = true;
    } else if (lookUp) {
        FilePath folder = item.path;
        // The status is looked up by the path without its closing separator.
        folder.ensureNotEndsInPathSep();
        DirectoryStatus::Status status;
        if (getDirStatus(folder, status)) {
            item.iconOverlay = getIconOverlayIndex(status.level);
            item.backupLevel = status.level;
            item.containsBackups = true;
        }
    }
    // Just the overlay is dropped; the level and containsBackups stay, so the node's text colour
    // is not affected. The Computer item has an empty path and is never chosen, so it shows an
    // overlay only when this option is off.
    if (IconsOnlyOnBackedUpItems && !item.isBackedUp)
        item.iconOverlay = TreeIcons::NO_OVERLAY;
}

BVItem FileSystemList::folderItem(const FilePath& path, std::optional<BackedUpLevel> level, bool lookUp) {
    BVItem item;
    item.name = toQString(path.getNamePart());
    item.path = path;
    item.isFolder = true;
    item.kind = BVItem::FOLDER;
    item.iconIndex = sharedTreeIcons().folderIcon();
    setIconOverlay(item, level, lookUp);
    return item;
}

BVItem FileSystemList::fileItem(const FilePath& path, std::optional<BackedUpLevel> level, bool lookUp) {
    BVItem item;
    item.name = toQString(path.getNamePart());
    item.path = path;
    item.kind = BVItem::FILE;
    item.iconIndex = sharedTreeIcons().fileIcon(item.name);
    setIconOverlay(item, level, lookUp);
    return item;
}

BVItem FileSystemList::driveItem(const FilePath& path) {
    BVItem item;
    // A drive is named by its whole path, so that mounts at /mnt/a/data and /srv/data can be told
    // apart.
    item.name = toQString(path);
    item.path = path;
    item.isFolder = true;
    item.kind = BVItem::DRIVE;
    item.iconIndex = sharedTreeIcons().driveIcon();
    setIconOverlay(item, std::nullopt, true);
    return item;
}

BVItem FileSystemList::getRoot() {
    BVItem item;
    item.name = COMPUTER_NAME;
    item.isFolder = true;
    item.kind = BVItem::COMPUTER;
    item.iconIndex = sharedTreeIcons().computerIcon();
    setIconOverlay(item, std::nullopt, true);
    return item;
}

std::vector<FilePath> FileSystemList::listDrives() {
    // The set starts with "/", so the root is listed once whether or not the mount table names it,
    // and the result comes out in ascending order.
    std::set<FilePath> drives{FilePath(L"/")};
    for (const Platform::MountEntry& entry : Platform::getMountTable()->entries) {
        if (entry.fileSystemRoot != "/")
            continue; // a bind mount of part of a file system
        // Both tests must hold: a source of /dev/sda1 with major number 8 passes, while tmpfs
        // fails on its source. Network file systems have no device below /dev and are recognised
        // by type instead.
        const bool blockDevice = entry.source.rfind("/dev/", 0) == 0 && entry.major != 0;
        if (blockDevice || isNetworkFileSystemType(entry.fileSystemType))
            drives.insert(entry.mountPoint);
    }
    return {drives.begin(), drives.end()};
}

namespace {

// The core's tables give their rows in the order they were written, which differs from run to
// run: each group of a listing is ordered by name as the user's language orders names.
void sortByName(std::vector<BVItem>& items, size_t from) {
    // Items before `from` belong to groups that are already in place and are not moved. The sort
    // is stable, so names that compare as equal keep the order in which they were added.
    QCollator collator;
    std::stable_sort(
        items.begin() + static_cast<std::ptrdiff_t>(from), items.end(),
        [&collator](const BVItem& a, const BVItem& b) { return collator.compare(a.name, b.name) < 0; });
}

} // namespace

std::vector<BVItem> FileSystemList::listRootContents() {
    std::vector<BVItem> items;
    std::set<FilePath> listed;
    if (mode != RESTORE) {
        for (const FilePath& folder : Platform::getTreeRootFolders()) {
            struct stat info;
            // stat follows links, so a Documents folder that is a link to a folder elsewhere is
            // still shown. One that is missing or is no folder is skipped.
            if (::stat(folder.toUTF8().c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
                continue;
            BVItem item;
            item.name = toQString(folder.getNamePart());
            item.path = folder;
            item.isFolder = true;
            item.kind = BVItem::SPECIAL_FOLDER;
            item.iconIndex = sharedTreeIcons().specialFolderIcon(toQString(folder));
            setIconOverlay(item, std::nullopt, true);
            items.push_back(item);
        }
        for (const FilePath& drive : listDrives()) {
            items.push_back(driveItem(drive));
            listed.insert(drive);
        }
    }
    // What is added after this point comes from the state and is sorted by name; the user's
    // folders and the drives before it keep their own order.
    const size_t known = items.size();
    if (mode != FILES_ONLY && state) {
        std::vector<DirectoryStatus::Status> top;
        state->getChildDirectoriesShallow(FilePath(), allFilesVariant(), top);
        for (const DirectoryStatus::Status& status : top) {
            // `listed` holds the drives shown so far, so a drive that the state also reports does
            // not appear twice. In RESTORE mode it starts empty and the state supplies the whole
            // list.
            if (listed.count(status.path))
                continue;
            if (status.path == FilePath(L"/") || Platform::isDriveRoot(status.path)) {
                items.push_back(driveItem(status.path));
            } else {
                BVItem item = folderItem(status.path, std::nullopt, true);
                // A folder at this level has no parent node to show where it lies, so it carries
                // its full path as its name.
                item.name = toQString(status.path);
                items.push_back(item);
            }
            listed.insert(status.path);
        }
    }
    sortByName(items, known);
    return items;
}

// The result has four groups, each sorted by itself: folders the state knows, other folders on
// disk, files the state knows, other files on disk. A path found in both sources is erased from
// the disk set, so it appears once and with its level. An empty path stands for Computer.
std::vector<BVItem> FileSystemList::listFolderContents(const FilePath& folder) {
    if (folder.empty())
        return listRootContents();
    std::set<FilePath> diskFiles;
    std::set<FilePath> diskFolders;
    if (mode != RESTORE) {
        try {
            std::vector<FilePath> found;
            if (!foldersOnly) {
                Platform::listDirFiles(folder, found, false, false);
                diskFiles.insert(found.begin(), found.end());
                found.clear();
            }
            Platform::listDirSubDirs(folder, found, false, false);
            diskFolders.insert(found.begin(), found.end());
        } catch (ExceptionWithLine& e) {
            // A folder that is gone or cannot be read is no error for the caller: whatever was
            // collected before the exception is kept, and the state can still add its entries.
            LOG_DEBUG(3, "Couldn't list folder " + folder.toUTF8() + ": " + e.getMessage());
        }
    }
    std::vector<BVItem> items;
    if (mode != FILES_ONLY && state) {
        std::vector<DirectoryStatus::Status> known;
        state->getChildDirectoriesShallow(folder, allFilesVariant(), known);
        for (const DirectoryStatus::Status& status : known) {
            items.push_back(folderItem(status.path, status.level, false));
            diskFolders.erase(status.path);
        }
        sortByName(items, 0);
    }
    const size_t otherFolders = items.size();
    for (const FilePath& path : diskFolders) {
        if (isSymbolicLink(path))
            continue; // links stand where other systems have junctions: never entered
        // PATH_MAX counts the closing null byte, so the longest path that system calls accept has
        // PATH_MAX - 1 bytes. The length is taken in UTF-8, the form handed to the system.
        if (path.toUTF8().size() >= PATH_MAX)
            continue;
        if (mode == FILES_ONLY || !state) {
            items.push_back(folderItem(path, std::nullopt, false));
            continue;
        }
        // Answer 3 still gives a level, BL_NOT, so the item counts as known and containsBackups is
        // set. An unknown folder gets no level, which makes its node grey in the backups views.
        switch (state->getFileStatus(path)) {
        case 1:
            items.push_back(folderItem(path, BL_FULLY, false));
            break;
        case 2:
            items.push_back(folderItem(path, BL_MINIMALLY, false));
            break;
        case 3:
            items.push_back(folderItem(path, BL_NOT, false));
            break;
        default:
            items.push_back(folderItem(path, std::nullopt, false));
            break;
        }
    }
    sortByName(items, otherFolders);
    if (!foldersOnly) {
        const size_t knownFiles = items.size();
        if (mode != FILES_ONLY && state) {
            std::map<FilePath, BackedUpLevel> watched;
            state->getWatchedFilePathsInDirShallow(folder, allFilesVariant(), watched);
            for (const auto& [path, level] : watched) {
                items.push_back(fileItem(path, level, false));
                diskFiles.erase(path);
            }
        }
        sortByName(items, knownFiles);
        const size_t otherFiles = items.size();
        for (const FilePath& path : diskFiles)
            items.push_back(fileItem(path, std::nullopt, false));
        sortByName(items, otherFiles);
    }
    return items;
}

// Gives nothing for a null node and for a placeholder. The item is a copy: changing it does not
// change the node.
std::optional<BVItem> FileSystemList::itemOf(const QTreeWidgetItem* node) {
    if (!node)
        return std::nullopt;
    const QVariant data = node->data(0, ITEM_ROLE);
    if (!data.isValid())
        return std::nullopt;
    return data.value<BVItem>();
}

QTreeWidgetItem* FileSystemList::findNode(const QTreeWidget* tree, const FilePath& path) const {
    std::function<QTreeWidgetItem*(QTreeWidgetItem*)> search =
        [&](QTreeWidgetItem* node) -> QTreeWidgetItem* {
        // The root is passed over because its path is empty and would match an empty search path.
        // A folder can have two nodes, as Documents does below Computer and again under "/"; the
        // first in tree order is returned.
        const auto item = itemOf(node);
        if (item && item->path == path && node != rootNode)
            return node;
        for (int i = 0; i < node->childCount(); ++i)
            if (QTreeWidgetItem* found = search(node->child(i)))
                return found;
        return nullptr;
    };
    for (int i = 0; i < tree->topLevelItemCount(); ++i)
        if (QTreeWidgetItem* found = search(tree->topLevelItem(i)))
            return found;
    return nullptr;
}

bool FileSystemList::isDummyNode(const QTreeWidgetItem* node) {
    // The text alone would not do, since a real folder may be called "dummy"; that one has an
    // item.
    return node && !node->data(0, ITEM_ROLE).isValid() && node->text(0) == DUMMY_TREEVIEW_NAME;
}

// Tells whether the node's contents have been listed, not whether it stands open on screen. An
// empty folder that has been listed has no children and counts as expanded.
bool FileSystemList::isExpanded(const QTreeWidgetItem* node) {
    return !(node->childCount() == 1 && isDummyNode(node->child(0)));
}

QTreeWidgetItem* FileSystemList::addTreeNode(QTreeWidget* tree, QTreeWidgetItem* parent, const BVItem& item,
                                             bool isRoot) {
    auto* node = parent ? new QTreeWidgetItem(parent) : new QTreeWidgetItem(tree);
    node->setText(0, item.name);
    node->setIcon(0, sharedTreeIcons().icon(item.iconIndex, item.iconOverlay));
    node->setData(0, ITEM_ROLE, QVariant::fromValue(item));
    // The root gets no placeholder, because refreshRootItems fills it straight away.
    if (isRoot) {
        rootNode = node;
    } else if (item.isFolder) {
        auto* placeholder = new QTreeWidgetItem(node);
        placeholder->setText(0, DUMMY_TREEVIEW_NAME);
    }
    // The mode is tested because containsBackups is false for each item in FILES_ONLY mode, which
    // would turn that whole tree grey.
    if ((mode == BACKUPS_VIEW_ALL || mode == BACKUPS_VIEW_NONRECONLY) && !item.containsBackups)
        node->setForeground(0, QBrush(Qt::darkGray));
    return node;
}

QList<QTreeWidgetItem*> FileSystemList::refreshItems(QTreeWidget* tree, QTreeWidgetItem* parent,
                                                     const std::vector<BVItem>& items) {
    std::map<FilePath, QTreeWidgetItem*> existing;
    const int count = parent ? parent->childCount() : tree->topLevelItemCount();
    for (int i = 0; i < count; ++i) {
        QTreeWidgetItem* node = parent ? parent->child(i) : tree->topLevelItem(i);
        // A placeholder has no item and so stays out of the map.
        if (auto item = itemOf(node))
            existing.emplace(item->path, node);
    }
    QList<QTreeWidgetItem*> nodes;
    for (const BVItem& item : items) {
        auto found = existing.find(item.path);
        if (found != existing.end()) {
            QTreeWidgetItem* node = found->second;
            // The refresh goes down only into folders that have been listed already; the others
            // wait for expandTree, so the whole disk is not walked. The node itself is reused, and
            // with it whatever state it carries, such as being open or ticked.
            if (item.isFolder && isExpanded(node) && node != rootNode)
                refreshItems(tree, node, listFolderContents(item.path));
            nodes.push_back(node);
        } else {
            nodes.push_back(addTreeNode(tree, parent, item, false));
        }
    }
    return nodes;
}

QList<QTreeWidgetItem*> FileSystemList::refreshRootItems(QTreeWidget* tree) {
    const std::vector<BVItem> items = listRootContents();
    // Outside RESTORE mode the list holds at least "/", so an empty one means that the state has
    // nothing to restore. The tree is then left as it is.
    if (items.empty())
        return {};
    // A cleared tree has lost its root node with the others.
    QTreeWidgetItem* root =
        tree->topLevelItemCount() == 0 ? addTreeNode(tree, nullptr, getRoot(), true) : tree->topLevelItem(0);
    rootNode = root;
    QList<QTreeWidgetItem*> nodes = refreshItems(tree, root, items);
    root->setExpanded(true);
    nodes.prepend(root);
    return nodes;
}

QList<QTreeWidgetItem*> FileSystemList::expandTree(QTreeWidgetItem* node) {
    if (!node || node == rootNode)
        return {};
    // The placeholder goes before the listing: refreshItems would not match it to any item and it
    // would stay among the real children. A node that was listed before skips this and is simply
    // refreshed.
    if (!isExpanded(node))
        delete node->takeChild(0);
    auto item = itemOf(node);
    if (!item)
        return {};
    return refreshItems(node->treeWidget(), node, listFolderContents(item->path));
}

} // namespace Velmora::Frontend
