#include "DatabaseTestSupport.h"
#include "platform/Threads.h"
#include "runtime/Exceptions.h"
#include "runtime/WorkManager.h"
#include "support/Eventually.h"
#include "support/ExpectException.h"
#include "support/FakeClock.h"
#include "support/LogCapture.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <mutex>
#include <set>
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

TEST_F(DatabaseTest, ThreadsWritingAtOnceAllSucceedOnConnectionsOfTheirOwn) {
    db(); // made before the threads share it
    constexpr int threads = 4;
    constexpr int transactions = 25;
    std::vector<std::thread> writers;
    std::atomic<int> failures{0};
    std::mutex connectionsMutex;
    std::set<Databases::ConnectionInternal*> connections;
    Gate allOpen;
    std::atomic<int> open{0};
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
                        if (open.fetch_add(1) + 1 == threads)
                            allOpen.open();
                        EXPECT_TRUE(allOpen.waitOpen());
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
TEST_F(DatabaseTest, AWriterHoldingTheLockMakesTheOtherWaitAndThenProceed) {
    for (bool shared : {true, false}) {
        SCOPED_TRACE(shared ? "shared cache" : "private cache");
        database.reset();
        observer->exec("DELETE FROM T");
        db(shared);
        CountingSleeper sleeper;
        Gate release;
        std::atomic<bool> holding{false};
        std::thread holder([&] {
            DBSession session = db().getSession();
            insert(session, 1);
            holding.store(true);
            EXPECT_TRUE(release.waitOpen());
        });
        ASSERT_TRUE(eventually([&] { return holding.load(); }));
        std::atomic<bool> done{false};
        std::thread waiter([&] {
            insert(2);
            done.store(true);
        });
        EXPECT_TRUE(eventually([&] { return sleeper.pauses.load() > 3; }));
        EXPECT_FALSE(done.load());
        release.open();
        holder.join();
        waiter.join();
        EXPECT_EQ(committed(), 2);
    }
}

// Shutdown waits for lent connections; one that comes back is destroyed at its check-in, and a
// statement that does not end is interrupted.
TEST_F(DatabaseTest, ShutdownWaitsForLentConnectionsAndInterruptsThoseThatStayBusy) {
    LogFileCapture log;
    db().getPool().setShutdownWaitMs(20000);
    {
        Gate release;
        std::atomic<bool> holding{false};
        std::thread holder([&] {
            DBSession session = db().getSession();
            insert(session, 1);
            holding.store(true);
            EXPECT_TRUE(release.waitOpen());
        });
        ASSERT_TRUE(eventually([&] { return holding.load(); }));
        std::thread closer([&] { db().close(); });
        ASSERT_TRUE(eventually([&] { return logged(log, "Resetting DB Pool for shutdown..."); }));
        EXPECT_EQ(db().getPool().getItemCount(), 0u); // the lent connection is no longer the pool's
        release.open();
        holder.join();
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
            running.store(true);
            session.executeQuery("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) "
                                 "SELECT COUNT(*) FROM c");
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

TEST_F(DatabaseTest, IdleConnectionsAboveTheSoftLimitAreClosedByTheUpkeep) {
    FakeClock clock;
    db();
    constexpr int threads = 3;
    std::atomic<int> open{0};
    Gate allOpen;
    std::vector<std::thread> users;
    for (int t = 0; t < threads; ++t)
        users.emplace_back([&] {
            TransactionScope scope = db().beginTransaction(false);
            if (open.fetch_add(1) + 1 == threads)
                allOpen.open();
            EXPECT_TRUE(allOpen.waitOpen());
        });
    for (auto& user : users)
        user.join();
    EXPECT_EQ(db().getPool().getItemCount(), 3u);
    clock.advanceMs(30001);
    db().getPool()._maintain();
    EXPECT_EQ(db().getPool().getItemCount(), 1u);
}

// Once handed to recurring work, the upkeep runs on the work manager's schedule, not at check-outs.
TEST_F(DatabaseTest, BackgroundUpkeepClosesIdleConnectionsOnTheWorkManager) {
    FakeClock clock;
    WorkManager manager(nullptr, 10);
    manager.start();
    db();
    std::atomic<int> open{0};
    Gate allOpen;
    std::vector<std::thread> users;
    for (int t = 0; t < 2; ++t)
        users.emplace_back([&] {
            TransactionScope scope = db().beginTransaction(false);
            if (open.fetch_add(1) + 1 == 2)
                allOpen.open();
            EXPECT_TRUE(allOpen.waitOpen());
        });
    for (auto& user : users)
        user.join();
    db().startBackgroundTesting(&manager, 60000);
    EXPECT_TRUE(db().getPool().isBackgroundTesting());
    clock.advanceMs(30001);
    insert(1); // a check-out no longer trims the pool
    EXPECT_EQ(db().getPool().getItemCount(), 2u);
    clock.advanceMs(60001);
    EXPECT_TRUE(eventually([&] { return db().getPool().getItemCount() == 1u; }));
    database.reset(); // stops the recurring upkeep while its manager still exists
}

TEST_F(DatabaseTest, ACheckOutThatFindsNoConnectionInTimeFails) {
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
