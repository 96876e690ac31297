#pragma once
// What the backup location collection needs of the backup manager when locations come and go:
// making backups due, telling the central server, deleting a location's backups and working out
// again the backup status of the files it held. The backup manager implements it.

#include "runtime/UniqueID.h"
#include "supernode/ActivityAndProgressCallback.h"
#include "watch/Chunk.h"

#include <vector>

namespace Velmora {

class BackupLocation;

class LocationCollectionRequests {
public:
    virtual ~LocationCollectionRequests() = default;
    // Forgets every temporarily ignored location and makes every location's backup work due now.
    virtual void scheduleBackupsNow() = 0;
    // Queues the work that sends the list of the user's non-buddy locations to the central server.
    virtual void scheduleSyncOtherBackupLocations() = 0;
    // Tells the location to delete every chunk of the user and forgets their records (a location
    // out of reach gets the request queued as an offline message to its id).
    virtual void deleteAllBackupsFromLocation(BackupLocation* location,
                                              ActivityAndProgressCallback* progress) = 0;
    // Removes the location from the central server's record of the user, queued offline when the
    // server cannot be reached.
    virtual void removeBackupLocationFromSuperNode(bool buddy, const UniqueID& id) = 0;
    // Works out again the backup level of the watched files that the chunks belong to.
    virtual void refreshBackupStatusForRunList(const std::vector<Chunk>& chunks) = 0;
    // Makes the recount of the user's data stored at the locations due now.
    virtual void scheduleRefreshMyDataStoredCount() = 0;
};

} // namespace Velmora
