/*
 * Passes each transfer event on to the shared counters, then has them report, so that the report
 * includes it.
 */
#include "archive/DownloadTransferProgress.h"

#include "supernode/BandwidthMeasure.h"

namespace Velmora {

void DownloadTransferProgress::transferEnded(int count) {
    counters.chunkTransferEnded(count);
    counters.report(true);
}

void DownloadTransferProgress::bytesTransferred(int bytes) {
    // Counted before the meter is called, as the meter may hold up the transfer or throw.
    counters.chunkBytesTransferred(bytes);
    if (BandwidthMeasure* bandwidth = meter.load(); bandwidth && bytes > 0)
        bandwidth->addBytesAndThrottle(static_cast<uint64_t>(bytes));
    counters.report(false);
}

} // namespace Velmora
