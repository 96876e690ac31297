#pragma once
// Helpers of the location tests: the user's unique strings, chunks of made-up versions, a root
// folder that a test can move, and recording progress sinks.

#include "locations/BackupStorage.h"
#include "locations/FileSystemLocationFolder.h"
#include "platform/Exceptions.h"
#include "streams/ChunkTransferProgress.h"
#include "streams/ProgressCallback.h"
#include "streams/UniqueString.h"
#include "support/TempDir.h"
#include "watch/Chunk.h"

#include <algorithm>
#include <atomic>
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

// As RecordingTransferProgress, for transfers that report from several threads at once.
class CountingTransferProgress : public ChunkTransferProgress {
public:
    void transferEnded(int count) override { ended += count; }
    void bytesTransferred(int bytes) override { transferred += static_cast<uint64_t>(bytes); }
    std::atomic<int> ended{0};
    std::atomic<uint64_t> transferred{0};
};

class RecordingProgress : public ProgressCallback {
public:
    void progress(const ActivityProgress& report) override { reports.push_back(report); }
    void progressUnknown() override { ++unknown; }
    std::vector<ActivityProgress> reports;
    int unknown = 0;
};

// Volumes of the test: every folder listed as a mount point is one; paths below it are within it.
class FakeVolumes : public IVolumeInfo {
public:
    uint64_t getFreeDiskSpace(const FilePath& path) override {
        ++freeSpaceCalls;
        if (failFreeSpace)
            THROW_EXCEPTION(FileException("Can't lookup free disk space for path " + path.toUTF8()));
        return freeSpace;
    }
    FilePath getPathWithinVolume(const FilePath& path) override {
        for (const FilePath& mount : mountPoints)
            if (path.isDescendentOf(mount))
                return path.removeAncestor(mount);
        return path;
    }
    bool isDriveRoot(const FilePath& path) override {
        return std::find(mountPoints.begin(), mountPoints.end(), path) != mountPoints.end();
    }
    std::vector<FilePath> mountPoints;
    uint64_t freeSpace = 0;
    bool failFreeSpace = false;
    int freeSpaceCalls = 0;
};

class FakeDrives : public IGetRemovableDrives {
public:
    void getRemovableDrives(std::vector<FilePath>& out) override {
        ++calls;
        out = drives;
    }
    std::vector<FilePath> drives;
    int calls = 0;
};

} // namespace Velmora::Testing
