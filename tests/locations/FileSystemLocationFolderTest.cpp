// The disk side of a disk location on real folders, with temporary folders as drives.

#include "locations/FileSystemLocationFolder.h"

#include "database/SQLiteDatabase.h"
#include "locations/LocationTestSupport.h"
#include "platform/Exceptions.h"
#include "platform/Settings.h"
#include "runtime/SettingsLoader.h"
#include "support/ExpectException.h"
#include "support/FakeClock.h"

#include <atomic>
#include <filesystem>
#include <gtest/gtest.h>
#include <thread>

namespace Velmora {
namespace {

using Testing::messageOfThrown;
using Testing::toFilePath;
namespace fs = std::filesystem;

using Testing::FakeDrives;
using Testing::FakeVolumes;

// Runs the folder logic against real directories, with usb1, usb2 and usb3 below a temporary
// folder acting as mount points. A test makes a location through created(), then copies, deletes
// or blocks folders behind its back and calls connect(), findLocation() or a setter. It checks
// both sides afterwards: the state held in memory through getData() and getRootDir(), and the data
// file on disk, which fileAt() reads afresh. Most failures are provoked by a folder that takes the
// name of the data file's temporary file, so that saving fails while reading still works.
class FileSystemLocationFolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        Settings::setDefaultSettings();
        Databases::initSQLite();
    }
    FilePath at(const std::string& relative) const { return toFilePath(temp.path() / relative); }
    static FileSystemLocationData fileAt(const FilePath& root) {
        FileSystemLocationData data;
        data.loadFromFile(getDataFilePath(root));
        return data;
    }
    // A new location "usb1/backups/alice" on the "drive" usb1.
    FileSystemLocationFolder& created(bool removable = true) {
        // Set before createNew(), as the mount points decide how the root is split: with usb1 as a
        // drive, usb1/backups/alice gives the subPartOfRoot backups/alice, the part that can be
        // looked for on other drives.
        volumes.mountPoints = {at("usb1"), at("usb2"), at("usb3")};
        location.createNew("alice", "My disk", at("usb1/backups/alice"), removable, false, 1);
        return location;
    }

    Testing::UniqueStrings uniqueStrings;
    Testing::TempDir temp;
    FakeVolumes volumes;
    FakeDrives drives;
    // Declared after volumes because it is given its address: members are destroyed in reverse
    // order, so the fake outlives the location that uses it.
    FileSystemLocationFolder location{&volumes};
};

TEST_F(FileSystemLocationFolderTest, ANewLocationHasItsIndexDataFileAndIdentity) {
    created();
    const FileSystemLocationData& data = location.getData();
    // rfind with position 0 matches only at the start, so this is a prefix test; the rest of the
    // ID is left open.
    EXPECT_EQ(data.locationID.toString().rfind("!fs_alice_", 0), 0u);
    EXPECT_EQ(data.subPartOfRoot, FilePath("backups/alice"));
    EXPECT_TRUE(fs::exists(temp.path() / "usb1/backups/alice/index.db"));
    const FileSystemLocationData file = fileAt(at("usb1/backups/alice"));
    EXPECT_EQ(file.locationID, data.locationID);
    EXPECT_EQ(file.name, "My disk");
    EXPECT_TRUE(file.isRemovableDrive);

    // A plain file stands where a parent folder is needed, so no folder can be made below it and
    // createNew() has to fail.
    temp.write("aFile", "x");
    FileSystemLocationFolder bad(&volumes);
    const std::string message = messageOfThrown<InvalidArgException>(
        [&] { bad.createNew("alice", "n", at("aFile/below"), false, false, 1); });
    EXPECT_EQ(message.rfind("Couldn't create new instance: ", 0), 0u) << message;
}

TEST_F(FileSystemLocationFolderTest, ReloadingAdoptsTheFolderWhereTheLocationWasFound) {
    created();
    fs::create_directories(temp.path() / "elsewhere");
    // The copied data file still names usb1/backups/alice as its root, so the reload below has to
    // replace that path and not just read it.
    fs::copy(temp.path() / "usb1/backups/alice", temp.path() / "elsewhere/copy", fs::copy_options::recursive);

    FileSystemLocationFolder reloaded(&volumes);
    reloaded.reload("alice", at("elsewhere/copy"));
    EXPECT_EQ(reloaded.getData().locationID, location.getData().locationID);
    EXPECT_EQ(reloaded.getData().name, "My disk");
    EXPECT_EQ(reloaded.getRootDir(), at("elsewhere/copy"));
    // The adopted folder is also written to the copy's data file, not only kept in memory.
    EXPECT_EQ(fileAt(at("elsewhere/copy")).rootDir, at("elsewhere/copy"));

    // The data file belongs to alice, so a reload for bob is refused, and the inner reason is
    // carried in the outer message.
    FileSystemLocationFolder other(&volumes);
    EXPECT_EQ(messageOfThrown<InvalidArgException>([&] { other.reload("bob", at("elsewhere/copy")); }),
              "Can't reload from path " + at("elsewhere/copy").toUTF8() +
                  " as it wasn't a valid location: File location at " + at("elsewhere/copy").toUTF8() +
                  " had wrong userID. Expected: bob got alice");
}

TEST_F(FileSystemLocationFolderTest, AFixedDiskIsOnlyLookedForAtItsRoot) {
    created(false);
    location.connect(drives);
    EXPECT_TRUE(location.isConnected());

    // Another location's data file in the folder now.
    FileSystemLocationData foreign = fileAt(location.getRootDir());
    // The ID still has alice's prefix, so only the identity of the location differs, not its user.
    foreign.locationID = UniqueID("!fs_alice_other");
    foreign.saveToFile(location.getDataFilePath());
    EXPECT_EQ(messageOfThrown<NetworkException>([&] { location.connect(drives); }),
              "Failed to connect to FileSystemLocation");
    EXPECT_FALSE(location.isConnected());
    EXPECT_FALSE(location.isConnecting());
    // The list of drives was not asked for in either connect: a fixed disk has just the one place
    // to be.
    EXPECT_EQ(drives.calls, 0);
}

TEST_F(FileSystemLocationFolderTest, TheLowestRemovableDriveThatHoldsTheLocationBecomesItsRoot) {
    created();
    for (const char* drive : {"usb3", "usb2"})
        fs::copy(temp.path() / "usb1", temp.path() / drive, fs::copy_options::recursive);
    fs::remove_all(temp.path() / "usb1");
    // The list is unsorted and also names usb1, whose folder is gone. Taking the first drive
    // listed would give usb3, while the lowest one that holds the location is usb2.
    drives.drives = {at("usb3"), at("usb1"), at("usb2")};

    location.connect(drives);
    EXPECT_TRUE(location.isConnected());
    EXPECT_EQ(location.getRootDir(), at("usb2/backups/alice"));
    EXPECT_EQ(fileAt(at("usb2/backups/alice")).rootDir, at("usb2/backups/alice"));
    // The copy on usb3 keeps the old root, which shows that just the chosen drive's data file is
    // rewritten.
    EXPECT_EQ(fileAt(at("usb3/backups/alice")).rootDir, at("usb1/backups/alice"));

    drives.drives.clear();
    fs::remove_all(temp.path() / "usb2");
    EXPECT_THROW(location.connect(drives), NetworkException);
    EXPECT_FALSE(location.isConnected());
}

TEST_F(FileSystemLocationFolderTest, ADriveThatCannotTakeTheNewRootLeavesTheLocationWhereItWas) {
    created();
    const FilePath original = location.getRootDir();
    fs::copy(temp.path() / "usb1", temp.path() / "usb2", fs::copy_options::recursive);
    fs::remove_all(temp.path() / "usb1");
    drives.drives = {at("usb2")};
    // The data file cannot be written there: its temporary file's name is taken by a folder.
    const fs::path blocker = temp.path() / "usb2/backups/alice/settings.xml.tmp";
    fs::create_directories(blocker);

    // The message names the root from before the attempt, not the folder on usb2 that was tried.
    const std::string expected =
        "Cannot logon to FLS as we can't save data file. ID=" + location.getData().locationID.toString() +
        " at " + original.toUTF8();
    // The second round shows that a failed attempt leaves nothing behind: the root and
    // subPartOfRoot are as before, so the same search runs again and ends in the same message.
    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_EQ(messageOfThrown<NetworkException>([&] { location.connect(drives); }), expected) << attempt;
        EXPECT_FALSE(location.isConnected()) << attempt;
        EXPECT_EQ(location.getRootDir(), original) << attempt;
        EXPECT_EQ(location.getData().subPartOfRoot, FilePath("backups/alice")) << attempt;
    }
    EXPECT_EQ(fileAt(at("usb2/backups/alice")).rootDir, original);

    // With the name free again the same object connects, with no need to make or reload it.
    fs::remove_all(blocker);
    location.connect(drives);
    EXPECT_TRUE(location.isConnected());
    EXPECT_EQ(location.getRootDir(), at("usb2/backups/alice"));
    EXPECT_EQ(fileAt(at("usb2/backups/alice")).rootDir, at("usb2/backups/alice"));
}

TEST_F(FileSystemLocationFolderTest, ConnectRewritesTheDataFileEveryTenMinutes) {
    Testing::FakeClock clock;
    FileSystemLocationFolder timed(&volumes);
    timed.createNew("alice", "n", at("disk"), false, false, 1);
    timed.connect(drives);
    volumes.freeSpace = 4242;
    // Reading the free space updates the figure in memory only; it reaches the data file with the
    // next rewrite.
    EXPECT_EQ(timed.getFreeSpace(), 4242u);

    // The clock stands at 599999 ms after the first connect, 1 ms short of ten minutes, so the
    // file keeps its 0. The next step makes it 600001 ms, and that connect writes 4242.
    clock.advanceMs(599999);
    timed.connect(drives);
    EXPECT_EQ(fileAt(at("disk")).lastFreeSpace, 0);
    clock.advanceMs(2);
    timed.connect(drives);
    EXPECT_EQ(fileAt(at("disk")).lastFreeSpace, 4242);

    // Due again, and the folder has become read-only to us: the data file is a folder now.
    clock.advanceMs(600001);
    fs::create_directories(temp.path() / "disk/settings.xml.tmp");
    const std::string message = messageOfThrown<NetworkException>([&] { timed.connect(drives); });
    EXPECT_EQ(message, "Cannot logon to FLS as we can't save data file. ID=" +
                           timed.getData().locationID.toString() + " at " + at("disk").toUTF8());
    // A rewrite that fails also ends a connection that was up until then.
    EXPECT_FALSE(timed.isConnected());
}

TEST_F(FileSystemLocationFolderTest, FreeSpaceIsReadOnlyWhileConnectedAndKeptOtherwise) {
    created();
    volumes.freeSpace = 1000;
    // Before the first connect the answer is 0, and the volume is not even asked, as the call
    // count shows.
    EXPECT_EQ(location.getFreeSpace(), 0u);
    EXPECT_EQ(volumes.freeSpaceCalls, 0);
    location.connect(drives);
    EXPECT_EQ(location.getFreeSpace(), 1000u);
    // A failed read does not reach the caller; the last figure, 1000, is given again.
    volumes.failFreeSpace = true;
    EXPECT_EQ(location.getFreeSpace(), 1000u);
}

TEST_F(FileSystemLocationFolderTest, NameAndModeAreWrittenThroughOrNotChangedAtAll) {
    created();
    location.setName("Renamed");
    EXPECT_EQ(fileAt(location.getRootDir()).name, "Renamed");
    EXPECT_TRUE(location.setFullSyncMode(true));
    EXPECT_TRUE(fileAt(location.getRootDir()).fullSync);
    // The result tells whether the mode changed, so setting the same mode twice gives true and
    // then false.
    EXPECT_FALSE(location.setFullSyncMode(true));

    // From here on saving fails. Each setter must throw and leave the value in memory equal to the
    // one on disk, so the name stays Renamed and the mode stays true.
    fs::create_directories(temp.path() / "usb1/backups/alice/settings.xml.tmp");
    EXPECT_THROW(location.setName("Lost"), FileException);
    EXPECT_EQ(location.getData().name, "Renamed");
    EXPECT_THROW(location.setFullSyncMode(false), FileException);
    EXPECT_TRUE(location.getData().fullSync);
}

TEST_F(FileSystemLocationFolderTest, FindingTheFolderWhereTheUserPoints) {
    created();
    const FilePath original = location.getRootDir();
    // One copy lies in the product folder of a drive, the other one level below a folder that is
    // no drive, so the two searches differ only in what the user points at.
    fs::create_directories(temp.path() / "usb2/Corvane");
    fs::copy(temp.path() / "usb1/backups/alice", temp.path() / "usb2/Corvane/alice",
             fs::copy_options::recursive);
    fs::create_directories(temp.path() / "plain");
    fs::copy(temp.path() / "usb1/backups/alice", temp.path() / "plain/alice", fs::copy_options::recursive);

    EXPECT_FALSE(location.findLocation(at("plain"))); // not a drive: only that folder
    EXPECT_EQ(location.getRootDir(), original);
    EXPECT_TRUE(location.findLocation(at("usb2"))); // a drive: its product folder too
    EXPECT_EQ(location.getRootDir(), at("usb2/Corvane/alice"));
    EXPECT_EQ(location.getData().subPartOfRoot, FilePath("Corvane/alice"));
    EXPECT_EQ(fileAt(at("usb2/Corvane/alice")).rootDir, at("usb2/Corvane/alice"));
    // Pointing at the location's own folder works without a drive.
    EXPECT_TRUE(location.findLocation(at("plain/alice")));
    EXPECT_EQ(location.getRootDir(), at("plain/alice"));
}

// The backup work reads the root and the record while the user (or a connect on the ping thread)
// moves the location to another folder.
TEST_F(FileSystemLocationFolderTest, TheRootIsReadSafelyWhileAnotherThreadMovesIt) {
    created();
    // Both folders hold the same location and stay in place throughout, so each move can succeed
    // and a reader may see either root.
    const FilePath first = location.getRootDir();
    fs::create_directories(temp.path() / "usb2");
    fs::copy(temp.path() / "usb1/backups/alice", temp.path() / "usb2/alice", fs::copy_options::recursive);
    const FilePath second = at("usb2/alice");
    std::atomic<bool> done{false};
    std::atomic<int> strange{0};
    std::thread reader([&] {
        while (!done.load()) {
            // A path read halfway through a move would equal neither root. The mismatch is counted
            // here and checked on the main thread after the join.
            const FilePath root = location.getRootDir();
            if (root != first && root != second)
                ++strange;
            if (location.getData().name != "My disk")
                ++strange;
        }
    });
    // Even moves go to the second folder and odd ones to the first; the last is move 39, so the
    // location ends in the first.
    for (int move = 0; move < 40; ++move)
        EXPECT_TRUE(location.findLocation(move % 2 ? first : second));
    // Must come before the join, as the reader loops until it sees the flag.
    done = true;
    reader.join();
    EXPECT_EQ(strange.load(), 0);
    EXPECT_EQ(location.getRootDir(), first);
    EXPECT_EQ(fileAt(first).rootDir, first);
}

TEST_F(FileSystemLocationFolderTest, DeletingTheStorageLeavesFoldersThatStillHoldFiles) {
    created();
    // One subfolder holds a file and the other is empty, so the deletion has to tell them apart.
    temp.write("usb1/backups/alice/AB/1_2_3", "chunk");
    fs::create_directories(temp.path() / "usb1/backups/alice/CD");
    location.deleteStorage();
    EXPECT_FALSE(fs::exists(temp.path() / "usb1/backups/alice/index.db"));
    EXPECT_FALSE(fs::exists(temp.path() / "usb1/backups/alice/settings.xml"));
    EXPECT_TRUE(fs::exists(temp.path() / "usb1/backups/alice/AB/1_2_3"));

    // The second call starts with the index and the data file already gone, and must still finish
    // by removing the root folder.
    fs::remove_all(temp.path() / "usb1/backups/alice/AB");
    location.deleteStorage();
    EXPECT_FALSE(fs::exists(temp.path() / "usb1/backups/alice"));
}

} // namespace
} // namespace Velmora

namespace Velmora {
namespace {

// Asks the real platform and not the fake, so the checks stay with what holds on whatever volume
// the temporary folder lies.
TEST(PlatformVolumeInfoTest, AnswersForARealFolder) {
    Testing::TempDir temp;
    const FilePath folder = Testing::toFilePath(temp.path());
    PlatformVolumeInfo& volumes = *PlatformVolumeInfo::get();
    EXPECT_GT(volumes.getFreeDiskSpace(folder), 0u);
    EXPECT_TRUE(volumes.isDriveRoot(FilePath("/")));
    EXPECT_FALSE(volumes.isDriveRoot(folder / L"below"));
    const FilePath within = volumes.getPathWithinVolume(folder / L"below");
    EXPECT_NE(within, FilePath());
    EXPECT_NE(within.front(), L'/');
    // Only the last five characters, the length of "below", are compared, because the part before
    // them depends on where the volume is mounted.
    EXPECT_EQ(within.substr(within.size() - 5), L"below");
}

} // namespace
} // namespace Velmora
