/*
 * Checks an input stream that passes reads through to an inner stream and calls a progress
 * callback once more than half a second has gone by. The tests read from memory and move a fake
 * clock by hand, so nothing waits. The callbacks used here count the calls or throw from them.
 */
#include "streams/InputStreamWithProgressCallback.h"

#include "platform/Exceptions.h"
#include "streams/MemoryStreams.h"
#include "streams/ProgressCallback.h"
#include "support/FakeClock.h"

#include <gtest/gtest.h>

namespace Velmora {
namespace {

struct CountingCallback : ProgressCallback {
    int unknown = 0;
    int known = 0;
    void progress(const ActivityProgress&) override { ++known; }
    void progressUnknown() override { ++unknown; }
};

TEST(InputStreamWithProgressCallbackTest, ReportsAtMostEveryHalfSecondWhileReading) {
    Testing::FakeClock clock;
    MemoryInputStream inner("abcdefgh");
    CountingCallback callback;
    InputStreamWithProgressCallback in(&inner, &callback);
    EXPECT_EQ(in.getLength(), 8u);
    char buffer[2];

    EXPECT_EQ(in.read(buffer, 2), 2u);
    clock.advanceMs(500);
    // Four reads of two bytes use up the eight bytes, so the clock steps fall between reads that
    // deliver data.
    EXPECT_EQ(in.read(buffer, 2), 2u);
    EXPECT_EQ(callback.unknown, 0) << "500 ms exactly has not run out yet";

    clock.advanceMs(1);
    // A call is due at 501 ms although reads took place at 0 and 500 ms, so a read without a call
    // does not restart the timer.
    EXPECT_EQ(in.read(buffer, 2), 2u);
    EXPECT_EQ(callback.unknown, 1);
    EXPECT_EQ(in.read(buffer, 2), 2u);
    EXPECT_EQ(callback.unknown, 1) << "the timer restarted";

    clock.advanceMs(10000);
    EXPECT_EQ(in.read(buffer, 2), 0u);
    EXPECT_EQ(callback.unknown, 2) << "a long pause still gives one call";
    EXPECT_EQ(callback.known, 0) << "never a figure";
}

TEST(InputStreamWithProgressCallbackTest, NullCallbackOnlyPassesReadsThrough) {
    Testing::FakeClock clock;
    MemoryInputStream inner("xyz");
    InputStreamWithProgressCallback in(&inner, nullptr);
    // Far past the half second, so this read would have to call a callback if there were one.
    clock.advanceMs(5000);
    char buffer[8];
    EXPECT_EQ(in.read(buffer, 8), 3u);
    EXPECT_EQ(std::string(buffer, 3), "xyz");
}

struct ThrowingCallback : ProgressCallback {
    void progress(const ActivityProgress&) override {}
    void progressUnknown() override { throw ThreadInterruptedException(); }
};

TEST(InputStreamWithProgressCallbackTest, ACancelFromTheCallbackLeavesTheRead) {
    Testing::FakeClock clock;
    MemoryInputStream inner("abc");
    ThrowingCallback callback;
    InputStreamWithProgressCallback in(&inner, &callback);
    // The first read already reports, because the time counts from the construction of the stream.
    clock.advanceMs(501);
    char buffer[3];
    EXPECT_THROW(in.read(buffer, 3), ThreadInterruptedException);
}

} // namespace
} // namespace Velmora
