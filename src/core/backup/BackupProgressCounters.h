#pragma once
// The counts behind the backup progress that the user interface shows:
//   BackupChunkTransferProgressImpl  "Backing up files": how far the watched files as a whole have
//                                    moved towards being backed up since the count last started
//   PerBuddyChunkTransferProgress    "Backing up files to" a location: how far one location's send
//                                    has worked through its queue
//   ChunkTransferProgressSingleBW    the per-chunk listener that feeds one bandwidth meter
// The backup manager owns the first, builds the second for each location it sends to, and reports
// both to the user interface. The transfer threads and the reporting thread use the counts at
// once; each count is read and written in one indivisible step.

#include "backup/ChunkTransferProgress.h"

#include <atomic>
#include <cstdint>

namespace Velmora {

class BandwidthMeasure;

// Every progress report whose remaining time cannot be estimated: all bits set.
inline constexpr uint64_t NO_REMAINING_TIME_ESTIMATE = ~uint64_t(0);

// What the overall backup progress reads of the backup manager: the root directory's counts of
// watched files, of fully backed-up files and of files backed up at least minimally.
class SimpleBackupStatus {
public:
    virtual ~SimpleBackupStatus() = default;
    virtual void getSimpleBackupStatus(uint32_t* files, uint32_t* fullyBackedUp,
                                       uint32_t* minimallyBackedUp) = 0;
};

// Counts backup units: each watched file is worth two, one when it becomes at least minimally
// backed up and one when it becomes fully backed up. What was reached at the last reset is the
// baseline; once everything counted is reached the count starts again from 0.
class BackupChunkTransferProgressImpl {
public:
    // The owner must outlive the object. The baseline is taken at once.
    explicit BackupChunkTransferProgressImpl(SimpleBackupStatus* owner);
    BackupChunkTransferProgressImpl(const BackupChunkTransferProgressImpl&) = delete;
    BackupChunkTransferProgressImpl& operator=(const BackupChunkTransferProgressImpl&) = delete;

    // done and total units since the last reset, and no remaining-time estimate.
    void getProgress(uint64_t& done, uint64_t& total, uint64_t& remainingMs);
    // The overall count follows the files, not the chunks: per-chunk reports change nothing.
    void chunkTransferEnded(int) {}
    void chunkBytesTransferred(int) {}

    void resetBaseline();
    void update();

    uint32_t getDone() const { return done.load(); }
    uint32_t getTotal() const { return total.load(); }
    uint32_t getBaseline() const { return baseline.load(); }

private:
    // files, files not backed up at all, files not fully backed up.
    void getFileCounts(uint32_t& files, uint32_t& notBackedUp, uint32_t& notFully);

    SimpleBackupStatus* owner;
    std::atomic<uint32_t> total{0};
    std::atomic<uint32_t> done{0};
    std::atomic<uint32_t> baseline{0};
};

// One location's send, counted in chunks against the longest queue seen since it last grew.
class PerBuddyChunkTransferProgress {
public:
    PerBuddyChunkTransferProgress() = default;
    PerBuddyChunkTransferProgress(const PerBuddyChunkTransferProgress&) = delete;
    PerBuddyChunkTransferProgress& operator=(const PerBuddyChunkTransferProgress&) = delete;

    // The number of chunks in the location's queue now: a longer queue than before starts the
    // count again at 0 of that many; a shorter one counts what went as done.
    void updateChunksRemaining(uint32_t remaining);
    // Chunks sent; once done reaches total both return to 0.
    void chunkTransferEnded(int count);
    void getProgress(uint64_t& doneOut, uint64_t& totalOut, uint64_t& remainingMs) const;

    uint32_t getMaxRemaining() const { return maxRemaining.load(); }

private:
    std::atomic<uint32_t> maxRemaining{0};
    std::atomic<uint32_t> total{0};
    std::atomic<uint32_t> done{0};
};

// Feeds the bytes of a transfer into one meter, which may slow the transfer to its rate limit.
class ChunkTransferProgressSingleBW : public ChunkTransferProgress {
public:
    // The meter must outlive the object.
    explicit ChunkTransferProgressSingleBW(BandwidthMeasure* meter) : meter(meter) {}
    void transferEnded(int) override {}
    void bytesTransferred(int bytes) override;

private:
    BandwidthMeasure* meter;
};

} // namespace Velmora
