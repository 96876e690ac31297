#pragma once
// WatchedFilesCleaner: chooses the watched files that the deletion of old backup history removes.
// Two rules: a run that newer runs of its path have superseded, and whose versions are all older
// than the age limit (the run holding the newest version and the run holding the newest backed-up
// version always stay); and a run whose original has been gone from the disk for longer than the
// limit. The cleaner only chooses; the backup manager deletes what it chose. With refresh-only it
// just keeps the deletion times of vanished originals up to date.
//
// A short-lived value built for one run. Ages are compared in milliseconds in 64 bits, so even the
// daily refresh's limit of 999999999 days neither overflows nor wraps into the past; a time in
// the future is never old.

#include "platform/TimeStamp.h"
#include "watch/WatchedFile.h"

#include <cstdint>
#include <set>
#include <vector>

namespace Velmora {

class IGetVersionBackupLevel;

class WatchedFilesCleaner {
public:
    static constexpr uint64_t MS_PER_DAY = 86400000;

    // The level source must outlive the cleaner (only the superseded-run rule asks it).
    WatchedFilesCleaner(uint32_t days, IGetVersionBackupLevel* levels) : days(days), levels(levels) {}

    // Superseded runs to delete, of every recovered status. Opens no transaction of its own.
    std::vector<WatchedFile> findRedundantWatchedFiles();
    // Runs that are not recovered and whose original has been gone too long, in one transaction
    // that also records (and clears) the deletion times. With refreshOnly nothing is chosen:
    // Exception "Assertion failed." if something would be.
    std::vector<WatchedFile> getExpiredDeletedFiles(bool refreshOnly);

    // The rules for one group of runs of a path, and for one run.
    void selectRedundantRuns(const std::set<WatchedFile>& group, std::vector<WatchedFile>& out);
    bool checkDeletedOriginal(WatchedFile& file, bool refreshOnly);

private:
    static void requireSeveralRuns(const std::set<WatchedFile>& group);
    static TimeStamp latestVersionTime(const WatchedFile& file);
    bool latestBackedUpVersionTime(const WatchedFile& file, TimeStamp& time);
    bool isOlderThanDays(const WatchedFile& file) const;
    bool isOlderThanLimit(const TimeStamp& time) const;

    uint32_t days;
    IGetVersionBackupLevel* levels;
};

} // namespace Velmora
