// Two buddies behind two masquerading routers that drop unsolicited WAN traffic, the central
// server's stand-in on the public bridge between them. Each buddy's hosts and central-server calls
// live in its own home namespace: the owner "me" (home 10.1.0.2) backs three versions up to "dave"
// (home 10.2.0.2) over RDHP after the stand-in has had dave punch, and restores one byte for byte.
// With the punch withheld, dave's registered address is known but his router lets nothing in, so
// the connect runs out of time.
// With dave on the public side instead, he reaches "me" behind the router by a reverse connection:
// the stand-in has me connect back to dave's buddy port, and dave's session runs over it. Direct TCP to
// dave's router is dropped, so it ends at its cap.
// With both routers dropping UDP, direct TCP and RDHP fail, and "me" backs up to dave through "pat"
// on the public side, who relays for anyone: both ends report their results to the stand-in, and
// what crosses pat's port is the end-to-end encrypted session, in which none of the bytes dave
// stores can be found; "me" restores through pat byte for byte.

#include "../../archive/RestoreTestSupport.h"
#include "../RDHPTestSupport.h"
#include "../TcpTestSupport.h"
#include "locations/BackupLocationCollection.h"
#include "locations/ChunkBackupLevels.h"
#include "locations/LocationBackupChunksChooser.h"
#include "network/BackupBuddy.h"
#include "network/BuddyProtocolServer.h"
#include "network/BuddyPushConnections.h"
#include "network/BuddyWiring.h"
#include "network/HoldingPens.h"
#include "network/MultiProtocolSocket.h"
#include "network/lab/RouterLab.h"
#include "runtime/WorkManager.h"
#include "supernode/BandwidthMeasure.h"
#include "supernode/RDHPRegistrationPackets.h"
#include "supernode/SpaceAllowances.h"
#include "supernode/SuperNodeFixture.h"
#include "support/Eventually.h"
#include "watch/VersionRebuildRequests.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <gtest/gtest.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <map>
#include <mutex>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <tuple>
#include <unistd.h>

namespace Velmora {
namespace {

using Testing::Allowances;
using Testing::enterNamespace;
using Testing::eventually;
using Testing::FixtureUserKeys;
using Testing::inNamespace;
using Testing::NoRebuilds;
using Testing::OneLocationLevels;
using Testing::RestoreWorld;
using Testing::RouterLab;

class DavesAccount : public BuddyServerAccount {
public:
    explicit DavesAccount(FixtureUserKeys& own) : own(own) {}
    const UserKeys& keys() override { return own; }
    bool isBuddyAllowed(const UniqueID& buddy) override { return buddy.toString() == "me"; }
    bool isBuddyBlocked(const UniqueID&) override { return false; }
    uint32_t getProxyHostMode() override { return 0; }
    FixtureUserKeys& own;
};

// The punch requester is made from the location collection, which needs the buddy services, which
// need the client host, which needs a punch requester: this passes the calls on once it exists.
class LaterPunch : public RDHPPunchRequester {
public:
    IPAddressAndPort requestRDHPPunch(const std::string& buddyId) override {
        ++requests;
        return real->requestRDHPPunch(buddyId);
    }
    RDHPPunchRequester* real = nullptr;
    std::atomic<int> requests{0};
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

// A work manager whose thread lives in one home, so that the works it runs (the relayed
// connection's result report) reach the central server from there.
class HomeWork {
public:
    explicit HomeWork(const std::string& ns) {
        inNamespace(ns, [&] { manager.start(); });
    }
    ~HomeWork() { manager.destroyAllWork(); }
    WorkManager manager{nullptr, 1};
};

// The namespace a thread runs in, as the kernel names it.
ino_t namespaceInode(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        throw std::runtime_error("can't stat " + path + ": " + strerror(errno));
    return info.st_ino;
}

// One process plays all the users: a pushed activity reaches the buddy network of the user whose
// home the handling thread runs in (the push handlers' threads inherit the poller's namespace).
// It also counts the calls in progress, so that the test ends none of the networks under one.
class PushesByHome : public PushConnections {
public:
    void add(const std::string& ns, PushConnections& connections) {
        homes.emplace_back(namespaceInode("/run/netns/" + ns), &connections);
    }
    int callsInProgress() const { return inProgress.load(); }

    void punch(const std::string& address, uint32_t port) override {
        Call call(*this);
        here().punch(address, port);
    }
    void connectBackForReverseConnection(const UniqueID& buddy, const AddressEntry& address,
                                         const std::string& publicKey, const bytes& token) override {
        Call call(*this);
        here().connectBackForReverseConnection(buddy, address, publicKey, token);
    }
    void connectThroughProxy(const UniqueID& sourceBuddy, const UniqueID& proxyBuddy,
                             const std::string& proxyBuddyPK, const AddressEntry& proxyBuddyAddress,
                             const bytes& token) override {
        Call call(*this);
        here().connectThroughProxy(sourceBuddy, proxyBuddy, proxyBuddyPK, proxyBuddyAddress, token);
    }
    void addHostProxyToken(const UniqueID& sender, const std::string& senderPK, const UniqueID& recv,
                           const std::string& recvPK, const bytes& token) override {
        Call call(*this);
        here().addHostProxyToken(sender, senderPK, recv, recvPK, token);
    }

private:
    struct Call {
        explicit Call(PushesByHome& owner) : owner(owner) { ++owner.inProgress; }
        ~Call() { --owner.inProgress; }
        PushesByHome& owner;
    };
    PushConnections& here() {
        const ino_t mine = namespaceInode("/proc/thread-self/ns/net");
        for (const auto& [inode, connections] : homes)
            if (inode == mine)
                return *connections;
        THROW_EXCEPTION(InvalidArgException("No buddy network in this thread's home"));
    }
    std::vector<std::pair<ino_t, PushConnections*>> homes;
    std::atomic<int> inProgress{0};
};

// Whether a datagram sent from one namespace reaches a socket of another within the wait.
bool datagramArrives(const std::string& from, const std::string& to, const char* toAddress,
                     std::chrono::milliseconds wait) {
    const int receiver = inNamespace(to, [] { return ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); });
    sockaddr_in where{};
    where.sin_family = AF_INET;
    socklen_t length = sizeof where;
    if (receiver < 0 || ::bind(receiver, reinterpret_cast<sockaddr*>(&where), length) != 0 ||
        ::getsockname(receiver, reinterpret_cast<sockaddr*>(&where), &length) != 0)
        throw std::runtime_error(std::string("udp probe: ") + strerror(errno));
    inet_pton(AF_INET, toAddress, &where.sin_addr);
    const int sender = inNamespace(from, [] { return ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); });
    const auto deadline = std::chrono::steady_clock::now() + wait;
    bool arrived = false;
    while (!arrived && std::chrono::steady_clock::now() < deadline) {
        (void)::sendto(sender, "probe", 5, 0, reinterpret_cast<sockaddr*>(&where), sizeof where);
        pollfd ready{receiver, POLLIN, 0};
        arrived = ::poll(&ready, 1, 100) > 0;
    }
    ::close(sender);
    ::close(receiver);
    return arrived;
}

// The TCP payload that crosses a namespace's interface to and from one port, per connection and
// direction in the order seen, gathered by a packet socket while the test runs.
class PortTap {
public:
    PortTap(const std::string& ns, const char* interface, uint16_t port) : port(port) {
        fd = inNamespace(ns, [&] {
            // Only a socket for every protocol sees the frames the namespace sends as well.
            const int s = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
            if (s < 0)
                throw std::runtime_error(std::string("packet socket: ") + strerror(errno));
            // Room for a whole transfer, so that a loaded machine loses nothing.
            const int size = 64 << 20;
            (void)::setsockopt(s, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
            sockaddr_ll where{};
            where.sll_family = AF_PACKET;
            where.sll_protocol = htons(ETH_P_ALL);
            where.sll_ifindex = static_cast<int>(if_nametoindex(interface));
            if (where.sll_ifindex == 0 || ::bind(s, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0) {
                ::close(s);
                throw std::runtime_error(std::string("packet socket bind: ") + strerror(errno));
            }
            return s;
        });
        thread = std::thread([this] { read(); });
    }
    ~PortTap() {
        stop = true;
        thread.join();
        ::close(fd);
    }
    // Source address and port, destination address and port.
    using Flow = std::tuple<uint32_t, uint16_t, uint32_t, uint16_t>;
    std::map<Flow, std::string> flows() {
        std::lock_guard<std::mutex> guard(lock);
        return seen;
    }
    size_t total() {
        size_t sum = 0;
        for (const auto& [flow, payload] : flows())
            sum += payload.size();
        return sum;
    }

private:
    void read() {
        std::vector<unsigned char> frame(1 << 18);
        while (!stop.load()) {
            pollfd ready{fd, POLLIN, 0};
            if (::poll(&ready, 1, 50) <= 0)
                continue;
            const ssize_t n = ::recv(fd, frame.data(), frame.size(), MSG_DONTWAIT);
            if (n <= ETH_HLEN + static_cast<ssize_t>(sizeof(iphdr)) || frame[12] != 0x08 || frame[13] != 0x00)
                continue;
            const unsigned char* packet = frame.data() + ETH_HLEN;
            size_t length = static_cast<size_t>(n) - ETH_HLEN;
            iphdr ip;
            std::memcpy(&ip, packet, sizeof ip);
            const size_t ipLength = ip.ihl * 4u;
            if (ip.protocol != IPPROTO_TCP || length < ipLength + sizeof(tcphdr))
                continue;
            length = std::min<size_t>(length, ntohs(ip.tot_len) ? ntohs(ip.tot_len) : length);
            tcphdr tcp;
            std::memcpy(&tcp, packet + ipLength, sizeof tcp);
            const size_t headers = ipLength + tcp.doff * 4u;
            if (ntohs(tcp.source) != port && ntohs(tcp.dest) != port)
                continue;
            if (length <= headers)
                continue;
            std::lock_guard<std::mutex> guard(lock);
            seen[Flow{ip.saddr, ntohs(tcp.source), ip.daddr, ntohs(tcp.dest)}].append(
                reinterpret_cast<const char*>(packet + headers), length - headers);
        }
    }

    uint16_t port;
    int fd = -1;
    std::atomic<bool> stop{false};
    std::mutex lock;
    std::map<Flow, std::string> seen;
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

TEST_F(NatTraversalLabTest, BuddiesBehindRoutersDroppingUdpBackUpAndRestoreThroughARelayingBuddy) {
    try {
        RestoreWorld world;
        if (!world.haveTool())
            GTEST_SKIP() << "xdelta3 or the wrapper is missing";
        pointAtStandIn();
        // A session through a relaying buddy is encrypted whatever this says.
        ENCRYPT_PEER_TO_PEER = false;
        const std::string myHome = lab->homeNamespace();
        const std::string davesHome = lab->secondHomeNamespace();
        const std::string publicSide = lab->publicNamespace();
        Allowances allowances;

        // UDP gets through until the routers drop it, so RDHP has no way left.
        ASSERT_TRUE(datagramArrives(myHome, publicSide, RouterLab::PUBLIC_HOST, std::chrono::seconds(10)));
        lab->dropUdp();
        EXPECT_FALSE(datagramArrives(myHome, publicSide, RouterLab::PUBLIC_HOST, std::chrono::seconds(1)));
        EXPECT_FALSE(datagramArrives(davesHome, publicSide, RouterLab::PUBLIC_HOST, std::chrono::seconds(1)));

        Client me = createAccount(myHome, "me");
        Client dave = createAccount(davesHome, "dave");
        Client pat = createAccount(publicSide, "pat");
        // My archive signs and sends with the keys the server knows for me.
        world.keys.publicKey = me.user->getPublicKey();
        world.keys.privateKey = me.user->getPrivateKey();
        inNamespace(myHome, [&] {
            manager.client = me.superNode.get();
            EXPECT_TRUE(me.user->allowBuddyPermission(UniqueID("dave")));
        });
        inNamespace(davesHome, [&] {
            manager.client = dave.superNode.get();
            EXPECT_TRUE(dave.user->allowBuddyPermission(UniqueID("me")));
        });

        // Pat relays for anyone; his buddy server is on the public side.
        pat.user->setProxyHostMode(ProxyMode::ANYONE);
        UserBuddyServerAccount patsAccount(*pat.user);
        UserProxyHostAccount patsHosting(*pat.user);
        ProxyConnectsHoldingPen patsPen;
        BandwidthMeasure patsMeter(nullptr, nullptr);
        ProxyConnectRelay relay(*pat.user, patsPen, patsHosting, patsMeter);
        const uint32_t patsPort = pat.user->getTCPPortsToBind().at(0);
        Testing::TablePorts patsPorts{{patsPort}, ""};
        BuddyProtocolServer::Services patsServing;
        patsServing.account = &patsAccount;
        patsServing.proxyHost = &relay;
        auto patsServer = inNamespace(publicSide, [&] {
            auto server = std::make_unique<BuddyTCPServer>(pat.user.get(), patsPorts, patsServing);
            server->threadStarter();
            return server;
        });
        inNamespace(publicSide, [&] {
            pat.superNode->setProxyConnectStatus(static_cast<int32_t>(ProxyMode::ANYONE), 0,
                                                 static_cast<int32_t>(relay.getFreeProxyHostSlots()));
        });

        // Dave's buddy server, behind his router, stores what I send.
        UserBuddyServerAccount davesAccount(*dave.user);
        Testing::TablePorts davesPorts{{6600}, ""};
        BuddyProtocolServer::Services davesServing;
        davesServing.account = &davesAccount;
        davesServing.archive = &world.archiver;
        auto davesServer = inNamespace(davesHome, [&] {
            auto server = std::make_unique<BuddyTCPServer>(dave.user.get(), davesPorts, davesServing);
            server->threadStarter();
            return server;
        });

        // Each end's result report leaves from its own home.
        HomeWork myWork(myHome);
        HomeWork davesWork(davesHome);
        SuperNodePeerBrokering myBroker(*me.superNode);
        SuperNodePeerBrokering davesBroker(*dave.superNode);
        BuddyPushConnections::Parts davesParts;
        davesParts.user = dave.user.get();
        davesParts.account = &davesAccount;
        davesParts.tcpServer = davesServer.get();
        davesParts.connect.broker = &davesBroker;
        davesParts.connect.work = &davesWork.manager;
        BuddyPushConnections davesPushes(davesParts);
        BuddyPushConnections::Parts patsParts;
        patsParts.user = pat.user.get();
        patsParts.account = &patsAccount;
        patsParts.proxyPen = &patsPen;
        BuddyPushConnections patsPushes(patsParts);
        PushesByHome pushes;
        pushes.add(davesHome, davesPushes);
        pushes.add(publicSide, patsPushes);
        setPushConnections(&pushes);
        struct Unset {
            ~Unset() { setPushConnections(nullptr); }
        } unset;
        // My connections close with my collection, also when a check fails: the relays end, and
        // with them dave's side, before the servers they use go.
        struct RelaysEnded {
            ~RelaysEnded() {
                EXPECT_TRUE(eventually(
                    [&] { return relay.getRelaysInProgress() == 0 && pushes.callsInProgress() == 0; }));
            }
            ProxyConnectRelay& relay;
            PushesByHome& pushes;
        } relaysEnded{relay, pushes};

        // My RDHP client host: no registration reaches the server, so that way ends at once.
        accounts->setRegistrationWait(std::chrono::milliseconds(1500));
        accounts->setPunchWait(std::chrono::milliseconds(1500));
        LaterPunch punch;
        auto myRdhpClient = inNamespace(myHome, [&] {
            auto host = std::make_unique<RDHPClient>(0, &punch);
            host->start();
            return host;
        });
        RDHPHostRegistrations registrations{myRdhpClient.get(), nullptr};
        setRDHPRegistrationPackets(&registrations);
        struct UnsetRegistrations {
            ~UnsetRegistrations() { setRDHPRegistrationPackets(nullptr); }
        } unsetRegistrations;
        EXPECT_FALSE(inNamespace(myHome, [&] { return me.superNode->registerRDHPAddress(true); }));
        RDHPSocketFactory rdhp(myRdhpClient.get());

        PortTap tap(publicSide, "br0", static_cast<uint16_t>(patsPort));
        {
            PushPolling davesPushChannel(davesHome, *dave.superNode);
            PushPolling patsPushChannel(publicSide, *pat.superNode);

            BuddyServices services;
            services.user = &world.keys;
            services.archive = &world.archiver;
            services.isGuestMode = [] { return false; };
            services.connect.broker = &myBroker;
            services.connect.work = &myWork.manager;
            services.connect.rdhp = &rdhp;
            BackupBuddyFactory factory(services);
            BackupLocationCollection::Services collectionServices;
            collectionServices.buddies = &factory;
            BackupLocationCollection locations(collectionServices);
            SuperNodeRDHPPunch superNodePunch(*me.superNode, locations);
            punch.real = &superNodePunch;
            RemoteObjectDetails details;
            details.id = UniqueID("dave");
            details.setPublicKey(dave.user->getPublicKey());
            details.rdhpServerAddress = IPAddressAndPort(RouterLab::SECOND_ROUTER_WAN, 1);
            details.freeSharedSpace = 500;
            // His buddy port on his router's public side, where nothing is mapped.
            details.address = IPAddressMultiplePorts(RouterLab::SECOND_ROUTER_WAN, {6600});
            ASSERT_NE(
                locations._addBackupBuddy(NewBackupBuddyFromDetails(details, factory.getServices()), true),
                nullptr);
            auto* buddy = dynamic_cast<BackupBuddy*>(locations.getBackupBuddy(UniqueID("dave")));
            ASSERT_NE(buddy, nullptr);

            WatchedFile file = world.watch("album.bin");
            std::vector<std::string> contents;
            std::string content = Testing::randomBytes(300 * 1024 + 321, 29);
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
            EXPECT_EQ(world.db.number("SELECT COUNT(*) FROM RECEIVEDFILES"),
                      static_cast<int64_t>(all.size()));
            // The RDHP way was tried before the relay.
            EXPECT_GE(punch.requests.load(), 1);

            // Both ends told the server that the connection it brokered through pat was made.
            auto reportedBy = [&](const std::string& reporter) {
                for (const auto& result : accounts->proxyConnectResults())
                    if (result.reporter == reporter && result.proxy == "pat" && result.success &&
                        result.brokered)
                        return result.token;
                return std::string();
            };
            ASSERT_TRUE(eventually([&] { return !reportedBy("me").empty() && !reportedBy("dave").empty(); }));
            EXPECT_EQ(reportedBy("me"), reportedBy("dave"));
            for (const auto& result : accounts->proxyConnectResults())
                EXPECT_TRUE(result.success) << result.reporter << " reported a failed relayed connection";

            // None of the chunk files dave stores crossed pat's port in the clear.
            const std::vector<std::string> storedFiles =
                world.db.column("SELECT ACTUALFILE FROM RECEIVEDFILES");
            ASSERT_FALSE(storedFiles.empty());
            size_t storedBytes = 0;
            std::vector<std::string> windows;
            for (const std::string& stored : storedFiles) {
                const std::string bytesStored = Testing::ArchiveFolders::read(FilePath(stored));
                storedBytes += bytesStored.size();
                for (size_t at = 0; at + 48 <= bytesStored.size(); at += bytesStored.size() / 4 + 1)
                    windows.push_back(bytesStored.substr(at, 48));
            }
            ASSERT_FALSE(windows.empty());
            const auto flows = tap.flows();
            // Into pat from my router and out of pat to dave's: every stored byte passed twice.
            EXPECT_GE(tap.total(), 2 * storedBytes);
            for (const auto& [flow, payload] : flows)
                for (const std::string& window : windows)
                    EXPECT_EQ(payload.find(window), std::string::npos)
                        << "a stored chunk's bytes crossed pat as sent";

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
        }
    } catch (ExceptionWithLine& failure) {
        FAIL() << failure.getMessage();
    }
}

} // namespace
} // namespace Velmora
