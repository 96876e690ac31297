/*
 * Forwards save and check requests to the installed backup manager, or drops them while there is
 * none.
 */
#include "supernode/BackupManagerRequests.h"

#include <atomic>

namespace Velmora {

namespace {
std::atomic<BackupManagerRequests*> installedRequests{nullptr};
}

void setBackupManagerRequests(BackupManagerRequests* requests) {
    installedRequests.store(requests);
}

void scheduleSerialise() {
    // Loaded once, so that the null test and the call use the same pointer.
    if (BackupManagerRequests* requests = installedRequests.load())
        requests->scheduleSerialise();
}

void scheduleCheckAllLocalBackups() {
    if (BackupManagerRequests* requests = installedRequests.load())
        requests->scheduleCheckAllLocalBackups();
}

} // namespace Velmora
