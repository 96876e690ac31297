/*
 * Exercises how FileArchiver keeps chunks received from other owners. Saving moves an incoming
 * file into a folder of its owner, records it in RECEIVEDFILES and adds its length to a running
 * total; deleting undoes all three. The tests compare these three views, rows, files on disk and
 * total, after normal use, inside an open transaction, after failures, with odd owner and path
 * texts, and with several threads saving at once. The total also feeds the decision whether more
 * data is accepted, and it can be recounted from the rows.
 */
#include "ArchiveTestSupport.h"
#include "archive/FileArchiver.h"
#include "database/DBSession.h"
#include "database/Database.h"
#include "platform/Exceptions.h"
#include "supernode/SpaceAllowances.h"
#include "support/FakeClock.h"
#include "support/LogCapture.h"
#include "support/WatchedFilesDatabase.h"

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace Velmora {
namespace {

namespace fs = std::filesystem;
using Testing::ArchiveFolders;
using Testing::pathOf;

// Equal arguments build equal chunks, because the times and checksum texts are fixed, so a test
// can build a chunk again just to look it up. The numeric sizes given here do not follow the test
// contents: the sizes the tests expect are the lengths of the saved files.
Chunk chunkOf(const std::string& owner, const std::string& path, uint32_t index, uint32_t version = 0) {
    const WatchedVersionID id(WatchedFileRun(UniqueID(owner), FilePathEncrypted(path), TimeStamp(1000)),
                              version, TimeStamp(2000), 300, "\1\2\3\4", "\5\6\7\10", 40);
    return Chunk(id, index, 10, 10);
}

// Registers itself as the global allowance source for as long as it lives. The destructor sets the
// pointer to null and does not restore an earlier source, so only one of these should exist at a
// time.
class SharedSpace : public SpaceAllowances {
public:
    explicit SharedSpace(uint32_t megabytes) : megabytes(megabytes) { globalSpaceAllowances = this; }
    ~SharedSpace() override { globalSpaceAllowances = nullptr; }
    uint32_t getTotalBackupAllowance() const override { return 0; }
    uint32_t getTotalSharedSpace() const override { return megabytes; }
    uint32_t megabytes;
};

class ReceivedChunksTest : public testing::Test {
protected:
    // A chunk file as the buddy server leaves it after receiving it: in the temporary folder.
    FilePath received(const std::string& content) {
        // The counter gives each incoming file its own name, so several can wait side by side. It
        // has no lock, so call this from one thread only.
        return pathOf(folders.write(Testing::numbered("incoming", ++incoming), content));
    }
    // Asks the archive for the location after saving, so the returned path comes from what was
    // recorded. After a second save of the same chunk it is the path of the newer file.
    FilePath save(const Chunk& chunk, const std::string& content) {
        archive.saveReceivedChunk(received(content), chunk);
        return archive.getReceivedChunkFile(chunk);
    }
    int64_t rows() { return db.number("SELECT COUNT(*) FROM RECEIVEDFILES"); }
    FilePath ownerFolder(const std::string& owner) { return OTHER_PEOPLES_FILES_DIR / FilePath(owner); }
    // Every file below the test's own folder but the incoming files and the tool.
    std::set<std::string> storedFiles() {
        std::set<std::string> files;
        for (auto& entry : fs::recursive_directory_iterator(folders.dir.path())) {
            // Relative paths let a test compare the result with its own list, wherever the
            // temporary folder lies.
            const std::string relative = fs::relative(entry.path(), folders.dir.path()).string();
            if (entry.is_regular_file() && !relative.starts_with("files/") && !relative.starts_with("bin/"))
                files.insert(relative);
        }
        return files;
    }

    Testing::WatchedFilesDatabase db; // first: it sets the default settings
    ArchiveFolders folders;
    FileArchiver archive;
    size_t incoming = 0;
};

TEST_F(ReceivedChunksTest, SavedChunksAreFoundReadAndListedPerOwner) {
    const Chunk first = chunkOf("alice", "ENC-report", 0);
    const Chunk second = chunkOf("alice", "ENC-report", 1);
    const Chunk bobs = chunkOf("bob", "ENC-report", 0); // the same chunk name, another owner
    const FilePath incomingFirst = received("first chunk");
    archive.saveReceivedChunk(incomingFirst, first);
    EXPECT_FALSE(fs::exists(incomingFirst.toUTF8())); // moved, not copied
    const FilePath firstFile = archive.getReceivedChunkFile(first);
    const FilePath secondFile = save(second, "second, longer chunk");
    const FilePath bobsFile = save(bobs, "bob's");

    // OTHER_PEOPLES_FILES_DIR/<owner>/HH/name, one owner folder for both of alice's chunks.
    EXPECT_EQ(firstFile.getParentFolder().getParentFolder(), ownerFolder("alice"));
    EXPECT_EQ(secondFile.getParentFolder().getParentFolder(), ownerFolder("alice"));
    EXPECT_EQ(bobsFile.getParentFolder().getParentFolder(), ownerFolder("bob"));
    EXPECT_EQ(firstFile.getParentFolder().getNamePart().toUTF8().size(), 2u);
    // The two chunks differ only in their index, which must be enough to keep their files apart.
    EXPECT_NE(firstFile, secondFile);
    EXPECT_EQ(ArchiveFolders::read(firstFile), "first chunk");
    EXPECT_EQ(ArchiveFolders::read(secondFile), "second, longer chunk");
    EXPECT_EQ(ArchiveFolders::read(bobsFile), "bob's");
    EXPECT_EQ(rows(), 3);
    // The lengths of the three texts, 36 bytes in all.
    EXPECT_EQ(archive.getAmountOfOthersDataStoredLocally(), 11u + 20u + 5u);

    uint64_t size = 0;
    EXPECT_TRUE(archive.findReceivedChunk(second, &size));
    EXPECT_EQ(size, 20u);
    EXPECT_TRUE(archive.findReceivedChunk(bobs));
    EXPECT_FALSE(archive.findReceivedChunk(chunkOf("alice", "ENC-report", 2), &size));
    EXPECT_EQ(size, 20u); // untouched for an unknown chunk
    EXPECT_FALSE(archive.findReceivedChunk(chunkOf("carol", "ENC-report", 0)));
    // An unknown chunk makes this call throw, while findReceivedChunk just returns false. Callers
    // that are unsure whether a chunk is stored should ask the latter first.
    EXPECT_EXCEPTION_MESSAGE(archive.getReceivedChunkFile(chunkOf("carol", "ENC-report", 0)), Exception,
                             "Cannot recover receieved version " +
                                 chunkOf("carol", "ENC-report", 0).toString() + " as it doesn't exist");

    std::vector<Chunk> chunks;
    std::vector<ActualFile> files;
    archive.listReceivedChunksOfOwner(UniqueID("alice"), chunks, files);
    ASSERT_EQ(chunks.size(), 2u);
    ASSERT_EQ(files.size(), 2u);
    // The listing promises no order here, so the chunk's own index picks the expected size: 11 for
    // index 0 and 20 for index 1. What must hold is that files[i] belongs to chunks[i].
    for (size_t i = 0; i < chunks.size(); ++i) {
        EXPECT_EQ(chunks[i].id.run.owner, UniqueID("alice"));
        EXPECT_EQ(files[i],
                  (ActualFile{archive.getReceivedChunkFile(chunks[i]), chunks[i].chunk ? 20u : 11u}));
    }
    std::set<Chunk> iterated;
    {
        // moveNext has to succeed before getCurrent is read. The inner block ends the iterator
        // before the next queries, and its name hides the fixture's rows() only there.
        ChunkDBIterator rows = archive.getReceivedChunksOfOwner(UniqueID("alice"));
        while (rows.moveNext())
            iterated.insert(rows.getCurrent());
    }
    EXPECT_EQ(iterated, (std::set<Chunk>{first, second}));

    uint32_t count = 0;
    // 11 + 20 bytes. The count is an output that is overwritten on each call, which is why it
    // drops from 2 to 0 for an owner with nothing stored.
    EXPECT_EQ(archive.getOtherPersonsSpaceUsed(UniqueID("alice"), count), 31u);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(archive.getOtherPersonsSpaceUsed(UniqueID("carol"), count), 0u);
    EXPECT_EQ(count, 0u);
    std::vector<UniqueID> owners = archive.getBuddiesWithStoredData();
    // Sorted because the order of the owners is not fixed. Alice has two chunks but must appear
    // once.
    std::sort(owners.begin(), owners.end());
    EXPECT_EQ(owners, (std::vector<UniqueID>{UniqueID("alice"), UniqueID("bob")}));
}

// Narrows from single chunks to one run to a whole owner, checking after each step that the
// neighbours survive.
TEST_F(ReceivedChunksTest, DeletingTouchesOnlyTheOwnersChunks) {
    Testing::LogFileCapture log(3);
    const Chunk report0 = chunkOf("alice", "ENC-report", 0);
    const Chunk report1 = chunkOf("alice", "ENC-report", 1);
    const Chunk notes0 = chunkOf("alice", "ENC-notes", 0);
    const Chunk bobs0 = chunkOf("bob", "ENC-report", 0);
    const Chunk bobs1 = chunkOf("bob", "ENC-report", 1);
    // The contents are 2, 3, 4, 5 and 6 bytes long, so deleting a single wrong chunk would show up
    // as a wrong total.
    const FilePath report0File = save(report0, "r0");
    const FilePath report1File = save(report1, "r1.");
    const FilePath notes0File = save(notes0, "n0..");
    const FilePath bobs0File = save(bobs0, "b0...");
    const FilePath bobs1File = save(bobs1, "b1....");
    ASSERT_EQ(archive.getAmountOfOthersDataStoredLocally(), 2u + 3 + 4 + 5 + 6);

    // One chunk, and one that was never stored.
    archive.deleteReceivedChunks({report0, chunkOf("alice", "ENC-report", 3)});
    EXPECT_FALSE(fs::exists(report0File.toUTF8()));
    EXPECT_FALSE(archive.findReceivedChunk(report0));
    EXPECT_TRUE(archive.findReceivedChunk(bobs0));
    EXPECT_EQ(ArchiveFolders::read(bobs0File), "b0...");
    EXPECT_EQ(archive.getAmountOfOthersDataStoredLocally(), 3u + 4 + 5 + 6);
    const std::vector<std::string> messages = log.messages();
    // The unknown chunk is logged once and neither throws nor keeps report0, in the same call,
    // from being deleted.
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "Was asked to delete an unknown version"), 1);

    // Every chunk of one run of alice's; bob's run of the same path text stays.
    archive.deleteReceivedFiles({report1.id.run});
    // A run is told apart by owner, path and time. Alice's notes differ in path and bob's report
    // in owner, so both must outlast this deletion.
    EXPECT_FALSE(fs::exists(report1File.toUTF8()));
    EXPECT_TRUE(archive.findReceivedChunk(notes0));
    EXPECT_TRUE(archive.findReceivedChunk(bobs1));
    EXPECT_EQ(rows(), 3);
    // 20 bytes at first, less 2 for report0 and 3 for report1, leaves 15.
    EXPECT_EQ(archive.getAmountOfOthersDataStoredLocally(), 4u + 5 + 6);

    // All of bob's, while alice's remaining chunk stays.
    archive.deleteAllReceivedData(UniqueID("bob"));
    EXPECT_FALSE(fs::exists(bobs0File.toUTF8()));
    EXPECT_FALSE(fs::exists(bobs1File.toUTF8()));
    EXPECT_EQ(ArchiveFolders::read(notes0File), "n0..");
    EXPECT_EQ(rows(), 1);
    EXPECT_EQ(archive.getAmountOfOthersDataStoredLocally(), 4u);
    EXPECT_EQ(archive.getBuddiesWithStoredData(), std::vector<UniqueID>{UniqueID("alice")});

    archive.deleteAllReceivedData(UniqueID("carol")); // nothing of hers: nothing happens
    EXPECT_EQ(rows(), 1);
}

// The archive must not remove files while a caller's transaction is open: if that were rolled
// back, the rows would return and name files that no longer exist.
TEST_F(ReceivedChunksTest, DeletingInsideATransactionKeepsTheFilesUntilItCommits) {
    std::vector<Chunk> chunks;
    std::vector<FilePath> files;
    for (uint32_t i = 0; i < 3; ++i) {
        chunks.push_back(chunkOf("alice", "ENC", i));
        files.push_back(save(chunks.back(), "chunk"));
    }
    {
        Databases::TransactionScope outer = db.database().beginTransaction(false);
        archive.deleteReceivedChunks(chunks);
        for (const FilePath& file : files)
            EXPECT_TRUE(fs::exists(file.toUTF8()));
        // Closing the scope commits the deletions, and the files go as part of that, so the checks
        // below have to come after it.
        outer.close();
    }
    for (const FilePath& file : files)
        EXPECT_FALSE(fs::exists(file.toUTF8()));
    EXPECT_EQ(rows(), 0);
    EXPECT_EQ(archive.getAmountOfOthersDataStoredLocally(), 0u);
}

// Both copies exist side by side until the commit, so the second save cannot reuse the first one's
// file name.
TEST_F(ReceivedChunksTest, AChunkSavedAgainReplacesItsFileOnceCommitted) {
    const Chunk chunk = chunkOf("alice", "ENC", 0);
    const FilePath firstFile = save(chunk, "first copy");
    FilePath secondFile;
    {
        Databases::TransactionScope outer = db.database().beginTransaction(false);
        // The lookup inside save runs in the same open transaction and already sees the new row,
        // so it returns the second file.
        secondFile = save(chunk, "second");
        EXPECT_TRUE(fs::exists(firstFile.toUTF8())); // its row is only replaced once committed
        outer.close();
    }
    EXPECT_FALSE(fs::exists(firstFile.toUTF8()));
    EXPECT_EQ(ArchiveFolders::read(secondFile), "second");
    EXPECT_EQ(rows(), 1);
    // The replaced copy is taken off the total: 10 - 10 + 6 = 6, not 16.
    EXPECT_EQ(archive.getAmountOfOthersDataStoredLocally(), 6u);
}

TEST_F(ReceivedChunksTest, AFailedSaveRecordsAndCountsNothingAndLeavesNoFileBehind) {
    const Chunk chunk = chunkOf("alice", "ENC", 0);
    // The received file has gone: the move fails.
    const FilePath missing = pathOf(folders.dir.path() / "files" / "gone");
    // With no file to move, the save must stop without leaving a row or a counted byte.
    EXPECT_THROW(archive.saveReceivedChunk(missing, chunk), FileException);
    EXPECT_EQ(rows(), 0);
    EXPECT_EQ(archive.getAmountOfOthersDataStoredLocally(), 0u);

    // The row cannot be written: the moved file goes again.
    db.column(
        "CREATE TRIGGER refuse BEFORE INSERT ON RECEIVEDFILES BEGIN SELECT RAISE(ABORT, 'disk full'); END");
    // The trigger aborts the INSERT after the file has been moved, so the save has to clean up
    // after itself before passing the exception on.
    EXPECT_THROW(archive.saveReceivedChunk(received("chunk"), chunk), Databases::DatabaseException);
    EXPECT_EQ(rows(), 0);
    EXPECT_EQ(archive.getAmountOfOthersDataStoredLocally(), 0u);
    // A file left here would have no row, so no later deletion by chunk, run or owner would find
    // it.
    EXPECT_EQ(folders.filesIn(OTHER_PEOPLES_FILES_DIR), 0u);
}

TEST_F(ReceivedChunksTest, HostileOwnersAndChunkNamesNeverLeaveTheOwnersFolder) {
    // A chunk record without an owner is refused before its file is touched.
    const FilePath unowned = received("unowned");
    Chunk noOwner = chunkOf("alice", "ENC", 0);
    // The chunk is built with a valid owner and loses it afterwards; a default UniqueID stands for
    // no owner.
    noOwner.id.run.owner = UniqueID();
    EXPECT_EXCEPTION_MESSAGE(archive.saveReceivedChunk(unowned, noOwner), InvalidArgException,
                             "Received chunk has no owner");
    EXPECT_TRUE(fs::exists(unowned.toUTF8()));
    EXPECT_EQ(rows(), 0);
    // Owner texts that could name another folder are no owner at all.
    for (const char* hostile : {"..", ".", "../bob", "alice/..", "/etc", "Alice", "al ice", "a\\b"})
        EXPECT_THROW(UniqueID{hostile}, InvalidArgException) << hostile;

    // A chunk's path text is the owner's, encrypted; whatever it says, it names no file here.
    const std::vector<std::string> names = {"../../../../escaped",
                                            "/etc/passwd",
                                            "..",
                                            "a/../../b",
                                            "x\\..\\..\\y",
                                            std::string("nul\0byte", 8),
                                            ""};
    std::set<std::string> expected;
    for (size_t i = 0; i < names.size(); ++i) {
        const Chunk chunk = chunkOf("alice", names[i], static_cast<uint32_t>(i));
        // The added "!" gives even the empty name one byte of content. The name with the NUL was
        // built with an explicit length of 8, so its file should hold 9 bytes.
        const FilePath file = save(chunk, names[i] + "!");
        // Two levels up must be alice's folder itself, so neither ".." nor a slash in the text may
        // shape the path.
        EXPECT_EQ(file.getParentFolder().getParentFolder(), ownerFolder("alice")) << i;
        expected.insert(fs::relative(file.toUTF8(), folders.dir.path()).string());
        uint64_t size = 0;
        EXPECT_TRUE(archive.findReceivedChunk(chunk, &size)) << i;
        EXPECT_EQ(size, names[i].size() + 1) << i;
    }
    // Comparing the full set, and not just looking for the expected files, also catches a stray
    // file elsewhere below the test folder.
    EXPECT_EQ(storedFiles(), expected);
    // The rows keep the texts exactly as they came.
    std::vector<Chunk> chunks;
    std::vector<ActualFile> files;
    archive.listReceivedChunksOfOwner(UniqueID("alice"), chunks, files);
    std::set<std::string> stored;
    for (const Chunk& chunk : chunks)
        stored.insert(chunk.id.run.path.toString());
    // std::string compares whole lengths, so a text cut off at its NUL byte would fail here.
    EXPECT_EQ(stored, std::set<std::string>(names.begin(), names.end()));
}

TEST_F(ReceivedChunksTest, TheSharedSpaceFollowsWhatIsSavedDeletedAndRecounted) {
    Testing::FakeClock clock;
    SharedSpace shared(1); // 1 MiB lent to buddies
    // Reports 1 TiB of free disk space, so the shared allowance is the only limit at work below.
    archive.setFreeSpaceReader([](const FilePath&) { return uint64_t(1) << 40; });
    const UniqueID sender("bob");
    const Chunk chunk = chunkOf("bob", "ENC", 0);
    save(chunk, std::string(1000, 'c'));
    // 1000 bytes are stored, so 1048576 - 1000 = 1047576 more fill the allowance exactly. Reaching
    // the limit is accepted; the next line asks for one byte more and is refused.
    EXPECT_TRUE(archive.canAcceptReceivedData(sender, 1048576 - 1000));
    EXPECT_FALSE(archive.canAcceptReceivedData(sender, 1048576 - 999));

    // A total that drifted is set back to what the records hold.
    archive.addAmountOfOthersDataStoredLocally(5000);
    EXPECT_FALSE(archive.canAcceptReceivedData(sender, 1048576 - 1000));
    // Recounts from the rows and overwrites the running total, which goes back from 6000 to 1000.
    archive._checkAmountOfOthersDataStoredLocally();
    EXPECT_EQ(archive.getAmountOfOthersDataStoredLocally(), 1000u);

    archive.deleteReceivedChunks({chunk});
    // With the chunk gone the whole 1 MiB is on offer again, and one byte beyond it is still too
    // much.
    EXPECT_TRUE(archive.canAcceptReceivedData(sender, 1048576));
    EXPECT_FALSE(archive.canAcceptReceivedData(sender, 1048577));
    archive.addAmountOfOthersDataStoredLocally(7);
    archive._checkAmountOfOthersDataStoredLocally(); // an empty table counts 0
    EXPECT_EQ(archive.getAmountOfOthersDataStoredLocally(), 0u);
}

// Eight threads share one archive, to show that neither the rows nor the running total lose an
// update.
TEST_F(ReceivedChunksTest, ConnectionsSavingAtOnceLoseNoChunkAndNoByte) {
    constexpr int THREADS = 8, EACH = 10;
    // The files are all made before the first thread starts, because received() changes an
    // unguarded counter.
    std::vector<std::vector<FilePath>> incomingFiles(THREADS);
    for (int t = 0; t < THREADS; ++t)
        for (int i = 0; i < EACH; ++i)
            incomingFiles[t].push_back(received(std::string(static_cast<size_t>(t + 1), 'x')));
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < EACH; ++i)
                archive.saveReceivedChunk(incomingFiles[t][i],
                                          chunkOf(Testing::numbered("buddy", static_cast<size_t>(t % 3)),
                                                  Testing::numbered("ENC", static_cast<size_t>(t)),
                                                  static_cast<uint32_t>(i)));
        });
    // The counts below are only final once every thread has ended.
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(rows(), THREADS * EACH);
    EXPECT_EQ(folders.filesIn(OTHER_PEOPLES_FILES_DIR), static_cast<size_t>(THREADS * EACH));
    // Each thread's files are t + 1 bytes long: 10 × (1 + 2 + ... + 8).
    EXPECT_EQ(archive.getAmountOfOthersDataStoredLocally(), 360u);
    // A recount from the rows must give the same number as the total built up save by save.
    archive._checkAmountOfOthersDataStoredLocally();
    EXPECT_EQ(archive.getAmountOfOthersDataStoredLocally(), 360u);
}

} // namespace
} // namespace Velmora
