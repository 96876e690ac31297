#include "supernode/SpaceAllowances.h"

#include <atomic>

namespace Velmora {

namespace {
std::atomic<SpaceAllowances*> installedAllowances{nullptr};
}

void setSpaceAllowances(SpaceAllowances* allowances) {
    installedAllowances.store(allowances);
}

SpaceAllowances* getSpaceAllowances() {
    return installedAllowances.load();
}

} // namespace Velmora
