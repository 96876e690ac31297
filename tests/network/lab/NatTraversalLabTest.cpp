// Two buddies behind two masquerading routers that drop unsolicited WAN traffic, the central
// server's stand-in on the public bridge between them. Each buddy's hosts and central-server calls
// live in its own home namespace: the owner "me" (home 10.1.0.2) backs three versions up to "dave"
// (home 10.2.0.2) over RDHP after the stand-in has had dave punch, and restores one byte for byte.
// With the punch withheld, dave's registered address is known but his router lets nothing in, so
// the connect runs out of time.
// With dave on the public side instead, he reaches "me" behind the router by a reverse connection:
// the stand-in has me connect back to dave's buddy port, and dave's session runs over it. Direct TCP to
// dave's router is dropped, so it ends at its cap.

#include "../../archive/RestoreTestSupport.h"
#include "../RDHPTestSupport.h"
#include "../TcpTestSupport.h"
#include "backup/ChunkBackupLevels.h"
#include "locations/BackupLocationCollection.h"
#include "locations/LocationBackupChunksChooser.h"
#include "network/BackupBuddy.h"
#include "network/BuddyProtocolServer.h"
#include "network/BuddyPushConnections.h"
#include "network/BuddyWiring.h"
#include "network/HoldingPens.h"
#include "network/MultiProtocolSocket.h"
#include "network/RDHPRegistrationPackets.h"
#include "network/lab/RouterLab.h"
#include "supernode/SpaceAllowances.h"
#include "supernode/SuperNodeFixture.h"
#include "watch/VersionRebuildRequests.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace Velmora {
namespace {

using Testing::enterNamespace;
using Testing::FixtureUserKeys;
using Testing::inNamespace;
using Testing::RestoreWorld;
using Testing::RouterLab;

class Allowances : public SpaceAllowances {
public:
    Allowances() { globalSpaceAllowances = this; }
    ~Allowances() override { globalSpaceAllowances = nullptr; }
    uint32_t getTotalBackupAllowance() const override { return 1000; }
    uint32_t getTotalSharedSpace() const override { return 1000; }
};

class DavesAccount : public BuddyServerAccount {
public:
    explicit DavesAccount(FixtureUserKeys& own) : own(own) {}
    const UserKeys& keys() override { return own; }
    bool isBuddyAllowed(const UniqueID& buddy) override { return buddy.toString() == "me"; }
    bool isBuddyBlocked(const UniqueID&) override { return false; }
    uint32_t getProxyHostMode() override { return 0; }
    FixtureUserKeys& own;
};

class OneLocationLevels : public ChunkBackupLevels {
public:
    BackedUpLevel getChunkBackupLevel(const Chunk& chunk, BackupLocation*) override {
        return location && location->hasChunk(chunk) ? BL_FULLY : BL_NOT;
    }
    uint32_t getBackupCopiesNeeded(const Chunk& chunk, BackupLocation*) override {
        return location && location->hasChunk(chunk) ? 0 : 1;
    }
    BackupLocation* location = nullptr;
};

class NoRebuilds : public VersionRebuildRequests {
public:
    bool scheduleRebuild(const WatchedFile&) override { return false; }
};

// The punch requester is made from the location collection, which needs the buddy services, which
// need the client host, which needs a punch requester: this passes the calls on once it exists.
class LaterPunch : public RDHPPunchRequester {
public:
    IPAddressAndPort requestRDHPPunch(const std::string& buddyId) override {
        return real->requestRDHPPunch(buddyId);
    }
    RDHPPunchRequester* real = nullptr;
};

// A root whose work manager runs the registration works.
class RunningRoot : public Testing::RecordingRoot {
public:
    RunningRoot() { manager.start(); }
    ~RunningRoot() override { manager.destroyAllWork(); }
    WorkManager* getWorkManager() override { return &manager; }
    WorkManager manager{nullptr, 1};
};

// Dave's push channel, polled from his home as the program's recurring push work polls it.
class PushPolling {
public:
    PushPolling(const std::string& ns, SuperNode& superNode) {
        thread = std::thread([this, ns, &superNode] {
            enterNamespace(ns);
            while (!stop.load()) {
                try {
                    superNode.getPushResponse().processPushActivities();
                } catch (ExceptionWithLine&) {
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });
    }
    ~PushPolling() {
        stop = true;
        thread.join();
    }

private:
    std::atomic<bool> stop{false};
    std::thread thread;
};

class NatTraversalLabTest : public Testing::UserTest {
protected:
    void SetUp() override {
        const std::string reason = RouterLab::unavailableReason();
        if (!reason.empty())
            GTEST_SKIP() << reason;
        UserTest::SetUp();
        localAddresses = {"10.1.0.2"};
        lab = std::make_unique<RouterLab>(2);
        // The central server on the public side, reached by both homes through their routers.
        const std::string tls = certificates.serverKeyAndCertificate("server", "IP:11.0.0.2");
        server = inNamespace(lab->publicNamespace(), [&] {
            return std::make_unique<StandIns::SuperNodeStandIn>(StandIns::SuperNodeStandIn::Tls{tls},
                                                                RouterLab::PUBLIC_HOST);
        });
        accounts = inNamespace(lab->publicNamespace(), [&] {
            return std::make_unique<StandIns::SuperNodeAccounts>(*server, ":memory:", RouterLab::PUBLIC_HOST);
        });
        setAccountRequests(&manager);
        setReceivedDataAccount(&archive);
        setRootObjectRequests(&root);
    }
    void TearDown() override {
        if (!lab)
            return;
        server.reset();
        accounts.reset();
        setAccountRequests(nullptr);
        setReceivedDataAccount(nullptr);
        setRootObjectRequests(nullptr);
        lab.reset();
        UserTest::TearDown();
    }

    // After the archive's world, whose database resets the settings.
    void pointAtStandIn() {
        SSL_CERT_PEM_FILE = FilePath(certificates.caFile());
        SUPERNODE_ADDRESS = std::string(RouterLab::PUBLIC_HOST) + ":" + std::to_string(server->port());
        SUPERNODE_PUSH_ADDRESS = "";
        RDHP_SUPERNODE_REG_PORT = accounts->registrationPort();
        RDHP_REGISTRATION_BACKOFF_MS = 0;
        RDHP_HOST_SERVICE_DELAY = 2;
        // Dave's router drops the direct TCP attempt: it ends at this cap.
        TCP_RACE_TIMEOUT_MS = 500;
        // No online check through a brokering service this test does not wire.
        USE_IS_BUDDY_ONLINE_FEATURE = false;
    }

    struct Client {
        std::unique_ptr<User> user;
        std::unique_ptr<SuperNode> superNode;
    };
    // The account is made, and logged on, from the user's home.
    Client createAccount(const std::string& ns, const std::string& id) {
        return inNamespace(ns, [&] {
            Client client;
            client.user = std::make_unique<User>(true, nullptr);
            client.superNode = std::make_unique<SuperNode>(*client.user);
            client.user->setSuperNode(client.superNode.get());
            client.user->setEmail(id + "@example.org");
            manager.client = client.superNode.get();
            EXPECT_TRUE(
                client.user->createNewUser(UniqueID(id), L"pw-" + std::wstring(id.begin(), id.end()), false));
            client.superNode->logon();
            return client;
        });
    }

    std::unique_ptr<RouterLab> lab;
    Testing::TestCertificates certificates;
    std::unique_ptr<StandIns::SuperNodeStandIn> server;
    std::unique_ptr<StandIns::SuperNodeAccounts> accounts;
    Testing::RecordingAccountRequests manager;
    Testing::RecordingArchive archive;
    RunningRoot root;
};

TEST_F(NatTraversalLabTest, BuddiesBehindTwoRoutersBackUpAndRestoreOverRDHPOnlyWhenDavePunches) {
    try {
        RestoreWorld world;
        if (!world.haveTool())
            GTEST_SKIP() << "xdelta3 or the wrapper is missing";
        pointAtStandIn();
        const std::string myHome = lab->homeNamespace();
        const std::string davesHome = lab->secondHomeNamespace();
        Allowances allowances;
        FixtureUserKeys dave{"dave", "other"};
        dave.addBuddy("me", world.keys.publicKey);
        DavesAccount davesAccount{dave};

        Client me = createAccount(myHome, "me");
        Client daveClient = createAccount(davesHome, "dave");
        // Dave punches only towards buddies he allows.
        inNamespace(davesHome, [&] {
            manager.client = daveClient.superNode.get();
            EXPECT_TRUE(daveClient.user->allowBuddyPermission(UniqueID("me")));
        });

        // Dave's server host and my client host, each bound in its home.
        BuddyProtocolServer::Services serving;
        serving.account = &davesAccount;
        serving.archive = &world.archiver;
        auto davesServer = inNamespace(davesHome, [&] {
            auto host = std::make_unique<RDHPBackupServer>(&dave, "", 0, serving);
            host->threadStarter();
            return host;
        });
        LaterPunch punch;
        auto myClient = inNamespace(myHome, [&] {
            auto host = std::make_unique<RDHPClient>(0, &punch);
            host->start();
            return host;
        });
        RDHPHostRegistrations registrations{myClient.get(), davesServer.get()};
        setRDHPRegistrationPackets(&registrations);
        BuddyPushConnections::Parts parts;
        parts.user = &dave;
        parts.account = &davesAccount;
        parts.rdhpServer = davesServer.get();
        BuddyPushConnections davesPushes(parts);
        setPushConnections(&davesPushes);
        struct Unset {
            ~Unset() {
                setPushConnections(nullptr);
                setRDHPRegistrationPackets(nullptr);
            }
        } unset;

        RDHPSocketFactory rdhp(myClient.get());
        BuddyServices services;
        services.user = &world.keys;
        services.archive = &world.archiver;
        services.isGuestMode = [] { return false; };
        services.connect.rdhp = &rdhp;
        BackupBuddyFactory factory(services);
        BackupLocationCollection::Services collectionServices;
        collectionServices.buddies = &factory;
        BackupLocationCollection locations(collectionServices);
        SuperNodeRDHPPunch superNodePunch(*me.superNode, locations);
        punch.real = &superNodePunch;
        RemoteObjectDetails details;
        details.id = UniqueID("dave");
        details.setPublicKey(dave.publicKey);
        // Stale: the punch request brings the one dave's router has.
        details.rdhpServerAddress = IPAddressAndPort(RouterLab::SECOND_ROUTER_WAN, 1);
        details.freeSharedSpace = 500;
        // His buddy port on his router's public side, where nothing is mapped.
        details.address = IPAddressMultiplePorts(RouterLab::SECOND_ROUTER_WAN, {6600});
        ASSERT_NE(locations._addBackupBuddy(NewBackupBuddyFromDetails(details, factory.getServices()), true),
                  nullptr);
        auto* buddy = dynamic_cast<BackupBuddy*>(locations.getBackupBuddy(UniqueID("dave")));
        ASSERT_NE(buddy, nullptr);

        PushPolling davesPushChannel(davesHome, *daveClient.superNode);

        // Withheld: dave's server host is registered, so the stand-in answers with its public address at
        // once, but nobody asks dave to punch and his router drops what arrives.
        ASSERT_TRUE(inNamespace(davesHome, [&] { return daveClient.superNode->registerRDHPAddress(false); }));
        accounts->setWithholdPunches(true);
        RDHP_CONNECT_TIMEOUT = 3000;
        inNamespace(myHome, [&] {
            RDHPSocket socket(&world.keys, "dave", details.rdhpServerAddress, myClient.get());
            EXPECT_THROW(socket.connectTransport(nullptr), NetworkTimeoutException);
            // The address came from the stand-in: dave's router's public side, not the stale one.
            EXPECT_EQ(socket.getAddress().address, RouterLab::SECOND_ROUTER_WAN);
        });

        accounts->setWithholdPunches(false);
        RDHP_CONNECT_TIMEOUT = 30000;
        WatchedFile file = world.watch("album.bin");
        std::vector<std::string> contents;
        std::string content = Testing::randomBytes(300 * 1024 + 321, 23);
        for (int v = 0; v < 3; ++v) {
            content.replace(4099 * static_cast<size_t>(v + 1), 9, Testing::numbered("version ", v));
            contents.push_back(content);
            world.archive(file, content);
        }
        std::vector<Chunk> all;
        for (uint32_t v = 0; v < 3; ++v)
            for (const Chunk& chunk : world.chunksOf(file, v))
                all.push_back(chunk);

        inNamespace(myHome, [&] {
            OneLocationLevels levels;
            levels.location = buddy;
            NoRebuilds rebuilds;
            LocationBackupChunksChooser chooser({&levels, &rebuilds});
            size_t sent = 0;
            for (;;) {
                const std::vector<Chunk> batch = chooser.getChunksForLocation(buddy, true)->getChunks();
                if (batch.empty())
                    break;
                const std::vector<Chunk> stored = buddy->backupChunks(batch, nullptr);
                ASSERT_EQ(stored, batch);
                sent += stored.size();
            }
            EXPECT_EQ(sent, all.size());
        });
        EXPECT_EQ(world.db.number("SELECT COUNT(*) FROM RECEIVEDFILES"), static_cast<int64_t>(all.size()));
        // The punch gave the buddy the address dave's router maps his server host to.
        EXPECT_EQ(buddy->getRDHPAddress().address, RouterLab::SECOND_ROUTER_WAN);

        for (uint32_t v = 0; v < 3; ++v)
            file.getVersion(v).deleteLocalCache();
        inNamespace(myHome, [&] {
            world.archiver.setLocationDirectory(&locations);
            PendingDownloads::StatusCell cell =
                world.archiver.getPendingDownloads().addPendingVersion(WatchedFileVersionPair{file, 1});
            world.archiver._downloadPendingChunks();
            std::vector<FileReconstructionException> failures;
            const uint32_t limit = 30000;
            EXPECT_TRUE(world.archiver.checkQuarantineFilesForRelease(failures, &limit, nullptr));
            for (const FileReconstructionException& failure : failures)
                ADD_FAILURE() << failure.getMessage();
            EXPECT_EQ(cell->load(), PendingDownloads::STATUS_REBUILT);
            world.archiver.getPendingDownloads().clear();
            world.archiver.setLocationDirectory(nullptr);
        });
        const FilePath out = Testing::pathOf(world.folders.dir.path() / "restored" / "out.bin");
        world.archiver.uncompressWatchedFileTo(file, 1, out);
        EXPECT_TRUE(Testing::ArchiveFolders::read(out) == contents[1]);
    } catch (ExceptionWithLine& failure) {
        // GoogleTest would name it only "std::exception".
        FAIL() << failure.getMessage();
    }
}

TEST_F(NatTraversalLabTest, APublicBuddyReachesOneBehindTheRouterByAReverseConnection) {
    pointAtStandIn();
    const std::string myHome = lab->homeNamespace();
    const std::string publicSide = lab->publicNamespace();
    Client me = createAccount(myHome, "me");
    Client dave = createAccount(publicSide, "dave");
    // Each allows the other and learns the other's key from the server.
    inNamespace(myHome, [&] {
        manager.client = me.superNode.get();
        EXPECT_TRUE(me.user->allowBuddyPermission(UniqueID("dave")));
    });
    inNamespace(publicSide, [&] {
        manager.client = dave.superNode.get();
        EXPECT_TRUE(dave.user->allowBuddyPermission(UniqueID("me")));
    });
    UserBuddyServerAccount myAccount(*me.user);
    UserBuddyServerAccount davesAccount(*dave.user);

    // My buddy server, behind the router: nothing from the public side reaches it directly.
    Testing::TablePorts myPorts{{6600}, ""};
    BuddyProtocolServer::Services myServing;
    myServing.account = &myAccount;
    auto myServer = inNamespace(myHome, [&] {
        auto server = std::make_unique<BuddyTCPServer>(me.user.get(), myPorts, myServing);
        server->threadStarter();
        return server;
    });
    BuddyPushConnections::Parts parts;
    parts.user = me.user.get();
    parts.account = &myAccount;
    parts.tcpServer = myServer.get();
    BuddyPushConnections myPushes(parts);
    setPushConnections(&myPushes);
    struct Unset {
        ~Unset() { setPushConnections(nullptr); }
    } unset;

    // Dave's buddy server on the public side, with the pen where connections back wait.
    ReverseConnectionHoldingPen pen;
    Testing::TablePorts davesPorts{{6600}, ""};
    BuddyProtocolServer::Services davesServing;
    davesServing.account = &davesAccount;
    davesServing.reversePen = &pen;
    auto davesServer = inNamespace(publicSide, [&] {
        auto server = std::make_unique<BuddyTCPServer>(dave.user.get(), davesPorts, davesServing);
        server->threadStarter();
        return server;
    });
    // Dave's direct attempt ends at my router.
    EXPECT_FALSE(inNamespace(publicSide, [] {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(6600);
        inet_pton(AF_INET, RouterLab::FIRST_ROUTER_WAN, &to.sin_addr);
        const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
        ::close(fd);
        return connected;
    }));
    SuperNodePeerBrokering broker(*dave.superNode);
    PushPolling myPushChannel(myHome, *me.superNode);

    inNamespace(publicSide, [&] {
        ConnectServices services;
        services.broker = &broker;
        services.reverse = &pen;
        TCPPublicReverseConnectionSocket socket(dave.user.get(), "me", services);
        socket.connect();
        ASSERT_NE(socket.getChild(), nullptr);
        EXPECT_EQ(socket.getChild()->getRemoteID(), "me");
        EXPECT_EQ(pen.getItemCount(), 0u);
        // Dave's session runs end to end over my connection back; my server serves it.
        socket.authenticateInitiate(me.user->getPublicKey(), dave.user->getPrivateKey(), true, true);
        EXPECT_TRUE(socket.isAuthenticated());
        EXPECT_TRUE(socket.isEncrypted());
        socket.sendControlType(ControlType::KEEP_ALIVE);
        socket.sendControlType(ControlType::DISCONNECT);
        socket.disconnect(false);
    });
}

} // namespace
} // namespace Velmora
