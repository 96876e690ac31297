#pragma once
// AES over byte strings, keys from pass phrases, the phrase-protected string form and the
// encrypted form of paths. Every key the program makes is 32 bytes (AES-256); the key's length
// picks the AES variant, and a length AES does not take raises Crypto++'s error.
//
// A wrong key or damaged ciphertext ends in Crypto++'s padding error, passed on as it is.

#include "platform/FilePath.h"
#include "streams/Bytes.h"
#include "streams/FilePathEncrypted.h"

#include <string>

namespace Velmora {
namespace Cryptography {

inline constexpr unsigned int PBKDF2_ITERATIONS = 2000;
inline constexpr size_t AES_KEY_SIZE = 32;
inline constexpr size_t AES_IV_SIZE = 16;
inline constexpr size_t PHRASE_SALT_SIZE = 8;

// PBKDF2 with HMAC-SHA-256 over the phrase's UTF-8 bytes, 2000 iterations, 32 bytes. An empty
// salt fails ("Assertion failed."); one shorter than 8 bytes is accepted with a warning.
bytes generateAESKeyFromPhrase_NEW(const std::wstring& phrase, const std::string& salt);
// The older derivation, kept only to read the older string form: SHA-256 of the UTF-8 phrase.
bytes generateAESKeyFromPhrase(const std::wstring& phrase);

// CBC with a fresh random IV and PKCS #7 padding; the result is the IV followed by the ciphertext.
bytes encryptAES(const std::string& plaintext, const std::string& key);
bytes decryptAES(const std::string& ivAndCiphertext, const std::string& key);

// Base64(salt) "|" Base64(IV + ciphertext) under the key derived from the phrase and the salt.
std::string encryptString(const std::string& plaintext, const std::wstring& phrase);
// Reads that form and the older one without salt or "|".
bytes decryptString(const std::string& text, const std::wstring& phrase);

// ECB with PKCS #7 padding: deterministic, no IV.
bytes encryptAESECB(const std::string& plaintext, const std::string& key);
bytes decryptAESECB(const std::string& ciphertext, const std::string& key);

// Equal paths under one key give equal texts, so stored paths compare without decrypting.
FilePathEncrypted encryptFilePath(const FilePath& path, const std::string& key);
FilePath decryptFilePath(const std::string& encryptedText, const std::string& key);

} // namespace Cryptography
} // namespace Velmora
