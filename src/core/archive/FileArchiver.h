#pragma once
// FileArchiver: the one object of the version archive. It keeps every version of the user's
// watched files in the local archive (MY_FILES_DIR), whole or as xdelta3 deltas, decodes them
// through the decompression cache, and keeps two running totals: the bytes of the user's own
// chunks that buddies hold, and the bytes of buddies' chunks that this computer holds. The root
// object creates it at start-up and keeps it in `archiver`.
//
// XML form, in Data.xml after the backup manager's and the file watcher's elements:
//   <FileArchiver amountOfMyDataStoredRemotely=".." amountOfOthersDataStoredLocally="..">
//     <DecompressionCache>..</DecompressionCache></FileArchiver>
//
// The archive is used from many threads at once and has no lock over all of it: the totals are
// atomic, the decompression cache and the decoder lock for themselves, the pending downloads have
// their lock, and the free-space figure is read under its own lock.
//
// The road back from the backup locations: a restore registers the versions it needs with the
// pending downloads; the download work (every 5000 ms in the work group "DL") fetches the pending
// chunks location by location into the quarantine; a release pass rebuilds each version once all
// its chunks are there and every earlier version of the file is local; the version then decodes
// like any local one. A version that only its restore wants, whose chunks arrive together, is
// rebuilt as they arrive instead (landArrivedChunks). A location's full chunk list creates the
// records of versions unknown here.

#include "archive/ByteCounter.h"
#include "archive/DecompressionCache.h"
#include "archive/DownloadProgressCounters.h"
#include "archive/DownloadTransferProgress.h"
#include "archive/FileReconstructionException.h"
#include "archive/IRecoverVersions.h"
#include "archive/PendingDownloads.h"
#include "archive/VersionDecoder.h"
#include "locations/FullChunkListReceiver.h"
#include "locations/TemporarilyIgnoreLocation.h"
#include "network/BackupAllowanceRequests.h"
#include "network/ReceivedChunkRequests.h"
#include "platform/Constants.h"
#include "platform/FilePath.h"
#include "platform/Mutex.h"
#include "platform/TimeStamp.h"
#include "runtime/Serialisable.h"
#include "runtime/UniqueID.h"
#include "watch/VersionArchiving.h"
#include "watch/WatchedVersionStore.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace Velmora {

class ActivityAndProgressCallback;
class BackupLocation;
class BandwidthMeasure;
class LocationDirectory;
class NewVersion;
class PartialRestoreFile;
class ProgressCallback;
class RestoredFileBatch;
class Version;
class WatchedFile;
class Work;
class WorkManager;

class FileArchiver : public Serialisable,
                     public IRecoverVersions,
                     public FullChunkListReceiver,
                     public BackupAllowanceRequests,
                     public ReceivedChunkRequests,
                     public VersionArchiving {
public:
    using DecompressionCache = Velmora::DecompressionCache;

    // The room that must stay free on the data volume beyond what is asked for: 50 MiB.
    static constexpr uint64_t FREE_SPACE_MARGIN = 52428800;
    // How long a reading of the free space is used before the disk is asked again.
    static constexpr uint64_t FREE_SPACE_READING_MS = 30000;

    FileArchiver();
    ~FileArchiver() override;
    FileArchiver(const FileArchiver&) = delete;
    FileArchiver& operator=(const FileArchiver&) = delete;

    void serialise(xmlw::XmlStream& x) const override;
    // False, changing nothing, when the element at the cursor is not "FileArchiver". A missing
    // attribute leaves its total as it was; the cache's entries unused for
    // DECOMPRESSION_CACHE_PRUNE_TIME_DAYS days are dropped after reading.
    bool deSerialise(XmlReader* reader) override;

    // --- The archive store ---

    // Stores the watched file's next version: version 0 whole, a later one as a delta against the
    // plain previous version, at a fresh path MY_FILES_DIR/HH/name.xd (through TEMP_DIR when the
    // file is larger than 1 MiB), records it and queues it for backup. FileException "Couldn't
    // open read handle to file" when the file is locked or gone, and also when it changed while it
    // was encoded: the snapshot is then tried again later. A failure leaves no file behind.
    Version archiveNewVersion(WatchedFile& file) override;
    // archiveNewVersion in three steps, for a caller that encodes on other threads: the first and
    // the last use the database and run on the caller's thread, the encoding uses only files and
    // may run on any thread, several at once for different runs. A version dropped before it is
    // recorded removes its stored file.
    std::unique_ptr<NewVersion> prepareNewVersion(WatchedFile& file);
    // The same for a caller that has just counted the run's versions in the transaction it holds
    // open (the snapshotter decides on the count first): the count is not asked for again.
    std::unique_ptr<NewVersion> prepareNewVersion(WatchedFile& file, uint32_t versionCount);
    // checkOpenFile, when given, is asked about the file's read handle as soon as it is open (a
    // test for other writers) and fails the encoding by throwing: the file is opened once for both.
    void encodeNewVersion(NewVersion& version,
                          const std::function<void(int descriptor)>& checkOpenFile = nullptr);
    Version recordNewVersion(NewVersion& version);
    // The same three steps as the snapshotter asks for them, on versions this archive prepared.
    std::unique_ptr<PreparedVersion> prepareVersion(WatchedFile& file, uint32_t versionCount) override;
    void encodeVersion(PreparedVersion& version,
                       const std::function<void(int descriptor)>& checkOpenFile) override;
    Version recordVersion(PreparedVersion& version) override;
    // Stores version 0 again from the watched file, when its stored file has gone and the file is
    // unchanged; true when the version has a stored file afterwards.
    bool rebuildZerothVersion(Version& version) override;

    // --- Decoding and recovery ---

    // Version n's plain content: at the destination, or with an empty one the decompression
    // cache's own file, which the caller only reads. InvalidArgException "Couldn't get version <n>
    // of wf <run>"; Exception "Assertion failed." for a version without a stored file.
    FilePath uncompressWatchedFile(const WatchedFile& file, uint32_t version, const FilePath& destination);
    FilePath uncompressWatchedFile(const WatchedFile& file, uint32_t version);
    // The same into a destination whose folders are made: the version is written beside it and
    // renamed over the old file only once it is whole, so a failure leaves the old file as it was.
    void uncompressWatchedFileTo(const WatchedFile& file, uint32_t version, const FilePath& destination);
    // Writes version n out to the destination with the version's time (RECOVER_FILES_RESET_MTIME).
    // Every failure but an interruption is a RecoveredFileException: code 0 for a FileException,
    // 3 for any other ("Version doesn't exist" for a missing version).
    // With a batch, the checked partial file goes to the batch (with the tag) instead of over the
    // destination: the batch's commit renames it (a failure of that rename is the commit's).
    // known and knownData, when given, are the version's record and local data as the caller has
    // just read them (WatchedFile::getVersion): they are not read again.
    void recoverLocalVersion(const WatchedFile& file, uint32_t version, FilePath destination,
                             ProgressCallback* progress, RestoredFileBatch* batch = nullptr, size_t tag = 0,
                             const Version* known = nullptr, const std::string* knownData = nullptr);
    // True when the local archive can give version n back as it was stored: every stored file of
    // its chain is there and decodes to what the records say (the result stays in the
    // decompression cache). False for a missing or damaged copy; an interruption passes out.
    bool isLocalVersionIntact(const WatchedFile& file, uint32_t version);
    // The version's stored file. InvalidArgException "Couldn't get version <n> of wf <run>";
    // Exception "Caught trying to access file with no local cache" when it has none.
    static FilePath getLocalVersionFile(const WatchedFile& file, uint32_t version);

    // --- Data accounting ---
    uint64_t getAmountOfMyDataStoredRemotely() const { return amountOfMyDataStoredRemotely.get(); }
    uint64_t getAmountOfOthersDataStoredLocally() const { return amountOfOthersDataStoredLocally.get(); }
    void addAmountOfMyDataStoredRemotely(uint64_t bytes) override { amountOfMyDataStoredRemotely.add(bytes); }
    void addAmountOfOthersDataStoredLocally(uint64_t bytes) { amountOfOthersDataStoredLocally.add(bytes); }
    // Taking more than the total leaves 0 and logs "..decremented below zero".
    void removeAmountOfMyDataStoredRemotely(uint64_t bytes);
    void removeAmountOfOthersDataStoredLocally(uint64_t bytes);
    // Sets the user's data held by buddies to the sum of the stored-chunk sizes recorded for the
    // buddy locations among them (disks and the cloud store do not count against the allowance).
    void _checkAmountOfMyDataStoredRemotely(LocationDirectory& locations);
    // The user's backup allowance (MB × 1 MiB) less the bytes buddies hold; 0, with the warning
    // "I have exceeded my backup allowance", when they hold more.
    uint64_t getRemainingBackupAllowance() const override;
    // The shared space lent to buddies less the bytes held for them; 0, with the warning "My
    // shared space limit has been exceeded", when more is held.
    uint64_t getRemainingSharedSpace() const;

    // True when the bytes and the 50 MiB margin fit in the free space of DATA_ROOT_DIR's volume,
    // read at most every 30 s. A shortage queues the running-out-of-disk-space warning with the
    // volume's mount point. A failed reading is thrown.
    bool checkFreeDiskSpace(uint64_t bytes) override;
    // Where the free space comes from; tests give their own figures. Null restores the disk.
    using FreeSpaceReader = std::function<uint64_t(const FilePath&)>;
    void setFreeSpaceReader(FreeSpaceReader reader);

    // --- Chunks that buddies store here ---

    // True when the bytes fit both the free disk space (with its margin) and the shared space
    // that remains for buddies. The sender takes no part in the decision.
    bool canAcceptReceivedData(UniqueID sender, uint64_t bytes) override;
    // OTHER_PEOPLES_FILES_DIR/<owner>: the owner is a validated identifier, so its folder is always
    // one level below the share. InvalidArgException "Received chunk has no owner" for the empty
    // identifier of an unfilled record.
    static FilePath getReceivedChunkFolder(const UniqueID& owner);

    // Moves a received chunk file, as it arrived (encrypted and signed by its owner), to a fresh
    // path OTHER_PEOPLES_FILES_DIR/<owner>/HH/name, records it in RECEIVEDFILES with that path and
    // size, and counts the size as others' data held here. The file's name never comes from the
    // chunk: the owner folder is named from the validated owner and the rest is made here. A
    // failure to make the folder, move the file or read its size passes out with no row and
    // nothing counted; a failure to record the row removes the moved file again. A chunk saved
    // again replaces its row, and the file it replaces goes once the row is committed.
    void saveReceivedChunk(const FilePath& received, const Chunk& chunk) override;
    // saveReceivedChunk for a whole request's files at once, element for element, in the caller's
    // transaction: every file's data is flushed before the first move and each folder once after
    // the last (not three flushes for every chunk, one after another). A file that cannot be moved
    // or recorded fails the call (its FileException or the row's failure) once the files moved and
    // not recorded are removed again; the caller rolls its transaction back.
    void saveReceivedChunks(const std::vector<FilePath>& received, const std::vector<Chunk>& chunks) override;
    // True when the chunk is recorded; then the size (when asked) is its stored file's.
    bool findReceivedChunk(const Chunk& chunk, uint64_t* storedSize = nullptr) const override;
    // The chunk's stored file. Exception "Cannot recover receieved version <chunk> as it doesn't
    // exist" for a chunk not recorded here.
    FilePath getReceivedChunkFile(const Chunk& chunk) const;
    std::vector<bool> findReceivedChunks(const std::vector<Chunk>& chunks,
                                         std::vector<ActualFile>& stored) const override;
    // The owner's rows one at a time; the iterator holds the thread's session until destroyed.
    ChunkDBIterator getReceivedChunksOfOwner(UniqueID owner) const override;
    // Appends the owner's chunks and, element for element, their stored files and sizes.
    void listReceivedChunksOfOwner(UniqueID owner, std::vector<Chunk>& chunks,
                                   std::vector<ActualFile>& files) const;

    // Deleting received chunks: their rows 200 to a transaction, then their files (after the
    // caller's commit when the caller has a transaction open), each file's size taken from the
    // others' data held here. A listed chunk that is not recorded is skipped with the level-3 line
    // "Was asked to delete an unknown version".
    void deleteReceivedChunks(const std::vector<Chunk>& chunks) override;
    // Every chunk of each run.
    void deleteReceivedFiles(const std::vector<WatchedFileRun>& runs) override;
    // Every chunk of the owner.
    void deleteAllReceivedData(const UniqueID& owner) override;

    // The number of the owner's chunks held here, and the bytes they take.
    uint64_t getOtherPersonsSpaceUsed(const UniqueID& owner, uint32_t& chunkCount) const;
    // The owners of the chunks held here, each once.
    std::vector<UniqueID> getBuddiesWithStoredData() const;
    // Sets the others' data held here to the sum of the stored sizes in RECEIVEDFILES. A database
    // failure passes out and leaves the total as it was.
    void _checkAmountOfOthersDataStoredLocally();
    // The records of the chunks held here.
    const WatchedVersionStore& getReceivedChunkStore() const { return receivedFiles; }

    // --- Restoring versions from the backup locations ---

    PendingDownloads& getPendingDownloads() { return pendingDownloads; }
    const WatchedVersionStore& getQuarantineStore() const { return quarantineStore; }
    // Joins the quarantined chunk files of the version into a new stored file in MY_FILES_DIR
    // (".xd"), checks it against the version's CHECKDELTA, records it as the version's FILEDATA
    // and marks the pending download rebuilt. Every failure is a FileReconstructionException with
    // the version, the pending download then marked failed, the archive unchanged and the joined
    // plaintext deleted; an interruption and failures to move or record the file pass on.
    void recoverVersion(const WatchedFile& file, Version& version, const ChunkMap& chunks,
                        const ChunkFileMap& files) override;
    // The same in steps, for a pass that joins several versions at once. A failure of the checks
    // made here marks the pending download failed, as recoverVersion does; null for no chunks.
    std::unique_ptr<PreparedRebuild> prepareRebuild(const WatchedFile& file, Version& version,
                                                    const ChunkMap& chunks,
                                                    const ChunkFileMap& files) override;
    void discardChunk(const Chunk& chunk) override;
    // Moves a chunk file fetched from a location into QUARANTINE_DIR and records it. A chunk that
    // is already quarantined (another location sent it too) is not taken twice: the file is
    // deleted and the line about several backup copies logged.
    void putChunkInQuarantine(const Chunk& chunk, const FilePath& received);
    // The same for the files of a batch received together (received[i] holds chunks[i]), their
    // rows written in one transaction. A file that cannot be moved leaves its chunk out; the
    // first such failure is thrown after the others are recorded.
    void putChunksInQuarantine(const std::vector<Chunk>& chunks, const std::vector<FilePath>& received);
    // A chunk that arrived from a location: in its file, or, when file is empty, its bytes as the
    // location checked them.
    struct ArrivedChunk {
        FilePath file;
        std::string bytes;
    };
    // What the download does with a batch's chunks (received[i] holds chunks[i]). A version whose
    // chunks all came in the batch, and that only the restore that asked for it wants
    // (PendingDownloads::takesRebuiltAside), is rebuilt from them at once on a few threads and
    // handed to that restore; their files are deleted and a failure is that restore's, told
    // through the version's status. Such a version's chunks would leave the quarantine as soon as
    // it was rebuilt, and a restore killed before writing it fetches it again: the quarantine's
    // moves, flushes and rows would buy nothing. Everything else goes into the quarantine
    // (putChunksInQuarantine, whose failure passes out once the rebuilds have ended), a chunk that
    // arrived in memory written to a file first; one that cannot be written fails its restore.
    void landArrivedChunks(const std::vector<Chunk>& chunks, std::vector<ArrivedChunk>& received);
    // One release pass (activity 25 on the callback); failures replaces its content with the
    // versions whose rebuild failed. True when a version was handed to the rebuild. An empty
    // quarantine returns false at once.
    bool checkQuarantineFilesForRelease(std::vector<FileReconstructionException>& failures,
                                        const uint32_t* timeLimitMs, ActivityAndProgressCallback* progress);
    // Keeps the chunks still needed: not in quarantine (row of any kind) nor on their way into it,
    // and of a version that is unknown here or has no local data; the unknown ones first, each
    // group in its order.
    void filterChunksToDownload(std::vector<Chunk>& chunks);
    // Whether the chunk arrived in a batch that is still landing.
    bool isArriving(const Chunk& chunk);

    // --- The download work ---

    static constexpr int64_t DOWNLOAD_PERIOD_MS = 5000;

    // Where the locations are found; null: none. Set before the thread starts.
    void setLocationDirectory(LocationDirectory* directory) { locations = directory; }
    // The meters of Internet and of local downloads; null: bytes are only counted.
    void setDownloadMeters(BandwidthMeasure* internet, BandwidthMeasure* local);
    // Schedules the download work on the manager; stopThread takes it off again (and the
    // destructor does).
    void startThread(WorkManager& manager);
    void stopThread();
    // Makes the download work due at once, so that a restore that has just asked for chunks does
    // not wait out the period before the first pass; nothing while the work is not scheduled.
    void downloadSoon();
    // One download pass: sweeps over all locations while any of them delivered something.
    void _downloadPendingChunks();
    class ArrivingChunks;
    // One location's turn; received is set when chunks arrived. With arriving, what arrived is
    // put into the quarantine there, while the pass goes on; without, before the call returns.
    void _downloadFromLocation(BackupLocation* location, bool& received, ArrivingChunks* arriving = nullptr);
    // The activity "waiting for a location": while chunks are pending, shown with the names of the
    // locations not available now that hold some of them (none known: no item); removed otherwise.
    // Called on the download work's thread only.
    void showWaitingForLocations(bool waiting);
    // Fetches the chunks into quarantine (with arriving, hands them to it); returns those that
    // arrived.
    std::vector<Chunk> _recoverChunksFromLocation(BackupLocation* location, const std::vector<Chunk>& chunks,
                                                  ArrivingChunks* arriving = nullptr);
    DownloadTransferProgress& getInternetDownloadProgress() { return internetDownloads; }
    DownloadTransferProgress& getLocalDownloadProgress() { return localDownloads; }

    // --- A location's full chunk list ---

    // The lists are emptied, removedChunks once the backup status was refreshed.
    void receiveFullChunkList(std::vector<Chunk>& liveChunks, std::vector<Chunk>& newChunks,
                              std::vector<Chunk>& removedChunks, BackupLocation& location,
                              ActivityAndProgressCallback* progress) override;
    // The new chunks whose version is not known here.
    void findChunksOfUnknownVersions(const std::vector<Chunk>& newChunks, std::vector<Chunk>& unknown);
    // Placeholder quarantine rows for the chunks, then a records-only release pass that creates
    // their watched files and versions (without local data) and removes the placeholders. Both
    // lists are emptied.
    void createRecordsForChunks(std::vector<Chunk>& liveChunks, std::vector<Chunk>& unknown,
                                ActivityAndProgressCallback* progress);
    // The backup location collection's record of ignored locations, emptied when a list shows
    // that chunks went missing; null: none.
    void setBackupIgnoredLocations(TemporarilyIgnoreLocation* ignored) { backupIgnoredLocations = ignored; }

    // --- The archive's parts ---
    DecompressionCache& getDecompressionCache() { return decompressionCache; }
    VersionDecoder& getDecoder() { return decoder; }
    TemporarilyIgnoreLocation& getIgnoredLocations() { return ignoredLocations; }
    DownloadProgressCounters& getDownloadProgress() { return downloadProgress; }

    // --- The delta tool and the archive's files (no object needed) ---
    static std::wstring getXdeltaFlushOption();
    static void compressDelta(FilePath file, FilePath reference, FilePath output);
    static void compressWhole(FilePath file, FilePath output);
    static void decompressDelta(FilePath stored, FilePath reference, FilePath output);
    static void decompressWhole(FilePath stored, FilePath output);
    static FilePath getArchiveFilePath(const FilePath& watchedFile, uint32_t version);
    static void copyFile(const FilePath& from, const FilePath& to);

private:
    // The version decoded into a partial file beside the destination (its folders made), checked
    // against its record and given the old file's mode and owner; not yet renamed. With a batch,
    // the partial file is the batch's and its writeback is started. The versions are read through
    // run, the file's. The record, when given, is the version's as its caller read it, checked
    // against instead of being read again.
    std::unique_ptr<PartialRestoreFile> decodeBeside(const WatchedFile& file, DecodableRun& run,
                                                     uint32_t version, const FilePath& destination,
                                                     RestoredFileBatch* batch = nullptr,
                                                     const Version* record = nullptr);
    // Whether the chunk has a quarantine row whose file is there.
    bool isQuarantinedWithFile(const Chunk& chunk);
    // One version of landArrivedChunks: rebuilt from the chunks as they arrived (kept holds those
    // that came in memory), whose files it deletes. Its restore hears how it went through the
    // version's status, a failure with why; nothing passes out.
    void rebuildOnArrival(const WatchedFile& file, Version& version, const ChunkMap& chunks,
                          const ChunkFileMap& files, const ChunkBytesMap& kept);
    class DownloaderWork;

    class Rebuild;

    TemporarilyIgnoreLocation ignoredLocations;
    Mutex freeSpaceMutex;
    uint64_t freeDiskSpace = 0;
    TimeStamp freeSpaceReadAt{0};
    FreeSpaceReader freeSpaceReader;
    ByteCounter amountOfMyDataStoredRemotely;
    ByteCounter amountOfOthersDataStoredLocally;
    DecompressionCache decompressionCache;
    VersionDecoder decoder;
    DownloadProgressCounters downloadProgress;
    // The item of the waiting activity last shown by the download work.
    std::string waitingForItem;
    WatchedVersionStore receivedFiles{RECEIVEDFILES_TABLE_NAME};

    void _deleteReceivedChunkRecords(const std::vector<Chunk>& chunks, const std::vector<ActualFile>& files);

    DownloadTransferProgress internetDownloads{downloadProgress};
    DownloadTransferProgress localDownloads{downloadProgress};
    PendingDownloads pendingDownloads{this};
    WatchedVersionStore quarantineStore{QUARANTINE_TABLE_NAME};
    LocationDirectory* locations = nullptr;
    TemporarilyIgnoreLocation* backupIgnoredLocations = nullptr;
    WorkManager* workManager = nullptr;
    // The chunks that arrived and are being put into the quarantine (ArrivingChunks).
    std::mutex quarantiningLock;
    std::set<Chunk> quarantining;
    // Guards downloaderWork against a restore's downloadSoon on another thread.
    std::mutex downloaderLock;
    Work* downloaderWork = nullptr;
};

// The one archive of the program; null until the root object has created it.
extern FileArchiver* archiver;

} // namespace Velmora
