/*
 * Adapts a disk location to a transfer drive by overriding only saving, loading and free space and
 * leaving the rest to FileSystemLocation, and builds the work pause that goes with a transfer.
 */
#include "backup/ImportExportLocation.h"

#include "backup/BackupManager.h"
#include "platform/Constants.h"
#include "supernode/ActivityAndProgressCallback.h"

namespace Velmora {

ImportExportLocation::ImportExportLocation(const std::string& name, int type, const std::string& ownerID,
                                           const FilePath& root, bool driveMode)
    : FileSystemLocation(ownerID, name, root, driveMode, false, type, false) {}

ImportExportLocation::ImportExportLocation(int type, const std::string& ownerID, const FilePath& root)
    : FileSystemLocation(type, ownerID, root, false) {}

void ImportExportLocation::serialise(xmlw::XmlStream&) const {}

bool ImportExportLocation::deSerialise(XmlReader*) {
    return false;
}

uint64_t ImportExportLocation::getFreeSpace() {
    if (getType() == BACKUP_LOCATION_EXPORT_OTHERS)
        return 0;
    return FileSystemLocation::getFreeSpace();
}

std::unique_ptr<PauseAndResumeWork> pauseWorkForDriveTransfer(WorkManager* workManager,
                                                              ActivityAndProgressCallback* progress) {
    // Told before the pause is built, so that the reason for the wait is on show while it lasts.
    if (progress)
        progress->activity(ActivityType::WAITING_FOR_WORK_TO_FINISH);
    WorkGroups groups{DOWNLOAD_WORK_GROUP, SNAPSHOTS_WORK_GROUP};
    // The list of backup groups is held by pointer; while that is null, just the two fixed groups
    // are paused.
    if (BACKUP_WORK_GROUPS)
        groups.insert(BACKUP_WORK_GROUPS->begin(), BACKUP_WORK_GROUPS->end());
    return std::make_unique<PauseAndResumeWork>(workManager, true, groups);
}

} // namespace Velmora
