// The clean shutdown can happen once per process, and some failures end the process, so each
// scenario here runs in a child process of its own and reports what it saw on its error stream.

#include "WorkTestSupport.h"
#include "platform/Exceptions.h"
#include "platform/Thread.h"
#include "runtime/ThreadPool.h"
#include "runtime/WorkManager.h"
#include "support/LogCapture.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <unistd.h>

namespace Velmora {
namespace {

using namespace Testing;

class WorkShutdownTest : public ::testing::Test {
protected:
    // In the threadsafe style the child re-executes the test binary instead of forking a process
    // that may already have threads. Setting it here puts it in force before each test body, in
    // the child as well.
    WorkShutdownTest() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Idle threads wait without a time slice (an hour's poll interval stands for none): the
// shutdown's interruption itself ends their wait.
TEST_F(WorkShutdownTest, IdlePooledThreadsEndAtShutdownWithoutBeingAbandoned) {
    // At 100 ms an idle thread could also notice the shutdown at its next poll. At an hour it
    // could not: the alarm would kill the child after 30 seconds, and the expected exit code 0
    // would be missed.
    for (uint32_t pollMs : {100u, 3600000u}) {
        SCOPED_TRACE("poll interval " + std::to_string(pollMs) + " ms");
        // All three threads are taken before one is returned, so the pool has to supply three
        // different ones. Without the wait for registration, registered=0 might only mean that a
        // thread had not started yet. The pool still counts its three items after their threads
        // have ended.
        EXPECT_EXIT(
            {
                alarm(30);
                ThreadPool pool(threadPoolLimits(3), pollMs);
                std::vector<uint32_t> ids;
                for (int i = 0; i < 3; ++i)
                    ids.push_back(pool.checkout()->threadId);
                for (ThreadPoolThread* thread : pool.getAllItems())
                    pool.checkin(thread);
                for (uint32_t id : ids)
                    eventually([id] { return Thread::isRegistered(id); });
                bool abandoned = Thread::cleanShutdown(60000);
                int registered = 0;
                for (uint32_t id : ids)
                    registered += Thread::isRegistered(id) ? 1 : 0;
                fprintf(stderr, "abandoned=%d registered=%d counted=%u\n", abandoned, registered,
                        pool.getItemCount());
                _exit(0);
            },
            ::testing::ExitedWithCode(0), "abandoned=0 registered=0 counted=3");
    }
}

TEST_F(WorkShutdownTest, AfterTheShutdownNoWorkWaitsForARunStillMarkedRunning) {
    // The gate is never opened, so this run outlasts the shutdown, whose zero limit leaves it
    // abandoned. The manager must not own the work, because a thread is still inside the object
    // when it is unregistered. This run is the one in runs=1.
    EXPECT_EXIT(
        {
            alarm(30);
            ConsoleLog console(2);
            WorkManager manager(nullptr, 1);
            Gate never;
            auto* stubborn = new TestWork(stubbornlyUntil(never));
            stubborn->params.setOwnedByManager(false);
            manager.addRecurringWork(stubborn, 1000, WorkGroups{}, WorkManager::RUN_NOW);
            eventually([&] { return stubborn->runs.load() == 1; });
            bool abandoned = Thread::cleanShutdown(0);
            manager.destroyRecurringWork(stubborn, 0); // no time limit: only the shutdown ends it
            // No new run can get a thread now; the work is rolled back, not left marked running.
            auto* late = new TestWork;
            bool refused = false;
            try {
                // The refusal reaches the caller as an exception, so refused=1 and lateRunning=0
                // together show that the failed start was undone.
                manager.addRecurringWork(late, 1000, std::string("DL"), WorkManager::RUN_NOW);
            } catch (ThreadInterruptedException&) {
                refused = true;
            }
            fprintf(stderr, "abandoned=%d registered=%d refused=%d lateRunning=%d runs=%d\n", abandoned,
                    manager.isRegistered(stubborn), refused, late->params.isRunning(),
                    manager.getRunningWorks());
            _exit(0);
        },
        ::testing::ExitedWithCode(0), "abandoned=1 registered=0 refused=1 lateRunning=0 runs=1");
}

TEST_F(WorkShutdownTest, AProgramFailureLeavingAWorkEndsTheProcessAfterItsBookkeeping) {
    for (bool pooled : {false, true}) {
        SCOPED_TRACE(pooled ? "pooled thread" : "own thread");
        // The child's main thread only sleeps while the failure ends the process from the work's
        // thread. If it did not, the sleep would finish after 20 seconds, before the alarm, and
        // the exit code would be 0 instead of 1.
        EXPECT_EXIT(
            {
                alarm(30);
                ConsoleLog console(2);
                ThreadPool pool(threadPoolLimits(3), 1);
                WorkManager manager(pooled ? &pool : nullptr, 1);
                manager.addRecurringWork(
                    new TestWork([](TestWork&) { THROW_EXCEPTION(FileException("disk on fire")); }), 1000,
                    WorkGroups{}, WorkManager::RUN_NOW);
                Platform::sleepMs(20000);
                _exit(0);
            },
            ::testing::ExitedWithCode(1), "Thread threw unhandled CV exception: disk on fire");
    }
}

TEST_F(WorkShutdownTest, TheSchedulerEndsQuietlyWhenItIsInterrupted) {
    // The manager is on the heap so that it can be deleted before _exit, which runs no
    // destructors. Its destructor thus meets a scheduler that has already ended, and a hang there
    // would run into the alarm.
    EXPECT_EXIT(
        {
            alarm(30);
            auto* manager = new WorkManager(nullptr, 1);
            manager->start();
            const uint32_t scheduler = manager->getSchedulerThreadId();
            eventually([scheduler] { return Thread::isRegistered(scheduler); });
            bool abandoned = Thread::cleanShutdown(60000);
            fprintf(stderr, "abandoned=%d schedulerRegistered=%d\n", abandoned,
                    Thread::isRegistered(scheduler));
            delete manager;
            _exit(0);
        },
        ::testing::ExitedWithCode(0), "abandoned=0 schedulerRegistered=0");
}

} // namespace
} // namespace Velmora
