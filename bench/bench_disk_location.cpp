// Writing one backup batch to a disk location's chunk files with the flush to the disk that the
// location asks for: a full batch of 25 chunks of 2 MiB (the 50 MiB batch limit) and a batch of
// 150 small chunks of 32 KiB (the chunk-count limit). Each run writes into a fresh folder under
// CORVANE_BENCH_DIR (default /var/tmp), which should be on a real disk: on a tmpfs a flush costs
// nothing.
//
// Run: cmake --preset bench && cmake --build --preset bench && build/bench/bench/bench_disk_location

#include "locations/BackupStorageUsingFileSystem.h"
#include "platform/Settings.h"
#include "runtime/SettingsLoader.h"
#include "streams/MemoryStreams.h"
#include "streams/UniqueString.h"

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

using namespace Velmora;

namespace {

class Root : public IStorageRootDir {
public:
    explicit Root(FilePath root) : root(std::move(root)) {}
    FilePath getRootDir() const override { return root; }

private:
    FilePath root;
};

std::string randomBytes(size_t size) {
    std::mt19937 generator(7);
    std::string data(size, '\0');
    for (char& c : data)
        c = static_cast<char>(generator());
    return data;
}

void writeBatch(benchmark::State& state, size_t chunks, size_t chunkSize) {
    Settings::setDefaultSettings();
    uint32_t counter = 0;
    setUniqueStringSource([&counter] { return generateUniqueString(counter); });
    const char* base = std::getenv("CORVANE_BENCH_DIR");
    const std::filesystem::path folder = std::filesystem::path(base ? base : "/var/tmp") /
                                         ("corvane-bench-disk-" + std::to_string(::getpid()));
    const std::string payload = randomBytes(chunkSize);
    for (auto _ : state) {
        state.PauseTiming();
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        Root root{FilePath(folder.string())};
        BackupStorageUsingFileSystem storage(true, &root);
        std::vector<std::unique_ptr<InputStream>> owned;
        std::vector<InputStream*> streams;
        for (size_t i = 0; i < chunks; ++i) {
            owned.push_back(std::make_unique<MemoryInputStream>(payload));
            streams.push_back(owned.back().get());
        }
        state.ResumeTiming();
        benchmark::DoNotOptimize(storage.writeBackupFiles(streams, nullptr));
    }
    std::filesystem::remove_all(folder);
    setUniqueStringSource(nullptr);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * chunks * chunkSize));
    state.counters["files"] = static_cast<double>(chunks);
}

void BM_FullBatch(benchmark::State& state) {
    writeBatch(state, 25, 2097152);
}
void BM_SmallChunkBatch(benchmark::State& state) {
    writeBatch(state, 150, 32768);
}

} // namespace

BENCHMARK(BM_FullBatch)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_SmallChunkBatch)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
