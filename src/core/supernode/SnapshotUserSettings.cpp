#include "supernode/SnapshotUserSettings.h"

#include <atomic>

namespace Velmora {

namespace {
std::atomic<SnapshotUserSettings*> installedSettings{nullptr};
}

void setSnapshotUserSettings(SnapshotUserSettings* settings) {
    installedSettings.store(settings);
}

bool isFileSizeBasedBackoff() {
    SnapshotUserSettings* settings = installedSettings.load();
    return settings && settings->getFileSizeBasedBackoff();
}

} // namespace Velmora
