/*
 * Checks the Platform file operations against real files, links and FIFOs, pinning both the
 * results and the exact message and errno of each failure. Tests build their files through TempDir
 * or the standard library, turn paths into FilePath with pathOf, and send expected failures
 * through expectFailure. MoveTest repeats the move tests for each pairing of the global
 * ALLOW_HARD_FLUSHES with a batch flush mode, restoring the global afterwards. Where a test needs
 * to lower the process's descriptor limit, it forks, so the limit changes in the child alone and
 * the parent judges by exit code and by the files left behind.
 */
#include "platform/FileOperations.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "platform/Exceptions.h"
#include "platform/Settings.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace Velmora {
namespace {

namespace fs = std::filesystem;
using Testing::TempDir;

// Goes through the narrow string of the standard path, so it suits names that are valid UTF-8;
// tests that need an unpaired surrogate build the FilePath from a wide string instead.
FilePath pathOf(const fs::path& path) { return FilePath(path.string()); }

// Runs the operation and returns the FileException it raised; fails the test when there was none.
FileException expectFileException(const std::function<void()>& operation) {
    try {
        operation();
    } catch (FileException& e) {
        // Returned by value, so the caller can inspect the exception after the handler has ended.
        return e;
    }
    // ADD_FAILURE is used because a fatal ASSERT needs a function returning void. The test
    // therefore goes on, and the exception returned next is there just to give the caller
    // something to compare.
    ADD_FAILURE() << "no FileException";
    return FileException("none");
}

// The expected text gets an errno suffix when error is not zero: message "Can't delete file /x"
// with error 2 becomes "Can't delete file /x [OS Error: 2]". With error 0 the message has to match
// without a suffix. The number is also checked on its own through getOSError.
void expectFailure(const std::function<void()>& operation, const std::string& message, int error) {
    FileException e = expectFileException(operation);
    EXPECT_EQ(e.getMessage(), message + (error ? " [OS Error: " + std::to_string(error) + "]" : ""));
    EXPECT_EQ(e.getOSError(), error);
}

// One table drives the three queries, so each kind of entry is asked all three questions. A query
// that threw would end the test as a failure, which is how the "never throws" half is checked.
TEST(FileOperationsTest, ExistenceFollowsLinksAndNeverThrows) {
    TempDir dir;
    dir.write("file.txt", "abc");
    fs::create_directory(dir.path() / "folder");
    fs::create_symlink(dir.path() / "file.txt", dir.path() / "link-to-file");
    fs::create_symlink(dir.path() / "folder", dir.path() / "link-to-folder");
    fs::create_symlink(dir.path() / "nowhere", dir.path() / "dangling");
    ASSERT_EQ(mkfifo((dir.path() / "fifo").c_str(), 0600), 0);

    struct Case {
        std::wstring name;
        bool file, folder, openable;
    };
    // The file flag means "exists and is not a folder", so the FIFO counts as a file. A dangling
    // link counts as nothing because its target is what is examined. "file.txt/inner" passes
    // through a plain file, and the last name is a lone surrogate with no UTF-8 form; both must
    // give false rather than an exception.
    const std::vector<Case> cases = {
        {L"file.txt", true, false, true},      {L"folder", false, true, true},
        {L"link-to-file", true, false, true},  {L"link-to-folder", false, true, true},
        {L"dangling", false, false, false},    {L"missing", false, false, false},
        {L"file.txt/inner", false, false, false},
        {L"fifo", true, false, true}, // opening does not wait for a writer
        {std::wstring(1, static_cast<wchar_t>(0xD800)), false, false, false},
    };
    for (const Case& c : cases) {
        FilePath path = pathOf(dir.path()) / FilePath(c.name);
        EXPECT_EQ(Platform::doesFileExist(path), c.file) << dir.str() << "/" << FilePath(c.name).size();
        EXPECT_EQ(Platform::doesFolderExist(path), c.folder);
        EXPECT_EQ(Platform::canOpenFile(path), c.openable);
    }
    // The root has no parent and no name of its own, so it is checked apart from the table, whose
    // entries are joined to the temporary folder.
    EXPECT_TRUE(Platform::doesFolderExist(FilePath(L"/")));
}

// An empty file has the valid size 0, so failure cannot be signalled by a zero result: folders and
// missing paths have to throw, each with its own errno.
TEST(FileOperationsTest, SizeOfFilesAndRefusalOfFolders) {
    TempDir dir;
    FilePath five = pathOf(dir.write("five", "12345"));
    FilePath empty = pathOf(dir.write("empty", ""));
    EXPECT_EQ(Platform::getFileSize(five), 5u);
    EXPECT_EQ(Platform::getFileSize(empty), 0u);
    FilePath folder = pathOf(dir.path());
    expectFailure([&] { Platform::getFileSize(folder); }, "Couldn't get file size of " + folder.toUTF8(), EISDIR);
    FilePath missing = folder / L"missing";
    expectFailure([&] { Platform::getFileSize(missing); }, "Couldn't get file size of " + missing.toUTF8(), ENOENT);
}

// A tick is 100 ns, so a time must survive the way to the file's seconds and nanoseconds and back
// without rounding. The temporary folder's file system has to store times that finely, and also
// times before 1970, for these checks to hold.
TEST(FileOperationsTest, ModifiedTimeRoundTripsToTheTick) {
    TempDir dir;
    FilePath file = pathOf(dir.write("timed", "x"));
    // Times before 1970 need the seconds rounded down, so that the nanoseconds stay positive: one
    // tick before the epoch is second -1 plus 999,999,900 ns, and 12,345,678 ticks before it is
    // second -2 plus 765,432,200 ns. The last stamp lies 4,328,035,200 seconds after 1970, which
    // is past what 32 bits can hold.
    const std::vector<int64_t> stamps = {
        129071737890420000LL,                  // 2010-01-05 14:03:09.042
        129071737890421234LL,                  // with 100 ns ticks
        TimeStamp::UNIX_EPOCH_TICKS,           // 1970-01-01
        TimeStamp::UNIX_EPOCH_TICKS - 1,       // one tick before it
        TimeStamp::UNIX_EPOCH_TICKS - 12345678LL,
        159725088000000000LL,                  // 2107
    };
    // Read before the loop, which sets and queries times but never reads the file's contents, so
    // nothing else should move the access time before the final comparison.
    TimeStamp accessed = Platform::getFileAccessedTime(file);
    for (int64_t ticks : stamps) {
        Platform::setFileModifiedTime(file, TimeStamp(ticks));
        EXPECT_EQ(Platform::getFileModifiedTime(file).getTicks(), ticks);
        // With false as its second argument the helper yields the last-write time, so it must
        // agree with getFileModifiedTime.
        EXPECT_EQ(Platform::getFileTimeHelper(file, false).getTicks(), ticks);
    }
    EXPECT_EQ(Platform::getFileAccessedTime(file), accessed); // only the last-write time changes
}

// The one-stat form gives exactly what the two single calls give, for files, links and FIFOs, and
// fails where getFileSize fails, with its message; a file rewritten since the last look shows its
// new size and time at the next look (nothing is kept between calls).
TEST(FileOperationsTest, SizeAndTimeTogetherMatchTheSingleCalls) {
    TempDir dir;
    dir.write("five", "12345");
    dir.write("empty", "");
    fs::create_symlink(dir.path() / "five", dir.path() / "link-to-five");
    ASSERT_EQ(mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
    // Set through the real file; the loop then finds the same time through link-to-five, as both
    // forms follow links.
    Platform::setFileModifiedTime(pathOf(dir.path() / "five"), TimeStamp(129071737890421234LL));
    // The FIFO has no writer, so a form that opened it for reading in the ordinary blocking way
    // would hang here instead of failing.
    for (const char* name : {"five", "empty", "link-to-five", "fifo"}) {
        SCOPED_TRACE(name);
        const FilePath path = pathOf(dir.path() / name);
        const Platform::FileSizeAndTime state = Platform::getFileSizeAndTime(path);
        EXPECT_EQ(state.size, Platform::getFileSize(path));
        EXPECT_EQ(state.modified, Platform::getFileModifiedTime(path));
    }
    const FilePath five = pathOf(dir.path() / "five");
    EXPECT_EQ(Platform::getFileSizeAndTime(five).modified.getTicks(), 129071737890421234LL);
    dir.write("five", "1234567");
    // The time is set explicitly after the rewrite, to 1234 ticks earlier than before, so the
    // check does not depend on the clock having advanced between two quick writes.
    Platform::setFileModifiedTime(five, TimeStamp(129071737890420000LL));
    const Platform::FileSizeAndTime rewritten = Platform::getFileSizeAndTime(five);
    EXPECT_EQ(rewritten.size, 7u);
    EXPECT_EQ(rewritten.modified.getTicks(), 129071737890420000LL);

    const FilePath folder = pathOf(dir.path());
    expectFailure([&] { Platform::getFileSizeAndTime(folder); },
                  "Couldn't get file size of " + folder.toUTF8(), EISDIR);
    const FilePath missing = folder / L"missing";
    expectFailure([&] { Platform::getFileSizeAndTime(missing); },
                  "Couldn't get file size of " + missing.toUTF8(), ENOENT);
}

// The failure text depends on the direction: both readers say "CreateFile", the setter says
// "SetFileTime". Setting the time of a missing file must fail with ENOENT and not create the file.
TEST(FileOperationsTest, TimesOfFoldersAndMissingFilesFail) {
    TempDir dir;
    FilePath folder = pathOf(dir.path());
    FilePath missing = folder / L"missing";
    expectFailure([&] { Platform::getFileModifiedTime(folder); }, "Can't do CreateFile for " + folder.toUTF8(), EISDIR);
    expectFailure([&] { Platform::getFileAccessedTime(missing); }, "Can't do CreateFile for " + missing.toUTF8(),
                  ENOENT);
    expectFailure([&] { Platform::setFileModifiedTime(missing, TimeStamp(129071737890420000LL)); },
                  "Can't do SetFileTime for " + missing.toUTF8(), ENOENT);
}

TEST(FileOperationsTest, CopyReplacesTheTargetAndKeepsModeAndTime) {
    TempDir dir;
    FilePath source = pathOf(dir.write("source", std::string(300000, 's')));
    // The target exists beforehand with other content, so the copy has to replace it completely,
    // size included.
    FilePath target = pathOf(dir.write("target", "old and longer than nothing"));
    ASSERT_EQ(chmod(source.toUTF8().c_str(), 0640), 0);
    // Set after the file is written, since writing would move the time again. The odd 1234 ticks
    // at the end show whether the copy keeps the time to the tick or merely to the millisecond.
    Platform::setFileModifiedTime(source, TimeStamp(129071737890421234LL));

    Platform::copyFile(source, target, false);
    EXPECT_EQ(TempDir::read(target.toUTF8()), std::string(300000, 's'));
    EXPECT_EQ(Platform::getFileModifiedTime(target).getTicks(), 129071737890421234LL);
    struct stat info;
    ASSERT_EQ(stat(target.toUTF8().c_str(), &info), 0);
    // The mask drops the file type bits that st_mode carries beside the permissions.
    EXPECT_EQ(info.st_mode & 0777, 0640u);

    // Neither "a" nor "a/b" exists yet; the true passed to copyFile asks for the parents to be
    // created first.
    FilePath nested = pathOf(dir.path()) / L"a" / L"b" / L"copy";
    Platform::copyFile(source, nested, true);
    EXPECT_EQ(Platform::getFileSize(nested), 300000u);
}

TEST(FileOperationsTest, CopyRefusesWhatWouldLoseData) {
    TempDir dir;
    FilePath source = pathOf(dir.write("source", "precious"));
    FilePath folder = pathOf(dir.path());
    FilePath target = folder / L"target";
    std::string pair = source.toUTF8() + " to " + target.toUTF8();

    // Onto itself, directly or through a link: the source survives.
    expectFailure([&] { Platform::osCopyFile(source, source); },
                  "Couldn't copy file: " + source.toUTF8() + " to " + source.toUTF8(), EINVAL);
    // The link has a different path but leads to the same file, so comparing path strings would
    // not notice that source and target are one.
    fs::create_symlink(source.toUTF8(), (folder / L"alias").toUTF8());
    FilePath alias = folder / L"alias";
    expectFailure([&] { Platform::osCopyFile(alias, source); },
                  "Couldn't copy file: " + alias.toUTF8() + " to " + source.toUTF8(), EINVAL);
    // Opening the target for writing with truncation before noticing the identity would have left
    // this file empty.
    EXPECT_EQ(TempDir::read(source.toUTF8()), "precious");

    expectFailure([&] { Platform::osCopyFile(folder / L"missing", target); },
                  "Couldn't copy file: " + (folder / L"missing").toUTF8() + " to " + target.toUTF8(), ENOENT);
    fs::create_directory((folder / L"sub").toUTF8());
    expectFailure([&] { Platform::osCopyFile(folder / L"sub", target); },
                  "Couldn't copy file: " + (folder / L"sub").toUTF8() + " to " + target.toUTF8(), EISDIR);
    // No parents created unless asked.
    FilePath deep = folder / L"x" / L"y";
    expectFailure([&] { Platform::copyFile(source, deep, false); },
                  "Couldn't copy file: " + source.toUTF8() + " to " + deep.toUTF8(), ENOENT);
    // Two of the refused copies above named this target. A source that is missing or is a folder
    // has to be noticed without leaving an empty target behind.
    EXPECT_FALSE(Platform::doesFileExist(target));
}

// With and without hard flushes, and a batch flushed file by file or by its file systems.
class MoveTest : public testing::TestWithParam<std::tuple<bool, Platform::BatchFlush>> {
protected:
    // ALLOW_HARD_FLUSHES is global state shared with other tests, so its value is saved before the
    // parameter replaces it.
    void SetUp() override {
        saved = ALLOW_HARD_FLUSHES;
        ALLOW_HARD_FLUSHES = hardFlushes();
    }
    // GoogleTest runs this after a fatal failure or a skip in the test body too, so the setting
    // does not leak into the next test.
    void TearDown() override { ALLOW_HARD_FLUSHES = saved; }
    static bool hardFlushes() { return std::get<0>(GetParam()); }
    // Supplies the flush mode from the second parameter. The result has one slot per file, in the
    // order of the input: null where the file moved, otherwise the exception for that file.
    static std::vector<std::exception_ptr> moveFiles(const std::vector<FilePath>& from,
                                                     const std::vector<FilePath>& to) {
        return Platform::moveFiles(from, to, std::get<1>(GetParam()));
    }
    bool saved = true;
};

TEST_P(MoveTest, MoveReplacesAnExistingTarget) {
    TempDir dir;
    FilePath source = pathOf(dir.write("source", "new"));
    FilePath target = pathOf(dir.write("target", "old"));
    Platform::moveFile(source, target, false);
    EXPECT_FALSE(Platform::doesFileExist(source));
    EXPECT_EQ(TempDir::read(target.toUTF8()), "new");

    // The file just moved to target moves on, into folders that do not exist yet. After this
    // target is free again, so the last move below has a missing source and nothing at its
    // destination.
    FilePath nested = pathOf(dir.path()) / L"p" / L"q" / L"moved";
    Platform::moveFile(target, nested, true);
    EXPECT_EQ(TempDir::read(nested.toUTF8()), "new");

    FilePath missing = pathOf(dir.path()) / L"missing";
    expectFailure([&] { Platform::moveFile(missing, target, false); },
                  "Couldn't move file: " + missing.toUTF8() + " to " + target.toUTF8(), ENOENT);
}

// A rename cannot cross file systems; the kernel answers EXDEV. moveFile has to pass that on
// rather than fall back to copying and deleting, so the source must still be there afterwards.
TEST_P(MoveTest, MoveToAnotherFileSystemFailsAndKeepsTheSource) {
    // /dev/shm is a memory file system; the build folder (the working folder of the tests) is on
    // a disk.
    if (!fs::is_directory("/dev/shm"))
        GTEST_SKIP() << "no /dev/shm";
    struct stat shm, build;
    ASSERT_EQ(stat("/dev/shm", &shm), 0);
    ASSERT_EQ(stat(".", &build), 0);
    if (shm.st_dev == build.st_dev)
        GTEST_SKIP() << "/dev/shm and the build folder share a file system";

    // mkdtemp overwrites the six X characters in place, which is why it gets the string's own
    // buffer and why pattern names the real folder afterwards.
    std::string pattern = "/dev/shm/corvane-move-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    fs::path shmFolder = pattern;
    std::string buildPattern = (fs::current_path() / "corvane-move-XXXXXX").string();
    ASSERT_NE(mkdtemp(buildPattern.data()), nullptr);
    fs::path buildFolder = buildPattern;

    // The stream that fills this file is a temporary, closed at the end of its statement, so the
    // content is complete before the move begins.
    FilePath source(shmFolder.string() + "/source");
    { std::ofstream(source.toUTF8()) << "stays"; }
    FilePath target(buildFolder.string() + "/target");
    expectFailure([&] { Platform::moveFile(source, target, false); },
                  "Couldn't move file: " + source.toUTF8() + " to " + target.toUTF8(), EXDEV);
    EXPECT_EQ(TempDir::read(source.toUTF8()), "stays");
    EXPECT_FALSE(Platform::doesFileExist(target));
    // expectFailure and the checks above are non-fatal, so both folders are removed even when one
    // of them reports a mismatch.
    fs::remove_all(shmFolder);
    fs::remove_all(buildFolder);
}

TEST_P(MoveTest, ABatchMovesEveryFileItCanAndNamesEachFailureAtItsPlace) {
    TempDir dir;
    const FilePath root = pathOf(dir.path());
    fs::create_directory(dir.path() / "in");
    fs::create_directory(dir.path() / "out");
    const FilePath first = pathOf(dir.write("in/first", "one"));
    const FilePath missing = root / L"in" / L"missing";
    const FilePath last = pathOf(dir.write("in/last", "three"));
    const FilePath replaced = pathOf(dir.write("out/last", "old"));
    const FilePath noFolder = root / L"nowhere" / L"second";
    const FilePath stays = pathOf(dir.write("in/stays", "four"));
    // The four places cover the outcomes in turn: 0 moves to a new name, 1 has no source, 2
    // replaces an existing file, 3 has no target folder. Place 2 moving shows that the failure at
    // 1 does not stop the batch.
    const std::vector<FilePath> from{first, missing, last, stays};
    const std::vector<FilePath> to{root / L"out" / L"first", root / L"out" / L"missing", replaced, noFolder};

    const std::vector<std::exception_ptr> failures = moveFiles(from, to);

    // Fatal, because the lines below index into the result.
    ASSERT_EQ(failures.size(), 4u);
    EXPECT_FALSE(failures[0]);
    EXPECT_FALSE(failures[2]);
    EXPECT_EQ(TempDir::read(to[0].toUTF8()), "one");
    EXPECT_EQ(TempDir::read(replaced.toUTF8()), "three");
    EXPECT_FALSE(Platform::doesFileExist(first));
    EXPECT_FALSE(Platform::doesFileExist(last));
    // Pairs of place and errno. Both are ENOENT, though for different reasons: the source is
    // missing at 1, the target's folder at 3.
    const std::vector<std::pair<size_t, int>> failed{{1, ENOENT}, {3, ENOENT}};
    for (const auto& [at, error] : failed) {
        // Copied into a plain variable because a lambda cannot capture a structured binding in
        // C++17.
        const size_t i = at;
        ASSERT_TRUE(failures[i]) << i;
        // Rethrowing lets the stored exception go through the same check as a direct call, so a
        // batch failure must carry the same text that a single moveFile would give.
        expectFailure([&] { std::rethrow_exception(failures[i]); },
                      "Couldn't move file: " + from[i].toUTF8() + " to " + to[i].toUTF8(), error);
    }
    // A file that could not go stays as it was, and no folder is made for it.
    EXPECT_EQ(TempDir::read(stays.toUTF8()), "four");
    EXPECT_FALSE(Platform::doesFolderExist(root / L"nowhere"));
    // An empty batch is valid and gives an empty result.
    EXPECT_TRUE(moveFiles({}, {}).empty());
}

// A batch of hundreds is flushed on several threads: every file still arrives whole, and a file
// that cannot be moved still has its failure at its own place.
TEST_P(MoveTest, ALargeBatchMovesEveryFileWholeAndNamesItsFailuresAtTheirPlaces) {
    TempDir dir;
    const FilePath root = pathOf(dir.path());
    fs::create_directory(dir.path() / "in");
    fs::create_directory(dir.path() / "out");
    std::vector<FilePath> from, to;
    // With 300 files, places 5, 42, 79 and so on up to 264 have no source: 8 failures among 292
    // moves, spread out so that they fall in different stretches of the batch.
    for (int i = 0; i < 300; ++i) {
        const std::string name = "f" + std::to_string(i);
        // Every 37th is missing.
        from.push_back(i % 37 == 5 ? root / L"in" / L"missing" : pathOf(dir.write("in/" + name, "data " + name)));
        to.push_back(pathOf(dir.path() / "out" / name));
    }
    const std::vector<std::exception_ptr> failures = moveFiles(from, to);
    ASSERT_EQ(failures.size(), from.size());
    for (size_t i = 0; i < from.size(); ++i) {
        SCOPED_TRACE(i);
        if (i % 37 == 5) {
            EXPECT_TRUE(failures[i]);
            EXPECT_FALSE(Platform::doesFileExist(to[i]));
        } else {
            EXPECT_FALSE(failures[i]);
            // Each file's content holds its own number, so a file that arrived under another's
            // name would be noticed.
            EXPECT_EQ(TempDir::read(to[i].toUTF8()), "data f" + std::to_string(i));
            EXPECT_FALSE(Platform::doesFileExist(from[i]));
        }
    }
}

// What the page cache holds of a whole file, by the cachestat call (Linux 6.5; the system's
// headers may be older): nullopt where the kernel does not have it.
struct CachedPages {
    // Pages changed in memory whose writing has not begun.
    uint64_t dirty = 0;
    // Pages being written right now; they no longer count as dirty but are not yet known to be on
    // the disk.
    uint64_t writeback = 0;
};
// Opens the file just long enough to ask about its pages. A file that cannot be opened also gives
// nullopt, so callers first have to know that the call works before they read nullopt as a
// failure.
std::optional<CachedPages> cachedPages(const fs::path& path) {
#if defined(__x86_64__)
    // Passed straight to the kernel, so the order and width of the fields must stay as they are. A
    // length of 0 means up to the end of the file.
    struct Range {
        uint64_t offset, length;
    } range{0, 0};
    // Filled by the kernel, which writes five 64-bit page counts in this order; two of them are
    // used.
    struct Stat {
        uint64_t cache, dirty, writeback, evicted, recentlyEvicted;
    } stat{};
    const int descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0)
        return std::nullopt;
    // The system call's number, given here so that older headers suffice.
    constexpr long CACHESTAT = 451;
    const long result = syscall(CACHESTAT, descriptor, &range, &stat, 0);
    // Closed before the result is examined, so the descriptor is released on both ways out.
    close(descriptor);
    if (result != 0)
        return std::nullopt;
    return CachedPages{stat.dirty, stat.writeback};
#else
    (void)path;
    return std::nullopt;
#endif
}

// With hard flushes every moved file's data is on the disk when the batch returns, none of it
// still waiting in the page cache: for a batch of a few files and for one of hundreds, whose
// flushes run on several threads.
TEST_P(MoveTest, WithHardFlushesEveryMovedFileIsWrittenWhenTheBatchReturns) {
    if (!hardFlushes())
        GTEST_SKIP() << "without hard flushes nothing is flushed";
    TempDir dir;
    fs::create_directory(dir.path() / "in");
    fs::create_directory(dir.path() / "out");
    // A probe file tells a kernel without the call apart from a real failure. Once it has answered
    // here, a missing answer for a moved file further down is an error and no longer a reason to
    // skip.
    if (!cachedPages(dir.write("probe", "x")))
        GTEST_SKIP() << "the kernel cannot say what a file has unwritten";
    // A memory file system has no disk: its pages count as unwritten for good.
    struct statfs where {};
    if (statfs(dir.path().c_str(), &where) != 0 || where.f_type == TMPFS_MAGIC)
        GTEST_SKIP() << "the temporary folder is in memory";
    for (const int count : {3, 300}) {
        SCOPED_TRACE(count);
        std::vector<FilePath> from, to;
        for (int i = 0; i < count; ++i) {
            // The count is part of the name so that the two rounds share the folders without
            // clashing: "3-0" and "300-0" are different files.
            const std::string name = std::to_string(count) + "-" + std::to_string(i);
            // 20,000 bytes take up five pages of 4 KiB, so a file has several pages that could be
            // left unwritten.
            from.push_back(pathOf(dir.write("in/" + name, std::string(20000, static_cast<char>('a' + i % 26)))));
            to.push_back(pathOf(dir.path() / "out" / name));
        }
        for (const std::exception_ptr& failure : moveFiles(from, to))
            ASSERT_FALSE(failure);
        for (const FilePath& moved : to) {
            const std::optional<CachedPages> pages = cachedPages(moved.toUTF8());
            ASSERT_TRUE(pages) << moved.toUTF8();
            // Both counts must be zero: a flush that was started but not waited for would show no
            // dirty pages while some were still under writeback.
            EXPECT_EQ(pages->dirty, 0u) << moved.toUTF8();
            EXPECT_EQ(pages->writeback, 0u) << moved.toUTF8();
        }
    }
}

// A batch whose files lie on two file systems (the test's folder and /dev/shm, a memory file
// system) moves every file within its own; with hard flushes, those on the disk are written when
// the batch returns, however the batch is flushed.
TEST_P(MoveTest, ABatchOverTwoFileSystemsMovesEveryFileWithinItsOwn) {
    TempDir dir;
    struct statfs where {};
    // If the temporary folder were in memory as well, the batch would have no file on a disk and
    // the page checks would mean nothing.
    if (!fs::is_directory("/dev/shm") || statfs(dir.path().c_str(), &where) != 0 || where.f_type == TMPFS_MAGIC)
        GTEST_SKIP() << "no memory file system beside the temporary folder's";
    std::string pattern = "/dev/shm/corvane-batch-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    const fs::path memory = pattern;
    std::vector<FilePath> from, to;
    for (int i = 0; i < 40; ++i) {
        // Even places lie on the disk, odd ones in memory, so neighbours in the batch differ in
        // file system. Each target stays beside its source, so no rename crosses over.
        const fs::path folder = i % 2 == 0 ? dir.path() : memory;
        const std::string name = "f" + std::to_string(i);
        { std::ofstream(folder / name) << std::string(5000, static_cast<char>('a' + i % 26)); }
        from.push_back(pathOf(folder / name));
        to.push_back(pathOf(folder / (name + ".moved")));
    }
    const std::vector<std::exception_ptr> failures = moveFiles(from, to);
    ASSERT_EQ(failures.size(), from.size());
    for (size_t i = 0; i < from.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_FALSE(failures[i]);
        EXPECT_EQ(TempDir::read(to[i].toUTF8()), std::string(5000, static_cast<char>('a' + i % 26)));
        EXPECT_FALSE(Platform::doesFileExist(from[i]));
        // The page counts say something just for the files on the disk, and just when flushing is
        // on. The content and existence checks above apply to both kinds.
        if (i % 2 != 0 || !hardFlushes())
            continue;
        // Without an answer from the kernel this check is passed over, while the rest of the test
        // still counts.
        if (const std::optional<CachedPages> pages = cachedPages(to[i].toUTF8())) {
            EXPECT_EQ(pages->dirty, 0u);
            EXPECT_EQ(pages->writeback, 0u);
        }
    }
    fs::remove_all(memory);
}

// A batch of more files than the process may hold open at once: its flushes take the files a
// group at a time, so every file still moves. Run in a child with a lowered descriptor limit.
TEST_P(MoveTest, ABatchOfMoreFilesThanTheProcessMayOpenStillMovesEveryFile) {
    TempDir dir;
    const FilePath root = pathOf(dir.path());
    fs::create_directory(dir.path() / "in");
    fs::create_directory(dir.path() / "out");
    // Three times the limit of 400 set in the child, so opening the whole batch at once could not
    // succeed.
    constexpr int FILES = 1200;
    std::vector<FilePath> from, to;
    for (int i = 0; i < FILES; ++i) {
        const std::string name = "f" + std::to_string(i);
        from.push_back(pathOf(dir.write("in/" + name, name)));
        to.push_back(pathOf(dir.path() / "out" / name));
    }
    // The files are made before the fork, so the child has just the move to do. It works on the
    // same folder as the parent, which can therefore read the results.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        rlimit limit{};
        getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = 400;
        // Exit code 2 marks a limit that could not be set, apart from 1 for files that did not
        // move.
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
            _exit(2);
        int failed = 0;
        for (const std::exception_ptr& failure : moveFiles(from, to))
            failed += failure ? 1 : 0;
        // _exit runs no destructors and flushes no inherited stream buffers: the child's copy of
        // dir does not touch the folder the parent is about to read, and no test output appears
        // twice.
        _exit(failed == 0 ? 0 : 1);
    }
    int status = 0;
    // The child must have finished before the files are read; until then the moves may still be
    // under way.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // False when a signal ended the child, in which case there is no exit status to compare.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "some files were not moved";
    for (int i = 0; i < FILES; ++i)
        ASSERT_EQ(TempDir::read(to[i].toUTF8()), "f" + std::to_string(i)) << i;
}

// With hard flushes, a file that cannot be opened for its flush (here: no descriptor left) is not
// moved unflushed; its failure says why. Without them nothing is opened and it moves.
TEST_P(MoveTest, AFileThatCannotBeOpenedForItsFlushIsNotMoved) {
    TempDir dir;
    const FilePath source = pathOf(dir.write("source", "data"));
    const FilePath target = pathOf(dir.path() / "target");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // One failure made first, while descriptors are left: the sanitizers' checks of the
        // exception's type look it up then, not once none can be opened.
        try {
            Platform::getFileSize(pathOf(dir.path() / "missing"));
        } catch (FileException&) {
        }
        // The lowest free descriptor becomes the limit: every open from now on is refused.
        const int lowest = dup(0);
        if (lowest < 0 || close(lowest) != 0)
            _exit(3);
        rlimit limit{};
        getrlimit(RLIMIT_NOFILE, &limit);
        // The limit is one above the highest number allowed. If the lowest free descriptor is 5,
        // numbers 0 to 4 remain allowed and are all taken, so the next open fails with EMFILE.
        limit.rlim_cur = static_cast<rlim_t>(lowest);
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
            _exit(2);
        const std::vector<std::exception_ptr> failures = moveFiles({source}, {target});
        // The exit code carries the outcome to the parent: 20 for moved, 10 for failed, and 11 for
        // failed with EMFILE as the reason.
        int code = failures[0] ? 10 : 20;
        if (failures[0]) {
            try {
                std::rethrow_exception(failures[0]);
            } catch (FileException& e) {
                code += e.getOSError() == EMFILE ? 1 : 0;
            } catch (...) {
            }
        }
        _exit(code);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // With flushing the source must remain untouched under its old name, with nothing at the
    // target; 11 is accepted and 10 is not, since the reason has to be the missing descriptor.
    if (hardFlushes()) {
        EXPECT_EQ(WEXITSTATUS(status), 11) << "moved without its flush, or failed for another reason";
        EXPECT_EQ(TempDir::read(source.toUTF8()), "data");
        EXPECT_FALSE(Platform::doesFileExist(target));
    } else {
        EXPECT_EQ(WEXITSTATUS(status), 20);
        EXPECT_EQ(TempDir::read(target.toUTF8()), "data");
    }
}

// Combines both settings with both flush modes, four runs of each MoveTest: OnByFile,
// OnByFileSystem, OffByFile and OffByFileSystem.
INSTANTIATE_TEST_SUITE_P(HardFlushes, MoveTest,
                         testing::Combine(testing::Bool(), testing::Values(Platform::BatchFlush::EACH_FILE,
                                                                           Platform::BatchFlush::FILE_SYSTEM)),
                         [](const testing::TestParamInfo<std::tuple<bool, Platform::BatchFlush>>& info) {
                             // GoogleTest wants names that are unique and made of letters and
                             // digits, so the parameters are spelled out as words.
                             return std::string(std::get<0>(info.param) ? "On" : "Off") +
                                    (std::get<1>(info.param) == Platform::BatchFlush::FILE_SYSTEM ? "ByFileSystem"
                                                                                                  : "ByFile");
                         });

TEST(FileOperationsTest, RecursiveFolderCreation) {
    TempDir dir;
    FilePath root = pathOf(dir.path());
    // createDirectory makes a single level, so "a" goes first; the recursive form then adds "b"
    // and "c" below it.
    Platform::createDirectory(root / L"a");
    Platform::createDirectoryRecursive(root / L"a" / L"b" / L"c");
    EXPECT_TRUE(Platform::doesFolderExist(root / L"a" / L"b"));
    EXPECT_TRUE(Platform::doesFolderExist(root / L"a" / L"b" / L"c"));
    // Again, and for folders that exist: nothing to do.
    EXPECT_NO_THROW(Platform::createDirectoryRecursive(root / L"a" / L"b" / L"c"));
    EXPECT_NO_THROW(Platform::createDirectory(root / L"a"));
    EXPECT_NO_THROW(Platform::createDirectory(FilePath(L"/")));
    // An empty path has no levels to create and is accepted silently.
    EXPECT_NO_THROW(Platform::createDirectoryRecursive(FilePath()));
    // The last part is taken as a file name: "p" and "q" are made, "file" is not.
    Platform::createParentDirectories(root / L"p" / L"q" / L"file");
    EXPECT_TRUE(Platform::doesFolderExist(root / L"p" / L"q"));
    EXPECT_FALSE(Platform::doesFileExist(root / L"p" / L"q" / L"file"));

    // A file where a folder should be is not a folder that exists.
    dir.write("plain", "x");
    expectFailure([&] { Platform::createDirectory(root / L"plain"); },
                  "Can't create directory " + (root / L"plain").toUTF8(), EEXIST);
    // The recursive form reports the level that stopped it, here "plain", and not the full path it
    // was asked for. The single form below names the path it was given.
    expectFailure([&] { Platform::createDirectoryRecursive(root / L"plain" / L"below"); },
                  "Can't create directory " + (root / L"plain").toUTF8(), EEXIST);
    expectFailure([&] { Platform::createDirectory(root / L"none" / L"below"); },
                  "Can't create directory " + (root / L"none" / L"below").toUTF8(), ENOENT);
}

TEST(FileOperationsTest, DeletingFilesTellsAMissingFileFromAMissingFolder) {
    TempDir dir;
    FilePath root = pathOf(dir.path());
    FilePath file = pathOf(dir.write("doomed", "x"));
    Platform::deleteFile(file);
    EXPECT_FALSE(Platform::doesFileExist(file));
    // Removing a file reports ENOENT both for a missing file and for a missing folder above it.
    // The first counts as done, the second must throw, so deleteFile has to tell the two apart.
    EXPECT_NO_THROW(Platform::deleteFile(file)); // already gone

    FilePath inMissingFolder = root / L"no-such-folder" / L"file";
    expectFailure([&] { Platform::deleteFile(inMissingFolder); }, "Can't delete file " + inMissingFolder.toUTF8(),
                  ENOENT);
    expectFailure([&] { Platform::deleteFile(root); }, "Can't delete file " + root.toUTF8(), EISDIR);

    // A link goes, its target stays.
    FilePath target = pathOf(dir.write("target", "kept"));
    fs::create_symlink(target.toUTF8(), (root / L"link").toUTF8());
    Platform::deleteFile(root / L"link");
    // is_symlink looks at the entry itself without following it, so it answers for the link and
    // not for the target.
    EXPECT_FALSE(fs::is_symlink((root / L"link").toUTF8()));
    EXPECT_EQ(TempDir::read(target.toUTF8()), "kept");
}

TEST(FileOperationsTest, RemovingFolders) {
    TempDir dir;
    FilePath root = pathOf(dir.path());
    Platform::createDirectory(root / L"empty");
    Platform::removeDirectory(root / L"empty");
    EXPECT_FALSE(Platform::doesFolderExist(root / L"empty"));

    // The file inside makes the folder non-empty; removeDirectory must refuse it and not delete
    // the contents along with it.
    dir.write("full/file", "x");
    expectFailure([&] { Platform::removeDirectory(root / L"full"); },
                  "Can't remove directory " + (root / L"full").toUTF8(), ENOTEMPTY);
    expectFailure([&] { Platform::removeDirectory(root / L"missing"); },
                  "Can't remove directory " + (root / L"missing").toUTF8(), ENOENT);
    EXPECT_NO_THROW(Platform::removeDirectory(FilePath(L"/"))); // a drive root is left alone
}

TEST(FileOperationsTest, NormalisePathIsLexicalAndLeavesMissingPathsAlone) {
    TempDir dir;
    FilePath root = pathOf(dir.path());
    dir.write("real/file", "x");
    fs::create_symlink((root / L"real").toUTF8(), (root / L"alias").toUTF8());

    // The slash operator binds tighter than plus, so the "/" is appended to the joined path as
    // plain text.
    FilePath missing = root / L"missing" + L"/";
    EXPECT_EQ(Platform::normalisePath(missing), missing); // unchanged, trailing '/' included
    FilePath existing = root / L"real" + L"/";
    EXPECT_EQ(Platform::normalisePath(existing), root / L"real");
    // A link is not resolved: the path keeps naming the link.
    EXPECT_EQ(Platform::normalisePath(root / L"alias" / L"file"), root / L"alias" / L"file");
    // A name of 5,000 characters is longer than Linux allows for a single name, so looking it up
    // fails with something other than "not found". The path still has to come back unchanged.
    FilePath tooLong = root / FilePath(std::wstring(5000, L'n'));
    EXPECT_EQ(Platform::normalisePath(tooLong), tooLong);
}

TEST(FileOperationsTest, HardFlushNeverThrows) {
    Testing::ConsoleLog console;
    TempDir dir;
    FilePath path = pathOf(dir.path()) / L"flushed";
    FILE* file = std::fopen(path.toUTF8().c_str(), "w");
    ASSERT_NE(file, nullptr);
    // The text is still in the stream's own buffer at this point, so the flush has data to push
    // out.
    std::fputs("data", file);
    testing::internal::CaptureStderr();
    Platform::hardFlush(file);
    // Depends on the global setting, which this test leaves as it finds it; the call must be
    // harmless either way.
    Platform::hardFlushIfAllowed(file);
    Platform::hardFlush(nullptr);
    std::string log = testing::internal::GetCapturedStderr();
    std::fclose(file);
    EXPECT_EQ(TempDir::read(path.toUTF8()), "data");
    EXPECT_NE(log.find("Couldn't hard flush file as the file was NULL"), std::string::npos) << log;
    // The colon keeps this search from matching the NULL message, which goes on with "as" after
    // "file". Finding it would mean that a flush of the valid stream had failed.
    EXPECT_EQ(log.find("Couldn't hard flush file: "), std::string::npos) << log;
}

TEST(FileOperationsTest, PathsThatUTF8CannotCarryFailCleanly) {
    // 0xDC00 is half of a surrogate pair and has no UTF-8 form on its own. pathForMessage puts "?"
    // in its place, so a failure can still be reported with a readable path.
    FilePath bad = FilePath(L"/tmp") / FilePath(std::wstring(1, static_cast<wchar_t>(0xDC00)));
    EXPECT_EQ(Platform::pathForMessage(bad), "/tmp/?");
    // EILSEQ shows that the name was refused as unconvertible; using the "?" text as the real path
    // would create a folder of that name in /tmp.
    expectFailure([&] { Platform::createDirectory(bad); }, "Can't create directory /tmp/?", EILSEQ);
    expectFailure([&] { Platform::getFileSize(bad); }, "Couldn't get file size of /tmp/?", EILSEQ);
    // normalisePath does not throw here but hands the path back as it was, as it does for missing
    // paths.
    EXPECT_EQ(Platform::normalisePath(bad), bad);
}

} // namespace
} // namespace Velmora
