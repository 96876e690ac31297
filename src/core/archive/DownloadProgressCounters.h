#pragma once
// The counts behind the progress of chunk downloads: chunks and bytes expected (added when chunks
// are queued for download) and received (added as they arrive). Once every expected chunk has
// arrived all four return to 0, so the next download starts from 0 of 0. Each count changes and
// is read in one indivisible step; transfers and the reporting thread use them at once.

#include <atomic>
#include <cstdint>

namespace Velmora {

class DownloadProgressCounters {
public:
    // The estimate when none can be made: all bits set.
    static constexpr uint64_t UNKNOWN_REMAINING_MS = ~uint64_t(0);

    void addExpected(uint32_t chunks, uint64_t bytes) {
        chunksExpected.fetch_add(chunks);
        bytesExpected.fetch_add(bytes);
    }
    // Adds the chunks received; when they reach the chunks expected every count returns to 0.
    void chunkTransferEnded(int count);
    void chunkBytesTransferred(int bytes);

    // Done = chunks received, total = chunks expected, and the remaining time at the given rate:
    // the bytes still expected ÷ the rate × 1000, 0 when nothing more is expected, unknown
    // (all bits set) at a rate of 0.
    void getProgress(uint64_t& done, uint64_t& total, uint64_t& remainingMs, double bytesPerSecond) const;

    uint32_t getChunksExpected() const { return chunksExpected.load(); }
    uint32_t getChunksReceived() const { return chunksReceived.load(); }
    uint64_t getBytesExpected() const { return bytesExpected.load(); }
    uint64_t getBytesReceived() const { return bytesReceived.load(); }

private:
    std::atomic<uint32_t> chunksExpected{0};
    std::atomic<uint32_t> chunksReceived{0};
    std::atomic<uint64_t> bytesExpected{0};
    std::atomic<uint64_t> bytesReceived{0};
};

} // namespace Velmora
