#include "archive/DownloadProgressCounters.h"

namespace Velmora {

void DownloadProgressCounters::chunkTransferEnded(int count) {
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
    bytesReceived.fetch_add(static_cast<uint64_t>(static_cast<int64_t>(bytes)));
}

void DownloadProgressCounters::getProgress(uint64_t& done, uint64_t& total, uint64_t& remainingMs,
                                           double bytesPerSecond) const {
    done = chunksReceived.load();
    total = chunksExpected.load();
    const uint64_t expected = bytesExpected.load();
    const uint64_t received = bytesReceived.load();
    if (received >= expected)
        remainingMs = 0; // also when more arrived than was expected
    else if (!(bytesPerSecond > 0))
        remainingMs = UNKNOWN_REMAINING_MS;
    else
        remainingMs =
            static_cast<uint64_t>(static_cast<double>(expected - received) / bytesPerSecond * 1000.0);
}

} // namespace Velmora
