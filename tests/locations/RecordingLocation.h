/*
 * Stands in for real backup locations with fixed answers: nothing is stored, connected or in sync,
 * and most calls do nothing. A test sets the stored size and count, hands pointers to its
 * locations to the directory, runs the code under test against that directory, and then reads the
 * two removal lists. Nothing here takes a lock, so calls from several threads at once need care by
 * the test.
 */
#pragma once
// A backup location that holds nothing and records the record removals it is asked for, and a
// directory of such locations: what the consistency checker's tests need of the backup locations.

#include "locations/BackupLocation.h"
#include "locations/LocationDirectory.h"

#include <string>
#include <vector>

namespace Velmora::Testing {

// Removing a record changes neither the stored size nor the count, so a test that wants them to
// fall must set them itself.
class RecordingLocation : public BackupLocation {
public:
    explicit RecordingLocation(std::string id, uint32_t type = BACKUP_LOCATION_FILE_SYSTEM)
        : id(std::move(id)), type(type) {}

    // What getStoredChunksSize reports.
    uint64_t storedBytes = 0;
    uint32_t storedChunks = 0;
    // Both lists keep the order of the calls, and a record removed twice is in its list twice.
    // Deleting files or chunks, or removing all chunk records at once, leaves no trace in them.
    std::vector<Chunk> removedChunkRecords;
    std::vector<WatchedFileRun> removedFileRecords;

    void serialise(xmlw::XmlStream&) const override {}
    bool deSerialise(XmlReader*) override { return false; }
    uint32_t getType() const override { return type; }
    UniqueID getUniqueID() const override { return UniqueID(id); }
    std::string getName() const override { return id; }
    bool isAvailable() override { return false; }
    bool isConnecting(int32_t*) override { return false; }
    bool isConnected() override { return false; }
    void connect() override {}
    bool isFullSyncMode() override { return false; }
    void listStoredChunks(std::vector<Chunk>&, ProgressCallback*) override {}
    void listFiles(std::vector<ListFilesItem>&, ProgressCallback*) override {}
    uint64_t getStoredChunksSize(uint32_t& count) override {
        count = storedChunks;
        return storedBytes;
    }
    void deleteFiles(const std::vector<WatchedFileRun>&, ProgressCallback*) override {}
    void deleteChunks(const std::vector<Chunk>&, ProgressCallback*) override {}
    void deleteAllChunks() override {}
    void deleteStorage() override {}
    std::vector<Chunk> backupChunks(const std::vector<Chunk>&, ChunkTransferProgress*) override { return {}; }
    void getMaxSendLimits(uint32_t& bytes, uint32_t& chunks) override { bytes = chunks = 0; }
    void getPingTimeouts(uint64_t& onlineMs, uint64_t& offlineMaxMs) override { onlineMs = offlineMaxMs = 0; }
    // Gives one status for each chunk, so a caller can match them by position: three chunks give
    // three times CHUNK_NOT_HELD, and an empty list gives an empty result.
    std::vector<int32_t> recoverChunks(const std::vector<Chunk>& chunks, const std::vector<FilePath>&,
                                       ChunkTransferProgress*) override {
        return std::vector<int32_t>(chunks.size(), CHUNK_NOT_HELD);
    }
    bool hasChunk(const Chunk&) override { return false; }
    bool hasChunksOfFile(const WatchedFileRun&) override { return false; }
    uint64_t getFreeSpace() override { return 0; }
    void refreshFullFilesList(ActivityAndProgressCallback*) override {}
    void applyExternalChunkList(const std::vector<Chunk>&) override {}
    TimeStamp getTimeOfLastFullFilesList() override { return TimeStamp(0); }
    bool isCacheRefreshDue() override { return false; }
    bool isInSync() override { return false; }
    void setDoCacheRefresh() override {}
    void removeAllChunkRecords() override {}
    void removeFileRecords(const WatchedFileRun& run) override { removedFileRecords.push_back(run); }
    void removeChunkRecord(const Chunk& chunk) override { removedChunkRecords.push_back(chunk); }
    void sendOfflineMessages() override {}
    void pause() override {}
    bool isPaused() override { return false; }
    void resume() override {}
    void deSerialisedFromSuperNode() override {}
    int32_t getNetworkLocality() override { return NETWORK_LOCALITY_LOCAL_DISK; }

private:
    std::string id;
    uint32_t type;
};

class RecordingLocationDirectory : public LocationDirectory {
public:
    // The pointers are not owned: the locations must outlive their use through the directory, and
    // none may be null, since the lookups call through each without a check.
    std::vector<BackupLocation*> locations;

    BackupLocation* getLocation(const UniqueID& id) override {
        // The first match wins, so of two locations with the same id the later one is never
        // returned. An unknown id gives null.
        for (BackupLocation* location : locations)
            if (location->getUniqueID() == id)
                return location;
        return nullptr;
    }
    void getBackupLocations(std::vector<BackupLocation*>& out) override {
        // Adds to what the caller's list already holds instead of replacing it, as
        // getFullSyncLocations does too.
        out.insert(out.end(), locations.begin(), locations.end());
    }
    void getFullSyncLocations(std::vector<BackupLocation*>& out) override {
        // A RecordingLocation answers false here, so a directory of these alone adds nothing; a
        // test needs a type that overrides isFullSyncMode.
        for (BackupLocation* location : locations)
            if (location->isFullSyncMode())
                out.push_back(location);
    }
};

} // namespace Velmora::Testing
