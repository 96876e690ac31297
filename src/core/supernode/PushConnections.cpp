/*
 * Keeps the installed PushConnections pointer in an atomic; readers get null until one is set or
 * after it is cleared.
 */
#include "supernode/PushConnections.h"

#include <atomic>

namespace Velmora {

namespace {
std::atomic<PushConnections*> installedConnections{nullptr};
}

void setPushConnections(PushConnections* connections) {
    installedConnections.store(connections);
}

PushConnections* getPushConnections() {
    return installedConnections.load();
}

} // namespace Velmora
