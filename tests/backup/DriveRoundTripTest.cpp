// Backups carried by a drive between two installations and back, each installation with its own
// database, data folder and keys, one after the other: A (the user "me") exports its backups;
// B ("buddy") imports them as backups held for A, then exports what it holds for A to a second
// drive; a fresh installation of A, with the same keys and nothing else, adds that drive as an
// import location and restores every version of every file from it, byte for byte.

#include "BackupTestSupport.h"
#include "DriveTestSupport.h"
#include "backup/ExportBackups.h"
#include "locations/FullChunkListReceiver.h"
#include "support/TempDir.h"
#include "watch/WatchedFiles.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>

namespace Velmora {
namespace {

namespace fs = std::filesystem;

class InstalledReceiver {
public:
    explicit InstalledReceiver(FullChunkListReceiver& receiver) { setFullChunkListReceiver(&receiver); }
    ~InstalledReceiver() { setFullChunkListReceiver(nullptr); }
};

void roundTrip();

TEST(DriveRoundTripTest, ExportedImportedExportedBackAndRestoredEveryVersionComesBackByteForByte) {
    try {
        roundTrip();
    } catch (ExceptionWithLine& e) {
        FAIL() << e.what();
    }
}

void roundTrip() {
    Testing::TempDir drives; // outlives every installation
    const FilePath firstDrive = Testing::pathOf(drives.path() / "first");
    const FilePath secondDrive = Testing::pathOf(drives.path() / "second");
    std::map<WatchedFileRun, std::vector<std::string>> versions;
    size_t chunkCount = 0;

    // A: three files, one of them in two versions, exported to the first drive's folder for A.
    {
        Testing::BackupWorld a;
        ASSERT_TRUE(a.haveTool()) << "xdelta3 or the wrapper is missing";
        BackupManager manager(a.services());
        const fs::path home = a.folders.dir.path() / "home";
        fs::create_directories(home);
        auto write = [&](const std::string& name, const std::string& content) {
            std::ofstream(home / name, std::ios::binary | std::ios::trunc) << content;
            return Testing::pathOf(home / name);
        };
        const std::vector<std::pair<std::string, std::vector<std::string>>> files = {
            {"notes.txt", {"a short note\n"}},
            {"album.bin", {Testing::randomBytes(CHUNK_SIZE + 1234, 3)}},
            {"draft.doc",
             {Testing::randomBytes(70000, 4),
              Testing::randomBytes(70000, 4) + "and an edit"}},
        };
        for (const auto& [name, contents] : files) {
            const FilePath path = write(name, contents[0]);
            WatchedFile file = WatchedFile::insert(path, TimeStamp(1000), BL_NOT, WatchedFile::RS_LIVE);
            a.archive.archiveNewVersion(file);
            for (size_t v = 1; v < contents.size(); ++v) {
                write(name, contents[v]);
                ASSERT_TRUE(WatchedFiles::getLiveWatchedFile(path, file));
                a.archive.archiveNewVersion(file);
            }
            ASSERT_TRUE(WatchedFiles::getLiveWatchedFile(path, file));
            ASSERT_EQ(file.getVersionCount(), contents.size());
            for (uint32_t v = 0; v < file.getVersionCount(); ++v) {
                std::vector<Chunk> chunks;
                Chunk::getChunks(file, v, chunks);
                chunkCount += chunks.size();
            }
            versions[file.getWatchedFileRun()] = contents;
        }
        ExportMyBackups exporter(manager, "me");
        ASSERT_EQ(exporter.prepare(firstDrive, true), AddFileSystemLocationBase::OK);
        exporter.runExportMyBackups(nullptr);
        EXPECT_GT(exporter.getExportedBytes(), 0u);
    }
    ASSERT_GE(chunkCount, 5u);

    // B: A's chunks imported, then written out again for A to the second drive.
    {
        Testing::BackupWorld b("buddy", "other");
        Testing::SharedSpace space(1024);
        BackupManager manager(b.services());
        Testing::TestImportAccount account;
        account.allowed.insert("me");
        account.keys["me"] = Testing::fixtureKeyText("owner_public");
        std::map<FilePath, UniqueID> found;
        ImportOthersBackups::findImportLocationsOnDrive(firstDrive, found);
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found.begin()->second.toString(), "me");

        ImportOthersBackups::Services services;
        services.archive = &b.archive;
        services.manager = &manager;
        services.account = &account;
        services.currentUserID = "buddy";
        ImportOthersBackups import(services, found.begin()->first);
        import.runImportOthersBackups(nullptr);
        EXPECT_EQ(import.getImported(), chunkCount);
        EXPECT_EQ(import.getSkipped(), 0u);

        ExportOthersBackups exporter(manager, "me");
        ASSERT_EQ(exporter.prepare(secondDrive, true), AddFileSystemLocationBase::OK);
        exporter.runExportOthersBackups(nullptr);
        EXPECT_EQ(exporter.getChunksWritten(), chunkCount);
    }

    // A again, on a fresh data folder with only its keys: the second drive's folder becomes an
    // import location, its list brings the files back as recovered, and every version restores.
    Testing::BackupWorld a;
    Testing::SettingScope<FilePath> quarantine(QUARANTINE_DIR,
                                               Testing::pathOf(a.folders.dir.path() / "data/Quarantine"));
    fs::create_directories(QUARANTINE_DIR.toUTF8());
    InstalledReceiver receiver(a.archive);
    BackupManager manager(a.services());
    ASSERT_EQ(a.db.number("SELECT COUNT(*) FROM WATCHEDFILES"), 0);
    std::map<FilePath, UniqueID> mine;
    ImportMyBackups::findImportLocationsOnDrive(secondDrive, mine);
    ASSERT_EQ(mine.size(), 1u);
    ImportMyBackups import(manager, "me");
    import.runImportMyBackups(mine.begin()->first);
    std::vector<BackupLocation*> locations;
    manager.getCollection().getBackupLocations(locations);
    ASSERT_EQ(locations.size(), 1u);
    BackupLocation* location = locations[0];
    EXPECT_EQ(location->getType(), BACKUP_LOCATION_EXPORT_OTHERS);
    location->connect();
    location->refreshFullFilesList(nullptr);
    a.archive.setLocationDirectory(&manager.getCollection());
    struct Unset {
        FileArchiver& archive;
        ~Unset() { archive.setLocationDirectory(nullptr); }
    } unset{a.archive};

    size_t restored = 0;
    for (const auto& [run, contents] : versions) {
        WatchedFile file;
        ASSERT_TRUE(WatchedFiles::getWatchedFileForRun(run, file, DBCV_COLUMNS)) << run.path.toString();
        EXPECT_EQ(file.getRecoveredStatus(), WatchedFile::RS_RECOVERED);
        ASSERT_EQ(file.getVersionCount(), contents.size());
        for (uint32_t v = 0; v < contents.size(); ++v) {
            PendingDownloads::StatusCell cell =
                a.archive.getPendingDownloads().addPendingVersion(WatchedFileVersionPair{file, v});
            a.archive._downloadPendingChunks();
            EXPECT_FALSE(a.archive.getPendingDownloads().hasPending());
            std::vector<FileReconstructionException> failures;
            const uint32_t limit = 30000;
            a.archive.checkQuarantineFilesForRelease(failures, &limit, nullptr);
            for (const FileReconstructionException& failure : failures)
                ADD_FAILURE() << failure.getMessage();
            EXPECT_EQ(cell->load(), PendingDownloads::STATUS_REBUILT);
            a.archive.getPendingDownloads().clear();
            const fs::path out = a.folders.dir.path() / "restored" / (std::to_string(restored++) + ".out");
            a.archive.uncompressWatchedFileTo(file, v, Testing::pathOf(out));
            EXPECT_TRUE(Testing::TempDir::read(out) == contents[v])
                << run.path.toString() << " version " << v;
        }
    }
    EXPECT_EQ(restored, 4u);
}

} // namespace
} // namespace Velmora
