#pragma once
// The connection this program opens to a buddy for the buddy protocol. Its connect tries every
// way to reach the buddy in a fixed order and keeps the first that works: direct TCP to the
// buddy's local and public addresses, a reverse connection that the central server asks the
// buddy to open to this program's server, RDHP hole punching, and a connection relayed by a third
// buddy. Each way can be switched off by a setting; before the indirect ways the central server
// may be asked whether the buddy is online at all. The session with the buddy then runs over the
// winning connection; through a relaying buddy it is always encrypted.

#include "network/PeerAddresses.h"
#include "network/PeerBrokering.h"
#include "network/SocketFactory.h"
#include "network/WrapperSocket.h"
#include "platform/Constants.h"
#include "runtime/WorkManager.h"

#include <memory>
#include <string>

namespace Velmora {

class BandwidthMeasure;

// What the connect needs to know of the buddy (the buddy's remote object holds it).
class BuddyAddresses {
public:
    virtual ~BuddyAddresses() = default;
    virtual std::string getBuddyId() const = 0;
    virtual IPAddressesAndPorts getLocalAddress() const = 0;
    virtual IPAddressMultiplePorts getAddress() const = 0;
    virtual IPAddressAndPort getRDHPAddress() const = 0;
};

// The hand-over of a reverse connection: the buddy's connection that arrives at this program's
// TCP server carrying the token, already handshaken there; null when none came in time.
class ReverseConnectionWaiter {
public:
    virtual ~ReverseConnectionWaiter() = default;
    virtual std::unique_ptr<Socket> waitForReverseConnection(const bytes& token, uint32_t timeoutMs) = 0;
};

// Makes the RDHP socket to a buddy (not connected).
class RDHPSocketMaker {
public:
    virtual ~RDHPSocketMaker() = default;
    virtual std::unique_ptr<Socket> createRDHPSocket(const UserKeys* user, const std::string& buddyId,
                                                     const IPAddressAndPort& rdhpAddress) = 0;
};

// The program's parts the indirect ways use; a null part switches its way off.
struct ConnectServices {
    PeerBrokering* broker = nullptr;
    ReverseConnectionWaiter* reverse = nullptr;
    RDHPSocketMaker* rdhp = nullptr;
    WorkManager* work = nullptr; // where proxy results are reported from
};

enum ConnectMethod : int32_t { LOCAL = 0, PUBLIC = 1, CONNECTION_REVERSE = 2, RDHP = 3, PROXY_CONNECT = 4 };
// "local", "public", "connectionReverse", "RDHP", "ProxyConnect", else "Unknown".
std::string connectMethodName(int32_t method);

class MultiProtocolSocket : public WrapperSocket {
public:
    MultiProtocolSocket(const UserKeys* user, const BuddyAddresses& buddy, ConnectServices services);

    void connectTransport(ProgressCallback* progress) override;
    std::unique_ptr<Socket> connectChild(ProgressCallback* progress) override;

private:
    std::unique_ptr<Socket> asyncTCPConnect();
    void checkOnline();
    std::unique_ptr<Socket> makeSocket(int32_t method);

    const BuddyAddresses& buddy;
    ConnectServices services;
};

class MultiProtocolSocketFactory : public ISocketFactory {
public:
    MultiProtocolSocketFactory(const UserKeys* user, const BuddyAddresses& buddy, ConnectServices services)
        : user(user), buddy(buddy), services(services) {}
    std::unique_ptr<Socket> createSocket() override {
        return std::make_unique<MultiProtocolSocket>(user, buddy, services);
    }

private:
    const UserKeys* user;
    const BuddyAddresses& buddy;
    ConnectServices services;
};

class TCPPublicReverseConnectionSocket : public WrapperSocket {
public:
    TCPPublicReverseConnectionSocket(const UserKeys* user, std::string peerId, ConnectServices services)
        : WrapperSocket(user, std::move(peerId)), services(services) {}
    std::unique_ptr<Socket> connectChild(ProgressCallback* progress) override;

private:
    ConnectServices services;
};

class TCPProxySocket : public WrapperSocket {
public:
    TCPProxySocket(const UserKeys* user, std::string peerId, ConnectServices services)
        : WrapperSocket(user, std::move(peerId)), services(services) {}
    bool isViaProxy() override { return true; }
    std::unique_ptr<Socket> connectChild(ProgressCallback* progress) override;

    // The answering side takes its proxy and token from the central server's request.
    void setAnswering(const PeerBrokering::ProxyOffer& offer);

private:
    void reportResult(bool success);

    ConnectServices services;
    bool initiator = true;
    PeerBrokering::ProxyOffer offer;
};

// Reports a proxied connection's result to the central server, later, in the central-server
// work group.
class ReportTCPProxyConnectResultWork : public Work {
public:
    ReportTCPProxyConnectResultWork(PeerBrokering& broker, UniqueID proxyId, bytes token, bool success)
        : broker(broker), proxyId(std::move(proxyId)), token(std::move(token)), success(success) {}
    void doWork() override;

private:
    PeerBrokering& broker;
    UniqueID proxyId;
    bytes token;
    bool success;
};

// Copies the bytes of a proxied connection both ways between two TCP connections until either
// ends or neither has sent anything for PROXY_RELAY_IDLE_TIMEOUT_MS; it ends only by exception.
// Each block is counted on meter and on the program's upload and download meters, when given.
[[noreturn]] void relayProxyTraffic(Socket* first, Socket* second, BandwidthMeasure* meter,
                                    BandwidthMeasure* upload = nullptr, BandwidthMeasure* download = nullptr);

} // namespace Velmora
