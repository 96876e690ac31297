#pragma once
// What the version archive needs of the user record's space settings: how much of the user's
// data the backup locations may hold for the user, and how much of this computer the user lends
// to buddies, both in megabytes. The user record implements it and installs itself once loaded.

#include <cstdint>

namespace Velmora {

class SpaceAllowances {
public:
    virtual ~SpaceAllowances() = default;
    virtual uint32_t getTotalBackupAllowance() const = 0; // MB
    virtual uint32_t getTotalSharedSpace() const = 0;     // MB
};

// Null restores "no user": both allowances then count as 0. The object must outlive its use.
void setSpaceAllowances(SpaceAllowances* allowances);
SpaceAllowances* getSpaceAllowances();

} // namespace Velmora
