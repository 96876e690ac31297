#include "ArchiveTestSupport.h"
#include "archive/FileArchiver.h"
#include "archive/NewVersion.h"
#include "archive/PartialRestoreFiles.h"
#include "archive/RecoveredFileException.h"
#include "archive/VersionBackupQueue.h"
#include "database/Database.h"
#include "database/MainDatabase.h"
#include "platform/Exceptions.h"
#include "platform/FileOperations.h"
#include "platform/Process.h"
#include "platform/SharedOpen.h"
#include "streams/ProgressCallback.h"
#include "streams/crypto/Hashes.h"
#include "support/ChildProcess.h"
#include "support/Eventually.h"
#include "support/FifoWithoutWriter.h"
#include "support/LogCapture.h"
#include "support/RandomBytes.h"
#include "support/WatchedFilesDatabase.h"
#include "watch/Version.h"
#include "watch/WatchedFile.h"
#include "xdelta3/StoreOnly.h"

#include <algorithm>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <iterator>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace Velmora {
namespace {

namespace fs = std::filesystem;
using Testing::ArchiveFolders;
using Testing::pathOf;

class RecordingBackupQueue : public VersionBackupQueue {
public:
    RecordingBackupQueue() { globalVersionBackupQueue = this; }
    ~RecordingBackupQueue() override { globalVersionBackupQueue = nullptr; }
    void queueNewVersionForBackup(const WatchedFile& file, const Version& version) override {
        newVersions.emplace_back(file.getFile(), version.getVersionNumber());
    }
    void queueNewVersionsForBackup(const std::vector<std::pair<WatchedFile, Version>>& versions) override {
        batches.push_back(versions.size());
        VersionBackupQueue::queueNewVersionsForBackup(versions);
    }
    void queueChunksForBackup(const WatchedFile& file) override { chunkFiles.push_back(file.getFile()); }
    std::vector<std::pair<FilePath, uint32_t>> newVersions;
    // The size of each hand-over of a transaction's versions.
    std::vector<size_t> batches;
    std::vector<FilePath> chunkFiles;
};

class ArchiveStoreTest : public testing::Test {
protected:
    void SetUp() override {
        if (!folders.haveTool())
            GTEST_SKIP() << "xdelta3 or the wrapper is missing";
        watchedPath = pathOf(folders.dir.path() / "home" / "report.txt");
        fs::create_directories(folders.dir.path() / "home");
        setContent(Testing::versionText(0), 0);
        watched = WatchedFile::insert(watchedPath, TimeStamp(1000), BL_NOT, WatchedFile::RS_LIVE);
    }
    // Writes the watched file with a distinct modification time for each version.
    void setContent(const std::string& content, int version) {
        std::ofstream(watchedPath.toUTF8(), std::ios::binary | std::ios::trunc) << content;
        Platform::setFileModifiedTime(watchedPath, TimeStamp(130000000000000000LL + version * 10000000LL));
    }
    FilePath restored(const std::string& name) {
        fs::create_directories(folders.dir.path() / "restored");
        return pathOf(folders.dir.path() / "restored" / name);
    }
    std::string lastRun() {
        std::ifstream in(folders.runLog());
        std::string line, last;
        while (std::getline(in, line))
            last = line;
        return last;
    }
    size_t versionRows() { return static_cast<size_t>(db.number("SELECT COUNT(*) FROM VERSIONS")); }

    Testing::WatchedFilesDatabase db; // first: it sets the default settings
    ArchiveFolders folders;
    RecordingBackupQueue queue;
    FileArchiver archive;
    FilePath watchedPath;
    WatchedFile watched;
};

TEST_F(ArchiveStoreTest, ThreeVersionsAreArchivedAndEachRestoresToItsBytesAndTime) {
    std::vector<std::string> contents;
    std::vector<Version> versions;
    for (int v = 0; v < 3; ++v) {
        contents.push_back(Testing::versionText(v));
        setContent(contents.back(), v);
        versions.push_back(archive.archiveNewVersion(watched));
        const Version& version = versions.back();
        EXPECT_EQ(version.getVersionNumber(), static_cast<uint32_t>(v));
        const FilePath stored = version.getFileData();
        // MyFiles/HH/<unique name>.xd
        EXPECT_EQ(stored.getParentFolder().getParentFolder(), MY_FILES_DIR);
        EXPECT_EQ(stored.getParentFolder().getNamePart().size(), 2u);
        EXPECT_TRUE(stored.hasExtension(L".xd")) << stored.toUTF8();
        EXPECT_EQ(version.getOriginalFileSize(), contents.back().size());
        EXPECT_EQ(version.getTimeStamp(), Platform::getFileModifiedTime(watchedPath));
        EXPECT_EQ(version.getCheck(), Cryptography::hashFile(watchedPath));
        EXPECT_EQ(version.getCheckDelta(), Cryptography::hashFile(stored));
        EXPECT_EQ(version.getFileDataSize(), Platform::getFileSize(stored));
        ASSERT_EQ(queue.newVersions.size(), static_cast<size_t>(v + 1));
        EXPECT_EQ(queue.newVersions.back(), std::make_pair(watchedPath, static_cast<uint32_t>(v)));
    }
    EXPECT_NE(versions[0].getFileData(), versions[1].getFileData());
    EXPECT_LT(versions[2].getFileDataSize(), contents[2].size() / 10); // a delta
    EXPECT_EQ(watched.getVersionCount(), 3u);
    EXPECT_EQ(folders.filesIn(TEMP_DIR), 0u);

    // A new archive object, as after a restart: every version comes from the stored files.
    FileArchiver fresh;
    for (uint32_t v = 0; v < 3; ++v) {
        const FilePath out = restored(Testing::numbered("v", v));
        fresh.recoverLocalVersion(watched, v, out, nullptr);
        EXPECT_EQ(ArchiveFolders::read(out), contents[v]) << v;
        EXPECT_EQ(Platform::getFileModifiedTime(out), versions[v].getTimeStamp()) << v;
    }
    EXPECT_EQ(FileArchiver::getLocalVersionFile(watched, 1), versions[1].getFileData());
    EXPECT_EQ(ArchiveFolders::read(fresh.uncompressWatchedFile(watched, 2)), contents[2]);
}

// The archive's sub-folders are not made again for every version, yet one removed under the
// running program (the data folder wiped) is made again: the versions refused meanwhile record
// nothing and leave no file, and a later attempt stores a version that decodes.
TEST_F(ArchiveStoreTest, ArchiveFoldersRemovedUnderTheProgramAreMadeAgain) {
    archive.archiveNewVersion(watched);
    const FilePath otherPath = pathOf(folders.dir.path() / "home" / "other.txt");
    std::ofstream(otherPath.toUTF8(), std::ios::binary) << Testing::versionText(7);
    WatchedFile other = WatchedFile::insert(otherPath, TimeStamp(2000), BL_NOT, WatchedFile::RS_LIVE);
    for (const auto& entry : fs::directory_iterator(MY_FILES_DIR.toUTF8()))
        fs::remove_all(entry.path());
    size_t refused = 0;
    std::optional<Version> stored;
    ASSERT_TRUE(Testing::eventually([&] {
        try {
            stored = archive.archiveNewVersion(other);
            return true;
        } catch (ExceptionWithLine&) {
            ++refused;
            EXPECT_EQ(versionRows(), 1u);
            EXPECT_EQ(folders.filesIn(MY_FILES_DIR), 0u);
            return false;
        }
    }));
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->getVersionNumber(), 0u);
    EXPECT_TRUE(Platform::doesFileExist(stored->getFileData()));
    const FilePath out = restored("other");
    archive.recoverLocalVersion(other, 0, out, nullptr);
    EXPECT_EQ(ArchiveFolders::read(out), Testing::versionText(7));
    // Sub-folders made again stay usable for the versions after. One that lands in a removed
    // folder still taken as there is refused once, and from then on every folder is made again.
    size_t laterRefusals = 0;
    for (int v = 1; v < 4; ++v) {
        std::ofstream(otherPath.toUTF8(), std::ios::binary | std::ios::trunc) << Testing::versionText(7 + v);
        std::optional<Version> later;
        for (int attempt = 0; attempt < 2 && !later; ++attempt) {
            try {
                later = archive.archiveNewVersion(other);
            } catch (ExceptionWithLine&) {
                ++laterRefusals;
            }
        }
        ASSERT_TRUE(later.has_value()) << v;
        EXPECT_EQ(later->getVersionNumber(), static_cast<uint32_t>(v));
    }
    EXPECT_LE(laterRefusals, 1u);
    SUCCEED() << refused << " attempts refused";
}

TEST_F(ArchiveStoreTest, LargeFilesGoThroughTheTemporaryFolder) {
    struct Case {
        size_t size;
        bool viaTemporary;
    };
    for (const Case& c : {Case{1048576, false}, Case{1048577, true}}) {
        std::string content = Testing::versionText(static_cast<int>(c.size % 7), 60000).substr(0, c.size);
        ASSERT_EQ(content.size(), c.size);
        setContent(content, static_cast<int>(c.size % 7));
        const Version version = archive.archiveNewVersion(watched);
        const std::string run = lastRun();
        const std::string output = run.substr(run.rfind(' ') + 1);
        EXPECT_EQ(output.rfind(TEMP_DIR.toUTF8(), 0) == 0, c.viaTemporary) << run;
        EXPECT_EQ(output == version.getFileData().toUTF8(), !c.viaTemporary) << run;
        EXPECT_TRUE(Platform::doesFileExist(version.getFileData()));
        EXPECT_EQ(folders.filesIn(TEMP_DIR), 0u);
        EXPECT_EQ(version.getOriginalFileSize(), c.size);
    }
}

// The versions one transaction records go to the backup queue together, in order, once it has
// committed; a rolled-back transaction's go nowhere and leave the next transaction's alone.
TEST_F(ArchiveStoreTest, TheVersionsOfOneTransactionAreQueuedTogetherOnceItCommits) {
    Databases::Database& database = Databases::getMainDatabase();
    {
        Databases::TransactionScope transaction = database.beginTransaction(false);
        for (int v = 0; v < 3; ++v) {
            setContent(Testing::versionText(v), v);
            archive.archiveNewVersion(watched);
        }
        EXPECT_TRUE(queue.newVersions.empty()) << "queued before the commit";
        transaction.close();
    }
    EXPECT_EQ(queue.batches, std::vector<size_t>{3});
    EXPECT_EQ(queue.newVersions, (std::vector<std::pair<FilePath, uint32_t>>{
                                     {watchedPath, 0}, {watchedPath, 1}, {watchedPath, 2}}));

    {
        Databases::TransactionScope transaction = database.beginTransaction(false);
        setContent(Testing::versionText(3), 3);
        archive.archiveNewVersion(watched);
        database.setRollbackOnly();
        transaction.close();
    }
    EXPECT_EQ(queue.batches, std::vector<size_t>{3});
    EXPECT_EQ(watched.getVersionCount(), 3u);
    {
        Databases::TransactionScope transaction = database.beginTransaction(false);
        setContent(Testing::versionText(4), 4);
        archive.archiveNewVersion(watched);
        transaction.close();
    }
    EXPECT_EQ(queue.batches, (std::vector<size_t>{3, 1}));
    EXPECT_EQ(queue.newVersions.back(), std::make_pair(watchedPath, 3u));

    // Without a transaction: at once, on its own.
    setContent(Testing::versionText(5), 5);
    archive.archiveNewVersion(watched);
    EXPECT_EQ(queue.batches, (std::vector<size_t>{3, 1}));
    EXPECT_EQ(queue.newVersions.back(), std::make_pair(watchedPath, 4u));
}

TEST_F(ArchiveStoreTest, AFailedEncodingRecordsNothingAndLeavesNoFile) {
    struct Case {
        const char* body;
        const char* message;
    };
    const Case cases[] = {
        {"for last; do :; done\necho partial > \"$last\"\nexit 1",
         "Xdelta reported failure - probably file no longer exists"},
        {"exit 0", "Couldn't compress file - the delta didn't get created ("},
    };
    for (bool large : {false, true}) {
        // Text above the size that this process compresses itself: a small, incompressible or
        // short file is stored without the tool.
        setContent(large ? std::string(1048577, 'x') : Testing::versionText(0, 20000), large ? 1 : 0);
        for (const Case& c : cases) {
            folders.setToolBody(c.body);
            const std::string message = Testing::messageOf([&] { archive.archiveNewVersion(watched); });
            EXPECT_EQ(message.rfind(c.message, 0), 0u) << message;
            EXPECT_EQ(versionRows(), 0u);
            EXPECT_EQ(folders.filesIn(MY_FILES_DIR), 0u);
            EXPECT_EQ(folders.filesIn(TEMP_DIR), 0u);
        }
    }
    EXPECT_TRUE(queue.newVersions.empty());
}

// Another program writes the file while the tool reads it: the result is given up, the way a
// locked file is, so that the snapshot is taken again later.
TEST_F(ArchiveStoreTest, AFileChangedDuringEncodingIsRefused) {
    // Above the size that this process compresses itself, so that the tool reads it.
    setContent(Testing::versionText(0, 20000), 0);
    folders.setToolBody("for a; do input=$out; out=$a; done\necho appended >> \"$input\"\nexec \"" +
                        folders.realWrapper.string() + "\" \"$@\"");
    const std::string message =
        Testing::messageOfThrown<FileException>([&] { archive.archiveNewVersion(watched); });
    EXPECT_EQ(message, "Couldn't open read handle to file [OS Error: " + std::to_string(EBUSY) + "]");
    EXPECT_EQ(versionRows(), 0u);
    EXPECT_EQ(folders.filesIn(MY_FILES_DIR), 0u);
}

TEST_F(ArchiveStoreTest, ALockedOrMissingFileIsALockedFile) {
    // A writer of the program itself holds the file, denying everyone or only other writers.
    for (Platform::ShareMode share : {Platform::ShareMode::DenyAll, Platform::ShareMode::DenyWriters}) {
        const int writer = Platform::sharedOpenDescriptor(watchedPath, O_WRONLY, share);
        ASSERT_GE(writer, 0);
        EXPECT_EQ(Testing::messageOfThrown<FileException>([&] { archive.archiveNewVersion(watched); }),
                  "Couldn't open read handle to file [OS Error: " + std::to_string(EBUSY) + "]");
        close(writer);
    }
    fs::remove(watchedPath.toUTF8());
    EXPECT_EQ(Testing::messageOfThrown<FileException>([&] { archive.archiveNewVersion(watched); }),
              "Couldn't open read handle to file [OS Error: " + std::to_string(ENOENT) + "]");
    EXPECT_EQ(versionRows(), 0u);
    EXPECT_EQ(folders.runs(), 0);
}

// A small file's first version is read once through its read handle and written in one go, by
// no tool: its stored bytes are exactly the wrapper's for the same file, plain xdelta3 decodes
// them, and the version's check values, size and time are those of the file and the stored file.
TEST_F(ArchiveStoreTest, ASmallFirstVersionIsStoredAsTheWrapperStoresIt) {
    const size_t small = CorvaneXdelta::SMALL_FILE_SIZE;
    std::string text;
    while (text.size() < small)
        text += Testing::versionText(static_cast<int>(text.size() % 5), 20);
    struct Case {
        const char* name;
        std::string content;
    };
    const Case cases[] = {
        {"empty", std::string()},
        {"one byte", "x"},
        {"text", text.substr(0, 3000)},
        {"random bytes", Testing::randomBytes(5000, 11)},
        {"just below the small size", text.substr(0, small - 1)},
    };
    fs::create_directories(folders.dir.path() / "out");
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string tag = "small" + std::to_string(index++);
        const FilePath path = pathOf(folders.dir.path() / "home" / (tag + ".txt"));
        std::ofstream(path.toUTF8(), std::ios::binary) << c.content;
        Platform::setFileModifiedTime(path, TimeStamp(130000000000000000LL + index * 10000000LL + 1234));
        WatchedFile file = WatchedFile::insert(path, TimeStamp(1000), BL_NOT, WatchedFile::RS_LIVE);
        folders.resetRuns();
        const Version version = archive.archiveNewVersion(file);
        EXPECT_EQ(folders.runs(), 0);
        const FilePath stored = version.getFileData();
        const FilePath byWrapper = pathOf(folders.dir.path() / "out" / (tag + ".w"));
        ASSERT_EQ(Platform::runProcess(std::vector<std::wstring>{pathOf(folders.realWrapper), L"-A=", L"-f",
                                                                 L"-D", path, byWrapper},
                                       PRIORITY_NORMAL),
                  0u);
        EXPECT_EQ(ArchiveFolders::read(stored), ArchiveFolders::read(byWrapper));
        const FilePath decoded = pathOf(folders.dir.path() / "out" / (tag + ".plain"));
        ASSERT_EQ(Platform::runProcess(
                      std::vector<std::wstring>{L"/usr/bin/xdelta3", L"-d", L"-f", stored, decoded},
                      PRIORITY_NORMAL),
                  0u);
        EXPECT_EQ(ArchiveFolders::read(decoded), c.content);
        EXPECT_EQ(version.getOriginalFileSize(), c.content.size());
        EXPECT_EQ(version.getTimeStamp(), Platform::getFileModifiedTime(path));
        EXPECT_EQ(version.getCheck(), Cryptography::hashFile(path));
        EXPECT_EQ(version.getCheckDelta(), Cryptography::hashFile(stored));
        EXPECT_EQ(version.getFileDataSize(), Platform::getFileSize(stored));
        const FilePath out = restored(tag);
        archive.recoverLocalVersion(file, 0, out, nullptr);
        EXPECT_EQ(ArchiveFolders::read(out), c.content);
    }
    EXPECT_EQ(folders.filesIn(TEMP_DIR), 0u);
}

// The caller's look at the open read handle (the snapshotter's test for other writers) comes
// before the encoding, on the handle the encoding reads: a failing look, or a file written to
// meanwhile, records nothing and leaves no stored file, small or large.
TEST_F(ArchiveStoreTest, TheLookAtTheOpenHandleAndAWriteMeanwhileFailTheEncoding) {
    for (bool large : {false, true}) {
        SCOPED_TRACE(large ? "large" : "small");
        setContent(large ? Testing::versionText(1) : std::string("a small file\n"), 1);
        int looked = -1;
        std::unique_ptr<NewVersion> version = archive.prepareNewVersion(watched);
        EXPECT_EQ(Testing::messageOfThrown<FileException>([&] {
                      archive.encodeNewVersion(*version, [&](int descriptor) {
                          looked = descriptor;
                          THROW_EXCEPTION(FileException("Can't get read handle", EAGAIN));
                      });
                  }),
                  "Can't get read handle [OS Error: " + std::to_string(EAGAIN) + "]");
        EXPECT_GE(looked, 0);
        version.reset();
        EXPECT_EQ(folders.filesIn(MY_FILES_DIR), 0u);

        version = archive.prepareNewVersion(watched);
        EXPECT_EQ(Testing::messageOfThrown<FileException>([&] {
                      archive.encodeNewVersion(*version, [&](int) {
                          std::ofstream(watchedPath.toUTF8(), std::ios::app) << "written meanwhile\n";
                      });
                  }),
                  "Couldn't open read handle to file [OS Error: " + std::to_string(EBUSY) + "]");
        version.reset();
        EXPECT_EQ(folders.filesIn(MY_FILES_DIR), 0u);
        EXPECT_EQ(versionRows(), 0u);
    }
    // A look that finds nothing lets the version be stored.
    setContent("a small file\n", 2);
    std::unique_ptr<NewVersion> version = archive.prepareNewVersion(watched);
    int looks = 0;
    archive.encodeNewVersion(*version, [&](int) { ++looks; });
    archive.recordNewVersion(*version);
    EXPECT_EQ(looks, 1);
    EXPECT_EQ(versionRows(), 1u);
    const FilePath out = restored("looked");
    archive.recoverLocalVersion(version->watchedFile, 0, out, nullptr);
    EXPECT_EQ(ArchiveFolders::read(out), "a small file\n");
}

TEST_F(ArchiveStoreTest, RebuildingTheZerothVersion) {
    Testing::LogFileCapture log(3);
    Version first = archive.archiveNewVersion(watched);
    const std::string storedBytes = ArchiveFolders::read(first.getFileData());
    EXPECT_TRUE(archive.rebuildZerothVersion(first)); // it has its file
    // The first version's text is encoded in this process, and the rebuild runs nothing.
    EXPECT_EQ(folders.runs(), 0);

    first.deleteLocalCache();
    ASSERT_TRUE(first.getFileData().empty());
    EXPECT_TRUE(archive.rebuildZerothVersion(first));
    const FilePath rebuilt = first.getFileData();
    EXPECT_EQ(rebuilt.getParentFolder().getParentFolder(), MY_FILES_DIR);
    EXPECT_EQ(ArchiveFolders::read(rebuilt), storedBytes);
    EXPECT_EQ(queue.chunkFiles, std::vector<FilePath>{watchedPath});

    setContent(Testing::versionText(1), 1);
    Version second = archive.archiveNewVersion(watched);
    second.deleteLocalCache();
    EXPECT_FALSE(archive.rebuildZerothVersion(second)); // only version 0
    first.deleteLocalCache();
    // The file is not what version 0 was: by one tick of its time, then by its content.
    setContent(Testing::versionText(0), 0);
    Platform::setFileModifiedTime(watchedPath, TimeStamp(first.getTimeStamp().getTicks() + 1));
    folders.resetRuns();
    EXPECT_FALSE(archive.rebuildZerothVersion(first));
    EXPECT_EQ(folders.runs(), 0);
    EXPECT_TRUE(first.getFileData().empty());
    const auto messages = log.messages();
    EXPECT_NE(std::find(messages.begin(), messages.end(), "No need to rebuild - original exists"),
              messages.end());
    EXPECT_NE(std::find(messages.begin(), messages.end(), "Can only rebuild zero'th version"),
              messages.end());
    EXPECT_NE(std::find(messages.begin(), messages.end(),
                        "The original file has changed. Cannot rebuild version file"),
              messages.end());
}

// A FIFO in place of the original file: the rebuild fails at once, a file to try again later,
// instead of waiting for a writer that never comes.
TEST_F(ArchiveStoreTest, RebuildingFromAFifoFailsWithoutWaiting) {
    Version first = archive.archiveNewVersion(watched);
    first.deleteLocalCache();
    fs::remove(watchedPath.toUTF8());
    Testing::FifoWithoutWriter fifo(watchedPath.toUTF8());
    folders.resetRuns();
    std::string message = "<no failure>";
    EXPECT_TRUE(fifo.returnsWithoutAWriter([&] {
        try {
            archive.rebuildZerothVersion(first);
        } catch (FileException& e) {
            message = e.getMessage();
        }
    })) << "the rebuild waited for a writer";
    EXPECT_EQ(message.rfind("Cannot hash file (Crypto ex)" + watchedPath.toUTF8() + ": ", 0), 0u) << message;
    EXPECT_EQ(folders.runs(), 0);
    EXPECT_TRUE(first.getFileData().empty());
}

class CountingProgress : public ProgressCallback {
public:
    void progress(const ActivityProgress&) override {}
    void progressUnknown() override { ++unknown; }
    int unknown = 0;
};

TEST_F(ArchiveStoreTest, RecoveryProblemsCarryTheirCodes) {
    archive.archiveNewVersion(watched);
    CountingProgress progress;
    try {
        archive.recoverLocalVersion(watched, 5, restored("none"), &progress);
        ADD_FAILURE() << "recovered a version that does not exist";
    } catch (RecoveredFileException& e) {
        EXPECT_EQ(e.getProblem().problem, RecoveredFilesProblem::OTHER);
        EXPECT_EQ(e.getProblem().text, "Version doesn't exist");
        EXPECT_EQ(e.getProblem().version, 5u);
        EXPECT_EQ(e.getProblem().file.getFile(), watchedPath);
        EXPECT_EQ(e.getMessage(), "");
    }
    EXPECT_EQ(progress.unknown, 1);

    // A destination below a plain file cannot be written.
    const FilePath blocked = restored("plain") / L"below";
    std::ofstream(restored("plain").toUTF8()) << "a file, not a folder";
    try {
        archive.recoverLocalVersion(watched, 0, blocked, nullptr);
        ADD_FAILURE() << "recovered below a file";
    } catch (RecoveredFileException& e) {
        EXPECT_EQ(e.getProblem().problem, RecoveredFilesProblem::FILE_SYSTEM);
        EXPECT_NE(e.getProblem().text.find(restored("plain").toUTF8()), std::string::npos)
            << e.getProblem().text;
    }

    // Without the reset the recovered file keeps the time it was written at.
    RECOVER_FILES_RESET_MTIME = false;
    const FilePath out = restored("kept-time");
    archive.recoverLocalVersion(watched, 0, out, nullptr);
    EXPECT_NE(Platform::getFileModifiedTime(out), watched.getVersion(0).getTimeStamp());

    EXPECT_EXCEPTION_MESSAGE(FileArchiver::getLocalVersionFile(watched, 3), InvalidArgException,
                             "Couldn't get version 3 of wf " + watched.getWatchedFileRun().toString());
    watched.getVersion(0).deleteLocalCache();
    EXPECT_EXCEPTION_MESSAGE(FileArchiver::getLocalVersionFile(watched, 0), Exception,
                             "Caught trying to access file with no local cache");
}

// Restoring over the user's own file: a decode that fails leaves the file as it was, and nothing
// half-written beside it.
TEST_F(ArchiveStoreTest, AFailedRestoreInPlaceLeavesTheFileThatWasThere) {
    archive.archiveNewVersion(watched);
    setContent(Testing::versionText(1), 1);
    const Version second = archive.archiveNewVersion(watched);
    setContent(Testing::versionText(2), 2); // the user's newer file, not saved yet
    // The stored delta of version 1 loses its end: it no longer decodes.
    const std::string delta = second.getFileData().toUTF8();
    fs::resize_file(delta, fs::file_size(delta) / 2);

    EXPECT_THROW(archive.recoverLocalVersion(watched, 1, watchedPath, nullptr), RecoveredFileException);
    std::ifstream in(watchedPath.toUTF8(), std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), Testing::versionText(2));
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folders.dir.path() / "home"))
        names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"report.txt"});
}

class RestoreInPlaceTest : public ArchiveStoreTest {
protected:
    // The names in the watched file's folder.
    std::vector<std::string> homeNames() {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folders.dir.path() / "home"))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    std::vector<std::string> records() {
        std::vector<std::string> names;
        std::error_code ignored;
        for (const auto& entry : fs::directory_iterator(partialRestoreRecordFolder().toUTF8(), ignored))
            names.push_back(entry.path().filename().string());
        return names;
    }
};

// A file in a folder that its owner made read-only (0555) is restored in place, without privilege
// as users run: the folder takes the owner's write bit only while the file takes its place, and
// has its mode back afterwards. In a read-only folder of someone else's nothing is changed, and the
// problem says why in the system's words, not by a number.
TEST_F(RestoreInPlaceTest, AFileInAReadOnlyFolderOfTheUsersIsRestoredInPlace) {
    archive.archiveNewVersion(watched);
    setContent("changed since", 1);
    const fs::path home = folders.dir.path() / "home";
    Testing::giveToUnprivilegedUser(folders.dir.path());
    Testing::giveToUnprivilegedUser(db.folder().path());
    fs::permissions(home, fs::perms(0555));
    auto restoreInChild = [&](const std::string& expectedEnd) {
        return Testing::runInChild(
            [&] {
                try {
                    archive.recoverLocalVersion(watched, 0, watchedPath, nullptr);
                } catch (RecoveredFileException& e) {
                    const std::string& text = e.getProblem().text;
                    std::fprintf(stderr, "%s\n", text.c_str());
                    if (expectedEnd.empty())
                        return 1;
                    const bool inWords = text.size() >= expectedEnd.size() &&
                                         text.compare(text.size() - expectedEnd.size(), expectedEnd.size(),
                                                      expectedEnd) == 0 &&
                                         text.find("OS Error") == std::string::npos;
                    return inWords ? 0 : 2;
                }
                return expectedEnd.empty() ? 0 : 3;
            },
            true);
    };
    EXPECT_EQ(restoreInChild(""), 0);
    EXPECT_EQ(ArchiveFolders::read(watchedPath), Testing::versionText(0));
    EXPECT_EQ(fs::status(home).permissions(), fs::perms(0555));
    EXPECT_EQ(homeNames(), std::vector<std::string>{"report.txt"});

    if (::geteuid() != 0)
        return; // the folder of another user needs root to make
    fs::permissions(home, fs::perms(0755));
    setContent("changed again", 2);
    ASSERT_EQ(::chown(home.c_str(), 0, 0), 0);
    fs::permissions(home, fs::perms(0555));
    EXPECT_EQ(restoreInChild(": " + systemErrorText(EACCES)), 0);
    EXPECT_EQ(ArchiveFolders::read(watchedPath), "changed again");
    EXPECT_EQ(fs::status(home).permissions(), fs::perms(0555));
    EXPECT_EQ(homeNames(), std::vector<std::string>{"report.txt"});
    fs::permissions(home, fs::perms(0755));
}

// A decode that the tool reports as good but that is not what was stored never replaces the
// user's file, and a damaged cached file does not stay to be handed out again.
TEST_F(RestoreInPlaceTest, ADecodeThatIsNotWhatWasStoredKeepsTheFileThatWasThere) {
    archive.archiveNewVersion(watched);
    setContent(Testing::versionText(1), 1);
    archive.archiveNewVersion(watched);
    const std::string wrapper = "\"" + folders.realWrapper.string() + "\" \"$@\"";
    struct Case {
        const char* name;
        uint32_t version;
        std::function<void()> damage;
    };
    const std::vector<Case> cases = {
        {"a tool that ends well but writes too little", 1,
         [&] {
             // Decoded by the tool, not copied from the cache that archiving filled: the delta of
             // version 1 (version 0, a small whole file, is decoded in this process).
             for (uint32_t v = 0; v < 2; ++v)
                 archive.getDecompressionCache().remove(watched.makeWatchedVersionID(watched.getVersion(v)));
             folders.setToolBody(wrapper + " || exit $?\nfor last; do :; done\ntruncate -s -1 \"$last\"");
         }},
        {"a damaged cached file", 1,
         [&] {
             const std::string cached = archive.uncompressWatchedFile(watched, 1).toUTF8();
             std::fstream file(cached, std::ios::in | std::ios::out | std::ios::binary);
             file.seekp(100);
             file.put('#');
         }},
    };
    const std::string users = "the user's newer file, not saved yet\n";
    for (const Case& c : cases) {
        std::ofstream(watchedPath.toUTF8(), std::ios::binary | std::ios::trunc) << users;
        c.damage();
        try {
            archive.recoverLocalVersion(watched, c.version, watchedPath, nullptr);
            ADD_FAILURE() << c.name << ": restored";
        } catch (RecoveredFileException& e) {
            EXPECT_EQ(e.getProblem().problem, RecoveredFilesProblem::OTHER) << c.name;
        }
        EXPECT_TRUE(ArchiveFolders::read(watchedPath) == users) << c.name;
        EXPECT_EQ(homeNames(), std::vector<std::string>{"report.txt"}) << c.name;
        EXPECT_EQ(archive.getDecompressionCache().getCount(), 0u) << c.name;

        // With the tool sound again, the version comes back from the stored files.
        folders.setToolBody("exec " + wrapper);
        archive.recoverLocalVersion(watched, c.version, watchedPath, nullptr);
        EXPECT_TRUE(ArchiveFolders::read(watchedPath) == Testing::versionText(static_cast<int>(c.version)))
            << c.name;
    }
}

// The partial file's name is short whatever the destination's: a name as long as a name may be
// restores, beside a file of its own and in place of it, and nothing is left beside it.
TEST_F(RestoreInPlaceTest, ADestinationWithALongNameIsRestored) {
    archive.archiveNewVersion(watched);
    const std::string name = std::string(240, 'n') + ".txt";
    const FilePath destination = pathOf(folders.dir.path() / "home" / name);
    for (const char* existing : {"", "an older file of that name"}) {
        if (*existing)
            std::ofstream(destination.toUTF8(), std::ios::binary | std::ios::trunc) << existing;
        archive.recoverLocalVersion(watched, 0, destination, nullptr);
        EXPECT_TRUE(ArchiveFolders::read(destination) == Testing::versionText(0)) << existing;
        EXPECT_EQ(homeNames(), (std::vector<std::string>{name, "report.txt"})) << existing;
        EXPECT_EQ(records(), std::vector<std::string>{}) << existing;
    }
}

// A version keeps the permission bits the file had when it was taken, never set-user-ID,
// set-group-ID or sticky; the restore writes them on a new file and on a file it replaces, whose
// owner and group it keeps where this user may give them.
TEST_F(RestoreInPlaceTest, ARestoreWritesTheRecordedModeOnANewFileAndOverAFileKeepingItsOwner) {
    const bool root = geteuid() == 0;
    struct Case {
        mode_t taken, recorded;
    };
    const std::vector<Case> cases = {{0600, 0600}, {0640, 0640},  {0700, 0700},  {0755, 0755},
                                     {0444, 0444}, {04755, 0755}, {02750, 0750}, {01777, 0777}};
    for (size_t v = 0; v < cases.size(); ++v) {
        setContent(Testing::versionText(static_cast<int>(v)), static_cast<int>(v));
        ASSERT_EQ(::chmod(watchedPath.toUTF8().c_str(), cases[v].taken), 0);
        EXPECT_EQ(archive.archiveNewVersion(watched).getMode(), std::optional<uint16_t>(cases[v].recorded))
            << std::oct << cases[v].taken;
    }
    EXPECT_EQ(db.column("SELECT MODE FROM VERSIONS ORDER BY VERSION"),
              (std::vector<std::string>{"384", "416", "448", "493", "292", "493", "488", "511"}));
    const mode_t mask = ::umask(0);
    ::umask(mask);
    for (size_t v = 0; v < cases.size(); ++v) {
        SCOPED_TRACE(v);
        const uint32_t version = static_cast<uint32_t>(v);
        const FilePath fresh = pathOf(folders.dir.path() / "elsewhere" / ("new-" + std::to_string(v)));
        archive.recoverLocalVersion(watched, version, fresh, nullptr);
        struct stat info;
        ASSERT_EQ(::stat(fresh.toUTF8().c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, cases[v].recorded) << std::oct << info.st_mode;
        EXPECT_TRUE(ArchiveFolders::read(fresh) == Testing::versionText(static_cast<int>(v)));

        // Over a file of other permissions (and, as root, of another owner).
        std::ofstream(watchedPath.toUTF8(), std::ios::binary | std::ios::trunc) << "newer";
        ASSERT_EQ(::chmod(watchedPath.toUTF8().c_str(), 0666), 0);
        if (root) {
            ASSERT_EQ(::chown(watchedPath.toUTF8().c_str(), 65534, 65534), 0);
        }
        archive.recoverLocalVersion(watched, version, watchedPath, nullptr);
        ASSERT_EQ(::stat(watchedPath.toUTF8().c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, cases[v].recorded) << std::oct << info.st_mode;
        if (root) {
            EXPECT_EQ(info.st_uid, 65534u);
            EXPECT_EQ(info.st_gid, 65534u);
        }
        EXPECT_TRUE(ArchiveFolders::read(watchedPath) == Testing::versionText(static_cast<int>(v)));
        ::chmod(watchedPath.toUTF8().c_str(), 0644);
    }
}

// A version recorded before modes were kept (MODE -1): the restored file takes the old one's
// permissions and, where this user may give it, its owner.
TEST_F(RestoreInPlaceTest, ARestoreOfAVersionWithoutAModeOverAFileKeepsItsModeAndOwner) {
    archive.archiveNewVersion(watched);
    db.column("UPDATE VERSIONS SET MODE = -1");
    ASSERT_EQ(watched.getVersion(0).getMode(), std::nullopt);
    const bool root = geteuid() == 0;
    for (mode_t mode : {0600, 0640, 0755, 0444}) {
        std::ofstream(watchedPath.toUTF8(), std::ios::binary | std::ios::trunc) << "newer";
        ASSERT_EQ(::chmod(watchedPath.toUTF8().c_str(), mode), 0);
        if (root) {
            ASSERT_EQ(::chown(watchedPath.toUTF8().c_str(), 65534, 65534), 0);
        }
        archive.recoverLocalVersion(watched, 0, watchedPath, nullptr);
        struct stat info;
        ASSERT_EQ(::stat(watchedPath.toUTF8().c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, mode) << std::oct << mode;
        if (root) {
            EXPECT_EQ(info.st_uid, 65534u) << std::oct << mode;
            EXPECT_EQ(info.st_gid, 65534u) << std::oct << mode;
        }
        EXPECT_TRUE(ArchiveFolders::read(watchedPath) == Testing::versionText(0));
        ::chmod(watchedPath.toUTF8().c_str(), 0644);
    }
}

// A version without a mode restored where there was no file gets the mode every new file of the
// user gets: 0666 less the umask, not the owner-only mode of the partial file it was decoded into.
TEST_F(RestoreInPlaceTest, ARestoredNewFileOfAVersionWithoutAModeGetsTheModeTheUmaskGives) {
    archive.archiveNewVersion(watched);
    db.column("UPDATE VERSIONS SET MODE = -1");
    const FilePath destination = pathOf(folders.dir.path() / "elsewhere" / "new.txt");
    for (mode_t mask : {022, 027, 002, 077}) {
        std::filesystem::remove(destination.toUTF8());
        const mode_t before = ::umask(mask);
        archive.recoverLocalVersion(watched, 0, destination, nullptr);
        ::umask(before);
        struct stat info;
        ASSERT_EQ(::stat(destination.toUTF8().c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0666 & ~mask) << std::oct << mask;
        EXPECT_TRUE(ArchiveFolders::read(destination) == Testing::versionText(0));
    }
}

} // namespace
} // namespace Velmora
