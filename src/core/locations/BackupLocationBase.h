#pragma once
// BackupLocationBase: what every backup location shares. It keeps the location's stored-chunk
// records (which of the user's chunks the location holds and, for self-managed locations, the
// chunk's file there) in STOREDFILES, or STOREDFILES_TEMP for the drive of an export or import;
// answers every question about them; writes and reads the "BackupLocation" element; brings the
// records into line with what the location really holds (the full file list); carries out the
// deletions that were queued for the location while it could not be reached; and holds the paused
// flag. BackupLocationBaseChunksOnly, the base of buddies, adds how a location that only knows
// which chunks it holds lists them.
//
// XML, one empty element with its attributes in this order:
//   <BackupLocation timeOfLastFullFilesList="<ticks>" type="<type>" synchroStatus="1"
//    doCacheRefresh="0"></BackupLocation>
//
// The flags are single bytes written without a lock: a location is used at once by its backup
// work, the downloader, the ping thread and the front end, and database work uses the calling
// thread's session and transaction.

#include "locations/BackupLocation.h"
#include "watch/WatchedVersionStore.h"

#include <atomic>
#include <memory>

namespace Velmora {

class BackupLocationBase : public BackupLocation {
public:
    // Offline message types that a location carries out.
    static constexpr int32_t OFFLINE_DELETE_FILES = 17;
    static constexpr int32_t OFFLINE_DELETE_ALL_CHUNKS = 18;
    static constexpr int32_t OFFLINE_DELETE_CHUNKS = 19;

    // The records are unbound until selectStoredFilesTable.
    explicit BackupLocationBase(bool synchroStatus);
    ~BackupLocationBase() override;
    BackupLocationBase(const BackupLocationBase&) = delete;
    BackupLocationBase& operator=(const BackupLocationBase&) = delete;

    void serialise(xmlw::XmlStream& x) const override;
    // False, consuming nothing, when the cursor is not at a "BackupLocation" element; false when
    // it lacks "timeOfLastFullFilesList". A missing "synchroStatus" reads as in sync; a missing
    // "doCacheRefresh" leaves the flag as it is. "type" is the collection's business (readType).
    bool deSerialise(XmlReader* reader) override;

    // The "type" of the "BackupLocation" element at the cursor, which is not consumed. False when
    // there is none; InvalidArgException "type field not set!" for an empty or missing value;
    // otherwise its leading decimal digits.
    static bool readType(XmlReader* reader, uint32_t& type);

    bool isAvailable() override;
    void listStoredChunks(std::vector<Chunk>& chunks, ProgressCallback* progress) override;
    void listFiles(std::vector<ListFilesItem>& items, ProgressCallback* progress) override;
    uint64_t getStoredChunksSize(uint32_t& count) override;
    bool hasChunk(const Chunk& chunk) override;
    bool hasChunksOfFile(const WatchedFileRun& run) override;
    void refreshFullFilesList(ActivityAndProgressCallback* progress) override;
    // InvalidArgException "This location doesn't support applying an external chunk list as it
    // requires path information to be stored" for a location that needs paths.
    void applyExternalChunkList(const std::vector<Chunk>& chunks) override;
    TimeStamp getTimeOfLastFullFilesList() override { return TimeStamp(timeOfLastFullFilesList.load()); }
    bool isCacheRefreshDue() override;
    bool isInSync() override { return synchroStatus; }
    void setDoCacheRefresh() override { doCacheRefresh = true; }
    void removeAllChunkRecords() override;
    void removeFileRecords(const WatchedFileRun& run) override;
    void removeChunkRecord(const Chunk& chunk) override;
    // A message is removed once its handler returned; when one throws, it and the later ones
    // stay queued for the next call.
    void sendOfflineMessages() override;
    void pause() override { paused = true; }
    bool isPaused() override { return paused; }
    void resume() override { paused = false; }
    void deSerialisedFromSuperNode() override;

    // 41: binds the records to STOREDFILES_TEMP (true) or STOREDFILES (false) under the location's
    // id; Exception "Assertion failed." for an empty id, the binding unchanged.
    virtual void selectStoredFilesTable(bool temporary);
    // 42: appends what the location really holds, with each chunk's file at the same position
    // (empty paths for chunks-only locations).
    virtual void getLiveChunks(std::vector<Chunk>& chunks, std::vector<FilePath>& paths,
                               ProgressCallback* progress) = 0;
    // 43: a record is useless without the chunk's file at the location.
    virtual bool requiresPathInformation() = 0;
    // 44: the longest age of the last full file list before a refresh is due.
    virtual uint64_t getCacheRefreshTimeoutMs() = 0;

    // The records as bound by selectStoredFilesTable; Exception "Assertion failed." before.
    const LocationWatchedVersionStore& getStoredChunks() const;

protected:
    // One record per chunk with the file at the same position and size 0, in one transaction.
    // Exception "Assertion failed." for lists of different lengths, before anything is written.
    void recordStoredChunks(const std::vector<Chunk>& chunks, const std::vector<FilePath>& paths);
    // The full file list: the live chunks (with their files at the same positions) against the
    // records. New ones are recorded, moved ones rewritten, vanished ones dropped, in one
    // transaction; then the archive is told. Only a completed run marks the location in sync.
    void reconcileStoredFiles(std::vector<Chunk>& chunks, std::vector<FilePath>& paths,
                              ActivityAndProgressCallback* progress);

private:
    std::unique_ptr<LocationWatchedVersionStore> storedChunks;
    std::atomic<int64_t> timeOfLastFullFilesList{0};
    std::atomic<bool> paused{false};
    std::atomic<bool> synchroStatus;
    std::atomic<bool> doCacheRefresh{false};
};

// A location that only knows which chunks the remote side holds, never where: a buddy.
class BackupLocationBaseChunksOnly : public BackupLocationBase {
public:
    using BackupLocationBase::BackupLocationBase;

    // listLiveChunks, then one empty path per chunk added.
    void getLiveChunks(std::vector<Chunk>& chunks, std::vector<FilePath>& paths,
                       ProgressCallback* progress) override;
    bool requiresPathInformation() override { return false; }
    // 45: asks the remote side for the list of this user's chunks it holds.
    virtual void listLiveChunks(std::vector<Chunk>& chunks, ProgressCallback* progress) = 0;
};

} // namespace Velmora
