#pragma once
// The central server's replies turned into the core's types as soon as a call has succeeded, and
// outgoing messages turned into the server's records. No state, no locks: they run on the thread
// of the call. Identifiers pass through UniqueID's validating constructor and addresses through
// the address-string reader, whose InvalidArgException leaves unchanged; tokens and message
// bodies are Base64 on the wire.

#include "database/OfflineMessage.h"
#include "platform/AddressStrings.h"
#include "runtime/UniqueID.h"
#include "soapH.h"
#include "streams/Bytes.h"

#include <optional>
#include <string>
#include <vector>

namespace Velmora {

// What the server tells of a buddy (the buddy network keeps it as the peer's details). The
// public key is held without CR and LF.
struct SuperNodeBuddyDetails {
    UniqueID id;
    AddressEntry address;               // one address, its ports
    AddressEntries localAddress;        // every local address with its ports
    IPAddressAndPort rdhpServerAddress; // "0.0.0.0":0 when unknown
    IPAddressAndPort rdhpClientAddress;
    std::string email;
    std::string softwareVersion;
    std::string protocolVersion;
    uint32_t freeSharedSpace = 0;
    uint32_t totalSharedSpace = 0;
    uint32_t freeBackupAllowance = 0;
    uint32_t totalBackupAllowance = 0;
    std::string spareField1;
    std::string spareField2;

    void setPublicKey(const std::string& key);
    const std::string& getPublicKey() const { return publicKey; }

private:
    std::string publicKey;
};

// One activity that the server pushed: exactly one member is set.
struct SuperNodePushItem {
    struct DoRdhpPunch {
        UniqueID buddy;
        AddressEntry destAddress;
    };
    struct DoConnectionReverse {
        UniqueID buddy;
        AddressEntry ipAddress;
        bytes token;
    };
    struct BuddiesStateChange {
        std::vector<UniqueID> buddies;
        std::vector<bool> stateChangeType;
    };
    struct Marker {};
    struct DoProxyConnect {
        UniqueID sourceBuddy;
        UniqueID proxyBuddy;
        std::string proxyBuddyPK;
        AddressEntry proxyBuddyAddress;
        bytes token;
    };
    struct HostProxyConnect {
        UniqueID sender;
        std::string senderPK;
        UniqueID recv;
        std::string recvPK;
        bytes token;
    };

    std::optional<DoRdhpPunch> doRdhpPunch;
    std::optional<DoConnectionReverse> doConnectionReverse;
    std::optional<BuddiesStateChange> buddiesStateChange;
    std::optional<Marker> pendingPermissions;
    std::optional<DoProxyConnect> doProxyConnect;
    std::optional<HostProxyConnect> hostProxyConnect;
    std::optional<Marker> pendingOtherLocations;
    std::optional<Marker> pendingMail;
};

// A backup location other than a buddy, as the server keeps it for the user.
struct OtherBackupLocation {
    int32_t type = 0;
    UniqueID locID;
    std::string xml; // the location's own XML, carried as literal content
};

// The address-string form with exactly one address and one port; InvalidArgException otherwise.
IPAddressAndPort parseSingleAddressAndPort(const std::string& text);
// Exactly one address with its ports; InvalidArgException otherwise. DUMMY_ADDRESS, the unset
// address, reads as "0.0.0.0" without ports (and as the default IPAddressAndPort).
AddressEntry parseSingleAddressMultiplePorts(const std::string& text);

// Exception "Unexpected value in union" for an activity of no known kind.
SuperNodePushItem fromWebService(const cv__PushActivity& activity);
void fromWebService(std::vector<cv__PushActivity*> activities, std::vector<SuperNodePushItem>& items);
SuperNodeBuddyDetails fromWebService(const cv__BuddyDetails& details);
std::vector<SuperNodeBuddyDetails> fromWebService(const std::vector<cv__BuddyDetails*>& details);
OfflineMessage fromWebService(const cv__Message& message);
void fromWebService(const std::vector<cv__Message*>& messages, std::vector<OfflineMessage>& out);
// Allocated in the call's context and freed with it.
cv__Message* toWebService(struct soap* soap, const OfflineMessage& message);
void toWebService(struct soap* soap, const std::vector<OfflineMessage>& messages,
                  std::vector<cv__Message*>& out);
std::vector<UniqueID> toUniqueIDs(const std::vector<std::string>& ids);

} // namespace Velmora
