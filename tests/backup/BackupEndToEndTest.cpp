// One computer, end to end, on the real clock: the real work manager runs the backup manager's
// own works, the real directory watcher and snapshotter turn a watched folder into versions in the
// real archive (real xdelta3), and the backup slots send their chunks to two disk locations in
// temporary folders. The periods are shortened by settings; the test waits for states.

#include "BackupTestSupport.h"
#include "archive/AutoDeleteCacheMaker.h"
#include "platform/DirectoryWatcher.h"
#include "support/Eventually.h"
#include "watch/DirectoryStatus.h"
#include "watch/FileWatcher.h"
#include "watch/Snapshotter.h"
#include "watch/WatchedFilePaths.h"
#include "watch/WatchedFiles.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>

namespace Velmora {
namespace {

namespace fs = std::filesystem;
using Testing::eventually;
using Testing::pathOf;
using Testing::SettingScope;

// Long enough for a loaded machine under a sanitizer; only a broken build waits this long.
constexpr std::chrono::milliseconds BACKUP_LIMIT{240000};

// Drives a backup from the writing of a file to recorded chunks on two disks, with the directory
// watcher, the snapshotter and the work manager all running. The class here keeps the platform's
// watcher going for the length of the test. The test writes 13 files, adds their folder to the
// backup sets, and then polls until the locations' records and the manager's counts reach the
// expected state. An edit and the loss of the first disk follow, each counted on top of the step
// before. The works must end before the objects they use are destroyed.
class DirectoryWatching {
public:
    // The retry pause is a global setting, so the value found here is kept and put back by the
    // destructor.
    DirectoryWatching() : savedRetry(WATCH_FAIL_RETRY_MS) {
        WATCH_FAIL_RETRY_MS = 100;
        Platform::setDirectoryWatcherStartDelayMs(0);
        Platform::startDirectoryWatcher();
    }
    // The watches are released only after the wait for the watcher to finish, so that it is not
    // still using them.
    ~DirectoryWatching() {
        Platform::stopDirectoryWatcher();
        eventually([] { return Platform::isDirectoryWatcherFinished(); });
        Platform::releaseDirectoryWatches();
        WATCH_FAIL_RETRY_MS = savedRetry;
    }

private:
    int32_t savedRetry;
};

// The stream is a temporary, so the file is flushed and closed when the statement ends, before a
// test starts waiting for it. Existing content is cut off first, which is how the edits replace a
// note.
void writeFile(const FilePath& path, const std::string& content) {
    std::ofstream(path.toUTF8(), std::ios::binary | std::ios::trunc) << content;
}

// Every chunk of every version of the file is recorded at the location, and its chunk file is in
// the location's folder.
bool holdsFile(FileSystemLocation& location, const WatchedFile& file) {
    for (uint32_t v = 0; v < file.getVersionCount(); ++v) {
        std::vector<Chunk> chunks;
        Chunk::getChunks(file, v, chunks);
        // A version without chunks counts as not held; the loop below would otherwise pass it with
        // nothing checked. A file with no versions skips the outer loop and gives true, so the
        // caller has to check the number of versions as well.
        if (chunks.empty())
            return false;
        for (const Chunk& chunk : chunks)
            if (!location.hasChunk(chunk))
                return false;
    }
    return true;
}

// Index paths may be absolute or relative to the location's root, and both forms are resolved
// before the disk is asked. An empty index gives false, so a location that received nothing cannot
// pass.
bool indexedFilesExist(FileSystemLocation& location) {
    std::vector<Chunk> chunks;
    std::vector<FilePath> paths;
    location.listIndex(chunks, paths, nullptr);
    for (const FilePath& path : paths) {
        const fs::path full = fs::path(path.toUTF8()).is_absolute()
                                  ? fs::path(path.toUTF8())
                                  : fs::path(location.getRootDir().toUTF8()) / path.toUTF8();
        if (!fs::exists(full))
            return false;
    }
    return !chunks.empty();
}

// Reads the level stored in each file's row instead of working it out from the copies. Two calls
// around a rescan therefore show whether it changed a row.
std::map<std::string, int> cachedLevels() {
    std::vector<WatchedFile> files;
    WatchedFiles::getAllWatchedFiles(files, DBCV_COLUMNS);
    std::map<std::string, int> levels;
    for (const WatchedFile& file : files)
        levels[file.getFileUTF8()] = file.getBackupStatus();
    return levels;
}

// The counts overlap: a fully backed up file is counted in minimal too. With all 13 files on both
// disks, fully and minimal are both 13; with one file down to a single copy they are 12 and 13.
struct Status {
    uint32_t total = 0, fully = 0, minimal = 0;
};
Status statusOf(BackupManager& manager) {
    Status s;
    manager.getSimpleBackupStatus(&s.total, &s.fully, &s.minimal);
    return s;
}

TEST(BackupEndToEndTest, AWatchedFolderIsBackedUpToTwoDisksByTheManagersOwnWorks) {
    Testing::BackupWorld world;
    ASSERT_TRUE(world.haveTool()) << "xdelta3 or the wrapper is missing";
    SettingScope<int32_t> dispatch(BACKUPMANAGER_DISPATCH_PAUSE, 50);
    SettingScope<int32_t> backOff(SNAPSHOT_BACK_OFF_MS, 100);
    SettingScope<uint64_t> queueTimer(NON_AUTODELETE_CACHE_SNAPSHOT_TIMEOUT_MS, 100);
    SettingScope<uint64_t> adQueueTimer(AUTODELETE_CACHE_SNAPSHOT_TIMEOUT_MS, 100);
    // Declared after world, so the watcher stops before the temporary folders it watches are
    // destroyed.
    DirectoryWatching watching;

    const fs::path base = world.folders.dir.path();
    const FilePath folder = pathOf(base / "home/Documents");
    fs::create_directories(folder.toUTF8());
    std::vector<FilePath> files;
    for (int i = 0; i < 12; ++i) {
        files.push_back(folder / Platform::fromUTF8("note" + std::to_string(i) + ".txt"));
        writeFile(files.back(), "note " + std::to_string(i) + std::string(size_t(100 + i * 37), 'x'));
    }
    files.push_back(folder / L"album.bin");
    writeFile(files.back(), Testing::randomBytes(5 * 1024 * 1024 + 321, 7)); // three chunks
    const uint32_t fileCount = static_cast<uint32_t>(files.size());

    WorkManager workManager(nullptr, 5);
    {
        AutoDeleteCacheMaker autoDeleteCacheMaker;
        FileWatcher watcher(FileWatcher::Services{});
        watcher.globalBackupResolutionSec = 0;
        Snapshotter* snapshotter = watcher.getOwnSnapshotter();
        snapshotter->setArchive(&world.archive);
        Testing::RecordingUserInterface ui;
        BackupManager::Services services = world.services(&ui);
        services.workManager = &workManager;
        services.fileWatcher = &watcher;
        services.snapshotter = snapshotter;
        BackupManager manager(services);
        const FilePath rootOne = pathOf(base / "disks/one"), rootTwo = pathOf(base / "disks/two");
        auto one = Testing::BackupWorld::newDisk(rootOne, "Disk one");
        auto two = Testing::BackupWorld::newDisk(rootTwo, "Disk two");
        // The plain pointers are taken before release() empties the unique_ptrs; the test goes on
        // questioning the locations through them.
        FileSystemLocation* diskOne = one.get();
        FileSystemLocation* diskTwo = two.get();
        manager.getCollection().addLocation(one.release());
        manager.getCollection().addLocation(two.release());

        // Whatever happens below, the works end before the objects they use.
        struct StopWorks {
            WorkManager& manager;
            FileWatcher& watcher;
            Snapshotter* snapshotter;
            ~StopWorks() {
                // The guard is declared after the manager and the user interface, so it is
                // destroyed before them, even when a failed ASSERT returns early. Running works
                // are waited for before they are destroyed, and the snapshotter is flushed last.
                manager.pauseAndWaitForAllWork(true, -1, nullptr);
                watcher.stopHandlePendingScanDirSnapshotsWorker(0);
                manager.destroyAllWork();
                snapshotter->flushPendingOnShutdown();
            }
        } stopWorks{workManager, watcher, snapshotter};
        watcher.scheduleHandlePendingScanDirSnapshotsWorker(&workManager, 100);
        manager.startRecurringServices();
        ui.startWork(&workManager);
        workManager.start();
        {
            BackupSets::Changes changes = watcher.getBackupSets().makeChanges();
            ASSERT_EQ(changes.addDir(folder), BackupSets::AR_ADDED);
            changes.applyChanges(false, nullptr);
        }

        // The total of versions must match exactly, so a version archived twice fails just as a
        // missing one does. The number of files is compared first, because an early poll may find
        // only some of them.
        auto everyFileOn = [&](std::vector<FileSystemLocation*> locations, uint32_t versions) {
            std::vector<WatchedFile> watched;
            WatchedFiles::getAllWatchedFiles(watched, DBCV_COLUMNS);
            if (watched.size() != fileCount)
                return false;
            uint32_t allVersions = 0;
            for (const WatchedFile& file : watched) {
                allVersions += file.getVersionCount();
                for (FileSystemLocation* location : locations)
                    if (!holdsFile(*location, file))
                        return false;
            }
            return allVersions == versions;
        };
        ASSERT_TRUE(eventually(
            [&] {
                const Status s = statusOf(manager);
                // The counts are polled along with the chunk records, since a batch's records are
                // written before the cached levels are.
                return everyFileOn({diskOne, diskTwo}, fileCount) && s.total == fileCount &&
                       s.fully == fileCount;
            },
            BACKUP_LIMIT))
            << "status " << statusOf(manager).total << "/" << statusOf(manager).fully;
        EXPECT_TRUE(indexedFilesExist(*diskOne));
        EXPECT_TRUE(indexedFilesExist(*diskTwo));
        Status s = statusOf(manager);
        EXPECT_EQ(s.minimal, fileCount);

        // An edit: its new version follows to both disks.
        writeFile(files[0], "an edit of note 0");
        ASSERT_TRUE(eventually(
            [&] {
                const Status now = statusOf(manager);
                // Thirteen first versions and one edit make 14.
                return everyFileOn({diskOne, diskTwo}, fileCount + 1) && now.fully == fileCount;
            },
            BACKUP_LIMIT));

        // The first disk's folder moves away: the second still fills, and the edited file is
        // backed up only minimally.
        fs::rename(rootOne.toUTF8(), (base / "disks/one-moved").string());
        writeFile(files[1], "an edit of note 1, after the first disk went");
        ASSERT_TRUE(eventually(
            [&] {
                const Status now = statusOf(manager);
                // The second edit makes 15 versions, all of them on the second disk. Only that
                // edited file lacks a second copy, so fully drops to 12 while minimal stays at 13.
                return everyFileOn({diskTwo}, fileCount + 2) && now.fully == fileCount - 1 &&
                       now.minimal == fileCount;
            },
            BACKUP_LIMIT));
        WatchedFile edited;
        ASSERT_TRUE(WatchedFiles::getLiveWatchedFile(files[1], edited));
        EXPECT_EQ(edited.getBackupStatus(), BL_MINIMALLY);
        EXPECT_FALSE(holdsFile(*diskOne, edited));

        // The full rescan finds the same levels.
        const std::map<std::string, int> before = cachedLevels();
        // The cached levels were written bit by bit as chunks were sent. The rescan works them all
        // out afresh, so equal maps show that no step left a row behind.
        manager.refreshBackupStatusCache();
        EXPECT_EQ(cachedLevels(), before);
        s = statusOf(manager);
        EXPECT_EQ(s.fully, fileCount - 1);
    }
}

} // namespace
} // namespace Velmora
