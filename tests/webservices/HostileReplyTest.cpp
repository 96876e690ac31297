// Replies made to exhaust the reader: nesting too deep, a list too long, a body too large. Each is
// refused with the runtime's status instead of being read.

#include "SoapReplyFixture.h"

#include <gtest/gtest.h>
#include <string>
#include <zlib.h>

using namespace Velmora;
using Velmora::Testing::SoapReplyFixture;

using HostileReplies = SoapReplyFixture;

TEST_F(HostileReplies, DeepNestingIsRefused) {
    std::string deep;
    for (unsigned int i = 0; i < SOAP_MAX_NESTING + 10; ++i)
        deep += "<cv:x>";
    for (unsigned int i = 0; i < SOAP_MAX_NESTING + 10; ++i)
        deep += "</cv:x>";
    cv__LogonResponseType response;
    EXPECT_EQ(call(&SuperNodeSOAPProxy::Logon, "<cv:LogonResponse>" + deep + "</cv:LogonResponse>", response),
              SOAP_LEVEL);
    // Within the limit the same kind of content is skipped.
    std::string shallow;
    for (int i = 0; i < 20; ++i)
        shallow = "<cv:x>" + shallow + "</cv:x>";
    EXPECT_EQ(
        call(&SuperNodeSOAPProxy::Logon, "<cv:LogonResponse>" + shallow + "</cv:LogonResponse>", response),
        SOAP_OK);
}

TEST_F(HostileReplies, AListLongerThanTheLimitIsRefused) {
    std::string items;
    items.reserve((SOAP_MAX_LIST_ITEMS + 1) * 24);
    for (std::size_t i = 0; i <= SOAP_MAX_LIST_ITEMS; ++i)
        items += "<cv:pending>u</cv:pending>";
    cv__GetMyPermissionsResponseType response;
    EXPECT_EQ(call(&SuperNodeSOAPProxy::GetMyPermissions,
                   "<cv:GetMyPermissionsResponse>" + items + "</cv:GetMyPermissionsResponse>", response),
              SOAP_OCCURS);
}

TEST_F(HostileReplies, AnOversizedBodyIsRefused) {
    const std::string filler(SOAP_MAX_REPLY_BYTES + 1024 * 1024, 'a');
    cv__LogonResponseType response;
    const int status = call(
        &SuperNodeSOAPProxy::Logon,
        "<cv:LogonResponse><cv:publicAddress>" + filler + "</cv:publicAddress></cv:LogonResponse>", response);
    EXPECT_NE(status, SOAP_OK);
    EXPECT_TRUE(status == SOAP_EOM || status == SOAP_EOF || status == SOAP_LENGTH) << status;
    EXPECT_LT(response.publicAddress.size(), SOAP_MAX_REPLY_BYTES);
}

namespace {

std::string gzip(const std::string& text) {
    z_stream stream{};
    deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&stream, text.size()) + 64, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    stream.avail_in = static_cast<uInt>(text.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

} // namespace

TEST_F(HostileReplies, ACompressedReplyIsWatchedAfterInflating) {
    std::string items;
    for (std::size_t i = 0; i <= SOAP_MAX_LIST_ITEMS; ++i)
        items += "<cv:details/>";
    const std::string body = std::string(Testing::SOAP11_ENVELOPE_START) + "<cv:GetMyBuddiesResponse>" +
                             items + "</cv:GetMyBuddiesResponse>" + Testing::SOAP11_ENVELOPE_END;
    const std::string packed = gzip(body);
    server.setRawReply(
        "HTTP/1.1 200 OK\r\nContent-Type: text/xml; charset=utf-8\r\nContent-Encoding: gzip\r\n"
        "Content-Length: " +
        std::to_string(packed.size()) + "\r\nConnection: close\r\n\r\n" + packed);
    cv__RequiresAuthentication request;
    cv__GetMyBuddiesResponseType response;
    EXPECT_EQ(proxy.GetMyBuddies(&request, response), SOAP_OCCURS);
    EXPECT_LE(response.details.size(), SOAP_MAX_LIST_ITEMS);
}
