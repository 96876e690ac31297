#pragma once
// A backup location for the auto-delete cache's tests: it answers hasChunk from its stored-chunk
// records in STOREDFILES, as every location does, and counts what it was asked. Its directory is
// LocationMap.

#include "platform/Exceptions.h"
#include "support/StubLocation.h"

#include <atomic>
#include <string>
#include <vector>

namespace Velmora::Testing {

class RecordingLocation : public StoredChunksLocation {
public:
    RecordingLocation(const std::string& id, bool fullSync) : id(id), fullSync(fullSync) {
        bindRecords(this->id);
    }

    // What a completed upload leaves: the location's records of the chunks.
    std::vector<Chunk> store(const std::vector<Chunk>& chunks) {
        for (const Chunk& chunk : chunks)
            hold(chunk);
        return chunks;
    }

    uint32_t getType() const override {
        return fullSync ? BACKUP_LOCATION_FILE_SYSTEM : BACKUP_LOCATION_BUDDY;
    }
    UniqueID getUniqueID() const override { return id; }
    std::string getName() const override { return id.toString(); }
    bool isFullSyncMode() override { return fullSync; }
    void listStoredChunks(std::vector<Chunk>& chunks, ProgressCallback*) override {
        records.getChunks(chunks);
    }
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
    bool hasChunk(const Chunk& chunk) override {
        ++chunkTests;
        return StoredChunksLocation::hasChunk(chunk);
    }
    bool hasChunksOfFile(const WatchedFileRun& run) override {
        std::vector<Chunk> chunks;
        records.getChunksOfWatchedFile(run, chunks);
        return !chunks.empty();
    }
    uint64_t getFreeSpace() override { return 1u << 30; }

    std::atomic<int> chunkTests{0};

private:
    UniqueID id;
    bool fullSync;
};

} // namespace Velmora::Testing
