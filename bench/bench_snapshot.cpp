// The snapshotter on a first start and in daily use: a tree of 100,000 small files in 1,000 folders
// is scanned into the database (every file seen for the first time), then 1,000 of them are
// changed and snapshotted into the archive through the real xdelta3. In the same run, `find`
// listing the same tree with a stat of every file gives the floor that no scanner can beat.
//
// Counters: scan_files_per_s, snapshots_per_s, listing_files_per_s, scan_to_listing (scan rate /
// listing rate), scan_cpu_us_per_file (the processor time the scan used per file: the rest of its
// wall time is spent waiting for the database's commits to reach the disk) and peak_rss_mb (the
// process's peak resident memory).

#include "BenchMeasures.h"
#include "archive/FileArchiver.h"
#include "runtime/Settings.h"
#include "runtime/UniqueString.h"
#include "support/TempDir.h"
#include "support/WatchedFilesDatabase.h"
#include "watch/FileWatcher.h"
#include "watch/Snapshotter.h"

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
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
        ALLOW_HARD_FLUSHES = false;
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

        FileArchiver archive;
        archiver = &archive;
        double scanRate = 0, snapshotRate = 0, scanCpuMicroseconds = 0;
        {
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
            int taken = 0;
            while (snapshotter.getPendingCount() > 0) {
                snapshotter.getPendingSnapshots().expireTimer();
                snapshotter.runSnapshotPass(taken);
            }
            snapshotRate = CHANGED / seconds(start);
            if (taken != CHANGED)
                state.SkipWithError("not every changed file was snapshotted");
        }
        archiver = nullptr;
        setUniqueStringSource(nullptr);
        state.counters["scan_files_per_s"] = scanRate;
        state.counters["snapshots_per_s"] = snapshotRate;
        state.counters["listing_files_per_s"] = listingRate;
        state.counters["scan_to_listing"] = scanRate / listingRate;
        state.counters["scan_cpu_us_per_file"] = scanCpuMicroseconds;
        state.counters["peak_rss_mb"] = peakRssMb();
    }
}
BENCHMARK(BM_Snapshot)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace
