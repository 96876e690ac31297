#pragma once
// TCPMultiAddressSocket: one TCPSocket per address of a peer, keeping the first that both
// connects and passes the client handshake. Without an HTTP proxy the addresses race as
// non-blocking connects: the local addresses get a head start of one second and are examined
// first, public addresses on ports 80 and 443 start last. When the user's proxy applies to the
// public addresses, the local ones race alone and the public ones are then tried one by one
// through the proxy. Every other TCPSocket of the attempt is closed and deleted on every exit.

#include "network/TCPSocket.h"
#include "network/WrapperSocket.h"

#include <memory>
#include <vector>

namespace Velmora {

class TCPMultiAddressSocket : public WrapperSocket {
public:
    TCPMultiAddressSocket(const UserKeys* user, std::string peerId,
                          std::vector<IPAddressAndPort> localAddresses,
                          std::vector<IPAddressAndPort> publicAddresses);

    std::unique_ptr<Socket> connectChild(ProgressCallback* progress) override;

private:
    std::vector<IPAddressAndPort> localAddresses;
    std::vector<IPAddressAndPort> publicAddresses;
};

using TCPSockets = std::vector<std::unique_ptr<TCPSocket>>;

// The race over two lists (the first started one second ahead); the winner, or null. Every other
// socket of both lists is closed and deleted. InvalidArgException "socket uses proxy so cannot
// async connect" when any would use the HTTP proxy.
std::unique_ptr<TCPSocket> asyncTCPConnectHelper(TCPSockets first, TCPSockets second);
// One after the other, blocking (through the proxy where it applies); the first to connect.
std::unique_ptr<TCPSocket> sequentialTCPConnect(TCPSockets sockets);

} // namespace Velmora
