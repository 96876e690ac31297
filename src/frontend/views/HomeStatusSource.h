#pragma once
// What the home panel reads of the core in one refresh, gathered behind one interface: the core's
// own reading (CoreHomeStatusSource) asks the file watcher, the backup manager, the location
// collection, the snapshotter, the root object's status and the user record; tests give their own.

#include "platform/FilePath.h"

#include <QString>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Velmora::Frontend {

struct HomeFacts {
    bool anythingChosen = false;        // a backup set is chosen
    bool anyBackupableLocation = false; // a location that can take backups was added
    uint32_t filesWatched = 0;
    uint32_t filesFullyBackedUp = 0;
    uint32_t filesMinimallyBackedUp = 0; // backed up to at least one buddy
    uint64_t dataAtLocations = 0;        // the user's data stored at the locations, bytes
    uint64_t backupAllowance = 0;        // bytes
    uint64_t spaceUsedByBuddies = 0;     // others' data here, bytes
    uint64_t sharedSpace = 0;            // bytes
    bool backingUp = false;              // an activity "backing up" is in progress
    // The caption of a check of the files in progress ("Checking data consistency", "Checking
    // files for changes"); empty when none is.
    QString checking;
    uint32_t availableLocations = 0;
    std::optional<FilePath> lockedFile; // the first file the snapshotter found locked
    // Or, first, the first file it could not read, with the system's text for why.
    std::optional<std::pair<FilePath, std::string>> unreadableFile;
    bool paused = false;
    bool throttledNow = false;
    bool throttledBecauseOfUserActivity = false;
    uint32_t idealBuddies = 2;
};

class HomeStatusSource {
public:
    virtual ~HomeStatusSource() = default;
    virtual HomeFacts read() = 0;
    // Paths of watched files not backed up at all, at most limit of them.
    virtual std::vector<FilePath> filesNotBackedUp(int limit) = 0;
};

// The core's reading, from the process-wide objects (nothing when they do not exist yet).
class CoreHomeStatusSource : public HomeStatusSource {
public:
    HomeFacts read() override;
    std::vector<FilePath> filesNotBackedUp(int limit) override;
};

} // namespace Velmora::Frontend
