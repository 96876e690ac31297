// The child of the kill tests: it works on a data folder and a disk location as the program does,
// the real file watcher's snapshotter taking new versions of a few files into the archive and the
// real disk location backing their chunks up, until it is killed. After each step it writes a
// line naming the step to its standard output, so that the test can kill it at a chosen point of
// its work. Its clock is its own fake one, so that the snapshot back-off and the save resolution
// pass without waiting.
//
//   corvane_kill_child [--batch | --full-disk] DATA_FOLDER HOME_FOLDER LOCATION_FOLDER SEED
//
// With --quarantine it archives a few files, writes their chunk files into the temporary folder
// as a restore receives them, writes "received=<chunks>", waits for a line on its input, puts the chunks
// in quarantine and writes "recorded". With --batch it archives a few files and backs their chunks up to the
// location in one batch, writes "batchWritten" once every file of the batch is written and before any is
// indexed, and waits there to be killed. With --full-disk it first mounts a small tmpfs of its own (in a
// private mount namespace) on LOCATION_FOLDER, makes a new disk location there, fills the tmpfs
// so that exactly the batch's files fit and nothing more, backs the batch up and writes
// "stored=<chunks stored> files=<chunk files left in the location>", then ends; it exits with 77
// when it cannot mount.
//
// DATA_FOLDER holds corvane.db and the archive's folders, HOME_FOLDER the watched files,
// LOCATION_FOLDER the disk location that the test made; SEED varies the files' contents and keeps
// the unique names and the clocks of runs apart.

#include "archive/AutoDeleteCacheMaker.h"
#include "archive/FileArchiver.h"
#include "database/Database.h"
#include "database/DatabaseSettings.h"
#include "database/MainDatabase.h"
#include "database/SQLiteDatabase.h"
#include "locations/FileSystemLocation.h"
#include "platform/Constants.h"
#include "platform/Exceptions.h"
#include "platform/FileOperations.h"
#include "platform/Lifecycle.h"
#include "platform/Settings.h"
#include "runtime/SettingsLoader.h"
#include "streams/ChunkTransferProgress.h"
#include "streams/CopyStream.h"
#include "streams/FileStreams.h"
#include "streams/UniqueString.h"
#include "supernode/SnapshotUserSettings.h"
#include "support/FakeClock.h"
#include "support/FixtureUserKeys.h"
#include "support/WatchedFilesDatabase.h"
#include "watch/Chunk.h"
#include "watch/FileWatcher.h"
#include "watch/LargeFileQuestion.h"
#include "watch/Snapshotter.h"
#include "watch/Version.h"
#include "watch/WatchedFile.h"
#include "watch/WatchedFiles.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>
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
    Databases::Database database(Databases::makeLocalDatabaseBackEnd(data / L"corvane.db"),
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
    AutoDeleteCacheMaker autoDeleteCacheMaker;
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

// The data folder's installation as the program loads it, without the file watcher.
struct Installation {
    explicit Installation(const FilePath& data) {
        Settings::setDefaultSettings();
        Settings::setBackupFolderLayout(data);
        DATA_ROOT_DIR = data;
        if (const char* bin = std::getenv("CORVANE_BIN_DIR"))
            BIN_DIR = FilePath(std::string(bin));
        ALLOW_HARD_FLUSHES = false;
        Databases::initSQLite();
        database = std::make_unique<Databases::Database>(
            Databases::makeLocalDatabaseBackEnd(data / L"corvane.db"), Databases::MAIN_DATABASE_POOL_LIMITS);
        Databases::setMainDatabase(database.get());
        user = std::make_unique<Testing::TestLocalUser>();
        setLocalUser(user.get());
        keys = std::make_unique<Testing::FixtureUserKeys>("me", "owner");
        setUserKeys(keys.get());
        archive = std::make_unique<FileArchiver>();
        archiver = archive.get();
    }
    ~Installation() {
        archiver = nullptr;
        setUserKeys(nullptr);
        setLocalUser(nullptr);
        Databases::setMainDatabase(nullptr);
    }

    // One version of each of `count` new files in home; the chunks of all of them.
    std::vector<Chunk> archiveFiles(const FilePath& home, uint32_t seed, int count) {
        std::mt19937 random(seed);
        std::vector<Chunk> chunks;
        for (int i = 0; i < count; ++i) {
            const FilePath path = home / FilePath("batch" + std::to_string(seed) + "_" + std::to_string(i));
            {
                std::ofstream out(path.toUTF8(), std::ios::binary | std::ios::trunc);
                for (int k = 0; k < 3000 + i * 500; ++k)
                    out << static_cast<char>(random());
            }
            WatchedFile file = WatchedFile::insert(path, TimeStamp(1000 + i), BL_NOT, WatchedFile::RS_LIVE);
            const Version version = archive->archiveNewVersion(file);
            Chunk::getChunks(file, version, chunks);
        }
        return chunks;
    }

    std::unique_ptr<Databases::Database> database;
    std::unique_ptr<Testing::TestLocalUser> user;
    std::unique_ptr<Testing::FixtureUserKeys> keys;
    std::unique_ptr<FileArchiver> archive;
};

// Tells the test once every file of the batch is written, then waits for the kill.
class StopWhenWritten : public ChunkTransferProgress {
public:
    explicit StopWhenWritten(size_t files) : files(files) {}
    void transferEnded(int count) override {
        written += static_cast<size_t>(count);
        if (written < files)
            return;
        step("batchWritten");
        for (;;)
            ::pause();
    }
    void bytesTransferred(int) override {}

private:
    size_t files;
    size_t written = 0;
};

int batchThenWait(const FilePath& data, const FilePath& home, const FilePath& locationFolder, uint32_t seed) {
    uint32_t counter = seed * 100000;
    setUniqueStringSource([&counter] { return generateUniqueString(counter); });
    Installation installation(data);
    const std::vector<Chunk> chunks = installation.archiveFiles(home, seed, 4);
    std::unique_ptr<FileSystemLocation> location =
        FileSystemLocation::reloadFromPath(BACKUP_LOCATION_FILE_SYSTEM, "me", locationFolder);
    location->connect();
    StopWhenWritten progress(chunks.size());
    location->backupChunks(chunks, &progress);
    return 4; // the batch ended before its files were all written
}

// The chunks of a few new versions come back as a restore receives them: their chunk files, as a
// location keeps them, in the temporary folder. Tells the test "received=<chunks>", waits for a line on
// its input, then puts them in quarantine and tells "recorded".
int quarantineReceived(const FilePath& data, const FilePath& home, uint32_t seed) {
    uint32_t counter = seed * 100000;
    setUniqueStringSource([&counter] { return generateUniqueString(counter); });
    Installation installation(data);
    std::vector<Chunk> chunks;
    std::vector<FilePath> received;
    for (const Chunk& chunk : installation.archiveFiles(home, seed, 3)) {
        std::unique_ptr<InputStream> encoded = chunk.openEncodedStream(*installation.keys);
        received.push_back(TEMP_DIR / FilePath("received" + std::to_string(received.size())));
        FileOutputStream out(received.back(), false, false);
        copyStream(*encoded, out);
        out.close();
        chunks.push_back(chunk);
    }
    std::printf("received=%zu\n", chunks.size());
    std::fflush(stdout);
    char line[16];
    if (!std::fgets(line, sizeof line, stdin))
        return 7;
    installation.archive->putChunksInQuarantine(chunks, received);
    step("recorded");
    return 0;
}

// A disk that says it has room whatever it holds: the full disk shows only when the files go.
struct RoomyVolumes : IVolumeInfo {
    uint64_t getFreeDiskSpace(const FilePath&) override { return 1ULL << 40; }
    FilePath getPathWithinVolume(const FilePath& path) override { return path; }
    bool isDriveRoot(const FilePath&) override { return false; }
};

// A tmpfs of its own on the folder, seen by this process only. As root a private mount namespace
// does; otherwise a user namespace of its own gives the right to mount it.
bool mountPrivateTmpfs(const FilePath& folder) {
    if (::unshare(CLONE_NEWNS) != 0) {
        const uid_t uid = ::getuid();
        const gid_t gid = ::getgid();
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
            return false;
        std::ofstream("/proc/self/setgroups") << "deny";
        std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
        std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return false;
    return ::mount("tmpfs", folder.toUTF8().c_str(), "tmpfs", 0, "size=2m,mode=0777") == 0;
}

constexpr uint64_t PAGE = 4096;

// Fills the file system that holds `filler` until exactly `pages` pages are left.
bool fillLeaving(const FilePath& filler, uint64_t pages) {
    const int fd = ::open(filler.toUTF8().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    const std::string block(PAGE, 'f');
    uint64_t size = 0;
    for (;;) {
        const ssize_t wrote = ::write(fd, block.data(), block.size());
        if (wrote <= 0)
            break;
        size += static_cast<uint64_t>(wrote);
    }
    const uint64_t used = (size + PAGE - 1) / PAGE;
    const bool ok = used >= pages && ::ftruncate(fd, static_cast<off_t>((used - pages) * PAGE)) == 0;
    ::close(fd);
    struct statvfs info {};
    return ok && ::statvfs(filler.toUTF8().c_str(), &info) == 0 && info.f_bavail == pages;
}

size_t chunkFilesIn(const FilePath& root) {
    size_t count = 0;
    std::error_code error;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root.toUTF8(), error))
        if (entry.is_regular_file() && entry.path().parent_path() != std::filesystem::path(root.toUTF8()))
            ++count;
    return count;
}

int fullDisk(const FilePath& data, const FilePath& home, const FilePath& locationFolder, uint32_t seed) {
    uint32_t counter = seed * 100000;
    setUniqueStringSource([&counter] { return generateUniqueString(counter); });
    Installation installation(data);
    const std::vector<Chunk> chunks = installation.archiveFiles(home, seed, 3);
    RoomyVolumes volumes;
    const FilePath root = locationFolder / L"disk";
    std::unique_ptr<FileSystemLocation> location = FileSystemLocation::createNewInstance(
        BACKUP_LOCATION_FILE_SYSTEM, "me", root, "full disk", false, false, {&volumes, nullptr});
    location->connect();
    uint64_t pages = 0;
    for (const Chunk& chunk : chunks)
        pages += (chunk.getEncodedSize(*installation.keys) + PAGE - 1) / PAGE;
    if (!fillLeaving(locationFolder / L"filler", pages)) {
        std::fprintf(stderr, "corvane_kill_child: couldn't fill the disk to %llu pages\n",
                     static_cast<unsigned long long>(pages));
        return 5;
    }
    const std::vector<Chunk> stored = location->backupChunks(chunks, nullptr);
    std::printf("stored=%zu files=%zu\n", stored.size(), chunkFilesIn(root));
    std::fflush(stdout);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    std::string mode;
    if (argc == 6) {
        mode = argv[1];
        ++argv;
        --argc;
    }
    if (argc != 5 ||
        (!mode.empty() && mode != "--batch" && mode != "--full-disk" && mode != "--quarantine")) {
        std::fprintf(
            stderr,
            "usage: corvane_kill_child [--batch | --full-disk | --quarantine] DATA_FOLDER HOME_FOLDER "
            "LOCATION_FOLDER SEED\n");
        return 2;
    }
    const Velmora::FilePath data{std::string(argv[1])}, home{std::string(argv[2])},
        location{std::string(argv[3])};
    const auto seed = static_cast<uint32_t>(std::strtoul(argv[4], nullptr, 10));
    // Before anything else starts a thread: a namespace is entered by a process of one thread.
    if (mode == "--full-disk" && !mountPrivateTmpfs(location)) {
        std::fprintf(stderr, "corvane_kill_child: couldn't mount a private tmpfs: %s\n",
                     std::strerror(errno));
        return 77;
    }
    Velmora::Platform::init();
    try {
        if (mode == "--batch")
            return batchThenWait(data, home, location, seed);
        if (mode == "--full-disk")
            return fullDisk(data, home, location, seed);
        if (mode == "--quarantine")
            return quarantineReceived(data, home, seed);
        return run(data, home, location, seed);
    } catch (Velmora::ExceptionWithLine& e) {
        std::fprintf(stderr, "corvane_kill_child: %s\n", e.getMessage().c_str());
        return 1;
    }
}
