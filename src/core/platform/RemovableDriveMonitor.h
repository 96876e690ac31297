#pragma once
// RemovableDriveMonitor: a thread that tells its owner each removable drive that was mounted or
// went away. It waits for the kernel's POLLPRI on the mount table (set on every mount and
// unmount, once for each open description, so none is missed) and reads the removable drives
// again only then; a fixture table (a regular file, which poll cannot watch) is read again every
// checkMs instead. A change that leaves the mounts of block devices as they were (a memory, network
// or namespace file system came or went) cannot change the drives, and costs no walk through /sys.
// There is no query before removal on Linux: detaching is not announced, only seen once it happened.

#include "platform/FilePath.h"
#include "platform/MountTable.h"

#include <atomic>
#include <functional>
#include <set>
#include <thread>
#include <vector>

namespace Velmora {
namespace Platform {

class RemovableDriveMonitor {
public:
    // Called on the monitor's thread, once per drive that came (true) or went (false).
    using Callback = std::function<void(const FilePath& drive, bool arrived)>;

    explicit RemovableDriveMonitor(Callback callback, int checkMs = 1000);
    // Stops the thread.
    ~RemovableDriveMonitor();
    RemovableDriveMonitor(const RemovableDriveMonitor&) = delete;
    RemovableDriveMonitor& operator=(const RemovableDriveMonitor&) = delete;

    // Takes the drives mounted now as known (none is reported for them) and starts the thread.
    void start();
    void stop();

private:
    void run();
    void compare();

    Callback callback;
    int checkMs;
    int wakeFd = -1;
    std::atomic<bool> stopping{false};
    std::set<FilePath> known; // the thread's own once started
    // The mounts of block devices when the drives were last read (the thread's own once started).
    std::vector<MountEntry> blockMounts;
    bool blockMountsRead = false;
    std::thread thread;
};

} // namespace Platform
} // namespace Velmora
