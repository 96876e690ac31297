// Replies made to exhaust the reader: nesting too deep, a list too long, a body too large. Each is
// refused with the runtime's status instead of being read.

#include "SoapReplyFixture.h"

#include <gtest/gtest.h>
#include <string>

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
