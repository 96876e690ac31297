#pragma once
// The lookups that the version archive's caches and workers need of the user's backup locations.
// The backup location collection implements it and owns the locations: a pointer stays valid while
// the location is in the collection; removal goes through the collection, under the backup pause.

#include "runtime/UniqueID.h"

#include <vector>

namespace Velmora {

class BackupLocation;

class LocationDirectory {
public:
    virtual ~LocationDirectory() = default;
    // Null when no location has the id.
    virtual BackupLocation* getLocation(const UniqueID& id) = 0;
    // Appends every location, in id order; does not empty out first.
    virtual void getBackupLocations(std::vector<BackupLocation*>& out) = 0;
    // Appends the locations in full-sync mode, in id order; does not empty out first.
    virtual void getFullSyncLocations(std::vector<BackupLocation*>& out) = 0;
};

} // namespace Velmora
