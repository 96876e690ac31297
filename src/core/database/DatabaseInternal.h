#pragma once
// The five interfaces a database back end implements (SQLiteDatabase.h is the one back end). The
// core reaches a back end through nothing else; callers never see these types directly but through
// the handles of DBSession.h.
//
// Ownership: a Database owns its DatabaseInternal and its ConnectionPool; the pool owns its
// connections; a connection owns the statements cached under keys; a ResultSet handle owns its
// ResultSetInternal and a Row handle its RowInternal.
//
// Column indices are 1-based. A getter by name finds the column's index without regard to case and
// then reads by index. Statement failures are DatabaseException (or derived from it); a statement
// that was interrupted, or waited too long for a busy database, raises ThreadInterruptedException.

#include "platform/TimeStamp.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <string>

namespace Velmora::Databases {

class PreparedStatement;
class ResultSetInternal;
class RowInternal;

// One compiled statement with `?` parameters, owned by the cache of the connection that made it.
class PreparedStatementInternal {
public:
    virtual ~PreparedStatementInternal() = default;
    virtual void bindInt(int index, int32_t value) = 0;
    virtual void bindInt64(int index, int64_t value) = 0;
    // The back end copies the bytes (NUL bytes included).
    virtual void bindString(int index, const std::string& value) = 0;
    virtual void bindTimeStamp(int index, TimeStamp value) = 0;
    // Ready to run again, with every bound value cleared.
    virtual void reset() = 0;
    // Releases the compiled statement; only deletion may follow.
    virtual void finalize() = 0;
    // Runs with the bound values; the result set leaves the statement alive when it is closed.
    virtual ResultSetInternal* executeQuery() = 0;
};

class ResultSetInternal {
public:
    virtual ~ResultSetInternal() = default;
    // Rows inserted, changed or deleted by the statement.
    virtual int getChangeCount() = 0;
    // The next row, owned by the caller, or null after the last.
    virtual RowInternal* nextRow() = 0;
    // Releases the statement unless it belongs to a prepared statement; once, before deletion.
    virtual void close() = 0;
};

// A view of the current row of its result set, valid until the next nextRow or the close.
class RowInternal {
public:
    virtual ~RowInternal() = default;
    virtual int32_t getInt(const std::string& column) = 0;
    virtual int32_t getInt(int column) = 0;
    virtual int64_t getInt64(const std::string& column) = 0;
    virtual int64_t getInt64(int column) = 0;
    virtual std::string getString(const std::string& column) = 0;
    virtual std::string getString(int column) = 0;
    virtual TimeStamp getTimeStamp(const std::string& column) = 0;
    virtual TimeStamp getTimeStamp(int column) = 0;
    virtual void close() = 0;
};

// One open connection, used by one thread at a time; only interrupt may come from another thread.
// Its data part is the cache of named statements: a key names one SQL text for the life of the
// connection, and the cache is touched only by the thread holding the connection (or by the pool
// once the connection is free).
class ConnectionInternal {
public:
    ConnectionInternal() = default;
    ConnectionInternal(const ConnectionInternal&) = delete;
    ConnectionInternal& operator=(const ConnectionInternal&) = delete;
    // Deleting a connection whose cache still holds statements finalizes them first.
    virtual ~ConnectionInternal();

    // Runs one SQL text; the result set is owned by the caller and already positioned, so that a
    // statement returning no rows has run and its change count is known.
    virtual ResultSetInternal* executeQuery(const std::string& sql) = 0;
    virtual PreparedStatementInternal* prepareStatement(const std::string& sql) = 0;
    // Every single quote doubled; no quotes added around the text.
    virtual std::string escapeString(const std::string& text) = 0;
    virtual bool isValid() = 0;
    // exclusive asks for the write lock at once.
    virtual void begin(bool exclusive) = 0;
    // Begins a transaction that will write: a back end whose deferred transactions could each
    // hold a read lock while waiting for the other's takes the write lock here. By default begin.
    virtual void beginForWriting(bool exclusive) { begin(exclusive); }
    virtual void commit() = 0;
    virtual void rollback() = 0;
    virtual void setReadUncommitted(bool on) = 0;
    // Makes the statement now running on this connection, on whatever thread, stop soon.
    virtual void interrupt() = 0;
    virtual void close() = 0;
    // Called by the pool on the connection whose transaction has just ended when no other
    // transaction of the pool is open: upkeep that cannot run beside one (a back end's checkpoint).
    // Never throws; a failure only leaves the upkeep for the next time.
    virtual void onPoolIdle() {}

    // The named-statement cache. Preparing under a key already present finalizes and deletes the
    // old statement first: a handle that still refers to it must no longer be used.
    PreparedStatement prepareNamedStatement(const std::string& key, const std::string& sql);
    bool hasPreparedStatement(const std::string& key) const;
    bool getPreparedStatement(const std::string& key, PreparedStatement& out) const;
    // The statement cached under the key, or null.
    PreparedStatementInternal* findPreparedStatement(const std::string& key) const;
    // Safe to read from any thread (the usage line reads it while the owner works).
    uint32_t getPreparedStatementCount() const { return statementCount.load(std::memory_order_relaxed); }
    // Finalizes and deletes every cached statement, then closes the connection.
    void closeConnection();

private:
    void clearStatementCache();

    std::map<std::string, PreparedStatementInternal*> statements;
    std::atomic<uint32_t> statementCount{0};
};

// One database file.
class DatabaseInternal {
public:
    virtual ~DatabaseInternal() = default;
    // A new open connection, ready for statements; the caller owns it.
    virtual ConnectionInternal* createConnection() = 0;
    virtual std::string int64ToSQL(int64_t value) = 0;
    // Once, after the pool's shutdown, even when connections stayed lent.
    virtual void close() = 0;
    // One line about the back end, appended to the usage line.
    virtual std::string getInfo() = 0;
    // Whether upkeep that needs the pool idle (onPoolIdle) has waited so long that a new
    // transaction should first give the open ones a moment to end.
    virtual bool isIdleUpkeepOverdue() const { return false; }
};

} // namespace Velmora::Databases
