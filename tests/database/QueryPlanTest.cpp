// The statements that the backup road runs once per file or per chunk must find their rows by an
// index: a full scan of a table that grows with the tree makes the first backup of a large tree
// quadratic. Each operation of the table below runs through the real code on a real database made
// from the template; every statement it sends to SQLite is caught by a trace on the connections the
// process opens, and SQLite's own query plan for it must search the expected index and scan none.

#include "DatabaseTestSupport.h"
#include "database/DatabaseUpdates.h"
#include "locations/IndexStorageUsingDB.h"
#include "support/WatchedFilesDatabase.h"
#include "watch/BackedUpLevel.h"
#include "watch/Chunk.h"
#include "watch/Version.h"
#include "watch/WatchedFile.h"
#include "watch/WatchedFiles.h"
#include "watch/WatchedVersionStore.h"

#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <sqlite3.h>
#include <string>
#include <utility>
#include <vector>

namespace Velmora::Testing {
namespace {

// Every statement run on a connection opened while an instance lives, as SQLite received its text.
class StatementTrace {
public:
    StatementTrace() {
        // Set before the registration, so that a connection opened right after it already finds
        // the instance that collects.
        current = this;
        // SQLite calls a registered function for every connection opened from now on in the
        // process. The API takes a plain void function pointer, hence the cast; the function is
        // really called with the connection, an error text and the API table.
        sqlite3_auto_extension(reinterpret_cast<void (*)()>(&installTrace));
    }
    ~StatementTrace() {
        sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&installTrace));
        // Connections that outlive the instance keep their trace callback; with no current
        // instance it records nothing.
        current = nullptr;
    }
    // A copy's destructor would unregister the hook and clear current while the first instance is
    // still collecting.
    StatementTrace(const StatementTrace&) = delete;
    StatementTrace& operator=(const StatementTrace&) = delete;

    std::vector<std::string> take() {
        std::lock_guard<std::mutex> guard(lock);
        // Taking also empties the list, so callers drop what earlier steps ran by ignoring the
        // result.
        return std::exchange(statements, {});
    }

private:
    static int installTrace(sqlite3* db, char**, const void*) {
        // The context is null because traced finds its target through current; SQLITE_TRACE_STMT
        // reports a statement as it starts to run.
        sqlite3_trace_v2(db, SQLITE_TRACE_STMT, &traced, nullptr);
        return SQLITE_OK;
    }
    static int traced(unsigned, void*, void* statement, void*) {
        if (StatementTrace* trace = current) {
            std::lock_guard<std::mutex> guard(trace->lock);
            // sqlite3_sql returns the text with its placeholders unfilled, so it can be prepared
            // again behind EXPLAIN QUERY PLAN and compared by its beginning.
            trace->statements.push_back(sqlite3_sql(static_cast<sqlite3_stmt*>(statement)));
        }
        return 0;
    }

    // Static because SQLite calls plain functions; it points at one instance, so only one may live
    // at a time.
    static inline StatementTrace* current = nullptr;
    // Guards statements, since traced runs on whichever thread executes the SQL.
    std::mutex lock;
    std::vector<std::string> statements;
};

// databaseUpdates demands a ConsistencyChecks; these empty ones let the schema updates run without
// any work on files or tables from the checks.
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

// Equal arguments give equal chunks, so a test can store one and ask for it later by calling this
// again. All chunks made here share one run and differ in version and index.
Chunk chunkAt(uint32_t version, uint32_t index) {
    WatchedVersionID id(WatchedFileRun(UniqueID("me"), FilePathEncrypted("enc-path"), TimeStamp(5000)),
                        version, TimeStamp(6000), 100, bytes("c"), bytes("d"), 100);
    return Chunk(id, index, 1, 100);
}

struct HotStatement {
    const char* operation;
    // The start of the statement's text, which tells it from the others that the operation runs.
    const char* statement;
    // The name as the query plan prints it. SQLite itself names an index sqlite_autoindex_TABLE_N
    // when it makes it for a PRIMARY KEY or UNIQUE constraint.
    const char* index;
};

class QueryPlanTest : public ::testing::Test {
protected:
    // Runs after both members exist, and takes the database through databaseUpdates before any
    // plan is asked, since plans depend on the indexes present.
    QueryPlanTest() {
        Databases::DBSession session = database.database().getSession();
        NoChecks checks;
        Databases::databaseUpdates(session, checks);
    }

    // The plan's lines of every traced statement that starts with the text, with its text first.
    std::vector<std::string> plansOf(const std::vector<std::string>& statements, const std::string& start) {
        return plansOf(statements, start, (database.folder().path() / "corvane.db").string());
    }
    std::vector<std::string> plansOf(const std::vector<std::string>& statements, const std::string& start,
                                     const std::string& file) {
        sqlite3* db = nullptr;
        // A separate read-only connection, so asking for plans cannot change the data under test.
        // It is opened while the trace lives, so its EXPLAIN statements are collected too.
        EXPECT_EQ(
            sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_PRIVATECACHE, nullptr),
            SQLITE_OK);
        std::vector<std::string> plans;
        for (const std::string& sql : statements) {
            if (sql.rfind(start, 0) != 0)
                continue;
            std::string plan = sql + "\n";
            sqlite3_stmt* explain = nullptr;
            // EXPLAIN QUERY PLAN describes a statement without running it, so DELETE and UPDATE
            // work on the read-only connection and placeholders need no values.
            const std::string text = "EXPLAIN QUERY PLAN " + sql;
            if (sqlite3_prepare_v2(db, text.c_str(), -1, &explain, nullptr) != SQLITE_OK) {
                // A failed prepare leaves explain null, so there is nothing to finalize before
                // going on.
                ADD_FAILURE() << sqlite3_errmsg(db) << " in " << text;
                continue;
            }
            // The columns are id, parent, an unused one and the plan's text.
            while (sqlite3_step(explain) == SQLITE_ROW)
                plan +=
                    std::string("  ") + reinterpret_cast<const char*>(sqlite3_column_text(explain, 3)) + "\n";
            sqlite3_finalize(explain);
            plans.push_back(plan);
        }
        sqlite3_close_v2(db);
        return plans;
    }

    StatementTrace trace; // before the database: its connections are opened with the trace on
    WatchedFilesDatabase database;
};

TEST_F(QueryPlanTest, EveryLookupOfTheBackupRoadSearchesItsIndex) {
    const LocationWatchedVersionStore location("location-1", "STOREDFILES");
    const WatchedVersionStore received("RECEIVEDFILES");
    const WatchedVersionStore quarantine("QUARANTINE");
    // Versions 0 to 2 go into all three stores. The cases look for 1 as a chunk that exists,
    // delete 2, and ask for 7 as one that does not.
    for (uint32_t i = 0; i < 3; ++i) {
        location.putChunk(chunkAt(i, 0), nullptr);
        received.putChunk(chunkAt(i, 0), nullptr, std::nullopt);
        quarantine.putChunk(chunkAt(i, 0), nullptr, std::nullopt);
    }
    WatchedFile file =
        WatchedFile::insert(FilePath("/home/me/a.txt"), TimeStamp(5000), BL_NOT, WatchedFile::RS_LIVE);
    file.addVersion(database.file("a.v0", 10), 10, TimeStamp(5001), bytes("c"), bytes("d"), 10);
    const WatchedFileRun run = file.getWatchedFileRun();
    trace.take();

    // The level refresh's change of a file's level: its row, its path's rows and its folders' counts.
    const auto flipLevel = [&] {
        // Each of the four cases that call this has to ask for a level other than the present one;
        // alternating from BL_NOT gives BL_FULLY, BL_NOT, BL_FULLY, BL_NOT.
        file.setBackupStatus(file.getBackupStatus() == BL_FULLY ? BL_NOT : BL_FULLY);
    };
    struct Case {
        HotStatement expected;
        std::function<void()> run;
    };
    // The cases run in this order on the same rows. A bare "SELECT" as the start takes in each
    // query of the operation, and none of them may scan.
    const Case cases[] = {
        {{"a location's chunk test", "SELECT WF_OWNER FROM STOREDFILES", "sqlite_autoindex_STOREDFILES_1"},
         [&] { location.hasChunk(chunkAt(7, 0)); }},
        {{"a location's chunk file", "SELECT ACTUALFILE, ACTUALSIZE FROM STOREDFILES",
          "sqlite_autoindex_STOREDFILES_1"},
         [&] {
             ActualFile actual;
             location.findChunk(chunkAt(1, 0), &actual);
         }},
        {{"a location's chunks of a run", "SELECT * FROM STOREDFILES", "sqlite_autoindex_STOREDFILES_1"},
         [&] {
             std::vector<Chunk> chunks;
             location.getChunksOfWatchedFile(chunkAt(1, 0).id.run, chunks, nullptr);
         }},
        {{"a location's chunk deleted", "DELETE FROM STOREDFILES", "sqlite_autoindex_STOREDFILES_1"},
         [&] { location.deleteChunk(chunkAt(2, 0)); }},
        {{"a location's record count", "SELECT COUNT(CHUNKSIZE)", "IDX_STOREDFILES_BUDDY"},
         [&] {
             uint32_t count = 0;
             location.getStoredChunksSize(count);
         }},
        {{"a received chunk's test", "SELECT WF_OWNER FROM RECEIVEDFILES", "sqlite_autoindex_RECEIVEDFILES_1"},
         [&] { received.hasChunk(chunkAt(7, 0), std::nullopt); }},
        {{"a quarantined chunk's test", "SELECT WF_OWNER FROM QUARANTINE", "sqlite_autoindex_QUARANTINE_1"},
         [&] { quarantine.hasChunk(chunkAt(7, 0), std::nullopt); }},
        {{"the queue refill's runs of a level", "SELECT", "IDX_WATCHEDFILES_BACKUPSTATUS"},
         [&] {
             WatchedFiles::visitVersionedWatchedFilesWithBackupStatusNewestFirst(
                 BL_NOT, DBCV_COLUMNS, [](WatchedFile&) { return true; });
         }},
        {{"a queued chunk's run", "SELECT", "IDX_WATCHEDFILES_TIME"},
         [&] {
             WatchedFile found;
             WatchedFiles::getWatchedFileForRun(run, found, DBCV_COLUMNS);
         }},
        {{"a run's version", "SELECT * FROM VERSIONS", "sqlite_autoindex_VERSIONS_1"},
         [&] {
             Version version;
             EXPECT_TRUE(file.getVersion(0, version));
         }},
        {{"a run's version count", "SELECT COUNT(*) FROM VERSIONS", "sqlite_autoindex_VERSIONS_1"},
         [&] { EXPECT_EQ(file.getVersionCount(), 1u); }},
        {{"a version's local copy", "SELECT FILEDATA FROM VERSIONS", "sqlite_autoindex_VERSIONS_1"},
         [&] { EXPECT_FALSE(file.getVersion(0).getFileData().empty()); }},
        {{"a run by its path and time", "SELECT", "sqlite_autoindex_WATCHEDFILES_1"},
         [&] { EXPECT_EQ(WatchedFile(FilePath("/home/me/a.txt"), TimeStamp(5000)).getRowId(), file.getRowId()); }},
        {{"a new run's row", "SELECT ROWID FROM WATCHEDFILES", "sqlite_autoindex_WATCHEDFILES_1"},
         [&] { WatchedFile::insert(FilePath("/home/me/b.txt"), TimeStamp(5000), BL_NOT, WatchedFile::RS_LIVE); }},
        {{"a run's versions", "SELECT * FROM VERSIONS", "sqlite_autoindex_VERSIONS_1"},
         [&] { WatchedFile(FilePath("/home/me/a.txt"), TimeStamp(5000)).getVersions(); }},
        {{"a run's versions, with their local copies", "SELECT * FROM VERSIONS",
          "sqlite_autoindex_VERSIONS_1"},
         [&] {
             std::vector<Version> versions;
             std::vector<std::string> fileData;
             file.readVersionRows(versions, fileData);
         }},
        {{"a level change's runs of the path", "SELECT RECOVEREDSTATUS, TIME, BACKUPSTATUS FROM WATCHEDFILES",
          "IDX_WATCHEDFILES_FILE"},
         flipLevel},
        {{"a level change's cached path level", "SELECT BACKUPSTATUS FROM WATCHEDFILEPATHS",
          "sqlite_autoindex_WATCHEDFILEPATHS_1"},
         flipLevel},
        {{"a level change's path row", "UPDATE WATCHEDFILEPATHS", "sqlite_autoindex_WATCHEDFILEPATHS_1"},
         flipLevel},
        {{"a level change's folder counts", "SELECT FULLY, MINIMALLY, _NOT FROM DIRECTORIES",
          "sqlite_autoindex_DIRECTORIES_1"},
         flipLevel},
        {{"a stored chunk's version file", "SELECT FILEDATA FROM VERSIONS", "sqlite_autoindex_VERSIONS_1"},
         [&] {
             std::vector<Chunk> chunks;
             Chunk::getChunks(file, 0, chunks);
             // ASSERT leaves just this lambda, which protects the access to chunks[0] below; the
             // loop then goes on to the plans.
             ASSERT_EQ(chunks.size(), 1u);
             EXPECT_FALSE(chunks[0].getStoredVersionFile().empty());
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected.operation);
        trace.take(); // the previous case's plans, asked on a connection of the test's own
        c.run();
        const std::vector<std::string> plans = plansOf(trace.take(), c.expected.statement);
        // Stops with a message of its own when the text no longer matches, rather than reporting a
        // missing index.
        ASSERT_FALSE(plans.empty()) << "no statement starting with " << c.expected.statement;
        bool usesIndex = false;
        for (const std::string& plan : plans) {
            // SQLite prints SCAN for a table read through and SEARCH for one reached by key or
            // index. Every matching statement must be free of scans, while one using the index is
            // enough.
            EXPECT_EQ(plan.find("SCAN "), std::string::npos) << plan;
            // The blank after the name keeps an index ending in _1 from matching one ending in
            // _10; starting at INDEX accepts both USING INDEX and USING COVERING INDEX.
            usesIndex =
                usesIndex || plan.find("INDEX " + std::string(c.expected.index) + " ") != std::string::npos;
        }
        EXPECT_TRUE(usesIndex) << "none of these searches " << c.expected.index << ":\n"
                               << ::testing::PrintToString(plans);
    }
}

// A disk location's own index, "index.db", is asked for every chunk of every batch it stores:
// the look-up and the removal find the row by the chunk's key through an index.
TEST_F(QueryPlanTest, TheLocationIndexFindsEachChunkByItsKey) {
    const std::filesystem::path folder = database.folder().path() / "location";
    std::filesystem::create_directories(folder);
    // index receives a pointer to root, so root is declared first and is destroyed last.
    StorageRootDirImpl root{FilePath(folder.string())};
    IndexStorageUsingDB index(&root);
    index.createIndexDatabase();
    index.addIndexEntries({chunkAt(1, 0), chunkAt(2, 0)}, {FilePath("AB/one"), FilePath("CD/two")});
    const std::string file = (folder / "index.db").string();

    const std::pair<const char*, std::function<void()>> cases[] = {
        {"select path from chunks",
         [&] {
             std::map<Chunk, FilePath> found;
             index.lookupIndexPath({chunkAt(1, 0), chunkAt(9, 0)}, found);
             // Version 9 was never added, so one of the two chunks asked for is found.
             EXPECT_EQ(found.size(), 1u);
         }},
        {"delete from chunks", [&] { index.removeIndexEntry({chunkAt(2, 0)}); }},
    };
    for (const auto& [start, run] : cases) {
        SCOPED_TRACE(start);
        trace.take();
        run();
        const std::vector<std::string> plans = plansOf(trace.take(), start, file);
        // Here the result depends on it: the loop below would pass with no plans at all.
        ASSERT_FALSE(plans.empty()) << "no statement starting with " << start;
        for (const std::string& plan : plans) {
            EXPECT_EQ(plan.find("SCAN "), std::string::npos) << plan;
            // Every plan has to use an index here, not just one of them. A covering index would be
            // printed as USING COVERING INDEX, which this text does not match.
            EXPECT_NE(plan.find("USING INDEX "), std::string::npos) << plan;
        }
    }
}

} // namespace
} // namespace Velmora::Testing
