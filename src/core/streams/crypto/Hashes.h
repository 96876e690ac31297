#pragma once
// SHA-256 and the CRC-32 check value of files.

#include "platform/FilePath.h"
#include "streams/Bytes.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace Velmora {
namespace Cryptography {

// Writes the 32-byte SHA-256 digest of data to the start of buffer and returns 32; a buffer
// smaller than 32 bytes fails with Exception "Buffer is not large enough".
uint32_t sha256(const std::string& data, char* buffer, uint32_t bufferSize);
// Base64 of the SHA-256 digest (44 characters).
std::string hashString(const std::string& data);
// The CRC-32 (IEEE) of the file's bytes, most significant byte first. Failures are FileException
// "Cannot hash file (Crypto ex)<path>: ..." or "Cannot hash file (STD ex)<path>: ...".
bytes hashFile(const FilePath& path);
// The same check value of bytes in memory: what hashFile gives for a file holding them.
bytes hashBytes(const char* data, size_t size);

} // namespace Cryptography
} // namespace Velmora
