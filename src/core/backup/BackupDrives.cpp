// The backup manager's answers about removable drives: what to offer when one arrives, whether
// one may be detached, and the user's lists of drives not to ask about again.

#include "backup/BackupManager.h"
#include "backup/MiscSettings.h"
#include "locations/AddFileSystemLocation.h"
#include "locations/FileSystemLocation.h"
#include "locations/FileSystemLocationData.h"
#include "locations/PingRequests.h"
#include "platform/Drives.h"
#include "platform/Exceptions.h"
#include "platform/Logging.h"
#include "platform/Settings.h"
#include "platform/TextConversion.h"
#include "platform/Utilities.h"
#include "supernode/LocalUser.h"

namespace Velmora {

namespace {

// The volume's serial number identifies a drive, so an entry in the ignore lists does not depend
// on the path at which the drive is mounted. Callers treat an empty result as an unknown drive.
std::wstring driveId(const FilePath& drive) {
    return Platform::fromUTF8(Platform::getVolumeSerialNumber(drive));
}

bool sameDrive(const FilePath& a, const FilePath& b) {
    // Linux compares paths exactly.
    return a == b;
}

} // namespace

void BackupManager::pingFileSystemLocations() {
    std::vector<BackupLocation*> locations;
    collection->getBackupLocations(locations);
    for (BackupLocation* location : locations)
        if (location->getType() == BACKUP_LOCATION_FILE_SYSTEM)
            schedulePing(location->getUniqueID());
}

// Both answers are set to false first, so the early return for a drive that is not removable
// leaves them defined. The pings come before that check and are scheduled for any drive that
// arrives.
void BackupManager::removableStorageAdded(FilePath drive, bool* offerBackup, bool* offerImport) {
    *offerBackup = false;
    *offerImport = false;
    pingFileSystemLocations();
    bool removable = false;
    for (const FilePath& known : Platform::getRemovableDrives())
        removable = removable || sameDrive(known, drive);
    if (!removable)
        return;
    // The two questions are independent, each with its own ignore list. If the drive can't be
    // read, offerImport stays false and the backup question is still answered below.
    if (!isDriveOnIgnoreList(IGNORED_IMPORT_DRIVES_KEY, drive)) {
        try {
            *offerImport = !FileSystemLocation::findExistingLocationsInDir(drive).empty();
        } catch (FileException& e) {
            LOG_WARNING_EX("Can't check drive " + drive.toUTF8() + " for other users imports", e);
        }
    }
    if (!isDriveOnIgnoreList(IGNORED_BACKUP_DRIVES_KEY, drive))
        *offerBackup = !driveHoldsMyLocation(drive);
}

// Works out the folder that a backup of this user on the drive would use, then checks whether a
// location of this user is already there.
bool BackupManager::driveHoldsMyLocation(FilePath drive) {
    const std::string self = getLocalUser().getUniqueID().toString();
    const FilePath folder = AddFileSystemLocationBase::chooseDrivePathRoot(drive, self);
    std::string locationId;
    if (!isExistingLocationBelongingToCurrent(folder, self, &locationId))
        return false;
    // Finding the folder is not enough: its location must still be in the collection. A folder
    // left behind by a location that was since removed gives false, so the drive is offered for
    // backup again.
    return collection->getLocation(UniqueID(locationId)) != nullptr;
}

// When the drive can't be identified or there are no settings, the answer is false, so the user is
// asked once more rather than never.
bool BackupManager::isDriveOnIgnoreList(const std::wstring& key, FilePath drive) {
    const std::wstring id = driveId(drive);
    if (id.empty()) {
        LOG_WARNING("Couldn't lookup drive label for " + drive.toUTF8());
        return false;
    }
    if (!services.miscSettings)
        return false;
    const std::wstring list = services.miscSettings->getSetting(key);
    // Walks the entries between the bars and compares each one whole, so the id "A1" does not
    // match an entry "A12". For the list "|A1", the first entry runs from 0 to 0 and is skipped as
    // empty; the second runs from 1 to 3 and is compared; then start becomes 4, past the size of
    // 3, and the loop ends.
    size_t start = 0;
    while (start <= list.size()) {
        size_t end = list.find(L'|', start);
        if (end == std::wstring::npos)
            end = list.size();
        if (end > start && list.compare(start, end - start, id) == 0)
            return true;
        start = end + 1;
    }
    return false;
}

void BackupManager::addDriveToIgnoreList(const std::wstring& key, FilePath drive) {
    const std::wstring id = driveId(drive);
    if (id.empty()) {
        LOG_WARNING("Couldn't get drive ID for " + drive.toUTF8() + " - cannot add to ignore list for " +
                    Platform::toUTF8(key));
        return;
    }
    // The bar goes before the id, so a list that was empty starts with an empty entry, which the
    // lookup skips. An id added twice does no harm to the lookup.
    if (services.miscSettings)
        services.miscSettings->setSetting(key, services.miscSettings->getSetting(key) + L"|" + id);
}

void BackupManager::removableStorageDontAskAgainAboutBackingUp(FilePath drive) {
    addDriveToIgnoreList(IGNORED_BACKUP_DRIVES_KEY, drive);
}

void BackupManager::removableStorageDontAskAgainAboutImporting(FilePath drive) {
    addDriveToIgnoreList(IGNORED_IMPORT_DRIVES_KEY, drive);
}

// The removed drive is not passed in, so every file system location is pinged to find out which
// ones are still reachable.
void BackupManager::removableStorageRemoved() {
    pingFileSystemLocations();
}

// Refuses in two cases: one of the program's own folders lies on the drive, or a backup location
// there is in use. An idle location on the drive does not prevent detaching.
bool BackupManager::canDetachRemovableStorage(const FilePath& drive) {
    for (const FilePath* folder :
         {&ROOT_DIR, &MY_FILES_DIR, &OTHER_PEOPLES_FILES_DIR, &QUARANTINE_DIR, &DECOMP_CACHE, &TEMP_DIR})
        if (folder->isDescendentOf(drive)) {
            LOG_WARNING("OS requested to detach removable storage " + drive.toUTF8() +
                        " which is an ancestor of a CV system dir");
            return false;
        }
    std::vector<BackupLocation*> locations;
    collection->getBackupLocations(locations);
    for (BackupLocation* location : locations) {
        auto* disk = dynamic_cast<FileSystemLocation*>(location);
        // Both the class and the type are checked, so a FileSystemLocation object with another
        // type value does not hold the drive back.
        if (!disk || location->getType() != BACKUP_LOCATION_FILE_SYSTEM ||
            !disk->getRootDir().isDescendentOf(drive))
            continue;
        bool inUse = false;
        {
            // A slot's claim or a file-system sync is what uses the drive's storage and index.
            FunctionMutexLock lock(globalMutex);
            // Both collections are read under one lock, so they are seen at the same moment. The
            // lock's block ends before the warning is written, which keeps logging out of the
            // locked section.
            inUse = busy.count(location) || fileSystemSync.count(location);
        }
        if (inUse) {
            LOG_WARNING("OS requested to detach removable storage " + drive.toUTF8() +
                        " which is an ancestor of a FileSystemLocation with activity in progress: " +
                        disk->getRootDir().toUTF8());
            return false;
        }
    }
    return true;
}

} // namespace Velmora
