/*
 * Checks that the cache answers from memory for what it has found, does not remember misses, and
 * drops the version used least recently when it is full. Two tests delete the rows without telling
 * the cache, so a later hit can only come from memory and a miss shows that the entry was gone.
 */
#include "watch/WatchedFileVersionCache.h"

#include "support/FakeClock.h"
#include "support/WatchedFilesDatabase.h"

#include <gtest/gtest.h>

namespace Velmora {
namespace {

class WatchedFileVersionCacheTest : public ::testing::Test {
protected:
    // Versions get no stored file, hence the delta size 0. The original sizes are 10, 11 and so
    // on, which lets a test recognise a version by its size. The rising time keeps the runs apart.
    WatchedFile addWithVersions(const std::wstring& path, int versions) {
        WatchedFile file =
            WatchedFile::insert(FilePath(path), TimeStamp(++time), BL_NOT, WatchedFile::RS_LIVE);
        for (int i = 0; i < versions; ++i)
            file.addVersion(FilePath(), 10 + i, TimeStamp(i), bytes("c"), bytes("d"), 0);
        return file;
    }
    void dropAllRows() {
        Databases::DBSession session = db.database().getSession();
        session.executeQuery("DELETE FROM VERSIONS");
        session.executeQuery("DELETE FROM WATCHEDFILES");
    }

    Testing::FakeClock clock;
    Testing::WatchedFilesDatabase db;
    int64_t time = 0;
};

TEST_F(WatchedFileVersionCacheTest, AFoundVersionIsAnsweredWithoutTheDatabase) {
    WatchedFile file = addWithVersions(L"/a", 2);
    WatchedFileVersionCache cache(WatchedFileVersionCache::DEFAULT_MAX_COUNT);
    WatchedVersionID id = file.getWatchedVersionID(1);
    Version version;
    ASSERT_TRUE(cache.getVersion(id, version));
    EXPECT_EQ(version.getOriginalFileSize(), 11u);
    // Asking for a version also caches the watched file it belongs to, which the lookup by run
    // below relies on.
    EXPECT_EQ(cache.getWatchedFileCount(), 1u);
    dropAllRows(); // from now on only the cache can answer
    Version again;
    ASSERT_TRUE(cache.getVersion(id, again));
    EXPECT_EQ(again.getOriginalFileSize(), 11u);
    WatchedFile cached;
    EXPECT_TRUE(cache.getWatchedFile(id.run, cached));
    EXPECT_EQ(cached.getRowId(), file.getRowId());
}

TEST_F(WatchedFileVersionCacheTest, MissesAreNotRemembered) {
    WatchedFileVersionCache cache(10);
    WatchedFileRun run(UniqueID("me"), FilePathEncrypted("not yet"), TimeStamp(1));
    WatchedFile file;
    EXPECT_FALSE(cache.getWatchedFile(run, file));
    EXPECT_EQ(cache.getWatchedFileCount(), 0u);
    WatchedFile inserted = addWithVersions(L"/later", 1);
    EXPECT_TRUE(cache.getWatchedFile(inserted.getWatchedFileRun(), file));

    // A version number the run does not have: false, the watched file stays cached.
    WatchedVersionID missing = inserted.getWatchedVersionID(0);
    missing.version = 5;
    Version version;
    // The run is found and the version is not, so only the first of the two is kept.
    EXPECT_FALSE(cache.getVersion(missing, version));
    EXPECT_EQ(cache.getVersionCount(), 0u);
    EXPECT_EQ(cache.getWatchedFileCount(), 1u);
}

TEST_F(WatchedFileVersionCacheTest, AFullCacheEvictsTheVersionUsedLeastRecently) {
    WatchedFile file = addWithVersions(L"/many", 4);
    WatchedFileVersionCache cache(3);
    Version version;
    // The clock moves after each use to give distinct times. Versions 0, 1 and 2 are used at 0, 1
    // and 2 ms and 0 again at 3, so version 1 is the oldest when the fourth arrives.
    for (uint32_t i = 0; i < 3; ++i) {
        ASSERT_TRUE(cache.getVersion(file.getWatchedVersionID(i), version));
        clock.advanceMs(1);
    }
    ASSERT_TRUE(cache.getVersion(file.getWatchedVersionID(0), version)); // 0 is the most recent now
    clock.advanceMs(1);
    // These ids are read from the rows, so they have to be fetched before the rows are dropped.
    WatchedVersionID fourth = file.getWatchedVersionID(3);
    WatchedVersionID second = file.getWatchedVersionID(1);
    WatchedVersionID first = file.getWatchedVersionID(0);
    ASSERT_TRUE(cache.getVersion(fourth, version));
    EXPECT_EQ(cache.getVersionCount(), 3u);
    dropAllRows();
    EXPECT_TRUE(cache.getVersion(first, version));
    EXPECT_FALSE(cache.getVersion(second, version)) << "evicted, and the database no longer has it";
}

} // namespace
} // namespace Velmora
