/*
 * Carries a buddy connection's byte stream as reliable ENet packets, and runs the client host that
 * outgoing connections share. A service thread takes one ENet event at a time under enetMutex and
 * routes it through the peer's data pointer to a socket, which copies packets into its own queue.
 * Session threads read that queue, hand outgoing packets to ENet, and wait for connects and
 * disconnects by polling flags that the service thread clears. An outgoing socket registers its
 * buddy, has the buddy punch, then connects; closing waits for ENet's disconnect and gives the
 * registration back.
 */
#include "network/RDHPSocket.h"

#include "platform/Conversions.h"
#include "platform/Exceptions.h"
#include "platform/Logging.h"
#include "platform/Settings.h"
#include "platform/Sockets.h"
#include "platform/Thread.h"
#include "platform/Timer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <enet/enet.h>
#include <map>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace Velmora {

namespace {

// The longest wait of a host's service loop while no peer is in use.
constexpr int RDHP_IDLE_WAIT_MS = 1000;

// Above this many reliable commands waiting for a peer, send waits until none is left.
constexpr size_t MAX_WAITING_COMMANDS = 100;

// Allocated once and never freed, so it can still be locked while static objects are being
// destroyed.
std::mutex& enetLibraryMutex() {
    static std::mutex* mutex = new std::mutex();
    return *mutex;
}
bool enetLibraryUp = false; // under enetLibraryMutex

void initialiseENet() {
    initialiseENetLibrary();
}

std::string handleText(const void* pointer) {
    return uitos(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(pointer)));
}

// Outgoing sockets by buddy id. The pointers are not owned, so a socket has to take its entry out
// before it is destroyed.
struct OutgoingRegistry {
    Mutex mutex;
    std::map<std::string, RDHPSocket*> sockets;
};

OutgoingRegistry& outgoingRDHPSockets() {
    // Never destroyed: sockets may be closed while the process ends.
    static OutgoingRegistry* registry = new OutgoingRegistry();
    return *registry;
}

// A negative setting counts as 0: cast directly, -1 would become the largest 64-bit number and
// lift the limit altogether.
uint64_t maximumQueuedBytes() {
    return static_cast<uint64_t>(std::max<int64_t>(0, RDHP_MAX_QUEUED_BYTES));
}

} // namespace

void initialiseENetLibrary() {
    std::lock_guard<std::mutex> guard(enetLibraryMutex());
    if (enetLibraryUp)
        return;
    // A failure leaves enetLibraryUp false, so a later call tries again.
    if (enet_initialize() != 0)
        THROW_EXCEPTION(Exception("Couldn't init ENet"));
    enetLibraryUp = true;
}

// Users are not counted: a single call takes the library down, however many initialise calls came
// before it.
void releaseENetLibrary() {
    std::lock_guard<std::mutex> guard(enetLibraryMutex());
    if (!enetLibraryUp)
        return;
    enet_deinitialize();
    enetLibraryUp = false;
}

bool isENetConnectionRequest(const void* datagram, size_t length) {
    // ENet itself drops what is too short for its header.
    if (length < sizeof(enet_uint16))
        return false;
    // ENet's header starts with a 16-bit field in network order: flag and session bits on top, the
    // peer id in the low 12 bits. A sender that has no peer id yet puts the maximum, 0xFFF, there.
    // The bytes 8F FF give 0x8FFF, masked to 0xFFF: a request. The bytes 80 05 give peer 5: not
    // one. The copy avoids a misaligned read.
    enet_uint16 field;
    std::memcpy(&field, datagram, sizeof field);
    const auto peerId = static_cast<enet_uint16>(
        ENET_NET_TO_HOST_16(field) & ~(ENET_PROTOCOL_HEADER_FLAG_MASK | ENET_PROTOCOL_HEADER_SESSION_MASK));
    return peerId == ENET_PROTOCOL_MAXIMUM_PEER_ID;
}

Mutex& enetMutex() {
    static Mutex* mutex = new Mutex();
    return *mutex;
}

bool isOutgoingRDHPRegistered(const std::string& buddyId) {
    OutgoingRegistry& registry = outgoingRDHPSockets();
    FunctionMutexLock lock(registry.mutex);
    return registry.sockets.count(buddyId) != 0;
}

// --- Flag sets ---------------------------------------------------------------------------------

void RDHPFlagSet::setFlag(ENetPeerHandle* peer) {
    FunctionMutexLock lock(mutex);
    peers.insert(peer);
}

void RDHPFlagSet::clearFlag(ENetPeerHandle* peer) {
    FunctionMutexLock lock(mutex);
    peers.erase(peer);
}

bool RDHPFlagSet::isFlagged(ENetPeerHandle* peer) const {
    FunctionMutexLock lock(mutex);
    return peers.count(peer) != 0;
}

// Polls every 50 ms instead of being signalled. The caller must not hold enetMutex, because the
// service thread needs it to reach the event that clears the flag. An interrupt ends the wait with
// the same result as a time-out.
bool RDHPFlagSet::waitForFlagCleared(ENetPeerHandle* peer, uint32_t timeoutMs) {
    Timer timer(timeoutMs);
    try {
        for (;;) {
            if (!isFlagged(peer))
                return true;
            Thread::sleep(50);
            if (timer.isDone())
                break;
        }
    } catch (ThreadInterruptedException&) {
        LOG_DEBUG(4, "Giving up waiting for RDHP flag due to interrupt");
    }
    // Takes the abandoned flag away, since ENet reuses peer addresses and a stale entry would then
    // stand for another connection.
    FunctionMutexLock lock(mutex);
    peers.erase(peer);
    return false;
}

// --- Dispatcher --------------------------------------------------------------------------------

void RDHPPacketDispatcher::createHost(const std::string& bindAddress, uint32_t port, uint32_t peerCount) {
    initialiseENet();
    ENetAddress address;
    // The name is resolved before enetMutex is taken, so a slow lookup does not hold up the other
    // users of ENet.
    address.host = bindAddress.empty() ? ENET_HOST_ANY : Platform::resolveIPv4(bindAddress);
    address.port = static_cast<enet_uint16>(port);
    FunctionMutexLock lock(enetMutex());
    // One channel is enough, as send uses channel 0 only. ENet reads a bandwidth of 0 as
    // unlimited, so a negative setting also means no limit.
    host = enet_host_create(&address, std::max<uint32_t>(1, peerCount), 1,
                            static_cast<enet_uint32>(std::max(0, RDHP_INCOMING_BANDWIDTH)),
                            static_cast<enet_uint32>(std::max(0, RDHP_OUTGOING_BANDWIDTH)));
    if (!host)
        THROW_EXCEPTION(CannotBindToPortException(port, errno));
    host->maximumPacketSize = RDHP_MAX_PACKET_BYTES;
}

// A second call finds no host and does nothing. The thread that services the host must have ended
// before this runs, because the service loop uses the host pointer without testing it.
void RDHPPacketDispatcher::destroyHost() {
    FunctionMutexLock lock(enetMutex());
    if (!host)
        return;
    // Sockets still attached lose their peers with the host.
    for (size_t i = 0; i < host->peerCount; ++i) {
        // ENet frees its peers with the host, so each socket has to drop its pointer first;
        // otherwise its destructor or a later send would use freed memory.
        ENetPeer* peer = &host->peers[i];
        if (auto* socket = static_cast<RDHPSocket*>(peer->data))
            socket->peerDisconnected();
    }
    enet_host_destroy(host);
    host = nullptr;
}

int RDHPPacketDispatcher::getUDPSocket() const {
    FunctionMutexLock lock(enetMutex());
    return host ? host->socket : -1;
}

uint32_t RDHPPacketDispatcher::getPort() const {
    FunctionMutexLock lock(enetMutex());
    return host ? host->address.port : 0;
}

bool RDHPPacketDispatcher::dispatchReceive(ENetPeerHandle* peer, ENetPacketHandle* packet) {
    // The packet belongs to this method from the start, so the paths that reach no socket destroy
    // it themselves.
    if (!peer) {
        enet_packet_destroy(packet);
        THROW_EXCEPTION(Exception("Unspecified peer"));
    }
    auto* socket = static_cast<RDHPSocket*>(peer->data);
    if (!socket) {
        LOG_WARNING("Recieved packed for peer with unattached socket - ignoring");
        enet_packet_destroy(packet);
        return false;
    }
    // The sense is inverted: queuePacket returns true for a kept packet, this method true for a
    // peer that was cut off.
    return !socket->queuePacket(packet);
}

void RDHPPacketDispatcher::dispatchDisconnect(ENetPeerHandle* peer) {
    if (!peer)
        THROW_EXCEPTION(Exception("Unspecified peer"));
    LOG_DEBUG(4,
              "Dealing with disconnection. Peer=" + handleText(peer) + " Socket=" + handleText(peer->data));
    if (auto* socket = static_cast<RDHPSocket*>(peer->data))
        socket->peerDisconnected();
    // Ends the wait in closeTransport if there is one; for a peer that nobody flagged this changes
    // nothing.
    pendingDisconnects.clearFlag(peer);
}

// Needs an existing host. Peers still connecting or disconnecting count as in use, because ENet
// has time-outs to run for them.
bool RDHPPacketDispatcher::hasPeersInUse() const {
    for (size_t i = 0; i < host->peerCount; ++i)
        if (host->peers[i].state != ENET_PEER_STATE_DISCONNECTED)
            return true;
    return false;
}

void RDHPPacketDispatcher::waitForDatagram(int hostSocket, int wakeFd) {
    // With wakeFd at -1 only the first entry is passed to the poll. Which entry became ready is
    // not reported, as the service loop asks ENet again in any case.
    pollfd entries[] = {{hostSocket, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    Thread::poll(entries, wakeFd >= 0 ? 2 : 1, RDHP_IDLE_WAIT_MS);
}

// --- Client host -------------------------------------------------------------------------------

RDHPClient::RDHPClient(uint32_t port, RDHPPunchRequester* punchRequester) : punchRequester(punchRequester) {
    createHost("", port, static_cast<uint32_t>(std::max(1, RDHP_MAX_CONNECTIONS)));
    // Non-blocking, so that the service loop can empty it when nothing was written. If no
    // descriptor can be had, the loop never takes the long wait and keeps polling at
    // RDHP_HOST_SERVICE_DELAY.
    connectWakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    FunctionMutexLock lock(enetMutex());
    host->intercept = [](ENetHost* h, ENetEvent*) {
        return isENetConnectionRequest(h->receivedData, h->receivedDataLength) ? 1 : 0;
    };
}

// The order matters: the service thread uses both the host and the wake descriptor, so it is
// joined before either goes.
RDHPClient::~RDHPClient() {
    stop();
    destroyHost();
    if (connectWakeFd >= 0)
        ::close(connectWakeFd);
}

// Does nothing while the earlier thread still runs; once that one has ended, a new one is started.
void RDHPClient::start() {
    if (threadId.load() != 0 && Thread::isRegistered(threadId.load()))
        return;
    threadId.store(Thread::startThread([this] { serviceLoop(); }, PRIORITY_NORMAL, "OutgoingRDHPSession"));
}

void RDHPClient::stop() {
    // The exchange lets only one of several concurrent callers go on to interrupt and join the
    // thread.
    const uint32_t id = threadId.exchange(0);
    if (id == 0 || !Thread::isRegistered(id))
        return;
    Thread::interrupt(id);
    Thread::join(id);
}

// Blocks the calling thread until the service thread reports the outcome, so it must run on
// another thread, with the service loop started and enetMutex not held.
void RDHPClient::connect(IPAddressAndPort address, RDHPSocket& socket) {
    ENetPeer* peer = nullptr;
    {
        FunctionMutexLock lock(enetMutex());
        ENetAddress target;
        target.host = 0;
        enet_address_set_host(&target, address.address.c_str());
        target.port = static_cast<enet_uint16>(address.port);
        // ENet returns null when all of the host's peers are taken.
        peer = enet_host_connect(host, &target, 1, 0);
        if (!peer)
            THROW_EXCEPTION(RDHPNotMultiThreadedException(""));
        // Flagged and attached before the service thread can see the peer's first event.
        pendingConnects.setFlag(peer);
        socket.attachPeer(peer);
        if (connectWakeFd >= 0) {
            const uint64_t one = 1;
            // The result can be ignored: a write refused because the counter is full leaves the
            // descriptor readable, which is all the service loop needs.
            [[maybe_unused]] const ssize_t written = ::write(connectWakeFd, &one, sizeof(one));
        }
    }
    // Waits outside enetMutex, since the service thread needs the lock to carry out the handshake.
    const bool connected =
        pendingConnects.waitForFlagCleared(peer, static_cast<uint32_t>(std::max(0, RDHP_CONNECT_TIMEOUT)));
    FunctionMutexLock lock(enetMutex());
    if (!connected) {
        // The peer is left to ENet, which gives up on it by itself.
        if (peer->data == &socket)
            peer->data = nullptr;
        socket.peerDisconnected();
        THROW_EXCEPTION(NetworkTimeoutException(socket));
    }
    // The flag is cleared by a CONNECT and by a DISCONNECT alike. What tells them apart is that
    // dispatchDisconnect has detached the socket. isAttached locks enetMutex again on this thread,
    // which counts on Mutex letting its holder do so.
    if (!socket.isAttached())
        THROW_EXCEPTION(NetworkException("RDHP peer did not accept the connection"));
}

void RDHPClient::serviceLoop() {
    markServiceThread();
    for (;;) {
        Thread::checkInterrupted();
        bool idle = false;
        bool unused = false;
        ENetSocket hostSocket = ENET_SOCKET_NULL;
        try {
            FunctionMutexLock lock(enetMutex());
            // Checked again because an interrupt may have come while this thread waited for the
            // lock.
            Thread::checkInterrupted();
            ENetEvent event;
            // A zero time-out keeps ENet from blocking while enetMutex is held. Each pass handles
            // at most one event and then frees the lock; after an event the loop goes round
            // without sleeping, so waiting events are drained quickly.
            const int result = enet_host_service(host, &event, 0);
            if (result < 0)
                THROW_EXCEPTION(NetworkException("Error in ENet", result));
            if (result == 0) {
                idle = true;
                unused = connectWakeFd >= 0 && !hasPeersInUse();
                // Copied under the lock, because the wait below runs without it.
                hostSocket = host->socket;
            } else {
                switch (event.type) {
                case ENET_EVENT_TYPE_CONNECT:
                    if (!event.peer)
                        THROW_EXCEPTION(Exception("Unspecified peer"));
                    LOG_DEBUG(4, "Outgoing peer connected to " + handleText(event.peer) +
                                     " -  I think the socket is " + handleText(event.peer->data));
                    pendingConnects.clearFlag(event.peer);
                    break;
                case ENET_EVENT_TYPE_RECEIVE:
                    dispatchReceive(event.peer, event.packet);
                    break;
                case ENET_EVENT_TYPE_DISCONNECT:
                    LOG_DEBUG(4, "Outgoing peer disconnected (" + handleText(event.peer) +
                                     ") - I think the socket is " +
                                     handleText(event.peer ? event.peer->data : nullptr));
                    dispatchDisconnect(event.peer);
                    // A connect that the far end refused ends at once, not at its time-out.
                    pendingConnects.clearFlag(event.peer);
                    break;
                default:
                    break;
                }
            }
        } catch (NetworkException& e) {
            LOG_WARNING("Caught \"" + e.getMessage() + "\" - process will continue");
        }
        if (idle && unused) {
            // A connect after the check above has made the descriptor readable: it is not missed.
            waitForDatagram(hostSocket, connectWakeFd);
            // Reading sets the counter back to zero; left as it was, the next wait would return at
            // once.
            uint64_t count = 0;
            [[maybe_unused]] const ssize_t read = ::read(connectWakeFd, &count, sizeof(count));
        } else if (idle) {
            // With peers in use ENet has to be called regularly for resends and time-outs, so this
            // delay also bounds how long an arriving datagram may lie unread.
            Thread::sleep(static_cast<uint32_t>(std::max(0, RDHP_HOST_SERVICE_DELAY)));
        }
    }
}

// --- Socket ------------------------------------------------------------------------------------

RDHPSocket::RDHPSocket(const UserKeys* user, ENetPeerHandle* incomingPeer, RDHPPacketDispatcher* dispatcher)
    : Socket(user), dispatcher(dispatcher) {
    // The client pointer stays null for an accepted peer, which is why connectTransport refuses
    // such a socket.
    FunctionMutexLock lock(enetMutex());
    attachPeer(incomingPeer);
}

RDHPSocket::RDHPSocket(const UserKeys* user, std::string buddyId, IPAddressAndPort address,
                       RDHPClient* client)
    : Socket(user, std::move(buddyId)), dispatcher(client), client(client) {
    setAddress(address);
}

RDHPSocket::~RDHPSocket() {
    {
        FunctionMutexLock lock(enetMutex());
        // After a completed closeTransport the peer is already null and this is skipped. Otherwise
        // ENet still sends what is queued before it disconnects, and the detached peer's later
        // events find no socket.
        if (peer) {
            // Nobody reads this peer any more: let it go rather than keep ENet's slot.
            enet_peer_disconnect_later(peer, 0);
            detach();
        }
    }
    // A connect that failed before closeTransport could run must not block the buddy for good.
    removeRegistryEntry();
}

void RDHPSocket::attachPeer(ENetPeerHandle* newPeer) {
    peer = newPeer;
    if (peer)
        peer->data = this;
}

void RDHPSocket::detach() {
    // ENet may have given the peer to another connection meanwhile; the comparison keeps this
    // socket from cutting off the new owner.
    if (peer && peer->data == this)
        peer->data = nullptr;
    peer = nullptr;
}

void RDHPSocket::peerDisconnected() {
    {
        FunctionMutexLock lock(queueMutex);
        peerGone = true;
    }
    detach();
}

// Only sets a flag, which receive and the waiting part of send look at about every millisecond.
// Bytes already in the local buffer can still be read.
void RDHPSocket::wake() {
    FunctionMutexLock lock(queueMutex);
    woken = true;
}

bool RDHPSocket::isAttached() {
    FunctionMutexLock lock(enetMutex());
    return peer != nullptr;
}

// Leaves out the packet that receive has moved to the local buffer and not yet read to its end.
size_t RDHPSocket::getQueuedPacketCount() {
    FunctionMutexLock lock(queueMutex);
    return packetQueue.size();
}

size_t RDHPSocket::getWaitingCommandCount() {
    FunctionMutexLock lock(enetMutex());
    return peer ? enet_list_size(&peer->outgoingCommands) : 0;
}

bool RDHPSocket::queuePacket(ENetPacketHandle* packet) {
    bool keep = true;
    // Empty packets are destroyed without being queued, because receive would hand one on as a
    // read of 0 bytes.
    if (packet->dataLength > 0) {
        FunctionMutexLock lock(queueMutex);
        // Filling the limit exactly is allowed: with a limit of 1000 and 900 bytes queued, a
        // packet of 100 is kept and one of 101 cuts the peer off. The queued packets are thrown
        // away as well, and cutOff is never reset.
        if (cutOff || queuedBytes + packet->dataLength > maximumQueuedBytes()) {
            keep = false;
            cutOff = true;
            packetQueue.clear();
            queuedBytes = 0;
        } else {
            packetQueue.emplace_back(reinterpret_cast<const char*>(packet->data), packet->dataLength);
            queuedBytes += packet->dataLength;
        }
    }
    enet_packet_destroy(packet);
    if (!keep) {
        LOG_WARNING("RDHP peer sent more than its connection reads - disconnecting it");
        if (peer) {
            // ENet reports no DISCONNECT after this call, so the socket has to be detached here.
            enet_peer_disconnect_now(peer, 0);
            detach();
        }
    }
    return keep;
}

void RDHPSocket::removeRegistryEntry() {
    if (!isOutgoing())
        return;
    OutgoingRegistry& registry = outgoingRDHPSockets();
    FunctionMutexLock lock(registry.mutex);
    auto found = registry.sockets.find(getRemoteID());
    // A second socket to the same buddy is refused while the first is registered. The comparison
    // with this keeps the refused one, when it is destroyed, from removing the first one's entry.
    if (found != registry.sockets.end() && found->second == this)
        registry.sockets.erase(found);
}

void RDHPSocket::connectTransport(ProgressCallback*) {
    if (getAddress() == IPAddressAndPort("0.0.0.0", 0))
        THROW_EXCEPTION(NetworkException("Was asked to connect to dummy address"));
    if (!isOutgoing() || !client)
        THROW_EXCEPTION(NetworkException("Can't connect using an incoming socket", 0));
    {
        OutgoingRegistry& registry = outgoingRDHPSockets();
        FunctionMutexLock lock(registry.mutex);
        // Looked up and entered under one lock, so two threads cannot both register the same
        // buddy. If a later step throws, the entry stays until closeTransport or the destructor
        // removes it.
        if (registry.sockets.count(getRemoteID()) != 0)
            THROW_EXCEPTION(RDHPNotMultiThreadedException(""));
        registry.sockets[getRemoteID()] = this;
    }
    // Must come before the connect: it stores the address that the next line uses, and the buddy's
    // translator lets our packets in only after the punch.
    requestPunch();
    client->connect(getAddress(), *this);
}

void RDHPSocket::requestPunch() {
    RDHPPunchRequester* requester = client ? client->getPunchRequester() : nullptr;
    if (!requester)
        THROW_EXCEPTION(NetworkException("No central server to forward an RDHP punch request"));
    setAddress(requester->requestRDHPPunch(getRemoteID()));
}

uint32_t RDHPSocket::getMaxPacketSize() {
    return static_cast<uint32_t>(std::max(1, RDHP_BUFFER_SIZE));
}

uint32_t RDHPSocket::send(const char* buffer, uint32_t length) {
    Thread::checkInterrupted();
    {
        FunctionMutexLock lock(enetMutex());
        if (!peer)
            THROW_EXCEPTION(NetworkException("No peer attached"));
        ENetPacket* packet = enet_packet_create(buffer, length, ENET_PACKET_FLAG_RELIABLE);
        if (!packet)
            THROW_EXCEPTION(Exception("Couldn't generate ENet packet"));
        if (enet_peer_send(peer, 0, packet) != 0) {
            // ENet takes the packet over only when the send succeeds; after a failure it is still
            // ours to free.
            enet_packet_destroy(packet);
            THROW_EXCEPTION(NetworkException("Failed to send RDHP packet"));
        }
        // Counts commands, not packets, and a large packet is split into several. With 100
        // waiting, send returns at once; with 101 it stays until the list is empty, not just until
        // it is back at 100.
        if (enet_list_size(&peer->outgoingCommands) <= MAX_WAITING_COMMANDS)
            return length;
    }
    Timer timer(static_cast<uint64_t>(std::max(0, RDHP_SEND_TIMEOUT)));
    for (;;) {
        {
            FunctionMutexLock lock(enetMutex());
            if (!peer)
                THROW_EXCEPTION(NetworkException("No peer attached"));
            if (enet_list_empty(&peer->outgoingCommands))
                return length;
        }
        // The packet is already with ENet, so an exception from this wait does not mean that the
        // data was not sent.
        if (timer.isDone())
            THROW_EXCEPTION(NetworkTimeoutException(*this));
        {
            FunctionMutexLock lock(queueMutex);
            if (woken)
                THROW_EXCEPTION(NetworkException("RDHP connection woken to close"));
        }
        Thread::sleep(1);
    }
}

uint32_t RDHPSocket::receive(char* buffer, uint32_t length, bool useTimeout) {
    if (!useTimeout)
        THROW_EXCEPTION(Exception("Non-timout setting not supported using RDHP socket"));
    // localBuffer and readPosition have no lock, so only one thread at a time may receive. While
    // bytes of an earlier packet are left, they are returned without a look at the queue or its
    // flags.
    if (readPosition >= localBuffer.size()) {
        LOG_DEBUG(5, "RDHPSocket: local buffer empty so looking on packet queue");
        Timer timer(receiveWait(static_cast<uint32_t>(std::max(1, RDHP_RECV_TIMEOUT))));
        for (;;) {
            {
                FunctionMutexLock lock(queueMutex);
                if (cutOff)
                    THROW_EXCEPTION(NetworkException("RDHP peer was cut off for sending too much"));
                if (woken)
                    THROW_EXCEPTION(NetworkException("RDHP connection woken to close"));
                if (!packetQueue.empty()) {
                    localBuffer = std::move(packetQueue.front());
                    packetQueue.pop_front();
                    queuedBytes -= localBuffer.size();
                    readPosition = 0;
                    break;
                }
                // Tested after the queue, so that packets which arrived before the disconnect are
                // still delivered; a cut-off or a wake, tested before it, wins over queued data.
                if (peerGone)
                    THROW_EXCEPTION(NetworkException("RDHP peer disconnected"));
            }
            Thread::sleep(1);
            if (timer.isDone()) {
                LOG_DEBUG(3, "RDHPSocket: Timed out waiting for packet to arrive on queue");
                THROW_EXCEPTION(NetworkTimeoutException(*this));
            }
        }
    }
    LOG_DEBUG(5, "RDHPSocket: Returning data from local buffer");
    // Packet boundaries are not kept for the reader. A packet of 10 bytes read with length 4 comes
    // out as 4, 4 and 2, and the last read frees the buffer.
    const size_t n = std::min<size_t>(localBuffer.size() - readPosition, length);
    std::memcpy(buffer, localBuffer.data() + readPosition, n);
    readPosition += n;
    if (readPosition >= localBuffer.size()) {
        localBuffer.clear();
        localBuffer.shrink_to_fit();
        readPosition = 0;
    }
    return static_cast<uint32_t>(n);
}

void RDHPSocket::closeTransport() {
    ENetPeer* attached = nullptr;
    {
        FunctionMutexLock lock(enetMutex());
        attached = peer;
        // On the service thread nobody else could deliver the DISCONNECT: a refused peer is let go
        // at once, without waiting.
        if (attached && dispatcher->isServiceThread()) {
            enet_peer_disconnect_now(attached, 0);
            detach();
            attached = nullptr;
        }
    }
    // A peer attached but never through the handshake is let go as well, so that ENet's connection
    // does not outlive the socket.
    if (attached) {
        // Flagged before ENet is asked to disconnect: set afterwards, the flag could miss the
        // event and the wait would run to its time-out.
        dispatcher->pendingDisconnects.setFlag(attached);
        {
            FunctionMutexLock lock(enetMutex());
            // The lock was free for a moment, so the service thread may have dispatched the
            // disconnect already. No further event would come then, and clearing the flag lets the
            // wait below end at once.
            if (peer == attached)
                enet_peer_disconnect_later(attached, 0);
            else
                dispatcher->pendingDisconnects.clearFlag(attached);
        }
        if (dispatcher->pendingDisconnects.waitForFlagCleared(
                attached, static_cast<uint32_t>(std::max(0, RDHP_DISCONNECT_TIMEOUT))))
            LOG_DEBUG(4, "Cleanly disconnected");
        else
            LOG_DEBUG(4, "Failed to cleanly disconnect within time limit");
        FunctionMutexLock lock(enetMutex());
        // Needed after a time-out, when the peer still points to this socket; after a clean
        // disconnect it changes nothing.
        detach();
    }
    removeRegistryEntry();
}

} // namespace Velmora
