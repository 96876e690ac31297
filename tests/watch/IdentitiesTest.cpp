#include "platform/Exceptions.h"
#include "support/ExpectException.h"
#include "support/HexText.h"
#include "watch/Chunk.h"
#include "watch/WatchedFileRun.h"
#include "watch/WatchedVersionID.h"

#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <random>
#include <set>

namespace Velmora {
namespace {

using Testing::hex;
using Testing::messageOf;
using Testing::unhex;

WatchedFileRun run(const char* owner, const char* path, int64_t first) {
    return WatchedFileRun(UniqueID(owner), FilePathEncrypted(path), TimeStamp(first));
}

WatchedVersionID versionId(uint32_t version = 2, int64_t time = 1000, uint64_t originalSize = 5000,
                           const char* check = "\x01\x02\x03\x04", uint64_t deltaSize = 300,
                           const char* checkDelta = "\x0A\x0B\x0C\x0D") {
    return WatchedVersionID(run("alice", "cGF0aA==", 77), version, TimeStamp(time), originalSize, bytes(check),
                            bytes(checkDelta), deltaSize);
}

// Checks that less-than holds for every earlier/later pair of a list that is in ascending order
// and that no two entries are equal.
template <class T>
void expectStrictlyAscending(const std::vector<T>& items) {
    for (size_t i = 0; i < items.size(); ++i) {
        for (size_t j = 0; j < items.size(); ++j) {
            SCOPED_TRACE(std::to_string(i) + " vs " + std::to_string(j));
            EXPECT_EQ(items[i] < items[j], i < j);
            EXPECT_EQ(items[i] > items[j], i > j);
            EXPECT_EQ(items[i] == items[j], i == j);
        }
    }
}

TEST(IdentitiesTest, RunsOrderByTimeThenOwnerThenPath) {
    expectStrictlyAscending<WatchedFileRun>({
        run("zed", "a", -5),
        run("abc", "z", 0),
        run("abc", "a", 1),
        run("abc", "b", 1),
        run("abd", "a", 1),
        run("a", "a", 2),
    });
    EXPECT_TRUE(WatchedFileRun().owner.empty());
    EXPECT_EQ(WatchedFileRun().firstTimestamp.getTicks(), 0);
}

TEST(IdentitiesTest, VersionIdsOrderByNumbersBeforeByteStrings) {
    WatchedVersionID marked = versionId();
    marked.marker = 1;
    expectStrictlyAscending<WatchedVersionID>({
        // The run decides first.
        WatchedVersionID(run("alice", "cGF0aA==", 10), 9, TimeStamp(9), 9, bytes("\xff"), bytes("\xff"), 9),
        versionId(1),
        versionId(2, -1),
        versionId(2, 1000, 1, "\xff\xff\xff\xff"),
        // original size is unsigned: 2^63 sorts after 1 and before the marker takes over.
        versionId(2, 1000, 5000, "\x01\x02\x03\x04"),
        marked,
        versionId(2, 1000, uint64_t{1} << 63, "\x01"),
    });
    // After the marker: check, then delta size, and checkDelta last.
    expectStrictlyAscending<WatchedVersionID>({
        versionId(2, 1000, 5000, "\x01", 999, "\xff"),
        versionId(2, 1000, 5000, "\x01\x05", 1, "\xff"),
        versionId(2, 1000, 5000, "\x02", 1, "\xff"),
        versionId(2, 1000, 5000, "\x02", 2, "\x01"),
        versionId(2, 1000, 5000, "\x02", 2, "\x02"),
    });
}

TEST(IdentitiesTest, MarkerTakesPartInEquality) {
    WatchedVersionID a = versionId(), b = versionId();
    EXPECT_EQ(a, b);
    b.marker = 1;
    EXPECT_NE(a, b);
    EXPECT_LT(a, b);
    std::set<WatchedVersionID> ids{a, b, versionId()};
    EXPECT_EQ(ids.size(), 2u);
}

TEST(IdentitiesTest, ChunksOrderByIdThenIndexCountSize) {
    const WatchedVersionID id = versionId();
    expectStrictlyAscending<Chunk>({
        Chunk(versionId(1), 5, 6, 2097152),
        Chunk(id, 0, 3, 2097152),
        Chunk(id, 1, 3, 100),
        Chunk(id, 1, 3, 2097152),
        Chunk(id, 1, 4, 1),
        Chunk(id, 2, 3, 2097152),
    });
}

TEST(IdentitiesTest, TextForms) {
    const WatchedVersionID id(run("alice", "cGF0aA==", 77), 3, TimeStamp(-1), 10, bytes("abcd"), bytes("efgh"), 4);
    EXPECT_EQ(id.toString(), "[Owner: alice path: cGF0aA== version: 3 time:18446744073709551615]");
    EXPECT_EQ(Chunk(id, 0, 3, 2097152).toString(),
              "[ID = [Owner: alice path: cGF0aA== version: 3 time:18446744073709551615] chunk = 0 maxChunks = 3 "
              "chunkSize = 2097152]");
}

TEST(IdentitiesTest, RunRecordGoldenBytes) {
    const std::string encoded = toBytes(run("abc", "p", 1));
    EXPECT_EQ(hex(encoded), "03 00 61 62 63 01 00 70 01 00 00 00 00 00 00 00");
    EXPECT_EQ(fromBytes<WatchedFileRun>(encoded), run("abc", "p", 1));
    // Bytes after the time stamp are ignored.
    EXPECT_EQ(fromBytes<WatchedFileRun>(encoded + "trailing"), run("abc", "p", 1));
    std::string upperCaseOwner = encoded;
    upperCaseOwner[2] = 'A';
    EXPECT_THROW(fromBytes<WatchedFileRun>(upperCaseOwner), InvalidArgException);
}

TEST(IdentitiesTest, VersionAndChunkRecordGoldenBytes) {
    WatchedVersionID id(run("ab", "p", 1), 2, TimeStamp(3), 4, bytes("\xC2\x41\x24\x35"), bytes("\x01"), 5);
    const std::string runRecord = "02 00 61 62 01 00 70 01 00 00 00 00 00 00 00";
    const std::string versionRecord = "00 0F 00 " + runRecord +
                                      " 02 00 00 00"
                                      " 03 00 00 00 00 00 00 00"
                                      " 04 00 00 00 00 00 00 00"
                                      " 04 00 C2 41 24 35"
                                      " 01 00 01"
                                      " 05 00 00 00 00 00 00 00";
    EXPECT_EQ(hex(toBytes(id)), versionRecord);
    const Chunk chunk(id, 1, 2, 3);
    EXPECT_EQ(hex(toBytes(chunk)), "37 00 " + versionRecord + " 01 00 00 00 02 00 00 00 03 00 00 00");
    id.marker = 0xFE;
    EXPECT_EQ(hex(toBytes(id)).substr(0, 2), "FE");
    EXPECT_EQ(fromBytes<WatchedVersionID>(toBytes(id)), id);
}

// A version with a mode is written with the marker byte 1 and its mode after the delta size; the
// form without a mode (marker 0) is the one older chunk files and index keys hold, and still reads.
TEST(IdentitiesTest, AVersionRecordCarriesItsModeBehindMarkerOneAndTheOldFormStillReads) {
    const WatchedVersionID old(run("ab", "p", 1), 2, TimeStamp(3), 4, bytes("\xC2\x41\x24\x35"), bytes("\x01"), 5);
    WatchedVersionID withMode = old;
    withMode.mode = 0755;
    const std::string oldRecord = hex(toBytes(old));
    ASSERT_EQ(oldRecord.substr(0, 2), "00");
    EXPECT_EQ(hex(toBytes(withMode)), "01" + oldRecord.substr(2) + " ED 01");
    EXPECT_EQ(fromBytes<WatchedVersionID>(toBytes(withMode)), withMode);
    EXPECT_EQ(fromBytes<WatchedVersionID>(toBytes(withMode)).marker, 0);
    EXPECT_EQ(fromBytes<WatchedVersionID>(unhex(oldRecord)).mode, std::nullopt);
    EXPECT_EQ(fromBytes<WatchedVersionID>(unhex(oldRecord)), old);
    EXPECT_NE(old, withMode);
    const Chunk chunk(withMode, 0, 1, 5);
    EXPECT_EQ(fromBytes<Chunk>(toBytes(chunk)), chunk);

    // Only the permission bits: a record asking for set-user-ID, set-group-ID, sticky or more is
    // refused, and so is one whose mode is cut short.
    for (const char* mode : {"ED 09", "ED 05", "ED 03", "00 02", "FF FF"}) {
        EXPECT_THROW(fromBytes<WatchedVersionID>(unhex("01" + oldRecord.substr(2) + " " + mode)),
                     InvalidArgException)
            << mode;
    }
    EXPECT_ANY_THROW(fromBytes<WatchedVersionID>(unhex("01" + oldRecord.substr(2) + " ED")));
    EXPECT_ANY_THROW(fromBytes<WatchedVersionID>(unhex("01" + oldRecord.substr(2))));
    // A mode written from a value with more bits keeps only the permission bits.
    WatchedVersionID special = old;
    special.mode = 04755;
    EXPECT_EQ(fromBytes<WatchedVersionID>(toBytes(special)).mode, std::optional<uint16_t>(0755));
}

// A version that keeps its group and folders is written with the marker byte 2: its mode, then the
// attributes as a short field (flags, group, count, each folder's mode and time). The forms 0 and 1
// stay as they were; attributes never travel without a mode, and a folder mode with more than the
// permission bits, unknown flags or an empty attribute field are refused.
TEST(IdentitiesTest, AVersionRecordCarriesItsGroupAndFoldersBehindMarkerTwo) {
    const WatchedVersionID old(run("ab", "p", 1), 2, TimeStamp(3), 4, bytes("\xC2\x41\x24\x35"),
                               bytes("\x01"), 5);
    const std::string body = hex(toBytes(old)).substr(2);
    WatchedVersionID kept = old;
    kept.mode = 0640;
    kept.attributes.group = 1000;
    kept.attributes.folders = {KeptFolder{0700, TimeStamp(5)}, KeptFolder{0555, TimeStamp(6)}};
    const std::string attributes = "01 E8 03 00 00 02 00"
                                   " C0 01 05 00 00 00 00 00 00 00"
                                   " 6D 01 06 00 00 00 00 00 00 00";
    EXPECT_EQ(hex(toBytes(kept)), "02" + body + " A0 01 1B 00 " + attributes);
    EXPECT_EQ(fromBytes<WatchedVersionID>(toBytes(kept)), kept);
    EXPECT_EQ(fromBytes<WatchedVersionID>(toBytes(kept)).marker, 0);
    // Only a group, or only folders.
    WatchedVersionID groupOnly = kept;
    groupOnly.attributes.folders.clear();
    EXPECT_EQ(hex(toBytes(groupOnly)), "02" + body + " A0 01 07 00 01 E8 03 00 00 00 00");
    EXPECT_EQ(fromBytes<WatchedVersionID>(toBytes(groupOnly)), groupOnly);
    WatchedVersionID foldersOnly = kept;
    foldersOnly.attributes.group.reset();
    EXPECT_EQ(fromBytes<WatchedVersionID>(toBytes(foldersOnly)), foldersOnly);
    EXPECT_NE(foldersOnly, kept);
    EXPECT_NE(groupOnly, kept);
    // Without attributes the version keeps the form of marker 1.
    WatchedVersionID modeOnly = kept;
    modeOnly.attributes = KeptAttributes();
    EXPECT_EQ(hex(toBytes(modeOnly)), "01" + body + " A0 01");
    // Attributes without a mode are not a form a version has.
    const WatchedVersionID noMode(old.run, 2, TimeStamp(3), 4, old.check, old.checkDelta, 5, std::nullopt,
                                  kept.attributes);
    EXPECT_TRUE(noMode.attributes.empty());
    const Chunk chunk(kept, 0, 1, 5);
    EXPECT_EQ(fromBytes<Chunk>(toBytes(chunk)), chunk);

    for (const std::string& bad :
         {std::string(
              "1B 00 01 E8 03 00 00 02 00 ED 05 05 00 00 00 00 00 00 00 6D 01 06 00 00 00 00 00 00 00"),
          std::string(
              "1B 00 01 E8 03 00 00 02 00 C0 01 05 00 00 00 00 00 00 00 FF 0F 06 00 00 00 00 00 00 00"),
          std::string("03 00 02 00 00"), std::string("03 00 00 00 00")}) {
        EXPECT_THROW(fromBytes<WatchedVersionID>(unhex("02" + body + " A0 01 " + bad)), InvalidArgException)
            << bad;
    }
    EXPECT_ANY_THROW(fromBytes<WatchedVersionID>(unhex("02" + body + " A0 01 1B 00 01 E8 03")));
    EXPECT_ANY_THROW(fromBytes<WatchedVersionID>(unhex("02" + body + " A0 01")));
}

TEST(IdentitiesTest, RecordsRefuseLeftoversAndOverlongPrefixes) {
    const Chunk chunk(versionId(), 1, 3, 2097152);
    const std::string encoded = toBytes(chunk);
    EXPECT_EQ(fromBytes<Chunk>(encoded), chunk);
    EXPECT_EQ(messageOf([&] { fromBytes<Chunk>(encoded + '\0'); }), "Some data was left over");
    EXPECT_EQ(messageOf([&] { fromBytes<WatchedVersionID>(toBytes(chunk.id) + "x"); }), "Some data was left over");
    EXPECT_EQ(messageOf([&] { fromBytes<Chunk>(""); }), "Not enough space for field length");

    std::string overlong = encoded;
    overlong[0] = static_cast<char>(0xFF);
    overlong[1] = static_cast<char>(0xFF);
    EXPECT_EQ(messageOf([&] { fromBytes<Chunk>(overlong); }), "Not enough space for item data");

    // A version record whose run field is shorter than a run record fails inside the run.
    std::string shortRun = toBytes(chunk.id);
    shortRun[1] = 3;
    shortRun[2] = 0;
    EXPECT_NE(messageOf([&] { fromBytes<WatchedVersionID>(shortRun); }), "");
}

// The field layout of a record, used to predict the message for every truncation point.
struct Field {
    size_t size; // bytes of a fixed field, or of a variable field's contents
    bool variable;
};

std::string expectedTruncationMessage(const std::vector<Field>& layout, size_t available) {
    size_t position = 0;
    for (const Field& field : layout) {
        size_t remaining = available - position;
        if (!field.variable) {
            if (remaining < field.size)
                return "Not enough space for data length";
            position += field.size;
            continue;
        }
        if (remaining < 2)
            return "Not enough space for field length";
        if (remaining - 2 < field.size)
            return "Not enough space for item data";
        position += 2 + field.size;
    }
    return "";
}

TEST(IdentitiesTest, TruncationAtEveryFieldOfEveryRecord) {
    const WatchedFileRun aRun = run("alice", "cGF0aA==", 77);
    const WatchedVersionID id = versionId();
    const Chunk chunk(id, 1, 3, 2097152);
    const size_t runSize = toBytes(aRun).size(), idSize = toBytes(id).size();

    struct Case {
        const char* name;
        std::string encoded;
        std::vector<Field> layout;
        std::function<void(const std::string&)> decode;
    };
    const std::vector<Case> cases = {
        {"run", toBytes(aRun), {{5, true}, {8, true}, {8, false}}, [](const std::string& d) {
             fromBytes<WatchedFileRun>(d);
         }},
        {"version",
         toBytes(id),
         {{1, false}, {runSize, true}, {4, false}, {8, false}, {8, false}, {4, true}, {4, true}, {8, false}},
         [](const std::string& d) { fromBytes<WatchedVersionID>(d); }},
        {"chunk", toBytes(chunk), {{idSize, true}, {4, false}, {4, false}, {4, false}}, [](const std::string& d) {
             fromBytes<Chunk>(d);
         }},
    };
    for (const Case& c : cases) {
        for (size_t length = 0; length < c.encoded.size(); ++length) {
            SCOPED_TRACE(std::string(c.name) + " cut to " + std::to_string(length));
            const std::string expected = expectedTruncationMessage(c.layout, length);
            ASSERT_NE(expected, "");
            EXPECT_EQ(messageOf([&] { c.decode(c.encoded.substr(0, length)); }), expected);
        }
        EXPECT_EQ(messageOf([&] { c.decode(c.encoded); }), "") << c.name;
    }
}

TEST(IdentitiesTest, RandomRecordsRoundTrip) {
    std::mt19937_64 random(20240611);
    const std::string alphabet = "abcdefghijklmnopqrstuvwxyz0123456789_";
    auto randomText = [&](size_t min, size_t max, bool anyByte) {
        std::string text(min + random() % (max - min + 1), '\0');
        for (char& c : text)
            c = anyByte ? static_cast<char>(random()) : alphabet[random() % alphabet.size()];
        return text;
    };
    for (int i = 0; i < 300; ++i) {
        std::string owner = randomText(1, 32, false);
        if (i % 5 == 0)
            owner = "!" + randomText(0, 79, false);
        WatchedVersionID id(WatchedFileRun(UniqueID(owner), FilePathEncrypted(randomText(0, 300, true)),
                                           TimeStamp(static_cast<int64_t>(random()))),
                            static_cast<uint32_t>(random()), TimeStamp(static_cast<int64_t>(random())),
                            random(), bytes(randomText(0, 8, true)), bytes(randomText(0, 8, true)), random());
        // The marker bytes 1 and 2 are the forms with a mode and with a mode and attributes,
        // which read back with the marker 0.
        if (random() % 2 == 0) {
            id.mode = static_cast<uint16_t>(random() & KEPT_MODE_BITS);
            if (random() % 2 == 0) {
                if (random() % 2 == 0)
                    id.attributes.group = static_cast<uint32_t>(random());
                for (size_t n = random() % 40; n > 0; --n)
                    id.attributes.folders.push_back(
                        KeptFolder{static_cast<uint16_t>(random() & KEPT_MODE_BITS),
                                   TimeStamp(static_cast<int64_t>(random()))});
            }
        } else {
            id.marker = static_cast<uint8_t>(random());
            if (id.marker == 1 || id.marker == 2)
                id.marker = 3;
        }
        const Chunk chunk(id, static_cast<uint32_t>(random()), static_cast<uint32_t>(random()),
                          static_cast<uint32_t>(random()));
        ASSERT_EQ(fromBytes<Chunk>(toBytes(chunk)), chunk) << chunk.toString();
        ASSERT_EQ(fromBytes<WatchedFileRun>(toBytes(id.run)), id.run);
    }
}

} // namespace
} // namespace Velmora
