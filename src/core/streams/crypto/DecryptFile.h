#pragma once
// Decrypting a signed encrypted file (a stored chunk) into a target file while its signature is
// checked again.
//
// The plaintext is written to a hidden temporary file beside the target and reaches the target
// only after the signature verified: by a rename, or, when appending, by appending the temporary
// file's content (an append that fails half-way is cut back). On any failure the temporary file
// is removed and the target is as it was before the call.

#include "platform/FilePath.h"
#include "streams/Bytes.h"
#include "streams/Streams.h"

#include <functional>
#include <string>

namespace Velmora {
namespace Cryptography {

inline constexpr uint32_t DECRYPT_BLOCK_SIZE = 131072;

// userHeader, when not null, receives the encrypted file's user header. hardFlush writes the
// target through to the disk while ALLOW_HARD_FLUSHES allows it.
void decryptFile(const FilePath& source, const std::string& key, const std::string& publicKey,
                 const FilePath& target, bool append, bytes* userHeader, bool hardFlush);
// isSigned false: an encrypted file without envelope, whose ciphertext runs to the end of the
// source, and no signature is read.
void decryptFileHelper(const FilePath& source, const std::string& key, const std::string& publicKey,
                       const FilePath& target, bool append, bytes* userHeader, bool isSigned, bool hardFlush);

// The same decoding between streams (publicKey null: no envelope). The plaintext reaches out
// while it is decrypted, so out holds unverified data until this returns normally.
void decryptStream(InputStream& source, const std::string& key, const std::string* publicKey,
                   OutputStream& out, bytes* userHeader);

} // namespace Cryptography
} // namespace Velmora
