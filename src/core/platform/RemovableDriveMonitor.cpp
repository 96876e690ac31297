#include "platform/RemovableDriveMonitor.h"

#include "platform/Drives.h"
#include "platform/Exceptions.h"
#include "platform/Logging.h"
#include "platform/MountTable.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <vector>

namespace Velmora {
namespace Platform {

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
    char buffer[4096];
    while (!stopping) {
        pollfd fds[2] = {{wakeFd, POLLIN, 0}, {tableFd, POLLPRI, 0}};
        const int ready = poll(fds, tableFd >= 0 ? 2 : 1, checkMs);
        if (stopping)
            break;
        if (ready > 0 && tableFd >= 0 && (fds[1].revents & (POLLPRI | POLLERR))) {
            // Reading the table from its start clears the notice.
            lseek(tableFd, 0, SEEK_SET);
            while (read(tableFd, buffer, sizeof(buffer)) > 0) {
            }
        }
        try {
            compare();
        } catch (std::exception& e) {
            LOG_WARNING(std::string("The drive monitor's report failed: ") + e.what());
        }
    }
    if (tableFd >= 0)
        close(tableFd);
}

} // namespace Platform
} // namespace Velmora
