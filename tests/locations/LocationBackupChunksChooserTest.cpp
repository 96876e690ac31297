#include "locations/LocationBackupChunksChooser.h"

#include "locations/ChunkBackupLevels.h"
#include "locations/FakeLocation.h"
#include "platform/Settings.h"
#include "platform/Thread.h"
#include "support/Eventually.h"
#include "support/FakeClock.h"
#include "support/FixtureUserKeys.h"
#include "support/LogCapture.h"
#include "support/WatchedFilesDatabase.h"
#include "watch/LargeDBCacheScope.h"
#include "watch/UIProgressCallback.h"
#include "watch/VersionRebuildRequests.h"
#include "watch/WatchedFile.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <thread>

namespace Velmora {
namespace {

using Testing::FakeLocation;

// The backup manager's rule on the locations of the test: a chunk's level and the copies still
// needed follow from how many locations hold it, against an ideal score of 2 and a minimum of 1.
class CopiesAtLocations : public ChunkBackupLevels {
public:
    static constexpr uint32_t IDEAL = 2;

    uint32_t copies(const Chunk& chunk) {
        return static_cast<uint32_t>(std::count_if(locations.begin(), locations.end(),
                                                   [&](BackupLocation* l) { return l->hasChunk(chunk); }));
    }
    BackedUpLevel getChunkBackupLevel(const Chunk& chunk, BackupLocation*) override {
        const uint32_t held = copies(chunk);
        return held > IDEAL ? BL_FULLY_PLUS : held == IDEAL ? BL_FULLY : held >= 1 ? BL_MINIMALLY : BL_NOT;
    }
    uint32_t getBackupCopiesNeeded(const Chunk& chunk, BackupLocation*) override {
        const uint32_t held = copies(chunk);
        return held >= IDEAL ? 0 : IDEAL - held;
    }
    std::vector<BackupLocation*> locations;
};

class RecordingRebuilds : public VersionRebuildRequests {
public:
    bool scheduleRebuild(const WatchedFile& file) override {
        requested.push_back(file.getFileUTF8());
        return true;
    }
    std::vector<std::string> requested;
};

// The activities a refill shows the user interface, each marked when the large database cache
// was on at that moment.
class RecordingActivities : public UIActivities {
public:
    RecordingActivities() { setUIActivities(this); }
    ~RecordingActivities() override { setUIActivities(nullptr); }
    // An activity's first report lists it; its removal ends it.
    void setActivityProgress(const ActivityID& id, const ActivityProgress&, uint64_t) override {
        setActivityProgressUnknown(id, 0);
    }
    void setActivityProgressUnknown(const ActivityID& id, uint64_t) override {
        if (listed.insert(id).second)
            events.push_back("start " + std::to_string(int(id.type)) + " " + id.item + cacheMark());
    }
    void removeActivity(const ActivityID& id) override {
        if (listed.erase(id))
            events.push_back("end " + std::to_string(int(id.type)) + cacheMark());
    }
    std::vector<std::string> events;
    std::set<ActivityID> listed;

private:
    static std::string cacheMark() { return LargeDBCacheScope::getOpenCount() > 0 ? " (large cache)" : ""; }
};

class LocationBackupChunksChooserTest : public ::testing::Test {
protected:
    LocationBackupChunksChooserTest()
        : savedLimit(LOCATIONS_BACKUP_CACHE_SIZE), savedFullSyncLimit(LOCATIONS_BACKUP_CACHE_SIZE_FULL_SYNC),
          savedBackoff(LOCATIONS_FULL_SYNC_BACKUP_CACHE_BACKOFF_MS) {
        setUserKeys(&keys);
    }
    ~LocationBackupChunksChooserTest() override {
        setUserKeys(nullptr);
        LOCATIONS_BACKUP_CACHE_SIZE = savedLimit;
        LOCATIONS_BACKUP_CACHE_SIZE_FULL_SYNC = savedFullSyncLimit;
        LOCATIONS_FULL_SYNC_BACKUP_CACHE_BACKOFF_MS = savedBackoff;
    }

    LocationBackupChunksChooser makeChooser() { return LocationBackupChunksChooser({&levels, &rebuilds}); }

    FakeLocation& location(const std::string& id, bool fullSync = false) {
        auto made = std::make_unique<FakeLocation>(BACKUP_LOCATION_FILE_SYSTEM, id, id);
        made->fullSync = fullSync;
        levels.locations.push_back(made.get());
        locations.push_back(std::move(made));
        return *locations.back();
    }

    // A watched file of the level whose versions have stored files of these sizes (sparse, so
    // that many chunks cost no disk); a size given as negative is a version without local data.
    WatchedFile watchedFile(const std::string& name, int64_t time, BackedUpLevel level,
                            const std::vector<int64_t>& sizes,
                            WatchedFile::RecoveredStatus status = WatchedFile::RS_LIVE) {
        WatchedFile file = WatchedFile::insert(FilePath("/home/me/" + name), TimeStamp(time), level, status);
        for (size_t i = 0; i < sizes.size(); ++i) {
            const uint64_t size = static_cast<uint64_t>(std::llabs(sizes[i]));
            FilePath stored;
            if (sizes[i] > 0) {
                std::filesystem::path path = db.folder().path() / (name + ".v" + std::to_string(i));
                { std::ofstream create(path); }
                std::filesystem::resize_file(path, size);
                stored = FilePath(path.string());
            }
            file.addVersion(stored, 10, TimeStamp(time + static_cast<int64_t>(i)), bytes("c"), bytes("d"),
                            size);
        }
        return file;
    }

    static std::vector<Chunk> chunksOf(const WatchedFile& file, uint32_t version) {
        std::vector<Chunk> chunks;
        Chunk::getChunks(file, version, chunks);
        return chunks;
    }
    static std::vector<Chunk> taken(LocationBackupChunksChooser& chooser, BackupLocation& at,
                                    bool validate = true) {
        return chooser.getChunksForLocation(&at, validate)->getChunks();
    }

    Testing::WatchedFilesDatabase db;
    Testing::FixtureUserKeys keys{"me"};
    CopiesAtLocations levels;
    RecordingRebuilds rebuilds;
    std::vector<std::unique_ptr<FakeLocation>> locations;
    int32_t savedLimit;
    int32_t savedFullSyncLimit;
    uint64_t savedBackoff;
};

TEST_F(LocationBackupChunksChooserTest, PassesComeInOrderAndSkipWhatIsHeldOrCopiedEnough) {
    FakeLocation& disk = location("!fs_disk");
    FakeLocation& sync = location("!fs_sync", true);
    FakeLocation& elsewhere1 = location("!fs_e1");
    FakeLocation& elsewhere2 = location("!fs_e2");

    WatchedFile older = watchedFile("older", 200, BL_NOT, {100});
    WatchedFile newer = watchedFile("newer", 300, BL_NOT, {100, 100});
    WatchedFile minimal = watchedFile("minimal", 400, BL_MINIMALLY, {100});
    WatchedFile fully = watchedFile("fully", 500, BL_FULLY, {100});
    WatchedFile plus = watchedFile("plus", 600, BL_FULLY_PLUS, {100});
    watchedFile("restored", 700, BL_NOT, {100}, WatchedFile::RS_RECOVERED);
    // Already at the disk location; and one chunk that two other locations hold.
    disk.hold(chunksOf(older, 0)[0]);
    elsewhere1.hold(chunksOf(newer, 1)[0]);
    elsewhere2.hold(chunksOf(newer, 1)[0]);

    LocationBackupChunksChooser chooser = makeChooser();
    // Newest first within a level, the not backed-up files before the minimally backed-up ones.
    EXPECT_EQ(taken(chooser, disk), (std::vector<Chunk>{chunksOf(newer, 0)[0], chunksOf(minimal, 0)[0]}));
    // A full-sync location takes every chunk it lacks, whatever its level, and the fully
    // backed-up files last.
    EXPECT_EQ(taken(chooser, sync),
              (std::vector<Chunk>{chunksOf(newer, 0)[0], chunksOf(newer, 1)[0], chunksOf(older, 0)[0],
                                  chunksOf(minimal, 0)[0], chunksOf(fully, 0)[0], chunksOf(plus, 0)[0]}));
    EXPECT_EQ(chooser.getQueueSize(&sync), 0u);
    EXPECT_TRUE(rebuilds.requested.empty());
}

TEST_F(LocationBackupChunksChooserTest, ALaterPassRunsOnlyWhileTheQueueIsShort) {
    LOCATIONS_BACKUP_CACHE_SIZE = 3;
    FakeLocation& disk = location("!fs_disk");
    FakeLocation& sync = location("!fs_sync", true);
    disk.maxChunks = sync.maxChunks = 1; // one chunk a batch: the rest stays queued
    WatchedFile level0 = watchedFile("a", 100, BL_NOT, {2 * CHUNK_SIZE + 1}); // three chunks
    WatchedFile level1 = watchedFile("b", 200, BL_MINIMALLY, {100});
    WatchedFile level2 = watchedFile("c", 300, BL_FULLY, {100});

    LocationBackupChunksChooser chooser = makeChooser();
    // Pass 1 alone reaches the limit: neither the minimally backed-up nor, for the full-sync
    // location, the fully backed-up file is looked at.
    for (FakeLocation* at : {&disk, &sync}) {
        EXPECT_EQ(taken(chooser, *at), (std::vector<Chunk>{chunksOf(level0, 0)[0]}));
        EXPECT_EQ(chooser.getQueueSize(at), 2u);
    }

    // With a limit of 4, passes 1 and 2 stop the full-sync scan of the fully backed-up files.
    LOCATIONS_BACKUP_CACHE_SIZE = 4;
    LocationBackupChunksChooser wider = makeChooser();
    sync.maxChunks = 10;
    EXPECT_EQ(taken(wider, sync), (std::vector<Chunk>{chunksOf(level0, 0)[0], chunksOf(level0, 0)[1],
                                                      chunksOf(level0, 0)[2], chunksOf(level1, 0)[0]}));
    (void)level2;
}

// In a first backup the scan records every file long before its first version is made: a refill
// that read each of those would cost the number of files still waiting, again and again.
TEST_F(LocationBackupChunksChooserTest, ARefillReadsOnlyTheFilesThatHaveAVersion) {
    FakeLocation& disk = location("!fs_disk");
    WatchedFile archived = watchedFile("archived", 100, BL_NOT, {100});
    std::vector<WatchedFile> waiting;
    for (int i = 0; i < 50; ++i)
        waiting.push_back(watchedFile("waiting" + std::to_string(i), 1000 + i, BL_NOT, {}));

    LocationBackupChunksChooser chooser = makeChooser();
    {
        Testing::ConsoleLog log(5);
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(taken(chooser, disk), (std::vector<Chunk>{chunksOf(archived, 0)[0]}));
        const std::string logged = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(logged.find("Looked at 1 not backed up WFs"), std::string::npos) << logged;
    }

    // A file whose first version is made since is found by the next refill, newest first.
    const std::filesystem::path stored = db.folder().path() / "waiting7.v0";
    { std::ofstream create(stored); }
    std::filesystem::resize_file(stored, 100);
    waiting[7].addVersion(FilePath(stored.string()), 10, TimeStamp(1007), bytes("c"), bytes("d"), 100);
    EXPECT_EQ(taken(chooser, disk),
              (std::vector<Chunk>{chunksOf(waiting[7], 0)[0], chunksOf(archived, 0)[0]}));
}

TEST_F(LocationBackupChunksChooserTest, AShortFullSyncScanSuspendsTheNextForTheBackOff) {
    Testing::FakeClock clock;
    LOCATIONS_FULL_SYNC_BACKUP_CACHE_BACKOFF_MS = 3600000;
    FakeLocation& sync = location("!fs_sync", true);
    WatchedFile first = watchedFile("first", 100, BL_FULLY, {100});
    LocationBackupChunksChooser chooser = makeChooser();
    std::vector<Chunk> batch = taken(chooser, sync);
    EXPECT_EQ(batch, chunksOf(first, 0));
    for (const Chunk& chunk : batch)
        sync.hold(chunk); // sent

    WatchedFile second = watchedFile("second", 200, BL_FULLY, {100});
    clock.advanceMs(3599000);
    EXPECT_TRUE(taken(chooser, sync).empty());
    clock.advanceMs(1000); // exactly at the end of the back-off: still suspended
    EXPECT_TRUE(taken(chooser, sync).empty());
    clock.advanceMs(1);
    EXPECT_EQ(taken(chooser, sync), chunksOf(second, 0));

    // A scan that fills the queue to its limit sets no back-off.
    LOCATIONS_BACKUP_CACHE_SIZE_FULL_SYNC = 1;
    LocationBackupChunksChooser full = makeChooser();
    WatchedFile third = watchedFile("third", 300, BL_FULLY, {100});
    watchedFile("fourth", 400, BL_FULLY, {100});
    EXPECT_EQ(taken(full, sync).size(), 1u);
    EXPECT_EQ(taken(full, sync).size(), 1u);
}

TEST_F(LocationBackupChunksChooserTest, ARefillShowsItsPassesAndScansForSyncWithTheLargeCache) {
    FakeLocation& disk = location("!fs_disk");
    FakeLocation& sync = location("!fs_sync", true);
    WatchedFile fully = watchedFile("fully", 100, BL_FULLY, {100});
    LOCATIONS_FULL_SYNC_BACKUP_CACHE_BACKOFF_MS = 3600000;
    LocationBackupChunksChooser chooser = makeChooser();
    RecordingActivities activities;

    // "Building list of files to backup to" the location, for the first two passes only.
    EXPECT_TRUE(taken(chooser, disk).empty());
    EXPECT_EQ(activities.events, (std::vector<std::string>{"start 29 !fs_disk", "end 29"}));

    // A full-sync location then scans the fully backed-up files, "Building list of files to
    // synchronise with" it, under the large database cache.
    activities.events.clear();
    EXPECT_EQ(taken(chooser, sync), chunksOf(fully, 0));
    EXPECT_EQ(activities.events,
              (std::vector<std::string>{"start 29 !fs_sync", "end 29", "start 30 !fs_sync (large cache)",
                                        "end 30 (large cache)"}));
    EXPECT_EQ(LargeDBCacheScope::getOpenCount(), 0u);

    // Within the back-off the scan, its activity and the large cache are left out.
    activities.events.clear();
    EXPECT_TRUE(taken(chooser, sync).empty());
    EXPECT_EQ(activities.events, (std::vector<std::string>{"start 29 !fs_sync", "end 29"}));
}

TEST_F(LocationBackupChunksChooserTest, AnInterruptedRefillLeavesTheQueueAndTheBackOffAlone) {
    FakeLocation& sync = location("!fs_sync", true);
    WatchedFile fully = watchedFile("fully", 100, BL_FULLY, {100});
    LocationBackupChunksChooser chooser = makeChooser();

    std::atomic<bool> go{false};
    std::atomic<int> outcome{0}; // 1 interrupted, 2 finished
    const uint32_t worker = Thread::startThread(
        [&] {
            ASSERT_TRUE(Testing::eventually([&] { return go.load(); }));
            try {
                chooser.getChunksForLocation(&sync, true);
                outcome = 2;
            } catch (ThreadInterruptedException&) {
                outcome = 1;
            }
        },
        PRIORITY_NORMAL, "chooser test");
    ASSERT_TRUE(Testing::eventually([&] { return Thread::isRegistered(worker); }));
    Thread::interrupt(worker);
    go = true;
    ASSERT_TRUE(Testing::eventually([&] { return outcome.load() != 0; }));
    Thread::join(worker);
    EXPECT_EQ(outcome.load(), 1);
    EXPECT_EQ(chooser.getQueueSize(&sync), 0u);
    // The full-sync scan that was cut short set no back-off: the next refill runs it.
    EXPECT_EQ(taken(chooser, sync), chunksOf(fully, 0));
}

TEST_F(LocationBackupChunksChooserTest, AFileThatLostVersionDataIsNotQueuedButRebuilt) {
    FakeLocation& disk = location("!fs_disk");
    FakeLocation& elsewhere1 = location("!fs_e1");
    FakeLocation& elsewhere2 = location("!fs_e2");
    WatchedFile lost = watchedFile("lost", 100, BL_NOT, {100, -100});
    EXPECT_TRUE(lost.hasVersionWithoutFileData());
    // The same loss in a file whose chunks are all copied enough asks for nothing.
    WatchedFile copied = watchedFile("copied", 200, BL_NOT, {-100});
    elsewhere1.hold(chunksOf(copied, 0)[0]);
    elsewhere2.hold(chunksOf(copied, 0)[0]);
    WatchedFile whole = watchedFile("whole", 50, BL_NOT, {100});
    EXPECT_FALSE(whole.hasVersionWithoutFileData());

    LocationBackupChunksChooser chooser = makeChooser();
    EXPECT_EQ(taken(chooser, disk), chunksOf(whole, 0));
    EXPECT_EQ(rebuilds.requested, (std::vector<std::string>{"/home/me/lost"}));
}

TEST_F(LocationBackupChunksChooserTest, AChunkIsInFlightToNoMoreLocationsThanCopiesAreNeeded) {
    FakeLocation& one = location("!fs_one");
    FakeLocation& two = location("!fs_two");
    FakeLocation& three = location("!fs_three");
    FakeLocation& sync = location("!fs_sync", true);
    WatchedFile file = watchedFile("file", 100, BL_NOT, {100});
    const Chunk chunk = chunksOf(file, 0)[0];

    LocationBackupChunksChooser chooser = makeChooser();
    std::unique_ptr<ChunkBackupList> first = chooser.getChunksForLocation(&one, true);
    std::unique_ptr<ChunkBackupList> second = chooser.getChunksForLocation(&two, true);
    EXPECT_EQ(first->getChunks(), std::vector<Chunk>{chunk});
    EXPECT_EQ(second->getChunks(), std::vector<Chunk>{chunk});
    // Two copies needed, two live batches hold it: refused, and dropped from the third queue.
    EXPECT_EQ(chooser.getChunksForLocation(&three, true)->size(), 0u);
    EXPECT_EQ(chooser.getQueueSize(&three), 0u);
    // Full-sync batches reserve nothing.
    EXPECT_EQ(taken(chooser, sync), std::vector<Chunk>{chunk});

    // A batch that ends gives its reservations back; the next refill finds the chunk again.
    first.reset();
    EXPECT_EQ(taken(chooser, three), std::vector<Chunk>{chunk});
    second.reset();

    // Releasing what holds no count is no error.
    Mutex lock;
    ChunkBackupReservations reservations(&levels, &lock);
    EXPECT_EQ(reservations.release(chunk), 0);
    EXPECT_TRUE(reservations.tryReserve(chunk));
    EXPECT_TRUE(reservations.tryReserve(chunk));
    EXPECT_FALSE(reservations.tryReserve(chunk));
    EXPECT_EQ(reservations.release(chunk), 1);
    {
        TSBackupChunkList batch(&reservations);
        EXPECT_TRUE(batch.add(chunk));
        EXPECT_FALSE(batch.add(chunk));
        EXPECT_EQ(batch.size(), 1u);
        EXPECT_EQ(reservations.release(chunk), 1); // the batch's own count is left
        EXPECT_EQ(reservations.release(chunk), 0);
    }
    EXPECT_EQ(reservations.getCount(chunk), 0);
}

TEST_F(LocationBackupChunksChooserTest, BatchesTakenAtOnceStillReserveEachChunkOnlyAsOftenAsNeeded) {
    std::vector<FakeLocation*> targets;
    for (const char* id : {"!fs_1", "!fs_2", "!fs_3", "!fs_4"})
        targets.push_back(&location(id));
    std::vector<Chunk> all;
    for (int i = 0; i < 30; ++i) {
        WatchedFile file = watchedFile("f" + std::to_string(i), 100 + i, BL_NOT, {100});
        all.push_back(chunksOf(file, 0)[0]);
    }
    LocationBackupChunksChooser chooser = makeChooser();
    std::vector<std::unique_ptr<ChunkBackupList>> batches(targets.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < targets.size(); ++i)
        threads.emplace_back([&, i] { batches[i] = chooser.getChunksForLocation(targets[i], true); });
    for (std::thread& thread : threads)
        thread.join();
    std::map<Chunk, int> holders;
    for (const auto& batch : batches)
        for (const Chunk& chunk : batch->getChunks())
            ++holders[chunk];
    // Every chunk went to exactly as many locations as copies were needed, whatever the order.
    ASSERT_EQ(holders.size(), all.size());
    for (const auto& [chunk, count] : holders)
        EXPECT_EQ(count, static_cast<int>(CopiesAtLocations::IDEAL)) << chunk.toString();
}

TEST_F(LocationBackupChunksChooserTest, ABatchStopsAtItsChunkOrByteLimit) {
    FakeLocation& disk = location("!fs_disk");
    WatchedFile big = watchedFile("big", 100, BL_NOT, {4 * CHUNK_SIZE + 5}); // five chunks
    const std::vector<Chunk> chunks = chunksOf(big, 0);
    const uint32_t encoded = chunks[0].getEncodedSize();
    EXPECT_GT(encoded, CHUNK_SIZE);

    LocationBackupChunksChooser chooser = makeChooser();
    // The chunk that reaches or passes the byte limit is the last one.
    disk.maxBytes = 2 * encoded - 1;
    EXPECT_EQ(taken(chooser, disk), (std::vector<Chunk>{chunks[0], chunks[1]}));
    disk.maxBytes = 2 * encoded;
    EXPECT_EQ(taken(chooser, disk), (std::vector<Chunk>{chunks[2], chunks[3]}));
    // The count limit.
    disk.maxBytes = 52428800;
    disk.maxChunks = 150;
    EXPECT_EQ(taken(chooser, disk), (std::vector<Chunk>{chunks[4]}));
    LocationBackupChunksChooser again = makeChooser();
    disk.maxChunks = 3;
    EXPECT_EQ(taken(again, disk), (std::vector<Chunk>{chunks[0], chunks[1], chunks[2]}));
    EXPECT_EQ(again.getQueueSize(&disk), 2u);
}

TEST_F(LocationBackupChunksChooserTest, NewVersionsGoToTheFrontOfQueuesWithRoom) {
    LOCATIONS_BACKUP_CACHE_SIZE = 4;
    FakeLocation& roomy = location("!fs_a");
    FakeLocation& full = location("!fs_b");
    FakeLocation& unseen = location("!fs_c");
    roomy.maxChunks = full.maxChunks = 1;
    WatchedFile old = watchedFile("old", 100, BL_NOT, {4 * CHUNK_SIZE + 5});
    const std::vector<Chunk> queued = chunksOf(old, 0);
    LocationBackupChunksChooser chooser = makeChooser();
    EXPECT_EQ(chooser.getMemoryInfo(), "LocationBackupChunksChooser: (chunks):  TOTAL=0");
    // Each refill queues four of the five chunks: two left for one, three for the other.
    taken(chooser, roomy);
    taken(chooser, roomy);
    taken(chooser, full);
    chooser.addNewVersionChunks({queued[0]});
    EXPECT_EQ(chooser.getQueueSize(&roomy), 3u);
    EXPECT_EQ(chooser.getQueueSize(&full), 4u);

    // One below the limit takes a whole version past it; a queue at its limit gets nothing.
    WatchedFile fresh = watchedFile("fresh", 200, BL_NOT, {CHUNK_SIZE + 1});
    chooser.addNewVersionChunks(chunksOf(fresh, 0));
    EXPECT_EQ(chooser.getQueueSize(&roomy), 5u);
    EXPECT_EQ(chooser.getQueueSize(&full), 4u);
    // Queues are listed in the order of their locations' addresses.
    const std::string info = chooser.getMemoryInfo();
    EXPECT_EQ(info.rfind("LocationBackupChunksChooser: (chunks): ", 0), 0u) << info;
    EXPECT_NE(info.find("!fs_a=5, "), std::string::npos) << info;
    EXPECT_NE(info.find("!fs_b=4, "), std::string::npos) << info;
    EXPECT_EQ(info.find("!fs_c"), std::string::npos) << info;
    EXPECT_EQ(info.substr(info.size() - 10), ",  TOTAL=9") << info;
    EXPECT_EQ(taken(chooser, roomy), (std::vector<Chunk>{chunksOf(fresh, 0)[0]}));
    EXPECT_EQ(taken(chooser, roomy), (std::vector<Chunk>{chunksOf(fresh, 0)[1]}));
    EXPECT_EQ(taken(chooser, roomy), (std::vector<Chunk>{queued[0]}));

    // A rebuilt file's wanted chunks go to the front of the queues with room, chosen as a refill
    // chooses; a location without a queue gets none.
    WatchedFile rebuilt = watchedFile("rebuilt", 300, BL_NOT, {100});
    chooser.addChunksToQueues(rebuilt);
    EXPECT_EQ(chooser.getQueueSize(&roomy), 3u);
    EXPECT_EQ(chooser.getQueueSize(&full), 4u);
    EXPECT_EQ(chooser.getMemoryInfo().find("!fs_c"), std::string::npos);
    EXPECT_EQ(taken(chooser, roomy), chunksOf(rebuilt, 0));
    EXPECT_EQ(chooser.getQueueSize(&unseen), 0u);
}

TEST_F(LocationBackupChunksChooserTest, QueuedChunksAreTestedAgainBeforeTheyAreTaken) {
    FakeLocation& disk = location("!fs_disk");
    FakeLocation& elsewhere1 = location("!fs_e1");
    FakeLocation& elsewhere2 = location("!fs_e2");
    WatchedFile good = watchedFile("good", 100, BL_NOT, {100});
    WatchedFile recovered = watchedFile("recovered", 110, BL_NOT, {100}, WatchedFile::RS_RECOVERED);
    WatchedFile dataLost = watchedFile("dataLost", 120, BL_NOT, {100});
    WatchedFile copied = watchedFile("copied", 130, BL_NOT, {100});
    WatchedFile held = watchedFile("held", 140, BL_NOT, {100});
    WatchedFile gone = watchedFile("gone", 150, BL_NOT, {100});
    const std::vector<Chunk> goneChunks = chunksOf(gone, 0);
    std::vector<FilePath> files;
    gone.remove(files);
    // A version that the file does not have.
    Chunk noVersion = chunksOf(good, 0)[0];
    noVersion.id.version = 7;
    dataLost.getVersion(0).deleteLocalCache();
    elsewhere1.hold(chunksOf(copied, 0)[0]);
    elsewhere2.hold(chunksOf(copied, 0)[0]);
    disk.hold(chunksOf(held, 0)[0]);

    const std::vector<Chunk> queued{
        goneChunks[0],          chunksOf(recovered, 0)[0], noVersion,           chunksOf(dataLost, 0)[0],
        chunksOf(copied, 0)[0], chunksOf(held, 0)[0],      chunksOf(good, 0)[0]};
    for (bool validate : {true, false}) {
        LocationBackupChunksChooser chooser = makeChooser();
        chooser.getQueueSize(&disk); // the queue exists, so nothing refills it
        chooser.addNewVersionChunks(queued);
        std::vector<Chunk> batch = taken(chooser, disk, validate);
        if (validate)
            EXPECT_EQ(batch, std::vector<Chunk>{chunksOf(good, 0)[0]});
        else
            EXPECT_EQ(batch.size(), queued.size() - 1) << "all but the chunk copied enough elsewhere";
        EXPECT_EQ(chooser.getQueueSize(&disk), 0u);
    }
}

// The queue is filled from one read of each file's versions; what changes in them before a later
// batch is taken is found by that batch's own read of the run, once for all of the run's chunks.
TEST_F(LocationBackupChunksChooserTest, VersionsThatChangeAfterTheRefillAreReadAgainByTheBatch) {
    FakeLocation& disk = location("!fs_disk");
    // Three versions of two chunks each, and a file of one chunk, newer.
    WatchedFile many = watchedFile("many", 100, BL_NOT, {CHUNK_SIZE + 1, CHUNK_SIZE + 2, CHUNK_SIZE + 3});
    WatchedFile single = watchedFile("single", 200, BL_NOT, {100});
    LocationBackupChunksChooser chooser = makeChooser();
    disk.maxChunks = 2;
    EXPECT_EQ(taken(chooser, disk), (std::vector<Chunk>{chunksOf(single, 0)[0], chunksOf(many, 0)[0]}));
    EXPECT_EQ(chooser.getQueueSize(&disk), 5u);

    // Before the next batch: version 1 loses its local copy and version 2's row goes.
    many.getVersion(1).deleteLocalCache();
    EXPECT_FALSE(many.getVersion(2).remove().empty());
    disk.maxChunks = 150;
    EXPECT_EQ(taken(chooser, disk), (std::vector<Chunk>{chunksOf(many, 0)[1]}));
    EXPECT_EQ(chooser.getQueueSize(&disk), 0u);
    for (const Chunk& chunk : chunksOf(many, 0))
        disk.hold(chunk);
    disk.hold(chunksOf(single, 0)[0]);

    // The next refill reads the file again: version 1 has no local data, so the file is rebuilt
    // and none of its chunks is queued.
    rebuilds.requested.clear();
    EXPECT_TRUE(taken(chooser, disk).empty());
    EXPECT_EQ(rebuilds.requested, (std::vector<std::string>{"/home/me/many"}));
}

// The batch's writes read each chunk's version from the local file that the chunk's test found,
// not from a second look-up; a batch taken untested names no file.
TEST_F(LocationBackupChunksChooserTest, ATestedChunkComesWithItsVersionsLocalFile) {
    FakeLocation& disk = location("!fs_disk");
    WatchedFile many = watchedFile("many", 100, BL_NOT, {CHUNK_SIZE + 1, 100, CHUNK_SIZE + 3});
    WatchedFile single = watchedFile("single", 200, BL_NOT, {100});
    for (bool validate : {true, false}) {
        LocationBackupChunksChooser chooser = makeChooser();
        const std::unique_ptr<ChunkBackupList> batch = chooser.getChunksForLocation(&disk, validate);
        const std::vector<Chunk> chunks = batch->getChunks();
        const std::vector<FilePath> files = batch->getVersionFiles();
        ASSERT_EQ(chunks.size(), 6u);
        ASSERT_EQ(files.size(), chunks.size());
        std::set<FilePath> distinct;
        for (size_t i = 0; i < chunks.size(); ++i) {
            if (validate) {
                EXPECT_EQ(files[i], chunks[i].getStoredVersionFile()) << chunks[i].toString();
                distinct.insert(files[i]);
            } else {
                EXPECT_TRUE(files[i].empty()) << chunks[i].toString();
            }
        }
        if (validate)
            EXPECT_EQ(distinct.size(), 4u) << "one file for each of the four versions";
    }
}

// A run whose version numbers have a gap cannot be read whole: the refill stops on it, as reading
// the versions one number at a time did.
TEST_F(LocationBackupChunksChooserTest, ARunWithAMissingVersionNumberFailsTheRefill) {
    FakeLocation& disk = location("!fs_disk");
    WatchedFile gap = watchedFile("gap", 100, BL_NOT, {100, 100, 100});
    EXPECT_FALSE(gap.getVersion(1).remove().empty());
    LocationBackupChunksChooser chooser = makeChooser();
    EXPECT_THROW(taken(chooser, disk), VersionNotFoundException);
}

} // namespace
} // namespace Velmora
