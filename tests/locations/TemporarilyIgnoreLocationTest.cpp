#include "locations/TemporarilyIgnoreLocation.h"

#include "platform/Settings.h"
#include "support/FakeClock.h"

#include <gtest/gtest.h>

namespace Velmora {
namespace {

class TemporarilyIgnoreLocationTest : public testing::Test {
protected:
    void SetUp() override {
        savedPeriod = DONT_CHOOSE_BUDDY_PERIOD_SEC;
        DONT_CHOOSE_BUDDY_PERIOD_SEC = 300;
    }
    void TearDown() override { DONT_CHOOSE_BUDDY_PERIOD_SEC = savedPeriod; }

    int32_t savedPeriod = 0;
    Testing::FakeClock clock;
    // Only the addresses count; the record never looks at the objects.
    int objects[2] = {0, 0};
    const BackupLocation* first = reinterpret_cast<const BackupLocation*>(&objects[0]);
    const BackupLocation* second = reinterpret_cast<const BackupLocation*>(&objects[1]);
};

TEST_F(TemporarilyIgnoreLocationTest, IgnoredUntilThePeriodHasPassed) {
    TemporarilyIgnoreLocation record;
    EXPECT_EQ(record.getIgnorePeriodMs(), 300000u);
    EXPECT_FALSE(record.isIgnored(first)); // never ignored

    record.ignore(first);
    EXPECT_TRUE(record.isIgnored(first));
    EXPECT_FALSE(record.isIgnored(second)); // by address: another object is another location
    clock.advanceMs(300000);
    EXPECT_TRUE(record.isIgnored(first)); // exactly at the end of the period
    clock.advanceMs(1);
    EXPECT_FALSE(record.isIgnored(first));
    // Forgotten: going back in time does not bring it back.
    clock.advanceMs(-200000);
    EXPECT_FALSE(record.isIgnored(first));
}

TEST_F(TemporarilyIgnoreLocationTest, IgnoringAgainRestartsThePeriod) {
    TemporarilyIgnoreLocation record;
    record.ignore(first);
    clock.advanceMs(200000);
    record.ignore(first);
    clock.advanceMs(200000);
    EXPECT_TRUE(record.isIgnored(first));
    clock.advanceMs(100001);
    EXPECT_FALSE(record.isIgnored(first));
}

TEST_F(TemporarilyIgnoreLocationTest, ClearingAsksEveryLocationAgainAtOnce) {
    TemporarilyIgnoreLocation record;
    record.ignore(first);
    record.ignore(second);
    record.clearIgnoredLocations();
    EXPECT_FALSE(record.isIgnored(first));
    EXPECT_FALSE(record.isIgnored(second));
}

// A pass that found nothing for a location ignores it, unless new work cleared the record while
// the pass looked: that work would otherwise wait out the whole period.
TEST_F(TemporarilyIgnoreLocationTest, AnEmptyChoiceOverrunByAClearIgnoresNothing) {
    TemporarilyIgnoreLocation record;
    const uint64_t before = record.getClearCount();
    record.clearIgnoredLocations(); // new work came while the pass chose
    record.ignoreUnlessClearedSince(first, before);
    EXPECT_FALSE(record.isIgnored(first));

    // Nothing cleared since: ignored as by ignore, and the period restarts as it does.
    const uint64_t now = record.getClearCount();
    EXPECT_EQ(now, before + 1);
    record.ignoreUnlessClearedSince(first, now);
    EXPECT_TRUE(record.isIgnored(first));
    clock.advanceMs(200000);
    record.ignoreUnlessClearedSince(first, now);
    clock.advanceMs(200000);
    EXPECT_TRUE(record.isIgnored(first));
}

TEST_F(TemporarilyIgnoreLocationTest, ThePeriodIsTheSettingReadAtConstruction) {
    DONT_CHOOSE_BUDDY_PERIOD_SEC = 5;
    TemporarilyIgnoreLocation record;
    DONT_CHOOSE_BUDDY_PERIOD_SEC = 300;
    record.ignore(first);
    clock.advanceMs(5001);
    EXPECT_FALSE(record.isIgnored(first));
}

} // namespace
} // namespace Velmora
