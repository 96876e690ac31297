#include "watch/WatchedFilesCleaner.h"

#include "platform/Exceptions.h"
#include "support/ExpectException.h"
#include "support/FakeClock.h"
#include "support/WatchedFilesDatabase.h"
#include "watch/VersionBackupLevel.h"
#include "watch/WatchedFiles.h"

#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>

namespace Velmora {
namespace {

constexpr int64_t DAY_MS = 86400000;

// Levels by run time and version number; versions not listed are not backed up.
class TableOfLevels : public IGetVersionBackupLevel {
public:
    BackedUpLevel getVersionBackupLevel(const WatchedFile& file, const Version& version) override {
        auto found = levels.find({file.getTimeStamp().getTicks(), version.getVersionNumber()});
        return found == levels.end() ? BL_NOT : found->second;
    }
    std::map<std::pair<int64_t, uint32_t>, BackedUpLevel> levels;
};

class WatchedFilesCleanerTest : public ::testing::Test {
protected:
    // A run of the path started at `start`, with versions of the given ages in days.
    WatchedFile run(const FilePath& path, int64_t start, const std::vector<int64_t>& ageDays) {
        WatchedFile file = WatchedFile::insert(path, TimeStamp(start), BL_NOT, WatchedFile::RS_NON_LIVE);
        for (int64_t age : ageDays) {
            const TimeStamp time(Platform::getCurrentTime().getTicks() -
                                 age * DAY_MS * TimeStamp::TICKS_PER_MS);
            file.addVersion(database.file("stored", ++stored, 3), 3, time, bytes("c", 1), bytes("d", 1), 3);
        }
        return file;
    }
    void level(const WatchedFile& file, uint32_t version, BackedUpLevel value) {
        levels.levels[{file.getTimeStamp().getTicks(), version}] = value;
    }
    static std::vector<int64_t> startsOf(const std::vector<WatchedFile>& files) {
        std::vector<int64_t> starts;
        for (const WatchedFile& file : files)
            starts.push_back(file.getTimeStamp().getTicks());
        return starts;
    }
    // The row as it is now, without the values an object cached.
    static WatchedFile fresh(const WatchedFile& file) { return WatchedFile(file.getFile(), file.getTimeStamp()); }
    std::vector<WatchedFile> chosen(uint32_t days) {
        return WatchedFilesCleaner(days, &levels).findRedundantWatchedFiles();
    }

    Testing::FakeClock clock;
    Testing::WatchedFilesDatabase database;
    TableOfLevels levels;
    int stored = 0;
    const FilePath path{L"/home/me/report.txt"};
};

TEST_F(WatchedFilesCleanerTest, SupersededRunsKeepTheNewestAndTheNewestBackedUp) {
    // Three old runs: the newest version is in run 3, the newest backed-up one in run 2.
    WatchedFile first = run(path, 1, {40, 39});
    WatchedFile second = run(path, 2, {35});
    WatchedFile third = run(path, 3, {32});
    level(first, 0, BL_FULLY);
    level(second, 0, BL_MINIMALLY);
    EXPECT_EQ(startsOf(chosen(30)), std::vector<int64_t>{1});
    // Younger than the limit: nothing. The limit is strict: "more than" the days.
    EXPECT_TRUE(chosen(40).empty());

    // One run that holds both: the two others go.
    level(third, 0, BL_FULLY);
    EXPECT_EQ(startsOf(chosen(30)), (std::vector<int64_t>{1, 2}));

    // A path with one run is never chosen, however old; a run without versions never either.
    run(FilePath(L"/home/me/alone.txt"), 1, {400});
    WatchedFile empty = WatchedFile::insert(path, TimeStamp(0), BL_NOT, WatchedFile::RS_NON_LIVE);
    EXPECT_EQ(startsOf(chosen(30)), (std::vector<int64_t>{1, 2}));
}

TEST_F(WatchedFilesCleanerTest, RuleTable) {
    struct Case {
        const char* what;
        std::vector<std::vector<int64_t>> runs;                       // version ages per run
        std::vector<std::tuple<int, uint32_t, BackedUpLevel>> levels; // run index, version, level
        std::vector<int64_t> expected;                                // chosen run starts (index + 1)
    };
    const std::vector<Case> cases = {
        {"none backed up: only the newest stays", {{50}, {45}, {40}}, {}, {1, 2}},
        {"a young version saves its run", {{50, 2}, {45}, {1}}, {}, {2}},
        {"ties of the newest time go to the later run", {{50}, {40}, {40}}, {}, {1, 2}},
        {"the backed-up walk stops at level 3",
         {{50, 48}, {45}, {40}},
         {{0, 0, BL_FULLY_PLUS}, {0, 1, BL_FULLY}},
         {1, 2}},
        {"the backed-up walk stops at level 0", {{50, 48}, {45}, {40}}, {{0, 1, BL_FULLY}}, {1, 2}},
        {"the walk takes the latest of the backed-up prefix",
         {{50, 42}, {45}, {40}},
         {{0, 0, BL_MINIMALLY}, {0, 1, BL_FULLY}, {1, 0, BL_FULLY}},
         {2}},
        {"backed-up ties go to the later run",
         {{45}, {45}, {40}},
         {{0, 0, BL_FULLY}, {1, 0, BL_MINIMALLY}},
         {1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const FilePath casePath(std::wstring(L"/home/me/") + std::wstring(c.what, c.what + strlen(c.what)));
        std::vector<WatchedFile> runs;
        levels.levels.clear();
        for (size_t i = 0; i < c.runs.size(); ++i)
            runs.push_back(run(casePath, int64_t(i + 1), c.runs[i]));
        for (const auto& [index, version, value] : c.levels)
            level(runs[size_t(index)], version, value);
        std::map<FilePath, std::set<WatchedFile>> groups;
        std::vector<WatchedFile> all;
        WatchedFiles::getWatchedFilesForPath(casePath, all, WFT_ALL, DBCV_COLUMNS);
        groupWatchedFilesByPath(all, groups);
        std::vector<WatchedFile> out;
        WatchedFilesCleaner(30, &levels).selectRedundantRuns(groups[casePath], out);
        EXPECT_EQ(startsOf(out), c.expected);
    }
    std::vector<WatchedFile> out;
    EXPECT_EQ(Testing::messageOfThrown<InvalidArgException>(
                  [&] { WatchedFilesCleaner(30, &levels).selectRedundantRuns({WatchedFile()}, out); }),
              "Expected at least 2 items");
}

TEST_F(WatchedFilesCleanerTest, VanishedOriginalsGoAfterTheirPeriodAndTheDailyRefreshNeverChooses) {
    const std::string existing = database.folder().write("kept.txt", "k").string();
    const std::string vanishing = database.folder().write("gone.txt", "g").string();
    run(FilePath(existing), 1, {1});
    WatchedFile gone = run(FilePath(vanishing), 1, {1});
    WatchedFile recovered = WatchedFile::insert(FilePath(L"/nowhere/restored.txt"), TimeStamp(5), BL_NOT,
                                                WatchedFile::RS_RECOVERED);

    WatchedFilesCleaner cleaner(2, &levels);
    WatchedFilesCleaner daily(999999999, &levels);
    EXPECT_TRUE(cleaner.getExpiredDeletedFiles(false).empty());
    std::filesystem::remove(vanishing);

    // The first pass after the disappearance only starts the clock.
    EXPECT_TRUE(daily.getExpiredDeletedFiles(true).empty());
    TimeStamp since(0);
    ASSERT_TRUE(fresh(gone).getOrigDeleteTime(since));
    EXPECT_EQ(since, Platform::getCurrentTime());
    EXPECT_FALSE(fresh(recovered).getOrigDeleteTime(since)) << "recovered files are not looked at";

    clock.advanceMs(2 * DAY_MS);
    EXPECT_TRUE(cleaner.getExpiredDeletedFiles(false).empty()) << "exactly the period is not more than it";
    clock.advanceMs(1);
    // The never-period neither overflows nor chooses, however far the clock goes.
    EXPECT_TRUE(daily.getExpiredDeletedFiles(true).empty());
    EXPECT_TRUE(WatchedFilesCleaner(999999999, &levels).getExpiredDeletedFiles(false).empty());
    const std::vector<WatchedFile> expired = cleaner.getExpiredDeletedFiles(false);
    ASSERT_EQ(expired.size(), 1u);
    EXPECT_EQ(expired[0].getRowId(), gone.getRowId());

    // Back before it was chosen: the clock is cleared and starts again at the next disappearance.
    database.folder().write("gone.txt", "again");
    EXPECT_TRUE(cleaner.getExpiredDeletedFiles(false).empty());
    EXPECT_FALSE(fresh(gone).getOrigDeleteTime(since));
    std::filesystem::remove(vanishing);
    clock.advanceMs(3 * DAY_MS);
    EXPECT_TRUE(cleaner.getExpiredDeletedFiles(false).empty());
    ASSERT_TRUE(fresh(gone).getOrigDeleteTime(since));
    EXPECT_EQ(since, Platform::getCurrentTime());
}

} // namespace
} // namespace Velmora
