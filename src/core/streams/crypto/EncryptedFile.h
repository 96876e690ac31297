#pragma once
// The encrypted file format: a header that carries a caller's user header in clear and a random
// IV, then the AES-256-CBC ciphertext (PKCS #7 padding) of the plaintext:
//
//   "CV" 0x01 | N (u32 LE) | user header (N bytes) | IV (16) | ciphertext (P / 16 + 1) * 16
//
// There is no plaintext length and no end marker: the ciphertext runs to the end of the file or
// of the signed envelope's data. EncryptedInputStream produces the format as a stream whose exact
// length is known before anything is read.

#include "streams/Bytes.h"
#include "streams/Streams.h"

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace CryptoPP {
class StreamTransformationFilter;
}

namespace Velmora {
namespace Cryptography {

inline constexpr uint8_t ENCRYPTED_FILE_VERSION = 0x01;
// Chunk identity records are well under a kilobyte; a header that announces more than this is
// refused before anything is allocated for it.
inline constexpr uint32_t MAX_USER_HEADER_SIZE = 65536;

bytes makeEncryptedFileHeader(const std::string& userHeader, const std::string& iv);
uint64_t paddedLength(uint64_t plaintextLength);
uint64_t encryptedFileSize(uint64_t plaintextLength, uint32_t userHeaderLength);

struct EncryptedFileHeader {
    bytes raw;        // the header bytes exactly as read: 3 + 4 + N + 16
    bytes iv;         // 16 bytes
    bytes userHeader; // N bytes
};

// Reads the header from a file positioned at the magic and leaves it at the first ciphertext
// byte. Format errors are InvalidFileFormatException; a read error of the file is FileException
// "Error reported in file".
EncryptedFileHeader readEncryptedFileHeader(FILE* file);
// The same from any byte source: readUpTo fills up to n bytes and returns fewer only at the end.
EncryptedFileHeader readEncryptedFileHeader(const std::function<size_t(char*, size_t)>& readUpTo);

class EncryptedInputStream : public InputStream {
public:
    static constexpr uint32_t REFILL_SIZE = 65536;

    // inner is owned; it must deliver exactly its getLength bytes. key is 32 bytes (a length AES
    // does not take raises Crypto++'s error).
    EncryptedInputStream(InputStream* inner, const std::string& key, const std::string& userHeader);
    ~EncryptedInputStream() override;
    EncryptedInputStream(const EncryptedInputStream&) = delete;
    EncryptedInputStream& operator=(const EncryptedInputStream&) = delete;

    uint64_t getLength() const override { return totalLength; }
    uint32_t read(char* buffer, uint32_t maximum) override;
    void close() override { inner->close(); }

private:
    struct Cipher;
    std::unique_ptr<Cipher> cipher;
    std::unique_ptr<CryptoPP::StreamTransformationFilter> filter;
    uint64_t totalLength;
    uint32_t headerPosition = 0;
    bytes header;
    std::unique_ptr<InputStream> inner;
    std::vector<char> refill;
    bool innerExhausted = false;
};

} // namespace Cryptography
} // namespace Velmora
