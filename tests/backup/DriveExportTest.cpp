// The exports of backups to a drive, on the real archive (real xdelta3), database, backup manager
// and disk locations: the user's own chunks through the backup pass into an export location, and
// the chunks held for a buddy copied batch by batch into a location of that buddy.

#include "BackupTestSupport.h"
#include "DriveTestSupport.h"
#include "backup/ExportBackups.h"
#include "backup/ImportBackups.h"
#include "locations/FileSystemLocationData.h"
#include "platform/Settings.h"
#include "support/TempDir.h"
#include "watch/WatchedFiles.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace Velmora {
namespace {

namespace fs = std::filesystem;

// Records what an operation reports; `onProgress` may throw to cancel, as the busy dialog does.
class RecordingActivity : public ActivityAndProgressCallback {
public:
    void activity(ActivityType type) override { events.push_back("activity " + std::to_string(int(type))); }
    void progress(const ActivityProgress& report) override {
        events.push_back(std::to_string(report.done) + "/" + std::to_string(report.total));
        if (onProgress)
            onProgress(report);
    }
    void progressUnknown() override { events.push_back("unknown"); }
    std::vector<std::string> only(const std::string& prefix) const {
        std::vector<std::string> out;
        for (const std::string& event : events)
            if (event.rfind(prefix, 0) == 0)
                out.push_back(event);
        return out;
    }
    std::vector<std::string> progressReports() const {
        std::vector<std::string> out;
        for (const std::string& event : events)
            if (event.find('/') != std::string::npos)
                out.push_back(event);
        return out;
    }
    std::vector<std::string> events;
    std::function<void(const ActivityProgress&)> onProgress;
};

class DriveExportTest : public ::testing::Test {
protected:
    fs::path base() const { return world.folders.dir.path(); }
    // A watched file with one archived version of `size` bytes.
    WatchedFile watched(const std::string& name, size_t size) {
        fs::create_directories(base() / "home");
        const FilePath path = Testing::pathOf(base() / "home" / name);
        std::ofstream(path.toUTF8(), std::ios::binary)
            << Testing::randomBytes(size, static_cast<uint32_t>(std::hash<std::string>()(name)));
        WatchedFile file = WatchedFile::insert(path, TimeStamp(1000), BL_NOT, WatchedFile::RS_LIVE);
        world.archive.archiveNewVersion(file);
        return file;
    }
    static std::vector<Chunk> chunksOf(const std::vector<WatchedFile>& files) {
        std::vector<Chunk> all;
        for (const WatchedFile& file : files)
            Chunk::getChunks(file, 0, all);
        return all;
    }
    // What the folder's index lists, when it holds a location of the owner.
    static std::vector<Chunk> indexed(const FilePath& folder, std::vector<FilePath>* paths = nullptr) {
        std::vector<Chunk> chunks;
        std::vector<FilePath> files;
        StorageRootDirImpl root(folder);
        IndexStorageUsingDB(&root).listIndex(chunks, files, nullptr);
        if (paths)
            *paths = files;
        return chunks;
    }
    static std::string locationIdIn(const FilePath& folder, const std::string& owner) {
        std::string id;
        EXPECT_TRUE(isExistingLocationBelongingToCurrent(folder, owner, &id)) << folder.toUTF8();
        return id;
    }

    Testing::BackupWorld world;
    BackupManager manager{world.services()};
};

TEST_F(DriveExportTest, MyBackupsGoToANewExportLocationThenToTheSameOneReloadedAndTheLocationLeaves) {
    ASSERT_TRUE(world.haveTool()) << "xdelta3 or the wrapper is missing";
    std::vector<WatchedFile> files{watched("a.txt", 3000), watched("b.bin", CHUNK_SIZE + 500),
                                   watched("c.txt", 100)};
    const FilePath folder = Testing::pathOf(base() / "usb");

    ExportMyBackups first(manager, "me");
    ASSERT_EQ(first.prepare(folder, false), AddFileSystemLocationBase::OK);
    RecordingActivity progress;
    first.runExportMyBackups(&progress);

    const std::string id = locationIdIn(folder, "me");
    EXPECT_EQ(id.rfind("!export_me_", 0), 0u) << id;
    EXPECT_EQ(manager.getCollection().getLocation(UniqueID(id)), nullptr);
    const std::vector<Chunk> all = chunksOf(files);
    std::vector<Chunk> sent = indexed(folder);
    EXPECT_EQ(std::set<Chunk>(sent.begin(), sent.end()), std::set<Chunk>(all.begin(), all.end()));
    // The stored size: the chunks' sizes as the location records them.
    uint64_t stored = 0;
    for (const Chunk& chunk : all)
        stored += chunk.chunkSize;
    EXPECT_EQ(first.getExportedBytes(), stored);
    // The records of the location went with it.
    EXPECT_EQ(world.db.number("SELECT COUNT(*) FROM STOREDFILES WHERE BUDDY = '" + id + "'"), 0);
    EXPECT_EQ(progress.only("activity"),
              (std::vector<std::string>{"activity 22", "activity 32", "activity 31", "activity 33",
                                        "activity 34"}));
    ASSERT_FALSE(progress.progressReports().empty());
    EXPECT_EQ(progress.progressReports().back(), "3/3");

    // A new file, and the same folder again: the location there is reloaded and gains it.
    files.push_back(watched("d.txt", 4000));
    ExportMyBackups second(manager, "me");
    ASSERT_EQ(second.prepare(folder, false), AddFileSystemLocationBase::LOCATION_EXISTS);
    second.runExportMyBackups(nullptr);
    EXPECT_EQ(locationIdIn(folder, "me"), id);
    EXPECT_EQ(indexed(folder).size(), all.size() + 1);
    EXPECT_EQ(second.getExportedBytes(), stored + chunksOf({files.back()}).front().chunkSize);
    EXPECT_EQ(manager.getCollection().numberOfLocations(), 0u);
}

TEST_F(DriveExportTest, AFolderHoldingOneOfMyDisksUsesThatDiskWhichStaysInTheCollection) {
    ASSERT_TRUE(world.haveTool()) << "xdelta3 or the wrapper is missing";
    const std::vector<WatchedFile> files{watched("a.txt", 2000), watched("b.txt", 2500)};
    const FilePath folder = Testing::pathOf(base() / "disk");
    auto disk = Testing::BackupWorld::newDisk(folder, "My disk");
    FileSystemLocation* location = disk.get();
    manager.getCollection().addLocation(disk.release());

    ExportMyBackups exporter(manager, "me");
    ASSERT_EQ(exporter.prepare(folder, false), AddFileSystemLocationBase::LOCATION_EXISTS);
    exporter.runExportMyBackups(nullptr);
    EXPECT_EQ(manager.getCollection().getLocation(location->getUniqueID()), location);
    EXPECT_EQ(location->getType(), BACKUP_LOCATION_FILE_SYSTEM);
    for (const Chunk& chunk : chunksOf(files))
        EXPECT_TRUE(location->hasChunk(chunk)) << chunk.toString();
    EXPECT_EQ(indexed(folder).size(), 2u);

    // Without a prepare, prepare's own failure passes unchanged.
    ExportMyBackups unprepared(manager, "me");
    EXPECT_THROW(unprepared.runExportMyBackups(nullptr), InvalidArgException);
}

// The folder holds the user's import location (a buddy's export of what they hold for the user),
// which the collection knows: the export refuses it and leaves it where it is.
TEST_F(DriveExportTest, AnImportLocationOfTheUserIsNoPlaceToExportTo) {
    const FilePath folder = Testing::pathOf(base() / "usb");
    {
        ImportExportLocation written(ImportExportLocation::IMPORT_NAME, BACKUP_LOCATION_EXPORT_OTHERS, "me",
                                     folder, false);
    }
    ImportMyBackups import(manager, "me");
    import.runImportMyBackups(folder);
    ASSERT_EQ(manager.getCollection().numberOfLocations(), 1u);

    ExportMyBackups exporter(manager, "me");
    ASSERT_EQ(exporter.prepare(folder, false), AddFileSystemLocationBase::LOCATION_EXISTS);
    try {
        exporter.runExportMyBackups(nullptr);
        ADD_FAILURE() << "exported into an import location";
    } catch (ExportException& e) {
        EXPECT_EQ(e.getMessage(), "Assertion failed.");
        EXPECT_EQ(e.getCode(), 0u);
    }
    EXPECT_EQ(manager.getCollection().getLocation(UniqueID(locationIdIn(folder, "me")))->getType(),
              BACKUP_LOCATION_EXPORT_OTHERS);
}

// The cancel comes from the progress report after the first batch: that batch stays on the drive,
// the rest is never sent, and the location leaves the collection.
TEST_F(DriveExportTest, ACancelWhileExportingKeepsWhatWasWrittenAndEndsQuietly) {
    ASSERT_TRUE(world.haveTool()) << "xdelta3 or the wrapper is missing";
    std::vector<WatchedFile> files;
    for (int i = 0; i < 7; ++i)
        files.push_back(watched("big" + std::to_string(i), 4 * CHUNK_SIZE + 1000)); // five chunks each
    const std::vector<Chunk> all = chunksOf(files);
    ASSERT_EQ(all.size(), 35u); // more than one batch of 50 MiB
    const FilePath folder = Testing::pathOf(base() / "usb");

    ExportMyBackups exporter(manager, "me");
    ASSERT_EQ(exporter.prepare(folder, false), AddFileSystemLocationBase::OK);
    // Step 4 begins with its activity; the first figure after it follows the first batch, and
    // the cancel comes from there.
    class CancelInStep4 : public RecordingActivity {
    public:
        void activity(ActivityType type) override {
            RecordingActivity::activity(type);
            exporting = exporting || type == ActivityType::EXPORTING_BACKUPS;
        }
        void progress(const ActivityProgress& report) override {
            RecordingActivity::progress(report);
            if (exporting)
                throw ThreadInterruptedException();
        }
        bool exporting = false;
    } watch;
    exporter.runExportMyBackups(&watch);

    const std::vector<Chunk> written = indexed(folder);
    EXPECT_GT(written.size(), 0u);
    EXPECT_LT(written.size(), all.size());
    std::vector<FilePath> paths;
    indexed(folder, &paths);
    for (const FilePath& path : paths)
        EXPECT_TRUE(fs::is_regular_file((folder / path).toUTF8())) << path.toUTF8();
    EXPECT_EQ(manager.getCollection().numberOfLocations(), 0u);
    uint64_t stored = 0;
    for (const Chunk& chunk : written)
        stored += chunk.chunkSize;
    EXPECT_EQ(exporter.getExportedBytes(), stored);
}

class ExportOthersTest : public DriveExportTest {
protected:
    // Chunks of the buddy held here, as if received over the network.
    std::vector<Testing::ForeignChunk> receive(int count) {
        std::vector<Testing::ForeignChunk> out;
        for (int i = 0; i < count; ++i) {
            out.push_back(Testing::foreignChunk("buddy", "f" + std::to_string(i), 200 + i, buddyKeys,
                                                base() / "plain"));
            const fs::path file = base() / "incoming" / std::to_string(i);
            fs::create_directories(file.parent_path());
            std::ofstream(file, std::ios::binary) << out.back().file;
            world.archive.saveReceivedChunk(Testing::pathOf(file), out.back().chunk);
        }
        return out;
    }
    Testing::FixtureUserKeys buddyKeys{"buddy", "other"};
};

TEST_F(ExportOthersTest, TwoHundredFiftyChunksGoInBatchesOf100And100And50AsALocationOfTheBuddy) {
    const std::vector<Testing::ForeignChunk> held = receive(250);
    const FilePath folder = Testing::pathOf(base() / "usb");
    ExportOthersBackups exporter(manager, "buddy");
    ASSERT_EQ(exporter.prepare(folder, true), AddFileSystemLocationBase::OK);
    const FilePath buddyFolder = AddFileSystemLocationBase::chooseDrivePathRoot(folder, "buddy");
    EXPECT_EQ(exporter.getChosenPath(), buddyFolder);
    RecordingActivity progress;
    exporter.runExportOthersBackups(&progress);

    EXPECT_EQ(progress.events,
              (std::vector<std::string>{"activity 22", "0/250", "100/250", "200/250", "250/250"}));
    EXPECT_EQ(exporter.getChunksToExport(), 250u);
    EXPECT_EQ(exporter.getChunksWritten(), 250u);
    uint64_t bytes = 0;
    for (const auto& c : held)
        bytes += c.file.size();
    EXPECT_EQ(exporter.getBytesWritten(), bytes);

    // The folder is the buddy's location: each chunk file as it was received.
    EXPECT_EQ(locationIdIn(buddyFolder, "buddy").rfind("!import_buddy_", 0), 0u);
    std::vector<FilePath> paths;
    const std::vector<Chunk> chunks = indexed(buddyFolder, &paths);
    ASSERT_EQ(chunks.size(), 250u);
    std::map<Chunk, std::string> expected;
    for (const auto& c : held)
        expected[c.chunk] = c.file;
    for (size_t i = 0; i < chunks.size(); ++i)
        EXPECT_EQ(Testing::TempDir::read((buddyFolder / paths[i]).toUTF8()), expected[chunks[i]]) << i;
    FileSystemLocationData data;
    data.loadFromFile(getDataFilePath(buddyFolder));
    EXPECT_EQ(data.name, "Import Location");
}

TEST_F(ExportOthersTest, AMissingChunkFileIsSkippedAndNotCounted) {
    const std::vector<Testing::ForeignChunk> held = receive(5);
    fs::remove(world.archive.getReceivedChunkFile(held[2].chunk).toUTF8());
    const FilePath folder = Testing::pathOf(base() / "usb");
    ExportOthersBackups exporter(manager, "buddy");
    ASSERT_EQ(exporter.prepare(folder, false), AddFileSystemLocationBase::OK);
    RecordingActivity progress;
    exporter.runExportOthersBackups(&progress);
    EXPECT_EQ(exporter.getChunksToExport(), 5u);
    EXPECT_EQ(exporter.getChunksWritten(), 4u);
    EXPECT_EQ(progress.progressReports(), (std::vector<std::string>{"0/5", "4/5"}));
    const std::vector<Chunk> chunks = indexed(folder);
    EXPECT_EQ(std::set<Chunk>(chunks.begin(), chunks.end()),
              (std::set<Chunk>{held[0].chunk, held[1].chunk, held[3].chunk, held[4].chunk}));

    // Without a prepare the failure is wrapped like any other.
    ExportOthersBackups unprepared(manager, "buddy");
    try {
        unprepared.runExportOthersBackups(nullptr);
        ADD_FAILURE() << "ran without a folder";
    } catch (ExportException& e) {
        EXPECT_EQ(e.getMessage(), "Error occurred while exporting backups: prepare() never called");
        EXPECT_EQ(e.getCode(), 0u);
    }
}

} // namespace
} // namespace Velmora
