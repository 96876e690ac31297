#include "RestoreTestSupport.h"
#include "platform/Exceptions.h"

#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <set>
#include <thread>

namespace Velmora {
namespace {

using Testing::FolderLocation;
using Testing::RestoreWorld;

class PendingDownloadsTest : public testing::Test {
protected:
    void SetUp() override {
        if (!world.haveTool())
            GTEST_SKIP() << "xdelta3 or the wrapper is missing";
        file = world.watch("notes.txt");
        for (int v = 0; v < 4; ++v)
            world.archive(file, Testing::versionText(v));
    }
    PendingDownloads& pending() { return world.archiver.getPendingDownloads(); }
    std::set<Chunk> chunksOfVersions(std::initializer_list<uint32_t> versions) {
        std::set<Chunk> all;
        for (uint32_t v : versions)
            for (const Chunk& chunk : world.chunksOf(file, v))
                all.insert(chunk);
        return all;
    }

    RestoreWorld world;
    WatchedFile file;
};

TEST_F(PendingDownloadsTest, OnlyTheVersionsWithoutDataUpToTheRequestedOneAreQueuedOnce) {
    file.getVersion(2).deleteLocalCache();
    file.getVersion(3).deleteLocalCache();
    FolderLocation location("disk_one");
    world.archiver.getIgnoredLocations().ignore(&location);

    auto cell = pending().addPendingVersion(WatchedFileVersionPair{file, 3});
    EXPECT_EQ(cell->load(), PendingDownloads::STATUS_WAITING);
    const std::set<Chunk> expected = chunksOfVersions({2, 3});
    EXPECT_EQ(pending().getPendingChunkCount(), expected.size());
    uint64_t bytes = 0;
    for (const Chunk& chunk : expected)
        bytes += chunk.chunkSize;
    EXPECT_EQ(world.archiver.getDownloadProgress().getChunksExpected(), expected.size());
    EXPECT_EQ(world.archiver.getDownloadProgress().getBytesExpected(), bytes);
    EXPECT_FALSE(world.archiver.getIgnoredLocations().isIgnored(&location));

    // The same restore again: the same cell, with the status it holds, and nothing counted twice.
    cell->store(PendingDownloads::STATUS_FAILED);
    world.archiver.getIgnoredLocations().ignore(&location);
    auto again = pending().addPendingVersion(WatchedFileVersionPair{file, 2});
    EXPECT_EQ(again, cell);
    EXPECT_EQ(again->load(), PendingDownloads::STATUS_FAILED);
    EXPECT_EQ(pending().getPendingChunkCount(), expected.size());
    EXPECT_EQ(world.archiver.getDownloadProgress().getChunksExpected(), expected.size());
    // Adding chunks that are all pending still makes every location be asked again.
    EXPECT_FALSE(world.archiver.getIgnoredLocations().isIgnored(&location));

    // Every chunk the location holds and the filter keeps comes back, in the set's order.
    for (const Chunk& chunk : expected)
        location.hold(chunk, FilePath());
    std::vector<Chunk> batch;
    pending().getChunksForLocation(batch, &location);
    EXPECT_EQ(std::vector<Chunk>(expected.begin(), expected.end()), batch);
}

// A restore registers its files many at once: the same cells, chunks and totals as one at a time,
// and an item that cannot be registered stops the batch with the items before it registered.
TEST_F(PendingDownloadsTest, ABatchRegistersAsOneAtATimeAndAFailureKeepsWhatCameBefore) {
    file.getVersion(2).deleteLocalCache();
    file.getVersion(3).deleteLocalCache();
    WatchedFile other = world.watch("other.txt");
    world.archive(other, Testing::versionText(7));
    other.getVersion(0).deleteLocalCache();
    WatchedFile local = world.watch("local.txt");
    world.archive(local, Testing::versionText(8));

    const WatchedFileVersionPair latest{file, 3}, earlier{file, 2}, whole{other, 0}, kept{local, 0};
    std::vector<PendingDownloads::StatusCell> cells =
        pending().addPendingVersions({&latest, &whole, &earlier, &kept});
    ASSERT_EQ(cells.size(), 4u);
    EXPECT_EQ(cells[0], cells[2]);
    EXPECT_NE(cells[0], cells[1]);
    EXPECT_NE(cells[1], cells[3]);
    EXPECT_EQ(pending().getPendingVersionCount(), 3u);
    std::set<Chunk> expected = chunksOfVersions({2, 3});
    for (const Chunk& chunk : world.chunksOf(other, 0))
        expected.insert(chunk);
    uint64_t bytes = 0;
    for (const Chunk& chunk : expected)
        bytes += chunk.chunkSize;
    EXPECT_EQ(pending().getPendingChunkCount(), expected.size());
    EXPECT_EQ(world.archiver.getDownloadProgress().getChunksExpected(), expected.size());
    EXPECT_EQ(world.archiver.getDownloadProgress().getBytesExpected(), bytes);

    pending().clear();
    const WatchedFileVersionPair unloaded{WatchedFile(), 0};
    EXPECT_EXCEPTION_MESSAGE(pending().addPendingVersions({&whole, &unloaded, &latest}), Exception,
                             "Assertion failed.");
    EXPECT_EQ(pending().getPendingVersionCount(), 1u);
    EXPECT_EQ(pending().getPendingChunkCount(), world.chunksOf(other, 0).size());
}

TEST_F(PendingDownloadsTest, AVersionWhoseChainIsLocalQueuesNothingButStillGetsACell) {
    FolderLocation location("disk_one");
    world.archiver.getIgnoredLocations().ignore(&location);
    auto cell = pending().addPendingVersion(WatchedFileVersionPair{file, 3});
    EXPECT_EQ(cell->load(), PendingDownloads::STATUS_WAITING);
    EXPECT_FALSE(pending().hasPending());
    EXPECT_EQ(world.archiver.getDownloadProgress().getChunksExpected(), 0u);
    EXPECT_TRUE(world.archiver.getIgnoredLocations().isIgnored(&location));
    EXPECT_EQ(pending().getPendingVersionCount(), 1u);
}

TEST_F(PendingDownloadsTest, CellsStayValidForTheirHoldersAfterRemovalAndClear) {
    file.getVersion(3).deleteLocalCache();
    const WatchedFileVersionPair item{file, 3};
    auto cell = pending().addPendingVersion(item);
    pending().setStatus(item, PendingDownloads::STATUS_REBUILT);
    EXPECT_EQ(cell->load(), PendingDownloads::STATUS_REBUILT);

    pending().removePendingVersion(item);
    EXPECT_EQ(pending().getPendingVersionCount(), 0u);
    // Without an entry the status goes nowhere, and the holder's cell is untouched and readable.
    pending().setStatus(item, PendingDownloads::STATUS_FAILED);
    EXPECT_EQ(cell->load(), PendingDownloads::STATUS_REBUILT);
    pending().removePendingVersion(item);

    auto second = pending().addPendingVersion(item);
    EXPECT_NE(second, cell);
    EXPECT_TRUE(pending().hasPending());
    pending().clear();
    EXPECT_FALSE(pending().hasPending());
    EXPECT_EQ(pending().getPendingVersionCount(), 0u);
    EXPECT_EQ(second->load(), PendingDownloads::STATUS_WAITING);

    const WatchedFileVersionPair unloaded{WatchedFile(), 0};
    EXPECT_EXCEPTION_MESSAGE(pending().addPendingVersion(unloaded), Exception, "Assertion failed.");
    EXPECT_EXCEPTION_MESSAGE(pending().setStatus(unloaded, 1), Exception, "Assertion failed.");
    EXPECT_EXCEPTION_MESSAGE(pending().removePendingVersion(unloaded), Exception, "Assertion failed.");
    EXPECT_EQ(pending().getPendingVersionCount(), 0u);
}

// Only the version the one restore of a file asked for is kept aside for it; the file kept goes with
// the entry unless the restore took it, and the end of the restore deletes every file still kept.
TEST_F(PendingDownloadsTest, AVersionIsKeptAsideOnlyForTheOneRestoreThatAskedForItAndGoesWithItsEntry) {
    const WatchedFileVersionPair asked{file, 3}, earlier{file, 2};
    auto makeFile = [&](const std::string& name) {
        world.folders.dir.write("data/Temp/" + name, "rebuilt " + name);
        return Testing::pathOf(world.folders.dir.path() / "data/Temp" / name);
    };
    EXPECT_FALSE(pending().takesRebuiltAside(asked)) << "nobody asked for it";
    const FilePath unasked = makeFile("unasked");
    EXPECT_FALSE(pending().setRebuiltAside(asked, unasked));
    EXPECT_TRUE(Platform::doesFileExist(unasked)) << "a file not kept stays its caller's";

    pending().addPendingVersion(asked, true);
    EXPECT_TRUE(pending().takesRebuiltAside(asked));
    EXPECT_FALSE(pending().takesRebuiltAside(earlier)) << "an earlier version of its chain";
    const FilePath first = makeFile("first");
    EXPECT_FALSE(pending().setRebuiltAside(earlier, first));
    ASSERT_TRUE(pending().setRebuiltAside(asked, first));
    EXPECT_FALSE(pending().takesRebuiltAside(asked)) << "one file kept at a time";
    EXPECT_EQ(pending().rebuiltAside(asked), std::optional<FilePath>(first));
    EXPECT_EQ(pending().rebuiltAside(earlier), std::nullopt);
    // Not taken: the entry's end deletes it.
    pending().removePendingVersion(asked);
    EXPECT_FALSE(Platform::doesFileExist(first));
    EXPECT_FALSE(pending().takesRebuiltAside(asked)) << "the entry is gone";

    // Taken: deleting it is the restore's, and the entry's end leaves it.
    pending().addPendingVersion(asked, true);
    const FilePath taken = makeFile("taken");
    ASSERT_TRUE(pending().setRebuiltAside(asked, taken));
    pending().takeRebuiltAside(asked);
    EXPECT_EQ(pending().rebuiltAside(asked), std::nullopt);
    pending().removePendingVersion(asked);
    EXPECT_TRUE(Platform::doesFileExist(taken));

    // The end of a restore (a cancel) deletes what is still kept, taken or not.
    WatchedFile other = world.watch("other.txt");
    world.archive(other, "other");
    const WatchedFileVersionPair otherAsked{other, 0};
    pending().addPendingVersion(asked, true);
    pending().addPendingVersion(otherAsked, true);
    const FilePath kept = makeFile("kept"), keptTaken = makeFile("kept-taken");
    ASSERT_TRUE(pending().setRebuiltAside(asked, kept));
    ASSERT_TRUE(pending().setRebuiltAside(otherAsked, keptTaken));
    pending().takeRebuiltAside(otherAsked);
    pending().clear();
    EXPECT_FALSE(Platform::doesFileExist(kept));
    EXPECT_FALSE(Platform::doesFileExist(keptTaken));
    EXPECT_FALSE(pending().takesRebuiltAside(asked));

    // Nor is a version whose caller keeps it in the archive.
    pending().addPendingVersion(asked);
    EXPECT_FALSE(pending().takesRebuiltAside(asked));
    pending().clear();

    // A file asked for twice (two versions, or two restores) is never kept aside: one of them
    // would delete what the other still needs.
    pending().addPendingVersion(asked, true);
    pending().addPendingVersion(asked, true);
    EXPECT_FALSE(pending().takesRebuiltAside(asked));
    pending().clear();
    pending().addPendingVersion(earlier, true);
    pending().addPendingVersion(asked, true);
    EXPECT_FALSE(pending().takesRebuiltAside(asked));
    EXPECT_FALSE(pending().takesRebuiltAside(earlier));
}

TEST_F(PendingDownloadsTest, AWaitEndsWithTheChangeItWaitsForAndNotWithOthers) {
    file.getVersion(3).deleteLocalCache();
    const WatchedFileVersionPair item{file, 3};
    pending().addPendingVersion(item);
    const std::vector<Chunk> chunks = world.chunksOf(file, 3);
    // Nothing happened since the count was read: the wait runs out.
    uint64_t seen = pending().changeCount();
    EXPECT_FALSE(pending().waitForChange(seen, 20));
    // Registering, asking for a batch and removing a watched file's entry are no news to a restore.
    std::vector<Chunk> batch;
    FolderLocation location("disk_one");
    pending().getChunksForLocation(batch, &location);
    pending().addPendingVersion(item);
    pending().removePendingVersion(item);
    pending().addPendingVersion(item);
    EXPECT_EQ(pending().changeCount(), seen);

    // Each kind of news, made by another thread while the restore waits (for as long as a
    // broken build would take to give up), ends the wait.
    const std::vector<std::function<void()>> news{
        [&] { pending().removeDownloaded({chunks.front()}); },
        [&] { pending().failChunks({chunks.back()}); },
        [&] { pending().setStatus(item, PendingDownloads::STATUS_REBUILT); },
        [&] { pending().clear(); },
    };
    for (size_t n = 0; n < news.size(); ++n) {
        SCOPED_TRACE(n);
        seen = pending().changeCount();
        std::thread other(news[n]);
        EXPECT_TRUE(pending().waitForChange(seen, 600000));
        other.join();
        // A change made before the wait began ends it at once.
        EXPECT_TRUE(pending().waitForChange(seen, 600000));
        pending().addPendingVersion(item);
    }
}

// Chunks of 2 MiB of a version that is not known here, which the filter keeps.
std::vector<Chunk> unknownChunks(uint32_t count) {
    const WatchedVersionID id(
        WatchedFileRun(UniqueID("me"), FilePathEncrypted("dW5rbm93bg=="), TimeStamp(77)), 0, TimeStamp(78), 1,
        bytes("\x01\x02\x03\x04"), bytes("\x05\x06\x07\x08"), uint64_t(count) * CHUNK_SIZE);
    std::vector<Chunk> chunks;
    Chunk::appendChunksOfVersion(id, uint64_t(count) * CHUNK_SIZE, chunks);
    return chunks;
}

TEST_F(PendingDownloadsTest, BatchesStopAtTheFirstBudgetReached) {
    const std::vector<Chunk> chunks = unknownChunks(200);
    pending().addChunks(chunks);
    struct Case {
        uint32_t bytes, count;
        size_t expected;
    };
    for (const Case& test : {Case{52428800, 150, 25}, Case{~0u, 150, 150}, Case{~0u, 10, 10},
                             Case{52428801, 150, 26}, Case{1, 150, 1}}) {
        SCOPED_TRACE(testing::Message() << test.bytes << " bytes, " << test.count << " chunks");
        FolderLocation location("disk_one");
        location.byteLimit = test.bytes;
        location.countLimit = test.count;
        for (const Chunk& chunk : chunks)
            location.hold(chunk, FilePath());
        std::vector<Chunk> batch;
        pending().getChunksForLocation(batch, &location);
        EXPECT_EQ(batch,
                  std::vector<Chunk>(chunks.begin(), chunks.begin() + static_cast<long>(test.expected)));
    }
    EXPECT_EQ(pending().getPendingChunkCount(), 200u);
}

TEST_F(PendingDownloadsTest, ChunksTheLocationLacksOrTheFilterDropsStayPending) {
    const std::vector<Chunk> chunks = unknownChunks(4);
    pending().addChunks(chunks);
    FolderLocation empty("disk_one");
    std::vector<Chunk> batch{chunks[0]};
    pending().getChunksForLocation(batch, &empty);
    EXPECT_TRUE(batch.empty());

    // A chunk already in quarantine (a placeholder row counts too) is not asked for.
    const ActualFile placeholder;
    world.archiver.getQuarantineStore().putChunk(chunks[1], &placeholder);
    FolderLocation holder("disk_two");
    holder.hold(chunks[1], FilePath());
    holder.hold(chunks[3], FilePath());
    pending().getChunksForLocation(batch, &holder);
    EXPECT_EQ(batch, std::vector<Chunk>{chunks[3]});
    EXPECT_EQ(pending().getPendingChunkCount(), 4u);

    pending().removeDownloaded({chunks[3], chunks[3]});
    EXPECT_EQ(pending().getPendingChunkCount(), 3u);
}

TEST_F(PendingDownloadsTest, TheFilterPutsUnknownVersionsFirstAndDropsLocalOnes) {
    file.getVersion(1).deleteLocalCache();
    const std::vector<Chunk> local = world.chunksOf(file, 0);
    const std::vector<Chunk> withoutData = world.chunksOf(file, 1);
    const std::vector<Chunk> unknown = unknownChunks(2);
    std::vector<Chunk> list{withoutData[0], local[0], unknown[0], unknown[1]};
    world.archiver.filterChunksToDownload(list);
    EXPECT_EQ(list, (std::vector<Chunk>{unknown[0], unknown[1], withoutData[0]}));
}

} // namespace
} // namespace Velmora
