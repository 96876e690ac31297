#pragma once
// The client of the central server's SOAP service: one method per operation (generated), each
// writing the request, sending it to the endpoint with the operation's SOAP action and reading the
// reply or the fault. A call returns the engine's status, 0 for success; nothing here throws.
//
// The central server client keeps one prepared proxy (TLS set up once) and copies it for every
// call; a copy shares the prepared proxy's TLS context and nothing else.
//
// What this class adds to the generated proxy: the program's namespace table, limits on what a
// reply may make the reader do, and a check before every connection that credentials only travel
// over TLS to a named endpoint.

#include "soapSuperNodeSOAPProxy.h"
#include "webservices/SoapReplyWatch.h"

#include <chrono>
#include <cstddef>
#include <string>

namespace Velmora {

class CorvaneSOAPProxy : public SuperNodeSOAPProxy {
public:
    CorvaneSOAPProxy();
    // A per-call copy of a prepared proxy. The endpoint pointer is shared, not copied.
    CorvaneSOAPProxy(const CorvaneSOAPProxy& prepared);
    CorvaneSOAPProxy& operator=(const CorvaneSOAPProxy&) = delete;
    ~CorvaneSOAPProxy() override;
    CorvaneSOAPProxy* copy() override;

    // Sets up TLS for every later call and every copy: the server's certificate must chain to a
    // certificate of the CA file and name the endpoint's host; TLS 1.2 or later. Returns the
    // engine's status (0, or SOAP_SSL_ERROR with the fault text set).
    int setUpTlsClient(const std::string& caFile);

    // The endpoint of the next calls, kept in this context's memory. Only an "https" URL is ever
    // connected to; with no endpoint a call sends nothing and fails with SOAP_EOF.
    void setEndpoint(const std::string& url);

    // Lets calls go over plain HTTP to a loopback address, for the stand-in server in tests. Every
    // other endpoint still needs TLS. Copies keep the choice.
    void allowPlainHttpToLoopback();

    // The status of the call just made, as callers should act on it. The runtime reports a fault
    // whose envelope prefix is not literally "SOAP-ENV" as a plain fault (12) whatever its code, so
    // the kind is derived again from the code; and a successful HTTP reply whose body held neither
    // the reply nor a fault comes back as its HTTP status, which becomes a tag mismatch.
    // The calls from now on end within the limit, counted from now: connecting, the TLS
    // handshake, the request and the reply together. Each wait on the connection is cut to what
    // is left, and a call still going at the end fails (SOAP_EOF), however steadily the server
    // trickles its bytes (statusOfCall then says SOAP_EOF, whatever the runtime made of the
    // cut-off reply). Zero: no limit but the send and receive time-outs. Copies keep it.
    void setCallTimeLimit(std::chrono::milliseconds limit);
    // For the hooks before each wait on the connection: false when the deadline has passed,
    // otherwise the context's time-outs are cut to what is left.
    bool limitWaitsToDeadline();

    int statusOfCall(int status);
    // The status of a plain fault with the given code: Client and Sender give 1, Server and
    // Receiver 2, MustUnderstand 8, VersionMismatch 39; any other status is returned unchanged.
    static int statusOfFault(int status, const char* faultCode);

private:
    static int startReply(struct soap* soap);
    static int parseReplyHeader(struct soap* soap);
    static int watchReply(struct soap* soap, const char* data, size_t length);
    static int sendConnectedOnly(struct soap* soap, const char* data, size_t length);
    static size_t receiveBeforeDeadline(struct soap* soap, char* data, size_t length);

    SoapReplyWatch replyWatch;
    bool hasDeadline = false;
    // The deadline stopped the call: whatever the runtime made of the cut-off reply, it failed.
    bool deadlineReached = false;
    std::chrono::steady_clock::time_point deadline;
    // The time-outs as they were set, before a deadline cut them.
    int sendTimeout = 0;
    int recvTimeout = 0;
    int connectTimeout = 0;
};

} // namespace Velmora
