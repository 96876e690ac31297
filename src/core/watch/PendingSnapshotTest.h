#pragma once
// The snapshotter's answer to "does this path wait for a snapshot?": the directory status shows
// such a path as not backed up until its snapshot is taken. The snapshotter implements it and
// installs itself when it is made.

#include "platform/FilePath.h"

namespace Velmora {

class PendingSnapshotTest {
public:
    virtual ~PendingSnapshotTest() = default;
    virtual bool isPendingSnapshot(const FilePath& path) = 0;
};

// Null: no path is pending. The object must outlive its use.
void setPendingSnapshotTest(PendingSnapshotTest* test);
// Uninstalls the test only when it is the one installed.
void clearPendingSnapshotTest(PendingSnapshotTest* test);
// False when none is installed.
bool isPendingSnapshot(const FilePath& path);

} // namespace Velmora
