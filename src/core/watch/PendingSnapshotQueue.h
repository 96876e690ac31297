#pragma once
// One queue of files waiting for the snapshotter: an entry per file, keyed by the UTF-8 text of
// its path (walked in byte-wise order of that text), and the queue's idle timer. The timer starts
// expired, is expired again whenever a new entry arrives, and is reset by the snapshotter after a
// pass that did no useful work, so that an idle queue rests for its period.
//
// Every operation takes the queue's mutex for its own duration only; entries may be added while
// the snapshotter walks the queue, which it does key by key (firstAfter), never holding the lock
// while a file is read.

#include "platform/Mutex.h"
#include "platform/TimeStamp.h"
#include "platform/Timer.h"

#include <cstdint>
#include <map>
#include <string>

namespace Velmora {

struct PendingSnapshot {
    TimeStamp lastAttempt{0};  // when the entry was made or last retried
    TimeStamp modifiedTime{0}; // the file's last-write time at that moment
    uint64_t size = 0;         // the file's size then
    bool refresh = false;      // a rebuild of version 0 rather than a save
    // Change notices merged into the queued entry: a copy taken when an attempt starts tells,
    // against the queued count, whether the file was noticed again while the attempt went on.
    uint64_t notices = 0;
    // The wait before the next attempt when it is longer than the usual back-off: it grows while
    // the file cannot be read (0: the usual back-off).
    uint64_t backOffMs = 0;
};

class PendingSnapshotQueue {
public:
    PendingSnapshotQueue(uint64_t idleMs, bool usesAutoDeleteCache);
    PendingSnapshotQueue(const PendingSnapshotQueue&) = delete;
    PendingSnapshotQueue& operator=(const PendingSnapshotQueue&) = delete;

    // Stores the entry and expires the timer; false when the key is queued already: the first
    // queueing keeps its values and counts the notice.
    bool add(const std::string& key, const PendingSnapshot& entry);
    // Counts a change notice on the queued entry; false when the key is not queued.
    bool notice(const std::string& key);
    // Replaces the values of a queued entry, keeping its count of notices; nothing when it has
    // gone meanwhile.
    void update(const std::string& key, const PendingSnapshot& entry);
    void remove(const std::string& key);
    // Removes the entry unless it was noticed again after `attempted` was copied from it; false
    // when it stays (or is not queued).
    bool removeUnlessNoticed(const std::string& key, const PendingSnapshot& attempted);
    // Whether the queued entry was noticed again after `attempted` was copied from it.
    bool isNoticedSince(const std::string& key, const PendingSnapshot& attempted) const;
    bool contains(const std::string& key) const;
    size_t size() const;
    bool empty() const;

    // The first entry, or the first whose key is greater than `after`; false when there is none.
    bool first(std::string& key, PendingSnapshot& entry) const;
    bool firstAfter(const std::string& after, std::string& key, PendingSnapshot& entry) const;
    // Copies out and erases the first entry; false when the queue is empty.
    bool popFirst(std::string& key, PendingSnapshot& entry);

    bool isTimerDone() const;
    void resetTimer();
    void expireTimer();
    bool usesAutoDeleteCache() const { return autoDeleteCache; }

private:
    mutable Mutex mutex;
    Timer timer;
    std::map<std::string, PendingSnapshot> items;
    const bool autoDeleteCache;
};

} // namespace Velmora
