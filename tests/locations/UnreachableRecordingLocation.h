#pragma once
// A backup location that holds nothing, is out of reach and records the record removals it is
// asked for: what the consistency checker's tests need of the backup locations. Its directory is
// LocationMap.

#include "support/StubLocation.h"

#include <string>
#include <vector>

namespace Velmora::Testing {

class UnreachableRecordingLocation : public StubLocation {
public:
    explicit UnreachableRecordingLocation(std::string id, uint32_t type = BACKUP_LOCATION_FILE_SYSTEM)
        : id(std::move(id)), type(type) {}

    // What getStoredChunksSize reports.
    uint64_t storedBytes = 0;
    uint32_t storedChunks = 0;
    std::vector<Chunk> removedChunkRecords;
    std::vector<WatchedFileRun> removedFileRecords;

    uint32_t getType() const override { return type; }
    UniqueID getUniqueID() const override { return UniqueID(id); }
    std::string getName() const override { return id; }
    bool isAvailable() override { return false; }
    bool isConnected() override { return false; }
    uint64_t getStoredChunksSize(uint32_t& count) override {
        count = storedChunks;
        return storedBytes;
    }
    void getPingTimeouts(uint64_t& onlineMs, uint64_t& offlineMaxMs) override { onlineMs = offlineMaxMs = 0; }
    bool isInSync() override { return false; }
    void removeFileRecords(const WatchedFileRun& run) override { removedFileRecords.push_back(run); }
    void removeChunkRecord(const Chunk& chunk) override { removedChunkRecords.push_back(chunk); }

private:
    std::string id;
    uint32_t type;
};

} // namespace Velmora::Testing
