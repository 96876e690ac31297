/*
 * Checks the deadline arithmetic of Timer against a FakeClock that moves only when a test moves
 * it, so no test has to sleep. The clock is set up before the timers, because a timer made from a
 * period alone counts from the clock's current time. The tests then step to just before, onto and
 * just past a deadline and compare isDone with getRemainingMs. The two can disagree: zero
 * remaining milliseconds does not yet mean done.
 */
#include "platform/Timer.h"

#include <gtest/gtest.h>

#include <limits>

#include "support/FakeClock.h"

namespace Velmora {
namespace {

using Testing::FakeClock;

TEST(TimerTest, AZeroTimerIsDoneOnceTheClockMoves) {
    FakeClock clock;
    Timer timer(0);
    EXPECT_FALSE(timer.isDone());
    EXPECT_EQ(timer.getRemainingMs(), 0u);
    clock.advanceTicks(1);
    EXPECT_TRUE(timer.isDone());

    Timer later(0);
    clock.advanceMs(1);
    EXPECT_TRUE(later.isDone());
}

TEST(TimerTest, DoneStrictlyAfterTheDeadline) {
    FakeClock clock;
    Timer timer(5000);
    clock.advanceMs(4999);
    EXPECT_FALSE(timer.isDone());
    EXPECT_EQ(timer.getRemainingMs(), 1u);
    clock.advanceMs(1);
    EXPECT_FALSE(timer.isDone()); // at the deadline itself
    EXPECT_EQ(timer.getRemainingMs(), 0u);
    clock.advanceTicks(1);
    EXPECT_TRUE(timer.isDone());
    EXPECT_EQ(timer.getRemainingMs(), 0u);
}

TEST(TimerTest, RemainingMillisecondsDropTheRemainder) {
    FakeClock clock;
    Timer timer(10);
    const int64_t deadline = timer.getDeadline().getTicks();
    // There are 10000 ticks in a millisecond and the division rounds down: 10999 ticks left give
    // 1, 9999 give 0. One tick past the deadline must also give 0, not a huge unsigned number.
    const struct {
        int64_t ticksBefore;
        uint64_t remainingMs;
    } cases[] = {{100000, 10}, {10999, 1}, {10000, 1}, {9999, 0}, {1, 0}, {0, 0}, {-1, 0}};
    for (const auto& c : cases) {
        clock.set(TimeStamp(deadline - c.ticksBefore));
        EXPECT_EQ(timer.getRemainingMs(), c.remainingMs) << c.ticksBefore << " ticks before";
    }
}

TEST(TimerTest, ExpireThenReset) {
    FakeClock clock;
    Timer timer(5000);
    timer.expire();
    EXPECT_TRUE(timer.isDone());
    EXPECT_EQ(timer.getRemainingMs(), 0u);
    EXPECT_EQ(timer.getDurationMs(), 5000u);
    // Moves the clock so that reset has to count from now; going back to the first deadline would
    // leave 4900 ms, not 5000.
    clock.advanceMs(100);
    timer.reset();
    EXPECT_FALSE(timer.isDone());
    EXPECT_EQ(timer.getRemainingMs(), 5000u);
    clock.advanceMs(5000);
    EXPECT_FALSE(timer.isDone());
    clock.advanceTicks(1);
    EXPECT_TRUE(timer.isDone());
}

TEST(TimerTest, SetRemainingIsAOneOffDelay) {
    FakeClock clock;
    Timer timer(5000);
    timer.setRemainingMs(200);
    EXPECT_EQ(timer.getRemainingMs(), 200u);
    clock.advanceMs(200);
    EXPECT_FALSE(timer.isDone());
    clock.advanceTicks(1);
    EXPECT_TRUE(timer.isDone());
    EXPECT_EQ(timer.getDurationMs(), 5000u);
    timer.reset();
    EXPECT_EQ(timer.getDeadline(), TimeStamp(clock.now().getTicks() + 5000 * TimeStamp::TICKS_PER_MS));
}

TEST(TimerTest, FromARememberedStartTheClockIsNotRead) {
    FakeClock clock;
    const TimeStamp start(clock.now().getTicks() - 3600 * TimeStamp::TICKS_PER_SECOND);
    Timer overdue(start, 2000);
    EXPECT_EQ(overdue.getDeadline(), TimeStamp(start.getTicks() + 2000 * TimeStamp::TICKS_PER_MS));
    EXPECT_TRUE(overdue.isDone());

    // 1500 ms of the 2000 ms period have already passed, which leaves 500.
    Timer rhythm(TimeStamp(clock.now().getTicks() - 1500 * TimeStamp::TICKS_PER_MS), 2000);
    EXPECT_FALSE(rhythm.isDone());
    EXPECT_EQ(rhythm.getRemainingMs(), 500u);
    rhythm.reset(); // continues with the period from now
    EXPECT_EQ(rhythm.getRemainingMs(), 2000u);
}

TEST(TimerTest, ATimerIsACopyableValue) {
    FakeClock clock;
    Timer original(1000);
    Timer copy = original;
    copy.expire();
    EXPECT_FALSE(original.isDone());
    EXPECT_TRUE(copy.isDone());
    copy = original;
    EXPECT_FALSE(copy.isDone());
}

TEST(TimerTest, HugePeriodsNeverWrapIntoThePast) {
    FakeClock clock;
    // In 64-bit ticks, the maximum times 10000 would wrap to -10000, and 2^62 times 10000 to 0.
    // The last value still fits as a product, with only 5807 ticks to spare, so adding the current
    // time is what could overflow.
    for (uint64_t ms : {std::numeric_limits<uint64_t>::max(), uint64_t{1} << 62, uint64_t{922337203685477}}) {
        Timer timer(ms);
        EXPECT_FALSE(timer.isDone()) << ms;
        EXPECT_GT(timer.getRemainingMs(), uint64_t{100} * 365 * 24 * 3600 * 1000) << ms;
        timer.setRemainingMs(ms);
        EXPECT_FALSE(timer.isDone()) << ms;
        Timer fromStart(clock.now(), ms);
        EXPECT_FALSE(fromStart.isDone()) << ms;
    }
    clock.advanceMs(int64_t{1000} * 3600 * 24 * 365 * 1000); // a thousand years on
    EXPECT_FALSE(Timer(std::numeric_limits<uint64_t>::max()).isDone());
}

} // namespace
} // namespace Velmora
