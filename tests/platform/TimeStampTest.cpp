#include "platform/TimeStamp.h"

#include <gtest/gtest.h>

#include "runtime/Exceptions.h"
#include "support/FakeClock.h"

namespace Velmora {
namespace {

using Testing::FakeClock;

TEST(TimeStampTest, TextFormsOfTheExampleStamp) {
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
    january.getLocalDate(y, m, d);
    EXPECT_EQ(y, 2010);
    EXPECT_EQ(m, 0);
}

TEST(TimeStampTest, DifferencesTruncate) {
    TimeStamp a(1000000), b(1015000), c(1009999);
    EXPECT_EQ(a.getAbsDifferenceMs(b), 1);
    EXPECT_EQ(b.getAbsDifferenceMs(a), 1);
    EXPECT_EQ(a.getAbsDifferenceMs(c), 0);
}

TEST(TimeStampTest, OutOfDateOnTheFakeClock) {
    FakeClock clock;
    TimeStamp stamp;
    EXPECT_FALSE(stamp.isOutOfDateMs(0));
    clock.advanceTicks(1);
    EXPECT_TRUE(stamp.isOutOfDateMs(0));
    TimeStamp future(clock.now().getTicks() + 3600 * TimeStamp::TICKS_PER_SECOND);
    EXPECT_TRUE(future.isOutOfDateMs(1000000000000000ULL));
}

TEST(TimeStampTest, ClockHasMillisecondResolution) {
    EXPECT_EQ(TimeStamp().getTicks() % TimeStamp::TICKS_PER_MS, 0);
}

} // namespace
} // namespace Velmora
