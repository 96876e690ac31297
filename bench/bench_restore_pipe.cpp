// Getting files back, and answering the file manager's extension, side by side with what the
// same machine does without Corvane in the same run.
//
// Restore: a mixed corpus (as the first-backup benchmark makes it, 40 % random bytes, 60 % text
// and source-like files, 1 KB to 50 MB) is backed up through the whole local road to a disk
// location; the local archive is then emptied, so every version must come back from the disk.
// The restore engine takes every file of the corpus into a fresh folder: it asks the archive's
// pending downloads for each version, the archive's own download work (recurring every
// DOWNLOAD_PERIOD_MS on a work manager, as the program runs it) fetches the chunks into the quarantine,
// the release pass rebuilds the versions and the engine writes them. The time runs from the
// engine's construction until its run returns; the files are then compared byte for byte. restic
// backs the same corpus up into a fresh local repository (not timed) and restores it into another
// folder (timed).
//
// Status: a tree of that many files, each with a watched-file record of a level, in one backup
// set; one client connection asks the service for the status of every file in turn, and the same
// requests go over one connection to an echo server on the same kind of socket (it reads each
// request and answers one byte).
//
// From a buddy (the Linux tree and the mixed corpus): the same backup to the disk location, then
// every chunk sent to a buddy, a second installation (this program started again, with its own
// data folder and database) serving on loopback in a process of its own. The computer is then
// lost: a new one, with an empty data folder and database of its own and the account's keys,
// takes the account over, and the timed window runs from the take-over's end: it learns every
// file and version from the buddy's list, as the program does, and restores them all from the
// buddy alone.
//
// The same restore of many small files (as the first-backup benchmark makes them) shows the cost
// of each file. Which program restores first alternates from round to round
// (--benchmark_repetitions, starting from CORVANE_BENCH_ROUND), and the load average is given
// before each program's restore.
//
// Scale by environment: CORVANE_BENCH_MIXED_MB (default 412; 0 leaves the restore out),
// CORVANE_BENCH_RESTORE_FILES (small files restored, default 10000; 0 leaves them out),
// CORVANE_BENCH_LINUX (default 1; 0 leaves out the restore of Debian's Linux source tree),
// CORVANE_BENCH_STATUS_FILES (default 100000; 0 leaves it out), CORVANE_BENCH_NO_RESTIC=1;
// CORVANE_BENCH_SQL_PROFILE=1 sums the time of every SQL statement by phase (the backup's, then
// the new computer's learning) and in the restore by thread, and prints the costliest at the end.
//
// Counters: buddy_send_seconds (the buddy's chunks sent after the disk backup), c_backup_seconds (the
// first backup to the disk), c_backup_to_buddy_seconds (its scan and archiving, then the send to the
// buddy; against c_disk_store_seconds, the chunks' store to the disk), r_backup_seconds (restic's first
// backup) and their ratios backup_c_to_r and backup_to_buddy_c_to_r; c_buddy_chunks_listed, c_files_learnt
// and c_learn_seconds (the new computer's learning, part of the timed restore), c_ and r_ seconds, MB/s, CPU
// seconds, peak resident MB, and the ratio of the times; what each restore made the disk under the
// benchmark's folder write (disk_written_mb, disk_discarded_mb, disk_flushes: the device's counters for the
// whole machine, read after a sync of that file system, which is not timed); own_written_mb and
// own_written_to_corpus, what each restore's own process wrote to the storage (the device counters count
// every program's writes); the status answers per second of
// the service and of the echo server, and their ratio. Each benchmark also gives target_met (1: its target is
// met in this run) and load_1min, the machine's load average when it ended.
//
// With CORVANE_BENCH_TRACE set, the restore's activities are printed with their times.

#include "BenchBackupCorpora.h"
#include "BenchBuddyParts.h"
#include "BenchLocalRoad.h"
#include "BenchMeasures.h"
#include "BenchSqlProfile.h"
#include "archive/FileArchiver.h"
#include "archive/RunBackupStatusRefresh.h"
#include "backup/LocalService.h"
#include "backup/RecoverFiles.h"
#include "backup/WatchedFileBackupLevels.h"
#include "database/ConsistencyChecks.h"
#include "database/Database.h"
#include "database/DatabaseSettings.h"
#include "database/DatabaseUpdates.h"
#include "database/MainDatabase.h"
#include "locations/ChunkBackupLevels.h"
#include "locations/ChunkBackupList.h"
#include "locations/FileSystemLocation.h"
#include "locations/FullChunkListReceiver.h"
#include "locations/LocationBackupChunksChooser.h"
#include "network/BackupBuddy.h"
#include "network/BuddyProtocolServer.h"
#include "network/ServerPorts.h"
#include "platform/Constants.h"
#include "platform/NamedPipe.h"
#include "platform/Settings.h"
#include "platform/TimeStamp.h"
#include "runtime/SettingsLoader.h"
#include "runtime/WorkManager.h"
#include "streams/UniqueString.h"
#include "supernode/SnapshotUserSettings.h"
#include "supernode/SpaceAllowances.h"
#include "support/FixtureUserKeys.h"
#include "support/StubLocation.h"
#include "support/TempDir.h"
#include "support/WatchedFilesDatabase.h"
#include "watch/Chunk.h"
#include "watch/DirectoryStatus.h"
#include "watch/FileWatcher.h"
#include "watch/LargeFileQuestion.h"
#include "watch/Snapshotter.h"
#include "watch/Version.h"
#include "watch/VersionRebuildRequests.h"
#include "watch/WatchedFile.h"
#include "watch/WatchedFiles.h"

#include <atomic>
#include <benchmark/benchmark.h>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

using namespace Velmora;
using namespace Velmora::Bench;
namespace fs = std::filesystem;

// With CORVANE_BENCH_TRACE set, the restore's activities with their times, on stderr.
class TraceProgress : public ActivityAndProgressCallback {
public:
    void activity(ActivityType type) override { line(static_cast<int>(type), ""); }
    void activityWithItem(ActivityType type, const std::string& item) override {
        line(static_cast<int>(type), item);
    }
    void progress(const ActivityProgress&) override {}
    void progressUnknown() override {}

private:
    void line(int type, const std::string& item) {
        std::fprintf(stderr, "%8.3f activity %d %s\n", seconds(start), type, item.c_str());
    }
    Clock::time_point start = Clock::now();
};

bool sameBytes(const fs::path& a, const fs::path& b) {
    std::ifstream first(a, std::ios::binary), second(b, std::ios::binary);
    std::vector<char> x(1 << 20), y(1 << 20);
    for (;;) {
        first.read(x.data(), static_cast<std::streamsize>(x.size()));
        second.read(y.data(), static_cast<std::streamsize>(y.size()));
        if (first.gcount() != second.gcount() ||
            !std::equal(x.begin(), x.begin() + first.gcount(), y.begin()))
            return false;
        if (first.gcount() == 0 || !first)
            return !second.read(y.data(), 1) || second.gcount() == 0;
    }
}

// What a restore made the disk write, where the counters are known: megabytes (data and the file
// system's own records), megabytes discarded and cache flushes.
void reportDisk(benchmark::State& state, const std::string& prefix, const DiskWrites& writes) {
    if (!writes.known)
        return;
    state.counters[prefix + "disk_written_mb"] = writes.mb;
    state.counters[prefix + "disk_discarded_mb"] = writes.discardedMb;
    state.counters[prefix + "disk_flushes"] = writes.flushes;
}

// ---- the buddy: a second installation in a process of its own

FilePath pathOf(const fs::path& path) {
    return FilePath(path.string());
}

// The buddy's process (this program started again with CORVANE_BENCH_BUDDY_SERVE set): its own
// data folder, database and archive, its buddy server on a loopback port, which it writes on its
// standard output; it serves until its standard input closes.
int serveAsBuddy() {
    Program program;
    Testing::WatchedFilesDatabase db;
    const fs::path root = db.folder().path();
    for (const char* folder : {"MyFiles", "DecompCache", "Temp", "Others"})
        fs::create_directories(root / folder);
    MY_FILES_DIR = pathOf(root / "MyFiles");
    DECOMP_CACHE = pathOf(root / "DecompCache");
    TEMP_DIR = pathOf(root / "Temp");
    OTHER_PEOPLES_FILES_DIR = pathOf(root / "Others");
    DATA_ROOT_DIR = pathOf(root);
    NoChecks checks;
    Databases::initDatabase(db.database(), checks);
    Testing::FixtureUserKeys me("me", "owner");
    Testing::FixtureUserKeys dave("dave", "other");
    dave.addBuddy("me", me.publicKey);
    setUserKeys(&dave);
    Allowances allowances;
    globalSpaceAllowances = &allowances;
    FileArchiver archive;
    archiver = &archive;
    BuddyAccount account(dave);
    BuddyProtocolServer::Services serving;
    serving.account = &account;
    serving.archive = &archive;
    LoopbackPorts ports;
    {
        BuddyTCPServer server(&dave, ports, serving);
        server.threadStarter();
        std::printf("%u\n", server.getListeningPorts().at(0));
        std::fflush(stdout);
        char byte;
        while (::read(0, &byte, 1) > 0) {
        }
        server.shutdown();
    }
    archiver = nullptr;
    globalSpaceAllowances = nullptr;
    setUserKeys(nullptr);
    removeTree(root / "Others");
    return 0;
}

// The buddy's process, started from this program; ended when the object goes.
class BuddyProcess {
public:
    BuddyProcess() {
        int toChild[2], fromChild[2];
        if (::pipe(toChild) != 0)
            return;
        if (::pipe(fromChild) != 0) {
            ::close(toChild[0]);
            ::close(toChild[1]);
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
        posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
        posix_spawn_file_actions_addclose(&actions, toChild[1]);
        posix_spawn_file_actions_addclose(&actions, fromChild[0]);
        std::vector<std::string> variables{"CORVANE_BENCH_BUDDY_SERVE=1"};
        for (char** variable = environ; *variable; ++variable)
            variables.emplace_back(*variable);
        std::vector<char*> environment;
        for (std::string& variable : variables)
            environment.push_back(variable.data());
        environment.push_back(nullptr);
        char self[] = "/proc/self/exe";
        char* arguments[] = {self, nullptr};
        if (posix_spawn(&child, self, &actions, nullptr, arguments, environment.data()) != 0)
            child = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(toChild[0]);
        ::close(fromChild[1]);
        input = toChild[1];
        std::string line;
        char byte;
        while (child > 0 && ::read(fromChild[0], &byte, 1) == 1 && byte != '\n')
            line += byte;
        ::close(fromChild[0]);
        port = line.empty() ? 0 : static_cast<uint32_t>(std::stoul(line));
    }
    ~BuddyProcess() {
        if (input >= 0)
            ::close(input);
        if (child > 0) {
            int status = 0;
            ::waitpid(child, &status, 0);
        }
    }
    BuddyProcess(const BuddyProcess&) = delete;
    BuddyProcess& operator=(const BuddyProcess&) = delete;

    uint32_t port = 0;

private:
    pid_t child = -1;
    int input = -1;
};

// Every chunk of every version, in the location's batches; false when a batch was not stored whole.
bool sendEveryChunk(BackupLocation& location) {
    std::vector<WatchedFile> files;
    WatchedFiles::getAllWatchedFiles(files, DBCV_COLUMNS);
    // Each version's chunks are gathered on their own: appending to the whole list reserves its
    // exact new size every time, which copies the list once per version.
    std::vector<Chunk> chunks, ofVersion;
    for (const WatchedFile& file : files)
        for (const Version& version : file.getVersions()) {
            ofVersion.clear();
            Chunk::getChunks(file, version, ofVersion);
            chunks.insert(chunks.end(), ofVersion.begin(), ofVersion.end());
        }
    return storeInBatches(location, chunks);
}

// A new computer that took the account over: an empty data folder and database of its own, the
// account's keys, and an archive that holds nothing; it learns every file and version from its
// location's list, as the program does when it refreshes a location's full list.
class NewComputer {
public:
    NewComputer() {
        DEBUG_LEVEL = 1;
        makeDataFolder(database);
        setUserKeys(&keys);
        archiver = &archive;
        setFullChunkListReceiver(&archive);
        setRunBackupStatusRefresh(&levels);
    }
    ~NewComputer() {
        setRunBackupStatusRefresh(nullptr);
        setFullChunkListReceiver(nullptr);
        removeTree(MY_FILES_DIR.toUTF8());
        archiver = nullptr;
        setUserKeys(nullptr);
    }
    NewComputer(const NewComputer&) = delete;
    NewComputer& operator=(const NewComputer&) = delete;

    // The backup manager's level refresh of the files learnt, with the one location's levels
    // standing in for the manager's: a file's level tells the restore that a location holds it.
    class Levels : public RunBackupStatusRefresh {
    public:
        void refreshBackupStatusForRuns(const std::set<WatchedFileRun>& runs, ProgressCallback*) override {
            writeWatchedFileBackupLevels(levels, findWatchedFilesOfRuns(runs), nullptr);
        }
        void refreshBackupStatusForRunList(const std::vector<Chunk>& chunks) override {
            std::set<WatchedFileRun> runs;
            for (const Chunk& chunk : chunks)
                runs.insert(chunk.id.run);
            refreshBackupStatusForRuns(runs, nullptr);
        }
        // The benchmark's computer is never started again: a rescan at its next start has no use.
        void rescanAfterInterruptedRefresh() override {}
        OneLocationLevels levels;
    };

    Testing::WatchedFilesDatabase database;
    Testing::FixtureUserKeys keys{"me", "owner"};
    FileArchiver archive;
    Levels levels;
};

// Which program goes first alternates from one round to the next (each benchmark counts its own
// rounds, from CORVANE_BENCH_ROUND, default 0: Corvane first), so that neither always meets the
// caches the other left.
int firstRound() {
    return static_cast<int>(envNumber("CORVANE_BENCH_ROUND", 0));
}

// From the disk location, or with fromBuddy from a buddy alone: the chunks go to the buddy after the
// disk backup (the seconds it took are buddy_send_seconds), the computer is lost, and on a new one
// that took the account over the timed restore begins by learning every file from the buddy's
// list.
void restoreFrom(benchmark::State& state, int& restoreRounds,
                 const std::function<Corpus(const fs::path&)>& make, bool fromBuddy) {
    Program program;
    Testing::TempDir folder;
    const Corpus corpus = make(folder.path() / "home");
    const fs::path out = folder.path() / "restored";
    const bool othersFirst = restoreRounds++ % 2 == 1;
    state.counters["others_first"] = othersFirst ? 1 : 0;
    auto others = [&] {
        Restic restic(folder.path());
        if (restic.enabled) {
            bool resticOk = restic.init();
            state.counters["r_backup_seconds"] = restic.backup(corpus.root, resticOk).wall;
            state.counters["r_load_1min_before"] = loadAverage();
            const DiskWritesOf disk(folder.path().string());
            const Usage restored = restic.restore(folder.path() / "restic-restored", resticOk);
            reportDisk(state, "r_", disk.end());
            if (!resticOk)
                state.SkipWithError("restic failed");
            report(state, "r_", restored, corpus);
        }
        Borg borg(folder.path());
        if (borg.enabled) {
            bool borgOk = borg.init();
            borg.backup(corpus.root, borgOk);
            state.counters["b_load_1min_before"] = loadAverage();
            const Usage restored = borg.restore(folder.path() / "borg-restored", borgOk);
            if (!borgOk)
                state.SkipWithError("borg failed");
            report(state, "b_", restored, corpus);
        }
    };
    if (othersFirst)
        others();
    Usage corvane;
    bool ok = true;
    {
        auto road = std::make_unique<Road>(corpus.root);
        Phases phases;
        road->firstBackup(phases, corpus.files);
        ok = phases.ok;
        state.counters["c_backup_seconds"] = phases.scan + phases.archive + phases.storeWall;
        state.counters["c_disk_store_seconds"] = phases.storeWall;
        state.counters["c_backup_ok"] = ok ? 1 : 0;
        Allowances allowances;
        globalSpaceAllowances = &allowances;
        std::unique_ptr<BuddyProcess> buddyProcess;
        std::unique_ptr<BackupBuddy> buddy;
        std::optional<SqlProfile> sqlProfile;
        std::unique_ptr<NewComputer> newComputer;
        if (fromBuddy) {
            buddyProcess = std::make_unique<BuddyProcess>();
            Testing::FixtureUserKeys dave("dave", "other");
            RemoteObjectDetails details;
            details.id = UniqueID("dave");
            details.setPublicKey(dave.publicKey);
            details.localAddress = IPAddressesAndPorts({"127.0.0.1"}, {buddyProcess->port});
            details.address = IPAddressMultiplePorts("127.0.0.1", {buddyProcess->port});
            details.freeSharedSpace = 1000000;
            BuddyServices services;
            services.user = &road->keys;
            services.archive = &road->archive;
            buddy = std::make_unique<BackupBuddy>(true, details, services);
            const auto sendStart = Clock::now();
            try {
                buddy->connect();
                ok = ok && buddyProcess->port != 0 && sendEveryChunk(*buddy);
            } catch (ExceptionWithLine& e) {
                std::fprintf(stderr, "sending to the buddy failed: %s\n", e.what());
                ok = false;
            }
            state.counters["buddy_send_seconds"] = seconds(sendStart);
            // The same first backup with the buddy, not the disk, taking the chunks: the scan and
            // the archiving, then the send.
            state.counters["c_backup_to_buddy_seconds"] =
                phases.scan + phases.archive + state.counters["buddy_send_seconds"];
            // The old computer is lost, data folder and all; a new one takes the account over.
            buddy.reset();
            road.reset();
            // The road's own profile of the backup ended with it; the new computer's database is
            // profiled from its opening.
            sqlProfile.emplace();
            newComputer = std::make_unique<NewComputer>();
            services.user = &newComputer->keys;
            services.archive = &newComputer->archive;
            buddy = std::make_unique<BackupBuddy>(true, details, services);
            newComputer->levels.levels.location = buddy.get();
        }
        FileArchiver& archive = newComputer ? newComputer->archive : road->archive;
        // Every version leaves the local archive: the disk location has the only copy. A new
        // computer has no archive at all, so the archive's sub-folders are put aside whole (and
        // made again empty, as the archive knows them made) and deleted with the benchmark's
        // folder at the end; the records lose their local copies as ever, and find nothing left to
        // delete. Deleting a hundred thousand files just before the restore is not what a new
        // computer sees, and on a file system without a journal every file made in the next
        // minutes pays for them: the inode allocator passes over each one freed recently.
        if (!newComputer) {
            const fs::path archiveAside = folder.path() / "archive-aside";
            fs::create_directory(archiveAside);
            for (const fs::directory_entry& entry : fs::directory_iterator(MY_FILES_DIR.toUTF8())) {
                const bool isFolder = entry.is_directory();
                fs::rename(entry.path(), archiveAside / entry.path().filename());
                if (isFolder)
                    fs::create_directory(entry.path());
            }
            std::vector<WatchedFile> files;
            WatchedFiles::getAllWatchedFiles(files, DBCV_COLUMNS);
            for (const WatchedFile& file : files)
                for (const Version& version : file.getVersions())
                    version.deleteLocalCache();
        }
        Testing::LocationMap locations;
        locations.add(fromBuddy ? static_cast<BackupLocation*>(buddy.get()) : road->location.get());
        archive.setLocationDirectory(&locations);
        const std::vector<std::string> groups{"BU_D_1"};
        std::string failure;
        state.counters["c_load_1min_before"] = loadAverage();
        // For profiling the restore alone: the process stops before and after it, each time until
        // a tracer attached to it sends SIGCONT.
        if (std::getenv("CORVANE_BENCH_STOP_BEFORE_RESTORE"))
            ::raise(SIGSTOP);
        // The program's own download work: recurring every DOWNLOAD_PERIOD_MS on a work manager,
        // each pass going on while it receives, as the running program has it.
        WorkManager manager(nullptr, 1);
        manager.start();
        const DiskWritesOf disk(folder.path().string());
        corvane = measured([&] {
            const auto learnStart = Clock::now();
            SqlProfile::setPhase("learn");
            if (buddy) {
                try {
                    buddy->refreshFullFilesList(nullptr);
                } catch (ExceptionWithLine& e) {
                    failure = std::string("the buddy's list: ") + e.what();
                    ok = false;
                    return;
                }
                state.counters["c_learn_seconds"] = seconds(learnStart);
            }
            SqlProfile::setPhaseByThread();
            archive.startThread(manager);
            TraceProgress trace;
            ActivityAndProgressCallback* progress = std::getenv("CORVANE_BENCH_TRACE") ? &trace : nullptr;
            RecoverFiles restore({}, {FilePath(corpus.root.string())}, FilePath(corpus.root.string()),
                                 FilePath(out.string()), TimeStamp(std::numeric_limits<int64_t>::max()),
                                 progress, RecoverFiles::Services{nullptr, &archive, nullptr, &groups});
            state.counters["c_download_items"] = static_cast<double>(restore.getDownloadItems().size());
            ok = ok && restore.getDownloadItems().size() == corpus.files;
            try {
                const std::vector<RecoveredFilesProblem> problems = restore.run(progress);
                state.counters["c_problems"] = static_cast<double>(problems.size());
                if (!problems.empty())
                    std::fprintf(stderr, "first problem: %s: %s\n", problems[0].file.getFileUTF8().c_str(),
                                 problems[0].text.c_str());
                ok = ok && problems.empty();
            } catch (ExceptionWithLine& e) {
                failure = e.what();
                ok = false;
            }
        });
        reportDisk(state, "c_", disk.end());
        if (std::getenv("CORVANE_BENCH_STOP_BEFORE_RESTORE"))
            ::raise(SIGSTOP);
        // What the new computer learnt, counted outside the timed window: the program never asks.
        if (buddy) {
            uint32_t held = 0;
            buddy->getStoredChunksSize(held);
            state.counters["c_buddy_chunks_listed"] = held;
            std::vector<WatchedFile> learnt;
            WatchedFiles::getAllWatchedFiles(learnt, DBCV_COLUMNS);
            state.counters["c_files_learnt"] = static_cast<double>(learnt.size());
        }
        archive.stopThread();
        manager.destroyAllWork();
        archive.setLocationDirectory(nullptr);
        buddy.reset();
        buddyProcess.reset();
        newComputer.reset();
        globalSpaceAllowances = nullptr;
        if (!failure.empty()) {
            state.SkipWithError(("the restore failed: " + failure).c_str());
            return;
        }
    }
    uint64_t mismatched = 0;
    for (const std::string& file : corpus.paths)
        if (!sameBytes(file, out / fs::relative(file, corpus.root)) && ++mismatched == 1)
            std::fprintf(stderr, "first file not restored as it was: %s\n", file.c_str());
    state.counters["c_mismatched"] = static_cast<double>(mismatched);
    if (mismatched > 0)
        std::fprintf(
            stderr,
            "%llu of %llu files not restored as they were (backup ok %d, %d to download, %d problems)\n",
            static_cast<unsigned long long>(mismatched), static_cast<unsigned long long>(corpus.files),
            static_cast<int>(state.counters["c_backup_ok"]),
            static_cast<int>(state.counters["c_download_items"]),
            static_cast<int>(state.counters["c_problems"]));
    ok = ok && mismatched == 0;
    if (!ok)
        state.SkipWithError("Corvane did not restore every file as it was");
    report(state, "c_", corvane, corpus);
    state.counters["files"] = static_cast<double>(corpus.files);
    state.counters["MB"] = static_cast<double>(corpus.bytes) / 1e6;
    if (!othersFirst)
        others();
    if (state.counters.count("r_seconds")) {
        const double restic = state.counters["r_seconds"];
        state.counters["time_c_to_r"] = corvane.wall / restic;
        // The target: at most 1.5 times restic's time, both measured in this run.
        state.counters["target_met"] = corvane.wall <= 1.5 * restic ? 1 : 0;
    }
    if (state.counters.count("r_backup_seconds") && state.counters["r_backup_seconds"] > 0) {
        const double resticBackup = state.counters["r_backup_seconds"];
        state.counters["backup_c_to_r"] = state.counters["c_backup_seconds"] / resticBackup;
        if (state.counters.count("c_backup_to_buddy_seconds"))
            state.counters["backup_to_buddy_c_to_r"] =
                state.counters["c_backup_to_buddy_seconds"] / resticBackup;
    }
    if (state.counters.count("b_seconds"))
        state.counters["time_c_to_b"] = corvane.wall / state.counters["b_seconds"];
    state.counters["load_1min"] = loadAverage();
    removeTree(folder.path());
}

void BM_RestoreFromDisk(benchmark::State& state) {
    const uint64_t megabytes = envNumber("CORVANE_BENCH_MIXED_MB", 412);
    for (auto _ : state) {
        if (megabytes == 0) {
            state.SkipWithError("left out (CORVANE_BENCH_MIXED_MB=0)");
            break;
        }
        static int rounds = firstRound();
        restoreFrom(
            state, rounds, [&](const fs::path& root) { return makeMixed(root, megabytes * 1000 * 1000); },
            false);
    }
}
BENCHMARK(BM_RestoreFromDisk)->Iterations(1)->Unit(benchmark::kSecond);

// Many small files, where the cost of each file (its writes, flushes and records) is the time.
void BM_RestoreSmallFilesFromDisk(benchmark::State& state) {
    const uint64_t count = envNumber("CORVANE_BENCH_RESTORE_FILES", 10000);
    for (auto _ : state) {
        if (count == 0) {
            state.SkipWithError("left out (CORVANE_BENCH_RESTORE_FILES=0)");
            break;
        }
        static int rounds = firstRound();
        restoreFrom(
            state, rounds, [&](const fs::path& root) { return makeSmallFiles(root, count); }, false);
    }
}
BENCHMARK(BM_RestoreSmallFilesFromDisk)->Iterations(1)->Unit(benchmark::kSecond);

// A real tree: Debian's Linux source, backed up to the disk location and restored from it (or from
// a buddy) on an empty archive, as on a new computer.
void restoreLinuxTree(benchmark::State& state, int& rounds, bool fromBuddy) {
    for (auto _ : state) {
        if (envNumber("CORVANE_BENCH_LINUX", 1) == 0) {
            state.SkipWithError("left out (CORVANE_BENCH_LINUX=0)");
            break;
        }
        const Corpus tree = linuxSourceTree();
        if (tree.files == 0) {
            state.SkipWithError("no linux-source-6.1 (scripts/install-deps.sh installs it)");
            break;
        }
        restoreFrom(
            state, rounds, [&](const fs::path&) { return tree; }, fromBuddy);
    }
}

void BM_RestoreLinuxTreeFromDisk(benchmark::State& state) {
    static int rounds = firstRound();
    restoreLinuxTree(state, rounds, false);
}
BENCHMARK(BM_RestoreLinuxTreeFromDisk)->Iterations(1)->Unit(benchmark::kSecond);

// The same tree restored from a buddy alone, the buddy a second installation in its own process on
// loopback, by a computer that learns from the buddy which chunks it holds.
void BM_RestoreLinuxTreeFromBuddy(benchmark::State& state) {
    static int rounds = firstRound();
    restoreLinuxTree(state, rounds, true);
}
BENCHMARK(BM_RestoreLinuxTreeFromBuddy)->Iterations(1)->Unit(benchmark::kSecond);

// The mixed corpus restored from a buddy alone, as the tree.
void BM_RestoreFromBuddy(benchmark::State& state) {
    const uint64_t megabytes = envNumber("CORVANE_BENCH_MIXED_MB", 412);
    for (auto _ : state) {
        if (megabytes == 0) {
            state.SkipWithError("left out (CORVANE_BENCH_MIXED_MB=0)");
            break;
        }
        static int rounds = firstRound();
        restoreFrom(
            state, rounds, [&](const fs::path& root) { return makeMixed(root, megabytes * 1000 * 1000); },
            true);
    }
}
BENCHMARK(BM_RestoreFromBuddy)->Iterations(1)->Unit(benchmark::kSecond);

// ---- status answers

class QuietFS : public BackupSets::IFSInteraction {
public:
    void watchDirectory(const FilePath&, bool) override {}
    void deleteBackups(BackupSets*, std::vector<FilePath>&, std::vector<FilePath>&,
                       ActivityAndProgressCallback*) override {}
    void scanDirectory(const FilePath&) override {}
    void checkFile(const FilePath&) override {}
    bool hasIgnoredExtension(const FilePath&) override { return false; }
    bool includeHiddenSystemItem(const FilePath&) override { return true; }
    bool hasBackupsOfFile(const FilePath&) override { return false; }
    bool hasBackupsInDirectory(const FilePath&) override { return false; }
    void scheduleSerialise() override {}
};

std::string statusRequest(const fs::path& path) {
    const std::wstring text = FilePath(path.string()).getOSPath() + L'\0';
    std::string payload;
    for (wchar_t c : text) {
        const uint32_t point = static_cast<uint32_t>(c);
        const auto unit = [&payload](uint32_t value) {
            payload.push_back(static_cast<char>(value & 0xFF));
            payload.push_back(static_cast<char>(value >> 8));
        };
        if (point >= 0x10000) {
            unit(0xD800 + ((point - 0x10000) >> 10));
            unit(0xDC00 + ((point - 0x10000) & 0x3FF));
        } else {
            unit(point);
        }
    }
    std::string request(1, '\0');
    const uint32_t length = static_cast<uint32_t>(payload.size());
    for (int i = 0; i < 4; ++i)
        request.push_back(static_cast<char>((length >> (8 * i)) & 0xFF));
    return request + payload;
}

int connectTo(const std::string& path) {
    int descriptor = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (connect(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(descriptor);
        return -1;
    }
    return descriptor;
}

bool readAll(int descriptor, char* buffer, size_t count) {
    for (size_t done = 0; done < count;) {
        const ssize_t got = recv(descriptor, buffer + done, count - done, 0);
        if (got <= 0)
            return false;
        done += static_cast<size_t>(got);
    }
    return true;
}

// Asks every request in turn over one connection; the answers per second, 0 on a failure. The
// replies are counted by value.
double answersPerSecond(int descriptor, const std::vector<std::string>& requests,
                        std::vector<uint64_t>& replies) {
    const auto start = Clock::now();
    for (const std::string& request : requests) {
        unsigned char reply = 0;
        if (send(descriptor, request.data(), request.size(), MSG_NOSIGNAL) !=
                static_cast<ssize_t>(request.size()) ||
            recv(descriptor, &reply, 1, MSG_WAITALL) != 1)
            return 0;
        ++replies[reply < replies.size() ? reply : replies.size() - 1];
    }
    return static_cast<double>(requests.size()) / seconds(start);
}

// The same kind of socket and the same requests, answered without looking anything up.
class EchoServer {
public:
    explicit EchoServer(const std::string& path) : path(path) {
        listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        ok = bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
             listen(listener, 4) == 0;
        serving = std::thread([this] {
            const int connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0)
                return;
            std::string payload;
            for (char header[5]; readAll(connection, header, 5);) {
                uint32_t length = 0;
                std::memcpy(&length, header + 1, 4);
                payload.resize(length);
                if (!readAll(connection, payload.data(), length))
                    break;
                const char reply = 1;
                if (send(connection, &reply, 1, MSG_NOSIGNAL) != 1)
                    break;
            }
            close(connection);
        });
    }
    ~EchoServer() {
        shutdown(listener, SHUT_RDWR);
        serving.join();
        close(listener);
        unlink(path.c_str());
    }
    std::string path;
    int listener = -1;
    bool ok = false;
    std::thread serving;
};

void BM_StatusAnswers(benchmark::State& state) {
    const uint64_t count = envNumber("CORVANE_BENCH_STATUS_FILES", 100000);
    for (auto _ : state) {
        if (count == 0) {
            state.SkipWithError("left out (CORVANE_BENCH_STATUS_FILES=0)");
            break;
        }
        Program program;
        Testing::WatchedFilesDatabase database;
        Testing::TempDir folder;
        const fs::path root = folder.path() / "tree";
        std::vector<std::string> requests;
        {
            // Recorded 500 files to a transaction, the folder counts written once per transaction,
            // as the snapshotter's scans record them.
            Databases::TransactionScope batch;
            std::unique_ptr<DirectoryStatus::BatchScope> counts;
            for (uint64_t n = 0; n < count; ++n) {
                if (n % 100 == 0)
                    fs::create_directories(root / numbered("g", n / 10000) / numbered("d", n / 100));
                if (n % 500 == 0) {
                    counts.reset();
                    batch.close();
                    batch = Databases::getMainDatabase().beginTransaction(false);
                    counts = std::make_unique<DirectoryStatus::BatchScope>();
                }
                const fs::path file =
                    root / numbered("g", n / 10000) / numbered("d", n / 100) / numbered("f", n);
                std::ofstream(file) << "x";
                // A quarter of the files are not recorded yet.
                if (n % 4 != 3)
                    WatchedFile::insert(FilePath(file.string()), TimeStamp(1000),
                                        static_cast<BackedUpLevel>(n % 4), WatchedFile::RS_LIVE);
                requests.push_back(statusRequest(file));
            }
            counts.reset();
            batch.close();
        }
        QuietFS fs;
        BackupSets sets(&fs);
        BackupSets::Changes changes = sets.makeChanges();
        changes.addDir(FilePath(root.string()));
        changes.applyChanges(false, nullptr);

        setenv("XDG_RUNTIME_DIR", folder.str().c_str(), 1);
        std::vector<uint64_t> replies(5, 0);
        double service = 0;
        {
            LocalService local(LocalService::Services{&sets, nullptr});
            local.start();
            int client = -1;
            for (int attempt = 0; attempt < 5000 && client < 0; ++attempt) {
                client = connectTo(Platform::getPipePath().toUTF8());
                if (client < 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            if (client >= 0) {
                service = answersPerSecond(client, requests, replies);
                close(client);
            }
            local.stop();
        }
        std::vector<uint64_t> echoReplies(5, 0);
        double echo = 0;
        {
            EchoServer server((folder.path() / "echo").string());
            const int client = server.ok ? connectTo(server.path) : -1;
            if (client >= 0) {
                echo = answersPerSecond(client, requests, echoReplies);
                close(client);
            }
        }
        // Levels 0, 1 and 2 answer 3, 2 and 1; the unrecorded quarter answers 3.
        const uint64_t quarter = count / 4;
        if (service == 0 || echo == 0 || replies[0] != 0 || replies[1] < quarter || replies[2] < quarter ||
            replies[3] < quarter)
            state.SkipWithError("the service or the echo server did not answer every request as expected");
        state.counters["files"] = static_cast<double>(count);
        state.counters["service_answers_per_s"] = service;
        state.counters["echo_answers_per_s"] = echo;
        state.counters["service_to_echo"] = echo > 0 ? service / echo : 0;
        // The target: at least a tenth of the echo server's rate.
        state.counters["target_met"] = echo > 0 && service >= 0.1 * echo ? 1 : 0;
        state.counters["load_1min"] = loadAverage();
        state.counters["peak_mb"] = peakRssMb();
    }
}
BENCHMARK(BM_StatusAnswers)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace

int main(int argc, char** argv) {
    if (std::getenv("CORVANE_BENCH_BUDDY_SERVE"))
        return serveAsBuddy();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
