#include "DiskLocationTest.h"
#include "LocationFixtures.h"
#include "LocationTestSupport.h"
#include "locations/BackupSpaceCheck.h"
#include "platform/Thread.h"
#include "streams/FileStreams.h"
#include "streams/Streams.h"
#include "support/Eventually.h"
#include "support/LogCapture.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <sqlite3.h>

namespace Velmora {
namespace {

namespace fs = std::filesystem;
using Testing::toFilePath;

class SelfManagedLocationTest : public Testing::DiskLocationTest {
protected:
    // Runs SQL on the location's index from outside, as another program would.
    void changeIndex(const char* sql) {
        const std::string index = location->root.toUTF8() + "/index.db";
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(index.c_str(), &db), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        sqlite3_close(db);
    }
};

TEST_F(SelfManagedLocationTest, ABatchIsWrittenIndexedAndRecordedAndAlreadyIndexedChunksAreNotWrittenAgain) {
    const std::vector<Chunk> batch = smallChunks(4);
    Testing::RecordingTransferProgress progress;
    const std::vector<Chunk> first{batch[0], batch[1]};
    EXPECT_EQ(location->backupChunks(first, &progress), first);
    EXPECT_EQ(progress.ended, 2);
    EXPECT_EQ(chunkFilesOnDisk(), 2u);
    const std::map<Chunk, FilePath> before = indexed(batch);
    ASSERT_EQ(before.size(), 2u);

    // Everything indexed again plus two new ones: only the new ones are written, all are recorded,
    // the written ones first.
    location->removeAllChunkRecords();
    const std::vector<Chunk> stored = location->backupChunks(batch, &progress);
    EXPECT_EQ(stored, (std::vector<Chunk>{batch[2], batch[3], batch[0], batch[1]}));
    EXPECT_EQ(chunkFilesOnDisk(), 4u);
    EXPECT_EQ(records(), sorted(batch));
    const std::map<Chunk, FilePath> after = indexed(batch);
    EXPECT_EQ(after.at(batch[0]), before.at(batch[0]));
    for (const Chunk& chunk : batch) {
        const auto files =
            chunks.db.column("SELECT ACTUALFILE FROM STOREDFILES WHERE BUDDY = 'disk1' AND WF_PATH = '" +
                             chunk.id.run.path.toString() + "'");
        ASSERT_EQ(files.size(), 1u);
        EXPECT_EQ(FilePath(files[0]), after.at(chunk));
        EXPECT_EQ(fs::file_size((location->root / after.at(chunk)).toUTF8()), encodedSize(chunk));
    }

    // A batch that is wholly indexed writes nothing and still records every chunk.
    location->removeAllChunkRecords();
    EXPECT_EQ(location->backupChunks(batch, nullptr), batch);
    EXPECT_EQ(chunkFilesOnDisk(), 4u);
    EXPECT_EQ(records(), sorted(batch));
    EXPECT_TRUE(pings.take().empty());
    EXPECT_TRUE(location->backupChunks({}, nullptr).empty());
}

TEST_F(SelfManagedLocationTest, TheFreeSpaceLessItsReserveBoundsTheBatch) {
    const std::vector<Chunk> batch = smallChunks(3);
    const uint64_t firstTwo = encodedSize(batch[0]) + encodedSize(batch[1]);

    // No more than the reserve: nothing is written, the no-room failure is logged and the
    // location pinged.
    {
        Testing::LogFileCapture log(4);
        location->freeSpace = BACKUP_FREE_SPACE_RESERVE;
        EXPECT_TRUE(location->backupChunks(batch, nullptr).empty());
        EXPECT_EQ(chunkFilesOnDisk(), 0u);
        EXPECT_EQ(pings.take(), std::vector<std::string>{"disk1"});
        const auto lines = log.messages();
        EXPECT_NE(std::find(lines.begin(), lines.end(),
                            "Not enough space on backup buddy so can't backup some files"),
                  lines.end());
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
            return line.rfind("Caught NotEnoughSpaceOnBuddyException ex while doing backup files", 0) == 0;
        }));
    }

    // An exact fit keeps the first two; the third is not tried.
    location->freeSpace = BACKUP_FREE_SPACE_RESERVE + firstTwo;
    EXPECT_EQ(location->backupChunks(batch, nullptr), (std::vector<Chunk>{batch[0], batch[1]}));
    EXPECT_EQ(chunkFilesOnDisk(), 2u);
    EXPECT_EQ(records(), sorted({batch[0], batch[1]}));
}

TEST_F(SelfManagedLocationTest, AnInterruptedBackupStoresNothingAndLeavesTheThreadInterrupted) {
    const std::vector<Chunk> batch = smallChunks(3);
    struct Run {
        Testing::TestDiskLocation* location;
        const std::vector<Chunk>* batch;
        std::vector<Chunk> result{Chunk()};
        std::atomic<bool> interruptedAfter{false};
        std::atomic<bool> done{false};
    } run{location.get(), &batch};
    // The front end cancels through the progress sink during the second file.
    Thread::startThread(
        [](void* argument) {
            auto* r = static_cast<Run*>(argument);
            Testing::RecordingTransferProgress progress;
            progress.onBytes = [&] {
                if (progress.ended == 1)
                    throw ThreadInterruptedException();
            };
            r->result = r->location->backupChunks(*r->batch, &progress);
            r->interruptedAfter = Thread::isInterrupted(Thread::getCurrentThreadID());
            r->done = true;
        },
        &run, PRIORITY_NORMAL, "backup");
    ASSERT_TRUE(Testing::eventually([&] { return run.done.load(); }));
    EXPECT_TRUE(run.result.empty());
    EXPECT_TRUE(run.interruptedAfter.load());
    EXPECT_EQ(chunkFilesOnDisk(), 0u);
    EXPECT_TRUE(records().empty());
    EXPECT_TRUE(indexed(batch).empty());
    EXPECT_EQ(pings.take(), std::vector<std::string>{"disk1"});
}

TEST_F(SelfManagedLocationTest, RecoveryReportsEachChunkAndVerifiesWhatItCopied) {
    const std::vector<Chunk> batch = smallChunks(3);
    const Chunk unrecorded = chunks.archiveVersions("unrecorded", 1, 500).front();
    ASSERT_EQ(location->backupChunks(batch, nullptr), batch);
    // The second chunk's stored file is damaged in its last byte (the signature).
    const FilePath damaged = location->root / indexed(batch).at(batch[1]);
    {
        std::string content = Testing::TempDir::read(damaged.toUTF8());
        content.back() = static_cast<char>(content.back() ^ 0x5a);
        std::ofstream(damaged.toUTF8(), std::ios::binary | std::ios::trunc) << content;
    }
    const fs::path out = chunks.folder("recovered");
    const std::vector<Chunk> wanted{batch[0], batch[1], unrecorded, batch[2]};
    std::vector<FilePath> destinations;
    for (size_t i = 0; i < wanted.size(); ++i)
        destinations.push_back(toFilePath(out / Testing::numbered("chunk", i)));

    Testing::LogFileCapture log(2);
    const std::vector<int32_t> statuses = location->recoverChunks(wanted, destinations, nullptr);
    EXPECT_EQ(statuses, (std::vector<int32_t>{CHUNK_RECOVERED, CHUNK_FAILED_VERIFICATION, CHUNK_NOT_HELD,
                                              CHUNK_RECOVERED}));
    for (size_t i : {size_t(0), size_t(3)})
        EXPECT_TRUE(Testing::TempDir::read(destinations[i].toUTF8()) ==
                    Testing::TempDir::read((location->root / indexed(batch).at(wanted[i])).toUTF8()));
    const auto lines = log.messages();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Failed verification of chunk downloaded from test disk"),
              lines.end());
    // The damaged copy is gone from the records, the index and the disk, so the chunk is sent again.
    EXPECT_FALSE(location->hasChunk(batch[1]));
    EXPECT_TRUE(indexed({batch[1]}).empty());
    EXPECT_FALSE(fs::exists(damaged.toUTF8()));
    EXPECT_TRUE(location->hasChunk(batch[0]));

    // The disk gone: the whole call fails, every chunk is not recovered, the location pinged.
    pings.take();
    fs::remove_all(location->root.toUTF8());
    EXPECT_EQ(location->recoverChunks(wanted, destinations, nullptr),
              std::vector<int32_t>(4, CHUNK_NOT_RECOVERED));
    EXPECT_EQ(pings.take(), std::vector<std::string>{"disk1"});
}

// A batch large enough to be checked on several threads at once still refuses exactly the copies
// that are damaged, each in its own place in the batch, and keeps every other.
TEST_F(SelfManagedLocationTest, ALargeBatchRefusesEachDamagedCopyInItsPlace) {
    const std::vector<Chunk> batch = smallChunks(48);
    ASSERT_EQ(location->backupChunks(batch, nullptr), batch);
    const std::set<size_t> damaged = {0, 7, 40, 47};
    const std::map<Chunk, FilePath> files = indexed(batch);
    for (size_t i : damaged) {
        const FilePath file = location->root / files.at(batch[i]);
        std::string content = Testing::TempDir::read(file.toUTF8());
        content.back() = static_cast<char>(content.back() ^ 0x5a);
        std::ofstream(file.toUTF8(), std::ios::binary | std::ios::trunc) << content;
    }
    const fs::path out = chunks.folder("recovered-large");
    std::vector<FilePath> destinations;
    for (size_t i = 0; i < batch.size(); ++i)
        destinations.push_back(toFilePath(out / Testing::numbered("chunk", i)));

    const std::vector<int32_t> statuses = location->recoverChunks(batch, destinations, nullptr);
    ASSERT_EQ(statuses.size(), batch.size());
    for (size_t i = 0; i < batch.size(); ++i) {
        SCOPED_TRACE(i);
        if (damaged.count(i)) {
            EXPECT_EQ(statuses[i], CHUNK_FAILED_VERIFICATION);
            EXPECT_FALSE(location->hasChunk(batch[i]));
        } else {
            EXPECT_EQ(statuses[i], CHUNK_RECOVERED);
            EXPECT_TRUE(Testing::TempDir::read(destinations[i].toUTF8()) ==
                        Testing::TempDir::read((location->root / files.at(batch[i])).toUTF8()));
        }
    }
}

// A chunk kept in memory passes the same checks as one written to its file, and no file is made
// for it: a copy damaged in its signature, or another chunk's intact copy in its place, is refused.
TEST_F(SelfManagedLocationTest, ChunksRecoveredIntoMemoryAreCheckedAsTheirFilesWouldBe) {
    const std::vector<Chunk> batch = smallChunks(4);
    const Chunk unrecorded = chunks.archiveVersions("unrecorded", 1, 500).front();
    ASSERT_EQ(location->backupChunks(batch, nullptr), batch);
    ASSERT_TRUE(location->recoversIntoMemory());
    const auto stored = [&](const Chunk& chunk) {
        return Testing::TempDir::read((location->root / indexed(batch).at(chunk)).toUTF8());
    };
    const std::string first = stored(batch[0]);
    {
        std::string content = stored(batch[1]);
        content.back() = static_cast<char>(content.back() ^ 0x5a);
        std::ofstream((location->root / indexed(batch).at(batch[1])).toUTF8(),
                      std::ios::binary | std::ios::trunc)
            << content;
        std::ofstream((location->root / indexed(batch).at(batch[3])).toUTF8(),
                      std::ios::binary | std::ios::trunc)
            << first;
    }
    const fs::path out = chunks.folder("recovered");
    const std::vector<Chunk> wanted{batch[0], batch[1], batch[2], unrecorded, batch[3]};
    // The third goes to its file as before; the others are asked for in memory.
    std::vector<FilePath> destinations(wanted.size());
    destinations[2] = toFilePath(out / "chunk2");
    const std::string third = stored(batch[2]);

    std::vector<std::string> inMemory;
    EXPECT_EQ(location->recoverChunksIntoMemory(wanted, destinations, inMemory, nullptr),
              (std::vector<int32_t>{CHUNK_RECOVERED, CHUNK_FAILED_VERIFICATION, CHUNK_RECOVERED,
                                    CHUNK_NOT_HELD, CHUNK_FAILED_VERIFICATION}));
    ASSERT_EQ(inMemory.size(), wanted.size());
    EXPECT_TRUE(inMemory[0] == first);
    for (size_t refused : {size_t(1), size_t(2), size_t(3), size_t(4)})
        EXPECT_TRUE(inMemory[refused].empty()) << refused;
    EXPECT_TRUE(Testing::TempDir::read(destinations[2].toUTF8()) == third);
    std::vector<std::string> made;
    for (const auto& entry : fs::directory_iterator(out))
        made.push_back(entry.path().filename().string());
    EXPECT_EQ(made, std::vector<std::string>{"chunk2"});
    // Both refused copies are dropped, as any copy that fails its check.
    EXPECT_FALSE(location->hasChunk(batch[1]));
    EXPECT_FALSE(location->hasChunk(batch[3]));
    EXPECT_TRUE(location->hasChunk(batch[0]));
}

TEST_F(SelfManagedLocationTest, DeletionsRemoveIndexFilesAndRecords) {
    const std::vector<Chunk> batch = smallChunks(2);
    std::vector<Chunk> versions = chunks.archiveVersions("multi", 2, 2000);
    std::vector<Chunk> all = batch;
    all.insert(all.end(), versions.begin(), versions.end());
    ASSERT_EQ(location->backupChunks(all, nullptr), all);
    ASSERT_EQ(chunkFilesOnDisk(), 4u);

    // A chunk without a record is skipped with a warning; the other goes.
    {
        Testing::LogFileCapture log(2);
        location->deleteChunks({batch[0], Testing::makeChunk(0, 0, "me", "nowhere")}, nullptr);
        const auto lines = log.messages();
        EXPECT_NE(
            std::find(lines.begin(), lines.end(), "Cannot delete chunk as it doesn't exist at this location"),
            lines.end());
    }
    EXPECT_EQ(chunkFilesOnDisk(), 3u);
    EXPECT_FALSE(location->hasChunk(batch[0]));
    EXPECT_EQ(indexed(all).size(), 3u);

    // Both versions of the run.
    location->deleteFiles({versions[0].id.run}, nullptr);
    EXPECT_EQ(chunkFilesOnDisk(), 1u);
    EXPECT_EQ(records(), std::vector<Chunk>{batch[1]});
    EXPECT_EQ(indexed(all).size(), 1u);

    // A run whose records the backup manager dropped while the disk was out of reach: the index
    // still names its chunks, and they go with their files.
    const std::vector<Chunk> dropped = chunks.archiveVersions("dropped", 2, 3000);
    ASSERT_EQ(location->backupChunks(dropped, nullptr), dropped);
    ASSERT_EQ(chunkFilesOnDisk(), 3u);
    location->removeFileRecords(dropped[0].id.run);
    ASSERT_FALSE(location->hasChunksOfFile(dropped[0].id.run));
    location->deleteFiles({dropped[0].id.run}, nullptr);
    EXPECT_EQ(chunkFilesOnDisk(), 1u);
    EXPECT_TRUE(indexed(dropped).empty());
    EXPECT_EQ(records(), std::vector<Chunk>{batch[1]});

    location->deleteAllChunks();
    EXPECT_EQ(chunkFilesOnDisk(), 0u);
    EXPECT_TRUE(records().empty());
    EXPECT_TRUE(indexed(all).empty());
    EXPECT_TRUE(pings.take().empty());

    // An unreachable index: the failure passes on after a ping, and the records stay.
    ASSERT_EQ(location->backupChunks(batch, nullptr), batch);
    fs::remove((location->root / L"index.db").toUTF8());
    EXPECT_THROW(location->deleteChunks({batch[1]}, nullptr), NetworkException);
    EXPECT_EQ(pings.take(), std::vector<std::string>{"disk1"});
    EXPECT_TRUE(location->hasChunk(batch[1]));
}

// A hex folder swapped for a link to a folder outside the location, whose file the index still
// names: deleting, recovering and listing the chunk leave that file alone.
TEST_F(SelfManagedLocationTest, AHexFolderReplacedByALinkLeadsNothingOutsideTheLocation) {
    const std::vector<Chunk> batch = smallChunks(1);
    ASSERT_EQ(location->backupChunks(batch, nullptr), batch);
    const FilePath relative = indexed(batch).at(batch[0]);
    const fs::path hexFolder = (location->root / relative).toUTF8();
    const fs::path outside = chunks.folder("outside");
    fs::rename(fs::path(hexFolder).parent_path(), outside / "moved");
    fs::create_directory_symlink(outside / "moved", fs::path(hexFolder).parent_path());
    const fs::path victim = outside / "moved" / fs::path(hexFolder).filename();
    ASSERT_TRUE(fs::exists(victim));
    const std::string before = Testing::TempDir::read(victim);

    const FilePath destination = toFilePath(chunks.folder("recovered") / "chunk");
    EXPECT_EQ(location->recoverChunks(batch, {destination}, nullptr),
              std::vector<int32_t>{CHUNK_NOT_RECOVERED});
    std::vector<Chunk> live;
    std::vector<FilePath> paths;
    location->getLiveChunks(live, paths, nullptr);
    EXPECT_TRUE(live.empty());
    location->deleteChunks(batch, nullptr);
    EXPECT_TRUE(Testing::TempDir::read(victim) == before);
}

// A batch whose files cannot all be written records nothing: no row in the index, none in the
// main database, no file in the location or outside it; the location is pinged. Once the folders
// can be made again, the batch is stored whole.
TEST_F(SelfManagedLocationTest, ABatchWhoseWriteFailsRecordsNothingAndLeavesNoFile) {
    const std::vector<Chunk> first = smallChunks(3);
    ASSERT_EQ(location->backupChunks(first, nullptr), first);
    pings.take();
    std::vector<Chunk> batch;
    for (int i = 0; i < 12; ++i) {
        std::vector<Chunk> version = chunks.archiveVersions(Testing::numbered("later", i), 1, 2000 + i);
        batch.insert(batch.end(), version.begin(), version.end());
    }
    const fs::path root = location->root.toUTF8();
    const fs::path outside = chunks.folder("outside");
    for (int byte = 0; byte < 256; ++byte) {
        char name[3];
        std::snprintf(name, sizeof name, "%02X", byte);
        fs::remove_all(root / name);
        fs::create_directory_symlink(outside, root / name);
    }

    EXPECT_TRUE(location->backupChunks(batch, nullptr).empty());
    EXPECT_EQ(pings.take(), std::vector<std::string>{"disk1"});
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_TRUE(indexed(batch).empty());
    EXPECT_EQ(records(), sorted(first));

    for (int byte = 0; byte < 256; ++byte) {
        char name[3];
        std::snprintf(name, sizeof name, "%02X", byte);
        fs::remove(root / name);
    }
    // A version file gone from the archive fails the batch the same way, wherever it is in it.
    fs::remove(batch[5].getStoredVersionFile().toUTF8());
    EXPECT_TRUE(location->backupChunks(batch, nullptr).empty());
    EXPECT_EQ(pings.take(), std::vector<std::string>{"disk1"});
    EXPECT_EQ(chunkFilesOnDisk(), 0u);
    EXPECT_TRUE(indexed(batch).empty());
    EXPECT_EQ(records(), sorted(first));
    batch.erase(batch.begin() + 5);

    EXPECT_EQ(location->backupChunks(batch, nullptr), batch);
    EXPECT_EQ(chunkFilesOnDisk(), batch.size());
    std::vector<Chunk> all = first;
    all.insert(all.end(), batch.begin(), batch.end());
    EXPECT_EQ(records(), sorted(all));
    const std::map<Chunk, FilePath> paths = indexed(batch);
    ASSERT_EQ(paths.size(), batch.size());
    for (const Chunk& chunk : batch)
        EXPECT_EQ(fs::file_size(root / paths.at(chunk).toUTF8()), encodedSize(chunk));
}

// The index rows of a batch are written while its files are: a row the index refuses fails the
// batch before its files are durable, and neither the files written nor any row or record stays.
TEST_F(SelfManagedLocationTest, ARowTheIndexRefusesMidBatchLeavesNoFileRowOrRecord) {
    const std::vector<Chunk> first = smallChunks(2);
    ASSERT_EQ(location->backupChunks(first, nullptr), first);
    pings.take();
    const size_t filesBefore = chunkFilesOnDisk();
    const std::vector<Chunk> batch = smallChunks(12);
    // The seventh row of any batch is refused.
    ASSERT_NO_FATAL_FAILURE(
        changeIndex("create table seen (n integer); "
                    "create trigger refuse before insert on chunks "
                    "when (select count(*) from seen) = 6 begin select raise(abort, 'refused'); end; "
                    "create trigger count after insert on chunks begin insert into seen values (1); end"));
    EXPECT_TRUE(location->backupChunks(batch, nullptr).empty());
    EXPECT_EQ(pings.take(), std::vector<std::string>{"disk1"});
    EXPECT_EQ(chunkFilesOnDisk(), filesBefore);
    EXPECT_TRUE(indexed(batch).empty());
    EXPECT_EQ(records(), sorted(first));
}

// The version files are looked up beside the writes: a chunk whose version the database no longer
// knows fails the whole batch wherever it stands, and nothing of the batch stays on the disk, in
// the index or in the records, while the writes of the chunks before it may have begun.
TEST_F(SelfManagedLocationTest, AChunkWhoseVersionIsUnknownFailsTheBatchWhereverItStands) {
    const std::vector<Chunk> first = smallChunks(2);
    ASSERT_EQ(location->backupChunks(first, nullptr), first);
    pings.take();
    const size_t filesBefore = chunkFilesOnDisk();
    const std::vector<Chunk> batch = smallChunks(12);
    const Chunk unknown = Testing::makeChunk(0, 0, "nobody", "forgotten-path", 1, 3000);
    for (const size_t position : {size_t{0}, size_t{6}, batch.size()}) {
        SCOPED_TRACE(position);
        std::vector<Chunk> withUnknown = batch;
        withUnknown.insert(withUnknown.begin() + static_cast<std::ptrdiff_t>(position), unknown);
        EXPECT_TRUE(location->backupChunks(withUnknown, nullptr).empty());
        EXPECT_EQ(pings.take(), std::vector<std::string>{"disk1"});
        EXPECT_EQ(chunkFilesOnDisk(), filesBefore);
        EXPECT_TRUE(indexed(withUnknown).empty());
        EXPECT_EQ(records(), sorted(first));
    }
    EXPECT_EQ(location->backupChunks(batch, nullptr), batch);
    EXPECT_EQ(indexed(batch).size(), batch.size());
    std::vector<Chunk> all = first;
    all.insert(all.end(), batch.begin(), batch.end());
    EXPECT_EQ(records(), sorted(all));
}

// A staged batch's files are written at once; its index rows and records come only with the
// finish, which takes in the batches staged after it: one finish for all. A chunk the index
// already held keeps its file, the copy written again goes, and it comes last.
TEST_F(SelfManagedLocationTest, StagedBatchesAreIndexedAndRecordedOnlyByTheirCommonFinish) {
    const std::vector<Chunk> all = smallChunks(6);
    const std::vector<Chunk> indexedBefore{all[0]};
    ASSERT_EQ(location->backupChunks(indexedBefore, nullptr), indexedBefore);
    location->removeAllChunkRecords();
    Testing::RecordingTransferProgress progress;

    std::unique_ptr<StagedChunks> first = location->stageChunks({all[0], all[1], all[2]}, &progress);
    std::unique_ptr<StagedChunks> second = location->stageChunks({all[3], all[4], all[5]}, &progress);
    EXPECT_EQ(progress.ended, 6);
    EXPECT_EQ(chunkFilesOnDisk(), 7u);
    const std::map<Chunk, FilePath> before = indexed(all);
    ASSERT_EQ(before.size(), 1u);
    EXPECT_TRUE(records().empty());

    first->absorb(std::move(second));
    EXPECT_EQ(first->finish(), (std::vector<Chunk>{all[1], all[2], all[3], all[4], all[5], all[0]}));
    EXPECT_EQ(records(), sorted(all));
    const std::map<Chunk, FilePath> paths = indexed(all);
    ASSERT_EQ(paths.size(), all.size());
    EXPECT_EQ(paths.at(all[0]), before.at(all[0]));
    EXPECT_EQ(chunkFilesOnDisk(), 6u);
    for (const Chunk& chunk : all)
        EXPECT_EQ(std::filesystem::file_size((location->root / paths.at(chunk)).toUTF8()),
                  encodedSize(chunk));
    EXPECT_TRUE(pings.take().empty());
    first.reset();
    EXPECT_EQ(chunkFilesOnDisk(), 6u);
}

// What a staged batch wrote goes again when it is never finished, or when its finish fails on
// the index; nothing of it is indexed or recorded, and a batch that could not be written stages
// nothing.
TEST_F(SelfManagedLocationTest, AStagedBatchNeverFinishedOrRefusedByTheIndexLeavesNoFile) {
    const std::vector<Chunk> batch = smallChunks(3);
    location->stageChunks(batch, nullptr).reset();
    EXPECT_EQ(chunkFilesOnDisk(), 0u);

    ASSERT_NO_FATAL_FAILURE(changeIndex(
        "create trigger refuse before insert on chunks begin select raise(abort, 'refused'); end"));
    std::unique_ptr<StagedChunks> refused = location->stageChunks(batch, nullptr);
    EXPECT_EQ(chunkFilesOnDisk(), 3u);
    EXPECT_TRUE(refused->finish().empty());
    EXPECT_EQ(pings.take(), std::vector<std::string>{"disk1"});
    EXPECT_EQ(chunkFilesOnDisk(), 0u);
    EXPECT_TRUE(indexed(batch).empty());
    EXPECT_TRUE(records().empty());

    location->freeSpace = BACKUP_FREE_SPACE_RESERVE;
    EXPECT_TRUE(location->stageChunks(batch, nullptr)->finish().empty());
    EXPECT_EQ(pings.take(), std::vector<std::string>{"disk1"});
    EXPECT_EQ(chunkFilesOnDisk(), 0u);
}

TEST_F(SelfManagedLocationTest, TheSelfTestDropsEntriesWhoseFilesAreGoneAndTheNextListForgetsThem) {
    const std::vector<Chunk> batch = smallChunks(3);
    ASSERT_EQ(location->backupChunks(batch, nullptr), batch);
    const FilePath lost = indexed(batch).at(batch[1]);
    fs::remove((location->root / lost).toUTF8());

    std::vector<Chunk> live;
    std::vector<FilePath> paths;
    {
        Testing::LogFileCapture log(2);
        location->getLiveChunks(live, paths, nullptr);
        const auto lines = log.messages();
        EXPECT_NE(
            std::find(lines.begin(), lines.end(),
                      "Found chunk index where matching file is missing in SelfManagedBackupLocation: " +
                          lost.toUTF8() + ", " + batch[1].toString()),
            lines.end());
    }
    EXPECT_EQ(sorted(live), sorted({batch[0], batch[2]}));
    EXPECT_TRUE(std::is_sorted(paths.begin(), paths.end()));
    EXPECT_EQ(indexed(batch).size(), 2u);

    location->refreshFullFilesList(nullptr);
    EXPECT_EQ(records(), sorted({batch[0], batch[2]}));
    EXPECT_EQ(archive.lastRemoved, std::vector<Chunk>{batch[1]});
    EXPECT_TRUE(archive.lastFound.empty());
}

} // namespace
} // namespace Velmora
