#pragma once
// Where the buddy network meets the central-server client and the location collection: the
// server's record of a buddy as the peer's details, the merge of a fresher record into the buddy
// location, and the server's brokering of connections to a buddy that cannot be reached directly.

#include "network/BuddyProtocolServer.h"
#include "network/HoldingPens.h"
#include "network/LikelyBuddies.h"
#include "network/PeerBrokering.h"
#include "network/RDHPSocket.h"
#include "network/RemoteObjectDetails.h"
#include "network/ServerPorts.h"
#include "supernode/BackupBuddyKeys.h"

namespace Velmora {

class BackupLocationCollection;
class SuperNode;
class User;
struct SuperNodeBuddyDetails;

RemoteObjectDetails toRemoteObjectDetails(const SuperNodeBuddyDetails& details);

// Copies the fresher record into the buddy location of that id (key, versions, space figures,
// addresses; the connections dropped when the key changed, a ping when the addresses did). False
// when the collection holds no buddy of that id.
bool updateBackupBuddy(BackupLocationCollection& locations, const RemoteObjectDetails& details);

// The addresses of the buddies' records in the collection, as the central server named them:
// public, local and RDHP addresses.
LikelyBuddies::NamedAddresses buddyRecordAddresses(BackupLocationCollection& locations);

// The user record's view of the backup buddies: those of the location collection.
class CollectionBackupBuddyKeys : public BackupBuddyKeys {
public:
    explicit CollectionBackupBuddyKeys(BackupLocationCollection& locations) : locations(locations) {}
    bool isBackupBuddy(const UniqueID& buddy) override;
    std::string getBackupBuddyPublicKey(const UniqueID& buddy) override;

private:
    BackupLocationCollection& locations;
};

// The buddy server's view of the user record: keys (a buddy's key fetched from the central server
// when not known, a miss remembered), permissions and the relay setting.
class UserBuddyServerAccount : public BuddyServerAccount {
public:
    explicit UserBuddyServerAccount(User& user) : user(user) {}
    const UserKeys& keys() override;
    bool isBuddyAllowed(const UniqueID& buddy) override;
    bool isBuddyBlocked(const UniqueID& buddy) override;
    uint32_t getProxyHostMode() override;

private:
    User& user;
};

// The user record's port settings as the TCP server binds them.
class UserServerPorts : public ServerPorts {
public:
    explicit UserServerPorts(User& user) : user(user) {}
    std::vector<uint32_t> getTCPPortsToBind() override;
    void setBoundTCPPorts(const std::vector<uint32_t>& failedPorts) override;
    std::string getBindAddress() override;
    void setPickedPort(uint32_t picked) override;

private:
    User& user;
};

class SuperNodePeerBrokering : public PeerBrokering {
public:
    explicit SuperNodePeerBrokering(SuperNode& superNode) : superNode(superNode) {}
    bool isBuddyOnline(const UniqueID& buddy) override;
    bool initiateConnectionReverse(const UniqueID& buddy, const bytes& token) override;
    bool initiateProxyConnect(const UniqueID& buddy, ProxyOffer& offer) override;
    void reportProxyConnectResult(const bytes& token, const UniqueID& proxy, bool success) override;

private:
    SuperNode& superNode;
};

// An outgoing RDHP connection's central-server exchange: the client host registered, the punch
// forwarded to the buddy, the buddy's RDHP server address returned and kept on the buddy.
class SuperNodeRDHPPunch : public RDHPPunchRequester {
public:
    SuperNodeRDHPPunch(SuperNode& superNode, BackupLocationCollection& locations)
        : superNode(superNode), locations(locations) {}
    IPAddressAndPort requestRDHPPunch(const std::string& buddyId) override;

private:
    SuperNode& superNode;
    BackupLocationCollection& locations;
};

// The relay's view of the user record.
class UserProxyHostAccount : public ProxyHostAccount {
public:
    explicit UserProxyHostAccount(User& user) : user(user) {}
    uint32_t getProxyHostMode() override;
    bool isMonthlyLimitReached() override;

private:
    User& user;
};

// The relay's changes of free slots, reported by the backup manager's central-server work.
class AccountRequestsProxyStatusReports : public ProxyConnectStatusReports {
public:
    void makeProxyConnectStatusReportDue() override;
};

} // namespace Velmora
