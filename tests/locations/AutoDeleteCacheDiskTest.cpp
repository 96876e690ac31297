// The auto-delete cache with real disk locations in the real location collection, wired as the
// program wires it: the file watcher owns the cache, the collection tells the watcher of added and
// removed locations, and the backups are real uploads of real archived chunks. A local copy goes
// only when every disk has recorded every chunk of the version, and the disks can then give the
// version back.

#include "LocationFixtures.h"
#include "LocationTestSupport.h"
#include "archive/AutoDeleteCache.h"
#include "archive/AutoDeleteCacheMaker.h"
#include "database/Database.h"
#include "database/MainDatabase.h"
#include "locations/BackupLocationCollection.h"
#include "locations/BackupSpaceCheck.h"
#include "locations/FileSystemLocation.h"
#include "watch/FileWatcher.h"

#include <filesystem>
#include <gtest/gtest.h>

namespace Velmora {
namespace {

namespace fs = std::filesystem;
using Testing::toFilePath;

class AutoDeleteCacheDiskTest : public testing::Test {
protected:
    void SetUp() override {
        if (!chunks.haveTool())
            GTEST_SKIP() << "xdelta3 or the wrapper is missing";
        for (Testing::FakeVolumes* volumes : {&volumesA, &volumesB}) {
            volumes->mountPoints = {toFilePath(chunks.folder("usb"))};
            volumes->freeSpace = 1ULL << 36;
        }
        BackupLocationCollection::Services parts;
        parts.fileWatcher = &watcher;
        collection = std::make_unique<BackupLocationCollection>(parts);
        cache = watcher.getAutoDeleteCache();
        cache->setLocationDirectory(collection.get());
        watcher.setKeepLocalBackups(false, {}, nullptr);
        diskA = addDisk("usb/a", "Disk A", volumesA);
        diskB = addDisk("usb/b", "Disk B", volumesB);
    }
    void TearDown() override {
        if (cache)
            cache->setLocationDirectory(nullptr);
    }

    FileSystemLocation* addDisk(const std::string& folder, const std::string& name,
                                Testing::FakeVolumes& volumes) {
        std::unique_ptr<FileSystemLocation> made = FileSystemLocation::createNewInstance(
            BACKUP_LOCATION_FILE_SYSTEM, "me", toFilePath(chunks.folder(folder)), name, false, true,
            {&volumes, &drives});
        FileSystemLocation* location = made.get();
        location->connect();
        collection->addLocation(made.release());
        return location;
    }
    // What the backup work does after a batch: the chunks the disk stored are reported.
    std::vector<Chunk> backUp(BackupLocation& location, const std::vector<Chunk>& batch) {
        std::vector<Chunk> stored = location.backupChunks(batch, nullptr);
        cache->chunksBackedUp(stored);
        return stored;
    }
    static bool hasCopy(const Version& version) { return !version.getFileData().empty(); }

    Testing::ArchivedChunks chunks;
    Testing::RecordingPings pings;
    Testing::RecordingChunkListReceiver receiver;
    Testing::FakeVolumes volumesA, volumesB;
    Testing::FakeDrives drives;
    AutoDeleteCacheMaker autoDeleteCacheMaker;
    FileWatcher watcher{FileWatcher::Services{}};
    std::unique_ptr<BackupLocationCollection> collection;
    AutoDeleteCache* cache = nullptr;
    FileSystemLocation* diskA = nullptr;
    FileSystemLocation* diskB = nullptr;
};

TEST_F(AutoDeleteCacheDiskTest, TheCopyGoesOnlyOnceBothDisksHoldEveryChunkAndTheyGiveItBack) {
    EXPECT_EQ(cache->getMemoryInfo(), "AutoDeleteCache: refCounter=0, cache={" +
                                          diskA->getUniqueID().toString() + "=0," +
                                          diskB->getUniqueID().toString() + "=0,}");
    // Two versions of about 3 MiB each: two chunks apiece.
    const std::vector<Chunk> all = chunks.archiveVersions("photo.raw", 2, 3 * 1024 * 1024);
    WatchedFile file = chunks.lastFile;
    const std::vector<Version> versions = file.getVersions();
    ASSERT_EQ(versions.size(), 2u);
    std::vector<Chunk> first, second;
    for (const Chunk& chunk : all)
        (chunk.id.version == 0 ? first : second).push_back(chunk);
    ASSERT_EQ(first.size(), 2u);
    for (const Version& version : versions) {
        ASSERT_TRUE(cache->addVersionWhereNeeded(file, version));
        EXPECT_EQ(cache->getReferenceCount(version), 2);
    }
    const FilePath stored0 = versions[0].getFileData();

    // Disk A has room for one chunk only: half a version is no reason to let go of it.
    volumesA.freeSpace = BACKUP_FREE_SPACE_RESERVE + first[0].getEncodedSize() + 1;
    ASSERT_EQ(backUp(*diskA, first).size(), 1u);
    EXPECT_EQ(cache->getReferenceCount(versions[0]), 2);
    volumesA.freeSpace = 1ULL << 36;
    EXPECT_EQ(backUp(*diskA, all).size(), 4u);
    for (const Version& version : versions) {
        EXPECT_EQ(cache->getReferenceCount(version), 1);
        EXPECT_TRUE(hasCopy(version));
    }

    // Disk B takes the first version inside the caller's transaction: its file goes at the commit.
    {
        Databases::TransactionScope outer = Databases::getMainDatabase().beginTransaction(true);
        EXPECT_EQ(backUp(*diskB, first).size(), 2u);
        EXPECT_FALSE(hasCopy(versions[0]));
        EXPECT_TRUE(fs::exists(stored0.toUTF8()));
        outer.close();
    }
    EXPECT_FALSE(fs::exists(stored0.toUTF8()));
    EXPECT_FALSE(versions[0].isCompressed());
    EXPECT_TRUE(hasCopy(versions[1]));

    // Both disks give the chunks of the version whose copy went back, verified.
    for (FileSystemLocation* disk : {diskA, diskB}) {
        std::vector<FilePath> into;
        for (size_t i = 0; i < first.size(); ++i)
            into.push_back(
                toFilePath(chunks.folder("back") / Testing::numbered(disk->getUniqueID().toString(), i)));
        EXPECT_EQ(disk->recoverChunks(first, into, nullptr),
                  (std::vector<int32_t>{CHUNK_RECOVERED, CHUNK_RECOVERED}))
            << disk->getName();
    }

    // Disk B leaves the collection with the second version still to take: disk A holds it, so
    // its copy goes now.
    std::unique_ptr<BackupLocation> removed = collection->removeLocation(diskB);
    ASSERT_EQ(removed.get(), diskB);
    EXPECT_FALSE(hasCopy(versions[1]));
    EXPECT_EQ(cache->getMemoryInfo(),
              "AutoDeleteCache: refCounter=0, cache={" + diskA->getUniqueID().toString() + "=0,}");
    EXPECT_EQ(chunks.folders.filesIn(MY_FILES_DIR), 0u);
}

TEST_F(AutoDeleteCacheDiskTest, TheLastDiskLeavingKeepsTheCopiesItHadNotTaken) {
    chunks.archiveVersions("draft.txt", 1, 100000);
    WatchedFile file = chunks.lastFile;
    const Version version = file.getVersion(0);
    ASSERT_TRUE(cache->addVersionWhereNeeded(file, version));
    std::unique_ptr<BackupLocation> a = collection->removeLocation(diskA);
    std::unique_ptr<BackupLocation> b = collection->removeLocation(diskB);
    EXPECT_TRUE(hasCopy(version));
    EXPECT_TRUE(fs::exists(version.getFileData().toUTF8()));
    EXPECT_EQ(cache->getMemoryInfo(), "AutoDeleteCache: refCounter=0, cache={}");
}

} // namespace
} // namespace Velmora
