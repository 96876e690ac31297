#include "database/SQLiteDatabase.h"

#include "platform/Conversions.h"
#include "platform/CurrentThread.h"
#include "platform/Logging.h"
#include "platform/Settings.h"
#include "platform/Thread.h"
#include "platform/Threads.h"
#include "platform/Timer.h"

#include <atomic>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <sqlite3.h>

namespace Velmora::Databases {

namespace {

std::atomic<uint32_t> busyGiveUpMs{BUSY_GIVE_UP_MS};

// What SQLite may hold over all the process's connections before their caches stop growing.
constexpr sqlite3_int64 SQLITE_SOFT_HEAP_LIMIT_BYTES = 64LL * 1024 * 1024;

// Every connection keeps up to its cache size of pages (a long scan's large cache alone is 40,000
// of them, 160 MB) and the database of a tree of a few hundred thousand files fills them: past
// the limit SQLite reuses the least recently used pages of a connection's cache instead of
// allocating more, so that the program's memory stops growing with the database. What a query
// answers is the same; only which pages stay in memory changes. Process-wide, set once.
void limitSQLiteHeap() {
    static std::once_flag once;
    std::call_once(once, [] { sqlite3_soft_heap_limit64(SQLITE_SOFT_HEAP_LIMIT_BYTES); });
}

bool isBusy(int result, bool sharedCache) {
    int primary = result & 0xff;
    return primary == SQLITE_BUSY || (sharedCache && primary == SQLITE_LOCKED);
}

// Whether waiting can clear a busy answer. A connection inside a transaction that holds only the
// read lock of the rollback journal and now wants to write waits for a writer that, to commit,
// waits for this very read lock to go: neither ever gets on while this transaction stays open,
// which is why SQLite does not call its own busy handler then. A read snapshot of the write-ahead
// log that is older than the last commit can never write either. The transaction must end (its
// work fails and is rolled back) so that the other goes on; every other busy answer clears once
// the other connection is done.
bool waitingCanClear(int result, sqlite3* db) {
    if (result == SQLITE_BUSY_SNAPSHOT)
        return false;
    return (result & 0xff) != SQLITE_BUSY || sqlite3_txn_state(db, nullptr) != SQLITE_TXN_READ;
}

// The pause between two attempts on a busy database: 0, 1 or 2 ms.
void busyPause() {
    Platform::sleepMs(static_cast<uint32_t>(std::rand() % 3));
}

bool equalsIgnoringCase(const std::string& a, const char* b) {
    size_t i = 0;
    for (; i < a.size() && b[i]; ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return i == a.size() && !b[i];
}

char asciiLower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Two texts of the same length, equal after lower-casing ASCII letters.
bool equalsIgnoringASCIICase(const std::string& a, const std::string& b) {
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i] && asciiLower(a[i]) != asciiLower(b[i]))
            return false;
    return true;
}

bool isOneOf(const std::string& text, std::initializer_list<const char*> values) {
    for (const char* value : values)
        if (equalsIgnoringCase(text, value))
            return true;
    return false;
}

// Runs a journal_mode pragma and returns the mode it answered, in lower case.
std::string answeredJournalMode(SQLiteConnection& connection, const std::string& sql) {
    std::unique_ptr<ResultSetInternal> results(connection.executeQuery(sql));
    std::string mode;
    {
        std::unique_ptr<RowInternal> row(results->nextRow());
        if (row)
            mode = row->getString(1);
    }
    results->close();
    for (char& c : mode)
        c = asciiLower(c);
    return mode;
}

// SQLite's hook after every commit that wrote to the log, in place of its own automatic
// checkpoint (which the hook replaces): the same threshold, and a note when the checkpoint could
// not run, so that the pool runs it once it is idle.
int onLoggedCommit(void* context, sqlite3* db, const char*, int pages) {
    auto* database = static_cast<SQLiteDatabase*>(context);
    database->noteLoggedCommit(pages);
    if (pages >= SQLiteDatabase::CHECKPOINT_PAGES)
        database->checkpoint(db);
    // The commit has happened whatever the checkpoint did.
    return SQLITE_OK;
}

} // namespace

bool isSynchronousMode(const std::string& text) {
    return isOneOf(text, {"OFF", "NORMAL", "FULL", "0", "1", "2"});
}
bool isTempStoreMode(const std::string& text) {
    return isOneOf(text, {"DEFAULT", "FILE", "MEMORY", "0", "1", "2"});
}

uint32_t getBusyGiveUpMs() {
    return busyGiveUpMs.load();
}
void setBusyGiveUpMs(uint32_t ms) {
    busyGiveUpMs.store(ms);
}

void initSQLite() {
    // The threading mode can only be chosen before the library starts; a library already started
    // (by an earlier database in the same process) keeps its mode, and every connection is opened
    // without SQLite's mutexes anyway.
    int configured = sqlite3_config(SQLITE_CONFIG_MULTITHREAD);
    if (configured != SQLITE_OK)
        LOG_DEBUG(3, "SQLite threading mode not changed, the library had started: " + itos(configured));
    sqlite3_initialize();
    if (DB_SHARED_CACHE_MODE && sqlite3_enable_shared_cache(1) != SQLITE_OK)
        THROW_EXCEPTION(Exception("Couldn't set shared cache mode"));
}

void shutdownSQLite() {
    LOG_DEBUG(4, "Shutting down sqlite...");
    sqlite3_release_memory(104857600);
    sqlite3_shutdown();
    LOG_DEBUG(4, "Done shutting down sqlite");
}

std::string sqliteErrorMessage(int code, sqlite3* db, const FilePath* path, const std::string& sql) {
    std::string message = "SQLite Exception: Function returned: " + itos(code) +
                          " DBFile: " + (path ? path->toUTF8() : std::string()) + " SQL: " + sql;
    if (db) {
        const char* text = sqlite3_errmsg(db);
        message += " SQLITE Error code: " + itos(sqlite3_errcode(db)) +
                   " SQLITE Error message: " + (text ? text : "null");
    }
    return message;
}

SQLiteException makeSQLiteException(int code, sqlite3* db, const FilePath* path, const std::string& sql) {
    return SQLiteException(sqliteErrorMessage(code, db, path, sql), code);
}

// --- SQLiteDatabase -----------------------------------------------------------------------------

SQLiteDatabase::SQLiteDatabase(FilePath path) : SQLiteDatabase(std::move(path), DB_SHARED_CACHE_MODE) {}

SQLiteDatabase::SQLiteDatabase(FilePath path, bool sharedCache)
    : path(std::move(path)), sharedCache(sharedCache) {}

ConnectionInternal* SQLiteDatabase::createConnection() {
    // Debian's library is built serialized (1); multi-thread (2) is chosen at start-up, and any
    // build with mutexes serves, since connections are opened without them.
    if (sqlite3_threadsafe() == 0)
        THROW_EXCEPTION(Exception("SQLite not compiled correctly"));
    // The cache mode is asked for per connection, so that a database without a shared cache
    // really has none, even in a process that switched the shared cache on for the others.
    int flags = (untrustedReadOnly ? SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW : SQLITE_OPEN_READWRITE) |
                SQLITE_OPEN_NOMUTEX | (sharedCache ? SQLITE_OPEN_SHAREDCACHE : SQLITE_OPEN_PRIVATECACHE);
    sqlite3* db = nullptr;
    int opened = sqlite3_open_v2(path.toUTF8().c_str(), &db, flags, nullptr);
    // After the open, which starts the library in the mode initSQLite chose.
    limitSQLiteHeap();
    if (opened == SQLITE_OK && untrustedReadOnly) {
        opened = sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
        if (opened == SQLITE_OK)
            opened = sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    }
    if (opened != SQLITE_OK) {
        SQLiteException failure = makeSQLiteException(opened, db, &path, "");
        sqlite3_close(db);
        THROW_EXCEPTION(failure);
    }
    auto connection = std::make_unique<SQLiteConnection>(db, this);
    connection->setReadUncommitted(true);
    if (untrustedReadOnly)
        return connection.release();
    if (isSynchronousMode(DB_SYNCHRONOUS)) {
        std::unique_ptr<ResultSetInternal> done(
            connection->executeQuery("PRAGMA synchronous=" + DB_SYNCHRONOUS));
        done->close();
    } else if (!DB_SYNCHRONOUS.empty()) {
        LOG_WARNING("DB_SYNCHRONOUS is not one of SQLite's synchronous modes - keeping SQLite's default");
    }
    if (isWriteAheadLogWanted()) {
        std::string mode;
        try {
            // A file already in the mode answers at once; the first connection of a file still
            // on its rollback journal changes the file.
            mode = answeredJournalMode(*connection, "PRAGMA journal_mode=WAL");
        } catch (DatabaseException& e) {
            LOG_WARNING_EX("Couldn't switch the database to its write-ahead log", e);
        }
        if (mode == "wal") {
            sqlite3_wal_hook(db, &onLoggedCommit, this);
            std::unique_ptr<ResultSetInternal> limit(
                connection->executeQuery("PRAGMA journal_size_limit=" + i64tos(LOG_SIZE_LIMIT)));
            limit->close();
            return connection.release();
        }
        logRefused.store(true);
        LOG_WARNING("The database keeps its rollback journal: the write-ahead log was refused (" + mode +
                    ")");
    }
    if (keepsJournalFile || usesWriteAheadLog) {
        // The mode is a connection's own; a connection that cannot change it keeps SQLite's. A
        // file left in the write-ahead log (by a start with a shared cache) goes back to the
        // rollback journal here, at the first connection.
        try {
            std::unique_ptr<ResultSetInternal> mode(connection->executeQuery("PRAGMA journal_mode=TRUNCATE"));
            mode->close();
        } catch (DatabaseException& e) {
            LOG_WARNING_EX("Couldn't set the journal mode - keeping SQLite's default", e);
        }
    }
    return connection.release();
}

void SQLiteDatabase::noteLoggedCommit(int pages) {
    loggedCommits.fetch_add(1);
    lastLogPages.store(pages);
    int peak = logPeakPages.load();
    while (pages > peak && !logPeakPages.compare_exchange_weak(peak, pages)) {
    }
}

bool SQLiteDatabase::checkpoint(sqlite3* db) {
    int logged = 0;
    int copied = 0;
    const int result = sqlite3_wal_checkpoint_v2(db, "main", SQLITE_CHECKPOINT_PASSIVE, &logged, &copied);
    const int primary = result & 0xff;
    if (result == SQLITE_OK && copied >= logged) {
        // Counted before the flags clear: a transaction waiting for them sees the count.
        if (logged > 0)
            completedCheckpoints.fetch_add(1);
        checkpointPending.store(false);
        checkpointLocked.store(false);
        return true;
    }
    // A transaction open on the shared cache (SQLITE_LOCKED), or a reader in another process that
    // still needs the log's older pages: left for the next commit or the pool's next idle moment.
    checkpointPending.store(true);
    checkpointLocked.store(primary == SQLITE_LOCKED);
    if (result != SQLITE_OK && primary != SQLITE_LOCKED && primary != SQLITE_BUSY)
        LOG_WARNING(sqliteErrorMessage(result, db, &path, "checkpoint"));
    return false;
}

std::string SQLiteDatabase::int64ToSQL(int64_t value) {
    return i64tos(value);
}

std::string SQLiteDatabase::getInfo() {
    return "SQLite info: file=" + path.toUTF8() +
           "SQLite Mem usage: " + i64tos(sqlite3_memory_used() / 1024) +
           " kb. SQLite Highwater mem usage: " + i64tos(sqlite3_memory_highwater(0) / 1024) + " KB.";
}

// --- SQLiteConnection ---------------------------------------------------------------------------

SQLiteConnection::SQLiteConnection(sqlite3* db, SQLiteDatabase* database) : db(db), database(database) {}

SQLiteConnection::~SQLiteConnection() {
    close();
}

sqlite3_stmt* SQLiteConnection::prepare(const std::string& sql) {
    if (!db)
        THROW_EXCEPTION(DatabaseException("Connection is closed"));
    if (sql.size() > static_cast<size_t>(INT_MAX))
        THROW_EXCEPTION(DatabaseException("SQL text too long"));
    Timer giveUp(getBusyGiveUpMs());
    sqlite3_stmt* stmt = nullptr;
    int result = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    while (isBusy(result, isSharedCache())) {
        if (giveUp.isDone()) {
            LOG_WARNING("Gave up trying to create a statement: " + sql);
            THROW_EXCEPTION(ThreadInterruptedException());
        }
        // A thread told to stop does not wait for the database any longer.
        Thread::checkInterrupted();
        busyPause();
        result = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    }
    if ((result & 0xff) == SQLITE_INTERRUPT) {
        LOG_WARNING("Caught SQLITE_INTERRUPT signal in statement " + sql);
        THROW_EXCEPTION(ThreadInterruptedException());
    }
    if (result != SQLITE_OK) {
        LOG_WARNING("Failed to prepare statement: " + sql);
        THROW_EXCEPTION(makeSQLiteException(result, db, &database->getPath(), sql));
    }
    if (!stmt)
        THROW_EXCEPTION(Exception("Assertion failed."));
    return stmt;
}

ResultSetInternal* SQLiteConnection::executeQuery(const std::string& sql) {
    sqlite3_stmt* stmt = prepare(sql);
    auto results = std::make_unique<SQLiteResultSet>(this, stmt, false);
    results->start();
    return results.release();
}

PreparedStatementInternal* SQLiteConnection::prepareStatement(const std::string& sql) {
    return new SQLitePreparedStatement(this, prepare(sql));
}

std::string SQLiteConnection::escapeString(const std::string& text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (char c : text) {
        escaped += c;
        if (c == '\'')
            escaped += '\'';
    }
    return escaped;
}

void SQLiteConnection::run(const std::string& sql) {
    std::unique_ptr<ResultSetInternal> done(executeQuery(sql));
    done->close();
}

void SQLiteConnection::runTransactionStatement(TransactionStatement which) {
    static const char* const TEXTS[TS_COUNT] = {"BEGIN", "BEGIN EXCLUSIVE", "BEGIN IMMEDIATE", "COMMIT",
                                                "ROLLBACK"};
    sqlite3_stmt*& stmt = transactionStatements[which];
    if (!stmt)
        stmt = prepare(TEXTS[which]);
    // Reset whatever the run gave: a failed COMMIT or a busy give-up leaves the statement ready
    // for the next run.
    struct ResetAfter {
        sqlite3_stmt* stmt;
        ~ResetAfter() { sqlite3_reset(stmt); }
    } resetAfter{stmt};
    SQLiteResultSet done(this, stmt, true);
    done.start();
}

void SQLiteConnection::begin(bool exclusive) {
    runTransactionStatement(isSharedCache() && exclusive ? TS_BEGIN_EXCLUSIVE : TS_BEGIN);
}

void SQLiteConnection::beginForWriting(bool exclusive) {
    if (isSharedCache())
        begin(exclusive);
    else
        runTransactionStatement(TS_BEGIN_IMMEDIATE);
}

void SQLiteConnection::commit() {
    runTransactionStatement(TS_COMMIT);
}

void SQLiteConnection::rollback() {
    runTransactionStatement(TS_ROLLBACK);
}

void SQLiteConnection::setReadUncommitted(bool on) {
    if (on == readUncommitted)
        return;
    if (isSharedCache())
        run(std::string("PRAGMA read_uncommitted=") + (on ? "1" : "0"));
    readUncommitted = on;
}

void SQLiteConnection::interrupt() {
    if (db)
        sqlite3_interrupt(db);
}

void SQLiteConnection::onPoolIdle() {
    if (db && database->isCheckpointPending())
        database->checkpoint(db);
}

void SQLiteConnection::close() {
    if (!db)
        return;
    for (sqlite3_stmt*& stmt : transactionStatements) {
        sqlite3_finalize(stmt);
        stmt = nullptr;
    }
    int closed = sqlite3_close(db);
    if (closed != SQLITE_OK) {
        LOG_WARNING("Error occurred while closing SQlite connetion: " + itos(closed));
        // Statements still open keep the handle: let SQLite close it once they are finalized.
        sqlite3_close_v2(db);
    }
    db = nullptr;
}

// --- SQLitePreparedStatement --------------------------------------------------------------------

SQLitePreparedStatement::SQLitePreparedStatement(SQLiteConnection* connection, sqlite3_stmt* stmt)
    : connection(connection), stmt(stmt), db(connection->getHandle()) {}

SQLitePreparedStatement::~SQLitePreparedStatement() {
    finalize();
}

void SQLitePreparedStatement::checkBind(int result) {
    if (result == SQLITE_OK)
        return;
    const char* sql = stmt ? sqlite3_sql(stmt) : nullptr;
    THROW_EXCEPTION(makeSQLiteException(result, db, &connection->getDatabase()->getPath(), sql ? sql : ""));
}

void SQLitePreparedStatement::bindInt(int index, int32_t value) {
    checkBind(sqlite3_bind_int(stmt, index, value));
}

void SQLitePreparedStatement::bindInt64(int index, int64_t value) {
    checkBind(sqlite3_bind_int64(stmt, index, value));
}

void SQLitePreparedStatement::bindString(int index, const std::string& value) {
    if (value.size() > static_cast<size_t>(INT_MAX))
        checkBind(SQLITE_TOOBIG);
    checkBind(sqlite3_bind_text(stmt, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT));
}

void SQLitePreparedStatement::bindTimeStamp(int index, TimeStamp value) {
    bindInt64(index, value.getTicks());
}

void SQLitePreparedStatement::reset() {
    if (!stmt)
        return;
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
}

void SQLitePreparedStatement::finalize() {
    if (!stmt)
        return;
    int finalized = sqlite3_finalize(stmt);
    if (finalized != SQLITE_OK)
        LOG_WARNING("Error occurred while finalising statement: " + itos(finalized));
    stmt = nullptr;
    db = nullptr;
}

ResultSetInternal* SQLitePreparedStatement::executeQuery() {
    if (!stmt)
        THROW_EXCEPTION(DatabaseException("Statement is finalized"));
    auto results = std::make_unique<SQLiteResultSet>(connection, stmt, true);
    results->start();
    return results.release();
}

// --- SQLiteResultSet ----------------------------------------------------------------------------

SQLiteResultSet::SQLiteResultSet(SQLiteConnection* connection, sqlite3_stmt* stmt,
                                 bool ownedByPreparedStatement)
    : stmt(stmt), db(connection->getHandle()), connection(connection),
      ownedByPreparedStatement(ownedByPreparedStatement), columnCount(sqlite3_column_count(stmt)) {}

SQLiteResultSet::~SQLiteResultSet() {
    close();
}

std::string SQLiteResultSet::statementSQL() const {
    const char* sql = stmt ? sqlite3_sql(stmt) : nullptr;
    return sql ? sql : "";
}

int SQLiteResultSet::step() {
    Timer giveUp(getBusyGiveUpMs());
    int result = sqlite3_step(stmt);
    const bool shared = connection->isSharedCache();
    while (isBusy(result, shared)) {
        if (!waitingCanClear(result, db)) {
            LOG_WARNING("A transaction that read the database can't write while another waits to: ending it");
            const std::string sql = statementSQL();
            SQLiteException failure =
                makeSQLiteException(result, db, &connection->getDatabase()->getPath(), sql);
            close();
            THROW_EXCEPTION(failure);
        }
        if (shared)
            sqlite3_reset(stmt);
        busyPause();
        if (giveUp.isDone()) {
            LOG_WARNING("Gave up trying to step through a query");
            close();
            THROW_EXCEPTION(ThreadInterruptedException());
        }
        if (Thread::isInterrupted(Platform::getCurrentThreadID())) {
            LOG_DEBUG(4, "Stopped waiting for a busy database: the thread was interrupted");
            close();
            THROW_EXCEPTION(ThreadInterruptedException());
        }
        result = sqlite3_step(stmt);
    }
    return result;
}

void SQLiteResultSet::start() {
    lastResult = step();
    if ((lastResult & 0xff) == SQLITE_INTERRUPT) {
        LOG_WARNING("Caught SQLITE_INTERRUPT signal");
        THROW_EXCEPTION(ThreadInterruptedException());
    }
    if (lastResult != SQLITE_ROW && lastResult != SQLITE_DONE)
        THROW_EXCEPTION(
            makeSQLiteException(lastResult, db, &connection->getDatabase()->getPath(), statementSQL()));
    firstRowPending = true;
}

int SQLiteResultSet::getChangeCount() {
    return db ? sqlite3_changes(db) : 0;
}

RowInternal* SQLiteResultSet::nextRow() {
    if (!stmt)
        THROW_EXCEPTION(DatabaseException("Result set is closed"));
    int result;
    if (firstRowPending) {
        firstRowPending = false;
        result = lastResult;
    } else {
        result = step();
    }
    if ((result & 0xff) == SQLITE_INTERRUPT) {
        LOG_WARNING("Caught SQLITE_INTERRUPT signal");
        THROW_EXCEPTION(ThreadInterruptedException());
    }
    if (result == SQLITE_DONE) {
        // A finished statement stays finished: SQLite would run it again on the next step.
        lastResult = SQLITE_DONE;
        firstRowPending = true;
        return nullptr;
    }
    if (result == SQLITE_ROW)
        return new SQLiteRow(this);
    THROW_EXCEPTION(makeSQLiteException(result, db, &connection->getDatabase()->getPath(), statementSQL()));
}

void SQLiteResultSet::close() {
    if (!stmt)
        return;
    if (!ownedByPreparedStatement) {
        int finalized = sqlite3_finalize(stmt);
        if (finalized != SQLITE_OK)
            LOG_WARNING("Error occurred while finalising statement: " + itos(finalized));
    }
    stmt = nullptr;
    db = nullptr;
}

int SQLiteResultSet::checkColumn(int column) {
    if (static_cast<unsigned>(column - 1) >= static_cast<unsigned>(columnCount))
        THROW_EXCEPTION(DatabaseException("Column out of range"));
    return column - 1;
}

int SQLiteResultSet::findColumn(const std::string& name) {
    if (!columnNamesRead) {
        columnNames.reserve(static_cast<size_t>(columnCount));
        for (int i = 0; i < columnCount; ++i) {
            const char* columnName = sqlite3_column_name(stmt, i);
            columnNames.emplace_back(columnName ? columnName : "");
        }
        columnNamesRead = true;
    }
    // The first column whose name matches, in one pass: an exact spelling further on must not win
    // over an earlier column that differs only in case. Comparing the lengths first keeps the
    // pass cheap, and ASCII folding keeps the locale out of which column a name finds.
    for (size_t i = 0; i < columnNames.size(); ++i)
        if (columnNames[i].size() == name.size() && equalsIgnoringASCIICase(columnNames[i], name))
            return static_cast<int>(i) + 1;
    THROW_EXCEPTION(DatabaseException("Cannot look up column name " + name));
}

// --- SQLiteRow ----------------------------------------------------------------------------------

SQLiteRow::SQLiteRow(SQLiteResultSet* resultSet) : resultSet(resultSet), stmt(resultSet->getStatement()) {}

int32_t SQLiteRow::getInt(const std::string& column) {
    return getInt(resultSet->findColumn(column));
}
int32_t SQLiteRow::getInt(int column) {
    return sqlite3_column_int(stmt, resultSet->checkColumn(column));
}
int64_t SQLiteRow::getInt64(const std::string& column) {
    return getInt64(resultSet->findColumn(column));
}
int64_t SQLiteRow::getInt64(int column) {
    return sqlite3_column_int64(stmt, resultSet->checkColumn(column));
}
std::string SQLiteRow::getString(const std::string& column) {
    return getString(resultSet->findColumn(column));
}

std::string SQLiteRow::getString(int column) {
    int index = resultSet->checkColumn(column);
    const unsigned char* text = sqlite3_column_text(stmt, index);
    if (!text)
        return std::string();
    return std::string(reinterpret_cast<const char*>(text),
                       static_cast<size_t>(sqlite3_column_bytes(stmt, index)));
}

TimeStamp SQLiteRow::getTimeStamp(const std::string& column) {
    return getTimeStamp(resultSet->findColumn(column));
}
TimeStamp SQLiteRow::getTimeStamp(int column) {
    return TimeStamp(getInt64(column));
}

} // namespace Velmora::Databases
