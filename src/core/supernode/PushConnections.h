#pragma once
// What the handlers of the central server's pushed activities need of the buddy network: one
// RDHP punch datagram, the connect-back of a reverse connection, the connection through a proxy
// buddy, and the proxy-connect holding pen that records a relay this program is to host. The
// connect-backs run on the threads that the handlers start. The buddy network implements it once
// its servers exist; until then the activities that need it are logged and dropped.

#include "platform/AddressStrings.h"
#include "runtime/UniqueID.h"
#include "streams/Bytes.h"

#include <string>

namespace Velmora {

class PushConnections {
public:
    virtual ~PushConnections() = default;
    virtual void punch(const std::string& address, uint32_t port) = 0;
    // On a thread of the pushed work: connect to the buddy, present the token, serve the connection.
    virtual void connectBackForReverseConnection(const UniqueID& buddy, const AddressEntry& address,
                                                 const std::string& publicKey, const bytes& token) = 0;
    // On a thread of the pushed work: connect to the proxy buddy, ask it to relay to the source buddy.
    virtual void connectThroughProxy(const UniqueID& sourceBuddy, const UniqueID& proxyBuddy,
                                     const std::string& proxyBuddyPK, const AddressEntry& proxyBuddyAddress,
                                     const bytes& token) = 0;
    // InvalidArgException when the pen refuses (a token already recorded, too many pending).
    virtual void addHostProxyToken(const UniqueID& sender, const std::string& senderPK, const UniqueID& recv,
                                   const std::string& recvPK, const bytes& token) = 0;
};

// Null: no buddy network. The object must outlive its use.
void setPushConnections(PushConnections* connections);
PushConnections* getPushConnections();

} // namespace Velmora
