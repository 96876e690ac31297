#include "platform/DirectoryWatcher.h"

#include <atomic>

#include "platform/Threads.h"

namespace Velmora {
namespace Platform {

namespace {

std::atomic<bool> watcherRunning{false};
// The kernel id of the watcher thread; 0 while none was started.
std::atomic<uint32_t> watcherThreadId{0};

} // namespace

void stopDirectoryWatcher() { watcherRunning.store(false); }

bool isDirectoryWatcherRunning() { return watcherRunning.load(); }

bool isDirectoryWatcherFinished() {
    uint32_t id = watcherThreadId.load();
    return id == 0 || !isThreadRunning(id);
}

void killDirectoryWatcher() {
    uint32_t id = watcherThreadId.load();
    if (id != 0)
        terminateThread(id);
}

} // namespace Platform
} // namespace Velmora
