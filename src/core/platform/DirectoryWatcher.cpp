/*
 * Keeps the watch registrations and runs the loop of the one thread that serves them. Each pass
 * first holds listMutex while it reads inotify events, queues changes and retries waiting
 * registrations, then lets go of it and calls the listeners from the queues under deliveryMutex.
 * The registrations and the table of watched folders change only under listMutex; the two queues
 * are filled and emptied by the watcher thread. Stopping clears the running flag and writes to an
 * eventfd, which cuts the thread's wait short. Whichever of watchDirectory and
 * startDirectoryWatcher comes first makes the descriptors.
 */
#include "platform/DirectoryWatcher.h"

#include "platform/Conversions.h"
#include "platform/Drives.h"
#include "platform/Exceptions.h"
#include "platform/FileListing.h"
#include "platform/FileOperations.h"
#include "platform/Logging.h"
#include "platform/Mutex.h"
#include "platform/Settings.h"
#include "platform/Threads.h"
#include "platform/Timer.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <list>
#include <poll.h>
#include <set>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace Velmora {
namespace Platform {

namespace {

// The longest wait between passes when nothing was delivered, and so also how often a quiet system
// looks at the retry timers of waiting registrations.
constexpr uint32_t IDLE_PASS_MS = 750;
// Four reads into a buffer of 65536 bytes take at most 256 KiB of events in one pass.
constexpr int MAX_READS_PER_PASS = 4;
// IN_DELETE is absent, so a removed file raises no event. IN_MOVED_FROM is needed for folders,
// whose watches must be dropped under the old name. IN_ONLYDIR makes the kernel refuse a path that
// is not a folder.
constexpr uint32_t WATCH_MASK = IN_CREATE | IN_MODIFY | IN_ATTRIB | IN_MOVED_TO | IN_MOVED_FROM |
                                IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

struct DirectoryWatch {
    DirectoryWatch(const FilePath& folder, bool recursive, FileChangeListener* listener)
        : folder(folder), recursive(recursive), listener(listener), retryTimer(0) {}
    FilePath folder;
    bool recursive;
    FileChangeListener* listener;
    bool waiting = true; // no inotify watches in place
    Timer retryTimer;    // done at once for a new watch
    // Set by resetWatch and cleared by pollWatch, which then asks for a full listing: changes made
    // while no watch was in place raised no event.
    bool previouslyFailed = false;
    bool networkNoted = false;
    std::set<int> descriptors; // the inotify watches this registration uses
};

struct FileChange {
    FileChangeListener* listener;
    FilePath path;
};

// One inotify watch, shared by every registration whose tree holds its folder.
struct WatchedFolder {
    FilePath path;
    // Counts registrations, not calls of addFolder; when it falls to 0, dropDescriptor removes the
    // kernel's watch.
    int users = 0;
};

struct WatcherState {
    // Held by the watcher thread while it tells listeners, and by unwatchDirectory, so that once an
    // unwatch returns its listener is told nothing more and may be destroyed. Taken before listMutex.
    Mutex deliveryMutex;
    Mutex listMutex;
    std::list<DirectoryWatch> watches; // in registration order
    // Keyed by the inotify watch descriptor. An event carries only that number and a name inside
    // the folder, so the full path is put together from this entry.
    std::unordered_map<int, WatchedFolder> folders;
    std::atomic<int> inotifyDescriptor{-1};
    std::atomic<int> wakeDescriptor{-1};
    std::vector<FileChange> fileChanges, directoryChanges; // the watcher thread's only
    std::atomic<bool> running{false};
    // 0 until a thread is started. It keeps its value after the thread has ended, so it has to be
    // checked with isThreadRunning.
    std::atomic<uint32_t> threadId{0};
    std::atomic<bool> overflowInjected{false};
    std::atomic<uint32_t> startDelayMs{2000};
};

WatcherState& state() {
    static WatcherState* instance = new WatcherState(); // the watcher thread may outlive static destruction
    return *instance;
}

// Ends a pass from deep inside its loops: the exception travels up to directoryWatcherThread,
// which takes it as a normal end.
void checkRunning() {
    if (!state().running.load())
        THROW_EXCEPTION(ThreadInterruptedException());
}

// Does not follow a link, so a link is seen as a link. A path that cannot be turned into UTF-8
// counts as missing.
bool lstatPath(const FilePath& path, struct stat& info) {
    try {
        return lstat(path.toUTF8().c_str(), &info) == 0;
    } catch (ExceptionWithLine&) {
        return false;
    }
}

bool isRealFolder(const FilePath& path) {
    struct stat info;
    return lstatPath(path, info) && S_ISDIR(info.st_mode);
}

// Follows links, unlike isRealFolder, so a registered folder that is itself a link to a folder
// counts as present.
bool folderExists(const FilePath& path) {
    try {
        struct stat info;
        return stat(path.toUTF8().c_str(), &info) == 0 && S_ISDIR(info.st_mode);
    } catch (ExceptionWithLine&) {
        return false;
    }
}

// Whether a change at the path concerns the registration.
bool covers(const DirectoryWatch& watch, const FilePath& path) {
    if (watch.waiting)
        return false;
    // With /d registered, a change at /d/a/x concerns the registration only when it is recursive,
    // since the parent of x is /d/a and not /d.
    return watch.recursive ? path.isDescendentOf(watch.folder)
                           : path.getParentFolder().equalsLiteral(watch.folder);
}

// Takes the registration off one inotify watch. A descriptor it does not hold changes nothing, so
// one registration cannot lower the user count twice.
void dropDescriptor(DirectoryWatch& watch, int descriptor) {
    if (watch.descriptors.erase(descriptor) == 0)
        return;
    WatcherState& s = state();
    auto found = s.folders.find(descriptor);
    if (found != s.folders.end() && --found->second.users <= 0) {
        inotify_rm_watch(s.inotifyDescriptor.load(), descriptor);
        s.folders.erase(found);
    }
}

void resetWatch(DirectoryWatch& watch) {
    // A copy, because dropDescriptor erases from the set that would otherwise be walked.
    const std::set<int> descriptors = watch.descriptors;
    for (int descriptor : descriptors)
        dropDescriptor(watch, descriptor);
    watch.waiting = true;
    watch.previouslyFailed = true;
    watch.retryTimer = Timer(static_cast<uint64_t>(WATCH_FAIL_RETRY_MS));
}

// 0, or the errno of a failed inotify_add_watch.
int addFolder(DirectoryWatch& watch, const FilePath& path) {
    WatcherState& s = state();
    std::string native;
    try {
        native = path.toUTF8();
    } catch (ExceptionWithLine&) {
        return EILSEQ;
    }
    // For a folder that is watched already the kernel returns the same descriptor again, so
    // overlapping registrations share one entry in folders.
    const int descriptor = inotify_add_watch(s.inotifyDescriptor.load(), native.c_str(), WATCH_MASK);
    if (descriptor < 0)
        return errno;
    WatchedFolder& folder = s.folders[descriptor];
    folder.path = path; // the same folder reached under a new name (moved) takes the new one
    // Only a descriptor new to this registration raises the count, so adding a whole tree again
    // after an overflow leaves it right.
    if (watch.descriptors.insert(descriptor).second)
        ++folder.users;
    return 0;
}

void logWatchLimit(const DirectoryWatch& watch, int error) {
    LOG_WARNING("Failed to call ReadDirectoryChangesW for " + pathForMessage(watch.folder) + ": error code " +
                itos(error));
    if (error == ENOSPC)
        LOG_WARNING("The system's limit of watched folders (fs.inotify.max_user_watches) is reached: " +
                    pathForMessage(watch.folder) + " is listed in full until a watch can be set up");
}

// Watches the folders below `top` (not entering links and mount points) for the registration;
// false, with the watch reset, when the watch limit is reached.
bool addTree(DirectoryWatch& watch, const FilePath& top) {
    std::vector<FilePath> folders;
    try {
        listDirSubDirs(top, folders, true, true);
    } catch (FileException&) {
        // vanished or unreadable: its parent's notices will tell
    }
    for (const FilePath& folder : folders) {
        const int error = addFolder(watch, folder);
        // Only the watch limit gives up the whole registration; after another error just that one
        // folder goes without a watch.
        if (error == ENOSPC) {
            logWatchLimit(watch, error);
            resetWatch(watch);
            return false;
        }
        if (error != 0)
            LOG_DEBUG(4, "Couldn't watch " + pathForMessage(folder) + ": error " + itos(error));
    }
    return true;
}

// Tries to put all watches of the registration in place; on failure it is left waiting with a
// fresh retry timer. The root is watched before its subfolders are listed, so a folder made during
// the listing still raises an event.
bool armWatch(DirectoryWatch& watch) {
    const int error = addFolder(watch, watch.folder);
    if (error != 0) {
        if (error == ENOSPC) {
            logWatchLimit(watch, error);
        } else {
            const std::string message = "Couldn't create watch dir handle to dir " +
                                        pathForMessage(watch.folder) +
                                        " - will retry later. Error=" + itos(error);
            // Each retry comes through here again, so a folder that is simply missing goes to the
            // debug log only.
            if (folderExists(watch.folder))
                LOG_WARNING(message);
            else
                LOG_DEBUG(5, message);
        }
        resetWatch(watch);
        return false;
    }
    if (watch.recursive && !addTree(watch, watch.folder))
        return false;
    if (!watch.networkNoted && isNetworkDrive(watch.folder)) {
        watch.networkNoted = true;
        LOG_WARNING(
            "Directory " + pathForMessage(watch.folder) +
            " is on a network drive, which does not report changes made by other computers: it is covered "
            "by the periodic scan");
    }
    watch.waiting = false;
    return true;
}

void queueFileChange(const FilePath& path, FileChangeListener* listener) {
    checkRunning();
    struct stat info;
    // Looked up again at this point: a path that has vanished since the event is dropped, as are
    // links and folders that are the root of a drive.
    if (!lstatPath(path, info) || S_ISLNK(info.st_mode) || (S_ISDIR(info.st_mode) && isDriveRoot(path))) {
        LOG_DEBUG(5, "Ignoring reparse point " + pathForMessage(path));
        return;
    }
    if (includeHiddenSystemItemRecursive(path))
        state().fileChanges.push_back({listener, path});
    else
        LOG_DEBUG(5, "Ignoring file change for " + pathForMessage(path) + " as it was hidden/system");
}

// Decides what a changed path means. Anything but a real folder is queued as a file, a folder that
// was only modified is dropped, and for a folder that is new or moved in the files are listed and
// queued, since those written before its watch was in place raised no event.
void watcherCallBackHelper(const FilePath& changed, FileChangeListener* listener, bool modified) {
    checkRunning();
    const FilePath path = normalisePath(changed);
    if (!isRealFolder(path)) {
        LOG_DEBUG(5, "Spotted file change: " + pathForMessage(path));
        queueFileChange(path, listener);
    } else if (modified) {
        LOG_DEBUG(4, "Folder " + pathForMessage(path) + " was modified, but not new or renamed");
    } else {
        LOG_DEBUG(3, "Watcher reported that " + pathForMessage(path) +
                         " has changed in a non modified fashion - will now do a full dir list");
        std::vector<FilePath> files;
        try {
            listDirFiles(path, files, false, true);
        } catch (FileException& e) {
            LOG_WARNING_EX("Caught file exception while trying to populate dir " + pathForMessage(path) +
                               "  in Platform::watcherCallBackHelper()",
                           e);
        }
        for (const FilePath& file : files)
            queueFileChange(file, listener);
    }
}

// A watched folder went away (deleted, moved, unmounted): a registration rooted there waits for
// its retry; the others only stop using its watch.
void folderLost(int descriptor, bool gone) {
    WatcherState& s = state();
    auto found = s.folders.find(descriptor);
    if (found == s.folders.end())
        return;
    // Copied, because dropping the last user below erases the entry that holds it.
    const FilePath path = found->second.path;
    for (DirectoryWatch& watch : s.watches) {
        if (!watch.descriptors.count(descriptor))
            continue;
        if (watch.folder.equalsLiteral(path)) {
            LOG_WARNING("Dir " + pathForMessage(watch.folder) +
                        " appears to have disappeared - resetting watch");
            resetWatch(watch);
        } else if (gone) {
            // After a mere move the watch still works under the new place, so it is left to
            // folderMovedAway, which handles the parent's event.
            dropDescriptor(watch, descriptor);
        }
    }
}

// A folder left its place: stop watching it and everything below it under the old name. A
// registration rooted at one of them is reset by its next poll, which finds its folder gone.
void folderMovedAway(const FilePath& path) {
    WatcherState& s = state();
    // Collected first, since dropDescriptor may erase from folders during the walk. When /d/a is
    // renamed to /d/b, the watches of /d/a and /d/a/x are dropped here, and the IN_MOVED_TO event
    // that follows sets them up again through folderArrived as /d/b and /d/b/x.
    std::vector<std::pair<int, FilePath>> below;
    for (const auto& [descriptor, folder] : s.folders)
        if (folder.path.equalsLiteral(path) || folder.path.isDescendentOf(path))
            below.emplace_back(descriptor, folder.path);
    for (const auto& [descriptor, folderPath] : below)
        for (DirectoryWatch& watch : s.watches)
            if (!watch.folder.equalsLiteral(folderPath))
                dropDescriptor(watch, descriptor);
}

void folderArrived(const FilePath& path) {
    for (DirectoryWatch& watch : state().watches) {
        if (watch.waiting || !watch.recursive || !path.isDescendentOf(watch.folder))
            continue;
        // An error other than ENOSPC is passed over, as a new folder may be gone again by now.
        const int error = addFolder(watch, path);
        if (error == ENOSPC) {
            logWatchLimit(watch, error);
            resetWatch(watch);
        } else if (error == 0) {
            addTree(watch, path);
        }
    }
}

void processEvent(const inotify_event& event) {
    WatcherState& s = state();
    auto found = s.folders.find(event.wd);
    if (found == s.folders.end())
        return; // a watch removed since
    // The kernel also sends IN_IGNORED after inotify_rm_watch. By then dropDescriptor has erased
    // the entry, so such an event ends at the lookup above.
    if (event.mask & (IN_IGNORED | IN_DELETE_SELF | IN_UNMOUNT)) {
        folderLost(event.wd, true);
        return;
    }
    if (event.mask & IN_MOVE_SELF) {
        folderLost(event.wd, false);
        return;
    }
    if (event.len == 0 || event.name[0] == '\0')
        return; // the folder itself: attribute changes of a folder are no change to back up
    FilePath path;
    try {
        path = found->second.path / FilePath(std::string(event.name));
    } catch (ExceptionWithLine&) {
        LOG_WARNING("Skipped a name that is not valid UTF-8 in folder " + pathForMessage(found->second.path) +
                    ": " + nameBytesForMessage(event.name));
        return;
    }
    if ((event.mask & IN_ISDIR) && (event.mask & IN_MOVED_FROM)) {
        folderMovedAway(path);
        return;
    }
    // Must come before the listing in watcherCallBackHelper: with the watch in place first, a file
    // made in between is either listed or raises its own event.
    if ((event.mask & IN_ISDIR) && (event.mask & (IN_CREATE | IN_MOVED_TO)))
        folderArrived(path);
    // A file that was moved away is neither added nor modified and ends here.
    const bool added = (event.mask & (IN_CREATE | IN_MOVED_TO)) != 0;
    const bool modified = (event.mask & (IN_MODIFY | IN_ATTRIB)) != 0;
    if (!added && !modified)
        return;
    // Copied: a listener's registration may be reset while the list is walked.
    std::vector<FileChangeListener*> listeners;
    for (const DirectoryWatch& watch : s.watches)
        if (covers(watch, path))
            listeners.push_back(watch.listener);
    for (FileChangeListener* listener : listeners)
        watcherCallBackHelper(path, listener, !added);
}

void overflowed() {
    WatcherState& s = state();
    for (DirectoryWatch& watch : s.watches) {
        if (watch.waiting)
            continue;
        LOG_WARNING("Caught possible samba bug in ReadDirectoryChangesW - resorting to full dir scan");
        // Folders made while events were lost have no watch yet.
        if (watch.recursive && !addTree(watch, watch.folder))
            continue;
        // Queued only after the tree's missing watches are in place. A registration that addTree
        // had to reset is reported when its retry works.
        s.directoryChanges.push_back({watch.listener, watch.folder});
    }
}

// Reads every pending event of the inotify descriptor.
void processNotifications() {
    checkRunning();
    WatcherState& s = state();
    alignas(inotify_event) char buffer[65536];
    bool overflow = s.overflowInjected.exchange(false);
    // Bounded, so that a folder changing faster than its notices are handled still gets its
    // changes delivered; what is left waits for the next pass.
    for (int reads = 0; reads < MAX_READS_PER_PASS; ++reads) {
        // The descriptor does not block: with no event left, read fails with EAGAIN and the loop
        // ends.
        const ssize_t count = read(s.inotifyDescriptor.load(), buffer, sizeof buffer);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            break;
        for (ssize_t offset = 0; offset < count;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
            // Events vary in size: len counts the name with its padding, so an event with a
            // 16-byte header and len 16 puts the next one 32 bytes further on.
            offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            // This event belongs to no watch, so processEvent would drop it. It is only noted
            // here, and the full listings are queued once, after the other events.
            if (event->mask & IN_Q_OVERFLOW)
                overflow = true;
            else
                processEvent(*event);
        }
    }
    if (overflow)
        overflowed();
}

// Takes one step per pass. A waiting registration is tried when its timer is done; if that works,
// the next pass finds previouslyFailed still set and deals with the full listing.
void pollWatch(DirectoryWatch& watch) {
    if (watch.waiting) {
        if (watch.retryTimer.isDone())
            armWatch(watch);
        return;
    }
    // Finds a loss that raised no event on the folder itself, such as the renaming of a folder
    // above it.
    if (!folderExists(watch.folder)) {
        LOG_WARNING("Dir " + pathForMessage(watch.folder) + " appears to have disappeared - resetting watch");
        resetWatch(watch);
        return;
    }
    if (watch.previouslyFailed) {
        watch.previouslyFailed = false;
        if (canOpenFile(watch.folder)) {
            LOG_WARNING(
                "Directory " + pathForMessage(watch.folder) +
                " failed to be watched previously, but has now been successful - will force full file scan");
            state().directoryChanges.push_back({watch.listener, watch.folder});
        }
    }
}

void pollAllWatches() {
    WatcherState& s = state();
    FunctionMutexLock lock(s.listMutex);
    if (s.inotifyDescriptor.load() >= 0)
        processNotifications();
    for (DirectoryWatch& watch : s.watches)
        pollWatch(watch);
}

// A change queued for a listener whose registrations were all removed since is not told: the
// listener may be gone.
bool isStillRegistered(const FileChangeListener* listener) {
    WatcherState& s = state();
    FunctionMutexLock lock(s.listMutex);
    return std::any_of(s.watches.begin(), s.watches.end(),
                       [listener](const DirectoryWatch& watch) { return watch.listener == listener; });
}

// True makes the caller start the next pass at once. The swap empties both queues, so when a stop
// comes midway the remaining changes are dropped.
bool deliverQueuedChanges() {
    WatcherState& s = state();
    if (s.fileChanges.empty() && s.directoryChanges.empty())
        return false;
    FunctionMutexLock delivering(s.deliveryMutex);
    std::vector<FileChange> directories, files;
    directories.swap(s.directoryChanges);
    files.swap(s.fileChanges);
    for (const FileChange& change : directories) {
        if (!s.running.load())
            return true;
        // The registration may have been removed between queueing and now. While deliveryMutex is
        // held, unwatchDirectory in another thread has to wait.
        if (isStillRegistered(change.listener))
            change.listener->directoryChanged(change.path);
    }
    for (const FileChange& change : files) {
        if (!s.running.load())
            return true;
        if (isStillRegistered(change.listener))
            change.listener->fileChanged(change.path);
    }
    return true;
}

// Waits up to ms for an event or for the stop; nothing is read.
void waitForActivity(uint32_t ms, bool events) {
    WatcherState& s = state();
    // poll skips a negative descriptor, so during the start delay inotify events do not end the
    // wait.
    pollfd descriptors[2] = {{s.wakeDescriptor.load(), POLLIN, 0},
                             {events ? s.inotifyDescriptor.load() : -1, POLLIN, 0}};
    if (poll(descriptors, 2, static_cast<int>(ms)) > 0 && (descriptors[0].revents & POLLIN)) {
        // Reading sets the eventfd back to 0; without it every later poll would return at once.
        uint64_t count;
        ssize_t drained = read(descriptors[0].fd, &count, sizeof count);
        (void)drained; // a wake-up only
    }
}

void directoryWatcherThread(void*) {
    WatcherState& s = state();
    try {
        waitForActivity(s.startDelayMs.load(), false);
        while (s.running.load()) {
            pollAllWatches();
            const bool delivered = deliverQueuedChanges();
            if (!s.running.load())
                break;
            // After a delivery there is no wait, as more events may have come in while the
            // listeners ran.
            if (!delivered)
                waitForActivity(IDLE_PASS_MS, true);
        }
    } catch (ThreadInterruptedException&) {
    } catch (ExceptionWithLine& e) {
        if (!s.running.load())
            LOG_WARNING(
                "Caught exception in file watcher thread, but thread is marked for shutdown so not throwing "
                "error");
        else
            TERMINAL_ERROR("Error occurred in file watcher thread: " + e.getMessage());
    } catch (std::exception& e) {
        if (!s.running.load())
            LOG_WARNING(
                std::string("Caught unknown exception in file watcher thread, but thread is marked for "
                            "shutdown so not throwing error: ") +
                e.what());
        else
            TERMINAL_ERROR(std::string("Unknown exception occurred in file watcher thread: ") + e.what());
    }
}

// Makes only what is missing. The callers hold listMutex, so two threads cannot both make the same
// descriptor.
void ensureDescriptors() {
    WatcherState& s = state();
    if (s.inotifyDescriptor.load() < 0) {
        const int descriptor = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (descriptor < 0)
            THROW_EXCEPTION(FileException("Failed to create event", errno));
        s.inotifyDescriptor = descriptor;
    }
    if (s.wakeDescriptor.load() < 0) {
        const int descriptor = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (descriptor < 0)
            THROW_EXCEPTION(FileException("Failed to create event", errno));
        s.wakeDescriptor = descriptor;
    }
}

} // namespace

void startDirectoryWatcher() {
    WatcherState& s = state();
    {
        FunctionMutexLock lock(s.listMutex);
        ensureDescriptors();
    }
    if (!isDirectoryWatcherFinished())
        return;
    uint64_t drained;
    // One read takes the whole counter and the next one fails. A wake-up left over from an earlier
    // stop would otherwise cut the start delay short.
    while (read(s.wakeDescriptor.load(), &drained, sizeof drained) > 0) {
    }
    // Set before the thread starts, because its loop ends as soon as it finds the flag clear.
    s.running = true;
    s.threadId = startThread(directoryWatcherThread, nullptr, PRIORITY_NORMAL);
}

void stopDirectoryWatcher() {
    WatcherState& s = state();
    // Cleared before the wake-up is written, so that the woken thread already finds it clear.
    s.running.store(false);
    const int wake = s.wakeDescriptor.load();
    if (wake >= 0) {
        const uint64_t one = 1;
        ssize_t written = write(wake, &one, sizeof one);
        (void)written; // a full counter has woken the thread already
    }
}

bool isDirectoryWatcherRunning() {
    return state().running.load();
}

bool isDirectoryWatcherFinished() {
    uint32_t id = state().threadId.load();
    return id == 0 || !isThreadRunning(id);
}

void killDirectoryWatcher() {
    uint32_t id = state().threadId.load();
    if (id != 0)
        terminateThread(id);
}

void watchDirectory(const FilePath& folder, bool recursive, FileChangeListener* listener) {
    WatcherState& s = state();
    FunctionMutexLock lock(s.listMutex);
    ensureDescriptors();
    FilePath normal = normalisePath(addRootBackslash(folder));
    normal.normalise();
    s.watches.emplace_back(normal, recursive, listener);
    // The result is not needed: a registration that failed stays in the list and pollWatch tries
    // it again. One that works at once asks for no full listing, as previouslyFailed is still
    // false.
    armWatch(s.watches.back());
}

void unwatchDirectory(const FilePath& folder) {
    WatcherState& s = state();
    FunctionMutexLock delivering(s.deliveryMutex);
    FunctionMutexLock lock(s.listMutex);
    const FilePath wanted = addRootBackslash(folder);
    for (auto watch = s.watches.begin(); watch != s.watches.end(); ++watch) {
        if (watch->folder.equalsLiteral(wanted)) {
            const std::set<int> descriptors = watch->descriptors;
            for (int descriptor : descriptors)
                dropDescriptor(*watch, descriptor);
            // The descriptors are given up before this, or their user counts would never reach 0
            // and the kernel's watches would stay.
            s.watches.erase(watch);
            return;
        }
    }
}

void releaseDirectoryWatches() {
    WatcherState& s = state();
    FunctionMutexLock lock(s.listMutex);
    // There is no need to remove the watches one by one: closing the inotify descriptor below ends
    // them all.
    s.watches.clear();
    s.folders.clear();
    s.fileChanges.clear();
    s.directoryChanges.clear();
    for (std::atomic<int>* descriptor : {&s.inotifyDescriptor, &s.wakeDescriptor}) {
        // Leaves -1 behind, so a later ensureDescriptors makes new descriptors.
        const int open = descriptor->exchange(-1);
        if (open >= 0)
            close(open);
    }
}

void injectDirectoryWatcherOverflow() {
    state().overflowInjected = true;
    // The wake-up ends an idle wait at once instead of after up to 750 ms.
    const int wake = state().wakeDescriptor.load();
    if (wake >= 0) {
        const uint64_t one = 1;
        ssize_t written = write(wake, &one, sizeof one);
        (void)written;
    }
}

// Other threads that call watchDirectory or unwatchDirectory wait as well, since those take the
// same mutex.
DirectoryWatcherPause::DirectoryWatcherPause() {
    lockMutex(state().listMutex.getHandle());
}

DirectoryWatcherPause::~DirectoryWatcherPause() {
    unlockMutex(state().listMutex.getHandle());
}

// The thread reads the value once when it starts, so a later change counts only for the next
// start.
void setDirectoryWatcherStartDelayMs(uint32_t ms) {
    state().startDelayMs = ms;
}

} // namespace Platform
} // namespace Velmora
