#pragma once
// AutoDeleteCache: the local copies of versions of files that keep no local backups (the file
// watcher's keep-local rules decide which). Such a copy exists only while a backup location still
// needs it. Each location has a bounded share of the versions it is still expected to take; a
// version counts the shares that hold it, leaves a share once that location holds all of its
// chunks, and loses its local copy when it has left the last share.
//
// The only copy of a version is never given up on weak evidence: the local copy goes only when
// there is at least one location and every location holds the version, by the stored-chunk
// records of completed uploads from this computer (or, for a location that is not in full-sync
// mode, by the file being fully backed up). A location without room, an empty chunk list, a count
// that was never taken, or a location that disappeared never stands in for that. A version that
// leaves its last share without being held everywhere keeps its copy and its ISCOMPRESSED flag, so
// that the next load offers it to the locations again.
//
// The cache lives in memory; its persistent trace is VERSIONS.ISCOMPRESSED (set for the versions
// that a share took) and VERSIONS.FILEDATA. It is rebuilt from them at start (init) or from every
// watched file (initFullClean).
//
// Locking: every public operation but getMemoryInfo opens the calling thread's exclusive database
// transaction first (joining an open one) and takes the cache's re-entrant mutex second, and
// releases them in the reverse order. Releasing a copy calls back into removeVersion on the same
// thread, through the file watcher; the re-entrant mutex and the joined transaction allow it. The
// reference counts take globalMutex inside each of their operations.

#include "platform/FilePath.h"
#include "platform/Mutex.h"
#include "platform/TimeStamp.h"
#include "runtime/CounterMap.h"
#include "runtime/UniqueID.h"
#include "watch/AutoDeleteCacheControl.h"
#include "watch/AutoDeleteCacheSnapshots.h"
#include "watch/Chunk.h"
#include "watch/Version.h"
#include "watch/VersionCacheRemoval.h"

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace Velmora {

class BackupLocation;
class LocationDirectory;
class WatchedFile;

class AutoDeleteCache : public AutoDeleteCacheControl,
                        public AutoDeleteCacheSnapshots,
                        public AutoDeleteVersionRemoval {
public:
    // True for a path whose versions keep no local copy (the file watcher's
    // isExcludedFromLocalBackups).
    using AutoDeleteRule = std::function<bool(const FilePath& path)>;

    // One location's share.
    struct LocationCache {
        std::set<Version> items;    // the versions whose local copies the location is still to take
        uint64_t totalSize = 0;     // the sum of their stored sizes
        TimeStamp lastPruneTime{0}; // the last prune that removed nothing; 0 for a new share
    };

    // Empty: no share, nothing counted. Locations null: there are none until they are given.
    explicit AutoDeleteCache(AutoDeleteRule isAutoDelete, LocationDirectory* locations = nullptr);
    AutoDeleteCache(const AutoDeleteCache&) = delete;
    AutoDeleteCache& operator=(const AutoDeleteCache&) = delete;

    // The user's backup locations, once the backup manager has them; must outlive the cache (or
    // be taken away again with null). A rebuild creates the shares of those locations.
    void setLocationDirectory(LocationDirectory* locations);

    // Rebuild from the versions flagged ISCOMPRESSED.
    void init() override;
    // Clears every flag, then rebuilds from every version of every auto-delete file that is not
    // a recovered one.
    void initFullClean() override;

    bool isSpaceAvailable() override;
    bool isVersionNeeded(const WatchedFile& file, const Version& version) override;
    bool addVersionWhereNeeded(const WatchedFile& file, const Version& version) override;

    // After a location stored these chunks: every version of each affected auto-delete file
    // leaves the shares of the locations that now hold it.
    void chunksBackedUp(const std::vector<Chunk>& chunks);
    // The version leaves each share whose location is gone or holds it.
    void releaseWhereBackedUp(const WatchedFile& file, const Version& version);
    void removeVersion(const Version& version) override;
    // Deletes the local copies of the versions of fully backed-up auto-delete files that every
    // location holds; nothing without a full-sync location.
    void checkForFullyBackedUpFiles() override;
    void locationAdded(BackupLocation* location) override;
    void locationRemoved(BackupLocation* location) override;

    // "AutoDeleteCache: refCounter=<n>, cache={<id>=<items>,...}"
    std::string getMemoryInfo();

    // For the status and tests: the number of shares holding the version, and a copy of a share
    // (an empty one when the location has none).
    int32_t getReferenceCount(const Version& version) const;
    LocationCache getShare(const UniqueID& location) const;

private:
    class Guard;
    friend struct AutoDeleteCacheTestAccess;

    bool isAutoDelete(const FilePath& path) const;
    // Whether any share holds a version (taken under the mutex alone).
    bool holdsAnyVersion() const;
    BackupLocation* findLocation(const UniqueID& id) const;

    void resetLocations();
    void loadVersions(const std::vector<Version>& versions);
    LocationCache& getLocationCache(const UniqueID& id);
    static bool hasRoom(const LocationCache& share);
    bool hasSpaceForLocation(const UniqueID& id);
    void pruneIfTimedOut(const UniqueID& id, LocationCache& share);
    bool pruneLocation(const UniqueID& id, LocationCache& share);
    bool removeFullyBackedUpVersion(BackupLocation* location, const WatchedFile& file,
                                    const Version& version);
    bool locationNeedsVersion(const UniqueID& id, const WatchedFile& file, const Version& version);
    // The share identifiers in map order, so that a walk survives what its steps do to the shares.
    std::vector<UniqueID> shareIds() const;
    // Returns whether the share holds the version afterwards.
    bool addVersion(const Version& version, const UniqueID& id);
    void addReference(const Version& version);
    // leaving: a location on its way out, whose need no longer counts (null for none).
    void removeItem(const Version& version, const UniqueID& id, const UniqueID* leaving);
    void releaseVersion(const Version& version, const UniqueID* leaving);
    // At least one location besides the leaving one, and every such location holds the version.
    bool isHeldEverywhere(const WatchedFile& file, const Version& version, const UniqueID* leaving);
    // Clears the flag and lets the local copy go.
    void deleteLocalCopy(const Version& version);

    AutoDeleteRule autoDeleteRule;
    LocationDirectory* locations;
    std::map<UniqueID, LocationCache> cache;
    CounterMap<Version> refCounter;
    Mutex mutex;
};

} // namespace Velmora
