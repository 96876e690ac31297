#pragma once
// A peer reached over the network: its details, a small pool of open, authenticated connections
// to it, and what the rest of the program reads of it (connected or not, a connection attempt
// running and how far it got, local network or Internet).
//
// Every request to the peer checks a connection out of the pool (at most 2 connections, 30 s to
// acquire one), proves this user's identity and checks the peer's, sends the request's control
// value, and gives the connection back when the request is done, or closes it when the request
// failed half-way. Idle connections are pinged by the pool's background test.

#include "network/MultiProtocolSocket.h"
#include "network/RemoteObjectDetails.h"
#include "network/SocketFactory.h"
#include "platform/Mutex.h"
#include "runtime/Pool.h"
#include "streams/ControlType.h"
#include "streams/ProgressCallback.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <string>

namespace Velmora {

class RemoteObject;
class Socket;
class UserKeys;

// The limits every peer's pool runs with.
PoolLimits remoteObjectPoolLimits();
inline constexpr uint32_t REMOTE_OBJECT_POOL_TEST_PERIOD_MS = 5000;

class RemoteObjectSocketConnectionPool : public Pool<Socket> {
public:
    RemoteObjectSocketConnectionPool(RemoteObject* owner, PoolLimits limits = remoteObjectPoolLimits());
    // Stops the background test, then destroys every free socket; the owner destroys the pool only
    // when no connection is checked out.
    ~RemoteObjectSocketConnectionPool() override;

    // A socket found disconnected is destroyed at once instead of being kept.
    void checkin(Socket* socket) override;
    // Forced removal: out of the pool and destroyed, checked out or not.
    void destroyNow(Socket* socket) { _removeItem(socket, true); }

protected:
    Socket* createItem() override;
    void destroyItem(Socket* socket) override;
    bool testItem(Socket* socket) override;

private:
    RemoteObject* owner;
    // Whether each socket counted as on the local network when it was made, so that its
    // destruction corrects the same counter.
    std::map<Socket*, bool> localAtCreation;
};

// Reports a connection attempt's progress into the peer's connectingPercent.
class ConnectingCallback : public ProgressCallback {
public:
    explicit ConnectingCallback(RemoteObject* owner) : owner(owner) {}
    void progress(const ActivityProgress& progress) override;
    void progressUnknown() override;

private:
    RemoteObject* owner;
};

// A connection of one request. broken stays true until the request's exchange with the peer has
// completed; release (also at the end of the scope) gives a whole connection back and closes a
// broken one without notice to the peer, after which the pool destroys it.
struct PooledConnection {
    PooledConnection() = default;
    PooledConnection(Socket* socket, RemoteObject* owner) : socket(socket), owner(owner) {}
    ~PooledConnection() { release(); }
    PooledConnection(const PooledConnection&) = delete;
    PooledConnection& operator=(const PooledConnection&) = delete;
    void release();

    bool broken = true;
    Socket* socket = nullptr;
    RemoteObject* owner = nullptr;
};

class RemoteObject : public BuddyAddresses {
public:
    explicit RemoteObject(const UserKeys* user);
    RemoteObject(const RemoteObjectDetails& details, const UserKeys* user);
    ~RemoteObject() override = default;
    RemoteObject(const RemoteObject&) = delete;
    RemoteObject& operator=(const RemoteObject&) = delete;

    // Whether the pool holds a socket (a checked-out one counts).
    virtual bool isConnected();
    virtual ISocketFactory* getSocketFactory() = 0;
    virtual RemoteObjectSocketConnectionPool* getSocketPool() = 0;

    IPAddressMultiplePorts getAddress() const override;
    IPAddressesAndPorts getLocalAddress() const override;
    IPAddressAndPort getRDHPAddress() const override;
    std::string getBuddyId() const override { return getUniqueID().toString(); }
    std::string getSpareField1() const;
    UniqueID getUniqueID() const;
    std::string getPublicKey() const;
    // A copy of the whole record.
    RemoteObjectDetails getDetails() const;

    // Some connections, all of them on the local network.
    bool isConnectedOnLANOnly() const { return currentLANCons.load() > 0 && currentWANCons.load() == 0; }

    // A pooled, authenticated connection on which controlType has been sent; the caller gives it
    // back through a PooledConnection. NetworkException when none can be had.
    Socket* getConnection(ControlType controlType) { return _getConnection(controlType, true); }
    // Takes one connection (a keep-alive request) and gives it back: the ping of the peer.
    void testConnection();
    void checkinSocket(Socket* socket);

    // Stores the three addresses; when they changed and pingIfChanged, schedules a ping.
    void updateDetails(const IPAddressMultiplePorts& address, const IPAddressesAndPorts& localAddress,
                       const IPAddressAndPort& rdhpServerAddress, bool pingIfChanged);
    // A different key (CR and LF do not count) is stored and the connections made under the old
    // one are dropped.
    void setPublicKey(const std::string& key);
    // Every connection goes: free ones now, checked-out ones when they come back; then a ping.
    void resetSockets();

    // The "RemoteObject" element around the details element.
    void serialiseRemoteObject(xmlw::XmlStream& x) const;
    bool deSerialiseRemoteObject(XmlReader* reader);

    // Shared with the connecting thread and read by others without a lock.
    std::atomic<bool> connecting{false};
    std::atomic<int32_t> connectingPercent{-1};
    std::atomic<uint32_t> currentLANCons{0};
    std::atomic<uint32_t> currentWANCons{0};
    std::atomic<bool> connectTestInProgress{false};

protected:
    Socket* _getConnection(ControlType controlType, bool waitForTest);
    // For the concrete peer's own updates of the record (space figures, versions, e-mail).
    template <class F> void changeDetails(F change) {
        FunctionMutexLock lock(detailsMutex);
        change(details);
    }
    const UserKeys* getUser() const { return user; }

private:
    // The record is read by connecting threads while the central server's updates change it.
    mutable Mutex detailsMutex;
    RemoteObjectDetails details;
    const UserKeys* user;
};

// Held around every change of any peer's LAN and WAN counts, after the pool's own mutex.
Mutex& remoteObjectsGlobalMutex();

} // namespace Velmora
