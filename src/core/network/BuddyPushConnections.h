#pragma once
// The buddy network's side of the central server's pushed activities: a punch from the RDHP
// server host, the connect-back of a reverse connection and the connection through a proxy buddy
// (each then served like an incoming connection by the TCP server), and the announcement of a
// relay this program is to host.

#include "network/MultiProtocolSocket.h"
#include "supernode/PushConnections.h"

#include <atomic>

namespace Velmora {

class BuddyServerAccount;
class BuddyTCPServer;
class ProxyConnectsHoldingPen;
class RDHPServer;
class UserKeys;

class BuddyPushConnections : public PushConnections {
public:
    struct Parts {
        const UserKeys* user = nullptr;
        BuddyServerAccount* account = nullptr;
        BuddyTCPServer* tcpServer = nullptr; // null: nothing to serve on
        RDHPServer* rdhpServer = nullptr;    // null: no punch
        ProxyConnectsHoldingPen* proxyPen = nullptr;
        ConnectServices connect;
    };
    explicit BuddyPushConnections(Parts parts) : parts(parts) {}

    void punch(const std::string& address, uint32_t port) override;
    void connectBackForReverseConnection(const UniqueID& buddy, const AddressEntry& address,
                                         const std::string& publicKey, const bytes& token) override;
    void connectThroughProxy(const UniqueID& sourceBuddy, const UniqueID& proxyBuddy,
                             const std::string& proxyBuddyPK, const AddressEntry& proxyBuddyAddress,
                             const bytes& token) override;
    void addHostProxyToken(const UniqueID& sender, const std::string& senderPK, const UniqueID& recv,
                           const std::string& recvPK, const bytes& token) override;

private:
    Parts parts;
};

} // namespace Velmora
