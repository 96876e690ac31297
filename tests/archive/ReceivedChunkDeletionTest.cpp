/*
 * Runs deleteReceivedChunkRecords over 450 stored chunks, each with a row and a ten-byte file, and
 * checks when rows, files and the byte count go. SetUp fills the table and two parallel vectors,
 * which the tests pass in along with a callback that deletes one row and a callback that adds up
 * released bytes. The tests differ in what surrounds the work: nothing, an open outer transaction,
 * or a row callback that throws midway.
 */
#include "archive/ReceivedChunkDeletion.h"

#include "database/DBSession.h"
#include "database/Database.h"
#include "support/WatchedFilesDatabase.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace Velmora {
namespace {

namespace fs = std::filesystem;

// Records the order of row deletions and commits: each deleted row queues a hook that notes the
// commit that made its deletion final.
class ReceivedChunkDeletionTest : public testing::Test {
protected:
    void SetUp() override {
        Databases::DBSession session = db.database().getSession();
        // 450 makes two full batches of 200 and a partial one of 50. The same i serves as CHUNK
        // value, chunk number and vector position, so the row callback can find a chunk's file by
        // its number.
        for (int i = 0; i < 450; ++i) {
            const fs::path file = db.folder().write("other/chunk" + std::to_string(i), std::string(10, 'c'));
            session.executeQuery(
                "INSERT INTO RECEIVEDFILES (WF_OWNER, WF_PATH, WF_TIME, VERSION, CHUNK, ACTUALFILE, "
                "ACTUALSIZE) VALUES ('buddy', 'ENC', 1, 0, " +
                std::to_string(i) + ", '" + file.string() + "', 10)");
            const WatchedVersionID id(
                WatchedFileRun(UniqueID("buddy"), FilePathEncrypted("ENC"), TimeStamp(1)), 0, TimeStamp(2), 3,
                "\1\2\3\4", "\5\6\7\10", 4);
            chunks.emplace_back(id, static_cast<uint32_t>(i), 450, 10);
            files.push_back({FilePath(file.string()), 10});
        }
    }

    // Holds a reference to the fixture's event list, so the commit that runs the hook must come
    // while the fixture is still alive.
    struct Note : Databases::PostCommitHook {
        Note(std::vector<std::string>& events, int row) : events(events), row(row) {}
        void postCommit() override { events.push_back("commit " + std::to_string(row)); }
        std::vector<std::string>& events;
        int row;
    };

    void run() {
        deleteReceivedChunkRecords(
            db.database(), chunks, files,
            [this](const Chunk& chunk) {
                const int row = static_cast<int>(chunk.chunk);
                Databases::DBSession session = db.database().getSession();
                session.executeQuery("DELETE FROM RECEIVEDFILES WHERE CHUNK=" + std::to_string(row));
                // A file that went too early changes the event text, so comparing the whole list
                // also proves that files outlive their rows.
                events.push_back(
                    "row " + std::to_string(row) +
                    (fs::exists(files[static_cast<size_t>(row)].path.toUTF8()) ? "" : " file gone"));
                db.database().addPostCommitHook(new Note(events, row));
            },
            [this](uint64_t bytes) { released += bytes; });
    }

    size_t filesLeft() const {
        size_t count = 0;
        for (const ActualFile& file : files)
            count += fs::exists(file.path.toUTF8()) ? 1 : 0;
        return count;
    }

    Testing::WatchedFilesDatabase db;
    std::vector<Chunk> chunks;
    std::vector<ActualFile> files;
    std::vector<std::string> events;
    uint64_t released = 0;
};

TEST_F(ReceivedChunkDeletionTest, RowsGoTwoHundredToATransactionAndFilesAfterTheLast) {
    run();
    // 200 rows, their commit, 200 rows, their commit, 50 rows, their commit: every row is
    // deleted while its file still exists.
    std::vector<std::string> expected;
    // The pair 200, 400 yields "row 200" to "row 399", then "commit 200" to "commit 399". Hooks
    // are expected in the order they were queued.
    for (auto [first, last] : {std::pair{0, 200}, std::pair{200, 400}, std::pair{400, 450}}) {
        for (int i = first; i < last; ++i)
            expected.push_back("row " + std::to_string(i));
        for (int i = first; i < last; ++i)
            expected.push_back("commit " + std::to_string(i));
    }
    EXPECT_EQ(events, expected);
    EXPECT_EQ(filesLeft(), 0u);
    // 450 chunks of 10 bytes each.
    EXPECT_EQ(released, 4500u);
    EXPECT_EQ(db.number("SELECT COUNT(*) FROM RECEIVEDFILES"), 0);
}

TEST_F(ReceivedChunkDeletionTest, InsideACallersTransactionTheFilesWaitForItsCommit) {
    {
        Databases::TransactionScope outer = db.database().beginTransaction(false);
        run();
        EXPECT_EQ(filesLeft(), 450u);
        // The bytes are reported before the outer commit; only the removal of the files waits for
        // it.
        EXPECT_EQ(released, 4500u);
        outer.close();
    }
    EXPECT_EQ(filesLeft(), 0u);
    EXPECT_EQ(db.number("SELECT COUNT(*) FROM RECEIVEDFILES"), 0);
}

TEST_F(ReceivedChunkDeletionTest, AFailedBatchKeepsTheEarlierOnesAndEveryFile) {
    int calls = 0;
    EXPECT_THROW(deleteReceivedChunkRecords(
                     db.database(), chunks, files,
                     [&](const Chunk& chunk) {
                         // Call 250 falls in the second batch and throws before its DELETE, so 200
                         // + 49 = 249 rows go and 450 - 249 = 201 stay.
                         if (++calls == 250)
                             throw Databases::DatabaseException("disk I/O error");
                         Databases::DBSession session = db.database().getSession();
                         session.executeQuery("DELETE FROM RECEIVEDFILES WHERE CHUNK=" +
                                              std::to_string(chunk.chunk));
                     },
                     [&](uint64_t bytes) { released += bytes; }),
                 Databases::DatabaseException);
    EXPECT_EQ(filesLeft(), 450u);
    // Even the first batch, already committed, reports no bytes when a later one fails.
    EXPECT_EQ(released, 0u);
    // The first batch is gone, and so are the 49 rows of the second that were deleted before the
    // failure: a scope left by an exception still commits what it did.
    EXPECT_EQ(db.number("SELECT COUNT(*) FROM RECEIVEDFILES"), 201);
}

} // namespace
} // namespace Velmora
