#pragma once
// The TCP side of the buddy server: listens on the user's TCP ports, accepts buddies'
// connections on the server thread and hands each to the server object, which handshakes and
// serves it on a thread of its own.

#include "network/RemoteBackupServer.h"
#include "platform/Sockets.h"

#include <vector>

namespace Velmora {

class ServerPorts;

class TCPRemoteBackupServer : public RemoteBackupServer {
public:
    // Binds and listens on every port of ports.getTCPPortsToBind(). Ports that fail are handed to
    // setBoundTCPPorts, which raises CannotBindToPortException for the main port (then nothing
    // stays open).
    TCPRemoteBackupServer(const UserKeys* user, ServerPorts& ports);
    ~TCPRemoteBackupServer() override;

    void startServer() override;
    // Stops the accept loop, closes the listeners, wakes and waits out the served connections.
    void shutdown() override;
    // A TCPMultiAddressSocket over the address's ports, not connected.
    std::unique_ptr<Socket> createSocket(const std::string& peerId,
                                         const IPAddressMultiplePorts& address) override;

    // The ports actually listened on, in bind order (a bound port 0 shows the port it got).
    std::vector<uint32_t> getListeningPorts() const;

private:
    std::vector<Platform::SocketHandle> listening;
    bool closed = false;
};

} // namespace Velmora
