/*
 * Checks how data is wrapped in a signed envelope, how that envelope is verified, and how detached
 * signatures are made. Going out, a signing stream pulls from an inner stream and hands on an
 * 11-byte header, the data and a 256-byte signature. Coming back, a verifier stream is written to,
 * passes the bytes on to its inner stream and gives its verdict at the end. The helpers build
 * envelopes in memory and cut them into pieces, so that the tests can vary where reads and writes
 * fall. OpenSSL's tool and Crypto++ act as second opinions on the signatures.
 */
#include "streams/crypto/SignedFile.h"

#include "platform/Exceptions.h"
#include "streams/CryptoTestSupport.h"
#include "streams/FileStreams.h"
#include "streams/MemoryStreams.h"
#include "streams/crypto/EncryptedFile.h"
#include "streams/crypto/RSA.h"
#include "support/ExpectException.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

#include <cryptopp/cryptlib.h>
#include <gtest/gtest.h>
#include <thread>
#include <utility>
#include <vector>

namespace Velmora {
namespace {

using namespace Cryptography;
using Testing::messageOfThrown;
using Testing::TempDir;
using Testing::toHex;

// Encrypts the chunks and the bare encrypted file below. readEncryptedFileUserHeader is not given
// it, so the user header must be readable without the key.
const std::string FILE_KEY = Testing::patternBytes(32, 5);

// Every read's size, to see where the parts of the envelope begin and end.
std::vector<uint32_t> readSizes(InputStream& in, uint32_t piece, std::string& out) {
    std::vector<uint32_t> sizes;
    std::string buffer(piece, '\0');
    for (;;) {
        uint32_t n = in.read(buffer.data(), piece);
        // The closing zero is recorded too, so the expected lists end in 0 and a count of reads is
        // one higher than the count of parts or bytes.
        sizes.push_back(n);
        if (n == 0)
            return sizes;
        // A read may return less than it was asked for, so just the n bytes it filled are taken;
        // the rest of the buffer is left from earlier reads.
        out.append(buffer.data(), n);
    }
}

std::string envelopeOf(const std::string& data) {
    EmbdeddedSignedInputStream in(new MemoryInputStream(data), Testing::ownerPrivate());
    std::string out;
    readSizes(in, 1 << 16, out);
    return out;
}

// A chunk as it travels: an encrypted file with a user header, inside the owner's envelope.
std::string chunkOf(const std::string& plain, const std::string& userHeader) {
    EmbdeddedSignedInputStream in(
        new EncryptedInputStream(new MemoryInputStream(plain), FILE_KEY, userHeader),
        Testing::ownerPrivate());
    std::string out;
    readSizes(in, 65536, out);
    // Asked after the stream has been read to its end: getLength must still give the size of the
    // whole envelope, not what remains.
    EXPECT_EQ(out.size(), in.getLength());
    return out;
}

// Writes the envelope in pieces of the given size, asks for the verdict, then closes. The result
// is the verdict alone; the pass-through of the bytes is checked here for good and damaged
// envelopes alike.
bool verifiesInPieces(const std::string& envelope, size_t piece, std::string* received = nullptr,
                      const std::string& publicKey = Testing::ownerPublic()) {
    std::string target;
    EmbeddedSignatureVerifierOutputStream out(new MemoryOutputStream(&target), publicKey);
    // The last piece is whatever remains: 10 bytes in pieces of 4 go out as 4, 4 and 2. An empty
    // envelope makes no write at all, so verify then runs on a stream that has received nothing.
    for (size_t at = 0; at < envelope.size(); at += piece)
        out.write(envelope.data() + at, static_cast<uint32_t>(std::min(piece, envelope.size() - at)));
    bool ok = out.verify();
    out.close();
    // Holds for refused envelopes as well. The bytes are already in the target when the verdict
    // comes, so a caller has to hold back from using them until verify has answered true.
    EXPECT_EQ(target, envelope) << "every byte reaches the inner stream unchanged";
    if (received)
        *received = target;
    return ok;
}

TEST(SignatureHeaderTest, MakeAndParse) {
    EXPECT_EQ(toHex(makeSignatureHeader(0)), "4356000000000000000000");
    // The length follows the three leading bytes with its lowest byte first: 0x0102030405060708 is
    // laid out as 08 07 06 05 04 03 02 01.
    EXPECT_EQ(toHex(makeSignatureHeader(0x0102030405060708ull)), "4356000807060504030201");
    // Bytes after the header are ignored, so a whole envelope can be passed in without cutting it
    // first, as later tests do.
    EXPECT_EQ(parseSignatureHeader(makeSignatureHeader(0x0102030405060708ull) + "ignored"),
              0x0102030405060708ull);
    EXPECT_EQ(signatureHeaderSize(), 11u);
    struct Case {
        std::string header, message;
    };
    // The size is checked before the contents: "CV" alone and a header of 3 + 7 = 10 bytes are too
    // short, while the two 11-byte headers fail on their contents. The literals holding a zero
    // byte need their explicit length, since a plain conversion would stop at that byte.
    const Case cases[] = {
        {"CV", "Header not large enough"},
        {std::string("CV\x00", 3) + std::string(7, '\0'), "Header not large enough"},
        {std::string("CV\x01", 3) + std::string(8, '\0'), "Signature file header not valid"},
        {std::string("cV\x00", 3) + std::string(8, '\0'), "Signature file header not valid"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(messageOfThrown<InvalidFileFormatException>([&] { parseSignatureHeader(c.header); }),
                  c.message);
}

TEST(EmbdeddedSignedInputStreamTest, EmptyDataMakesHeaderAndSignatureOnly) {
    EmbdeddedSignedInputStream in(new MemoryInputStream(""), Testing::ownerPrivate());
    // 11 bytes of header, no data and 256 bytes of signature.
    EXPECT_EQ(in.getLength(), 267u);
    std::string out;
    // The empty data part must not show up as a read of 0 between header and signature: a reader
    // takes 0 for the end and would lose the signature.
    EXPECT_EQ(readSizes(in, 1 << 16, out), (std::vector<uint32_t>{11, 256, 0}));
    EXPECT_EQ(toHex(out.substr(0, 11)), "4356000000000000000000");
    // The signature covers the data alone and not the header, here the empty string. A changed
    // length is still caught, because it moves the border between data and signature.
    EXPECT_TRUE(verify(Testing::ownerPublic(), out.substr(11), ""));
}

TEST(EmbdeddedSignedInputStreamTest, PartsNeverShareARead) {
    const std::string data = Testing::patternBytes(100000);
    EmbdeddedSignedInputStream large(new MemoryInputStream(data), Testing::ownerPrivate());
    EXPECT_EQ(large.getLength(), 11u + 100000u + 256u);
    std::string inOne;
    // The buffer of 1048576 bytes could take the whole envelope of 100267 bytes, yet each read
    // stops where a part ends.
    EXPECT_EQ(readSizes(large, 1 << 20, inOne), (std::vector<uint32_t>{11, 100000, 256, 0}));

    EmbdeddedSignedInputStream bytewise(new MemoryInputStream(data), Testing::ownerPrivate());
    std::string inBytes;
    std::vector<uint32_t> sizes = readSizes(bytewise, 1, inBytes);
    // One read per byte, and one more for the closing 0.
    EXPECT_EQ(sizes.size(), 11u + 100000u + 256u + 1u);
    EXPECT_EQ(inBytes, inOne) << "one byte at a time gives the same envelope as one large read";

    char c;
    // Reading on after the end keeps giving 0 and does not start the envelope or its signature
    // again.
    EXPECT_EQ(bytewise.read(&c, 1), 0u);
    EXPECT_EQ(parseSignatureHeader(inOne), 100000u);
    EXPECT_EQ(inOne.substr(11, 100000), data);
}

TEST(EmbdeddedSignedInputStreamTest, ZeroSizedReadsDoNotSkipAPart) {
    EmbdeddedSignedInputStream in(new MemoryInputStream("data"), Testing::ownerPrivate());
    char buffer[512];
    // Reading 0 bytes returns 0 just as an exhausted part does. Were the two confused, this call
    // would skip the header and the next empty one the data, so the sizes 11, 4 and 256 below
    // would shift.
    EXPECT_EQ(in.read(buffer, 0), 0u);
    EXPECT_EQ(in.read(buffer, 512), 11u);
    EXPECT_EQ(in.read(buffer, 0), 0u);
    EXPECT_EQ(in.read(buffer, 512), 4u);
    EXPECT_EQ(in.read(buffer, 512), 256u);
    EXPECT_TRUE(verify(Testing::ownerPublic(), std::string(buffer, 256), "data"));
}

// openssl checks the envelope's signature over its data, independently of the code that made it.
TEST(EmbdeddedSignedInputStreamTest, OpenSSLVerifiesTheEnvelopeOfAChunk) {
    TempDir dir;
    const std::string plain = Testing::patternBytes(2097152);
    const std::string userHeader = "chunk 0 of version 3";
    const std::string chunk = chunkOf(plain, userHeader);
    // The signed data is the encrypted file, not the plain bytes, so its size depends on the user
    // header too. It also means that the signature can be checked without FILE_KEY.
    const uint64_t d = encryptedFileSize(plain.size(), static_cast<uint32_t>(userHeader.size()));
    // Stops the test on a wrong size, because the cuts at 11 and at 11 + d below rely on it;
    // substr throws when its start lies past the end.
    ASSERT_EQ(chunk.size(), 11 + d + 256);
    EXPECT_EQ(parseSignatureHeader(chunk), d);

    // The tool takes key, data and signature as separate files, so the envelope is cut at its two
    // borders and the header is left out.
    auto key = Testing::writeDerKey(dir.path() / "pub.der", Testing::ownerPublic());
    auto data = Testing::writeFile(dir.path() / "data", chunk.substr(11, d));
    auto sig = Testing::writeFile(dir.path() / "sig", chunk.substr(11 + d));
    auto result = Testing::runTool("openssl dgst -sha1 -verify " + key.string() +
                                   " -keyform DER -signature " + sig.string() + " " + data.string());
    EXPECT_EQ(result.output, "Verified OK\n");
}

TEST(EmbdeddedSignedInputStreamTest, LengthOfAChunkWithoutData) {
    // No read is made here: the length of the envelope has to follow from the lengths of the
    // streams inside it, before there is any data to encrypt or sign.
    EmbdeddedSignedInputStream in(
        new EncryptedInputStream(new DummyLengthInputStream(2097152), FILE_KEY, std::string(50, 'h')),
        Testing::ownerPrivate());
    EXPECT_EQ(in.getLength(), 11u + encryptedFileSize(2097152, 50) + 256u);
}

TEST(EmbeddedSignatureVerifierTest, AValidEnvelopeVerifiesInPiecesOfAnySize) {
    const std::string envelope = envelopeOf(Testing::patternBytes(5000));
    // The sizes put the borders in different places. Pieces of 11 end exactly with the header,
    // while with 7 the second piece holds 4 header bytes and 3 data bytes. With 4096 the second
    // piece has 1171 bytes, of which 915 are data and 256 signature, so one write must be split
    // between the parts.
    for (size_t piece : {size_t(1), size_t(7), size_t(11), size_t(4096), envelope.size()})
        EXPECT_TRUE(verifiesInPieces(envelope, piece)) << "pieces of " << piece;
    // With no data the signature follows the header directly: the fourth piece of 3 holds the last
    // two header bytes and the first signature byte.
    EXPECT_TRUE(verifiesInPieces(envelopeOf(""), 3));
}

// Every kind of damage ends in verify answering false, never in an exception.
TEST(EmbeddedSignatureVerifierTest, TamperedEnvelopesDoNotVerify) {
    const std::string data = Testing::patternBytes(3000);
    const std::string good = envelopeOf(data);
    auto flip = [&](size_t at, char mask) {
        std::string e = good;
        e[at] ^= mask;
        return e;
    };
    // Swaps the header and keeps the rest, so the verifier looks for the signature in the wrong
    // place. With 2999 the last data byte counts as signature and one byte is left over; with 3001
    // the first signature byte counts as data and the signature ends one byte short. The largest
    // length also makes sums wrap: adding 11 to it gives 10 in 64 bits.
    auto withLength = [&](uint64_t d) { return makeSignatureHeader(d) + good.substr(11); };
    struct Case {
        const char* what;
        std::string envelope;
    };
    // The untouched envelope has 11 + 3000 + 256 = 3267 bytes, with data from offset 11 and the
    // signature from offset 3011. The flips hit both ends of the data and of the signature, and
    // the cuts stop inside or right after a part. The trailing bytes matter because the signature
    // before them is correct: the verifier must refuse an envelope that goes on after its end.
    const Case cases[] = {
        {"magic", flip(0, 0x01)},
        {"version", flip(2, 0x01)},
        {"length one less", withLength(2999)},
        {"length one more", withLength(3001)},
        {"length huge", withLength(~0ull)},
        {"length zero", withLength(0)},
        {"first data byte", flip(11, 0x80)},
        {"last data byte", flip(11 + 2999, 0x01)},
        {"first signature byte", flip(11 + 3000, 0x01)},
        {"last signature byte", flip(good.size() - 1, 0x40)},
        {"cut inside the header", good.substr(0, 10)},
        {"nothing at all", ""},
        {"cut inside the data", good.substr(0, 1000)},
        {"cut after the data", good.substr(0, 11 + 3000)},
        {"cut inside the signature", good.substr(0, good.size() - 1)},
        {"one trailing byte", good + "x"},
        {"a trailing zero byte", good + std::string(1, '\0')},
        {"many trailing bytes", good + std::string(70000, 't')},
    };
    // Most of these envelopes fit in one write of 4096 bytes, which crosses the borders in a
    // single call; byte by byte, each part is instead gathered over many calls.
    for (const Case& c : cases)
        for (size_t piece : {size_t(1), size_t(4096)})
            EXPECT_FALSE(verifiesInPieces(c.envelope, piece)) << c.what << " in pieces of " << piece;
    // The null argument is there just to reach the key parameter. The envelope is intact, so the
    // key is the sole reason for the refusal.
    EXPECT_FALSE(verifiesInPieces(good, 100, nullptr, Testing::otherPublic())) << "another owner's key";
}

// The three ways an envelope is refused each leave their own warning.
TEST(EmbeddedSignatureVerifierTest, RefusalsAreLoggedWithTheirReason) {
    const std::string good = envelopeOf("data");
    std::string badMagic = good;
    badMagic[1] = 'X';
    struct Case {
        std::string envelope;
        std::vector<std::string> warnings;
    };
    // A bad header warns twice, once about the format and once for the corrupted data. Ten bytes
    // never complete the 11-byte header, so its contents are not judged. A signature that is one
    // byte short is refused without a line at WARNING level.
    const std::vector<Case> cases = {
        {badMagic, {"File format was bad", "Data corrupted: the file format was bad"}},
        {good.substr(0, 10), {"Data corrupted: never receieved the full signature header"}},
        {good.substr(0, good.size() - 1), {}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> warnings;
        {
            Testing::LogFileCapture log{2};
            EXPECT_FALSE(verifiesInPieces(c.envelope, 3));
            // The first field is the level and the third the message, so shorter lines are passed
            // over before they are indexed. The lines are read while the capture is still alive.
            for (const auto& fields : log.lines())
                if (fields.size() > 2 && fields[0] == "WARNING")
                    warnings.push_back(fields[2]);
        }
        EXPECT_EQ(warnings, c.warnings);
    }
}

TEST(VerifierOutputStreamTest, DetachedSignatures) {
    const std::string data = Testing::patternBytes(10000);
    // Made apart from the stream and handed to verify by the caller. The bytes written are the
    // data itself, with no header or signature among them.
    bytes signature = sign(Testing::ownerPrivate(), data);
    std::string target;
    VerifierOutputStream good(new MemoryOutputStream(&target), Testing::ownerPublic());
    good.write(data.substr(0, 4000));
    good.write(data.substr(4000));
    EXPECT_TRUE(good.verify(signature));
    EXPECT_EQ(target, data);

    VerifierOutputStream bad(new NullOutputStream(), Testing::ownerPublic());
    bad.write(data);
    // A signature of 255 bytes gives the answer false, not an exception.
    EXPECT_FALSE(bad.verify(signature.substr(1)));

    std::string message =
        messageOfThrown<Exception>([&] { VerifierOutputStream v(new NullOutputStream(), "AAAA"); });
    // rfind with position 0 tests whether the message begins with this text. What follows is left
    // open, as it describes the underlying error.
    EXPECT_EQ(message.rfind("Error occurred creating verifier for stream: ", 0), 0u) << message;
}

TEST(SignedInputStreamTest, SignsWhatWasRead) {
    SignedInputStream in(new MemoryInputStream("signed bytes"), Testing::ownerPrivate());
    // The length is that of the data; unlike in the envelope stream, the signature is not part of
    // what is read and is fetched separately.
    EXPECT_EQ(in.getLength(), 12u);
    EXPECT_EQ(in.getSignatureLength(), 256u);
    char buffer[5];
    std::string read;
    // The 12 bytes arrive as 5, 5 and 2, and the 0 after them ends the loop. getSignature comes
    // after that, when the whole text has been read.
    while (uint32_t n = in.read(buffer, 5))
        read.append(buffer, n);
    EXPECT_EQ(read, "signed bytes");
    EXPECT_EQ(in.getSignature(), sign(Testing::ownerPrivate(), "signed bytes"));
    EXPECT_THROW(in.getSignature(), Exception) << "a signature is made once";
}

// The streams sign through OpenSSL with a key decoded once; the bytes must be those that Crypto++
// makes (PKCS #1 v1.5 is deterministic) and that Crypto++ verifies, for every length and way of
// reading, for each key, and from threads signing with one shared key at once.
TEST(SignedInputStreamTest, SignaturesEqualCryptoPPsForEveryLengthKeyAndThread) {
    struct Case {
        size_t length;
        uint32_t piece;
    };
    // 55, 64 and 65 lie around SHA-1's block of 64 bytes: 55 is the longest message whose 9 bytes
    // or more of padding still fit in the same block, 64 fills a block and 65 starts a second one.
    // 1000003 is no multiple of 4093, so its last read is a short one of 1311 bytes.
    const Case cases[] = {{0, 7}, {1, 1}, {55, 64}, {64, 64}, {65, 13}, {2097152, 65536}, {1000003, 4093}};
    const std::pair<std::string, std::string> keys[] = {{Testing::ownerPrivate(), Testing::ownerPublic()},
                                                        {Testing::otherPrivate(), Testing::otherPublic()}};
    // Reads to the end and drops the data, since the signature covers what passed through the
    // stream. The key text is handed over anew on each call, as separate users of one key would
    // do.
    const auto streamed = [](const std::string& key, const std::string& data, uint32_t piece) {
        SignedInputStream in(new MemoryInputStream(data), key);
        std::string buffer(piece, '\0');
        while (in.read(buffer.data(), piece) > 0) {
        }
        return in.getSignature();
    };
    for (const auto& [privateKey, publicKey] : keys)
        for (const Case& c : cases) {
            SCOPED_TRACE(std::to_string(c.length) + " bytes in pieces of " + std::to_string(c.piece));
            // The length doubles as the seed, so the cases differ in content as well as in size.
            const std::string data = Testing::patternBytes(c.length, static_cast<uint32_t>(c.length));
            const bytes signature = streamed(privateKey, data, c.piece);
            EXPECT_EQ(toHex(signature), toHex(sign(privateKey, data)));
            EXPECT_TRUE(verify(publicKey, signature, data));
        }

    const std::string data = Testing::patternBytes(100000, 3);
    const bytes expected = sign(Testing::ownerPrivate(), data);
    // Sized before the threads start and not resized while they run. Each thread writes just its
    // own element, so no lock is needed, and the results are compared after the joins.
    std::vector<bytes> signatures(8);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < signatures.size(); ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < 5; ++round)
                signatures[t] = streamed(Testing::ownerPrivate(), data, 1000 + static_cast<uint32_t>(t));
        });
    for (std::thread& thread : threads)
        thread.join();
    for (const bytes& signature : signatures)
        EXPECT_EQ(toHex(signature), toHex(expected));
}

// Each signing thread signs through a copy of the key of its own, kept per thread for the few
// keys in use. More keys than the caches hold, taken in turn on one thread, and keys freed and
// decoded again (a new key may be decoded where a freed one lay), must still sign each message
// with its own key, to Crypto++'s bytes.
TEST(SigningKeyTest, ManyKeysInTurnAndKeysDecodedAgainSignWithTheirOwnKey) {
    std::vector<std::pair<std::string, std::string>> keys = {
        {Testing::ownerPrivate(), Testing::ownerPublic()}, {Testing::otherPrivate(), Testing::otherPublic()}};
    for (int i = 0; i < 4; ++i) {
        std::string publicKey, privateKey;
        generateKeyPair(publicKey, privateKey);
        // generateKeyPair fills the public key first, while the pairs hold the private key first.
        // With the four made here there are six keys.
        keys.emplace_back(privateKey, publicKey);
    }
    // Takes the key by value and moves it into the signing, so that the caller of a freshly
    // decoded key keeps no reference to it after the call.
    const auto signedBy = [](std::shared_ptr<const SigningKey> key, const std::string& data) {
        SigningKey::Signing signing(std::move(key));
        signing.update(data.data(), data.size());
        return signing.finish();
    };
    for (int round = 0; round < 3; ++round)
        for (size_t k = 0; k < keys.size(); ++k) {
            SCOPED_TRACE("round " + std::to_string(round) + ", key " + std::to_string(k));
            // The length depends on the key, from 1000 to 1085 bytes, and the seed on the round,
            // so no two signatures expected here are over the same data.
            const std::string data = Testing::patternBytes(1000 + 17 * k, static_cast<uint32_t>(round));
            const bytes expected = sign(keys[k].first, data);
            // Through the shared cache of decoded keys, and through a key decoded afresh and freed
            // right after, each on this thread.
            const bytes cached = signedBy(SigningKey::forText(keys[k].first), data);
            const bytes fresh = signedBy(std::make_shared<const SigningKey>(keys[k].first), data);
            EXPECT_EQ(toHex(cached), toHex(expected));
            EXPECT_EQ(toHex(fresh), toHex(expected));
            EXPECT_TRUE(verify(keys[k].second, fresh, data));
            // The next key in the list, with the last one wrapping round to the first, must refuse
            // the signature. This catches a signature made with a neighbour's key.
            EXPECT_FALSE(verify(keys[(k + 1) % keys.size()].second, fresh, data));
        }
}

TEST(SignedInputStreamTest, AKeyTextThatIsNoKeyRaisesTheDecodingError) {
    // The last text is a real key but the public half, which cannot sign. Crypto++'s own exception
    // comes through here, whereas VerifierOutputStream turns a bad key into an Exception with a
    // prefix.
    for (const std::string& text :
         std::vector<std::string>{"", "AAAA", "not base64 at all", Testing::ownerPublic()})
        EXPECT_THROW(SignedInputStream(new MemoryInputStream("x"), text), CryptoPP::Exception) << text;
}

TEST(ReadEncryptedFileUserHeaderTest, ChunkFilesAndOtherFiles) {
    TempDir dir;
    // The record is 7 + 40 = 47 bytes and has a zero as its second byte, so it must come back by
    // its stored length and not be cut at a terminator.
    const std::string record = std::string("\x05\x00owner", 7) + Testing::patternBytes(40);
    auto chunk = Testing::writeFile(dir.path() / "chunk", chunkOf("chunk bytes", record));
    EXPECT_EQ(readEncryptedFileUserHeader(FilePath(chunk.string())), record);

    std::string bare;
    EncryptedInputStream encrypted(new MemoryInputStream("x"), FILE_KEY, record);
    bare.resize(encrypted.getLength());
    // Cut to what the read returned. The file starts directly with the encrypted format and lacks
    // the envelope's header, which is what the next check refuses.
    bare.resize(encrypted.read(bare.data(), static_cast<uint32_t>(bare.size())));
    auto plainEncrypted = Testing::writeFile(dir.path() / "bare", bare);
    EXPECT_EQ(messageOfThrown<InvalidFileFormatException>(
                  [&] { readEncryptedFileUserHeader(FilePath(plainEncrypted.string())); }),
              "Signature file header not valid");

    // Two bytes match the start of the header but cannot fill it. The message differs from
    // parseSignatureHeader's own, so the shortage is noticed before that parser is asked.
    auto tiny = Testing::writeFile(dir.path() / "tiny", "CV");
    EXPECT_EQ(messageOfThrown<InvalidFileFormatException>(
                  [&] { readEncryptedFileUserHeader(FilePath(tiny.string())); }),
              "Data not long enough for sig header");
    FilePath missing(dir.str() + "/missing");
    EXPECT_EQ(messageOfThrown<FileException>([&] { readEncryptedFileUserHeader(missing); }),
              "Couldn't open file " + missing.toUTF8() + " [OS Error: 2]");

    // While another of the program's streams writes the file, it cannot be read.
    FileOutputStream writer(FilePath(chunk.string()), true, false);
    // The same file was read successfully above, and the writer stays open until the end of the
    // test.
    EXPECT_THROW(readEncryptedFileUserHeader(FilePath(chunk.string())), FileException);
}

} // namespace
} // namespace Velmora
