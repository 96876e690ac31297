/*
 * Keeps one process-wide pointer in an atomic, so any thread can install or read it without a
 * lock.
 */
#include "backup/RecoverFilesRequests.h"

#include <atomic>

namespace Velmora {

namespace {
std::atomic<RecoverFilesRequests*> installedRequests{nullptr};
}

void setRecoverFilesRequests(RecoverFilesRequests* requests) {
    installedRequests.store(requests);
}

RecoverFilesRequests* getRecoverFilesRequests() {
    return installedRequests.load();
}

} // namespace Velmora
