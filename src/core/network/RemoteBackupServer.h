#pragma once
// RemoteBackupServer: the buddy side of a server (TCP or RDHP): the server object that accepts
// and handshakes buddies' connections, and the connections it makes to a buddy for itself. The
// buddy protocol server fills in the serving of each connection (handleIncomingConnection) and
// the hand-over of reverse connections.

#include "network/PeerAddresses.h"
#include "network/ServerObject.h"

#include <memory>
#include <string>

namespace Velmora {

class Socket;
class UserKeys;

class RemoteBackupServer : public virtual ServerObject {
public:
    explicit RemoteBackupServer(const UserKeys* user) : user(user) {}
    // A new, unconnected socket to the peer at its public address.
    virtual std::unique_ptr<Socket> createSocket(const std::string& peerId,
                                                 const IPAddressMultiplePorts& address) = 0;

protected:
    const UserKeys* user;
};

} // namespace Velmora
