// Adding a disk location from the wizard: the location that prepare settled on is made, or the
// one already there reloaded, and handed to the user's location collection.

#include "LocationTestSupport.h"
#include "locations/AddFileSystemLocation.h"
#include "locations/BackupLocationCollection.h"
#include "locations/FileSystemLocation.h"
#include "platform/Exceptions.h"
#include "runtime/SettingsLoader.h"
#include "support/ExpectException.h"

#include <filesystem>
#include <gtest/gtest.h>

namespace Velmora {
namespace {

using Testing::messageOfThrown;
using Testing::toFilePath;
namespace fs = std::filesystem;

class AddFileSystemLocationCreateTest : public ::testing::Test {
protected:
    void SetUp() override {
        Settings::setDefaultSettings();
        volumes.mountPoints = {at("usb1")};
    }
    FilePath at(const std::string& relative) {
        fs::create_directories(temp.path() / relative);
        return toFilePath(temp.path() / relative);
    }
    std::vector<BackupLocation*> locations() {
        std::vector<BackupLocation*> out;
        collection.getBackupLocations(out);
        return out;
    }

    Testing::UniqueStrings uniqueStrings;
    Testing::TempDir temp;
    Testing::FakeVolumes volumes;
    Testing::FakeDrives drives;
    BackupLocationCollection collection{BackupLocationCollection::Services{}};
    FileSystemLocationSources sources{&volumes, &drives};
};

TEST_F(AddFileSystemLocationCreateTest, ANewLocationIsMadeAndAddedAndTheSameFolderAgainIsReloadedAndRefused) {
    AddFileSystemLocation wizard("me", collection, sources);
    EXPECT_EQ(messageOfThrown<InvalidArgException>([&] { wizard.create("x", false); }),
              "prepare() never called");

    ASSERT_EQ(wizard.prepare(at("usb1"), true), AddFileSystemLocationBase::OK);
    ASSERT_TRUE(wizard.create("Holiday disk", true));
    ASSERT_EQ(locations().size(), 1u);
    auto* made = dynamic_cast<FileSystemLocation*>(locations()[0]);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->getName(), "Holiday disk");
    EXPECT_TRUE(made->isFullSyncMode());
    EXPECT_TRUE(made->removableDriveMode());
    EXPECT_EQ(made->getRootDir(), at("usb1") / L"Corvane" / L"me");
    EXPECT_TRUE(made->isInSync());

    // The same folder again holds that location: it is reloaded with its own name, and the
    // collection, which already has its identifier, refuses it.
    AddFileSystemLocation again("me", collection, sources);
    ASSERT_EQ(again.prepare(at("usb1/Corvane/me"), false), AddFileSystemLocationBase::LOCATION_EXISTS);
    EXPECT_FALSE(again.create("Other name", false));
    EXPECT_EQ(locations().size(), 1u);
    EXPECT_EQ(made->getName(), "Holiday disk");
}

TEST_F(AddFileSystemLocationCreateTest, AnExistingLocationNotInTheCollectionIsReloadedWithItsStoredName) {
    {
        std::unique_ptr<FileSystemLocation> earlier = FileSystemLocation::createNewInstance(
            1, "me", at("disk/backups"), "Kept name", false, false, sources);
    }
    AddFileSystemLocation wizard("me", collection, sources);
    ASSERT_EQ(wizard.prepare(at("disk/backups"), false), AddFileSystemLocationBase::LOCATION_EXISTS);
    ASSERT_TRUE(wizard.create("Ignored", true));
    ASSERT_EQ(locations().size(), 1u);
    EXPECT_EQ(locations()[0]->getName(), "Kept name");
    EXPECT_FALSE(locations()[0]->isFullSyncMode());
    EXPECT_FALSE(locations()[0]->isInSync()); // its records are untrusted until listed
}

TEST_F(AddFileSystemLocationCreateTest, AFolderThatCannotBeWrittenIsRefusedAtCreate) {
    // A file used as a parent folder: nothing can be made below it, even by root.
    temp.write("blocker", "x");
    AddFileSystemLocation wizard("me", collection, sources);
    ASSERT_EQ(wizard.prepare(toFilePath(temp.path() / "blocker" / "loc"), false),
              AddFileSystemLocationBase::CANT_WRITE_HERE);
    EXPECT_EQ(messageOfThrown<InvalidArgException>([&] { wizard.create("x", false); }),
              "prepare failed and was set to CANT_WRITE_HERE");
    EXPECT_TRUE(locations().empty());
}

} // namespace
} // namespace Velmora
