#include "streams/crypto/Hashes.h"

#include "runtime/Exceptions.h"
#include "streams/crypto/Base64.h"

#include <cerrno>
#include <cryptopp/files.h>
#include <cryptopp/filters.h>
#include <cryptopp/sha.h>
#include <fcntl.h>
#include <isa-l/crc.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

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

// The CRC is computed by ISA-L, whose folding CRC keeps up with the page cache: every version is
// hashed twice when it is archived (the file and its stored form), and the hash must not be what
// limits a first backup. Its crc32_gzip_refl is the same CRC-32 (IEEE, reflected) as Crypto++'s
// CRC32 and zlib's crc32.
bytes hashFile(const FilePath& path) {
    const std::string utf8 = path.toUTF8();
    // Reading is shared with writers: the file may be in use. A folder is refused like the
    // unreadable file it is, rather than hashed as empty.
    const int descriptor = open(utf8.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat info;
    if (descriptor < 0 || fstat(descriptor, &info) != 0 || S_ISDIR(info.st_mode)) {
        const int error = descriptor < 0 ? errno : (S_ISDIR(info.st_mode) ? EISDIR : errno);
        if (descriptor >= 0)
            close(descriptor);
        THROW_EXCEPTION(FileException("Cannot hash file (Crypto ex)" + utf8 +
                                          ": FileStore: error opening file for reading: " + utf8,
                                      error));
    }
    constexpr size_t BUFFER_SIZE = 1 << 20;
    std::unique_ptr<unsigned char[]> buffer(new unsigned char[BUFFER_SIZE]);
    uint32_t crc = 0;
    for (;;) {
        const ssize_t got = read(descriptor, buffer.get(), BUFFER_SIZE);
        if (got == 0)
            break;
        if (got < 0) {
            if (errno == EINTR)
                continue;
            const int error = errno;
            close(descriptor);
            THROW_EXCEPTION(
                FileException("Cannot hash file (STD ex)" + utf8 + ": badbit set on ifstream", error));
        }
        crc = crc32_gzip_refl(crc, buffer.get(), static_cast<uint64_t>(got));
    }
    close(descriptor);
    // Stored in network order.
    bytes result(4, '\0');
    for (int i = 0; i < 4; ++i)
        result[i] = static_cast<char>(crc >> (24 - 8 * i));
    return result;
}

} // namespace Cryptography
} // namespace Velmora
