#pragma once
// What the buddy network asks of the central-server client to reach a buddy that cannot be
// connected to directly. The central-server client implements it; tests give a recording fake.

#include "network/PeerAddresses.h"
#include "runtime/UniqueID.h"
#include "streams/Bytes.h"

#include <string>

namespace Velmora {

class PeerBrokering {
public:
    virtual ~PeerBrokering() = default;

    // Whether the server sees the buddy online. NetworkException when it cannot be asked.
    virtual bool isBuddyOnline(const UniqueID& buddy) = 0;
    // Asks the server to have the buddy connect to this program's TCP server with the token.
    // False when the server could not make the request.
    virtual bool initiateConnectionReverse(const UniqueID& buddy, const bytes& token) = 0;

    // A third buddy that the server chose to relay a connection to the buddy.
    struct ProxyOffer {
        UniqueID proxyId;
        bytes token;
        std::string proxyPublicKey;
        IPAddressMultiplePorts proxyAddress;
    };
    // False when the server has no proxy to offer.
    virtual bool initiateProxyConnect(const UniqueID& buddy, ProxyOffer& offer) = 0;
    // Tells the server how a proxied connection went. NetworkException when it cannot be reached.
    virtual void reportProxyConnectResult(const bytes& token, const UniqueID& proxy, bool success) = 0;
};

} // namespace Velmora
