/*
 * Stores offline messages as table rows and remembers which destinations had none, so that
 * repeated polling costs no query. Writers bind a message's fields to cached statements; the list
 * operations call the single ones inside one transaction scope. An add raises a shared counter
 * only once its row is committed, and getForDestination compares that counter with the value noted
 * at its last empty answer. The counter is atomic, while the map of noted values is guarded by
 * emptyLock.
 */
#include "database/OfflineMessageCollectionDB.h"

#include "platform/Exceptions.h"
#include "platform/Logging.h"
#include "streams/crypto/Base64.h"

namespace Velmora::Databases {

OfflineMessageCollectionDB::OfflineMessageCollectionDB(Database& database, const std::string& table)
    : database(database), table(table) {
    if (table != "OFFLINE_MESSAGES")
        THROW_EXCEPTION(InvalidArgException("Not an offline-message table: " + table));
}

// The statements of this store, cached under keys that name the table as well.
PreparedStatement OfflineMessageCollectionDB::statement(DBSession& session, int number,
                                                        const std::string& sql) {
    // A number must stand for one SQL text only, since the key does not contain the text: number 1
    // gives "1OMOFFLINE_MESSAGES". A new statement needs an unused number.
    return session.getOrPrepareStatement(std::to_string(number) + "OM" + table, sql);
}

void OfflineMessageCollectionDB::add(const OfflineMessage& message) {
    {
        DBSession session = database.getSession();
        PreparedStatement insert = statement(
            session, 1,
            "insert into " + table + "(message, destination, source, data, date, id) values (?, ?, ?, ?, ?, ?)");
        insert.bindInt(1, message.message);
        insert.bindString(2, message.destination.toString());
        insert.bindString(3, message.source.toString());
        insert.bindString(4, message.data.empty() ? std::string() : Cryptography::base64Encode(message.data));
        // SQLite integers are signed. remove() makes the same cast, so its comparison sees the
        // value stored here.
        insert.bindInt64(5, static_cast<int64_t>(message.date));
        insert.bindString(6, message.id);
        // executeQuery() has already run the insert, so the count is there without fetching a row.
        if (insert.executeQuery().getChangeCount() != 1)
            THROW_EXCEPTION(DatabaseException("Expected exactly 1 row to be updated"));
    }
    // Readers that found the destination empty ask again once the row can be seen, that is after
    // the commit: a count raised before it would let a reader whose snapshot lacks the row record
    // the destination as empty at the new count.
    if (!database.isInTransaction()) {
        noteCommittedAdd();
        return;
    }
    // Delays the count until the transaction, which may be a caller's, has committed. It holds a
    // reference to this store, so the store must still exist then.
    class CountAdd : public PostCommitHook {
    public:
        explicit CountAdd(OfflineMessageCollectionDB& owner) : owner(owner) {}
        void postCommit() override { owner.noteCommittedAdd(); }

    private:
        OfflineMessageCollectionDB& owner;
    };
    database.addPostCommitHook(new CountAdd(*this));
}

void OfflineMessageCollectionDB::noteCommittedAdd() {
    // Removals need no such count: they cannot give an empty destination a message.
    committedAdds.fetch_add(1);
}

void OfflineMessageCollectionDB::addAll(const std::vector<OfflineMessage>& messages) {
    TransactionScope scope = database.beginTransaction(false);
    for (const OfflineMessage& message : messages)
        add(message);
    // Reached only when every add returned; an exception leaves through the scope's destructor
    // instead.
    scope.close();
}

void OfflineMessageCollectionDB::remove(const OfflineMessage& message) {
    DBSession session = database.getSession();
    PreparedStatement remove =
        statement(session, 2,
                  "delete from " + table +
                      " where source = ? and destination = ? and message = ? and date = ? "
                      "and id = ?");
    remove.bindString(1, message.source.toString());
    remove.bindString(2, message.destination.toString());
    remove.bindInt(3, message.message);
    remove.bindInt64(4, static_cast<int64_t>(message.date));
    remove.bindString(5, message.id);
    // The change count is not looked at, so a message that is already gone is no error. Rows that
    // differ only in their data are all deleted.
    remove.executeQuery().close();
}

void OfflineMessageCollectionDB::removeAll(const std::vector<OfflineMessage>& messages) {
    TransactionScope scope = database.beginTransaction(false);
    for (const OfflineMessage& message : messages)
        remove(message);
    scope.close();
}

void OfflineMessageCollectionDB::removeById(const std::string& id, const UniqueID* destination) {
    if (id.empty()) {
        LOG_WARNING("Provided empty ID when deleting messages - ignoring");
        return;
    }
    DBSession session = database.getSession();
    if (destination) {
        PreparedStatement remove =
            statement(session, 3, "delete from " + table + " where id = ? AND destination=?");
        remove.bindString(1, id);
        remove.bindString(2, destination->toString());
        remove.executeQuery().close();
    } else {
        PreparedStatement remove = statement(session, 4, "delete from " + table + " where id = ?");
        remove.bindString(1, id);
        remove.executeQuery().close();
    }
}

void OfflineMessageCollectionDB::removeByIds(const std::vector<std::string>& ids,
                                             const UniqueID* destination) {
    TransactionScope scope = database.beginTransaction(false);
    // An empty id is skipped by removeById and does not stop the ids after it.
    for (const std::string& id : ids)
        removeById(id, destination);
    scope.close();
}

void OfflineMessageCollectionDB::getForDestination(const UniqueID& destination,
                                                   std::vector<OfflineMessage>& out) {
    const std::string key = destination.toString();
    // Read before the query, so that an add committed while it runs makes the next call ask again.
    const uint64_t adds = committedAdds.load();
    {
        std::lock_guard<std::mutex> guard(emptyLock);
        // If a query at count 7 found nothing, 7 is noted and later calls return here with out
        // untouched. The next committed add, for whichever destination, makes the count 8, and the
        // query runs again.
        const auto found = emptyAt.find(key);
        if (found != emptyAt.end() && found->second == adds)
            return;
    }
    // A query inside a transaction that began earlier may read a snapshot older than the last
    // commit: only a query of its own, with a snapshot taken now, may record the destination empty.
    const bool freshSnapshot = !database.isInTransaction();
    // The caller's vector may already hold messages, so only growth beyond this size shows that
    // the query found some.
    const size_t before = out.size();
    {
        DBSession session = database.getSession();
        PreparedStatement select =
            statement(session, 5, "select * from " + table + " where destination = ? order by date asc");
        select.bindString(1, key);
        ResultSet results = select.executeQuery();
        readAll(results, out);
    }
    // The lock is not held during the query, so two threads may ask for one destination at once. A
    // slower one may replace a noted 8 with 7, which costs an extra query but hides no message.
    std::lock_guard<std::mutex> guard(emptyLock);
    if (out.size() == before && freshSnapshot)
        emptyAt[key] = adds;
    else
        emptyAt.erase(key);
}

// Neither consults nor updates the noted empty destinations: it queries at every call.
void OfflineMessageCollectionDB::getAll(std::vector<OfflineMessage>& out) {
    DBSession session = database.getSession();
    PreparedStatement select = statement(session, 6, "select * from " + table + " order by date asc");
    ResultSet results = select.executeQuery();
    readAll(results, out);
}

void OfflineMessageCollectionDB::readAll(ResultSet& results, std::vector<OfflineMessage>& out) {
    for (Row row = results.nextRow(); !row.isEmpty(); row = results.nextRow())
        out.push_back(readMessage(row));
}

// Columns are looked up by name because "select *" returns them in the table's own order.
OfflineMessage OfflineMessageCollectionDB::readMessage(const Row& row) {
    OfflineMessage message;
    std::string data = row.getString("DATA");
    if (!data.empty())
        message.data = Cryptography::base64Decode(data);
    // Turns the signed ticks back into the unsigned date that add() cast.
    message.date = static_cast<uint64_t>(row.getTimeStamp("DATE").getTicks());
    message.destination = UniqueID(row.getString("DESTINATION"));
    message.message = row.getInt("MESSAGE");
    message.source = UniqueID(row.getString("SOURCE"));
    message.id = row.getString("ID");
    return message;
}

} // namespace Velmora::Databases
