/*
 * Runs OfflineMessageCollectionDB against a real table and checks storing, reading by date, exact
 * removal, and what it remembers about destinations without messages. The tests write and read
 * through one store, made on first use over the fixture's database. The observer works on the same
 * table beside it: it creates the table before the store exists, plants a row with an invalid
 * identifier, and sees an added row only after its transaction commits. The store must be gone
 * before the base fixture is torn down.
 */
#include "DatabaseTestSupport.h"
#include "database/OfflineMessageCollectionDB.h"
#include "platform/Exceptions.h"
#include "support/LogCapture.h"

#include <algorithm>
#include <future>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

namespace Velmora::Testing {
namespace {

using Databases::OfflineMessageCollectionDB;

OfflineMessage message(int32_t type, const char* destination, const char* source, uint64_t date,
                       std::string id, bytes data = {}) {
    OfflineMessage m;
    m.message = type;
    m.destination = UniqueID(destination);
    m.source = UniqueID(source);
    m.date = date;
    m.id = std::move(id);
    m.data = std::move(data);
    return m;
}

class OfflineMessageStoreTest : public DatabaseTest {
protected:
    void SetUp() override {
        DatabaseTest::SetUp();
        // ID has no UNIQUE constraint, so bob and carol can both hold a message with the id
        // "same", which the removal test depends on.
        observer->exec(
            "CREATE TABLE OFFLINE_MESSAGES (MESSAGE INTEGER, DESTINATION TEXT, SOURCE TEXT, DATA TEXT, "
            "DATE INTEGER, ID TEXT);");
    }
    std::vector<OfflineMessage> all() {
        std::vector<OfflineMessage> out;
        store().getAll(out);
        return out;
    }
    OfflineMessageCollectionDB& store() {
        // This check takes no lock. The test with a second thread has already called store() on
        // the main thread, so its writer finds the object made.
        if (!messages)
            messages = std::make_unique<OfflineMessageCollectionDB>(db(), "OFFLINE_MESSAGES");
        return *messages;
    }
    void TearDown() override {
        messages.reset();
        DatabaseTest::TearDown();
    }
    std::vector<std::string> idsFor(const char* destination) {
        std::vector<OfflineMessage> out;
        store().getForDestination(UniqueID(destination), out);
        std::vector<std::string> ids;
        for (const OfflineMessage& m : out)
            ids.push_back(m.id);
        return ids;
    }
    std::unique_ptr<OfflineMessageCollectionDB> messages;
};

TEST_F(OfflineMessageStoreTest, MessagesComeBackWholeOldestFirstAndAfterWhatOutHeld) {
    // The length is given because the literal begins with a NUL byte; without it the string would
    // be empty and the round trip would prove nothing.
    const std::string binary("\0\x01\xff'\"%_*[", 9);
    store().add(message(7, "bob", "alice", 300, "late", binary));
    store().add(message(3, "carol", "alice", 100, "early"));
    store().add(message(5, "bob", "dave", 200, "middle"));
    // In SQL a NULL operand makes the whole concatenation NULL, so "[]" shows that empty data is
    // stored as empty text and not as NULL.
    EXPECT_EQ(observer->column("SELECT '[' || DATA || ']' FROM OFFLINE_MESSAGES WHERE ID = 'early'"),
              std::vector<std::string>{"[]"});

    // getAll appends: the message already here stays at index 0 and the three rows follow by date,
    // 100, 200, 300, though they were added as 300, 100, 200.
    std::vector<OfflineMessage> out = {message(1, "x", "y", 1, "kept")};
    store().getAll(out);
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[0].id, "kept");
    EXPECT_EQ(out[1], message(3, "carol", "alice", 100, "early"));
    EXPECT_EQ(out[2], message(5, "bob", "dave", 200, "middle"));
    EXPECT_EQ(out[3], message(7, "bob", "alice", 300, "late", binary));

    std::vector<OfflineMessage> bobs;
    store().getForDestination(UniqueID("bob"), bobs);
    ASSERT_EQ(bobs.size(), 2u);
    EXPECT_EQ(bobs[0].id, "middle");
    EXPECT_EQ(bobs[1].id, "late");
}

// Ids and texts from the central server are values, never SQL: quotes, NUL bytes and pattern
// characters are stored and removed exactly.
TEST_F(OfflineMessageStoreTest, HostileIdsAreStoredAndRemovedExactly) {
    const std::vector<std::string> ids = {"it's", "' OR '1'='1", std::string("a\0b", 3), "%", "_",
                                          "*",    "[a]"};
    uint64_t date = 1;
    for (const std::string& id : ids)
        store().add(message(1, "bob", "alice", date++, id));
    // This is what the id "a\0b" would become if it were cut at its NUL byte, so it must outlive
    // the removal of that id.
    store().add(message(1, "bob", "alice", 50, "a"));
    store().removeById("%", nullptr);
    // remove compares the other fields too, so the date has to be the 2 that the loop gave to this
    // id.
    store().remove(message(1, "bob", "alice", 2, "' OR '1'='1"));
    store().removeByIds({std::string("a\0b", 3), "_"}, nullptr);
    std::vector<std::string> left;
    for (const OfflineMessage& m : all())
        left.push_back(m.id);
    EXPECT_EQ(left, (std::vector<std::string>{"it's", "*", "[a]", "a"}));
}

TEST_F(OfflineMessageStoreTest, RemovalMatchesEveryFieldOrTheIdAndTheGivenDestination) {
    LogFileCapture log;
    store().addAll({message(1, "bob", "alice", 10, "same"), message(1, "carol", "alice", 11, "same"),
                    message(2, "bob", "alice", 12, "other"), message(2, "dave", "alice", 13, "more")});
    store().remove(message(2, "bob", "alice", 99, "other")); // a different date: not stored
    EXPECT_EQ(all().size(), 4u);
    UniqueID carol("carol");
    store().removeById("same", &carol);
    std::vector<OfflineMessage> out = all();
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].destination, UniqueID("bob"));
    store().removeById("", nullptr);
    EXPECT_EQ(all().size(), 3u);
    auto messages = log.messages();
    EXPECT_NE(
        std::find(messages.begin(), messages.end(), "Provided empty ID when deleting messages - ignoring"),
        messages.end());
    // The empty id in the batch is passed over while the others still take effect: bob's "same"
    // and dave's "more" go, and one of three rows remains.
    store().removeByIds({"", "same", "more"}, nullptr);
    out = all();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].id, "other");
    store().removeAll({out[0]});
    EXPECT_TRUE(all().empty());
}

TEST_F(OfflineMessageStoreTest, AddingJoinsTheCallersTransaction) {
    store().addAll({});
    EXPECT_FALSE(db().isInTransaction());
    {
        Databases::DBSession session = db().getSession();
        store().add(message(1, "bob", "alice", 1, "joined"));
        EXPECT_EQ(observer->count("OFFLINE_MESSAGES"), 0);
    }
    EXPECT_EQ(observer->count("OFFLINE_MESSAGES"), 1);
}

// A destination found without messages is not read again until one is added: each way of adding
// (alone, in the caller's transaction, in another thread's transaction that commits after the
// read) brings it back, and one rolled back does not.
TEST_F(OfflineMessageStoreTest, ADestinationFoundEmptyIsReadAgainOnceAMessageForItIsCommitted) {
    EXPECT_TRUE(idsFor("bob").empty());
    EXPECT_TRUE(idsFor("bob").empty());
    store().add(message(1, "bob", "alice", 1, "alone"));
    EXPECT_EQ(idsFor("bob"), std::vector<std::string>{"alone"});

    EXPECT_TRUE(idsFor("carol").empty());
    {
        Databases::TransactionScope scope = db().beginTransaction(false);
        store().add(message(1, "carol", "alice", 2, "rolled back"));
        db().setRollbackOnly();
        scope.close();
    }
    EXPECT_TRUE(idsFor("carol").empty());
    {
        Databases::TransactionScope scope = db().beginTransaction(false);
        store().add(message(1, "carol", "alice", 3, "committed"));
        scope.close();
    }
    EXPECT_EQ(idsFor("carol"), std::vector<std::string>{"committed"});

    // The other thread's row is not yet visible when dave is read and found empty; its commit
    // comes after that read.
    EXPECT_TRUE(idsFor("dave").empty());
    // added holds the main thread's read back until the row is inserted, and read holds the
    // writer's commit back until that read is over.
    std::promise<void> added, read;
    std::thread writer([&] {
        Databases::TransactionScope scope = db().beginTransaction(false);
        store().add(message(1, "dave", "alice", 4, "from another thread"));
        added.set_value();
        read.get_future().wait();
        scope.close();
    });
    added.get_future().wait();
    // A failed EXPECT does not return, so the writer is still released and joined; leaving the
    // test with a joinable thread would end the process.
    EXPECT_TRUE(idsFor("dave").empty());
    read.set_value();
    writer.join();
    // Forgetting the empty answer when the message was added would not be enough here: the read
    // made before the commit found dave empty once more, so the commit itself has to undo it.
    EXPECT_EQ(idsFor("dave"), std::vector<std::string>{"from another thread"});

    // Removing leaves the others' state alone, and a destination emptied by removal is read as empty.
    store().removeById("alone", nullptr);
    EXPECT_TRUE(idsFor("bob").empty());
    EXPECT_EQ(idsFor("carol"), std::vector<std::string>{"committed"});
}

TEST_F(OfflineMessageStoreTest, AStoredIdentifierThatIsNotValidStopsTheReadingAfterWhatCameBefore) {
    store().add(message(1, "bob", "alice", 1, "good"));
    // Written by the observer because building such a UniqueID would throw. Date 2 puts the row
    // after the good one, so the reading gets one message out before it fails.
    observer->exec("INSERT INTO OFFLINE_MESSAGES VALUES (1, 'Not Valid!', 'alice', '', 2, 'bad')");
    std::vector<OfflineMessage> out;
    EXPECT_THROW(store().getAll(out), InvalidArgException);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].id, "good");
    EXPECT_THROW(OfflineMessageCollectionDB(db(), "OFFLINE_MESSAGES; DROP TABLE T"), InvalidArgException);
}

} // namespace
} // namespace Velmora::Testing
