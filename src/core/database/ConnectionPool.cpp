#include "database/ConnectionPool.h"

#include "platform/CurrentThread.h"
#include "platform/Exceptions.h"
#include "platform/Logging.h"
#include "platform/Thread.h"
#include "platform/Timer.h"

#include <memory>

namespace Velmora::Databases {

ConnectionPool::ConnectionPool(DatabaseInternal* backEnd, Database* database, PoolLimits limits)
    : Pool<ConnectionInternal>(limits), backEnd(backEnd), database(database) {}

ConnectionPool::~ConnectionPool() {
    stopBackgroundTesting();
    removeAllItems(-1);
    FunctionMutexLock lock(registryMutex);
    for (auto& [thread, hooks] : hookQueues)
        for (PostCommitHook* hook : hooks)
            delete hook;
    hookQueues.clear();
}

ConnectionInternal* ConnectionPool::createItem() {
    return backEnd->createConnection();
}

bool ConnectionPool::testItem(ConnectionInternal* connection) {
    return connection->isValid();
}

void ConnectionPool::destroyItem(ConnectionInternal* connection) {
    {
        FunctionMutexLock lock(cacheMutex);
        appliedCachePages.erase(connection);
    }
    std::unique_ptr<ConnectionInternal> owned(connection);
    owned->closeConnection();
}

void ConnectionPool::applyCachePages(ConnectionInternal* connection) {
    const int32_t wanted = wantedCachePages.load();
    if (wanted == 0)
        return;
    {
        FunctionMutexLock lock(cacheMutex);
        auto applied = appliedCachePages.find(connection);
        if (applied != appliedCachePages.end() && applied->second == wanted)
            return;
    }
    delete connection->executeQuery("PRAGMA cache_size=" + std::to_string(wanted));
    FunctionMutexLock lock(cacheMutex);
    appliedCachePages[connection] = wanted;
}

TransactionScope ConnectionPool::beginTransaction(bool exclusive, bool forWriting) {
    const uint32_t thread = Platform::getCurrentThreadID();
    {
        FunctionMutexLock lock(registryMutex);
        auto open = registry.find(thread);
        if (open != registry.end()) {
            ++open->second.depth;
            return TransactionScope(this);
        }
    }
    waitForIdleIfOverdue();
    ConnectionInternal* connection = checkout();
    if (!connection)
        THROW_EXCEPTION(Exception("Assertion failed."));
    {
        FunctionMutexLock lock(registryMutex);
        lent.insert(connection);
    }
    try {
        applyCachePages(connection);
        if (forWriting)
            connection->beginForWriting(exclusive);
        else
            connection->begin(exclusive);
    } catch (...) {
        {
            FunctionMutexLock lock(registryMutex);
            lent.erase(connection);
        }
        checkin(connection);
        throw;
    }
    FunctionMutexLock lock(registryMutex);
    registry[thread] = ThreadTransaction{connection, 1, true};
    return TransactionScope(this);
}

// Before the calling thread opens a transaction (it has none): while the back end's upkeep is
// overdue, lets the open transactions end first, so that the last of them runs it, and goes on
// once it has run (or the wait is over).
void ConnectionPool::waitForIdleIfOverdue() {
    if (!backEnd->isIdleUpkeepOverdue())
        return;
    idleWaits.fetch_add(1);
    Timer wait(idleWaitMs.load());
    while (backEnd->isIdleUpkeepOverdue() && !wait.isDone())
        Platform::sleepMs(1);
}

ConnectionInternal* ConnectionPool::getCurrentThreadConnection() {
    FunctionMutexLock lock(registryMutex);
    auto open = registry.find(Platform::getCurrentThreadID());
    return open == registry.end() ? nullptr : open->second.connection;
}

void ConnectionPool::endCurrentThreadTransaction() {
    const uint32_t thread = Platform::getCurrentThreadID();
    ConnectionInternal* connection;
    bool commit;
    {
        FunctionMutexLock lock(registryMutex);
        auto open = registry.find(thread);
        if (open == registry.end()) {
            LOG_WARNING("Expected to find DB tx for current thread");
            return;
        }
        if (open->second.depth == 0) {
            LOG_WARNING("Expected DB increment to be non zero");
            return;
        }
        if (open->second.depth > 1) {
            --open->second.depth;
            return;
        }
        connection = open->second.connection;
        commit = open->second.commit;
        registry.erase(open);
    }
    finishTransaction(connection, commit, thread);
}

// Ends the transaction on its connection and gives the connection back. A COMMIT or ROLLBACK that
// fails leaves the transaction in an unknown state: the connection is rolled back and returned, or
// destroyed when even the rollback fails, the hooks are dropped, and the failure goes on to the
// closer.
void ConnectionPool::finishTransaction(ConnectionInternal* connection, bool commit, uint32_t thread) {
    try {
        if (commit)
            connection->commit();
        else
            connection->rollback();
    } catch (...) {
        bool rolledBack = false;
        try {
            connection->rollback();
            rolledBack = true;
        } catch (ExceptionWithLine& e) {
            LOG_WARNING_EX("Could not roll back a DB transaction whose end failed: " + e.getMessage(), e);
        } catch (std::exception& e) {
            LOG_WARNING(std::string("Could not roll back a DB transaction whose end failed: ") + e.what());
        }
        {
            FunctionMutexLock lock(registryMutex);
            lent.erase(connection);
        }
        if (rolledBack)
            checkin(connection);
        else
            _removeItem(connection, true);
        dropHooks(takeHooks(thread), "its transaction failed to end");
        throw;
    }
    bool idle;
    {
        FunctionMutexLock lock(registryMutex);
        idle = registry.empty();
    }
    // Still lent: shutdown waits for it and interrupts it like any other statement.
    if (idle)
        connection->onPoolIdle();
    {
        FunctionMutexLock lock(registryMutex);
        lent.erase(connection);
    }
    checkin(connection);
    if (!commit) {
        dropHooks(takeHooks(thread), "its transaction was rolled back");
        return;
    }
    runHooks(takeHooks(thread));
}

std::vector<PostCommitHook*> ConnectionPool::takeHooks(uint32_t thread) {
    FunctionMutexLock lock(registryMutex);
    auto queue = hookQueues.find(thread);
    if (queue == hookQueues.end())
        return {};
    std::vector<PostCommitHook*> hooks = std::move(queue->second);
    hookQueues.erase(queue);
    return hooks;
}

void ConnectionPool::dropHooks(std::vector<PostCommitHook*> hooks, const char* why) {
    if (hooks.empty())
        return;
    LOG_DEBUG(4, "Dropping " + uitos(static_cast<uint32_t>(hooks.size())) + " post commit hooks: " + why);
    for (PostCommitHook* hook : hooks)
        delete hook;
}

// The commit has happened: a hook that fails drops the hooks after it, and its failure is only
// logged, so that the closer is not told that the transaction failed. An interruption still ends
// the thread's work.
void ConnectionPool::runHooks(std::vector<PostCommitHook*> hooks) {
    for (size_t i = 0; i < hooks.size(); ++i) {
        std::unique_ptr<PostCommitHook> hook(hooks[i]);
        try {
            LOG_DEBUG(5, "Running post commit hook");
            hook->postCommit();
        } catch (Exception& e) {
            hook.reset();
            for (size_t j = i + 1; j < hooks.size(); ++j)
                delete hooks[j];
            LOG_WARNING_EX("Failed to unregister thread TX: " + e.getMessage(), e);
            return;
        } catch (...) {
            hook.reset();
            for (size_t j = i + 1; j < hooks.size(); ++j)
                delete hooks[j];
            throw;
        }
    }
}

void ConnectionPool::addPostCommitHook(PostCommitHook* hook) {
    std::unique_ptr<PostCommitHook> owned(hook);
    {
        FunctionMutexLock lock(registryMutex);
        if (registry.find(Platform::getCurrentThreadID()) != registry.end()) {
            hookQueues[Platform::getCurrentThreadID()].push_back(owned.get());
            owned.release();
            return;
        }
    }
    // Run outside the registry's lock, as hooks after a commit are: a hook may take locks of its own
    // and begin a transaction, which takes the registry's lock again.
    LOG_DEBUG(3, "Added post commit hook but no transaction in effect - running now");
    owned->postCommit();
}

bool ConnectionPool::isInTransaction() {
    FunctionMutexLock lock(registryMutex);
    return registry.find(Platform::getCurrentThreadID()) != registry.end();
}

void ConnectionPool::setRollbackOnly() {
    FunctionMutexLock lock(registryMutex);
    auto open = registry.find(Platform::getCurrentThreadID());
    if (open == registry.end()) {
        LOG_WARNING("Expected to find DB tx for current thread");
        return;
    }
    open->second.commit = false;
}

uint32_t ConnectionPool::getCurrentThreadDepth() {
    FunctionMutexLock lock(registryMutex);
    auto open = registry.find(Platform::getCurrentThreadID());
    return open == registry.end() ? 0 : open->second.depth;
}

uint32_t ConnectionPool::getTransactionCount() {
    FunctionMutexLock lock(registryMutex);
    return static_cast<uint32_t>(registry.size());
}

// Under the item lock, so that no connection is destroyed while it is counted.
uint32_t ConnectionPool::getPreparedStatementCount() const {
    FunctionMutexLock lock(mutex);
    uint32_t count = 0;
    for (const auto& [connection, entry] : items.entries)
        count += connection->getPreparedStatementCount();
    return count;
}

void ConnectionPool::shutdown() {
    LOG_DEBUG(4, "Resetting DB Pool for shutdown...");
    removeAllItems(-1);
    auto waitForLent = [this] {
        Timer wait(shutdownWaitMs);
        for (;;) {
            {
                FunctionMutexLock lock(registryMutex);
                if (lent.empty())
                    return true;
            }
            if (wait.isDone())
                return false;
            Platform::sleepMs(1);
        }
    };
    if (waitForLent())
        return;
    {
        // Under the registry mutex: a connection leaves the set before it is checked in and
        // destroyed, so none is destroyed while it is being interrupted.
        FunctionMutexLock lock(registryMutex);
        for (ConnectionInternal* connection : lent)
            connection->interrupt();
    }
    if (!waitForLent())
        LOG_WARNING("Was unable to cleanly shutdown all running DB connections");
}

} // namespace Velmora::Databases
