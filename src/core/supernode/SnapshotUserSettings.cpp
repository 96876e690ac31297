/*
 * Answers the two settings questions from whatever object is installed, or with fixed defaults
 * while there is none. Each question loads the pointer once, so the null check and the call use
 * the same object.
 */
#include "supernode/SnapshotUserSettings.h"

#include "platform/Settings.h"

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

uint32_t getLargeFileWarnMb() {
    SnapshotUserSettings* settings = installedSettings.load();
    return settings ? settings->getLargeFileWarnMb()
                    : static_cast<uint32_t>(WARN_OF_LARGE_FILE_ADDED_SIZE_MB_DEFAULT);
}

} // namespace Velmora
