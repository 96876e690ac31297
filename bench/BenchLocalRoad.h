#pragma once
// The whole local road of a first backup, as a running program has it: one data folder with a
// database made like the tests' one and the tests' fixture keys, the archive with the real xdelta3,
// the first-sight scan and snapshotter, the directory watcher on the home folder, a disk location
// and its chunk queue, and the backup manager's level refresh with the one location's levels
// standing in for the manager's. The program's default settings hold (hard flushes among them).
// Shared by the benchmarks that time the road or go on from it.

#include "BenchBackupCorpora.h"
#include "BenchMeasures.h"
#include "BenchSqlProfile.h"
#include "archive/AutoDeleteCacheMaker.h"
#include "archive/FileArchiver.h"
#include "backup/MainDatabaseCache.h"
#include "backup/WatchedFileBackupLevels.h"
#include "database/ConsistencyChecks.h"
#include "database/Database.h"
#include "database/DatabaseSettings.h"
#include "database/MainDatabase.h"
#include "locations/ChunkBackupLevels.h"
#include "locations/ChunkBackupList.h"
#include "locations/ChunkBatchPipeline.h"
#include "locations/FileSystemLocation.h"
#include "locations/LocationBackupChunksChooser.h"
#include "platform/Constants.h"
#include "platform/DirectoryWatcher.h"
#include "platform/Settings.h"
#include "platform/TimeStamp.h"
#include "runtime/SettingsLoader.h"
#include "streams/UniqueString.h"
#include "supernode/SnapshotUserSettings.h"
#include "support/FakeClock.h"
#include "support/FixtureUserKeys.h"
#include "support/TempDir.h"
#include "support/WatchedFilesDatabase.h"
#include "watch/Chunk.h"
#include "watch/DirectoryStatus.h"
#include "watch/FileWatcher.h"
#include "watch/LargeDBCacheScope.h"
#include "watch/LargeFileQuestion.h"
#include "watch/Snapshotter.h"
#include "watch/Version.h"
#include "watch/VersionRebuildRequests.h"
#include "watch/WatchedFile.h"
#include "watch/WatchedFiles.h"

#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace Velmora::Bench {

// ---- the road

struct UserSettings : SnapshotUserSettings {
    bool getFileSizeBasedBackoff() const override { return false; }
    uint32_t getLargeFileWarnMb() const override { return 0; }
};

struct TakeLargeFiles : LargeFileQuestion {
    bool askWhatToDoAboutLargeFile(const FilePath&, uint64_t) override { return true; }
};

struct NoRebuilds : VersionRebuildRequests {
    bool scheduleRebuild(const WatchedFile&) override { return false; }
};

struct NoChecks : ConsistencyChecks {
    void checkLocalFilesFullScan(bool) override {}
    void checkOthersFilesFullScan(bool) override {}
    void checkQuarantineFiles(bool) override {}
    void rebuildWatchedFilesAnyVersionField() override {}
    void rebuildFileAndDirTables() override {}
    void checkLocalFilesQuickCheck() override {}
    void checkOthersFilesQuickCheck() override {}
    void rebuildVersionAutoDeleteFlag() override {}
};

// The backup manager's rule for one location and an ideal score of one copy.
class OneLocationLevels : public ChunkBackupLevels {
public:
    BackupLocation* location = nullptr;
    BackedUpLevel getChunkBackupLevel(const Chunk& chunk, BackupLocation*) override {
        return location->hasChunk(chunk) ? BL_FULLY : BL_NOT;
    }
    uint32_t getBackupCopiesNeeded(const Chunk& chunk, BackupLocation*) override {
        return location->hasChunk(chunk) ? 0 : 1;
    }
};

struct Phases {
    // chooser and store are timed on the calling thread; refresh on the thread that finishes the
    // batches (overlapping the next batches' writes), together with the refresh of changed files
    // before their store. storeWall is the wall time of all of the store road.
    double scan = 0, archive = 0, chooser = 0, store = 0, refresh = 0, storeWall = 0;
    // From the edit until the watcher had told of every changed file (the change phase).
    double notice = 0;
    // The processor time of the three store phases (all threads of the process).
    double storeCpu = 0;
    // The processor time of the scan and of the snapshot passes (all threads), and of the
    // passes' own thread, which does every database write of the archive phase.
    double scanCpu = 0, archiveCpu = 0, archiveThreadCpu = 0;
    uint64_t chunks = 0;
    bool ok = true;
};

// The data folder beside the database, with the folders a first start makes, and the database
// set up as a start sets it up: its page cache, its temporary store and its tables brought up to
// date.
inline void makeDataFolder(Testing::WatchedFilesDatabase& database) {
    const fs::path data = database.folder().path() / "data";
    DATA_ROOT_DIR = FilePath(data.string());
    Settings::setBackupFolderLayout(DATA_ROOT_DIR);
    for (const FilePath& folder :
         {MY_FILES_DIR, DECOMP_CACHE, TEMP_DIR, OTHER_PEOPLES_FILES_DIR, QUARANTINE_DIR})
        fs::create_directories(folder.toUTF8());
    NoChecks checks;
    Databases::initDatabase(database.database(), checks);
}

// One data folder, archive, disk location and chunk queue, as a running program has them.
class Road {
public:
    explicit Road(const fs::path& home) : home(home) {
        // The database fixture has just set the default settings again: without this the
        // snapshotter would wait out the default settle back-off on every file.
        DEBUG_LEVEL = 1;
        SNAPSHOT_BACK_OFF_MS = 0;
        makeDataFolder(database);
        setUserKeys(&keys);
        archiver = &archive;
        setSnapshotUserSettings(&userSettings);
        setLargeFileQuestion(&largeFiles);
        const fs::path locationRoot = database.folder().path() / "location";
        fs::create_directories(locationRoot);
        location = FileSystemLocation::createNewInstance(
            BACKUP_LOCATION_FILE_SYSTEM, "me", FilePath(locationRoot.string()), "disk", false, false);
        location->connect();
        levels.location = location.get();
        chooser = std::make_unique<LocationBackupChunksChooser>(
            LocationBackupChunksChooser::Services{&levels, &rebuilds});
        // The directory watcher runs as in the program: the change phase finds its files through it.
        Platform::setDirectoryWatcherStartDelayMs(0);
        Platform::startDirectoryWatcher();
        AutoDeleteCacheMaker autoDeleteCacheMaker;
        watcher = std::make_unique<FileWatcher>(FileWatcher::Services{});
        snapshotter = watcher->getOwnSnapshotter();
        snapshotter->setArchive(&archive);
        BackupSets::Changes changes = watcher->getBackupSets().makeChanges();
        changes.addDir(FilePath(home.string()));
        changes.applyChanges(false, nullptr);
    }
    ~Road() {
        Platform::stopDirectoryWatcher();
        for (int i = 0; i < 1000 && !Platform::isDirectoryWatcherFinished(); ++i)
            usleep(10000);
        snapshotter = nullptr;
        watcher.reset();
        Platform::releaseDirectoryWatches();
        chooser.reset();
        location.reset();
        // The stored versions and chunk files go quickly, before the database folder's own removal.
        removeTree(MY_FILES_DIR.toUTF8());
        removeTree(database.folder().path() / "location");
        setLargeFileQuestion(nullptr);
        setSnapshotUserSettings(nullptr);
        archiver = nullptr;
        setUserKeys(nullptr);
    }

    void firstBackup(Phases& phases, uint64_t expectedFiles) {
        auto start = Clock::now();
        const double cpuBefore = cpuSeconds();
        SqlProfile::setPhase("scan");
        snapshotter->scanDirectory(nullptr);
        phases.scan = seconds(start);
        phases.scanCpu = cpuSeconds() - cpuBefore;
        phases.ok = phases.ok && snapshotter->getPendingCount() == expectedFiles;
        archiveAll(phases, expectedFiles);
        storeAll(phases);
    }

    // The store half alone, for versions recorded by the caller.
    void storeOnly(Phases& phases) { storeAll(phases); }

    // The files are changed by edit, and found through the directory watcher's notices; the clock,
    // standing a day after the first backup, moves two seconds a pass.
    template <class Edit>
    void changed(const std::vector<fs::path>& files, Edit&& edit, Phases& phases, Testing::FakeClock& clock) {
        const auto noticed = Clock::now();
        edit();
        // Every changed file is waiting for its snapshot once the watcher has told of it.
        const auto allNoticed = [&] {
            for (const fs::path& file : files)
                if (!snapshotter->isPendingSnapshot(FilePath(file.string())))
                    return false;
            return true;
        };
        while (!allNoticed() && seconds(noticed) < 120)
            usleep(1000);
        phases.ok = phases.ok && allNoticed();
        phases.notice = seconds(noticed);
        archiveAll(phases, files.size(), &clock);
        const auto start = Clock::now();
        std::set<WatchedFileRun> runs;
        for (const fs::path& path : files) {
            WatchedFile file;
            if (WatchedFiles::getLiveWatchedFile(FilePath(path.string()), file))
                runs.insert(file.getWatchedFileRun());
        }
        phases.ok = phases.ok && runs.size() == files.size();
        SqlProfile::setPhase("refresh");
        refreshLevels(runs);
        phases.refresh += seconds(start);
        phases.storeWall += seconds(start);
        storeAll(phases);
    }

private:
    void archiveAll(Phases& phases, uint64_t expected, Testing::FakeClock* clock = nullptr) {
        const auto start = Clock::now();
        const double cpuBefore = cpuSeconds(), threadCpuBefore = threadCpuSeconds();
        SqlProfile::setPhase("archive");
        int taken = 0;
        while (snapshotter->getPendingCount() > 0) {
            if (clock)
                clock->advanceMs(2000);
            snapshotter->getPendingSnapshots().expireTimer();
            snapshotter->runSnapshotPass(taken);
            if (std::getenv("CORVANE_BENCH_TRACE_PASSES"))
                std::fprintf(stderr, "pass at %.3f s: %d taken, %llu pending\n", seconds(start), taken,
                             static_cast<unsigned long long>(snapshotter->getPendingCount()));
        }
        phases.archive += seconds(start);
        phases.archiveCpu += cpuSeconds() - cpuBefore;
        phases.archiveThreadCpu += threadCpuSeconds() - threadCpuBefore;
        phases.ok = phases.ok && static_cast<uint64_t>(taken) == expected;
    }

    void storeAll(Phases& phases) {
        const double cpuBefore = cpuSeconds();
        const auto start = Clock::now();
        storeBatches(phases);
        phases.storeWall += seconds(start);
        phases.storeCpu += cpuSeconds() - cpuBefore;
    }

    // As the backup manager's pass to a disk: the next batch is chosen while one is written and
    // those before are synced, indexed, recorded and their files' levels refreshed, each on a
    // thread of the pipeline.
    void storeBatches(Phases& phases) {
        uint64_t chosen = 0, stored = 0;
        double refresh = 0;
        {
            ChunkBatchPipeline pipeline(*location, nullptr, [&](const std::vector<Chunk>& done) {
                const auto start = Clock::now();
                stored += done.size();
                refreshLevels(done);
                refresh += seconds(start);
            });
            for (;;) {
                auto start = Clock::now();
                SqlProfile::setPhase("chooser");
                std::unique_ptr<ChunkBackupList> batch =
                    chooser->getChunksForLocation(location.get(), true, pipeline.chunksInFlight());
                if (batch->size() == 0) {
                    // The refill left out the files in flight: what is left of them comes once
                    // they are recorded.
                    pipeline.drain();
                    batch = chooser->getChunksForLocation(location.get(), true);
                }
                const std::vector<Chunk> chunks = batch->getChunks();
                const std::vector<FilePath> versionFiles = batch->getVersionFiles();
                batch.reset(); // the manager's pass gives the reservations back here too
                phases.chooser += seconds(start);
                if (chunks.empty())
                    break;
                chosen += chunks.size();
                start = Clock::now();
                SqlProfile::setPhase("store");
                pipeline.stage(chunks, versionFiles);
                phases.store += seconds(start);
            }
            const auto start = Clock::now();
            pipeline.drain();
            phases.store += seconds(start);
        }
        phases.refresh += refresh;
        phases.chunks += stored;
        phases.ok = phases.ok && stored == chosen;
    }

    // The backup manager's level refresh of the runs whose chunks were stored or that have new
    // versions, through the manager's own code (its 200-file transactions, its folder counts) with
    // the one location's levels standing in for the manager's.
    void refreshLevels(const std::set<WatchedFileRun>& runs) {
        writeWatchedFileBackupLevels(levels, findWatchedFilesOfRuns(runs), nullptr);
    }

    void refreshLevels(const std::vector<Chunk>& done) {
        std::set<WatchedFileRun> runs;
        for (const Chunk& chunk : done)
            runs.insert(chunk.id.run);
        refreshLevels(runs);
    }

public:
    // The parts, for benchmarks that go on from the road (a restore, a status query).
    fs::path home;
    // Before the database: its connections are opened with the profile on.
    SqlProfile sqlProfile;
    Testing::WatchedFilesDatabase database;
    Testing::FixtureUserKeys keys{"me", "owner"};
    FileArchiver archive;
    UserSettings userSettings;
    TakeLargeFiles largeFiles;
    std::unique_ptr<FileSystemLocation> location;
    OneLocationLevels levels;
    NoRebuilds rebuilds;
    std::unique_ptr<LocationBackupChunksChooser> chooser;
    std::unique_ptr<FileWatcher> watcher;
    Snapshotter* snapshotter = nullptr;
};

struct Program {
    std::mutex counterLock;
    uint32_t counter = 0;
    // The backup manager's switch of the database to its large page cache while a long pass runs.
    MainDatabaseCache databaseCache;
    Program() {
        Settings::setDefaultSettings();
        DEBUG_LEVEL = 1;
        SNAPSHOT_BACK_OFF_MS = 0;
        BIN_DIR = FilePath(CORVANE_BENCH_BIN_DIR);
        setenv("CORVANE_TEST_DATA", CORVANE_BENCH_TEST_DATA, 0);
        setUniqueStringSource([this] {
            std::lock_guard<std::mutex> guard(counterLock);
            return generateUniqueString(counter);
        });
        setLargeDBCache(&databaseCache);
    }
    ~Program() {
        setLargeDBCache(nullptr);
        setUniqueStringSource(nullptr);
    }
};

} // namespace Velmora::Bench
