// Examining the folder or drive that the user chose for a new disk location.

#include "locations/AddFileSystemLocation.h"

#include "locations/FileSystemLocationData.h"
#include "locations/LocationTestSupport.h"
#include "platform/Exceptions.h"
#include "platform/Settings.h"
#include "runtime/SettingsLoader.h"
#include "support/ExpectException.h"

#include <filesystem>
#include <gtest/gtest.h>

namespace Velmora {
namespace {

using Testing::messageOfThrown;
using Testing::toFilePath;
namespace fs = std::filesystem;

// Runs prepare() of one adder, made for the owner alice, on folders in a temporary directory, and
// compares the result it returns with the state it keeps. The fixture puts content on the disk
// first; makeLocation turns a folder into a location by adding an index.db and a data file that
// names the owner. The adder remembers its last prepare(), so each call replaces the outcome
// before it, and getChosenPath() and checkPrepareSucceeded() answer for that last call.
class AddFileSystemLocationTest : public ::testing::Test {
protected:
    void SetUp() override { Settings::setDefaultSettings(); }

    // A folder holding a location of the owner.
    void makeLocation(const std::string& relative, const std::string& owner) {
        // The write also makes the folder itself, so the data file saved below has somewhere to
        // go.
        folder.write(relative + "/index.db", "");
        FileSystemLocationData data;
        data.name = "n";
        data.userID = UniqueID(owner);
        data.locationID = UniqueID("!fs_" + owner + "_1");
        data.setRootDir(toFilePath(folder.path() / relative), FilePath());
        data.saveToFile(getDataFilePath(toFilePath(folder.path() / relative)));
    }
    FilePath at(const std::string& relative) const { return toFilePath(folder.path() / relative); }

    Testing::TempDir folder;
    AddFileSystemLocationMine adder{"alice"};
};

// A location counts as existing only for its own owner: mine gives LOCATION_EXISTS to alice, while
// bobs, built the same way for bob, is just a folder that is not empty.
TEST_F(AddFileSystemLocationTest, PrepareResults) {
    folder.write("hidden/.profile", "x");
    makeLocation("mine", "alice");
    makeLocation("bobs", "bob");
    folder.write("aFile", "not a folder");
    fs::create_directories(folder.path() / "empty");

    struct Case {
        std::string path;
        AddFileSystemLocationBase::PrepareResult result;
    } cases[] = {
        {"empty", AddFileSystemLocationBase::OK},
        {"empty/", AddFileSystemLocationBase::OK},
        {"new/deeper/still", AddFileSystemLocationBase::OK},
        {"hidden", AddFileSystemLocationBase::NOT_EMPTY},
        {"bobs", AddFileSystemLocationBase::NOT_EMPTY},
        {"mine", AddFileSystemLocationBase::LOCATION_EXISTS},
        {"mine/", AddFileSystemLocationBase::LOCATION_EXISTS},
        {"aFile/below", AddFileSystemLocationBase::CANT_WRITE_HERE},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(adder.prepare(at(c.path), false), c.result) << c.path;
        EXPECT_EQ(adder.getPrepareResult(), c.result) << c.path;
        EXPECT_EQ(adder.isExistingFound(), c.result == AddFileSystemLocationBase::LOCATION_EXISTS) << c.path;
        // The trial file must be gone whatever the result was.
        EXPECT_FALSE(fs::exists(folder.path() / c.path / "__CVtemp.tmp")) << c.path;
    }
    // The write test removed the folder it made, not the ancestors it made on the way.
    EXPECT_FALSE(fs::exists(folder.path() / "new/deeper/still"));
    EXPECT_TRUE(fs::is_directory(folder.path() / "new/deeper"));
    // The last row failed, yet its path is still the one kept.
    EXPECT_EQ(adder.getChosenPath(), at("aFile/below"));
}

// Goes through the three states in order: no prepare, a failed one whose result is named in the
// message, and a good one that replaces the failure.
TEST_F(AddFileSystemLocationTest, CreatingNeedsASuccessfulPrepare) {
    EXPECT_EQ(messageOfThrown<InvalidArgException>([&] { adder.checkPrepareSucceeded(); }),
              "prepare() never called");
    folder.write("aFile", "x");
    adder.prepare(at("aFile/below"), false);
    EXPECT_EQ(messageOfThrown<InvalidArgException>([&] { adder.checkPrepareSucceeded(); }),
              "prepare failed and was set to CANT_WRITE_HERE");
    fs::create_directories(folder.path() / "fine");
    adder.prepare(at("fine"), false);
    EXPECT_NO_THROW(adder.checkPrepareSucceeded());
}

TEST_F(AddFileSystemLocationTest, DriveModeUsesTheOwnersFolderOfTheProductFolder) {
    EXPECT_EQ(AddFileSystemLocationBase::chooseDrivePathRoot(FilePath("/media/usb"), "alice"),
              FilePath("/media/usb/Corvane/alice"));
    EXPECT_EQ(adder.prepare(toFilePath(folder.path()), true), AddFileSystemLocationBase::OK);
    EXPECT_EQ(adder.getChosenPath(), at("Corvane/alice"));
    EXPECT_TRUE(adder.isDriveMode());

    // The drive's root now holds Corvane, but the result is not NOT_EMPTY, because drive mode
    // examines the owner's folder below the root.
    makeLocation("Corvane/alice", "alice");
    EXPECT_EQ(adder.prepare(FilePath(folder.str() + "/"), true), AddFileSystemLocationBase::LOCATION_EXISTS);
    EXPECT_EQ(adder.getChosenPath(), at("Corvane/alice"));
}

} // namespace
} // namespace Velmora
