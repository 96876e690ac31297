/*
 * Holds the one installed refresh object in an atomic pointer, so that installing and reading it
 * need no lock.
 */
#include "archive/RunBackupStatusRefresh.h"

#include <atomic>

namespace Velmora {

namespace {
std::atomic<RunBackupStatusRefresh*> installedRefresh{nullptr};
}

void setRunBackupStatusRefresh(RunBackupStatusRefresh* refresh) {
    installedRefresh.store(refresh);
}

RunBackupStatusRefresh* getRunBackupStatusRefresh() {
    return installedRefresh.load();
}

} // namespace Velmora
