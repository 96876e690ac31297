// One computer, end to end: the real file watcher with its real directory watches and its own
// snapshotter, the real archive with the real xdelta3, a real database; only the clock is the
// test's, so that save resolutions, back-offs and the clean-up period pass without waiting.

#include "archive/ArchiveTestSupport.h"
#include "archive/AutoDeleteCacheMaker.h"
#include "archive/FileArchiver.h"
#include "platform/DirectoryWatcher.h"
#include "platform/Settings.h"
#include "support/Eventually.h"
#include "support/FakeClock.h"
#include "support/WatchedFilesDatabase.h"
#include "watch/FileWatcher.h"
#include "watch/Snapshotter.h"
#include "watch/SnapshotterTestSupport.h"
#include "watch/VersionArchiving.h"
#include "watch/WatchedFiles.h"
#include "watch/WatchedFilesCleaner.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace Velmora {
namespace {

namespace fs = std::filesystem;
using Testing::eventually;
using Testing::pathOf;

// The real directory watcher for the length of a test.
class DirectoryWatching {
public:
    DirectoryWatching() : savedRetry(WATCH_FAIL_RETRY_MS) {
        WATCH_FAIL_RETRY_MS = 100;
        Platform::setDirectoryWatcherStartDelayMs(0);
        Platform::startDirectoryWatcher();
    }
    ~DirectoryWatching() {
        Platform::stopDirectoryWatcher();
        eventually([] { return Platform::isDirectoryWatcherFinished(); });
        Platform::releaseDirectoryWatches();
        WATCH_FAIL_RETRY_MS = savedRetry;
    }

private:
    int32_t savedRetry;
};

TEST(SnapshotEndToEndTest, EditsBecomeVersionsThatDecodeToWhatTheFileHeldAndADeletedFileIsCleanedUp) {
    Testing::FakeClock clock;
    Testing::WatchedFilesDatabase database;
    Testing::SnapshotSettings settings;
    Testing::ArchiveFolders folders;
    ASSERT_TRUE(folders.haveTool());
    FileArchiver archive;
    FileArchiver* const savedArchiver = archiver;
    VersionArchiving* const savedArchiving = getVersionArchiving();
    archiver = &archive;
    setVersionArchiving(&archive);
    DirectoryWatching watching;
    {
        AutoDeleteCacheMaker autoDeleteCacheMaker;
        FileWatcher watcher(FileWatcher::Services{});
        Snapshotter& snapshotter = *watcher.getOwnSnapshotter();
        watcher.globalBackupResolutionSec = 60;
        const FilePath root = pathOf(folders.dir.path() / "data/Documents");
        fs::create_directories(root.toUTF8());
        {
            BackupSets::Changes changes = watcher.getBackupSets().makeChanges();
            ASSERT_EQ(changes.addDir(root), BackupSets::AR_ADDED);
            changes.applyChanges(false, nullptr);
        }
        const FilePath file = root / L"notes.txt";

        // Each content is written, noticed by the watcher, and taken once it has settled: the
        // work runs every 2000 ms, and the back-off and the resolution pass on the test's clock.
        std::vector<std::string> contents;
        auto saveAndSnapshot = [&](const std::string& content) {
            {
                std::ofstream out(file.toUTF8(), std::ios::binary | std::ios::trunc);
                out << content;
            }
            contents.push_back(content);
            ASSERT_TRUE(eventually([&] { return snapshotter.isPendingSnapshot(file); })) << contents.size();
            WatchedFile live;
            for (int run = 0; run < 20; ++run) {
                clock.advanceMs(2000);
                snapshotter.processPending();
                if (WatchedFiles::getLiveWatchedFile(file, live) && live.getVersionCount() == contents.size())
                    break;
            }
            // A later notice of the same edit (its truncation and its write make one each) that
            // came while the version was taken has the file looked at once more: that finds
            // nothing new.
            for (int run = 0; run < 20 && snapshotter.getPendingCount() > 0; ++run) {
                clock.advanceMs(2000);
                snapshotter.processPending();
            }
            ASSERT_TRUE(WatchedFiles::getLiveWatchedFile(file, live));
            ASSERT_EQ(live.getVersionCount(), contents.size());
            ASSERT_EQ(snapshotter.getPendingCount(), 0u);
            // A pause longer than the save resolution before the next edit.
            clock.advanceMs(61000);
        };
        saveAndSnapshot(Testing::versionText(0));
        for (int edit = 1; edit <= 3; ++edit)
            saveAndSnapshot(Testing::versionText(edit) + std::string(size_t(edit) * 7, '!'));

        EXPECT_EQ(database.number("SELECT COUNT(*) FROM WATCHEDFILES"), 1);
        EXPECT_EQ(database.number("SELECT COUNT(*) FROM VERSIONS"), 4);
        WatchedFile live;
        ASSERT_TRUE(WatchedFiles::getLiveWatchedFile(file, live));
        for (uint32_t version = 0; version < 4; ++version) {
            const FilePath out = pathOf(folders.dir.path() / ("restored-" + std::to_string(version)));
            archive.uncompressWatchedFileTo(live, version, out);
            EXPECT_EQ(Testing::ArchiveFolders::read(out), contents[version]) << "version " << version;
        }
        EXPECT_EQ(snapshotter.getPendingCount(), 0u);

        // Deleted from the folder: its notice finds nothing to save, and the clean-up chooses the
        // run only after its period.
        fs::remove(file.toUTF8());
        clock.advanceMs(2000);
        snapshotter.processPending();
        EXPECT_EQ(snapshotter.getPendingCount(), 0u);
        WatchedFilesCleaner cleaner(3, nullptr);
        EXPECT_TRUE(cleaner.getExpiredDeletedFiles(false).empty());
        clock.advanceMs(3 * WatchedFilesCleaner::MS_PER_DAY);
        EXPECT_TRUE(cleaner.getExpiredDeletedFiles(false).empty());
        clock.advanceMs(1);
        const std::vector<WatchedFile> expired = cleaner.getExpiredDeletedFiles(false);
        ASSERT_EQ(expired.size(), 1u);
        EXPECT_EQ(expired[0].getRowId(), live.getRowId());
        snapshotter.flushPendingOnShutdown();
    }
    archiver = savedArchiver;
    setVersionArchiving(savedArchiving);
}

} // namespace
} // namespace Velmora
