/*
 * Wraps the Linux calls for IPv4 TCP and UDP sockets, turning most failures into exceptions and
 * letting the long waits be interrupted. Listening, accepted and connecting sockets are made
 * non-blocking; sends and receives try the call first and poll when the kernel has no room or no
 * data. The waits for connecting, sending and receiving share one polling routine, which keeps a
 * fixed deadline across interrupted system calls. A socket is a bare descriptor that the caller
 * owns once it is returned, and closeSocket ends it. The last functions list the machine's own
 * addresses and tell whether low ports may be bound.
 */
#include "platform/Sockets.h"

#include "platform/Conversions.h"
#include "platform/Exceptions.h"
#include "platform/Logging.h"
#include "platform/Settings.h"
#include "platform/Thread.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <ifaddrs.h>
#include <limits>
#include <memory>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>

namespace Velmora {
namespace Platform {

namespace {

// Frees the list on every way out of lookUp, a throw included. unique_ptr does not call it for a
// null pointer, so a lookup that found nothing frees nothing.
struct AddrInfoDeleter {
    void operator()(addrinfo* list) const { freeaddrinfo(list); }
};
using AddrInfoList = std::unique_ptr<addrinfo, AddrInfoDeleter>;

// The first IPv4 socket address of a getaddrinfo list.
sockaddr_in findIPv4Address(const addrinfo* list) {
    // The lookup gives no hints, so IPv6 entries can come first and are passed over. A host that
    // has only IPv6 addresses ends in the exception below.
    for (const addrinfo* entry = list; entry; entry = entry->ai_next) {
        if (entry->ai_family == AF_INET && entry->ai_addr) {
            sockaddr_in address{};
            // The address is copied out because lookUp frees the list as it returns.
            std::copy_n(reinterpret_cast<const char*>(entry->ai_addr), sizeof(address),
                        reinterpret_cast<char*>(&address));
            return address;
        }
    }
    const char* text = "Can't find an IP4 address from info";
    LOG_WARNING(text);
    THROW_EXCEPTION(NetworkException(text));
}

// getaddrinfo without hints, made again on every call: nothing is cached.
sockaddr_in lookUp(const std::string& host) {
    addrinfo* found = nullptr;
    // No service is named, so the port in the result is not set; callers that need one fill in
    // sin_port. For EAI_SYSTEM the real cause is in errno, while other results are getaddrinfo's
    // own codes.
    int result = getaddrinfo(host.c_str(), nullptr, nullptr, &found);
    AddrInfoList list(found);
    if (result != 0 || !found)
        THROW_EXCEPTION(NetworkException("getaddrinfo failed with address \"" + host + "\"",
                                         result == EAI_SYSTEM ? errno : result));
    return findIPv4Address(found);
}

// Waits for the events; an interruption of the thread ends the wait at once. timeoutMs 0: no
// limit. Returns the poll result's events, or 0 when the time ran out. Socket waits run on the
// kernel's clock, not the program's (which tests may stop): they wait for real peers.
short pollInterruptibly(SocketHandle socket, short events, uint64_t timeoutMs) {
    using Clock = std::chrono::steady_clock;
    // Fixed once, so that a wait resumed after EINTR gets only the time that is left. It goes
    // unused when timeoutMs is 0.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int wait = -1;
        if (timeoutMs != 0) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            // The count is cut to whole milliseconds, so a remainder below one counts as time run
            // out. The interruption check comes first, or an interruption arriving at that moment
            // would be reported as a plain timeout.
            if (left <= 0) {
                Thread::checkInterrupted();
                return 0;
            }
            // poll takes an int, so a longer wait is made in slices: 3000000000 ms waits
            // 2147483647 first, finds nothing ready, and goes round again for the rest.
            wait = static_cast<int>(std::min<int64_t>(left, std::numeric_limits<int>::max()));
        }
        pollfd entry{socket, events, 0};
        int ready = Thread::poll(&entry, 1, wait);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            THROW_EXCEPTION(NetworkException("A problem occurred calling winsock select", errno));
        }
        // The kernel may set POLLERR, POLLHUP or POLLNVAL without being asked, so callers must
        // test the bits and not take a non-zero result as ready.
        if (ready > 0)
            return entry.revents;
    }
}

// Raises when the poll result reports an error on the socket, with the socket's pending error.
void throwIfSocketError(SocketHandle socket, short revents) {
    // The descriptor is not open, so there is no pending error to ask for.
    if (revents & POLLNVAL)
        THROW_EXCEPTION(NetworkException("An error occurred on the socket", EBADF));
    if (!(revents & POLLERR))
        return;
    int pending = 0;
    socklen_t length = sizeof(pending);
    // Reading SO_ERROR also clears it, so the error must be reported from here: a second query
    // would find 0.
    if (getsockopt(socket, SOL_SOCKET, SO_ERROR, &pending, &length) != 0)
        THROW_EXCEPTION(NetworkException("Not able to call getsockopt", errno));
    THROW_EXCEPTION(NetworkException("An error occurred on the socket", pending));
}

// Returns the error instead of raising it, 0 meaning none. When getsockopt itself fails, its errno
// stands in for the socket's error.
int pendingError(SocketHandle socket) {
    int pending = 0;
    socklen_t length = sizeof(pending);
    if (getsockopt(socket, SOL_SOCKET, SO_ERROR, &pending, &length) != 0)
        return errno;
    return pending;
}

// Limits connecting and sending as well as its setting's name suggests for receiving. A negative
// setting becomes 0, no limit; cast directly, -1 would turn into an enormous number of
// milliseconds.
uint64_t sendTimeoutMs() {
    return TCP_RECV_TIMEOUT > 0 ? static_cast<uint64_t>(TCP_RECV_TIMEOUT) : 0;
}

std::string connectFailure(const std::string& host, uint32_t port) {
    return "Can't TCP connect to " + host + ":" + uitos(port);
}

// Completes a connect in progress on a socket this module made; the socket is closed when it
// fails or the thread is interrupted.
void finishConnect(SocketHandle socket, const std::string& host, uint32_t port) {
    short revents = 0;
    try {
        revents = pollInterruptibly(socket, POLLOUT, sendTimeoutMs());
    } catch (...) {
        ::close(socket);
        throw;
    }
    // POLLOUT alone does not prove success, since a refused connect makes the socket writable too;
    // the outcome is in SO_ERROR. No events at all means the time ran out.
    int error = revents == 0 ? ETIMEDOUT : pendingError(socket);
    // Catches a poll that ended without an error code and without the socket becoming writable,
    // which must not pass as connected.
    if (error == 0 && !(revents & POLLOUT))
        error = ECONNREFUSED;
    if (error != 0) {
        ::close(socket);
        THROW_EXCEPTION(NetworkException(connectFailure(host, port), error));
    }
}

} // namespace

// The result is in network byte order, as sin_addr and ipv4ToString take it, so it must not go
// through htonl again.
uint32_t resolveIPv4(const std::string& host) {
    return lookUp(host).sin_addr.s_addr;
}

std::string ipv4ToString(uint32_t networkOrderAddress) {
    uint32_t address = ntohl(networkOrderAddress);
    return uitos(address >> 24) + "." + uitos((address >> 16) & 0xff) + "." + uitos((address >> 8) & 0xff) +
           "." + uitos(address & 0xff);
}

std::string toDottedAddress(const sockaddr_in& address) {
    char text[INET_ADDRSTRLEN] = {};
    if (!inet_ntop(AF_INET, &address.sin_addr, text, sizeof(text)))
        THROW_EXCEPTION(Exception("Failed to parse to dot notation!"));
    return text;
}

// On failure the socket is closed before the exception leaves, so a caller that catches it must
// not close the descriptor again: the number may already belong to another file.
void setSocketBlocking(SocketHandle socket, bool blocking) {
    int flags = fcntl(socket, F_GETFL, 0);
    // Only O_NONBLOCK is changed; the other status flags are read first and written back.
    if (flags >= 0)
        flags = fcntl(socket, F_SETFL, blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK));
    if (flags < 0) {
        // Saved first, because close may overwrite errno.
        int error = errno;
        ::close(socket);
        THROW_EXCEPTION(
            NetworkException("Couldn't set socket's blocking mode to " + itos(blocking ? 0 : 1), error));
    }
}

// Port 0 lets the kernel pick a free port, which getBoundPort then tells. An empty bindAddress
// binds every interface; otherwise it may be a dotted address or a host name. The socket is closed
// on each failure after its creation.
SocketHandle createBoundTCPSocket(uint32_t port, const std::string& bindAddress) {
    SocketHandle socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (socket < 0)
        THROW_EXCEPTION(Exception("Can't generate socket", errno));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    if (!bindAddress.empty()) {
        try {
            address.sin_addr.s_addr = resolveIPv4(bindAddress);
        } catch (...) {
            ::close(socket);
            throw;
        }
    }
    int on = 1;
    // Must come before bind. It lets a restarted program take its port again while old connections
    // linger in TIME_WAIT. The result is not checked, as bind reports whether the port can be had.
    setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    if (::bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        int error = errno;
        ::close(socket);
        THROW_EXCEPTION(CannotBindToPortException(port, error));
    }
    return socket;
}

uint32_t getBoundPort(SocketHandle socket) {
    sockaddr_in address{};
    socklen_t length = sizeof(address);
    if (getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        THROW_EXCEPTION(NetworkException("getsockname failed", errno));
    return ntohs(address.sin_port);
}

void tcpListen(SocketHandle socket) {
    if (::listen(socket, SOMAXCONN) != 0)
        THROW_EXCEPTION(
            NetworkException("Can't listen to socket " + uitos(static_cast<uint32_t>(socket)), errno));
    // A connection seen by poll can be gone before it is accepted; on a blocking socket the accept
    // would then hang until the next one came.
    setSocketBlocking(socket, false);
}

// Returns false, with the outputs untouched, when no connection is waiting. The peer's address and
// port are optional: null skips them.
bool tcpAccept(SocketHandle listening, SocketHandle& accepted, std::string* peerAddress, uint32_t* peerPort) {
    sockaddr_in address{};
    for (;;) {
        // Set again on each turn, because accept4 overwrites it with the size of the address.
        socklen_t length = sizeof(address);
        // On Linux an accepted socket does not inherit O_NONBLOCK from the listening one, so it is
        // asked for here. SOCK_CLOEXEC in the same call leaves no moment in which a child process
        // could inherit the descriptor.
        SocketHandle socket =
            accept4(listening, reinterpret_cast<sockaddr*>(&address), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (socket >= 0) {
            if (peerAddress)
                *peerAddress = toDottedAddress(address);
            if (peerPort)
                *peerPort = ntohs(address.sin_port);
            accepted = socket;
            return true;
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return false;
        THROW_EXCEPTION(NetworkException(
            "Can't accept incoming connection on sock " + uitos(static_cast<uint32_t>(listening)), errno));
    }
}

// With blocking false the socket may be returned while still connecting, and isConnectFinished
// tells when it is done. Either way the returned socket stays in non-blocking mode.
SocketHandle tcpConnect(const std::string& host, uint32_t port, bool blocking) {
    sockaddr_in address = lookUp(host);
    address.sin_port = htons(static_cast<uint16_t>(port));
    SocketHandle socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (socket < 0)
        THROW_EXCEPTION(NetworkException("Couldn't create a new TCP socket"));
    // A blocking connect is a non-blocking one that this call completes itself, so that its wait
    // has a limit and an interruption point.
    setSocketBlocking(socket, false);
    while (::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        if (errno == EINTR)
            continue;
        // The normal answer for a non-blocking connect: the handshake goes on in the kernel.
        if (errno == EINPROGRESS) {
            if (blocking)
                finishConnect(socket, host, port);
            return socket;
        }
        int error = errno;
        ::close(socket);
        THROW_EXCEPTION(NetworkException(connectFailure(host, port), error));
    }
    return socket;
}

// Turns off Nagle's algorithm, so small messages leave without waiting for earlier ones to be
// acknowledged. A failure is only logged, since the connection works without it.
void setNoDelay(SocketHandle socket) {
    int on = 1;
    if (setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)) != 0)
        LOG_DEBUG(4,
                  "Couldn't turn off delayed sending on socket " + itos(socket) + ". Error: " + itos(errno));
}

// Looks once with a zero timeout and never waits. False means still connecting; a failed connect
// shows as POLLERR and raises with the socket's error.
bool isConnectFinished(SocketHandle socket) {
    pollfd entry{socket, POLLOUT, 0};
    int ready;
    while ((ready = ::poll(&entry, 1, 0)) < 0 && errno == EINTR) {
    }
    if (ready < 0)
        THROW_EXCEPTION(Exception("A problem occurred calling winsock select", errno));
    if (ready == 0)
        return false;
    throwIfSocketError(socket, entry.revents);
    return (entry.revents & POLLOUT) != 0;
}

// Meant for a connection with nothing left to send: a full send buffer also clears POLLOUT and so
// raises.
void checkSocketAlive(SocketHandle socket) {
    pollfd entry{socket, POLLIN | POLLOUT, 0};
    int ready;
    while ((ready = ::poll(&entry, 1, 0)) < 0 && errno == EINTR) {
    }
    if (ready < 0)
        THROW_EXCEPTION(NetworkException("A problem occurred calling winsock select", errno));
    throwIfSocketError(socket, entry.revents);
    if (!(entry.revents & POLLOUT))
        THROW_EXCEPTION(NetworkException("The socket reports that writes cannot be made on the socket"));
    if (!(entry.revents & POLLIN))
        return;
    char byte;
    // A readable socket holds either data or the peer's close, and only a receive tells them
    // apart. MSG_PEEK leaves the byte in place for the next real receive; 0 means closed.
    ssize_t peeked = ::recv(socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (peeked < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
        THROW_EXCEPTION(NetworkException("Socket is not alive", errno));
    if (peeked == 0)
        THROW_EXCEPTION(NetworkException("Socket has been cleanly disconnected"));
}

void waitForWritable(SocketHandle socket) {
    // On a timeout revents is 0, which passes the error check and raises at the POLLOUT test.
    short revents = pollInterruptibly(socket, POLLOUT, sendTimeoutMs());
    throwIfSocketError(socket, revents);
    if (!(revents & POLLOUT))
        THROW_EXCEPTION(NetworkException("The socket reports that writes cannot be made on the socket"));
}

// A timeoutMs of 0 waits without limit, and running out of time raises an exception.
void waitForReadable(SocketHandle socket, uint32_t timeoutMs) {
    short revents = pollInterruptibly(socket, POLLIN, timeoutMs);
    if (revents == 0)
        THROW_EXCEPTION(NetworkException("The socket reports that reads cannot be made on the socket"));
    // Data that arrived before an error or a close is still delivered: the receive that follows
    // reports the close or the error after it.
    if (!(revents & (POLLIN | POLLHUP)))
        throwIfSocketError(socket, revents);
}

// Unlike waitForReadable, 0 returns at once and a timeout is not an error. The caller is not told
// which socket is ready, so it has to try tcpAccept on each.
void waitForAcceptable(const std::vector<SocketHandle>& listening, uint32_t timeoutMs) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::vector<pollfd> entries;
    for (SocketHandle socket : listening)
        entries.push_back(pollfd{socket, POLLIN, 0});
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            Thread::checkInterrupted();
            return;
        }
        const int wait = static_cast<int>(std::min<int64_t>(left, std::numeric_limits<int>::max()));
        const int ready = Thread::poll(entries.data(), static_cast<nfds_t>(entries.size()), wait);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            THROW_EXCEPTION(NetworkException("A problem occurred calling winsock select", errno));
        }
        if (ready > 0)
            return;
    }
}

// Returns once the kernel has taken all the bytes, which does not mean the peer has them. The time
// limit applies to each wait for room, not to the whole send.
void tcpSend(SocketHandle socket, const char* data, uint32_t length) {
    uint32_t sent = 0;
    while (sent < length) {
        // MSG_NOSIGNAL makes a closed connection an EPIPE error here; otherwise SIGPIPE would by
        // default end the process. MSG_DONTWAIT leaves the waiting to waitForWritable, whatever
        // the socket's mode.
        ssize_t count = ::send(socket, data + sent, length - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (count < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                waitForWritable(socket);
                continue;
            }
            THROW_EXCEPTION(NetworkException("Error occurred sending TCP data", errno));
        }
        // The kernel may take a part: of 100000 bytes it takes 65536, say, and the next turn sends
        // the remaining 34464 from that offset.
        sent += static_cast<uint32_t>(count);
        if (sent > length)
            THROW_EXCEPTION(Exception("Assertion failed."));
    }
}

// Returns as soon as some bytes are there, often fewer than length, so a caller wanting a fixed
// amount must loop.
uint32_t tcpReceive(SocketHandle socket, char* buffer, uint32_t length, uint32_t timeoutMs) {
    for (;;) {
        // Tried before any wait, so data already received costs no poll. After a hang-up this call
        // raises the close.
        if (uint32_t count = tcpReceiveAvailable(socket, buffer, length))
            return count;
        waitForReadable(socket, timeoutMs);
    }
}

// Returns 0 when nothing has arrived yet; the peer's close is an exception. length must be above
// 0, as a receive of no bytes also gives 0 and would be taken for a close.
uint32_t tcpReceiveAvailable(SocketHandle socket, char* buffer, uint32_t length) {
    for (;;) {
        ssize_t count = ::recv(socket, buffer, length, MSG_DONTWAIT);
        if (count > 0)
            return static_cast<uint32_t>(count);
        if (count == 0)
            THROW_EXCEPTION(NetworkException("Socket was cleanly closed - no data to receive"));
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return 0;
        THROW_EXCEPTION(NetworkException("Problem occurred on socket", errno));
    }
}

void closeSocket(SocketHandle socket) {
    if (socket < 0)
        return;
    // Ends the connection even if a child process still holds a copy of the descriptor, which
    // close alone would not. A socket that never connected fails here with ENOTCONN, so failures
    // are only logged.
    if (::shutdown(socket, SHUT_RDWR) != 0)
        LOG_DEBUG(5, "Can't shutdown cleanly from socket. Error: " + itos(errno));
    if (::close(socket) != 0)
        LOG_DEBUG(5, "Can't closesocket cleanly Error: " + itos(errno));
}

void sendUDPPacket(SocketHandle socket, const char* data, uint32_t length, const std::string& host,
                   uint32_t port) {
    sockaddr_in address = lookUp(host);
    address.sin_port = htons(static_cast<uint16_t>(port));
    LOG_DEBUG(6, "Winsock: Sending UDP packet: " + toDottedAddress(address) + " to port " + uitos(port));
    ssize_t sent;
    while ((sent = ::sendto(socket, data, length, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&address),
                            sizeof(address))) < 0 &&
           errno == EINTR) {
    }
    // A datagram goes out whole or not at all. Success means the kernel accepted it, not that it
    // arrived.
    if (sent != static_cast<ssize_t>(length))
        THROW_EXCEPTION(NetworkException("Didn't send all the data", sent < 0 ? errno : 0));
}

std::vector<std::string> getLocalIPAddresses() {
    std::vector<std::string> addresses;
    ifaddrs* interfaces = nullptr;
    // A failure gives an empty list and a warning, not an exception, so callers cannot tell it
    // from a machine without a network.
    if (getifaddrs(&interfaces) != 0) {
        LOG_WARNING("getifaddrs failed" + itos(errno));
        return addresses;
    }
    for (const ifaddrs* entry = interfaces; entry; entry = entry->ifa_next) {
        // ifa_addr is null for an interface without an address, so it is tested before the family
        // is read. An interface with several IPv4 addresses has an entry for each.
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET)
            continue;
        if (!(entry->ifa_flags & IFF_UP) || (entry->ifa_flags & IFF_LOOPBACK))
            continue;
        addresses.push_back(
            ipv4ToString(reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr));
    }
    freeifaddrs(interfaces);
    return addresses;
}

// Reads the kernel's files below root: an empty root or "/" means the running system, and another
// folder must hold the same proc paths.
bool canBindPrivilegedPorts(const std::string& root) {
    const std::string base = root.empty() || root.back() != '/' ? root + "/" : root;
    std::ifstream start(base + "proc/sys/net/ipv4/ip_unprivileged_port_start");
    // Stays at 1024, the kernel's usual limit, if the file cannot be opened. The question is
    // settled for port 80: a limit of 80 or lower lets any process bind it.
    long first = 1024;
    if (start >> first && first <= 80)
        return true;
    // CAP_NET_BIND_SERVICE (10) in the effective set.
    constexpr unsigned long long NET_BIND_SERVICE = 1ULL << 10;
    std::ifstream status(base + "proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("CapEff:", 0) != 0)
            continue;
        // Skips the 7 characters of "CapEff:"; the stream passes over the tab. The mask is
        // hexadecimal: 0000000000000400 is bit 10 alone and gives true.
        std::istringstream bits(line.substr(7));
        unsigned long long effective = 0;
        return (bits >> std::hex >> effective) && (effective & NET_BIND_SERVICE) != 0;
    }
    // Without a readable status file or a CapEff line the answer is no.
    return false;
}

} // namespace Platform
} // namespace Velmora
