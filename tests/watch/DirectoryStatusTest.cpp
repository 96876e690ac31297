/*
 * Tests check the folder counts and the per-path levels that watched files leave in the database,
 * in two table variants: one leaves recovered runs out, the other takes them in. A test inserts,
 * changes or removes WatchedFile runs, then reads the tables with plain SQL, often as whole maps,
 * so that a missing or extra row fails as much as a wrong number. For random sequences the
 * expected maps are recounted from WATCHEDFILES alone. The change callback and the
 * pending-snapshot test are process-wide, so the fixture resets them around each test.
 */
#include "watch/DirectoryStatus.h"

#include "runtime/FileChangedCallback.h"
#include "support/ExpectException.h"
#include "support/FakeClock.h"
#include "support/LogCapture.h"
#include "support/WatchedFilesDatabase.h"
#include "watch/PendingSnapshotTest.h"
#include "watch/WatchedFile.h"
#include "watch/WatchedFilePaths.h"
#include "watch/WatchedFiles.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <latch>
#include <map>
#include <random>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <vector>

namespace Velmora {
namespace {

using Counts = std::tuple<int64_t, int64_t, int64_t>; // fully, minimally, not

// Filled by recordChange, a plain function with no object to write to, so the list lives outside
// the fixture. SetUp empties it; otherwise paths from an earlier test would show up in the next
// comparison.
std::vector<FilePath> changedPaths;
void recordChange(const FilePath& path) {
    changedPaths.push_back(path);
}

// Answers pending for exactly the paths in its list, so a test can switch one path on and off
// between two updates. The whole path must match: listing a folder does not make the files below
// it pending.
class SetPending : public PendingSnapshotTest {
public:
    bool isPendingSnapshot(const FilePath& path) override {
        return std::count(paths.begin(), paths.end(), path) > 0;
    }
    std::vector<FilePath> paths;
};

// Random inserts, level changes and removals of runs over a few paths in a few folders.
class RandomSteps {
public:
    // Draws one of four actions per step: 0 and 1 insert, 2 changes a level, 3 removes. Inserting
    // is twice as likely as either of the others, so the set of runs tends to grow, and with no
    // runs left it is the only choice. The runs stay in files, so a second call carries on where
    // the first stopped.
    void run(int count) {
        // The nesting makes the counts overlap: a run of /a/b/c/w counts in /a/b/c, /a/b, /a, /
        // and the empty root path, while /r sits directly in /. The names x and y occur in more
        // than one folder, so the full path has to tell them apart.
        const std::vector<std::wstring> paths = {L"/a/x", L"/a/y",   L"/a/b/z", L"/a/b/c/w",
                                                 L"/q/x", L"/a/b/y", L"/r"};
        for (int step = 0; step < count; ++step) {
            int action = static_cast<int>(random() % 4);
            if (action <= 1 || files.empty()) {
                FilePath path(paths[random() % paths.size()]);
                std::vector<WatchedFile> live;
                WatchedFiles::getWatchedFilesForPath(path, live, WFT_LIVE, DBCV_NONE);
                // At most one live run per path; others are earlier runs or recovered.
                auto status = live.empty() && random() % 2
                                  ? WatchedFile::RS_LIVE
                                  : (random() % 2 ? WatchedFile::RS_RECOVERED : WatchedFile::RS_NON_LIVE);
                // The time goes up with each insertion, so no two runs share one and the latest
                // run of a path is never in doubt, which the recount relies on. Levels are drawn
                // from 0 to 3, so the one that is stored as 3 but counted as fully takes part.
                files.push_back(WatchedFile::insert(path, TimeStamp(time++),
                                                    static_cast<BackedUpLevel>(random() % 4), status));
            } else if (action == 2) {
                // The run picked may be an older one behind a live run of the same path. The
                // path's row must then stay as it is.
                files[random() % files.size()].setBackupStatus(static_cast<BackedUpLevel>(random() % 4));
            } else {
                size_t index = random() % files.size();
                std::vector<FilePath> local;
                files[index].remove(local);
                // The handle goes as well, or a later step could change or remove a run that is no
                // longer in the database.
                files.erase(files.begin() + static_cast<std::ptrdiff_t>(index));
            }
        }
    }

private:
    // A fixed seed, with the raw output reduced by %, gives the same steps each time, so a failure
    // can be repeated.
    std::mt19937 random{20261215};
    std::vector<WatchedFile> files;
    int64_t time = 1;
};

class DirectoryStatusTest : public ::testing::Test {
protected:
    void SetUp() override {
        changedPaths.clear();
        setFileChangedCallBack(recordChange);
    }
    void TearDown() override {
        setFileChangedCallBack(nullptr);
        // A test hands over a pointer to an object on its own stack, so the pointer must not stay
        // set for the next test.
        setPendingSnapshotTest(nullptr);
    }

    // Every folder row of a table: path -> (fully, minimally, not).
    std::map<std::string, Counts> folderRows(const std::string& table) {
        std::map<std::string, Counts> rows;
        Databases::DBSession session = db.database().getSession();
        Databases::ResultSet results =
            session.executeQuery("SELECT PATH, FULLY, MINIMALLY, _NOT FROM " + table);
        // An empty row marks the end of the results.
        for (Databases::Row row = results.nextRow(); !row.isEmpty(); row = results.nextRow())
            rows[row.getString(1)] = {row.getInt64(2), row.getInt64(3), row.getInt64(4)};
        return rows;
    }
    // Every path row of a table: path -> stored level, with 2 and 3 kept apart.
    std::map<std::string, int> pathRows(const std::string& table) {
        std::map<std::string, int> rows;
        Databases::DBSession session = db.database().getSession();
        Databases::ResultSet results = session.executeQuery("SELECT PATH, BACKUPSTATUS FROM " + table);
        for (Databases::Row row = results.nextRow(); !row.isEmpty(); row = results.nextRow())
            rows[row.getString(1)] = row.getInt(2);
        return rows;
    }

    // What the tables must hold, recounted from the watched files alone.
    void expectRecount(bool allFiles) {
        // Names the variant in a failure message, since the same lines check both.
        SCOPED_TRACE(allFiles ? "all files" : "not recovered");
        std::map<std::string, std::vector<std::tuple<int, int64_t, int>>> runs; // status, time, level
        Databases::DBSession session = db.database().getSession();
        {
            Databases::ResultSet results =
                session.executeQuery("SELECT FILE, RECOVEREDSTATUS, TIME, BACKUPSTATUS FROM WATCHEDFILES");
            for (Databases::Row row = results.nextRow(); !row.isEmpty(); row = results.nextRow())
                if (allFiles || row.getInt(2) != WatchedFile::RS_RECOVERED)
                    runs[row.getString(1)].emplace_back(row.getInt(2), row.getInt64(3), row.getInt(4));
        }
        std::map<std::string, int> expectedPaths;
        std::map<std::string, Counts> expectedFolders;
        for (const auto& [path, list] : runs) {
            // Picks the run that decides the path's level: a live one if there is one, else the
            // one with the latest time. With a live run at time 3 and a recovered one at time 5,
            // the live run is chosen although it is older.
            const std::tuple<int, int64_t, int>* chosen = nullptr;
            for (const auto& run : list)
                if (std::get<0>(run) == WatchedFile::RS_LIVE)
                    chosen = &run;
            if (!chosen)
                for (const auto& run : list)
                    if (!chosen || std::get<1>(run) > std::get<1>(*chosen))
                        chosen = &run;
            int level = std::get<2>(*chosen);
            expectedPaths[path] = level;
            FilePath folder = FilePath(path).getParentFolder();
            // Counts the path once in each folder above it. The empty root path is counted too,
            // which is why the test for it comes after the counting: /a/b/z adds to /a/b, /a, /
            // and the empty path. A new map entry starts with three zeros.
            while (true) {
                Counts& counts = expectedFolders[folder.toUTF8()];
                if (level >= 2)
                    ++std::get<0>(counts);
                else if (level == 1)
                    ++std::get<1>(counts);
                else
                    ++std::get<2>(counts);
                if (folder.empty())
                    break;
                folder = folder.getParentFolder();
            }
        }
        EXPECT_EQ(pathRows(allFiles ? "WATCHEDFILEPATHS_ALL" : "WATCHEDFILEPATHS"), expectedPaths);
        EXPECT_EQ(folderRows(allFiles ? "DIRECTORIES_ALL" : "DIRECTORIES"), expectedFolders);
        uint32_t notCount = 0, minimally = 0, fully = 0;
        DirectoryStatus::instance(allFiles)->getCounts(&notCount, &minimally, &fully);
        // With no watched files there is no root row to expect, and getCounts must still answer
        // with zeros.
        Counts root = expectedFolders.count("") ? expectedFolders[""] : Counts{0, 0, 0};
        EXPECT_EQ(Counts(fully, minimally, notCount), root);
    }

    Testing::FakeClock clock;
    Testing::WatchedFilesDatabase db;
};

TEST_F(DirectoryStatusTest, CountsClimbToTheRootOnAddLevelChangeAndRemove) {
    WatchedFile file =
        WatchedFile::insert(FilePath(L"/home/me/a.txt"), TimeStamp(1), BL_NOT, WatchedFile::RS_LIVE);
    const std::map<std::string, Counts> oneNot = {
        {"/home/me", {0, 0, 1}}, {"/home", {0, 0, 1}}, {"/", {0, 0, 1}}, {"", {0, 0, 1}}};
    EXPECT_EQ(folderRows("DIRECTORIES"), oneNot);
    EXPECT_EQ(folderRows("DIRECTORIES_ALL"), oneNot);
    // One insertion reports the path twice; it has changed the rows of both table variants.
    EXPECT_EQ(changedPaths,
              (std::vector<FilePath>{FilePath(L"/home/me/a.txt"), FilePath(L"/home/me/a.txt")}));

    file.setBackupStatus(BL_FULLY);
    EXPECT_EQ(folderRows("DIRECTORIES"),
              (std::map<std::string, Counts>{
                  {"/home/me", {1, 0, 0}}, {"/home", {1, 0, 0}}, {"/", {1, 0, 0}}, {"", {1, 0, 0}}}));
    DirectoryStatus::Status status;
    ASSERT_TRUE(DirectoryStatus::instance(false)->getDirectory(FilePath(L"/home"), status));
    EXPECT_EQ(status.level, BL_FULLY);
    EXPECT_EQ(status.fullyCount, 1u);
    uint32_t fully = 0;
    // Null is passed for the counts the caller does not want.
    DirectoryStatus::instance(false)->getCounts(nullptr, nullptr, &fully);
    EXPECT_EQ(fully, 1u);

    // Level 3 is stored as it is and counted as fully.
    file.setBackupStatus(BL_FULLY_PLUS);
    EXPECT_EQ(pathRows("WATCHEDFILEPATHS"), (std::map<std::string, int>{{"/home/me/a.txt", 3}}));
    // Going from level 2 to 3 keeps the file in the same count, so it must stay 1 and not become
    // 2.
    EXPECT_EQ(std::get<0>(folderRows("DIRECTORIES")["/home/me"]), 1);

    // The same level again runs nothing: no change reported.
    changedPaths.clear();
    file.setBackupStatus(BL_FULLY_PLUS);
    EXPECT_TRUE(changedPaths.empty());

    std::vector<FilePath> files;
    file.remove(files);
    // A folder whose last file goes must lose its row; a row of three zeros left behind would fail
    // here.
    EXPECT_TRUE(folderRows("DIRECTORIES").empty());
    EXPECT_TRUE(folderRows("DIRECTORIES_ALL").empty());
    EXPECT_TRUE(pathRows("WATCHEDFILEPATHS").empty());
    // The variable still holds 1 from above, so reading 0 shows that getCounts writes its result
    // even when the root row is gone.
    DirectoryStatus::instance(false)->getCounts(nullptr, nullptr, &fully);
    EXPECT_EQ(fully, 0u);
}

// The tables are checked after each 40 steps and not just at the end, so a wrong count is noticed
// near the steps that caused it. The rounds build on the same runs.
TEST_F(DirectoryStatusTest, ARandomSequenceMatchesABruteForceRecount) {
    RandomSteps steps;
    for (int round = 0; round < 4; ++round) {
        steps.run(40);
        expectRecount(false);
        expectRecount(true);
    }
    ASSERT_FALSE(HasFailure());
}

// A scan holds the folder counts of its transaction in memory: the rows it leaves, the root counts
// and what a reader on the same thread sees in between are those of writing through.
TEST_F(DirectoryStatusTest, ABatchLeavesTheRowsOfWritingThrough) {
    RandomSteps steps;
    for (int round = 0; round < 4; ++round) {
        {
            Databases::TransactionScope transaction = db.database().beginTransaction(false);
            DirectoryStatus::BatchScope batch;
            DirectoryStatus::BatchScope nested; // adds nothing: the outer one writes
            steps.run(20);
            // These reads happen while the batch is still open. A root row must be found exactly
            // when at least one file is counted, and its three numbers must agree with getCounts.
            uint32_t notCount = 0, minimally = 0, fully = 0;
            DirectoryStatus::instance(true)->getCounts(&notCount, &minimally, &fully);
            DirectoryStatus::Status root;
            ASSERT_EQ(DirectoryStatus::instance(true)->getDirectory(FilePath(), root),
                      notCount + minimally + fully > 0);
            EXPECT_EQ(std::make_tuple(root.fullyCount, root.minimallyCount, root.notCount),
                      std::make_tuple(fully, minimally, notCount));
            steps.run(20);
            // Rounds 0 and 2 flush before the transaction closes; rounds 1 and 3 close it without
            // a flush of their own. Both ways must leave the same rows for the recounts below,
            // which run after the scopes have ended.
            if (round % 2 == 0)
                batch.flush();
            transaction.close();
        }
        expectRecount(false);
        expectRecount(true);
    }
    ASSERT_FALSE(HasFailure());
}

// Unwinding out of a scan still commits the files written so far: their counts go with them.
TEST_F(DirectoryStatusTest, ABatchLeftByAnExceptionStillWritesItsCounts) {
    try {
        Databases::TransactionScope transaction = db.database().beginTransaction(false);
        // Declared after the transaction, so unwinding destroys the batch first and its counts can
        // still be written inside the transaction.
        DirectoryStatus::BatchScope batch;
        WatchedFile::insert(FilePath(L"/home/me/a.txt"), TimeStamp(1), BL_NOT, WatchedFile::RS_LIVE);
        WatchedFile::insert(FilePath(L"/home/b.txt"), TimeStamp(1), BL_FULLY, WatchedFile::RS_LIVE);
        // The counts are still held in memory at this point, which shows that the rows found after
        // the throw were written during unwinding.
        EXPECT_TRUE(folderRows("DIRECTORIES").empty());
        throw std::runtime_error("interrupted");
    } catch (std::runtime_error&) {
    }
    // a.txt is not backed up and b.txt is fully backed up, so /home/me holds just the first, while
    // /home and the folders above it hold one of each.
    EXPECT_EQ(folderRows("DIRECTORIES"),
              (std::map<std::string, Counts>{
                  {"/home/me", {0, 0, 1}}, {"/home", {1, 0, 1}}, {"/", {1, 0, 1}}, {"", {1, 0, 1}}}));
    expectRecount(true);
}

TEST_F(DirectoryStatusTest, RecoveredFilesCountOnlyInTheAllTables) {
    WatchedFile::insert(FilePath(L"/d/back"), TimeStamp(1), BL_MINIMALLY, WatchedFile::RS_RECOVERED);
    EXPECT_TRUE(pathRows("WATCHEDFILEPATHS").empty());
    EXPECT_EQ(pathRows("WATCHEDFILEPATHS_ALL"), (std::map<std::string, int>{{"/d/back", 1}}));

    // A live run wins over a later recovered one in the all-files table.
    WatchedFile::insert(FilePath(L"/d/both"), TimeStamp(5), BL_FULLY, WatchedFile::RS_RECOVERED);
    WatchedFile live = WatchedFile::insert(FilePath(L"/d/both"), TimeStamp(3), BL_NOT, WatchedFile::RS_LIVE);
    // The live run has level 0 at time 3 and the recovered one level 2 at time 5, so 0 means that
    // being live beats being later. The recounts below compare whole maps and so also tell a
    // stored 0 from a missing row.
    EXPECT_EQ(pathRows("WATCHEDFILEPATHS_ALL")["/d/both"], 0);
    EXPECT_EQ(pathRows("WATCHEDFILEPATHS")["/d/both"], 0);
    expectRecount(false);
    expectRecount(true);
}

TEST_F(DirectoryStatusTest, ChildListingsAndPathListings) {
    WatchedFile::insert(FilePath(L"/a/1"), TimeStamp(1), BL_NOT, WatchedFile::RS_LIVE);
    WatchedFile::insert(FilePath(L"/a/2"), TimeStamp(1), BL_FULLY, WatchedFile::RS_LIVE);
    WatchedFile::insert(FilePath(L"/a/s/3"), TimeStamp(1), BL_MINIMALLY, WatchedFile::RS_LIVE);
    WatchedFile::insert(FilePath(L"/b/4"), TimeStamp(1), BL_NOT, WatchedFile::RS_LIVE);
    DirectoryStatus* status = DirectoryStatus::instance(false);

    std::vector<DirectoryStatus::Status> top;
    // The empty path is the root above /, so its one child folder is / itself.
    status->getChildDirectoriesShallow(FilePath(), top);
    ASSERT_EQ(top.size(), 1u) << "the root row is not its own child";
    EXPECT_EQ(top[0].path, FilePath(L"/"));
    std::vector<DirectoryStatus::Status> children;
    status->getChildDirectoriesShallow(FilePath(L"/"), children);
    // Sorted so that the checks by index do not depend on the order of the rows.
    std::sort(children.begin(), children.end(), [](auto& x, auto& y) { return x.path < y.path; });
    ASSERT_EQ(children.size(), 2u);
    EXPECT_EQ(children[0].path, FilePath(L"/a"));
    EXPECT_EQ(std::make_tuple(children[0].notCount, children[0].minimallyCount, children[0].fullyCount),
              std::make_tuple(1u, 1u, 1u));
    // A folder takes the level of its worst file. /a has one file of each kind and so is not
    // backed up; /a/s has a single minimally backed up file and gets that level.
    EXPECT_EQ(children[0].level, BL_NOT);
    DirectoryStatus::Status sub;
    ASSERT_TRUE(status->getDirectory(FilePath(L"/a/s"), sub));
    EXPECT_EQ(sub.level, BL_MINIMALLY);
    EXPECT_FALSE(status->getDirectory(FilePath(L"/c"), sub));

    WatchedFilePaths* paths = WatchedFilePaths::instance(false);
    std::vector<FilePath> notBackedUp;
    // A limit of -1 means no limit, so both /a/1 and /b/4 come back; with a limit of 1 below, one
    // of them does.
    paths->getWatchedFilePaths(BL_NOT, notBackedUp, -1);
    EXPECT_EQ(notBackedUp.size(), 2u);
    std::vector<FilePath> limited;
    paths->getWatchedFilePaths(BL_NOT, limited, 1);
    EXPECT_EQ(limited.size(), 1u);
    std::map<FilePath, BackedUpLevel> inA;
    // Takes the files directly in the folder, so /a/s/3 is left out.
    paths->getWatchedFilePathsInDirShallow(FilePath(L"/a"), inA);
    EXPECT_EQ(
        inA, (std::map<FilePath, BackedUpLevel>{{FilePath(L"/a/1"), BL_NOT}, {FilePath(L"/a/2"), BL_FULLY}}));
    BackedUpLevel level = BL_NOT;
    EXPECT_TRUE(paths->getCachedBackedUpLevel(FilePath(L"/a/s/3"), level));
    EXPECT_EQ(level, BL_MINIMALLY);
    // /a/s has a folder row but is not a watched file, so there is no level to return.
    EXPECT_FALSE(paths->getCachedBackedUpLevel(FilePath(L"/a/s"), level));

    // Clearing the paths must clear the folder counts of the same variant too, or folders would go
    // on counting files that have no path row.
    paths->clearTable();
    EXPECT_TRUE(pathRows("WATCHEDFILEPATHS").empty());
    EXPECT_TRUE(folderRows("DIRECTORIES").empty());
    EXPECT_FALSE(folderRows("DIRECTORIES_ALL").empty()) << "the other variant is untouched";
}

TEST_F(DirectoryStatusTest, APendingPathShowsNotBackedUp) {
    SetPending pending;
    setPendingSnapshotTest(&pending);
    FilePath path(L"/p/file");
    // Inserted before the path is made pending, so the row starts at level 2 and the update has
    // something to change.
    WatchedFile::insert(path, TimeStamp(1), BL_FULLY, WatchedFile::RS_LIVE);
    WatchedFilePaths* paths = WatchedFilePaths::instance(false);
    pending.paths.push_back(path);
    // Works the level out again: while the path is pending, the stored 2 becomes 0 and the folder
    // count moves from fully to not. Once the list is empty, a second call brings both back, so
    // the watched file's own level must have survived.
    paths->updatePath(path, false, false, false);
    EXPECT_EQ(pathRows("WATCHEDFILEPATHS")[path.toUTF8()], 0);
    EXPECT_EQ(folderRows("DIRECTORIES")["/p"], Counts(0, 0, 1));
    pending.paths.clear();
    paths->updatePath(path, false, false, false);
    EXPECT_EQ(pathRows("WATCHEDFILEPATHS")[path.toUTF8()], 2);
    EXPECT_EQ(folderRows("DIRECTORIES")["/p"], Counts(1, 0, 0));
}

TEST_F(DirectoryStatusTest, InconsistentRequestsAndMissingRows) {
    WatchedFile file = WatchedFile::insert(FilePath(L"/x/f"), TimeStamp(1), BL_NOT, WatchedFile::RS_LIVE);
    WatchedFilePaths* paths = WatchedFilePaths::instance(false);
    // A path that has a watched file but no row must come from an addition.
    Databases::DBSession session = db.database().getSession();
    // Deletes the row with plain SQL, which leaves a watched file without a path row.
    session.executeQuery("DELETE FROM WATCHEDFILEPATHS");
    session.close();
    EXPECT_EQ(Testing::messageOfThrown<Exception>(
                  [&] { paths->updatePath(FilePath(L"/x/f"), false, false, true); }),
              "Assertion failed.");

    // Capturing starts before both calls below, so that what they log can be searched at the end.
    Testing::LogFileCapture log(2);
    DirectoryStatus* status = DirectoryStatus::instance(false);
    auto before = folderRows("DIRECTORIES");
    // Removing a path whose folder has no row raises no exception. It must also leave the rows of
    // / and the empty root alone, which still count /x/f.
    status->removeFile(FilePath(L"/nowhere/deep"), BL_NOT);
    EXPECT_EQ(folderRows("DIRECTORIES"), before);
    // changeLevel is stricter: with no row to change, it throws.
    EXPECT_EQ(Testing::messageOfThrown<Exception>([&] { status->changeLevel(FilePath(L"/nowhere"), 0, 1); }),
              "Expected to find item");
    auto messages = log.messages();
    EXPECT_NE(std::find(messages.begin(), messages.end(), "Expected to find item"), messages.end());
}

TEST_F(DirectoryStatusTest, TwoThreadsRacingForAnInstanceGetTheSameObject) {
    for (int round = 0; round < 5; ++round) {
        // Drops the instances of the previous round, so that the two threads race to create them
        // again.
        WatchedFilePaths::releaseInstances();
        // Holds each thread until both have arrived, which brings their instance() calls close
        // together.
        std::latch start(2);
        WatchedFilePaths* seen[2] = {nullptr, nullptr};
        DirectoryStatus* statuses[2] = {nullptr, nullptr};
        std::thread threads[2];
        for (int i = 0; i < 2; ++i)
            threads[i] = std::thread([&, i] {
                start.arrive_and_wait();
                // Each thread writes its own slot and the slots are read after join, so they need
                // no lock.
                seen[i] = WatchedFilePaths::instance(true);
                statuses[i] = DirectoryStatus::instance(true);
            });
        for (auto& thread : threads)
            thread.join();
        EXPECT_EQ(seen[0], seen[1]);
        EXPECT_EQ(statuses[0], statuses[1]);
        // The status object handed out on its own must be the very one that WatchedFilePaths uses.
        EXPECT_EQ(seen[0]->getDirectoryStatus(), statuses[0]);
        EXPECT_NE(WatchedFilePaths::instance(false), seen[0]);
    }
}

} // namespace
} // namespace Velmora
