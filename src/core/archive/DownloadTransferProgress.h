#pragma once
// One of the archive's two download progress parts: a chunk transfer listener that counts the
// received bytes and chunks in the archive's download counters and on one bandwidth meter, which
// may slow the transfer to the user's download limit. The part for locations on the Internet
// counts on the meter with the user's limit, the other on the meter of local transfers. Without
// a meter the bytes are only counted.

#include "archive/DownloadProgressCounters.h"
#include "streams/ChunkTransferProgress.h"

#include <atomic>

namespace Velmora {

class BandwidthMeasure;

class DownloadTransferProgress : public ChunkTransferProgress {
public:
    explicit DownloadTransferProgress(DownloadProgressCounters& counters) : counters(counters) {}

    // The meter must outlive its use; null: none.
    void setMeter(BandwidthMeasure* bandwidth) { meter.store(bandwidth); }

    void transferEnded(int count) override;
    // The meter's throttling and its hard limit (NetworkException) reach the transfer.
    void bytesTransferred(int bytes) override;

private:
    DownloadProgressCounters& counters;
    std::atomic<BandwidthMeasure*> meter{nullptr};
};

} // namespace Velmora
