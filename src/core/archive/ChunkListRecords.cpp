// The archive's side of a location's full chunk list: the count of the user's data held by
// buddies, and the records of versions the location holds that are unknown here (a new
// installation rebuilding its file list, for instance). The records are made through the
// quarantine: a placeholder row per chunk, then a records-only release pass. Nothing is fetched,
// rebuilt or deleted here: the versions stay without local data until a restore has fetched and
// verified their chunks.

#include "archive/FileArchiver.h"
#include "archive/QuarantineReleaser.h"
#include "archive/RunBackupStatusRefresh.h"
#include "database/Database.h"
#include "database/MainDatabase.h"
#include "locations/BackupLocation.h"
#include "platform/Exceptions.h"
#include "platform/Mutex.h"
#include "platform/Thread.h"
#include "platform/Utilities.h"
#include "supernode/ActivityAndProgressCallback.h"
#include "watch/WatchedFileVersionCache.h"

#include <set>

namespace Velmora {

namespace {

// One list at a time, of the same or of different locations.
Mutex chunkListMutex;

constexpr size_t CHUNKS_PER_INTERRUPTION_CHECK = 100;

void collectRunsOfChunks(const std::vector<Chunk>& chunks, std::set<WatchedFileRun>& runs) {
    for (const Chunk& chunk : chunks)
        runs.insert(chunk.id.run);
}

} // namespace

void FileArchiver::receiveFullChunkList(std::vector<Chunk>& liveChunks, std::vector<Chunk>& newChunks,
                                        std::vector<Chunk>& removedChunks, BackupLocation& location,
                                        ActivityAndProgressCallback* progress) {
    if (progress) {
        progress->activityWithItem(ActivityType::REBUILDING_FILE_LIST_STEP_1, location.getName());
        progress->progressUnknown();
    }
    FunctionMutexLock lock(chunkListMutex);
    if (location.getType() == BACKUP_LOCATION_BUDDY) {
        for (const Chunk& chunk : newChunks)
            addAmountOfMyDataStoredRemotely(chunk.chunkSize);
        for (const Chunk& chunk : removedChunks)
            removeAmountOfMyDataStoredRemotely(chunk.chunkSize);
    }
    std::set<WatchedFileRun> runs;
    collectRunsOfChunks(newChunks, runs);
    Thread::checkInterrupted();
    RunBackupStatusRefresh* refresh = getRunBackupStatusRefresh();
    try {
        std::vector<Chunk> unknown;
        findChunksOfUnknownVersions(newChunks, unknown);
        newChunks.clear();
        newChunks.shrink_to_fit();
        if (!unknown.empty())
            createRecordsForChunks(liveChunks, unknown, progress);
        liveChunks.clear();
        liveChunks.shrink_to_fit();
        if (progress) {
            progress->activityWithItem(ActivityType::REBUILDING_FILE_LIST_STEP_2, location.getName());
            progress->progressUnknown();
        }
        if (refresh) {
            refresh->refreshBackupStatusForRuns(runs, progress);
            refresh->refreshBackupStatusForRunList(removedChunks);
        }
    } catch (ThreadInterruptedException&) {
        // The location's records of these chunks are written already, so its next list brings
        // nothing new to refresh: versions recorded here would stay "backed up nowhere", and a
        // restore would leave their files out.
        if (refresh)
            refresh->rescanAfterInterruptedRefresh();
        throw;
    }
    if (!removedChunks.empty() && backupIgnoredLocations) {
        FunctionMutexLock ignoredLock(globalMutex);
        backupIgnoredLocations->clearIgnoredLocations();
    }
    removedChunks.clear();
    removedChunks.shrink_to_fit();
}

void FileArchiver::findChunksOfUnknownVersions(const std::vector<Chunk>& newChunks,
                                               std::vector<Chunk>& unknown) {
    WatchedFileVersionCache cache(WatchedFileVersionCache::DEFAULT_MAX_COUNT);
    // One read transaction for the lot: each look-up would otherwise open and commit its own, and a
    // new installation's list asks about every file it will hold.
    Databases::TransactionScope transaction = Databases::getMainDatabase().beginTransaction(false);
    size_t looked = 0;
    for (const Chunk& chunk : newChunks) {
        if (++looked % CHUNKS_PER_INTERRUPTION_CHECK == 0)
            Thread::checkInterrupted();
        Version version;
        if (!cache.getVersion(chunk.id, version))
            unknown.push_back(chunk);
    }
    transaction.close();
}

void FileArchiver::createRecordsForChunks(std::vector<Chunk>& liveChunks, std::vector<Chunk>& unknown,
                                          ActivityAndProgressCallback* progress) {
    {
        Databases::TransactionScope transaction = Databases::getMainDatabase().beginTransaction(false);
        size_t written = 0;
        const ActualFile placeholder;
        for (const Chunk& chunk : unknown) {
            if (quarantineStore.hasChunk(chunk))
                continue;
            quarantineStore.putChunk(chunk, &placeholder);
            if (++written % CHUNKS_PER_INTERRUPTION_CHECK == 0)
                Thread::checkInterrupted();
        }
        transaction.close();
    }
    liveChunks.clear();
    liveChunks.shrink_to_fit();
    unknown.clear();
    unknown.shrink_to_fit();
    QuarantineReleaser releaser(*this, quarantineStore, true);
    releaser.releaseAll(nullptr, progress);
}

} // namespace Velmora
