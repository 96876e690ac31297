#include "archive/ConsistencyChecker.h"

#include "archive/ArchiveTestSupport.h"
#include "archive/BackupStatusRefresh.h"
#include "archive/FileArchiver.h"
#include "archive/IntegrityChecks.h"
#include "locations/LocationTestSupport.h"
#include "locations/UnreachableRecordingLocation.h"
#include "platform/Constants.h"
#include "platform/FileOperations.h"
#include "platform/Settings.h"
#include "streams/CopyStream.h"
#include "streams/FileStreams.h"
#include "streams/Streams.h"
#include "support/FakeClock.h"
#include "support/FixtureUserKeys.h"
#include "support/LogCapture.h"
#include "support/RandomBytes.h"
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
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace Velmora {
namespace {

namespace fs = std::filesystem;
using Testing::ArchiveFolders;
using Testing::pathOf;
using Testing::UnreachableRecordingLocation;

std::vector<std::string> events;

class RecordingAutoDelete : public AutoDeleteCacheControl, public AutoDeleteVersionRemoval {
public:
    void init() override { events.push_back("init"); }
    void initFullClean() override { events.push_back("initFullClean"); }
    void checkForFullyBackedUpFiles() override { events.push_back("checkForFullyBackedUpFiles"); }
    void removeVersion(const Version& version) override { removed.push_back(version.getVersionNumber()); }
    void locationAdded(BackupLocation*) override {}
    void locationRemoved(BackupLocation*) override {}
    std::vector<uint32_t> removed;
};

class RecordingBackupStatus : public BackupStatusRefresh {
public:
    void refreshBackupStatusCache() override { events.push_back("refreshBackupStatusCache"); }
    void requestCacheRefreshOfAllLocations() override {
        events.push_back("requestCacheRefreshOfAllLocations");
    }
};

// What the file watcher's clean-up needs of the backup manager and the selection, doing nothing.
class QuietPause : public BackupWorkPause {
public:
    std::unique_ptr<BackupPauseScope> pauseBackups(ActivityAndProgressCallback*, ActivityType,
                                                   const std::string&) override {
        return std::make_unique<BackupPauseScope>();
    }
};
class QuietRunDeletion : public LocationRunDeletion {
public:
    void deleteWatchedFileRunsFromLocations(const std::vector<WatchedFileRun>&,
                                            ActivityAndProgressCallback*) override {}
};
class QuietSelection : public BackupSelectionChanges {
public:
    void deselect(const std::vector<FilePath>&, const std::vector<FilePath>&,
                  ActivityAndProgressCallback*) override {}
};

bool contains(const std::vector<std::string>& messages, const std::string& text) {
    return std::find(messages.begin(), messages.end(), text) != messages.end();
}

bool containsPrefix(const std::vector<std::string>& messages, const std::string& prefix) {
    return std::any_of(messages.begin(), messages.end(),
                       [&](const std::string& message) { return message.rfind(prefix, 0) == 0; });
}

class ConsistencyCheckerTest : public testing::Test {
protected:
    void SetUp() override {
        if (!folders.haveTool())
            GTEST_SKIP() << "xdelta3 or the wrapper is missing";
        savedQuarantine = QUARANTINE_DIR;
        fs::create_directories(folders.dir.path() / "data/Quarantine");
        QUARANTINE_DIR = pathOf(folders.dir.path() / "data/Quarantine");
        fs::create_directories(folders.dir.path() / "home");
        events.clear();
        locations.add(&locationA);
        locations.add(&locationB);
        WatchedFileDeletion::Services deletionServices;
        deletionServices.backupPause = &pause;
        deletionServices.locations = &runDeletion;
        deletionServices.autoDeleteCache = &autoDelete;
        deletionServices.decompressionCache = &archive.getDecompressionCache();
        deletionServices.selection = &selection;
        deletionServices.ignoredExtensions = &ignoredExtensions;
        deletion = std::make_unique<WatchedFileDeletion>(deletionServices);
        ConsistencyChecker::Services services;
        services.archiver = &archive;
        services.locations = &locations;
        services.autoDeleteCache = &autoDelete;
        services.backupStatus = &backupStatus;
        services.watchedFileDeletion = deletion.get();
        checker = std::make_unique<ConsistencyChecker>(services);
    }
    void TearDown() override {
        if (!savedQuarantine.empty())
            QUARANTINE_DIR = savedQuarantine;
    }

    FilePath homeFile(const std::string& name) { return pathOf(folders.dir.path() / "home" / name); }

    // A live watched file at the path with `count` archived versions of distinct content.
    WatchedFile archiveVersions(const FilePath& path, int count, std::vector<std::string>* contents = nullptr,
                                TimeStamp run = TimeStamp(1000),
                                WatchedFile::RecoveredStatus status = WatchedFile::RS_LIVE) {
        WatchedFile file = WatchedFile::insert(path, run, BL_NOT, status);
        for (int v = 0; v < count; ++v) {
            const std::string content = Testing::versionText(v + static_cast<int>(run.getTicks() % 50));
            std::ofstream(path.toUTF8(), std::ios::binary | std::ios::trunc) << content;
            Platform::setFileModifiedTime(path, TimeStamp(130000000000000000LL + v * 10000000LL));
            archive.archiveNewVersion(file);
            if (contents)
                contents->push_back(content);
        }
        return file;
    }

    static std::vector<std::string> storedFiles(const WatchedFile& file) {
        std::vector<std::string> paths;
        for (const Version& version : file.getVersions())
            paths.push_back(version.getFileData().toUTF8());
        return paths;
    }

    static void flipFirstByte(const std::string& path) {
        std::fstream stream(path, std::ios::binary | std::ios::in | std::ios::out);
        char byte = 0;
        stream.read(&byte, 1);
        stream.seekp(0);
        byte = static_cast<char>(byte ^ 0x5a);
        stream.write(&byte, 1);
    }

    int64_t versionsColumn(const WatchedFile& file) {
        return db.number("SELECT VERSIONS FROM WATCHEDFILES WHERE ROWID = " +
                         std::to_string(file.getRowId()));
    }

    Testing::WatchedFilesDatabase db; // first: it sets the default settings
    ArchiveFolders folders;
    FileArchiver archive;
    FilePath savedQuarantine;
    UnreachableRecordingLocation locationA{"loc_a", BACKUP_LOCATION_BUDDY};
    UnreachableRecordingLocation locationB{"loc_b"};
    Testing::LocationMap locations;
    RecordingAutoDelete autoDelete;
    RecordingBackupStatus backupStatus;
    QuietPause pause;
    QuietRunDeletion runDeletion;
    QuietSelection selection;
    SetS<std::wstring> ignoredExtensions{"ignoredExtensions"};
    std::unique_ptr<WatchedFileDeletion> deletion;
    std::unique_ptr<ConsistencyChecker> checker;
};

// --- The user's own versions --------------------------------------------------------------------

TEST_F(ConsistencyCheckerTest, AShortStoredFileCostsOnlyItsLocalCopy) {
    std::vector<std::string> contents;
    WatchedFile file = archiveVersions(homeFile("report.txt"), 4, &contents);
    const std::vector<std::string> stored = storedFiles(file);
    fs::resize_file(stored[2], fs::file_size(stored[2]) - 1);

    Testing::LogFileCapture log(3);
    checker->checkLocalFilesFullScan(false);

    EXPECT_TRUE(file.exists());
    EXPECT_EQ(file.getRecoveredStatus(), WatchedFile::RS_LIVE);
    // Every version stays, to be fetched from a location where the local copy is gone.
    EXPECT_EQ(file.getVersionCount(), 4u);
    EXPECT_EQ(versionsColumn(file), 4);
    EXPECT_EQ(storedFiles(file), (std::vector<std::string>{stored[0], stored[1], "", stored[3]}));
    EXPECT_TRUE(fs::exists(stored[0]));
    EXPECT_TRUE(fs::exists(stored[1]));
    EXPECT_FALSE(fs::exists(stored[2]));
    EXPECT_TRUE(fs::exists(stored[3]));
    FileArchiver fresh;
    for (uint32_t v = 0; v < 2; ++v)
        EXPECT_EQ(ArchiveFolders::read(fresh.uncompressWatchedFile(file, v)), contents[v]) << v;
    // The locations keep their records of every chunk.
    EXPECT_TRUE(locationA.removedChunkRecords.empty());
    EXPECT_TRUE(locationB.removedChunkRecords.empty());
    EXPECT_TRUE(locationA.removedFileRecords.empty());
    EXPECT_EQ(autoDelete.removed, (std::vector<uint32_t>{2}));

    const std::vector<std::string> messages = log.messages();
    EXPECT_TRUE(
        contains(messages, "Stored file size of version delta " + stored[2] + " didn't match stored value"));
    EXPECT_TRUE(containsPrefix(messages, "Forgot the local copy of version 2 of " + file.getFileUTF8() +
                                             " (run 1000); the version stays restorable"));
    EXPECT_FALSE(contains(messages, "Found orphaned files in My Files Dir - deleting now"));
    EXPECT_EQ(checker->getReport().versionsRemoved, 0u);
    EXPECT_EQ(checker->getReport().localCopiesForgotten, 1u);
    EXPECT_EQ(checker->getReport().orphanedFilesDeleted, 0u);
    EXPECT_NE(checker->getStatusInfo().find("localCopiesForgotten=1"), std::string::npos)
        << checker->getStatusInfo();

    // A second check finds the repaired run sound.
    checker->checkLocalFilesFullScan(false);
    EXPECT_EQ(file.getVersionCount(), 4u);
    EXPECT_EQ(checker->getReport().localCopiesForgotten, 1u);
}

TEST_F(ConsistencyCheckerTest, WhatEachDamageCostsWithAndWithoutReadingContents) {
    struct Case {
        const char* name;
        // What is done to the run of four versions.
        void (*damage)(WatchedFile& file, const std::vector<std::string>& stored);
        uint32_t copiesBySizes;    // local copies left after the check of sizes
        uint32_t copiesByContents; // and after the check that reads contents
    };
    const Case cases[] = {
        {"changedSameSize",
         [](WatchedFile&, const std::vector<std::string>& stored) { flipFirstByte(stored[1]); }, 4, 3},
        {"lastFileGone", [](WatchedFile&, const std::vector<std::string>& stored) { fs::remove(stored[3]); },
         3, 3},
        {"firstFileGone", [](WatchedFile&, const std::vector<std::string>& stored) { fs::remove(stored[0]); },
         3, 3},
        // A released local copy is no damage.
        {"releasedCopy",
         [](WatchedFile& file, const std::vector<std::string>&) { file.getVersion(1).deleteLocalCache(); }, 3,
         3},
    };
    std::vector<WatchedFile> files;
    for (const Case& c : cases) {
        files.push_back(archiveVersions(homeFile(c.name), 4));
        c.damage(files.back(), storedFiles(files.back()));
    }
    for (bool deep : {false, true}) {
        checker->checkLocalFilesFullScan(deep);
        for (size_t i = 0; i < files.size(); ++i) {
            const uint32_t copies = deep ? cases[i].copiesByContents : cases[i].copiesBySizes;
            const std::vector<std::string> stored = storedFiles(files[i]);
            EXPECT_EQ(
                std::count_if(stored.begin(), stored.end(),
                              [](const std::string& path) { return !path.empty() && fs::exists(path); }),
                copies)
                << cases[i].name << " deep=" << deep;
            // No version goes for a local file: the locations still hold them.
            EXPECT_EQ(files[i].getVersionCount(), 4u) << cases[i].name << " deep=" << deep;
            EXPECT_EQ(versionsColumn(files[i]), 4) << cases[i].name << " deep=" << deep;
            EXPECT_TRUE(files[i].exists()) << cases[i].name;
        }
    }
    EXPECT_EQ(checker->getReport().versionsRemoved, 0u);
    EXPECT_EQ(checker->getReport().localCopiesForgotten, 1u + 1u + 1u);
    EXPECT_TRUE(locationA.removedChunkRecords.empty());
}

TEST_F(ConsistencyCheckerTest, AMissingVersionRowTakesEveryVersionNumberedAboveIt) {
    WatchedFile file = archiveVersions(homeFile("gap.txt"), 4);
    const std::vector<std::string> stored = storedFiles(file);
    db.number("DELETE FROM VERSIONS WHERE VERSION = 1");
    Testing::LogFileCapture log(3);
    checker->checkLocalFilesFullScan(false);
    EXPECT_TRUE(contains(log.messages(), "Expected to find version"));
    EXPECT_EQ(file.getVersionCount(), 1u);
    EXPECT_EQ(db.number("SELECT COUNT(*) FROM VERSIONS"), 1);
    EXPECT_TRUE(fs::exists(stored[0]));
    for (size_t v = 2; v < 4; ++v)
        EXPECT_FALSE(fs::exists(stored[v])) << v;
    // Version 1's stored file lost its row: nothing claims it.
    EXPECT_FALSE(fs::exists(stored[1]));
    EXPECT_EQ(checker->getReport().orphanedFilesDeleted, 1u);
}

TEST_F(ConsistencyCheckerTest, ASecondLiveRecordOfAPathIsMadeNonLive) {
    Testing::FakeClock clock;
    const FilePath shared = homeFile("shared.txt");
    WatchedFile first = archiveVersions(shared, 1, nullptr, TimeStamp(1000));
    WatchedFile second = archiveVersions(shared, 1, nullptr, TimeStamp(2000));
    // Letter case makes another path.
    WatchedFile otherCase = archiveVersions(homeFile("Shared.txt"), 1, nullptr, TimeStamp(3000));
    // A live record whose local copy is lost still claims its path, and keeps its versions.
    const FilePath brokenPath = homeFile("broken.txt");
    WatchedFile broken = archiveVersions(brokenPath, 2, nullptr, TimeStamp(4000));
    WatchedFile later = archiveVersions(brokenPath, 1, nullptr, TimeStamp(5000));
    fs::remove(broken.getVersion(0).getFileData().toUTF8());

    Testing::LogFileCapture log(3);
    checker->checkLocalFilesFullScan(false);

    auto status = [](WatchedFile& file) {
        file.clearCachedFields(false);
        return file.getRecoveredStatus();
    };
    EXPECT_EQ(status(first), WatchedFile::RS_LIVE);
    EXPECT_EQ(status(second), WatchedFile::RS_NON_LIVE);
    EXPECT_EQ(db.number("SELECT RECOVEREDTIME FROM WATCHEDFILES WHERE ROWID = " +
                        std::to_string(second.getRowId())),
              clock.now().getTicks());
    EXPECT_EQ(status(otherCase), WatchedFile::RS_LIVE);
    EXPECT_EQ(status(broken), WatchedFile::RS_LIVE);
    EXPECT_EQ(broken.getVersionCount(), 2u);
    EXPECT_TRUE(broken.getVersion(0).isLocalCacheDeleted());
    EXPECT_EQ(status(later), WatchedFile::RS_NON_LIVE);
    EXPECT_EQ(later.getVersionCount(), 1u);
    EXPECT_TRUE(contains(log.messages(), "Found duplicate live WF for path " + shared.toUTF8() +
                                             " - marking subsequent as RS_ARCHIVED"));
    EXPECT_EQ(checker->getReport().watchedFilesMadeNonLive, 2u);
}

TEST_F(ConsistencyCheckerTest, AnArchiveInGoodOrderLogsOnlyThePassLines) {
    archiveVersions(homeFile("fine.txt"), 2);
    Testing::LogFileCapture log(4);
    checker->checkLocalFilesFullScan(true);
    EXPECT_EQ(log.messages(),
              (std::vector<std::string>{"BEGIN checkLocalFilesFullScan", "BEGIN checkDecompCache",
                                        "END checkDecompCache", "END checkLocalFilesFullScan"}));
    EXPECT_EQ(
        checker->getStatusInfo(),
        "ConsistencyChecker: versionsRemoved=0, watchedFilesMadeNonLive=0, cacheEntriesRemoved=0, "
        "receivedChunksRemoved=0, quarantineChunksRemoved=0, orphanedFilesDeleted=0, itemsPassedOver=0, "
        "localCopiesForgotten=0");
}

TEST_F(ConsistencyCheckerTest, StoredFilesRecordedThroughALinkToTheDataFolderAreNeitherDamagedNorOrphans) {
    // The versions were stored while the data folder was reached through a link; the listing
    // now spells the same files by the real folder.
    const fs::path alias = folders.dir.path() / "alias";
    fs::create_directory_symlink(folders.dir.path() / "data", alias);
    const FilePath realMyFiles = MY_FILES_DIR;
    MY_FILES_DIR = pathOf(alias / "MyFiles");
    std::vector<std::string> contents;
    WatchedFile file = archiveVersions(homeFile("linked.txt"), 3, &contents);
    MY_FILES_DIR = realMyFiles;
    const std::vector<std::string> stored = storedFiles(file);
    const std::vector<std::string> rows = db.column("SELECT FILEDATA FROM VERSIONS ORDER BY VERSION");
    ASSERT_EQ(rows.size(), 3u);
    ASSERT_EQ(rows[0].rfind((alias / "MyFiles").string(), 0), 0u) << rows[0];
    WatchedVersionStore quarantine(QUARANTINE_TABLE_NAME);
    const Chunk held = Testing::makeChunk(0, 0, "me");
    const fs::path heldFile = fs::path(QUARANTINE_DIR.toUTF8()) / "12" / "held";
    fs::create_directories(heldFile.parent_path());
    std::ofstream(heldFile) << "held chunk";
    ActualFile throughAlias{pathOf(alias / "Quarantine" / "12" / "held"), 10};
    quarantine.putChunk(held, &throughAlias);
    // A file that nothing claims, under either spelling, still goes.
    const fs::path orphan = fs::path(MY_FILES_DIR.toUTF8()) / "7F" / "left-over";
    fs::create_directories(orphan.parent_path());
    std::ofstream(orphan) << "nobody's";

    for (bool deep : {false, true}) {
        checker->checkLocalFilesFullScan(deep);
        checker->checkQuarantineFiles(false);
        EXPECT_EQ(file.getVersionCount(), 3u) << deep;
        for (const std::string& path : stored)
            EXPECT_TRUE(fs::exists(path)) << path << " deep=" << deep;
        EXPECT_TRUE(quarantine.hasChunk(held));
        EXPECT_TRUE(fs::exists(heldFile));
    }
    EXPECT_FALSE(fs::exists(orphan));
    EXPECT_EQ(checker->getReport().orphanedFilesDeleted, 1u);
    EXPECT_EQ(checker->getReport().versionsRemoved, 0u);
    FileArchiver fresh;
    for (uint32_t v = 0; v < 3; ++v)
        EXPECT_EQ(ArchiveFolders::read(fresh.uncompressWatchedFile(file, v)), contents[v]) << v;
}

TEST_F(ConsistencyCheckerTest, AMovedDataFolderKeepsEveryVersionAndEveryStoredFile) {
    std::vector<std::string> contents;
    WatchedFile file = archiveVersions(homeFile("moved.txt"), 3, &contents);
    const std::vector<std::string> before = storedFiles(file);
    // The whole archive folder moves; the rows still name the old place.
    const fs::path moved = folders.dir.path() / "moved-home" / "MyFiles";
    fs::create_directories(moved.parent_path());
    fs::rename(MY_FILES_DIR.toUTF8(), moved);
    const FilePath oldMyFiles = MY_FILES_DIR;
    MY_FILES_DIR = pathOf(moved);
    for (bool deep : {false, true}) {
        checker->checkLocalFilesFullScan(deep);
        EXPECT_EQ(file.getVersionCount(), 3u) << deep;
        const std::vector<std::string> after = storedFiles(file);
        ASSERT_EQ(after.size(), before.size());
        for (size_t v = 0; v < after.size(); ++v) {
            // The same archive place under the folder the program now runs in.
            EXPECT_EQ(fs::path(after[v]),
                      moved / fs::path(before[v]).parent_path().filename() / fs::path(before[v]).filename())
                << v;
            EXPECT_TRUE(fs::exists(after[v])) << after[v];
        }
    }
    const ConsistencyChecker::Report report = checker->getReport();
    EXPECT_EQ(report.versionsRemoved, 0u);
    EXPECT_EQ(report.localCopiesForgotten, 0u);
    EXPECT_EQ(report.orphanedFilesDeleted, 0u);
    EXPECT_TRUE(locationA.removedChunkRecords.empty());
    FileArchiver fresh;
    for (uint32_t v = 0; v < 3; ++v)
        EXPECT_EQ(ArchiveFolders::read(fresh.uncompressWatchedFile(file, v)), contents[v]) << v;
    // A file the program keeps under the old folder's name now reads from where it is: the
    // rows' texts are unchanged.
    EXPECT_EQ(db.column("SELECT FILEDATA FROM VERSIONS WHERE VERSION = 0"),
              std::vector<std::string>{before[0]});
    EXPECT_TRUE(FilePath(before[0]).isDescendentOf(oldMyFiles));
    MY_FILES_DIR = oldMyFiles;
}

TEST_F(ConsistencyCheckerTest, AMissingDataFolderIsReportedAndItsRecordsKept) {
    WatchedFile file = archiveVersions(homeFile("kept.txt"), 2);
    fs::rename(MY_FILES_DIR.toUTF8(), (folders.dir.path() / "data/MyFiles.away").string());
    WatchedVersionStore quarantine(QUARANTINE_TABLE_NAME);
    Chunk chunk = Testing::makeChunk(0, 0, "me");
    ActualFile actual{QUARANTINE_DIR / L"AB/file", 10};
    quarantine.putChunk(chunk, &actual);
    fs::remove_all(QUARANTINE_DIR.toUTF8());

    Testing::LogFileCapture log(3);
    checker->checkLocalFilesFullScan(false);
    checker->checkQuarantineFiles(false);
    EXPECT_EQ(file.getVersionCount(), 2u);
    EXPECT_TRUE(quarantine.hasChunk(chunk));
    EXPECT_TRUE(contains(log.messages(), "The My Files Dir folder " + MY_FILES_DIR.toUTF8() +
                                             " doesn't exist - not checked"));
}

// --- The decompression cache --------------------------------------------------------------------

TEST_F(ConsistencyCheckerTest, CacheEntriesWithoutAVersionOrOfTheWrongSizeGoWithTheirFiles) {
    WatchedFile sound = archiveVersions(homeFile("sound.txt"), 1);
    WatchedFile resized = archiveVersions(homeFile("resized.txt"), 1);
    WatchedFile gone = archiveVersions(homeFile("gone.txt"), 1);
    WatchedFile altered = archiveVersions(homeFile("altered.txt"), 1);
    DecompressionCache& cache = archive.getDecompressionCache();
    const std::string soundFile = archive.uncompressWatchedFile(sound, 0).toUTF8();
    const std::string resizedFile = archive.uncompressWatchedFile(resized, 0).toUTF8();
    const std::string goneFile = archive.uncompressWatchedFile(gone, 0).toUTF8();
    const std::string alteredFile = archive.uncompressWatchedFile(altered, 0).toUTF8();
    const WatchedVersionID goneId = gone.getWatchedVersionID(0);
    std::ofstream(resizedFile, std::ios::binary | std::ios::app) << "more";
    flipFirstByte(alteredFile);
    db.number("DELETE FROM VERSIONS WHERE WF_FILE = '" + gone.getFileUTF8() + "'");
    const fs::path orphan = fs::path(DECOMP_CACHE.toUTF8()) / "7F" / "left-over";
    fs::create_directories(orphan.parent_path());
    std::ofstream(orphan) << "nobody's";

    Testing::LogFileCapture log(3);
    checker->checkDecompCache(false);
    EXPECT_EQ(cache.getCount(), 2u);
    FilePath path;
    EXPECT_FALSE(cache.get(goneId, path));
    EXPECT_FALSE(cache.get(resized.getWatchedVersionID(0), path));
    EXPECT_TRUE(cache.get(sound.getWatchedVersionID(0), path));
    EXPECT_TRUE(fs::exists(soundFile));
    EXPECT_TRUE(fs::exists(alteredFile));
    EXPECT_FALSE(fs::exists(resizedFile));
    EXPECT_FALSE(fs::exists(goneFile));
    EXPECT_FALSE(fs::exists(orphan));
    EXPECT_TRUE(contains(log.messages(), "Found orphaned files in Decompression cache - deleting now"));
    EXPECT_EQ(checker->getReport().cacheEntriesRemoved, 2u);
    EXPECT_EQ(checker->getReport().orphanedFilesDeleted, 1u);

    // Reading the contents finds the altered one.
    checker->checkDecompCache(true);
    EXPECT_EQ(cache.getCount(), 1u);
    EXPECT_FALSE(fs::exists(alteredFile));
    EXPECT_TRUE(fs::exists(soundFile));
}

TEST_F(ConsistencyCheckerTest, AnEntryWhoseRowWentIsDroppedEvenWhenNoFileIsUnclaimed) {
    WatchedFile file = archiveVersions(homeFile("only.txt"), 1);
    archive.uncompressWatchedFile(file, 0);
    db.number("DELETE FROM VERSIONS");
    Testing::LogFileCapture log(3);
    checker->checkDecompCache(false);
    EXPECT_EQ(archive.getDecompressionCache().getCount(), 0u);
    // The dropped entry's file is still in the set, so the orphan step speaks, finding it gone.
    EXPECT_TRUE(contains(log.messages(), "Found orphaned files in Decompression cache - deleting now"));
    EXPECT_EQ(checker->getReport().orphanedFilesDeleted, 0u);
}

// --- Chunks of other users ----------------------------------------------------------------------

class ReceivedChunksCheckTest : public ConsistencyCheckerTest {
protected:
    void SetUp() override {
        ConsistencyCheckerTest::SetUp();
        if (IsSkipped())
            return;
        mine.addBuddy("other", other.publicKey);
    }

    // A chunk of the owner as a buddy sends it, stored and recorded as received.
    std::pair<Chunk, fs::path> receive(const std::string& name, const Testing::FixtureUserKeys& owner) {
        const fs::path plain =
            folders.write("plain-" + name, std::string(3000, static_cast<char>('a' + name.size())));
        WatchedFileRun run(owner.id, FilePathEncrypted("enc-" + name), TimeStamp(1000));
        Chunk chunk(WatchedVersionID(run, 0, TimeStamp(2000), 3000, bytes("chk"), bytes("dlt"), 3000), 0, 1,
                    3000);
        const fs::path file = fs::path(OTHER_PEOPLES_FILES_DIR.toUTF8()) / owner.id.toString() / "3C" / name;
        fs::create_directories(file.parent_path());
        {
            auto encoded = chunk.openEncodedStream(pathOf(plain), owner);
            FileOutputStream out(pathOf(file), false, false);
            copyStream(*encoded, out);
            out.close();
        }
        ActualFile actual{pathOf(file), fs::file_size(file)};
        store.putChunk(chunk, &actual);
        return {chunk, file};
    }

    Testing::FixtureUserKeys mine{"me", "owner"};
    Testing::FixtureUserKeys other{"other", "other"};
    Testing::FixtureUserKeys stranger{"stranger", "other"};
    Testing::InstalledUserKeys installed{mine};
    WatchedVersionStore store{RECEIVEDFILES_TABLE_NAME};
};

// The whole data folder moves: the rows of other users' chunks and of the quarantine still name
// the old place, and each is its file under the new folder, neither missing nor an orphan.
TEST_F(ReceivedChunksCheckTest, AMovedDataFolderKeepsOtherUsersChunksAndTheQuarantine) {
    const auto [chunk, file] = receive("kept", other);
    WatchedVersionStore quarantine(QUARANTINE_TABLE_NAME);
    const Chunk held = Testing::makeChunk(0, 0, "me");
    const fs::path heldFile = fs::path(QUARANTINE_DIR.toUTF8()) / "12" / "held";
    fs::create_directories(heldFile.parent_path());
    std::ofstream(heldFile) << "held chunk";
    ActualFile heldActual{pathOf(heldFile), 10};
    quarantine.putChunk(held, &heldActual);
    archive.addAmountOfOthersDataStoredLocally(fs::file_size(file));

    const fs::path old = folders.dir.path() / "data";
    const fs::path moved = folders.dir.path() / "moved-home" / "data";
    fs::create_directories(moved.parent_path());
    fs::rename(old, moved);
    MY_FILES_DIR = pathOf(moved / "MyFiles");
    OTHER_PEOPLES_FILES_DIR = pathOf(moved / "OtherPeoplesFiles");
    QUARANTINE_DIR = pathOf(moved / "Quarantine");
    DECOMP_CACHE = pathOf(moved / "DecompCache");
    TEMP_DIR = pathOf(moved / "Temp");
    DATA_ROOT_DIR = pathOf(moved);
    const fs::path movedFile = moved / fs::relative(file, old);
    const fs::path movedHeld = moved / fs::relative(heldFile, old);

    for (bool deep : {false, true}) {
        checker->checkOthersFilesFullScan(deep);
        // Not verified: the held file stands for a chunk and is none.
        checker->checkQuarantineFiles(false);
        checker->removeQuarantineFilesWithoutARow();
        EXPECT_TRUE(store.hasChunk(chunk)) << deep;
        EXPECT_TRUE(quarantine.hasChunk(held)) << deep;
        EXPECT_TRUE(fs::exists(movedFile)) << deep;
        EXPECT_TRUE(fs::exists(movedHeld)) << deep;
    }
    ActualFile found;
    ASSERT_TRUE(store.findChunk(chunk, &found));
    EXPECT_EQ(found.path, pathOf(movedFile));
    const ConsistencyChecker::Report report = checker->getReport();
    EXPECT_EQ(report.receivedChunksRemoved, 0u);
    EXPECT_EQ(report.quarantineChunksRemoved, 0u);
    EXPECT_EQ(report.orphanedFilesDeleted, 0u);
}

TEST_F(ReceivedChunksCheckTest, MissingShortAndAlteredChunksGoWithTheirRowsAndFiles) {
    const auto [sound, soundFile] = receive("sound", other);
    const auto [shortChunk, shortFile] = receive("short", other);
    const auto [missing, missingFile] = receive("missing", other);
    const auto [altered, alteredFile] = receive("altered", other);
    const auto [unknown, unknownFile] = receive("unknown", stranger);
    const uint64_t recordedShort = fs::file_size(shortFile);
    fs::resize_file(shortFile, recordedShort - 10);
    fs::remove(missingFile);
    flipFirstByte(alteredFile.string());
    const fs::path orphan = fs::path(OTHER_PEOPLES_FILES_DIR.toUTF8()) / "other" / "3C" / "unrecorded";
    std::ofstream(orphan) << "x";
    // A row naming a file outside the folder loses the row, never the file.
    const auto [outside, outsideFile] = receive("outside", other);
    const fs::path precious = folders.write("precious", "the user's own");
    ActualFile elsewhere{pathOf(precious), 1};
    store.putChunk(outside, &elsewhere);

    const auto recordedTotal = static_cast<uint64_t>(store.getTotalActualSize());
    archive.addAmountOfOthersDataStoredLocally(recordedTotal);
    const uint64_t kept = fs::file_size(soundFile) + fs::file_size(alteredFile) + fs::file_size(unknownFile);

    Testing::LogFileCapture log(3);
    checker->checkOthersFilesFullScan(false);
    // The full pass leaves the total to the recount that follows it.
    EXPECT_EQ(archive.getAmountOfOthersDataStoredLocally(), recordedTotal);
    checker->checkOthersFilesQuickCheck();
    EXPECT_EQ(archive.getAmountOfOthersDataStoredLocally(), kept);
    EXPECT_TRUE(store.hasChunk(sound));
    EXPECT_FALSE(store.hasChunk(shortChunk));
    EXPECT_FALSE(store.hasChunk(missing));
    EXPECT_FALSE(store.hasChunk(outside));
    EXPECT_TRUE(fs::exists(precious));
    // Its size is right: only reading it finds the change.
    EXPECT_TRUE(store.hasChunk(altered));
    EXPECT_TRUE(store.hasChunk(unknown));
    EXPECT_FALSE(fs::exists(shortFile));
    EXPECT_FALSE(fs::exists(orphan));
    EXPECT_TRUE(fs::exists(soundFile));
    const std::vector<std::string> messages = log.messages();
    EXPECT_TRUE(contains(messages, "Other persons file for " + shortChunk.toString() +
                                       " exists but is the wrong size expected " +
                                       std::to_string(recordedShort) + " but found " +
                                       std::to_string(recordedShort - 10) + " - now deleting"));
    EXPECT_TRUE(contains(messages, "Found orphaned files in other users' files folder - deleting now"));
    // The missing file's row goes without a word of its own.
    EXPECT_FALSE(containsPrefix(messages, "Other persons file for " + missing.toString()));
    EXPECT_EQ(checker->getReport().receivedChunksRemoved, 3u);

    checker->checkOthersFilesFullScan(true);
    EXPECT_FALSE(store.hasChunk(altered));
    EXPECT_FALSE(fs::exists(alteredFile));
    EXPECT_TRUE(store.hasChunk(sound));
    // Nothing can be said against a chunk whose owner's key is not known.
    EXPECT_TRUE(store.hasChunk(unknown));
    EXPECT_TRUE(fs::exists(unknownFile));
    EXPECT_TRUE(contains(log.messages(), "Verification of other's chunk failed"));
    EXPECT_EQ(checker->getReport().receivedChunksRemoved, 4u);
}

// --- The quarantine -----------------------------------------------------------------------------

TEST_F(ConsistencyCheckerTest, QuarantineRowsWithoutAFileAreLeftAndThoseWithAMissingOneGo) {
    WatchedVersionStore quarantine(QUARANTINE_TABLE_NAME);
    const Chunk awaited = Testing::makeChunk(0, 0, "me");
    const Chunk missing = Testing::makeChunk(0, 1, "me");
    const Chunk held = Testing::makeChunk(0, 2, "me");
    const fs::path heldFile = fs::path(QUARANTINE_DIR.toUTF8()) / "12" / "held";
    const fs::path orphan = fs::path(QUARANTINE_DIR.toUTF8()) / "12" / "orphan";
    fs::create_directories(heldFile.parent_path());
    std::ofstream(heldFile) << "held chunk";
    std::ofstream(orphan) << "orphan";
    const fs::path marker = fs::path(QUARANTINE_DIR.toUTF8()) / ".corvane-folder";
    std::ofstream(marker) << "";
    ActualFile none{FilePath(), 0};
    ActualFile gone{QUARANTINE_DIR / L"12/gone", 10};
    // The size is not looked at without reading the file.
    ActualFile present{pathOf(heldFile), 99999};
    quarantine.putChunk(awaited, &none);
    quarantine.putChunk(missing, &gone);
    quarantine.putChunk(held, &present);

    Testing::LogFileCapture log(3);
    checker->checkQuarantineFiles(false);
    EXPECT_TRUE(quarantine.hasChunk(awaited));
    EXPECT_FALSE(quarantine.hasChunk(missing));
    EXPECT_TRUE(quarantine.hasChunk(held));
    EXPECT_TRUE(fs::exists(heldFile));
    EXPECT_FALSE(fs::exists(orphan));
    EXPECT_TRUE(fs::exists(marker)) << "the folder's own marker is no orphan";
    EXPECT_TRUE(contains(log.messages(), "Found orphaned files in  quarantine folder - deleting now"));
    EXPECT_EQ(checker->getReport().quarantineChunksRemoved, 1u);
}

// A start after one unclean stop runs only the quick passes: they too delete the files in
// quarantine that no row names, and leave a quarantined chunk that waits for the rest of its version.
TEST_F(ConsistencyCheckerTest, AStartAfterOneUncleanStopDeletesQuarantineFilesThatNoRowNames) {
    CLEANSHUTDOWN_FLAG_FILE = pathOf(folders.dir.path() / "data/cleanshutdown");
    CHECK_RUN_LAST_TIME = pathOf(folders.dir.path() / "data/checkdoneonce");
    Testing::FixtureUserKeys keys{"me", "owner"};
    Testing::InstalledUserKeys installed{keys};
    const FilePath path = homeFile("two-chunks.bin");
    std::ofstream(path.toUTF8(), std::ios::binary) << Testing::randomBytes(CHUNK_SIZE + 5000, 72);
    WatchedFile file = WatchedFile::insert(path, TimeStamp(1000), BL_NOT, WatchedFile::RS_LIVE);
    const Version version = archive.archiveNewVersion(file);
    std::vector<Chunk> chunks;
    Chunk::getChunks(file, version, chunks);
    ASSERT_EQ(chunks.size(), 2u);
    const fs::path folder = fs::path(QUARANTINE_DIR.toUTF8()) / "3A";
    fs::create_directories(folder);
    const fs::path held = folder / "held", orphan = folder / "orphan";
    std::ofstream(held, std::ios::binary) << "the first chunk, its second still awaited";
    std::ofstream(orphan, std::ios::binary) << "moved in, its row never written";
    const fs::path marker = fs::path(QUARANTINE_DIR.toUTF8()) / ".corvane-folder";
    std::ofstream(marker) << "";
    const ActualFile heldFile{pathOf(held), 41};
    archive.getQuarantineStore().putChunk(chunks[0], &heldFile);

    Testing::LogFileCapture log(3);
    EXPECT_EQ(doIntegrityChecks(0, *checker, nullptr), INTEGRITY_CHECKS_BASIC);
    EXPECT_FALSE(fs::exists(orphan));
    EXPECT_TRUE(fs::exists(held));
    EXPECT_TRUE(fs::exists(marker)) << "the folder's own marker is no orphan";
    EXPECT_TRUE(archive.getQuarantineStore().hasChunk(chunks[0]));
    EXPECT_TRUE(contains(log.messages(), "Found orphaned files in  quarantine folder - deleting now"));
    EXPECT_EQ(checker->getReport().orphanedFilesDeleted, 1u);
}

// --- Derived tables -----------------------------------------------------------------------------

TEST_F(ConsistencyCheckerTest, TheVersionCountsAndThePathTablesAreRebuiltFromTheRecords) {
    WatchedFile live = archiveVersions(homeFile("live.txt"), 2);
    WatchedFile nonLive =
        archiveVersions(homeFile("old.txt"), 1, nullptr, TimeStamp(1000), WatchedFile::RS_NON_LIVE);
    WatchedFile recovered =
        WatchedFile::insert(homeFile("back.txt"), TimeStamp(1000), BL_NOT, WatchedFile::RS_RECOVERED);
    // Counts and tables gone wrong.
    db.number("UPDATE WATCHEDFILES SET VERSIONS = 7");
    db.number("DELETE FROM WATCHEDFILEPATHS");
    db.number("DELETE FROM DIRECTORIES");
    db.number("INSERT INTO WATCHEDFILEPATHS_ALL (PATH, BACKUPSTATUS, PARENTDIR) VALUES ('/stale', 0, '/')");

    checker->rebuildWatchedFilesAnyVersionField();
    checker->rebuildFileAndDirTables();
    EXPECT_EQ(versionsColumn(live), 2);
    EXPECT_EQ(versionsColumn(nonLive), 1);
    EXPECT_EQ(versionsColumn(recovered), 0);
    auto paths = [&](const char* table) {
        std::vector<std::string> rows =
            db.column(std::string("SELECT PATH FROM ") + table + " ORDER BY PATH");
        return rows;
    };
    // back.txt < live.txt < old.txt
    EXPECT_EQ(paths("WATCHEDFILEPATHS"),
              (std::vector<std::string>{live.getFileUTF8(), nonLive.getFileUTF8()}));
    EXPECT_EQ(paths("WATCHEDFILEPATHS_ALL"),
              (std::vector<std::string>{recovered.getFileUTF8(), live.getFileUTF8(), nonLive.getFileUTF8()}));
    // The root row of each folder table counts its files.
    EXPECT_EQ(db.number("SELECT _NOT FROM DIRECTORIES WHERE PATH = ''"), 2);
    EXPECT_EQ(db.number("SELECT _NOT FROM DIRECTORIES_ALL WHERE PATH = ''"), 3);
}

// --- The quick passes and the start-up ----------------------------------------------------------

TEST_F(ConsistencyCheckerTest, TheQuickPassesAskTheBackupManagerAndTheAutoDeleteCache) {
    // Only what buddies hold counts against the user's allowance.
    locationA.storedBytes = 700;
    locationB.storedBytes = 500;
    archive.addAmountOfMyDataStoredRemotely(123456);
    checker->checkLocalFilesQuickCheck();
    EXPECT_EQ(archive.getAmountOfMyDataStoredRemotely(), 700u);
    checker->rebuildVersionAutoDeleteFlag();
    EXPECT_EQ(events,
              (std::vector<std::string>{"refreshBackupStatusCache", "requestCacheRefreshOfAllLocations",
                                        "checkForFullyBackedUpFiles", "initFullClean"}));
}

TEST_F(ConsistencyCheckerTest, VersionsThatCannotBeRebuiltFromQuarantineAreReportedAndTheStartGoesOn) {
    Testing::FixtureUserKeys keys{"me", "owner"};
    Testing::InstalledUserKeys installed{keys};
    std::vector<WatchedFile> files;
    for (const char* name : {"lost-a.txt", "lost-b.txt"}) {
        files.push_back(archiveVersions(homeFile(name), 1));
        const Version version = files.back().getVersion(0);
        std::vector<Chunk> chunks;
        Chunk::getChunks(files.back(), version, chunks);
        version.deleteLocalCache();
        // Chunks that came back damaged.
        for (const Chunk& chunk : chunks) {
            const fs::path file =
                fs::path(QUARANTINE_DIR.toUTF8()) / "5E" / (std::string(name) + std::to_string(chunk.chunk));
            fs::create_directories(file.parent_path());
            std::ofstream(file, std::ios::binary) << std::string(chunk.chunkSize, 'z');
            ActualFile actual{pathOf(file), chunk.chunkSize};
            archive.getQuarantineStore().putChunk(chunk, &actual);
        }
    }
    Testing::LogFileCapture log(3);
    checker->checkLocalFilesQuickCheck();
    const std::vector<std::string> messages = log.messages();
    EXPECT_EQ(
        std::count(messages.begin(), messages.end(), "Problems occurred during quarantine reconstruction"),
        1);
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "Couldn't rebuild a version from quarantine"), 2);
    for (const WatchedFile& file : files)
        EXPECT_TRUE(file.getVersion(0).getFileData().empty());
    EXPECT_EQ(events.back(), "checkForFullyBackedUpFiles");
}

TEST_F(ConsistencyCheckerTest, AStartAfterTwoCrashesRepairsAndACleanStartTouchesNothing) {
    CLEANSHUTDOWN_FLAG_FILE = pathOf(folders.dir.path() / "data/cleanshutdown");
    CHECK_RUN_LAST_TIME = pathOf(folders.dir.path() / "data/checkdoneonce");
    WatchedFile file = archiveVersions(homeFile("crashed.txt"), 3);
    const std::vector<std::string> stored = storedFiles(file);
    fs::resize_file(stored[1], 10);

    // A clean end before: nothing is checked.
    std::ofstream(CLEANSHUTDOWN_FLAG_FILE.toUTF8()) << "";
    EXPECT_EQ(doIntegrityChecks(0, *checker, nullptr), INTEGRITY_CHECKS_NONE);
    EXPECT_EQ(file.getVersionCount(), 3u);
    // The first start after a crash runs the basic passes only.
    EXPECT_EQ(doIntegrityChecks(0, *checker, nullptr), INTEGRITY_CHECKS_BASIC);
    EXPECT_EQ(file.getVersionCount(), 3u);
    // It crashed again: the full passes forget the damaged local copy, and only that.
    EXPECT_EQ(doIntegrityChecks(0, *checker, nullptr), INTEGRITY_CHECKS_FULL);
    EXPECT_EQ(file.getVersionCount(), 3u);
    EXPECT_TRUE(file.getVersion(1).isLocalCacheDeleted());
    EXPECT_TRUE(fs::exists(stored[0]));
    EXPECT_FALSE(fs::exists(stored[1]));
    EXPECT_TRUE(fs::exists(stored[2]));
}

} // namespace
} // namespace Velmora
