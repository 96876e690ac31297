/*
 * Runs the chat client against a local Prosody server and its windows through Qt's event queue. A
 * server fixture makes certificates, starts the server and builds clients for it; the tests then
 * wait on the clients' state, because logins and messages arrive while events are processed. A
 * bare gloox client plays senders whose JID the chat client itself would not use. The last tests
 * need no server: they check the windows, the thread rule and the address parsing alone.
 */
#include "frontend/chat/ChatTls.h"
#include "frontend/chat/JabberChat.h"
#include "frontend/support/ProsodyServer.h"
#include "frontend/support/QtTestEnvironment.h"
#include "frontend/support/RecordingViewQuestions.h"
#include "support/Eventually.h"
#include "support/LogCapture.h"
#include "support/TestCertificates.h"

#include <QCoreApplication>
#include <QPlainTextEdit>
#include <QTest>
#include <QTextEdit>
#include <gloox/client.h>
#include <gloox/connectionlistener.h>
#include <gloox/message.h>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <string>

namespace Velmora::Frontend {
namespace {

using Testing::ProsodyServer;
using Testing::RecordingViewQuestions;
using Testing::TestCertificates;

// Waits for the condition while the window thread serves its queued calls.
bool settles(const std::function<bool()>& condition) {
    // The condition is evaluated repeatedly, each time after the queued events have run, so it
    // must be cheap and free of side effects. False means that it did not hold within the time
    // eventually() allows.
    return Testing::eventually([&] {
        QCoreApplication::processEvents();
        return condition();
    });
}

// A missing window gives a marker text, so a comparison fails with a readable value instead of
// dereferencing null, and a polling condition can call this before the window exists.
std::string conversationOf(ChatWindow* window) {
    return window ? window->conversation()->toPlainText().toStdString() : "<no window>";
}

// The server is null until start() runs or a test makes its own. It is declared after the
// certificates, so it is destroyed before them; clients are locals of the test bodies and go
// before both.
struct ChatFixture : public ::testing::Test {
    RecordingViewQuestions questions;
    TestCertificates certificates;
    std::unique_ptr<ProsodyServer> server;

    // The hosts served and the names in the certificate are separate arguments, so that a test can
    // make them disagree: {"localhost"} with "DNS:elsewhere.example" gives a server whose
    // certificate does not name it.
    void start(const std::vector<std::string>& hosts = {"localhost", "other.localhost"},
               const std::string& alternativeNames = "DNS:localhost,DNS:other.localhost") {
        ProsodyServer::Options options;
        options.hosts = hosts;
        options.certificate = certificates.serverKeyAndCertificate("localhost", alternativeNames);
        server = std::make_unique<ProsodyServer>(options);
    }
    // Needs a server, whose address it reads. The password is captured by value because the client
    // may ask for it after this call has returned. The authority file decides whom the client
    // trusts, and need not be the one that signed the server's certificate.
    std::unique_ptr<JabberChat> client(const std::string& user, const std::string& password,
                                       const std::string& caFile) {
        return std::make_unique<JabberChat>(
            nullptr, user, [password] { return password; }, server->address(), "", 0, caFile);
    }
};

// The password a client asks for at each attempt, set later by another thread.
class LaterPassword {
public:
    // The returned copy is made while the lock is still held, so a set() on another thread cannot
    // change the string during the copy.
    std::string get() {
        std::lock_guard<std::mutex> lock(mutex);
        return value;
    }
    void set(const std::string& password) {
        std::lock_guard<std::mutex> lock(mutex);
        value = password;
    }

private:
    std::mutex mutex;
    std::string value;
};

// On a first start the chat is made before the handshake brings its password: it makes no attempt
// while the password is unknown, and logs in once the password is there.
TEST_F(ChatFixture, AClientWithoutItsPasswordYetLogsInOnceThePasswordArrives) {
    start();
    server->registerAccount("alice", "localhost", "alice-chat-secret");
    // Declared before the client, whose callback holds a reference to it, so that it outlives the
    // client.
    LaterPassword password;
    JabberChat alice(
        nullptr, "alice", [&password] { return password.get(); }, server->address(), "", 0,
        certificates.caFile(), 50);
    // A second wait proves that the client came back to ask again. Zero attempts then follows from
    // the empty password, not from a client that has yet to start.
    ASSERT_TRUE(settles([&] { return alice.waitsForPassword() >= 2; }));
    EXPECT_EQ(alice.connectionAttempts(), 0);
    EXPECT_FALSE(alice.isLoggedIn());
    password.set("alice-chat-secret");
    ASSERT_TRUE(settles([&] { return alice.isLoggedIn(); })) << server->log();
    EXPECT_EQ(alice.connectionAttempts(), 1);
}

TEST_F(ChatFixture, TwoBuddiesExchangeMessagesAsTyped) {
    start();
    server->registerAccount("alice", "localhost", "alice-chat-secret");
    server->registerAccount("bob", "localhost", "bob-chat-secret");
    auto alice = client("alice", "alice-chat-secret", certificates.caFile());
    auto bob = client("bob", "bob-chat-secret", certificates.caFile());
    ASSERT_TRUE(settles([&] { return alice->isLoggedIn() && bob->isLoggedIn(); })) << server->log();
    // 0 is gloox::CertOk, no fault flag set; a client that made no handshake reports -1.
    EXPECT_EQ(alice->lastCertificateStatus(), 0);

    // The tags must come back literally from toPlainText(); text inserted as HTML would lose them.
    alice->SendChatMessage("bob", "<b>hi</b>");
    EXPECT_EQ(conversationOf(alice->windows().windowOf("bob")), "alice: <b>hi</b>");
    ASSERT_TRUE(settles([&] { return bob->windows().windowOf("alice") != nullptr; }));
    ChatWindow* atBob = bob->windows().windowOf("alice");
    EXPECT_EQ(atBob->windowTitle().toStdString(), "alice - Chat");
    EXPECT_EQ(conversationOf(atBob), "alice: <b>hi</b>");

    // Bob answers by typing and pressing Enter; alice's one window shows both lines.
    QTest::keyClicks(atBob->messageBox(), "hello");
    QTest::keyClick(atBob->messageBox(), Qt::Key_Return);
    EXPECT_TRUE(atBob->messageBox()->toPlainText().isEmpty());
    // Alice's window has existed since she sent her line, so its presence says nothing; the wait
    // is for bob's text in it.
    ASSERT_TRUE(settles(
        [&] { return conversationOf(alice->windows().windowOf("bob")).find("bob:") != std::string::npos; }));
    EXPECT_EQ(conversationOf(alice->windows().windowOf("bob")), "alice: <b>hi</b>\nbob: hello");
    EXPECT_EQ(alice->windows().windowCount(), 1U);
    EXPECT_EQ(conversationOf(atBob), "alice: <b>hi</b>\nbob: hello");
    atBob->resize(420, 320);
    QCoreApplication::processEvents();
    Testing::saveScreenshot(*atBob, "chat-window");

    // A closed window is forgotten; the next message opens a new one.
    atBob->close();
    // From here on atBob must not be used: the window is gone once the events are processed. The
    // window opened next starts with an empty conversation, hence the single line expected below.
    ASSERT_TRUE(settles([&] { return bob->windows().windowOf("alice") == nullptr; }));
    alice->SendChatMessage("bob", "still there?");
    ASSERT_TRUE(settles([&] { return bob->windows().windowOf("alice") != nullptr; }));
    EXPECT_EQ(conversationOf(bob->windows().windowOf("alice")), "alice: still there?");
    EXPECT_TRUE(questions.messages.empty());
}

// Sends one chat message as a user of another host of the same server, then leaves.
class OtherHostSender : public gloox::ConnectionListener {
public:
    OtherHostSender(const std::string& jid, const std::string& password, int port, const std::string& ca,
                    const std::string& to, const std::string& text)
        : client(gloox::JID(jid), password, port), to(to), text(text) {
        client.setTls(gloox::TLSRequired);
        client.disableRoster();
        // Every host of the test server is reached at the loopback address.
        client.setServer("localhost");
        client.registerConnectionListener(this);
        auto* tls = new ChatTls(&client, client.jid().server());
        tls->init();
        tls->setCACerts({ca});
        client.setEncryptionImpl(tls);
    }
    bool run() {
        if (!client.connect(false))
            return false;
        // Each recv() waits up to 100000 microseconds and runs the callbacks on this thread, so
        // the flag needs no lock. A connection error also ends the polling, which is why the flag
        // is tested once more afterwards.
        return Testing::eventually([&] {
                   if (client.recv(100000) != gloox::ConnNoError)
                       return true;
                   return sent;
               }) &&
               sent;
    }
    // The flag means that the message was handed to the connection, not that it was delivered;
    // callers wait for its effect at the receiver.
    void onConnect() override {
        client.send(gloox::Message(gloox::Message::Chat, gloox::JID(to), text));
        sent = true;
    }
    void onDisconnect(gloox::ConnectionError) override {}
    bool onTLSConnect(const gloox::CertInfo& info) override { return info.status == gloox::CertOk; }

private:
    gloox::Client client;
    std::string to, text;
    bool sent = false;
};

TEST_F(ChatFixture, ASenderOfAnotherHostIsIgnored) {
    Testing::LogFileCapture log;
    start();
    server->registerAccount("bob", "localhost", "bob-chat-secret");
    // The impostor shares its user name with a possible buddy on bob's host, so only the domain
    // tells the two apart.
    server->registerAccount("alice", "other.localhost", "impostor");
    server->registerAccount("carol", "localhost", "carol-chat-secret");
    auto bob = client("bob", "bob-chat-secret", certificates.caFile());
    ASSERT_TRUE(settles([&] { return bob->isLoggedIn(); })) << server->log();
    OtherHostSender impostor("alice@other.localhost/x", "impostor", server->port(), certificates.caFile(),
                             "bob@localhost", "I am your buddy alice");
    ASSERT_TRUE(impostor.run());
    // A message of a user of the chat server's own host, sent after it, arrives; the other did not.
    OtherHostSender carol("carol@localhost/x", "carol-chat-secret", server->port(), certificates.caFile(),
                          "bob@localhost", "from carol");
    ASSERT_TRUE(carol.run());
    ASSERT_TRUE(settles([&] { return bob->windows().windowOf("carol") != nullptr; }));
    EXPECT_EQ(bob->windows().windowOf("alice"), nullptr);
    EXPECT_EQ(bob->windows().windowCount(), 1U);
    // It did reach the client, which turned it away.
    EXPECT_NE(log.text().find("Ignored a chat message from another domain: other.localhost"),
              std::string::npos);
}

TEST_F(ChatFixture, AnUntrustedCertificateAuthorityLeavesTheClientUnconnected) {
    start();
    server->registerAccount("alice", "localhost", "alice-chat-secret");
    TestCertificates stranger("Some Other CA");
    auto alice = client("alice", "alice-chat-secret", stranger.caFile());
    // A client is also not logged in before its first attempt, so the test waits for an ended
    // attempt before checking that.
    ASSERT_TRUE(settles([&] { return alice->endedAttempts() >= 1; })) << server->log();
    EXPECT_FALSE(alice->isLoggedIn());
    // The status is a set of flags, and others may accompany this one, so the single bit is
    // tested.
    EXPECT_NE(alice->lastCertificateStatus() & gloox::CertSignerUnknown, 0) << alice->lastCertificateStatus();
}

TEST_F(ChatFixture, ACertificateForAnotherHostLeavesTheClientUnconnected) {
    start({"localhost"}, "DNS:elsewhere.example");
    server->registerAccount("alice", "localhost", "alice-chat-secret");
    auto alice = client("alice", "alice-chat-secret", certificates.caFile());
    ASSERT_TRUE(settles([&] { return alice->endedAttempts() >= 1; })) << server->log();
    EXPECT_FALSE(alice->isLoggedIn());
    EXPECT_NE(alice->lastCertificateStatus() & gloox::CertWrongPeer, 0) << alice->lastCertificateStatus();
}

TEST_F(ChatFixture, AServerWithoutTlsNeverSeesThePassword) {
    // start() would set a certificate, so the server is made here from default options. The
    // account and password are valid, which leaves the lack of TLS as the reason for staying out.
    ProsodyServer::Options options;
    server = std::make_unique<ProsodyServer>(options);
    server->registerAccount("alice", "localhost", "alice-chat-secret");
    auto alice = client("alice", "alice-chat-secret", certificates.caFile());
    ASSERT_TRUE(settles([&] { return alice->endedAttempts() >= 1; })) << server->log();
    EXPECT_FALSE(alice->isLoggedIn());
    EXPECT_EQ(alice->lastCertificateStatus(), -1); // no handshake was ever made
    // The server never saw an authentication attempt.
    EXPECT_EQ(server->log().find("Authenticated"), std::string::npos) << server->log();
}

TEST(ChatWindow, ShiftEnterStartsALineAndSendsNothing) {
    ChatWindow window("alice", "bob");
    std::vector<std::string> entered;
    QObject::connect(&window, &ChatWindow::MessageEntered,
                     [&](ChatWindow*, const QString& text) { entered.push_back(text.toStdString()); });
    window.show();
    QTest::keyClicks(window.messageBox(), "one");
    QTest::keyClick(window.messageBox(), Qt::Key_Return, Qt::ShiftModifier);
    QTest::keyClicks(window.messageBox(), "two");
    EXPECT_TRUE(entered.empty());
    EXPECT_EQ(window.messageBox()->toPlainText().toStdString(), "one\ntwo");
    QTest::keyClick(window.messageBox(), Qt::Key_Return);
    // Both lines leave as one message, with the line break inside.
    EXPECT_EQ(entered, (std::vector<std::string>{"one\ntwo"}));
    // An empty box sends nothing.
    QTest::keyClick(window.messageBox(), Qt::Key_Return);
    EXPECT_EQ(entered.size(), 1U);

    window.SetMessage("bob", "first");
    window.SetMessage("alice", "second");
    EXPECT_EQ(window.conversation()->toPlainText().toStdString(), "bob: first\nalice: second");
    EXPECT_EQ(window.windowTitle().toStdString(), "bob - Chat");
}

TEST(ChatWindow, SendingWhileNotConnectedTellsTheUserAndShowsNothing) {
    RecordingViewQuestions questions;
    Testing::TestCertificates certificates;
    // Nothing listens there: the client never logs in.
    JabberChat alice(
        nullptr, "alice", [] { return std::string("secret"); }, "localhost:1", "", 0, certificates.caFile());
    // Opens the window without a connection, so that there is a conversation to find empty after
    // the refused message.
    alice.StartChat("bob");
    ChatWindow* window = alice.windows().windowOf("bob");
    ASSERT_NE(window, nullptr);
    alice.SendChatMessage("bob", "hello?");
    EXPECT_EQ(questions.messages,
              (std::vector<std::string>{
                  "You are not currently connected to the chat server. Please try again later."}));
    EXPECT_TRUE(window->conversation()->toPlainText().isEmpty());
    EXPECT_EQ(alice.GetUsername(), "alice");
}

TEST(ChatWindow, WindowsAreMadeOnlyOnTheWindowThread) {
    ChatWindowHandler handler(nullptr, "alice", nullptr);
    std::string failure;
    // The exception is caught inside the thread, since one leaving a thread's function ends the
    // program. The text is read only after join(), so it needs no lock.
    std::thread other([&] {
        try {
            handler.chatSent("bob", "x");
        } catch (const std::exception& error) {
            failure = errorText(error);
        }
    });
    other.join();
    EXPECT_EQ(failure, "Invoke was required in ChatWindowHandler::chatSent");
    EXPECT_EQ(handler.windowCount(), 0U);
}

// Without a usable port the result is 5222, the standard XMPP client port. 99999 exceeds the
// largest port, 65535, so the colon and digits stay part of the host.
TEST(ChatServerAddress, TakesAPortAfterTheLastColon) {
    EXPECT_EQ(ChatServerAddress::parse("chat.example").port, 5222);
    EXPECT_EQ(ChatServerAddress::parse("chat.example").host, "chat.example");
    EXPECT_EQ(ChatServerAddress::parse("localhost:45222").port, 45222);
    EXPECT_EQ(ChatServerAddress::parse("localhost:45222").host, "localhost");
    EXPECT_EQ(ChatServerAddress::parse("localhost:99999").host, "localhost:99999");
    EXPECT_EQ(ChatServerAddress::parse("localhost:").port, 5222);
}

} // namespace
} // namespace Velmora::Frontend
