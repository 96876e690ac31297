#pragma once
// The counts behind the progress of chunk downloads: chunks and bytes expected (added when chunks
// are queued for download) and received (added as they arrive). Once every expected chunk has
// arrived all four return to 0, so the next download starts from 0 of 0. Each count changes and
// is read in one indivisible step; transfers and the reporting thread use them at once.

#include "platform/Mutex.h"
#include "platform/Timer.h"

#include <atomic>
#include <cstdint>

namespace Velmora {

class BandwidthMeasure;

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

    // The download activity ("Downloading files") as the user sees it: while reporting is on (the
    // download work fetches from a location), each chunk's end and, at most every 500 ms, the bytes
    // arriving report the chunks done of those expected, the two meters' rate together and the time
    // left into the user interface's current activities. The meters must outlive their use.
    void setMeters(BandwidthMeasure* internet, BandwidthMeasure* local);
    void setReporting(bool on) { reporting.store(on); }
    void report(bool chunkEnded);
    static constexpr uint64_t REPORT_PERIOD_MS = 500;
    // Reports not followed by another within this time leave the list by themselves.
    static constexpr uint64_t REPORT_LAPSE_MS = 10000;

    uint32_t getChunksExpected() const { return chunksExpected.load(); }
    uint32_t getChunksReceived() const { return chunksReceived.load(); }
    uint64_t getBytesExpected() const { return bytesExpected.load(); }
    uint64_t getBytesReceived() const { return bytesReceived.load(); }

private:
    std::atomic<uint32_t> chunksExpected{0};
    std::atomic<uint32_t> chunksReceived{0};
    std::atomic<uint64_t> bytesExpected{0};
    std::atomic<uint64_t> bytesReceived{0};
    std::atomic<BandwidthMeasure*> internetMeter{nullptr};
    std::atomic<BandwidthMeasure*> localMeter{nullptr};
    std::atomic<bool> reporting{false};
    Mutex reportLock;
    Timer reportTimer{REPORT_PERIOD_MS};
};

} // namespace Velmora
