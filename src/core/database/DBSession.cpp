/*
 * Forwards calls from small handles to the back end's objects and ties the release of each
 * resource to the life of its handle. Control runs from a session to its connection, on to a
 * statement or result, and from a result to its rows. Using an empty session, statement, result or
 * row throws a DatabaseException instead of dereferencing null. Closing empties a handle before
 * calling down, so a repeated close does nothing, even after a failed one. Rows and results own
 * their back-end objects; connections and statements are only borrowed, so their handles must go
 * before the scope that keeps the connection lent.
 */
#include "database/DBSession.h"

#include "database/ConnectionPool.h"
#include "platform/Exceptions.h"
#include "platform/Logging.h"

#include <utility>

namespace Velmora::Databases {

// --- TransactionScope ---------------------------------------------------------------------------

TransactionScope::TransactionScope(TransactionScope&& other) noexcept
    : pool(std::exchange(other.pool, nullptr)) {}

TransactionScope& TransactionScope::operator=(TransactionScope&& other) {
    if (this != &other) {
        // Runs before the source is touched: if the COMMIT here throws, this scope is empty and
        // the other still holds its level.
        close();
        pool = std::exchange(other.pool, nullptr);
    }
    return *this;
}

TransactionScope::~TransactionScope() {
    closeQuietly();
}

void TransactionScope::close() {
    // Cleared before the call, so that when it throws, the destructor finds null and does not
    // leave a second level that belongs to an enclosing scope.
    ConnectionPool* owner = std::exchange(pool, nullptr);
    if (!owner)
        return;
    owner->endCurrentThreadTransaction();
}

// A destructor may run while another exception unwinds: nothing may leave it. The transaction
// itself has been finished (and the connection returned) by the time a failure arrives here.
void TransactionScope::closeQuietly() noexcept {
    try {
        close();
    } catch (ExceptionWithLine& e) {
        LOG_ERROR_EX("Failed to unregister thread TX: " + e.getMessage(), e);
    } catch (std::exception& e) {
        LOG_ERROR(std::string("Failed to unregister thread TX: ") + e.what());
    } catch (...) {
        // Catches what is neither exception type above; letting it out of a noexcept function
        // would terminate the program.
        LOG_ERROR("Failed to unregister thread TX: unknown exception");
    }
}

// --- Row ----------------------------------------------------------------------------------------

Row& Row::operator=(Row&& other) noexcept {
    if (this != &other) {
        // Move-assigning the pointer alone would delete the old row without calling its close().
        close();
        row = std::move(other.row);
    }
    return *this;
}

Row::~Row() {
    close();
}

void Row::close() {
    if (!row)
        return;
    // The local owner deletes the row object on return, after its close() has run.
    std::unique_ptr<RowInternal> closing = std::move(row);
    closing->close();
}

RowInternal& Row::checked() const {
    if (!row)
        THROW_EXCEPTION(DatabaseException("Row is empty"));
    return *row;
}

int32_t Row::getInt(const std::string& column) const {
    return checked().getInt(column);
}
int32_t Row::getInt(int column) const {
    return checked().getInt(column);
}
int64_t Row::getInt64(const std::string& column) const {
    return checked().getInt64(column);
}
int64_t Row::getInt64(int column) const {
    return checked().getInt64(column);
}
std::string Row::getString(const std::string& column) const {
    return checked().getString(column);
}
std::string Row::getString(int column) const {
    return checked().getString(column);
}
TimeStamp Row::getTimeStamp(const std::string& column) const {
    return checked().getTimeStamp(column);
}
TimeStamp Row::getTimeStamp(int column) const {
    return checked().getTimeStamp(column);
}

std::string getRowString(const Row& row, int column) {
    return row.getString(column);
}

// --- ResultSet ----------------------------------------------------------------------------------

ResultSet& ResultSet::operator=(ResultSet&& other) noexcept {
    if (this != &other) {
        close();
        results = std::move(other.results);
    }
    return *this;
}

ResultSet::~ResultSet() {
    close();
}

Row ResultSet::nextRow() {
    if (!results)
        THROW_EXCEPTION(DatabaseException("Result set is closed"));
    // A null from the back end becomes an empty Row, which ends a reading loop; a closed result
    // set throws instead.
    return Row(results->nextRow());
}

int ResultSet::getChangeCount() {
    if (!results)
        THROW_EXCEPTION(DatabaseException("Result set is closed"));
    return results->getChangeCount();
}

void ResultSet::close() {
    if (!results)
        return;
    std::unique_ptr<ResultSetInternal> closing = std::move(results);
    closing->close();
}

// --- PreparedStatement --------------------------------------------------------------------------

PreparedStatement& PreparedStatement::operator=(const PreparedStatement& other) {
    if (this != &other) {
        // When both handles share one statement, a reset would wipe the values bound through the
        // other, so it is skipped.
        if (statement && statement != other.statement)
            statement->reset();
        statement = other.statement;
    }
    return *this;
}

PreparedStatement::~PreparedStatement() {
    // Dereferences a borrowed pointer: the handle must be gone before its key is prepared again,
    // which finalizes the statement.
    if (statement)
        statement->reset();
}

PreparedStatementInternal& PreparedStatement::checked() const {
    if (!statement)
        THROW_EXCEPTION(DatabaseException("Prepared statement is empty"));
    return *statement;
}

void PreparedStatement::bindInt(int index, int32_t value) {
    checked().bindInt(index, value);
}
void PreparedStatement::bindInt64(int index, int64_t value) {
    checked().bindInt64(index, value);
}
void PreparedStatement::bindString(int index, const std::string& value) {
    checked().bindString(index, value);
}
void PreparedStatement::bindTimeStamp(int index, TimeStamp value) {
    checked().bindTimeStamp(index, value);
}
ResultSet PreparedStatement::executeQuery() {
    return ResultSet(checked().executeQuery());
}

// --- DBSession ----------------------------------------------------------------------------------

DBSession::DBSession(DBSession&& other) noexcept
    : connection(std::exchange(other.connection, nullptr)), scope(std::move(other.scope)),
      database(std::exchange(other.database, nullptr)) {}

DBSession& DBSession::operator=(DBSession&& other) {
    if (this != &other) {
        // For "session = db.getSession()" the right side joins first, taking the depth from 1 to
        // 2, and this close brings it back to 1. The transaction therefore goes on without a
        // commit; to get a new one, close the session first.
        close();
        connection = std::exchange(other.connection, nullptr);
        scope = std::move(other.scope);
        database = std::exchange(other.database, nullptr);
    }
    return *this;
}

ConnectionInternal& DBSession::checked() const {
    if (!connection)
        THROW_EXCEPTION(DatabaseException("Session is closed"));
    return *connection;
}

ResultSet DBSession::executeQuery(const std::string& sql) {
    return ResultSet(checked().executeQuery(sql));
}

std::string DBSession::escapeString(const std::string& text) {
    return checked().escapeString(text);
}

PreparedStatement DBSession::prepareStatement(const std::string& key, const std::string& sql) {
    return checked().prepareNamedStatement(key, sql);
}

bool DBSession::hasPreparedStatement(const std::string& key) {
    return checked().hasPreparedStatement(key);
}

PreparedStatement DBSession::getPreparedStatement(const std::string& key) {
    PreparedStatementInternal* statement = checked().findPreparedStatement(key);
    if (!statement)
        THROW_EXCEPTION(InvalidArgException("PS not exists"));
    return PreparedStatement(statement);
}

PreparedStatement DBSession::getOrPrepareStatement(const std::string& key, const std::string& sql) {
    // On a hit the SQL argument is ignored, so one key must always stand for the same text.
    if (PreparedStatementInternal* statement = checked().findPreparedStatement(key))
        return PreparedStatement(statement);
    return checked().prepareNamedStatement(key, sql);
}

void DBSession::close() {
    // Dropped before the scope closes, because ending the outermost level hands the connection
    // back to the pool, also when COMMIT fails.
    connection = nullptr;
    database = nullptr;
    scope.close();
}

} // namespace Velmora::Databases
