/*
 * Tests how WorkManager starts, holds back, repeats, remembers and destroys works. Most tests
 * share a fixture that supplies the manager, an optional thread pool and a clock that moves only
 * when a test advances it. The usual course is to register a TestWork, move the clock, let the
 * scheduler make its passes and then look at the work's counters. Runs happen on other threads, so
 * expected events are polled with eventually(), while waitForPasses() comes before checks that
 * nothing has started. Gates keep a run going for as long as a test needs it. The last tests build
 * their own managers, some on a pool that refuses to make threads.
 */
#include "runtime/WorkManager.h"

#include "WorkTestSupport.h"
#include "platform/Exceptions.h"
#include "runtime/XmlReader.h"
#include "runtime/XmlWriter.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <sstream>
#include <stdexcept>

namespace Velmora {
namespace {

using namespace Testing;

class WorkManagerTest : public WorkManagerFixture {};

// Runs each TEST_P below twice, once for each Bool value. A test must not take the pool for
// granted, since it may be null.
INSTANTIATE_TEST_SUITE_P(Threads, WorkManagerTest, ::testing::Bool(), poolParamName);

constexpr int64_t HOUR_MS = 3600 * 1000;

TEST_P(WorkManagerTest, RunNowStartsAtOnceThenEveryPeriodCountedFromEachStart) {
    // The manager owns a work once it is registered and deletes it later, so most tests allocate
    // with new and have no matching delete.
    auto* work = new TestWork;
    // Takes the current time. The clock stands still until the test advances it, so the run's
    // start time must equal this exactly.
    const TimeStamp registered;
    manager->addRecurringWork(work, 5000, WorkGroups{}, WorkManager::RUN_NOW);
    // Registration with RUN_NOW starts the run itself; no scheduler is needed for that.
    ASSERT_TRUE(eventually([&] { return work->params.getRunCount() == 1; }));
    EXPECT_EQ(work->params.getLastStartTime(), registered);

    manager->start();
    clock.advanceMs(5000);
    // A check that nothing happened means little until the scheduler has looked at the new time,
    // so the test waits for passes first.
    waitForPasses(*manager);
    EXPECT_EQ(work->runs.load(), 1) << "due only once more than a period has passed";
    clock.advanceMs(1);
    ASSERT_TRUE(eventually([&] { return work->params.getRunCount() == 2; }));

    clock.advanceMs(5000);
    waitForPasses(*manager);
    EXPECT_EQ(work->runs.load(), 2);
    clock.advanceMs(1);
    ASSERT_TRUE(eventually([&] { return work->params.getRunCount() == 3; }));
    // Each run is due one period after the previous start, which came one clock step after its
    // due time: the rhythm counts from the starts.
    auto starts = work->getStartTimes();
    ASSERT_EQ(starts.size(), 3u);
    // The clock moves 5000 ms, which is not yet enough, and then 1 ms more, so consecutive starts
    // lie 5001 ms apart.
    EXPECT_EQ(starts[1].getTicks() - starts[0].getTicks(), 5001 * TimeStamp::TICKS_PER_MS);
    EXPECT_EQ(starts[2].getTicks() - starts[1].getTicks(), 5001 * TimeStamp::TICKS_PER_MS);
}

TEST_P(WorkManagerTest, ARunLongerThanItsPeriodIsNeverOverlapped) {
    Gate release;
    auto* work = new TestWork(blockUntil(release));
    manager->addRecurringWork(work, 5000, WorkGroups{}, WorkManager::RUN_NOW);
    manager->start();
    ASSERT_TRUE(eventually([&] { return work->runs.load() == 1; }));
    // More than two periods of 5000 ms go by while the first run is still blocked. The missed
    // periods must neither start a second run beside it nor pile up.
    clock.advanceMs(12000);
    waitForPasses(*manager);
    EXPECT_EQ(work->runs.load(), 1);
    release.open();
    // Long overdue: the next run starts at the first pass after the bookkeeping.
    ASSERT_TRUE(eventually([&] { return work->runs.load() == 2; }));
    // The highest number of runs that were inside the work at the same moment. It would reach 2 if
    // the overdue run had started before the first one ended.
    EXPECT_EQ(work->maxInside.load(), 1);
}

// One row of the rhythm test, where the period is an hour. The expected delay is the period less
// the remembered age, but not below zero: ten minutes back leaves 50 minutes, and two hours back
// is due at once.
struct RhythmCase {
    const char* label;
    const char* name;        // empty: unnamed
    int64_t rememberedAgoMs; // -1: nothing remembered
    int64_t dueAfterMs;      // runs once more than this has passed since registration
};

TEST_P(WorkManagerTest, RunAfterPeriodContinuesTheRememberedRhythm) {
    const RhythmCase cases[] = {
        {"remembered two hours back", "backup", 2 * HOUR_MS, 0},
        {"remembered ten minutes back", "snapshot", 10 * 60 * 1000, 50 * 60 * 1000},
        {"unnamed", "", -1, HOUR_MS},
        {"name seen for the first time", "fresh", -1, HOUR_MS},
    };
    manager->start();
    for (const RhythmCase& c : cases) {
        SCOPED_TRACE(c.label);
        // Reckoned from the present clock and not from a fixed start, because earlier rows have
        // already moved the clock on.
        if (c.rememberedAgoMs >= 0)
            manager->setLastRunTime(c.name, TimeStamp(Platform::getCurrentTime().getTicks() -
                                                      c.rememberedAgoMs * TimeStamp::TICKS_PER_MS));
        auto* work = new TestWork;
        work->setName(c.name);
        const TimeStamp registered;
        manager->addRecurringWork(work, HOUR_MS, WorkGroups{}, WorkManager::RUN_AFTER_PERIOD);
        // Only a named work without a remembered start gets here. Registration itself must store a
        // time for it, before any run has taken place.
        if (c.rememberedAgoMs < 0 && *c.name) {
            auto remembered = manager->getLastRunTimes();
            ASSERT_EQ(remembered.count(c.name), 1u);
            EXPECT_EQ(remembered[c.name], registered) << "a first-seen name is stored with the registration";
        }
        if (c.dueAfterMs > 0) {
            clock.advanceMs(c.dueAfterMs);
            waitForPasses(*manager);
            EXPECT_EQ(work->runs.load(), 0);
            // The delay has passed exactly, which is not enough. This extra millisecond makes the
            // work due.
            clock.advanceMs(1);
        }
        ASSERT_TRUE(eventually([&] { return work->params.getRunCount() == 1; }));
        if (*c.name) {
            EXPECT_EQ(manager->getLastRunTimes()[c.name], work->params.getLastStartTime());
        }
        // Removes the work so that it cannot become due while a later row advances the clock.
        manager->destroyRecurringWork(work, 0);
    }
}

TEST_P(WorkManagerTest, WorksSharingAGroupNeverRunTogether) {
    Gate release;
    // The first work holds "DL" until the gate opens. The second needs both "DL" and "SY", while
    // the third needs only "SY" and must get it although the second is already waiting for that
    // group too.
    auto* first = new TestWork(blockUntil(release));
    auto* second = new TestWork;
    auto* unrelated = new TestWork;
    manager->addRecurringWork(first, HOUR_MS, std::string("DL"), WorkManager::RUN_NOW);
    manager->addRecurringWork(second, HOUR_MS, WorkGroups{"DL", "SY"}, WorkManager::RUN_NOW);
    manager->addRecurringWork(unrelated, HOUR_MS, std::string("SY"), WorkManager::RUN_NOW);
    manager->start();
    ASSERT_TRUE(eventually([&] { return unrelated->params.getRunCount() == 1 && first->runs.load() == 1; }));
    // By now the third work has finished and "SY" is free, so only the shared "DL" can be holding
    // the second work back.
    waitForPasses(*manager);
    EXPECT_EQ(second->runs.load(), 0) << "started while a work of its group ran";
    release.open();
    ASSERT_TRUE(eventually([&] { return second->params.getRunCount() == 1; }));
    EXPECT_EQ(first->params.getRunCount(), 1);
}

TEST_P(WorkManagerTest, TheLeastRecentlyStartedDueWorkGoesFirst) {
    Gate release;
    // Registered newer-first, started older-first: the list order alone would favour "newer".
    auto* newer = new TestWork;
    auto* older = new TestWork;
    manager->addRecurringWork(newer, 10000, std::string("DL"), WorkManager::RUN_AFTER_PERIOD);
    manager->addRecurringWork(older, 10000, std::string("DL"), WorkManager::RUN_NOW);
    manager->start();
    ASSERT_TRUE(eventually([&] { return older->params.getRunCount() == 1; }));
    // Gives the two works different start times. Without this step both would start at the same
    // clock reading and neither would be the least recent.
    clock.advanceMs(1);
    // Makes the work due at once. Its period of 10000 ms has hardly begun, and advancing the clock
    // that far would make the other work due as well.
    newer->params.expireTimer();
    ASSERT_TRUE(eventually([&] { return newer->params.getRunCount() == 1; }));
    ASSERT_LT(older->params.getLastStartTime(), newer->params.getLastStartTime());

    // Both works are idle here, with one finished run each and almost a whole period to go, so
    // their bodies can be replaced before the next run reads them.
    older->body = blockUntil(release);
    newer->body = blockUntil(release);
    const WorkGroups dl{"DL"};
    // Holds the group back while the clock jumps, so that both works are due and sorted before
    // either can start. Resuming then shows which one is picked.
    manager->pauseAndWaitForAllWork(false, -1, &dl);
    clock.advanceMs(20000);
    waitForPasses(*manager); // sorts, with nothing to start
    manager->resumeAllWork(&dl);
    // The two earlier runs plus one new one make 3. The blocked run keeps "DL" to itself, so the
    // total stays there until the gate opens.
    ASSERT_TRUE(eventually([&] { return older->runs.load() + newer->runs.load() == 3; }));
    EXPECT_EQ(older->runs.load(), 2);
    EXPECT_EQ(newer->runs.load(), 1);
    release.open();
    ASSERT_TRUE(eventually([&] { return newer->params.getRunCount() == 2; }));
}

TEST_P(WorkManagerTest, APeriodOfZeroRunsOncePerPassWithoutOverlapping) {
    // A run is due only when more than the period has passed, even for a period of 0. On a clock
    // that stands still the second run would never come.
    Platform::setClock(nullptr); // back to back needs a moving clock
    auto* work = new TestWork([](TestWork&) { std::this_thread::yield(); });
    manager->addRecurringWork(work, 0, WorkGroups{}, WorkManager::RUN_NOW);
    manager->start();
    ASSERT_TRUE(eventually([&] { return work->params.getRunCount() >= 20; }));
    EXPECT_EQ(work->maxInside.load(), 1);
    manager->destroyRecurringWork(work, 0);
}

TEST_P(WorkManagerTest, AOnceOnlyWorkRunsOnceAndIsThenRemovedAndDeleted) {
    std::atomic<bool> deleted{false};
    auto* work = new TestWork({}, &deleted);
    // The manager's scheduler is never started in this test, so registration alone must start the
    // run.
    manager->addOnceOnlyWork(work, WorkGroups{"SY"});
    ASSERT_TRUE(eventually([&] { return deleted.load(); }));
    // The object is gone by now, so the pointer serves only as an address to look up. Nothing here
    // may read through it.
    EXPECT_FALSE(manager->isRegistered(work));
    EXPECT_EQ(manager->getRunningWorks(), 0);
}

TEST_P(WorkManagerTest, AnInterruptedOnceOnlyWorkStaysRegisteredAndRunsAgain) {
    Gate finish;
    std::atomic<bool> deleted{false};
    auto* work = new TestWork(interruptiblyUntil(finish), &deleted);
    work->setName("once");
    manager->addOnceOnlyWork(work, WorkGroups{});
    ASSERT_TRUE(eventually([&] { return work->runs.load() == 1; }));
    // The gate is still closed, so the interruption is what ends this run. It then counts as
    // failed and not as completed, which is why the run count stays 0 and the work is kept.
    interruptScheduledWork(work);
    ASSERT_TRUE(eventually([&] { return !work->params.isRunning(); }));
    EXPECT_TRUE(work->sawInterrupt.load());
    EXPECT_EQ(work->params.getRunCount(), 0);
    EXPECT_TRUE(work->params.isFailed());
    EXPECT_TRUE(manager->isRegistered(work));
    EXPECT_FALSE(deleted.load());

    // The scheduler has not been started yet, so nothing could run the work again while the checks
    // above were made. With the gate open the next run can finish, and only then is the work
    // deleted.
    finish.open();
    clock.advanceMs(1); // due again from the moment it failed
    manager->start();
    ASSERT_TRUE(eventually([&] { return deleted.load(); }));
    EXPECT_FALSE(manager->isRegistered(work));
}

TEST_P(WorkManagerTest, RegistrationMistakesAreRefused) {
    Gate release;
    std::atomic<bool> onceDeleted{false};
    // Kept blocked so that it is still registered when it is added a second time. A finished
    // once-only work would already have been removed and deleted.
    auto* once = new TestWork(blockUntil(release), &onceDeleted);
    manager->addOnceOnlyWork(once, WorkGroups{});
    EXPECT_THROW(manager->addOnceOnlyWork(once, WorkGroups{}), Exception);
    auto* recurring = new TestWork;
    manager->addRecurringWork(recurring, HOUR_MS, WorkGroups{}, WorkManager::RUN_AFTER_PERIOD);
    try {
        manager->addRecurringWork(recurring, HOUR_MS, WorkGroups{}, WorkManager::RUN_AFTER_PERIOD);
        ADD_FAILURE() << "registered twice";
    } catch (Exception& e) {
        EXPECT_EQ(e.getMessage(), "Assertion failed.");
    }
    // Lives on the stack, so the manager must not keep it after refusing it. What is refused is a
    // single group with an empty name; the empty WorkGroups{} used above is accepted.
    TestWork unregistered;
    EXPECT_THROW(manager->addRecurringWork(&unregistered, 1000, std::string(), WorkManager::RUN_NOW),
                 Exception);
    EXPECT_FALSE(manager->isRegistered(&unregistered));
    manager->start();
    EXPECT_THROW(manager->start(), Exception);
    release.open();
    EXPECT_TRUE(eventually([&] { return onceDeleted.load(); }));
}

TEST_P(WorkManagerTest, DestroyingARunningWorkInterruptsItWaitsAndDeletesIt) {
    // This gate is never opened, so only the interruption sent by the destruction can end the run.
    Gate never;
    std::atomic<bool> deleted{false};
    auto* work = new TestWork(interruptiblyUntil(never), &deleted);
    manager->addRecurringWork(work, 1000, WorkGroups{}, WorkManager::RUN_NOW);
    ASSERT_TRUE(eventually([&] { return work->runs.load() == 1; }));
    manager->destroyRecurringWork(work, 60000);
    // Checked without polling: the run has ended and the object is deleted by the time
    // destroyRecurringWork returns.
    EXPECT_TRUE(deleted.load());
    EXPECT_EQ(manager->getWorkCount(), 0u);
    EXPECT_EQ(manager->getRunningWorks(), 0);
}

TEST_P(WorkManagerTest, AWorkAddedWhileTheWorksAreDestroyedIsDeletedWithTheManager) {
    std::atomic<bool> before{false}, after{false};
    manager->addRecurringWork(new TestWork({}, &before), 60000, WorkGroups{}, WorkManager::RUN_AFTER_PERIOD);
    // Empties the manager but does not close it. A later registration is still accepted, and its
    // work then lives until the manager itself is destroyed.
    manager->destroyAllWork();
    EXPECT_TRUE(before.load());
    // As a run still going at shutdown does: it registers another work after the others went.
    manager->addRecurringWork(new TestWork({}, &after), 60000, WorkGroups{}, WorkManager::RUN_AFTER_PERIOD);
    EXPECT_FALSE(after.load());
    manager.reset();
    EXPECT_TRUE(after.load());
}

TEST_P(WorkManagerTest, DestroyingAStubbornRunGivesUpAfterTheTimeOutAndKeepsTheObject) {
    LogFileCapture log(2);
    Gate release;
    std::atomic<bool> deleted{false};
    // The body notes the interruption but keeps going until the gate opens, so the destroyer has
    // to use up its whole time-out.
    auto* work = new TestWork(stubbornlyUntil(release), &deleted);
    manager->addRecurringWork(work, 1000, WorkGroups{}, WorkManager::RUN_NOW);
    ASSERT_TRUE(eventually([&] { return work->runs.load() == 1; }));
    std::atomic<bool> returned{false};
    // The destroying call blocks until the clock has moved, and this test moves the clock, so the
    // call needs a thread of its own.
    std::thread destroyer([&] {
        manager->destroyRecurringWork(work, 60000);
        returned = true;
    });
    ASSERT_TRUE(eventually([&] { return work->sawInterrupt.load(); })); // its wait has begun
    clock.advanceMs(60000);
    // Sleeps in real time while the clock stands at exactly 60000 ms, which gives a destroyer that
    // gives up too early the chance to show it.
    Platform::sleepMs(20);
    EXPECT_FALSE(returned.load()) << "gave up at exactly the time-out";
    clock.advanceMs(1);
    destroyer.join();
    EXPECT_FALSE(manager->isRegistered(work));
    // After giving up, the manager no longer owns the work, although its run is still going. From
    // here on the test must delete it.
    EXPECT_FALSE(work->params.isOwnedByManager());
    EXPECT_FALSE(deleted.load());
    // The message holds the address of the Work base as a decimal number. The cast matters because
    // a base class need not share the address of the derived object.
    EXPECT_TRUE(logged(log, "Timed out waiting to destroy work " +
                                std::to_string(reinterpret_cast<uintptr_t>(static_cast<Work*>(work))) +
                                " - giving up. The work object will not be deleted"));
    release.open();
    // The run still uses the object, so the delete below has to wait until the run is over.
    ASSERT_TRUE(eventually([&] { return !work->params.isRunning(); }));
    EXPECT_EQ(manager->getRunningWorks(), 0);
    delete work;
}

// A run blocked where interruption cannot reach it (a socket, SQLite, a sleep) outlives the
// manager's destruction, which waits its 1000 ms and goes; the run then ends without touching the
// freed manager (the address sanitizer build would report it) and its work object is kept.
TEST_P(WorkManagerTest, AManagerDestroyedUnderAStubbornRunLeavesTheRunAlone) {
    LogFileCapture log(2);
    Gate release;
    std::atomic<bool> deleted{false};
    auto* work = new TestWork(stubbornlyUntil(release), &deleted);
    manager->addRecurringWork(work, 1000, WorkGroups{}, WorkManager::RUN_NOW);
    ASSERT_TRUE(eventually([&] { return work->runs.load() == 1; }));
    std::atomic<bool> destroyed{false};
    std::thread destroyer([&] {
        manager.reset();
        destroyed = true;
    });
    // The run has seen the interruption, so the destructor is already at work on the other thread.
    // The test must leave the manager alone until that thread is joined.
    ASSERT_TRUE(eventually([&] { return work->sawInterrupt.load(); }));
    // The condition itself drives the clock: each poll adds 100 ms, so it takes about ten polls to
    // get through the 1000 ms that the destructor waits.
    ASSERT_TRUE(eventually([&] {
        clock.advanceMs(100);
        return destroyed.load();
    }));
    destroyer.join();
    EXPECT_TRUE(work->params.isRunning());
    release.open();
    ASSERT_TRUE(eventually([&] { return !work->params.isRunning(); }));
    EXPECT_FALSE(deleted.load());
    EXPECT_TRUE(logged(log, "Work manager destroyed while 1 runs were still going - their work objects will "
                            "not be deleted"));
    delete work;
}

TEST_P(WorkManagerTest, AnInterruptedDestroyerStopsWaitingAndLeavesTheObjectToItsOwner) {
    Gate release;
    std::atomic<bool> deleted{false};
    auto* work = new TestWork(stubbornlyUntil(release), &deleted);
    manager->addRecurringWork(work, 1000, WorkGroups{}, WorkManager::RUN_NOW);
    ASSERT_TRUE(eventually([&] { return work->runs.load() == 1; }));
    // The thread function below is a lambda without captures, as a plain function pointer
    // requires, so all it needs and reports passes through this struct.
    struct Destroyer {
        WorkManager* manager;
        Work* work;
        std::atomic<bool> returned{false};
        std::atomic<bool> stillInterrupted{false};
    } destroyer{manager.get(), work};
    // Started through Thread and not std::thread, because the interruption below is addressed by
    // the id that this call returns.
    const uint32_t id = Thread::startThread(
        [](void* argument) {
            auto* d = static_cast<Destroyer*>(argument);
            d->manager->destroyRecurringWork(d->work, 0);
            d->stillInterrupted = Thread::isInterrupted(Thread::getCurrentThreadID());
            // Written last, because the test reads stillInterrupted as soon as it sees this flag.
            d->returned = true;
        },
        &destroyer, PRIORITY_NORMAL, "destroyer");
    ASSERT_TRUE(eventually([&] { return work->sawInterrupt.load(); }));
    // The clock does not move in this test, so it is this interruption that ends the destroyer's
    // wait. The work itself ignores the one it received and keeps running.
    Thread::interrupt(id);
    ASSERT_TRUE(eventually([&] { return destroyer.returned.load(); }));
    EXPECT_TRUE(destroyer.stillInterrupted.load()) << "the caller's interruption was swallowed";
    EXPECT_FALSE(manager->isRegistered(work));
    EXPECT_FALSE(work->params.isOwnedByManager());
    release.open();
    ASSERT_TRUE(eventually([&] { return !work->params.isRunning(); }));
    EXPECT_FALSE(deleted.load());
    delete work;
}

TEST_P(WorkManagerTest, DestroyingAnUnknownOrOnceOnlyWorkLeavesThingsAlone) {
    LogFileCapture log(2);
    // On the stack and never registered. The manager must recognise the address as unknown and
    // leave the object alone, since deleting it would be an error.
    TestWork stranger;
    manager->destroyRecurringWork(&stranger, 0);
    EXPECT_TRUE(logged(log, "Asked to destroy unknown recurring work - ignoring"));
    Gate release;
    std::atomic<bool> deleted{false};
    auto* once = new TestWork(blockUntil(release), &deleted);
    manager->addOnceOnlyWork(once, WorkGroups{});
    manager->destroyRecurringWork(once, 0);
    EXPECT_TRUE(logged(log, "Asked to destroy run once-only recurring work - ignoring"));
    EXPECT_TRUE(manager->isRegistered(once));
    // The refused call must not have disturbed the run either. It goes on to its normal end, after
    // which the manager deletes the work as usual.
    EXPECT_FALSE(once->params.isStopRequested());
    release.open();
    ASSERT_TRUE(eventually([&] { return deleted.load(); }));
}

TEST_P(WorkManagerTest, TheRunLimitHoldsBackNewRuns) {
    manager->setMaxRunningWorks(1);
    Gate release;
    auto* busy = new TestWork(blockUntil(release));
    auto* waiting = new TestWork;
    // The two works are in different groups, so the limit of one run is the only thing that can
    // hold the second back.
    manager->addRecurringWork(busy, HOUR_MS, std::string("A"), WorkManager::RUN_NOW);
    manager->addRecurringWork(waiting, HOUR_MS, std::string("B"), WorkManager::RUN_NOW);
    manager->start();
    waitForPasses(*manager);
    EXPECT_EQ(waiting->runs.load(), 0);
    EXPECT_EQ(manager->getRunningWorks(), 1);
    release.open();
    // The clock has not moved. The second work was due from its registration and starts once the
    // first gives up its place.
    ASSERT_TRUE(eventually([&] { return waiting->params.getRunCount() == 1; }));
}

// A failure thrown inside a run and the two texts expected in its result. In each row just one of
// them is filled: network exceptions go to networkError and the others to error. An exception with
// an empty message is recorded as "dummy", so the failure still shows.
struct CaptureCase {
    const char* label;
    std::function<void()> failure;
    std::string networkError;
    std::string error;
};

TEST_P(WorkManagerTest, CapturedExceptionsAreRecordedAndTheRunStillCounts) {
    const CaptureCase cases[] = {
        {"network, empty message", [] { THROW_EXCEPTION(NetworkException("")); }, "dummy", ""},
        {"network", [] { THROW_EXCEPTION(NetworkTimeoutException()); }, "Network timeout occurred", ""},
        {"program family", [] { THROW_EXCEPTION(FileException("disk full")); }, "", "disk full"},
        {"standard", [] { throw std::runtime_error("bad alloc-ish"); }, "", "bad alloc-ish"},
        {"standard, empty message", [] { throw std::runtime_error(""); }, "", "dummy"},
    };
    for (const CaptureCase& c : cases) {
        SCOPED_TRACE(c.label);
        // Holds the row by reference, which works because the work is destroyed before the loop
        // moves to the next row.
        auto* work = new TestWork([&c](TestWork&) { c.failure(); });
        work->params.setCaptureExceptions(true);
        manager->addRecurringWork(work, HOUR_MS, WorkGroups{}, WorkManager::RUN_NOW);
        // RUN_NOW has already started the run when registration returns, so a work that is not
        // running here has finished and is not still waiting to begin.
        ASSERT_TRUE(eventually([&] { return !work->params.isRunning(); }));
        EXPECT_EQ(work->params.getRunCount(), 1);
        WorkResult result = work->params.getResult();
        EXPECT_EQ(result.networkError, c.networkError);
        EXPECT_EQ(result.error, c.error);
        manager->destroyRecurringWork(work, 0);
    }
}

TEST_P(WorkManagerTest, AnUncapturedNetworkFailureEndsOnlyTheRunsThread) {
    auto* work = new TestWork([](TestWork& self) {
        // The run counter already includes the current run, so only the first run throws. The
        // second goes through, which makes completed 1 at the end although the run count is 2.
        if (self.runs.load() == 1)
            THROW_EXCEPTION(NetworkException("peer went away"));
    });
    manager->addRecurringWork(work, 1000, WorkGroups{}, WorkManager::RUN_NOW);
    ASSERT_TRUE(eventually([&] { return work->params.getRunCount() == 1 && !work->params.isRunning(); }));
    const uint32_t failedThread = work->getThreadIds().at(0);
    EXPECT_TRUE(eventually([&] { return !Thread::isRunning(failedThread); }));
    EXPECT_EQ(manager->getRunningWorks(), 0);
    // Without a pool there is no item count to check. With one, the thread that the exception
    // ended must have been taken out of the count.
    if (pool) {
        EXPECT_EQ(pool->getItemCount(), 0u) << "the pool still counts a thread that ended";
    }
    // The manager goes on: the next run happens on another thread.
    manager->start();
    clock.advanceMs(1001);
    ASSERT_TRUE(eventually([&] { return work->params.getRunCount() == 2; }));
    EXPECT_EQ(work->completed.load(), 1);
}

TEST_P(WorkManagerTest, ARecurringWorkScopeUnregistersAtItsEnd) {
    std::atomic<bool> deleted{false};
    auto* work = new TestWork({}, &deleted);
    {
        // Set up before the work is registered, so every way out of the block unregisters it,
        // including the early return of a failed ASSERT.
        RecurringWorkScope scope(manager.get(), work, 30000);
        manager->addRecurringWork(work, 1000, std::string("RD"), WorkManager::RUN_NOW);
        ASSERT_TRUE(eventually([&] { return work->params.getRunCount() == 1; }));
    }
    EXPECT_TRUE(deleted.load());
    EXPECT_EQ(manager->getWorkCount(), 0u);
}

TEST_P(WorkManagerTest, RememberedStartsAreSavedAndContinueTheirRhythmInAFreshManager) {
    const TimeStamp first;
    auto* backup = new TestWork;
    backup->setName("backup");
    manager->addRecurringWork(backup, HOUR_MS, WorkGroups{}, WorkManager::RUN_NOW);
    // The clock moves on without waiting for the first run. The expected text below therefore
    // relies on the start time being taken during registration and not later on the run's own
    // thread.
    clock.advanceMs(1500);
    auto* cleanup = new TestWork;
    cleanup->setName("cleanup");
    manager->addRecurringWork(cleanup, HOUR_MS, WorkGroups{}, WorkManager::RUN_NOW);
    ASSERT_TRUE(
        eventually([&] { return cleanup->params.getRunCount() == 1 && backup->params.getRunCount() == 1; }));

    std::ostringstream out;
    {
        // The writer is destroyed before the text is read, so anything it still writes at its end
        // is included.
        xmlw::XmlStream x(out);
        manager->serialise(x);
    }
    // The saved values are raw ticks: the first work started at the test's beginning and the
    // second 1500 ms later.
    const std::string firstTicks = std::to_string(first.getTicks());
    const std::string secondTicks = std::to_string(first.getTicks() + 1500 * TimeStamp::TICKS_PER_MS);
    EXPECT_EQ(out.str(), "<WorkManager><item key=\"backup\" value=\"" + firstTicks +
                             "\"></item>\n"
                             "<item key=\"cleanup\" value=\"" +
                             secondTicks + "\"></item>\n</WorkManager>\n");

    // A later run: the fresh manager reads the element and the same works keep their rhythm.
    clock.advanceMs(HOUR_MS - 1500 - 10);
    WorkManager fresh(pool.get(), 1);
    XmlReader reader(out.str());
    ASSERT_TRUE(fresh.deSerialise(&reader));
    EXPECT_EQ(fresh.getLastRunTimes(), manager->getLastRunTimes());
    auto* backupAgain = new TestWork;
    backupAgain->setName("backup");
    auto* cleanupAgain = new TestWork;
    cleanupAgain->setName("cleanup");
    fresh.addRecurringWork(backupAgain, HOUR_MS, WorkGroups{}, WorkManager::RUN_AFTER_PERIOD);
    fresh.addRecurringWork(cleanupAgain, HOUR_MS, WorkGroups{}, WorkManager::RUN_AFTER_PERIOD);
    fresh.start();
    clock.advanceMs(10);
    waitForPasses(fresh);
    EXPECT_EQ(backupAgain->runs.load(), 0) << "due exactly one period after its remembered start";
    clock.advanceMs(1);
    ASSERT_TRUE(eventually([&] { return backupAgain->params.getRunCount() == 1; }));
    waitForPasses(fresh);
    EXPECT_EQ(cleanupAgain->runs.load(), 0);
    // The second work started 1500 ms after the first and is due that much later. The clock now
    // stands at one hour plus 1501 ms, just over its period.
    clock.advanceMs(1500);
    ASSERT_TRUE(eventually([&] { return cleanupAgain->params.getRunCount() == 1; }));
}

TEST(WorkManagerLifeTest, AManagerDestroyedRightAfterItsStartTakesItsSchedulerWithIt) {
    // Repeated because the scheduler thread may have got more or less far when the destruction
    // begins, and each round can meet a different moment.
    for (int i = 0; i < 20; ++i) {
        auto manager = std::make_unique<WorkManager>(nullptr, 1);
        manager->start();
        // Has to be read before the reset, since the manager is gone afterwards. The id must then
        // belong to no registered thread, so the destructor may not return before its scheduler
        // has ended.
        const uint32_t scheduler = manager->getSchedulerThreadId();
        manager.reset();
        EXPECT_FALSE(Thread::isRegistered(scheduler));
    }
}

TEST(WorkManagerReadTest, AnElementOfAnotherNameIsNotRead) {
    WorkManager manager(nullptr, 1);
    XmlReader other(std::string("<Other><item key=\"a\" value=\"5\"></item>\n</Other>\n"));
    EXPECT_FALSE(manager.deSerialise(&other));
    // The second item has no value, so reading fails there. The first was already stored and is
    // not taken back, and its "5" is read as a tick count.
    XmlReader broken(std::string(
        "<WorkManager><item key=\"a\" value=\"5\"></item>\n<item key=\"b\"></item>\n</WorkManager>\n"));
    EXPECT_FALSE(manager.deSerialise(&broken));
    auto remembered = manager.getLastRunTimes();
    ASSERT_EQ(remembered.size(), 1u) << "the entries read before a broken item stay";
    EXPECT_EQ(remembered["a"], TimeStamp(5));
}

// A thread pool that cannot make threads until it is allowed to.
class FailingThreadPool : public ThreadPool {
public:
    FailingThreadPool() : ThreadPool(threadPoolLimits(3), 1) {}
    // Atomic because the test changes it while a scheduler thread may be asking the pool for a
    // thread.
    std::atomic<bool> refuse{true};

protected:
    // Throws at the point where the pool would make a new thread, so the failure reaches whoever
    // asked for one: the registering caller or the scheduler.
    ThreadPoolThread* createItem() override {
        if (refuse)
            THROW_EXCEPTION(Exception("Start thread failed!"));
        return ThreadPool::createItem();
    }
};

TEST(WorkManagerStartFailureTest, AWorkWhoseThreadCannotBeHadIsRolledBackAndStaysDue) {
    FakeClock clock;
    FailingThreadPool threads;
    {
        WorkManager manager(&threads, 1);
        auto* work = new TestWork;
        try {
            manager.addRecurringWork(work, HOUR_MS, std::string("DL"), WorkManager::RUN_NOW);
            ADD_FAILURE() << "no exception";
        } catch (Exception& e) {
            EXPECT_EQ(e.getMessage(), "Start thread failed!");
        }
        // The exception left addRecurringWork, yet the work stays registered and owned by the
        // manager. The caller must not delete it.
        EXPECT_TRUE(manager.isRegistered(work));
        EXPECT_FALSE(work->params.isRunning());
        EXPECT_FALSE(work->params.getThreadId().has_value());
        EXPECT_EQ(manager.getRunningWorks(), 0);
        // Its group is not held by a run that never happened.
        auto* sibling = new TestWork;
        threads.refuse = false;
        manager.addRecurringWork(sibling, HOUR_MS, std::string("DL"), WorkManager::RUN_NOW);
        // Waits for the sibling to finish, which frees "DL" for the work that failed to start.
        ASSERT_TRUE(eventually([&] { return sibling->params.getRunCount() == 1; }));
        // Still due: the scheduler starts it without the clock moving.
        manager.start();
        ASSERT_TRUE(eventually([&] { return work->params.getRunCount() == 1; }));
    }
    retireAllThreads(threads);
}

// The scheduler meets a due work for which no thread can be had: it goes on (a thread's
// unhandled failure would end the program), says so once, and starts the work once threads come.
TEST(WorkManagerStartFailureTest, TheSchedulerOutlivesThreadsThatCannotBeHadAndStartsTheWorkLater) {
    FailingThreadPool threads;
    {
        LogFileCapture log(2);
        WorkManager manager(&threads, 1);
        auto* work = new TestWork;
        EXPECT_THROW(manager.addRecurringWork(work, HOUR_MS, std::string("DL"), WorkManager::RUN_NOW),
                     Exception);
        manager.start();
        const uint64_t passes = manager.getSchedulerPassCount();
        // At least four more passes must go by, so the scheduler meets the due work repeatedly.
        // Otherwise a single message in the log would not prove that repeats are held back.
        ASSERT_TRUE(eventually([&] { return manager.getSchedulerPassCount() > passes + 3; }));
        EXPECT_TRUE(Thread::isRegistered(manager.getSchedulerThreadId()));
        // Failed attempts to get a thread are not runs and must not be counted. The work therefore
        // stays due and starts as soon as the pool gives way, long before its period of an hour.
        EXPECT_EQ(work->params.getRunCount(), 0u);
        const std::vector<std::string> messages = log.messages();
        EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                                [](const std::string& m) {
                                    return m.find("Couldn't start a thread for a due work") != std::string::npos;
                                }),
                  1);
        threads.refuse = false;
        ASSERT_TRUE(eventually([&] { return work->params.getRunCount() == 1; }));
    }
    retireAllThreads(threads);
}

} // namespace
} // namespace Velmora
