/*
 * Checks which rows, stored files and collaborators a deletion touches, and in what order.
 * Recording classes take the place of the collaborators and append to one shared list of strings.
 * Entries for listeners and locations also carry the row and file counts of that moment, so
 * comparing the list checks order and state together. The free functions reach the running fixture
 * through global pointers, which SetUp has to set before a test adds or deletes anything.
 */
#include "watch/WatchedFileDeletion.h"

#include "runtime/FileChangedCallback.h"
#include "support/ExpectException.h"
#include "support/FakeClock.h"
#include "support/RecordingPause.h"
#include "support/WatchedFilesDatabase.h"
#include "watch/DirectoryStatus.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace Velmora {
namespace {

namespace fs = std::filesystem;

// One log of everything the collaborators are asked, in order, with what the database and the disk
// looked like at that moment.
std::vector<std::string> events;
// stateNow and recordChange are free functions and cannot see the fixture, so SetUp points these
// at its members. They are valid only while that fixture lives.
Testing::WatchedFilesDatabase* currentDb = nullptr;
std::vector<FilePath>* watchedLocalFiles = nullptr;

std::string stateNow() {
    int64_t rows = currentDb->number("SELECT COUNT(*) FROM WATCHEDFILES");
    int files = 0;
    for (const FilePath& file : *watchedLocalFiles)
        files += fs::exists(file.toUTF8()) ? 1 : 0;
    return " rows=" + std::to_string(rows) + " files=" + std::to_string(files);
}

// An entry needs the row to be gone and no transaction to be open, so a logged change shows that
// listeners heard of the path after the commit.
void recordChange(const FilePath& path) {
    // The directory status reports its own changes while rows go; only the deletion's are logged.
    if (currentDb->number("SELECT COUNT(*) FROM WATCHEDFILES WHERE FILE = '" + path.toUTF8() + "'") == 0 &&
        !currentDb->database().isInTransaction())
        events.push_back("changed " + path.toUTF8() + stateNow());
}

class RecordingLocations : public LocationRunDeletion {
public:
    void deleteWatchedFileRunsFromLocations(const std::vector<WatchedFileRun>& runs,
                                            ActivityAndProgressCallback*) override {
        events.push_back("locations " + std::to_string(runs.size()) + stateNow());
    }
};

class RecordingAutoDelete : public AutoDeleteVersionRemoval {
public:
    void removeVersion(const Version& version) override {
        // The counter goes up before the comparison, so with failAt 3 two calls are logged and the
        // third throws without an entry. The default -1 never matches.
        if (++calls == failAt)
            THROW_EXCEPTION(Exception("injected failure"));
        events.push_back("autodelete " + version.getFileUTF8() + " " +
                         std::to_string(version.getVersionNumber()));
    }
    int calls = 0;
    int failAt = -1;
};

class RecordingDecompression : public DecompressedVersionRemoval {
public:
    void remove(const WatchedVersionID& id) override {
        events.push_back("decompressed " + std::to_string(id.version));
    }
};

class RecordingSelection : public BackupSelectionChanges {
public:
    void deselect(const std::vector<FilePath>& files, const std::vector<FilePath>& dirs,
                  ActivityAndProgressCallback*) override {
        events.push_back("deselect " + std::to_string(files.size()) + " " + std::to_string(dirs.size()));
    }
};

class RecordingProgress : public ActivityAndProgressCallback {
public:
    void progress(const ActivityProgress& report) override {
        events.push_back("progress " + std::to_string(report.done) + "/" + std::to_string(report.total));
    }
    void progressUnknown() override { events.push_back("progress unknown"); }
    void activity(ActivityType type) override {
        events.push_back("activity " + std::to_string(static_cast<int>(type)));
    }
};

class WatchedFileDeletionTest : public ::testing::Test {
protected:
    void SetUp() override {
        events.clear();
        currentDb = &db;
        watchedLocalFiles = &localFiles;
        setFileChangedCallBack(recordChange);
    }
    // The callback is global while recordChange uses the fixture's database, so it has to be taken
    // out before the fixture goes.
    void TearDown() override { setFileChangedCallBack(nullptr); }

    // Stored names are built from time and version index, as in store/2_0, so files with versions
    // need different times within a test. The paths go into localFiles in creation order, and
    // tests pick them by index. The delta size of 4 matches the stored file's length.
    WatchedFile addWithVersions(const std::wstring& path, int64_t time, int versions,
                                WatchedFile::RecoveredStatus status = WatchedFile::RS_LIVE) {
        WatchedFile file = WatchedFile::insert(FilePath(path), TimeStamp(time), BL_NOT, status);
        for (int i = 0; i < versions; ++i) {
            FilePath stored = db.file("store/" + std::to_string(time) + "_" + std::to_string(i), 4);
            localFiles.push_back(stored);
            file.addVersion(stored, 4, TimeStamp(1), bytes("c"), bytes("d"), 4);
        }
        return file;
    }

    Testing::FakeClock clock;
    Testing::WatchedFilesDatabase db;
    std::vector<FilePath> localFiles;
    Testing::RecordingPause pause{events};
    RecordingLocations locations;
    RecordingAutoDelete autoDelete;
    RecordingDecompression decompression;
    RecordingSelection selection;
    SetS<std::wstring> ignored{"ignoredExtensions"};
    // Receives pointers to the members above, so it is declared after them: it is then built last
    // and destroyed first.
    WatchedFileDeletion deletion{{&pause, &locations, &autoDelete, &decompression, &selection, &ignored}};
};

// The list names b first and twice, yet a is handled first and the progress total is 2, the number
// of distinct files. Both change entries follow all version entries, so no listener hears of a
// before b is gone too. The locations get one run per file, not one for each of the three
// versions.
TEST_F(WatchedFileDeletionTest, RowsThenFilesThenListenersThenLocations) {
    WatchedFile a = addWithVersions(L"/d/a", 1, 2);
    WatchedFile b = addWithVersions(L"/d/b", 2, 1);
    RecordingProgress progress;
    std::vector<WatchedFile> list = {b, a, b}; // b twice: deleted once
    deletion.deleteWatchedFiles(list, &progress);
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(events, (std::vector<std::string>{
                          "pause 12 ''",
                          "autodelete /d/a 0",
                          "decompressed 0",
                          "autodelete /d/a 1",
                          "decompressed 1",
                          "progress 0/2",
                          "autodelete /d/b 0",
                          "decompressed 0",
                          "progress 1/2",
                          "changed /d/a rows=0 files=0",
                          "changed /d/b rows=0 files=0",
                          "progress unknown",
                          "locations 2 rows=0 files=0",
                          "resume",
                      }));
    EXPECT_EQ(db.number("SELECT COUNT(*) FROM VERSIONS"), 0);
    EXPECT_EQ(db.number("SELECT COUNT(*) FROM DIRECTORIES"), 0);
}

TEST_F(WatchedFileDeletionTest, AnEmptyListPausesNothing) {
    std::vector<WatchedFile> none;
    deletion.deleteWatchedFiles(none, nullptr);
    EXPECT_TRUE(events.empty());
}

TEST_F(WatchedFileDeletionTest, AGoneRowIsSkippedButItsRunStillGoesToTheLocations) {
    WatchedFile a = addWithVersions(L"/d/a", 1, 1);
    WatchedFile stale = a;
    std::vector<FilePath> ignoredFiles;
    // This deletes the rows but leaves the stored file on disk and only hands back its path, which
    // is why the expected entry says files=1.
    a.remove(ignoredFiles);
    events.clear();
    std::vector<WatchedFile> list = {stale};
    deletion.deleteWatchedFiles(list, nullptr);
    EXPECT_EQ(events, (std::vector<std::string>{"pause 12 ''", "locations 1 rows=0 files=1", "resume"}));
}

// Call 1 is for the version of /d/a, call 2 for the first of /d/b, and call 3 throws. The rollback
// brings back the rows already deleted, and the stored files must all be there still, so none may
// be removed before the commit.
TEST_F(WatchedFileDeletionTest, AFailureMidWayLeavesRowsAndFilesTogether) {
    addWithVersions(L"/d/a", 1, 1);
    addWithVersions(L"/d/b", 2, 2);
    autoDelete.failAt = 3; // the second version of the second file
    std::vector<WatchedFile> all;
    WatchedFiles::getAllWatchedFiles(all, DBCV_NONE);
    EXPECT_EQ(Testing::messageOfThrown<Exception>([&] { deletion.deleteWatchedFiles(all, nullptr); }),
              "injected failure");
    EXPECT_EQ(db.number("SELECT COUNT(*) FROM WATCHEDFILES"), 2);
    EXPECT_EQ(db.number("SELECT COUNT(*) FROM VERSIONS"), 3);
    for (const FilePath& file : localFiles)
        EXPECT_TRUE(fs::exists(file.toUTF8())) << file.toUTF8();
    EXPECT_EQ(events.back(), "resume") << "neither the listeners nor the locations are told";
    EXPECT_EQ(
        std::count_if(events.begin(), events.end(), [](auto& e) { return e.rfind("locations", 0) == 0; }), 0);
    uint32_t notCount = 0;
    // This count is held in memory and the query below reads the stored one. Both must say 2 after
    // the rollback, one for each file at BL_NOT.
    DirectoryStatus::instance(false)->getCounts(&notCount, nullptr, nullptr);
    EXPECT_EQ(notCount, 2u) << "the cached root counts follow the rollback";
    EXPECT_EQ(db.number("SELECT _NOT FROM DIRECTORIES WHERE PATH = ''"), 2);
}

// /d/one is chosen by name and /d/sub/x through its folder. /d/sub/y lies in that folder too but
// is recovered, so the first filter spares it and the second call takes it.
TEST_F(WatchedFileDeletionTest, DeletingChosenFilesAndFolders) {
    addWithVersions(L"/d/keep", 1, 0);
    addWithVersions(L"/d/one", 2, 1);
    addWithVersions(L"/d/sub/x", 3, 1);
    addWithVersions(L"/d/sub/y", 4, 0, WatchedFile::RS_RECOVERED);
    std::vector<FilePath> files = {FilePath(L"/d/one")};
    std::vector<FilePath> dirs = {FilePath(L"/d/sub")};
    deletion.deleteBackupsFilesAndDirectories(files, dirs, WFT_NOT_RECOVERED, true, nullptr);
    EXPECT_TRUE(files.empty() && dirs.empty());
    EXPECT_EQ(events.front(), "pause 12 ''");
    EXPECT_EQ(events[1], "deselect 1 1");
    EXPECT_EQ(db.column("SELECT FILE FROM WATCHEDFILES ORDER BY FILE"),
              (std::vector<std::string>{"/d/keep", "/d/sub/y"}));

    // The recovered view does not touch the selection.
    events.clear();
    std::vector<FilePath> none;
    std::vector<FilePath> sub = {FilePath(L"/d/sub")};
    deletion.deleteBackupsFilesAndDirectories(none, sub, WFT_RECOVERED, true, nullptr);
    EXPECT_EQ(std::count(events.begin(), events.end(), "deselect 0 1"), 0);
    EXPECT_EQ(db.column("SELECT FILE FROM WATCHEDFILES"), std::vector<std::string>{"/d/keep"});
}

// The extension is compared without regard to case, so tmp takes both a.TMP and b.tmp. An empty
// extension does nothing: no pause and no new ignored extension.
TEST_F(WatchedFileDeletionTest, DeletingByExtension) {
    addWithVersions(L"/d/a.TMP", 1, 1);
    addWithVersions(L"/d/b.tmp", 2, 0);
    addWithVersions(L"/d/c.txt", 3, 0);
    deletion.deleteBackupsByExtension(L"", WFT_ALL, nullptr);
    EXPECT_TRUE(events.empty());
    EXPECT_TRUE(ignored.empty());
    deletion.deleteBackupsByExtension(L"tmp", WFT_ALL, nullptr);
    EXPECT_TRUE(ignored.contains(L"tmp"));
    EXPECT_EQ(db.column("SELECT FILE FROM WATCHEDFILES"), std::vector<std::string>{"/d/c.txt"});
}

TEST_F(WatchedFileDeletionTest, PeriodicCleanUp) {
    WatchedFile restored = addWithVersions(L"/d/restored", 1, 1, WatchedFile::RS_RECOVERED);
    WatchedFile kept = addWithVersions(L"/d/kept", 2, 1, WatchedFile::RS_RECOVERED);
    // Apart from path and time, this level is all that sets kept apart from restored, so it
    // decides which row survives.
    kept.setBackupStatus(BL_MINIMALLY);
    addWithVersions(L"/d/live", 3, 1);
    deletion.cleanupWatchedFiles();
    // Every restored copy is gone; the recovered file at level 0 went, the one at level 1 stays.
    EXPECT_FALSE(fs::exists(localFiles[0].toUTF8()));
    EXPECT_FALSE(fs::exists(localFiles[1].toUTF8()));
    EXPECT_TRUE(fs::exists(localFiles[2].toUTF8()));
    EXPECT_EQ(db.column("SELECT FILE FROM WATCHEDFILES ORDER BY FILE"),
              (std::vector<std::string>{"/d/kept", "/d/live"}));

    // Watched files without versions whose original is gone.
    FilePath present = db.file("present", 1);
    WatchedFile::insert(present, TimeStamp(9), BL_NOT, WatchedFile::RS_LIVE);
    WatchedFile::insert(FilePath(L"/nowhere/gone"), TimeStamp(9), BL_NOT, WatchedFile::RS_LIVE);
    WatchedFile::insert(FilePath(L"/nowhere/recovered"), TimeStamp(9), BL_NOT, WatchedFile::RS_RECOVERED);
    WatchedFileDeletion::cleanupWatchedFilesWithNoVersions();
    // The rows stay for different reasons: /d/kept and /d/live still have a version, one is
    // recovered, and one has its original on disk. The live file with neither goes. The expected
    // order needs the test folder's path to sort after /nowhere.
    EXPECT_EQ(db.column("SELECT FILE FROM WATCHEDFILES ORDER BY FILE"),
              (std::vector<std::string>{"/d/kept", "/d/live", "/nowhere/recovered", present.toUTF8()}));
}

} // namespace
} // namespace Velmora
