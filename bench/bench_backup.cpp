// The first backup of a home folder through the backup manager's own works, side by side with
// Debian's restic on the same corpus in the same run.
//
// The corpora are the first-backup benchmark's (BenchBackupCorpora.h). Each goes into a fresh
// data folder with one disk location in the same temporary folder, as a running program has them:
// the real work manager, directory watcher and snapshotter, the real archive (real xdelta3) and
// the backup manager with its recurring works. The time runs from adding the folder to the
// watched set until the manager's status counts every file fully backed up (one copy is the ideal
// score here, so that is every chunk stored at the location); each file's chunks are checked at
// the location afterwards, outside the time. restic then backs the same folder up into a fresh
// local repository. On the small files, a number of files then change: the directory watcher
// tells the program, and the time runs until each changed file's new version is stored at the
// location; restic scans the tree again. The settle back-off (the wait after a change before a
// file is archived) is in force in both phases and reported, as are the manager's dispatch pause
// and the chunk queue's batching timer.
//
// Scale by environment: CORVANE_BENCH_FILES (small files, default 10000), CORVANE_BENCH_MIXED_MB
// (the mixed corpus, default 412; 0 leaves it out), CORVANE_BENCH_CHANGED (default 100),
// CORVANE_BENCH_BACK_OFF_MS (default: the program's own), CORVANE_BENCH_NO_RESTIC=1 (Corvane only),
// CORVANE_BENCH_SQL_PROFILE=1 (the time of every SQL statement by thread, printed at the end),
// CORVANE_BENCH_TIMELINE=1 (files archived and chunks stored every 100 ms of the first backup),
// CORVANE_BENCH_LINUX (default 1; 0 leaves out the backup of Debian's Linux source tree),
// CORVANE_BENCH_ROUND (the first round's number: odd ones let restic and borg go first).
//
// Counters, for Corvane (c_) and restic (r_): seconds, MB/s, files/s, CPU seconds (with children),
// peak resident MB, processor seconds the host took from the machine meanwhile (stolen_s); the
// ratios; the first backup's and the changed files' time with and without the back-off. Corvane's
// peak is the program's alone: the corpus maker's list of files is gone and what it freed is
// given back before the measure starts; c_rss_before_mb is what the process held at that start.

#include "BenchBackupCorpora.h"
#include "BenchSqlProfile.h"
#include "archive/AutoDeleteCacheMaker.h"
#include "archive/FileArchiver.h"
#include "backup/BackupManager.h"
#include "database/OfflineMessageCollectionDB.h"
#include "locations/FileSystemLocation.h"
#include "platform/DirectoryWatcher.h"
#include "platform/Settings.h"
#include "platform/Threads.h"
#include "runtime/SettingsLoader.h"
#include "runtime/WorkManager.h"
#include "streams/UniqueString.h"
#include "supernode/BackupScores.h"
#include "supernode/LocalUser.h"
#include "supernode/SnapshotUserSettings.h"
#include "supernode/UserOfflineMessages.h"
#include "support/FixtureUserKeys.h"
#include "support/TempDir.h"
#include "support/WatchedFilesDatabase.h"
#include "watch/BackupSets.h"
#include "watch/Chunk.h"
#include "watch/FileWatcher.h"
#include "watch/LargeFileQuestion.h"
#include "watch/Snapshotter.h"
#include "watch/WatchedFile.h"
#include "watch/WatchedFiles.h"

#include <benchmark/benchmark.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <malloc.h>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

using namespace Velmora;
using namespace Velmora::Bench;
namespace fs = std::filesystem;

// A loaded machine's worst case; only a broken build waits this long.
constexpr double GIVE_UP_SECONDS = 7200;

// The resident high-water mark starts again from the current size (the kernel's reset), so that
// each measure shows its own peak and not the corpus maker's or the previous benchmark's.
void resetPeakRss() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

double statusMb(const char* field) {
    std::ifstream in("/proc/self/status");
    const std::string name = field;
    for (std::string line; std::getline(in, line);)
        if (line.rfind(name, 0) == 0)
            return std::strtod(line.c_str() + name.size(), nullptr) / 1024.0;
    return 0;
}

double peakRssSinceResetMb() {
    return statusMb("VmHWM:");
}

// What the corpus maker freed goes back to the system before the measure, so that the peak is
// the program's alone: neither counted while the program's own allocations reuse it, nor left
// resident beside it.
double releaseFreedMemoryMb() {
    ::malloc_trim(0);
    return statusMb("VmRSS:");
}

struct UserSettings : SnapshotUserSettings {
    bool getFileSizeBasedBackoff() const override { return false; }
    uint32_t getLargeFileWarnMb() const override { return 0; }
};

struct TakeLargeFiles : LargeFileQuestion {
    bool askWhatToDoAboutLargeFile(const FilePath&, uint64_t) override { return true; }
};

struct OneCopy : BackupScores {
    uint32_t getIdealBackupScore() const override { return 1; }
    uint32_t getMinimumBackupScore() const override { return 1; }
};

// Every chunk of every version of the file is recorded at the location.
bool holdsFile(BackupLocation& location, const WatchedFile& file, uint32_t versions) {
    if (file.getVersionCount() < versions)
        return false;
    for (uint32_t v = 0; v < file.getVersionCount(); ++v) {
        std::vector<Chunk> chunks;
        Chunk::getChunks(file, v, chunks);
        if (chunks.empty())
            return false;
        for (const Chunk& chunk : chunks)
            if (!location.hasChunk(chunk))
                return false;
    }
    return true;
}

// Polls the condition every 100 ms; false when it has not held within the limit.
bool waitFor(const std::function<bool()>& condition) {
    const auto start = Clock::now();
    while (!condition()) {
        if (seconds(start) > GIVE_UP_SECONDS)
            return false;
        Platform::sleepMs(100);
    }
    return true;
}

struct Results {
    Usage first, change;
    bool ok = true;
    uint64_t storedChunks = 0;
    double backOffSeconds = 0;
    // From the change until every changed file's new version was recorded (-1: never).
    double changeArchivedSeconds = -1;
    // From adding the folder until every file's first version was recorded (-1: never).
    double archivedSeconds = -1;
    // What the process held when the first backup started (the program's code and libraries,
    // its empty database, the benchmark's own few objects).
    double rssBeforeMb = 0;
};

// The program's settings as the benchmark runs it, set after the database fixture has set the
// defaults.
struct BenchSettings {
    std::mutex counterLock;
    uint32_t counter = 0;
    explicit BenchSettings(const fs::path& data) {
        DEBUG_LEVEL = 1;
        BIN_DIR = FilePath(CORVANE_BENCH_BIN_DIR);
        ALLOW_HARD_FLUSHES = true; // the program's default
        // The fixture keys are read from the tests' data.
        setenv("CORVANE_TEST_DATA", CORVANE_BENCH_TEST_DATA, 0);
        SNAPSHOT_BACK_OFF_MS = static_cast<int32_t>(
            envNumber("CORVANE_BENCH_BACK_OFF_MS", static_cast<uint64_t>(SNAPSHOT_BACK_OFF_MS)));
        DATA_ROOT_DIR = FilePath(data.string());
        Settings::setBackupFolderLayout(DATA_ROOT_DIR);
        for (const FilePath& folder :
             {MY_FILES_DIR, DECOMP_CACHE, TEMP_DIR, OTHER_PEOPLES_FILES_DIR, QUARANTINE_DIR})
            fs::create_directories(folder.toUTF8());
        setUniqueStringSource([this] {
            std::lock_guard<std::mutex> guard(counterLock);
            return generateUniqueString(counter);
        });
    }
    ~BenchSettings() { setUniqueStringSource(nullptr); }
};

class DirectoryWatching {
public:
    DirectoryWatching() {
        Platform::setDirectoryWatcherStartDelayMs(0);
        Platform::startDirectoryWatcher();
    }
    ~DirectoryWatching() {
        Platform::stopDirectoryWatcher();
        while (!Platform::isDirectoryWatcherFinished())
            Platform::sleepMs(10);
        Platform::releaseDirectoryWatches();
    }
};

// The corpus is backed up by the manager's own works; then the changed files (if any) change and
// their new versions follow.
Results backUpWithManager(const Corpus& corpus, const std::vector<fs::path>& changed,
                          benchmark::State& state) {
    Results results;
    // Before the database: its connections are opened with the profile on (when asked for).
    SqlProfile sqlProfile;
    SqlProfile::setPhaseByThread();
    Testing::WatchedFilesDatabase database; // sets the default settings
    const fs::path base = database.folder().path();
    BenchSettings settings(base / "data");
    results.backOffSeconds = SNAPSHOT_BACK_OFF_MS / 1000.0;
    state.counters["back_off_ms"] = SNAPSHOT_BACK_OFF_MS;
    state.counters["dispatch_pause_ms"] = BACKUPMANAGER_DISPATCH_PAUSE;
    state.counters["queue_timer_ms"] = static_cast<double>(NON_AUTODELETE_CACHE_SNAPSHOT_TIMEOUT_MS);

    Testing::FixtureUserKeys keys("me", "owner");
    setLocalUser(&keys);
    Testing::InstalledUserKeys installedKeys(keys);
    Databases::OfflineMessageCollectionDB outbox(database.database(), "OFFLINE_MESSAGES");
    setUserOfflineMessages(&outbox);
    FileArchiver archive;
    archiver = &archive;
    UserSettings userSettings;
    setSnapshotUserSettings(&userSettings);
    TakeLargeFiles largeFiles;
    setLargeFileQuestion(&largeFiles);
    OneCopy scores;
    DirectoryWatching watching;
    {
        WorkManager workManager(nullptr, 5);
        AutoDeleteCacheMaker autoDeleteCacheMaker;
        FileWatcher watcher(FileWatcher::Services{});
        // Each change makes a version of its own, as the first-backup benchmark's day later does.
        watcher.globalBackupResolutionSec = 0;
        Snapshotter* snapshotter = watcher.getOwnSnapshotter();
        snapshotter->setArchive(&archive);
        BackupManager::Services services;
        services.workManager = &workManager;
        services.fileWatcher = &watcher;
        services.snapshotter = snapshotter;
        services.archive = &archive;
        services.scores = &scores;
        BackupManager manager(services);
        const fs::path locationRoot = base / "location";
        fs::create_directories(locationRoot);
        std::unique_ptr<FileSystemLocation> disk = FileSystemLocation::createNewInstance(
            BACKUP_LOCATION_FILE_SYSTEM, "me", FilePath(locationRoot.string()), "disk", false, false);
        disk->connect();
        FileSystemLocation* location = disk.get();
        manager.getCollection().addLocation(disk.release());

        // The works end before the objects they use.
        struct StopWorks {
            WorkManager& manager;
            FileWatcher& watcher;
            Snapshotter* snapshotter;
            ~StopWorks() {
                manager.pauseAndWaitForAllWork(true, -1, nullptr);
                watcher.stopHandlePendingScanDirSnapshotsWorker(0);
                manager.destroyAllWork();
                snapshotter->flushPendingOnShutdown();
            }
        } stopWorks{workManager, watcher, snapshotter};
        watcher.scheduleHandlePendingScanDirSnapshotsWorker(&workManager, 100);
        manager.startRecurringServices();
        workManager.start();

        const uint32_t files = static_cast<uint32_t>(corpus.files);
        const auto allFully = [&] {
            uint32_t total = 0, fully = 0;
            manager.getSimpleBackupStatus(&total, &fully, nullptr);
            return total == files && fully == files;
        };
        results.first = measured([&] {
            results.rssBeforeMb = releaseFreedMemoryMb();
            resetPeakRss();
            const auto start = Clock::now();
            BackupSets::Changes changes = watcher.getBackupSets().makeChanges();
            results.ok = changes.addDir(FilePath(corpus.root.string())) == BackupSets::AR_ADDED;
            changes.applyChanges(false, nullptr);
            const bool timeline = envNumber("CORVANE_BENCH_TIMELINE", 0) != 0;
            results.ok = results.ok && waitFor([&] {
                             // Where the time goes: until every first version is archived, and after it.
                             const int64_t archived =
                                 results.archivedSeconds < 0 || timeline
                                     ? database.number("SELECT COUNT(*) FROM WATCHEDFILES WHERE VERSIONS > 0")
                                     : static_cast<int64_t>(files);
                             if (results.archivedSeconds < 0 && archived == static_cast<int64_t>(files))
                                 results.archivedSeconds = seconds(start);
                             if (timeline) {
                                 uint32_t stored = 0;
                                 location->getStoredChunksSize(stored);
                                 std::fprintf(stderr, "timeline %.1f s: %lld archived, %u stored\n",
                                              seconds(start), static_cast<long long>(archived), stored);
                             }
                             return allFully();
                         });
        });
        results.first.peakMb = peakRssSinceResetMb();

        // Outside the time, after the change: every file's chunks are at the location. The list
        // of every watched file that this takes is the benchmark's own, and made before the change
        // it would stay in the process's memory through it, where the change's peak would count
        // it as the program's.
        const auto checkEveryFileHeld = [&] {
            std::vector<WatchedFile> watched;
            WatchedFiles::getAllWatchedFiles(watched, DBCV_COLUMNS);
            results.ok = results.ok && watched.size() == corpus.files;
            for (const WatchedFile& file : watched)
                results.ok = results.ok && holdsFile(*location, file, 1);
        };
        if (!results.ok || changed.empty()) {
            checkEveryFileHeld();
            uint32_t count = 0;
            location->getStoredChunksSize(count);
            results.storedChunks = count;
            return results;
        }

        results.change = measured([&] {
            releaseFreedMemoryMb();
            resetPeakRss();
            const auto start = Clock::now();
            for (const fs::path& file : changed)
                std::ofstream(file, std::ios::app) << "changed line\n";
            results.ok = waitFor([&] {
                bool archived = true, held = true;
                for (const fs::path& path : changed) {
                    WatchedFile file;
                    if (!WatchedFiles::getLiveWatchedFile(FilePath(path.string()), file) ||
                        file.getVersionCount() < 2) {
                        archived = held = false;
                        break;
                    }
                    held = held && holdsFile(*location, file, 2);
                }
                // Where the time goes: until every new version is archived, and after it.
                if (archived && results.changeArchivedSeconds < 0)
                    results.changeArchivedSeconds = seconds(start);
                return held && allFully();
            });
        });
        results.change.peakMb = peakRssSinceResetMb();
        checkEveryFileHeld();
        uint32_t count = 0;
        location->getStoredChunksSize(count);
        results.storedChunks = count;
    }
    setLargeFileQuestion(nullptr);
    setSnapshotUserSettings(nullptr);
    archiver = nullptr;
    setUserOfflineMessages(nullptr);
    setLocalUser(nullptr);
    return results;
}

void BM_ManagerBackupMixed(benchmark::State& state) {
    const uint64_t megabytes = envNumber("CORVANE_BENCH_MIXED_MB", 412);
    for (auto _ : state) {
        if (megabytes == 0) {
            state.SkipWithError("left out (CORVANE_BENCH_MIXED_MB=0)");
            break;
        }
        Testing::TempDir folder;
        const Corpus corpus = makeMixed(folder.path() / "home", megabytes * 1000 * 1000);
        const Results corvane = backUpWithManager(corpus, {}, state);
        if (!corvane.ok)
            state.SkipWithError("the manager did not store every chunk of every file");
        report(state, "c_", corvane.first, corpus);
        state.counters["c_rss_before_mb"] = corvane.rssBeforeMb;
        state.counters["c_less_back_off_s"] = corvane.first.wall - corvane.backOffSeconds;
        state.counters["files"] = static_cast<double>(corpus.files);
        state.counters["MB"] = static_cast<double>(corpus.bytes) / 1e6;
        Restic restic(folder.path());
        if (restic.enabled) {
            bool ok = restic.init();
            const Usage first = restic.backup(corpus.root, ok);
            if (!ok)
                state.SkipWithError("restic failed");
            report(state, "r_", first, corpus);
            state.counters["throughput_c_to_r"] = first.wall / corvane.first.wall;
        }
    }
}
BENCHMARK(BM_ManagerBackupMixed)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Corvane's first backup, in the counters of every benchmark that makes one.
void reportFirstBackup(benchmark::State& state, const Results& corvane, const Corpus& corpus) {
    report(state, "c_", corvane.first, corpus);
    state.counters["c_rss_before_mb"] = corvane.rssBeforeMb;
    state.counters["c_less_back_off_s"] = corvane.first.wall - corvane.backOffSeconds;
    state.counters["c_archived_s"] = corvane.archivedSeconds;
    state.counters["c_chunks"] = static_cast<double>(corvane.storedChunks);
    state.counters["files"] = static_cast<double>(corpus.files);
    state.counters["MB"] = static_cast<double>(corpus.bytes) / 1e6;
}

// Another program's first backup of the corpus (restic or borg), where it is installed, in the
// counters under its prefix.
template <class Tool>
void firstBackupBy(benchmark::State& state, Tool& tool, const char* prefix, const char* failure,
                   const Corpus& corpus) {
    if (!tool.enabled)
        return;
    bool ok = tool.init();
    state.counters[std::string(prefix) + "load_1min_before"] = loadAverage();
    const Usage first = tool.backup(corpus.root, ok);
    if (!ok)
        state.SkipWithError(failure);
    report(state, prefix, first, corpus);
}

void BM_ManagerBackupSmallFiles(benchmark::State& state) {
    const uint64_t files = envNumber("CORVANE_BENCH_FILES", 10000);
    const uint64_t changedCount = std::min(files, envNumber("CORVANE_BENCH_CHANGED", 100));
    for (auto _ : state) {
        Testing::TempDir folder;
        Corpus corpus = makeSmallFiles(folder.path() / "home", files);
        std::vector<fs::path> changed;
        for (uint64_t i = 0; i < changedCount; ++i)
            changed.push_back(corpus.paths[i * (files / changedCount)]);
        // The list of every corpus file is the benchmark's (30 MB at 300,000 files), not the
        // program's: it goes before the program starts.
        std::vector<std::string>().swap(corpus.paths);
        const Results corvane = backUpWithManager(corpus, changed, state);
        if (!corvane.ok)
            state.SkipWithError("the manager did not store every chunk of every version");
        reportFirstBackup(state, corvane, corpus);
        state.counters["c_change_s"] = corvane.change.wall;
        state.counters["c_change_less_back_off_s"] = corvane.change.wall - corvane.backOffSeconds;
        state.counters["c_change_archived_s"] = corvane.changeArchivedSeconds;
        state.counters["c_change_cpu_s"] = corvane.change.cpu;
        state.counters["c_change_peak_mb"] = corvane.change.peakMb;

        Restic restic(folder.path());
        if (restic.enabled) {
            // restic sees the tree as it was before the change first, then with it.
            for (const fs::path& file : changed)
                fs::resize_file(file, fs::file_size(file) - std::string("changed line\n").size());
            bool ok = restic.init();
            const Usage first = restic.backup(corpus.root, ok);
            for (const fs::path& file : changed)
                std::ofstream(file, std::ios::app) << "changed line\n";
            const Usage second = restic.backup(corpus.root, ok);
            if (!ok)
                state.SkipWithError("restic failed");
            report(state, "r_", first, corpus);
            state.counters["r_change_s"] = second.wall;
            state.counters["time_c_to_r"] = corvane.first.wall / first.wall;
            state.counters["change_c_to_r"] = corvane.change.wall / second.wall;
            state.counters["change_less_back_off_c_to_r"] =
                (corvane.change.wall - corvane.backOffSeconds) / second.wall;
        }
    }
}
BENCHMARK(BM_ManagerBackupSmallFiles)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// A real tree: Debian's Linux source (78,000 files), backed up by the manager's own works until
// the status says all is backed up, then by restic and borg. Which goes first alternates over the
// rounds (from CORVANE_BENCH_ROUND).
void BM_ManagerBackupLinuxTree(benchmark::State& state) {
    static int rounds = static_cast<int>(envNumber("CORVANE_BENCH_ROUND", 0));
    for (auto _ : state) {
        if (envNumber("CORVANE_BENCH_LINUX", 1) == 0) {
            state.SkipWithError("left out (CORVANE_BENCH_LINUX=0)");
            break;
        }
        Corpus corpus = linuxSourceTree();
        if (corpus.files == 0) {
            state.SkipWithError("no linux-source-6.1 (scripts/install-deps.sh installs it)");
            break;
        }
        std::vector<std::string>().swap(corpus.paths); // the benchmark's, not the program's
        Testing::TempDir folder;
        const bool othersFirst = rounds++ % 2 == 1;
        state.counters["others_first"] = othersFirst ? 1 : 0;
        auto others = [&] {
            Restic restic(folder.path());
            firstBackupBy(state, restic, "r_", "restic failed", corpus);
            Borg borg(folder.path());
            firstBackupBy(state, borg, "b_", "borg failed", corpus);
        };
        if (othersFirst)
            others();
        state.counters["c_load_1min_before"] = loadAverage();
        const Results corvane = backUpWithManager(corpus, {}, state);
        if (!corvane.ok)
            state.SkipWithError("the manager did not store every chunk of every file");
        reportFirstBackup(state, corvane, corpus);
        if (!othersFirst)
            others();
        if (state.counters.count("r_seconds"))
            state.counters["time_c_to_r"] = corvane.first.wall / state.counters["r_seconds"];
        if (state.counters.count("b_seconds"))
            state.counters["time_c_to_b"] = corvane.first.wall / state.counters["b_seconds"];
        state.counters["load_1min"] = loadAverage();
        removeTree(folder.path());
    }
}
BENCHMARK(BM_ManagerBackupLinuxTree)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace
