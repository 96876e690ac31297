/*
 * Keeps one process-wide pointer in an atomic, so installing and reading need no lock; replacing
 * it deletes nothing.
 */
#include "runtime/RootObjectRequests.h"

#include <atomic>

namespace Velmora {

namespace {
std::atomic<RootObjectRequests*> installedRequests{nullptr};
}

void setRootObjectRequests(RootObjectRequests* requests) {
    installedRequests.store(requests);
}

RootObjectRequests* getRootObjectRequests() {
    return installedRequests.load();
}

} // namespace Velmora
