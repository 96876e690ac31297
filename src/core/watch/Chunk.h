#pragma once
// Chunk: the identity of one piece of a stored version file. A version is cut into chunks, and the
// chunk is the unit that is encrypted, signed, sent to the backup locations, recorded and rebuilt.

#include "platform/FilePath.h"
#include "streams/ValueCodecs.h"
#include "watch/WatchedVersionID.h"

#include <compare>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace Velmora {

class InputStream;
class UserKeys;
class Version;
class WatchedFile;
namespace Cryptography {
class EmbeddedSignatureVerifierOutputStream;
class SigningKey;
} // namespace Cryptography

// Every chunk but the last of a version holds this many bytes of the stored version file.
inline constexpr uint32_t CHUNK_SIZE = 2097152;

class Chunk {
public:
    Chunk() = default;
    Chunk(WatchedVersionID id, uint32_t chunk, uint32_t maxChunks, uint32_t chunkSize);

    bool operator==(const Chunk& other) const = default;
    // Id, then chunk index, chunk count and chunk size.
    std::strong_ordering operator<=>(const Chunk& other) const = default;

    // "[ID = <id text> chunk = <index> maxChunks = <count> chunkSize = <size>]"
    std::string toString() const;

    // The chunking rule: appends, in ascending order, the chunks that cut a stored version file of
    // storedSize bytes (none for an empty file). The vector is not cleared. InvalidArgException
    // when the size needs more chunks than a 32-bit count holds.
    static void appendChunksOfVersion(const WatchedVersionID& id, uint64_t storedSize,
                                      std::vector<Chunk>& out);
    // The chunking rule applied to a version of a watched file (its FILEDATASIZE and identity),
    // appended in index order; by number, nothing is appended when there is no such version.
    static void getChunks(const WatchedFile& file, const Version& version, std::vector<Chunk>& out);
    static void getChunks(const WatchedFile& file, uint32_t version, std::vector<Chunk>& out);
    // True when the chunk is one that the chunking rule makes for its version's stored size.
    bool followsChunkingRule() const;
    // Where the chunk starts in the stored version file.
    uint64_t getOffset() const { return static_cast<uint64_t>(chunk) * CHUNK_SIZE; }

    // The chunk file as every backup location stores it: the chunk's window of the stored version
    // file, encrypted under the user's file key with the chunk's record as the encrypted file's user
    // header, inside an envelope signed with the user's private key. Nothing is read until the
    // stream is; the stream owns everything it reads through.
    std::unique_ptr<InputStream> openEncodedStream(const FilePath& storedVersionFile,
                                                   const UserKeys& keys) const;
    // The same for one of the user's own chunks, from the version's file in the local archive:
    // Exception "Not found" when the run has no watched file; the archive's error when the version
    // has no local copy.
    std::unique_ptr<InputStream> openEncodedStream(const UserKeys& keys) const;
    // The own user's stored version file that holds this chunk's bytes, looked up in the main
    // database: Exception "Not found" when the run is gone.
    FilePath getStoredVersionFile() const;
    std::unique_ptr<InputStream> openEncodedStream() const;
    // The length of that stream, from the chunk's size alone: no file is opened. A record may
    // claim up to 4 GiB, so the length is kept in 64 bits.
    uint64_t getEncodedSize(const UserKeys& keys) const;
    uint64_t getEncodedSize() const;
    // With the key the private key text decodes to: for a caller that weighs many chunks, which
    // would otherwise find the key of the same text again for each.
    uint64_t getEncodedSize(const Cryptography::SigningKey& key) const;
    // False for a chunk larger than the chunking rule ever makes one (more than CHUNK_SIZE bytes):
    // a record that claims such a size is refused, however much room there is.
    bool hasPossibleSize() const { return chunkSize <= CHUNK_SIZE; }
    // The longest chunk file under the keys: a full chunk with the longest record that the chunk
    // file's header holds. Every chunk of possible size encodes to no more.
    static uint64_t maxEncodedSize(const UserKeys& keys);
    // The encoding chain over the chunk's bytes; the result owns plain.
    std::unique_ptr<InputStream> _encodeStream(std::unique_ptr<InputStream> plain,
                                               const UserKeys& keys) const;

    // Checks a received chunk file that the caller wrote, every byte, through the verifier (built
    // with the owner's public key) into the file: the signature must check out and the record in
    // the file's header must be the expected chunk. Closes the verifier, and with it the file.
    // VerificationFailedException otherwise; a file too damaged to read its header fails with the
    // format errors of the encrypted file. The file is left for the caller in every case.
    static void verifyDownloadedFile(const Chunk& expected,
                                     Cryptography::EmbeddedSignatureVerifierOutputStream& verifier,
                                     const FilePath& file);
    // verifyDownloadedFile where the caller kept the file's leading bytes as they went through the
    // verifier (ChunkFileHead): the headers are read from them, and the file just written is not
    // opened again. The same failures.
    static void verifyDownloadedHead(const Chunk& expected,
                                     Cryptography::EmbeddedSignatureVerifierOutputStream& verifier,
                                     const std::string& head);
    // The same check of a chunk file already on disk, with the public key of the chunk's owner:
    // the user's own or a buddy's. False, with a debug line, when the owner's key is not known; a
    // file that fails the check raises as verifyDownloadedFile does.
    bool verifyDownloadedFileWithOwnerKey(const FilePath& file, const UserKeys& keys) const;
    bool verifyDownloadedFileWithOwnerKey(const FilePath& file) const;
    // Before a version is rebuilt from chunks: all of them must name the same version and the
    // same chunk count (Exception otherwise). Whether every index is present is not checked.
    static void verifyChunkSet(const std::list<Chunk>& chunks);

    WatchedVersionID id;
    uint32_t chunk = 0;     // index of the chunk in the version, from 0
    uint32_t maxChunks = 0; // number of chunks of the version
    uint32_t chunkSize = 0; // bytes in this chunk
};

// The chunk record: the version record as a short field, then index, count and size (4 bytes
// each). Decoding consumes its input exactly.
template <> struct ValueCodec<Chunk> {
    static constexpr uint32_t FIXED_SIZE = 0;
    static std::string toBytes(const Chunk& value);
    static Chunk fromBytes(std::string_view data);
};

} // namespace Velmora
