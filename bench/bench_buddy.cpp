// Backing up 200 MiB of 2 MiB chunks (one version of a file of random bytes) to a buddy: a
// second installation's buddy server on loopback in the same process, over a session that is
// encrypted, authenticated before every request, the chunks encrypted, signed, verified and
// stored in the buddy's share in one transaction per batch; and, in the same run, the same chunks
// to a disk location. Batches follow the location's own limits, as the backup manager sends them.
//
// Counters: buddy_MBps and disk_MBps (MB = 10^6 bytes of chunk data per second), buddy_to_disk
// (their ratio; target >= 0.5), target_met (1 when it is reached), the CPU seconds per 100 MB of
// each (all threads of the process: the buddy's figure holds the client and the server) and the
// load average of the machine.
//
// Run (from any folder): cmake --preset bench && cmake --build --preset bench &&
// build/bench/bench/bench_buddy --benchmark_repetitions=4
//
// Profiling the buddy's part alone: with CORVANE_BENCH_PERF_CTL and CORVANE_BENCH_PERF_ACK naming
// the two fifos of `perf record --control=fifo:CTL,ACK -D -1`, the recording runs only while the
// chunks go to the buddy.

#include "BenchBuddyParts.h"
#include "BenchMeasures.h"
#include "archive/FileArchiver.h"
#include "locations/FileSystemLocation.h"
#include "network/BackupBuddy.h"
#include "network/BuddyProtocolServer.h"
#include "network/ServerPorts.h"
#include "platform/FileOperations.h"
#include "platform/Settings.h"
#include "streams/UniqueString.h"
#include "supernode/SpaceAllowances.h"
#include "support/FixtureUserKeys.h"
#include "support/WatchedFilesDatabase.h"
#include "watch/Chunk.h"
#include "watch/WatchedFile.h"

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace Velmora;
using namespace Velmora::Bench;
namespace fs = std::filesystem;

constexpr size_t SIZE = 200u << 20;

FilePath pathOf(const fs::path& path) {
    return FilePath(path.string());
}

// Tells a waiting `perf record --control` to start or stop recording, when the fifos are named.
void perfControl(const char* command) {
    const char* control = std::getenv("CORVANE_BENCH_PERF_CTL");
    const char* ack = std::getenv("CORVANE_BENCH_PERF_ACK");
    if (!control || !ack)
        return;
    const int out = ::open(control, O_WRONLY);
    const int in = ::open(ack, O_RDONLY);
    if (out >= 0 && in >= 0) {
        const std::string line = std::string(command) + "\n";
        if (::write(out, line.data(), line.size()) == static_cast<ssize_t>(line.size())) {
            char reply[8];
            [[maybe_unused]] const ssize_t n = ::read(in, reply, sizeof(reply));
        }
    }
    if (out >= 0)
        ::close(out);
    if (in >= 0)
        ::close(in);
}

// Every chunk once, in batches within the location's limits; the seconds it took.
double backUpAll(BackupLocation& location, const std::vector<Chunk>& chunks) {
    const auto start = Clock::now();
    if (!storeInBatches(location, chunks))
        throw std::runtime_error("a batch was not stored");
    return seconds(start);
}

void BM_BuddyAgainstDisk(benchmark::State& state) {
    for (auto _ : state) {
        Testing::WatchedFilesDatabase db;
        const fs::path root = db.folder().path();
        for (const char* folder : {"MyFiles", "DecompCache", "Temp", "Others", "files", "disk"})
            fs::create_directories(root / folder);
        MY_FILES_DIR = pathOf(root / "MyFiles");
        DECOMP_CACHE = pathOf(root / "DecompCache");
        TEMP_DIR = pathOf(root / "Temp");
        OTHER_PEOPLES_FILES_DIR = pathOf(root / "Others");
        DATA_ROOT_DIR = pathOf(root);
        BIN_DIR = FilePath(CORVANE_BENCH_BIN_DIR);
        ALLOW_HARD_FLUSHES = true; // the program's default
        // The fixture keys are found wherever the benchmark is started from.
        setenv("CORVANE_TEST_DATA", CORVANE_BENCH_TEST_DATA, 0);
        uint32_t counter = 0;
        setUniqueStringSource([&counter] { return generateUniqueString(counter); });
        Testing::FixtureUserKeys me("me", "owner");
        setUserKeys(&me);
        Allowances allowances;
        globalSpaceAllowances = &allowances;
        FileArchiver archive;
        archiver = &archive;

        // One version of 200 MiB of random bytes: 100 chunks of 2 MiB.
        const fs::path file = root / "files" / "random.bin";
        {
            std::mt19937_64 generator(1);
            std::string bytes(SIZE, '\0');
            for (size_t i = 0; i + 8 <= SIZE; i += 8) {
                uint64_t word = generator();
                std::memcpy(&bytes[i], &word, 8);
            }
            std::ofstream(file, std::ios::binary) << bytes;
        }
        WatchedFile watched =
            WatchedFile::insert(pathOf(file), TimeStamp(1000), BL_NOT, WatchedFile::RS_LIVE);
        archive.archiveNewVersion(watched);
        std::vector<Chunk> chunks;
        Chunk::getChunks(watched, 0, chunks);
        uint64_t total = 0;
        for (const Chunk& chunk : chunks)
            total += chunk.chunkSize;

        // The buddy: its server in this process, storing into this archive's share.
        Testing::FixtureUserKeys dave("dave", "other");
        dave.addBuddy("me", me.publicKey);
        BuddyAccount account(dave);
        BuddyProtocolServer::Services serving;
        serving.account = &account;
        serving.archive = &archive;
        LoopbackPorts ports;
        BuddyTCPServer server(&dave, ports, serving);
        server.threadStarter();
        const uint32_t port = server.getListeningPorts().at(0);
        BuddyServices services;
        services.user = &me;
        services.archive = &archive;
        RemoteObjectDetails details;
        details.id = UniqueID("dave");
        details.setPublicKey(dave.publicKey);
        details.localAddress = IPAddressesAndPorts({"127.0.0.1"}, {port});
        details.address = IPAddressMultiplePorts("127.0.0.1", {port});
        details.freeSharedSpace = 100000;
        BackupBuddy buddy(true, details, services);
        buddy.connect();
        const bool encrypted = ENCRYPT_PEER_TO_PEER;

        std::unique_ptr<FileSystemLocation> disk = FileSystemLocation::createNewInstance(
            BACKUP_LOCATION_FILE_SYSTEM, "me", pathOf(root / "disk"), "disk", false, false);
        disk->connect();

        const double cpuBefore = cpuSeconds();
        perfControl("enable");
        const double buddySeconds = backUpAll(buddy, chunks);
        perfControl("disable");
        const double cpuBetween = cpuSeconds();
        const double diskSeconds = backUpAll(*disk, chunks);
        const double cpuAfter = cpuSeconds();
        state.SetIterationTime(buddySeconds + diskSeconds);
        const double buddyRate = static_cast<double>(total) / 1e6 / buddySeconds;
        const double diskRate = static_cast<double>(total) / 1e6 / diskSeconds;
        state.counters["buddy_MBps"] = buddyRate;
        state.counters["disk_MBps"] = diskRate;
        state.counters["buddy_to_disk"] = buddyRate / diskRate;
        state.counters["target_met"] = buddyRate / diskRate >= 0.5 ? 1 : 0;
        state.counters["encrypted_session"] = encrypted ? 1 : 0;
        // CPU seconds of every thread (the client's and the buddy server's, in this process) per
        // 100 MB, and the same for the disk location: the cost that a loaded machine turns into time.
        state.counters["buddy_cpu_s_per_100MB"] = (cpuBetween - cpuBefore) * 1e8 / static_cast<double>(total);
        state.counters["disk_cpu_s_per_100MB"] = (cpuAfter - cpuBetween) * 1e8 / static_cast<double>(total);
        double load[1] = {0};
        if (getloadavg(load, 1) == 1)
            state.counters["load"] = load[0];

        disk.reset();
        server.shutdown();
        archiver = nullptr;
        globalSpaceAllowances = nullptr;
        setUserKeys(nullptr);
        setUniqueStringSource(nullptr);
    }
}

} // namespace

BENCHMARK(BM_BuddyAgainstDisk)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);
