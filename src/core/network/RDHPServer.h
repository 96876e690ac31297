#pragma once
// The server side of RDHP and the datagrams that make hole punching work.
//
// RDHPServer: the server host on the user's RDHP server port, serviced on "ServerThread"; every
// peer that connects becomes an incoming RDHPSocket served like any accepted buddy connection.
// RDHPBackupServer serves the buddy protocol on it (hand-overs are TCP only).
//
// A connection request takes one of the host's RDHP_MAX_CONNECTIONS peers before anything is
// proven, and a request nobody answers holds it until ENet gives up (up to 30 s). So every
// datagram of a peer not yet known is looked at before ENet takes it: it is dropped when its
// address already holds RDHP_MAX_CONNECTIONS_PER_ADDRESS peers, and, from an address where no
// buddy is likely (LikelyBuddies), when such addresses together hold all but
// RDHP_CONNECTIONS_KEPT_FOR_BUDDIES of them (at most half of the peers are kept: a buddy at an
// address not yet known must still find one). Likely buddies take any free peer within their
// address's share, so that a flood from one of them leaves the others theirs. While datagrams
// keep arriving the host is serviced again at once, so a flood does not fill the socket's buffer
// and push a buddy's datagrams out.
//
// The registration datagram (user id and token, each a 16-bit little-endian length and the bytes)
// goes from a host's own UDP port to the central server's registration port, so that the server
// learns at which public address and port that host is seen; SendRDHPRegistrationPacketWork
// repeats it while the registration call runs, for at most a minute. The punch datagram ("DUMMY"
// and a zero byte) leaves the server host's port towards a buddy that wants to connect, so that
// the local address translator lets the buddy's packets in.

#include "network/BuddyProtocolServer.h"
#include "network/RDHPSocket.h"
#include "network/RemoteBackupServer.h"
#include "platform/Timer.h"
#include "runtime/WorkManager.h"
#include "supernode/RDHPRegistrationPackets.h"

#include <atomic>
#include <functional>
#include <map>
#include <set>
#include <string>

namespace Velmora {

inline constexpr char RDHP_PUNCH_DATAGRAM[6] = {'D', 'U', 'M', 'M', 'Y', '\0'};

// Exception "item is too long" for an item above 65535 bytes.
std::string makeRDHPRegistrationDatagram(const std::string& userId, const bytes& token);

// The host part of SUPERNODE_ADDRESS, which may carry a port.
std::string registrationHost();

// Waits between the datagrams of a burst; Thread::sleep unless a test listens.
using RDHPPause = std::function<void(uint32_t ms)>;

// One burst: three datagrams from the socket to registrationHost():RDHP_SUPERNODE_REG_PORT, each
// followed by a pause of 250 to 349 ms. The send's NetworkException ends the burst.
void sendRDHPRegistrationPackets(int udpSocket, const std::string& userId, const bytes& token,
                                 const RDHPPause& pause = {});

class RDHPServer : public virtual ServerObject, public RDHPPacketDispatcher {
public:
    // Binds the server host on bindAddress (empty: every local address) and port.
    // CannotBindToPortException; the address's lookup failure.
    RDHPServer(const UserKeys* user, const std::string& bindAddress, uint32_t port);
    ~RDHPServer() override;

    void startServer() override;
    void shutdown() override;
    // One punch datagram from the server host's port. NetworkException of the send.
    void punch(IPAddressAndPort address);

    // Sends the registration datagrams while active and for 60000 ms after it was made.
    class SendRDHPRegistrationPacketWork : public Work {
    public:
        SendRDHPRegistrationPacketWork(RDHPPacketDispatcher& host, std::string userId, bytes token,
                                       RDHPPause pause = {});
        void doWork() override;
        void deactivate() { active.store(false); }
        bool isActive() const { return active.load(); }

    private:
        RDHPPacketDispatcher& host;
        std::string userId;
        bytes token;
        RDHPPause pause;
        std::atomic<bool> active{true};
        Timer timer;
    };

    // The thread serving the peer's socket, 0 when none is recorded.
    uint32_t getServingThread(ENetPeerHandle* peer);

protected:
    const UserKeys* serverUser;

private:
    void forgetPeer(ENetPeerHandle* peer, bool warnWhenUnknown);
    // ENet's look at every received datagram, on the service thread inside enet_host_service:
    // 1 drops it.
    static int interceptDatagram(ENetHostHandle* host, void* event);
    bool takesConnectionRequest(uint32_t fromHost) const;
    void refreshLikelyHosts();

    // On the service thread only.
    std::set<uint32_t> likelyHosts; // IPv4, in network order as ENet keeps them
    Timer likelyHostsFresh{0};
    uint64_t datagramsSeen = 0;
    uint64_t requestsDropped = 0;
    Timer dropLog{0};

    Mutex peerThreadsMutex;
    std::map<ENetPeerHandle*, uint32_t> peerThreads;
    bool stopped = false;
};

// The buddy protocol served over RDHP.
class RDHPBackupServer : public RemoteBackupServer, public RDHPServer {
public:
    RDHPBackupServer(const UserKeys* user, const std::string& bindAddress, uint32_t port,
                     BuddyProtocolServer::Services services);
    ~RDHPBackupServer() override;

    void handleIncomingConnection(std::unique_ptr<Socket>& socket) override;
    // Exception "Not supported": nobody connects out through the server host.
    std::unique_ptr<Socket> createSocket(const std::string& peerId,
                                         const IPAddressMultiplePorts& address) override;
    BuddyProtocolServer& getProtocol() { return protocol; }

protected:
    bool admitsConnections() const override { return true; }

private:
    static BuddyProtocolServer::Services overRDHP(BuddyProtocolServer::Services services);
    BuddyProtocolServer protocol;
};

// The registration datagrams of the process's two hosts, for the central-server client.
class RDHPHostRegistrations : public RDHPRegistrationPackets {
public:
    RDHPHostRegistrations(RDHPPacketDispatcher* clientHost, RDHPPacketDispatcher* serverHost)
        : clientHost(clientHost), serverHost(serverHost) {}
    Work* createRegistrationPacketWork(const UniqueID& user, bool client, const bytes& token) override;
    void deactivate(Work* work) override;

private:
    RDHPPacketDispatcher* clientHost;
    RDHPPacketDispatcher* serverHost;
};

} // namespace Velmora
