// Replies made to exhaust the reader: nesting too deep, a list too long, a body too large. Each is
// refused with the runtime's status instead of being read.

#include "SoapReplyFixture.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include <zlib.h>

using namespace Velmora;
using Velmora::Testing::SoapReplyFixture;

using HostileReplies = SoapReplyFixture;

// All start tags come before all end tags, so the document is well formed and depth is the only
// thing wrong with it. The unknown elements alone pass the limit by ten, before the envelope, body
// and reply element are counted.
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
    // Each turn wraps the previous text, giving twenty nested elements. They are unknown to the
    // reply type, and the reader has to skip them without an error.
    for (int i = 0; i < 20; ++i)
        shallow = "<cv:x>" + shallow + "</cv:x>";
    EXPECT_EQ(
        call(&SuperNodeSOAPProxy::Logon, "<cv:LogonResponse>" + shallow + "</cv:LogonResponse>", response),
        SOAP_OK);
}

TEST_F(HostileReplies, AListLongerThanTheLimitIsRefused) {
    std::string items;
    items.reserve((SOAP_MAX_LIST_ITEMS + 1) * 24);
    // Counting from zero up to and including the limit gives one item more than allowed, the
    // smallest list that must be refused.
    for (std::size_t i = 0; i <= SOAP_MAX_LIST_ITEMS; ++i)
        items += "<cv:pending>u</cv:pending>";
    cv__GetMyPermissionsResponseType response;
    EXPECT_EQ(call(&SuperNodeSOAPProxy::GetMyPermissions,
                   "<cv:GetMyPermissionsResponse>" + items + "</cv:GetMyPermissionsResponse>", response),
              SOAP_OCCURS);
}

TEST_F(HostileReplies, AnOversizedBodyIsRefused) {
    // One mebibyte over the limit, all in a single text value, so neither depth nor item count can
    // be what stops it.
    const std::string filler(SOAP_MAX_REPLY_BYTES + 1024 * 1024, 'a');
    cv__LogonResponseType response;
    const int status = call(
        &SuperNodeSOAPProxy::Logon,
        "<cv:LogonResponse><cv:publicAddress>" + filler + "</cv:publicAddress></cv:LogonResponse>", response);
    EXPECT_NE(status, SOAP_OK);
    // The refusal can surface as no memory, end of input or a length error, and any of the three
    // will do. What matters is also that the member never received a text of the limit's size.
    EXPECT_TRUE(status == SOAP_EOM || status == SOAP_EOF || status == SOAP_LENGTH) << status;
    EXPECT_LT(response.publicAddress.size(), SOAP_MAX_REPLY_BYTES);
}

namespace {

// The text as a gzip stream, with a comment in its header when one is given.
std::string gzip(const std::string& text, const char* comment = nullptr) {
    z_stream stream{};
    // Window bits of 31 mean the largest window, 15, plus 16 to ask zlib for a gzip wrapper
    // instead of its own.
    deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY);
    gz_header header{};
    if (comment) {
        header.comment = reinterpret_cast<Bytef*>(const_cast<char*>(comment));
        // The header must be set after the stream is initialised and before the first deflate.
        // zlib keeps only the pointer, so header and comment have to live until the header is
        // written.
        deflateSetHeader(&stream, &header);
    }
    // Everything is compressed in a single call, so the buffer must hold the whole result. The
    // bytes added to the bound leave spare room, and the resize below cuts the string to what was
    // really written.
    std::string out(deflateBound(&stream, text.size()) + 256, '\0');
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

// Repeating one short element makes a small compressed reply that inflates to a list one item over
// the limit. The limit therefore has to act on the inflated text, not on the bytes received.
TEST_F(HostileReplies, ACompressedReplyIsWatchedAfterInflating) {
    std::string items;
    for (std::size_t i = 0; i <= SOAP_MAX_LIST_ITEMS; ++i)
        items += "<cv:details/>";
    const std::string body = std::string(Testing::SOAP11_ENVELOPE_START) + "<cv:GetMyBuddiesResponse>" +
                             items + "</cv:GetMyBuddiesResponse>" + Testing::SOAP11_ENVELOPE_END;
    const std::string packed = gzip(body);
    // Content-Length counts the compressed bytes, because that is what travels on the connection.
    server.setRawReply(
        "HTTP/1.1 200 OK\r\nContent-Type: text/xml; charset=utf-8\r\nContent-Encoding: gzip\r\n"
        "Content-Length: " +
        std::to_string(packed.size()) + "\r\nConnection: close\r\n\r\n" + packed);
    cv__RequiresAuthentication request;
    cv__GetMyBuddiesResponseType response;
    EXPECT_EQ(proxy.GetMyBuddies(&request, response), SOAP_OCCURS);
    EXPECT_LE(response.details.size(), SOAP_MAX_LIST_ITEMS);
}

namespace {

// Frames the body in chunks of at most 50 bytes, with the extension after each size except the
// closing zero. A body of 120 bytes gives the sizes 32, 32 and 14, since chunk sizes are
// hexadecimal. An empty body gives only the closing chunk.
std::string chunked(const std::string& body, const std::string& extension) {
    std::string framed;
    for (std::size_t at = 0; at < body.size(); at += 50) {
        const std::string part = body.substr(at, 50);
        char size[16];
        std::snprintf(size, sizeof size, "%zx", part.size());
        framed += size + extension + "\r\n" + part + "\r\n";
    }
    return framed + "0\r\n\r\n";
}

std::string envelope(const std::string& content) {
    return std::string(Testing::SOAP11_ENVELOPE_START) + content + Testing::SOAP11_ENVELOPE_END;
}

} // namespace

// What arrives before the document (the HTTP header, chunk framing, a compressed stream's own
// header) is not the document: an angle bracket or a quote there neither hides a hostile reply from
// the limits nor makes a sound reply look too deep.
TEST_F(HostileReplies, OnlyTheDocumentIsWatched) {
    std::string items;
    for (std::size_t i = 0; i <= SOAP_MAX_LIST_ITEMS; ++i)
        items += "<cv:pending>u</cv:pending>";
    const std::string tooLong =
        envelope("<cv:GetMyPermissionsResponse>" + items + "</cv:GetMyPermissionsResponse>");
    const std::string sound =
        envelope("<cv:GetMyPermissionsResponse><cv:blocked>eve</cv:blocked></cv:GetMyPermissionsResponse>");
    // There are more angle brackets here than the nesting limit allows, so counting them as
    // elements would refuse a sound reply.
    std::string bracketLines;
    for (unsigned int i = 0; i < SOAP_MAX_NESTING + 10; ++i)
        bracketLines += "Link: <https://example.org/" + std::to_string(i) + ">; rel=\"next\"\r\n";
    // Every header line passed in must bring its own line end, as the blank line follows directly
    // after Connection.
    const auto reply = [](const std::string& headers, const std::string& body) {
        return "HTTP/1.1 200 OK\r\nContent-Type: text/xml; charset=utf-8\r\n" + headers +
               "Connection: close\r\n\r\n" + body;
    };
    const auto sized = [](const std::string& body) {
        return "Content-Length: " + std::to_string(body.size()) + "\r\n";
    };
    struct Case {
        const char* what;
        std::string raw;
        int status;
    };
    // The comment sits in the gzip header, outside the compressed text. It holds an opened tag
    // with an unclosed quote, which would make the list after it look like part of an attribute
    // value.
    const std::string packed = gzip(tooLong, "<a '");
    const std::vector<Case> cases = {
        {"an open quote in a header line", reply("X-Trace: <a '\r\n" + sized(tooLong), tooLong), SOAP_OCCURS},
        {"a quote in a chunk extension",
         reply("Transfer-Encoding: chunked\r\n", chunked(tooLong, ";note=\"<a '\"")), SOAP_OCCURS},
        {"a quote in the compressed stream's comment",
         reply("Content-Encoding: gzip\r\n" + sized(packed), packed), SOAP_OCCURS},
        {"many bracketed header lines", reply(bracketLines + sized(sound), sound), SOAP_OK},
        {"small chunks", reply("Transfer-Encoding: chunked\r\n", chunked(sound, "")), SOAP_OK},
    };
    // One proxy reads all five replies. The two sound ones come after three refusals, so nothing
    // left over from a refused reply may spoil the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        server.setRawReply(c.raw);
        cv__RequiresAuthentication request;
        cv__GetMyPermissionsResponseType response;
        EXPECT_EQ(proxy.GetMyPermissions(&request, response), c.status);
        EXPECT_LE(response.pending.size(), SOAP_MAX_LIST_ITEMS);
        if (c.status == SOAP_OK) {
            EXPECT_EQ(response.blocked, std::vector<std::string>{"eve"});
        }
    }
}
