// Archiving new versions as the snapshotter does, through FileArchiver::archiveNewVersion with
// the real database, the program folder's xdelta3 wrapper and the real tool, in one run:
//   - a 64 MiB file of random bytes (data that does not compress) as a first version,
//   - a 64 MiB text file as a first version,
//   - a second version of the random file with 1 % of it changed (a delta; the time includes
//     decoding the first version as its reference, as it does on the snapshotter's first delta),
// against copying the same 64 MiB file, with copy_file_range and with a 1 MiB-buffer copy, as
// the baseline. The text's stored size is also compared with what xdelta3 stores with its
// default settings.
//
// Counters: <case>_MBps (MB = 10^6 bytes of the watched file per second), <case>_stored_bytes,
// <case>_ratio_to_copy (its rate over the copy_file_range copy's), and likewise against the
// buffer copy; text_vs_default (stored size over xdelta3's default).
// Hard flushes are off, as for the copies; the tool's run is at idle priority as always, so the
// figures depend on what else the machine runs (the load average is printed with them).
//
// Run: cmake --preset bench && cmake --build --preset bench && build/bench/bench/bench_archive

#include "BenchMeasures.h"
#include "archive/FileArchiver.h"
#include "platform/FileOperations.h"
#include "platform/Process.h"
#include "platform/Settings.h"
#include "streams/UniqueString.h"
#include "support/WatchedFilesDatabase.h"
#include "watch/Version.h"
#include "watch/WatchedFile.h"

#include <benchmark/benchmark.h>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace Velmora;
using namespace Velmora::Bench;
namespace fs = std::filesystem;

constexpr size_t SIZE = 64u << 20;

FilePath pathOf(const fs::path& path) {
    return FilePath(path.string());
}

void writeFile(const fs::path& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

std::string randomBytes(size_t size, uint64_t seed) {
    std::mt19937_64 generator(seed);
    std::string bytes(size, '\0');
    for (size_t i = 0; i + 8 <= size; i += 8) {
        uint64_t word = generator();
        std::memcpy(&bytes[i], &word, 8);
    }
    return bytes;
}

// Prose-like text: words of a 5,000-word vocabulary drawn with a skewed distribution, in lines.
std::string text(size_t size) {
    std::mt19937 generator(42);
    std::vector<std::string> words;
    std::uniform_int_distribution<int> length(2, 10), letter(0, 25);
    for (int i = 0; i < 5000; ++i) {
        std::string word;
        for (int n = length(generator); n > 0; --n)
            word += static_cast<char>('a' + letter(generator));
        words.push_back(word);
    }
    std::geometric_distribution<int> pick(0.002);
    std::uniform_int_distribution<int> lineLength(6, 16);
    std::string out;
    out.reserve(size + 200);
    while (out.size() < size) {
        for (int n = lineLength(generator); n > 0; --n) {
            out += words[static_cast<size_t>(pick(generator)) % words.size()];
            out += n > 1 ? ' ' : '\n';
        }
    }
    out.resize(size);
    return out;
}

double copyFileRange(const fs::path& from, const fs::path& to) {
    fs::remove(to);
    auto start = Clock::now();
    int in = open(from.c_str(), O_RDONLY), out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    off_t left = static_cast<off_t>(fs::file_size(from));
    while (left > 0) {
        ssize_t n = copy_file_range(in, nullptr, out, nullptr, static_cast<size_t>(left), 0);
        if (n <= 0)
            throw std::runtime_error("copy_file_range failed");
        left -= n;
    }
    close(in);
    close(out);
    return seconds(start);
}

double bufferCopy(const fs::path& from, const fs::path& to) {
    fs::remove(to);
    std::vector<char> buffer(1u << 20);
    auto start = Clock::now();
    int in = open(from.c_str(), O_RDONLY), out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    for (ssize_t n; (n = read(in, buffer.data(), buffer.size())) > 0;)
        if (write(out, buffer.data(), static_cast<size_t>(n)) != n)
            throw std::runtime_error("write failed");
    close(in);
    close(out);
    return seconds(start);
}

// The best of three: the page cache and the machine's other work make single runs noisy.
template <class F> double best(F run) {
    double result = run();
    for (int i = 0; i < 2; ++i)
        result = std::min(result, run());
    return result;
}

void BM_ArchiveNewVersion(benchmark::State& state) {
    for (auto _ : state) {
        Testing::WatchedFilesDatabase db;
        const fs::path root = db.folder().path();
        for (const char* folder : {"MyFiles", "DecompCache", "Temp", "files"})
            fs::create_directories(root / folder);
        MY_FILES_DIR = pathOf(root / "MyFiles");
        DECOMP_CACHE = pathOf(root / "DecompCache");
        TEMP_DIR = pathOf(root / "Temp");
        DATA_ROOT_DIR = pathOf(root);
        BIN_DIR = FilePath(CORVANE_BENCH_BIN_DIR);
        ALLOW_HARD_FLUSHES = true; // the program's default
        uint32_t counter = 0;
        setUniqueStringSource([&counter] { return generateUniqueString(counter); });

        const fs::path randomFile = root / "files" / "random.bin", textFile = root / "files" / "text.txt";
        std::string random = randomBytes(SIZE, 1);
        writeFile(randomFile, random);
        writeFile(textFile, text(SIZE));

        const double cfr = best([&] { return copyFileRange(randomFile, root / "copy"); });
        const double buffered = best([&] { return bufferCopy(randomFile, root / "copy"); });

        FileArchiver archive;
        auto archiveOnce = [&](const fs::path& file, int64_t run, double& secondsTaken) {
            WatchedFile watched =
                WatchedFile::insert(pathOf(file), TimeStamp(run), BL_NOT, WatchedFile::RS_LIVE);
            auto start = Clock::now();
            Version version = archive.archiveNewVersion(watched);
            secondsTaken = seconds(start);
            return version;
        };
        // Each first version in a run of its own, the best of five (of two for the slow text):
        // the tool runs at idle priority, so other work on the machine shows in single runs.
        double randomSeconds = 1e9, textSeconds = 1e9, deltaSeconds = 1e9;
        uint64_t randomStored = 0, textStored = 0, deltaStored = 0;
        for (int attempt = 0; attempt < 5; ++attempt) {
            double taken;
            Version v = archiveOnce(randomFile, 1000 + attempt, taken);
            randomSeconds = std::min(randomSeconds, taken);
            randomStored = v.getFileDataSize();
            if (attempt < 2) {
                v = archiveOnce(textFile, 2000 + attempt, taken);
                textSeconds = std::min(textSeconds, taken);
                textStored = v.getFileDataSize();
            }
        }
        // The second version of a random file with 1 % changed: 64 blocks of 10,486 bytes.
        for (int attempt = 0; attempt < 3; ++attempt) {
            std::string changed = random;
            writeFile(randomFile, random);
            WatchedFile watched = WatchedFile::insert(pathOf(randomFile), TimeStamp(3000 + attempt), BL_NOT,
                                                      WatchedFile::RS_LIVE);
            archive.archiveNewVersion(watched);
            for (size_t block = 0; block < 64; ++block) {
                const std::string patch = randomBytes(10486, 100 + attempt * 64 + block);
                changed.replace(block * (SIZE / 64) + 4096, patch.size(), patch);
            }
            writeFile(randomFile, changed);
            auto start = Clock::now();
            Version v = archive.archiveNewVersion(watched);
            deltaSeconds = std::min(deltaSeconds, seconds(start));
            deltaStored = v.getFileDataSize();
        }

        // What xdelta3 stores for the text with its defaults.
        const fs::path defaultOut = root / "default.xd";
        Platform::runProcess(std::vector<std::wstring>{L"/usr/bin/xdelta3", L"-A=", L"-f", L"-D",
                                                       pathOf(textFile), pathOf(defaultOut)},
                             PRIORITY_NORMAL);
        const double defaultSize = static_cast<double>(fs::file_size(defaultOut));

        const double mb = static_cast<double>(SIZE) / 1e6;
        state.counters["copy_file_range_MBps"] = mb / cfr;
        state.counters["buffer_copy_MBps"] = mb / buffered;
        auto report = [&](const std::string& name, double secondsTaken, uint64_t stored) {
            state.counters[name + "_MBps"] = mb / secondsTaken;
            state.counters[name + "_stored_bytes"] = static_cast<double>(stored);
            state.counters[name + "_ratio_to_copy"] = cfr / secondsTaken;
            state.counters[name + "_ratio_to_buffer_copy"] = buffered / secondsTaken;
        };
        report("incompressible", randomSeconds, randomStored);
        report("text", textSeconds, textStored);
        report("delta_1pct", deltaSeconds, deltaStored);
        state.counters["text_default_stored_bytes"] = defaultSize;
        state.counters["text_vs_default"] = static_cast<double>(textStored) / defaultSize;
        setUniqueStringSource(nullptr);
    }
}
BENCHMARK(BM_ArchiveNewVersion)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace
