#include "network/ServerObject.h"

#include "network/Socket.h"
#include "runtime/Exceptions.h"
#include "runtime/Logging.h"
#include "runtime/Settings.h"
#include "runtime/Thread.h"
#include "runtime/Timer.h"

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

uint32_t ServerObject::startConnectionThread(Socket* socket, IPAddressAndPort peerAddress) {
    try {
        FunctionMutexLock lock(mutex);
        if (stopping.load())
            throw ThreadInterruptedException();
        // The places are taken here, on the accepting thread, so that a burst of connections
        // finds them counted.
        const size_t admittedCount = activeSockets.size() - handshaking.size();
        if (admittedCount > static_cast<size_t>(std::max(0, MAX_INCOMING_CONNECTION_THREADS))) {
            LOG_WARNING("Exceeded maximum limit of incoming connections - aborting");
            throw ThreadInterruptedException();
        }
        // 0 or less: no cap, no deadline (as a receive time-out of 0 waits without limit).
        if (MAX_HANDSHAKING_CONNECTIONS > 0 &&
            handshaking.size() >= static_cast<size_t>(MAX_HANDSHAKING_CONNECTIONS)) {
            LOG_WARNING("Too many connections still in their handshake - refusing one from " +
                        peerAddress.address);
            throw ThreadInterruptedException();
        }
        const auto sameAddress =
            std::count_if(handshaking.begin(), handshaking.end(),
                          [&](const auto& entry) { return entry.second == peerAddress.address; });
        if (MAX_HANDSHAKING_CONNECTIONS_PER_ADDRESS > 0 &&
            sameAddress >= MAX_HANDSHAKING_CONNECTIONS_PER_ADDRESS) {
            LOG_WARNING("Too many connections from " + peerAddress.address +
                        " still in their handshake - refusing one");
            throw ThreadInterruptedException();
        }
        if (HANDSHAKE_TIMEOUT_MS > 0)
            socket->setHandshakeDeadline(static_cast<uint64_t>(HANDSHAKE_TIMEOUT_MS));
        socket->setOnAdmitted([this, socket] { admit(socket); });
        activeSockets.insert(socket);
        handshaking.emplace(socket, peerAddress.address);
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
}

// On the connection's thread: the connection leaves the handshake's places for an admitted one,
// when one is left (as at the accept, a connection that finds MAX_INCOMING_CONNECTION_THREADS
// admitted ones is still served).
void ServerObject::admit(Socket* socket) {
    FunctionMutexLock lock(mutex);
    if (handshaking.erase(socket) == 0)
        return;
    const size_t others = activeSockets.size() - handshaking.size() - 1;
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
