// The file watcher with its own snapshotter and its own auto-delete cache: a file that keeps no
// local backups is snapshotted only when a location has room for it, enters that location's share,
// and loses its local copy once the location holds its chunks.

#include "archive/AutoDeleteCache.h"
#include "support/RecordingLocations.h"
#include "watch/Chunk.h"
#include "watch/SnapshotterTestSupport.h"

#include <filesystem>
#include <gtest/gtest.h>

namespace Velmora {
namespace {

namespace fs = std::filesystem;
using Testing::pathOf;

// Wires a real watcher, with the snapshotter and cache it owns, to fake time, settings and
// locations. Tests move the clock and run a snapshot pass by hand through passAfterBackOff, so
// they do not wait in real time.
class AutoDeleteSnapshotTest : public ::testing::Test {
protected:
    AutoDeleteSnapshotTest() {
        setSnapshotUserSettings(&user);
        setLargeFileQuestion(&question);
        // Reports 2^40 bytes (1 TiB) free for every folder, so the result does not depend on the
        // disk of the test machine.
        archive.setFreeSpaceReader([](const FilePath&) { return uint64_t(1) << 40; });
        root = pathOf(folders.dir.path() / "docs");
        fs::create_directories(root.toUTF8());
        BackupSets::Changes changes = watcher.getBackupSets().makeChanges();
        EXPECT_EQ(changes.addDir(root), BackupSets::AR_ADDED);
        changes.applyChanges(false, nullptr);
        snapshotter.setArchive(&archive);
        snapshotter.scanDirectory(nullptr);
        cache->setLocationDirectory(&locations);
        // Keeping no local backups is what sends a file's versions through the auto-delete cache.
        watcher.setKeepLocalBackups(false, {}, nullptr);
    }
    // These settings point at members of the fixture, so they are cleared before the members are
    // destroyed.
    ~AutoDeleteSnapshotTest() override {
        cache->setLocationDirectory(nullptr);
        setLargeFileQuestion(nullptr);
        setSnapshotUserSettings(nullptr);
    }

    // Moves the clock one millisecond past the cache's timeout and the back-off together, so
    // neither can still hold a snapshot back, and returns the result of the pass.
    int passAfterBackOff() {
        return Testing::passAfter(clock, snapshotter,
                                  static_cast<int64_t>(AUTODELETE_CACHE_SNAPSHOT_TIMEOUT_MS) +
                                      SNAPSHOT_BACK_OFF_MS + 1);
    }

    Testing::FakeClock clock;
    Testing::WatchedFilesDatabase database;
    Testing::SnapshotSettings settings;
    Testing::ArchiveFolders folders;
    FileArchiver archive;
    Testing::TestUserSettings user;
    Testing::RecordingLargeFileQuestion question;
    Testing::LocationMap locations;
    Testing::RecordingLocation disk{"!disk", true};
    // Declared after the clock, database, archive and locations, so it is destroyed before them.
    // The two members below are taken from it and must stay after it.
    FileWatcher watcher{FileWatcher::Services{}};
    Snapshotter& snapshotter = *watcher.getOwnSnapshotter();
    AutoDeleteCache* cache = watcher.getAutoDeleteCache();
    FilePath root;
};

// Follows one version through three stages: held back without a location, snapshotted and counted
// once the disk is there, and stripped of its local data when the disk has its chunks.
TEST_F(AutoDeleteSnapshotTest, AVersionWaitsForRoomEntersTheShareAndGoesOnceTheDiskHoldsIt) {
    if (!folders.haveTool())
        GTEST_SKIP() << "xdelta3 or the wrapper is missing";
    ASSERT_NE(cache, nullptr);
    EXPECT_EQ(watcher.getAutoDeleteCacheSnapshots(), cache)
        << "the watcher hands its cache to the snapshotter";

    const FilePath path = pathOf(folders.dir.write("docs/notes.txt", Testing::versionText(1)));
    ASSERT_TRUE(snapshotter.scheduleCheckFile(path));
    // No location: no share has room, so the snapshot waits.
    EXPECT_EQ(passAfterBackOff(), 0);
    // The file that was held back stays queued, so the later pass takes it without a new
    // scheduleCheckFile.
    EXPECT_TRUE(snapshotter.isPendingSnapshot(path));

    // The directory must list the location before the watcher is told of it, since the cache looks
    // locations up there.
    locations.add(&disk);
    watcher.backupLocationAdded(&disk);
    EXPECT_EQ(passAfterBackOff(), 1);
    WatchedFile file;
    ASSERT_TRUE(WatchedFiles::getLiveWatchedFile(path, file));
    const Version version = file.getVersion(0);
    EXPECT_EQ(cache->getReferenceCount(version), 1);
    EXPECT_TRUE(version.isCompressed());
    // One version is referenced, and it takes one place in the disk's share.
    EXPECT_EQ(cache->getMemoryInfo(), "AutoDeleteCache: refCounter=1, cache={!disk=1,}");
    // Kept now because the version gives an empty path after the backup, and the test still has to
    // check that this file is gone.
    const FilePath stored = version.getFileData();
    ASSERT_TRUE(fs::exists(stored.toUTF8()));

    std::vector<Chunk> chunks;
    Chunk::getChunks(file, version, chunks);
    // The cache learns of the backup only through this call, which passes on the chunks the disk
    // reports as taken.
    cache->chunksBackedUp(disk.backupChunks(chunks, nullptr));
    EXPECT_TRUE(version.getFileData().empty());
    EXPECT_FALSE(version.isCompressed());
    EXPECT_FALSE(fs::exists(stored.toUTF8()));
    // The share drops to 0, but the disk keeps its entry in the cache.
    EXPECT_EQ(cache->getMemoryInfo(), "AutoDeleteCache: refCounter=0, cache={!disk=0,}");
    watcher.backupLocationRemoved(&disk);
}

} // namespace
} // namespace Velmora
