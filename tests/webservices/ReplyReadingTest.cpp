// How replies are read: leniently (any member order, first of a duplicate kept, unknown children
// skipped, defaults for what is missing), the push-activity choice, lists and optional values.

#include "SoapReplyFixture.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace Velmora;
using Velmora::Testing::SoapReplyFixture;

using ReplyReading = SoapReplyFixture;

// One table of Logon replies is judged by the same two fields, so order, repeats, unknown children
// and gaps can be compared row by row.
TEST_F(ReplyReading, MembersInAnyOrderDuplicatesAndUnknownChildren) {
    struct Case {
        const char* what;
        std::string content;
        unsigned short status;
        std::string address;
    };
    // The expected values tell the rules apart. Keeping the last duplicate would give 2 and "b"
    // instead of 1 and "a". The unknown cv:extra carries a cv:publicAddress of "wrong" ahead of
    // the real one; as the first of a duplicate wins, "right" comes out only if the whole subtree
    // is skipped.
    const std::vector<Case> cases = {
        {"in order", "<cv:accountStatus>2</cv:accountStatus><cv:publicAddress>1.2.3.4</cv:publicAddress>", 2,
         "1.2.3.4"},
        {"reversed", "<cv:publicAddress>1.2.3.4</cv:publicAddress><cv:accountStatus>2</cv:accountStatus>", 2,
         "1.2.3.4"},
        {"duplicate keeps the first",
         "<cv:accountStatus>1</cv:accountStatus><cv:accountStatus>2</cv:accountStatus>"
         "<cv:publicAddress>a</cv:publicAddress><cv:publicAddress>b</cv:publicAddress>",
         1, "a"},
        {"unknown nested child skipped",
         "<cv:extra a=\"1\"><cv:publicAddress>wrong</cv:publicAddress><x><y>text</y></x></cv:extra>"
         "<cv:accountStatus>3</cv:accountStatus><other:z xmlns:other=\"urn:o\">t</other:z>"
         "<cv:publicAddress>right</cv:publicAddress>",
         3, "right"},
        {"empty element gives defaults", "", 0, ""},
        {"missing member keeps its default", "<cv:publicAddress>p</cv:publicAddress>", 0, "p"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new response for each row, so that a 0 or "" expected as a default cannot be left over
        // from an earlier row.
        cv__LogonResponseType response;
        // A failed ASSERT leaves the whole test, and the rows after it do not run.
        ASSERT_EQ(call(&SuperNodeSOAPProxy::Logon, "<cv:LogonResponse>" + c.content + "</cv:LogonResponse>",
                       response),
                  SOAP_OK);
        EXPECT_EQ(response.accountStatus, c.status);
        EXPECT_EQ(response.publicAddress, c.address);
    }
}

// A self-closing reply counts as a complete one. An xsi:type that names another record does not
// stop the element from being read by its own name, as accountStatus 5 shows.
TEST_F(ReplyReading, SelfClosingReplyAndForeignXsiTypeAreRead) {
    cv__LogonResponseType response;
    EXPECT_EQ(call(&SuperNodeSOAPProxy::Logon, "<cv:LogonResponse/>", response), SOAP_OK);
    EXPECT_EQ(call(&SuperNodeSOAPProxy::Logon,
                   "<cv:LogonResponse xsi:type=\"cv:BuddyDetails\"><cv:accountStatus>5</cv:accountStatus>"
                   "</cv:LogonResponse>",
                   response),
              SOAP_OK);
    EXPECT_EQ(response.accountStatus, 5);
    // Only the status is checked here: an unknown child with a child of its own must be passed
    // over up to its matching end tag.
    cv__ChangePasswordResponseType empty;
    EXPECT_EQ(
        call(&SuperNodeSOAPProxy::ChangePassword,
             "<cv:ChangePasswordResponse><cv:anything><deep/></cv:anything></cv:ChangePasswordResponse>",
             empty),
        SOAP_OK);
}

// Exactly the four texts true, false, 1 and 0 are taken, in lower case and with blanks around them
// allowed. Other text is a type error, while missing text is reported apart, as SOAP_EMPTY.
TEST_F(ReplyReading, BooleanTexts) {
    struct Case {
        std::string text;
        int status;
        bool value;
    };
    // The runtime refuses a boolean element without text as an empty value (SOAP_EMPTY).
    const std::vector<Case> cases = {{"true", SOAP_OK, true},    {"false", SOAP_OK, false},
                                     {"1", SOAP_OK, true},       {"0", SOAP_OK, false},
                                     {" 1 ", SOAP_OK, true},     {"", SOAP_EMPTY, false},
                                     {"TRUE", SOAP_TYPE, false}, {"yes", SOAP_TYPE, false},
                                     {"2", SOAP_TYPE, false},    {"-1", SOAP_TYPE, false}};
    for (const Case& c : cases) {
        // The quotes make the empty text and the blanks of " 1 " visible in a failure message.
        SCOPED_TRACE("'" + c.text + "'");
        cv__CheckConnectionResponseType response;
        EXPECT_EQ(call(&SuperNodeSOAPProxy::CheckConnection,
                       "<cv:CheckConnectionResponse><cv:result>" + c.text +
                           "</cv:result></cv:CheckConnectionResponse>",
                       response),
                  c.status);
        // The value in a failing row is only a filler; after an error the field is not compared.
        if (c.status == SOAP_OK) {
            EXPECT_EQ(response.result, c.value);
        }
    }
    // The self-closing form must end in the same error as the start and end tag with nothing
    // between them.
    cv__CheckConnectionResponseType selfClosing;
    EXPECT_EQ(call(&SuperNodeSOAPProxy::CheckConnection,
                   "<cv:CheckConnectionResponse><cv:result/></cv:CheckConnectionResponse>", selfClosing),
              SOAP_EMPTY);
}

// 65536 is one more than an unsigned 16-bit number holds. Cut down to 16 bits it would become 0,
// which is also the default of a missing member, so the error status is the only way a caller can
// notice it.
TEST_F(ReplyReading, NumbersOutOfRangeOrMalformedFailTheReply) {
    cv__LogonResponseType response;
    EXPECT_EQ(call(&SuperNodeSOAPProxy::Logon,
                   "<cv:LogonResponse><cv:accountStatus>65536</cv:accountStatus></cv:LogonResponse>",
                   response),
              SOAP_TYPE);
    // The whole text has to be a number; the leading 2 is not taken on its own.
    EXPECT_EQ(call(&SuperNodeSOAPProxy::Logon,
                   "<cv:LogonResponse><cv:accountStatus>2x</cv:accountStatus></cv:LogonResponse>", response),
              SOAP_TYPE);
}

// An optional text has three outcomes: a pointer to the text, a pointer to an empty string for an
// empty element, and null. Nil and absent both end as null, so a caller cannot tell them apart and
// has to test the pointer before using it.
TEST_F(ReplyReading, OptionalTextsAndRecords) {
    cv__RecoverKeysResponseType keys;
    ASSERT_EQ(call(&SuperNodeSOAPProxy::RecoverKeys,
                   "<cv:RecoverKeysResponse><cv:chatKey>chat</cv:chatKey><cv:email/>"
                   "<cv:fileKey xsi:nil=\"true\"/></cv:RecoverKeysResponse>",
                   keys),
              SOAP_OK);
    ASSERT_NE(keys.chatKey, nullptr);
    EXPECT_EQ(*keys.chatKey, "chat");
    ASSERT_NE(keys.email, nullptr); // present but empty
    EXPECT_EQ(*keys.email, "");
    EXPECT_EQ(keys.fileKey, nullptr); // nil
    // These two are not in the reply at all, unlike fileKey, which is sent as nil.
    EXPECT_EQ(keys.publicKey, nullptr);
    EXPECT_EQ(keys.privateKey, nullptr);

    // An optional record follows the same rule as an optional text: without the element, details
    // stays null, while the plain member result is still filled.
    cv__DoesBuddyExistResponseType exists;
    ASSERT_EQ(call(&SuperNodeSOAPProxy::DoesBuddyExist,
                   "<cv:DoesBuddyExistResponse><cv:result>false</cv:result></cv:DoesBuddyExistResponse>",
                   exists),
              SOAP_OK);
    EXPECT_FALSE(exists.result);
    EXPECT_EQ(exists.details, nullptr);
}

// Three records of different fullness check that members land in the right fields whatever their
// order, and that no record takes values from its neighbour.
TEST_F(ReplyReading, BuddyRecordsInDocumentOrderWithMembersReversed) {
    std::string reversed;
    const std::vector<std::string> names = {
        "id",        "address", "localAddress",    "rdhpServerAddress", "rdhpClientAddress",
        "publicKey", "email",   "softwareVersion", "protocolVersion"};
    // Each text carries its member's name, as in id-value for id, so a value stored in the wrong
    // member shows at once.
    for (auto name = names.rbegin(); name != names.rend(); ++name)
        reversed += "<cv:" + *name + ">" + *name + "-value</cv:" + *name + ">";
    // 4000000000 is above the largest signed 32-bit number, 2147483647, so the allowance has to be
    // read as unsigned.
    reversed =
        "<cv:spareField2>s2</cv:spareField2><cv:totalBackupAllowance>4000000000</cv:totalBackupAllowance>" +
        reversed + "<cv:freeSharedSpace>7</cv:freeSharedSpace>";
    cv__GetMyBuddiesResponseType response;
    ASSERT_EQ(call(&SuperNodeSOAPProxy::GetMyBuddies,
                   "<cv:GetMyBuddiesResponse><cv:details><cv:id>first</cv:id></cv:details><cv:details>" +
                       reversed + "</cv:details><cv:details/></cv:GetMyBuddiesResponse>",
                   response),
              SOAP_OK);
    // The empty third element counts as a record too. The size is asserted first because the lines
    // below index into the list.
    ASSERT_EQ(response.details.size(), 3u);
    EXPECT_EQ(response.details[0]->id, "first");
    const cv__BuddyDetails& full = *response.details[1];
    EXPECT_EQ(full.id, "id-value");
    EXPECT_EQ(full.rdhpClientAddress, "rdhpClientAddress-value");
    EXPECT_EQ(full.protocolVersion, "protocolVersion-value");
    EXPECT_EQ(full.totalBackupAllowance, 4000000000u);
    EXPECT_EQ(full.freeSharedSpace, 7u);
    EXPECT_EQ(full.spareField2, "s2");
    // Only spareField2 was sent, so its sibling must keep the empty default.
    EXPECT_EQ(full.spareField1, "");
    EXPECT_EQ(response.details[2]->id, "");

    // With no details element the list is empty, which differs from the one record with defaults
    // that an empty details element gives.
    cv__GetMyBuddiesResponseType none;
    ASSERT_EQ(call(&SuperNodeSOAPProxy::GetMyBuddies, "<cv:GetMyBuddiesResponse/>", none), SOAP_OK);
    EXPECT_TRUE(none.details.empty());
}

// Each element name fills its own list in document order, however the names are mixed. Callers
// match two lists by index: bob at 0 goes with key-bob, carol at 1 with key-carol.
TEST_F(ReplyReading, InterleavedListsArePairedByPosition) {
    cv__GetMyPermissionsResponseType response;
    ASSERT_EQ(call(&SuperNodeSOAPProxy::GetMyPermissions,
                   "<cv:GetMyPermissionsResponse>"
                   "<cv:accepted>bob</cv:accepted><cv:acceptedPK>key-bob</cv:acceptedPK>"
                   "<cv:pending>dave</cv:pending><cv:blocked>eve</cv:blocked><cv:pending>frank</cv:pending>"
                   "<cv:accepted>carol</cv:accepted><cv:acceptedPK>key-carol</cv:acceptedPK>"
                   "<cv:pendingEmails>dave@x</cv:pendingEmails><cv:pendingEmails xsi:nil=\"true\"/>"
                   "</cv:GetMyPermissionsResponse>",
                   response),
              SOAP_OK);
    EXPECT_EQ(response.accepted, (std::vector<std::string>{"bob", "carol"}));
    EXPECT_EQ(response.acceptedPK, (std::vector<std::string>{"key-bob", "key-carol"}));
    EXPECT_EQ(response.pending, (std::vector<std::string>{"dave", "frank"}));
    // A nil item becomes an empty string and keeps its place, so index 1 still belongs to frank.
    // Dropping it would shift the later e-mails to the wrong names.
    EXPECT_EQ(response.pendingEmails, (std::vector<std::string>{"dave@x", ""}));
    EXPECT_EQ(response.blocked, (std::vector<std::string>{"eve"}));

    cv__GetMyPermissionsResponseType empty;
    ASSERT_EQ(call(&SuperNodeSOAPProxy::GetMyPermissions, "<cv:GetMyPermissionsResponse/>", empty), SOAP_OK);
    EXPECT_TRUE(empty.pending.empty() && empty.pendingEmails.empty() && empty.blocked.empty() &&
                empty.accepted.empty() && empty.acceptedPK.empty());

    // A thousand items, m0 to m999, check that a long list is read without loss; finding m999 at
    // index 999 confirms the order as well.
    cv__GetMyMessagesResponseType many;
    std::string items;
    for (int i = 0; i < 1000; ++i)
        items += "<cv:messages><cv:messageId>m" + std::to_string(i) + "</cv:messageId></cv:messages>";
    ASSERT_EQ(call(&SuperNodeSOAPProxy::GetMyMessages,
                   "<cv:GetMyMessagesResponse>" + items + "</cv:GetMyMessagesResponse>", many),
              SOAP_OK);
    ASSERT_EQ(many.messages.size(), 1000u);
    EXPECT_EQ(many.messages[999]->messageId, "m999");
}

// The date is the largest unsigned 64-bit number and ControlType the largest unsigned 32-bit one,
// so a signed or narrower conversion on the way would show. The data must come back character for
// character as it was sent, without being decoded.
TEST_F(ReplyReading, MessagesWithSixtyFourBitDates) {
    cv__GetMyMessagesResponseType response;
    ASSERT_EQ(
        call(&SuperNodeSOAPProxy::GetMyMessages,
             "<cv:GetMyMessagesResponse><cv:messages><cv:date>18446744073709551615</cv:date>"
             "<cv:ControlType>4294967295</cv:ControlType><cv:dest>bob</cv:dest><cv:source>alice_1</cv:source>"
             "<cv:data>aGVsbG8=</cv:data><cv:messageId>42</cv:messageId><cv:unknown/></cv:messages>"
             "</cv:GetMyMessagesResponse>",
             response),
        SOAP_OK);
    ASSERT_EQ(response.messages.size(), 1u);
    const cv__Message& message = *response.messages[0];
    EXPECT_EQ(message.date, 18446744073709551615ull);
    EXPECT_EQ(message.ControlType, 4294967295u);
    EXPECT_EQ(message.dest, "bob");
    EXPECT_EQ(message.source, "alice_1");
    EXPECT_EQ(message.data, "aGVsbG8=");
    EXPECT_EQ(message.messageId, "42");
}

// Each activity holds a selector and a union, and the selector says which union member may be
// read. The first known child decides it. The ten elements below are checked by their position in
// the list, so a new one is best added at the end.
TEST_F(ReplyReading, PushActivityChoices) {
    cv__GetPushActivitiesResponseType response;
    ASSERT_EQ(
        call(&SuperNodeSOAPProxy::GetPushActivities,
             "<cv:GetPushActivitiesResponse>"
             "<cv:activity/>"
             "<cv:activity><cv:Unknown><cv:PendingMail>inside</cv:PendingMail></cv:Unknown>"
             "<cv:PendingMail>now</cv:PendingMail></cv:activity>"
             "<cv:activity><cv:PendingPermissions/><cv:DoRdhpPunch><cv:buddy>b</cv:buddy></cv:DoRdhpPunch>"
             "</cv:activity>"
             "<cv:activity xsi:nil=\"true\"/>"
             "<cv:activity><cv:DoProxyConnect xsi:nil=\"true\"/></cv:activity>"
             "<cv:activity><cv:PendingOtherLocations>text</cv:PendingOtherLocations></cv:activity>"
             "<cv:activity><cv:PendingOtherLocations xsi:nil=\"true\"/></cv:activity>"
             "<cv:activity><cv:DoRdhpPunch><cv:destAddress>1.2.3.4:5</cv:destAddress>"
             "<cv:buddy>supernode</cv:buddy></cv:DoRdhpPunch></cv:activity>"
             "<cv:activity><cv:BuddiesStateChange><cv:buddy>x</cv:buddy><cv:type>true</cv:type>"
             "<cv:buddy>y</cv:buddy><cv:buddy>z</cv:buddy><cv:type>0</cv:type></cv:BuddiesStateChange>"
             "</cv:activity>"
             "<cv:activity><cv:HostProxyConnect><cv:sender>s</cv:sender><cv:recvPK>k</cv:recvPK>"
             "</cv:HostProxyConnect></cv:activity>"
             "<cv:pause>30</cv:pause>"
             "</cv:GetPushActivitiesResponse>",
             response),
        SOAP_OK);
    ASSERT_EQ(response.activity.size(), 10u);
    const auto& a = response.activity;
    // Selector 0 means that no choice was made, so no union member may be read.
    EXPECT_EQ(a[0]->__union_PushActivity, 0);
    // The PendingMail inside the unknown element must not count; "now" comes from the direct
    // child.
    EXPECT_EQ(a[1]->__union_PushActivity, SOAP_UNION__cv__union_PushActivity_PendingMail);
    ASSERT_NE(a[1]->union_PushActivity.PendingMail, nullptr);
    EXPECT_EQ(*a[1]->union_PushActivity.PendingMail, "now");
    // PendingPermissions came first, so the DoRdhpPunch after it does not replace the choice.
    EXPECT_EQ(a[2]->__union_PushActivity, SOAP_UNION__cv__union_PushActivity_PendingPermissions);
    // A nil activity stays in the list as a null pointer, so code that walks the list must test
    // each entry.
    EXPECT_EQ(a[3], nullptr);
    // A nil choice still sets the selector but leaves its pointer null: the selector alone does
    // not prove that there is data.
    EXPECT_EQ(a[4]->__union_PushActivity, SOAP_UNION__cv__union_PushActivity_DoProxyConnect);
    EXPECT_EQ(a[4]->union_PushActivity.DoProxyConnect, nullptr);
    EXPECT_EQ(a[5]->__union_PushActivity, SOAP_UNION__cv__union_PushActivity_PendingOtherLocations);
    EXPECT_EQ(*a[5]->union_PushActivity.PendingOtherLocations, "text");
    EXPECT_EQ(a[6]->__union_PushActivity, SOAP_UNION__cv__union_PushActivity_PendingOtherLocations);
    EXPECT_EQ(a[6]->union_PushActivity.PendingOtherLocations, nullptr);
    // Asserted, not just expected, because reading a union member other than the selected one
    // would be undefined.
    ASSERT_EQ(a[7]->__union_PushActivity, SOAP_UNION__cv__union_PushActivity_DoRdhpPunch);
    EXPECT_EQ(a[7]->union_PushActivity.DoRdhpPunch->buddy, "supernode");
    EXPECT_EQ(a[7]->union_PushActivity.DoRdhpPunch->destAddress, "1.2.3.4:5");
    ASSERT_EQ(a[8]->__union_PushActivity, SOAP_UNION__cv__union_PushActivity_BuddiesStateChange);
    // The two lists grow separately and may differ in length. The 0 was sent after z but sits at
    // index 1, beside y, and z has no flag.
    EXPECT_EQ(a[8]->union_PushActivity.BuddiesStateChange->buddy, (std::vector<std::string>{"x", "y", "z"}));
    EXPECT_EQ(a[8]->union_PushActivity.BuddiesStateChange->type, (std::vector<bool>{true, false}));
    ASSERT_EQ(a[9]->__union_PushActivity, SOAP_UNION__cv__union_PushActivity_HostProxyConnect);
    EXPECT_EQ(a[9]->union_PushActivity.HostProxyConnect->sender, "s");
    EXPECT_EQ(a[9]->union_PushActivity.HostProxyConnect->recvPK, "k");
    // The pause is optional as well: a pointer to 30 here, null in the quiet reply below.
    ASSERT_NE(response.pause, nullptr);
    EXPECT_EQ(*response.pause, 30);

    cv__GetPushActivitiesResponseType quiet;
    ASSERT_EQ(call(&SuperNodeSOAPProxy::GetPushActivities, "<cv:GetPushActivitiesResponse/>", quiet),
              SOAP_OK);
    EXPECT_TRUE(quiet.activity.empty());
    EXPECT_EQ(quiet.pause, nullptr);
}

// A bad boolean nested three levels below the reply element is neither skipped nor replaced by a
// default; its error becomes the result of the call.
TEST_F(ReplyReading, MalformedFlagInAListFailsTheWholeReply) {
    cv__GetPushActivitiesResponseType response;
    EXPECT_EQ(
        call(&SuperNodeSOAPProxy::GetPushActivities,
             "<cv:GetPushActivitiesResponse><cv:activity><cv:BuddiesStateChange><cv:type>maybe</cv:type>"
             "</cv:BuddiesStateChange></cv:activity></cv:GetPushActivitiesResponse>",
             response),
        SOAP_TYPE);
}

// A location carries its number and optional id as attributes, and its content is kept as raw XML
// text.
TEST_F(ReplyReading, OtherBackupLocations) {
    cv__GetOtherBackupLocationsResponseType response;
    ASSERT_EQ(
        call(&SuperNodeSOAPProxy::GetOtherBackupLocations,
             "<cv:GetOtherBackupLocationsResponse>"
             "<cv:location type=\"2\" locID=\"disk_1\"><Disk path=\"/media/usb\"><N>a &amp; b</N></Disk>"
             "</cv:location>"
             "<cv:location type=\" -7\"><A/><B/></cv:location>"
             "<cv:location/>"
             "</cv:GetOtherBackupLocationsResponse>",
             response),
        SOAP_OK);
    ASSERT_EQ(response.location.size(), 3u);
    EXPECT_EQ(response.location[0]->type, 2);
    ASSERT_NE(response.location[0]->locID, nullptr);
    EXPECT_EQ(*response.location[0]->locID, "disk_1");
    ASSERT_NE(response.location[0]->__any, nullptr);
    // The entity is still escaped and the quotes are unchanged, so the text can be parsed again as
    // XML.
    EXPECT_STREQ(response.location[0]->__any, "<Disk path=\"/media/usb\"><N>a &amp; b</N></Disk>");
    // The leading blank in " -7" is accepted, and so is the sign.
    EXPECT_EQ(response.location[1]->type, -7);
    EXPECT_EQ(response.location[1]->locID, nullptr);
    ASSERT_NE(response.location[1]->__any, nullptr);
    EXPECT_STREQ(response.location[1]->__any, "<A/>"); // only the first child is kept
    // Without the attribute the type falls back to 0, and without a child the raw text is null,
    // not empty.
    EXPECT_EQ(response.location[2]->type, 0);
    EXPECT_EQ(response.location[2]->__any, nullptr);

    // No digits, digits with a tail, and a number above the signed 32-bit limit of 2147483647:
    // attributes are held to the same strictness as element texts.
    for (const char* type : {"x", "5x", "99999999999"}) {
        SCOPED_TRACE(type);
        cv__GetOtherBackupLocationsResponseType bad;
        EXPECT_EQ(call(&SuperNodeSOAPProxy::GetOtherBackupLocations,
                       std::string("<cv:GetOtherBackupLocationsResponse><cv:location type=\"") + type +
                           "\"/></cv:GetOtherBackupLocationsResponse>",
                       bad),
                  SOAP_TYPE);
    }
}

// The reply is sent whole because this envelope has the SOAP 1.2 namespace. It also uses a default
// namespace where the other replies write cv:, so elements must be matched by namespace and not by
// prefix.
TEST_F(ReplyReading, Soap12EnvelopeIsAccepted) {
    cv__IsBuddyOnlineResponseType response;
    ASSERT_EQ(
        callWithBody(
            &SuperNodeSOAPProxy::IsBuddyOnline,
            "<?xml version=\"1.0\"?><env:Envelope xmlns:env=\"http://www.w3.org/2003/05/soap-envelope\">"
            "<env:Body><IsBuddyOnlineResponse xmlns=\"http://supernode.corvane.net\">"
            "<online>1</online></IsBuddyOnlineResponse></env:Body></env:Envelope>",
            response),
        SOAP_OK);
    EXPECT_TRUE(response.online);
}
