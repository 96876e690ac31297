/*
 * Defines the process-wide settings pointer, which starts out null.
 */
#include "supernode/UserNetworkSettings.h"

namespace Velmora {

UserNetworkSettings* globalUserNetworkSettings = nullptr;

} // namespace Velmora
