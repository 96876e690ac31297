#pragma once
// A disk location in a temporary folder, over the real archive and index, with the helpers that
// look at what it holds: its chunk files, index rows and records.

#include "LocationFixtures.h"
#include "LocationTestSupport.h"

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <vector>

namespace Velmora::Testing {

class DiskLocationTest : public testing::Test {
protected:
    void SetUp() override {
        if (!chunks.haveTool())
            GTEST_SKIP() << "xdelta3 or the wrapper is missing";
        location = std::make_unique<TestDiskLocation>("disk1", toFilePath(chunks.folder("disk")));
    }

    // One single-chunk version for each of `count` files.
    std::vector<Chunk> smallChunks(int count) {
        std::vector<Chunk> out;
        for (int i = 0; i < count; ++i) {
            std::vector<Chunk> version = chunks.archiveVersions(numbered("file", i), 1, 3000 + i * 10);
            out.insert(out.end(), version.begin(), version.end());
        }
        return out;
    }
    uint64_t encodedSize(const Chunk& chunk) { return chunk.getEncodedSize(chunks.keys); }
    size_t chunkFilesOnDisk() {
        size_t count = 0;
        for (auto& entry : std::filesystem::recursive_directory_iterator(location->root.toUTF8()))
            if (entry.is_regular_file() && entry.path().filename() != "index.db")
                ++count;
        return count;
    }
    std::vector<Chunk> records() {
        std::vector<Chunk> out;
        location->listStoredChunks(out, nullptr);
        std::sort(out.begin(), out.end());
        return out;
    }
    std::map<Chunk, FilePath> indexed(const std::vector<Chunk>& of) {
        std::map<Chunk, FilePath> out;
        location->lookupIndexPath(of, out);
        return out;
    }
    static std::vector<Chunk> sorted(std::vector<Chunk> list) {
        std::sort(list.begin(), list.end());
        return list;
    }

    ArchivedChunks chunks;
    RecordingPings pings;
    RecordingChunkListReceiver archive;
    std::unique_ptr<TestDiskLocation> location;
};

} // namespace Velmora::Testing
