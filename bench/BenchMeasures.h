#pragma once
// The time and memory measures the benchmarks report.

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <utility>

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

// What the block device under a folder has written so far, by the kernel's counters of that device
// (its Documentation/block/stat.rst): every writer on the machine counts, not this process alone.
// known is false for a folder on no block device of its own (a tmpfs, a btrfs subvolume).
struct DiskWrites {
    bool known = false;
    double mb = 0, discardedMb = 0, flushes = 0;
};

inline DiskWrites diskWrites(const std::string& folder) {
    struct stat info {};
    if (stat(folder.c_str(), &info) != 0)
        return {};
    std::ifstream in("/sys/dev/block/" + std::to_string(major(info.st_dev)) + ":" +
                     std::to_string(minor(info.st_dev)) + "/stat");
    unsigned long long fields[17] = {};
    size_t read = 0;
    while (read < 17 && in >> fields[read])
        ++read;
    if (read < 7)
        return {};
    DiskWrites writes;
    writes.known = true;
    writes.mb = static_cast<double>(fields[6]) * 512 / 1e6; // sectors written
    if (read >= 16) {
        writes.discardedMb = static_cast<double>(fields[13]) * 512 / 1e6;
        writes.flushes = static_cast<double>(fields[15]);
    }
    return writes;
}

// The device writes of a piece of work on the folder's file system: the counters before it, and
// after it and a sync of that file system, so that what a program leaves in the page cache
// counts too. The sync is not part of the work's time.
class DiskWritesOf {
public:
    explicit DiskWritesOf(std::string folder) : folder(std::move(folder)), before(diskWrites(this->folder)) {}
    DiskWrites end() const {
        const int descriptor = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (descriptor >= 0) {
            syncfs(descriptor);
            close(descriptor);
        }
        const DiskWrites after = diskWrites(folder);
        DiskWrites done;
        done.known = before.known && after.known;
        done.mb = after.mb - before.mb;
        done.discardedMb = after.discardedMb - before.discardedMb;
        done.flushes = after.flushes - before.flushes;
        return done;
    }

private:
    std::string folder;
    DiskWrites before;
};

} // namespace Velmora::Bench
