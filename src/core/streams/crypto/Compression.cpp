/*
 * Deflates and inflates data through Crypto++ pipelines, from string to string or from stream to
 * stream. Each call builds its own pipeline, which runs to the end while its source is being
 * constructed. Inflated output passes through a sink that enforces the caller's limit.
 */
#include "streams/crypto/Compression.h"

#include "platform/Conversions.h"
#include "platform/Exceptions.h"
#include "streams/crypto/CryptoStreamAdapters.h"

#include <cryptopp/filters.h>
#include <cryptopp/zdeflate.h>
#include <cryptopp/zinflate.h>

namespace Velmora {
namespace Cryptography {

namespace {

constexpr int DEFLATE_LEVEL = 6;
constexpr int LOG2_WINDOW_SIZE = 15;

// A string sink that refuses to grow past a limit.
class BoundedStringSink : public CryptoPP::Bufferless<CryptoPP::Sink> {
public:
    BoundedStringSink(std::string& target, size_t limit) : target(target), limit(limit) {}

    size_t Put2(const CryptoPP::byte* data, size_t length, int, bool) override {
        // Subtracting avoids an overflowing sum, and cannot wrap because target starts empty and
        // never passes limit. With a limit of 10 and 7 bytes held, 3 more fit; 4 throw before any
        // is appended.
        if (length > limit - target.size())
            THROW_EXCEPTION(InvalidArgException("Decompressed data is larger than the limit of " +
                                                ui64tos(limit) + " bytes"));
        target.append(reinterpret_cast<const char*>(data), length);
        return 0;
    }

private:
    std::string& target;
    size_t limit;
};

} // namespace

bytes compressString(const std::string& data) {
    std::string out;
    CryptoPP::StringSource(
        data, true,
        new CryptoPP::Deflator(new CryptoPP::StringSink(out), DEFLATE_LEVEL, LOG2_WINDOW_SIZE, true));
    return bytes(std::move(out));
}

bytes decompressString(const std::string& data, size_t maximumSize) {
    std::string out;
    CryptoPP::StringSource(data, true,
                           new CryptoPP::Inflator(new BoundedStringSink(out, maximumSize), false));
    return bytes(std::move(out));
}

void compressStream(InputStream& in, OutputStream& out) {
    CryptoInputStreamSource source(
        &in, new CryptoPP::Deflator(new CryptoOutputStreamSink(&out), DEFLATE_LEVEL, LOG2_WINDOW_SIZE, true));
}

} // namespace Cryptography
} // namespace Velmora
