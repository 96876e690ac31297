#include "streams/crypto/Base64.h"

#include <array>
#include <cstdint>

namespace Velmora {
namespace Cryptography {

namespace {
constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
} // namespace

// Written out by hand: every path a scan records is encoded once, and the library's filter chain
// costs more than the encoding itself.
std::string base64Encode(const std::string& data) {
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

// By hand too: the archive's version rows carry two encoded checksums each, decoded on every read
// of a run's versions. As the library's decoder does, every character outside the alphabet
// (padding included) is skipped and the bits of an unfinished last byte are dropped.
bytes base64Decode(const std::string& text) {
    static constexpr auto VALUES = [] {
        std::array<int8_t, 256> values{};
        values.fill(-1);
        for (int8_t i = 0; i < 64; ++i)
            values[static_cast<unsigned char>(ALPHABET[i])] = i;
        return values;
    }();
    std::string data;
    data.reserve(text.size() / 4 * 3 + 2);
    uint32_t bits = 0;
    int count = 0;
    for (const char c : text) {
        const int8_t value = VALUES[static_cast<unsigned char>(c)];
        if (value < 0)
            continue;
        bits = (bits << 6) | static_cast<uint32_t>(value);
        count += 6;
        if (count >= 8) {
            count -= 8;
            data.push_back(static_cast<char>((bits >> count) & 0xFF));
        }
    }
    return bytes(std::move(data));
}

} // namespace Cryptography
} // namespace Velmora
