/*
 * Adapts the core's restore and file-listing classes to the interfaces the frontend uses. Each
 * restore engine call builds a RecoverFiles from its arguments and wraps it in a run object, which
 * the caller can ask about path lengths and then start. The listing keeps two FileSystemList
 * objects over one state, reads them under one lock, and converts the entries it got after the
 * lock is released.
 */
#include "frontend/window/CoreAdapters.h"

#include "backup/RecoverFiles.h"

namespace Velmora::Frontend {

namespace {

class CoreRestoreRun : public RestoreRun {
public:
    explicit CoreRestoreRun(std::unique_ptr<RecoverFiles> restore) : restore(std::move(restore)) {}

    bool checkForMaxPathIssues() const override { return restore->checkForMaxPathIssues(); }

    // Copies each problem into the frontend's own record, so callers don't depend on the core's
    // type. An empty list means the restore reported no problem.
    std::vector<RestoreProblem> run(ActivityAndProgressCallback* progress) override {
        std::vector<RestoreProblem> problems;
        for (const RecoveredFilesProblem& met : restore->run(progress))
            problems.push_back({met.file.getFile(), met.problem, met.text});
        return problems;
    }

private:
    // Owned by this run alone, so the core's restore object lives exactly as long as the run.
    std::unique_ptr<RecoverFiles> restore;
};

} // namespace

std::unique_ptr<RestoreRun> CoreRestoreEngine::fromLists(const std::vector<FilePath>& files,
                                                         const std::vector<FilePath>& folders,
                                                         const FilePath& sourceRoot, const FilePath& target,
                                                         TimeStamp pointInTime,
                                                         ActivityAndProgressCallback* progress) {
    // The progress callback is used by the constructor here and given separately to run, so the
    // two may differ.
    return std::make_unique<CoreRestoreRun>(
        std::make_unique<RecoverFiles>(files, folders, sourceRoot, target, pointInTime, progress));
}

std::unique_ptr<RestoreRun> CoreRestoreEngine::fromSelection(BackupSets::Changes& selection,
                                                             const FilePath& sourceRoot,
                                                             const FilePath& target, TimeStamp pointInTime,
                                                             ActivityAndProgressCallback* progress) {
    return std::make_unique<CoreRestoreRun>(
        std::make_unique<RecoverFiles>(selection, sourceRoot, target, pointInTime, progress));
}

std::unique_ptr<RestoreRun> CoreRestoreEngine::oneVersion(const WatchedFile& file, uint32_t version,
                                                          const FilePath& target,
                                                          ActivityAndProgressCallback* progress) {
    return std::make_unique<CoreRestoreRun>(std::make_unique<RecoverFiles>(file, version, target, progress));
}

// Both lists work on the caller's state, which must outlive this object. The first serves
// folder-only requests, the second full listings and folder status.
FileSystemBackupsListing::FileSystemBackupsListing(FileSystemListState& state)
    : folders(FileSystemList::BACKUPS_VIEW_ALL, true, &state),
      everything(FileSystemList::BACKUPS_VIEW_ALL, false, &state) {}

BackupsViewItem FileSystemBackupsListing::toViewItem(const BVItem& item) {
    BackupsViewItem shown;
    shown.name = item.name;
    shown.path = item.path;
    shown.isFolder = item.isFolder;
    shown.isDrive = item.kind == BVItem::DRIVE;
    // A negative index becomes 0, so -1 gives 0 while 5 stays 5.
    shown.iconIndex = item.iconIndex < 0 ? 0 : item.iconIndex;
    shown.isBackedUp = item.isBackedUp;
    shown.containsBackups = item.containsBackups;
    shown.backupLevel = item.backupLevel;
    return shown;
}

std::vector<BackupsViewItem> FileSystemBackupsListing::listFolderContents(const FilePath& folder,
                                                                          bool foldersOnly) {
    std::vector<BVItem> items;
    {
        // One lock for both lists, because they share one state. It covers only the core's call;
        // the conversion below works on a local copy.
        std::lock_guard<std::mutex> guard(lock);
        items = (foldersOnly ? folders : everything).listFolderContents(folder);
    }
    std::vector<BackupsViewItem> shown;
    shown.reserve(items.size());
    for (const BVItem& item : items) {
        // The computer's own node is the tree's top, never an entry of a folder.
        if (item.kind != BVItem::COMPUTER)
            shown.push_back(toViewItem(item));
    }
    return shown;
}

bool FileSystemBackupsListing::getDirStatus(const FilePath& folder, FolderBackupCounts& counts) {
    DirectoryStatus::Status status;
    {
        // On failure counts is left as the caller passed it, so it may be read only after a true
        // result.
        std::lock_guard<std::mutex> guard(lock);
        if (!everything.getDirStatus(folder, status))
            return false;
    }
    counts.fully = status.fullyCount;
    counts.minimally = status.minimallyCount;
    counts.notBackedUp = status.notCount;
    return true;
}

} // namespace Velmora::Frontend
