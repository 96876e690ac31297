#pragma once
// The bandwidth-measuring per-chunk transfer listeners, which pass the bytes on to their meters.
//
//   ChunkTransferProgressMultiBW       two listeners, each on a meter of its own (or none), that
//                                      count into their owner and make it report at every chunk
//                                      end and at most every 500 ms while bytes flow
//   ChunkTransferProgressMultiBWToUI   such an owner that reports its counts and the meters'
//                                      summed rate as an activity of the user interface
//
// Every listener here takes calls from several transfer threads at once.

#include "platform/Timer.h"
#include "streams/ChunkTransferProgress.h"
#include "watch/UIProgressCallback.h"

#include <cstdint>
#include <string>

namespace Velmora {

class BandwidthMeasure;

class ChunkTransferProgressMultiBW {
public:
    // One meter's listener. Bytes go to the meter first (which may slow the thread to its rate
    // limit, or throw NetworkException at a hard total limit), then to the owner's count.
    class ChunkProgress : public ChunkTransferProgress {
    public:
        ChunkProgress(ChunkTransferProgressMultiBW* owner, BandwidthMeasure* meter);
        void transferEnded(int count) override;
        void bytesTransferred(int bytes) override;
        BandwidthMeasure* getMeter() const { return meter; }

    private:
        ChunkTransferProgressMultiBW* owner;
        BandwidthMeasure* meter;
        Timer reportTimer; // guarded by globalMutex
    };

    static constexpr uint64_t REPORT_PERIOD_MS = 500;

    // The meters are not owned; either may be null.
    ChunkTransferProgressMultiBW(BandwidthMeasure* meter1, BandwidthMeasure* meter2);
    virtual ~ChunkTransferProgressMultiBW() = default;
    ChunkTransferProgressMultiBW(const ChunkTransferProgressMultiBW&) = delete;
    ChunkTransferProgressMultiBW& operator=(const ChunkTransferProgressMultiBW&) = delete;

    virtual void chunksDone(uint32_t count) = 0;
    virtual void bytesDone(uint32_t bytes) = 0;
    virtual void reportProgress() = 0;

    // Both meters' current rates; a missing meter counts 0.
    uint64_t getTotalBytesPerSecond();

    ChunkProgress first;
    ChunkProgress second;
};

class ChunkTransferProgressMultiBWToUI : public UIProgressCallback, public ChunkTransferProgressMultiBW {
public:
    ChunkTransferProgressMultiBWToUI(ActivityType type, const std::string& item, uint64_t lapseMs,
                                     BandwidthMeasure* meter1, BandwidthMeasure* meter2);

    virtual void getCounts(uint64_t& done, uint64_t& total, uint64_t& msRemaining) = 0;
    // Reports the counts (done no larger than total) with the meters' summed rate.
    void reportProgress() override;
};

} // namespace Velmora
