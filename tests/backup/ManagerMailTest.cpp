// The backup manager's mail against the central server's stand-in over TLS: the handling of each
// message type from the real message store, the mail pass that fetches and handles, and the
// outbox that keeps server changes and buddy mail while the server cannot be reached.

#include "BackupTestSupport.h"
#include "DriveTestSupport.h"
#include "backup/ImportBackups.h"
#include "locations/BackupBuddyBuilder.h"
#include "locations/CloudLocationBuilder.h"
#include "locations/PingRequests.h"
#include "network/PortMapper.h"
#include "platform/Thread.h"
#include "runtime/DataFileSaving.h"
#include "supernode/SuperNodeFixture.h"
#include "support/Eventually.h"
#include "support/KillChild.h"
#include "support/LogCapture.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <gmock/gmock.h>
#include <set>

namespace Velmora {
namespace {

using Testing::BackupWorld;
using Testing::RecordingUserInterface;

Chunk chunkOf(const std::string& owner, const std::string& path, uint32_t index = 0) {
    const WatchedVersionID id(WatchedFileRun(UniqueID(owner), FilePathEncrypted(path), TimeStamp(1000)), 0,
                              TimeStamp(2000), 300, "\1\2\3\4", "\5\6\7\10", 40);
    return Chunk(id, index, 10, 10);
}

// A buddy location that keeps the chunk lists it is given.
class ListedBuddy : public Testing::MemoryLocation {
public:
    using MemoryLocation::MemoryLocation;
    void applyExternalChunkList(const std::vector<Chunk>& chunks) override { lists.push_back(chunks); }
    std::vector<std::vector<Chunk>> lists;
};

// A location that records what it is asked to delete and which records go.
class DeletingLocation : public Testing::MemoryLocation {
public:
    using MemoryLocation::MemoryLocation;
    bool hasChunksOfFile(const WatchedFileRun& run) override { return holds.count(run.path.toString()) > 0; }
    void deleteFiles(const std::vector<WatchedFileRun>& runs, ProgressCallback*) override {
        calls.push_back("deleteFiles " + std::to_string(runs.size()));
    }
    void deleteChunks(const std::vector<Chunk>& chunks, ProgressCallback*) override {
        calls.push_back("deleteChunks " + std::to_string(chunks.size()));
        if (failDeletes)
            THROW_EXCEPTION(NetworkException("The connection dropped"));
    }
    void removeFileRecords(const WatchedFileRun& run) override {
        calls.push_back("forget " + run.path.toString());
    }
    void removeChunkRecord(const Chunk& chunk) override {
        calls.push_back("forget chunk " + std::to_string(chunk.chunk));
    }
    std::set<std::string> holds;
    std::vector<std::string> calls;
    bool failDeletes = false;
};

// The buddy network's part, faked: a new buddy from the server's details is a listed buddy.
class NewListedBuddy : public NewBackupBuddy {
public:
    explicit NewListedBuddy(UniqueID id) : id(std::move(id)) {}
    UniqueID getBuddyID() const override { return id; }
    std::unique_ptr<BackupLocation> build(bool) const override {
        return std::make_unique<ListedBuddy>(id.toString());
    }
    UniqueID id;
};

// The cloud location as the collection builds it from a location element, here in memory.
class MemoryCloudLocation : public Testing::MemoryLocation {
public:
    MemoryCloudLocation() : MemoryLocation("!webstore_alice", BACKUP_LOCATION_CLOUD) {}
    bool deSerialise(XmlReader* reader) override {
        return getXMLElement(reader, "BackupLocation", true) != nullptr;
    }
};

class MemoryCloudBuilder : public CloudLocationBuilder {
public:
    std::unique_ptr<BackupLocation> buildEmptyCloudLocation() override {
        ++built;
        return std::make_unique<MemoryCloudLocation>();
    }
    int built = 0;
};

class RecordingPings : public PingRequests {
public:
    RecordingPings() { setPingRequests(this); }
    ~RecordingPings() override { setPingRequests(nullptr); }
    void schedulePing(const UniqueID& id) override {
        std::lock_guard<std::mutex> guard(lock);
        pinged.push_back(id.toString());
    }
    std::mutex lock;
    std::vector<std::string> pinged;
};

// The router's mapper, faked: it maps the ports it is told are free, records code and text as the
// real one does, and counts removals.
class RecordingMapper : public PortMapper {
public:
    void refreshMappings(const std::vector<uint32_t>& ports, int) override {
        if (noRouter)
            THROW_EXCEPTION(UPnPException("No UPnP router found"));
        asked = ports;
        size_t mapped = 0;
        for (uint32_t port : ports)
            mapped += !takenByOtherHost.count(port);
        code = mapped == ports.size() ? ALL_MAPPED : mapped ? SOME_FAILED : ALL_FAILED;
        text = code == ALL_MAPPED ? "" : "Port already mapped to another host";
    }
    void removePreviousMappings() override { ++removals; }
    int32_t getStatus(std::string* out) override {
        *out = text;
        return code;
    }
    bool noRouter = false;
    std::set<uint32_t> takenByOtherHost;
    std::vector<uint32_t> asked;
    int32_t code = NOT_TRIED;
    std::string text;
    int removals = 0;
};

class RecordingActivities : public ActivityAndProgressCallback {
public:
    void activity(ActivityType type) override { types.push_back(static_cast<int>(type)); }
    void progress(const ActivityProgress&) override {}
    void progressUnknown() override {}
    std::vector<int> types;
};

// Records each save of the data file with the buddies the collection held then.
class RecordingSaver : public DataFileSaving {
public:
    explicit RecordingSaver(std::function<std::set<std::string>()> buddies) : buddies(std::move(buddies)) {}
    void saveUser() override {}
    void saveData() override { saves.push_back(buddies()); }
    std::function<std::set<std::string>()> buddies;
    std::vector<std::set<std::string>> saves;
};

class ManagerMailTest : public Testing::SuperNodeTest {
protected:
    void SetUp() override {
        SuperNodeTest::SetUp();
        // The world's database resets the settings: the server's survive it.
        const std::string address = SUPERNODE_ADDRESS;
        const FilePath ca = SSL_CERT_PEM_FILE;
        world = std::make_unique<BackupWorld>();
        SUPERNODE_ADDRESS = address;
        SSL_CERT_PEM_FILE = ca;
        SUPERNODE_PUSH_ADDRESS = "";
        alice = createAccount("alice", L"alice-pw");
        bob = createAccount("bob", L"bob-pw");
        BackupManager::Services services = world->services(&ui);
        services.superNode = alice.superNode.get();
        services.newBuddyFromDetails = [](const SuperNodeBuddyDetails& details) {
            return std::make_unique<NewListedBuddy>(details.id);
        };
        services.updateKnownBuddy = [this](BackupLocation* location, const SuperNodeBuddyDetails& details) {
            merged.push_back(location->getUniqueID().toString() + " " + details.email);
            return true;
        };
        services.portMapper = &mapper;
        services.saver = &saver;
        backup = std::make_unique<BackupManager>(services);
        buddy = new ListedBuddy("bob");
        backup->getCollection().addLocation(buddy);
    }
    void TearDown() override {
        backup.reset();
        world.reset();
        SuperNodeTest::TearDown();
    }

    OfflineMessage stored(int32_t type, const std::string& source, const std::string& data, uint64_t date) {
        OfflineMessage message;
        message.message = type;
        message.source = UniqueID(source);
        message.destination = UniqueID("alice");
        message.data = bytes(data);
        message.date = date;
        message.id = "local" + std::to_string(date);
        return message;
    }
    FilePath saveReceived(const Chunk& chunk) {
        const FilePath file =
            Testing::pathOf(world->folders.write("incoming" + std::to_string(++incoming), "x"));
        world->archive.saveReceivedChunk(file, chunk);
        return file;
    }
    std::vector<OfflineMessage> outbox() {
        std::vector<OfflineMessage> all;
        world->outbox.getAll(all);
        return all;
    }
    std::vector<std::string> operationsSince(size_t start) {
        std::vector<std::string> out;
        const auto received = server->received();
        for (size_t i = start; i < received.size(); ++i)
            if (received[i].operation != "GET")
                out.push_back(received[i].operation);
        return out;
    }
    void serverDown() { SUPERNODE_ADDRESS = "127.0.0.1:1"; }
    void serverUp() { SUPERNODE_ADDRESS = "127.0.0.1:" + std::to_string(server->port()); }

    std::unique_ptr<BackupWorld> world;
    RecordingMapper mapper;
    RecordingUserInterface ui;
    Client alice, bob;
    std::unique_ptr<BackupManager> backup;
    ListedBuddy* buddy = nullptr;
    size_t incoming = 0;
    std::vector<std::string> merged;
    RecordingSaver saver{[this] {
        std::vector<BackupLocation*> buddies;
        backup->getCollection().getBackupBuddies(buddies);
        std::set<std::string> ids;
        for (BackupLocation* location : buddies)
            ids.insert(location->getUniqueID().toString());
        return ids;
    }};
};

TEST_F(ManagerMailTest, EachTypeIsHandledOnlyFromItsSenderAndEveryMessageLeavesTheStore) {
    const Chunk bobsA = chunkOf("bob", "a"), bobsB = chunkOf("bob", "b"), carols = chunkOf("carol", "c"),
                carolsRun = chunkOf("carol", "a"), erins = chunkOf("erin", "e");
    for (const Chunk& chunk : {bobsA, bobsB, carols, carolsRun, erins})
        saveReceived(chunk);

    struct Case {
        int32_t type;
        std::string source;
        std::string data;
    };
    const std::vector<Case> cases = {
        {36, "bob", "hello"},
        {36, "bob", ""}, // the header alone
        {17, "bob", serialiseVector(std::vector<WatchedFileRun>{bobsA.id.run, carolsRun.id.run})},
        {19, "bob", serialiseVector(std::vector<Chunk>{bobsB, carols})},
        {17, "bob", ""},
        {19, "bob", "not a list"},
        {18, "erin", ""},
        {37, "bob", "bob"},       // only the server says a buddy may be dead
        {37, "supernode", "zed"}, // no such buddy: nothing to ask
        {37, "supernode", "bob"},
        {48, "bob", "newbie:new@example.org"},
        {48, "supernode", "no colon here"},
        {48, "supernode", "newbie:odd:name@example.org"},
        {22, "bob", "bob"},
        {25, "bob", "bob"},
        {26, "bob", "bob"},
        {38, "bob", ""},
        {38, "dave", serialiseVector(std::vector<Chunk>{bobsA})}, // not a buddy here
        {38, "bob", serialiseVector(std::vector<Chunk>{})},
        {99, "bob", ""},
    };
    // Stored newest first: handling goes by date.
    for (size_t i = cases.size(); i-- > 0;)
        world->outbox.add(stored(cases[i].type, cases[i].source, cases[i].data, 1000 + i));
    backup->handleOfflineMessages();
    ui.userInterfaceWorkOnce();

    EXPECT_THAT(ui.takeCalls(), testing::ElementsAre("message Message received from bob:\n\nhello",
                                                     "message Message received from bob:\n\n", "dead bob",
                                                     "invite newbie odd:name@example.org"));
    EXPECT_FALSE(world->archive.findReceivedChunk(bobsA));
    EXPECT_FALSE(world->archive.findReceivedChunk(bobsB));
    EXPECT_FALSE(world->archive.findReceivedChunk(erins));
    // A third user's runs and chunks named by bob stay.
    EXPECT_TRUE(world->archive.findReceivedChunk(carols));
    EXPECT_TRUE(world->archive.findReceivedChunk(carolsRun));
    ASSERT_EQ(buddy->lists.size(), 1u);
    EXPECT_TRUE(buddy->lists[0].empty());
    EXPECT_TRUE(outbox().empty());
    // Nothing was sent on the way.
    EXPECT_EQ(requestsOf("SendMessages"), 0u);
    // Nobody can be the server: its notices cannot come from a user.
    Client pretender = makeClient();
    pretender.user->setEmail("pretender@example.org");
    try {
        pretender.user->createNewUser(UniqueID(SUPERNODE_UNIQUE_ID), L"pw", false);
    } catch (Exception&) {
        // Refused as the stand-in's fault; what counts is that no account exists.
    }
    EXPECT_FALSE(accounts->accountExists(SUPERNODE_UNIQUE_ID));
}

TEST_F(ManagerMailTest, TheMailPassHandlesFetchedMessagesOnceOldestFirstAndAnswersAChunkListRequest) {
    const Chunk held = chunkOf("bob", "kept");
    saveReceived(held);
    OfflineMessage text = stored(36, "bob", "second", 2000);
    OfflineMessage request = stored(15, "bob", "", 1000);
    OfflineMessage late = stored(36, "bob", "third", 3000);
    bob.superNode->sendMessages({text, request, late});

    // A pass that stopped after storing the first two and before the server deleted them.
    std::vector<OfflineMessage> waiting;
    alice.superNode->getMyMessages(waiting);
    ASSERT_EQ(waiting.size(), 3u);
    world->outbox.addAll({waiting[0], waiting[1]});

    EXPECT_TRUE(backup->sendAndReceiveMail(nullptr));
    ui.userInterfaceWorkOnce();
    EXPECT_THAT(ui.takeCalls(), testing::ElementsAre("message Message received from bob:\n\nsecond",
                                                     "message Message received from bob:\n\nthird"));
    EXPECT_TRUE(outbox().empty());
    std::vector<OfflineMessage> left;
    alice.superNode->getMyMessages(left);
    EXPECT_TRUE(left.empty());

    std::vector<OfflineMessage> answers;
    bob.superNode->getMyMessages(answers);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].message, OM_LIST_MY_CHUNKS_RESPONSE);
    EXPECT_EQ(answers[0].source, UniqueID("alice"));
    std::vector<Chunk> listed;
    deserialiseVector(answers[0].data.str(), listed);
    EXPECT_EQ(listed, std::vector<Chunk>{held});

    // Sending to oneself stores nothing.
    OfflineMessage self = BackupManager::makeListMyChunksRequest();
    EXPECT_THROW(backup->sendOfflineMessage(UniqueID("alice"), true, &self, nullptr), Exception);
    EXPECT_TRUE(outbox().empty());
}

TEST_F(ManagerMailTest, StoredMessagesAreHandledWhileTheServerIsDownAndNothingFetchedIsLost) {
    bob.superNode->sendMessages({stored(36, "bob", "waits on the server", 2000)});
    world->outbox.add(stored(36, "bob", "fetched earlier", 1000));
    serverDown();
    RecordingActivities activities;
    EXPECT_FALSE(backup->sendAndReceiveMail(&activities));
    // Dispatching, handling, and none again however the pass ended.
    EXPECT_THAT(activities.types, testing::ElementsAre(18, 19, 0));
    ui.userInterfaceWorkOnce();
    EXPECT_THAT(ui.takeCalls(),
                testing::ElementsAre("message Message received from bob:\n\nfetched earlier"));
    serverUp();
    EXPECT_TRUE(backup->sendAndReceiveMail(nullptr));
    ui.userInterfaceWorkOnce();
    EXPECT_THAT(ui.takeCalls(),
                testing::ElementsAre("message Message received from bob:\n\nwaits on the server"));

    // The server cannot delete what was fetched: those go from the store again, to be fetched and
    // handled once later, while what was stored before is handled now.
    bob.superNode->sendMessages({stored(36, "bob", "x", 5000), stored(36, "bob", "y", 6000)});
    world->outbox.add(stored(36, "bob", "stored before", 4000));
    accounts->setOutage("DeleteMessages", true);
    EXPECT_FALSE(backup->sendAndReceiveMail(nullptr));
    ui.userInterfaceWorkOnce();
    EXPECT_THAT(ui.takeCalls(), testing::ElementsAre("message Message received from bob:\n\nstored before"));
    EXPECT_TRUE(outbox().empty());
    accounts->setOutage("DeleteMessages", false);
    EXPECT_TRUE(backup->sendAndReceiveMail(nullptr));
    ui.userInterfaceWorkOnce();
    EXPECT_THAT(ui.takeCalls(), testing::ElementsAre("message Message received from bob:\n\nx",
                                                     "message Message received from bob:\n\ny"));
}

// A shutdown interrupts the registration work while the server waits for the client's packets:
// the work ends after that call instead of making the server's registration wait as well.
TEST_F(ManagerMailTest, AnInterruptionDuringTheClientsRdhpRegistrationLeavesOutTheServers) {
    accounts->setRegistrationWait(std::chrono::milliseconds(300));
    const size_t before = requestsOf("RegisterRDHPAddress");
    std::atomic<uint32_t> worker{0};
    std::atomic<bool> ended{false}, registered{true};
    Thread::startThread(
        [&] {
            worker = Thread::getCurrentThreadID();
            registered = backup->rdhpRegisterAddress();
            ended = true;
        },
        PRIORITY_NORMAL, "test registration");
    ASSERT_TRUE(Testing::eventually([&] { return requestsOf("RegisterRDHPAddress") > before; }));
    Thread::interrupt(worker);
    ASSERT_TRUE(Testing::eventually([&] { return ended.load(); }));
    EXPECT_FALSE(registered.load());
    EXPECT_EQ(requestsOf("RegisterRDHPAddress"), before + 1);

    // The next run makes the server's registration (the client's was made moments ago).
    EXPECT_TRUE(backup->rdhpRegisterAddress());
    EXPECT_EQ(requestsOf("RegisterRDHPAddress"), before + 2);
}

// A child runs the user's mail pass and is killed after it stored what it fetched and while the
// server's deletion of those messages has not happened. The pass after it handles each once.
TEST_F(ManagerMailTest, AMailPassKilledBeforeTheServerDeletedWhatItFetchedLeavesEachMessageHandledOnce) {
    // The request's answer shows each handling (the user interface's queue would fold repeated
    // texts into one notice).
    bob.superNode->sendMessages(
        {stored(36, "bob", "one", 1000), stored(15, "bob", "", 2000), stored(36, "bob", "three", 3000)});
    server->hold("DeleteMessages");
    const size_t deletesBefore = requestsOf("DeleteMessages");
    {
        Testing::KillChild child({CORVANE_BACKUP_KILL_CHILD, "mail",
                                  (world->db.folder().path() / "corvane.db").string(), DATA_ROOT_DIR.toUTF8(),
                                  SUPERNODE_ADDRESS, SSL_CERT_PEM_FILE.toUTF8(), "alice", "alice-pw"});
        ASSERT_EQ(child.nextLine(), "started");
        ASSERT_TRUE(Testing::eventually([&] { return requestsOf("DeleteMessages") > deletesBefore; }));
        EXPECT_EQ(child.kill(), 128 + SIGKILL);
    }
    server->letGo("DeleteMessages");
    // Stored once each, and still on the server.
    EXPECT_EQ(outbox().size(), 3u);
    std::vector<OfflineMessage> waiting;
    alice.superNode->getMyMessages(waiting);
    EXPECT_EQ(waiting.size(), 3u);

    EXPECT_TRUE(backup->sendAndReceiveMail(nullptr));
    ui.userInterfaceWorkOnce();
    EXPECT_THAT(ui.takeCalls(), testing::ElementsAre("message Message received from bob:\n\none",
                                                     "message Message received from bob:\n\nthree"));
    std::vector<OfflineMessage> answers;
    bob.superNode->getMyMessages(answers);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].message, OM_LIST_MY_CHUNKS_RESPONSE);
    EXPECT_TRUE(outbox().empty());
    std::vector<OfflineMessage> left;
    alice.superNode->getMyMessages(left);
    EXPECT_TRUE(left.empty());
    // A later pass finds nothing to handle again: bob's one answer stays the only one.
    EXPECT_TRUE(backup->sendAndReceiveMail(nullptr));
    std::vector<OfflineMessage> answersAfter;
    bob.superNode->getMyMessages(answersAfter);
    EXPECT_EQ(answersAfter.size(), 1u);
}

TEST_F(ManagerMailTest, ChangesAndMailMadeOfflineGoOutInOrderOnceTheServerIsBack) {
    serverDown();
    // Changed twice offline: the permission held at dispatch time is what the server learns.
    EXPECT_TRUE(alice.user->allowBuddyPermission(UniqueID("bob")));
    EXPECT_TRUE(alice.user->blockBuddy(UniqueID("bob"), nullptr)); // also tells bob nothing is held
    // The server does not know this one: its change is refused and dropped, the rest goes on.
    EXPECT_TRUE(alice.user->allowBuddyPermission(UniqueID("ghost")));
    // Removed, then added again before the pass: the removal is dropped.
    backup->removeBackupLocationFromSuperNode(true, UniqueID("carl"));
    backup->getCollection().addLocation(new ListedBuddy("carl"));
    backup->removeBackupLocationFromSuperNode(true, UniqueID("gone"));
    // Mail for three recipients, one of which the server does not know; and a message that never goes.
    for (const std::string to : {"bob", "ghost", "bob"}) {
        OfflineMessage message;
        message.message = OM_CHAT_TEXT;
        message.data = bytes("to " + to);
        backup->sendOfflineMessage(UniqueID(to), true, &message, nullptr);
    }
    OfflineMessage forDisk = BackupManager::makeDeleteAllFilesMessage();
    backup->sendOfflineMessage(UniqueID("!fs_disk"), false, &forDisk, nullptr);
    ASSERT_EQ(outbox().size(), 10u);

    // Still down: everything stays.
    EXPECT_FALSE(backup->sendAndReceiveMail(nullptr));
    EXPECT_EQ(outbox().size(), 10u);

    serverUp();
    const size_t start = server->received().size();
    EXPECT_TRUE(backup->sendAndReceiveMail(nullptr));
    // Three permission changes, one removal; the mail in one call, refused, then one by one.
    EXPECT_THAT(operationsSince(start),
                testing::ElementsAre("SetBuddyPermission", "SetBuddyPermission", "SetBuddyPermission",
                                     "RemoveBuddy", "SendMessages", "SendMessages", "SendMessages",
                                     "SendMessages", "SendMessages", "GetMyMessages"));
    std::vector<OfflineMessage> left = outbox();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].destination, UniqueID("!fs_disk"));

    std::vector<UniqueID> pending, blocked, accepted;
    std::vector<std::string> pendingEmails, acceptedPK;
    alice.superNode->getMyPermissions(pending, pendingEmails, blocked, accepted, acceptedPK);
    EXPECT_EQ(blocked, std::vector<UniqueID>{UniqueID("bob")});
    EXPECT_TRUE(accepted.empty());

    std::vector<OfflineMessage> bobsMail;
    bob.superNode->getMyMessages(bobsMail);
    std::vector<std::string> received;
    for (const OfflineMessage& message : bobsMail)
        received.push_back(std::to_string(message.message) + " " + message.data.str().substr(0, 6));
    ASSERT_EQ(bobsMail.size(), 3u);
    EXPECT_EQ(received[1], "36 to bob");
    EXPECT_EQ(received[2], "36 to bob");
    std::vector<Chunk> none{chunkOf("x", "y")};
    deserialiseVector(bobsMail[0].data.str(), none);
    EXPECT_EQ(bobsMail[0].message, OM_LIST_MY_CHUNKS_RESPONSE);
    EXPECT_EQ(none.size(), 1u); // the empty list appended nothing
}

TEST_F(ManagerMailTest, PermissionsFollowTheServerAndTheUsersAnswersReachIt) {
    Client carol = createAccount("carol", L"pw");
    Client dave = createAccount("dave", L"pw");
    dave.superNode->addBuddy("alice");
    carol.superNode->addBuddy("alice");
    alice.superNode->setBuddyPermission("bob", true);
    // What the record held before and the server does not list goes.
    alice.user->Permissions.set(UniqueID("zed"), true);
    alice.user->PermittedBuddyKeys.keys.set(UniqueID("zed"), "ZED-KEY");

    ASSERT_TRUE(backup->syncPermissionsWithSuperNode());
    ui.userInterfaceWorkOnce();
    // In the server's order, each with its address.
    EXPECT_THAT(ui.takeCalls(),
                testing::ElementsAre("ask carol carol@example.org", "ask dave dave@example.org"));
    EXPECT_EQ(alice.user->getBackupPermissions(), (std::map<UniqueID, bool>{{UniqueID("bob"), true}}));
    EXPECT_EQ(alice.user->getBuddyPublicKey(UniqueID("bob")), bob.user->getPublicKey());
    EXPECT_EQ(alice.user->getBuddyPermissionState(UniqueID("zed")), 2u);

    // The user allows carol: the server records it and returns her key.
    backup->getUserChosePermissionsCallback()->answer(UniqueID("carol"), true, nullptr);
    EXPECT_TRUE(alice.user->isBuddyAllowed(UniqueID("carol")));
    std::string cached;
    EXPECT_TRUE(alice.user->PermittedBuddyKeys.keys.get(UniqueID("carol"), cached));
    EXPECT_EQ(cached, carol.user->getPublicKey());

    // Blocked offline: the queued change reaches the server before its lists are read again.
    serverDown();
    backup->getUserChosePermissionsCallback()->answer(UniqueID("dave"), false, nullptr);
    EXPECT_FALSE(backup->syncPermissionsWithSuperNode());
    EXPECT_TRUE(alice.user->isBuddyBlocked(UniqueID("dave"))); // unchanged by the failed sync
    serverUp();
    ASSERT_TRUE(backup->syncPermissionsWithSuperNode());
    ui.userInterfaceWorkOnce();
    EXPECT_TRUE(ui.takeCalls().empty());
    EXPECT_EQ(alice.user->getBackupPermissions(),
              (std::map<UniqueID, bool>{
                  {UniqueID("bob"), true}, {UniqueID("carol"), true}, {UniqueID("dave"), false}}));
    EXPECT_TRUE(outbox().empty());
}

TEST_F(ManagerMailTest, DiskLocationsAreKeptOnTheServerAndComeBackToAFreshInstallation) {
    namespace fs = std::filesystem;
    Testing::TempDir disks;
    fs::create_directories(disks.path() / "one");
    std::unique_ptr<FileSystemLocation> disk =
        BackupWorld::newDisk(Testing::pathOf(disks.path() / "one"), "Disk one");
    const UniqueID diskId = disk->getUniqueID();
    backup->getCollection().addLocation(disk.release());
    ASSERT_TRUE(backup->syncOtherBackupLocations());
    std::vector<OtherBackupLocation> onServer;
    alice.superNode->getOtherBackupLocations(onServer);
    // The buddy is never sent.
    ASSERT_EQ(onServer.size(), 1u);
    EXPECT_EQ(onServer[0].locID, diskId);
    EXPECT_EQ(onServer[0].type, static_cast<int32_t>(BACKUP_LOCATION_FILE_SYSTEM));

    // Beside it on the server: a record whose XML is a buddy's, and a disk whose folder is gone.
    std::unique_ptr<FileSystemLocation> elsewhere =
        BackupWorld::newDisk(Testing::pathOf(disks.path() / "one"), "Disk two");
    OtherBackupLocation mismatched{static_cast<int32_t>(BACKUP_LOCATION_FILE_SYSTEM), UniqueID("bob"),
                                   BackupManager::locationToXml(buddy)};
    std::string movedXml = BackupManager::locationToXml(elsewhere.get());
    const std::string oldRoot = (disks.path() / "one").string();
    movedXml.replace(movedXml.find(oldRoot), oldRoot.size(), (disks.path() / "gone").string());
    OtherBackupLocation moved{static_cast<int32_t>(BACKUP_LOCATION_FILE_SYSTEM), elsewhere->getUniqueID(),
                              movedXml};
    onServer.push_back(mismatched);
    onServer.push_back(moved);
    alice.superNode->setOtherBackupLocations(onServer);

    // A fresh installation of the same account.
    backup.reset();
    BackupManager::Services services = world->services(&ui);
    services.superNode = alice.superNode.get();
    backup = std::make_unique<BackupManager>(services);
    ASSERT_TRUE(backup->syncOtherBackupLocations());
    BackupLocation* rebuilt = backup->getCollection().getLocation(diskId);
    ASSERT_NE(rebuilt, nullptr);
    EXPECT_EQ(rebuilt->getName(), "Disk one");
    EXPECT_EQ(backup->getCollection().getLocation(UniqueID("bob")), nullptr);
    // A server record makes no folder.
    EXPECT_FALSE(fs::exists(disks.path() / "gone"));
    // What was rebuilt is sent back at once, so the server keeps it.
    onServer.clear();
    alice.superNode->getOtherBackupLocations(onServer);
    std::set<std::string> ids;
    for (const OtherBackupLocation& record : onServer)
        ids.insert(record.locID.toString());
    EXPECT_TRUE(ids.count(diskId.toString()));
    EXPECT_FALSE(ids.count("bob"));

    // Removing the disk sends the list without it and does not bring it back.
    backup->getCollection().deleteBackupLocation(diskId, nullptr);
    EXPECT_EQ(backup->getCollection().getLocation(diskId), nullptr);
    onServer.clear();
    alice.superNode->getOtherBackupLocations(onServer);
    for (const OtherBackupLocation& record : onServer)
        EXPECT_NE(record.locID, diskId);
    ASSERT_TRUE(backup->syncOtherBackupLocations());
    EXPECT_EQ(backup->getCollection().getLocation(diskId), nullptr);
}

// A run sends the list only when it differs from the server's, and the server tells the account's
// installations only of a list that changed: a run with nothing new ends the exchange.
TEST_F(ManagerMailTest, AListTheServerHoldsAlreadyIsNotSentAndAnnouncesNothing) {
    namespace fs = std::filesystem;
    Testing::TempDir disks;
    fs::create_directories(disks.path() / "one");
    std::unique_ptr<FileSystemLocation> disk =
        BackupWorld::newDisk(Testing::pathOf(disks.path() / "one"), "Disk one");
    backup->getCollection().addLocation(disk.release(), false);
    struct Run {
        const char* what;
        std::vector<std::string> operations;
        size_t noticesAdded;
    };
    const Run runs[] = {
        {"a new disk", {"GetOtherBackupLocations", "SetOtherBackupLocations"}, 1},
        {"the same list again", {"GetOtherBackupLocations"}, 0},
        {"and again", {"GetOtherBackupLocations"}, 0},
    };
    for (const Run& run : runs) {
        SCOPED_TRACE(run.what);
        const size_t start = server->received().size();
        const size_t queued = accounts->queuedActivities("alice");
        ASSERT_TRUE(backup->syncOtherBackupLocations());
        EXPECT_EQ(operationsSince(start), run.operations);
        EXPECT_EQ(accounts->queuedActivities("alice"), queued + run.noticesAdded);
    }
    // The same list sent by another installation of the account changes nothing either.
    std::vector<OtherBackupLocation> onServer;
    alice.superNode->getOtherBackupLocations(onServer);
    const size_t queued = accounts->queuedActivities("alice");
    alice.superNode->setOtherBackupLocations(onServer);
    EXPECT_EQ(accounts->queuedActivities("alice"), queued);
    // A changed list is one notice however often it changes before it is fetched.
    onServer.clear();
    alice.superNode->setOtherBackupLocations(onServer);
    EXPECT_EQ(accounts->queuedActivities("alice"), queued);
    ASSERT_TRUE(backup->syncOtherBackupLocations());
    EXPECT_EQ(accounts->queuedActivities("alice"), queued);
}

TEST_F(ManagerMailTest, CloudStorageTheServerGivesTheAccountBecomesItsCloudLocationWithItsPassword) {
    MemoryCloudBuilder cloud;
    backup.reset();
    BackupManager::Services services = world->services(&ui);
    services.superNode = alice.superNode.get();
    services.cloud = &cloud;
    backup = std::make_unique<BackupManager>(services);
    const UniqueID cloudId("!webstore_alice");

    // An account without cloud storage: no location, and no password asked for. The empty list
    // the server holds is not sent again.
    size_t start = server->received().size();
    ASSERT_TRUE(backup->syncOtherBackupLocations());
    EXPECT_EQ(backup->getCollection().getLocation(cloudId), nullptr);
    EXPECT_EQ(operationsSince(start), (std::vector<std::string>{"GetOtherBackupLocations"}));

    // Given storage, the account's installation is told that its locations changed.
    const size_t queued = accounts->queuedActivities("alice");
    accounts->setCloudStorage("alice", "alices-web-store-pw");
    EXPECT_EQ(accounts->queuedActivities("alice"), queued + 1);
    start = server->received().size();
    ASSERT_TRUE(backup->syncOtherBackupLocations());
    BackupLocation* location = backup->getCollection().getLocation(cloudId);
    ASSERT_NE(location, nullptr);
    EXPECT_EQ(location->getType(), BACKUP_LOCATION_CLOUD);
    EXPECT_EQ(alice.user->getWebStorePassword(), "alices-web-store-pw");
    EXPECT_EQ(operationsSince(start), (std::vector<std::string>{"GetOtherBackupLocations", "RecoverKeys",
                                                                "SetOtherBackupLocations"}));
    // The installation's list never carries it again; the server names it once all the same.
    std::vector<OtherBackupLocation> onServer;
    alice.superNode->setOtherBackupLocations(
        {{static_cast<int32_t>(BACKUP_LOCATION_CLOUD), cloudId, BackupManager::locationToXml(location)}});
    alice.superNode->getOtherBackupLocations(onServer);
    ASSERT_EQ(onServer.size(), 1u);
    EXPECT_EQ(onServer[0].locID, cloudId);

    // Named again: the same location stays, and the password is not asked for again.
    start = server->received().size();
    {
        Testing::LogFileCapture log(4);
        ASSERT_TRUE(backup->syncOtherBackupLocations());
        EXPECT_EQ(log.text().find("WARNING"), std::string::npos) << log.text();
    }
    EXPECT_EQ(backup->getCollection().getLocation(cloudId), location);
    EXPECT_EQ(cloud.built, 1);
    EXPECT_EQ(operationsSince(start), (std::vector<std::string>{"GetOtherBackupLocations"}));

    // A user record without the password (a location kept in the data file from before) gets it
    // at the next run.
    alice.user->setWebStorePassword("");
    ASSERT_TRUE(backup->syncOtherBackupLocations());
    EXPECT_EQ(alice.user->getWebStorePassword(), "alices-web-store-pw");
    EXPECT_EQ(backup->getCollection().getLocation(cloudId), location);
}

TEST_F(ManagerMailTest, DeletionsGoDirectWhereTheyCanByMessageWhereNotAndTheRecordsGoEitherWay) {
    auto* carl = new DeletingLocation("carl");
    auto* unplugged = new DeletingLocation("!fs_unplugged", BACKUP_LOCATION_FILE_SYSTEM);
    auto* empty = new DeletingLocation("!fs_empty", BACKUP_LOCATION_FILE_SYSTEM);
    Client carlsAccount = createAccount("carl", L"pw");
    for (DeletingLocation* location : {carl, unplugged, empty})
        backup->getCollection().addLocation(location);
    carl->holds = {"a", "b"};
    unplugged->holds = {"a"};
    unplugged->available = false;
    const WatchedFileRun a = chunkOf("alice", "a").id.run, b = chunkOf("alice", "b").id.run,
                         c = chunkOf("alice", "c").id.run;

    backup->deleteWatchedFileRunsFromLocations({a, b, c}, nullptr);
    EXPECT_THAT(carl->calls, testing::ElementsAre("deleteFiles 2", "forget a", "forget b"));
    EXPECT_THAT(unplugged->calls, testing::ElementsAre("forget a"));
    EXPECT_TRUE(empty->calls.empty());
    // The unplugged disk finds its request in the outbox.
    std::vector<OfflineMessage> waiting = outbox();
    ASSERT_EQ(waiting.size(), 1u);
    EXPECT_EQ(waiting[0].destination, UniqueID("!fs_unplugged"));
    EXPECT_EQ(waiting[0].message, OM_DELETE_FILES);
    std::vector<WatchedFileRun> named;
    deserialiseVector(waiting[0].data.str(), named);
    EXPECT_EQ(named, std::vector<WatchedFileRun>{a});

    // A buddy that drops the connection mid-delete is told by mail; its records go all the same.
    carl->calls.clear();
    carl->failDeletes = true;
    const std::vector<Chunk> chunks{chunkOf("alice", "a", 0), chunkOf("alice", "a", 1)};
    backup->deleteChunksFromLocation(carl, chunks, nullptr, true);
    EXPECT_THAT(carl->calls, testing::ElementsAre("deleteChunks 2", "forget chunk 0", "forget chunk 1"));
    // And one offline is told by mail without being asked.
    carl->calls.clear();
    carl->available = false;
    backup->deleteChunksFromLocation(carl, {chunks[0]}, nullptr, false);
    EXPECT_THAT(carl->calls, testing::ElementsAre("forget chunk 0"));
    std::vector<OfflineMessage> carlsMail;
    carlsAccount.superNode->getMyMessages(carlsMail);
    ASSERT_EQ(carlsMail.size(), 2u);
    for (const OfflineMessage& message : carlsMail) {
        EXPECT_EQ(message.message, OM_DELETE_CHUNKS);
        EXPECT_EQ(message.source, UniqueID("alice"));
    }
    std::vector<Chunk> listed;
    deserialiseVector(carlsMail[0].data.str(), listed);
    EXPECT_EQ(listed, chunks);
    EXPECT_EQ(outbox().size(), 1u);

    // Nothing to delete: nothing is asked.
    backup->deleteChunksFromLocation(carl, {}, nullptr, false);
    backup->deleteWatchedFileRunsFromLocations({}, nullptr);
    EXPECT_EQ(carl->calls.size(), 1u);
}

TEST_F(ManagerMailTest, TheHandshakeLogsOnAndBringsTheBuddyListsTogether) {
    Client carol = createAccount("carol", L"pw");
    Client dave = createAccount("dave", L"pw");
    // The server knows carol as alice's buddy, alice knows bob only.
    alice.superNode->addBuddy("carol");
    alice.user->setChatPassword("already-set");
    const size_t start = server->received().size();
    ASSERT_TRUE(backup->handshakeWithSuperNode(nullptr));
    std::vector<std::string> operations = operationsSince(start);
    // A chat key already held is not asked for.
    EXPECT_EQ(std::count(operations.begin(), operations.end(), "RecoverKeys"), 0);
    EXPECT_EQ(operations.front(), "Logon");
    EXPECT_NE(backup->getCollection().getLocation(UniqueID("carol")), nullptr);
    // Bob, whom the server did not list, is told to it again and his details merged.
    EXPECT_THAT(merged, testing::ElementsAre("bob bob@example.org"));
    std::vector<SuperNodeBuddyDetails> known;
    alice.superNode->getAllMyBuddies(known);
    std::set<std::string> ids;
    for (const SuperNodeBuddyDetails& details : known)
        ids.insert(details.id.toString());
    EXPECT_EQ(ids, (std::set<std::string>{"bob", "carol"}));

    // The push table: only the flagged buddy's details are fetched, every named one is pinged.
    RecordingPings pings;
    merged.clear();
    backup->updateBuddyDetailsAndPing({UniqueID("bob"), UniqueID("carol"), UniqueID("dave")},
                                      {false, true, false});
    EXPECT_THAT(merged, testing::ElementsAre("carol carol@example.org"));
    EXPECT_THAT(pings.pinged, testing::ElementsAre("bob", "carol", "dave"));
    pings.pinged.clear();
    merged.clear();
    const size_t quiet = server->received().size();
    backup->updateBuddyDetailsAndPing({UniqueID("bob"), UniqueID("carol")}, {false, false});
    EXPECT_TRUE(operationsSince(quiet).empty());
    EXPECT_THAT(pings.pinged, testing::ElementsAre("bob", "carol"));
    pings.pinged.clear();
    EXPECT_THROW(backup->updateBuddyDetailsAndPing({UniqueID("bob"), UniqueID("carol")}, {true}), Exception);
    EXPECT_TRUE(pings.pinged.empty());

    // Without a chat key the account's is fetched and kept.
    alice.user->setChatPassword("");
    const size_t again = server->received().size();
    ASSERT_TRUE(backup->handshakeWithSuperNode(nullptr));
    operations = operationsSince(again);
    EXPECT_EQ(std::count(operations.begin(), operations.end(), "RecoverKeys"), 1);
    EXPECT_FALSE(alice.user->getChatPassword().empty());

    // Unreachable at log-on: false, nothing local removed.
    serverDown();
    EXPECT_FALSE(backup->handshakeWithSuperNode(nullptr));
    EXPECT_NE(backup->getCollection().getLocation(UniqueID("carol")), nullptr);
    EXPECT_NE(backup->getCollection().getLocation(UniqueID("bob")), nullptr);
}

// A buddy that the server names and this installation did not know is written to the data file
// at once, not at the next periodic save: a stop before that would lose it. A handshake that
// learns no one new saves nothing.
TEST_F(ManagerMailTest, ABuddyLearnedFromTheServerIsSavedAtOnce) {
    Client carol = createAccount("carol", L"pw");
    alice.superNode->addBuddy("bob");
    alice.superNode->addBuddy("carol");
    ASSERT_TRUE(backup->handshakeWithSuperNode(nullptr));
    ASSERT_NE(backup->getCollection().getLocation(UniqueID("carol")), nullptr);
    ASSERT_EQ(saver.saves.size(), 1u);
    EXPECT_EQ(saver.saves[0], (std::set<std::string>{"bob", "carol"}));
    ASSERT_TRUE(backup->handshakeWithSuperNode(nullptr));
    EXPECT_EQ(saver.saves.size(), 1u);
}

TEST_F(ManagerMailTest, TheRoutersPortMappingIsReadFromTheMappersLastAttempt) {
    bool known = true;
    std::string message = "stale";
    EXPECT_FALSE(backup->getUPnPStatus(&known, &message));
    EXPECT_FALSE(known);
    EXPECT_EQ(message, "");

    backup->refreshUPnPPortMapping();
    EXPECT_EQ(mapper.asked, alice.user->getUPnPBindTCPPorts());
    ASSERT_FALSE(mapper.asked.empty());
    EXPECT_TRUE(backup->getUPnPStatus(&known, &message));
    EXPECT_TRUE(known);

    mapper.takenByOtherHost = {mapper.asked[0]};
    backup->refreshUPnPPortMapping();
    EXPECT_FALSE(backup->getUPnPStatus(&known, &message));
    EXPECT_TRUE(known);
    EXPECT_EQ(message, "Port already mapped to another host");

    // No router: only logged, the last status stays.
    mapper.noRouter = true;
    backup->refreshUPnPPortMapping();
    EXPECT_FALSE(backup->getUPnPStatus(&known, &message));
    EXPECT_TRUE(known);

    // Switched off: the earlier mappings go, the status is unchanged.
    alice.user->setUseUPnP(false);
    backup->refreshUPnPPortMapping();
    EXPECT_EQ(mapper.removals, 1);
    backup->eraseUPnPPortMapping();
    EXPECT_EQ(mapper.removals, 2);
}

TEST(FreeProxyHostSlots, FollowTheModeTheMonthsVolumeAndTheHostedConnections) {
    Settings::setDefaultSettings();
    User user(true, nullptr);
    struct Case {
        ProxyMode mode;
        int32_t hosted;
        uint32_t free;
    };
    for (const Case& c :
         {Case{ProxyMode::OFF, 0, 0}, Case{ProxyMode::ANYONE, 0, 4}, Case{ProxyMode::ANYONE, 3, 1},
          Case{ProxyMode::BUDDIES_ONLY, -2, 4}, Case{ProxyMode::ANYONE, 5, 0}}) {
        user.setProxyHostMode(c.mode);
        EXPECT_EQ(BackupManager::getFreeProxyHostSlots(user, c.hosted), c.free)
            << static_cast<int>(c.mode) << " " << c.hosted;
    }
}

// Alice imports the backups that bob exported to a drive; bob's next mail pass receives her list
// of every chunk she now holds for him, sent through the server as any chunk list is.
TEST_F(ManagerMailTest, AnImportOfABuddysDriveSendsTheBuddyTheListOfChunksHeldForHim) {
    Testing::SharedSpace space(1024);
    const Chunk earlier = chunkOf("bob", "held before");
    saveReceived(earlier);
    std::vector<Testing::ForeignChunk> exported;
    for (int i = 0; i < 3; ++i)
        exported.push_back(Testing::foreignChunk("bob", "f" + std::to_string(i), 5000, *bob.user,
                                                 world->folders.dir.path() / "plain"));
    const FilePath drive = Testing::pathOf(world->folders.dir.path() / "drive" / "Corvane" / "bob");
    Testing::exportFolderOf("bob", drive, exported);
    alice.user->setPermissions({{UniqueID("bob"), true}});
    alice.user->setPermittedBuddyKeys({{UniqueID("bob"), bob.user->getPublicKey()}});
    UserImportAccount account(*alice.user);

    ImportOthersBackups::Services services;
    services.archive = &world->archive;
    services.manager = backup.get();
    services.account = &account;
    services.currentUserID = "alice";
    ImportOthersBackups import(services, drive);
    import.runImportOthersBackups(nullptr);
    EXPECT_EQ(import.getImported(), 3u);

    std::vector<OfflineMessage> received;
    bob.superNode->getMyMessages(received);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].message, OM_LIST_MY_CHUNKS_RESPONSE);
    EXPECT_EQ(received[0].source, UniqueID("alice"));
    std::vector<Chunk> listed;
    deserialiseVector(received[0].data.str(), listed);
    std::set<Chunk> expected{earlier};
    for (const auto& c : exported)
        expected.insert(c.chunk);
    EXPECT_EQ(std::set<Chunk>(listed.begin(), listed.end()), expected);
    EXPECT_TRUE(outbox().empty());

    // With the server out of reach the list waits in the outbox.
    serverDown();
    ImportOthersBackups again(services, drive);
    again.runImportOthersBackups(nullptr);
    EXPECT_EQ(again.getSkipped(), 3u);
    const std::vector<OfflineMessage> waiting = outbox();
    ASSERT_EQ(waiting.size(), 1u);
    EXPECT_EQ(waiting[0].message, OM_LIST_MY_CHUNKS_RESPONSE);
    EXPECT_EQ(waiting[0].destination, UniqueID("bob"));
}

} // namespace
} // namespace Velmora
