/*
 * Checks how a data file is saved and loaded together with its backup copy. A save puts the new
 * document in place and keeps the previous one as the backup; a load takes the main file if it is
 * usable and otherwise turns to the backup. The load also fills in a gate, which tells whether
 * saving is allowed and whether unreadable copies must first be moved aside. The tests build real
 * files in a temporary folder and compare the texts on disk with what is loaded.
 */
#include "streams/SafeXmlFile.h"

#include "backup/MiscSettings.h"
#include "platform/Exceptions.h"
#include "root/DataFileDocument.h"
#include "runtime/SerialisableCollections.h"
#include "support/ExpectException.h"
#include "support/TempDir.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <sys/stat.h>

namespace Velmora {
namespace {

namespace fs = std::filesystem;
using Testing::TempDir;
using Element = MapS<std::wstring, std::wstring>;

// A data file's five parts as small real collections under the parts' element names.
struct Parts {
    Element backupManager{"BackupLocationCollection"};
    Element fileWatcher{"FileWatcher"};
    Element archiver{"FileArchiver"};
    Element workManager{"WorkManager"};
    MiscSettings miscSettings;
    // The document works on the members above through their addresses, so they are declared before
    // it, and the Parts object has to live as long as its document is used.
    DataFileDocument document{{&backupManager, &fileWatcher, &archiver, &workManager, &miscSettings}};

    // An empty mark sets nothing, which gives the blank parts that a load fills in.
    explicit Parts(const std::wstring& mark = L"") {
        if (!mark.empty()) {
            backupManager.set(L"location", mark);
            workManager.set(L"lastStart", mark);
            miscSettings.setSetting(L"window", mark);
        }
    }
    std::wstring location() const {
        std::wstring value;
        backupManager.get(L"location", value);
        return value;
    }
};

// Gives the text of a real save, made in a folder of its own so that the files of the calling test
// are not touched.
std::string documentText(const std::wstring& mark) {
    TempDir dir;
    const FilePath file(dir.str() + "/d.xml");
    Parts parts(mark);
    writeXmlFileSafely(parts.document, file);
    return TempDir::read(dir.path() / "d.xml");
}

class SafeXmlFileTest : public ::testing::Test {
protected:
    TempDir dir;
    // Built from dir, which therefore has to be declared first.
    FilePath target{dir.str() + "/Data.xml"};
    fs::path p() const { return dir.path() / "Data.xml"; }
    fs::path bak() const { return dir.path() / "Data.xml.bak"; }
};

TEST_F(SafeXmlFileTest, FirstSaveCopiesToTheBackupAndTheSecondKeepsThePrevious) {
    Parts first(L"one");
    writeXmlFileSafely(first.document, target);
    ASSERT_TRUE(fs::exists(p()));
    // With no earlier document to keep, the first save leaves the same text in both files.
    EXPECT_EQ(TempDir::read(p()), TempDir::read(bak()));
    EXPECT_NE(TempDir::read(p()).find("<VelmoraDataFile version=\"2.0.0.2\">"), std::string::npos);
    EXPECT_FALSE(fs::exists(dir.path() / "Data.xml.tmp"));
    struct stat info {};
    ASSERT_EQ(::stat(p().c_str(), &info), 0);
    // Only the owner may read or write the file.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // Taken before the second save, which moves this text on to the backup.
    const std::string firstText = TempDir::read(p());
    Parts second(L"two");
    writeXmlFileSafely(second.document, target);
    EXPECT_EQ(TempDir::read(bak()), firstText);
    Parts loaded;
    XmlFileGate gate;
    EXPECT_TRUE(loadXmlFile(loaded.document, target, gate, "data"));
    EXPECT_EQ(loaded.location(), L"two");
    EXPECT_EQ(loaded.miscSettings.getSetting(L"window"), L"two");
}

// What is on disk before a load, and what the load gives.
struct LoadCase {
    const char* name;
    // No value means that the file does not exist, while an empty string means a file of zero
    // bytes; the load treats the two differently.
    std::optional<std::string> main;
    std::optional<std::string> backup;
    bool result;
    std::wstring location; // what the loaded backup manager part holds
    // Expected where there is a file with content but no copy can be used. With both files missing
    // there is nothing to preserve, and with one good copy the load succeeds, so both of those
    // rows have false.
    bool setAside;
};

TEST_F(SafeXmlFileTest, LoadFallsBackToTheBackupCopy) {
    const std::string one = documentText(L"one"), two = documentText(L"two");
    auto replaceVersion = [](std::string text, const std::string& version) {
        text.replace(text.find("2.0.0.2"), 7, version);
        return text;
    };
    // Cuts from the start of the work manager element up to the closing root tag, which takes out
    // the settings after it as well. The rest is a well-formed document with only the first three
    // parts.
    std::string noTail = one;
    noTail.erase(noTail.find("<WorkManager"),
                 noTail.find("</VelmoraDataFile>") - noTail.find("<WorkManager"));
    const std::string otherRoot = "<SomethingElse version=\"2.0.0.2\"></SomethingElse>\n";
    const LoadCase cases[] = {
        {"both copies good", two, one, true, L"two", false},
        {"main missing", std::nullopt, one, true, L"one", false},
        {"both missing", std::nullopt, std::nullopt, false, L"", false},
        {"zero-byte main, good backup", std::string(), one, true, L"one", false},
        {"main of another root element", otherRoot, one, true, L"one", false},
        {"both of another root element", otherRoot, otherRoot, false, L"", true},
        {"main of version 1.1, backup too", replaceVersion(two, "1.1"), replaceVersion(one, "1.1"), false,
         L"", true},
        {"newer version is read", replaceVersion(two, "9.0.0.0"), one, true, L"two", false},
        {"no work manager and settings", noTail, std::nullopt, true, L"one", false},
        {"no backup manager part", "<VelmoraDataFile><FileWatcher></FileWatcher></VelmoraDataFile>\n",
         std::nullopt, false, L"", true},
    };
    for (const LoadCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The files of the previous row have to go, as a row may expect one to be missing.
        // Removing a file that does not exist is not an error.
        fs::remove(p());
        fs::remove(bak());
        if (c.main)
            dir.write("Data.xml", *c.main);
        if (c.backup)
            dir.write("Data.xml.bak", *c.backup);
        Parts loaded;
        // Set before the load to show that a part absent from the file keeps the value it had.
        loaded.miscSettings.setSetting(L"window", L"default");
        XmlFileGate gate;
        EXPECT_EQ(loadXmlFile(loaded.document, target, gate, "data"), c.result);
        // Also holds in the rows where the load returns false: a missing or unusable document
        // still lets the program save a new one.
        EXPECT_TRUE(gate.markedSafe);
        EXPECT_EQ(gate.setAsideBeforeSave, c.setAside);
        if (c.result) {
            EXPECT_EQ(loaded.location(), c.location);
        }
        // Picks the row whose main file has no settings element; a row without a main file never
        // compares equal to a string.
        if (c.main == noTail) {
            EXPECT_EQ(loaded.miscSettings.getSetting(L"window"), L"default");
        }
    }
}

// Two files of zero bytes are not treated like two missing ones: the load throws instead of
// returning false, and the gate is not marked safe.
TEST_F(SafeXmlFileTest, BothCopiesEmptyIsAnErrorAndKeepsTheGateShut) {
    dir.write("Data.xml", "");
    dir.write("Data.xml.bak", "");
    Parts loaded;
    XmlFileGate gate;
    EXPECT_THROW(loadXmlFile(loaded.document, target, gate, "data"), Exception);
    EXPECT_FALSE(gate.markedSafe);
}

TEST_F(SafeXmlFileTest, UnreadableCopiesAreSetAsideNotOverwritten) {
    const std::string garbage = "<Garbage></Garbage>\n";
    dir.write("Data.xml", garbage);
    // The backup gets a different text, so that the checks below can tell which copy ended up
    // under which name.
    dir.write("Data.xml.bak", garbage + "old");
    Parts loaded;
    XmlFileGate gate;
    ASSERT_FALSE(loadXmlFile(loaded.document, target, gate, "data"));
    ASSERT_TRUE(gate.setAsideBeforeSave);

    Parts fresh(L"new");
    // This has to come before the first save, which would otherwise replace the unreadable files.
    // The second save shows that the copies set aside also survive the normal change of backup.
    setAsideUnreadableCopies(target, gate);
    writeXmlFileSafely(fresh.document, target);
    writeXmlFileSafely(fresh.document, target);
    EXPECT_FALSE(gate.setAsideBeforeSave);
    int mainAside = 0, backupAside = 0;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
        const std::string name = entry.path().filename().string();
        // The name goes on after this prefix with a part that the test leaves open, so only the
        // beginning is compared. The names of the backup's copies have ".bak" at that place and
        // cannot match here.
        if (name.rfind("Data.xml.unreadable-", 0) == 0) {
            ++mainAside;
            EXPECT_EQ(TempDir::read(entry.path()), garbage);
        } else if (name.rfind("Data.xml.bak.unreadable-", 0) == 0) {
            ++backupAside;
            EXPECT_EQ(TempDir::read(entry.path()), garbage + "old");
        }
    }
    // Exactly one of each: neither of the two saves set anything aside again.
    EXPECT_EQ(mainAside, 1);
    EXPECT_EQ(backupAside, 1);
}

TEST_F(SafeXmlFileTest, ATemporaryFileThatCannotBeMadeLeavesTheFileUntouched) {
    Parts first(L"one");
    writeXmlFileSafely(first.document, target);
    const std::string before = TempDir::read(p());
    // A folder in the way of the ".tmp" fails the open for root too.
    fs::create_directory(dir.path() / "Data.xml.tmp");
    Parts second(L"two");
    const std::string message =
        Testing::messageOfThrown<FileException>([&] { writeXmlFileSafely(second.document, target); });
    EXPECT_EQ(message.rfind("Couldn't write user data (STD ex): ", 0), 0u) << message;
    EXPECT_EQ(TempDir::read(p()), before);
    // The backup still holds the first text too, so the failed save stopped before it changed
    // either file.
    EXPECT_EQ(TempDir::read(bak()), before);
}

} // namespace
} // namespace Velmora
