/*
 * Keeps the installed BackupBuddyKeys pointer in an atomic, shared by the setter and the getter
 * without a lock.
 */
#include "supernode/BackupBuddyKeys.h"

#include <atomic>

namespace Velmora {

namespace {
std::atomic<BackupBuddyKeys*> installedKeys{nullptr};
}

void setBackupBuddyKeys(BackupBuddyKeys* keys) {
    installedKeys.store(keys);
}

BackupBuddyKeys* getBackupBuddyKeys() {
    return installedKeys.load();
}

} // namespace Velmora
