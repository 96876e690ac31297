/*
 * Holds the one process-wide pointer to the packet sender in an atomic, so any thread may read it.
 */
#include "supernode/RDHPRegistrationPackets.h"

#include <atomic>

namespace Velmora {

namespace {
std::atomic<RDHPRegistrationPackets*> installedPackets{nullptr};
}

void setRDHPRegistrationPackets(RDHPRegistrationPackets* packets) {
    installedPackets.store(packets);
}

RDHPRegistrationPackets* getRDHPRegistrationPackets() {
    return installedPackets.load();
}

} // namespace Velmora
