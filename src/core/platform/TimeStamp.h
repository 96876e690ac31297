#pragma once
// TimeStamp: the program's one type for a point in time, a signed count of 100-nanosecond ticks
// since 1601-01-01 00:00:00 UTC. Stamps from the clock have millisecond resolution.

#include <cstdint>
#include <string>

#include "platform/FilePath.h"

namespace Velmora {

class TimeStamp {
public:
    static constexpr int64_t TICKS_PER_MS = 10000;
    static constexpr int64_t TICKS_PER_SECOND = 10000000;
    static constexpr int64_t UNIX_EPOCH_TICKS = 116444736000000000LL;

    TimeStamp(); // now, from Platform::getCurrentTime
    explicit TimeStamp(int64_t ticks) : ticks(ticks) {}

    int64_t getTicks() const { return ticks; }

    bool operator==(const TimeStamp& other) const { return ticks == other.ticks; }
    bool operator!=(const TimeStamp& other) const { return ticks != other.ticks; }
    bool operator<(const TimeStamp& other) const { return ticks < other.ticks; }
    bool operator>(const TimeStamp& other) const { return ticks > other.ticks; }
    bool operator<=(const TimeStamp& other) const { return ticks <= other.ticks; }
    bool operator>=(const TimeStamp& other) const { return ticks >= other.ticks; }

    // |this - other| in whole milliseconds, truncated toward zero.
    int64_t getAbsDifferenceMs(const TimeStamp& other) const;
    // True when now - this, taken as unsigned, exceeds ms; a stamp in the future counts as out of date.
    bool isOutOfDateMs(uint64_t ms) const;
    int64_t toUnixSeconds() const;
    // Local calendar date; month counts from 0. InvalidArgException "Couldn't parse date" before 1970.
    void getLocalDate(int& year, int& month, int& day) const;

    static TimeStamp fromUnixMs(int64_t unixMs) { return TimeStamp(UNIX_EPOCH_TICKS + unixMs * TICKS_PER_MS); }

private:
    int64_t ticks;
};

namespace Platform {

// The source of the current time. Tests replace it with a clock of their own so that timers,
// work and pools run without sleeping.
class Clock {
public:
    virtual ~Clock() = default;
    virtual TimeStamp now() = 0;
};

// nullptr restores the system clock. The clock must outlive its use.
void setClock(Clock* clock);

TimeStamp getCurrentTime();
// "DD/MM/YYYY HH:MM:SS.mmmm" in UTC.
std::string timeToLogString(const TimeStamp& time);
// "DD_MM_YYYY_HH_MM_SS_mmmm" in UTC.
FilePath timeToFileNameString(const TimeStamp& time);

} // namespace Platform
} // namespace Velmora
