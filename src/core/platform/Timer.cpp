/*
 * Keeps a deadline in ticks and compares it with a fresh clock reading. The deadlines that run
 * ahead of a moment go through addMs, which stops at the largest tick count, while expire simply
 * sets 0.
 */
#include "platform/Timer.h"

#include <limits>

namespace Velmora {

namespace {

int64_t now() { return Platform::getCurrentTime().getTicks(); }

} // namespace

Timer::Timer(uint64_t ms) : deadline(0), durationMs(ms) { reset(); }

Timer::Timer(const TimeStamp& start, uint64_t ms) : deadline(addMs(start.getTicks(), ms)), durationMs(ms) {}

void Timer::reset() { deadline = addMs(now(), durationMs); }

void Timer::expire() { deadline = 0; }

void Timer::setRemainingMs(uint64_t ms) { deadline = addMs(now(), ms); }

bool Timer::isDone() const { return now() > deadline; }

uint64_t Timer::getRemainingMs() const {
    int64_t current = now();
    if (current > deadline)
        return 0;
    // Unsigned subtraction cannot overflow here, as the deadline is not before current; 25000
    // ticks left give 2 ms.
    return (static_cast<uint64_t>(deadline) - static_cast<uint64_t>(current)) / TimeStamp::TICKS_PER_MS;
}

int64_t Timer::addMs(int64_t ticks, uint64_t ms) {
    constexpr int64_t LAST = std::numeric_limits<int64_t>::max();
    const uint64_t ticksPerMs = static_cast<uint64_t>(TimeStamp::TICKS_PER_MS);
    // Both limits are tested before the arithmetic, since signed overflow would be undefined.
    if (ms > static_cast<uint64_t>(LAST) / ticksPerMs)
        return LAST;
    int64_t delta = static_cast<int64_t>(ms * ticksPerMs);
    if (ticks > LAST - delta)
        return LAST;
    return ticks + delta;
}

} // namespace Velmora
