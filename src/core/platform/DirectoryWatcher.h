#pragma once
// The directory watcher's part in the clean shutdown: the platform thread that watches the chosen
// folders is outside the thread registry, so the registry stops, waits for and abandons it through
// these.

#include <cstdint>

namespace Velmora {
namespace Platform {

// Clears the watcher's running flag; the watcher thread ends at its next check.
void stopDirectoryWatcher();
// The running flag: the watcher thread keeps going while it is set.
bool isDirectoryWatcherRunning();
// True when no watcher thread is running (none was started, or it has ended).
bool isDirectoryWatcherFinished();
// Abandons a watcher thread that did not end in time (terminateThread).
void killDirectoryWatcher();

} // namespace Platform
} // namespace Velmora
