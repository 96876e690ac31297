#pragma once
// FileWatcher: the one object that decides which files are backed up and when. It owns the live
// backup selection, receives the platform's change notices and hands them to the snapshotter,
// keeps the rules that are not part of a backup set (ignored extensions, hidden files, which
// files keep local copies of their versions), decides whether a file's save resolution has
// passed, and saves all of this as the "FileWatcher" element of the data file.
//
// Made by the root object before the database is open (the constructor touches no database);
// loaded from the data file once it is; its recurring snapshot work runs every 2000 ms from
// start-up on; change notices arrive from the platform's watch thread at any time after the
// watches are registered. Making it installs it as the process-wide FileListSettings.

#include "platform/DirectoryWatcher.h"
#include "platform/FileListing.h"
#include "runtime/Serialisable.h"
#include "runtime/SerialisableCollections.h"
#include "supernode/ActivityAndProgressCallback.h"
#include "watch/AutoDeleteCacheMaking.h"
#include "watch/BackupSelectionChanges.h"
#include "watch/BackupSets.h"
#include "watch/LocalBackupExclusion.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <set>
#include <string>

namespace Velmora {

class AutoDeleteCache;
class AutoDeleteCacheControl;
class AutoDeleteCacheSnapshots;
class AutoDeleteVersionRemoval;
class BackupLocation;
class BackupWorkPause;
class DecompressedVersionRemoval;
class LocationRunDeletion;
class SnapshotRequests;
class Snapshotter;
class Version;
class WatchedFile;
class WatchedFileDeletion;
class Work;
class WorkManager;

class FileWatcher : public FileChangeListener,
                    public Serialisable,
                    public FileListSettings,
                    public LocalBackupExclusion,
                    public BackupSelectionChanges {
public:
    // The subsystems the watcher works with; each must outlive it.
    struct Services {
        // Null: the watcher makes its own Snapshotter, which stores versions in the process's
        // archive.
        SnapshotRequests* snapshotter = nullptr;
        // Null: the watcher makes its own AutoDeleteCache, on its keep-local rules, through the
        // installed AutoDeleteCacheMaking (none installed: no cache), and hands it to the
        // snapshotter too unless autoDeleteSnapshots is given.
        AutoDeleteCacheControl* autoDeleteCache = nullptr;
        // The auto-delete cache as the snapshotter uses it. Null (with a cache given above): no
        // cache, so the versions of files excluded from local backups keep their local copies.
        AutoDeleteCacheSnapshots* autoDeleteSnapshots = nullptr;
    };

    // The file system as the backup selection needs it, on this watcher.
    class FSInteraction : public BackupSets::IFSInteraction {
    public:
        explicit FSInteraction(FileWatcher* watcher) : watcher(watcher) {}
        void watchDirectory(const FilePath& dir, bool recursive) override;
        void deleteBackups(BackupSets* selection, std::vector<FilePath>& files, std::vector<FilePath>& dirs,
                           ActivityAndProgressCallback* progress) override;
        void scanDirectory(const FilePath& dir) override;
        void checkFile(const FilePath& file) override;
        bool hasIgnoredExtension(const FilePath& file) override;
        bool includeHiddenSystemItem(const FilePath& path) override;
        bool hasBackupsOfFile(const FilePath& file) override;
        bool hasBackupsInDirectory(const FilePath& dir) override;
        void scheduleSerialise() override;

    private:
        FileWatcher* watcher;
    };

    explicit FileWatcher(const Services& services);
    FileWatcher(const FileWatcher&) = delete;
    FileWatcher& operator=(const FileWatcher&) = delete;
    ~FileWatcher() override;

    // Change notices of the platform's watch thread. A file notice never lets an exception out.
    void directoryChanged(const FilePath& dir) override;
    void fileChanged(const FilePath& file) override;

    bool includeHiddenFiles() override { return includeHidden.load(); }
    bool includeSystemFiles() override;
    bool includeLinks() override;

    // <FileWatcher globalBackupResolutionSec=".." globalAutoPruneRedundantWFsSec=".."
    // keepLocalBackups="1|0" includeHiddenFiles="1|0"><BackupSets>..</BackupSets>
    // <ignoredExtensions>..</ignoredExtensions><keepLocalBackupsExclusions>..
    // </keepLocalBackupsExclusions></FileWatcher>
    void serialise(xmlw::XmlStream& x) const override;
    // False, reading nothing, unless the element at the cursor is "FileWatcher". The saved
    // exclusions replace the media-folder defaults, even when the saved list is empty. Then the
    // auto-delete cache is loaded and watched files without versions are cleaned up.
    bool deSerialise(XmlReader* reader) override;

    // Adds the recurring snapshot work to the work manager, in the group "SN".
    void scheduleHandlePendingScanDirSnapshotsWorker(WorkManager* manager, int64_t periodMs);
    // Removes it again (at shutdown, before the watcher goes); nothing when there is none.
    void stopHandlePendingScanDirSnapshotsWorker(uint32_t timeoutMs);
    // A scan of every root and a check of every unrooted file.
    void scheduleScanOfAllBackups();
    // Switching hidden files on has everything scanned again.
    void setShowHiddenFiles(bool show);

    void getIgnoredExtensions(std::set<std::wstring>& out) const;
    // Files with the extension are found again by the next check of all local backups.
    void cancelIgnoredExtension(const std::wstring& extension);
    // With or without its dot, in any letter case.
    bool hasIgnoredExtension(const FilePath& path) const;
    SetS<std::wstring>& getIgnoredExtensionSet() { return ignoredExtensions; }
    bool _isFileToBeIgnored(const FilePath& path);

    // Whether a new snapshot of the watched file may be taken now. Settings null: those of the
    // selection for the file (no settings: a warning and false).
    bool isSaveResolutionExceeded(WatchedFile& file, BackupSettings* settings);
    // The seconds to wait between two snapshots: the larger of the resolution (0: the global one)
    // and, with the size-based back-off, the time the file takes to send at the back-off rate.
    uint32_t getSaveWaitSec(uint32_t resolution, bool sizeBasedBackoff, uint64_t fileSize) const;

    bool isExcludedFromLocalBackups(const FilePath& path) const;
    void removeLocalBackupIfExcluded(const Version& version) override;
    void setKeepLocalBackups(bool keep, const std::set<FilePath>& exclusions,
                             ActivityAndProgressCallback* progress);
    bool getKeepLocalBackups() const { return keepLocalBackups.load(); }
    std::set<FilePath> getKeepLocalBackupsExclusions() const;

    void backupLocationAdded(BackupLocation* location);
    void backupLocationRemoved(BackupLocation* location);

    // The sum of the stored file sizes of every version.
    uint64_t getTotalStoredDataSize();

    // Takes the items out of the live selection and applies that, without deleting backups.
    void deselect(const std::vector<FilePath>& files, const std::vector<FilePath>& dirs,
                  ActivityAndProgressCallback* progress) override;

    // The watcher's deletion routines, on this selection and these ignored extensions, once the
    // backup manager and the archive give their parts (which must outlive the watcher). Until
    // then deleting backups is refused. A null auto-delete cache stands for the watcher's own.
    void setDeletionServices(BackupWorkPause* backupPause, LocationRunDeletion* locations,
                             AutoDeleteVersionRemoval* autoDeleteCache,
                             DecompressedVersionRemoval* decompressionCache);
    // Null until setDeletionServices.
    WatchedFileDeletion* getDeletion() const { return deletion.get(); }

    BackupSets& getBackupSets() { return *backupSets; }
    SnapshotRequests* getSnapshotter() const { return services.snapshotter; }
    // The snapshotter the watcher made itself; null when one was given.
    Snapshotter* getOwnSnapshotter() const { return ownSnapshotter.get(); }
    AutoDeleteCacheSnapshots* getAutoDeleteCacheSnapshots() const { return services.autoDeleteSnapshots; }
    // The auto-delete cache the watcher made itself; null when one was given.
    AutoDeleteCache* getAutoDeleteCache() const { return ownAutoDeleteCache.cache.get(); }

    uint64_t globalBackupResolutionSec = 0;
    uint64_t globalAutoPruneRedundantWFsSec = 0;

private:
    Services services;
    // Before the snapshotter, which uses it: destroyed after it.
    AutoDeleteCacheMaking::Made ownAutoDeleteCache;
    std::unique_ptr<Snapshotter> ownSnapshotter;
    std::unique_ptr<WatchedFileDeletion> deletion;
    std::unique_ptr<FSInteraction> fsInteraction;
    std::unique_ptr<BackupSets> backupSets;
    SetS<std::wstring> ignoredExtensions{"ignoredExtensions"};
    std::atomic<bool> keepLocalBackups{true};
    std::atomic<bool> includeHidden{false};
    SetS<FilePath> keepLocalBackupsExclusions{"keepLocalBackupsExclusions"};
    WorkManager* workManager = nullptr;
    Work* snapshotWork = nullptr;
};

// The process-wide file watcher, made by the root object; null until then.
extern FileWatcher* fileWatcher;

} // namespace Velmora
