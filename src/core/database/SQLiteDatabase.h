#pragma once
// The SQLite back end: one SQLiteDatabase per database file (the local database, each disk
// location's index), its connections, prepared statements, result sets and rows.
//
// Threading: the library runs in its multi-thread mode (initSQLite configures it before the
// library starts) and every connection is opened without SQLite's own mutexes, so a connection
// and everything made from it is used by one thread at a time; the pool binds each connection to
// one thread. interrupt is the one operation another thread calls.
//
// In shared-cache mode (DB_SHARED_CACHE_MODE, read when the SQLiteDatabase is made) the
// connections of the process share one cache per file and read uncommitted data, so readers do not
// wait for writers; table locks give SQLITE_LOCKED. Between connections without a shared cache,
// file locks give SQLITE_BUSY. Both are waited out by polling (a sleep of 0 to 2 ms between
// attempts) for up to getBusyGiveUpMs() per prepare or step; then the work of the thread ends with
// ThreadInterruptedException, as it does for an interrupted statement.

#include "database/DatabaseInternal.h"
#include "platform/Exceptions.h"
#include "platform/FilePath.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace Velmora::Databases {

// Process-wide start of the library, once before the first database: multi-thread mode, then
// sqlite3_initialize, then (in shared-cache mode) the process-wide shared cache; Exception
// "Couldn't set shared cache mode" when SQLite refuses it.
void initSQLite();
// Process-wide stop, once after every connection is closed: releases up to 100 MiB of the
// library's memory and shuts it down.
void shutdownSQLite();

// The longest wait for a busy or locked database per prepare or step.
inline constexpr uint32_t BUSY_GIVE_UP_MS = 300000;
uint32_t getBusyGiveUpMs();
// Tests lower the limit to reach the give-up path in milliseconds.
void setBusyGiveUpMs(uint32_t ms);

// "SQLite Exception: Function returned: <code> DBFile: <path> SQL: <sql>", then, with a connection,
// " SQLITE Error code: <errcode> SQLITE Error message: <errmsg>"; the result code is the
// exception's OS error code.
std::string sqliteErrorMessage(int code, sqlite3* db, const FilePath* path, const std::string& sql);
SQLiteException makeSQLiteException(int code, sqlite3* db, const FilePath* path, const std::string& sql);

// Whether the text is one of SQLite's values for the synchronous mode (OFF, NORMAL, FULL, 0, 1,
// 2) or for the temporary store (DEFAULT, FILE, MEMORY, 0, 1, 2), in any case. Only such a value
// is ever written into a PRAGMA.
bool isSynchronousMode(const std::string& text);
bool isTempStoreMode(const std::string& text);

class SQLiteConnection;
class SQLiteResultSet;

class SQLiteDatabase : public DatabaseInternal {
public:
    // Shared-cache mode as DB_SHARED_CACHE_MODE says.
    explicit SQLiteDatabase(FilePath path);
    SQLiteDatabase(FilePath path, bool sharedCache);

    // Opens the file read-write, never creating it: a missing file is a SQLiteException.
    ConnectionInternal* createConnection() override;
    std::string int64ToSQL(int64_t value) override;
    void close() override {}
    // "SQLite info: file=<path>SQLite Mem usage: <kb> kb. SQLite Highwater mem usage: <kb> KB."
    std::string getInfo() override;

    const FilePath& getPath() const { return path; }
    bool isSharedCache() const { return sharedCache; }

    // Commits truncate the rollback journal instead of deleting it: the same safety, without
    // making and removing a file, and syncing its folder, at every commit. For the main database,
    // which a folder scan commits every 200 files; the empty journal file then stays beside the
    // database, which a database in a folder that is removed again (a location's index) must not
    // leave. Takes effect for connections made afterwards.
    void setKeepsJournalFile(bool keep) { keepsJournalFile = keep; }
    // The main database's journal: a write-ahead log ("-wal" and "-shm" beside the file), in
    // shared-cache mode only. A commit then writes its pages once to the log and syncs the log
    // alone (with synchronous FULL: one sync, where the rollback journal takes five), and readers
    // never wait for a writer. The mode is stored in the file, which no other version of the
    // file's format needs to read; a file whose log cannot be made keeps the truncated journal.
    //
    // Without a shared cache the file goes back to the truncated journal: there every connection
    // reads its own snapshot of the log, and a transaction that read before another connection
    // committed could then never write (SQLITE_BUSY_SNAPSHOT, which waiting cannot clear).
    //
    // The log is copied into the file (checkpointed) once it holds CHECKPOINT_PAGES pages, by a
    // committing connection, or by the last transaction of the pool to end (onPoolIdle): with a
    // shared cache a checkpoint can only run while no connection of it is inside a transaction.
    // After a checkpoint the next commit starts the log again from its beginning, and a log grown
    // beyond LOG_SIZE_LIMIT bytes is cut back then. Closing the last connection checkpoints the
    // log and removes it. Takes effect for connections made afterwards; set before the first.
    void setUsesWriteAheadLog(bool use) { usesWriteAheadLog = use; }
    static constexpr int CHECKPOINT_PAGES = 4000;
    static constexpr int64_t LOG_SIZE_LIMIT = 32 * 1024 * 1024;
    // Whether connections made now open the file with the write-ahead log.
    bool isWriteAheadLogWanted() const { return usesWriteAheadLog && sharedCache && !logRefused.load(); }
    // A log that has grown to OVERDUE_LOG_PAGES while its checkpoint waits makes each new
    // transaction of the pool wait (up to ConnectionPool::IDLE_WAIT_MS) for the open ones to end:
    // with transactions overlapping without a pause, the pool would otherwise never be idle and
    // the log would grow for as long as that lasts. Tests lower the limit.
    static constexpr int OVERDUE_LOG_PAGES = 4 * CHECKPOINT_PAGES;
    void setOverdueLogPages(int pages) { overdueLogPages.store(pages); }
    bool isIdleUpkeepOverdue() const override {
        return checkpointLocked.load() && lastLogPages.load() >= overdueLogPages.load();
    }
    // Commits that wrote pages to the log, counted since this object was made.
    uint64_t getLoggedCommitCount() const { return loggedCommits.load(); }
    // The most pages the log has held after a commit, and the number of checkpoints that copied
    // the whole log into the file.
    int getLogPeakPages() const { return logPeakPages.load(); }
    uint64_t getCompletedCheckpointCount() const { return completedCheckpoints.load(); }
    bool isCheckpointPending() const { return checkpointPending.load(); }
    // Called by the log's commit hook and by the pool's idle upkeep, on the connection's thread.
    void noteLoggedCommit(int pages);
    // A passive checkpoint on the connection: true when the whole log is in the file.
    bool checkpoint(sqlite3* db);

    // A file written by someone else (a disk location's index on a drive from another computer):
    // opened read-only and never through a link, in defensive mode (no writes to the schema or
    // the file's pages by SQL) and with the schema untrusted (no functions or views of the file's
    // schema run with side effects). Takes effect for connections made afterwards.
    void setUntrustedReadOnly(bool untrusted) { untrustedReadOnly = untrusted; }

private:
    FilePath path;
    bool sharedCache;
    bool keepsJournalFile = false;
    bool untrustedReadOnly = false;
    bool usesWriteAheadLog = false;
    // Set when the file refused the log: later connections do not ask again.
    std::atomic<bool> logRefused{false};
    std::atomic<bool> checkpointPending{false};
    // The last checkpoint could not run because a transaction of the shared cache was open (as
    // opposed to one that ran but left pages a reader of another process still needs: waiting
    // for the pool to be idle cannot help that one).
    std::atomic<bool> checkpointLocked{false};
    std::atomic<uint64_t> loggedCommits{0};
    std::atomic<int> logPeakPages{0};
    std::atomic<int> lastLogPages{0};
    std::atomic<int> overdueLogPages{OVERDUE_LOG_PAGES};
    std::atomic<uint64_t> completedCheckpoints{0};
};

class SQLiteConnection : public ConnectionInternal {
public:
    SQLiteConnection(sqlite3* db, SQLiteDatabase* database);
    ~SQLiteConnection() override;

    ResultSetInternal* executeQuery(const std::string& sql) override;
    PreparedStatementInternal* prepareStatement(const std::string& sql) override;
    std::string escapeString(const std::string& text) override;
    bool isValid() override { return true; }
    // In shared-cache mode "BEGIN EXCLUSIVE" or "BEGIN"; otherwise always "BEGIN".
    void begin(bool exclusive) override;
    // In shared-cache mode as begin. Otherwise "BEGIN IMMEDIATE": between connections without a
    // shared cache, two deferred transactions that both read and then both write wait for each
    // other for good (the one with the write lock cannot commit while the other holds its read
    // lock), which waiting out SQLITE_BUSY does not change; readers still read meanwhile.
    void beginForWriting(bool exclusive) override;
    void commit() override;
    void rollback() override;
    void setReadUncommitted(bool on) override;
    void interrupt() override;
    void close() override;
    // Runs the checkpoint the log is waiting for, now that no transaction of the pool is open.
    void onPoolIdle() override;

    sqlite3* getHandle() const { return db; }
    SQLiteDatabase* getDatabase() const { return database; }
    bool isSharedCache() const { return database->isSharedCache(); }
    bool isReadUncommitted() const { return readUncommitted; }

    // Prepares with the busy wait; the caller owns the statement.
    sqlite3_stmt* prepare(const std::string& sql);

private:
    void run(const std::string& sql);
    // The transaction statements are run by every transaction: prepared once for the connection,
    // not at each run, since in shared-cache mode preparing waits for the cache's mutex, which
    // every other connection's statements hold while they step.
    enum TransactionStatement { TS_BEGIN, TS_BEGIN_EXCLUSIVE, TS_BEGIN_IMMEDIATE, TS_COMMIT, TS_ROLLBACK, TS_COUNT };
    void runTransactionStatement(TransactionStatement which);

    sqlite3* db;
    SQLiteDatabase* database;
    bool readUncommitted = false;
    sqlite3_stmt* transactionStatements[TS_COUNT] = {};
};

class SQLitePreparedStatement : public PreparedStatementInternal {
public:
    SQLitePreparedStatement(SQLiteConnection* connection, sqlite3_stmt* stmt);
    ~SQLitePreparedStatement() override;

    void bindInt(int index, int32_t value) override;
    void bindInt64(int index, int64_t value) override;
    void bindString(int index, const std::string& value) override;
    void bindTimeStamp(int index, TimeStamp value) override;
    void reset() override;
    void finalize() override;
    ResultSetInternal* executeQuery() override;

private:
    void checkBind(int result);

    SQLiteConnection* connection;
    sqlite3_stmt* stmt;
    sqlite3* db;
};

class SQLiteResultSet : public ResultSetInternal {
public:
    // Steps once at once: a statement returning no rows has run when this returns.
    SQLiteResultSet(SQLiteConnection* connection, sqlite3_stmt* stmt, bool ownedByPreparedStatement);
    ~SQLiteResultSet() override;

    int getChangeCount() override;
    RowInternal* nextRow() override;
    void close() override;

    // 1-based column number to SQLite's; DatabaseException "Column out of range".
    int checkColumn(int column);
    // DatabaseException "Cannot look up column name " + name.
    int findColumn(const std::string& name);
    sqlite3_stmt* getStatement() const { return stmt; }

    // The first step, made right after construction (a constructor that threw would leave the
    // statement to nobody).
    void start();

private:
    int step();
    std::string statementSQL() const;

    sqlite3_stmt* stmt;
    sqlite3* db;
    SQLiteConnection* connection;
    bool ownedByPreparedStatement;
    int lastResult = 0;
    bool firstRowPending = false;
    bool columnNamesRead = false;
    std::vector<std::string> columnNames;
    int columnCount = 0;
};

class SQLiteRow : public RowInternal {
public:
    explicit SQLiteRow(SQLiteResultSet* resultSet);

    int32_t getInt(const std::string& column) override;
    int32_t getInt(int column) override;
    int64_t getInt64(const std::string& column) override;
    int64_t getInt64(int column) override;
    std::string getString(const std::string& column) override;
    std::string getString(int column) override;
    TimeStamp getTimeStamp(const std::string& column) override;
    TimeStamp getTimeStamp(int column) override;
    void close() override {}

private:
    SQLiteResultSet* resultSet;
    sqlite3_stmt* stmt;
};

} // namespace Velmora::Databases
