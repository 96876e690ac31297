/*
 * Defines the shared queue pointer, null until it is set.
 */
#include "archive/VersionBackupQueue.h"

namespace Velmora {

VersionBackupQueue* globalVersionBackupQueue = nullptr;

} // namespace Velmora
