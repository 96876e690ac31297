#include "streams/crypto/Base64.h"

#include <cryptopp/base64.h>
#include <cryptopp/filters.h>
#include <cstdint>

namespace Velmora {
namespace Cryptography {

// Written out by hand: every path a scan records is encoded once, and the library's filter chain
// costs more than the encoding itself.
std::string base64Encode(const std::string& data) {
    static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const auto* in = reinterpret_cast<const unsigned char*>(data.data());
    const size_t whole = data.size() / 3;
    const size_t rest = data.size() % 3;
    std::string text((whole + (rest ? 1 : 0)) * 4, '=');
    char* out = text.data();
    for (size_t i = 0; i < whole; ++i, in += 3) {
        const uint32_t group = (uint32_t{in[0]} << 16) | (uint32_t{in[1]} << 8) | in[2];
        *out++ = ALPHABET[group >> 18];
        *out++ = ALPHABET[(group >> 12) & 0x3F];
        *out++ = ALPHABET[(group >> 6) & 0x3F];
        *out++ = ALPHABET[group & 0x3F];
    }
    if (rest) {
        const uint32_t group = (uint32_t{in[0]} << 16) | (rest == 2 ? uint32_t{in[1]} << 8 : 0);
        *out++ = ALPHABET[group >> 18];
        *out++ = ALPHABET[(group >> 12) & 0x3F];
        if (rest == 2)
            *out = ALPHABET[(group >> 6) & 0x3F];
    }
    return text;
}

bytes base64Decode(const std::string& text) {
    std::string data;
    CryptoPP::StringSource(text, true, new CryptoPP::Base64Decoder(new CryptoPP::StringSink(data)));
    return bytes(std::move(data));
}

} // namespace Cryptography
} // namespace Velmora
