// The imports of backups from a drive, on the real archive, database and disk locations: another
// user's export folder is read into this computer's store of other users' chunks (hostile folders
// included), and the user's own backups written by a buddy become an import location.

#include "BackupTestSupport.h"
#include "DriveTestSupport.h"
#include "backup/MiscSettings.h"
#include "locations/FileSystemLocationData.h"
#include "platform/MountTable.h"
#include "platform/Settings.h"
#include "runtime/XmlWriter.h"
#include "support/Eventually.h"
#include "support/TempDir.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>

namespace Velmora {
namespace {

namespace fs = std::filesystem;
using Testing::ForeignChunk;

class DriveImportTest : public ::testing::Test {
protected:
    DriveImportTest() {
        account.allowed.insert("buddy");
        account.keys["buddy"] = buddyKeys.getPublicKey();
    }

    fs::path base() const { return world.folders.dir.path(); }
    FilePath driveFolder(const std::string& name) const {
        return Testing::pathOf(base() / "drive" / name / "Corvane" / "buddy");
    }
    ForeignChunk chunk(const std::string& name, uint32_t size = 3000, const std::string& owner = "buddy") {
        return Testing::foreignChunk(owner, name, size, owner == "buddy" ? buddyKeys : carolKeys,
                                     base() / "plain");
    }
    std::vector<ForeignChunk> chunks(const std::string& prefix, int count, uint32_t size = 3000) {
        std::vector<ForeignChunk> out;
        for (int i = 0; i < count; ++i)
            out.push_back(chunk(prefix + std::to_string(i), size));
        return out;
    }
    std::unique_ptr<ImportOthersBackups> importer(const FilePath& folder) {
        ImportOthersBackups::Services services;
        services.archive = &world.archive;
        services.manager = &manager;
        services.account = &account;
        services.currentUserID = "me";
        return std::make_unique<ImportOthersBackups>(services, folder);
    }
    // The code of the ImportException the run throws; -1 when it returns.
    int64_t run(ImportOthersBackups& import) {
        try {
            import.runImportOthersBackups(nullptr);
            return -1;
        } catch (ImportException& e) {
            lastMessage = e.getMessage();
            return e.getCode();
        }
    }
    bool held(const Chunk& chunk) { return world.archive.findReceivedChunk(chunk); }
    int64_t receivedRows() { return world.db.number("SELECT COUNT(*) FROM RECEIVEDFILES"); }

    Testing::BackupWorld world;
    Testing::FixtureUserKeys buddyKeys{"buddy", "other"};
    Testing::FixtureUserKeys carolKeys{"carol", "owner"};
    Testing::TestImportAccount account;
    Testing::SharedSpace space{1024};
    BackupManager manager{world.services()};
    std::string lastMessage;
};

TEST_F(DriveImportTest, AllChunksOfTheFolderAreImportedVerifiedAndASecondRunSkipsThemAll) {
    const std::vector<ForeignChunk> all = chunks("file", 5);
    const FilePath folder = driveFolder("usb");
    Testing::exportFolderOf("buddy", folder, all);
    const std::string indexBefore = Testing::TempDir::read((folder / L"index.db").toUTF8());

    auto import = importer(folder);
    EXPECT_EQ(run(*import), -1) << lastMessage;
    EXPECT_EQ(import->getOwner().toString(), "buddy");
    EXPECT_EQ(import->getImported(), 5u);
    EXPECT_EQ(import->getSkipped(), 0u);
    uint64_t bytes = 0;
    for (const ForeignChunk& c : all) {
        uint64_t size = 0;
        ASSERT_TRUE(world.archive.findReceivedChunk(c.chunk, &size)) << c.chunk.toString();
        EXPECT_EQ(size, c.file.size());
        EXPECT_EQ(Testing::TempDir::read(world.archive.getReceivedChunkFile(c.chunk).toUTF8()), c.file);
        bytes += size;
    }
    EXPECT_EQ(import->getImportedBytes(), bytes);
    // The drive's index is only read.
    EXPECT_EQ(Testing::TempDir::read((folder / L"index.db").toUTF8()), indexBefore);

    // Again: every chunk is already held.
    auto again = importer(folder);
    EXPECT_EQ(run(*again), -1) << lastMessage;
    EXPECT_EQ(again->getImported(), 0u);
    EXPECT_EQ(again->getSkipped(), 5u);
    EXPECT_EQ(again->getImportedBytes(), 0u);
    EXPECT_EQ(receivedRows(), 5);
}

// Each hostile row of a foreign index is skipped and counted, the good rows beside it import, and
// nothing outside the folder is read: where a row points outside (by its path or through a link),
// a valid chunk file of the owner waits there, which would import if it were read.
TEST_F(DriveImportTest, HostileRowsAreSkippedOneByOneAndNothingOutsideTheFolderIsRead) {
    struct Case {
        std::string name;
        // Makes the hostile row for the chunk in the folder; returns the row (key, path).
        std::function<std::pair<std::string, std::string>(const FilePath& folder,
                                                          const ForeignChunk& hostile)>
            row;
    };
    auto key = [](const ForeignChunk& c) { return IndexStorageUsingDB::chunkKey(c.chunk); };
    auto place = [](const fs::path& file, const std::string& content) {
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
    };
    const std::vector<Case> cases = {
        {"a path up and out",
         [&](const FilePath& folder, const ForeignChunk& c) {
             place(fs::path(folder.toUTF8()).parent_path() / "x", c.file);
             return std::make_pair(key(c), std::string("../x"));
         }},
        {"an absolute system path",
         [&](const FilePath&, const ForeignChunk& c) {
             return std::make_pair(key(c), std::string("/etc/passwd"));
         }},
        {"an absolute path to a valid chunk outside",
         [&](const FilePath&, const ForeignChunk& c) {
             const fs::path outside = base() / "outside" / "AB" / "chunk";
             place(outside, c.file);
             return std::make_pair(key(c), outside.string());
         }},
        {"a link to /dev/zero",
         [&](const FilePath& folder, const ForeignChunk& c) {
             fs::create_directories(fs::path(folder.toUTF8()) / "AB");
             fs::create_symlink("/dev/zero", fs::path(folder.toUTF8()) / "AB" / "zero");
             return std::make_pair(key(c), std::string("AB/zero"));
         }},
        {"a link to a valid chunk outside",
         [&](const FilePath& folder, const ForeignChunk& c) {
             const fs::path outside = base() / "outside" / "linked";
             place(outside, c.file);
             fs::create_directories(fs::path(folder.toUTF8()) / "AC");
             fs::create_symlink(outside, fs::path(folder.toUTF8()) / "AC" / "linked");
             return std::make_pair(key(c), std::string("AC/linked"));
         }},
        {"a hex folder that links outside",
         [&](const FilePath& folder, const ForeignChunk& c) {
             place(base() / "outside" / "hex" / "chunk", c.file);
             // A hex folder name the good chunks' files do not already use.
             std::string name;
             for (int value = 0xAD; name.empty() && value <= 0xFF; ++value) {
                 char candidate[3];
                 std::snprintf(candidate, sizeof candidate, "%02X", value);
                 if (!fs::exists(fs::path(folder.toUTF8()) / candidate))
                     name = candidate;
             }
             fs::create_directory_symlink(base() / "outside" / "hex", fs::path(folder.toUTF8()) / name);
             return std::make_pair(key(c), name + "/chunk");
         }},
        {"a FIFO",
         [&](const FilePath& folder, const ForeignChunk& c) {
             fs::create_directories(fs::path(folder.toUTF8()) / "AE");
             EXPECT_EQ(::mkfifo((fs::path(folder.toUTF8()) / "AE" / "fifo").c_str(), 0600), 0);
             return std::make_pair(key(c), std::string("AE/fifo"));
         }},
        {"a file larger than its chunk",
         [&](const FilePath& folder, const ForeignChunk& c) {
             const fs::path big = fs::path(folder.toUTF8()) / "AF" / "big";
             place(big, c.file);
             fs::resize_file(big, 64ull * 1024 * 1024); // sparse
             return std::make_pair(key(c), std::string("AF/big"));
         }},
        {"a key that does not decode",
         [&](const FilePath& folder, const ForeignChunk& c) {
             place(fs::path(folder.toUTF8()) / "B0" / "chunk", c.file);
             return std::make_pair(std::string("not a chunk record!"), std::string("B0/chunk"));
         }},
        {"a chunk of a third user",
         [&](const FilePath& folder, const ForeignChunk&) {
             const ForeignChunk carols = chunk("carols", 3000, "carol");
             place(fs::path(folder.toUTF8()) / "B1" / "chunk", carols.file);
             return std::make_pair(key(carols), std::string("B1/chunk"));
         }},
        {"a chunk signed by someone else",
         [&](const FilePath& folder, const ForeignChunk& c) {
             const ForeignChunk forged =
                 Testing::foreignChunk("buddy", "forged", 3000, carolKeys, base() / "plain");
             place(fs::path(folder.toUTF8()) / "B2" / "chunk", forged.file);
             return std::make_pair(key(c), std::string("B2/chunk"));
         }},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        const std::string prefix = "case" + std::to_string(i) + "_";
        const std::vector<ForeignChunk> good = chunks(prefix, 3);
        const ForeignChunk hostile = chunk(prefix + "hostile");
        const FilePath folder = driveFolder(prefix + "drive");
        Testing::exportFolderOf("buddy", folder, good);
        Testing::addIndexRows(folder, {cases[i].row(folder, hostile)});

        auto import = importer(folder);
        EXPECT_EQ(run(*import), -1) << lastMessage;
        EXPECT_EQ(import->getImported(), 3u);
        EXPECT_EQ(import->getSkipped(), 1u);
        for (const ForeignChunk& c : good)
            EXPECT_TRUE(held(c.chunk)) << c.chunk.toString();
        EXPECT_FALSE(held(hostile.chunk));
    }
    EXPECT_EQ(receivedRows(), static_cast<int64_t>(3 * cases.size()));
    // No copy was left behind in the temporary folder.
    EXPECT_TRUE(fs::is_empty(TEMP_DIR.toUTF8()));
}

TEST_F(DriveImportTest, AnIndexThatIsNotADatabaseGivesCode5AndImportsNothing) {
    const FilePath folder = driveFolder("usb");
    Testing::exportFolderOf("buddy", folder, chunks("file", 3));
    std::ofstream((folder / L"index.db").toUTF8(), std::ios::binary | std::ios::trunc)
        << std::string(4096, 'x');
    auto import = importer(folder);
    EXPECT_EQ(run(*import), IMPORT_OTHER_FAILURE);
    EXPECT_EQ(import->getImported(), 0u);
    EXPECT_EQ(receivedRows(), 0);
}

TEST_F(DriveImportTest, TheOwnersPermissionAndKeyAndALocationOfAnotherUserAreNeeded) {
    const FilePath folder = driveFolder("usb");
    Testing::exportFolderOf("buddy", folder, chunks("file", 2));

    account.allowed.clear();
    auto refused = importer(folder);
    EXPECT_EQ(run(*refused), IMPORT_NOT_PERMITTED);
    EXPECT_EQ(lastMessage, "Didn't have permissions to import backups from user buddy");
    UniqueID owner;
    bool permitted = true;
    EXPECT_TRUE(ImportOthersBackups::checkDirForImport(folder, "me", account, owner, permitted));
    EXPECT_EQ(owner.toString(), "buddy");
    EXPECT_FALSE(permitted);

    account.allowed.insert("buddy");
    account.keys.clear();
    auto keyless = importer(folder);
    EXPECT_EQ(run(*keyless), IMPORT_NO_PUBLIC_KEY);
    EXPECT_EQ(lastMessage, "Couldn't get public key for user buddy");
    EXPECT_EQ(receivedRows(), 0);

    // The user's own location, and a folder with none, hold nothing to import from others.
    const FilePath mine = Testing::pathOf(base() / "drive" / "mine");
    Testing::BackupWorld::newDisk(mine, "Mine");
    for (const FilePath& folder : {mine, Testing::pathOf(base() / "drive" / "empty")}) {
        auto none = importer(folder);
        EXPECT_EQ(run(*none), IMPORT_NO_LOCATION);
        EXPECT_EQ(lastMessage, "Couldn't find valid backup location");
        EXPECT_FALSE(ImportOthersBackups::checkDirForImport(folder, "me", account, owner, permitted));
        EXPECT_FALSE(permitted);
    }
}

// The space lent to buddies is 1 MB; chunks of 150000 bytes fit six times and the 7th does not:
// the loop stops there, the six stay imported, and the run ends with code 3.
TEST_F(DriveImportTest, WhenTheSharedSpaceRunsOutAtTheSeventhChunkSixStayImportedAndCode3Follows) {
    space.sharedMb = 1;
    std::vector<ForeignChunk> all = chunks("big", 10, 150000);
    const FilePath folder = driveFolder("usb");
    Testing::exportFolderOf("buddy", folder, all);
    // In the order the index lists them.
    std::vector<Chunk> listed;
    std::vector<FilePath> paths;
    StorageRootDirImpl root(folder);
    IndexStorageUsingDB(&root).listIndex(listed, paths, nullptr);
    ASSERT_EQ(listed.size(), 10u);

    auto import = importer(folder);
    EXPECT_EQ(run(*import), IMPORT_OUT_OF_SPACE);
    EXPECT_EQ(lastMessage, "Ran out of space to import files from buddy");
    EXPECT_EQ(import->getImported(), 6u);
    EXPECT_EQ(import->getSkipped(), 1u);
    for (size_t i = 0; i < listed.size(); ++i)
        EXPECT_EQ(held(listed[i]), i < 6) << i;
    EXPECT_EQ(receivedRows(), 6);
}

// A buddy's export of what they hold for the user, on a removable drive: importing from the drive
// root finds the user's folder there and adds it as an import location, once; it is never saved.
TEST_F(DriveImportTest, MyBackupsFromADriveRootBecomeAnImportLocationOnceAndAreNeverSaved) {
    Testing::TempDir system;
    const FilePath drive = Testing::pathOf(base() / "mnt" / "usb");
    fs::create_directories(drive.toUTF8());
    system.write("proc/self/mountinfo", "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n30 22 8:17 / " +
                                            drive.toUTF8() + " rw - vfat /dev/sdb1 rw\n");
    Platform::setSystemRoot(system.str());
    struct Restore {
        ~Restore() { Platform::setSystemRoot(""); }
    } restore;
    MiscSettings settings;
    BackupManager::Services services = world.services();
    services.miscSettings = &settings;
    BackupManager mine(services);

    // What the buddy's export of others' backups leaves in drive / "Corvane" / "me".
    const FilePath folder = AddFileSystemLocationBase::chooseDrivePathRoot(drive, "me");
    std::string id;
    {
        ImportExportLocation written(ImportExportLocation::IMPORT_NAME, BACKUP_LOCATION_EXPORT_OTHERS, "me",
                                     folder, true);
        id = written.getUniqueID().toString();
    }
    std::map<FilePath, UniqueID> found;
    ImportMyBackups::findImportLocationsOnDrive(drive, found);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found.begin()->first, folder);
    EXPECT_TRUE(ImportMyBackups::checkDirForImport(folder, "me"));
    EXPECT_FALSE(ImportMyBackups::checkDirForImport(drive, "me"));

    ImportMyBackups import(mine, "me");
    import.runImportMyBackups(drive);
    BackupLocation* location = mine.getCollection().getLocation(UniqueID(id));
    ASSERT_NE(location, nullptr);
    EXPECT_EQ(location->getType(), BACKUP_LOCATION_EXPORT_OTHERS);
    EXPECT_EQ(location->getName(), "Import Location");
    EXPECT_EQ(location->getFreeSpace(), 0u); // no backup pass ever sends to it
    EXPECT_TRUE(mine.consumeRefreshBSCOnStartupFlag());

    try {
        import.runImportMyBackups(drive);
        ADD_FAILURE() << "imported twice";
    } catch (ImportException& e) {
        EXPECT_EQ(e.getCode(), IMPORT_ALREADY_EXISTS);
        EXPECT_EQ(e.getMessage(), "This import location already exists");
    }

    // Saved data holds no trace of it: the next start does not list it.
    std::ostringstream out;
    {
        xmlw::XmlStream x(out);
        mine.serialise(x);
    }
    EXPECT_EQ(out.str().find(id), std::string::npos) << out.str();

    // A folder that is no drive root and holds no location of the user, and a drive without one.
    const FilePath bare = Testing::pathOf(base() / "mnt" / "bare");
    fs::create_directories(bare.toUTF8());
    for (const FilePath& nothing : {bare, Testing::pathOf(base() / "elsewhere")}) {
        try {
            import.runImportMyBackups(nothing);
            ADD_FAILURE() << nothing.toUTF8();
        } catch (ImportException& e) {
            EXPECT_EQ(e.getCode(), IMPORT_NO_LOCATION);
            EXPECT_EQ(e.getMessage(), "No importable backups found");
        }
    }
}

} // namespace
} // namespace Velmora

namespace Velmora {
namespace {

// A child imports the buddy's drive and is killed with SIGKILL once chunk files have started to
// move into the store; the rerun here imports the rest. Every chunk of the drive is then recorded
// once, and every record has its file, which verifies.
TEST_F(DriveImportTest, AfterAKillMidImportTheRerunImportsTheRestAndEveryRecordHasItsFile) {
    const std::vector<ForeignChunk> all = chunks("kill", 600, 1500);
    const FilePath folder = driveFolder("usb");
    Testing::exportFolderOf("buddy", folder, all);
    const fs::path store = fs::path(OTHER_PEOPLES_FILES_DIR.toUTF8()) / "buddy";
    auto movedFiles = [&] {
        size_t count = 0;
        if (fs::exists(store))
            for (const auto& entry : fs::recursive_directory_iterator(store))
                count += entry.is_regular_file();
        return count;
    };

    int64_t recordedBeforeRerun = 0;
    {
        Testing::KillChild child({CORVANE_BACKUP_KILL_CHILD, "import",
                                    (world.db.folder().path() / "corvane.db").string(),
                                    DATA_ROOT_DIR.toUTF8(), folder.toUTF8()});
        ASSERT_EQ(child.nextLine(), "started");
        // Past the first transaction of 100, inside a later one.
        ASSERT_TRUE(Testing::eventually([&] { return movedFiles() >= 150; }));
        EXPECT_EQ(child.kill(), 128 + SIGKILL);
        recordedBeforeRerun = receivedRows();
    }
    RecordProperty("RecordedBeforeRerun", std::to_string(recordedBeforeRerun));
    EXPECT_LT(recordedBeforeRerun, 600);
    // The amount held for others is recounted at the next start from the records.
    world.archive._checkAmountOfOthersDataStoredLocally();

    auto import = importer(folder);
    EXPECT_EQ(run(*import), -1) << lastMessage;
    EXPECT_EQ(import->getImported() + recordedBeforeRerun, 600);
    EXPECT_EQ(import->getSkipped(), static_cast<uint32_t>(recordedBeforeRerun));

    EXPECT_EQ(receivedRows(), 600);
    EXPECT_EQ(world.db.number("SELECT COUNT(DISTINCT ACTUALFILE) FROM RECEIVEDFILES"), 600);
    for (const ForeignChunk& c : all) {
        ASSERT_TRUE(held(c.chunk)) << c.chunk.toString();
        const FilePath file = world.archive.getReceivedChunkFile(c.chunk);
        ASSERT_TRUE(fs::is_regular_file(file.toUTF8())) << file.toUTF8();
        EXPECT_EQ(Testing::TempDir::read(file.toUTF8()), c.file) << c.chunk.toString();
    }
}

} // namespace
} // namespace Velmora
