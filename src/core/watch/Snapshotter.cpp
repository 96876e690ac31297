#include "watch/Snapshotter.h"

#include "database/Database.h"
#include "database/MainDatabase.h"
#include "platform/Conversions.h"
#include "platform/Exceptions.h"
#include "platform/FileListing.h"
#include "platform/FileOperations.h"
#include "platform/Logging.h"
#include "platform/Settings.h"
#include "platform/Thread.h"
#include "platform/Timer.h"
#include "runtime/FileChangedCallback.h"
#include "supernode/SnapshotUserSettings.h"
#include "watch/AutoDeleteCacheSnapshots.h"
#include "watch/BackupSets.h"
#include "watch/DirectoryStatus.h"
#include "watch/FileWatcher.h"
#include "watch/LargeDBCacheScope.h"
#include "watch/LargeFileQuestion.h"
#include "watch/ScannedPaths.h"
#include "watch/SnapshotWorkers.h"
#include "watch/VersionArchiving.h"
#include "watch/WatchedFilePaths.h"
#include "watch/WatchedFiles.h"
#include "watch/WatchedVersionID.h"

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

namespace Velmora {

namespace {

constexpr size_t SCAN_TRANSACTION_FILES = 200;
constexpr size_t SCAN_PROGRESS_FILES = 50;
constexpr uint64_t PASS_LIMIT_MS = 120000;
// Two modification times closer than this count as the same.
constexpr int64_t UNCHANGED_TIME_MS = 1000;
constexpr uint64_t MEGABYTE = 1048576;

ActivityProgress progressOf(std::string text, uint64_t done, uint64_t total) {
    ActivityProgress report;
    report.activity = std::move(text);
    report.done = std::min(done, total);
    report.total = total;
    report.bytesPerSecond = -1;
    report.remainingMs = -1;
    return report;
}

bool isCurrentThreadInterrupted() {
    return Thread::isInterrupted(Thread::getCurrentThreadID());
}

// A pass's batch of database writes is committed after this many entries, like a scan's, or once
// it has been open this long, and before the pass waits longer than this for its workers (a large
// file): the other writers of the database never wait long for it.
constexpr size_t PASS_TRANSACTION_FILES = 200;
constexpr uint64_t PASS_TRANSACTION_MS = 1000;
constexpr int64_t WAIT_BEFORE_COMMIT_MS = 250;

} // namespace

struct Snapshotter::PassWork {
    struct Encoding {
        std::string key;
        FilePath path;
        PendingSnapshot entry;
        std::unique_ptr<PreparedVersion> version;
        VersionArchiving* archive;
        AutoDeleteCacheSnapshots* cache;
    };

    explicit PassWork(unsigned workerCount) : workers(workerCount) {}
    ~PassWork() {
        // The workers end before the versions they work on go (each taking its stored file).
        workers.stop();
    }

    void openBatch() {
        if (batch.isEmpty()) {
            batch = Databases::getMainDatabase().beginTransaction(false);
            // The files of a batch share their folders' chains of count rows: written once per
            // batch, not up to the root for every file.
            folderCounts = std::make_unique<DirectoryStatus::BatchScope>();
            batchOpened = Platform::getCurrentTime();
            batchEntries = 0;
        }
    }
    void commitBatch() {
        if (!batch.isEmpty()) {
            folderCounts->flush();
            folderCounts.reset();
            batch.close();
            batch = Databases::TransactionScope();
        }
    }
    void countEntry() {
        if (++batchEntries >= PASS_TRANSACTION_FILES || batchOpened.isOutOfDateMs(PASS_TRANSACTION_MS))
            commitBatch();
    }

    // Declared before the workers, so that it is destroyed after them.
    std::map<uint64_t, Encoding> encoding;
    SnapshotWorkers workers;
    uint64_t nextTicket = 0;
    // The entry being tried, for a version handed to the workers.
    std::string currentKey;
    PendingSnapshot currentEntry;
    Databases::TransactionScope batch;
    // Declared after the batch: on the way out its rows go into the batch before it commits.
    std::unique_ptr<DirectoryStatus::BatchScope> folderCounts;
    TimeStamp batchOpened{0};
    size_t batchEntries = 0;
    // The files of a pass share their folders: each folder is looked at once a second at most.
    Platform::HiddenSystemCheck hiddenSystem;
};

WatchedFile createWatchedFile(const FilePath& path, TimeStamp time, WatchedFile::RecoveredStatus status) {
    return WatchedFile::insert(path, time, BL_NOT, status);
}

void refreshPathStatus(const FilePath& path) {
    // Both tables in one commit: a change notice per file otherwise costs two syncs of the database.
    Databases::TransactionScope transaction = Databases::getMainDatabase().beginTransaction(true);
    WatchedFilePaths::instance(false)->updatePath(path, false, false, true);
    WatchedFilePaths::instance(true)->updatePath(path, false, false, true);
    transaction.close();
}

// Whether decoding the newest version, the reference of the next delta, may take long: a chain of
// deltas or a large file runs the tool one or more times. A small first version is read back in
// this process in microseconds (or found in the decompression cache).
bool referenceDecodeMayTakeLong(const WatchedFile& file, uint32_t versions) {
    constexpr uint64_t SMALL_REFERENCE = 1u << 20;
    if (versions == 0)
        return false;
    Version last;
    return versions > 1 || !file.getLastVersion(last) || last.getOriginalFileSize() >= SMALL_REFERENCE;
}

// ----- progress reporters -----

Snapshotter::UISnapshotProgress::UISnapshotProgress(Snapshotter* owner)
    : UIProgressCallback(ActivityType::PREPARING_FILES_FOR_BACKUP, false, std::string()), owner(owner) {}

void Snapshotter::UISnapshotProgress::refreshTotal() {
    if (done >= total) {
        done = 0;
        total = owner->getPendingCount();
    }
}

void Snapshotter::UISnapshotProgress::snapshotDone() {
    refreshTotal();
    ++done;
}

void Snapshotter::UISnapshotProgress::snapshotStarting(const FilePath& path) {
    refreshTotal();
    progress(progressOf(path.toUTF8(), done, total));
}

void Snapshotter::PlainSnapshotProgress::snapshotStarting(const FilePath&) {
    if (callback)
        callback->progress(progressOf(std::string(), done, total));
}

// ----- the snapshotter -----

Snapshotter::Snapshotter(FileWatcher* owner, VersionArchiving* archive, WriterCheckFunction writerCheck)
    : owner(owner), archive(archive), writerCheck(std::move(writerCheck)),
      pendingSnapshots(NON_AUTODELETE_CACHE_SNAPSHOT_TIMEOUT_MS, false),
      pendingNewADSnapshots(AUTODELETE_CACHE_SNAPSHOT_TIMEOUT_MS, true),
      pendingRefreshADSnapshots(AUTODELETE_CACHE_SNAPSHOT_TIMEOUT_MS, true), uiProgress(this) {
    setPendingSnapshotTest(this);
}

Snapshotter::~Snapshotter() {
    clearPendingSnapshotTest(this);
}

VersionArchiving* Snapshotter::getArchive() const {
    return archive ? archive : getVersionArchiving();
}

AutoDeleteCacheSnapshots* Snapshotter::getAutoDeleteCache() const {
    return owner->getAutoDeleteCacheSnapshots();
}

bool Snapshotter::isAutoDeleteSpaceAvailable() {
    // Without a cache nothing limits the versions of excluded files: they keep their local copies.
    AutoDeleteCacheSnapshots* cache = getAutoDeleteCache();
    return !cache || cache->isSpaceAvailable();
}

void Snapshotter::scheduleScanDir(const FilePath& dir) {
    pendingScanDirs.insert(dir);
}

bool Snapshotter::scheduleCheckFile(const FilePath& file) {
    if (owner->_isFileToBeIgnored(file)) {
        LOG_DEBUG(5, "Asked to record new file but it is to be ignored so I am ignoring request");
        return false;
    }
    try {
        WatchedFile watched;
        if (!WatchedFiles::getLiveWatchedFile(file, watched)) {
            // A notice about a file that is already gone (deleted, or renamed away) must not
            // leave a run without versions behind. The one look at the file gives the queue
            // entry its size and time too.
            Platform::FileSizeAndTime state;
            try {
                state = Platform::getFileSizeAndTime(file);
            } catch (FileException&) {
                THROW_EXCEPTION(FileException("File " + file.toUTF8() + " doesn't exist", ENOENT));
            }
            recordNewFile(file);
            // The new row shows the file as not backed up already, just as a waiting file shows.
            scheduleSnapshot(file, false, false, &state);
            return true;
        }
        if (!hasFileChanged(watched))
            return false;
        scheduleSnapshot(file, false, true);
        return true;
    } catch (FileException& e) {
        LOG_WARNING_EX("Caught file exception while scheduling snapshot - probably file no longer exists", e);
        return false;
    }
}

bool Snapshotter::hasFileChanged(const WatchedFile& file) {
    const uint32_t versions = file.getVersionCount();
    if (versions == 0)
        return true;
    return hasFileChanged(file, versions, Platform::getFileSizeAndTime(file.getFile()));
}

bool Snapshotter::hasFileChanged(const WatchedFile& file, uint32_t versions,
                                 const Platform::FileSizeAndTime& state) {
    Version last;
    if (versions == 0)
        return true;
    if (!file.getVersion(versions - 1, last))
        THROW_EXCEPTION(
            VersionNotFoundException(file.getFileUTF8(), file.getTimeStamp().getTicks(), versions - 1));
    if (state.size != last.getOriginalFileSize() || state.modified != last.getTimeStamp())
        return true;
    // A change of permissions alone (a key made private, a script made executable) is a new
    // version with the same bytes, so that a restore gives the mode the file has now. A version
    // recorded before modes were kept has none to compare with: taking every such file again at
    // the first look would send the whole archive once more.
    const std::optional<uint16_t> mode = last.getMode();
    if (mode && *mode != (state.mode & KEPT_MODE_BITS))
        return true;
    // A change of group alone likewise, where the version keeps one.
    const std::optional<uint32_t> group = last.getAttributes().group;
    return group && *group != state.group;
}

WatchedFile Snapshotter::recordNewFile(const FilePath& path) {
    LOG_DEBUG(5, "FILEWATCHER: New file has been added: " + path.toUTF8());
    WatchedFile file = createWatchedFile(path, Platform::getCurrentTime(), WatchedFile::RS_LIVE);
    notifyFileChanged(path);
    return file;
}

void Snapshotter::scheduleSnapshot(const FilePath& path, bool refresh, bool refreshStatus,
                                   const Platform::FileSizeAndTime* known) {
    PendingSnapshotQueue& queue = refresh                                   ? pendingRefreshADSnapshots
                                  : owner->isExcludedFromLocalBackups(path) ? pendingNewADSnapshots
                                                                            : pendingSnapshots;
    const std::string key = path.toUTF8();
    // Already queued: the entry counts the notice, so that an attempt under way when it came
    // looks at the file again.
    if (queue.notice(key))
        return;
    const Platform::FileSizeAndTime state = known ? *known : Platform::getFileSizeAndTime(path);
    PendingSnapshot entry;
    entry.lastAttempt = Platform::getCurrentTime();
    entry.modifiedTime = state.modified;
    entry.size = state.size;
    entry.refresh = refresh;
    if (queue.add(key, entry) && !refresh && refreshStatus)
        refreshPathStatus(path);
}

bool Snapshotter::scheduleRebuild(const WatchedFile& file) {
    if (!file.hasVersionWithoutFileData()) {
        LOG_WARNING("Expected item to be not deleted");
        return false;
    }
    if (file.getRecoveredStatus() != WatchedFile::RS_LIVE) {
        LOG_DEBUG(4, "Ignoring rebuild as item has been marked as non-live");
        return false;
    }
    const FilePath path = file.getFile();
    if (!Platform::doesFileExist(path)) {
        LOG_DEBUG(4, "Ignoring rebuild as original file doesn't exist any more");
        return false;
    }
    try {
        scheduleSnapshot(path, true, false);
    } catch (FileException& e) {
        // Gone between the test and the queueing: the chunk chooser treats it like a vanished file.
        LOG_DEBUG(4, "Ignoring rebuild as original file doesn't exist any more: " + e.getMessage());
        return false;
    }
    return true;
}

// ----- scanning -----

void Snapshotter::processPending() {
    {
        UIProgressCallback progress(ActivityType::CHECKING_FILES_FOR_CHANGES, true, std::string());
        scanDirectory(&progress);
        progress.endActivity();
    }
    int count = 0;
    runSnapshotPass(count);
}

void Snapshotter::scanDirectory(ProgressCallback* progress) {
    if (progress)
        progress->progressUnknown();
    std::vector<FilePath> dirs;
    {
        FunctionMutexLock lock(pendingScanDirs.getMutex());
        auto& items = pendingScanDirs.unlockedItems();
        dirs.assign(items.begin(), items.end());
        items.clear();
    }
    size_t current = 0;
    try {
        for (; current < dirs.size(); ++current)
            scanOneDirectory(dirs[current], progress);
    } catch (ThreadInterruptedException&) {
        for (const FilePath& dir : dirs)
            pendingScanDirs.insert(dir);
        throw;
    } catch (FileException& e) {
        LOG_WARNING("Caught file exception while scanning dir: " + e.getMessage());
        // The folders not finished are scanned at the next run instead of the next full rescan.
        for (size_t i = current; i < dirs.size(); ++i)
            pendingScanDirs.insert(dirs[i]);
    }
}

void Snapshotter::scanOneDirectory(const FilePath& dir, ProgressCallback* progress) {
    Thread::checkInterrupted();
    if (!Platform::doesFolderExist(dir)) {
        LOG_DEBUG(3, "Folder " + dir.toUTF8() + " no longer exists so no need to run dirChangedHelper");
        return;
    }
    if (!Platform::canOpenFile(dir)) {
        LOG_WARNING("Can't scan dir " + dir.toUTF8() + " as don't have read access");
        return;
    }
    if (!owner->getBackupSets().isWatchedDirectory(dir)) {
        LOG_WARNING("Got a request to scan dir \"" + dir.toUTF8() + "\" which we're no longer watching");
        return;
    }
    ScannedPaths files;
    try {
        Platform::visitDirFiles(dir, false, true, [&files](FilePath&& file) { files.add(file); });
    } catch (FileException& e) {
        LOG_WARNING_EX("Failed to list dirs", e);
        return;
    }
    const size_t total = files.size();
    if (total == 0)
        return;
    if (progress)
        progress->progress(progressOf(std::string(), 0, total));
    LargeDBCacheScope largeCache;
    for (size_t start = 0; start < total; start += SCAN_TRANSACTION_FILES) {
        Databases::TransactionScope transaction = Databases::getMainDatabase().beginTransaction(false);
        // Files of one folder share its chain of folder rows: written once per transaction.
        DirectoryStatus::BatchScope folderCounts;
        const size_t end = std::min(total, start + SCAN_TRANSACTION_FILES);
        for (size_t i = start; i < end; ++i) {
            Thread::checkInterrupted();
            if (i % SCAN_PROGRESS_FILES == 0) {
                if (progress)
                    progress->progress(progressOf(std::string(), i, total));
                Thread::checkInterrupted();
            }
            try {
                scheduleCheckFile(files.at(i));
            } catch (FileException& e) {
                LOG_WARNING_EX("Caught FileException exception. Process will continue", e);
            }
            files.releaseBefore(i + 1);
        }
        folderCounts.flush();
        transaction.close();
    }
}

// ----- passes -----

bool Snapshotter::runSnapshotPass(int& snapshotCount) {
    bool working = false;
    try {
        working = processQueue(pendingSnapshots, snapshotCount, &uiProgress) || working;
        working = processQueue(pendingNewADSnapshots, snapshotCount, &uiProgress) || working;
        working = processQueue(pendingRefreshADSnapshots, snapshotCount, &uiProgress) || working;
    } catch (...) {
        uiProgress.endActivity();
        throw;
    }
    uiProgress.endActivity();
    return working;
}

bool Snapshotter::processQueue(PendingSnapshotQueue& queue, int& snapshotCount, SnapshotProgress* progress) {
    Thread::checkInterrupted();
    if (!queue.isTimerDone()) {
        LOG_DEBUG(5, "Snapshot list not out of date yet - ignoring");
        return false;
    }
    if (processItems(queue, snapshotCount, progress)) {
        LOG_DEBUG(4, "No useful work done in snapshots so resetting timer");
        queue.resetTimer();
        return false;
    }
    return true;
}

bool Snapshotter::processItems(PendingSnapshotQueue& queue, int& snapshotCount, SnapshotProgress* progress) {
    if (queue.empty())
        return false;
    if (queue.usesAutoDeleteCache() && !isAutoDeleteSpaceAvailable()) {
        LOG_DEBUG(4, "No space in auto delete cache for anything so aborting");
        return false;
    }
    LOG_DEBUG(4, "Beginning snapshot scanning");
    bool noUsefulWork = true;
    Timer limit(PASS_LIMIT_MS);
    std::string key;
    PendingSnapshot entry;
    bool found = queue.first(key, entry);
    PassWork work(SnapshotWorkers::configuredCount());
    struct Active {
        Snapshotter& owner;
        ~Active() { owner.passWork = nullptr; }
    } active{*this};
    passWork = &work;
    try {
        while (found && !limit.isDone()) {
            finishEncoded(queue, snapshotCount, progress, noUsefulWork, false);
            while (!work.workers.hasRoom())
                finishEncoded(queue, snapshotCount, progress, noUsefulWork, true);
            work.openBatch();
            const FilePath path(key);
            try {
                if (progress)
                    progress->snapshotStarting(path);
                Thread::checkInterrupted();
                work.currentKey = key;
                work.currentEntry = entry;
                applyResult(queue, key, path, entry, trySnapshot(path, entry), snapshotCount, progress,
                            noUsefulWork);
            } catch (FileException& e) {
                LOG_WARNING_EX("Caught unexpected FileException while snapshotting " + key +
                                   " will resort to removing snapshot",
                               e);
                removeEntry(queue, key, path, entry, true);
            }
            work.countEntry();
            if (!pendingScanDirs.empty())
                break;
            found = queue.firstAfter(key, key, entry);
        }
        // Every version of this walk is recorded before the next queue's walk, or the next pass,
        // can take another version of the same run.
        while (work.workers.outstanding() > 0)
            finishEncoded(queue, snapshotCount, progress, noUsefulWork, true);
        work.commitBatch();
    } catch (ThreadInterruptedException&) {
        // The versions not yet recorded are dropped with their stored files; their entries stay.
        work.workers.stop();
        work.encoding.clear();
        // The thread's flag raises it again at the next check. A cancel thrown by a progress
        // callback sets no flag, so it goes on to the caller now.
        if (!isCurrentThreadInterrupted())
            throw;
    }
    return noUsefulWork;
}

namespace {

// The wait after a failed read of a file that cannot be read: twice the one before (the first
// twice the usual back-off), never more than the period of the look at every chosen folder.
uint64_t nextUnreadableBackOffMs(uint64_t previous) {
    const uint64_t usual = static_cast<uint64_t>(std::max<int32_t>(SNAPSHOT_BACK_OFF_MS, 1));
    const uint64_t period = static_cast<uint64_t>(std::max<int64_t>(CHECK_ALL_LOCAL_BACKUPS_TIMEOUT, 0));
    const uint64_t ceiling = std::max(period, usual);
    const uint64_t next = previous == 0 ? 2 * usual : (previous > ceiling / 2 ? ceiling : 2 * previous);
    return std::min(next, ceiling);
}

} // namespace

void Snapshotter::applyResult(PendingSnapshotQueue& queue, const std::string& key, const FilePath& path,
                              const PendingSnapshot& entry, SnapshotResult result, int& snapshotCount,
                              SnapshotProgress* progress, bool& noUsefulWork) {
    // An entry to be tried again takes the file's present size and time; a file gone meanwhile
    // leaves the queue instead, and the answer is then false.
    auto takeFileAgain = [&](PendingSnapshot& fresh) {
        try {
            fresh.size = Platform::getFileSize(path);
            fresh.modifiedTime = Platform::getFileModifiedTime(path);
        } catch (FileException& e) {
            if (DEBUG_LEVEL >= 3)
                debugF("Item " + key + ": caught file existance failure while resetting values: ", 3,
                       __FILE__, __LINE__, &e);
            removeEntry(queue, key, path, entry, true);
            return false;
        }
        fresh.lastAttempt = Platform::getCurrentTime();
        return true;
    };
    switch (result) {
    case SR_ENCODING:
        noUsefulWork = false;
        break;
    case SR_TOO_EARLY:
        LOG_DEBUG(5, "Item " + key + " to be left unchanged");
        noUsefulWork = false;
        break;
    case SR_TAKEN:
        LOG_DEBUG(5, "Item " + key + " to be removed as was succesfully snapshotted");
        noUsefulWork = false;
        removeEntry(queue, key, path, entry, false);
        ++snapshotCount;
        if (progress)
            progress->snapshotDone();
        break;
    case SR_DROPPED:
        LOG_DEBUG(5, "Item " + key + " to be removed because no snapshot occurred");
        removeEntry(queue, key, path, entry, true);
        break;
    case SR_RETRY:
    case SR_RETRY_CHANGED: {
        LOG_DEBUG(5, "Item " + key + " to be tried again later");
        PendingSnapshot fresh = entry;
        if (!takeFileAgain(fresh))
            break;
        fresh.backOffMs = 0;
        queue.update(key, fresh);
        if (result == SR_RETRY_CHANGED)
            lockedFiles.insert(path);
        break;
    }
    case SR_RETRY_UNREADABLE: {
        // Reading again every few seconds would only fail again: each failure doubles the wait, up
        // to the period after which every chosen folder is looked at anyway.
        LOG_DEBUG(5, "Item " + key + " can't be read: to be tried again after a longer wait");
        PendingSnapshot fresh = entry;
        if (!takeFileAgain(fresh))
            break;
        fresh.backOffMs = nextUnreadableBackOffMs(entry.backOffMs);
        queue.update(key, fresh);
        break;
    }
    default:
        THROW_EXCEPTION(InvalidArgException("unknown result"));
    }
}

void Snapshotter::finishEncoded(PendingSnapshotQueue& queue, int& snapshotCount, SnapshotProgress* progress,
                                bool& noUsefulWork, bool wait) {
    PassWork& work = *passWork;
    std::vector<SnapshotWorkers::Finished> finished = work.workers.collect(wait ? WAIT_BEFORE_COMMIT_MS : 0);
    if (finished.empty() && wait) {
        work.commitBatch();
        finished = work.workers.collect(-1);
    }
    for (const SnapshotWorkers::Finished& done : finished) {
        auto found = work.encoding.find(done.ticket);
        if (found == work.encoding.end())
            continue;
        PassWork::Encoding encoded = std::move(found->second);
        work.encoding.erase(found);
        work.openBatch();
        try {
            const SnapshotResult result = snapshotGuarded(encoded.path, [&] {
                if (done.failure)
                    std::rethrow_exception(done.failure);
                const Version version = encoded.archive->recordVersion(*encoded.version);
                if (encoded.cache)
                    encoded.cache->addVersionWhereNeeded(encoded.version->getPreparedFile(), version);
                return SR_TAKEN;
            });
            applyResult(queue, encoded.key, encoded.path, encoded.entry, result, snapshotCount, progress,
                        noUsefulWork);
        } catch (FileException& e) {
            LOG_WARNING_EX("Caught unexpected FileException while snapshotting " + encoded.key +
                               " will resort to removing snapshot",
                           e);
            removeEntry(queue, encoded.key, encoded.path, encoded.entry, true);
        }
        work.countEntry();
    }
}

void Snapshotter::removeEntry(PendingSnapshotQueue& queue, const std::string& key, const FilePath& path,
                              const PendingSnapshot& attempted, bool cleanup) {
    const bool refresh = attempted.refresh;
    // A notice that arrives while the entry is being tried finds it queued and is merged into it,
    // yet the attempt may have looked at the file (or read it for its version) before that change:
    // such an entry stays for another look instead of taking the change with it.
    bool kept = queue.isNoticedSince(key, attempted);
    // A rebuild never makes a run of its own; when it fails it opens the new run that the fresh
    // save of its file needs, which the clean-up must not take away again.
    const bool cleanedUp = !kept && cleanup && !refresh;
    if (cleanedUp)
        cleanupFailedWatchedFiles(path);
    if (!kept && !queue.removeUnlessNoticed(key, attempted))
        kept = queue.contains(key);
    lockedFiles.remove(path);
    if (!kept) {
        unreadableFiles.remove(path);
        largeFilesWaiting.remove(path);
    }
    if (kept)
        keepForAnotherLook(queue, key, path, refresh, cleanedUp);
    if (!refresh)
        refreshPathStatus(path);
}

void Snapshotter::keepForAnotherLook(PendingSnapshotQueue& queue, const std::string& key,
                                     const FilePath& path, bool refresh, bool cleanedUp) {
    LOG_DEBUG(5, "Item " + key + " was noticed again while it was tried: it stays for another look");
    PendingSnapshot fresh;
    fresh.refresh = refresh;
    try {
        const Platform::FileSizeAndTime state = Platform::getFileSizeAndTime(path);
        fresh.size = state.size;
        fresh.modifiedTime = state.modified;
    } catch (FileException&) {
        // Gone: the next attempt finds it so and drops the entry.
    }
    fresh.lastAttempt = Platform::getCurrentTime();
    queue.update(key, fresh);
    // The clean-up may have removed the run that the notice found: the file is given the live
    // run it needs again (its notice is merged into the entry kept here).
    if (cleanedUp)
        scheduleCheckFile(path);
}

Snapshotter::SnapshotResult Snapshotter::trySnapshot(const FilePath& path, const PendingSnapshot& entry) {
    const uint64_t backOff = std::max<uint64_t>(
        static_cast<uint64_t>(std::max<int32_t>(SNAPSHOT_BACK_OFF_MS, 0)), entry.backOffMs);
    if (!entry.lastAttempt.isOutOfDateMs(backOff))
        return SR_TOO_EARLY;
    try {
        // One look at the file serves the whole decision that follows, taken within microseconds:
        // the encoding compares the file's state before and after reading it in any case.
        const Platform::FileSizeAndTime state = Platform::getFileSizeAndTime(path);
        if (state.modified.getAbsDifferenceMs(entry.modifiedTime) >= UNCHANGED_TIME_MS)
            return SR_RETRY_CHANGED;
        if (state.size != entry.size)
            return SR_RETRY_CHANGED;
        return snapshotFile(path, entry.refresh, state);
    } catch (FileException& e) {
        LOG_WARNING("Wasn't able to snapshot file " + path.toUTF8() +
                    " due to file exception; probably the file no longer exists: " + e.getMessage());
        return SR_DROPPED;
    }
}

Snapshotter::SnapshotResult Snapshotter::snapshotFile(const FilePath& path, bool refresh,
                                                      const Platform::FileSizeAndTime& state) {
    return snapshotGuarded(path, [&] { return snapshotChecked(path, refresh, state); });
}

Snapshotter::SnapshotResult Snapshotter::snapshotGuarded(const FilePath& path,
                                                         const std::function<SnapshotResult()>& attempt) {
    try {
        return attempt();
    } catch (ItemNotFoundException& e) {
        LOG_WARNING_EX("Couldn't snapshot as WF or Version not found", e);
        return SR_DROPPED;
    } catch (FileException& e) {
        if (Platform::doesFileExist(path)) {
            const int error = e.getOSError();
            if (error == EACCES || error == EPERM) {
                // Not a lock: the file is not this user's to read. Said once, as the system says it.
                const std::string cause = std::error_code(error, std::generic_category()).message();
                if (!unreadableFiles.contains(path))
                    LOG_WARNING("Can't back up file " + path.toUTF8() + ": it can't be read: " + cause);
                unreadableFiles.set(path, cause);
                return SR_RETRY_UNREADABLE;
            }
            unreadableFiles.remove(path);
            if (DEBUG_LEVEL >= 3)
                debugF("Couldn't snapshot file " + path.toUTF8() +
                           " though it exists; will retry later: " + e.getMessage() +
                           (error != 0
                                ? " (" + std::error_code(error, std::generic_category()).message() + ")"
                                : std::string()),
                       3, __FILE__, __LINE__, &e);
            return SR_RETRY_CHANGED;
        }
        LOG_WARNING_EX(
            "Couldn't snapshot file " + path.toUTF8() + " as the file didn't exist: " + e.getMessage(), e);
        return SR_DROPPED;
    }
}

Snapshotter::SnapshotResult Snapshotter::snapshotChecked(const FilePath& path, bool refresh,
                                                         const Platform::FileSizeAndTime& state) {
    const uint64_t size = state.size;
    VersionArchiving* archive = getArchive();
    if (!archive) {
        LOG_DEBUG(4, "Can't do snapshot of file " + path.toUTF8() + " as the archive isn't open yet");
        return SR_RETRY;
    }
    if (!archive->checkFreeDiskSpace(size)) {
        LOG_DEBUG(5, "Can't do snapshot of file " + path.toUTF8() + " of size " + ui64tos(size) +
                         " as not enough disk space free");
        return SR_RETRY;
    }
    BackupSettings* settings = owner->getBackupSets().getBackupSettings(path, false);
    if (!settings) {
        LOG_DEBUG(4, "Asked to snapshot a file which has no backup set or is marked as ignored - ignoring");
        return SR_DROPPED;
    }
    WatchedFile watched;
    if (!WatchedFiles::getLiveWatchedFile(path, watched)) {
        LOG_WARNING("Couldn't find the live WF for this item");
        return SR_DROPPED;
    }
    // Counted once: nothing else writes this run's versions while the pass's batch is open, and
    // every step below that needs the count is handed it.
    uint32_t versions = watched.getVersionCount();
    if (!refresh && !hasFileChanged(watched, versions, state)) {
        LOG_DEBUG(4, "Cancelled save request as file doesn't need saving");
        return SR_DROPPED;
    }
    Version latest;
    if (refresh && !watched.getLastVersion(latest)) {
        LOG_DEBUG(4, "Cancelled refresh request as latest version doesn't exist for WF");
        return SR_DROPPED;
    }
    // A run without versions has no last save to wait after: the resolution is exceeded.
    if (versions > 0 && !owner->isSaveResolutionExceeded(watched, settings)) {
        LOG_DEBUG(5, "File isn't ready for backup yet as save resolution not exceeded. Will retry later");
        return SR_RETRY;
    }
    const bool included =
        passWork ? passWork->hiddenSystem.includes(path) : Platform::includeHiddenSystemItemRecursive(path);
    if (!included) {
        LOG_WARNING("Spotted file which should be excluded because of hidden/system status: " +
                    path.toUTF8());
        return SR_DROPPED;
    }
    const bool excluded = owner->isExcludedFromLocalBackups(path);
    AutoDeleteCacheSnapshots* cache = excluded ? getAutoDeleteCache() : nullptr;
    if (cache) {
        if (refresh && !cache->isVersionNeeded(watched, latest)) {
            LOG_DEBUG(5, "Not enough space in auto delete cache for existing item " + path.toUTF8());
            return SR_RETRY;
        }
        if (!refresh && !cache->isSpaceAvailable()) {
            LOG_DEBUG(5, "Not enough space in auto delete cache for new item " + path.toUTF8());
            return SR_RETRY;
        }
    }
    if (!refresh) {
        const LargeFileAnswer answer = largeFileAnswer(path);
        if (answer == LargeFileAnswer::LEAVE_IT_OUT) {
            largeFilesWaiting.remove(path);
            BackupSets::Changes changes = owner->getBackupSets().makeChanges();
            changes.removeFile(path);
            changes.applyChanges(false, nullptr);
            return SR_DROPPED;
        }
        if (answer == LargeFileAnswer::NO_ONE_TO_ASK) {
            // No answer is not "No": the file stays chosen and waits for a window to ask in.
            if (largeFilesWaiting.insert(path))
                LOG_WARNING("The large file " + path.toUTF8() +
                            " waits to be backed up until a window can ask whether to back it up");
            return SR_RETRY;
        }
        largeFilesWaiting.remove(path);
    }
    if (!refresh && shouldStartNewRun(watched, versions)) {
        watched.setRecoveredStatus(WatchedFile::RS_NON_LIVE);
        watched = recordNewFile(path);
        versions = 0;
    }
    // A first version has no reference to decode: its check for writers goes to the worker with
    // its encoding, off the pass's thread, and fails that encoding as it would fail here. A later
    // version is checked first, so that a file being written does not have its reference decoded
    // at every attempt.
    const bool checkInWorker = !refresh && passWork && versions == 0;
    if (!checkInWorker)
        testReadHandle(path, writerCheck);
    Version version;
    if (!refresh && passWork) {
        // A delta's reference may have to be decoded first: the batch is not held open meanwhile
        // when that can take long.
        if (referenceDecodeMayTakeLong(watched, versions))
            passWork->commitBatch();
        PassWork::Encoding encoding{passWork->currentKey,
                                    path,
                                    passWork->currentEntry,
                                    archive->prepareVersion(watched, versions),
                                    archive,
                                    cache};
        PreparedVersion* newVersion = encoding.version.get();
        newVersion->keptFoldersUpTo = keptFoldersUpTo(settings);
        const uint64_t ticket = passWork->nextTicket++;
        passWork->encoding.emplace(ticket, std::move(encoding));
        try {
            // The worker's check for writers looks at the read handle the encoding opens.
            passWork->workers.submit(ticket, [archive, newVersion, checkInWorker, check = writerCheck] {
                archive->encodeVersion(*newVersion, checkInWorker
                                                        ? std::function<void(int)>([&check](int descriptor) {
                                                              testOpenReadHandle(descriptor, check);
                                                          })
                                                        : nullptr);
            });
        } catch (...) {
            passWork->encoding.erase(ticket);
            throw;
        }
        return SR_ENCODING;
    }
    if (!refresh) {
        std::unique_ptr<PreparedVersion> newVersion = archive->prepareVersion(watched, versions);
        newVersion->keptFoldersUpTo = keptFoldersUpTo(settings);
        archive->encodeVersion(*newVersion, nullptr);
        version = archive->recordVersion(*newVersion);
        watched = newVersion->getPreparedFile();
    } else {
        if (passWork)
            passWork->commitBatch();
        version = latest;
        if (!archive->rebuildZerothVersion(version)) {
            watched.setRecoveredStatus(WatchedFile::RS_NON_LIVE);
            scheduleCheckFile(path);
            return SR_DROPPED;
        }
    }
    if (cache)
        cache->addVersionWhereNeeded(watched, version);
    return SR_TAKEN;
}

FilePath Snapshotter::keptFoldersUpTo(BackupSettings* settings) {
    // A file chosen on its own keeps no folders: none of them was chosen.
    const auto* set = dynamic_cast<const BackupSets::BackupSet*>(settings);
    return set ? set->root : FilePath();
}

bool Snapshotter::shouldStartNewRun(WatchedFile& file) {
    return shouldStartNewRun(file, file.getVersionCount());
}

bool Snapshotter::shouldStartNewRun(WatchedFile& file, uint32_t n) {
    if (n == 0)
        return false;
    // A delta cannot be built against a local copy that does not stay on disk.
    if (file.hasVersionWithoutFileData() || owner->isExcludedFromLocalBackups(file.getFile()))
        return true;
    if (n >= static_cast<uint32_t>(START_NEW_RUN_MAX_VERSIONS))
        return true;
    const std::vector<Version> versions = file.getVersions();
    if (versions.empty())
        return false;
    const uint64_t first = versions[0].getFileDataSize();
    uint64_t rest = 0;
    for (size_t i = 1; i < versions.size(); ++i)
        rest += versions[i].getFileDataSize();
    const uint64_t count = versions.size();
    const uint64_t estimate =
        count == 1 ? static_cast<uint64_t>(static_cast<double>(first) * 0.5) : rest / (count - 1);
    const uint64_t total = first + rest + estimate;
    return static_cast<double>(total) >
           static_cast<double>(versions.back().getOriginalFileSize()) * START_NEW_RUN_FILESIZE_RATIO;
}

bool Snapshotter::isLargeFileRejected(const FilePath& path) {
    return largeFileAnswer(path) == LargeFileAnswer::LEAVE_IT_OUT;
}

LargeFileAnswer Snapshotter::largeFileAnswer(const FilePath& path) {
    const uint64_t warnMb = getLargeFileWarnMb();
    if (warnMb == 0)
        return LargeFileAnswer::BACK_IT_UP;
    const uint64_t size = Platform::getFileSize(path);
    if (size <= warnMb * MEGABYTE)
        return LargeFileAnswer::BACK_IT_UP;
    return answerAboutLargeFile(path, size);
}

void Snapshotter::cleanupFailedWatchedFiles(const FilePath& path) {
    Databases::TransactionScope transaction = Databases::getMainDatabase().beginTransaction(false);
    WatchedFile watched;
    if (WatchedFiles::getLiveWatchedFile(path, watched) && watched.exists() &&
        watched.getVersionCount() == 0) {
        LOG_DEBUG(3, "Spotted WF for path " + path.toUTF8() +
                         " which failed snapshotting and has no versions - removing");
        std::vector<FilePath> filesToDelete;
        watched.remove(filesToDelete);
        if (!filesToDelete.empty())
            THROW_EXCEPTION(Exception("Assertion failed."));
    }
    transaction.close();
}

// ----- flushes -----

void Snapshotter::flushPendingSnapshots(int& snapshotCount, ProgressCallback* progress) {
    const size_t size = pendingSnapshots.size();
    if (size == 0)
        return;
    PlainSnapshotProgress plain(progress, static_cast<uint32_t>(size));
    Thread::sleep(static_cast<uint32_t>(std::max<int32_t>(SNAPSHOT_BACK_OFF_MS, 0)) + 1000);
    pendingSnapshots.expireTimer();
    bool working = true;
    while (!pendingSnapshots.empty() && working)
        working = processQueue(pendingSnapshots, snapshotCount, &plain);
}

void Snapshotter::flushPendingOnShutdown() {
    Databases::TransactionScope transaction = Databases::getMainDatabase().beginTransaction(false);
    std::string key;
    PendingSnapshot entry;
    for (PendingSnapshotQueue* queue : {&pendingSnapshots, &pendingNewADSnapshots})
        while (queue->popFirst(key, entry))
            refreshPathStatus(FilePath(key));
    transaction.close();
}

// ----- questions -----

bool Snapshotter::isPendingSnapshot(const FilePath& file) {
    const std::string key = file.toUTF8();
    return pendingSnapshots.contains(key) || pendingNewADSnapshots.contains(key);
}

uint32_t Snapshotter::getPendingCount() const {
    return static_cast<uint32_t>(pendingSnapshots.size() + pendingNewADSnapshots.size() +
                                 pendingRefreshADSnapshots.size());
}

std::string Snapshotter::getMemoryInfo() const {
    return "Snapshotter: pendingScanDirs=" + ui64tos(pendingScanDirs.size()) +
           ", pendingSnapshots=" + ui64tos(pendingSnapshots.size()) +
           ", pendingNewADSnapshots=" + ui64tos(pendingNewADSnapshots.size()) +
           ", pendingRefreshADSnapshots=" + ui64tos(pendingRefreshADSnapshots.size());
}

void Snapshotter::getLockedFiles(std::set<FilePath>& out, uint32_t max) const {
    lockedFiles.copyUpTo(out, max);
}

void Snapshotter::getUnreadableFiles(std::map<FilePath, std::string>& out, uint32_t max) const {
    FunctionMutexLock lock(unreadableFiles.getMutex());
    for (const auto& [path, cause] : unreadableFiles.unlockedItems()) {
        if (out.size() >= max)
            break;
        out.emplace(path, cause);
    }
}

} // namespace Velmora
