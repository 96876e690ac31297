/*
 * Counts what the chunk transfers bring in and turns the counts into the download activity the
 * user sees. A transfer adds its bytes or chunks first and then calls report, which reads the
 * counts through getProgress and the rate from the meters. The counts are separate atomics with no
 * lock over them; the lock in report guards only the timer.
 */
#include "archive/DownloadProgressCounters.h"

#include "supernode/BandwidthMeasure.h"
#include "watch/UIProgressCallback.h"

namespace Velmora {

void DownloadProgressCounters::chunkTransferEnded(int count) {
    // fetch_add returns the value before the addition, so count is added once more. With 10
    // expected, 7 received and a count of 3, received is 10 and the counts start again from 0.
    const uint32_t received =
        chunksReceived.fetch_add(static_cast<uint32_t>(count)) + static_cast<uint32_t>(count);
    if (received >= chunksExpected.load()) {
        chunksExpected.store(0);
        chunksReceived.store(0);
        bytesExpected.store(0);
        bytesReceived.store(0);
    }
}

void DownloadProgressCounters::chunkBytesTransferred(int bytes) {
    // A negative number keeps its sign when widened, so the wrapping addition takes it off: -100
    // on 500 leaves 400.
    bytesReceived.fetch_add(static_cast<uint64_t>(static_cast<int64_t>(bytes)));
}

void DownloadProgressCounters::getProgress(uint64_t& done, uint64_t& total, uint64_t& remainingMs,
                                           double bytesPerSecond) const {
    done = chunksReceived.load();
    total = chunksExpected.load();
    const uint64_t expected = bytesExpected.load();
    const uint64_t received = bytesReceived.load();
    // Tested before the subtraction, which is unsigned and would wrap. With 3,000,000 bytes left
    // at 1,500,000 a second the result is 2000 ms.
    if (received >= expected)
        remainingMs = 0; // also when more arrived than was expected
    else if (!(bytesPerSecond > 0))
        remainingMs = UNKNOWN_REMAINING_MS;
    else
        remainingMs =
            static_cast<uint64_t>(static_cast<double>(expected - received) / bytesPerSecond * 1000.0);
}

void DownloadProgressCounters::setMeters(BandwidthMeasure* internet, BandwidthMeasure* local) {
    internetMeter.store(internet);
    localMeter.store(local);
}

void DownloadProgressCounters::report(bool chunkEnded) {
    if (!reporting.load())
        return;
    UIActivities* activities = getUIActivities();
    if (!activities)
        return;
    {
        FunctionMutexLock lock(reportLock);
        if (!chunkEnded && !reportTimer.isDone())
            return;
        // A chunk's end skips the wait but restarts the timer too, so the next report for bytes
        // alone comes a full period later.
        reportTimer.reset();
    }
    uint64_t rate = 0;
    for (BandwidthMeasure* meter : {internetMeter.load(), localMeter.load()})
        if (meter)
            rate += meter->getBytesPerSecond();
    uint64_t done = 0, total = 0, remainingMs = 0;
    getProgress(done, total, remainingMs, static_cast<double>(rate));
    ActivityProgress progress =
        ActivityProgress::of(done, total, std::string(), rate > 0 ? static_cast<int64_t>(rate) : -1);
    // Unknown and 0 both go out as -1. Less than a millisecond counts as 0 as well: 1 byte left at
    // 2000 bytes a second.
    progress.remainingMs =
        remainingMs == UNKNOWN_REMAINING_MS || remainingMs == 0 ? -1 : static_cast<int64_t>(remainingMs);
    activities->setActivityProgress(ActivityID{ActivityType::DOWNLOADING_FILES, std::string()}, progress,
                                    REPORT_LAPSE_MS);
}

} // namespace Velmora
