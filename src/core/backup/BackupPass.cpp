// The backup pass to one location, the slot runs that make a pass to every location of their kind,
// and the feeding of new chunks into the per-location queues.

#include "archive/AutoDeleteCache.h"
#include "backup/BackupManager.h"
#include "backup/UserInterface.h"
#include "locations/ChunkBatchPipeline.h"
#include "locations/FileSystemLocation.h"
#include "platform/Exceptions.h"
#include "platform/Logging.h"
#include "platform/Thread.h"
#include "platform/Utilities.h"
#include "supernode/BandwidthMeasure.h"
#include "watch/FileWatcher.h"
#include "watch/Snapshotter.h"
#include "watch/WatchedFile.h"

#include <atomic>

namespace Velmora {

namespace {

// A removable drive's sync is announced once either count goes above its limit: 101 chunks or 21
// pending snapshots are enough, exactly 100 and 20 are not.
constexpr uint32_t SYNC_NOTICE_CHUNKS = 100;
constexpr uint32_t SYNC_NOTICE_SNAPSHOTS = 20;
// The batches a slot's pass stores to one disk before the slot goes on to its next location.
constexpr uint32_t PIPELINED_BATCHES_PER_PASS = 16;

std::string idOf(BackupLocation* location) {
    return location->getUniqueID().toString();
}

} // namespace

// Both kinds of pass ask this before they choose a batch, so a refused location costs no work on
// its queue. A refusal changes no state: a location that was offline or full is simply tried again
// on a later pass, whereas an ignored one stays refused for as long as the collection keeps it
// marked.
bool BackupManager::mayBackUpTo(BackupLocation* location) {
    if (services.guestMode)
        return false;
    if (!location->isAvailable()) {
        LOG_DEBUG(5, "Not backing up to " + idOf(location) + " as it's not available");
        return false;
    }
    if (collection->isIgnored(location)) {
        LOG_DEBUG(5, "Not backing up to " + idOf(location) + " as it's marked as temporarily ignored");
        return false;
    }
    if (location->getFreeSpace() == 0) {
        LOG_DEBUG(5, "Not backing up to " + idOf(location) + " as it appears to have no free shared space");
        return false;
    }
    return true;
}

// The choice with nothing in flight, as a one-batch pass or the first batch of a pipelined pass
// needs it. The empty set means that the drain callback is never called.
std::vector<Chunk> BackupManager::chooseBatch(BackupLocation* location, std::vector<FilePath>* versionFiles) {
    return chooseBatch(
        location, [] { return std::set<Chunk>(); }, [] {}, versionFiles);
}

// Chooses the next batch while earlier ones may still be on their way. The caller says through
// inFlight which chunks those are and through drain how to get them recorded. An empty result
// means the pass is over, and the location has then been ignored unless the ignored locations were
// cleared in the meantime. versionFiles may be null.
std::vector<Chunk> BackupManager::chooseBatch(BackupLocation* location,
                                              const std::function<std::set<Chunk>()>& inFlight,
                                              const std::function<void()>& drain,
                                              std::vector<FilePath>* versionFiles) {
    // A new version queued while the choice runs clears the ignored locations; an empty choice
    // made before it came must not then ignore the location for the whole period.
    const uint64_t clearCount = collection->getClearCount();
    // Taken once, before the choice, so the test below judges by the same set that the chooser was
    // given.
    const std::set<Chunk> flying = inFlight();
    std::unique_ptr<ChunkBackupList> chosen = chooser->getChunksForLocation(location, true, flying);
    // Empty is only believed when nothing was in flight. If one batch of 10 is still being written
    // and the chooser returns nothing, that batch is drained and the chooser asked again without
    // exclusions; only a second empty answer leads to the location being ignored.
    if (chosen->size() == 0 && !flying.empty()) {
        // A refill left out the files of the batches in flight: once they are recorded it finds
        // what is left of them.
        drain();
        chosen = chooser->getChunksForLocation(location, true);
    }
    std::vector<Chunk> batch = chosen->getChunks();
    // Read after the possible second choice, so the files belong to the same list as the chunks
    // returned.
    if (versionFiles)
        *versionFiles = chosen->getVersionFiles();
    if (batch.empty()) {
        LOG_DEBUG(3,
                  "No chunks can be backed up to location " + idOf(location) + " - will tempoarily ignore");
        collection->ignoreUnlessClearedSince(location, clearCount);
    }
    return batch;
}

// Ends a pass that ran into the allowance limit. Ignoring the location makes mayBackUpTo refuse it
// on later passes, which keeps them from choosing and failing with the same chunks again.
void BackupManager::locationOutOfAllowance(BackupLocation* location) {
    LOG_DEBUG(3, "Not enough global backup allowance to backup files to location " + idOf(location));
    if (services.userInterface)
        services.userInterface->queueRunningOutOfAllowance();
    collection->ignore(location);
}

void BackupManager::locationOutOfSpace(BackupLocation* location) {
    LOG_DEBUG(3, "Not enough space on location " + idOf(location) + " to backup any of these files");
    uint32_t count = 0;
    // The user is told only about a cloud location that already holds some stored chunks; for
    // other locations the shortage is just logged. The count is there because the call needs it
    // and is not read afterwards.
    if (location->getType() == BACKUP_LOCATION_CLOUD && location->getStoredChunksSize(count) > 0 &&
        services.userInterface)
        services.userInterface->queueRunningOutOfWebStoreAllowance();
    collection->ignore(location);
}

// Does the bookkeeping for chunks a location has confirmed. The status refresh comes before the
// auto-delete cache hears of the chunks, and an export can turn the refresh off while the cache is
// still told.
void BackupManager::batchStored(const std::vector<Chunk>& stored, bool refreshStatus) {
    if (refreshStatus) {
        try {
            _refreshBackupStatusForRunList(stored, nullptr, true);
        } catch (ThreadInterruptedException&) {
            LOG_WARNING("Expected important call to \"refreshFileBUL\" to not be interrupted");
            // Passed on rather than swallowed, so that the slot run further up can end on the
            // interrupt.
            throw;
        }
    }
    // A cache set directly in the services takes precedence over the file watcher's. With neither
    // present this step does nothing.
    AutoDeleteCache* cache = services.autoDeleteCache;
    if (!cache && services.fileWatcher)
        cache = services.fileWatcher->getAutoDeleteCache();
    if (cache)
        cache->chunksBackedUp(stored);
}

// Sends a single batch and waits for its result. Returns the number of chunks stored, which is 0
// when the location is refused, has nothing to send or runs out of room. Stored chunks are
// appended to storedOut, so a caller can collect several passes in one vector. A NetworkException
// is not caught here.
uint32_t BackupManager::backupChunksToLocation(BackupLocation* location, ChunkTransferProgress* progress,
                                               bool refreshStatus, std::vector<Chunk>* storedOut) {
    if (!mayBackUpTo(location))
        return 0;
    const std::vector<Chunk> batch = chooseBatch(location);
    if (batch.empty())
        return 0;
    const uint32_t n = static_cast<uint32_t>(batch.size());
    PerBuddyChunkTransferProgress* record = getLocationTransferProgress(location, n);
    // The splitter passes one transfer's reports to two listeners, the caller's and the location's
    // own record.
    ChunkTransferProgressSplitter splitter(progress, &record->first);
    LOG_DEBUG(3, "About to backup " + std::to_string(n) + " chunks to location " + idOf(location));
    std::vector<Chunk> stored;
    try {
        stored = location->backupChunks(batch, &splitter);
    } catch (NotEnoughSpaceAllowanceException&) {
        locationOutOfAllowance(location);
        return 0;
    } catch (NotEnoughSpaceOnBuddyException&) {
        locationOutOfSpace(location);
        return 0;
    }
    LOG_DEBUG(3, "Done backing up chunks");
    // Done before the test for an empty result, so the record follows the queue even if nothing
    // was stored. With 10 chunks chosen and 40 queued the record began at 50; a queue still at 40
    // now makes 10 of them done.
    record->updateChunksRemaining(chooser->getQueueSize(location));
    if (stored.empty())
        return 0;
    batchStored(stored, refreshStatus);
    if (storedOut)
        storedOut->insert(storedOut->end(), stored.begin(), stored.end());
    return static_cast<uint32_t>(stored.size());
}

// Keeps choosing and staging batches while earlier ones are still being stored, up to the limit
// for one pass. The returned total is counted as batches are reported stored, not as they are
// staged, so it still includes what was stored before a shortage ended the pass.
uint32_t BackupManager::backupBatchesToLocation(BackupLocation* location, ChunkTransferProgress* progress) {
    if (!mayBackUpTo(location))
        return 0;
    std::vector<FilePath> versionFiles;
    std::vector<Chunk> batch = chooseBatch(location, &versionFiles);
    if (batch.empty())
        return 0;
    PerBuddyChunkTransferProgress* record =
        getLocationTransferProgress(location, static_cast<uint32_t>(batch.size()));
    ChunkTransferProgressSplitter splitter(progress, &record->first);
    // Atomic so that the callback may add to it from whichever thread the pipeline runs it on.
    std::atomic<uint32_t> total{0};
    bool outOfAllowance = false, outOfSpace = false;
    {
        // The callback captures locals by reference. The pipeline sits in an inner block and is
        // declared after them, so it is destroyed while they still exist and before the total is
        // returned.
        ChunkBatchPipeline pipeline(*location, &splitter, [&](const std::vector<Chunk>& stored) {
            total += static_cast<uint32_t>(stored.size());
            record->updateChunksRemaining(chooser->getQueueSize(location));
            batchStored(stored, true);
        });
        try {
            for (uint32_t staged = 0;;) {
                LOG_DEBUG(3, "About to backup " + std::to_string(batch.size()) + " chunks to location " +
                                 idOf(location));
                pipeline.stage(batch, versionFiles);
                // The limit is tested before the next choice, so the 16th batch ends the loop and
                // no batch is chosen that this pass would not stage.
                if (++staged == PIPELINED_BATCHES_PER_PASS)
                    break;
                // Checked between batches, when the last one has been handed to the pipeline and
                // no new one chosen.
                Thread::checkInterrupted();
                // The chunks in flight are asked for anew on every round, as batches finish while
                // others are staged.
                batch = chooseBatch(
                    location, [&] { return pipeline.chunksInFlight(); }, [&] { pipeline.drain(); },
                    &versionFiles);
                if (batch.empty())
                    break;
                // Called for its effects, not its result: it adds the new batch to the record's
                // remaining count and may announce a sync.
                getLocationTransferProgress(location, static_cast<uint32_t>(batch.size()));
            }
            // Inside the try block, so that a shortage which only shows while the last batches
            // finish is handled like one raised during staging.
            pipeline.drain();
        } catch (NotEnoughSpaceAllowanceException&) {
            // Only noted here. The location is ignored and the user told once the pipeline is
            // gone.
            outOfAllowance = true;
        } catch (NotEnoughSpaceOnBuddyException&) {
            outOfSpace = true;
        }
    }
    LOG_DEBUG(3, "Done backing up chunks");
    if (outOfAllowance)
        locationOutOfAllowance(location);
    if (outOfSpace)
        locationOutOfSpace(location);
    record->updateChunksRemaining(chooser->getQueueSize(location));
    return total;
}

PerBuddyChunkTransferProgress* BackupManager::getLocationTransferProgress(BackupLocation* location,
                                                                          uint32_t chunksInBatch) {
    // The chosen batch is added to the queue's size, so chunks about to be sent still count as
    // remaining: 40 queued and 10 in the batch give 50.
    const uint32_t remaining = chooser->getQueueSize(location) + chunksInBatch;
    PerBuddyChunkTransferProgress* record = nullptr;
    {
        FunctionMutexLock lock(globalMutex);
        auto found = transferProgress.find(location);
        if (found != transferProgress.end())
            record = found->second.get();
    }
    if (!record) {
        // Made outside the lock: the location's name may take the location's own lock.
        auto made = std::make_unique<PerBuddyChunkTransferProgress>(
            location, std::make_unique<BandwidthMeasure>(nullptr, nullptr));
        FunctionMutexLock lock(globalMutex);
        auto& slot = transferProgress[location];
        // Another thread may have added a record between the two locks. The first one in the map
        // stays, since its pointer may already be in use, and the one made here is dropped.
        if (!slot)
            slot = std::move(made);
        record = slot.get();
    }
    record->updateChunksRemaining(remaining);

    if (location->getType() == BACKUP_LOCATION_FILE_SYSTEM) {
        auto* disk = dynamic_cast<FileSystemLocation*>(location);
        const uint32_t pending = services.snapshotter ? services.snapshotter->getPendingCount() : 0;
        if (disk && disk->removableDriveMode() &&
            (remaining > SYNC_NOTICE_CHUNKS || pending > SYNC_NOTICE_SNAPSHOTS)) {
            bool announce = false;
            {
                FunctionMutexLock lock(globalMutex);
                // insert reports true only if the location was not in the set yet, so a sync is
                // announced once however many batches follow. The notice itself is queued after
                // the lock is released.
                announce = fileSystemSync.insert(location).second;
            }
            if (announce && services.userInterface)
                services.userInterface->queueFileSystemSyncStarted(location->getUniqueID());
        }
    }
    return record;
}

// Counterpart of the announcement in getLocationTransferProgress, tried after a pass that stored
// nothing. The sync counts as finished only when no snapshot is pending and the queue is empty. An
// unplugged drive stays in the set, so its sync remains open until it is back.
void BackupManager::finishFileSystemSync(BackupLocation* location) {
    if (location->getType() != BACKUP_LOCATION_FILE_SYSTEM || !location->isAvailable())
        return;
    const uint32_t pending = services.snapshotter ? services.snapshotter->getPendingCount() : 0;
    if (pending != 0 || chooser->getQueueSize(location) != 0)
        return;
    bool erased = false;
    {
        FunctionMutexLock lock(globalMutex);
        // erase finds an entry only if a sync was started, which keeps a finish notice from
        // appearing without one.
        erased = fileSystemSync.erase(location) > 0;
    }
    if (erased && services.userInterface)
        services.userInterface->queueFileSystemSyncFinished(location->getUniqueID());
}

bool BackupManager::isInFileSystemSync(BackupLocation* location) {
    FunctionMutexLock lock(globalMutex);
    return fileSystemSync.contains(location);
}

// Returns false only when nothing was stored and the queue is empty. A pass that stores nothing
// with 5 chunks still queued returns true. The dummy listener keeps the export out of the overall
// progress, while the location's own record is still updated.
bool BackupManager::backupChunksForExport(BackupLocation* location, std::vector<Chunk>* storedOut,
                                          bool skipStatusRefresh) {
    ChunkTransferProgressDummy dummy;
    const uint32_t n = backupChunksToLocation(location, &dummy, !skipStatusRefresh, storedOut);
    return n > 0 || chooser->getQueueSize(location) > 0;
}

// The queues, the record map and the sync set are keyed by the bare pointer, so their entries have
// to go before the location is destroyed; a later object at the same address would otherwise match
// them.
void BackupManager::forgetTemporaryLocation(BackupLocation* location) {
    chooser->removeQueue(location);
    collection->forget(location);
    // Declared before the lock, so the record is destroyed after the mutex is released and its
    // destructor ends the activity without holding it.
    std::unique_ptr<PerBuddyChunkTransferProgress> record;
    FunctionMutexLock lock(globalMutex);
    auto found = transferProgress.find(location);
    if (found != transferProgress.end()) {
        record = std::move(found->second);
        transferProgress.erase(found);
    }
    fileSystemSync.erase(location);
}

// ----- slot runs -----

std::unique_ptr<BackupManager::LocationClaim> BackupManager::claimLocation(BackupLocation* location) {
    FunctionMutexLock lock(globalMutex);
    // The busy set admits one claim per location. A null result means another slot is working
    // there; releaseLocation takes the entry out again.
    if (!busy.insert(location).second)
        return nullptr;
    return std::make_unique<LocationClaim>(this, location);
}

void BackupManager::releaseLocation(BackupLocation* location) {
    FunctionMutexLock lock(globalMutex);
    busy.erase(location);
}

// Visits each location of the given kind once, or all of them for SLOT_KIND_ANY. The result is
// true only if some location stored chunks and at least one is available at the end.
bool BackupManager::doLocationInteractions(int32_t kind) {
    try {
        Thread::checkInterrupted();
        bool didWork = false;
        std::vector<BackupLocation*> locations;
        collection->getBackupLocations(locations);
        for (BackupLocation* location : locations) {
            const int32_t locality = location->getNetworkLocality();
            if (kind != SLOT_KIND_ANY && locality != kind)
                continue;
            // Held to the end of this loop round, so it covers the work below and is dropped on an
            // exception too. A location that is already claimed is skipped, not waited for.
            std::unique_ptr<LocationClaim> claim = claimLocation(location);
            if (!claim)
                continue;
            // A network failure ends the work on this location only and the loop goes on to the
            // next. An interrupt is not caught here and ends the whole run.
            try {
                Thread::checkInterrupted();
                ChunkTransferProgress* progress = locality != NETWORK_LOCALITY_INTERNET
                                                      ? &overallProgress->first
                                                      : &overallProgress->second;
                if (_doLocationWork(location, progress))
                    didWork = true;
                Thread::checkInterrupted();
            } catch (NetworkException& e) {
                LOG_DEBUG(3, "Problem with network: " + e.getMessage());
            }
        }
        return didWork && collection->numberOfAvailableLocations() > 0;
    } catch (NetworkException& e) {
        LOG_DEBUG(3, "Problem with network: " + e.getMessage());
        return false;
    } catch (ThreadInterruptedException&) {
        LOG_DEBUG(4, "Caught thread interrupt in doLocationInteractions");
        // An interrupted run reports false even if earlier locations stored chunks.
        return false;
    }
}

bool BackupManager::_doLocationWork(BackupLocation* location, ChunkTransferProgress* progress) {
    try {
        Thread::checkInterrupted();
        refreshLocationCacheAndFileList(location);
        Thread::checkInterrupted();
        // A disk's batches go back to back, each one's writes beside the sync and records of
        // those before, also while the snapshotter still archives: one batch a pass would leave
        // most of a large first backup's chunks to be stored after the last file is archived.
        const uint32_t n = location->stagesBatches()
                               ? backupBatchesToLocation(location, progress)
                               : backupChunksToLocation(location, progress, true, nullptr);
        // Only a pass that stored nothing can end a sync; after a successful one there may be more
        // to send, and a later pass checks again.
        if (n == 0)
            finishFileSystemSync(location);
        return n != 0;
    } catch (NetworkException& e) {
        LOG_DEBUG(3, "Caught network exception in location work: " + e.getMessage());
        return false;
    }
}

void BackupManager::refreshLocationCacheAndFileList(BackupLocation* location) {
    if (location->isAvailable()) {
        location->sendOfflineMessages();
        if (location->isCacheRefreshDue()) {
            LOG_DEBUG(3, "Starting refresh local chunk cache for location " + idOf(location));
            UIProgressCallback quiet(uint64_t(0));
            location->refreshFullFilesList(&quiet);
            LOG_DEBUG(3, "Refresh local chunk cache done");
        }
    }
    // An unreachable buddy's list of chunks by offline message comes with the buddies' mail.
}

// ----- queue feeding -----

void BackupManager::queueNewVersionForBackup(const WatchedFile& file, const Version& version) {
    // The backup status is updated first, then the chunks are queued and only then are backups
    // scheduled, so a pass started by the schedule finds both in place.
    updateWatchedFileBackupStatus({file}, nullptr, true);
    std::vector<Chunk> chunks;
    Chunk::getChunks(file, version, chunks);
    chooser->addNewVersionChunks(chunks);
    scheduleBackupsNow();
}

void BackupManager::queueNewVersionsForBackup(const std::vector<std::pair<WatchedFile, Version>>& versions) {
    if (versions.empty())
        return;
    // The levels in the status cache's batched transactions, then each version's chunks to the
    // front of the queues in the order the versions came, as one call per version does.
    std::vector<WatchedFile> files;
    files.reserve(versions.size());
    for (const auto& [file, version] : versions)
        files.push_back(file);
    updateWatchedFileBackupStatus(files, nullptr, true);
    std::vector<Chunk> chunks;
    for (const auto& [file, version] : versions) {
        // The vector is reused for its memory and emptied first, so each call to the chooser
        // carries one version's chunks.
        chunks.clear();
        Chunk::getChunks(file, version, chunks);
        chooser->addNewVersionChunks(chunks);
    }
    // Scheduled once, after the last version is queued, instead of once per version.
    scheduleBackupsNow();
}

// Queues chunks of a file without touching its backup status, unlike the two methods above.
void BackupManager::queueChunksForBackup(const WatchedFile& file) {
    chooser->addChunksToQueues(file);
    scheduleBackupsNow();
}

} // namespace Velmora
