/*
 * Checks how a mount table is parsed and which paths count as drive roots, mostly against a
 * fixture table written below a temporary directory that is made the system root. That root is
 * state of the whole process, so a fixture sets it when built and puts the empty one back when
 * destroyed. Later tests use the read counter to show that the table is kept between questions,
 * then change the file or mount a real file system to show that a change is still noticed. The
 * last test reads the real table and needs the empty root.
 */
#include "platform/MountTable.h"

#include "support/FilePathPrinting.h"
#include "support/TempDir.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

namespace Velmora {
namespace {

// A system root whose mount table is the given text; the real system is back afterwards.
class FixtureRoot {
public:
    explicit FixtureRoot(const std::string& mountinfo) {
        // Empty text writes no file at all, so the root then has a missing mount table, not an
        // empty one.
        if (!mountinfo.empty())
            dir.write("proc/self/mountinfo", mountinfo);
        Platform::setSystemRoot(dir.str());
    }
    // The body runs before the members are destroyed, so the system root no longer points into dir
    // when dir goes.
    ~FixtureRoot() { Platform::setSystemRoot(""); }

private:
    Testing::TempDir dir;
};

// Blanks, tabs and backslashes in mount points appear as three octal digits; a mount point that
// is not UTF-8 cannot be a FilePath and is left out.
const std::string MOUNTINFO =
    "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw,errors=remount-ro\n"
    "25 22 0:22 / /proc rw,nosuid,nodev,noexec,relatime shared:12 - proc proc rw\n"
    "31 22 8:2 / /home rw,relatime shared:2 master:7 - ext4 /dev/sda2 rw\n"
    "40 22 8:17 / /media/me/USB\\040Stick rw,nosuid,nodev shared:30 - vfat /dev/sdb1 rw,uid=1000\n"
    "41 22 8:33 / /mnt/back\\134slash\\011tab rw - ext4 /dev/sdc1 rw\n"
    "42 22 8:49 / /mnt/bad\\377name rw - ext4 /dev/sdd1 rw\n"
    "43 22 0:50 / /mnt/share rw - cifs //server/My\\040Share rw\n";

TEST(MountTableTest, EntriesAreReadInFileOrderAndUnescaped) {
    FixtureRoot root(MOUNTINFO);
    const std::vector<Platform::MountEntry> entries = Platform::readMountTable();
    // Seven lines give six entries: \377 is the byte 0xFF, which never occurs in UTF-8, so that
    // line is dropped. The sizes must agree before the loop below indexes entries.
    ASSERT_EQ(entries.size(), 6u);
    struct Expected {
        std::wstring mountPoint;
        unsigned int major, minor;
        std::string type, source;
    };
    const std::vector<Expected> expected = {
        {L"/", 8, 1, "ext4", "/dev/sda1"},
        {L"/proc", 0, 22, "proc", "proc"},
        {L"/home", 8, 2, "ext4", "/dev/sda2"},
        {L"/media/me/USB Stick", 8, 17, "vfat", "/dev/sdb1"},
        {L"/mnt/back\\slash\ttab", 8, 33, "ext4", "/dev/sdc1"},
        {L"/mnt/share", 0, 50, "cifs", "//server/My Share"},
    };
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(entries[i].mountPoint, expected[i].mountPoint);
        EXPECT_EQ(entries[i].major, expected[i].major);
        EXPECT_EQ(entries[i].minor, expected[i].minor);
        EXPECT_EQ(entries[i].fileSystemType, expected[i].type);
        EXPECT_EQ(entries[i].source, expected[i].source);
    }
}

TEST(MountTableTest, DriveRootsAreTheRootAndEveryMountPoint) {
    FixtureRoot root(MOUNTINFO);
    // The match is on the whole path and on case: /home/me lies below a mount point, /media/me
    // above one, and /media/me/USB is only the beginning of a name.
    const std::vector<std::pair<std::wstring, bool>> cases = {
        {L"/", true},
        {L"/home", true},
        {L"/home/me", false},
        {L"/media/me/USB Stick", true},
        {L"/media/me/USB Stick/", true}, // constructed, so in normal form
        {L"/media/me/USB", false},
        {L"/media/me/USB\\040Stick", false}, // the escaped form is not a path
        {L"/media/me", false},
        {L"/mnt/back\\slash\ttab", true},
        {L"/mnt/share", true},
        {L"/Home", false},
        {L"", false},
        {L"home", false},
    };
    for (const auto& [path, drive] : cases)
        EXPECT_EQ(Platform::isDriveRoot(FilePath(path)), drive) << path;
}

TEST(MountTableTest, WithoutAMountTableOnlyTheRootIsADrive) {
    FixtureRoot root("");
    EXPECT_TRUE(Platform::readMountTable().empty());
    EXPECT_TRUE(Platform::isDriveRoot(FilePath(L"/")));
    EXPECT_FALSE(Platform::isDriveRoot(FilePath(L"/home")));
}

TEST(MountTableTest, TheTableIsKeptBetweenQuestions) {
    FixtureRoot root(MOUNTINFO);
    // Asked before the counter is taken, so that a read it causes is already counted. The 2000
    // questions that follow, hits and misses alike, must add none.
    EXPECT_TRUE(Platform::isDriveRoot(FilePath(L"/home")));
    const uint64_t reads = Platform::getMountTableReadCount();
    for (int i = 0; i < 1000; ++i) {
        EXPECT_TRUE(Platform::isDriveRoot(FilePath(L"/mnt/share")));
        EXPECT_FALSE(Platform::isDriveRoot(FilePath(L"/mnt")));
    }
    EXPECT_EQ(Platform::getMountTableReadCount(), reads);
}

TEST(MountTableTest, AChangedFixtureTableIsReadAgain) {
    FixtureRoot root(MOUNTINFO);
    const std::string file = Platform::getSystemRoot() + "/proc/self/mountinfo";
    // Gets the old table read first; otherwise the appended line could be found by a first read
    // and would show nothing about noticing changes.
    EXPECT_FALSE(Platform::isDriveRoot(FilePath(L"/mnt/new")));
    {
        std::ofstream out(file, std::ios::app);
        out << "50 22 8:65 / /mnt/new rw - ext4 /dev/sde1 rw\n";
    }
    EXPECT_TRUE(Platform::isDriveRoot(FilePath(L"/mnt/new")));
    // Replaced by another file of the same size: a different inode.
    const std::string replacement = file + ".new";
    // The copy is made while the original still exists, so the two files cannot have the same
    // inode.
    std::filesystem::copy_file(file, replacement);
    {
        std::fstream edit(replacement, std::ios::in | std::ios::out);
        std::string text((std::istreambuf_iterator<char>(edit)), std::istreambuf_iterator<char>());
        text.replace(text.find("/mnt/new"), 8, "/mnt/old");
        // Reading moved the shared file position to the end. Both names have eight characters, so
        // writing from the start covers the old text exactly and the size stays the same.
        edit.seekp(0);
        edit << text;
    }
    std::filesystem::rename(replacement, file);
    EXPECT_FALSE(Platform::isDriveRoot(FilePath(L"/mnt/new")));
    EXPECT_TRUE(Platform::isDriveRoot(FilePath(L"/mnt/old")));
    // A table that goes away leaves only the root.
    std::filesystem::remove(file);
    EXPECT_FALSE(Platform::isDriveRoot(FilePath(L"/mnt/old")));
    EXPECT_TRUE(Platform::isDriveRoot(FilePath(L"/")));
}

// A real mount in a private mount namespace of a child: the kept table notices it through the
// kernel's change notice, and is not read again while nothing changes.
TEST(MountTableTest, ARealMountIsNoticedWithoutReadingTheTableEachTime) {
    Testing::TempDir dir;
    const std::string point = dir.str() + "/point";
    std::filesystem::create_directory(point);
    // The mounts and the new namespace stay in the child. It reports by exit code: 1 to 4 name the
    // check that failed, 77 means the machine does not allow the set-up.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Root may make a mount namespace directly; another user needs a user namespace with it to
        // gain the right to mount.
        int flags = CLONE_NEWNS | (geteuid() == 0 ? 0 : CLONE_NEWUSER);
        if (unshare(flags) != 0)
            _exit(77);
        // Made private all the way down, so that the mount and unmount below do not propagate to
        // the namespace the child came from.
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            _exit(77);
        Platform::setSystemRoot(""); // a table kept from before belongs to the old namespace
        const FilePath path(point);
        if (Platform::isDriveRoot(path))
            _exit(1);
        const uint64_t reads = Platform::getMountTableReadCount();
        for (int i = 0; i < 100; ++i)
            Platform::isDriveRoot(path);
        if (Platform::getMountTableReadCount() != reads)
            _exit(2);
        if (mount("none", point.c_str(), "tmpfs", 0, "size=1m") != 0)
            _exit(77);
        // The system root is not set again after the mount, so a true answer means that the kept
        // table itself was found to be out of date.
        if (!Platform::isDriveRoot(path))
            _exit(3);
        if (umount(point.c_str()) != 0)
            _exit(77);
        if (Platform::isDriveRoot(path))
            _exit(4);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "no private mount namespace on this machine";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(MountTableTest, EveryRealMountPointIsADriveRoot) {
    // A fixture root still in place would make this test read the wrong table.
    ASSERT_EQ(Platform::getSystemRoot(), "");
    const std::vector<FilePath> points = Platform::readMountPoints();
    ASSERT_FALSE(points.empty()); // this process reads its own /proc/self/mountinfo
    for (const FilePath& point : points) {
        EXPECT_EQ(point.front(), L'/') << point;
        EXPECT_TRUE(Platform::isDriveRoot(point)) << point;
    }
}

} // namespace
} // namespace Velmora
