#pragma once
// What the user record needs of the user's backup buddies: whether a buddy is one of them (a
// buddy location exists for it) and the public key that its location knows from the buddy's
// details. The location collection implements it once buddies exist; until then no buddy is a
// backup buddy.

#include "runtime/UniqueID.h"

#include <string>

namespace Velmora {

class BackupBuddyKeys {
public:
    virtual ~BackupBuddyKeys() = default;
    virtual bool isBackupBuddy(const UniqueID& buddy) = 0;
    // "" when the buddy is no backup buddy or its details hold no key.
    virtual std::string getBackupBuddyPublicKey(const UniqueID& buddy) = 0;
};

// Null: no buddies. The object must outlive its use.
void setBackupBuddyKeys(BackupBuddyKeys* keys);
BackupBuddyKeys* getBackupBuddyKeys();

} // namespace Velmora
