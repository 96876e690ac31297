#pragma once
// TemporarilyIgnoreLocation: backup locations to leave out of some work for a while. A location
// that was ignored stays so for the ignore period (DONT_CHOOSE_BUDDY_PERIOD_SEC seconds) after the
// last time it was ignored, or until the owner forgets every location at once. The record is
// keyed by the location object's address, lives in memory only and is guarded by globalMutex.

#include "platform/TimeStamp.h"

#include <cstdint>
#include <map>

namespace Velmora {

class BackupLocation;

class TemporarilyIgnoreLocation {
public:
    // An empty record whose period is DONT_CHOOSE_BUDDY_PERIOD_SEC × 1000 ms, read now.
    TemporarilyIgnoreLocation();
    // An empty record with its own period.
    explicit TemporarilyIgnoreLocation(uint64_t ignorePeriodMs);
    virtual ~TemporarilyIgnoreLocation();
    TemporarilyIgnoreLocation(const TemporarilyIgnoreLocation&) = delete;
    TemporarilyIgnoreLocation& operator=(const TemporarilyIgnoreLocation&) = delete;

    // Starts, or restarts, the location's period now.
    void ignore(const BackupLocation* location);
    // How many times the record has been cleared (clearIgnoredLocations) so far.
    uint64_t getClearCount();
    // ignore, for a caller that found nothing to do for the location after reading clearCount:
    // when the record was cleared since (new work came meanwhile and asked every location again),
    // the location is not ignored, else that work would wait out the whole period.
    void ignoreUnlessClearedSince(const BackupLocation* location, uint64_t clearCount);
    // True while the period runs (exactly at its end still true); a location whose period has
    // passed is forgotten and not ignored.
    bool isIgnored(const BackupLocation* location);
    // Forgets the one location: it is asked again at once.
    void forget(const BackupLocation* location);
    // Forgets every location: each is asked again at once.
    void clearIgnoredLocations();

    uint64_t getIgnorePeriodMs() const { return ignorePeriodMs; }

private:
    uint64_t ignorePeriodMs;
    std::map<const BackupLocation*, TimeStamp> ignored;
    uint64_t clears = 0;
};

} // namespace Velmora
