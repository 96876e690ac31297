/*
 * Expiry is lazy: no timer runs, and a location's start time stays in the map until isIgnored
 * finds it out of date, or forget or clearIgnoredLocations removes it. A caller pairs
 * getClearCount, read before its work, with ignoreUnlessClearedSince after it.
 */
#include "locations/TemporarilyIgnoreLocation.h"

#include "platform/Settings.h"
#include "platform/Utilities.h"

namespace Velmora {

TemporarilyIgnoreLocation::TemporarilyIgnoreLocation()
    : ignorePeriodMs(static_cast<uint64_t>(static_cast<int64_t>(DONT_CHOOSE_BUDDY_PERIOD_SEC) * 1000)) {}

TemporarilyIgnoreLocation::TemporarilyIgnoreLocation(uint64_t ignorePeriodMs)
    : ignorePeriodMs(ignorePeriodMs) {}

TemporarilyIgnoreLocation::~TemporarilyIgnoreLocation() = default;

void TemporarilyIgnoreLocation::ignore(const BackupLocation* location) {
    FunctionMutexLock lock(globalMutex);
    ignored.insert_or_assign(location, Platform::getCurrentTime());
}

uint64_t TemporarilyIgnoreLocation::getClearCount() {
    FunctionMutexLock lock(globalMutex);
    return clears;
}

void TemporarilyIgnoreLocation::ignoreUnlessClearedSince(const BackupLocation* location,
                                                         uint64_t clearCount) {
    FunctionMutexLock lock(globalMutex);
    // Compared and inserted under one lock, so no clear can fall between. With 3 read earlier and
    // one clear since, clears is 4 and nothing is recorded.
    if (clears == clearCount)
        ignored.insert_or_assign(location, Platform::getCurrentTime());
}

bool TemporarilyIgnoreLocation::isIgnored(const BackupLocation* location) {
    FunctionMutexLock lock(globalMutex);
    auto found = ignored.find(location);
    if (found == ignored.end())
        return false;
    if (found->second.isOutOfDateMs(ignorePeriodMs)) {
        ignored.erase(found);
        return false;
    }
    return true;
}

void TemporarilyIgnoreLocation::forget(const BackupLocation* location) {
    FunctionMutexLock lock(globalMutex);
    // Leaves clears unchanged, so counts read earlier still match.
    ignored.erase(location);
}

void TemporarilyIgnoreLocation::clearIgnoredLocations() {
    FunctionMutexLock lock(globalMutex);
    ignored.clear();
    // Counted even when the map was already empty, since a caller may be between its two calls.
    ++clears;
}

} // namespace Velmora
