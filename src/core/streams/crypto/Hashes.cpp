#include "streams/crypto/Hashes.h"

#include "runtime/Exceptions.h"
#include "streams/crypto/Base64.h"

#include <cryptopp/crc.h>
#include <cryptopp/files.h>
#include <cryptopp/filters.h>
#include <cryptopp/sha.h>
#include <fstream>
#include <sys/stat.h>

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

bytes hashFile(const FilePath& path) {
    const std::string utf8 = path.toUTF8();
    CryptoPP::byte digest[4] = {0, 0, 0, 0};
    try {
        // Reading is shared with writers: the file may be in use. A folder opens as a stream on
        // Linux and would hash as empty; it is refused like the unreadable file it is.
        struct stat info;
        std::ifstream in(utf8, std::ios::in | std::ios::binary);
        if (!in.is_open() || (stat(utf8.c_str(), &info) == 0 && S_ISDIR(info.st_mode)))
            throw CryptoPP::FileStore::OpenErr(utf8);
        CryptoPP::CRC32 crc;
        CryptoPP::FileSource(in, true,
                             new CryptoPP::HashFilter(crc, new CryptoPP::ArraySink(digest, sizeof digest)));
        if (in.bad())
            THROW_EXCEPTION(FileException("badbit set on ifstream"));
    } catch (ThreadInterruptedException&) {
        throw;
    } catch (CryptoPP::Exception& e) {
        THROW_EXCEPTION(FileException("Cannot hash file (Crypto ex)" + utf8 + ": " + e.what()));
    } catch (ExceptionWithLine& e) {
        THROW_EXCEPTION(FileException("Cannot hash file (STD ex)" + utf8 + ": " + e.what()));
    } catch (std::exception& e) {
        THROW_EXCEPTION(FileException("Cannot hash file (STD ex)" + utf8 + ": " + e.what()));
    }
    // Crypto++ leaves the CRC value little-endian in the digest; the program stores it in
    // network order.
    uint32_t value = static_cast<uint32_t>(digest[0]) | static_cast<uint32_t>(digest[1]) << 8 |
                     static_cast<uint32_t>(digest[2]) << 16 | static_cast<uint32_t>(digest[3]) << 24;
    bytes result(4, '\0');
    for (int i = 0; i < 4; ++i)
        result[i] = static_cast<char>(value >> (24 - 8 * i));
    return result;
}

} // namespace Cryptography
} // namespace Velmora
