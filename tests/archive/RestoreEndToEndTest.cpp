// The whole road back on one computer, with real files, the real xdelta3 and a real disk location:
// three versions of a file archived and backed up through the chunk queues to a disk folder; the
// local archive files deleted; a restore registers its pending downloads, a download pass and a
// release pass rebuild the versions, and the newest decodes to its bytes. Then a new installation,
// whose data folder knows only the same disk folder, learns the file and its versions from the
// location's full list and restores the same bytes.

#include "RestoreTestSupport.h"
#include "locations/ChunkBackupLevels.h"
#include "locations/ChunkBackupList.h"
#include "locations/FileSystemLocation.h"
#include "locations/LocationBackupChunksChooser.h"
#include "support/LogCapture.h"
#include "watch/VersionRebuildRequests.h"
#include "watch/WatchedFiles.h"

#include <algorithm>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <memory>

namespace Velmora {
namespace {

using Testing::LocationMap;
using Testing::NoRebuilds;
using Testing::OneLocationLevels;
using Testing::RestoreWorld;

// Installs the archive as the receiver of full chunk lists while it lives.
class InstalledReceiver {
public:
    explicit InstalledReceiver(FullChunkListReceiver& receiver) { setFullChunkListReceiver(&receiver); }
    ~InstalledReceiver() { setFullChunkListReceiver(nullptr); }
};

// Restores version `version` of the file through the pending downloads, the download work and the
// quarantine, and returns its decoded bytes.
std::string restoreThroughLocation(RestoreWorld& world, BackupLocation& location, WatchedFile& file,
                                   uint32_t version) {
    LocationMap locations;
    locations.add(&location);
    world.archiver.setLocationDirectory(&locations);
    PendingDownloads::StatusCell cell =
        world.archiver.getPendingDownloads().addPendingVersion(WatchedFileVersionPair{file, version});
    EXPECT_TRUE(world.archiver.getPendingDownloads().hasPending());
    world.archiver._downloadPendingChunks();
    EXPECT_FALSE(world.archiver.getPendingDownloads().hasPending());
    std::vector<FileReconstructionException> failures;
    const uint32_t limit = 30000;
    EXPECT_TRUE(world.archiver.checkQuarantineFilesForRelease(failures, &limit, nullptr));
    for (const FileReconstructionException& failure : failures)
        ADD_FAILURE() << failure.getMessage();
    EXPECT_EQ(cell->load(), PendingDownloads::STATUS_REBUILT);
    world.archiver.getPendingDownloads().clear();
    world.archiver.setLocationDirectory(nullptr);
    EXPECT_EQ(world.quarantineRows(), 0u);
    const FilePath out = Testing::pathOf(world.folders.dir.path() / "restored" / "out.bin");
    world.archiver.uncompressWatchedFileTo(file, version, out);
    return Testing::ArchiveFolders::read(out);
}

TEST(RestoreEndToEndTest, ThreeVersionsComeBackFromADiskLocationAlsoOnANewInstallation) {
    Testing::TempDir disk; // outlives both installations
    const FilePath root = Testing::pathOf(disk.path() / "backup");
    std::vector<std::string> contents;
    WatchedFileRun run;
    {
        RestoreWorld world;
        if (!world.haveTool())
            GTEST_SKIP() << "xdelta3 or the wrapper is missing";
        InstalledReceiver receiver(world.archiver);
        WatchedFile file = world.watch("album.bin");
        run = file.getWatchedFileRun();
        std::string content = Testing::randomBytes(5 * 1024 * 1024 + 321, 11);
        for (int v = 0; v < 3; ++v) {
            content.replace(4099 * static_cast<size_t>(v + 1), 9, Testing::numbered("version ", v));
            contents.push_back(content);
            world.archive(file, content);
        }

        std::unique_ptr<FileSystemLocation> location = FileSystemLocation::createNewInstance(
            BACKUP_LOCATION_FILE_SYSTEM, "me", root, "My disk", false, false);
        location->connect();
        OneLocationLevels levels;
        levels.location = location.get();
        NoRebuilds rebuilds;
        LocationBackupChunksChooser chooser({&levels, &rebuilds});
        size_t sent = 0;
        for (;;) {
            std::unique_ptr<ChunkBackupList> batch = chooser.getChunksForLocation(location.get(), true);
            const std::vector<Chunk> chunks = batch->getChunks();
            if (chunks.empty())
                break;
            const std::vector<Chunk> stored = location->backupChunks(chunks, nullptr);
            ASSERT_EQ(stored.size(), chunks.size());
            sent += stored.size();
        }
        std::vector<Chunk> all;
        for (uint32_t v = 0; v < 3; ++v)
            for (const Chunk& chunk : world.chunksOf(file, v))
                all.push_back(chunk);
        ASSERT_EQ(sent, all.size());
        ASSERT_GE(all.size(), 5u) << "version 0 alone is three chunks";

        for (uint32_t v = 0; v < 3; ++v)
            file.getVersion(v).deleteLocalCache();
        EXPECT_EQ(world.folders.filesIn(MY_FILES_DIR), 0u);

        EXPECT_TRUE(restoreThroughLocation(world, *location, file, 2) == contents[2]);
        for (uint32_t v = 0; v < 3; ++v)
            EXPECT_FALSE(file.getVersion(v).getFileData().empty());
    }

    // A new installation: a fresh database and data folder, and only the disk folder.
    RestoreWorld world;
    InstalledReceiver receiver(world.archiver);
    EXPECT_EQ(world.db.number("SELECT COUNT(*) FROM WATCHEDFILES"), 0);
    std::unique_ptr<FileSystemLocation> location =
        FileSystemLocation::reloadFromPath(BACKUP_LOCATION_FILE_SYSTEM, "me", root);
    location->connect();
    location->refreshFullFilesList(nullptr);

    WatchedFile file;
    ASSERT_TRUE(WatchedFiles::getWatchedFileForRun(run, file, DBCV_COLUMNS));
    EXPECT_EQ(file.getRecoveredStatus(), WatchedFile::RS_RECOVERED);
    ASSERT_EQ(file.getVersionCount(), 3u);
    for (uint32_t v = 0; v < 3; ++v)
        EXPECT_TRUE(file.getVersion(v).getFileData().empty());
    // The list is a claim: nothing is held here until the chunks have come and been checked.
    EXPECT_EQ(world.quarantineRows(), 0u);

    EXPECT_TRUE(restoreThroughLocation(world, *location, file, 2) == contents[2]);
}

// Flips one byte in the middle of the chunk's file at the location.
void damageStoredChunk(FileSystemLocation& location, const Chunk& chunk) {
    std::map<Chunk, FilePath> paths;
    location.lookupIndexPath({chunk}, paths);
    ASSERT_EQ(paths.size(), 1u);
    const std::string file = (location.getRootDir() / paths.at(chunk)).toUTF8();
    std::fstream stream(file, std::ios::in | std::ios::out | std::ios::binary);
    stream.seekg(0, std::ios::end);
    const std::streamoff middle = stream.tellg() / 2;
    stream.seekg(middle);
    const char byte = static_cast<char>(stream.get());
    stream.seekp(middle);
    stream.put(static_cast<char>(byte ^ 0x20));
}

bool indexes(FileSystemLocation& location, const Chunk& chunk) {
    std::map<Chunk, FilePath> paths;
    location.lookupIndexPath({chunk}, paths);
    return !paths.empty();
}

// A damaged chunk at a disk location: the location drops it, the restore takes it from another
// location, and the chunk is sent to the first one again. When no location holds an intact copy,
// the restore ends as failed instead of asking for the chunk for ever.
TEST(RestoreEndToEndTest, ADamagedChunkIsDroppedFetchedElsewhereSentAgainAndFailsTheRestoreWhenNoneIsLeft) {
    RestoreWorld world;
    if (!world.haveTool())
        GTEST_SKIP() << "xdelta3 or the wrapper is missing";
    WatchedFile file = world.watch("report.bin");
    const std::string content = Testing::randomBytes(3 * 1024 * 1024 + 77, 5);
    world.archive(file, content);
    const std::vector<Chunk> chunks = world.chunksOf(file, 0);
    ASSERT_GE(chunks.size(), 2u);
    const Chunk& first = chunks[0];
    const Chunk& second = chunks[1];

    std::unique_ptr<FileSystemLocation> damaged = FileSystemLocation::createNewInstance(
        BACKUP_LOCATION_FILE_SYSTEM, "me", Testing::pathOf(world.folders.dir.path() / "disk-a"), "A", false,
        false);
    std::unique_ptr<FileSystemLocation> other = FileSystemLocation::createNewInstance(
        BACKUP_LOCATION_FILE_SYSTEM, "me", Testing::pathOf(world.folders.dir.path() / "disk-b"), "B", false,
        false);
    for (FileSystemLocation* location : {damaged.get(), other.get()}) {
        location->connect();
        ASSERT_EQ(location->backupChunks(chunks, nullptr).size(), chunks.size());
    }
    LocationMap locations;
    locations.add(damaged.get());
    locations.add(other.get());
    world.archiver.setLocationDirectory(&locations);
    PendingDownloads& pending = world.archiver.getPendingDownloads();

    // The first chunk damaged at A, while B is paused: A drops its copy, and the chunk waits for B.
    damageStoredChunk(*damaged, first);
    file.getVersion(0).deleteLocalCache();
    other->pause();
    PendingDownloads::StatusCell cell = pending.addPendingVersion(WatchedFileVersionPair{file, 0});
    world.archiver._downloadPendingChunks();
    EXPECT_FALSE(damaged->hasChunk(first));
    EXPECT_FALSE(indexes(*damaged, first));
    EXPECT_TRUE(damaged->hasChunk(second));
    EXPECT_EQ(pending.getPendingChunkCount(), 1u);
    EXPECT_EQ(cell->load(), PendingDownloads::STATUS_WAITING);
    other->resume();
    world.archiver._downloadPendingChunks();
    EXPECT_FALSE(pending.hasPending());
    std::vector<FileReconstructionException> failures;
    const uint32_t limit = 30000;
    EXPECT_TRUE(world.archiver.checkQuarantineFilesForRelease(failures, &limit, nullptr));
    EXPECT_TRUE(failures.empty());
    EXPECT_EQ(cell->load(), PendingDownloads::STATUS_REBUILT);
    const FilePath out = Testing::pathOf(world.folders.dir.path() / "restored.bin");
    world.archiver.uncompressWatchedFileTo(file, 0, out);
    EXPECT_TRUE(Testing::ArchiveFolders::read(out) == content);

    // With the version local again, the chunk is A's to receive once more, and A's copy is sound.
    OneLocationLevels levels;
    levels.location = damaged.get();
    NoRebuilds rebuilds;
    LocationBackupChunksChooser chooser({&levels, &rebuilds});
    const std::vector<Chunk> again = chooser.getChunksForLocation(damaged.get(), true)->getChunks();
    EXPECT_EQ(again, std::vector<Chunk>{first});
    EXPECT_EQ(damaged->backupChunks(again, nullptr), again);
    std::map<Chunk, FilePath> resent;
    damaged->lookupIndexPath({first}, resent);
    ASSERT_EQ(resent.size(), 1u);
    EXPECT_TRUE(first.verifyDownloadedFileWithOwnerKey(damaged->getRootDir() / resent.at(first)));

    // The second chunk damaged at both: nobody can deliver it, and the restore is told so.
    pending.clear();
    damageStoredChunk(*damaged, second);
    damageStoredChunk(*other, second);
    file.getVersion(0).deleteLocalCache();
    cell = pending.addPendingVersion(WatchedFileVersionPair{file, 0});
    {
        Testing::LogFileCapture log(2);
        world.archiver._downloadPendingChunks();
        const auto lines = log.messages();
        EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                               [](const std::string& line) {
                                   return line.rfind(
                                              "No backup location can deliver an intact copy of chunk ", 0) ==
                                          0;
                               }),
                  lines.end());
    }
    EXPECT_EQ(cell->load(), PendingDownloads::STATUS_FAILED);
    EXPECT_FALSE(pending.hasPending());
    EXPECT_FALSE(damaged->hasChunk(second));
    EXPECT_FALSE(other->hasChunk(second));
    world.archiver.setLocationDirectory(nullptr);
}

} // namespace
} // namespace Velmora
