#pragma once
// The account model behind the central server's stand-in, written from what the client sends and
// expects: accounts with their keys and credentials, buddies and the five permission lists,
// mailboxes, the other backup locations, the per-account push queue and token, and the push check
// on the same port. Kept in SQLite: ":memory:" for tests, a file when run by hand, so accounts
// survive a restart.
//
// Every request but CreateNewUser and PasswordReminder is authenticated (unknown id:
// InvalidUserIDFault; wrong hashed password: AuthenticationFailedFault); a Logon whose protocol is
// not PROTOCOL_VERSION gets ProtocolMismatchFault. The handlers run on the stand-in's connection
// threads; one mutex guards the database.

#include "standins/SuperNodeStandIn.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

struct sqlite3;

namespace Velmora::StandIns {

class SuperNodeAccounts {
public:
    // Installs every handler on the server. The database file is created when missing.
    // The registration and hello ports listen on the given address (loopback by default).
    // The registration and hello ports are picked free unless given.
    SuperNodeAccounts(SuperNodeStandIn& server, const std::string& databaseFile = ":memory:",
                      const std::string& listenAddress = "127.0.0.1", uint16_t registrationPort = 0,
                      uint16_t helloPort = 0);
    ~SuperNodeAccounts();
    SuperNodeAccounts(const SuperNodeAccounts&) = delete;
    SuperNodeAccounts& operator=(const SuperNodeAccounts&) = delete;

    // The status Logon reports (2: blocked).
    void setAccountStatus(const std::string& id, int status);
    // Gives the account of the id (made already or later) storage at the cloud store, whose
    // account has the same user name and this password: its list of other backup locations
    // names the cloud location, and RecoverKeys hands the password out as the web-store key.
    // An installation running under the account is told that its locations changed.
    void setCloudStorage(const std::string& id, const std::string& webStorePassword);
    // Every later request of the operation (or of all, for "") answers a server fault without
    // detail, as an overloaded server would.
    void setOutage(const std::string& operation, bool down);
    // The next request of the operation answers this typed fault.
    void failNext(const std::string& operation, SuperNodeCall::Fault fault);
    bool accountExists(const std::string& id);
    // The owner's answer about the other user: 1 allowed, 0 blocked, -1 none yet.
    int permission(const std::string& owner, const std::string& other);
    // How many permission replies to the owner listed the other user as still to be decided.
    size_t pendingRepliesTo(const std::string& owner, const std::string& other);
    // Whether the account has told the server of its uninstall (a Logon with the dummy address).
    bool toldUninstalled(const std::string& id);
    // The messages waiting for the account, oldest first: their sender and control type.
    struct Mail {
        std::string source;
        unsigned type = 0;
    };
    std::vector<Mail> mailTo(const std::string& id);
    size_t queuedActivities(const std::string& id);
    // The results of relayed connections as their ends reported them, oldest first; brokered: the
    // token is one this server gave out for a connection of the reporter through that proxy.
    struct ProxyResult {
        std::string reporter;
        std::string proxy;
        std::string token;
        bool success = false;
        bool brokered = false;
    };
    std::vector<ProxyResult> proxyConnectResults();
    // The invitations the server would have e-mailed: an address nobody has, with its message.
    struct Invitation {
        std::string from;
        std::string email;
        std::string message;
    };
    std::vector<Invitation> invitations();

    // The UDP port on loopback that takes RDHP registration datagrams (id and token, each a 16-bit
    // little-endian length and its bytes). RegisterRDHPAddress waits up to the given time for the
    // datagram of its token and records where it came from as the client's or server's RDHP
    // address; without one in time its result is false.
    uint16_t registrationPort() const { return udpPort; }
    void setRegistrationWait(std::chrono::milliseconds wait) { registrationWait = wait; }
    // The TCP port that greets every connection with "hello" (the program's
    // SUPERNODE_TCP_TEST_PORT).
    uint16_t helloPort() const { return tcpHelloPort; }
    // InitiateRDHPPunch waits up to this long for the buddy's server host to be registered.
    void setPunchWait(std::chrono::milliseconds wait) { punchWait = wait; }
    // While set, no DoRdhpPunch is queued: the caller gets the buddy's last registered address at
    // once, which nothing has punched open.
    void setWithholdPunches(bool withhold) { withholdPunches.store(withhold); }
    // A user counts as online while its last authenticated call is this recent.
    void setOnlineWindow(std::chrono::milliseconds window) { onlineWindowMs.store(window.count()); }

private:
    int authenticate(SuperNodeCall& call, const cv__RequiresAuthentication& request);
    int injected(SuperNodeCall& call, const std::string& operation);
    void queue(const std::string& owner, int kind, const std::vector<std::string>& fields = {});
    void exec(const std::string& sql, const std::vector<std::string>& values = {});
    std::vector<std::vector<std::string>> query(const std::string& sql,
                                                const std::vector<std::string>& values = {});
    cv__BuddyDetails* details(SuperNodeCall& call, const std::string& id);
    std::string pushCheck(const std::string& pathAndQuery);
    void install(SuperNodeStandIn& server);
    void startListeners(const std::string& listenAddress);
    void receiveRegistrations();
    void greet();
    bool isOnline(const std::string& id);

    std::mutex lock;
    std::vector<Invitation> sentInvitations;
    std::map<std::pair<std::string, std::string>, size_t> pendingReplies;
    sqlite3* db = nullptr;
    std::set<std::string> outages;
    std::vector<std::pair<std::string, SuperNodeCall::Fault>> pendingFaults;
    std::map<std::string, std::chrono::steady_clock::time_point> lastSeen;

    std::mutex registrationLock;
    std::condition_variable registrationArrived;
    std::map<std::pair<std::string, std::string>, std::string> registrations; // (id, token) -> from
    std::chrono::milliseconds registrationWait{5000};
    std::map<std::string, uint64_t> serverRegistrations; // successful server-role registrations
    std::chrono::milliseconds punchWait{20000};
    std::atomic<bool> withholdPunches{false};
    std::atomic<int64_t> onlineWindowMs{120000};
    int udpSocket = -1;
    int tcpHelloSocket = -1;
    int wake[2] = {-1, -1};
    uint16_t udpPort = 0;
    uint16_t tcpHelloPort = 0;
    std::thread udpThread;
    std::thread helloThread;
};

} // namespace Velmora::StandIns
