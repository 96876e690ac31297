/*
 * Tests drive a FileWatcher whose snapshotter and cache are recording fakes, and check what it
 * asks of them, what it saves and loads as XML, and when it lets a file be saved again. Edits to
 * the selection are prepared with makeChanges() on the backup sets and then applied or dropped.
 * The last test starts the real directory watcher, whose notices come later and are therefore
 * polled for with eventually(). Several tests change process-wide state, such as the environment,
 * the user settings or the retry delay, and put it back at the end.
 */
#include "watch/FileWatcher.h"

#include "platform/DirectoryWatcher.h"
#include "platform/Settings.h"
#include "runtime/XmlReader.h"
#include "runtime/XmlWriter.h"
#include "supernode/SnapshotUserSettings.h"
#include "support/Eventually.h"
#include "support/FakeClock.h"
#include "support/TempDir.h"
#include "support/WatchedFilesDatabase.h"
#include "watch/AutoDeleteCacheControl.h"
#include "watch/BackupWorkPause.h"
#include "watch/SnapshotRequests.h"
#include "watch/VersionCacheRemoval.h"
#include "watch/WatchedFile.h"
#include "watch/WatchedFileDeletion.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <sstream>

namespace Velmora {
namespace {

namespace fs = std::filesystem;
using Testing::eventually;

// Records the requests that reach the snapshotter, from any thread.
class RecordingSnapshotter : public SnapshotRequests {
public:
    void scheduleScanDir(const FilePath& dir) override {
        std::lock_guard<std::mutex> lock(mutex);
        scans.push_back(dir);
    }
    bool scheduleCheckFile(const FilePath& file) override {
        std::lock_guard<std::mutex> lock(mutex);
        // Throws before recording, so a failed check leaves no entry in checks.
        if (failChecks)
            THROW_EXCEPTION(Exception("queue is closed"));
        checks.push_back(file);
        return true;
    }
    void processPending() override { ++processed; }
    void flushPendingOnShutdown() override {}

    bool checked(const FilePath& file) {
        std::lock_guard<std::mutex> lock(mutex);
        return std::count(checks.begin(), checks.end(), file) > 0;
    }
    size_t scanCount(const FilePath& dir) {
        std::lock_guard<std::mutex> lock(mutex);
        return std::count(scans.begin(), scans.end(), dir);
    }
    // Returns a copy made under the lock; with a reference, the test could be walking the list
    // while the watcher's thread appends to it.
    std::vector<FilePath> allScans() {
        std::lock_guard<std::mutex> lock(mutex);
        return scans;
    }
    std::vector<FilePath> allChecks() {
        std::lock_guard<std::mutex> lock(mutex);
        return checks;
    }

    // Guards the two lists: the directory watcher's thread can add to them while the test thread
    // polls.
    std::mutex mutex;
    std::vector<FilePath> scans, checks;
    bool failChecks = false;
    // Atomic because processPending counts without taking the lock.
    std::atomic<int> processed{0};
};

// Keeps the calls as text in the order they came, so a test can compare the whole sequence and
// notice an extra, missing or swapped call.
class RecordingCache : public AutoDeleteCacheControl {
public:
    void init() override { calls.push_back("init"); }
    void initFullClean() override { calls.push_back("initFullClean"); }
    void checkForFullyBackedUpFiles() override { calls.push_back("checkForFullyBackedUpFiles"); }
    void removeVersion(const Version& version) override {
        calls.push_back("removeVersion " + version.getFileUTF8());
    }
    void locationAdded(BackupLocation*) override { calls.push_back("locationAdded"); }
    void locationRemoved(BackupLocation*) override { calls.push_back("locationRemoved"); }
    std::vector<std::string> calls;
};

// Lets a test turn the large-file back-off on between two questions to the same watcher.
struct BackoffSwitch : SnapshotUserSettings {
    bool getFileSizeBasedBackoff() const override { return on; }
    uint32_t getLargeFileWarnMb() const override { return 0; }
    bool on = false;
};

// Counts just the progressUnknown calls, which the keep-local test takes as the sign that a
// rebuild was started.
struct CountingProgress : ActivityAndProgressCallback {
    void activity(ActivityType) override {}
    void progress(const ActivityProgress&) override {}
    void progressUnknown() override { ++unknown; }
    int unknown = 0;
};

// The XDG user folders of a fixture home folder, so that the media-folder defaults are known.
class FixtureHome {
public:
    FixtureHome() {
        // The old values are saved before anything is set. A variable that was not set is kept as
        // nullopt, so that the destructor can unset it again instead of leaving an empty value.
        for (const char* name : {"HOME", "XDG_CONFIG_HOME"}) {
            const char* value = std::getenv(name);
            saved.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
        }
        home = dir.str();
        fs::create_directories(dir.path() / ".config");
        // The default exclusions come from this file, so a test must create its FixtureHome before
        // its first FileWatcher.
        dir.write(".config/user-dirs.dirs",
                  "XDG_MUSIC_DIR=\"$HOME/Tunes\"\nXDG_DOWNLOAD_DIR=\"$HOME/Down\"\n"
                  "XDG_PICTURES_DIR=\"$HOME/Pics\"\nXDG_VIDEOS_DIR=\"$HOME/Films\"\n");
        setenv("HOME", home.c_str(), 1);
        setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
    }
    // Puts the environment back while the folder still exists, since dir is destroyed after this
    // body has run.
    ~FixtureHome() {
        for (auto& [name, value] : saved)
            value ? setenv(name.c_str(), value->c_str(), 1) : unsetenv(name.c_str());
    }
    Testing::TempDir dir;
    std::string home;

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
};

std::string written(const Serialisable& object) {
    std::ostringstream out;
    {
        // The inner block ends the stream object before the text is taken, so whatever it writes
        // on destruction is included.
        xmlw::XmlStream x(out);
        object.serialise(x);
    }
    return out.str();
}

class FileWatcherTest : public ::testing::Test {
protected:
    // Hands out pointers to fixture members. They outlive the watchers, which are locals of the
    // test bodies.
    FileWatcher::Services services() { return {&snapshotter, &cache}; }

    RecordingSnapshotter snapshotter;
    RecordingCache cache;
};

TEST_F(FileWatcherTest, XmlFormAndLoadReplacesTheMediaFolderDefaults) {
    FixtureHome home;
    Testing::WatchedFilesDatabase database;
    FileWatcher watcher(services());
    EXPECT_EQ(watcher.getKeepLocalBackupsExclusions(),
              (std::set<FilePath>{FilePath(home.home + "/Down"), FilePath(home.home + "/Tunes"),
                                  FilePath(home.home + "/Pics"), FilePath(home.home + "/Films")}));
    EXPECT_EQ(fileListSettings.load(), &watcher) << "the watcher answers the platform's list questions";

    const std::string defaults =
        "<FileWatcher globalBackupResolutionSec=\"0\" globalAutoPruneRedundantWFsSec=\"0\" "
        "keepLocalBackups=\"1\" includeHiddenFiles=\"0\"><BackupSets><unrootedFiles>"
        "</unrootedFiles>\n</BackupSets>\n<ignoredExtensions></ignoredExtensions>\n"
        "<keepLocalBackupsExclusions><item value=\"" +
        home.home + "/Down\"></item>\n<item value=\"" + home.home + "/Films\"></item>\n<item value=\"" +
        home.home + "/Pics\"></item>\n<item value=\"" + home.home +
        "/Tunes\"></item>\n</keepLocalBackupsExclusions>\n</FileWatcher>\n";
    // The exclusions are kept in a set, so they come out sorted as Down, Films, Pics, Tunes and
    // not in the order of the user-dirs file.
    EXPECT_EQ(written(watcher), defaults);

    // Saved by an older release: two dropped rule sets, and an empty exclusion list that replaces
    // the defaults.
    const std::string saved =
        "<FileWatcher globalBackupResolutionSec=\"600\" globalAutoPruneRedundantWFsSec=\"86400\" "
        "keepLocalBackups=\"0\" includeHiddenFiles=\"1\"><BackupSets>"
        "<BackupSet dir=\"/srv/photos\" backupResolution=\"30\"><ignoredSubDirs>"
        "</ignoredSubDirs>\n<ignoredFiles></ignoredFiles>\n</BackupSet>\n<unrootedFiles>"
        "</unrootedFiles>\n</BackupSets>\n<ignoredExtensions><item value=\"iso\"></item>\n"
        "<item value=\".tmp\"></item>\n</ignoredExtensions>\n<ignoredFiles><item value=\"x\">"
        "</item>\n</ignoredFiles>\n<ignoredDirectories></ignoredDirectories>\n"
        "<keepLocalBackupsExclusions></keepLocalBackupsExclusions>\n</FileWatcher>\n";
    // A new watcher starts with the four default exclusions, so the empty set expected below shows
    // that loading replaced them and did not merely add to them.
    FileWatcher loaded(services());
    XmlReader reader(saved);
    ASSERT_TRUE(loaded.deSerialise(&reader));
    EXPECT_EQ(loaded.globalBackupResolutionSec, 600u);
    EXPECT_EQ(loaded.globalAutoPruneRedundantWFsSec, 86400u);
    EXPECT_FALSE(loaded.getKeepLocalBackups());
    EXPECT_TRUE(loaded.includeHiddenFiles());
    EXPECT_TRUE(loaded.getKeepLocalBackupsExclusions().empty());
    EXPECT_EQ(loaded.getBackupSets().getRootDirectories(), std::vector<FilePath>{FilePath("/srv/photos")});
    // Both watchers share this cache, so a single init shows that loading calls it once and that
    // constructing a watcher does not.
    EXPECT_EQ(cache.calls, std::vector<std::string>{"init"});
    // The top-level ignoredFiles and ignoredDirectories are gone, while the ignoredFiles inside
    // the BackupSet stays. The extensions come out sorted, .tmp before iso, although they were
    // loaded the other way round.
    EXPECT_EQ(written(loaded),
              "<FileWatcher globalBackupResolutionSec=\"600\" globalAutoPruneRedundantWFsSec=\"86400\" "
              "keepLocalBackups=\"0\" includeHiddenFiles=\"1\"><BackupSets>"
              "<BackupSet dir=\"/srv/photos\" backupResolution=\"30\"><ignoredSubDirs>"
              "</ignoredSubDirs>\n<ignoredFiles></ignoredFiles>\n</BackupSet>\n<unrootedFiles>"
              "</unrootedFiles>\n</BackupSets>\n<ignoredExtensions><item value=\".tmp\"></item>\n"
              "<item value=\"iso\"></item>\n</ignoredExtensions>\n"
              "<keepLocalBackupsExclusions></keepLocalBackupsExclusions>\n</FileWatcher>\n");

    // A document with a different root element is refused by returning false.
    XmlReader other("<BackupSets></BackupSets>\n");
    EXPECT_FALSE(FileWatcher(services()).deSerialise(&other));
}

TEST_F(FileWatcherTest, ExtensionsMatchWithOrWithoutTheDotInAnyCase) {
    FileWatcher watcher(services());
    // One extension goes in without its dot and one with dot and capitals, so the cases below
    // cover both spellings of an entry as well as of a path.
    watcher.getIgnoredExtensionSet().insert(L"iso");
    watcher.getIgnoredExtensionSet().insert(L".TMP");
    struct Case {
        const char* path;
        bool ignored;
    };
    // The misses mark the limits of the match: /a/iso is a name without an extension, .isoo merely
    // begins with iso, x.tmp.txt ends in another extension, and xiso has the letters but no dot.
    for (const Case& c : {Case{"/a/disk.iso", true}, Case{"/a/DISK.ISO", true}, Case{"/a/x.tmp", true},
                          Case{"/a/x.Tmp", true}, Case{"/a/iso", false}, Case{"/a/x.isoo", false},
                          Case{"/a/x.tmp.txt", false}, Case{"/a/xiso", false}}) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(watcher.hasIgnoredExtension(FilePath(c.path)), c.ignored);
    }
    watcher.cancelIgnoredExtension(L"iso");
    EXPECT_FALSE(watcher.hasIgnoredExtension(FilePath("/a/disk.iso")));
}

TEST_F(FileWatcherTest, KeepLocalRulesAndHiddenSwitch) {
    FileWatcher watcher(services());
    CountingProgress progress;
    // Keeping local backups is on by default, so the new exclusion list alone makes this a change.
    // The rebuild reports unknown progress once, then calls initFullClean before
    // checkForFullyBackedUpFiles.
    watcher.setKeepLocalBackups(true, {FilePath("/home/me/Music")}, &progress);
    EXPECT_EQ(progress.unknown, 1);
    EXPECT_EQ(cache.calls, (std::vector<std::string>{"initFullClean", "checkForFullyBackedUpFiles"}));
    EXPECT_TRUE(watcher.isExcludedFromLocalBackups(FilePath("/home/me/Music/a.mp3")));
    // An exclusion covers what lies below the folder, not the folder's own path.
    EXPECT_FALSE(watcher.isExcludedFromLocalBackups(FilePath("/home/me/Music")));
    EXPECT_FALSE(watcher.isExcludedFromLocalBackups(FilePath("/home/me/Docs/a.txt")));
    watcher.setKeepLocalBackups(true, {FilePath("/home/me/Music")}, &progress);
    EXPECT_EQ(progress.unknown, 1) << "nothing changed: no rebuild";
    EXPECT_EQ(cache.calls.size(), 2u);
    // With keeping switched off, the exclusion list no longer matters: a file in Docs, outside the
    // list, is excluded too. This change adds a second pair of cache calls, which makes four, and
    // runs without a progress object.
    watcher.setKeepLocalBackups(false, {FilePath("/home/me/Music")}, nullptr);
    EXPECT_TRUE(watcher.isExcludedFromLocalBackups(FilePath("/home/me/Docs/a.txt")));
    EXPECT_EQ(cache.calls.size(), 4u);

    // Switching hidden files on rescans every root and rechecks every unrooted file; off does not.
    BackupSets::Changes changes = watcher.getBackupSets().makeChanges();
    changes.virtualMode = true;
    changes.addDir(FilePath("/srv/a"));
    changes.addFile(FilePath("/etc/hosts"));
    // The edited copy is assigned directly, without applyChanges(), and so asks for no scan. The
    // scans and checks recorded later therefore come from the hidden-files switch.
    watcher.getBackupSets() = *changes.copy;
    // Hidden files are off by default, so this call changes nothing.
    watcher.setShowHiddenFiles(false);
    EXPECT_TRUE(snapshotter.allScans().empty());
    watcher.setShowHiddenFiles(true);
    EXPECT_TRUE(watcher.includeHiddenFiles());
    EXPECT_EQ(snapshotter.allScans(), std::vector<FilePath>{FilePath("/srv/a")});
    EXPECT_EQ(snapshotter.allChecks(), std::vector<FilePath>{FilePath("/etc/hosts")});
    watcher.setShowHiddenFiles(true);
    EXPECT_EQ(snapshotter.allScans().size(), 1u) << "no change, no scan";

    // A failing check never reaches the platform's thread.
    snapshotter.failChecks = true;
    // The snapshotter throws on this call, and fileChanged must keep the exception to itself.
    EXPECT_NO_THROW(watcher.fileChanged(FilePath("/srv/a/x")));
}

TEST_F(FileWatcherTest, SaveResolutionWaitsForTheResolutionOrTheLargeFileBackOff) {
    Testing::FakeClock clock;
    Testing::WatchedFilesDatabase database;
    BackoffSwitch backoff;
    setSnapshotUserSettings(&backoff);
    FileWatcher watcher(services());

    // One row of the wait table: global stands in when resolution is 0, and wait is the expected
    // result in seconds.
    struct Case {
        uint32_t resolution;
        uint64_t global;
        bool backoff;
        uint64_t size;
        uint32_t wait;
    };
    const uint64_t minimum = 10ull * 1024 * 1024; // 10 MiB at 150 KiB/s: 68 s
    // The wait is the larger of two values: the resolution (the file's own, or the global one if
    // that is 0) and the back-off. 10 MiB is 10485760 bytes, which at 153600 bytes a second gives
    // 68.27, cut to 68. So a resolution of 30 still waits 68 and one of 120 waits 120. An own
    // resolution of 20 wins over a global 45, and one byte below the minimum there is no back-off.
    // 2^40 bytes would take over 7 million seconds, hence the cap.
    const Case cases[] = {
        {0, 0, false, 0, 0},
        {0, 0, true, minimum - 1, 0},
        {0, 0, true, minimum, 68},
        {120, 0, true, minimum, 120},
        {30, 0, true, minimum, 68},
        {0, 45, false, minimum, 45},
        {20, 45, false, 0, 20},
        {0, 0, false, 1ull << 40, 0},
        {0, 0, true, 1ull << 40, 86400}, // capped at a day
    };
    for (const Case& c : cases) {
        // Puts resolution and global into one number for the failure message: 20 and 45 show as
        // 20045.
        SCOPED_TRACE(c.resolution * 1000 + c.global);
        watcher.globalBackupResolutionSec = c.global;
        EXPECT_EQ(watcher.getSaveWaitSec(c.resolution, c.backoff, c.size), c.wait);
    }

    // On a real watched file: no version passes at once; after one, the resolution must pass.
    watcher.globalBackupResolutionSec = 60;
    const FilePath file = database.file("docs/a.txt", 100);
    WatchedFile watched = WatchedFile::insert(file, Platform::getCurrentTime(), BL_NOT, WatchedFile::RS_LIVE);
    // Left at its defaults, so the global 60 seconds set above decide.
    BackupSets::UnrootedSettings unrooted;
    EXPECT_TRUE(watcher.isSaveResolutionExceeded(watched, &unrooted));
    // The version carries the fake clock's present time, so the time since the last save starts at
    // 0 and grows with advanceMs.
    watched.addVersion(database.file("store/v0", 10), 100, Platform::getCurrentTime(),
                       bytes("\x01\x02\x03\x04"), bytes("\x05\x06\x07\x08"), 10);
    EXPECT_FALSE(watcher.isSaveResolutionExceeded(watched, &unrooted));
    clock.advanceMs(60000);
    EXPECT_FALSE(watcher.isSaveResolutionExceeded(watched, &unrooted))
        << "exactly the resolution is not more";
    // One millisecond past the 60 seconds is enough, so the comparison must not round to whole
    // seconds.
    clock.advanceMs(1);
    EXPECT_TRUE(watcher.isSaveResolutionExceeded(watched, &unrooted));

    // The large-file back-off takes the file's real size.
    const FilePath large = database.file("docs/large.bin", 0);
    // Gives the file its full size without writing 10 MiB of data.
    fs::resize_file(large.toUTF8(), minimum);
    WatchedFile big = WatchedFile::insert(large, Platform::getCurrentTime(), BL_NOT, WatchedFile::RS_LIVE);
    big.addVersion(database.file("store/v1", 10), minimum, Platform::getCurrentTime(),
                   bytes("\x01\x02\x03\x04"), bytes("\x05\x06\x07\x08"), 10);
    watcher.globalBackupResolutionSec = 0;
    // The clock has not moved since this version was added, so a wait of 0 has to pass at once and
    // not ask for some time to go by first.
    EXPECT_TRUE(watcher.isSaveResolutionExceeded(big, &unrooted)) << "back-off off: wait 0";
    backoff.on = true;
    EXPECT_FALSE(watcher.isSaveResolutionExceeded(big, &unrooted));
    // One millisecond past the 68 seconds that the table above gives for exactly 10 MiB.
    clock.advanceMs(68001);
    EXPECT_TRUE(watcher.isSaveResolutionExceeded(big, &unrooted));

    // No settings for a file outside the selection: no snapshot.
    EXPECT_FALSE(watcher.isSaveResolutionExceeded(big, nullptr));
    // backoff is a local of this test, so the process-wide pointer must not outlast it.
    setSnapshotUserSettings(nullptr);
}

// The deletion's collaborators that belong to the backup manager and the archive.
struct NoPause : BackupWorkPause {
    std::unique_ptr<BackupPauseScope> pauseBackups(ActivityAndProgressCallback*, ActivityType,
                                                   const std::string&) override {
        // There is no backup work to pause here, so a plain scope object will do.
        return std::make_unique<BackupPauseScope>();
    }
};
struct RecordingLocations : LocationRunDeletion {
    void deleteWatchedFileRunsFromLocations(const std::vector<WatchedFileRun>& deleted,
                                            ActivityAndProgressCallback*) override {
        // Appends and does not replace, so the count checked at the end of the test covers both
        // applyChanges calls.
        runs.insert(runs.end(), deleted.begin(), deleted.end());
    }
    std::vector<WatchedFileRun> runs;
};
// Fills two roles, which is why the same object is passed twice to setDeletionServices.
struct NoCaches : AutoDeleteVersionRemoval, DecompressedVersionRemoval {
    void removeVersion(const Version&) override {}
    void remove(const WatchedVersionID&) override {}
};

TEST_F(FileWatcherTest, SelectionEditsAskAndDeleteThroughTheRealStatusTables) {
    Testing::WatchedFilesDatabase database;
    FileWatcher watcher(services());
    NoPause pause;
    RecordingLocations locations;
    NoCaches caches;
    // Has to come before the edits are applied, because applying them deletes backups with the
    // help of these objects.
    watcher.setDeletionServices(&pause, &locations, &caches, &caches);
    const FilePath root = FilePath(database.folder().str()) / L"docs";
    const FilePath keep = database.file("docs/keep.txt", 5), gone = database.file("docs/sub/gone.txt", 5),
                   back = database.file("docs/sub/back.txt", 5);
    // A real folder without a watched file in it: taking it out of the selection must not ask for
    // deletions.
    fs::create_directories((root / L"empty").toUTF8());
    for (const FilePath& file : {keep, gone, back})
        WatchedFile::insert(file, Platform::getCurrentTime(), BL_NOT, WatchedFile::RS_LIVE);
    {
        BackupSets::Changes changes = watcher.getBackupSets().makeChanges();
        ASSERT_EQ(changes.addDir(root), BackupSets::AR_ADDED);
        // Adding a folder takes nothing out of the selection, so there is nothing to delete.
        EXPECT_FALSE(changes.deletionsRequired());
        changes.applyChanges(true, nullptr);
    }
    {
        // These edits are dropped at the end of the block without applyChanges, so keep.txt stays
        // selected and its row is still expected at the end.
        BackupSets::Changes changes = watcher.getBackupSets().makeChanges();
        changes.removeDir(root / L"empty");
        EXPECT_FALSE(changes.deletionsRequired()) << "nothing below it was ever backed up";
        changes.removeFile(keep);
        EXPECT_TRUE(changes.deletionsRequired());
    }
    // The order of the two edits matters: the folder is taken out first, then one of its files is
    // added by name. Applying them together must delete the backups of gone.txt and pass over
    // back.txt in the same folder.
    BackupSets::Changes changes = watcher.getBackupSets().makeChanges();
    changes.removeDir(root / L"sub");
    EXPECT_TRUE(changes.deletionsRequired());
    EXPECT_EQ(changes.addFile(back), BackupSets::AR_ADDED) << "chosen again by name";
    changes.applyChanges(true, nullptr);

    // The folder's backups went, except the file the new selection still covers.
    EXPECT_EQ(database.column("SELECT FILE FROM WATCHEDFILES ORDER BY FILE"),
              (std::vector<std::string>{keep.toUTF8(), back.toUTF8()}));
    // The one run handed on is that of gone.txt.
    ASSERT_EQ(locations.runs.size(), 1u);
    EXPECT_EQ(database.number("SELECT COUNT(*) FROM WATCHEDFILEPATHS WHERE PATH = '" + gone.toUTF8() + "'"),
              0);
    // back.txt is now selected on its own, since its folder no longer belongs to the selection of
    // the root.
    EXPECT_EQ(watcher.getBackupSets().getUnrootedFiles(), std::vector<FilePath>{back});
    // Applying the edits with a real root can leave directory watches, which are not tied to this
    // watcher's lifetime, so they are released here.
    Platform::releaseDirectoryWatches();
}

TEST_F(FileWatcherTest, ChangesInARealFolderReachTheSnapshotter) {
    Testing::TempDir dir;
    const int32_t savedRetry = WATCH_FAIL_RETRY_MS;
    // Shortened so that the retry for a folder that cannot be watched yet comes while eventually()
    // is still waiting.
    WATCH_FAIL_RETRY_MS = 100;
    Platform::setDirectoryWatcherStartDelayMs(0);
    Platform::startDirectoryWatcher();
    {
        // The watcher lives in this inner block, so it is gone before the retry delay is restored.
        FileWatcher watcher(services());
        const FilePath root = FilePath(dir.str()) / L"docs";
        fs::create_directories(root.toUTF8());
        // Written before the root is watched, so the check expected for it later comes from the
        // append and not from its creation.
        dir.write("docs/existing.txt", "old");
        {
            BackupSets::Changes changes = watcher.getBackupSets().makeChanges();
            ASSERT_EQ(changes.addDir(root), BackupSets::AR_ADDED);
            changes.applyChanges(false, nullptr);
        }
        // Needs no polling, because the scan is requested while applyChanges runs.
        EXPECT_EQ(snapshotter.scanCount(root), 1u) << "a new root is scanned at once";

        dir.write("docs/created.txt", "new");
        // The notice passes through the operating system and the watcher's thread, so the test
        // polls instead of looking once.
        EXPECT_TRUE(eventually([&] { return snapshotter.checked(root / L"created.txt"); }));
        { std::ofstream(dir.path() / "docs/existing.txt", std::ios::app) << "more"; }
        EXPECT_TRUE(eventually([&] { return snapshotter.checked(root / L"existing.txt"); }));

        // A hidden file is not reported while hidden files are off; once on, it is.
        dir.write("docs/.hidden", "secret");
        // Serves as a marker. It is written after .hidden, so once its check has arrived, a notice
        // for .hidden would have had its turn and its absence means something. This relies on
        // notices coming in the order of the writes.
        dir.write("docs/after-hidden.txt", "x");
        EXPECT_TRUE(eventually([&] { return snapshotter.checked(root / L"after-hidden.txt"); }));
        EXPECT_FALSE(snapshotter.checked(root / L".hidden"));
        watcher.setShowHiddenFiles(true);
        { std::ofstream(dir.path() / "docs/.hidden", std::ios::app) << "more"; }
        EXPECT_TRUE(eventually([&] { return snapshotter.checked(root / L".hidden"); }));

        // A root that cannot be watched yet (here: not there yet) is tried again, and scanned
        // whole once its watch works.
        const FilePath later = FilePath(dir.str()) / L"later";
        // The saved selection names a folder that does not exist. Loading it must succeed all the
        // same and must not ask for a scan yet.
        XmlReader saved("<BackupSets><BackupSet dir=\"" + later.toUTF8() +
                        "\"></BackupSet>\n</BackupSets>\n");
        ASSERT_TRUE(watcher.getBackupSets().deSerialise(&saved));
        EXPECT_EQ(snapshotter.scanCount(later), 0u);
        // From here on the retry can succeed; nothing else in the test tells the watcher that the
        // folder has appeared.
        fs::create_directories(later.toUTF8());
        EXPECT_TRUE(eventually([&] { return snapshotter.scanCount(later) > 0; }));

        // Lost notices: the watched folder is scanned again.
        const size_t before = snapshotter.scanCount(root);
        // Compared with a count taken just before, because the root was already scanned when it
        // was added and again when hidden files were switched on.
        Platform::injectDirectoryWatcherOverflow();
        EXPECT_TRUE(eventually([&] { return snapshotter.scanCount(root) > before; }));

        // Stopping, waiting for the end and releasing the watches all happen while the FileWatcher
        // still exists, so no late notice can reach one that has been destroyed.
        Platform::stopDirectoryWatcher();
        EXPECT_TRUE(eventually([] { return Platform::isDirectoryWatcherFinished(); }));
        Platform::releaseDirectoryWatches();
    }
    // Restored after the watcher's thread has ended, so that later tests get the usual delay.
    WATCH_FAIL_RETRY_MS = savedRetry;
}

} // namespace
} // namespace Velmora
