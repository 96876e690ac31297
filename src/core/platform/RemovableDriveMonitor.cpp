#include "platform/RemovableDriveMonitor.h"

#include "platform/Drives.h"
#include "platform/Exceptions.h"
#include "platform/Logging.h"
#include "platform/MountTable.h"

#include <algorithm>
#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/vfs.h>
#include <unistd.h>
#include <vector>

namespace Velmora {
namespace Platform {

namespace {

// The entries that can be drives: those of block devices, in table order.
std::vector<MountEntry> blockDeviceMounts(const MountTableSnapshot& table) {
    std::vector<MountEntry> mounts;
    for (const MountEntry& entry : table.entries)
        if (entry.major != 0)
            mounts.push_back(entry);
    return mounts;
}

bool sameMounts(const std::vector<MountEntry>& a, const std::vector<MountEntry>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const MountEntry& x, const MountEntry& y) {
        return x.major == y.major && x.minor == y.minor && x.mountPoint == y.mountPoint &&
               x.fileSystemType == y.fileSystemType && x.source == y.source &&
               x.fileSystemRoot == y.fileSystemRoot;
    });
}

} // namespace

RemovableDriveMonitor::RemovableDriveMonitor(Callback callback, int checkMs)
    : callback(std::move(callback)), checkMs(checkMs) {}

RemovableDriveMonitor::~RemovableDriveMonitor() {
    stop();
}

void RemovableDriveMonitor::start() {
    if (thread.joinable())
        return;
    wakeFd = eventfd(0, EFD_CLOEXEC);
    if (wakeFd < 0)
        THROW_EXCEPTION(Exception("Couldn't create the drive monitor's wake-up event"));
    const std::vector<FilePath> drives = getRemovableDrives();
    known = std::set<FilePath>(drives.begin(), drives.end());
    stopping = false;
    thread = std::thread([this] { run(); });
}

void RemovableDriveMonitor::stop() {
    if (!thread.joinable())
        return;
    stopping = true;
    const uint64_t one = 1;
    if (write(wakeFd, &one, sizeof(one)) < 0)
        LOG_WARNING("Couldn't wake the drive monitor");
    thread.join();
    close(wakeFd);
    wakeFd = -1;
}

void RemovableDriveMonitor::compare() {
    // A device number names one device for as long as it stays mounted, so while the block
    // devices' mounts are unchanged so are the removable drives among them.
    std::vector<MountEntry> mounts = blockDeviceMounts(*getMountTable());
    if (blockMountsRead && sameMounts(mounts, blockMounts))
        return;
    blockMounts = std::move(mounts);
    blockMountsRead = true;
    const std::vector<FilePath> drives = getRemovableDrives();
    const std::set<FilePath> now(drives.begin(), drives.end());
    for (const FilePath& drive : known)
        if (!now.count(drive))
            callback(drive, false);
    for (const FilePath& drive : now)
        if (!known.count(drive))
            callback(drive, true);
    known = now;
}

void RemovableDriveMonitor::run() {
    const std::string table = getSystemRoot() + "/proc/self/mountinfo";
    const int tableFd = open(table.c_str(), O_RDONLY | O_CLOEXEC);
    // The kernel's table announces every mount and unmount, so the thread sleeps until one comes;
    // only a table that cannot announce (a fixture file, or none open) is read again each checkMs.
    struct statfs fileSystem;
    const bool announces =
        tableFd >= 0 && fstatfs(tableFd, &fileSystem) == 0 && fileSystem.f_type == PROC_SUPER_MAGIC;
    const int timeoutMs = announces ? -1 : checkMs;
    const auto report = [this] {
        try {
            compare();
        } catch (std::exception& e) {
            LOG_WARNING(std::string("The drive monitor's report failed: ") + e.what());
        }
    };
    // A drive mounted between start's reading and this open gave this descriptor no notice.
    if (announces)
        report();
    char buffer[4096];
    while (!stopping) {
        pollfd fds[2] = {{wakeFd, POLLIN, 0}, {tableFd, POLLPRI, 0}};
        const int ready = poll(fds, tableFd >= 0 ? 2 : 1, timeoutMs);
        if (stopping)
            break;
        if (ready > 0 && tableFd >= 0 && (fds[1].revents & (POLLPRI | POLLERR))) {
            // Reading the table from its start clears the notice.
            lseek(tableFd, 0, SEEK_SET);
            while (read(tableFd, buffer, sizeof(buffer)) > 0) {
            }
        }
        report();
    }
    if (tableFd >= 0)
        close(tableFd);
}

} // namespace Platform
} // namespace Velmora
