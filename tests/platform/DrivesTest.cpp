#include "platform/Drives.h"

#include "platform/MountTable.h"
#include "platform/RemovableDriveMonitor.h"
#include "support/ChildProcess.h"
#include "support/Eventually.h"
#include "support/ExpectException.h"
#include "support/FilePathPrinting.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

#include <cstdlib>
#include <filesystem>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <sched.h>
#include <set>
#include <sys/statvfs.h>

namespace Velmora {
namespace {

namespace fs = std::filesystem;

// A system root with the mount table and /sys and /dev/disk trees of a machine with a SATA disk,
// a USB stick (mounted twice, and part of it bound elsewhere), an SD card reader, a DVD drive, a
// floppy, a USB disk formatted whole, NFS and tmpfs.
class DriveFixture : public ::testing::Test {
protected:
    void SetUp() override {
        system.write("proc/self/mountinfo", "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
                                            "30 22 8:17 / /media/me/USB\\040Stick rw - vfat /dev/sdb1 rw\n"
                                            "31 22 179:1 / /media/me/SDCARD rw - exfat /dev/mmcblk0p1 rw\n"
                                            "32 22 11:0 / /media/me/DVD ro - iso9660 /dev/sr0 ro\n"
                                            "33 22 0:50 / /mnt/nfs rw - nfs4 server:/export rw\n"
                                            "34 22 0:30 / /tmp rw - tmpfs tmpfs rw\n"
                                            "35 22 8:17 /photos /home/me/photos rw - vfat /dev/sdb1 rw\n"
                                            "36 22 8:17 / /mnt/usb-again rw - vfat /dev/sdb1 rw\n"
                                            "37 22 2:0 / /mnt/floppy rw - vfat /dev/fd0 rw\n"
                                            "38 22 8:32 / /media/me/Backup rw - ntfs3 /dev/sdc rw\n"
                                            "39 22 8:48 / /media/me/Internal rw - ext4 /dev/sdd1 rw\n");
        device("8:1", "pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0/block/sda", "sda1", "0");
        device("8:17", "pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0/block/sdb", "sdb1",
               "0");
        device("179:1", "pci0000:00/0000:00:14.5/mmc_host/mmc0/mmc0:0001/block/mmcblk0", "mmcblk0p1", "1");
        device("11:0", "pci0000:00/0000:00:17.0/ata2/host1/target1:0:0/1:0:0:0/block/sr0", "", "1");
        device("2:0", "platform/floppy.0/block/fd0", "", "1");
        device("8:32", "pci0000:00/0000:00:14.0/usb3/3-2/3-2:1.0/host7/target7:0:0/7:0:0:0/block/sdc", "",
               "0");
        // sdd1 has no /sys entry at all.
        uuid("ABCD-1234", "sdb1");
        uuid("3f1e2d4c-aaaa-bbbb-cccc-0123456789ab", "sda1");
        uuid("0123456789ABCDEF", "sdc");
        Platform::setSystemRoot(system.str());
    }
    void TearDown() override { Platform::setSystemRoot(""); }

    // /sys/dev/block/<number> links to the device's folder below /sys/devices, as the kernel's does.
    void device(const std::string& number, const std::string& disk, const std::string& partition,
                const std::string& removable) {
        const fs::path diskFolder = system.path() / "sys/devices" / disk;
        system.write(fs::relative(diskFolder / "removable", system.path()).string(), removable + "\n");
        fs::path target = diskFolder;
        if (!partition.empty()) {
            target = diskFolder / partition;
            system.write(fs::relative(target / "partition", system.path()).string(), "1\n");
        }
        fs::create_directories(system.path() / "sys/dev/block");
        fs::create_symlink(fs::path("../..") / fs::relative(target, system.path() / "sys"),
                           system.path() / "sys/dev/block" / number);
    }
    void uuid(const std::string& id, const std::string& deviceName) {
        fs::create_directories(system.path() / "dev/disk/by-uuid");
        fs::create_symlink("../../" + deviceName, system.path() / "dev/disk/by-uuid" / id);
    }

    Testing::TempDir system;
};

TEST_F(DriveFixture, AVolumeLabelIsTheNameOfTheByLabelLinkToTheDrivesDevice) {
    fs::create_directories(system.path() / "dev/disk/by-label");
    fs::create_symlink("../../sdb1", system.path() / "dev/disk/by-label" / "MY\\x20STICK");
    fs::create_symlink("../../sda1", system.path() / "dev/disk/by-label" / "root");
    EXPECT_EQ(Platform::getVolumeLabel(FilePath(L"/media/me/USB Stick")), "MY STICK");
    EXPECT_EQ(Platform::getVolumeLabel(FilePath(L"/")), "root");
    EXPECT_EQ(Platform::getVolumeLabel(FilePath(L"/media/me/SDCARD")), ""); // no label
    EXPECT_EQ(Platform::getVolumeLabel(FilePath(L"/mnt/nfs")), "");         // no block device
    EXPECT_EQ(Platform::getVolumeLabel(FilePath(L"/home/me")), "");         // not a mount point
}

TEST_F(DriveFixture, RemovableDrivesAreUSBAndRemovableDisksInMountPointOrder) {
    EXPECT_EQ(Platform::getRemovableDrives(),
              (std::vector<FilePath>{FilePath(L"/media/me/Backup"), FilePath(L"/media/me/SDCARD"),
                                     FilePath(L"/media/me/USB Stick")}));
}

TEST_F(DriveFixture, TheMonitorReportsEachRemovableDriveThatCameOrWent) {
    std::mutex lock;
    std::vector<std::string> reports;
    Platform::RemovableDriveMonitor monitor(
        [&](const FilePath& drive, bool arrived) {
            std::lock_guard<std::mutex> guard(lock);
            std::string report(1, arrived ? '+' : '-');
            report += drive.toUTF8();
            reports.push_back(report);
        },
        20);
    monitor.start();
    auto seen = [&] {
        std::lock_guard<std::mutex> guard(lock);
        return reports;
    };
    // The SD card goes, a second USB partition of sdb comes (a new device of its own).
    device("8:18", "pci0000:00/0000:00:14.0/usb2/2-2/2-2:1.0/host8/target8:0:0/8:0:0:0/block/sde", "sde1",
           "0");
    system.replace("proc/self/mountinfo", "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
                                          "30 22 8:17 / /media/me/USB\\040Stick rw - vfat /dev/sdb1 rw\n"
                                          "38 22 8:32 / /media/me/Backup rw - ntfs3 /dev/sdc rw\n"
                                          "40 22 8:18 / /media/me/New rw - vfat /dev/sde1 rw\n");
    ASSERT_TRUE(Testing::eventually([&] { return seen().size() >= 2; }));
    monitor.stop();
    EXPECT_THAT(seen(), testing::UnorderedElementsAre("-/media/me/SDCARD", "+/media/me/New"));
}

TEST_F(DriveFixture, VolumeSerialNumbersComeFromTheFileSystemUUID) {
    Testing::LogFileCapture log(2);
    const std::vector<std::pair<std::wstring, std::string>> cases = {
        {L"/media/me/USB Stick", "2882343476"}, // ABCD-1234
        {L"/media/me/USB Stick/Backups/x", "2882343476"},
        {L"/home/me/file.txt", "1164413355"}, // low 32 bits of the UUID: 456789ab
        {L"/media/me/Backup", "2309737967"},  // an NTFS serial: 89ABCDEF
        {L"/tmp/x", ""},                      // tmpfs has none
        {L"/media/me/Internal", ""},          // unknown to /sys and /dev/disk
    };
    for (const auto& [path, serial] : cases)
        EXPECT_EQ(Platform::getVolumeSerialNumber(FilePath(path)), serial) << FilePath(path);
    EXPECT_NE(log.text().find("GetVolumeInformation for /tmp failed. Error: 2"), std::string::npos)
        << log.text();
}

TEST_F(DriveFixture, PathWithinVolumeIsRelativeToTheMountPoint) {
    const std::vector<std::pair<std::wstring, std::wstring>> cases = {
        {L"/media/me/USB Stick/Backups/x", L"Backups/x"},
        {L"/media/me/USB Stick", L""},
        {L"/media/me/USB Stick/", L""},
        {L"/home/me/photos/2020/a.jpg", L"2020/a.jpg"},
        {L"/home/me/photosynthesis", L"home/me/photosynthesis"},
        {L"/", L""},
        {L"/etc/passwd", L"etc/passwd"},
    };
    for (const auto& [path, within] : cases)
        EXPECT_EQ(Platform::getPathWithinVolume(FilePath(path)), FilePath(within)) << FilePath(path);
    EXPECT_EQ(Testing::messageOfThrown<Exception>(
                  [] { Platform::getPathWithinVolume(FilePath(L"relative/path")); }),
              "Failed to get volume for path [OS Error: 22]");
}

TEST(DrivesTest, FreeSpaceOfAFileIsThatOfItsFolder) {
    Testing::TempDir dir;
    const fs::path file = dir.write("a.txt", "a");
    struct statvfs info;
    ASSERT_EQ(statvfs(dir.str().c_str(), &info), 0);
    const uint64_t folderSpace = Platform::getFreeDiskSpace(FilePath(dir.str()));
    EXPECT_GT(folderSpace, 0u);
    // Other processes write to this disk too: compare within a margin.
    const uint64_t expected = static_cast<uint64_t>(info.f_bavail) * info.f_frsize;
    EXPECT_LT(folderSpace > expected ? folderSpace - expected : expected - folderSpace, 1ull << 30);
    const uint64_t fileSpace = Platform::getFreeDiskSpace(FilePath(file.string()));
    EXPECT_LT(fileSpace > folderSpace ? fileSpace - folderSpace : folderSpace - fileSpace, 1ull << 30);

    const FilePath missing = FilePath(dir.str()) / L"missing/folder";
    EXPECT_EQ(Testing::messageOfThrown<FileException>([&] { Platform::getFreeDiskSpace(missing); }),
              "Can't lookup free disk space for path " + missing.toUTF8() + " [OS Error: 2]");
    EXPECT_EQ(Testing::messageOfThrown<Exception>([] { Platform::getFreeDiskSpace(FilePath()); }),
              "Assertion failed.");
}

TEST(DrivesTest, LocalFoldersAreNotNetworkDrives) {
    Testing::TempDir dir;
    EXPECT_FALSE(Platform::isNetworkDrive(FilePath(dir.str())));
    EXPECT_FALSE(Platform::isNetworkDrive(FilePath(dir.str()) / L"not/yet/made"));
    EXPECT_FALSE(Platform::isNetworkDrive(FilePath(L"/")));
}

TEST(DrivesTest, UserDirsFollowTheirQuotingRulesAndFallBackToTheDefaults) {
    const FilePath home(L"/home/me");
    struct Case {
        const char* text;
        std::vector<std::wstring> expected;
    };
    const std::vector<Case> cases = {
        {"", {L"/home/me/Downloads", L"/home/me/Music", L"/home/me/Pictures", L"/home/me/Videos"}},
        {"# written by xdg-user-dirs-update\n"
         "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
         "XDG_DOWNLOAD_DIR=\"$HOME/Téléchargements\"\n"
         "  XDG_MUSIC_DIR = \"/srv/music/\"\n"
         "XDG_PICTURES_DIR=\"$HOME/My \\\"Best\\\" \\$Pictures\"\n"
         "XDG_VIDEOS_DIR=\"$HOME/\"\n",
         {L"/home/me/Téléchargements", L"/srv/music", L"/home/me/My \"Best\" $Pictures"}},
        // Relative values, unquoted values and unfinished quotes count as missing.
        {"XDG_DOWNLOAD_DIR=Downloads2\nXDG_MUSIC_DIR=\"relative/Music\"\nXDG_PICTURES_DIR=\"$HOME/Pics\n"
         "XDG_VIDEOS_DIR=\"$HOMEVideos\"\n",
         {L"/home/me/Downloads", L"/home/me/Music", L"/home/me/Pictures", L"/home/me/Videos"}},
        // The last line of a name counts.
        {"XDG_MUSIC_DIR=\"$HOME/Old\"\nXDG_MUSIC_DIR=\"$HOME/New\"\n",
         {L"/home/me/Downloads", L"/home/me/New", L"/home/me/Pictures", L"/home/me/Videos"}},
    };
    for (const Case& test : cases) {
        std::vector<FilePath> expected(test.expected.begin(), test.expected.end());
        EXPECT_EQ(Platform::parseUserDirs(test.text, home), expected) << test.text;
    }
}

TEST(DrivesTest, TheTreeRootFoldersAreDocumentsPicturesMusicAndDesktopInThatOrder) {
    const FilePath home(L"/home/me");
    EXPECT_EQ(Platform::parseTreeRootFolders("", home),
              (std::vector<FilePath>{L"/home/me/Documents", L"/home/me/Pictures", L"/home/me/Music",
                                     L"/home/me/Desktop"}));
    // A folder set to the home folder is switched off; the others keep their order.
    EXPECT_EQ(Platform::parseTreeRootFolders("XDG_DESKTOP_DIR=\"$HOME/Bureau\"\nXDG_DOCUMENTS_DIR=\"$HOME\"\n"
                                             "XDG_MUSIC_DIR=\"/srv/music\"\n",
                                             home),
              (std::vector<FilePath>{L"/home/me/Pictures", L"/srv/music", L"/home/me/Bureau"}));
}

// Sets environment variables for a scope and restores them.
class Environment {
public:
    void set(const char* name, const std::optional<std::string>& value) {
        if (!saved.count(name)) {
            const char* old = std::getenv(name);
            saved[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        if (value)
            setenv(name, value->c_str(), 1);
        else
            unsetenv(name);
    }
    ~Environment() {
        for (const auto& [name, value] : saved)
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
    }

private:
    std::map<std::string, std::optional<std::string>> saved;
};

TEST(DrivesTest, SpecialFoldersAreReadFromTheUsersConfigFolder) {
    Testing::TempDir dir;
    Environment environment;
    environment.set("HOME", dir.str() + "/home");
    environment.set("XDG_CONFIG_HOME", dir.str() + "/config");
    dir.write("config/user-dirs.dirs", "XDG_MUSIC_DIR=\"$HOME/Tunes\"\n");
    const FilePath home = FilePath(dir.str()) / L"home";
    EXPECT_EQ(Platform::getSpecialFolders(), (std::vector<FilePath>{home / L"Downloads", home / L"Tunes",
                                                                    home / L"Pictures", home / L"Videos"}));
    environment.set("XDG_CONFIG_HOME", std::nullopt);
    dir.write("home/.config/user-dirs.dirs", "XDG_VIDEOS_DIR=\"$HOME\"\n");
    EXPECT_EQ(Platform::getSpecialFolders(),
              (std::vector<FilePath>{home / L"Downloads", home / L"Music", home / L"Pictures"}));
}

TEST(DrivesTest, UUIDsAreRandomLowerCaseAndOfTheStandardShape) {
    const std::regex shape("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        const std::string uuid = Platform::createUUID();
        EXPECT_TRUE(std::regex_match(uuid, shape)) << uuid;
        seen.insert(uuid);
    }
    EXPECT_EQ(seen.size(), 100u);
}

TEST(DrivesTest, ProxySettingsAreReducedToHostAndPort) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"http://proxy.example.com:3128", "proxy.example.com:3128"},
        {"http://proxy.example.com:3128/", "proxy.example.com:3128"},
        {"HTTPS://user:pa:ss@proxy:8080/path", "proxy:8080"},
        {"user@proxy:8080", "proxy:8080"},
        {"proxy:8080", "proxy:8080"},
        {"  http://proxy:80  ", "proxy:80"},
        {"http://proxy", "proxy:1080"},
        {"https://[2001:db8::1]:3128", "[2001:db8::1]:3128"},
        {"[::1]", "[::1]:1080"},
        {"socks5://proxy:1080", ""},
        {"", ""},
        {"http://", ""},
        {"http://proxy:99999", ""},
        {"http://proxy:0", ""},
        {"http://proxy:80a", ""},
        {"2001:db8::1:3128", ""}, // an IPv6 address needs its brackets
    };
    for (const auto& [value, expected] : cases)
        EXPECT_EQ(Platform::reduceProxySetting(value), expected) << value;
}

TEST(DrivesTest, TheSystemProxyComesFromTheFirstProxyVariableSet) {
    Environment environment;
    for (const char* name : {"https_proxy", "http_proxy", "HTTPS_PROXY", "HTTP_PROXY"})
        environment.set(name, std::nullopt);
    EXPECT_EQ(Platform::getIEProxySetting(), "");
    environment.set("HTTP_PROXY", "http://upper:1");
    EXPECT_EQ(Platform::getIEProxySetting(), "upper:1");
    environment.set("HTTPS_PROXY", "http://upper-secure:2");
    EXPECT_EQ(Platform::getIEProxySetting(), "upper-secure:2");
    environment.set("http_proxy", "http://me:secret@lower:3");
    EXPECT_EQ(Platform::getIEProxySetting(), "lower:3");
    environment.set("https_proxy", "socks5://ignored:4"); // not an HTTP proxy: the next one counts
    EXPECT_EQ(Platform::getIEProxySetting(), "lower:3");
    environment.set("https_proxy", "lower-secure:5");
    EXPECT_EQ(Platform::getIEProxySetting(), "lower-secure:5");
}

TEST(DrivesTest, ANetworkNamespaceWithOnlyLoopbackIsNotAlive) {
    const int code = Testing::runInChild([] {
        if (unshare(CLONE_NEWNET | (geteuid() == 0 ? 0 : CLONE_NEWUSER)) != 0)
            return 77;
        return Platform::isNetworkAlive() ? 1 : 0;
    });
    if (code == 77)
        GTEST_SKIP() << "no network namespace on this machine";
    EXPECT_EQ(code, 0);
}

} // namespace
} // namespace Velmora
