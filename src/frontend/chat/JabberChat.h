#pragma once
// JabberChat: the buddy chat's connection to the chat server over XMPP. The own user logs in as
// its unique id; a buddy is its unique id at the chat server's domain. The connection is always
// TLS with the server's certificate checked against the program's CA file and the server's name;
// without TLS, or with a certificate that fails, it stays unconnected and tries again every 30 s.
// Messages are taken only from users of the chat server's own domain. The password is asked for
// at each attempt: on a first start it comes from the central server after the window is up, and
// until then no attempt is made.
//
// The XMPP client lives on a thread of its own that connects, reads and sends; the window thread
// only queues messages to send and receives the ones that arrived, through queued calls.

#include "frontend/chat/ChatWindow.h"

#include <QObject>
#include <QString>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace Velmora::Frontend {

// "host" or "host:port" (default 5222).
struct ChatServerAddress {
    std::string host;
    int port = 5222;
    static ChatServerAddress parse(const std::string& text);
};

class JabberChat : public QObject {
    Q_OBJECT
public:
    static constexpr int RECONNECT_MS = 30000;

    // owner: the window on whose thread chat windows are made. password: read on the chat's own
    // thread before each attempt (empty: not known yet). server: CHAT_SERVER_ADDRESS. caFile: the
    // certificate authorities (the program's SSL_CERT_PEM_FILE). proxyHost empty: no proxy.
    // retryMs: the wait between attempts. Starts connecting at once.
    JabberChat(QWidget* owner, const std::string& username, std::function<std::string()> password,
               const std::string& server, const std::string& proxyHost, int proxyPort,
               const std::string& caFile, int retryMs = RECONNECT_MS);
    ~JabberChat() override;
    JabberChat(const JabberChat&) = delete;
    JabberChat& operator=(const JabberChat&) = delete;

    void StartChat(const std::string& buddy);
    void SendChatMessage(const std::string& buddy, const std::string& text);
    const std::string& GetUsername() const { return username; }
    bool isLoggedIn() const { return loggedIn.load(); }
    // The outcome of the last TLS handshake's certificate check: 0 trusted, else the library's
    // failure flags; -1 before any.
    int lastCertificateStatus() const { return certificateStatus.load(); }
    // Connection attempts made so far, and those that have ended (failed or closed).
    int connectionAttempts() const { return attempts.load(); }
    int endedAttempts() const { return ended.load(); }
    // The times an attempt was left out because the password was not known yet.
    int waitsForPassword() const { return passwordWaits.load(); }
    ChatWindowHandler& windows() { return *handler; }

private:
    class Session;
    void run();
    void received(const std::string& sender, const std::string& text);

    std::string username;
    std::function<std::string()> password;
    ChatServerAddress server;
    std::string proxyHost;
    int proxyPort;
    std::string caFile;
    int retryMs;
    std::unique_ptr<ChatWindowHandler> handler;

    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::pair<std::string, std::string>> outbox;
    bool stopping = false;
    std::atomic<bool> loggedIn{false};
    std::atomic<int> certificateStatus{-1};
    std::atomic<int> attempts{0};
    std::atomic<int> ended{0};
    std::atomic<int> passwordWaits{0};
    std::thread worker;

    friend class Session;
};

} // namespace Velmora::Frontend
