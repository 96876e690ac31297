#pragma once
// BackupLocation: every place that holds copies of the user's chunks (a buddy's computer, a folder
// on a local or removable disk, the cloud store, the drive of an export) behind one interface, so
// that the backup manager, the chunk queues, the location collection, the downloader, the ping
// thread and the front end treat them alike.
//
// Class tree (bases first):
//   BackupLocation                   this pure interface, no data
//   BackupLocationBase               the stored-chunk records, the "BackupLocation" element, the
//                                    full file list, offline messages, the paused flag
//   SelfManagedBackupLocation        chunk files and an index that the location keeps itself,
//                                    reached through BackupStorage and IndexStorage
//   BackupLocationBaseChunksOnly     a location that only knows which chunks it holds (buddies)
//   FileSystemLocation               a folder on a disk: SelfManagedBackupLocation,
//                                    BackupStorageUsingFileSystem, IndexStorageUsingDB,
//                                    IStorageRootDir
//   ImportExportLocation             a FileSystemLocation on the drive of an export or import
//   NirvanixLocation                 the cloud store
//   BackupBuddy                      a buddy's computer
//
// The virtual operations below keep their order: the tree's further operations continue it
// (BackupLocationBase adds four, BackupLocationBaseChunksOnly one more).

#include "locations/StagedChunks.h"
#include "platform/FilePath.h"
#include "platform/TimeStamp.h"
#include "runtime/Serialisable.h"
#include "runtime/UniqueID.h"
#include "watch/Chunk.h"
#include "watch/WatchedFileRun.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Velmora {

class ActivityAndProgressCallback;
class ChunkTransferProgress;
class ProgressCallback;

// The kind of a location: the "type" attribute of its "BackupLocation" element. The location
// collection rebuilds persisted locations of the first three kinds only.
enum BackupLocationType : uint32_t {
    BACKUP_LOCATION_BUDDY = 0,
    BACKUP_LOCATION_FILE_SYSTEM = 1,
    BACKUP_LOCATION_CLOUD = 2,
    // A drive to which the user's own backups are exported.
    BACKUP_LOCATION_EXPORT_MINE = 3,
    // A drive to which other users' backups are exported for them to import; the same drive is
    // opened with this kind when its owner imports them.
    BACKUP_LOCATION_EXPORT_OTHERS = 4,
};

// How a location is reached. Transfers are charged to the Internet bandwidth meter for
// NETWORK_LOCALITY_INTERNET and to the local meter otherwise.
enum NetworkLocality : int32_t {
    NETWORK_LOCALITY_INTERNET = 0,
    NETWORK_LOCALITY_LOCAL_NETWORK = 1,
    NETWORK_LOCALITY_LOCAL_DISK = 2,
};

// The result of recovering one chunk. The downloader keeps exactly the chunks with status
// CHUNK_RECOVERED.
enum ChunkRecoveryStatus : int32_t {
    CHUNK_RECOVERED = 0,
    CHUNK_NOT_HELD = 1,
    // The initial value, and the value of every chunk when the whole call failed.
    CHUNK_NOT_RECOVERED = 2,
    CHUNK_FAILED_VERIFICATION = 3,
    // The chunk arrived but this computer could not write it (a local file error): the restore
    // that needs it fails and says so, instead of asking for it again without end.
    CHUNK_NOT_WRITTEN = 4,
};

// Empties the bytes kept in memory of every chunk that was not recovered: only checked bytes are
// handed on.
inline void dropUnrecoveredBytes(const std::vector<int32_t>& statuses, std::vector<std::string>& inMemory) {
    for (size_t i = 0; i < statuses.size() && i < inMemory.size(); ++i)
        if (statuses[i] != CHUNK_RECOVERED)
            std::string().swap(inMemory[i]);
}

class BackupLocation : public Serialisable {
public:
    // One stored file of a location. The front end shows it as its path with "- {0}% ({1})",
    // {0} = chunksHeld * 100 / chunksTotal and {1} the short size text of bytesStored.
    struct ListFilesItem {
        FilePath path;           // the decrypted path
        uint32_t chunksHeld = 0; // chunks of this path recorded here, over all its versions
        // The sum, over the versions with at least one chunk here, of the version's chunk count.
        uint32_t chunksTotal = 0;
        uint64_t bytesStored = 0; // the sum of the recorded chunk sizes
    };

    // 1
    ~BackupLocation() override = default;
    // 2, 3: the "BackupLocation" element and the class's own elements before or after it;
    // deSerialise is false when the reader is not at the expected element.
    void serialise(xmlw::XmlStream& x) const override = 0;
    bool deSerialise(XmlReader* reader) override = 0;

    // 4: a BackupLocationType.
    virtual uint32_t getType() const = 0;
    // 5: the location's id (a buddy's user id): the BUDDY value of its stored-chunk records and
    // the destination of offline messages meant for it.
    virtual UniqueID getUniqueID() const = 0;
    // 6
    virtual std::string getName() const = 0;
    // 7: false while paused, else isConnected. Every work asks it before using the location.
    virtual bool isAvailable() = 0;
    // 8: true while a connection attempt runs; the attempt's progress in percent (-1 unknown) goes
    // to percent when it is not null.
    virtual bool isConnecting(int32_t* percent) = 0;
    // 9: whether the location was reachable at the last check.
    virtual bool isConnected() = 0;
    // 10: (re)checks or (re)establishes the connection; throws on failure.
    virtual void connect() = 0;
    // 11: the location is to hold every version of every backed-up file.
    virtual bool isFullSyncMode() = 0;
    // 12: appends every stored-chunk record of this location (without paths).
    virtual void listStoredChunks(std::vector<Chunk>& chunks, ProgressCallback* progress) = 0;
    // 13: appends the location's stored files, one item per path.
    virtual void listFiles(std::vector<ListFilesItem>& items, ProgressCallback* progress) = 0;
    // 14: the number of records of this location into count; the sum of their chunk sizes.
    virtual uint64_t getStoredChunksSize(uint32_t& count) = 0;
    // 15: deletes every chunk of those runs from the location.
    virtual void deleteFiles(const std::vector<WatchedFileRun>& runs, ProgressCallback* progress) = 0;
    // 16
    virtual void deleteChunks(const std::vector<Chunk>& chunks, ProgressCallback* progress) = 0;
    // 17: deletes everything this user stored at the location.
    virtual void deleteAllChunks() = 0;
    // 18: removes the location's own storage when the location itself is deleted.
    virtual void deleteStorage() = 0;
    // 19: stores as many of the chunks as the location accepts in one batch and returns those now
    // stored there.
    virtual std::vector<Chunk> backupChunks(const std::vector<Chunk>& chunks,
                                            ChunkTransferProgress* progress) = 0;
    // 20: the byte budget and the chunk-count budget of one backupChunks batch.
    virtual void getMaxSendLimits(uint32_t& bytes, uint32_t& chunks) = 0;
    // 21: the ping period while connected and the longest back-off while not, in ms.
    virtual void getPingTimeouts(uint64_t& onlineMs, uint64_t& offlineMaxMs) = 0;
    // 22: copies chunk i into destination i and verifies it; one ChunkRecoveryStatus per chunk.
    virtual std::vector<int32_t> recoverChunks(const std::vector<Chunk>& chunks,
                                               const std::vector<FilePath>& destinations,
                                               ChunkTransferProgress* progress) = 0;
    // The same, where a chunk may also arrive in memory: a chunk whose destination is empty is
    // checked as its file would be and its bytes (those its file would hold) put in inMemory[i],
    // which the call sizes as chunks; no file is made for it. Only a location that
    // recoversIntoMemory takes empty destinations; the others write every chunk to its file.
    virtual bool recoversIntoMemory() const { return false; }
    virtual std::vector<int32_t> recoverChunksIntoMemory(const std::vector<Chunk>& chunks,
                                                         const std::vector<FilePath>& destinations,
                                                         std::vector<std::string>& inMemory,
                                                         ChunkTransferProgress* progress) {
        inMemory.assign(chunks.size(), std::string());
        return recoverChunks(chunks, destinations, progress);
    }
    // 23, 24: whether records exist for this location.
    virtual bool hasChunk(const Chunk& chunk) = 0;
    virtual bool hasChunksOfFile(const WatchedFileRun& run) = 0;
    // 25: bytes the location can still take; the backup manager does not back up to one that
    // reports 0.
    virtual uint64_t getFreeSpace() = 0;
    // 26: fetches what the location really holds and brings the records into line.
    virtual void refreshFullFilesList(ActivityAndProgressCallback* progress) = 0;
    // 27: the same with a list received by other means; refused by locations that need paths.
    virtual void applyExternalChunkList(const std::vector<Chunk>& chunks) = 0;
    // 28
    virtual TimeStamp getTimeOfLastFullFilesList() = 0;
    // 29
    virtual bool isCacheRefreshDue() = 0;
    // 30: the synchro status: the records match what the location holds.
    virtual bool isInSync() = 0;
    // 31: requests a refresh at the next opportunity.
    virtual void setDoCacheRefresh() = 0;
    // 32, 33, 34: the records only; the location itself is not touched.
    virtual void removeAllChunkRecords() = 0;
    virtual void removeFileRecords(const WatchedFileRun& run) = 0;
    virtual void removeChunkRecord(const Chunk& chunk) = 0;
    // 35: carries out the queued requests addressed to this location.
    virtual void sendOfflineMessages() = 0;
    // 36, 37, 38: a paused location is unavailable to all work until resumed; not persisted.
    virtual void pause() = 0;
    virtual bool isPaused() = 0;
    virtual void resume() = 0;
    // 39: the location was rebuilt from the central server's copy of the location list: its
    // records are untrusted until a full file list was fetched.
    virtual void deSerialisedFromSuperNode() = 0;
    // 40: a NetworkLocality.
    virtual int32_t getNetworkLocality() = 0;

    // backupChunks in steps, for a caller that stores batch after batch (ChunkBatchPipeline):
    // what reads the main database is done here, on the caller's thread; the files are written
    // by the PreparedChunks' stage and made durable and recorded by the StagedChunks' finish.
    // Failures come as backupChunks' do, from the step that meets them. The default stores the
    // batch whole at the stage. versionFiles, empty or element for element with the chunks: the
    // local version files the chunk queue's tests read (an empty path: look it up).
    virtual std::unique_ptr<PreparedChunks> prepareChunks(const std::vector<Chunk>& chunks,
                                                          const std::vector<FilePath>& versionFiles);
    // Both first steps at once.
    std::unique_ptr<StagedChunks> stageChunks(const std::vector<Chunk>& chunks,
                                              ChunkTransferProgress* progress) {
        return prepareChunks(chunks, {})->stage(progress);
    }
    // True when the stage leaves the syncing, indexing and recording to the finish, so that the
    // next batch's writes can overlap them.
    virtual bool stagesBatches() { return false; }
};

} // namespace Velmora
