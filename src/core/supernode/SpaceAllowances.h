#pragma once
// What the version archive needs of the user record's space settings: how much of the user's
// data the backup locations may hold for the user, and how much of this computer the user lends
// to buddies, both in megabytes. The user record implements it; the root object points
// globalSpaceAllowances at the record once it is loaded, and the pointer is read without a lock
// afterwards. While it is null, both allowances count as 0.

#include <cstdint>

namespace Velmora {

class SpaceAllowances {
public:
    virtual ~SpaceAllowances() = default;
    virtual uint32_t getTotalBackupAllowance() const = 0; // MB
    virtual uint32_t getTotalSharedSpace() const = 0;     // MB
};

extern SpaceAllowances* globalSpaceAllowances;

} // namespace Velmora
