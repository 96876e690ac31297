#include "DatabaseTestSupport.h"
#include "platform/Exceptions.h"
#include "platform/Thread.h"
#include "platform/Threads.h"
#include "runtime/WorkManager.h"
#include "support/Eventually.h"
#include "support/ExpectException.h"
#include "support/FakeClock.h"
#include "support/LogCapture.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <set>
#include <sqlite3.h>
#include <string>
#include <thread>
#include <vector>

namespace Velmora::Testing {
namespace {

using Databases::DBSession;
using Databases::TransactionScope;

// Counts the pauses of busy waits (the only Platform::sleepMs calls while it is installed) and
// sleeps for real.
class CountingSleeper : public Platform::Sleeper {
public:
    CountingSleeper() { Platform::setSleeper(this); }
    ~CountingSleeper() override { Platform::setSleeper(nullptr); }
    void sleepMs(uint32_t ms) override {
        pauses.fetch_add(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
    std::atomic<int> pauses{0};
};

// Lets a number of threads go on only once all of them have arrived (bounded).
class Rendezvous {
public:
    explicit Rendezvous(int threads) : threads(threads) {}
    bool arriveAndWait() {
        if (arrived.fetch_add(1) + 1 == threads)
            all.open();
        return all.waitOpen();
    }

private:
    const int threads;
    std::atomic<int> arrived{0};
    Gate all;
};

class DatabaseThreadsTest : public DatabaseTest {
protected:
    // A thread that writes one row and then keeps its transaction, and with it the write lock,
    // until released.
    class LockHolder {
    public:
        LockHolder(DatabaseThreadsTest& test, int id)
            : thread([this, &test, id] {
                  DBSession session = test.db().getSession();
                  insert(session, id);
                  holding.store(true);
                  EXPECT_TRUE(releaseGate.waitOpen());
              }) {}
        ~LockHolder() { release(); }
        // True once the row is written and the lock held.
        bool waitHolding() const {
            return eventually([this] { return holding.load(); });
        }
        // Ends the transaction, committing the row, and the thread.
        void release() {
            releaseGate.open();
            if (thread.joinable())
                thread.join();
        }

    private:
        std::atomic<bool> holding{false};
        Gate releaseGate;
        std::thread thread; // last: it starts once the rest is made
    };

    // That many threads each open a transaction at the same time, so that the pool lends that many
    // connections, and end it once all are open.
    void openTransactionsAtOnce(int threads) {
        db(); // made before the threads share it
        Rendezvous allOpen(threads);
        std::vector<std::thread> users;
        for (int t = 0; t < threads; ++t)
            users.emplace_back([&] {
                TransactionScope scope = db().beginTransaction(false);
                EXPECT_TRUE(allOpen.arriveAndWait());
            });
        for (auto& user : users)
            user.join();
    }
};

TEST_F(DatabaseThreadsTest, ThreadsWritingAtOnceAllSucceedOnConnectionsOfTheirOwn) {
    db(); // made before the threads share it
    constexpr int threads = 4;
    constexpr int transactions = 25;
    std::vector<std::thread> writers;
    std::atomic<int> failures{0};
    std::mutex connectionsMutex;
    std::set<Databases::ConnectionInternal*> connections;
    Rendezvous allOpen(threads);
    for (int t = 0; t < threads; ++t) {
        writers.emplace_back([&, t] {
            try {
                for (int i = 0; i < transactions; ++i) {
                    DBSession session = db().getSession();
                    if (i == 0) {
                        // The first transactions are open together, before any of them writes:
                        // each has its own connection.
                        {
                            std::lock_guard<std::mutex> guard(connectionsMutex);
                            connections.insert(db().getPool().getCurrentThreadConnection());
                        }
                        EXPECT_TRUE(allOpen.arriveAndWait());
                    }
                    insert(session, t * 1000 + i);
                    insert(session, t * 1000 + i + 500);
                    EXPECT_EQ(db().getPool().getCurrentThreadDepth(), 1u);
                }
            } catch (ExceptionWithLine& e) {
                ADD_FAILURE() << e.what();
                failures.fetch_add(1);
            }
        });
    }
    for (auto& writer : writers)
        writer.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(connections.size(), static_cast<size_t>(threads));
    EXPECT_EQ(committed(), threads * transactions * 2);
    EXPECT_EQ(db().getPool().getTransactionCount(), 0u);
}

// A writer holds the lock; the other waits in the busy loop, and proceeds once the lock is gone.
TEST_F(DatabaseThreadsTest, AWriterHoldingTheLockMakesTheOtherWaitAndThenProceed) {
    for (bool shared : {true, false}) {
        SCOPED_TRACE(shared ? "shared cache" : "private cache");
        database.reset();
        observer->exec("DELETE FROM T");
        db(shared);
        CountingSleeper sleeper;
        LockHolder holder(*this, 1);
        ASSERT_TRUE(holder.waitHolding());
        std::atomic<bool> done{false};
        std::thread waiter([&] {
            insert(2);
            done.store(true);
        });
        EXPECT_TRUE(eventually([&] { return sleeper.pauses.load() > 3; }));
        EXPECT_FALSE(done.load());
        holder.release();
        waiter.join();
        EXPECT_EQ(committed(), 2);
    }
}

// Without a shared cache two transactions that read and then write: opened deferred, each would
// hold its read lock while waiting for the other's, and neither could go on until the busy wait
// gave up. A transaction that will write takes the write lock as it begins, so that the second
// waits for the first to end, and both commit.
TEST_F(DatabaseThreadsTest, TwoTransactionsThatReadAndThenWriteBothCommitWithoutASharedCache) {
    db(false);
    Databases::setBusyGiveUpMs(20000);
    insert(1);
    Gate firstHasRead;
    std::atomic<bool> secondHasRead{false};
    std::atomic<int> failures{0};
    auto readThenWrite = [&](int id, const std::function<void()>& afterReading) {
        try {
            TransactionScope transaction = db().beginTransaction(false);
            DBSession session = db().getSession();
            EXPECT_GE(session.executeQuery("SELECT COUNT(*) FROM T").nextRow().getInt64(1), 1);
            afterReading();
            insert(session, id);
        } catch (...) {
            failures.fetch_add(1);
        }
    };
    std::thread first([&] {
        readThenWrite(10, [&] {
            firstHasRead.open();
            // The second reads too, where it can, before this one writes.
            eventually([&] { return secondHasRead.load(); }, std::chrono::milliseconds(1000));
        });
    });
    ASSERT_TRUE(firstHasRead.waitOpen());
    std::thread second([&] { readThenWrite(20, [&] { secondHasRead.store(true); }); });
    first.join();
    second.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(observer->column("SELECT ID FROM T ORDER BY ID"), (std::vector<std::string>{"1", "10", "20"}));
}

// Without a shared cache a session that has read holds the read lock until it ends. When it then
// writes while another transaction waits to commit (for that very read lock to go), neither can
// go on: the session's write fails at once, its transaction ends, and the other commits, instead
// of both waiting until the busy wait gives up.
TEST_F(DatabaseThreadsTest, ASessionThatReadsAndThenWritesWhileACommitWaitsForItFailsAndTheCommitGoesOn) {
    db(false);
    Databases::setBusyGiveUpMs(20000);
    insert(1);
    CountingSleeper sleeper;
    Gate readerHasRead;
    Gate writerWaits;
    std::string readerOutcome;
    std::atomic<bool> writerDone{false};
    std::thread reader([&] {
        try {
            DBSession session = db().getSession();
            EXPECT_EQ(session.executeQuery("SELECT COUNT(*) FROM T").nextRow().getInt64(1), 1);
            readerHasRead.open();
            EXPECT_TRUE(writerWaits.waitOpen());
            insert(session, 3);
            readerOutcome = "wrote";
        } catch (Databases::SQLiteException&) {
            readerOutcome = "failed";
        } catch (ThreadInterruptedException&) {
            readerOutcome = "gave up";
        }
    });
    ASSERT_TRUE(readerHasRead.waitOpen());
    std::thread writer([&] {
        try {
            TransactionScope transaction = db().beginTransaction(false);
            DBSession session = db().getSession();
            insert(session, 2);
        } catch (ExceptionWithLine& e) {
            ADD_FAILURE() << e.what();
        }
        writerDone.store(true);
    });
    // The writer's commit waits for the reader's lock.
    EXPECT_TRUE(eventually([&] { return sleeper.pauses.load() > 3; }));
    EXPECT_FALSE(writerDone.load());
    writerWaits.open();
    reader.join();
    writer.join();
    EXPECT_EQ(readerOutcome, "failed");
    EXPECT_EQ(observer->column("SELECT ID FROM T ORDER BY ID"), (std::vector<std::string>{"1", "2"}));
}

// A thread told to stop leaves a busy wait at once, for a statement and for a commit alike, while
// the lock it waits for is still held.
TEST_F(DatabaseThreadsTest, AnInterruptedThreadStopsWaitingForABusyDatabase) {
    LogFileCapture log;
    db(false);
    Databases::setBusyGiveUpMs(20000);
    for (bool inTransaction : {false, true}) {
        SCOPED_TRACE(inTransaction ? "a transaction scope" : "a session");
        CountingSleeper sleeper;
        LockHolder holder(*this, inTransaction ? 10 : 20);
        ASSERT_TRUE(holder.waitHolding());
        std::atomic<bool> interrupted{false};
        const uint32_t id = Thread::startThread(
            [&] {
                try {
                    if (inTransaction) {
                        TransactionScope transaction = db().beginTransaction(false);
                        insert(11);
                    } else {
                        insert(21);
                    }
                } catch (ThreadInterruptedException&) {
                    interrupted.store(true);
                }
            },
            PRIORITY_NORMAL, "Busy waiter");
        ASSERT_TRUE(eventually([&] { return sleeper.pauses.load() > 3; }));
        Thread::interrupt(id);
        Thread::join(id);
        EXPECT_TRUE(interrupted.load());
        EXPECT_EQ(committed(), inTransaction ? 1 : 0) << "the holder's row waits for its commit";
        holder.release();
    }
    EXPECT_FALSE(logged(log, "Gave up trying"));
    EXPECT_EQ(observer->column("SELECT ID FROM T ORDER BY ID"), (std::vector<std::string>{"10", "20"}));
}

// Without a shared cache a transaction scope holds the write lock from its beginning; a session
// alone, which reads or writes one statement at a time, takes it only when it writes.
TEST_F(DatabaseThreadsTest, WithoutASharedCacheATransactionScopeHoldsTheWriteLockFromItsBeginning) {
    db(false);
    {
        TransactionScope transaction = db().beginTransaction(false);
        const int whileOpen = observer->tryExec("BEGIN IMMEDIATE");
        if (whileOpen == SQLITE_OK)
            observer->exec("ROLLBACK");
        EXPECT_EQ(whileOpen, SQLITE_BUSY);
    }
    {
        DBSession session = db().getSession();
        EXPECT_EQ(session.executeQuery("SELECT COUNT(*) FROM T").nextRow().getInt64(1), 0);
        EXPECT_EQ(observer->tryExec("BEGIN IMMEDIATE"), SQLITE_OK);
        observer->exec("ROLLBACK");
    }
}

// Shutdown waits for lent connections; one that comes back is destroyed at its check-in, and a
// statement that does not end is interrupted.
TEST_F(DatabaseThreadsTest, ShutdownWaitsForLentConnectionsAndInterruptsThoseThatStayBusy) {
    LogFileCapture log;
    db().getPool().setShutdownWaitMs(20000);
    {
        LockHolder holder(*this, 1);
        ASSERT_TRUE(holder.waitHolding());
        std::atomic<bool> closed{false};
        std::thread closer([&] {
            db().close();
            closed.store(true);
        });
        // The lent connection is no longer the pool's, and the shutdown waits for it.
        EXPECT_TRUE(eventually([&] { return db().getPool().getItemCount() == 0u; }));
        EXPECT_FALSE(closed.load());
        holder.release();
        closer.join();
        EXPECT_EQ(committed(), 1);
        EXPECT_FALSE(logged(log, "Was unable to cleanly shutdown all running DB connections"));
    }
    database.reset();
    db().getPool().setShutdownWaitMs(100);
    std::atomic<bool> running{false};
    std::string outcome;
    std::thread worker([&] {
        try {
            DBSession session = db().getSession();
            insert(session, 2);
            // The statement itself tells that it runs: an interruption reaches only a statement
            // that has started.
            auto* connection =
                dynamic_cast<Databases::SQLiteConnection*>(db().getPool().getCurrentThreadConnection());
            ASSERT_NE(connection, nullptr);
            sqlite3_create_function(
                connection->getHandle(), "running", 0, SQLITE_UTF8, &running,
                +[](sqlite3_context* context, int, sqlite3_value**) {
                    static_cast<std::atomic<bool>*>(sqlite3_user_data(context))->store(true);
                    sqlite3_result_int(context, 1);
                },
                nullptr, nullptr);
            session.executeQuery("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) "
                                 "SELECT COUNT(*) FROM c WHERE running()");
        } catch (ThreadInterruptedException& e) {
            outcome = e.getMessage();
        }
    });
    ASSERT_TRUE(eventually([&] { return running.load(); }));
    db().close();
    worker.join();
    EXPECT_EQ(outcome, "Thread interrupted");
    EXPECT_EQ(committed(), 2); // what ran before the interruption was committed
    EXPECT_EQ(db().getUsageInfo().rfind("0 connections. 0 transactions. 0 prepared statements.", 0), 0u);
}

TEST_F(DatabaseThreadsTest, IdleConnectionsAboveTheSoftLimitAreClosedByTheUpkeep) {
    FakeClock clock;
    openTransactionsAtOnce(3);
    EXPECT_EQ(db().getPool().getItemCount(), 3u);
    clock.advanceMs(30001);
    db().getPool()._maintain();
    EXPECT_EQ(db().getPool().getItemCount(), 1u);
}

// Once handed to recurring work, the upkeep runs on the work manager's schedule, not at check-outs.
TEST_F(DatabaseThreadsTest, BackgroundUpkeepClosesIdleConnectionsOnTheWorkManager) {
    FakeClock clock;
    WorkManager manager(nullptr, 10);
    manager.start();
    openTransactionsAtOnce(2);
    db().startBackgroundTesting(&manager, 60000);
    EXPECT_TRUE(db().getPool().isBackgroundTesting());
    clock.advanceMs(30001);
    insert(1); // a check-out no longer trims the pool
    EXPECT_EQ(db().getPool().getItemCount(), 2u);
    clock.advanceMs(60001);
    EXPECT_TRUE(eventually([&] { return db().getPool().getItemCount() == 1u; }));
    database.reset(); // stops the recurring upkeep while its manager still exists
}

TEST_F(DatabaseThreadsTest, ACheckOutThatFindsNoConnectionInTimeFails) {
    PoolLimits limits = Databases::MAIN_DATABASE_POOL_LIMITS;
    limits.hardLimit = 1;
    limits.softLimit = 1;
    limits.acquireTimeoutMs = 150;
    db(true, limits);
    TransactionScope mine = db().beginTransaction(false);
    std::string message;
    std::thread other([&] {
        message = messageOfThrown<PoolException>([&] { db().getSession(); });
        EXPECT_FALSE(db().isInTransaction());
    });
    other.join();
    EXPECT_EQ(message, "Cannot acquire resource from object - took longer than 150 ms");
    EXPECT_EQ(db().getPool().getTransactionCount(), 1u);
}

} // namespace
} // namespace Velmora::Testing
