// The server's records turned into the core's types and back.

#include "UserFixture.h"
#include "platform/Exceptions.h"
#include "soapH.h"
#include "streams/crypto/Base64.h"
#include "supernode/WSUtils.h"
#include "support/ExpectException.h"
#include "webservices/CorvaneSOAPProxy.h"

#include <gtest/gtest.h>
#include <limits>

using namespace Velmora;
using namespace Velmora::Testing;

namespace {

// Holds the gSOAP engine that the wire objects are made with. Objects from soap_new_ calls belong
// to the engine's context, so the tests never delete them, and they must not be used once the
// fixture is gone.
class Conversion : public ::testing::Test {
protected:
    // Sets nothing but the union's discriminator. The caller fills in the matching union member
    // before converting; kinds 4 and 7 are converted below without any payload, and kinds 0 and 9
    // have no member at all.
    cv__PushActivity* activity(int kind) {
        cv__PushActivity* a = soap_new_cv__PushActivity(&engine);
        a->__union_PushActivity = kind;
        return a;
    }
    CorvaneSOAPProxy engine;
};

int kindOf(const SuperNodePushItem& item) {
    // Each has_value() adds 0 or 1, so the sum is the number of members set. That lets one return
    // value show both a wrong member and a surplus one.
    const int set = item.doRdhpPunch.has_value() + item.doConnectionReverse.has_value() +
                    item.buddiesStateChange.has_value() + item.pendingPermissions.has_value() +
                    item.doProxyConnect.has_value() + item.hostProxyConnect.has_value() +
                    item.pendingOtherLocations.has_value() + item.pendingMail.has_value();
    // None set gives 0 and two set give -2. Neither can equal a kind from 1 to 8, so the caller's
    // plain comparison fails for both.
    if (set != 1)
        return -set;
    if (item.doRdhpPunch)
        return 1;
    if (item.doConnectionReverse)
        return 2;
    if (item.buddiesStateChange)
        return 3;
    if (item.pendingPermissions)
        return 4;
    if (item.doProxyConnect)
        return 5;
    if (item.hostProxyConnect)
        return 6;
    // Exactly one member is set by now and the first six are ruled out, so without
    // pendingOtherLocations it can only be pendingMail.
    return item.pendingOtherLocations ? 7 : 8;
}

} // namespace

// Sends one push of each kind, in the order 1 to 8, through the list conversion, then tries the
// edges one at a time: empty lists, kinds outside the range and a malformed id.
TEST_F(Conversion, EachPushKindBecomesItsOneMember) {
    std::vector<cv__PushActivity*> list;
    auto* punch = soap_new__cv__PushActivity_DoRdhpPunch(&engine);
    punch->buddy = "bob";
    punch->destAddress = "192.0.2.5:7000,7001";
    list.push_back(activity(1));
    list.back()->union_PushActivity.DoRdhpPunch = punch;
    auto* reverse = soap_new__cv__PushActivity_DoConnectionReverse(&engine);
    reverse->buddy = "carol";
    reverse->ipAddress = "192.0.2.6:6600";
    // The explicit length keeps the leading zero byte: built from the literal alone, the string
    // would end before its first character. The check further down expects all four bytes back
    // after decoding.
    reverse->token = Cryptography::base64Encode(std::string("\x00tok", 4));
    list.push_back(activity(2));
    list.back()->union_PushActivity.DoConnectionReverse = reverse;
    auto* state = soap_new__cv__PushActivity_BuddiesStateChange(&engine);
    state->buddy = {"a", "b", "c"};
    state->type = {true, false}; // unequal: converted as sent
    list.push_back(activity(3));
    list.back()->union_PushActivity.BuddiesStateChange = state;
    // No payload is set for this kind: the discriminator alone must produce pendingPermissions.
    // Kind 7 below works the same way.
    list.push_back(activity(4));
    auto* proxy = soap_new__cv__PushActivity_DoProxyConnect(&engine);
    proxy->sourceBuddy = "dave";
    proxy->proxyBuddy = "relay";
    proxy->proxyBuddyPK = "LINE1\r\nLINE2";
    proxy->proxyBuddyAddress = "192.0.2.7:6600";
    proxy->token = Cryptography::base64Encode("pt");
    list.push_back(activity(5));
    list.back()->union_PushActivity.DoProxyConnect = proxy;
    auto* host = soap_new__cv__PushActivity_HostProxyConnect(&engine);
    host->sender = "erin";
    host->senderPK = "S\nK";
    host->recv = "frank";
    host->recvPK = "RK";
    host->token = Cryptography::base64Encode("ht");
    list.push_back(activity(6));
    list.back()->union_PushActivity.HostProxyConnect = host;
    list.push_back(activity(7));
    list.push_back(activity(8));
    // The union holds a pointer, so the string has to be allocated in the engine before the text
    // is assigned through it.
    list.back()->union_PushActivity.PendingMail = soap_new_std__string(&engine);
    *list.back()->union_PushActivity.PendingMail = "<ignored>content</ignored>";

    // The one item already there shifts the converted ones by one, so the push of kind k lands at
    // index k and the total is 9.
    std::vector<SuperNodePushItem> items(1); // appended after what is there
    items[0].pendingMail.emplace();
    fromWebService(list, items);
    ASSERT_EQ(items.size(), 9u);
    for (int kind = 1; kind <= 8; ++kind)
        EXPECT_EQ(kindOf(items[static_cast<size_t>(kind)]), kind);
    EXPECT_EQ(items[1].doRdhpPunch->destAddress, (AddressEntry{"192.0.2.5", {7000, 7001}}));
    EXPECT_EQ(items[2].doConnectionReverse->token, std::string("\x00tok", 4));
    EXPECT_EQ(items[3].buddiesStateChange->buddies.size(), 3u);
    EXPECT_EQ(items[3].buddiesStateChange->stateChangeType, (std::vector<bool>{true, false}));
    EXPECT_EQ(items[5].doProxyConnect->proxyBuddyPK, "LINE1\r\nLINE2"); // keys in pushes keep their lines
    EXPECT_EQ(items[5].doProxyConnect->token, "pt");
    EXPECT_EQ(items[6].hostProxyConnect->senderPK, "S\nK");
    EXPECT_EQ(items[6].hostProxyConnect->recv, UniqueID("frank"));

    // Empty lists must still give a buddiesStateChange member that is present and holds two empty
    // vectors; a missing member would make the reads below invalid.
    auto* empty = soap_new__cv__PushActivity_BuddiesStateChange(&engine);
    cv__PushActivity* none = activity(3);
    none->union_PushActivity.BuddiesStateChange = empty;
    const SuperNodePushItem emptyItem = fromWebService(*none);
    EXPECT_TRUE(emptyItem.buddiesStateChange->buddies.empty());
    EXPECT_TRUE(emptyItem.buddiesStateChange->stateChangeType.empty());

    // 0 and 9 lie just outside the kinds 1 to 8. No union member was filled in for them, so the
    // refusal has to come from the discriminator.
    EXPECT_EXCEPTION_MESSAGE(fromWebService(*activity(0)), Exception, "Unexpected value in union");
    EXPECT_EXCEPTION_MESSAGE(fromWebService(*activity(9)), Exception, "Unexpected value in union");
    cv__PushActivity* badId = activity(1);
    auto* badPunch = soap_new__cv__PushActivity_DoRdhpPunch(&engine);
    badPunch->buddy = "Not An Id";
    // The address is well formed, which leaves the id as the only reason for the refusal.
    badPunch->destAddress = "192.0.2.5:7000";
    badId->union_PushActivity.DoRdhpPunch = badPunch;
    EXPECT_THROW(fromWebService(*badId), InvalidArgException);
}

// Converts a full set of buddy details, then copies of it with one address spoiled at a time, and
// last takes an offline message to the wire and back.
TEST_F(Conversion, BuddyDetailsAndMessages) {
    cv__BuddyDetails wire;
    wire.id = "bob";
    wire.address = "203.0.113.9:6600,80";
    // A bar separates hosts while a comma separates the ports of one host. This value therefore
    // gives two entries; the public address above gives one entry with two ports.
    wire.localAddress = "10.0.0.2:6600|10.0.0.3:6600";
    wire.rdhpServerAddress = "203.0.113.9:6602";
    wire.rdhpClientAddress = "0.0.0.0:0";
    // Both kinds of line break are removed here, so the key reads back as "MIIBAAAABBBB". Keys
    // inside pushes keep theirs, as the test above shows.
    wire.publicKey = "MIIB\r\nAAAA\nBBBB";
    wire.email = "bob@example.org";
    wire.softwareVersion = "2.0.0.2";
    wire.protocolVersion = "1.9.3";
    wire.freeSharedSpace = 1;
    wire.totalSharedSpace = 2;
    wire.freeBackupAllowance = 3;
    wire.totalBackupAllowance = 4;
    wire.spareField1 = "s1";
    wire.spareField2 = "s2";
    const SuperNodeBuddyDetails details = fromWebService(wire);
    EXPECT_EQ(details.id, UniqueID("bob"));
    EXPECT_EQ(details.address, (AddressEntry{"203.0.113.9", {6600, 80}}));
    EXPECT_EQ(details.localAddress.size(), 2u);
    EXPECT_EQ(details.rdhpServerAddress, IPAddressAndPort("203.0.113.9", 6602));
    EXPECT_EQ(details.rdhpClientAddress, IPAddressAndPort());
    EXPECT_EQ(details.getPublicKey(), "MIIBAAAABBBB");
    EXPECT_EQ(details.totalBackupAllowance, 4u);
    EXPECT_EQ(details.spareField2, "s2");
    for (const char* bad : {"", "1.2.3.4:1|5.6.7.8:2", "1.2.3.4"}) {
        // Every round starts from a fresh copy of the valid record, so the address is the only
        // thing that can be refused. A second host after a bar and a host without a port are both
        // errors in this field.
        cv__BuddyDetails broken = wire;
        broken.address = bad;
        EXPECT_THROW(fromWebService(broken), InvalidArgException) << bad;
    }
    cv__BuddyDetails twoPorts = wire;
    // The RDHP addresses take one host with one port; a port list, fine in the public address, is
    // refused here.
    twoPorts.rdhpServerAddress = "1.2.3.4:1,2";
    EXPECT_THROW(fromWebService(twoPorts), InvalidArgException);

    OfflineMessage empty;
    empty.message = 3;
    empty.destination = UniqueID("bob");
    empty.source = UniqueID("alice");
    // The largest 64-bit value shows that the date is neither narrowed nor made signed on its way
    // out and back.
    empty.date = std::numeric_limits<uint64_t>::max();
    empty.id = "m1";
    cv__Message* out = toWebService(&engine, empty);
    EXPECT_EQ(out->data, "");
    EXPECT_EQ(out->date, std::numeric_limits<uint64_t>::max());
    EXPECT_EQ(out->dest, "bob");
    std::vector<OfflineMessage> back;
    // The same wire object may stand in the list twice: each element becomes a message of its own,
    // and out stays usable afterwards.
    fromWebService(std::vector<cv__Message*>{out, out}, back);
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[0], empty);
    EXPECT_TRUE(back[0].data.empty());
    out->source = "";
    EXPECT_THROW(fromWebService(*out), InvalidArgException);
}
