#pragma once
// Snapshotter: turns change notices into stored versions. The file watcher owns one and passes it
// every folder notice (scheduleScanDir) and file notice (scheduleCheckFile). The snapshotter
// records the watched-file rows of newly seen files, queues changed files, and in its recurring
// work decides when a queued file has settled, opens a new run when the current one has grown too
// costly, makes sure that nobody is writing the file and that the disk and the auto-delete cache
// have room, and has the archive store the new version. For files excluded from local backups it
// records the version in the auto-delete cache, and on request of the chunk chooser it rebuilds
// the stored data of version 0 of a file whose local copy was auto-deleted.
//
// Three queues: files whose local copies stay on disk (resting 10 s when idle), files whose
// versions go to the auto-delete cache, and files whose version 0 is to be rebuilt (both resting
// 60 s). A directory to scan always goes first: a pass over a queue stops as soon as one waits.
//
// A pass hands the encoding of each new version to its workers (SnapshotWorkers.h), several at
// once, and records the versions on its own thread as they finish, 200 entries to a database
// transaction as a scan writes them; every version of the queue is recorded or dropped before the
// pass ends, so the versions of one run keep their order.
//
// Threads: the platform's watch thread queues (and may create rows); the recurring work, or the
// export while that work is paused, runs the scans and passes, never two at once; any thread may
// read the queues. Each set and queue has a mutex of its own, held for one operation only and
// never while a file is read or the database is used.

#include "platform/FileOperations.h"
#include "platform/FilePath.h"
#include "runtime/Collections.h"
#include "streams/ProgressCallback.h"
#include "watch/LargeFileQuestion.h"
#include "watch/PendingSnapshotQueue.h"
#include "watch/PendingSnapshotTest.h"
#include "watch/SnapshotRequests.h"
#include "watch/UIProgressCallback.h"
#include "watch/VersionRebuildRequests.h"
#include "watch/WatchedFile.h"
#include "watch/WriterCheck.h"

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>

namespace Velmora {

class AutoDeleteCacheSnapshots;
class BackupSettings;
class FileWatcher;
class VersionArchiving;

// A new watched-file row for the path, made at `time` (not backed up), and its handle.
WatchedFile createWatchedFile(const FilePath& path, TimeStamp time, WatchedFile::RecoveredStatus status);
// Has both path tables recompute the file's level (a file that waits for a snapshot shows 0).
void refreshPathStatus(const FilePath& path);

class Snapshotter : public SnapshotRequests, public PendingSnapshotTest, public VersionRebuildRequests {
public:
    enum SnapshotResult : int32_t {
        SR_TAKEN = 0,            // stored or rebuilt: the entry goes
        SR_DROPPED = 1,          // nothing to do, or it cannot be done: the entry goes
        SR_RETRY = 2,            // not ready yet, or no room: the entry stays with fresh values
        SR_RETRY_CHANGED = 3,    // the file changed or is being written: as SR_RETRY, and shown busy
        SR_TOO_EARLY = 4,        // the entry's back-off has not passed: left as it is
        SR_ENCODING = 5,         // within a pass: the workers encode its version; decided when it is done
        SR_RETRY_UNREADABLE = 6, // the file cannot be read (no permission): retried on a growing back-off
    };

    // How a pass reports its progress.
    class SnapshotProgress {
    public:
        virtual void snapshotDone() = 0;
        virtual void snapshotStarting(const FilePath& path) = 0;

    protected:
        ~SnapshotProgress() = default;
    };

    // The recurring passes' reporter: "Preparing files for backup", counting against the number
    // of queued files, which it reads afresh whenever the count has caught up.
    class UISnapshotProgress : public SnapshotProgress, public UIProgressCallback {
    public:
        explicit UISnapshotProgress(Snapshotter* owner);
        void snapshotDone() override;
        void snapshotStarting(const FilePath& path) override;

    private:
        void refreshTotal();
        uint32_t done = 0;
        uint32_t total = 0;
        Snapshotter* owner;
    };

    // The export's reporter: counts against a fixed total, reporting to the callback (may be null).
    class PlainSnapshotProgress : public SnapshotProgress {
    public:
        PlainSnapshotProgress(ProgressCallback* progress, uint32_t total)
            : callback(progress), total(total) {}
        void snapshotDone() override { ++done; }
        void snapshotStarting(const FilePath& path) override;
        uint32_t getDone() const { return done; }

    private:
        ProgressCallback* callback;
        uint32_t total;
        uint32_t done = 0;
    };

    // The owner must outlive the snapshotter. The archive is the process's one (the installed
    // VersionArchiving) unless one is given; the writer check is the kernel's read lease unless
    // tests give another.
    explicit Snapshotter(FileWatcher* owner, VersionArchiving* archive = nullptr,
                         WriterCheckFunction writerCheck = checkForWriters);
    ~Snapshotter() override;
    Snapshotter(const Snapshotter&) = delete;
    Snapshotter& operator=(const Snapshotter&) = delete;

    // --- Requests from other threads ---
    void scheduleScanDir(const FilePath& dir) override;
    // True when the file is new or changed and its snapshot is queued.
    bool scheduleCheckFile(const FilePath& file) override;
    bool scheduleRebuild(const WatchedFile& file) override;

    // --- The recurring work and the export ---
    // Scans the waiting folders, then runs a pass over the three queues.
    void processPending() override;
    // Scans every waiting folder. An interruption puts all of them back; a failed scan puts back
    // the folders it had not finished.
    void scanDirectory(ProgressCallback* progress);
    // One pass over each queue whose timer is done; true when any of them did not come to rest.
    bool runSnapshotPass(int& snapshotCount);
    // The export: waits until every entry's back-off has passed, then works the queue of files
    // with local copies until it is empty or rests.
    void flushPendingSnapshots(int& snapshotCount, ProgressCallback* progress);
    // At shutdown: empties the two save queues so that no path stays shown as waiting.
    void flushPendingOnShutdown() override;

    // --- Questions ---
    bool isPendingSnapshot(const FilePath& file) override;
    // The entries of the three queues (folders waiting for a scan are not counted).
    uint32_t getPendingCount() const;
    std::string getMemoryInfo() const;
    // Adds up to max of the files found busy, in path order.
    void getLockedFiles(std::set<FilePath>& out, uint32_t max) const;
    // Adds up to max of the files that could not be read, in path order, each with the system's
    // text for why ("Permission denied").
    void getUnreadableFiles(std::map<FilePath, std::string>& out, uint32_t max) const;

    // The archive to store versions in (null: the process's one), and the writer check.
    void setArchive(VersionArchiving* archive) { this->archive = archive; }
    void setWriterCheck(WriterCheckFunction check) { writerCheck = std::move(check); }

    // --- For the tests of the decision chain ---
    SnapshotResult trySnapshot(const FilePath& path, const PendingSnapshot& entry);
    bool shouldStartNewRun(WatchedFile& file);
    // The folder up to which a new version of a file under these settings keeps its folders.
    static FilePath keptFoldersUpTo(BackupSettings* settings);
    // The same with the run's version count the caller has just read.
    bool shouldStartNewRun(WatchedFile& file, uint32_t versionCount);
    bool isLargeFileRejected(const FilePath& path);
    // No question for a file not over the user's limit; else the user's answer, or that no one can
    // be asked now.
    LargeFileAnswer largeFileAnswer(const FilePath& path);
    size_t getPendingScanDirCount() const { return pendingScanDirs.size(); }
    PendingSnapshotQueue& getPendingSnapshots() { return pendingSnapshots; }
    PendingSnapshotQueue& getPendingNewADSnapshots() { return pendingNewADSnapshots; }
    PendingSnapshotQueue& getPendingRefreshADSnapshots() { return pendingRefreshADSnapshots; }

private:
    // The workers, the database batch and the versions being encoded of the walk in progress.
    struct PassWork;

    void scanOneDirectory(const FilePath& dir, ProgressCallback* progress);
    // What a pass does with an entry after an attempt.
    void applyResult(PendingSnapshotQueue& queue, const std::string& key, const FilePath& path,
                     const PendingSnapshot& entry, SnapshotResult result, int& snapshotCount,
                     SnapshotProgress* progress, bool& noUsefulWork);
    // Records the versions whose encoding has finished (waiting for one when asked) and applies
    // their results.
    void finishEncoded(PendingSnapshotQueue& queue, int& snapshotCount, SnapshotProgress* progress,
                       bool& noUsefulWork, bool wait);
    // refreshStatus false: the caller knows that the path tables show the file at level 0 already.
    // known: the file's size and time read by the caller just before, else they are read here.
    void scheduleSnapshot(const FilePath& path, bool refresh, bool refreshStatus,
                          const Platform::FileSizeAndTime* known = nullptr);
    bool hasFileChanged(const WatchedFile& file);
    // Against the last of the run's versions (their count given), the file's state given.
    bool hasFileChanged(const WatchedFile& file, uint32_t versions, const Platform::FileSizeAndTime& state);
    WatchedFile recordNewFile(const FilePath& path);
    bool processQueue(PendingSnapshotQueue& queue, int& snapshotCount, SnapshotProgress* progress);
    bool processItems(PendingSnapshotQueue& queue, int& snapshotCount, SnapshotProgress* progress);
    // attempted: the entry as the attempt copied it from the queue.
    void removeEntry(PendingSnapshotQueue& queue, const std::string& key, const FilePath& path,
                     const PendingSnapshot& attempted, bool cleanup);
    // The entry noticed again during its attempt stays, with the file's values now and a fresh
    // back-off; cleanedUp: the attempt's clean-up may have removed the run the notice saw.
    void keepForAnotherLook(PendingSnapshotQueue& queue, const std::string& key, const FilePath& path,
                            bool refresh, bool cleanedUp);
    // state: the file's size and time as the attempt found them a moment before.
    SnapshotResult snapshotFile(const FilePath& path, bool refresh, const Platform::FileSizeAndTime& state);
    SnapshotResult snapshotChecked(const FilePath& path, bool refresh,
                                   const Platform::FileSizeAndTime& state);
    // The attempt's result, or what its failure means for the entry.
    SnapshotResult snapshotGuarded(const FilePath& path, const std::function<SnapshotResult()>& attempt);
    void cleanupFailedWatchedFiles(const FilePath& path);
    VersionArchiving* getArchive() const;
    AutoDeleteCacheSnapshots* getAutoDeleteCache() const;
    bool isAutoDeleteSpaceAvailable();

    FileWatcher* owner;
    VersionArchiving* archive;
    WriterCheckFunction writerCheck;
    Set<FilePath> pendingScanDirs;
    Set<FilePath> lockedFiles;
    Map<FilePath, std::string> unreadableFiles; // with the system's text for the error
    Set<FilePath> largeFilesWaiting;            // for a window to ask about them in
    PendingSnapshotQueue pendingSnapshots;
    PendingSnapshotQueue pendingNewADSnapshots;
    PendingSnapshotQueue pendingRefreshADSnapshots;
    UISnapshotProgress uiProgress;
    // Set while a pass walks a queue (used by the pass's thread only): new versions are then
    // encoded by its workers. Null: snapshotChecked stores each version itself.
    PassWork* passWork = nullptr;
};

} // namespace Velmora
