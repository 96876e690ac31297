/*
 * Deletes runs of watched files together with their versions, local copies, cache entries and
 * copies in the backup locations. Deletions by path, by directory, by extension and of recovered
 * files without backups each collect a list of runs and end in deleteWatchedFileSet. That method
 * removes the rows in one transaction, leaves the local files to a post-commit hook, and turns to
 * listeners and backup locations only once the transaction has closed without a failure. Runs that
 * have no versions take a shorter way and lose just their rows.
 */
#include "watch/WatchedFileDeletion.h"

#include "database/Database.h"
#include "database/FileDeletionDBPostCommitHook.h"
#include "database/MainDatabase.h"
#include "platform/Conversions.h"
#include "platform/Exceptions.h"
#include "platform/FileOperations.h"
#include "platform/Logging.h"
#include "runtime/FileChangedCallback.h"
#include "watch/DirectoryStatus.h"

#include <algorithm>
#include <exception>
#include <utility>

namespace Velmora {

// Throws InvalidArgException when one of the six services is null; the methods below use them
// without checking again.
WatchedFileDeletion::WatchedFileDeletion(const Services& given) : services(given) {
    if (!services.backupPause || !services.locations || !services.autoDeleteCache ||
        !services.decompressionCache || !services.selection || !services.ignoredExtensions)
        THROW_EXCEPTION(InvalidArgException("Every service of the watched-file deletion must be given"));
}

// The set compares by time, then path, so two objects for the same run collapse into one and the
// oldest runs are deleted first. The caller's list is emptied before the deletion starts and stays
// empty even when that throws.
void WatchedFileDeletion::deleteWatchedFiles(std::vector<WatchedFile>& files,
                                             ActivityAndProgressCallback* progress) {
    std::set<WatchedFile> unique(files.begin(), files.end());
    files.clear();
    deleteWatchedFileSet(unique, progress);
}

void WatchedFileDeletion::deleteWatchedFileSet(std::set<WatchedFile>& files,
                                               ActivityAndProgressCallback* progress) {
    if (files.empty())
        return;
    // Held until the method returns, so backups stay paused through the row deletion and the
    // deletion from the locations.
    std::unique_ptr<BackupPauseScope> pause =
        services.backupPause->pauseBackups(progress, ActivityType::DELETING_FILES, "");
    std::vector<WatchedFileRun> runs;
    std::vector<FilePath> paths;
    std::vector<FilePath> localFiles;

    Databases::Database& database = Databases::getMainDatabase();
    std::exception_ptr failure;
    {
        Databases::TransactionScope transaction = database.beginTransaction(false);
        try {
            const uint64_t total = files.size();
            uint64_t done = 0;
            for (const WatchedFile& file : files) {
                // Recorded before the existence check: a run whose row is already gone is still
                // deleted from the locations, though its listeners are not told.
                runs.push_back(file.getWatchedFileRun());
                if (!file.exists()) {
                    LOG_DEBUG(2, "Caught file which doesn't seem to exist any more - ignoring");
                } else {
                    uint32_t count = file.getVersionCount();
                    for (uint32_t index = 0; index < count; ++index) {
                        Version version;
                        // Version numbers may have gaps. With a count of 3 and number 1 missing, 0
                        // and 2 are still dropped from the caches.
                        if (!file.getVersion(index, version))
                            continue;
                        // Both caches are keyed by data read from the version row, so they must be
                        // cleared before file.remove deletes that row.
                        services.autoDeleteCache->removeVersion(version);
                        services.decompressionCache->remove(file.makeWatchedVersionID(version));
                    }
                    paths.push_back(file.getFile());
                    file.remove(localFiles);
                }
                if (progress) {
                    ActivityProgress report;
                    report.done = std::min(done, total);
                    report.total = total;
                    progress->progress(report);
                    ++done;
                }
            }
            // Reached only after every run went through; if the loop throws, the caller's set
            // keeps its content.
            files.clear();
            // The stored files go only after the commit. Deleted earlier, a rollback would bring
            // back version rows whose files no longer exist.
            database.addPostCommitHook(new FileDeletionDBPostCommitHook(localFiles));
        } catch (...) {
            // Rows and local files stay together: nothing of this deletion is kept.
            database.setRollbackOnly();
            // Kept rather than rethrown here, so that the transaction is closed first and the
            // reload below reads the rows as they are after the rollback.
            failure = std::current_exception();
        }
        transaction.close();
    }
    if (failure) {
        // Inside a caller's transaction the rollback is not finished yet, so the counts are not
        // reloaded here.
        if (!database.isInTransaction()) {
            // The rolled-back root rows no longer match the counts cached while they were written.
            DirectoryStatus::instance(false)->reloadRootCounts();
            DirectoryStatus::instance(true)->reloadRootCounts();
        }
        std::rethrow_exception(failure);
    }

    // A path is listed once for each of its deleted runs, so two runs of one file notify twice.
    for (const FilePath& path : paths)
        notifyFileChanged(path);
    if (progress)
        progress->progressUnknown();
    services.locations->deleteWatchedFileRunsFromLocations(runs, progress);
}

// Appends to the output without removing duplicates: a file named in the first list and lying
// under a listed directory can appear twice. deleteWatchedFiles merges such pairs.
void WatchedFileDeletion::getWatchedFilesUnder(const std::vector<FilePath>& files,
                                               const std::vector<FilePath>& dirs, WatchedFilesType type,
                                               std::vector<WatchedFile>& out) {
    for (const FilePath& file : files)
        WatchedFiles::getWatchedFilesForPath(file, out, type, DBCV_NONE);
    for (const FilePath& dir : dirs)
        WatchedFiles::getWatchedFilesInDirectory(dir, out, type, DBCV_NONE);
}

void WatchedFileDeletion::deleteBackupsFilesAndDirectories(std::vector<FilePath>& files,
                                                           std::vector<FilePath>& dirs, WatchedFilesType type,
                                                           bool alsoDeselect,
                                                           ActivityAndProgressCallback* progress) {
    try {
        // Covers the deselection and the search as well; deleteWatchedFileSet takes a pause of its
        // own within this one.
        std::unique_ptr<BackupPauseScope> pause =
            services.backupPause->pauseBackups(progress, ActivityType::DELETING_FILES, "");
        // Must run before both lists are cleared below. For the other types the selection stays as
        // it is, even with alsoDeselect set.
        if (alsoDeselect && (type == WFT_ALL || type == WFT_NOT_RECOVERED))
            services.selection->deselect(files, dirs, progress);
        std::vector<WatchedFile> collected;
        getWatchedFilesUnder(files, dirs, type, collected);
        files.clear();
        dirs.clear();
        deleteWatchedFiles(collected, progress);
    } catch (Exception& e) {
        LOG_WARNING_EX("Caught exception while deleting files", e);
        throw;
    }
}

void WatchedFileDeletion::deleteBackupsByExtension(const std::wstring& extension, WatchedFilesType type,
                                                   ActivityAndProgressCallback* progress) {
    if (extension.empty())
        return;
    // Comes before the search, so the extension is on the ignored list even when no run matches or
    // the deletion throws.
    services.ignoredExtensions->insert(extension);
    std::vector<WatchedFile> all;
    WatchedFiles::getWatchedFiles(all, type, DBCV_NONE);
    std::vector<WatchedFile> matching;
    for (WatchedFile& file : all)
        if (file.getFile().hasExtension(extension))
            matching.push_back(std::move(file));
    deleteWatchedFiles(matching, progress);
}

// Works in two steps: recovered files first give up their restored local copies in one
// transaction, then recovered files at level BL_NOT are deleted entirely through
// deleteWatchedFiles.
void WatchedFileDeletion::cleanupWatchedFiles() {
    LOG_DEBUG(3, "BEGIN cleanupWatchedFiles");
    LOG_DEBUG(3, "BEGIN checkA");
    {
        std::vector<WatchedFile> restored;
        WatchedFiles::getRecoveredWatchedFilesWithRestoredFiles(restored, DBCV_NONE);
        Databases::TransactionScope transaction = Databases::getMainDatabase().beginTransaction(false);
        for (const WatchedFile& file : restored) {
            LOG_DEBUG(4, "Found recovered WF to be cleaned up");
            file.clearRestoredFiles();
        }
        transaction.close();
    }
    LOG_DEBUG(3, "DONE checkA");
    LOG_DEBUG(3, "BEGIN checkB");
    std::vector<WatchedFile> unbacked;
    WatchedFiles::getRecoveredWatchedFilesWithBackupStatus(unbacked, BL_NOT, DBCV_NONE);
    LOG_DEBUG(4, "Found " + uitos(static_cast<uint32_t>(unbacked.size())) + " recovered WFs with no backups");
    LOG_DEBUG(3, "DONE checkB");
    LOG_DEBUG(3, "BEGIN WF deletion");
    if (!unbacked.empty()) {
        LOG_DEBUG(4, "fullCleanupWatchedFiles: Deleting " + uitos(static_cast<uint32_t>(unbacked.size())) +
                         " WFs");
        deleteWatchedFiles(unbacked, nullptr);
    }
    LOG_DEBUG(3, "DONE WF deletion");
    LOG_DEBUG(3, "END cleanupWatchedFiles");
}

// Removes rows directly, without the backup pause, notifications or location deletion of
// deleteWatchedFileSet. A candidate goes only if its original is missing from the disk.
void WatchedFileDeletion::cleanupWatchedFilesWithNoVersions() {
    LOG_DEBUG(3, "BEGIN cleanupWatchedFilesWithNoVersions");
    std::vector<WatchedFile> candidates;
    WatchedFiles::getWatchedFilesWithNoVersions(candidates, DBCV_COLUMNS | DBCV_VERSIONS);
    std::vector<WatchedFile> gone;
    for (WatchedFile& file : candidates)
        if (!Platform::doesFileExist(file.getFile()))
            gone.push_back(std::move(file));

    Databases::TransactionScope transaction = Databases::getMainDatabase().beginTransaction(false);
    for (const WatchedFile& file : gone) {
        // Candidates were read before this transaction opened, so both conditions are tested
        // again: a run that has gained a version since then is kept. The count is not among the
        // cached columns, so it does not come from the earlier read.
        if (!file.exists() || file.getVersionCount() != 0)
            continue;
        LOG_DEBUG(3, "Spotted non recovered WF \"" + file.getFileUTF8() +
                         "\" which has no versions and original doesn't exist");
        std::vector<FilePath> localFiles;
        file.remove(localFiles);
        // A run with a count of 0 should yield no stored files. If one turns up, the exception
        // leaves before the transaction is closed and the remaining runs are not processed.
        if (!localFiles.empty())
            THROW_EXCEPTION(Exception("Assertion failed."));
    }
    LOG_DEBUG(3, "DONE cleanupWatchedFilesWithNoVersions");
    transaction.close();
}

} // namespace Velmora
