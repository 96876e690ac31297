#pragma once
// BackupLocationCollection: every backup location of the user (buddies, disk folders, the cloud
// store and, while an export or import runs, its temporary drive), keyed by location id. It owns
// the location objects, saves them as the "BackupLocationCollection" element of Data.xml and
// rebuilds them by their type code, adds buddies and other locations, and deletes a location
// together with the backups held there. It is also the program's record of temporarily ignored
// locations, which the backup work uses to skip a failing location for a while.
//
// A location that leaves the collection while the program runs is never destroyed under the feet
// of its users: the chunk queues and running works key on its address. removeLocation hands the
// object back to its caller; a deleted location is retired and kept until the collection goes.
//
// The map has its own re-entrant mutex, held for whole loops so that every list, count and test
// sees one state; calls out to the locations (name, type, availability, sync state, serialise)
// happen while it is held.

#include "locations/BackupLocation.h"
#include "locations/LocationDirectory.h"
#include "locations/TemporarilyIgnoreLocation.h"
#include "platform/Mutex.h"
#include "runtime/Serialisable.h"
#include "runtime/UniqueID.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Velmora {

class ActivityAndProgressCallback;
class BackupBuddyBuilder;
class BackupWorkPause;
class BuddyAccount;
class CloudLocationBuilder;
class FileWatcher;
class LocationCollectionRequests;
class NewBackupBuddy;
class XmlReader;

class BackupLocationCollection : public Serialisable,
                                 public TemporarilyIgnoreLocation,
                                 public LocationDirectory {
public:
    // The parts of the program the collection works with; each must outlive it. A null part is
    // left out: its calls do nothing, and the location types it builds cannot be read.
    struct Services {
        LocationCollectionRequests* backupManager = nullptr;
        BackupWorkPause* backupPause = nullptr;
        // Gives each added location its share of the auto-delete cache, and drops it again.
        FileWatcher* fileWatcher = nullptr;
        BuddyAccount* buddyAccount = nullptr;
        BackupBuddyBuilder* buddies = nullptr;
        CloudLocationBuilder* cloud = nullptr;
        // Disk locations (type 1) built empty, to read their saved item; when not given, a
        // FileSystemLocation on the platform's drives and volumes.
        std::function<std::unique_ptr<BackupLocation>()> buildFileSystemLocation;
    };

    static constexpr const char* XML_ELEMENT = "BackupLocationCollection";

    explicit BackupLocationCollection(Services services);
    ~BackupLocationCollection() override;
    BackupLocationCollection(const BackupLocationCollection&) = delete;
    BackupLocationCollection& operator=(const BackupLocationCollection&) = delete;

    // One item per location in id order; the temporary export and import locations (types 3
    // and 4) are never written.
    void serialise(xmlw::XmlStream& x) const override;
    // InvalidArgException "Couldn't find XML element BackupLocationCollection" when the reader is
    // not at the element. Empties the map, then adds every item that follows. A duplicate id
    // throws InvalidArgException "Cannot add location as one with that ID already exists"; the
    // items read before a failure stay. True.
    bool deSerialise(XmlReader* reader) override;
    // Rebuilds the location whose item stands at the reader's cursor; null when no item follows.
    // InvalidArgException "type field not set!" or "Don't know how to build this type";
    // Exception "Expected to parse item" when the class refuses the item. fromSuperNode: the item
    // comes from the central server's copy of the list, so the location's records are untrusted.
    std::unique_ptr<BackupLocation> buildLocation(XmlReader* reader, bool fromSuperNode);

    // Exact, case-sensitive comparison with every location's name.
    bool isUniqueName(const std::string& name);
    // The name itself when unique, else the first unique name + " (n)", n = 1, 2, ...
    std::string uniqueifyName(const std::string& name);

    // Takes ownership of the location. InvalidArgException "Cannot add location as one with that
    // ID already exists" leaves the map unchanged and the object with the caller. announce: a new
    // disk location the user just added, whose existence the central server is to learn.
    void addLocation(BackupLocation* location, bool announce = false);
    // Ends the use of a temporary location: forgets its records and takes it out of the map. The
    // object goes back to the caller; null when it is not in the collection.
    std::unique_ptr<BackupLocation> removeLocation(BackupLocation* location);
    // Adds a buddy known by its details: null (and a warning) for the user's own id, the existing
    // buddy unchanged, else the new buddy. fromSuperNode false: the user adds it now, so it starts
    // in sync and the central server is told (a failure to reach it is only logged).
    BackupLocation* _addBackupBuddy(const NewBackupBuddy& details, bool fromSuperNode);
    // Deletes the location and the user's backups held there, under a pause of all backup work.
    // An id that is not in the collection does nothing.
    void deleteBackupLocation(const UniqueID& id, ActivityAndProgressCallback* progress);
    // The location exists, is no buddy and cannot be reached: deleting it leaves its files behind.
    bool deletionWillCauseOrphanedFiles(const UniqueID& id);

    BackupLocation* getLocation(const UniqueID& id) override;
    // Null for an id not in the collection. InvalidArgException "ID is not a buddy id" for a
    // location id, "Location is not a backup buddy" for a location of another type.
    BackupLocation* getBackupBuddy(const UniqueID& id);
    // Whether every location is in sync; with outOfSync given, every location that is not is
    // appended, and the result is whether outOfSync is empty afterwards.
    bool areAllInSync(std::vector<BackupLocation*>* outOfSync);
    // Any location other than the cloud store, or a cloud store with an allowance or data.
    bool hasAddedAnyBackupableLocations();
    uint32_t numberOfLocations();
    uint32_t numberOfAvailableLocations();
    void getBackupLocations(std::vector<BackupLocation*>& out) override;
    // The buddies (type 0), in id order.
    void getBackupBuddies(std::vector<BackupLocation*>& out);
    void getFullSyncLocations(std::vector<BackupLocation*>& out) override;

private:
    // Stores the location under its id, or throws for a duplicate; the caller keeps the object
    // when it throws.
    void insertLocation(BackupLocation* location);
    void allowBuddy(const UniqueID& id);

    Services services;
    Mutex mutex;
    std::map<UniqueID, std::unique_ptr<BackupLocation>> locations;
    // Deleted locations, kept alive while queues and works may still hold their address.
    std::vector<std::unique_ptr<BackupLocation>> retired;
};

} // namespace Velmora
