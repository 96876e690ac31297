#pragma once
// What the chunk chooser of the backup locations needs of the snapshotter: a watched file that has
// lost the local data of a version gets a new snapshot of its file on disk, so that the data is
// made again. The snapshotter implements it.

namespace Velmora {

class WatchedFile;

class VersionRebuildRequests {
public:
    virtual ~VersionRebuildRequests() = default;
    // True when a rebuild was queued; false (with a log line) for a recovered or non-live file, a
    // file whose original is gone, or a file without such a version.
    virtual bool scheduleRebuild(const WatchedFile& file) = 0;
};

} // namespace Velmora
