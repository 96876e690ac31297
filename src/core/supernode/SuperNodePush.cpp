/*
 * Runs the recurring check for work that the central server has queued for this client. With the
 * HTTP check switched on, a round first asks for a one-character answer and makes the SOAP call
 * unless that answer is "0". The items of the SOAP reply then go one by one to the handler
 * methods, and the reply's pause can set when the next round starts. Handlers that would connect
 * to a buddy first check that the buddy is allowed; slow work is queued or scheduled, so that a
 * round stays short. The push token and its time carry over from one round to the next.
 */
#include "supernode/SuperNodePush.h"

#include "platform/Constants.h"
#include "platform/Exceptions.h"
#include "platform/Logging.h"
#include "platform/Settings.h"
#include "runtime/RootObjectRequests.h"
#include "streams/Streams.h"
#include "streams/crypto/RNGPool.h"
#include "supernode/AccountRequests.h"
#include "supernode/LocalAddresses.h"
#include "supernode/PushConnections.h"
#include "supernode/SuperNode.h"
#include "supernode/Urls.h"
#include "supernode/User.h"

#include <cstdio>
#include <limits>

namespace Velmora {

namespace {

// Keeps the first bytes of the body and stops the transfer once more than the limit arrive.
class LimitedBody : public OutputStream {
public:
    using OutputStream::write;
    void write(const char* data, uint32_t length) override {
        // The text never grows past the limit, so the subtraction below cannot wrap. Were the
        // limit 64 with 60 bytes held, a block of 10 would add 4 and then throw, while a block of
        // 4 would still fit.
        if (text.size() + length > PUSH_CHECK_BODY_LIMIT) {
            text.append(data, PUSH_CHECK_BODY_LIMIT - text.size());
            // Set before the throw, so that httpPushCheck can tell a body that was cut off here
            // from a transfer that failed.
            overflowed = true;
            THROW_EXCEPTION(Exception("Push check reply is longer than expected"));
        }
        text.append(data, length);
    }
    void close() override {}
    std::string text;
    bool overflowed = false;
};

std::string wrongLength(const std::string& body) {
    return "Got unexpected response from HTTP push check - expected 1 byte content: " + quoteBody(body);
}

} // namespace

// Keeps the characters that a URL allows unescaped and writes every other byte as a percent sign
// and two upper-case hex digits: "a b" becomes "a%20b", and a two-byte UTF-8 character becomes two
// escapes.
std::string percentEncode(const std::string& value) {
    std::string out;
    // The unsigned type matters: a negative char would widen to a negative int and print as eight
    // hex digits, of which the buffer would keep only the first two.
    for (unsigned char c : value) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
            c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02X", c);
            out += escaped;
        }
    }
    return out;
}

// Makes a server's bytes fit for one log line: a newline comes out as \x0a, and the backslash is
// escaped too, so that an escape can't be confused with literal text. The limit counts input
// bytes, so the result can be up to four times as long.
std::string quoteBody(const std::string& body) {
    std::string out;
    for (size_t i = 0; i < body.size() && i < PUSH_CHECK_BODY_LIMIT; ++i) {
        unsigned char c = static_cast<unsigned char>(body[i]);
        if (c < 0x20 || c >= 0x7f || c == '\\') {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

SuperNodePushResponseBase::SuperNodePushResponseBase(SuperNode& owner)
    : superNode(owner), urls(std::make_unique<Urls>()) {
    // The client owns this work: the work manager must never delete it.
    params.setOwnedByManager(false);
    urls->setCertificateAuthorityFile(SSL_CERT_PEM_FILE);
    const std::string host = SUPERNODE_PUSH_ADDRESS.empty() ? SUPERNODE_ADDRESS : SUPERNODE_PUSH_ADDRESS;
    baseUrl = "https://" + host + "/";
}

SuperNodePushResponseBase::~SuperNodePushResponseBase() = default;

// Needs the root object and its work manager to exist already; without them it throws and no check
// is registered.
void SuperNodePushResponseBase::startWork() {
    params.setOwnedByManager(false);
    RootObjectRequests* root = getRootObjectRequests();
    WorkManager* manager = root ? root->getWorkManager() : nullptr;
    if (!manager)
        THROW_EXCEPTION(Exception("Assertion failed."));
    manager->addRecurringWork(this, SUPERNODE_PUSH_PAUSE_MS, std::string(PUSHCHECK_WORK_GROUP),
                              WorkManager::RUN_AFTER_PERIOD);
}

// One round. A delay of -1 leaves the waiting time untouched, a delay of 5000 asks for the next
// round in five seconds, and 0 asks for it at once. A network failure sets the error pause instead
// and marks the round as failed.
void SuperNodePushResponseBase::doWork() {
    int delay = -1;
    try {
        delay = processPushActivities();
    } catch (NetworkException& failure) {
        LOG_DEBUG(4, std::string("Caught network exception in SuperNode push thread: ") + failure.what());
        params.setRemainingMs(static_cast<uint64_t>(SUPERNODE_PUSH_PAUSE_ERROR_MS));
        params.setFailed(true);
        return;
    }
    if (delay != -1)
        params.setRemainingMs(delay > 0 ? static_cast<uint64_t>(delay) : 0);
}

// Returns the wait in milliseconds before the next round, or -1 to keep the usual period. Items
// are handled in the order of the reply, and an exception from a handler leaves the later ones
// undone.
int SuperNodePushResponseBase::processPushActivities() {
    if (!hasPendingActivities())
        return -1;
    std::vector<SuperNodePushItem> items;
    const int pause = superNode.getPushActivities(items);
    for (const SuperNodePushItem& item : items) {
        // An item is told apart by which of its parts is set; the first match in this chain wins,
        // and an item with none of them ends the round as a network failure.
        if (item.buddiesStateChange)
            buddiesStateChange(item.buddiesStateChange->buddies, item.buddiesStateChange->stateChangeType);
        else if (item.doConnectionReverse)
            doConnectionReverse(item.doConnectionReverse->buddy, item.doConnectionReverse->ipAddress,
                                item.doConnectionReverse->token);
        else if (item.doRdhpPunch)
            doRdhpPunch(item.doRdhpPunch->buddy, item.doRdhpPunch->destAddress.host,
                        item.doRdhpPunch->destAddress.ports);
        else if (item.pendingPermissions)
            pendingPermissions();
        else if (item.doProxyConnect)
            doProxyConnect(*item.doProxyConnect);
        else if (item.hostProxyConnect)
            hostProxyConnect(*item.hostProxyConnect);
        else if (item.pendingOtherLocations)
            pendingOtherLocations();
        else if (item.pendingMail)
            pendingMail();
        else
            THROW_EXCEPTION(NetworkException("Unexpected response from SuperNode on push response"));
    }
    // Only a reply that gave something to do may ask for the next check sooner than the period: a
    // server that asks for it with nothing waiting would keep the client calling without a pause.
    if (items.empty() && pause >= 0 &&
        static_cast<int64_t>(pause) < static_cast<int64_t>(SUPERNODE_PUSH_PAUSE_MS))
        return -1;
    // With a period of 60000, an empty reply that asks for 1000 gives -1 above, one that asks for
    // 90000 gets 90000, and a reply with an item gets its 1000.
    return pause;
}

// Decides whether the SOAP call is worth making. Only a clear "0" skips it: a refused token or a
// failed check answers true, so trouble with the HTTP check can't hold back pending work.
bool SuperNodePushResponseBase::hasPendingActivities() {
    if (!USE_HTTP_PUSH_CHECK)
        return true;
    try {
        if (token.empty() || tokenTime.isOutOfDateMs(HTTP_TOKEN_STALE_TIME_CLIENT_MS)) {
            // The time is stamped only after the fetch succeeded. If the fetch throws, the token
            // stays empty or out of date, and the next round tries again.
            token = superNode.getHttpPushCheckToken();
            tokenTime = Platform::getCurrentTime();
        }
        const bool pending = httpPushCheck();
        LOG_DEBUG(5, pending ? "HTTP push check reported pending activities - will call SOAP API now"
                             : "HTTP push check reported no activities - skipping SOAP API check");
        return pending;
    } catch (InvalidArgException& refused) {
        LOG_WARNING_EX("HTTP push check reported bad token - will refresh next time", refused);
        clearToken();
        return true;
    } catch (NetworkException&) {
        LOG_DEBUG(4, "HTTP push check failed - will try real SOAP API now");
        return true;
    }
}

// The random path makes each URL differ from the last, so a cache on the way has no stored reply
// to give. The id and token are escaped because a character such as "&" would otherwise split the
// query.
std::string SuperNodePushResponseBase::makeCheckUrl() {
    return baseUrl + Cryptography::getRNGPool().generateRandomString(8) +
           "?id=" + percentEncode(superNode.getUser().getUniqueID().toString()) +
           "&token=" + percentEncode(token);
}

bool SuperNodePushResponseBase::httpPushCheck() {
    LimitedBody body;
    try {
        // The body stream keeps at most PUSH_CHECK_BODY_LIMIT bytes and stops the transfer past
        // them, whatever length the server announced, so that the warning can quote what came.
        // A check is due once a period: one that the server keeps open longer (a trickle of header
        // lines would do, for as long as it liked) gives way to the next.
        urls->setTotalTimeoutMs(SUPERNODE_PUSH_PAUSE_MS > 0 ? SUPERNODE_PUSH_PAUSE_MS
                                                            : PUSH_CHECK_DEFAULT_PERIOD_MS);
        urls->httpGet(makeCheckUrl(), &body, nullptr, UINT64_MAX);
    } catch (NetworkException&) {
        // A body that was cut off goes on to the length check, which quotes the bytes kept; other
        // transport failures pass to the caller.
        if (!body.overflowed)
            throw;
    }
    if (body.text.size() != 1) {
        const std::string message = wrongLength(body.text);
        LOG_WARNING(message);
        THROW_EXCEPTION(NetworkException(message));
    }
    // The answer is a text digit, not a byte value. "2" gets an exception type of its own, because
    // hasPendingActivities drops the token for that answer alone and not for a network failure.
    switch (body.text[0]) {
    case '0':
        return false;
    case '1':
        return true;
    case '2':
        THROW_EXCEPTION(InvalidArgException("HTTP push check reported invalid token"));
    default: {
        const std::string message = "Got unexpected response from HTTP push check: " + quoteBody(body.text);
        LOG_WARNING(message);
        THROW_EXCEPTION(NetworkException(message));
    }
    }
}

SuperNodePushResponse::SuperNodePushResponse(SuperNode& owner, User& record)
    : SuperNodePushResponseBase(owner), user(record) {}

bool SuperNodePushResponse::doRdhpPunch(const UniqueID& buddy, const std::string& address,
                                        const std::vector<uint32_t>& ports) {
    LOG_DEBUG(4, "Got punch request: \"" + buddy.toString());
    // The central server's own id needs no buddy permission; any other id must belong to an
    // allowed buddy.
    if (buddy.toString() != SUPERNODE_UNIQUE_ID && !user.isBuddyAllowed(buddy)) {
        LOG_WARNING("Was asked to initiate RDHP punch to " + buddy.toString() +
                    " but permission not allowed - aborting");
        return false;
    }
    if (ports.empty())
        return true;
    LOG_DEBUG(3, "BEGIN Registering server RDHP address with SuperNode because of incoming punch request");
    // Comes before the punches and runs within the round: a network failure here leaves the ports
    // unpunched and ends the round.
    superNode.registerRDHPAddress(false);
    LOG_DEBUG(3, "FINISH Registering RDHP address");
    PushConnections* connections = getPushConnections();
    for (uint32_t port : ports) {
        LOG_DEBUG(4, "Doing RDHP punch to " + address + ":" + std::to_string(port));
        if (connections)
            connections->punch(address, port);
    }
    return true;
}

// True means that the connection was queued, not that it was made. The key is fetched before
// queueing, so a buddy without one is turned down here and the round's later items still run.
bool SuperNodePushResponse::doConnectionReverse(const UniqueID& buddy, const AddressEntry& address,
                                                const bytes& token) {
    if (!user.isBuddyAllowed(buddy)) {
        LOG_WARNING("Was asked to initiate connection reverse to " + buddy.toString() +
                    " but permission not allowed - aborting");
        return false;
    }
    std::string key;
    try {
        key = user.getBuddyPublicKey(buddy);
    } catch (const Exception&) {
        LOG_WARNING("Couldn't get public key of other buddy " + buddy.toString() +
                    " to initiate reverse connection");
        return false;
    }
    PushConnections* connections = getPushConnections();
    if (!connections) {
        LOG_WARNING("No buddy server to serve a reverse connection for " + buddy.toString());
        return false;
    }
    // The buddy, address, key and token are captured by value, because the references point into
    // the reply's items, which are gone once the round ends.
    pushedWork.add("a reverse connection for " + buddy.toString(), [connections, buddy, address, key, token] {
        connections->connectBackForReverseConnection(buddy, address, key, token);
    });
    return true;
}

void SuperNodePushResponse::pendingPermissions() {
    // Done before the update is scheduled, so that the update doesn't run against the old misses.
    user.forgetBuddyKeyMisses();
    if (AccountRequests* manager = getAccountRequests())
        manager->scheduleUpdatePermissions();
}

void SuperNodePushResponse::buddiesStateChange(const std::vector<UniqueID>& buddies,
                                               const std::vector<bool>& stateChangeType) {
    // The lists run in parallel: entry i of the second describes buddy i of the first, so lists of
    // unequal length can't be matched up.
    if (buddies.size() != stateChangeType.size())
        THROW_EXCEPTION(Exception("Expected sizes to be equal"));
    if (buddies.empty())
        return;
    if (AccountRequests* manager = getAccountRequests())
        manager->scheduleUpdateBuddyDetailsAndPing(buddies, stateChangeType);
}

void SuperNodePushResponse::doProxyConnect(const SuperNodePushItem::DoProxyConnect& request) {
    // The permission asked for is that of the buddy at the far end, not of the proxy in between.
    if (!user.isBuddyAllowed(request.sourceBuddy)) {
        LOG_WARNING("Was asked to initiate proxy connect to " + request.sourceBuddy.toString() +
                    " but permission not allowed - aborting");
        return;
    }
    PushConnections* connections = getPushConnections();
    if (!connections) {
        LOG_WARNING("No buddy server to serve a proxied connection for " + request.sourceBuddy.toString());
        return;
    }
    // The whole request is copied into the task, which may run after the reply's items are gone.
    pushedWork.add("a proxied connection for " + request.sourceBuddy.toString(), [connections, request] {
        connections->connectThroughProxy(request.sourceBuddy, request.proxyBuddy, request.proxyBuddyPK,
                                         request.proxyBuddyAddress, request.token);
    });
}

void SuperNodePushResponse::hostProxyConnect(const SuperNodePushItem::HostProxyConnect& request) {
    PushConnections* connections = getPushConnections();
    if (!connections) {
        LOG_WARNING("No buddy server to host a proxied connection");
        return;
    }
    try {
        // Only records the token for the two parties, so it runs within the round. A refusal is
        // logged and goes no further, which lets the remaining items be handled.
        connections->addHostProxyToken(request.sender, request.senderPK, request.recv, request.recvPK,
                                       request.token);
    } catch (InvalidArgException& refused) {
        LOG_WARNING_EX("Couldn't prepare host proxy", refused);
    }
}

void SuperNodePushResponse::pendingOtherLocations() {
    if (AccountRequests* manager = getAccountRequests())
        manager->scheduleSyncOtherBackupLocations();
}

// Like the other notices, this only schedules the work; when there is no account request manager,
// the notice is dropped.
void SuperNodePushResponse::pendingMail() {
    if (AccountRequests* manager = getAccountRequests())
        manager->scheduleSendReceiveMail();
}

} // namespace Velmora
