#include "database/Database.h"

#include "platform/Conversions.h"
#include "platform/Exceptions.h"
#include "platform/Logging.h"

namespace Velmora::Databases {

// --- Connections outside the pool ---------------------------------------------------------------

ConnectionHolder& ConnectionHolder::operator=(ConnectionHolder&& other) noexcept {
    if (this != &other) {
        release();
        connection = std::move(other.connection);
    }
    return *this;
}

ConnectionHolder::~ConnectionHolder() {
    release();
}

void ConnectionHolder::release() {
    if (!connection)
        return;
    std::unique_ptr<ConnectionInternal> closing = std::move(connection);
    closing->closeConnection();
}

ResultSet executeOnConnection(ConnectionHolder& holder, const std::string& sql) {
    if (holder.isEmpty())
        THROW_EXCEPTION(InvalidArgException("No connection held"));
    return ResultSet(holder.get()->executeQuery(sql));
}

void releaseConnection(ConnectionHolder& holder) {
    holder.release();
}

// --- Database -----------------------------------------------------------------------------------

Database::Database(DatabaseInternal* backEnd, PoolLimits limits) : backEnd(backEnd) {
    pool = std::make_unique<ConnectionPool>(backEnd, this, limits);
}

Database::~Database() {
    if (pool)
        pool->stopBackgroundTesting();
    try {
        close();
    } catch (ExceptionWithLine& e) {
        LOG_ERROR_EX("Failed to close database: " + e.getMessage(), e);
    } catch (std::exception& e) {
        LOG_ERROR(std::string("Failed to close database: ") + e.what());
    }
    // The pool goes before the back end: its connections were made by the back end.
    pool.reset();
    backEnd.reset();
}

void Database::checkOpen() const {
    if (closed.load())
        THROW_EXCEPTION(DatabaseException("DB is closed"));
}

DBSession Database::getSession() {
    checkOpen();
    TransactionScope scope = pool->beginTransaction(false);
    ConnectionInternal* connection = pool->getCurrentThreadConnection();
    if (!connection)
        THROW_EXCEPTION(Exception("Assertion failed."));
    return DBSession(connection, std::move(scope), this);
}

void Database::setCachePages(int32_t pages) {
    if (pool)
        pool->setCachePages(pages);
}

TransactionScope Database::beginTransaction(bool exclusive) {
    checkOpen();
    // A scope is opened for work that writes, often after reading what it will change; a session
    // alone runs one statement at a time and opens a plain transaction.
    return pool->beginTransaction(exclusive, true);
}

void Database::addPostCommitHook(PostCommitHook* hook) {
    pool->addPostCommitHook(hook);
}

bool Database::isInTransaction() {
    return pool->isInTransaction();
}

void Database::setRollbackOnly() {
    pool->setRollbackOnly();
}

std::string Database::int64ToSQL(int64_t value) {
    return backEnd->int64ToSQL(value);
}

void Database::startBackgroundTesting(WorkManager* manager, uint32_t periodMs) {
    pool->startBackgroundTesting(manager, periodMs);
}

// The closed mark is set before the pool's shutdown, so that no thread opens a new connection
// while shutdown waits for the lent ones.
void Database::close() {
    if (!backEnd || !pool || closeDone.exchange(true))
        return;
    closed.store(true);
    pool->shutdown();
    LOG_DEBUG(4, "Done Resetting DB Pool for shutdown.");
    LOG_DEBUG(4, "Closing database...");
    backEnd->close();
    LOG_DEBUG(4, "Done Closing database");
}

std::string Database::getUsageInfo() {
    std::string info = uitos(pool->getItemCount());
    info += " connections. ";
    info += uitos(pool->getTransactionCount());
    info += " transactions. ";
    info += uitos(pool->getPreparedStatementCount());
    info += " prepared statements.";
    info += backEnd->getInfo();
    return info;
}

ConnectionHolder Database::createConnection() {
    return ConnectionHolder(backEnd->createConnection());
}

} // namespace Velmora::Databases
