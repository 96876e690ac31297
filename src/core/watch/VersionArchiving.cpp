/*
 * Holds the process's archive in an atomic pointer that does not own it, for use across threads.
 */
#include "watch/VersionArchiving.h"

#include <atomic>

namespace Velmora {

namespace {
std::atomic<VersionArchiving*> installedArchiving{nullptr};
}

void setVersionArchiving(VersionArchiving* archiving) {
    installedArchiving.store(archiving);
}

VersionArchiving* getVersionArchiving() {
    return installedArchiving.load();
}

} // namespace Velmora
