#pragma once
// What the backup benchmarks share: the two corpora made from a fixed seed (a mixed one of random
// bytes, text and source-like files from 1 KB to 50 MB, and one of many small files), the run of
// an outside program with its own time and peak memory, Debian's restic and borg on the same
// folder, and a quick removal of the trees a run leaves.

#include "BenchMeasures.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace Velmora::Bench {

namespace fs = std::filesystem;

inline constexpr uint64_t SEED = 20261215;

inline uint64_t envNumber(const char* name, uint64_t fallback) {
    const char* text = std::getenv(name);
    return text && *text ? std::strtoull(text, nullptr, 10) : fallback;
}

// prefix + n, built without the "literal" + std::string pattern that trips gcc's overlap warning.
inline std::string numbered(const char* prefix, uint64_t n) {
    std::string name = prefix;
    name.append(std::to_string(n));
    return name;
}

// ---- corpora

inline const char* const WORDS[] = {
    "backup", "version", "chunk", "file",  "the",   "of",    "and",    "int",    "return", "struct", "const",
    "for",    "while",   "if",    "else",  "value", "index", "string", "vector", "data",   "folder", "time",
    "size",   "count",   "read",  "write", "open",  "close", "error",  "class",  "public", "void"};

// Text or source-like lines, of the given length.
inline void writeText(std::ofstream& out, uint64_t length, std::mt19937_64& random, bool source) {
    std::string line;
    uint64_t written = 0;
    uint64_t number = random();
    while (written < length) {
        line.clear();
        if (source)
            line.append(std::string(4 * (random() % 4), ' '));
        const int words = 4 + static_cast<int>(random() % 10);
        for (int w = 0; w < words; ++w) {
            line.append(WORDS[random() % (sizeof WORDS / sizeof *WORDS)]);
            if (random() % 7 == 0)
                line.append(std::to_string(number++ % 100000));
            line.push_back(source && w + 1 == words ? ';' : ' ');
        }
        line.push_back('\n');
        const uint64_t take = std::min<uint64_t>(line.size(), length - written);
        out.write(line.data(), static_cast<std::streamsize>(take));
        written += take;
    }
}

inline void writeRandom(std::ofstream& out, uint64_t length, std::mt19937_64& random) {
    std::vector<uint64_t> block(8192);
    uint64_t written = 0;
    while (written < length) {
        for (uint64_t& word : block)
            word = random();
        const uint64_t take = std::min<uint64_t>(block.size() * 8, length - written);
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(take));
        written += take;
    }
}

struct Corpus {
    fs::path root;
    uint64_t files = 0;
    uint64_t bytes = 0;
    // As plain strings: a path object keeps each of its components as a path of its own, which
    // for a few hundred thousand files would weigh more than the program being measured.
    std::vector<std::string> paths;
};

// Every corpus is on the disk before anything is timed. The disk location syncs its file system,
// which here is the corpus's too: the first program to back the corpus up would otherwise also
// write out what the corpus maker left in the page cache, and the program that runs after it
// would not.
inline void settle() {
    ::sync();
}

// Sizes spread evenly over the logarithm from 1 KB to 50 MB until the total is reached; random
// bytes while they are below 40 % of what was written, else text or source.
inline Corpus makeMixed(const fs::path& root, uint64_t totalBytes) {
    Corpus corpus;
    corpus.root = root;
    std::mt19937_64 random(SEED);
    uint64_t randomBytes = 0;
    std::uniform_real_distribution<double> exponent(std::log(1024.0), std::log(50.0 * 1024 * 1024));
    for (uint64_t n = 0; corpus.bytes < totalBytes; ++n) {
        uint64_t size = static_cast<uint64_t>(std::exp(exponent(random)));
        size = std::min(size, totalBytes - corpus.bytes);
        const bool randomKind = randomBytes < corpus.bytes * 2 / 5;
        const fs::path folder = root / numbered("d", n % 8);
        fs::create_directories(folder);
        const fs::path file = folder / (numbered("file", n) + (randomKind ? ".bin"
                                                               : n % 2    ? ".cpp"
                                                                          : ".txt"));
        std::ofstream out(file, std::ios::binary);
        if (randomKind) {
            writeRandom(out, size, random);
            randomBytes += size;
        } else {
            writeText(out, size, random, n % 2 == 1);
        }
        corpus.paths.push_back(file.string());
        corpus.bytes += size;
        ++corpus.files;
    }
    settle();
    return corpus;
}

inline Corpus makeSmallFiles(const fs::path& root, uint64_t files) {
    Corpus corpus;
    corpus.root = root;
    std::mt19937_64 random(SEED + 1);
    const uint64_t folders = std::max<uint64_t>(1, std::min<uint64_t>(1000, files / 10));
    for (uint64_t n = 0; n < files; ++n) {
        const uint64_t folder = n % folders;
        const fs::path file = root / numbered("g", folder / 100) / numbered("f", folder % 100) /
                              (numbered("file", n) + (n % 3 ? ".txt" : ".cpp"));
        if (n < folders)
            fs::create_directories(file.parent_path());
        const uint64_t size = 1024 + random() % (7 * 1024 + 1);
        std::ofstream out(file, std::ios::binary);
        writeText(out, size, random, n % 3 == 0);
        corpus.paths.push_back(file.string());
        corpus.bytes += size;
        ++corpus.files;
    }
    settle();
    return corpus;
}

// Debian's linux-source-6.1 (scripts/install-deps.sh installs it with the other benchmark
// packages): unpacked once into the benchmarks' cache (CORVANE_BENCH_CACHE, default
// /var/tmp/corvane-bench-cache), with its links and hidden files and folders removed, as the program
// skips them, and kept there for later runs. Only read by a run. Empty (no files) when the tarball
// is missing or cannot be unpacked.
inline Corpus linuxSourceTree() {
    Corpus corpus;
    const fs::path tarball = "/usr/src/linux-source-6.1.tar.xz";
    if (!fs::exists(tarball))
        return corpus;
    // Not below a hidden folder (such as ~/.cache): the program would skip the whole tree.
    const char* cacheSetting = std::getenv("CORVANE_BENCH_CACHE");
    const fs::path cache =
        cacheSetting && *cacheSetting ? fs::path(cacheSetting) : fs::path("/var/tmp/corvane-bench-cache");
    const fs::path tree = cache / "linux-source-6.1";
    // Beside the tree, not in it: a hidden file in it would be part of the corpus.
    const fs::path ready = cache / "linux-source-6.1.ready";
    if (!fs::exists(ready)) {
        std::error_code ignored;
        fs::remove_all(tree, ignored);
        fs::create_directories(cache);
        const std::string command = "tar -xJf '" + tarball.string() + "' -C '" + cache.string() + "'";
        if (std::system(command.c_str()) != 0 || !fs::is_directory(tree))
            return corpus;
        std::vector<fs::path> unwanted;
        for (auto entry = fs::recursive_directory_iterator(tree); entry != fs::recursive_directory_iterator();
             ++entry) {
            const std::string name = entry->path().filename().string();
            if (entry->is_symlink() || (!name.empty() && name[0] == '.')) {
                unwanted.push_back(entry->path());
                if (entry->is_directory() && !entry->is_symlink())
                    entry.disable_recursion_pending();
            }
        }
        for (const fs::path& path : unwanted)
            fs::remove_all(path, ignored);
        std::ofstream(ready) << unwanted.size() << " links and hidden entries removed\n";
    }
    corpus.root = tree;
    for (const auto& entry : fs::recursive_directory_iterator(tree))
        if (entry.is_regular_file() && !entry.is_symlink()) {
            corpus.paths.push_back(entry.path().string());
            corpus.bytes += entry.file_size();
            ++corpus.files;
        }
    settle();
    return corpus;
}

// ---- measures

struct Usage {
    // stolen: the machine's processor time taken by its host meanwhile, over all its processors.
    double wall = 0, cpu = 0, peakMb = 0, stolen = 0;
    // What the work itself caused to be written to the storage (its own processes' counts, not the
    // whole machine's): megabytes; negative when the kernel does not tell.
    double writtenMb = -1;
};

// The bytes this process has caused to be written to the storage so far, less those of files
// deleted or truncated before they were written ("write_bytes" less "cancelled_write_bytes" of
// /proc/self/io); negative when the kernel does not keep the count.
inline double ownWrittenMb() {
    std::ifstream in("/proc/self/io");
    double written = -1, cancelled = 0;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("write_bytes:", 0) == 0)
            written = std::strtod(line.c_str() + 12, nullptr);
        else if (line.rfind("cancelled_write_bytes:", 0) == 0)
            cancelled = std::strtod(line.c_str() + 22, nullptr);
    }
    return written < 0 ? -1 : (written - cancelled) / 1e6;
}

inline double childCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    const auto of = [](const timeval& time) { return static_cast<double>(time.tv_sec) + time.tv_usec / 1e6; };
    return of(usage.ru_utime) + of(usage.ru_stime);
}

// Runs the program with the arguments, output discarded, in the given folder (this one when
// empty); its wall and CPU time, peak memory and the time the host took from the machine.
inline Usage runProgram(const std::vector<std::string>& arguments, bool& ok, const fs::path& folder = {}) {
    std::vector<char*> argv;
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (!folder.empty())
        posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    const auto start = Clock::now();
    const double stolenBefore = machineStolenSeconds();
    pid_t child = 0;
    ok = posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    Usage usage;
    if (!ok)
        return usage;
    // The child's own peak: its resident high-water mark, read while it runs (the peak that the
    // kernel reports at its end also counts this process's memory, which a spawned child shares
    // until its exec).
    const std::string status = "/proc/" + std::to_string(child) + "/status";
    int exitStatus = 0;
    rusage resources{};
    double peakKb = 0;
    for (;;) {
        const pid_t ended = wait4(child, &exitStatus, WNOHANG, &resources);
        if (ended != 0) {
            ok = ended == child && WIFEXITED(exitStatus) && WEXITSTATUS(exitStatus) == 0;
            break;
        }
        std::ifstream in(status);
        for (std::string line; std::getline(in, line);)
            if (line.rfind("VmHWM:", 0) == 0)
                peakKb = std::max(peakKb, std::strtod(line.c_str() + 6, nullptr));
        usleep(20000);
    }
    usage.wall = seconds(start);
    usage.stolen = machineStolenSeconds() - stolenBefore;
    const auto of = [](const timeval& time) { return static_cast<double>(time.tv_sec) + time.tv_usec / 1e6; };
    usage.cpu = of(resources.ru_utime) + of(resources.ru_stime);
    usage.peakMb = peakKb / 1024.0;
    // Blocks of 512 bytes the child caused to be written.
    usage.writtenMb = static_cast<double>(resources.ru_oublock) * 512 / 1e6;
    return usage;
}

inline void report(benchmark::State& state, const char* prefix, const Usage& usage, const Corpus& corpus) {
    const std::string p = prefix;
    state.counters[p + "seconds"] = usage.wall;
    state.counters[p + "MB_per_s"] = static_cast<double>(corpus.bytes) / 1e6 / usage.wall;
    state.counters[p + "files_per_s"] = static_cast<double>(corpus.files) / usage.wall;
    state.counters[p + "cpu_s"] = usage.cpu;
    state.counters[p + "peak_mb"] = usage.peakMb;
    state.counters[p + "stolen_s"] = usage.stolen;
    if (usage.writtenMb >= 0) {
        state.counters[p + "own_written_mb"] = usage.writtenMb;
        state.counters[p + "own_written_to_corpus"] =
            usage.writtenMb * 1e6 / static_cast<double>(corpus.bytes);
    }
}

// The restic side: a fresh repository in the folder, a backup of the corpus and a restore of it.
struct Restic {
    fs::path repository;
    bool enabled = envNumber("CORVANE_BENCH_NO_RESTIC", 0) == 0;
    explicit Restic(const fs::path& folder) : repository(folder / "restic-repo") {
        setenv("RESTIC_PASSWORD", "bench-password", 1);
        setenv("RESTIC_CACHE_DIR", (folder / "restic-cache").c_str(), 1);
    }
    bool init() {
        bool ok = false;
        runProgram({"restic", "-q", "init", "--repo", repository.string()}, ok);
        return ok;
    }
    Usage backup(const fs::path& root, bool& ok) {
        return runProgram({"restic", "-q", "backup", "--repo", repository.string(), root.string()}, ok);
    }
    Usage restore(const fs::path& target, bool& ok) {
        return runProgram(
            {"restic", "-q", "restore", "latest", "--repo", repository.string(), "--target", target.string()},
            ok);
    }
};

// borg (Debian's borgbackup) beside restic: a fresh repository, encrypted with a key kept in it
// as a user sets it up, backups named in turn, and an extract of the last one. Its cache,
// security and configuration folders are kept in the run's folder.
struct Borg {
    fs::path repository;
    bool enabled = envNumber("CORVANE_BENCH_NO_BORG", 0) == 0;
    unsigned archives = 0;
    explicit Borg(const fs::path& folder) : repository(folder / "borg-repo") {
        setenv("BORG_PASSPHRASE", "bench-password", 1);
        setenv("BORG_BASE_DIR", (folder / "borg-base").c_str(), 1);
    }
    bool init() {
        bool ok = false;
        runProgram({"borg", "init", "--encryption=repokey", repository.string()}, ok);
        return ok;
    }
    Usage backup(const fs::path& root, bool& ok) {
        bool done = false;
        const Usage usage = runProgram(
            {"borg", "create", repository.string() + "::" + numbered("backup", ++archives), root.string()},
            done);
        ok = ok && done;
        return usage;
    }
    // Into the target folder, made first, below which the backed-up tree appears at its full path.
    Usage restore(const fs::path& target, bool& ok) {
        fs::create_directories(target);
        bool done = false;
        const Usage usage = runProgram(
            {"borg", "extract", repository.string() + "::" + numbered("backup", archives)}, done, target);
        ok = ok && done;
        return usage;
    }
};

// ---- removal

// Removes the tree below and with the folder, quickly: entries are removed relative to their
// folder's open descriptor (no path looked up again per file), folders are shared out to
// threads, and the emptied folders go last, deepest first. Links are removed, never followed.
// Whatever cannot be removed is left; std::filesystem's removal then has its turn.
inline void removeTree(const fs::path& root, unsigned threads = std::thread::hardware_concurrency()) {
    struct Folder {
        std::string path;
        size_t depth;
    };
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Folder> queue;
    std::vector<Folder> found;
    unsigned busy = 0;
    struct stat info;
    if (lstat(root.c_str(), &info) != 0)
        return;
    if (!S_ISDIR(info.st_mode)) {
        unlink(root.c_str());
        return;
    }
    queue.push_back(Folder{root.string(), 0});
    const auto work = [&] {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            changed.wait(lock, [&] { return !queue.empty() || busy == 0; });
            if (queue.empty())
                return;
            Folder folder = std::move(queue.front());
            queue.pop_front();
            ++busy;
            lock.unlock();
            std::vector<Folder> below;
            const int descriptor = open(folder.path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (DIR* listing = descriptor >= 0 ? fdopendir(descriptor) : nullptr) {
                while (const dirent* entry = readdir(listing)) {
                    const std::string name = entry->d_name;
                    if (name == "." || name == "..")
                        continue;
                    bool isFolder = entry->d_type == DT_DIR;
                    if (entry->d_type == DT_UNKNOWN) {
                        struct stat entryInfo;
                        isFolder = fstatat(descriptor, name.c_str(), &entryInfo, AT_SYMLINK_NOFOLLOW) == 0 &&
                                   S_ISDIR(entryInfo.st_mode);
                    }
                    if (isFolder)
                        below.push_back(Folder{folder.path + "/" + name, folder.depth + 1});
                    else
                        unlinkat(descriptor, name.c_str(), 0);
                }
                closedir(listing);
            } else if (descriptor >= 0) {
                close(descriptor);
            }
            lock.lock();
            found.push_back(folder);
            for (Folder& next : below)
                queue.push_back(std::move(next));
            --busy;
            changed.notify_all();
        }
    };
    std::vector<std::thread> helpers;
    for (unsigned i = 1; i < std::max(1u, threads); ++i)
        helpers.emplace_back(work);
    work();
    for (std::thread& helper : helpers)
        helper.join();
    std::sort(found.begin(), found.end(), [](const Folder& a, const Folder& b) { return a.depth > b.depth; });
    for (const Folder& folder : found)
        rmdir(folder.path.c_str());
}

// Corvane's usage over the work the function does: wall, own and children's CPU, peak so far, and
// the time the host took from the machine meanwhile.
template <class Work> inline Usage measured(Work&& work) {
    const double cpuBefore = cpuSeconds() + childCpuSeconds();
    const double stolenBefore = machineStolenSeconds();
    const double writtenBefore = ownWrittenMb();
    const auto start = Clock::now();
    work();
    Usage usage;
    usage.wall = seconds(start);
    usage.stolen = machineStolenSeconds() - stolenBefore;
    usage.cpu = cpuSeconds() + childCpuSeconds() - cpuBefore;
    usage.peakMb = peakRssMb();
    const double writtenAfter = ownWrittenMb();
    if (writtenBefore >= 0 && writtenAfter >= 0)
        usage.writtenMb = writtenAfter - writtenBefore;
    return usage;
}

} // namespace Velmora::Bench
