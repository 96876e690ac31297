// Backup levels from the copies the locations hold, the batched rewrite of the cached levels, the
// full rescan, and the status queries built on them.

#include "BackupTestSupport.h"
#include "backup/LargeDBCacheScope.h"
#include "database/Database.h"
#include "database/MainDatabase.h"
#include "database/Version.h"
#include "runtime/Thread.h"
#include "support/FakeClock.h"
#include "watch/WatchedFiles.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

namespace Velmora {
namespace {

using Testing::MemoryLocation;

Chunk chunkNumber(uint32_t index, uint32_t count = 8) {
    Chunk chunk;
    chunk.chunk = index;
    chunk.maxChunks = count;
    chunk.chunkSize = 1000;
    return chunk;
}

class BackupLevelsTest : public ::testing::Test {
protected:
    MemoryLocation* add(const std::string& id, uint32_t type = BACKUP_LOCATION_BUDDY, bool fullSync = false) {
        auto* location = new MemoryLocation(id, type);
        location->fullSync = fullSync;
        manager.getCollection().addLocation(location);
        return location;
    }
    // A watched file in the test's home folder with one archived version of the content.
    WatchedFile archived(const std::string& name, const std::string& content) {
        const std::filesystem::path home = world.folders.dir.path() / "home";
        std::filesystem::create_directories(home);
        const FilePath path = Testing::pathOf(home / name);
        std::ofstream(path.toUTF8(), std::ios::binary | std::ios::trunc) << content;
        WatchedFile file =
            WatchedFile::insert(path, TimeStamp(1000 + int64_t(name.size())), BL_NOT, WatchedFile::RS_LIVE);
        world.archive.archiveNewVersion(file);
        return file;
    }
    static std::vector<Chunk> chunksOf(const WatchedFile& file, uint32_t version = 0) {
        std::vector<Chunk> chunks;
        Chunk::getChunks(file, version, chunks);
        return chunks;
    }

    Testing::BackupWorld world;
    BackupManager manager{world.services()};
};

TEST_F(BackupLevelsTest, AChunksLevelFollowsItsFullAndOtherCopies) {
    struct Case {
        const char* what;
        std::vector<std::pair<uint32_t, bool>> holders; // type, full-sync
        BackedUpLevel level;
        uint32_t needed;
    };
    const Case cases[] = {
        {"nowhere", {}, BL_NOT, 2},
        {"one buddy", {{BACKUP_LOCATION_BUDDY, false}}, BL_MINIMALLY, 1},
        {"two buddies", {{BACKUP_LOCATION_BUDDY, false}, {BACKUP_LOCATION_BUDDY, false}}, BL_FULLY, 0},
        {"three buddies", {{0, false}, {0, false}, {0, false}}, BL_FULLY_PLUS, 0},
        {"a full-sync disk and a buddy", {{BACKUP_LOCATION_FILE_SYSTEM, true}, {0, false}}, BL_FULLY, 0},
        {"two full-sync disks and a buddy", {{1, true}, {1, true}, {0, false}}, BL_FULLY, 0},
        {"two export drives and a buddy",
         {{BACKUP_LOCATION_EXPORT_MINE, false}, {BACKUP_LOCATION_EXPORT_OTHERS, false}, {0, false}},
         BL_FULLY,
         0},
        {"one export drive", {{BACKUP_LOCATION_EXPORT_MINE, false}}, BL_MINIMALLY, 1},
    };
    uint32_t index = 0;
    for (const Case& c : cases) {
        const Chunk chunk = chunkNumber(index++);
        int n = 0;
        for (const auto& [type, fullSync] : c.holders)
            add("loc_" + std::to_string(index) + "_" + std::to_string(n++), type, fullSync)->hold(chunk);
        add("empty_" + std::to_string(index)); // holds nothing: changes nothing
        EXPECT_EQ(manager.getChunkBackupLevel(chunk, nullptr), c.level) << c.what;
        EXPECT_EQ(manager.getBackupCopiesNeeded(chunk, nullptr), c.needed) << c.what;
        EXPECT_EQ(manager.countAllChunkCopies(chunk), c.holders.size()) << c.what;
    }
}

TEST_F(BackupLevelsTest, ExcludingALocationLowersTheLevelOnlyWhenItHeldTheChunk) {
    const Chunk chunk = chunkNumber(1);
    MemoryLocation* first = add("first");
    MemoryLocation* second = add("second");
    MemoryLocation* bystander = add("bystander");
    first->hold(chunk);
    second->hold(chunk);
    EXPECT_EQ(manager.getChunkBackupLevel(chunk, nullptr), BL_FULLY);
    EXPECT_EQ(manager.getChunkBackupLevel(chunk, bystander), BL_FULLY);
    EXPECT_EQ(manager.getChunkBackupLevel(chunk, first), BL_MINIMALLY);
    EXPECT_EQ(manager.getBackupCopiesNeeded(chunk, second), 1u);
    world.scores.minimum = 2;
    EXPECT_EQ(manager.getChunkBackupLevel(chunk, first), BL_NOT);
}

TEST_F(BackupLevelsTest, AFileTakesTheLowestLevelOfItsVersionsChunksAndTheCacheFollows) {
    MemoryLocation* one = add("one");
    MemoryLocation* two = add("two");
    WatchedFile file = archived("letter.txt", "first words");
    const std::vector<Chunk> chunks = chunksOf(file);
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(manager.getWatchedFileBackupLevel(file), BL_NOT);
    one->hold(chunks[0]);
    EXPECT_EQ(manager.getVersionBackupLevel(file, file.getVersion(0)), BL_MINIMALLY);
    two->hold(chunks[0]);
    add("three")->hold(chunks[0]);
    // More copies than wanted still count as fully backed up for a version.
    EXPECT_EQ(manager.getVersionBackupLevel(file, file.getVersion(0)), BL_FULLY);
    EXPECT_EQ(manager.getMinimumCopiesOfFile(file), 3u);

    // A second version held nowhere pulls the file down to 0.
    std::ofstream(file.getFile().toUTF8(), std::ios::binary | std::ios::trunc) << "second words, longer";
    Platform::setFileModifiedTime(file.getFile(), TimeStamp(130000000000000000LL));
    world.archive.archiveNewVersion(file);
    ASSERT_EQ(file.getVersionCount(), 2u);
    EXPECT_EQ(manager.getWatchedFileBackupLevel(file), BL_NOT);
    EXPECT_EQ(manager.getMinimumCopiesOfFile(file), 0u);
    one->hold(chunksOf(file, 1)[0]);
    EXPECT_EQ(manager.getWatchedFileBackupLevel(file), BL_MINIMALLY);
    EXPECT_EQ(manager.getMinimumCopiesOfVersion(file, 1), 1u);

    manager.refreshBackupStatusForRunList(chunksOf(file, 1));
    WatchedFile reread;
    ASSERT_TRUE(WatchedFiles::getLiveWatchedFile(file.getFile(), reread));
    EXPECT_EQ(reread.getBackupStatus(), BL_MINIMALLY);
    uint32_t total = 0, fully = 0, minimal = 0;
    manager.getSimpleBackupStatus(&total, &fully, &minimal);
    EXPECT_EQ(total, 1u);
    EXPECT_EQ(fully, 0u);
    EXPECT_EQ(minimal, 1u);
    manager.getSimpleBackupStatus(nullptr, nullptr, nullptr);

    // A watched file without versions is at 0.
    WatchedFile empty = WatchedFile::insert(Testing::pathOf(world.folders.dir.path() / "home/none.txt"),
                                            TimeStamp(5000), BL_FULLY, WatchedFile::RS_LIVE);
    EXPECT_EQ(manager.getWatchedFileBackupLevel(empty), BL_NOT);
    EXPECT_EQ(manager.getMinimumCopiesOfFile(empty), 0u);
}

TEST_F(BackupLevelsTest, TheChunkCleanUpRemovesOneSurplusFullCopyPerRunFromTheFirstFullHolder) {
    WatchedFile file = archived("surplus.txt", "held too often");
    const std::vector<Chunk> chunks = chunksOf(file);
    ASSERT_EQ(chunks.size(), 1u);
    // In collection order an export drive and a full-sync location come first: neither copy is
    // a full one, so neither is ever chosen.
    MemoryLocation* exported = add("!export_drive", BACKUP_LOCATION_EXPORT_MINE);
    MemoryLocation* synced = add("a_synced", BACKUP_LOCATION_BUDDY, true);
    std::vector<MemoryLocation*> buddies{add("b1"), add("b2"), add("b3"), add("b4")};
    for (MemoryLocation* location : {exported, synced, buddies[0], buddies[1], buddies[2], buddies[3]})
        location->hold(chunks[0]);
    world.scores.ideal = 2;

    auto holders = [&] {
        std::string out;
        for (MemoryLocation* location : {exported, synced, buddies[0], buddies[1], buddies[2], buddies[3]})
            out += location->heldCount() ? "1" : "0";
        return out;
    };
    manager._cleanBackupsChunks();
    EXPECT_EQ(holders(), "110111");
    manager._cleanBackupsChunks();
    EXPECT_EQ(holders(), "110011");
    // At the ideal score: nothing more goes.
    manager._cleanBackupsChunks();
    EXPECT_EQ(holders(), "110011");
}

TEST_F(BackupLevelsTest, TheShareOfAVersionEachLocationHoldsIsItsPercentage) {
    MemoryLocation* buddy = add("buddy_x");
    MemoryLocation* disk = add("disk_d", BACKUP_LOCATION_FILE_SYSTEM);
    add("nothing");
    WatchedFile file = archived("big.bin", Testing::incompressibleBytes(3 * CHUNK_SIZE + 100, 3));
    const std::vector<Chunk> chunks = chunksOf(file);
    ASSERT_EQ(chunks.size(), 4u);
    for (size_t i = 0; i < chunks.size(); ++i) {
        disk->hold(chunks[i]);
        if (i < 3)
            buddy->hold(chunks[i]);
    }
    std::map<std::string, uint32_t> shares;
    manager.getBackupLocationsForVersion(file, 0, shares);
    EXPECT_EQ(shares, (std::map<std::string, uint32_t>{{"Location buddy_x", 75}, {"Location disk_d", 100}}));
}

TEST_F(BackupLevelsTest, TheRewriteCommitsTwoHundredFilesAtATime) {
    // Cached as fully backed up, with no versions: each rewrite sets them to 0.
    std::vector<WatchedFile> files;
    {
        Databases::TransactionScope scope = Databases::getMainDatabase().beginTransaction(true);
        for (int i = 0; i < 450; ++i)
            files.push_back(WatchedFile::insert(
                Testing::pathOf(world.folders.dir.path() / ("home/f" + std::to_string(i))),
                TimeStamp(1000 + i), BL_FULLY, WatchedFile::RS_LIVE));
        scope.close();
    }
    // At each report, what is already committed: the batches before it, whole.
    struct Committed : ProgressCallback {
        void progress(const ActivityProgress& p) override {
            done.push_back(p.done);
            rewritten.push_back(db->number("SELECT COUNT(*) FROM WATCHEDFILES WHERE BACKUPSTATUS = 0"));
        }
        void progressUnknown() override {}
        Testing::WatchedFilesDatabase* db = nullptr;
        std::vector<uint64_t> done;
        std::vector<int64_t> rewritten;
    } committed;
    committed.db = &world.db;
    manager.updateWatchedFileBackupStatus(files, &committed, false);
    EXPECT_EQ(committed.done, (std::vector<uint64_t>{0, 200, 400}));
    EXPECT_EQ(committed.rewritten, (std::vector<int64_t>{0, 200, 400}));
    EXPECT_EQ(world.db.number("SELECT COUNT(*) FROM WATCHEDFILES WHERE BACKUPSTATUS = 0"), 450);
}

TEST_F(BackupLevelsTest, AnInterruptedRewriteKeepsWhatWasCommittedAndMakesTheRescanDue) {
    Testing::FakeClock clock;
    WorkManager workManager(nullptr, 5);
    BackupManager::Services services = world.services();
    services.workManager = &workManager;
    BackupManager scheduled(services);
    Testing::pauseEveryGroup(workManager); // nothing starts: the timers are read
    scheduled.startRecurringServices();
    Work* rescan = scheduled.getRecurringWork("RefreshBackupStatusCacheWork");
    ASSERT_NE(rescan, nullptr);
    EXPECT_GT(rescan->params.getRemainingMs(), 0u);

    std::vector<WatchedFile> files;
    for (int i = 0; i < 300; ++i)
        files.push_back(
            WatchedFile::insert(Testing::pathOf(world.folders.dir.path() / ("home/g" + std::to_string(i))),
                                TimeStamp(1000 + i), BL_FULLY, WatchedFile::RS_LIVE));
    struct CancelSecond : ProgressCallback {
        void progress(const ActivityProgress& p) override {
            if (p.done > 0)
                throw ThreadInterruptedException();
        }
        void progressUnknown() override {}
    } cancel;
    EXPECT_THROW(scheduled.updateWatchedFileBackupStatus(files, &cancel, false), ThreadInterruptedException);
    EXPECT_EQ(rescan->params.getRemainingMs(), 0u);
    EXPECT_EQ(world.db.number("SELECT COUNT(*) FROM WATCHEDFILES WHERE BACKUPSTATUS = 0"), 200);
    workManager.destroyAllWork();
}

} // namespace
} // namespace Velmora

namespace Velmora {
namespace {

struct RecordingCache : LargeDBCache {
    void setCachePages(int32_t pages) override { switches.push_back(pages); }
    std::vector<int32_t> switches;
};

TEST(LargeDBCacheTest, OverlappingScopesSwitchOnceEachWay) {
    RecordingCache cache;
    setLargeDBCache(&cache);
    {
        auto first = std::make_unique<LargeDBCacheScope>();
        LargeDBCacheScope second;
        first.reset(); // the first ends while the second still runs
    }
    setLargeDBCache(nullptr);
    EXPECT_EQ(cache.switches, (std::vector<int32_t>{DB_LARGE_CACHE_SIZE, DB_DEFAULT_CACHE_SIZE}));
}

TEST(LargeDBCacheTest, TheMainDatabasesConnectionsTakeTheLargeCacheAtTheirNextUse) {
    Testing::BackupWorld world;
    BackupManager manager(world.services());
    {
        LargeDBCacheScope scope;
        EXPECT_EQ(world.db.number("PRAGMA cache_size"), DB_LARGE_CACHE_SIZE);
    }
    EXPECT_EQ(world.db.number("PRAGMA cache_size"), DB_DEFAULT_CACHE_SIZE);
}

} // namespace
} // namespace Velmora
