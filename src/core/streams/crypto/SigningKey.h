#pragma once
// The private key of the chunk signatures, decoded once and signing through OpenSSL, which makes
// the RSA PKCS #1 v1.5 signature over SHA-1 about three times as fast as Crypto++ does. The scheme
// is deterministic: the bytes equal those of Cryptography::sign for the same key and message.
//
// One decoded key is shared by every signing stream built with the same key text, on any thread:
// each Signing has its own digest state, and the key itself is only read. The private operation
// runs on a copy of the key that each signing thread keeps for itself, with its signing context
// prepared once: threads sharing one key object take turns at its blinding state, and eight
// signing threads lost about a quarter of their signatures to that wait.

#include "streams/Bytes.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

struct evp_md_ctx_st;
struct evp_pkey_st;
struct evp_pkey_ctx_st;

namespace Velmora {
namespace Cryptography {

class SigningKey {
public:
    // The decoded key of the text, decoded on its first use only. A text that does not decode as
    // a private key raises Crypto++'s decoding error, as the other users of key texts do.
    static std::shared_ptr<const SigningKey> forText(const std::string& privateKeyText);

    explicit SigningKey(const std::string& privateKeyText);
    ~SigningKey();
    SigningKey(const SigningKey&) = delete;
    SigningKey& operator=(const SigningKey&) = delete;

    // Bytes of every signature (the modulus' length).
    size_t signatureLength() const { return length; }

    // A signature over the data given to update, in pieces, made once by finish.
    class Signing {
    public:
        explicit Signing(std::shared_ptr<const SigningKey> key);
        ~Signing();
        Signing(const Signing&) = delete;
        Signing& operator=(const Signing&) = delete;

        // Data given after finish is not signed.
        void update(const char* data, size_t size);
        // Once only; a second call is an Exception "Assertion failed.".
        bytes finish();

    private:
        std::shared_ptr<const SigningKey> key;
        evp_md_ctx_st* context = nullptr;
        bool finished = false;
    };

private:
    // The calling thread's own copy of the key, with its signing context ready for a SHA-1
    // digest; made at the thread's first signature with this key.
    evp_pkey_ctx_st* threadContext() const;
    // The signature of a SHA-1 digest, through the calling thread's copy.
    bytes signDigest(const unsigned char* digest, size_t digestLength) const;

    evp_pkey_st* key = nullptr;
    size_t length = 0;
    // Tells this key's copies in the threads' caches from those of a key freed before it.
    const uint64_t serial;
};

} // namespace Cryptography
} // namespace Velmora
