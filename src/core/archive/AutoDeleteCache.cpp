/*
 * Keeps the local archive copies of files under the auto-delete rule until the backup locations
 * hold them. Each location has a share, a set of versions limited in bytes and count, and
 * refCounter counts the shares that hold a version. init or initFullClean fills the shares;
 * finished backups, pruning and a departing location take versions out through removeItem. When
 * the last share lets go, releaseVersion deletes the copy if the locations that count all hold the
 * version. Versions waiting for a location are flagged with setCompressed, which is how a later
 * init finds them.
 */
#include "archive/AutoDeleteCache.h"

#include "database/Database.h"
#include "database/MainDatabase.h"
#include "locations/BackupLocation.h"
#include "locations/LocationDirectory.h"
#include "platform/Exceptions.h"
#include "platform/Logging.h"
#include "platform/Settings.h"
#include "platform/Utilities.h"
#include "watch/WatchedFile.h"
#include "watch/WatchedFileRun.h"
#include "watch/WatchedFiles.h"

#include <utility>

namespace Velmora {

namespace {

// The versions are loaded along with the file rows, because the loops that use these columns go
// through the versions of many files.
const DBCacheValues CACHED_COLUMNS = DBCV_COLUMNS | DBCV_VERSIONS;

// The version's watched file; WatchedFileNotFoundException when its run has no row any more.
WatchedFile watchedFileOf(const Version& version) {
    WatchedFile file = version.getWatchedFile();
    if (!file.isBound())
        THROW_EXCEPTION(WatchedFileNotFoundException("Failed to find WF of version " + version.toString()));
    return file;
}

} // namespace

// The thread's exclusive transaction first, the cache's mutex second; released in the reverse
// order. close() lets a failing commit reach the caller; leaving by an exception ends both
// quietly, the transaction committing what was done, as every scope does.
class AutoDeleteCache::Guard {
public:
    // Guards nest on one thread: init holds one while loadVersions calls addVersionWhereNeeded,
    // which opens another. Both the transaction scope and the mutex therefore have to allow being
    // taken again by their holder. The member order below matters too, since members are
    // constructed in that order and destroyed in reverse.
    explicit Guard(const AutoDeleteCache& owner)
        : transaction(Databases::getMainDatabase().beginTransaction(true)), lock(owner.mutex) {}
    void close() {
        lock.unlock();
        transaction.close();
    }

private:
    Databases::TransactionScope transaction;
    FunctionMutexLock lock;
};

AutoDeleteCache::AutoDeleteCache(AutoDeleteRule isAutoDelete, LocationDirectory* locations)
    : autoDeleteRule(std::move(isAutoDelete)), locations(locations), refCounter(true, &globalMutex) {}

// Swaps the directory and leaves the shares as they are; they follow the new directory's locations
// once init or initFullClean runs, or as locationAdded and locationRemoved are called.
void AutoDeleteCache::setLocationDirectory(LocationDirectory* given) {
    FunctionMutexLock lock(mutex);
    locations = given;
}

// Without a rule no path counts as auto-delete, so a load then clears the flag of each version it
// is given and fills no share.
bool AutoDeleteCache::isAutoDelete(const FilePath& path) const {
    return autoDeleteRule && autoDeleteRule(path);
}

BackupLocation* AutoDeleteCache::findLocation(const UniqueID& id) const {
    return locations ? locations->getLocation(id) : nullptr;
}

// ----- rebuilding -----

void AutoDeleteCache::resetLocations() {
    // Shares and counts are dropped together, as each count must equal the number of shares
    // holding that version. Local copies and flags are not touched here. Each location gets an
    // empty share at once, because shareIds goes by the keys of this map: a location without an
    // entry would not be offered any version.
    cache.clear();
    refCounter.clear();
    if (!locations)
        return;
    std::vector<BackupLocation*> all;
    locations->getBackupLocations(all);
    for (BackupLocation* location : all)
        cache.try_emplace(location->getUniqueID());
}

// The quick load: it starts from the versions already flagged, so a file that came under the rule
// without being flagged is not picked up here but by initFullClean.
void AutoDeleteCache::init() {
    Guard guard(*this);
    resetLocations();
    LOG_DEBUG(4, "BEGIN AutoDeleteCache::init");
    std::vector<Version> flagged;
    Version::getAllCompressed(flagged);
    loadVersions(flagged);
    LOG_DEBUG(4, "DONE AutoDeleteCache::init");
    guard.close();
}

// The thorough load: it forgets the stored flags and offers each version of the files that match
// the rule now. Clearing the flags first also frees versions whose file no longer matches, as
// those never reach loadVersions. One Guard spans the whole run, so the clearing and the new flags
// belong to the same transaction.
void AutoDeleteCache::initFullClean() {
    LOG_DEBUG(4, "BEGIN AutoDeleteCache::initFullClean");
    Guard guard(*this);
    resetLocations();
    LOG_DEBUG(4, "BEGIN loading possible matches");
    std::vector<WatchedFile> files;
    WatchedFiles::getWatchedFiles(files, WFT_NOT_RECOVERED, CACHED_COLUMNS);
    LOG_DEBUG(4, "DONE loading possible matches");
    Version::clearAllCompressed();
    std::vector<Version> versions;
    for (const WatchedFile& file : files) {
        if (!isAutoDelete(file.getFile()))
            continue;
        std::vector<Version> ofFile = file.getVersions();
        versions.insert(versions.end(), ofFile.begin(), ofFile.end());
    }
    files.clear();
    loadVersions(versions);
    LOG_DEBUG(4, "FINISH AutoDeleteCache::initFullClean");
    guard.close();
}

// Sorts each version into one of three outcomes: unflagged when the rule, its local file or its
// watched file is missing; taken by at least one share; or taken by none, where the copy is
// deleted or kept flagged.
void AutoDeleteCache::loadVersions(const std::vector<Version>& versions) {
    for (const Version& version : versions) {
        if (!isAutoDelete(version.getFile()) || version.getFileData().empty()) {
            version.setCompressed(false);
            continue;
        }
        WatchedFile file;
        try {
            file = watchedFileOf(version);
        } catch (ItemNotFoundException& e) {
            LOG_WARNING("Found V with missing WF: " + version.toString() + " : " + e.getMessage());
            version.setCompressed(false);
            continue;
        }
        if (addVersionWhereNeeded(file, version))
            continue;
        // No share took it: the copy goes only when every location already holds the version. A
        // location without room, or no location at all, still needs the copy: it stays, flagged,
        // and the next load offers it again.
        if (isHeldEverywhere(file, version, nullptr)) {
            deleteLocalCopy(version);
        } else {
            LOG_DEBUG(4, "Keeping local cache of " + version.toString() +
                             " as no location holds it yet and none has room for it");
            version.setCompressed(true);
        }
    }
}

// ----- shares and room -----

AutoDeleteCache::LocationCache& AutoDeleteCache::getLocationCache(const UniqueID& id) {
    return cache[id];
}

bool AutoDeleteCache::hasRoom(const LocationCache& share) {
    // The product is computed in 64 bits: a setting of 4096 gives 4294967296 bytes, which 32 bits
    // cannot hold. Both limits are compared with what the share holds before an addition, so the
    // last version may overshoot the byte limit. With a setting of 2 the limit is 2097152 bytes,
    // and a share at 2097151 still accepts a version of whatever size.
    const uint64_t byteLimit =
        static_cast<uint64_t>(static_cast<uint32_t>(AUTODELETE_BUDDY_CACHE_SIZE_MB)) * 1024 * 1024;
    const uint64_t countLimit = static_cast<uint32_t>(AUTODELETE_BUDDY_CACHE_MAXCOUNT);
    return share.totalSize < byteLimit && share.items.size() < countLimit;
}

// More than a query: a full share may be pruned here, which can release versions and delete their
// local copies. Room is therefore measured a second time after the attempt.
bool AutoDeleteCache::hasSpaceForLocation(const UniqueID& id) {
    LocationCache& share = getLocationCache(id);
    if (!hasRoom(share)) {
        LOG_DEBUG(5,
                  "No space in autodeletecache for buddy " + id.toString() + " ... attempting to prune now");
        pruneIfTimedOut(id, share);
    }
    return hasRoom(share);
}

// The time is noted only when a prune removed nothing. A fruitless walk, which may test the chunks
// of each item, is thus not repeated until the timeout has passed, while a share that was just
// relieved and fills up again may be pruned at once.
void AutoDeleteCache::pruneIfTimedOut(const UniqueID& id, LocationCache& share) {
    if (share.lastPruneTime.isOutOfDateMs(AUTODELETE_BUDDY_CACHE_PRUNETIMEOUT_MS)) {
        if (!pruneLocation(id, share))
            share.lastPruneTime = Platform::getCurrentTime();
    } else {
        LOG_DEBUG(5, "Not pruning cache for " + id.toString() + " because not timed out yet");
    }
}

// Returns whether anything left the share. The versions to drop are collected first and removed in
// a second loop, since removeItem erases from the very set that the first loop walks.
bool AutoDeleteCache::pruneLocation(const UniqueID& id, LocationCache& share) {
    LOG_DEBUG(4, "Pruning cache for buddy " + id.toString());
    BackupLocation* location = findLocation(id);
    if (!location) {
        LOG_WARNING("Expected location to exist");
        return false;
    }
    std::vector<Version> held;
    for (const Version& version : share.items) {
        try {
            if (removeFullyBackedUpVersion(location, watchedFileOf(version), version))
                held.push_back(version);
        } catch (ItemNotFoundException& e) {
            LOG_WARNING_EX("Caught missing WF/Version when doing an ADC prune", e);
            // A version whose records are missing can't be tested and would block room in the
            // share for good, so it leaves as well. Its local copy is still protected by the
            // checks in releaseVersion.
            held.push_back(version);
        }
    }
    for (const Version& version : held)
        removeItem(version, id, nullptr);
    LOG_DEBUG(4, "Removed " + std::to_string(held.size()) + " items from autodeletecache for buddy " +
                     id.toString());
    return !held.empty();
}

// ----- what a location holds -----

bool AutoDeleteCache::removeFullyBackedUpVersion(BackupLocation* location, const WatchedFile& file,
                                                 const Version& version) {
    // Only tests whether the location holds the version; the removing is left to the callers. A
    // missing location or an unbound file is an error here, not a "no".
    if (!location)
        THROW_EXCEPTION(Exception("Assertion failed."));
    if (!file.isBound())
        THROW_EXCEPTION(WatchedFileNotFoundException("Failed to find WF of version " + version.toString()));
    // The file's backup status settles the question for a location that is not in full-sync mode.
    // A full-sync location is always asked chunk by chunk, and one missing chunk is enough for a
    // "no".
    if (!location->isFullSyncMode() && file.getBackupStatus() >= BL_FULLY) {
        LOG_DEBUG(5, "Item to be removed from cache for " + location->getUniqueID().toString() +
                         " because it is fully backed up: " + version.toString());
        return true;
    }
    std::vector<Chunk> chunks;
    Chunk::getChunks(file, version, chunks);
    if (chunks.empty()) {
        // Nothing recorded proves that the location holds the version.
        LOG_WARNING("Expected to have chunks for this version");
        return false;
    }
    for (const Chunk& chunk : chunks)
        if (!location->hasChunk(chunk))
            return false;
    return true;
}

// The test that stands before a local copy is deleted, so each doubt answers false: no directory,
// no location to ask, or a missing record. A location passed as leaving is skipped. With locations
// A and B and A leaving, only B is asked; if A was the only one, nobody was asked and the copy
// stays.
bool AutoDeleteCache::isHeldEverywhere(const WatchedFile& file, const Version& version,
                                       const UniqueID* leaving) {
    if (!locations)
        return false;
    std::vector<BackupLocation*> all;
    locations->getBackupLocations(all);
    bool anyLocation = false;
    try {
        for (BackupLocation* location : all) {
            if (leaving && location->getUniqueID() == *leaving)
                continue;
            anyLocation = true;
            if (!removeFullyBackedUpVersion(location, file, version))
                return false;
        }
    } catch (ItemNotFoundException& e) {
        LOG_WARNING_EX("Couldn't tell whether every location holds " + version.toString(), e);
        return false;
    }
    return anyLocation;
}

// Room is tested before the chunks, so a full location counts as not needing the version even if
// it lacks it. That test may prune the share.
bool AutoDeleteCache::locationNeedsVersion(const UniqueID& id, const WatchedFile& file,
                                           const Version& version) {
    BackupLocation* location = findLocation(id);
    if (!location)
        return false;
    if (!hasSpaceForLocation(id))
        return false;
    return !removeFullyBackedUpVersion(location, file, version);
}

// Stops at the first location with room. As hasSpaceForLocation may prune, this call can change
// shares and delete local copies, hence the exclusive Guard.
bool AutoDeleteCache::isSpaceAvailable() {
    Guard guard(*this);
    bool found = false;
    for (const UniqueID& id : shareIds()) {
        if (hasSpaceForLocation(id)) {
            found = true;
            break;
        }
    }
    guard.close();
    return found;
}

bool AutoDeleteCache::isVersionNeeded(const WatchedFile& file, const Version& version) {
    Guard guard(*this);
    bool needed = false;
    for (const UniqueID& id : shareIds()) {
        if (locationNeedsVersion(id, file, version)) {
            needed = true;
            break;
        }
    }
    guard.close();
    return needed;
}

bool AutoDeleteCache::addVersionWhereNeeded(const WatchedFile& file, const Version& version) {
    Guard guard(*this);
    bool taken = false;
    // Goes on after the first taker, unlike isVersionNeeded: each location that lacks the version
    // and has room takes its own reference, so the count covers all of those still waiting.
    for (const UniqueID& id : shareIds())
        if (locationNeedsVersion(id, file, version) && addVersion(version, id))
            taken = true;
    guard.close();
    return taken;
}

// A copy of the keys, so that callers can loop over it while the calls they make add to or change
// the map.
std::vector<UniqueID> AutoDeleteCache::shareIds() const {
    std::vector<UniqueID> ids;
    ids.reserve(cache.size());
    for (const auto& entry : cache)
        ids.push_back(entry.first);
    return ids;
}

// ----- items and references -----

bool AutoDeleteCache::addVersion(const Version& version, const UniqueID& id) {
    try {
        if (version.getFileData().empty()) {
            LOG_WARNING("WF should have local cache");
            return false;
        }
    } catch (ItemNotFoundException&) {
        LOG_WARNING("While trying to add version to ADC, found it didn't exist: " + version.toString());
        return false;
    }
    if (!hasSpaceForLocation(id))
        THROW_EXCEPTION(InvalidArgException("Cache is full"));
    LocationCache& share = getLocationCache(id);
    // A version already in the share counts as taken, but its size and reference are not added
    // again. A second reference from the same share would never be released, and the count could
    // not return to zero.
    if (!share.items.insert(version).second) {
        LOG_WARNING("Tried to add item already in cache");
        return true;
    }
    share.totalSize += version.getFileDataSize();
    addReference(version);
    return true;
}

void AutoDeleteCache::addReference(const Version& version) {
    refCounter.increment(version);
    if (!version.isCompressed())
        version.setCompressed(true);
}

// Does nothing when the share doesn't hold the version, which lets callers try each share in turn.
// The size is read before the erase, because erasing invalidates the iterator.
void AutoDeleteCache::removeItem(const Version& version, const UniqueID& id, const UniqueID* leaving) {
    LocationCache& share = getLocationCache(id);
    auto found = share.items.find(version);
    if (found == share.items.end())
        return;
    share.totalSize -= found->getFileDataSize();
    share.items.erase(found);
    LOG_DEBUG(5, "Removed item " + version.toString() + " from " + id.toString() + " autodeletecache");
    releaseVersion(version, leaving);
}

void AutoDeleteCache::releaseVersion(const Version& version, const UniqueID* leaving) {
    if (refCounter.get(version) == 0) {
        // A version that was never counted proves nothing about the locations.
        LOG_WARNING("Autodeletecache Item " + version.toString() +
                    " was not counted; keeping its local cache");
        return;
    }
    // Other shares still wait for the copy. A version in the shares of A and B has count 2: when A
    // has stored it the count falls to 1 and the copy stays, and when B follows it reaches 0 and
    // the checks below decide.
    if (refCounter.decrement(version) != 0)
        return;
    try {
        // With no local file left there is nothing to delete, so the version just loses its flag
        // and the next init won't load it.
        if (version.getFileData().empty()) {
            version.setCompressed(false);
            return;
        }
        WatchedFile file;
        try {
            file = watchedFileOf(version);
        } catch (ItemNotFoundException& e) {
            LOG_WARNING("Keeping local cache of " + version.toString() +
                        " as its WF is missing: " + e.getMessage());
            return;
        }
        if (!isHeldEverywhere(file, version, leaving)) {
            // It left its last share without every location holding it (a location went away, or
            // another had no room for it): the copy stays, flagged for the next load.
            LOG_DEBUG(4, "Autodeletecache Item " + version.toString() +
                             " was ref count zero but is not held by every location, keeping local cache");
            return;
        }
        LOG_DEBUG(5, "Autodeletecache Item " + version.toString() +
                         " was ref count zero so deleting local cache now");
        deleteLocalCopy(version);
    } catch (ItemNotFoundException&) {
        LOG_WARNING("Couldn't delete local cache for version " + version.toString() +
                    " as it no longer exists in the DB");
    }
}

// Callers must have established that the locations hold the version; nothing is checked here. This
// and releaseVersion call each other: coming from there, no share holds the version any more, so
// the loop finds nothing and the recursion ends. Coming from checkForFullyBackedUpFiles, shares
// may still hold it and are emptied of it here.
void AutoDeleteCache::deleteLocalCopy(const Version& version) {
    version.setCompressed(false);
    version.deleteLocalCache();
    // The file watcher drops a released version from the shares too; doing it here keeps the
    // shares right without it.
    for (const UniqueID& id : shareIds())
        removeItem(version, id, nullptr);
}

// ----- after backups -----

void AutoDeleteCache::chunksBackedUp(const std::vector<Chunk>& chunks) {
    // Only a version that a share holds can leave it. With every share empty, as it is unless a
    // folder is kept without local copies, there is nothing to look up: a location's every stored
    // batch would otherwise read each file's row in a write transaction of its own.
    if (!holdsAnyVersion())
        return;
    // A batch often carries many chunks of one file; the set reduces them to one look-up per run.
    std::set<WatchedFileRun> runs;
    for (const Chunk& chunk : chunks)
        runs.insert(chunk.id.run);
    Guard guard(*this);
    for (const WatchedFileRun& run : runs) {
        WatchedFile file;
        if (!WatchedFiles::getWatchedFileForRun(run, file, CACHED_COLUMNS) || !isAutoDelete(file.getFile()))
            continue;
        // Only the run was taken from the chunks, not the version they belong to, so each version
        // of the file is tried.
        const uint32_t count = file.getVersionCount();
        for (uint32_t index = 0; index < count; ++index)
            releaseWhereBackedUp(file, file.getVersion(index));
    }
    guard.close();
}

// Takes the mutex alone and gives it up before chunksBackedUp opens its Guard. Holding it while
// waiting for the exclusive transaction would reverse the Guard's lock order and could deadlock
// with a thread that has the transaction and wants the mutex.
bool AutoDeleteCache::holdsAnyVersion() const {
    FunctionMutexLock lock(mutex);
    for (const auto& [id, share] : cache)
        if (!share.items.empty())
            return true;
    return false;
}

void AutoDeleteCache::releaseWhereBackedUp(const WatchedFile& file, const Version& version) {
    Guard guard(*this);
    for (const UniqueID& id : shareIds()) {
        // Only a share that holds the version has anything to release; the chunk test is the
        // costly part.
        auto found = cache.find(id);
        if (found == cache.end() || found->second.items.count(version) == 0)
            continue;
        BackupLocation* location = findLocation(id);
        // A location the directory no longer knows can't receive the version, so its share lets go
        // as well; whether the copy is deleted then depends on the remaining locations.
        if (!location || removeFullyBackedUpVersion(location, file, version))
            removeItem(version, id, nullptr);
    }
    guard.close();
}

// Takes the version out of each share whether or not it was backed up. The local copy goes only if
// releaseVersion finds that every location holds it.
void AutoDeleteCache::removeVersion(const Version& version) {
    Guard guard(*this);
    for (const UniqueID& id : shareIds())
        removeItem(version, id, nullptr);
    guard.close();
}

// Works from the files' backup status instead of the shares, so it also reaches versions that no
// share holds. The status only picks the candidates: isHeldEverywhere still decides for each
// version.
void AutoDeleteCache::checkForFullyBackedUpFiles() {
    LOG_DEBUG(3, "BEGIN AutoDeleteCache::checkForFullyBackedUpFiles");
    Guard guard(*this);
    std::vector<BackupLocation*> fullSync;
    if (locations)
        locations->getFullSyncLocations(fullSync);
    if (fullSync.empty()) {
        // "Fully backed up" alone is no proof that a copy exists anywhere.
        LOG_DEBUG(3, "No full-sync location, so no local cache is deleted");
    } else {
        std::vector<WatchedFile> files;
        WatchedFiles::getWatchedFilesWithBackupStatus(files, BL_FULLY, CACHED_COLUMNS);
        WatchedFiles::getWatchedFilesWithBackupStatus(files, BL_FULLY_PLUS, CACHED_COLUMNS);
        for (WatchedFile& file : files) {
            // A file is passed over as a whole as soon as one of its versions has no local data.
            if (isAutoDelete(file.getFile()) && !file.hasVersionWithoutFileData()) {
                for (const Version& version : file.getVersions())
                    if (isHeldEverywhere(file, version, nullptr))
                        deleteLocalCopy(version);
            }
            file.clearCachedFields(true);
        }
    }
    guard.close();
    LOG_DEBUG(3, "END AutoDeleteCache::checkForFullyBackedUpFiles");
}

// ----- locations -----

void AutoDeleteCache::locationAdded(BackupLocation* location) {
    Guard guard(*this);
    getLocationCache(location->getUniqueID());
    guard.close();
}

// The id is passed on as the leaving location, since the directory may still list it. Its own
// holdings then don't count when deciding about a copy, and a version that the others lack keeps
// its local file.
void AutoDeleteCache::locationRemoved(BackupLocation* location) {
    Guard guard(*this);
    const UniqueID id = location->getUniqueID();
    auto found = cache.find(id);
    if (found != cache.end()) {
        // Copied because removeItem erases from the share's own set during the loop.
        const std::set<Version> items = found->second.items;
        for (const Version& version : items)
            removeItem(version, id, &id);
        cache.erase(id);
    }
    guard.close();
}

// ----- reports -----

std::string AutoDeleteCache::getMemoryInfo() {
    std::string text = "AutoDeleteCache: refCounter=" + std::to_string(refCounter.size()) + ", cache={";
    FunctionMutexLock lock(mutex);
    for (const auto& [id, share] : cache)
        text += id.toString() + "=" + std::to_string(share.items.size()) + ",";
    text += "}";
    return text;
}

int32_t AutoDeleteCache::getReferenceCount(const Version& version) const {
    return refCounter.get(version);
}

// Hands out a copy taken under the mutex, so the caller can read it without a lock. An unknown id
// gives an empty share and, unlike getLocationCache, adds no entry.
AutoDeleteCache::LocationCache AutoDeleteCache::getShare(const UniqueID& id) const {
    FunctionMutexLock lock(mutex);
    auto found = cache.find(id);
    return found == cache.end() ? LocationCache() : found->second;
}

} // namespace Velmora
