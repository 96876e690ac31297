/*
 * Pins down the byte format of serialised lists and how the reader treats damaged or oversized
 * input. A blob is one flag byte followed by a body, which holds a four-byte little-endian count
 * and the items; flag 1 means that the body is raw Deflate. Small factories build predictable
 * items, bodyOf gives the body without its flag, and decode reads a whole blob into a fresh list.
 * Tests combine these to cut, alter or extend valid blobs and then compare the exact error
 * message. Two bounds are exercised separately, one on the inflated bytes and one on the memory
 * the decoded items take.
 */
#include "streams/Vectors.h"

#include "platform/Exceptions.h"
#include "streams/MemoryStreams.h"
#include "support/ExpectException.h"
#include "support/HexText.h"
#include "support/TempDir.h"
#include "watch/Chunk.h"

#include <functional>
#include <gtest/gtest.h>
#include <random>
#include <sys/wait.h>

namespace Velmora {
namespace {

using Testing::hex;
using Testing::messageOf;
using Testing::unhex;

// The different remainders vary the fields independently: index 8 gives owner_1, 2 for the index %
// 3 argument and position 3 of 5. Large random indexes wrap in unsigned arithmetic, which is well
// defined and still gives the same chunk each time.
Chunk makeChunk(uint32_t index) {
    WatchedVersionID id(WatchedFileRun(UniqueID("owner_" + std::to_string(index % 7)),
                                       FilePathEncrypted("ZW5jcnlwdGVk" + std::to_string(index)),
                                       TimeStamp(index)),
                        index % 3, TimeStamp(1000 + index), index * 10, bytes("\x01\x02\x03\x04"),
                        bytes("\x05\x06\x07\x08"), index * 4);
    return Chunk(id, index % 5, 5, 2097152);
}

// The times are zero or negative, which covers the sign in the encoding: index 3 gives -3. The
// cast has to come before the minus, because negating a uint32_t would wrap to a large positive
// number.
WatchedFileRun makeRun(uint32_t index) {
    return WatchedFileRun(UniqueID("u" + std::to_string(index)),
                          FilePathEncrypted("p" + std::to_string(index)),
                          TimeStamp(-static_cast<int64_t>(index)));
}

ControlType makeDecision(uint32_t index) {
    // Keeps the value within 0 to 50, the range these tests round-trip; 51 is refused when it is
    // decoded.
    return static_cast<ControlType>(index % 51);
}

// The item type is deduced from the factory, so makeList(3, makeRun) gives a vector of
// WatchedFileRun built from indexes 0, 1 and 2.
template <class T> std::vector<T> makeList(size_t count, T (*make)(uint32_t)) {
    std::vector<T> list;
    for (size_t i = 0; i < count; ++i)
        list.push_back(make(static_cast<uint32_t>(i)));
    return list;
}

// Returns the count and the items without the flag byte, so callers can put a flag of their own in
// front or alter the body at known offsets.
template <class T> std::string bodyOf(const std::vector<T>& list) {
    std::string body;
    MemoryOutputStream out(&body);
    writeVector(list, out);
    return body;
}

// Starts from an empty list because reading appends. If reading throws, the partial list is lost,
// so tests that inspect it call deserialiseVector directly.
template <class T> std::vector<T> decode(const std::string& blob) {
    std::vector<T> list;
    deserialiseVector(blob, list);
    return list;
}

// Runs a Python snippet with the arguments; true when it exits with 0.
bool runPython(const Testing::TempDir& dir, const std::string& code, const std::vector<std::string>& args) {
    const auto script = dir.write("snippet.py", code);
    // The single quotes keep a path with spaces together as one argument; they rely on the paths
    // and arguments containing no single quote themselves.
    std::string command = "/usr/bin/python3 '" + script.string() + "'";
    for (const std::string& arg : args)
        command += " '" + arg + "'";
    const int status = std::system(command.c_str());
    // The result of system is a wait status, not an exit code. WEXITSTATUS means something only
    // after WIFEXITED, so a snippet ended by a signal counts as failed.
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(VectorsTest, EmptyListsAreFiveBytes) {
    EXPECT_EQ(hex(serialiseVector(std::vector<Chunk>{})), "00 00 00 00 00");
    EXPECT_EQ(hex(serialiseVector(std::vector<WatchedFileRun>{})), "00 00 00 00 00");
    EXPECT_EQ(hex(serialiseVector(std::vector<ControlType>{})), "00 00 00 00 00");
    EXPECT_TRUE(decode<Chunk>(std::string(5, '\0')).empty());
}

TEST(VectorsTest, ControlTypeItemsHaveNoSizeFields) {
    const std::vector<ControlType> decisions{ControlType::OK, ControlType::NOT_OK,
                                             ControlType::ALREADY_STORED};
    // The body is the count 3 in four bytes and then one byte per item. The serialised form below
    // differs only by the leading 00 flag.
    EXPECT_EQ(hex(bodyOf(decisions)), "03 00 00 00 00 01 10");
    EXPECT_EQ(hex(serialiseVector(decisions)), "00 03 00 00 00 00 01 10");
    EXPECT_EQ(decode<ControlType>(serialiseVector(decisions)), decisions);
}

TEST(VectorsTest, VariableItemsCarryTheirSizes) {
    const std::vector<WatchedFileRun> runs{
        WatchedFileRun(UniqueID("abc"), FilePathEncrypted("p"), TimeStamp(1))};
    // After the flag and the count 1 comes the item size, 0x10 or 16: a two-byte length and "abc"
    // take 5 bytes, a two-byte length and "p" take 3, and the time takes 8.
    EXPECT_EQ(hex(serialiseVector(runs)),
              "00 01 00 00 00 10 00 00 00 03 00 61 62 63 01 00 70 01 00 00 00 00 00 00 00");
}

// Lists of up to 50 items are stored plain, longer ones deflated; all read back identically.
TEST(VectorsTest, CompressionStartsAbove50Items) {
    // The counts 50 and 51 sit on either side of the switch to compression, so an off-by-one in
    // the threshold shows up here.
    for (size_t count : {size_t{1}, size_t{49}, size_t{50}, size_t{51}, size_t{300}}) {
        SCOPED_TRACE(count);
        const bool deflated = count > 50;
        const auto chunks = makeList(count, makeChunk);
        const auto runs = makeList(count, makeRun);
        const auto decisions = makeList(count, makeDecision);

        const bytes chunkBlob = serialiseVector(chunks);
        EXPECT_EQ(chunkBlob[0], deflated ? '\x01' : '\x00');
        if (!deflated) {
            EXPECT_EQ(chunkBlob.substr(1), bodyOf(chunks));
        }
        EXPECT_EQ(decode<Chunk>(chunkBlob), chunks);

        const bytes runBlob = serialiseVector(runs);
        EXPECT_EQ(runBlob[0], deflated ? '\x01' : '\x00');
        EXPECT_EQ(decode<WatchedFileRun>(runBlob), runs);

        const bytes decisionBlob = serialiseVector(decisions);
        EXPECT_EQ(decisionBlob[0], deflated ? '\x01' : '\x00');
        EXPECT_EQ(decode<ControlType>(decisionBlob), decisions);
    }
}

TEST(VectorsTest, ReadingAppendsAndIgnoresTrailingBytes) {
    const auto runs = makeList(3, makeRun);
    std::vector<WatchedFileRun> list{makeRun(99)};
    // The list already holds one item, which must stay in front of the three that are read. The
    // count alone decides where reading ends, so the text after the last item is left alone.
    deserialiseVector(serialiseVector(runs) + "trailing", list);
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[0], makeRun(99));
    EXPECT_EQ(std::vector<WatchedFileRun>(list.begin() + 1, list.end()), runs);
}

TEST(VectorsTest, AnyFlagButOneMeansPlain) {
    std::string blob = serialiseVector(makeList(3, makeChunk));
    // The body is plain, so it decodes only if the reader takes just the value 1 for Deflate; a
    // test for any nonzero flag would try to inflate it and fail.
    blob[0] = '\x02';
    EXPECT_EQ(decode<Chunk>(blob), makeList(3, makeChunk));
    blob[0] = '\xff';
    EXPECT_EQ(decode<Chunk>(blob), makeList(3, makeChunk));
}

TEST(VectorsTest, CorruptBlobsFailWithTheirMessages) {
    const std::string twoChunks = bodyOf(makeList(2, makeChunk));
    std::string threeClaimed = twoChunks;
    // The count is little-endian, so changing its first byte turns 2 into 3 while the data still
    // holds two items.
    threeClaimed[0] = 3;
    // Bytes 4 to 7 of the body are a size field. Appended after the two whole items, they announce
    // a third one that has no data behind it.
    const std::string secondItemSize = twoChunks.substr(4, 4);

    struct Case {
        std::string name;
        std::string blob;
        std::string error;
    };
    // Item numbers in the messages start at 0, so the third item is # 2. The last case keeps the
    // count, the first item with its size, and two of the four bytes of the next size, and
    // therefore fails at # 1.
    const std::vector<Case> cases = {
        {"empty", "", "Data is corrupted: not large enough for compress field"},
        {"flag only", std::string(1, '\0'), "Data is corrupted: not large enough for initial size field"},
        {"count cut", std::string(4, '\0'), "Data is corrupted: not large enough for initial size field"},
        {"missing item", '\0' + threeClaimed,
         "Data is corrupted: not large enough for item size of item # 2"},
        {"size without data", '\0' + threeClaimed + secondItemSize,
         "Data is corrupted: not large enough for item data of item # 2"},
        {"item data cut", '\0' + twoChunks.substr(0, twoChunks.size() - 1),
         "Data is corrupted: not large enough for item data of item # 1"},
        {"size cut", '\0' + twoChunks.substr(0, 4 + 4 + toBytes(makeChunk(0)).size() + 2),
         "Data is corrupted: not large enough for item size of item # 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(messageOf([&] { decode<Chunk>(c.blob); }), c.error);
    }
}

TEST(VectorsTest, ItemsThatDoNotDecodeFailAsTheirType) {
    try {
        // The count is 3 and the second value is 0x33, or 51, the first number past the valid
        // range. The error must keep its own type and not turn into a corrupt-data message.
        decode<ControlType>(std::string("\x00\x03\x00\x00\x00\x00\x33\x01", 8));
        ADD_FAILURE() << "decoded an invalid control value";
    } catch (InvalidArgException& e) {
        EXPECT_EQ(e.getMessage(), "CT value 51 is invalid in fromBytes");
    }
    // A chunk item with a byte more than its record: the record decoder refuses it.
    std::string body = bodyOf(makeList(1, makeChunk));
    // Raises the low byte of the item size by one, and the appended 'x' supplies the extra byte.
    // Without it the reader would stop earlier, with the message about missing item data.
    body[4] = static_cast<char>(static_cast<uint8_t>(body[4]) + 1);
    body += 'x';
    EXPECT_EQ(messageOf([&] { decode<Chunk>('\0' + body); }), "Some data was left over");
}

// Counts and sizes from a peer must not make the reader reserve or allocate what the input cannot
// hold: under AddressSanitizer a 4 GiB allocation would abort the test.
TEST(VectorsTest, HugeClaimedCountsAndSizesFailCheaply) {
    // Read as a count or a size, these four bytes mean 4294967295.
    const std::string huge = "\xff\xff\xff\xff";
    const std::string oneItem("\x01\0\0\0", 4);
    struct Case {
        std::string name;
        std::function<void()> decode;
        std::string error;
    };
    // Where a huge count is claimed, reading goes on until the data runs out: three decisions
    // decode and the fourth, # 3, is missing. A huge item size instead meets the 128 MiB bound on
    // decoded bytes.
    const std::vector<Case> cases = {
        {"chunks, no items", [&] { decode<Chunk>('\0' + huge); },
         "Data is corrupted: not large enough for item size of item # 0"},
        {"decisions, three items", [&] { decode<ControlType>('\0' + huge + std::string("\x00\x01\x02", 3)); },
         "Data is corrupted: not large enough for item data of item # 3"},
        // An item claiming more than a list may take decoded fails before any of it is read.
        {"one huge item", [&] { decode<Chunk>('\0' + oneItem + huge); },
         "Data is corrupted: the list takes more than 134217728 bytes decoded"},
        {"huge item, deflated", [&] { decode<WatchedFileRun>('\x01' + compress(oneItem + huge + "abc")); },
         "Data is corrupted: the list takes more than 134217728 bytes decoded"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(messageOf(c.decode), c.error);
    }

    // The reservation follows the bytes present, not the count.
    std::vector<ControlType> list;
    // readVector takes a body without a flag. The eight zero bytes are eight valid items, after
    // which the input ends and the call throws.
    EXPECT_THROW(readVector(*std::make_unique<MemoryInputStream>(huge + std::string(8, '\0')), list),
                 Exception);
    // Items decoded before the failure stay in the caller's list.
    EXPECT_EQ(list.size(), 8u);
    EXPECT_LE(list.capacity(), 64u);
}

TEST(VectorsTest, MalformedDeflateFailsAsCorruptData) {
    const bytes blob = serialiseVector(makeList(60, makeChunk));
    // Stops the test if the blob is not deflated, since the cuts and the flipped byte below would
    // then never reach the decompressor.
    ASSERT_EQ(blob[0], '\x01');
    struct Case {
        std::string name;
        std::string blob;
    };
    std::string flipped = blob;
    // XOR with a nonzero value is certain to change the byte, so this case really differs from the
    // valid blob.
    flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 0x5A);
    const std::vector<Case> cases = {
        {"garbage", "\x01\xff\xff\xff\xff\xff\xff"},
        {"cut in half", blob.substr(0, blob.size() / 2)},
        {"cut by one", blob.substr(0, blob.size() - 1)},
        {"flag only", "\x01"},
        {"flipped byte", flipped},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            // Reached only when decoding did not throw, which is accepted for the flipped byte
            // alone.
            decode<Chunk>(c.blob);
            // A flipped byte may still inflate and decode; it may only ever fail as an Exception.
            EXPECT_EQ(c.name, "flipped byte");
        } catch (Exception& e) {
            // The decompressor's own errors come as corrupt data, not as the library's exception.
            if (c.name != std::string("flipped byte")) {
                // Searching backwards from position 0 can match only at the start, so this is a
                // prefix test that leaves the decompressor's own wording open.
                EXPECT_EQ(e.getMessage().rfind("Data is corrupted: Inflator", 0), 0u) << e.getMessage();
            }
        }
    }
}

TEST(VectorsTest, RawDeflateInteroperatesWithPythonZlib) {
    Testing::TempDir dir;
    const auto chunks = makeList(120, makeChunk);
    const std::string body = bodyOf(chunks);
    const bytes blob = serialiseVector(chunks);
    ASSERT_EQ(blob[0], '\x01');

    // Python inflates our raw Deflate (no zlib header, no checksum) to the plain body.
    const auto ours = dir.write("ours.deflate", blob.substr(1));
    const auto inflated = dir.path() / "ours.body";
    ASSERT_TRUE(runPython(dir,
                          "import sys, zlib\n"
                          "data = open(sys.argv[1], 'rb').read()\n"
                          "open(sys.argv[2], 'wb').write(zlib.decompress(data, -15))\n",
                          {ours.string(), inflated.string()}));
    EXPECT_EQ(Testing::TempDir::read(inflated), body);

    const auto plain = dir.write("plain.body", body);
    // We inflate Python's raw Deflate at no compression (stored blocks), the fastest and the
    // strongest level.
    for (int level : {0, 1, 9}) {
        SCOPED_TRACE(level);
        const auto theirs = dir.path() / ("theirs" + std::to_string(level));
        ASSERT_TRUE(runPython(dir,
                              "import sys, zlib\n"
                              "c = zlib.compressobj(int(sys.argv[3]), zlib.DEFLATED, -15)\n"
                              "data = open(sys.argv[1], 'rb').read()\n"
                              "open(sys.argv[2], 'wb').write(c.compress(data) + c.flush())\n",
                              {plain.string(), theirs.string(), std::to_string(level)}));
        // Prefixing the flag turns Python's stream into a complete blob, so the normal reading
        // path is tested and not just the decompressor.
        EXPECT_EQ(decode<Chunk>('\x01' + Testing::TempDir::read(theirs)), chunks);
    }
}

// A deflated body that inflates past the bound fails instead of exhausting memory. Python builds it
// from one flushed block of zeros repeated, so that making it costs nothing.
TEST(VectorsTest, DeflateBombIsRefused) {
    Testing::TempDir dir;
    const auto bomb = dir.path() / "bomb";
    // The full flush resets the compressor's window, so a block refers to nothing before it and
    // can be repeated. 300 blocks of 1 MiB inflate to 314572800 bytes, above the limit of
    // 268435456.
    ASSERT_TRUE(runPython(dir,
                          "import sys, zlib\n"
                          "c = zlib.compressobj(9, zlib.DEFLATED, -15)\n"
                          "block = c.compress(b'\\0' * (1 << 20)) + c.flush(zlib.Z_FULL_FLUSH)\n"
                          "end = c.flush()\n"
                          "open(sys.argv[1], 'wb').write(block * 300 + end)\n",
                          {bomb.string()}));
    const std::string deflated = Testing::TempDir::read(bomb);
    ASSERT_LT(deflated.size(), 1u << 20);
    // The inflated data begins with four zero bytes, which would read as an empty list. The
    // refusal therefore has to come from inflating, not from the bound on decoded items.
    EXPECT_EQ(messageOf([&] { decode<ControlType>('\x01' + deflated); }),
              "Decompressed data is larger than the limit of 268435456 bytes");
}

// Within the inflate bound a body can still encode far more items than its bytes suggest: 40
// million one-byte control values deflate to some 40 kilobytes, and decoded would take 200 MB
// (the bound, 128 MiB, lets a peer's 256 MiB body of them take over a gigabyte no more). Reading stops at the
// bound in decoded bytes, and the reservation stays within it.
TEST(VectorsTest, AmplifyingListsAreRefusedWithinTheDecodedBound) {
    Testing::TempDir dir;
    const auto blob = dir.path() / "amplifying";
    // The count is flushed as a block of its own, then the zeros follow: 38 blocks of 1 MiB and a
    // rest of 154112 bytes make exactly 40000000 items.
    ASSERT_TRUE(runPython(dir,
                          "import sys, zlib, struct\n"
                          "n = 40 * 1000 * 1000\n"
                          "c = zlib.compressobj(9, zlib.DEFLATED, -15)\n"
                          "body = c.compress(struct.pack('<I', n)) + c.flush(zlib.Z_FULL_FLUSH)\n"
                          "block = c.compress(b'\\0' * (1 << 20)) + c.flush(zlib.Z_FULL_FLUSH)\n"
                          "body += block * (n >> 20) + c.compress(b'\\0' * (n % (1 << 20))) + c.flush()\n"
                          "open(sys.argv[1], 'wb').write(b'\\x01' + body)\n",
                          {blob.string()}));
    const std::string amplifying = Testing::TempDir::read(blob);
    ASSERT_LT(amplifying.size(), 1u << 20);
    std::vector<ControlType> decisions;
    // Reads into a local list instead of using decode, so that its capacity can still be checked
    // after the exception.
    EXPECT_EQ(messageOf([&] { deserialiseVector(amplifying, decisions); }),
              "Data is corrupted: the list takes more than 134217728 bytes decoded");
    EXPECT_LE(decisions.capacity() * sizeof(ControlType), DEFAULT_MAX_DECODED_LIST_BYTES);

    // A caller's own bound: a list of chunks that fits the default but not a small receive limit.
    const bytes chunks = serialiseVector(makeList(2000, makeChunk));
    std::vector<Chunk> decoded;
    EXPECT_EQ(messageOf([&] { deserialiseVector(chunks, decoded, 100000); }),
              "Data is corrupted: the list takes more than 100000 bytes decoded");
    EXPECT_LE(decoded.capacity() * sizeof(Chunk), 100000u);
    // The refused read may have left items behind, and the next one appends, so the list must be
    // emptied for the count of 2000 to hold.
    decoded.clear();
    // The same blob passes under the default bound, which shows that the refusal above came from
    // the limit of 100000 and not from the data.
    deserialiseVector(chunks, decoded);
    EXPECT_EQ(decoded.size(), 2000u);
}

TEST(VectorsTest, RandomListsRoundTrip) {
    // The fixed seed makes a failing round repeatable. Taking remainders of the raw output avoids
    // the standard distributions, whose results may differ between libraries.
    std::mt19937 random(7);
    for (int round = 0; round < 40; ++round) {
        std::vector<Chunk> chunks;
        std::vector<ControlType> decisions;
        // Counts from 0 to 119 fall on both sides of 50, so plain and deflated blobs can both
        // occur.
        const size_t count = random() % 120;
        for (size_t i = 0; i < count; ++i) {
            chunks.push_back(makeChunk(static_cast<uint32_t>(random())));
            decisions.push_back(static_cast<ControlType>(random() % 51));
        }
        ASSERT_EQ(decode<Chunk>(serialiseVector(chunks)), chunks);
        ASSERT_EQ(decode<ControlType>(serialiseVector(decisions)), decisions);
    }
}

TEST(VectorsTest, VectorIteratorWalksOnce) {
    VectorIterator<int> items({1, 2});
    // There is no current item until start and a successful moveNext have been called, in that
    // order.
    EXPECT_EQ(messageOf([&] { items.getCurrent(); }), "Assertion failed.");
    items.start();
    EXPECT_EQ(messageOf([&] { items.start(); }), "Assertion failed.");
    ASSERT_TRUE(items.moveNext());
    EXPECT_EQ(items.getCurrent(), 1);
    ASSERT_TRUE(items.moveNext());
    EXPECT_EQ(items.getCurrent(), 2);
    EXPECT_FALSE(items.moveNext());
    // Once moveNext has returned false the iterator is finished: asking for the item or moving
    // again is an assertion failure, not a repeated false.
    EXPECT_EQ(messageOf([&] { items.getCurrent(); }), "Assertion failed.");
    EXPECT_EQ(messageOf([&] { items.moveNext(); }), "Assertion failed.");
}

} // namespace
} // namespace Velmora
