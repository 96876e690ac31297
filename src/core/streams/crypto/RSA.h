#pragma once
// The user's RSA keys and the RSA operations of the buddy handshake. Keys travel as text: Base64
// (no line breaks) of the DER encoding, X.509 SubjectPublicKeyInfo for public keys and PKCS #8
// PrivateKeyInfo for private keys. Keys are decoded again on every call; none is cached.
//
// A key text that does not decode as a key raises Crypto++'s own decoding error (except in
// verify, which turns every library error into an Exception).

#include "streams/Bytes.h"

#include <cstddef>
#include <string>

namespace Velmora {
namespace Cryptography {

inline constexpr unsigned int RSA_MODULUS_BITS = 2048;
inline constexpr unsigned int RSA_PUBLIC_EXPONENT = 17;

// A new key pair: public-key text and private-key text.
void generateKeyPair(std::string& publicKey, std::string& privateKey);

// RSA PKCS #1 v1.5 signature over SHA-1 of the whole message (256 bytes for the program's keys).
bytes sign(const std::string& privateKey, const std::string& message);
// False for a signature that does not match; a library error (for instance a key text that is no
// key) fails with Exception "Problem verifying signature:" + the library's message.
bool verify(const std::string& publicKey, const std::string& signature, const std::string& message);

// RSA-OAEP with SHA-1 and MGF1-SHA-1, empty label. At most 214 bytes of plaintext for a 2048-bit
// key, else Exception "Plain text is too long for RSA encryption!".
bytes encryptRSA(const std::string& plaintext, const std::string& publicKey);
// Exception "Couldn't decrypt" for anything that is not a valid coding under the key.
bytes decryptRSA(const std::string& ciphertext, const std::string& privateKey);

// Buffer forms of the two above: _encryptRSA returns a buffer allocated with new[] that the
// caller frees with delete[].
char* _encryptRSA(const char* plaintext, size_t length, const std::string& publicKey,
                  size_t& ciphertextLength);
bytes _decryptRSA(const char* ciphertext, size_t length, const std::string& privateKey);

} // namespace Cryptography
} // namespace Velmora
