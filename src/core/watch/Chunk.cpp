/*
 * Cuts stored version files into pieces, turns a piece into the encrypted and signed form kept at
 * backup locations, and checks such files when they come back. Cutting and checking rest on the
 * same arithmetic, so appendChunksOfVersion and followsChunkingRule must change together. On the
 * way out, the chunk's record travels in the encrypted file's header, under the signature. On the
 * way back, the signature is checked first, and only then is the record decoded and compared with
 * the expected chunk.
 */
#include "watch/Chunk.h"

#include "platform/Conversions.h"
#include "platform/Exceptions.h"
#include "platform/Logging.h"
#include "platform/SharedOpen.h"
#include "streams/CopyStream.h"
#include "streams/FileStreams.h"
#include "streams/MemoryStreams.h"
#include "streams/ScopedFile.h"
#include "streams/crypto/EncryptedFile.h"
#include "streams/crypto/SignedFile.h"
#include "supernode/UserKeys.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace Velmora {

Chunk::Chunk(WatchedVersionID chunkId, uint32_t chunkIndex, uint32_t chunkCount, uint32_t size)
    : id(std::move(chunkId)), chunk(chunkIndex), maxChunks(chunkCount), chunkSize(size) {}

std::string Chunk::toString() const {
    return "[ID = " + id.toString() + " chunk = " + uitos(chunk) + " maxChunks = " + uitos(maxChunks) +
           " chunkSize = " + uitos(chunkSize) + "]";
}

// Cuts by division: 5,000,000 bytes give full = 2 and a remainder of 805,696, so count is 3, with
// chunks 0 and 1 of 2,097,152 bytes and chunk 2 of 805,696. An exact multiple, such as 4,194,304
// bytes, gives two full chunks and no short one.
void Chunk::appendChunksOfVersion(const WatchedVersionID& id, uint64_t storedSize, std::vector<Chunk>& out) {
    const uint64_t full = storedSize / CHUNK_SIZE;
    const uint32_t remainder = static_cast<uint32_t>(storedSize % CHUNK_SIZE);
    const uint64_t total = full + (remainder != 0 ? 1 : 0);
    // Checked in 64 bits before the casts below, which would otherwise drop high bits and yield a
    // wrong count; nothing has been appended yet, so out is unchanged.
    if (total > UINT32_MAX)
        THROW_EXCEPTION(InvalidArgException("A stored version file of " + ui64tos(storedSize) +
                                            " bytes has too many chunks"));
    const uint32_t count = static_cast<uint32_t>(total);
    out.reserve(out.size() + count);
    for (uint32_t i = 0; i < static_cast<uint32_t>(full); ++i)
        out.emplace_back(id, i, count, CHUNK_SIZE);
    if (remainder != 0)
        out.emplace_back(id, count - 1, count, remainder);
}

std::unique_ptr<InputStream> Chunk::openEncodedStream(const FilePath& storedVersionFile,
                                                      const UserKeys& keys) const {
    return _encodeStream(std::make_unique<PartialFileInputStream>(storedVersionFile, getOffset(), chunkSize),
                         keys);
}

// Builds the chain from the inside out: the plain bytes are encrypted, and the signature wraps the
// result, so it also covers the record in the header. Each release hands the inner stream to the
// one around it, which leaves the returned pointer as the single owner.
std::unique_ptr<InputStream> Chunk::_encodeStream(std::unique_ptr<InputStream> plain,
                                                  const UserKeys& keys) const {
    auto encrypted = std::make_unique<Cryptography::EncryptedInputStream>(plain.release(), keys.getFileKey(),
                                                                          toBytes(*this));
    return std::make_unique<Cryptography::EmbdeddedSignedInputStream>(encrypted.release(),
                                                                      keys.getPrivateKey());
}

uint64_t Chunk::getEncodedSize(const UserKeys& keys) const {
    return getEncodedSize(*Cryptography::SigningKey::forText(keys.getPrivateKey()));
}

uint64_t Chunk::getEncodedSize(const Cryptography::SigningKey& key) const {
    // What _encodeStream's streams would tell, without making them (a cipher, a random IV and a
    // signature context for each chunk the chooser or the space check weighs).
    const uint64_t encrypted = Cryptography::encryptedFileSize(
        chunkSize, static_cast<uint32_t>(ValueCodec<Chunk>::toBytes(*this).size()));
    return Cryptography::signedEnvelopeLength(encrypted, key);
}

uint64_t Chunk::getEncodedSize() const {
    return getEncodedSize(getUserKeys());
}

uint64_t Chunk::maxEncodedSize(const UserKeys& keys) {
    // The record: the version record as a short field, then index, count and size.
    constexpr uint32_t longestRecord = 2 + MAX_SHORT_FIELD_LENGTH + 3 * sizeof(uint32_t);
    return Cryptography::signedEnvelopeLength(Cryptography::encryptedFileSize(CHUNK_SIZE, longestRecord),
                                              keys.getPrivateKey());
}

namespace {

struct ChunkFileHeaders {
    uint64_t dataLength = 0; // of the signed envelope: the whole encrypted file
    bytes userHeader;        // of the encrypted file: the chunk's record
};

// Reads both headers in file order, the second from where the first one stopped. The open denies
// sharing, so a handle that wrote or checked the file must be closed before this runs.
ChunkFileHeaders readChunkFileHeaders(const FilePath& path) {
    ScopedFile file(Platform::sharedOpen(path, "rb", Platform::ShareMode::DenyAll), false);
    if (!file.get())
        THROW_EXCEPTION(FileException("Couldn't open file " + path.toUTF8(), errno));
    ChunkFileHeaders headers;
    headers.dataLength = Cryptography::readSignatureHeader(file.get());
    headers.userHeader = Cryptography::readEncryptedFileHeader(file.get()).userHeader;
    return headers;
}

// The same headers from the file's leading bytes, with the same failures where they are too few.
ChunkFileHeaders parseChunkFileHeaders(const std::string& head) {
    const size_t envelope = Cryptography::signatureHeaderSize();
    if (head.size() < envelope)
        THROW_EXCEPTION(InvalidFileFormatException("Data not long enough for sig header"));
    ChunkFileHeaders headers;
    headers.dataLength = Cryptography::parseSignatureHeader(head.substr(0, envelope));
    size_t at = envelope;
    // Continues behind the envelope header, with at moving on after each read. Where head runs
    // out, the reader gets fewer bytes than it asked for: with 10 left, a request for 16 copies
    // 10.
    headers.userHeader = Cryptography::readEncryptedFileHeader([&head, &at](char* buffer, size_t n) {
                             const size_t got = std::min(n, head.size() - at);
                             std::memcpy(buffer, head.data() + at, got);
                             at += got;
                             return got;
                         }).userHeader;
    return headers;
}

void checkSignature(const Chunk& expected, Cryptography::EmbeddedSignatureVerifierOutputStream& verifier) {
    if (!verifier.verify())
        THROW_EXCEPTION(
            VerificationFailedException("Verification failed for downloaded chunk " + expected.toString()));
    verifier.close();
}

void checkHeaders(const Chunk& expected, const ChunkFileHeaders& headers) {
    const Chunk found = fromBytes<Chunk>(headers.userHeader);
    // A valid signature tells who signed the file, not which chunk it holds; a genuine file of
    // another chunk or version is refused by comparing its record.
    if (!(found == expected))
        THROW_EXCEPTION(VerificationFailedException(
            "Returned chunk (" + expected.toString() + ") was valid but the Chunk ID inside the file (" +
            found.toString() + ") didn't match the expected chunk for "));
    // The owner signed whatever record it liked; the counts and sizes that the records keep must
    // also agree with the version's size and with the bytes the file really holds.
    if (!expected.followsChunkingRule())
        THROW_EXCEPTION(VerificationFailedException("Chunk " + expected.toString() +
                                                    " doesn't follow the chunking of its version"));
    // Uses the length of the record actually found, as the encrypted size depends on it as well as
    // on chunkSize. Content of another length fails even under a valid signature.
    const uint64_t expectedLength =
        Cryptography::encryptedFileSize(expected.chunkSize, static_cast<uint32_t>(headers.userHeader.size()));
    if (headers.dataLength != expectedLength)
        THROW_EXCEPTION(VerificationFailedException("Chunk file of " + expected.toString() + " holds " +
                                                    ui64tos(headers.dataLength) + " encrypted bytes, not " +
                                                    ui64tos(expectedLength)));
}

} // namespace

// Works the numbers out again from the version's recorded deltaSize, so no file is needed. With
// deltaSize 5,000,000, chunk 2 must have maxChunks 3 and chunkSize 805,696. A version of 0 bytes
// has total 0, so no chunk passes, and a total beyond 32 bits can equal no maxChunks.
bool Chunk::followsChunkingRule() const {
    const uint64_t full = id.deltaSize / CHUNK_SIZE;
    const uint64_t remainder = id.deltaSize % CHUNK_SIZE;
    const uint64_t total = full + (remainder != 0 ? 1 : 0);
    if (maxChunks != total || chunk >= maxChunks)
        return false;
    return chunkSize == (chunk < full ? CHUNK_SIZE : remainder);
}

void Chunk::verifyDownloadedFile(const Chunk& expected,
                                 Cryptography::EmbeddedSignatureVerifierOutputStream& verifier,
                                 const FilePath& file) {
    // The order matters: checkSignature closes the verifier, so the file is complete and released
    // when readChunkFileHeaders opens it. A file with a bad signature never gets its record
    // decoded.
    checkSignature(expected, verifier);
    checkHeaders(expected, readChunkFileHeaders(file));
}

void Chunk::verifyDownloadedHead(const Chunk& expected,
                                 Cryptography::EmbeddedSignatureVerifierOutputStream& verifier,
                                 const std::string& head) {
    checkSignature(expected, verifier);
    checkHeaders(expected, parseChunkFileHeaders(head));
}

bool Chunk::verifyDownloadedFileWithOwnerKey(const FilePath& file, const UserKeys& keys) const {
    const UniqueID& owner = id.run.owner;
    std::string key;
    if (owner == keys.getUniqueID()) {
        key = keys.getPublicKey();
    } else {
        // A buddy without a known key gives false rather than an exception, which lets the caller
        // tell a chunk that can't be checked from one that failed the check.
        try {
            key = keys.getBuddyPublicKey(owner);
        } catch (InvalidArgException&) {
            LOG_DEBUG(3, "Can't auth chunk for " + owner.toString() + " as no public key found");
            return false;
        }
    }
    Cryptography::EmbeddedSignatureVerifierOutputStream verifier(new NullOutputStream(), key);
    {
        FileInputStream input(file);
        copyStream(input, verifier);
        // Closed before verifyDownloadedFile, which opens the file again without sharing to read
        // its headers.
        input.close();
    }
    verifyDownloadedFile(*this, verifier, file);
    return true;
}

bool Chunk::verifyDownloadedFileWithOwnerKey(const FilePath& file) const {
    return verifyDownloadedFileWithOwnerKey(file, getUserKeys());
}

// Uses the first chunk as the measure for the others, so an empty list or a single chunk passes.
void Chunk::verifyChunkSet(const std::list<Chunk>& chunks) {
    if (chunks.empty())
        return;
    const uint32_t expectedCount = chunks.front().maxChunks;
    const WatchedVersionID& expectedId = chunks.front().id;
    for (auto it = std::next(chunks.begin()); it != chunks.end(); ++it) {
        if (it->maxChunks != expectedCount)
            THROW_EXCEPTION(Exception("Expected " + uitos(expectedCount) + " max chunks but got " +
                                      uitos(it->maxChunks)));
        if (!(it->id == expectedId))
            THROW_EXCEPTION(
                Exception("Expected " + expectedId.toString() + " id but got " + it->id.toString()));
    }
}

// The field order and widths are part of the stored chunk files, since this record is their
// encrypted file's header; changing them here and in fromBytes would make existing files fail in
// checkHeaders.
std::string ValueCodec<Chunk>::toBytes(const Chunk& value) {
    std::string out;
    appendField(value.id, out);
    appendField(value.chunk, out);
    appendField(value.maxChunks, out);
    appendField(value.chunkSize, out);
    return out;
}

Chunk ValueCodec<Chunk>::fromBytes(std::string_view data) {
    Chunk chunk;
    size_t position = 0;
    chunk.id = readField<WatchedVersionID>(data, position);
    chunk.chunk = readField<uint32_t>(data, position);
    chunk.maxChunks = readField<uint32_t>(data, position);
    chunk.chunkSize = readField<uint32_t>(data, position);
    checkAllDataConsumed(data, position);
    return chunk;
}

} // namespace Velmora
