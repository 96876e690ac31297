/*
 * Fills a database with runs of files and checks which of them the static queries of WatchedFiles
 * return. A run is inserted with a path, a time, a recovered status and a backup level, and
 * versions are added afterwards where a query depends on them. The fixture is built anew for each
 * test, so totals such as ten rows below the root count what that test inserted. Results are
 * mostly compared as sorted paths; where order matters, the times are compared instead.
 */
#include "support/ExpectException.h"
#include "support/FakeClock.h"
#include "support/WatchedFilesDatabase.h"
#include "watch/WatchedFiles.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <vector>

namespace Velmora {
namespace {

using Testing::messageOfThrown;

// Sorting makes the comparison independent of row order. Duplicates stay in, so a path listed
// twice stands for two runs of that path.
std::vector<std::string> paths(const std::vector<WatchedFile>& files) {
    std::vector<std::string> out;
    for (const WatchedFile& file : files)
        out.push_back(file.getFileUTF8());
    std::sort(out.begin(), out.end());
    return out;
}

class WatchedFilesQueryTest : public ::testing::Test {
protected:
    // The time tells runs of one path apart: a test below inserts /d/live at 1 and again at 4.
    WatchedFile add(const std::wstring& path, int64_t time,
                    WatchedFile::RecoveredStatus status = WatchedFile::RS_LIVE,
                    BackedUpLevel level = BL_NOT) {
        return WatchedFile::insert(FilePath(path), TimeStamp(time), level, status);
    }

    Testing::FakeClock clock;
    Testing::WatchedFilesDatabase db;
};

// The folder names hold characters that a glob pattern gives a meaning. Read as a pattern, /d/a[1]
// would match /d/a1/f, /d/x* would match /d/xy/f and /d/q? would match /d/qq/f, so the name has to
// be taken literally.
TEST_F(WatchedFilesQueryTest, AFolderSelectsOnlyItsOwnDescendants) {
    // Two rows test the edge of the prefix: /d/a[1] is the folder's own path and /d/a[1]x/f
    // continues the name without a separator. Neither is a descendant.
    for (const wchar_t* path : {L"/d/a[1]/f", L"/d/a[1]/sub/g", L"/d/a1/f", L"/d/ab/f", L"/d/a[1]",
                                L"/d/x*/f", L"/d/xy/f", L"/d/q?/f", L"/d/qq/f", L"/d/a[1]x/f"})
        add(path, 1);
    const struct {
        const wchar_t* folder;
        std::vector<std::string> expected;
    } cases[] = {
        {L"/d/a[1]", {"/d/a[1]/f", "/d/a[1]/sub/g"}},
        {L"/d/a[1]/", {"/d/a[1]/f", "/d/a[1]/sub/g"}},
        {L"/d/x*", {"/d/x*/f"}},
        {L"/d/q?", {"/d/q?/f"}},
        {L"/d/a[1]/sub", {"/d/a[1]/sub/g"}},
    };
    for (const auto& c : cases) {
        std::vector<WatchedFile> found;
        WatchedFiles::getWatchedFilesInDirectory(FilePath(c.folder), found, WFT_ALL, DBCV_NONE);
        EXPECT_EQ(paths(found), c.expected) << FilePath(c.folder).toUTF8();
    }
    // The root already ends in its separator, and all ten paths must still be found below it.
    std::vector<WatchedFile> everything;
    WatchedFiles::getWatchedFilesInDirectory(FilePath(L"/"), everything, WFT_ALL, DBCV_NONE);
    EXPECT_EQ(everything.size(), 10u);
}

// The status belongs to the run, not to the path: /d/live has a live run at 1 and a recovered one
// at 4, and a type may select one of them without the other.
TEST_F(WatchedFilesQueryTest, TypesChooseByRecoveredStatus) {
    add(L"/d/live", 1, WatchedFile::RS_LIVE);
    add(L"/d/old", 2, WatchedFile::RS_NON_LIVE);
    add(L"/d/back", 3, WatchedFile::RS_RECOVERED);
    add(L"/d/live", 4, WatchedFile::RS_RECOVERED);
    const struct {
        WatchedFilesType type;
        std::vector<std::string> all;
        std::vector<std::string> forLivePath;
    } cases[] = {
        {WFT_RECOVERED, {"/d/back", "/d/live"}, {"/d/live"}},
        {WFT_NOT_RECOVERED, {"/d/live", "/d/old"}, {"/d/live"}},
        {WFT_LIVE, {"/d/live"}, {"/d/live"}},
        {WFT_ALL, {"/d/back", "/d/live", "/d/live", "/d/old"}, {"/d/live", "/d/live"}},
    };
    // Three queries take the same type and must agree on it. All rows lie in /d, so the folder
    // query is expected to return the same as the query without a path.
    for (const auto& c : cases) {
        std::vector<WatchedFile> all, forPath, inDir;
        WatchedFiles::getWatchedFiles(all, c.type, DBCV_NONE);
        WatchedFiles::getWatchedFilesForPath(FilePath(L"/d/live"), forPath, c.type, DBCV_NONE);
        WatchedFiles::getWatchedFilesInDirectory(FilePath(L"/d"), inDir, c.type, DBCV_NONE);
        EXPECT_EQ(paths(all), c.all) << c.type;
        EXPECT_EQ(paths(forPath), c.forLivePath) << c.type;
        EXPECT_EQ(paths(inDir), c.all) << c.type;
    }
    std::vector<WatchedFile> out;
    for (int type : {-1, 4})
        EXPECT_EQ(messageOfThrown<InvalidArgException>([&] {
                      WatchedFiles::getWatchedFiles(out, static_cast<WatchedFilesType>(type), DBCV_NONE);
                  }),
                  "Unexpected type");
    // The live run at 1 is returned although the recovered run at 4 is newer. /d/back has just a
    // recovered run, so nothing is found for it.
    WatchedFile live;
    ASSERT_TRUE(WatchedFiles::getLiveWatchedFile(FilePath(L"/d/live"), live));
    EXPECT_EQ(live.getTimeStamp(), TimeStamp(1));
    EXPECT_FALSE(WatchedFiles::getLiveWatchedFile(FilePath(L"/d/back"), live));
}

TEST_F(WatchedFilesQueryTest, RunsLevelsAndVersions) {
    WatchedFile quoted = add(L"/d/it's", 7, WatchedFile::RS_LIVE, BL_FULLY);
    add(L"/d/b", 9, WatchedFile::RS_LIVE, BL_FULLY);
    add(L"/d/c", 8, WatchedFile::RS_LIVE, BL_NOT);
    add(L"/d/r0", 5, WatchedFile::RS_RECOVERED, BL_NOT);
    add(L"/d/r1", 6, WatchedFile::RS_RECOVERED, BL_MINIMALLY);

    WatchedFile found;
    // The lookup goes by a path with an apostrophe in it, and the row id proves that the same row
    // came back.
    ASSERT_TRUE(WatchedFiles::getWatchedFileForRun(quoted.getWatchedFileRun(), found, DBCV_COLUMNS));
    EXPECT_EQ(found.getRowId(), quoted.getRowId());
    EXPECT_TRUE(found.hasCachedFields());
    EXPECT_EQ(found.getBackupStatus(), BL_FULLY);

    std::vector<WatchedFile> fully, newest, recovered;
    WatchedFiles::getWatchedFilesWithBackupStatus(fully, BL_FULLY, DBCV_NONE);
    EXPECT_EQ(paths(fully), (std::vector<std::string>{"/d/b", "/d/it's"}));
    // The sorted paths above hide the order, so this query is checked by time: 9 comes before 7.
    WatchedFiles::getWatchedFilesWithBackupStatusNewestFirst(newest, BL_FULLY, DBCV_NONE);
    ASSERT_EQ(newest.size(), 2u);
    EXPECT_EQ(newest[0].getTimeStamp(), TimeStamp(9));
    WatchedFiles::getRecoveredWatchedFilesWithBackupStatus(recovered, 0, DBCV_NONE);
    EXPECT_EQ(paths(recovered), std::vector<std::string>{"/d/r0"});

    // Without versions; a file that has one drops out.
    quoted.addVersion(FilePath(), 40, TimeStamp(1), bytes("c"), bytes("d"), 0);
    std::vector<WatchedFile> bare;
    // The recovered runs /d/r0 and /d/r1 have no versions either, yet they are not listed.
    WatchedFiles::getWatchedFilesWithNoVersions(bare, DBCV_NONE);
    EXPECT_EQ(paths(bare), (std::vector<std::string>{"/d/b", "/d/c"}));
    EXPECT_EQ(WatchedFiles::getTotalOriginalSize(), 40);
}

// The backup queues' refill reads the files of a level one at a time, newest first, recovered ones
// and those without a version left out, and no further than it asks.
TEST_F(WatchedFilesQueryTest, VersionedFilesOfALevelAreVisitedNewestFirstUntilTheVisitorStops) {
    auto versioned = [&](const std::wstring& path, int64_t time, WatchedFile::RecoveredStatus status,
                         BackedUpLevel level) {
        add(path, time, status, level).addVersion(FilePath(), 1, TimeStamp(time), bytes("c"), bytes("d"), 0);
    };
    // Inserted out of time order, so that insertion order cannot pass for newest first.
    for (int64_t time : {4, 9, 2, 7})
        versioned(L"/d/n" + std::to_wstring(time), time, WatchedFile::RS_LIVE, BL_NOT);
    // Newer than all of them, as the files a first backup has found and not yet archived.
    for (int64_t time : {20, 21, 22})
        add(L"/d/unarchived" + std::to_wstring(time), time, WatchedFile::RS_LIVE, BL_NOT);
    // The level excludes time 8 and the recovered status excludes time 10, while the non-live run
    // at 3 still counts.
    versioned(L"/d/fully", 8, WatchedFile::RS_LIVE, BL_FULLY);
    versioned(L"/d/recovered", 10, WatchedFile::RS_RECOVERED, BL_NOT);
    versioned(L"/d/old", 3, WatchedFile::RS_NON_LIVE, BL_NOT);
    const struct {
        size_t stopAfter;
        std::vector<int64_t> expected;
    } cases[] = {{100, {9, 7, 4, 3, 2}}, {2, {9, 7}}, {1, {9}}};
    for (const auto& c : cases) {
        std::vector<int64_t> times;
        WatchedFiles::visitVersionedWatchedFilesWithBackupStatusNewestFirst(
            BL_NOT, DBCV_COLUMNS, [&](WatchedFile& file) {
                EXPECT_TRUE(file.hasCachedFields());
                times.push_back(file.getTimeStamp().getTicks());
                // True asks for the next file. With stopAfter 2, the visit of 9 returns 1 < 2 and
                // goes on, and the visit of 7 returns 2 < 2 and ends the walk. The limit of 100 is
                // not reached, so there the walk ends with the rows.
                return times.size() < c.stopAfter;
            });
        EXPECT_EQ(times, c.expected) << c.stopAfter;
    }
}

// Three restored versions must not list their run three times. The other two runs each miss one
// condition: one has no local copy, the other is not recovered.
TEST_F(WatchedFilesQueryTest, ARunWithSeveralRestoredVersionsAppearsOnce) {
    WatchedFile restored = add(L"/d/r", 5, WatchedFile::RS_RECOVERED);
    WatchedFile other = add(L"/d/s", 6, WatchedFile::RS_RECOVERED);
    WatchedFile live = add(L"/d/l", 7, WatchedFile::RS_LIVE);
    for (int i = 0; i < 3; ++i)
        restored.addVersion(db.file("r", i, 2), 2, TimeStamp(1), bytes("c"), bytes("d"), 2);
    other.addVersion(FilePath(), 2, TimeStamp(1), bytes("c"), bytes("d"), 0); // no local copy
    live.addVersion(db.file("l", 2), 2, TimeStamp(1), bytes("c"), bytes("d"), 2);
    std::vector<WatchedFile> out;
    WatchedFiles::getRecoveredWatchedFilesWithRestoredFiles(out, DBCV_NONE);
    EXPECT_EQ(paths(out), std::vector<std::string>{"/d/r"});
}

TEST_F(WatchedFilesQueryTest, TheIteratorIsASnapshot) {
    add(L"/d/a", 1);
    add(L"/d/b", 2);
    WatchedFiles::Iterator iterator = WatchedFiles::getIterator(DBCV_COLUMNS);
    add(L"/d/c", 3);
    std::vector<std::string> seen;
    // This iterator starts on its first element, so hasCurrent() is asked before next() is called.
    for (; iterator.hasCurrent(); iterator.next())
        seen.push_back(iterator.getCurrent().getFileUTF8());
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{"/d/a", "/d/b"}));
}

} // namespace
} // namespace Velmora
