/*
 * Turns a gSOAP context into a client that sends only over verified TLS and whose replies run past
 * a SoapReplyWatch. prepare hangs the hooks on the context; during a call connectTlsOnly opens the
 * connection, sendConnectedOnly writes the request, and the three reply hooks feed the watch found
 * through soap->user. statusOfCall then merges the watch's verdict into the call's status.
 */
#include "cloud/CloudSoapProxy.h"

#include "platform/Exceptions.h"
#include "platform/Settings.h"
#include "supernode/UserNetworkSettings.h"
#include "webservices/SoapNamespaces.h"
#include "webservices/SoapReplyWatch.h"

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
    // A failed open must give a nonzero status even when the runtime set no error, or the call
    // would go on as if connected.
    if (!soap_valid_socket(soap->socket))
        return soap->error ? soap->error : SOAP_TCP_ERROR;
    return SOAP_OK;
}

int sendConnectedOnly(struct soap* soap, const char* data, size_t length) {
    return sendIfConnected(soap, data, length, "No connection to the cloud store");
}

// Needs soap->user to hold the watch that prepare stored, so the watch must outlive every call on
// the context.
SoapReplyWatch& watchOf(struct soap* soap) {
    return *static_cast<SoapReplyWatch*>(soap->user);
}

int startReply(struct soap* soap) {
    return watchOf(soap).start();
}

int parseReplyHeader(struct soap* soap) {
    return watchOf(soap).afterHeader(soap);
}

int watchReply(struct soap* soap, const char* data, size_t length) {
    return watchOf(soap).feed(soap, data, length);
}

} // namespace

void prepare(struct soap* soap, const std::string& endpoint, SoapReplyWatch* watch) {
    soap->user = watch;
    soap->fprepareinitrecv = startReply;
    soap->fparse = parseReplyHeader;
    soap->fpreparerecv = watchReply;
    soap_set_namespaces(soap, soapNamespaces());
    applyReplyLimits(soap);
    soap->fconnect = connectTlsOnly;
    soap->fsend = sendConnectedOnly;
    // gSOAP starts with descriptors 1 and 0, standard output and input; -1 keeps it from using
    // them in place of a socket.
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
        // Copied into the context's memory, because proxyHost ends with this function while the
        // context keeps the pointer.
        soap->proxy_host = soap_strdup(soap, proxyHost.c_str());
        soap->proxy_port = proxyPort;
    } else {
        soap->proxy_host = nullptr;
    }
}

int statusOfCall(struct soap* soap, int status) {
    return watchOf(soap).finish(soap, status);
}

std::string faultText(struct soap* soap) {
    // Zero-filled, with the last byte forced to zero below, so the text ends inside the buffer.
    std::vector<char> buffer(65536, '\0');
    soap_sprint_fault(soap, buffer.data(), buffer.size());
    buffer.back() = '\0';
    return std::string(buffer.data());
}

} // namespace Velmora::CloudSoap
