/*
 * Keeps connections waiting under a token until they are wanted, and relays traffic between two
 * buddies. The reverse pen holds one socket per token; the proxy pen holds an announced pair's ids
 * and keys, then the socket of whichever side arrives first.
 * ProxyConnectRelay::proxyConnectResponse runs once per incoming proxy connection: it
 * authenticates the peer against the announced key and hands the socket to the pen. The first
 * side's thread then returns, and the second side's thread gets both sockets and relays until the
 * traffic ends. The atomic count of running relays is shared by all these threads.
 */
#include "network/HoldingPens.h"

#include "network/Socket.h"
#include "platform/Conversions.h"
#include "platform/Exceptions.h"
#include "platform/Logging.h"
#include "platform/Settings.h"
#include "supernode/BandwidthMeasure.h"
#include "supernode/UserKeys.h"

#include <algorithm>

namespace Velmora {

namespace {

constexpr uint32_t PEN_ACQUIRE_TIMEOUT_MS = 10000;

// Negative settings count as 0. A plain cast would turn -1 into 4294967295, an enormous limit or
// waiting time.
uint32_t nonNegative(int32_t value) {
    return static_cast<uint32_t>(std::max(0, value));
}

// Leaves the caller's pointer empty, so a second call does nothing. A disconnect failing with
// ExceptionWithLine is logged and the socket is destroyed all the same.
void closeWithoutNotice(std::unique_ptr<Socket>& socket) {
    if (!socket)
        return;
    try {
        socket->disconnect(false);
    } catch (ExceptionWithLine& e) {
        LOG_WARNING_EX("Couldn't close a held connection", e);
    }
    socket.reset();
}

} // namespace

// --- Reverse connections -----------------------------------------------------------------------

ReverseConnectionHoldingPen::ReverseConnectionHoldingPen()
    : TimeLimitedContainer<bytes, Socket>(nonNegative(REV_CON_POOL_MAX), PEN_ACQUIRE_TIMEOUT_MS,
                                          nonNegative(REV_CON_POOLED_REMOVAL_TIME_MS)) {}

// The pen is emptied here and not left to the base destructor, because by then this class's
// destroyItem could no longer be called. The background testing stops first, so that it doesn't
// work on items being removed.
ReverseConnectionHoldingPen::~ReverseConnectionHoldingPen() {
    stopBackgroundTesting();
    removeAllItems(-1);
}

// The pen stores a raw pointer, so the socket stays owned here until addItem has succeeded and is
// released only then. If addItem throws, the socket is closed and the caller gets the exception.
void ReverseConnectionHoldingPen::addReverseConnection(const bytes& token, std::unique_ptr<Socket> socket) {
    try {
        addItem(token, socket.get());
    } catch (...) {
        closeWithoutNotice(socket);
        throw;
    }
    (void)socket.release();
}

// The socket leaves the pen together with its token, and the caller owns it from then on.
std::unique_ptr<Socket> ReverseConnectionHoldingPen::waitForReverseConnection(const bytes& token,
                                                                              uint32_t timeoutMs) {
    return std::unique_ptr<Socket>(checkoutAndRemove(&token, timeoutMs));
}

void ReverseConnectionHoldingPen::destroyItem(Socket* socket) {
    std::unique_ptr<Socket> owned(socket);
    closeWithoutNotice(owned);
}

// --- Announced relays --------------------------------------------------------------------------

ProxyConnectsHoldingPen::ProxyItems::ProxyItems()
    : TimeLimitedContainer<bytes, ProxyEntry>(nonNegative(PROXY_HOST_SLOTS), PEN_ACQUIRE_TIMEOUT_MS,
                                              nonNegative(PROXY_POOLED_REMOVAL_TIME_MS)) {}

ProxyConnectsHoldingPen::ProxyItems::~ProxyItems() {
    stopBackgroundTesting();
    removeAllItems(-1);
}

// Either socket may be null, as an entry can be removed before one or both sides have connected.
void ProxyConnectsHoldingPen::ProxyItems::destroyItem(ProxyEntry* entry) {
    std::unique_ptr<ProxyEntry> owned(entry);
    closeWithoutNotice(owned->senderSocket);
    closeWithoutNotice(owned->recvSocket);
}

void ProxyConnectsHoldingPen::addToken(const UniqueID& sender, const std::string& senderPublicKey,
                                       const UniqueID& recv, const std::string& recvPublicKey,
                                       const bytes& token) {
    // A probe for a duplicate, with no waiting. The entry found must be checked in again before
    // the throw, or the sides it was announced for could not get at it.
    if (ProxyEntry* known = items.checkout(&token, 0)) {
        items.checkin(known);
        THROW_EXCEPTION(InvalidArgException("token already recorded!"));
    }
    auto entry = std::make_unique<ProxyEntry>();
    entry->sender = sender;
    entry->senderPublicKey = senderPublicKey;
    entry->recv = recv;
    entry->recvPublicKey = recvPublicKey;
    try {
        // Until this succeeds the unique_ptr still owns the entry, so a refusal by the pool frees
        // it.
        items.addItem(token, entry.get());
    } catch (PoolException&) {
        THROW_EXCEPTION(InvalidArgException("Too many proxy requests pending"));
    }
    (void)entry.release();
}

std::string ProxyConnectsHoldingPen::getExpectedPublicKey(const bytes& token, const UniqueID& peer) {
    // A peer may connect before the announcement of its token has arrived, so this waits for
    // addToken instead of failing at once.
    ProxyEntry* entry = items.checkout(&token, nonNegative(PROXY_POOLED_REMOVAL_TIME_MS));
    if (!entry)
        THROW_EXCEPTION(
            InvalidArgException("No matching proxy connect token arrived after a period of time"));
    std::string key;
    if (peer == entry->recv) {
        key = entry->recvPublicKey;
    } else if (peer == entry->sender) {
        key = entry->senderPublicKey;
    } else {
        items.checkin(entry);
        THROW_EXCEPTION(InvalidArgException("Peer " + peer.toString() +
                                            " didn't match either sender or recv in matching token"));
    }
    // The key has been copied out by now; the entry must not be touched after it is checked in.
    items.checkin(entry);
    return key;
}

// Returns null when this side is the first: the socket has then moved into the pen. For the second
// side it returns the partner's socket and leaves the caller's own in place. On an exception the
// caller still owns its socket.
std::unique_ptr<Socket> ProxyConnectsHoldingPen::registerSocket(std::unique_ptr<Socket>& socket,
                                                                const UniqueID& other, const bytes& token,
                                                                bool senderRole) {
    ProxyEntry* entry = items.checkout(&token, nonNegative(PROXY_POOLED_REMOVAL_TIME_MS));
    if (!entry)
        THROW_EXCEPTION(InvalidArgException("No matching proxy connect token."));
    const UniqueID peer(socket->getRemoteID());
    // Both sides are brought to the same pair of claims. If buddy 1 sends to buddy 2, buddy 1
    // arrives as sender naming buddy 2, and buddy 2 arrives as receiver naming buddy 1; either way
    // the claimed sender is buddy 1 and the claimed receiver buddy 2.
    const UniqueID& claimedSender = senderRole ? peer : other;
    const UniqueID& claimedRecv = senderRole ? other : peer;
    try {
        if (!(entry->sender == claimedSender))
            THROW_EXCEPTION(
                InvalidArgException("Incoming checks don't match entry sender = " + entry->sender.toString() +
                                    ", check = " + claimedSender.toString()));
        if (!(entry->recv == claimedRecv))
            THROW_EXCEPTION(
                InvalidArgException("Incoming checks don't match entry recv = " + entry->recv.toString() +
                                    ", check = " + claimedRecv.toString()));
        if (senderRole && entry->senderSocket)
            THROW_EXCEPTION(InvalidArgException("Sender socket already arrived"));
        if (!senderRole && entry->recvSocket)
            THROW_EXCEPTION(InvalidArgException("Recv socket already arrived"));
    } catch (...) {
        // A refused connection leaves the entry as it was, so the rightful side can still use it.
        items.checkin(entry);
        throw;
    }
    std::unique_ptr<Socket>& mine = senderRole ? entry->senderSocket : entry->recvSocket;
    std::unique_ptr<Socket>& theirs = senderRole ? entry->recvSocket : entry->senderSocket;
    if (!theirs) {
        mine = std::move(socket);
        items.checkin(entry);
        return nullptr;
    }
    std::unique_ptr<Socket> partner = std::move(theirs);
    // Both slots are empty now: removing the entry closes nothing.
    items._removeItem(entry, true);
    return partner;
}

// --- Relay -------------------------------------------------------------------------------------

ProxyConnectRelay::ProxyConnectRelay(const UserKeys& keys, ProxyConnectsHoldingPen& pen,
                                     ProxyHostAccount& account, BandwidthMeasure& meter,
                                     ProxyConnectStatusReports* reports)
    : keys(keys), pen(pen), account(account), meter(meter), reports(reports) {}

uint32_t ProxyConnectRelay::getFreeProxyHostSlots() {
    if (account.getProxyHostMode() == 0 || account.isMonthlyLimitReached())
        return 0;
    const uint32_t slots = nonNegative(PROXY_HOST_SLOTS);
    const uint32_t running = relays.load();
    // The comparison guards the unsigned subtraction: with 2 slots and 3 running it gives 0, not
    // 4294967295.
    return running >= slots ? 0 : slots - running;
}

bool ProxyConnectRelay::takeSlot() {
    if (account.getProxyHostMode() == 0 || account.isMonthlyLimitReached())
        return false;
    const uint32_t slots = nonNegative(PROXY_HOST_SLOTS);
    uint32_t running = relays.load();
    do {
        // A failed exchange loads the current count into running, so the limit is tested again.
        // With 2 slots and 1 running, two threads may both read 1; one raises it to 2, and the
        // other then sees 2 and gets false.
        if (running >= slots)
            return false;
    } while (!relays.compare_exchange_weak(running, running + 1));
    return true;
}

void ProxyConnectRelay::reportDue() {
    // Reporting is optional: a relay built without reports skips it.
    if (reports)
        reports->makeProxyConnectStatusReportDue();
}

void ProxyConnectRelay::proxyConnectResponse(std::unique_ptr<Socket> socket) {
    const std::string id = socket->getRemoteID();
    LOG_DEBUG(4, "BEGIN proxyConnectResponse from " + id);
    std::unique_ptr<Socket> partner;
    bool slotTaken = false;
    try {
        // An early refusal before anything is read from the peer. It reserves nothing; takeSlot
        // decides once the pair is complete.
        if (getFreeProxyHostSlots() == 0) {
            LOG_DEBUG(4, "No free proxy host slots for " + id);
            THROW_EXCEPTION(
                NetworkException("Cannot proceed with proxy host as there are no free proxy connects"));
        }
        // The peer sends its role, the other buddy's id and the token in this order. OK means
        // sender; any other control value is taken as receiver.
        const bool senderRole = socket->receiveControlType() == ControlType::OK;
        UniqueID other;
        socket->receiveValue(other);
        bytes token;
        socket->receiveValue(token);
        // The key comes from the announcement and not from the peer. Authentication precedes
        // registerSocket, so a peer that fails it never takes a place in the entry.
        const std::string expectedKey = pen.getExpectedPublicKey(token, UniqueID(id));
        socket->authenticateRespond(expectedKey, keys.getPrivateKey());
        if (!socket->isAuthenticated()) {
            const std::string text = "Incoming proxy socket " + id + " failed to authenticate";
            LOG_WARNING(text);
            THROW_EXCEPTION(SignatureFailedException(text));
        }
        partner = pen.registerSocket(socket, other, token, senderRole);
        if (!partner)
            return; // waits in the pen; the partner's thread relays
        if (!socket->isAuthenticated() || !partner->isAuthenticated())
            THROW_EXCEPTION(Exception("Assertion failed."));
        // The slot is checked and taken in one step: two pairs completing at once cannot both
        // take the last one.
        if (!takeSlot()) {
            LOG_DEBUG(4, "No free proxy host slots left for the pair of " + id);
            THROW_EXCEPTION(
                NetworkException("Cannot proceed with proxy host as there are no free proxy connects"));
        }
        slotTaken = true;
        // Each side is told OK only once a slot is held. The first side, whose own thread has long
        // returned, gets its answer here.
        socket->sendControlType(ControlType::OK);
        partner->sendControlType(ControlType::OK);
        // Roles are restored from senderRole, since the side that arrived last can be either of
        // them.
        Socket* sender = senderRole ? socket.get() : partner.get();
        Socket* receiver = senderRole ? partner.get() : socket.get();
        reportDue();
        LOG_DEBUG(4,
                  "proxyConnect authenticated - beginning proxy loop for " + id + " and " + other.toString());
        relayProxyTraffic(sender, receiver, &meter);
    } catch (ThreadInterruptedException&) {
    } catch (NetworkException&) {
    } catch (ExceptionWithLine& e) {
        // Interruptions and network failures, the refusals for lack of slots among them, end
        // quietly above; other failures are logged here.
        LOG_WARNING(": " + e.getMessage());
    } catch (std::exception& e) {
        LOG_WARNING(std::string(": ") + e.what());
    }
    // Only the thread that took a slot gives it back, otherwise the unsigned count could wrap
    // below 0. This precedes the last report, so that the slot already counts as free.
    if (slotTaken)
        relays.fetch_sub(1);
    LOG_DEBUG(4, "FINISH proxyConnectResponse" + id);
    closeWithoutNotice(socket);
    closeWithoutNotice(partner);
    reportDue();
}

} // namespace Velmora
