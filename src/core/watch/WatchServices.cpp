// The process-wide installations of the snapshotter's pending test and the file watcher's
// local-backup rule.
#include "watch/LocalBackupExclusion.h"
#include "watch/PendingSnapshotTest.h"

#include <atomic>

namespace Velmora {

namespace {
// Both pointers are borrowed: replacing one deletes nothing.
std::atomic<PendingSnapshotTest*> pendingSnapshotTest{nullptr};
std::atomic<LocalBackupExclusion*> localBackupExclusion{nullptr};
} // namespace

void setPendingSnapshotTest(PendingSnapshotTest* test) {
    pendingSnapshotTest.store(test);
}

// Clears the slot while it still holds this very test. If A was installed and then B, clearing A
// leaves B in place.
void clearPendingSnapshotTest(PendingSnapshotTest* test) {
    pendingSnapshotTest.compare_exchange_strong(test, nullptr);
}

// With no test installed, no path counts as pending. The single load keeps the null check and the
// call on the same object.
bool isPendingSnapshot(const FilePath& path) {
    PendingSnapshotTest* test = pendingSnapshotTest.load();
    return test && test->isPendingSnapshot(path);
}

void setLocalBackupExclusion(LocalBackupExclusion* exclusion) {
    localBackupExclusion.store(exclusion);
}

void removeLocalBackupIfExcluded(const Version& version) {
    if (LocalBackupExclusion* exclusion = localBackupExclusion.load())
        exclusion->removeLocalBackupIfExcluded(version);
}

} // namespace Velmora
