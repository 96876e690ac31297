#include "streams/crypto/SigningKey.h"

#include "platform/Exceptions.h"
#include "streams/crypto/RSAKeys.h"

#include <atomic>
#include <cryptopp/filters.h>
#include <cryptopp/sha.h>
#include <map>
#include <mutex>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <vector>

namespace Velmora {
namespace Cryptography {

namespace {

// The keys in use are the user's own and now and then a test's: a handful at most. The cache is
// keyed by a digest of the text, so that it holds no second copy of the key text.
constexpr size_t CACHED_KEYS = 4;

std::mutex cacheLock;
std::map<std::string, std::shared_ptr<const SigningKey>>& cache() {
    static std::map<std::string, std::shared_ptr<const SigningKey>> keys;
    return keys;
}

std::string digestOf(const std::string& text) {
    std::string digest(CryptoPP::SHA256::DIGESTSIZE, '\0');
    CryptoPP::SHA256().CalculateDigest(reinterpret_cast<CryptoPP::byte*>(digest.data()),
                                       reinterpret_cast<const CryptoPP::byte*>(text.data()), text.size());
    return digest;
}

[[noreturn]] void failWithOpenSSLError(const std::string& what) {
    char message[256] = "unknown error";
    if (unsigned long code = ERR_get_error())
        ERR_error_string_n(code, message, sizeof message);
    ERR_clear_error();
    THROW_EXCEPTION(Exception(what + ": " + message));
}

std::atomic<uint64_t> nextSerial{1};

// One thread's copies of the keys it signs with, each inside a signing context prepared for
// PKCS #1 v1.5 over SHA-1 (the context holds the copy). A copy of a key that is gone is never
// asked for again and leaves when newer keys push it out, or with the thread.
class ThreadKeyCopies {
public:
    ThreadKeyCopies() = default;
    ~ThreadKeyCopies() {
        for (const Copy& copy : copies)
            EVP_PKEY_CTX_free(copy.context);
    }
    ThreadKeyCopies(const ThreadKeyCopies&) = delete;
    ThreadKeyCopies& operator=(const ThreadKeyCopies&) = delete;

    EVP_PKEY_CTX* find(uint64_t serial) const {
        for (const Copy& copy : copies)
            if (copy.serial == serial)
                return copy.context;
        return nullptr;
    }
    EVP_PKEY_CTX* add(uint64_t serial, EVP_PKEY_CTX* context) {
        if (copies.size() >= CACHED_KEYS) {
            EVP_PKEY_CTX_free(copies.front().context);
            copies.erase(copies.begin());
        }
        copies.push_back(Copy{serial, context});
        return context;
    }

private:
    struct Copy {
        uint64_t serial;
        EVP_PKEY_CTX* context;
    };
    std::vector<Copy> copies;
};

thread_local ThreadKeyCopies threadKeyCopies;

} // namespace

std::shared_ptr<const SigningKey> SigningKey::forText(const std::string& privateKeyText) {
    const std::string digest = digestOf(privateKeyText);
    {
        std::lock_guard<std::mutex> guard(cacheLock);
        auto found = cache().find(digest);
        if (found != cache().end())
            return found->second;
    }
    // Decoded outside the lock; two threads meeting a new key at once both decode it, harmlessly.
    auto decoded = std::make_shared<const SigningKey>(privateKeyText);
    std::lock_guard<std::mutex> guard(cacheLock);
    if (cache().size() >= CACHED_KEYS)
        cache().clear();
    return cache().emplace(digest, decoded).first->second;
}

SigningKey::SigningKey(const std::string& privateKeyText) : serial(nextSerial++) {
    // Crypto++ reads the text as everywhere else (and raises its own error for a text that is no
    // key); OpenSSL takes the key's canonical PKCS #8 encoding from it.
    std::string der;
    {
        CryptoPP::StringSink sink(der);
        loadPrivateKey(privateKeyText).DEREncode(sink);
    }
    const unsigned char* at = reinterpret_cast<const unsigned char*>(der.data());
    PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &at, static_cast<long>(der.size()));
    if (!info)
        failWithOpenSSLError("Couldn't read the signing key");
    key = EVP_PKCS82PKEY(info);
    PKCS8_PRIV_KEY_INFO_free(info);
    OPENSSL_cleanse(der.data(), der.size());
    if (!key)
        failWithOpenSSLError("Couldn't read the signing key");
    const int size = EVP_PKEY_get_size(key);
    if (size <= 0) {
        EVP_PKEY_free(key);
        failWithOpenSSLError("Couldn't read the signing key");
    }
    length = static_cast<size_t>(size);
}

SigningKey::~SigningKey() {
    EVP_PKEY_free(key);
}

EVP_PKEY_CTX* SigningKey::threadContext() const {
    if (EVP_PKEY_CTX* found = threadKeyCopies.find(serial))
        return found;
    // A copy has key material of its own and so blinding state of its own; the context keeps a
    // reference to it.
    EVP_PKEY* copy = EVP_PKEY_dup(key);
    if (!copy)
        failWithOpenSSLError("Couldn't start a signature");
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new(copy, nullptr);
    EVP_PKEY_free(copy);
    if (!context)
        failWithOpenSSLError("Couldn't start a signature");
    if (EVP_PKEY_sign_init(context) != 1 || EVP_PKEY_CTX_set_rsa_padding(context, RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_CTX_set_signature_md(context, EVP_sha1()) != 1) {
        EVP_PKEY_CTX_free(context);
        failWithOpenSSLError("Couldn't start a signature");
    }
    return threadKeyCopies.add(serial, context);
}

bytes SigningKey::signDigest(const unsigned char* digest, size_t digestLength) const {
    EVP_PKEY_CTX* context = threadContext();
    bytes signature(length, '\0');
    size_t size = signature.size();
    if (EVP_PKEY_sign(context, reinterpret_cast<unsigned char*>(signature.data()), &size, digest,
                      digestLength) != 1)
        failWithOpenSSLError("Couldn't sign");
    signature.resize(size);
    return signature;
}

SigningKey::Signing::Signing(std::shared_ptr<const SigningKey> signingKey) : key(std::move(signingKey)) {
    context = EVP_MD_CTX_new();
    if (!context)
        failWithOpenSSLError("Couldn't start a signature");
    if (EVP_DigestInit_ex(context, EVP_sha1(), nullptr) != 1) {
        EVP_MD_CTX_free(context);
        failWithOpenSSLError("Couldn't start a signature");
    }
}

SigningKey::Signing::~Signing() {
    EVP_MD_CTX_free(context);
}

void SigningKey::Signing::update(const char* data, size_t size) {
    // Data read after the signature was made is not part of it.
    if (!finished && size > 0 && EVP_DigestUpdate(context, data, size) != 1)
        failWithOpenSSLError("Couldn't sign");
}

bytes SigningKey::Signing::finish() {
    if (finished)
        THROW_EXCEPTION(Exception("Assertion failed."));
    finished = true;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    if (EVP_DigestFinal_ex(context, digest, &digestLength) != 1)
        failWithOpenSSLError("Couldn't sign");
    return key->signDigest(digest, digestLength);
}

} // namespace Cryptography
} // namespace Velmora
