/*
 * Reaches a buddy by trying connection methods in turn, and contains the indirect methods and the
 * byte copying a relay does. A connect starts with direct TCP, may then ask the central server
 * whether the buddy is online, and goes on through reverse, RDHP and proxied connections, each
 * made as its own socket. A null result or a NetworkException from one method lets the next one
 * run, while a failed online check ends the whole connect. The proxied method also queues a report
 * of its outcome to the central server.
 */
#include "network/MultiProtocolSocket.h"

#include "network/TCPMultiAddressSocket.h"
#include "network/TCPSocket.h"
#include "platform/Exceptions.h"
#include "platform/Logging.h"
#include "platform/Settings.h"
#include "platform/Thread.h"
#include "platform/TimeStamp.h"
#include "streams/ProgressCallback.h"
#include "streams/crypto/RNGPool.h"
#include "supernode/BandwidthMeasure.h"
#include "supernode/UserKeys.h"

#include <vector>

namespace Velmora {

namespace {

constexpr uint64_t TOTAL_CONNECT_STEPS = 5;
constexpr uint32_t REVERSE_TOKEN_SIZE = 8;
constexpr uint32_t RELAY_BUFFER_SIZE = 65536;

// A null progress is allowed. The cap keeps done from passing total however the steps are counted.
void report(ProgressCallback* progress, uint64_t done) {
    if (!progress)
        return;
    ActivityProgress step;
    step.done = std::min(done, TOTAL_CONNECT_STEPS);
    step.total = TOTAL_CONNECT_STEPS;
    progress->progress(step);
}

} // namespace

std::string connectMethodName(int32_t method) {
    switch (method) {
    case LOCAL:
        return "local";
    case PUBLIC:
        return "public";
    case CONNECTION_REVERSE:
        return "connectionReverse";
    case RDHP:
        return "RDHP";
    case PROXY_CONNECT:
        return "ProxyConnect";
    default:
        return "Unknown";
    }
}

MultiProtocolSocket::MultiProtocolSocket(const UserKeys* user, const BuddyAddresses& buddy,
                                         ConnectServices services)
    : WrapperSocket(user, buddy.getBuddyId()), buddy(buddy), services(services) {}

// connectChild supplies the connection for this class, so a call here is a programming error and
// not a network failure.
void MultiProtocolSocket::connectTransport(ProgressCallback*) {
    THROW_EXCEPTION(Exception("Should never be called"));
}

// Returns the first connection that works, or null when every method failed or was unavailable.
// Only a NetworkException counts as a method's failure; anything else leaves the loop and reaches
// the caller.
std::unique_ptr<Socket> MultiProtocolSocket::connectChild(ProgressCallback* progress) {
    const std::string id = getRemoteID();
    report(progress, 0);
    LOG_DEBUG(4, "Beginning multi protocol connect to " + id);
    if (std::unique_ptr<Socket> direct = asyncTCPConnect())
        return direct;
    // Direct TCP, local and public, counts as the first two of the five steps. The loop then
    // starts its methods at 2, 3 and 4, and a failure of the last one reports 5.
    uint64_t step = 2;
    if (USE_IS_BUDDY_ONLINE_FEATURE)
        checkOnline();
    for (int32_t method : {CONNECTION_REVERSE, RDHP, PROXY_CONNECT}) {
        report(progress, step);
        ++step;
        Thread::checkInterrupted();
        // Null means the method is switched off or lacks a service; its step is still counted.
        std::unique_ptr<Socket> socket = makeSocket(method);
        if (!socket)
            continue;
        const std::string where = " destID=" + id + " address=" + addressText(socket->getAddress()) +
                                  " method=" + connectMethodName(method);
        LOG_DEBUG(4, "CONNECT attempted." + where);
        try {
            socket->connect(nullptr);
            LOG_DEBUG(3, "CONNECT successful." + where);
            return socket;
        } catch (NetworkException&) {
            // step has already been advanced, so this shows the failed method as finished: 3 after
            // the reverse connection, for example.
            report(progress, step);
            LOG_DEBUG(4, "CONNECT failed." + where);
        } catch (...) {
            LOG_WARNING("Caught unknown exception in MultiProtocolSocket::connect()");
            throw;
        }
    }
    LOG_DEBUG(4, "Done multi protocol connect to " + id + " - all methods failed");
    return nullptr;
}

// Hands both address lists to a single multi-address socket. A list whose setting disables it
// stays empty, and with both empty no socket is made. Null tells connectChild to go on to the
// indirect methods.
std::unique_ptr<Socket> MultiProtocolSocket::asyncTCPConnect() {
    std::vector<IPAddressAndPort> local;
    std::vector<IPAddressAndPort> publicAddresses;
    if (!DISABLE_TCP_LOCAL_CONNECTIONS)
        local = buddy.getLocalAddress().getIPAddressAndPorts();
    if (!DISABLE_TCP_PUBLIC_CONNECTIONS)
        publicAddresses = buddy.getAddress().getIPAddressAndPorts();
    // The placeholder of an unknown address is no address to try.
    std::erase(local, IPAddressAndPort());
    std::erase(publicAddresses, IPAddressAndPort());
    if (local.empty() && publicAddresses.empty()) {
        LOG_WARNING("No addresses for async TCP connect");
        return nullptr;
    }
    auto socket = std::make_unique<TCPMultiAddressSocket>(getUser(), getRemoteID(), local, publicAddresses);
    try {
        socket->connect(nullptr);
        LOG_DEBUG(4, "Async direct TCP connect successful");
        return socket;
    } catch (NetworkException&) {
        LOG_DEBUG(4, "Async direct TCP connect unsuccessful");
        return nullptr;
    } catch (...) {
        LOG_WARNING("Caught unexepcted exception in asyncTCPConnect()");
        throw;
    }
}

// Returns normally only when the buddy is reported online. Both an offline buddy and a failure to
// ask become a NetworkException, because the indirect methods that follow would be pointless.
void MultiProtocolSocket::checkOnline() {
    const std::string id = getRemoteID();
    bool online = false;
    try {
        // Thrown inside the try so that a missing broker gets the same message and outcome as a
        // failed query.
        if (!services.broker)
            THROW_EXCEPTION(NetworkException("No central server"));
        online = services.broker->isBuddyOnline(UniqueID(id));
    } catch (NetworkException& e) {
        const std::string text = "Done all direct connect attempts and cannot check online status of buddy - "
                                 "no point proceeding: " +
                                 e.getMessage();
        LOG_DEBUG(4, text);
        THROW_EXCEPTION(NetworkException(text));
    }
    if (!online) {
        const std::string text = "Done multi protocol connect to " + id +
                                 " - won't attempt indirect connects as SuperNode reports buddy offline";
        LOG_DEBUG(4, text);
        THROW_EXCEPTION(NetworkException(text));
    }
}

// Only builds the socket; connectChild connects it. A null return makes the caller skip the
// method, so a new method needs both a case here and a place in the caller's list.
std::unique_ptr<Socket> MultiProtocolSocket::makeSocket(int32_t method) {
    switch (method) {
    case CONNECTION_REVERSE:
        if (DISABLE_TCP_CON_REV_CONNECTIONS || !services.broker || !services.reverse)
            return nullptr;
        return std::make_unique<TCPPublicReverseConnectionSocket>(getUser(), getRemoteID(), services);
    case RDHP:
        if (DISABLE_RDHP_CONNECTIONS || !services.rdhp)
            return nullptr;
        return services.rdhp->createRDHPSocket(getUser(), getRemoteID(), buddy.getRDHPAddress());
    case PROXY_CONNECT:
        if (DISABLE_PROXY_CONNECTIONS || !services.broker)
            return nullptr;
        // Whatever ENCRYPT_PEER_TO_PEER says, a session through a relaying buddy is encrypted.
        requireEncryption();
        return std::make_unique<TCPProxySocket>(getUser(), getRemoteID(), services);
    default:
        LOG_WARNING("Expected socket type");
        return nullptr;
    }
}

// --- Reverse connection -----------------------------------------------------------------------

std::unique_ptr<Socket> TCPPublicReverseConnectionSocket::connectChild(ProgressCallback*) {
    const std::string id = getRemoteID();
    // A fresh random token for each attempt ties the connection that arrives to this request.
    const bytes token = Cryptography::getRNGPool().generateRandomBytes(REVERSE_TOKEN_SIZE);
    if (!services.broker || !services.reverse ||
        !services.broker->initiateConnectionReverse(UniqueID(id), token))
        THROW_EXCEPTION(NetworkException("Could not connect using TCP public reverse connection to " + id +
                                         " as the supernode couldn't make the request"));
    // The clamp matters because the wait is unsigned: a setting of -1 would otherwise become
    // 4294967295 ms, about 49 days.
    std::unique_ptr<Socket> arrived = services.reverse->waitForReverseConnection(
        token, static_cast<uint32_t>(std::max<int32_t>(0, REV_CON_POOLED_REMOVAL_TIME_MS)));
    if (!arrived) {
        LOG_DEBUG(3, "Could not connect using TCP public reverse connection to " + id +
                         " as the incoming connection never arrived");
        return nullptr;
    }
    // The token alone isn't enough: the peer that arrived must also carry the ID of the buddy
    // asked for, or the session would run with someone else.
    if (arrived->getRemoteID() != id) {
        LOG_WARNING("The ID of the incoming reverse connection (" + arrived->getRemoteID() +
                    ") doesn't match the expected ID (" + id + ")");
        arrived->disconnect(false);
        return nullptr;
    }
    return arrived;
}

// --- Proxied connection -----------------------------------------------------------------------

void TCPProxySocket::setAnswering(const PeerBrokering::ProxyOffer& answering) {
    initiator = false;
    offer = answering;
}

// Both buddies run this against the same relay. The initiator gets its offer from the central
// server, while the answering side must already hold a complete one. After authenticating to the
// relay, it sends the request, the role, the buddy's ID and the token, then authenticates again
// and waits for the relay's verdict. The returned connection ends at the relay, but what it
// carries is meant for the buddy.
std::unique_ptr<Socket> TCPProxySocket::connectChild(ProgressCallback* progress) {
    const std::string id = getRemoteID();
    std::unique_ptr<TCPMultiAddressSocket> child;
    try {
        if (initiator) {
            // On success the offer holds the relay's ID, addresses, public key and token, which
            // all the steps below use.
            if (!services.broker || !services.broker->initiateProxyConnect(UniqueID(id), offer))
                THROW_EXCEPTION(NetworkException("Could not connect using TCP proxy connect to " + id +
                                                 " as the supernode couldn't make the request"));
        } else if (offer.proxyId.toString().empty() || offer.proxyAddress.getIPAddressAndPorts().empty() ||
                   offer.proxyPublicKey.empty() || offer.token.empty()) {
            THROW_EXCEPTION(Exception("Assertion failed."));
        }
        const std::string proxy = offer.proxyId.toString();
        // The relay's addresses go in as public ones; the local list is left empty.
        child = std::make_unique<TCPMultiAddressSocket>(getUser(), proxy, std::vector<IPAddressAndPort>{},
                                                        offer.proxyAddress.getIPAddressAndPorts());
        // This leg carries the end-to-end session with the buddy: it never encrypts of its own.
        child->carryOtherSession();
        child->connect(progress);
        LOG_DEBUG(5, "Connected to proxy " + proxy + " OK");
        const std::string myPrivateKey = getUser()->getPrivateKey();
        child->authenticateInitiate(offer.proxyPublicKey, myPrivateKey, false, true);
        if (!child->isAuthenticated())
            THROW_EXCEPTION(Exception("Assertion failed."));
        LOG_DEBUG(4, "Connected and authenticated to proxy " + proxy + " OK");
        child->sendControlType(ControlType::PROXY_CONNECT);
        // Here OK and NOT_OK tell the role, not a result: OK from the initiator, NOT_OK from the
        // answering side.
        child->sendControlType(initiator ? ControlType::OK : ControlType::NOT_OK);
        child->sendValue(UniqueID(id));
        child->sendValue(offer.token);
        child->authenticateInitiate(offer.proxyPublicKey, myPrivateKey, true, true);
        // The relay's answer decides: only an OK makes the connection usable, so success isn't
        // reported before it.
        if (child->receiveControlType() != ControlType::OK)
            THROW_EXCEPTION(NetworkException("Failed to proxy connect - proxy peer returned failure"));
        reportResult(true);
        return child;
    } catch (...) {
        // Closes the leg to the relay before reporting, then rethrows the original exception so
        // the caller can tell a network failure from other errors.
        if (child)
            child->disconnect(false);
        child.reset();
        reportResult(false);
        throw;
    }
}

// Without a relay ID and token there is nothing to report, as when the request for an offer
// failed. The report is queued as work, so the connect doesn't wait for the central server. The
// work copies the ID and token but refers to the broker, which must outlive it.
void TCPProxySocket::reportResult(bool success) {
    if (offer.proxyId.toString().empty() || offer.token.empty() || !services.broker || !services.work)
        return;
    services.work->addOnceOnlyWork(
        new ReportTCPProxyConnectResultWork(*services.broker, offer.proxyId, offer.token, success),
        WorkGroups{SUPERNODE_HANDSHAKE_WORK_GROUP});
}

// A report lost to a network failure is only logged; the connection it describes isn't affected.
void ReportTCPProxyConnectResultWork::doWork() {
    try {
        broker.reportProxyConnectResult(token, proxyId, success);
    } catch (NetworkException&) {
        LOG_WARNING("Couldn't report proxy connect result of " + std::string(success ? "success" : "fail") +
                    " for " + proxyId.toString());
    }
}

// --- Relay ------------------------------------------------------------------------------------

void relayProxyTraffic(Socket* first, Socket* second, BandwidthMeasure* meter, BandwidthMeasure* upload,
                       BandwidthMeasure* download) {
    // The casts also turn a null socket into a null pointer, so the check below covers both a
    // missing socket and one of another type.
    auto* a = dynamic_cast<TCPSocket*>(first);
    auto* b = dynamic_cast<TCPSocket*>(second);
    if (!a || !b)
        THROW_EXCEPTION(Exception("Assertion failed."));
    // One buffer serves both directions, as only one is copied at a time.
    std::vector<char> buffer(RELAY_BUFFER_SIZE);
    bool forward = true;
    int rounds = 0;
    // Starts at the call and is shared by both directions, so traffic either way keeps the relay
    // going, and a pair that sends nothing still times out.
    TimeStamp lastData;
    for (;;) {
        TCPSocket* source = forward ? a : b;
        TCPSocket* destination = forward ? b : a;
        uint32_t n = 0;
        // Drains what this side has ready before turning to the other; 0 means nothing more is
        // waiting.
        while ((n = source->receiveAvailable(buffer.data(), RELAY_BUFFER_SIZE)) > 0) {
            lastData = TimeStamp();
            destination->sendBytes(buffer.data(), n, true);
            // Each meter given gets the block's size once: a block of 1000 bytes adds 1000 to each
            // of the three. Their throttling also slows the copying.
            for (BandwidthMeasure* counted : {meter, upload, download})
                if (counted)
                    counted->addBytesAndThrottle(n);
        }
        ++rounds;
        forward = !forward;
        // The idle check and the pause come only after both directions have had a turn, so the
        // second side is served without delay.
        if (rounds == 1)
            continue;
        // A negative setting is taken as 0; cast directly to unsigned, it would become a limit
        // that is practically never reached.
        if (lastData.isOutOfDateMs(static_cast<uint64_t>(std::max<int64_t>(0, PROXY_RELAY_IDLE_TIMEOUT_MS))))
            THROW_EXCEPTION(
                NetworkException("Haven't receieved data for a while - killing proxy connection"));
        rounds = 0;
        // Keeps an idle relay from spinning on two sockets that have nothing to read.
        Thread::sleep(50);
    }
}

} // namespace Velmora
