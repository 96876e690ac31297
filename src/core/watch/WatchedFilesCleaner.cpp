/*
 * Chooses runs of watched files for deletion by age and leaves the deleting to the caller. One
 * path loads all files, groups them by path and, in each group, spares two runs before testing the
 * versions' ages. The other path looks for each unrecovered file's original on disk, keeps its
 * deletion time current, and selects it once that time is too old. Both paths end in the same
 * limit test.
 */
#include "watch/WatchedFilesCleaner.h"

#include "database/Database.h"
#include "database/MainDatabase.h"
#include "platform/Exceptions.h"
#include "platform/FileOperations.h"
#include "platform/Thread.h"
#include "watch/VersionBackupLevel.h"
#include "watch/WatchedFiles.h"

#include <map>

namespace Velmora {

namespace {

constexpr size_t INTERRUPTION_CHECK_EVERY = 100;

// Ascending keys are descending times; a later write under the same key replaces the earlier.
using NewestRunMap = std::map<uint64_t, WatchedFile>;

// Complementing the bits reverses the order: of the ticks 5 and 9, ~9 is the smaller number, so 9
// comes first and begin() is the newest.
uint64_t newestFirstKey(const TimeStamp& time) {
    return ~static_cast<uint64_t>(time.getTicks());
}

} // namespace

std::vector<WatchedFile> WatchedFilesCleaner::findRedundantWatchedFiles() {
    std::vector<WatchedFile> all;
    WatchedFiles::getAllWatchedFiles(all, DBCV_COLUMNS);
    Thread::checkInterrupted();
    std::map<FilePath, std::set<WatchedFile>> groups;
    findPathsWithSeveralRuns(all, groups);
    std::vector<WatchedFile> result;
    size_t index = 0;
    for (const auto& [path, group] : groups) {
        if (index++ % INTERRUPTION_CHECK_EVERY == 0)
            Thread::checkInterrupted();
        selectRedundantRuns(group, result);
    }
    return result;
}

void WatchedFilesCleaner::requireSeveralRuns(const std::set<WatchedFile>& group) {
    if (group.size() < 2)
        THROW_EXCEPTION(InvalidArgException("Expected at least 2 items"));
}

// Say runs A, B and C have newest versions at 10, 20 and 30, and newest backed-up versions at 10,
// 20 and none: C and B are spared, and A goes on to the age test. Runs with equal times share a
// map key, so the last of them in the set's order is spared.
void WatchedFilesCleaner::selectRedundantRuns(const std::set<WatchedFile>& group,
                                              std::vector<WatchedFile>& out) {
    requireSeveralRuns(group);
    std::set<WatchedFile> candidates = group;
    NewestRunMap newest, newestBackedUp;
    for (const WatchedFile& file : group) {
        newest[newestFirstKey(latestVersionTime(file))] = file;
        TimeStamp backedUp(0);
        if (latestBackedUpVersionTime(file, backedUp))
            newestBackedUp[newestFirstKey(backedUp)] = file;
    }
    candidates.erase(newest.begin()->second);
    if (!newestBackedUp.empty())
        candidates.erase(newestBackedUp.begin()->second);
    for (const WatchedFile& file : candidates)
        if (isOlderThanDays(file))
            out.push_back(file);
}

TimeStamp WatchedFilesCleaner::latestVersionTime(const WatchedFile& file) {
    TimeStamp latest(0);
    for (const Version& version : file.getVersions())
        if (version.getTimeStamp() > latest)
            latest = version.getTimeStamp();
    return latest;
}

// Counts only the unbroken backed-up start of the version list: with the levels fully, minimally,
// none, fully, the fourth version is ignored.
bool WatchedFilesCleaner::latestBackedUpVersionTime(const WatchedFile& file, TimeStamp& time) {
    time = TimeStamp(0);
    bool found = false;
    for (const Version& version : file.getVersions()) {
        const BackedUpLevel level = levels->getVersionBackupLevel(file, version);
        // The walk ends at the first version that is not backed up, or more than fully.
        if (level != BL_MINIMALLY && level != BL_FULLY)
            break;
        if (version.getTimeStamp() > time)
            time = version.getTimeStamp();
        found = true;
    }
    return found;
}

// The comparison is strict: with 30 days the limit is 2592000000 ms, and a time exactly that old
// is not yet over it.
bool WatchedFilesCleaner::isOlderThanLimit(const TimeStamp& time) const {
    const __int128 elapsedTicks =
        static_cast<__int128>(Platform::getCurrentTime().getTicks()) - static_cast<__int128>(time.getTicks());
    if (elapsedTicks <= 0)
        return false;
    const __int128 elapsedMs = elapsedTicks / TimeStamp::TICKS_PER_MS;
    return elapsedMs > static_cast<__int128>(static_cast<uint64_t>(days) * MS_PER_DAY);
}

// A single version within the limit keeps the whole run, and so does having no versions, as there
// is no time to judge.
bool WatchedFilesCleaner::isOlderThanDays(const WatchedFile& file) const {
    const std::vector<Version> versions = file.getVersions();
    if (versions.empty())
        return false;
    for (const Version& version : versions)
        if (!isOlderThanLimit(version.getTimeStamp()))
            return false;
    return true;
}

std::vector<WatchedFile> WatchedFilesCleaner::getExpiredDeletedFiles(bool refreshOnly) {
    Databases::TransactionScope transaction = Databases::getMainDatabase().beginTransaction(false);
    std::vector<WatchedFile> files;
    WatchedFiles::getWatchedFiles(files, WFT_NOT_RECOVERED, DBCV_COLUMNS);
    std::vector<WatchedFile> result;
    for (size_t i = 0; i < files.size(); ++i) {
        if (i % INTERRUPTION_CHECK_EVERY == 0)
            Thread::checkInterrupted();
        if (checkDeletedOriginal(files[i], refreshOnly)) {
            if (refreshOnly)
                THROW_EXCEPTION(Exception("Assertion failed."));
            result.push_back(files[i]);
        }
    }
    transaction.close();
    return result;
}

// The first call that finds the original missing only records the time, so a file needs a later
// call to be chosen. An original that has come back loses its recorded time, and a later
// disappearance starts counting afresh.
bool WatchedFilesCleaner::checkDeletedOriginal(WatchedFile& file, bool refreshOnly) {
    TimeStamp deleted(0);
    const bool hasDeleteTime = file.getOrigDeleteTime(deleted);
    if (Platform::doesFileExist(file.getFile())) {
        if (hasDeleteTime)
            file.setOrigDeleteTimeNow(true);
        return false;
    }
    if (!hasDeleteTime) {
        file.setOrigDeleteTimeNow(false);
        return false;
    }
    return !refreshOnly && isOlderThanLimit(deleted);
}

} // namespace Velmora
