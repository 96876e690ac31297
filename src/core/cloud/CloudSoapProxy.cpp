#include "cloud/CloudSoapProxy.h"

#include "runtime/Exceptions.h"
#include "runtime/Settings.h"
#include "supernode/UserNetworkSettings.h"
#include "webservices/CorvaneSOAPProxy.h"
#include "webservices/SoapNamespaces.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace Velmora::CloudSoap {

namespace {

// Requests carry the session token or the account's password: they leave only over TLS, to the
// endpoint that was set, never to a missing one (the runtime would write them to standard output).
int connectTlsOnly(struct soap* soap, const char* endpoint, const char* host, int port) {
    if (!endpoint || std::strncmp(endpoint, "https://", 8) != 0 || !host || !*host)
        return soap_set_sender_error(soap, "Refused to send", "The cloud store is only reached over https",
                                     SOAP_SSL_ERROR);
    if (!soap->ctx)
        return soap_set_sender_error(soap, "Refused to send", "TLS is not set up", SOAP_SSL_ERROR);
    soap->socket = soap->fopen(soap, endpoint, host, port);
    if (!soap_valid_socket(soap->socket))
        return soap->error ? soap->error : SOAP_TCP_ERROR;
    return SOAP_OK;
}

using SendFunction = int (*)(struct soap*, const char*, size_t);

SendFunction runtimeSend() {
    static const SendFunction original = [] {
        struct soap probe;
        return probe.fsend;
    }();
    return original;
}

int sendConnectedOnly(struct soap* soap, const char* data, size_t length) {
    if (!soap_valid_socket(soap->socket))
        return soap_set_sender_error(soap, "Refused to send", "No connection to the cloud store",
                                     SOAP_TCP_ERROR);
    return runtimeSend()(soap, data, length);
}

using ParseFunction = int (*)(struct soap*);

ParseFunction runtimeParse() {
    static const ParseFunction original = [] {
        struct soap probe;
        return probe.fparse;
    }();
    return original;
}

ReplyWatch& watchOf(struct soap* soap) {
    return *static_cast<ReplyWatch*>(soap->user);
}

int judge(struct soap* soap, XmlShapeGuard::Verdict verdict) {
    switch (verdict) {
    case XmlShapeGuard::Verdict::Fine:
        return SOAP_OK;
    case XmlShapeGuard::Verdict::TooDeep:
        return soap_set_receiver_error(soap, "Reply refused", "The reply nests too deep", SOAP_LEVEL);
    case XmlShapeGuard::Verdict::TooManyChildren:
        return soap_set_receiver_error(soap, "Reply refused",
                                       "The reply holds too many elements in one element", SOAP_OCCURS);
    }
    return SOAP_OK;
}

// The data of HTTP chunks, from a chunk-size line on, as the runtime reads them.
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
            break;
        const size_t take = static_cast<size_t>(std::min<unsigned long long>(size, length - at));
        verdict = guard.feed(data + at, take);
        at += take;
        if (at < length && data[at] == '\r')
            ++at;
        if (at < length && data[at] == '\n')
            ++at;
    }
    return verdict;
}

int startReply(struct soap* soap) {
    watchOf(soap).shape.reset();
    watchOf(soap).headerRead = false;
    return SOAP_OK;
}

// The watch starts after the HTTP header, with the part of the document that came with it.
int parseReplyHeader(struct soap* soap) {
    const int status = runtimeParse()(soap);
    if (status != SOAP_OK)
        return status;
    if (soap->status >= 100 && soap->status < 200)
        return SOAP_OK;
    ReplyWatch& watch = watchOf(soap);
    watch.headerRead = true;
    if (soap->zlib_in != SOAP_ZLIB_NONE || soap->bufidx >= soap->buflen)
        return SOAP_OK;
    const char* rest = soap->buf + soap->bufidx;
    const size_t length = soap->buflen - soap->bufidx;
    if ((soap->imode & SOAP_IO) == SOAP_IO_CHUNK)
        return judge(soap, feedChunks(watch.shape, rest, length));
    return judge(soap, watch.shape.feed(rest, length));
}

int watchReply(struct soap* soap, const char* data, size_t length) {
    ReplyWatch& watch = watchOf(soap);
    if (!watch.headerRead)
        return SOAP_OK;
    return judge(soap, watch.shape.feed(data, length));
}

} // namespace

ReplyWatch::ReplyWatch() : shape(SOAP_MAX_NESTING, SOAP_MAX_LIST_ITEMS) {}

void prepare(struct soap* soap, const std::string& endpoint, ReplyWatch* watch) {
    soap->user = watch;
    soap->fprepareinitrecv = startReply;
    soap->fparse = parseReplyHeader;
    soap->fpreparerecv = watchReply;
    soap_set_namespaces(soap, soapNamespaces());
    soap->maxlevel = SOAP_MAX_NESTING;
    soap->maxoccurs = SOAP_MAX_LIST_ITEMS;
    soap->recv_maxlength = SOAP_MAX_REPLY_BYTES;
    soap->fconnect = connectTlsOnly;
    soap->fsend = sendConnectedOnly;
    soap->sendfd = -1;
    soap->recvfd = -1;
    const std::string caFile = SSL_CERT_PEM_FILE.toUTF8();
    if (soap_ssl_client_context(soap, SOAP_SSL_REQUIRE_SERVER_AUTHENTICATION | SOAP_TLSv1_2 | SOAP_TLSv1_3,
                                nullptr, nullptr, caFile.c_str(), nullptr, nullptr) != SOAP_OK)
        THROW_EXCEPTION(NetworkException("Failed to set SSL settings: " + faultText(soap)));
    std::string proxyHost;
    int proxyPort = 0;
    if (globalUserNetworkSettings &&
        globalUserNetworkSettings->getHttpProxy(endpoint, proxyHost, proxyPort)) {
        soap->proxy_host = soap_strdup(soap, proxyHost.c_str());
        soap->proxy_port = proxyPort;
    } else {
        soap->proxy_host = nullptr;
    }
}

int statusOfCall(struct soap* soap, int status) {
    // A refusal in the reply's last buffer can reach the reader as a plain end of the document,
    // which it may take for a complete reply: the watch's verdict decides.
    switch (watchOf(soap).shape.feed(nullptr, 0)) {
    case XmlShapeGuard::Verdict::Fine:
        return status;
    case XmlShapeGuard::Verdict::TooDeep:
        return soap_set_receiver_error(soap, "Reply refused", "The reply nests too deep", SOAP_LEVEL);
    case XmlShapeGuard::Verdict::TooManyChildren:
        return soap_set_receiver_error(soap, "Reply refused",
                                       "The reply holds too many elements in one element", SOAP_OCCURS);
    }
    return status;
}

std::string faultText(struct soap* soap) {
    std::vector<char> buffer(65536, '\0');
    soap_sprint_fault(soap, buffer.data(), buffer.size());
    buffer.back() = '\0';
    return std::string(buffer.data());
}

} // namespace Velmora::CloudSoap
