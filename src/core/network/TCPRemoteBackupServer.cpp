#include "network/TCPRemoteBackupServer.h"

#include "network/ServerPorts.h"
#include "network/TCPMultiAddressSocket.h"
#include "network/TCPSocket.h"
#include "platform/Conversions.h"
#include "platform/Exceptions.h"
#include "platform/Logging.h"
#include "platform/Thread.h"

#include <cerrno>

namespace Velmora {

namespace {

const char* const SERVER_NAME = "TCP_BACKUP_SERVER";

// The wait for a connection ends at once at a connection or at the thread's interruption, so an
// idle listener needs no short rounds; the limit only bounds one round.
constexpr uint32_t ACCEPT_WAIT_MS = 60000;

// Errors of accept that belong to one pending connection or to a passing shortage of
// descriptors or memory; the listener itself is fine and the next round may succeed.
bool isPassingAcceptError(int error) {
    switch (error) {
    case ECONNABORTED:
    case EPROTO:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETDOWN:
    case ENETUNREACH:
    case ETIMEDOUT:
    case EPERM:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
        return true;
    default:
        return false;
    }
}

} // namespace

TCPRemoteBackupServer::TCPRemoteBackupServer(const UserKeys* user, ServerPorts& ports)
    : RemoteBackupServer(user) {
    std::vector<uint32_t> failed;
    const std::string bindAddress = ports.getBindAddress();
    try {
        for (uint32_t port : ports.getTCPPortsToBind()) {
            if (port > MAX_PORT_NUMBER) {
                LOG_WARNING("Port out of range: " + uitos(port));
                failed.push_back(port);
                continue;
            }
            try {
                Platform::SocketHandle socket = Platform::createBoundTCPSocket(port, bindAddress);
                try {
                    Platform::tcpListen(socket);
                } catch (...) {
                    Platform::closeSocket(socket);
                    throw;
                }
                listening.push_back(socket);
                if (port == 0)
                    ports.setPickedPort(Platform::getBoundPort(socket));
            } catch (CannotBindToPortException&) {
                failed.push_back(port);
            }
        }
        if (!failed.empty())
            ports.setBoundTCPPorts(failed);
    } catch (...) {
        for (Platform::SocketHandle socket : listening)
            Platform::closeSocket(socket);
        listening.clear();
        throw;
    }
}

TCPRemoteBackupServer::~TCPRemoteBackupServer() {
    if (!closed)
        shutdown();
}

std::vector<uint32_t> TCPRemoteBackupServer::getListeningPorts() const {
    std::vector<uint32_t> ports;
    for (Platform::SocketHandle socket : listening)
        ports.push_back(Platform::getBoundPort(socket));
    return ports;
}

void TCPRemoteBackupServer::startServer() {
    LOG_DEBUG(4, "SERVER: Starting backup server thread");
    markInitialised();
    const std::vector<Platform::SocketHandle> sockets = listening;
    for (;;) {
        try {
            Thread::checkInterrupted();
            // Every connection waiting is taken at once, and the loop then waits for the next one
            // on all listeners together: a fixed pause between rounds let a few connections a
            // second in, so a flood of strangers kept a buddy's connection waiting behind it.
            bool acceptedAny = false;
            for (Platform::SocketHandle listener : sockets) {
                Platform::SocketHandle accepted = Platform::INVALID_SOCKET_HANDLE;
                std::string peerAddress;
                uint32_t peerPort = 0;
                if (!Platform::tcpAccept(listener, accepted, &peerAddress, &peerPort))
                    continue;
                acceptedAny = true;
                LOG_DEBUG(4, std::string(SERVER_NAME) + ": Accepted incoming TCP connection from " +
                                 peerAddress + ":" + uitos(peerPort));
                try {
                    startConnectionThread(new TCPSocket(user, accepted, peerPort),
                                          IPAddressAndPort(peerAddress, peerPort));
                } catch (ThreadInterruptedException&) {
                    // Refused (the socket is closed): one busy peer must not stop the server for
                    // good, so the loop goes on unless this thread itself is being stopped.
                    Thread::checkInterrupted();
                    if (Thread::isShuttingDown())
                        return;
                } catch (Exception& e) {
                    LOG_WARNING_EX("Couldn't serve incoming TCP connection", e);
                }
            }
            if (!acceptedAny)
                Platform::waitForAcceptable(sockets, ACCEPT_WAIT_MS);
        } catch (NetworkException& e) {
            Thread::checkInterrupted();
            if (Thread::isShuttingDown())
                return;
            if (isPassingAcceptError(e.getOSError())) {
                LOG_WARNING_EX("Problem in accepting new TCP con - going on", e);
                Thread::sleep(100);
                continue;
            }
            LOG_WARNING_EX("Problem in accepting new TCP con", e);
            THROW_EXCEPTION(Exception(e.getMessage(), e.getOSError()));
        }
    }
}

void TCPRemoteBackupServer::shutdown() {
    try {
        const uint32_t serverThread = getServerThreadId();
        if (serverThread != 0 && Thread::isRegistered(serverThread)) {
            Thread::interrupt(serverThread);
            // The accept loop owns the listeners while it runs; they are closed once it is gone.
            Thread::join(serverThread);
        }
        if (!closed) {
            for (Platform::SocketHandle socket : listening)
                Platform::closeSocket(socket);
            closed = true;
        }
        stopConnectionThreads();
    } catch (ExceptionWithLine& e) {
        LOG_WARNING_EX(
            "Caught unknown exception while shutting down TCPRemoteBackupServer: " + e.getMessage(), e);
    } catch (std::exception& e) {
        LOG_WARNING(std::string("Caught unknown exception while shutting down TCPRemoteBackupServer: ") +
                    e.what());
    }
}

std::unique_ptr<Socket> TCPRemoteBackupServer::createSocket(const std::string& peerId,
                                                            const IPAddressMultiplePorts& address) {
    return std::make_unique<TCPMultiAddressSocket>(user, peerId, std::vector<IPAddressAndPort>{},
                                                   address.getIPAddressAndPorts());
}

} // namespace Velmora
