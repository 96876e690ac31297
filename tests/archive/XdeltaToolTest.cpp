#include "archive/XdeltaTool.h"

#include "ArchiveTestSupport.h"
#include "archive/FileArchiver.h"
#include "platform/Exceptions.h"
#include "platform/FileOperations.h"
#include "platform/Process.h"
#include "support/ExpectException.h"
#include "support/RandomBytes.h"
#include "xdelta3/StoreOnly.h"
#include "xdelta3/ToolMemory.h"
#include "xdelta3/WindowPieces.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <random>

namespace Velmora {
namespace {

namespace fs = std::filesystem;
using Testing::ArchiveFolders;
using Testing::pathOf;

TEST(XdeltaCommandLineTest, GoldenCommandLinesForBothFlushSettings) {
    const FilePath savedBin = BIN_DIR;
    const bool savedFlushes = ALLOW_HARD_FLUSHES;
    BIN_DIR = FilePath(L"/opt/corvane");
    const FilePath file(L"/home/me/report.txt"), reference(L"/data/DecompCache/0A/1_2_3"),
        output(L"/data/MyFiles/FF/4_5_6.xd"), stored(L"/data/MyFiles/FF/4_5_6.xd");
    struct Case {
        bool flushes;
        std::wstring compressDelta, compressWhole, decompressDelta, decompressWhole;
    };
    const Case cases[] = {
        {true,
         L"\"/opt/corvane/xdelta3\" -A= -f -D -s  \"/data/DecompCache/0A/1_2_3\" \"/home/me/report.txt\" "
         L"\"/data/MyFiles/FF/4_5_6.xd\"",
         L"\"/opt/corvane/xdelta3\" -A= -f -D  \"/home/me/report.txt\" \"/data/MyFiles/FF/4_5_6.xd\"",
         L"\"/opt/corvane/xdelta3\" -f -R -d -s  \"/data/DecompCache/0A/1_2_3\" "
         L"\"/data/MyFiles/FF/4_5_6.xd\" "
         L"\"/home/me/report.txt\"",
         L"\"/opt/corvane/xdelta3\" -f -R -d  \"/data/MyFiles/FF/4_5_6.xd\" \"/home/me/report.txt\""},
        {false,
         L"\"/opt/corvane/xdelta3\" -A= -f -D -s -cvnoflush \"/data/DecompCache/0A/1_2_3\" "
         L"\"/home/me/report.txt\" "
         L"\"/data/MyFiles/FF/4_5_6.xd\"",
         L"\"/opt/corvane/xdelta3\" -A= -f -D -cvnoflush \"/home/me/report.txt\" "
         L"\"/data/MyFiles/FF/4_5_6.xd\"",
         L"\"/opt/corvane/xdelta3\" -f -R -d -s -cvnoflush \"/data/DecompCache/0A/1_2_3\" "
         L"\"/data/MyFiles/FF/4_5_6.xd\" \"/home/me/report.txt\"",
         L"\"/opt/corvane/xdelta3\" -f -R -d -cvnoflush \"/data/MyFiles/FF/4_5_6.xd\" "
         L"\"/home/me/report.txt\""},
    };
    for (const Case& c : cases) {
        ALLOW_HARD_FLUSHES = c.flushes;
        EXPECT_EQ(FileArchiver::getXdeltaFlushOption(), c.flushes ? L"" : L"-cvnoflush");
        EXPECT_EQ(Xdelta::compressDeltaCommandLine(file, reference, output), c.compressDelta);
        EXPECT_EQ(Xdelta::compressWholeCommandLine(file, output), c.compressWhole);
        EXPECT_EQ(Xdelta::decompressDeltaCommandLine(stored, reference, file), c.decompressDelta);
        EXPECT_EQ(Xdelta::decompressWholeCommandLine(stored, file), c.decompressWhole);
    }
    BIN_DIR = savedBin;
    ALLOW_HARD_FLUSHES = savedFlushes;
}

// A watched file's name is the user's text: whatever it holds, it stays one argument.
TEST(XdeltaCommandLineTest, APathCannotAddArgumentsOfItsOwn) {
    const FilePath savedBin = BIN_DIR;
    BIN_DIR = FilePath(L"/opt/corvane");
    const FilePath hostile(L"/home/me/a\" -s \"/etc/shadow\" \"x\\");
    const std::vector<std::wstring> arguments =
        Platform::splitCommandLine(Xdelta::compressWholeCommandLine(hostile, FilePath(L"/out")));
    BIN_DIR = savedBin;
    const std::vector<std::wstring> expected = {
        L"/opt/corvane/xdelta3", L"-A=", L"-f", L"-D", hostile, L"/out"};
    // The empty flush option of the default settings adds no argument either.
    std::vector<std::wstring> withoutFlush;
    for (const std::wstring& argument : arguments)
        if (argument != L"-cvnoflush")
            withoutFlush.push_back(argument);
    EXPECT_EQ(withoutFlush, expected);
}

// The tool inherits the caller's glibc tunables with huge pages for its allocations added; a
// choice the caller made about them stands.
TEST(XdeltaToolMemoryTest, HugePagesAreAddedToTheTunablesTheCallerGave) {
    struct Case {
        const char* given;
        std::string expected;
    };
    const Case cases[] = {
        {nullptr, "glibc.malloc.hugetlb=1"},
        {"", "glibc.malloc.hugetlb=1"},
        {"glibc.malloc.check=3", "glibc.malloc.check=3:glibc.malloc.hugetlb=1"},
        {"glibc.malloc.hugetlb=0", "glibc.malloc.hugetlb=0"},
        {"glibc.malloc.check=3:glibc.malloc.hugetlb=2", "glibc.malloc.check=3:glibc.malloc.hugetlb=2"},
        // Another tunable whose name only begins the same is not the caller's choice of this one.
        {"glibc.malloc.hugetlbx=0", "glibc.malloc.hugetlbx=0:glibc.malloc.hugetlb=1"},
        {"x.glibc.malloc.hugetlb=0", "x.glibc.malloc.hugetlb=0:glibc.malloc.hugetlb=1"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CorvaneXdelta::tunablesWithHugePages(c.given), c.expected)
            << (c.given ? c.given : "(unset)");
}

// A delta's source gets a buffer of its own size rounded up to a power of two, from the tool's
// least up to the largest source that gets one of its own; a larger source keeps the default.
TEST(XdeltaToolMemoryTest, SourceWindowsFitTheSource) {
    using CorvaneXdelta::LEAST_SOURCE_WINDOW;
    using CorvaneXdelta::SMALL_SOURCE_LIMIT;
    const std::pair<uint64_t, uint64_t> cases[] = {
        {0, LEAST_SOURCE_WINDOW},
        {5000, LEAST_SOURCE_WINDOW},
        {LEAST_SOURCE_WINDOW, LEAST_SOURCE_WINDOW},
        {LEAST_SOURCE_WINDOW + 1, 2 * LEAST_SOURCE_WINDOW},
        {3u << 20, 4u << 20},
        {SMALL_SOURCE_LIMIT, SMALL_SOURCE_LIMIT},
        {SMALL_SOURCE_LIMIT + 1, 0},
        {uint64_t{5} << 30, 0},
    };
    for (const auto& [size, window] : cases)
        EXPECT_EQ(CorvaneXdelta::sourceWindowFor(size), window) << size;
}

class XdeltaToolTest : public testing::Test {
protected:
    void SetUp() override {
        if (!folders.haveTool())
            GTEST_SKIP() << "xdelta3 or the wrapper is missing";
    }
    FilePath file(const std::string& name, const std::string& content) {
        return pathOf(folders.write(name, content));
    }
    FilePath out(const std::string& name) { return pathOf(folders.dir.path() / "out" / name); }
    // Text that the wrapper encodes, and decodes, in pieces.
    static std::string textOfTwoAndAHalfPieces() {
        std::string text;
        for (int line = 0; text.size() < CorvaneXdelta::PIECE_SIZE * 5 / 2; ++line)
            text += "line " + std::to_string(line) + " of a long text, " +
                    std::to_string(static_cast<uint64_t>(line) * 7919 % 10007) + "\n";
        return text;
    }

    ArchiveFolders folders;
};

TEST_F(XdeltaToolTest, ThreeVersionsEncodeAndDecodeToTheirExactBytes) {
    fs::create_directories(folders.dir.path() / "out");
    std::vector<std::string> contents = {Testing::versionText(0), Testing::versionText(1),
                                         Testing::versionText(2)};
    contents[2] += std::string("\0binary\xff\x00 tail", 14);
    std::vector<FilePath> plain, stored;
    for (size_t v = 0; v < contents.size(); ++v) {
        plain.push_back(file(Testing::numbered("v", v), contents[v]));
        stored.push_back(out(Testing::numbered("v", v) + ".xd"));
        if (v == 0)
            FileArchiver::compressWhole(plain[v], stored[v]);
        else
            FileArchiver::compressDelta(plain[v], plain[v - 1], stored[v]);
    }
    // The first version is a file this process encodes itself; the tool makes the deltas.
    EXPECT_EQ(folders.runs(), 2);
    EXPECT_LT(Platform::getFileSize(stored[1]), contents[1].size() / 10); // a delta, not a copy
    for (size_t v = 0; v < contents.size(); ++v) {
        const FilePath decoded = out(Testing::numbered("d", v));
        if (v == 0)
            FileArchiver::decompressWhole(stored[v], decoded);
        else
            FileArchiver::decompressDelta(stored[v], plain[v - 1], decoded);
        EXPECT_EQ(ArchiveFolders::read(decoded), contents[v]) << v;
    }
    // Encoding the same file again gives the same bytes: a lost version 0 can be rebuilt.
    const FilePath again = out("again.xd");
    FileArchiver::compressWhole(plain[0], again);
    EXPECT_EQ(ArchiveFolders::read(again), ArchiveFolders::read(stored[0]));
}

// Contents that begin like gzip, bzip2 and xz streams are the user's data, not the tool's to
// decompress: every version of them archives and decodes.
TEST_F(XdeltaToolTest, VersionsThatLookCompressedDecode) {
    fs::create_directories(folders.dir.path() / "out");
    const std::pair<const char*, std::string> magics[] = {
        {"gzip", std::string("\x1f\x8b\x08\x00", 4)},
        {"bzip2", std::string("BZh91AY&SY")},
        {"xz", std::string("\xfd"
                           "7zXZ\x00\x00",
                           7)},
    };
    for (const auto& [name, magic] : magics) {
        std::vector<FilePath> plain, stored;
        for (int v = 0; v < 3; ++v) {
            const std::string tag = std::string(name) + std::to_string(v);
            plain.push_back(file(tag, magic + Testing::versionText(v, 200)));
            stored.push_back(out(tag + ".xd"));
            if (v == 0)
                FileArchiver::compressWhole(plain[v], stored[v]);
            else
                FileArchiver::compressDelta(plain[v], plain[v - 1], stored[v]);
            const FilePath decoded = out(tag + ".plain");
            if (v == 0)
                FileArchiver::decompressWhole(stored[v], decoded);
            else
                FileArchiver::decompressDelta(stored[v], plain[v - 1], decoded);
            EXPECT_EQ(ArchiveFolders::read(decoded), magic + Testing::versionText(v, 200)) << tag;
        }
    }
}

using Testing::randomBytes;

// The encoding of data in memory, which the archive writes for a small file, is byte for byte
// what the store-only writer puts into a file of that data, for one window, an empty one and more.
TEST_F(XdeltaToolTest, TheStoreOnlyEncodingInMemoryIsTheWritersOwn) {
    fs::create_directories(folders.dir.path() / "out");
    const size_t sizes[] = {
        0, 1, 100, CorvaneXdelta::SMALL_FILE_SIZE - 1, (8u << 20) - 1, 8u << 20, (8u << 20) + 3};
    int index = 0;
    for (size_t size : sizes) {
        SCOPED_TRACE(size);
        const std::string content = randomBytes(size, static_cast<uint32_t>(size));
        const std::string tag = "mem" + std::to_string(index++);
        const FilePath plain = file(tag, content), written = out(tag + ".xd");
        CorvaneXdelta::StoreOnlyFailure failure;
        ASSERT_TRUE(CorvaneXdelta::storeOnly(plain.toUTF8(), written.toUTF8(), failure)) << failure.what;
        EXPECT_TRUE(CorvaneXdelta::storeOnlyEncoding(content.data(), content.size()) ==
                    ArchiveFolders::read(written));
    }
}

// Data that does not compress is stored as it is, by the wrapper, in windows the tool reads:
// plain xdelta3 -d decodes it, the same file gives the same bytes, and a damaged window is
// refused by its checksum.
TEST_F(XdeltaToolTest, IncompressibleDataIsStoredAsItIsAndDecodesWithThePlainTool) {
    fs::create_directories(folders.dir.path() / "out");
    // Four windows, the last short: more than the wrapper's threads, so one thread takes several.
    const std::string content = randomBytes((25u << 20) + 12345, 7);
    const FilePath plain = file("random", content);
    const FilePath stored = out("random.xd"), again = out("again.xd"), decoded = out("decoded");
    FileArchiver::compressWhole(plain, stored);
    FileArchiver::compressWhole(plain, again);
    const std::string storedBytes = ArchiveFolders::read(stored);
    EXPECT_EQ(ArchiveFolders::read(again), storedBytes);
    EXPECT_LT(storedBytes.size(), content.size() + 5 + 4 * 30); // a header, and a few bytes a window
    EXPECT_EQ(storedBytes.substr(0, 5), std::string("\xd6\xc3\xc4\x00\x00", 5)); // VCDIFF, no extras

    ASSERT_EQ(
        Platform::runProcess(std::vector<std::wstring>{L"/usr/bin/xdelta3", L"-d", L"-f", stored, decoded},
                             PRIORITY_NORMAL),
        0u);
    EXPECT_EQ(ArchiveFolders::read(decoded), content);
    FileArchiver::decompressWhole(stored, decoded);
    EXPECT_EQ(ArchiveFolders::read(decoded), content);

    // Damaged in a window's data (its sum disagrees), in a window's framing, or cut short: refused,
    // whoever reads it, and nothing is left behind.
    const std::pair<const char*, std::string> damages[] = {
        {"data", storedBytes.substr(0, storedBytes.size() / 2) +
                     static_cast<char>(storedBytes[storedBytes.size() / 2] ^ 1) +
                     storedBytes.substr(storedBytes.size() / 2 + 1)},
        {"framing",
         storedBytes.substr(0, 6) + static_cast<char>(storedBytes[6] ^ 0x40) + storedBytes.substr(7)},
        {"cut short", storedBytes.substr(0, storedBytes.size() - 3)},
    };
    for (const auto& [what, damaged] : damages) {
        SCOPED_TRACE(what);
        const FilePath bad = file(std::string("damaged ") + what, damaged);
        EXPECT_THROW(FileArchiver::decompressWhole(bad, out("bad")), FileException);
        EXPECT_FALSE(fs::exists(folders.dir.path() / "out" / "bad"));
    }

    // A text of more than one window is the tool's, compressed.
    std::string text;
    while (text.size() < (9u << 20))
        text += Testing::versionText(static_cast<int>(text.size() % 97), 50);
    const FilePath textFile = file("text", text);
    FileArchiver::compressWhole(textFile, out("text.xd"));
    EXPECT_LT(Platform::getFileSize(out("text.xd")), text.size() / 4);
    // So is a delta, whatever its data.
    const FilePath changed = file("changed", content.substr(0, 5000) + "new" + content.substr(5000));
    FileArchiver::compressDelta(changed, plain, out("delta.xd"));
    EXPECT_LT(Platform::getFileSize(out("delta.xd")), 100000u);
    FileArchiver::decompressDelta(out("delta.xd"), plain, decoded);
    EXPECT_EQ(ArchiveFolders::read(decoded), ArchiveFolders::read(changed));
}

// Every kind of first version, whoever encodes it (this process for a small or incompressible
// file and for a compressible one up to the in-process size, the tool for the rest), decodes byte
// for byte with the plain system tool, and the program folder's wrapper, given the same command
// line, writes the same bytes.
TEST_F(XdeltaToolTest, FirstVersionsOfEverySizeAndKindDecodeWithThePlainTool) {
    fs::create_directories(folders.dir.path() / "out");
    const size_t small = CorvaneXdelta::SMALL_FILE_SIZE;
    const size_t compressedInProcess = Xdelta::IN_PROCESS_COMPRESSED_MAX_SIZE;
    const std::string gzipMagic("\x1f\x8b\x08\x00", 4);
    std::string text;
    while (text.size() < compressedInProcess + 1)
        text += Testing::versionText(static_cast<int>(text.size() % 7), 40);
    std::string largeText;
    for (int line = 0; largeText.size() < CorvaneXdelta::PIECE_SIZE * 5 / 2; ++line)
        largeText +=
            "line " + std::to_string(line) + " of a long text, " + std::to_string(line % 1013) + "\n";
    // Store-only encodings are decoded by this process, and compressed ones up to the in-process
    // size of the stored file; larger ones by the tool, whoever wrote them.
    struct Case {
        const char* name;
        std::string content;
        bool encodedByTheTool;
        bool compressed;
        bool decodedByTheTool;
    };
    const Case cases[] = {
        {"empty", std::string(), false, false, false},
        {"one byte", std::string("x"), false, false, false},
        {"just below the store-only size", text.substr(0, small - 1), false, false, false},
        {"the store-only size", text.substr(0, small), false, true, false},
        {"just above the store-only size", text.substr(0, small + 1), false, true, false},
        {"the in-process compressed size", text.substr(0, compressedInProcess), false, true, false},
        // Encoded by the tool, to a stored file far smaller than the in-process size.
        {"just above the in-process compressed size", text.substr(0, compressedInProcess + 1), true, true,
         false},
        {"small incompressible", randomBytes(5000, 3), false, false, false},
        {"large incompressible", randomBytes((1u << 20) + 17, 4), false, false, false},
        {"small gzip-looking", gzipMagic + text.substr(0, 3000), false, false, false},
        {"gzip-looking text", gzipMagic + text.substr(0, 2 * small), false, true, false},
        {"gzip-looking incompressible", gzipMagic + randomBytes((2u << 20) + 1, 5), false, false, false},
        // Encoded a window a thread, several at once, to a stored file above the in-process size.
        {"text of two and a half windows", largeText, true, true, true},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string tag = "case" + std::to_string(index++);
        const FilePath plain = file(tag, c.content);
        const FilePath stored = out(tag + ".xd"), decoded = out(tag + ".plain"), byWrapper = out(tag + ".w");
        folders.resetRuns();
        FileArchiver::compressWhole(plain, stored);
        EXPECT_EQ(folders.runs(), c.encodedByTheTool ? 1 : 0);
        ASSERT_EQ(Platform::runProcess(
                      std::vector<std::wstring>{L"/usr/bin/xdelta3", L"-d", L"-f", stored, decoded},
                      PRIORITY_NORMAL),
                  0u);
        EXPECT_EQ(ArchiveFolders::read(decoded), c.content);
        const FilePath readBack = out(tag + ".back");
        folders.resetRuns();
        FileArchiver::decompressWhole(stored, readBack);
        EXPECT_EQ(folders.runs(), c.decodedByTheTool ? 1 : 0);
        if (c.decodedByTheTool)
            EXPECT_GT(Platform::getFileSize(stored), Xdelta::IN_PROCESS_COMPRESSED_MAX_SIZE);
        EXPECT_EQ(ArchiveFolders::read(readBack), c.content);
        ASSERT_EQ(Platform::runProcess(std::vector<std::wstring>{pathOf(folders.realWrapper), L"-A=", L"-f",
                                                                 L"-D", plain, byWrapper},
                                       PRIORITY_NORMAL),
                  0u);
        EXPECT_EQ(ArchiveFolders::read(byWrapper), ArchiveFolders::read(stored));
        if (!c.compressed) { // stored as it is: no more than a few bytes of framing
            EXPECT_LT(Platform::getFileSize(stored), c.content.size() + 40);
        } else if (c.content.size() > CorvaneXdelta::PIECE_SIZE) { // compressed, whoever encoded it
            EXPECT_LT(Platform::getFileSize(stored), c.content.size() / 4);
        }
    }
}

// The wrapper gives a small source a buffer of its size: its delta is the plain tool's, byte for
// byte, and decodes to the new version, through the wrapper and with the plain tool, as does one
// made with a buffer the caller chose.
TEST_F(XdeltaToolTest, ADeltaOfASmallSourceIsThePlainToolsOwn) {
    fs::create_directories(folders.dir.path() / "out");
    std::string text;
    while (text.size() < CorvaneXdelta::LEAST_SOURCE_WINDOW + 5000)
        text += Testing::versionText(static_cast<int>(text.size() % 89), 60);
    const std::pair<const char*, std::string> sources[] = {
        {"a few kilobytes", text.substr(0, 5000)},
        {"above the least buffer", text},
    };
    for (const auto& [name, content] : sources) {
        SCOPED_TRACE(name);
        std::string edited = content;
        edited.replace(content.size() / 3, 40, "an edit in the middle of the file");
        edited += "and a line at its end\n";
        const FilePath source = file(std::string(name) + ".old", content);
        const FilePath target = file(std::string(name) + ".new", edited);
        const FilePath byWrapper = out("w.xd"), byTool = out("t.xd"), withOwnWindow = out("b.xd");
        const auto run = [](std::vector<std::wstring> command) {
            return Platform::runProcess(command, PRIORITY_NORMAL);
        };
        const std::wstring wrapper = pathOf(folders.realWrapper);
        ASSERT_EQ(run({wrapper, L"-A=", L"-f", L"-D", L"-s", source, target, byWrapper}), 0u);
        ASSERT_EQ(run({L"/usr/bin/xdelta3", L"-A=", L"-f", L"-D", L"-s", source, target, byTool}), 0u);
        EXPECT_EQ(ArchiveFolders::read(byWrapper), ArchiveFolders::read(byTool));
        ASSERT_EQ(
            run({wrapper, L"-A=", L"-f", L"-D", L"-B", L"1048576", L"-s", source, target, withOwnWindow}),
            0u);
        for (const std::wstring& program : {wrapper, std::wstring(L"/usr/bin/xdelta3")}) {
            const FilePath decoded = out("decoded");
            ASSERT_EQ(run({program, L"-f", L"-R", L"-d", L"-s", source, byWrapper, decoded}), 0u);
            EXPECT_EQ(ArchiveFolders::read(decoded), edited);
            ASSERT_EQ(run({program, L"-f", L"-R", L"-d", L"-s", source, withOwnWindow, decoded}), 0u);
            EXPECT_EQ(ArchiveFolders::read(decoded), edited);
        }
    }
}

// A large stored whole-file encoding whose windows stand alone is decoded in pieces, a tool each,
// into its exact bytes: the wrapper's own encoding and ones the plain tool wrote in one run. One
// whose windows might depend on each other (a secondary compressor with state), or a small one, is
// left to one tool, and so is one with a damaged window: its piece fails and nothing stays behind.
TEST_F(XdeltaToolTest, LargeEncodingsAreDecodedInPiecesToTheirExactBytes) {
    fs::create_directories(folders.dir.path() / "out");
    const std::string text = textOfTwoAndAHalfPieces();
    const FilePath plain = file("text", text);
    const FilePath small = file("small", text.substr(0, CorvaneXdelta::PIECES_MIN_SIZE - 1));
    auto byThePlainTool = [&](const FilePath& input, const std::wstring& secondary, const std::string& name) {
        const FilePath stored = out(name);
        EXPECT_EQ(
            Platform::runProcess(std::vector<std::wstring>{L"/usr/bin/xdelta3", L"-e", L"-f", L"-A=", L"-D",
                                                           L"-1", L"-S", secondary, input, stored},
                                 PRIORITY_NORMAL),
            0u);
        return stored;
    };
    const FilePath byWrapper = out("wrapper.xd");
    FileArchiver::compressWhole(plain, byWrapper);
    struct Case {
        const char* name;
        FilePath stored;
        std::string content;
        bool inPieces;
    };
    const Case cases[] = {
        {"the wrapper's encoding", byWrapper, text, true},
        {"the plain tool's, Huffman", byThePlainTool(plain, L"djw", "djw.xd"), text, true},
        {"the plain tool's, no secondary compressor", byThePlainTool(plain, L"none", "none.xd"), text, true},
        {"the plain tool's, LZMA", byThePlainTool(plain, L"lzma", "lzma.xd"), text, false},
        {"less than two pieces", byThePlainTool(small, L"djw", "small.xd"),
         text.substr(0, CorvaneXdelta::PIECES_MIN_SIZE - 1), false},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const FilePath decoded = out("decoded" + std::to_string(index++));
        EXPECT_EQ(CorvaneXdelta::decodeInPieces("/usr/bin/xdelta3", c.stored.toUTF8(), decoded.toUTF8()),
                  c.inPieces ? 0 : 1);
        if (c.inPieces)
            EXPECT_TRUE(ArchiveFolders::read(decoded) == c.content);
        else
            EXPECT_FALSE(fs::exists(decoded.toUTF8()));
        // The archive's decode gives the same bytes either way.
        FileArchiver::decompressWhole(c.stored, decoded);
        EXPECT_TRUE(ArchiveFolders::read(decoded) == c.content);
    }

    // A byte of the last window's data turned over: its piece fails the window's checksum.
    std::string damaged = ArchiveFolders::read(byWrapper);
    damaged[damaged.size() - 100] = static_cast<char>(damaged[damaged.size() - 100] ^ 0x20);
    const FilePath bad = file("damaged.xd", damaged), decoded = out("from damaged");
    EXPECT_EQ(CorvaneXdelta::decodeInPieces("/usr/bin/xdelta3", bad.toUTF8(), decoded.toUTF8()), 1);
    EXPECT_FALSE(fs::exists(decoded.toUTF8()));
    EXPECT_THROW(FileArchiver::decompressWhole(bad, decoded), FileException);
    EXPECT_FALSE(fs::exists(decoded.toUTF8()));
}

// Each piece's tool writes straight into the output at the piece's place. One that ends well but
// leaves other than exactly its windows' bytes there (nothing, one short, one more, which would
// run into the next piece) fails the whole decode, and nothing stays behind.
TEST_F(XdeltaToolTest, APieceToolThatWritesOtherThanItsWindowsFailsTheDecode) {
    fs::create_directories(folders.dir.path() / "out");
    const std::string text = textOfTwoAndAHalfPieces();
    const FilePath stored = out("stored.xd");
    FileArchiver::compressWhole(file("text", text), stored);
    struct Case {
        const char* name;
        const char* body; // of a shell script run with the tool's arguments
        bool decodes;
    };
    const Case cases[] = {
        {"the plain tool", "exec /usr/bin/xdelta3 \"$@\"", true},
        {"nothing written", "cat > /dev/null", false},
        {"one byte short", "/usr/bin/xdelta3 \"$@\" | head -c -1", false},
        {"one byte more", "/usr/bin/xdelta3 \"$@\" && printf x", false},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path tool =
            folders.write("tool" + std::to_string(index), std::string("#!/bin/sh\n") + c.body + "\n");
        const FilePath decoded = out("decoded" + std::to_string(index++));
        fs::permissions(tool, fs::perms::owner_all);
        EXPECT_EQ(CorvaneXdelta::decodeInPieces(tool.c_str(), stored.toUTF8(), decoded.toUTF8()),
                  c.decodes ? 0 : 1);
        if (c.decodes)
            EXPECT_TRUE(ArchiveFolders::read(decoded) == text);
        else
            EXPECT_FALSE(fs::exists(decoded.toUTF8()));
    }
}

// A small compressed encoding that does not decode here is the tool's, which refuses it as well:
// the caller is told, and nothing of the damaged decoding is left behind.
TEST_F(XdeltaToolTest, ADamagedSmallEncodingGoesToTheToolAndFailsWithoutOutput) {
    fs::create_directories(folders.dir.path() / "out");
    const std::string text = Testing::versionText(1, 2000);
    ASSERT_GT(text.size(), CorvaneXdelta::SMALL_FILE_SIZE);
    const FilePath stored = out("stored.xd"), decoded = out("decoded");
    FileArchiver::compressWhole(file("plain", text), stored);
    std::string damaged = ArchiveFolders::read(stored);
    ASSERT_LT(damaged.size(), text.size() / 2);
    damaged[damaged.size() - 10] = static_cast<char>(damaged[damaged.size() - 10] ^ 0x10);
    const FilePath broken = file("broken.xd", damaged);
    folders.resetRuns();
    EXPECT_EXCEPTION_MESSAGE(FileArchiver::decompressWhole(broken, decoded), FileException,
                             "Xdelta reported failure - probably file no longer exists");
    EXPECT_EQ(folders.runs(), 1);
    EXPECT_FALSE(fs::exists(decoded.toUTF8()));
    // The intact encoding still decodes here, without the tool.
    folders.resetRuns();
    FileArchiver::decompressWhole(stored, decoded);
    EXPECT_EQ(folders.runs(), 0);
    EXPECT_EQ(ArchiveFolders::read(decoded), text);
}

TEST_F(XdeltaToolTest, AToolThatFailsOrWritesNothing) {
    fs::create_directories(folders.dir.path() / "out");
    // Text above the size that is encoded without the tool.
    const std::string text = Testing::versionText(0, 20000);
    ASSERT_GT(text.size(), Xdelta::IN_PROCESS_COMPRESSED_MAX_SIZE);
    const FilePath source = file("source", text);
    const FilePath reference = file("reference", "older content");
    const FilePath output = out("o.xd");

    // Exit 1 after writing part of an output: the partial output goes.
    folders.setToolBody("for last; do :; done\necho partial > \"$last\"\nexit 1");
    EXPECT_EXCEPTION_MESSAGE(FileArchiver::compressWhole(source, output), FileException,
                             "Xdelta reported failure - probably file no longer exists");
    EXPECT_FALSE(fs::exists(output.toUTF8()));
    EXPECT_EXCEPTION_MESSAGE(FileArchiver::decompressDelta(source, reference, output), FileException,
                             "Xdelta reported failure - probably file no longer exists");
    EXPECT_FALSE(fs::exists(output.toUTF8()));

    folders.setToolBody("exit 0");
    EXPECT_EXCEPTION_MESSAGE(FileArchiver::compressDelta(source, reference, output), Exception,
                             "Couldn't compress file - the delta didn't get created (" + output.toUTF8() +
                                 ")");
    EXPECT_EXCEPTION_MESSAGE(FileArchiver::decompressWhole(source, output), Exception,
                             "Couldn't decompress file - the delta didn't get created (" + output.toUTF8() +
                                 ")");
    EXPECT_EQ(folders.runs(), 4);
}

TEST_F(XdeltaToolTest, InputsAreCheckedBeforeTheToolRuns) {
    const FilePath present = file("present", "content");
    const FilePath missing = out("missing");
    const FilePath output = out("o.xd");
    EXPECT_EXCEPTION_MESSAGE(FileArchiver::compressDelta(present, FilePath(), output), Exception,
                             "Assertion failed.");
    EXPECT_EXCEPTION_MESSAGE(FileArchiver::compressWhole(FilePath(), output), Exception, "Assertion failed.");
    EXPECT_EXCEPTION_MESSAGE(FileArchiver::decompressDelta(present, present, FilePath()), Exception,
                             "Assertion failed.");
    EXPECT_EXCEPTION_MESSAGE(FileArchiver::decompressWhole(FilePath(), output), Exception,
                             "Assertion failed.");
    EXPECT_EXCEPTION_MESSAGE(FileArchiver::compressDelta(missing, present, output), FileException,
                             "Can't compress file because the source file could not be found (" +
                                 missing.toUTF8() + ")");
    EXPECT_EXCEPTION_MESSAGE(FileArchiver::compressDelta(present, missing, output), FileException,
                             "Can't compress file because the reference file could not be found (" +
                                 missing.toUTF8() + ")");
    EXPECT_EXCEPTION_MESSAGE(FileArchiver::decompressDelta(missing, present, output), FileException,
                             "Can't decompress file because the source file could not be found (" +
                                 missing.toUTF8() + ")");
    EXPECT_EXCEPTION_MESSAGE(FileArchiver::decompressDelta(present, missing, output), FileException,
                             "Can't decompress file because the reference file could not be found (" +
                                 missing.toUTF8() + ")");
    EXPECT_EQ(folders.runs(), 0);
}

} // namespace
} // namespace Velmora
