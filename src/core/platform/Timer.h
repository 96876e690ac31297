#pragma once
// Timer: a deadline some milliseconds ahead of a moment, polled with isDone and moved on with
// reset. A plain value with no lock of its own: whoever shares one guards it. Every operation
// reads the clock afresh (Platform::getCurrentTime, which tests replace with a fake clock).

#include <cstdint>

#include "platform/TimeStamp.h"

namespace Velmora {

class Timer {
public:
    // Runs out ms from now; a timer of 0 ms is done as soon as the clock moves on.
    explicit Timer(uint64_t ms);
    // Runs out ms after `start`, without reading the clock: continues a rhythm from a remembered
    // moment, so a start more than one period back gives a timer that is done at once.
    Timer(const TimeStamp& start, uint64_t ms);

    // The deadline becomes now + the timer's period.
    void reset();
    // Done from now on, until the next reset or setRemainingMs; the period stays.
    void expire();
    // The deadline becomes now + ms; the period stays, so the next reset returns to it.
    void setRemainingMs(uint64_t ms);

    // True once now is strictly later than the deadline.
    bool isDone() const;
    // 0 once now is later than the deadline; else the whole milliseconds left (remainder dropped).
    uint64_t getRemainingMs() const;

    uint64_t getDurationMs() const { return durationMs; }
    TimeStamp getDeadline() const { return TimeStamp(deadline); }

private:
    // A deadline beyond the end of the tick range stays at its end instead of wrapping into the
    // past, so a timer asked to wait "for ever" never runs out.
    static int64_t addMs(int64_t ticks, uint64_t ms);

    int64_t deadline; // in TimeStamp ticks; 0 lies in the distant past
    uint64_t durationMs;
};

} // namespace Velmora
