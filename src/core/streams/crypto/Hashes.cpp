#include "streams/crypto/Hashes.h"

#include "platform/Exceptions.h"
#include "streams/crypto/Base64.h"

#include <algorithm>
#include <cerrno>
#include <cryptopp/files.h>
#include <cryptopp/filters.h>
#include <cryptopp/sha.h>
#include <fcntl.h>
#include <isa-l/crc.h>
#include <memory>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>
#include <zlib.h>

namespace Velmora {
namespace Cryptography {

uint32_t sha256(const std::string& data, char* buffer, uint32_t bufferSize) {
    if (bufferSize < CryptoPP::SHA256::DIGESTSIZE)
        throw Exception("Buffer is not large enough");
    CryptoPP::SHA256().CalculateDigest(reinterpret_cast<CryptoPP::byte*>(buffer),
                                       reinterpret_cast<const CryptoPP::byte*>(data.data()), data.size());
    return CryptoPP::SHA256::DIGESTSIZE;
}

std::string hashString(const std::string& data) {
    char digest[CryptoPP::SHA256::DIGESTSIZE];
    sha256(data, digest, sizeof digest);
    return base64Encode(std::string(digest, sizeof digest));
}

namespace {

constexpr size_t HASH_BUFFER_SIZE = 1 << 20;
// Large files are hashed in parts, one thread each, and the parts' CRCs combined: one thread's CRC
// runs at about the speed of a copy from the page cache, which is what the file costs otherwise.
constexpr uint64_t PARALLEL_HASH_MIN_SIZE = 32u << 20;
constexpr unsigned HASH_PARTS = 4;

// The CRC of the file from its current offset to its end, read in order, and the number of bytes
// read. Returns 0 on success, or the error.
int crcOfStream(int descriptor, uint32_t& crc, uint64_t& length) {
    std::unique_ptr<unsigned char[]> buffer(new unsigned char[HASH_BUFFER_SIZE]);
    crc = 0;
    length = 0;
    for (;;) {
        const ssize_t got = read(descriptor, buffer.get(), HASH_BUFFER_SIZE);
        if (got == 0)
            return 0;
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        crc = crc32_gzip_refl(crc, buffer.get(), static_cast<uint64_t>(got));
        length += static_cast<uint64_t>(got);
    }
}

// The CRC of one byte range. Returns 0 on success, or the error (a file that shrank meanwhile
// reads short: EIO, as its CRC would be of bytes that are not there).
int crcOfRange(int descriptor, uint64_t offset, uint64_t length, uint32_t& crc) {
    std::unique_ptr<unsigned char[]> buffer(new unsigned char[HASH_BUFFER_SIZE]);
    crc = 0;
    while (length > 0) {
        const ssize_t got = pread(descriptor, buffer.get(), std::min<uint64_t>(length, HASH_BUFFER_SIZE),
                                  static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return got == 0 ? EIO : errno;
        crc = crc32_gzip_refl(crc, buffer.get(), static_cast<uint64_t>(got));
        offset += static_cast<uint64_t>(got);
        length -= static_cast<uint64_t>(got);
    }
    return 0;
}

// The file's CRC from its parts, hashed side by side, then the rest of the file (which a writer
// may have added meanwhile), read in order like any file.
int crcOfParts(int descriptor, uint64_t size, uint32_t& crc) {
    const uint64_t partSize = (size + HASH_PARTS - 1) / HASH_PARTS;
    uint64_t lengths[HASH_PARTS];
    for (unsigned i = 0; i < HASH_PARTS; ++i)
        lengths[i] = std::min(partSize, size - std::min(size, partSize * i));
    uint32_t crcs[HASH_PARTS] = {};
    int errors[HASH_PARTS] = {};
    std::vector<std::thread> threads;
    for (unsigned i = 1; i < HASH_PARTS; ++i)
        threads.emplace_back(
            [&, i] { errors[i] = crcOfRange(descriptor, partSize * i, lengths[i], crcs[i]); });
    errors[0] = crcOfRange(descriptor, 0, lengths[0], crcs[0]);
    for (std::thread& thread : threads)
        thread.join();
    crc = crcs[0];
    for (unsigned i = 0; i < HASH_PARTS; ++i) {
        if (errors[i] != 0)
            return errors[i];
        if (i > 0 && lengths[i] > 0)
            crc = static_cast<uint32_t>(crc32_combine(crc, crcs[i], static_cast<z_off_t>(lengths[i])));
    }
    if (lseek(descriptor, static_cast<off_t>(size), SEEK_SET) < 0)
        return errno;
    uint32_t rest = 0;
    uint64_t restLength = 0;
    const int error = crcOfStream(descriptor, rest, restLength);
    if (error == 0 && restLength > 0)
        crc = static_cast<uint32_t>(crc32_combine(crc, rest, static_cast<z_off_t>(restLength)));
    return error;
}

// A check value as it is stored: in network order.
bytes inNetworkOrder(uint32_t crc) {
    bytes result(4, '\0');
    for (int i = 0; i < 4; ++i)
        result[i] = static_cast<char>(crc >> (24 - 8 * i));
    return result;
}

} // namespace

// The CRC is computed by ISA-L, whose folding CRC keeps up with the page cache: every version is
// hashed twice when it is archived (the file and its stored form), and the hash must not be what
// limits a first backup. Its crc32_gzip_refl is the same CRC-32 (IEEE, reflected) as Crypto++'s
// CRC32 and zlib's crc32, whose crc32_combine joins the CRCs of a large file's parts.
bytes hashFile(const FilePath& path) {
    const std::string utf8 = path.toUTF8();
    // Reading is shared with writers: the file may be in use. Only a regular file has bytes to
    // hash: a folder is refused like the unreadable file it is rather than hashed as empty, and a
    // FIFO, socket or device is refused too. The open does not block, or a FIFO would wait for
    // ever for a writer; the descriptor blocks again for the reads.
    int descriptor;
    do {
        descriptor = open(utf8.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    } while (descriptor < 0 && errno == EINTR);
    struct stat info;
    int openError = 0;
    if (descriptor < 0 || fstat(descriptor, &info) != 0)
        openError = errno;
    else if (!S_ISREG(info.st_mode))
        openError = S_ISDIR(info.st_mode) ? EISDIR : EINVAL;
    else if (fcntl(descriptor, F_SETFL, fcntl(descriptor, F_GETFL) & ~O_NONBLOCK) != 0)
        openError = errno;
    if (openError != 0) {
        if (descriptor >= 0)
            close(descriptor);
        THROW_EXCEPTION(FileException("Cannot hash file (Crypto ex)" + utf8 +
                                          ": FileStore: error opening file for reading: " + utf8,
                                      openError));
    }
    const uint64_t size = static_cast<uint64_t>(info.st_size);
    uint32_t crc = 0;
    uint64_t length = 0;
    const int error = S_ISREG(info.st_mode) && size >= PARALLEL_HASH_MIN_SIZE
                          ? crcOfParts(descriptor, size, crc)
                          : crcOfStream(descriptor, crc, length);
    close(descriptor);
    if (error != 0)
        THROW_EXCEPTION(
            FileException("Cannot hash file (STD ex)" + utf8 + ": badbit set on ifstream", error));
    return inNetworkOrder(crc);
}

bytes hashBytes(const char* data, size_t size) {
    return inNetworkOrder(size == 0 ? 0u
                                    : crc32_gzip_refl(0, reinterpret_cast<const unsigned char*>(data),
                                                      static_cast<uint64_t>(size)));
}

} // namespace Cryptography
} // namespace Velmora
