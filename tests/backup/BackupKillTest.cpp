// A child process runs the backup manager's slot works against a disk location and is killed with
// SIGKILL while it sends; the start after it (here, in the test's own process) brings the
// location's records into line and sends the rest: every chunk arrives, each indexed chunk file
// verifies, and the cached levels agree with the copies.

#include "BackupTestSupport.h"
#include "support/KillChild.h"
#include "locations/IndexStorageUsingDB.h"
#include "platform/FileOperations.h"
#include "support/Eventually.h"
#include "watch/WatchedFiles.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <random>
#include <signal.h>

namespace Velmora {
namespace {

namespace fs = std::filesystem;

using Testing::KillChild;

TEST(BackupKillTest, AfterAKillMidPassTheNextStartSendsEveryChunkAndTheLevelsAgree) {
    Testing::BackupWorld world;
    ASSERT_TRUE(world.haveTool()) << "xdelta3 or the wrapper is missing";
    world.scores.ideal = 1;
    const fs::path base = world.folders.dir.path();
    fs::create_directories(base / "home");
    std::vector<WatchedFile> files;
    for (int i = 0; i < 6; ++i) {
        const FilePath path = Testing::pathOf(base / "home" / ("file" + std::to_string(i)));
        const size_t size = i < 3 ? 4 * CHUNK_SIZE + 1000 : 2000 + size_t(i);
        std::ofstream(path.toUTF8(), std::ios::binary) << Testing::randomBytes(size, uint32_t(i));
        WatchedFile file = WatchedFile::insert(path, TimeStamp(1000 + i), BL_NOT, WatchedFile::RS_LIVE);
        world.archive.archiveNewVersion(file);
        files.push_back(file);
    }
    size_t allChunks = 0;
    for (const WatchedFile& file : files) {
        std::vector<Chunk> chunks;
        Chunk::getChunks(file, 0, chunks);
        allChunks += chunks.size();
    }
    ASSERT_EQ(allChunks, 18u);
    const FilePath root = Testing::pathOf(base / "disk");
    const std::string id = Testing::BackupWorld::newDisk(root, "Disk")->getUniqueID().toString();
    auto storedRows = [&] {
        return world.db.number("SELECT COUNT(*) FROM STOREDFILES WHERE BUDDY = '" + id + "'");
    };

    bool killedMidPass = false;
    {
        const char* bin = std::getenv("CORVANE_BIN_DIR");
        ASSERT_NE(bin, nullptr);
        KillChild child({CORVANE_BACKUP_KILL_CHILD, (world.db.folder().path() / "corvane.db").string(),
                         DATA_ROOT_DIR.toUTF8(), root.toUTF8(),
                         std::to_string(std::random_device()() % 1000)});
        ASSERT_EQ(child.nextLine(), "started");
        // Killed once the batch's first chunk files are written, before its records are.
        auto chunkFiles = [&] {
            size_t count = 0;
            for (const auto& entry : fs::recursive_directory_iterator(root.toUTF8()))
                if (entry.is_regular_file() && entry.path().extension() != ".db" &&
                    entry.path().filename().string().find("index.db") == std::string::npos &&
                    entry.path().extension() != ".xml")
                    ++count;
            return count;
        };
        ASSERT_TRUE(Testing::eventually([&] { return chunkFiles() >= 2; }));
        EXPECT_EQ(child.kill(), 128 + SIGKILL);
        killedMidPass = storedRows() < static_cast<int64_t>(allChunks);
    }
    RecordProperty("KilledMidPass", killedMidPass ? "yes" : "no");

    // The next start: the location reloaded from its folder; the start after an unclean end has its
    // quick check rebuild the status cache and mark the locations for a refresh (what the
    // consistency checker asks of the backup manager), the start-up checks pass that on, and the
    // slot runs until nothing is left. A kill between a batch's records and its status rewrite
    // leaves levels that only this rebuild repairs.
    std::unique_ptr<FileSystemLocation> reloaded =
        FileSystemLocation::reloadFromPath(BACKUP_LOCATION_FILE_SYSTEM, "me", root);
    reloaded->connect();
    FileSystemLocation* location = reloaded.get();
    BackupManager manager(world.services());
    manager.getCollection().addLocation(reloaded.release());
    BackupStatusRefresh& quickCheck = manager;
    quickCheck.refreshBackupStatusCache();
    quickCheck.requestCacheRefreshOfAllLocations();
    manager.doStartupChecks(nullptr);
    for (int run = 0; run < 100 && manager.doLocationInteractions(SLOT_KIND_DISK); ++run) {
    }

    for (const WatchedFile& file : files) {
        std::vector<Chunk> chunks;
        Chunk::getChunks(file, 0, chunks);
        for (const Chunk& chunk : chunks)
            EXPECT_TRUE(location->hasChunk(chunk)) << chunk.toString();
    }
    std::vector<Chunk> indexed;
    std::vector<FilePath> paths;
    location->listIndex(indexed, paths, nullptr);
    EXPECT_EQ(indexed.size(), allChunks);
    for (size_t i = 0; i < indexed.size(); ++i) {
        const FilePath file = root / paths[i];
        ASSERT_TRUE(Platform::doesFileExist(file)) << file.toUTF8();
        EXPECT_TRUE(indexed[i].verifyDownloadedFileWithOwnerKey(file, world.keys)) << indexed[i].toString();
    }
    std::vector<WatchedFile> reread;
    WatchedFiles::getAllWatchedFiles(reread, DBCV_COLUMNS);
    ASSERT_EQ(reread.size(), files.size());
    for (const WatchedFile& file : reread) {
        EXPECT_EQ(file.getBackupStatus(), manager.getWatchedFileBackupLevel(file)) << file.getFileUTF8();
        EXPECT_EQ(file.getBackupStatus(), BL_FULLY) << file.getFileUTF8();
    }
}

} // namespace
} // namespace Velmora
