#pragma once
// What every SOAP client of the program puts between the runtime and the network: limits on what
// a reply may make the reader do, a watch over the reply's XML as it arrives, and a sender that
// never writes a request anywhere but to an open connection.

#include "webservices/XmlShapeGuard.h"

#include <cstddef>
#include <stdsoap2.h>

namespace Velmora {

// Deepest element nesting a reply may have, the envelope's own elements included.
inline constexpr unsigned int SOAP_MAX_NESTING = 64;
// Most child elements one element of a reply may have, so also the most items of a list.
inline constexpr std::size_t SOAP_MAX_LIST_ITEMS = 20000;
// Longest reply, in bytes.
inline constexpr ULONG64 SOAP_MAX_REPLY_BYTES = 32ull * 1024 * 1024;

// Sets the three limits above on a context.
void applyReplyLimits(struct soap* soap);

// Sends through the runtime's own sender when the context has a connection; without one the
// runtime would write the request to its standard-output descriptor, credentials and all (that is
// where an unset endpoint ends up, as the connection hook is then never asked). Otherwise fails
// with SOAP_TCP_ERROR and the given detail.
int sendIfConnected(struct soap* soap, const char* data, size_t length, const char* refusal);

// Stops a reply that nests deeper or holds more children in one element than the limits, before
// the generated readers (which keep every item of a list) build anything from it. A context's
// hooks call it: start at each reply, afterHeader in place of the runtime's header parser, feed
// with the bytes the runtime hands over, finish with the call's status.
class SoapReplyWatch {
public:
    int start();
    // Runs the runtime's header parser, then watches the part of the document that came with the
    // header.
    int afterHeader(struct soap* soap);
    int feed(struct soap* soap, const char* data, size_t length);
    // The status of the call just made: a refusal in the reply's last buffer can reach the reader
    // as a plain end of the document, which it may take for a complete reply, so the watch decides.
    int finish(struct soap* soap, int status);

private:
    XmlShapeGuard shape{SOAP_MAX_NESTING, SOAP_MAX_LIST_ITEMS};
    // The runtime hands the watch the reply's first bytes as they arrived, HTTP header and all,
    // and everything after in the form the XML reader takes it. Only what follows the header is
    // the document.
    bool headerRead = false;
};

} // namespace Velmora
