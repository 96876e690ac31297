#include "DatabaseTestSupport.h"
#include "platform/Exceptions.h"
#include "support/Eventually.h"
#include "support/ExpectException.h"
#include "support/LogCapture.h"

#include <algorithm>
#include <atomic>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Velmora::Testing {
namespace {

using Databases::DatabaseException;
using Databases::DBSession;
using Databases::ResultSet;
using Databases::Row;

TEST_F(DatabaseTest, AChangingStatementHasRunWhenExecuteQueryReturns) {
    DBSession session = db().getSession();
    session.executeQuery("INSERT INTO T (ID) VALUES (1), (2), (3)");
    ResultSet results = session.executeQuery("UPDATE T SET NAME = 'n' WHERE ID > 1");
    EXPECT_EQ(results.getChangeCount(), 2);
    EXPECT_TRUE(results.nextRow().isEmpty());
    EXPECT_EQ(session.executeQuery("DELETE FROM T").getChangeCount(), 3);
}

TEST_F(DatabaseTest, ColumnsAreFoundByNameWithoutRegardToCaseAndByNumberFromOne) {
    DBSession session = db().getSession();
    ResultSet results = session.executeQuery("SELECT 42 AS A, 'text' AS b, NULL AS c, 9000000000 AS big");
    Row row = results.nextRow();
    ASSERT_FALSE(row.isEmpty());
    EXPECT_EQ(row.getInt("a"), 42);
    EXPECT_EQ(row.getInt("A"), 42);
    EXPECT_EQ(row.getInt(1), 42);
    EXPECT_EQ(row.getString("B"), "text");
    EXPECT_EQ(row.getString("c"), "");
    EXPECT_EQ(row.getInt("C"), 0);
    EXPECT_EQ(row.getInt64("BIG"), 9000000000LL);
    EXPECT_EQ(row.getTimeStamp(4), TimeStamp(9000000000LL));
    for (int column : {0, -1, 5})
        EXPECT_EQ(messageOfThrown<DatabaseException>([&] { row.getInt(column); }), "Column out of range")
            << column;
    EXPECT_EQ(messageOfThrown<DatabaseException>([&] { row.getString("ab"); }),
              "Cannot look up column name ab");
    EXPECT_TRUE(results.nextRow().isEmpty());
    EXPECT_THROW(Row().getInt(1), DatabaseException);
}

// A name finds the first column, counted from 1, whose name equals it after ASCII lower-casing:
// an exact spelling further on does not win, a longer or shorter name never matches, and bytes
// outside ASCII are compared as they are.
TEST_F(DatabaseTest, ANameFindsTheFirstColumnThatMatchesWithoutRegardToCase) {
    struct Case {
        const char* sql;
        const char* name;
        int value; // 0: no column matches
    };
    const Case cases[] = {
        {"SELECT 1 AS x, 2 AS X", "X", 1},
        {"SELECT 1 AS x, 2 AS X", "x", 1},
        {"SELECT 1 AS Ab, 2 AS AB, 3 AS ab", "ab", 1},
        {"SELECT 1 AS abc, 2 AS ab", "AB", 2},
        {"SELECT 1 AS abc, 2 AS ab", "a", 0},
        {"SELECT 1 AS ab, 2 AS abc", "abcd", 0},
        {"SELECT 1 AS \"\xc3\x89t\xc3\xa9\", 2 AS \"\xc3\xa9t\xc3\xa9\"", "\xc3\xa9T\xc3\xa9", 2},
        {"SELECT 1 AS \"a[b]\", 2 AS \"A{B}\"", "a{b}", 2},
    };
    DBSession session = db().getSession();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.sql) + " asked for " + c.name);
        ResultSet results = session.executeQuery(c.sql);
        Row row = results.nextRow();
        ASSERT_FALSE(row.isEmpty());
        if (c.value != 0)
            EXPECT_EQ(row.getInt(c.name), c.value);
        else
            EXPECT_EQ(messageOfThrown<DatabaseException>([&] { row.getInt(c.name); }),
                      std::string("Cannot look up column name ") + c.name);
    }
}

// Values from outside travel as bound parameters: quotes, NUL bytes and the wildcard characters of
// LIKE and GLOB are stored and found exactly, and nothing else matches them.
TEST_F(DatabaseTest, HostileValuesAreStoredAndFoundExactly) {
    const std::vector<std::string> values = {
        "it's",
        "''",
        "'; DROP TABLE T; --",
        std::string("nul\0byte", 8),
        std::string("\0", 1),
        "100%",
        "a_b",
        "*.txt",
        "[abc]",
        "/home/me/[x]*?%_'.doc",
        "",
    };
    DBSession session = db().getSession();
    for (size_t i = 0; i < values.size(); ++i)
        insert(session, static_cast<int>(i), values[i]);
    insert(session, 100, "nul"); // a prefix of a value with a NUL byte
    insert(session, 101, "100"); // what "100%" would match as a pattern
    insert(session, 102, "axb"); // what "a_b" would match as a pattern
    for (size_t i = 0; i < values.size(); ++i) {
        SCOPED_TRACE(i);
        auto find = session.getOrPrepareStatement("1FIND", "SELECT ID, NAME FROM T WHERE NAME = ?");
        find.bindString(1, values[i]);
        ResultSet results = find.executeQuery();
        Row row = results.nextRow();
        ASSERT_FALSE(row.isEmpty());
        EXPECT_EQ(row.getInt("ID"), static_cast<int>(i));
        EXPECT_EQ(row.getString("NAME"), values[i]);
        EXPECT_TRUE(results.nextRow().isEmpty());
    }
    EXPECT_EQ(session.executeQuery("SELECT COUNT(*) FROM T").nextRow().getInt(1),
              static_cast<int>(values.size()) + 3);
}

TEST_F(DatabaseTest, AMissingFileIsAnErrorNamingTheFileAndNoFileIsCreated) {
    auto missing = folder.path() / "missing.db";
    Databases::SQLiteDatabase backEnd(FilePath(missing.string()), true);
    std::string message;
    int code = 0;
    try {
        delete backEnd.createConnection();
        ADD_FAILURE() << "opened a missing file";
    } catch (Databases::SQLiteException& e) {
        message = e.getMessage();
        code = e.getOSError();
    }
    EXPECT_EQ(code, SQLITE_CANTOPEN);
    EXPECT_EQ(message.rfind("SQLite Exception: Function returned: 14 DBFile: " + missing.string() +
                                " SQL:  SQLITE Error code: 14 SQLITE Error message: ",
                            0),
              0u)
        << message;
    EXPECT_NE(message.find(" [OS Error: 14]"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(missing));
}

TEST_F(DatabaseTest, AStatementErrorNamesTheFileAndTheSQL) {
    DBSession session = db().getSession();
    std::string message =
        messageOfThrown<Databases::SQLiteException>([&] { session.executeQuery("SELECT * FROM NOWHERE"); });
    EXPECT_NE(message.find(" DBFile: " + file.string() +
                           " SQL: SELECT * FROM NOWHERE SQLITE Error code: 1 "
                           "SQLITE Error message: no such table: NOWHERE"),
              std::string::npos)
        << message;
    EXPECT_EQ(messageOfThrown<Exception>([&] { session.executeQuery("  -- only a comment"); }),
              "Assertion failed.");
}

// Shared-cache mode decides whether an exclusive request really locks and whether the connection
// reads uncommitted data.
TEST_F(DatabaseTest, WithoutSharedCacheBeginIsAlwaysPlainAndReadUncommittedOnlyChangesTheFlag) {
    for (bool shared : {true, false}) {
        SCOPED_TRACE(shared ? "shared cache" : "private cache");
        Databases::SQLiteDatabase backEnd(FilePath(file.string()), shared);
        std::unique_ptr<Databases::ConnectionInternal> connection(backEnd.createConnection());
        auto* sqlite = static_cast<Databases::SQLiteConnection*>(connection.get());
        EXPECT_TRUE(sqlite->isReadUncommitted());
        sqlite->setReadUncommitted(false);
        EXPECT_FALSE(sqlite->isReadUncommitted());
        connection->begin(true);
        EXPECT_EQ(observer->tryExec("SELECT * FROM T"), shared ? SQLITE_BUSY : SQLITE_OK);
        connection->commit();
        connection->closeConnection();
    }
}

// A connection runs its transaction statements again and again: one that fails leaves the next
// transactions working, and closing the connection leaves nothing of them open.
TEST_F(DatabaseTest, TransactionStatementsRunAgainAfterAFailureAndCloseWithTheConnection) {
    LogFileCapture log;
    Databases::SQLiteDatabase backEnd(FilePath(file.string()), true);
    std::unique_ptr<Databases::ConnectionInternal> connection(backEnd.createConnection());
    EXPECT_THROW(connection->commit(), Databases::SQLiteException); // no transaction open
    for (int id = 1; id <= 3; ++id) {
        connection->begin(false);
        EXPECT_THROW(connection->begin(false), Databases::SQLiteException); // already open
        std::unique_ptr<Databases::ResultSetInternal> inserted(
            connection->executeQuery("INSERT INTO T (ID) VALUES (" + std::to_string(id) + ")"));
        inserted.reset();
        if (id == 2)
            connection->rollback();
        else
            connection->commit();
    }
    EXPECT_EQ(observer->count("T"), 2);
    connection->begin(true);
    EXPECT_EQ(observer->tryExec("SELECT * FROM T"), SQLITE_BUSY);
    connection->commit();
    EXPECT_EQ(observer->tryExec("SELECT * FROM T"), SQLITE_OK);
    connection->closeConnection();
    EXPECT_FALSE(logged(log, "Error occurred while closing"));
}

TEST_F(DatabaseTest, EveryConnectionGetsOnlyAValidSynchronousMode) {
    struct Case {
        std::string setting;
        std::string mode; // as PRAGMA synchronous reports it
    };
    // SQLite's default is FULL (2); an invalid text leaves it.
    for (const Case& c :
         std::vector<Case>{{"OFF", "0"}, {"normal", "1"}, {"2", "2"}, {"FULL; DROP TABLE T", "2"}}) {
        SCOPED_TRACE(c.setting);
        DB_SYNCHRONOUS = c.setting;
        Databases::SQLiteDatabase backEnd(FilePath(file.string()), true);
        std::unique_ptr<Databases::ConnectionInternal> connection(backEnd.createConnection());
        Databases::ResultSet results(connection->executeQuery("PRAGMA synchronous"));
        EXPECT_EQ(results.nextRow().getString(1), c.mode);
        results.close();
        connection->closeConnection();
    }
    EXPECT_EQ(observer->count("T"), 0);
}

// Another connection holds the write lock: the statement polls and, at the lowered limit, gives
// up with the interruption that ends the thread's work.
TEST_F(DatabaseTest, ABusyDatabaseIsWaitedOutUntilTheGiveUpLimit) {
    LogFileCapture log;
    Databases::setBusyGiveUpMs(40);
    struct Case {
        const char* lock;
        const char* warning;
    };
    for (const Case& c :
         {Case{"BEGIN IMMEDIATE; INSERT INTO T (ID) VALUES (1);", "Gave up trying to step through a query"},
          Case{"BEGIN EXCLUSIVE;", "Gave up trying to create a statement: "}}) {
        SCOPED_TRACE(c.lock);
        RawConnection writer(file);
        writer.exec(c.lock);
        // A fresh connection must read the schema to prepare, which the exclusive lock forbids.
        EXPECT_EQ(messageOfThrown<ThreadInterruptedException>([&] {
                      DBSession session = db().getSession();
                      session.executeQuery("INSERT INTO T (ID) VALUES (2)");
                  }),
                  "Thread interrupted");
        EXPECT_TRUE(logged(log, c.warning));
        writer.exec("ROLLBACK");
        database.reset();
    }
    EXPECT_EQ(committed(), 0);
}

// interrupt is the one call from another thread: it ends a long statement with the interruption.
TEST_F(DatabaseTest, InterruptFromAnotherThreadEndsALongQuery) {
    LogFileCapture log;
    std::atomic<Databases::ConnectionInternal*> running{nullptr};
    // The worker says it has finished before its session gives the connection back, under the lock
    // the interruptions take, so that no interruption lands on a connection that has gone.
    std::mutex guard;
    bool finished = false;
    std::string outcome;
    std::thread worker([&] {
        DBSession session = db().getSession();
        running.store(db().getPool().getCurrentThreadConnection());
        try {
            session.executeQuery("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) "
                                 "SELECT COUNT(*) FROM c");
            outcome = "finished";
        } catch (ThreadInterruptedException& e) {
            outcome = e.getMessage();
        } catch (ExceptionWithLine& e) {
            outcome = e.getMessage();
        }
        std::lock_guard<std::mutex> lock(guard);
        finished = true;
    });
    ASSERT_TRUE(eventually([&] { return running.load() != nullptr; }));
    // The interruption may come before the statement starts; it is repeated until it lands.
    EXPECT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> lock(guard);
        if (!finished)
            running.load()->interrupt();
        return finished;
    }));
    worker.join();
    EXPECT_EQ(outcome, "Thread interrupted");
    EXPECT_TRUE(logged(log, "Caught SQLITE_INTERRUPT signal"));
    EXPECT_FALSE(db().isInTransaction());
    insert(1); // the connection serves the next transaction
    EXPECT_EQ(committed(), 1);
}

} // namespace
} // namespace Velmora::Testing
