#include "platform/DirectoryWatcher.h"

#include "platform/FileListing.h"
#include "platform/Settings.h"
#include "support/Eventually.h"
#include "support/FilePathPrinting.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>
#include <thread>
#include <unistd.h>

namespace Velmora {
namespace {

namespace fs = std::filesystem;

class RecordingListener : public FileChangeListener {
public:
    void directoryChanged(const FilePath& folder) override {
        std::lock_guard<std::mutex> lock(mutex);
        folders.push_back(folder);
    }
    void fileChanged(const FilePath& file) override {
        std::lock_guard<std::mutex> lock(mutex);
        files.push_back(file);
    }
    size_t countFile(const FilePath& file) {
        std::lock_guard<std::mutex> lock(mutex);
        return std::count(files.begin(), files.end(), file);
    }
    size_t countFolder(const FilePath& folder) {
        std::lock_guard<std::mutex> lock(mutex);
        return std::count(folders.begin(), folders.end(), folder);
    }
    size_t fileCount() {
        std::lock_guard<std::mutex> lock(mutex);
        return files.size();
    }
    bool sawFile(const FilePath& file) {
        return Testing::eventually([&] { return countFile(file) > 0; });
    }
    bool sawFolder(const FilePath& folder) {
        return Testing::eventually([&] { return countFolder(folder) > 0; });
    }

private:
    std::mutex mutex;
    std::vector<FilePath> files, folders;
};

void touch(const fs::path& file) {
    std::ofstream out(file, std::ios::app);
    out << "x";
}

class DirectoryWatcherTest : public ::testing::Test {
protected:
    void SetUp() override {
        savedRetry = WATCH_FAIL_RETRY_MS;
        WATCH_FAIL_RETRY_MS = 100;
        Platform::setDirectoryWatcherStartDelayMs(0);
        Platform::startDirectoryWatcher();
        root = FilePath(dir.str()) / L"watched";
        fs::create_directory(root.toUTF8());
    }
    void TearDown() override {
        Platform::stopDirectoryWatcher();
        EXPECT_TRUE(Testing::eventually([] { return Platform::isDirectoryWatcherFinished(); }));
        Platform::releaseDirectoryWatches();
        WATCH_FAIL_RETRY_MS = savedRetry;
    }
    fs::path at(const std::wstring& relative) const { return fs::path((root / relative.c_str()).toUTF8()); }
    FilePath path(const std::wstring& relative) const { return root / relative.c_str(); }

    int32_t savedRetry = 0;
    Testing::TempDir dir;
    FilePath root;
    RecordingListener listener;
    // A second listener for the tests that need one: it outlives the watcher thread, which may
    // still be delivering to it until TearDown has stopped it.
    RecordingListener second;
    // Ends after TearDown has stopped the watcher thread, which reads the log level it restores.
    std::optional<Testing::LogFileCapture> capturedLog;
};

TEST_F(DirectoryWatcherTest, NewChangedAndRenamedFilesAreReportedButRemovalsAreNot) {
    touch(at(L"existing.txt"));
    touch(at(L"old-name.txt"));
    touch(at(L"doomed.txt"));
    fs::create_directories(at(L"sub/deeper"));
    Platform::watchDirectory(root, true, &listener);

    touch(at(L"new.txt"));
    touch(at(L"existing.txt"));
    fs::rename(at(L"old-name.txt"), at(L"new-name.txt"));
    fs::remove(at(L"doomed.txt"));
    touch(at(L".hidden.txt"));
    touch(at(L"sub/deeper/inner.txt"));
    fs::create_symlink(at(L"existing.txt"), at(L"link.txt"));
    touch(at(L"last.txt")); // notices arrive in order: once this one is told, so are the others

    ASSERT_TRUE(listener.sawFile(path(L"last.txt")));
    EXPECT_GE(listener.countFile(path(L"new.txt")), 1u);
    EXPECT_GE(listener.countFile(path(L"existing.txt")), 1u);
    EXPECT_GE(listener.countFile(path(L"new-name.txt")), 1u);
    EXPECT_GE(listener.countFile(path(L"sub/deeper/inner.txt")), 1u);
    EXPECT_EQ(listener.countFile(path(L"old-name.txt")), 0u);
    EXPECT_EQ(listener.countFile(path(L"doomed.txt")), 0u);
    EXPECT_EQ(listener.countFile(path(L".hidden.txt")), 0u);
    EXPECT_EQ(listener.countFile(path(L"link.txt")), 0u);
    EXPECT_EQ(listener.countFolder(root), 0u);
}

TEST_F(DirectoryWatcherTest, AFolderMovedInIsReportedWithItsFilesAndWatchedFromThenOn) {
    Testing::TempDir outside;
    outside.write("tree/a.txt", "a");
    outside.write("tree/sub/b.txt", "b");
    outside.write("tree/.hidden/c.txt", "c");
    Platform::watchDirectory(root, true, &listener);

    fs::rename(outside.path() / "tree", at(L"tree"));
    ASSERT_TRUE(listener.sawFile(path(L"tree/a.txt")));
    ASSERT_TRUE(listener.sawFile(path(L"tree/sub/b.txt")));
    touch(at(L"tree/sub/later.txt"));
    ASSERT_TRUE(listener.sawFile(path(L"tree/sub/later.txt")));

    // Moved out again, the folder is no longer watched under either name.
    fs::rename(at(L"tree"), outside.path() / "gone");
    touch(outside.path() / "gone/sub/after.txt");
    fs::create_directory(at(L"made"));
    touch(at(L"made/file.txt"));
    ASSERT_TRUE(listener.sawFile(path(L"made/file.txt")));
    EXPECT_EQ(listener.countFile(path(L"tree/sub/after.txt")), 0u);
    EXPECT_EQ(listener.countFile(path(L"tree/.hidden/c.txt")), 0u);
}

TEST_F(DirectoryWatcherTest, ANonRecursiveWatchReportsOnlyItsOwnFolder) {
    fs::create_directory(at(L"sub"));
    Platform::watchDirectory(root, false, &listener);
    touch(at(L"sub/below.txt"));
    touch(at(L"top.txt"));
    ASSERT_TRUE(listener.sawFile(path(L"top.txt")));
    EXPECT_EQ(listener.countFile(path(L"sub/below.txt")), 0u);
}

TEST_F(DirectoryWatcherTest, EachRegistrationIsToldSeparatelyAndUnwatchingEndsOne) {
    Platform::watchDirectory(root, true, &listener);
    Platform::watchDirectory(root, false, &second);
    touch(at(L"both.txt"));
    ASSERT_TRUE(listener.sawFile(path(L"both.txt")));
    ASSERT_TRUE(second.sawFile(path(L"both.txt")));
    Platform::unwatchDirectory(root); // the first registration
    touch(at(L"second-only.txt"));
    ASSERT_TRUE(second.sawFile(path(L"second-only.txt")));
    EXPECT_EQ(listener.countFile(path(L"second-only.txt")), 0u);
}

// A listener that ends its own registration at the first change it hears of.
class UnwatchingListener : public RecordingListener {
public:
    explicit UnwatchingListener(FilePath folder) : folder(std::move(folder)) {}
    void fileChanged(const FilePath& file) override {
        RecordingListener::fileChanged(file);
        if (!unwatched.exchange(true))
            Platform::unwatchDirectory(folder);
    }

private:
    FilePath folder;
    std::atomic<bool> unwatched{false};
};

TEST_F(DirectoryWatcherTest, AfterUnwatchingTheListenerIsToldNothingMoreEvenOfQueuedChanges) {
    Testing::TempDir outside;
    for (int i = 0; i < 20; ++i)
        outside.write("tree/f" + std::to_string(i) + ".txt", "x");
    UnwatchingListener first(root);
    Platform::watchDirectory(root, true, &first);
    Platform::watchDirectory(root, true, &listener);
    // A folder moved in is listed in full, so its files reach the listeners as one batch.
    fs::rename(outside.path() / "tree", at(L"tree"));
    ASSERT_TRUE(Testing::eventually([&] { return first.fileCount() > 0; }));
    touch(at(L"later.txt"));
    ASSERT_TRUE(listener.sawFile(path(L"later.txt")));
    EXPECT_EQ(first.fileCount(), 1u);
    EXPECT_TRUE(listener.sawFile(path(L"tree/f19.txt")));
}

TEST_F(DirectoryWatcherTest, AFolderDeletedAndRecreatedIsListedInFullOnceItIsBack) {
    Testing::LogFileCapture& log = capturedLog.emplace(2);
    Platform::watchDirectory(root, true, &listener);
    touch(at(L"before.txt"));
    ASSERT_TRUE(listener.sawFile(path(L"before.txt")));
    fs::remove_all(root.toUTF8());
    ASSERT_TRUE(Testing::eventually([&] {
        return log.text().find("Dir " + root.toUTF8() + " appears to have disappeared - resetting watch") !=
               std::string::npos;
    }));
    fs::create_directory(root.toUTF8());
    touch(at(L"while-away.txt"));
    ASSERT_TRUE(listener.sawFolder(root));
    EXPECT_NE(log.text().find(
                  "Directory " + root.toUTF8() +
                  " failed to be watched previously, but has now been successful - will force full file "
                  "scan"),
              std::string::npos);
    touch(at(L"after.txt"));
    ASSERT_TRUE(listener.sawFile(path(L"after.txt")));
    EXPECT_EQ(listener.countFolder(root), 1u);
}

TEST_F(DirectoryWatcherTest, AFolderThatDoesNotExistYetIsWatchedOnceItAppears) {
    const FilePath later = FilePath(dir.str()) / L"later";
    Platform::watchDirectory(later, true, &listener);
    fs::create_directory(later.toUTF8());
    ASSERT_TRUE(listener.sawFolder(later));
    touch(fs::path(later.toUTF8()) / "file.txt");
    ASSERT_TRUE(listener.sawFile(later / L"file.txt"));
}

TEST_F(DirectoryWatcherTest, LostNoticesLeadToAFullListingOfTheWatchedFolder) {
    Platform::watchDirectory(root, true, &listener);
    long limit = 0;
    std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> limit;
    if (limit > 0 && limit <= 65536) {
        // The real thing: while the watcher cannot read, more notices than the kernel keeps.
        Platform::DirectoryWatcherPause pause;
        for (long i = 0; i <= limit + 10; ++i) {
            const int file =
                open((root / FilePath(std::to_string(i))).toUTF8().c_str(), O_CREAT | O_WRONLY, 0600);
            ASSERT_GE(file, 0);
            close(file);
        }
    } else {
        Platform::injectDirectoryWatcherOverflow();
    }
    // The overflow notice comes after every queued one, which the watcher delivers first: tens of
    // thousands of them take long on a loaded machine under the sanitizers.
    ASSERT_TRUE(Testing::eventually([&] { return listener.countFolder(root) > 0; }, std::chrono::minutes(3)));
    // The watches still work afterwards.
    fs::create_directory(at(L"fresh"));
    touch(at(L"fresh/file.txt"));
    ASSERT_TRUE(listener.sawFile(path(L"fresh/file.txt")));
}

TEST_F(DirectoryWatcherTest, StoppingEndsTheThreadAndNothingMoreIsDelivered) {
    Platform::watchDirectory(root, true, &listener);
    std::atomic<bool> writing{true};
    std::thread writer([&] {
        for (int i = 0; writing.load(); ++i)
            touch(at(L"f" + std::to_wstring(i % 500)));
    });
    struct Join {
        std::atomic<bool>& writing;
        std::thread& writer;
        ~Join() {
            writing = false;
            writer.join();
        }
    } join{writing, writer};
    ASSERT_TRUE(Testing::eventually([&] { return listener.fileCount() > 20; }));
    Platform::stopDirectoryWatcher();
    const size_t atStop = listener.fileCount();
    ASSERT_TRUE(Testing::eventually([] { return Platform::isDirectoryWatcherFinished(); }));
    const size_t atEnd = listener.fileCount();
    EXPECT_LE(atEnd - atStop, 1u); // at most the call that was under way
    EXPECT_FALSE(Platform::isDirectoryWatcherRunning());
}

} // namespace
} // namespace Velmora
