/*
 * Follows a stored version through its life as chunks: it is cut into pieces of at most 2 MiB,
 * each piece is encoded as an encrypted file inside a signed envelope, received through a
 * verifying stream, checked and decrypted back. The shared helpers build version records,
 * reproducible contents and the receiving side, so a test mostly varies one thing, such as the
 * record, the key, the bytes or the size. Receiving does not judge a file; verify() does that
 * afterwards, and the tests rely on this order. Other tests hold the predicted encoded size
 * against real encodings and check that the lookup of chunks in the local archive fails as
 * expected.
 */
#include "platform/Exceptions.h"
#include "streams/CopyStream.h"
#include "streams/FileStreams.h"
#include "streams/MemoryStreams.h"
#include "streams/crypto/AES.h"
#include "streams/crypto/DecryptFile.h"
#include "streams/crypto/EncryptedFile.h"
#include "streams/crypto/RSAKeys.h"
#include "streams/crypto/SignedFile.h"
#include "support/ExpectException.h"
#include "support/FixtureUserKeys.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "support/WatchedFilesDatabase.h"
#include "watch/Chunk.h"
#include "watch/ChunkFileOutput.h"
#include "watch/WatchedFile.h"

#include <cryptopp/osrng.h>
#include <cryptopp/rsa.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <list>
#include <optional>
#include <vector>

namespace Velmora {
namespace {

using Testing::FixtureUserKeys;
using Testing::messageOfThrown;
using Testing::TempDir;

constexpr uint64_t MiB = 1024 * 1024;

// Apart from the arguments the fields are fixed, so two calls with equal arguments give equal
// records. Tests that call verify() pass the real stored size, because the check derives the
// expected chunking from the version's record; the default of 0 suits those that don't.
WatchedVersionID versionOf(const std::string& owner, uint32_t version = 3, uint64_t storedSize = 0) {
    return WatchedVersionID(
        WatchedFileRun(UniqueID(owner), FilePathEncrypted("ZW5jcnlwdGVk"), TimeStamp(1234)), version,
        TimeStamp(5678), 999, bytes("\x01\x02\x03\x04"), bytes("\x05\x06\x07\x08"), storedSize);
}

// Fills the string from a xorshift generator, so the same seed gives the same bytes on every run.
// The contents hardly repeat, so a chunk read from a wrong offset shows up as a mismatch, which
// constant filler would hide.
std::string patterned(size_t size, uint32_t seed) {
    std::string data(size, '\0');
    // Unsigned arithmetic wraps, so any seed is defined, but the state must not become 0: xorshift
    // would stay there and produce nothing but zero bytes.
    uint32_t x = seed * 2654435761u + 1;
    for (char& c : data) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return data;
}

FilePath writeFile(const std::filesystem::path& path, const std::string& content) {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before its path is handed out.
    std::ofstream(path, std::ios::binary) << content;
    return FilePath(path.string());
}

std::string readAll(const std::filesystem::path& path) {
    return TempDir::read(path);
}

// Receives an encoded stream the way a buddy connection does: every byte through a verifier with
// the given public key into the file.
ChunkFileOutput receive(InputStream& encoded, const Chunk& expected, const FilePath& file,
                        const std::string& publicKey) {
    ChunkFileOutput output(std::make_unique<Cryptography::EmbeddedSignatureVerifierOutputStream>(
                               new FileOutputStream(file, false, false), publicKey),
                           expected, file);
    // The verifier has been moved into the output, so the bytes go in through output.verifier. A
    // bad signature does not surface here; the caller learns of it from verify().
    copyStream(encoded, *output.verifier);
    return output;
}

void encodeToFile(const Chunk& chunk, const FilePath& stored, const UserKeys& keys, const FilePath& target) {
    auto encoded = chunk.openEncodedStream(stored, keys);
    FileOutputStream out(target, false, false);
    copyStream(*encoded, out);
    // Closed explicitly so that the whole encoding is in the file when the caller reads it back.
    out.close();
}

TEST(ChunkFileTest, ChunkingRuleCutsTheStoredFileInto2MiBPieces) {
    struct Case {
        uint64_t size;
        std::vector<uint32_t> sizes;
    };
    // The edges are an empty file, which gives no chunk at all, and exact multiples, which give no
    // empty chunk at the end. One byte more than 2 MiB gives a full chunk and a chunk of 1 byte.
    const Case cases[] = {
        {0, {}},
        {1, {1}},
        {2 * MiB, {CHUNK_SIZE}},
        {2 * MiB + 1, {CHUNK_SIZE, 1}},
        {6 * MiB, {CHUNK_SIZE, CHUNK_SIZE, CHUNK_SIZE}},
        {5 * MiB, {CHUNK_SIZE, CHUNK_SIZE, static_cast<uint32_t>(MiB)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        std::vector<Chunk> chunks;
        Chunk::appendChunksOfVersion(versionOf("owner", 3, c.size), c.size, chunks);
        ASSERT_EQ(chunks.size(), c.sizes.size());
        // The running sum must equal each chunk's offset, which proves that the pieces join
        // without gap or overlap; at the end it must equal the file size.
        uint64_t covered = 0;
        for (uint32_t i = 0; i < chunks.size(); ++i) {
            EXPECT_EQ(chunks[i].chunk, i);
            EXPECT_EQ(chunks[i].maxChunks, c.sizes.size());
            EXPECT_EQ(chunks[i].chunkSize, c.sizes[i]);
            EXPECT_EQ(chunks[i].getOffset(), covered);
            EXPECT_EQ(chunks[i].id, versionOf("owner", 3, c.size));
            covered += chunks[i].chunkSize;
        }
        EXPECT_EQ(covered, c.size);
    }

    // Appended to, not replaced; offsets past 4 GiB are computed in 64 bits.
    std::vector<Chunk> chunks{Chunk(versionOf("owner", 1), 0, 1, 10)};
    // 4096 MiB make 2048 full chunks, numbered 0 to 2047, and the 3 bytes left over become chunk
    // 2048. Its offset is 2048 * 2 MiB = 4294967296, which would wrap to 0 in 32 bits.
    const uint64_t large = 4096 * MiB + 3;
    Chunk::appendChunksOfVersion(versionOf("owner"), large, chunks);
    ASSERT_EQ(chunks.size(), 1u + 2049u);
    EXPECT_EQ(chunks[0].id.version, 1u);
    EXPECT_EQ(chunks[2049].chunk, 2048u);
    EXPECT_EQ(chunks[2049].getOffset(), 4294967296u);
    EXPECT_EQ(chunks[2049].chunkSize, 3u);
    EXPECT_EQ(chunks[2049].maxChunks, 2049u);
}

// Sends the three chunks of a 5 MiB version through encoding, receiving, checking and decrypting,
// and rebuilds the original from them.
TEST(ChunkFileTest, EveryChunkOfAVersionDecodesBackToTheOriginalBytes) {
    TempDir dir;
    FixtureUserKeys keys;
    const std::string content = patterned(5 * MiB, 7);
    const FilePath stored = writeFile(dir.path() / "version.delta", content);

    std::vector<Chunk> chunks;
    Chunk::appendChunksOfVersion(versionOf("owner", 3, content.size()), content.size(), chunks);
    ASSERT_EQ(chunks.size(), 3u);

    // One target collects all the chunks: decryptFile is told by the true after the path to add to
    // it, so the loop has to go in chunk order.
    const FilePath restored(dir.str() + "/restored");
    for (const Chunk& chunk : chunks) {
        SCOPED_TRACE(chunk.toString());
        const FilePath received(dir.str() + "/chunk" + std::to_string(chunk.chunk));
        auto encoded = chunk.openEncodedStream(stored, keys);
        // The length the stream announces must match the prediction before a byte has been read;
        // the size of the received file confirms it afterwards.
        EXPECT_EQ(encoded->getLength(), chunk.getEncodedSize(keys));
        ChunkFileOutput output = receive(*encoded, chunk, received, keys.getPublicKey());
        output.verify();
        EXPECT_EQ(std::filesystem::file_size(received.toUTF8()), chunk.getEncodedSize(keys));

        bytes header;
        Cryptography::decryptFile(received, keys.getFileKey(), keys.getPublicKey(), restored, true, &header,
                                  false);
        // The header that decryption hands back is the serialised record, so a chunk file tells by
        // itself which chunk it holds.
        EXPECT_EQ(fromBytes<Chunk>(header), chunk);
    }
    EXPECT_TRUE(readAll(restored.toUTF8()) == content);
}

TEST(ChunkFileTest, AChunkPast4GiBOfASparseFileReadsItsOwnWindow) {
    TempDir dir;
    FixtureUserKeys keys;
    const std::filesystem::path path = dir.path() / "sparse";
    const std::string window = patterned(1000, 3);
    {
        std::ofstream out(path, std::ios::binary);
        // Seeking past the end before writing leaves a hole of 4 GiB that reads as zeros; where
        // sparse files are supported, it takes hardly any disk space.
        out.seekp(static_cast<std::streamoff>(4096 * MiB));
        out << window;
    }
    const uint64_t size = std::filesystem::file_size(path);
    std::vector<Chunk> chunks;
    Chunk::appendChunksOfVersion(versionOf("owner", 0, size), size, chunks);
    const Chunk& last = chunks.back();
    // The file is 4 GiB and 1000 bytes long, so the last chunk has number 2048 and holds just the
    // window.
    ASSERT_EQ(last.chunk, 2048u);
    ASSERT_EQ(last.chunkSize, window.size());

    const FilePath encoded(dir.str() + "/chunk"), plain(dir.str() + "/plain");
    encodeToFile(last, FilePath(path.string()), keys, encoded);
    Cryptography::decryptFile(encoded, keys.getFileKey(), keys.getPublicKey(), plain, false, nullptr, false);
    // An offset cut to 32 bits would be 0 and would read zeros from the hole, which can't equal
    // the window.
    EXPECT_TRUE(readAll(plain.toUTF8()) == window);
}

TEST(ChunkFileTest, EncodedSizeNeedsNoFileAndFollowsTheChunkSize) {
    FixtureUserKeys keys;
    // The call of getEncodedSize without keys below takes them from the installed user; without
    // this line it would throw.
    Testing::InstalledUserKeys installed(keys);
    const Chunk small(versionOf("owner"), 0, 1, 1);
    const Chunk full(versionOf("owner"), 0, 2, CHUNK_SIZE);
    // The record header, a padded ciphertext and a 2048-bit signature around the bytes.
    const uint32_t headerSize = static_cast<uint32_t>(toBytes(small).size());
    // Padding adds at least one byte: 1 byte becomes a block of 16, and a full chunk, already a
    // multiple of 16, grows by a whole block. The size comes from the record and the keys alone,
    // without a stored file.
    EXPECT_EQ(small.getEncodedSize(), 11u + 23u + headerSize + 16u + 256u);
    EXPECT_EQ(full.getEncodedSize(keys), 11u + 23u + headerSize + CHUNK_SIZE + 16u + 256u);
}

// A record may claim any 32-bit size: the encoded size of one near 4 GiB goes past 32 bits and must
// not wrap to a small number that a space check would take. What the chunking rule can make is
// bounded by a full chunk with the longest record the header holds.
TEST(ChunkFileTest, EncodedSizesOfClaimedSizesAroundFourGiBAndAroundTheChunkBoundStayWhole) {
    FixtureUserKeys keys;
    const Chunk probe(versionOf("owner"), 0, 1, 0);
    // The record's length is measured once with size 0 and used for every size in the table, so
    // the claimed size must not change the length of the record.
    const uint64_t record = toBytes(probe).size();
    const uint64_t signature = 256; // the fixture's 2048-bit key
    // Everything around the padded ciphertext: envelope header, encrypted-file header, signature.
    const uint64_t overhead = 11 + 23 + record + signature;
    // Dividing, adding one and multiplying models the padding: 15 gives 16, and 16 gives 32. The
    // argument is 64 bits wide because 0xFFFFFFFF gives exactly 2^32, which would become 0 in 32
    // bits.
    const auto expected = [&](uint64_t size) { return overhead + (size / 16 + 1) * 16; };
    const uint64_t TWO32 = uint64_t(1) << 32;
    // The largest size whose encoding still fits 32 bits: its padded ciphertext is the largest
    // multiple of 16 that leaves room for the overhead below 2^32.
    const uint32_t lastUnder = static_cast<uint32_t>((TWO32 - overhead - 17) / 16 * 16 + 15);
    struct Case {
        uint32_t size;
        bool possible;
    };
    // The sizes sit on both sides of two limits, the full chunk and the point where the encoding
    // passes 32 bits. A size of 0 counts as possible although the chunking rule makes no such
    // chunk.
    const std::vector<Case> cases = {
        {0, true},
        {1, true},
        {CHUNK_SIZE - 1, true},
        {CHUNK_SIZE, true},
        {CHUNK_SIZE + 1, false},
        {CHUNK_SIZE + 16, false},
        {0x80000000u, false},
        {lastUnder - 1, false},
        {lastUnder, false},
        {lastUnder + 1, false},
        {lastUnder + 16, false},
        {0xFFFFFFF0u, false},
        {0xFFFFFFFEu, false},
        {0xFFFFFFFFu, false},
    };
    const uint64_t bound = Chunk::maxEncodedSize(keys);
    // A full chunk with the longest record: 2 + 65535 + 12 bytes of header.
    EXPECT_EQ(bound, 11u + 23u + (2u + 65535u + 12u) + (CHUNK_SIZE + 16u) + signature);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + " bytes claimed");
        const Chunk chunk(versionOf("owner"), 0, 1, c.size);
        EXPECT_EQ(chunk.getEncodedSize(keys), expected(c.size));
        EXPECT_EQ(chunk.hasPossibleSize(), c.possible);
        if (c.possible) {
            EXPECT_LE(chunk.getEncodedSize(keys), bound);
        } else {
            // Comparing with bound would fail here: CHUNK_SIZE + 1 pads to the same length as a
            // full chunk, and bound allows for a far longer record. The encoded size alone can't
            // expose such a claim; hasPossibleSize has to.
            EXPECT_GT(chunk.getEncodedSize(keys), CHUNK_SIZE);
        }
        // A single byte decides at this limit: lastUnder ends in 15 within its block of 16, so one
        // more byte adds a whole block and carries the total to 2^32 or beyond.
        if (c.size > lastUnder) {
            EXPECT_GE(chunk.getEncodedSize(keys), TWO32);
        } else {
            EXPECT_LT(chunk.getEncodedSize(keys), TWO32);
        }
    }
}

// The size a chunk's encoding will have is told without encoding it; it must be what the real
// stream gives to the last byte, for every padding remainder, record length and key length (the
// signature is as long as the modulus: 129 bytes for a 1028-bit key).
TEST(ChunkFileTest, TheEncodedSizeIsTheLengthOfTheRealEncodingForEverySizeRecordAndKey) {
    TempDir dir;
    FixtureUserKeys fixture;
    FixtureUserKeys odd;
    {
        CryptoPP::AutoSeededRandomPool random;
        CryptoPP::RSA::PrivateKey key;
        // 1028 bits are no whole number of bytes: 128 bytes hold 1024, so the modulus needs 129. A
        // size computed by plain division by 8 would come out one byte short.
        key.GenerateRandomWithKeySize(random, 1028);
        odd.privateKey = Cryptography::privateKeyToText(key);
        CryptoPP::RSA::PublicKey derived;
        // The public half must belong to the private key just made, so it is derived from it
        // instead of being generated.
        derived.AssignFrom(key);
        odd.publicKey = Cryptography::publicKeyToText(derived);
    }
    // The sizes lie around multiples of 16, where the padding changes, and around larger powers of
    // two up to the full chunk.
    const std::vector<uint32_t> sizes{
        0, 1, 15, 16, 17, 31, 32, 255, 1000, 4095, 4096, 65535, 65536, 65537, CHUNK_SIZE - 1, CHUNK_SIZE};
    // One stored file serves all sizes, since every chunk here has number 0 and reads from the
    // start of the file.
    const FilePath stored = writeFile(dir.path() / "version", patterned(CHUNK_SIZE, 5));
    // The second record has a long path and run ID and extreme numbers, so that a size formula
    // which ignored the record's real length would fail.
    const std::vector<WatchedVersionID> records{
        versionOf("o"),
        WatchedVersionID(WatchedFileRun(UniqueID(std::string(32, 'u')),
                                        FilePathEncrypted(std::string(400, 'Q')), TimeStamp(INT64_MAX)),
                         4000000000u, TimeStamp(1), UINT64_MAX, bytes(20, '\x7f'), bytes(20, '\x01'),
                         UINT64_MAX)};
    for (const FixtureUserKeys* keys : {&fixture, &odd}) {
        for (const WatchedVersionID& record : records) {
            for (uint32_t size : sizes) {
                const Chunk chunk(record, 0, 1, size);
                SCOPED_TRACE(std::to_string(size) + " bytes, record of " +
                             std::to_string(toBytes(chunk).size()) + " bytes");
                // Copying uses the stream up, so each combination opens a new one.
                auto encoded = chunk.openEncodedStream(stored, *keys);
                std::string whole;
                MemoryOutputStream out(&whole);
                copyStream(*encoded, out);
                EXPECT_EQ(chunk.getEncodedSize(*keys), whole.size());
                EXPECT_EQ(encoded->getLength(), whole.size());
            }
        }
    }
    // With record and data equal, the difference is in the signatures alone: 256 bytes for the
    // fixture's key and 129 for the other, hence 127.
    EXPECT_EQ(Chunk(records[0], 0, 1, 0).getEncodedSize(odd) + 127u,
              Chunk(records[0], 0, 1, 0).getEncodedSize(fixture));
}

// Each block spoils one property of a received file and leaves the others intact, so that the
// message shows which check refused it.
TEST(ChunkFileTest, AReceivedFileIsRefusedUnlessItIsTheExpectedChunkSignedByItsOwner) {
    TempDir dir;
    FixtureUserKeys keys;
    const std::string content = patterned(3 * MiB, 11);
    const FilePath stored = writeFile(dir.path() / "version", content);
    std::vector<Chunk> chunks;
    Chunk::appendChunksOfVersion(versionOf("owner", 3, content.size()), content.size(), chunks);
    const FilePath file(dir.str() + "/received");

    // Chunk 1 offered where chunk 0 was asked for: valid signature, wrong record.
    {
        auto encoded = chunks[1].openEncodedStream(stored, keys);
        ChunkFileOutput output = receive(*encoded, chunks[0], file, keys.getPublicKey());
        EXPECT_EQ(messageOfThrown<VerificationFailedException>([&] { output.verify(); }),
                  "Returned chunk (" + chunks[0].toString() +
                      ") was valid but the Chunk ID inside the file (" + chunks[1].toString() +
                      ") didn't match the expected chunk for ");
    }
    // Signed with another key than the owner's.
    {
        // The file is received with the owner's public key, so a signature made with the
        // impostor's private key can't match, even though the record is the one expected.
        FixtureUserKeys impostor("owner", "other");
        auto encoded = chunks[0].openEncodedStream(stored, impostor);
        ChunkFileOutput output = receive(*encoded, chunks[0], file, keys.getPublicKey());
        EXPECT_EQ(messageOfThrown<VerificationFailedException>([&] { output.verify(); }),
                  "Verification failed for downloaded chunk " + chunks[0].toString());
    }
    // One byte of the ciphertext changed on the way.
    {
        const FilePath good(dir.str() + "/good");
        encodeToFile(chunks[0], stored, keys, good);
        std::string bytes = readAll(good.toUTF8());
        // The middle of a file of about 2 MiB lies in the ciphertext, far from the headers in
        // front and the signature behind. The exclusive or always changes the byte, whatever it
        // was.
        bytes[bytes.size() / 2] ^= 0x20;
        const FilePath damaged = writeFile(dir.path() / "damaged", bytes);
        FileInputStream in(damaged);
        ChunkFileOutput output = receive(in, chunks[0], file, keys.getPublicKey());
        EXPECT_THROW(output.verify(), VerificationFailedException);
        // A failed check doesn't delete the file; what happens to it is up to whoever called
        // verify().
        EXPECT_TRUE(std::filesystem::exists(file.toUTF8())) << "the file is left for the caller";
    }
    // Signed by the owner, but the record's counts or sizes are not those of its version, or the
    // file holds other bytes than the record says.
    {
        Chunk overstated = chunks[1];
        // The same altered record is both signed into the file and expected, so signature and
        // comparison agree, and just the chunking rule is left to refuse it.
        overstated.chunkSize = CHUNK_SIZE; // the version's last chunk holds 1 MiB
        auto encoded = overstated.openEncodedStream(stored, keys);
        ChunkFileOutput output = receive(*encoded, overstated, file, keys.getPublicKey());
        EXPECT_EQ(messageOfThrown<VerificationFailedException>([&] { output.verify(); }),
                  "Chunk " + overstated.toString() + " doesn't follow the chunking of its version");
    }
    {
        // Encodes given bytes instead of reading the stored file, which allows a valid signature
        // and a matching record around the wrong amount of data: 100 bytes under a record that
        // says 1 MiB.
        auto encoded =
            chunks[1]._encodeStream(std::make_unique<MemoryInputStream>(std::string(100, 'x')), keys);
        ChunkFileOutput output = receive(*encoded, chunks[1], file, keys.getPublicKey());
        const uint32_t header = static_cast<uint32_t>(toBytes(chunks[1]).size());
        EXPECT_EQ(messageOfThrown<VerificationFailedException>([&] { output.verify(); }),
                  "Chunk file of " + chunks[1].toString() + " holds " +
                      std::to_string(Cryptography::encryptedFileSize(100, header)) +
                      " encrypted bytes, not " +
                      std::to_string(Cryptography::encryptedFileSize(MiB, header)));
    }
    // Cut short: the signature is missing.
    {
        // Reads the file that the block with the changed byte wrote, so that block has to run
        // first.
        const FilePath good(dir.str() + "/good");
        const std::string bytes = readAll(good.toUTF8());
        const FilePath cut = writeFile(dir.path() / "cut", bytes.substr(0, bytes.size() - 100));
        FileInputStream in(cut);
        ChunkFileOutput output = receive(in, chunks[0], file, keys.getPublicKey());
        EXPECT_THROW(output.verify(), VerificationFailedException);
    }
}

// The mode is signed in the chunk file's record with the rest of the version: a list that asks for
// another mode (a location's altered record) names another chunk than the file holds, and the
// file is refused; so is a file whose record was re-signed by anyone but the owner.
TEST(ChunkFileTest, AChunkFileIsRefusedWhenTheRecordThatAskedForItWantsAnotherMode) {
    TempDir dir;
    FixtureUserKeys keys;
    const std::string content = patterned(1000, 5);
    const FilePath stored = writeFile(dir.path() / "version", content);
    WatchedVersionID id = versionOf("owner", 0, content.size());
    // Set before the version is cut, because each chunk carries a copy of the version's record and
    // the mode has to be in it when the chunk is encoded.
    id.mode = 0640;
    std::vector<Chunk> chunks;
    Chunk::appendChunksOfVersion(id, content.size(), chunks);
    ASSERT_EQ(chunks.size(), 1u);
    const FilePath file(dir.str() + "/received");
    {
        auto encoded = chunks[0].openEncodedStream(stored, keys);
        ChunkFileOutput output = receive(*encoded, chunks[0], file, keys.getPublicKey());
        // The unaltered record has to pass first; otherwise the refusals below could come from
        // something other than the mode.
        EXPECT_NO_THROW(output.verify());
    }
    // The last entry asks for no mode at all, which must differ from a recorded 0640 as much as
    // any other mode does.
    for (std::optional<uint16_t> asked : {std::optional<uint16_t>(0777), std::optional<uint16_t>(0755),
                                          std::optional<uint16_t>(0644), std::optional<uint16_t>()}) {
        Chunk altered = chunks[0];
        // Here the file is genuine and the request is altered, so the signature is valid and the
        // refusal comes from comparing the two records.
        altered.id.mode = asked;
        auto encoded = chunks[0].openEncodedStream(stored, keys);
        ChunkFileOutput output = receive(*encoded, altered, file, keys.getPublicKey());
        EXPECT_THROW(output.verify(), VerificationFailedException) << (asked ? *asked : -1);
    }
    {
        // The file itself made to say 0777 by someone without the owner's key.
        Chunk altered = chunks[0];
        // Now the file and the request agree on 0777, so the comparison finds nothing and the
        // signature alone has to refuse it.
        altered.id.mode = 0777;
        FixtureUserKeys impostor("owner", "other");
        auto encoded = altered.openEncodedStream(stored, impostor);
        ChunkFileOutput output = receive(*encoded, altered, file, keys.getPublicKey());
        EXPECT_THROW(output.verify(), VerificationFailedException);
    }
}

// What a check says of a received file: nothing when it passes, else the exception's kind and
// message.
std::string verdictOf(const std::function<void()>& check) {
    // Handlers are tried in order, so the general one stands last. The prefix keeps the kind of
    // exception in the result; two checks that fail with the same text but different types still
    // count as different.
    try {
        check();
        return "passes";
    } catch (VerificationFailedException& e) {
        return "verification: " + e.getMessage();
    } catch (InvalidFileFormatException& e) {
        return "format: " + e.getMessage();
    } catch (Exception& e) {
        return "other: " + e.getMessage();
    }
}

// The disk and cloud locations check a received file from the headers kept as its bytes went by,
// without opening it again: whatever the bytes and however they were cut into writes, that check
// must say what the check that reads the file says.
TEST(ChunkFileTest, TheCheckFromTheKeptHeadersSaysWhatTheCheckOfTheFileSays) {
    TempDir dir;
    FixtureUserKeys keys;
    FixtureUserKeys impostor("owner", "other");
    const std::string content = patterned(3 * MiB, 7);
    const FilePath stored = writeFile(dir.path() / "version", content);
    std::vector<Chunk> chunks;
    Chunk::appendChunksOfVersion(versionOf("owner", 3, content.size()), content.size(), chunks);
    ASSERT_EQ(chunks.size(), 2u);
    // Produces the complete encoding in memory, so that the cases can cut it or change single
    // bytes.
    const auto encoded = [&](const Chunk& chunk, const UserKeys& by) {
        auto stream = chunk.openEncodedStream(stored, by);
        std::string whole;
        MemoryOutputStream out(&whole);
        copyStream(*stream, out);
        return whole;
    };
    // An envelope signed by the owner around bytes that are no proper encrypted chunk file.
    const auto signedAround = [&](const std::string& data) {
        // The signature is genuine, so these cases get past the signature check and reach the
        // reading of the headers inside, which is what they are meant to test.
        Cryptography::EmbdeddedSignedInputStream stream(new MemoryInputStream(data), keys.getPrivateKey());
        std::string whole;
        MemoryOutputStream out(&whole);
        copyStream(stream, out);
        return whole;
    };
    const std::string record = toBytes(chunks[0]);
    const std::string iv(Cryptography::AES_IV_SIZE, 'v');
    const std::string header = Cryptography::makeEncryptedFileHeader(record, iv);
    std::string tooLong = header;
    // Overwrites the four bytes just before the record, which starts at offset 7, so that the
    // header claims a record longer than the limit.
    tooLong[3] = tooLong[4] = tooLong[5] = '\xff';
    tooLong[6] = 0;
    Chunk overstated = chunks[1];
    overstated.chunkSize = CHUNK_SIZE;
    const std::string good = encoded(chunks[0], keys);
    std::string flipped = good;
    flipped[flipped.size() / 2] ^= 0x20;

    struct Case {
        const char* label;
        std::string bytes;
        Chunk expected;
        bool passes;
    };
    // The passes column is held against the check that reads the file; the other check must then
    // repeat that verdict word for word.
    const std::vector<Case> cases{
        {"the expected chunk", good, chunks[0], true},
        {"the last chunk", encoded(chunks[1], keys), chunks[1], true},
        {"another chunk's file", encoded(chunks[1], keys), chunks[0], false},
        {"signed by another key", encoded(chunks[0], impostor), chunks[0], false},
        {"a byte changed", flipped, chunks[0], false},
        {"a record off the version's chunking", encoded(overstated, keys), overstated, false},
        {"signature cut off", good.substr(0, good.size() - 100), chunks[0], false},
        {"cut inside the envelope's header", good.substr(0, 5), chunks[0], false},
        {"nothing at all", std::string(), chunks[0], false},
        {"no encrypted file inside", signedAround("XY"), chunks[0], false},
        {"a wrong magic", signedAround("XY" + header.substr(2)), chunks[0], false},
        {"a record longer than the limit", signedAround(tooLong), chunks[0], false},
        {"cut inside the record", signedAround(header.substr(0, 7 + record.size() / 2)), chunks[0], false},
        {"cut inside the IV", signedAround(header.substr(0, header.size() - 3)), chunks[0], false},
        {"headers only", signedAround(header), chunks[0], false},
    };
    const FilePath file(dir.str() + "/received");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string fromFile = verdictOf([&] {
            std::string copy = c.bytes;
            MemoryInputStream in(copy);
            ChunkFileOutput output = receive(in, c.expected, file, keys.getPublicKey());
            output.verify();
        });
        EXPECT_EQ(fromFile == "passes", c.passes) << fromFile;
        // Pieces of 1, 5 and 29 bytes split the headers at different places. The last size exceeds
        // the input, so everything goes in one write, and it is still 1 for the empty case.
        for (size_t piece : {size_t(1), size_t(5), size_t(29), c.bytes.size() + 1}) {
            SCOPED_TRACE("written " + std::to_string(piece) + " bytes at a time");
            const std::string fromHead = verdictOf([&] {
                ChunkFileOutput output(std::make_unique<Cryptography::EmbeddedSignatureVerifierOutputStream>(
                                           new FileOutputStream(file, false, false), keys.getPublicKey()),
                                       c.expected, file);
                // Passes the bytes on to the verifier while keeping the headers. It refers to the
                // verifier owned by output, so it must not outlive output; being declared later,
                // it is destroyed first.
                ChunkFileHead head(*output.verifier);
                // The headers cut at every place; the data beyond them in one write.
                for (size_t at = 0; at < c.bytes.size();) {
                    // Small writes stop once 256 bytes have gone in, and the rest follows at once.
                    // Writing some 2 MiB byte by byte for every case would take far longer without
                    // cutting the headers anywhere new.
                    const size_t n = at < 256 ? std::min(piece, c.bytes.size() - at) : c.bytes.size() - at;
                    head.write(c.bytes.data() + at, static_cast<uint32_t>(n));
                    at += n;
                }
                // Read back before verify(), so the bytes must have reached the file by the end of
                // the last write, including those of a stream that is about to be refused.
                EXPECT_EQ(readAll(file.toUTF8()), c.bytes) << "every byte reaches the file unchanged";
                // Only the headers are kept, not the chunk's data.
                EXPECT_LE(head.bytes().size(), Cryptography::signatureHeaderSize() + header.size());
                output.verify(head);
            });
            // Kind and message must both agree, so a caller can switch between the two checks
            // without seeing different errors.
            EXPECT_EQ(fromHead, fromFile);
        }
    }
}

// Checks how the key is chosen from the owner named in the record: the user's own key, a buddy's
// key, or none.
TEST(ChunkFileTest, OwnerKeyCheckUsesTheOwnKeyOrTheBuddysAndAnswersFalseWithoutOne) {
    TempDir dir;
    FixtureUserKeys me;
    FixtureUserKeys buddy("other", "other");
    const FilePath stored = writeFile(dir.path() / "version", patterned(5000, 5));

    const Chunk mine(versionOf("owner", 0, 5000), 0, 1, 5000);
    const Chunk theirs(versionOf("other", 0, 5000), 0, 1, 5000);
    const FilePath myFile(dir.str() + "/mine"), theirFile(dir.str() + "/theirs");
    encodeToFile(mine, stored, me, myFile);
    encodeToFile(theirs, stored, buddy, theirFile);

    EXPECT_TRUE(mine.verifyDownloadedFileWithOwnerKey(myFile, me));
    {
        Testing::LogFileCapture log(3);
        // A missing key gives false and a log entry, not an exception: nothing could be checked,
        // which is different from a check that failed.
        EXPECT_FALSE(theirs.verifyDownloadedFileWithOwnerKey(theirFile, me));
        const auto messages = log.messages();
        EXPECT_NE(
            std::find(messages.begin(), messages.end(), "Can't auth chunk for other as no public key found"),
            messages.end());
    }
    // The same file and the same chunk now pass; the only change is that the owner's public key
    // can be found.
    me.addBuddy("other", buddy.getPublicKey());
    EXPECT_TRUE(theirs.verifyDownloadedFileWithOwnerKey(theirFile, me));
    // The buddy's file does not pass as the own user's chunk of the same version.
    const Chunk claimedMine(versionOf("owner", 0, 5000), 0, 1, 5000);
    // The record claims the own user as owner, so the own key is used, and the buddy's signature
    // doesn't fit it. Here a key exists, so the failure is an exception instead of false.
    EXPECT_THROW(claimedMine.verifyDownloadedFileWithOwnerKey(theirFile, me), VerificationFailedException);

    // The overload without keys takes them from the installed user.
    Testing::InstalledUserKeys installed(me);
    EXPECT_TRUE(mine.verifyDownloadedFileWithOwnerKey(myFile));
}

TEST(ChunkFileTest, AChunkSetMustNameOneVersionAndOneCount) {
    const WatchedVersionID v = versionOf("owner", 3), other = versionOf("owner", 4);
    EXPECT_NO_THROW(Chunk::verifyChunkSet({}));
    EXPECT_NO_THROW(Chunk::verifyChunkSet({Chunk(v, 0, 3, 1)}));
    // The set may be incomplete and out of order, as chunk 2 before chunk 0 with chunk 1 absent
    // shows; only the version and the chunk count are compared.
    EXPECT_NO_THROW(Chunk::verifyChunkSet({Chunk(v, 2, 3, 1), Chunk(v, 0, 3, CHUNK_SIZE)}));
    // The first chunk sets what is expected of the others, so the message says 3 and the third
    // chunk is reported with its 4.
    EXPECT_EQ(messageOfThrown<Exception>([&] {
                  Chunk::verifyChunkSet({Chunk(v, 0, 3, 1), Chunk(v, 1, 3, 1), Chunk(v, 2, 4, 1)});
              }),
              "Expected 3 max chunks but got 4");
    EXPECT_EQ(messageOfThrown<Exception>([&] {
                  Chunk::verifyChunkSet({Chunk(v, 0, 3, 1), Chunk(other, 1, 3, 1)});
              }),
              "Expected " + v.toString() + " id but got " + other.toString());
}

// Uses a real database row and a stored file, so that a chunk's record has to lead back to the
// watched file, to its version and finally to the bytes in the archive.
TEST(ChunkFileTest, AWatchedFilesVersionIsCutAndEncodedFromTheLocalArchive) {
    Testing::WatchedFilesDatabase database;
    FixtureUserKeys keys("me", "owner");
    const std::string content = patterned(3 * MiB, 13);
    const FilePath stored = writeFile(database.folder().path() / "version0", content);
    WatchedFile file =
        WatchedFile::insert(database.file("docs/a.txt", 10), TimeStamp(1000), BL_NOT, WatchedFile::RS_LIVE);
    const Version version = file.addVersion(stored, 10, TimeStamp(2000), bytes("\x01\x02\x03\x04"),
                                            bytes("\x05\x06\x07\x08"), content.size());

    std::vector<Chunk> chunks;
    Chunk::getChunks(file, version, chunks);
    Chunk::getChunks(file, 7, chunks); // no such version: nothing
    // The call with the unknown version 7 left the vector as it was, so these are the two chunks
    // of the 3 MiB version, 2 MiB and 1 MiB long.
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[1].chunkSize, MiB);
    EXPECT_EQ(chunks[1].id, file.makeWatchedVersionID(version));
    std::vector<Chunk> byNumber;
    Chunk::getChunks(file, 0, byNumber);
    // Asking by version number must give the same chunks as asking with the version object.
    EXPECT_EQ(byNumber, chunks);

    WatchedFile found;
    Version foundVersion;
    EXPECT_TRUE(chunks[0].id.findWatchedFile(found));
    EXPECT_EQ(found.getFile(), file.getFile());
    EXPECT_TRUE(chunks[0].id.findVersion(foundVersion));
    EXPECT_EQ(foundVersion.getFileDataSize(), content.size());
    WatchedVersionID later = chunks[0].id;
    // Just version 0 was added, so the file is known but this version is not, and the lookup
    // answers false without throwing.
    later.version = 1;
    EXPECT_FALSE(later.findVersion(foundVersion));

    // The chunk's stream comes from the version's file in the archive.
    const FilePath encoded(database.folder().str() + "/chunk1"), plain(database.folder().str() + "/plain1");
    {
        // No path is given here: the chunk looks up its version in the database and opens that
        // file. The block closes the output before decryption reads it.
        auto stream = chunks[1].openEncodedStream(keys);
        FileOutputStream out(encoded, false, false);
        copyStream(*stream, out);
    }
    Cryptography::decryptFile(encoded, keys.getFileKey(), keys.getPublicKey(), plain, false, nullptr, false);
    // Chunk 1 starts at 2 MiB, so its plain text is the rest of the content from there on.
    EXPECT_TRUE(readAll(plain.toUTF8()) == content.substr(2 * MiB));

    Chunk stranger = chunks[0];
    // The file was inserted with the time stamp 1000. A run that starts at 999 names no known file
    // even though the owner and the path are the same, so the lookup ends in an exception.
    stranger.id.run.firstTimestamp = TimeStamp(999);
    EXPECT_EQ(messageOfThrown<Exception>([&] { stranger.openEncodedStream(keys); }), "Not found");
    // The version stays in the database but loses its local data, and opening the chunk fails with
    // a message of its own, distinct from that of an unknown file.
    version.deleteLocalCache();
    EXPECT_EQ(messageOfThrown<Exception>([&] { chunks[0].openEncodedStream(keys); }),
              "Caught trying to access file with no local cache");
}

// Depends on no user being installed at this point, so a test that installs keys has to undo it
// when it ends, as the scoped InstalledUserKeys objects above are expected to do.
TEST(ChunkFileTest, WithoutAnInstalledUserTheKeyedOperationsFail) {
    const Chunk chunk(versionOf("owner"), 0, 1, 1);
    EXPECT_EQ(messageOfThrown<Exception>([&] { chunk.getEncodedSize(); }), "No user is loaded");
}

} // namespace
} // namespace Velmora
