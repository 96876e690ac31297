/*
 * Keeps in memory what restores are waiting for, keyed by watched file row id. Registration
 * creates or reuses a status cell and queues the chunks to fetch; choosing a batch reads that
 * queue without shrinking it, and chunks leave it on delivery, on failure or when everything is
 * cleared. Outcomes go into the shared cells, and the change counter is raised so that waiting
 * restores look again. The bookkeeping for files kept aside has its own lock, so a method that
 * needs both takes the main mutex first.
 */
#include "archive/PendingDownloads.h"

#include "archive/FileArchiver.h"
#include "database/Database.h"
#include "database/MainDatabase.h"
#include "locations/BackupLocation.h"
#include "platform/Exceptions.h"
#include "platform/Utilities.h"
#include "watch/Version.h"
#include "watch/WatchedFile.h"
#include "watch/WatchedFiles.h"

#include <chrono>

namespace Velmora {

PendingDownloads::PendingDownloads(FileArchiver* owner) : owner(owner) {}

void PendingDownloads::requireLoaded(const WatchedFileVersionPair& item) {
    // A row id of -1 marks a record that was not loaded. The maps use the row id as their key, so
    // without this check such files would share one entry and one status.
    if (item.file.getRowId() == -1)
        THROW_EXCEPTION(Exception("Assertion failed."));
}

PendingDownloads::StatusCell PendingDownloads::addPendingVersion(const WatchedFileVersionPair& item,
                                                                 bool clearedOnceWritten) {
    return addPendingVersions({&item}, clearedOnceWritten).front();
}

std::vector<PendingDownloads::StatusCell>
PendingDownloads::addPendingVersions(const std::vector<const WatchedFileVersionPair*>& items,
                                     bool clearedOnceWritten) {
    FunctionMutexLock lock(mutex);
    Databases::TransactionScope transaction = Databases::getMainDatabase().beginTransaction(true);
    std::vector<StatusCell> cells;
    cells.reserve(items.size());
    // Added once for the lot: the set and the totals come out as with a call for each version.
    std::vector<Chunk> chunks;
    // A flag instead of testing whether chunks is empty: addChunks also clears the ignored
    // locations, which has to happen even if a version without a local copy yielded no chunks.
    bool anyToFetch = false;
    try {
        for (const WatchedFileVersionPair* item : items)
            cells.push_back(registerVersion(*item, clearedOnceWritten, chunks, anyToFetch));
    } catch (...) {
        // The items before the failing one already have their cells. Without queueing what was
        // collected for them, those cells would stay at waiting with nothing on its way.
        if (anyToFetch)
            addChunks(chunks);
        throw;
    }
    if (anyToFetch)
        addChunks(chunks);
    transaction.close();
    return cells;
}

PendingDownloads::StatusCell PendingDownloads::registerVersion(const WatchedFileVersionPair& item,
                                                               bool clearedOnceWritten,
                                                               std::vector<Chunk>& chunks, bool& anyToFetch) {
    requireLoaded(item);
    // For a new file the map creates a null pointer, which is how the next test tells it from a
    // known one. A second registration shares the existing cell, even if that already holds a
    // final status.
    StatusCell& cell = pendingVersions[item.file.getRowId()];
    if (!cell)
        cell = std::make_shared<std::atomic<int32_t>>(STATUS_WAITING);
    const StatusCell result = cell;
    {
        std::lock_guard<std::mutex> asideLock(asideMutex);
        Wanted& asked = wanted[item.file.getRowId()];
        // The last version asked for replaces an earlier one. That does no harm, because
        // takesAside refuses as soon as there are two registrations.
        asked.version = item.version;
        ++asked.registrations;
        // A new entry starts as true, so the first registration decides the value, and one false
        // keeps it false: true, false, true gives false.
        asked.clearedOnceWritten = asked.clearedOnceWritten && clearedOnceWritten;
    }
    // The requested version is included. If version 2 is asked for and only version 0 is local,
    // the chunks of 1 and 2 are collected.
    for (uint32_t index = 0; index <= item.version; ++index) {
        std::string fileData;
        const Version version = item.file.getVersion(index, fileData);
        if (!fileData.empty())
            continue;
        anyToFetch = true;
        std::vector<Chunk> ofVersion;
        Chunk::getChunks(item.file, version, ofVersion);
        chunks.insert(chunks.end(), ofVersion.begin(), ofVersion.end());
    }
    return result;
}

void PendingDownloads::addChunks(const std::vector<Chunk>& chunks) {
    FunctionMutexLock lock(mutex);
    uint32_t added = 0;
    uint64_t bytes = 0;
    for (const Chunk& chunk : chunks) {
        // Only a real insertion counts, so progress is not raised twice for one chunk. Two new
        // chunks of 100 and 50 bytes plus one already pending add 2 chunks and 150 bytes.
        if (pendingChunks.insert(chunk).second) {
            ++added;
            bytes += chunk.chunkSize;
        }
    }
    if (added > 0)
        owner->getDownloadProgress().addExpected(added, bytes);
    // Done even when no chunk was new: a chunk that was already pending may be held by a location
    // that is being ignored.
    owner->getIgnoredLocations().clearIgnoredLocations();
}

void PendingDownloads::getChunksForLocation(std::vector<Chunk>& out, BackupLocation* location) {
    FunctionMutexLock lock(mutex);
    Databases::TransactionScope transaction = Databases::getMainDatabase().beginTransaction(true);
    uint32_t byteLimit = 0, countLimit = 0;
    location->getMaxSendLimits(byteLimit, countLimit);
    // Filled apart from out, which is replaced as a whole at the end: an exception on the way
    // leaves the caller's vector as it was.
    std::vector<Chunk> batch;
    // The budget is counted in 32 bits, as the locations state it.
    uint32_t batchBytes = 0;
    for (const Chunk& chunk : pendingChunks) {
        // The chunks of the batches still landing come first in the set and are never chosen:
        // they are passed over before the questions that read the database.
        if (owner->isArriving(chunk) || !holdsIntact(location, chunk))
            continue;
        // The filter takes a vector and empties it of chunks no longer needed. Asking one chunk at
        // a time means that none is asked about after the budget is reached.
        std::vector<Chunk> one{chunk};
        owner->filterChunksToDownload(one);
        if (one.empty())
            continue;
        batch.push_back(chunk);
        batchBytes += chunk.chunkSize;
        // Tested after adding, so a batch may exceed the byte limit by part of its last chunk:
        // with a limit of 1000 and chunks of 400, the third is still taken and the batch holds
        // 1200. A limit of zero still lets one chunk through.
        if (batch.size() >= countLimit || batchBytes >= byteLimit)
            break;
    }
    transaction.close();
    out = std::move(batch);
}

bool PendingDownloads::anyPendingChunkHeldBy(BackupLocation* location) {
    FunctionMutexLock lock(mutex);
    // Looser than getChunksForLocation: chunks that are arriving or no longer needed count here
    // too, so true does not promise a batch that isn't empty.
    for (const Chunk& chunk : pendingChunks)
        if (holdsIntact(location, chunk))
            return true;
    return false;
}

void PendingDownloads::refuseAt(const std::vector<Chunk>& chunks, BackupLocation* location) {
    FunctionMutexLock lock(mutex);
    for (const Chunk& chunk : chunks)
        if (pendingChunks.count(chunk))
            refused[chunk][location] = location->getName();
}

bool PendingDownloads::holdsIntact(BackupLocation* location, const Chunk& chunk) {
    FunctionMutexLock lock(mutex);
    auto found = refused.find(chunk);
    if (found != refused.end() && found->second.count(location))
        return false;
    return location->hasChunk(chunk);
}

void PendingDownloads::getChunksForLocationOrIgnore(std::vector<Chunk>& out, BackupLocation* location) {
    FunctionMutexLock lock(mutex);
    getChunksForLocation(out, location);
    // With nothing pending at all, an empty batch says nothing about the location, so it is not
    // ignored.
    if (out.empty() && !pendingChunks.empty())
        owner->getIgnoredLocations().ignore(location);
}

bool PendingDownloads::hasPending() {
    FunctionMutexLock lock(mutex);
    return !pendingChunks.empty();
}

void PendingDownloads::removeDownloaded(const std::vector<Chunk>& chunks) {
    FunctionMutexLock lock(mutex);
    for (const Chunk& chunk : chunks) {
        pendingChunks.erase(chunk);
        // Should the chunk be queued again later, the locations that served it damaged are asked
        // for it once more.
        refused.erase(chunk);
    }
    changed();
}

void PendingDownloads::failChunks(const std::vector<Chunk>& chunks) {
    FunctionMutexLock lock(mutex);
    Databases::TransactionScope transaction = Databases::getMainDatabase().beginTransaction(true);
    for (const Chunk& chunk : chunks) {
        // Taken out before the watched file is looked up, so the chunk leaves the set even when no
        // file or no registration is found for it.
        pendingChunks.erase(chunk);
        std::string damagedAt;
        if (auto damaged = refused.find(chunk); damaged != refused.end()) {
            for (const auto& [location, name] : damaged->second)
                damagedAt += (damagedAt.empty() ? "" : ", ") + name;
            refused.erase(damaged);
        }
        WatchedFile file;
        if (!WatchedFiles::getWatchedFileForRun(chunk.id.run, file, DBCV_NONE))
            continue;
        auto found = pendingVersions.find(file.getRowId());
        if (found == pendingVersions.end())
            continue;
        // The first reason stays when several chunks of one file fail. It is stored before the
        // status, because cells are read without the mutex. A chunk that no location served
        // damaged fails the file without adding a reason.
        if (!damagedAt.empty() && !failures.count(file.getRowId()))
            failures[file.getRowId()] = "A part of the file failed verification at " + damagedAt;
        found->second->store(STATUS_FAILED);
    }
    transaction.close();
    changed();
}

std::string PendingDownloads::failureOf(int64_t watchedFileRowId) {
    FunctionMutexLock lock(mutex);
    auto found = failures.find(watchedFileRowId);
    // Empty both for a file that did not fail and for one that failed without a known reason.
    return found == failures.end() ? std::string() : found->second;
}

void PendingDownloads::setStatus(const WatchedFileVersionPair& item, int32_t status, const std::string& why) {
    FunctionMutexLock lock(mutex);
    requireLoaded(item);
    auto found = pendingVersions.find(item.file.getRowId());
    if (found != pendingVersions.end()) {
        // Before the status: a restore that reads the failure asks why at once.
        if (status == STATUS_FAILED && !why.empty())
            failures.emplace(item.file.getRowId(), why);
        found->second->store(status);
    }
    changed();
}

bool PendingDownloads::takesRebuiltAside(const WatchedFileVersionPair& item) {
    std::lock_guard<std::mutex> lock(asideMutex);
    return takesAside(item);
}

// Separate from takesRebuiltAside because setRebuiltAside needs the same test while it already
// holds asideMutex, which is not re-entrant. A file already kept for this row id, of whatever
// version and taken or not, makes the answer false.
bool PendingDownloads::takesAside(const WatchedFileVersionPair& item) const {
    auto found = wanted.find(item.file.getRowId());
    return found != wanted.end() && found->second.registrations == 1 && found->second.clearedOnceWritten &&
           found->second.version == item.version && !asides.contains(item.file.getRowId());
}

bool PendingDownloads::setRebuiltAside(const WatchedFileVersionPair& item, const FilePath& file) {
    std::lock_guard<std::mutex> lock(asideMutex);
    // Asked again under the lock: another restore may have registered the file since
    // takesRebuiltAside said yes.
    if (!takesAside(item))
        return false;
    asides[item.file.getRowId()] = Aside{file, item.version, false};
    return true;
}

bool PendingDownloads::isKeptAside(const WatchedFileVersionPair& item) {
    std::lock_guard<std::mutex> lock(asideMutex);
    auto found = asides.find(item.file.getRowId());
    return found != asides.end() && found->second.version == item.version;
}

std::optional<FilePath> PendingDownloads::rebuiltAside(const WatchedFileVersionPair& item) {
    std::lock_guard<std::mutex> lock(asideMutex);
    auto found = asides.find(item.file.getRowId());
    if (found == asides.end() || found->second.taken || found->second.version != item.version)
        return std::nullopt;
    return found->second.file;
}

void PendingDownloads::takeRebuiltAside(const WatchedFileVersionPair& item) {
    std::lock_guard<std::mutex> lock(asideMutex);
    auto found = asides.find(item.file.getRowId());
    // Marked instead of erased, so that isKeptAside still says yes and clear can still find the
    // file.
    if (found != asides.end() && found->second.version == item.version)
        found->second.taken = true;
}

void PendingDownloads::forgetAside(int64_t watchedFileRowId, bool evenTaken) {
    auto found = asides.find(watchedFileRowId);
    if (found == asides.end())
        return;
    if (evenTaken || !found->second.taken)
        tryDeleteFile(found->second.file);
    asides.erase(found);
}

void PendingDownloads::removePendingVersion(const WatchedFileVersionPair& item) {
    FunctionMutexLock lock(mutex);
    requireLoaded(item);
    // The file's chunks stay pending, and waiting restores are not woken.
    pendingVersions.erase(item.file.getRowId());
    failures.erase(item.file.getRowId());
    std::lock_guard<std::mutex> asideLock(asideMutex);
    wanted.erase(item.file.getRowId());
    forgetAside(item.file.getRowId(), false);
}

void PendingDownloads::clear() {
    FunctionMutexLock lock(mutex);
    // A restore that ends clears its entries: a file kept aside for it that it did not delete
    // (it was never written, or the restore was cancelled while writing it) goes now.
    {
        std::lock_guard<std::mutex> asideLock(asideMutex);
        // forgetAside erases the entry it is given, which would invalidate the iterator of an
        // ordinary loop, so the first entry is taken each time.
        while (!asides.empty())
            forgetAside(asides.begin()->first, true);
        wanted.clear();
    }
    // The cells are released, not written: a holder whose cell was at waiting still reads waiting
    // afterwards.
    pendingVersions.clear();
    pendingChunks.clear();
    refused.clear();
    failures.clear();
    changed();
}

void PendingDownloads::changed() {
    {
        // The count is raised under the lock the waiter tests it with, so a change cannot slip in
        // between its test and its sleep.
        std::lock_guard<std::mutex> lock(changeMutex);
        ++changes;
    }
    changeSignal.notify_all();
}

uint64_t PendingDownloads::changeCount() {
    std::lock_guard<std::mutex> lock(changeMutex);
    return changes;
}

bool PendingDownloads::waitForChange(uint64_t seen, uint32_t ms) {
    std::unique_lock<std::mutex> lock(changeMutex);
    // The caller reads changeCount before it looks at the state. If it saw 7 and the count has
    // become 8 meanwhile, this returns true at once. It must not wait while holding the main
    // mutex, or the methods that report changes would be blocked until the time runs out.
    return changeSignal.wait_for(lock, std::chrono::milliseconds(ms), [&] { return changes != seen; });
}

size_t PendingDownloads::getPendingChunkCount() {
    FunctionMutexLock lock(mutex);
    return pendingChunks.size();
}

size_t PendingDownloads::getPendingVersionCount() {
    FunctionMutexLock lock(mutex);
    // Two registrations of the same file count as one.
    return pendingVersions.size();
}

} // namespace Velmora
