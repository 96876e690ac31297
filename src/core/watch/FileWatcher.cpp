/*
 * Joins the backup selection, the snapshotter, the auto-delete cache and the deletion routines.
 * The platform's change notices and the selection's own scan requests, which come in through
 * FSInteraction, both end in directoryChanged and fileChanged; these only queue work on the
 * snapshotter, and the recurring work later carries out what is due. The extension and exclusion
 * sets are walked under their own mutexes, while the two on/off switches are atomics. Deleting
 * backups needs setDeletionServices first, and the recurring work must be stopped before the
 * watcher is destroyed.
 */
#include "watch/FileWatcher.h"

#include "platform/Constants.h"
#include "platform/Conversions.h"
#include "platform/Drives.h"
#include "platform/Exceptions.h"
#include "platform/FileOperations.h"
#include "platform/Logging.h"
#include "platform/Settings.h"
#include "runtime/WorkManager.h"
#include "runtime/XmlReader.h"
#include "runtime/XmlWriter.h"
#include "supernode/BackupManagerRequests.h"
#include "supernode/SnapshotUserSettings.h"
#include "watch/AutoDeleteCacheControl.h"
#include "watch/DirectoryStatus.h"
#include "watch/SnapshotRequests.h"
#include "watch/Snapshotter.h"
#include "watch/Version.h"
#include "watch/WatchedFile.h"
#include "watch/WatchedFileDeletion.h"
#include "watch/WatchedFilePaths.h"
#include "watch/WatchedFiles.h"

#include <algorithm>
#include <utility>

namespace Velmora {

// The constructor installs the watcher in fileListSettings but does not set this pointer; whoever
// makes the watcher assigns it.
FileWatcher* fileWatcher = nullptr;

namespace {

// The recurring snapshot work: the snapshotter's due scans and snapshots.
class HandlePendingScanDirSnapshotsWorker : public Work {
public:
    explicit HandlePendingScanDirSnapshotsWorker(SnapshotRequests* snapshotter) : snapshotter(snapshotter) {}
    void doWork() override { snapshotter->processPending(); }

private:
    // Not owned. It must stay valid until the work is removed, which is why
    // stopHandlePendingScanDirSnapshotsWorker comes before the watcher's end.
    SnapshotRequests* snapshotter;
};

} // namespace

// ----- FSInteraction -----

void FileWatcher::FSInteraction::watchDirectory(const FilePath& dir, bool recursive) {
    // The watcher is passed as the listener, so changes below the folder come back through
    // directoryChanged and fileChanged.
    Platform::watchDirectory(dir, recursive, watcher);
}

// Collects the watched files named by the files or lying under the folders, drops those the given
// selection still covers, and passes the rest to the deletion routines in one call.
void FileWatcher::FSInteraction::deleteBackups(BackupSets* selection, std::vector<FilePath>& files,
                                               std::vector<FilePath>& dirs,
                                               ActivityAndProgressCallback* progress) {
    // Checked before the search, so a refused call has changed nothing.
    if (!watcher->deletion)
        THROW_EXCEPTION(Exception("Backups cannot be deleted before the backup manager has started"));
    std::vector<WatchedFile> found;
    WatchedFileDeletion::getWatchedFilesUnder(files, dirs, WFT_NOT_RECOVERED, found);
    std::vector<WatchedFile> toDelete;
    for (WatchedFile& file : found) {
        // A file can lie under a removed folder and still be selected in its own right or by
        // another set; having settings in the selection is what keeps its backups.
        if (selection->getBackupSettings(file.getFile(), false)) {
            LOG_DEBUG(4, "Found requested file which shouldn't be deleted");
            continue;
        }
        toDelete.push_back(std::move(file));
    }
    watcher->deletion->deleteWatchedFiles(toDelete, progress);
}

void FileWatcher::FSInteraction::scanDirectory(const FilePath& dir) {
    watcher->directoryChanged(dir);
}

// Going through fileChanged means that a failure to schedule is logged there and does not reach
// the selection.
void FileWatcher::FSInteraction::checkFile(const FilePath& file) {
    watcher->fileChanged(file);
}

bool FileWatcher::FSInteraction::hasIgnoredExtension(const FilePath& file) {
    return watcher->hasIgnoredExtension(file);
}

bool FileWatcher::FSInteraction::includeHiddenSystemItem(const FilePath& path) {
    return Platform::includeHiddenSystemItemRecursive(path);
}

// Only whether a level is found counts; the level itself is discarded. The variant asked leaves
// out recovered files.
bool FileWatcher::FSInteraction::hasBackupsOfFile(const FilePath& file) {
    BackedUpLevel level;
    return WatchedFilePaths::instance(false)->getCachedBackedUpLevel(file, level);
}

// A folder has a row only while at least one watched file below it is counted, so finding the row
// is the answer. The counts are not looked at: files not backed up yet are enough for true.
bool FileWatcher::FSInteraction::hasBackupsInDirectory(const FilePath& dir) {
    DirectoryStatus::Status status;
    return DirectoryStatus::instance(false)->getDirectory(dir, status);
}

void FileWatcher::FSInteraction::scheduleSerialise() {
    // The namespace must be spelled out: the bare name would find this method and call itself
    // without end.
    Velmora::scheduleSerialise();
}

// ----- FileWatcher -----

FileWatcher::FileWatcher(const Services& given)
    : services(given), fsInteraction(std::make_unique<FSInteraction>(this)),
      backupSets(std::make_unique<BackupSets>(fsInteraction.get())) {
    // A given cache skips this whole block, so a null autoDeleteSnapshots then stays null. The
    // callback asks the watcher each time, so the cache follows later changes to the keep-local
    // rules without being made again.
    if (!services.autoDeleteCache) {
        if (AutoDeleteCacheMaking* making = getAutoDeleteCacheMaking())
            ownAutoDeleteCache = making->makeAutoDeleteCache(
                [this](const FilePath& path) { return isExcludedFromLocalBackups(path); });
        services.autoDeleteCache = ownAutoDeleteCache.control;
        if (!services.autoDeleteSnapshots)
            services.autoDeleteSnapshots = ownAutoDeleteCache.snapshots;
    }
    // Comes after the cache, so getAutoDeleteCacheSnapshots already gives its final answer on the
    // watcher that the Snapshotter receives.
    if (!services.snapshotter) {
        ownSnapshotter = std::make_unique<Snapshotter>(this);
        services.snapshotter = ownSnapshotter.get();
    }
    for (const FilePath& folder : Platform::getSpecialFolders())
        keepLocalBackupsExclusions.insert(folder);
    // Last, so that anyone who finds the watcher through this pointer meets its services and
    // default exclusions already in place.
    fileListSettings.store(this);
}

void FileWatcher::setDeletionServices(BackupWorkPause* backupPause, LocationRunDeletion* locations,
                                      AutoDeleteVersionRemoval* autoDeleteRemoval,
                                      DecompressedVersionRemoval* decompressionCache) {
    WatchedFileDeletion::Services parts;
    parts.backupPause = backupPause;
    parts.locations = locations;
    // A null argument falls back to the removal part of the watcher's own cache.
    parts.autoDeleteCache = autoDeleteRemoval ? autoDeleteRemoval : ownAutoDeleteCache.removal;
    parts.decompressionCache = decompressionCache;
    parts.selection = this;
    parts.ignoredExtensions = &ignoredExtensions;
    deletion = std::make_unique<WatchedFileDeletion>(parts);
}

FileWatcher::~FileWatcher() {
    FileListSettings* self = this;
    // Clears the pointer only while it still names this watcher; if a newer one has installed
    // itself since, that one stays.
    fileListSettings.compare_exchange_strong(self, nullptr);
}

void FileWatcher::directoryChanged(const FilePath& dir) {
    services.snapshotter->scheduleScanDir(dir);
}

// Called on the platform's watch thread, so failures are logged and the notice is dropped instead
// of unwinding into the platform's code.
void FileWatcher::fileChanged(const FilePath& file) {
    try {
        services.snapshotter->scheduleCheckFile(file);
    } catch (ExceptionWithLine& e) {
        LOG_WARNING_EX(
            "Caught exception while calling scheduleCheckFile() in fileChanged(): " + e.getMessage(), e);
    } catch (std::exception& e) {
        LOG_WARNING(std::string("Caught exception while calling scheduleCheckFile() in fileChanged(): ") +
                    e.what());
    }
}

bool FileWatcher::includeSystemFiles() {
    return BACKUP_SYSTEM_FILES;
}

bool FileWatcher::includeLinks() {
    return BACKUP_LINKS;
}

void FileWatcher::serialise(xmlw::XmlStream& x) const {
    x << xmlw::tag("FileWatcher") << xmlw::attr("globalBackupResolutionSec")
      << ui64tos(globalBackupResolutionSec) << xmlw::attr("globalAutoPruneRedundantWFsSec")
      << ui64tos(globalAutoPruneRedundantWFsSec) << xmlw::attr("keepLocalBackups")
      << (keepLocalBackups.load() ? "1" : "0") << xmlw::attr("includeHiddenFiles")
      << (includeHidden.load() ? "1" : "0");
    // The child elements are written in the order in which deSerialise reads them; change both
    // together.
    backupSets->serialise(x);
    ignoredExtensions.serialise(x);
    keepLocalBackupsExclusions.serialise(x);
    x << xmlw::endtag();
}

bool FileWatcher::deSerialise(XmlReader* reader) {
    const XMLNodeOrElement* element = getXMLElement(reader, "FileWatcher", true);
    if (!element)
        return false;
    // An attribute that is absent leaves the member as it was, so a data file without
    // keepLocalBackups keeps the default of true. For the two switches, a value other than "1"
    // means off.
    if (element->hasAttribute("globalBackupResolutionSec"))
        globalBackupResolutionSec = stoui64(element->getAttribute("globalBackupResolutionSec"));
    if (element->hasAttribute("globalAutoPruneRedundantWFsSec"))
        globalAutoPruneRedundantWFsSec = stoui64(element->getAttribute("globalAutoPruneRedundantWFsSec"));
    if (element->hasAttribute("keepLocalBackups"))
        keepLocalBackups = element->getAttribute("keepLocalBackups") == "1";
    if (element->hasAttribute("includeHiddenFiles"))
        includeHidden = element->getAttribute("includeHiddenFiles") == "1";
    backupSets->deSerialise(reader);
    ignoredExtensions.deSerialise(reader);
    // Rules of older releases, read and dropped.
    SetS<std::string> oldIgnoredFiles("ignoredFiles"), oldIgnoredDirectories("ignoredDirectories");
    oldIgnoredFiles.deSerialise(reader);
    oldIgnoredDirectories.deSerialise(reader);
    {
        // Held over both steps, so isExcludedFromLocalBackups on another thread cannot see the
        // list emptied but not yet filled.
        FunctionMutexLock lock(keepLocalBackupsExclusions.getMutex());
        keepLocalBackupsExclusions.clear();
        keepLocalBackupsExclusions.deSerialise(reader);
    }
    LOG_DEBUG(3, "Initialising AutoDelete cache...");
    // Must follow the exclusions: the watcher's own cache decides by them what to keep.
    if (services.autoDeleteCache)
        services.autoDeleteCache->init();
    LOG_DEBUG(3, "Done initialising AutoDelete cache");
    WatchedFileDeletion::cleanupWatchedFilesWithNoVersions();
    return true;
}

// Keeps the manager and the work for the stop method. Call it once per stop, since a second call
// would replace the pointer to the first work.
void FileWatcher::scheduleHandlePendingScanDirSnapshotsWorker(WorkManager* manager, int64_t periodMs) {
    workManager = manager;
    snapshotWork =
        manager->addRecurringWork(new HandlePendingScanDirSnapshotsWorker(services.snapshotter), periodMs,
                                  std::string(SNAPSHOTS_WORK_GROUP), WorkManager::RUN_NOW);
}

void FileWatcher::stopHandlePendingScanDirSnapshotsWorker(uint32_t timeoutMs) {
    if (!snapshotWork)
        return;
    workManager->destroyRecurringWork(snapshotWork, timeoutMs);
    // Cleared so that a second stop returns early instead of destroying the same work twice.
    snapshotWork = nullptr;
}

void FileWatcher::scheduleScanOfAllBackups() {
    for (const FilePath& root : backupSets->getRootDirectories())
        services.snapshotter->scheduleScanDir(root);
    for (const FilePath& file : backupSets->getUnrootedFiles())
        services.snapshotter->scheduleCheckFile(file);
}

void FileWatcher::setShowHiddenFiles(bool show) {
    // The exchange sets the flag and yields the old value in one step, so of two threads switching
    // it on together only one starts the scan. Switching off scans nothing.
    if (includeHidden.exchange(show) == show)
        return;
    if (show)
        scheduleScanOfAllBackups();
}

void FileWatcher::getIgnoredExtensions(std::set<std::wstring>& out) const {
    ignoredExtensions.getItems(&out);
}

void FileWatcher::cancelIgnoredExtension(const std::wstring& extension) {
    // Removed before the check is scheduled, or the check could still find the extension ignored.
    ignoredExtensions.remove(extension);
    scheduleCheckAllLocalBackups();
}

bool FileWatcher::hasIgnoredExtension(const FilePath& path) const {
    // unlockedItems gives access to the set itself, so the lock must cover the whole loop. Each
    // entry is tried through hasExtension, which allows for the dot and letter case where a plain
    // set lookup would not.
    FunctionMutexLock lock(ignoredExtensions.getMutex());
    for (const std::wstring& extension : ignoredExtensions.unlockedItems())
        if (path.hasExtension(extension))
            return true;
    return false;
}

bool FileWatcher::_isFileToBeIgnored(const FilePath& path) {
    return backupSets->getBackupSettings(path, false) == nullptr;
}

uint32_t FileWatcher::getSaveWaitSec(uint32_t resolution, bool sizeBasedBackoff, uint64_t fileSize) const {
    // Zero means the set has no resolution of its own. If the global one is zero too, only the
    // back-off can cause a wait.
    if (resolution == 0)
        resolution = static_cast<uint32_t>(globalBackupResolutionSec);
    uint64_t backOff = 0;
    const uint64_t minimum = static_cast<uint64_t>(LARGE_FILE_BACKOFF_MIN_SIZE_MB) * 1024 * 1024;
    const uint64_t rate = static_cast<uint64_t>(LARGE_FILE_BACKOFF_RATE_KBYTES_SEC) * 1024;
    // Files below the minimum size get no back-off, a zero rate is kept out of the division, and
    // the cap limits the wait for huge files. For example, at a rate of 1024 KB a second a 600 MB
    // file gives 600 seconds, if the minimum and the cap allow it; with a resolution of 300 the
    // result is 600.
    if (sizeBasedBackoff && fileSize >= minimum && rate > 0)
        backOff = std::min<uint64_t>(fileSize / rate, LARGE_FILE_MAX_BACK_OFF_SEC);
    return std::max(resolution, static_cast<uint32_t>(backOff));
}

bool FileWatcher::isSaveResolutionExceeded(WatchedFile& file, BackupSettings* settings) {
    const FilePath path = file.getFile();
    if (!settings)
        settings = backupSets->getBackupSettings(path, false);
    if (!settings) {
        LOG_WARNING("No backup set exists for file");
        return false;
    }
    const bool backOff = isFileSizeBasedBackoff();
    // The size is read from the file system only when the back-off is on.
    const uint32_t wait = getSaveWaitSec(settings->getBackupResolutionSec(), backOff,
                                         backOff ? Platform::getFileSize(path) : 0);
    // No wait at all, so the last version need not be read.
    if (wait == 0)
        return true;
    Version last;
    // A file without a last version has nothing to wait for, so its first snapshot may be taken at
    // once.
    if (!file.getLastVersion(last))
        return true;
    // Widened before multiplying: 5,000,000 seconds make 5,000,000,000 ms, more than 32 bits hold.
    return last.getCreationTime().isOutOfDateMs(static_cast<uint64_t>(wait) * 1000);
}

bool FileWatcher::isExcludedFromLocalBackups(const FilePath& path) const {
    // With local copies switched off every path is excluded, whatever the list says.
    if (!keepLocalBackups.load())
        return true;
    FunctionMutexLock lock(keepLocalBackupsExclusions.getMutex());
    for (const FilePath& folder : keepLocalBackupsExclusions.unlockedItems())
        if (path.isDescendentOf(folder))
            return true;
    return false;
}

void FileWatcher::removeLocalBackupIfExcluded(const Version& version) {
    if (isExcludedFromLocalBackups(version.getFile()) && services.autoDeleteCache)
        services.autoDeleteCache->removeVersion(version);
}

void FileWatcher::setKeepLocalBackups(bool keep, const std::set<FilePath>& exclusions,
                                      ActivityAndProgressCallback* progress) {
    bool changed = false;
    {
        // Comparing and storing share one lock, so two callers cannot mix their settings. It is
        // released before the cache work below, so threads asking isExcludedFromLocalBackups do
        // not wait for the cleaning.
        FunctionMutexLock lock(keepLocalBackupsExclusions.getMutex());
        auto& current = keepLocalBackupsExclusions.unlockedItems();
        if (keep != keepLocalBackups.load() || current != exclusions) {
            keepLocalBackups = keep;
            current = exclusions;
            changed = true;
        }
    }
    // Unchanged settings cost no cleaning and report no progress.
    if (!changed)
        return;
    if (progress)
        progress->progressUnknown();
    if (services.autoDeleteCache) {
        services.autoDeleteCache->initFullClean();
        services.autoDeleteCache->checkForFullyBackedUpFiles();
    }
}

std::set<FilePath> FileWatcher::getKeepLocalBackupsExclusions() const {
    std::set<FilePath> out;
    keepLocalBackupsExclusions.getItems(&out);
    return out;
}

void FileWatcher::backupLocationAdded(BackupLocation* location) {
    if (services.autoDeleteCache)
        services.autoDeleteCache->locationAdded(location);
}

void FileWatcher::backupLocationRemoved(BackupLocation* location) {
    if (services.autoDeleteCache)
        services.autoDeleteCache->locationRemoved(location);
}

uint64_t FileWatcher::getTotalStoredDataSize() {
    uint64_t total = 0;
    WatchedFiles::Iterator files = WatchedFiles::getIterator(DBCV_COLUMNS | DBCV_VERSIONS);
    for (; files.hasCurrent(); files.next()) {
        // The try is inside the loop, so a file whose versions cannot be read costs only its own
        // share and the sum goes on. Sizes already added for that file stay in the total.
        try {
            for (const Version& version : files.getCurrent().getVersions())
                total += version.getFileDataSize();
        } catch (Exception& e) {
            LOG_DEBUG(3, "Couldn't read the versions of a watched file: " + e.getMessage());
        }
    }
    return total;
}

void FileWatcher::deselect(const std::vector<FilePath>& files, const std::vector<FilePath>& dirs,
                           ActivityAndProgressCallback* progress) {
    // The removals are gathered first and reach the live selection together in applyChanges. The
    // deletion routines hold this watcher as their selection, and the false keeps this step from
    // deleting backups itself.
    BackupSets::Changes changes = backupSets->makeChanges();
    for (const FilePath& file : files)
        changes.removeFile(file);
    for (const FilePath& dir : dirs)
        changes.removeDir(dir);
    changes.applyChanges(false, progress);
}

} // namespace Velmora
