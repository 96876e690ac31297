// What the proxy puts on the wire for each of the 28 operations: the HTTP request, the envelope's
// namespace declarations, the request element with its xsi:type and its members in order.

#include "SoapTestXml.h"
#include "support/RawHttpResponder.h"
#include "webservices/CorvaneSOAPProxy.h"

#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace Velmora;
using Velmora::Testing::RawHttpResponder;

namespace {

using Names = std::vector<std::string>;

// One row of the table that the first test walks through. The action path is kept apart from the
// name because they can differ: GetBuddiesByEmail is sent with the action GetBuddysByEmail. An
// authenticated operation writes cv:id and cv:password before its own members and carries an
// xsi:type. A name stands in ownMembers once for each element expected, so a list of two is named
// twice.
struct Operation {
    std::string name;
    std::string actionPath;
    bool authenticated;
    Names ownMembers;
    std::function<int(CorvaneSOAPProxy&)> call;
};

// Works for request types whose id and password are plain strings. CreateNewUser holds its
// password by pointer and so fills its request by hand.
template <class Request> Request withCredentials() {
    Request request;
    request.id = "alice_1";
    request.password = "n4bIdigestdigestdigestdigestdigestdigest0=";
    return request;
}

// Calls one operation with a request whose members are set, so every member is on the wire.
template <class Request, class Response>
std::function<int(CorvaneSOAPProxy&)> caller(int (SuperNodeSOAPProxy::*method)(cv__RequiresAuthentication*,
                                                                               Response&),
                                             std::function<void(Request&)> fill = {}) {
    // The method pointer and the fill function are captured by value, because the returned
    // function is stored in the table and runs long after caller has returned. Request must be
    // named by the table row, while Response is deduced from the method. Without a fill function
    // only the credentials are set, and the remaining members go out with their defaults.
    return [method, fill](CorvaneSOAPProxy& proxy) {
        Request request = withCredentials<Request>();
        if (fill)
            fill(request);
        Response response;
        return (proxy.*method)(&request, response);
    };
}

// The member lists give the order on the wire, which the test compares exactly. Optional members
// that stay null are not listed, which is why ChangeDetails, for one, has an empty list.
std::vector<Operation> operations() {
    // CreateNewUser takes its password by pointer, so the text needs a home that lives through the
    // call. The lambda keeps its own copy, and it is mutable because the request wants a pointer
    // to a string that is not const.
    std::string saved = "c2VjcmV0";
    return {
        {"CreateNewUser",
         "CreateNewUser",
         false,
         {"cv:id", "cv:publicKey", "cv:hashedPassword", "cv:filenameKeyEnc", "cv:fileKeyEnc",
          "cv:privateKeyEnc", "cv:email", "cv:password"},
         [saved](CorvaneSOAPProxy& proxy) mutable {
             // This request has no credentials in front: cv:id and cv:password are members of its
             // own, one first and the other last, and the row lists them itself.
             cv__CreateNewUserType request;
             request.id = "alice_1";
             request.email = "alice@example.org";
             request.password = &saved;
             cv__CreateNewUserResponseType response;
             return proxy.CreateNewUser(&request, response);
         }},
        {"Logon",
         "Logon",
         true,
         {"cv:privateAddress", "cv:connectType", "cv:softwareVersion", "cv:protocolVersion",
          "cv:freeSharedSpace", "cv:totalSharedSpace", "cv:freeBackupAllowance", "cv:totalBackupAllowance",
          "cv:spareField1", "cv:spareField2"},
         caller<cv__LogonType>(&SuperNodeSOAPProxy::Logon)},
        {"AddBuddy", "AddBuddy", true, {"cv:other"}, caller<cv__AddBuddyType>(&SuperNodeSOAPProxy::AddBuddy)},
        {"RemoveBuddy",
         "RemoveBuddy",
         true,
         {"cv:other"},
         caller<cv__RemoveBuddyType>(&SuperNodeSOAPProxy::RemoveBuddy)},
        {"SetBuddyPermission",
         "SetBuddyPermission",
         true,
         {"cv:other", "cv:allow"},
         caller<cv__SetBuddyPermissionType>(&SuperNodeSOAPProxy::SetBuddyPermission)},
        {"GetMyPermissions",
         "GetMyPermissions",
         true,
         {},
         caller<cv__GetMyPermissionsType>(&SuperNodeSOAPProxy::GetMyPermissions)},
        {"GetMyBuddies",
         "GetMyBuddies",
         true,
         {"cv:buddies", "cv:buddies"},
         caller<cv__GetMyBuddiesType>(&SuperNodeSOAPProxy::GetMyBuddies,
                                      [](cv__GetMyBuddiesType& r) {
                                          // Two names, so that the list must come out as two
                                          // cv:buddies elements and not as one.
                                          r.buddies = {"bob", "carol"};
                                      })},
        {"CheckConnection",
         "CheckConnection",
         true,
         {},
         caller<cv__CheckConnectionType>(&SuperNodeSOAPProxy::CheckConnection)},
        {"InitiateRDHPPunch",
         "InitiateRDHPPunch",
         true,
         {"cv:dest"},
         caller<cv__InitiateRDHPPunchType>(&SuperNodeSOAPProxy::InitiateRDHPPunch)},
        {"InitiateConnectionReverse",
         "InitiateConnectionReverse",
         true,
         {"cv:dest", "cv:connectionID"},
         caller<cv__InitiateConnectionReverseType>(&SuperNodeSOAPProxy::InitiateConnectionReverse)},
        {"GetMyMessages",
         "GetMyMessages",
         true,
         {},
         caller<cv__GetMyMessagesType>(&SuperNodeSOAPProxy::GetMyMessages)},
        {"SendMessages",
         "SendMessages",
         true,
         {"cv:message"},
         [](CorvaneSOAPProxy& proxy) {
             auto request = withCredentials<cv__SendMessagesType>();
             // The request stores only a pointer to the message, so the message has to stay in
             // scope until the call returns.
             cv__Message message;
             message.ControlType = 7;
             message.date = 133000000000000000ull;
             request.message.push_back(&message);
             cv__SendMessagesResponseType response;
             return proxy.SendMessages(&request, response);
         }},
        {"DoesBuddyExist",
         "DoesBuddyExist",
         true,
         {"cv:buddy"},
         caller<cv__DoesBuddyExistType>(&SuperNodeSOAPProxy::DoesBuddyExist)},
        {"RecoverKeys",
         "RecoverKeys",
         true,
         {"cv:publicKey", "cv:filenameKey", "cv:fileKey", "cv:privateKey", "cv:chatKey", "cv:webStoreKey",
          "cv:email"},
         caller<cv__RecoverKeysType>(&SuperNodeSOAPProxy::RecoverKeys)},
        {"GetBuddiesByEmail",
         "GetBuddysByEmail",
         true,
         {"cv:email"},
         caller<cv__GetBuddiesByEmailType>(
             &SuperNodeSOAPProxy::GetBuddiesByEmail,
             [](cv__GetBuddiesByEmailType& r) { r.email = {"bob@example.org"}; })},
        {"RegisterRDHPAddress",
         "RegisterRDHPAddress",
         true,
         {"cv:client", "cv:token"},
         caller<cv__RegisterRDHPAddressType>(&SuperNodeSOAPProxy::RegisterRDHPAddress)},
        {"GetPushActivities",
         "GetPushActivities",
         true,
         {},
         caller<cv__GetPushActivitiesType>(&SuperNodeSOAPProxy::GetPushActivities)},
        {"ChangePassword",
         "ChangePassword",
         true,
         {"cv:newPassword", "cv:newFilenameKeyEnc", "cv:newFileKeyEnc", "cv:newPrivateKeyEnc"},
         caller<cv__ChangePasswordType>(&SuperNodeSOAPProxy::ChangePassword)},
        {"IsBuddyOnline",
         "IsBuddyOnline",
         true,
         {"cv:buddy"},
         caller<cv__IsBuddyOnlineType>(&SuperNodeSOAPProxy::IsBuddyOnline)},
        {"InitiateProxyConnect",
         "InitiateProxyConnect",
         true,
         {"cv:buddy"},
         caller<cv__InitiateProxyConnectType>(&SuperNodeSOAPProxy::InitiateProxyConnect)},
        {"SetProxyConnectStatus",
         "SetProxyConnectStatus",
         true,
         {"cv:mode", "cv:slotsTaken", "cv:slotsRemaining"},
         caller<cv__SetProxyConnectStatusType>(&SuperNodeSOAPProxy::SetProxyConnectStatus)},
        {"ProxyConnectResult",
         "ProxyConnectResult",
         true,
         {"cv:token", "cv:proxy", "cv:result"},
         caller<cv__ProxyConnectResultType>(&SuperNodeSOAPProxy::ProxyConnectResult)},
        {"PasswordReminder",
         "PasswordReminder",
         false,
         {"cv:idOrEmail"},
         [](CorvaneSOAPProxy& proxy) {
             // A request with neither id nor password, since the row is not authenticated and
             // names idOrEmail as its only member.
             cv__PasswordReminderType request;
             request.idOrEmail = "alice@example.org";
             cv__PasswordReminderResponseType response;
             return proxy.PasswordReminder(&request, response);
         }},
        {"ChangeDetails",
         "ChangeDetails",
         true,
         {},
         caller<cv__ChangeDetailsType>(&SuperNodeSOAPProxy::ChangeDetails)},
        {"GetHttpPushCheckToken",
         "GetHttpPushCheckToken",
         true,
         {},
         caller<cv__GetHttpPushCheckTokenType>(&SuperNodeSOAPProxy::GetHttpPushCheckToken)},
        {"GetOtherBackupLocations",
         "GetOtherBackupLocations",
         true,
         {},
         caller<cv__GetOtherBackupLocationsType>(&SuperNodeSOAPProxy::GetOtherBackupLocations)},
        {"SetOtherBackupLocations",
         "SetOtherBackupLocations",
         true,
         {"cv:location"},
         [](CorvaneSOAPProxy& proxy) {
             auto request = withCredentials<cv__SetOtherBackupLocationsType>();
             cv__OtherBackupLocationType location;
             std::string id = "disk_1";
             location.type = 2;
             location.locID = &id;
             // The member takes a pointer to writable characters, so the content is an array and
             // not a string literal. Like the location and its identifier, it must outlive the
             // call.
             char content[] = "<Disk path=\"/media/usb\"/>";
             location.__any = content;
             request.location.push_back(&location);
             cv__SetOtherBackupLocationsResponseType response;
             return proxy.SetOtherBackupLocations(&request, response);
         }},
        {"DeleteMessages",
         "DeleteMessages",
         true,
         {"cv:messageId", "cv:messageId"},
         caller<cv__DeleteMessagesType>(&SuperNodeSOAPProxy::DeleteMessages,
                                        [](cv__DeleteMessagesType& r) {
                                            r.messageId = {"m1", "m2"};
                                        })},
    };
}

} // namespace

// Every operation gets a new server and a new proxy, so the one recorded request must be its own.
// An empty reply element is enough for SOAP_OK, which lets one pattern answer all the operations.
TEST(ProxyWriting, EveryOperationSendsItsElementActionAndMembersInOrder) {
    const auto all = operations();
    ASSERT_EQ(all.size(), 28u);
    for (const Operation& op : all) {
        SCOPED_TRACE(op.name);
        RawHttpResponder server;
        server.setSoapReply("<cv:" + op.name + "Response/>");
        CorvaneSOAPProxy proxy;
        proxy.allowPlainHttpToLoopback();
        proxy.setEndpoint(server.url());
        EXPECT_EQ(op.call(proxy), SOAP_OK);

        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 1u);
        const auto& request = requests[0];
        EXPECT_EQ(request.requestLine, "POST / HTTP/1.1");
        // The quotes are part of the header value, as SOAP 1.1 asks for.
        EXPECT_EQ(request.headers.at("soapaction"), "\"http://supernode.corvane.net/" + op.actionPath + "\"");
        EXPECT_EQ(request.headers.at("content-type"), "text/xml; charset=utf-8");
        // The announced length has to match the bytes that arrived, or a server would cut the
        // document short or wait for more.
        EXPECT_EQ(request.headers.at("content-length"), std::to_string(request.body.size()));

        const std::string element = "cv:" + op.name;
        // Comparing the whole list shows that the request element is there and that nothing else
        // stands beside it in the body.
        EXPECT_EQ(Testing::childrenOf(request.body, "SOAP-ENV:Body"), Names{element});
        EXPECT_EQ(Testing::childrenOf(request.body, "SOAP-ENV:Envelope"),
                  Names{"SOAP-ENV:Body"}); // no header
        const std::string tag = Testing::startTagOf(request.body, element);
        // CreateNewUser and PasswordReminder are the two rows expected to have no type attribute;
        // the empty text stands for that.
        EXPECT_EQ(Testing::attributeOf(tag, "xsi:type"), op.authenticated ? "cv:" + op.name + "Type" : "");
        Names expected = op.ownMembers;
        // For AddBuddy the list becomes cv:id, cv:password, cv:other. The credentials go in front
        // because the base members are written before those of the derived type.
        if (op.authenticated)
            expected.insert(expected.begin(), {"cv:id", "cv:password"});
        EXPECT_EQ(Testing::childrenOf(request.body, element), expected);
    }
}

// All the declarations go out even with a request as small as this one. Comparing the full list
// fixes the number and the order at once, and the order is not numeric: ns10 comes before ns2. A
// prefix added to or moved in the table must be changed here as well.
TEST(ProxyWriting, EnvelopeDeclaresAllTwentyNamespacesInTableOrder) {
    RawHttpResponder server;
    server.setSoapReply("<cv:CheckConnectionResponse/>");
    CorvaneSOAPProxy proxy;
    proxy.allowPlainHttpToLoopback();
    proxy.setEndpoint(server.url());
    cv__CheckConnectionType request;
    cv__CheckConnectionResponseType response;
    ASSERT_EQ(proxy.CheckConnection(&request, response), SOAP_OK);
    const std::string body = server.requests().at(0).body;
    EXPECT_EQ(Testing::rootNamespacePrefixes(body),
              (Names{"SOAP-ENV", "SOAP-ENC", "xsi", "xsd",      "cv",       "ns1", "nirvauth",
                     "ns10",     "nirvtran", "ns2", "ns3",      "nirvacnt", "ns4", "ns5",
                     "nirvimfs", "ns6",      "ns7", "nirvmeta", "ns8",      "ns9"}));
    // The list above holds only prefixes, so three of them are also checked together with the
    // namespace they stand for.
    EXPECT_NE(body.find("xmlns:cv=\"http://supernode.corvane.net\""), std::string::npos);
    EXPECT_NE(body.find("xmlns:nirvimfs=\"http://ws.nirvanix.com/ws/IMFS\""), std::string::npos);
    EXPECT_NE(body.find("xmlns:ns9=\"http://transfer.nirvanix.com/ws/Transfer/TransferSoap\""),
              std::string::npos);
    // The message makes no claim to follow an encoding style, so the attribute must be absent from
    // the whole document.
    EXPECT_EQ(body.find("encodingStyle"), std::string::npos);
}

// The same request is sent twice through one proxy, and only the pointer changes in between, so
// the element in the second body can come only from that.
TEST(ProxyWriting, OptionalMembersAreLeftOutWhenNullAndWrittenWhenSet) {
    RawHttpResponder server;
    server.setSoapReply("<cv:ProxyConnectResultResponse/>");
    CorvaneSOAPProxy proxy;
    proxy.allowPlainHttpToLoopback();
    proxy.setEndpoint(server.url());

    cv__ProxyConnectResultType request;
    cv__ProxyConnectResultResponseType response;
    ASSERT_EQ(proxy.ProxyConnectResult(&request, response), SOAP_OK);
    // In decimal this is 78187493530. A value cut to its low 32 bits would be written as 878082202
    // and fail the search below.
    LONG64 longDuration = 0x123456789aLL; // needs more than 32 bits
    request.connectedDuration = &longDuration;
    ASSERT_EQ(proxy.ProxyConnectResult(&request, response), SOAP_OK);

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].body.find("connectedDuration"), std::string::npos);
    EXPECT_NE(requests[1].body.find("<cv:connectedDuration>78187493530</cv:connectedDuration>"),
              std::string::npos);
}

// Of the four entries one is null and is dropped without leaving an empty element, so three
// messages remain. The first message appears at both ends of the list to show how a repeated
// pointer is written.
TEST(ProxyWriting, ListsWriteOneElementPerItemAndSkipNullItems) {
    RawHttpResponder server;
    server.setSoapReply("<cv:SendMessagesResponse/>");
    CorvaneSOAPProxy proxy;
    proxy.allowPlainHttpToLoopback();
    proxy.setEndpoint(server.url());

    cv__SendMessagesType request;
    cv__Message first, third;
    first.messageId = "one";
    third.messageId = "three";
    request.message = {&first, nullptr, &third, &first};
    cv__SendMessagesResponseType response;
    ASSERT_EQ(proxy.SendMessages(&request, response), SOAP_OK);
    const std::string body = server.requests().at(0).body;
    // The credentials were never set, yet both elements are written: a plain string member goes
    // out even when empty, unlike an optional one held by pointer.
    EXPECT_EQ(Testing::childrenOf(body, "cv:SendMessages"),
              (Names{"cv:id", "cv:password", "cv:message", "cv:message", "cv:message"}));
    // Written as a tree: the object reached twice is written in full twice, with no id or href.
    EXPECT_EQ(body.find(" id=\""), std::string::npos);
    EXPECT_EQ(body.find("href"), std::string::npos);
    // Only messageId was given a value. The other five members are written with their defaults and
    // keep their places in the order.
    EXPECT_EQ(Testing::childrenOf(body, "cv:message"),
              (Names{"cv:ControlType", "cv:dest", "cv:source", "cv:data", "cv:date", "cv:messageId"}));
}

TEST(ProxyWriting, OtherLocationAttributesAndVerbatimContent) {
    RawHttpResponder server;
    server.setSoapReply("<cv:SetOtherBackupLocationsResponse/>");
    CorvaneSOAPProxy proxy;
    proxy.allowPlainHttpToLoopback();
    proxy.setEndpoint(server.url());

    cv__SetOtherBackupLocationsType request;
    cv__OtherBackupLocationType withId, withoutId;
    std::string id = "disk_1";
    // Zero is a value like any other here, so the type attribute must still be written.
    withId.type = 0;
    withId.locID = &id;
    // The ampersand is already escaped. The content has to go out as it stands, since escaping it
    // again would turn the markup into text and double the escape.
    char content[] = "<Disk path=\"/media/usb\"><Note>a &amp; b</Note></Disk>";
    withId.__any = content;
    // Neither identifier nor content is set for this one, so it must come out with a type
    // attribute and nothing inside.
    withoutId.type = 3;
    request.location = {&withId, &withoutId};
    cv__SetOtherBackupLocationsResponseType response;
    ASSERT_EQ(proxy.SetOtherBackupLocations(&request, response), SOAP_OK);
    const std::string body = server.requests().at(0).body;
    // The search covers the attributes, their order and the content in one piece, so a change to
    // any of them fails it; the body is printed to show which.
    EXPECT_NE(
        body.find("<cv:location type=\"0\" locID=\"disk_1\">" + std::string(content) + "</cv:location>"),
        std::string::npos)
        << body;
    // No identifier is no attribute, not an empty one.
    EXPECT_NE(body.find("<cv:location type=\"3\"></cv:location>"), std::string::npos) << body;
    EXPECT_EQ(body.find("locID=\"\""), std::string::npos) << body;
}
