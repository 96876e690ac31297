/*
 * Passes both free calls on to whichever object one shared atomic pointer holds.
 */
#include "locations/PingRequests.h"

#include <atomic>

namespace Velmora {

namespace {
std::atomic<PingRequests*> installedRequests{nullptr};
}

void setPingRequests(PingRequests* requests) {
    installedRequests.store(requests);
}

void schedulePing(const UniqueID& id) {
    // A single load serves test and call, so a concurrent change to null cannot slip between them.
    if (PingRequests* requests = installedRequests.load())
        requests->schedulePing(id);
}

void waitForPingsOf(const UniqueID& id) {
    if (PingRequests* requests = installedRequests.load())
        requests->waitForPingsOf(id);
}

} // namespace Velmora
