/*
 * Lends out authenticated connections to a peer and keeps the counts and progress figures that
 * others read about them. A request goes through _getConnection, which checks a socket out of the
 * pool, authenticates it and sends the control value; PooledConnection hands it back through
 * checkinSocket. The pool makes and ends sockets through createItem and destroyItem, which must
 * change the LAN and WAN counts in matching pairs. detailsMutex covers the peer's record, while
 * remoteObjectsGlobalMutex covers the counts and localAtCreation. A new key drops the pooled
 * sockets and schedules a ping.
 */
#include "network/RemoteObject.h"

#include "locations/PingRequests.h"
#include "network/Socket.h"
#include "platform/Conversions.h"
#include "platform/Logging.h"
#include "platform/Thread.h"
#include "runtime/XmlReader.h"
#include "runtime/XmlWriter.h"
#include "supernode/UserKeys.h"

#include <algorithm>
#include <cctype>
#include <memory>

namespace Velmora {

// The static is built once, on the first call, even when several threads arrive together, and this
// one mutex serves the pools of all peers.
Mutex& remoteObjectsGlobalMutex() {
    static Mutex mutex;
    return mutex;
}

// Times are in milliseconds. With min at 0 a pool may run empty, and isConnected then answers
// false until a connection is made.
PoolLimits remoteObjectPoolLimits() {
    PoolLimits limits;
    limits.min = 0;
    limits.hardLimit = 2;
    limits.softLimit = 1;
    limits.acquireTimeoutMs = 30000;
    limits.idleTimeoutMs = 120000;
    limits.testAgeMs = 15000;
    return limits;
}

namespace {

// The lambdas take unsigned char because std::isspace is undefined for negative char values.
std::string trimmed(const std::string& text) {
    auto first = std::find_if_not(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c); });
    auto last = std::find_if_not(text.rbegin(), text.rend(), [](unsigned char c) { return std::isspace(c); });
    // Text of nothing but white space ends here: first is end() and last.base() is begin(), a
    // reversed range the string constructor cannot take.
    if (first == text.end())
        return "";
    return std::string(first, last.base());
}

std::string withoutLineBreaks(std::string key) {
    key.erase(std::remove_if(key.begin(), key.end(), [](char c) { return c == '\r' || c == '\n'; }),
              key.end());
    return key;
}

// Leaves a count of 0 alone, since subtracting would wrap it to 4294967295. The test and the
// subtraction are separate steps, so the caller holds remoteObjectsGlobalMutex around both.
void decrement(std::atomic<uint32_t>& counter, const char* name) {
    if (counter.load() == 0) {
        LOG_WARNING(std::string("Can't decrement obj->") + name);
        return;
    }
    counter.fetch_sub(1);
}

} // namespace

// ---- pool ----

RemoteObjectSocketConnectionPool::RemoteObjectSocketConnectionPool(RemoteObject* owner, PoolLimits limits)
    : Pool<Socket>(limits), owner(owner) {}

// Both calls belong in this destructor: once the base class's destructor runs, the testItem and
// destroyItem overrides can no longer be reached and localAtCreation is gone.
RemoteObjectSocketConnectionPool::~RemoteObjectSocketConnectionPool() {
    stopBackgroundTesting();
    removeAllItems(-1);
}

// Connects before taking the global mutex, so a slow peer does not hold up the counts of the
// others. A socket is counted only once connected; when connect throws, the unique_ptr deletes it
// and no count has changed.
Socket* RemoteObjectSocketConnectionPool::createItem() {
    std::unique_ptr<Socket> socket = owner->getSocketFactory()->createSocket();
    owner->connecting.store(true);
    owner->connectingPercent.store(-1);
    try {
        ConnectingCallback progress(owner);
        socket->connect(&progress);
        const bool local = socket->isLocalNetwork();
        {
            FunctionMutexLock lock(remoteObjectsGlobalMutex());
            localAtCreation[socket.get()] = local;
            (local ? owner->currentLANCons : owner->currentWANCons).fetch_add(1);
        }
    } catch (...) {
        owner->connecting.store(false);
        throw;
    }
    owner->connecting.store(false);
    // Ownership leaves as a raw pointer here, and destroyItem takes it back into a unique_ptr.
    return socket.release();
}

void RemoteObjectSocketConnectionPool::destroyItem(Socket* socket) {
    std::unique_ptr<Socket> owned(socket);
    {
        FunctionMutexLock lock(remoteObjectsGlobalMutex());
        // The answer stored by createItem decides, so the count lowered is the one that was
        // raised, even if isLocalNetwork would now answer differently. The entry is erased because
        // a later socket can be allocated at the same address.
        auto known = localAtCreation.find(socket);
        const bool local = known != localAtCreation.end() ? known->second : socket->isLocalNetwork();
        if (known != localAtCreation.end())
            localAtCreation.erase(known);
        if (local)
            decrement(owner->currentLANCons, "currentLANCons");
        else
            decrement(owner->currentWANCons, "currentWANCons");
    }
    socket->disconnect(false);
}

bool RemoteObjectSocketConnectionPool::testItem(Socket* socket) {
    const std::string text = "Pinging socket for remote object " + owner->getUniqueID().toString() +
                             " (socket == " + std::to_string(reinterpret_cast<uintptr_t>(socket)) + "): ";
    if (!socket->isConnected())
        return false;
    // Only a NetworkException counts as a failed ping; other exceptions pass on to the pool.
    try {
        socket->sendPing();
    } catch (NetworkException&) {
        LOG_DEBUG(4, text + " Failed");
        return false;
    }
    LOG_DEBUG(5, text + " OK");
    return true;
}

void RemoteObjectSocketConnectionPool::checkin(Socket* socket) {
    if (!socket->isConnected()) {
        _removeItem(socket, true);
        return;
    }
    Pool<Socket>::checkin(socket);
}

// ---- progress ----

void ConnectingCallback::progress(const ActivityProgress& progress) {
    if (progress.total == 0) {
        owner->connectingPercent.store(0);
        return;
    }
    // Multiplying before dividing keeps the fraction: 50 of 200 gives 5000 / 200 = 25. A done
    // beyond total, such as 300 of 200, gives 150 and is cut to 100.
    int64_t percent = static_cast<int64_t>(progress.done) * 100 / static_cast<int64_t>(progress.total);
    owner->connectingPercent.store(static_cast<int32_t>(std::clamp<int64_t>(percent, 0, 100)));
}

void ConnectingCallback::progressUnknown() {
    owner->connectingPercent.store(-1);
}

void PooledConnection::release() {
    // Emptying the member first turns a second call into a no-op, as when the destructor follows
    // an explicit release.
    Socket* held = std::exchange(socket, nullptr);
    if (!held)
        return;
    // Closing it first makes the pool's checkin find it disconnected and remove it instead of
    // lending it again.
    if (broken)
        held->disconnect(false);
    owner->checkinSocket(held);
}

// ---- remote object ----

RemoteObject::RemoteObject(const UserKeys* user) : user(user) {}

RemoteObject::RemoteObject(const RemoteObjectDetails& details, const UserKeys* user)
    : details(details), user(user) {}

bool RemoteObject::isConnected() {
    return getSocketPool()->getItemCount() != 0;
}

// This getter and those below return copies made under the lock. Two calls in a row can fall on
// either side of an update, so fields that must match each other come from one getDetails call.
IPAddressMultiplePorts RemoteObject::getAddress() const {
    FunctionMutexLock lock(detailsMutex);
    return details.address;
}

IPAddressesAndPorts RemoteObject::getLocalAddress() const {
    FunctionMutexLock lock(detailsMutex);
    return details.localAddress;
}

IPAddressAndPort RemoteObject::getRDHPAddress() const {
    FunctionMutexLock lock(detailsMutex);
    return details.rdhpServerAddress;
}

std::string RemoteObject::getSpareField1() const {
    FunctionMutexLock lock(detailsMutex);
    return details.spareField1;
}

UniqueID RemoteObject::getUniqueID() const {
    FunctionMutexLock lock(detailsMutex);
    return details.id;
}

std::string RemoteObject::getPublicKey() const {
    FunctionMutexLock lock(detailsMutex);
    return details.getPublicKey();
}

RemoteObjectDetails RemoteObject::getDetails() const {
    FunctionMutexLock lock(detailsMutex);
    return details;
}

Socket* RemoteObject::_getConnection(ControlType controlType, bool waitForTest) {
    // Waits while testConnection opens the first connection, so that this request can reuse it
    // once it is back in the pool.
    if (waitForTest) {
        while (connectTestInProgress.load())
            Thread::sleep(10);
    }
    const std::string key = trimmed(getPublicKey());
    if (key.empty())
        THROW_EXCEPTION(NetworkException("Public key hasn't been synced yet for buddy " +
                                         getUniqueID().toString() + " - cannot connect"));
    RemoteObjectSocketConnectionPool* pool = getSocketPool();
    Socket* socket = nullptr;
    try {
        socket = pool->checkout();
        // Runs at every checkout, for a reused socket as well as a new one.
        socket->authenticateInitiate(key, user->getPrivateKey(), true, true);
        if (!socket->isAuthenticated())
            THROW_EXCEPTION(Exception("Assertion failed."));
        socket->sendControlType(controlType);
        return socket;
    } catch (PoolException& e) {
        const std::string text = "Timed out getting connection from pool: " + e.getMessage();
        LOG_WARNING(text);
        THROW_EXCEPTION(NetworkException(text));
    } catch (Exception& e) {
        // socket is still null when checkout itself threw, and then there is nothing to remove.
        if (socket) {
            LOG_DEBUG(3, "Error occurred after checkout in socket - removing socket: " + e.getMessage());
            pool->destroyNow(socket);
        }
        throw;
    } catch (ThreadInterruptedException&) {
        // A socket half-way through an exchange cannot be lent again.
        if (socket)
            pool->destroyNow(socket);
        throw;
    }
}

// Raises the flag only when the pool is empty, and ClearFlag lowers it on every way out, but only
// if this call raised it.
void RemoteObject::testConnection() {
    struct ClearFlag {
        std::atomic<bool>& flag;
        bool set;
        ~ClearFlag() {
            if (set)
                flag.store(false);
        }
    } clear{connectTestInProgress, false};
    if (getSocketPool()->getItemCount() == 0) {
        connectTestInProgress.store(true);
        clear.set = true;
    }
    // Must pass false for waitForTest: with true, this thread would wait for the flag it has just
    // raised itself.
    PooledConnection connection(_getConnection(ControlType::KEEP_ALIVE, false), this);
    connection.broken = false;
    connection.release();
}

void RemoteObject::checkinSocket(Socket* socket) {
    getSocketPool()->checkin(socket);
}

void RemoteObject::updateDetails(const IPAddressMultiplePorts& address,
                                 const IPAddressesAndPorts& localAddress,
                                 const IPAddressAndPort& rdhpServerAddress, bool pingIfChanged) {
    bool changed;
    UniqueID id;
    {
        FunctionMutexLock lock(detailsMutex);
        changed = !(address == details.address) || !(localAddress == details.localAddress) ||
                  !(rdhpServerAddress == details.rdhpServerAddress);
        details.address = address;
        details.localAddress = localAddress;
        details.rdhpServerAddress = rdhpServerAddress;
        // The id is copied under the lock so that the ping can be scheduled after it is released.
        id = details.id;
    }
    if (changed && pingIfChanged) {
        LOG_DEBUG(4,
                  "The addresses for buddy " + id.toString() + " appear to have changed - scheduling ping");
        schedulePing(id);
    }
}

void RemoteObject::setPublicKey(const std::string& key) {
    {
        FunctionMutexLock lock(detailsMutex);
        // The stored key has no CR or LF, so the new one is stripped before comparing: "AB\r\nCD"
        // equals a stored "ABCD" and keeps the connections.
        if (withoutLineBreaks(key) == details.getPublicKey())
            return;
        details.setPublicKey(key);
    }
    // Called outside the block above because resetSockets takes detailsMutex itself through
    // getUniqueID.
    resetSockets();
}

void RemoteObject::resetSockets() {
    const UniqueID id = getUniqueID();
    LOG_DEBUG(2, "Resetting object's sockets " + id.toString());
    // The old sockets go first, so the ping cannot pick up a free one made under the old key.
    getSocketPool()->removeAllItems(-1);
    schedulePing(id);
}

void RemoteObject::serialiseRemoteObject(xmlw::XmlStream& x) const {
    x << xmlw::tag("RemoteObject");
    // Writes from a copy, so the mutex is not held during output.
    getDetails().serialise(x);
    x << xmlw::endtag();
}

bool RemoteObject::deSerialiseRemoteObject(XmlReader* reader) {
    XMLNodeOrElement* element = reader->peekAtTopNodeOrElement();
    if (!element || element->name != "RemoteObject")
        return false;
    reader->nextElement();
    // Starts from the current record, so optional attributes absent from the XML keep their
    // present values.
    RemoteObjectDetails read = getDetails();
    read.deSerialise(reader);
    FunctionMutexLock lock(detailsMutex);
    details = read;
    return true;
}

} // namespace Velmora
