#pragma once
// The cloud store's service proxies as the cloud location uses them: keep-alive, the program's
// namespace table, the central server's reply limits, TLS with the server's certificate verified
// against the CA file, and no request ever sent except over TLS to the https endpoint that was
// set. Each proxy serves one operation or series of operations on one thread.

#include "soapAccountingSoapProxy.h"
#include "soapAuthenticationSoapProxy.h"
#include "soapIMFSSoapProxy.h"
#include "soapMetadataSoapProxy.h"
#include "webservices/SoapReplyWatch.h"

#include <string>

namespace Velmora {

namespace CloudSoap {
// Installs the checks and limits on a proxy's context; sets up TLS (NetworkException "Failed to
// set SSL settings: " + the fault on failure) and the user's HTTP proxy for the endpoint. The watch
// stops a reply that nests deeper or holds more children in one element than the central server's
// limits, before the generated readers (which keep every item of a list) build anything from it.
void prepare(struct soap* soap, const std::string& endpoint, SoapReplyWatch* watch);
// The status of the call just made, a refusal of the reply's watch included.
int statusOfCall(struct soap* soap, int status);
// The printed fault of the last call, at most 65536 bytes.
std::string faultText(struct soap* soap);
} // namespace CloudSoap

template <class Proxy> class CloudSoapProxy : public Proxy {
public:
    explicit CloudSoapProxy(const std::string& endpoint) : Proxy(SOAP_IO_KEEPALIVE) {
        // The generated operations read the endpoint from the proxy's own member; kept in the
        // context's memory, it lives as long as the proxy.
        this->soap_endpoint = soap_strdup(this, endpoint.c_str());
        CloudSoap::prepare(this, endpoint, &watch);
    }
    CloudSoapProxy(const CloudSoapProxy&) = delete;
    CloudSoapProxy& operator=(const CloudSoapProxy&) = delete;

private:
    SoapReplyWatch watch;
};

using AuthenticationProxy = CloudSoapProxy<AuthenticationSoapProxy>;
using AccountingProxy = CloudSoapProxy<AccountingSoapProxy>;
using IMFSProxy = CloudSoapProxy<IMFSSoapProxy>;
using MetadataProxy = CloudSoapProxy<MetadataSoapProxy>;

} // namespace Velmora
