/*
 * Drives transactions through sessions and scopes and checks the outcome from a second connection,
 * which sees a row only once it is committed. Sessions and scopes count as levels of one
 * transaction per thread: the first to open begins it, later ones join, and the last to close
 * commits or rolls back. Hooks added meanwhile wait for that close and are dropped if it does not
 * commit. The tests go on to what surrounds this: failing hooks and commits, moved and closed
 * handles, the statement cache that stays with a pooled connection, closing the database, and
 * connections used outside the pool.
 */
#include "DatabaseTestSupport.h"
#include "platform/Exceptions.h"
#include "support/ExpectException.h"
#include "support/LogCapture.h"

#include <algorithm>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace Velmora::Testing {
namespace {

using Databases::DBSession;
using Databases::PostCommitHook;
using Databases::ResultSet;
using Databases::Row;
using Databases::TransactionScope;

// A hook that records its run in a shared journal, with what another connection saw then.
class RecordingHook : public PostCommitHook {
public:
    // The journal is held by reference and written to even by the destructor, so a test declares
    // it before the session whose close may run or drop the hook.
    RecordingHook(std::vector<std::string>& journal, std::string name, std::function<void()> action = {})
        : journal(journal), name(std::move(name)), action(std::move(action)) {}
    // The entry made on deletion tells a hook that ran ("x", "~x") from one dropped unrun ("~x").
    // It also shows that the receiver of the raw pointer deletes it; no test does so itself.
    ~RecordingHook() override { journal.push_back("~" + name); }
    // The name goes in before the action runs, so a hook whose action throws still leaves a trace
    // of having started.
    void postCommit() override {
        journal.push_back(name);
        if (action)
            action();
    }

private:
    std::vector<std::string>& journal;
    std::string name;
    std::function<void()> action;
};

// Each step opens or closes one level; after it, the thread's depth and what another connection
// sees are checked. Only the close of the outermost level commits.
TEST_F(DatabaseTest, NestedScopesAndSessionsCommitOnlyAtTheOutermostClose) {
    auto& database = db();
    // depth is the number of levels open after the step, and visible the count of committed rows
    // then.
    struct Step {
        std::string action;
        uint32_t depth;
        int64_t visible;
    };
    // An insert leaves the depth as it was, because its own session has closed before the checks.
    // All three rows stay invisible while the depth falls from 3 through 2 to 1, and appear
    // together when it reaches 0.
    std::vector<Step> steps = {
        {"open scope", 1, 0},      {"open session", 2, 0},    {"insert", 2, 0},          {"open scope", 3, 0},
        {"insert", 3, 0},          {"close innermost", 2, 0}, {"open session", 3, 0},    {"insert", 3, 0},
        {"close innermost", 2, 0}, {"close innermost", 1, 0}, {"close innermost", 0, 3},
    };
    std::vector<TransactionScope> scopes;
    std::vector<DBSession> sessions;
    // Scopes and sessions are of different types and live in separate vectors, so this third stack
    // records which of the two holds the innermost level. Closing by it keeps the order strictly
    // last in, first out.
    std::vector<bool> levelIsSession;
    int id = 0;
    for (const Step& step : steps) {
        // The number is the count of levels open before the step, not the position of the step in
        // the list.
        SCOPED_TRACE(step.action + " #" + std::to_string(levelIsSession.size()));
        if (step.action == "open scope") {
            scopes.push_back(database.beginTransaction(false));
            levelIsSession.push_back(false);
        } else if (step.action == "open session") {
            sessions.push_back(database.getSession());
            levelIsSession.push_back(true);
        } else if (step.action == "insert") {
            DBSession session = database.getSession(); // one more level, for the statement only
            insert(session, ++id);
        } else {
            if (levelIsSession.back()) {
                // Closed by hand before the pop, so that a failing commit would throw here; the
                // destructor that pop_back runs then finds nothing left to close.
                sessions.back().close();
                sessions.pop_back();
            } else {
                scopes.back().close();
                scopes.pop_back();
            }
            levelIsSession.pop_back();
        }
        EXPECT_EQ(database.getPool().getCurrentThreadDepth(), step.depth);
        EXPECT_EQ(database.isInTransaction(), step.depth > 0);
        EXPECT_EQ(committed(), step.visible);
    }
}

// An exclusive scope followed by a session: the session joins (no second BEGIN, which SQLite would
// refuse inside a transaction), closing it commits nothing, closing the scope commits.
TEST_F(DatabaseTest, ASessionJoinsAnExclusiveScopeAndAnExclusiveRequestJoinsAnOrdinaryOne) {
    {
        TransactionScope scope = db().beginTransaction(true);
        {
            // The inner block ends this session while the scope is still open. Had its close
            // committed, the exclusive lock would be gone and the observer's read below would
            // succeed.
            DBSession session = db().getSession();
            insert(session, 1);
        }
        // Exclusive: the observer cannot even read (and so sees nothing uncommitted).
        EXPECT_EQ(observer->tryExec("SELECT * FROM T"), SQLITE_BUSY);
    }
    EXPECT_EQ(committed(), 1);
    {
        DBSession ordinary = db().getSession();
        // Declared last, so destroyed first: its close takes the depth from 2 to 1, and the close
        // of the ordinary session then commits row 2.
        TransactionScope joined = db().beginTransaction(true);
        insert(ordinary, 2);
        // Still ordinary: a reader of committed data is not locked out.
        EXPECT_EQ(observer->tryExec("SELECT * FROM T"), SQLITE_OK);
    }
    EXPECT_EQ(committed(), 2);
}

// Unwinding destroys the session just as a normal end of block does, so an exception alone undoes
// nothing: without the mark, both inserts are committed and the hook runs.
TEST_F(DatabaseTest, AnExceptionUnwindingTheScopesCommitsWhatRanUnlessMarkedForRollback) {
    std::vector<std::string> journal;
    for (bool rollback : {false, true}) {
        SCOPED_TRACE(rollback ? "setRollbackOnly" : "plain");
        journal.clear();
        // The plain pass leaves two committed rows; kept, they would make the rollback pass count
        // 2 where it expects 0.
        observer->exec("DELETE FROM T");
        try {
            DBSession session = db().getSession();
            db().addPostCommitHook(new RecordingHook(journal, "hook"));
            try {
                insert(session, 1);
                insert(session, 2);
                THROW_EXCEPTION(Exception("failure after two inserts"));
            } catch (Exception&) {
                // The mark has to be set in this inner handler, while the session is still open.
                // By the time the outer handler runs, unwinding has closed the session and settled
                // the transaction.
                if (rollback)
                    db().setRollbackOnly();
                throw;
            }
        } catch (Exception& e) {
            EXPECT_EQ(e.getMessage(), "failure after two inserts");
        }
        EXPECT_FALSE(db().isInTransaction());
        EXPECT_EQ(committed(), rollback ? 0 : 2);
        // A rolled-back transaction drops its hooks without running them.
        const std::vector<std::string> expected =
            rollback ? std::vector<std::string>{"~hook"} : std::vector<std::string>{"hook", "~hook"};
        EXPECT_EQ(journal, expected);
    }
}

// Each hook is deleted before the next one starts, hence "a", "~a", "b" rather than all the runs
// followed by all the deletions.
TEST_F(DatabaseTest, HooksRunAfterTheCommitInTheOrderAddedAndOnlyOnce) {
    std::vector<std::string> journal;
    // Each hook appends the row count another connection sees as it runs; a 1 from the first hook
    // on means that the commit came before any of them.
    std::vector<int64_t> seen;
    {
        DBSession session = db().getSession();
        insert(session, 1);
        for (const char* name : {"a", "b", "c"})
            db().addPostCommitHook(new RecordingHook(journal, name, [&] { seen.push_back(committed()); }));
        EXPECT_TRUE(journal.empty());
    }
    EXPECT_EQ(journal, (std::vector<std::string>{"a", "~a", "b", "~b", "c", "~c"}));
    EXPECT_EQ(seen, (std::vector<int64_t>{1, 1, 1}));
    {
        // A second transaction on the same thread must not bring the hooks back: the journal stays
        // at three runs and three deletions.
        DBSession later = db().getSession();
        insert(later, 2);
    }
    EXPECT_EQ(journal.size(), 6u);
}

TEST_F(DatabaseTest, AHookAddedOutsideATransactionRunsAtOnceAndMayUseTheDatabase) {
    LogFileCapture log;
    std::vector<std::string> journal;
    // A start value the hook cannot produce here, so that an action that never ran fails the check
    // below.
    uint32_t depthInHook = 99;
    db().addPostCommitHook(new RecordingHook(journal, "now", [&] {
        // This session is the outermost level, hence depth 1, and its close at the end of the
        // lambda commits row 7 before addPostCommitHook returns.
        DBSession session = db().getSession();
        depthInHook = db().getPool().getCurrentThreadDepth();
        insert(session, 7);
    }));
    EXPECT_EQ(journal, (std::vector<std::string>{"now", "~now"}));
    EXPECT_EQ(depthInHook, 1u);
    EXPECT_EQ(committed(), 1);
    EXPECT_TRUE(logged(log, "Added post commit hook but no transaction in effect - running now"));
}

// A hook run after the commit opens a transaction of its own; a hook that fails drops the ones
// after it, and the closer is not told of a failure, since the commit happened.
TEST_F(DatabaseTest, AFailingHookDropsTheLaterHooksButNotTheCommit) {
    LogFileCapture log;
    std::vector<std::string> journal;
    {
        DBSession session = db().getSession();
        insert(session, 1);
        db().addPostCommitHook(new RecordingHook(journal, "uses db", [&] {
            // The first transaction is already over when this runs, so the session begins a new
            // one and commits row 2 by itself, before the next hook fails.
            DBSession again = db().getSession();
            insert(again, 2);
        }));
        db().addPostCommitHook(
            new RecordingHook(journal, "fails", [] { THROW_EXCEPTION(Exception("hook broke")); }));
        db().addPostCommitHook(new RecordingHook(journal, "dropped"));
        // Closed explicitly because a destructor would hide an exception. The failure of the
        // second hook shows up only in the log.
        EXPECT_NO_THROW(session.close());
    }
    EXPECT_EQ(journal, (std::vector<std::string>{"uses db", "~uses db", "fails", "~fails", "~dropped"}));
    EXPECT_EQ(committed(), 2);
    EXPECT_TRUE(logged(log, "Failed to unregister thread TX: hook broke"));
}

TEST_F(DatabaseTest, ClosingTwiceMovingAndClosingWithoutTransactionChangeNothing) {
    LogFileCapture log;
    TransactionScope scope = db().beginTransaction(false);
    TransactionScope moved = std::move(scope);
    EXPECT_TRUE(scope.isEmpty());
    // The moved-from scope no longer owns a level, so closing it must leave the transaction that
    // moved now holds open.
    scope.close();
    EXPECT_TRUE(db().isInTransaction());
    moved.close();
    moved.close();
    EXPECT_FALSE(db().isInTransaction());
    EXPECT_FALSE(logged(log, "Expected to find DB tx for current thread"));

    // With no transaction open, these two calls on the pool's state log the message instead of
    // throwing. None was logged before them, so the count of 2 is theirs.
    db().setRollbackOnly();
    db().getPool().endCurrentThreadTransaction();
    auto messages = log.messages();
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "Expected to find DB tx for current thread"), 2);
}

TEST_F(DatabaseTest, StatementCacheKeysSurviveTransactionsAndReplaceOnRepreparation) {
    {
        DBSession session = db().getSession();
        EXPECT_FALSE(session.hasPreparedStatement("1K"));
        EXPECT_EQ(messageOfThrown<InvalidArgException>([&] { session.getPreparedStatement("1K"); }),
                  "PS not exists");
        session.prepareStatement("1K", "SELECT 1");
        EXPECT_TRUE(session.hasPreparedStatement("1K"));
    }
    {
        // The one pooled connection came back with its cache.
        DBSession session = db().getSession();
        ASSERT_TRUE(session.hasPreparedStatement("1K"));
        EXPECT_EQ(session.getPreparedStatement("1K").executeQuery().nextRow().getInt(1), 1);
        // Preparing under a key already in use replaces the statement: the next query gives 2, and
        // the pool still counts one statement at the end. The handle from the line above was a
        // temporary and is gone by now.
        session.prepareStatement("1K", "SELECT 2");
        auto statement = session.getPreparedStatement("1K");
        EXPECT_EQ(statement.executeQuery().nextRow().getInt(1), 2);
    }
    EXPECT_EQ(db().getPool().getPreparedStatementCount(), 1u);
}

// A handle's destruction resets the statement: its bound values do not leak into the next use.
TEST_F(DatabaseTest, APreparedStatementIsResetWhenItsHandleGoes) {
    DBSession session = db().getSession();
    session.prepareStatement("1B", "SELECT ?");
    {
        auto statement = session.getPreparedStatement("1B");
        statement.bindString(1, "bound");
        EXPECT_EQ(statement.executeQuery().nextRow().getString(1), "bound");
    }
    // The same key gives the same cached statement, so a binding that outlived the first handle
    // would show up here as "bound".
    auto statement = session.getPreparedStatement("1B");
    ResultSet results = statement.executeQuery();
    Row row = results.nextRow();
    EXPECT_EQ(row.getString(1), ""); // NULL: nothing bound
    EXPECT_TRUE(results.nextRow().isEmpty());
    // Asked twice on purpose: sqlite3_step called again after SQLITE_DONE can start the statement
    // over, and the end of the results has to stay the end.
    EXPECT_TRUE(results.nextRow().isEmpty());
}

TEST_F(DatabaseTest, EscapingDoublesEverySingleQuote) {
    DBSession session = db().getSession();
    EXPECT_EQ(session.escapeString("'"), "''");
    // Quotes already doubled are doubled again, two becoming four: the input is taken as raw text,
    // so escaping twice changes the value.
    EXPECT_EQ(session.escapeString("it''s"), "it''''s");
    EXPECT_EQ(session.escapeString("plain"), "plain");
    EXPECT_EQ(db().int64ToSQL(-1), "-1");
    // The lowest value has no positive counterpart in 64 bits, so a conversion that negates first
    // would overflow on it.
    EXPECT_EQ(db().int64ToSQL(INT64_MIN), "-9223372036854775808");
}

// COMMIT waits for a reader of another connection to let go; when the wait gives up, an explicit
// close reports it, the work is rolled back, the hooks are dropped and the connection serves again.
TEST_F(DatabaseTest, AFailingCommitReachesTheExplicitCloserAndTheDestructorOnlyLogs) {
    LogFileCapture log;
    // The reader lets go only further down on this same thread, after the close has returned, so
    // the wait in COMMIT can end only by giving up.
    Databases::setBusyGiveUpMs(30);
    std::vector<std::string> journal;
    for (bool explicitClose : {true, false}) {
        SCOPED_TRACE(explicitClose ? "explicit close" : "destructor");
        journal.clear();
        RawConnection reader(file);
        reader.exec("BEGIN; SELECT COUNT(*) FROM T;"); // holds a shared lock until its COMMIT
        {
            DBSession session = db().getSession();
            insert(session, 1);
            db().addPostCommitHook(new RecordingHook(journal, "hook"));
            if (explicitClose) {
                // The transaction is over even though close throws, so the session's destructor at
                // the end of the block has nothing left to commit.
                EXPECT_THROW(session.close(), ThreadInterruptedException);
            }
        }
        // Released before insert(2), whose own commit would otherwise wait for the same reader and
        // give up too.
        reader.exec("COMMIT");
        EXPECT_FALSE(db().isInTransaction());
        EXPECT_EQ(committed(), 0);
        EXPECT_EQ(journal, std::vector<std::string>{"~hook"});
        insert(2);
        EXPECT_EQ(committed(), 1);
        observer->exec("DELETE FROM T");
    }
    EXPECT_TRUE(logged(log, "Failed to unregister thread TX: Thread interrupted"));
    // Both passes were served by one connection: the failed commits neither lost it nor made the
    // pool open another.
    EXPECT_EQ(db().getPool().getItemCount(), 1u);
}

TEST_F(DatabaseTest, AClosedDatabaseRefusesSessionsAndClosesOnce) {
    LogFileCapture log;
    // Puts a connection into the pool, so that the count of 0 at the end shows that close removed
    // it.
    insert(1);
    db().close();
    db().close();
    EXPECT_TRUE(db().isClosed());
    EXPECT_EQ(messageOfThrown<Databases::DatabaseException>([&] { db().getSession(); }), "DB is closed");
    EXPECT_EQ(messageOfThrown<Databases::DatabaseException>([&] { db().beginTransaction(false); }),
              "DB is closed");
    auto messages = log.messages();
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "Closing database..."), 1);
    EXPECT_EQ(db().getPool().getItemCount(), 0u);
}

TEST_F(DatabaseTest, TheUsageLineCountsConnectionsTransactionsAndStatements) {
    std::string path = file.string();
    // rfind with position 0 can match only at the very start, so a result of 0 means "begins
    // with"; the memory figures that follow vary and are left out. The pool starts at 0
    // connections and opens one on the first session.
    EXPECT_EQ(db().getUsageInfo().rfind(
                  "0 connections. 0 transactions. 0 prepared statements.SQLite info: file=" + path +
                      "SQLite Mem usage: ",
                  0),
              0u)
        << db().getUsageInfo();
    DBSession session = db().getSession();
    insert(session, 1);
    EXPECT_EQ(db().getUsageInfo().rfind("1 connections. 1 transactions. 1 prepared statements.", 0), 0u);
    const std::string info = db().getUsageInfo();
    EXPECT_NE(info.find(" kb. SQLite Highwater mem usage: "), std::string::npos);
    EXPECT_EQ(info.substr(info.size() - 4), " KB.");
}

TEST_F(DatabaseTest, ConnectionsOutsideThePoolBeginNoTransaction) {
    Databases::ConnectionHolder holder = db().createConnection();
    Databases::executeOnConnection(holder, "INSERT INTO T (ID) VALUES (5)");
    EXPECT_EQ(committed(), 1); // autocommit: visible at once
    EXPECT_EQ(db().getPool().getItemCount(), 0u);
    Databases::releaseConnection(holder);
    EXPECT_TRUE(holder.isEmpty());
    // Releasing empties the holder, and releasing an empty one does nothing, but running a
    // statement on it is refused with an exception.
    Databases::releaseConnection(holder);
    EXPECT_THROW(Databases::executeOnConnection(holder, "SELECT 1"), InvalidArgException);
}

} // namespace
} // namespace Velmora::Testing
