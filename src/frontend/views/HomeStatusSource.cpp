/*
 * Gathers what the home panel shows into one HomeFacts value, asking each process-wide object in
 * turn and skipping those that do not exist yet. Each skipped object leaves its fields at the
 * defaults from the struct, so an early call still gives a usable result. A separate query lists
 * paths for the panel's file list, so a plain refresh does not pay for it.
 */
#include "frontend/views/HomeStatusSource.h"

#include "backup/BackupManager.h"
#include "backup/UserInterface.h"
#include "frontend/window/BusyPanel.h"
#include "locations/BackupLocationCollection.h"
#include "root/StatusInfo.h"
#include "root/VelmoraClass.h"
#include "supernode/User.h"
#include "watch/FileWatcher.h"
#include "watch/Snapshotter.h"
#include "watch/WatchedFilePaths.h"

#include <map>
#include <set>

namespace Velmora::Frontend {

HomeFacts CoreHomeStatusSource::read() {
    HomeFacts facts;
    if (fileWatcher)
        facts.anythingChosen = fileWatcher->getBackupSets().anythingChosen();
    if (backupManager) {
        BackupLocationCollection& collection = backupManager->getCollection();
        facts.anyBackupableLocation = collection.hasAddedAnyBackupableLocations();
        facts.availableLocations = collection.numberOfAvailableLocations();
        facts.paused = backupManager->isPaused();
        facts.idealBuddies = backupManager->getIdealBackupScore();
        // HomeFacts has room for one locked and one unreadable file, so just the first entry in
        // the container's path order is kept; with no entry the optional stays unset.
        if (Snapshotter* snapshotter = backupManager->getServices().snapshotter) {
            std::set<FilePath> locked;
            snapshotter->getLockedFiles(locked, 1);
            if (!locked.empty())
                facts.lockedFile = *locked.begin();
            std::map<FilePath, std::string> unreadable;
            snapshotter->getUnreadableFiles(unreadable, 1);
            if (!unreadable.empty())
                facts.unreadableFile = *unreadable.begin();
        }
    }
    if (velmoraClass) {
        // The quick form: the three sums it leaves out are not shown here, and the full form walks
        // every version.
        StatusInfo info;
        velmoraClass->getStatusInformation(info, true);
        facts.filesWatched = info.totalFilesBeingWatched;
        facts.filesFullyBackedUp = info.totalFilesFullyBackedUp;
        facts.filesMinimallyBackedUp = info.totalFilesMinimallyBackedUp;
        // Sums of zero or less become 0, because a negative one cast to uint64_t would look
        // enormous: -1 would turn into 18446744073709551615 bytes.
        facts.dataAtLocations = info.diskSpaceBuddies > 0 ? static_cast<uint64_t>(info.diskSpaceBuddies) : 0;
        facts.spaceUsedByBuddies =
            info.spaceUsedByBuddies > 0 ? static_cast<uint64_t>(info.spaceUsedByBuddies) : 0;
        facts.backupAllowance = info.totalBackupAllowance;
        facts.sharedSpace = info.totalSharedSpace;
    }
    if (userInterface) {
        facts.backingUp = userInterface->isActivityInProgress(ActivityType::BACKING_UP_FILES);
        // The order of this list is the priority: once a caption is set, later checks are passed
        // over. With both in progress, the data consistency caption is kept.
        for (ActivityType check :
             {ActivityType::CHECKING_DATA_CONSISTENCY, ActivityType::CHECKING_FILES_FOR_CHANGES})
            if (facts.checking.isEmpty() && userInterface->isActivityInProgress(check))
                facts.checking = BusyPanelStatusCallBack::captionFor(check, QString());
    }
    if (globalUser)
        facts.throttledNow =
            globalUser->getCurrentBandwidthThrottledStatus(true, facts.throttledBecauseOfUserActivity);
    return facts;
}

std::vector<FilePath> CoreHomeStatusSource::filesNotBackedUp(int limit) {
    std::vector<FilePath> paths;
    // Without the root object or its database the watched paths are not queried, and the caller
    // gets an empty list.
    if (velmoraClass && velmoraClass->getDatabase())
        WatchedFilePaths::instance(false)->getWatchedFilePaths(0, paths, limit);
    return paths;
}

} // namespace Velmora::Frontend
