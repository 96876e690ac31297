#pragma once
// The outbox of offline messages on one table of the local database ("OFFLINE_MESSAGES"). Each row
// is one message: MESSAGE (type), DESTINATION, SOURCE, DATA (Base64, empty for no data), DATE
// (TimeStamp ticks) and ID. Every call joins the calling thread's transaction; the three
// operations on lists run in one transaction of their own (or the caller's), and what was done
// before a failure stays done.

#include "database/Database.h"
#include "database/OfflineMessageCollection.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace Velmora::Databases {

class OfflineMessageCollectionDB : public OfflineMessageCollectionBase {
public:
    // The table name comes from a fixed set ("OFFLINE_MESSAGES"): it is part of the statements'
    // text, so any other name is an InvalidArgException.
    OfflineMessageCollectionDB(Database& database, const std::string& table);

    // DatabaseException "Expected exactly 1 row to be updated" when the insert changed no row or
    // more than one.
    void add(const OfflineMessage& message) override;
    void addAll(const std::vector<OfflineMessage>& messages) override;
    void remove(const OfflineMessage& message) override;
    void removeAll(const std::vector<OfflineMessage>& messages) override;
    void removeByIds(const std::vector<std::string>& ids, const UniqueID* destination) override;
    void removeById(const std::string& id, const UniqueID* destination) override;
    // A stored source or destination that is not a valid identifier throws InvalidArgException;
    // the messages appended before it stay in out. A destination found without messages is not
    // asked for again until a message is added (and committed): the locations ask for theirs at
    // every pass, and nearly always there is none.
    void getForDestination(const UniqueID& destination, std::vector<OfflineMessage>& out) override;
    void getAll(std::vector<OfflineMessage>& out) override;

    static OfflineMessage readMessage(const Row& row);

private:
    PreparedStatement statement(DBSession& session, int number, const std::string& sql);
    static void readAll(ResultSet& results, std::vector<OfflineMessage>& out);

    // Counts the adds whose transaction committed; a destination's entry in emptyAt holds the
    // count at which a query found nothing for it. Both only ever let a query be skipped that
    // would have found nothing.
    void noteCommittedAdd();

    Database& database;
    std::string table;
    std::atomic<uint64_t> committedAdds{0};
    std::mutex emptyLock;
    std::map<std::string, uint64_t> emptyAt;
};

} // namespace Velmora::Databases
