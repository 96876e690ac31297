// Backup levels from the copies the locations hold, the batched rewrite of the cached levels, the
// full rescan, and the status queries built on them.

#include "BackupTestSupport.h"
#include "backup/MiscSettings.h"
#include "database/Database.h"
#include "database/MainDatabase.h"
#include "platform/TextConversion.h"
#include "platform/Thread.h"
#include "support/FakeClock.h"
#include "watch/LargeDBCacheScope.h"
#include "watch/Version.h"
#include "watch/WatchedFiles.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <set>

namespace Velmora {
namespace {

using Testing::MemoryLocation;

// Checks how the locations holding a chunk decide its level, and how the lowest level passes from
// chunks to versions to files and on into the cached rows and counts. Several tests place copies
// in memory locations by hand, then question the manager or have it rewrite the rows and read them
// back. Others interrupt the rewrite through its progress callback, to see what stays committed
// and when the rescan falls due. The last two follow the switching of the database cache size.
// Chunks made here by number have no file behind them, which is enough for questions about one
// chunk.
Chunk chunkNumber(uint32_t index, uint32_t count = 8) {
    Chunk chunk;
    chunk.chunk = index;
    chunk.maxChunks = count;
    chunk.chunkSize = 1000;
    return chunk;
}

class BackupLevelsTest : public ::testing::Test {
protected:
    // The location is handed to the manager's collection and nothing here deletes it. The returned
    // pointer lets a test add or remove chunks afterwards, and the manager sees the change at its
    // next question.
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
        // The row starts at BL_NOT, so a higher level read back later must have come from a
        // rewrite.
        WatchedFile file =
            WatchedFile::insert(path, TimeStamp(1000 + int64_t(name.size())), BL_NOT, WatchedFile::RS_LIVE);
        world.archive.archiveNewVersion(file);
        return file;
    }
    // Chunks are worked out from the file and one version, so a test can hand a location exactly
    // the chunks that the manager will look for.
    static std::vector<Chunk> chunksOf(const WatchedFile& file, uint32_t version = 0) {
        std::vector<Chunk> chunks;
        Chunk::getChunks(file, version, chunks);
        return chunks;
    }

    // The world comes first because the manager is built from its services; members are destroyed
    // in reverse, so the manager also goes before the world.
    Testing::BackupWorld world;
    BackupManager manager{world.services()};
};

// The table shows that copies on full-sync locations and export drives do not add up as buddies'
// copies do. Three buddies reach BL_FULLY_PLUS, but two full-sync disks and a buddy stay at
// BL_FULLY, the same as one full-sync disk and a buddy. Together such copies count as one.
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
        // Each case asks about a chunk of its own, because the locations of earlier cases stay in
        // the collection. The index has already moved on when the names are built, so chunk 0 is
        // held by loc_1_0, loc_1_1 and so on.
        const Chunk chunk = chunkNumber(index++);
        int n = 0;
        for (const auto& [type, fullSync] : c.holders)
            add("loc_" + std::to_string(index) + "_" + std::to_string(n++), type, fullSync)->hold(chunk);
        add("empty_" + std::to_string(index)); // holds nothing: changes nothing
        EXPECT_EQ(manager.getChunkBackupLevel(chunk, nullptr), c.level) << c.what;
        EXPECT_EQ(manager.getBackupCopiesNeeded(chunk, nullptr), c.needed) << c.what;
        // This count takes in every holder, whatever its kind: two export drives and a buddy give
        // 3 here, though their level is only BL_FULLY.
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
    // The second argument names a location whose copy is left out of the reckoning. The bystander
    // holds nothing, so leaving it out changes nothing; without the first location, one copy of
    // two remains.
    EXPECT_EQ(manager.getChunkBackupLevel(chunk, bystander), BL_FULLY);
    EXPECT_EQ(manager.getChunkBackupLevel(chunk, first), BL_MINIMALLY);
    EXPECT_EQ(manager.getBackupCopiesNeeded(chunk, second), 1u);
    // With the minimum raised to 2, the single copy left after the exclusion no longer reaches
    // even the minimal level.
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
    // A third copy would lift a chunk to BL_FULLY_PLUS, but a version's level stops at BL_FULLY.
    // The number of copies has no such cap and gives 3.
    add("three")->hold(chunks[0]);
    // More copies than wanted still count as fully backed up for a version.
    EXPECT_EQ(manager.getVersionBackupLevel(file, file.getVersion(0)), BL_FULLY);
    EXPECT_EQ(manager.getMinimumCopiesOfFile(file), 3u);

    // A second version held nowhere pulls the file down to 0.
    std::ofstream(file.getFile().toUTF8(), std::ios::binary | std::ios::trunc) << "second words, longer";
    // The modified time is set outright, so the two versions do not depend on how quickly the
    // second write follows the first.
    Platform::setFileModifiedTime(file.getFile(), TimeStamp(130000000000000000LL));
    world.archive.archiveNewVersion(file);
    ASSERT_EQ(file.getVersionCount(), 2u);
    EXPECT_EQ(manager.getWatchedFileBackupLevel(file), BL_NOT);
    EXPECT_EQ(manager.getMinimumCopiesOfFile(file), 0u);
    // Version 0 has three copies and version 1 now has one. The file takes the lower of the two:
    // BL_MINIMALLY, and one copy.
    one->hold(chunksOf(file, 1)[0]);
    EXPECT_EQ(manager.getWatchedFileBackupLevel(file), BL_MINIMALLY);
    EXPECT_EQ(manager.getMinimumCopiesOfVersion(file, 1), 1u);

    // The refresh is given only the chunks of version 1, but the level it writes is that of the
    // whole file to which they belong.
    manager.refreshBackupStatusForRunList(chunksOf(file, 1));
    WatchedFile reread;
    ASSERT_TRUE(WatchedFiles::getLiveWatchedFile(file.getFile(), reread));
    EXPECT_EQ(reread.getBackupStatus(), BL_MINIMALLY);
    uint32_t total = 0, fully = 0, minimal = 0;
    manager.getSimpleBackupStatus(&total, &fully, &minimal);
    EXPECT_EQ(total, 1u);
    EXPECT_EQ(fully, 0u);
    EXPECT_EQ(minimal, 1u);
    // A caller may pass null for counts it does not want.
    manager.getSimpleBackupStatus(nullptr, nullptr, nullptr);

    // A watched file without versions is at 0.
    WatchedFile empty = WatchedFile::insert(Testing::pathOf(world.folders.dir.path() / "home/none.txt"),
                                            TimeStamp(5000), BL_FULLY, WatchedFile::RS_LIVE);
    // The row was inserted as BL_FULLY, yet the answer is BL_NOT: the level is worked out from the
    // versions, not read from the cached value.
    EXPECT_EQ(manager.getWatchedFileBackupLevel(empty), BL_NOT);
    EXPECT_EQ(manager.getMinimumCopiesOfFile(empty), 0u);
}

// A caller's copy of a file, read before another thread rewrote the row, must not keep the
// rewrite from happening: the new level is compared with the row, not with the copy's old value.
TEST_F(BackupLevelsTest, ARewriteFromAnOlderCopyOfTheFileStillWritesTheLevel) {
    MemoryLocation* one = add("one");
    // With an ideal of 1, a single location is enough for BL_FULLY, so one hold and one removal
    // move the row between the two ends.
    world.scores.ideal = 1;
    WatchedFile file = archived("note.txt", "some words");
    const std::vector<Chunk> chunks = chunksOf(file);
    manager.refreshBackupStatusForRunList(chunks);
    // These copies are read while the row says BL_NOT and are kept unchanged, so they are out of
    // date once the next refresh has written BL_FULLY.
    std::vector<WatchedFile> older;
    WatchedFiles::getAllWatchedFiles(older, DBCV_COLUMNS);
    ASSERT_EQ(older.size(), 1u);
    ASSERT_EQ(older[0].getBackupStatus(), BL_NOT);

    // Stored, and the row rewritten from a copy of its own.
    one->hold(chunks[0]);
    manager.refreshBackupStatusForRunList(chunks);
    // A missing row gives BL_FULLY_PLUS, which no check below expects, so it fails the test
    // instead of passing for a real level.
    auto rowLevel = [&] {
        WatchedFile reread;
        return WatchedFiles::getLiveWatchedFile(file.getFile(), reread) ? reread.getBackupStatus()
                                                                        : BL_FULLY_PLUS;
    };
    ASSERT_EQ(rowLevel(), BL_FULLY);

    // The chunk is gone again; the older copy still says 0, which is the level now.
    one->removeChunkRecord(chunks[0]);
    // Both the older copy and the freshly worked out level say BL_NOT, while the row says
    // BL_FULLY. Comparing with the copy would find no difference and leave the row too high.
    manager.updateWatchedFileBackupStatus(older, nullptr, true);
    EXPECT_EQ(rowLevel(), BL_NOT);
    uint32_t total = 0, fully = 0, minimal = 0;
    manager.getSimpleBackupStatus(&total, &fully, &minimal);
    EXPECT_EQ(total, 1u);
    EXPECT_EQ(minimal, 0u);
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

    // One digit for each location, in the order they were added: export drive, synced, then b1 to
    // b4. All six hold the chunk at first, which reads "111111".
    auto holders = [&] {
        std::string out;
        for (MemoryLocation* location : {exported, synced, buddies[0], buddies[1], buddies[2], buddies[3]})
            out += location->heldCount() ? "1" : "0";
        return out;
    };
    // Four buddies hold full copies and the ideal is 2. The first run takes the chunk from b1 and
    // the second from b2, one copy each time; b3 and b4 remain, so the third run finds nothing to
    // remove.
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
    // Three whole chunks and 100 bytes make a fourth, short chunk, so every chunk is worth 25
    // percent of the version.
    WatchedFile file = archived("big.bin", Testing::randomBytes(3 * CHUNK_SIZE + 100, 3));
    const std::vector<Chunk> chunks = chunksOf(file);
    ASSERT_EQ(chunks.size(), 4u);
    for (size_t i = 0; i < chunks.size(); ++i) {
        disk->hold(chunks[i]);
        if (i < 3)
            buddy->hold(chunks[i]);
    }
    std::map<std::string, uint32_t> shares;
    manager.getBackupLocationsForVersion(file, 0, shares);
    // The buddy has three chunks of four, which is 75. The location that holds none is left out of
    // the map altogether; it does not appear with 0.
    EXPECT_EQ(shares, (std::map<std::string, uint32_t>{{"Location buddy_x", 75}, {"Location disk_d", 100}}));
}

TEST_F(BackupLevelsTest, TheRewriteCommitsTwoHundredFilesAtATime) {
    // Cached as fully backed up, with no versions: each rewrite sets them to 0.
    std::vector<WatchedFile> files;
    {
        // One transaction around the 450 inserts keeps them from being committed singly, and it is
        // closed before the rewrite starts its own.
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
        // Must be set before the rewrite begins, because the first report, at 0 files done,
        // already queries through it.
        Testing::WatchedFilesDatabase* db = nullptr;
        std::vector<uint64_t> done;
        std::vector<int64_t> rewritten;
    } committed;
    committed.db = &world.db;
    manager.updateWatchedFileBackupStatus(files, &committed, false);
    // 450 files make batches of 200, 200 and 50. A report comes before each batch and none after
    // the last, so 450 is missing from the list and only the query afterwards shows that the final
    // 50 were written.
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
    // Not due yet at this point, so the 0 read after the interruption can only come from the
    // interrupted rewrite.
    EXPECT_GT(rescan->params.getRemainingMs(), 0u);

    std::vector<WatchedFile> files;
    for (int i = 0; i < 300; ++i)
        files.push_back(
            WatchedFile::insert(Testing::pathOf(world.folders.dir.path() / ("home/g" + std::to_string(i))),
                                TimeStamp(1000 + i), BL_FULLY, WatchedFile::RS_LIVE));
    struct CancelSecond : ProgressCallback {
        void progress(const ActivityProgress& p) override {
            // The report at 0 is let through and the one at 200 throws. The first batch is
            // committed by then and the other 100 files are untouched, which is why 200 rows are
            // expected below.
            if (p.done > 0)
                throw ThreadInterruptedException();
        }
        void progressUnknown() override {}
    } cancel;
    // The interruption must still reach the caller; the manager makes the rescan due on the way
    // but does not swallow the exception.
    EXPECT_THROW(scheduled.updateWatchedFileBackupStatus(files, &cancel, false), ThreadInterruptedException);
    EXPECT_EQ(rescan->params.getRemainingMs(), 0u);
    EXPECT_EQ(world.db.number("SELECT COUNT(*) FROM WATCHEDFILES WHERE BACKUPSTATUS = 0"), 200);
    // The works are destroyed while the manager they belong to still exists: scheduled was
    // declared after workManager, so it would be the first to go.
    workManager.destroyAllWork();
}

// A stop interrupts the rewrite of a new installation's learnt files as often as anything else:
// the files left at "backed up nowhere" are rescanned at once on the next start too, or a restore
// would leave them out until the weekly rescan. A rewrite that ends asks for nothing.
TEST_F(BackupLevelsTest, AnInterruptedRewriteMakesTheRescanDueAtTheNextStartToo) {
    Testing::FakeClock clock;
    MiscSettings misc;
    BackupManager::Services services = world.services();
    // Both managers of a case share these settings, so a request left by the stopped one can be
    // found by the one started after it.
    services.miscSettings = &misc;
    std::vector<WatchedFile> files;
    for (int i = 0; i < 300; ++i)
        files.push_back(
            WatchedFile::insert(Testing::pathOf(world.folders.dir.path() / ("home/h" + std::to_string(i))),
                                TimeStamp(1000 + i), BL_FULLY, WatchedFile::RS_RECOVERED));
    std::set<WatchedFileRun> runs;
    for (const WatchedFile& file : files)
        runs.insert(file.getWatchedFileRun());
    struct CancelSecond : ProgressCallback {
        void progress(const ActivityProgress& p) override {
            if (cancelling && p.done > 0)
                throw ThreadInterruptedException();
        }
        void progressUnknown() override {}
        // Switched for each case, so the same callback can interrupt a rewrite at 200 files or let
        // all 300 go through.
        bool cancelling = true;
    } cancel;
    const std::wstring flag = Platform::fromUTF8(BackupManager::REFRESH_BSC_ON_STARTUP_KEY);
    struct Case {
        const char* what;
        bool interrupted;
        std::function<void(BackupManager&)> rewrite;
    };
    const Case cases[] = {
        {"the rewrite of files", true,
         [&](BackupManager& manager) { manager.updateWatchedFileBackupStatus(files, &cancel, false); }},
        {"the refresh of a list's runs", true,
         [&](BackupManager& manager) { manager.refreshBackupStatusForRuns(runs, &cancel); }},
        {"a rewrite that ends", false,
         [&](BackupManager& manager) { manager.refreshBackupStatusForRuns(runs, &cancel); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears the request of the case before. Without this the last case, whose rewrite ends
        // normally, would find the flag of an interrupted one and see its rescan due at once.
        misc.setSetting(flag, L"");
        cancel.cancelling = c.interrupted;
        {
            WorkManager workManager(nullptr, 5);
            services.workManager = &workManager;
            Testing::pauseEveryGroup(workManager);
            // This manager and its work manager last only for the inner block, so the timer it
            // sets to due is gone with them. What the next manager knows must come from the
            // settings or the database.
            BackupManager stopped(services);
            stopped.startRecurringServices();
            if (c.interrupted)
                EXPECT_THROW(c.rewrite(stopped), ThreadInterruptedException);
            else
                c.rewrite(stopped);
            workManager.destroyAllWork();
        }
        WorkManager workManager(nullptr, 5);
        // The services still point to the work manager that was destroyed with the inner block, so
        // the pointer has to be replaced before the next manager is built.
        services.workManager = &workManager;
        Testing::pauseEveryGroup(workManager);
        BackupManager started(services);
        started.startRecurringServices();
        Work* rescan = started.getRecurringWork("RefreshBackupStatusCacheWork");
        ASSERT_NE(rescan, nullptr);
        if (c.interrupted)
            EXPECT_EQ(rescan->params.getRemainingMs(), 0u);
        else
            EXPECT_GT(rescan->params.getRemainingMs(), 0u);
        workManager.destroyAllWork();
    }
}

// The level a file had when its versions were read one number at a time: the count, then each
// number, each version's chunks.
BackedUpLevel levelVersionByVersion(BackupManager& manager, const WatchedFile& file) {
    const uint32_t count = file.getVersionCount();
    if (count == 0)
        return BL_NOT;
    // Starts at the highest level a file can have and only goes down, so a chunk at BL_FULLY_PLUS
    // does not raise it.
    BackedUpLevel level = BL_FULLY;
    for (uint32_t i = 0; i < count; ++i) {
        Version version;
        // A number below the count without a row means that a version is gone, and the file then
        // counts as not backed up, however many copies the others have.
        if (!file.getVersion(i, version))
            return BL_NOT;
        std::vector<Chunk> chunks;
        Chunk::getChunks(file, version, chunks);
        if (chunks.empty())
            return BL_NOT;
        for (const Chunk& chunk : chunks) {
            // BL_NOT is the lowest level and ends the search at once. BL_MINIMALLY does not,
            // because a later chunk may still be held nowhere.
            const BackedUpLevel chunkLevel = manager.getChunkBackupLevel(chunk, nullptr);
            if (chunkLevel == BL_NOT)
                return BL_NOT;
            if (chunkLevel == BL_MINIMALLY)
                level = BL_MINIMALLY;
        }
    }
    return level;
}

// Files of several versions and chunks, chunks held by none, one or both locations, version rows
// gone, a lost local copy and a deleted file: the levels, the cached levels, the path rows and the
// folder counts are those of reading the versions one at a time.
TEST_F(BackupLevelsTest, LevelsFromOneReadOfTheVersionsAreThoseOfReadingThemOneByOne) {
    MemoryLocation* one = add("one");
    MemoryLocation* two = add("two");
    MemoryLocation* const holders[] = {one, two};
    struct Case {
        const char* name;
        std::vector<uint64_t> sizes;
        std::vector<std::vector<int>> copies; // of each chunk of each version
        int removedVersion;
        bool lostData;
        BackedUpLevel expected;
    };
    const uint64_t big = CHUNK_SIZE + 1; // two chunks
    // In copies, {{2, 2}, {2, 1}} means two versions of two chunks, where only the last chunk has
    // a single holder. Removing the first or middle row leaves a gap in the numbers and gives
    // BL_NOT. Removing the last row leaves no gap: versions 0 and 1 remain with 2 and 1 copies, so
    // the file is at BL_MINIMALLY, and the version held nowhere no longer matters.
    const Case cases[] = {
        {"none", {}, {}, -1, false, BL_NOT},
        {"both", {100}, {{2}}, -1, false, BL_FULLY},
        {"once", {100}, {{1}}, -1, false, BL_MINIMALLY},
        {"second_nowhere", {100, 100}, {{2}, {0}}, -1, false, BL_NOT},
        {"middle_chunk_nowhere", {2 * CHUNK_SIZE + 1}, {{2, 0, 2}}, -1, false, BL_NOT},
        {"one_chunk_once", {big, big}, {{2, 2}, {2, 1}}, -1, false, BL_MINIMALLY},
        {"first_row_gone", {100, 100}, {{2}, {2}}, 0, false, BL_NOT},
        {"middle_row_gone", {100, 100, 100}, {{2}, {2}, {2}}, 1, false, BL_NOT},
        {"last_row_gone", {100, 100, 100}, {{2}, {1}, {0}}, 2, false, BL_MINIMALLY},
        {"local_copy_lost", {100, big}, {{2}, {2, 2}}, -1, true, BL_FULLY},
    };
    const std::filesystem::path stored = world.folders.dir.path() / "stored";
    std::filesystem::create_directories(stored);
    const FilePath home = Testing::pathOf(world.folders.dir.path() / "home");
    std::vector<WatchedFile> files;
    std::set<WatchedFileRun> runs;
    int64_t time = 1000;
    for (const Case& c : cases) {
        WatchedFile file = WatchedFile::insert(home + FilePath("/" + std::string(c.name)),
                                               TimeStamp(time += 100), BL_MINIMALLY, WatchedFile::RS_LIVE);
        for (size_t v = 0; v < c.sizes.size(); ++v) {
            const std::filesystem::path data = stored / (std::string(c.name) + ".v" + std::to_string(v));
            { std::ofstream create(data); }
            // Only the size matters for the number of chunks, so the file is stretched to its
            // length without writing any content.
            std::filesystem::resize_file(data, c.sizes[v]);
            // Files are 100 apart in time and have at most three versions, so the version times of
            // one file never run into those of the next.
            file.addVersion(FilePath(data.string()), c.sizes[v], TimeStamp(time + int64_t(v)), bytes("c"),
                            bytes("d"), c.sizes[v]);
            const std::vector<Chunk> chunks = chunksOf(file, static_cast<uint32_t>(v));
            // Guards the loops below, which use the chunk's position as an index into the case's
            // list of copies.
            ASSERT_EQ(chunks.size(), c.copies[v].size()) << c.name;
            for (size_t k = 0; k < chunks.size(); ++k)
                for (int n = 0; n < c.copies[v][k]; ++n)
                    holders[n]->hold(chunks[k]);
        }
        // Done after the chunks were handed out, so the copies of the removed version stay at the
        // locations and only its row is missing.
        if (c.removedVersion >= 0) {
            EXPECT_FALSE(file.getVersion(static_cast<uint32_t>(c.removedVersion)).remove().empty());
        }
        // Only the local data of version 1 goes. Its row and the copies at the locations remain,
        // so the level is still BL_FULLY.
        if (c.lostData)
            file.getVersion(1).deleteLocalCache();
        // The reference reading and the manager's own are both held against the table, so an error
        // shared by the two would show as well.
        EXPECT_EQ(levelVersionByVersion(manager, file), c.expected) << c.name;
        EXPECT_EQ(manager.getWatchedFileBackupLevel(file), c.expected) << c.name;
        files.push_back(file);
        runs.insert(file.getWatchedFileRun());
    }
    // A deleted file's run: nothing left to refresh.
    WatchedFile deleted = WatchedFile::insert(home + FilePath("/deleted"), TimeStamp(time += 100), BL_FULLY,
                                              WatchedFile::RS_LIVE);
    // The run is noted while the file still exists. After the removal the refresh meets a run with
    // no file behind it and must pass over it without writing a row.
    runs.insert(deleted.getWatchedFileRun());
    std::vector<FilePath> toDelete;
    deleted.remove(toDelete);

    manager.refreshBackupStatusForRuns(runs, nullptr);
    std::vector<std::string> expectedRows;
    // Indexed by level, with room for just the three levels that the table expects. The ten cases
    // give 2 fully, 3 minimally and 5 not backed up.
    uint32_t counts[3] = {0, 0, 0};
    for (const Case& c : cases) {
        expectedRows.push_back(home.toUTF8() + "/" + c.name + "|" + std::to_string(c.expected) + "|" +
                               home.toUTF8());
        ++counts[c.expected];
    }
    // The query orders by path alone, while this sorts whole rows. The order is the same because
    // no case name is the beginning of another.
    std::sort(expectedRows.begin(), expectedRows.end());
    for (const char* table : {"WATCHEDFILEPATHS", "WATCHEDFILEPATHS_ALL"})
        EXPECT_EQ(
            world.db.column(std::string("SELECT PATH || '|' || BACKUPSTATUS || '|' || PARENTDIR FROM ") +
                            table + " ORDER BY PATH"),
            expectedRows)
            << table;
    // files and cases were filled in the same order, so one index serves both.
    for (size_t i = 0; i < files.size(); ++i) {
        WatchedFile reread;
        ASSERT_TRUE(WatchedFiles::getLiveWatchedFile(files[i].getFile(), reread));
        EXPECT_EQ(reread.getBackupStatus(), cases[i].expected) << cases[i].name;
    }
    // Here each file is counted under one level only, giving "2|3|5" for the home folder.
    const std::string counted = std::to_string(counts[BL_FULLY]) + "|" +
                                std::to_string(counts[BL_MINIMALLY]) + "|" + std::to_string(counts[BL_NOT]);
    for (const char* table : {"DIRECTORIES", "DIRECTORIES_ALL"})
        EXPECT_EQ(world.db.column(std::string("SELECT FULLY || '|' || MINIMALLY || '|' || _NOT FROM ") +
                                  table + " WHERE PATH = '" + home.toUTF8() + "'"),
                  std::vector<std::string>{counted})
            << table;
    uint32_t total = 0, fully = 0, minimal = 0;
    manager.getSimpleBackupStatus(&total, &fully, &minimal);
    // The deleted file is not in the total of 10. The minimal count takes in the fully backed up
    // files: 2 and 3 make 5.
    EXPECT_EQ(total, files.size());
    EXPECT_EQ(fully, counts[BL_FULLY]);
    EXPECT_EQ(minimal, counts[BL_FULLY] + counts[BL_MINIMALLY]);
}

} // namespace
} // namespace Velmora

namespace Velmora {
namespace {

// Notes each requested size in order, so that a needless switch shows up as an extra entry.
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
        // The end of the first scope must not bring back the default size, because the second
        // still needs the large one. Only the end of the last scope, at the closing brace,
        // switches back.
        first.reset(); // the first ends while the second still runs
    }
    // The cache is a local object, so it is taken out of the global setting before it is
    // destroyed.
    setLargeDBCache(nullptr);
    EXPECT_EQ(cache.switches, (std::vector<int32_t>{DB_LARGE_CACHE_SIZE, DB_DEFAULT_CACHE_SIZE}));
}

TEST(LargeDBCacheTest, TheMainDatabasesConnectionsTakeTheLargeCacheAtTheirNextUse) {
    Testing::BackupWorld world;
    BackupManager manager(world.services());
    {
        LargeDBCacheScope scope;
        // The size is asked through a query on the database itself, so this shows that the
        // connection has really taken it, not just that a switch was requested.
        EXPECT_EQ(world.db.number("PRAGMA cache_size"), DB_LARGE_CACHE_SIZE);
    }
    // The scope has ended, and the next query must already find the default size again.
    EXPECT_EQ(world.db.number("PRAGMA cache_size"), DB_DEFAULT_CACHE_SIZE);
}

} // namespace
} // namespace Velmora
