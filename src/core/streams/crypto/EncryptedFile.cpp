/*
 * Builds and parses the header of an encrypted file, and turns a plaintext stream into the
 * complete encrypted form while it is being read. The stream draws its IV and builds the header on
 * construction; read then serves the header first and hands over to readCiphertext, which encrypts
 * whole blocks in the caller's buffer and keeps odd bytes in carry and pending. When the inner
 * stream returns 0, finish adds the padded last block. The CBC state in cipher runs on from call
 * to call, so each block must be encrypted once and in stream order.
 */
#include "streams/crypto/EncryptedFile.h"

#include "platform/Conversions.h"
#include "platform/Exceptions.h"
#include "streams/crypto/AES.h"
#include "streams/crypto/RNGPool.h"

#include <algorithm>
#include <cerrno>
#include <cryptopp/aes.h>
#include <cryptopp/modes.h>
#include <cstring>

namespace Velmora {
namespace Cryptography {

namespace {

constexpr char MAGIC[2] = {'C', 'V'};
// Magic and version take 3 bytes, the user header's length 4; the reader fetches them in these two
// steps.
constexpr size_t FIXED_PREFIX = 3 + 4;

// Each byte passes through uint8_t because char may be signed: 0x80 would otherwise widen with all
// its higher bits set. The bytes 00 01 00 00 give 256.
uint32_t readUint32LE(const char* p) {
    return static_cast<uint32_t>(static_cast<uint8_t>(p[0])) |
           static_cast<uint32_t>(static_cast<uint8_t>(p[1])) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(p[2])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(p[3])) << 24;
}

} // namespace

// userHeader has to stay within MAX_USER_HEADER_SIZE, the limit the reader enforces.
bytes makeEncryptedFileHeader(const std::string& userHeader, const std::string& iv) {
    bytes header;
    header.reserve(FIXED_PREFIX + userHeader.size() + iv.size());
    header.append(MAGIC, 2);
    header.push_back(static_cast<char>(ENCRYPTED_FILE_VERSION));
    uint32_t n = static_cast<uint32_t>(userHeader.size());
    for (int i = 0; i < 4; ++i)
        header.push_back(static_cast<char>(n >> (8 * i)));
    header += userHeader;
    header += iv;
    return header;
}

// Padding is at least one byte, so a multiple of 16 grows by a whole block: 15 gives 16, 16 gives
// 32, and an empty plaintext 16.
uint64_t paddedLength(uint64_t plaintextLength) {
    return (plaintextLength / 16 + 1) * 16;
}

// The 23 is the fixed prefix (7) plus the IV (16). 100 plaintext bytes with a 10-byte user header
// make 112 + 10 + 23 = 145.
uint64_t encryptedFileSize(uint64_t plaintextLength, uint32_t userHeaderLength) {
    return paddedLength(plaintextLength) + userHeaderLength + 23;
}

EncryptedFileHeader readEncryptedFileHeader(const std::function<size_t(char*, size_t)>& readUpTo) {
    EncryptedFileHeader header;
    char prefix[FIXED_PREFIX];
    if (readUpTo(prefix, 3) < 3)
        THROW_EXCEPTION(InvalidFileFormatException("Not enough data in file for header"));
    if (prefix[0] != MAGIC[0] || prefix[1] != MAGIC[1] ||
        static_cast<uint8_t>(prefix[2]) != ENCRYPTED_FILE_VERSION)
        THROW_EXCEPTION(InvalidFileFormatException("Encrypted file header not valid"));
    if (readUpTo(prefix + 3, 4) < 4)
        THROW_EXCEPTION(InvalidFileFormatException("Not enough data in file for header"));
    uint32_t n = readUint32LE(prefix + 3);
    if (n > MAX_USER_HEADER_SIZE)
        THROW_EXCEPTION(InvalidFileFormatException("User header of " + uitos(n) +
                                                   " bytes is larger than the limit of " +
                                                   uitos(MAX_USER_HEADER_SIZE) + " bytes"));
    header.userHeader.resize(n);
    if (n > 0 && readUpTo(header.userHeader.data(), n) < n)
        THROW_EXCEPTION(InvalidFileFormatException("Not enough data in file for user header"));
    header.iv.resize(AES_IV_SIZE);
    if (readUpTo(header.iv.data(), AES_IV_SIZE) < AES_IV_SIZE)
        THROW_EXCEPTION(InvalidFileFormatException("Not enough data in file for IV"));
    header.raw.reserve(FIXED_PREFIX + n + AES_IV_SIZE);
    header.raw.append(prefix, FIXED_PREFIX);
    header.raw += header.userHeader;
    header.raw += header.iv;
    return header;
}

EncryptedFileHeader readEncryptedFileHeader(FILE* file) {
    return readEncryptedFileHeader([file](char* buffer, size_t n) {
        // A short count means either the end or an error, and only ferror tells them apart. At the
        // end the count is returned, and the parser reports a format error.
        size_t got = std::fread(buffer, 1, n, file);
        if (got < n && std::ferror(file))
            THROW_EXCEPTION(FileException("Error reported in file", errno));
        return got;
    });
}

// ---- EncryptedInputStream

struct EncryptedInputStream::Cipher {
    CryptoPP::CBC_Mode<CryptoPP::AES>::Encryption mode;
};

// inner is owned from the initializer list on, so it is freed even when a later step, such as
// setting the key, throws.
EncryptedInputStream::EncryptedInputStream(InputStream* innerStream, const std::string& key,
                                           const std::string& userHeader)
    : inner(innerStream) {
    bytes iv = getRNGPool().generateRandomBytes(AES_IV_SIZE);
    cipher = std::make_unique<Cipher>();
    cipher->mode.SetKeyWithIV(reinterpret_cast<const CryptoPP::byte*>(key.data()), key.size(),
                              reinterpret_cast<const CryptoPP::byte*>(iv.data()), iv.size());
    header = makeEncryptedFileHeader(userHeader, iv);
    totalLength = encryptedFileSize(inner->getLength(), static_cast<uint32_t>(userHeader.size()));
}

// Defined here because unique_ptr needs the complete Cipher to delete it, and the header only
// declares that type.
EncryptedInputStream::~EncryptedInputStream() = default;

// One call may span both parts: with a 33-byte header and a maximum of 20, the first call returns
// 20 header bytes, the second 13 more and 7 of ciphertext.
uint32_t EncryptedInputStream::read(char* buffer, uint32_t maximum) {
    uint32_t copied = 0;
    if (headerPosition < header.size()) {
        copied = std::min<uint32_t>(maximum, static_cast<uint32_t>(header.size()) - headerPosition);
        std::memcpy(buffer, header.data() + headerPosition, copied);
        headerPosition += copied;
        if (copied == maximum)
            return copied;
    }
    return copied + readCiphertext(buffer + copied, maximum - copied);
}

// Runs once, with pending drained and carried at most 15. With 5 bytes carried it adds 11 bytes of
// value 11; with none, a whole block of 16.
void EncryptedInputStream::finish() {
    // PKCS #7: 1 to 16 bytes, each holding the count.
    const char pad = static_cast<char>(BLOCK - carried);
    std::memset(carry + carried, pad, BLOCK - carried);
    cipher->mode.ProcessData(reinterpret_cast<CryptoPP::byte*>(pending),
                             reinterpret_cast<CryptoPP::byte*>(carry), BLOCK);
    pendingStart = 0;
    pendingEnd = BLOCK;
    carried = 0;
    finished = true;
}

uint32_t EncryptedInputStream::readCiphertext(char* out, uint32_t wanted) {
    auto* bytesOut = reinterpret_cast<CryptoPP::byte*>(out);
    uint32_t done = 0;
    while (done < wanted) {
        // Pending bytes precede anything encrypted later, so they go out before another block is
        // made, which would also overwrite them.
        if (pendingStart < pendingEnd) {
            uint32_t n = std::min(wanted - done, pendingEnd - pendingStart);
            std::memcpy(out + done, pending + pendingStart, n);
            pendingStart += n;
            done += n;
            continue;
        }
        if (finished)
            break;
        // finish only fills pending; the next round delivers as much of it as fits, and later
        // calls the rest.
        if (innerExhausted) {
            finish();
            continue;
        }
        // With room for 16 and at most 15 carried, the inner stream is asked for at least one
        // byte, so a 0 from it can only mean its end.
        if (wanted - done >= BLOCK) {
            // Whole blocks, in place: the carried bytes first, then the inner stream's bytes behind them.
            std::memcpy(out + done, carry, carried);
            uint32_t n = inner->read(out + done + carried, wanted - done - carried);
            // carry and carried are still unchanged here, so finish finds the last plaintext
            // bytes, and its block replaces their copy in out.
            if (n == 0) {
                innerExhausted = true;
                continue;
            }
            uint32_t have = carried + n;
            // CBC takes whole blocks only. With 5 carried and 30 read, 32 bytes are encrypted and
            // 3 go back to carry; below 16 in total, everything does and done stays put.
            uint32_t whole = have - have % BLOCK;
            carried = have - whole;
            std::memcpy(carry, out + done + whole, carried);
            cipher->mode.ProcessData(bytesOut + done, bytesOut + done, whole);
            done += whole;
        } else {
            // Less room than a block: make the next block in pending.
            uint32_t n = inner->read(carry + carried, BLOCK - carried);
            if (n == 0) {
                innerExhausted = true;
                continue;
            }
            carried += n;
            // After a short inner read the block stays in carry and the loop asks for the
            // remainder.
            if (carried == BLOCK) {
                cipher->mode.ProcessData(reinterpret_cast<CryptoPP::byte*>(pending),
                                         reinterpret_cast<CryptoPP::byte*>(carry), BLOCK);
                pendingStart = 0;
                pendingEnd = BLOCK;
                carried = 0;
            }
        }
    }
    return done;
}

} // namespace Cryptography
} // namespace Velmora
