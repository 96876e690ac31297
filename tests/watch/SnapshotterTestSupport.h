#pragma once
// The snapshotter's tests run the real file watcher with its own snapshotter, the real archive with
// the real xdelta3, and a real database, each in folders of their own. The auto-delete cache, the
// user's settings and the user interface's question are small recording stand-ins.

#include "archive/ArchiveTestSupport.h"
#include "archive/AutoDeleteCacheMaker.h"
#include "archive/FileArchiver.h"
#include "platform/FileOperations.h"
#include "platform/Settings.h"
#include "supernode/SnapshotUserSettings.h"
#include "support/FakeClock.h"
#include "support/WatchedFilesDatabase.h"
#include "watch/AutoDeleteCacheSnapshots.h"
#include "watch/FileWatcher.h"
#include "watch/LargeFileQuestion.h"
#include "watch/Snapshotter.h"
#include "watch/Version.h"
#include "watch/WatchedFile.h"
#include "watch/WatchedFilePaths.h"
#include "watch/WatchedFiles.h"

#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <vector>

namespace Velmora::Testing {

class RecordingAutoDeleteCache : public AutoDeleteCacheSnapshots {
public:
    bool isSpaceAvailable() override {
        record("isSpaceAvailable");
        if (onSpaceQuestion)
            onSpaceQuestion();
        return space;
    }
    bool isVersionNeeded(const WatchedFile&, const Version& version) override {
        record("isVersionNeeded " + version.getFile().getNamePart().toUTF8() + " " +
               std::to_string(version.getVersionNumber()));
        return needed;
    }
    bool addVersionWhereNeeded(const WatchedFile&, const Version& version) override {
        record("addVersionWhereNeeded " + version.getFile().getNamePart().toUTF8() + " " +
               std::to_string(version.getVersionNumber()));
        if (onVersionAdded)
            onVersionAdded();
        return true;
    }
    std::vector<std::string> takeCalls() {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<std::string> out;
        out.swap(calls);
        return out;
    }

    bool space = true;
    bool needed = true;
    std::function<void()> onSpaceQuestion;
    // Runs on the pass's thread as a new version is recorded, before its queue entry is settled.
    std::function<void()> onVersionAdded;

private:
    void record(const std::string& call) {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back(call);
    }
    std::mutex mutex;
    std::vector<std::string> calls;
};

struct TestUserSettings : SnapshotUserSettings {
    bool getFileSizeBasedBackoff() const override { return false; }
    uint32_t getLargeFileWarnMb() const override { return warnMb; }
    uint32_t warnMb = 0;
};

struct RecordingLargeFileQuestion : LargeFileQuestion {
    bool askWhatToDoAboutLargeFile(const FilePath& file, uint64_t size) override {
        asked.emplace_back(file, size);
        return answer;
    }
    // As a user interface without a display: no window to ask in.
    LargeFileAnswer answerAboutLargeFile(const FilePath& file, uint64_t size) override {
        if (noWindow)
            return LargeFileAnswer::NO_ONE_TO_ASK;
        return LargeFileQuestion::answerAboutLargeFile(file, size);
    }
    bool noWindow = false;
    std::vector<std::pair<FilePath, uint64_t>> asked;
    bool answer = true;
};

// The snapshot settings at their compiled defaults while the object lives.
class SnapshotSettings {
public:
    SnapshotSettings()
        : saved{NON_AUTODELETE_CACHE_SNAPSHOT_TIMEOUT_MS, AUTODELETE_CACHE_SNAPSHOT_TIMEOUT_MS},
          savedBackOff(SNAPSHOT_BACK_OFF_MS), savedMax(START_NEW_RUN_MAX_VERSIONS),
          savedWorkers(SNAPSHOT_ARCHIVE_WORKERS), savedRatio(START_NEW_RUN_FILESIZE_RATIO),
          savedWarn(WARN_OF_LARGE_FILE_ADDED_SIZE_MB_DEFAULT) {
        NON_AUTODELETE_CACHE_SNAPSHOT_TIMEOUT_MS = 10000;
        AUTODELETE_CACHE_SNAPSHOT_TIMEOUT_MS = 60000;
        SNAPSHOT_BACK_OFF_MS = 8000;
        START_NEW_RUN_MAX_VERSIONS = 25;
        START_NEW_RUN_FILESIZE_RATIO = 3.0f;
        WARN_OF_LARGE_FILE_ADDED_SIZE_MB_DEFAULT = 100;
        SNAPSHOT_ARCHIVE_WORKERS = 0; // one per core
    }
    ~SnapshotSettings() {
        NON_AUTODELETE_CACHE_SNAPSHOT_TIMEOUT_MS = saved[0];
        AUTODELETE_CACHE_SNAPSHOT_TIMEOUT_MS = saved[1];
        SNAPSHOT_BACK_OFF_MS = savedBackOff;
        START_NEW_RUN_MAX_VERSIONS = savedMax;
        START_NEW_RUN_FILESIZE_RATIO = savedRatio;
        WARN_OF_LARGE_FILE_ADDED_SIZE_MB_DEFAULT = savedWarn;
        SNAPSHOT_ARCHIVE_WORKERS = savedWorkers;
    }

private:
    uint64_t saved[2];
    int32_t savedBackOff, savedMax, savedWorkers;
    float savedRatio;
    int32_t savedWarn;
};

// Moves the clock on by `ms`, lets every queue's timer run out and runs one snapshot pass; the
// number of snapshots it took.
inline int passAfter(FakeClock& clock, Snapshotter& snapshotter, int64_t ms) {
    clock.advanceMs(ms);
    for (PendingSnapshotQueue* queue :
         {&snapshotter.getPendingSnapshots(), &snapshotter.getPendingNewADSnapshots(),
          &snapshotter.getPendingRefreshADSnapshots()})
        queue->expireTimer();
    int count = 0;
    snapshotter.runSnapshotPass(count);
    return count;
}

class SnapshotterFixture : public ::testing::Test {
protected:
    SnapshotterFixture() {
        setSnapshotUserSettings(&user);
        setLargeFileQuestion(&question);
        archive.setFreeSpaceReader([](const FilePath&) { return uint64_t(1) << 40; });
        root = pathOf(folders.dir.path() / "docs");
        std::filesystem::create_directories(root.toUTF8());
        BackupSets::Changes changes = watcher.getBackupSets().makeChanges();
        EXPECT_EQ(changes.addDir(root), BackupSets::AR_ADDED);
        changes.applyChanges(false, nullptr);
        snapshotter.setArchive(&archive);
        // The new root's own scan request, of a folder still empty.
        snapshotter.scanDirectory(nullptr);
    }
    ~SnapshotterFixture() override {
        setLargeFileQuestion(nullptr);
        setSnapshotUserSettings(nullptr);
    }

    // A file below the backup set's root.
    FilePath write(const std::string& name, const std::string& content) {
        return pathOf(folders.dir.write("docs/" + name, content));
    }
    static void append(const FilePath& file, const std::string& content) {
        std::ofstream(file.toUTF8(), std::ios::binary | std::ios::app) << content;
    }
    void excludeRootFromLocalBackups() { watcher.setKeepLocalBackups(true, {root}, nullptr); }

    static WatchedFile live(const FilePath& path) {
        WatchedFile file;
        EXPECT_TRUE(WatchedFiles::getLiveWatchedFile(path, file)) << path.toUTF8();
        return file;
    }
    static std::vector<WatchedFile> runsOf(const FilePath& path) {
        std::vector<WatchedFile> files;
        WatchedFiles::getWatchedFilesForPath(path, files, WFT_ALL, DBCV_COLUMNS);
        return files;
    }
    // The level the path table shows (-1: no row).
    static int shownLevel(const FilePath& path) {
        BackedUpLevel level = BL_NOT;
        return WatchedFilePaths::instance(false)->getCachedBackedUpLevel(path, level) ? level : -1;
    }
    // The queue's entry for the path; false when it has none.
    static bool entryOf(PendingSnapshotQueue& queue, const FilePath& path, PendingSnapshot& entry) {
        std::string key;
        PendingSnapshot found;
        bool more = queue.first(key, found);
        while (more) {
            if (key == path.toUTF8()) {
                entry = found;
                return true;
            }
            more = queue.firstAfter(key, key, found);
        }
        return false;
    }
    // A pass after every back-off has passed.
    int passAfterBackOff() { return passAfter(clock, snapshotter, SNAPSHOT_BACK_OFF_MS + 1); }
    // The decoded content of version n of the watched file.
    std::string decoded(const WatchedFile& file, uint32_t version) {
        const FilePath out = pathOf(folders.dir.path() / ("out-" + std::to_string(version)));
        archive.uncompressWatchedFileTo(file, version, out);
        return ArchiveFolders::read(out);
    }

    // The database first: making it sets every setting to its default.
    FakeClock clock;
    WatchedFilesDatabase database;
    SnapshotSettings settings;
    ArchiveFolders folders;
    FileArchiver archive;
    RecordingAutoDeleteCache cache;
    TestUserSettings user;
    RecordingLargeFileQuestion question;
    AutoDeleteCacheMaker autoDeleteCacheMaker;
    FileWatcher watcher{FileWatcher::Services{nullptr, nullptr, &cache}};
    Snapshotter& snapshotter = *watcher.getOwnSnapshotter();
    FilePath root;
};

} // namespace Velmora::Testing
