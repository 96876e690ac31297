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

// The plaintext is read straight into the caller's buffer and encrypted there, so a chunk is
// not copied on its way through; only a partial block (under 16 bytes) and the final padded
// block wait inside the stream between reads.
class EncryptedInputStream : public InputStream {
public:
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
    static constexpr uint32_t BLOCK = 16;

    // Fills out with up to wanted ciphertext bytes; fewer only at the end.
    uint32_t readCiphertext(char* out, uint32_t wanted);
    // Pads and encrypts the last block into pending.
    void finish();

    struct Cipher;
    std::unique_ptr<Cipher> cipher;
    uint64_t totalLength;
    uint32_t headerPosition = 0;
    bytes header;
    std::unique_ptr<InputStream> inner;
    char carry[BLOCK]; // plaintext of an incomplete block, not yet encrypted
    uint32_t carried = 0;
    char pending[BLOCK]; // ciphertext made but not yet delivered
    uint32_t pendingStart = 0, pendingEnd = 0;
    bool innerExhausted = false;
    bool finished = false;
};

} // namespace Cryptography
} // namespace Velmora
