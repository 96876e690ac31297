/*
 * Plays the account server for buddies, permissions, messages, backup locations and connection
 * brokering, on top of an SQLite database. Requests arrive at the handlers that install() sets on
 * the SOAP server: a handler takes the lock, lets an injected fault or a failed login end the
 * call, then reads or writes tables. News for another user goes through queue() into the push
 * table, which GetPushActivities empties and pushCheck() peeks at. Two threads serve a UDP
 * registration socket and a TCP greeting socket. The UDP thread shares its registrations with
 * waiting handlers under a second lock, registrationLock.
 */
#include "standins/SuperNodeAccounts.h"

#include "platform/AddressStrings.h"
#include "platform/Constants.h"
#include "streams/crypto/Base64.h"
#include "streams/crypto/RNGPool.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sqlite3.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace Velmora::StandIns {

namespace {

// The type number of a cloud location in the lists of other backup locations.
constexpr int CLOUD_LOCATION_TYPE = 2;

// These numbers are stored in push.kind and later copied into the reply's union selector, so they
// have to match the generated union's members. Renumbering them would also change what rows
// already in a database file mean.
enum Kind {
    PUNCH = 1,
    REVERSE = 2,
    STATE_CHANGE = 3,
    PERMISSIONS = 4,
    PROXY = 5,
    HOST_PROXY = 6,
    LOCATIONS = 7,
    MAIL = 8
};

// Gives the first value of the name, percent-decoded, or an empty string when the name is missing
// or has no '='. For "id=bob&token=x" and "token", the first pass takes "id=bob", moves on past
// the '&', and the second returns "x".
std::string queryValue(const std::string& query, const std::string& name) {
    size_t position = 0;
    while (position < query.size()) {
        size_t amp = query.find('&', position);
        std::string pair =
            query.substr(position, amp == std::string::npos ? std::string::npos : amp - position);
        position = amp == std::string::npos ? query.size() : amp + 1;
        size_t equals = pair.find('=');
        if (equals != std::string::npos && pair.substr(0, equals) == name) {
            std::string value;
            const std::string raw = pair.substr(equals + 1);
            for (size_t i = 0; i < raw.size(); ++i) {
                // An escape needs two characters after the '%'. In "%41" the test is 0 + 2 < 3, so
                // it becomes 'A' and the loop goes on behind it; in "%4" it is 0 + 2 < 2, so the
                // characters are copied as they are. A '+' is not turned into a space.
                if (raw[i] == '%' && i + 2 < raw.size()) {
                    value += static_cast<char>(std::stoi(raw.substr(i + 1, 2), nullptr, 16));
                    i += 2;
                } else {
                    value += raw[i];
                }
            }
            return value;
        }
    }
    return "";
}

} // namespace

// Opens or creates the database, so accounts outlive one run when the same file is given again. A
// port of 0 asks for a free one, and startListeners() then replaces it with the port really bound.
SuperNodeAccounts::SuperNodeAccounts(SuperNodeStandIn& server, const std::string& databaseFile,
                                     const std::string& listenAddress, uint16_t registrationPort,
                                     uint16_t helloPort)
    : udpPort(registrationPort), tcpHelloPort(helloPort) {
    if (sqlite3_open(databaseFile.c_str(), &db) != SQLITE_OK)
        throw std::runtime_error("stand-in accounts: cannot open " + databaseFile);
    // The defaults matter: CreateNewUser fills only the first columns, and details() and Logon
    // convert the number columns with stoul and stoi, which throw on an empty string. Each exec()
    // takes a single statement, since the prepare call compiles just the first one in its text.
    exec("CREATE TABLE IF NOT EXISTS accounts (id TEXT PRIMARY KEY, hashed TEXT, publicKey TEXT, "
         "filenameKeyEnc TEXT,"
         " fileKeyEnc TEXT, privateKeyEnc TEXT, email TEXT, password TEXT, chatKey TEXT, status INTEGER "
         "DEFAULT 0,"
         " privateAddress TEXT DEFAULT '', publicAddress TEXT DEFAULT '', softwareVersion TEXT DEFAULT '',"
         " protocolVersion TEXT DEFAULT '', freeShared INTEGER DEFAULT 0, totalShared INTEGER DEFAULT 0,"
         " freeAllowance INTEGER DEFAULT 0, totalAllowance INTEGER DEFAULT 0, spare1 TEXT DEFAULT '',"
         " spare2 TEXT DEFAULT '', rdhpServer TEXT DEFAULT '0.0.0.0:0', rdhpClient TEXT DEFAULT '0.0.0.0:0',"
         " pushToken TEXT DEFAULT '')");
    // A row has one direction: the owner lists the buddy, and the buddy's own list is not touched.
    // The key over both columns lets AddBuddy ignore a repeated add.
    exec("CREATE TABLE IF NOT EXISTS buddies (owner TEXT, buddy TEXT, PRIMARY KEY (owner, buddy))");
    // The owner is the one who decides and other is the one decided on. No row means undecided,
    // which is different from allow = 0.
    exec("CREATE TABLE IF NOT EXISTS permissions (owner TEXT, other TEXT, allow INTEGER, PRIMARY KEY (owner, "
         "other))");
    // AUTOINCREMENT never gives an id out twice, so a late DeleteMessages with an old id cannot
    // hit a newer message.
    exec("CREATE TABLE IF NOT EXISTS messages (id INTEGER PRIMARY KEY AUTOINCREMENT, dest TEXT, source TEXT,"
         " type INTEGER, data TEXT, date TEXT)");
    exec("CREATE TABLE IF NOT EXISTS locations (owner TEXT, position INTEGER, type INTEGER, locID TEXT, xml "
         "TEXT)");
    // Apart from the accounts, so that storage can be given before the account is made.
    exec("CREATE TABLE IF NOT EXISTS cloudStorage (id TEXT PRIMARY KEY, password TEXT)");
    exec("CREATE TABLE IF NOT EXISTS proxyHosts (id TEXT PRIMARY KEY, mode INTEGER, slotsRemaining INTEGER)");
    // Remembers which relay and which two ends a token was made for, so that proxyConnectResults()
    // can check the reports against it.
    exec("CREATE TABLE IF NOT EXISTS proxyConnects (token TEXT PRIMARY KEY, caller TEXT, buddy TEXT, relay "
         "TEXT)");
    exec("CREATE TABLE IF NOT EXISTS proxyResults (id INTEGER PRIMARY KEY AUTOINCREMENT, reporter TEXT,"
         " proxy TEXT, token TEXT, result INTEGER)");
    exec("CREATE TABLE IF NOT EXISTS uninstalls (id TEXT, date TEXT)");
    // The meaning of a to e depends on the kind. The code that queues a kind and its case in
    // GetPushActivities must agree on their order.
    exec("CREATE TABLE IF NOT EXISTS push (id INTEGER PRIMARY KEY AUTOINCREMENT, owner TEXT, kind INTEGER,"
         " a TEXT, b TEXT, c TEXT, d TEXT, e TEXT)");
    // The handlers capture this, so the server must not run them after this object is gone. They
    // are set once the tables exist, because a request may come in right away.
    install(server);
    startListeners(listenAddress);
}

SuperNodeAccounts::~SuperNodeAccounts() {
    // One byte is enough for both threads: neither reads it from the pipe, so it stays readable
    // and ends the poll of each.
    if (wake[1] >= 0) {
        const char byte = 0;
        (void)::write(wake[1], &byte, 1);
    }
    if (udpThread.joinable())
        udpThread.join();
    if (helloThread.joinable())
        helloThread.join();
    // The descriptors are closed only after both threads are joined, since they poll them until
    // then.
    for (int fd : {udpSocket, tcpHelloSocket, wake[0], wake[1]})
        if (fd >= 0)
            ::close(fd);
    sqlite3_close(db);
}

namespace {
// Binds the port given, or a free one for 0; the port bound is written back.
int boundSocket(int type, const std::string& host, uint16_t& port) {
    int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    // A fixed greeting port is bound again at once after a restart: the greeted connections that
    // this side closed first linger on it.
    const int reuse = 1;
    if (fd >= 0 && type == SOCK_STREAM)
        (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    // The host has to be a dotted IPv4 address; names are not looked up.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1)
        throw std::runtime_error("stand-in accounts: no IPv4 address: " + host);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        throw std::runtime_error("stand-in accounts: cannot bind " +
                                 std::string(type == SOCK_DGRAM ? "UDP" : "TCP") + " port " +
                                 (port ? std::to_string(port) : std::string("(any)")) + " on " + host);
    // Asks the system for the address, because for port 0 the kernel has picked the number only
    // during bind.
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    return fd;
}

// Waits for the socket or the wake pipe; false once woken.
bool waitFor(int fd, int wakeFd) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    // Poll also fails when a signal interrupts it, so it is simply started again; the timeout of
    // -1 means that it never returns 0.
    while (::poll(fds, 2, -1) < 0)
        ;
    // The wake pipe wins even when the socket is readable too, so a steady flow of datagrams
    // cannot delay the shutdown.
    return !(fds[1].revents & POLLIN);
}

// Tries a TCP connection for at most timeoutMs and closes it again without sending anything. The
// socket is non-blocking because a blocking connect could hang far longer on a host that drops
// packets.
bool connectsWithin(const std::string& host, uint32_t port, int timeoutMs) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    bool connected = false;
    if (fd >= 0 && ::inet_pton(AF_INET, host.c_str(), &address.sin_addr) == 1) {
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            connected = true;
        } else if (errno == EINPROGRESS) {
            // The socket becomes writable when the attempt ends, whether it worked or not, so
            // SO_ERROR has to tell the two apart. A timeout makes poll return 0 and counts as not
            // connected.
            pollfd out{fd, POLLOUT, 0};
            int error = 0;
            socklen_t length = sizeof error;
            connected = ::poll(&out, 1, timeoutMs) == 1 &&
                        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
        }
    }
    if (fd >= 0)
        ::close(fd);
    return connected;
}
} // namespace

// The pipe comes first because both threads wait on it from their start. Both sockets are bound
// before a thread runs, so the port members hold their final values by then.
void SuperNodeAccounts::startListeners(const std::string& listenAddress) {
    if (::pipe2(wake, O_CLOEXEC) != 0)
        throw std::runtime_error("stand-in accounts: no pipe");
    udpSocket = boundSocket(SOCK_DGRAM, listenAddress, udpPort);
    tcpHelloSocket = boundSocket(SOCK_STREAM, listenAddress, tcpHelloPort);
    ::listen(tcpHelloSocket, 16);
    udpThread = std::thread([this] { receiveRegistrations(); });
    helloThread = std::thread([this] { greet(); });
}

// Takes datagrams of the form: two length bytes, the id, two length bytes, the token, with the low
// byte first. For the id "bob" and a 16-byte token that is 2 + 3 + 2 + 16 = 23 bytes. Nothing is
// answered; RegisterRDHPAddress picks the result up.
void SuperNodeAccounts::receiveRegistrations() {
    while (waitFor(udpSocket, wake[0])) {
        unsigned char datagram[2048];
        sockaddr_in from{};
        socklen_t length = sizeof from;
        const ssize_t got =
            ::recvfrom(udpSocket, datagram, sizeof datagram, 0, reinterpret_cast<sockaddr*>(&from), &length);
        // Covers a failed receive, which gives -1, as well as a datagram too short for its two
        // length fields.
        if (got < 4)
            continue;
        const size_t n = datagram[0] | (datagram[1] << 8);
        // Makes sure that the second length field, at offsets 2 + n and 3 + n, lies inside what
        // was received before it is read.
        if (static_cast<size_t>(got) < 4 + n)
            continue;
        const size_t m = datagram[2 + n] | (datagram[3 + n] << 8);
        // The lengths must account for the datagram exactly, so one with trailing bytes is dropped
        // as well.
        if (static_cast<size_t>(got) != 4 + n + m)
            continue;
        const std::string id(reinterpret_cast<char*>(datagram + 2), n);
        const std::string token(reinterpret_cast<char*>(datagram + 4 + n), m);
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
        {
            std::lock_guard<std::mutex> guard(registrationLock);
            // Stores the address the datagram came from, which behind a NAT is the outer one that
            // others must send to. A repeat with the same id and token overwrites the entry, so
            // the latest address counts.
            registrations[{id, token}] = std::string(text) + ":" + std::to_string(ntohs(from.sin_port));
        }
        // Wakes all waiters, since several calls may wait on this condition for different keys and
        // each has to check its own.
        registrationArrived.notify_all();
    }
}

// Greets each connection with five bytes and closes it, one after the other on this thread.
void SuperNodeAccounts::greet() {
    while (waitFor(tcpHelloSocket, wake[0])) {
        int connection = ::accept4(tcpHelloSocket, nullptr, nullptr, SOCK_CLOEXEC);
        // The peer may be gone between poll and accept; the loop then just waits for the next one.
        if (connection < 0)
            continue;
        (void)::send(connection, "hello", 5, MSG_NOSIGNAL);
        ::close(connection);
    }
}

// Online means that authenticate() accepted a call of this user within the window. The times are
// kept in memory, so after a restart a user is offline until its next call. Call it with the lock
// held.
bool SuperNodeAccounts::isOnline(const std::string& id) {
    auto found = lastSeen.find(id);
    return found != lastSeen.end() && std::chrono::steady_clock::now() - found->second <=
                                          std::chrono::milliseconds(onlineWindowMs.load());
}

// For statements whose rows do not matter; errors throw as in query().
void SuperNodeAccounts::exec(const std::string& sql, const std::vector<std::string>& values) {
    query(sql, values);
}

// Runs one statement and gives its rows as text, numbers included. It does not take the lock,
// which is a plain mutex: callers hold it already, and locking again here would deadlock.
std::vector<std::vector<std::string>> SuperNodeAccounts::query(const std::string& sql,
                                                               const std::vector<std::string>& values) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK)
        throw std::runtime_error(std::string("stand-in accounts: ") + sqlite3_errmsg(db));
    // Parameters count from 1 in SQLite. Everything is bound as text, and the column's type turns
    // it into an integer where one is declared.
    for (size_t i = 0; i < values.size(); ++i)
        sqlite3_bind_text(statement, static_cast<int>(i + 1), values[i].c_str(), -1, SQLITE_TRANSIENT);
    std::vector<std::vector<std::string>> rows;
    int step;
    while ((step = sqlite3_step(statement)) == SQLITE_ROW) {
        std::vector<std::string> row;
        for (int c = 0; c < sqlite3_column_count(statement); ++c) {
            // A NULL column comes back as a null pointer and is turned into an empty string, so
            // callers cannot tell the two apart.
            const unsigned char* text = sqlite3_column_text(statement, c);
            row.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
        }
        rows.push_back(std::move(row));
    }
    sqlite3_finalize(statement);
    // The loop also ends on an error, such as a broken constraint. The statement is finalized
    // before the throw, so it does not leak.
    if (step != SQLITE_DONE)
        throw std::runtime_error(std::string("stand-in accounts: ") + sqlite3_errmsg(db));
    return rows;
}

// Logon reports this number to the user at its next call; an unknown id changes no row.
void SuperNodeAccounts::setAccountStatus(const std::string& id, int status) {
    std::lock_guard<std::mutex> guard(lock);
    exec("UPDATE accounts SET status = ? WHERE id = ?", {std::to_string(status), id});
}

// May be called before the account exists. The storage row is then kept without a notice, and
// GetOtherBackupLocations lists the cloud location once the user asks.
void SuperNodeAccounts::setCloudStorage(const std::string& id, const std::string& webStorePassword) {
    std::lock_guard<std::mutex> guard(lock);
    exec("INSERT OR REPLACE INTO cloudStorage (id, password) VALUES (?, ?)", {id, webStorePassword});
    if (!query("SELECT id FROM accounts WHERE id = ?", {id}).empty())
        queue(id, LOCATIONS);
}

// An outage lasts until it is taken back, unlike the faults of failNext(). An empty operation name
// takes down all operations that go through injected().
void SuperNodeAccounts::setOutage(const std::string& operation, bool down) {
    std::lock_guard<std::mutex> guard(lock);
    if (down)
        outages.insert(operation);
    else
        outages.erase(operation);
}

// Each call adds one fault that is used up once. After faults A and B for "Logon" and C for
// "AddBuddy", the first Logon gets A and the second gets B, while C waits for an AddBuddy.
void SuperNodeAccounts::failNext(const std::string& operation, SuperNodeCall::Fault fault) {
    std::lock_guard<std::mutex> guard(lock);
    pendingFaults.emplace_back(operation, fault);
}

bool SuperNodeAccounts::accountExists(const std::string& id) {
    std::lock_guard<std::mutex> guard(lock);
    return !query("SELECT id FROM accounts WHERE id = ?", {id}).empty();
}

// Gives 1 for allowed, 0 for blocked and -1 when the owner has not decided.
int SuperNodeAccounts::permission(const std::string& owner, const std::string& other) {
    std::lock_guard<std::mutex> guard(lock);
    const auto rows = query("SELECT allow FROM permissions WHERE owner = ? AND other = ?", {owner, other});
    return rows.empty() ? -1 : (std::stoi(rows[0][0]) != 0 ? 1 : 0);
}

// Counts how many GetMyPermissions replies have told the owner that the other is still waiting for
// a decision.
size_t SuperNodeAccounts::pendingRepliesTo(const std::string& owner, const std::string& other) {
    std::lock_guard<std::mutex> guard(lock);
    auto found = pendingReplies.find({owner, other});
    return found == pendingReplies.end() ? 0 : found->second;
}

std::vector<SuperNodeAccounts::Invitation> SuperNodeAccounts::invitations() {
    std::lock_guard<std::mutex> guard(lock);
    return sentInvitations;
}

// True once a Logon of this user carried the dummy private address, which is how an uninstall is
// told.
bool SuperNodeAccounts::toldUninstalled(const std::string& id) {
    std::lock_guard<std::mutex> guard(lock);
    return !query("SELECT id FROM uninstalls WHERE id = ?", {id}).empty();
}

// Lists the messages still stored for the user, oldest first, without removing them; a
// DeleteMessages call takes them out of this list.
std::vector<SuperNodeAccounts::Mail> SuperNodeAccounts::mailTo(const std::string& id) {
    std::lock_guard<std::mutex> guard(lock);
    std::vector<Mail> mail;
    for (const auto& row : query("SELECT source, type FROM messages WHERE dest = ? ORDER BY id", {id}))
        mail.push_back(Mail{row[0], static_cast<unsigned>(std::stoul(row[1]))});
    return mail;
}

// The last column checks a report against the connection it names: the token must have been given
// out for that very relay, and the reporter must be one of its two ends. A report by the relay
// itself, or with an unknown token, is still listed but with false there.
std::vector<SuperNodeAccounts::ProxyResult> SuperNodeAccounts::proxyConnectResults() {
    std::lock_guard<std::mutex> guard(lock);
    std::vector<ProxyResult> results;
    for (const auto& row : query("SELECT r.reporter, r.proxy, r.token, r.result,"
                                 " EXISTS (SELECT 1 FROM proxyConnects c WHERE c.token = r.token AND"
                                 " c.relay = r.proxy AND r.reporter IN (c.caller, c.buddy))"
                                 " FROM proxyResults r ORDER BY r.id"))
        results.push_back(ProxyResult{row[0], row[1], row[2], row[3] == "1", row[4] == "1"});
    return results;
}

// Counts notices not yet collected; the user's next GetPushActivities brings it back to 0.
size_t SuperNodeAccounts::queuedActivities(const std::string& id) {
    std::lock_guard<std::mutex> guard(lock);
    return query("SELECT id FROM push WHERE owner = ?", {id}).size();
}

// Decides whether the call must fail before it looks at credentials or changes anything. SOAP_OK
// is 0, so callers treat any other value as the status to return. Needs the lock.
int SuperNodeAccounts::injected(SuperNodeCall& call, const std::string& operation) {
    // An outage is checked first, so it does not use up the faults that failNext() has queued.
    if (outages.count(operation) || outages.count(""))
        return soap_receiver_fault(call.context(), "Service unavailable", nullptr);
    for (auto it = pendingFaults.begin(); it != pendingFaults.end(); ++it) {
        if (it->first == operation) {
            const SuperNodeCall::Fault fault = it->second;
            // The fault is copied before this, because erasing it invalidates the iterator. The
            // loop returns straight after and never steps on from it.
            pendingFaults.erase(it);
            return call.fault(fault, fault == SuperNodeCall::Fault::InvalidUserID ? "injected" : "");
        }
    }
    return SOAP_OK;
}

// Compares the request's password with the stored hashed form as text; nothing is hashed here.
// After SOAP_OK the account row is known to exist as long as the lock is held, which is why
// handlers may take [0] of a query for the caller without a check.
int SuperNodeAccounts::authenticate(SuperNodeCall& call, const cv__RequiresAuthentication& request) {
    auto rows = query("SELECT hashed FROM accounts WHERE id = ?", {request.id});
    if (rows.empty())
        return call.fault(SuperNodeCall::Fault::InvalidUserID, request.id);
    if (rows[0][0] != request.password)
        return call.fault(SuperNodeCall::Fault::AuthenticationFailed);
    // Any accepted call keeps the user online, not just Logon. A refused one does not.
    lastSeen[request.id] = std::chrono::steady_clock::now();
    return SOAP_OK;
}

// Adds a notice for the owner, to be read in the order of queueing. Duplicates are not merged
// here; a caller that wants a single one has to look first, as SetOtherBackupLocations does. Needs
// the lock.
void SuperNodeAccounts::queue(const std::string& owner, int kind, const std::vector<std::string>& fields) {
    std::vector<std::string> values{owner, std::to_string(kind)};
    // The statement has five field parameters, so missing ones become empty: a punch with two
    // fields fills a and b and leaves c, d and e empty.
    for (size_t i = 0; i < 5; ++i)
        values.push_back(i < fields.size() ? fields[i] : "");
    exec("INSERT INTO push (owner, kind, a, b, c, d, e) VALUES (?, ?, ?, ?, ?, ?, ?)", values);
}

// Builds the record that others see of a user, or gives null for an unknown id. The object belongs
// to the call's gSOAP context and is freed with it, so it must not be deleted or kept beyond the
// call.
cv__BuddyDetails* SuperNodeAccounts::details(SuperNodeCall& call, const std::string& id) {
    auto rows =
        query("SELECT id, publicAddress, privateAddress, rdhpServer, rdhpClient, publicKey, email,"
              " softwareVersion, protocolVersion, freeShared, totalShared, freeAllowance, totalAllowance,"
              " spare1, spare2 FROM accounts WHERE id = ?",
              {id});
    if (rows.empty())
        return nullptr;
    const auto& r = rows[0];
    cv__BuddyDetails* d = soap_new_cv__BuddyDetails(call.context());
    d->id = r[0];
    // The address the server saw, with the ports that the buddy listens on.
    std::vector<uint32_t> ports;
    // Takes the ports of the first entry that has some. Text that cannot be parsed, such as the
    // empty string before the first Logon, must not fail the whole call, so the default port below
    // is used then.
    try {
        for (const AddressEntry& entry : parseAddressesAndPorts(r[2]))
            if (ports.empty())
                ports = entry.ports;
    } catch (const std::exception&) {
    }
    if (ports.empty())
        ports.push_back(static_cast<uint32_t>(6600));
    // The public address stays empty until the user's first Logon, and the dummy address stands
    // for it until then.
    d->address =
        r[1].empty() ? std::string(DUMMY_ADDRESS) : serialiseAddressesAndPorts({AddressEntry{r[1], ports}});
    d->localAddress = r[2];
    d->rdhpServerAddress = r[3].empty() ? DUMMY_ADDRESS : r[3];
    d->rdhpClientAddress = r[4].empty() ? DUMMY_ADDRESS : r[4];
    d->publicKey = r[5];
    d->email = r[6];
    d->softwareVersion = r[7];
    d->protocolVersion = r[8];
    d->freeSharedSpace = static_cast<unsigned int>(std::stoul(r[9]));
    d->totalSharedSpace = static_cast<unsigned int>(std::stoul(r[10]));
    d->freeBackupAllowance = static_cast<unsigned int>(std::stoul(r[11]));
    d->totalBackupAllowance = static_cast<unsigned int>(std::stoul(r[12]));
    d->spareField1 = r[13];
    d->spareField2 = r[14];
    return d;
}

// Answers the cheap poll: "2" for an unknown user or a wrong token, "1" when notices wait and "0"
// when none do. It only looks; the notices stay until GetPushActivities. Outages and injected
// faults do not affect it.
std::string SuperNodeAccounts::pushCheck(const std::string& pathAndQuery) {
    std::lock_guard<std::mutex> guard(lock);
    const size_t question = pathAndQuery.find('?');
    // This local hides the member function of the same name, hence the this-> in the calls below.
    const std::string query = question == std::string::npos ? "" : pathAndQuery.substr(question + 1);
    const std::string id = queryValue(query, "id");
    const std::string token = queryValue(query, "token");
    auto rows = this->query("SELECT pushToken FROM accounts WHERE id = ?", {id});
    // An account that never asked for a token has an empty one, and a request without a token
    // would match it; the check for empty prevents that.
    if (rows.empty() || rows[0][0].empty() || rows[0][0] != token)
        return "2";
    // One row is enough to know the answer, so the search stops there.
    return this->query("SELECT id FROM push WHERE owner = ? LIMIT 1", {id}).empty() ? "0" : "1";
}

// One authenticated handler: the lock, the injected faults, the credentials, then the body.
#define STANDIN_HANDLER(Operation, body)                                                                     \
    server.on<cv__##Operation##Type>([this](SuperNodeCall& call, const cv__##Operation##Type& request,       \
                                            cv__##Operation##ResponseType& response) -> int {                \
        (void)response;                                                                                      \
        std::lock_guard<std::mutex> guard(lock);                                                             \
        if (int status = injected(call, #Operation))                                                         \
            return status;                                                                                   \
        if (int status = authenticate(call, request))                                                        \
            return status;                                                                                   \
        const std::string& self = request.id;                                                                \
        (void)self;                                                                                          \
        body return SOAP_OK;                                                                                 \
    })

// Sets one handler per operation. Most come from STANDIN_HANDLER; those written out either have no
// account to check yet or must wait without holding the lock.
void SuperNodeAccounts::install(SuperNodeStandIn& server) {
    server.onGet([this](const std::string& path, const std::string&) { return pushCheck(path); });

    // There is no account to authenticate against yet, so this call carries no login.
    server.on<cv__CreateNewUserType>([this](SuperNodeCall& call, const cv__CreateNewUserType& request,
                                            cv__CreateNewUserResponseType&) -> int {
        std::lock_guard<std::mutex> guard(lock);
        if (int status = injected(call, "CreateNewUser"))
            return status;
        // This comes before the argument checks, so a taken id is reported as such even when other
        // fields are empty.
        if (!query("SELECT id FROM accounts WHERE id = ?", {request.id}).empty())
            return call.fault(SuperNodeCall::Fault::InvalidUserID, request.id);
        if (request.id.empty() || request.hashedPassword.empty() || request.email.empty())
            return call.fault(SuperNodeCall::Fault::InvalidArgument, "id");
        // The server's own id and location ids are no user's: an account under one could send
        // notices as the server.
        if (request.id == "supernode" || request.id[0] == '!')
            return call.fault(SuperNodeCall::Fault::InvalidArgument, "id");
        // The server makes the chat key itself, and the user gets it later through RecoverKeys.
        const std::string chatKey = Cryptography::getRNGPool().generateRandomString(24);
        // The values follow the column list one to one. Columns not named here start with their
        // table defaults, so the addresses are empty until the first Logon.
        exec("INSERT INTO accounts (id, hashed, publicKey, filenameKeyEnc, fileKeyEnc, privateKeyEnc, email, "
             "password,"
             " chatKey) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
             {request.id, request.hashedPassword, request.publicKey, request.filenameKeyEnc,
              request.fileKeyEnc, request.privateKeyEnc, request.email,
              request.password ? *request.password : "", chatKey});
        return SOAP_OK;
    });

    // Needs no login. The one text is tried both as id and as email, and the reply just says
    // whether an account matched; no mail is recorded.
    server.on<cv__PasswordReminderType>([this](SuperNodeCall& call, const cv__PasswordReminderType& request,
                                               cv__PasswordReminderResponseType& response) -> int {
        std::lock_guard<std::mutex> guard(lock);
        if (int status = injected(call, "PasswordReminder"))
            return status;
        response.accountFound = !query("SELECT id FROM accounts WHERE id = ? OR email = ?",
                                       {request.idOrEmail, request.idOrEmail})
                                     .empty();
        return SOAP_OK;
    });

    // The stored addresses must be read before the UPDATE, or the comparison would find no change
    // and those who list this user would get no notice. A dummy private address marks an
    // uninstall: it adds a row to uninstalls and skips both the notices and the UPDATE. The public
    // address is the one the connection came from, not one the caller states.
    STANDIN_HANDLER(Logon, {
        if (request.protocolVersion != PROTOCOL_VERSION)
            return call.fault(SuperNodeCall::Fault::ProtocolMismatch);
        const std::string publicAddress = call.context()->host;
        const auto before =
            query("SELECT privateAddress, publicAddress FROM accounts WHERE id = ?", {self})[0];
        // The users who have this one as buddy learn that its details changed.
        if (request.privateAddress != DUMMY_ADDRESS &&
            (before[0] != request.privateAddress || before[1] != publicAddress))
            for (const auto& row : query("SELECT owner FROM buddies WHERE buddy = ?", {self}))
                queue(row[0], STATE_CHANGE, {self});
        // Telling the server of an uninstall leaves the buddy's addresses as they were.
        if (request.privateAddress == DUMMY_ADDRESS)
            exec("INSERT INTO uninstalls (id, date) VALUES (?, datetime('now'))", {self});
        if (request.privateAddress != DUMMY_ADDRESS)
            exec("UPDATE accounts SET privateAddress = ?, publicAddress = ?, softwareVersion = ?, "
                 "protocolVersion = ?,"
                 " freeShared = ?, totalShared = ?, freeAllowance = ?, totalAllowance = ?, spare1 = ?, "
                 "spare2 = ?"
                 " WHERE id = ?",
                 {request.privateAddress, publicAddress, request.softwareVersion, request.protocolVersion,
                  std::to_string(request.freeSharedSpace), std::to_string(request.totalSharedSpace),
                  std::to_string(request.freeBackupAllowance), std::to_string(request.totalBackupAllowance),
                  request.spareField1, request.spareField2, self});
        response.publicAddress = publicAddress;
        response.accountStatus = static_cast<unsigned short>(
            std::stoi(query("SELECT status FROM accounts WHERE id = ?", {self})[0][0]));
    });

    // The request's flags choose which items are filled in, and the others stay as they were. The
    // indexes of r follow the order of the SELECT, so a new column belongs at its end.
    STANDIN_HANDLER(RecoverKeys, {
        const auto r =
            query("SELECT publicKey, filenameKeyEnc, fileKeyEnc, privateKeyEnc, chatKey, email FROM accounts"
                  " WHERE id = ?",
                  {self})[0];
        if (request.publicKey)
            response.publicKey = call.text(r[0]);
        if (request.filenameKey)
            response.filenameKey = call.text(r[1]);
        if (request.fileKey)
            response.fileKey = call.text(r[2]);
        if (request.privateKey)
            response.privateKey = call.text(r[3]);
        if (request.chatKey)
            response.chatKey = call.text(r[4]);
        // Only an account with cloud storage has a web-store key.
        if (request.webStoreKey)
            for (const auto& row : query("SELECT password FROM cloudStorage WHERE id = ?", {self}))
                response.webStoreKey = call.text(row[0]);
        if (request.email)
            response.email = call.text(r[5]);
    });

    // One UPDATE replaces the login and the keys encrypted with it, so they cannot get out of
    // step. authenticate() expects the new value from the next call on. An actual password that is
    // not sent clears the stored one.
    STANDIN_HANDLER(ChangePassword, {
        exec("UPDATE accounts SET hashed = ?, filenameKeyEnc = ?, fileKeyEnc = ?, privateKeyEnc = ?, "
             "password = ?"
             " WHERE id = ?",
             {request.newPassword, request.newFilenameKeyEnc, request.newFileKeyEnc, request.newPrivateKeyEnc,
              request.newActualPassword ? *request.newActualPassword : "", self});
    });

    STANDIN_HANDLER(ChangeDetails, {
        if (request.email)
            exec("UPDATE accounts SET email = ? WHERE id = ?", {*request.email, self});
    });

    // A user has one token at a time: a new one replaces the old, for which pushCheck() then
    // answers "2".
    STANDIN_HANDLER(GetHttpPushCheckToken, {
        response.token = Cryptography::getRNGPool().generateRandomString(20);
        exec("UPDATE accounts SET pushToken = ? WHERE id = ?", {response.token, self});
    });

    // Only the caller's side of the relation is stored. Adding the same buddy again is harmless,
    // but it queues another notice as long as the other user has not decided.
    STANDIN_HANDLER(AddBuddy, {
        if (query("SELECT id FROM accounts WHERE id = ?", {request.other}).empty())
            return call.fault(SuperNodeCall::Fault::InvalidUserID, request.other);
        exec("INSERT OR IGNORE INTO buddies (owner, buddy) VALUES (?, ?)", {self, request.other});
        // The other user is asked to decide, unless it already did.
        if (query("SELECT allow FROM permissions WHERE owner = ? AND other = ?", {request.other, self})
                .empty())
            queue(request.other, PERMISSIONS);
    });

    // Permissions stay as they are, so if the buddy is added again an earlier decision still holds
    // and nobody is asked.
    STANDIN_HANDLER(RemoveBuddy, {
        exec("DELETE FROM buddies WHERE owner = ? AND buddy = ?", {self, request.other});
    });

    // Stores the caller's decision about the other user, replacing an earlier one, and tells that
    // user. The other's public key goes out only with a permission, not with a block.
    STANDIN_HANDLER(SetBuddyPermission, {
        auto other = query("SELECT publicKey FROM accounts WHERE id = ?", {request.other});
        if (other.empty())
            return call.fault(SuperNodeCall::Fault::InvalidUserID, request.other);
        exec("INSERT OR REPLACE INTO permissions (owner, other, allow) VALUES (?, ?, ?)",
             {self, request.other, request.allow ? "1" : "0"});
        queue(request.other, PERMISSIONS);
        if (request.allow)
            response.publicKey = other[0][0];
    });

    // Sorts the other users into pending, blocked and accepted as seen by the caller. The lists
    // cannot overlap, since pending requires that there is no permission row and the other two
    // differ in allow.
    STANDIN_HANDLER(GetMyPermissions, {
        // Pending: the users who added this one and are not decided on yet.
        for (const auto& row :
             query("SELECT b.owner, a.email FROM buddies b JOIN accounts a ON a.id = b.owner"
                   " WHERE b.buddy = ? AND NOT EXISTS (SELECT 1 FROM permissions p WHERE"
                   " p.owner = ? AND p.other = b.owner) ORDER BY b.owner",
                   {self, self})) {
            // The two lists belong together by index, so both must be extended in the same step.
            response.pending.push_back(row[0]);
            response.pendingEmails.push_back(row[1]);
            // Feeds pendingRepliesTo(). With braces in place of make_pair, the preprocessor would
            // take the comma as the start of another macro argument, because square brackets and
            // braces do not protect it.
            ++pendingReplies[std::make_pair(self, row[0])];
        }
        for (const auto& row :
             query("SELECT other FROM permissions WHERE owner = ? AND allow = 0 ORDER BY other", {self}))
            response.blocked.push_back(row[0]);
        for (const auto& row :
             query("SELECT p.other, a.publicKey FROM permissions p JOIN accounts a ON a.id = p.other"
                   " WHERE p.owner = ? AND p.allow = 1 ORDER BY p.other",
                   {self})) {
            // Again two lists matched by index, here the user and the public key.
            response.accepted.push_back(row[0]);
            response.acceptedPK.push_back(row[1]);
        }
    });

    // An empty list in the request means the caller's whole buddy list. Ids without an account are
    // left out, so replies must be matched by id and not by position.
    STANDIN_HANDLER(GetMyBuddies, {
        std::vector<std::string> ids = request.buddies;
        if (ids.empty())
            for (const auto& row : query("SELECT buddy FROM buddies WHERE owner = ? ORDER BY buddy", {self}))
                ids.push_back(row[0]);
        for (const std::string& id : ids)
            if (cv__BuddyDetails* d = details(call, id))
                response.details.push_back(d);
    });

    // Looks at all accounts, whether or not the caller lists the user as a buddy.
    STANDIN_HANDLER(DoesBuddyExist, {
        response.details = details(call, request.buddy);
        response.result = response.details != nullptr;
    });

    // Several accounts may share an address, and all of them are returned in one flat list.
    // Invitations are not mailed; they are kept for invitations().
    STANDIN_HANDLER(GetBuddiesByEmail, {
        for (const std::string& email : request.email)
            for (const auto& row : query("SELECT id FROM accounts WHERE email = ? ORDER BY id", {email}))
                response.buddy.push_back(row[0]);
        // An address that nobody has gets the invitation, when the caller sent one.
        if (response.buddy.empty() && request.inviteMessage != nullptr)
            for (const std::string& email : request.email)
                sentInvitations.push_back({self, email, *request.inviteMessage});
    });

    // Connects back to the caller's public address on the first port it listens on.
    server.on<cv__CheckConnectionType>([this](SuperNodeCall& call, const cv__CheckConnectionType& request,
                                              cv__CheckConnectionResponseType& response) -> int {
        // Filled under the lock and used after it is released. The connection attempt may take up
        // to two seconds and would hold up all other calls if made inside.
        std::string host;
        uint32_t port = 0;
        {
            std::lock_guard<std::mutex> guard(lock);
            if (int status = injected(call, "CheckConnection"))
                return status;
            if (int status = authenticate(call, request))
                return status;
            const auto row =
                query("SELECT publicAddress, privateAddress FROM accounts WHERE id = ?", {request.id})[0];
            host = row[0];
            // An unreadable address leaves the port at 0, which gives a negative result below and
            // not a fault.
            try {
                const AddressEntries entries = parseAddressesAndPorts(row[1]);
                if (!entries.empty() && !entries[0].ports.empty())
                    port = entries[0].ports[0];
            } catch (const std::exception&) {
            }
        }
        // The host is the address seen at Logon, so before the first one it is empty and no
        // attempt is made.
        response.result = !host.empty() && port != 0 && connectsWithin(host, port, 2000);
        return SOAP_OK;
    });

    // Pairs this call with the UDP datagram that carries the same id and token, and stores the
    // address the datagram came from as the user's client or server address. The two may arrive in
    // either order. When no datagram comes in time, the result is false and the stored address
    // stays.
    server.on<cv__RegisterRDHPAddressType>([this](SuperNodeCall& call,
                                                  const cv__RegisterRDHPAddressType& request,
                                                  cv__RegisterRDHPAddressResponseType& response) -> int {
        {
            // Held just for the checks: the wait below must not block the other handlers.
            std::lock_guard<std::mutex> guard(lock);
            if (int status = injected(call, "RegisterRDHPAddress"))
                return status;
            if (int status = authenticate(call, request))
                return status;
        }
        // The token is base64 text in the request but raw bytes in the datagram, so it is decoded
        // to give the same key.
        const std::pair<std::string, std::string> key{request.id, Cryptography::base64Decode(request.token)};
        std::string from;
        {
            std::unique_lock<std::mutex> guard(registrationLock);
            // The condition is tested before waiting, so a datagram that came ahead of this call
            // is found at once.
            if (registrationArrived.wait_for(guard, registrationWait,
                                             [&] { return registrations.count(key) != 0; }))
                from = registrations[key];
            // A registration serves one call; removing it keeps the map from growing and makes a
            // repeat with the same token need a new datagram.
            registrations.erase(key);
        }
        response.result = !from.empty();
        if (response.result) {
            {
                // Stored before the counter below goes up, because InitiateRDHPPunch reads this
                // address as soon as the counter lets it through.
                std::lock_guard<std::mutex> guard(lock);
                exec(request.client ? "UPDATE accounts SET rdhpClient = ? WHERE id = ?"
                                    : "UPDATE accounts SET rdhpServer = ? WHERE id = ?",
                     {from, request.id});
            }
            // Client registrations are not counted, as a caller waiting for a punch needs the
            // buddy's server address.
            if (!request.client) {
                std::lock_guard<std::mutex> guard(registrationLock);
                ++serverRegistrations[request.id];
            }
            // The waiters in InitiateRDHPPunch use the same condition as those for datagrams, so
            // they have to be woken from here.
            registrationArrived.notify_all();
        }
        return SOAP_OK;
    });

    STANDIN_HANDLER(IsBuddyOnline, { response.online = isOnline(request.buddy); });

    // Asks the other user to connect back. The notice carries the caller's name, its address and
    // the connection id, which arrives as the token. The details of the caller cannot be null
    // here, since its login has just been checked.
    STANDIN_HANDLER(InitiateConnectionReverse, {
        response.result = !query("SELECT id FROM accounts WHERE id = ?", {request.dest}).empty();
        if (response.result)
            queue(request.dest, REVERSE, {self, details(call, self)->address, request.connectionID});
    });

    // The buddy is asked to punch; it registers its server host first, and the caller is answered
    // once the buddy's server role is registered (at once when it already was).
    server.on<cv__InitiateRDHPPunchType>([this](SuperNodeCall& call, const cv__InitiateRDHPPunchType& request,
                                                cv__InitiateRDHPPunchResponseType& response) -> int {
        const std::string& self = request.id;
        {
            // The lock is taken twice with a gap between. The buddy needs it to collect the notice
            // and to register, so keeping it through the wait would make the wait run out.
            std::lock_guard<std::mutex> guard(lock);
            if (int status = injected(call, "InitiateRDHPPunch"))
                return status;
            if (int status = authenticate(call, request))
                return status;
            auto dest = query("SELECT rdhpServer FROM accounts WHERE id = ?", {request.dest});
            // An unknown user is answered with a negative result here, not with a fault as in
            // AddBuddy.
            if (dest.empty()) {
                response.result = false;
                return SOAP_OK;
            }
            if (!withholdPunches) {
                // The buddy is told to punch towards the caller's client address, so the caller
                // has to register that one before this call.
                auto own = query("SELECT rdhpClient FROM accounts WHERE id = ?", {self})[0][0];
                queue(request.dest, PUNCH, {self, own});
            }
        }
        bool registered = false;
        {
            std::unique_lock<std::mutex> guard(registrationLock);
            // Releases registrationLock while it waits. With a wait of 0 the condition is tested
            // and the call goes on at once. Asking the map for an unknown user adds a count of 0,
            // which does no harm.
            registered = registrationArrived.wait_for(
                guard, withholdPunches ? std::chrono::milliseconds(0) : punchWait,
                [&] { return serverRegistrations[request.dest] > 0; });
        }
        std::string address;
        {
            // Read again after the wait, because the buddy may have registered a new address in
            // the meantime.
            std::lock_guard<std::mutex> guard(lock);
            auto dest = query("SELECT rdhpServer FROM accounts WHERE id = ?", {request.dest});
            if (!dest.empty())
                address = dest[0][0];
        }
        // Withheld, the caller gets the address last registered, which no punch has opened.
        response.result = (registered || withholdPunches) && !address.empty() && address != DUMMY_ADDRESS;
        if (response.result)
            response.address = call.text(address);
        return SOAP_OK;
    });

    // A third user who offers relaying and has a free slot relays to the buddy: the relay is told
    // to host it, the buddy to connect through it, and the caller gets the relay's details.
    STANDIN_HANDLER(InitiateProxyConnect, {
        if (query("SELECT id FROM accounts WHERE id = ?", {request.buddy}).empty())
            return call.fault(SuperNodeCall::Fault::InvalidUserID, request.buddy);
        // Online, with a free slot, and in buddies-only mode a buddy of both ends.
        std::string relay;
        for (const auto& row :
             query("SELECT h.id, h.mode FROM proxyHosts h JOIN accounts a ON a.id = h.id WHERE h.mode > 0 AND"
                   " h.slotsRemaining > 0 AND h.id <> ? AND h.id <> ? AND a.publicAddress <> ''"
                   " ORDER BY h.id",
                   {self, request.buddy})) {
            // The table keeps the offers of users who have since gone away, so an offer alone does
            // not make a relay usable.
            if (!isOnline(row[0]))
                continue;
            auto isBuddyOfRelay = [&](const std::string& id) {
                // Looks in the relay's own buddy list, not in those of the two ends.
                return !query("SELECT 1 FROM buddies WHERE owner = ? AND buddy = ?", {row[0], id}).empty();
            };
            // Mode 1 is compared as text because query() gives text. If the relay lists the caller
            // but not the buddy, it is passed over; with a higher mode it would be taken.
            if (row[1] == "1" && !(isBuddyOfRelay(self) && isBuddyOfRelay(request.buddy)))
                continue;
            // The first match in id order wins, so the choice is predictable. The free slots are
            // not reduced here; the relay reports the new number itself through
            // SetProxyConnectStatus.
            relay = row[0];
            break;
        }
        if (relay.empty())
            return SOAP_OK;
        cv__BuddyDetails* relayDetails = details(call, relay);
        const std::string token =
            Cryptography::base64Encode(Cryptography::getRNGPool().generateRandomBytes(16));
        const std::string callerKey = query("SELECT publicKey FROM accounts WHERE id = ?", {self})[0][0];
        const std::string buddyKey =
            query("SELECT publicKey FROM accounts WHERE id = ?", {request.buddy})[0][0];
        exec("INSERT INTO proxyConnects (token, caller, buddy, relay) VALUES (?, ?, ?, ?)",
             {token, self, request.buddy, relay});
        queue(relay, HOST_PROXY, {self, callerKey, request.buddy, buddyKey, token});
        queue(request.buddy, PROXY, {self, relay, relayDetails->publicKey, relayDetails->address, token});
        response.proxyBuddy = call.text(relay);
        response.token = call.text(token);
        response.publicKey = call.text(relayDetails->publicKey);
        response.address = call.text(relayDetails->address);
    });
    // Replaces the user's earlier offer. Mode 0 or no remaining slots withdraws it, as the search
    // for a relay asks for both to be above 0.
    STANDIN_HANDLER(SetProxyConnectStatus, {
        exec("INSERT OR REPLACE INTO proxyHosts (id, mode, slotsRemaining) VALUES (?, ?, ?)",
             {self, std::to_string(request.mode), std::to_string(request.slotsRemaining)});
    });
    // Each end of a relayed connection reports how its side went.
    STANDIN_HANDLER(ProxyConnectResult, {
        exec("INSERT INTO proxyResults (reporter, proxy, token, result) VALUES (?, ?, ?, ?)",
             {self, request.proxy, request.token, request.result ? "1" : "0"});
    });

    // The first loop checks all recipients before the second stores anything, so a refused list
    // leaves no message behind that would arrive twice on the next try.
    STANDIN_HANDLER(SendMessages, {
        // A list with an unknown recipient is refused whole, so that a sender may try again.
        for (const cv__Message* message : request.message)
            if (message && query("SELECT id FROM accounts WHERE id = ?", {message->dest}).empty())
                return call.fault(SuperNodeCall::Fault::InvalidUserID, message->dest);
        for (const cv__Message* message : request.message) {
            if (!message)
                continue;
            // The source is the caller, whatever the message claims.
            exec("INSERT INTO messages (dest, source, type, data, date) VALUES (?, ?, ?, ?, ?)",
                 {message->dest, self, std::to_string(message->ControlType), message->data,
                  std::to_string(message->date)});
            // One notice per message, so three messages to one user queue three.
            queue(message->dest, MAIL);
        }
    });

    // Reading leaves the messages in place. The user removes them with DeleteMessages, so one that
    // was not handled comes again next time.
    STANDIN_HANDLER(GetMyMessages, {
        for (const auto& row :
             query("SELECT id, dest, source, type, data, date FROM messages WHERE dest = ? ORDER BY id",
                   {self})) {
            cv__Message* message = soap_new_cv__Message(call.context());
            // The row's number as text, which the caller sends back to delete the message.
            message->messageId = row[0];
            message->dest = row[1];
            message->source = row[2];
            message->ControlType = static_cast<unsigned int>(std::stoul(row[3]));
            message->data = row[4];
            // Stored as decimal text and read back as an unsigned 64-bit number.
            message->date = std::stoull(row[5]);
            response.messages.push_back(message);
        }
    });

    // The dest condition keeps a user from deleting messages addressed to others. Such ids, and
    // unknown ones, are passed over without a fault.
    STANDIN_HANDLER(DeleteMessages, {
        for (const std::string& id : request.messageId)
            exec("DELETE FROM messages WHERE id = ? AND dest = ?", {id, self});
    });

    // Replaces the whole list. The rows of given use the column order of the SELECT and an empty
    // string for a missing id, just as query() returns them, so the two can be compared directly.
    // Position keeps the order, so the same entries in another order count as a change.
    STANDIN_HANDLER(SetOtherBackupLocations, {
        std::vector<std::vector<std::string>> given;
        for (const cv__OtherBackupLocationType* location : request.location)
            if (location)
                given.push_back({std::to_string(location->type),
                                 location->locID ? *location->locID : std::string(),
                                 location->__any ? location->__any : ""});
        // The same list again changes nothing, and tells no installation of the account anything:
        // an echo to the caller would only make it ask again.
        if (given ==
            query("SELECT type, locID, xml FROM locations WHERE owner = ? ORDER BY position", {self}))
            return SOAP_OK;
        exec("DELETE FROM locations WHERE owner = ?", {self});
        int position = 0;
        for (const auto& row : given)
            exec("INSERT INTO locations (owner, position, type, locID, xml) VALUES (?, ?, ?, ?, ?)",
                 {self, std::to_string(position++), row[0], row[1], row[2]});
        // One notice waiting is enough: every installation reads the whole list when it comes.
        if (query("SELECT id FROM push WHERE owner = ? AND kind = ?", {self, std::to_string(LOCATIONS)})
                .empty())
            queue(self, LOCATIONS);
    });

    // Gives the stored list in the order in which it was set, then the cloud location if the
    // account has storage and the list does not name it already.
    STANDIN_HANDLER(GetOtherBackupLocations, {
        for (const auto& row :
             query("SELECT type, locID, xml FROM locations WHERE owner = ? ORDER BY position", {self})) {
            cv__OtherBackupLocationType* location = soap_new_cv__OtherBackupLocationType(call.context());
            location->type = std::stoi(row[0]);
            // Undoes what SetOtherBackupLocations did on storing, where a missing id became an
            // empty string.
            location->locID = row[1].empty() ? nullptr : call.text(row[1]);
            // Copied into the call's context, because the row is gone after the loop while the
            // reply is written later.
            location->__any = soap_strdup(call.context(), row[2].c_str());
            response.location.push_back(location);
        }
        // The cloud location is the account's own at this server, named whatever list the
        // installations keep, and once.
        const std::string cloudId = "!webstore_" + self;
        if (!query("SELECT id FROM cloudStorage WHERE id = ?", {self}).empty() &&
            query("SELECT locID FROM locations WHERE owner = ? AND locID = ?", {self, cloudId}).empty()) {
            cv__OtherBackupLocationType* cloud = soap_new_cv__OtherBackupLocationType(call.context());
            cloud->type = CLOUD_LOCATION_TYPE;
            cloud->locID = call.text(cloudId);
            // As the program writes a location it has never listed: every chunk list still to be
            // read from the store.
            cloud->__any = soap_strdup(call.context(),
                                       "<data><BackupLocation timeOfLastFullFilesList=\"0\" type=\"2\" "
                                       "synchroStatus=\"0\" doCacheRefresh=\"1\"></BackupLocation></data>");
            response.location.push_back(cloud);
        }
    });

    // Hands out the waiting notices, oldest first, and deletes them under the same lock, so a
    // notice queued by another call cannot slip in between and be deleted unread. In a row, index
    // 0 is the kind and 1 to 5 are the fields a to e.
    STANDIN_HANDLER(GetPushActivities, {
        struct soap* soap = call.context();
        for (const auto& row :
             query("SELECT kind, a, b, c, d, e FROM push WHERE owner = ? ORDER BY id", {self})) {
            cv__PushActivity* activity = soap_new_cv__PushActivity(soap);
            const int kind = std::stoi(row[0]);
            // Tells the serializer which union member is set, so each case below has to fill the
            // member that belongs to this number.
            activity->__union_PushActivity = kind;
            switch (kind) {
            // Fields from InitiateRDHPPunch: the caller and its client address.
            case PUNCH: {
                auto* p = soap_new__cv__PushActivity_DoRdhpPunch(soap);
                p->buddy = row[1];
                p->destAddress = row[2];
                activity->union_PushActivity.DoRdhpPunch = p;
                break;
            }
            // Fields for the buddy's end, from InitiateProxyConnect: the caller, the relay, the
            // relay's key and address, and the token.
            case PROXY: {
                auto* p = soap_new__cv__PushActivity_DoProxyConnect(soap);
                p->sourceBuddy = row[1];
                p->proxyBuddy = row[2];
                p->proxyBuddyPK = row[3];
                p->proxyBuddyAddress = row[4];
                p->token = row[5];
                activity->union_PushActivity.DoProxyConnect = p;
                break;
            }
            // Fields for the relay, from the same call: both ends with their keys, and the token
            // by which it can match them.
            case HOST_PROXY: {
                auto* p = soap_new__cv__PushActivity_HostProxyConnect(soap);
                p->sender = row[1];
                p->senderPK = row[2];
                p->recv = row[3];
                p->recvPK = row[4];
                p->token = row[5];
                activity->union_PushActivity.HostProxyConnect = p;
                break;
            }
            // Fields from InitiateConnectionReverse, where the third is the caller's connection
            // id.
            case REVERSE: {
                auto* p = soap_new__cv__PushActivity_DoConnectionReverse(soap);
                p->buddy = row[1];
                p->ipAddress = row[2];
                p->token = row[3];
                activity->union_PushActivity.DoConnectionReverse = p;
                break;
            }
            case STATE_CHANGE: {
                auto* p = soap_new__cv__PushActivity_BuddiesStateChange(soap);
                // Both members are lists that belong together by index; a notice carries a single
                // entry.
                p->buddy = {row[1]};
                p->type = {true};
                activity->union_PushActivity.BuddiesStateChange = p;
                break;
            }
            // This notice and the next carry no data. They just tell the user to ask again, here
            // with GetMyPermissions.
            case PERMISSIONS:
                activity->union_PushActivity.PendingPermissions = call.text("");
                break;
            case LOCATIONS:
                activity->union_PushActivity.PendingOtherLocations = call.text("");
                break;
            // MAIL ends up here, and so does a number not listed above. The selector is set again
            // so that it fits the member filled in.
            default:
                activity->__union_PushActivity = MAIL;
                activity->union_PushActivity.PendingMail = call.text("");
                break;
            }
            response.activity.push_back(activity);
        }
        exec("DELETE FROM push WHERE owner = ?", {self});
    });
}

} // namespace Velmora::StandIns
