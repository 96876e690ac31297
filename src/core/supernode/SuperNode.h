#pragma once
// The program's one client of the central server's SOAP service. Every operation runs on a copy
// of one prepared engine (TLS set up once), so calls on many threads share no per-call state: the
// copy gets the endpoint "https://" + SUPERNODE_ADDRESS, the time-outs, UTF-8 strings and the
// user's HTTP proxy, the request its credentials, and the result is mapped to exceptions:
//   NetworkException        transport errors, HTTP 400-599, a TLS failure while connecting, a
//                           server fault without a known detail
//   UnknownLoginException   InvalidUserIDFault (its id)
//   SignatureFailedException AuthenticationFailedFault
//   InvalidArgException     InvalidArgumentFault
//   Exception               anything else ("Assertion failed." for a broken reply)
// A ProtocolMismatchFault ends the program (notice, orderly shutdown, exit code 0); a blocked
// account at logon ends it with exit code 1. Nothing is retried here, and the user record changes
// only after a call succeeded.

#include "database/OfflineMessage.h"
#include "platform/AddressStrings.h"
#include "platform/Constants.h"
#include "platform/Mutex.h"
#include "platform/TimeStamp.h"
#include "runtime/UniqueID.h"
#include "streams/Bytes.h"
#include "supernode/WSUtils.h"

#include <memory>
#include <string>
#include <vector>

struct soap;

namespace Velmora {

class CorvaneSOAPProxy;
class SuperNodePushResponse;
class User;

// The two operations through which the backup manager replays queued requests.
class ISuperNodeSafeDeletion {
public:
    virtual std::string setBuddyPermission(const std::string& other, bool allow) = 0;
    virtual void removeBuddy(const std::string& other) = 0;
    virtual ~ISuperNodeSafeDeletion() = default;
};

// Maps an engine's transport result; returns only for 0. Shared with the cloud store's calls.
void checkWebServiceResult(struct soap* engine, int code);
// The engine's printed fault.
std::string soapFaultToString(struct soap* engine);

class SuperNode : public ISuperNodeSafeDeletion {
public:
    struct Options {
        // Tests only: calls go to "http://" + SUPERNODE_ADDRESS, which must be a loopback host.
        bool plainHttpToLoopback = false;
    };

    // NetworkException "Failed to set SSL settings: " + fault text when TLS cannot be set up.
    explicit SuperNode(User& user);
    SuperNode(User& user, Options options);
    ~SuperNode() override;
    SuperNode(const SuperNode&) = delete;
    SuperNode& operator=(const SuperNode&) = delete;

    // Registers the push check as recurring work; once, at start-up.
    void startPushChecks();
    SuperNodePushResponse& getPushResponse() { return *pushResponse; }
    User& getUser() { return user; }
    // The endpoint of every call: "https://" + SUPERNODE_ADDRESS.
    std::string getEndpoint() const;

    // ---- Operations -------------------------------------------------------------------------------
    void createUser(bool sendPassword);
    void logon();
    void indicateUninstalled();
    bool passwordReminder(const std::string& idOrEmail);
    void changeDetails(const std::string* newEmail);
    void changePassword(const std::string& oldHashedPassword, bool sendPassword);
    void recoverKeys();
    std::string recoverChatKey();
    // The password of the account's storage at the cloud store; empty when the account has none.
    std::string recoverWebStoreKey();
    bool amIReachable();
    void getMyBuddies(const std::vector<UniqueID>& buddies, std::vector<SuperNodeBuddyDetails>& out);
    void getAllMyBuddies(std::vector<SuperNodeBuddyDetails>& out);
    void getMyPermissions(std::vector<UniqueID>& pending, std::vector<std::string>& pendingEmails,
                          std::vector<UniqueID>& blocked, std::vector<UniqueID>& accepted,
                          std::vector<std::string>& acceptedPK);
    void addBuddy(const std::string& other);
    void removeBuddy(const std::string& other) override;
    std::string setBuddyPermission(const std::string& other, bool allow) override;
    // The reply's pause, or -1 when it has none.
    int getPushActivities(std::vector<SuperNodePushItem>& out);
    std::string getHttpPushCheckToken();
    bool registerRDHPAddress(bool client);
    bool initiateRDHPPunch(const std::string& buddy, IPAddressAndPort& address);
    bool initiateConnectionReverse(const std::string& buddy, const bytes& token);
    bool isBuddyOnline(const std::string& buddy);
    bool initiateProxyConnect(const std::string& buddy, bytes& token, UniqueID& proxy, AddressEntry& address,
                              std::string& publicKey);
    void setProxyConnectStatus(int32_t mode, int32_t slotsTaken, int32_t slotsRemaining);
    void reportProxyConnectResult(const bytes& token, const std::string& proxy, bool result);
    void getMyMessages(std::vector<OfflineMessage>& out);
    void deleteMessages(const std::vector<std::string>& messageIds);
    void sendMessages(const std::vector<OfflineMessage>& messages);
    bool doesBackupAppExist(const std::string& id, SuperNodeBuddyDetails& details);
    void sendInviteEmail(const std::string& email, const std::string& message);
    void getBackupBuddiesFromEmail(const std::string& email, std::vector<UniqueID>& out);
    void getOtherBackupLocations(std::vector<OtherBackupLocation>& out);
    void setOtherBackupLocations(const std::vector<OtherBackupLocation>& locations);
    bool outgoingTcpConnectTest();

    // The call frame: a prepared copy of the engine, the call, the fault mapping, then convert
    // while the reply's memory still lives.
    template <class Call, class Convert> void perform(Call&& call, Convert&& convert);
    void prepareCall(CorvaneSOAPProxy& proxy);
    void checkFault(CorvaneSOAPProxy& proxy, int code);
    template <class Request> void setAuthentication(Request& request);

private:
    void setupSSL();

    Mutex clientRegistrationMutex;
    Mutex serverRegistrationMutex;
    TimeStamp lastClientRegistration{0};
    TimeStamp lastServerRegistration{0};
    User& user;
    Options options;
    std::unique_ptr<SuperNodePushResponse> pushResponse;
    std::unique_ptr<CorvaneSOAPProxy> proxy;
};

} // namespace Velmora
