#pragma once
// Helpers of the location tests: the user's unique strings, chunks of made-up versions, a root
// folder that a test can move, and recording progress sinks.

#include "backup/ChunkTransferProgress.h"
#include "backup/ProgressCallback.h"
#include "locations/BackupStorage.h"
#include "runtime/UniqueString.h"
#include "support/TempDir.h"
#include "watch/Chunk.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace Velmora::Testing {

// Stands in for the user record's counter, under its lock.
class UniqueStrings {
public:
    UniqueStrings() {
        setUniqueStringSource([this] {
            std::lock_guard<std::mutex> guard(lock);
            return generateUniqueString(counter);
        });
    }
    ~UniqueStrings() { setUniqueStringSource(nullptr); }

private:
    uint32_t counter = 0;
    std::mutex lock;
};

// Chunk `index` of version `version` of a run of the given owner and encrypted path.
inline Chunk makeChunk(uint32_t version, uint32_t index, const std::string& owner = "alice",
                       const std::string& path = "enc-path", uint32_t maxChunks = 3, uint32_t size = 1000) {
    WatchedFileRun run(UniqueID(owner), FilePathEncrypted(path), TimeStamp(1000));
    WatchedVersionID id(run, version, TimeStamp(2000 + version), 5000, bytes("chk"), bytes("dlt"), 7000);
    return Chunk(id, index, maxChunks, size);
}

class MovableRoot : public IStorageRootDir {
public:
    explicit MovableRoot(FilePath root) : root(std::move(root)) {}
    FilePath getRootDir() const override { return root; }
    FilePath root;
};

inline FilePath toFilePath(const std::filesystem::path& path) {
    return FilePath(path.string());
}

// Records every report; runs onBytes (which may throw) on each byte report.
class RecordingTransferProgress : public ChunkTransferProgress {
public:
    void transferEnded(int count) override { ended += count; }
    void bytesTransferred(int bytes) override {
        transferred += bytes;
        if (onBytes)
            onBytes();
    }
    int ended = 0;
    uint64_t transferred = 0;
    std::function<void()> onBytes;
};

class RecordingProgress : public ProgressCallback {
public:
    void progress(const ActivityProgress& report) override { reports.push_back(report); }
    void progressUnknown() override { ++unknown; }
    std::vector<ActivityProgress> reports;
    int unknown = 0;
};

} // namespace Velmora::Testing
