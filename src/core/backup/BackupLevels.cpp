// Backup levels and copy counts, the cached level of every watched file, and the status queries
// built on them.

#include "backup/BackupManager.h"
#include "backup/WatchedFileBackupLevels.h"
#include "database/Database.h"
#include "database/MainDatabase.h"
#include "platform/Exceptions.h"
#include "platform/Logging.h"
#include "platform/Thread.h"
#include "watch/DirectoryStatus.h"
#include "watch/LargeDBCacheScope.h"
#include "watch/Version.h"
#include "watch/WatchedFile.h"
#include "watch/WatchedFiles.h"

#include <algorithm>
#include <limits>

namespace Velmora {

namespace {

// Ticks are taken at 10000 to the millisecond and the remainder is dropped, so 25000 ticks give 2.
// The result is signed: a start that lies after the present moment gives a negative or zero
// figure, not a huge one.
int64_t elapsedMs(const TimeStamp& since) {
    return (TimeStamp().getTicks() - since.getTicks()) / 10000;
}

} // namespace

// Sorts the locations that hold the chunk into two counts and passes over excluded, which is null
// when nothing is to be left out. Copies in full-sync or export locations go to other, the rest to
// full. Both counts are reset here, so a caller need not clear them. The split matters to
// getChunkBackupLevel; the other callers add the two together.
void BackupManager::countChunkCopies(const Chunk& chunk, uint32_t& other, uint32_t& full,
                                     BackupLocation* excluded) {
    other = 0;
    full = 0;
    std::vector<BackupLocation*> locations;
    collection->getBackupLocations(locations);
    for (BackupLocation* location : locations) {
        if (location == excluded || !location->hasChunk(chunk))
            continue;
        const uint32_t type = location->getType();
        if (location->isFullSyncMode() || type == BACKUP_LOCATION_EXPORT_MINE ||
            type == BACKUP_LOCATION_EXPORT_OTHERS)
            ++other;
        else
            ++full;
    }
}

// With an ideal of 2 and a minimum of 1, three full copies give BL_FULLY_PLUS, one full and one
// other give BL_FULLY, a lone copy of either kind gives BL_MINIMALLY and none gives BL_NOT. The
// tests go from the highest level down, so their order decides the result.
BackedUpLevel BackupManager::getChunkBackupLevel(const Chunk& chunk, BackupLocation* excluded) {
    uint32_t other = 0, full = 0;
    countChunkCopies(chunk, other, full, excluded);
    const uint32_t ideal = getIdealBackupScore();
    // Copies counted as other cannot lift a chunk above the ideal: with an ideal of 2, two full
    // and five other copies stay at BL_FULLY.
    if (full > ideal)
        return BL_FULLY_PLUS;
    if (full + other >= ideal)
        return BL_FULLY;
    if (full + other >= getMinimumBackupScore())
        return BL_MINIMALLY;
    return BL_NOT;
}

uint32_t BackupManager::getBackupCopiesNeeded(const Chunk& chunk, BackupLocation* excluded) {
    uint32_t other = 0, full = 0;
    countChunkCopies(chunk, other, full, excluded);
    const uint32_t ideal = getIdealBackupScore();
    // The counts are unsigned, so the comparison must come first: with an ideal of 2 and 3 copies,
    // the bare subtraction would wrap round to a huge number instead of giving 0.
    return full + other < ideal ? ideal - (full + other) : 0;
}

// A version is as well backed up as its weakest chunk. BL_FULLY_PLUS on a chunk is not carried
// upwards, so the best result is BL_FULLY. The chunk levels come through the levels argument,
// which lets BackupManager pass itself in.
BackedUpLevel computeVersionBackupLevel(ChunkBackupLevels& levels, const WatchedFile& file,
                                        const Version& version) {
    std::vector<Chunk> chunks;
    Chunk::getChunks(file, version, chunks);
    // Without this test a version that yields no chunks would skip the loop and come out as
    // BL_FULLY.
    if (chunks.empty())
        return BL_NOT;
    BackedUpLevel level = BL_FULLY;
    for (const Chunk& chunk : chunks) {
        const BackedUpLevel chunkLevel = levels.getChunkBackupLevel(chunk, nullptr);
        if (chunkLevel == BL_NOT)
            return BL_NOT;
        if (chunkLevel == BL_MINIMALLY)
            level = BL_MINIMALLY;
    }
    return level;
}

BackedUpLevel computeWatchedFileBackupLevel(ChunkBackupLevels& levels, const WatchedFile& file) {
    std::vector<Version> versions;
    std::vector<std::string> fileData;
    file.readVersionRows(versions, fileData);
    if (versions.empty())
        return BL_NOT;
    BackedUpLevel level = BL_FULLY;
    // In number order: the row at place i has number i until the first number that has none.
    for (uint32_t i = 0; i < versions.size(); ++i) {
        // A gap means a version is absent: rows numbered 0, 1, 3 fail at place 2, where 3 is
        // found, and the file counts as not backed up however well its other versions are held.
        if (versions[i].getVersionNumber() != i)
            return BL_NOT;
        const BackedUpLevel versionLevel = computeVersionBackupLevel(levels, file, versions[i]);
        if (versionLevel == BL_NOT)
            return BL_NOT;
        if (versionLevel == BL_MINIMALLY)
            level = BL_MINIMALLY;
    }
    return level;
}

// Works in batches of STATUS_BATCH_FILES with a transaction for each. beforeBatch may be empty;
// otherwise it gets the index of the batch's first file, so 250 files in batches of 100 would call
// it with 0, 100 and 200. It runs before the batch's transaction opens, so an exception from it
// leaves the earlier batches closed and the later ones untouched.
void writeWatchedFileBackupLevels(ChunkBackupLevels& levels, const std::vector<WatchedFile>& files,
                                  const std::function<void(size_t)>& beforeBatch) {
    for (size_t start = 0; start < files.size(); start += STATUS_BATCH_FILES) {
        if (beforeBatch)
            beforeBatch(start);
        const size_t end = std::min(files.size(), start + STATUS_BATCH_FILES);
        Databases::TransactionScope transaction = Databases::getMainDatabase().beginTransaction(true);
        {
            // The batch's files share their folders' count rows: each written once per batch.
            DirectoryStatus::BatchScope folderCounts;
            for (size_t i = start; i < end; ++i) {
                WatchedFile file = files[i];
                // The level is written when it differs from the row's, not from what the caller's
                // object read earlier: another thread may have rewritten the row since, and a
                // level that matched the old copy would be left unwritten for good.
                file.clearCachedFields(false);
                file.setBackupStatus(computeWatchedFileBackupLevel(levels, file));
                file.clearCachedFields(true);
            }
            // The folder counts must be flushed while the batch's transaction is still open, so
            // that they are written along with the file levels they sum up.
            folderCounts.flush();
        }
        transaction.close();
    }
}

// A run for which no watched file is found is left out, so the result can be shorter than the set
// and its positions must not be matched against it.
std::vector<WatchedFile> findWatchedFilesOfRuns(const std::set<WatchedFileRun>& runs) {
    std::vector<WatchedFile> files;
    // One read transaction for the lot, not one for each look-up.
    Databases::TransactionScope transaction = Databases::getMainDatabase().beginTransaction(false);
    for (const WatchedFileRun& run : runs) {
        WatchedFile file;
        if (WatchedFiles::getWatchedFileForRun(run, file, DBCV_COLUMNS))
            files.push_back(std::move(file));
    }
    transaction.close();
    return files;
}

BackedUpLevel BackupManager::getVersionBackupLevel(const WatchedFile& file, const Version& version) {
    return computeVersionBackupLevel(*this, file, version);
}

BackedUpLevel BackupManager::getWatchedFileBackupLevel(const WatchedFile& file) {
    return computeWatchedFileBackupLevel(*this, file);
}

uint32_t BackupManager::countAllChunkCopies(const Chunk& chunk) {
    uint32_t other = 0, full = 0;
    countChunkCopies(chunk, other, full, nullptr);
    return other + full;
}

// The answer is that of the scarcest chunk: chunks held 3, 1 and 4 times give 1. Starting from the
// largest value lets the first chunk set the figure, and the loop ends at 0 because nothing can be
// lower.
uint32_t BackupManager::getMinimumCopiesOfVersion(const WatchedFile& file, uint32_t versionIndex) {
    std::vector<Chunk> chunks;
    Chunk::getChunks(file, versionIndex, chunks);
    if (chunks.empty())
        return 0;
    uint32_t fewest = std::numeric_limits<uint32_t>::max();
    for (const Chunk& chunk : chunks) {
        fewest = std::min(fewest, countAllChunkCopies(chunk));
        if (fewest == 0)
            break;
    }
    return fewest;
}

// Takes the lowest figure over the versions, so one version with an unheld chunk, or with no
// chunks at all, brings the whole file to 0.
uint32_t BackupManager::getMinimumCopiesOfFile(const WatchedFile& file) {
    const uint32_t count = file.getVersionCount();
    if (count == 0)
        return 0;
    uint32_t fewest = std::numeric_limits<uint32_t>::max();
    for (uint32_t i = 0; i < count; ++i) {
        fewest = std::min(fewest, getMinimumCopiesOfVersion(file, i));
        if (fewest == 0)
            break;
    }
    return fewest;
}

// ----- the status cache -----

void BackupManager::updateWatchedFileBackupStatus(const std::vector<WatchedFile>& files,
                                                  ProgressCallback* progress, bool noInterrupt) {
    try {
        // This runs between batches, where no transaction of the writer is open, so stopping here
        // cannot cut a batch in half. noInterrupt drops this one check; an interruption raised
        // elsewhere still reaches the handler below.
        writeWatchedFileBackupLevels(*this, files, [&](size_t start) {
            Thread::yield();
            if (!noInterrupt)
                Thread::checkInterrupted();
            if (progress)
                progress->progress(ActivityProgress::of(start, files.size()));
        });
    } catch (ThreadInterruptedException&) {
        rescanAfterInterruptedRefresh();
        throw;
    }
}

// An interrupted pass leaves some files with outdated levels. The expired timer asks for a full
// refresh in this session, and the stored flag asks for one at the next start in case the program
// ends first.
void BackupManager::rescanAfterInterruptedRefresh() {
    scheduleRefreshBackupStatusCache();
    setRefreshBSCOnStartupFlag();
}

void BackupManager::_refreshBackupStatusForRuns(const std::set<WatchedFileRun>& runs,
                                                ProgressCallback* progress, bool noInterrupt) {
    try {
        // The look-up of the files happens before updateWatchedFileBackupStatus enters its own try
        // block, so the handler here covers an interruption during it. A later interruption passes
        // through both handlers, which merely repeats the same requests.
        updateWatchedFileBackupStatus(findWatchedFilesOfRuns(runs), progress, noInterrupt);
    } catch (ThreadInterruptedException&) {
        rescanAfterInterruptedRefresh();
        throw;
    }
}

void BackupManager::_refreshBackupStatusForRunList(const std::vector<Chunk>& chunks,
                                                   ProgressCallback* progress, bool noInterrupt) {
    // Chunks of the same file share a run, so the set makes sure that the file is looked up and
    // recomputed once, however many of its chunks are listed.
    std::set<WatchedFileRun> runs;
    for (const Chunk& chunk : chunks)
        runs.insert(chunk.id.run);
    _refreshBackupStatusForRuns(runs, progress, noInterrupt);
}

void BackupManager::refreshBackupStatusForRuns(const std::set<WatchedFileRun>& runs,
                                               ProgressCallback* progress) {
    _refreshBackupStatusForRuns(runs, progress, false);
}

void BackupManager::refreshBackupStatusForRunList(const std::vector<Chunk>& chunks) {
    _refreshBackupStatusForRunList(chunks, nullptr, false);
}

void BackupManager::refreshBackupStatusCache() {
    LOG_DEBUG(2, "BEGIN: refreshBackupStatusCache");
    LargeDBCacheScope largeCache;
    UIProgressCallback progress(ActivityType::REFRESHING_BACKUP_INDEX, true, std::string(), 0);
    // The times logged below are counted from this one moment, so the figure for the main scan
    // includes the look-up of the files before it.
    const TimeStamp start;
    std::vector<WatchedFile> files;
    WatchedFiles::getAllWatchedFiles(files, DBCV_COLUMNS);
    Thread::checkInterrupted();
    LOG_WARNING("GetWatchedFiles = " + std::to_string(elapsedMs(start)));
    LOG_DEBUG(3, "Gather chunks= " + std::to_string(elapsedMs(start)));
    updateWatchedFileBackupStatus(files, &progress, false);
    LOG_DEBUG(3, "Main scan = " + std::to_string(elapsedMs(start)));
    LOG_DEBUG(3, "END: refreshBackupStatusCache");
}

// ----- status queries -----

void BackupManager::getSimpleBackupStatus(uint32_t* total, uint32_t* fullyBackedUp,
                                          uint32_t* atLeastMinimal) {
    // Reads the counts kept per folder instead of visiting chunks, so the answer is as fresh as
    // the last write of the levels. Counts of 2, 3 and 5 give a total of 10, 5 fully backed up and
    // 8 at least minimally. A null output is skipped.
    uint32_t notBackedUp = 0, minimally = 0, fully = 0;
    DirectoryStatus::instance(false)->getCounts(&notBackedUp, &minimally, &fully);
    if (total)
        *total = notBackedUp + minimally + fully;
    if (fullyBackedUp)
        *fullyBackedUp = fully;
    if (atLeastMinimal)
        *atLeastMinimal = minimally + fully;
}

void BackupManager::getBackupLocationsForVersion(const WatchedFile& file, uint32_t versionIndex,
                                                 std::map<std::string, uint32_t>& out) {
    std::vector<BackupLocation*> locations;
    collection->getBackupLocations(locations);
    std::vector<Chunk> chunks;
    Chunk::getChunks(file, versionIndex, chunks);
    if (chunks.empty())
        return;
    // The share is measured against maxChunks of the first chunk: 3 of 4 give 75, and 2 of 3 give
    // 66 because the division drops the fraction. Locations that hold none are not entered, and
    // entries already in out are kept unless a location of the same name replaces them.
    const uint32_t total = chunks.front().maxChunks;
    std::map<BackupLocation*, uint32_t> counts;
    for (const Chunk& chunk : chunks)
        for (BackupLocation* location : locations)
            if (location->hasChunk(chunk))
                ++counts[location];
    if (total == 0)
        return;
    for (const auto& [location, count] : counts)
        out[location->getName()] = count * 100 / total;
}

} // namespace Velmora
