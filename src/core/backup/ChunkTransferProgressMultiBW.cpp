/*
 * Turns the bytes reported by transfer threads into throttling, counts and progress reports. A
 * byte report goes through its listener's meter, then to the owner's count, then to a timer check
 * that decides whether the owner reports; a chunk end reports without asking the timer. The user
 * interface variant takes its counts from a subclass and its rate from both meters.
 */
#include "backup/ChunkTransferProgressMultiBW.h"

#include "platform/Utilities.h"
#include "supernode/BandwidthMeasure.h"

namespace Velmora {

ChunkTransferProgressMultiBW::ChunkProgress::ChunkProgress(ChunkTransferProgressMultiBW* owner,
                                                           BandwidthMeasure* meter)
    : owner(owner), meter(meter), reportTimer(REPORT_PERIOD_MS) {}

void ChunkTransferProgressMultiBW::ChunkProgress::transferEnded(int count) {
    // Negative counts become 0, since the cast alone would turn -1 into 4294967295.
    owner->chunksDone(static_cast<uint32_t>(count > 0 ? count : 0));
    owner->reportProgress();
}

void ChunkTransferProgressMultiBW::ChunkProgress::bytesTransferred(int bytes) {
    const uint32_t counted = static_cast<uint32_t>(bytes > 0 ? bytes : 0);
    if (meter)
        meter->addBytesAndThrottle(counted);
    owner->bytesDone(counted);
    bool report = false;
    {
        // Test and reset share one lock, so of two threads that find this listener's timer done
        // only one reports. The report itself runs after the lock is released.
        FunctionMutexLock lock(globalMutex);
        if (reportTimer.isDone()) {
            reportTimer.reset();
            report = true;
        }
    }
    if (report)
        owner->reportProgress();
}

// The listeners' constructors only store the this pointer and call nothing on the unfinished
// owner.
ChunkTransferProgressMultiBW::ChunkTransferProgressMultiBW(BandwidthMeasure* meter1, BandwidthMeasure* meter2)
    : first(this, meter1), second(this, meter2) {}

uint64_t ChunkTransferProgressMultiBW::getTotalBytesPerSecond() {
    uint64_t rate = 0;
    for (BandwidthMeasure* meter : {first.getMeter(), second.getMeter()})
        if (meter)
            rate += meter->getBytesPerSecond();
    return rate;
}

ChunkTransferProgressMultiBWToUI::ChunkTransferProgressMultiBWToUI(ActivityType type, const std::string& item,
                                                                   uint64_t lapseMs, BandwidthMeasure* meter1,
                                                                   BandwidthMeasure* meter2)
    : UIProgressCallback(type, false, item, lapseMs), ChunkTransferProgressMultiBW(meter1, meter2) {}

void ChunkTransferProgressMultiBWToUI::reportProgress() {
    uint64_t done = 0, total = 0, msRemaining = 0;
    getCounts(done, total, msRemaining);
    ActivityProgress report =
        ActivityProgress::of(done, total, std::string(), static_cast<int64_t>(getTotalBytesPerSecond()));
    report.remainingMs = static_cast<int64_t>(msRemaining);
    progress(report);
}

} // namespace Velmora
