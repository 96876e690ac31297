#pragma once
// What the file watcher needs of the snapshotter: queuing a folder scan or a file check when the
// platform reports a change, processing what is due (the recurring snapshot work) and the last
// flush at shutdown. The snapshotter implements it.

#include "platform/FilePath.h"

namespace Velmora {

class SnapshotRequests {
public:
    virtual ~SnapshotRequests() = default;
    // Queue a scan of the folder for new and changed files.
    virtual void scheduleScanDir(const FilePath& dir) = 0;
    // Queue a check of one file (may throw; the file watcher's listener catches).
    virtual void scheduleCheckFile(const FilePath& file) = 0;
    // Take the snapshots and scans that are due.
    virtual void processPending() = 0;
};

} // namespace Velmora
