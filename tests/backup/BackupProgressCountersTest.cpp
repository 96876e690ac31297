#include "backup/BackupProgressCounters.h"

#include "supernode/BandwidthMeasure.h"

#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace Velmora {
namespace {

// The counter keeps a pointer to this object, so a field assigned by a test shows up in the next
// progress read.
struct Status : SimpleBackupStatus {
    // A null pointer means the caller does not want that count, and it is skipped.
    void getSimpleBackupStatus(uint32_t* filesOut, uint32_t* fullyOut, uint32_t* minimallyOut) override {
        if (filesOut)
            *filesOut = files;
        if (fullyOut)
            *fullyOut = fully;
        if (minimallyOut)
            *minimallyOut = minimally;
    }
    uint32_t files = 0, fully = 0, minimally = 0;
};

struct Progress {
    uint64_t done = 0, total = 0, remaining = 0;
};

// Works for both counter classes, which share getProgress but need no common base here. Reading
// can change a counter: finding everything reached is what starts the file count again.
template <class T> Progress progressOf(T& counter) {
    Progress p;
    counter.getProgress(p.done, p.total, p.remaining);
    return p;
}

TEST(BackupProgressTest, FilesCountTwiceFromTheBaselineAndTheCountStartsAgainOnceReached) {
    Status status;
    status.files = 10;
    status.fully = 4;
    status.minimally = 7;
    BackupChunkTransferProgressImpl progress(&status);
    // The baseline is fully plus minimally, 4 + 7 = 11. The total is two units per file less that
    // baseline, 2 * 10 - 11 = 9.
    EXPECT_EQ(progress.getBaseline(), 11u);
    EXPECT_EQ(progress.getTotal(), 9u);
    EXPECT_EQ(progress.getDone(), 0u);

    // A file that was not backed up at all becomes fully backed up: two units.
    status.fully = 5;
    status.minimally = 8;
    Progress p = progressOf(progress);
    EXPECT_EQ(p.done, 2u);
    EXPECT_EQ(p.total, 9u);
    EXPECT_EQ(p.remaining, NO_REMAINING_TIME_ESTIMATE);

    // A new file adds its two units to the total.
    status.files = 11;
    p = progressOf(progress);
    EXPECT_EQ(p.done, 2u);
    // 2 * 11 - 11 = 11, while done stays (5 + 8) - 11 = 2 because the baseline has not moved.
    EXPECT_EQ(p.total, 11u);

    // Everything reached: the count starts again from 0 of 0.
    status.fully = 11;
    status.minimally = 11;
    // Done would be 22 - 11 = 11, equal to the total, so this read moves the baseline up to 22 and
    // leaves 2 * 11 - 22 = 0 to do.
    p = progressOf(progress);
    EXPECT_EQ(p.done, 0u);
    EXPECT_EQ(p.total, 0u);
    EXPECT_EQ(progress.getBaseline(), 22u);

    // Per-chunk reports do not move the count.
    progress.chunkTransferEnded(5);
    progress.chunkBytesTransferred(1000);
    EXPECT_EQ(progressOf(progress).done, 0u);
}

TEST(BackupProgressTest, ALocationsSendCountsAgainstTheLongestQueueSinceItGrew) {
    PerBuddyChunkTransferProgress progress;
    Progress p = progressOf(progress);
    EXPECT_EQ(p.done, 0u);
    EXPECT_EQ(p.total, 0u);
    EXPECT_EQ(p.remaining, NO_REMAINING_TIME_ESTIMATE);

    progress.updateChunksRemaining(50);
    p = progressOf(progress);
    EXPECT_EQ(p.total, 50u);
    EXPECT_EQ(p.done, 0u);
    // A shorter queue keeps the total and turns the difference into done: 50 - 30 = 20.
    progress.updateChunksRemaining(30);
    EXPECT_EQ(progressOf(progress).done, 20u);
    // 80 is above the longest queue so far, 50, so it becomes the new total and the 20 already
    // done are dropped.
    progress.updateChunksRemaining(80);
    p = progressOf(progress);
    EXPECT_EQ(p.total, 80u);
    EXPECT_EQ(p.done, 0u);

    progress.chunkTransferEnded(3);
    EXPECT_EQ(progressOf(progress).done, 3u);
    // Reaching the total empties both counts; the longest queue stays.
    progress.chunkTransferEnded(77);
    // 3 + 77 = 80 meets the total exactly.
    p = progressOf(progress);
    EXPECT_EQ(p.done, 0u);
    EXPECT_EQ(p.total, 0u);
    EXPECT_EQ(progress.getMaxRemaining(), 80u);
}

TEST(BackupProgressTest, OneChunkEndingATotalOfOneEmptiesTheCount) {
    PerBuddyChunkTransferProgress progress;
    progress.updateChunksRemaining(1);
    progress.chunkTransferEnded(1);
    Progress p = progressOf(progress);
    EXPECT_EQ(p.done, 0u);
    EXPECT_EQ(p.total, 0u);
}

// Sums the bytes the meter passes on. The sum is a plain integer, so only one thread at a time may
// feed it.
struct CountingLimit : BandwidthMeasure::TotalLimit {
    bool addBytesAndCheck(uint64_t bytes) override {
        counted += bytes;
        return false;
    }
    uint64_t counted = 0;
};

TEST(BackupProgressTest, TheSingleMeterListenerCountsTheBytesOnItsMeter) {
    CountingLimit limit;
    // The meter points at the limit, so the limit is declared first and outlives it.
    BandwidthMeasure meter(nullptr, &limit);
    ChunkTransferProgressSingleBW listener(&meter);
    listener.bytesTransferred(4096);
    listener.bytesTransferred(100);
    // A chunk end carries a count of chunks, not bytes, so the sum below stays 4096 + 100 = 4196.
    listener.transferEnded(1);
    EXPECT_EQ(limit.counted, 4196u);
    EXPECT_EQ(meter.getThreadCount(), 1u);
}

} // namespace
} // namespace Velmora

namespace Velmora {
namespace {

TEST(BackupProgressTest, EightThreadsOfChunkEndsKeepTheRecordExact) {
    PerBuddyChunkTransferProgress record;
    constexpr uint32_t perThread = 5000;
    // One more than the threads deliver, 40001 against 40000. With an equal total the last chunk
    // end would empty both counts and a lost update could not be told from a finished run.
    record.updateChunksRemaining(8 * perThread + 1);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (uint32_t i = 0; i < perThread; ++i)
                record.first.transferEnded(1);
        });
    // All threads must be joined before the read, or done could still be rising.
    for (std::thread& thread : threads)
        thread.join();
    Progress p = progressOf(record);
    EXPECT_EQ(p.done, 8u * perThread);
    EXPECT_EQ(p.total, 8u * perThread + 1);
    record.first.transferEnded(1);
    p = progressOf(record);
    EXPECT_EQ(p.total, 0u);
    // Done at 0 of 0 until the queue grows beyond the longest seen.
    record.updateChunksRemaining(10);
    EXPECT_EQ(progressOf(record).total, 0u);
    // 40002 is one above the longest queue seen, 40001, so counting starts again; the 10 before it
    // was not.
    record.updateChunksRemaining(8 * perThread + 2);
    EXPECT_EQ(progressOf(record).total, 8u * perThread + 2);
}

// The listener's reports as the user interface's list receives them.
struct LastReport : UIActivities {
    void setActivityProgress(const ActivityID& id, const ActivityProgress& p, uint64_t lapse) override {
        std::lock_guard<std::mutex> guard(lock);
        last[id] = p;
        lapses[id] = lapse;
        ++reports;
    }
    void setActivityProgressUnknown(const ActivityID&, uint64_t) override {}
    void removeActivity(const ActivityID& id) override {
        std::lock_guard<std::mutex> guard(lock);
        last.erase(id);
    }
    std::mutex lock;
    std::map<ActivityID, ActivityProgress> last;
    std::map<ActivityID, uint64_t> lapses;
    int reports = 0;
};

TEST(BackupProgressTest, ALocationsRecordReportsItsActivityAtEveryChunkEndAndCountsBytesOnItsMeter) {
    LastReport ui;
    setUIActivities(&ui);
    {
        // The inner block ends the record while the list is still installed, so its removal can be
        // observed. The limit comes before the meter that points at it.
        CountingLimit limit;
        auto meter = std::make_unique<BandwidthMeasure>(nullptr, &limit);
        PerBuddyChunkTransferProgress record("My disk", std::move(meter));
        record.updateChunksRemaining(4);
        // The splitter takes a null listener on one side and passes the calls to the other, here
        // the record's own listener.
        ChunkTransferProgressSplitter splitter(nullptr, &record.first);
        splitter.bytesTransferred(2000);
        splitter.transferEnded(1);
        const ActivityID id{ActivityType::BACKING_UP_FILES_TO, "My disk"};
        ASSERT_TRUE(ui.last.contains(id));
        EXPECT_EQ(ui.last[id].done, 1u);
        EXPECT_EQ(ui.last[id].total, 4u);
        EXPECT_EQ(ui.lapses[id], PerBuddyChunkTransferProgress::LAPSE_MS);
        EXPECT_EQ(limit.counted, 2000u);
    }
    EXPECT_TRUE(ui.last.empty()); // the record's end takes its activity off the list
    // The list is a local object, so the global pointer is cleared before it goes out of scope.
    setUIActivities(nullptr);

    // A listener without a meter still counts and reports.
    PerBuddyChunkTransferProgress bare;
    bare.updateChunksRemaining(2);
    bare.first.bytesTransferred(100);
    // Chunk ends on the second listener move the same record as those on the first, and without a
    // meter the speed reads 0.
    bare.second.transferEnded(1);
    EXPECT_EQ(progressOf(bare).done, 1u);
    EXPECT_EQ(bare.getTotalBytesPerSecond(), 0u);
}

TEST(BackupProgressTest, AnActivityProgressReportsDoneNoLargerThanTotal) {
    // Done is cut to the total, so 7 of 5 becomes 5 of 5. The remaining time is left at -1 when
    // none is given.
    const ActivityProgress p = ActivityProgress::of(7, 5, "item", 12);
    EXPECT_EQ(p.done, 5u);
    EXPECT_EQ(p.total, 5u);
    EXPECT_EQ(p.activity, "item");
    EXPECT_EQ(p.bytesPerSecond, 12);
    EXPECT_EQ(p.remainingMs, -1);
}

} // namespace
} // namespace Velmora
