#pragma once
// A stand-in for the central server's SOAP service on a loopback port of its own, built on the
// service skeleton generated from the same interface as the program's proxy. Plain HTTP or TLS.
//
// Each operation answers through a handler that a test (or a model of accounts and buddies
// behind it) installs; an operation without a handler answers with an empty reply. A handler can
// answer with one of the service's typed faults. Every request received is counted by operation;
// while the server records whole requests (as it does unless told otherwise, for the tests that
// read them) each is kept too. Connections are served on threads of their own, so handlers may run
// at the same time; a connection's thread is joined once it has ended.

#include "soapH.h"
#include "standins/SuperNodeOperations.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace Velmora::StandIns {

// One call being served: the engine context of its connection, for what the reply allocates.
class SuperNodeCall {
public:
    enum class Fault { AuthenticationFailed, InvalidArgument, InvalidUserID, ProtocolMismatch };

    explicit SuperNodeCall(struct soap* context) : engine(context) {}

    struct soap* context() const {
        return engine;
    }
    // A text owned by the call's context, for optional members of a reply.
    std::string* text(const std::string& value) const;
    // Answers with a fault whose detail is the typed fault; value fills its one member (the user
    // identifier, the argument). A Client (sender) fault unless serverSide.
    int fault(Fault kind, const std::string& value = "", bool serverSide = false) const;

private:
    struct soap* engine;
};

class SuperNodeStandIn {
public:
    struct Tls {
        std::string keyAndCertificateFile; // PEM: the private key and the certificate chain
    };
    struct Received {
        std::string operation; // "" when the request named no operation the service knows
        std::string soapAction;
        std::string bytes; // the whole HTTP request as it arrived
    };
    template <class Request>
    using Handler =
        std::function<int(SuperNodeCall&, const Request&, typename SuperNodeOperation<Request>::Response&)>;

    SuperNodeStandIn();
    // Plain HTTP on the address and port given (the port picked free when 0).
    SuperNodeStandIn(const std::string& listenAddress, std::uint16_t port);
    // The listening address is loopback unless given (a network lab serves on a public address).
    // The port is picked free unless given: a server started again on the port it had before is
    // the same server to its clients.
    explicit SuperNodeStandIn(const Tls& tls, const std::string& listenAddress = "127.0.0.1",
                              std::uint16_t port = 0);
    ~SuperNodeStandIn();
    SuperNodeStandIn(const SuperNodeStandIn&) = delete;
    SuperNodeStandIn& operator=(const SuperNodeStandIn&) = delete;

    std::uint16_t port() const { return boundPort; }
    // The URL on the given host name ("127.0.0.1" by default), with the scheme of the server.
    std::string endpoint(const std::string& host = "127.0.0.1") const;

    template <class Request> void on(Handler<Request> handler) {
        std::lock_guard<std::mutex> guard(lock);
        handlers[SuperNodeOperation<Request>::NAME] = [handler](SuperNodeCall& call, const void* request,
                                                                void* response) {
            return handler(call, *static_cast<const Request*>(request),
                           *static_cast<typename SuperNodeOperation<Request>::Response*>(response));
        };
    }

    std::vector<Received> received() const;
    // A server that runs for long keeps no request: only the counts below. On by default.
    void setRecordRequests(bool record);
    // Requests received by operation ("GET" for the push check, "" for none it knows), whether
    // recorded or not.
    std::map<std::string, std::uint64_t> requestCounts() const;
    // Connection threads started and not yet joined.
    size_t connectionThreads() const;
    // Makes the threads of the next connections fail to start, as when the system has no more: each
    // of those connections is refused with a line on the error stream and the server goes on.
    void failThreadStarts(size_t count);
    // Connections accepted and not yet finished with (their TLS state freed). A test that forks
    // waits for none: a child inherits the locks another thread holds at the fork, the TLS
    // library's too.
    size_t connectionsOpen() const;

    // While an operation is held, its requests are recorded and then wait; once let go, each
    // answers a server fault without its handler running, as a server that died mid-request.
    // A test holds one to stop its client at that call.
    void hold(const std::string& operation);
    void letGo(const std::string& operation);

    // Answers an HTTP GET on the same port (the push check): given the path with its query and
    // the peer's address, the handler returns the body of a 200 text/plain reply. Without a
    // handler a GET is answered 404. Each GET is recorded with the operation "GET".
    using GetHandler = std::function<std::string(const std::string& pathAndQuery, const std::string& peer)>;
    void onGet(GetHandler handler) {
        std::lock_guard<std::mutex> guard(lock);
        getHandler = std::move(handler);
    }

    // Called by the service for each request; public for the generated skeleton's subclass.
    template <class Request, class Given, class Response>
    int dispatch(struct soap* context, Given* request, Response& response);

private:
    class Service;
    using ErasedHandler = std::function<int(SuperNodeCall&, const void*, void*)>;

    void start(const Tls* tls, const std::string& listenAddress, std::uint16_t port);
    void acceptLoop();
    void startConnection(std::unique_ptr<Service> connection);
    void joinFinishedConnections();
    void serveConnection(std::unique_ptr<Service> connection);
    void record(struct soap* context, const char* operation);
    static int answerGet(struct soap* context);

    std::unique_ptr<Service> listener;
    std::uint16_t boundPort = 0;
    bool tls = false;
    mutable std::mutex lock;
    std::map<std::string, ErasedHandler> handlers;
    std::set<std::string> held;
    std::condition_variable heldChanged;
    bool stopping = false;
    GetHandler getHandler;
    std::vector<Received> requests;
    bool recordRequests = true;
    std::map<std::string, std::uint64_t> counts;
    std::map<std::uint64_t, std::thread> connections; // by serial number
    std::vector<std::thread> finishedConnections;     // ended, to be joined
    std::uint64_t nextConnection = 0;
    size_t failingThreadStarts = 0;
    size_t openConnections = 0;
    std::thread acceptor;
};

template <class Request, class Given, class Response>
int SuperNodeStandIn::dispatch(struct soap* context, Given* request, Response& response) {
    const char* name = SuperNodeOperation<Request>::NAME;
    record(context, name);
    SuperNodeCall call(context);
    // An authenticated request is read through its base; its xsi:type must name its own type.
    const Request* typed = dynamic_cast<const Request*>(request);
    if (!typed)
        return call.fault(SuperNodeCall::Fault::InvalidArgument, "xsi:type");
    ErasedHandler handler;
    {
        std::unique_lock<std::mutex> guard(lock);
        if (held.count(name)) {
            heldChanged.wait(guard, [&] { return stopping || !held.count(name); });
            guard.unlock();
            return soap_receiver_fault(context, "Service unavailable", nullptr);
        }
        if (auto found = handlers.find(name); found != handlers.end())
            handler = found->second;
    }
    return handler ? handler(call, typed, &response) : SOAP_OK;
}

} // namespace Velmora::StandIns
