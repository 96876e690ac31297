// The data file "settings.xml" of a disk location and the folder checks built on it.

#include "locations/FileSystemLocation.h"
#include "locations/FileSystemLocationData.h"
#include "locations/LocationTestSupport.h"
#include "platform/Exceptions.h"
#include "platform/Settings.h"
#include "runtime/SettingsLoader.h"
#include "runtime/XmlReader.h"
#include "support/ExpectException.h"
#include "support/WatchedFilesDatabase.h"

#include <filesystem>
#include <gtest/gtest.h>

namespace Velmora {
namespace {

using Testing::messageOf;
using Testing::messageOfThrown;
using Testing::toFilePath;
namespace fs = std::filesystem;

// Exercises saving, loading and parsing of a disk location's settings file, then the checks and
// drive scans that decide whose location a folder holds. The tests work on real files in a
// temporary folder: sample() supplies a filled record, and makeLocation() turns it into a folder
// with both a settings file and an index file. The later tests run the folder checks and scans on
// such folders, varying owner, identifier and place.
class LocationDataFileTest : public ::testing::Test {
protected:
    void SetUp() override { Settings::setDefaultSettings(); }

    // The values are picked to strain the format: the name holds characters XML must escape, and
    // the free space is beyond 32 bits. One flag is true and the other false, so a mix-up between
    // them would show.
    static FileSystemLocationData sample(const FilePath& root) {
        FileSystemLocationData data;
        data.name = "Disk <\"one\"> & two";
        data.locationID = UniqueID("!fs_alice_3_1262700189_42");
        data.userID = UniqueID("alice");
        data.isRemovableDrive = true;
        data.lastFreeSpace = 123456789012LL;
        data.fullSync = false;
        // With root /media/usb/backups/alice, the second argument yields the subPartOfRoot
        // "backups/alice", without a leading slash, as the first test expects.
        data.setRootDir(root, FilePath("/backups/alice"));
        return data;
    }
    // A folder holding a location of the given owner, as a real one would.
    FilePath makeLocation(const std::string& relative, const std::string& owner, const std::string& id) {
        // The local variable hides the member of the same name, so the member has to be reached
        // through this->.
        const fs::path folder = this->folder.path() / relative;
        fs::create_directories(folder);
        // An empty index file is enough here, since the checks below pass with it; without one
        // they fail with "DB file doesn't exist".
        this->folder.write(relative + "/index.db", "");
        FileSystemLocationData data = sample(toFilePath(folder));
        data.userID = UniqueID(owner);
        data.locationID = UniqueID(id);
        // Saved only after owner and identifier are replaced, because the checks read both from
        // this file.
        data.saveToFile(getDataFilePath(toFilePath(folder)));
        return toFilePath(folder);
    }
    FilePath dataFile() const { return getDataFilePath(toFilePath(folder.path())); }

    Testing::UniqueStrings uniqueStrings;
    Testing::TempDir folder;
};

TEST_F(LocationDataFileTest, TheFileHoldsTheEightAttributesInTheirOrder) {
    sample(FilePath("/media/usb/backups/alice")).saveToFile(dataFile());
    // The whole text is compared, so attribute order, escaping, booleans written as 1 or 0 and the
    // final newline are all fixed.
    EXPECT_EQ(
        Testing::TempDir::read(folder.path() / "settings.xml"),
        "<FileSystemLocation name=\"Disk &lt;&quot;one&quot;&gt; &amp; two\" "
        "locationID=\"!fs_alice_3_1262700189_42\" rootDir=\"/media/usb/backups/alice\" userID=\"alice\" "
        "isRemovableDrive=\"1\" subPartOfRoot=\"backups/alice\" lastFreeSpace=\"123456789012\" "
        "fullSync=\"0\"></FileSystemLocation>\n");
    // A successful save must leave no temporary file beside the settings file.
    EXPECT_FALSE(fs::exists(folder.path() / "settings.xml.tmp"));
}

TEST_F(LocationDataFileTest, ReadsBackWhatItWrote) {
    const FileSystemLocationData written = sample(FilePath("/media/usb/x"));
    written.saveToFile(dataFile());
    FileSystemLocationData read;
    read.loadFromFile(dataFile());
    EXPECT_EQ(read.name, written.name);
    EXPECT_EQ(read.locationID, written.locationID);
    EXPECT_EQ(read.userID, written.userID);
    EXPECT_EQ(read.isRemovableDrive, written.isRemovableDrive);
    EXPECT_EQ(read.lastFreeSpace, written.lastFreeSpace);
    EXPECT_EQ(read.fullSync, written.fullSync);
    EXPECT_EQ(read.subPartOfRoot, written.subPartOfRoot);
    EXPECT_EQ(read.rootDir, written.rootDir);
}

TEST_F(LocationDataFileTest, AttributeTexts) {
    const std::string head =
        "<FileSystemLocation name=\"n\" locationID=\"!fs_a_1\" rootDir=\"/r\" userID=\"a\" ";
    // A failure of "*" accepts any non-empty message, for cases where the wording doesn't matter.
    struct Case {
        std::string text;
        std::string failure; // "" when it loads
        // Compared only for rows that load; in failing rows the value is a filler. The first row
        // shows that the text "true" loads without error yet reads as false, while "1" reads as
        // true.
        bool removable;
    } cases[] = {
        {head + "isRemovableDrive=\"true\" subPartOfRoot=\"\" lastFreeSpace=\"5\" fullSync=\"1\"/>", "",
         false},
        {head + "isRemovableDrive=\"1\" subPartOfRoot=\"\" lastFreeSpace=\"5\" fullSync=\"1\"/>", "", true},
        {head + "isRemovableDrive=\"1\" subPartOfRoot=\"\" lastFreeSpace=\"5\"/>",
         "Attribute fullSync not found in XML element", false},
        {"<FileSystemLocation name=\"n\" locationID=\"fs a\" rootDir=\"/r\" userID=\"a\" "
         "isRemovableDrive=\"1\" "
         "subPartOfRoot=\"\" lastFreeSpace=\"5\" fullSync=\"1\"/>",
         "*", false},
        {"<Other/>", "Couldn't find XML element FileSystemLocation", false},
    };
    for (const Case& c : cases) {
        XmlReader reader(c.text);
        FileSystemLocationData data;
        const std::string failure = messageOf([&] { data.deSerialise(&reader); });
        if (c.failure == "*")
            EXPECT_FALSE(failure.empty()) << c.text;
        else
            EXPECT_EQ(failure, c.failure) << c.text;
        if (c.failure.empty()) {
            EXPECT_EQ(data.isRemovableDrive, c.removable) << c.text;
        }
    }
}

// The first save has nothing to keep; the second leaves the earlier content as settings.xml.bak. A
// successful fallback therefore gives the first name, not "renamed".
TEST_F(LocationDataFileTest, ATornFileFallsBackToThePreviousCopy) {
    FileSystemLocationData first = sample(FilePath("/media/a"));
    first.saveToFile(dataFile());
    FileSystemLocationData second = first;
    second.name = "renamed";
    second.saveToFile(dataFile());
    EXPECT_TRUE(fs::exists(folder.path() / "settings.xml.bak"));

    // Torn mid-write by a pulled disk.
    const std::string whole = Testing::TempDir::read(folder.path() / "settings.xml");
    // Keeping only the first half drops the closing tag, so the main file can't be parsed and the
    // load must turn to the backup.
    folder.write("settings.xml", whole.substr(0, whole.size() / 2));
    FileSystemLocationData read;
    read.loadFromFile(dataFile());
    EXPECT_EQ(read.name, first.name);

    // With no good copy left, the main file's failure is reported.
    folder.write("settings.xml.bak", "garbage");
    // A fresh object shows that a failed load leaves the name empty rather than partly filled.
    FileSystemLocationData none;
    EXPECT_FALSE(messageOf([&] { none.loadFromFile(dataFile()); }).empty());
    EXPECT_TRUE(none.name.empty());
}

TEST_F(LocationDataFileTest, AFileThatCannotBeWrittenIsAFileException) {
    // The parent folder is never created, so the file can't be opened for writing.
    const FilePath unwritable = toFilePath(folder.path() / "missing-folder" / "settings.xml");
    const std::string message =
        messageOfThrown<FileException>([&] { sample(FilePath("/r")).saveToFile(unwritable); });
    // Searching backwards from position 0 matches only at the start, so this is a prefix test; the
    // cause after the colon is left open.
    EXPECT_EQ(message.rfind("Failed to serialise FSL data to file " + unwritable.toUTF8() + ": ", 0), 0u)
        << message;
}

TEST_F(LocationDataFileTest, LocationIdentifiers) {
    const std::string fsID = makeLocationID(1, "alice");
    EXPECT_EQ(fsID.rfind("!fs_alice_", 0), 0u) << fsID;
    EXPECT_EQ(makeLocationID(3, "bob").rfind("!export_bob_", 0), 0u);
    EXPECT_EQ(makeLocationID(4, "bob").rfind("!import_bob_", 0), 0u);
    // Two calls with the same type and user must still give different identifiers.
    EXPECT_NE(makeLocationID(1, "alice"), fsID);
    // Types 1, 3 and 4 each have a prefix; 2 is refused with an exception.
    EXPECT_EQ(messageOfThrown<InvalidArgException>([] { makeLocationID(2, "alice"); }),
              "Not valid type for FSL: 2");
}

TEST_F(LocationDataFileTest, FolderChecks) {
    const FilePath mine = makeLocation("mine", "alice", "!fs_alice_1");
    const std::string mineText = mine.toUTF8();
    fs::create_directories(folder.path() / "settingsOnly");
    // A valid settings file without an index file, so that only the missing index can make the
    // check fail.
    folder.write("settingsOnly/settings.xml", Testing::TempDir::read(fs::path(mineText) / "settings.xml"));
    folder.write("indexOnly/index.db", "");

    // An empty expected identifier or user accepts whatever the folder holds. Here "*" stands for
    // a parse failure, of which only the start is compared.
    struct Case {
        FilePath root;
        std::string expectedID;
        std::string expectedUser;
        bool result;
        std::string error;
    } cases[] = {
        {mine, "!fs_alice_1", "alice", true, ""},
        {mine, "", "", true, ""},
        {mine, "!fs_alice_2", "", false,
         "File location at " + mineText + " has different matching ID. Expected !fs_alice_2 got !fs_alice_1"},
        {mine, "", "bob", false,
         "File location at " + mineText + " had wrong userID. Expected: bob got alice"},
        {toFilePath(folder.path() / "settingsOnly"), "", "", false, "DB file doesn't exist"},
        {toFilePath(folder.path() / "indexOnly"), "", "", false, "*"},
    };
    for (Case& c : cases) {
        // Copies, because the call uses them both ways: they carry the expected values in and the
        // found ones out. The second row passes two empty strings and gets back "!fs_alice_1" and
        // "alice".
        std::string id = c.expectedID, user = c.expectedUser, error;
        EXPECT_EQ(loadDataFileFromLocation(c.root, &id, &user, &error), c.result) << c.root.toUTF8();
        if (c.error == "*")
            EXPECT_EQ(error.rfind("Failed to parse XML file: ", 0), 0u) << error;
        else
            EXPECT_EQ(error, c.error);
        // The returned values are checked only on success; nothing is laid down about them after a
        // failure.
        if (c.result) {
            EXPECT_EQ(id, "!fs_alice_1");
            EXPECT_EQ(user, "alice");
        }
    }

    std::string owner, id;
    // The answer is false because alice owns the folder, yet owner and id are still filled in.
    EXPECT_FALSE(isExistingLocationBelongingToOther(mine, "alice", &owner, &id));
    EXPECT_EQ(owner, "alice");
    EXPECT_EQ(id, "!fs_alice_1");
    EXPECT_TRUE(isExistingLocationBelongingToCurrent(mine, "alice", &id));
    EXPECT_TRUE(isExistingLocationBelongingToOther(mine, "bob", &owner, &id));
}

TEST_F(LocationDataFileTest, DriveScansLookInTheProductFolder) {
    // Run before any location exists: a drive without the product folder gives an empty result,
    // not an error.
    EXPECT_TRUE(findExistingLocations(toFilePath(folder.path()), true, "alice").empty());
    const FilePath a = makeLocation("Corvane/alice", "alice", "!fs_alice_1");
    const FilePath b = makeLocation("Corvane/bob", "bob", "!fs_bob_1");
    // Owned by alice too, but outside the Corvane folder, so neither scan may return it.
    makeLocation("elsewhere/alice", "alice", "!fs_alice_2");
    // A subfolder without location files must be passed over without failing the scan.
    fs::create_directories(folder.path() / "Corvane" / "empty");

    // The flag picks the side: true returns the given user's own locations, false those of others.
    // Each result maps a folder to its owner.
    EXPECT_EQ(findExistingLocations(toFilePath(folder.path()), true, "alice"),
              (std::map<FilePath, std::string>{{a, "alice"}}));
    EXPECT_EQ(findExistingLocations(toFilePath(folder.path()), false, "alice"),
              (std::map<FilePath, std::string>{{b, "bob"}}));
}

// The scans of a removable drive and of the imports ask for the loaded user.
TEST_F(LocationDataFileTest, TheLoadedUsersScansTellItsLocationsFromOthers) {
    const FilePath drive = toFilePath(folder.path());
    const FilePath mine = makeLocation("Corvane/me", "me", "!fs_me_1");
    const FilePath other = makeLocation("Corvane/bob", "bob", "!fs_bob_1");
    // Must come before the user is installed, since it checks the error raised when there is none.
    EXPECT_EQ(messageOfThrown<Exception>([&] { FileSystemLocation::findMyExistingLocationsInDir(drive); }),
              "No user is loaded");

    Testing::TestLocalUser user;
    setLocalUser(&user);
    EXPECT_EQ(FileSystemLocation::findMyExistingLocationsInDir(drive),
              (std::map<FilePath, std::string>{{mine, "me"}}));
    // The same drive gives the complementary answer: the loaded user's own folder is left out and
    // only bob's remains.
    EXPECT_EQ(FileSystemLocation::findExistingLocationsInDir(drive),
              (std::map<FilePath, std::string>{{other, "bob"}}));
    // The user is a local object, so it is unregistered before it goes out of scope; otherwise
    // later tests would find a dangling pointer.
    setLocalUser(nullptr);
}

} // namespace
} // namespace Velmora
