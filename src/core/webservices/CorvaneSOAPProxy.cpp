#include "webservices/CorvaneSOAPProxy.h"

#include "webservices/SoapNamespaces.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdint>
#include <cstring>
#include <string>

namespace Velmora {

namespace {

bool startsWith(const char* text, const char* prefix) {
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

bool isLoopbackHost(const char* host) {
    if (std::strcmp(host, "localhost") == 0)
        return true;
    in_addr v4{};
    if (inet_pton(AF_INET, host, &v4) == 1)
        return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    return inet_pton(AF_INET6, host, &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

// Opens the connection the runtime asks for, after checking where it goes. Requests carry the
// account's credentials, so they leave only over TLS (the runtime verifies the certificate and
// the host name), never to a missing endpoint (the runtime would write them to standard output)
// and over plain HTTP only to loopback when a test asked for it.
using ReceiveFunction = size_t (*)(struct soap*, char*, size_t);

// The runtime's own receiver, as a fresh context has it.
ReceiveFunction runtimeReceive() {
    static const ReceiveFunction original = [] {
        struct soap probe;
        return probe.frecv;
    }();
    return original;
}

// A time-out of the runtime (seconds when positive, microseconds when negative) cut to at most
// the time left; 0 (no time-out) becomes the time left.
int cutTimeout(int timeout, std::chrono::microseconds left) {
    const long long leftUs = std::max<long long>(left.count(), 1);
    const long long currentUs = timeout > 0   ? static_cast<long long>(timeout) * 1000000
                                : timeout < 0 ? -static_cast<long long>(timeout)
                                              : 0;
    if (currentUs != 0 && currentUs <= leftUs)
        return timeout;
    // Microseconds fit the runtime's int for some 35 minutes; longer waits stay in seconds.
    if (leftUs > 2000000000LL)
        return static_cast<int>(std::min<long long>((leftUs + 999999) / 1000000, INT32_MAX));
    return -static_cast<int>(leftUs);
}

int deadlinePassed(struct soap* soap) {
    return soap_set_receiver_error(soap, "Call deadline passed",
                                   "The central server's call took longer than it may", SOAP_EOF);
}

int connectChecked(struct soap* soap, const char* endpoint, const char* host, int port, bool plainLoopback) {
    if (!endpoint || !*endpoint || !host || !*host)
        return soap_set_sender_error(soap, "Refused to send", "No endpoint is set for the central server",
                                     SOAP_TCP_ERROR);
    const bool tls = startsWith(endpoint, "https://");
    const bool plain = startsWith(endpoint, "http://");
    if (!tls && !(plain && plainLoopback && isLoopbackHost(host)))
        return soap_set_sender_error(soap, "Refused to send", "The central server is only reached over https",
                                     SOAP_SSL_ERROR);
    if (tls && !soap->ctx)
        return soap_set_sender_error(soap, "Refused to send", "TLS is not set up", SOAP_SSL_ERROR);
    if (!static_cast<CorvaneSOAPProxy*>(soap)->limitWaitsToDeadline())
        return deadlinePassed(soap);
    soap->socket = soap->fopen(soap, endpoint, host, port);
    if (!soap_valid_socket(soap->socket))
        return soap->error ? soap->error : SOAP_TCP_ERROR;
    return SOAP_OK;
}

int connectTlsOnly(struct soap* soap, const char* endpoint, const char* host, int port) {
    return connectChecked(soap, endpoint, host, port, false);
}

int connectAllowingLoopback(struct soap* soap, const char* endpoint, const char* host, int port) {
    return connectChecked(soap, endpoint, host, port, true);
}

} // namespace

CorvaneSOAPProxy::CorvaneSOAPProxy() {
    soap_set_namespaces(this, soapNamespaces());
    applyReplyLimits(this);
    fconnect = connectTlsOnly;
    fsend = sendConnectedOnly;
    fprepareinitrecv = startReply;
    fparse = parseReplyHeader;
    fpreparerecv = watchReply;
    frecv = receiveBeforeDeadline;
    // Nor is a reply ever read from standard input.
    sendfd = -1;
    recvfd = -1;
}

CorvaneSOAPProxy::CorvaneSOAPProxy(const CorvaneSOAPProxy& prepared) : SuperNodeSOAPProxy(prepared) {
    // The runtime's copy keeps the modes, hooks, limits and TLS context; the table is installed
    // again so that the copy owns its own working copy of it.
    soap_set_namespaces(this, soapNamespaces());
    hasDeadline = prepared.hasDeadline;
    deadline = prepared.deadline;
    sendTimeout = prepared.sendTimeout;
    recvTimeout = prepared.recvTimeout;
    connectTimeout = prepared.connectTimeout;
    deadlineReached = prepared.deadlineReached;
}

CorvaneSOAPProxy::~CorvaneSOAPProxy() = default;

CorvaneSOAPProxy* CorvaneSOAPProxy::copy() {
    return new CorvaneSOAPProxy(*this);
}

// The hooks are installed only on proxies of this class and on their copies, which are of this
// class too.
int CorvaneSOAPProxy::startReply(struct soap* soap) {
    return static_cast<CorvaneSOAPProxy*>(soap)->replyWatch.start();
}

int CorvaneSOAPProxy::parseReplyHeader(struct soap* soap) {
    return static_cast<CorvaneSOAPProxy*>(soap)->replyWatch.afterHeader(soap);
}

int CorvaneSOAPProxy::watchReply(struct soap* soap, const char* data, size_t length) {
    return static_cast<CorvaneSOAPProxy*>(soap)->replyWatch.feed(soap, data, length);
}

int CorvaneSOAPProxy::sendConnectedOnly(struct soap* soap, const char* data, size_t length) {
    if (!static_cast<CorvaneSOAPProxy*>(soap)->limitWaitsToDeadline())
        return deadlinePassed(soap);
    return sendIfConnected(soap, data, length, "No endpoint is set for the central server");
}

size_t CorvaneSOAPProxy::receiveBeforeDeadline(struct soap* soap, char* data, size_t length) {
    if (!static_cast<CorvaneSOAPProxy*>(soap)->limitWaitsToDeadline()) {
        deadlinePassed(soap);
        return 0; // the end of the reply to the runtime: the call fails
    }
    return runtimeReceive()(soap, data, length);
}

void CorvaneSOAPProxy::setCallTimeLimit(std::chrono::milliseconds limit) {
    sendTimeout = send_timeout;
    recvTimeout = recv_timeout;
    connectTimeout = connect_timeout;
    hasDeadline = limit.count() > 0;
    deadlineReached = false;
    deadline = std::chrono::steady_clock::now() + limit;
}

bool CorvaneSOAPProxy::limitWaitsToDeadline() {
    if (!hasDeadline)
        return true;
    const auto left =
        std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
        deadlineReached = true;
        return false;
    }
    send_timeout = cutTimeout(sendTimeout, left);
    recv_timeout = cutTimeout(recvTimeout, left);
    connect_timeout = cutTimeout(connectTimeout, left);
    return true;
}

int CorvaneSOAPProxy::setUpTlsClient(const std::string& caFile) {
    return soap_ssl_client_context(this, SOAP_SSL_REQUIRE_SERVER_AUTHENTICATION | SOAP_TLSv1_2 | SOAP_TLSv1_3,
                                   nullptr, nullptr, caFile.c_str(), nullptr, nullptr);
}

void CorvaneSOAPProxy::setEndpoint(const std::string& url) {
    soap_endpoint = soap_strdup(this, url.c_str());
}

void CorvaneSOAPProxy::allowPlainHttpToLoopback() {
    fconnect = connectAllowingLoopback;
}

int CorvaneSOAPProxy::statusOfCall(int status) {
    // A header or a document cut off by the deadline can look complete to the runtime.
    if (deadlineReached)
        return deadlinePassed(this);
    if (status == SOAP_FAULT) {
        const char** code = soap_faultcode(this);
        return statusOfFault(status, code ? *code : nullptr);
    }
    if (status >= 200 && status < 300)
        return SOAP_TAG_MISMATCH;
    return status;
}

int CorvaneSOAPProxy::statusOfFault(int status, const char* faultCode) {
    if (status != SOAP_FAULT || !faultCode)
        return status;
    // The runtime gives the code's prefix as the table's prefix of the envelope namespace.
    if (!startsWith(faultCode, "SOAP-ENV:"))
        return status;
    const char* local = faultCode + std::strlen("SOAP-ENV:");
    if (std::strcmp(local, "Client") == 0 || std::strcmp(local, "Sender") == 0)
        return SOAP_CLI_FAULT;
    if (std::strcmp(local, "Server") == 0 || std::strcmp(local, "Receiver") == 0)
        return SOAP_SVR_FAULT;
    if (std::strcmp(local, "MustUnderstand") == 0)
        return SOAP_MUSTUNDERSTAND;
    if (std::strcmp(local, "VersionMismatch") == 0)
        return SOAP_VERSIONMISMATCH;
    return status;
}

} // namespace Velmora
