/*
 * Writes chunk records into the four chunk tables and reads them back through lookups, counts,
 * listings, a cursor and plain SQL. A WatchedVersionStore is opened on a table name and takes the
 * location as an optional argument, while a LocationWatchedVersionStore is bound to one location
 * and sees that location's records alone. The tests give a location when they write to the tables
 * whose names start with STOREDFILES, and none for the others. The migrations in SetUp have to run
 * before a store is used on the temporary table.
 */
#include "watch/WatchedVersionStore.h"

#include "database/ConsistencyChecks.h"
#include "database/Database.h"
#include "database/DatabaseUpdates.h"
#include "platform/Settings.h"
#include "streams/MemoryStreams.h"
#include "streams/Vectors.h"
#include "support/ExpectException.h"
#include "support/WatchedFilesDatabase.h"

#include <algorithm>
#include <gtest/gtest.h>

namespace Velmora {
namespace {

using Testing::messageOfThrown;

// The consistency passes that the migrations may ask for: none is needed on a fresh template.
struct NoChecks : ConsistencyChecks {
    void checkLocalFilesFullScan(bool) override {}
    void checkOthersFilesFullScan(bool) override {}
    void checkQuarantineFiles(bool) override {}
    void rebuildWatchedFilesAnyVersionField() override {}
    void rebuildFileAndDirTables() override {}
    void checkLocalFilesQuickCheck() override {}
    void checkOthersFilesQuickCheck() override {}
    void rebuildVersionAutoDeleteFlag() override {}
};

class WatchedVersionStoreTest : public ::testing::Test {
protected:
    // The template database after the start-up migrations, which add STOREDFILES_TEMP.
    void SetUp() override {
        Databases::DBSession session = db->getSession();
        NoChecks checks;
        Databases::databaseUpdates(session, checks);
    }

    WatchedVersionStore store(const std::string& table) { return WatchedVersionStore(table); }

    int64_t number(const std::string& sql) {
        Databases::DBSession session = db->getSession();
        Databases::ResultSet results = session.executeQuery(sql);
        Databases::Row row = results.nextRow();
        return row.isEmpty() ? -1 : row.getInt64(1);
    }
    // Reads the first result column without going through a store, so a test sees the text as the
    // table holds it. An empty row marks the end of the results.
    std::vector<std::string> column(const std::string& sql) {
        std::vector<std::string> values;
        Databases::DBSession session = db->getSession();
        Databases::ResultSet results = session.executeQuery(sql);
        for (Databases::Row row = results.nextRow(); !row.isEmpty(); row = results.nextRow())
            values.push_back(row.getString(1));
        return values;
    }

    Testing::WatchedFilesDatabase database;
    // Initialised from the member above, so the two must stay in this order.
    Databases::Database* db = &database.database();
};

// Equal arguments give equal chunks, which lets a test build a chunk again to look it up. The
// sizes need more than 32 bits: version 2 gives 0xFFFFFFFFFF + 2 = 1099511627777, and the last one
// is 5000000000. The byte strings contain a zero, so their length is passed explicitly; without it
// they would end at that zero.
Chunk chunkOf(const std::string& owner, const std::string& path, uint32_t version, uint32_t index,
              uint32_t size = 2097152) {
    WatchedVersionID id(
        WatchedFileRun(UniqueID(owner), FilePathEncrypted(path), TimeStamp(130000000000000000)), version,
        TimeStamp(130000000000000777), 0xFFFFFFFFFFull + version, bytes("\x01\x02\x00\xff", 4),
        bytes("\xfe\x00\x10\x20", 4), 5000000000ull);
    return Chunk(id, index, 3, size);
}

// The prefix followed by the number.
std::string numbered(std::string prefix, uint32_t number) {
    prefix.append(std::to_string(number));
    return prefix;
}

// Counts the reports that carry no known total and ignores the others.
struct CountingProgress : ProgressCallback {
    void progress(const ActivityProgress&) override {}
    void progressUnknown() override { ++unknown; }
    int unknown = 0;
};

TEST_F(WatchedVersionStoreTest, ARecordIsReplacedByItsChunkAndLocationInEveryTable) {
    for (const char* table : {"STOREDFILES", "STOREDFILES_TEMP", "RECEIVEDFILES", "QUARANTINE"}) {
        SCOPED_TRACE(table);
        // With position 0, rfind looks at the start of the name alone, so this holds for
        // STOREDFILES and STOREDFILES_TEMP.
        const bool byLocation = std::string(table).rfind("STOREDFILES", 0) == 0;
        const WatchedVersionStore chunks = store(table);
        const std::optional<std::string> location =
            byLocation ? std::optional<std::string>("disk_1") : std::nullopt;
        const Chunk chunk = chunkOf("alice", "cGF0aA==", 2, 1);
        // The tables with a location are expected to give back an actual size of 0. In the other
        // two the sizes differ, so there the second record shows by its size as well as by its
        // path.
        const ActualFile first{FilePath("/media/usb/first"), byLocation ? 0u : 2097500u};
        const ActualFile second{FilePath("/media/usb/second"), byLocation ? 0u : 2097600u};
        chunks.putChunk(chunk, &first, location);
        // Same chunk and same location: the second put replaces the record instead of adding one,
        // and the count stays at 1.
        chunks.putChunk(chunk, &second, location);
        EXPECT_EQ(chunks.countForBuddy(), 1u);
        ActualFile found;
        ASSERT_TRUE(chunks.findChunk(chunk, &found, location));
        EXPECT_EQ(found, second);

        std::vector<Chunk> read;
        std::vector<ActualFile> actuals;
        chunks.getChunksOfWatchedFile(chunk.id.run, read, &actuals);
        ASSERT_EQ(read.size(), 1u);
        EXPECT_EQ(read[0], chunk) << "every field, 64-bit sizes and byte strings with zeros included";
        EXPECT_EQ(actuals, std::vector<ActualFile>{second});

        // Another chunk index or version is another record.
        chunks.putChunk(chunkOf("alice", "cGF0aA==", 2, 2), nullptr, location);
        chunks.putChunk(chunkOf("alice", "cGF0aA==", 3, 1), nullptr, location);
        EXPECT_EQ(chunks.countForBuddy(), 3u);
        chunks.deleteChunk(chunk, location);
        EXPECT_FALSE(chunks.hasChunk(chunk, location));
        // The version is not part of the run, so this removes the records of both version 2 and
        // version 3 that are left.
        chunks.deleteChunksOfWatchedFile(chunk.id.run);
        EXPECT_EQ(chunks.countForBuddy(), 0u);
    }
    EXPECT_EQ(messageOfThrown<InvalidArgException>([&] { store("WATCHEDFILES"); }),
              "Unknown chunk table WATCHEDFILES");
    EXPECT_EQ(messageOfThrown<Exception>(
                  [&] { store("STOREDFILES").putChunk(chunkOf("a", "p", 0, 0), nullptr, ""); }),
              "Assertion failed.");
}

TEST_F(WatchedVersionStoreTest, LocationsSeeOnlyTheirOwnRecords) {
    const LocationWatchedVersionStore diskA("disk_a", "STOREDFILES");
    const LocationWatchedVersionStore buddyB("bob", "STOREDFILES");
    const WatchedVersionStore all = store("STOREDFILES");
    const Chunk c0 = chunkOf("me", "cA==", 0, 0), c1 = chunkOf("me", "cA==", 0, 1, 1000);
    const ActualFile onDisk{FilePath("/media/usb/Corvane/c0"), 0};

    // c0 is stored at both locations and c1 at one, so a query that ignored the location would
    // give a wrong answer below.
    diskA.putChunk(c0, &onDisk);
    diskA.putChunk(c1);
    buddyB.putChunk(c0);
    EXPECT_TRUE(diskA.hasChunk(c1));
    EXPECT_FALSE(buddyB.hasChunk(c1));
    EXPECT_TRUE(all.hasChunk(c1)) << "without a location any record counts";
    ActualFile found{FilePath("untouched"), 7};
    EXPECT_TRUE(diskA.findChunk(c0, &found));
    EXPECT_EQ(found, onDisk);
    EXPECT_TRUE(buddyB.findChunk(c0, &found));
    EXPECT_EQ(found, (ActualFile{FilePath(""), 0})) << "a buddy keeps no file name";
    // Many at once answer as one at a time, each in its place.
    const Chunk elsewhere = chunkOf("me", "cA==", 0, 2, 10);
    // The stale entry must disappear: the result has one entry for each chunk asked for, in the
    // order of the request. A chunk that is missing and one stored without a file, such as c1,
    // both give an empty ActualFile, so only the returned flags tell them apart.
    std::vector<ActualFile> actuals{ActualFile{FilePath("stale"), 3}};
    EXPECT_EQ(diskA.findChunks({elsewhere, c0, c1}, actuals), (std::vector<bool>{false, true, true}));
    EXPECT_EQ(actuals, (std::vector<ActualFile>{ActualFile{}, onDisk, ActualFile{}}));
    EXPECT_EQ(buddyB.findChunks({c1, c0}, actuals), (std::vector<bool>{false, true}));

    uint32_t count = 99;
    // The sum covers c0 and c1 of this disk, 2097152 + 1000 = 2098152, and leaves out the copy of
    // c0 at the other location.
    EXPECT_EQ(diskA.getStoredChunksSize(count), 2097152 + 1000);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(buddyB.count(), 1u);
    std::vector<Chunk> chunks;
    diskA.getChunks(chunks);
    EXPECT_EQ(chunks, (std::vector<Chunk>{c0, c1}));

    // Clears one location, so the other's copy of c0 survives. The later call without a location
    // clears what is left in the table.
    diskA.deleteAll();
    EXPECT_EQ(all.countForBuddy(), 1u);
    EXPECT_TRUE(buddyB.hasChunk(c0));
    all.deleteAllForBuddy();
    EXPECT_EQ(all.countForBuddy(), 0u);

    EXPECT_EQ(messageOfThrown<Exception>([&] { LocationWatchedVersionStore("", "STOREDFILES"); }),
              "Assertion failed.");
}

TEST_F(WatchedVersionStoreTest, EmptyTablesCountZeroAndFindNothing) {
    const WatchedVersionStore received = store("RECEIVEDFILES");
    // Preset to a value that no query here can return, which shows that the count is written even
    // when there is nothing to count.
    uint32_t count = 99;
    EXPECT_EQ(received.getChunkCountAndSize(count), 0);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(received.getTotalActualSize(), 0);
    count = 99;
    EXPECT_EQ(received.getOwnerCountAndSize(UniqueID("alice"), count), 0);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(store("STOREDFILES").countForBuddy(std::string("nobody")), 0u);
    // A single lookup that fails leaves the caller's value as it was, unlike findChunks, which
    // resets the entries of chunks it does not find.
    ActualFile untouched{FilePath("/keep"), 5};
    EXPECT_FALSE(received.findChunk(chunkOf("alice", "p", 0, 0), &untouched));
    EXPECT_EQ(untouched, (ActualFile{FilePath("/keep"), 5}));

    // The cursor starts before its first row. moveNext() has to return true before getCurrent()
    // may be called, and on an empty result it never does.
    ChunkDBIterator none = received.iterateChunksOfOwner(UniqueID("alice"));
    EXPECT_FALSE(none.moveNext());
    EXPECT_EQ(messageOfThrown<InvalidArgException>([&] { none.getCurrent(); }),
              "moveNext() not called yet or reached end of results!");
}

// Pasted into a statement as they are, these texts would end their literal early and change the
// condition or add a second statement. They have to work as plain values both when written and
// when matched.
TEST_F(WatchedVersionStoreTest, QuotesAndOddTextsAreStoredAndMatchedUnchanged) {
    const WatchedVersionStore received = store("RECEIVEDFILES");
    const LocationWatchedVersionStore odd("it's_a_disk'; DROP TABLE STOREDFILES; --", "STOREDFILES");
    const Chunk chunk = chunkOf("o_brien", "it's' OR '1'='1", 4, 0);
    const ActualFile file{FilePath("/srv/it's here/chunk"), 123};
    received.putChunk(chunk, &file);
    odd.putChunk(chunk, &file);
    ActualFile found;
    EXPECT_TRUE(received.findChunk(chunk, &found));
    EXPECT_EQ(found, file);
    EXPECT_TRUE(odd.hasChunk(chunk));
    EXPECT_EQ(odd.count(), 1u);
    EXPECT_FALSE(received.hasChunk(chunkOf("o_brien", "it's", 4, 0)));
    uint32_t count = 0;
    // The 123 is the size of the actual file, not the chunk size of 2097152.
    EXPECT_EQ(received.getOwnerCountAndSize(UniqueID("o_brien"), count), 123);
    // Read past the store, to show that the text was not stored in an escaped form that the store
    // undoes when reading.
    EXPECT_EQ(column("SELECT WF_PATH FROM RECEIVEDFILES"), std::vector<std::string>{"it's' OR '1'='1"});
    EXPECT_EQ(column("SELECT BUDDY FROM STOREDFILES"),
              std::vector<std::string>{"it's_a_disk'; DROP TABLE STOREDFILES; --"});
}

TEST_F(WatchedVersionStoreTest, ListingsReportProgressAndAnOwnersListStreamsFromTheDatabase) {
    const WatchedVersionStore received = store("RECEIVEDFILES");
    std::vector<Chunk> expected;
    {
        // One transaction spans all the inserts and ends with this block, before the listings
        // begin.
        Databases::TransactionScope scope = db->beginTransaction(true);
        for (uint32_t i = 0; i < 250; ++i) {
            // Every fifth record is carol's, which gives her 50 and dave 200. Three consecutive
            // numbers share a path and differ in version and index: 6, 7 and 8 all use f2, with 0,
            // 1 and 2.
            const Chunk chunk = chunkOf(i % 5 == 0 ? "carol" : "dave", numbered("f", i / 3), i % 3, i % 3);
            const ActualFile file{FilePath(numbered("/share/", i)), 1000 + i};
            received.putChunk(chunk, &file);
            if (i % 5 != 0)
                expected.push_back(chunk);
        }
    }
    CountingProgress progress;
    std::vector<Chunk> chunks;
    std::vector<ActualFile> actuals;
    received.getChunksForBuddy(chunks, &actuals, std::nullopt, &progress);
    EXPECT_EQ(chunks.size(), 250u);
    EXPECT_EQ(actuals.size(), 250u);
    // Two reports for 250 records: progress is not reported for each record.
    EXPECT_EQ(progress.unknown, 2);
    // The sizes run from 1000 to 1249, so the sum is 250000 + 31125 = 281125.
    EXPECT_EQ(received.getTotalActualSize(), 250 * 1000 + 249 * 250 / 2);

    std::vector<UniqueID> owners;
    received.getOwners(owners);
    std::sort(owners.begin(), owners.end());
    EXPECT_EQ(owners, (std::vector<UniqueID>{UniqueID("carol"), UniqueID("dave")}));
    std::set<WatchedFileRun> runs;
    received.getWatchedFileRuns(runs);
    // The paths are f0 to f83. Three consecutive numbers hold at most one multiple of 5 and f83
    // has just number 249, so dave keeps a record in all 84. Carol's numbers lie 5 apart, so no
    // two of them share a path.
    EXPECT_EQ(runs.size(), 84u + 50u); // dave has a record of every path, carol of 50

    // The list a buddy asks for, written from the cursor and read back.
    const FilePath savedTemp = TEMP_DIR;
    TEMP_DIR = FilePath(database.folder().str());
    std::string blob;
    {
        // The cursor is passed to the serialiser directly, without a vector of chunks in between.
        // The block ends both the cursor and the stream before the blob is decoded.
        ChunkDBIterator rows = received.iterateChunksOfOwner(UniqueID("dave"));
        MemoryOutputStream out(&blob);
        serialiseVectorToStream(rows, out);
    }
    TEMP_DIR = savedTemp;
    std::vector<Chunk> decoded;
    deserialiseVector(blob, decoded);
    std::vector<Chunk> direct;
    received.getChunksOfOwner(UniqueID("dave"), direct);
    // Compared before sorting, so the cursor and the listing must also agree on the order. The
    // sorted comparison afterwards checks the content against what was inserted.
    EXPECT_EQ(decoded, direct);
    std::sort(decoded.begin(), decoded.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(decoded, expected);
}

// The row is written with plain SQL because the owner text is one that reading must reject. A
// single such row makes the whole listing throw rather than being skipped, and the list of owners
// does the same.
TEST_F(WatchedVersionStoreTest, AnInvalidOwnerInARowIsRefused) {
    {
        Databases::DBSession session = db->getSession();
        session.executeQuery(
            "INSERT INTO QUARANTINE (WF_OWNER, WF_PATH, WF_TIME, VERSION, TIME, ORIGSIZE, _CHECK, "
            "CHECKDELTA, DELTASIZE, CHUNK, MAXCHUNKS, CHUNKSIZE, ACTUALFILE, ACTUALSIZE) VALUES "
            "('Not Valid', 'p', 1, 0, 1, 1, '', '', 1, 0, 1, 1, '/q', 1)");
    }
    const WatchedVersionStore quarantine = store("QUARANTINE");
    std::vector<Chunk> chunks;
    EXPECT_THROW(quarantine.getChunksForBuddy(chunks), InvalidArgException);
    std::vector<UniqueID> owners;
    EXPECT_THROW(quarantine.getOwners(owners), InvalidArgException);
}

} // namespace
} // namespace Velmora
