/*
 * Opens ways to reach a buddy without waiting for it to dial in: a punch from the RDHP server, a
 * token left in the proxy pen for a relay, or an outward connection. The two outward methods share
 * one course: check that the buddy is allowed, connect, pass the socket to the TCP server's
 * handleIncomingConnection as if the buddy had dialled, then close what is left. They log the
 * exceptions they catch, while punch and addHostProxyToken throw to the caller when the part they
 * need is absent.
 */
#include "network/BuddyPushConnections.h"

#include "network/BuddyProtocolServer.h"
#include "network/HoldingPens.h"
#include "network/RDHPServer.h"
#include "platform/Exceptions.h"
#include "platform/Logging.h"
#include "supernode/UserKeys.h"

namespace Velmora {

namespace {

// Used for log text only. Host h with ports 80 and 443 gives "h:80:443"; without ports it is just
// the host.
std::string addressTextOf(const AddressEntry& address) {
    std::string text = address.host;
    for (uint32_t port : address.ports)
        text += ":" + std::to_string(port);
    return text;
}

// Null is a normal input: the permission check can fail before a socket exists. An
// ExceptionWithLine from disconnect is swallowed so that the reset still happens.
void closeQuietly(std::unique_ptr<Socket>& socket) {
    if (!socket)
        return;
    try {
        socket->disconnect(false);
    } catch (ExceptionWithLine&) {
    }
    socket.reset();
}

} // namespace

void BuddyPushConnections::punch(const std::string& address, uint32_t port) {
    if (!parts.rdhpServer)
        THROW_EXCEPTION(NetworkException("No RDHP server to punch from"));
    // The central server named the buddy connecting from there: its request finds room.
    parts.rdhpServer->getLikelyBuddies().namedByServer(address);
    // Sent after the naming, so a request prompted by the punch finds the address already known.
    parts.rdhpServer->punch(IPAddressAndPort(address, port));
}

void BuddyPushConnections::addHostProxyToken(const UniqueID& sender, const std::string& senderPK,
                                             const UniqueID& recv, const std::string& recvPK,
                                             const bytes& token) {
    if (!parts.proxyPen)
        THROW_EXCEPTION(InvalidArgException("This program hosts no relays"));
    parts.proxyPen->addToken(sender, senderPK, recv, recvPK, token);
}

void BuddyPushConnections::connectBackForReverseConnection(const UniqueID& buddy, const AddressEntry& address,
                                                           const std::string& publicKey, const bytes& token) {
    std::unique_ptr<Socket> socket;
    try {
        // The null tests come first because isBuddyAllowed is called through the account pointer.
        // No socket exists yet, so a refused buddy is never dialled.
        if (!parts.account || !parts.tcpServer || !parts.account->isBuddyAllowed(buddy))
            THROW_EXCEPTION(Exception("Assertion failed."));
        socket = parts.tcpServer->createSocket(buddy.toString(),
                                               IPAddressMultiplePorts(address.host, address.ports));
        // The asking side runs its own session over this connection.
        socket->carryOtherSession();
        socket->connect();
        socket->authenticateInitiate(publicKey, parts.user->getPrivateKey(), true, true);
        if (!socket->isAuthenticated())
            THROW_EXCEPTION(Exception("Assertion failed."));
        socket->sendControlType(ControlType::CONNECTION_REVERSE);
        socket->sendValue(token);
        // The roles turn here: this side dialled and authenticated as initiator, but now serves
        // requests.
        parts.tcpServer->handleIncomingConnection(socket);
    } catch (NetworkException& e) {
        LOG_DEBUG(5, "Caught exception while doing reverse connect to " + buddy.toString() + " at " +
                         addressTextOf(address) + ": " + e.getMessage());
    } catch (ExceptionWithLine& e) {
        LOG_WARNING("Caught exception while trying to reverse connect to " + buddy.toString() + " at " +
                    addressTextOf(address) + ": " + e.getMessage());
    } catch (std::exception& e) {
        LOG_WARNING("Caught exception while trying to reverse connect to " + buddy.toString() + " at " +
                    addressTextOf(address) + ": " + e.what());
    }
    // Reached after success and after a caught exception alike.
    closeQuietly(socket);
}

void BuddyPushConnections::connectThroughProxy(const UniqueID& sourceBuddy, const UniqueID& proxyBuddy,
                                               const std::string& proxyBuddyPK,
                                               const AddressEntry& proxyBuddyAddress, const bytes& token) {
    const std::string where = "Caught exception while doing Proxy Connect connect to " +
                              proxyBuddy.toString() + " at " + addressTextOf(proxyBuddyAddress) +
                              " destined for  " + sourceBuddy.toString();
    std::unique_ptr<Socket> socket;
    try {
        // Permission is asked for sourceBuddy, the far end; proxyBuddy only carries the
        // connection.
        if (!parts.account || !parts.tcpServer || !parts.account->isBuddyAllowed(sourceBuddy))
            THROW_EXCEPTION(Exception("Assertion failed."));
        auto proxied = std::make_unique<TCPProxySocket>(parts.user, sourceBuddy.toString(), parts.connect);
        PeerBrokering::ProxyOffer offer;
        offer.proxyId = proxyBuddy;
        offer.proxyPublicKey = proxyBuddyPK;
        offer.proxyAddress = IPAddressMultiplePorts(proxyBuddyAddress.host, proxyBuddyAddress.ports);
        offer.token = token;
        // Must precede connect(), which takes no arguments and so relies on the offer already
        // being set.
        proxied->setAnswering(offer);
        socket = std::move(proxied);
        socket->connect();
        // The dispatcher requires a relayed connection to be encrypted end to end.
        parts.tcpServer->handleIncomingConnection(socket);
    } catch (NetworkException& e) {
        LOG_DEBUG(5, where);
        (void)e;
    } catch (ExceptionWithLine& e) {
        LOG_WARNING(where + ": " + e.getMessage());
    } catch (std::exception& e) {
        LOG_WARNING(where + ": " + e.what());
    }
    closeQuietly(socket);
}

} // namespace Velmora
