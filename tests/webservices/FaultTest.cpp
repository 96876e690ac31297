// Faults of the central server as the proxy returns them: the status by fault code, the typed
// details of both SOAP versions, header entries, and the refusals before anything is sent.

#include "SoapReplyFixture.h"
#include "support/RawHttpResponder.h"

#include <gtest/gtest.h>
#include <string>

using namespace Velmora;
using Velmora::Testing::RawHttpResponder;
using Velmora::Testing::SoapReplyFixture;

using Faults = SoapReplyFixture;

namespace {

// Builds the content of a SOAP 1.1 body. The parts go in unescaped, and the detail must come with
// its own detail element around it, or be empty to leave that element out.
std::string fault11(const std::string& code, const std::string& text, const std::string& detail) {
    return "<SOAP-ENV:Fault><faultcode>" + code + "</faultcode><faultstring>" + text + "</faultstring>" +
           detail + "</SOAP-ENV:Fault>";
}

} // namespace

// Runs every case through the same proxy, so each fault must replace what the previous call left
// behind. The first failed ASSERT ends the whole test, not just its case; the trace names the case
// that was running.
TEST_F(Faults, Soap11FaultsWithEachTypedDetail) {
    struct Case {
        const char* what;
        std::string code;
        std::string detail;
        int status;
    };
    // The status follows the fault code and not the typed detail: Client gives SOAP_CLI_FAULT with
    // either an invalid user or an invalid argument. A code with the envelope's prefix but an
    // unknown name falls back to SOAP_FAULT. The protocol case also carries a child the type does
    // not have, which must not stop the typed fault from being read.
    const std::vector<Case> cases = {
        {"invalid user", "SOAP-ENV:Client",
         "<cv:InvalidUserIDFault><cv:id>nobody</cv:id></cv:InvalidUserIDFault>", SOAP_CLI_FAULT},
        {"authentication", "SOAP-ENV:Server", "<cv:AuthenticationFailedFault/>", SOAP_SVR_FAULT},
        {"argument", "SOAP-ENV:Client",
         "<cv:InvalidArgumentFault><cv:argument>email</cv:argument></cv:InvalidArgumentFault>",
         SOAP_CLI_FAULT},
        {"protocol", "SOAP-ENV:Server",
         "<cv:ProtocolMismatchFault><cv:ignored>x</cv:ignored></cv:ProtocolMismatchFault>", SOAP_SVR_FAULT},
        {"other code", "SOAP-ENV:Whatever", "", SOAP_FAULT},
        {"must understand", "SOAP-ENV:MustUnderstand", "", SOAP_MUSTUNDERSTAND},
        {"version", "SOAP-ENV:VersionMismatch", "", SOAP_VERSIONMISMATCH},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        cv__LogonResponseType response;
        // A case without detail sends no detail element at all, rather than an empty one.
        const std::string detail = c.detail.empty() ? "" : "<detail>" + c.detail + "</detail>";
        const int status = call(&SuperNodeSOAPProxy::Logon, fault11(c.code, "went wrong", detail), response);
        ASSERT_EQ(status, c.status);
        // These codes are already resolved when the call returns, so statusOfCall has to hand the
        // status back unchanged.
        EXPECT_EQ(proxy.statusOfCall(status), c.status);
        EXPECT_STREQ(proxy.soap_fault_string(), "went wrong");
        SOAP_ENV__Fault* fault = proxy.soap_fault();
        ASSERT_NE(fault, nullptr);
        // SOAP_ENV__Detail is the SOAP 1.2 member; a SOAP 1.1 fault fills only the lower-case
        // detail.
        EXPECT_EQ(fault->SOAP_ENV__Detail, nullptr);
        if (c.detail.empty())
            continue;
        ASSERT_NE(fault->detail, nullptr);
        const SOAP_ENV__Detail& d = *fault->detail;
        // Each comparison counts as 0 or 1, so a sum of 1 means exactly one typed fault was filled
        // and the other three stayed null.
        const int set = (d.cv__InvalidUserIDFault != nullptr) + (d.cv__AuthenticationFailedFault != nullptr) +
                        (d.cv__InvalidArgumentFault != nullptr) + (d.cv__ProtocolMismatchFault != nullptr);
        EXPECT_EQ(set, 1);
        if (d.cv__InvalidUserIDFault) {
            EXPECT_EQ(d.cv__InvalidUserIDFault->id, "nobody");
        }
        if (d.cv__InvalidArgumentFault) {
            // The argument is an optional member held by pointer, so it is checked before it is
            // read.
            ASSERT_NE(d.cv__InvalidArgumentFault->argument, nullptr);
            EXPECT_EQ(*d.cv__InvalidArgumentFault->argument, "email");
        }
    }
}

// The unknown element comes first, so the reader has to keep its text and still go on to the typed
// fault after it. The last element is present but marked nil, which must leave its pointer null,
// just as if it were absent.
TEST_F(Faults, UnknownDetailContentIsKeptAsTextBesideTheTypedFault) {
    cv__AddBuddyResponseType response;
    ASSERT_EQ(
        call(&SuperNodeSOAPProxy::AddBuddy,
             fault11(
                 "SOAP-ENV:Client", "no",
                 "<detail><other:Trace xmlns:other=\"urn:o\">t</other:Trace><cv:AuthenticationFailedFault/>"
                 "<cv:InvalidUserIDFault xsi:nil=\"true\"/></detail>"),
             response),
        SOAP_CLI_FAULT);
    const SOAP_ENV__Detail* detail = proxy.soap_fault()->detail;
    ASSERT_NE(detail, nullptr);
    EXPECT_NE(detail->cv__AuthenticationFailedFault, nullptr);
    EXPECT_EQ(detail->cv__InvalidUserIDFault, nullptr);
    ASSERT_NE(detail->__any, nullptr);
    EXPECT_NE(std::string(detail->__any).find("Trace"), std::string::npos);
}

// The same kind of fault in SOAP 1.2 form, where code, reason and detail are elements of the
// envelope's namespace. Sender is the 1.2 counterpart of Client, so the caller gets SOAP_CLI_FAULT
// for both versions. The test goes through statusOfCall and makes no claim about the raw status.
TEST_F(Faults, Soap12FaultFillsTheSoap12Members) {
    cv__LogonResponseType response;
    ASSERT_EQ(proxy.statusOfCall(callWithBody(
                  &SuperNodeSOAPProxy::Logon,
                  "<?xml version=\"1.0\"?><env:Envelope xmlns:env=\"http://www.w3.org/2003/05/soap-envelope\""
                  " xmlns:cv=\"http://supernode.corvane.net\"><env:Body><env:Fault>"
                  "<env:Code><env:Value>env:Sender</env:Value></env:Code>"
                  "<env:Reason><env:Text>bad id</env:Text></env:Reason>"
                  "<env:Detail><cv:InvalidUserIDFault><cv:id>x_1</cv:id></cv:InvalidUserIDFault></env:Detail>"
                  "</env:Fault></env:Body></env:Envelope>",
                  response)),
              SOAP_CLI_FAULT);
    EXPECT_STREQ(proxy.soap_fault_string(), "bad id");
    SOAP_ENV__Fault* fault = proxy.soap_fault();
    ASSERT_NE(fault->SOAP_ENV__Detail, nullptr);
    // The reverse of the SOAP 1.1 case: here the lower-case member is the one that stays null.
    EXPECT_EQ(fault->detail, nullptr);
    ASSERT_NE(fault->SOAP_ENV__Detail->cv__InvalidUserIDFault, nullptr);
    EXPECT_EQ(fault->SOAP_ENV__Detail->cv__InvalidUserIDFault->id, "x_1");
    ASSERT_NE(fault->SOAP_ENV__Code, nullptr);
    // The reply said env:Sender. The stored code carries the prefix of the runtime's own table, so
    // code can be compared without knowing which prefix the server chose.
    EXPECT_STREQ(fault->SOAP_ENV__Code->SOAP_ENV__Value, "SOAP-ENV:Sender");
}

// The envelope namespace is the usual one, but bound to the prefix soap. The raw status is then
// only SOAP_FAULT, although the stored code has been rewritten to SOAP-ENV:Server. Callers that
// need to tell client from server faults must therefore pass the status through statusOfCall,
// which gives SOAP_SVR_FAULT here.
TEST_F(Faults, ForeignEnvelopePrefixGivesAPlainFaultWhoseCodeTellsTheKind) {
    cv__LogonResponseType response;
    const int status = callWithBody(
        &SuperNodeSOAPProxy::Logon,
        "<?xml version=\"1.0\"?><soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\""
        " xmlns:cv=\"http://supernode.corvane.net\"><soap:Body><soap:Fault><faultcode>soap:Server</faultcode>"
        "<faultstring>down</faultstring><detail><cv:ProtocolMismatchFault/></detail></soap:Fault></soap:Body>"
        "</soap:Envelope>",
        response);
    EXPECT_EQ(status, SOAP_FAULT);
    const char* code = proxy.soap_fault()->faultcode;
    ASSERT_NE(code, nullptr);
    EXPECT_STREQ(code, "SOAP-ENV:Server");
    EXPECT_EQ(proxy.statusOfCall(status), SOAP_SVR_FAULT);
    EXPECT_NE(proxy.soap_fault()->detail->cv__ProtocolMismatchFault, nullptr);
    // A code outside the envelope's namespace stays a plain fault.
    EXPECT_EQ(CorvaneSOAPProxy::statusOfFault(SOAP_FAULT, "other:Thing"), SOAP_FAULT);
    // A successful status wins over any fault code passed with it.
    EXPECT_EQ(CorvaneSOAPProxy::statusOfFault(SOAP_OK, "SOAP-ENV:Server"), SOAP_OK);
}

// An unknown header entry refuses the reply only when it is marked mustUnderstand; without the
// mark it is skipped and the body is read as usual.
TEST_F(Faults, HeaderEntriesAndForeignBodies) {
    cv__LogonResponseType response;
    // The envelope is left open here so that each reply can add its own header, body or early end.
    const std::string start = "<?xml version=\"1.0\"?><SOAP-ENV:Envelope"
                              " xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\""
                              " xmlns:cv=\"http://supernode.corvane.net\" xmlns:h=\"urn:h\">";
    const std::string reply = "<SOAP-ENV:Body><cv:LogonResponse><cv:accountStatus>1</cv:accountStatus>"
                              "</cv:LogonResponse></SOAP-ENV:Body></SOAP-ENV:Envelope>";
    EXPECT_EQ(
        callWithBody(
            &SuperNodeSOAPProxy::Logon,
            start + "<SOAP-ENV:Header><h:Trace SOAP-ENV:mustUnderstand=\"1\">x</h:Trace></SOAP-ENV:Header>" +
                reply,
            response),
        SOAP_MUSTUNDERSTAND);
    EXPECT_EQ(callWithBody(&SuperNodeSOAPProxy::Logon,
                           start + "<SOAP-ENV:Header><h:Trace>x</h:Trace></SOAP-ENV:Header>" + reply,
                           response),
              SOAP_OK);
    EXPECT_EQ(response.accountStatus, 1);
    // A body whose first element is neither the reply nor a fault.
    const int wrongReply = call(&SuperNodeSOAPProxy::Logon, "<cv:AddBuddyResponse/>", response);
    EXPECT_EQ(wrongReply, 200); // the runtime gives the HTTP status
    // The HTTP status says nothing about the content, so statusOfCall turns it into the tag
    // mismatch. A document whose root is not an envelope gives that status directly.
    EXPECT_EQ(proxy.statusOfCall(wrongReply), SOAP_TAG_MISMATCH);
    EXPECT_EQ(callWithBody(&SuperNodeSOAPProxy::Logon, "<html><body>Not SOAP</body></html>", response),
              SOAP_TAG_MISMATCH);
    // The document stops inside the reply element. Only failure is required, not a particular
    // status.
    EXPECT_NE(callWithBody(&SuperNodeSOAPProxy::Logon, start + "<SOAP-ENV:Body><cv:LogonResponse>", response),
              SOAP_OK);
}

// Each proxy lacks one thing it needs, and the status tells which kind of refusal it met. The
// password is set so that there would be something to leak.
TEST(ProxyRefusals, NothingLeavesWithoutTlsOrAnEndpoint) {
    RawHttpResponder server;
    server.setSoapReply("<cv:LogonResponse/>");
    cv__LogonType request;
    request.password = "digest-that-must-stay-home";
    cv__LogonResponseType response;

    // With no endpoint the runtime opens no connection and would use its standard descriptors:
    // nothing is written and no reply is read from standard input.
    CorvaneSOAPProxy unset;
    // Plain HTTP is permitted here so that the missing endpoint is the only reason left for the
    // refusal.
    unset.allowPlainHttpToLoopback();
    EXPECT_EQ(unset.Logon(&request, response), SOAP_EOF);

    CorvaneSOAPProxy plain; // plain HTTP even to loopback needs the test's explicit permission
    plain.setEndpoint(server.url());
    EXPECT_EQ(plain.Logon(&request, response), SOAP_SSL_ERROR);

    CorvaneSOAPProxy remote;
    remote.allowPlainHttpToLoopback();
    // The permission covers loopback only. This address belongs to a range reserved for
    // documentation, so no real host is meant.
    remote.setEndpoint("http://192.0.2.1:80/");
    EXPECT_EQ(remote.Logon(&request, response), SOAP_SSL_ERROR);

    CorvaneSOAPProxy noTls; // https without a TLS set-up
    noTls.setEndpoint("https://127.0.0.1:" + std::to_string(server.port()) + "/");
    EXPECT_EQ(noTls.Logon(&request, response), SOAP_SSL_ERROR);

    // Two of the refused proxies pointed at this server, so an empty list shows that they stopped
    // before sending a request and did not merely fail afterwards.
    EXPECT_TRUE(server.requests().empty());
    // The fault text explains the refusal and carries no credential.
    EXPECT_EQ(std::string(plain.soap_fault_string()).find("digest"), std::string::npos);
}

TEST(ProxyRefusals, ClosedPortGivesTheTransportError) {
    std::string url;
    {
        // The responder lives only inside this block. Its URL is copied out, so the call below
        // goes to a port where it no longer listens.
        RawHttpResponder gone;
        url = gone.url();
    }
    CorvaneSOAPProxy proxy;
    proxy.allowPlainHttpToLoopback();
    proxy.setEndpoint(url);
    cv__RequiresAuthentication request;
    cv__LogonResponseType response;
    EXPECT_EQ(proxy.Logon(&request, response), SOAP_TCP_ERROR);
}

// Each round destroys its copy before the next begins, so the second round and the final call on
// the original show that a copy takes nothing away with it. Two copies and one direct call make
// the three requests.
TEST(ProxyCopies, ACopyCallsWithThePreparedSettingsAndLeavesThePreparedUsable) {
    RawHttpResponder server;
    server.setSoapReply("<cv:IsBuddyOnlineResponse><cv:online>true</cv:online></cv:IsBuddyOnlineResponse>");
    CorvaneSOAPProxy prepared;
    prepared.allowPlainHttpToLoopback();
    prepared.setEndpoint(server.url());
    cv__IsBuddyOnlineType request;
    for (int round = 0; round < 2; ++round) {
        CorvaneSOAPProxy copy(prepared);
        cv__IsBuddyOnlineResponseType response;
        ASSERT_EQ(copy.IsBuddyOnline(&request, response), SOAP_OK);
        EXPECT_TRUE(response.online);
        // The nesting limit has to hold on the copy too, since it is the copy that reads the
        // reply.
        EXPECT_EQ(copy.maxlevel, SOAP_MAX_NESTING);
    }
    cv__IsBuddyOnlineResponseType response;
    EXPECT_EQ(prepared.IsBuddyOnline(&request, response), SOAP_OK);
    EXPECT_EQ(server.requests().size(), 3u);
}
