/*
 * Carries a connection's bytes over one TCP socket that was accepted, connected directly or opened
 * as a tunnel through an HTTP proxy. The handle and its created flag change together under
 * handleMutex, because wake() may come from another thread; sending and receiving fetch the handle
 * through currentHandle, which raises once the transport is closed. A non-blocking connect runs in
 * steps: startNonBlockingConnect, then finishNonBlockingConnect until it returns true, then the
 * ordinary connect, whose connectTransport takes over the open socket.
 */
#include "network/TCPSocket.h"

#include "platform/Conversions.h"
#include "platform/Exceptions.h"
#include "platform/Logging.h"
#include "platform/Settings.h"
#include "platform/Thread.h"
#include "supernode/UserNetworkSettings.h"

#include <sys/socket.h>

namespace Velmora {

namespace {

// The platform takes ports as 16 bits; a larger number must not quietly become another port.
void checkPort(uint32_t port) {
    // For example, 65616 cut to 16 bits would be port 80.
    if (port > MAX_PORT_NUMBER)
        THROW_EXCEPTION(NetworkException("Port out of range: " + uitos(port)));
}

} // namespace

TCPSocket::TCPSocket(const UserKeys* user, std::string expectedPeerId, IPAddressAndPort target,
                     bool isPublicAddress)
    : Socket(user, std::move(expectedPeerId)), isPublicAddress(isPublicAddress) {
    setTarget(target);
}

// Takes over an accepted handle, so created is true from the start and closeTransport will close
// it.
TCPSocket::TCPSocket(const UserKeys* user, Platform::SocketHandle handle, uint32_t peerPort)
    : Socket(user), created(true), handle(handle), port(peerPort) {
    Platform::setNoDelay(handle);
    LOG_DEBUG(5, "Socket " + itos(handle) + " set to TRUE");
}

TCPSocket::~TCPSocket() {
    TCPSocket::closeTransport();
}

void TCPSocket::setTarget(const IPAddressAndPort& target) {
    setAddress(target);
    host = target.address;
    port = target.port;
}

// Returns a copy and releases the lock before the caller uses it. Holding the lock through a
// blocking receive would keep wake() from ever interrupting that receive.
Platform::SocketHandle TCPSocket::currentHandle() const {
    FunctionMutexLock lock(handleMutex);
    if (!created)
        THROW_EXCEPTION(NetworkException("Socket not created"));
    return handle;
}

bool TCPSocket::isConnected() {
    if (!Socket::isConnected())
        return false;
    // The base class only knows its own flag; the socket itself is asked as well. A transport
    // already closed makes currentHandle raise, which also counts as not connected.
    try {
        Platform::checkSocketAlive(currentHandle());
        return true;
    } catch (NetworkException&) {
        return false;
    }
}

bool TCPSocket::isLocalNetwork() {
    // The first answer is kept, so a later change of address does not alter it. An outgoing socket
    // goes by the flag given at construction, an accepted one by the peer's address, and an
    // address that isPrivateIPv4 rejects counts as not local.
    if (!cachedLocality) {
        if (isOutgoing()) {
            cachedLocality = !isPublicAddress;
        } else {
            try {
                cachedLocality = isPrivateIPv4(getAddress().address);
            } catch (Exception&) {
                cachedLocality = false;
            }
        }
    }
    return *cachedLocality;
}

void TCPSocket::closeTransport() {
    Platform::SocketHandle closing = Platform::INVALID_SOCKET_HANDLE;
    {
        FunctionMutexLock lock(handleMutex);
        if (!created)
            return;
        // The fields are cleared under the lock before the handle is closed, so wake() cannot shut
        // down a descriptor number that the system has meanwhile given to something else. A second
        // call finds created false and does nothing.
        closing = handle;
        handle = Platform::INVALID_SOCKET_HANDLE;
        created = false;
    }
    Platform::closeSocket(closing);
}

void TCPSocket::wake() {
    FunctionMutexLock lock(handleMutex);
    // Shutting down ends a blocked receive but leaves the descriptor open, so the owning thread
    // still closes it. The lock keeps closeTransport from closing it during the call.
    if (created)
        ::shutdown(handle, SHUT_RDWR);
}

bool TCPSocket::usesHttpProxy() {
    if (!isPublicAddress || !globalUserNetworkSettings)
        return false;
    std::string proxyHost;
    int proxyPort = 0;
    return globalUserNetworkSettings->getHttpProxy("https://" + host + ":" + uitos(port), proxyHost,
                                                   proxyPort);
}

void TCPSocket::connectTransport(ProgressCallback*) {
    const std::string target = addressText(getAddress());
    if (getAddress() == IPAddressAndPort())
        THROW_EXCEPTION(NetworkException("Was asked to connect to dummy address"));
    if (!isOutgoing())
        THROW_EXCEPTION(NetworkException("Can't connect using an incoming socket"));
    LOG_DEBUG(4, "CLIENT: Doing TCP connect to " + getRemoteID() + " @ " + target);
    if (nonBlockingConnectStarted) {
        LOG_DEBUG(4, "CLIENT: TCP connect is non blocking to " + getRemoteID() + " @ " + target);
        {
            FunctionMutexLock lock(handleMutex);
            if (!created)
                THROW_EXCEPTION(Exception("Assertion failed."));
        }
        // In the address race, poll has already seen this return true before it calls connect. A
        // NetworkException raised by the check leaves the loop and fails the connect.
        while (!finishNonBlockingConnect())
            Thread::sleep(1);
        LOG_DEBUG(4, "CLIENT: TCP non blocking connect successful to " + getRemoteID() + " @ " + target);
        return;
    }
    checkPort(port);
    Platform::SocketHandle opened =
        usesHttpProxy() ? openProxyTunnel() : Platform::tcpConnect(host, port, true);
    Platform::setNoDelay(opened);
    {
        FunctionMutexLock lock(handleMutex);
        handle = opened;
        created = true;
    }
    LOG_DEBUG(4, "CLIENT: TCP connect successful " + getRemoteID() + " @ " + target);
}

Platform::SocketHandle TCPSocket::openProxyTunnel() {
    std::string proxyHost;
    int proxyPort = 0;
    // Asked again because usesHttpProxy drops the proxy's host and port and reports only whether
    // there is one.
    if (!globalUserNetworkSettings ||
        !globalUserNetworkSettings->getHttpProxy("https://" + host + ":" + uitos(port), proxyHost, proxyPort))
        THROW_EXCEPTION(Exception("Assertion failed."));
    // The request line is built from the target's host: only an address passes, never text that
    // could end the line and add requests or headers of its own.
    try {
        validateIPAddress(host);
    } catch (InvalidArgException& e) {
        // Raised as a NetworkException so that sequentialTCPConnect goes on to the next address
        // instead of giving up.
        THROW_EXCEPTION(NetworkException("Cannot tunnel to " + host + ": " + e.getMessage()));
    }
    // The sign is tested first: -1 cast to unsigned would be 4294967295.
    if (proxyPort <= 0 || static_cast<uint32_t>(proxyPort) > MAX_PORT_NUMBER)
        THROW_EXCEPTION(NetworkException("Port out of range: " + itos(proxyPort)));
    Platform::SocketHandle socket = Platform::tcpConnect(proxyHost, static_cast<uint32_t>(proxyPort), true);
    // Until the proxy has agreed, this method owns the socket and closes it on any failure;
    // afterwards the same socket carries the session and belongs to the caller.
    try {
        const std::string request = "CONNECT " + host + ":" + uitos(port) + " HTTP/1.0\r\n\r\n";
        Platform::tcpSend(socket, request.data(), static_cast<uint32_t>(request.size()));
        readHttpConnectReply(socket);
    } catch (...) {
        Platform::closeSocket(socket);
        throw;
    }
    return socket;
}

namespace {

// Reads single bytes so that nothing after the reply's blank line is consumed: those bytes already
// belong to the tunnelled connection. A line ends at CR LF, neither of which is returned. A CR
// followed by something else is dropped with a warning, so "a", CR, "b", CR, LF gives "ab".
std::string readProxyLine(Platform::SocketHandle socket) {
    std::string line;
    bool pendingReturn = false;
    for (;;) {
        char byte = 0;
        if (Platform::tcpReceive(socket, &byte, 1, static_cast<uint32_t>(TCP_RECV_TIMEOUT)) != 1)
            THROW_EXCEPTION(NetworkException("Didn't receieve the right number of bytes"));
        if (pendingReturn) {
            pendingReturn = false;
            if (byte == '\n')
                return line;
            LOG_WARNING("Unexpected character");
        }
        if (byte == '\r') {
            pendingReturn = true;
            continue;
        }
        line += byte;
        if (line.size() > TCPSocket::MAX_PROXY_LINE)
            THROW_EXCEPTION(NetworkException("Line got too long; must be a parse error"));
    }
}

} // namespace

void readHttpConnectReply(Platform::SocketHandle socket) {
    const std::string status = readProxyLine(socket);
    std::vector<std::string> words;
    size_t at = 0;
    // Runs of spaces yield no empty words: "HTTP/1.0 200 Connection established" gives four words,
    // with the status code in words[1].
    while (at < status.size()) {
        size_t end = status.find(' ', at);
        if (end == std::string::npos)
            end = status.size();
        if (end > at)
            words.push_back(status.substr(at, end - at));
        at = end + 1;
    }
    if (words.size() < 2)
        THROW_EXCEPTION(NetworkException("Unexpected HTTP response: " + status));
    if (words[1] != "200")
        THROW_EXCEPTION(NetworkException("HTTP Connect request failed: " + status));
    // Header contents are ignored; only the blank line matters, and it is tested before the limit.
    // With a limit of 3, three headers and the blank line pass, while a fourth header raises.
    for (int lines = 0;; ++lines) {
        const std::string line = readProxyLine(socket);
        if (line.empty())
            return;
        if (lines >= TCPSocket::MAX_PROXY_HEADER_LINES)
            THROW_EXCEPTION(
                NetworkException("Didn't reach end of response after many lines - possible parse error?"));
    }
}

void TCPSocket::startNonBlockingConnect() {
    if (usesHttpProxy())
        THROW_EXCEPTION(InvalidArgException("Cannot initiate non blocking connect when using proxy"));
    checkPort(port);
    Platform::SocketHandle opened = Platform::tcpConnect(host, port, false);
    Platform::setNoDelay(opened);
    FunctionMutexLock lock(handleMutex);
    handle = opened;
    created = true;
    // closeTransport leaves this flag set, so after a close connectTransport raises until this
    // method has run again.
    nonBlockingConnectStarted = true;
}

bool TCPSocket::finishNonBlockingConnect() {
    if (!nonBlockingConnectStarted)
        THROW_EXCEPTION(Exception("Assertion failed."));
    // False means the connect is still under way.
    return Platform::isConnectFinished(currentHandle());
}

uint32_t TCPSocket::receive(char* buffer, uint32_t length, bool useTimeout) {
    const Platform::SocketHandle socket = currentHandle();
    uint32_t timeout = 0;
    if (useTimeout)
        timeout = static_cast<uint32_t>(shortReceiveTimeout ? TCP_SHORT_RECV_TIMEOUT_MS : TCP_RECV_TIMEOUT);
    // A timeout of 0 means no limit, but receiveWait still cuts it to the handshake deadline: with
    // 5000 ms left, both 0 and 30000 become 5000.
    return Platform::tcpReceive(socket, buffer, length, receiveWait(timeout));
}

uint32_t TCPSocket::send(const char* buffer, uint32_t length) {
    Platform::tcpSend(currentHandle(), buffer, length);
    // Reporting the full length relies on tcpSend either sending the whole buffer or raising.
    return length;
}

uint32_t TCPSocket::receiveAvailable(char* buffer, uint32_t length) {
    return Platform::tcpReceiveAvailable(currentHandle(), buffer, length);
}

} // namespace Velmora
