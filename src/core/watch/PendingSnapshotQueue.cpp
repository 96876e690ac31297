/*
 * Keeps the waiting files in a sorted map and detects changes that arrive while one of them is
 * being handled. The lock is not held between calls, so a caller works on a copy of an entry,
 * while add and notice raise the count in the queued one. The caller then hands its copy to
 * removeUnlessNoticed or isNoticedSince, which compare the two counts.
 */
#include "watch/PendingSnapshotQueue.h"

namespace Velmora {

PendingSnapshotQueue::PendingSnapshotQueue(uint64_t idleMs, bool usesAutoDeleteCache)
    : timer(idleMs), autoDeleteCache(usesAutoDeleteCache) {
    timer.expire();
}

bool PendingSnapshotQueue::add(const std::string& key, const PendingSnapshot& entry) {
    FunctionMutexLock lock(mutex);
    // emplace leaves a queued entry as it is, so a repeat only raises its count and does not
    // expire the timer.
    auto [found, added] = items.emplace(key, entry);
    if (!added) {
        ++found->second.notices;
        return false;
    }
    timer.expire();
    return true;
}

bool PendingSnapshotQueue::notice(const std::string& key) {
    FunctionMutexLock lock(mutex);
    auto found = items.find(key);
    if (found == items.end())
        return false;
    ++found->second.notices;
    return true;
}

void PendingSnapshotQueue::update(const std::string& key, const PendingSnapshot& entry) {
    FunctionMutexLock lock(mutex);
    auto found = items.find(key);
    if (found == items.end())
        return;
    // The whole entry is overwritten next, so the count is saved first: with 3 in the queue and a
    // copy taken at 2, writing back the 2 would hide the last notice from removeUnlessNoticed.
    const uint64_t notices = found->second.notices;
    found->second = entry;
    found->second.notices = notices;
}

void PendingSnapshotQueue::remove(const std::string& key) {
    FunctionMutexLock lock(mutex);
    items.erase(key);
}

bool PendingSnapshotQueue::removeUnlessNoticed(const std::string& key, const PendingSnapshot& attempted) {
    FunctionMutexLock lock(mutex);
    auto found = items.find(key);
    // Test and erase share one lock, so no notice can slip in between: a copy taken at 0 removes
    // the entry while its count is 0, but not once it is 1.
    if (found == items.end() || found->second.notices != attempted.notices)
        return false;
    items.erase(found);
    return true;
}

bool PendingSnapshotQueue::isNoticedSince(const std::string& key, const PendingSnapshot& attempted) const {
    FunctionMutexLock lock(mutex);
    auto found = items.find(key);
    return found != items.end() && found->second.notices != attempted.notices;
}

bool PendingSnapshotQueue::contains(const std::string& key) const {
    FunctionMutexLock lock(mutex);
    return items.count(key) != 0;
}

size_t PendingSnapshotQueue::size() const {
    FunctionMutexLock lock(mutex);
    return items.size();
}

bool PendingSnapshotQueue::empty() const {
    FunctionMutexLock lock(mutex);
    return items.empty();
}

bool PendingSnapshotQueue::first(std::string& key, PendingSnapshot& entry) const {
    FunctionMutexLock lock(mutex);
    if (items.empty())
        return false;
    key = items.begin()->first;
    entry = items.begin()->second;
    return true;
}

bool PendingSnapshotQueue::firstAfter(const std::string& after, std::string& key,
                                      PendingSnapshot& entry) const {
    FunctionMutexLock lock(mutex);
    // upper_bound does not need the key to be present, so a walk goes on even when the entry it
    // last saw has been removed.
    auto next = items.upper_bound(after);
    if (next == items.end())
        return false;
    key = next->first;
    entry = next->second;
    return true;
}

bool PendingSnapshotQueue::popFirst(std::string& key, PendingSnapshot& entry) {
    FunctionMutexLock lock(mutex);
    if (items.empty())
        return false;
    key = items.begin()->first;
    entry = items.begin()->second;
    items.erase(items.begin());
    return true;
}

bool PendingSnapshotQueue::isTimerDone() const {
    FunctionMutexLock lock(mutex);
    return timer.isDone();
}

void PendingSnapshotQueue::resetTimer() {
    FunctionMutexLock lock(mutex);
    timer.reset();
}

void PendingSnapshotQueue::expireTimer() {
    FunctionMutexLock lock(mutex);
    timer.expire();
}

} // namespace Velmora
