/*
 * Checks how a version of a watched file is stored, read back, ordered and deleted, against a
 * database and small data files on disk. A watched file row is inserted first, then versions are
 * added to it through one fixture helper whose field values follow from the data length. The tests
 * then change or remove rows and read through the same Version objects again, which shows that
 * such reads follow the database and not the object. Deletion is run inside an outer transaction,
 * because the file on disk has to follow that transaction's outcome.
 */
#include "watch/Version.h"

#include "database/MainDatabase.h"
#include "support/ExpectException.h"
#include "support/FakeClock.h"
#include "support/LogCapture.h"
#include "support/WatchedFilesDatabase.h"
#include "watch/LocalBackupExclusion.h"
#include "watch/WatchedFile.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <vector>

namespace Velmora {
namespace {

namespace fs = std::filesystem;
using Testing::FakeClock;
using Testing::messageOfThrown;

// Removes nothing and keeps the text of each version it is called with, so a test can both count
// the calls and tell which version they were for.
class RecordingExclusion : public LocalBackupExclusion {
public:
    void removeLocalBackupIfExcluded(const Version& version) override { seen.push_back(version.toString()); }
    std::vector<std::string> seen;
};

// googletest builds a new fixture for each test, so the clock and the database object are not
// shared between tests.
class VersionTest : public ::testing::Test {
protected:
    bool exists(const FilePath& path) { return fs::exists(fs::path(path.toUTF8())); }
    Version addVersion(WatchedFile& file, const std::string& name, size_t length) {
        return addStored(file, db.file(name, length), length);
    }
    Version addVersion(WatchedFile& file, const std::string& prefix, int number, size_t length) {
        return addStored(file, db.file(prefix, number, length), length);
    }
    // Derives the fields from the length so that a test can tell them apart: length 12 gives
    // original size 1012, time stamp 5012 and data size 12. The check bytes hold a zero, so their
    // count is passed along; read as a plain C string they would end after the first byte.
    Version addStored(WatchedFile& file, const FilePath& stored, size_t length) {
        return file.addVersion(stored, 1000 + length, TimeStamp(5000 + length), bytes("\x01\x00\xff", 3),
                               bytes("\x7f\x80", 2), length);
    }

    // Declared before the database, so the fake time is in place while the database is made and
    // until it is gone.
    FakeClock clock;
    Testing::WatchedFilesDatabase db;
    // A quote, GLOB characters and a non-ASCII letter: stored and matched as they are.
    FilePath path{L"/home/me/it's [a] *b?\u00e9.txt"};
};

TEST_F(VersionTest, CreatedVersionsReadBackWithTheirFieldsAndNumbers) {
    WatchedFile file = WatchedFile::insert(path, TimeStamp(77), BL_NOT, WatchedFile::RS_LIVE);
    Version first = addVersion(file, "v0", 10);
    addVersion(file, "v1", 11);
    // Sets the third version's creation time 3 ms apart from the first two, so the creation time
    // read below must be its own.
    clock.advanceMs(3);
    Version third = addVersion(file, "v2", 12);
    EXPECT_EQ(first.getVersionNumber(), 0u);
    EXPECT_EQ(third.getVersionNumber(), 2u);
    EXPECT_EQ(file.getVersionCount(), 3u);
    EXPECT_EQ(db.number("SELECT VERSIONS FROM WATCHEDFILES"), 3);
    EXPECT_EQ(addVersion(file, "v3", 13).getVersionNumber(), 3u);

    Version read = file.getVersion(2);
    EXPECT_EQ(read.getFile(), path);
    // The run time is the time stamp the watched file was inserted with, not the version's own
    // 5012.
    EXPECT_EQ(read.getRunTime(), 77);
    EXPECT_EQ(read.getTimeStamp(), TimeStamp(5012));
    EXPECT_EQ(read.getOriginalFileSize(), 1012u);
    EXPECT_EQ(read.getFileDataSize(), 12u);
    EXPECT_EQ(read.getCheck(), bytes("\x01\x00\xff", 3));
    EXPECT_EQ(read.getCheckDelta(), bytes("\x7f\x80", 2));
    EXPECT_EQ(read.getFileData(), FilePath((db.folder().path() / "v2").string()));
    EXPECT_EQ(read.getCreationTime(), Platform::getCurrentTime());
    EXPECT_FALSE(read.isCompressed());
    EXPECT_EQ(read.getWatchedFile().getRowId(), file.getRowId());
    // The column holds the check as Base64 text: the bytes 01 00 ff become "AQD/".
    EXPECT_EQ(db.column("SELECT _CHECK FROM VERSIONS WHERE VERSION = 2"), std::vector<std::string>{"AQD/"});
}

TEST_F(VersionTest, TheDataFileRule) {
    RecordingExclusion exclusion;
    setLocalBackupExclusion(&exclusion);
    WatchedFile file = WatchedFile::insert(path, TimeStamp(1), BL_NOT, WatchedFile::RS_LIVE);
    Version version = addVersion(file, "stored", 20);
    FilePath stored = version.getFileData();
    ASSERT_TRUE(exists(stored));

    // Inside an outer transaction the file stays until that transaction commits.
    {
        Databases::TransactionScope outer = db.database().beginTransaction(false);
        // The row changes at once and is seen as changed inside the transaction, while the file on
        // disk waits for the commit.
        version.deleteLocalCache();
        EXPECT_TRUE(version.isLocalCacheDeleted());
        EXPECT_TRUE(exists(stored));
        outer.close();
    }
    EXPECT_FALSE(exists(stored));
    EXPECT_EQ(exclusion.seen, std::vector<std::string>{version.toString()});

    // With no local copy there is nothing to do.
    version.deleteLocalCache();
    // Still one call: the second deletion did not reach the exclusion.
    EXPECT_EQ(exclusion.seen.size(), 1u);
    EXPECT_TRUE(version.getFileData().empty());

    // A rebuilt file points FILEDATA at it again; a missing one changes nothing.
    FilePath rebuilt = db.file("rebuilt", 20);
    version.setRestoredFile(rebuilt);
    EXPECT_EQ(version.getFileData(), rebuilt);
    FilePath missing((db.folder().path() / "missing").string());
    EXPECT_THROW(version.setRestoredFile(missing), FileException);
    EXPECT_EQ(version.getFileData(), rebuilt);
    setLocalBackupExclusion(nullptr);
}

TEST_F(VersionTest, ARolledBackDeletionKeepsTheFile) {
    WatchedFile file = WatchedFile::insert(path, TimeStamp(1), BL_NOT, WatchedFile::RS_LIVE);
    Version version = addVersion(file, "stored", 20);
    FilePath stored = version.getFileData();
    {
        Databases::TransactionScope outer = db.database().beginTransaction(false);
        version.deleteLocalCache();
        // Makes the close below roll back, which undoes the change to the row and drops the
        // pending file deletion.
        db.database().setRollbackOnly();
        outer.close();
    }
    EXPECT_TRUE(exists(stored));
    EXPECT_EQ(version.getFileData(), stored);
}

TEST_F(VersionTest, ARemovedVersionIsNotFound) {
    WatchedFile file = WatchedFile::insert(path, TimeStamp(1), BL_NOT, WatchedFile::RS_LIVE);
    Version version = addVersion(file, "stored", 20);
    // The removal hands back the data file's path, since the row that held it is gone afterwards.
    FilePath data = version.remove();
    EXPECT_EQ(data, FilePath((db.folder().path() / "stored").string()));
    EXPECT_TRUE(exists(data)) << "deleting the file is the caller's task";
    // The message ends with the path, the run time 1 and the version number 0, the same three
    // values the exception carries as fields.
    const std::string expected = "Failed to find Version: " + path.toUTF8() + ", 1, 0";
    EXPECT_EQ(messageOfThrown<VersionNotFoundException>([&] { version.getFileData(); }), expected);
    EXPECT_EQ(messageOfThrown<VersionNotFoundException>([&] { version.getCreationTime(); }), expected);
    EXPECT_EQ(messageOfThrown<VersionNotFoundException>([&] { version.isCompressed(); }), expected);
    try {
        version.getFileData();
    } catch (VersionNotFoundException& e) {
        EXPECT_EQ(e.path, path.toUTF8());
        EXPECT_EQ(e.time, 1);
        EXPECT_EQ(e.index, 0u);
    }
    // A second removal finds no row to read its data file from.
    EXPECT_THROW(version.remove(), VersionNotFoundException);
}

TEST_F(VersionTest, TheCompressedFlag) {
    WatchedFile file = WatchedFile::insert(path, TimeStamp(1), BL_NOT, WatchedFile::RS_LIVE);
    Version a = addVersion(file, "a", 1);
    Version b = addVersion(file, "b", 2);
    a.setCompressed(true);
    EXPECT_TRUE(a.isCompressed());
    EXPECT_FALSE(b.isCompressed());
    std::vector<Version> compressed;
    Version::getAllCompressed(compressed);
    ASSERT_EQ(compressed.size(), 1u);
    EXPECT_EQ(compressed[0].getVersionNumber(), 0u);
    Version::clearAllCompressed();
    // The flag was cleared by a static call that never saw this object, so the answer has to come
    // from the row.
    EXPECT_FALSE(a.isCompressed());
}

TEST_F(VersionTest, ReadingOneRowRefusesASecond) {
    WatchedFile file = WatchedFile::insert(path, TimeStamp(1), BL_NOT, WatchedFile::RS_LIVE);
    addVersion(file, "a", 1);
    addVersion(file, "b", 2);
    Databases::DBSession session = Version::getSession();
    Databases::ResultSet results = session.executeQuery("SELECT * FROM VERSIONS ORDER BY VERSION");
    Version version;
    EXPECT_EQ(messageOfThrown<InvalidArgException>([&] { Version::readRow(results, version, false); }),
              "Expected only one result");
    // The refused read has already advanced the first result, so reading both rows needs a fresh
    // query.
    Databases::ResultSet all = session.executeQuery("SELECT * FROM VERSIONS ORDER BY VERSION");
    std::vector<Version> versions;
    Version::readAll(all, versions);
    EXPECT_EQ(versions.size(), 2u);
}

TEST_F(VersionTest, OrderingAndText) {
    WatchedFile x = WatchedFile::insert(FilePath(L"/x"), TimeStamp(-5), BL_NOT, WatchedFile::RS_LIVE);
    WatchedFile y = WatchedFile::insert(FilePath(L"/y"), TimeStamp(3), BL_NOT, WatchedFile::RS_LIVE);
    WatchedFile z = WatchedFile::insert(FilePath(L"/z"), TimeStamp(3), BL_NOT, WatchedFile::RS_LIVE);
    std::vector<Version> xs, ys, zs;
    // Eleven versions each, so that number 10 exists: compared as text, "10" would come before
    // "2".
    for (int i = 0; i < 11; ++i) {
        xs.push_back(addVersion(x, "x", i, 1));
        ys.push_back(addVersion(y, "y", i, 1));
        zs.push_back(addVersion(z, "z", i, 1));
    }
    // Holds references into the three vectors, which must not grow while the cases are in use.
    const struct {
        const Version& a;
        const Version& b;
        const char* why;
    } cases[] = {
        {ys[2], xs[10], "the number first: 2 before 10"},
        {xs[3], ys[3], "equal numbers: the run time, signed"},
        {ys[4], zs[4], "equal run times: the path"},
    };
    // Each pair is tried both ways round, as a comparison that said true both times would be no
    // ordering. In the first case run time and path both favour xs[10], so the number alone can
    // put ys[2] first. In the second, -5 read as unsigned would come after 3.
    for (const auto& c : cases) {
        EXPECT_TRUE(c.a < c.b) << c.why;
        EXPECT_FALSE(c.b < c.a) << c.why;
    }
    // A version is not less than itself, as std::sort and the ordered containers require.
    EXPECT_FALSE(xs[1] < xs[1]);
    EXPECT_EQ(ys[1].toString(), "[file=/y fileTimeStamp=3 version=1 time=5001 origSize=1001]");
    EXPECT_EQ(xs[0].toString(), "[file=/x fileTimeStamp=-5 version=0 time=5001 origSize=1001]");
}

// A default-made version answers 0 for its number, just like a real first version, so the empty
// path is what tells them apart.
TEST_F(VersionTest, AnEmptyVersionIsAnEmptyRecord) {
    Version empty;
    EXPECT_EQ(empty.getVersionNumber(), 0u);
    EXPECT_TRUE(empty.getFileUTF8().empty());
    Version copy = empty;
    EXPECT_FALSE(copy < empty);
}

} // namespace
} // namespace Velmora
