/*
 * Connects the buddy network's interfaces to the User, SuperNode and BackupLocationCollection
 * objects behind them. The adapter classes keep a reference to such an object and forward calls to
 * it, converting ids to strings, enums to integers and one address type to another, so the objects
 * must outlive the adapters. Buddy lookups end in a dynamic_cast, which makes a location of
 * another kind count as no buddy. The RDHP punch is the one exchange with several dependent steps:
 * it registers this host, finds the buddy, asks the server and stores the answer.
 */
#include "network/BuddyWiring.h"

#include "locations/BackupLocationCollection.h"
#include "network/BackupBuddy.h"
#include "platform/Exceptions.h"
#include "platform/Logging.h"
#include "supernode/AccountRequests.h"
#include "supernode/SuperNode.h"
#include "supernode/User.h"
#include "supernode/WSUtils.h"

namespace Velmora {

RemoteObjectDetails toRemoteObjectDetails(const SuperNodeBuddyDetails& from) {
    RemoteObjectDetails details;
    details.id = from.id;
    details.address = IPAddressMultiplePorts(from.address.host, from.address.ports);
    // Every local address of a machine shares the ports it listens on.
    std::vector<std::string> hosts;
    for (const AddressEntry& entry : from.localAddress)
        hosts.push_back(entry.host);
    details.localAddress = IPAddressesAndPorts(
        hosts, from.localAddress.empty() ? std::vector<uint32_t>{} : from.localAddress.front().ports);
    details.rdhpServerAddress = from.rdhpServerAddress;
    details.rdhpClientAddress = from.rdhpClientAddress;
    details.setPublicKey(from.getPublicKey());
    details.email = from.email;
    details.softwareVersion = from.softwareVersion;
    details.protocolVersion = from.protocolVersion;
    details.freeSharedSpace = from.freeSharedSpace;
    details.totalSharedSpace = from.totalSharedSpace;
    details.freeBackupAllowance = from.freeBackupAllowance;
    details.totalBackupAllowance = from.totalBackupAllowance;
    details.spareField1 = from.spareField1;
    details.spareField2 = from.spareField2;
    return details;
}

LikelyBuddies::NamedAddresses buddyRecordAddresses(BackupLocationCollection& locations) {
    // The returned function keeps a reference to the collection, which must therefore outlive it,
    // and reads the buddies anew at each call. It appends to the caller's list without clearing it
    // or dropping repeated addresses.
    return [&locations](std::vector<std::string>& out) {
        std::vector<BackupLocation*> buddies;
        locations.getBackupBuddies(buddies);
        for (BackupLocation* location : buddies) {
            auto* buddy = dynamic_cast<BackupBuddy*>(location);
            if (!buddy)
                continue;
            // Fetched once per buddy, so that its public, local and RDHP addresses all come from
            // the same record.
            const RemoteObjectDetails details = buddy->getDetails();
            out.push_back(details.address.getAddress());
            for (const std::string& local : details.localAddress.getAddresses())
                out.push_back(local);
            out.push_back(details.rdhpClientAddress.address);
            out.push_back(details.rdhpServerAddress.address);
        }
    };
}

bool updateBackupBuddy(BackupLocationCollection& locations, const RemoteObjectDetails& details) {
    // A dynamic_cast of null gives null, so the one test below covers both an unknown id and a
    // location that is not a BackupBuddy.
    auto* buddy = dynamic_cast<BackupBuddy*>(locations.getBackupBuddy(details.id));
    if (!buddy)
        return false;
    buddy->updateFromServer(details);
    return true;
}

namespace {

// Null for an id that is not a buddy id, for an unknown buddy and for a location of another type;
// the callers need just one test.
BackupBuddy* buddyOf(BackupLocationCollection& locations, const UniqueID& id) {
    if (!id.isBuddyID())
        return nullptr;
    return dynamic_cast<BackupBuddy*>(locations.getBackupBuddy(id));
}

} // namespace

bool CollectionBackupBuddyKeys::isBackupBuddy(const UniqueID& buddy) {
    return buddyOf(locations, buddy) != nullptr;
}

// An unknown buddy gives an empty string rather than an exception, so callers must be ready for an
// empty key.
std::string CollectionBackupBuddyKeys::getBackupBuddyPublicKey(const UniqueID& buddy) {
    BackupBuddy* found = buddyOf(locations, buddy);
    return found ? found->getPublicKey() : std::string();
}

const UserKeys& UserBuddyServerAccount::keys() {
    return user;
}

bool UserBuddyServerAccount::isBuddyAllowed(const UniqueID& buddy) {
    return user.isBuddyAllowed(buddy);
}

bool UserBuddyServerAccount::isBuddyBlocked(const UniqueID& buddy) {
    return user.isBuddyBlocked(buddy);
}

uint32_t UserBuddyServerAccount::getProxyHostMode() {
    return static_cast<uint32_t>(user.getProxyHostMode());
}

bool SuperNodePeerBrokering::isBuddyOnline(const UniqueID& buddy) {
    return superNode.isBuddyOnline(buddy.toString());
}

bool SuperNodePeerBrokering::initiateConnectionReverse(const UniqueID& buddy, const bytes& token) {
    return superNode.initiateConnectionReverse(buddy.toString(), token);
}

// The server names the proxy's address as an AddressEntry, converted here for the offer. When the
// server call fails, proxyAddress keeps the value it had.
bool SuperNodePeerBrokering::initiateProxyConnect(const UniqueID& buddy, ProxyOffer& offer) {
    AddressEntry address;
    if (!superNode.initiateProxyConnect(buddy.toString(), offer.token, offer.proxyId, address,
                                        offer.proxyPublicKey))
        return false;
    offer.proxyAddress = IPAddressMultiplePorts(address.host, address.ports);
    return true;
}

void SuperNodePeerBrokering::reportProxyConnectResult(const bytes& token, const UniqueID& proxy,
                                                      bool success) {
    superNode.reportProxyConnectResult(token, proxy.toString(), success);
}

// Throws NetworkException when the buddy is unknown or the server can't forward the punch; the
// stored buddy is not updated in either case. The registration comes first, so it has been made
// even if the lookup then fails.
IPAddressAndPort SuperNodeRDHPPunch::requestRDHPPunch(const std::string& buddyId) {
    LOG_DEBUG(3, "BEGIN Registering client RDHP address with SuperNode because of outgoing punch request");
    superNode.registerRDHPAddress(true);
    LOG_DEBUG(3, "FINISH Registering RDHP address");
    BackupBuddy* buddy = buddyOf(locations, UniqueID(buddyId));
    if (!buddy)
        THROW_EXCEPTION(NetworkException("Can't find backup buddy with id = " + buddyId));
    IPAddressAndPort address;
    if (!superNode.initiateRDHPPunch(buddyId, address))
        THROW_EXCEPTION(NetworkException(
            "Can't make RDHP connection because SuperNode couldn't forward our punch request to " + buddyId));
    // The buddy's present public and local addresses are passed back in, so the RDHP server
    // address is the new one among the three.
    buddy->updateDetails(buddy->getAddress(), buddy->getLocalAddress(), address, false);
    return address;
}

void AccountRequestsProxyStatusReports::makeProxyConnectStatusReportDue() {
    // Without an AccountRequests object the report is dropped silently.
    if (AccountRequests* requests = getAccountRequests())
        requests->makeProxyConnectStatusReportDue();
}

// ProxyConnectRelay compares this number with 0, which means that no relays are hosted.
uint32_t UserProxyHostAccount::getProxyHostMode() {
    return static_cast<uint32_t>(user.getProxyHostMode());
}

bool UserProxyHostAccount::isMonthlyLimitReached() {
    return user.checkProxyHostMonthlyLimit();
}

std::vector<uint32_t> UserServerPorts::getTCPPortsToBind() {
    return user.getTCPPortsToBind();
}

void UserServerPorts::setBoundTCPPorts(const std::vector<uint32_t>& failedPorts) {
    user.setBoundTCPPorts(failedPorts);
}

void UserServerPorts::setPickedPort(uint32_t picked) {
    user.setPickedTCPPort(picked);
}

std::string UserServerPorts::getBindAddress() {
    return user.getBindAddress();
}

} // namespace Velmora
