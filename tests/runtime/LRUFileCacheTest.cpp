/*
 * Exercises an LRU cache whose values are file paths: an entry's size is the length of its file,
 * and an entry that is evicted or removed takes its file off the disk. The tests use real files in
 * a temporary folder, with a fake clock for the use times. Destroying the cache leaves the files
 * in place, so its index can be saved as XML and read by a later cache that takes the same files
 * over.
 */
#include "runtime/LRUFileCache.h"

#include "support/ExpectException.h"
#include "support/FakeClock.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "watch/WatchedVersionID.h"

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>

namespace Velmora {
namespace {

namespace fs = std::filesystem;
using Testing::FakeClock;
using Testing::LogFileCapture;
using Testing::messageOfThrown;
using Testing::TempDir;

// Ids differ in the version alone, so equal versions give equal keys.
WatchedVersionID versionId(uint32_t version) {
    return WatchedVersionID(WatchedFileRun(UniqueID("owner"), FilePathEncrypted("ZW5j"), TimeStamp(5)),
                            version, TimeStamp(7), 100, bytes("\x01\x02\x03\x04", 4),
                            bytes("\x05\x06\x07\x08", 4), 60);
}

using DecompressionCache = LRUFileCache<WatchedVersionID>;

class LRUFileCacheTest : public ::testing::Test {
protected:
    // Writes a file of exactly the given number of bytes, which makes the size sums in the tests
    // exact.
    FilePath file(const std::string& name, size_t length) {
        return FilePath(folder.write(name, std::string(length, 'x')).string());
    }
    static bool exists(const FilePath& path) { return fs::exists(fs::path(path.toUTF8())); }

    std::string saved(const DecompressionCache& cache) {
        std::ostringstream out;
        {
            // Destroyed before the text is read, so its last output is included.
            xmlw::XmlStream x(out);
            cache.serialise(x);
        }
        return out.str();
    }

    FakeClock clock;
    TempDir folder;
};

TEST_F(LRUFileCacheTest, EvictedAndRemovedFilesAreDeleted) {
    DecompressionCache cache(100, 3, "DecompressionCache", false);
    FilePath a = file("a", 40), b = file("b", 40), c = file("c", 30);
    cache.add(versionId(1), a);
    clock.advanceMs(1);
    cache.add(versionId(2), b);
    clock.advanceMs(1);
    EXPECT_EQ(cache.getTotalSize(), 80u);
    cache.add(versionId(3), c); // 110 bytes: the oldest file goes
    EXPECT_FALSE(exists(a));
    EXPECT_TRUE(exists(b));
    EXPECT_EQ(cache.getTotalSize(), 70u);
    EXPECT_TRUE(cache.remove(versionId(2)));
    EXPECT_FALSE(exists(b));
    clock.advanceMs(1);
    // The clock has moved 1 ms since file c was added, which puts c strictly before the cut-off.
    cache.removeOlderThan(Platform::getCurrentTime());
    EXPECT_FALSE(exists(c));
    EXPECT_EQ(cache.getCount(), 0u);
}

TEST_F(LRUFileCacheTest, AFileThatVanishedIsForgottenAtTheNextGet) {
    LogFileCapture log(2);
    DecompressionCache cache(100, 10, "DecompressionCache", false);
    FilePath a = file("a", 10), b = file("b", 20);
    cache.add(versionId(1), a);
    clock.advanceMs(1);
    cache.add(versionId(2), b);
    // Deleted without telling the cache, which finds out when the entry is next asked for.
    fs::remove(fs::path(a.toUTF8()));
    FilePath found;
    // The miss also drops the entry and takes its recorded 10 bytes off the total of 30. Callers
    // must go by the return value, since the path is filled in even for a file that is gone.
    EXPECT_FALSE(cache.get(versionId(1), found));
    EXPECT_EQ(found, a); // filled in all the same
    EXPECT_EQ(cache.getCount(), 1u);
    EXPECT_EQ(cache.getTotalSize(), 20u);
    EXPECT_EQ(cache.keysInEvictionOrder(), std::vector<WatchedVersionID>{versionId(2)});
    auto messages = log.messages();
    EXPECT_NE(std::find(messages.begin(), messages.end(),
                        "Tried to get item " + a.toUTF8() +
                            " from LRUFileCache but the file didn't exist - removing"),
              messages.end());
    EXPECT_TRUE(cache.get(versionId(2), found));
    EXPECT_EQ(found, b);
}

TEST_F(LRUFileCacheTest, AFileLargerThanTheCacheDeletesEveryOtherFile) {
    DecompressionCache cache(50, 10, "DecompressionCache", false);
    FilePath a = file("a", 20), b = file("b", 20), huge = file("huge", 80);
    cache.add(versionId(1), a);
    clock.advanceMs(1);
    cache.add(versionId(2), b);
    clock.advanceMs(1);
    // At 80 bytes this file is over the limit of 50 by itself. The others are deleted to make
    // room, and it is stored all the same.
    cache.add(versionId(3), huge);
    EXPECT_FALSE(exists(a));
    EXPECT_FALSE(exists(b));
    EXPECT_TRUE(exists(huge));
    EXPECT_EQ(cache.getTotalSize(), 80u);
}

TEST_F(LRUFileCacheTest, RefusedFilesChangeNothing) {
    DecompressionCache cache(100, 10, "DecompressionCache", false);
    FilePath a = file("a", 10);
    cache.add(versionId(1), a);
    FilePath missing(folder.str() + "/missing");
    // Searching backwards from position 0 can match only at the start, so this checks the
    // beginning of the message and lets the rest vary.
    EXPECT_EQ(messageOfThrown<FileException>([&] {
                  cache.add(versionId(2), missing);
              }).rfind("Couldn't get file size of " + missing.toUTF8(), 0),
              0u);
    // If two ids could share one path, evicting one entry would delete the file the other still
    // points to. The refusal itself must not delete the file either.
    EXPECT_EQ(messageOfThrown<InvalidArgException>([&] { cache.add(versionId(3), a); }),
              "Cannot add value as it is already added to cache");
    EXPECT_EQ(cache.getCount(), 1u);
    EXPECT_EQ(cache.getTotalSize(), 10u);
    EXPECT_TRUE(exists(a));
}

TEST_F(LRUFileCacheTest, ASizeIsTheLengthWhenTheFileWasAdded) {
    DecompressionCache cache(100, 10, "DecompressionCache", false);
    FilePath a = file("a", 10);
    cache.add(versionId(1), a);
    // The file grows to 500 bytes, but the cache goes on using the recorded 10. Removal must
    // subtract that same number, or the total would not return to 0.
    folder.write("a", std::string(500, 'y'));
    EXPECT_EQ(cache.getTotalSize(), 10u);
    EXPECT_TRUE(cache.remove(versionId(1)));
    EXPECT_EQ(cache.getTotalSize(), 0u);
}

TEST_F(LRUFileCacheTest, TheFilesOutliveTheCacheAndAreTakenUpAgain) {
    FilePath a = file("a", 10), b = file("b", 20), c = file("c", 30);
    std::string document;
    std::vector<WatchedVersionID> order;
    {
        DecompressionCache cache(1000, 10, "DecompressionCache", false);
        cache.add(versionId(2), a);
        clock.advanceMs(1);
        cache.add(versionId(1), b);
        clock.advanceMs(1);
        cache.add(versionId(3), c);
        clock.advanceMs(1);
        FilePath found;
        // This use makes version 2 the newest, so the order becomes 1, 3, 2. It differs from key
        // order, so the second cache can match it only by using the saved times.
        ASSERT_TRUE(cache.get(versionId(2), found));
        document = saved(cache);
        order = cache.keysInEvictionOrder();
    }
    EXPECT_TRUE(exists(a) && exists(b) && exists(c));

    DecompressionCache again(1000, 10, "DecompressionCache", false);
    XmlReader reader(document);
    ASSERT_TRUE(again.deSerialise(&reader));
    EXPECT_EQ(again.keysInEvictionOrder(), order);
    // The sizes 10, 20 and 30 are restored along with the paths.
    EXPECT_EQ(again.getTotalSize(), 60u);
    FilePath found;
    ASSERT_TRUE(again.get(versionId(1), found));
    EXPECT_EQ(found, b);
    EXPECT_TRUE(exists(a) && exists(b) && exists(c));
}

TEST_F(LRUFileCacheTest, KeepsTheLowBitsOfTheCount) {
    // The count is narrowed to 32 bits, so 2^32 + 2 becomes 2.
    DecompressionCache cache(100, (uint64_t{1} << 32) + 2, "DecompressionCache", false);
    EXPECT_EQ(cache.getMaxCount(), 2u);
}

} // namespace
} // namespace Velmora
