#pragma once
// LocationBackupChunksChooser: what to send to each backup location next. Every location has an
// in-memory queue of chunks it does not hold yet. When a location's backup work asks for a batch
// and the queue is empty, the queue is refilled from the watched-file records in order of backup
// status: the files not backed up at all first, then the minimally backed-up ones, and for a
// full-sync location also the fully backed-up ones. New versions, and versions the archive
// rebuilt, go to the front of the queues. Every queued chunk is tested again just before it goes
// into a batch, so a stale queue costs a test, never a wrong send.
//
// Queues are bounded (LOCATIONS_BACKUP_CACHE_SIZE, LOCATIONS_BACKUP_CACHE_SIZE_FULL_SYNC for a
// full-sync location), exist only in memory, and are keyed by the location object's address,
// which stays valid for the program's run (the collection never destroys a location while it
// runs). A full-sync scan that comes up short suspends the next one for
// LOCATIONS_FULL_SYNC_BACKUP_CACHE_BACKOFF_MS.
//
// Locking: `mutex` (re-entrant) guards the queues and the reservations. A batch is built under it
// from start to end, database reads included; the refill scans run without it and take it only
// to replace or extend a queue. The full-sync back-off is guarded by globalMutex alone.

#include "locations/ChunkBackupList.h"
#include "locations/TemporarilyIgnoreLocation.h"
#include "platform/Mutex.h"
#include "watch/BackedUpLevel.h"
#include "watch/Chunk.h"

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace Velmora {

class BackupLocation;
class ChunkBackupLevels;
class VersionRebuildRequests;
class WatchedFile;
class WatchedFileVersionCache;

class LocationBackupChunksChooser {
public:
    // The backup manager's levels and copy counts, and the snapshotter's rebuilds; both must
    // outlive the chooser and every batch it hands out.
    struct Services {
        ChunkBackupLevels* levels = nullptr;
        VersionRebuildRequests* rebuilds = nullptr;
    };

    explicit LocationBackupChunksChooser(Services services);
    LocationBackupChunksChooser(const LocationBackupChunksChooser&) = delete;
    LocationBackupChunksChooser& operator=(const LocationBackupChunksChooser&) = delete;

    // The next batch for the location, within its send limits; refills the queue first when it is
    // empty. Never null, possibly empty. validate: test every chunk again before it is taken.
    std::unique_ptr<ChunkBackupList> getChunksForLocation(BackupLocation* location, bool validate);
    // The same for a caller with batches on their way to the location, written there but not yet
    // recorded: a refill leaves out the files of their chunks, read again by a later refill. A
    // batch that comes out empty may so have missed chunks of those files.
    std::unique_ptr<ChunkBackupList> getChunksForLocation(BackupLocation* location, bool validate,
                                                          const std::set<Chunk>& inFlight);
    uint32_t getQueueSize(BackupLocation* location);
    // Puts the file's wanted chunks at the front of every existing queue that has room.
    void addChunksToQueues(const WatchedFile& file);
    // Puts one new version's chunks at the front of every queue that has room, untested; a queue
    // may so pass its limit by one version.
    void addNewVersionChunks(const std::vector<Chunk>& chunks);
    // Drops the location's queue: a location that leaves for good must not stay a key here.
    void removeQueue(BackupLocation* location);
    // "LocationBackupChunksChooser: (chunks): <id>=<size>, ... TOTAL=<sum>"
    std::string getMemoryInfo();

    // The queue limit of the location, read anew from the settings.
    static uint32_t getQueueLimit(BackupLocation* location);

private:
    bool isQueueEmpty(BackupLocation* location);
    void refresh(BackupLocation* location, const std::set<Chunk>& inFlight);
    std::unique_ptr<ChunkBackupList> takeChunks(BackupLocation* location, bool validate);
    // Of each run met while a batch is built: its version numbers, each with its local copy's
    // file (FILEDATA, empty when it has none).
    using RunVersions = std::map<WatchedFileRun, std::map<uint32_t, std::string>>;
    // When the chunk passes, versionFile is its version's local file.
    bool validateQueuedChunk(const Chunk& chunk, WatchedFileVersionCache& cache, RunVersions& versions,
                             BackupLocation* location, FilePath& versionFile);
    // Reads the files of the level, newest first, until `out` holds `limit` chunks; the number of
    // files read.
    size_t addChunksOfLevel(BackupLocation* location, BackedUpLevel level, std::vector<Chunk>& out,
                            uint32_t limit, const std::set<WatchedFileRun>& busy);
    // Walks the files until `out` holds `limit` chunks, freeing each file's cached fields after it.
    void addChunksFromWatchedFiles(BackupLocation* location, std::vector<WatchedFile>& files,
                                   std::vector<Chunk>& out, uint32_t limit,
                                   const std::set<WatchedFileRun>& busy);
    // True when `out` has reached `limit`; a busy file (its run among `busy`) adds nothing.
    bool addChunksOfWatchedFile(BackupLocation* location, const WatchedFile& file, std::vector<Chunk>& out,
                                uint32_t limit, const std::set<WatchedFileRun>& busy);

    Services services;
    Mutex mutex;
    std::map<BackupLocation*, std::list<Chunk>> queues;
    TemporarilyIgnoreLocation fullSyncBackoff;
    ChunkBackupReservations reservations;
};

} // namespace Velmora
