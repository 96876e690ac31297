#pragma once
// What the backup location collection needs of the buddy network: buddy locations built empty,
// to be read from the saved location list, and buddies built from a peer's connection details.
// The buddy network implements both; the backup manager hands its builder to the collection.

#include "runtime/UniqueID.h"

#include <memory>

namespace Velmora {

class BackupLocation;

class BackupBuddyBuilder {
public:
    virtual ~BackupBuddyBuilder() = default;
    // A buddy with no details yet, not in sync, bound to the own user; its BackupLocation part
    // then reads the saved item.
    virtual std::unique_ptr<BackupLocation> buildEmptyBuddy() = 0;
};

// A buddy known by its connection details (the peer's record as the central server or an
// invitation gives it), not yet a location.
class NewBackupBuddy {
public:
    virtual ~NewBackupBuddy() = default;
    // The remote user's id.
    virtual UniqueID getBuddyID() const = 0;
    // A buddy location from a copy of the details, bound to the own user, with that in-sync state.
    virtual std::unique_ptr<BackupLocation> build(bool initiallyInSync) const = 0;
};

} // namespace Velmora
