// The download work: fetching the pending chunks of a restore from the backup locations, location
// by location, and landing them (landArrivedChunks), and choosing which pending chunks are still
// needed.

#include "archive/FileArchiver.h"
#include "locations/BackupLocation.h"
#include "locations/LocationDirectory.h"
#include "platform/Constants.h"
#include "platform/Exceptions.h"
#include "platform/Logging.h"
#include "platform/RunAside.h"
#include "platform/Thread.h"
#include "runtime/WorkManager.h"
#include "streams/TempFiles.h"
#include "watch/UIProgressCallback.h"
#include "watch/Version.h"
#include "watch/WatchedFile.h"
#include "watch/WatchedFiles.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <exception>
#include <future>
#include <utility>

namespace Velmora {

namespace {

constexpr ActivityType WAITING_FOR_LOCATION = ActivityType::WAITING_FOR_LOCATION;
constexpr ActivityType DOWNLOADING = ActivityType::DOWNLOADING_FILES;

// The chunks of a batch kept in memory as they arrive: each at most so large, together at most so
// much (a few batches are in flight at once).
constexpr uint64_t MOST_KEPT_CHUNK_BYTES = 1u << 20;
constexpr uint64_t MOST_KEPT_BATCH_BYTES = 8u << 20;

// The user interface's list of current activities, when there is one; the archive's activities
// carry no item.
void setUIActivity(ActivityType type) {
    if (UIActivities* activities = getUIActivities())
        activities->setActivityProgressUnknown(ActivityID{type, std::string()}, 0);
}

void removeUIActivity(ActivityType type) {
    if (UIActivities* activities = getUIActivities())
        activities->removeActivity(ActivityID{type, std::string()});
}

// The chunks among those that no location still holds intact: nobody can deliver them.
std::vector<Chunk> heldNowhere(LocationDirectory* locations, PendingDownloads& pending,
                               const std::vector<Chunk>& chunks) {
    std::vector<BackupLocation*> all;
    if (locations)
        locations->getBackupLocations(all);
    std::vector<Chunk> nowhere;
    for (const Chunk& chunk : chunks) {
        bool held = false;
        for (BackupLocation* location : all)
            if (pending.holdsIntact(location, chunk)) {
                held = true;
                break;
            }
        if (!held)
            nowhere.push_back(chunk);
    }
    return nowhere;
}

} // namespace

class FileArchiver::DownloaderWork : public Work {
public:
    explicit DownloaderWork(FileArchiver* archive) : archive(archive) {}
    void doWork() override { archive->_downloadPendingChunks(); }

private:
    FileArchiver* archive;
};

// The batches that arrive in one download pass, landed on threads of their own while the pass
// fetches the next: the versions that only their restore wants are rebuilt from them at once, the
// rest put into the quarantine (landArrivedChunks). Putting a batch in waits for its files, then
// its rows, to reach the disk: from a disk location that takes about three times as long as
// fetching it, so a few batches go in at once and wait for the disk together. A batch's chunks
// stay pending until they have landed, so that a restore never finds a version's chunks neither
// pending nor quarantined; meanwhile they are not chosen again (filterChunksToDownload). Batches
// hold different chunks, so the order in which they land does not matter; they are seen landing
// in the order they were added.
class FileArchiver::ArrivingChunks {
public:
    // Batches being put into the quarantine at once, at most.
    static constexpr size_t MOST_IN_FLIGHT = 3;

    explicit ArrivingChunks(FileArchiver& archive) : archive(archive) {}
    ~ArrivingChunks() {
        // A pass ended by a failure or a cancel: the batches in flight land or fail as batches
        // put into the quarantine at once would have. Not interruptible, as that was not either:
        // a batch seen landing is no longer pending, or it would stay so for ever. Their failures
        // are not the one that ends the pass.
        try {
            finish();
        } catch (...) {
        }
    }
    ArrivingChunks(const ArrivingChunks&) = delete;
    ArrivingChunks& operator=(const ArrivingChunks&) = delete;

    bool inFlight() const { return !flying.empty(); }

    // Puts the chunks (received[i] holds chunks[i]) into the quarantine, once there is room among
    // the batches in flight. A batch before it that failed ends the pass here.
    void add(std::vector<Chunk> chunks, std::vector<ArrivedChunk> received) {
        try {
            landWhileReady();
            while (flying.size() >= MOST_IN_FLIGHT)
                landFront();
        } catch (...) {
            // The pass ends here: what arrived since is fetched again by the next one.
            for (const ArrivedChunk& chunk : received)
                if (!chunk.file.empty())
                    tryDeleteFile(chunk.file);
            throw;
        }
        if (chunks.empty())
            return;
        {
            std::lock_guard<std::mutex> lock(archive.quarantiningLock);
            archive.quarantining.insert(chunks.begin(), chunks.end());
        }
        std::future<void> written =
            Platform::runAside([owner = &archive, chunks, received = std::move(received)]() mutable {
                owner->landArrivedChunks(chunks, received);
            });
        flying.push_back(Flying{std::move(chunks), std::move(written)});
    }

    // Waits for every batch in flight; their chunks are then no longer pending. Throws the first
    // failure of putting one into the quarantine, as the pass did when it put them there itself,
    // once all have landed.
    void finish() {
        std::exception_ptr first;
        while (!flying.empty()) {
            try {
                landFront();
            } catch (...) {
                if (!first)
                    first = std::current_exception();
            }
        }
        if (first)
            std::rethrow_exception(first);
    }

private:
    struct Flying {
        std::vector<Chunk> chunks;
        std::future<void> written;
    };

    void landWhileReady() {
        while (!flying.empty() &&
               flying.front().written.wait_for(std::chrono::seconds(0)) == std::future_status::ready)
            landFront();
    }

    void landFront() {
        Flying front = std::move(flying.front());
        flying.pop_front();
        try {
            front.written.get();
        } catch (...) {
            landed(front.chunks, false);
            throw;
        }
        landed(front.chunks, true);
    }

    void landed(const std::vector<Chunk>& chunks, bool arrived) {
        if (arrived)
            archive.pendingDownloads.removeDownloaded(chunks);
        std::lock_guard<std::mutex> lock(archive.quarantiningLock);
        for (const Chunk& chunk : chunks)
            archive.quarantining.erase(chunk);
    }

    FileArchiver& archive;
    std::deque<Flying> flying; // the batches in flight, in the order they were added
};

void FileArchiver::setDownloadMeters(BandwidthMeasure* internet, BandwidthMeasure* local) {
    internetDownloads.setMeter(internet);
    localDownloads.setMeter(local);
    downloadProgress.setMeters(internet, local);
}

void FileArchiver::startThread(WorkManager& manager) {
    std::lock_guard<std::mutex> lock(downloaderLock);
    if (downloaderWork)
        return;
    workManager = &manager;
    downloaderWork = manager.addRecurringWork(new DownloaderWork(this), DOWNLOAD_PERIOD_MS,
                                              DOWNLOAD_WORK_GROUP, WorkManager::RUN_AFTER_PERIOD);
}

void FileArchiver::stopThread() {
    Work* work = nullptr;
    WorkManager* manager = nullptr;
    {
        std::lock_guard<std::mutex> lock(downloaderLock);
        work = std::exchange(downloaderWork, nullptr);
        manager = std::exchange(workManager, nullptr);
    }
    if (work)
        manager->destroyRecurringWork(work, 0);
}

void FileArchiver::downloadSoon() {
    std::lock_guard<std::mutex> lock(downloaderLock);
    if (downloaderWork)
        downloaderWork->params.expireTimer();
}

void FileArchiver::showWaitingForLocations(bool waiting) {
    std::string item;
    if (waiting) {
        std::vector<BackupLocation*> all;
        if (locations)
            locations->getBackupLocations(all);
        std::vector<std::string> names;
        for (BackupLocation* location : all)
            if (!location->isAvailable() && pendingDownloads.anyPendingChunkHeldBy(location))
                names.push_back(location->getName());
        std::sort(names.begin(), names.end());
        for (const std::string& name : names)
            item += (item.empty() ? "" : ", ") + name;
    }
    UIActivities* activities = getUIActivities();
    if (!activities)
        return;
    // The entry of another item goes; an entry without an item (an earlier start's) too.
    if (!waiting || item != waitingForItem)
        activities->removeActivity(ActivityID{WAITING_FOR_LOCATION, waitingForItem});
    if (!waiting && !waitingForItem.empty())
        activities->removeActivity(ActivityID{WAITING_FOR_LOCATION, std::string()});
    waitingForItem = waiting ? item : std::string();
    if (waiting)
        activities->setActivityProgressUnknown(ActivityID{WAITING_FOR_LOCATION, item}, 0);
}

void FileArchiver::_downloadPendingChunks() {
    showWaitingForLocations(pendingDownloads.hasPending());
    bool received;
    ArrivingChunks arriving(*this);
    do {
        received = false;
        Thread::checkInterrupted();
        std::vector<BackupLocation*> all;
        if (locations)
            locations->getBackupLocations(all);
        for (BackupLocation* location : all) {
            try {
                bool fromThis = false;
                _downloadFromLocation(location, fromThis, &arriving);
                if (fromThis)
                    received = true;
            } catch (NetworkException& e) {
                LOG_DEBUG(3, "Couldn't download from location " + location->getUniqueID().toString() + ": " +
                                 e.getMessage());
            }
        }
    } while (received);
    arriving.finish();
    downloadProgress.setReporting(false);
    removeUIActivity(DOWNLOADING);
}

void FileArchiver::_downloadFromLocation(BackupLocation* location, bool& received, ArrivingChunks* arriving) {
    received = false;
    if (ignoredLocations.isIgnored(location)) {
        LOG_DEBUG(3, "Temporarily ignoring location " + location->getUniqueID().toString());
        return;
    }
    Thread::checkInterrupted();
    if (!location->isAvailable())
        return;
    std::vector<Chunk> wanted;
    // Chunks on their way into the quarantine are pending and not chosen: a location with nothing
    // else to send is ignored only once they have landed.
    if (arriving && arriving->inFlight()) {
        pendingDownloads.getChunksForLocation(wanted, location);
        if (wanted.empty())
            arriving->finish();
    }
    // Choosing the batch and ignoring a location that has none happen under one lock, so that a
    // restore arriving meanwhile is never left waiting for an ignored location.
    if (wanted.empty())
        pendingDownloads.getChunksForLocationOrIgnore(wanted, location);
    if (wanted.empty())
        return;
    showWaitingForLocations(false);
    setUIActivity(DOWNLOADING);
    downloadProgress.setReporting(true);
    const std::vector<Chunk> arrived = _recoverChunksFromLocation(location, wanted, arriving);
    if (!arrived.empty()) {
        if (!arriving)
            pendingDownloads.removeDownloaded(arrived);
        received = true;
    }
}

std::vector<Chunk> FileArchiver::_recoverChunksFromLocation(BackupLocation* location,
                                                            const std::vector<Chunk>& chunks,
                                                            ArrivingChunks* arriving) {
    std::vector<FilePath> destinations;
    destinations.reserve(chunks.size());
    uint64_t total = 0;
    // Most chunks of a restore are rebuilt into their versions as soon as they arrive: a small one
    // that the location can hand over in memory is kept there, and no file is made and deleted for
    // it. A batch keeps a bounded share in memory, as a few batches are in flight at once.
    const bool keeping = location->recoversIntoMemory();
    uint64_t kept = 0;
    for (const Chunk& chunk : chunks) {
        const uint64_t size = chunk.getEncodedSize();
        total += size;
        if (keeping && size <= MOST_KEPT_CHUNK_BYTES && kept + size <= MOST_KEPT_BATCH_BYTES) {
            kept += size;
            destinations.emplace_back();
            continue;
        }
        // The location may make them on several threads at once: spread over folders, they need
        // not wait for one another's folder. Where no such folder can be made, the chunk's file
        // fails to be made in the temporary folder, as any chunk that cannot be written here.
        destinations.push_back(getSpreadTempFilePathOrPlain());
    }
    std::vector<Chunk> arrived;
    if (!checkFreeDiskSpace(total))
        return arrived;
    ChunkTransferProgress* progress = location->getNetworkLocality() == NETWORK_LOCALITY_INTERNET
                                          ? static_cast<ChunkTransferProgress*>(&internetDownloads)
                                          : static_cast<ChunkTransferProgress*>(&localDownloads);
    std::vector<std::string> inMemory;
    const std::vector<int32_t> results =
        keeping ? location->recoverChunksIntoMemory(chunks, destinations, inMemory, progress)
                : location->recoverChunks(chunks, destinations, progress);
    std::vector<Chunk> damaged, unwritten;
    std::vector<ArrivedChunk> received;
    for (size_t i = 0; i < chunks.size(); ++i) {
        if (i < results.size() && results[i] == CHUNK_RECOVERED) {
            arrived.push_back(chunks[i]);
            received.push_back(
                ArrivedChunk{destinations[i], i < inMemory.size() ? std::move(inMemory[i]) : std::string()});
        } else {
            // What a location could not deliver or verify is of no use: asked for again later.
            if (!destinations[i].empty())
                tryDeleteFile(destinations[i]);
            if (i < results.size() && results[i] == CHUNK_FAILED_VERIFICATION) {
                LOG_WARNING("Chunk from location " + location->getName() +
                            " failed verification: " + chunks[i].toString());
                damaged.push_back(chunks[i]);
            } else if (i < results.size() && results[i] == CHUNK_NOT_WRITTEN) {
                LOG_WARNING("Couldn't write chunk from location " + location->getName() +
                            " - its download failed: " + chunks[i].toString());
                unwritten.push_back(chunks[i]);
            }
        }
    }
    // A commit waits for the disk, and one per chunk would cost more than reading the chunks: the
    // batch's files move and its rows are written together.
    if (arriving)
        arriving->add(arrived, std::move(received));
    else
        landArrivedChunks(arrived, received);
    // A damaged copy is not asked for again: another location serves the chunk, and once no
    // location holds it intact, asking again would wait for ever, so the restore that needs it is
    // told it failed.
    pendingDownloads.refuseAt(damaged, location);
    const std::vector<Chunk> lost = heldNowhere(locations, pendingDownloads, damaged);
    for (const Chunk& chunk : lost)
        LOG_WARNING("No backup location can deliver an intact copy of chunk " + chunk.toString() +
                    " - its download failed");
    if (!lost.empty())
        pendingDownloads.failChunks(lost);
    // A chunk that arrived and could not be written here fails its restore, which tells the user.
    if (!unwritten.empty())
        pendingDownloads.failChunks(unwritten);
    return arrived;
}

bool FileArchiver::isArriving(const Chunk& chunk) {
    std::lock_guard<std::mutex> lock(quarantiningLock);
    return quarantining.contains(chunk);
}

void FileArchiver::filterChunksToDownload(std::vector<Chunk>& chunks) {
    std::vector<Chunk> unknown, withoutData;
    for (const Chunk& chunk : chunks) {
        // The cheap question first: no database.
        if (isArriving(chunk) || quarantineStore.hasChunk(chunk))
            continue;
        WatchedFile file;
        Version version;
        std::string fileData;
        if (!WatchedFiles::getWatchedFileForRun(chunk.id.run, file, DBCV_NONE) ||
            !file.getVersion(chunk.id.version, version, fileData))
            unknown.push_back(chunk);
        else if (fileData.empty() &&
                 !pendingDownloads.isKeptAside(WatchedFileVersionPair{file, chunk.id.version}))
            withoutData.push_back(chunk);
    }
    unknown.insert(unknown.end(), withoutData.begin(), withoutData.end());
    chunks = std::move(unknown);
}

} // namespace Velmora
