#pragma once
// RDHP: the hole-punching transport between buddies. A buddy connection over RDHP is an
// RDHPSocket whose transport moves bytes as reliable ENet packets over one UDP port, so that the
// peer session runs on it unchanged. Each process has two ENet hosts: the client host
// (RDHPClient, serviced on "OutgoingRDHPSession"), from which outgoing connections start, and the
// server host (RDHPServer), which accepts incoming ones.
//
// Locking: ENet is not safe for concurrent use, so every call into it, every read of peer state and
// every attach or detach of a socket runs under the process-wide enetMutex. A service thread
// dispatches the event it took (reads the peer's data pointer, queues the packet) before it
// releases enetMutex, so a socket that detached under the same lock is never reached again. Inside
// enetMutex only a socket's queue mutex and a flag set's mutex are taken, never the reverse.
//
// A peer whose DISCONNECT has been dispatched goes to the next connection that ENet accepts, data
// pointer and all: the socket is therefore detached for good at that moment, and its receive fails
// once its queue is empty. A peer that sends faster than its connection reads is cut off once more
// than RDHP_MAX_QUEUED_BYTES wait in the queue.

#include "network/MultiProtocolSocket.h"
#include "network/PeerAddresses.h"
#include "network/Socket.h"
#include "platform/Mutex.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <set>
#include <string>
#include <thread>

struct _ENetHost;
struct _ENetPeer;
struct _ENetPacket;

namespace Velmora {

using ENetHostHandle = _ENetHost;
using ENetPeerHandle = _ENetPeer;
using ENetPacketHandle = _ENetPacket;

// The lock around every use of ENet; lives as long as the process.
Mutex& enetMutex();

// The ENet library for the process: the root object takes it at construction and releases it at
// shutdown; a host made without it takes it itself. Exception "Couldn't init ENet". Both may be
// called again.
void initialiseENetLibrary();
void releaseENetLibrary();

// The largest packet a host takes: ENet's own default lets one peer make the host allocate 32 MiB.
inline constexpr uint32_t RDHP_MAX_PACKET_BYTES = 1048576;

// Whether a received datagram comes from no peer of the host yet: only such a datagram can make
// ENet take a new peer (a connection request).
bool isENetConnectionRequest(const void* datagram, size_t length);

// Peers for which a thread waits on an ENet event; the service thread clears the flag.
class RDHPFlagSet {
public:
    void setFlag(ENetPeerHandle* peer);
    void clearFlag(ENetPeerHandle* peer);
    bool isFlagged(ENetPeerHandle* peer) const;
    // True once the flag was cleared; false after the time-out or an interrupt, the flag removed.
    bool waitForFlagCleared(ENetPeerHandle* peer, uint32_t timeoutMs);

private:
    mutable Mutex mutex;
    std::set<ENetPeerHandle*> peers;
};

class RDHPSocket;

// A host's events to its sockets. Called by the thread that services the host, with enetMutex
// held.
class RDHPPacketDispatcher {
public:
    RDHPPacketDispatcher() = default;
    virtual ~RDHPPacketDispatcher() = default;
    RDHPPacketDispatcher(const RDHPPacketDispatcher&) = delete;
    RDHPPacketDispatcher& operator=(const RDHPPacketDispatcher&) = delete;

    // Takes the packet over. True when the socket cut the peer off for flooding it.
    bool dispatchReceive(ENetPeerHandle* peer, ENetPacketHandle* packet);
    void dispatchDisconnect(ENetPeerHandle* peer);

    RDHPFlagSet pendingDisconnects;
    // The UDP socket of the host, for datagrams that must leave from the host's port.
    int getUDPSocket() const;
    // The UDP port the host is bound to.
    uint32_t getPort() const;
    // Whether the calling thread is the one that services this host (and so the only one that
    // could deliver an event a closing socket would wait for).
    bool isServiceThread() const { return serviceThread.load() == std::this_thread::get_id(); }

protected:
    // Creates the host on the address (empty: every local address) and port; the hosts take
    // packets up to RDHP_MAX_PACKET_BYTES. CannotBindToPortException when ENet gives no host.
    void createHost(const std::string& bindAddress, uint32_t port, uint32_t peerCount);
    void destroyHost();
    void markServiceThread() { serviceThread.store(std::this_thread::get_id()); }
    // Whether any peer of the host is connecting, connected or ending; under enetMutex. While none
    // is, ENet has nothing to resend or time out, and the service loop may wait for a datagram.
    bool hasPeersInUse() const;
    // Waits, outside enetMutex, until a datagram reaches the host's socket, wakeFd (when not -1)
    // is readable or the thread is interrupted, at most RDHP_IDLE_WAIT_MS.
    static void waitForDatagram(int hostSocket, int wakeFd);
    ENetHostHandle* host = nullptr;

private:
    std::atomic<std::thread::id> serviceThread{};
};

// What an outgoing RDHP connection asks of the central server: registers this program's client
// host, has the buddy punch towards it, and returns the buddy's public RDHP server address.
// NetworkException when the server could not forward the request.
class RDHPPunchRequester {
public:
    virtual ~RDHPPunchRequester() = default;
    virtual IPAddressAndPort requestRDHPPunch(const std::string& buddyId) = 0;
};

// The process's client host, from which outgoing RDHP connections start. It accepts no
// connection: requests sent to its port are dropped before ENet gives them one of its peers, which
// its own connections need.
// While no peer is in use there is nothing for ENet to resend or time out, so the service loop
// then waits for a datagram, a new connect or its interruption (at most RDHP_IDLE_WAIT_MS) instead
// of polling every RDHP_HOST_SERVICE_DELAY.
class RDHPClient : public RDHPPacketDispatcher {
public:
    // Binds the client host's UDP port (0: any free port). CannotBindToPortException.
    RDHPClient(uint32_t port, RDHPPunchRequester* punchRequester);
    ~RDHPClient() override;

    // Starts "OutgoingRDHPSession".
    void start();
    // Interrupts and joins the service thread.
    void stop();
    // Connects a new peer to the address and attaches the socket to it once ENet reports the
    // connection. RDHPNotMultiThreadedException when no peer is free; NetworkTimeoutException
    // after RDHP_CONNECT_TIMEOUT.
    void connect(IPAddressAndPort address, RDHPSocket& socket);

    RDHPPunchRequester* getPunchRequester() const { return punchRequester; }
    RDHPFlagSet pendingConnects;

private:
    void serviceLoop();
    RDHPPunchRequester* punchRequester;
    std::atomic<uint32_t> threadId{0};
    // Readable when connect has given ENet a new peer, so that a service loop that waits while
    // no peer is in use takes it up at once.
    int connectWakeFd = -1;
};

class RDHPSocket : public Socket {
public:
    // An accepted peer of the server host: attached from the start.
    RDHPSocket(const UserKeys* user, ENetPeerHandle* peer, RDHPPacketDispatcher* dispatcher);
    // To the buddy of that id, last known at address; detached until it connects.
    RDHPSocket(const UserKeys* user, std::string buddyId, IPAddressAndPort address, RDHPClient* client);
    ~RDHPSocket() override;

    bool isLocalNetwork() override { return false; }
    bool isViaProxy() override { return false; }
    void closeTransport() override;
    void connectTransport(ProgressCallback* progress) override;
    uint32_t getMaxPacketSize() override;
    uint32_t receive(char* buffer, uint32_t length, bool useTimeout) override;
    uint32_t send(const char* buffer, uint32_t length) override;
    // Replaces the address by the buddy's current RDHP server address, having the buddy punch.
    virtual void requestPunch();
    // A receive or a wait for the peer to drain fails at once from now on.
    void wake() override;

    // Both with enetMutex held (by the dispatcher and the client's connect).
    void attachPeer(ENetPeerHandle* newPeer);
    // Takes the packet over. False (peer cut off, socket detached) when the queue is full.
    bool queuePacket(ENetPacketHandle* packet);
    // The peer is gone: detached for good; receive fails once the queue is empty.
    void peerDisconnected();

    bool isAttached();
    size_t getQueuedPacketCount();
    // Reliable commands waiting to leave for the peer (0 when detached).
    size_t getWaitingCommandCount();

private:
    void detach();
    void removeRegistryEntry();

    RDHPPacketDispatcher* dispatcher;
    RDHPClient* client = nullptr;
    ENetPeerHandle* peer = nullptr; // under enetMutex

    Mutex queueMutex;
    std::deque<std::string> packetQueue;
    uint64_t queuedBytes = 0;
    bool peerGone = false; // under queueMutex
    bool cutOff = false;   // under queueMutex
    bool woken = false;    // under queueMutex

    std::string localBuffer;
    size_t readPosition = 0;
};

// The RDHP sockets of the multi-protocol connect, over the process's client host once it exists;
// none (the way skipped) before or without one.
class RDHPSocketFactory : public RDHPSocketMaker {
public:
    explicit RDHPSocketFactory(RDHPClient* client = nullptr) : client(client) {}
    void setClient(RDHPClient* value) { client.store(value); }
    std::unique_ptr<Socket> createRDHPSocket(const UserKeys* user, const std::string& buddyId,
                                             const IPAddressAndPort& rdhpAddress) override {
        RDHPClient* host = client.load();
        if (!host)
            return nullptr;
        return std::make_unique<RDHPSocket>(user, buddyId, rdhpAddress, host);
    }

private:
    std::atomic<RDHPClient*> client;
};

// Whether an outgoing RDHP socket to that buddy is registered now (one at a time per buddy).
bool isOutgoingRDHPRegistered(const std::string& buddyId);

} // namespace Velmora
