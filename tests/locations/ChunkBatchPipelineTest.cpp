// Batch after batch to a real disk location: every staged batch is stored and told once, in
// order, on a thread of the pipeline; written batches wait for a whole group unless a caller
// drains; a chunk still in flight is not written twice; failures of the callback come at the
// drain.

#include "locations/ChunkBatchPipeline.h"

#include "DiskLocationTest.h"
#include "platform/Exceptions.h"
#include "support/Eventually.h"

#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

namespace Velmora {
namespace {

class ChunkBatchPipelineTest : public Testing::DiskLocationTest {
protected:
    // What the pipeline tells, one entry per call; the first call can be held until released.
    struct Told {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<std::vector<Chunk>> calls;
        std::vector<std::thread::id> threads;
        bool holdFirst = false;
        bool released = false;

        void operator()(const std::vector<Chunk>& stored) {
            std::unique_lock<std::mutex> lock(mutex);
            calls.push_back(stored);
            threads.push_back(std::this_thread::get_id());
            changed.notify_all();
            if (holdFirst && calls.size() == 1)
                changed.wait(lock, [&] { return released; });
        }
        size_t count() {
            std::lock_guard<std::mutex> lock(mutex);
            return calls.size();
        }
        void release() {
            std::lock_guard<std::mutex> lock(mutex);
            released = true;
            changed.notify_all();
        }
    };

    static std::vector<Chunk> slice(const std::vector<Chunk>& all, size_t from, size_t count) {
        return std::vector<Chunk>(all.begin() + static_cast<std::ptrdiff_t>(from),
                                  all.begin() + static_cast<std::ptrdiff_t>(from + count));
    }
    static std::vector<Chunk> joined(const std::vector<std::vector<Chunk>>& calls) {
        std::vector<Chunk> out;
        for (const auto& call : calls)
            out.insert(out.end(), call.begin(), call.end());
        return out;
    }

    Told told;
};

TEST_F(ChunkBatchPipelineTest, BatchesStagedBackToBackAreEachStoredAndToldOnceInOrder) {
    const std::vector<Chunk> all = smallChunks(15);
    {
        ChunkBatchPipeline pipeline(*location, nullptr, std::ref(told));
        for (size_t i = 0; i < all.size(); i += 3)
            pipeline.stage(slice(all, i, 3));
        pipeline.drain();
        EXPECT_EQ(joined(told.calls), all);
        EXPECT_EQ(records(), sorted(all));
        EXPECT_EQ(indexed(all).size(), all.size());
        EXPECT_EQ(chunkFilesOnDisk(), all.size());
        for (const std::thread::id& thread : told.threads)
            EXPECT_NE(thread, std::this_thread::get_id());
        // Destroyed without a drain: what was written by then is finished, the rest is dropped.
        pipeline.stage(smallChunks(15)); // second versions of the files
    }
    const std::vector<Chunk> recorded = records();
    EXPECT_GE(recorded.size(), all.size());
    EXPECT_LE(recorded.size(), 2 * all.size());
    EXPECT_EQ(chunkFilesOnDisk(), recorded.size());
    EXPECT_EQ(indexed(recorded).size(), recorded.size());
}

// Each finish costs a sync and two commits: batches written one after another wait until a whole
// group of them is finished at once, and the rest of a pass waits for the drain.
TEST_F(ChunkBatchPipelineTest, WrittenBatchesWaitForAWholeGroupOrTheDrain) {
    const size_t group = ChunkBatchPipeline::MAX_WAITING;
    const std::vector<Chunk> all = smallChunks(static_cast<int>(group) + 2);
    ChunkBatchPipeline pipeline(*location, nullptr, std::ref(told));
    for (size_t i = 0; i < all.size(); ++i)
        pipeline.stage(slice(all, i, 1));
    ASSERT_TRUE(Testing::eventually([&] { return told.count() == 1; }));
    {
        std::lock_guard<std::mutex> lock(told.mutex);
        EXPECT_EQ(told.calls.front(), slice(all, 0, group));
    }
    // The last two are written, and wait: only the first group is recorded.
    ASSERT_TRUE(Testing::eventually([&] { return chunkFilesOnDisk() == all.size(); }));
    EXPECT_EQ(records(), sorted(slice(all, 0, group)));
    EXPECT_EQ(told.count(), 1u);
    pipeline.drain();
    ASSERT_EQ(told.count(), 2u);
    EXPECT_EQ(told.calls.back(), slice(all, group, 2));
    EXPECT_EQ(records(), sorted(all));
    EXPECT_EQ(indexed(all).size(), all.size());
}

// While the first batch is being told its chunks are still in flight, as are those of a batch
// written after it: a later batch that comes with some of them leaves them out, and each is
// written once.
TEST_F(ChunkBatchPipelineTest, AChunkStillInFlightIsLeftOutOfALaterBatchAndWrittenOnce) {
    const std::vector<Chunk> all = smallChunks(12);
    told.holdFirst = true;
    ChunkBatchPipeline pipeline(*location, nullptr, std::ref(told));
    pipeline.stage(slice(all, 0, 3));
    // A caller draining on another thread has each batch finished as soon as it is written.
    std::thread drainer([&] { pipeline.drain(); });
    const bool toldFirst = Testing::eventually([&] { return told.count() == 1; });
    EXPECT_TRUE(toldFirst);
    if (!toldFirst) {
        told.release();
        drainer.join();
        return;
    }
    pipeline.stage(slice(all, 3, 3));
    pipeline.stage(slice(all, 1, 8)); // all[1..2] are being told, all[3..5] written or being so
    EXPECT_EQ(pipeline.chunksInFlight(), std::set<Chunk>(all.begin(), all.begin() + 9));
    pipeline.stage(slice(all, 9, 3));
    told.release();
    drainer.join();
    pipeline.drain();
    EXPECT_EQ(joined(told.calls), all);
    EXPECT_TRUE(pipeline.chunksInFlight().empty());
    EXPECT_EQ(chunkFilesOnDisk(), all.size());
    EXPECT_EQ(records(), sorted(all));
    EXPECT_EQ(indexed(all).size(), all.size());
}

TEST_F(ChunkBatchPipelineTest, AFailureOfTheCallbackComesAtTheDrainOnceAndTheBatchStaysStored) {
    const std::vector<Chunk> all = smallChunks(4);
    int calls = 0;
    ChunkBatchPipeline pipeline(*location, nullptr, [&](const std::vector<Chunk>&) {
        if (++calls == 1)
            THROW_EXCEPTION(Exception("refresh failed"));
    });
    pipeline.stage(slice(all, 0, 2));
    try {
        pipeline.drain();
        ADD_FAILURE() << "the failure was not passed on";
    } catch (Exception& e) {
        EXPECT_EQ(e.getMessage(), "refresh failed");
    }
    pipeline.stage(slice(all, 2, 2));
    EXPECT_NO_THROW(pipeline.drain());
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(records(), sorted(all));
}

} // namespace
} // namespace Velmora
