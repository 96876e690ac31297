// What programs cost while nothing changes: five users' programs, every pair buddies (each has four
// buddies), the central server's stand-in its own program over TLS. Each user backs up a small file
// (to two of its buddies, as the program picks them); once every copy is held, the programs are left
// alone for a window (ten minutes unless CORVANE_IDLE_SECONDS says otherwise) and the benchmark
// reports, per program, the CPU seconds and share of a core, the wake-ups a second (the times its
// threads were put on a processor, from /proc/PID/task/*/schedstat), and the requests the stand-in
// received by operation.
//
// The programs are those of the build's bin folder, or of CORVANE_BIN_DIR when it is set (to
// measure another build the same way).

#include "support/QuietInstallations.h"
#include "support/TempDir.h"
#include "support/TestCertificates.h"

#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace Velmora;

double idleSeconds() {
    const char* given = std::getenv("CORVANE_IDLE_SECONDS");
    const double seconds = given ? std::atof(given) : 600.0;
    return seconds > 0 ? seconds : 600.0;
}

void BM_IdleBuddies(benchmark::State& state) {
    ::setenv("CORVANE_BIN_DIR", CORVANE_BENCH_BIN_DIR, 0);
    const size_t users = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        Testing::TempDir root;
        Testing::TestCertificates certificates;
        Testing::QuietInstallations programs(root, certificates, users);
        const std::string failure = programs.start();
        if (!failure.empty()) {
            state.SkipWithError(failure.c_str());
            return;
        }
        if (const std::string missing = programs.waitUntilAllBackedUp(std::chrono::minutes(5));
            !missing.empty()) {
            state.SkipWithError(("the files did not reach every buddy:\n" + missing).c_str());
            return;
        }
        // A minute for the start's own calls to end, as a user's computer is left alone after it.
        std::this_thread::sleep_for(std::chrono::seconds(60));

        const std::vector<pid_t> pids = programs.programProcesses();
        std::vector<Testing::ProcessSample> before;
        for (pid_t pid : pids)
            before.push_back(Testing::sampleProcess(pid));
        const Testing::ProcessSample standInBefore = Testing::sampleProcess(programs.standInProcess());
        const Testing::RequestCounts countsBefore = programs.counts();
        const auto start = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(idleSeconds()));
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const Testing::RequestCounts grown = Testing::countsBetween(countsBefore, programs.counts());
        const Testing::ProcessSample standInAfter = Testing::sampleProcess(programs.standInProcess());

        double cpu = 0, worstCpu = 0, wakeUps = 0, worstWakeUps = 0;
        for (size_t i = 0; i < pids.size(); ++i) {
            const Testing::ProcessSample after = Testing::sampleProcess(pids[i]);
            const double used = after.cpuSeconds - before[i].cpuSeconds;
            const double woken = static_cast<double>(after.wakeUps - before[i].wakeUps) / seconds;
            std::printf(
                "program %zu: %.2f CPU-s in %.0f s (%.3f %% of a core), %.1f wake-ups/s, %zu threads, "
                "%llu KiB resident\n",
                i, used, seconds, 100.0 * used / seconds, woken, after.threads,
                static_cast<unsigned long long>(after.residentKiB));
            cpu += used;
            wakeUps += woken;
            worstCpu = std::max(worstCpu, used);
            worstWakeUps = std::max(worstWakeUps, woken);
        }
        std::printf("stand-in: %.2f CPU-s; requests in %.0f s by operation: %s\n",
                    standInAfter.cpuSeconds - standInBefore.cpuSeconds, seconds,
                    Testing::describe(grown).c_str());
        const double perProgram = 1.0 / static_cast<double>(pids.size());
        state.counters["idle_s"] = seconds;
        state.counters["cpu_s_per_program"] = cpu * perProgram;
        state.counters["core_pct_per_program"] = 100.0 * cpu * perProgram / seconds;
        state.counters["core_pct_worst"] = 100.0 * worstCpu / seconds;
        state.counters["wakeups_per_s_per_program"] = wakeUps * perProgram;
        state.counters["wakeups_per_s_worst"] = worstWakeUps;
        state.counters["push_checks_per_period_per_program"] =
            static_cast<double>(Testing::pushChecksOf(grown)) * perProgram / (seconds / 5.0);
        state.counters["soap_calls"] = static_cast<double>(Testing::soapCallsOf(grown));
        state.counters["standin_cpu_s"] = standInAfter.cpuSeconds - standInBefore.cpuSeconds;
    }
}
BENCHMARK(BM_IdleBuddies)->Arg(5)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace
