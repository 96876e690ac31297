#include "webservices/CorvaneSOAPProxy.h"

#include "webservices/SoapNamespaces.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdlib>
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

using SendFunction = int (*)(struct soap*, const char*, size_t);

// The runtime's own sender, called once the connection has been checked.
SendFunction runtimeSend() {
    static const SendFunction original = [] {
        struct soap probe;
        return probe.fsend;
    }();
    return original;
}

// Without a connection the runtime would write the request to its standard-output descriptor,
// credentials and all: that is where an unset endpoint ends up, as the connection hook is then
// never asked.
int sendConnectedOnly(struct soap* soap, const char* data, size_t length) {
    if (!soap_valid_socket(soap->socket))
        return soap_set_sender_error(soap, "Refused to send", "No endpoint is set for the central server",
                                     SOAP_TCP_ERROR);
    return runtimeSend()(soap, data, length);
}

using ParseFunction = int (*)(struct soap*);

// The runtime's own reader of the HTTP header.
ParseFunction runtimeParse() {
    static const ParseFunction original = [] {
        struct soap probe;
        return probe.fparse;
    }();
    return original;
}

// Feeds the data of HTTP chunks to the guard: the bytes start at a chunk-size line, read as the
// runtime reads it, and may end anywhere; what comes later the runtime hands over unframed.
XmlShapeGuard::Verdict feedChunks(XmlShapeGuard& guard, const char* data, size_t length) {
    XmlShapeGuard::Verdict verdict = guard.feed(data, 0);
    size_t at = 0;
    while (at < length && verdict == XmlShapeGuard::Verdict::Fine) {
        const char* lineEnd = static_cast<const char*>(std::memchr(data + at, '\n', length - at));
        if (!lineEnd)
            break;
        const std::string line(data + at, lineEnd);
        const unsigned long long size = std::strtoull(line.c_str(), nullptr, 16);
        at = static_cast<size_t>(lineEnd - data) + 1;
        if (size == 0)
            break; // the last chunk: only trailers follow
        const size_t take = static_cast<size_t>(std::min<unsigned long long>(size, length - at));
        verdict = guard.feed(data + at, take);
        at += take;
        // The line end after the chunk's data.
        if (at < length && data[at] == '\r')
            ++at;
        if (at < length && data[at] == '\n')
            ++at;
    }
    return verdict;
}

void applyLimits(struct soap* soap) {
    soap->maxlevel = SOAP_MAX_NESTING;
    soap->maxoccurs = SOAP_MAX_LIST_ITEMS;
    soap->recv_maxlength = SOAP_MAX_REPLY_BYTES;
}

} // namespace

CorvaneSOAPProxy::CorvaneSOAPProxy() {
    soap_set_namespaces(this, soapNamespaces());
    applyLimits(this);
    fconnect = connectTlsOnly;
    fsend = sendConnectedOnly;
    fprepareinitrecv = startReply;
    fparse = parseReplyHeader;
    fpreparerecv = watchReply;
    // Nor is a reply ever read from standard input.
    sendfd = -1;
    recvfd = -1;
}

CorvaneSOAPProxy::CorvaneSOAPProxy(const CorvaneSOAPProxy& prepared) : SuperNodeSOAPProxy(prepared) {
    // The runtime's copy keeps the modes, hooks, limits and TLS context; the table is installed
    // again so that the copy owns its own working copy of it.
    soap_set_namespaces(this, soapNamespaces());
}

CorvaneSOAPProxy::~CorvaneSOAPProxy() = default;

CorvaneSOAPProxy* CorvaneSOAPProxy::copy() {
    return new CorvaneSOAPProxy(*this);
}

// The hooks are installed only on proxies of this class and on their copies, which are of this
// class too.
int CorvaneSOAPProxy::startReply(struct soap* soap) {
    auto* proxy = static_cast<CorvaneSOAPProxy*>(soap);
    proxy->replyShape.reset();
    proxy->replyHeaderRead = false;
    return SOAP_OK;
}

// A header line may hold "<" or a quote; fed to the watch, it could hide the document behind it.
// So the watch starts after the header, with the part of the document that arrived with it, as
// the XML reader will take it: unframed from its chunks, or not at all when it is compressed
// (the runtime hands over what it inflates).
int CorvaneSOAPProxy::parseReplyHeader(struct soap* soap) {
    const int status = runtimeParse()(soap);
    if (status != SOAP_OK)
        return status;
    // An interim "100 Continue" is followed by the real header.
    if (soap->status >= 100 && soap->status < 200)
        return SOAP_OK;
    auto* proxy = static_cast<CorvaneSOAPProxy*>(soap);
    proxy->replyHeaderRead = true;
    if (soap->zlib_in != SOAP_ZLIB_NONE || soap->bufidx >= soap->buflen)
        return SOAP_OK;
    const char* rest = soap->buf + soap->bufidx;
    const size_t length = soap->buflen - soap->bufidx;
    if ((soap->imode & SOAP_IO) == SOAP_IO_CHUNK)
        return proxy->judgeReply(feedChunks(proxy->replyShape, rest, length));
    return proxy->judgeReply(proxy->replyShape.feed(rest, length));
}

int CorvaneSOAPProxy::watchReply(struct soap* soap, const char* data, size_t length) {
    auto* proxy = static_cast<CorvaneSOAPProxy*>(soap);
    if (!proxy->replyHeaderRead)
        return SOAP_OK;
    return proxy->judgeReply(proxy->replyShape.feed(data, length));
}

int CorvaneSOAPProxy::judgeReply(XmlShapeGuard::Verdict verdict) {
    switch (verdict) {
    case XmlShapeGuard::Verdict::Fine:
        return SOAP_OK;
    case XmlShapeGuard::Verdict::TooDeep:
        return soap_set_receiver_error(this, "Reply refused", "The reply nests too deep", SOAP_LEVEL);
    case XmlShapeGuard::Verdict::TooManyChildren:
        return soap_set_receiver_error(this, "Reply refused",
                                       "The reply holds too many elements in one element", SOAP_OCCURS);
    }
    return SOAP_OK;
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
