// What the README lists as not kept, each item checked through the real snapshotter and archive:
// a chosen folder with a symbolic link, a FIFO, a socket, hidden items, a name that is not valid
// UTF-8, a file with an extended attribute, two hard links, a sparse file, an empty folder and a
// time with nanoseconds is scanned, snapshotted and restored into another folder.

#include "archive/FileArchiver.h"
#include "platform/Settings.h"
#include "watch/Snapshotter.h"
#include "watch/SnapshotterTestSupport.h"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace Velmora {
namespace {

namespace fs = std::filesystem;
using Testing::pathOf;

class WhatIsNotKeptTest : public Testing::SnapshotterFixture {
protected:
    // Every file below the root scanned and every queued save taken.
    void scanAndTake() {
        snapshotter.scheduleScanDir(root);
        snapshotter.scanDirectory(nullptr);
        for (int pass = 0; pass < 4; ++pass)
            passAfterBackOff();
    }
    bool isRecorded(const fs::path& path) { return !runsOf(pathOf(path)).empty(); }
    // Version 0 of the file restored below the restore folder, under the same relative name.
    fs::path restore(const fs::path& path) {
        const fs::path into = folders.dir.path() / "restored" / fs::relative(path, rootPath());
        archive.recoverLocalVersion(live(pathOf(path)), 0, pathOf(into), nullptr);
        return into;
    }
    fs::path rootPath() const { return fs::path(root.toUTF8()); }
};

TEST_F(WhatIsNotKeptTest, EveryItemTheReadmeListsIsLeftOutOrComesBackAsItSays) {
    const fs::path docs = rootPath();
    const fs::path regular = docs / "kept.txt";
    std::ofstream(regular) << "a regular file";

    // Symbolic links, to a file and to a folder: neither the link nor its target through it.
    const fs::path outside = folders.dir.path() / "outside";
    fs::create_directories(outside);
    std::ofstream(outside / "target.txt") << "outside the chosen folder";
    fs::create_symlink(outside / "target.txt", docs / "link.txt");
    fs::create_directory_symlink(outside, docs / "linked-folder");
    // A FIFO and a socket.
    ASSERT_EQ(::mkfifo((docs / "pipe").c_str(), 0600), 0);
    const int socketFd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(socketFd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socketPath = (docs / "sock").string();
    ASSERT_LT(socketPath.size(), sizeof(address.sun_path));
    socketPath.copy(address.sun_path, socketPath.size());
    ASSERT_EQ(::bind(socketFd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    // Hidden items.
    std::ofstream(docs / ".profile") << "a dot-file";
    fs::create_directories(docs / ".git");
    std::ofstream(docs / ".git" / "config") << "in a hidden folder";
    // A name that is not valid UTF-8.
    const fs::path invalidName = docs / std::string("caf\xE9.txt");
    std::ofstream(invalidName) << "latin-1 name";
    // An extended attribute.
    const fs::path withAttribute = docs / "tagged.txt";
    std::ofstream(withAttribute) << "tagged";
    const bool attributes = ::setxattr(withAttribute.c_str(), "user.corvane.test", "v", 1, 0) == 0;
    // Two names of one file.
    const fs::path first = docs / "first-name.txt";
    std::ofstream(first) << "one file, two names";
    fs::create_hard_link(first, docs / "second-name.txt");
    // A sparse file: 4 MiB, of which 1 byte is written.
    const fs::path sparse = docs / "sparse.bin";
    {
        std::ofstream out(sparse, std::ios::binary);
        out.seekp(4 * 1024 * 1024 - 1);
        out.put('x');
    }
    // An empty folder.
    fs::create_directories(docs / "empty-folder");
    // A time with nanoseconds.
    const fs::path fine = docs / "fine-time.txt";
    std::ofstream(fine) << "a fine time";
    const timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 123456789}};
    ASSERT_EQ(::utimensat(AT_FDCWD, fine.c_str(), times, 0), 0);

    const bool savedReset = RECOVER_FILES_RESET_MTIME;
    RECOVER_FILES_RESET_MTIME = true;
    scanAndTake();
    ::close(socketFd);

    EXPECT_TRUE(isRecorded(regular));
    EXPECT_EQ(live(pathOf(regular)).getVersionCount(), 1u);
    for (const fs::path& left :
         {docs / "link.txt", docs / "linked-folder" / "target.txt", outside / "target.txt", docs / "pipe",
          docs / "sock", docs / ".profile", docs / ".git" / "config"})
        EXPECT_FALSE(isRecorded(left)) << left;
    // A name that is no text has no path of the program's to record it by.
    EXPECT_EQ(database.number("SELECT COUNT(*) FROM WATCHEDFILES WHERE FILE LIKE '%caf%'"), 0);
    EXPECT_EQ(database.number("SELECT COUNT(*) FROM WATCHEDFILES"),
              6); // kept, tagged, two names, sparse, fine

    // Extended attributes are not kept.
    const fs::path taggedCopy = restore(withAttribute);
    EXPECT_EQ(Testing::ArchiveFolders::read(pathOf(taggedCopy)), "tagged");
    if (attributes) {
        char value[8];
        EXPECT_LT(::getxattr(taggedCopy.c_str(), "user.corvane.test", value, sizeof(value)), 0);
    }
    // Hard links come back as two separate files.
    const fs::path firstCopy = restore(first), secondCopy = restore(docs / "second-name.txt");
    EXPECT_EQ(Testing::ArchiveFolders::read(pathOf(secondCopy)), "one file, two names");
    EXPECT_EQ(fs::hard_link_count(firstCopy), 1u);
    EXPECT_EQ(fs::hard_link_count(secondCopy), 1u);
    EXPECT_FALSE(fs::equivalent(firstCopy, secondCopy));
    // A sparse file comes back with every byte allocated.
    struct stat original, copy;
    ASSERT_EQ(::stat(sparse.c_str(), &original), 0);
    const fs::path sparseCopy = restore(sparse);
    ASSERT_EQ(::stat(sparseCopy.c_str(), &copy), 0);
    EXPECT_EQ(copy.st_size, original.st_size);
    if (original.st_blocks * 512 < original.st_size) // the file system kept the hole
        EXPECT_GE(copy.st_blocks * 512, copy.st_size);
    // An empty folder is not recorded: nothing of it comes back.
    EXPECT_FALSE(isRecorded(docs / "empty-folder"));
    EXPECT_FALSE(fs::exists(folders.dir.path() / "restored" / "empty-folder"));
    // Times are kept in 100 ns steps.
    const fs::path fineCopy = restore(fine);
    struct stat fineState;
    ASSERT_EQ(::stat(fineCopy.c_str(), &fineState), 0);
    EXPECT_EQ(fineState.st_mtim.tv_sec, 1700000000);
    EXPECT_EQ(fineState.st_mtim.tv_nsec, 123456700);

    // Hidden items are backed up once they are shown.
    watcher.setShowHiddenFiles(true);
    scanAndTake();
    EXPECT_TRUE(isRecorded(docs / ".profile"));
    EXPECT_TRUE(isRecorded(docs / ".git" / "config"));
    RECOVER_FILES_RESET_MTIME = savedReset;
}

} // namespace
} // namespace Velmora
