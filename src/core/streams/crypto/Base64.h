#pragma once
// Base64 of byte values that live in text (XML attributes, database columns, key texts): the
// standard alphabet with "=" padding and no line breaks. Decoding skips every character outside
// the alphabet.

#include "streams/Bytes.h"

#include <string>

namespace Velmora {
namespace Cryptography {

std::string base64Encode(const std::string& data);
bytes base64Decode(const std::string& text);

} // namespace Cryptography
} // namespace Velmora
