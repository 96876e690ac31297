/*
 * Checks that a list written from an iterator to a stream gives the same blob format as the
 * in-memory path, and that the temporary file used on the way never stays behind. Items are first
 * spooled to a file under TEMP_DIR, which reveals their count, and only then copied to the sink
 * behind a flag byte, deflated above 50 items. The fixture points the global TEMP_DIR at a private
 * folder, so that leftovers can be counted, and a fake clock lets tests decide when a time-based
 * progress report falls due.
 */
#include "platform/Exceptions.h"
#include "platform/Settings.h"
#include "streams/MemoryStreams.h"
#include "streams/ProgressCallback.h"
#include "streams/Vectors.h"
#include "support/FakeClock.h"
#include "support/TempDir.h"
#include "watch/Chunk.h"

#include <filesystem>
#include <functional>
#include <gtest/gtest.h>

namespace Velmora {
namespace {

// Four consecutive indexes share one version: index 6 gives path suffix 1, time 1 and position 2
// of 4. The result depends on the index alone, so a test can build the expected list a second
// time.
Chunk makeChunk(uint32_t index) {
    WatchedVersionID id(
        WatchedFileRun(UniqueID("owner"), FilePathEncrypted("cGF0aA" + std::to_string(index / 4)),
                       TimeStamp(index / 4)),
        0, TimeStamp(1000), 4 * 2097152, bytes("\x01\x02\x03\x04"), bytes("\x05\x06\x07\x08"), 4 * 2097152);
    return Chunk(id, index % 4, 4, 2097152);
}

std::vector<Chunk> makeChunks(size_t count) {
    std::vector<Chunk> chunks;
    for (size_t i = 0; i < count; ++i)
        chunks.push_back(makeChunk(static_cast<uint32_t>(i)));
    return chunks;
}

class CountingProgress : public ProgressCallback {
public:
    void progress(const ActivityProgress&) override { ++figures; }
    void progressUnknown() override {
        ++unknown;
        // An empty std::function throws when called, so the hook is optional only because of this
        // check. It runs after the count is raised and may itself throw to cancel the work.
        if (onUnknown)
            onUnknown();
    }
    int figures = 0;
    int unknown = 0;
    std::function<void()> onUnknown;
};

// Yields a few items, then fails as a database cursor might.
class FailingIterator : public Iterator<Chunk> {
public:
    Chunk getCurrent() override { return makeChunk(index); }
    bool moveNext() override {
        // The index is raised before the comparison, so the first two calls yield items 1 and 2
        // and the third throws. The method has no false result, which makes the exception the only
        // way out of the loop.
        if (++index == 3)
            THROW_EXCEPTION(Exception("cursor failed"));
        return true;
    }

private:
    uint32_t index = 0;
};

class VectorsStreamingTest : public ::testing::Test {
protected:
    void SetUp() override {
        // TEMP_DIR is shared by the whole process, so the old value is kept here for TearDown to
        // put back. Without that, later tests would spool into a folder belonging to this fixture.
        savedTempDir = TEMP_DIR;
        TEMP_DIR = FilePath(dir.str());
    }
    void TearDown() override { TEMP_DIR = savedTempDir; }

    size_t filesInTempFolder() const {
        return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(dir.path()), {}));
    }

    Testing::TempDir dir;
    Testing::FakeClock clock; // the copy's 500 ms reports never come due
    FilePath savedTempDir;
};

TEST_F(VectorsStreamingTest, StreamedBlobsMatchInMemoryBlobs) {
    for (size_t count : {size_t{0}, size_t{1}, size_t{50}, size_t{51}, size_t{250}}) {
        SCOPED_TRACE(count);
        const auto chunks = makeChunks(count);
        VectorIterator<Chunk> items(chunks);
        std::string blob;
        MemoryOutputStream out(&blob);
        // The odd starting value shows that the count is really stored, even when it is 0.
        uint32_t written = 12345;
        serialiseVectorToStream(items, out, nullptr, &written);

        EXPECT_EQ(written, count);
        // Up to 50 items the blobs must agree byte for byte. Above that only the flag and the
        // decoded items are compared, so the two paths may compress differently.
        if (count <= 50) {
            EXPECT_EQ(blob, serialiseVector(chunks));
        }
        EXPECT_EQ(blob[0], count > 50 ? '\x01' : '\x00');
        std::vector<Chunk> back;
        deserialiseVector(blob, back);
        EXPECT_EQ(back, chunks);
        EXPECT_EQ(filesInTempFolder(), 0u);
    }
}

TEST_F(VectorsStreamingTest, EmptyIteratorGivesTheFiveByteBlob) {
    VectorIterator<Chunk> items({});
    std::string blob;
    MemoryOutputStream out(&blob);
    uint32_t written = 7;
    serialiseVectorToStream(items, out, nullptr, &written);
    EXPECT_EQ(blob, std::string(5, '\0'));
    EXPECT_EQ(written, 0u);
}

TEST_F(VectorsStreamingTest, SpooledFileHoldsTheBodyWithItsCount) {
    const auto chunks = makeChunks(7);
    VectorIterator<Chunk> items(chunks);
    const SpooledVector spooled = writeVectorToTempFile(items);
    // The spooled file is left to the caller, so this guard deletes it when the test ends, also
    // after a failed expectation.
    TemporaryFile file(spooled.path);
    EXPECT_EQ(spooled.count, 7u);
    EXPECT_EQ(spooled.path.getParentFolder(), FilePath(dir.str()));
    std::string body;
    MemoryOutputStream out(&body);
    writeVector(chunks, out);
    EXPECT_EQ(Testing::TempDir::read(spooled.path.toUTF8()), body);

    // Fixed-size items carry no sizes in the spooled body either.
    VectorIterator<ControlType> decisions(
        {ControlType::OK, ControlType::NOT_OK, ControlType::ALREADY_STORED});
    const SpooledVector spooledDecisions = writeVectorToTempFile(decisions);
    TemporaryFile decisionsFile(spooledDecisions.path);
    // Three items take 4 count bytes and one byte each, 7 in all. The length is passed explicitly
    // because the literal contains zero bytes.
    EXPECT_EQ(Testing::TempDir::read(spooledDecisions.path.toUTF8()),
              std::string("\x03\0\0\0\x00\x01\x10", 7));
}

TEST_F(VectorsStreamingTest, ProgressOncePerHundredSpooledItems) {
    CountingProgress progress;
    VectorIterator<Chunk> items(makeChunks(250));
    std::string blob;
    MemoryOutputStream out(&blob);
    serialiseVectorToStream(items, out, &progress);
    // Reports come after items 100 and 200; the last 50 items add none. The copy adds none either,
    // since nothing advances the fake clock here.
    EXPECT_EQ(progress.unknown, 2);
    EXPECT_EQ(progress.figures, 0);
}

// A sink on which every write takes 501 ms of the fake clock.
class SlowOutputStream : public OutputStream {
public:
    explicit SlowOutputStream(Testing::FakeClock& clock) : clock(clock) {}
    using OutputStream::write;
    void write(const char* data, uint32_t length) override {
        target.append(data, length);
        // One millisecond more than the 500 ms interval, so a single write is enough to make the
        // next report due.
        clock.advanceMs(501);
    }
    void close() override {}
    std::string target;

private:
    Testing::FakeClock& clock;
};

TEST_F(VectorsStreamingTest, CopyReportsWhileTimePasses) {
    CountingProgress progress;
    VectorIterator<Chunk> items(makeChunks(3000));
    SlowOutputStream out(clock);
    serialiseVectorToStream(items, out, &progress);
    // 30 reports while spooling, and more while the deflated copy is slow.
    EXPECT_GT(progress.unknown, 30);
    std::vector<Chunk> back;
    deserialiseVector(out.target, back);
    EXPECT_EQ(back, makeChunks(3000));
}

TEST_F(VectorsStreamingTest, FailuresLeaveNoSpooledFile) {
    struct Case {
        const char* name;
        std::function<void()> run;
        std::string error;
    };
    VectorIterator<Chunk> used(makeChunks(2));
    std::string sink;
    MemoryOutputStream out(&sink);
    // This first run uses up the iterator, so the first case below fails when it tries to start it
    // again.
    serialiseVectorToStream(used, out);
    CountingProgress cancelling;
    cancelling.onUnknown = [] { THROW_EXCEPTION(Exception("cancelled")); };

    const std::vector<Case> cases = {
        {"iterator started twice", [&] { serialiseVectorToStream(used, out); }, "Assertion failed."},
        {"iterator fails",
         [&] {
             FailingIterator failing;
             serialiseVectorToStream(failing, out);
         },
         "cursor failed"},
        {"callback cancels",
         [&] {
             VectorIterator<Chunk> items(makeChunks(150));
             // The 150 items pass the hundredth, where the callback throws. The caller gets no
             // path back, so the function itself has to remove the partly written file.
             writeVectorToTempFile(items, &cancelling);
         },
         "cancelled"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            c.run();
            ADD_FAILURE() << "did not fail";
        } catch (Exception& e) {
            EXPECT_EQ(e.getMessage(), c.error);
        }
        EXPECT_EQ(filesInTempFolder(), 0u);
    }
}

TEST_F(VectorsStreamingTest, MissingTemporaryFolderFailsAsAFileError) {
    TEMP_DIR = FilePath(dir.str()) / L"missing";
    VectorIterator<Chunk> items(makeChunks(1));
    std::string sink;
    MemoryOutputStream out(&sink);
    EXPECT_THROW(serialiseVectorToStream(items, out), FileException);
    // Spooling comes before any output, so the sink has not even received the flag byte when the
    // temporary file cannot be created.
    EXPECT_TRUE(sink.empty());
}

TEST_F(VectorsStreamingTest, TemporaryFileDeletesItsFile) {
    const auto path = dir.write("spool", "data");
    { TemporaryFile file{FilePath(path.string())}; }
    EXPECT_FALSE(std::filesystem::exists(path));
    { TemporaryFile missing{FilePath(path.string())}; } // a missing file is no error

    const auto kept = dir.write("kept", "data");
    {
        TemporaryFile file{FilePath(kept.string())};
        // After release the guard no longer owns the file, and its destructor leaves it in place.
        file.release();
    }
    EXPECT_TRUE(std::filesystem::exists(kept));
}

} // namespace
} // namespace Velmora
