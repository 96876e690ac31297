#pragma once
// The pool of a Database's connections and the per-thread transaction registry above it.
//
// The pool lends the back end's connections to thread transactions over the program's generic
// object pool: a connection is created when a transaction finds none free (within the hard
// limit), returned at the transaction's end with its statement cache, and closed by the upkeep
// once idle above the soft limit. Each thread has at most one open transaction per Database; its
// registry entry holds the lent connection, the nesting depth and the commit flag, and its hook
// queue holds the post-commit hooks in the order added.
//
// Locking: the pool's item lock (the generic pool's) guards the connections; the registry mutex
// guards the registry and the hook queues and is held only for short map operations. When both
// are held, the registry mutex was taken first. BEGIN, COMMIT, ROLLBACK, statements and queued
// hooks run outside both; a hook added while no transaction is open runs at once, under the
// registry mutex (which is re-entrant, so that such a hook may use the database).

#include "database/DBSession.h"
#include "database/DatabaseInternal.h"
#include "platform/Mutex.h"
#include "runtime/Pool.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace Velmora::Databases {

class Database;

struct ThreadTransaction {
    ConnectionInternal* connection = nullptr; // lent to this transaction until it ends
    uint32_t depth = 1;                       // open scopes of the thread on this database
    bool commit = true;                       // cleared by setRollbackOnly
};

class ConnectionPool : public Pool<ConnectionInternal> {
public:
    // How long shutdown waits, twice, for lent connections to come back.
    static constexpr uint32_t SHUTDOWN_WAIT_MS = 3000;
    // The longest a new transaction waits for the open ones to end when the back end's idle
    // upkeep is overdue. Bounded, so that a thread whose transaction waits for this one to get
    // ahead costs this delay and no more.
    static constexpr uint32_t IDLE_WAIT_MS = 200;

    // The back end stays the caller's (the Database's).
    ConnectionPool(DatabaseInternal* backEnd, Database* database, PoolLimits limits);
    ~ConnectionPool() override;

    // Joins or opens the calling thread's transaction. The flags matter only when it opens one:
    // a joining call keeps the mode the transaction was opened with. forWriting opens it through
    // the back end's beginForWriting.
    TransactionScope beginTransaction(bool exclusive, bool forWriting = false);
    // The connection of the calling thread's open transaction, or null.
    ConnectionInternal* getCurrentThreadConnection();
    // Leaves one level of the calling thread's transaction; the last level finishes it. Throws
    // what a failing COMMIT or ROLLBACK throws.
    void endCurrentThreadTransaction();

    void addPostCommitHook(PostCommitHook* hook);
    bool isInTransaction();
    void setRollbackOnly();
    // Nesting depth of the calling thread's transaction; 0 when it has none.
    uint32_t getCurrentThreadDepth();
    uint32_t getTransactionCount();
    // Statements cached over all pooled connections.
    uint32_t getPreparedStatementCount() const;
    // Lets tests change the idle wait.
    void setIdleWaitMs(uint32_t ms) { idleWaitMs.store(ms); }
    // How many new transactions have waited for the pool to be idle.
    uint64_t getIdleWaitCount() const { return idleWaits.load(); }

    // Removes every connection, waiting for lent ones; interrupts the statements of those still
    // lent after the first wait.
    void shutdown();
    // Lets tests shorten shutdown's two waits.
    void setShutdownWaitMs(uint32_t ms) { shutdownWaitMs = ms; }
    Database* getDatabase() const { return database; }
    // The page-cache size every connection takes at its next transaction ("PRAGMA cache_size");
    // 0 leaves each connection as it was opened.
    void setCachePages(int32_t pages) { wantedCachePages.store(pages); }

protected:
    ConnectionInternal* createItem() override;
    bool testItem(ConnectionInternal* connection) override;
    void destroyItem(ConnectionInternal* connection) override;

private:
    void finishTransaction(ConnectionInternal* connection, bool commit, uint32_t threadId);
    void waitForIdleIfOverdue();
    void applyCachePages(ConnectionInternal* connection);
    void runHooks(std::vector<PostCommitHook*> hooks);
    std::vector<PostCommitHook*> takeHooks(uint32_t threadId);
    static void dropHooks(std::vector<PostCommitHook*> hooks, const char* why);

    DatabaseInternal* backEnd;
    Database* database;
    Mutex registryMutex;
    std::map<uint32_t, ThreadTransaction> registry;
    std::map<uint32_t, std::vector<PostCommitHook*>> hookQueues;
    // Connections lent to transactions: the generic pool forgets a lent connection once shutdown
    // removes it, so shutdown waits for, and interrupts, the connections of this set.
    std::set<ConnectionInternal*> lent;
    std::atomic<int32_t> wantedCachePages{0};
    // The size each connection last took. cacheMutex is taken alone, or under the pool's item lock
    // when a connection is destroyed, and nothing is taken under it.
    Mutex cacheMutex;
    std::map<ConnectionInternal*, int32_t> appliedCachePages;
    uint32_t shutdownWaitMs = SHUTDOWN_WAIT_MS;
    std::atomic<uint64_t> idleWaits{0};
    std::atomic<uint32_t> idleWaitMs{IDLE_WAIT_MS};
};

} // namespace Velmora::Databases
