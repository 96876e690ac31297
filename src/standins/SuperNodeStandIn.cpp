/*
 * Runs a SOAP server inside the process, with or without TLS. One thread accepts connections, and
 * each accepted connection is served on a thread of its own by a copy of the listening service
 * context. Operations go through the generated skeleton to the owner's dispatcher, while plain GET
 * requests go to an installed handler. Connection threads, counts, recorded requests and test
 * switches share one mutex, which is not recursive and is let go before any thread is joined. A
 * finished connection thread parks its own handle in a list, and the accept loop or the destructor
 * joins it.
 */
#include "standins/SuperNodeStandIn.h"

#include "platform/Lifecycle.h"
#include "soapSuperNodeSOAPService.h"
#include "webservices/CorvaneSOAPProxy.h"
#include "webservices/SoapNamespaces.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <stdexcept>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>

namespace Velmora::StandIns {

namespace {
// As the program offers them.
constexpr const char* TLS_GROUPS = "X25519:P-256:P-384:P-521";
} // namespace

namespace {

using ReceiveFunction = size_t (*)(struct soap*, char*, size_t);

// Gives the library's own receive function, read once from a fresh context. It cannot be taken
// from the connection being served, whose frecv has been replaced by receiveRecorded: calling that
// would recurse without end.
ReceiveFunction runtimeReceive() {
    static const ReceiveFunction original = [] {
        struct soap probe;
        return probe.frecv;
    }();
    return original;
}

// Keeps a copy of every byte of the request that the connection reads.
size_t receiveRecorded(struct soap* soap, char* buffer, size_t length) {
    const size_t got = runtimeReceive()(soap, buffer, length);
    // A null user means that recording was off when the connection began; the bytes then pass
    // through uncopied.
    if (soap->user)
        static_cast<std::string*>(soap->user)->append(buffer, got);
    return got;
}

const char* faultText(SuperNodeCall::Fault kind) {
    switch (kind) {
    case SuperNodeCall::Fault::AuthenticationFailed:
        return "Authentication failed";
    case SuperNodeCall::Fault::InvalidArgument:
        return "Invalid argument";
    case SuperNodeCall::Fault::InvalidUserID:
        return "Invalid user id";
    case SuperNodeCall::Fault::ProtocolMismatch:
        return "Protocol mismatch";
    }
    return "Fault";
}

} // namespace

// The string is allocated in the engine's managed memory, so it lives until the engine is cleaned
// up and the caller must not delete it.
std::string* SuperNodeCall::text(const std::string& value) const {
    std::string* result = soap_new_std__string(engine);
    *result = value;
    return result;
}

// Sets the SOAP fault first, because that creates the engine->fault structure to which the typed
// detail is attached at the end. The result is SOAP_FAULT, so a handler can return this call
// directly.
int SuperNodeCall::fault(Fault kind, const std::string& value, bool serverSide) const {
    if (serverSide)
        soap_receiver_fault(engine, faultText(kind), nullptr);
    else
        soap_sender_fault(engine, faultText(kind), nullptr);
    SOAP_ENV__Detail* detail = soap_new_SOAP_ENV__Detail(engine);
    soap_default_SOAP_ENV__Detail(engine, detail);
    switch (kind) {
    case Fault::AuthenticationFailed:
        detail->cv__AuthenticationFailedFault = soap_new_cv__AuthenticationFailedFaultType(engine);
        break;
    case Fault::InvalidArgument:
        detail->cv__InvalidArgumentFault = soap_new_cv__InvalidArgumentFaultType(engine);
        // The argument is an optional element: with an empty value its pointer is left alone. The
        // id of InvalidUserIDFault below is a plain string and is assigned even when empty.
        if (!value.empty())
            detail->cv__InvalidArgumentFault->argument = text(value);
        break;
    case Fault::InvalidUserID:
        detail->cv__InvalidUserIDFault = soap_new_cv__InvalidUserIDFaultType(engine);
        detail->cv__InvalidUserIDFault->id = value;
        break;
    case Fault::ProtocolMismatch:
        detail->cv__ProtocolMismatchFault = soap_new_cv__ProtocolMismatchFaultType(engine);
        break;
    }
    // SOAP 1.2 carries the detail in SOAP_ENV__Detail and SOAP 1.1 in detail, so the member has to
    // follow the version the engine is using.
    if (engine->version == 2)
        engine->fault->SOAP_ENV__Detail = detail;
    else
        engine->fault->detail = detail;
    return SOAP_FAULT;
}

// The generated skeleton, each operation handed to the stand-in's dispatcher.
class SuperNodeStandIn::Service : public SuperNodeSOAPService {
public:
    explicit Service(SuperNodeStandIn& owner) : owner(owner) {
        soap_set_namespaces(this, soapNamespaces());
        applyReplyLimits(this);
        bind_flags = SO_REUSEADDR;
        // Positive gSOAP timeouts count in seconds. They also bound how long a silent peer can
        // keep its thread in a read or write, and the destructor waits for those threads.
        send_timeout = 10;
        recv_timeout = 10;
        fget = SuperNodeStandIn::answerGet;
    }
    // The recorded bytes are deliberately not among the initialisers: each copy starts with an
    // empty buffer, so one connection's record holds nothing of another's.
    Service(const Service& other) : SuperNodeSOAPService(other), owner(other.owner) {
        soap_set_namespaces(this, soapNamespaces());
    }
    SuperNodeSOAPService* copy() override { return new Service(*this); }

// Authenticated operations receive the common base class and the others their own request type:
// Logon takes cv__RequiresAuthentication*, CreateNewUser takes cv__CreateNewUserType*. The
// concrete type is therefore named as the template argument of dispatch, as the parameter no
// longer tells it. The override keyword turns a wrong flag in the list into a build error.
#define CORVANE_STANDIN_OPERATION(name, authenticated)                                                       \
    int name(std::conditional_t<authenticated, cv__RequiresAuthentication, cv__##name##Type>* request,       \
             cv__##name##ResponseType& response) override {                                                  \
        return owner.dispatch<cv__##name##Type>(this, request, response);                                    \
    }
    CORVANE_SUPERNODE_OPERATIONS(CORVANE_STANDIN_OPERATION)
#undef CORVANE_STANDIN_OPERATION

    SuperNodeStandIn& owner;
    std::string bytes;
};

SuperNodeStandIn::SuperNodeStandIn() {
    start(nullptr, "127.0.0.1", 0);
}

SuperNodeStandIn::SuperNodeStandIn(const std::string& listenAddress, std::uint16_t port) {
    start(nullptr, listenAddress, port);
}

SuperNodeStandIn::SuperNodeStandIn(const Tls& tlsFiles, const std::string& listenAddress,
                                   std::uint16_t port) {
    start(&tlsFiles, listenAddress, port);
}

// Throws when TLS set-up or binding fails. The accept thread is started last, when listener, tls
// and boundPort are final, so it can read them without the lock, and a throw before that leaves no
// running thread behind.
void SuperNodeStandIn::start(const Tls* tlsFiles, const std::string& listenAddress, std::uint16_t port) {
    // As in the program: a peer that drops a TLS connection must not end the process with
    // SIGPIPE, and the TLS library is initialised once.
    Platform::init();
    listener = std::make_unique<Service>(*this);
    if (tlsFiles) {
        tls = true;
        if (soap_ssl_server_context(listener.get(), SOAP_SSL_DEFAULT | SOAP_TLSv1_2 | SOAP_TLSv1_3,
                                    tlsFiles->keyAndCertificateFile.c_str(), nullptr, nullptr, nullptr,
                                    nullptr, nullptr, nullptr) != SOAP_OK)
            throw std::runtime_error("stand-in server: TLS set-up failed");
        SSL_CTX* context = listener->ctx;
        // The usual key exchanges first, whatever the computer's OpenSSL settings put first (a
        // P-384 exchange costs each side about ten times an X25519 one, at every push check).
        if (SSL_CTX_set1_groups_list(context, TLS_GROUPS) != 1)
            throw std::runtime_error("stand-in server: TLS key-exchange groups refused");
        // Programs check for pushes every few seconds, each on a connection of its own, as a
        // central server is asked: tickets let such a client resume its session instead of a full
        // handshake with the certificate each time. A session belongs to this server alone.
        static const unsigned char sessionContext[] = "corvane-supernode-standin";
        // Tickets are withheld while this option is set, so it is cleared in case the context was
        // created with it.
        SSL_CTX_clear_options(context, SSL_OP_NO_TICKET);
        SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_SERVER);
        // The size less one drops the terminating zero, leaving 25 bytes; OpenSSL accepts at most
        // 32 here.
        if (SSL_CTX_set_session_id_context(context, sessionContext, sizeof sessionContext - 1) != 1)
            throw std::runtime_error("stand-in server: TLS session context refused");
    }
    if (!soap_valid_socket(listener->bind(listenAddress.c_str(), port, 64)))
        throw std::runtime_error("stand-in server: cannot listen on " + listenAddress +
                                 (port ? " port " + std::to_string(port) : std::string()));
    // With port 0 the system picks a free port, so the number is read back from the bound socket
    // and turned from network to host byte order.
    sockaddr_in address{};
    socklen_t length = sizeof address;
    getsockname(listener->master, reinterpret_cast<sockaddr*>(&address), &length);
    boundPort = ntohs(address.sin_port);
    acceptor = std::thread([this] { acceptLoop(); });
}

SuperNodeStandIn::~SuperNodeStandIn() {
    {
        std::lock_guard<std::mutex> guard(lock);
        // Has to be set before the socket is shut down. Otherwise the accept loop could see the
        // failure, find stopping still false and carry on as after an ordinary error.
        stopping = true;
    }
    heldChanged.notify_all();
    // A listening socket that is shut down makes the blocked accept return.
    ::shutdown(listener->master, SHUT_RDWR);
    // Once the acceptor has ended no connection can be added, so the loop below drains lists that
    // no longer gain new threads.
    acceptor.join();
    // A connection that ends meanwhile moves its thread to the finished ones: wait for each.
    for (;;) {
        std::thread next;
        {
            std::lock_guard<std::mutex> guard(lock);
            if (!finishedConnections.empty()) {
                next = std::move(finishedConnections.back());
                finishedConnections.pop_back();
            } else if (!connections.empty()) {
                // Taking the handle out of the map tells the thread not to move itself: its own
                // lookup by serial then finds nothing. The join happens after the guard's scope,
                // because the ending thread needs the same lock.
                next = std::move(connections.begin()->second);
                connections.erase(connections.begin());
            } else {
                break;
            }
        }
        if (next.joinable())
            next.join();
    }
}

std::string SuperNodeStandIn::endpoint(const std::string& host) const {
    return std::string(tls ? "https://" : "http://") + host + ":" + std::to_string(boundPort) + "/";
}

void SuperNodeStandIn::hold(const std::string& operation) {
    std::lock_guard<std::mutex> guard(lock);
    // The names form a set, so holding an operation twice is undone by a single letGo.
    held.insert(operation);
}

void SuperNodeStandIn::letGo(const std::string& operation) {
    {
        std::lock_guard<std::mutex> guard(lock);
        held.erase(operation);
    }
    // Wakes every waiter, as one condition variable serves all operations and a single wake-up
    // could go to a waiter for another one.
    heldChanged.notify_all();
}

std::vector<SuperNodeStandIn::Received> SuperNodeStandIn::received() const {
    std::lock_guard<std::mutex> guard(lock);
    return requests;
}

void SuperNodeStandIn::setRecordRequests(bool record) {
    std::lock_guard<std::mutex> guard(lock);
    // Connections already being served keep the choice made when they began. One that started with
    // recording off adds entries with empty bytes after it is switched on. Swapping with an empty
    // vector also gives the memory back, which clear() need not do.
    recordRequests = record;
    if (!record)
        std::vector<Received>().swap(requests);
}

std::map<std::string, std::uint64_t> SuperNodeStandIn::requestCounts() const {
    std::lock_guard<std::mutex> guard(lock);
    return counts;
}

size_t SuperNodeStandIn::connectionThreads() const {
    std::lock_guard<std::mutex> guard(lock);
    // Counts threads still serving and those that ended but have not been joined, so it can exceed
    // connectionsOpen().
    return connections.size() + finishedConnections.size();
}

void SuperNodeStandIn::failThreadStarts(size_t count) {
    std::lock_guard<std::mutex> guard(lock);
    // With 2, the next two connections are refused and the third is served, unless a real failure
    // intervenes.
    failingThreadStarts = count;
}

size_t SuperNodeStandIn::connectionsOpen() const {
    std::lock_guard<std::mutex> guard(lock);
    return openConnections;
}

void SuperNodeStandIn::acceptLoop() {
    for (;;) {
        if (!soap_valid_socket(listener->accept())) {
            const int failure = listener->errnum;
            {
                std::lock_guard<std::mutex> guard(lock);
                if (stopping)
                    return;
            }
            // Out of descriptors or memory for a moment, or a peer that gave up before it was
            // taken: the server goes on with the next connection.
            std::cerr << "stand-in server: accepting a connection failed (" << std::strerror(failure)
                      << "); going on" << std::endl;
            // These shortages do not go away by themselves at once, and the waiting connection can
            // make accept fail again immediately, so the pause keeps the loop from spinning.
            if (failure == EMFILE || failure == ENFILE || failure == ENOBUFS || failure == ENOMEM)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        std::unique_ptr<Service> connection(static_cast<Service*>(listener->copy()));
        // The listener's socket now belongs to the copy.
        listener->socket = SOAP_INVALID_SOCKET;
        // Ended threads are collected whenever a new connection arrives, so they do not pile up
        // over a long run. The last ones wait for the next connection or the destructor.
        joinFinishedConnections();
        startConnection(std::move(connection));
    }
}

void SuperNodeStandIn::startConnection(std::unique_ptr<Service> connection) {
    std::lock_guard<std::mutex> guard(lock);
    const std::uint64_t serial = nextConnection++;
    Service* served = connection.get();
    try {
        // Throws what a failed std::thread would throw, so the simulated failure takes the same
        // path as a real one.
        if (failingThreadStarts > 0) {
            --failingThreadStarts;
            throw std::system_error(EAGAIN, std::generic_category(), "no thread to be had");
        }
        // The thread takes the lock to move itself to the finished ones, so it waits for this
        // hold to end, by when it is in the map.
        connections.emplace(serial, std::thread([this, served, serial] {
                                serveConnection(std::unique_ptr<Service>(served));
                                std::lock_guard<std::mutex> ended(lock);
                                --openConnections;
                                // Unless the destructor already took it to wait for it.
                                if (auto self = connections.find(serial); self != connections.end()) {
                                    finishedConnections.push_back(std::move(self->second));
                                    connections.erase(self);
                                }
                            }));
    } catch (const std::system_error& failure) {
        std::cerr << "stand-in server: refused a connection, as no thread could serve it (" << failure.what()
                  << ")" << std::endl;
        ::close(connection->socket);
        // Keeps the context's clean-up from closing that descriptor number a second time, when
        // another connection may already have it.
        connection->socket = SOAP_INVALID_SOCKET;
        return;
    }
    // Until here the unique_ptr still owns the context, so a failed thread start frees it. The new
    // thread wraps the same pointer, but serveConnection begins by taking the lock, so ownership
    // is given up and the count raised before it gets any further.
    connection.release();
    ++openConnections;
}

void SuperNodeStandIn::joinFinishedConnections() {
    std::vector<std::thread> ended;
    {
        std::lock_guard<std::mutex> guard(lock);
        // A thread whose handle is in this list was holding the lock when it put it there, so it
        // has nothing left to do but return and the joins are short.
        ended.swap(finishedConnections);
    }
    for (std::thread& thread : ended)
        thread.join();
}

void SuperNodeStandIn::serveConnection(std::unique_ptr<Service> connection) {
    {
        std::lock_guard<std::mutex> guard(lock);
        // Decided once per connection; the buffer belongs to the same context and so outlives
        // every read.
        connection->user = recordRequests ? &connection->bytes : nullptr;
    }
    connection->frecv = receiveRecorded;
    if (tls && connection->ssl_accept() != SOAP_OK) {
        record(connection.get(), "");
        return;
    }
    // A request for an unknown operation reaches no dispatcher, so it is recorded here under the
    // empty name, as a failed TLS handshake is. Other serve errors are not recorded at this point.
    if (connection->serve() != SOAP_OK && connection->error == SOAP_NO_METHOD)
        record(connection.get(), "");
    // Frees the objects the engine manages, such as replies and fault details, before the context
    // itself is deleted on return.
    connection->destroy();
}

// Called by gSOAP for HTTP GET requests. The cast holds because the Service constructor is what
// installs this hook.
int SuperNodeStandIn::answerGet(struct soap* context) {
    auto* service = static_cast<Service*>(context);
    SuperNodeStandIn& owner = service->owner;
    owner.record(context, "GET");
    GetHandler handler;
    {
        std::lock_guard<std::mutex> guard(owner.lock);
        handler = owner.getHandler;
    }
    if (!handler)
        return 404;
    const std::string body = handler(context->path, context->host);
    context->http_content = "text/plain";
    context->length = body.size();
    if (soap_response(context, SOAP_FILE) || soap_send_raw(context, body.data(), body.size()) ||
        soap_end_send(context))
        return soap_closesock(context);
    return SOAP_OK;
}

// Takes the lock itself, so callers must not hold it. Counting goes on even when recording is off;
// only the stored copy of the request depends on the switch.
void SuperNodeStandIn::record(struct soap* context, const char* operation) {
    auto* service = static_cast<Service*>(context);
    std::lock_guard<std::mutex> guard(lock);
    ++counts[operation];
    if (recordRequests)
        requests.push_back({operation, context->action ? context->action : "", service->bytes});
}

} // namespace Velmora::StandIns
