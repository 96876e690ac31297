#pragma once
// Directory change watching: one platform thread watches every registered folder through one
// inotify descriptor, turns each notice into a path, drops what must not be backed up, queues the
// rest and tells each folder's FileChangeListener from that same thread. Removals and the names
// items had before a rename are not reported; the file watcher's periodic scans find those.
//
// A recursive watch puts one inotify watch on each folder of the tree (links and mount points are
// not entered) and on every folder created or moved in later. A watch that cannot be set up (the
// folder is missing or unreadable, or the system's watch limit is reached) waits
// WATCH_FAIL_RETRY_MS and is tried again for ever; once it works again its folder is reported for
// a full listing, so nothing changed meanwhile is lost. A lost event queue (overflow) reports
// every watched folder for a full listing. Network file systems report no changes made elsewhere:
// the log says so once per folder, and the periodic scan covers them.
//
// The watcher thread is outside the thread registry; the clean shutdown stops, waits for and
// abandons it through the functions below.

#include "platform/FilePath.h"

#include <cstdint>

namespace Velmora {

// Told about changes by the watcher thread, one call at a time, never under the watcher's lock.
// Not owned by the watcher: it must outlive its watches.
class FileChangeListener {
public:
    virtual ~FileChangeListener() = default;
    // Rescan this folder.
    virtual void directoryChanged(const FilePath& folder) = 0;
    // Check this file.
    virtual void fileChanged(const FilePath& file) = 0;
};

namespace Platform {

// Sets the running flag and starts the watcher thread, unless one is running already.
void startDirectoryWatcher();
// Clears the watcher's running flag; the watcher thread ends within one pass and delivers nothing
// more.
void stopDirectoryWatcher();
// The running flag: the watcher thread keeps going while it is set.
bool isDirectoryWatcherRunning();
// True when no watcher thread is running (none was started, or it has ended).
bool isDirectoryWatcherFinished();
// Abandons a watcher thread that did not end in time (terminateThread).
void killDirectoryWatcher();

// Registers a watch of the folder (and everything below it when recursive) for the listener. The
// same folder may be registered more than once; each registration is told separately. A folder
// that cannot be watched yet only waits for its retry. Exception "Failed to create event" with
// errno when the system gives no inotify descriptor.
void watchDirectory(const FilePath& folder, bool recursive, FileChangeListener* listener);
// Removes the first registration of exactly this folder; nothing when there is none. It waits for
// the listeners' callback running at the time; once it returns, a listener left without any
// registration is told nothing more (so it must not be called while holding a lock that a
// listener's callback takes).
void unwatchDirectory(const FilePath& folder);
// Removes every registration and closes the descriptors; for the platform's shutdown, after the
// watcher thread has ended.
void releaseDirectoryWatches();

// Test seams. The next pass behaves as if the kernel had lost events (queue overflow).
void injectDirectoryWatcherOverflow();
// While an object lives, the watcher thread cannot start a pass (it holds the watch list's lock),
// so that the kernel's event queue fills up.
class DirectoryWatcherPause {
public:
    DirectoryWatcherPause();
    ~DirectoryWatcherPause();
    DirectoryWatcherPause(const DirectoryWatcherPause&) = delete;
    DirectoryWatcherPause& operator=(const DirectoryWatcherPause&) = delete;
};
// The watcher thread's first pass waits this long after its start (2000 ms unless changed).
void setDirectoryWatcherStartDelayMs(uint32_t ms);

} // namespace Platform
} // namespace Velmora
