// The database layer against the raw SQLite interface, on the same file layout, the same
// connection settings (shared cache, read_uncommitted, synchronous FULL) and the same statements:
// 100,000 inserts of watched-file rows in one transaction, then 100,000 indexed look-ups in one
// transaction, reading the columns by number and by name. Each benchmark iteration is the whole
// batch; items per second is the rate.

#include "database/Database.h"
#include "database/SQLiteDatabase.h"
#include "platform/Settings.h"
#include "runtime/SettingsLoader.h"

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sqlite3.h>
#include <string>
#include <unistd.h>

namespace {

using namespace Velmora;
using namespace Velmora::Databases;

// Fills and queries one table twice over, through plain sqlite3 calls and through Database
// sessions, with the same SQL text and the same generated rows. A row is defined by its number i:
// pathOf, encryptedOf and a time of base plus i give its values, and the look-ups rebuild the same
// keys from i. Each benchmark calls setUp first, then makes a BenchFile, opens it and runs the
// batch. The insert benchmarks take a new file for each iteration, while the look-up benchmarks
// fill one file before the loop and only read it afterwards.
constexpr int ROWS = 100000;

// Every insert also maintains the two named indexes and the one behind UNIQUE. The same (FILE,
// TIME) pair cannot be stored twice, so a batch needs an empty table.
const char* const SCHEMA = "CREATE TABLE WATCHEDFILES (FILE TEXT, TIME INTEGER, ENCRYPTEDPATH TEXT, "
                           "RECOVEREDSTATUS INTEGER, RECOVEREDTIME INTEGER, ORIGDELETETIME INTEGER, "
                           "BACKUPSTATUS INTEGER, VERSIONS INTEGER NOT NULL DEFAULT 0, UNIQUE (FILE, TIME));"
                           "CREATE INDEX IDX_WATCHEDFILES_FILE ON WATCHEDFILES(FILE);"
                           "CREATE INDEX IDX_WATCHEDFILES_TIME ON WATCHEDFILES(TIME);";
const char* const INSERT =
    "INSERT INTO WATCHEDFILES (FILE, TIME, ENCRYPTEDPATH, RECOVEREDSTATUS, RECOVEREDTIME, "
    "ORIGDELETETIME, BACKUPSTATUS) VALUES (?, ?, ?, ?, ?, ?, ?)";
// The unary plus keeps SQLite from using an index for the TIME term, so rows are found by FILE and
// TIME is only compared afterwards.
const char* const LOOKUP =
    "SELECT ROWID, ENCRYPTEDPATH, BACKUPSTATUS FROM WATCHEDFILES WHERE FILE = ? AND +TIME = ?";

// The number is in the file name, so every path is distinct: i = 100 gives folder3/file100.txt,
// since 100 % 97 = 3.
std::string pathOf(int i) {
    return "/home/someone/Documents/projects/folder" + std::to_string(i % 97) + "/file" + std::to_string(i) +
           ".txt";
}
std::string encryptedOf(int i) {
    return "dGhpcyBpcyBhbiBlbmNyeXB0ZWQgcGF0aCBvZiBhIGZpbGU=" + std::to_string(i);
}

// A fresh database file with the table, removed with its folder at the end.
class BenchFile {
public:
    // Creates the table over a connection of its own and closes it again, so the benchmarks open a
    // finished file.
    BenchFile() {
        // mkdtemp writes the final name into this buffer, so it must be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/corvane-bench-db-XXXXXX";
        folder = mkdtemp(pattern);
        file = folder / "bench.db";
        sqlite3* db = nullptr;
        sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
        sqlite3_exec(db, SCHEMA, nullptr, nullptr, nullptr);
        sqlite3_close(db);
    }
    ~BenchFile() { std::filesystem::remove_all(folder); }
    std::filesystem::path folder;
    std::filesystem::path file;
};

// The library calls a benchmark function repeatedly while it works out the iteration count, so the
// flag keeps the setup to one run per process.
void setUp() {
    static bool done = false;
    if (done)
        return;
    Settings::setDefaultSettings();
    DEBUG_LEVEL = 1;
    initSQLite();
    done = true;
}

// Opens without the create flag, so the file must exist already. SQLITE_OPEN_NOMUTEX means that
// the connection must not be used by two threads at once. The caller closes it.
sqlite3* openRaw(const std::filesystem::path& file) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_SHAREDCACHE,
                    nullptr);
    sqlite3_exec(db, "PRAGMA read_uncommitted=1; PRAGMA synchronous=FULL;", nullptr, nullptr, nullptr);
    return db;
}

// Prepares the statement once and reuses it for all rows. The explicit transaction matters:
// without it each insert would commit, and sync to the disk, on its own.
void insertRaw(sqlite3* db) {
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, INSERT, -1, &stmt, nullptr);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    for (int i = 0; i < ROWS; ++i) {
        std::string path = pathOf(i);
        std::string encrypted = encryptedOf(i);
        sqlite3_bind_text(stmt, 1, path.data(), static_cast<int>(path.size()), SQLITE_TRANSIENT);
        // Consecutive times, from the base for row 0 to the base plus 99,999 for the last; the
        // look-ups bind the same sum.
        sqlite3_bind_int64(stmt, 2, 129071737890420000LL + i);
        sqlite3_bind_text(stmt, 3, encrypted.data(), static_cast<int>(encrypted.size()), SQLITE_TRANSIENT);
        sqlite3_bind_int(stmt, 4, 0);
        sqlite3_bind_int64(stmt, 5, 0);
        sqlite3_bind_int64(stmt, 6, -1);
        sqlite3_bind_int(stmt, 7, 0);
        // A failed row would leave a batch with less work in it and a false rate, so the program
        // stops.
        if (sqlite3_step(stmt) != SQLITE_DONE)
            std::abort();
        // The result is not needed; the call is the counterpart of getChangeCount in
        // insertProject.
        sqlite3_changes(db);
        // A statement that has been stepped must be reset before new values can be bound to it.
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    // sqlite3_close refuses to close a connection that still has unfinalized statements.
    sqlite3_finalize(stmt);
}

// Does the same batch as insertRaw, but asks the session for the statement again for every row, so
// that fetching it is part of the measured cost.
void insertProject(Database& database) {
    DBSession session = database.getSession();
    // Prepared under its name only if the session does not have it yet.
    if (!session.hasPreparedStatement("1BENCH"))
        session.prepareStatement("1BENCH", INSERT);
    for (int i = 0; i < ROWS; ++i) {
        PreparedStatement insert = session.getPreparedStatement("1BENCH");
        insert.bindString(1, pathOf(i));
        insert.bindInt64(2, 129071737890420000LL + i);
        insert.bindString(3, encryptedOf(i));
        insert.bindInt(4, 0);
        insert.bindInt64(5, 0);
        insert.bindInt64(6, -1);
        insert.bindInt(7, 0);
        if (insert.executeQuery().getChangeCount() != 1)
            std::abort();
    }
}

void BM_InsertRaw(benchmark::State& state) {
    setUp();
    for (auto _ : state) {
        state.PauseTiming();
        // A fresh file per iteration, because the same rows would break the UNIQUE rule in a
        // filled table.
        BenchFile file;
        sqlite3* db = openRaw(file.file);
        state.ResumeTiming();
        insertRaw(db);
        state.PauseTiming();
        sqlite3_close(db);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * ROWS);
}

void BM_InsertDatabase(benchmark::State& state) {
    setUp();
    for (auto _ : state) {
        state.PauseTiming();
        BenchFile file;
        auto database = std::make_unique<Database>(new SQLiteDatabase(FilePath(file.file.string()), true),
                                                   MAIN_DATABASE_POOL_LIMITS);
        database->getSession().close(); // the connection is open before the clock runs, as for raw
        state.ResumeTiming();
        insertProject(*database);
        state.PauseTiming();
        // Destroyed here, with the clock stopped and before the file's folder is removed.
        database.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * ROWS);
}

// Look-ups by the indexed FILE column, each row read fully.
void BM_LookupRaw(benchmark::State& state) {
    setUp();
    BenchFile file;
    sqlite3* db = openRaw(file.file);
    // Fills the table before the loop, so the inserts are not timed.
    insertRaw(db);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, LOOKUP, -1, &stmt, nullptr);
    // Summing what is read gives the column reads a visible result, so the compiler cannot drop
    // them.
    int64_t found = 0;
    for (auto _ : state) {
        // One transaction around the batch saves starting and ending a read transaction for each
        // look-up.
        sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
        for (int i = 0; i < ROWS; ++i) {
            std::string path = pathOf(i);
            sqlite3_bind_text(stmt, 1, path.data(), static_cast<int>(path.size()), SQLITE_TRANSIENT);
            sqlite3_bind_int64(stmt, 2, 129071737890420000LL + i);
            while (sqlite3_step(stmt) == SQLITE_ROW) {
                found += sqlite3_column_int64(stmt, 0);
                // The text is fetched before its byte count, so that the count belongs to the
                // UTF-8 form. The pointer holds only until the next step or reset, hence the copy.
                const unsigned char* text = sqlite3_column_text(stmt, 1);
                std::string encrypted(reinterpret_cast<const char*>(text),
                                      static_cast<size_t>(sqlite3_column_bytes(stmt, 1)));
                found += static_cast<int64_t>(encrypted.size()) + sqlite3_column_int(stmt, 2);
            }
            sqlite3_reset(stmt);
            sqlite3_clear_bindings(stmt);
        }
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    }
    benchmark::DoNotOptimize(found);
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    state.SetItemsProcessed(state.iterations() * ROWS);
}

// The columns by number, or by name as most of the program reads them (each result set looks its
// names up on first use).
void lookupDatabase(benchmark::State& state, bool byName) {
    setUp();
    BenchFile file;
    // Declared after file, so it is destroyed before the folder is deleted.
    Database database(new SQLiteDatabase(FilePath(file.file.string()), true), MAIN_DATABASE_POOL_LIMITS);
    insertProject(database);
    int64_t found = 0;
    for (auto _ : state) {
        DBSession session = database.getSession();
        // The check allows for a later iteration getting a session that already has the statement.
        if (!session.hasPreparedStatement("2BENCH"))
            session.prepareStatement("2BENCH", LOOKUP);
        for (int i = 0; i < ROWS; ++i) {
            PreparedStatement lookup = session.getPreparedStatement("2BENCH");
            lookup.bindString(1, pathOf(i));
            lookup.bindInt64(2, 129071737890420000LL + i);
            ResultSet results = lookup.executeQuery();
            // An empty row marks the end of the results. Column numbers start at 1 here, so
            // getInt64(1) reads the ROWID that the raw interface has at column 0.
            for (Row row = results.nextRow(); !row.isEmpty(); row = results.nextRow())
                found +=
                    byName ? row.getInt64("rowid") +
                                 static_cast<int64_t>(row.getString("encryptedPath").size()) +
                                 row.getInt("BACKUPSTATUS")
                           : row.getInt64(1) + static_cast<int64_t>(row.getString(2).size()) + row.getInt(3);
        }
    }
    benchmark::DoNotOptimize(found);
    state.SetItemsProcessed(state.iterations() * ROWS);
}

void BM_LookupDatabase(benchmark::State& state) {
    lookupDatabase(state, false);
}

void BM_LookupDatabaseByName(benchmark::State& state) {
    lookupDatabase(state, true);
}

} // namespace

// MinTime repeats the batch until two seconds are measured. Without UseRealTime that time and the
// item rate are CPU time, so waiting for the disk shows only in the wall time column.
BENCHMARK(BM_InsertRaw)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_InsertDatabase)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_LookupRaw)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_LookupDatabase)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_LookupDatabaseByName)->Unit(benchmark::kMillisecond)->MinTime(2.0);
