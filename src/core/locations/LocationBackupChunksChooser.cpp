#include "locations/LocationBackupChunksChooser.h"

#include "database/Database.h"
#include "database/MainDatabase.h"
#include "locations/BackupLocation.h"
#include "locations/ChunkBackupLevels.h"
#include "platform/Logging.h"
#include "platform/Settings.h"
#include "platform/Thread.h"
#include "platform/Utilities.h"
#include "streams/crypto/SigningKey.h"
#include "supernode/UserKeys.h"
#include "watch/LargeDBCacheScope.h"
#include "watch/UIProgressCallback.h"
#include "watch/VersionRebuildRequests.h"
#include "watch/WatchedFile.h"
#include "watch/WatchedFileVersionCache.h"
#include "watch/WatchedFiles.h"

namespace Velmora {

namespace {

// The watched-file columns that every scan reads.
const DBCacheValues SCAN_FIELDS = DBCV_COLUMNS | DBCV_VERSIONS;
// A scan tests for interruption, and frees memory, every this many files.
constexpr size_t INTERRUPTION_TEST_PERIOD = 50;

uint32_t settingAsCount(int32_t value) {
    return value < 0 ? 0 : static_cast<uint32_t>(value);
}

} // namespace

LocationBackupChunksChooser::LocationBackupChunksChooser(Services given)
    : services(given), fullSyncBackoff(LOCATIONS_FULL_SYNC_BACKUP_CACHE_BACKOFF_MS),
      reservations(given.levels, &mutex) {}

uint32_t LocationBackupChunksChooser::getQueueLimit(BackupLocation* location) {
    return settingAsCount(location->isFullSyncMode() ? LOCATIONS_BACKUP_CACHE_SIZE_FULL_SYNC
                                                     : LOCATIONS_BACKUP_CACHE_SIZE);
}

std::unique_ptr<ChunkBackupList> LocationBackupChunksChooser::getChunksForLocation(BackupLocation* location,
                                                                                   bool validate) {
    return getChunksForLocation(location, validate, {});
}

std::unique_ptr<ChunkBackupList>
LocationBackupChunksChooser::getChunksForLocation(BackupLocation* location, bool validate,
                                                  const std::set<Chunk>& inFlight) {
    if (isQueueEmpty(location))
        refresh(location, inFlight);
    return takeChunks(location, validate);
}

bool LocationBackupChunksChooser::isQueueEmpty(BackupLocation* location) {
    FunctionMutexLock lock(mutex);
    return queues[location].empty();
}

uint32_t LocationBackupChunksChooser::getQueueSize(BackupLocation* location) {
    FunctionMutexLock lock(mutex);
    return static_cast<uint32_t>(queues[location].size());
}

void LocationBackupChunksChooser::refresh(BackupLocation* location, const std::set<Chunk>& inFlight) {
    // A file with chunks in flight waits for a later refill, read once its batch is recorded and
    // its level rewritten: until then its level still says it needs everything.
    std::set<WatchedFileRun> busy;
    for (const Chunk& chunk : inFlight)
        busy.insert(chunk.id.run);
    // "Building list of files to backup to" the location, while the first two passes run.
    UIProgressCallback building(ActivityType::BUILDING_BACKUP_LIST, true, location->getName());
    LOG_DEBUG(4, "BEGIN: LocationBackupChunksChooser::refresh for " + location->getUniqueID().toString());
    const uint32_t limit = settingAsCount(LOCATIONS_BACKUP_CACHE_SIZE);
    std::vector<Chunk> found;
    std::vector<WatchedFile> files;
    // The files of the two levels are read one at a time and only until the queue is full, and
    // only those with a version, the only ones with chunks: a refill costs what it takes, not the
    // number of files still to back up or still waiting for their first version, which would
    // make a first backup of many files quadratic.
    const size_t notBackedUp = addChunksOfLevel(location, BL_NOT, found, limit, busy);
    LOG_DEBUG(5, "Looked at " + std::to_string(notBackedUp) + " not backed up WFs");
    if (found.size() < limit) {
        const size_t minimally = addChunksOfLevel(location, BL_MINIMALLY, found, limit, busy);
        LOG_DEBUG(5, "Looked at " + std::to_string(minimally) + " minimally backed up WFs");
    }
    building.endActivity();
    if (location->isFullSyncMode() && found.size() < limit && !fullSyncBackoff.isIgnored(location)) {
        // The scan over every fully backed-up file reads many rows: the large page cache, and
        // "Building list of files to synchronise with" the location, while it runs.
        LargeDBCacheScope largeCache;
        UIProgressCallback syncing(ActivityType::BUILDING_SYNC_LIST, true, location->getName());
        const uint32_t fullSyncLimit = settingAsCount(LOCATIONS_BACKUP_CACHE_SIZE_FULL_SYNC);
        files.clear();
        WatchedFiles::getWatchedFilesWithBackupStatus(files, BL_FULLY, SCAN_FIELDS);
        WatchedFiles::getWatchedFilesWithBackupStatus(files, BL_FULLY_PLUS, SCAN_FIELDS);
        addChunksFromWatchedFiles(location, files, found, fullSyncLimit, busy);
        // Everything there is to sync fits in one queue: no need to look again for a while.
        if (found.size() < fullSyncLimit)
            fullSyncBackoff.ignore(location);
    }

    FunctionMutexLock lock(mutex);
    std::list<Chunk>& queue = queues[location];
    queue.assign(found.begin(), found.end());
    LOG_DEBUG(4, "FINISHED: LocationBackupChunksChooser::refreshNow. There are now " +
                     std::to_string(found.size()) + " items in LocationBackupChunksChooser for " +
                     location->getUniqueID().toString());
}

void LocationBackupChunksChooser::addChunksFromWatchedFiles(BackupLocation* location,
                                                            std::vector<WatchedFile>& files,
                                                            std::vector<Chunk>& out, uint32_t limit,
                                                            const std::set<WatchedFileRun>& busy) {
    for (size_t i = 0; i < files.size(); ++i) {
        if (addChunksOfWatchedFile(location, files[i], out, limit, busy))
            return;
        if (i % INTERRUPTION_TEST_PERIOD == 0)
            Thread::checkInterrupted();
        files[i].clearCachedFields(true);
    }
}

size_t LocationBackupChunksChooser::addChunksOfLevel(BackupLocation* location, BackedUpLevel level,
                                                     std::vector<Chunk>& out, uint32_t limit,
                                                     const std::set<WatchedFileRun>& busy) {
    size_t visited = 0;
    WatchedFiles::visitVersionedWatchedFilesWithBackupStatusNewestFirst(
        level, SCAN_FIELDS, [&](WatchedFile& file) {
            const size_t index = visited++;
            if (addChunksOfWatchedFile(location, file, out, limit, busy))
                return false;
            if (index % INTERRUPTION_TEST_PERIOD == 0)
                Thread::checkInterrupted();
            return true;
        });
    return visited;
}

bool LocationBackupChunksChooser::addChunksOfWatchedFile(BackupLocation* location, const WatchedFile& file,
                                                         std::vector<Chunk>& out, uint32_t limit,
                                                         const std::set<WatchedFileRun>& busy) {
    if (busy.count(file.getWatchedFileRun()))
        return false;
    // One read of the versions answers both questions: a second read could see other versions.
    bool missingData = false;
    const std::vector<Version> versions = file.getVersions(missingData);
    const bool fullSync = location->isFullSyncMode();
    std::vector<Chunk> chunks;
    for (const Version& version : versions) {
        chunks.clear();
        Chunk::getChunks(file, version, chunks);
        for (const Chunk& chunk : chunks) {
            if (location->hasChunk(chunk))
                continue;
            if (!fullSync && services.levels->getChunkBackupLevel(chunk, nullptr) >= BL_FULLY)
                continue;
            if (missingData) {
                // The file still needs copies but a version's local data is gone: have the data
                // made again first; a later refill finds the file again.
                if (services.rebuilds)
                    services.rebuilds->scheduleRebuild(file);
                return false;
            }
            out.push_back(chunk);
            if (out.size() >= limit)
                return true;
        }
    }
    return false;
}

std::unique_ptr<ChunkBackupList> LocationBackupChunksChooser::takeChunks(BackupLocation* location,
                                                                         bool validate) {
    FunctionMutexLock lock(mutex);
    Databases::TransactionScope transaction = Databases::getMainDatabase().beginTransaction(true);
    const bool fullSync = location->isFullSyncMode();
    std::unique_ptr<ChunkBackupList> batch;
    if (fullSync)
        batch = std::make_unique<ChunkBackupListPlain>();
    else
        batch = std::make_unique<TSBackupChunkList>(&reservations);
    uint32_t maxBytes = 0;
    uint32_t maxChunks = 0;
    location->getMaxSendLimits(maxBytes, maxChunks);
    WatchedFileVersionCache cache(WatchedFileVersionCache::DEFAULT_MAX_COUNT);
    RunVersions versions;

    std::list<Chunk>& queue = queues[location];
    uint64_t bytes = 0;
    // Found at the first chunk taken: a batch weighs all of its chunks with the one key.
    std::shared_ptr<const Cryptography::SigningKey> signing;
    while (!queue.empty() && bytes < maxBytes && batch->size() < maxChunks) {
        const Chunk chunk = queue.front();
        // Taken off first: a chunk that fails a test, or whose test throws, is not offered again
        // by this queue; a later refill finds it while it is still wanted.
        queue.pop_front();
        bool taken = false;
        if (!validate) {
            taken = batch->add(chunk);
        } else {
            FilePath versionFile;
            taken = validateQueuedChunk(chunk, cache, versions, location, versionFile) &&
                    batch->addWithVersionFile(chunk, versionFile);
        }
        if (taken) {
            if (!signing)
                signing = Cryptography::SigningKey::forText(getUserKeys().getPrivateKey());
            bytes += chunk.getEncodedSize(*signing);
        }
    }
    LOG_DEBUG(4, "Done getting chunks from LocationBackupChunksChooser for " +
                     location->getUniqueID().toString() + " - got " + std::to_string(batch->size()) +
                     " items");
    transaction.close();
    return batch;
}

bool LocationBackupChunksChooser::validateQueuedChunk(const Chunk& chunk, WatchedFileVersionCache& cache,
                                                      RunVersions& versions, BackupLocation* location,
                                                      FilePath& versionFile) {
    WatchedFile file;
    if (!cache.getWatchedFile(chunk.id.run, file)) {
        LOG_DEBUG(4, "Caught chunk in backup queue which doesn't have correct existing WF- removing: " +
                         chunk.toString());
        return false;
    }
    if (file.getRecoveredStatus() == WatchedFile::RS_RECOVERED) {
        LOG_WARNING("Caught chunk in backup queue which is marked as recovered - removing: " +
                    chunk.toString());
        return false;
    }
    // The run's versions and their local copies, read once for all of its chunks in the batch; the
    // batch is built in one transaction, so a second read would find the same rows.
    auto read = versions.find(chunk.id.run);
    if (read == versions.end()) {
        std::vector<Version> rows;
        std::vector<std::string> fileData;
        file.readVersionRows(rows, fileData);
        std::map<uint32_t, std::string>& withData = versions[chunk.id.run];
        for (size_t i = 0; i < rows.size(); ++i)
            withData[rows[i].getVersionNumber()] = std::move(fileData[i]);
        read = versions.find(chunk.id.run);
    }
    const auto version = read->second.find(chunk.id.version);
    if (version == read->second.end()) {
        LOG_DEBUG(4, "Caught chunk in backup queue which doesn't have correct existing Version - removing: " +
                         chunk.toString());
        return false;
    }
    if (version->second.empty()) {
        LOG_WARNING("Caught chunk in backup queue which doesn't have correct existing Version - removing: " +
                    chunk.toString());
        return false;
    }
    if (!location->isFullSyncMode() && services.levels->getChunkBackupLevel(chunk, nullptr) >= BL_FULLY) {
        LOG_DEBUG(5, "Chunk appears to be backed up now - ignoring");
        return false;
    }
    if (location->hasChunk(chunk)) {
        LOG_WARNING("Expected to not find chunk at location");
        return false;
    }
    // The batch's writes read the file this test found, as the archive names it.
    versionFile = FilePath(version->second);
    return true;
}

void LocationBackupChunksChooser::addChunksToQueues(const WatchedFile& file) {
    std::vector<BackupLocation*> withRoom;
    {
        FunctionMutexLock lock(mutex);
        for (auto& [location, queue] : queues) {
            if (queue.size() < getQueueLimit(location))
                withRoom.push_back(location);
        }
    }
    for (BackupLocation* location : withRoom) {
        std::vector<Chunk> chunks;
        addChunksOfWatchedFile(location, file, chunks, getQueueLimit(location), {});
        FunctionMutexLock lock(mutex);
        std::list<Chunk>& queue = queues[location];
        queue.insert(queue.begin(), chunks.begin(), chunks.end());
    }
}

void LocationBackupChunksChooser::addNewVersionChunks(const std::vector<Chunk>& chunks) {
    FunctionMutexLock lock(mutex);
    for (auto& [location, queue] : queues) {
        if (queue.size() < getQueueLimit(location))
            queue.insert(queue.begin(), chunks.begin(), chunks.end());
        LOG_DEBUG(5, "Size of cache for loc " + location->getUniqueID().toString() + " is now " +
                         std::to_string(queue.size()));
    }
}

void LocationBackupChunksChooser::removeQueue(BackupLocation* location) {
    FunctionMutexLock lock(mutex);
    queues.erase(location);
}

std::string LocationBackupChunksChooser::getMemoryInfo() {
    FunctionMutexLock lock(mutex);
    std::string text = "LocationBackupChunksChooser: (chunks): ";
    uint64_t total = 0;
    for (const auto& [location, queue] : queues) {
        text += location->getUniqueID().toString() + "=" + std::to_string(queue.size()) + ", ";
        total += queue.size();
    }
    return text + " TOTAL=" + std::to_string(total);
}

} // namespace Velmora
