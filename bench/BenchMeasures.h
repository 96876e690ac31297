#pragma once
// The time and memory measures the benchmarks report.

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

namespace Velmora::Bench {

using Clock = std::chrono::steady_clock;

// Wall seconds since the time point.
inline double seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

// User and system time the process has used so far.
inline double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto of = [](const timeval& time) { return static_cast<double>(time.tv_sec) + time.tv_usec / 1e6; };
    return of(usage.ru_utime) + of(usage.ru_stime);
}

// The processor time of the calling thread alone so far.
inline double threadCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    const auto of = [](const timeval& time) { return static_cast<double>(time.tv_sec) + time.tv_usec / 1e6; };
    return of(usage.ru_utime) + of(usage.ru_stime);
}

// The process's peak resident memory so far.
inline double peakRssMb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// The machine's load over the last minute: the figures of a shared machine are read beside it.
inline double loadAverage() {
    double load[1] = {0};
    return getloadavg(load, 1) == 1 ? load[0] : -1;
}

// The processor time that the host of this virtual machine has taken from it so far, summed over
// its processors ("steal" in /proc/stat; 0 where there is none). On a shared host the same run
// can take twice as long from one hour to the next: what was taken beside a run tells a slower
// build from a busier host.
inline double machineStolenSeconds() {
    std::ifstream in("/proc/stat");
    std::string name;
    unsigned long long fields[8] = {};
    in >> name;
    for (unsigned long long& field : fields)
        in >> field;
    if (!in || name != "cpu")
        return 0;
    return static_cast<double>(fields[7]) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

} // namespace Velmora::Bench
