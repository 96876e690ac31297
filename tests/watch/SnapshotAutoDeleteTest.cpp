// The snapshotter with the real auto-delete cache: versions of a file excluded from local backups
// are recorded in the shares of the locations, lose their local copy once every location holds
// them, and are rebuilt from the file on disk when a location that lacks them comes along.

#include "archive/AutoDeleteCache.h"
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

TEST(SnapshotAutoDeleteTest, ExcludedVersionsGoToTheSharesLeaveWhenHeldAndAreRebuiltWhenNeeded) {
    Testing::FakeClock clock;
    Testing::WatchedFilesDatabase database;
    Testing::SnapshotSettings settings;
    Testing::ArchiveFolders folders;
    ASSERT_TRUE(folders.haveTool());
    FileArchiver archive;
    archive.setFreeSpaceReader([](const FilePath&) { return uint64_t(1) << 40; });
    Testing::LocationMap locations;
    Testing::RecordingLocation disk{"!disk", true}, buddy{"pal", true};
    FileWatcher* watching = nullptr;
    AutoDeleteCache cache{
        [&](const FilePath& path) { return watching && watching->isExcludedFromLocalBackups(path); },
        &locations};
    FileWatcher watcher{FileWatcher::Services{nullptr, &cache, &cache}};
    watching = &watcher;
    Snapshotter& snapshotter = *watcher.getOwnSnapshotter();
    snapshotter.setArchive(&archive);
    locations.add(&disk);
    cache.locationAdded(&disk);

    const FilePath root = pathOf(folders.dir.path() / "Music");
    fs::create_directories(root.toUTF8());
    {
        BackupSets::Changes changes = watcher.getBackupSets().makeChanges();
        ASSERT_EQ(changes.addDir(root), BackupSets::AR_ADDED);
        changes.applyChanges(false, nullptr);
    }
    watcher.setKeepLocalBackups(true, {root}, nullptr);
    snapshotter.scanDirectory(nullptr);
    auto pass = [&] {
        clock.advanceMs(SNAPSHOT_BACK_OFF_MS + 1);
        snapshotter.getPendingNewADSnapshots().expireTimer();
        snapshotter.getPendingRefreshADSnapshots().expireTimer();
        int count = 0;
        snapshotter.runSnapshotPass(count);
        return count;
    };

    const FilePath file = root / L"song.txt";
    std::ofstream(file.toUTF8(), std::ios::binary) << Testing::versionText(1);
    ASSERT_TRUE(snapshotter.scheduleCheckFile(file));
    ASSERT_EQ(pass(), 1);
    WatchedFile watched;
    ASSERT_TRUE(WatchedFiles::getLiveWatchedFile(file, watched));
    Version first = watched.getVersion(0);
    EXPECT_EQ(cache.getReferenceCount(first), 1);
    EXPECT_TRUE(first.isCompressed());

    // Held by the only location: the local copy goes.
    std::vector<Chunk> chunks;
    Chunk::getChunks(watched, first, chunks);
    cache.chunksBackedUp(disk.backupChunks(chunks, nullptr));
    EXPECT_TRUE(first.getFileData().empty());
    EXPECT_TRUE(watched.hasVersionWithoutFileData());

    // Held everywhere, a rebuild waits; a new location that lacks it has it made again.
    ASSERT_TRUE(snapshotter.scheduleRebuild(watched));
    EXPECT_EQ(pass(), 0);
    EXPECT_TRUE(first.getFileData().empty());
    locations.add(&buddy);
    cache.locationAdded(&buddy);
    EXPECT_EQ(pass(), 1);
    ASSERT_FALSE(first.getFileData().empty());
    EXPECT_EQ(cache.getReferenceCount(first), 1);
    const FilePath out = pathOf(folders.dir.path() / "restored");
    archive.uncompressWatchedFileTo(watched, 0, out);
    EXPECT_EQ(Testing::ArchiveFolders::read(out), Testing::versionText(1));

    // A later save opens a new run whose version goes to the shares too.
    clock.advanceMs(1000);
    std::ofstream(file.toUTF8(), std::ios::binary | std::ios::app) << "more";
    ASSERT_TRUE(snapshotter.scheduleCheckFile(file));
    ASSERT_EQ(pass(), 1);
    WatchedFile second;
    ASSERT_TRUE(WatchedFiles::getLiveWatchedFile(file, second));
    EXPECT_NE(second.getRowId(), watched.getRowId());
    EXPECT_EQ(cache.getReferenceCount(second.getVersion(0)), 2);
    snapshotter.flushPendingOnShutdown();
}

} // namespace
} // namespace Velmora
