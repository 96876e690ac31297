#pragma once
// What the version archive needs of the backup manager once a location's full chunk list has been
// taken in: the backup level of the watched files concerned recomputed. The backup manager
// implements it; the root object installs it. While none is installed nothing is refreshed.

#include "watch/Chunk.h"
#include "watch/WatchedFileRun.h"

#include <set>
#include <vector>

namespace Velmora {

class ProgressCallback;

class RunBackupStatusRefresh {
public:
    virtual ~RunBackupStatusRefresh() = default;
    // The watched files of those runs; progress may be null.
    virtual void refreshBackupStatusForRuns(const std::set<WatchedFileRun>& runs,
                                            ProgressCallback* progress) = 0;
    // The watched files of the runs the chunks belong to.
    virtual void refreshBackupStatusForRunList(const std::vector<Chunk>& chunks) = 0;
    // Every watched file, soon and again at the next start: for a refresh that was interrupted
    // (most often by a stop), whose files would keep their old level until the weekly rescan.
    virtual void rescanAfterInterruptedRefresh() = 0;
};

// Null uninstalls it. The object must outlive its use.
void setRunBackupStatusRefresh(RunBackupStatusRefresh* refresh);
RunBackupStatusRefresh* getRunBackupStatusRefresh();

} // namespace Velmora
