// The snapshotter with the real auto-delete cache, the real archive and xdelta3: versions of a
// file excluded from local backups wait until a location has room, enter the shares of the
// locations, lose their local copy once every location holds them, and are rebuilt from the file
// on disk when a location that lacks them comes along.

#include "archive/AutoDeleteCache.h"
#include "archive/AutoDeleteCacheMaker.h"
#include "support/RecordingLocations.h"
#include "watch/Chunk.h"
#include "watch/SnapshotterTestSupport.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

namespace Velmora {
namespace {

namespace fs = std::filesystem;
using Testing::pathOf;

// Everything but the file watcher, whose auto-delete cache each test sets up its own way.
class SnapshotAutoDeleteTest : public ::testing::Test {
protected:
    SnapshotAutoDeleteTest() {
        archive.setFreeSpaceReader([](const FilePath&) { return uint64_t(1) << 40; });
        fs::create_directories(root.toUTF8());
    }

    // Puts the root into the watcher's selection and scans it (it is still empty).
    void watchRoot(FileWatcher& watcher) {
        Snapshotter& snapshotter = *watcher.getOwnSnapshotter();
        snapshotter.setArchive(&archive);
        BackupSets::Changes changes = watcher.getBackupSets().makeChanges();
        EXPECT_EQ(changes.addDir(root), BackupSets::AR_ADDED);
        changes.applyChanges(false, nullptr);
        snapshotter.scanDirectory(nullptr);
    }
    int passAfterBackOff(Snapshotter& snapshotter) {
        return Testing::passAfter(clock, snapshotter, SNAPSHOT_BACK_OFF_MS + 1);
    }

    // The database first: making it sets every setting to its default.
    Testing::FakeClock clock;
    Testing::WatchedFilesDatabase database;
    Testing::SnapshotSettings settings;
    Testing::ArchiveFolders folders;
    FileArchiver archive;
    Testing::LocationMap locations;
    Testing::RecordingLocation disk{"!disk", true};
    const FilePath root = pathOf(folders.dir.path() / "docs");
};

TEST_F(SnapshotAutoDeleteTest, TheWatchersOwnCacheHoldsASnapshotBackUntilALocationHasRoom) {
    ASSERT_TRUE(folders.haveTool());
    AutoDeleteCacheMaker autoDeleteCacheMaker;
    FileWatcher watcher{FileWatcher::Services{}};
    AutoDeleteCache* cache = watcher.getAutoDeleteCache();
    ASSERT_NE(cache, nullptr);
    EXPECT_EQ(watcher.getAutoDeleteCacheSnapshots(), cache) << "the watcher hands its cache to the snapshotter";
    Snapshotter& snapshotter = *watcher.getOwnSnapshotter();
    watchRoot(watcher);
    cache->setLocationDirectory(&locations);
    // No local backups at all: every file is excluded.
    watcher.setKeepLocalBackups(false, {}, nullptr);

    const FilePath path = pathOf(folders.dir.write("docs/notes.txt", Testing::versionText(1)));
    ASSERT_TRUE(snapshotter.scheduleCheckFile(path));
    // No location: no share has room, so the snapshot waits.
    EXPECT_EQ(passAfterBackOff(snapshotter), 0);
    EXPECT_TRUE(snapshotter.isPendingSnapshot(path));

    locations.add(&disk);
    watcher.backupLocationAdded(&disk);
    EXPECT_EQ(passAfterBackOff(snapshotter), 1);
    WatchedFile file;
    ASSERT_TRUE(WatchedFiles::getLiveWatchedFile(path, file));
    const Version version = file.getVersion(0);
    EXPECT_EQ(cache->getReferenceCount(version), 1);
    EXPECT_TRUE(version.isCompressed());
    EXPECT_EQ(cache->getMemoryInfo(), "AutoDeleteCache: refCounter=1, cache={!disk=1,}");
    const FilePath stored = version.getFileData();
    ASSERT_TRUE(fs::exists(stored.toUTF8()));

    // Held by the only location: the local copy goes, from the record and from the disk.
    std::vector<Chunk> chunks;
    Chunk::getChunks(file, version, chunks);
    cache->chunksBackedUp(disk.backupChunks(chunks, nullptr));
    EXPECT_TRUE(version.getFileData().empty());
    EXPECT_FALSE(version.isCompressed());
    EXPECT_FALSE(fs::exists(stored.toUTF8()));
    EXPECT_EQ(cache->getMemoryInfo(), "AutoDeleteCache: refCounter=0, cache={!disk=0,}");
    watcher.backupLocationRemoved(&disk);
    cache->setLocationDirectory(nullptr);
}

TEST_F(SnapshotAutoDeleteTest, AGivenCacheHasVersionsRebuiltForANewLocationAndLaterSavesOpenNewRuns) {
    ASSERT_TRUE(folders.haveTool());
    Testing::RecordingLocation buddy{"pal", true};
    FileWatcher* watching = nullptr;
    AutoDeleteCache cache{
        [&](const FilePath& path) { return watching && watching->isExcludedFromLocalBackups(path); },
        &locations};
    FileWatcher watcher{FileWatcher::Services{nullptr, &cache, &cache}};
    watching = &watcher;
    Snapshotter& snapshotter = *watcher.getOwnSnapshotter();
    locations.add(&disk);
    cache.locationAdded(&disk);
    watchRoot(watcher);
    // Only this folder is excluded from local backups.
    watcher.setKeepLocalBackups(true, {root}, nullptr);

    const FilePath file = root / L"song.txt";
    std::ofstream(file.toUTF8(), std::ios::binary) << Testing::versionText(1);
    ASSERT_TRUE(snapshotter.scheduleCheckFile(file));
    ASSERT_EQ(passAfterBackOff(snapshotter), 1);
    WatchedFile watched;
    ASSERT_TRUE(WatchedFiles::getLiveWatchedFile(file, watched));
    Version first = watched.getVersion(0);
    EXPECT_EQ(cache.getReferenceCount(first), 1);

    // Held by the only location: the local copy goes.
    std::vector<Chunk> chunks;
    Chunk::getChunks(watched, first, chunks);
    cache.chunksBackedUp(disk.backupChunks(chunks, nullptr));
    ASSERT_TRUE(first.getFileData().empty());
    ASSERT_TRUE(watched.hasVersionWithoutFileData());

    // Held everywhere, a rebuild waits; a new location that lacks it has it made again.
    ASSERT_TRUE(snapshotter.scheduleRebuild(watched));
    EXPECT_EQ(passAfterBackOff(snapshotter), 0);
    EXPECT_TRUE(first.getFileData().empty());
    locations.add(&buddy);
    cache.locationAdded(&buddy);
    EXPECT_EQ(passAfterBackOff(snapshotter), 1);
    ASSERT_FALSE(first.getFileData().empty());
    EXPECT_EQ(cache.getReferenceCount(first), 1);
    const FilePath out = pathOf(folders.dir.path() / "restored");
    archive.uncompressWatchedFileTo(watched, 0, out);
    EXPECT_EQ(Testing::ArchiveFolders::read(out), Testing::versionText(1));

    // A later save opens a new run whose version goes to the shares too.
    clock.advanceMs(1000);
    std::ofstream(file.toUTF8(), std::ios::binary | std::ios::app) << "more";
    ASSERT_TRUE(snapshotter.scheduleCheckFile(file));
    ASSERT_EQ(passAfterBackOff(snapshotter), 1);
    WatchedFile second;
    ASSERT_TRUE(WatchedFiles::getLiveWatchedFile(file, second));
    EXPECT_NE(second.getRowId(), watched.getRowId());
    EXPECT_EQ(cache.getReferenceCount(second.getVersion(0)), 2);
    snapshotter.flushPendingOnShutdown();
}

} // namespace
} // namespace Velmora
