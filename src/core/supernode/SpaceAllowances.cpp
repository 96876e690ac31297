/*
 * Defines the shared pointer, null before any other code runs.
 */
#include "supernode/SpaceAllowances.h"

namespace Velmora {

SpaceAllowances* globalSpaceAllowances = nullptr;

} // namespace Velmora
