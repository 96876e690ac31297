/*
 * Checks time stamps that count 100-nanosecond ticks from the start of 1601 in UTC: their text
 * forms, differences, ages, and conversions to Unix seconds and local dates. A default-constructed
 * stamp takes the current time, which a live FakeClock replaces, so the age tests hold the clock
 * still and step it by hand. Table tests repeat the simple cases at rounding edges, around the
 * Unix epoch and at the ends of the int64_t range. Local dates also depend on the process's time
 * zone, which ScopedTimeZone swaps for the length of a scope.
 */
#include "platform/TimeStamp.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <limits>

#include "platform/Exceptions.h"
#include "support/ExpectException.h"
#include "support/FakeClock.h"

namespace Velmora {
namespace {

using Testing::FakeClock;

TEST(TimeStampTest, TextFormsOfTheExampleStamp) {
    // The last field is the milliseconds padded to four digits, so 42 ms prints as 0042 and does
    // not mean 4.2 ms.
    TimeStamp stamp(129071737890420000LL); // 5 January 2010, 14:03:09.042 UTC
    EXPECT_EQ(Platform::timeToLogString(stamp), "05/01/2010 14:03:09.0042");
    EXPECT_EQ(Platform::timeToFileNameString(stamp).toUTF8(), "05_01_2010_14_03_09_0042");
}

TEST(TimeStampTest, UnixEpochAndLocalDate) {
    TimeStamp epoch(TimeStamp::UNIX_EPOCH_TICKS);
    EXPECT_EQ(epoch.toUnixSeconds(), 0);
    int y = 0, m = 0, d = 0;
    EXPECT_THROW(TimeStamp(TimeStamp::UNIX_EPOCH_TICKS - 1).getLocalDate(y, m, d), InvalidArgException);
    TimeStamp january(129071737890420000LL);
    // The month counts from 0. The day goes unchecked because it depends on the machine's zone:
    // 14:03 UTC is already the 6th at UTC+10.
    january.getLocalDate(y, m, d);
    EXPECT_EQ(y, 2010);
    EXPECT_EQ(m, 0);
}

// One millisecond is 10000 ticks, so 15000 ticks give 1 and 9999 give 0, whichever stamp comes
// first.
TEST(TimeStampTest, DifferencesTruncate) {
    TimeStamp a(1000000), b(1015000), c(1009999);
    EXPECT_EQ(a.getAbsDifferenceMs(b), 1);
    EXPECT_EQ(b.getAbsDifferenceMs(a), 1);
    EXPECT_EQ(a.getAbsDifferenceMs(c), 0);
}

TEST(TimeStampTest, OutOfDateOnTheFakeClock) {
    FakeClock clock;
    TimeStamp stamp;
    // An age equal to the limit is still in date; one tick more is not.
    EXPECT_FALSE(stamp.isOutOfDateMs(0));
    clock.advanceTicks(1);
    EXPECT_TRUE(stamp.isOutOfDateMs(0));
    TimeStamp future(clock.now().getTicks() + 3600 * TimeStamp::TICKS_PER_SECOND);
    EXPECT_TRUE(future.isOutOfDateMs(1000000000000000ULL));
}

TEST(TimeStampTest, ClockHasMillisecondResolution) {
    EXPECT_EQ(TimeStamp().getTicks() % TimeStamp::TICKS_PER_MS, 0);
}

TEST(TimeStampTest, TextFormsTable) {
    const struct {
        int64_t ticks;
        const char* log;
        const char* fileName;
    } cases[] = {
        {0, "01/01/1601 00:00:00.0000", "01_01_1601_00_00_00_0000"},
        {TimeStamp::UNIX_EPOCH_TICKS, "01/01/1970 00:00:00.0000", "01_01_1970_00_00_00_0000"},
        {125963012967890000LL, "29/02/2000 12:34:56.0789", "29_02_2000_12_34_56_0789"},
        {137919572480010000LL, "19/01/2038 03:14:08.0001", "19_01_2038_03_14_08_0001"},
        {2650467743999990000LL, "31/12/9999 23:59:59.0999", "31_12_9999_23_59_59_0999"},
        {129071737890429999LL, "05/01/2010 14:03:09.0042", "05_01_2010_14_03_09_0042"}, // finer ticks drop
    };
    // The 2038 row is Unix second 2147483648, the first that a signed 32-bit count can't hold.
    for (const auto& c : cases) {
        EXPECT_EQ(Platform::timeToLogString(TimeStamp(c.ticks)), c.log);
        EXPECT_EQ(Platform::timeToFileNameString(TimeStamp(c.ticks)).toUTF8(), c.fileName);
    }
    // Stamps the clock never gives still format without failing.
    for (int64_t ticks : {int64_t{-1}, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()})
        EXPECT_FALSE(Platform::timeToLogString(TimeStamp(ticks)).empty());
}

// The widest span is 2^64 - 1 ticks, which overflows a signed subtraction; divided by 10000 it
// gives 1844674407370955 ms, which fits int64_t again.
TEST(TimeStampTest, AbsoluteDifferenceTable) {
    const struct {
        int64_t a, b, ms;
    } cases[] = {
        {1000000, 1015000, 1},
        {1015000, 1000000, 1},
        {1000000, 1009999, 0},
        {1000000, 1010000, 1},
        {5, 5, 0},
        {-20000, 20000, 4},
        {std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), 1844674407370955},
        {std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min(), 1844674407370955},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TimeStamp(c.a).getAbsDifferenceMs(TimeStamp(c.b)), c.ms) << c.a << " " << c.b;
}

TEST(TimeStampTest, OutOfDateTable) {
    FakeClock clock;
    // The rows are offsets from this one reading, so the fake clock must not move during the test.
    const int64_t now = clock.now().getTicks();
    const int64_t hour = 3600 * TimeStamp::TICKS_PER_SECOND;
    // The huge limits probe overflow: 1000000000000000 ms is 10^19 ticks, beyond int64_t but
    // within uint64_t.
    const struct {
        int64_t stampTicks;
        uint64_t ms;
        bool outOfDate;
    } cases[] = {
        {now, 0, false},
        {now - 1, 0, true},
        {now - 1000 * TimeStamp::TICKS_PER_MS, 1000, false},
        {now - 1000 * TimeStamp::TICKS_PER_MS - 1, 1000, true},
        {now - hour, 3600 * 1000, false},
        {now - hour, 3600 * 1000 - 1, true},
        {now + hour, 0, true}, // a stamp in the future counts as out of date
        {now + hour, 1000000000000000ULL, true},
        {now + 1, 1844674407370954ULL, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TimeStamp(c.stampTicks).isOutOfDateMs(c.ms), c.outOfDate) << c.stampTicks - now << " " << c.ms;
}

// The order of arithmetic matters. Dividing the ticks before shifting to the Unix epoch gives -1
// for one tick before it (11644473599 - 11644473600), where 0 is expected, while shifting first
// overflows int64_t for the minimum stamp.
TEST(TimeStampTest, UnixSecondsTruncateTowardZero) {
    const struct {
        int64_t ticks, seconds;
    } cases[] = {
        {TimeStamp::UNIX_EPOCH_TICKS, 0},
        {TimeStamp::UNIX_EPOCH_TICKS + 15000000, 1},
        {TimeStamp::UNIX_EPOCH_TICKS - 15000000, -1},
        {TimeStamp::UNIX_EPOCH_TICKS - 1, 0},
        {0, -11644473600},
        {std::numeric_limits<int64_t>::min(), -922337203685 - 11644473600},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TimeStamp(c.ticks).toUnixSeconds(), c.seconds) << c.ticks;
}

// Sets the process's time zone for one test and restores it afterwards.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* zone) {
        const char* old = std::getenv("TZ");
        hadZone = old != nullptr;
        // Copied before setenv, which may invalidate the pointer that getenv returned.
        if (old)
            previous = old;
        setenv("TZ", zone, 1);
        // Makes the C library reread TZ; localtime_r need not do so itself.
        tzset();
    }
    ~ScopedTimeZone() {
        // A variable that was unset is removed again, since an empty TZ is not the same as none.
        if (hadZone)
            setenv("TZ", previous.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    bool hadZone = false;
    std::string previous;
};

TEST(TimeStampTest, LocalDateIsInTheLocalTimeZone) {
    const TimeStamp evening(129071952000000000LL); // 2010-01-05 20:00 UTC
    // POSIX zone strings give the offset west of UTC, so JST-9 is nine hours ahead and 20:00
    // becomes 05:00 on the 6th, while EST5 is five behind and stays on the 5th.
    const struct {
        const char* zone;
        int year, month, day;
    } cases[] = {{"UTC0", 2010, 0, 5}, {"JST-9", 2010, 0, 6}, {"EST5", 2010, 0, 5}};
    for (const auto& c : cases) {
        ScopedTimeZone zone(c.zone);
        int y = 0, m = -1, d = 0;
        evening.getLocalDate(y, m, d);
        EXPECT_EQ(y, c.year) << c.zone;
        EXPECT_EQ(m, c.month) << c.zone;
        EXPECT_EQ(d, c.day) << c.zone;
    }
    ScopedTimeZone zone("EST5");
    int y = 0, m = 0, d = 0;
    TimeStamp(TimeStamp::UNIX_EPOCH_TICKS).getLocalDate(y, m, d); // the epoch itself is accepted
    // Midnight UTC on 1 January 1970 is 19:00 the evening before in EST5.
    EXPECT_EQ(y, 1969);
    EXPECT_EQ(m, 11);
    EXPECT_EQ(d, 31);
    for (int64_t before : {TimeStamp::UNIX_EPOCH_TICKS - 1, int64_t{0}, std::numeric_limits<int64_t>::min()})
        EXPECT_EQ(Testing::messageOfThrown<InvalidArgException>([&]() { TimeStamp(before).getLocalDate(y, m, d); }),
                  "Couldn't parse date");
}

TEST(TimeStampTest, TheSystemClockIsUTCSince1601) {
    const int64_t systemMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
    const TimeStamp now = Platform::getCurrentTime();
    // The minute of tolerance covers the gap between the two clock readings; a wrong epoch would
    // be off by far more.
    EXPECT_LT(now.getAbsDifferenceMs(TimeStamp::fromUnixMs(systemMs)), 60000);
}

TEST(TimeStampTest, TheFakeClockReplacesTheSystemClockWhileItLives) {
    {
        FakeClock clock(12345 * TimeStamp::TICKS_PER_MS);
        EXPECT_EQ(TimeStamp(), TimeStamp(12345 * TimeStamp::TICKS_PER_MS));
        clock.advanceMs(5);
        EXPECT_EQ(Platform::getCurrentTime(), TimeStamp(12350 * TimeStamp::TICKS_PER_MS));
    }
    // Had the fake time of 12350 ms after 1601 stayed in force, this would fail.
    EXPECT_GT(TimeStamp(), TimeStamp(129071737890420000LL)); // the system clock again
}

} // namespace
} // namespace Velmora
