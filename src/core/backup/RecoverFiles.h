#pragma once
// RecoverFiles: one restore. It gives the user's files back as they were at a chosen time, into a
// folder or to their own places. Versions whose data is in the local archive are written at once;
// the others are asked of the archive's pending downloads, fetched from the backup locations by the
// archive's download work (group "DL", which keeps running), rebuilt and then written.
//
// While the object exists the backup slots' groups and the snapshot group ("SN") are paused, so
// that nothing archives or sends while files are put back. It lives on one worker thread:
// constructed (the pause waits for the running work of those groups), optionally asked
// checkForMaxPathIssues, run once, destroyed. A constructor that throws leaves nothing paused.
//
// Targets: restoring into a folder, a file's path below the source root (or its whole path
// without the leading "/" when there is no source root) is put below the folder. A path with an
// empty, "." or ".." component, or a path that is not absolute when restoring in place, is never
// written: it is reported as a problem with code 0.

#include "archive/PartialRestoreFiles.h"
#include "archive/PendingDownloads.h"
#include "archive/RecoveredFileException.h"
#include "platform/FilePath.h"
#include "platform/TimeStamp.h"
#include "watch/BackupSets.h"
#include "watch/Version.h"
#include "watch/WatchedFile.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Velmora {

class ActivityAndProgressCallback;
class FileArchiver;
class PauseAndResumeWork;
class UserInterface;
class WorkManager;

// Where a restore's parts come from; null members: the root object's (its work manager, the
// archive, the user interface) and the backup slots' groups.
struct RecoverFilesParts {
    WorkManager* workManager = nullptr;
    FileArchiver* archive = nullptr;
    UserInterface* userInterface = nullptr;
    const std::vector<std::string>* backupGroups = nullptr;
};

class RecoverFiles {
public:
    struct RecoverVersionsItem : WatchedFileVersionPair {
        FilePath target;
        PendingDownloads::StatusCell downloadStatus; // set once the item's download is requested
    };

    using Services = RecoverFilesParts;

    // Every watched file whose path is one of the files or lies below one of the folders; an empty
    // folder path means every watched file. The source root may be empty (paths kept whole below
    // the target folder); an empty target folder restores in place.
    RecoverFiles(const std::vector<FilePath>& files, const std::vector<FilePath>& folders,
                 const FilePath& sourceRoot, const FilePath& targetFolder, TimeStamp pointInTime,
                 ActivityAndProgressCallback* progress, Services services = Services());
    // The files of an edited selection: its roots as folders and its unrooted files as files, of
    // which only those its settings cover are kept.
    RecoverFiles(BackupSets::Changes& selection, const FilePath& sourceRoot, const FilePath& targetFolder,
                 TimeStamp pointInTime, ActivityAndProgressCallback* progress,
                 Services services = Services());
    // Exactly that version to that full path, which must not be empty.
    RecoverFiles(const WatchedFile& file, uint32_t version, const FilePath& targetFile,
                 ActivityAndProgressCallback* progress, Services services = Services());
    ~RecoverFiles();
    RecoverFiles(const RecoverFiles&) = delete;
    RecoverFiles& operator=(const RecoverFiles&) = delete;

    // True when a target is PATH_MAX (4096) bytes or longer, or has a component longer than
    // NAME_MAX (255) bytes: the user is asked before such a restore.
    bool checkForMaxPathIssues() const;
    // Restores and returns the problems met (empty: everything came back), the refused targets
    // first. A cancel (ThreadInterruptedException from the callback or the thread's flag) ends it
    // early with the problems so far. Once only: Exception "Assertion failed." the second time.
    std::vector<RecoveredFilesProblem> run(ActivityAndProgressCallback* progress);

    // For tests and the front end.
    const std::vector<RecoverVersionsItem>& getLocalItems() const { return localItems; }
    const std::vector<RecoverVersionsItem>& getDownloadItems() const { return downloadItems; }
    bool isRestoreInPlace() const { return restoreInPlace; }
    bool isPaused() const { return pause != nullptr; }

    // The longest wait between download passes for that many waiting items; chunks that arrive
    // end a wait early.
    static uint32_t pollIntervalMs(size_t downloadItems);
    // The number of versions written at once: one per core, at most 8.
    static unsigned writerCount();

private:
    void pauseWork(ActivityAndProgressCallback* progress);
    void collectAndBuild(const std::vector<FilePath>* files, const std::vector<FilePath>* folders,
                         BackupSets::Changes* selection, const FilePath& sourceRoot,
                         const FilePath& targetFolder, TimeStamp pointInTime,
                         ActivityAndProgressCallback* progress);
    // A run's version rows in number order, with each one's local data (empty: none).
    struct VersionRows {
        std::vector<Version> versions;
        std::vector<std::string> fileData;
    };
    static VersionRows readVersionRows(const WatchedFile& file);
    // True when the rows hold every version of the file from 0 up to the given one, in order, each
    // with local data.
    static bool hasLocalVersionsUpTo(const VersionRows& rows, uint32_t version);
    // Rows read already (null: read here) are the file's; forgetting lost copies updates them.
    void addItem(const WatchedFileVersionPair& chosen, const FilePath& target, VersionRows* rows = nullptr);
    static bool forgetLostLocalCopies(const WatchedFile& file, uint32_t version, VersionRows& rows);
    bool dropDamagedLocalCopies(const WatchedFile& file, uint32_t version);
    bool refuseUnsafeTarget(const WatchedFileVersionPair& chosen, const FilePath& checked,
                            bool mustBeAbsolute);
    // One finished item of a pass: the version to write (null: nothing to write) and its problem.
    struct Write {
        const RecoverVersionsItem* item;
        std::optional<RecoveredFilesProblem> problem;
        bool written;
        size_t position = 0; // of a downloaded item, in downloadItems
        // The version's record and local data, where the engine's thread read them at the
        // hand-over: the writer need not read them again.
        std::optional<Version> known = std::nullopt;
        std::string knownData = {};
        // The version's file where its rebuild left it for this restore, outside the archive:
        // deleted once the write has taken its place.
        FilePath aside = {};
    };
    class DownloadedWrites;
    static void writeOne(FileArchiver& store, Write& write, ActivityAndProgressCallback* told,
                         RestoredFileBatch* batch);
    void restoreDownloaded(std::vector<RecoveredFilesProblem>& problems,
                           ActivityAndProgressCallback* progress, uint64_t& done, uint64_t total);
    // The downloaded items that are no longer waiting, handed over in order from the first not
    // handed yet; true when there was one. chunksStillComing: the pending downloads had chunks
    // left to fetch when the pass began.
    bool handOverReady(std::vector<bool>& handed, size_t& notHanded, DownloadedWrites& writes,
                       bool chunksStillComing);
    void writeVersions(std::vector<Write>& writes, std::vector<RecoveredFilesProblem>& problems,
                       ActivityAndProgressCallback* progress, uint64_t& done, uint64_t total,
                       const std::function<void(Write&)>& written);
    // Waits until the download work changed something since seen, at most pollMs, finishing the
    // writes that end meanwhile.
    void waitForDownloads(PendingDownloads& pending, uint32_t pollMs, uint64_t seen, DownloadedWrites& writes,
                          const std::function<void(std::vector<Write>)>& finish);
    void relayDownloadActivity(ActivityAndProgressCallback* progress, uint64_t done, uint64_t total);
    void release();
    FileArchiver& archive() const;

    Services services;
    std::unique_ptr<PauseAndResumeWork> pause;
    std::vector<RecoverVersionsItem> localItems;
    std::vector<RecoverVersionsItem> downloadItems;
    std::vector<RecoveredFilesProblem> refused;
    bool restoreInPlace = false;
    // The written versions waiting to take their places together; committed in batches, and
    // always before run returns.
    RestoredFileBatch restoredFiles;
};

} // namespace Velmora
