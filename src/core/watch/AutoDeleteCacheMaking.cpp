/*
 * Holds one process-wide pointer to the installed maker, not owned here and read and replaced
 * atomically.
 */
#include "watch/AutoDeleteCacheMaking.h"

#include <atomic>

namespace Velmora {

namespace {
std::atomic<AutoDeleteCacheMaking*> installedMaking{nullptr};
}

void setAutoDeleteCacheMaking(AutoDeleteCacheMaking* making) {
    installedMaking.store(making);
}

void clearAutoDeleteCacheMaking(AutoDeleteCacheMaking* making) {
    // An earlier maker's late clearing leaves a later one installed; on a mismatch just the local
    // parameter changes.
    installedMaking.compare_exchange_strong(making, nullptr);
}

AutoDeleteCacheMaking* getAutoDeleteCacheMaking() {
    return installedMaking.load();
}

} // namespace Velmora
