/*
 * Archives two versions of one file, deletes their local data and rebuilds them from their chunk
 * files, checking the stored result, the status told to a waiting restore and what a failed
 * rebuild leaves behind. Setup collects the chunk records and chunk files of both versions. Each
 * test hands these, intact or damaged, to the archiver's recoverVersion through one helper and
 * then reads the status cell and the version's record. Order matters throughout: version 1
 * rebuilds only once version 0 has its local data again.
 */
#include "RestoreTestSupport.h"
#include "archive/FileReconstructionException.h"
#include "database/Database.h"
#include "database/MainDatabase.h"
#include "streams/crypto/Hashes.h"
#include "support/LogCapture.h"

#include <filesystem>
#include <functional>
#include <gtest/gtest.h>

namespace Velmora {
namespace {

namespace fs = std::filesystem;
using Testing::RestoreWorld;

constexpr size_t MiB = 1024 * 1024;

// Holds the archived world and, indexed by version number, the plain contents, chunk records and
// chunk files that a rebuild needs. Tests that damage a map work on a copy, so these stay the good
// originals.
class VersionRebuildTest : public testing::Test {
protected:
    void SetUp() override {
        if (!world.haveTool())
            GTEST_SKIP() << "xdelta3 or the wrapper is missing";
        file = world.watch("photo.raw");
        // Version 0 takes three chunks (xdelta3 cannot shrink random bytes); version 1 one.
        contents = {Testing::randomBytes(5 * MiB, 1), Testing::versionText(1)};
        for (const std::string& content : contents)
            world.archive(file, content);
        // Chunk records and files are collected while both versions still have their local data;
        // the deletion below then leaves the chunks as the source to rebuild from.
        for (uint32_t v = 0; v < contents.size(); ++v) {
            chunks.emplace_back();
            // Keyed by chunk number, which is how the tests address a single chunk: with three
            // chunks the keys are 0, 1 and 2.
            for (const Chunk& chunk : world.chunksOf(file, v))
                chunks.back()[chunk.chunk] = chunk;
            files.push_back(world.chunkFilesOf(file, v));
        }
        // The failure cases index chunks 1 and 2 of version 0 and chunk 0 of version 1. A fatal
        // failure here keeps the test body from running with other counts.
        ASSERT_EQ(chunks[0].size(), 3u);
        ASSERT_EQ(chunks[1].size(), 1u);
        for (uint32_t v = 0; v < contents.size(); ++v)
            file.getVersion(v).deleteLocalCache();
        // Counted after the deletion, so it is the number of archive files a failed rebuild has to
        // return to.
        archiveFilesBefore = world.folders.filesIn(MY_FILES_DIR);
    }

    // Registers the version's restore and returns its status cell.
    PendingDownloads::StatusCell pending(uint32_t v) {
        return world.archiver.getPendingDownloads().addPendingVersion(WatchedFileVersionPair{file, v});
    }
    void rebuild(uint32_t v, const ChunkMap& chunkMap, const ChunkFileMap& fileMap) {
        Version version = file.getVersion(v);
        world.archiver.recoverVersion(file, version, chunkMap, fileMap);
    }
    // What a failed rebuild must leave: no joined plaintext, the archive as it was, no FILEDATA.
    void expectNothingLeftBehind(uint32_t v) {
        EXPECT_EQ(world.folders.filesIn(TEMP_DIR), 0u);
        EXPECT_EQ(world.folders.filesIn(MY_FILES_DIR), archiveFilesBefore);
        EXPECT_TRUE(file.getVersion(v).getFileData().empty());
    }

    RestoreWorld world;
    WatchedFile file;
    std::vector<std::string> contents;
    std::vector<ChunkMap> chunks;
    std::vector<ChunkFileMap> files;
    size_t archiveFilesBefore = 0;
};

TEST_F(VersionRebuildTest, BothVersionsRebuildInOrderAndDecodeToTheirBytes) {
    // The restore waits for version 1, yet rebuilding version 0 already moves its cell: a pending
    // restore is also told of the earlier version.
    auto cell = pending(1);
    rebuild(0, chunks[0], files[0]);
    EXPECT_EQ(cell->load(), PendingDownloads::STATUS_REBUILT);
    // Set back by hand, so that the second STATUS_REBUILT can only come from the rebuild of
    // version 1.
    cell->store(PendingDownloads::STATUS_WAITING);
    rebuild(1, chunks[1], files[1]);
    EXPECT_EQ(cell->load(), PendingDownloads::STATUS_REBUILT);

    for (uint32_t v = 0; v < 2; ++v) {
        const Version version = file.getVersion(v);
        const FilePath data = version.getFileData();
        ASSERT_FALSE(data.empty());
        // rfind with position 0 matches at the start or not at all, so this checks that the path
        // begins with the archive folder.
        EXPECT_EQ(data.toUTF8().rfind(MY_FILES_DIR.toUTF8(), 0), 0u) << data.toUTF8();
        EXPECT_EQ(data.toUTF8().substr(data.toUTF8().size() - 3), ".xd");
        // The rebuilt file has to match the hash recorded for the stored form, not just decode to
        // the right text.
        EXPECT_EQ(Cryptography::hashFile(data), version.getCheckDelta());
        const FilePath out = Testing::pathOf(world.folders.dir.path() / Testing::numbered("out", v));
        world.archiver.uncompressWatchedFileTo(file, v, out);
        EXPECT_EQ(Testing::ArchiveFolders::read(out), contents[v]);
    }
    EXPECT_EQ(world.folders.filesIn(TEMP_DIR), 0u);
    // The chunk files are the quarantine's to discard, not the rebuild's.
    for (const auto& entry : files[0])
        EXPECT_TRUE(Platform::doesFileExist(entry.second));
}

TEST_F(VersionRebuildTest, TheStatusIsToldOnlyOnceTheRecordsAreCommitted) {
    // A release pass commits several versions at once: a restore told "rebuilt" earlier would read
    // a version without its local data. Without a transaction the status is told at once (above).
    auto cell = pending(1);
    {
        Databases::TransactionScope batch = Databases::getMainDatabase().beginTransaction(false);
        rebuild(0, chunks[0], files[0]);
        EXPECT_EQ(cell->load(), PendingDownloads::STATUS_WAITING);
        batch.close();
    }
    EXPECT_EQ(cell->load(), PendingDownloads::STATUS_REBUILT);
    EXPECT_FALSE(file.getVersion(0).getFileData().empty());

    // A failure is told the same way, after the commit of whatever else the batch holds.
    cell->store(PendingDownloads::STATUS_WAITING);
    ChunkFileMap wrong = files[1];
    // Version 1's only chunk now points to the file of version 0's first chunk, while its chunk
    // record stays right.
    wrong[0] = files[0].at(0);
    {
        // This scope ends without close(); the cell still waits inside it and reads failed once it
        // has ended.
        Databases::TransactionScope batch = Databases::getMainDatabase().beginTransaction(false);
        EXPECT_THROW(rebuild(1, chunks[1], wrong), FileReconstructionException);
        EXPECT_EQ(cell->load(), PendingDownloads::STATUS_WAITING);
    }
    EXPECT_EQ(cell->load(), PendingDownloads::STATUS_FAILED);
    EXPECT_TRUE(file.getVersion(1).getFileData().empty());
}

TEST_F(VersionRebuildTest, ExtraEntriesAtOrAboveTheChunkCountAreNotRead) {
    ChunkMap chunkMap = chunks[1];
    ChunkFileMap fileMap = files[1];
    // Version 1 has one chunk, so 0 is its only valid number and the copy numbered 1 is surplus.
    // Its path names no file, so an attempt to read it would make the rebuild fail.
    Chunk extra = chunkMap.at(0);
    extra.chunk = 1;
    chunkMap[1] = extra;
    fileMap[1] = Testing::pathOf(world.folders.dir.path() / "does-not-exist");
    rebuild(0, chunks[0], files[0]);
    rebuild(1, chunkMap, fileMap);
    EXPECT_FALSE(file.getVersion(1).getFileData().empty());
}

TEST_F(VersionRebuildTest, AnEmptyChunkMapDoesNothing) {
    auto cell = pending(0);
    Testing::LogFileCapture log;
    // Empty maps neither throw nor change the status; the log line is the only trace.
    rebuild(0, {}, {});
    EXPECT_EQ(cell->load(), PendingDownloads::STATUS_WAITING);
    const auto messages = log.messages();
    EXPECT_NE(std::find(messages.begin(), messages.end(), "Tried to save zero chunks for wf"),
              messages.end());
}

// Every way a set of chunks can be wrong is a FileReconstructionException that names the version,
// marks the restore failed, and leaves neither plaintext nor an archive file behind.
TEST_F(VersionRebuildTest, TheFailureTable) {
    const Testing::FixtureUserKeys stranger("me", "other");
    struct Case {
        const char* name;
        uint32_t version;
        std::function<void(ChunkMap&, ChunkFileMap&)> damage;
        std::string messageStart;
    };
    // The order of the cases is part of the test: the one about missing earlier data needs version
    // 0 still without its local file, and the last one rebuilds it. A new case for version 0
    // belongs before them.
    const std::vector<Case> cases = {
        {"signed with another key", 0,
         [&](ChunkMap& c, ChunkFileMap& f) {
             // The last chunk is bad: the two before it were already decrypted when it fails.
             const FilePath stored = Testing::pathOf(world.folders.dir.path() / "stored-copy");
             std::ofstream(stored.toUTF8(), std::ios::binary) << Testing::randomBytes(5 * MiB, 9);
             f[2] = Testing::writeChunkFile(c.at(2), stored, stranger, world.locationFile());
         },
         "Verification of chunk occurred while rebuilding file: "},
        {"a truncated chunk file", 0,
         [&](ChunkMap&, ChunkFileMap& f) {
             const FilePath cut = world.locationFile();
             std::string bytes = Testing::ArchiveFolders::read(f[1]);
             std::ofstream(cut.toUTF8(), std::ios::binary) << bytes.substr(0, bytes.size() / 2);
             f[1] = cut;
         },
         "Verification of chunk occurred while rebuilding file: "},
        {"well signed bytes that are not the version", 0,
         [&](ChunkMap& c, ChunkFileMap& f) {
             // Right size and signed with the world's own keys, so the chunk passes verification
             // and only the check of the joined delta catches it.
             f[1] = Testing::writeChunkFileOf(c.at(1), Testing::randomBytes(c.at(1).chunkSize, 5), world.keys,
                                              world.locationFile());
         },
         "Reconstructed delta check failed"},
        {"a missing chunk", 0, [](ChunkMap& c, ChunkFileMap&) { c.erase(0); },
         "Not all chunks present to reconstruct version "},
        {"a missing file", 0, [](ChunkMap&, ChunkFileMap& f) { f.erase(2); },
         "Not all file paths present to reconstruct version "},
        {"a chunk of another version under the same number", 0,
         [](ChunkMap& c, ChunkFileMap&) { c.at(1).id.checkDelta = bytes("\x01\x02\x03\x04"); }, "Expected "},
        {"chunks that are not the version's", 0,
         [](ChunkMap& c, ChunkFileMap&) {
             // All three records carry the same wrong value and so agree with one another. Unlike
             // the single odd chunk above, this ends in the assertion.
             for (auto& entry : c)
                 entry.second.id.checkDelta = bytes("\x01\x02\x03\x04");
         },
         "Assertion failed."},
        {"an earlier version without local data", 1, [](ChunkMap&, ChunkFileMap&) {},
         "Preceding versions either didn't exist or didn't have local cache"},
        // From here on version 0 is local again.
        {"another version's chunk", 1,
         [&](ChunkMap&, ChunkFileMap& f) {
             rebuild(0, chunks[0], files[0]);
             // Version 0's rebuilt file is now in the archive; without a new count it would pass
             // for a leftover of the failure.
             archiveFilesBefore = world.folders.filesIn(MY_FILES_DIR);
             f[0] = files[0].at(0);
         },
         "Embedded signed chunk doesn't match"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        auto cell = pending(test.version);
        // Starts each case from waiting, so the failed status checked below comes from this case's
        // rebuild.
        cell->store(PendingDownloads::STATUS_WAITING);
        // Copies, so one case's damage does not reach the next.
        ChunkMap chunkMap = chunks[test.version];
        ChunkFileMap fileMap = files[test.version];
        test.damage(chunkMap, fileMap);
        std::string message;
        try {
            rebuild(test.version, chunkMap, fileMap);
            // Does not end the case: the message stays empty, so the check of its start fails as
            // well.
            ADD_FAILURE() << "no failure";
        } catch (FileReconstructionException& e) {
            message = e.getMessage();
            EXPECT_EQ(e.getVersion().getVersionNumber(), test.version);
            EXPECT_EQ(e.getVersion().getFileUTF8(), file.getFileUTF8());
        }
        EXPECT_EQ(message.rfind(test.messageStart, 0), 0u) << message;
        EXPECT_EQ(cell->load(), PendingDownloads::STATUS_FAILED);
        expectNothingLeftBehind(test.version);
        // Counted anew, so that a file left by one case is not reported again by those after it.
        archiveFilesBefore = world.folders.filesIn(MY_FILES_DIR);
    }
}

} // namespace
} // namespace Velmora
