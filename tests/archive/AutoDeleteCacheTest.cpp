/*
 * Checks when the local copy of an archived version may go because backup locations hold its
 * chunks, and above all when it must stay. The tests make versions through the archiver or as
 * stored files of a chosen size, offer them with addVersionWhereNeeded and report uploads with
 * chunksBackedUp. A version is counted once for each location whose share took it, and a report
 * takes it out of that share and lowers the count. A count of zero is not enough by itself: the
 * copy goes only on evidence that it is held elsewhere. The results are read from the counts, the
 * shares, the version rows and the disk.
 */
#include "archive/AutoDeleteCache.h"

#include "ArchiveTestSupport.h"
#include "archive/AutoDeleteCacheMaker.h"
#include "archive/FileArchiver.h"
#include "database/Database.h"
#include "database/MainDatabase.h"
#include "platform/FileOperations.h"
#include "platform/Settings.h"
#include "support/FakeClock.h"
#include "support/LogCapture.h"
#include "support/RecordingLocations.h"
#include "support/WatchedFilesDatabase.h"
#include "watch/Chunk.h"
#include "watch/FileWatcher.h"
#include "watch/Version.h"
#include "watch/WatchedFile.h"

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#include <thread>

namespace Velmora {

// Reaches into the counts, to stand for a count that was lost.
struct AutoDeleteCacheTestAccess {
    // Lowers the count and leaves the shares as they are, which gives a version that still sits in
    // a location's share although nothing counts it.
    static void dropCount(AutoDeleteCache& cache, const Version& version) {
        cache.refCounter.decrement(version);
    }
};

namespace {

namespace fs = std::filesystem;
using Testing::ArchiveFolders;
using Testing::LocationMap;
using Testing::pathOf;
using Testing::RecordingLocation;

// The byte limit of one location's share, 524288000 bytes. It has to equal the cache's own limit,
// because the tests below fill a share to one byte under it and to exactly this size.
constexpr uint64_t SHARE_BYTES = 500ull * 1024 * 1024;

// Compares whole messages. A message with a varying tail is not found this way; the rebuild test
// compares the beginning with rfind instead.
bool contains(const std::vector<std::string>& messages, const std::string& text) {
    return std::find(messages.begin(), messages.end(), text) != messages.end();
}

size_t countOf(const std::vector<std::string>& messages, const std::string& text) {
    return static_cast<size_t>(std::count(messages.begin(), messages.end(), text));
}

class AutoDeleteCacheTest : public testing::Test {
protected:
    // A skip here leaves the folders unmade, and the test body does not run at all.
    void SetUp() override {
        if (!folders.haveTool())
            GTEST_SKIP() << "xdelta3 or the wrapper is missing";
        fs::create_directories(folders.dir.path() / "home" / "auto");
        fs::create_directories(folders.dir.path() / "home" / "keep");
    }

    // A watched file below home/auto (auto-delete) or home/keep (keeps its local copies).
    WatchedFile watch(const std::string& name, bool autoDelete = true) {
        // The subfolder alone decides whether a file takes part, since the predicate given to the
        // cache below only asks whether the path lies under home/auto.
        const FilePath path = pathOf(folders.dir.path() / "home" / (autoDelete ? "auto" : "keep") / name);
        std::ofstream(path.toUTF8(), std::ios::binary) << "";
        // The counter gives each file a time of its own: 1001 for the first file of a test, 1002
        // for the second.
        return WatchedFile::insert(path, TimeStamp(1000 + static_cast<int64_t>(++files)), BL_NOT,
                                   WatchedFile::RS_LIVE);
    }
    // A real version through the archive: whole for the first, a delta for the others.
    Version snapshot(WatchedFile& file) {
        // Read before the new version is archived, so it is the number that version will get: 0
        // for the first. It feeds both the text and the time below. With one file watched,
        // versions 0, 1 and 2 get the texts 7, 8 and 9.
        const uint32_t number = file.getVersionCount();
        std::ofstream(file.getFile().toUTF8(), std::ios::binary | std::ios::trunc)
            << Testing::versionText(static_cast<int>(number) + 7 * files);
        // Snapshots follow each other too quickly to rely on the clock of the file system, so each
        // version gets an explicit time 10000000 ticks after the one before.
        Platform::setFileModifiedTime(file.getFile(), TimeStamp(130000000000000000LL + number * 10000000LL));
        return archive.archiveNewVersion(file);
    }
    // A version whose stored file in the archive has that size; sparse, so that shares can be
    // filled to their real limits.
    Version storedOfSize(WatchedFile& file, uint64_t size) {
        // The counter names the file and also goes into the version's time, so two calls share
        // neither. The version is recorded directly, without the archiver, which lets a test
        // choose any size without producing the content.
        const FilePath stored = pathOf(fs::path(MY_FILES_DIR.toUTF8()) / Testing::numbered("sized", ++sized));
        std::ofstream(stored.toUTF8(), std::ios::binary).close();
        fs::resize_file(stored.toUTF8(), size);
        return file.addVersion(stored, size, TimeStamp(130000000000000000LL + sized), bytes("c"), bytes("d"),
                               size);
    }
    static std::vector<Chunk> chunksOf(const WatchedFile& file, const Version& version) {
        std::vector<Chunk> chunks;
        Chunk::getChunks(file, version, chunks);
        return chunks;
    }
    // The upload of a version to a location and the backup manager's report of it.
    void backUp(RecordingLocation& location, const WatchedFile& file, const Version& version) {
        // The cache hears of the chunks that the location returns, not of those it was offered.
        // Tests that call store() instead fill the location without any report to the cache.
        cache.chunksBackedUp(location.backupChunks(chunksOf(file, version), nullptr));
    }
    // Asks the version's record, not the disk: an empty path means the copy has been let go, while
    // the file may remain until the transaction commits. Tests that care about the file check
    // fs::exists as well.
    static bool hasCopy(const Version& version) { return !version.getFileData().empty(); }
    void addLocation(RecordingLocation& location) {
        // The map comes first, so the location can already be found in it when the cache reacts to
        // the notice. Removals below keep the same order.
        locations.add(&location);
        cache.locationAdded(&location);
    }

    Testing::WatchedFilesDatabase db; // first: it sets the default settings
    ArchiveFolders folders;
    FileArchiver archive;
    LocationMap locations;
    // Declared after folders and locations because the predicate reads the one and the cache keeps
    // the address of the other; both are thus built before the cache and destroyed after it.
    AutoDeleteCache cache{[this](const FilePath& path) {
                              return path.isDescendentOf(pathOf(folders.dir.path() / "home" / "auto"));
                          },
                          &locations};
    // The flag marks a full sync location: the disk is one, the buddy is not. The names also fix
    // the order in the memory info text, where "!disk" sorts before "pal".
    RecordingLocation disk{"!disk", true}, buddy{"pal", false};
    int files = 0, sized = 0;
};

TEST_F(AutoDeleteCacheTest, TwoLocationsReleaseTheCopyOnlyWhenTheSecondHoldsItAndOnlyAfterTheCommit) {
    addLocation(disk);
    addLocation(buddy);
    WatchedFile file = watch("report.txt");
    std::vector<Version> versions;
    for (int v = 0; v < 2; ++v) {
        versions.push_back(snapshot(file));
        EXPECT_TRUE(cache.isVersionNeeded(file, versions.back()));
        EXPECT_TRUE(cache.addVersionWhereNeeded(file, versions.back()));
        // One count for each location, as neither holds the version yet.
        EXPECT_EQ(cache.getReferenceCount(versions.back()), 2);
        EXPECT_TRUE(versions.back().isCompressed());
    }
    EXPECT_EQ(cache.getMemoryInfo(), "AutoDeleteCache: refCounter=2, cache={!disk=2,pal=2,}");
    // Taken now, because the record's path is empty once the copy has been let go and the file
    // could no longer be looked up.
    const FilePath stored0 = versions[0].getFileData(), stored1 = versions[1].getFileData();

    // The disk takes both versions: they leave its share, and the buddy still needs them.
    backUp(disk, file, versions[0]);
    backUp(disk, file, versions[1]);
    for (const Version& version : versions) {
        EXPECT_EQ(cache.getReferenceCount(version), 1);
        EXPECT_TRUE(hasCopy(version));
        EXPECT_TRUE(version.isCompressed());
    }
    EXPECT_TRUE(cache.getShare(UniqueID("!disk")).items.empty());
    EXPECT_EQ(cache.getShare(UniqueID("!disk")).totalSize, 0u);

    // The buddy stores version 0 inside the caller's transaction: the row lets the copy go at
    // once, the file only when the transaction has committed.
    {
        // The report runs inside this scope, so whatever the cache writes takes effect only with
        // outer.close(). Reads within the scope already see the change.
        Databases::TransactionScope outer = Databases::getMainDatabase().beginTransaction(true);
        backUp(buddy, file, versions[0]);
        EXPECT_FALSE(hasCopy(versions[0]));
        EXPECT_FALSE(versions[0].isCompressed());
        // A rollback would bring back the row with its path. Had the file been deleted before the
        // commit, that row would then name a file that is gone.
        EXPECT_TRUE(fs::exists(stored0.toUTF8())) << "deleted before the commit";
        outer.close();
    }
    EXPECT_FALSE(fs::exists(stored0.toUTF8()));
    EXPECT_EQ(cache.getReferenceCount(versions[0]), 0);
    EXPECT_TRUE(hasCopy(versions[1]));
    EXPECT_TRUE(fs::exists(stored1.toUTF8()));
    EXPECT_EQ(cache.getMemoryInfo(), "AutoDeleteCache: refCounter=1, cache={!disk=0,pal=1,}");

    backUp(buddy, file, versions[1]);
    EXPECT_FALSE(hasCopy(versions[1]));
    EXPECT_FALSE(fs::exists(stored1.toUTF8()));
    EXPECT_EQ(cache.getMemoryInfo(), "AutoDeleteCache: refCounter=0, cache={!disk=0,pal=0,}");
}

TEST_F(AutoDeleteCacheTest, MemoryInfoText) {
    EXPECT_EQ(cache.getMemoryInfo(), "AutoDeleteCache: refCounter=0, cache={}");
    RecordingLocation a{"loca", false}, b{"locb", false};
    addLocation(a);
    addLocation(b);
    WatchedFile file = watch("three.txt");
    std::vector<Version> versions;
    for (int v = 0; v < 3; ++v)
        versions.push_back(snapshot(file));
    // Stored without a report, before the versions are offered. loca holds version 2 and so needs
    // 0 and 1, which makes 2; locb holds 0 and 1 and needs only 2, which makes 1. refCounter is
    // the number of counted versions, here 3, not the sum of their counts.
    a.store(chunksOf(file, versions[2]));
    b.store(chunksOf(file, versions[0]));
    b.store(chunksOf(file, versions[1]));
    for (const Version& version : versions)
        cache.addVersionWhereNeeded(file, version);
    EXPECT_EQ(cache.getMemoryInfo(), "AutoDeleteCache: refCounter=3, cache={loca=2,locb=1,}");
}

TEST_F(AutoDeleteCacheTest, RoomEndsAtTheByteAndItemLimitsAndOneVersionMayOvershoot) {
    addLocation(disk);
    WatchedFile file = watch("big.bin");
    // One byte under the byte limit: room, and one more version of any size is taken.
    cache.addVersionWhereNeeded(file, storedOfSize(file, SHARE_BYTES - 1));
    EXPECT_TRUE(cache.isSpaceAvailable());
    const Version over = storedOfSize(file, 10 * 1024 * 1024);
    EXPECT_TRUE(cache.isVersionNeeded(file, over));
    EXPECT_TRUE(cache.addVersionWhereNeeded(file, over));
    // Room is judged by what the share holds before the add, not by the size of the newcomer:
    // 524287999 bytes still leave room, and the total becomes 534773759.
    EXPECT_EQ(cache.getShare(UniqueID("!disk")).totalSize, SHARE_BYTES - 1 + 10 * 1024 * 1024);
    // Now full until items leave it.
    const Version next = storedOfSize(file, 1);
    EXPECT_FALSE(cache.isSpaceAvailable());
    EXPECT_FALSE(cache.isVersionNeeded(file, next));
    EXPECT_FALSE(cache.addVersionWhereNeeded(file, next));
    EXPECT_EQ(cache.getShare(UniqueID("!disk")).items.size(), 2u);
    EXPECT_TRUE(hasCopy(next)) << "no room is no reason to let a copy go";

    // Exactly the byte limit: no room.
    RecordingLocation second{"!second", true};
    // The full disk leaves first, so the room test at the end depends on the new, empty share
    // alone.
    locations.remove(&disk);
    cache.locationRemoved(&disk);
    addLocation(second);
    WatchedFile exact = watch("exact.bin");
    cache.addVersionWhereNeeded(exact, storedOfSize(exact, SHARE_BYTES));
    EXPECT_FALSE(cache.isSpaceAvailable());
}

TEST_F(AutoDeleteCacheTest, RoomEndsAtTheItemLimit) {
    addLocation(disk);
    // 5000 versions of 100 files; the versions of a file share one small stored file, as only
    // their number matters here.
    std::vector<WatchedFile> watched;
    {
        // One transaction around all 5000 inserts spares a commit for each of them.
        Databases::TransactionScope outer = Databases::getMainDatabase().beginTransaction(true);
        for (int f = 0; f < 100; ++f) {
            watched.push_back(watch(Testing::numbered("many", f)));
            const FilePath stored = pathOf(fs::path(MY_FILES_DIR.toUTF8()) / Testing::numbered("shared", f));
            std::ofstream(stored.toUTF8(), std::ios::binary) << "x";
            for (int v = 0; v < 50; ++v) {
                const Version version = watched.back().addVersion(
                    stored, 1, TimeStamp(130000000000000000LL + v), bytes("c"), bytes("d"), 1);
                // Flags every version but the last one of the last file: 100 * 50 - 1 = 4999. The
                // rebuild goes by the flag, so the share starts one item short of the limit.
                if (f < 99 || v < 49)
                    version.setCompressed(true);
            }
        }
        outer.close();
    }
    cache.init();
    EXPECT_EQ(cache.getShare(UniqueID("!disk")).items.size(), 4999u);
    EXPECT_TRUE(cache.isSpaceAvailable());
    // Version 49 of the last file is the one left unflagged. Adding it fills the share and sets
    // its flag, which is why the query below finds 5000 rows.
    EXPECT_TRUE(cache.addVersionWhereNeeded(watched.back(), watched.back().getVersion(49)));
    EXPECT_EQ(cache.getShare(UniqueID("!disk")).items.size(), 5000u);
    EXPECT_FALSE(cache.isSpaceAvailable());
    EXPECT_EQ(db.number("SELECT COUNT(*) FROM VERSIONS WHERE ISCOMPRESSED=1"), 5000);
}

TEST_F(AutoDeleteCacheTest, APruneThatFreedNothingWaitsTwoMinutes) {
    Testing::FakeClock clock;
    Testing::LogFileCapture log(5);
    addLocation(disk);
    WatchedFile file = watch("full.bin");
    const Version big = storedOfSize(file, SHARE_BYTES);
    ASSERT_TRUE(cache.addVersionWhereNeeded(file, big));

    // The disk holds nothing: the first room test prunes, removes nothing and stamps the time.
    EXPECT_FALSE(cache.isSpaceAvailable());
    EXPECT_EQ(countOf(log.messages(), "Pruning cache for buddy !disk"), 1u);
    EXPECT_TRUE(contains(log.messages(), "Removed 0 items from autodeletecache for buddy !disk"));
    EXPECT_EQ(cache.getShare(UniqueID("!disk")).lastPruneTime, clock.now());
    const TimeStamp stamped = clock.now();

    // The disk's records now hold the version (a refresh of its file list, not a backup report).
    disk.store(chunksOf(file, big));
    // All three times lie within the two minutes after the stamp, the last by one millisecond.
    // Each room test is refused and logs one message, hence the 3 below.
    for (int64_t ms : {1, 60000, 119999}) {
        clock.set(TimeStamp(stamped.getTicks() + ms * TimeStamp::TICKS_PER_MS));
        EXPECT_FALSE(cache.isSpaceAvailable()) << ms;
    }
    EXPECT_EQ(countOf(log.messages(), "Not pruning cache for !disk because not timed out yet"), 3u);
    EXPECT_EQ(countOf(log.messages(), "Pruning cache for buddy !disk"), 1u);
    EXPECT_TRUE(hasCopy(big));

    clock.set(TimeStamp(stamped.getTicks() + 120001 * TimeStamp::TICKS_PER_MS));
    // The wait is over, so the test prunes again, finds the version held by the disk and drops it.
    // The share is then empty and has room at once.
    EXPECT_TRUE(cache.isSpaceAvailable());
    EXPECT_EQ(countOf(log.messages(), "Pruning cache for buddy !disk"), 2u);
    EXPECT_TRUE(contains(log.messages(), "Removed 1 items from autodeletecache for buddy !disk"));
    // Only a prune that removed nothing sets the time, so this successful one leaves the earlier
    // stamp and starts no new wait.
    EXPECT_EQ(cache.getShare(UniqueID("!disk")).lastPruneTime, stamped) << "a prune that freed room";
    EXPECT_FALSE(hasCopy(big));
    EXPECT_FALSE(big.isCompressed());
}

// A version is held if the location has its chunks, whatever the file's level. Without the chunks,
// a level of BL_FULLY or above is enough, but only for a location that is not full sync.
TEST_F(AutoDeleteCacheTest, FullyBackedUpCountsAsHeldOnlyForLocationsThatAreNotFullSync) {
    struct Case {
        BackedUpLevel level;
        bool fullSync;
        bool chunksStored;
        bool held;
    };
    const Case cases[] = {
        {BL_NOT, false, false, false},  {BL_MINIMALLY, false, false, false},
        {BL_FULLY, false, false, true}, {BL_FULLY_PLUS, false, false, true},
        {BL_NOT, false, true, true},    {BL_FULLY_PLUS, true, false, false},
        {BL_FULLY, true, false, false}, {BL_NOT, true, true, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        RecordingLocation location{Testing::numbered(c.fullSync ? "!d" : "b", n), c.fullSync};
        LocationMap only;
        only.add(&location);
        // Each case gets a map with just its own location, and init() rebuilds the shares from it.
        // Both objects live for one pass of the loop, so the cache is detached from them at its
        // end.
        cache.setLocationDirectory(&only);
        cache.init();
        WatchedFile file = watch(Testing::numbered("level", n++));
        const Version version = snapshot(file);
        file.setBackupStatus(c.level);
        if (c.chunksStored)
            location.store(chunksOf(file, version));
        location.chunkTests = 0;
        EXPECT_EQ(cache.isVersionNeeded(file, version), !c.held) << n;
        // The level alone settles the case of a fully backed up file and a location that is not
        // full sync, so no chunk may be asked for there. Every other case has to ask. The counter
        // is reset just before to leave out earlier calls.
        EXPECT_EQ(location.chunkTests.load() > 0, c.fullSync || c.level < BL_FULLY) << n;
        cache.setLocationDirectory(nullptr);
        cache.init();
    }
}

// The only copy is never given up on weak evidence: each case below keeps the copy and its file.

TEST_F(AutoDeleteCacheTest, WithNoLocationARebuildKeepsEveryCopyFlagged) {
    WatchedFile file = watch("lonely.txt");
    const Version lonely = snapshot(file);
    LocationMap none;
    cache.setLocationDirectory(&none);
    // Visits every file, so it also finds this version, which was never flagged. With an empty map
    // no location can vouch for it, and it gets the flag instead of losing its copy.
    cache.initFullClean();
    EXPECT_TRUE(hasCopy(lonely));
    EXPECT_TRUE(lonely.isCompressed()) << "flagged, so that the next load offers it again";
    cache.init();
    EXPECT_TRUE(hasCopy(lonely));
    EXPECT_FALSE(cache.isSpaceAvailable());
    // Not needed does not mean held: there is simply no location to take the version, so the copy
    // must stay.
    EXPECT_FALSE(cache.isVersionNeeded(file, lonely));
    EXPECT_FALSE(cache.addVersionWhereNeeded(file, lonely));
    EXPECT_TRUE(fs::exists(lonely.getFileData().toUTF8()));
}

TEST_F(AutoDeleteCacheTest, ALocationWithoutRoomStillNeedsTheCopy) {
    addLocation(disk);
    WatchedFile full = watch("full.bin");
    // Fills the disk's share to exactly the byte limit, so it takes nothing more.
    ASSERT_TRUE(cache.addVersionWhereNeeded(full, storedOfSize(full, SHARE_BYTES)));
    WatchedFile waiting = watch("waiting.txt");
    const Version unsent = snapshot(waiting);
    unsent.setCompressed(true);
    cache.init();
    EXPECT_TRUE(hasCopy(unsent));
    EXPECT_TRUE(unsent.isCompressed());
    // The version is in no share and its count is zero, yet the disk does not hold it. A caller
    // must not read a zero count as leave to delete.
    EXPECT_EQ(cache.getReferenceCount(unsent), 0);
    EXPECT_TRUE(fs::exists(unsent.getFileData().toUTF8()));
}

TEST_F(AutoDeleteCacheTest, AnEmptyChunkListProvesNothing) {
    Testing::LogFileCapture log(2);
    addLocation(disk);
    WatchedFile empty = watch("empty.bin");
    // Size 0 gives a version without chunks. "Every chunk is held" would be true of an empty list,
    // so both ways of release below have to refuse it explicitly.
    const Version nothing = storedOfSize(empty, 0);
    EXPECT_TRUE(cache.isVersionNeeded(empty, nothing));
    EXPECT_TRUE(cache.addVersionWhereNeeded(empty, nothing));
    cache.releaseWhereBackedUp(empty, nothing);
    empty.setBackupStatus(BL_FULLY);
    cache.checkForFullyBackedUpFiles();
    EXPECT_TRUE(hasCopy(nothing));
    EXPECT_EQ(cache.getReferenceCount(nothing), 1);
    EXPECT_TRUE(contains(log.messages(), "Expected to have chunks for this version"));
    EXPECT_TRUE(fs::exists(nothing.getFileData().toUTF8()));
}

TEST_F(AutoDeleteCacheTest, AVersionThatWasNeverCountedIsNotReleased) {
    addLocation(disk);
    WatchedFile lost = watch("lost.txt");
    const Version uncounted = snapshot(lost);
    ASSERT_TRUE(cache.addVersionWhereNeeded(lost, uncounted));
    // The share still lists the version, but its count is already zero when the report comes. The
    // report clears the share and must not take the missing count for a last release.
    AutoDeleteCacheTestAccess::dropCount(cache, uncounted);
    backUp(disk, lost, uncounted);
    EXPECT_EQ(cache.getShare(UniqueID("!disk")).items.count(uncounted), 0u);
    EXPECT_TRUE(hasCopy(uncounted));
    EXPECT_TRUE(fs::exists(uncounted.getFileData().toUTF8()));
}

TEST_F(AutoDeleteCacheTest, TheOnlyLocationLeavingKeepsWhatItHadNotTaken) {
    addLocation(disk);
    WatchedFile leaving = watch("leaving.txt");
    const Version untaken = snapshot(leaving);
    ASSERT_TRUE(cache.addVersionWhereNeeded(leaving, untaken));
    locations.remove(&disk);
    cache.locationRemoved(&disk);
    EXPECT_TRUE(hasCopy(untaken));
    EXPECT_EQ(cache.getMemoryInfo(), "AutoDeleteCache: refCounter=0, cache={}");
    // A share whose location went without notice: the backup report drops the version from it
    // without taking the copy.
    addLocation(disk);
    ASSERT_TRUE(cache.addVersionWhereNeeded(leaving, untaken));
    // Only the map loses the location; the cache gets no notice and keeps the share. The report
    // then lowers the count to zero, but no location is left to confirm that the version is held.
    locations.remove(&disk);
    cache.chunksBackedUp(chunksOf(leaving, untaken));
    EXPECT_EQ(cache.getReferenceCount(untaken), 0);
    EXPECT_TRUE(hasCopy(untaken));
    EXPECT_TRUE(fs::exists(untaken.getFileData().toUTF8()));
}

TEST_F(AutoDeleteCacheTest, FullyBackedUpWithoutAFullSyncLocationDeletesNothing) {
    addLocation(buddy);
    WatchedFile done = watch("done.txt");
    const Version doneVersion = snapshot(done);
    done.setBackupStatus(BL_FULLY);
    // For the buddy alone this level would count as held, as the case table above shows. Deleting
    // on the strength of the level also needs a full sync location that has the chunks, and there
    // is none here.
    cache.checkForFullyBackedUpFiles();
    EXPECT_TRUE(hasCopy(doneVersion));
    EXPECT_TRUE(fs::exists(doneVersion.getFileData().toUTF8()));
}

TEST_F(AutoDeleteCacheTest, FullyBackedUpFilesLoseTheCopiesThatEveryFullSyncLocationHolds) {
    addLocation(disk);
    addLocation(buddy);
    WatchedFile file = watch("done.txt");
    std::vector<Version> versions;
    for (int v = 0; v < 3; ++v)
        versions.push_back(snapshot(file));
    file.setBackupStatus(BL_FULLY);
    disk.store(chunksOf(file, versions[0]));
    disk.store(chunksOf(file, versions[2]));
    cache.addVersionWhereNeeded(file, versions[1]); // in the disk's share; not in the buddy's
    // A file that keeps its local copies, and one that lacks a copy already, are left alone.
    WatchedFile kept = watch("kept.txt", false);
    const Version keptVersion = snapshot(kept);
    kept.setBackupStatus(BL_FULLY_PLUS);
    disk.store(chunksOf(kept, keptVersion));
    WatchedFile partial = watch("partial.txt");
    const Version first = snapshot(partial), second = snapshot(partial);
    partial.setBackupStatus(BL_FULLY_PLUS);
    disk.store(chunksOf(partial, first));
    disk.store(chunksOf(partial, second));
    // The disk holds both versions of this file, so the copy of the second stays only because the
    // file already lacks the first.
    first.deleteLocalCache();

    cache.checkForFullyBackedUpFiles();
    EXPECT_FALSE(hasCopy(versions[0]));
    EXPECT_TRUE(hasCopy(versions[1]));
    EXPECT_FALSE(hasCopy(versions[2]));
    EXPECT_TRUE(hasCopy(keptVersion));
    EXPECT_TRUE(hasCopy(second));
    EXPECT_EQ(cache.getReferenceCount(versions[1]), 1);
}

TEST_F(AutoDeleteCacheTest, RebuildsFromTheFlagsAndFromEveryFile) {
    addLocation(disk);
    WatchedFile file = watch("a.txt");
    const Version v0 = snapshot(file), v1 = snapshot(file), v2 = snapshot(file);
    disk.store(chunksOf(file, v0)); // held already: the rebuild lets its copy go
    WatchedFile kept = watch("k.txt", false);
    const Version keptVersion = snapshot(kept);
    keptVersion.setCompressed(true); // left the regime: the flag goes, the copy stays
    v1.setCompressed(true);
    // Goes by the flags alone: v1 is flagged and gets counted, v2 is not and stays uncounted until
    // the full rebuild below.
    cache.init();
    EXPECT_EQ(cache.getReferenceCount(v1), 1);
    EXPECT_EQ(cache.getReferenceCount(v2), 0) << "not flagged";
    EXPECT_FALSE(keptVersion.isCompressed());
    EXPECT_TRUE(hasCopy(keptVersion));

    // Looks at every file instead of the flags. v0 is held by the disk and loses its copy, v2 gets
    // its flag, and v1 is not counted twice. That leaves two flagged rows.
    cache.initFullClean();
    EXPECT_FALSE(hasCopy(v0));
    EXPECT_FALSE(v0.isCompressed());
    EXPECT_EQ(cache.getReferenceCount(v1), 1);
    EXPECT_EQ(cache.getReferenceCount(v2), 1);
    EXPECT_TRUE(v2.isCompressed());
    EXPECT_EQ(cache.getReferenceCount(keptVersion), 0);
    EXPECT_EQ(db.number("SELECT COUNT(*) FROM VERSIONS WHERE ISCOMPRESSED=1"), 2);

    // A second add of a version changes nothing.
    Testing::LogFileCapture log(2);
    // Returns true although nothing is added: the result says that the version is in a share, not
    // that this call put it there.
    EXPECT_TRUE(cache.addVersionWhereNeeded(file, v2));
    EXPECT_EQ(cache.getReferenceCount(v2), 1);
    EXPECT_TRUE(contains(log.messages(), "Tried to add item already in cache"));

    // A flagged version whose watched file is gone: warned about, unflagged, copy kept.
    const FilePath v1File = v1.getFileData();
    // Takes away the watched file's row alone, so the rebuild meets a flagged version whose file
    // cannot be found.
    db.number("DELETE FROM WATCHEDFILES WHERE FILE='" + file.getFileUTF8() + "'");
    cache.init();
    EXPECT_FALSE(v1.isCompressed());
    EXPECT_TRUE(fs::exists(v1File.toUTF8()));
    bool warned = false;
    for (const std::string& message : log.messages())
        warned = warned || message.rfind("Found V with missing WF: " + v1.toString() + " : ", 0) == 0;
    EXPECT_TRUE(warned);
}

TEST_F(AutoDeleteCacheTest, ALeavingLocationReleasesWhatTheOthersHold) {
    addLocation(disk);
    addLocation(buddy);
    WatchedFile file = watch("two.txt");
    const Version onlyDisk = snapshot(file), both = snapshot(file);
    // The buddy has this version before it is offered, so only the disk's share takes it and its
    // count is 1.
    buddy.store(chunksOf(file, onlyDisk));
    cache.addVersionWhereNeeded(file, onlyDisk);
    cache.addVersionWhereNeeded(file, both);
    EXPECT_EQ(cache.getReferenceCount(onlyDisk), 1);
    EXPECT_EQ(cache.getReferenceCount(both), 2);

    locations.remove(&disk);
    // The disk's share is given up and each count falls by one. The first version drops to 0 and
    // the buddy holds it, so its copy goes; the second drops from 2 to 1, still needed by the
    // buddy.
    cache.locationRemoved(&disk);
    EXPECT_FALSE(hasCopy(onlyDisk)) << "the buddy holds it";
    EXPECT_TRUE(hasCopy(both));
    EXPECT_EQ(cache.getReferenceCount(both), 1);
    EXPECT_EQ(cache.getMemoryInfo(), "AutoDeleteCache: refCounter=1, cache={pal=1,}");
}

TEST_F(AutoDeleteCacheTest, FilesThatKeepLocalCopiesNeverEnter) {
    addLocation(disk);
    WatchedFile kept = watch("kept.txt", false);
    const Version version = snapshot(kept);
    disk.store(chunksOf(kept, version));
    // Even a report of chunks that the disk does hold changes nothing, because the predicate keeps
    // files outside home/auto out of the cache.
    cache.chunksBackedUp(chunksOf(kept, version));
    cache.initFullClean();
    EXPECT_TRUE(hasCopy(version));
    EXPECT_FALSE(version.isCompressed());
}

TEST_F(AutoDeleteCacheTest, BackupReportsOfTwoLocationsAtOnce) {
    addLocation(disk);
    addLocation(buddy);
    std::vector<WatchedFile> watched;
    std::vector<Version> versions;
    for (int f = 0; f < 4; ++f) {
        watched.push_back(watch(Testing::numbered("c", f)));
        for (int v = 0; v < 2; ++v) {
            versions.push_back(snapshot(watched.back()));
            cache.addVersionWhereNeeded(watched.back(), versions.back());
        }
    }
    // Each thread works on copies of its own: a watched-file object is used by one thread.
    auto backUpAll = [this](RecordingLocation& location, std::vector<WatchedFile> mine) {
        for (const WatchedFile& file : mine)
            for (const Version& version : file.getVersions())
                cache.chunksBackedUp(location.backupChunks(chunksOf(file, version), nullptr));
    };
    // Both copies are made from the vector here on the test's own thread, which does not touch it
    // until the join. Each of the 8 versions starts with a count of 2, and whichever report comes
    // second releases the copy, in either order.
    std::thread first([&, mine = watched] { backUpAll(disk, mine); });
    std::thread second([&, mine = watched] { backUpAll(buddy, mine); });
    first.join();
    second.join();
    for (const Version& version : versions) {
        EXPECT_FALSE(hasCopy(version)) << version.toString();
        EXPECT_EQ(cache.getReferenceCount(version), 0);
    }
    EXPECT_EQ(folders.filesIn(MY_FILES_DIR), 0u);
    EXPECT_EQ(cache.getMemoryInfo(), "AutoDeleteCache: refCounter=0, cache={!disk=0,pal=0,}");
}

TEST_F(AutoDeleteCacheTest, TheFileWatcherOwnsTheCacheAndItsKeepLocalRuleDecides) {
    // Declared before the watcher, so it is in place when the watcher is built and is destroyed
    // after it.
    AutoDeleteCacheMaker autoDeleteCacheMaker;
    FileWatcher watcher(FileWatcher::Services{});
    AutoDeleteCache* own = watcher.getAutoDeleteCache();
    ASSERT_NE(own, nullptr);
    own->setLocationDirectory(&locations);
    locations.add(&disk);
    watcher.backupLocationAdded(&disk);
    EXPECT_EQ(own->getMemoryInfo(), "AutoDeleteCache: refCounter=0, cache={!disk=0,}");

    WatchedFile file = watch("kept.txt", false);
    const Version version = snapshot(file);
    // Keeping local backups everywhere but below the folder: the file keeps its copy.
    const FilePath other = pathOf(folders.dir.path() / "elsewhere");
    // The watcher's own rule now decides, not the predicate of the fixture: local copies are kept
    // except below the folder given, and this file lies outside it.
    watcher.setKeepLocalBackups(true, {other}, nullptr);
    EXPECT_EQ(own->getReferenceCount(version), 0);
    EXPECT_FALSE(version.isCompressed());

    // Local backups off: the rebuild puts the version into the disk's share, and the disk's
    // backup report lets the copy go.
    watcher.setKeepLocalBackups(false, {other}, nullptr);
    // No init() is called here; changing the setting has already rebuilt the shares.
    EXPECT_EQ(own->getReferenceCount(version), 1);
    EXPECT_TRUE(version.isCompressed());
    own->chunksBackedUp(disk.backupChunks(chunksOf(file, version), nullptr));
    EXPECT_FALSE(hasCopy(version));
    EXPECT_FALSE(version.isCompressed());
    EXPECT_EQ(folders.filesIn(MY_FILES_DIR), 0u);

    watcher.backupLocationRemoved(&disk);
    EXPECT_EQ(own->getMemoryInfo(), "AutoDeleteCache: refCounter=0, cache={}");
    own->setLocationDirectory(nullptr);
}

} // namespace
} // namespace Velmora
