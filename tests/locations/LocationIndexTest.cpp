// The index database "index.db" of a disk location, on real SQLite files.

#include "database/SQLiteDatabase.h"
#include "locations/BackupStorageUsingFileSystem.h"
#include "locations/IndexStorageUsingDB.h"
#include "locations/LocationTestSupport.h"
#include "platform/Exceptions.h"
#include "platform/Settings.h"
#include "runtime/SettingsLoader.h"
#include "streams/crypto/Base64.h"
#include "support/ExpectException.h"

#include <filesystem>
#include <map>
#include <memory>
#include <gtest/gtest.h>
#include <sqlite3.h>

namespace Velmora {
namespace {

using Testing::makeChunk;
using Testing::messageOfThrown;
namespace fs = std::filesystem;

// Direct access to the file, past the code under test, as another process has it: with a cache of
// its own, it reads only what was committed.
class RawIndex {
public:
    // SQLITE_OPEN_CREATE makes an empty file where there was none, so a wrong path opens without
    // error and shows only when a statement on the missing table fails to prepare.
    explicit RawIndex(const fs::path& file) {
        EXPECT_EQ(sqlite3_open_v2(file.c_str(), &db,
                                  SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_PRIVATECACHE, nullptr),
                  SQLITE_OK);
    }
    // sqlite3_close refuses while a statement is still open, so both methods finalize theirs. A
    // temporary RawIndex closes at the end of its full expression, before the index is used again.
    ~RawIndex() { sqlite3_close(db); }
    // Runs the first statement of the text only and gives every column as text. It also serves to
    // create triggers, where the first step is already the end and the result is empty.
    std::vector<std::vector<std::string>> rows(const std::string& sql) {
        std::vector<std::vector<std::string>> out;
        sqlite3_stmt* statement = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr), SQLITE_OK) << sql;
        // An error from a step ends the loop just as the last row does, so a statement that fails
        // midway gives a shorter result and no message.
        while (sqlite3_step(statement) == SQLITE_ROW) {
            std::vector<std::string> row;
            for (int i = 0; i < sqlite3_column_count(statement); ++i) {
                const unsigned char* text = sqlite3_column_text(statement, i);
                // SQLite returns a null pointer for NULL, which a std::string cannot be built
                // from. NULL and empty text therefore look the same to the caller.
                row.push_back(text ? reinterpret_cast<const char*>(text) : "");
            }
            out.push_back(row);
        }
        sqlite3_finalize(statement);
        return out;
    }
    // Takes the key as raw text, so a test can store what the index would not write itself. The
    // values go in by column order, chunk then path, and a key already present fails the
    // expectation.
    void insert(const std::string& key, const std::string& path) {
        sqlite3_stmt* statement = nullptr;
        sqlite3_prepare_v2(db, "insert into chunks values (?, ?)", -1, &statement, nullptr);
        sqlite3_bind_text(statement, 1, key.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(statement, 2, path.c_str(), -1, SQLITE_TRANSIENT);
        // No transaction is open, so the row is committed when this step is done and other
        // connections can read it from then on.
        EXPECT_EQ(sqlite3_step(statement), SQLITE_DONE);
        sqlite3_finalize(statement);
    }

private:
    sqlite3* db = nullptr;
};

// Gives each test an empty index in a temporary folder of its own, so a trigger or damaged row
// made by one test cannot reach another.
class LocationIndexTest : public ::testing::Test {
protected:
    void SetUp() override {
        Settings::setDefaultSettings();
        Databases::initSQLite();
        index.createIndexDatabase();
    }
    fs::path file() const { return folder.path() / "index.db"; }

    // The order of these three members matters: root is built from the folder's path, and index is
    // given the address of root.
    Testing::TempDir folder;
    Testing::MovableRoot root{Testing::toFilePath(folder.path())};
    IndexStorageUsingDB index{&root};
};

TEST_F(LocationIndexTest, TheSchemaIsOneTableAndItsIndex) {
    // SQLite makes an index of its own for the primary key and lists it with a NULL sql, so the
    // filter leaves it out. The statements are compared as text, so even a change of spacing
    // fails.
    EXPECT_EQ(RawIndex(file()).rows(
                  "select type, name, sql from sqlite_master where sql is not null order by name"),
              (std::vector<std::vector<std::string>>{
                  {"table", "chunks", "CREATE TABLE chunks (chunk TEXT, path TEXT, PRIMARY KEY(chunk))"},
                  {"index", "chunks_idx", "CREATE INDEX chunks_idx on chunks (chunk)"},
              }));
}

TEST_F(LocationIndexTest, EntriesAreKeyedByTheChunkRecordAndReplacedInPlace) {
    // Chunk a is in both batches, so four pairs end as three rows.
    const Chunk a = makeChunk(0, 0), b = makeChunk(0, 1), c = makeChunk(1, 0);
    index.addIndexEntries({a, b}, {FilePath("0A/1_1_1"), FilePath("FF/2_2_2")});
    index.addIndexEntries({a, c}, {FilePath("1B/3_3_3"), FilePath("00/4_4_4")});

    // By path the rows are c at 00/4_4_4, a at 1B/3_3_3 and b at FF/2_2_2; a's first path,
    // 0A/1_1_1, is gone.
    auto rows = RawIndex(file()).rows("select chunk, path from chunks order by path");
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0], (std::vector<std::string>{Cryptography::base64Encode(ValueCodec<Chunk>::toBytes(c)),
                                                 "00/4_4_4"}));
    EXPECT_EQ(rows[1][1], "1B/3_3_3");
    EXPECT_EQ(IndexStorageUsingDB::chunkFromKey(rows[1][0]), a);

    // listIndex adds to what the lists hold: one entry before and three rows make four. The
    // comparison starts at position 1 and goes through a map, so it does not depend on the order
    // of the rows.
    std::vector<Chunk> chunks{makeChunk(9, 9)};
    std::vector<FilePath> paths{FilePath("keep")};
    index.listIndex(chunks, paths, nullptr);
    ASSERT_EQ(chunks.size(), 4u);
    ASSERT_EQ(paths.size(), 4u);
    std::map<Chunk, FilePath> listed;
    for (size_t i = 1; i < 4; ++i)
        listed[chunks[i]] = paths[i];
    EXPECT_EQ(listed, (std::map<Chunk, FilePath>{
                          {a, FilePath("1B/3_3_3")}, {b, FilePath("FF/2_2_2")}, {c, FilePath("00/4_4_4")}}));

    // Unlike listIndex, a lookup replaces what the map held: the stale entry goes. A chunk with no
    // row is left out, not given an empty path, and a lookup that finds nothing leaves the map
    // empty.
    std::map<Chunk, FilePath> found{{makeChunk(7, 7), FilePath("stale")}};
    index.lookupIndexPath({b, makeChunk(5, 0)}, found);
    EXPECT_EQ(found, (std::map<Chunk, FilePath>{{b, FilePath("FF/2_2_2")}}));
    index.lookupIndexPath({makeChunk(5, 0)}, found);
    EXPECT_TRUE(found.empty());

    // A chunk with no row is no error when removing: only b goes, and three rows become two.
    index.removeIndexEntry({b, makeChunk(5, 0)});
    EXPECT_EQ(RawIndex(file()).rows("select count(*) from chunks")[0][0], "2");
    index.clearIndex();
    EXPECT_EQ(RawIndex(file()).rows("select count(*) from chunks")[0][0], "0");
}

TEST_F(LocationIndexTest, MismatchedListsChangeNoRow) {
    index.addIndexEntries({makeChunk(0, 0)}, {FilePath("0A/1")});
    // Three chunks against two paths. The first two could have been paired, yet neither is stored,
    // so a mismatch leaves nothing of the call behind.
    EXPECT_EQ(messageOfThrown<Exception>([&] {
                  index.addIndexEntries({makeChunk(1, 0), makeChunk(1, 1), makeChunk(1, 2)},
                                        {FilePath("0A/2"), FilePath("0A/3")});
              }),
              "Assertion failed.");
    EXPECT_EQ(RawIndex(file()).rows("select path from chunks"),
              (std::vector<std::vector<std::string>>{{"0A/1"}}));
}

TEST_F(LocationIndexTest, AWriteThatFailsPartWayChangesNoRow) {
    const Chunk kept = makeChunk(0, 0);
    index.addIndexEntries({kept}, {FilePath("0A/1")});
    // The disk refuses the second row of the batch.
    RawIndex(file()).rows("create trigger refuse before insert on chunks when new.path = '0B/bad' "
                          "begin select raise(abort, 'refused'); end");

    // The first pair would move the kept chunk to 0C/new before the second is refused. Finding
    // 0A/1 afterwards shows that a replaced row comes back too, not just that new rows are
    // dropped.
    const std::string message = messageOfThrown<NetworkException>([&] {
        index.addIndexEntries({kept, makeChunk(1, 0), makeChunk(1, 1)},
                              {FilePath("0C/new"), FilePath("0B/bad"), FilePath("0B/2")});
    });
    // rfind with position 0 matches only at the start, so this is a prefix test; the rest of the
    // message is left open. A refused write carries the same prefix as a missing file.
    EXPECT_EQ(message.rfind("Failed to read from database - probably file missing: ", 0), 0u) << message;
    EXPECT_EQ(RawIndex(file()).rows("select chunk, path from chunks"),
              (std::vector<std::vector<std::string>>{{IndexStorageUsingDB::chunkKey(kept), "0A/1"}}));
}

// A batch's rows are written while its files are: none shows to another reader before the commit,
// and none stays when the batch ends without one, or when a row is refused on the way.
TEST_F(LocationIndexTest, EntriesAddedOneAtATimeAreKeptOnlyOnceCommitted) {
    const Chunk kept = makeChunk(0, 0), first = makeChunk(1, 0), second = makeChunk(1, 1);
    index.addIndexEntries({kept}, {FilePath("0A/1")});
    const std::vector<std::vector<std::string>> before = {{"0A/1"}};
    {
        std::unique_ptr<IndexEntries> entries = index.beginIndexEntries();
        entries->add(first, FilePath("0B/1"));
        entries->add(second, FilePath("0B/2"));
        // Read on a second connection while the batch is still open: the read goes through and
        // shows only the committed row.
        EXPECT_EQ(RawIndex(file()).rows("select path from chunks order by path"), before);
    }
    EXPECT_EQ(RawIndex(file()).rows("select path from chunks order by path"), before);

    RawIndex(file()).rows("create trigger refuse before insert on chunks when new.path = '0B/bad' "
                          "begin select raise(abort, 'refused'); end");
    {
        std::unique_ptr<IndexEntries> entries = index.beginIndexEntries();
        entries->add(first, FilePath("0B/1"));
        // The refusal comes out of add itself, not out of a later commit. The batch then ends at
        // the closing brace, and its first row, which was accepted, goes as well.
        const std::string message =
            messageOfThrown<NetworkException>([&] { entries->add(second, FilePath("0B/bad")); });
        EXPECT_EQ(message.rfind("Failed to read from database - probably file missing: ", 0), 0u) << message;
    }
    EXPECT_EQ(RawIndex(file()).rows("select path from chunks order by path"), before);

    // The trigger is still there but refuses only 0B/bad, so this batch goes through. The kept
    // chunk has a row already, which is replaced: two rows at the end, not three.
    std::unique_ptr<IndexEntries> entries = index.beginIndexEntries();
    entries->add(first, FilePath("0B/1"));
    entries->add(kept, FilePath("0C/1"));
    entries->commit();
    entries.reset();
    EXPECT_EQ(RawIndex(file()).rows("select path from chunks order by path"),
              (std::vector<std::vector<std::string>>{{"0B/1"}, {"0C/1"}}));
    std::map<Chunk, FilePath> found;
    // The second chunk was added twice but never committed, so the lookup leaves it out.
    index.lookupIndexPath({kept, first, second}, found);
    EXPECT_EQ(found, (std::map<Chunk, FilePath>{{kept, FilePath("0C/1")}, {first, FilePath("0B/1")}}));
}

TEST_F(LocationIndexTest, AMissingDatabaseMeansTheLocationIsUnreachable) {
    fs::remove(file());
    const std::string prefix = "Failed to read from database - probably file missing: ";
    std::vector<Chunk> chunks;
    std::vector<FilePath> paths;
    std::map<Chunk, FilePath> found;
    // The arguments are empty on purpose: even a call with nothing to do must open the database,
    // and so must report that it is gone.
    const std::function<void()> calls[] = {
        [&] { index.clearIndex(); },
        [&] { index.removeIndexEntry({}); },
        [&] { index.addIndexEntries({}, {}); },
        [&] { index.lookupIndexPath({}, found); },
        [&] { index.listIndex(chunks, paths, nullptr); },
    };
    for (const auto& call : calls) {
        const std::string message = messageOfThrown<NetworkException>(call);
        EXPECT_EQ(message.rfind(prefix, 0), 0u) << message;
    }
    // No call may leave a new, empty database behind, which would pass for an index without
    // entries. The check is on the file because opening a RawIndex would create it.
    EXPECT_FALSE(fs::exists(file()));
}

TEST_F(LocationIndexTest, ARecreatedIndexIsEmpty) {
    index.addIndexEntries({makeChunk(0, 0)}, {FilePath("0A/1")});
    // SetUp has already created the database, so this second call meets an existing file that
    // holds a row, and must leave none of it.
    index.createIndexDatabase();
    std::vector<Chunk> chunks;
    std::vector<FilePath> paths;
    index.listIndex(chunks, paths, nullptr);
    EXPECT_TRUE(chunks.empty());
    EXPECT_TRUE(paths.empty());
}

// A damaged row among good ones: it is passed over and the good rows still come back, each chunk
// beside its own path.
TEST_F(LocationIndexTest, RowsWhoseKeysDoNotDecodeAreSkippedAndTheListsStayPaired) {
    const Chunk first = makeChunk(0, 0), second = makeChunk(0, 1), third = makeChunk(2, 0);
    const std::string goodBytes = Cryptography::base64Decode(IndexStorageUsingDB::chunkKey(first));
    // The keys fail at different steps: the first is no base64 text, while others decode to bytes
    // that are not exactly one chunk, being unrelated, one byte too long or cut in half.
    const std::string badKeys[] = {
        "not base64 at all!",
        Cryptography::base64Encode("garbage"),
        Cryptography::base64Encode(goodBytes + "x"), // a byte left over after the chunk
        Cryptography::base64Encode(goodBytes.substr(0, goodBytes.size() / 2)),
        "",
    };
    {
        // The inner scope closes this connection before the index reads the file.
        RawIndex raw(file());
        raw.insert(IndexStorageUsingDB::chunkKey(first), "0A/first");
        for (size_t i = 0; i < std::size(badKeys); ++i) {
            raw.insert(badKeys[i], "0B/bad" + std::to_string(i));
            // Puts a good row between the bad ones: first, bad0, bad1, second, bad2 to bad4,
            // third. If a skipped key left its path in the list, the chunks after it would stand
            // beside the wrong paths.
            if (i == 1)
                raw.insert(IndexStorageUsingDB::chunkKey(second), "0C/second");
        }
        raw.insert(IndexStorageUsingDB::chunkKey(third), "0D/third");
    }
    std::vector<Chunk> chunks{makeChunk(9, 9)};
    std::vector<FilePath> paths{FilePath("FF/already")};
    index.listIndex(chunks, paths, nullptr);
    ASSERT_EQ(chunks.size(), paths.size());
    // Keyed by path, so a bad row's path or a shifted pair changes the map. The pair already in
    // the lists must stay, which makes four entries.
    std::map<FilePath, Chunk> listed;
    for (size_t i = 0; i < chunks.size(); ++i)
        listed[paths[i]] = chunks[i];
    EXPECT_EQ(listed, (std::map<FilePath, Chunk>{{FilePath("FF/already"), makeChunk(9, 9)},
                                                 {FilePath("0A/first"), first},
                                                 {FilePath("0C/second"), second},
                                                 {FilePath("0D/third"), third}}));
}

// A disk can be written by anyone who holds it: a crafted index must not steer the location
// outside its folder.
TEST_F(LocationIndexTest, HostilePathsInACraftedIndexAreRefusedAndNothingOutsideIsTouched) {
    Testing::TempDir outside;
    const fs::path victim = outside.write("victim", "keep me");
    const Chunk good = makeChunk(0, 0);
    // Four ways out of the folder: a step up into a neighbour, an absolute path, a climb hidden
    // behind folders, and backslashes. In the third, AB/x goes two down and the three steps up end
    // one above the start.
    const std::vector<std::string> hostile{
        "../" + outside.path().filename().string() + "/victim",
        victim.string(),
        "AB/x/../../../victim",
        "AB\\..\\victim",
    };
    {
        // Every key here is a proper one, so only the path can be the reason a row is left out.
        RawIndex raw(file());
        raw.insert(IndexStorageUsingDB::chunkKey(good), "0C/1_2_3");
        for (size_t i = 0; i < hostile.size(); ++i)
            raw.insert(IndexStorageUsingDB::chunkKey(makeChunk(1, static_cast<uint32_t>(i))), hostile[i]);
    }
    std::vector<Chunk> chunks;
    std::vector<FilePath> paths;
    index.listIndex(chunks, paths, nullptr);
    EXPECT_EQ(chunks, std::vector<Chunk>{good});
    EXPECT_EQ(paths, std::vector<FilePath>{FilePath("0C/1_2_3")});

    std::map<Chunk, FilePath> found;
    // Chunks (1, 0) to (1, 3) have rows, yet the lookup treats them as if they had none, and it
    // still answers for the good chunk in the same call.
    index.lookupIndexPath({makeChunk(1, 0), makeChunk(1, 1), makeChunk(1, 2), makeChunk(1, 3), good}, found);
    EXPECT_EQ(found, (std::map<Chunk, FilePath>{{good, FilePath("0C/1_2_3")}}));

    // Even handed straight to the chunk files, those paths go nowhere.
    BackupStorageUsingFileSystem storage(true, &root);
    std::vector<FilePath> raw;
    for (const auto& text : hostile)
        raw.push_back(FilePath(text));
    // The call must also return without throwing: paths it refuses do not fail the deletion.
    storage.deleteBackupFiles(raw, nullptr);
    EXPECT_EQ(Testing::TempDir::read(victim), "keep me");
}

} // namespace
} // namespace Velmora
