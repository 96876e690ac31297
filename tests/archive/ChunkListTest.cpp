#include "RestoreTestSupport.h"
#include "archive/QuarantineReleaser.h"
#include "archive/RunBackupStatusRefresh.h"
#include "database/Database.h"
#include "database/MainDatabase.h"
#include "locations/TemporarilyIgnoreLocation.h"
#include "platform/Constants.h"
#include "platform/Exceptions.h"
#include "runtime/FileChangedCallback.h"
#include "streams/crypto/Base64.h"
#include "supernode/ActivityAndProgressCallback.h"
#include "watch/DirectoryStatus.h"
#include "watch/WatchedFiles.h"
#include "watch/WatchedVersionStore.h"

#include <array>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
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
// Forgets a file as a new computer has never known it: its records go, and its stored files.
void forget(const WatchedFileRun& run) {
    WatchedFile file;
    ASSERT_TRUE(WatchedFiles::getWatchedFileForRun(run, file, DBCV_NONE));
    std::vector<FilePath> stored;
    file.remove(stored);
    for (const FilePath& data : stored)
        tryDeleteFile(data);
}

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
    void forgetTheFile() { forget(run); }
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

// A tree of several folders, files with one to three versions and a file the list leaves known:
// the rows of every folder's counts and of every path's level must be those of the tree before its
// files were forgotten, however the pass writes them.
class LearntTreeTest : public ChunkListTest {
protected:
    void SetUp() override {
        ChunkListTest::SetUp();
        if (IsSkipped())
            return;
        for (const char* folder : {"src/net/ipv4", "src/fs", "docs"})
            std::filesystem::create_directories(world.folders.dir.path() / "home" / folder);
        const std::vector<std::pair<std::string, int>> tree{
            {"src/net/ipv4/tcp.c", 3}, {"src/net/ipv4/udp.c", 1}, {"src/net/core.c", 2},
            {"src/fs/inode.c", 1},     {"docs/readme.txt", 2},    {"top.txt", 1}};
        for (const auto& [name, versions] : tree) {
            WatchedFile file = world.watch(name);
            for (int v = 0; v < versions; ++v)
                world.archive(file, Testing::versionText(v) + name);
            runs.push_back(file.getWatchedFileRun());
            for (uint32_t v = 0; v < static_cast<uint32_t>(versions); ++v)
                for (const Chunk& chunk : world.chunksOf(file, v))
                    live.push_back(chunk);
        }
        runs.push_back(run);
        // Known here, and not in the list: its rows stay as they are.
        std::filesystem::create_directories(world.folders.dir.path() / "home/src/fs");
        world.watch("src/fs/kept.c");
        before = tables();
    }
    void TearDown() override {
        setFileChangedCallBack(savedCallback);
        ChunkListTest::TearDown();
    }
    void forgetTheTree() {
        for (const WatchedFileRun& each : runs)
            forget(each);
    }
    void learn(FolderLocation& buddy) {
        std::vector<Chunk> list = live, fresh = live, removed;
        world.archiver.receiveFullChunkList(list, fresh, removed, buddy, nullptr);
    }
    std::vector<std::string> folderRows() {
        return world.db.column(
            "SELECT PATH || '|' || PARENTDIR || '|' || FULLY || '|' || MINIMALLY || '|' || "
            "_NOT FROM DIRECTORIES_ALL ORDER BY PATH");
    }
    std::vector<std::string> tables() {
        std::vector<std::string> rows = folderRows();
        for (const std::string& row :
             world.db.column("SELECT PATH || '|' || BACKUPSTATUS || '|' || PARENTDIR "
                             "FROM WATCHEDFILEPATHS_ALL ORDER BY PATH"))
            rows.push_back("path " + row);
        return rows;
    }
    // The folders' counts made again from the paths' rows, file by file up to the root.
    std::vector<std::string> recountedFolderRows() {
        std::map<std::string, std::array<int64_t, 3>> counts;
        const std::vector<std::string> paths = world.db.column("SELECT PATH FROM WATCHEDFILEPATHS_ALL");
        const std::vector<std::string> levels =
            world.db.column("SELECT BACKUPSTATUS FROM WATCHEDFILEPATHS_ALL");
        for (size_t i = 0; i < paths.size(); ++i) {
            const int level = std::stoi(levels[i]);
            const size_t slot = level == BL_NOT ? 2 : level == BL_MINIMALLY ? 1 : 0;
            for (FilePath folder = FilePath(paths[i]).getParentFolder();; folder = folder.getParentFolder()) {
                ++counts[folder.toUTF8()][slot];
                if (folder.empty())
                    break;
            }
        }
        std::vector<std::string> rows;
        for (const auto& [folder, each] : counts)
            rows.push_back(folder + "|" + FilePath(folder).getParentFolder().toUTF8() + "|" +
                           std::to_string(each[0]) + "|" + std::to_string(each[1]) + "|" +
                           std::to_string(each[2]));
        return rows;
    }
    size_t recovered() {
        return static_cast<size_t>(
            world.db.number("SELECT COUNT(*) FROM WATCHEDFILES WHERE RECOVEREDSTATUS = 2"));
    }

    std::vector<WatchedFileRun> runs;
    std::vector<std::string> before;
    FileChangedCallBack savedCallback = getFileChangedCallBack();
};

TEST_F(LearntTreeTest, TheLearntTreeHasTheFolderCountsAndPathLevelsItHadWhenKnown) {
    ASSERT_EQ(folderRows(), recountedFolderRows());
    forgetTheTree();
    ASSERT_NE(tables(), before);
    FolderLocation buddy("buddy_one", BACKUP_LOCATION_BUDDY);
    learn(buddy);
    EXPECT_EQ(recovered(), runs.size());
    EXPECT_EQ(tables(), before);
    uint32_t notBackedUp = 0;
    DirectoryStatus::instance(true)->getCounts(&notBackedUp, nullptr, nullptr);
    EXPECT_EQ(notBackedUp, runs.size() + 1);
}

// A pass stopped after some of the files: what it committed is whole, the folders counting the
// files recorded and no others, and the next list learns the rest.
TEST_F(LearntTreeTest, APassInterruptedMidwayCommitsWholeFolderCountsAndTheNextListLearnsTheRest) {
    forgetTheTree();
    static int changes;
    changes = 0;
    setFileChangedCallBack([](const FilePath&) {
        if (++changes == 5)
            throw ThreadInterruptedException();
    });
    FolderLocation buddy("buddy_one", BACKUP_LOCATION_BUDDY);
    EXPECT_THROW(learn(buddy), ThreadInterruptedException);
    setFileChangedCallBack(savedCallback);
    EXPECT_GT(recovered(), 0u);
    EXPECT_LT(recovered(), runs.size());
    EXPECT_EQ(folderRows(), recountedFolderRows());
    learn(buddy);
    EXPECT_EQ(recovered(), runs.size());
    EXPECT_EQ(tables(), before);
}

// The records a list teaches are those the files had, whether the pass reads the quarantine at once
// or run by run (more rows than it keeps in memory, the rest of them of a run whose path is no path
// of this user's): every run's path and times, every version's number, time, sizes, checks, mode
// and attributes. A run still known with its first version gets the second after it, a path known
// by another run gets a run of its own, and a version whose chunks were fetched before the list came
// keeps them for its rebuild while every claim is discarded.
class LearntRecordsTest : public LearntTreeTest, public testing::WithParamInterface<bool> {
protected:
    std::vector<std::string> records() {
        std::vector<std::string> rows = world.db.column(
            "SELECT FILE || '|' || TIME || '|' || ENCRYPTEDPATH || '|' || VERSIONS FROM WATCHEDFILES "
            "ORDER BY FILE, TIME");
        for (const std::string& row : world.db.column(
                 "SELECT WF_FILE || '|' || WF_TIME || '|' || VERSION || '|' || TIME || '|' || "
                 "ORIGINALSIZE || '|' || _CHECK || '|' || CHECKDELTA || '|' || FILEDATASIZE || "
                 "'|' || MODE || '|' || ATTRIBUTES FROM VERSIONS ORDER BY WF_FILE, WF_TIME, VERSION"))
            rows.push_back("version " + row);
        return rows;
    }
    // Placeholders of a run whose path does not decrypt: never released, never recorded.
    static void fillWithUndecryptableRun(uint32_t rows) {
        const WatchedVersionID id(
            WatchedFileRun(UniqueID("me"),
                           FilePathEncrypted(Cryptography::base64Encode(std::string(20, 'x'))), TimeStamp(5)),
            0, TimeStamp(6), 1, Velmora::bytes("\x01\x02"), Velmora::bytes("\x03\x04"),
            uint64_t(rows) * CHUNK_SIZE);
        const WatchedVersionStore store(QUARANTINE_TABLE_NAME);
        Databases::TransactionScope transaction = Databases::getMainDatabase().beginTransaction(true);
        const ActualFile placeholder;
        for (uint32_t i = 0; i < rows; ++i)
            store.putChunk(Chunk(id, i, rows, CHUNK_SIZE), &placeholder);
        transaction.close();
    }
    bool quarantinedWithFile(const Chunk& chunk) {
        ActualFile actual;
        return world.archiver.getQuarantineStore().findChunk(chunk, &actual) && !actual.path.empty() &&
               Platform::doesFileExist(actual.path);
    }
};

TEST_P(LearntRecordsTest, TheRecordsLearntAreThoseTheFilesHad) {
    const bool fromTheTable = GetParam();
    WatchedFile::insert(Testing::pathOf(world.folders.dir.path() / "home/docs/readme.txt"), TimeStamp(7),
                        BL_NOT, WatchedFile::RS_NON_LIVE);
    const std::vector<std::string> known = records();
    const std::vector<std::string> knownTables = tables();

    WatchedFile fetchedFile;
    ASSERT_TRUE(WatchedFiles::getWatchedFileForRun(runs.front(), fetchedFile, DBCV_NONE));
    const std::vector<Chunk> fetched = world.chunksOf(fetchedFile, 1);
    const std::map<uint32_t, FilePath> fetchedFiles = world.chunkFilesOf(fetchedFile, 1);
    for (const WatchedFileRun& each : runs)
        if (!(each == run))
            forget(each);
    WatchedFile plan;
    ASSERT_TRUE(WatchedFiles::getWatchedFileForRun(run, plan, DBCV_NONE));
    tryDeleteFile(plan.getVersion(1).remove());
    plan.setVersionCount(1);
    for (const Chunk& chunk : fetched) {
        const FilePath copy = world.locationFile();
        Platform::copyFile(fetchedFiles.at(chunk.chunk), copy, true);
        world.archiver.putChunkInQuarantine(chunk, copy);
    }
    const uint32_t filler = fromTheTable ? QuarantineReleaser::IN_MEMORY_ROW_LIMIT : 0;
    if (fromTheTable)
        fillWithUndecryptableRun(filler);
    ASSERT_NE(records(), known);

    FolderLocation buddy("buddy_one", BACKUP_LOCATION_BUDDY);
    learn(buddy);
    EXPECT_EQ(records(), known);
    EXPECT_EQ(tables(), knownTables);
    EXPECT_EQ(recovered(), runs.size() - 1);
    EXPECT_EQ(world.quarantineRows(), fetched.size() + filler);
    for (const Chunk& chunk : fetched)
        EXPECT_TRUE(quarantinedWithFile(chunk)) << chunk.toString();
}

INSTANTIATE_TEST_SUITE_P(Read, LearntRecordsTest, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "FromTheTable" : "FromMemory");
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
