#include "network/ServerObject.h"

#include "network/Socket.h"
#include "platform/Conversions.h"
#include "platform/Exceptions.h"
#include "platform/Logging.h"
#include "platform/Settings.h"
#include "platform/Thread.h"
#include "platform/Timer.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace Velmora {

void ServerObject::threadStarter() {
    initialised.store(false);
    serverThreadId.store(
        Thread::startThread([this] { serverThread(this); }, PRIORITY_NORMAL, "ServerThread"));
    Timer limit(5000);
    while (!initialised.load()) {
        if (limit.isDone()) {
            LOG_WARNING("Child didn't registe self as initialised after 5 seconds - giving up waiting");
            return;
        }
        Thread::sleep(5);
    }
}

void ServerObject::serverThread(ServerObject* server) {
    LOG_DEBUG(4, "In ServerObject::threadStarter()");
    try {
        server->startServer();
    } catch (NetworkException& e) {
        LOG_WARNING_EX("Caught NetworkException in ServerObject::thread() - process will continue", e);
    }
}

size_t ServerObject::getActiveSocketCount() const {
    FunctionMutexLock lock(mutex);
    return activeSockets.size();
}

size_t ServerObject::getHandshakingCount() const {
    FunctionMutexLock lock(mutex);
    return handshaking.size();
}

size_t ServerObject::getLikelyBuddyHandshakingCount() const {
    FunctionMutexLock lock(mutex);
    return static_cast<size_t>(std::count_if(handshaking.begin(), handshaking.end(),
                                             [](const auto& entry) { return entry.second.likely; }));
}

size_t ServerObject::getEvictedCount() const {
    FunctionMutexLock lock(mutex);
    return evicted.size();
}

void ServerObject::setLikelyBuddies(std::shared_ptr<LikelyBuddies> addresses) {
    if (addresses)
        likelyBuddies = std::move(addresses);
}

void ServerObject::refused(const std::string& why) {
    ++refusalsUnlogged;
    if (!refusalLog.isDone())
        return;
    LOG_WARNING(why + (refusalsUnlogged > 1
                           ? " (" + std::to_string(refusalsUnlogged) + " refused since the last such line)"
                           : std::string()));
    refusalsUnlogged = 0;
    refusalLog = Timer(1000);
}

bool ServerObject::findPlace(const std::string& address, bool likely, Socket*& makesRoom) const {
    makesRoom = nullptr;
    // The connections of the same set of places, by address: how many and the oldest.
    std::map<std::string, std::pair<size_t, const std::pair<Socket* const, Handshake>*>> byAddress;
    size_t inSet = 0;
    // Of the newcomer's address: the oldest that has not yet spoken the protocol's first words.
    const std::pair<Socket* const, Handshake>* oldestSilent = nullptr;
    for (const auto& entry : handshaking) {
        if (entry.second.likely != likely)
            continue;
        ++inSet;
        auto& [count, oldest] = byAddress[entry.second.address];
        ++count;
        if (!oldest || entry.second.order < oldest->second.order)
            oldest = &entry;
        if (entry.second.address == address && !entry.second.spoke &&
            (!oldestSilent || entry.second.order < oldestSilent->second.order))
            oldestSilent = &entry;
    }
    const auto own = byAddress.find(address);
    const size_t ownCount = own == byAddress.end() ? 0 : own->second.first;
    if (MAX_HANDSHAKING_CONNECTIONS_PER_ADDRESS > 0 &&
        ownCount >= static_cast<size_t>(MAX_HANDSHAKING_CONNECTIONS_PER_ADDRESS)) {
        // The address's share is held: one of its connections still in its handshake gives its
        // place to the newcomer, so that whoever shares a buddy's address (the same NAT) and
        // holds its places without ever proving anything cannot keep the buddy out. The oldest
        // that has not even spoken the protocol's first words goes first: connections opened
        // again and again, saying nothing, then never take the place of a buddy's that is under
        // way; failing such, the oldest.
        makesRoom = (oldestSilent ? oldestSilent : own->second.second)->first;
        return true;
    }
    if (inSet < static_cast<size_t>(MAX_HANDSHAKING_CONNECTIONS))
        return true;
    // All held: the address holding the most gives its oldest place, when it holds at least two
    // more than the newcomer's address (so that giving it evens the share instead of swapping it).
    const std::pair<Socket* const, Handshake>* victim = nullptr;
    size_t most = 0;
    for (const auto& [other, held] : byAddress) {
        if (held.first > most ||
            (held.first == most && victim && held.second->second.order < victim->second.order)) {
            most = held.first;
            victim = held.second;
        }
    }
    if (!victim || most < ownCount + 2)
        return false;
    makesRoom = victim->first;
    return true;
}

uint32_t ServerObject::startConnectionThread(Socket* socket, IPAddressAndPort peerAddress) {
    try {
        // Read before the lock: the central server's records have locks of their own.
        const bool likely = likelyBuddies->isLikely(peerAddress.address);
        FunctionMutexLock lock(mutex);
        if (stopping.load())
            throw ThreadInterruptedException();
        // The places are taken here, on the accepting thread, so that a burst of connections
        // finds them counted.
        const size_t admittedCount = activeSockets.size() - handshaking.size() - evicted.size();
        if (admittedCount > static_cast<size_t>(std::max(0, MAX_INCOMING_CONNECTION_THREADS))) {
            LOG_WARNING("Exceeded maximum limit of incoming connections - aborting");
            throw ThreadInterruptedException();
        }
        // 0 or less: no cap, no deadline (as a receive time-out of 0 waits without limit).
        if (MAX_HANDSHAKING_CONNECTIONS > 0) {
            Socket* makesRoom = nullptr;
            if (!findPlace(peerAddress.address, likely, makesRoom)) {
                refused(std::string("Too many connections still in their handshake - refusing one from ") +
                        (likely ? "the likely buddy address " : "") + peerAddress.address);
                throw ThreadInterruptedException();
            }
            if (makesRoom) {
                // Its thread fails out of its wait and closes it; it holds no place from now on.
                LOG_DEBUG(4, "A connection from " + handshaking.at(makesRoom).address +
                                 " still in its handshake makes room for one from " + peerAddress.address);
                handshaking.erase(makesRoom);
                evicted.insert(makesRoom);
                makesRoom->wake();
            }
        }
        if (HANDSHAKE_TIMEOUT_MS > 0)
            socket->setHandshakeDeadline(static_cast<uint64_t>(HANDSHAKE_TIMEOUT_MS));
        socket->setOnAdmitted([this, socket] { admit(socket); });
        activeSockets.insert(socket);
        handshaking.emplace(socket, Handshake{peerAddress.address, likely, ++accepted});
        runningConnections.fetch_add(1);
        try {
            uint32_t id = Thread::startThread(
                [this, socket, peerAddress] { serveConnection(socket, peerAddress); }, PRIORITY_NORMAL, "");
            connectionThreads.insert(id);
            return id;
        } catch (...) {
            runningConnections.fetch_sub(1);
            activeSockets.erase(socket);
            handshaking.erase(socket);
            throw;
        }
    } catch (...) {
        // Refused, or no thread could be had: the socket is closed and freed here either way.
        socket->disconnect(false);
        delete socket;
        throw;
    }
}

void ServerObject::forget(Socket* socket) {
    FunctionMutexLock lock(mutex);
    activeSockets.erase(socket);
    handshaking.erase(socket);
    evicted.erase(socket);
}

// On the connection's thread: the connection leaves the handshake's places for an admitted one,
// when one is left (as at the accept, a connection that finds MAX_INCOMING_CONNECTION_THREADS
// admitted ones is still served). A buddy proven here is likely at this address from now on.
void ServerObject::admit(Socket* socket) {
    FunctionMutexLock lock(mutex);
    if (evicted.count(socket) != 0)
        THROW_EXCEPTION(NetworkException("The connection made room for another in its handshake"));
    auto found = handshaking.find(socket);
    if (found == handshaking.end())
        return;
    if (admitsConnections())
        likelyBuddies->seenAt(socket->getRemoteID(), found->second.address);
    handshaking.erase(found);
    const size_t others = activeSockets.size() - handshaking.size() - evicted.size() - 1;
    if (others > static_cast<size_t>(std::max(0, MAX_INCOMING_CONNECTION_THREADS))) {
        LOG_WARNING("Exceeded maximum limit of incoming connections - aborting");
        THROW_EXCEPTION(NetworkException("Exceeded maximum limit of incoming connections"));
    }
}

std::unique_ptr<Socket> ServerObject::takeSocket(std::unique_ptr<Socket>& socket) {
    socket->leaveHandshake();
    forget(socket.get());
    return std::move(socket);
}

void ServerObject::serveConnection(Socket* rawSocket, IPAddressAndPort peerAddress) {
    std::unique_ptr<Socket> socket(rawSocket);
    // Every path ends here: the socket leaves the set before it is deleted, so shutdown never
    // wakes a deleted socket, and the count tells shutdown that this thread is done with us.
    struct Finish {
        ServerObject* server;
        std::unique_ptr<Socket>& socket;
        ~Finish() {
            if (socket)
                server->forget(socket.get());
            socket.reset();
            {
                FunctionMutexLock lock(server->mutex);
                server->connectionThreads.erase(Thread::getCurrentThreadID());
            }
            server->runningConnections.fetch_sub(1);
        }
    } finish{this, socket};
    {
        FunctionMutexLock lock(mutex);
        if (stopping.load())
            return;
    }
    try {
        socket->acceptConnection(peerAddress);
        {
            FunctionMutexLock lock(mutex);
            if (auto found = handshaking.find(socket.get()); found != handshaking.end())
                found->second.spoke = true;
        }
        if (!admitsConnections())
            socket->admitted();
    } catch (Exception& e) {
        LOG_WARNING_EX("Failed to handshake with incoming connection", e);
        return;
    }
    LOG_DEBUG(5, "SERVER: Passing connection to server");
    try {
        handleIncomingConnection(socket);
    } catch (NetworkException&) {
        throw;
    } catch (Exception& e) {
        // One peer's request must not end the program: the thread registry ends the process
        // on any exception but a network failure.
        LOG_WARNING_EX("Caught exception while serving incoming connection", e);
    }
}

void ServerObject::stopConnectionThreads() {
    {
        FunctionMutexLock lock(mutex);
        stopping.store(true);
        for (Socket* socket : activeSockets)
            socket->wake();
        for (uint32_t id : connectionThreads)
            Thread::interrupt(id);
    }
    while (runningConnections.load() > 0) {
        {
            // A thread registered after the first pass, or a socket added since, is woken too.
            FunctionMutexLock lock(mutex);
            for (Socket* socket : activeSockets)
                socket->wake();
            for (uint32_t id : connectionThreads)
                if (Thread::isRegistered(id))
                    Thread::interrupt(id);
        }
        Thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

} // namespace Velmora
