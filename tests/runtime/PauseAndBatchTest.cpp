/*
 * Tests how a work manager holds works back and how it runs a set of works as one batch. A pause
 * raises a count per group, or one for all work, and may interrupt and wait for runs in progress;
 * as many resumes are needed to undo it. Batches run regardless of pauses and return failures as
 * one exception. Runs happen on other threads while time comes from a fake clock, so the tests
 * poll for what those threads do, and let the scheduler make passes before they conclude that
 * nothing started.
 */
#include "WorkTestSupport.h"
#include "platform/Exceptions.h"
#include "runtime/WorkManager.h"

#include <gtest/gtest.h>

namespace Velmora {
namespace {

using namespace Testing;

class PauseTest : public WorkManagerFixture {};
class BatchTest : public WorkManagerFixture {};

// Bool() yields false and true, so each test in the suite runs once under either setting.
INSTANTIATE_TEST_SUITE_P(Threads, PauseTest, ::testing::Bool(), poolParamName);
INSTANTIATE_TEST_SUITE_P(Threads, BatchTest, ::testing::Bool(), poolParamName);

// Far longer than the steps by which the tests advance the clock, so a second run of such a work
// is not due to its period elapsing.
constexpr int64_t HOUR_MS = 3600 * 1000;

TEST_P(PauseTest, PausingAGroupWithInterruptStopsItsRunAndHoldsItBackUntilResumed) {
    Gate never;
    auto* download = new TestWork(interruptiblyUntil(never));
    auto* other = new TestWork;
    manager->addRecurringWork(download, HOUR_MS, std::string("DL"), WorkManager::RUN_NOW);
    manager->addRecurringWork(other, 1000, std::string("SY"), WorkManager::RUN_AFTER_PERIOD);
    manager->start();
    // The run must have begun before the pause, or there would be nothing to interrupt.
    ASSERT_TRUE(eventually([&] { return download->runs.load() == 1; }));

    const WorkGroups dl{"DL"};
    // The -1 means wait without a time limit, and the false result means the wait did not time
    // out.
    EXPECT_FALSE(manager->pauseAndWaitForAllWork(true, -1, &dl));
    // Its bookkeeping is over: the run failed, does not count, and is due again at once.
    EXPECT_FALSE(download->params.isRunning());
    EXPECT_TRUE(download->sawInterrupt.load());
    // The run count leaves out the interrupted run, while the work's own counter of started bodies
    // already stands at 1.
    EXPECT_EQ(download->params.getRunCount(), 0);
    EXPECT_EQ(manager->getPauseCount("DL"), 1);

    // The body can be swapped here because the run that used it is over. The empty one lets the
    // next run finish at once.
    download->body = {};
    clock.advanceMs(1001);
    ASSERT_TRUE(eventually([&] { return other->params.getRunCount() == 1; })) << "other groups go on";
    // The other work has shown that the scheduler is alive. Further passes give it the chance to
    // start the paused work wrongly before the count is checked.
    waitForPasses(*manager);
    EXPECT_EQ(download->runs.load(), 1);

    manager->resumeAllWork(&dl);
    ASSERT_TRUE(eventually([&] { return download->params.getRunCount() == 1; }));
    EXPECT_EQ(download->runs.load(), 2);
}

TEST_P(PauseTest, OnlyTheSchedulerConsultsTheGeneralPause) {
    // A null group list means the general pause, which has a count of its own beside those of the
    // groups.
    manager->pauseAndWaitForAllWork(false, -1, nullptr);
    const WorkGroups dl{"DL"};
    manager->pauseAndWaitForAllWork(false, -1, &dl);
    auto* registeredNow = new TestWork;
    auto* ownGroupPaused = new TestWork;
    // The scheduler is not started yet, so it is the registration that starts a RUN_NOW work. It
    // looks at the work's own group alone: the "SY" work runs despite the general pause, the "DL"
    // work does not.
    manager->addRecurringWork(registeredNow, HOUR_MS, std::string("SY"), WorkManager::RUN_NOW);
    manager->addRecurringWork(ownGroupPaused, HOUR_MS, std::string("DL"), WorkManager::RUN_NOW);
    ASSERT_TRUE(eventually([&] { return registeredNow->params.getRunCount() == 1; }));
    EXPECT_EQ(ownGroupPaused->runs.load(), 0);
    manager->resumeAllWork(&dl);
    // The "DL" group is free again by now, so it is the general pause that keeps the scheduler
    // from starting the work.
    manager->start();
    waitForPasses(*manager);
    EXPECT_EQ(ownGroupPaused->runs.load(), 0) << "the scheduler ignored the general pause";
    manager->resumeAllWork(nullptr);
    ASSERT_TRUE(eventually([&] { return ownGroupPaused->params.getRunCount() == 1; }));
}

TEST_P(PauseTest, PausesNestAndExtraResumesChangeNothing) {
    const WorkGroups sy{"SY"};
    auto* work = new TestWork;
    manager->addRecurringWork(work, 1000, std::string("SY"), WorkManager::RUN_AFTER_PERIOD);
    manager->start();
    EXPECT_FALSE(manager->pauseAndWaitForAllWork(false, -1, &sy));
    EXPECT_FALSE(manager->pauseAndWaitForAllWork(false, -1, &sy));
    EXPECT_EQ(manager->getPauseCount("SY"), 2);
    manager->resumeAllWork(&sy);
    EXPECT_EQ(manager->getPauseCount("SY"), 1);
    clock.advanceMs(1001);
    waitForPasses(*manager);
    EXPECT_EQ(work->runs.load(), 0) << "still paused once";
    manager->resumeAllWork(&sy);
    EXPECT_EQ(manager->getPauseCount("SY"), 0);
    ASSERT_TRUE(eventually([&] { return work->params.getRunCount() == 1; }));
    // A resume at zero leaves the count at 0. If it went to -1, the next pause would bring it to 0
    // and hold nothing back.
    manager->resumeAllWork(&sy);
    EXPECT_EQ(manager->getPauseCount("SY"), 0);
}

TEST_P(PauseTest, PausingAllWorkWaitsForEveryRunAndStartsNothingMeanwhile) {
    Gate release;
    auto* first = new TestWork(blockUntil(release));
    auto* second = new TestWork(blockUntil(release));
    auto* ungrouped = new TestWork;
    manager->addRecurringWork(first, HOUR_MS, std::string("A"), WorkManager::RUN_NOW);
    manager->addRecurringWork(second, HOUR_MS, std::string("B"), WorkManager::RUN_NOW);
    manager->addRecurringWork(ungrouped, 1000, WorkGroups{}, WorkManager::RUN_AFTER_PERIOD);
    manager->start();
    ASSERT_TRUE(eventually([&] { return first->runs.load() == 1 && second->runs.load() == 1; }));

    // With a time-out the call gives up while the runs go on; the pause stays all the same.
    std::atomic<int> outcome{-1};
    // The 100 ms are measured on the fake clock, so the call blocks on a thread of its own while
    // this one moves the time. The outcome stays -1 until the call returns; 1 stands for a
    // time-out.
    std::thread pauser([&] { outcome = manager->pauseAndWaitForAllWork(false, 100, nullptr) ? 1 : 0; });
    ASSERT_TRUE(eventually([&] { return manager->getPauseCount(WorkManager::PAUSE_ALL_GROUP_NAME) == 1; }));
    // The clock is moved again on each try, because the wait may have begun after an earlier step
    // and would then not see its time pass.
    ASSERT_TRUE(eventually([&] {
        clock.advanceMs(101);
        return outcome.load() != -1;
    }));
    pauser.join();
    EXPECT_EQ(outcome.load(), 1) << "returned before the runs ended";
    EXPECT_EQ(manager->getPauseCount(WorkManager::PAUSE_ALL_GROUP_NAME), 1);
    clock.advanceMs(1001); // the ungrouped work is due now
    waitForPasses(*manager);
    EXPECT_EQ(ungrouped->runs.load(), 0) << "started while all work was paused";

    // Without a time-out it returns once both runs have ended.
    std::atomic<bool> returned{false};
    std::thread waiter([&] {
        EXPECT_FALSE(manager->pauseAndWaitForAllWork(false, -1, nullptr));
        returned = true;
    });
    // A count of 2 shows that the second call has placed its pause, on top of the one left by the
    // call that timed out.
    ASSERT_TRUE(eventually([&] { return manager->getPauseCount(WorkManager::PAUSE_ALL_GROUP_NAME) == 2; }));
    EXPECT_FALSE(returned.load());
    release.open();
    waiter.join();
    EXPECT_FALSE(first->params.isRunning());
    EXPECT_FALSE(second->params.isRunning());
    waitForPasses(*manager);
    EXPECT_EQ(ungrouped->runs.load(), 0);
    // Two resumes are needed, since the pause that timed out counts just like the one that waited
    // to the end.
    manager->resumeAllWork(nullptr);
    manager->resumeAllWork(nullptr);
    ASSERT_TRUE(eventually([&] { return ungrouped->params.getRunCount() == 1; }));
}

TEST_P(PauseTest, AWorkMayPauseItsOwnGroupFromInsideItsRun) {
    const WorkGroups sn{"SN"};
    std::atomic<int> result{-1};
    // The call leaves its own run out of both the interrupting and the waiting. Otherwise it would
    // wait for itself without end.
    auto* work =
        new TestWork([&](TestWork&) { result = manager->pauseAndWaitForAllWork(true, -1, &sn) ? 1 : 0; });
    manager->addRecurringWork(work, HOUR_MS, std::string("SN"), WorkManager::RUN_NOW);
    ASSERT_TRUE(eventually([&] { return work->params.getRunCount() == 1; }));
    EXPECT_EQ(result.load(), 0);
    EXPECT_EQ(work->completed.load(), 1) << "interrupting its own thread ended the run";
    manager->resumeAllWork(&sn);
}

TEST_P(PauseTest, APauseScopeResumesAtItsEnd) {
    Gate never;
    auto* work = new TestWork(interruptiblyUntil(never));
    manager->addRecurringWork(work, HOUR_MS, std::string("BU_W_1"), WorkManager::RUN_NOW);
    ASSERT_TRUE(eventually([&] { return work->runs.load() == 1; }));
    {
        // The constructor returns after the interrupted run has ended, so the work is idle at
        // once. The destructor lowers the counts of both groups again.
        PauseAndResumeWork pause(manager.get(), true, WorkGroups{"BU_W_1", "BU_L_1"});
        EXPECT_FALSE(work->params.isRunning());
        EXPECT_EQ(manager->getPauseCount("BU_W_1"), 1);
        EXPECT_EQ(manager->getPauseCount("BU_L_1"), 1);
    }
    EXPECT_EQ(manager->getPauseCount("BU_W_1"), 0);
    EXPECT_EQ(manager->getPauseCount("BU_L_1"), 0);
    {
        // A null manager is accepted and pauses nothing, which lets callers use the scope whether
        // or not they have a manager.
        PauseAndResumeWork nothing(nullptr, true, WorkGroups{"BU_W_1"});
        PauseAndResumeWork empty(manager.get(), true, WorkGroups{});
        EXPECT_EQ(manager->getPauseCount("BU_W_1"), 0);
    }
    EXPECT_EQ(manager->getPauseCount("BU_W_1"), 0);
    // The body was built on the local gate, which ends with this test, while the manager lives on
    // in the fixture.
    work->body = {};
}

TEST_P(PauseTest, DestroyAllWorkDeletesIdleWorksAndLeavesAStubbornRunUndeleted) {
    Gate release;
    std::atomic<bool> idleDeleted{false}, stubbornDeleted{false};
    auto* idle = new TestWork({}, &idleDeleted);
    // This body notes an interrupt but goes on until the gate opens, so it outlasts the manager's
    // patience.
    auto* stubborn = new TestWork(stubbornlyUntil(release), &stubbornDeleted);
    manager->addRecurringWork(idle, HOUR_MS, WorkGroups{}, WorkManager::RUN_AFTER_PERIOD);
    manager->addRecurringWork(stubborn, HOUR_MS, WorkGroups{}, WorkManager::RUN_NOW);
    ASSERT_TRUE(eventually([&] { return stubborn->runs.load() == 1; }));

    std::atomic<bool> done{false};
    // The call blocks until its waiting time has passed on the fake clock, so it needs a thread of
    // its own while this one advances the time.
    std::thread destroyer([&] {
        manager->destroyAllWork();
        done = true;
    });
    ASSERT_TRUE(eventually([&] { return stubborn->sawInterrupt.load(); }));
    clock.advanceMs(1000);
    // A sleep in real time gives the destroyer the chance to return too early. At exactly 1000 ms
    // it must still be waiting.
    Platform::sleepMs(20);
    EXPECT_FALSE(done.load()) << "gave up at exactly 1000 ms";
    // One more millisecond ends the wait (more only if the wait began after the advance).
    ASSERT_TRUE(eventually([&] {
        clock.advanceMs(1);
        return done.load();
    }));
    destroyer.join();
    EXPECT_TRUE(idleDeleted.load());
    // The run still uses the object, so the manager drops it from its register without deleting
    // it. From here on the test owns it.
    EXPECT_FALSE(stubbornDeleted.load());
    EXPECT_EQ(manager->getWorkCount(), 0u);

    manager->destroyAllWork();                  // a second call does nothing
    manager->destroyRecurringWork(stubborn, 0); // silently: no longer registered
    EXPECT_FALSE(stubbornDeleted.load());
    release.open();
    // The work may be deleted only after its run has ended, since its thread uses the object until
    // then.
    ASSERT_TRUE(eventually([&] { return !stubborn->params.isRunning(); }));
    delete stubborn;
}

// ---- Batches ----------------------------------------------------------------------------------

TEST_P(BatchTest, ABatchRunsItsWorksInParallelAndReturnsWhenAllHaveRun) {
    std::atomic<int> together{0};
    Gate allIn;
    std::vector<Work*> works;
    for (int i = 0; i < 3; ++i) {
        // A work waits here until the third one has come in. Run one after the other, the first
        // would be waiting for works that had not begun.
        works.push_back(new TestWork([&](TestWork&) {
            if (++together == 3)
                allIn.open();
            allIn.waitOpen();
        }));
    }
    // Batches ignore pauses, groups and the run limit, and never register their works.
    manager->pauseAndWaitForAllWork(false, -1, nullptr);
    // With false the works stay the caller's, so they can be inspected and are deleted below.
    manager->runWorksAndWait(works, false);
    EXPECT_TRUE(allIn.isOpen()) << "the works did not run at the same time";
    for (Work* work : works) {
        EXPECT_EQ(work->params.getRunCount(), 1);
        EXPECT_FALSE(manager->isRegistered(work));
        delete work;
    }
    EXPECT_EQ(manager->getRunningWorks(), 0);
    manager->resumeAllWork(nullptr);
}

// One batch: what its works do, and the kind and text of the exception expected from the call.
struct BatchCase {
    const char* label;
    std::vector<std::function<void()>> bodies;
    const char* kind; // "none", "Exception" or "NetworkException"
    std::string message;
};

TEST_P(BatchTest, TheFailuresOfABatchComeBackAsOneException) {
    auto ok = [] {};
    auto networkA = [] { THROW_EXCEPTION(NetworkException("A")); };
    auto fileB = [] { THROW_EXCEPTION(FileException("B")); };
    auto emptyNetwork = [] { THROW_EXCEPTION(NetworkException("")); };
    // The expected text has a prefix per kind, followed by the messages, each closed by " | ".
    // Other failures come before network ones, joined by a comma: B and A give "...exception: B |
    // , ...network exception: A | ". One failure of another kind is enough to turn the whole into
    // a plain Exception. An empty message is shown as "dummy".
    const std::string E = "One or more of the worker threads threw an exception: ";
    const std::string N = "One or more of the worker threads threw a network exception: ";
    const BatchCase cases[] = {
        {"network and other", {networkA, fileB, ok}, "Exception", E + "B | " + ", " + N + "A | "},
        {"network only", {ok, networkA, ok}, "NetworkException", N + "A | "},
        {"other only, two", {fileB, ok, fileB}, "Exception", E + "B | B | "},
        {"empty message", {emptyNetwork}, "NetworkException", N + "dummy | "},
        {"none", {ok, ok, ok}, "none", ""},
    };
    for (const BatchCase& c : cases) {
        SCOPED_TRACE(c.label);
        // Sized once and not changed afterwards, because the works keep pointers to its elements.
        std::vector<std::atomic<bool>> deleted(c.bodies.size());
        std::vector<Work*> works;
        for (size_t i = 0; i < c.bodies.size(); ++i)
            works.push_back(new TestWork([body = c.bodies[i]](TestWork&) { body(); }, &deleted[i]));
        std::string kind = "none", message;
        try {
            // With true the manager deletes the works, and this must hold when the call throws as
            // well as when it returns.
            manager->runWorksAndWait(works, true);
        } catch (NetworkException& e) {
            kind = "NetworkException";
            message = e.getMessage();
        } catch (Exception& e) {
            kind = "Exception";
            message = e.getMessage();
        }
        EXPECT_EQ(kind, c.kind);
        EXPECT_EQ(message, c.message);
        for (auto& flag : deleted)
            EXPECT_TRUE(flag.load()) << "deleteWorks left a work";
    }
}

TEST_P(BatchTest, AnInterruptedCallerInterruptsItsWorksAndThrowsOnceTheyEnded) {
    Gate never;
    // Bundles what the thread needs, because its entry function takes a single untyped pointer and
    // cannot capture. It lives on this test's stack, so the thread must end before the test does.
    struct Caller {
        WorkManager* manager;
        std::vector<Work*> works;
        std::atomic<bool> threwInterrupted{false};
        // Starts as true, so the check below passes only if the handler ran and found no work
        // running.
        std::atomic<bool> anyRunningAtThrow{true};
    } caller{manager.get(), {}};
    for (int i = 0; i < 3; ++i)
        caller.works.push_back(new TestWork(interruptiblyUntil(never)));
    uint32_t id = Thread::startThread(
        [](void* argument) {
            auto* c = static_cast<Caller*>(argument);
            try {
                c->manager->runWorksAndWait(c->works, false);
            } catch (ThreadInterruptedException& e) {
                bool any = false;
                // Looked at inside the handler, at the moment the exception arrives. This shows
                // that the call had waited for its works to end before it threw.
                for (Work* work : c->works)
                    any = any || work->params.isRunning();
                c->anyRunningAtThrow = any;
                c->threwInterrupted = e.getMessage() == "Thread interrupted";
            }
        },
        &caller, PRIORITY_NORMAL, "batchCaller");
    // All three bodies must have begun, so that the interrupt has running works to be passed on
    // to.
    ASSERT_TRUE(eventually([&] {
        for (Work* work : caller.works)
            if (static_cast<TestWork*>(work)->runs.load() != 1)
                return false;
        return true;
    }));
    // Interrupts the calling thread, not the works. The manager has to hand the interrupt on to
    // them.
    Thread::interrupt(id);
    ASSERT_TRUE(eventually([&] { return !Thread::isRunning(id); }));
    EXPECT_TRUE(caller.threwInterrupted.load());
    EXPECT_FALSE(caller.anyRunningAtThrow.load());
    for (Work* work : caller.works) {
        EXPECT_TRUE(static_cast<TestWork*>(work)->sawInterrupt.load());
        delete work;
    }
}

TEST_P(BatchTest, AWorkInterruptedByAnotherThreadEndsTheBatchInsteadOfHangingIt) {
    Gate never;
    auto* victim = new TestWork(interruptiblyUntil(never));
    auto* fine = new TestWork;
    std::atomic<bool> threw{false};
    std::thread caller([&] {
        try {
            manager->runWorksAndWait({victim, fine}, false);
        } catch (ThreadInterruptedException&) {
            threw = true;
        }
    });
    ASSERT_TRUE(eventually([&] { return victim->runs.load() == 1; }));
    // Here the interrupt goes to the work's thread and not to the caller. The batch must still
    // count that work as ended, and the caller gets the exception in its place.
    interruptScheduledWork(victim);
    caller.join();
    EXPECT_TRUE(threw.load());
    // The other work completes normally, as one interrupted work does not cancel the rest of the
    // batch.
    EXPECT_EQ(fine->params.getRunCount(), 1);
    delete victim;
    delete fine;
}

TEST_P(BatchTest, AStoppedWorkReachingItsRunCountsWithoutRunning) {
    LogFileCapture log(2);
    auto* work = new TestWork;
    // Stopped before the batch begins, so the run skips the body, logs a message and still counts
    // as a run. The batch can then see it as finished and return.
    work->stop();
    manager->runWorksAndWait({work}, false);
    EXPECT_EQ(work->runs.load(), 0);
    EXPECT_EQ(work->params.getRunCount(), 1);
    EXPECT_TRUE(logged(log, "Was marked to stop, but reached :doOneOffWorkHelper"));
    delete work;
}

} // namespace
} // namespace Velmora
