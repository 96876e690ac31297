/*
 * Encrypts and decrypts byte strings with AES, using keys passed in or derived from a phrase. The
 * CBC functions store a random IV ahead of the ciphertext and leave padding to Crypto++'s filter;
 * the string functions build on them, adding a key derivation and Base64 text. The ECB functions
 * pad by hand and serve the path functions. Each decrypting function undoes its partner's steps in
 * reverse, so a change of layout on one side needs the same change on the other.
 */
#include "streams/crypto/AES.h"

#include "platform/Conversions.h"
#include "platform/Exceptions.h"
#include "platform/Logging.h"
#include "platform/TextConversion.h"
#include "streams/crypto/Base64.h"
#include "streams/crypto/Hashes.h"
#include "streams/crypto/RNGPool.h"

#include <algorithm>
#include <cryptopp/aes.h>
#include <cryptopp/filters.h>
#include <cryptopp/modes.h>
#include <cryptopp/pwdbased.h>
#include <cryptopp/sha.h>
#include <vector>

namespace Velmora {
namespace Cryptography {

namespace {

const CryptoPP::byte* asBytes(const std::string& data) {
    return reinterpret_cast<const CryptoPP::byte*>(data.data());
}

// The true makes the source pump all the data and end the message inside its constructor, so the
// padding is already added or checked, and out complete, when that statement ends. Each pipeline
// stage owns the one attached to it, so the bare new needs no delete.
bytes transform(CryptoPP::StreamTransformation& mode, const char* data, size_t length) {
    std::string out;
    CryptoPP::StringSource(reinterpret_cast<const CryptoPP::byte*>(data), length, true,
                           new CryptoPP::StreamTransformationFilter(mode, new CryptoPP::StringSink(out)));
    return bytes(std::move(out));
}

} // namespace

bytes generateAESKeyFromPhrase_NEW(const std::wstring& phrase, const std::string& salt) {
    if (salt.empty())
        THROW_EXCEPTION(Exception("Assertion failed."));
    if (salt.size() < PHRASE_SALT_SIZE)
        LOG_WARNING("Salt is quite small in generateAESKeyFromPhrase_NEW");
    const std::string password = Platform::toUTF8(phrase);
    bytes key(AES_KEY_SIZE, '\0');
    CryptoPP::PKCS5_PBKDF2_HMAC<CryptoPP::SHA256> pbkdf2;
    // The first 0 is a purpose byte that PBKDF2 ignores. The last 0 sets no time target, so the
    // iteration count alone fixes the work and equal inputs give equal keys.
    pbkdf2.DeriveKey(reinterpret_cast<CryptoPP::byte*>(key.data()), key.size(), 0, asBytes(password),
                     password.size(), asBytes(salt), salt.size(), PBKDF2_ITERATIONS, 0);
    return key;
}

bytes generateAESKeyFromPhrase(const std::wstring& phrase) {
    std::vector<char> buffer(512);
    uint32_t length = sha256(Platform::toUTF8(phrase), buffer.data(), static_cast<uint32_t>(buffer.size()));
    return bytes(buffer.data(), length);
}

bytes encryptAES(const std::string& plaintext, const std::string& key) {
    bytes iv = getRNGPool().generateRandomBytes(AES_IV_SIZE);
    CryptoPP::CBC_Mode<CryptoPP::AES>::Encryption mode(asBytes(key), key.size(), asBytes(iv));
    // Decryption needs the IV, so it travels in the clear: 20 plaintext bytes become 16 of IV plus
    // 32 of ciphertext, 48 in all.
    bytes out = iv;
    out += transform(mode, plaintext.data(), plaintext.size());
    return out;
}

bytes decryptAES(const std::string& ivAndCiphertext, const std::string& key) {
    if (ivAndCiphertext.size() < AES_IV_SIZE)
        THROW_EXCEPTION(Exception("Input string is not valid - should be at least " + uitos(AES_IV_SIZE) +
                                  " bytes long)"));
    CryptoPP::CBC_Mode<CryptoPP::AES>::Decryption mode(asBytes(key), key.size(), asBytes(ivAndCiphertext));
    return transform(mode, ivAndCiphertext.data() + AES_IV_SIZE, ivAndCiphertext.size() - AES_IV_SIZE);
}

std::string encryptString(const std::string& plaintext, const std::wstring& phrase) {
    bytes salt = getRNGPool().generateRandomBytes(PHRASE_SALT_SIZE);
    bytes key = generateAESKeyFromPhrase_NEW(phrase, salt);
    return base64Encode(salt) + "|" + base64Encode(encryptAES(plaintext, key));
}

bytes decryptString(const std::string& text, const std::wstring& phrase) {
    // The bar is outside the Base64 alphabet, so it cannot occur in the older form.
    if (text.find('|') == std::string::npos)
        return decryptAES(base64Decode(text), generateAESKeyFromPhrase(phrase));
    std::vector<std::string> pieces;
    tokenize(text, "|", pieces);
    if (pieces.size() != 2)
        THROW_EXCEPTION(Exception("Assertion failed."));
    bytes salt = base64Decode(pieces[0]);
    return decryptAES(base64Decode(pieces[1]), generateAESKeyFromPhrase_NEW(phrase, salt));
}

// PKCS #7 padding as the library's filter adds it, without the filter chain: a scan encrypts the
// path of every file it records.
bytes encryptAESECB(const std::string& plaintext, const std::string& key) {
    CryptoPP::ECB_Mode<CryptoPP::AES>::Encryption mode(asBytes(key), key.size());
    const size_t block = CryptoPP::AES::BLOCKSIZE;
    // Between 1 and 16, never 0: 20 bytes gain twelve bytes of value 12, while 32 bytes gain a
    // whole block of sixteen 16s. Decryption can therefore always read the count from the last
    // byte.
    const size_t padding = block - plaintext.size() % block;
    std::string out(plaintext);
    out.append(padding, static_cast<char>(padding));
    auto* data = reinterpret_cast<CryptoPP::byte*>(out.data());
    mode.ProcessData(data, data, out.size());
    return bytes(std::move(out));
}

// The padding checked and taken off as the library's filter does, with its errors, without the
// filter chain either: a new installation decrypts the path of every file it learns.
bytes decryptAESECB(const std::string& ciphertext, const std::string& key) {
    CryptoPP::ECB_Mode<CryptoPP::AES>::Decryption mode(asBytes(key), key.size());
    const size_t block = CryptoPP::AES::BLOCKSIZE;
    // Refusing empty input here also keeps the read of the last byte below within bounds.
    if (ciphertext.empty() || ciphertext.size() % block != 0)
        throw CryptoPP::InvalidCiphertext(
            "StreamTransformationFilter: ciphertext length is not a multiple of block size");
    std::string out(ciphertext);
    auto* data = reinterpret_cast<CryptoPP::byte*>(out.data());
    mode.ProcessData(data, data, out.size());
    const unsigned padding = data[out.size() - 1];
    // The range is tested first, so the scan stays inside the last block. With 32 bytes ending in
    // 12, the last twelve must all be 12, and 20 remain.
    if (padding < 1 || padding > block || std::any_of(out.end() - padding, out.end(), [padding](char c) {
            return static_cast<CryptoPP::byte>(c) != padding;
        }))
        throw CryptoPP::InvalidCiphertext("StreamTransformationFilter: invalid PKCS #7 block padding found");
    out.resize(out.size() - padding);
    return bytes(std::move(out));
}

FilePathEncrypted encryptFilePath(const FilePath& path, const std::string& key) {
    return FilePathEncrypted(base64Encode(encryptAESECB(path.toUTF8(), key)));
}

FilePath decryptFilePath(const std::string& encryptedText, const std::string& key) {
    return FilePath(decryptAESECB(base64Decode(encryptedText), key).str());
}

} // namespace Cryptography
} // namespace Velmora
