#pragma once
// What the deletion of watched files needs of the backup manager: pausing backup work for the
// length of a deletion, and deleting the chunks of deleted runs from every backup location. The
// backup manager implements both.

#include "supernode/ActivityAndProgressCallback.h"
#include "watch/WatchedFileRun.h"

#include <memory>
#include <string>
#include <vector>

namespace Velmora {

// Backup work stays paused while the scope lives.
class BackupPauseScope {
public:
    virtual ~BackupPauseScope() = default;
};

class BackupWorkPause {
public:
    virtual ~BackupWorkPause() = default;
    // Waits for running backup work to finish, reporting the wait on the callback (null: none),
    // and keeps backup work from starting until the returned scope is destroyed.
    virtual std::unique_ptr<BackupPauseScope>
    pauseBackups(ActivityAndProgressCallback* progress, ActivityType activity, const std::string& item) = 0;
};

class LocationRunDeletion {
public:
    virtual ~LocationRunDeletion() = default;
    // Deletes the chunks of the runs from every backup location.
    virtual void deleteWatchedFileRunsFromLocations(const std::vector<WatchedFileRun>& runs,
                                                    ActivityAndProgressCallback* progress) = 0;
};

} // namespace Velmora
