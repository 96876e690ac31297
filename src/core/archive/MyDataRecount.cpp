// Recounting the user's data that buddies hold: FileArchiver::_checkAmountOfMyDataStoredRemotely.

#include "archive/FileArchiver.h"
#include "locations/BackupLocation.h"
#include "locations/LocationDirectory.h"
#include "platform/Logging.h"

#include <vector>

namespace Velmora {

void FileArchiver::_checkAmountOfMyDataStoredRemotely(LocationDirectory& locations) {
    LOG_DEBUG(3, "BEGIN _checkAmountOfMyDataStoredRemotely");
    std::vector<BackupLocation*> all;
    locations.getBackupLocations(all);
    uint64_t total = 0;
    for (BackupLocation* location : all) {
        if (location->getType() != BACKUP_LOCATION_BUDDY)
            continue;
        // Needed for the call only: the sum takes the returned size, and the count is dropped.
        uint32_t count = 0;
        total += location->getStoredChunksSize(count);
    }
    // Set once, after the loop: buddies returning 300 and 200 give 500, no buddies give 0, and an
    // exception from a location leaves the former value.
    amountOfMyDataStoredRemotely.set(total);
    LOG_DEBUG(3, "END _checkAmountOfMyDataStoredRemotely");
}

} // namespace Velmora
