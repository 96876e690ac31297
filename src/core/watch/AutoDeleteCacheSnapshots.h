#pragma once
// What the snapshotter needs of the auto-delete cache: room for the versions of files that keep no
// local copy, and recording a new version so that its local copy goes once the backup locations
// hold it. The version archive's cache implements it; the file watcher hands it to its snapshotter.

namespace Velmora {

class Version;
class WatchedFile;

class AutoDeleteCacheSnapshots {
public:
    virtual ~AutoDeleteCacheSnapshots() = default;
    // True when at least one location's share has room (full shares may be pruned on the way).
    virtual bool isSpaceAvailable() = 0;
    // True when some existing location has room for the version and does not hold it yet.
    virtual bool isVersionNeeded(const WatchedFile& file, const Version& version) = 0;
    // Adds the version to the share of every location that needs it and has room; true when any
    // share took it.
    virtual bool addVersionWhereNeeded(const WatchedFile& file, const Version& version) = 0;
};

} // namespace Velmora
