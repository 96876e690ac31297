/*
 * Turns tick counts into calendar text, local dates and Unix seconds, and supplies the current
 * time that new stamps are built from. The default constructor goes through
 * Platform::getCurrentTime, which asks an installed Clock first and the system clock otherwise.
 * Both text forms share one path: formatFields splits the ticks with toCalendar and fills a printf
 * pattern, always in UTC. The only shared state is the atomic clock pointer, which does not own
 * the clock.
 */
#include "platform/TimeStamp.h"

#include <cerrno>
#include <cstdio>
#include <ctime>

#include <atomic>

#include "platform/Exceptions.h"

namespace Velmora {

namespace {

std::atomic<Platform::Clock*> currentClock{nullptr};

struct CalendarFields {
    int64_t year;
    int month, day, hour, minute, second, millisecond;
};

// Civil date from a day count relative to 1970-01-01 (proleptic Gregorian), valid for every
// 64-bit tick count, so the text forms never fail.
CalendarFields toCalendar(int64_t ticks) {
    // Both operands are divided before the subtraction, because subtracting the epoch from a very
    // negative tick count directly would overflow.
    int64_t totalMs = ticks / TimeStamp::TICKS_PER_MS - TimeStamp::UNIX_EPOCH_TICKS / TimeStamp::TICKS_PER_MS;
    if (ticks % TimeStamp::TICKS_PER_MS < 0)
        --totalMs; // floor, not truncation, for stamps before 1601
    int64_t days = totalMs / 86400000;
    int64_t msOfDay = totalMs % 86400000;
    // C++ remainders keep the sign of the dividend, so moments before 1970 borrow a day: totalMs
    // -1 becomes day -1 with 86399999 ms, that is 23:59:59.999 on 31 December 1969.
    if (msOfDay < 0) {
        msOfDay += 86400000;
        --days;
    }
    // Counts days from 1 March of year 0, so the leap day ends its year. Day 0 gives z 719468, era
    // 4, yearOfEra 369, dayOfYear 306 and mp 10, which is 1 January; the year gains 1 for January
    // and February, giving 1970.
    int64_t z = days + 719468;
    int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    int64_t dayOfEra = z - era * 146097;
    int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    int64_t mp = (5 * dayOfYear + 2) / 153;
    CalendarFields f;
    f.day = static_cast<int>(dayOfYear - (153 * mp + 2) / 5 + 1);
    f.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    f.year = yearOfEra + era * 400 + (f.month <= 2 ? 1 : 0);
    f.hour = static_cast<int>(msOfDay / 3600000);
    f.minute = static_cast<int>(msOfDay / 60000 % 60);
    f.second = static_cast<int>(msOfDay / 1000 % 60);
    f.millisecond = static_cast<int>(msOfDay % 1000);
    return f;
}

std::string formatFields(const char* pattern, const TimeStamp& time) {
    CalendarFields f = toCalendar(time.getTicks());
    char buffer[512];
    // A pattern must take its arguments in this order and with these types: two ints, one long
    // long for the year, then four ints.
    std::snprintf(buffer, sizeof buffer, pattern, f.day, f.month, static_cast<long long>(f.year), f.hour, f.minute,
                  f.second, f.millisecond);
    return buffer;
}

} // namespace

TimeStamp::TimeStamp() : ticks(Platform::getCurrentTime().ticks) {}

int64_t TimeStamp::getAbsDifferenceMs(const TimeStamp& other) const {
    // In unsigned arithmetic: stamps from files, peers and the database can lie so far apart
    // that the signed difference would overflow.
    uint64_t difference = ticks > other.ticks ? static_cast<uint64_t>(ticks) - static_cast<uint64_t>(other.ticks)
                                              : static_cast<uint64_t>(other.ticks) - static_cast<uint64_t>(ticks);
    return static_cast<int64_t>(difference / TICKS_PER_MS);
}

bool TimeStamp::isOutOfDateMs(uint64_t ms) const {
    // A stamp in the future wraps to a huge unsigned value, which is why it counts as out of date.
    uint64_t elapsed = static_cast<uint64_t>(Platform::getCurrentTime().ticks) - static_cast<uint64_t>(ticks);
    return elapsed > ms * static_cast<uint64_t>(TICKS_PER_MS);
}

int64_t TimeStamp::toUnixSeconds() const {
    // The 128-bit step keeps the subtraction from overflowing for very early stamps. Division
    // truncates toward zero, so half a second before 1970 gives 0.
    return static_cast<int64_t>((static_cast<__int128>(ticks) - UNIX_EPOCH_TICKS) / TICKS_PER_SECOND);
}

void TimeStamp::getLocalDate(int& year, int& month, int& day) const {
    if (ticks < UNIX_EPOCH_TICKS)
        THROW_EXCEPTION(InvalidArgException("Couldn't parse date"));
    time_t seconds = static_cast<time_t>(toUnixSeconds());
    struct tm local;
    if (!localtime_r(&seconds, &local))
        THROW_EXCEPTION(InvalidArgException("Couldn't parse date"));
    year = local.tm_year + 1900;
    month = local.tm_mon;
    day = local.tm_mday;
}

namespace Platform {

void setClock(Clock* clock) { currentClock.store(clock, std::memory_order_release); }

TimeStamp getCurrentTime() {
    // The acquire load pairs with the release store in setClock, so a thread that sees the pointer
    // also sees the clock fully built.
    if (Clock* clock = currentClock.load(std::memory_order_acquire))
        return clock->now();
    struct timespec now;
    if (clock_gettime(CLOCK_REALTIME, &now) != 0)
        THROW_EXCEPTION(Exception("Couldn't get system time", errno));
    int64_t unixMs = static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
    return TimeStamp::fromUnixMs(unixMs);
}

std::string timeToLogString(const TimeStamp& time) {
    return formatFields("%02d/%02d/%04lld %02d:%02d:%02d.%04d", time);
}

FilePath timeToFileNameString(const TimeStamp& time) {
    return FilePath(formatFields("%02d_%02d_%04lld_%02d_%02d_%02d_%04d", time));
}

} // namespace Platform
} // namespace Velmora
