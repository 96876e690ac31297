// The wrapper's own encoding of data that compresses, read back by the system's plain xdelta3 and
// by the wrapper's own decoder: every kind of data that leads the matcher and the Huffman coder
// down another path decodes to its exact bytes, and a coded section with an awkward spread of byte
// counts decodes too. The wrapper's decoder also reads the tool's own whole-file encodings, leaves
// the ones it does not know to the tool, and refuses damaged ones without leaving any output.

#include "xdelta3/CompressedWindows.h"

#include "platform/FilePath.h"
#include "platform/Process.h"
#include "support/RandomBytes.h"
#include "support/TempDir.h"
#include "xdelta3/HuffmanSections.h"
#include "xdelta3/StoreOnly.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <random>

namespace Velmora {
namespace {

namespace fs = std::filesystem;

constexpr const char* PLAIN_TOOL = "/usr/bin/xdelta3";
constexpr size_t WINDOW = 8u << 20;

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class CompressedWindowsTest : public testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists(PLAIN_TOOL))
            GTEST_SKIP() << "xdelta3 is missing";
    }

    // What the plain tool decodes the stored file to; fails the test when it refuses it.
    std::string decodedByThePlainTool(const fs::path& stored) {
        const fs::path decoded = dir.path() / "decoded";
        fs::remove(decoded);
        EXPECT_EQ(Platform::runProcess(std::vector<std::wstring>{FilePath(PLAIN_TOOL), L"-d", L"-f",
                                                                 FilePath(stored.string()),
                                                                 FilePath(decoded.string())},
                                       PRIORITY_NORMAL),
                  0u);
        return readFile(decoded);
    }

    // What the wrapper's decoder makes of the stored file: the decoded bytes, or its verdict.
    std::string decodedByTheWrapper(const fs::path& stored, CorvaneXdelta::CompressedDecoding expected =
                                                                CorvaneXdelta::CompressedDecoding::DECODED) {
        const fs::path decoded = dir.path() / "decoded by the wrapper";
        fs::remove(decoded);
        EXPECT_EQ(CorvaneXdelta::decodeCompressed(stored.string(), decoded.string()), expected);
        if (expected != CorvaneXdelta::CompressedDecoding::DECODED) {
            EXPECT_FALSE(fs::exists(decoded));
            return std::string();
        }
        return readFile(decoded);
    }

    // The plain tool's whole-file encoding with the options.
    fs::path encodedByThePlainTool(const fs::path& plain, std::vector<std::wstring> options) {
        const fs::path stored = dir.path() / "by the tool";
        std::vector<std::wstring> command{FilePath(PLAIN_TOOL), L"-e", L"-f", L"-A=", L"-D"};
        command.insert(command.end(), options.begin(), options.end());
        command.push_back(FilePath(plain.string()));
        command.push_back(FilePath(stored.string()));
        EXPECT_EQ(Platform::runProcess(command, PRIORITY_NORMAL), 0u);
        return stored;
    }

    Testing::TempDir dir;
};

// Words from a small list, as prose and program text are: many short matches at every distance.
std::string words(size_t size, uint32_t seed) {
    static const char* const list[] = {"the ", "backup ", "file ",  "of ",    "version ", "chunk ",
                                       "to ",  "and ",    "where ", "buddy ", "disk ",    "is ",
                                       "a ",   "store ",  "when ",  "every ", "restore ", "\n"};
    std::mt19937 random(seed);
    std::string text;
    while (text.size() < size) {
        text += list[random() % std::size(list)];
        if (random() % 9 == 0)
            text += std::to_string(random() % 100000);
    }
    text.resize(size);
    return text;
}

// Fixed-size records with a counter and a few changing fields: copies from one record back, and
// addresses that the format's caches hold.
std::string records(size_t size) {
    std::string out;
    for (uint32_t n = 0; out.size() < size; ++n) {
        char record[32] = "RECORD\0\0\0\0name-of-the-item\0\0";
        std::memcpy(record + 6, &n, 4);
        record[28] = static_cast<char>(n % 7);
        out.append(record, sizeof record);
    }
    out.resize(size);
    return out;
}

// Random blocks, each repeated once far away: long copies whose addresses take several bytes.
std::string farRepeats(size_t size) {
    const std::string block = Testing::randomBytes(size / 4, 11);
    std::string out = block + Testing::randomBytes(size / 4, 12) + block + Testing::randomBytes(size / 4, 13);
    out.resize(size);
    return out;
}

TEST_F(CompressedWindowsTest, EveryKindOfDataDecodesWithThePlainToolToItsExactBytes) {
    struct Case {
        const char* name;
        std::string content;
    };
    const Case cases[] = {
        {"empty", std::string()},
        {"shorter than the matcher reads", std::string("abcabca")},
        {"a few bytes that repeat", std::string("abcdefghabcdefghabcdefgh!")},
        {"one byte over and over: overlapping copies", std::string(100000, 'z')},
        {"two bytes in turn",
         [] {
             std::string s;
             for (int i = 0; i < 70000; ++i)
                 s += (i * 7919) % 3 ? 'a' : 'b';
             return s;
         }()},
        {"words", words(300000, 1)},
        {"records", records(200000)},
        {"far repeats of random blocks", farRepeats(3u << 20)},
        {"random: nothing to copy, nothing the coder saves", Testing::randomBytes(100000, 5)},
        // Two windows, encoded at once and joined in order.
        {"a window and a byte", words(WINDOW + 1, 3)},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path plain = dir.write("plain" + std::to_string(index), c.content);
        const fs::path stored = dir.path() / ("stored" + std::to_string(index++));
        ASSERT_EQ(CorvaneXdelta::writeCompressed(plain.string(), stored.string()), 0);
        EXPECT_TRUE(decodedByThePlainTool(stored) == c.content);
        EXPECT_TRUE(decodedByTheWrapper(stored) == c.content);
        // The same bytes give the same encoding.
        const fs::path again = dir.path() / "again";
        ASSERT_EQ(CorvaneXdelta::writeCompressed(plain.string(), again.string()), 0);
        EXPECT_TRUE(readFile(again) == readFile(stored));
        // Text is stored in well under half its size.
        if (c.content.size() > WINDOW)
            EXPECT_LT(fs::file_size(stored), c.content.size() * 2 / 5);
    }
}

// One window of a single ADD whose data section is Huffman-coded by the coder under test, put
// together by hand so that the section holds exactly the bytes given. The bits set in the coding's
// first byte change its group count, which its first three bits hold.
std::string fileOfOneCodedAdd(const std::string& data, unsigned char groupBits = 0) {
    std::string section;
    CorvaneXdelta::appendVarint(section, data.size());
    std::string coding =
        CorvaneXdelta::huffmanSection(reinterpret_cast<const unsigned char*>(data.data()), data.size());
    coding[0] = static_cast<char>(coding[0] | groupBits);
    section += coding;
    std::string instructions(1, '\x01'); // ADD with its size given
    CorvaneXdelta::appendVarint(instructions, data.size());
    std::string encoding;
    CorvaneXdelta::appendVarint(encoding, data.size());
    encoding += '\x01'; // the data section is coded
    CorvaneXdelta::appendVarint(encoding, section.size());
    CorvaneXdelta::appendVarint(encoding, instructions.size());
    CorvaneXdelta::appendVarint(encoding, 0);
    std::string window(1, '\0'); // no checksum
    CorvaneXdelta::appendVarint(window, encoding.size() + section.size() + instructions.size());
    return CorvaneXdelta::compressedFileHeader() + window + encoding + section + instructions;
}

TEST_F(CompressedWindowsTest, CodedSectionsOfAwkwardByteCountsDecode) {
    // Byte counts that grow like the Fibonacci numbers make a Huffman tree deeper than the format's
    // longest code: the lengths must be limited, and the codes still decode.
    std::string fibonacci;
    uint64_t a = 1, b = 1;
    for (int symbol = 0; symbol < 30; ++symbol) {
        fibonacci.append(static_cast<size_t>(a), static_cast<char>(symbol));
        const uint64_t next = a + b;
        a = b;
        b = next;
    }
    std::shuffle(fibonacci.begin(), fibonacci.end(), std::mt19937(7));
    std::string allBytes;
    for (int round = 0; round < 3; ++round)
        for (int byte = 0; byte < 256; ++byte)
            allBytes += static_cast<char>(byte);
    const std::pair<const char*, std::string> cases[] = {
        {"one byte value only", std::string(5000, '\x7f')},
        {"the first byte value only", std::string(40, '\0')},
        {"the last byte value only", std::string(40, '\xff')},
        {"two values", std::string(3000, 'a') + std::string(10, 'b')},
        {"counts like the Fibonacci numbers", fibonacci},
        {"every value equally often", allBytes},
        {"words", words(100000, 9)},
    };
    int index = 0;
    for (const auto& [name, data] : cases) {
        SCOPED_TRACE(name);
        const fs::path stored = dir.write("coded" + std::to_string(index++), fileOfOneCodedAdd(data));
        EXPECT_TRUE(decodedByThePlainTool(stored) == data);
        EXPECT_TRUE(decodedByTheWrapper(stored) == data);
    }
    // A section coded in several groups is the tool's to read.
    const fs::path grouped = dir.write("grouped", fileOfOneCodedAdd(words(1000, 10), 0x04));
    decodedByTheWrapper(grouped, CorvaneXdelta::CompressedDecoding::NOT_OURS);
}

TEST_F(CompressedWindowsTest, TheWrapperDecodesTheToolsWholeFileEncodingsOrLeavesThemToIt) {
    const std::string text = words(3u << 20, 14);
    const fs::path plain = dir.write("plain", text);
    using CorvaneXdelta::CompressedDecoding;
    const std::pair<std::vector<std::wstring>, CompressedDecoding> cases[] = {
        {{L"-1", L"-S", L"djw"}, CompressedDecoding::DECODED},
        {{L"-9", L"-S", L"djw"}, CompressedDecoding::DECODED},
        {{L"-S", L"none"}, CompressedDecoding::DECODED},
        {{L"-S", L"lzma"}, CompressedDecoding::NOT_OURS},
    };
    for (const auto& [options, expected] : cases) {
        SCOPED_TRACE(
            testing::PrintToString(FilePath(options[0]).toUTF8() + " " + FilePath(options.back()).toUTF8()));
        const fs::path stored = encodedByThePlainTool(plain, options);
        const std::string decoded = decodedByTheWrapper(stored, expected);
        if (expected == CompressedDecoding::DECODED)
            EXPECT_TRUE(decoded == text);
    }
    // A delta against a source is the tool's too.
    const fs::path source = dir.write("source", text.substr(1000));
    decodedByTheWrapper(encodedByThePlainTool(plain, {L"-s", FilePath(source.string())}),
                        CompressedDecoding::NOT_OURS);
}

TEST_F(CompressedWindowsTest, ADamagedEncodingIsRefusedWithoutOutput) {
    const fs::path plain = dir.write("plain", words(WINDOW + 5000, 15));
    const fs::path stored = dir.path() / "stored";
    ASSERT_EQ(CorvaneXdelta::writeCompressed(plain.string(), stored.string()), 0);
    const std::string good = readFile(stored);
    const std::string header = CorvaneXdelta::compressedFileHeader();
    struct Damage {
        const char* name;
        std::string bytes;
    };
    auto flipped = [&](size_t at) {
        std::string bytes = good;
        bytes[at] = static_cast<char>(bytes[at] ^ 0x10);
        return bytes;
    };
    const Damage cases[] = {
        {"cut short in the second window", good.substr(0, good.size() - 1000)},
        {"cut short in a window's framing", good.substr(0, header.size() + 3)},
        {"a byte of the first window's data turned over", flipped(header.size() + 100)},
        {"a byte of the last window's sections turned over", flipped(good.size() - 10)},
        {"one byte too many at the end", good + "x"},
        {"nothing but the file header", header},
    };
    for (const Damage& damage : cases) {
        SCOPED_TRACE(damage.name);
        decodedByTheWrapper(dir.write("damaged", damage.bytes), CorvaneXdelta::CompressedDecoding::FAILED);
    }
}

TEST_F(CompressedWindowsTest, AFailedEncodingSaysWhyAndLeavesNoOutput) {
    const fs::path plain = dir.write("plain", words(100000, 8));
    const fs::path missingFolder = dir.path() / "no such folder" / "out";
    testing::internal::CaptureStderr();
    EXPECT_EQ(CorvaneXdelta::writeCompressed(plain.string(), missingFolder.string()), 1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("cannot create"), std::string::npos);

    const fs::path out = dir.path() / "out";
    testing::internal::CaptureStderr();
    EXPECT_EQ(CorvaneXdelta::writeCompressed((dir.path() / "missing").string(), out.string()), 1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("cannot open"), std::string::npos);
    EXPECT_FALSE(fs::exists(out));
}

} // namespace
} // namespace Velmora
