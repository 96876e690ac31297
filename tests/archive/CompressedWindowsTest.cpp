// The wrapper's own encoding of data that compresses, read back by the system's plain xdelta3:
// every kind of data that leads the matcher and the Huffman coder down another path decodes to its
// exact bytes, and a coded section with an awkward spread of byte counts decodes too.

#include "xdelta3/CompressedWindows.h"

#include "platform/FilePath.h"
#include "platform/Process.h"
#include "support/RandomBytes.h"
#include "support/TempDir.h"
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
// together by hand so that the section holds exactly the bytes given.
std::string fileOfOneCodedAdd(const std::string& data) {
    std::string section;
    CorvaneXdelta::appendVarint(section, data.size());
    section +=
        CorvaneXdelta::huffmanSection(reinterpret_cast<const unsigned char*>(data.data()), data.size());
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
