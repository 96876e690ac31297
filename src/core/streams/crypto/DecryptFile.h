#pragma once
// Decrypting a signed encrypted file (a stored chunk) into a target file while its signature is
// checked again.
//
// The target is opened first (created when missing) and held against every other Corvane stream
// until the end; a target that cannot be held fails with "Can't open file ". The plaintext goes to
// a nameless temporary file in the program's temporary folder and reaches the target only after
// the signature verified: written in place of the target's bytes, or after them when appending
// (an append that fails half-way, a full disk's for one, is cut back). A replacement's room is
// reserved before a byte of the target changes, so a disk without that room leaves the old
// content whole. The target is never
// replaced, so its mode, inode and hard links stay, and a symbolic link is followed. On a failure
// before the copy the target is as it was before the call (one the call created is removed again).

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
// The same with the signed encrypted file's bytes in memory (a chunk that arrived and was never
// written to a file).
void decryptBytes(const std::string& source, const std::string& key, const std::string& publicKey,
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
