#include "streams/FileStreams.h"

#include "platform/Exceptions.h"
#include "streams/ScopedFile.h"
#include "support/ExpectException.h"
#include "support/TempDir.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace Velmora {
namespace {

using Testing::messageOfThrown;
using Testing::TempDir;

FilePath pathOf(const std::filesystem::path& p) {
    return FilePath(p.string());
}

std::string readAll(InputStream& in, uint32_t piece = 4096) {
    std::string out, buffer(piece, '\0');
    while (uint32_t n = in.read(buffer.data(), piece))
        out.append(buffer.data(), n);
    return out;
}

std::string osError(int code) {
    return " [OS Error: " + std::to_string(code) + "]";
}

TEST(FileInputStreamTest, ReadsTheWholeFileAndKnowsItsSize) {
    TempDir dir;
    std::string content(300000, '\0');
    for (size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>(i * 7);
    FileInputStream in(pathOf(dir.write("f.bin", content)));
    EXPECT_EQ(in.getLength(), content.size());
    char c;
    EXPECT_EQ(in.read(&c, 0), 0u);
    EXPECT_EQ(readAll(in, 131072), content);
    EXPECT_EQ(in.read(&c, 1), 0u);
    in.close();
    in.close();
    EXPECT_EQ(in.getLength(), content.size()) << "the length outlives close";
}

TEST(FileInputStreamTest, OpenFailuresNameThePath) {
    TempDir dir;
    FilePath missing = pathOf(dir.path() / "missing");
    EXPECT_EQ(messageOfThrown<FileException>([&] { FileInputStream in(missing); }),
              "Failed to open file " + missing.toUTF8() + " for reading" + osError(ENOENT));
    EXPECT_EQ(messageOfThrown<FileException>([&] { FileInputStream in(pathOf(dir.path())); }),
              "Failed to open file " + dir.str() + " for reading" + osError(EISDIR));
}

TEST(PartialFileInputStreamTest, WindowsNeverReachPastTheEnd) {
    struct Case {
        uint64_t offset, requested, expectedLength;
    };
    const std::string content = "0123456789";
    const Case cases[] = {
        {0, 10, 10}, {0, 4, 4}, {3, 4, 4}, {8, 5, 2}, {10, 5, 0}, {4, 0, 0}, {25, 3, 0},
    };
    TempDir dir;
    FilePath file = pathOf(dir.write("w", content));
    for (const Case& c : cases) {
        for (uint32_t piece : {1u, 3u, 64u}) {
            PartialFileInputStream in(file, c.offset, c.requested);
            EXPECT_EQ(in.getLength(), c.expectedLength) << c.offset << "+" << c.requested;
            std::string expected =
                c.offset < content.size() ? content.substr(c.offset, c.expectedLength) : "";
            EXPECT_EQ(readAll(in, piece), expected) << c.offset << "+" << c.requested << " piece " << piece;
        }
    }
}

TEST(PartialFileInputStreamTest, SixtyFourBitOffsets) {
    // A sparse file larger than 4 GiB: the window of chunk 2048 starts at byte 4294967296.
    TempDir dir;
    std::filesystem::path file = dir.path() / "big";
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    const uint64_t offset = 2048ull * 2097152ull;
    ASSERT_EQ(pwrite(fd, "chunk2048", 9, static_cast<off_t>(offset)), 9);
    ASSERT_EQ(::close(fd), 0);

    PartialFileInputStream in(pathOf(file), offset, 2097152);
    EXPECT_EQ(in.getLength(), 9u);
    EXPECT_EQ(readAll(in), "chunk2048");
    FileInputStream whole(pathOf(file));
    EXPECT_EQ(whole.getLength(), offset + 9);
}

TEST(PartialFileInputStreamTest, MissingFile) {
    TempDir dir;
    EXPECT_EQ(
        messageOfThrown<FileException>([&] { PartialFileInputStream in(pathOf(dir.path() / "none"), 0, 1); }),
        "Failed to read file" + osError(ENOENT));
}

TEST(FileOutputStreamTest, CreatesTruncatesAndAppends) {
    TempDir dir;
    FilePath file = pathOf(dir.path() / "out");
    {
        FileOutputStream out(file, true, false); // append on a missing file creates it
        out.write("abc", 3);
    }
    EXPECT_EQ(TempDir::read(dir.path() / "out"), "abc");
    {
        FileOutputStream out(file, true, true);
        out.write(std::string("de"));
        out.close();
        out.close();
    }
    EXPECT_EQ(TempDir::read(dir.path() / "out"), "abcde");
    {
        FileOutputStream out(file, false, false); // without append the file starts empty
    }
    EXPECT_EQ(std::filesystem::file_size(dir.path() / "out"), 0u);
}

TEST(FileOutputStreamTest, FailuresAreFileExceptions) {
    TempDir dir;
    FilePath inMissingFolder = pathOf(dir.path() / "no" / "file");
    EXPECT_EQ(messageOfThrown<FileException>([&] { FileOutputStream out(inMissingFolder, false, false); }),
              "Can't open file " + inMissingFolder.toUTF8() + osError(ENOENT));
    // A write the system refuses half-way: here a file-size limit of one byte (a device such as
    // /dev/full is no file for a stream to open).
    FileOutputStream limited(pathOf(dir.path() / "limited"), false, false);
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    auto previousSignal = signal(SIGXFSZ, SIG_IGN);
    rlimit oneByte{1, saved.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &oneByte), 0);
    std::string message = messageOfThrown<FileException>([&] { limited.write("xy", 2); });
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, previousSignal);
    EXPECT_EQ(message, "Didn't write all the data" + osError(EFBIG));
    EXPECT_EQ(
        messageOfThrown<FileException>([] { FileOutputStream out(FilePath("/dev/null"), false, false); }),
        "Can't open file /dev/null" + osError(EINVAL));
}

// The sharing rules among the program's own streams: readers share, a writer is alone.
TEST(FileSharingTest, ReadersShareAndWritersAreAlone) {
    TempDir dir;
    FilePath file = pathOf(dir.write("shared", "content"));
    auto openReader = [&] { FileInputStream in(file); };
    auto openWindow = [&] { PartialFileInputStream in(file, 0, 3); };
    auto openWriter = [&] { FileOutputStream out(file, false, false); };
    auto openAppender = [&] { FileOutputStream out(file, true, false); };
    {
        FileInputStream reader(file);
        EXPECT_NO_THROW(openReader());
        EXPECT_NO_THROW(openWindow());
        EXPECT_EQ(messageOfThrown<FileException>(openWriter),
                  "Can't open file " + file.toUTF8() + osError(EBUSY));
        EXPECT_THROW(openAppender(), FileException);
        EXPECT_EQ(readAll(reader), "content") << "a refused writer must not truncate the file";
    }
    {
        PartialFileInputStream window(file, 0, 3);
        EXPECT_THROW(openWriter(), FileException);
    }
    {
        FileOutputStream writer(file, true, false);
        EXPECT_EQ(messageOfThrown<FileException>(openReader),
                  "Failed to open file " + file.toUTF8() + " for reading" + osError(EBUSY));
        EXPECT_EQ(messageOfThrown<FileException>(openWindow), "Failed to read file" + osError(EBUSY));
        EXPECT_THROW(openWriter(), FileException);
    }
    // Every stream released its lock: destroying an unclosed stream closes it.
    EXPECT_NO_THROW(openWriter());
    EXPECT_NO_THROW(openReader());
}

// Programs outside Corvane ignore the locks; a file they change while it is read is reported.
TEST(FileChangeTest, AFileChangedWhileReadIsReported) {
    TempDir dir;
    std::filesystem::path path = dir.write("moving", std::string(1000, 'a'));
    FilePath file = pathOf(path);
    {
        FileInputStream grows(file);
        std::ofstream(path, std::ios::app) << "more";
        std::string buffer(4096, '\0');
        EXPECT_EQ(messageOfThrown<FileException>([&] {
                      while (grows.read(buffer.data(), 4096) != 0) {
                      }
                  }),
                  "The file " + file.toUTF8() + " changed while it was being read");
    }
    {
        // Same size, new content: only the modification time tells.
        PartialFileInputStream window(file, 10, 100);
        std::ofstream(path, std::ios::in | std::ios::out) << "bbbb";
        struct timespec times[2] = {{0, UTIME_OMIT}, {1234567890, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
        std::string buffer(100, '\0');
        EXPECT_THROW(window.read(buffer.data(), 100), FileException);
    }
    {
        // Unchanged files read to the end without complaint, however often the end is asked for.
        FileInputStream steady(file);
        EXPECT_EQ(readAll(steady).size(), 1004u);
        char c;
        EXPECT_EQ(steady.read(&c, 1), 0u);
    }
}

// A rewrite in place that puts the modification time back, as cp -p, rsync and touch -r do: size
// and time match, only the status-change time tells.
TEST(FileChangeTest, ARewriteThatRestoresTheTimeIsReported) {
    TempDir dir;
    std::filesystem::path path = dir.write("restored", std::string(1000, 'a'));
    FilePath file = pathOf(path);
    struct stat before;
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    FileInputStream reader(file);
    std::string buffer(10, '\0');
    ASSERT_EQ(reader.read(buffer.data(), 10), 10u);
    std::ofstream(path, std::ios::in | std::ios::out) << std::string(1000, 'b');
    struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    struct stat after;
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    ASSERT_EQ(after.st_size, before.st_size);
    ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(messageOfThrown<FileException>([&] { readAll(reader); }),
              "The file " + file.toUTF8() + " changed while it was being read");
}

// A reader announces the size at opening (an encrypting stream builds its length on it) and never
// delivers more, however the file grows; the growth is then reported.
TEST(FileChangeTest, AGrowingFileGivesNoMoreThanItsLengthAtOpening) {
    TempDir dir;
    std::filesystem::path path = dir.write("growing", std::string(5000, 'a'));
    FileInputStream reader(pathOf(path));
    ASSERT_EQ(reader.getLength(), 5000u);
    std::string buffer(4096, '\0');
    ASSERT_EQ(reader.read(buffer.data(), 4096), 4096u);
    std::ofstream(path, std::ios::app) << std::string(100000, 'b');
    uint64_t delivered = 4096;
    bool reported = false;
    try {
        while (uint32_t n = reader.read(buffer.data(), 4096))
            delivered += n;
    } catch (FileException&) {
        reported = true;
    }
    EXPECT_TRUE(reported);
    EXPECT_LE(delivered, 5000u);
}

TEST(ScopedFileTest, ClosesOnceAndFlushes) {
    TempDir dir;
    std::filesystem::path path = dir.path() / "scoped";
    for (bool hardFlush : {false, true}) {
        {
            ScopedFile scoped(std::fopen(path.c_str(), "wb"), hardFlush);
            ASSERT_NE(scoped.get(), nullptr);
            std::fputs("written", scoped.get());
            scoped.close();
            EXPECT_EQ(scoped.get(), nullptr);
            scoped.close();
        }
        EXPECT_EQ(TempDir::read(path), "written");
        {
            ScopedFile scoped(std::fopen(path.c_str(), "ab"), hardFlush);
            std::fputs("+", scoped.get());
        } // the destructor closes, and with it the buffered byte arrives
        EXPECT_EQ(TempDir::read(path), "written+");
    }
    ScopedFile empty(nullptr, true);
    empty.close();
    EXPECT_EQ(empty.get(), nullptr);
}

// A child process being started holds a copy of every descriptor of the program until it runs its
// own (here: until the test lets it end). A stream closed meanwhile must leave its file unlocked:
// the next open of it, which wants the file alone, is not refused. Each kind of stream that holds
// a share lock is closed this way, by close() and by its destructor.
TEST(FileStreamsTest, AClosedStreamDoesNotLeaveItsFileLockedByAChildBeingStarted) {
    TempDir dir;
    const FilePath path(dir.write("chunk", "the chunk's bytes").string());
    using Opened = std::function<void()>; // closes what it opened
    struct Case {
        const char* name;
        std::function<Opened()> open;
    };
    const Case cases[] = {
        {"output stream closed",
         [&] {
             auto stream = std::make_shared<FileOutputStream>(path, false, false);
             stream->write("x", 1);
             return Opened([stream] { stream->close(); });
         }},
        {"output stream destroyed",
         [&] {
             auto stream = std::make_shared<std::unique_ptr<FileOutputStream>>(
                 std::make_unique<FileOutputStream>(path, true, true));
             return Opened([stream] { stream->reset(); });
         }},
        {"input stream closed",
         [&] {
             auto stream = std::make_shared<FileInputStream>(path);
             return Opened([stream] { stream->close(); });
         }},
        {"partial input stream destroyed",
         [&] {
             auto stream = std::make_shared<std::unique_ptr<PartialFileInputStream>>(
                 std::make_unique<PartialFileInputStream>(path, 1, 3));
             return Opened([stream] { stream->reset(); });
         }},
        {"scoped file closed",
         [&] {
             auto file = std::make_shared<ScopedFile>(
                 Platform::sharedOpen(path, "rb", Platform::ShareMode::DenyAll), false);
             return Opened([file] { file->close(); });
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Opened close = c.open();
        int gate[2];
        ASSERT_EQ(::pipe(gate), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            char byte;
            ::close(gate[1]);
            while (::read(gate[0], &byte, 1) < 0 && errno == EINTR) {
            }
            ::_exit(0);
        }
        ::close(gate[0]);
        close();
        errno = 0;
        FILE* again = Platform::sharedOpen(path, "rb", Platform::ShareMode::DenyAll);
        EXPECT_NE(again, nullptr) << "refused with errno " << errno;
        if (again)
            std::fclose(again);
        ::close(gate[1]);
        int status = 0;
        ::waitpid(child, &status, 0);
    }
}

} // namespace
} // namespace Velmora
