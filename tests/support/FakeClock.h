#pragma once
// A clock that stands still until the test moves it. While one exists it replaces the system
// clock behind Platform::getCurrentTime for every thread.

#include <atomic>

#include "platform/TimeStamp.h"

namespace Velmora::Testing {

class FakeClock : public Platform::Clock {
public:
    // Starts at 2010-01-05 14:03:09.042 UTC unless told otherwise.
    explicit FakeClock(int64_t ticks = 129071737890420000LL) : ticks(ticks) { Platform::setClock(this); }
    ~FakeClock() override { Platform::setClock(nullptr); }

    TimeStamp now() override { return TimeStamp(ticks.load()); }
    void set(const TimeStamp& time) { ticks.store(time.getTicks()); }
    void advanceMs(int64_t ms) { ticks.fetch_add(ms * TimeStamp::TICKS_PER_MS); }
    void advanceTicks(int64_t delta) { ticks.fetch_add(delta); }

private:
    std::atomic<int64_t> ticks;
};

} // namespace Velmora::Testing
