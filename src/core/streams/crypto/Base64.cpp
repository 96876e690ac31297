#include "streams/crypto/Base64.h"

#include <cryptopp/base64.h>
#include <cryptopp/filters.h>

namespace Velmora {
namespace Cryptography {

std::string base64Encode(const std::string& data) {
    std::string text;
    CryptoPP::StringSource(data, true, new CryptoPP::Base64Encoder(new CryptoPP::StringSink(text), false));
    return text;
}

bytes base64Decode(const std::string& text) {
    std::string data;
    CryptoPP::StringSource(text, true, new CryptoPP::Base64Decoder(new CryptoPP::StringSink(data)));
    return bytes(std::move(data));
}

} // namespace Cryptography
} // namespace Velmora
