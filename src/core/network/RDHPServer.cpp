/*
 * Accepts RDHP connections on an ENet host. One thread services the host in startServer: it gives
 * each new peer a connection thread, passes packets and disconnects on, and wakes the thread of a
 * peer that has gone. Before ENet handles a datagram, the intercept may drop it as a connection
 * request beyond its sender's share. Servicing happens under enetMutex; the map from peers to
 * threads has its own mutex, taken second when both are held. Registration datagrams for the
 * supernode are built and sent here too, and RDHPBackupServer runs the buddy protocol over the
 * accepted connections.
 */
#include "network/RDHPServer.h"

#include "platform/Conversions.h"
#include "platform/Exceptions.h"
#include "platform/Logging.h"
#include "platform/Settings.h"
#include "platform/Sockets.h"
#include "platform/Thread.h"

#include <arpa/inet.h>
#include <enet/enet.h>
#include <random>

namespace Velmora {

namespace {

constexpr uint32_t REGISTRATION_WORK_LIFETIME_MS = 60000;

// The server whose host this thread is servicing now: ENet's intercept has no data of its own.
thread_local RDHPServer* servicing = nullptr;

// Marks the server for the length of one service call, and clears the mark on an exception too. It
// does not nest: the end sets null, not the earlier value.
struct Servicing {
    explicit Servicing(RDHPServer* server) { servicing = server; }
    ~Servicing() { servicing = nullptr; }
};
constexpr int REGISTRATION_DATAGRAMS_PER_BURST = 3;

// Writes a two-byte length, low byte first, then the item: 300 bytes are preceded by 0x2c 0x01.
// The size is checked before anything is appended, so a refused item leaves the output unchanged.
void appendItem(std::string& out, const std::string& item) {
    if (item.size() > 65535)
        THROW_EXCEPTION(Exception("item is too long"));
    out += static_cast<char>(item.size() & 0xff);
    out += static_cast<char>((item.size() >> 8) & 0xff);
    out += item;
}

// Gives 250 to 349 ms. Each thread has its own generator, so no lock is needed.
uint32_t randomPause() {
    thread_local std::minstd_rand generator{std::random_device{}()};
    return 250 + static_cast<uint32_t>(generator() % 100);
}

} // namespace

std::string makeRDHPRegistrationDatagram(const std::string& userId, const bytes& token) {
    std::string datagram;
    appendItem(datagram, userId);
    appendItem(datagram, token);
    return datagram;
}

std::string registrationHost() {
    const std::string& address = SUPERNODE_ADDRESS;
    const size_t colon = address.rfind(':');
    // Only a single colon is taken as the start of a port: "host:4000" gives "host", while a text
    // with several colons, such as an IPv6 address, is returned whole.
    if (colon == std::string::npos || address.find(':') != colon)
        return address;
    return address.substr(0, colon);
}

// Blocks the caller through three pauses, the last one after the final datagram: 750 to 1047 ms in
// all without a pause function. The same datagram is repeated because UDP does not guarantee
// delivery.
void sendRDHPRegistrationPackets(int udpSocket, const std::string& userId, const bytes& token,
                                 const RDHPPause& pause) {
    const std::string datagram = makeRDHPRegistrationDatagram(userId, token);
    const std::string host = registrationHost();
    for (int i = 0; i < REGISTRATION_DATAGRAMS_PER_BURST; ++i) {
        Platform::sendUDPPacket(udpSocket, datagram.data(), static_cast<uint32_t>(datagram.size()), host,
                                static_cast<uint32_t>(RDHP_SUPERNODE_REG_PORT));
        const uint32_t ms = randomPause();
        if (pause)
            pause(ms);
        else
            Thread::sleep(ms);
    }
}

// --- Registration work -------------------------------------------------------------------------

RDHPServer::SendRDHPRegistrationPacketWork::SendRDHPRegistrationPacketWork(RDHPPacketDispatcher& host,
                                                                           std::string userId, bytes token,
                                                                           RDHPPause pause)
    : host(host), userId(std::move(userId)), token(std::move(token)), pause(std::move(pause)),
      timer(REGISTRATION_WORK_LIFETIME_MS) {}

// Once deactivated or past its lifetime, the work stays callable but sends nothing. Both are
// checked only before a burst, so a burst already begun is completed.
void RDHPServer::SendRDHPRegistrationPacketWork::doWork() {
    if (!active.load() || timer.isDone())
        return;
    sendRDHPRegistrationPackets(host.getUDPSocket(), userId, token, pause);
}

Work* RDHPHostRegistrations::createRegistrationPacketWork(const UniqueID& user, bool client,
                                                          const bytes& token) {
    RDHPPacketDispatcher* host = client ? clientHost : serverHost;
    if (!host)
        THROW_EXCEPTION(Exception(std::string("No RDHP ") + (client ? "client" : "server") + " host"));
    return new RDHPServer::SendRDHPRegistrationPacketWork(*host, user.toString(), token);
}

// A null pointer or another kind of work fails the cast and is ignored.
void RDHPHostRegistrations::deactivate(Work* work) {
    if (auto* registration = dynamic_cast<RDHPServer::SendRDHPRegistrationPacketWork*>(work))
        registration->deactivate();
}

// --- Server host -------------------------------------------------------------------------------

RDHPServer::RDHPServer(const UserKeys* user, const std::string& bindAddress, uint32_t port)
    : serverUser(user) {
    createHost(bindAddress, port, static_cast<uint32_t>(std::max(1, RDHP_MAX_CONNECTIONS)));
    FunctionMutexLock lock(enetMutex());
    host->intercept = [](ENetHost* h, ENetEvent* event) { return interceptDatagram(h, event); };
}

// Runs inside enet_host_service, so enetMutex is already held. Returning 0 lets ENet handle the
// datagram and 1 discards it. Only connection requests are measured against the shares; traffic of
// existing peers passes.
int RDHPServer::interceptDatagram(ENetHostHandle* host, void*) {
    RDHPServer* server = servicing;
    if (!server)
        return 0;
    // Counted before the filter, so dropped requests also tell startServer that datagrams are
    // arriving.
    ++server->datagramsSeen;
    if (!isENetConnectionRequest(host->receivedData, host->receivedDataLength))
        return 0;
    if (server->takesConnectionRequest(host->receivedAddress.host))
        return 0;
    ++server->requestsDropped;
    if (server->dropLog.isDone()) {
        LOG_WARNING("Dropped " + std::to_string(server->requestsDropped) +
                    " RDHP connection requests beyond the share of their addresses, the last from " +
                    Platform::ipv4ToString(host->receivedAddress.host));
        server->requestsDropped = 0;
        server->dropLog = Timer(1000);
    }
    return 1;
}

// Reads the host's peers without locking and relies on the caller holding enetMutex. A per-address
// limit of 0 or less switches that check off.
bool RDHPServer::takesConnectionRequest(uint32_t fromHost) const {
    size_t fromAddress = 0;
    size_t strangers = 0;
    for (size_t i = 0; i < host->peerCount; ++i) {
        const ENetPeer& peer = host->peers[i];
        if (peer.state == ENET_PEER_STATE_DISCONNECTED)
            continue;
        if (peer.address.host == fromHost)
            ++fromAddress;
        if (likelyHosts.count(peer.address.host) == 0)
            ++strangers;
    }
    if (RDHP_MAX_CONNECTIONS_PER_ADDRESS > 0 &&
        fromAddress >= static_cast<size_t>(RDHP_MAX_CONNECTIONS_PER_ADDRESS))
        return false;
    // A likely address has its share too: one buddy there (or whoever shares its address) must
    // not take the peers every other buddy needs.
    if (likelyHosts.count(fromHost) != 0)
        return true;
    // Never more than half of the peers: a buddy at an address not yet known is a stranger too.
    const size_t kept =
        std::min(static_cast<size_t>(std::max(0, RDHP_CONNECTIONS_KEPT_FOR_BUDDIES)), host->peerCount / 2);
    // With 100 peers and 20 kept, a stranger is accepted at 79 strangers and refused at 80. If 200
    // were to be kept, the cap would make it 50.
    return strangers + kept < host->peerCount;
}

// Outside enetMutex: the central server's records have locks of their own.
void RDHPServer::refreshLikelyHosts() {
    if (!likelyHostsFresh.isDone())
        return;
    std::set<uint32_t> hosts;
    for (const std::string& address : getLikelyBuddies().snapshot()) {
        in_addr parsed{};
        // Texts that are not dotted IPv4 addresses are skipped. s_addr is in network byte order,
        // as is ENet's address.host, so the two compare directly.
        if (::inet_pton(AF_INET, address.c_str(), &parsed) == 1)
            hosts.insert(parsed.s_addr);
    }
    likelyHosts = std::move(hosts);
    likelyHostsFresh = Timer(1000);
}

// The threads must end first, as they work on the host that is destroyed next.
RDHPServer::~RDHPServer() {
    RDHPServer::shutdown();
    destroyHost();
}

uint32_t RDHPServer::getServingThread(ENetPeerHandle* peer) {
    FunctionMutexLock lock(peerThreadsMutex);
    auto found = peerThreads.find(peer);
    return found == peerThreads.end() ? 0 : found->second;
}

// ENet reuses its peer slots, so the entry must go, or a later connection at the same pointer
// could be matched with the old thread.
void RDHPServer::forgetPeer(ENetPeerHandle* peer, bool warnWhenUnknown) {
    FunctionMutexLock lock(peerThreadsMutex);
    auto found = peerThreads.find(peer);
    if (found == peerThreads.end()) {
        if (warnWhenUnknown)
            LOG_WARNING("Can't find a thread for the specified peer");
        return;
    }
    // A connection waiting in receive ends at its next interruptible sleep.
    if (Thread::isRegistered(found->second))
        Thread::interrupt(found->second);
    peerThreads.erase(found);
}

void RDHPServer::startServer() {
    LOG_DEBUG(4, "Starting RDHP server thread");
    markServiceThread();
    markInitialised();
    for (;;) {
        Thread::checkInterrupted();
        refreshLikelyHosts();
        // Filled in under the lock and acted on after it, so other threads can use the host during
        // the pause. A round that handled an event goes straight on to the next.
        bool idle = false;
        bool datagramsCame = false;
        bool unused = false;
        int hostSocket = -1;
        {
            FunctionMutexLock lock(enetMutex());
            // The interruption may have come while this thread waited for the mutex.
            Thread::checkInterrupted();
            ENetEvent event;
            datagramsSeen = 0;
            int result;
            {
                Servicing current(this);
                // The zero timeout keeps the call from waiting while the mutex is held.
                result = enet_host_service(host, &event, 0);
            }
            datagramsCame = datagramsSeen > 0;
            if (result < 0)
                THROW_EXCEPTION(NetworkException("ENet service failed", result));
            if (result == 0) {
                idle = true;
                unused = !datagramsCame && !hasPeersInUse();
                // Copied here because the wait for a datagram happens after the lock is released.
                hostSocket = host->socket;
            } else if (event.type == ENET_EVENT_TYPE_CONNECT) {
                LOG_DEBUG(4, "Incoming peer connected to me");
                auto* socket = new RDHPSocket(serverUser, event.peer, this);
                const IPAddressAndPort address(Platform::ipv4ToString(event.peer->address.host),
                                               event.peer->address.port);
                try {
                    const uint32_t thread = startConnectionThread(socket, address);
                    // Taken with enetMutex held, as in the forgetPeer calls below; taking the two
                    // in the opposite order elsewhere could deadlock.
                    FunctionMutexLock mapLock(peerThreadsMutex);
                    peerThreads[event.peer] = thread;
                } catch (ThreadInterruptedException&) {
                    // Refused (the socket is gone, its peer let go): one peer too many must not
                    // stop the server, unless this thread itself is being stopped.
                    Thread::checkInterrupted();
                    if (Thread::isShuttingDown())
                        return;
                } catch (Exception& e) {
                    // No thread could be had for it (the system's task limit): that peer goes,
                    // the server stays.
                    LOG_WARNING_EX("Couldn't serve incoming RDHP connection", e);
                }
            } else if (event.type == ENET_EVENT_TYPE_RECEIVE) {
                ENetPeer* peer = event.peer;
                if (dispatchReceive(peer, event.packet))
                    forgetPeer(peer, false);
            } else if (event.type == ENET_EVENT_TYPE_DISCONNECT) {
                LOG_DEBUG(4, "Incoming peer disconnected from me (" +
                                 uitos(reinterpret_cast<uintptr_t>(event.peer)) + ") - socket is " +
                                 uitos(reinterpret_cast<uintptr_t>(event.peer ? event.peer->data : nullptr)));
                // The socket is detached before its thread is woken, so the thread finds its
                // connection gone rather than a time-out.
                dispatchDisconnect(event.peer);
                forgetPeer(event.peer, true);
            }
        }
        // Datagrams that brought no event (dropped requests, acknowledgements): more may wait.
        // With no peer in use nothing is due until a datagram comes (a connection request).
        if (idle && unused)
            waitForDatagram(hostSocket, -1);
        else if (idle)
            Thread::sleep(datagramsCame ? 1u : static_cast<uint32_t>(std::max(0, RDHP_HOST_SERVICE_DELAY)));
    }
}

void RDHPServer::shutdown() {
    if (stopped)
        return;
    // Set first, so a second call, such as the base destructor's after the derived one's, returns
    // at once. The service thread is joined before the connection threads are stopped, since it is
    // the one that starts them.
    stopped = true;
    try {
        const uint32_t serverThread = getServerThreadId();
        if (serverThread != 0 && Thread::isRegistered(serverThread)) {
            Thread::interrupt(serverThread);
            Thread::join(serverThread);
        }
        stopConnectionThreads();
    } catch (ExceptionWithLine& e) {
        LOG_WARNING_EX("Caught exception while shutting down the RDHP server: " + e.getMessage(), e);
    }
}

// Sent from the host's own socket, so that a router on the way opens the port on which the server
// receives. sizeof needs the datagram to be an array, not a pointer.
void RDHPServer::punch(IPAddressAndPort address) {
    LOG_DEBUG(4, "Punching to " + address.address + " on port " + uitos(address.port));
    Platform::sendUDPPacket(getUDPSocket(), RDHP_PUNCH_DATAGRAM, sizeof(RDHP_PUNCH_DATAGRAM), address.address,
                            address.port);
}

// --- Buddy protocol over RDHP ------------------------------------------------------------------

BuddyProtocolServer::Services RDHPBackupServer::overRDHP(BuddyProtocolServer::Services services) {
    // Changes only this by-value copy; the caller's services keep their setting.
    services.servesHandOvers = false;
    return services;
}

// The host is bound before protocol is constructed, so startServer must not run until construction
// is complete.
RDHPBackupServer::RDHPBackupServer(const UserKeys* user, const std::string& bindAddress, uint32_t port,
                                   BuddyProtocolServer::Services services)
    : RemoteBackupServer(user), RDHPServer(user, bindAddress, port), protocol(overRDHP(services)) {}

// Members are destroyed before base destructors run, so leaving this to ~RDHPServer would be too
// late.
RDHPBackupServer::~RDHPBackupServer() {
    // The connection threads use the protocol: they end before it goes.
    shutdown();
}

void RDHPBackupServer::handleIncomingConnection(std::unique_ptr<Socket>& socket) {
    protocol.handleIncomingConnection(socket);
}

// This server only takes connections in; a request for an outgoing socket is refused whatever the
// arguments.
std::unique_ptr<Socket> RDHPBackupServer::createSocket(const std::string&, const IPAddressMultiplePorts&) {
    THROW_EXCEPTION(Exception("Not supported"));
}

} // namespace Velmora
