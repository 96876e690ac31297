#pragma once
// The push channel: a recurring work that polls the central server's cheap push check and, only
// when activities wait (or the check fails, or the token was refused, or the check is switched
// off), fetches them through GetPushActivities and hands each to its handler in reply order.
//
// The check is an HTTPS GET of "https://" + push host + "/" + 8 random characters +
// "?id=" + user id + "&token=" + token, verified against SSL_CERT_PEM_FILE: the query carries a
// credential, so it never travels in clear and is never logged. Its body is one byte: "0"
// nothing waits, "1" activities wait, "2" the token is invalid. At most a few bytes of the body
// are read; anything longer is a wrong-length reply, quoted in the warning at most 64 bytes,
// escaped.

#include "platform/TimeStamp.h"
#include "runtime/UniqueID.h"
#include "runtime/WorkManager.h"
#include "supernode/PushedWork.h"
#include "supernode/WSUtils.h"

#include <memory>
#include <string>
#include <vector>

namespace Velmora {

class SuperNode;
class Urls;
class User;

// The most bytes of a push-check body that are read.
inline constexpr size_t PUSH_CHECK_BODY_LIMIT = 64;
// The longest a push check may take when no period is set: the period's default. Otherwise it is
// the period (SUPERNODE_PUSH_PAUSE_MS).
inline constexpr long PUSH_CHECK_DEFAULT_PERIOD_MS = 5000;

class SuperNodePushResponseBase : public Work {
public:
    explicit SuperNodePushResponseBase(SuperNode& superNode);
    ~SuperNodePushResponseBase() override;

    void startWork();
    void doWork() override;
    // The delay until the next cycle, or -1 to keep the schedule.
    int processPushActivities();
    bool hasPendingActivities();
    bool httpPushCheck();
    std::string getBaseUrl() const { return baseUrl; }
    // The URL of one check, with fresh random characters.
    std::string makeCheckUrl();
    void clearToken() {
        token.clear();
        tokenTime = TimeStamp(0);
    }
    const std::string& getToken() const { return token; }

    virtual bool doRdhpPunch(const UniqueID& buddy, const std::string& address,
                             const std::vector<uint32_t>& ports) = 0;
    virtual bool doConnectionReverse(const UniqueID& buddy, const AddressEntry& address,
                                     const bytes& token) = 0;
    virtual void pendingPermissions() = 0;
    virtual void buddiesStateChange(const std::vector<UniqueID>& buddies,
                                    const std::vector<bool>& stateChangeType) = 0;
    virtual void doProxyConnect(const SuperNodePushItem::DoProxyConnect& request) = 0;
    virtual void hostProxyConnect(const SuperNodePushItem::HostProxyConnect& request) = 0;
    virtual void pendingOtherLocations() = 0;
    virtual void pendingMail() = 0;

protected:
    SuperNode& superNode;

private:
    std::unique_ptr<Urls> urls;
    std::string baseUrl;
    std::string token;
    TimeStamp tokenTime{0};
};

class SuperNodePushResponse : public SuperNodePushResponseBase {
public:
    SuperNodePushResponse(SuperNode& superNode, User& user);

    bool doRdhpPunch(const UniqueID& buddy, const std::string& address,
                     const std::vector<uint32_t>& ports) override;
    bool doConnectionReverse(const UniqueID& buddy, const AddressEntry& address, const bytes& token) override;
    void pendingPermissions() override;
    void buddiesStateChange(const std::vector<UniqueID>& buddies,
                            const std::vector<bool>& stateChangeType) override;
    void doProxyConnect(const SuperNodePushItem::DoProxyConnect& request) override;
    void hostProxyConnect(const SuperNodePushItem::HostProxyConnect& request) override;
    void pendingOtherLocations() override;
    void pendingMail() override;
    // Where the reverse and proxied connections asked for run, a bounded number at once.
    PushedWork& getPushedWork() { return pushedWork; }

private:
    User& user;
    PushedWork pushedWork;
};

// Percent-encoding of a query value: RFC 3986's unreserved characters pass unchanged.
std::string percentEncode(const std::string& value);
// At most PUSH_CHECK_BODY_LIMIT bytes, control bytes and backslashes escaped as \xNN.
std::string quoteBody(const std::string& body);

} // namespace Velmora
