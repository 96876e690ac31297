/*
 * Checks encrypted streams against an independent reference: each stream's output is split into
 * header, IV and ciphertext, and the ciphertext is compared with what the openssl tool makes of
 * the same plaintext, key and IV. The IV differs from stream to stream, so tests take it out of
 * the output instead of expecting a fixed one. Lengths are compared with the bytes actually
 * delivered, for several read sizes on the outer and the inner side. The header reader is tested
 * separately on files written to a temporary directory, with malformed headers, a well-formed one
 * and one of the largest allowed size.
 */
#include "streams/crypto/EncryptedFile.h"

#include "platform/Exceptions.h"
#include "streams/CryptoTestSupport.h"
#include "streams/MemoryStreams.h"
#include "streams/ScopedFile.h"
#include "support/ExpectException.h"
#include "support/TempDir.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>

namespace Velmora {
namespace {

using namespace Cryptography;
using Testing::messageOfThrown;
using Testing::TempDir;
using Testing::toHex;

// 32 bytes, the key length of AES-256; the streams and the openssl call must use the same key for
// their ciphertexts to match.
const std::string KEY = Testing::patternBytes(32, 11);

// Drains the stream until a read returns 0, the only sign of its end. The piece must not be 0, or
// the loop would stop at once with nothing read.
std::string readInPieces(InputStream& in, uint32_t piece) {
    std::string out, buffer(piece, '\0');
    while (uint32_t n = in.read(buffer.data(), piece)) {
        EXPECT_LE(n, piece);
        out.append(buffer.data(), n);
    }
    return out;
}

// The ciphertext as openssl makes it from the plaintext with the stream's own IV.
std::string opensslCiphertext(const TempDir& dir, const std::string& plain, const std::string& iv) {
    auto in = Testing::writeFile(dir.path() / "plain", plain);
    // Given -K and -iv, openssl derives no key and writes no salt prefix, so its output is bare
    // ciphertext. It pads by default, so even an empty plaintext gives one block of 16 bytes.
    auto result = Testing::runTool("openssl enc -aes-256-cbc -K " + toHex(KEY) + " -iv " + toHex(iv) +
                                   " -in " + in.string());
    EXPECT_EQ(result.exitCode, 0);
    return result.output;
}

TEST(EncryptedFileTest, EmptyPlaintextAndEmptyUserHeaderMake39Bytes) {
    EncryptedInputStream in(new MemoryInputStream(""), KEY, "");
    EXPECT_EQ(in.getLength(), 39u);
    std::string out = readInPieces(in, 1000);
    ASSERT_EQ(out.size(), 39u);
    // "CV", a 01 byte and a four-byte user header length of zero. The remaining 32 bytes are the
    // IV and one block of padding.
    EXPECT_EQ(toHex(out.substr(0, 7)), "43560100000000");
    char c;
    EXPECT_EQ(in.read(&c, 1), 0u);
    EXPECT_EQ(in.read(&c, 1), 0u);
}

// Whatever the read sizes, the stream is the header followed by exactly the CBC ciphertext that
// openssl makes of the plaintext with that IV; its length is known before reading.
TEST(EncryptedFileTest, AnyReadSizeGivesTheFormatExactly) {
    TempDir dir;
    struct Case {
        size_t plaintext;
        std::string userHeader;
        uint32_t piece;
    };
    // Plaintexts of 15, 16 and 17 bytes lie around a block boundary and encrypt to 16, 32 and 32
    // bytes. The piece of 1 << 20 is larger than the whole stream.
    const Case cases[] = {
        {0, "", 1},
        {15, "h", 1},
        {16, "hdr", 7},
        {17, std::string(300, 'u'), 5},
        {65536, "id", 65536},
        {200000, "chunk record", 131072},
        {200000, "", 1 << 20},
        {100, "header", 3},
    };
    for (const Case& c : cases) {
        const std::string plain = Testing::patternBytes(c.plaintext, static_cast<uint32_t>(c.plaintext));
        EncryptedInputStream in(new MemoryInputStream(plain), KEY, c.userHeader);
        // The 23 fixed bytes are 3 of prefix, 4 of user header length and 16 of IV. For 16
        // plaintext bytes and "hdr" the sum is 32 + 3 + 23 = 58.
        const uint64_t expectedLength = paddedLength(c.plaintext) + c.userHeader.size() + 23;
        EXPECT_EQ(in.getLength(), expectedLength);
        EXPECT_EQ(encryptedFileSize(c.plaintext, static_cast<uint32_t>(c.userHeader.size())), expectedLength);
        std::string out = readInPieces(in, c.piece);
        // Must stop the test on a mismatch, because the substr calls below throw when the output
        // is too short.
        ASSERT_EQ(out.size(), expectedLength) << c.plaintext << " in pieces of " << c.piece;
        const size_t n = c.userHeader.size();
        const std::string iv = out.substr(7 + n, 16);
        EXPECT_EQ(out.substr(0, 7 + n + 16), makeEncryptedFileHeader(c.userHeader, iv));
        EXPECT_EQ(out.substr(7, n), c.userHeader);
        EXPECT_EQ(out.substr(23 + n), opensslCiphertext(dir, plain, iv)) << c.plaintext << "/" << c.piece;
    }
}

// Reads of changing sizes, some smaller than a cipher block, some spanning many, and inner
// reads that stop short of a block boundary.
class DribblingInputStream : public InputStream {
public:
    explicit DribblingInputStream(const std::string& data) : data(data) {}
    uint64_t getLength() const override { return data.size(); }
    uint32_t read(char* buffer, uint32_t maximum) override {
        static const uint32_t sizes[] = {3, 40, 1, 16, 1000, 7};
        // No entry of sizes is 0, so for a nonzero maximum a result of 0 means the data is used
        // up.
        uint32_t n =
            std::min<uint32_t>({maximum, sizes[calls++ % 6], static_cast<uint32_t>(data.size() - at)});
        std::memcpy(buffer, data.data() + at, n);
        at += n;
        return n;
    }
    void close() override {}

private:
    std::string data;
    size_t at = 0;
    // Counts reads, to step through the sizes in turn.
    size_t calls = 0;
};

TEST(EncryptedFileTest, ChangingReadSizesOnBothSides) {
    TempDir dir;
    for (size_t size : {size_t(0), size_t(1), size_t(31), size_t(32), size_t(5000)}) {
        const std::string plain = Testing::patternBytes(size, 99);
        EncryptedInputStream in(new DribblingInputStream(plain), KEY, "uh");
        static const uint32_t pieces[] = {1, 2, 15, 16, 17, 33, 4096, 5};
        std::string out, buffer(4096, '\0');
        for (size_t call = 0;; ++call) {
            uint32_t piece = pieces[call % 8];
            uint32_t n = in.read(buffer.data(), piece);
            if (n == 0)
                break;
            // Only the read that reaches the announced length may return less than was asked for,
            // even though the inner stream often delivers less than a block.
            if (out.size() + n < in.getLength()) {
                ASSERT_EQ(n, piece) << "a read falls short only at the end of the stream or of the header";
            }
            out.append(buffer.data(), n);
        }
        ASSERT_EQ(out.size(), in.getLength()) << size;
        // With the two-byte user header "uh" the IV starts at 7 + 2 = 9 and the ciphertext at 9 +
        // 16 = 25.
        EXPECT_EQ(out.substr(25), opensslCiphertext(dir, plain, out.substr(9, 16))) << size;
    }
}

TEST(EncryptedFileTest, ReadsSmallerThanTheHeaderDeliverOnlyHeaderBytes) {
    EncryptedInputStream in(new MemoryInputStream("plain"), KEY, "12345");
    char buffer[64];
    EXPECT_EQ(in.read(buffer, 4), 4u);
    // The length is stored low byte first, so 5 comes right after the 01 byte. The explicit size 4
    // fixes how many bytes are compared.
    EXPECT_EQ(std::string(buffer, 4), std::string("CV\x01\x05", 4));
    EXPECT_EQ(in.read(buffer, 10), 10u);
    // These ten bytes are the other three length bytes, the user header and the first two IV
    // bytes. The IV can't be predicted, so those two are compared with themselves.
    EXPECT_EQ(std::string(buffer, 10), std::string("\0\0\0"
                                                   "12345",
                                                   8) +
                                           std::string(buffer + 8, 2));
    // 28 header bytes in all: the next read ends the header and continues with ciphertext.
    EXPECT_EQ(in.read(buffer, 64), 14u + 16u);
    EXPECT_EQ(in.read(buffer, 64), 0u);
}

TEST(EncryptedFileTest, TwoStreamsOfTheSamePlaintextDifferAfterTheUserHeader) {
    EncryptedInputStream a(new MemoryInputStream("same"), KEY, "hdr");
    EncryptedInputStream b(new MemoryInputStream("same"), KEY, "hdr");
    std::string x = readInPieces(a, 100), y = readInPieces(b, 100);
    // 7 fixed bytes and "hdr" make the 10 equal bytes; the IV follows directly.
    EXPECT_EQ(x.substr(0, 10), y.substr(0, 10));
    EXPECT_NE(x.substr(10, 16), y.substr(10, 16));
}

TEST(EncryptedFileTest, LengthWithoutData) {
    EncryptedInputStream in(new DummyLengthInputStream(2097152), KEY, std::string(60, 'c'));
    // 2097152 is a multiple of 16, so padding adds a whole block.
    EXPECT_EQ(in.getLength(), 2097152u + 16u + 60u + 23u);
}

TEST(EncryptedFileTest, HeaderReaderRefusesMalformedHeaders) {
    TempDir dir;
    // The header takes 7 + 4 + 16 = 27 bytes; the 16 bytes after it stand in for ciphertext.
    const std::string good = makeEncryptedFileHeader("user", std::string(16, 'i')) + std::string(16, 'c');
    struct Case {
        std::string content, message;
    };
    // Cuts at 5, 9 and 21 bytes end inside the fixed part, the user header and the IV. The last
    // case, 1 + 65536 = 65537, has no data after the length yet reports the limit, so the size is
    // checked before the user header is read.
    const Case cases[] = {
        {"CV", "Not enough data in file for header"},
        {std::string("CV\x00", 3) + std::string(8, '\0'), "Encrypted file header not valid"},
        {"XV" + good.substr(2), "Encrypted file header not valid"},
        {good.substr(0, 5), "Not enough data in file for header"},
        {good.substr(0, 9), "Not enough data in file for user header"},
        {good.substr(0, 7 + 4 + 10), "Not enough data in file for IV"},
        {std::string("CV\x01\x10\x00\x00\x00", 7) + "short", "Not enough data in file for user header"},
        // 4 GiB - 1 announced: refused without allocating it.
        {std::string("CV\x01\xff\xff\xff\xff", 7) + "x",
         "User header of 4294967295 bytes is larger than the limit of 65536 bytes"},
        {std::string("CV\x01\x01\x00\x01\x00", 7),
         "User header of 65537 bytes is larger than the limit of 65536 bytes"},
    };
    for (const Case& c : cases) {
        auto path = Testing::writeFile(dir.path() / "h", c.content);
        ScopedFile file(std::fopen(path.c_str(), "rb"), false);
        EXPECT_EQ(messageOfThrown<InvalidFileFormatException>([&] { readEncryptedFileHeader(file.get()); }),
                  c.message)
            << toHex(c.content.substr(0, 12));
    }

    auto path = Testing::writeFile(dir.path() / "ok", good);
    ScopedFile file(std::fopen(path.c_str(), "rb"), false);
    EncryptedFileHeader header = readEncryptedFileHeader(file.get());
    EXPECT_EQ(header.userHeader, "user");
    EXPECT_EQ(header.iv, std::string(16, 'i'));
    EXPECT_EQ(header.raw, good.substr(0, 27));
    EXPECT_EQ(std::ftell(file.get()), 27) << "left at the first ciphertext byte";
}

TEST(EncryptedFileTest, TheLargestAllowedUserHeaderReadsBack) {
    TempDir dir;
    // Exactly at the limit, the counterpart of the refused 65537 bytes above.
    const std::string user(MAX_USER_HEADER_SIZE, 'u');
    auto path = Testing::writeFile(dir.path() / "max", makeEncryptedFileHeader(user, std::string(16, 'v')));
    ScopedFile file(std::fopen(path.c_str(), "rb"), false);
    EXPECT_EQ(readEncryptedFileHeader(file.get()).userHeader, user);
}

} // namespace
} // namespace Velmora
