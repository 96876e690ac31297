#pragma once
// The time and memory measures the benchmarks report.

#include <chrono>
#include <cstdlib>
#include <sys/resource.h>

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

} // namespace Velmora::Bench
