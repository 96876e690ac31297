#include "RestoreTestSupport.h"
#include "archive/RunBackupStatusRefresh.h"
#include "locations/TemporarilyIgnoreLocation.h"
#include "platform/Exceptions.h"
#include "supernode/ActivityAndProgressCallback.h"
#include "watch/WatchedFiles.h"

#include <gtest/gtest.h>
#include <set>
#include <string>
#include <utility>

namespace Velmora {
namespace {

using Testing::FolderLocation;
using Testing::RestoreWorld;

class RecordingRefresh : public RunBackupStatusRefresh {
public:
    RecordingRefresh() { setRunBackupStatusRefresh(this); }
    ~RecordingRefresh() override { setRunBackupStatusRefresh(nullptr); }
    void refreshBackupStatusForRunList(const std::vector<Chunk>& chunks) override {
        removed.insert(removed.end(), chunks.begin(), chunks.end());
    }
    void rescanAfterInterruptedRefresh() override { ++rescans; }
    void refreshBackupStatusForRuns(const std::set<WatchedFileRun>& given, ProgressCallback*) override {
        if (interruptRefresh)
            throw ThreadInterruptedException();
        runs.insert(given.begin(), given.end());
    }
    std::set<WatchedFileRun> runs;
    std::vector<Chunk> removed;
    int rescans = 0;
    bool interruptRefresh = false;
};

class RecordingProgress : public ActivityAndProgressCallback {
public:
    void activity(ActivityType type) override { activities.emplace_back(type, ""); }
    void activityWithItem(ActivityType type, const std::string& item) override {
        activities.emplace_back(type, item);
    }
    void progress(const ActivityProgress&) override {}
    void progressUnknown() override {}
    std::vector<std::pair<ActivityType, std::string>> activities;
};

// Two versions of a file, archived and chunked; the records of the run can then be forgotten.
class ChunkListTest : public testing::Test {
protected:
    void SetUp() override {
        if (!world.haveTool())
            GTEST_SKIP() << "xdelta3 or the wrapper is missing";
        WatchedFile file = world.watch("plan.txt");
        path = file.getFile();
        run = file.getWatchedFileRun();
        for (int v = 0; v < 2; ++v)
            world.archive(file, Testing::versionText(v));
        for (uint32_t v = 0; v < 2; ++v)
            for (const Chunk& chunk : world.chunksOf(file, v))
                live.push_back(chunk);
        for (const Chunk& chunk : live)
            bytes += chunk.chunkSize;
        world.archiver.setBackupIgnoredLocations(&collectionIgnored);
    }
    void TearDown() override { world.archiver.setBackupIgnoredLocations(nullptr); }
    void forgetTheFile() {
        WatchedFile file;
        ASSERT_TRUE(WatchedFiles::getWatchedFileForRun(run, file, DBCV_NONE));
        std::vector<FilePath> stored;
        file.remove(stored);
        for (const FilePath& data : stored)
            tryDeleteFile(data);
    }
    std::vector<Chunk> allNew() { return live; }
    size_t watchedFiles() {
        return static_cast<size_t>(world.db.number("SELECT COUNT(*) FROM WATCHEDFILES"));
    }

    RestoreWorld world;
    RecordingRefresh refresh;
    TemporarilyIgnoreLocation collectionIgnored;
    FilePath path;
    WatchedFileRun run;
    std::vector<Chunk> live;
    uint64_t bytes = 0;
};

TEST_F(ChunkListTest, AListOfKnownVersionsWritesNoRecordsButRefreshesTheirStatus) {
    FolderLocation disk("disk_one");
    std::vector<Chunk> fresh = allNew();
    std::vector<Chunk> removed;
    world.archiver.receiveFullChunkList(live, fresh, removed, disk, nullptr);
    EXPECT_TRUE(live.empty());
    EXPECT_TRUE(fresh.empty());
    EXPECT_EQ(world.quarantineRows(), 0u);
    EXPECT_EQ(watchedFiles(), 1u);
    EXPECT_EQ(refresh.runs, std::set<WatchedFileRun>{run});
    // A disk location's chunks are not the buddies' count.
    EXPECT_EQ(world.archiver.getAmountOfMyDataStoredRemotely(), 0u);
}

TEST_F(ChunkListTest, ANewInstallationLearnsTheFileAndItsVersionsFromABuddysList) {
    forgetTheFile();
    FolderLocation buddy("buddy_one", BACKUP_LOCATION_BUDDY);
    std::vector<Chunk> fresh = allNew();
    RecordingProgress progress;
    std::vector<Chunk> removed;
    world.archiver.receiveFullChunkList(live, fresh, removed, buddy, &progress);

    WatchedFile file;
    ASSERT_TRUE(WatchedFiles::getWatchedFileForRun(run, file, DBCV_COLUMNS));
    EXPECT_EQ(file.getFile(), path);
    EXPECT_EQ(file.getRecoveredStatus(), WatchedFile::RS_RECOVERED);
    ASSERT_EQ(file.getVersionCount(), 2u);
    for (uint32_t v = 0; v < 2; ++v)
        EXPECT_TRUE(file.getVersion(v).getFileData().empty());
    // A claim is not a proof: nothing is held here until a restore has fetched and checked it.
    EXPECT_EQ(world.quarantineRows(), 0u);
    EXPECT_EQ(world.archiver.getAmountOfMyDataStoredRemotely(), bytes);
    ASSERT_GE(progress.activities.size(), 2u);
    EXPECT_EQ(progress.activities.front(),
              std::make_pair(ActivityType::REBUILDING_FILE_LIST_STEP_1, std::string("Location buddy_one")));
    EXPECT_EQ(progress.activities.back(),
              std::make_pair(ActivityType::REBUILDING_FILE_LIST_STEP_2, std::string("Location buddy_one")));

    // The same list again changes no record.
    for (uint32_t v = 0; v < 2; ++v)
        for (const Chunk& chunk : world.chunksOf(file, v))
            live.push_back(chunk);
    fresh = allNew();
    world.archiver.receiveFullChunkList(live, fresh, removed, buddy, nullptr);
    EXPECT_EQ(watchedFiles(), 1u);
    EXPECT_EQ(file.getVersionCount(), 2u);
}

// A stop that interrupts a new installation's list once the location's records are written: that
// location's next list brings nothing new, so the versions recorded would stay "backed up nowhere"
// without the full rescan it asks for. A list handled whole asks for none.
struct InterruptedListCase {
    const char* where;
    bool atStepTwo;    // between the records and the refresh
    bool inTheRefresh; // the refresh itself
    int rescans;
};

class InterruptedChunkListTest : public ChunkListTest,
                                 public testing::WithParamInterface<InterruptedListCase> {};

TEST_P(InterruptedChunkListTest, AListInterruptedOnceItsRecordsAreWrittenAsksForTheFullRescan) {
    struct InterruptAtStepTwo : RecordingProgress {
        void activityWithItem(ActivityType type, const std::string& item) override {
            RecordingProgress::activityWithItem(type, item);
            if (interrupting && type == ActivityType::REBUILDING_FILE_LIST_STEP_2)
                throw ThreadInterruptedException();
        }
        bool interrupting = false;
    } progress;
    const InterruptedListCase& c = GetParam();
    progress.interrupting = c.atStepTwo;
    refresh.interruptRefresh = c.inTheRefresh;
    forgetTheFile();
    FolderLocation buddy("buddy_one", BACKUP_LOCATION_BUDDY);
    std::vector<Chunk> fresh = allNew();
    std::vector<Chunk> removed;
    if (c.rescans)
        EXPECT_THROW(world.archiver.receiveFullChunkList(live, fresh, removed, buddy, &progress),
                     ThreadInterruptedException);
    else
        world.archiver.receiveFullChunkList(live, fresh, removed, buddy, &progress);
    WatchedFile file;
    ASSERT_TRUE(WatchedFiles::getWatchedFileForRun(run, file, DBCV_COLUMNS));
    EXPECT_EQ(file.getVersionCount(), 2u);
    EXPECT_EQ(refresh.rescans, c.rescans);
}

INSTANTIATE_TEST_SUITE_P(Where, InterruptedChunkListTest,
                         testing::Values(InterruptedListCase{"AfterTheRecords", true, false, 1},
                                         InterruptedListCase{"InTheRefresh", false, true, 1},
                                         InterruptedListCase{"Nowhere", false, false, 0}),
                         [](const testing::TestParamInfo<InterruptedListCase>& info) {
                             return std::string(info.param.where);
                         });

TEST_F(ChunkListTest, AVersionWithoutItsPredecessorKeepsItsPlaceholders) {
    forgetTheFile();
    FolderLocation disk("disk_one");
    std::vector<Chunk> fresh;
    for (const Chunk& chunk : live)
        if (chunk.id.version == 1)
            fresh.push_back(chunk);
    std::vector<Chunk> removed;
    world.archiver.receiveFullChunkList(live, fresh, removed, disk, nullptr);
    WatchedFile file;
    ASSERT_TRUE(WatchedFiles::getWatchedFileForRun(run, file, DBCV_NONE));
    EXPECT_EQ(file.getVersionCount(), 0u);
    EXPECT_GT(world.quarantineRows(), 0u);
}

TEST_F(ChunkListTest, RemovedChunksLowerTheBuddyCountAndLetEveryLocationBeConsideredAgain) {
    FolderLocation buddy("buddy_one", BACKUP_LOCATION_BUDDY);
    FolderLocation disk("disk_one");
    world.archiver.addAmountOfMyDataStoredRemotely(bytes + 10);
    collectionIgnored.ignore(&disk);
    std::vector<Chunk> none, fresh, removed = live;
    world.archiver.receiveFullChunkList(none, fresh, removed, disk, nullptr);
    EXPECT_EQ(world.archiver.getAmountOfMyDataStoredRemotely(), bytes + 10);
    EXPECT_FALSE(collectionIgnored.isIgnored(&disk));
    EXPECT_EQ(refresh.removed, live);
    EXPECT_TRUE(removed.empty());

    collectionIgnored.ignore(&disk);
    removed = live;
    world.archiver.receiveFullChunkList(none, fresh, removed, buddy, nullptr);
    EXPECT_EQ(world.archiver.getAmountOfMyDataStoredRemotely(), 10u);
    EXPECT_FALSE(collectionIgnored.isIgnored(&disk));

    // A list without removals leaves the ignored locations alone.
    collectionIgnored.ignore(&disk);
    world.archiver.receiveFullChunkList(none, fresh, removed, buddy, nullptr);
    EXPECT_TRUE(collectionIgnored.isIgnored(&disk));
}

} // namespace
} // namespace Velmora
