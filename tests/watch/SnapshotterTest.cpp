#include "watch/Snapshotter.h"

#include "archive/AutoDeleteCacheMaker.h"
#include "database/MainDatabase.h"
#include "platform/Exceptions.h"
#include "platform/Settings.h"
#include "support/ChildProcess.h"
#include "support/LogCapture.h"
#include "watch/DirectoryStatus.h"
#include "watch/LargeDBCacheScope.h"
#include "watch/SnapshotterTestSupport.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <set>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace Velmora {
namespace {

namespace fs = std::filesystem;
using Testing::pathOf;
using SR = Snapshotter::SnapshotResult;

class SnapshotterTest : public Testing::SnapshotterFixture {};

TEST_F(SnapshotterTest, FirstQueueingWinsAndWaitingPathsShowLevelZero) {
    const FilePath file = write("a.txt", "first");
    EXPECT_TRUE(snapshotter.scheduleCheckFile(file));
    ASSERT_EQ(runsOf(file).size(), 1u) << "a newly seen file gets its live watched file at once";
    EXPECT_TRUE(snapshotter.isPendingSnapshot(file));
    EXPECT_EQ(shownLevel(file), BL_NOT);
    PendingSnapshot first;
    ASSERT_TRUE(entryOf(snapshotter.getPendingSnapshots(), file, first));
    EXPECT_EQ(first.size, 5u);
    EXPECT_EQ(first.lastAttempt, Platform::getCurrentTime());
    EXPECT_FALSE(first.refresh);

    // Queued again before its entry went: the entry keeps the values of its first queueing, and the
    // recheck at the attempt finds the change.
    clock.advanceMs(3000);
    append(file, " and more");
    EXPECT_TRUE(snapshotter.scheduleCheckFile(file));
    PendingSnapshot again;
    ASSERT_TRUE(entryOf(snapshotter.getPendingSnapshots(), file, again));
    EXPECT_EQ(again.size, first.size);
    EXPECT_EQ(again.lastAttempt, first.lastAttempt);
    EXPECT_EQ(snapshotter.getPendingCount(), 1u);
    EXPECT_EQ(passAfterBackOff(), 0);
    ASSERT_TRUE(entryOf(snapshotter.getPendingSnapshots(), file, again));
    EXPECT_EQ(again.size, 14u) << "a retry reads the file's values again";
    EXPECT_EQ(again.lastAttempt, Platform::getCurrentTime());
    std::set<FilePath> locked;
    snapshotter.getLockedFiles(locked, 1);
    EXPECT_EQ(locked, std::set<FilePath>{file});

    // Taken at the next attempt; the path then shows its watched file's own level again.
    live(file).setBackupStatus(BL_FULLY);
    EXPECT_EQ(passAfterBackOff(), 1);
    EXPECT_FALSE(snapshotter.isPendingSnapshot(file));
    EXPECT_EQ(live(file).getVersionCount(), 1u);
    EXPECT_EQ(shownLevel(file), BL_FULLY);
    locked.clear();
    snapshotter.getLockedFiles(locked, 1);
    EXPECT_TRUE(locked.empty());
    EXPECT_EQ(decoded(live(file), 0), "first and more");

    // Unchanged since its version: nothing is queued.
    EXPECT_FALSE(snapshotter.scheduleCheckFile(file));
    EXPECT_EQ(snapshotter.getPendingCount(), 0u);
}

// A change of permissions alone, with the bytes and the time as they were, is a new version that
// records the new mode (0644 made private, then executable), so that a restore gives the latest
// mode; set-user-ID is never a change a version keeps, so it makes none.
TEST_F(SnapshotterTest, AChangeOfPermissionsAloneIsANewVersionWithTheNewMode) {
    const FilePath file = write("key.pem", Testing::versionText(7, 40));
    ASSERT_EQ(::chmod(file.toUTF8().c_str(), 0644), 0);
    ASSERT_TRUE(snapshotter.scheduleCheckFile(file));
    ASSERT_EQ(passAfterBackOff(), 1);
    const TimeStamp time = Platform::getFileModifiedTime(file);
    uint32_t count = 1;
    for (const mode_t mode : {0600, 0755, 04755}) {
        SCOPED_TRACE(mode);
        clock.advanceMs(3000);
        ASSERT_EQ(::chmod(file.toUTF8().c_str(), mode), 0);
        const bool kept = (mode & 07000) == 0;
        EXPECT_EQ(snapshotter.scheduleCheckFile(file), kept);
        EXPECT_EQ(passAfterBackOff(), kept ? 1 : 0);
        count += kept ? 1 : 0;
        ASSERT_EQ(live(file).getVersionCount(), count);
        Version last;
        ASSERT_TRUE(live(file).getLastVersion(last));
        EXPECT_EQ(last.getMode(), std::optional<uint16_t>(static_cast<uint16_t>(mode & 0777)));
        EXPECT_EQ(last.getTimeStamp(), time);
        EXPECT_EQ(decoded(live(file), count - 1), Testing::versionText(7, 40));
    }
}

// The commits that wrote something, as SQLite reports each one that added pages to the database's
// write-ahead log.
uint64_t commitsOf(const Testing::WatchedFilesDatabase& database) {
    return database.backEnd().getLoggedCommitCount();
}

// A change notice rewrites the level of the file's row in both path tables and their folders'
// counts: one commit for the file, not one per table. The pass then records every new version
// and its levels, each decoded back to the file's new bytes.
TEST_F(SnapshotterTest, AChangeNoticeCommitsOnceAndThePassTakesEveryChange) {
    std::vector<FilePath> files;
    for (int i = 0; i < 5; ++i) {
        files.push_back(write("sub/f" + std::to_string(i) + ".txt", Testing::versionText(i, 40)));
        ASSERT_TRUE(snapshotter.scheduleCheckFile(files.back()));
    }
    ASSERT_EQ(passAfterBackOff(), 5);
    for (const FilePath& file : files)
        live(file).setBackupStatus(BL_FULLY);
    DirectoryStatus::Status folder;
    ASSERT_TRUE(DirectoryStatus::instance(false)->getDirectory(root / L"sub", folder));
    EXPECT_EQ(folder.fullyCount, 5u);

    clock.advanceMs(3000);
    for (const FilePath& file : files)
        append(file, " and two");
    const uint64_t before = commitsOf(database);
    for (const FilePath& file : files)
        ASSERT_TRUE(snapshotter.scheduleCheckFile(file));
    EXPECT_EQ(commitsOf(database) - before, 5u);
    for (const FilePath& file : files)
        EXPECT_EQ(shownLevel(file), BL_NOT) << file.toUTF8();
    for (bool allFiles : {false, true}) {
        ASSERT_TRUE(DirectoryStatus::instance(allFiles)->getDirectory(root / L"sub", folder));
        EXPECT_EQ(folder.notCount, 5u);
        EXPECT_EQ(folder.fullyCount, 0u);
    }

    ASSERT_EQ(passAfterBackOff(), 5);
    for (size_t i = 0; i < files.size(); ++i) {
        ASSERT_EQ(live(files[i]).getVersionCount(), 2u);
        EXPECT_EQ(decoded(live(files[i]), 1), Testing::versionText(static_cast<int>(i), 40) + " and two");
    }
    ASSERT_TRUE(DirectoryStatus::instance(false)->getDirectory(root / L"sub", folder));
    EXPECT_EQ(folder.notCount + folder.minimallyCount + folder.fullyCount, 5u);
}

// The save resolution spaces a run's versions: a file seen for the first time is taken at once,
// its next change waits until the resolution has passed since the last version, and is then
// taken with the bytes the file has at that moment.
TEST_F(SnapshotterTest, TheSaveResolutionHoldsBackLaterVersionsOnly) {
    watcher.globalBackupResolutionSec = 600;
    const std::string first = Testing::versionText(3, 40);
    const FilePath file = write("spaced.txt", first);
    ASSERT_TRUE(snapshotter.scheduleCheckFile(file));
    EXPECT_EQ(passAfterBackOff(), 1);
    ASSERT_EQ(live(file).getVersionCount(), 1u);

    clock.advanceMs(3000);
    append(file, " two");
    ASSERT_TRUE(snapshotter.scheduleCheckFile(file));
    EXPECT_EQ(passAfterBackOff(), 0);
    EXPECT_EQ(live(file).getVersionCount(), 1u);
    EXPECT_TRUE(snapshotter.isPendingSnapshot(file));

    clock.advanceMs(600 * 1000);
    append(file, " three");
    // The entry is tried again with the values the file has now: first seen as changed since
    // the last attempt, then taken.
    EXPECT_EQ(passAfterBackOff(), 0);
    EXPECT_EQ(passAfterBackOff(), 1);
    ASSERT_EQ(live(file).getVersionCount(), 2u);
    EXPECT_EQ(decoded(live(file), 1), first + " two three");
    watcher.globalBackupResolutionSec = 0;
}

// A change noticed while its file's entry is being tried is merged into that entry, yet the
// attempt may have looked at the file before the change: the entry stays and a later pass takes
// the change. Two moments: while the pass decides whether the file needs saving (the pass had
// found it as its last version shows, as after a restore that keeps times), and after the new
// version was read but before the entry is settled.
TEST_F(SnapshotterTest, AChangeNoticedWhileTheEntryIsTriedIsTakenLater) {
    struct Case {
        const char* name;
        bool whileDeciding; // else after the version is read, for a file without local copies
    };
    for (const Case& c : {Case{"while deciding", true}, Case{"after reading", false}}) {
        SCOPED_TRACE(c.name);
        if (!c.whileDeciding)
            excludeRootFromLocalBackups();
        const std::string name = std::string(c.whileDeciding ? "deciding" : "reading") + ".txt";
        const std::string first(40, 'a'), restored(40, 'a'), later(40, 'c');
        const FilePath file = write(name, first);
        const auto moveTime = [&](int64_t ms) {
            Platform::setFileModifiedTime(
                file, TimeStamp(Platform::getFileModifiedTime(file).getTicks() + ms * 10000));
        };
        bool noticed = false;
        // The change and its notice, at the chosen moment of the attempt.
        const auto changeAndNotice = [&] {
            if (noticed)
                return;
            noticed = true;
            std::ofstream(file.toUTF8(), std::ios::binary | std::ios::trunc) << later;
            moveTime(5000);
            EXPECT_TRUE(snapshotter.scheduleCheckFile(file));
        };
        if (c.whileDeciding) {
            ASSERT_TRUE(snapshotter.scheduleCheckFile(file));
            ASSERT_EQ(passAfterBackOff(), 1);
            const TimeStamp lastVersion = live(file).getLastVersion().getTimeStamp();
            // Edited (same size, within a second), noticed, then put back as the last version had it.
            std::ofstream(file.toUTF8(), std::ios::binary | std::ios::trunc) << std::string(40, 'b');
            moveTime(500);
            ASSERT_TRUE(snapshotter.scheduleCheckFile(file));
            std::ofstream(file.toUTF8(), std::ios::binary | std::ios::trunc) << restored;
            Platform::setFileModifiedTime(file, lastVersion);
            // The free space is read while the pass decides, after it has looked at the file.
            archive.setFreeSpaceReader([&](const FilePath&) {
                changeAndNotice();
                return uint64_t(1) << 40;
            });
        } else {
            cache.onVersionAdded = changeAndNotice;
            ASSERT_TRUE(snapshotter.scheduleCheckFile(file));
        }
        for (int pass = 0; pass < 4 && !(noticed && !snapshotter.isPendingSnapshot(file)); ++pass)
            passAfterBackOff();
        EXPECT_TRUE(noticed);
        EXPECT_FALSE(snapshotter.isPendingSnapshot(file));
        // Every version the file had, ending with the change noticed during the attempt.
        std::vector<std::string> contents;
        for (const WatchedFile& run : runsOf(file))
            for (uint32_t v = 0; v < run.getVersionCount(); ++v)
                contents.push_back(decoded(run, v));
        EXPECT_EQ(contents, (std::vector<std::string>{first, later}));
        cache.onVersionAdded = nullptr;
        archive.setFreeSpaceReader([](const FilePath&) { return uint64_t(1) << 40; });
    }
}

TEST_F(SnapshotterTest, QueueChoiceIgnoredAndVanishedFiles) {
    const FilePath kept = write("kept.txt", "k");
    EXPECT_TRUE(snapshotter.scheduleCheckFile(kept));
    EXPECT_TRUE(snapshotter.getPendingSnapshots().contains(kept.toUTF8()));

    excludeRootFromLocalBackups();
    const FilePath excluded = write("excluded.txt", "e");
    EXPECT_TRUE(snapshotter.scheduleCheckFile(excluded));
    EXPECT_TRUE(snapshotter.getPendingNewADSnapshots().contains(excluded.toUTF8()));
    EXPECT_TRUE(snapshotter.isPendingSnapshot(excluded));

    // Outside every backup set: ignored. Gone already: no row is left behind.
    const FilePath outside = pathOf(folders.write("outside.txt", "o"));
    EXPECT_FALSE(snapshotter.scheduleCheckFile(outside));
    EXPECT_FALSE(snapshotter.scheduleCheckFile(root / L"never-there.txt"));
    EXPECT_TRUE(runsOf(outside).empty());
    EXPECT_TRUE(runsOf(root / L"never-there.txt").empty());
    EXPECT_EQ(snapshotter.getPendingCount(), 2u);
    EXPECT_EQ(snapshotter.getMemoryInfo(),
              "Snapshotter: pendingScanDirs=0, pendingSnapshots=1, pendingNewADSnapshots=1, "
              "pendingRefreshADSnapshots=0");

    // Deleted while it waited: its entry goes, and so does its run without versions.
    fs::remove(kept.toUTF8());
    passAfterBackOff();
    EXPECT_FALSE(snapshotter.isPendingSnapshot(kept));
    EXPECT_TRUE(runsOf(kept).empty());
    EXPECT_EQ(shownLevel(kept), -1);
}

TEST_F(SnapshotterTest, ModificationTimeMovesAndBackOff) {
    const FilePath file = write("t.txt", "settled");
    ASSERT_TRUE(snapshotter.scheduleCheckFile(file));
    const TimeStamp mtime = Platform::getFileModifiedTime(file);
    PendingSnapshot entry;
    ASSERT_TRUE(entryOf(snapshotter.getPendingSnapshots(), file, entry));

    struct Case {
        int64_t mtimeShiftMs;
        int64_t sizeShift;
        int64_t sinceAttemptMs;
        SR expected;
    };
    // 999 ms counts as unchanged; 1000 ms, in either direction, or another size does not. Within
    // the 8000 ms back-off nothing is looked at.
    for (const Case& c :
         {Case{1000, 0, 8001, SR::SR_RETRY_CHANGED}, Case{-1000, 0, 8001, SR::SR_RETRY_CHANGED},
          Case{0, 1, 8001, SR::SR_RETRY_CHANGED}, Case{1000, 0, 8000, SR::SR_TOO_EARLY},
          Case{0, 0, 8000, SR::SR_TOO_EARLY}, Case{999, 0, 8001, SR::SR_TAKEN}}) {
        PendingSnapshot probe = entry;
        probe.modifiedTime = TimeStamp(mtime.getTicks() + c.mtimeShiftMs * TimeStamp::TICKS_PER_MS);
        probe.size = entry.size + c.sizeShift;
        probe.lastAttempt =
            TimeStamp(Platform::getCurrentTime().getTicks() - c.sinceAttemptMs * TimeStamp::TICKS_PER_MS);
        EXPECT_EQ(snapshotter.trySnapshot(file, probe), c.expected)
            << "shift " << c.mtimeShiftMs << " ms, size " << c.sizeShift << ", " << c.sinceAttemptMs << " ms";
    }
    EXPECT_EQ(live(file).getVersionCount(), 1u);
}

TEST_F(SnapshotterTest, TimersRestAfterUselessPassesOnly) {
    const FilePath file = write("r.txt", "x");
    ASSERT_TRUE(snapshotter.scheduleCheckFile(file));
    PendingSnapshotQueue& queue = snapshotter.getPendingSnapshots();
    int count = 0;
    // Within its back-off the entry is left alone, which counts as useful work: no rest.
    snapshotter.runSnapshotPass(count);
    EXPECT_TRUE(queue.isTimerDone());

    // A retry (the save resolution has not passed since the last version) does no useful work:
    // the queue rests for its 10 s, unless a new entry wakes it.
    clock.advanceMs(8001);
    snapshotter.runSnapshotPass(count);
    EXPECT_EQ(count, 1);
    append(file, "y");
    watcher.globalBackupResolutionSec = 3600;
    ASSERT_TRUE(snapshotter.scheduleCheckFile(file));
    clock.advanceMs(8001);
    snapshotter.runSnapshotPass(count);
    EXPECT_FALSE(queue.isTimerDone());
    EXPECT_EQ(count, 1);
    clock.advanceMs(9000);
    EXPECT_FALSE(queue.isTimerDone());
    clock.advanceMs(1001);
    EXPECT_TRUE(queue.isTimerDone());

    // Empty queues keep their timers done.
    EXPECT_TRUE(snapshotter.getPendingNewADSnapshots().isTimerDone());
    // Once the resolution has passed since the last version, the entry is taken.
    clock.advanceMs(3600 * 1000);
    snapshotter.runSnapshotPass(count);
    EXPECT_EQ(count, 2);
    EXPECT_TRUE(queue.isTimerDone());
}

// A pass works for two minutes at most; the rest waits for the next one. The clock moves while
// the first snapshot reads the free disk space, exactly at the limit or one millisecond past it.
TEST_F(SnapshotterTest, APassEndsOnceItHasRunForMoreThanTwoMinutes) {
    for (int64_t moved : {int64_t{120000}, int64_t{120001}}) {
        for (const char* name : {"a.txt", "b.txt", "c.txt"})
            ASSERT_TRUE(snapshotter.scheduleCheckFile(write(std::to_string(moved) + name, "x")));
        bool first = true;
        archive.setFreeSpaceReader([&](const FilePath&) {
            if (first)
                clock.advanceMs(moved);
            first = false;
            return uint64_t(1) << 40;
        });
        clock.advanceMs(SNAPSHOT_BACK_OFF_MS + 30001); // past the back-off and the free-space figure's cache
        int count = 0;
        snapshotter.runSnapshotPass(count);
        EXPECT_EQ(count, moved > 120000 ? 1 : 3) << moved;
        EXPECT_EQ(snapshotter.getPendingCount(), moved > 120000 ? 2u : 0u) << moved;
        archive.setFreeSpaceReader([](const FilePath&) { return uint64_t(1) << 40; });
        EXPECT_EQ(passAfterBackOff(), moved > 120000 ? 2 : 0) << moved;
    }
}

TEST_F(SnapshotterTest, NewRunRule) {
    const FilePath path = write("run.bin", "whole");
    int stored = 0;
    // A run of watched-file versions with the stored sizes given; the last original size given.
    auto runWith = [&](std::vector<uint64_t> storedSizes, uint64_t lastOriginalSize) {
        clock.advanceMs(10);
        WatchedFile file =
            WatchedFile::insert(path, Platform::getCurrentTime(), BL_NOT, WatchedFile::RS_NON_LIVE);
        for (size_t i = 0; i < storedSizes.size(); ++i)
            file.addVersion(database.file("stored", ++stored, storedSizes[i]),
                            i + 1 == storedSizes.size() ? lastOriginalSize : 1, TimeStamp(int64_t(i + 1)),
                            bytes("c", 1), bytes("d", 1), storedSizes[i]);
        return file;
    };
    struct Case {
        std::vector<uint64_t> stored;
        uint64_t original;
        bool newRun;
    };
    const std::vector<uint64_t> small24(24, 1), small25(25, 1);
    for (const Case& c : {
             Case{{}, 1, false},
             Case{{1000}, 400, true},       // est 500, total 1500 > 1200
             Case{{1000}, 500, false},      // 1500 is not greater than 1500
             Case{{1000, 300}, 534, false}, // est 300, total 1600 <= 1602
             Case{{1000, 300}, 533, true},  // 1600 > 1599
             Case{small24, 1000, false},
             Case{small25, 1000, true},
         }) {
        WatchedFile file = runWith(c.stored, c.original);
        EXPECT_EQ(snapshotter.shouldStartNewRun(file), c.newRun)
            << c.stored.size() << " versions, original size " << c.original;
    }

    // A version without its local data, or a file excluded from local backups, always starts one.
    WatchedFile lost = runWith({1000, 10}, 100000);
    EXPECT_FALSE(snapshotter.shouldStartNewRun(lost));
    lost.getVersion(1).deleteLocalCache();
    EXPECT_TRUE(snapshotter.shouldStartNewRun(lost));
    WatchedFile kept = runWith({1000, 10}, 100000);
    excludeRootFromLocalBackups();
    EXPECT_TRUE(snapshotter.shouldStartNewRun(kept));
}

TEST_F(SnapshotterTest, ACostlyRunIsClosedAndTheNextSaveOpensANewOne) {
    START_NEW_RUN_MAX_VERSIONS = 2;
    const FilePath file = write("grow.txt", Testing::versionText(0));
    ASSERT_TRUE(snapshotter.scheduleCheckFile(file));
    ASSERT_EQ(passAfterBackOff(), 1);
    const WatchedFile firstRun = live(file);
    for (int version = 1; version <= 2; ++version) {
        clock.advanceMs(1000);
        write("grow.txt", Testing::versionText(version) + std::string(size_t(version), '+'));
        ASSERT_TRUE(snapshotter.scheduleCheckFile(file));
        ASSERT_EQ(passAfterBackOff(), 1);
    }
    const std::vector<WatchedFile> runs = runsOf(file);
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(WatchedFile(firstRun).getRecoveredStatus(), WatchedFile::RS_NON_LIVE);
    EXPECT_EQ(WatchedFile(firstRun).getVersionCount(), 2u) << "the closed run keeps its versions";
    const WatchedFile secondRun = live(file);
    EXPECT_GT(secondRun.getTimeStamp(), firstRun.getTimeStamp());
    EXPECT_EQ(secondRun.getVersionCount(), 1u);
    EXPECT_EQ(decoded(secondRun, 0), Testing::versionText(2) + "++");
    EXPECT_EQ(decoded(firstRun, 1), Testing::versionText(1) + "+");
}

TEST_F(SnapshotterTest, LargeFileQuestion) {
    const FilePath large = write("large.bin", std::string(1048577, 'L'));
    const FilePath exact = write("exact.bin", std::string(1048576, 'E'));
    user.warnMb = 0;
    EXPECT_FALSE(snapshotter.isLargeFileRejected(large));
    EXPECT_TRUE(question.asked.empty()) << "0 switches the question off";
    user.warnMb = 1;
    EXPECT_FALSE(snapshotter.isLargeFileRejected(exact));
    EXPECT_TRUE(question.asked.empty()) << "a file of exactly the limit is not asked about";
    EXPECT_FALSE(snapshotter.isLargeFileRejected(large));
    ASSERT_EQ(question.asked.size(), 1u);
    EXPECT_EQ(question.asked[0].first, large);
    EXPECT_EQ(question.asked[0].second, 1048577u);

    // Refused: the file leaves the selection, its entry and its empty run go, nothing is stored.
    question.answer = false;
    ASSERT_TRUE(snapshotter.scheduleCheckFile(large));
    EXPECT_EQ(passAfterBackOff(), 0);
    EXPECT_EQ(snapshotter.getPendingCount(), 0u);
    EXPECT_EQ(watcher.getBackupSets().getBackupSettings(large, false), nullptr);
    EXPECT_NE(watcher.getBackupSets().getBackupSettings(exact, false), nullptr);
    EXPECT_TRUE(runsOf(large).empty());
    EXPECT_EQ(folders.filesIn(MY_FILES_DIR), 0u);
}

// Without a window to ask in, a large file is neither left out nor ignored: it stays chosen and
// waits, the log says so once, and once the question can be shown the answer "Yes" backs it up.
TEST_F(SnapshotterTest, ALargeFileWithoutAWindowToAskInWaitsChosenUntilTheQuestionCanBeShown) {
    const FilePath large = write("large.bin", std::string(1048577, 'L'));
    const FilePath small = write("small.txt", "small");
    user.warnMb = 1;
    question.noWindow = true;
    Testing::LogFileCapture log(2);
    ASSERT_TRUE(snapshotter.scheduleCheckFile(large));
    ASSERT_TRUE(snapshotter.scheduleCheckFile(small));
    EXPECT_EQ(passAfterBackOff(), 1);
    for (int pass = 0; pass < 3; ++pass)
        EXPECT_EQ(passAfterBackOff(), 0) << pass;
    EXPECT_TRUE(question.asked.empty());
    EXPECT_TRUE(snapshotter.isPendingSnapshot(large));
    EXPECT_EQ(live(large).getVersionCount(), 0u);
    EXPECT_EQ(live(small).getVersionCount(), 1u);
    EXPECT_NE(watcher.getBackupSets().getBackupSettings(large, false), nullptr) << "left the selection";
    BackupSets::BackupSet set;
    ASSERT_TRUE(watcher.getBackupSets().getBackupSet(root, set));
    EXPECT_FALSE(set.isIgnoredFile(large)) << "among the ignored files";
    const std::string said = "The large file " + large.toUTF8() +
                             " waits to be backed up until a window can ask whether to back it up";
    const std::vector<std::string> messages = log.messages();
    EXPECT_EQ(std::count(messages.begin(), messages.end(), said), 1);

    // A window shows the question; "Yes".
    question.noWindow = false;
    question.answer = true;
    EXPECT_EQ(passAfterBackOff(), 1);
    ASSERT_EQ(question.asked.size(), 1u);
    EXPECT_EQ(question.asked[0].first, large);
    EXPECT_EQ(live(large).getVersionCount(), 1u);
    EXPECT_FALSE(snapshotter.isPendingSnapshot(large));
    EXPECT_EQ(decoded(live(large), 0), std::string(1048577, 'L'));
}

TEST_F(SnapshotterTest, AutoDeleteCacheRoomAndRecording) {
    excludeRootFromLocalBackups();
    const FilePath file = write("ad.txt", "one");
    ASSERT_TRUE(snapshotter.scheduleCheckFile(file));
    // No room anywhere: the queue is not worked, and not put to rest either.
    cache.space = false;
    int count = 0;
    clock.advanceMs(8001);
    EXPECT_TRUE(snapshotter.runSnapshotPass(count));
    EXPECT_EQ(cache.takeCalls(), std::vector<std::string>{"isSpaceAvailable"});
    EXPECT_TRUE(snapshotter.getPendingNewADSnapshots().isTimerDone());
    EXPECT_EQ(count, 0);

    cache.space = true;
    EXPECT_EQ(passAfterBackOff(), 1);
    EXPECT_EQ(cache.takeCalls(), (std::vector<std::string>{"isSpaceAvailable", "isSpaceAvailable",
                                                           "addVersionWhereNeeded ad.txt 0"}));

    // Every later save of an excluded file opens a new run, recorded again.
    clock.advanceMs(1000);
    append(file, " two");
    ASSERT_TRUE(snapshotter.scheduleCheckFile(file));
    EXPECT_EQ(passAfterBackOff(), 1);
    EXPECT_EQ(runsOf(file).size(), 2u);
    EXPECT_EQ(live(file).getVersionCount(), 1u);
    EXPECT_EQ(cache.takeCalls().back(), "addVersionWhereNeeded ad.txt 0");
}

TEST_F(SnapshotterTest, RebuildOfVersionZeroOnRequest) {
    excludeRootFromLocalBackups();
    const FilePath file = write("rebuild.txt", Testing::versionText(3));
    ASSERT_TRUE(snapshotter.scheduleCheckFile(file));
    ASSERT_EQ(passAfterBackOff(), 1);
    WatchedFile watched = live(file);
    EXPECT_FALSE(snapshotter.scheduleRebuild(watched)) << "every version still has its local data";

    watched.getVersion(0).deleteLocalCache();
    ASSERT_TRUE(watched.hasVersionWithoutFileData());
    EXPECT_TRUE(snapshotter.scheduleRebuild(watched));
    EXPECT_TRUE(snapshotter.getPendingRefreshADSnapshots().contains(file.toUTF8()));
    EXPECT_FALSE(snapshotter.isPendingSnapshot(file)) << "a rebuild does not show the file as waiting";
    cache.takeCalls();

    // Only while some location still needs the version.
    cache.needed = false;
    EXPECT_EQ(passAfterBackOff(), 0);
    EXPECT_EQ(cache.takeCalls(),
              (std::vector<std::string>{"isSpaceAvailable", "isVersionNeeded rebuild.txt 0"}));
    cache.needed = true;
    EXPECT_EQ(passAfterBackOff(), 1);
    EXPECT_FALSE(watched.hasVersionWithoutFileData());
    EXPECT_EQ(decoded(watched, 0), Testing::versionText(3));
    EXPECT_EQ(cache.takeCalls().back(), "addVersionWhereNeeded rebuild.txt 0");
    EXPECT_EQ(snapshotter.getPendingCount(), 0u);

    // A file changed since its version cannot give the version back: the run is closed and the
    // file is saved anew as a new run.
    watched.getVersion(0).deleteLocalCache();
    ASSERT_TRUE(snapshotter.scheduleRebuild(watched));
    clock.advanceMs(1000);
    write("rebuild.txt", Testing::versionText(4));
    {
        // The queued values follow the file, so that the attempt gets past the settle check.
        PendingSnapshot entry;
        ASSERT_TRUE(entryOf(snapshotter.getPendingRefreshADSnapshots(), file, entry));
        entry.modifiedTime = Platform::getFileModifiedTime(file);
        entry.size = Platform::getFileSize(file);
        snapshotter.getPendingRefreshADSnapshots().update(file.toUTF8(), entry);
    }
    passAfterBackOff();
    EXPECT_EQ(watched.getRecoveredStatus(), WatchedFile::RS_NON_LIVE);
    EXPECT_TRUE(snapshotter.getPendingNewADSnapshots().contains(file.toUTF8()));
    EXPECT_EQ(runsOf(file).size(), 2u);

    // Non-live, or whose original is gone: nothing is queued.
    EXPECT_FALSE(snapshotter.scheduleRebuild(watched));
    ASSERT_EQ(passAfterBackOff(), 1);
    WatchedFile newest = live(file);
    newest.getVersion(0).deleteLocalCache();
    fs::remove(file.toUTF8());
    EXPECT_FALSE(snapshotter.scheduleRebuild(newest));
    EXPECT_EQ(snapshotter.getPendingCount(), 0u);
}

TEST_F(SnapshotterTest, ScanQueuesEveryFileInBatchesAndPutsFoldersBackWhenInterrupted) {
    for (int i = 0; i < 230; ++i)
        write("sub" + std::to_string(i % 3) + "/f" + std::to_string(i), "x");
    struct Reports : ProgressCallback {
        void progress(const ActivityProgress& report) override {
            done.push_back(report.done);
            total = report.total;
            if (interruptAt >= 0 && report.done == uint64_t(interruptAt))
                THROW_EXCEPTION(ThreadInterruptedException());
        }
        void progressUnknown() override { ++unknown; }
        std::vector<uint64_t> done;
        uint64_t total = 0;
        int unknown = 0;
        int interruptAt = -1;
    } reports;
    const FilePath gone = root / L"gone";
    snapshotter.scheduleScanDir(root);
    snapshotter.scheduleScanDir(gone);
    reports.interruptAt = 100;
    EXPECT_THROW(snapshotter.scanDirectory(&reports), ThreadInterruptedException);
    EXPECT_EQ(snapshotter.getPendingScanDirCount(), 2u) << "an interrupted scan puts every folder back";
    EXPECT_EQ(snapshotter.getPendingCount(), 100u) << "what was checked before stays checked";

    reports.interruptAt = -1;
    reports.done.clear();
    snapshotter.scanDirectory(&reports);
    EXPECT_EQ(snapshotter.getPendingScanDirCount(), 0u);
    EXPECT_EQ(reports.done, (std::vector<uint64_t>{0, 0, 50, 100, 150, 200}));
    EXPECT_EQ(reports.total, 230u);
    EXPECT_EQ(reports.unknown, 2);
    EXPECT_EQ(snapshotter.getPendingCount(), 230u);
    EXPECT_EQ(database.number("SELECT COUNT(*) FROM WATCHEDFILES"), 230);
    EXPECT_EQ(LargeDBCacheScope::getOpenCount(), 0u);

    // A folder the backup sets no longer watch is not scanned.
    const FilePath elsewhere = pathOf(folders.dir.path() / "elsewhere");
    fs::create_directories(elsewhere.toUTF8());
    folders.dir.write("elsewhere/e.txt", "e");
    snapshotter.scheduleScanDir(elsewhere);
    snapshotter.scanDirectory(nullptr);
    EXPECT_EQ(snapshotter.getPendingCount(), 230u);
}

// A folder's files are recorded 200 to a transaction. At every progress report (each 50 files)
// the test queues a hook on the scan's open transaction; a hook runs when that transaction has
// committed and notes the report it came from, so each report sees the last one committed before
// it.
TEST_F(SnapshotterTest, AScanCommitsEvery200Files) {
    for (int i = 0; i < 450; ++i)
        write("f" + std::to_string(i), "x");
    struct CommitWatch : ProgressCallback {
        struct Noted : Databases::PostCommitHook {
            Noted(CommitWatch& watch, int64_t done) : watch(watch), done(done) {}
            void postCommit() override { watch.committedUpTo = std::max(watch.committedUpTo, done); }
            CommitWatch& watch;
            int64_t done;
        };
        void progress(const ActivityProgress& report) override {
            const int64_t done = static_cast<int64_t>(report.done);
            seen.emplace_back(done, committedUpTo);
            Databases::getMainDatabase().addPostCommitHook(new Noted(*this, done));
        }
        void progressUnknown() override {}
        int64_t committedUpTo = -1;
        std::vector<std::pair<int64_t, int64_t>> seen; // (report, last report committed before it)
    } watch;
    snapshotter.scheduleScanDir(root);
    snapshotter.scanDirectory(&watch);
    const std::vector<std::pair<int64_t, int64_t>> expected{
        {0, -1},                                        // before any transaction: its hook runs at once
        {0, 0},     {50, 0},    {100, 0},   {150, 0},   // the first transaction: files 0 to 199
        {200, 150}, {250, 150}, {300, 150}, {350, 150}, // the second: 200 to 399
        {400, 350}};                                    // the last: 400 to 449
    EXPECT_EQ(watch.seen, expected);
    EXPECT_EQ(watch.committedUpTo, 400);
    EXPECT_EQ(database.number("SELECT COUNT(*) FROM WATCHEDFILES"), 450);
    DirectoryStatus::Status folder;
    ASSERT_TRUE(DirectoryStatus::instance(true)->getDirectory(root, folder));
    EXPECT_EQ(folder.notCount, 450u);
}

TEST_F(SnapshotterTest, AFailedScanPutsBackTheFoldersItHadNotFinished) {
    // Two selected folders, scanned in path order: "docs" with three files, then "more" with two.
    const FilePath more = pathOf(folders.dir.path() / "more");
    fs::create_directories(more.toUTF8());
    {
        BackupSets::Changes changes = watcher.getBackupSets().makeChanges();
        ASSERT_EQ(changes.addDir(more), BackupSets::AR_ADDED);
        changes.applyChanges(false, nullptr);
    }
    snapshotter.scanDirectory(nullptr);
    for (int i = 0; i < 3; ++i)
        write("d" + std::to_string(i), "d");
    for (int i = 0; i < 2; ++i)
        folders.dir.write("more/m" + std::to_string(i), "m");
    // A file failure that no single file's check catches, in the middle of the second folder.
    struct FailingReports : ProgressCallback {
        void progress(const ActivityProgress& report) override {
            if (fail && report.total == 2)
                THROW_EXCEPTION(FileException("Can't read the folder", EIO));
        }
        void progressUnknown() override {}
        bool fail = true;
    } reports;
    snapshotter.scheduleScanDir(more);
    snapshotter.scheduleScanDir(root);
    snapshotter.scanDirectory(&reports);
    EXPECT_EQ(snapshotter.getPendingCount(), 3u) << "the finished folder's files stay queued";
    ASSERT_EQ(snapshotter.getPendingScanDirCount(), 1u) << "only the unfinished folder waits again";
    EXPECT_FALSE(snapshotter.isPendingSnapshot(more / L"m0"));

    // The next run scans it.
    reports.fail = false;
    snapshotter.scanDirectory(&reports);
    EXPECT_EQ(snapshotter.getPendingScanDirCount(), 0u);
    EXPECT_EQ(snapshotter.getPendingCount(), 5u);
    EXPECT_TRUE(snapshotter.isPendingSnapshot(more / L"m1"));
}

TEST_F(SnapshotterTest, APassStopsAsSoonAsAFolderWaitsForItsScan) {
    excludeRootFromLocalBackups();
    const FilePath a = write("a.txt", "a"), b = write("b.txt", "b");
    ASSERT_TRUE(snapshotter.scheduleCheckFile(a));
    ASSERT_TRUE(snapshotter.scheduleCheckFile(b));
    // The first attempt's room question brings a folder notice.
    int questions = 0;
    cache.onSpaceQuestion = [&] {
        if (++questions == 2)
            snapshotter.scheduleScanDir(root);
    };
    EXPECT_EQ(passAfterBackOff(), 1);
    EXPECT_FALSE(snapshotter.isPendingSnapshot(a));
    EXPECT_TRUE(snapshotter.isPendingSnapshot(b));
    cache.onSpaceQuestion = nullptr;
    snapshotter.processPending();
    EXPECT_FALSE(snapshotter.isPendingSnapshot(b));
}

TEST_F(SnapshotterTest, ShutdownEmptiesBothSaveQueuesAndExportFlushTakesThem) {
    const FilePath kept = write("kept.txt", "k");
    ASSERT_TRUE(snapshotter.scheduleCheckFile(kept));
    excludeRootFromLocalBackups();
    const FilePath excluded = write("excluded.txt", "e");
    ASSERT_TRUE(snapshotter.scheduleCheckFile(excluded));
    live(kept).setBackupStatus(BL_MINIMALLY);
    live(excluded).setBackupStatus(BL_FULLY);
    EXPECT_EQ(shownLevel(kept), BL_NOT);
    snapshotter.flushPendingOnShutdown();
    EXPECT_EQ(snapshotter.getPendingCount(), 0u);
    EXPECT_EQ(shownLevel(kept), BL_MINIMALLY);
    EXPECT_EQ(shownLevel(excluded), BL_FULLY);
}

TEST(SnapshotterFlushTest, TheExportFlushWaitsOutTheBackOffAndTakesEveryFile) {
    // The flush sleeps for real, so this test runs on the system clock with a short back-off.
    Testing::WatchedFilesDatabase database;
    Testing::SnapshotSettings settings;
    SNAPSHOT_BACK_OFF_MS = 0;
    // With one worker each version is recorded before the next file is tried, so every report
    // counts the versions before it (with more, a report counts those recorded by then).
    SNAPSHOT_ARCHIVE_WORKERS = 1;
    Testing::ArchiveFolders folders;
    FileArchiver archive;
    AutoDeleteCacheMaker autoDeleteCacheMaker;
    FileWatcher watcher{FileWatcher::Services{}};
    Snapshotter& snapshotter = *watcher.getOwnSnapshotter();
    snapshotter.setArchive(&archive);
    const FilePath root = pathOf(folders.dir.path() / "docs");
    fs::create_directories(root.toUTF8());
    {
        BackupSets::Changes changes = watcher.getBackupSets().makeChanges();
        ASSERT_EQ(changes.addDir(root), BackupSets::AR_ADDED);
        changes.applyChanges(false, nullptr);
    }
    for (int i = 0; i < 3; ++i)
        folders.dir.write("docs/f" + std::to_string(i), Testing::versionText(i));
    snapshotter.scanDirectory(nullptr);
    ASSERT_EQ(snapshotter.getPendingCount(), 3u);
    struct Reports : ProgressCallback {
        void progress(const ActivityProgress& report) override { seen.push_back(report.done); }
        void progressUnknown() override {}
        std::vector<uint64_t> seen;
    } reports;
    int count = 0;
    snapshotter.flushPendingSnapshots(count, &reports);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(snapshotter.getPendingCount(), 0u);
    EXPECT_EQ(reports.seen, (std::vector<uint64_t>{0, 1, 2}));
}

TEST_F(SnapshotterTest, TheRecurringWorkShowsItsTwoActivities) {
    SNAPSHOT_ARCHIVE_WORKERS = 1; // each version recorded before the next report, as counted below
    // An activity's first report lists it ("start"); its removal ends it.
    struct Activities : UIActivities {
        void setActivityProgress(const ActivityID& id, const ActivityProgress& report, uint64_t) override {
            list(id);
            events.push_back(std::to_string(int(id.type)) + " " + report.activity + " " +
                             std::to_string(report.done) + "/" + std::to_string(report.total));
        }
        void setActivityProgressUnknown(const ActivityID& id, uint64_t) override {
            list(id);
            events.push_back(std::to_string(int(id.type)) + " ?");
        }
        void removeActivity(const ActivityID& id) override {
            if (listed.erase(id))
                events.push_back("end " + std::to_string(int(id.type)));
        }
        void list(const ActivityID& id) {
            if (listed.insert(id).second)
                events.push_back("start " + std::to_string(int(id.type)));
        }
        std::vector<std::string> events;
        std::set<ActivityID> listed;
    } activities;
    setUIActivities(&activities);
    const FilePath a = write("a.txt", "a"), b = write("b.txt", "b");
    snapshotter.scheduleScanDir(root);
    clock.advanceMs(1);
    snapshotter.processPending();
    clock.advanceMs(SNAPSHOT_BACK_OFF_MS + 1);
    snapshotter.processPending();
    setUIActivities(nullptr);
    EXPECT_EQ(
        activities.events,
        (std::vector<std::string>{// the scan: announced at once, its progress still unknown when it
                                  // starts, then every 50 files
                                  "start 9", "9 ?", "9 ?", "9  0/2", "9  0/2", "end 9",
                                  // the first pass: both files within their back-off
                                  "start 4", "4 " + a.toUTF8() + " 0/2", "4 " + b.toUTF8() + " 0/2", "end 4",
                                  // nothing to scan; both taken
                                  "start 9", "9 ?", "9 ?", "end 9", "start 4", "4 " + a.toUTF8() + " 0/2",
                                  "4 " + b.toUTF8() + " 1/2", "end 4"}));
    EXPECT_EQ(snapshotter.getPendingCount(), 0u);
}

// ----- files that another process writes -----

// A child process that holds the file open for writing until told to close it, and appends a line
// whenever told to.
class Writer {
public:
    explicit Writer(const FilePath& file) {
        int commands[2], answers[2];
        if (pipe(commands) != 0 || pipe(answers) != 0)
            throw std::runtime_error("pipe");
        const std::string path = file.toUTF8();
        child = fork();
        if (child == 0) {
            close(commands[1]);
            close(answers[0]);
            int out = open(path.c_str(), O_WRONLY | O_APPEND);
            char reply = out >= 0 ? 'o' : 'x';
            (void)!write(answers[1], &reply, 1);
            char command;
            while (read(commands[0], &command, 1) == 1) {
                if (command == 'w')
                    (void)!write(out, "more\n", 5);
                if (command == 'c') {
                    close(out);
                    out = -1;
                }
                (void)!write(answers[1], &command, 1);
            }
            _exit(0);
        }
        close(commands[0]);
        close(answers[1]);
        toChild = commands[1];
        fromChild = answers[0];
        char reply = 0;
        opened = read(fromChild, &reply, 1) == 1 && reply == 'o';
    }
    ~Writer() {
        close(toChild);
        close(fromChild);
        int status = 0;
        waitpid(child, &status, 0);
    }
    bool command(char what) {
        char reply = 0;
        return ::write(toChild, &what, 1) == 1 && read(fromChild, &reply, 1) == 1 && reply == what;
    }
    bool opened = false;

private:
    pid_t child = -1;
    int toChild = -1, fromChild = -1;
};

TEST_F(SnapshotterTest, AFileHeldOpenForWritingWaitsUntilItIsClosed) {
    const FilePath file = write("busy.log", "start\n");
    Writer writer(file);
    ASSERT_TRUE(writer.opened);
    {
        const int reader = ::open(file.toUTF8().c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_EQ(checkForWriters(reader), WriterCheck::WRITERS)
            << "the kernel refuses the read lease while the writer has the file open";
        ::close(reader);
    }
    ASSERT_TRUE(snapshotter.scheduleCheckFile(file));
    for (int pass = 0; pass < 2; ++pass) {
        EXPECT_EQ(passAfterBackOff(), 0);
        EXPECT_EQ(live(file).getVersionCount(), 0u);
        std::set<FilePath> locked;
        snapshotter.getLockedFiles(locked, 1);
        EXPECT_EQ(locked, std::set<FilePath>{file}) << "shown as busy";
    }
    ASSERT_TRUE(writer.command('c'));
    EXPECT_EQ(passAfterBackOff(), 1);
    EXPECT_EQ(decoded(live(file), 0), "start\n");
}

TEST_F(SnapshotterTest, WithoutALeaseAWriterIsCaughtByTheSettleCheck) {
    // As for a file of another user: the kernel grants no lease, so only size and time tell.
    int asked = 0;
    snapshotter.setWriterCheck([&](int) {
        ++asked;
        return WriterCheck::UNKNOWN;
    });
    const FilePath file = write("growing.log", "start\n");
    Writer writer(file);
    ASSERT_TRUE(writer.opened);
    ASSERT_TRUE(snapshotter.scheduleCheckFile(file));
    for (int pass = 0; pass < 3; ++pass) {
        ASSERT_TRUE(writer.command('w'));
        EXPECT_EQ(passAfterBackOff(), 0) << "the file grew since its entry was made";
    }
    EXPECT_EQ(asked, 0);
    ASSERT_TRUE(writer.command('c'));
    EXPECT_EQ(passAfterBackOff(), 1);
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(decoded(live(file), 0), "start\nmore\nmore\nmore\n");
}

// A file of another owner that this user cannot read is not a lock: the log says once what the
// system says ("Permission denied"), the status lists it with that text and not among the busy
// files, and it is tried again after a wait that doubles each time up to the period of the look at
// every chosen folder. The other files are backed up meanwhile. Run by an unprivileged child: root
// reads every file.
TEST_F(SnapshotterTest, AFileThatCannotBeReadIsReportedAsSuchAndRetriedOnAGrowingBackOff) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to make a file of another owner that the unprivileged child cannot read";
    const int64_t savedPeriod = CHECK_ALL_LOCAL_BACKUPS_TIMEOUT;
    CHECK_ALL_LOCAL_BACKUPS_TIMEOUT = 100000;
    const FilePath readable = write("notes.txt", "anyone may read this");
    const FilePath secret = write("secret.key", "only root may read this");
    ASSERT_EQ(::chmod(secret.toUTF8().c_str(), 0600), 0);
    Testing::giveToUnprivilegedUser(folders.dir.path());
    Testing::giveToUnprivilegedUser(database.folder().path());
    ASSERT_EQ(::chown(secret.toUTF8().c_str(), 0, 0), 0);
    const int code = Testing::runInChild(
        [&] {
            Testing::LogFileCapture log(3);
            if (!snapshotter.scheduleCheckFile(readable) || !snapshotter.scheduleCheckFile(secret))
                return 2;
            if (passAfterBackOff() != 1 || live(readable).getVersionCount() != 1)
                return 3;
            if (live(secret).getVersionCount() != 0 || !snapshotter.isPendingSnapshot(secret))
                return 4;
            std::map<FilePath, std::string> unreadable;
            snapshotter.getUnreadableFiles(unreadable, 5);
            if (unreadable != std::map<FilePath, std::string>{{secret, "Permission denied"}})
                return 5;
            std::set<FilePath> locked;
            snapshotter.getLockedFiles(locked, 5);
            if (!locked.empty())
                return 6;
            auto saidOnce = [&] {
                const std::string said =
                    "Can't back up file " + secret.toUTF8() + ": it can't be read: Permission denied";
                int count = 0;
                for (const std::string& message : log.messages()) {
                    if (message == said)
                        ++count;
                    if (message.find("lock") != std::string::npos)
                        return false;
                }
                return count == 1;
            };
            if (!saidOnce())
                return 7;
            // 16 s, 32 s, 64 s, then the 100 s period and no more.
            int64_t expected = 2 * SNAPSHOT_BACK_OFF_MS;
            for (int attempt = 0; attempt < 5; ++attempt) {
                PendingSnapshot entry;
                if (!entryOf(snapshotter.getPendingSnapshots(), secret, entry) ||
                    entry.backOffMs != static_cast<uint64_t>(expected))
                    return 10 + attempt;
                // Just before the wait is over the file is not looked at; just after, it is.
                clock.advanceMs(expected - 1);
                snapshotter.getPendingSnapshots().expireTimer();
                if (snapshotter.trySnapshot(secret, entry) != SR::SR_TOO_EARLY)
                    return 20 + attempt;
                passAfter(clock, snapshotter, 2);
                expected = std::min<int64_t>(2 * expected, CHECK_ALL_LOCAL_BACKUPS_TIMEOUT);
            }
            PendingSnapshot entry;
            if (!entryOf(snapshotter.getPendingSnapshots(), secret, entry) ||
                entry.backOffMs != static_cast<uint64_t>(CHECK_ALL_LOCAL_BACKUPS_TIMEOUT))
                return 30;
            if (!saidOnce())
                return 31;
            return 0;
        },
        true);
    CHECK_ALL_LOCAL_BACKUPS_TIMEOUT = savedPeriod;
    EXPECT_EQ(code, 0) << "2 not queued, 3 the readable file not taken, 4 the unreadable one not waiting, "
                          "5 not listed with its cause, 6 listed as busy, 7 not said once as it is, "
                          "1x wrong back-off at attempt x, 2x looked at too early, 30 beyond the period, "
                          "31 said again";
}

TEST(WriterCheckTest, NoLeaseOnAnotherUsersFile) {
    // /etc/passwd belongs to root; an unprivileged reader gets no lease on it, and so no answer.
    const int code = Testing::runInChild(
        [] {
            const int descriptor = ::open("/etc/passwd", O_RDONLY | O_CLOEXEC);
            if (descriptor < 0)
                return 2;
            return checkForWriters(descriptor) == WriterCheck::UNKNOWN ? 0 : 1;
        },
        true);
    EXPECT_EQ(code, 0);
}

} // namespace
} // namespace Velmora
