/*
 * Keeps a chat connection alive on a worker thread and bridges it to the chat windows. The
 * constructor starts run(), which asks for the password, connects, then alternates between sending
 * the outbox and reading, and waits before it tries again. Session receives the client's callbacks
 * on the worker and posts messages to this object's thread. Outgoing text is shown first and then
 * put into the outbox. The mutex guards the outbox and the stopping flag, while the login state
 * and the counters are atomics readable from either thread.
 */
#include "frontend/chat/JabberChat.h"

#include "frontend/chat/ChatTls.h"
#include "frontend/views/ViewServices.h"
#include "platform/Logging.h"

#include <QMetaObject>
#include <algorithm>
#include <cctype>
#include <gloox/client.h>
#include <gloox/connectionhttpproxy.h>
#include <gloox/connectionlistener.h>
#include <gloox/connectiontcpclient.h>
#include <gloox/message.h>
#include <gloox/messagehandler.h>

namespace Velmora::Frontend {

// Splits at the last colon when one to five digits follow and make a port from 1 to 65535:
// "chat:5223" gives host "chat" and port 5223. Otherwise the whole text stays the host with the
// default port, so "chat:70000" is a host name with port 5222. The limit of five digits also keeps
// stoi from overflowing.
ChatServerAddress ChatServerAddress::parse(const std::string& text) {
    ChatServerAddress address;
    address.host = text;
    const size_t colon = text.rfind(':');
    if (colon != std::string::npos && colon + 1 < text.size() &&
        std::all_of(text.begin() + static_cast<long>(colon) + 1, text.end(),
                    [](unsigned char c) { return std::isdigit(c) != 0; }) &&
        text.size() - colon - 1 <= 5) {
        const int port = std::stoi(text.substr(colon + 1));
        if (port > 0 && port < 65536) {
            address.host = text.substr(0, colon);
            address.port = port;
        }
    }
    return address;
}

namespace {

std::string lowered(std::string text) {
    // Takes unsigned char because tolower is undefined for negative char values.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

} // namespace

// One connection's listener and message handler, on the worker thread.
class JabberChat::Session : public gloox::ConnectionListener, public gloox::MessageHandler {
public:
    explicit Session(JabberChat& chat) : chat(chat) {}

    void onConnect() override { chat.loggedIn.store(true); }
    void onDisconnect(gloox::ConnectionError error) override {
        chat.loggedIn.store(false);
        LOG_DEBUG(3, "Chat connection ended: " + std::to_string(static_cast<int>(error)));
    }
    bool onTLSConnect(const gloox::CertInfo& info) override {
        // Stored before the verdict, so lastCertificateStatus also tells why a connection was
        // refused.
        chat.certificateStatus.store(info.status);
        if (info.status != gloox::CertOk)
            LOG_WARNING("The chat server's certificate failed validation: " + std::to_string(info.status));
        // False makes the client end the connection.
        return info.status == gloox::CertOk;
    }
    // Only one-to-one chat messages with a body pass; group chat, headlines and the empty notices
    // some clients send while typing are dropped.
    void handleMessage(const gloox::Message& message, gloox::MessageSession*) override {
        if (message.subtype() != gloox::Message::Chat || message.body().empty())
            return;
        // Filed by user part: a sender of another domain must not write in a buddy's window.
        if (lowered(message.from().server()) != lowered(chat.server.host)) {
            LOG_WARNING("Ignored a chat message from another domain: " + message.from().server());
            return;
        }
        chat.received(message.from().username(), message.body());
    }

private:
    JabberChat& chat;
};

JabberChat::JabberChat(QWidget* owner, const std::string& user, std::function<std::string()> pass,
                       const std::string& address, const std::string& proxy, int proxyPortNumber,
                       const std::string& ca, int retry)
    : username(user), password(std::move(pass)), server(ChatServerAddress::parse(address)), proxyHost(proxy),
      proxyPort(proxyPortNumber), caFile(ca), retryMs(retry) {
    // Created before the worker starts, because received() uses it.
    handler = std::make_unique<ChatWindowHandler>(
        owner, QString::fromStdString(username), [this](const QString& buddy, const QString& text) {
            SendChatMessage(buddy.toStdString(), text.toStdString());
        });
    // Comes last: run() reads the members at once from the other thread.
    worker = std::thread([this] { run(); });
}

// The flag is set under the mutex so that the worker cannot miss the wake-up between checking it
// and going to sleep. The join comes before any member is destroyed, as run() uses them to its
// end. A connected worker notices the flag after its current read, which waits at most a tenth of
// a second for data.
JabberChat::~JabberChat() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
    }
    wake.notify_all();
    worker.join();
}

void JabberChat::StartChat(const std::string& buddy) {
    handler->startChat(QString::fromStdString(buddy));
}

void JabberChat::SendChatMessage(const std::string& buddy, const std::string& text) {
    // Refuses rather than queues while logged out, so the text is not shown as sent.
    if (!loggedIn.load()) {
        ViewQuestions::current().message(
            "You are not currently connected to the chat server. Please try again later.");
        return;
    }
    try {
        // Runs before the lock is taken, so window work never holds up the worker. If it throws,
        // nothing is queued.
        handler->chatSent(QString::fromStdString(buddy), QString::fromStdString(text));
        std::lock_guard<std::mutex> lock(mutex);
        outbox.emplace_back(buddy, text);
    } catch (const std::exception& error) {
        LOG_WARNING("Chat message not sent: " + errorText(error));
        ViewQuestions::current().message("The message could not be sent! Please contact support.");
    }
}

// Called on the worker. The strings are converted and copied into the queued call, which runs on
// this object's thread; that must be the chat windows' thread, or chatReceived throws.
void JabberChat::received(const std::string& sender, const std::string& text) {
    const QString from = QString::fromStdString(sender);
    const QString body = QString::fromStdString(text);
    QMetaObject::invokeMethod(
        this, [this, from, body] { handler->chatReceived(from, body); }, Qt::QueuedConnection);
}

void JabberChat::run() {
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (stopping)
                return;
        }
        // Asked outside the lock, since the callback may take its time. No callback counts the
        // same as an empty password.
        const std::string secret = password ? password() : std::string();
        if (secret.empty()) {
            passwordWaits.fetch_add(1);
            std::unique_lock<std::mutex> lock(mutex);
            // Sleeps for the retry time but wakes at once on stopping, which the top of the loop
            // then acts on.
            wake.wait_for(lock, std::chrono::milliseconds(retryMs), [this] { return stopping; });
            continue;
        }
        attempts.fetch_add(1);
        try {
            // Declared before the client so that it is destroyed after it; the client holds plain
            // pointers to it.
            Session session(*this);
            gloox::Client client(gloox::JID(username + "@" + server.host + "/corvane"), secret, server.port);
            // Without TLS on offer the client gives up instead of logging in unencrypted.
            client.setTls(gloox::TLSRequired);
            client.setCompression(false);
            client.disableRoster();
            client.registerConnectionListener(&session);
            client.registerMessageHandler(&session);
            if (!proxyHost.empty())
                client.setConnectionImpl(new gloox::ConnectionHTTPProxy(
                    &client, new gloox::ConnectionTCPClient(client.logInstance(), proxyHost, proxyPort),
                    client.logInstance(), server.host, server.port));
            // The client owns and deletes its TLS; the name checked is the chat server's.
            auto* tls = new ChatTls(&client, server.host);
            tls->init();
            tls->setCACerts({caFile});
            client.setEncryptionImpl(tls);
            // Non-blocking: the call returns after opening the connection, and the login itself
            // proceeds inside the recv calls below.
            if (client.connect(false)) {
                for (;;) {
                    std::deque<std::pair<std::string, std::string>> sending;
                    {
                        std::lock_guard<std::mutex> lock(mutex);
                        if (stopping)
                            break;
                        // Swapping empties the outbox in one step, so the lock is not held while
                        // the messages go over the network.
                        sending.swap(outbox);
                    }
                    for (const auto& [buddy, text] : sending)
                        client.send(gloox::Message(gloox::Message::Chat,
                                                   gloox::JID(buddy + "@" + server.host), text));
                    // Waits up to 100000 microseconds for data, so a newly queued message or a
                    // stop is seen about ten times a second.
                    if (client.recv(100000) != gloox::ConnNoError)
                        break;
                }
                client.disconnect();
            }
        } catch (const std::exception& error) {
            LOG_WARNING("Chat connection failed: " + errorText(error));
        }
        // Also covers an attempt ended by an exception, where onDisconnect may not have run.
        loggedIn.store(false);
        ended.fetch_add(1);
        std::unique_lock<std::mutex> lock(mutex);
        wake.wait_for(lock, std::chrono::milliseconds(retryMs), [this] { return stopping; });
        if (stopping)
            return;
    }
}

} // namespace Velmora::Frontend
