#pragma once
// The socket functions of the platform layer: name lookup, TCP connect, listen, accept, send,
// receive, liveness tests and close, one UDP send and the machine's own addresses. The buddy
// network, its RDHP code, the central-server client and the backup manager build on them.
//
// - IPv4 only: names are resolved with getaddrinfo and the first IPv4 result is used.
// - Every TCP socket these functions hand back is non-blocking. Sends and receives try once and,
//   when the kernel would block, wait with poll (never select, which fails for descriptors from
//   1024 on) and try again.
// - Every wait has a time-out and is an interruption point: it waits in slices and passes
//   Thread::checkInterrupted between them, so shutdown can stop a thread blocked on a peer.
// - Failures are NetworkExceptions (a few plain Exceptions, as noted) whose OS error is the errno
//   value or the socket's pending error.
//
// A socket is a plain descriptor owned by the caller, who closes it with closeSocket. The
// functions hold no state and take no locks.

#include <cstdint>
#include <string>
#include <vector>

struct sockaddr_in;

namespace Velmora {
namespace Platform {

using SocketHandle = int;
inline constexpr SocketHandle INVALID_SOCKET_HANDLE = -1;

// The first IPv4 address of the host (network byte order).
// NetworkException "getaddrinfo failed with address \"host\"" (OS error: the getaddrinfo code);
// NetworkException "Can't find an IP4 address from info" after a warning of the same text.
uint32_t resolveIPv4(const std::string& host);
// Dotted text of a network-order address: 10.1.2.3.
std::string ipv4ToString(uint32_t networkOrderAddress);
std::string toDottedAddress(const sockaddr_in& address);

// A TCP socket bound to the port on the address (empty: every local address), still blocking.
// SO_REUSEADDR is set, so a server can bind again at once after a restart; a port that a listening
// socket holds is still refused. Exception "Can't generate socket"; CannotBindToPortException with
// the port and errno (EADDRINUSE when the port is taken).
SocketHandle createBoundTCPSocket(uint32_t port, const std::string& bindAddress);
// The port a bound socket has (for sockets bound to port 0). NetworkException "getsockname failed".
uint32_t getBoundPort(SocketHandle socket);
// listen with the largest backlog, then non-blocking. NetworkException "Can't listen to socket N".
void tcpListen(SocketHandle socket);
// False at once when no connection is waiting. Otherwise the new (non-blocking) socket, and when
// asked for, the peer's dotted address and port.
bool tcpAccept(SocketHandle listening, SocketHandle& accepted, std::string* peerAddress = nullptr,
               uint32_t* peerPort = nullptr);

// Connects a new TCP socket to the host's first IPv4 address. With blocking false it returns at
// once with the connect in progress, to be completed through isConnectFinished. With blocking true
// it waits (at most TCP_RECV_TIMEOUT, interruptibly) until the connect completes. Either way the
// socket comes back non-blocking. NetworkException "Can't TCP connect to host:port" with errno;
// a thread interrupted while it waits gets ThreadInterruptedException, the socket closed.
SocketHandle tcpConnect(const std::string& host, uint32_t port, bool blocking);
// Sends every write at once instead of holding small ones back until the last is acknowledged:
// a peer session writes a value and then its digest and waits for the answer, and held back the
// digest would wait for the peer's delayed acknowledgement on every exchange. Never raises; a
// refusal is a debug line at level 4.
void setNoDelay(SocketHandle socket);
// Whether a non-blocking connect has completed, without waiting. A failed connect raises
// NetworkException "An error occurred on the socket" with the pending error (ECONNREFUSED ...).
bool isConnectFinished(SocketHandle socket);
// Raises when the socket is broken or closed by the peer: "An error occurred on the socket",
// "The socket reports that writes cannot be made on the socket", "Socket is not alive",
// "Socket has been cleanly disconnected".
void checkSocketAlive(SocketHandle socket);

// Sends every byte, waiting while the peer's window is full; a peer that takes nothing for
// TCP_RECV_TIMEOUT gives "The socket reports that writes cannot be made on the socket".
// NetworkException "Error occurred sending TCP data" with errno (EPIPE after the peer closed).
void tcpSend(SocketHandle socket, const char* data, uint32_t length);
// Waits up to timeoutMs (0: no limit, still interruptible) for data and returns what arrived, at
// least 1 byte, at most length. NetworkException "The socket reports that reads cannot be made on
// the socket" on time-out; "Socket was cleanly closed - no data to receive" when the peer closed;
// "Problem occurred on socket" with errno.
uint32_t tcpReceive(SocketHandle socket, char* buffer, uint32_t length, uint32_t timeoutMs);
// What is waiting, without waiting; 0 when nothing is. The same failures as tcpReceive.
uint32_t tcpReceiveAvailable(SocketHandle socket, char* buffer, uint32_t length);
// shutdown both directions, then close. Never raises; failures are debug lines at level 5.
void closeSocket(SocketHandle socket);

// One datagram to the host's first IPv4 address. NetworkException "Didn't send all the data".
void sendUDPPacket(SocketHandle socket, const char* data, uint32_t length, const std::string& host,
                   uint32_t port);

// The machine's IPv4 addresses on interfaces that are up, loopback excluded, in interface order.
// A failure of the interface list is a warning and an empty list.
std::vector<std::string> getLocalIPAddresses();

// O_NONBLOCK on (false) or off (true). On failure the socket is closed and NetworkException
// "Couldn't set socket's blocking mode to 1" (non-blocking) or "... to 0" is raised.
void setSocketBlocking(SocketHandle socket, bool blocking);

// The waits that sends, receives and connects share. waitForWritable gives up after
// TCP_RECV_TIMEOUT; waitForReadable after timeoutMs (0: no limit). Both raise
// "An error occurred on the socket" for a socket with a pending error and are interruption points.
void waitForWritable(SocketHandle socket);
void waitForReadable(SocketHandle socket, uint32_t timeoutMs);
// Waits until one of the listening sockets has a connection to accept, or timeoutMs passed; an
// interruption point. A failing poll raises NetworkException.
void waitForAcceptable(const std::vector<SocketHandle>& listening, uint32_t timeoutMs);

// Whether this process may listen on ports 80 and 443: with the capability to bind low ports
// (root has it), or where the system lets every program bind from port 80 on. The files are read
// below root ("/" on the machine itself).
bool canBindPrivilegedPorts(const std::string& root = "/");

} // namespace Platform
} // namespace Velmora
