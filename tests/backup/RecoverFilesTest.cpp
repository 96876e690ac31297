// The restore engine on the real archive with the real xdelta3: which version a point in time
// picks, where each file is written (and what is refused), versions from the local archive against
// versions that must come back from a location, a download that completes while the engine
// waits, cancelling, the pause of backup and snapshot work, and a restore from a real disk
// location, into a folder and in place.

#include "backup/RecoverFiles.h"

#include "archive/PartialRestoreFiles.h"
#include "archive/RestoreTestSupport.h"
#include "backup/UserInterface.h"
#include "locations/ChunkBackupLevels.h"
#include "locations/ChunkBackupList.h"
#include "locations/FileSystemLocation.h"
#include "locations/LocationBackupChunksChooser.h"
#include "platform/FileOperations.h"
#include "runtime/WorkManager.h"
#include "support/ChildProcess.h"
#include "support/Eventually.h"
#include "support/ExpectException.h"
#include "support/LogCapture.h"
#include "support/ReachableBuild.h"
#include "support/TempDir.h"
#include "watch/VersionArchiving.h"
#include "watch/VersionRebuildRequests.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <grp.h>
#include <gtest/gtest.h>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <thread>

namespace Velmora {
namespace {

using Testing::eventually;
using Testing::NoRebuilds;
using Testing::OneLocationLevels;
using Testing::pathOf;
using Testing::RestoreWorld;

// The time the fixture gives version n of a file (its modification time when archived).
TimeStamp versionTime(uint32_t n) {
    return TimeStamp(130000000000000000LL + n * 10000000LL);
}
const TimeStamp NO_DATE(std::numeric_limits<int64_t>::max());
// A restore whose download never completes polls until cancelled: a broken build cancels after
// this many passes (at least a minute) instead of hanging.
constexpr int SAFETY_PASSES = 600;

// Records what the engine reports; cancels (as the busy dialog's Cancel does) once it has started
// the given number of waiting passes.
class RecordingProgress : public ActivityAndProgressCallback {
public:
    void activity(ActivityType type) override {
        std::lock_guard<std::mutex> lock(mutex);
        activities.push_back(static_cast<int>(type));
        if (type == ActivityType::RESTORING_FILES_TO_FOLDER && ++passes == cancelAtPass)
            THROW_EXCEPTION(ThreadInterruptedException());
    }
    void activityWithItem(ActivityType type, const std::string& item) override {
        std::lock_guard<std::mutex> lock(mutex);
        activities.push_back(static_cast<int>(type));
        items.push_back(item);
        if (static_cast<int>(items.size()) == cancelAtItem)
            THROW_EXCEPTION(ThreadInterruptedException());
    }
    void progress(const ActivityProgress& report) override {
        std::lock_guard<std::mutex> lock(mutex);
        if (report.bytesPerSecond > 0)
            rates.push_back(report.bytesPerSecond);
    }
    void progressUnknown() override {}

    int passCount() {
        std::lock_guard<std::mutex> lock(mutex);
        return passes;
    }
    bool saw(ActivityType type) {
        std::lock_guard<std::mutex> lock(mutex);
        return std::find(activities.begin(), activities.end(), static_cast<int>(type)) != activities.end();
    }

    std::mutex mutex;
    std::vector<int> activities;
    std::vector<std::string> items;
    std::vector<int64_t> rates;
    int passes = 0;
    int cancelAtPass = -1;
    int cancelAtItem = -1; // cancels when told of the item with this number, from 1
};

// Records as RecordingProgress does, and looks (at the disk, say) at every progress report.
struct LookingProgress : RecordingProgress {
    std::function<void(uint64_t)> look; // given the count of files done
    void progress(const ActivityProgress& report) override {
        RecordingProgress::progress(report);
        if (look)
            look(report.done);
    }
};

std::string read(const std::filesystem::path& file) {
    return Testing::TempDir::read(file);
}

class RecoverFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!world.haveTool())
            GTEST_SKIP() << "xdelta3 or the wrapper is missing";
    }

    RecoverFiles::Services services() {
        return RecoverFiles::Services{&manager, &world.archiver, &ui, &backupGroups};
    }
    std::filesystem::path home(const std::string& name) const {
        return world.folders.dir.path() / "home" / name;
    }
    std::filesystem::path dir(const std::string& name) const { return world.folders.dir.path() / name; }
    FilePath path(const std::string& name) const { return pathOf(home(name)); }

    // A file with the given versions, all in the local archive.
    WatchedFile withVersions(const std::string& name, const std::vector<std::string>& contents) {
        WatchedFile file = world.watch(name);
        for (const std::string& content : contents)
            world.archive(file, content);
        return file;
    }
    // Archives the content as the file's next version as the snapshotter does, keeping the folders
    // from the file's own up to the folder given.
    Version archiveKeepingFolders(WatchedFile& file, const std::string& content, const FilePath& upTo) {
        const uint32_t n = file.getVersionCount();
        std::ofstream(file.getFile().toUTF8(), std::ios::binary | std::ios::trunc) << content;
        Platform::setFileModifiedTime(file.getFile(), versionTime(n));
        std::unique_ptr<PreparedVersion> prepared = world.archiver.prepareVersion(file, n);
        prepared->keptFoldersUpTo = upTo;
        world.archiver.encodeVersion(*prepared, nullptr);
        const Version version = world.archiver.recordVersion(*prepared);
        file = prepared->getPreparedFile();
        return version;
    }
    int pauses(const std::string& group) const { return manager.getPauseCount(group); }
    // Every chunk of the file's version with its chunk file, cut from the local copy: so before
    // that copy goes.
    std::vector<std::pair<Chunk, FilePath>> cutChunks(const WatchedFile& file, uint32_t version) {
        const std::map<uint32_t, FilePath> chunkFiles = world.chunkFilesOf(file, version);
        std::vector<std::pair<Chunk, FilePath>> chunks;
        for (const Chunk& chunk : world.chunksOf(file, version))
            chunks.emplace_back(chunk, chunkFiles.at(chunk.chunk));
        return chunks;
    }
    static void hold(Testing::FolderLocation& location,
                     const std::vector<std::pair<Chunk, FilePath>>& chunks) {
        for (const auto& [chunk, chunkFile] : chunks)
            location.hold(chunk, chunkFile);
    }

    // A file with one version, which only the location holds: its local copy is gone.
    WatchedFile heldOnlyBy(Testing::FolderLocation& location, const std::string& name,
                           const std::string& content) {
        WatchedFile file = withVersions(name, {content});
        hold(location, cutChunks(file, 0));
        file.getVersion(0).deleteLocalCache();
        file.setBackupStatus(BL_FULLY);
        return file;
    }
    // Runs the restore on an engine thread of its own while one download pass, once the engine
    // waits, fetches what it asked for.
    std::vector<RecoveredFilesProblem> runFetchingOnce(RecoverFiles& restore, RecordingProgress& progress) {
        std::vector<RecoveredFilesProblem> problems;
        std::thread engine([&] { problems = restore.run(&progress); });
        EXPECT_TRUE(eventually([&] { return progress.passCount() >= 1; }));
        world.archiver._downloadPendingChunks();
        engine.join();
        return problems;
    }

    RestoreWorld world;
    WorkManager manager{nullptr, 10};
    std::vector<std::string> backupGroups{"BU_W_1", "BU_L_1", "BU_D_1"};
    UserInterface ui;
    Testing::LocationMap locations;
};

TEST_F(RecoverFilesTest, APointInTimeTakesTheLastVersionStrictlyBeforeIt) {
    const WatchedFile file = withVersions("a.txt", {"zero", "one", "two"});
    struct Case {
        TimeStamp point;
        int expected; // -1: the file is not restored
    };
    const Case cases[] = {
        {versionTime(0), -1}, // a version at the point is not before it
        {TimeStamp(versionTime(0).getTicks() + 1), 0},
        {versionTime(1), 0},
        {TimeStamp(versionTime(2).getTicks() - 1), 1},
        {NO_DATE, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.point.getTicks());
        RecoverFiles restore({path("a.txt")}, {}, FilePath(), pathOf(dir("out")), c.point, nullptr,
                             services());
        ASSERT_TRUE(restore.getDownloadItems().empty());
        if (c.expected < 0) {
            EXPECT_TRUE(restore.getLocalItems().empty());
            EXPECT_TRUE(restore.run(nullptr).empty());
            continue;
        }
        ASSERT_EQ(restore.getLocalItems().size(), 1u);
        EXPECT_EQ(restore.getLocalItems()[0].version, static_cast<uint32_t>(c.expected));
    }
}

TEST_F(RecoverFilesTest, OfTwoRunsOfOnePathTheLaterVersionWinsAndATieGoesToTheFirstRun) {
    const WatchedFile first = withVersions("a.txt", {"first run"});
    // A second run of the same path, with versions of its own at the same times as the first's.
    WatchedFile second =
        WatchedFile::insert(path("a.txt"), TimeStamp(5000), BL_NOT, WatchedFile::RS_NON_LIVE);
    world.archive(second, "second run, zero");
    {
        RecoverFiles tie({path("a.txt")}, {}, FilePath(), pathOf(dir("out")), NO_DATE, nullptr, services());
        ASSERT_EQ(tie.getLocalItems().size(), 1u);
        EXPECT_EQ(tie.getLocalItems()[0].file.getTimeStamp().getTicks(), first.getTimeStamp().getTicks());
    }
    world.archive(second, "second run, one");
    RecoverFiles later({}, {pathOf(dir("home"))}, FilePath(), pathOf(dir("out")), NO_DATE, nullptr,
                       services());
    ASSERT_EQ(later.getLocalItems().size(), 1u);
    EXPECT_EQ(later.getLocalItems()[0].file.getTimeStamp().getTicks(), 5000);
    EXPECT_EQ(later.getLocalItems()[0].version, 1u);
    EXPECT_TRUE(later.run(nullptr).empty());
    EXPECT_EQ(read(dir("out") / pathOf(home("a.txt")).toUTF8().substr(1)), "second run, one");
}

TEST_F(RecoverFilesTest, TargetsLieBelowTheFolderAndUnsafePathsAreRefusedWithNothingWritten) {
    std::filesystem::create_directories(home("sub"));
    struct Case {
        const char* name;     // below home
        const char* root;     // below the test folder; empty: none
        const char* target;   // below the test folder; empty: in place
        const char* expected; // the target below the test folder, or "refused"
    };
    const Case cases[] = {
        {"plain.txt", "", "out", "out/<abs>"},
        {"plain.txt", "home", "out", "out/plain.txt"},
        {"sub/deep.txt", "home", "out", "out/sub/deep.txt"},
        {"plain.txt", "", "", "home/plain.txt"},
        {"sub/../../victim.txt", "home/sub", "a/b/out", "refused"}, // would be a/victim.txt
        {"sub/../../victim.txt", "", "", "refused"},
        {"./dot.txt", "home", "out", "refused"},
        {"sub//empty.txt", "home", "out", "refused"}, // an empty component
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " root '" + c.root + "' target '" + c.target + "'");
        std::filesystem::remove_all(dir("out"));
        std::filesystem::remove_all(dir("a"));
        const std::string name = c.name;
        WatchedFile file = withVersions(name, {"version of " + name});
        // The file changes after its backup: a restore in place puts the version back.
        std::ofstream(file.getFile().toUTF8(), std::ios::trunc) << "changed";
        const FilePath root = *c.root ? pathOf(dir(c.root)) : FilePath();
        const FilePath target = *c.target ? pathOf(dir(c.target)) : FilePath();
        RecoverFiles restore({file.getFile()}, {}, root, target, NO_DATE, nullptr, services());
        EXPECT_EQ(restore.isRestoreInPlace(), !*c.target);
        const std::vector<RecoveredFilesProblem> problems = restore.run(nullptr);
        if (std::string(c.expected) == "refused") {
            ASSERT_EQ(problems.size(), 1u);
            EXPECT_EQ(problems[0].problem, 0u);
            EXPECT_EQ(problems[0].file.getFile(), file.getFile());
            EXPECT_FALSE(std::filesystem::exists(dir("a/victim.txt")));
            EXPECT_EQ(read(file.getFile().toUTF8()), "changed");
            if (*c.target) {
                EXPECT_TRUE(std::filesystem::is_empty(dir(c.target)));
            }
        } else {
            std::string expected = c.expected;
            if (expected == "out/<abs>")
                expected = "out" + file.getFile().toUTF8();
            EXPECT_TRUE(problems.empty());
            EXPECT_EQ(read(dir(expected)), "version of " + name);
        }
        std::vector<FilePath> unused;
        file.remove(unused);
    }
}

TEST_F(RecoverFilesTest, AFileOutsideTheSourceRootFailsTheConstructionAndReleasesThePause) {
    withVersions("a.txt", {"a"});
    std::filesystem::create_directories(dir("elsewhere"));
    EXPECT_EQ(Testing::messageOfThrown<InvalidArgException>([&] {
                  RecoverFiles restore({path("a.txt")}, {}, pathOf(dir("elsewhere")), pathOf(dir("out")),
                                       NO_DATE, nullptr, services());
              }),
              "Invalid option: no common root");
    EXPECT_EQ(pauses("SN"), 0);
    EXPECT_EQ(pauses("BU_D_1"), 0);
    EXPECT_EQ(Testing::messageOfThrown<InvalidArgException>(
                  [&] { RecoverFiles restore(WatchedFile(), 0, FilePath(), nullptr, services()); }),
              "Invalid options");
    EXPECT_EQ(pauses("SN"), 0);
}

TEST_F(RecoverFilesTest, BackupAndSnapshotWorkIsPausedButNotTheDownloadsAndRunsOnlyOnce) {
    withVersions("a.txt", {"a"});
    RecordingProgress progress;
    {
        RecoverFiles restore({path("a.txt")}, {}, FilePath(), pathOf(dir("out")), NO_DATE, &progress,
                             services());
        for (const char* group : {"SN", "BU_W_1", "BU_L_1", "BU_D_1"})
            EXPECT_EQ(pauses(group), 1) << group;
        EXPECT_EQ(pauses("DL"), 0);
        EXPECT_TRUE(restore.run(&progress).empty());
        EXPECT_EQ(pauses("SN"), 0);
        EXPECT_FALSE(restore.isPaused());
        EXPECT_EQ(Testing::messageOfThrown<Exception>([&] { restore.run(nullptr); }), "Assertion failed.");
    }
    EXPECT_EQ(progress.activities.front(), static_cast<int>(ActivityType::WAITING_FOR_WORK_TO_FINISH));
    EXPECT_EQ(progress.items, std::vector<std::string>{path("a.txt").toUTF8()});
    // Never run: destroying it resumes the work.
    {
        RecoverFiles restore({path("a.txt")}, {}, FilePath(), pathOf(dir("out")), NO_DATE, nullptr,
                             services());
        EXPECT_EQ(pauses("BU_D_1"), 1);
    }
    EXPECT_EQ(pauses("BU_D_1"), 0);
}

TEST_F(RecoverFilesTest, LocalVersionsAreWrittenAtOnceAndMissingOnesWaitForTheirDownload) {
    Testing::FolderLocation location("disk");
    WatchedFile local = withVersions("local.txt", {"local zero", "local one"});
    // Version 1 is only at the location; version 0 is still here.
    WatchedFile partly = withVersions("partly.txt", {"partly zero", "partly one"});
    hold(location, cutChunks(partly, 1));
    partly.getVersion(1).deleteLocalCache();
    partly.setBackupStatus(BL_FULLY);
    // Nothing of it is here and no location holds it.
    WatchedFile lost = withVersions("lost.txt", {"lost"});
    lost.getVersion(0).deleteLocalCache();

    Testing::LogFileCapture log(2);
    {
        RecoverFiles atZero({}, {pathOf(dir("home"))}, pathOf(dir("home")), pathOf(dir("out0")),
                            versionTime(1), nullptr, services());
        ASSERT_EQ(atZero.getLocalItems().size(), 2u) << "a later version missing does not matter";
        EXPECT_TRUE(atZero.getDownloadItems().empty());
        EXPECT_TRUE(atZero.run(nullptr).empty());
    }
    EXPECT_EQ(read(dir("out0/partly.txt")), "partly zero");
    EXPECT_EQ(read(dir("out0/local.txt")), "local zero");
    EXPECT_FALSE(std::filesystem::exists(dir("out0/lost.txt")));
    EXPECT_NE(log.text().find("Spotted item with no local cache and which no-one backs up -ignoring"),
              std::string::npos);

    // The newest versions: one local, one to download. The engine writes the local one and waits;
    // the download work (here the test) fetches the chunks meanwhile.
    locations.add(&location);
    world.archiver.setLocationDirectory(&locations);
    RecordingProgress progress;
    progress.cancelAtPass = SAFETY_PASSES;
    RecoverFiles newest({}, {pathOf(dir("home"))}, pathOf(dir("home")), pathOf(dir("out")), NO_DATE,
                        &progress, services());
    ASSERT_EQ(newest.getLocalItems().size(), 1u);
    ASSERT_EQ(newest.getDownloadItems().size(), 1u);
    EXPECT_EQ(newest.getDownloadItems()[0].target, pathOf(dir("out/partly.txt")));
    std::vector<RecoveredFilesProblem> problems;
    std::thread engine([&] { problems = newest.run(&progress); });
    EXPECT_TRUE(eventually([&] { return progress.passCount() >= 2; })) << "the engine waits for the download";
    EXPECT_EQ(read(dir("out/local.txt")), "local one");
    EXPECT_FALSE(std::filesystem::exists(dir("out/partly.txt")));
    EXPECT_EQ(world.archiver.getPendingDownloads().getPendingVersionCount(), 1u);
    world.archiver._downloadPendingChunks();
    engine.join();
    world.archiver.setLocationDirectory(nullptr);
    EXPECT_TRUE(problems.empty());
    EXPECT_EQ(read(dir("out/partly.txt")), "partly one");
    EXPECT_EQ(world.archiver.getPendingDownloads().getPendingVersionCount(), 0u);
    // What was fetched for the restore does not stay in the local archive.
    EXPECT_TRUE(partly.getVersion(1).getFileData().empty());
    EXPECT_EQ(world.quarantineRows(), 0u);
}

// The versions of many files are written at once; what goes wrong with some of them is returned
// in the files' order, and the others are written whole.
TEST_F(RecoverFilesTest, ManyFilesAreWrittenAtOnceWithTheirProblemsInPathOrder) {
    constexpr int FILES = 12;
    std::vector<std::string> names;
    for (int n = 0; n < FILES; ++n) {
        names.push_back(Testing::numbered("f", 10 + n) + ".txt");
        // Two versions: the second is decoded on top of the first.
        withVersions(names.back(),
                     {Testing::randomBytes(40000 + 1000 * n, n), Testing::numbered("last ", n)});
    }
    // A folder where two of the files would go: those writes fail.
    for (int n : {3, 8})
        std::filesystem::create_directories(dir("out") / names[n] / "taken");
    RecordingProgress progress;
    RecoverFiles restore({}, {pathOf(dir("home"))}, pathOf(dir("home")), pathOf(dir("out")), NO_DATE,
                         &progress, services());
    ASSERT_EQ(restore.getLocalItems().size(), static_cast<size_t>(FILES));
    const std::vector<RecoveredFilesProblem> problems = restore.run(&progress);
    ASSERT_EQ(problems.size(), 2u);
    EXPECT_EQ(problems[0].file.getFile(), path(names[3]));
    EXPECT_EQ(problems[1].file.getFile(), path(names[8]));
    for (const RecoveredFilesProblem& problem : problems)
        EXPECT_EQ(problem.problem, 0u) << problem.text;
    for (int n = 0; n < FILES; ++n) {
        if (n == 3 || n == 8)
            EXPECT_TRUE(std::filesystem::is_directory(dir("out") / names[n] / "taken"));
        else
            EXPECT_EQ(read(dir("out") / names[n]), Testing::numbered("last ", n));
    }
    // Nothing but the files and the two folders: no partial file is left.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir("out")), {}), FILES);
    // Each file was reported, in order, by the engine's own thread.
    ASSERT_EQ(progress.items.size(), static_cast<size_t>(FILES));
    for (int n = 0; n < FILES; ++n)
        EXPECT_EQ(progress.items[n], path(names[n]).toUTF8());
    EXPECT_FALSE(restore.isPaused());
}

// Written files take their places together, a batch at a time, and every one of them before the
// restore ends: a file the engine has counted as written may still be a partial file beside the
// user's own (which stays as it was until its batch is flushed and renamed), but once run returns
// every file is in place, with no partial file and no record of one left.
TEST_F(RecoverFilesTest, WrittenFilesTakeTheirPlacesInBatchesAndAllBeforeTheRestoreEnds) {
    constexpr int FILES = 300;
    constexpr uint64_t LOOK_AT = 100;
    std::vector<std::string> names;
    for (int n = 0; n < FILES; ++n) {
        names.push_back(Testing::numbered("f", 1000 + n) + ".txt");
        withVersions(names.back(), {Testing::numbered("restored ", n)});
        world.folders.dir.write("out/" + names.back(), "the user's own");
    }
    LookingProgress progress;
    int placedWhenCounted = -1;
    progress.look = [&](uint64_t done) {
        // Several writes may end between two reports: the first report past the mark looks.
        if (done < LOOK_AT || done >= 2 * LOOK_AT || placedWhenCounted >= 0)
            return;
        placedWhenCounted = 0;
        for (const std::string& name : names)
            if (read(dir("out") / name) != "the user's own")
                ++placedWhenCounted;
    };
    RecoverFiles restore({}, {pathOf(dir("home"))}, pathOf(dir("home")), pathOf(dir("out")), NO_DATE,
                         &progress, services());
    ASSERT_EQ(restore.getLocalItems().size(), static_cast<size_t>(FILES));
    EXPECT_TRUE(restore.run(&progress).empty());
    EXPECT_EQ(placedWhenCounted, 0) << "files were renamed one by one";
    for (int n = 0; n < FILES; ++n)
        EXPECT_EQ(read(dir("out") / names[n]), Testing::numbered("restored ", n)) << names[n];
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir("out")), {}), FILES);
    const std::filesystem::path records = partialRestoreRecordFolder().toUTF8();
    EXPECT_TRUE(!std::filesystem::exists(records) || std::filesystem::is_empty(records));
}

// A cancel while several versions are being written stops them all: every target is either the
// user's file as it was or the whole version, and no partial file stays.
TEST_F(RecoverFilesTest, ACancelAmongManyWritesLeavesEachFileWholeOrAsItWas) {
    constexpr int FILES = 10;
    std::vector<std::string> names;
    for (int n = 0; n < FILES; ++n) {
        names.push_back(Testing::numbered("f", 10 + n) + ".bin");
        withVersions(names.back(), {Testing::randomBytes(3 * 1024 * 1024 + n, 100 + n)});
        world.folders.dir.write("out/" + names.back(), "the user's own");
    }
    RecordingProgress progress;
    progress.cancelAtItem = 6;
    RecoverFiles restore({}, {pathOf(dir("home"))}, pathOf(dir("home")), pathOf(dir("out")), NO_DATE,
                         &progress, services());
    EXPECT_TRUE(restore.run(&progress).empty());
    EXPECT_FALSE(restore.isPaused());
    EXPECT_EQ(pauses("SN"), 0);
    int written = 0;
    for (int n = 0; n < FILES; ++n) {
        const std::string content = read(dir("out") / names[n]);
        if (content == "the user's own")
            continue;
        EXPECT_TRUE(content == Testing::randomBytes(3 * 1024 * 1024 + n, 100 + n)) << names[n];
        ++written;
    }
    EXPECT_LT(written, FILES) << "the files after the cancel are not written";
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir("out")), {}), FILES);
}

// Several versions to fetch: the release pass rebuilds them in one batch, the engine writes them
// at once and the fetched versions leave the local archive.
TEST_F(RecoverFilesTest, ManyDownloadedVersionsAreRebuiltAndWritten) {
    Testing::FolderLocation location("disk");
    constexpr int FILES = 6;
    std::vector<WatchedFile> files;
    std::vector<std::string> contents;
    for (int n = 0; n < FILES; ++n) {
        contents.push_back(Testing::randomBytes(20000 + 3000 * n, 40 + n));
        files.push_back(heldOnlyBy(location, Testing::numbered("d", n) + ".dat", contents.back()));
    }
    locations.add(&location);
    world.archiver.setLocationDirectory(&locations);
    RecordingProgress progress;
    progress.cancelAtPass = SAFETY_PASSES;
    RecoverFiles restore({}, {pathOf(dir("home"))}, pathOf(dir("home")), pathOf(dir("out")), NO_DATE,
                         &progress, services());
    ASSERT_EQ(restore.getDownloadItems().size(), static_cast<size_t>(FILES));
    const std::vector<RecoveredFilesProblem> problems = runFetchingOnce(restore, progress);
    world.archiver.setLocationDirectory(nullptr);
    for (const RecoveredFilesProblem& problem : problems)
        ADD_FAILURE() << problem.text;
    for (int n = 0; n < FILES; ++n) {
        EXPECT_TRUE(read(dir("out") / (Testing::numbered("d", n) + ".dat")) == contents[n]) << n;
        EXPECT_TRUE(files[n].getVersion(0).getFileData().empty());
    }
    EXPECT_EQ(world.archiver.getPendingDownloads().getPendingVersionCount(), 0u);
    EXPECT_EQ(world.quarantineRows(), 0u);
}

// Downloaded versions take their places in batches while the next ones are rebuilt and written: a
// file is counted as restored only once it is in place, and a file that cannot take its place (a
// folder is where it would go) is that file's problem, whichever batch it falls in.
TEST_F(RecoverFilesTest, DownloadedFilesArePlacedInBatchesAndEachFailureIsItsOwnFilesProblem) {
    Testing::FolderLocation location("disk");
    constexpr int FILES = 300;
    const std::set<int> blocked{7, 255, 256, 299};
    std::vector<std::string> names;
    for (int n = 0; n < FILES; ++n) {
        names.push_back(Testing::numbered("d", 1000 + n) + ".txt");
        heldOnlyBy(location, names.back(), Testing::numbered("restored ", n));
        if (blocked.contains(n))
            world.folders.dir.write("out/" + names.back() + "/taken", "in the way");
    }
    locations.add(&location);
    world.archiver.setLocationDirectory(&locations);
    LookingProgress progress;
    progress.cancelAtPass = SAFETY_PASSES;
    uint64_t lookedAt = 0;
    std::vector<std::string> early;
    // Each version is written from where it was rebuilt: none enters the local archive on its way.
    size_t mostArchived = 0;
    progress.look = [&](uint64_t done) {
        mostArchived = std::max(mostArchived, world.folders.filesIn(MY_FILES_DIR));
        if (done <= lookedAt)
            return;
        lookedAt = done;
        // Counted once placed, in the order the versions came back: at least as many are in place
        // as were counted, less the blocked ones.
        uint64_t placed = 0;
        for (const std::string& name : names)
            if (std::filesystem::is_regular_file(dir("out") / name))
                ++placed;
        if (placed + blocked.size() < done)
            early.push_back(std::to_string(done) + " counted with " + std::to_string(placed) + " in place");
    };
    RecoverFiles restore({}, {pathOf(dir("home"))}, pathOf(dir("home")), pathOf(dir("out")), NO_DATE,
                         &progress, services());
    ASSERT_EQ(restore.getDownloadItems().size(), static_cast<size_t>(FILES));
    const std::vector<RecoveredFilesProblem> problems = runFetchingOnce(restore, progress);
    world.archiver.setLocationDirectory(nullptr);
    for (const std::string& one : early)
        ADD_FAILURE() << one;
    EXPECT_EQ(lookedAt, static_cast<uint64_t>(FILES));
    EXPECT_EQ(mostArchived, 0u);
    // In the order the versions came back, which is not the order of their names.
    std::set<std::string> failed, expected;
    for (const RecoveredFilesProblem& problem : problems) {
        failed.insert(problem.file.getFileUTF8());
        EXPECT_EQ(problem.problem, RecoveredFilesProblem::FILE_SYSTEM) << problem.text;
    }
    for (int n : blocked)
        expected.insert(path(names[n]).toUTF8());
    EXPECT_EQ(failed, expected);
    for (int n = 0; n < FILES; ++n) {
        if (blocked.contains(n))
            EXPECT_EQ(read(dir("out") / names[n] / "taken"), "in the way");
        else
            EXPECT_EQ(read(dir("out") / names[n]), Testing::numbered("restored ", n)) << names[n];
    }
    // No partial file is left, nor a record of one, nor a rebuilt file.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir("out")), {}), FILES);
    const std::filesystem::path records = partialRestoreRecordFolder().toUTF8();
    EXPECT_TRUE(!std::filesystem::exists(records) || std::filesystem::is_empty(records));
    EXPECT_EQ(world.archiver.getPendingDownloads().getPendingVersionCount(), 0u);
    EXPECT_EQ(world.quarantineRows(), 0u);
    EXPECT_EQ(world.folders.filesIn(TEMP_DIR), 0u);
    EXPECT_EQ(world.folders.filesIn(MY_FILES_DIR), 0u);
}

// Version 0 of a file comes back before the chunks of version 1, the one asked for, have arrived:
// its rebuild says the file is rebuilt, yet the restore waits for version 1 and writes it.
TEST_F(RecoverFilesTest, AnEarlierVersionRebuiltFirstDoesNotEndTheWaitForTheOneAskedFor) {
    Testing::FolderLocation location("disk");
    std::string one = Testing::randomBytes(30000, 90);
    const std::string zero = one;
    one.replace(100, 9, "version 1");
    WatchedFile file = withVersions("two.txt", {zero, one});
    // The chunk files are cut from the local copies, before those go.
    const auto chunksOfZero = cutChunks(file, 0), chunksOfOne = cutChunks(file, 1);
    hold(location, chunksOfZero);
    file.getVersion(0).deleteLocalCache();
    file.getVersion(1).deleteLocalCache();
    file.setBackupStatus(BL_FULLY);
    locations.add(&location);
    world.archiver.setLocationDirectory(&locations);
    RecordingProgress progress;
    progress.cancelAtPass = SAFETY_PASSES;
    RecoverFiles restore({file.getFile()}, {}, pathOf(dir("home")), pathOf(dir("out")), NO_DATE, &progress,
                         services());
    ASSERT_EQ(restore.getDownloadItems().size(), 1u);
    std::vector<RecoveredFilesProblem> problems;
    std::thread engine([&] { problems = restore.run(&progress); });
    EXPECT_TRUE(eventually([&] { return progress.passCount() >= 1; }));
    world.archiver._downloadPendingChunks();
    EXPECT_TRUE(eventually([&] { return !file.getVersion(0).getFileData().empty(); }))
        << "version 0 is rebuilt from its chunks";
    const int passes = progress.passCount();
    EXPECT_TRUE(eventually([&] { return progress.passCount() > passes + 1; }))
        << "the restore goes on waiting";
    hold(location, chunksOfOne);
    world.archiver.getIgnoredLocations().clearIgnoredLocations();
    world.archiver._downloadPendingChunks();
    engine.join();
    world.archiver.setLocationDirectory(nullptr);
    for (const RecoveredFilesProblem& problem : problems)
        ADD_FAILURE() << problem.text;
    EXPECT_TRUE(read(dir("out/two.txt")) == one);
    EXPECT_EQ(world.archiver.getPendingDownloads().getPendingVersionCount(), 0u);
}

// A cancel while downloaded versions are being written, beside the rebuild of the next ones:
// every target is the user's file as it was or the whole version, no partial file stays, the
// requests are cleared, and the next restore gives every file back.
TEST_F(RecoverFilesTest, ACancelAmongDownloadedWritesLeavesEachFileWholeOrAsItWasAndTheNextRestoreEndsIt) {
    Testing::FolderLocation location("disk");
    constexpr int FILES = 10;
    std::vector<std::string> names, contents;
    for (int n = 0; n < FILES; ++n) {
        names.push_back(Testing::numbered("g", 10 + n) + ".bin");
        contents.push_back(Testing::randomBytes(3 * 1024 * 1024 + n, 200 + n));
        WatchedFile file = withVersions(names.back(), {contents.back()});
        hold(location, cutChunks(file, 0));
        file.getVersion(0).deleteLocalCache();
        file.setBackupStatus(BL_FULLY);
        world.folders.dir.write("out/" + names.back(), "the user's own");
    }
    locations.add(&location);
    world.archiver.setLocationDirectory(&locations);
    auto restoreAll = [&](RecordingProgress& progress) {
        RecoverFiles restore({}, {pathOf(dir("home"))}, pathOf(dir("home")), pathOf(dir("out")), NO_DATE,
                             &progress, services());
        // Versions rebuilt before a cancel and not written yet are still here the next time.
        EXPECT_EQ(restore.getLocalItems().size() + restore.getDownloadItems().size(),
                  static_cast<size_t>(FILES));
        const bool downloads = !restore.getDownloadItems().empty();
        std::vector<RecoveredFilesProblem> problems;
        std::thread engine([&] { problems = restore.run(&progress); });
        if (downloads) {
            EXPECT_TRUE(eventually([&] { return progress.passCount() >= 1; }));
            world.archiver._downloadPendingChunks();
        }
        engine.join();
        EXPECT_FALSE(restore.isPaused());
        return problems;
    };
    RecordingProgress cancelled;
    cancelled.cancelAtPass = SAFETY_PASSES;
    cancelled.cancelAtItem = 4;
    EXPECT_TRUE(restoreAll(cancelled).empty());
    int written = 0;
    for (int n = 0; n < FILES; ++n) {
        const std::string content = read(dir("out") / names[n]);
        if (content == "the user's own")
            continue;
        EXPECT_TRUE(content == contents[n]) << names[n];
        ++written;
    }
    EXPECT_LT(written, FILES) << "the files after the cancel are not written";
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir("out")), {}), FILES);
    EXPECT_EQ(world.archiver.getPendingDownloads().getPendingVersionCount(), 0u);
    EXPECT_FALSE(world.archiver.getPendingDownloads().hasPending());
    // The versions rebuilt for the restore and not written by the cancel are deleted with it
    // (their chunks are fetched again).
    EXPECT_EQ(world.folders.filesIn(TEMP_DIR), 0u);

    RecordingProgress again;
    again.cancelAtPass = SAFETY_PASSES;
    for (const RecoveredFilesProblem& problem : restoreAll(again))
        ADD_FAILURE() << problem.text;
    world.archiver.setLocationDirectory(nullptr);
    for (int n = 0; n < FILES; ++n)
        EXPECT_TRUE(read(dir("out") / names[n]) == contents[n]) << names[n];
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir("out")), {}), FILES);
    EXPECT_EQ(world.archiver.getPendingDownloads().getPendingVersionCount(), 0u);
}

// The local archive's copy of a version gone (moved away) or damaged: the version is fetched
// from the location that holds its chunks, rebuilt and written, and no problem is reported. A
// lost copy that no location holds is reported, with nothing written.
TEST_F(RecoverFilesTest, ALocalCopyThatIsMissingOrDamagedIsFetchedFromTheLocation) {
    struct Case {
        const char* name;
        bool damage;      // else the stored file is moved away
        uint32_t spoiled; // the version whose stored file is spoiled
    };
    const Case cases[] = {{"missing.txt", false, 1}, {"damaged.txt", true, 0}, {"damaged1.txt", true, 1}};
    Testing::FolderLocation location("disk");
    std::map<std::string, std::string> newest;
    for (const Case& c : cases) {
        const std::string zero = Testing::randomBytes(30000, 70 + static_cast<int>(c.spoiled));
        std::string one = zero;
        one.replace(1000, 10, "changed!!!");
        WatchedFile file = withVersions(c.name, {zero, one});
        for (uint32_t v = 0; v < 2; ++v)
            hold(location, cutChunks(file, v));
        file.setBackupStatus(BL_FULLY);
        // Decoded versions kept from the archiving would hide the stored files' state.
        world.archiver.getDecompressionCache().removeVersionsUpTo(
            file.makeWatchedVersionID(file.getVersion(1)));
        const std::string stored = file.getVersion(c.spoiled).getFileData().toUTF8();
        if (c.damage) {
            // Every byte after the tool's header turned over.
            std::string bytes = read(stored);
            ASSERT_GT(bytes.size(), 8u);
            for (size_t i = 8; i < bytes.size(); ++i)
                bytes[i] = static_cast<char>(~bytes[i]);
            std::ofstream(stored, std::ios::binary | std::ios::trunc) << bytes;
        } else {
            std::filesystem::rename(stored, dir("moved-away"));
        }
        newest[c.name] = one;
    }
    // Held nowhere else: the lost copy is reported.
    WatchedFile alone = withVersions("alone.txt", {"only here"});
    std::filesystem::remove(alone.getVersion(0).getFileData().toUTF8());

    locations.add(&location);
    world.archiver.setLocationDirectory(&locations);
    RecordingProgress progress;
    progress.cancelAtPass = SAFETY_PASSES;
    RecoverFiles restore({}, {pathOf(dir("home"))}, pathOf(dir("home")), pathOf(dir("out")), NO_DATE,
                         &progress, services());
    EXPECT_EQ(restore.getDownloadItems().size(), 1u) << "the moved-away copy is known lost at once";
    std::vector<RecoveredFilesProblem> problems;
    std::thread engine([&] { problems = restore.run(&progress); });
    // The damaged copies are found when they are written, before the engine waits, and then asked
    // for too.
    EXPECT_TRUE(eventually([&] { return progress.passCount() >= 1; }));
    EXPECT_EQ(world.archiver.getPendingDownloads().getPendingVersionCount(), 3u);
    world.archiver._downloadPendingChunks();
    engine.join();
    world.archiver.setLocationDirectory(nullptr);
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0].file.getFile(), alone.getFile());
    EXPECT_EQ(problems[0].problem, 2u);
    EXPECT_FALSE(std::filesystem::exists(dir("out/alone.txt")));
    for (const auto& [name, content] : newest)
        EXPECT_TRUE(read(dir("out") / name) == content) << name;
    EXPECT_EQ(world.archiver.getPendingDownloads().getPendingVersionCount(), 0u);
    EXPECT_EQ(world.quarantineRows(), 0u);
}

TEST_F(RecoverFilesTest, ACancelReturnsTheProblemsSoFarClearsTheRequestsAndResumesWork) {
    // Only at a location that the archive does not know: the chunks never come.
    WatchedFile file = withVersions("a.txt", {"a"});
    file.getVersion(0).deleteLocalCache();
    file.setBackupStatus(BL_FULLY);
    std::filesystem::create_directories(home("sub"));
    WatchedFile refused = withVersions("sub/../b.txt", {"b"});
    // The download activity of the user interface is relayed while the engine waits.
    ui.setActivityProgress(ActivityID{ActivityType::DOWNLOADING_FILES, ""},
                           ActivityProgress::of(1, 4, "", 4321), 0);
    RecordingProgress progress;
    progress.cancelAtPass = 3;
    RecoverFiles restore({file.getFile(), refused.getFile()}, {}, FilePath(), FilePath(), NO_DATE, &progress,
                         services());
    ASSERT_EQ(restore.getDownloadItems().size(), 1u);
    const std::vector<RecoveredFilesProblem> problems = restore.run(&progress);
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0].file.getFile(), refused.getFile());
    EXPECT_EQ(world.archiver.getPendingDownloads().getPendingVersionCount(), 0u);
    EXPECT_FALSE(world.archiver.getPendingDownloads().hasPending());
    EXPECT_FALSE(restore.isPaused());
    EXPECT_EQ(pauses("SN"), 0);
    EXPECT_TRUE(progress.saw(ActivityType::DOWNLOADING_FILES));
    EXPECT_EQ(progress.rates.front(), 4321);
}

TEST_F(RecoverFilesTest, AFailedRebuildLeavesTheExistingFileAndIsReported) {
    Testing::FolderLocation location("disk");
    WatchedFile file = withVersions("a.txt", {"the real content"});
    // Well signed chunks of other bytes: they arrive, and the rebuilt file fails its check.
    for (const Chunk& chunk : world.chunksOf(file, 0))
        location.hold(chunk, Testing::writeChunkFileOf(chunk, std::string(chunk.chunkSize, 'z'), world.keys,
                                                       world.locationFile()));
    file.getVersion(0).deleteLocalCache();
    file.setBackupStatus(BL_FULLY);
    world.folders.dir.write("out/a.txt", "what the user has");
    locations.add(&location);
    world.archiver.setLocationDirectory(&locations);
    RecordingProgress progress;
    progress.cancelAtPass = SAFETY_PASSES;
    RecoverFiles restore({file.getFile()}, {}, pathOf(dir("home")), pathOf(dir("out")), NO_DATE, &progress,
                         services());
    const std::vector<RecoveredFilesProblem> problems = runFetchingOnce(restore, progress);
    world.archiver.setLocationDirectory(nullptr);
    ASSERT_FALSE(problems.empty());
    // Told why: the chunk arrived and its version was rebuilt as it did.
    EXPECT_EQ(problems.back().text, "Reconstructed delta check failed");
    for (const RecoveredFilesProblem& problem : problems)
        EXPECT_EQ(problem.problem, 3u);
    EXPECT_EQ(read(dir("out/a.txt")), "what the user has");
    EXPECT_EQ(world.archiver.getPendingDownloads().getPendingVersionCount(), 0u);
}

TEST_F(RecoverFilesTest, LongTargetsAskTheUserFirst) {
    const WatchedFile file = withVersions("a.txt", {"a"});
    struct Case {
        std::string target;
        bool expected;
    };
    const std::string base = pathOf(dir("out")).toUTF8() + "/";
    // A path of exactly that many bytes, of components no longer than a name may be.
    auto ofLength = [&base](size_t total) {
        std::string path = base;
        while (total - path.size() > 255)
            path += std::string(199, 'd') + "/";
        return path + std::string(total - path.size(), 'n');
    };
    const Case cases[] = {
        {base + std::string(255, 'n'), false},
        {base + std::string(256, 'n'), true},
        {ofLength(4095), false},
        {ofLength(4096), true},
        {base + "\xC3\xA9" + std::string(254, 'n'), true}, // 256 bytes, 255 characters
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target.size());
        RecoverFiles restore(file, 0, FilePath(c.target), nullptr, services());
        EXPECT_EQ(restore.checkForMaxPathIssues(), c.expected);
    }
}

TEST_F(RecoverFilesTest, ASelectionRestoresOnlyWhatItsSettingsCover) {
    class QuietFS : public BackupSets::IFSInteraction {
    public:
        void watchDirectory(const FilePath&, bool) override {}
        void deleteBackups(BackupSets*, std::vector<FilePath>&, std::vector<FilePath>&,
                           ActivityAndProgressCallback*) override {}
        void scanDirectory(const FilePath&) override {}
        void checkFile(const FilePath&) override {}
        bool hasIgnoredExtension(const FilePath& file) override { return file.hasExtension(L"tmp"); }
        bool includeHiddenSystemItem(const FilePath&) override { return true; }
        bool hasBackupsOfFile(const FilePath&) override { return false; }
        bool hasBackupsInDirectory(const FilePath&) override { return false; }
        void scheduleSerialise() override {}
    } fs;
    withVersions("keep.txt", {"keep"});
    withVersions("skip.tmp", {"skip"});
    std::filesystem::create_directories(home("sub"));
    withVersions("sub/ignored.txt", {"ignored"});
    std::filesystem::create_directories(dir("single"));
    WatchedFile single =
        WatchedFile::insert(pathOf(dir("single/one.txt")), TimeStamp(7), BL_NOT, WatchedFile::RS_LIVE);
    world.archive(single, "one");
    BackupSets sets(&fs);
    BackupSets::Changes changes = sets.makeChanges();
    ASSERT_EQ(changes.addDir(path("")), BackupSets::AR_ADDED);
    changes.removeDir(path("sub"));
    ASSERT_EQ(changes.addFile(pathOf(dir("single/one.txt"))), BackupSets::AR_ADDED);
    RecoverFiles restore(changes, FilePath(), pathOf(dir("out")), NO_DATE, nullptr, services());
    std::vector<std::string> targets;
    for (const RecoverFiles::RecoverVersionsItem& item : restore.getLocalItems())
        targets.push_back(item.file.getFile().toUTF8());
    EXPECT_EQ(targets, (std::vector<std::string>{path("keep.txt").toUTF8(), single.getFile().toUTF8()}));
}

// The whole road: three versions backed up to a real disk location, the local archive emptied, and
// a restore at a time between versions 1 and 2 gives version 1's bytes and time, into a folder and
// in place.
// What a folder is: its permission bits and last-write time.
struct FolderSeen {
    mode_t mode;
    int64_t modified;
    bool operator==(const FolderSeen&) const = default;
};
std::ostream& operator<<(std::ostream& out, const FolderSeen& seen) {
    return out << std::oct << seen.mode << std::dec << " at " << seen.modified;
}
FolderSeen folderSeen(const std::filesystem::path& folder) {
    Platform::FolderState state;
    EXPECT_TRUE(Platform::getFolderState(pathOf(folder), state)) << folder;
    return FolderSeen{state.mode, state.modified.getTicks()};
}

// The folders above the backed-up files come back with the modes and times they had when their
// files were taken: into a folder (those below it; the folder itself stays the user's) and in
// place, made with their modes at once or given them back where they still are. Never set-user-ID,
// set-group-ID or sticky.
TEST_F(RecoverFilesTest, FoldersComeBackWithTheirModesAndTimesIntoAFolderAndInPlace) {
    const std::filesystem::path top = home("chosen");
    struct Case {
        const char* folder;
        mode_t mode, kept;
    };
    const std::vector<Case> cases = {{"private", 0700, 0700},
                                     {"shared", 0750, 0750},
                                     {"readonly", 0555, 0555},
                                     {"shared/sticky", 03775, 0775},
                                     {"private/deeper", 0711, 0711}};
    std::map<std::string, FolderSeen> taken;
    std::vector<WatchedFile> files;
    for (size_t i = 0; i < cases.size(); ++i) {
        std::filesystem::create_directories(top / cases[i].folder);
        files.push_back(world.watch("chosen/" + std::string(cases[i].folder) + "/doc"));
    }
    // The deepest first: giving a folder its time is undone by a new entry in it.
    for (size_t i = cases.size(); i-- > 0;) {
        const std::filesystem::path folder = top / cases[i].folder;
        ASSERT_EQ(::chmod(folder.c_str(), cases[i].mode), 0);
        Platform::setFolderState(pathOf(folder),
                                 Platform::FolderState{static_cast<uint16_t>(cases[i].mode & 0777),
                                                       TimeStamp(131000000000000000LL + i * 77)});
    }
    ASSERT_EQ(::chmod(top.c_str(), 0751), 0);
    for (size_t i = 0; i < cases.size(); ++i) {
        const Version version =
            archiveKeepingFolders(files[i], std::string("in ") + cases[i].folder, pathOf(top));
        ASSERT_FALSE(version.getAttributes().folders.empty());
        EXPECT_EQ(version.getAttributes().folders.front().mode, cases[i].kept);
    }
    for (const Case& kept : cases)
        taken[kept.folder] = FolderSeen{kept.kept, folderSeen(top / kept.folder).modified};
    const FolderSeen topTaken = folderSeen(top);

    const std::filesystem::path into = dir("restored");
    {
        RecoverFiles restore({}, {pathOf(top)}, pathOf(top), pathOf(into), NO_DATE, nullptr, services());
        ASSERT_EQ(restore.getLocalItems().size(), cases.size());
        for (const RecoveredFilesProblem& problem : restore.run(nullptr))
            ADD_FAILURE() << problem.text;
    }
    for (const Case& kept : cases) {
        SCOPED_TRACE(kept.folder);
        EXPECT_EQ(read(into / kept.folder / "doc"), std::string("in ") + kept.folder);
        EXPECT_EQ(folderSeen(into / kept.folder), taken[kept.folder]);
    }
    EXPECT_NE(folderSeen(into).mode, 0751u) << "the target folder is the user's";

    // In place: the folders gone, or still there with other modes.
    for (const char* gone : {"shared", "readonly"}) {
        for (const auto& entry : std::filesystem::recursive_directory_iterator(top / gone))
            if (entry.is_directory())
                std::filesystem::permissions(entry.path(), std::filesystem::perms::owner_all,
                                             std::filesystem::perm_options::add);
        std::filesystem::permissions(top / gone, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add);
        std::filesystem::remove_all(top / gone);
    }
    ASSERT_EQ(::chmod((top / "private").c_str(), 0777), 0);
    ASSERT_EQ(::chmod(top.c_str(), 0755), 0);
    {
        RecoverFiles restore({}, {pathOf(top)}, FilePath(), FilePath(), NO_DATE, nullptr, services());
        ASSERT_EQ(restore.getLocalItems().size(), cases.size());
        for (const RecoveredFilesProblem& problem : restore.run(nullptr))
            ADD_FAILURE() << problem.text;
    }
    for (const Case& kept : cases) {
        SCOPED_TRACE(kept.folder);
        EXPECT_EQ(read(top / kept.folder / "doc"), std::string("in ") + kept.folder);
        EXPECT_EQ(folderSeen(top / kept.folder), taken[kept.folder]);
    }
    EXPECT_EQ(folderSeen(top), topTaken) << "the chosen folder is kept too";
}

// A folder that a restore makes has its kept mode from the start (less the umask, with the owner's
// access that the restore needs until its end), never the 0755 of any new folder first; at the end
// it has exactly its kept mode.
TEST_F(RecoverFilesTest, AFolderTheRestoreMakesHasItsKeptModeAtOnce) {
    const mode_t mask = ::umask(022);
    RestoredFileBatch batch;
    const std::filesystem::path base = dir("made");
    const std::vector<std::pair<mode_t, mode_t>> cases = {
        {0700, 0700}, {0750, 0750}, {0555, 0755}, {0770, 0750}};
    for (const auto& [kept, atOnce] : cases) {
        SCOPED_TRACE(kept);
        const std::filesystem::path folder = base / std::to_string(kept) / "inner";
        const std::vector<KeptFolder> folders = {
            KeptFolder{static_cast<uint16_t>(kept), TimeStamp(131000000000000000LL)},
            KeptFolder{0700, TimeStamp(131000000000000001LL)}};
        std::unique_ptr<PartialRestoreFile> partial = batch.makePartial(pathOf(folder / "doc"), folders);
        EXPECT_EQ(folderSeen(folder).mode, atOnce);
        EXPECT_EQ(folderSeen(folder.parent_path()).mode, 0700u);
    }
    batch.restoreFolders();
    ::umask(mask);
    for (const auto& [kept, atOnce] : cases) {
        SCOPED_TRACE(kept);
        const std::filesystem::path folder = base / std::to_string(kept) / "inner";
        EXPECT_EQ(folderSeen(folder), (FolderSeen{kept, 131000000000000000LL}));
        EXPECT_EQ(folderSeen(folder.parent_path()), (FolderSeen{0700, 131000000000000001LL}));
        std::filesystem::permissions(folder, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add);
    }
}

// A restore in place over files that already hold their versions rewrites none of them: each
// keeps its inode, its other names and its extended attributes. Over a tree where some were
// changed, deleted or given other permissions, exactly those are replaced, with their versions'
// bytes, times and modes.
TEST_F(RecoverFilesTest, ARestoreInPlaceLeavesFilesThatHoldTheirVersionsAlone) {
    const std::filesystem::path top = home("tree");
    std::filesystem::create_directories(top / "sub");
    std::vector<WatchedFile> files;
    std::vector<std::string> contents;
    for (int i = 0; i < 6; ++i) {
        files.push_back(world.watch("tree/" + std::string(i % 2 ? "sub/" : "") + "f" + std::to_string(i)));
        ASSERT_EQ(::chmod(files.back().getFile().toUTF8().c_str(), i % 3 == 0 ? 0600 : 0644), 0);
        contents.push_back(Testing::versionText(i, 30));
        archiveKeepingFolders(files.back(), contents.back(), pathOf(top));
    }
    auto inodeOf = [](const WatchedFile& file) {
        struct stat info;
        EXPECT_EQ(::stat(file.getFile().toUTF8().c_str(), &info), 0);
        return info.st_ino;
    };
    std::vector<ino_t> inodes;
    for (const WatchedFile& file : files)
        inodes.push_back(inodeOf(file));
    const std::filesystem::path link = dir("link-of-f1");
    std::filesystem::create_hard_link(files[1].getFile().toUTF8(), link);
    const bool xattrs =
        ::setxattr(files[2].getFile().toUTF8().c_str(), "user.corvane-test", "kept", 4, 0) == 0;
    auto restoreInPlace = [&] {
        RecoverFiles restore({}, {pathOf(top)}, FilePath(), FilePath(), NO_DATE, nullptr, services());
        EXPECT_EQ(restore.getLocalItems().size(), files.size());
        for (const RecoveredFilesProblem& problem : restore.run(nullptr))
            ADD_FAILURE() << problem.text;
    };
    auto expectAsTheVersions = [&] {
        for (size_t i = 0; i < files.size(); ++i) {
            SCOPED_TRACE(i);
            const Version version = files[i].getVersion(0);
            EXPECT_EQ(read(files[i].getFile().toUTF8()), contents[i]);
            EXPECT_EQ(Platform::getFileModifiedTime(files[i].getFile()), version.getTimeStamp());
            struct stat info;
            ASSERT_EQ(::stat(files[i].getFile().toUTF8().c_str(), &info), 0);
            EXPECT_EQ(info.st_mode & 07777, *version.getMode());
        }
    };

    restoreInPlace();
    expectAsTheVersions();
    for (size_t i = 0; i < files.size(); ++i)
        EXPECT_EQ(inodeOf(files[i]), inodes[i]) << i;
    EXPECT_EQ(std::filesystem::hard_link_count(link), 2u);
    EXPECT_EQ(read(link), contents[1]);
    if (xattrs) {
        char value[8] = {};
        EXPECT_EQ(::getxattr(files[2].getFile().toUTF8().c_str(), "user.corvane-test", value, sizeof value),
                  4);
        EXPECT_EQ(std::string(value), "kept");
    }

    // Changed with its size and time kept, deleted, given other permissions, given another time.
    {
        std::string same = contents[0];
        same[3] = static_cast<char>(same[3] ^ 1);
        std::ofstream(files[0].getFile().toUTF8(), std::ios::binary | std::ios::trunc) << same;
        Platform::setFileModifiedTime(files[0].getFile(), files[0].getVersion(0).getTimeStamp());
    }
    std::filesystem::remove(files[3].getFile().toUTF8());
    ASSERT_EQ(::chmod(files[4].getFile().toUTF8().c_str(), 0666), 0);
    Platform::setFileModifiedTime(files[5].getFile(), TimeStamp(132000000000000000LL));
    // The deleted file's inode was freed, so the file made again may well get the same number: only
    // the files that were still there show whether a restore replaced or kept them.
    const size_t deleted = 3;
    const std::set<size_t> replaced = {0, 4, 5};
    restoreInPlace();
    expectAsTheVersions();
    for (size_t i = 0; i < files.size(); ++i) {
        if (i == deleted)
            continue;
        if (replaced.count(i))
            EXPECT_NE(inodeOf(files[i]), inodes[i]) << i;
        else
            EXPECT_EQ(inodeOf(files[i]), inodes[i]) << i;
    }
    EXPECT_EQ(std::filesystem::hard_link_count(link), 2u);
}

// The group a file had when its version was taken comes back on a restore that makes the file,
// where the restoring user is a member of it; a kept group the user is not a member of gives way to
// the user's own, as a new file gets it. Run by an unprivileged child that has one supplementary
// group (CI runs as root; a user is not).
TEST(RecoverFilesGroupTest, ARestoredFileGetsItsKeptGroupWhereTheUserIsAMemberOfIt) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to make a child with a supplementary group of its own";
    gid_t extra = 0;
    for (gid_t candidate = 61000; candidate < 61100 && extra == 0; ++candidate)
        if (!::getgrgid(candidate))
            extra = candidate;
    ASSERT_NE(extra, 0u);
    // The template database and the wrapper as the child reaches them, wherever the checkout is.
    Testing::TempDir reachable;
    std::filesystem::permissions(reachable.path(), std::filesystem::perms::owner_all |
                                                       std::filesystem::perms::group_exec |
                                                       std::filesystem::perms::others_exec);
    const Testing::ReachableBuild build(reachable, Testing::UNPRIVILEGED_UID, Testing::UNPRIVILEGED_GID);
    if (!build.unreachable().empty())
        GTEST_SKIP() << build.unreachable();
    const int result = Testing::runInChild([extra, &build] {
        const gid_t groups[] = {extra};
        if (::setgroups(1, groups) != 0 || ::setgid(Testing::UNPRIVILEGED_GID) != 0 ||
            ::setuid(Testing::UNPRIVILEGED_UID) != 0)
            return 125;
        ::setenv("CORVANE_BIN_DIR", build.bin().c_str(), 1);
        ::setenv("CORVANE_TEST_DATA", build.testData().c_str(), 1);
        RestoreWorld world;
        if (!world.haveTool())
            return 99;
        WatchedFile file = world.watch("grouped.txt");
        const std::string path = file.getFile().toUTF8();
        if (::chown(path.c_str(), static_cast<uid_t>(-1), extra) != 0 || ::chmod(path.c_str(), 0640) != 0)
            return 10;
        const Version version = world.archive(file, "kept with its group");
        if (version.getAttributes().group != std::optional<uint32_t>(extra))
            return 11;
        struct stat info;
        auto restoredGroup = [&]() -> gid_t {
            std::filesystem::remove(path);
            world.archiver.recoverLocalVersion(file, 0, file.getFile(), nullptr);
            if (::stat(path.c_str(), &info) != 0 || read(path) != "kept with its group" ||
                (info.st_mode & 07777) != 0640)
                return static_cast<gid_t>(-1);
            return info.st_gid;
        };
        if (restoredGroup() != extra)
            return 12;
        // A group of another user's, as the record of another computer may keep.
        KeptAttributes others;
        others.group = 0;
        world.db.column("UPDATE VERSIONS SET ATTRIBUTES = '" + others.toColumn() + "'");
        if (file.getVersion(0).getAttributes().group != std::optional<uint32_t>(0))
            return 13;
        if (restoredGroup() != Testing::UNPRIVILEGED_GID)
            return 14;
        return 0;
    });
    if (result == 99)
        GTEST_SKIP() << "xdelta3 or the wrapper is missing";
    EXPECT_EQ(result, 0)
        << "10 chgrp, 11 group not kept, 12 not restored with it, 13 record, 14 other group, "
           "125 privileges";
}

TEST_F(RecoverFilesTest, ADiskLocationGivesBackVersionOneIntoAFolderAndInPlace) {
    WatchedFile file = world.watch("album.bin");
    std::vector<std::string> contents;
    std::string content = Testing::randomBytes(3 * 1024 * 1024 + 321, 11);
    for (int v = 0; v < 3; ++v) {
        content.replace(4099 * static_cast<size_t>(v + 1), 9, Testing::numbered("version ", v));
        contents.push_back(content);
        world.archive(file, content);
    }
    std::unique_ptr<FileSystemLocation> disk = FileSystemLocation::createNewInstance(
        BACKUP_LOCATION_FILE_SYSTEM, "me", pathOf(dir("disk")), "My disk", false, false);
    disk->connect();
    OneLocationLevels levels;
    levels.location = disk.get();
    NoRebuilds rebuilds;
    LocationBackupChunksChooser chooser({&levels, &rebuilds});
    for (;;) {
        std::unique_ptr<ChunkBackupList> batch = chooser.getChunksForLocation(disk.get(), true);
        const std::vector<Chunk> chunks = batch->getChunks();
        if (chunks.empty())
            break;
        ASSERT_EQ(disk->backupChunks(chunks, nullptr).size(), chunks.size());
    }
    file.setBackupStatus(BL_FULLY);
    locations.add(disk.get());
    world.archiver.setLocationDirectory(&locations);
    const TimeStamp between(versionTime(2).getTicks() - 1);

    for (const char* target : {"restored", ""}) {
        SCOPED_TRACE(*target ? "into a folder" : "in place");
        for (uint32_t v = 0; v < 3; ++v)
            file.getVersion(v).deleteLocalCache();
        ASSERT_EQ(world.folders.filesIn(MY_FILES_DIR), 0u);
        std::ofstream(file.getFile().toUTF8(), std::ios::binary | std::ios::trunc) << "the user's later edit";
        RecordingProgress progress;
        progress.cancelAtPass = SAFETY_PASSES;
        RecoverFiles restore({file.getFile()}, {}, FilePath(), *target ? pathOf(dir(target)) : FilePath(),
                             between, &progress, services());
        ASSERT_EQ(restore.getDownloadItems().size(), 1u);
        EXPECT_EQ(restore.getDownloadItems()[0].version, 1u);
        std::vector<RecoveredFilesProblem> problems;
        std::thread engine([&] { problems = restore.run(&progress); });
        EXPECT_TRUE(eventually([&] { return progress.passCount() >= 1; }));
        world.archiver._downloadPendingChunks();
        engine.join();
        for (const RecoveredFilesProblem& problem : problems)
            ADD_FAILURE() << problem.text;
        const FilePath written =
            *target ? pathOf(dir(target)) / FilePath(file.getFile().toUTF8().substr(1)) : file.getFile();
        EXPECT_TRUE(Testing::ArchiveFolders::read(written) == contents[1]);
        EXPECT_EQ(Platform::getFileModifiedTime(written).getTicks(), versionTime(1).getTicks());
    }
    world.archiver.setLocationDirectory(nullptr);
}

} // namespace
} // namespace Velmora
