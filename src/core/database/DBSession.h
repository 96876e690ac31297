#pragma once
// The handles through which every caller works on a database: a TransactionScope or a DBSession
// stands for the calling thread's one transaction on a Database; PreparedStatement, ResultSet and
// Row read and write through it.
//
// The model:
// - A thread never sees a connection. It asks the Database for a session or a scope; both join the
//   thread's open transaction on that Database, opening it first when the thread has none.
// - Sessions and scopes nest. Only the outermost one begins the transaction and only closing the
//   outermost one ends it.
// - The transaction commits when its outermost scope closes, also when an exception unwinds it.
//   It rolls back only when Database::setRollbackOnly marked it before that. All-or-nothing work
//   therefore takes its session before the guarded block and, in the block's failure handler,
//   calls setRollbackOnly and rethrows.
// - An explicit close() of the outermost scope whose COMMIT (or ROLLBACK) fails throws that
//   failure; the destructor, which cannot throw, logs it as an error. Either way the connection
//   is rolled back and returned to the pool (or destroyed when even that fails), and the hooks
//   queued on the transaction are dropped without running.
// - Post-commit hooks (Database::addPostCommitHook) run on the committing thread, in the order
//   added, once each, after the connection is back in the pool.
//
// Handles belong to the thread that obtained them and are never passed to another thread. The
// calling order is: obtain a session or scope; run statements and read their rows, each Row and
// ResultSet closed or destroyed before the next use of the same prepared statement; destroy the
// handles in reverse order, the scope last.
//
// Values from outside reach SQL as bound parameters of a prepared statement. A prepared statement
// is cached on the connection under a short key; callers prepare a family of keys once per
// connection (when hasPreparedStatement of its first key is false) and then take each statement
// with getPreparedStatement for every use.

#include "database/DatabaseInternal.h"
#include "platform/TimeStamp.h"

#include <cstdint>
#include <memory>
#include <string>

namespace Velmora::Databases {

class ConnectionPool;
class Database;

// A side effect deferred until the transaction that queued it has committed.
class PostCommitHook {
public:
    virtual ~PostCommitHook() = default;
    virtual void postCommit() = 0;
};

// One level of the calling thread's transaction. Move-only: the source of a move becomes empty.
class TransactionScope {
public:
    TransactionScope() = default;
    explicit TransactionScope(ConnectionPool* pool) : pool(pool) {}
    TransactionScope(TransactionScope&& other) noexcept;
    TransactionScope& operator=(TransactionScope&& other);
    TransactionScope(const TransactionScope&) = delete;
    TransactionScope& operator=(const TransactionScope&) = delete;
    // Closes; a failure is logged, never thrown.
    virtual ~TransactionScope();

    // Leaves one level; the outermost level commits or rolls back. Safe to call more than once.
    // A failing COMMIT or ROLLBACK, and the back end's ThreadInterruptedException, reach the
    // caller; other failures while leaving (a hook that throws) are logged as warnings.
    void close();
    bool isEmpty() const { return pool == nullptr; }

private:
    void closeQuietly() noexcept;

    ConnectionPool* pool = nullptr;
};

// A Row: one result row, or the empty row that marks the end. Move-only; owns its RowInternal.
// Valid until the next nextRow of its result set or the result set's close.
class Row {
public:
    Row() = default;
    explicit Row(RowInternal* row) : row(row) {}
    Row(Row&& other) noexcept = default;
    Row& operator=(Row&& other) noexcept;
    virtual ~Row();

    bool isEmpty() const { return row == nullptr; }
    // By name (matched without regard to case) or by 1-based column number. An SQL NULL reads as
    // 0, or as the empty text.
    int32_t getInt(const std::string& column) const;
    int32_t getInt(int column) const;
    int64_t getInt64(const std::string& column) const;
    int64_t getInt64(int column) const;
    std::string getString(const std::string& column) const;
    std::string getString(int column) const;
    TimeStamp getTimeStamp(const std::string& column) const;
    TimeStamp getTimeStamp(int column) const;
    void close();

private:
    RowInternal& checked() const;

    std::unique_ptr<RowInternal> row;
};

// For callers that hold a row by reference.
std::string getRowString(const Row& row, int column);

// The results of one statement. Move-only; owns its ResultSetInternal.
class ResultSet {
public:
    ResultSet() = default;
    explicit ResultSet(ResultSetInternal* results) : results(results) {}
    ResultSet(ResultSet&& other) noexcept = default;
    ResultSet& operator=(ResultSet&& other) noexcept;
    virtual ~ResultSet();

    // The next row, or an empty Row after the last one.
    Row nextRow();
    // The rows the statement inserted, changed or deleted.
    int getChangeCount();
    void close();
    bool isEmpty() const { return results == nullptr; }

private:
    std::unique_ptr<ResultSetInternal> results;
};

// A statement cached on the session's connection. Does not own it: copies may exist, and the
// destruction of each one resets the statement (its state and its bound values) for the next use.
// Keep the handle alive while its ResultSet is read: the reset of a destroyed handle restarts
// the statement.
class PreparedStatement {
public:
    PreparedStatement() = default;
    explicit PreparedStatement(PreparedStatementInternal* statement) : statement(statement) {}
    PreparedStatement(const PreparedStatement& other) = default;
    PreparedStatement& operator=(const PreparedStatement& other);
    virtual ~PreparedStatement();

    // The index is 1-based and counts the `?` marks of the SQL.
    void bindInt(int index, int32_t value);
    void bindInt64(int index, int64_t value);
    void bindString(int index, const std::string& value);
    void bindTimeStamp(int index, TimeStamp value);
    // Runs the statement with its bound values; closing the result leaves the statement cached.
    ResultSet executeQuery();
    bool isEmpty() const { return statement == nullptr; }

private:
    PreparedStatementInternal& checked() const;

    PreparedStatementInternal* statement = nullptr;
};

// The calling thread's transaction on a Database, with its connection. Move-only. Destroying or
// closing the session closes its scope.
class DBSession {
public:
    DBSession() = default;
    DBSession(ConnectionInternal* connection, TransactionScope scope, Database* database)
        : connection(connection), scope(std::move(scope)), database(database) {}
    DBSession(DBSession&& other) noexcept;
    DBSession& operator=(DBSession&& other);
    DBSession(const DBSession&) = delete;
    DBSession& operator=(const DBSession&) = delete;
    virtual ~DBSession() = default;

    // Runs one SQL text. A statement that changes rows has run when this returns; its result set's
    // change count tells how many.
    ResultSet executeQuery(const std::string& sql);
    // The text made safe inside a single-quoted SQL literal: every single quote doubled.
    std::string escapeString(const std::string& text);
    // Prepares the SQL on the session's connection and caches it under the key, replacing (and
    // finalizing) a statement cached under the same key before.
    PreparedStatement prepareStatement(const std::string& key, const std::string& sql);
    bool hasPreparedStatement(const std::string& key);
    // InvalidArgException "PS not exists" for a key with no cached statement.
    PreparedStatement getPreparedStatement(const std::string& key);
    // The cached statement under the key, prepared from the SQL first when the connection has none.
    PreparedStatement getOrPrepareStatement(const std::string& key, const std::string& sql);

    // Closes the session's scope (see TransactionScope::close).
    void close();
    bool isEmpty() const { return connection == nullptr; }
    Database* getDatabase() const { return database; }

private:
    ConnectionInternal& checked() const;

    ConnectionInternal* connection = nullptr;
    TransactionScope scope;
    Database* database = nullptr;
};

} // namespace Velmora::Databases
