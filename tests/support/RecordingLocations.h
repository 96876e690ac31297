#pragma once
// Backup locations for the auto-delete cache's tests: a location that answers hasChunk from its
// stored-chunk records in STOREDFILES, as every location does, and records what it was asked;
// and a directory of locations, in id order.

#include "database/WatchedVersionStore.h"
#include "locations/BackupLocation.h"
#include "locations/LocationDirectory.h"
#include "runtime/Exceptions.h"

#include <atomic>
#include <map>
#include <string>
#include <vector>

namespace Velmora::Testing {

class RecordingLocation : public BackupLocation {
public:
    RecordingLocation(const std::string& id, bool fullSync)
        : id(id), fullSync(fullSync), records(id, "STOREDFILES") {}

    // What a completed upload leaves: the location's records of the chunks.
    std::vector<Chunk> store(const std::vector<Chunk>& chunks) {
        for (const Chunk& chunk : chunks)
            records.putChunk(chunk);
        return chunks;
    }

    void serialise(xmlw::XmlStream&) const override {}
    bool deSerialise(XmlReader*) override { return false; }
    uint32_t getType() const override {
        return fullSync ? BACKUP_LOCATION_FILE_SYSTEM : BACKUP_LOCATION_BUDDY;
    }
    UniqueID getUniqueID() const override { return id; }
    std::string getName() const override { return id.toString(); }
    bool isAvailable() override { return true; }
    bool isConnecting(int32_t*) override { return false; }
    bool isConnected() override { return true; }
    void connect() override {}
    bool isFullSyncMode() override { return fullSync; }
    void listStoredChunks(std::vector<Chunk>& chunks, ProgressCallback*) override {
        records.getChunks(chunks);
    }
    void listFiles(std::vector<ListFilesItem>&, ProgressCallback*) override {}
    uint64_t getStoredChunksSize(uint32_t& count) override {
        return static_cast<uint64_t>(records.getStoredChunksSize(count));
    }
    void deleteFiles(const std::vector<WatchedFileRun>&, ProgressCallback*) override {}
    void deleteChunks(const std::vector<Chunk>&, ProgressCallback*) override {}
    void deleteAllChunks() override {}
    void deleteStorage() override {}
    std::vector<Chunk> backupChunks(const std::vector<Chunk>& chunks, ChunkTransferProgress*) override {
        return store(chunks);
    }
    void getMaxSendLimits(uint32_t& bytes, uint32_t& chunks) override {
        bytes = 1u << 30;
        chunks = 1000;
    }
    void getPingTimeouts(uint64_t& onlineMs, uint64_t& offlineMaxMs) override {
        onlineMs = 60000;
        offlineMaxMs = 60000;
    }
    std::vector<int32_t> recoverChunks(const std::vector<Chunk>& chunks, const std::vector<FilePath>&,
                                       ChunkTransferProgress*) override {
        return std::vector<int32_t>(chunks.size(), CHUNK_NOT_HELD);
    }
    bool hasChunk(const Chunk& chunk) override {
        ++chunkTests;
        return records.hasChunk(chunk);
    }
    bool hasChunksOfFile(const WatchedFileRun& run) override {
        std::vector<Chunk> chunks;
        records.getChunksOfWatchedFile(run, chunks);
        return !chunks.empty();
    }
    uint64_t getFreeSpace() override { return 1u << 30; }
    void refreshFullFilesList(ActivityAndProgressCallback*) override {}
    void applyExternalChunkList(const std::vector<Chunk>&) override {}
    TimeStamp getTimeOfLastFullFilesList() override { return TimeStamp(0); }
    bool isCacheRefreshDue() override { return false; }
    bool isInSync() override { return true; }
    void setDoCacheRefresh() override {}
    void removeAllChunkRecords() override { records.deleteAll(); }
    void removeFileRecords(const WatchedFileRun& run) override { records.deleteChunksOfWatchedFile(run); }
    void removeChunkRecord(const Chunk& chunk) override { records.deleteChunk(chunk); }
    void sendOfflineMessages() override {}
    void pause() override {}
    bool isPaused() override { return false; }
    void resume() override {}
    void deSerialisedFromSuperNode() override {}
    int32_t getNetworkLocality() override { return NETWORK_LOCALITY_LOCAL_DISK; }

    std::atomic<int> chunkTests{0};

private:
    UniqueID id;
    bool fullSync;
    LocationWatchedVersionStore records;
};

class RecordingDirectory : public LocationDirectory {
public:
    void add(BackupLocation* location) { locations[location->getUniqueID()] = location; }
    void remove(BackupLocation* location) { locations.erase(location->getUniqueID()); }

    BackupLocation* getLocation(const UniqueID& id) override {
        auto found = locations.find(id);
        return found == locations.end() ? nullptr : found->second;
    }
    void getBackupLocations(std::vector<BackupLocation*>& out) override {
        for (auto& entry : locations)
            out.push_back(entry.second);
    }
    void getFullSyncLocations(std::vector<BackupLocation*>& out) override {
        for (auto& entry : locations)
            if (entry.second->isFullSyncMode())
                out.push_back(entry.second);
    }

private:
    std::map<UniqueID, BackupLocation*> locations;
};

} // namespace Velmora::Testing
