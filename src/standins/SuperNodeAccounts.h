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

#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

struct sqlite3;

namespace Velmora::StandIns {

class SuperNodeAccounts {
public:
    // Installs every handler on the server. The database file is created when missing.
    SuperNodeAccounts(SuperNodeStandIn& server, const std::string& databaseFile = ":memory:");
    ~SuperNodeAccounts();
    SuperNodeAccounts(const SuperNodeAccounts&) = delete;
    SuperNodeAccounts& operator=(const SuperNodeAccounts&) = delete;

    // The status Logon reports (2: blocked).
    void setAccountStatus(const std::string& id, int status);
    // Every later request of the operation (or of all, for "") answers a server fault without
    // detail, as an overloaded server would.
    void setOutage(const std::string& operation, bool down);
    // The next request of the operation answers this typed fault.
    void failNext(const std::string& operation, SuperNodeCall::Fault fault);
    bool accountExists(const std::string& id);
    size_t queuedActivities(const std::string& id);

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

    std::mutex lock;
    sqlite3* db = nullptr;
    std::set<std::string> outages;
    std::vector<std::pair<std::string, SuperNodeCall::Fault>> pendingFaults;
};

} // namespace Velmora::StandIns
