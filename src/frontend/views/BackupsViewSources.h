#pragma once
// What the backups view lists and does, behind two narrow seams:
//  - BackupsListing: the items of a folder with their backup state and a folder's counts, as the
//    choose-backups tree's file-system list gives them;
//  - BackupsViewActions: the version list and the restore of other windows, and the core's
//    backup selection, removals and cached levels. CoreBackupsViewActions does the core's part
//    through the process-wide file watcher and leaves the two windows to whoever installs them.

#include "platform/FilePath.h"
#include "watch/BackedUpLevel.h"
#include "watch/WatchedFiles.h"

#include <QString>
#include <cstdint>
#include <functional>
#include <vector>

namespace Velmora {
class ActivityAndProgressCallback;
class BackupSets;
} // namespace Velmora

namespace Velmora::Frontend {

// One file-system entry with its backup state.
struct BackupsViewItem {
    QString name;
    FilePath path; // empty: the top level
    bool isFolder = false;
    bool isDrive = false;         // "/" or a mount point
    int iconIndex = 0;            // in the shared system image lists
    bool isBackedUp = false;      // chosen for backup
    bool containsBackups = false; // has backup state to show
    BackedUpLevel backupLevel = BL_NOT;
};

struct FolderBackupCounts {
    uint32_t fully = 0;
    uint32_t minimally = 0;
    uint32_t notBackedUp = 0;
};

class BackupsListing {
public:
    virtual ~BackupsListing() = default;
    // The contents of the folder (empty: the top level, which lists the roots).
    virtual std::vector<BackupsViewItem> listFolderContents(const FilePath& folder, bool foldersOnly) = 0;
    // False when the core does not know the folder.
    virtual bool getDirStatus(const FilePath& folder, FolderBackupCounts& counts) = 0;
};

class BackupsViewActions {
public:
    virtual ~BackupsViewActions() = default;
    // Other windows: a file's versions, and a restore of files and folders from the source root.
    virtual void openVersions(const FilePath& file, WatchedFilesType type);
    virtual void restore(const std::vector<FilePath>& files, const std::vector<FilePath>& dirs,
                         const FilePath& sourceRoot);
    // The core.
    virtual BackupSets* liveBackupSets();
    virtual bool isFileToBeIgnored(const FilePath& path);
    virtual bool getCachedBackedUpLevel(const FilePath& file, BackedUpLevel& level);
    virtual void deleteBackups(std::vector<FilePath>& files, std::vector<FilePath>& dirs,
                               WatchedFilesType type, ActivityAndProgressCallback* progress);
    virtual void deleteBackupsByExtension(const std::wstring& extension, WatchedFilesType type,
                                          ActivityAndProgressCallback* progress);
    // Whether the path would be included under the hidden, system and link settings.
    virtual bool includeHiddenSystemItemRecursive(const FilePath& path);

    // The windows of a version list and a restore, once their owners exist.
    std::function<void(const FilePath&, WatchedFilesType)> versionWindow;
    std::function<void(const std::vector<FilePath>&, const std::vector<FilePath>&, const FilePath&)>
        restoreWindow;
};

// The folders whose files change all the time and are the system's or the desktop's own: the
// XDG config, data and cache folders, /etc, /var, /usr, /opt, /boot and the temporary folder.
std::vector<FilePath> systemFolderCandidates();

} // namespace Velmora::Frontend
