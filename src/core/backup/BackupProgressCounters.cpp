/*
 * Turns backup state into done and total counts that are read through getCounts. The overall count
 * is pulled: each read asks the owner for its file counts and measures them against a stored
 * baseline. A location's count is pushed: the backup pass reports the queue's length and the
 * transfer reports chunks sent, both under globalMutex.
 */
#include "backup/BackupProgressCounters.h"

#include "locations/BackupLocation.h"
#include "platform/Utilities.h"
#include "supernode/BandwidthMeasure.h"

#include <cstdlib>

namespace Velmora {

BackupChunkTransferProgressImpl::BackupChunkTransferProgressImpl(SimpleBackupStatus* owner,
                                                                 BandwidthMeasure* localMeter,
                                                                 BandwidthMeasure* internetMeter)
    : ChunkTransferProgressMultiBWToUI(ActivityType::BACKING_UP_FILES, std::string(), LAPSE_MS, localMeter,
                                       internetMeter),
      owner(owner) {
    resetBaseline();
}

void BackupChunkTransferProgressImpl::resetBaseline() {
    uint32_t files = 0, fully = 0, minimally = 0;
    owner->getSimpleBackupStatus(&files, &fully, &minimally);
    // The units already reached: fully + minimally backed-up files.
    baseline.store(fully + minimally);
    update();
}

void BackupChunkTransferProgressImpl::update() {
    uint32_t files = 0, fully = 0, minimally = 0;
    owner->getSimpleBackupStatus(&files, &fully, &minimally);
    const uint32_t base = baseline.load();
    // With 10 files, 4 fully and 6 minimally backed up at the reset, the baseline is 10 and the
    // count starts at 0 of 10. One more file reaching both levels makes it 2 of 10.
    done.store(fully + minimally - base);
    total.store(2 * files - base);
}

void BackupChunkTransferProgressImpl::getCounts(uint64_t& doneOut, uint64_t& totalOut,
                                                uint64_t& remainingMs) {
    update();
    if (total.load() <= done.load())
        resetBaseline();
    doneOut = done.load();
    totalOut = total.load();
    remainingMs = NO_REMAINING_TIME_ESTIMATE;
}

PerBuddyChunkTransferProgress::PerBuddyChunkTransferProgress(BackupLocation* location,
                                                             std::unique_ptr<BandwidthMeasure> meter)
    : PerBuddyChunkTransferProgress(location->getName(), std::move(meter)) {}

// The base class is initialised before the member, so ownMeter.get() is read while the parameter
// still holds the meter.
PerBuddyChunkTransferProgress::PerBuddyChunkTransferProgress(const std::string& name,
                                                             std::unique_ptr<BandwidthMeasure> ownMeter)
    : ChunkTransferProgressMultiBWToUI(ActivityType::BACKING_UP_FILES_TO, name, LAPSE_MS, ownMeter.get(),
                                       nullptr),
      meter(std::move(ownMeter)) {}

PerBuddyChunkTransferProgress::~PerBuddyChunkTransferProgress() {
    // Called here because the counts and the meter are already gone when the base destructor runs.
    endActivity();
}

void PerBuddyChunkTransferProgress::updateChunksRemaining(uint32_t remaining) {
    FunctionMutexLock lock(globalMutex);
    // After a longest queue of 50, a report of 40 gives 10 done; a report of 60 starts again at 0
    // of 60.
    if (remaining <= maxRemaining) {
        done = maxRemaining - remaining;
    } else {
        maxRemaining = remaining;
        total = remaining;
        done = 0;
    }
}

void PerBuddyChunkTransferProgress::chunksDone(uint32_t count) {
    FunctionMutexLock lock(globalMutex);
    done += count;
    if (done >= total) {
        done = 0;
        total = 0;
    }
}

void PerBuddyChunkTransferProgress::getCounts(uint64_t& doneOut, uint64_t& totalOut, uint64_t& remainingMs) {
    FunctionMutexLock lock(globalMutex);
    doneOut = done;
    totalOut = total;
    remainingMs = NO_REMAINING_TIME_ESTIMATE;
}

uint32_t PerBuddyChunkTransferProgress::getMaxRemaining() const {
    FunctionMutexLock lock(globalMutex);
    return maxRemaining;
}

void ChunkTransferProgressSingleBW::bytesTransferred(int bytes) {
    // A negative count would become a huge unsigned number in the cast, so only positive ones
    // reach the meter.
    if (bytes > 0)
        meter->addBytesAndThrottle(static_cast<uint64_t>(bytes));
}

} // namespace Velmora
