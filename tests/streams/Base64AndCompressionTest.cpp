/*
 * Checks the Base64 codec, raw Deflate compression and the adapters that join the program's
 * streams to Crypto++. Base64 is held against fixed examples and against the library's own
 * decoder, including malformed text. Compressed data is exchanged with Python's zlib in both
 * directions through files in a temporary folder, then tested for size, for a bound on inflated
 * output and for damaged input. The adapters are driven directly to show which calls they carry
 * out and which they refuse.
 */
#include "platform/Exceptions.h"
#include "streams/CryptoTestSupport.h"
#include "streams/MemoryStreams.h"
#include "streams/crypto/Base64.h"
#include "streams/crypto/Compression.h"
#include "streams/crypto/CryptoStreamAdapters.h"
#include "support/ExpectException.h"
#include "support/TempDir.h"

#include <cryptopp/base64.h>
#include <cryptopp/filters.h>
#include <gtest/gtest.h>
#include <random>
#include <vector>

namespace Velmora {
namespace {

using namespace Cryptography;
using Testing::messageOfThrown;
using Testing::patternBytes;
using Testing::runTool;
using Testing::TempDir;

TEST(Base64Test, StandardAlphabetWithPaddingAndNoLineBreaks) {
    struct Case {
        std::string data, text;
    };
    // The last case reaches the two non-alphanumeric characters: fb ff bf splits into the six-bit
    // values 62, 63, 62, 63, which are written as +/+/. The ones before it cover padding of two,
    // one and no characters.
    const Case cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {std::string("\xfb\xff\xbf", 3), "+/+/"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(base64Encode(c.data), c.text);
        EXPECT_EQ(base64Decode(c.text), c.data);
    }
    std::string long_ = patternBytes(1000);
    std::string text = base64Encode(long_);
    // 1000 bytes make 334 groups of three, the last one incomplete, and 334 * 4 = 1336.
    EXPECT_EQ(text.size(), 1336u);
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos);
    EXPECT_EQ(base64Decode(text), long_);
}

TEST(Base64Test, DecodingSkipsCharactersOutsideTheAlphabet) {
    EXPECT_EQ(base64Decode("Zm9v\r\nYmFy"), "foobar");
    EXPECT_EQ(base64Decode(" Zm 9v*Ym$Fy "), "foobar");
}

// Texts stored by earlier versions of the program were decoded by Crypto++'s decoder: whatever a
// column holds, well formed or not, decodes to what that decoder made of it.
TEST(Base64Test, DecodesAnyTextAsTheLibraryDecoderDid) {
    // The true argument pumps the whole text through during construction, so data is complete when
    // the statement ends. Crypto++ filters own what is attached to them, so neither object created
    // with new is deleted here.
    const auto library = [](const std::string& text) {
        std::string data;
        CryptoPP::StringSource(text, true, new CryptoPP::Base64Decoder(new CryptoPP::StringSink(data)));
        return data;
    };
    // Short, unpadded, padded in the middle, stray bytes (a NUL among them), the URL alphabet.
    std::vector<std::string> texts = {"",
                                      "=",
                                      "Z",
                                      "Zg",
                                      "Zg=",
                                      "Zm9",
                                      "Zg==Zg==",
                                      "==Zm9v",
                                      "Zm9vY",
                                      "Zm9vYm",
                                      "Zm9vYmF",
                                      "Zm=9v",
                                      "\xff\x80Zm9v\x7f",
                                      "-_Zm9v-_"};
    // The octal escape takes three digits at most, so \000 is the NUL and the 9 after it is a
    // character of its own. The length of 5 is given because the constructor would otherwise stop
    // at the NUL.
    texts.push_back(std::string("Zm\0009v", 5));
    // And random texts drawn mostly from the alphabet, with padding and stray bytes between.
    std::mt19937 random(55);
    // 64 of the 69 characters belong to the alphabet. The fixed seed and plain remainders, rather
    // than a library distribution, give the same texts with every standard library.
    const std::string pool = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=\r\n \xc3";
    for (int i = 0; i < 400; ++i) {
        std::string text(random() % 40, ' ');
        for (char& c : text)
            c = pool[random() % pool.size()];
        texts.push_back(text);
    }
    // The text is shown as Base64 in a failure because it may hold unprintable bytes.
    for (const std::string& text : texts)
        EXPECT_EQ(base64Decode(text), library(text)) << "text: " << base64Encode(text);
}

// Python's zlib with wbits -15 speaks raw Deflate: it must inflate ours, and we must inflate its.
TEST(CompressionTest, RawDeflateInteroperatesWithZlib) {
    TempDir dir;
    // These cover an empty stream, a single literal, long repeats and data that hardly compresses.
    const std::string inputs[] = {"", "a", std::string(100000, 'z'), patternBytes(70000)};
    const size_t count = std::size(inputs);
    for (size_t i = 0; i < count; ++i) {
        Testing::writeFile(dir.path() / ("plain" + std::to_string(i)), inputs[i]);
        Testing::writeFile(dir.path() / ("ours" + std::to_string(i)), compressString(inputs[i]));
    }
    // One interpreter for all cases: exit code 10 + i names the first input zlib got wrong.
    std::string script = "import sys,zlib\n"
                         "d=sys.argv[1]\n"
                         "for i in range(int(sys.argv[2])):\n"
                         "  p=open(d+'/plain%d'%i,'rb').read()\n"
                         "  if zlib.decompress(open(d+'/ours%d'%i,'rb').read(),-15)!=p: sys.exit(10+i)\n"
                         "  c=zlib.compressobj(9,zlib.DEFLATED,-15)\n"
                         "  open(d+'/theirs%d'%i,'wb').write(c.compress(p)+c.flush())\n";
    auto scriptFile = Testing::writeFile(dir.path() / "check.py", script);
    // runTool discards standard error, so the exit code is the only clue: 12, for example, points
    // to the run of z. A zlib exception ends Python with 1 instead.
    EXPECT_EQ(
        runTool("python3 " + scriptFile.string() + " " + dir.str() + " " + std::to_string(count)).exitCode,
        0);
    for (size_t i = 0; i < count; ++i)
        EXPECT_EQ(decompressString(Testing::readFile(dir.path() / ("theirs" + std::to_string(i)))), inputs[i])
            << "zlib's deflate of " << inputs[i].size() << " bytes";
}

TEST(CompressionTest, RoundTripsAndShrinksRepetitiveData) {
    const std::string repetitive(1 << 20, 'r');
    bytes packed = compressString(repetitive);
    // A Deflate match covers at most 258 bytes, so 1048576 equal bytes take about 4065 matches.
    // The bound of 5000 bytes leaves just under ten bits for each.
    EXPECT_LT(packed.size(), 5000u);
    EXPECT_EQ(decompressString(packed), repetitive);
    const std::string random = patternBytes(100000);
    bytes stored = compressString(random);
    EXPECT_LT(stored.size(), random.size() + 1000) << "incompressible data is stored, not inflated";
    EXPECT_EQ(decompressString(stored), random);
    EXPECT_EQ(decompressString(compressString("")), "");
}

// A small message that inflates to a lot must fail at its bound, not exhaust memory.
TEST(CompressionTest, InflatingStopsAtTheStatedBound) {
    // 64 MiB of zeros pack into less than 100000 bytes, while the limit passed below is 1 MiB, a
    // sixty-fourth of what they inflate to.
    const std::string bomb = compressString(std::string(64 << 20, '\0'));
    EXPECT_LT(bomb.size(), 100000u);
    EXPECT_EQ(messageOfThrown<InvalidArgException>([&] { decompressString(bomb, 1 << 20); }),
              "Decompressed data is larger than the limit of 1048576 bytes");
    const std::string exact = compressString(std::string(1000, 'x'));
    EXPECT_EQ(decompressString(exact, 1000).size(), 1000u) << "the bound itself is allowed";
    EXPECT_THROW(decompressString(exact, 999), InvalidArgException);
}

TEST(CompressionTest, MalformedInputRaisesTheInflatorError) {
    const std::string valid = compressString(patternBytes(5000));
    // In Deflate the lowest bit of the first byte marks the final block and the next two give its
    // type; ff sets both type bits, which is the reserved value.
    const std::string cases[] = {
        std::string("\xff\xff\xff\xff", 4), // reserved block type
        valid.substr(0, valid.size() / 2),  // cut short
    };
    for (const std::string& data : cases)
        EXPECT_THROW(decompressString(data), CryptoPP::Exception);
}

TEST(CompressionTest, CompressStreamWritesWhatCompressStringMakes) {
    const std::string data = patternBytes(200000) + std::string(100000, 'q');
    MemoryInputStream in(data);
    std::string target = "kept:";
    MemoryOutputStream out(&target);
    compressStream(in, out);
    // The text already in the target stays in front, and the stream route yields the same bytes as
    // the string route. The five characters of the prefix are skipped before inflating.
    EXPECT_EQ(target, "kept:" + compressString(data));
    EXPECT_EQ(decompressString(target.substr(5)), data);
}

TEST(CryptoStreamAdaptersTest, SinkAndSourceRefuseWhatTheyDoNotSupport) {
    std::string target;
    MemoryOutputStream out(&target);
    CryptoOutputStreamSink sink(&out);
    const CryptoPP::byte data[3] = {'a', 'b', 'c'};
    // Put2 returns the number of bytes left unprocessed, so 0 means that all three were taken. The
    // last argument asks for a blocking call, and the sink refuses any other kind.
    EXPECT_EQ(sink.Put2(data, 3, 0, true), 0u);
    EXPECT_EQ(target, "abc");
    EXPECT_EQ(messageOfThrown<Exception>([&] { sink.Put2(data, 3, 0, false); }), "Assertion failed.");

    MemoryInputStream in("pumped");
    std::string copied;
    CryptoInputStreamSource source(&in, new CryptoPP::StringSink(copied));
    EXPECT_EQ(copied, "pumped") << "the constructor pumps everything";
    EXPECT_EQ(source.getTotal(), 6u);
    // Both counters are variables because the library's pump functions take them by reference.
    CryptoPP::lword count = 1;
    unsigned int messages = 1;
    EXPECT_EQ(messageOfThrown<InvalidArgException>([&] { source.Pump2(count); }), "Not implemented");
    EXPECT_EQ(messageOfThrown<InvalidArgException>([&] { source.PumpMessages2(messages); }),
              "Not implemented");
    EXPECT_EQ(messageOfThrown<InvalidArgException>([&] { source.SourceExhausted(); }), "Not implemented");
}

} // namespace
} // namespace Velmora
