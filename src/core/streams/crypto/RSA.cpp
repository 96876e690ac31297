/*
 * Turns key texts into Crypto++ key objects and back, and signs, verifies, encrypts and decrypts
 * with them. Those four operations take their key as text and load it at the start of the call, so
 * callers hold no key object; each thread keeps the last public key it decoded. Work that needs
 * randomness checks a generator out of the shared pool until the call ends. The string forms of
 * encryption and decryption go through the buffer forms, which check lengths before the library
 * sees the data.
 */
#include "streams/crypto/RSA.h"

#include "platform/Exceptions.h"
#include "platform/Logging.h"
#include "streams/crypto/RNGPool.h"
#include "streams/crypto/RSAKeys.h"

#include <algorithm>
#include <cryptopp/base64.h>
#include <cryptopp/filters.h>
#include <cryptopp/osrng.h>
#include <cryptopp/queue.h>
#include <cryptopp/rsa.h>
#include <cryptopp/sha.h>
#include <cstring>
#include <memory>
#include <mutex>

namespace Velmora {
namespace Cryptography {

namespace {

using Signer = CryptoPP::RSASS<CryptoPP::PKCS1v15, CryptoPP::SHA1>::Signer;
using Verifier = CryptoPP::RSASS<CryptoPP::PKCS1v15, CryptoPP::SHA1>::Verifier;

const CryptoPP::byte* asBytes(const char* data) {
    return reinterpret_cast<const CryptoPP::byte*>(data);
}

// The constructor argument true pumps the whole text through at once, so the queue is full when
// the temporary source dies. The source owns the decoder and the decoder owns the redirector,
// which merely refers to the queue. The decoder skips characters outside the Base64 alphabet, so a
// damaged text shows up later, in BERDecode.
CryptoPP::ByteQueue decodeKeyText(const std::string& text) {
    CryptoPP::ByteQueue queue;
    CryptoPP::StringSource(text, true, new CryptoPP::Base64Decoder(new CryptoPP::Redirector(queue)));
    return queue;
}

std::string withoutLineBreaks(std::string text) {
    text.erase(std::remove_if(text.begin(), text.end(), [](char c) { return c == '\r' || c == '\n'; }),
               text.end());
    return text;
}

template <class Key> std::string encodeKey(const Key& key) {
    std::string text;
    CryptoPP::Base64Encoder encoder(new CryptoPP::StringSink(text), true, 72);
    key.DEREncode(encoder);
    // Flushes the last incomplete group and its padding; without it the end of the key would be
    // missing from the text.
    encoder.MessageEnd();
    return withoutLineBreaks(std::move(text));
}

} // namespace

CryptoPP::RSA::PublicKey loadPublicKey(const std::string& publicKeyText) {
    // A restore checks thousands of chunks against the same key, one after another on a thread:
    // decoding it once per chunk cost the download work a twentieth of its time.
    thread_local std::string lastText;
    thread_local CryptoPP::RSA::PublicKey lastKey;
    // An empty lastText means nothing is decoded yet, so an empty key text always goes to the
    // decoder and fails there instead of returning the blank lastKey.
    if (lastText.empty() || publicKeyText != lastText) {
        CryptoPP::ByteQueue queue = decodeKeyText(publicKeyText);
        // Decoded into a local and stored only on success, with the text last: a decoding error
        // leaves the cached key and its text still matching.
        CryptoPP::RSA::PublicKey key;
        key.BERDecode(queue);
        lastKey = key;
        lastText = publicKeyText;
    }
    return lastKey;
}

CryptoPP::RSA::PrivateKey loadPrivateKey(const std::string& privateKeyText) {
    CryptoPP::ByteQueue queue = decodeKeyText(privateKeyText);
    CryptoPP::RSA::PrivateKey key;
    key.BERDecode(queue);
    return key;
}

std::string publicKeyToText(const CryptoPP::X509PublicKey& key) {
    return encodeKey(key);
}
std::string privateKeyToText(const CryptoPP::PKCS8PrivateKey& key) {
    return encodeKey(key);
}

void generateKeyPair(std::string& publicKey, std::string& privateKey) {
    // Cleared first, so that a failure while generating leaves both empty rather than holding an
    // earlier pair.
    publicKey.clear();
    privateKey.clear();
    RNGPool::Checkout generator(getRNGPool());
    // This constructor generates the key pair. The decryptor is only a carrier: the key itself is
    // not bound to OAEP, and sign uses it with PKCS #1 v1.5.
    CryptoPP::RSAES_OAEP_SHA_Decryptor decryptor(*generator, RSA_MODULUS_BITS, RSA_PUBLIC_EXPONENT);
    privateKey = privateKeyToText(decryptor.GetKey());
    CryptoPP::RSA::PublicKey derived;
    // Takes just the modulus and the public exponent from the private key.
    derived.AssignFrom(decryptor.GetKey());
    publicKey = publicKeyToText(derived);
}

bytes sign(const std::string& privateKey, const std::string& message) {
    RNGPool::Checkout generator(getRNGPool());
    Signer signer(loadPrivateKey(privateKey));
    bytes signature(signer.MaxSignatureLength(), '\0');
    size_t length = signer.SignMessage(*generator, asBytes(message.data()), message.size(),
                                       reinterpret_cast<CryptoPP::byte*>(signature.data()));
    signature.resize(length);
    return signature;
}

bool verify(const std::string& publicKey, const std::string& signature, const std::string& message) {
    LOG_DEBUG(5, "Verifying message");
    try {
        Verifier verifier(loadPublicKey(publicKey));
        // A PKCS #1 signature is exactly as long as the modulus; no other length is one.
        if (signature.size() != verifier.SignatureLength())
            return false;
        return verifier.VerifyMessage(asBytes(message.data()), message.size(), asBytes(signature.data()),
                                      signature.size());
    } catch (CryptoPP::Exception& e) {
        THROW_EXCEPTION(Exception(std::string("Problem verifying signature:") + e.what()));
    }
}

namespace {

// Crypto++ makes the OAEP padding's one shared object on its first use, and another thread's reads
// of it are not ordered after that making: two connections encrypting their first requests at once
// race on it. Making it once here orders every use after the making.
std::once_flag sharedPaddingMade;

// The flag is one for all instantiations, so encryptor and decryptor share it. Threads arriving
// during the first call wait for it to end, and if that call throws, the next one tries again.
template <class Scheme> void makeSharedPaddingOnce(const Scheme& scheme) {
    std::call_once(sharedPaddingMade, [&] { (void)scheme.FixedMaxPlaintextLength(); });
}

} // namespace

char* _encryptRSA(const char* plaintext, size_t length, const std::string& publicKey,
                  size_t& ciphertextLength) {
    RNGPool::Checkout generator(getRNGPool());
    CryptoPP::RSAES_OAEP_SHA_Encryptor encryptor(loadPublicKey(publicKey));
    makeSharedPaddingOnce(encryptor);
    // OAEP with SHA-1 costs two 20-byte digests and 2 bytes: 256 - 40 - 2 = 214 for a 2048-bit
    // key, so 214 bytes pass and 215 throw, with ciphertextLength still untouched.
    if (length > encryptor.FixedMaxPlaintextLength())
        THROW_EXCEPTION(Exception("Plain text is too long for RSA encryption!"));
    ciphertextLength = encryptor.CiphertextLength(length);
    // Held by a unique_ptr until the end, so a throw from Encrypt frees the buffer; release then
    // hands it to the caller.
    std::unique_ptr<char[]> ciphertext(new char[ciphertextLength]);
    encryptor.Encrypt(*generator, asBytes(plaintext), length,
                      reinterpret_cast<CryptoPP::byte*>(ciphertext.get()));
    return ciphertext.release();
}

bytes _decryptRSA(const char* ciphertext, size_t length, const std::string& privateKey) {
    RNGPool::Checkout generator(getRNGPool());
    CryptoPP::RSAES_OAEP_SHA_Decryptor decryptor(loadPrivateKey(privateKey));
    makeSharedPaddingOnce(decryptor);
    if (length != decryptor.FixedCiphertextLength())
        THROW_EXCEPTION(Exception("Couldn't decrypt"));
    bytes plaintext(decryptor.MaxPlaintextLength(length), '\0');
    CryptoPP::DecodingResult result;
    // Only the decryption is covered: a key text that fails to decode has already left above with
    // the library's own error.
    try {
        result = decryptor.Decrypt(*generator, asBytes(ciphertext), length,
                                   reinterpret_cast<CryptoPP::byte*>(plaintext.data()));
    } catch (CryptoPP::Exception&) {
        // A ciphertext outside the key's range is no valid coding either.
        THROW_EXCEPTION(Exception("Couldn't decrypt"));
    }
    // Bad padding is reported in the result, not thrown. It gets the same message as the other
    // failures, so a caller can't tell which check refused the ciphertext.
    if (!result.isValidCoding)
        THROW_EXCEPTION(Exception("Couldn't decrypt"));
    plaintext.resize(result.messageLength);
    return plaintext;
}

bytes encryptRSA(const std::string& plaintext, const std::string& publicKey) {
    size_t length = 0;
    std::unique_ptr<char[]> ciphertext(_encryptRSA(plaintext.data(), plaintext.size(), publicKey, length));
    return bytes(ciphertext.get(), length);
}

bytes decryptRSA(const std::string& ciphertext, const std::string& privateKey) {
    return _decryptRSA(ciphertext.data(), ciphertext.size(), privateKey);
}

} // namespace Cryptography
} // namespace Velmora
