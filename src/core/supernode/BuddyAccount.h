#pragma once
// What the backup location collection needs of the user record and the central-server client when
// buddies are added: the buddy's permission, and the server told of the new buddy. The user
// record and the central-server client implement it.

#include "runtime/UniqueID.h"

namespace Velmora {

class BuddyAccount {
public:
    virtual ~BuddyAccount() = default;
    // Marks the buddy as allowed in the user's permissions; InvalidArgException when the central
    // server knows no such user.
    virtual void allowBuddy(const UniqueID& buddy) = 0;
    // Tells the central server that the user added the buddy; NetworkException when it cannot be
    // reached.
    virtual void tellServerOfNewBuddy(const UniqueID& buddy) = 0;
};

} // namespace Velmora
