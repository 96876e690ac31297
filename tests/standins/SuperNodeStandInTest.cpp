// Full calls of the program's proxy against the central server's stand-in on loopback: every
// operation reaches its handler with its typed request, replies and typed faults come back, over
// plain HTTP and over TLS with certificates made for the test.

#include "standins/SuperNodeStandIn.h"

#include "support/TestCertificates.h"
#include "webservices/CorvaneSOAPProxy.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using namespace Velmora;
using Velmora::StandIns::SuperNodeCall;
using Velmora::StandIns::SuperNodeStandIn;

namespace {

// One GET over TLS with plain OpenSSL, verifying the server against the CA file, offering the
// given session to resume; the answer is read to its end, so that the session tickets the server
// sends after the handshake have arrived.
struct TlsGetResult {
    // Stays empty when the connection, the handshake or the write fails; otherwise it holds the
    // whole reply, header lines included.
    std::string answer;
    bool resumed = false;
    // OpenSSL's short name of the key exchange group, such as "X25519"; "none" when OpenSSL
    // reports no group, and empty when no request was sent.
    std::string group;
    SSL_SESSION* session = nullptr; // the caller frees it
};

// Context and resume stay the caller's. Failures are not reported separately: the result then
// keeps its defaults, with an empty answer and a null session, so callers check those.
TlsGetResult tlsGet(SSL_CTX* context, std::uint16_t port, SSL_SESSION* resume) {
    TlsGetResult result;
    const int connection = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(connection, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(connection);
        return result;
    }
    SSL* ssl = SSL_new(context);
    SSL_set_fd(ssl, connection);
    // Sets the name that the certificate must match. It has to come before SSL_connect, since the
    // check is part of the handshake.
    SSL_set1_host(ssl, "127.0.0.1");
    // Only an offer, also made before the handshake: the server may decline it and do a full
    // handshake, which is why resumed is asked of OpenSSL afterwards.
    if (resume)
        SSL_set_session(ssl, resume);
    const std::string request = "GET /check HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (SSL_connect(ssl) == 1 && SSL_write(ssl, request.data(), static_cast<int>(request.size())) > 0) {
        char buffer[1024];
        // The request says "Connection: close", so the loop ends when the server closes. OpenSSL
        // handles session tickets inside SSL_read, which is why reading stops neither at the end
        // of the header nor at a full buffer.
        for (int got; (got = SSL_read(ssl, buffer, sizeof buffer)) > 0;)
            result.answer.append(buffer, static_cast<size_t>(got));
        result.resumed = SSL_session_reused(ssl) == 1;
        const int group = SSL_get_negotiated_group(ssl);
        result.group = group ? OBJ_nid2sn(group) : "none";
        // Taken after the reading, because under TLS 1.3 the session that can be resumed exists
        // only once a ticket has arrived. The get1 form adds a reference, so the session outlives
        // SSL_free below.
        result.session = SSL_get1_session(ssl);
        // Answered in kind: a connection left without its close notification would make its
        // session one that cannot be resumed.
        SSL_shutdown(ssl);
    }
    // SSL_set_fd leaves the descriptor with its caller, so freeing the SSL object does not close
    // the socket; that takes a close of its own.
    SSL_free(ssl);
    ::close(connection);
    return result;
}

class StandInCalls : public ::testing::Test {
protected:
    // The server member is declared before the proxy and so already exists here, which lets the
    // constructor ask it for its endpoint.
    StandInCalls() {
        proxy.allowPlainHttpToLoopback();
        proxy.setEndpoint(server.endpoint());
    }

    // Works for each request type that has an id and a password; the other fields keep their
    // defaults for the test to fill in.
    template <class Request> static Request credentials() {
        Request request;
        request.id = "alice_1";
        request.password = "digest";
        return request;
    }

    SuperNodeStandIn server;
    CorvaneSOAPProxy proxy;
};

} // namespace

TEST_F(StandInCalls, EveryOperationReachesTheServiceWithItsAction) {
    std::vector<std::string> expected;
// Expanded once for each entry of the operation list. The braces give each call its own request
// and response, and the name is noted after the call, so expected ends up in the order of sending.
// The second parameter is required by the list and not used here.
#define CALL_OPERATION(name, authenticated)                                                                  \
    {                                                                                                        \
        cv__##name##Type request;                                                                            \
        cv__##name##ResponseType response;                                                                   \
        EXPECT_EQ(proxy.name(&request, response), SOAP_OK) << #name;                                         \
        expected.push_back(#name);                                                                           \
    }
    CORVANE_SUPERNODE_OPERATIONS(CALL_OPERATION)
#undef CALL_OPERATION
    const auto received = server.received();
    // A fixed number, so an operation added to the list or dropped from it has to be changed here
    // too. ASSERT, because the loop below indexes expected by the position in received.
    ASSERT_EQ(received.size(), 28u);
    for (std::size_t i = 0; i < received.size(); ++i) {
        EXPECT_EQ(received[i].operation, expected[i]);
        // One operation has a different spelling in its action: the action ends in
        // GetBuddysByEmail, while the operation and its element are named GetBuddiesByEmail.
        const std::string path = expected[i] == "GetBuddiesByEmail" ? "GetBuddysByEmail" : expected[i];
        EXPECT_EQ(received[i].soapAction, "http://supernode.corvane.net/" + path);
        // Looks for the beginning of the start tag only, without the closing bracket, because
        // attributes may follow the name.
        EXPECT_NE(received[i].bytes.find("<cv:" + expected[i]), std::string::npos);
    }
}

// The handlers check what arrived and the code after each call checks what came back. Handlers use
// EXPECT throughout, as ASSERT does not compile in a function that returns a value.
TEST_F(StandInCalls, AccountMessagesTravelBothWays) {
    server.on<cv__LogonType>(
        [](SuperNodeCall&, const cv__LogonType& request, cv__LogonResponseType& response) {
            EXPECT_EQ(request.id, "alice_1");
            EXPECT_EQ(request.password, "digest");
            EXPECT_EQ(request.privateAddress, "0.0.0.0:0");
            EXPECT_EQ(request.connectType, 3);
            // Above 2147483647, the largest signed 32-bit number, so the value would be damaged if
            // either side treated it as signed.
            EXPECT_EQ(request.totalBackupAllowance, 4000000000u);
            EXPECT_EQ(request.spareField2, "two");
            response.accountStatus = 2;
            response.publicAddress = "203.0.113.9";
            return SOAP_OK;
        });
    server.on<cv__CreateNewUserType>(
        [](SuperNodeCall&, const cv__CreateNewUserType& request, cv__CreateNewUserResponseType&) {
            EXPECT_EQ(request.email, "alice@example.org");
            // The request below leaves the password out; it must arrive as a null pointer and not
            // as an empty string.
            EXPECT_EQ(request.password, nullptr);
            return SOAP_OK;
        });
    server.on<cv__RecoverKeysType>(
        [](SuperNodeCall& call, const cv__RecoverKeysType& request, cv__RecoverKeysResponseType& response) {
            EXPECT_TRUE(request.chatKey);
            EXPECT_FALSE(request.fileKey);
            response.chatKey = call.text("chat-secret");
            return SOAP_OK;
        });

    auto logon = credentials<cv__LogonType>();
    logon.privateAddress = "0.0.0.0:0";
    logon.connectType = 3;
    logon.totalBackupAllowance = 4000000000u;
    logon.spareField2 = "two";
    cv__LogonResponseType logonReply;
    ASSERT_EQ(proxy.Logon(&logon, logonReply), SOAP_OK);
    EXPECT_EQ(logonReply.accountStatus, 2);
    EXPECT_EQ(logonReply.publicAddress, "203.0.113.9");

    cv__CreateNewUserType create;
    create.email = "alice@example.org";
    cv__CreateNewUserResponseType created;
    EXPECT_EQ(proxy.CreateNewUser(&create, created), SOAP_OK);

    auto recover = credentials<cv__RecoverKeysType>();
    recover.chatKey = true;
    cv__RecoverKeysResponseType keys;
    ASSERT_EQ(proxy.RecoverKeys(&recover, keys), SOAP_OK);
    // Stops the test before the next line would dereference a null pointer. The publicKey that the
    // handler left unset must come back as null.
    ASSERT_NE(keys.chatKey, nullptr);
    EXPECT_EQ(*keys.chatKey, "chat-secret");
    EXPECT_EQ(keys.publicKey, nullptr);
}

TEST_F(StandInCalls, ListsRecordsAndChoicesTravelBothWays) {
    server.on<cv__GetMyBuddiesType>(
        [](SuperNodeCall& call, const cv__GetMyBuddiesType& request, cv__GetMyBuddiesResponseType& response) {
            EXPECT_EQ(request.buddies, (std::vector<std::string>{"bob", "carol"}));
            for (const std::string& id : request.buddies) {
                // Allocated in the call's soap context, because the reply is written after the
                // handler has returned; an object on the handler's stack would be gone by then.
                cv__BuddyDetails* details = soap_new_cv__BuddyDetails(call.context());
                details->id = id;
                details->freeSharedSpace = 77;
                response.details.push_back(details);
            }
            return SOAP_OK;
        });
    server.on<cv__GetPushActivitiesType>([](SuperNodeCall& call, const cv__GetPushActivitiesType&,
                                            cv__GetPushActivitiesResponseType& response) {
        auto* punch = soap_new_cv__PushActivity(call.context());
        // The number selects which union member is written, so it must always name the member that
        // is set on the next line. The same holds for the two activities below.
        punch->__union_PushActivity = SOAP_UNION__cv__union_PushActivity_DoRdhpPunch;
        punch->union_PushActivity.DoRdhpPunch = soap_new__cv__PushActivity_DoRdhpPunch(call.context());
        punch->union_PushActivity.DoRdhpPunch->buddy = "bob";
        auto* changes = soap_new_cv__PushActivity(call.context());
        changes->__union_PushActivity = SOAP_UNION__cv__union_PushActivity_BuddiesStateChange;
        changes->union_PushActivity.BuddiesStateChange =
            soap_new__cv__PushActivity_BuddiesStateChange(call.context());
        // Two lists of the same length whose order must survive: the test reads the flags back as
        // true, false.
        changes->union_PushActivity.BuddiesStateChange->buddy = {"bob", "carol"};
        changes->union_PushActivity.BuddiesStateChange->type = {true, false};
        auto* mail = soap_new_cv__PushActivity(call.context());
        mail->__union_PushActivity = SOAP_UNION__cv__union_PushActivity_PendingMail;
        mail->union_PushActivity.PendingMail = call.text("");
        response.activity = {punch, changes, mail};
        // An optional number is a pointer. Sending 0 shows that a value of zero is kept apart from
        // no value, since the caller checks for a pointer that is not null and points to 0.
        response.pause = static_cast<int*>(soap_malloc(call.context(), sizeof(int)));
        *response.pause = 0;
        return SOAP_OK;
    });
    server.on<cv__ProxyConnectResultType>(
        [](SuperNodeCall&, const cv__ProxyConnectResultType& request, cv__ProxyConnectResultResponseType&) {
            EXPECT_NE(request.connectedDuration, nullptr);
            // EXPECT_NE does not end the handler, so the pointer is tested again before it is
            // read.
            if (request.connectedDuration) {
                // This is -78187493530, which does not fit into 32 bits; a cut to that size or a
                // lost sign would show.
                EXPECT_EQ(*request.connectedDuration, -0x123456789aLL);
            }
            EXPECT_TRUE(request.result);
            return SOAP_OK;
        });

    auto ask = credentials<cv__GetMyBuddiesType>();
    ask.buddies = {"bob", "carol"};
    cv__GetMyBuddiesResponseType buddies;
    ASSERT_EQ(proxy.GetMyBuddies(&ask, buddies), SOAP_OK);
    // Must hold before details[1] is read; a shorter list would otherwise be indexed past its end.
    ASSERT_EQ(buddies.details.size(), 2u);
    EXPECT_EQ(buddies.details[1]->id, "carol");
    EXPECT_EQ(buddies.details[1]->freeSharedSpace, 77u);

    auto pushes = credentials<cv__GetPushActivitiesType>();
    cv__GetPushActivitiesResponseType activities;
    ASSERT_EQ(proxy.GetPushActivities(&pushes, activities), SOAP_OK);
    ASSERT_EQ(activities.activity.size(), 3u);
    EXPECT_EQ(activities.activity[0]->union_PushActivity.DoRdhpPunch->buddy, "bob");
    EXPECT_EQ(activities.activity[1]->union_PushActivity.BuddiesStateChange->type,
              (std::vector<bool>{true, false}));
    EXPECT_EQ(activities.activity[2]->__union_PushActivity, SOAP_UNION__cv__union_PushActivity_PendingMail);
    ASSERT_NE(activities.pause, nullptr);
    EXPECT_EQ(*activities.pause, 0);

    auto result = credentials<cv__ProxyConnectResultType>();
    // The request only points to this variable, so it has to outlive the call.
    LONG64 duration = -0x123456789aLL;
    result.connectedDuration = &duration;
    result.result = true;
    cv__ProxyConnectResultResponseType done;
    EXPECT_EQ(proxy.ProxyConnectResult(&result, done), SOAP_OK);
}

TEST_F(StandInCalls, MessagesAndOtherLocationsRoundTrip) {
    // The handler writes here through a reference, so the list is compared only after the call has
    // returned.
    std::vector<std::string> stored;
    // Turns each location into "type|identifier|content", with words in place of null pointers. A
    // missing identifier and missing content thus look different from empty ones in the comparison
    // below.
    server.on<cv__SetOtherBackupLocationsType>([&stored](SuperNodeCall&,
                                                         const cv__SetOtherBackupLocationsType& request,
                                                         cv__SetOtherBackupLocationsResponseType&) {
        for (const cv__OtherBackupLocationType* location : request.location)
            stored.push_back(std::to_string(location->type) + "|" +
                             (location->locID ? *location->locID : std::string("(no id)")) + "|" +
                             (location->__any ? location->__any : "(none)"));
        return SOAP_OK;
    });
    server.on<cv__SendMessagesType>(
        [](SuperNodeCall&, const cv__SendMessagesType& request, cv__SendMessagesResponseType&) {
            // EXPECT does not stop the handler, and at(0) below throws on an empty list where an
            // index would read past its end.
            EXPECT_EQ(request.message.size(), 1u);
            // The largest unsigned 64-bit number, 2 to the power of 64 less 1: it would not
            // survive a signed or floating-point conversion.
            EXPECT_EQ(request.message.at(0)->date, 18446744073709551615ull);
            return SOAP_OK;
        });

    auto set = credentials<cv__SetOtherBackupLocationsType>();
    cv__OtherBackupLocationType disk;
    std::string id = "disk_1";
    disk.type = 1;
    disk.locID = &id;
    // An array and not a literal, because __any points to char that is not const. The quotes and
    // the &amp; must come back exactly as written: the content is passed on as XML and not escaped
    // again.
    char description[] = "<Disk path=\"/media/usb\" serial=\"1234\"><Name>Backup &amp; more</Name></Disk>";
    disk.__any = description;
    cv__OtherBackupLocationType empty;
    empty.type = 4;
    // The list holds pointers to local objects, which must stay alive until the call returns.
    set.location = {&disk, &empty};
    cv__SetOtherBackupLocationsResponseType setReply;
    ASSERT_EQ(proxy.SetOtherBackupLocations(&set, setReply), SOAP_OK);
    // The generated writer gives an empty location as a start and an end tag, which the reader
    // takes as empty content; no identifier is no locID attribute.
    EXPECT_EQ(stored, (std::vector<std::string>{"1|disk_1|" + std::string(description), "4|(no id)|"}));

    auto send = credentials<cv__SendMessagesType>();
    cv__Message message;
    message.date = 18446744073709551615ull;
    send.message = {&message};
    cv__SendMessagesResponseType sent;
    EXPECT_EQ(proxy.SendMessages(&send, sent), SOAP_OK);
}

// Each kind of fault is sent back by the handler in turn. The caller must see the SOAP status for
// the side at fault and the detail element of that kind.
TEST_F(StandInCalls, TypedFaultsReachTheCaller) {
    struct Case {
        SuperNodeCall::Fault kind;
        bool serverSide;
        int status;
    };
    const std::vector<Case> cases = {{SuperNodeCall::Fault::InvalidUserID, false, SOAP_CLI_FAULT},
                                     {SuperNodeCall::Fault::AuthenticationFailed, false, SOAP_CLI_FAULT},
                                     {SuperNodeCall::Fault::ProtocolMismatch, true, SOAP_SVR_FAULT},
                                     {SuperNodeCall::Fault::InvalidArgument, false, SOAP_CLI_FAULT}};
    for (const Case& c : cases) {
        // Registered anew in each round, in place of the handler from the round before. The case
        // is captured by value, so the handler does not depend on the loop's reference.
        server.on<cv__AddBuddyType>(
            [c](SuperNodeCall& call, const cv__AddBuddyType& request, cv__AddBuddyResponseType&) {
                return call.fault(c.kind, request.other, c.serverSide);
            });
        // The copy takes over the endpoint and the permission for plain HTTP from the fixture's
        // proxy, and keeps the fault of one case out of the next.
        CorvaneSOAPProxy copy(proxy);
        auto request = credentials<cv__AddBuddyType>();
        request.other = "bob_2";
        cv__AddBuddyResponseType response;
        ASSERT_EQ(copy.AddBuddy(&request, response), c.status);
        const SOAP_ENV__Detail* detail = copy.soap_fault()->detail;
        ASSERT_NE(detail, nullptr);
        // Each kind has a pointer of its own in the detail. Two of them also carry the text given
        // to fault(): "bob_2" comes back as the id of InvalidUserID and as the argument of
        // InvalidArgument. For the other two only their presence is checked.
        switch (c.kind) {
        case SuperNodeCall::Fault::InvalidUserID:
            ASSERT_NE(detail->cv__InvalidUserIDFault, nullptr);
            EXPECT_EQ(detail->cv__InvalidUserIDFault->id, "bob_2");
            break;
        case SuperNodeCall::Fault::AuthenticationFailed:
            EXPECT_NE(detail->cv__AuthenticationFailedFault, nullptr);
            break;
        case SuperNodeCall::Fault::ProtocolMismatch:
            EXPECT_NE(detail->cv__ProtocolMismatchFault, nullptr);
            break;
        case SuperNodeCall::Fault::InvalidArgument:
            ASSERT_NE(detail->cv__InvalidArgumentFault, nullptr);
            ASSERT_NE(detail->cv__InvalidArgumentFault->argument, nullptr);
            EXPECT_EQ(*detail->cv__InvalidArgumentFault->argument, "bob_2");
            break;
        }
    }
}

TEST_F(StandInCalls, AnAuthenticatedRequestWithoutItsTypeIsRefused) {
    cv__RequiresAuthentication bare; // goes out without xsi:type
    bare.id = "alice_1";
    cv__LogonResponseType response;
    ASSERT_EQ(proxy.Logon(&bare, response), SOAP_CLI_FAULT);
    ASSERT_NE(proxy.soap_fault()->detail, nullptr);
    ASSERT_NE(proxy.soap_fault()->detail->cv__InvalidArgumentFault, nullptr);
}

TEST(StandInTls, VerifiedCertificateAndHostName) {
    Testing::TestCertificates authority;
    SuperNodeStandIn server(
        SuperNodeStandIn::Tls{authority.serverKeyAndCertificate("127.0.0.1", "IP:127.0.0.1,DNS:localhost")});
    CorvaneSOAPProxy prepared;
    // The TLS set-up has to come before the copies are made, as they take it over.
    ASSERT_EQ(prepared.setUpTlsClient(authority.caFile()), SOAP_OK);
    prepared.setEndpoint(server.endpoint());
    server.on<cv__IsBuddyOnlineType>(
        [](SuperNodeCall&, const cv__IsBuddyOnlineType& request, cv__IsBuddyOnlineResponseType& response) {
            response.online = request.buddy == "bob";
            return SOAP_OK;
        });
    for (int i = 0; i < 2; ++i) { // a copy shares the prepared TLS context
        CorvaneSOAPProxy copy(prepared);
        auto request = cv__IsBuddyOnlineType();
        request.buddy = "bob";
        cv__IsBuddyOnlineResponseType response;
        ASSERT_EQ(copy.IsBuddyOnline(&request, response), SOAP_OK) << copy.soap_fault_string();
        EXPECT_TRUE(response.online);
    }
    // One request from each copy.
    EXPECT_EQ(server.received().size(), 2u);
}

// Each server has exactly one thing wrong: the first has a certificate from the trusted authority
// for another host name, the second the right names from an authority that the client does not
// know. A failure therefore points to the check that is missing.
TEST(StandInTls, UntrustedAuthorityAndWrongHostNameAreRefused) {
    Testing::TestCertificates authority;
    Testing::TestCertificates stranger("Someone Else");
    SuperNodeStandIn trustedButElsewhere(SuperNodeStandIn::Tls{
        authority.serverKeyAndCertificate("elsewhere.example", "DNS:elsewhere.example")});
    SuperNodeStandIn untrusted(
        SuperNodeStandIn::Tls{stranger.serverKeyAndCertificate("127.0.0.1", "IP:127.0.0.1,DNS:localhost")});

    for (SuperNodeStandIn* server : {&trustedButElsewhere, &untrusted}) {
        CorvaneSOAPProxy proxy;
        ASSERT_EQ(proxy.setUpTlsClient(authority.caFile()), SOAP_OK);
        proxy.setEndpoint(server->endpoint());
        cv__LogonType request;
        request.password = "digest";
        cv__LogonResponseType response;
        // The call must end in the TLS layer; a SOAP fault here would mean that the request, with
        // its password, had been sent.
        EXPECT_EQ(proxy.Logon(&request, response), SOAP_SSL_ERROR);
        // Allows for a server that records a failed connection as an entry without an operation as
        // well as for one that records nothing.
        for (const auto& received : server->received())
            EXPECT_EQ(received.operation, ""); // no request was read
    }
}

// Programs check for pushes every few seconds, each time on a new connection: the stand-in issues
// session tickets and resumes a session from one, and it takes the usual key exchange (X25519)
// that a client offers first.
TEST(StandInTls, ASessionIsResumedFromItsTicketAndX25519IsTaken) {
    Testing::TestCertificates authority;
    SuperNodeStandIn server(
        SuperNodeStandIn::Tls{authority.serverKeyAndCertificate("127.0.0.1", "IP:127.0.0.1,DNS:localhost")});
    server.onGet([](const std::string&, const std::string&) { return std::string("no push"); });
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    ASSERT_NE(context, nullptr);
    // With TLS 1.3 as the minimum, tickets come after the handshake, the case that tlsGet's
    // reading to the end is there for.
    SSL_CTX_set_min_proto_version(context, TLS1_3_VERSION);
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    ASSERT_EQ(SSL_CTX_load_verify_locations(context, authority.caFile().c_str(), nullptr), 1);
    // The client's first choice comes first. P-256 remains as a second, so a server without X25519
    // would still connect and the group check below would name the difference.
    ASSERT_EQ(SSL_CTX_set1_groups_list(context, "X25519:P-256"), 1);

    const std::uint16_t port = server.port();
    TlsGetResult first = tlsGet(context, port, nullptr);
    EXPECT_NE(first.answer.find("no push"), std::string::npos) << first.answer;
    EXPECT_FALSE(first.resumed);
    EXPECT_EQ(first.group, "X25519");
    // The session is null when the handshake or the write failed; the second connection would then
    // have nothing to offer.
    ASSERT_NE(first.session, nullptr);
    // A new TCP connection with the same context; only the session passed in links it to the
    // first.
    TlsGetResult second = tlsGet(context, port, first.session);
    EXPECT_NE(second.answer.find("no push"), std::string::npos) << second.answer;
    EXPECT_TRUE(second.resumed);
    // tlsGet handed over a reference for each session, so each is released here, apart from the
    // context.
    SSL_SESSION_free(first.session);
    if (second.session)
        SSL_SESSION_free(second.session);
    SSL_CTX_free(context);
    // The resumed connection carried a request of its own, so both are recorded.
    EXPECT_EQ(server.received().size(), 2u);
}
