#include "backup/BackupProgressCounters.h"

#include "platform/BandwidthMeasure.h"

#include <gtest/gtest.h>

namespace Velmora {
namespace {

struct Status : SimpleBackupStatus {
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
    EXPECT_EQ(p.total, 11u);

    // Everything reached: the count starts again from 0 of 0.
    status.fully = 11;
    status.minimally = 11;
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
    progress.updateChunksRemaining(30);
    EXPECT_EQ(progressOf(progress).done, 20u);
    progress.updateChunksRemaining(80);
    p = progressOf(progress);
    EXPECT_EQ(p.total, 80u);
    EXPECT_EQ(p.done, 0u);

    progress.chunkTransferEnded(3);
    EXPECT_EQ(progressOf(progress).done, 3u);
    // Reaching the total empties both counts; the longest queue stays.
    progress.chunkTransferEnded(77);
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

struct CountingLimit : BandwidthMeasure::TotalLimit {
    bool addBytesAndCheck(uint64_t bytes) override {
        counted += bytes;
        return false;
    }
    uint64_t counted = 0;
};

TEST(BackupProgressTest, TheSingleMeterListenerCountsTheBytesOnItsMeter) {
    CountingLimit limit;
    BandwidthMeasure meter(nullptr, &limit);
    ChunkTransferProgressSingleBW listener(&meter);
    listener.bytesTransferred(4096);
    listener.bytesTransferred(100);
    listener.transferEnded(1);
    EXPECT_EQ(limit.counted, 4196u);
    EXPECT_EQ(meter.getThreadCount(), 1u);
}

} // namespace
} // namespace Velmora
