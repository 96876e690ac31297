#include "RestoreTestSupport.h"
#include "archive/UIMessages.h"
#include "platform/Thread.h"
#include "runtime/ThreadPool.h"
#include "runtime/WorkManager.h"
#include "support/Eventually.h"
#include "support/FakeClock.h"
#include "support/LogCapture.h"
#include "watch/UIProgressCallback.h"

#include <algorithm>
#include <atomic>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>
#include <set>

namespace Velmora {
namespace {

using Testing::FolderLocation;
using Testing::LocationMap;
using Testing::RestoreWorld;

class RecordingActivities : public UIActivities {
public:
    RecordingActivities() { setUIActivities(this); }
    ~RecordingActivities() override { setUIActivities(nullptr); }
    void setActivityProgress(const ActivityID& id, const ActivityProgress&, uint64_t) override {
        setActivityProgressUnknown(id, 0);
    }
    void setActivityProgressUnknown(const ActivityID& id, uint64_t) override {
        std::lock_guard<std::mutex> guard(lock);
        current.insert(id);
    }
    void removeActivity(const ActivityID& id) override {
        std::lock_guard<std::mutex> guard(lock);
        current.erase(id);
    }
    bool has(ActivityType type) {
        std::lock_guard<std::mutex> guard(lock);
        return std::any_of(current.begin(), current.end(),
                           [type](const ActivityID& id) { return id.type == type; });
    }
    // The items of the entries of that kind.
    std::vector<std::string> items(ActivityType type) {
        std::lock_guard<std::mutex> guard(lock);
        std::vector<std::string> out;
        for (const ActivityID& id : current)
            if (id.type == type)
                out.push_back(id.item);
        return out;
    }

private:
    std::mutex lock;
    std::set<ActivityID> current;
};

class RecordingMessages : public UIMessageQueue {
public:
    RecordingMessages() { setUIMessageQueue(this); }
    ~RecordingMessages() override { setUIMessageQueue(nullptr); }
    void addUIMessage(const UIMessage& message, uint64_t) override { messages.push_back(message); }
    std::vector<UIMessage> messages;
};

// Three versions of a file whose local data has gone; the location's chunk files for them.
class DownloaderTest : public testing::Test {
protected:
    void SetUp() override {
        if (!world.haveTool())
            GTEST_SKIP() << "xdelta3 or the wrapper is missing";
        file = world.watch("diary.txt");
        // Version 0 takes three chunks (random bytes do not shrink), the small deltas one each.
        std::string content = Testing::randomBytes(5 * 1024 * 1024, 7);
        for (int v = 0; v < 3; ++v) {
            content.replace(1000 * static_cast<size_t>(v + 1), 5, "v" + std::to_string(v) + "v");
            contents.push_back(content);
            world.archive(file, contents.back());
        }
        for (uint32_t v = 0; v < 3; ++v) {
            const std::map<uint32_t, FilePath> files = world.chunkFilesOf(file, v);
            for (const Chunk& chunk : world.chunksOf(file, v)) {
                all.push_back(chunk);
                chunkFiles[chunk] = files.at(chunk.chunk);
            }
        }
        ASSERT_EQ(all.size(), 5u);
        for (uint32_t v = 0; v < 3; ++v)
            file.getVersion(v).deleteLocalCache();
        world.archiver.setLocationDirectory(&locations);
    }
    void TearDown() override { world.archiver.setLocationDirectory(nullptr); }

    void holdAll(FolderLocation& location) {
        for (const Chunk& chunk : all)
            location.hold(chunk, chunkFiles.at(chunk));
    }
    PendingDownloads& pending() { return world.archiver.getPendingDownloads(); }
    PendingDownloads::StatusCell restore() {
        return pending().addPendingVersion(WatchedFileVersionPair{file, 2});
    }
    // A release pass over what was fetched rebuilds every version, the last as it was.
    void expectTheReleaseRebuildsTheVersions(const PendingDownloads::StatusCell& cell) {
        std::vector<FileReconstructionException> failures;
        EXPECT_TRUE(world.archiver.checkQuarantineFilesForRelease(failures, nullptr, nullptr));
        EXPECT_TRUE(failures.empty());
        EXPECT_EQ(cell->load(), PendingDownloads::STATUS_REBUILT);
        const FilePath out = Testing::pathOf(world.folders.dir.path() / "restored.txt");
        world.archiver.uncompressWatchedFileTo(file, 2, out);
        EXPECT_EQ(Testing::ArchiveFolders::read(out), contents[2]);
    }
    size_t quarantinedChunks() {
        size_t quarantined = 0;
        for (const Chunk& chunk : all)
            if (world.archiver.getQuarantineStore().hasChunk(chunk))
                ++quarantined;
        return quarantined;
    }
    // After a pass that ended early: the next pass fetches the rest, and the release rebuilds.
    void expectTheNextPassEndsTheWork(const PendingDownloads::StatusCell& cell) {
        world.archiver._downloadPendingChunks();
        EXPECT_FALSE(pending().hasPending());
        EXPECT_EQ(world.quarantineRows(), all.size());
        EXPECT_EQ(world.folders.filesIn(TEMP_DIR), 0u);
        expectTheReleaseRebuildsTheVersions(cell);
    }
    bool logged(const std::vector<std::string>& messages, const std::string& text) {
        return std::find(messages.begin(), messages.end(), text) != messages.end();
    }

    RestoreWorld world;
    RecordingActivities activities;
    LocationMap locations;
    WatchedFile file;
    std::vector<std::string> contents;
    std::vector<Chunk> all;
    std::map<Chunk, FilePath> chunkFiles;
};

// Chunks a location hands over in memory (kept) go into the quarantine through files of their own,
// as chunks that arrived in files.
class DownloadedBatchesTest : public DownloaderTest, public testing::WithParamInterface<bool> {};

TEST_P(DownloadedBatchesTest, APassFetchesEveryBatchAndTheReleaseRebuildsTheVersions) {
    FolderLocation disk("disk_one");
    disk.countLimit = 2;
    disk.keepsInMemory = GetParam();
    holdAll(disk);
    locations.add(&disk);
    auto cell = restore();
    EXPECT_EQ(pending().getPendingChunkCount(), all.size());

    world.archiver._downloadPendingChunks();
    EXPECT_FALSE(pending().hasPending());
    EXPECT_EQ(world.quarantineRows(), all.size());
    // Asked again while it delivered, two chunks at a time, each chunk once: a batch still on its
    // way into the quarantine is not asked for again, and the location that sent it is not
    // ignored for having nothing more to send.
    EXPECT_EQ(disk.requestCount(), (all.size() + 1) / 2);
    EXPECT_FALSE(world.archiver.getIgnoredLocations().isIgnored(&disk));
    EXPECT_EQ(disk.lastProgress, &world.archiver.getLocalDownloadProgress());
    EXPECT_EQ(world.folders.filesIn(TEMP_DIR), 0u);
    EXPECT_FALSE(activities.has(ActivityType::WAITING_FOR_LOCATION));
    EXPECT_FALSE(activities.has(ActivityType::DOWNLOADING_FILES));

    expectTheReleaseRebuildsTheVersions(cell);
}

INSTANTIATE_TEST_SUITE_P(InFilesOrInMemory, DownloadedBatchesTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                             return info.param ? "InMemory" : "InFiles";
                         });

// A pass cancelled while a batch that arrived is still on its way into the quarantine: every
// chunk is then either quarantined or still pending (never neither, which would leave its restore
// waiting for ever), nothing is left in the temporary folder, and the next pass ends the work.
TEST_F(DownloaderTest, APassCancelledWhileABatchGoesIntoTheQuarantineLosesNoChunk) {
    // Cancels the pass as it delivers its second batch, so that the first is in flight then.
    struct CancellingLocation : FolderLocation {
        using FolderLocation::FolderLocation;
        std::vector<int32_t> recoverChunks(const std::vector<Chunk>& chunks,
                                           const std::vector<FilePath>& destinations,
                                           ChunkTransferProgress* progress) override {
            std::vector<int32_t> results = FolderLocation::recoverChunks(chunks, destinations, progress);
            if (requestCount() == 2 && cancel)
                Thread::interruptCurrent();
            return results;
        }
        bool cancel = true;
    } disk("disk_one");
    disk.countLimit = 2;
    holdAll(disk);
    locations.add(&disk);
    auto cell = restore();
    bool cancelled = false;
    const uint32_t pass = Thread::startThread(
        [&] {
            try {
                world.archiver._downloadPendingChunks();
            } catch (ThreadInterruptedException&) {
                cancelled = true;
            }
        },
        PRIORITY_NORMAL, "Download pass");
    Thread::join(pass);
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(world.folders.filesIn(TEMP_DIR), 0u);
    const size_t notQuarantined = all.size() - quarantinedChunks();
    EXPECT_GT(notQuarantined, 0u) << "the cancel came after the whole pass";
    EXPECT_LT(notQuarantined, all.size()) << "the batch in flight did not land";
    // A batch that landed is no longer pending, even though the cancel came while it was on its
    // way: the next pass would never fetch it again.
    EXPECT_EQ(pending().getPendingChunkCount(), notQuarantined);

    disk.cancel = false;
    expectTheNextPassEndsTheWork(cell);
}

// Batches go into the quarantine several at once while the pass fetches the next. One that
// fails (here a file that went before its move) ends the pass once the others in flight have
// landed: every chunk is then quarantined or still pending, the chunk whose file went is pending,
// and the next pass ends the work.
TEST_F(DownloaderTest, ABatchFailingAmongSeveralInFlightEndsThePassAndLosesNoChunk) {
    struct LosingLocation : FolderLocation {
        using FolderLocation::FolderLocation;
        std::vector<int32_t> recoverChunks(const std::vector<Chunk>& chunks,
                                           const std::vector<FilePath>& destinations,
                                           ChunkTransferProgress* progress) override {
            std::vector<int32_t> results = FolderLocation::recoverChunks(chunks, destinations, progress);
            if (requestCount() == 2 && lose) {
                lost = chunks.front();
                Platform::deleteFile(destinations.front());
            }
            return results;
        }
        bool lose = true;
        Chunk lost;
    } disk("disk_one");
    disk.countLimit = 1;
    holdAll(disk);
    locations.add(&disk);
    auto cell = restore();
    EXPECT_THROW(world.archiver._downloadPendingChunks(), FileException);
    EXPECT_EQ(world.folders.filesIn(TEMP_DIR), 0u);
    const size_t quarantined = quarantinedChunks();
    EXPECT_EQ(pending().getPendingChunkCount() + quarantined, all.size()) << "a chunk is neither";
    EXPECT_FALSE(world.archiver.getQuarantineStore().hasChunk(disk.lost));
    EXPECT_EQ(pending().getPendingChunkCount(), all.size() - quarantined);

    disk.lose = false;
    expectTheNextPassEndsTheWork(cell);
}

TEST_F(DownloaderTest, NothingPendingAsksNoOneAndIgnoresNoOne) {
    FolderLocation disk("disk_one");
    holdAll(disk);
    locations.add(&disk);
    activities.setActivityProgressUnknown(ActivityID{ActivityType::WAITING_FOR_LOCATION, ""}, 0);
    world.archiver._downloadPendingChunks();
    EXPECT_FALSE(activities.has(ActivityType::WAITING_FOR_LOCATION));
    EXPECT_EQ(disk.requestCount(), 0u);
    EXPECT_FALSE(world.archiver.getIgnoredLocations().isIgnored(&disk));
}

TEST_F(DownloaderTest, AnOfflineLocationIsSkippedAndNotIgnored) {
    FolderLocation disk("disk_one");
    holdAll(disk);
    disk.available = false;
    locations.add(&disk);
    restore();
    world.archiver._downloadPendingChunks();
    EXPECT_TRUE(activities.has(ActivityType::WAITING_FOR_LOCATION));
    EXPECT_EQ(disk.requestCount(), 0u);
    EXPECT_FALSE(world.archiver.getIgnoredLocations().isIgnored(&disk));
    EXPECT_EQ(pending().getPendingChunkCount(), all.size());
}

// The waiting activity names the locations that hold the chunks and are not there; once one
// delivers, no waiting entry is left behind.
TEST_F(DownloaderTest, TheWaitingActivityNamesTheAbsentLocationsThatHoldTheChunks) {
    FolderLocation disk("disk_one");
    holdAll(disk);
    disk.available = false;
    FolderLocation other("disk_two");
    other.available = false;
    locations.add(&disk);
    locations.add(&other);
    restore();
    world.archiver._downloadPendingChunks();
    EXPECT_EQ(activities.items(ActivityType::WAITING_FOR_LOCATION),
              std::vector<std::string>{"Location disk_one"});
    FolderLocation third("disk_three");
    holdAll(third);
    third.available = false;
    locations.add(&third);
    world.archiver._downloadPendingChunks();
    EXPECT_EQ(activities.items(ActivityType::WAITING_FOR_LOCATION),
              std::vector<std::string>{"Location disk_one, Location disk_three"});
    disk.available = true;
    world.archiver._downloadPendingChunks();
    EXPECT_FALSE(pending().hasPending());
    EXPECT_EQ(activities.items(ActivityType::WAITING_FOR_LOCATION), std::vector<std::string>{});
}

TEST_F(DownloaderTest, ALocationWithNothingToOfferIsIgnoredUntilNewChunksArePending) {
    Testing::FakeClock clock;
    FolderLocation empty("disk_empty");
    locations.add(&empty);
    restore();
    world.archiver._downloadPendingChunks();
    EXPECT_TRUE(world.archiver.getIgnoredLocations().isIgnored(&empty));
    {
        Testing::LogFileCapture log;
        const size_t asked = empty.hasChunkCalls;
        world.archiver._downloadPendingChunks();
        EXPECT_TRUE(logged(log.messages(), "Temporarily ignoring location disk_empty"));
        EXPECT_EQ(empty.hasChunkCalls, asked);
    }
    // New pending chunks make it be asked again at once.
    pending().addChunks({all[0]});
    EXPECT_FALSE(world.archiver.getIgnoredLocations().isIgnored(&empty));
    world.archiver._downloadPendingChunks();
    // And the period runs out by itself.
    clock.advanceMs(300001);
    EXPECT_FALSE(world.archiver.getIgnoredLocations().isIgnored(&empty));
}

// Restores arriving while download passes run back to back: a location that holds the new
// chunks must never be ignored, however a restore's adding falls against a pass that found nothing
// to fetch; an ignored one would leave the restore waiting out the whole ignore period.
TEST_F(DownloaderTest, RestoresArrivingBetweenPassesNeverHaveTheirLocationIgnored) {
    constexpr int TRIES = 150;
    FolderLocation disk("disk_one");
    locations.add(&disk);
    std::vector<WatchedFile> files;
    for (int i = 0; i < TRIES; ++i) {
        WatchedFile one = world.watch("note" + std::to_string(i) + ".txt");
        world.archive(one, "note " + std::to_string(i) + " " + Testing::versionText(i, 20));
        const std::map<uint32_t, FilePath> stored = world.chunkFilesOf(one, 0);
        for (const Chunk& chunk : world.chunksOf(one, 0))
            disk.hold(chunk, stored.at(chunk.chunk));
        one.getVersion(0).deleteLocalCache();
        files.push_back(one);
    }

    std::atomic<bool> stop{false};
    std::string passFailure;
    const uint32_t passes = Thread::startThread(
        [&] {
            try {
                while (!stop.load())
                    world.archiver._downloadPendingChunks();
            } catch (ExceptionWithLine& e) {
                passFailure = e.what();
            }
        },
        PRIORITY_NORMAL, "Download passes");
    struct EndPasses {
        std::atomic<bool>& stop;
        uint32_t passes;
        ~EndPasses() {
            stop.store(true);
            Thread::join(passes);
        }
    } endPasses{stop, passes};

    for (int i = 0; i < TRIES; ++i) {
        pending().addPendingVersion(WatchedFileVersionPair{files[i], 0});
        // Either the passes fetch the new chunks, or the location was ignored with them pending.
        ASSERT_TRUE(Testing::eventually([&] {
            return !pending().hasPending() || world.archiver.getIgnoredLocations().isIgnored(&disk);
        })) << "try "
            << i;
        ASSERT_FALSE(world.archiver.getIgnoredLocations().isIgnored(&disk))
            << "the location holding the chunks was ignored at try " << i + 1 << " of " << TRIES;
        ASSERT_FALSE(pending().hasPending()) << "try " << i;
    }
    stop.store(true);
    EXPECT_EQ(passFailure, "");
    for (const WatchedFile& one : files)
        for (const Chunk& chunk : world.chunksOf(one, 0))
            EXPECT_TRUE(world.archiver.getQuarantineStore().hasChunk(chunk)) << chunk.toString();
}

// A chunk that is not right for its version (its bytes another's, well signed; or another chunk's
// record, which the location refuses) is never written into a stored file that is used: the
// version is rebuilt by no one from it, the release pass (or, for a version that only its restore
// wants, the rebuild as its chunks arrive) reports the failure the location did not, the restore
// is told it failed and why, and no stored file of it is left in the archive.
TEST(DownloadedChunkCheckTest, AChunkThatFailsItsCheckOnTheWayIsNeverUsedAndItsRestoreFails) {
    struct Case {
        const char* name;
        bool anotherChunksRecord;
        const char* failure;
    };
    const Case cases[] = {
        {"signed, another content", false, "Reconstructed delta check failed"},
        // Refused by the location already, which checks each chunk's record.
        {"signed, the record of another chunk", true, nullptr},
    };
    for (const Case& c : cases) {
        for (const int variant : {0, 1, 2, 3}) {
            const bool forItsRestoreAlone = variant % 2 == 1;
            const bool inMemory = variant >= 2;
            SCOPED_TRACE(std::string(c.name) + (forItsRestoreAlone ? ", for its restore alone" : "") +
                         (inMemory ? ", handed over in memory" : ""));
            RestoreWorld here;
            if (!here.haveTool())
                GTEST_SKIP() << "xdelta3 or the wrapper is missing";
            WatchedFile one = here.watch("one.bin");
            const std::string content = Testing::randomBytes(3 * CHUNK_SIZE / 2, 11);
            here.archive(one, content);
            const std::vector<Chunk> chunks = here.chunksOf(one, 0);
            ASSERT_EQ(chunks.size(), 2u);
            std::map<uint32_t, FilePath> files = here.chunkFilesOf(one, 0);
            // The first chunk's file: signed with the user's key, but wrong for the version.
            const std::string plain(chunks[0].chunkSize, 'q');
            files[0] = c.anotherChunksRecord
                           ? here.chunkFilesOf(one, 0).at(1)
                           : Testing::writeChunkFileOf(chunks[0], plain, here.keys, here.locationFile());
            one.getVersion(0).deleteLocalCache();
            FolderLocation disk("disk_one");
            disk.keepsInMemory = inMemory;
            for (const Chunk& chunk : chunks)
                disk.hold(chunk, files.at(chunk.chunk));
            LocationMap locations;
            locations.add(&disk);
            here.archiver.setLocationDirectory(&locations);
            PendingDownloads& pending = here.archiver.getPendingDownloads();
            const PendingDownloads::StatusCell cell =
                pending.addPendingVersion(WatchedFileVersionPair{one, 0}, forItsRestoreAlone);
            here.archiver._downloadPendingChunks();
            EXPECT_TRUE(one.getVersion(0).getFileData().empty());
            EXPECT_EQ(here.folders.filesIn(TEMP_DIR), 0u);

            // Both chunks arrive together only where the location refused neither: the rebuild
            // then happens as they arrive, and nothing is quarantined for the release pass.
            const bool rebuiltOnArrival = forItsRestoreAlone && c.failure;
            std::vector<FileReconstructionException> failures;
            here.archiver.checkQuarantineFilesForRelease(failures, nullptr, nullptr);
            if (c.failure && !rebuiltOnArrival) {
                ASSERT_EQ(failures.size(), 1u);
                EXPECT_EQ(failures[0].getMessage(), c.failure);
            } else {
                EXPECT_TRUE(failures.empty());
            }
            EXPECT_EQ(cell->load(), PendingDownloads::STATUS_FAILED);
            // Why: the rebuild on arrival tells it with the status, a release pass in its own
            // report; where no location holds the chunk intact, the download says so.
            EXPECT_EQ(pending.failureOf(one.getRowId()),
                      rebuiltOnArrival ? c.failure
                      : c.failure      ? ""
                                       : "A part of the file failed verification at Location disk_one");
            EXPECT_FALSE(pending.hasPending());
            EXPECT_TRUE(one.getVersion(0).getFileData().empty());
            // The pass discards the chunks of the version it failed; the chunk the location
            // refused leaves the other one waiting in the quarantine for a copy that may yet come.
            EXPECT_EQ(here.quarantineRows(), c.failure ? 0u : 1u);
            size_t stored = 0;
            std::error_code ignored;
            for (const auto& entry :
                 std::filesystem::recursive_directory_iterator(MY_FILES_DIR.toUTF8(), ignored))
                stored += entry.is_regular_file(ignored) && entry.path().extension() == ".xd" ? 1 : 0;
            EXPECT_EQ(stored, 0u);
            EXPECT_EQ(here.folders.filesIn(TEMP_DIR), 0u);
            here.archiver.setLocationDirectory(nullptr);
        }
    }
}

// A version that only the restore that asked for it wants, whose chunks all come in one batch, is
// rebuilt as they arrive and handed to that restore from aside: it is never quarantined, and the
// files that arrived are gone. A version whose chunks come in several batches, or whose earlier
// version is not local yet, goes through the quarantine and a release pass as before, and is not
// failed on the way.
TEST(ArrivalRebuildTest, AVersionWhoseChunksArriveTogetherForItsRestoreAloneIsNeverQuarantined) {
    // Whether the chunks come in files or in memory, the same.
    for (const bool inMemory : {false, true}) {
        SCOPED_TRACE(inMemory ? "in memory" : "in files");
        RestoreWorld here;
        if (!here.haveTool())
            GTEST_SKIP() << "xdelta3 or the wrapper is missing";
        WatchedFile small = here.watch("small.txt");
        here.archive(small, "a small file's content");
        WatchedFile big = here.watch("big.bin");
        const std::string bigContent = Testing::randomBytes(5 * 1024 * 1024, 3);
        here.archive(big, bigContent);
        WatchedFile two = here.watch("two.txt");
        here.archive(two, "the first content");
        here.archive(two, "the second content, changed");
        // Two chunks to a batch: the big file's three never come together.
        FolderLocation disk("disk_one");
        disk.countLimit = 2;
        disk.keepsInMemory = inMemory;
        std::vector<Chunk> all;
        const std::vector<std::pair<WatchedFile, uint32_t>> versions{
            {small, 0}, {big, 0}, {two, 0}, {two, 1}};
        for (const auto& [file, version] : versions) {
            const std::map<uint32_t, FilePath> files = here.chunkFilesOf(file, version);
            for (const Chunk& chunk : here.chunksOf(file, version)) {
                disk.hold(chunk, files.at(chunk.chunk));
                all.push_back(chunk);
            }
        }
        for (const auto& [file, version] : versions)
            WatchedFile(file).getVersion(version).deleteLocalCache();
        ASSERT_EQ(all.size(), 6u);
        LocationMap locations;
        locations.add(&disk);
        here.archiver.setLocationDirectory(&locations);
        PendingDownloads& pending = here.archiver.getPendingDownloads();
        const WatchedFileVersionPair smallItem{small, 0}, bigItem{big, 0}, twoItem{two, 1};
        const PendingDownloads::StatusCell smallCell = pending.addPendingVersion(smallItem, true);
        const PendingDownloads::StatusCell bigCell = pending.addPendingVersion(bigItem, true);
        const PendingDownloads::StatusCell twoCell = pending.addPendingVersion(twoItem, true);

        here.archiver._downloadPendingChunks();
        EXPECT_FALSE(pending.hasPending());
        EXPECT_EQ(smallCell->load(), PendingDownloads::STATUS_REBUILT);
        EXPECT_EQ(bigCell->load(), PendingDownloads::STATUS_WAITING);
        EXPECT_EQ(twoCell->load(), PendingDownloads::STATUS_WAITING);
        EXPECT_EQ(here.quarantineRows(), all.size() - 1);
        EXPECT_FALSE(here.archiver.getQuarantineStore().hasChunk(here.chunksOf(small, 0).front()));
        const std::optional<FilePath> smallAside = pending.rebuiltAside(smallItem);
        ASSERT_TRUE(smallAside);
        EXPECT_EQ(here.folders.filesIn(TEMP_DIR), 1u) << "a file that arrived is left";
        EXPECT_TRUE(small.getVersion(0).getFileData().empty());
        const FilePath out = Testing::pathOf(here.folders.dir.path() / "small.out");
        FileArchiver::decompressWhole(*smallAside, out);
        EXPECT_EQ(Testing::ArchiveFolders::read(out), "a small file's content");

        std::vector<FileReconstructionException> failures;
        EXPECT_TRUE(here.archiver.checkQuarantineFilesForRelease(failures, nullptr, nullptr));
        EXPECT_TRUE(failures.empty());
        EXPECT_EQ(bigCell->load(), PendingDownloads::STATUS_REBUILT);
        EXPECT_EQ(twoCell->load(), PendingDownloads::STATUS_REBUILT);
        EXPECT_EQ(here.quarantineRows(), 0u);
        EXPECT_TRUE(pending.rebuiltAside(bigItem));
        EXPECT_TRUE(pending.rebuiltAside(twoItem));
        // The earlier version the restore did not ask for went into the archive.
        EXPECT_FALSE(two.getVersion(0).getFileData().empty());
        here.archiver.setLocationDirectory(nullptr);
        pending.clear();
        EXPECT_EQ(here.folders.filesIn(TEMP_DIR), 0u);
    }
}

TEST_F(DownloaderTest, AFailingLocationCostsOnlyItsTurn) {
    FolderLocation broken("disk_a");
    holdAll(broken);
    broken.failWithNetworkError = true;
    FolderLocation good("disk_b");
    good.locality = NETWORK_LOCALITY_INTERNET;
    holdAll(good);
    locations.add(&broken);
    locations.add(&good);
    restore();
    world.archiver._downloadPendingChunks();
    EXPECT_FALSE(pending().hasPending());
    EXPECT_FALSE(world.archiver.getIgnoredLocations().isIgnored(&broken));
    EXPECT_EQ(good.lastProgress, &world.archiver.getInternetDownloadProgress());
    EXPECT_EQ(world.archiver.getDownloadProgress().getChunksExpected(), 0u); // all arrived: reset
}

TEST_F(DownloaderTest, TwoLocationsShareTheWorkInOneSweep) {
    FolderLocation first("disk_a"), second("disk_b");
    for (size_t i = 0; i < all.size(); ++i)
        (i % 2 == 0 ? first : second).hold(all[i], chunkFiles.at(all[i]));
    locations.add(&first);
    locations.add(&second);
    restore();
    world.archiver._downloadPendingChunks();
    EXPECT_FALSE(pending().hasPending());
    EXPECT_EQ(first.requestCount(), 1u);
    EXPECT_EQ(second.requestCount(), 1u);
    EXPECT_EQ(world.quarantineRows(), all.size());
}

// A location whose copy of a chunk fails its check counts as not holding it for the restore, even
// when it goes on saying it does: another location serves the chunk, or, when none is left, the
// restore fails at once and says where the copies failed, with nothing left behind.
class DamagedCopyTest : public DownloaderTest {
protected:
    // disk_one holds every chunk, the first damaged; disk_two, when asked for, the first intact.
    PendingDownloads::StatusCell fetchWith(bool secondHoldsIt) {
        const Testing::FixtureUserKeys stranger("me", "other");
        holdAll(disk);
        const FilePath stored = Testing::pathOf(world.folders.dir.path() / "other-content");
        std::ofstream(stored.toUTF8(), std::ios::binary) << std::string(all[0].chunkSize, 'q');
        disk.hold(all[0], Testing::writeChunkFile(all[0], stored, stranger, world.locationFile()));
        other.hold(all[0], chunkFiles.at(all[0]));
        locations.add(&disk);
        if (secondHoldsIt)
            locations.add(&other);
        const PendingDownloads::StatusCell cell = restore();
        world.archiver._downloadPendingChunks();
        EXPECT_FALSE(pending().hasPending());
        EXPECT_EQ(world.folders.filesIn(TEMP_DIR), 0u);
        EXPECT_EQ(disk.requestCount(), 1u) << "the damaged copy is not asked for again";
        return cell;
    }
    FolderLocation disk{"disk_one"};
    FolderLocation other{"disk_two"};
};

TEST_F(DamagedCopyTest, AnotherLocationServesAChunkWhoseCopyFailedVerification) {
    const PendingDownloads::StatusCell cell = fetchWith(true);
    EXPECT_EQ(other.requestCount(), 1u);
    expectTheReleaseRebuildsTheVersions(cell);
}

TEST_F(DamagedCopyTest, AChunkThatFailsVerificationEverywhereFailsItsRestoreAndLeavesNothing) {
    const PendingDownloads::StatusCell cell = fetchWith(false);
    EXPECT_FALSE(world.archiver.getQuarantineStore().hasChunk(all[0]));
    EXPECT_EQ(cell->load(), PendingDownloads::STATUS_FAILED);
    EXPECT_EQ(pending().failureOf(file.getRowId()),
              "A part of the file failed verification at Location disk_one");
}

TEST_F(DownloaderTest, TooLittleDiskSpaceFetchesNothing) {
    RecordingMessages messages;
    world.archiver.setFreeSpaceReader([](const FilePath&) { return uint64_t(10 * 1024 * 1024); });
    FolderLocation disk("disk_one");
    holdAll(disk);
    locations.add(&disk);
    restore();
    world.archiver._downloadPendingChunks();
    EXPECT_EQ(disk.requestCount(), 0u);
    EXPECT_EQ(pending().getPendingChunkCount(), all.size());
    ASSERT_FALSE(messages.messages.empty());
    EXPECT_EQ(messages.messages[0].type, UI_MESSAGE_RUNNING_OUT_OF_HD_SPACE);
}

TEST_F(DownloaderTest, TheRecurringWorkFetchesInTheBackground) {
    Testing::FakeClock clock;
    FolderLocation disk("disk_one");
    holdAll(disk);
    locations.add(&disk);
    WorkManager manager(nullptr, 1);
    manager.start();
    world.archiver.startThread(manager);
    restore();
    clock.advanceMs(FileArchiver::DOWNLOAD_PERIOD_MS + 1);
    EXPECT_TRUE(Testing::eventually([&] { return !pending().hasPending(); }));
    world.archiver.stopThread();
    EXPECT_EQ(world.quarantineRows(), all.size());
    manager.destroyAllWork();
}

// A restore that has just asked for chunks does not wait out the period: the clock stands still
// here, and only the request to download soon makes the recurring work run.
TEST_F(DownloaderTest, DownloadSoonRunsTheRecurringWorkBeforeItsPeriod) {
    Testing::FakeClock clock;
    FolderLocation disk("disk_one");
    holdAll(disk);
    locations.add(&disk);
    WorkManager manager(nullptr, 1);
    manager.start();
    world.archiver.startThread(manager);
    restore();
    world.archiver.downloadSoon();
    EXPECT_TRUE(Testing::eventually([&] { return !pending().hasPending(); }));
    world.archiver.stopThread();
    EXPECT_EQ(world.quarantineRows(), all.size());
    // Without the work scheduled there is nothing to make due.
    world.archiver.downloadSoon();
    manager.destroyAllWork();
}

} // namespace
} // namespace Velmora
