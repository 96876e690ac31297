// The child of the kill tests: it works on a data folder and a disk location as the program does,
// the real file watcher's snapshotter taking new versions of a few files into the archive and the
// real disk location backing their chunks up, until it is killed. After each step it writes a
// line naming the step to its standard output, so that the test can kill it at a chosen point of
// its work. Its clock is its own fake one, so that the snapshot back-off and the save resolution
// pass without waiting.
//
//   corvane_kill_child DATA_FOLDER HOME_FOLDER LOCATION_FOLDER SEED
//
// DATA_FOLDER holds corvane.db and the archive's folders, HOME_FOLDER the watched files,
// LOCATION_FOLDER the disk location that the test made; SEED varies the files' contents and keeps
// the unique names and the clocks of runs apart.

#include "archive/FileArchiver.h"
#include "backup/LargeFileQuestion.h"
#include "database/Database.h"
#include "database/MainDatabase.h"
#include "database/SQLiteDatabase.h"
#include "database/Version.h"
#include "locations/FileSystemLocation.h"
#include "platform/FileOperations.h"
#include "platform/Lifecycle.h"
#include "runtime/Constants.h"
#include "runtime/Exceptions.h"
#include "runtime/Settings.h"
#include "runtime/SettingsLoader.h"
#include "runtime/UniqueString.h"
#include "supernode/SnapshotUserSettings.h"
#include "support/FakeClock.h"
#include "support/FixtureUserKeys.h"
#include "support/WatchedFilesDatabase.h"
#include "watch/Chunk.h"
#include "watch/FileWatcher.h"
#include "watch/Snapshotter.h"
#include "watch/WatchedFile.h"
#include "watch/WatchedFiles.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace Velmora;

struct UserSettings : SnapshotUserSettings {
    bool getFileSizeBasedBackoff() const override { return false; }
    uint32_t getLargeFileWarnMb() const override { return 0; }
};

struct TakeLargeFiles : LargeFileQuestion {
    bool askWhatToDoAboutLargeFile(const FilePath&, uint64_t) override { return true; }
};

void step(const char* name) {
    std::printf("%s\n", name);
    std::fflush(stdout);
}

// Lines that change from version to version, now and then long enough for several chunks.
std::string content(std::mt19937& random, uint32_t version) {
    const size_t lines = random() % 6 == 0 ? 70000 + random() % 20000 : 500 + random() % 3000;
    std::string text;
    text.reserve(lines * 32);
    for (size_t i = 0; i < lines; ++i) {
        text += "line " + std::to_string(i) + " of the file";
        if (random() % 50 == 0)
            text += ", changed in version " + std::to_string(version);
        text += "\n";
    }
    return text;
}

int run(const FilePath& data, const FilePath& home, const FilePath& locationFolder, uint32_t seed) {
    Settings::setDefaultSettings();
    Settings::setBackupFolderLayout(data);
    DATA_ROOT_DIR = data;
    const char* bin = std::getenv("CORVANE_BIN_DIR");
    if (!bin)
        return 3;
    BIN_DIR = FilePath(std::string(bin));
    ALLOW_HARD_FLUSHES = false;
    uint32_t counter = seed * 100000;
    setUniqueStringSource([&counter] { return generateUniqueString(counter); });

    Databases::initSQLite();
    Databases::Database database(new Databases::SQLiteDatabase(data / L"corvane.db"),
                                 Databases::MAIN_DATABASE_POOL_LIMITS);
    Databases::setMainDatabase(&database);
    Testing::TestLocalUser user;
    setLocalUser(&user);
    Testing::FixtureUserKeys keys("me", "owner");
    setUserKeys(&keys);

    FileArchiver archive;
    archiver = &archive;
    UserSettings userSettings;
    setSnapshotUserSettings(&userSettings);
    TakeLargeFiles largeFiles;
    setLargeFileQuestion(&largeFiles);
    std::unique_ptr<FileSystemLocation> location =
        FileSystemLocation::reloadFromPath(BACKUP_LOCATION_FILE_SYSTEM, "me", locationFolder);
    location->connect();

    // Each run's clock starts a day after the one before (SEED counts the runs in its last two
    // digits), so that a run never records a time that an earlier one recorded.
    Testing::FakeClock clock(129071737890420000LL + static_cast<int64_t>(seed % 100) * 864000000000LL);
    FileWatcher watcher(FileWatcher::Services{});
    watcher.globalBackupResolutionSec = 60;
    Snapshotter& snapshotter = *watcher.getOwnSnapshotter();
    snapshotter.setArchive(&archive);
    {
        BackupSets::Changes changes = watcher.getBackupSets().makeChanges();
        changes.addDir(home);
        changes.applyChanges(false, nullptr);
    }
    snapshotter.scanDirectory(nullptr);

    std::mt19937 random(seed);
    for (uint32_t round = 0;; ++round) {
        const FilePath path = home / FilePath("file" + std::to_string(random() % 3) + ".txt");
        WatchedFile before;
        const bool hadRun = WatchedFiles::getLiveWatchedFile(path, before);
        const int64_t runBefore = hadRun ? before.getRowId() : -1;
        const uint32_t versionsBefore = hadRun ? before.getVersionCount() : 0;
        {
            std::ofstream out(path.toUTF8(), std::ios::binary | std::ios::trunc);
            out << content(random, round);
        }
        step("written");
        snapshotter.scheduleCheckFile(path);
        WatchedFile file;
        for (int pass = 0; pass < 30; ++pass) {
            clock.advanceMs(2000);
            snapshotter.processPending();
            if (WatchedFiles::getLiveWatchedFile(path, file) &&
                (file.getRowId() != runBefore || file.getVersionCount() > versionsBefore))
                break;
        }
        // The next edit only after the save resolution.
        clock.advanceMs(61000);
        Version version;
        if (!WatchedFiles::getLiveWatchedFile(path, file) || !file.getLastVersion(version))
            continue;
        step("archived");

        std::vector<Chunk> chunks;
        Chunk::getChunks(file, version, chunks);
        location->backupChunks(chunks, nullptr);
        step("backedUp");
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: corvane_kill_child DATA_FOLDER HOME_FOLDER LOCATION_FOLDER SEED\n");
        return 2;
    }
    Velmora::Platform::init();
    try {
        return run(Velmora::FilePath(std::string(argv[1])), Velmora::FilePath(std::string(argv[2])),
                   Velmora::FilePath(std::string(argv[3])),
                   static_cast<uint32_t>(std::strtoul(argv[4], nullptr, 10)));
    } catch (Velmora::ExceptionWithLine& e) {
        std::fprintf(stderr, "corvane_kill_child: %s\n", e.getMessage().c_str());
        return 1;
    }
}
