#pragma once
// Databases::Database: one database file, with its back end and its pool of connections. Every
// caller works through the thread's session or transaction scope (DBSession.h); there is one
// Database per file, so transactions are per thread and per Database.
//
// The main database is built by the start-up code with the pool limits {min 0, hard 30, soft 1,
// acquire 10000 ms, idle 30000 ms, test age 0}; other files (a disk location's index) get a
// Database of their own with limits of their caller's choice.

#include "database/ConnectionPool.h"
#include "database/DBSession.h"
#include "database/DatabaseInternal.h"
#include "runtime/Pool.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace Velmora {
class WorkManager;
}

namespace Velmora::Databases {

// The pool limits of the main database.
inline constexpr PoolLimits MAIN_DATABASE_POOL_LIMITS{0, 30, 1, 10000, 30000, 0};

// One connection outside the pool, owned by the holder: never lent to a transaction and begins
// none. Released (statements finalized, connection closed) by releaseConnection or the holder's
// destruction.
class ConnectionHolder {
public:
    ConnectionHolder() = default;
    explicit ConnectionHolder(ConnectionInternal* connection) : connection(connection) {}
    ConnectionHolder(ConnectionHolder&& other) noexcept = default;
    ConnectionHolder& operator=(ConnectionHolder&& other) noexcept;
    ~ConnectionHolder();

    bool isEmpty() const { return connection == nullptr; }
    ConnectionInternal* get() const { return connection.get(); }
    void release();

private:
    std::unique_ptr<ConnectionInternal> connection;
};

// Runs one SQL text on the held connection; InvalidArgException on an empty holder.
ResultSet executeOnConnection(ConnectionHolder& holder, const std::string& sql);
// Releases the held connection; an empty holder is left alone.
void releaseConnection(ConnectionHolder& holder);

class Database {
public:
    // Takes the back end. PoolException when the limits are inconsistent.
    Database(DatabaseInternal* backEnd, PoolLimits limits);
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;
    // Stops the upkeep, closes, deletes the back end and the pool.
    virtual ~Database();

    // Joins or opens the calling thread's ordinary transaction. DatabaseException "DB is closed"
    // after close.
    DBSession getSession();
    // Joins or opens the calling thread's transaction; exclusive matters only when it opens one.
    // A transaction it opens will write: it takes the back end's write lock as it begins
    // (ConnectionInternal::beginForWriting). DatabaseException "DB is closed" after close.
    TransactionScope beginTransaction(bool exclusive);
    // Queues the hook (ownership passes) on the calling thread's transaction, or runs it at once
    // when the thread has none.
    void addPostCommitHook(PostCommitHook* hook);
    bool isInTransaction();
    // Every pooled connection runs "PRAGMA cache_size=" pages at its next transaction.
    void setCachePages(int32_t pages);
    // Marks the calling thread's open transaction to roll back at its outermost close.
    void setRollbackOnly();
    // The value as an SQL literal.
    std::string int64ToSQL(int64_t value);

    // Hands the pool's upkeep to recurring work (60000 ms at the main database).
    void startBackgroundTesting(WorkManager* manager, uint32_t periodMs);
    // Once: shuts the pool down (interrupting statements of connections still lent after the
    // first wait), marks the Database closed and closes the back end.
    void close();
    bool isClosed() const { return closed.load(); }
    // "<connections> connections. <transactions> transactions. <statements> prepared statements."
    // followed by the back end's line.
    std::string getUsageInfo();
    // A connection outside the pool.
    ConnectionHolder createConnection();

    ConnectionPool& getPool() { return *pool; }

private:
    void checkOpen() const;

    std::unique_ptr<DatabaseInternal> backEnd;
    std::unique_ptr<ConnectionPool> pool;
    std::atomic<bool> closed{false};
    std::atomic<bool> closeDone{false};
};

} // namespace Velmora::Databases
