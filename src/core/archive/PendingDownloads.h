#pragma once
// PendingDownloads: the archive's record of a restore's work that must come from the backup
// locations. It holds the chunks still to be fetched, each once, and one status cell per watched
// file being restored, through which the rebuild tells the restore that the version is ready (1)
// or has failed (2); a new cell holds 0, waiting.
//
// The restore registers each version it needs and keeps the returned cell; the download work asks,
// location by location, for a batch of the pending chunks that the location holds and takes the
// received ones out; the rebuild sets the status. A cell is shared: it stays valid for whoever
// holds it after its entry was removed or the record cleared, so a restore can never read freed
// memory, and its value is read and written atomically.
//
// A version that the only restore waiting for its file asked for itself, and that this restore
// takes out of the local archive again once written (clearedOnceWritten), need not go into the
// archive at all: the rebuild leaves its file aside (setRebuiltAside) and the restore writes from
// there. The file is the restore's to delete once it has taken it (takeRebuiltAside); until then
// the record deletes it when the entry goes.
//
// A restore waiting for its downloads is woken by every change it waits for (chunks that arrived or
// can no longer come, a status set, the record cleared), not by a poll: changeCount and
// waitForChange.
//
// One re-entrant mutex guards everything but the versions rebuilt aside. Lock order: the mutex
// first, then the thread's database transaction; the temporarily ignored locations' globalMutex is
// taken inside it.

#include "platform/FilePath.h"
#include "platform/Mutex.h"
#include "watch/Chunk.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace Velmora {

class BackupLocation;
class FileArchiver;
struct WatchedFileVersionPair;

class PendingDownloads {
public:
    static constexpr int32_t STATUS_WAITING = 0;
    static constexpr int32_t STATUS_REBUILT = 1;
    static constexpr int32_t STATUS_FAILED = 2;

    using StatusCell = std::shared_ptr<std::atomic<int32_t>>;

    explicit PendingDownloads(FileArchiver* owner);
    PendingDownloads(const PendingDownloads&) = delete;
    PendingDownloads& operator=(const PendingDownloads&) = delete;

    // Registers the watched file (its existing cell and status are kept) and queues the chunks of
    // every version from 0 up to the requested one that has no local copy: a version is rebuilt
    // only once every earlier version is local. Exception "Assertion failed." for a watched file
    // that was never loaded; the version and database errors pass on, with what was queued by
    // then left pending.
    // clearedOnceWritten: the caller writes the version out and then takes every version it
    // fetched out of the local archive again, so the version may be kept aside for it.
    StatusCell addPendingVersion(const WatchedFileVersionPair& item, bool clearedOnceWritten = false);
    // addPendingVersion for each item, in order, under one hold of the mutex and one transaction: a
    // restore registers every file it must fetch, and a transaction for each kept the download work
    // waiting on the mutex throughout. The cells come back in the items' order; on an exception
    // the items before it stay registered, as their chunks stay pending.
    std::vector<StatusCell> addPendingVersions(const std::vector<const WatchedFileVersionPair*>& items,
                                               bool clearedOnceWritten = false);
    // Adds the chunks not yet pending to the set and to the download progress totals, and makes
    // every location be asked again.
    void addChunks(const std::vector<Chunk>& chunks);
    // The next batch of pending chunks that the location holds and that are still needed, in the
    // set's order, up to the location's byte or chunk-count budget (the chunk that reaches a
    // budget is part of the batch). Nothing leaves the set here.
    void getChunksForLocation(std::vector<Chunk>& out, BackupLocation* location);
    // getChunksForLocation for the download work: when the location has nothing to send while
    // chunks are still pending, it is ignored in the same locked step. A restore that adds chunks
    // (and so forgets every ignored location) therefore comes either before the batch is chosen,
    // and the location is asked for its chunks, or after the location was ignored, and its adding
    // forgets it again; it can never fall between the two and have a location that holds its
    // chunks ignored for the whole period.
    void getChunksForLocationOrIgnore(std::vector<Chunk>& out, BackupLocation* location);
    bool hasPending();
    // Whether the location holds at least one pending chunk.
    bool anyPendingChunkHeldBy(BackupLocation* location);
    // A pending chunk whose copy at the location failed its check: for as long as it stays
    // pending the location counts as not holding it, so that another location serves it, and a
    // failed restore names the locations that served it damaged. The location itself is told
    // nothing.
    void refuseAt(const std::vector<Chunk>& chunks, BackupLocation* location);
    // Whether the location holds the chunk and its copy there did not fail its check.
    bool holdsIntact(BackupLocation* location, const Chunk& chunk);
    void removeDownloaded(const std::vector<Chunk>& chunks);
    // Chunks that can no longer come from anywhere: they leave the set, and the cell of each one's
    // watched file, when it has one, becomes STATUS_FAILED. When copies of the chunk failed their
    // check, the watched file also keeps where (failureOf).
    void failChunks(const std::vector<Chunk>& chunks);
    // Why the watched file's restore failed, when its download knows more than that it failed.
    std::string failureOf(int64_t watchedFileRowId);
    // Whether the version is the one asked for by the only restore registered for its file, which
    // can therefore take its rebuilt file from aside instead of from the local archive.
    bool takesRebuiltAside(const WatchedFileVersionPair& item);
    // Keeps the rebuilt file of such a version for its restore; false (the file is not kept) when
    // the version no longer takesRebuiltAside.
    bool setRebuiltAside(const WatchedFileVersionPair& item, const FilePath& file);
    // Whether a file of the version is kept aside, taken or not: its chunks are delivered.
    bool isKeptAside(const WatchedFileVersionPair& item);
    // The version's file kept aside, when there is one and it was not taken yet.
    std::optional<FilePath> rebuiltAside(const WatchedFileVersionPair& item);
    // The restore takes the file over: deleting it is the restore's from now on.
    void takeRebuiltAside(const WatchedFileVersionPair& item);
    // Stores the status in the watched file's cell, when it has one. A failure's why, when given,
    // is what failureOf tells from then on, unless it knows already.
    void setStatus(const WatchedFileVersionPair& item, int32_t status,
                   const std::string& why = std::string());
    // Forgets the watched file's entry; a holder of its cell keeps a valid cell. A file kept aside
    // for it and not taken is deleted; clear deletes every file kept aside.
    void removePendingVersion(const WatchedFileVersionPair& item);
    void clear();

    // Counts the changes a waiting restore looks for; waitForChange waits until the count is no
    // longer the one seen, at most ms, and tells whether it changed.
    uint64_t changeCount();
    bool waitForChange(uint64_t seen, uint32_t ms);

    // The number of pending chunks and of registered watched files.
    size_t getPendingChunkCount();
    size_t getPendingVersionCount();

private:
    static void requireLoaded(const WatchedFileVersionPair& item);
    // Registers the item and collects the chunks of its versions without a local copy (anyToFetch
    // is set when it has such a version); the caller holds the mutex and the transaction, and adds
    // the chunks.
    StatusCell registerVersion(const WatchedFileVersionPair& item, bool clearedOnceWritten,
                               std::vector<Chunk>& chunks, bool& anyToFetch);
    void changed();
    // Under asideMutex.
    bool takesAside(const WatchedFileVersionPair& item) const;
    void forgetAside(int64_t watchedFileRowId, bool evenTaken);

    // The version a restore asked for, and by how many registrations.
    struct Wanted {
        uint32_t version = 0;
        uint32_t registrations = 0;
        bool clearedOnceWritten = true; // by every registration
    };
    struct Aside {
        FilePath file;
        uint32_t version = 0;
        bool taken = false;
    };

    std::map<int64_t, StatusCell> pendingVersions;
    // Apart from the re-entrant mutex: a rebuild asks for them inside its pass's transaction,
    // which the mutex may not be taken in. Taken last; nothing else is taken while it is held.
    std::mutex asideMutex;
    std::map<int64_t, Wanted> wanted;
    std::map<int64_t, Aside> asides;
    std::set<Chunk> pendingChunks;
    // The names of the locations whose copy of a pending chunk failed its check, and what a
    // watched file's failed download was told.
    std::map<Chunk, std::map<BackupLocation*, std::string>> refused;
    std::map<int64_t, std::string> failures;
    Mutex mutex;
    FileArchiver* owner;
    // Apart from the re-entrant mutex, which a condition cannot wait on; taken last, alone.
    std::mutex changeMutex;
    std::condition_variable changeSignal;
    uint64_t changes = 0;
};

} // namespace Velmora
