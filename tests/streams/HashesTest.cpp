#include "streams/crypto/Hashes.h"

#include "platform/Exceptions.h"
#include "streams/CryptoTestSupport.h"
#include "support/ExpectException.h"
#include "support/FifoWithoutWriter.h"
#include "support/TempDir.h"

#include <cerrno>
#include <gtest/gtest.h>

namespace Velmora {
namespace {

using namespace Cryptography;
using Testing::messageOfThrown;
using Testing::TempDir;
using Testing::toHex;

TEST(HashesTest, Sha256KnownDigests) {
    struct Case {
        std::string data, hex;
    };
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    };
    for (const Case& c : cases) {
        char buffer[40];
        EXPECT_EQ(sha256(c.data, buffer, sizeof buffer), 32u);
        EXPECT_EQ(toHex(std::string(buffer, 32)), c.hex);
    }
    char small[31];
    EXPECT_EQ(messageOfThrown<Exception>([&] { sha256("abc", small, sizeof small); }),
              "Buffer is not large enough");
}

TEST(HashesTest, HashStringIsBase64OfTheDigest) {
    EXPECT_EQ(hashString("abc"), "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=");
    EXPECT_EQ(hashString("").size(), 44u);
}

TEST(HashesTest, FileCrcIsMostSignificantByteFirst) {
    TempDir dir;
    struct Case {
        std::string content, hex;
    };
    const Case cases[] = {
        {"", "00000000"},
        {"abc", "352441c2"},
        {"The quick brown fox jumps over the lazy dog", "414fa339"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(toHex(hashFile(FilePath(dir.write("f", c.content).string()))), c.hex) << c.content;

    // Against zlib's CRC-32: a file of several read buffers, and files on both sides of the size
    // from which a file is hashed in parts whose CRCs are joined (the last part short).
    for (size_t size : {size_t{3000001}, (size_t{32} << 20) - 1, (size_t{32} << 20) + 3}) {
        auto big = dir.write("big", Testing::patternBytes(size, static_cast<uint32_t>(size)));
        auto result = Testing::runTool(
            "python3 -c \"import sys,zlib; print('%08x' % zlib.crc32(open(sys.argv[1],'rb').read()))\" " +
            big.string());
        ASSERT_EQ(result.exitCode, 0);
        EXPECT_EQ(toHex(hashFile(FilePath(big.string()))) + "\n", result.output) << size;
    }
}

// Only a regular file is hashed; anything else fails at once, also a FIFO that no process
// writes to, which a blocking open would wait on for ever.
TEST(HashesTest, WhatIsNotARegularFileFailsInsteadOfHashingAsEmpty) {
    TempDir dir;
    Testing::FifoWithoutWriter fifo(dir.path() / "fifo");
    struct Case {
        std::string path;
        int error;
    };
    const Case cases[] = {
        {dir.str() + "/missing", ENOENT},
        {dir.str(), EISDIR},
        {fifo.path().string(), EINVAL},
        {"/dev/null", EINVAL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        std::string message = "<hashed>";
        int error = 0;
        EXPECT_TRUE(fifo.returnsWithoutAWriter([&] {
            try {
                hashFile(FilePath(c.path));
            } catch (FileException& e) {
                message = e.getMessage();
                error = e.getOSError();
            }
        })) << "the hash waited for a writer";
        EXPECT_EQ(message.rfind("Cannot hash file (Crypto ex)" + c.path + ": ", 0), 0u) << message;
        EXPECT_EQ(error, c.error);
    }
}

} // namespace
} // namespace Velmora
