#pragma once
// The chat connection's TLS, on OpenSSL: the library's own GnuTLS client loses a CA list given
// before a reconnection and never frees its credentials (a few MB per attempt), so the chat
// client brings its own. The server's certificate is checked against the given CA files and the
// chat server's host name; the result goes to the connection listener, which ends the connection
// unless it is trusted. Used on the chat client's thread only.

#include <gloox/tlsbase.h>
#include <string>

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;
typedef struct bio_st BIO;

namespace Velmora::Frontend {

class ChatTls : public gloox::TLSBase {
public:
    ChatTls(gloox::TLSHandler* handler, const std::string& serverName);
    ~ChatTls() override;
    ChatTls(const ChatTls&) = delete;
    ChatTls& operator=(const ChatTls&) = delete;

    // An empty list keeps the CA files already given.
    bool init(const std::string& clientKey = gloox::EmptyString,
              const std::string& clientCerts = gloox::EmptyString,
              const gloox::StringList& cacerts = gloox::StringList()) override;
    bool encrypt(const std::string& data) override;
    int decrypt(const std::string& data) override;
    void cleanup() override;
    bool handshake() override;
    void setCACerts(const gloox::StringList& cacerts) override;
    void setClientCert(const std::string&, const std::string&) override {}

private:
    bool start();
    void stepHandshake();
    void flushOutput();
    void readPlaintext();
    void finishHandshake();

    SSL_CTX* context = nullptr;
    SSL* session = nullptr;
    BIO* input = nullptr;  // owned by the session
    BIO* output = nullptr; // owned by the session
    bool handshakeDone = false;
};

} // namespace Velmora::Frontend
