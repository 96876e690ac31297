/*
 * Keeps each connection's named statements in a map of owning raw pointers, with an atomic copy of
 * the map's size for readers on other threads. Preparing and clearing update both; lookups only
 * lend the pointer, so a handle is good only while its entry lives.
 */
#include "database/DatabaseInternal.h"

#include "database/DBSession.h"

namespace Velmora::Databases {

ConnectionInternal::~ConnectionInternal() {
    // The derived part is already destroyed here, so only the cache can be released, not the
    // connection through the virtual close(). After closeConnection the map is empty and this does
    // nothing.
    clearStatementCache();
}

PreparedStatement ConnectionInternal::prepareNamedStatement(const std::string& key, const std::string& sql) {
    auto known = statements.find(key);
    if (known != statements.end()) {
        PreparedStatementInternal* old = known->second;
        // The entry goes before the new text is compiled: if prepareStatement throws, the key is
        // absent instead of pointing to a deleted statement.
        statements.erase(known);
        statementCount.store(static_cast<uint32_t>(statements.size()), std::memory_order_relaxed);
        old->finalize();
        delete old;
    }
    PreparedStatementInternal* statement = prepareStatement(sql);
    statements[key] = statement;
    statementCount.store(static_cast<uint32_t>(statements.size()), std::memory_order_relaxed);
    return PreparedStatement(statement);
}

bool ConnectionInternal::hasPreparedStatement(const std::string& key) const {
    return statements.find(key) != statements.end();
}

bool ConnectionInternal::getPreparedStatement(const std::string& key, PreparedStatement& out) const {
    PreparedStatementInternal* statement = findPreparedStatement(key);
    if (!statement)
        return false;
    out = PreparedStatement(statement);
    return true;
}

PreparedStatementInternal* ConnectionInternal::findPreparedStatement(const std::string& key) const {
    auto known = statements.find(key);
    return known == statements.end() ? nullptr : known->second;
}

void ConnectionInternal::clearStatementCache() {
    for (auto& [key, statement] : statements) {
        statement->finalize();
        delete statement;
    }
    statements.clear();
    statementCount.store(0, std::memory_order_relaxed);
}

void ConnectionInternal::closeConnection() {
    clearStatementCache();
    close();
}

} // namespace Velmora::Databases
