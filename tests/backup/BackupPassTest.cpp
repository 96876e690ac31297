// The backup pass to one location and the slot runs: the skips, the empty batch's ignore, the
// allowance and space warnings, a failing location, the transfer records and the removable
// drive's sync notices, and the claims that keep two slots off one location.

#include "BackupTestSupport.h"
#include "archive/AutoDeleteCache.h"
#include "archive/AutoDeleteCacheMaker.h"
#include "database/Database.h"
#include "database/MainDatabase.h"
#include "locations/FileSystemLocation.h"
#include "support/FakeClock.h"
#include "support/RandomBytes.h"
#include "watch/BackupSets.h"
#include "watch/FileWatcher.h"
#include "watch/Snapshotter.h"
#include "watch/WatchedFiles.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <set>

namespace Velmora {
namespace {

using Testing::MemoryLocation;
using Testing::RecordingUserInterface;

// Drives single passes through backupChunksToLocation, with the collection, the database and the
// interface's recorded calls to check against. The manager is built from the world and the
// interface, so it is declared after them and destroyed before them.
class BackupPassTest : public ::testing::Test {
protected:
    BackupPassTest() : manager(world.services(&ui)) {}

    // The collection owns the location from here on; the returned pointer is for setting its
    // behaviour and reading its counters, and must not be deleted.
    MemoryLocation* add(const std::string& id, uint32_t type = BACKUP_LOCATION_BUDDY,
                        int32_t locality = NETWORK_LOCALITY_INTERNET) {
        auto* location = new MemoryLocation(id, type, locality);
        manager.getCollection().addLocation(location);
        return location;
    }
    // A watched file with one archived version; the archive queues its chunks for every location.
    WatchedFile archived(const std::string& name, const std::string& content) {
        const std::filesystem::path home = world.folders.dir.path() / "home";
        std::filesystem::create_directories(home);
        const FilePath path = Testing::pathOf(home / name);
        std::ofstream(path.toUTF8(), std::ios::binary | std::ios::trunc) << content;
        // The length of the name goes into the time, so names of different length get different
        // times: a.txt gets 1005 and bb.txt 1006. The row has to exist before the version is
        // archived for it.
        WatchedFile file =
            WatchedFile::insert(path, TimeStamp(1000 + int64_t(name.size())), BL_NOT, WatchedFile::RS_LIVE);
        world.archive.archiveNewVersion(file);
        return file;
    }
    // Reads the row again, so the answer is what the database holds now and not what the caller's
    // object was made with. If no live row is found the expectation fails, but the test goes on
    // with the level of an empty object.
    BackedUpLevel levelOf(const WatchedFile& file) {
        WatchedFile reread;
        EXPECT_TRUE(WatchedFiles::getLiveWatchedFile(file.getFile(), reread));
        return reread.getBackupStatus();
    }

    Testing::FakeClock clock;
    Testing::BackupWorld world;
    RecordingUserInterface ui;
    BackupManager manager;
    ChunkTransferProgressDummy progress;
};

// Takes the three reasons for a skip one at a time: not available, no free space, ignored. Each
// must end the pass before the location is even asked for its limits, which the untouched counters
// show.
TEST_F(BackupPassTest, ASkippedLocationNeverAsksForChunks) {
    archived("a.txt", "some words");
    MemoryLocation* location = add("skipped");
    location->available = false;
    EXPECT_EQ(manager.backupChunksToLocation(location, &progress, true, nullptr), 0u);
    location->available = true;
    location->freeSpace = 0;
    EXPECT_EQ(manager.backupChunksToLocation(location, &progress, true, nullptr), 0u);
    // The space comes back before the location is ignored, so that the ignore is the only thing
    // left that can stop the third pass.
    location->freeSpace = 1000000;
    manager.getCollection().ignore(location);
    EXPECT_EQ(manager.backupChunksToLocation(location, &progress, true, nullptr), 0u);
    EXPECT_EQ(location->limitsAsked.load(), 0);
    EXPECT_EQ(location->batches.load(), 0);
    // Making the backups due lifts the ignore, and the chunk that waited through all three skips
    // is sent.
    manager.scheduleBackupsNow();
    EXPECT_EQ(manager.backupChunksToLocation(location, &progress, true, nullptr), 1u);
    EXPECT_EQ(location->heldCount(), 1u);
}

// Guest mode is part of the services, so it takes a second manager to set it. A chunk is archived
// and the location is willing, yet the pass ends before asking for limits.
TEST_F(BackupPassTest, AGuestSendsNothing) {
    archived("a.txt", "some words");
    BackupManager::Services services = world.services(&ui);
    services.guestMode = true;
    BackupManager guest(services);
    auto* location = new MemoryLocation("buddy");
    guest.getCollection().addLocation(location);
    EXPECT_EQ(guest.backupChunksToLocation(location, &progress, true, nullptr), 0u);
    EXPECT_EQ(location->limitsAsked.load(), 0);
}

// Nothing is archived, so the pass finds an empty batch and sets the location aside. Two things
// end that: the period running out and a call that makes the backups due.
TEST_F(BackupPassTest, AnEmptyBatchIgnoresTheLocationForItsPeriodOrUntilBackupsAreDue) {
    MemoryLocation* location = add("idle");
    EXPECT_EQ(manager.backupChunksToLocation(location, &progress, true, nullptr), 0u);
    EXPECT_TRUE(manager.getCollection().isIgnored(location));
    const int asked = location->limitsAsked.load();
    // The period includes its last moment: at exactly 300000 ms the location is still ignored, and
    // one millisecond later it is not.
    clock.advanceMs(300000);
    EXPECT_EQ(manager.backupChunksToLocation(location, &progress, true, nullptr), 0u);
    EXPECT_EQ(location->limitsAsked.load(), asked); // still within its 300 s
    clock.advanceMs(1);
    EXPECT_FALSE(manager.getCollection().isIgnored(location));
    manager.getCollection().ignore(location);
    manager.scheduleBackupsNow();
    EXPECT_FALSE(manager.getCollection().isIgnored(location));
}

// A snapshot pass records many versions in one transaction: once it commits, each file's level is
// rewritten, each version's chunks go to the front of the queue in turn, and the backups are due.
TEST_F(BackupPassTest, VersionsRecordedInOneTransactionAreQueuedInTurnOnceItCommits) {
    MemoryLocation* one = add("one");
    EXPECT_EQ(manager.backupChunksToLocation(one, &progress, true, nullptr), 0u); // the queue exists
    EXPECT_TRUE(manager.getCollection().isIgnored(one));
    const std::filesystem::path home = world.folders.dir.path() / "home";
    std::filesystem::create_directories(home);
    std::vector<WatchedFile> files;
    {
        Databases::TransactionScope transaction = Databases::getMainDatabase().beginTransaction(false);
        // Cached as fully backed up, and the first the oldest: a refill would take them newest first.
        for (const char* name : {"a", "b", "c"}) {
            const FilePath path = Testing::pathOf(home / name);
            std::ofstream(path.toUTF8(), std::ios::binary | std::ios::trunc) << "words of " << name;
            // The vector still holds 0, 1 and 2 files when the rows are made, so the times are
            // 5000, 4000 and 3000.
            files.push_back(WatchedFile::insert(path, TimeStamp(5000 - 1000 * int64_t(files.size())),
                                                BL_FULLY, WatchedFile::RS_LIVE));
            world.archive.archiveNewVersion(files.back());
        }
        // Read inside the transaction, the level is still the one the row was inserted with:
        // archiving alone does not rewrite it, the commit below does.
        EXPECT_EQ(levelOf(files[0]), BL_FULLY);
        transaction.close();
    }
    for (const WatchedFile& file : files)
        EXPECT_EQ(levelOf(file), BL_NOT) << file.getFileUTF8();
    // The empty pass at the start had set the location aside. Without the commit lifting that, the
    // next pass would send nothing.
    EXPECT_FALSE(manager.getCollection().isIgnored(one));
    std::vector<Chunk> stored;
    EXPECT_EQ(manager.backupChunksToLocation(one, &progress, true, &stored), 3u);
    std::vector<WatchedFileRun> runs;
    for (const Chunk& chunk : stored)
        runs.push_back(chunk.id.run);
    // Each version goes to the front in its turn, so the one archived last is sent first: c, then
    // b, then a. A refill sorted by time would give the opposite order.
    EXPECT_EQ(runs, (std::vector<WatchedFileRun>{files[2].getWatchedFileRun(), files[1].getWatchedFileRun(),
                                                 files[0].getWatchedFileRun()}));
    for (const WatchedFile& file : files)
        EXPECT_EQ(levelOf(file), BL_MINIMALLY) << file.getFileUTF8();
}

// Stores the same chunk at two locations, first with and then without the rewrite, to tell apart
// the level kept in the file's row and the level worked out from the copies that exist.
TEST_F(BackupPassTest, AStoredBatchIsBookedAndItsFilesLevelsRewritten) {
    WatchedFile file = archived("a.txt", "some words");
    MemoryLocation* one = add("one");
    MemoryLocation* two = add("two");
    std::vector<Chunk> stored;
    EXPECT_EQ(manager.backupChunksToLocation(one, &progress, true, &stored), 1u);
    EXPECT_EQ(stored.size(), 1u);
    EXPECT_EQ(levelOf(file), BL_MINIMALLY);
    // Without the rewrite the cached level stays, though the copies count.
    EXPECT_EQ(manager.backupChunksToLocation(two, &progress, false, nullptr), 1u);
    EXPECT_EQ(levelOf(file), BL_MINIMALLY);
    // Worked out anew, the level counts both copies and is full, while the row just read still
    // shows the level of one copy.
    EXPECT_EQ(manager.getWatchedFileBackupLevel(file), BL_FULLY);
    PerBuddyChunkTransferProgress* record = manager.getLocationTransferProgress(two, 0);
    uint64_t done = 0, total = 0, ms = 0;
    record->getCounts(done, total, ms);
    EXPECT_EQ(total, 0u); // the one chunk of its cycle went
}

// The cache holds a version on behalf of a location that lacks it. Once the chunk is stored there,
// the entry and its reference must go, even though the pass was told to leave the file's level
// alone.
TEST_F(BackupPassTest, WithoutTheStatusRewriteTheAutoDeleteCacheIsStillTold) {
    const FilePath home = Testing::pathOf(world.folders.dir.path() / "home");
    AutoDeleteCache cache([&](const FilePath& path) { return path.isDescendentOf(home); });
    BackupManager::Services services = world.services(&ui);
    services.autoDeleteCache = &cache;
    // The cache is handed over through the services, so the fixture's own manager knows nothing of
    // it and a second one is needed. The cache in turn looks locations up in this manager's
    // collection.
    BackupManager withCache(services);
    cache.setLocationDirectory(&withCache.getCollection());
    auto* location = new MemoryLocation("buddy");
    withCache.getCollection().addLocation(location);
    cache.locationAdded(location);
    WatchedFile file = archived("a.txt", "some words");
    const Version version = file.getVersions().back();
    ASSERT_TRUE(cache.addVersionWhereNeeded(file, version));
    // The entry has to be there before the pass, or the empty share checked afterwards would prove
    // nothing.
    ASSERT_EQ(cache.getShare(UniqueID("buddy")).items.size(), 1u);

    EXPECT_EQ(withCache.backupChunksToLocation(location, &progress, false, nullptr), 1u);
    EXPECT_EQ(levelOf(file), BL_NOT);
    EXPECT_TRUE(cache.getShare(UniqueID("buddy")).items.empty());
    EXPECT_EQ(cache.getReferenceCount(version), 0);
    // The cache was declared before the manager and so outlives it and its collection; the pointer
    // is taken back before it would dangle.
    cache.setLocationDirectory(nullptr);
}

// A location that takes one chunk a batch, so that chunks stay queued after a pass.
struct OneChunkBatches : MemoryLocation {
    using MemoryLocation::MemoryLocation;
    // The byte limit of 50 MiB is far above what these tiny files need, so the count of one chunk
    // is what ends each batch.
    void getMaxSendLimits(uint32_t& bytes, uint32_t& chunks) override {
        bytes = 52428800;
        chunks = 1;
    }
};

// Follows the return value that tells an export whether to go on, over four passes: one chunk sent
// with one left, a skip, the last chunk sent, and nothing to do.
TEST_F(BackupPassTest, TheExportPassSaysWhileChunksAreLeftAndRewritesLevelsOnlyWhenAsked) {
    const WatchedFile files[] = {archived("a.txt", "some words"), archived("bb.txt", "other words")};
    auto* location = new OneChunkBatches("!export_me_1");
    manager.getCollection().addLocation(location);
    // The test does not fix which of the two files goes first, so the file is found from the run
    // in the chunk's id.
    const auto levelOfFileOf = [&](const Chunk& chunk) {
        for (const WatchedFile& file : files)
            if (file.getWatchedFileRun() == chunk.id.run)
                return levelOf(file);
        ADD_FAILURE() << "a chunk of no file";
        return BL_NOT;
    };
    std::vector<Chunk> stored;
    // One chunk goes, one stays queued; the export owns the location, so no level is rewritten.
    EXPECT_TRUE(manager.backupChunksForExport(location, &stored, true));
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(levelOf(files[0]), BL_NOT);
    EXPECT_EQ(levelOf(files[1]), BL_NOT);
    // Skipped while unavailable, it still has work left.
    location->available = false;
    // A skipped pass must not look like a finished one. It returns true although it sent nothing,
    // and the list of stored chunks, which is added to and not replaced, stays at one.
    EXPECT_TRUE(manager.backupChunksForExport(location, &stored, true));
    EXPECT_EQ(stored.size(), 1u);
    // The last chunk, with the rewrite asked for: only its file's level changes.
    location->available = true;
    // This pass empties the queue and still returns true because it sent something; the end shows
    // only in the pass after it. The false passed here asks for the rewrite, which touches the
    // file of this batch and not the one sent earlier without it.
    EXPECT_TRUE(manager.backupChunksForExport(location, &stored, false));
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(levelOfFileOf(stored[1]), BL_MINIMALLY);
    EXPECT_EQ(levelOfFileOf(stored[0]), BL_NOT);
    // Nothing sent and nothing queued: done.
    EXPECT_FALSE(manager.backupChunksForExport(location, &stored, true));
    EXPECT_EQ(stored.size(), 2u);
}

// A location that runs out is set aside in each case, but the user is told only sometimes: when
// the allowance is spent, and when a web store that already holds something is full.
TEST_F(BackupPassTest, RunningOutOfAllowanceOrSpaceWarnsAndIgnoresTheLocation) {
    archived("a.txt", "some words");
    struct Case {
        const char* what;
        uint32_t type;
        MemoryLocation::Mode mode;
        uint64_t storedSize;
        std::vector<std::string> calls;
    };
    // The last two rows differ only in the stored size: a web store that holds 0 bytes gives no
    // message, one with 5000 does. A buddy short of space stays silent even with 5000 bytes
    // stored.
    const Case cases[] = {
        {"allowance", BACKUP_LOCATION_BUDDY, MemoryLocation::THROW_ALLOWANCE, 0, {"allowance"}},
        {"a buddy's space", BACKUP_LOCATION_BUDDY, MemoryLocation::THROW_SPACE, 5000, {}},
        {"an empty web store's space", BACKUP_LOCATION_CLOUD, MemoryLocation::THROW_SPACE, 0, {}},
        {"a web store's space", BACKUP_LOCATION_CLOUD, MemoryLocation::THROW_SPACE, 5000, {"webstore"}},
    };
    int n = 0;
    for (const Case& c : cases) {
        // Each case needs a location of its own, since the pass leaves it ignored and a second
        // pass to it would be skipped before reaching the failure.
        MemoryLocation* location = add("full_" + std::to_string(n++), c.type);
        location->mode = c.mode;
        location->storedSize = c.storedSize;
        EXPECT_EQ(manager.backupChunksToLocation(location, &progress, true, nullptr), 0u) << c.what;
        EXPECT_TRUE(manager.getCollection().isIgnored(location)) << c.what;
        // The manager's calls wait until the interface does its work, so that has to happen before
        // they are read. Taking the calls also empties the record for the next case.
        ui.userInterfaceWorkOnce();
        EXPECT_EQ(ui.takeCalls(), c.calls) << c.what;
    }
}

// Unlike a lack of space, a network failure is passed on to the caller and does not set the
// location aside. Nothing is recorded as stored, so the very next pass can send the same chunk.
TEST_F(BackupPassTest, ANetworkFailureBooksNothingAndReachesTheCaller) {
    WatchedFile file = archived("a.txt", "some words");
    MemoryLocation* location = add("flaky");
    location->mode = MemoryLocation::THROW_NETWORK;
    EXPECT_THROW(manager.backupChunksToLocation(location, &progress, true, nullptr), NetworkException);
    EXPECT_EQ(location->heldCount(), 0u);
    EXPECT_FALSE(manager.getCollection().isIgnored(location));
    EXPECT_EQ(levelOf(file), BL_NOT);
    // The chunk stays queued for the next pass.
    location->mode = MemoryLocation::STORE_ALL;
    EXPECT_EQ(manager.backupChunksToLocation(location, &progress, true, nullptr), 1u);
}

// Asking for the transfer record also starts the sync when the backlog passed in is large enough:
// 100 chunks are not, 101 are. Asking again and finishing twice must add no further notices.
TEST_F(BackupPassTest, ARemovableDriveWithALargeBacklogIsAnnouncedOnceUntilItsSyncEnds) {
    auto drive =
        Testing::BackupWorld::newDisk(Testing::pathOf(world.folders.dir.path() / "usb"), "Stick", true);
    // The pointer is taken before release() gives the drive to the collection, because the owner
    // is empty after that.
    FileSystemLocation* location = drive.get();
    manager.getCollection().addLocation(drive.release());
    manager.getLocationTransferProgress(location, 100);
    EXPECT_FALSE(manager.isInFileSystemSync(location));
    manager.getLocationTransferProgress(location, 101);
    manager.getLocationTransferProgress(location, 101);
    EXPECT_TRUE(manager.isInFileSystemSync(location));
    manager.finishFileSystemSync(location);
    manager.finishFileSystemSync(location);
    EXPECT_FALSE(manager.isInFileSystemSync(location));
    ui.userInterfaceWorkOnce();
    const std::string id = location->getUniqueID().toString();
    EXPECT_EQ(ui.takeCalls(), (std::vector<std::string>{"sync started " + id, "sync finished " + id}));
}

// ----- slot runs -----

struct CountingLimit : BandwidthMeasure::TotalLimit {
    // Adds up the bytes a meter reports. The tests are interested in the sum, and the answer is
    // false whatever it has reached.
    bool addBytesAndCheck(uint64_t bytes) override {
        counted += bytes;
        return false;
    }
    std::atomic<uint64_t> counted{0};
};

// Runs whole slots through doLocationInteractions. The manager sits in a pointer so that a test
// can replace it with one built from other services, and is declared last so that it goes before
// the meters and the world. Each meter follows the limit it points to.
class SlotRunTest : public ::testing::Test {
protected:
    SlotRunTest() {
        BackupManager::Services services = world.services();
        services.localUploadMeter = &localMeter;
        services.internetUploadMeter = &internetMeter;
        manager = std::make_unique<BackupManager>(services);
    }
    MemoryLocation* add(const std::string& id, uint32_t type, int32_t locality) {
        auto* location = new MemoryLocation(id, type, locality);
        manager->getCollection().addLocation(location);
        return location;
    }
    void archived(const std::string& name, const std::string& content) {
        const std::filesystem::path home = world.folders.dir.path() / "home";
        std::filesystem::create_directories(home);
        const FilePath path = Testing::pathOf(home / name);
        std::ofstream(path.toUTF8(), std::ios::binary | std::ios::trunc) << content;
        WatchedFile file = WatchedFile::insert(path, TimeStamp(1000), BL_NOT, WatchedFile::RS_LIVE);
        world.archive.archiveNewVersion(file);
    }

    // A real disk location in the world's folder.
    FileSystemLocation* addDisk() {
        auto owned =
            Testing::BackupWorld::newDisk(Testing::pathOf(world.folders.dir.path() / "disk"), "Disk");
        FileSystemLocation* disk = owned.get();
        manager->getCollection().addLocation(owned.release());
        return disk;
    }
    // Asks the location itself what it holds, so the result does not rest on what the database
    // recorded.
    static std::vector<Chunk> heldBy(BackupLocation* location) {
        std::vector<Chunk> held;
        location->listStoredChunks(held, nullptr);
        return held;
    }
    static std::vector<WatchedFile> watchedFiles() {
        std::vector<WatchedFile> all;
        WatchedFiles::getAllWatchedFiles(all, DBCV_COLUMNS);
        return all;
    }

    Testing::BackupWorld world;
    CountingLimit localLimit, internetLimit;
    BandwidthMeasure localMeter{nullptr, &localLimit};
    BandwidthMeasure internetMeter{nullptr, &internetLimit};
    std::unique_ptr<BackupManager> manager;
};

// One internet location and one on a local disk both get the chunk from a slot of kind any, while
// a slot of kind local serves neither. The run's result says whether there was work.
TEST_F(SlotRunTest, ASlotOfAnyKindServesEveryLocalityEachOnItsMeter) {
    archived("a.txt", "some words for every location");
    MemoryLocation* buddy = add("buddy", BACKUP_LOCATION_BUDDY, NETWORK_LOCALITY_INTERNET);
    MemoryLocation* disk = add("disk", BACKUP_LOCATION_FILE_SYSTEM, NETWORK_LOCALITY_LOCAL_DISK);
    // A slot of another kind leaves them alone.
    EXPECT_FALSE(manager->doLocationInteractions(SLOT_KIND_LOCAL));
    EXPECT_EQ(buddy->batches.load() + disk->batches.load(), 0);
    EXPECT_TRUE(manager->doLocationInteractions(SLOT_KIND_ANY));
    EXPECT_EQ(buddy->heldCount(), 1u);
    EXPECT_EQ(disk->heldCount(), 1u);
    // Takes the expected size from the chunk of the file's first version, as the bytes counted are
    // those of the chunk and need not equal the length of the text.
    const uint64_t chunkSize = [&] {
        std::vector<WatchedFile> files;
        WatchedFiles::getAllWatchedFiles(files, DBCV_COLUMNS);
        std::vector<Chunk> chunks;
        Chunk::getChunks(files.at(0), 0, chunks);
        return uint64_t(chunks.at(0).chunkSize);
    }();
    // Each meter must show exactly one chunk. If both transfers went to the same meter, one sum
    // would be twice the size and the other 0.
    EXPECT_EQ(internetLimit.counted.load(), chunkSize);
    EXPECT_EQ(localLimit.counted.load(), chunkSize);
    // Nothing left to send: the run reports no work.
    EXPECT_FALSE(manager->doLocationInteractions(SLOT_KIND_ANY));
}

// The claim is held by the returned object: while it lives a second claim gives null and a slot
// passes the location over, and at the end of the block it is given back and the next run sends
// the chunk.
TEST_F(SlotRunTest, ALocationClaimedByOneSlotIsSkippedByAnother) {
    archived("a.txt", "some words");
    MemoryLocation* disk = add("disk", BACKUP_LOCATION_FILE_SYSTEM, NETWORK_LOCALITY_LOCAL_DISK);
    {
        std::unique_ptr<BackupManager::LocationClaim> claim = manager->claimLocation(disk);
        ASSERT_NE(claim, nullptr);
        EXPECT_EQ(manager->claimLocation(disk), nullptr);
        EXPECT_FALSE(manager->doLocationInteractions(SLOT_KIND_DISK));
        EXPECT_EQ(disk->batches.load(), 0);
    }
    EXPECT_TRUE(manager->doLocationInteractions(SLOT_KIND_ANY));
    EXPECT_EQ(disk->heldCount(), 1u);
}

// The exception that a single pass lets through must stop at the slot run. One batch counted at
// the first location shows that it was really tried, and the second still gets its chunk.
TEST_F(SlotRunTest, AFailingLocationSparesTheNext) {
    archived("a.txt", "some words");
    MemoryLocation* first = add("a_first", BACKUP_LOCATION_FILE_SYSTEM, NETWORK_LOCALITY_LOCAL_DISK);
    MemoryLocation* second = add("b_second", BACKUP_LOCATION_FILE_SYSTEM, NETWORK_LOCALITY_LOCAL_DISK);
    first->mode = MemoryLocation::THROW_NETWORK;
    EXPECT_TRUE(manager->doLocationInteractions(SLOT_KIND_DISK));
    EXPECT_EQ(first->batches.load(), 1);
    EXPECT_EQ(second->heldCount(), 1u);
    // No locations of the kind: nothing to do.
    EXPECT_FALSE(manager->doLocationInteractions(SLOT_KIND_LOCAL));
}

// A disk takes batch after batch in one run of its slot, each batch's files written while those
// before are recorded: every chunk arrives once and every file's level is rewritten.
TEST_F(SlotRunTest, ADiskTakesItsBatchesOneAfterAnotherInOneRun) {
    const int files = 320; // three batches: 150, 150 and 20
    for (int i = 0; i < files; ++i)
        archived("f" + std::to_string(i) + ".txt", "the words of file " + std::to_string(i));
    FileSystemLocation* disk = addDisk();
    EXPECT_TRUE(manager->doLocationInteractions(SLOT_KIND_DISK));
    const std::vector<Chunk> held = heldBy(disk);
    EXPECT_EQ(held.size(), size_t(files));
    // The set removes repeats, so the equal size means that no chunk arrived twice. The count
    // alone would also fit one chunk stored twice and another left out.
    EXPECT_EQ(std::set<Chunk>(held.begin(), held.end()).size(), size_t(files));
    const std::vector<WatchedFile> all = watchedFiles();
    ASSERT_EQ(all.size(), size_t(files));
    for (const WatchedFile& file : all)
        EXPECT_EQ(file.getBackupStatus(), BL_MINIMALLY) << file.getFileUTF8();
    uint64_t done = 0, total = 0, ms = 0;
    // No chunks are left in the record, so all three batches were booked and not just the first.
    manager->getLocationTransferProgress(disk, 0)->getCounts(done, total, ms);
    EXPECT_EQ(total, 0u);
    // Nothing is left for it.
    EXPECT_FALSE(manager->doLocationInteractions(SLOT_KIND_DISK));
}

// While the snapshotter still has files waiting to be archived (a large first backup), a disk
// still takes batch after batch in one run: one batch a run would leave most of the chunks for
// after the last file is archived.
TEST_F(SlotRunTest, ADiskTakesItsBatchesOneAfterAnotherWhileFilesWaitToBeArchived) {
    const int files = 320; // three batches: 150, 150 and 20
    for (int i = 0; i < files; ++i)
        archived("f" + std::to_string(i) + ".txt", "the words of file " + std::to_string(i));
    const std::filesystem::path home = world.folders.dir.path() / "home";
    AutoDeleteCacheMaker autoDeleteCacheMaker;
    FileWatcher watcher(FileWatcher::Services{});
    // The folder is put under watch only after the 320 files have been archived directly, and
    // before the one waiting file is handed to the snapshotter.
    BackupSets::Changes changes = watcher.getBackupSets().makeChanges();
    ASSERT_EQ(changes.addDir(Testing::pathOf(home)), BackupSets::AR_ADDED);
    changes.applyChanges(false, nullptr);
    Snapshotter* snapshotter = watcher.getOwnSnapshotter();
    const FilePath waiting = Testing::pathOf(home / "waiting.txt");
    std::ofstream(waiting.toUTF8()) << "not archived yet";
    ASSERT_TRUE(snapshotter->scheduleCheckFile(waiting));
    // Confirms that a file is really waiting during the run; without it the test would merely
    // repeat the one above.
    ASSERT_GT(snapshotter->getPendingCount(), 0u);
    BackupManager::Services services = world.services();
    services.localUploadMeter = &localMeter;
    services.internetUploadMeter = &internetMeter;
    services.snapshotter = snapshotter;
    // The snapshotter is known to the manager only through its services, so the fixture's manager
    // is replaced. The disk is added afterwards because it belongs to the collection of the
    // manager in use.
    manager = std::make_unique<BackupManager>(services);
    FileSystemLocation* disk = addDisk();
    EXPECT_TRUE(manager->doLocationInteractions(SLOT_KIND_DISK));
    const std::vector<Chunk> held = heldBy(disk);
    EXPECT_EQ(held.size(), size_t(files));
    EXPECT_EQ(std::set<Chunk>(held.begin(), held.end()).size(), size_t(files));
    EXPECT_EQ(snapshotter->getPendingCount(), 1u) << "the run leaves the waiting file to the snapshotter";
}

// A file cut by a short chunk queue: the refill beside the first batch leaves the file out while
// its chunks are in flight, so the run waits for that batch and then finds the rest of the file.
TEST_F(SlotRunTest, AFileCutByTheQueueLimitIsStoredWholeInOneRun) {
    const int32_t savedLimit = LOCATIONS_BACKUP_CACHE_SIZE;
    LOCATIONS_BACKUP_CACHE_SIZE = 2;
    // Puts the global limit back when the test is left in any way, including the early return of a
    // failed assertion.
    struct Restore {
        int32_t limit;
        ~Restore() { LOCATIONS_BACKUP_CACHE_SIZE = limit; }
    } restore{savedLimit};
    // Two whole chunks and 1000 bytes make three chunks, one more than the queue of 2 can take, so
    // the last one has to come from a refill.
    archived("large.bin", Testing::randomBytes(2 * CHUNK_SIZE + 1000, 7)); // three chunks
    FileSystemLocation* disk = addDisk();
    EXPECT_TRUE(manager->doLocationInteractions(SLOT_KIND_DISK));
    // All three chunks must arrive in this single run; stopping when the refill finds nothing
    // beside the first batch would leave two.
    EXPECT_EQ(heldBy(disk).size(), 3u);
    const std::vector<WatchedFile> all = watchedFiles();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].getBackupStatus(), BL_MINIMALLY);
}

} // namespace
} // namespace Velmora
