#pragma once
// How well something is backed up, stored as an integer in the database. Chunks and versions take
// all four values; watched files and folders only 0 to 2, a version at 3 counting as 2.

#include <cstdint>

namespace Velmora {

enum BackedUpLevel : int32_t {
    BL_NOT = 0,        // not backed up; also every file that waits for a snapshot
    BL_MINIMALLY = 1,  // backed up minimally
    BL_FULLY = 2,      // fully backed up
    BL_FULLY_PLUS = 3, // more than fully; stored as it is, counted like BL_FULLY
};

} // namespace Velmora
