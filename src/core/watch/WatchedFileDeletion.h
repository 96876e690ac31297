#pragma once
// The file watcher's one way of deleting watched files with everything that hangs on them, and the
// commands and clean-up passes built on it. A deletion always goes in this order, while backup
// work is paused:
//   1. in one transaction: the auto-delete cache's and the decompression cache's entries of every
//      version, the version rows and the watched-file rows (with their directory status);
//   2. after the commit: the local version files (a post-commit hook);
//   3. the front end's file-changed callback for each deleted path;
//   4. the chunks of the deleted runs at every backup location.
// When anything in step 1 fails, the transaction is marked to roll back, so that rows and local
// files stay together: no local file is deleted whose row survived, nothing is reported and the
// locations keep their chunks.
//
// The collaborators belong to subsystems of their own (the backup manager, the version archive,
// the backup sets and the file watcher's ignored extensions); the file watcher hands them in.

#include "platform/FilePath.h"
#include "runtime/SerialisableCollections.h"
#include "supernode/ActivityAndProgressCallback.h"
#include "watch/BackupSelectionChanges.h"
#include "watch/BackupWorkPause.h"
#include "watch/VersionCacheRemoval.h"
#include "watch/WatchedFile.h"
#include "watch/WatchedFiles.h"

#include <set>
#include <string>
#include <vector>

namespace Velmora {

class WatchedFileDeletion {
public:
    struct Services {
        BackupWorkPause* backupPause = nullptr;
        LocationRunDeletion* locations = nullptr;
        AutoDeleteVersionRemoval* autoDeleteCache = nullptr;
        DecompressedVersionRemoval* decompressionCache = nullptr;
        BackupSelectionChanges* selection = nullptr;
        // The file watcher's ignored extensions, under the set's own mutex.
        SetS<std::wstring>* ignoredExtensions = nullptr;
    };

    // Every service must be given; they must outlive this object.
    explicit WatchedFileDeletion(const Services& services);

    // Deletes the watched files (a duplicate counts once) and empties the vector.
    void deleteWatchedFiles(std::vector<WatchedFile>& files, ActivityAndProgressCallback* progress);
    // The watched files of the type at each path, then those below each folder.
    static void getWatchedFilesUnder(const std::vector<FilePath>& files, const std::vector<FilePath>& dirs,
                                     WatchedFilesType type, std::vector<WatchedFile>& out);
    // The user's command: optionally takes the items out of the selection first, then deletes
    // their watched files. Empties both vectors.
    void deleteBackupsFilesAndDirectories(std::vector<FilePath>& files, std::vector<FilePath>& dirs,
                                          WatchedFilesType type, bool alsoDeselect,
                                          ActivityAndProgressCallback* progress);
    // Ignores the extension from now on and deletes the watched files of the type that have it.
    void deleteBackupsByExtension(const std::wstring& extension, WatchedFilesType type,
                                  ActivityAndProgressCallback* progress);
    // Drops restored copies of recovered files, then the recovered files that nothing backs up.
    void cleanupWatchedFiles();
    // Removes the watched files without versions whose original is gone (no chunks, no files).
    static void cleanupWatchedFilesWithNoVersions();

private:
    void deleteWatchedFileSet(std::set<WatchedFile>& files, ActivityAndProgressCallback* progress);

    Services services;
};

} // namespace Velmora
