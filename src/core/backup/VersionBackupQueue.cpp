/*
 * Defines the global version backup queue pointer, null until it is set.
 */
#include "backup/VersionBackupQueue.h"

namespace Velmora {

VersionBackupQueue* globalVersionBackupQueue = nullptr;

} // namespace Velmora
