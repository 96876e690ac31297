// The backup manager's answers about removable drives on a fixture system: a mount table, /sys
// and /dev/disk/by-uuid under a test root, the drives themselves real folders.

#include "BackupTestSupport.h"
#include "backup/MiscSettings.h"
#include "backup/RemovableDriveEvents.h"
#include "locations/AddFileSystemLocation.h"
#include "locations/PingRequests.h"
#include "platform/MountTable.h"
#include "support/Eventually.h"
#include "support/TempDir.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace Velmora {
namespace {

namespace fs = std::filesystem;
using Testing::BackupWorld;

class ManagerDrivesTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* drive : {"usb", "bare", "internal"})
            fs::create_directories(system.path() / "mnt" / drive);
        system.write("proc/self/mountinfo", "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
                                            "30 22 8:17 / " +
                                                drive("usb").toUTF8() +
                                                " rw - vfat /dev/sdb1 rw\n"
                                                "31 22 8:33 / " +
                                                drive("bare").toUTF8() +
                                                " rw - vfat /dev/sdc1 rw\n"
                                                "32 22 8:2 / " +
                                                drive("internal").toUTF8() + " rw - ext4 /dev/sda2 rw\n");
        device("8:1", "pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0/block/sda", "sda1", "0");
        device("8:2", "pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0/block/sda", "sda2", "0");
        device("8:17", "pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0/block/sdb", "sdb1",
               "0");
        device("8:33", "pci0000:00/0000:00:14.0/usb2/2-2/2-2:1.0/host7/target7:0:0/7:0:0:0/block/sdc", "sdc1",
               "0");
        // The bare stick's serial cannot be read: it has no /dev/disk/by-uuid entry.
        fs::create_directories(system.path() / "dev/disk/by-uuid");
        fs::create_symlink("../../sdb1", system.path() / "dev/disk/by-uuid/ABCD-1234");
        fs::create_symlink("../../sda2",
                           system.path() / "dev/disk/by-uuid/3f1e2d4c-aaaa-bbbb-cccc-0123456789ab");
        Platform::setSystemRoot(system.str());
        BackupManager::Services services = world.services();
        services.miscSettings = &settings;
        manager = std::make_unique<BackupManager>(services);
    }
    void TearDown() override {
        manager.reset();
        Platform::setSystemRoot("");
    }
    FilePath drive(const std::string& name) { return Testing::pathOf(system.path() / "mnt" / name); }
    void device(const std::string& number, const std::string& disk, const std::string& partition,
                const std::string& removable) {
        const fs::path diskFolder = system.path() / "sys/devices" / disk;
        system.write(fs::relative(diskFolder / "removable", system.path()).string(), removable + "\n");
        const fs::path target = diskFolder / partition;
        system.write(fs::relative(target / "partition", system.path()).string(), "1\n");
        fs::create_directories(system.path() / "sys/dev/block");
        fs::create_symlink(fs::path("../..") / fs::relative(target, system.path() / "sys"),
                           system.path() / "sys/dev/block" / number);
    }
    // The mount table with the internal disk and the named drives of the fixture.
    void mounted(const std::vector<std::string>& names) {
        const std::map<std::string, std::string> lines = {
            {"usb", "30 22 8:17 / " + drive("usb").toUTF8() + " rw - vfat /dev/sdb1 rw\n"},
            {"bare", "31 22 8:33 / " + drive("bare").toUTF8() + " rw - vfat /dev/sdc1 rw\n"}};
        std::string table = "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
                            "32 22 8:2 / " +
                            drive("internal").toUTF8() + " rw - ext4 /dev/sda2 rw\n";
        for (const std::string& name : names)
            table += lines.at(name);
        system.replace("proc/self/mountinfo", table);
    }
    std::pair<bool, bool> offers(const std::string& name) {
        bool backup = true, import = true;
        manager->removableStorageAdded(drive(name), &backup, &import);
        return {backup, import};
    }

    Testing::TempDir system;
    BackupWorld world;
    MiscSettings settings;
    std::unique_ptr<BackupManager> manager;
};

TEST_F(ManagerDrivesTest, OffersFollowTheDriveItsLocationAndTheIgnoreLists) {
    using Offer = std::pair<bool, bool>;
    EXPECT_EQ(offers("internal"), Offer(false, false)); // not removable
    EXPECT_EQ(offers("usb"), Offer(true, false));
    EXPECT_EQ(offers("bare"), Offer(true, false));

    // A location of this user on the stick that the collection knows: no backup offer.
    std::unique_ptr<FileSystemLocation> mine = BackupWorld::newDisk(
        AddFileSystemLocationBase::chooseDrivePathRoot(drive("usb"), "me"), "Stick", true);
    FileSystemLocation* known = mine.get();
    manager->getCollection().addLocation(mine.release());
    EXPECT_EQ(offers("usb"), Offer(false, false));
    // The same folder without the collection knowing it: offered again.
    std::unique_ptr<BackupLocation> removed = manager->getCollection().removeLocation(known);
    EXPECT_EQ(offers("usb"), Offer(true, false));

    // Said twice: the id is listed twice and still found.
    manager->removableStorageDontAskAgainAboutBackingUp(drive("usb"));
    manager->removableStorageDontAskAgainAboutBackingUp(drive("usb"));
    EXPECT_EQ(settings.getSetting(BackupManager::IGNORED_BACKUP_DRIVES_KEY), L"|2882343476|2882343476");
    EXPECT_EQ(offers("usb"), Offer(false, false));
    // Another user's backups on the stick: an import is offered until the user says not to ask.
    std::unique_ptr<FileSystemLocation> theirs = FileSystemLocation::createNewInstance(
        BACKUP_LOCATION_FILE_SYSTEM, "other",
        AddFileSystemLocationBase::chooseDrivePathRoot(drive("usb"), "other"), "Theirs", true, false);
    theirs->connect();
    EXPECT_EQ(offers("usb"), Offer(false, true));
    manager->removableStorageDontAskAgainAboutImporting(drive("usb"));
    EXPECT_EQ(offers("usb"), Offer(false, false));
    // An unreadable serial can be put on no list, and is on none.
    manager->removableStorageDontAskAgainAboutBackingUp(drive("bare"));
    EXPECT_EQ(settings.getSetting(BackupManager::IGNORED_BACKUP_DRIVES_KEY), L"|2882343476|2882343476");
    EXPECT_EQ(offers("bare"), Offer(true, false));
}

TEST_F(ManagerDrivesTest, ADriveHoldingTheDataFolderOrALocationInUseCannotBeDetached) {
    EXPECT_TRUE(manager->canDetachRemovableStorage(drive("usb")));
    {
        Testing::SettingScope<FilePath> data(TEMP_DIR, drive("usb") / FilePath(L"Temp"));
        EXPECT_FALSE(manager->canDetachRemovableStorage(drive("usb")));
    }
    std::unique_ptr<FileSystemLocation> disk = BackupWorld::newDisk(
        AddFileSystemLocationBase::chooseDrivePathRoot(drive("usb"), "me"), "Stick", true);
    FileSystemLocation* location = disk.get();
    manager->getCollection().addLocation(disk.release());
    EXPECT_TRUE(manager->canDetachRemovableStorage(drive("usb")));
    {
        std::unique_ptr<BackupManager::LocationClaim> claim = manager->claimLocation(location);
        ASSERT_NE(claim, nullptr);
        EXPECT_FALSE(manager->canDetachRemovableStorage(drive("usb")));
        EXPECT_TRUE(manager->canDetachRemovableStorage(drive("bare")));
    }
    EXPECT_TRUE(manager->canDetachRemovableStorage(drive("usb")));
}

} // namespace
} // namespace Velmora

namespace Velmora {
namespace {

// The front end's questions, answered from a script; what was asked and opened is recorded.
class ScriptedDriveQuestions : public RemovableDriveQuestions {
public:
    bool askAboutInsertedDrive(const FilePath& drive, bool backingUp) override {
        std::lock_guard<std::mutex> guard(lock);
        asked.push_back((backingUp ? "backup? " : "import? ") + drive.toUTF8());
        return backingUp ? backupAnswer : importAnswer;
    }
    void importOthersBackupsFrom(const FilePath& drive) override {
        std::lock_guard<std::mutex> guard(lock);
        asked.push_back("import from " + drive.toUTF8());
    }
    void addDiskLocationOn(const FilePath& drive) override {
        std::lock_guard<std::mutex> guard(lock);
        asked.push_back("add location on " + drive.toUTF8());
    }
    std::vector<std::string> seen() {
        std::lock_guard<std::mutex> guard(lock);
        return asked;
    }
    bool importAnswer = true;
    bool backupAnswer = false;

private:
    std::mutex lock;
    std::vector<std::string> asked;
};

class RecordingPings : public PingRequests {
public:
    RecordingPings() { setPingRequests(this); }
    ~RecordingPings() override { setPingRequests(nullptr); }
    void schedulePing(const UniqueID& id) override {
        std::lock_guard<std::mutex> guard(lock);
        pinged.push_back(id.toString());
    }
    size_t count() {
        std::lock_guard<std::mutex> guard(lock);
        return pinged.size();
    }

private:
    std::mutex lock;
    std::vector<std::string> pinged;
};

// Drives mounted while the program runs: each arrival and removal pings the disk locations; an
// arrival puts the offers to the user, the import first, and a "no" keeps the drive from being
// offered again; the drives present at the start are not offered.
TEST_F(ManagerDrivesTest, MountedDrivesArePutToTheUserAndANoIsRemembered) {
    RecordingPings pings;
    std::unique_ptr<FileSystemLocation> disk =
        BackupWorld::newDisk(Testing::pathOf(system.path() / "disk"), "Disk", false);
    manager->getCollection().addLocation(disk.release());
    // Another user's backups are on the stick.
    std::unique_ptr<FileSystemLocation> theirs = FileSystemLocation::createNewInstance(
        BACKUP_LOCATION_FILE_SYSTEM, "other",
        AddFileSystemLocationBase::chooseDrivePathRoot(drive("usb"), "other"), "Theirs", true, false);
    theirs->connect();
    mounted({"bare"});
    ScriptedDriveQuestions questions;
    RemovableDriveEvents events(*manager, &questions, 20);
    events.start();

    const std::string usb = drive("usb").toUTF8();
    mounted({"bare", "usb"});
    ASSERT_TRUE(Testing::eventually([&] { return questions.seen().size() >= 3; })) << questions.seen().size();
    EXPECT_EQ(questions.seen(),
              (std::vector<std::string>{"import? " + usb, "import from " + usb, "backup? " + usb}));
    // The answer is stored once the question returns.
    ASSERT_TRUE(Testing::eventually(
        [&] { return settings.getSetting(BackupManager::IGNORED_BACKUP_DRIVES_KEY) == L"|2882343476"; }));
    EXPECT_EQ(settings.getSetting(BackupManager::IGNORED_IMPORT_DRIVES_KEY), L"");
    EXPECT_EQ(pings.count(), 1u);

    mounted({"bare"});
    ASSERT_TRUE(Testing::eventually([&] { return pings.count() == 2; })) << "the removal pings the disks";

    // Back again: the backup question is not put any more; the import one is, and this time the
    // answer is no.
    questions.importAnswer = false;
    mounted({"bare", "usb"});
    ASSERT_TRUE(Testing::eventually([&] { return questions.seen().size() >= 4; }));
    ASSERT_TRUE(Testing::eventually(
        [&] { return settings.getSetting(BackupManager::IGNORED_IMPORT_DRIVES_KEY) == L"|2882343476"; }));
    events.stop();
    EXPECT_EQ(questions.seen().size(), 4u);
    EXPECT_EQ(questions.seen().back(), "import? " + usb);
    EXPECT_EQ(pings.count(), 3u);
}

// Without a front end nothing is asked, so no drive goes on an ignore list; the locations are
// still pinged.
TEST_F(ManagerDrivesTest, WithoutAFrontEndADriveIsOfferedToNobodyAndNotIgnored) {
    RecordingPings pings;
    std::unique_ptr<FileSystemLocation> disk =
        BackupWorld::newDisk(Testing::pathOf(system.path() / "disk"), "Disk", false);
    manager->getCollection().addLocation(disk.release());
    mounted({});
    RemovableDriveEvents events(*manager, nullptr, 20);
    events.start();
    mounted({"usb"});
    ASSERT_TRUE(Testing::eventually([&] { return pings.count() == 1; }));
    events.stop();
    EXPECT_EQ(settings.getSetting(BackupManager::IGNORED_BACKUP_DRIVES_KEY), L"");
    EXPECT_EQ(settings.getSetting(BackupManager::IGNORED_IMPORT_DRIVES_KEY), L"");
}

} // namespace
} // namespace Velmora
