/*
 * Connects the program's streams to the two ends of a Crypto++ pipeline. Constructing the source
 * does all the work: it reads blocks, pushes them through the attached filters and ends the
 * message. Errors therefore leave through the constructor.
 */
#include "streams/crypto/CryptoStreamAdapters.h"

#include "platform/Exceptions.h"

#include <algorithm>
#include <limits>
#include <vector>

namespace Velmora {
namespace Cryptography {

size_t CryptoOutputStreamSink::Put2(const CryptoPP::byte* data, size_t length, int, bool blocking) {
    if (!blocking)
        THROW_EXCEPTION(Exception("Assertion failed."));
    constexpr size_t MAX_PIECE = std::numeric_limits<uint32_t>::max();
    while (length > 0) {
        // The stream takes 32-bit lengths, so 5368709120 bytes go out as 4294967295 and then
        // 1073741825.
        size_t piece = std::min(length, MAX_PIECE);
        stream->write(reinterpret_cast<const char*>(data), static_cast<uint32_t>(piece));
        data += piece;
        length -= piece;
    }
    return 0;
}

CryptoInputStreamSource::CryptoInputStreamSource(InputStream* stream,
                                                 CryptoPP::BufferedTransformation* attachment)
    : CryptoPP::Source(attachment), stream(stream) {
    // This reaches PumpAll2 of this class even if a derived class overrides it, as construction is
    // still under way.
    PumpAll();
}

size_t CryptoInputStreamSource::Pump2(CryptoPP::lword&, bool) {
    THROW_EXCEPTION(InvalidArgException("Not implemented"));
}

size_t CryptoInputStreamSource::PumpMessages2(unsigned int&, bool) {
    THROW_EXCEPTION(InvalidArgException("Not implemented"));
}

bool CryptoInputStreamSource::SourceExhausted() const {
    THROW_EXCEPTION(InvalidArgException("Not implemented"));
}

size_t CryptoInputStreamSource::PumpAll2(bool) {
    std::vector<char> buffer(BLOCK_SIZE);
    for (;;) {
        uint32_t n = stream->read(buffer.data(), BLOCK_SIZE);
        if (n == 0) {
            // The -1 passes the end down the whole chain, which makes filters such as the deflator
            // release what they still hold.
            AttachedTransformation()->MessageEnd(-1, true);
            return 0;
        }
        size_t left = AttachedTransformation()->Put2(reinterpret_cast<const CryptoPP::byte*>(buffer.data()),
                                                     n, 0, true);
        // Unconsumed bytes would be overwritten by the next read, so they count as a failure.
        if (left != 0)
            THROW_EXCEPTION(Exception("Assertion failed."));
        total += n;
    }
}

} // namespace Cryptography
} // namespace Velmora
