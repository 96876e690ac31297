// What a call to the central server makes of transport errors, HTTP statuses, TLS failures and the
// server's faults; the per-call proxy; and the two faults that end the program, in a child.

#include "SuperNodeFixture.h"
#include "platform/Exceptions.h"
#include "support/ChildProcess.h"
#include "support/LogCapture.h"
#include "support/RawHttpResponder.h"
#include "webservices/CorvaneSOAPProxy.h"

#include <chrono>
#include <fstream>
#include <gmock/gmock.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace Velmora;
using namespace Velmora::Testing;

namespace {

// Builds a bare SOAP 1.1 fault element without an envelope. With an empty detail the detail
// element is left out altogether, which is what the "without detail" cases rely on.
std::string fault11(const std::string& code, const std::string& detail) {
    return std::string("<SOAP-ENV:Fault><faultcode>") + code +
           "</faultcode><faultstring>went wrong</faultstring>" +
           (detail.empty() ? "" : "<detail>" + detail + "</detail>") + "</SOAP-ENV:Fault>";
}

// A loopback port on which nothing listens.
uint16_t closedPort() {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zero-initialised, so sin_port is 0 and the bind lets the kernel choose a free port.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
    // In and out: getsockname reads the buffer's size from it and fills in the port the kernel
    // chose. The socket is closed without ever listening, so a connection to that port is refused.
    socklen_t length = sizeof address;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(s);
    return ntohs(address.sin_port);
}

} // namespace

// Points the client at a responder that sends back handwritten HTTP, so a test can choose the
// exact status, fault or pace of a reply and see which exception comes out. Tests set the reply or
// the address first and then call outcome(), which builds its client from the settings of that
// moment.
class FaultMapping : public UserTest {
protected:
    void SetUp() override {
        UserTest::SetUp();
        SUPERNODE_ADDRESS = "127.0.0.1:" + std::to_string(responder.port());
        user.uniqueId = UniqueID("alice");
        user.userPassword = L"pw";
        SSL_CERT_PEM_FILE = FilePath(certificates.caFile());
    }
    // The exception type's name and the message of one call.
    std::pair<std::string, std::string> outcome() {
        // A new client for each call, so no connection or error state carries over from one case
        // to the next.
        SuperNode client(user, SuperNode::Options{true});
        // Handlers are tried from top to bottom, so the general Exception has to stay last;
        // further up it would catch every type derived from it and hide the specific name.
        try {
            client.amIReachable();
        } catch (UnknownLoginException& e) {
            // The id from the fault's detail becomes part of the name, so "UnknownLogin:ghost"
            // also proves that the id was read out of the reply.
            return {"UnknownLogin:" + e.id, e.getMessage()};
        } catch (SignatureFailedException& e) {
            return {"SignatureFailed", e.getMessage()};
        } catch (InvalidArgException& e) {
            return {"InvalidArg", e.getMessage()};
        } catch (NetworkException& e) {
            return {"Network", e.getMessage()};
        } catch (Exception& e) {
            return {"Exception", e.getMessage()};
        }
        // Reached whenever the call returns, whether it answered true or false.
        return {"none", ""};
    }
    TestCertificates certificates;
    RawHttpResponder responder;
    User user{false, nullptr};
};

// Runs each canned reply through one call and compares three things: the exception's type, the
// start of its message, and whether a server fault warning was logged.
TEST_F(FaultMapping, HttpStatusesAndServerFaults) {
    struct Case {
        const char* what;
        std::string reply; // raw HTTP, or a SOAP body when soap is set
        bool soap;
        std::string kind;
        std::string messageStart;
        bool serverFaultWarning;
    };
    // Used in a server-side fault and beside an authentication fault. Both must give the unknown
    // login, so this detail outranks the side named in faultcode as well as the other detail.
    const std::string uid = "<cv:InvalidUserIDFault><cv:id>ghost</cv:id></cv:InvalidUserIDFault>";
    // Among plain statuses, 502 counts as a network failure, while 399 and 600 give a general
    // Exception that names the code. For faults a known detail decides; without one the side does:
    // Client gives a general Exception, Server a NetworkException and a warning.
    const std::vector<Case> cases = {
        {"502", "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", false,
         "Network", "Connection error occurred in webservice: ", false},
        {"399", "HTTP/1.1 399 Odd\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", false, "Exception",
         "Unknown error occurred in webservice: code = 399: ", false},
        {"600", "HTTP/1.1 600 Odd\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", false, "Exception",
         "Unknown error occurred in webservice: code = 600: ", false},
        {"client fault without detail", fault11("SOAP-ENV:Client", ""), true, "Exception",
         "Unknown fault type error occurred in webservice: ", false},
        {"server fault without detail", fault11("SOAP-ENV:Server", ""), true, "Network",
         "SuperNode server fault occurred: ", true},
        {"unknown login, server side", fault11("SOAP-ENV:Server", uid), true, "UnknownLogin:ghost",
         "Unknown login", false},
        {"two details at once", fault11("SOAP-ENV:Client", "<cv:AuthenticationFailedFault/>" + uid), true,
         "UnknownLogin:ghost", "Unknown login", false},
        {"authentication", fault11("SOAP-ENV:Client", "<cv:AuthenticationFailedFault/>"), true,
         "SignatureFailed", "SuperNode reported authentication failure:", false},
        {"invalid argument",
         fault11("SOAP-ENV:Client",
                 "<cv:InvalidArgumentFault><cv:argument>x</cv:argument></cv:InvalidArgumentFault>"),
         true, "InvalidArg", "InvalidArgException from SN webservice", false},
        {"a detail of no known kind", fault11("SOAP-ENV:Server", "<other xmlns=\"urn:x\">y</other>"), true,
         "Network", "SuperNode server fault occurred: ", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.soap)
            responder.setSoapReply(c.reply);
        else
            responder.setRawReply(c.reply);
        // Made inside the loop and before the call, so a warning logged by an earlier case is not
        // counted for this one.
        LogFileCapture log(4);
        const auto [kind, message] = outcome();
        EXPECT_EQ(kind, c.kind);
        // Compares the beginning only, since some of the messages go on with further fault text
        // after the fixed part.
        EXPECT_EQ(message.substr(0, c.messageStart.size()), c.messageStart) << message;
        // A log line counts when its first field is the level WARNING and its third starts with
        // the fault text. The size is checked first because shorter lines have no third field.
        bool warned = false;
        for (const auto& line : log.lines())
            warned |= line.size() > 2 && line[0] == "WARNING" &&
                      line[2].find("SuperNode server fault occurred") == 0;
        // Fails in both directions: for a missing warning and for one logged where a known detail
        // already explains the fault.
        EXPECT_EQ(warned, c.serverFaultWarning);
    }
}

TEST_F(FaultMapping, TransportErrorsAndTheTlsErrorWithoutConnect) {
    // Replaces the responder's address from SetUp, so the connection itself is refused and no HTTP
    // reply is involved.
    SUPERNODE_ADDRESS = "127.0.0.1:" + std::to_string(closedPort());
    EXPECT_EQ(outcome().first, "Network");

    // Never connected: the errors are placed in the engine by hand, which lets
    // checkWebServiceResult be tested without a real handshake.
    CorvaneSOAPProxy engine;
    soap_set_sender_error(&engine, "SSL_ERROR", "a handshake went wrong after the connection",
                          SOAP_SSL_ERROR);
    EXPECT_EXCEPTION_MESSAGE(checkWebServiceResult(&engine, SOAP_SSL_ERROR), Exception,
                             "Unknown error occurred in webservice: code = 30: " +
                                 soapFaultToString(&engine));
    // The error code is the same as before and only the text differs. The text naming SSL_connect
    // in tcp_connect() makes it a network failure, while the earlier one ended as an unknown error
    // with code 30.
    soap_set_sender_error(&engine, "SSL_ERROR", "SSL_connect error in tcp_connect()", SOAP_SSL_ERROR);
    EXPECT_THROW(checkWebServiceResult(&engine, SOAP_SSL_ERROR), NetworkException);
    // The engine still holds the fault set above, so this shows that a result of SOAP_OK is enough
    // to pass.
    EXPECT_NO_THROW(checkWebServiceResult(&engine, SOAP_OK));
}

// Each wait on the connection has its time-out, but a server that sends a little before each runs
// out would hold the call for as long as it liked: the whole call has a deadline of its own.
TEST_F(FaultMapping, AServerThatTricklesItsReplyIsCutOffAtTheCallsDeadline) {
    SUPERNODE_TIMEOUT = 1; // each wait; the whole call gets two seconds
    struct Case {
        const char* what;
        std::string head;
        std::string piece;
    };
    // The first case never finishes the headers. The second finishes them and opens the envelope,
    // then sends blanks, which are legal there, so the parser has nothing to reject and only the
    // deadline can end the call.
    const std::vector<Case> cases = {
        {"header lines", "HTTP/1.1 200 OK\r\n", "X-Trickle: 1\r\n"},
        {"blanks in the body",
         "HTTP/1.1 200 OK\r\nContent-Type: text/xml; charset=utf-8\r\nConnection: close\r\n\r\n" +
             std::string(SOAP11_ENVELOPE_START),
         " "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A piece every 200 ms for a minute: well inside each wait's time-out, far past the call's.
        responder.setTricklingReply(c.head, c.piece, std::chrono::milliseconds(200),
                                    std::chrono::seconds(60));
        const auto started = std::chrono::steady_clock::now();
        const auto [kind, message] = outcome();
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_EQ(kind, "Network") << message;
        // A bound for correctness, with a wide margin for a loaded machine: the trickle alone
        // would last 60 s.
        EXPECT_LT(took, std::chrono::seconds(30));
    }
    // One request for each of the two cases: a call cut off at its deadline is not sent again.
    EXPECT_EQ(responder.requests().size(), 2u);
}

// Fails the TLS check in two ways, by an unknown issuer and by a wrong host name. Both must
// surface as NetworkException with a telling message, and neither as a general Exception.
TEST_F(SuperNodeTest, ServersThatCannotBeTrustedAreRefusedAsNetworkFailures) {
    Client alice = createAccount("alice", L"pw");
    // Another CA, then a certificate of this CA for another host name.
    TestCertificates other("Other CA");
    // Has to be set before the client is made, because the constructor already needs the file, as
    // the end of this test shows.
    SSL_CERT_PEM_FILE = FilePath(other.caFile());
    {
        SuperNode client(*alice.user);
        try {
            client.amIReachable();
            ADD_FAILURE() << "an untrusted server was accepted";
        } catch (NetworkException& e) {
            EXPECT_THAT(e.getMessage(), testing::HasSubstr("certificate verify failed"));
        } catch (Exception& e) {
            ADD_FAILURE() << e.getMessage();
        }
    }
    // Back to the CA that signs the next server's certificate, so that the host name is the only
    // thing left to object to.
    SSL_CERT_PEM_FILE = FilePath(certificates.caFile());
    // The certificate names elsewhere.example, but the client connects to 127.0.0.1.
    StandIns::SuperNodeStandIn wrongHost(StandIns::SuperNodeStandIn::Tls{
        certificates.serverKeyAndCertificate("elsewhere", "DNS:elsewhere.example")});
    SUPERNODE_ADDRESS = "127.0.0.1:" + std::to_string(wrongHost.port());
    SuperNode client(*alice.user);
    try {
        client.amIReachable();
        ADD_FAILURE() << "a server of another name was accepted";
    } catch (NetworkException& e) {
        EXPECT_THAT(e.getMessage(), testing::HasSubstr("host name mismatch in tcp_connect"));
    } catch (Exception& e) {
        ADD_FAILURE() << e.getMessage();
    }
    EXPECT_EQ(client.getEndpoint(), "https://127.0.0.1:" + std::to_string(wrongHost.port()));
    SSL_CERT_PEM_FILE = FilePath("/nonexistent/ca.pem");
    // A CA file that cannot be read is reported by the constructor, before any call is made.
    EXPECT_THROW(SuperNode broken(*alice.user), NetworkException);
}

// Changes the user's proxy between two calls of the same client. The setting has to be read anew
// for each call, or the second would still go to the closed port.
TEST_F(SuperNodeTest, AUserWithoutProxyGoesDirectAfterAProxiedCall) {
    Client alice = createAccount("alice", L"pw");
    alice.user->httpProxy = "127.0.0.1:" + std::to_string(closedPort());
    EXPECT_THROW(alice.superNode->amIReachable(), NetworkException);
    alice.user->httpProxy = HTTP_PROXY_NONE;
    // False is an answer here, not a failure: the call did reach the server. The count of 1 below
    // also shows that the proxied attempt never got there.
    EXPECT_FALSE(alice.superNode->amIReachable());
    EXPECT_EQ(requestsOf("CheckConnection"), 1u);
}

// The logon ends the process in both cases, so it runs in a child. The child writes each notice to
// a file, because its memory is lost with it, and the parent reads the words in the order they
// were written.
TEST_F(SuperNodeTest, ProtocolMismatchAndBlockedAccountEndTheProgramAfterTheNotice) {
    Client alice = createAccount("alice", L"pw");
    TempDir folder;
    const std::string notes = folder.str() + "/notes";
    struct Case {
        const char* what;
        std::function<void()> arrange;
        int exitCode;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"protocol", [&] { accounts->failNext("Logon", StandIns::SuperNodeCall::Fault::ProtocolMismatch); },
         0, "version shutdown "},
        {"blocked", [&] { accounts->setAccountStatus("alice", 2); }, 1, "blocked shutdown "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Runs in the parent before the child starts, so the server is already prepared when the
        // child logs on.
        c.arrange();
        const int code = runInChildOnceServed([&] {
            struct Notes : RecordingRoot {
                explicit Notes(std::string file) : file(std::move(file)) {}
                // The temporary stream closes at the end of the statement, so each word is in the
                // file before the program can end. Append mode keeps the earlier word and with it
                // the order.
                void write(const char* word) { std::ofstream(file, std::ios::app) << word << " "; }
                void needLatestVersionMessage() override { write("version"); }
                void blockedAccountWarning() override { write("blocked"); }
                void shutdown() override { write("shutdown"); }
                std::string file;
            } notices(notes);
            setRootObjectRequests(&notices);
            alice.superNode->logon();
            // Differs from both expected exit codes, so a logon that returned would be noticed.
            return 42; // never reached
        });
        EXPECT_EQ(code, c.exitCode);
        EXPECT_EQ(TempDir::read(notes), c.expected);
        // The notes are opened for appending; left in place, the first case's words would stand in
        // front of the second's.
        std::filesystem::remove(notes);
    }
    // The parent's client took no part in the children's logons. Once the account is active again
    // it must log on normally and read status 1.
    accounts->setAccountStatus("alice", 1);
    alice.superNode->logon();
    EXPECT_EQ(alice.user->getAccountStatus(), 1);
}
