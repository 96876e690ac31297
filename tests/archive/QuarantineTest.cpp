#include "RestoreTestSupport.h"
#include "archive/QuarantineReleaser.h"
#include "database/Database.h"
#include "database/MainDatabase.h"
#include "database/SQLiteDatabase.h"
#include "platform/Constants.h"
#include "platform/Thread.h"
#include "streams/crypto/AES.h"
#include "support/FakeClock.h"
#include "support/LogCapture.h"
#include "watch/WatchedFiles.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <gtest/gtest.h>
#include <random>
#include <set>
#include <utility>

namespace Velmora {
namespace {

using Testing::RestoreWorld;

bool logged(const std::vector<std::string>& messages, const std::string& text) {
    return std::find(messages.begin(), messages.end(), text) != messages.end();
}

// The archive's own rebuilds and discards for a release pass, for a test to change one step of.
struct ArchiveRecover : IRecoverVersions {
    explicit ArchiveRecover(FileArchiver& archive) : archive(archive) {}
    void recoverVersion(const WatchedFile& f, Version& v, const ChunkMap& c, const ChunkFileMap& m) override {
        archive.recoverVersion(f, v, c, m);
    }
    std::unique_ptr<PreparedRebuild> prepareRebuild(const WatchedFile& f, Version& v, const ChunkMap& c,
                                                    const ChunkFileMap& m) override {
        return archive.prepareRebuild(f, v, c, m);
    }
    void discardChunk(const Chunk& chunk) override { archive.discardChunk(chunk); }
    FileArchiver& archive;
};

// Three versions of a file whose records this installation has lost: the chunk files a location
// holds for them, and the chunks.
class QuarantineTest : public testing::Test {
protected:
    void SetUp() override {
        if (!world.haveTool())
            GTEST_SKIP() << "xdelta3 or the wrapper is missing";
        WatchedFile file = world.watch("letter.txt");
        path = file.getFile();
        run = file.getWatchedFileRun();
        for (int v = 0; v < 3; ++v) {
            contents.push_back(Testing::versionText(v));
            world.archive(file, contents.back());
        }
        for (uint32_t v = 0; v < 3; ++v) {
            chunks.push_back(world.chunksOf(file, v));
            files.push_back(world.chunkFilesOf(file, v));
        }
        std::vector<FilePath> stored;
        file.remove(stored);
        for (const FilePath& data : stored)
            tryDeleteFile(data);
    }

    // Puts copies of the version's chunk files into quarantine, as the download work does.
    void quarantine(uint32_t v) {
        for (const Chunk& chunk : chunks[v]) {
            const FilePath copy = world.locationFile();
            Platform::copyFile(files[v].at(chunk.chunk), copy, true);
            world.archiver.putChunkInQuarantine(chunk, copy);
        }
    }
    WatchedFile recovered() {
        WatchedFile file;
        EXPECT_TRUE(WatchedFiles::getWatchedFileForRun(run, file, DBCV_COLUMNS));
        return file;
    }
    std::string decoded(const WatchedFile& file, uint32_t v) {
        const FilePath out = Testing::pathOf(world.folders.dir.path() / Testing::numbered("restored", v));
        world.archiver.uncompressWatchedFileTo(file, v, out);
        return Testing::ArchiveFolders::read(out);
    }
    bool release(std::vector<FileReconstructionException>& failures) {
        return world.archiver.checkQuarantineFilesForRelease(failures, nullptr, nullptr);
    }
    // A release pass meets no failure, every version comes back as it was, and the quarantine is
    // empty.
    void expectAPassGivesEveryVersionBack() {
        std::vector<FileReconstructionException> failures;
        EXPECT_TRUE(release(failures));
        EXPECT_TRUE(failures.empty());
        for (uint32_t v = 0; v < 3; ++v)
            EXPECT_EQ(decoded(recovered(), v), contents[v]) << v;
        EXPECT_EQ(world.quarantineRows(), 0u);
    }

    RestoreWorld world;
    FilePath path;
    WatchedFileRun run;
    std::vector<std::string> contents;
    std::vector<std::vector<Chunk>> chunks;
    std::vector<std::map<uint32_t, FilePath>> files;
};

TEST_F(QuarantineTest, AnEmptyQuarantineReleasesNothing) {
    std::vector<FileReconstructionException> failures{FileReconstructionException("old", Version())};
    EXPECT_FALSE(release(failures));
    EXPECT_TRUE(failures.empty());
}

TEST_F(QuarantineTest, OnePassCreatesTheFileAndRebuildsEveryVersionInOrder) {
    for (uint32_t v = 0; v < 3; ++v)
        quarantine(v);
    std::vector<FileReconstructionException> failures;
    EXPECT_TRUE(release(failures));
    EXPECT_TRUE(failures.empty());
    WatchedFile file = recovered();
    EXPECT_EQ(file.getRecoveredStatus(), WatchedFile::RS_RECOVERED);
    EXPECT_EQ(file.getFile(), path);
    ASSERT_EQ(file.getVersionCount(), 3u);
    for (uint32_t v = 0; v < 3; ++v)
        EXPECT_EQ(decoded(file, v), contents[v]);
    EXPECT_EQ(world.quarantineRows(), 0u);
    EXPECT_EQ(world.folders.filesIn(QUARANTINE_DIR), 0u);
}

TEST_F(QuarantineTest, ADuplicateCopyIsNotQuarantined) {
    quarantine(0);
    const size_t filesBefore = world.folders.filesIn(QUARANTINE_DIR);
    Testing::LogFileCapture log;
    quarantine(0);
    EXPECT_EQ(world.quarantineRows(), chunks[0].size());
    EXPECT_EQ(world.folders.filesIn(QUARANTINE_DIR), filesBefore);
    EXPECT_TRUE(logged(log.messages(), "File is already in quarantine. This is most likely because several "
                                       "backup copies exist on different buddies"));
    // The placeholder of a chunk is replaced by the real thing.
    const ActualFile placeholder;
    world.archiver.getQuarantineStore().putChunk(chunks[1][0], &placeholder);
    quarantine(1);
    ActualFile actual;
    ASSERT_TRUE(world.archiver.getQuarantineStore().findChunk(chunks[1][0], &actual));
    EXPECT_TRUE(Platform::doesFileExist(actual.path));
}

TEST_F(QuarantineTest, AVersionWithoutItsPredecessorWaits) {
    quarantine(2);
    Testing::LogFileCapture log;
    std::vector<FileReconstructionException> failures;
    EXPECT_FALSE(release(failures));
    EXPECT_TRUE(logged(log.messages(), "Intervening version doesn't exist - can't release"));
    EXPECT_EQ(recovered().getVersionCount(), 0u);
    EXPECT_EQ(world.quarantineRows(), chunks[2].size());

    // Once the chunks of the versions before it have come too, the next pass releases all three.
    quarantine(0);
    quarantine(1);
    EXPECT_TRUE(release(failures));
    EXPECT_EQ(decoded(recovered(), 2), contents[2]);
}

TEST_F(QuarantineTest, AVersionWhosePredecessorHasNoDataIsRecordedButNotRebuilt) {
    quarantine(0);
    const ActualFile placeholder;
    for (const Chunk& chunk : chunks[0])
        world.archiver.getQuarantineStore().putChunk(chunk, &placeholder);
    quarantine(1);
    std::vector<FileReconstructionException> failures;
    EXPECT_FALSE(release(failures));
    WatchedFile file = recovered();
    ASSERT_EQ(file.getVersionCount(), 2u);
    EXPECT_TRUE(file.getVersion(0).getFileData().empty());
    EXPECT_TRUE(file.getVersion(1).getFileData().empty());
    // Version 0's placeholders are gone; version 1's real chunks stay for a later pass.
    EXPECT_EQ(world.quarantineRows(), chunks[1].size());
}

TEST_F(QuarantineTest, AnIncompleteVersionKeepsItsChunksAndLosesItsPlaceholders) {
    // A large version, so that it has several chunks.
    WatchedFile big = world.watch("big.bin");
    world.archive(big, Testing::randomBytes(5 * 1024 * 1024, 3));
    const std::vector<Chunk> bigChunks = world.chunksOf(big, 0);
    ASSERT_EQ(bigChunks.size(), 3u);
    const std::map<uint32_t, FilePath> bigFiles = world.chunkFilesOf(big, 0);
    std::vector<FilePath> stored;
    big.remove(stored);
    for (const FilePath& data : stored)
        tryDeleteFile(data);
    world.archiver.putChunkInQuarantine(bigChunks[0], bigFiles.at(0));
    const ActualFile placeholder;
    world.archiver.getQuarantineStore().putChunk(bigChunks[1], &placeholder);

    std::vector<FileReconstructionException> failures;
    EXPECT_FALSE(release(failures));
    EXPECT_TRUE(world.archiver.getQuarantineStore().hasChunk(bigChunks[0]));
    EXPECT_FALSE(world.archiver.getQuarantineStore().hasChunk(bigChunks[1]));
}

TEST_F(QuarantineTest, ABatchQuarantinesWhatArrivedAndNamesAFileThatCouldNotMove) {
    ASSERT_EQ(chunks[0].size(), 1u);
    ASSERT_EQ(chunks[2].size(), 1u);
    const auto copyOf = [&](uint32_t v) {
        const FilePath copy = world.locationFile();
        Platform::copyFile(files[v].at(0), copy, true);
        return copy;
    };
    // Version 2 came from another location before: its second copy is not taken.
    world.archiver.putChunkInQuarantine(chunks[2][0], copyOf(2));
    ActualFile kept;
    ASSERT_TRUE(world.archiver.getQuarantineStore().findChunk(chunks[2][0], &kept));
    const FilePath first = copyOf(0), gone = world.locationFile(), second = copyOf(2);

    try {
        world.archiver.putChunksInQuarantine({chunks[0][0], chunks[1][0], chunks[2][0]}, {first, gone, second});
        ADD_FAILURE() << "a file that is not there was quarantined";
    } catch (FileException& e) {
        EXPECT_EQ(e.getMessage().rfind("Couldn't move file: " + gone.toUTF8(), 0), 0u) << e.getMessage();
    }

    ActualFile actual;
    ASSERT_TRUE(world.archiver.getQuarantineStore().findChunk(chunks[0][0], &actual));
    EXPECT_TRUE(actual.path.toUTF8().rfind(QUARANTINE_DIR.toUTF8(), 0) == 0) << actual.path.toUTF8();
    EXPECT_EQ(actual.size, Platform::getFileSize(actual.path));
    EXPECT_FALSE(Platform::doesFileExist(first));
    EXPECT_FALSE(world.archiver.getQuarantineStore().hasChunk(chunks[1][0]));
    ASSERT_TRUE(world.archiver.getQuarantineStore().findChunk(chunks[2][0], &actual));
    EXPECT_EQ(actual.path.toUTF8(), kept.path.toUTF8());
    EXPECT_FALSE(Platform::doesFileExist(second));
    EXPECT_EQ(world.quarantineRows(), 2u);

    // Fetched again, the missing chunk completes the file: every version comes back.
    quarantine(1);
    expectAPassGivesEveryVersionBack();
}

// The chunks of one batch share a quarantine subfolder; a chunk quarantined in another subfolder
// before (as single chunks and earlier versions of the program put them, one random subfolder
// each) is found by its row all the same, and one release rebuilds every version from both.
TEST_F(QuarantineTest, ABatchSharesOneSubfolderAndAChunkPutElsewhereBeforeIsStillReleased) {
    for (uint32_t v = 0; v < 3; ++v)
        ASSERT_EQ(chunks[v].size(), 1u) << v;
    const auto copyOf = [&](uint32_t v) {
        const FilePath copy = world.locationFile();
        Platform::copyFile(files[v].at(0), copy, true);
        return copy;
    };
    world.archiver.putChunksInQuarantine({chunks[1][0], chunks[2][0]}, {copyOf(1), copyOf(2)});
    ActualFile one, two;
    ASSERT_TRUE(world.archiver.getQuarantineStore().findChunk(chunks[1][0], &one));
    ASSERT_TRUE(world.archiver.getQuarantineStore().findChunk(chunks[2][0], &two));
    const FilePath folder = one.path.getParentFolder();
    EXPECT_EQ(two.path.getParentFolder(), folder);
    EXPECT_EQ(folder.getParentFolder(), QUARANTINE_DIR);
    EXPECT_NE(one.path, two.path);
    for (const ActualFile& actual : {one, two})
        EXPECT_EQ(actual.size, Platform::getFileSize(actual.path)) << actual.path.toUTF8();

    // Version 0 sits where an earlier program left it: another subfolder, a name of its own.
    const FilePath elsewhere = QUARANTINE_DIR /
                               FilePath(folder.getNamePart() == FilePath(L"0A") ? L"0B" : L"0A") /
                               FilePath(L"1_1262700189_42");
    Platform::copyFile(files[0].at(0), elsewhere, true);
    const ActualFile earlier{elsewhere, Platform::getFileSize(elsewhere)};
    world.archiver.getQuarantineStore().putChunk(chunks[0][0], &earlier);
    EXPECT_EQ(world.quarantineRows(), 3u);
    // Arriving again, it is known to be quarantined and keeps its file.
    const FilePath again = copyOf(0);
    world.archiver.putChunksInQuarantine({chunks[0][0]}, {again});
    EXPECT_FALSE(Platform::doesFileExist(again));
    ActualFile kept;
    ASSERT_TRUE(world.archiver.getQuarantineStore().findChunk(chunks[0][0], &kept));
    EXPECT_EQ(kept.path, elsewhere);

    expectAPassGivesEveryVersionBack();
}

TEST_F(QuarantineTest, ChunksArrivingWhileAPassWaitsForAJoinAreQuarantinedAtOnce) {
    for (uint32_t v = 0; v < 3; ++v)
        quarantine(v);
    WatchedFile other = world.watch("other.txt");
    world.archive(other, Testing::versionText(7));
    const Chunk otherChunk = world.chunksOf(other, 0).at(0);
    const FilePath otherFile = world.chunkFilesOf(other, 0).at(0);
    // Every join waits at a gate until the test opens it; the pass, which has recorded the file
    // and its first version, then waits for the join before it goes on to the next version.
    struct Gate {
        std::mutex lock;
        std::condition_variable changed;
        bool joining = false, open = false;
        void letGo() {
            std::lock_guard<std::mutex> guard(lock);
            open = true;
            changed.notify_all();
        }
    } gate;
    struct HeldJoins : ArchiveRecover {
        struct Held : PreparedRebuild {
            Held(std::unique_ptr<PreparedRebuild> inner, Gate& gate) : inner(std::move(inner)), gate(gate) {}
            void join() override {
                std::unique_lock<std::mutex> guard(gate.lock);
                gate.joining = true;
                gate.changed.notify_all();
                gate.changed.wait(guard, [this] { return gate.open; });
                guard.unlock();
                inner->join();
            }
            void finish() override { inner->finish(); }
            std::unique_ptr<PreparedRebuild> inner;
            Gate& gate;
        };
        HeldJoins(FileArchiver& archive, Gate& gate) : ArchiveRecover(archive), gate(gate) {}
        std::unique_ptr<PreparedRebuild> prepareRebuild(const WatchedFile& f, Version& v, const ChunkMap& c,
                                                        const ChunkFileMap& m) override {
            std::unique_ptr<PreparedRebuild> inner = archive.prepareRebuild(f, v, c, m);
            return inner ? std::make_unique<Held>(std::move(inner), gate) : nullptr;
        }
        Gate& gate;
    } recover(world.archiver, gate);
    // A write that waited for the pass's join would give up after this long instead of for ever.
    Databases::setBusyGiveUpMs(20000);
    struct RestoreGiveUp {
        ~RestoreGiveUp() { Databases::setBusyGiveUpMs(Databases::BUSY_GIVE_UP_MS); }
    } restoreGiveUp;
    bool released = false;
    uint32_t pass = 0;
    // The gate opens and the pass ends whatever this test meets.
    struct EndPass {
        Gate& gate;
        uint32_t& pass;
        ~EndPass() {
            gate.letGo();
            if (pass)
                Thread::join(pass);
        }
    } endPass{gate, pass};
    pass = Thread::startThread(
        [&] {
            QuarantineReleaser releaser(recover, world.archiver.getQuarantineStore(), false);
            released = releaser.releaseAll(nullptr, nullptr);
        },
        PRIORITY_NORMAL, "Release pass");
    {
        std::unique_lock<std::mutex> guard(gate.lock);
        gate.changed.wait(guard, [&] { return gate.joining; });
    }

    // The download work puts the chunk of another file in quarantine meanwhile.
    std::string failure;
    try {
        world.archiver.putChunkInQuarantine(otherChunk, otherFile);
    } catch (ExceptionWithLine& e) {
        failure = e.what();
    }
    gate.letGo();
    Thread::join(std::exchange(pass, 0));

    EXPECT_EQ(failure, "");
    EXPECT_TRUE(world.archiver.getQuarantineStore().hasChunk(otherChunk));
    EXPECT_TRUE(released);
    for (uint32_t v = 0; v < 3; ++v)
        EXPECT_EQ(decoded(recovered(), v), contents[v]) << v;
}

TEST_F(QuarantineTest, AFailedRebuildIsReportedAndItsChunksAreDiscarded) {
    quarantine(0);
    // A well signed chunk of version 1 over the wrong bytes: joined, its check value fails.
    const Chunk& chunk = chunks[1][0];
    const FilePath wrong =
        Testing::writeChunkFileOf(chunk, std::string(chunk.chunkSize, 'z'), world.keys, world.locationFile());
    world.archiver.putChunkInQuarantine(chunk, wrong);
    ActualFile actual;
    ASSERT_TRUE(world.archiver.getQuarantineStore().findChunk(chunk, &actual));

    std::vector<FileReconstructionException> failures;
    EXPECT_TRUE(release(failures));
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].getMessage(), "Reconstructed delta check failed");
    EXPECT_EQ(failures[0].getVersion().getVersionNumber(), 1u);
    EXPECT_EQ(world.quarantineRows(), 0u);
    EXPECT_FALSE(Platform::doesFileExist(actual.path));
    EXPECT_EQ(decoded(recovered(), 0), contents[0]);
    EXPECT_TRUE(recovered().getVersion(1).getFileData().empty());
}

TEST_F(QuarantineTest, ChunksOfTwoVersionsUnderOneNumberAreReportedNotFatal) {
    quarantine(0);
    Chunk stray = chunks[0][0];
    stray.id.checkDelta = bytes("\x09\x09\x09\x09");
    stray.chunk = 1;
    stray.maxChunks = 2;
    world.archiver.getQuarantineStore().putChunk(stray, nullptr);
    std::vector<FileReconstructionException> failures;
    EXPECT_FALSE(release(failures));
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].getMessage().rfind("Expected ", 0), 0u) << failures[0].getMessage();
    EXPECT_EQ(world.quarantineRows(), 0u);
}

// Rows of a run that can never be released (its version 10 has no predecessor), to fill the table.
void fillQuarantine(size_t rows) {
    const std::string key = getLocalUser().getFilenameKey();
    const FilePath fillerPath("/nowhere/filler.bin");
    const WatchedVersionID id(
        WatchedFileRun(UniqueID("me"), Cryptography::encryptFilePath(fillerPath, key), TimeStamp(5)), 10,
        TimeStamp(6), 1, bytes("\x01\x02\x03\x04"), bytes("\x05\x06\x07\x08"), uint64_t(rows) * CHUNK_SIZE);
    const WatchedVersionStore store(QUARANTINE_TABLE_NAME);
    Databases::TransactionScope transaction = Databases::getMainDatabase().beginTransaction(true);
    const ActualFile placeholder;
    for (uint32_t i = 0; i < rows; ++i)
        store.putChunk(Chunk(id, i, static_cast<uint32_t>(rows), CHUNK_SIZE), &placeholder);
    transaction.close();
}

TEST_F(QuarantineTest, ReleasesFromMemoryAndFromTheTableAreTheSame) {
    for (bool atLimit : {false, true}) {
        SCOPED_TRACE(atLimit ? "50000 rows" : "49999 rows");
        {
            Databases::DBSession session = Databases::getMainDatabase().getSession();
            session.executeQuery("DELETE FROM QUARANTINE");
            session.executeQuery("DELETE FROM VERSIONS");
            session.executeQuery("DELETE FROM WATCHEDFILES");
        }
        for (uint32_t v = 0; v < 3; ++v)
            quarantine(v);
        size_t real = 0;
        for (const auto& versionChunks : chunks)
            real += versionChunks.size();
        fillQuarantine(QuarantineReleaser::IN_MEMORY_ROW_LIMIT - real - (atLimit ? 0 : 1));

        QuarantineReleaser releaser(world.archiver, world.archiver.getQuarantineStore(), false);
        EXPECT_EQ(releaser.isInMemory(), !atLimit);
        EXPECT_TRUE(releaser.releaseAll(nullptr, nullptr));
        EXPECT_TRUE(releaser.getFailures().empty());
        WatchedFile file = recovered();
        ASSERT_EQ(file.getVersionCount(), 3u);
        for (uint32_t v = 0; v < 3; ++v)
            EXPECT_EQ(decoded(file, v), contents[v]);
        // The filler waits, untouched, in both.
        EXPECT_EQ(world.quarantineRows(), QuarantineReleaser::IN_MEMORY_ROW_LIMIT - real - (atLimit ? 0 : 1));
    }
}

TEST_F(QuarantineTest, ATimeLimitStopsOnlyAfterSomethingWasHandedOver) {
    Testing::FakeClock clock;
    quarantine(0);
    // A second file, whose run comes later in the pass.
    WatchedFile other = world.watch("other-letter.txt");
    world.archive(other, "other content");
    const std::vector<Chunk> otherChunks = world.chunksOf(other, 0);
    const std::map<uint32_t, FilePath> otherFiles = world.chunkFilesOf(other, 0);
    other.getVersion(0).deleteLocalCache();
    world.archiver.putChunkInQuarantine(otherChunks[0], otherFiles.at(0));

    // The limit has passed by the first release; the pass stops after that run.
    struct AdvancingRecover : IRecoverVersions {
        AdvancingRecover(FileArchiver& archive, Testing::FakeClock& clock) : archive(archive), clock(clock) {}
        void recoverVersion(const WatchedFile& f, Version& v, const ChunkMap& c,
                            const ChunkFileMap& m) override {
            archive.recoverVersion(f, v, c, m);
            clock.advanceMs(60000);
            ++released;
        }
        void discardChunk(const Chunk& chunk) override { archive.discardChunk(chunk); }
        FileArchiver& archive;
        Testing::FakeClock& clock;
        int released = 0;
    } recover(world.archiver, clock);
    const uint32_t limit = 30000;
    QuarantineReleaser releaser(recover, world.archiver.getQuarantineStore(), false);
    EXPECT_TRUE(releaser.releaseAll(&limit, nullptr));
    EXPECT_EQ(recover.released, 1);
    EXPECT_EQ(world.quarantineRows(), 1u);
}

// Many files whose versions must all come back from their chunks, one version each, some of
// them large enough for several chunks and a few damaged: a pass joins them on several workers.
class ManyQuarantinedFilesTest : public QuarantineTest {
protected:
    struct One {
        WatchedFile file;
        std::string content;
        std::vector<Chunk> chunks;
        bool damaged = false;
    };

    void SetUp() override {
        QuarantineTest::SetUp();
        if (IsSkipped())
            return;
        std::mt19937 random(55);
        for (size_t i = 0; i < 24; ++i) {
            One one;
            one.file = world.watch(Testing::numbered("many", i) + ".dat");
            if (i % 8 == 5) {
                // Bytes that do not compress, stored whole: three chunks.
                one.content.resize(2 * CHUNK_SIZE + 1000 * i);
                for (char& c : one.content)
                    c = static_cast<char>(random());
            } else {
                one.content = Testing::versionText(static_cast<int>(i), 200 + 50 * i);
            }
            world.archive(one.file, one.content);
            one.chunks = world.chunksOf(one.file, 0);
            const std::map<uint32_t, FilePath> chunkFiles = world.chunkFilesOf(one.file, 0);
            one.file.getVersion(0).deleteLocalCache();
            one.damaged = i % 7 == 3;
            for (const Chunk& chunk : one.chunks) {
                FilePath copy = world.locationFile();
                if (one.damaged && chunk.chunk + 1 == chunk.maxChunks)
                    // Well signed, over the wrong bytes: the joined version's check fails.
                    copy =
                        Testing::writeChunkFileOf(chunk, std::string(chunk.chunkSize, 'z'), world.keys, copy);
                else
                    Platform::copyFile(chunkFiles.at(chunk.chunk), copy, true);
                world.archiver.putChunkInQuarantine(chunk, copy);
            }
            many.push_back(std::move(one));
        }
    }

    bool local(const One& one) { return !one.file.getVersion(0).getFileData().empty(); }
    bool quarantined(const One& one) {
        for (const Chunk& chunk : one.chunks)
            if (!world.archiver.getQuarantineStore().hasChunk(chunk))
                return false;
        return true;
    }

    // Every file but the damaged ones comes back as it was, and the quarantine is empty.
    void expectEveryFileButTheDamagedBack() {
        for (const One& one : many) {
            SCOPED_TRACE(one.file.getFileUTF8());
            if (one.damaged)
                EXPECT_FALSE(local(one));
            else
                EXPECT_EQ(decoded(one.file, 0), one.content);
        }
        EXPECT_EQ(world.quarantineRows(), 0u);
    }

    // The next pass rebuilds what is left.
    void expectTheNextPassRebuildsTheRest() {
        std::vector<FileReconstructionException> failures;
        EXPECT_TRUE(release(failures));
        expectEveryFileButTheDamagedBack();
    }

    std::vector<One> many;
};

TEST_F(ManyQuarantinedFilesTest, APassRebuildsThemAllAtOnceWithTheFailuresInTheOrderOfTheRuns) {
    const size_t temporaries = world.folders.filesIn(TEMP_DIR);
    std::vector<FileReconstructionException> failures;
    EXPECT_TRUE(release(failures));

    std::set<WatchedFileRun> damagedRuns;
    for (const One& one : many)
        if (one.damaged)
            damagedRuns.insert(one.file.getWatchedFileRun());
    std::vector<WatchedFileRun> failed;
    for (const FileReconstructionException& failure : failures) {
        EXPECT_EQ(failure.getMessage(), "Reconstructed delta check failed");
        failed.push_back(failure.getVersion().getWatchedFile().getWatchedFileRun());
    }
    EXPECT_EQ(failed, std::vector<WatchedFileRun>(damagedRuns.begin(), damagedRuns.end()));
    expectEveryFileButTheDamagedBack();
    EXPECT_EQ(world.folders.filesIn(QUARANTINE_DIR), 0u);
    // No joined plaintext stays behind, of a good version or a damaged one.
    EXPECT_EQ(world.folders.filesIn(TEMP_DIR), temporaries);
}

TEST_F(ManyQuarantinedFilesTest, ACancelAmongTheRebuildsLeavesNoPlaintextAndTheNextPassEndsTheWork) {
    // The pass's thread is cancelled as it hands the sixth version over.
    struct CancellingRecover : ArchiveRecover {
        using ArchiveRecover::ArchiveRecover;
        std::unique_ptr<PreparedRebuild> prepareRebuild(const WatchedFile& f, Version& v, const ChunkMap& c,
                                                        const ChunkFileMap& m) override {
            if (++prepared == 6)
                Thread::interruptCurrent();
            return archive.prepareRebuild(f, v, c, m);
        }
        int prepared = 0;
    } recover(world.archiver);
    const size_t temporaries = world.folders.filesIn(TEMP_DIR);
    bool cancelled = false;
    const uint32_t pass = Thread::startThread(
        [&] {
            QuarantineReleaser releaser(recover, world.archiver.getQuarantineStore(), false);
            try {
                releaser.releaseAll(nullptr, nullptr);
            } catch (ThreadInterruptedException&) {
                cancelled = true;
            }
        },
        PRIORITY_NORMAL, "Release pass");
    Thread::join(pass);
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(world.folders.filesIn(TEMP_DIR), temporaries);
    // Each version was either rebuilt whole or keeps its chunks for the next pass.
    size_t rebuilt = 0;
    for (const One& one : many) {
        SCOPED_TRACE(one.file.getFileUTF8());
        if (local(one)) {
            ++rebuilt;
            EXPECT_EQ(decoded(one.file, 0), one.content);
        } else {
            EXPECT_TRUE(quarantined(one));
        }
    }
    EXPECT_LT(rebuilt, many.size() - 3);

    expectTheNextPassRebuildsTheRest();
    EXPECT_EQ(world.folders.filesIn(TEMP_DIR), temporaries);
}

TEST_F(ManyQuarantinedFilesTest, AFileThatCannotBeMovedLeavesOnlyItsVersionUnrecordedInItsBatch) {
    // The joined file of the second version finished vanishes before its batch is moved: the
    // batch's move fails for it alone (the second, so that its batch has others on both sides
    // unless the pass splits batches twice in a row around it). Which versions went into that
    // batch is seen from the steps: 'P' as each is prepared to move, 'R' as each is recorded.
    struct Steps {
        std::vector<std::pair<char, WatchedFileRun>> seen; // 'P' prepared to move, 'R' recorded
        int prepared = 0;
        bool sabotaged = false;
        WatchedFileRun lost;
    } steps;
    struct LosingRecover : ArchiveRecover {
        struct Losing : PreparedRebuild {
            Losing(std::unique_ptr<PreparedRebuild> inner, Steps& steps, WatchedFileRun run)
                : inner(std::move(inner)), steps(steps), run(std::move(run)) {}
            void join() override { inner->join(); }
            void finish() override { inner->finish(); }
            bool prepareMove(Move& move) override {
                if (!inner->prepareMove(move))
                    return false;
                steps.seen.emplace_back('P', run);
                if (++steps.prepared == 2) {
                    steps.sabotaged = true;
                    steps.lost = run;
                    Platform::deleteFile(move.joined);
                }
                return true;
            }
            void recordMoved() override {
                inner->recordMoved();
                steps.seen.emplace_back('R', run);
            }
            std::unique_ptr<PreparedRebuild> inner;
            Steps& steps;
            WatchedFileRun run;
        };
        LosingRecover(FileArchiver& archive, Steps& steps) : ArchiveRecover(archive), steps(steps) {}
        std::unique_ptr<PreparedRebuild> prepareRebuild(const WatchedFile& f, Version& v, const ChunkMap& c,
                                                        const ChunkFileMap& m) override {
            std::unique_ptr<PreparedRebuild> inner = archive.prepareRebuild(f, v, c, m);
            return inner ? std::make_unique<Losing>(std::move(inner), steps, f.getWatchedFileRun()) : nullptr;
        }
        Steps& steps;
    } recover(world.archiver, steps);
    const size_t temporaries = world.folders.filesIn(TEMP_DIR);
    const size_t storedBefore = world.folders.filesIn(MY_FILES_DIR);

    std::string message;
    {
        QuarantineReleaser releaser(recover, world.archiver.getQuarantineStore(), false);
        try {
            releaser.releaseAll(nullptr, nullptr);
            ADD_FAILURE() << "the pass went on after a file could not be moved";
        } catch (FileException& e) {
            message = e.getMessage();
        }
    }
    ASSERT_TRUE(steps.sabotaged);
    EXPECT_EQ(message.rfind("Couldn't move file: ", 0), 0u) << message;

    // The batch of the lost version: among the versions prepared since the last record before it,
    // those recorded after it. The versions of the next batch may be prepared before the lost
    // batch's move ends and its versions are recorded; the failure ends the pass before they are.
    size_t lostAt = 0;
    while (lostAt < steps.seen.size() && !(steps.seen[lostAt].first == 'P' && steps.seen[lostAt].second == steps.lost))
        ++lostAt;
    ASSERT_LT(lostAt, steps.seen.size());
    size_t begin = lostAt;
    while (begin > 0 && steps.seen[begin - 1].first == 'P')
        --begin;
    std::set<WatchedFileRun> recordedAfter;
    for (size_t i = lostAt; i < steps.seen.size(); ++i)
        if (steps.seen[i].first == 'R')
            recordedAfter.insert(steps.seen[i].second);
    std::set<WatchedFileRun> batch{steps.lost};
    for (size_t i = begin; i < steps.seen.size() && steps.seen[i].first == 'P'; ++i)
        if (recordedAfter.count(steps.seen[i].second))
            batch.insert(steps.seen[i].second);
    ASSERT_GT(batch.size(), 1u) << "the lost version was moved alone";

    size_t recorded = 0;
    for (const One& one : many) {
        SCOPED_TRACE(one.file.getFileUTF8());
        const WatchedFileRun run = one.file.getWatchedFileRun();
        if (run == steps.lost) {
            // Not recorded, nothing of it in the archive, and its chunks wait for the next pass.
            EXPECT_FALSE(local(one));
            EXPECT_TRUE(quarantined(one));
        } else if (batch.count(run)) {
            // Every other version of its batch was moved and recorded whole.
            EXPECT_EQ(decoded(one.file, 0), one.content);
            EXPECT_FALSE(world.archiver.getQuarantineStore().hasChunk(one.chunks[0]));
        } else if (!one.damaged && !local(one)) {
            EXPECT_TRUE(quarantined(one));
        }
        recorded += local(one) ? 1 : 0;
    }
    // Every stored file in the archive is a recorded version's: none of the lost one, and none of
    // a version finished but never moved.
    EXPECT_EQ(world.folders.filesIn(MY_FILES_DIR), storedBefore + recorded);
    EXPECT_EQ(world.folders.filesIn(TEMP_DIR), temporaries);

    expectTheNextPassRebuildsTheRest();
}

} // namespace
} // namespace Velmora
