#include "locations/BackupLocationCollection.h"

#include "locations/BackupBuddyBuilder.h"
#include "locations/CloudLocationBuilder.h"
#include "locations/FakeLocation.h"
#include "locations/FileSystemLocation.h"
#include "locations/LocationCollectionRequests.h"
#include "locations/LocationTestSupport.h"
#include "runtime/XmlReader.h"
#include "runtime/XmlWriter.h"
#include "supernode/BuddyAccount.h"
#include "support/ExpectException.h"
#include "support/LogCapture.h"
#include "support/RecordingPause.h"
#include "support/WatchedFilesDatabase.h"
#include "watch/AutoDeleteCacheControl.h"
#include "watch/BackupWorkPause.h"
#include "watch/FileWatcher.h"

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#include <sstream>

namespace Velmora {
namespace {

using Testing::FakeLocation;
using Testing::messageOfThrown;

// One log of what the collection asks of the rest of the program, in order.
std::vector<std::string> events;

// Most requests are only logged, so nothing is really scheduled. Deleting all backups is the
// exception, because the tests go on to check that the table rows are gone.
class RecordingBackupManager : public LocationCollectionRequests {
public:
    void scheduleBackupsNow() override { events.push_back("scheduleBackupsNow"); }
    void scheduleSyncOtherBackupLocations() override { events.push_back("scheduleSyncOtherBackupLocations"); }
    // As the backup manager does it: the location is told, an unreachable one gets the request
    // queued, and the records go.
    void deleteAllBackupsFromLocation(BackupLocation* location, ActivityAndProgressCallback*) override {
        // The success entry is pushed only after the location's call returns, so a
        // NetworkException gives the queued entry alone. An exception of another kind would leave
        // before the records are removed.
        try {
            location->deleteAllChunks();
            events.push_back("deleteAllBackupsFromLocation " + location->getUniqueID().toString());
        } catch (NetworkException&) {
            events.push_back("queued delete-all for " + location->getUniqueID().toString());
        }
        // Reached on both paths above, so an unreachable location loses its records just as a
        // reachable one does.
        location->removeAllChunkRecords();
    }
    void removeBackupLocationFromSuperNode(bool buddy, const UniqueID& id) override {
        events.push_back(std::string("removeFromSuperNode ") + (buddy ? "buddy " : "location ") +
                         id.toString());
    }
    // Only the number of chunks is logged. The tests therefore give a location three chunks where
    // the size matters, which tells its full list apart from an empty or partial one.
    void refreshBackupStatusForRunList(const std::vector<Chunk>& chunks) override {
        events.push_back("refreshBackupStatus " + std::to_string(chunks.size()));
    }
    void scheduleRefreshMyDataStoredCount() override { events.push_back("scheduleRefreshMyDataStoredCount"); }
};

// The collection is never given this object directly: the fixture passes it to the file watcher,
// so a "cache added" or "cache removed" entry also shows that the collection went through the
// watcher.
class RecordingCache : public AutoDeleteCacheControl {
public:
    void init() override {}
    void initFullClean() override {}
    void checkForFullyBackedUpFiles() override {}
    void removeVersion(const Version&) override {}
    void locationAdded(BackupLocation* location) override {
        events.push_back("cache added " + location->getUniqueID().toString());
    }
    void locationRemoved(BackupLocation* location) override {
        events.push_back("cache removed " + location->getUniqueID().toString());
    }
};

// Each call is logged before it may throw, so a refused or failed request still shows in the list
// and its place in the order can be checked.
class RecordingAccount : public BuddyAccount {
public:
    void allowBuddy(const UniqueID& buddy) override {
        events.push_back("allow " + buddy.toString());
        if (refuseAllow)
            THROW_EXCEPTION(InvalidArgException("no such user"));
    }
    void tellServerOfNewBuddy(const UniqueID& buddy) override {
        events.push_back("tell server " + buddy.toString());
        if (serverDown)
            THROW_EXCEPTION(NetworkException("server out of reach"));
    }
    bool refuseAllow = false;
    bool serverDown = false;
};

// One object fills both builder roles. The locations come back empty, without type, id or name,
// because the collection reads those from the saved XML afterwards.
struct FakeBuilders : BackupBuddyBuilder, CloudLocationBuilder {
    std::unique_ptr<BackupLocation> buildEmptyBuddy() override { return std::make_unique<FakeLocation>(); }
    std::unique_ptr<BackupLocation> buildEmptyCloudLocation() override {
        return std::make_unique<FakeLocation>();
    }
};

class FakeNewBuddy : public NewBackupBuddy {
public:
    explicit FakeNewBuddy(std::string id) : id(std::move(id)) {}
    UniqueID getBuddyID() const override { return UniqueID(id); }
    std::unique_ptr<BackupLocation> build(bool initiallyInSync) const override {
        auto buddy = std::make_unique<FakeLocation>(BACKUP_LOCATION_BUDDY, id, "Buddy " + id);
        // Passes the collection's choice on to the location, so a test can read it back through
        // isInSync().
        buddy->inSync = initiallyInSync;
        return buddy;
    }
    std::string id;
};

std::string written(const Serialisable& object) {
    std::ostringstream out;
    {
        // The inner scope ends the writer before the text is taken from the stream, so nothing it
        // writes at its end can be missed.
        xmlw::XmlStream x(out);
        object.serialise(x);
    }
    return out.str();
}

// The collection takes over the new object, so the returned pointer is only for looking at and
// adjusting it and must not be deleted. The location is added without the announce flag, which
// keeps scheduleSyncOtherBackupLocations out of the list.
FakeLocation* add(BackupLocationCollection& collection, uint32_t type, const std::string& id,
                  const std::string& name) {
    auto* location = new FakeLocation(type, id, name);
    collection.addLocation(location);
    return location;
}

class BackupLocationCollectionTest : public ::testing::Test {
protected:
    // The list is global and would otherwise carry entries from one test into the next. The
    // members are built before this body runs, so whatever their construction logged is dropped as
    // well.
    BackupLocationCollectionTest() : watcher(FileWatcher::Services{nullptr, &cache}) { events.clear(); }

    BackupLocationCollection::Services services() {
        BackupLocationCollection::Services parts;
        parts.backupManager = &manager;
        parts.backupPause = &pause;
        parts.fileWatcher = &watcher;
        parts.buddyAccount = &account;
        parts.buddies = &builders;
        parts.cloud = &builders;
        parts.buildFileSystemLocation = [] { return std::make_unique<FakeLocation>(); };
        return parts;
    }

    Testing::WatchedFilesDatabase db; // the own user "me" and the real STOREDFILES table
    RecordingBackupManager manager;
    // Writes into the shared list too, so "pause" and "resume" appear in sequence with the
    // requests made between them.
    Testing::RecordingPause pause{events};
    // Must stay declared before the watcher, which is given its address: members are destroyed in
    // reverse order, so the cache outlasts the watcher.
    RecordingCache cache;
    FileWatcher watcher;
    RecordingAccount account;
    FakeBuilders builders;
};

TEST_F(BackupLocationCollectionTest, SavedListLeavesOutTheExportDriveAndReadsBackTheSame) {
    BackupLocationCollection saved(services());
    // The flag is set after the location was added. That works because the collection holds this
    // same object, not a copy, and reads the flag when it is written out.
    add(saved, BACKUP_LOCATION_FILE_SYSTEM, "!fs_me_2", "USB disk")->fullSync = true;
    add(saved, BACKUP_LOCATION_BUDDY, "bob", "Bob");
    add(saved, BACKUP_LOCATION_CLOUD, "!cloud_me", "Cloud");
    add(saved, BACKUP_LOCATION_EXPORT_MINE, "!export_me_1", "Export");
    add(saved, BACKUP_LOCATION_EXPORT_OTHERS, "!import_me_1", "Import");
    const std::string xml = written(saved);
    // In id order, byte by byte: '!' sorts before letters.
    EXPECT_EQ(
        xml, "<BackupLocationCollection>"
             "<BackupLocation type=\"2\" id=\"!cloud_me\" name=\"Cloud\" fullSync=\"0\"></BackupLocation>\n"
             "<BackupLocation type=\"1\" id=\"!fs_me_2\" name=\"USB disk\" fullSync=\"1\"></BackupLocation>\n"
             "<BackupLocation type=\"0\" id=\"bob\" name=\"Bob\" fullSync=\"0\"></BackupLocation>\n"
             "</BackupLocationCollection>\n");

    // Drops the entries from the five additions above, so that what follows comes from reading
    // alone.
    events.clear();
    BackupLocationCollection read(services());
    XmlReader reader(xml);
    EXPECT_TRUE(read.deSerialise(&reader));
    std::vector<BackupLocation*> all;
    read.getBackupLocations(all);
    ASSERT_EQ(all.size(), 3u);
    std::vector<std::string> seen;
    for (BackupLocation* location : all)
        seen.push_back(std::to_string(location->getType()) + " " + location->getUniqueID().toString() + " " +
                       location->getName());
    EXPECT_EQ(seen, (std::vector<std::string>{"2 !cloud_me Cloud", "1 !fs_me_2 USB disk", "0 bob Bob"}));
    // Writing the rebuilt collection must give the identical text, which also covers attributes
    // that the comparison above leaves out, such as fullSync.
    EXPECT_EQ(written(read), xml);
    // A buddy read back is allowed again; reading schedules nothing and announces nothing.
    EXPECT_EQ(events, (std::vector<std::string>{"allow bob"}));
    std::vector<BackupLocation*> fullSync;
    read.getFullSyncLocations(fullSync);
    ASSERT_EQ(fullSync.size(), 1u);
    EXPECT_EQ(fullSync[0]->getName(), "USB disk");
    std::vector<BackupLocation*> buddies;
    read.getBackupBuddies(buddies);
    ASSERT_EQ(buddies.size(), 1u);
    EXPECT_EQ(buddies[0]->getUniqueID(), UniqueID("bob"));

    // Reading again replaces the content; an empty element is an empty collection.
    XmlReader empty("<BackupLocationCollection></BackupLocationCollection>");
    EXPECT_TRUE(read.deSerialise(&empty));
    EXPECT_EQ(read.numberOfLocations(), 0u);
}

TEST_F(BackupLocationCollectionTest, ReadingFailuresKeepWhatWasReadBefore) {
    const std::string first = "<BackupLocation type=\"1\" id=\"!fs_a\" name=\"A\"></BackupLocation>";
    // locationsLeft counts what was read before the bad item. With a good first item and a second
    // of type 7 it is 1; with the wrong root element no item is reached and it is 0.
    const struct {
        std::string xml;
        std::string message;
        size_t locationsLeft;
    } cases[] = {
        {"<FileWatcher>", "Couldn't find XML element BackupLocationCollection", 0},
        {"<BackupLocationCollection>" + first + "<BackupLocation type=\"7\" id=\"!x\"></BackupLocation>",
         "Don't know how to build this type", 1},
        {"<BackupLocationCollection>" + first + "<BackupLocation id=\"!x\"></BackupLocation>",
         "type field not set!", 1},
        {"<BackupLocationCollection>" + first + "<BackupLocation type=\"\" id=\"!x\"></BackupLocation>",
         "type field not set!", 1},
        {"<BackupLocationCollection>" + first + first,
         "Cannot add location as one with that ID already exists", 1},
    };
    // A new collection for each case, so a location left by one case cannot be counted in, or
    // clash with an id of, the next.
    for (const auto& c : cases) {
        BackupLocationCollection collection(services());
        // The closing tag is added here to keep the table short. In the first case it matches
        // nothing, but the expected message is about the missing opening element.
        XmlReader reader(c.xml + "</BackupLocationCollection>");
        EXPECT_EQ(messageOfThrown<InvalidArgException>([&] { collection.deSerialise(&reader); }), c.message)
            << c.xml;
        EXPECT_EQ(collection.numberOfLocations(), c.locationsLeft) << c.xml;
    }

    // An item that its class refuses to read.
    BackupLocationCollection collection(services());
    XmlReader refused("<BackupLocationCollection><BackupLocation type=\"2\" id=\"!c\" refuse=\"1\">"
                      "</BackupLocation></BackupLocationCollection>");
    EXPECT_EQ(messageOfThrown<Exception>([&] { collection.deSerialise(&refused); }),
              "Expected to parse item");
    // The location was already built when it refused its item, yet it must not stay in the
    // collection half read.
    EXPECT_EQ(collection.numberOfLocations(), 0u);
}

TEST_F(BackupLocationCollectionTest, ALocationFromTheServersListIsMarkedUntrusted) {
    BackupLocationCollection collection(services());
    XmlReader reader("<BackupLocation type=\"1\" id=\"!fs_b\" name=\"B\"></BackupLocation>");
    // The reader stands on a bare item without the surrounding collection element, since
    // buildLocation reads one item at a time. The second argument says that the item came from the
    // server, and the fake location records being told so.
    std::unique_ptr<BackupLocation> built = collection.buildLocation(&reader, true);
    ASSERT_TRUE(built);
    EXPECT_EQ(static_cast<FakeLocation&>(*built).calls,
              (std::vector<std::string>{"deSerialisedFromSuperNode"}));
    // Nothing further: no item, no location.
    EXPECT_EQ(collection.buildLocation(&reader, true), nullptr);
}

TEST_F(BackupLocationCollectionTest, AddingAnnouncesOnlyNewDiskLocationsAndRefusesADuplicateId) {
    BackupLocationCollection collection(services());
    auto* disk = new FakeLocation(BACKUP_LOCATION_FILE_SYSTEM, "!fs_me_1", "Disk");
    // Three additions separate the two conditions for announcing: a disk with the flag is
    // announced, a cloud store with the flag is not, and a disk without the flag is not. Backups
    // are scheduled and the cache is told in all three cases.
    collection.addLocation(disk, true);
    collection.addLocation(new FakeLocation(BACKUP_LOCATION_CLOUD, "!cloud", "Cloud"), true);
    collection.addLocation(new FakeLocation(BACKUP_LOCATION_FILE_SYSTEM, "!fs_me_2", "Quiet"));
    EXPECT_EQ(events,
              (std::vector<std::string>{"scheduleBackupsNow", "cache added !fs_me_1",
                                        "scheduleSyncOtherBackupLocations", "scheduleBackupsNow",
                                        "cache added !cloud", "scheduleBackupsNow", "cache added !fs_me_2"}));

    events.clear();
    // May live on the stack only because the collection does not take over a location it refuses.
    // If it did, it would end up deleting an object that was never allocated with new.
    FakeLocation twin(BACKUP_LOCATION_FILE_SYSTEM, "!fs_me_1", "Twin");
    EXPECT_EQ(messageOfThrown<InvalidArgException>([&] { collection.addLocation(&twin, true); }),
              "Cannot add location as one with that ID already exists");
    // The duplicate check has to come before any request goes out, so a refused location leaves no
    // trace in the scheduler or the cache.
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(collection.getLocation(UniqueID("!fs_me_1")), disk);
    EXPECT_EQ(collection.numberOfLocations(), 3u);
}

TEST_F(BackupLocationCollectionTest, ALocationAddedWithRecordsOfItsOwnHasTheLevelsOfItsFilesWorkedOutAgain) {
    // Bob's records outlived his place in the saved list (a crash before Data.xml was written):
    // when the central server names him again, the files he holds count his copies again.
    FakeLocation bobAgain(BACKUP_LOCATION_BUDDY, "bob", "Bob");
    // Records are stored in the table under the location's id, not in the object. What this object
    // writes as "bob" is therefore found by the second object with the same id.
    for (uint32_t index = 0; index < 3; ++index)
        bobAgain.hold(Testing::makeChunk(0, index, "me"));
    auto* bob = new FakeLocation(BACKUP_LOCATION_BUDDY, "bob", "Bob");
    BackupLocationCollection collection(services());
    collection.addLocation(bob);
    // The refresh comes first, so the levels already count the three old copies by the time a
    // backup run is scheduled.
    EXPECT_EQ(events,
              (std::vector<std::string>{"refreshBackupStatus 3", "scheduleBackupsNow", "cache added bob"}));
}

TEST_F(BackupLocationCollectionTest, UniqueNames) {
    BackupLocationCollection collection(services());
    add(collection, BACKUP_LOCATION_FILE_SYSTEM, "!fs_1", "Backup");
    add(collection, BACKUP_LOCATION_FILE_SYSTEM, "!fs_2", "Backup (1)");
    // Both "Backup" and "Backup (1)" are taken, so the number goes up until a free name is found,
    // here at 2.
    EXPECT_EQ(collection.uniqueifyName("Backup"), "Backup (2)");
    // A suffix already in the name is not parsed or counted up: the whole of "Backup (1)" is the
    // base, and a new "(1)" is added to it.
    EXPECT_EQ(collection.uniqueifyName("Backup (1)"), "Backup (1) (1)");
    EXPECT_EQ(collection.uniqueifyName("Other"), "Other");
    EXPECT_FALSE(collection.isUniqueName("Backup"));
    // Names are compared with regard to case, so "backup" is free although "Backup" is taken.
    EXPECT_TRUE(collection.isUniqueName("backup"));
}

TEST_F(BackupLocationCollectionTest, DeletingAnUnreachableDiskLocationForgetsItsRecordsAndTellsTheServer) {
    BackupLocationCollection collection(services());
    FakeLocation* disk = add(collection, BACKUP_LOCATION_FILE_SYSTEM, "!fs_me_1", "Old disk");
    FakeLocation* other = add(collection, BACKUP_LOCATION_FILE_SYSTEM, "!fs_me_2", "Other disk");
    // The other disk gets a record for chunk 0 as well, so the counts below show that rows are
    // removed by location and not by chunk.
    for (uint32_t index = 0; index < 3; ++index)
        disk->hold(Testing::makeChunk(0, index, "me"));
    other->hold(Testing::makeChunk(0, 0, "me"));
    // Makes the fake's deleteAllChunks fail with a NetworkException, which sends the recording
    // manager down its queueing path.
    disk->available = false;
    collection.ignore(other);
    events.clear();

    // True because a disk out of reach keeps its backup files when the location is deleted. The
    // tests below show false for a reachable location and for a buddy.
    EXPECT_TRUE(collection.deletionWillCauseOrphanedFiles(UniqueID("!fs_me_1")));
    collection.deleteBackupLocation(UniqueID("!fs_me_1"), nullptr);

    // Pause and resume enclose the whole deletion. The refresh gets three chunks although the
    // manager has removed the records by then, so the collection must fetch the list of chunks
    // before it asks for the deletion.
    EXPECT_EQ(events, (std::vector<std::string>{"pause 13 'Old disk'", "queued delete-all for !fs_me_1",
                                                "removeFromSuperNode location !fs_me_1",
                                                "refreshBackupStatus 3", "scheduleRefreshMyDataStoredCount",
                                                "cache removed !fs_me_1", "resume"}));
    // The storage cannot be reached, so it is not touched; the queued deletions wait under the id.
    EXPECT_EQ(disk->calls, (std::vector<std::string>{"deleteAllChunks", "removeAllChunkRecords"}));
    EXPECT_EQ(db.number("SELECT COUNT(*) FROM STOREDFILES WHERE BUDDY = '!fs_me_1'"), 0);
    EXPECT_EQ(db.number("SELECT COUNT(*) FROM STOREDFILES WHERE BUDDY = '!fs_me_2'"), 1);
    EXPECT_EQ(collection.getLocation(UniqueID("!fs_me_1")), nullptr);
    EXPECT_EQ(collection.numberOfLocations(), 1u);
    // Every ignored location is asked again.
    EXPECT_FALSE(collection.isIgnored(other));
    // The object stays usable for whoever still holds its address.
    EXPECT_EQ(disk->getName(), "Old disk");
    // Same question as before the deletion, now with an unknown id: the answer is false, not an
    // exception.
    EXPECT_FALSE(collection.deletionWillCauseOrphanedFiles(UniqueID("!fs_me_1")));

    // An id the collection does not know does nothing.
    events.clear();
    collection.deleteBackupLocation(UniqueID("!fs_me_1"), nullptr);
    EXPECT_TRUE(events.empty());
}

TEST_F(BackupLocationCollectionTest, DeletingAReachableLocationSendsItsQueueFirstAndRemovesItsStorage) {
    BackupLocationCollection collection(services());
    FakeLocation* buddy = add(collection, BACKUP_LOCATION_BUDDY, "bob", "Bob");
    // Lets the last step of the deletion fail. The location must leave the collection all the
    // same, with the failure only logged.
    buddy->failDeleteStorage = true;
    FakeLocation* cloud = add(collection, BACKUP_LOCATION_CLOUD, "!cloud", "Cloud");
    EXPECT_FALSE(collection.deletionWillCauseOrphanedFiles(UniqueID("bob")));
    EXPECT_FALSE(collection.deletionWillCauseOrphanedFiles(UniqueID("!cloud")));
    buddy->available = false;
    // A buddy out of reach leaves nothing of the user's behind on this side.
    EXPECT_FALSE(collection.deletionWillCauseOrphanedFiles(UniqueID("bob")));
    buddy->available = true;
    events.clear();

    Testing::LogFileCapture log(2);
    collection.deleteBackupLocation(UniqueID("bob"), nullptr);
    // Messages still waiting for the buddy go out before its chunks are deleted, and the storage
    // goes last, when nothing needs it any more. An unreachable location gets neither the first
    // nor the last of these calls.
    EXPECT_EQ(buddy->calls, (std::vector<std::string>{"sendOfflineMessages", "deleteAllChunks",
                                                      "removeAllChunkRecords", "deleteStorage"}));
    // Entry 0 is the pause and entry 1 the deletion of all backups. The word "buddy" shows that
    // the flag was set for this type; a disk gives "location" here.
    EXPECT_EQ(events[2], "removeFromSuperNode buddy bob");
    std::vector<std::string> messages = log.messages();
    EXPECT_NE(
        std::find(messages.begin(), messages.end(), "Error occurred while trying to destroy location bob"),
        messages.end());

    // The cloud store is not reported to the central server.
    events.clear();
    collection.deleteBackupLocation(UniqueID("!cloud"), nullptr);
    // rfind with position 0 matches only at the start of the text, so this counts both the buddy
    // and the location form of the entry.
    EXPECT_EQ(std::count_if(events.begin(), events.end(),
                            [](const std::string& e) { return e.rfind("removeFromSuperNode", 0) == 0; }),
              0);
    EXPECT_EQ(cloud->calls.back(), "deleteStorage");
    EXPECT_EQ(collection.numberOfLocations(), 0u);
}

TEST_F(BackupLocationCollectionTest, RemovingATemporaryLocationHandsItBack) {
    BackupLocationCollection collection(services());
    FakeLocation* exportDrive = add(collection, BACKUP_LOCATION_EXPORT_MINE, "!export_me_1", "Export");
    exportDrive->hold(Testing::makeChunk(0, 0, "me"));
    events.clear();
    // Ownership passes back to the caller, which keeps exportDrive valid for the checks below
    // until the end of the test.
    std::unique_ptr<BackupLocation> back = collection.removeLocation(exportDrive);
    EXPECT_EQ(back.get(), exportDrive);
    EXPECT_EQ(exportDrive->calls, (std::vector<std::string>{"removeAllChunkRecords"}));
    EXPECT_EQ(db.number("SELECT COUNT(*) FROM STOREDFILES"), 0);
    // Unlike a deletion, a removal involves no pause, no request to the backup manager and no
    // message to the server. Only the cache hears of it, and the records go through the location
    // itself.
    EXPECT_EQ(events, (std::vector<std::string>{"cache removed !export_me_1"}));
    EXPECT_EQ(collection.numberOfLocations(), 0u);
    // The location is no longer in the collection, so a second removal yields null and cannot
    // create a second owner.
    EXPECT_EQ(collection.removeLocation(exportDrive), nullptr);
}

TEST_F(BackupLocationCollectionTest, AddingBuddies) {
    BackupLocationCollection collection(services());
    Testing::LogFileCapture log(2);

    // "me" is the user's own id. The refusal also leaves the shared list empty: it is not cleared
    // before the check for bob, which starts with "tell server bob".
    EXPECT_EQ(collection._addBackupBuddy(FakeNewBuddy("me"), false), nullptr);
    EXPECT_EQ(log.messages().back(), "Tried to add self as backup buddy!");

    // Added by the user while the server is out of reach: added, in sync and allowed all the same.
    account.serverDown = true;
    // False means that the user added the buddy, and its negation becomes the initial sync state.
    // The server is told before the buddy is added, so its NetworkException has to be caught for
    // the remaining steps to run.
    BackupLocation* bob = collection._addBackupBuddy(FakeNewBuddy("bob"), false);
    ASSERT_NE(bob, nullptr);
    EXPECT_TRUE(bob->isInSync());
    EXPECT_EQ(events, (std::vector<std::string>{"tell server bob", "scheduleBackupsNow", "cache added bob",
                                                "allow bob"}));
    std::vector<std::string> messages = log.messages();
    EXPECT_NE(std::find(messages.begin(), messages.end(),
                        "Couldn't tell supernode of our new buddy bob - will get synched at next successful "
                        "handshake"),
              messages.end());

    // An existing buddy comes back unchanged.
    events.clear();
    // The same pointer comes back and no request is logged, so adding a known buddy twice is
    // harmless and does not repeat the message to the server.
    EXPECT_EQ(collection._addBackupBuddy(FakeNewBuddy("bob"), false), bob);
    EXPECT_TRUE(events.empty());

    // From the central server's list: not in sync until its list was fetched, the server not told;
    // a permission the server refuses is only logged.
    account.refuseAllow = true;
    // The permission is asked for after the buddy was added, so the refusal cannot undo the
    // addition and the new location is still returned.
    BackupLocation* carol = collection._addBackupBuddy(FakeNewBuddy("carol"), true);
    ASSERT_NE(carol, nullptr);
    EXPECT_FALSE(carol->isInSync());
    EXPECT_EQ(events, (std::vector<std::string>{"scheduleBackupsNow", "cache added carol", "allow carol"}));
    EXPECT_EQ(log.messages().back(),
              "Caught exception while allowing buddy: buddy probably doesn't exist carol");
    // Bob and Carol only: neither the refused own id nor the repeated "bob" added an entry.
    EXPECT_EQ(collection.numberOfLocations(), 2u);
}

TEST_F(BackupLocationCollectionTest, FindingBuddies) {
    BackupLocationCollection collection(services());
    BackupLocation* bob = add(collection, BACKUP_LOCATION_BUDDY, "bob", "Bob");
    add(collection, BACKUP_LOCATION_FILE_SYSTEM, "!fs_1", "Disk");
    // A location of another type under a buddy-like id.
    add(collection, BACKUP_LOCATION_CLOUD, "cloudy", "Cloud");
    // A plain id that is not known gives null, while an id beginning with '!' throws whether or
    // not a location has it. "cloudy" passes that test of the id, and only the type of the
    // location found under it is refused.
    EXPECT_EQ(collection.getBackupBuddy(UniqueID("bob")), bob);
    EXPECT_EQ(collection.getBackupBuddy(UniqueID("nobody")), nullptr);
    EXPECT_EQ(messageOfThrown<InvalidArgException>([&] { collection.getBackupBuddy(UniqueID("!fs_1")); }),
              "ID is not a buddy id");
    EXPECT_EQ(messageOfThrown<InvalidArgException>([&] { collection.getBackupBuddy(UniqueID("!nothing")); }),
              "ID is not a buddy id");
    EXPECT_EQ(messageOfThrown<InvalidArgException>([&] { collection.getBackupBuddy(UniqueID("cloudy")); }),
              "Location is not a backup buddy");
}

TEST_F(BackupLocationCollectionTest, SyncAvailabilityAndBackupableQueries) {
    BackupLocationCollection collection(services());
    FakeLocation* cloud = add(collection, BACKUP_LOCATION_CLOUD, "!cloud", "Cloud");
    cloud->freeSpace = 0;
    // A cloud store with no allowance that stores nothing does not count.
    EXPECT_FALSE(collection.hasAddedAnyBackupableLocations());
    // One stored chunk is enough for the store to count, even with no free space.
    cloud->hold(Testing::makeChunk(0, 0, "me"));
    EXPECT_TRUE(collection.hasAddedAnyBackupableLocations());
    // Takes the record away again so that the next check depends on the free space alone.
    cloud->removeAllChunkRecords();
    cloud->freeSpace = 1;
    EXPECT_TRUE(collection.hasAddedAnyBackupableLocations());
    // Back to a cloud store that does not count, so the true below can only come from the disk,
    // which counts even when it is full.
    cloud->freeSpace = 0;
    FakeLocation* disk = add(collection, BACKUP_LOCATION_FILE_SYSTEM, "!fs_1", "Disk");
    disk->freeSpace = 0;
    EXPECT_TRUE(collection.hasAddedAnyBackupableLocations());

    FakeLocation* buddy = add(collection, BACKUP_LOCATION_BUDDY, "bob", "Bob");
    buddy->available = false;
    // Three locations less the unreachable buddy. Free space plays no part: the cloud store and
    // the disk have none and are both counted.
    EXPECT_EQ(collection.numberOfAvailableLocations(), 2u);

    EXPECT_TRUE(collection.areAllInSync(nullptr));
    std::vector<BackupLocation*> outOfSync;
    EXPECT_TRUE(collection.areAllInSync(&outOfSync));
    // Entries held before the call count too.
    std::vector<BackupLocation*> given{buddy};
    // The locations are all in sync, but the answer is drawn from whether the list is empty
    // afterwards. A caller must pass an empty list to learn about this call alone.
    EXPECT_FALSE(collection.areAllInSync(&given));
    EXPECT_EQ(given.size(), 1u);

    disk->inSync = false;
    cloud->inSync = false;
    EXPECT_FALSE(collection.areAllInSync(nullptr));
    EXPECT_FALSE(collection.areAllInSync(&outOfSync));
    // Listed in id order, '!cloud' before '!fs_1', although the disk went out of sync first. The
    // list was still empty from the earlier call, so nothing else is in it.
    EXPECT_EQ(outOfSync, (std::vector<BackupLocation*>{cloud, disk}));
}

// The same with the real disk location, whose drive comes and goes.
class DiskLocationInCollectionTest : public BackupLocationCollectionTest {
protected:
    // The drive is a member and already exists when this body runs, so its path can be registered
    // as a mount point. The free space set here is 2 to the power of 36.
    DiskLocationInCollectionTest() {
        volumes.mountPoints = {FilePath(drive.str())};
        volumes.freeSpace = 1ULL << 36;
    }
    FileSystemLocation::Sources sources() { return {&volumes, &drives}; }
    BackupLocationCollection::Services diskServices() {
        BackupLocationCollection::Services parts = services();
        parts.buildFileSystemLocation = [this] { return std::make_unique<FileSystemLocation>(1, sources()); };
        return parts;
    }
    FilePath root() const { return FilePath(drive.str()) / L"backups"; }

    Testing::UniqueStrings uniqueStrings;
    Testing::TempDir drive;
    Testing::FakeVolumes volumes;
    Testing::FakeDrives drives;
};

TEST_F(DiskLocationInCollectionTest, ADiskLocationIsSavedAndRebuiltByItsType) {
    BackupLocationCollection saved(diskServices());
    std::unique_ptr<FileSystemLocation> disk =
        FileSystemLocation::createNewInstance(1, "me", root(), "USB disk", false, false, sources());
    // The id is made by createNewInstance, not chosen by the test, and has to be read now:
    // release() below leaves the pointer null.
    const UniqueID id = disk->getUniqueID();
    saved.addLocation(disk.release(), true);
    add(saved, BACKUP_LOCATION_EXPORT_MINE, "!export_me_1", "Export");
    const std::string xml = written(saved);

    BackupLocationCollection read(diskServices());
    XmlReader reader(xml);
    ASSERT_TRUE(read.deSerialise(&reader));
    ASSERT_EQ(read.numberOfLocations(), 1u);
    // The cast succeeds only if reading chose the disk factory by the saved type, since the other
    // builders return fake locations.
    auto* rebuilt = dynamic_cast<FileSystemLocation*>(read.getLocation(id));
    ASSERT_NE(rebuilt, nullptr);
    EXPECT_EQ(rebuilt->getName(), "USB disk");
    EXPECT_EQ(rebuilt->getRootDir(), root());
    EXPECT_EQ(xml.find("Export"), std::string::npos) << xml;
    EXPECT_EQ(written(read), xml);
}

TEST_F(DiskLocationInCollectionTest,
       DeletingADiskLocationWhoseDriveIsAbsentForgetsItsRecordsAndTellsTheServer) {
    std::unique_ptr<FileSystemLocation> made =
        FileSystemLocation::createNewInstance(1, "me", root(), "Old disk", false, false, sources());
    const UniqueID id = made->getUniqueID();
    made->connect();
    // Uses the same table and id as the location, so these three rows count as the location's own
    // records without a backup having run.
    LocationWatchedVersionStore records(id.toString(), "STOREDFILES");
    for (uint32_t index = 0; index < 3; ++index)
        records.putChunk(Testing::makeChunk(0, index, "me"));
    // The collection knows it from Data.xml; then the drive goes away.
    std::string xml;
    {
        // The first collection is gone before the drive moves. What remains is the XML, the table
        // rows and the files on the drive, as after a restart of the program.
        BackupLocationCollection saved(diskServices());
        saved.addLocation(made.release());
        xml = written(saved);
    }
    // Renaming stands for unplugging: the root is no longer found, but the contents survive under
    // another name and can be inspected at the end.
    std::filesystem::rename(root().toUTF8(), drive.path() / "elsewhere");
    BackupLocationCollection collection(diskServices());
    XmlReader reader(xml);
    // Reading must succeed without the drive, or the user could never get rid of a disk that is
    // lost for good.
    ASSERT_TRUE(collection.deSerialise(&reader));
    BackupLocation* disk = collection.getLocation(id);
    ASSERT_NE(disk, nullptr);
    EXPECT_FALSE(disk->isAvailable());
    events.clear();

    EXPECT_TRUE(collection.deletionWillCauseOrphanedFiles(id));
    collection.deleteBackupLocation(id, nullptr);
    // The same sequence as with the fake location, which confirms that the real one also answers
    // deleteAllChunks with a NetworkException when its drive is absent.
    EXPECT_EQ(events, (std::vector<std::string>{
                          "pause 13 'Old disk'", "queued delete-all for " + id.toString(),
                          "removeFromSuperNode location " + id.toString(), "refreshBackupStatus 3",
                          "scheduleRefreshMyDataStoredCount", "cache removed " + id.toString(), "resume"}));
    EXPECT_EQ(records.count(), 0u);
    EXPECT_EQ(collection.getLocation(id), nullptr);
    // Its storage was out of reach and is left as it was.
    EXPECT_TRUE(std::filesystem::exists(drive.path() / "elsewhere" / "settings.xml"));
}

} // namespace
} // namespace Velmora
