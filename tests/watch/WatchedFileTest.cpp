/*
 * Exercises watched file rows and their versions against a test database: inserting, finding,
 * changing, reading versions, removing and ordering. The tests write through WatchedFile and read
 * back either through an object or with plain SQL, which tells a value cached in the object from
 * the one stored in the row. Several objects can be bound to the same row, and the tests use such
 * copies to show which reads go to the database. The fake clock lets stored times be compared for
 * equality.
 */
#include "watch/WatchedFile.h"

#include "platform/Constants.h"
#include "streams/crypto/AES.h"
#include "support/ExpectException.h"
#include "support/FakeClock.h"
#include "support/WatchedFilesDatabase.h"
#include "watch/WatchedFilePaths.h"
#include "watch/WatchedFiles.h"

#include <functional>
#include <gtest/gtest.h>
#include <vector>

namespace Velmora {
namespace {

using Testing::FakeClock;
using Testing::messageOf;
using Testing::messageOfThrown;

class WatchedFileTest : public ::testing::Test {
protected:
    // Creates a stored file of the given length and passes the same length as delta size, because
    // addVersion refuses a mismatch. The original size is 100 for each version added this way.
    Version addVersion(WatchedFile& file, const std::string& name, size_t length) {
        return file.addVersion(db.file(name, length), 100, TimeStamp(9), bytes("c", 1), bytes("d", 1),
                               length);
    }

    FakeClock clock;
    Testing::WatchedFilesDatabase db;
    // The quote, brackets and star have a meaning in SQL literals or patterns, so a statement that
    // put the path into its text unescaped would go wrong here.
    FilePath path{L"/home/me/O'Brien's [draft] *.txt"};
};

TEST_F(WatchedFileTest, InsertedRowsCarryTheirColumns) {
    WatchedFile live = WatchedFile::insert(path, TimeStamp(10), BL_MINIMALLY, WatchedFile::RS_LIVE);
    WatchedFile recovered = WatchedFile::insert(path, TimeStamp(20), BL_NOT, WatchedFile::RS_RECOVERED);
    EXPECT_EQ(db.column("SELECT FILE FROM WATCHEDFILES WHERE TIME = 10"),
              std::vector<std::string>{path.toUTF8()});
    // The recovered time depends on the status at insertion: 0 for a live file, the current time
    // for a recovered one.
    EXPECT_EQ(db.number("SELECT RECOVEREDTIME FROM WATCHEDFILES WHERE TIME = 10"), 0);
    EXPECT_EQ(db.number("SELECT RECOVEREDTIME FROM WATCHEDFILES WHERE TIME = 20"),
              Platform::getCurrentTime().getTicks());
    // -1 stands for an original that has not been deleted. getOrigDeleteTime then returns false
    // and leaves its argument as it was, as checked below.
    EXPECT_EQ(db.number("SELECT ORIGDELETETIME FROM WATCHEDFILES WHERE TIME = 10"), -1);
    EXPECT_EQ(db.number("SELECT VERSIONS FROM WATCHEDFILES WHERE TIME = 20"), 0);
    EXPECT_EQ(db.number("SELECT BACKUPSTATUS FROM WATCHEDFILES WHERE TIME = 10"), 1);
    // Encrypting the path a second time must give the same text, so the encryption has to be
    // repeatable for one key. The key here has to equal the one the database fixture uses.
    EXPECT_EQ(live.getEncryptedPath(), Cryptography::encryptFilePath(path, std::string(32, 'k')).toString());
    EXPECT_EQ(live.getWatchedFileRun(),
              WatchedFileRun(UniqueID("me"), FilePathEncrypted(live.getEncryptedPath()), TimeStamp(10)));
    EXPECT_EQ(recovered.getRecoveredStatus(), WatchedFile::RS_RECOVERED);
    TimeStamp untouched(123);
    EXPECT_FALSE(live.getOrigDeleteTime(untouched));
    EXPECT_EQ(untouched, TimeStamp(123));

    // Found again by path and time, and through its run.
    WatchedFile found(path, TimeStamp(10));
    EXPECT_EQ(found.getRowId(), live.getRowId());
    // Finding a file by path and time binds the row id but loads no other columns, so the status
    // on the next line has to come from the database.
    EXPECT_FALSE(found.hasCachedFields());
    EXPECT_EQ(found.getBackupStatus(), BL_MINIMALLY);
    EXPECT_EQ(WatchedFile::fromRun(live.getWatchedFileRun()).getRowId(), live.getRowId());
    // A lookup by path and time that finds nothing gives an unbound object, whereas fromRun below
    // throws.
    EXPECT_FALSE(WatchedFile(path, TimeStamp(11)).isBound());
    EXPECT_EQ(messageOfThrown<WatchedFileNotFoundException>([] {
                  WatchedFile::fromRun(
                      WatchedFileRun(UniqueID("me"), FilePathEncrypted("none"), TimeStamp(1)));
              }),
              "Failed to find unknown WF");
}

TEST_F(WatchedFileTest, TheSamePathAndTimeTwiceIsRefused) {
    WatchedFile::insert(path, TimeStamp(10), BL_NOT, WatchedFile::RS_LIVE);
    // The template's key on FILE and TIME refuses the row; nothing else changes.
    EXPECT_THROW(WatchedFile::insert(path, TimeStamp(10), BL_FULLY, WatchedFile::RS_LIVE),
                 Databases::DatabaseException);
    EXPECT_EQ(db.number("SELECT COUNT(*) FROM WATCHEDFILES"), 1);
    // The path's own status is kept in a second table. It must still be 0 from the first
    // insertion, so the refused one may not leave its BL_FULLY behind there.
    EXPECT_EQ(db.number("SELECT BACKUPSTATUS FROM WATCHEDFILEPATHS"), 0);
}

TEST_F(WatchedFileTest, MutableColumnsAndTheCachedCopy) {
    WatchedFile file = WatchedFile::insert(path, TimeStamp(10), BL_NOT, WatchedFile::RS_LIVE);
    WatchedFile copy = file;
    file.setRecoveredStatus(WatchedFile::RS_NON_LIVE, TimeStamp(555));
    EXPECT_EQ(file.getRecoveredStatus(), WatchedFile::RS_NON_LIVE);
    EXPECT_EQ(copy.getRecoveredStatus(), WatchedFile::RS_LIVE)
        << "the copy answers from its own cached values";
    // The copy was made before the change and holds its own values, so it shows the new status
    // only once they are dropped. Passing true, as further down, drops the path as well.
    copy.clearCachedFields(false);
    EXPECT_EQ(copy.getRecoveredStatus(), WatchedFile::RS_NON_LIVE);
    EXPECT_EQ(db.number("SELECT RECOVEREDTIME FROM WATCHEDFILES"), 555);

    file.setOrigDeleteTimeNow(false);
    TimeStamp deleted(0);
    // The copy sees the new time without its cache being cleared, so unlike the status this column
    // is read from the row on each call.
    ASSERT_TRUE(copy.getOrigDeleteTime(deleted));
    EXPECT_EQ(deleted, Platform::getCurrentTime());
    file.setOrigDeleteTimeNow(true);
    EXPECT_FALSE(copy.getOrigDeleteTime(deleted));

    copy.clearCachedFields(true);
    EXPECT_EQ(copy.getFile(), path) << "the fields are read again by row id";
}

// Calls that need a row fail in one of two ways. The first seven cases complain that the object is
// not initialised. The two backup status calls get as far as looking for the row and report it as
// -1, with a note in place of the absent path and time.
TEST_F(WatchedFileTest, AnUnboundObjectRefusesRowStatements) {
    WatchedFile unbound;
    const char* unitialised = "Tried to load data for unitialised WF";
    const struct {
        const char* name;
        std::function<void()> call;
        const char* message;
    } cases[] = {
        {"exists", [&] { unbound.exists(); }, unitialised},
        {"getRecoveredStatus", [&] { unbound.getRecoveredStatus(); }, unitialised},
        {"getOrigDeleteTime",
         [&] {
             TimeStamp t(0);
             unbound.getOrigDeleteTime(t);
         },
         unitialised},
        {"setRecoveredStatus", [&] { unbound.setRecoveredStatus(WatchedFile::RS_LIVE); }, unitialised},
        {"setOrigDeleteTime", [&] { unbound.setOrigDeleteTime(std::nullopt); }, unitialised},
        {"setVersionCount", [&] { unbound.setVersionCount(1); }, unitialised},
        {"getFile", [&] { unbound.getFile(); }, unitialised},
        {"getBackupStatus", [&] { unbound.getBackupStatus(); }, "Failed to find WF. Row=-1 (no file/time)"},
        {"setBackupStatus", [&] { unbound.setBackupStatus(BL_FULLY); },
         "Failed to find WF. Row=-1 (no file/time)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(messageOf(c.call), c.message) << c.name;
    EXPECT_THROW(unbound.getBackupStatus(), WatchedFileNotFoundException);
}

TEST_F(WatchedFileTest, AGoneRowIsNotFound) {
    WatchedFile file = WatchedFile::insert(path, TimeStamp(10), BL_NOT, WatchedFile::RS_LIVE);
    WatchedFile plain(path, TimeStamp(10)); // no cached values
    std::vector<FilePath> files;
    file.remove(files);
    EXPECT_FALSE(plain.exists());
    EXPECT_EQ(messageOfThrown<WatchedFileNotFoundException>([&] { plain.getBackupStatus(); }),
              "Failed to find WF. Row=" + std::to_string(file.getRowId()) + " file=" + path.toUTF8() +
                  " time: 10");
    // plain still knows its path, which the message above shows. Once that is cleared too, getFile
    // has to read the row and fails because it is gone.
    WatchedFile reloaded = plain;
    reloaded.clearCachedFields(true);
    EXPECT_THROW(reloaded.getFile(), WatchedFileNotFoundException);
}

TEST_F(WatchedFileTest, VersionsOfARun) {
    WatchedFile file = WatchedFile::insert(path, TimeStamp(10), BL_NOT, WatchedFile::RS_LIVE);
    Version none;
    EXPECT_FALSE(file.getLastVersion(none));
    EXPECT_EQ(file.getLastVersionTime(), TimeStamp(0));
    EXPECT_EQ(messageOfThrown<VersionNotFoundException>([&] { file.getLastVersion(); }),
              "Failed to find Version: " + path.toUTF8() + ", 10, 0");

    // The file holds 10 bytes but 11 are claimed. The version is refused before it counts.
    FilePath wrongSize = db.file("wrong", 10);
    EXPECT_EQ(messageOfThrown<InvalidArgException>(
                  [&] { file.addVersion(wrongSize, 1, TimeStamp(1), bytes("c", 1), bytes("d", 1), 11); }),
              "Delta size didn't match actual file size");
    EXPECT_EQ(file.getVersionCount(), 0u);
    // A version without a stored file is not measured.
    file.addVersion(FilePath(), 1, TimeStamp(1), bytes("c", 1), bytes("d", 1), 0);
    addVersion(file, "v1", 5);
    // Without this step v1 and v2 would have the same time, and the check of the last version's
    // time could not tell them apart.
    clock.advanceMs(10);
    addVersion(file, "v2", 6);
    EXPECT_EQ(file.getVersions().size(), 3u);
    EXPECT_EQ(file.getLastVersion().getVersionNumber(), 2u);
    EXPECT_EQ(file.getLastVersionTime(), Platform::getCurrentTime());
    // This is version 0, added with an empty path. It counts as a version like the others, which
    // makes v1 number 1 and v2 number 2.
    EXPECT_TRUE(file.hasVersionWithoutFileData());
    WatchedVersionID id = file.getWatchedVersionID(2);
    EXPECT_EQ(id.run, file.getWatchedFileRun());
    EXPECT_EQ(id.version, 2u);
    EXPECT_EQ(id.deltaSize, 6u);
    EXPECT_EQ(id.originalSize, 100u);
    EXPECT_THROW(file.getWatchedVersionID(3), VersionNotFoundException);

    // Removing hands back the local files that exist, not the empty one.
    std::vector<FilePath> files;
    file.remove(files);
    EXPECT_EQ(files, (std::vector<FilePath>{FilePath((db.folder().path() / "v1").string()),
                                            FilePath((db.folder().path() / "v2").string())}));
    EXPECT_EQ(db.number("SELECT COUNT(*) FROM VERSIONS"), 0);
    EXPECT_EQ(db.number("SELECT COUNT(*) FROM WATCHEDFILES"), 0);
}

// One read of a run's versions answers as the count and a read of each number did: in number
// order, failing on the first number below the count that has no row, and telling whether one of
// them has lost its local copy.
TEST_F(WatchedFileTest, OneReadOfTheVersionsAnswersAsReadingEachNumber) {
    struct Case {
        const char* name;
        int versions;
        std::vector<int> removed;
        int lostCopy;      // -1: none
        int missingNumber; // the number the read fails on, -1: none
    };
    // The version count drops with each removal, and getVersions then wants numbers 0 to count -
    // 1. With the middle one of three gone the count is 2: number 0 is found and 1 is not, so it
    // fails on 1. With the last one gone the count is 2 as well, but 0 and 1 both exist and the
    // read succeeds.
    const Case cases[] = {
        {"none", 0, {}, -1, -1},        {"three", 3, {}, -1, -1},       {"a lost copy", 3, {}, 1, -1},
        {"first gone", 3, {0}, -1, 0},  {"middle gone", 3, {1}, -1, 1}, {"last gone", 3, {2}, 0, -1},
        {"two gone", 4, {0, 2}, -1, 0},
    };
    int64_t time = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WatchedFile file = WatchedFile::insert(FilePath(std::string("/home/me/") + c.name),
                                               TimeStamp(time += 10), BL_NOT, WatchedFile::RS_LIVE);
        // The lengths differ from version to version (5, 6, 7), so a row delivered under the wrong
        // number shows up in the size comparison below.
        for (int v = 0; v < c.versions; ++v)
            addVersion(file, std::string(c.name) + std::to_string(v), 5 + v);
        for (int v : c.removed)
            file.getVersion(static_cast<uint32_t>(v)).remove();
        if (c.lostCopy >= 0)
            file.getVersion(static_cast<uint32_t>(c.lostCopy)).deleteLocalCache();
        std::vector<Version> rows;
        std::vector<std::string> fileData;
        // Unlike getVersions, this accepts gaps: it returns the rows that exist, in number order,
        // with fileData[i] belonging to rows[i].
        file.readVersionRows(rows, fileData);
        ASSERT_EQ(rows.size(), static_cast<size_t>(c.versions) - c.removed.size());
        ASSERT_EQ(fileData.size(), rows.size());
        for (size_t i = 0; i < rows.size(); ++i) {
            EXPECT_EQ(fileData[i], file.getVersion(rows[i].getVersionNumber()).getFileData().toUTF8());
            if (i > 0) {
                EXPECT_LT(rows[i - 1].getVersionNumber(), rows[i].getVersionNumber());
            }
        }
        bool anyLost = false;
        if (c.missingNumber >= 0) {
            EXPECT_EQ(messageOfThrown<VersionNotFoundException>([&] { file.getVersions(anyLost); }),
                      "Failed to find Version: " + file.getFileUTF8() + ", " + std::to_string(time) + ", " +
                          std::to_string(c.missingNumber));
            // getVersions threw, so there is no list to compare for this case.
            continue;
        }
        const std::vector<Version> versions = file.getVersions(anyLost);
        ASSERT_EQ(versions.size(), file.getVersionCount());
        // Without gaps, the position in the list equals the version number. That is what lets
        // callers use it as an index.
        for (uint32_t i = 0; i < versions.size(); ++i) {
            EXPECT_EQ(versions[i].getVersionNumber(), i);
            EXPECT_EQ(versions[i].getFileDataSize(), file.getVersion(i).getFileDataSize());
        }
        EXPECT_EQ(anyLost, file.hasVersionWithoutFileData());
        EXPECT_EQ(anyLost, c.lostCopy >= 0);
    }
}

TEST_F(WatchedFileTest, TheRowReaderRefusesASecondRowWhenOneIsExpected) {
    WatchedFile::insert(path, TimeStamp(10), BL_NOT, WatchedFile::RS_LIVE);
    WatchedFile::insert(path, TimeStamp(11), BL_NOT, WatchedFile::RS_LIVE);
    Databases::DBSession session = db.database().getSession();
    // The select has no condition, so it yields both rows, while the true passed below says that
    // one is expected.
    Databases::ResultSet results = session.executeQuery(WF_SQL_SELECT);
    WatchedFile file;
    EXPECT_EQ(messageOfThrown<InvalidArgException>(
                  [&] { WatchedFiles::readWatchedFile(results, file, true, DBCV_NONE); }),
              "Expected only result but got more than this");
}

// Time decides first and the path only breaks ties: /z at -1 comes before /a at 2, and /b at 2
// before /a at 5. Each pair is checked in both directions, since the sets used below need a strict
// order.
TEST_F(WatchedFileTest, OrderingAndGrouping) {
    WatchedFile a1 = WatchedFile::insert(FilePath(L"/a"), TimeStamp(2), BL_NOT, WatchedFile::RS_NON_LIVE);
    WatchedFile a2 = WatchedFile::insert(FilePath(L"/a"), TimeStamp(5), BL_NOT, WatchedFile::RS_LIVE);
    WatchedFile b = WatchedFile::insert(FilePath(L"/b"), TimeStamp(2), BL_NOT, WatchedFile::RS_LIVE);
    WatchedFile negative = WatchedFile::insert(FilePath(L"/z"), TimeStamp(-1), BL_NOT, WatchedFile::RS_LIVE);
    // Code-point order: U+00E9 before U+1F600 (a non-BMP letter), both after ASCII.
    WatchedFile accent =
        WatchedFile::insert(FilePath(L"/\u00e9"), TimeStamp(2), BL_NOT, WatchedFile::RS_LIVE);
    WatchedFile emoji =
        WatchedFile::insert(FilePath(L"/\U0001F600"), TimeStamp(2), BL_NOT, WatchedFile::RS_LIVE);
    const struct {
        const WatchedFile& first;
        const WatchedFile& second;
    } ordered[] = {{negative, a1}, {a1, b}, {b, a2}, {b, accent}, {accent, emoji}};
    for (const auto& pair : ordered) {
        EXPECT_TRUE(pair.first < pair.second)
            << pair.first.getFileUTF8() << " < " << pair.second.getFileUTF8();
        EXPECT_FALSE(pair.second < pair.first);
    }

    std::map<FilePath, std::set<WatchedFile>> groups;
    // Only /a has more than one run and is reported. The grouping further down keeps each path,
    // and b given twice ends up in its set once.
    findPathsWithSeveralRuns({a1, a2, b}, groups);
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups.begin()->first, FilePath(L"/a"));
    EXPECT_EQ(groups.begin()->second.size(), 2u);
    std::map<FilePath, std::set<WatchedFile>> all;
    groupWatchedFilesByPath({a1, a2, b, b}, all);
    EXPECT_EQ(all.size(), 2u);
    EXPECT_EQ(all[FilePath(L"/b")].size(), 1u);
}

TEST_F(WatchedFileTest, AVersionIsReadWithItsLocalDataInOneGo) {
    WatchedFile file = WatchedFile::insert(path, TimeStamp(10), BL_NOT, WatchedFile::RS_RECOVERED);
    addVersion(file, "kept", 3);
    addVersion(file, "dropped", 4).deleteLocalCache();
    for (uint32_t index : {0u, 1u}) {
        Version version, plain;
        // Starts with a text that is no path, so a read that left the argument alone would fail
        // the comparison below.
        std::string data = "not read";
        ASSERT_TRUE(file.getVersion(index, version, data)) << index;
        ASSERT_TRUE(file.getVersion(index, plain));
        EXPECT_EQ(version.getVersionNumber(), index);
        EXPECT_EQ(version.getOriginalFileSize(), plain.getOriginalFileSize());
        EXPECT_EQ(data, plain.getFileData().toUTF8()) << index;
    }
    std::string data;
    Version version;
    EXPECT_FALSE(file.getVersion(2, version, data));
    ASSERT_TRUE(file.getVersion(0, version, data));
    EXPECT_FALSE(data.empty());
    // data still holds the path of version 0 here, so the call has to empty it for a version whose
    // local copy is gone.
    ASSERT_TRUE(file.getVersion(1, version, data));
    EXPECT_TRUE(data.empty());
}

TEST_F(WatchedFileTest, ClearingRestoredFilesDeletesThemAfterTheCommit) {
    WatchedFile file = WatchedFile::insert(path, TimeStamp(10), BL_NOT, WatchedFile::RS_RECOVERED);
    // Every version's copy goes, also after one that had none left.
    std::vector<Version> versions;
    std::vector<FilePath> stored;
    for (const char* name : {"restored-0", "restored-1", "restored-2"}) {
        versions.push_back(addVersion(file, name, 3));
        // The path has to be noted now, because a version no longer gives it once its local copy
        // has been deleted.
        stored.push_back(versions.back().getFileData());
    }
    versions[1].deleteLocalCache();
    file.clearRestoredFiles();
    for (size_t i = 0; i < versions.size(); ++i) {
        // The copies were cleared through file, yet these separate Version objects report it, so
        // the answer cannot come from what they held when they were added.
        EXPECT_TRUE(versions[i].isLocalCacheDeleted()) << i;
        EXPECT_FALSE(std::filesystem::exists(stored[i].toUTF8())) << i;
    }
    // Only the copies go: the version rows stay, so the count is still 3.
    EXPECT_TRUE(file.hasVersionWithoutFileData());
    EXPECT_EQ(file.getVersionCount(), 3u);
}

} // namespace
} // namespace Velmora
