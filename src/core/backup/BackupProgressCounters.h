#pragma once
// The counts behind the backup progress that the user interface shows:
//   BackupChunkTransferProgressImpl  "Backing up files": how far the watched files as a whole have
//                                    moved towards being backed up since the count last started
//   PerBuddyChunkTransferProgress    "Backing up files to" a location: how far one location's send
//                                    has worked through its queue
//   ChunkTransferProgressSingleBW    the per-chunk listener that feeds one bandwidth meter
// The backup manager owns the first and one of the second for each location it sends to. Both
// report to the user interface through their listeners (ChunkTransferProgressMultiBW). The
// transfer threads and the reporting thread use the counts at once; they change under globalMutex.

#include "backup/ChunkTransferProgressMultiBW.h"
#include "streams/ChunkTransferProgress.h"
#include "supernode/BandwidthMeasure.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace Velmora {

class BackupLocation;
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
// baseline; once everything counted is reached the count starts again from 0. Reported as
// activity 1 with an empty item, lapsing 10000 ms after the last report.
class BackupChunkTransferProgressImpl : public ChunkTransferProgressMultiBWToUI {
public:
    static constexpr uint64_t LAPSE_MS = 10000;

    // The owner must outlive the object. The baseline is taken at once. The meters (not owned,
    // either may be null) are the local-network and the Internet upload meters.
    explicit BackupChunkTransferProgressImpl(SimpleBackupStatus* owner,
                                             BandwidthMeasure* localMeter = nullptr,
                                             BandwidthMeasure* internetMeter = nullptr);

    void getCounts(uint64_t& done, uint64_t& total, uint64_t& msRemaining) override;
    // done and total units since the last reset, and no remaining-time estimate.
    void getProgress(uint64_t& done, uint64_t& total, uint64_t& remainingMs) {
        getCounts(done, total, remainingMs);
    }
    // The overall count follows the files, not the chunks: per-chunk reports change nothing.
    void chunksDone(uint32_t) override {}
    void bytesDone(uint32_t) override {}
    void chunkTransferEnded(int) {}
    void chunkBytesTransferred(int) {}

    void resetBaseline();
    void update();

    uint32_t getDone() const { return done.load(); }
    uint32_t getTotal() const { return total.load(); }
    uint32_t getBaseline() const { return baseline.load(); }

private:
    SimpleBackupStatus* owner;
    std::atomic<uint32_t> total{0};
    std::atomic<uint32_t> done{0};
    std::atomic<uint32_t> baseline{0};
};

// One location's send, counted in chunks against the longest queue seen since it last grew.
// Reported as activity 2 with the location's name, lapsing 10000 ms after the last report; its
// first listener measures on the record's own meter.
class PerBuddyChunkTransferProgress : public ChunkTransferProgressMultiBWToUI {
public:
    static constexpr uint64_t LAPSE_MS = 10000;

    // Takes the meter (null: none); the item is the location's name.
    PerBuddyChunkTransferProgress(BackupLocation* location, std::unique_ptr<BandwidthMeasure> meter);
    PerBuddyChunkTransferProgress(const std::string& name, std::unique_ptr<BandwidthMeasure> meter);
    // A record without a meter or a name.
    PerBuddyChunkTransferProgress() : PerBuddyChunkTransferProgress(std::string(), nullptr) {}
    ~PerBuddyChunkTransferProgress() override;

    // The number of chunks in the location's queue now: a longer queue than before starts the
    // count again at 0 of that many; a shorter one counts what went as done.
    void updateChunksRemaining(uint32_t remaining);
    // Chunks sent; once done reaches total both return to 0.
    void chunksDone(uint32_t count) override;
    void bytesDone(uint32_t) override {}
    void chunkTransferEnded(int count) { chunksDone(static_cast<uint32_t>(count > 0 ? count : 0)); }
    void getCounts(uint64_t& done, uint64_t& total, uint64_t& msRemaining) override;
    void getProgress(uint64_t& doneOut, uint64_t& totalOut, uint64_t& remainingMs) {
        getCounts(doneOut, totalOut, remainingMs);
    }

    uint32_t getMaxRemaining() const;

private:
    std::unique_ptr<BandwidthMeasure> meter;
    uint32_t maxRemaining = 0; // these three under globalMutex
    uint32_t total = 0;
    uint32_t done = 0;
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
