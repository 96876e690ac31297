/*
 * Moves backup locations into, through and out of a map keyed by id. Saved items come in through
 * deSerialise and buildLocation, new ones through addLocation, and both paths end in
 * insertLocation, the one place that adds to the map and refuses a duplicate id. Leaving takes two
 * forms: removeLocation hands the object back, while deleteBackupLocation first clears out what
 * the location holds and then retires the object. Each step on the map takes the mutex, but the
 * calls to the services are made without it, so the map can change between two steps of a longer
 * operation.
 */
#include "locations/BackupLocationCollection.h"

#include "locations/BackupBuddyBuilder.h"
#include "locations/BackupLocationBase.h"
#include "locations/CloudLocationBuilder.h"
#include "locations/FileSystemLocation.h"
#include "locations/LocationCollectionRequests.h"
#include "locations/PingRequests.h"
#include "platform/Exceptions.h"
#include "platform/Logging.h"
#include "runtime/XmlReader.h"
#include "runtime/XmlWriter.h"
#include "supernode/BackupManagerRequests.h"
#include "supernode/BuddyAccount.h"
#include "supernode/LocalUser.h"
#include "watch/BackupWorkPause.h"
#include "watch/FileWatcher.h"

namespace Velmora {

namespace {

// buildLocation has no case for these two types, so a saved item of either would make the next
// load throw at that point and leave the items after it unread.
bool isTemporaryType(uint32_t type) {
    return type == BACKUP_LOCATION_EXPORT_MINE || type == BACKUP_LOCATION_EXPORT_OTHERS;
}

[[noreturn]] void throwUnknownType() {
    THROW_EXCEPTION(InvalidArgException("Don't know how to build this type"));
}

} // namespace

BackupLocationCollection::BackupLocationCollection(Services given) : services(std::move(given)) {}

BackupLocationCollection::~BackupLocationCollection() = default;

void BackupLocationCollection::serialise(xmlw::XmlStream& x) const {
    FunctionMutexLock lock(mutex);
    x << xmlw::tag(XML_ELEMENT);
    for (const auto& entry : locations) {
        if (!isTemporaryType(entry.second->getType()))
            entry.second->serialise(x);
    }
    x << xmlw::endtag();
}

bool BackupLocationCollection::deSerialise(XmlReader* reader) {
    // Comes before the clearing, so a reader that stands at another element throws while the
    // present locations are still untouched.
    getRequiredXMLElement(reader, XML_ELEMENT, true);
    {
        FunctionMutexLock lock(mutex);
        // Destroys the objects held so far, unlike a deletion, which retires them. Pointers handed
        // out earlier by getLocation or the list methods must no longer be in use.
        locations.clear();
    }
    while (std::unique_ptr<BackupLocation> location = buildLocation(reader, false)) {
        // The unique_ptr gives up the object only after this returns, so a duplicate id that
        // throws here still gets its object freed.
        insertLocation(location.get());
        location.release(); // the map owns it now
    }
    return true;
}

// Reads the type code first, makes an empty object to match, then lets that object read the rest
// of its own item. The result is not in the map yet; the caller has to insert it.
std::unique_ptr<BackupLocation> BackupLocationCollection::buildLocation(XmlReader* reader,
                                                                        bool fromSuperNode) {
    uint32_t type = 0;
    if (!BackupLocationBase::readType(reader, type))
        return nullptr;
    std::unique_ptr<BackupLocation> location;
    switch (type) {
    case BACKUP_LOCATION_BUDDY:
        if (services.buddies)
            location = services.buddies->buildEmptyBuddy();
        break;
    case BACKUP_LOCATION_FILE_SYSTEM:
        location = services.buildFileSystemLocation
                       ? services.buildFileSystemLocation()
                       : std::make_unique<FileSystemLocation>(BACKUP_LOCATION_FILE_SYSTEM);
        break;
    case BACKUP_LOCATION_CLOUD:
        if (services.cloud)
            location = services.cloud->buildEmptyCloudLocation();
        break;
    default:
        throwUnknownType();
    }
    // Reached when the service that builds this type is null or built nothing: a buddy item read
    // without services.buddies ends here with "type 0" in the message.
    if (!location)
        THROW_EXCEPTION(
            InvalidArgException("No builder for backup locations of type " + std::to_string(type)));
    if (!location->deSerialise(reader))
        THROW_EXCEPTION(Exception("Expected to parse item"));
    // Has to follow deSerialise, because the object was built empty and gets its id from the item.
    if (type == BACKUP_LOCATION_BUDDY)
        allowBuddy(location->getUniqueID());
    if (fromSuperNode)
        location->deSerialisedFromSuperNode();
    return location;
}

// An InvalidArgException is only logged, so one buddy that the account refuses does not stop the
// loading of a whole list. Other exceptions pass on to the caller.
void BackupLocationCollection::allowBuddy(const UniqueID& id) {
    if (!services.buddyAccount)
        return;
    try {
        services.buddyAccount->allowBuddy(id);
    } catch (InvalidArgException&) {
        LOG_WARNING("Caught exception while allowing buddy: buddy probably doesn't exist " + id.toString());
    }
}

bool BackupLocationCollection::isUniqueName(const std::string& name) {
    FunctionMutexLock lock(mutex);
    for (const auto& entry : locations) {
        if (entry.second->getName() == name)
            return false;
    }
    return true;
}

// With "Disk" and "Disk (1)" taken, "Disk" becomes "Disk (2)". The lock is held for each test
// alone and nothing is reserved, so the name is known to be free only at the moment of its test.
std::string BackupLocationCollection::uniqueifyName(const std::string& name) {
    if (isUniqueName(name))
        return name;
    for (uint64_t n = 1;; ++n) {
        std::string candidate = name + " (" + std::to_string(n) + ")";
        if (isUniqueName(candidate))
            return candidate;
    }
}

void BackupLocationCollection::insertLocation(BackupLocation* location) {
    FunctionMutexLock lock(mutex);
    // The id becomes the map key, and removeLocation searches by the id the object reports later,
    // so it must not change while the location is in the map.
    const UniqueID id = location->getUniqueID();
    // Tested before a unique_ptr is made from the raw pointer, so the throw leaves the object with
    // the caller.
    if (locations.count(id) != 0)
        THROW_EXCEPTION(InvalidArgException("Cannot add location as one with that ID already exists"));
    locations.emplace(id, std::unique_ptr<BackupLocation>(location));
}

void BackupLocationCollection::addLocation(BackupLocation* location, bool announce) {
    // Comes first so that a duplicate throws before the backup manager or the file watcher has
    // heard of the location.
    insertLocation(location);
    if (services.backupManager) {
        // A location can come back with records of its own: a buddy or disk that the central
        // server names again after a crash lost it from Data.xml. The levels worked out while it
        // was unknown left its copies out, and nothing it sends later is new to the records.
        std::vector<Chunk> held;
        location->listStoredChunks(held, nullptr);
        if (!held.empty())
            services.backupManager->refreshBackupStatusForRunList(held);
        services.backupManager->scheduleBackupsNow();
    }
    if (services.fileWatcher)
        services.fileWatcher->backupLocationAdded(location);
    // Only disks are announced this way; _addBackupBuddy tells the server of a buddy itself and
    // passes false.
    if (announce && location->getType() == BACKUP_LOCATION_FILE_SYSTEM && services.backupManager)
        services.backupManager->scheduleSyncOtherBackupLocations();
}

std::unique_ptr<BackupLocation> BackupLocationCollection::removeLocation(BackupLocation* location) {
    std::unique_ptr<BackupLocation> removed;
    {
        FunctionMutexLock lock(mutex);
        auto found = locations.find(location->getUniqueID());
        // The address must match as well as the id: another object that merely has the same id
        // stays in the map.
        if (found == locations.end() || found->second.get() != location)
            return nullptr;
        location->removeAllChunkRecords();
        // Keeps the object alive past the erase, since the calls below still use the raw pointer.
        removed = std::move(found->second);
        locations.erase(found);
    }
    // The caller may destroy it at once: a ping started before it left must be done with it.
    waitForPingsOf(location->getUniqueID());
    if (services.fileWatcher)
        services.fileWatcher->backupLocationRemoved(location);
    return removed;
}

BackupLocation* BackupLocationCollection::_addBackupBuddy(const NewBackupBuddy& details, bool fromSuperNode) {
    const UniqueID id = details.getBuddyID();
    if (id == getLocalUser().getUniqueID()) {
        LOG_WARNING("Tried to add self as backup buddy!");
        return nullptr;
    }
    if (BackupLocation* existing = getBackupBuddy(id))
        return existing;
    // Only a buddy the user adds now is built with true; one named by the server gets false.
    std::unique_ptr<BackupLocation> buddy = details.build(!fromSuperNode);
    if (!fromSuperNode && services.buddyAccount) {
        try {
            // Told before the buddy enters the map. A NetworkException still lets it be added, but
            // any other exception leaves the method here with nothing added.
            services.buddyAccount->tellServerOfNewBuddy(id);
        } catch (NetworkException&) {
            LOG_WARNING("Couldn't tell supernode of our new buddy " + id.toString() +
                        " - will get synched at next successful handshake");
        }
    }
    BackupLocation* added = buddy.get();
    addLocation(added, false);
    buddy.release(); // the map owns it now
    allowBuddy(id);
    return added;
}

// The order matters: the records are listed and the backups deleted while the location can still
// be found by its id, then it leaves the map, and only then are its storage removed and the
// statuses worked out again.
void BackupLocationCollection::deleteBackupLocation(const UniqueID& id,
                                                    ActivityAndProgressCallback* progress) {
    BackupLocation* location = getLocation(id);
    if (!location)
        return;
    // Lives until the method returns, so the pause covers every step below.
    std::unique_ptr<BackupPauseScope> pause;
    if (services.backupPause)
        pause = services.backupPause->pauseBackups(progress, ActivityType::DELETING_FILES_FROM,
                                                   location->getName());

    // What the location holds, for the backup status of the files concerned once it is gone.
    std::vector<Chunk> records;
    // Read here because the deletion below may leave nothing to list.
    location->listStoredChunks(records, nullptr);
    // Deletions queued for this location while it was out of reach run now, while its id is still
    // known. A location that cannot be reached keeps them in the offline-message store under its
    // id, where they run when a location with that id is added again.
    if (location->isAvailable()) {
        try {
            location->sendOfflineMessages();
        } catch (Exception& e) {
            LOG_WARNING_EX("Couldn't send the queued messages of location " + id.toString(), e);
        }
    }
    if (services.backupManager)
        services.backupManager->deleteAllBackupsFromLocation(location, progress);
    {
        FunctionMutexLock lock(mutex);
        // Looked up again because the mutex was free since getLocation, and another thread may
        // have taken the location out.
        auto found = locations.find(id);
        if (found != locations.end()) {
            // Moving the object here instead of destroying it keeps the location pointer valid for
            // the calls below.
            retired.push_back(std::move(found->second));
            locations.erase(found);
        }
    }
    const uint32_t type = location->getType();
    // A cloud location is not reported; the first argument is true for a buddy and false for a
    // disk.
    if (services.backupManager && (type == BACKUP_LOCATION_BUDDY || type == BACKUP_LOCATION_FILE_SYSTEM))
        services.backupManager->removeBackupLocationFromSuperNode(type == BACKUP_LOCATION_BUDDY, id);
    // Asked afresh, as the location may have come or gone during the deletion. A failure is only
    // logged, because the location has already left the map and the refresh and the save must
    // still follow.
    if (location->isAvailable()) {
        try {
            location->deleteStorage();
        } catch (Exception&) {
            LOG_WARNING("Error occurred while trying to destroy location " + id.toString());
        }
    }
    if (services.backupManager) {
        // Runs after the erase so that the files' status is worked out without this location.
        services.backupManager->refreshBackupStatusForRunList(records);
        services.backupManager->scheduleRefreshMyDataStoredCount();
    }
    if (services.fileWatcher)
        services.fileWatcher->backupLocationRemoved(location);
    scheduleSerialise();
    // Every location ignored so far is asked again, not only this one.
    clearIgnoredLocations();
}

bool BackupLocationCollection::deletionWillCauseOrphanedFiles(const UniqueID& id) {
    // Held across the lookup and the questions so that the location cannot leave the map in
    // between; getLocation takes the re-entrant mutex a second time.
    FunctionMutexLock lock(mutex);
    BackupLocation* location = getLocation(id);
    return location && location->getType() != BACKUP_LOCATION_BUDDY && !location->isAvailable();
}

// The pointer outlives the lock. It stays valid after deleteBackupLocation, but after
// removeLocation only as long as that caller keeps the object.
BackupLocation* BackupLocationCollection::getLocation(const UniqueID& id) {
    FunctionMutexLock lock(mutex);
    auto found = locations.find(id);
    return found == locations.end() ? nullptr : found->second.get();
}

BackupLocation* BackupLocationCollection::getBackupBuddy(const UniqueID& id) {
    if (!id.isBuddyID())
        THROW_EXCEPTION(InvalidArgException("ID is not a buddy id"));
    FunctionMutexLock lock(mutex);
    BackupLocation* location = getLocation(id);
    if (!location)
        return nullptr;
    if (location->getType() != BACKUP_LOCATION_BUDDY)
        THROW_EXCEPTION(InvalidArgException("Location is not a backup buddy"));
    return location;
}

bool BackupLocationCollection::areAllInSync(std::vector<BackupLocation*>* outOfSync) {
    FunctionMutexLock lock(mutex);
    for (const auto& entry : locations) {
        if (entry.second->isInSync())
            continue;
        if (!outOfSync)
            return false;
        outOfSync->push_back(entry.second.get());
    }
    // Without a vector, getting here means that no location was out of sync. With one, entries
    // left from an earlier call also make the result false, so pass it empty.
    return !outOfSync || outOfSync->empty();
}

bool BackupLocationCollection::hasAddedAnyBackupableLocations() {
    std::vector<BackupLocation*> all;
    // Works on a copy of the pointers, so the mutex is not held while a cloud store is asked for
    // its sizes.
    getBackupLocations(all);
    for (BackupLocation* location : all) {
        if (location->getType() != BACKUP_LOCATION_CLOUD)
            return true;
        uint32_t count = 0;
        // The stored size is asked only when no free space is left: a full cloud store with data
        // still counts.
        if (location->getFreeSpace() > 0 || location->getStoredChunksSize(count) > 0)
            return true;
    }
    return false;
}

uint32_t BackupLocationCollection::numberOfLocations() {
    FunctionMutexLock lock(mutex);
    return static_cast<uint32_t>(locations.size());
}

uint32_t BackupLocationCollection::numberOfAvailableLocations() {
    FunctionMutexLock lock(mutex);
    uint32_t available = 0;
    for (const auto& entry : locations)
        available += entry.second->isAvailable() ? 1 : 0;
    return available;
}

// Appends without emptying the vector first, as do the two filtered lists below.
void BackupLocationCollection::getBackupLocations(std::vector<BackupLocation*>& out) {
    FunctionMutexLock lock(mutex);
    for (const auto& entry : locations)
        out.push_back(entry.second.get());
}

void BackupLocationCollection::getBackupBuddies(std::vector<BackupLocation*>& out) {
    FunctionMutexLock lock(mutex);
    for (const auto& entry : locations) {
        if (entry.second->getType() == BACKUP_LOCATION_BUDDY)
            out.push_back(entry.second.get());
    }
}

void BackupLocationCollection::getFullSyncLocations(std::vector<BackupLocation*>& out) {
    FunctionMutexLock lock(mutex);
    for (const auto& entry : locations) {
        if (entry.second->isFullSyncMode())
            out.push_back(entry.second.get());
    }
}

} // namespace Velmora
