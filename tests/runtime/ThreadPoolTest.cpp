/*
 * Checks how pool threads are handed out, reused and retired. A test checks a thread out and gives
 * it a job with setWork; the thread runs it and then checks itself in, or leaves the pool after a
 * low-priority or failed job. Jobs report through a JobRecord, which the test polls with
 * eventually. A job's done flag comes before the check-in, so tests wait for backInPool before
 * they expect the same thread again.
 */
#include "runtime/ThreadPool.h"

#include "WorkTestSupport.h"
#include "platform/Exceptions.h"
#include "platform/Thread.h"

#include <atomic>
#include <cerrno>
#include <gtest/gtest.h>
#include <set>

namespace Velmora {
namespace {

using namespace Testing;

// What a job saw of its own thread.
struct JobRecord {
    // Stays 0 until the job starts, so tests also read it as "has run". The fields written by the
    // job are atomic because the test's thread reads them meanwhile.
    std::atomic<uint32_t> threadId{0};
    std::atomic<ThreadPriority> priority{PRIORITY_NORMAL};
    std::atomic<bool> interruptedAtStart{false};
    std::atomic<bool> done{false};
    // With no gate the job ends at once; with one it stays busy until the gate opens.
    const Gate* release = nullptr;
    // Chooses the kind of sleep while waiting: an interruption ends Thread::sleep with an
    // exception, whereas Platform::sleepMs carries on to the gate.
    bool interruptible = false;
};

void recordingJob(void* argument) {
    auto* record = static_cast<JobRecord*>(argument);
    record->threadId = Thread::getCurrentThreadID();
    record->priority = Platform::getThreadPriority(Thread::getCurrentThreadID());
    record->interruptedAtStart = Thread::isInterrupted(Thread::getCurrentThreadID());
    // Sets done in a destructor, so it is set even when an interruption throws out of the loop
    // below. It is the job's last access to the record, which may then go out of scope in the
    // test.
    struct Done {
        JobRecord* record;
        ~Done() { record->done = true; }
    } done{record};
    if (record->release) {
        while (!record->release->isOpen()) {
            if (record->interruptible)
                Thread::sleep(1);
            else
                Platform::sleepMs(1);
        }
    }
}

class ThreadPoolTest : public ::testing::Test {
protected:
    // Runs before the members are destroyed, so the threads are retired while the pool and the
    // clock still exist.
    ~ThreadPoolTest() override { retireAllThreads(pool); }

    // Waits until the thread has checked itself in after its job.
    bool backInPool(ThreadPoolThread* thread) {
        // Membership is tested as well as the check-out state, so a thread that has left the pool
        // does not count as returned.
        return eventually([&] {
            auto all = pool.getAllItems();
            return std::find(all.begin(), all.end(), thread) != all.end() && !pool.isCheckedOut(thread);
        });
    }

    // Declared before the pool, so it is in place when the pool is made and outlives it.
    FakeClock clock;
    ThreadPool pool{threadPoolLimits(3), 1};
};

TEST_F(ThreadPoolTest, AThreadIsReusedOnceItHasCheckedItselfIn) {
    EXPECT_EQ(pool.getItemCount(), 0u);
    ThreadPoolThread* thread = pool.checkout();
    EXPECT_EQ(pool.getItemCount(), 1u);
    JobRecord first;
    thread->setWork(&recordingJob, &first, PRIORITY_NORMAL);
    ASSERT_TRUE(eventually([&] { return first.done.load(); }));
    EXPECT_EQ(first.threadId.load(), thread->threadId);
    // Without this wait the next check-out could come before the thread is back, and the pool
    // would make a second one.
    ASSERT_TRUE(backInPool(thread));

    ThreadPoolThread* again = pool.checkout();
    EXPECT_EQ(again, thread);
    JobRecord second;
    again->setWork(&recordingJob, &second, PRIORITY_NORMAL);
    ASSERT_TRUE(eventually([&] { return second.done.load(); }));
    EXPECT_EQ(second.threadId.load(), first.threadId.load());
    EXPECT_EQ(pool.getItemCount(), 1u);
    ASSERT_TRUE(backInPool(thread));
}

TEST_F(ThreadPoolTest, SurplusIdleThreadsAreRetiredDownToTheKeptNumber) {
    // Keeps all five jobs busy until every thread is checked out, so none can be reused and the
    // pool has to grow to five.
    Gate release;
    JobRecord jobs[5];
    std::vector<ThreadPoolThread*> threads;
    for (JobRecord& job : jobs) {
        job.release = &release;
        ThreadPoolThread* thread = pool.checkout();
        thread->setWork(&recordingJob, &job, PRIORITY_NORMAL);
        threads.push_back(thread);
    }
    EXPECT_EQ(pool.getItemCount(), 5u) << "a check-out never waits for a thread";
    std::set<uint32_t> ids;
    for (ThreadPoolThread* thread : threads)
        ids.insert(thread->threadId);
    EXPECT_EQ(ids.size(), 5u);
    release.open();
    for (ThreadPoolThread* thread : threads)
        ASSERT_TRUE(backInPool(thread));

    // The time-out is exclusive: after exactly 20000 ms all five threads remain, and one
    // millisecond later the check-out trims them to the limit of three, so two end.
    clock.advanceMs(20000);
    ThreadPoolThread* kept = pool.checkout();
    EXPECT_EQ(pool.getItemCount(), 5u) << "retired at exactly the idle time-out";
    pool.checkin(kept);
    clock.advanceMs(1);
    kept = pool.checkout();
    EXPECT_EQ(pool.getItemCount(), 3u);
    // The two retired threads notice within a poll and end.
    EXPECT_TRUE(eventually([&] {
        int ended = 0;
        for (uint32_t id : ids)
            ended += Thread::isRunning(id) ? 0 : 1;
        return ended == 2;
    }));
    pool.checkin(kept);
}

TEST_F(ThreadPoolTest, ALowPriorityJobRunsAtIdlePriorityAndItsThreadIsNotReused) {
    ThreadPoolThread* thread = pool.checkout();
    const uint32_t lowered = thread->threadId;
    JobRecord low;
    thread->setWork(&recordingJob, &low, PRIORITY_LOW);
    ASSERT_TRUE(eventually([&] { return low.done.load(); }));
    EXPECT_EQ(low.priority.load(), PRIORITY_LOW);
    // Retired instead of returned: it leaves the pool and its thread ends.
    ASSERT_TRUE(eventually([&] { return !Thread::isRunning(lowered); }));
    // Read without another wait, so the thread must have left the pool before it ended.
    EXPECT_EQ(pool.getItemCount(), 0u);

    ThreadPoolThread* next = pool.checkout();
    JobRecord normal;
    next->setWork(&recordingJob, &normal, PRIORITY_NORMAL);
    ASSERT_TRUE(eventually([&] { return normal.done.load(); }));
    // On Linux a thread without privileges generally cannot raise its priority again, so a lowered
    // thread would pass its low priority on to later jobs. The next job therefore has to run on a
    // new thread.
    EXPECT_NE(normal.threadId.load(), lowered);
    EXPECT_EQ(normal.priority.load(), PRIORITY_NORMAL);
    ASSERT_TRUE(backInPool(next));
}

TEST_F(ThreadPoolTest, AHighPriorityJobIsFollowedByNormalPriorityOnTheSameThread) {
    for (bool refused : {false, true}) {
        SCOPED_TRACE(refused ? "raising refused" : "raising allowed");
        // EPERM makes priority changes fail as they do for a process without the right to raise
        // them; 0 ends the simulation.
        Platform::setPriorityChangeFailure(refused ? EPERM : 0);
        ThreadPoolThread* thread = pool.checkout();
        JobRecord high;
        thread->setWork(&recordingJob, &high, PRIORITY_HIGH);
        ASSERT_TRUE(eventually([&] { return high.done.load(); }));
        ASSERT_TRUE(backInPool(thread)) << "lowering back to normal is always possible, so it is reused";
        Platform::setPriorityChangeFailure(0);
        // In the other pass the system may grant or refuse the raise, depending on the process's
        // rights, so the job's priority is checked only where the outcome is fixed.
        if (refused) {
            EXPECT_EQ(high.priority.load(), PRIORITY_NORMAL) << "a refused change runs the job at normal";
        }
        // The check-out is also a needed step, since the thread gets its next job right below.
        EXPECT_EQ(pool.checkout(), thread);
        JobRecord next;
        thread->setWork(&recordingJob, &next, PRIORITY_NORMAL);
        ASSERT_TRUE(eventually([&] { return next.done.load(); }));
        EXPECT_EQ(next.threadId.load(), high.threadId.load());
        EXPECT_EQ(next.priority.load(), PRIORITY_NORMAL);
        ASSERT_TRUE(backInPool(thread));
    }
}

TEST_F(ThreadPoolTest, AnInterruptedJobDoesNotReachTheNextJobOnTheSameThread) {
    // Never opened, so the job can end only through the interruption.
    Gate never;
    ThreadPoolThread* thread = pool.checkout();
    JobRecord interrupted;
    interrupted.release = &never;
    interrupted.interruptible = true;
    thread->setWork(&recordingJob, &interrupted, PRIORITY_NORMAL);
    ASSERT_TRUE(eventually([&] { return interrupted.threadId.load() != 0; }));
    Thread::interrupt(thread->threadId);
    ASSERT_TRUE(eventually([&] { return interrupted.done.load(); }));
    ASSERT_TRUE(backInPool(thread));
    // The flag is cleared by the time the thread is back, or the next job would start interrupted.
    EXPECT_FALSE(Thread::isInterrupted(thread->threadId));

    EXPECT_EQ(pool.checkout(), thread);
    JobRecord next;
    thread->setWork(&recordingJob, &next, PRIORITY_NORMAL);
    ASSERT_TRUE(eventually([&] { return next.done.load(); }));
    EXPECT_FALSE(next.interruptedAtStart.load());
    EXPECT_EQ(next.threadId.load(), interrupted.threadId.load());
    ASSERT_TRUE(backInPool(thread));
}

// An idle thread sleeps until it is needed: with a poll interval longer than the test's bounds, a
// hand-over to a new or a returned thread still starts at once, and a retired idle thread ends.
TEST(ThreadPoolWaitTest, AnIdleThreadIsWokenByAHandOverAndByItsRetirement) {
    ThreadPool pool{threadPoolLimits(3), 3600000};
    ThreadPoolThread* thread = pool.checkout();
    for (const char* turn : {"a new thread", "a thread back in the pool"}) {
        SCOPED_TRACE(turn);
        // In the first turn the thread is still checked out from above; in the second it is idle
        // and has to be taken again.
        if (!pool.isCheckedOut(thread))
            ASSERT_EQ(pool.checkout(), thread);
        JobRecord job;
        thread->setWork(&recordingJob, &job, PRIORITY_NORMAL);
        ASSERT_TRUE(eventually([&] { return job.done.load(); }));
        EXPECT_EQ(job.threadId.load(), thread->threadId);
        ASSERT_TRUE(eventually([&] {
            auto all = pool.getAllItems();
            return std::find(all.begin(), all.end(), thread) != all.end() && !pool.isCheckedOut(thread);
        }));
    }
    // Copied first, because the thread object may be gone once it is removed from the pool.
    const uint32_t id = thread->threadId;
    pool.removeAllItems(-1);
    EXPECT_TRUE(eventually([id] { return !Thread::isRunning(id); }));
}

// The idle wait is no interruption point: an interruption that reaches a thread before its job
// (as the work manager's stop can, right after the hand-over) stays for that job, and the thread
// neither loses it nor ends.
TEST_F(ThreadPoolTest, AnInterruptionOfAnIdleThreadStaysForItsNextJob) {
    ThreadPoolThread* thread = pool.checkout();
    JobRecord first;
    thread->setWork(&recordingJob, &first, PRIORITY_NORMAL);
    ASSERT_TRUE(eventually([&] { return first.done.load(); }));
    ASSERT_TRUE(backInPool(thread));
    EXPECT_EQ(pool.checkout(), thread);
    Thread::interrupt(thread->threadId);
    JobRecord interrupted;
    // This job has no gate and never sleeps, so it does not use up the interruption itself. The
    // flag must still be clear once the thread is back.
    thread->setWork(&recordingJob, &interrupted, PRIORITY_NORMAL);
    ASSERT_TRUE(eventually([&] { return interrupted.done.load(); }));
    EXPECT_TRUE(interrupted.interruptedAtStart.load());
    EXPECT_EQ(interrupted.threadId.load(), first.threadId.load());
    ASSERT_TRUE(backInPool(thread));
    EXPECT_FALSE(Thread::isInterrupted(thread->threadId));
}

TEST_F(ThreadPoolTest, ASecondFunctionIsRefusedWhileTheFirstIsThere) {
    Gate release;
    ThreadPoolThread* thread = pool.checkout();
    JobRecord first, second;
    first.release = &release;
    thread->setWork(&recordingJob, &first, PRIORITY_NORMAL);
    try {
        // The gate holds the first job, so its function is still set when the second one arrives.
        thread->setWork(&recordingJob, &second, PRIORITY_NORMAL);
        ADD_FAILURE() << "accepted a second function";
    } catch (Exception& e) {
        EXPECT_EQ(e.getMessage(), "Work already set into object!");
    }
    release.open();
    ASSERT_TRUE(eventually([&] { return first.done.load(); }));
    ASSERT_TRUE(backInPool(thread));
    // The thread is back in the pool by now, so a second function kept in spite of the exception
    // would have had its turn.
    EXPECT_EQ(second.threadId.load(), 0u) << "the refused function ran";
}

void failingJob(void* argument) {
    // Counted before the throw, so a count of 1 shows that the job ran once and was not repeated
    // after its failure.
    static_cast<std::atomic<int>*>(argument)->fetch_add(1);
    THROW_EXCEPTION(NetworkException("connection reset"));
}

TEST_F(ThreadPoolTest, AThreadWhoseJobFailsEndsAndThePoolForgetsIt) {
    ThreadPoolThread* thread = pool.checkout();
    // Taken before the job starts, since the thread object may no longer exist after the failure;
    // from then on the test uses the id alone.
    const uint32_t id = thread->threadId;
    std::atomic<int> calls{0};
    thread->setWork(&failingJob, &calls, PRIORITY_NORMAL);
    ASSERT_TRUE(eventually([&] { return !Thread::isRunning(id); }));
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(pool.getItemCount(), 0u);
    ThreadPoolThread* fresh = pool.checkout();
    EXPECT_NE(fresh->threadId, id);
    JobRecord job;
    fresh->setWork(&recordingJob, &job, PRIORITY_NORMAL);
    ASSERT_TRUE(eventually([&] { return job.done.load(); }));
    ASSERT_TRUE(backInPool(fresh));
}

} // namespace
} // namespace Velmora
