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
    // Queue a check of one file; true when a snapshot of it was queued (may throw; the file
    // watcher's listener catches).
    virtual bool scheduleCheckFile(const FilePath& file) = 0;
    // Take the snapshots and scans that are due.
    virtual void processPending() = 0;
    // At shutdown, before the database closes: no file stays shown as waiting.
    virtual void flushPendingOnShutdown() = 0;
};

} // namespace Velmora
