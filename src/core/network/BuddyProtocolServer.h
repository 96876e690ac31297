#pragma once
// The server side of the buddy protocol: every handshaken connection from a buddy, whatever
// brought it, is served here on its own thread. Before every request the buddy proves its
// identity; then it may store chunks, get its chunks back, list or delete what is stored for it,
// hand a reverse connection over or ask for a relay. Every refusal closes the connection; only the
// refusals designed into the protocol (a chunk refused for lack of room, a chunk not held) are
// answered.
//
// A buddy holds at most MAX_INCOMING_CONNECTION_THREADS_PER_BUDDY connections, counted once the
// connection has proven it is that buddy: a stranger that only claims a buddy's id takes none of
// the buddy's places. A request names only the requesting buddy's own chunks and files.

#include "network/Socket.h"
#include "network/TCPRemoteBackupServer.h"
#include "platform/Mutex.h"
#include "streams/Bytes.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

namespace Velmora {

class LocationDirectory;
class ReceivedChunkRequests;
class UserKeys;

// What the server asks of the user's account: keys, permissions and the relay setting.
class BuddyServerAccount {
public:
    virtual ~BuddyServerAccount() = default;
    virtual const UserKeys& keys() = 0;
    virtual bool isBuddyAllowed(const UniqueID& buddy) = 0;
    virtual bool isBuddyBlocked(const UniqueID& buddy) = 0;
    // 0 off, 1 buddies only, 2 anyone.
    virtual uint32_t getProxyHostMode() = 0;
};

// Where a reverse connection waits for the side that asked for it (the holding pen of the TCP
// server). PoolException when the pen is full.
class ReverseConnectionPen {
public:
    virtual ~ReverseConnectionPen() = default;
    virtual void addReverseConnection(const bytes& token, std::unique_ptr<Socket> socket) = 0;
};

// The relay host: takes a connection that asked to be relayed. It counts the connection against
// its buddy once it has checked whom the connection belongs to.
class ProxyConnectHost {
public:
    virtual ~ProxyConnectHost() = default;
    virtual void proxyConnectResponse(std::unique_ptr<Socket> socket) = 0;
};

// A keep-alive during a long answer: sends the out-of-band ping when 10 s have passed.
class PingCallBack;

class BuddyProtocolServer {
public:
    struct Services {
        BuddyServerAccount* account = nullptr;
        ReceivedChunkRequests* archive = nullptr;
        LocationDirectory* locations = nullptr; // to mark a buddy that recovers for a cache refresh
        ReverseConnectionPen* reversePen = nullptr;
        ProxyConnectHost* proxyHost = nullptr;
        // Reverse connections and relays need TCP: an RDHP server serves neither.
        bool servesHandOvers = true;
    };
    explicit BuddyProtocolServer(Services services) : services(services) {}

    // Serves the connection until it ends; lets nothing out. Afterwards the socket is gone
    // (disconnected and deleted) unless a reverse connection or a relay took it over.
    // take hands a connection over for good (the server that accepted it then forgets it).
    using TakeSocket = std::function<std::unique_ptr<Socket>(std::unique_ptr<Socket>&)>;
    void handleIncomingConnection(std::unique_ptr<Socket>& socket, const TakeSocket& take = nullptr);

    void setGuestMode(bool guest) { guestMode.store(guest); }
    // Connections of the buddy being served now.
    uint32_t getConnectionCount(const std::string& buddy) const;

private:
    void serve(std::unique_ptr<Socket>& socket, const TakeSocket& take, bool& counted);
    void admit(Socket& socket, ControlType request, const std::string& id);
    void backupChunksResponse(Socket& socket, const std::string& id);
    void recoverChunksResponse(Socket& socket, const std::string& id);
    void listMyChunksResponse(Socket& socket, const std::string& id);
    void deleteFilesResponse(Socket& socket, const std::string& id);
    void deleteChunksResponse(Socket& socket, const std::string& id);
    void deleteAllChunksResponse(Socket& socket, const std::string& id);
    void connectionReverseResponse(std::unique_ptr<Socket> socket, const std::string& id);

    uint32_t countConnection(const std::string& id);
    void releaseConnection(const std::string& id);

    Services services;
    std::atomic<bool> guestMode{false};
    mutable Mutex countsMutex;
    std::map<std::string, uint32_t> connectionCounts;
    Mutex dataLossMutex;
    std::set<std::string> dataLossSuspects;
    // Bytes of chunks accepted by backup requests still being received, not yet in the archive's
    // totals: a request's room is judged with them counted, so that requests at once (two
    // connections of one buddy, or several buddies) never take together more than the room.
    Mutex promisedMutex;
    uint64_t promisedBytes = 0;
};

// The TCP backup server serving the buddy protocol.
class BuddyTCPServer : public TCPRemoteBackupServer {
public:
    BuddyTCPServer(const UserKeys* user, ServerPorts& ports, BuddyProtocolServer::Services services);
    ~BuddyTCPServer() override;
    void handleIncomingConnection(std::unique_ptr<Socket>& socket) override;
    BuddyProtocolServer& getProtocol() { return protocol; }

protected:
    bool admitsConnections() const override;

private:
    BuddyProtocolServer protocol;
};

} // namespace Velmora
