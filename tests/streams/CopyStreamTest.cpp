/*
 * Checks that copyStream moves every byte and reports each block it copied to an optional
 * listener. Memory streams supply full reads, while a stream that delivers only a few bytes at a
 * time shows that a short read does not end the copy.
 */
#include "streams/CopyStream.h"

#include "streams/ChunkTransferProgress.h"
#include "streams/MemoryStreams.h"
#include "streams/Streams.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace Velmora {
namespace {

// Keeps block sizes in order, so a test can compare the exact sequence rather than a total.
class RecordingProgress : public ChunkTransferProgress {
public:
    void transferEnded(int count) override { ended += count; }
    void bytesTransferred(int bytes) override { blocks.push_back(bytes); }
    std::vector<int> blocks;
    int ended = 0;
};

// Delivers at most a few bytes per read, as a network or decrypting source may.
class TricklingInputStream : public InputStream {
public:
    TricklingInputStream(std::string data, uint32_t most) : data(std::move(data)), most(most) {}
    uint64_t getLength() const override { return data.size(); }
    uint32_t read(char* buffer, uint32_t maximum) override {
        // The smallest of the three limits wins. Once position reaches the end the count is 0,
        // which tells the reader that the data is finished.
        uint32_t count = static_cast<uint32_t>(std::min<size_t>({maximum, most, data.size() - position}));
        data.copy(buffer, count, position);
        position += count;
        return count;
    }
    void close() override {}

private:
    std::string data;
    uint32_t most;
    size_t position = 0;
};

std::string patterned(size_t size) {
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i)
        data[i] = static_cast<char>(i * 31 + 7);
    return data;
}

TEST(CopyStreamTest, ReportsEachBlock) {
    struct Case {
        size_t size;
        std::vector<int> blocks;
    };
    // Blocks hold up to 131072 bytes: 300000 is two full ones and 300000 - 262144 = 37856. Empty
    // input reports no block at all.
    const std::vector<Case> cases = {
        {0, {}},
        {1, {1}},
        {131072, {131072}},
        {131073, {131072, 1}},
        {300000, {131072, 131072, 37856}},
    };
    for (const Case& c : cases) {
        std::string data = patterned(c.size);
        MemoryInputStream input(data);
        std::string copied;
        MemoryOutputStream output(&copied);
        RecordingProgress progress;
        copyStream(input, output, &progress);
        EXPECT_EQ(copied, data) << c.size;
        EXPECT_EQ(progress.blocks, c.blocks) << c.size;
        // copyStream leaves announcing the end of the transfer to its caller.
        EXPECT_EQ(progress.ended, 0);
    }
}

TEST(CopyStreamTest, ShortReadsAreCopiedWithoutAListenerToo) {
    std::string data = patterned(10000);
    TricklingInputStream trickling(data, 4096);
    std::string copied;
    MemoryOutputStream output(&copied);
    RecordingProgress progress;
    copyStream(trickling, output, &progress);
    EXPECT_EQ(copied, data);
    // Each short read is reported as its own block; they are not gathered into a full one.
    EXPECT_EQ(progress.blocks, (std::vector<int>{4096, 4096, 1808}));

    TricklingInputStream again(data, 999);
    std::string second;
    MemoryOutputStream secondOutput(&second);
    copyStream(again, secondOutput);
    EXPECT_EQ(second, data);
}

} // namespace
} // namespace Velmora
