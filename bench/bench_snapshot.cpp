// The snapshotter on a first start and in daily use: a tree of 100,000 small files in 1,000 folders
// is scanned into the database (every file seen for the first time), then 1,000 of them are
// changed and snapshotted into the archive through the real xdelta3. In the same run, `find`
// listing the same tree with a stat of every file gives the floor that no scanner can beat, and the
// database floor gives the least that recording the same files costs: for each file only the three
// rows a first sight must write (its watched-file row and its row in each of the two path tables),
// inserted through bare prepared statements into a copy of the template database with the program's
// journal and sync settings, committed every 200 files like the scan, with nothing read, listed or
// encrypted.
//
// Counters: scan_files_per_s, snapshots_per_s (from the change notices until every version is
// stored; each notice outside a scan writes its path's status in a transaction of its own),
// pass_snapshots_per_s (the snapshot passes alone: encoding and recording), listing_files_per_s,
// scan_to_listing (scan rate / listing rate), database_floor_files_per_s, database_floor_to_listing,
// scan_cpu_us_per_file (the processor time the scan used per file: the rest of its wall time is
// spent waiting for the database's commits to reach the disk) and peak_rss_mb (the process's peak
// resident memory).

#include "BenchMeasures.h"
#include "archive/AutoDeleteCacheMaker.h"
#include "archive/FileArchiver.h"
#include "platform/Settings.h"
#include "streams/UniqueString.h"
#include "support/TempDir.h"
#include "support/WatchedFilesDatabase.h"
#include "watch/FileWatcher.h"
#include "watch/Snapshotter.h"
#include "watch/VersionArchiving.h"

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sqlite3.h>
#include <string>

namespace {

using namespace Velmora;
using namespace Velmora::Bench;
namespace fs = std::filesystem;

constexpr int FILES = 100000;
constexpr int FOLDERS = 1000;
constexpr int CHANGED = 1000;

// prefix + n, built without the "literal" + std::string pattern that trips gcc's overlap warning.
std::string numbered(const char* prefix, int n) {
    std::string name = prefix;
    name.append(std::to_string(n));
    return name;
}

// 10 top folders of 100 folders each, 100 files per folder.
fs::path fileOf(const fs::path& root, int index) {
    const int folder = index % FOLDERS;
    return root / numbered("g", folder / 100) / numbered("f", folder % 100) /
           (numbered("file", index) + ".txt");
}

// The database floor's rate in files per second, or 0 after a failure.
double databaseFloorRate(const fs::path& folder, const fs::path& root) {
    const fs::path copy = folder / "floor.db";
    fs::copy_file(CORVANE_TEMPLATE_DATABASE, copy, fs::copy_options::overwrite_existing);
    sqlite3* db = nullptr;
    if (sqlite3_open(copy.c_str(), &db) != SQLITE_OK) {
        sqlite3_close(db);
        return 0;
    }
    const std::string pragmas =
        "PRAGMA synchronous=" + (DB_SYNCHRONOUS.empty() ? std::string("FULL") : DB_SYNCHRONOUS) +
        "; PRAGMA journal_mode=TRUNCATE;";
    sqlite3_stmt* statements[3] = {};
    const char* sql[3] = {
        ("INSERT INTO WATCHEDFILES (FILE, TIME, ENCRYPTEDPATH, RECOVEREDSTATUS, BACKUPSTATUS, VERSIONS) "
         "VALUES (?, 1, ?, 0, 0, 0)"),
        "INSERT OR REPLACE INTO WATCHEDFILEPATHS (PATH, BACKUPSTATUS, PARENTDIR) VALUES (?, 0, ?)",
        "INSERT OR REPLACE INTO WATCHEDFILEPATHS_ALL (PATH, BACKUPSTATUS, PARENTDIR) VALUES (?, 0, ?)"};
    bool ok = sqlite3_exec(db, pragmas.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    for (int i = 0; ok && i < 3; ++i)
        ok = sqlite3_prepare_v2(db, sql[i], -1, &statements[i], nullptr) == SQLITE_OK;
    const auto start = Clock::now();
    // Folder by folder, as the scan records them.
    for (int written = 0; ok && written < FILES; ++written) {
        const int index = written % (FILES / FOLDERS) * FOLDERS + written / (FILES / FOLDERS);
        if (written % 200 == 0)
            ok = sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK;
        const fs::path file = fileOf(root, index);
        const std::string path = file.string(), parent = file.parent_path().string();
        // Stands in for the encrypted path: text of the length the encryption gives these names.
        const std::string secondValues[3] = {std::string(64, 'e') + std::to_string(index), parent, parent};
        for (int i = 0; ok && i < 3; ++i) {
            sqlite3_bind_text(statements[i], 1, path.c_str(), static_cast<int>(path.size()),
                              SQLITE_TRANSIENT);
            sqlite3_bind_text(statements[i], 2, secondValues[i].c_str(),
                              static_cast<int>(secondValues[i].size()), SQLITE_TRANSIENT);
            ok = sqlite3_step(statements[i]) == SQLITE_DONE && sqlite3_reset(statements[i]) == SQLITE_OK;
        }
        if (ok && (written % 200 == 199 || written == FILES - 1))
            ok = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    const double rate = ok ? FILES / seconds(start) : 0;
    for (sqlite3_stmt* statement : statements)
        sqlite3_finalize(statement);
    sqlite3_close(db);
    fs::remove(copy);
    fs::remove(folder / "floor.db-journal");
    return rate;
}

void BM_Snapshot(benchmark::State& state) {
    for (auto _ : state) {
        Testing::WatchedFilesDatabase database;
        DEBUG_LEVEL = 1;
        SNAPSHOT_BACK_OFF_MS = 0;
        const fs::path data = database.folder().path() / "data";
        for (const char* folder : {"MyFiles", "DecompCache", "Temp"})
            fs::create_directories(data / folder);
        MY_FILES_DIR = FilePath((data / "MyFiles").string());
        DECOMP_CACHE = FilePath((data / "DecompCache").string());
        TEMP_DIR = FilePath((data / "Temp").string());
        DATA_ROOT_DIR = FilePath(data.string());
        BIN_DIR = FilePath(CORVANE_BENCH_BIN_DIR);
        ALLOW_HARD_FLUSHES = true; // the program's default
        std::mutex counterLock;
        uint32_t counter = 0;
        setUniqueStringSource([&] {
            std::lock_guard<std::mutex> guard(counterLock);
            return generateUniqueString(counter);
        });

        const fs::path root = database.folder().path() / "tree";
        for (int index = 0; index < FILES; ++index) {
            const fs::path file = fileOf(root, index);
            if (index < FOLDERS)
                fs::create_directories(file.parent_path());
            std::ofstream(file) << "small file " << index << "\n";
        }

        // The floor: listing the tree with a stat of every file.
        auto start = Clock::now();
        const std::string command = "find '" + root.string() + "' -type f -printf '%s %T@\\n' > /dev/null";
        if (std::system(command.c_str()) != 0)
            state.SkipWithError("find failed");
        const double listingRate = FILES / seconds(start);
        const double floorRate = databaseFloorRate(database.folder().path(), root);
        if (floorRate == 0)
            state.SkipWithError("the database floor could not be measured");

        FileArchiver archive;
        archiver = &archive;
        setVersionArchiving(&archive);
        double scanRate = 0, snapshotRate = 0, passRate = 0, scanCpuMicroseconds = 0;
        {
            AutoDeleteCacheMaker autoDeleteCacheMaker;
            FileWatcher watcher(FileWatcher::Services{});
            Snapshotter& snapshotter = *watcher.getOwnSnapshotter();
            {
                BackupSets::Changes changes = watcher.getBackupSets().makeChanges();
                changes.addDir(FilePath(root.string()));
                changes.applyChanges(false, nullptr);
            }
            start = Clock::now();
            const double cpuBefore = cpuSeconds();
            snapshotter.scanDirectory(nullptr);
            scanRate = FILES / seconds(start);
            scanCpuMicroseconds = (cpuSeconds() - cpuBefore) * 1e6 / FILES;
            if (snapshotter.getPendingCount() != FILES)
                state.SkipWithError("the scan did not queue every file");
        }
        {
            // Daily use: a fresh snapshotter (its queues live in memory only) sees the changes.
            AutoDeleteCacheMaker autoDeleteCacheMaker;
            FileWatcher watcher(FileWatcher::Services{});
            Snapshotter& snapshotter = *watcher.getOwnSnapshotter();
            {
                BackupSets::Changes changes = watcher.getBackupSets().makeChanges();
                changes.addDir(FilePath(root.string()));
                changes.applyChanges(false, nullptr);
            }
            for (int changed = 0; changed < CHANGED; ++changed)
                std::ofstream(fileOf(root, changed * (FILES / CHANGED)), std::ios::app) << "changed\n";
            start = Clock::now();
            for (int changed = 0; changed < CHANGED; ++changed)
                snapshotter.scheduleCheckFile(FilePath(fileOf(root, changed * (FILES / CHANGED)).string()));
            const auto passStart = Clock::now();
            int taken = 0;
            while (snapshotter.getPendingCount() > 0) {
                snapshotter.getPendingSnapshots().expireTimer();
                snapshotter.runSnapshotPass(taken);
            }
            passRate = CHANGED / seconds(passStart);
            snapshotRate = CHANGED / seconds(start);
            if (taken != CHANGED)
                state.SkipWithError("not every changed file was snapshotted");
        }
        archiver = nullptr;
        setVersionArchiving(nullptr);
        setUniqueStringSource(nullptr);
        state.counters["scan_files_per_s"] = scanRate;
        state.counters["snapshots_per_s"] = snapshotRate;
        state.counters["pass_snapshots_per_s"] = passRate;
        state.counters["listing_files_per_s"] = listingRate;
        state.counters["scan_to_listing"] = scanRate / listingRate;
        state.counters["database_floor_files_per_s"] = floorRate;
        state.counters["database_floor_to_listing"] = floorRate / listingRate;
        state.counters["scan_cpu_us_per_file"] = scanCpuMicroseconds;
        state.counters["peak_rss_mb"] = peakRssMb();
    }
}
BENCHMARK(BM_Snapshot)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace
