// The backup manager's clean-ups: surplus chunk copies beyond the ideal score, history older
// than the user's period, and the deletion times of vanished source files.

#include "backup/BackupManager.h"
#include "platform/Exceptions.h"
#include "platform/Logging.h"
#include "platform/Thread.h"
#include "supernode/User.h"
#include "watch/FileWatcher.h"
#include "watch/LargeDBCacheScope.h"
#include "watch/UIProgressCallback.h"
#include "watch/WatchedFile.h"
#include "watch/WatchedFileDeletion.h"
#include "watch/WatchedFiles.h"
#include "watch/WatchedFilesCleaner.h"

#include <map>

namespace Velmora {

// Decides whether a location's copy of a chunk may be deleted as surplus. Full-sync locations and
// both export types are excluded. Any other type counts, so a new location type is open to surplus
// deletion until it is excluded here.
bool BackupManager::countsAsFullCopy(BackupLocation* location) {
    const uint32_t type = location->getType();
    return !location->isFullSyncMode() && type != BACKUP_LOCATION_EXPORT_MINE &&
           type != BACKUP_LOCATION_EXPORT_OTHERS;
}

// The guest mode check sits in this wrapper and not in _cleanBackupsChunks, so a direct call of
// the latter would delete chunks in guest mode too.
void BackupManager::cleanBackupsChunks() {
    if (services.guestMode) {
        LOG_WARNING("Cancelling clean backups request as running in guest mode");
        return;
    }
    LOG_DEBUG(2, "BACKUP MANAGER SERVICE: starting cleanBackupsChunks");
    _cleanBackupsChunks();
    LOG_DEBUG(2, "BACKUP MANAGER SERVICE: finished cleanBackupsChunks");
}

// Works in two phases: the first scan only collects surplus chunks, then each one is assigned to a
// location and deleted there. An interrupt during the scan therefore leaves all copies in place.
void BackupManager::_cleanBackupsChunks() {
    LargeDBCacheScope largeCache;
    UIProgressCallback progress(ActivityType::CLEANING_BACKUP_HISTORY, true, std::string(), 0);
    std::vector<BackupLocation*> locations;
    collection->getBackupLocations(locations);
    std::vector<WatchedFile> files;
    WatchedFiles::getAllWatchedFiles(files, DBCV_COLUMNS);
    std::vector<Chunk> surplus;
    for (WatchedFile& file : files) {
        Thread::checkInterrupted();
        const uint32_t versions = file.getVersionCount();
        for (uint32_t version = 0; version < versions; ++version) {
            std::vector<Chunk> chunks;
            Chunk::getChunks(file, version, chunks);
            // Only the level BL_FULLY_PLUS marks a chunk as surplus. Every version of the file is
            // looked at, as each has its own chunk list.
            for (const Chunk& chunk : chunks)
                if (getChunkBackupLevel(chunk, nullptr) == BL_FULLY_PLUS)
                    surplus.push_back(chunk);
        }
        file.clearCachedFields(true);
    }
    // Only a full copy is surplus: deleting a full-sync or export copy would leave the surplus,
    // lose that copy and repeat at every run.
    std::map<BackupLocation*, std::vector<Chunk>> deletions;
    // Each surplus chunk is taken from at most one location, the first in collection order that
    // counts as a full copy and holds it. With copies at A, B and C, only A loses its copy in this
    // run, and the level is worked out afresh in the next one. A chunk held only by full-sync or
    // export locations is assigned to none.
    for (const Chunk& chunk : surplus) {
        LOG_DEBUG(5, "Cleaning up " + chunk.toString());
        for (BackupLocation* location : locations)
            if (countsAsFullCopy(location) && location->hasChunk(chunk)) {
                deletions[location].push_back(chunk);
                break;
            }
    }
    // In collection order, as the locations were chosen.
    for (BackupLocation* location : locations) {
        // The map is sorted by pointer value, so it is searched here and not iterated. Using find
        // also avoids adding empty entries, which would make the check after this loop see
        // deletions where there were none.
        auto found = deletions.find(location);
        if (found != deletions.end())
            deleteChunksFromLocation(location, found->second, &progress, false);
    }
    if (!deletions.empty())
        scheduleRefreshMyDataStoredCount();
}

// Unlike the chunk clean-up, the guest mode check is in the underscored method here. The overload
// that takes the days does not repeat it.
void BackupManager::_cleanBackupsHistory() {
    if (services.guestMode) {
        LOG_WARNING("Cancelling clean history request as running in guest mode");
        return;
    }
    User* user = getUser();
    uint32_t days = 0;
    // The call fills in days. Without a user, or when the call returns false, no history is
    // deleted, so the initial 0 is never used as a period.
    if (!user || !user->getAutoDeleteHistory(days))
        return;
    UIProgressCallback progress(ActivityType::CLEANING_BACKUP_HISTORY, true, std::string(), 0);
    cleanBackupsHistory(days, &progress);
}

// Joins two sets into one deletion: the watched files the cleaner finds redundant, and those whose
// deletion lies further back than the period.
void BackupManager::cleanBackupsHistory(uint32_t days, ActivityAndProgressCallback* progress) {
    LOG_DEBUG(2, "BACKUP MANAGER SERVICE: starting cleanBackupsHistory - days=" + std::to_string(days));
    LargeDBCacheScope largeCache;
    WatchedFilesCleaner cleaner(days, this);
    std::vector<WatchedFile> files = cleaner.findRedundantWatchedFiles();
    std::vector<WatchedFile> expired = cleaner.getExpiredDeletedFiles(false);
    files.insert(files.end(), expired.begin(), expired.end());
    deleteWatchedFiles("deleting files", files, progress);
    LOG_DEBUG(2, "BACKUP MANAGER SERVICE: finished cleanBackupsHistory");
}

// Runs the expiry scan for its effect on the deletion times, not for its result. The period of
// 999999999 days is about 2.7 million years, so no file can have expired, and a returned file
// means that the cleaner's reckoning is wrong. Nothing is deleted here.
void BackupManager::refreshDeletionTime() {
    WatchedFilesCleaner cleaner(999999999, this);
    if (!cleaner.getExpiredDeletedFiles(true).empty())
        THROW_EXCEPTION(Exception("Assertion failed."));
}

void BackupManager::deleteWatchedFiles(const std::string& reason, std::vector<WatchedFile> files,
                                       ActivityAndProgressCallback* progress) {
    Thread::checkInterrupted();
    // An empty list returns before the watcher is looked up, so a missing file watcher is an error
    // only when there is something to delete.
    if (files.empty())
        return;
    LOG_DEBUG(2, "Deleting watched files. Reason: " + reason);
    if (!services.fileWatcher || !services.fileWatcher->getDeletion())
        THROW_EXCEPTION(Exception("No file watcher to delete watched files with"));
    services.fileWatcher->getDeletion()->deleteWatchedFiles(files, progress);
}

} // namespace Velmora
