#include "backup/BackupProgressCounters.h"

#include "platform/BandwidthMeasure.h"

#include <cstdlib>

namespace Velmora {

BackupChunkTransferProgressImpl::BackupChunkTransferProgressImpl(SimpleBackupStatus* owner) : owner(owner) {
    resetBaseline();
}

void BackupChunkTransferProgressImpl::getFileCounts(uint32_t& files, uint32_t& notBackedUp,
                                                    uint32_t& notFully) {
    uint32_t fully = 0;
    uint32_t minimally = 0;
    files = 0;
    owner->getSimpleBackupStatus(&files, &fully, &minimally);
    notBackedUp = files - minimally;
    notFully = files - fully;
}

void BackupChunkTransferProgressImpl::resetBaseline() {
    uint32_t files = 0;
    uint32_t notBackedUp = 0;
    uint32_t notFully = 0;
    getFileCounts(files, notBackedUp, notFully);
    // The units already reached: fully + minimally backed-up files.
    const int32_t reached = 2 * static_cast<int32_t>(files) -
                            (static_cast<int32_t>(notBackedUp) + static_cast<int32_t>(notFully));
    baseline.store(static_cast<uint32_t>(std::abs(reached)));
    update();
}

void BackupChunkTransferProgressImpl::update() {
    uint32_t files = 0;
    uint32_t fully = 0;
    uint32_t minimally = 0;
    owner->getSimpleBackupStatus(&files, &fully, &minimally);
    const uint32_t base = baseline.load();
    done.store(fully + minimally - base);
    total.store(2 * files - base);
}

void BackupChunkTransferProgressImpl::getProgress(uint64_t& doneOut, uint64_t& totalOut,
                                                  uint64_t& remainingMs) {
    update();
    if (done.load() >= total.load())
        resetBaseline();
    doneOut = done.load();
    totalOut = total.load();
    remainingMs = NO_REMAINING_TIME_ESTIMATE;
}

void PerBuddyChunkTransferProgress::updateChunksRemaining(uint32_t remaining) {
    if (remaining > maxRemaining.load()) {
        maxRemaining.store(remaining);
        total.store(remaining);
        done.store(0);
    } else {
        done.store(maxRemaining.load() - remaining);
    }
}

void PerBuddyChunkTransferProgress::chunkTransferEnded(int count) {
    const uint32_t now = done.fetch_add(static_cast<uint32_t>(count)) + static_cast<uint32_t>(count);
    if (now >= total.load()) {
        done.store(0);
        total.store(0);
    }
}

void PerBuddyChunkTransferProgress::getProgress(uint64_t& doneOut, uint64_t& totalOut,
                                                uint64_t& remainingMs) const {
    doneOut = done.load();
    totalOut = total.load();
    remainingMs = NO_REMAINING_TIME_ESTIMATE;
}

void ChunkTransferProgressSingleBW::bytesTransferred(int bytes) {
    if (bytes > 0)
        meter->addBytesAndThrottle(static_cast<uint64_t>(bytes));
}

} // namespace Velmora
