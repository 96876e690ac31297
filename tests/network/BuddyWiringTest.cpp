// The central server's record of a buddy becomes the buddy location's details, and a fresher
// record merges into a buddy of the real location collection: new figures and key stored, a ping
// only when the addresses changed.

#include "network/BuddyWiring.h"

#include "locations/BackupLocationCollection.h"
#include "locations/PingRequests.h"
#include "network/BackupBuddy.h"
#include "supernode/WSUtils.h"
#include "support/FixtureUserKeys.h"
#include "support/WatchedFilesDatabase.h"

#include <gtest/gtest.h>
#include <mutex>

namespace Velmora {
namespace {

// Checks the path from a central server record to a stored buddy: the record is converted to
// RemoteObjectDetails, a buddy built from those details joins a collection, and later details are
// merged into it by id. RecordingPings registers itself as the current PingRequests while it lives
// and keeps the id of each ping asked for, so the second test can count pings after each merge.
// Its list is guarded by a mutex, so a ping may come from another thread than the one counting.
class RecordingPings : public PingRequests {
public:
    RecordingPings() { setPingRequests(this); }
    ~RecordingPings() override { setPingRequests(nullptr); }
    void schedulePing(const UniqueID& id) override {
        std::lock_guard<std::mutex> lock(mutex);
        ids.push_back(id.toString());
    }
    size_t count() {
        std::lock_guard<std::mutex> lock(mutex);
        return ids.size();
    }
    std::mutex mutex;
    std::vector<std::string> ids;
};

SuperNodeBuddyDetails serverRecord() {
    SuperNodeBuddyDetails record;
    record.id = UniqueID("dave");
    record.address = AddressEntry{"203.0.113.5", {6600, 443}};
    record.localAddress = {AddressEntry{"192.168.1.20", {6600}}, AddressEntry{"10.0.0.7", {6600}}};
    record.rdhpServerAddress = IPAddressAndPort("203.0.113.5", 6602);
    record.email = "dave@example.org";
    record.freeSharedSpace = 700;
    record.totalSharedSpace = 1000;
    record.setPublicKey(Testing::fixtureKeyText("other_public"));
    return record;
}

TEST(BuddyWiringTest, TheServersRecordBecomesTheBuddysDetails) {
    const RemoteObjectDetails details = toRemoteObjectDetails(serverRecord());
    EXPECT_EQ(details.id.toString(), "dave");
    EXPECT_EQ(details.address, IPAddressMultiplePorts("203.0.113.5", {6600, 443}));
    // The record holds a port list per local address, while the details hold one list for all of
    // them: two entries with {6600} become two addresses sharing a single {6600}.
    EXPECT_EQ(details.localAddress, IPAddressesAndPorts({"192.168.1.20", "10.0.0.7"}, {6600}));
    EXPECT_EQ(details.rdhpServerAddress, IPAddressAndPort("203.0.113.5", 6602));
    EXPECT_EQ(details.email, "dave@example.org");
    EXPECT_EQ(details.freeSharedSpace, 700u);
    EXPECT_EQ(details.getPublicKey(), serverRecord().getPublicKey());
}

TEST(BuddyWiringTest, AFresherRecordMergesIntoTheBuddyAndPingsOnlyForNewAddresses) {
    Testing::WatchedFilesDatabase db;
    Testing::FixtureUserKeys me{"me"};
    // Declared before the factory and the collection, so it is destroyed after them and stays
    // registered while they are torn down.
    RecordingPings pings;
    BuddyServices services;
    services.user = &me;
    BackupBuddyFactory factory(services);
    BackupLocationCollection::Services collectionServices;
    collectionServices.buddies = &factory;
    BackupLocationCollection locations(collectionServices);
    const RemoteObjectDetails first = toRemoteObjectDetails(serverRecord());
    ASSERT_NE(locations._addBackupBuddy(NewBackupBuddyFromDetails(first, factory.getServices()), true),
              nullptr);
    // This pointer is used for the checks after both merges, so the merge must change this object
    // in place rather than put a new one in the collection.
    auto* buddy = dynamic_cast<BackupBuddy*>(locations.getBackupBuddy(UniqueID("dave")));
    ASSERT_NE(buddy, nullptr);

    RemoteObjectDetails fresher = first;
    fresher.freeSharedSpace = 12;
    fresher.email = "dave@example.net";
    EXPECT_TRUE(updateBackupBuddy(locations, fresher));
    EXPECT_EQ(buddy->getFreeSharedSpace(), 12u);
    EXPECT_EQ(buddy->getEmail(), "dave@example.net");
    EXPECT_EQ(pings.count(), 0u);

    // The count is cumulative and still 0 here, so the 2 expected below come from this merge
    // alone.
    fresher.address = IPAddressMultiplePorts("198.51.100.9", {6600});
    fresher.setPublicKey(Testing::fixtureKeyText("owner_public"));
    EXPECT_TRUE(updateBackupBuddy(locations, fresher));
    EXPECT_EQ(buddy->getAddress(), fresher.address);
    EXPECT_EQ(buddy->getPublicKey(), fresher.getPublicKey());
    // One ping for the new addresses and one for the connections dropped with the old key.
    EXPECT_EQ(pings.count(), 2u);

    // An id the collection doesn't hold makes the merge return false and adds nothing, as the
    // later checks on the same id confirm.
    RemoteObjectDetails stranger = first;
    stranger.id = UniqueID("erin");
    EXPECT_FALSE(updateBackupBuddy(locations, stranger));

    // The user record learns its backup buddies and their keys from the collection.
    CollectionBackupBuddyKeys keys(locations);
    EXPECT_TRUE(keys.isBackupBuddy(UniqueID("dave")));
    // The key is the one stored by the second merge, not the one the buddy was added with.
    EXPECT_EQ(keys.getBackupBuddyPublicKey(UniqueID("dave")), fresher.getPublicKey());
    EXPECT_FALSE(keys.isBackupBuddy(UniqueID("erin")));
    // An unknown id gives an empty key, not an exception.
    EXPECT_EQ(keys.getBackupBuddyPublicKey(UniqueID("erin")), "");
}

} // namespace
} // namespace Velmora
