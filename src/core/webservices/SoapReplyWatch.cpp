#include "webservices/SoapReplyWatch.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

namespace Velmora {

namespace {

using SendFunction = int (*)(struct soap*, const char*, size_t);
using ParseFunction = int (*)(struct soap*);

// The runtime's own sender and HTTP header reader, as a fresh context has them.
SendFunction runtimeSend() {
    static const SendFunction original = [] {
        struct soap probe;
        return probe.fsend;
    }();
    return original;
}

ParseFunction runtimeParse() {
    static const ParseFunction original = [] {
        struct soap probe;
        return probe.fparse;
    }();
    return original;
}

int refuse(struct soap* soap, XmlShapeGuard::Verdict verdict) {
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

} // namespace

void applyReplyLimits(struct soap* soap) {
    soap->maxlevel = SOAP_MAX_NESTING;
    soap->maxoccurs = SOAP_MAX_LIST_ITEMS;
    soap->recv_maxlength = SOAP_MAX_REPLY_BYTES;
}

int sendIfConnected(struct soap* soap, const char* data, size_t length, const char* refusal) {
    if (!soap_valid_socket(soap->socket))
        return soap_set_sender_error(soap, "Refused to send", refusal, SOAP_TCP_ERROR);
    return runtimeSend()(soap, data, length);
}

int SoapReplyWatch::start() {
    shape.reset();
    headerRead = false;
    return SOAP_OK;
}

// A header line may hold "<" or a quote; fed to the watch, it could hide the document behind it.
// So the watch starts after the header, with the part of the document that arrived with it, as
// the XML reader will take it: unframed from its chunks, or not at all when it is compressed
// (the runtime hands over what it inflates).
int SoapReplyWatch::afterHeader(struct soap* soap) {
    const int status = runtimeParse()(soap);
    if (status != SOAP_OK)
        return status;
    // An interim "100 Continue" is followed by the real header.
    if (soap->status >= 100 && soap->status < 200)
        return SOAP_OK;
    headerRead = true;
    if (soap->zlib_in != SOAP_ZLIB_NONE || soap->bufidx >= soap->buflen)
        return SOAP_OK;
    const char* rest = soap->buf + soap->bufidx;
    const size_t length = soap->buflen - soap->bufidx;
    if ((soap->imode & SOAP_IO) == SOAP_IO_CHUNK)
        return refuse(soap, feedChunks(shape, rest, length));
    return refuse(soap, shape.feed(rest, length));
}

int SoapReplyWatch::feed(struct soap* soap, const char* data, size_t length) {
    if (!headerRead)
        return SOAP_OK;
    return refuse(soap, shape.feed(data, length));
}

int SoapReplyWatch::finish(struct soap* soap, int status) {
    const int refused = refuse(soap, shape.feed(nullptr, 0));
    return refused != SOAP_OK ? refused : status;
}

} // namespace Velmora
