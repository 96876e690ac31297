/*
 * Passes a mode change to the installed object, loading the pointer once so that test and call use
 * the same one.
 */
#include "locations/FullSyncModeRequests.h"

#include <atomic>

namespace Velmora {

namespace {
std::atomic<FullSyncModeRequests*> installedRequests{nullptr};
}

void setFullSyncModeRequests(FullSyncModeRequests* requests) {
    installedRequests.store(requests);
}

void fullSyncModeChanged(BackupLocation* location) {
    if (FullSyncModeRequests* requests = installedRequests.load())
        requests->fullSyncModeChanged(location);
}

} // namespace Velmora
