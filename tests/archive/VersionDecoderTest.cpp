#include "archive/VersionDecoder.h"

#include "ArchiveTestSupport.h"
#include "archive/FileArchiver.h"
#include "platform/Exceptions.h"
#include "platform/FileOperations.h"
#include "streams/crypto/Hashes.h"
#include "support/Eventually.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <thread>

namespace Velmora {
namespace {

namespace fs = std::filesystem;
using Testing::ArchiveFolders;
using Testing::pathOf;

// A run of versions stored by the real tool, as the archive stores them: version 0 whole, each
// later one a delta against the plain version before it.
class StoredRun : public DecodableRun {
public:
    StoredRun(ArchiveFolders& folders, int count, const std::string& name = "report") {
        run = WatchedFileRun(UniqueID("me"), FilePathEncrypted("ENC" + name), TimeStamp(1000));
        for (int v = 0; v < count; ++v) {
            contents.push_back(Testing::versionText(v) + name);
            const FilePath plain = pathOf(folders.write(name + ".v" + std::to_string(v), contents.back()));
            const FilePath stored = MY_FILES_DIR / FilePath(name + std::to_string(v) + ".xd");
            if (v == 0)
                FileArchiver::compressWhole(plain, stored);
            else
                FileArchiver::compressDelta(plain, plainFiles.back(), stored);
            plainFiles.push_back(plain);
            storedFiles.push_back(stored);
            ids.emplace_back(run, static_cast<uint32_t>(v), TimeStamp(2000 + v), contents.back().size(),
                             Cryptography::hashFile(plain), Cryptography::hashFile(stored),
                             Platform::getFileSize(stored));
        }
        folders.resetRuns();
    }

    bool findVersion(uint32_t n, FilePath& storedFile, WatchedVersionID& id) override {
        if (n >= ids.size())
            return false;
        storedFile = storedFiles[n];
        id = ids[n];
        return true;
    }
    FilePath getPath() const override { return FilePath(L"/home/me/report"); }
    std::string describeRun() const override { return run.toString(); }

    WatchedFileRun run;
    std::vector<std::string> contents;
    std::vector<FilePath> plainFiles, storedFiles;
    std::vector<WatchedVersionID> ids;
};

class VersionDecoderTest : public testing::Test {
protected:
    void SetUp() override {
        if (!folders.haveTool())
            GTEST_SKIP() << "xdelta3 or the wrapper is missing";
    }
    FilePath destination(const std::string& name) {
        fs::create_directories(folders.dir.path() / "restored");
        return pathOf(folders.dir.path() / "restored" / name);
    }

    ArchiveFolders folders;
    DecompressionCache cache;
    VersionDecoder decoder{cache};
};

TEST_F(VersionDecoderTest, ADecodeWalksTheRunAndLeavesOnlyItsVersionCached) {
    StoredRun run(folders, 4);
    {
        VersionDecoder::Decoded decoded = decoder.decode(run, 3, FilePath());
        // Three deltas by the tool; the whole first version, a small one, is decoded in this process.
        EXPECT_EQ(folders.runs(), 3);
        EXPECT_EQ(ArchiveFolders::read(decoded.path), run.contents[3]);
        EXPECT_TRUE(decoded.path.isDescendentOf(DECOMP_CACHE));
    }
    ASSERT_EQ(cache.getCount(), 1u);
    EXPECT_EQ(cache.keysInEvictionOrder()[0], run.ids[3]);
    EXPECT_EQ(folders.filesIn(DECOMP_CACHE), 1u); // the cached files of versions 0 to 2 are gone
    EXPECT_EQ(folders.filesIn(TEMP_DIR), 0u);

    folders.resetRuns();
    FilePath cachedPath = decoder.decode(run, 3, FilePath()).path;
    EXPECT_EQ(folders.runs(), 0);
    const FilePath copy = destination("copy");
    EXPECT_EQ(decoder.decode(run, 3, copy).path, copy);
    EXPECT_EQ(folders.runs(), 0);
    EXPECT_EQ(ArchiveFolders::read(copy), run.contents[3]);
    EXPECT_TRUE(Platform::doesFileExist(cachedPath)); // a copy, the cached file stays
}

TEST_F(VersionDecoderTest, ADecodeStopsAtTheNearestCachedVersion) {
    StoredRun run(folders, 4);
    decoder.decode(run, 1, FilePath());
    folders.resetRuns();

    const FilePath out = destination("v3");
    decoder.decode(run, 3, out);
    EXPECT_EQ(folders.runs(), 2); // the deltas of versions 2 and 3
    EXPECT_EQ(ArchiveFolders::read(out), run.contents[3]);
    // Version 2 was cached on the way and replaced version 1; version 3 went to its destination only.
    ASSERT_EQ(cache.getCount(), 1u);
    EXPECT_EQ(cache.keysInEvictionOrder()[0], run.ids[2]);
}

TEST_F(VersionDecoderTest, AnEntryWhoseFileWentIsDecodedAgain) {
    StoredRun run(folders, 2);
    const FilePath cached = decoder.decode(run, 1, FilePath()).path;
    fs::remove(cached.toUTF8());
    folders.resetRuns();
    VersionDecoder::Decoded again = decoder.decode(run, 1, FilePath());
    EXPECT_EQ(folders.runs(), 1); // the delta; the first version is decoded in this process
    EXPECT_EQ(ArchiveFolders::read(again.path), run.contents[1]);
}

TEST_F(VersionDecoderTest, MissingVersionsAndVersionsWithoutLocalData) {
    StoredRun run(folders, 2);
    EXPECT_EXCEPTION_MESSAGE(decoder.decode(run, 2, FilePath()), InvalidArgException,
                             "Couldn't get version 2 of wf " + run.run.toString());
    decoder.decode(run, 1, FilePath());
    // Its plain content is cached, but a version without its stored file is not handed out: the
    // failure names the version and what it lacks.
    run.storedFiles[1].clear();
    folders.resetRuns();
    EXPECT_EXCEPTION_MESSAGE(decoder.decode(run, 1, FilePath()), Exception,
                             "Version 1 of wf " + run.run.toString() +
                                 " has no stored file here: it was never rebuilt from its chunks");
    EXPECT_EQ(folders.runs(), 0);
    // A later version that needs it says which one is missing.
    StoredRun longer(folders, 3, "longer");
    longer.storedFiles[1].clear();
    EXPECT_EXCEPTION_MESSAGE(decoder.decode(longer, 2, FilePath()), Exception,
                             "Version 1 of wf " + longer.run.toString() +
                                 " has no stored file here: it was never rebuilt from its chunks");
}

TEST_F(VersionDecoderTest, AFailedDecodeLeavesNoPlainContent) {
    StoredRun run(folders, 3);
    // The delta of version 2 is damaged: versions 0 and 1 decode, version 2 fails.
    std::ofstream(run.storedFiles[2].toUTF8(), std::ios::binary | std::ios::trunc) << "not a delta";
    const FilePath out = destination("v2");
    EXPECT_EXCEPTION_MESSAGE(decoder.decode(run, 2, out), FileException,
                             "Xdelta reported failure - probably file no longer exists");
    EXPECT_FALSE(Platform::doesFileExist(out));
    EXPECT_THROW(decoder.decode(run, 2, FilePath()), FileException);
    EXPECT_EQ(folders.filesIn(TEMP_DIR), 0u);
    // What decoded on the way stays cached: version 1, the reference.
    ASSERT_EQ(cache.getCount(), 1u);
    EXPECT_EQ(cache.keysInEvictionOrder()[0], run.ids[1]);
    EXPECT_EQ(folders.filesIn(DECOMP_CACHE), 1u);
}

TEST_F(VersionDecoderTest, TwoThreadsDecodingOneVersionShareOneDecode) {
    StoredRun run(folders, 3);
    std::string results[2];
    auto decode = [&](int i) {
        VersionDecoder::Decoded decoded = decoder.decode(run, 2, FilePath());
        results[i] = ArchiveFolders::read(decoded.path);
    };
    std::thread first(decode, 0), second(decode, 1);
    first.join();
    second.join();
    EXPECT_EQ(results[0], run.contents[2]);
    EXPECT_EQ(results[1], run.contents[2]);
    EXPECT_EQ(folders.runs(), 2); // the two deltas, once
    EXPECT_EQ(cache.getCount(), 1u);
}

// While the tool reads a delta's reference, another thread evicts that reference from the cache:
// the reference's file stays until the decode is done with it, and goes then.
TEST_F(VersionDecoderTest, EvictionDuringADecodeDoesNotPullItsReference) {
    StoredRun run(folders, 3);
    const FilePath reference = decoder.decode(run, 1, FilePath()).path;
    const fs::path started = folders.dir.path() / "started", go = folders.dir.path() / "go";
    // The tool announces that it started and waits (bounded) for the test's go-ahead.
    folders.setToolBody("touch \"" + started.string() + "\"\ni=0\nwhile [ ! -e \"" + go.string() +
                        "\" ] && [ $i -lt 2000 ]; do i=$((i+1)); sleep 0.01; done\nexec \"" +
                        folders.realWrapper.string() + "\" \"$@\"");
    const FilePath out = destination("v2");
    std::thread decoding([&] { decoder.decode(run, 2, out); });
    ASSERT_TRUE(Testing::eventually([&] { return fs::exists(started); }));
    cache.remove(run.ids[1]);
    EXPECT_EQ(cache.getCount(), 0u);
    EXPECT_TRUE(Platform::doesFileExist(reference)); // pinned by the running decode
    std::ofstream(go.string()) << "go";
    decoding.join();
    EXPECT_EQ(ArchiveFolders::read(out), run.contents[2]);
    EXPECT_FALSE(Platform::doesFileExist(reference)); // the last pin went
}

} // namespace
} // namespace Velmora
