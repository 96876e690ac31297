// The kill tests: a child program takes new versions through the file watcher's snapshotter and
// backs their chunks up to a disk location until it is killed with SIGKILL at a random point of its work;
// then a start with the consistency checker must leave an archive whose every recorded local version decodes
// to what it was, and a location whose every indexed chunk exists and verifies. The runs go on from one
// another's state, as starts after crashes do.

#include "LocationTestSupport.h"
#include "archive/BackupStatusRefresh.h"
#include "archive/ConsistencyChecker.h"
#include "archive/FileArchiver.h"
#include "archive/IntegrityChecks.h"
#include "locations/BackupStorageUsingFileSystem.h"
#include "locations/FileSystemLocation.h"
#include "locations/IndexStorageUsingDB.h"
#include "platform/FileOperations.h"
#include "platform/Settings.h"
#include "platform/TimeStamp.h"
#include "runtime/SettingsLoader.h"
#include "streams/crypto/Hashes.h"
#include "support/Eventually.h"
#include "support/FixtureUserKeys.h"
#include "support/KillChild.h"
#include "support/StubLocation.h"
#include "support/WatchedFilesDatabase.h"
#include "watch/AutoDeleteCacheControl.h"
#include "watch/BackupWorkPause.h"
#include "watch/Chunk.h"
#include "watch/Version.h"
#include "watch/VersionCacheRemoval.h"
#include "watch/WatchedFile.h"
#include "watch/WatchedFileDeletion.h"
#include "watch/WatchedFiles.h"
#include "watch/WatchedVersionStore.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <random>
#include <signal.h>
#include <sqlite3.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace Velmora {
namespace {

namespace fs = std::filesystem;

FilePath pathOf(const fs::path& path) {
    return FilePath(path.string());
}

class NoAutoDelete : public AutoDeleteCacheControl, public AutoDeleteVersionRemoval {
public:
    void init() override {}
    void initFullClean() override {}
    void checkForFullyBackedUpFiles() override {}
    void removeVersion(const Version&) override {}
    void locationAdded(BackupLocation*) override {}
    void locationRemoved(BackupLocation*) override {}
};
class NoBackupStatus : public BackupStatusRefresh {
public:
    void refreshBackupStatusCache() override {}
    void requestCacheRefreshOfAllLocations() override {}
};
class NoPause : public BackupWorkPause {
public:
    std::unique_ptr<BackupPauseScope> pauseBackups(ActivityAndProgressCallback*, ActivityType,
                                                   const std::string&) override {
        return std::make_unique<BackupPauseScope>();
    }
};
class NoRunDeletion : public LocationRunDeletion {
public:
    void deleteWatchedFileRunsFromLocations(const std::vector<WatchedFileRun>&,
                                            ActivityAndProgressCallback*) override {}
};
class NoSelection : public BackupSelectionChanges {
public:
    void deselect(const std::vector<FilePath>&, const std::vector<FilePath>&,
                  ActivityAndProgressCallback*) override {}
};

class Root : public IStorageRootDir {
public:
    explicit Root(FilePath root) : root(std::move(root)) {}
    FilePath getRootDir() const override { return root; }

private:
    FilePath root;
};

class KillTest : public testing::Test {
protected:
    void SetUp() override {
        const char* bin = std::getenv("CORVANE_BIN_DIR");
        if (!bin || !fs::exists(fs::path(bin) / "xdelta3") || !fs::exists("/usr/bin/xdelta3"))
            GTEST_SKIP() << "xdelta3 or the wrapper is missing";
        savedBin = BIN_DIR;
        savedDataRoot = DATA_ROOT_DIR;
        savedCleanShutdownFlag = CLEANSHUTDOWN_FLAG_FILE;
        savedCheckRunFlag = CHECK_RUN_LAST_TIME;
        BIN_DIR = FilePath(std::string(bin));
        data = db.folder().path();
        DATA_ROOT_DIR = pathOf(data);
        Settings::setBackupFolderLayout(DATA_ROOT_DIR);
        // The start's markers in this run's own folder, never in the working directory that other
        // tests share.
        CLEANSHUTDOWN_FLAG_FILE = pathOf(data / "cleanshutdown");
        CHECK_RUN_LAST_TIME = pathOf(data / "checkdoneonce");
        ALLOW_HARD_FLUSHES = false;
        for (const FilePath& folder :
             {MY_FILES_DIR, DECOMP_CACHE, TEMP_DIR, OTHER_PEOPLES_FILES_DIR, QUARANTINE_DIR})
            fs::create_directories(folder.toUTF8());
        fs::create_directories(data / "home");
        fs::create_directories(data / "location");
        locationId = FileSystemLocation::createNewInstance(BACKUP_LOCATION_FILE_SYSTEM, "me",
                                                           root.getRootDir(), "disk", false, true)
                         ->getUniqueID()
                         .toString();
    }
    void TearDown() override {
        if (!savedBin.empty())
            BIN_DIR = savedBin;
        DATA_ROOT_DIR = savedDataRoot;
        CLEANSHUTDOWN_FLAG_FILE = savedCleanShutdownFlag;
        CHECK_RUN_LAST_TIME = savedCheckRunFlag;
    }

    // A start after the crash: by default the checks of a start that follows two unclean ends,
    // reading contents; with INTEGRITY_CHECKS_NONE those that the markers call for.
    ConsistencyChecker::Report startWithChecks(int32_t requested = INTEGRITY_CHECKS_FULL_VERIFY,
                                               int32_t* modeRun = nullptr) {
        FileArchiver archive;
        NoAutoDelete autoDelete;
        NoBackupStatus status;
        NoPause pause;
        NoRunDeletion runDeletion;
        NoSelection selection;
        SetS<std::wstring> ignored{"ignoredExtensions"};
        WatchedFileDeletion::Services deletionServices{
            &pause, &runDeletion, &autoDelete, &archive.getDecompressionCache(), &selection, &ignored};
        WatchedFileDeletion deletion(deletionServices);
        // The location as the collection reloads it, so that removed versions leave its records.
        std::unique_ptr<FileSystemLocation> location =
            FileSystemLocation::reloadFromPath(BACKUP_LOCATION_FILE_SYSTEM, "me", root.getRootDir());
        Testing::LocationMap locations;
        locations.add(location.get());
        ConsistencyChecker checker({&archive, &locations, &autoDelete, &status, &deletion});
        const int32_t mode = doIntegrityChecks(requested, checker, nullptr);
        if (modeRun)
            *modeRun = mode;
        return checker.getReport();
    }

    // Every local version decodes to its recorded size and check value; returns how many.
    size_t expectEveryLocalVersionDecodes(const std::string& run) {
        FileArchiver archive;
        std::vector<WatchedFile> files;
        WatchedFiles::getAllWatchedFiles(files, DBCV_NONE);
        size_t decoded = 0;
        const FilePath out = pathOf(data / "decoded");
        for (const WatchedFile& file : files)
            for (const Version& version : file.getVersions()) {
                const FilePath stored = version.getFileData();
                if (stored.empty())
                    continue;
                EXPECT_EQ(Platform::getFileSize(stored), version.getFileDataSize())
                    << run << " " << version.toString();
                try {
                    archive.uncompressWatchedFileTo(file, version.getVersionNumber(), out);
                    EXPECT_EQ(Platform::getFileSize(out), version.getOriginalFileSize())
                        << run << " " << version.toString();
                    EXPECT_EQ(Cryptography::hashFile(out), version.getCheck())
                        << run << " " << version.toString();
                    ++decoded;
                } catch (Exception& e) {
                    ADD_FAILURE() << run << " " << version.toString()
                                  << " does not decode: " << e.getMessage();
                }
            }
        return decoded;
    }

    // Every chunk the index lists exists and verifies, and every chunk recorded as stored there is
    // indexed; returns how many are indexed.
    size_t expectEveryIndexedChunkVerifies(const std::string& run) {
        IndexStorageUsingDB index(&root);
        std::vector<Chunk> chunks;
        std::vector<FilePath> paths;
        index.listIndex(chunks, paths, nullptr);
        for (size_t i = 0; i < chunks.size(); ++i) {
            const FilePath file = root.getRootDir() / paths[i];
            if (!Platform::doesFileExist(file)) {
                ADD_FAILURE() << run << " indexed chunk file missing: " << file.toUTF8();
                continue;
            }
            try {
                EXPECT_TRUE(chunks[i].verifyDownloadedFileWithOwnerKey(file, keys)) << run;
            } catch (Exception& e) {
                ADD_FAILURE() << run << " chunk " << chunks[i].toString() << " fails: " << e.getMessage();
            }
        }
        std::map<Chunk, FilePath> indexed;
        index.lookupIndexPath(chunks, indexed);
        std::vector<Chunk> recorded;
        LocationWatchedVersionStore(locationId, "STOREDFILES").getChunks(recorded);
        for (const Chunk& chunk : recorded)
            EXPECT_EQ(indexed.count(chunk), 1u) << run << " recorded but not indexed: " << chunk.toString();
        return chunks.size();
    }

    // The chunk files in the location's hex folders.
    std::vector<fs::path> chunkFiles() const {
        std::vector<fs::path> files;
        for (const auto& entry : fs::recursive_directory_iterator(data / "location"))
            if (entry.is_regular_file() && entry.path().parent_path() != data / "location")
                files.push_back(entry.path());
        std::sort(files.begin(), files.end());
        return files;
    }

    Testing::WatchedFilesDatabase db;
    Testing::FixtureUserKeys keys{"me", "owner"};
    Testing::InstalledUserKeys installedKeys{keys};
    Testing::UniqueStrings uniqueStrings;
    fs::path data;
    std::string locationId;
    Root root{pathOf(db.folder().path() / "location")};
    FilePath savedBin, savedDataRoot, savedCleanShutdownFlag, savedCheckRunFlag;
};

TEST_F(KillTest, EveryStartAfterAKillLeavesDecodableVersionsAndVerifiableChunks) {
    constexpr int RUNS = 20;
    const unsigned seed = std::random_device()();
    std::mt19937 random(seed);
    std::map<std::string, int> killedAfter;
    int runs = 0;
    uint32_t orphans = 0, versionsRemoved = 0;
    size_t decoded = 0, indexed = 0;
    for (int run = 0; run < RUNS; ++run) {
        const std::string name = "run " + std::to_string(run) + " (seed " + std::to_string(seed) + ")";
        {
            Testing::KillChild child({CORVANE_KILL_CHILD, data.string(), (data / "home").string(),
                                      (data / "location").string(),
                                      std::to_string(seed % 1000 * 100 + static_cast<unsigned>(run))});
            ASSERT_TRUE(child.started()) << name;
            const int target = 1 + static_cast<int>(random() % 15);
            std::string step;
            for (int seen = 0; seen < target; ++seen) {
                step = child.nextLine();
                ASSERT_FALSE(step.empty())
                    << name << ": the child ended by itself after " << seen << " steps";
            }
            // Killed while it goes on with the step after this one.
            EXPECT_EQ(child.kill(), 128 + SIGKILL) << name;
            ++killedAfter[step];
        }
        const ConsistencyChecker::Report report = startWithChecks();
        orphans += report.orphanedFilesDeleted;
        versionsRemoved += report.versionsRemoved;
        decoded += expectEveryLocalVersionDecodes(name);
        indexed += expectEveryIndexedChunkVerifies(name);
        ++runs;
        if (HasFailure())
            break;
    }
    std::string where;
    for (const auto& [step, count] : killedAfter)
        where += " " + step + "=" + std::to_string(count);
    RecordProperty("KilledAfter", where);
    std::printf("kill runs: %d, seed %u, killed after:%s; orphaned files deleted: %u, versions removed: %u; "
                "versions decoded: %zu, chunks verified: %zu\n",
                runs, seed, where.c_str(), orphans, versionsRemoved, decoded, indexed);
    // A version is recorded only once its stored file is complete: a kill never damages one.
    EXPECT_EQ(versionsRemoved, 0u);
    EXPECT_GT(decoded, 0u);
    EXPECT_GT(indexed, 0u);
}

// Killed once a batch's files are written and before its rows are: the files are orphans. The
// location's check right after leaves them (they could be a running batch's); once they are older
// than any batch, the check reclaims them, and never a file that a row names.
TEST_F(KillTest, FilesOfABatchKilledBeforeItsRowsAreReclaimedByALaterCheck) {
    {
        Testing::KillChild child({CORVANE_KILL_CHILD, "--batch", data.string(), (data / "home").string(),
                                  (data / "location").string(), "7"});
        ASSERT_TRUE(child.started());
        ASSERT_EQ(child.nextLine(), "batchWritten");
        EXPECT_EQ(child.kill(), 128 + SIGKILL);
    }
    const std::vector<fs::path> written = chunkFiles();
    ASSERT_GE(written.size(), 4u);
    IndexStorageUsingDB index(&root);
    std::vector<Chunk> chunks;
    std::vector<FilePath> paths;
    index.listIndex(chunks, paths, nullptr);
    ASSERT_TRUE(chunks.empty()) << "the kill came after the rows";

    // Two of the files are named by rows, one of them a row whose key does not decode.
    auto relative = [&](const fs::path& file) {
        return FilePath(file.parent_path().filename().string() + "/" + file.filename().string());
    };
    index.addIndexEntries({Testing::makeChunk(0, 0, "me")}, {relative(written[0])});
    {
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open(index.getDatabasePath().toUTF8().c_str(), &raw), SQLITE_OK);
        const std::string sql =
            "insert into chunks values ('undecodable', '" + relative(written[1]).toUTF8() + "')";
        EXPECT_EQ(sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(raw);
    }

    std::unique_ptr<FileSystemLocation> location =
        FileSystemLocation::reloadFromPath(BACKUP_LOCATION_FILE_SYSTEM, "me", root.getRootDir());
    location->connect();
    location->getLiveChunks(chunks, paths, nullptr);
    EXPECT_EQ(chunkFiles(), written) << "young files may be a running batch's";

    const TimeStamp old = TimeStamp::fromUnixMs(
        (Platform::getCurrentTime().toUnixSeconds() - FileSystemLocation::ORPHAN_MIN_AGE_SECONDS - 60) *
        1000);
    for (const fs::path& file : written)
        Platform::setFileModifiedTime(pathOf(file), old);
    chunks.clear();
    paths.clear();
    location->getLiveChunks(chunks, paths, nullptr);
    EXPECT_EQ(chunkFiles(), (std::vector<fs::path>{written[0], written[1]}));
}

// A disk that has room for a batch's files but not for its rows: the files go again, so that the
// full disk is not made fuller by files no row names. The disk is a small tmpfs that the child
// mounts for itself.
TEST_F(KillTest, ABatchWhoseRowsDoNotFitOnAFullDiskLeavesNoFiles) {
    const fs::path mountPoint = data / "small-disk";
    fs::create_directories(mountPoint);
    Testing::KillChild child({CORVANE_KILL_CHILD, "--full-disk", data.string(), (data / "home").string(),
                              mountPoint.string(), "9"});
    ASSERT_TRUE(child.started());
    const std::string result = child.nextLine();
    const int code = child.wait();
    if (code == 77)
        GTEST_SKIP() << "no private tmpfs can be mounted here";
    ASSERT_EQ(code, 0) << result;
    EXPECT_EQ(result, "stored=0 files=0");
}

// A restore killed once the chunk files it received are in quarantine and before their rows are
// written: nothing names the files, so no release pass would ever take them. The start after that
// one unclean stop deletes them.
TEST_F(KillTest, QuarantineFilesOfARestoreKilledBeforeTheirRowsGoAtTheNextStart) {
    const fs::path quarantine(QUARANTINE_DIR.toUTF8());
    auto quarantined = [&] {
        size_t files = 0;
        std::error_code ignored;
        for (const auto& entry : fs::recursive_directory_iterator(quarantine, ignored))
            if (entry.is_regular_file(ignored))
                ++files;
        return files;
    };
    struct WriteLock {
        sqlite3* db = nullptr;
        ~WriteLock() {
            if (db) {
                sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
                sqlite3_close(db);
            }
        }
    };
    size_t received = 0;
    {
        Testing::KillChild child({CORVANE_KILL_CHILD, "--quarantine", data.string(), (data / "home").string(),
                                  (data / "location").string(), "9"},
                                 true);
        ASSERT_TRUE(child.started());
        const std::string line = child.nextLine();
        ASSERT_EQ(line.rfind("received=", 0), 0u) << line;
        received = std::stoul(line.substr(9));
        ASSERT_GE(received, 3u);
        // Another connection holds the database's write lock: the child's rows wait for it, after
        // the files have moved.
        WriteLock lock;
        ASSERT_EQ(sqlite3_open((data / "corvane.db").c_str(), &lock.db), SQLITE_OK);
        sqlite3_busy_timeout(lock.db, 60000);
        ASSERT_EQ(sqlite3_exec(lock.db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
        ASSERT_TRUE(child.send("go"));
        ASSERT_TRUE(Testing::eventually([&] { return quarantined() == received; }))
            << "the received files never reached quarantine: " << quarantined();
        EXPECT_EQ(child.kill(), 128 + SIGKILL);
    }
    ASSERT_EQ(db.number("SELECT COUNT(*) FROM QUARANTINE"), 0) << "the kill came after the rows";
    ASSERT_EQ(quarantined(), received);

    int32_t mode = -1;
    const ConsistencyChecker::Report report = startWithChecks(INTEGRITY_CHECKS_NONE, &mode);
    EXPECT_EQ(mode, INTEGRITY_CHECKS_BASIC);
    EXPECT_EQ(quarantined(), 0u);
    EXPECT_EQ(report.orphanedFilesDeleted, received);
}

} // namespace
} // namespace Velmora
