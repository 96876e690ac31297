#pragma once
// The front end's narrow seams over the core's own classes: the restore engine over RecoverFiles,
// and the backups view's listing over the file-system list of the choosing tree.

#include "frontend/dialogs/RestoreEngine.h"
#include "frontend/views/BackupsViewSources.h"
#include "frontend/views/FileSystemList.h"

#include <memory>
#include <mutex>

namespace Velmora::Frontend {

class CoreRestoreEngine : public RestoreEngine {
public:
    std::unique_ptr<RestoreRun> fromLists(const std::vector<FilePath>& files,
                                          const std::vector<FilePath>& folders, const FilePath& sourceRoot,
                                          const FilePath& target, TimeStamp pointInTime,
                                          ActivityAndProgressCallback* progress) override;
    std::unique_ptr<RestoreRun> fromSelection(BackupSets::Changes& selection, const FilePath& sourceRoot,
                                              const FilePath& target, TimeStamp pointInTime,
                                              ActivityAndProgressCallback* progress) override;
    std::unique_ptr<RestoreRun> oneVersion(const WatchedFile& file, uint32_t version, const FilePath& target,
                                           ActivityAndProgressCallback* progress) override;
};

// The backups view's listing: the disk and backed-up state of every watched-file type, one list
// for folders only and one for everything. The view lists from its own threads: one at a time.
class FileSystemBackupsListing : public BackupsListing {
public:
    explicit FileSystemBackupsListing(FileSystemListState& state);
    std::vector<BackupsViewItem> listFolderContents(const FilePath& folder, bool foldersOnly) override;
    bool getDirStatus(const FilePath& folder, FolderBackupCounts& counts) override;

    static BackupsViewItem toViewItem(const BVItem& item);

private:
    std::mutex lock;
    FileSystemList folders;
    FileSystemList everything;
};

} // namespace Velmora::Frontend
