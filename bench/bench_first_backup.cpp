// The first backup of a home folder, through the whole local road, side by side with Debian's
// restic on the same corpus in the same run.
//
// Two corpora are made from a fixed seed in a temporary folder: a mixed one (40 % random bytes,
// 60 % text and source-like files, sizes from 1 KB to 50 MB) and one of many small files (1-8 KB
// each in up to 1,000 folders). Each goes into a fresh data folder: the first-sight scan, the
// snapshotter archiving every file through the real xdelta3, then the chunk queue of a disk
// location in the same temporary folder filling batches that the location encrypts, signs and
// writes, until every chunk is stored. The time runs from the first scan until the last chunk is
// recorded. After it, restic and borg each back the same folder up into a fresh local repository.
// On the small files, a number of files then change and are backed up again (Corvane finds them
// through its directory watcher; restic and borg scan the tree again). The program's default
// settings hold: hard flushes are on, as restic and borg sync their writes too.
//
// The backup manager, which in the program sets each file's backed-up level once its chunks are
// stored, refreshes the levels here through its own code (WatchedFileBackupLevels.h), with the
// location's copies as the chunks' levels (one copy is a full backup); its time is counted as the
// status refresh.
//
// Scale by environment: CORVANE_BENCH_FILES (small files, default 10000), CORVANE_BENCH_MIXED_MB
// (the mixed corpus, default 412; 0 leaves it out), CORVANE_BENCH_CHANGED (default 100),
// CORVANE_BENCH_NO_RESTIC=1 and CORVANE_BENCH_NO_BORG=1 (leave either out), CORVANE_BENCH_TRACE_PASSES=1
// (a line per snapshot pass), CORVANE_BENCH_SQL_PROFILE=1 (the
// time of every SQL statement by phase, printed at the end: BenchSqlProfile.h).
//
// Counters, for Corvane (c_), restic (r_) and borg (b_): seconds, MB/s, files/s, CPU seconds (with children),
// peak resident MB, processor seconds the host took from the machine meanwhile (stolen_s); the
// ratios; where Corvane's time went (scan, archive, chooser, store, status
// refresh); and the store's cost per file.

#include "BenchBackupCorpora.h"
#include "BenchLocalRoad.h"
#include "archive/FileArchiver.h"
#include "database/ConsistencyChecks.h"
#include "database/Database.h"
#include "database/DatabaseUpdates.h"
#include "database/MainDatabase.h"
#include "locations/ChunkBackupLevels.h"
#include "locations/ChunkBackupList.h"
#include "locations/FileSystemLocation.h"
#include "locations/LocationBackupChunksChooser.h"
#include "platform/Constants.h"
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
#include "watch/FileWatcher.h"
#include "watch/LargeFileQuestion.h"
#include "watch/Snapshotter.h"
#include "watch/Version.h"
#include "watch/VersionRebuildRequests.h"
#include "watch/WatchedFile.h"
#include "watch/WatchedFiles.h"

#include <benchmark/benchmark.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace Velmora;
using namespace Velmora::Bench;
namespace fs = std::filesystem;

void reportPhases(benchmark::State& state, const char* prefix, const Phases& phases, uint64_t files) {
    const std::string p = prefix;
    state.counters[p + "scan_s"] = phases.scan;
    state.counters[p + "archive_s"] = phases.archive;
    state.counters[p + "scan_cpu_s"] = phases.scanCpu;
    state.counters[p + "archive_cpu_s"] = phases.archiveCpu;
    state.counters[p + "archive_pass_thread_cpu_s"] = phases.archiveThreadCpu;
    state.counters[p + "chooser_s"] = phases.chooser;
    state.counters[p + "store_s"] = phases.store;
    state.counters[p + "refresh_s"] = phases.refresh;
    state.counters[p + "chunks"] = static_cast<double>(phases.chunks);
    state.counters[p + "store_cpu_ms_per_file"] =
        phases.storeCpu * 1e3 / static_cast<double>(std::max<uint64_t>(files, 1));
    state.counters[p + "store_ms_per_file"] =
        phases.storeWall * 1e3 / static_cast<double>(std::max<uint64_t>(files, 1));
}

void BM_FirstBackupMixed(benchmark::State& state) {
    const uint64_t megabytes = envNumber("CORVANE_BENCH_MIXED_MB", 412);
    for (auto _ : state) {
        if (megabytes == 0) {
            state.SkipWithError("left out (CORVANE_BENCH_MIXED_MB=0)");
            break;
        }
        Program program;
        Testing::TempDir folder;
        const Corpus corpus = makeMixed(folder.path() / "home", megabytes * 1000 * 1000);
        Phases phases;
        Usage corvane;
        {
            Road road(corpus.root);
            corvane = measured([&] { road.firstBackup(phases, corpus.files); });
        }
        if (!phases.ok)
            state.SkipWithError("Corvane did not archive and store every file");
        report(state, "c_", corvane, corpus);
        reportPhases(state, "c_", phases, corpus.files);
        state.counters["files"] = static_cast<double>(corpus.files);
        state.counters["MB"] = static_cast<double>(corpus.bytes) / 1e6;
        Restic restic(folder.path());
        if (restic.enabled) {
            bool ok = restic.init();
            const Usage first = restic.backup(corpus.root, ok);
            if (!ok)
                state.SkipWithError("restic failed");
            report(state, "r_", first, corpus);
            state.counters["throughput_c_to_r"] = first.wall / corvane.wall;
        }
        Borg borg(folder.path());
        if (borg.enabled) {
            bool ok = borg.init();
            const Usage first = borg.backup(corpus.root, ok);
            if (!ok)
                state.SkipWithError("borg failed");
            report(state, "b_", first, corpus);
            state.counters["throughput_c_to_b"] = first.wall / corvane.wall;
        }
        state.counters["load_1min"] = loadAverage();
        removeTree(folder.path());
    }
}
BENCHMARK(BM_FirstBackupMixed)->Iterations(1)->Unit(benchmark::kSecond);

void BM_FirstBackupSmallFiles(benchmark::State& state) {
    const uint64_t files = envNumber("CORVANE_BENCH_FILES", 10000);
    const uint64_t changedCount = std::min(files, envNumber("CORVANE_BENCH_CHANGED", 100));
    for (auto _ : state) {
        Program program;
        Testing::TempDir folder;
        const Corpus corpus = makeSmallFiles(folder.path() / "home", files);
        std::vector<fs::path> changed;
        for (uint64_t i = 0; i < changedCount; ++i)
            changed.push_back(corpus.paths[i * (files / changedCount)]);
        Phases phases, changePhases;
        Usage corvane, corvaneChange;
        // The main database's write-ahead log: the most it held after a commit, and how often it
        // was copied into the file, over the first backup.
        double logPeakMb = 0, checkpoints = 0;
        {
            Road road(corpus.root);
            corvane = measured([&] { road.firstBackup(phases, corpus.files); });
            logPeakMb = road.database.backEnd().getLogPeakPages() * 4096.0 / 1e6;
            checkpoints = static_cast<double>(road.database.backEnd().getCompletedCheckpointCount());
            // The files change a day after their first versions, long after the save resolution.
            Testing::FakeClock nextDay(Platform::getCurrentTime().getTicks() + 864000000000LL);
            corvaneChange = measured([&] {
                road.changed(
                    changed,
                    [&] {
                        for (const fs::path& file : changed)
                            std::ofstream(file, std::ios::app) << "changed line\n";
                    },
                    changePhases, nextDay);
            });
        }
        if (!phases.ok || !changePhases.ok)
            state.SkipWithError("Corvane did not archive and store every file");
        report(state, "c_", corvane, corpus);
        reportPhases(state, "c_", phases, corpus.files);
        state.counters["c_log_peak_mb"] = logPeakMb;
        state.counters["c_checkpoints"] = checkpoints;
        state.counters["c_change_s"] = corvaneChange.wall;
        state.counters["c_change_notice_s"] = changePhases.notice;
        state.counters["c_change_archive_s"] = changePhases.archive;
        state.counters["c_change_store_s"] = changePhases.storeWall;
        state.counters["c_change_chunks"] = static_cast<double>(changePhases.chunks);
        state.counters["files"] = static_cast<double>(corpus.files);
        state.counters["MB"] = static_cast<double>(corpus.bytes) / 1e6;

        // restic and borg see the tree as it was before the change first, then with it.
        const auto unchange = [&] {
            for (const fs::path& file : changed)
                fs::resize_file(file, fs::file_size(file) - std::string("changed line\n").size());
        };
        const auto change = [&] {
            for (const fs::path& file : changed)
                std::ofstream(file, std::ios::app) << "changed line\n";
        };
        Restic restic(folder.path());
        if (restic.enabled) {
            unchange();
            bool ok = restic.init();
            const Usage first = restic.backup(corpus.root, ok);
            change();
            const Usage second = restic.backup(corpus.root, ok);
            if (!ok)
                state.SkipWithError("restic failed");
            report(state, "r_", first, corpus);
            state.counters["r_change_s"] = second.wall;
            state.counters["time_c_to_r"] = corvane.wall / first.wall;
            state.counters["change_c_to_r"] = corvaneChange.wall / second.wall;
        }
        Borg borg(folder.path());
        if (borg.enabled) {
            unchange();
            bool ok = borg.init();
            const Usage first = borg.backup(corpus.root, ok);
            change();
            const Usage second = borg.backup(corpus.root, ok);
            if (!ok)
                state.SkipWithError("borg failed");
            report(state, "b_", first, corpus);
            state.counters["b_change_s"] = second.wall;
            state.counters["time_c_to_b"] = corvane.wall / first.wall;
            state.counters["change_c_to_b"] = corvaneChange.wall / second.wall;
        }
        state.counters["load_1min"] = loadAverage();
        const auto removal = Clock::now();
        removeTree(folder.path());
        state.counters["cleanup_s"] = seconds(removal);
    }
}
BENCHMARK(BM_FirstBackupSmallFiles)->Iterations(1)->Unit(benchmark::kSecond);

// The store half alone at two scales: the versions of that many small files are recorded straight
// into the archive's tables (their stored files written as the archive would keep them), then
// the chunk queue and the disk location store every chunk. Shows whether the store's cost per
// file stays the same as the tree grows, without the archive's time in the way.
void BM_StoreOnly(benchmark::State& state) {
    const uint64_t files = static_cast<uint64_t>(state.range(0));
    for (auto _ : state) {
        Program program;
        Testing::TempDir folder;
        const fs::path home = folder.path() / "home";
        fs::create_directories(home);
        Phases phases;
        Usage usage;
        {
            Road road(home);
            const fs::path stored = folder.path() / "stored";
            std::mt19937_64 random(SEED + 2);
            // Recorded 500 files to a transaction, as the snapshotter's scans record them.
            Databases::TransactionScope batch;
            for (uint64_t n = 0; n < files; ++n) {
                if (n % 1000 == 0)
                    fs::create_directories(stored / numbered("s", n / 1000));
                if (n % 500 == 0) {
                    batch.close();
                    batch = Databases::getMainDatabase().beginTransaction(false);
                }
                const fs::path file = stored / numbered("s", n / 1000) / numbered("v", n);
                const uint64_t size = 1024 + random() % (7 * 1024 + 1);
                {
                    std::ofstream out(file, std::ios::binary);
                    writeRandom(out, size, random);
                }
                const TimeStamp time(130000000000000000LL + static_cast<int64_t>(n));
                WatchedFile watched = WatchedFile::insert(FilePath((home / numbered("file", n)).string()),
                                                          time, BL_NOT, WatchedFile::RS_LIVE);
                watched.addVersion(FilePath(file.string()), size, time, bytes("check"), bytes("delta"), size);
            }
            batch.close();
            usage = measured([&] { road.storeOnly(phases); });
        }
        if (!phases.ok || phases.chunks != files)
            state.SkipWithError("not every chunk was stored");
        state.counters["files"] = static_cast<double>(files);
        state.counters["seconds"] = usage.wall;
        state.counters["cpu_s"] = usage.cpu;
        state.counters["peak_mb"] = usage.peakMb;
        state.counters["stolen_s"] = usage.stolen;
        reportPhases(state, "", phases, files);
    }
}
BENCHMARK(BM_StoreOnly)->Arg(10000)->Arg(100000)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace
