/*
 * Runs a TLS client for gloox with OpenSSL working on two memory buffers instead of a socket.
 * handshake() starts a session and sends its first message; received bytes come in through
 * decrypt(), which drives the handshake until it is done and then passes plain text to the
 * handler. Whatever OpenSSL wants to send leaves through flushOutput(). The certificate check does
 * not stop the handshake: its outcome is turned into gloox status flags and reported to the
 * handler. cleanup() ends a session but keeps the context, so the object can start again.
 */
#include "frontend/chat/ChatTls.h"

#include "platform/Logging.h"

#include <gloox/tlshandler.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace Velmora::Frontend {

ChatTls::ChatTls(gloox::TLSHandler* handler, const std::string& serverName)
    : gloox::TLSBase(handler, serverName) {}

ChatTls::~ChatTls() {
    // The session goes first, with its buffers. SSL_CTX_free accepts null, so an object that was
    // never initialised can be destroyed too.
    cleanup();
    SSL_CTX_free(context);
}

// An empty list keeps the CA files set earlier, which lets start() call init() without arguments.
// The context is made once and reused by later sessions.
bool ChatTls::init(const std::string&, const std::string&, const gloox::StringList& cacerts) {
    if (!cacerts.empty())
        m_cacerts = cacerts;
    if (!context) {
        context = SSL_CTX_new(TLS_client_method());
        if (!context)
            return false;
        SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    }
    m_valid = true;
    return true;
}

void ChatTls::setCACerts(const gloox::StringList& cacerts) {
    m_cacerts = cacerts;
}

bool ChatTls::start() {
    if (!context && !init())
        return false;
    // Ends any earlier session first, so a reconnect does not leak it or inherit its state.
    cleanup();
    // A new store per connection: exactly the CA files given, never the system's.
    X509_STORE* store = X509_STORE_new();
    for (const std::string& file : m_cacerts)
        if (X509_STORE_load_file(store, file.c_str()) != 1)
            LOG_WARNING("Could not load the chat's CA file " + file);
    // The context takes over the store and frees the previous one, so the store is not freed here.
    SSL_CTX_set_cert_store(context, store);
    session = SSL_new(context);
    if (!session)
        return false;
    input = BIO_new(BIO_s_mem());
    output = BIO_new(BIO_s_mem());
    // The session now owns both buffers; input and output are only borrowed pointers from here on.
    SSL_set_bio(session, input, output);
    SSL_set_connect_state(session);
    SSL_set_tlsext_host_name(session, m_server.c_str());
    // The handshake completes whatever the check says; the listener decides on its result.
    SSL_set_verify(session, SSL_VERIFY_NONE, nullptr);
    SSL_set_hostflags(session, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    // Makes the host name part of the certificate check, so a valid certificate for another host
    // shows up as a mismatch in finishHandshake().
    SSL_set1_host(session, m_server.c_str());
    handshakeDone = false;
    return true;
}

// True means only that the handshake has begun; its result comes later through
// handleHandshakeResult.
bool ChatTls::handshake() {
    if (!start())
        return false;
    stepHandshake();
    return true;
}

void ChatTls::flushOutput() {
    char buffer[16384];
    int read = 0;
    // An empty memory buffer gives a value below 1, which ends the loop. For example, 20000
    // waiting bytes go out as 16384 and then 3616.
    while ((read = BIO_read(output, buffer, sizeof(buffer))) > 0)
        m_handler->handleEncryptedData(this, std::string(buffer, static_cast<size_t>(read)));
}

void ChatTls::stepHandshake() {
    const int result = SSL_do_handshake(session);
    // Sent before the result is looked at, because a finished step and a failed one can both leave
    // bytes for the server, such as the last handshake message or an alert.
    flushOutput();
    if (result == 1) {
        finishHandshake();
        return;
    }
    const int error = SSL_get_error(session, result);
    // Wanting more data is the normal state between two messages: the method returns and the next
    // decrypt() continues. Anything else is reported as a failed handshake.
    if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
        ERR_clear_error();
        m_certInfo = gloox::CertInfo();
        m_certInfo.status = gloox::CertInvalid;
        m_handler->handleHandshakeResult(this, false, m_certInfo);
    }
}

void ChatTls::finishHandshake() {
    // Set before the handler is called below, since encrypt() refuses data until then and the
    // handler may want to send from its callback.
    handshakeDone = true;
    m_certInfo = gloox::CertInfo();
    int status = gloox::CertOk;
    X509* peer = SSL_get1_peer_certificate(session);
    // Has to be tested first: without a certificate, OpenSSL's verify result still reads
    // X509_V_OK.
    if (!peer) {
        status = gloox::CertInvalid;
    } else {
        const long verified = SSL_get_verify_result(session);
        switch (verified) {
        case X509_V_OK:
            break;
        case X509_V_ERR_HOSTNAME_MISMATCH:
            status |= gloox::CertWrongPeer;
            break;
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
            status |= gloox::CertInvalid | gloox::CertSignerUnknown;
            break;
        case X509_V_ERR_CERT_HAS_EXPIRED:
            status |= gloox::CertInvalid | gloox::CertExpired;
            break;
        case X509_V_ERR_CERT_NOT_YET_VALID:
            status |= gloox::CertInvalid | gloox::CertNotActive;
            break;
        case X509_V_ERR_CERT_REVOKED:
            status |= gloox::CertInvalid | gloox::CertRevoked;
            break;
        default:
            status |= gloox::CertInvalid;
            break;
        }
        char name[256] = {0};
        X509_NAME_oneline(X509_get_issuer_name(peer), name, sizeof(name) - 1);
        m_certInfo.issuer = name;
        // SSL_get1_peer_certificate handed out a reference of its own, which has to be given back.
        X509_free(peer);
    }
    m_certInfo.status = status;
    m_certInfo.server = m_server;
    m_certInfo.chain = status == gloox::CertOk;
    m_certInfo.protocol = SSL_get_version(session);
    m_certInfo.cipher = SSL_get_cipher_name(session);
    m_secure = true;
    m_handler->handleHandshakeResult(this, true, m_certInfo);
}

void ChatTls::readPlaintext() {
    char buffer[16384];
    // One delivery may hold several records, so reading goes on until OpenSSL has no more plain
    // text to give.
    for (;;) {
        const int read = SSL_read(session, buffer, sizeof(buffer));
        if (read > 0) {
            m_handler->handleDecryptedData(this, std::string(buffer, static_cast<size_t>(read)));
            continue;
        }
        ERR_clear_error();
        break;
    }
    flushOutput();
}

int ChatTls::decrypt(const std::string& data) {
    if (!session)
        return 0;
    BIO_write(input, data.data(), static_cast<int>(data.size()));
    if (!handshakeDone) {
        stepHandshake();
        // Also reached when the handler called cleanup() from its callback, as that resets
        // handshakeDone. When the handshake has just finished, the code goes on, because the same
        // bytes may already carry application data.
        if (!handshakeDone)
            return static_cast<int>(data.size());
    }
    if (session)
        readPlaintext();
    return static_cast<int>(data.size());
}

// Data offered before the handshake is done is refused with false and not kept for later.
bool ChatTls::encrypt(const std::string& data) {
    if (!session || !handshakeDone)
        return false;
    if (SSL_write(session, data.data(), static_cast<int>(data.size())) <= 0) {
        ERR_clear_error();
        return false;
    }
    flushOutput();
    return true;
}

void ChatTls::cleanup() {
    if (session) {
        SSL_free(session); // frees both memory BIOs
        session = nullptr;
    }
    // These were freed with the session, so they are only cleared. The context and the CA list
    // stay for the next start().
    input = output = nullptr;
    handshakeDone = false;
    m_secure = false;
}

} // namespace Velmora::Frontend
