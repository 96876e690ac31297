#pragma once
// Loading the program's key texts into Crypto++ key objects (for the cryptography code only).

#include <cryptopp/rsa.h>
#include <string>

namespace Velmora {
namespace Cryptography {

CryptoPP::RSA::PublicKey loadPublicKey(const std::string& publicKeyText);
CryptoPP::RSA::PrivateKey loadPrivateKey(const std::string& privateKeyText);
// Base64 without line breaks of the key's DER encoding.
std::string publicKeyToText(const CryptoPP::X509PublicKey& key);
std::string privateKeyToText(const CryptoPP::PKCS8PrivateKey& key);

} // namespace Cryptography
} // namespace Velmora
