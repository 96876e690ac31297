/*
 * Exercises the common base of the backup locations through small test subclasses and the rows
 * they keep in a test database. Chunks enter the table through recordStoredChunks; a refresh asks
 * listLiveChunks what is there, reconciles the rows with the answer and hands the differences to
 * the archive receiver. Queued deletions travel from the message store through sendOfflineMessages
 * to the delete methods of the location. Locations in one test share the table and the store and
 * are told apart by their ids alone, and a location must have selected its table before it touches
 * records.
 */
#include "locations/BackupLocationBase.h"

#include "LocationFixtures.h"
#include "LocationTestSupport.h"
#include "database/MainDatabase.h"
#include "platform/Exceptions.h"
#include "platform/Settings.h"
#include "runtime/XmlReader.h"
#include "runtime/XmlWriter.h"
#include "streams/Vectors.h"
#include "streams/crypto/AES.h"
#include "supernode/ActivityAndProgressCallback.h"
#include "support/ExpectException.h"
#include "support/FakeClock.h"
#include "support/LogCapture.h"
#include "watch/LargeDBCacheScope.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <sstream>

namespace Velmora {
namespace {

using Testing::makeChunk;
using Testing::messageOfThrown;

// A chunks-only location (a buddy) whose remote list and deletions the test controls.
class TestBuddyLocation : public BackupLocationBaseChunksOnly {
public:
    explicit TestBuddyLocation(std::string id, bool synchroStatus = false)
        : BackupLocationBaseChunksOnly(synchroStatus), id(std::move(id)) {
        // The parameter of the same name has been moved from by now, so the test must read the
        // member. A location without an id selects no table here, because the selection asserts
        // that there is one; RecordsBelongToTheirLocationAndTable makes that call itself to see
        // the assertion.
        if (!this->id.empty())
            selectStoredFilesTable(false);
    }
    uint32_t getType() const override { return BACKUP_LOCATION_BUDDY; }
    UniqueID getUniqueID() const override { return id.empty() ? UniqueID() : UniqueID(id); }
    std::string getName() const override { return "buddy " + id; }
    bool isConnecting(int32_t*) override { return false; }
    bool isConnected() override { return connected; }
    void connect() override {}
    bool isFullSyncMode() override { return false; }
    void deleteFiles(const std::vector<WatchedFileRun>& runs, ProgressCallback*) override {
        // Thrown before anything is noted, so deletedRuns holds just the runs whose deletion went
        // through. deleteChunks ignores the flag, which lets a test have one message succeed and
        // the next one fail.
        if (failDeletes)
            THROW_EXCEPTION(NetworkException("buddy offline", 0));
        deletedRuns.insert(deletedRuns.end(), runs.begin(), runs.end());
    }
    void deleteChunks(const std::vector<Chunk>& chunks, ProgressCallback*) override {
        deletedChunks.insert(deletedChunks.end(), chunks.begin(), chunks.end());
    }
    void deleteAllChunks() override { ++deleteAllCalls; }
    void deleteStorage() override {}
    std::vector<Chunk> backupChunks(const std::vector<Chunk>&, ChunkTransferProgress*) override { return {}; }
    void getMaxSendLimits(uint32_t& bytes, uint32_t& chunks) override { bytes = chunks = 0; }
    void getPingTimeouts(uint64_t& online, uint64_t& offline) override { online = offline = 0; }
    std::vector<int32_t> recoverChunks(const std::vector<Chunk>& chunks, const std::vector<FilePath>&,
                                       ChunkTransferProgress*) override {
        // One result for each chunk asked for, in a vector of the same length.
        return std::vector<int32_t>(chunks.size(), CHUNK_NOT_HELD);
    }
    uint64_t getFreeSpace() override { return 0; }
    int32_t getNetworkLocality() override { return NETWORK_LOCALITY_INTERNET; }
    // The refresh test steps its clock to exactly this age and then one millisecond past it.
    uint64_t getCacheRefreshTimeoutMs() override { return 60000; }
    // Appends to the caller's vector and leaves what is already in it.
    void listLiveChunks(std::vector<Chunk>& chunks, ProgressCallback*) override {
        chunks.insert(chunks.end(), remote.begin(), remote.end());
    }

    using BackupLocationBase::recordStoredChunks;

    std::string id;
    bool connected = true;
    bool failDeletes = false;
    std::vector<Chunk> remote;
    std::vector<WatchedFileRun> deletedRuns;
    std::vector<Chunk> deletedChunks;
    int deleteAllCalls = 0;
};

// Both kinds of activity go into one list, with an empty item for those that have none, so a test
// can compare their order as well as their content. Progress with figures is dropped, and progress
// without them is only counted.
class RecordingActivities : public ActivityAndProgressCallback {
public:
    void activity(ActivityType type) override { activities.push_back({static_cast<int>(type), ""}); }
    void activityWithItem(ActivityType type, const std::string& item) override {
        activities.push_back({static_cast<int>(type), item});
    }
    void progress(const ActivityProgress&) override {}
    void progressUnknown() override { ++unknown; }
    std::vector<std::pair<int, std::string>> activities;
    int unknown = 0;
};

std::string xmlOf(const BackupLocation& location) {
    std::ostringstream out;
    {
        // The inner block destroys the XML stream before the text is taken, so whatever it still
        // writes at its end is included.
        xmlw::XmlStream x(out);
        location.serialise(x);
    }
    return out.str();
}

// Chunks of the test's own user "me".
Chunk mine(uint32_t version, uint32_t index, const std::string& path = "enc-path", uint32_t maxChunks = 3,
           uint32_t size = 1000) {
    // Chunks made with the same path belong to the same run, whatever their version; another path
    // gives another run. Tests that remove or delete by run rely on this.
    return makeChunk(version, index, "me", path, maxChunks, size);
}

// Rows come back in no promised order, so tests sort both sides before they compare them.
std::vector<Chunk> sorted(std::vector<Chunk> chunks) {
    std::sort(chunks.begin(), chunks.end());
    return chunks;
}

class BackupLocationBaseTest : public testing::Test {
protected:
    std::vector<Chunk> recordsOf(BackupLocationBase& location) {
        std::vector<Chunk> chunks;
        location.listStoredChunks(chunks, nullptr);
        return sorted(chunks);
    }
    // Looks a row up by location, version and chunk number, not by path, so it suits tests in
    // which these three are unique.
    std::string fileOf(const std::string& location, const Chunk& chunk) {
        const auto files = db.column("SELECT ACTUALFILE FROM STOREDFILES WHERE BUDDY = '" + location +
                                     "' AND CHUNK = " + std::to_string(chunk.chunk) +
                                     " AND VERSION = " + std::to_string(chunk.id.version));
        // With no row or several rows the text carries the row count, so a comparison with a path
        // fails and shows why.
        return files.size() == 1 ? files[0] : Testing::numbered("rows: ", files.size());
    }

    Testing::WatchedFilesDatabase db;
    // Built on the database above, so it has to be declared after it; members are destroyed in
    // reverse order, and the messages go first.
    Testing::InstalledOfflineMessages messages{db.database()};
    Testing::RecordingChunkListReceiver archive;
};

// The whole text is compared, so the order of the attributes counts too. The paused state set here
// leaves no trace in it.
TEST_F(BackupLocationBaseTest, TheElementIsWrittenInItsOrderAndReadBack) {
    TestBuddyLocation location("b1", true);
    location.setDoCacheRefresh();
    location.pause();
    EXPECT_EQ(xmlOf(location), "<BackupLocation timeOfLastFullFilesList=\"0\" type=\"0\" synchroStatus=\"1\" "
                               "doCacheRefresh=\"1\"></BackupLocation>\n");

    TestBuddyLocation loaded("b1", false);
    // The negative time shows that the ticks are read as a signed 64-bit number. The second
    // element is there to show that reading stops after the first.
    XmlReader reader("<BackupLocation timeOfLastFullFilesList=\"-1234567890123\" type=\"0\" "
                     "synchroStatus=\"1\" doCacheRefresh=\"1\"></BackupLocation><Next></Next>");
    ASSERT_TRUE(loaded.deSerialise(&reader));
    EXPECT_EQ(loaded.getTimeOfLastFullFilesList().getTicks(), -1234567890123);
    EXPECT_TRUE(loaded.isInSync());
    EXPECT_TRUE(loaded.isCacheRefreshDue());
    EXPECT_FALSE(loaded.isPaused()); // never persisted
    ASSERT_NE(reader.peekAtTopNodeOrElement(), nullptr);
    EXPECT_EQ(reader.peekAtTopNodeOrElement()->name, "Next");
}

TEST_F(BackupLocationBaseTest, ReadingTheElementTable) {
    struct Case {
        const char* xml;
        bool read;
        bool inSync;      // after reading into a location that was out of sync
        bool refreshFlag; // after reading into a location whose flag was set
        bool consumed;
    };
    // A missing synchroStatus reads as in sync, while the text true does not, and a missing
    // doCacheRefresh leaves the flag as it was. Without the time the read fails and keeps the old
    // status, but the element is still used up; an element of another name is left in the reader.
    const Case cases[] = {
        {"<BackupLocation timeOfLastFullFilesList=\"5\"></BackupLocation>", true, true, true, true},
        {"<BackupLocation timeOfLastFullFilesList=\"5\" synchroStatus=\"0\" doCacheRefresh=\"0\">"
         "</BackupLocation>",
         true, false, false, true},
        {"<BackupLocation timeOfLastFullFilesList=\"5\" synchroStatus=\"true\"></BackupLocation>", true,
         false, true, true},
        {"<BackupLocation type=\"1\" synchroStatus=\"1\"></BackupLocation>", false, false, true, true},
        {"<FileSystemLocation name=\"x\"></FileSystemLocation>", false, false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.xml);
        TestBuddyLocation location("b1", false);
        location.setDoCacheRefresh();
        XmlReader reader(c.xml);
        EXPECT_EQ(location.deSerialise(&reader), c.read);
        EXPECT_EQ(location.isInSync(), c.inSync);
        location.resume();
        // The flag alone decides while the last list is recent enough.
        Testing::FakeClock clock(location.getTimeOfLastFullFilesList().getTicks());
        EXPECT_EQ(location.isCacheRefreshDue(), c.refreshFlag);
        // The text has a single element, so the reader is at its end exactly when that element was
        // taken.
        EXPECT_EQ(reader.peekAtTopNodeOrElement() == nullptr, c.consumed);
    }
}

// A wrong element name is an ordinary false, but a BackupLocation whose type is missing or empty
// throws. The element stays in the reader, so it can still be given to deSerialise once the type
// is known.
TEST_F(BackupLocationBaseTest, TheTypeIsReadWithoutConsumingTheElement) {
    uint32_t type = 99;
    XmlReader none("<Other></Other>");
    EXPECT_FALSE(BackupLocationBase::readType(&none, type));
    XmlReader empty("<BackupLocation type=\"\"></BackupLocation>");
    EXPECT_EQ(messageOfThrown<InvalidArgException>([&] { BackupLocationBase::readType(&empty, type); }),
              "type field not set!");
    XmlReader missing("<BackupLocation timeOfLastFullFilesList=\"0\"></BackupLocation>");
    EXPECT_EQ(messageOfThrown<InvalidArgException>([&] { BackupLocationBase::readType(&missing, type); }),
              "type field not set!");
    XmlReader digits("<BackupLocation type=\"12abc\"></BackupLocation>");
    ASSERT_TRUE(BackupLocationBase::readType(&digits, type));
    // Leading digits are enough: 12abc is read as 12 and the rest is ignored.
    EXPECT_EQ(type, 12u);
    EXPECT_NE(digits.peekAtTopNodeOrElement(), nullptr);
}

TEST_F(BackupLocationBaseTest, PauseAvailabilityAndTheRefreshDue) {
    Testing::FakeClock clock;
    TestBuddyLocation location("b1", true);
    EXPECT_TRUE(location.isAvailable());
    location.pause();
    // Pausing does not end the connection; a location is available when it is connected and not
    // paused, so either one alone can rule it out.
    EXPECT_TRUE(location.isConnected());
    EXPECT_FALSE(location.isAvailable());
    location.resume();
    EXPECT_TRUE(location.isAvailable());
    location.connected = false;
    EXPECT_FALSE(location.isAvailable());

    // Never listed: due. After a completed list: due again only past the location's timeout.
    EXPECT_TRUE(location.isCacheRefreshDue());
    // The remote list is empty here, and an empty list still counts as a completed one.
    location.refreshFullFilesList(nullptr);
    EXPECT_FALSE(location.isCacheRefreshDue());
    // The limit itself is not past it: at 60000 ms after the list nothing is due, at 60001 ms it
    // is.
    clock.advanceMs(60000);
    EXPECT_FALSE(location.isCacheRefreshDue());
    clock.advanceMs(1);
    EXPECT_TRUE(location.isCacheRefreshDue());
    location.refreshFullFilesList(nullptr);
    // The list was completed a moment ago, so only the flag can make the refresh due.
    location.setDoCacheRefresh();
    EXPECT_TRUE(location.isCacheRefreshDue());

    location.refreshFullFilesList(nullptr);
    // Forgets the time of the last list and the in-sync status, so a location that had just been
    // refreshed must be listed again.
    location.deSerialisedFromSuperNode();
    EXPECT_EQ(location.getTimeOfLastFullFilesList().getTicks(), 0);
    EXPECT_FALSE(location.isInSync());
    EXPECT_TRUE(location.isCacheRefreshDue());
}

TEST_F(BackupLocationBaseTest, RecordsBelongToTheirLocationAndTable) {
    TestBuddyLocation unnamed("");
    EXPECT_EQ(messageOfThrown<Exception>([&] { unnamed.selectStoredFilesTable(false); }),
              "Assertion failed.");

    TestBuddyLocation a("a"), b("b");
    // c0 and c1 share a run and other has its own, through its different path. The sizes 1000, 500
    // and 70 add up to the 1570 expected below.
    const Chunk c0 = mine(0, 0), c1 = mine(0, 1, "enc-path", 3, 500), other = mine(1, 0, "other-path", 1, 70);
    a.recordStoredChunks({c0, c1, other}, {FilePath("AA/f0"), FilePath("AA/f1"), FilePath("AA/f2")});
    b.recordStoredChunks({c0}, {FilePath("")});
    // Each chunk needs its own path, even if that path is empty; lists of different lengths are
    // refused.
    EXPECT_EQ(messageOfThrown<Exception>([&] { a.recordStoredChunks({c0}, {}); }), "Assertion failed.");

    EXPECT_EQ(recordsOf(a), sorted({c0, c1, other}));
    uint32_t count = 0;
    EXPECT_EQ(a.getStoredChunksSize(count), 1570u);
    EXPECT_EQ(count, 3u);
    EXPECT_TRUE(a.hasChunk(c1));
    EXPECT_FALSE(b.hasChunk(c1));
    EXPECT_TRUE(a.hasChunksOfFile(c0.id.run));
    EXPECT_EQ(fileOf("a", c1), "AA/f1");
    EXPECT_EQ(db.number("SELECT COUNT(*) FROM STOREDFILES WHERE ACTUALSIZE <> 0"), 0);

    a.removeChunkRecord(c1);
    EXPECT_EQ(recordsOf(a), sorted({c0, other}));
    // Takes out every record of the run, where the call before took a single chunk and left c0 of
    // the same run in place.
    a.removeFileRecords(other.id.run);
    EXPECT_FALSE(a.hasChunksOfFile(other.id.run));
    EXPECT_EQ(recordsOf(a), std::vector<Chunk>{c0});
    a.removeAllChunkRecords();
    EXPECT_TRUE(recordsOf(a).empty());
    EXPECT_EQ(recordsOf(b), std::vector<Chunk>{c0}); // another location's records stay

    // An export drive's records go to the temporary table.
    {
        // Copies the columns without any rows, as the condition 0 is false for each of them. The
        // block ends the session before the location writes to the table.
        Databases::DBSession session = db.database().getSession();
        session.executeQuery("CREATE TABLE STOREDFILES_TEMP AS SELECT * FROM STOREDFILES WHERE 0");
    }
    TestBuddyLocation exported("x");
    // Replaces the choice of STOREDFILES that the constructor made.
    exported.selectStoredFilesTable(true);
    exported.recordStoredChunks({c0}, {FilePath("0A/x")});
    EXPECT_EQ(db.number("SELECT COUNT(*) FROM STOREDFILES_TEMP WHERE BUDDY = 'x'"), 1);
    EXPECT_EQ(db.number("SELECT COUNT(*) FROM STOREDFILES WHERE BUDDY = 'x'"), 0);
}

TEST_F(BackupLocationBaseTest, FilesAreListedOncePerPathOverRunsAndVersions) {
    // listFiles gives back plain paths, so the chunks need names really encrypted with the user's
    // key; the made-up enc-path of other tests would not do.
    const std::string key = getLocalUser().getFilenameKey();
    const std::string report = Cryptography::encryptFilePath(FilePath("/home/me/report.txt"), key).toString();
    const std::string photo = Cryptography::encryptFilePath(FilePath("/home/me/photo.jpg"), key).toString();
    // Two runs of the report: versions 0 (3 chunks, 2 held) and 1 of the first run, version 0 of
    // a later run (1 chunk); one version of the photo with 4 chunks, 1 held.
    const Chunk r0a = mine(0, 0, report, 3, 100), r0b = mine(0, 2, report, 3, 50);
    const Chunk r1 = mine(1, 0, report, 2, 30);
    Chunk later = makeChunk(0, 0, "me", report, 1, 7);
    // The run includes its first timestamp, so this is another run although the path is the same.
    later.id.run.firstTimestamp = TimeStamp(99999);
    const Chunk p0 = mine(0, 3, photo, 4, 400);
    TestBuddyLocation location("b1");
    location.recordStoredChunks({r0a, r0b, r1, later, p0}, std::vector<FilePath>(5));

    std::vector<BackupLocation::ListFilesItem> items;
    Testing::RecordingProgress progress;
    location.listFiles(items, &progress);
    ASSERT_EQ(items.size(), 2u);
    // The order of the items is not part of the check; sorted by path, the photo comes before the
    // report.
    std::sort(items.begin(), items.end(), [](auto& x, auto& y) { return x.path < y.path; });
    EXPECT_EQ(items[0].path, FilePath("/home/me/photo.jpg"));
    EXPECT_EQ(items[0].chunksHeld, 1u);
    EXPECT_EQ(items[0].chunksTotal, 4u);
    EXPECT_EQ(items[0].bytesStored, 400u);
    EXPECT_EQ(items[1].path, FilePath("/home/me/report.txt"));
    EXPECT_EQ(items[1].chunksHeld, 4u);
    // A version adds its number of chunks once, however many of them are held: version 0 gives 3
    // for its two rows, version 1 gives 2 and the later run 1, so 6. Adding it up per row would
    // give 9.
    EXPECT_EQ(items[1].chunksTotal, 3u + 2u + 1u);
    // Only held chunks count: 100 + 50 + 30 + 7.
    EXPECT_EQ(items[1].bytesStored, 187u);
    ASSERT_EQ(progress.reports.size(), 1u); // before the first of fewer than 100 paths
    EXPECT_EQ(progress.reports[0].done, 0u);
    EXPECT_EQ(progress.reports[0].total, 2u);
}

TEST_F(BackupLocationBaseTest, ReconcilingRecordsWhatIsThereAndDropsWhatIsGone) {
    Testing::FakeClock clock;
    Testing::TempDir root;
    // The reconciliation is protected; the test's disk location exposes it.
    Testing::TestDiskLocation location("d1", Testing::toFilePath(root.path() / "disk"));
    // The names tell what the live list below does to each chunk: kept stays as it is, moved comes
    // with a new path, gone is absent, and added has no record yet.
    const Chunk kept = mine(0, 0), moved = mine(0, 1), gone = mine(0, 2), added = mine(1, 0, "enc-path", 1);
    TestBuddyLocation neighbour("b2");
    // The neighbour holds the very chunk that the other location is about to lose, so a removal
    // that did not look at the location would show up here.
    neighbour.recordStoredChunks({gone}, {FilePath("")});
    location.recordStoredChunks({kept, moved, gone},
                                {FilePath("AA/kept"), FilePath("AA/old"), FilePath("AA/g")});
    // Set so that the later check proves that a reconciliation clears the flag.
    location.setDoCacheRefresh();

    std::vector<Chunk> live{kept, moved, added};
    std::vector<FilePath> paths{FilePath("AA/kept"), FilePath("BB/new"), FilePath("CC/added")};
    RecordingActivities activities;
    location.reconcileStoredFiles(live, paths, &activities);
    auto& disk = location;
    const std::string id = "d1";
    EXPECT_EQ(recordsOf(location), sorted({kept, moved, added}));
    EXPECT_EQ(fileOf(id, kept), "AA/kept");
    EXPECT_EQ(fileOf(id, moved), "BB/new");
    EXPECT_EQ(fileOf(id, added), "CC/added");
    EXPECT_EQ(recordsOf(neighbour), std::vector<Chunk>{gone});
    ASSERT_EQ(archive.calls, 1);
    // The moved chunk is not reported as found: its row gets the new path, but the location had it
    // before.
    EXPECT_EQ(archive.lastFound, std::vector<Chunk>{added});
    EXPECT_EQ(archive.lastRemoved, std::vector<Chunk>{gone});
    EXPECT_EQ(archive.lastLive, (std::vector<Chunk>{kept, moved, added}));
    EXPECT_EQ(archive.lastLocation, &disk);
    EXPECT_TRUE(disk.isInSync());
    EXPECT_FALSE(disk.isCacheRefreshDue());
    // The time is stamped from the fake clock, which has not been advanced, so now is still the
    // same instant.
    EXPECT_EQ(disk.getTimeOfLastFullFilesList().getTicks(), TimeStamp().getTicks());
    EXPECT_EQ(activities.activities, (std::vector<std::pair<int, std::string>>{{7, "test disk"}}));
    EXPECT_EQ(activities.unknown, 1);

    // Chunks and paths are matched by position, so lists of different lengths are refused.
    std::vector<FilePath> shortPaths{FilePath("x")};
    EXPECT_EQ(
        messageOfThrown<InvalidArgException>([&] { disk.reconcileStoredFiles(live, shortPaths, nullptr); }),
        "Expected vector sizes to match");
}

TEST_F(BackupLocationBaseTest, AChunkOfAnotherOwnerAbortsTheReconciliationAndChangesNothing) {
    TestBuddyLocation location("b1", false);
    const Chunk recorded = mine(0, 0), fresh = mine(0, 1);
    location.recordStoredChunks({recorded}, {FilePath("")});
    // The user's own chunk comes before the foreign one, so work done row by row without being
    // undone would leave it in the records.
    location.remote = {fresh, makeChunk(0, 0, "someone")};
    EXPECT_EQ(messageOfThrown<Exception>([&] { location.refreshFullFilesList(nullptr); }),
              "Failed to decode receieved watched files list");
    EXPECT_EQ(recordsOf(location), std::vector<Chunk>{recorded});
    EXPECT_EQ(archive.calls, 0);
    EXPECT_FALSE(location.isInSync());
    EXPECT_EQ(location.getTimeOfLastFullFilesList().getTicks(), 0);
    // Neither the time nor the status moved, so the list will be asked for again.
    EXPECT_TRUE(location.isCacheRefreshDue());
}

// The page counts the database is switched to, as the owner of its connections would see them.
class RecordingCacheSize : public LargeDBCache {
public:
    // Installs itself for its lifetime, so a test declares it ahead of the work it wants to
    // observe, and the destructor takes it out before the object is gone.
    RecordingCacheSize() { setLargeDBCache(this); }
    ~RecordingCacheSize() override { setLargeDBCache(nullptr); }
    void setCachePages(int32_t count) override { pages.push_back(count); }
    std::vector<int32_t> pages;
};

TEST_F(BackupLocationBaseTest, AReconciliationRunsUnderTheLargeDatabaseCacheAndGivesItBack) {
    RecordingCacheSize cache;
    TestBuddyLocation location("b1", false);
    location.remote = {mine(0, 0), mine(0, 1)};
    location.refreshFullFilesList(nullptr);
    // One refresh switches the size up once and back once.
    EXPECT_EQ(cache.pages, (std::vector<int32_t>{DB_LARGE_CACHE_SIZE, DB_DEFAULT_CACHE_SIZE}));
    // The receiver noted one open scope when it was called, so the size is given back only after
    // the hand-over.
    EXPECT_EQ(archive.cacheScopesAtCall, 1u); // the archive's hand-over too
    EXPECT_EQ(LargeDBCacheScope::getOpenCount(), 0u);

    // A run that fails gives the cache back as well.
    location.remote = {makeChunk(0, 0, "someone")};
    // The foreign chunk makes the reconciliation throw, and the scope must close while the
    // exception passes through.
    EXPECT_THROW(location.refreshFullFilesList(nullptr), Exception);
    EXPECT_EQ(cache.pages, (std::vector<int32_t>{DB_LARGE_CACHE_SIZE, DB_DEFAULT_CACHE_SIZE,
                                                 DB_LARGE_CACHE_SIZE, DB_DEFAULT_CACHE_SIZE}));
    EXPECT_EQ(LargeDBCacheScope::getOpenCount(), 0u);
}

TEST_F(BackupLocationBaseTest, ABuddysListReconcilesWithEmptyPathsAndADiskRefusesOne) {
    TestBuddyLocation location("b1", false);
    const Chunk a = mine(0, 0), b = mine(0, 1);
    location.recordStoredChunks({a}, {FilePath("")});
    // The list is the complete content of the location, not an addition: a is missing from it, so
    // its record goes.
    location.applyExternalChunkList({b});
    EXPECT_EQ(recordsOf(location), std::vector<Chunk>{b});
    EXPECT_EQ(fileOf("b1", b), "");
    EXPECT_TRUE(location.isInSync());

    // A refresh lists the remote side and announces itself by the location's name.
    location.remote = {a, b};
    RecordingActivities activities;
    location.refreshFullFilesList(&activities);
    EXPECT_EQ(recordsOf(location), sorted({a, b}));
    // Number 7 is what a direct reconciliation reports too, in the test above; 6 comes from the
    // refresh, ahead of it.
    EXPECT_EQ(activities.activities,
              (std::vector<std::pair<int, std::string>>{{6, "buddy b1"}, {7, "buddy b1"}}));

    Testing::TempDir root;
    Testing::TestDiskLocation disk("d1", Testing::toFilePath(root.path() / "disk"));
    // A bare list of chunks has no paths, and a disk location cannot do without them, so it throws
    // instead of storing empty ones.
    EXPECT_EQ(messageOfThrown<InvalidArgException>([&] { disk.applyExternalChunkList({a}); }),
              "This location doesn't support applying an external chunk list as it requires path "
              "information to be stored");
}

OfflineMessage messageTo(const std::string& destination, int32_t type, const bytes& data, uint64_t date,
                         const std::string& source = "me") {
    OfflineMessage message;
    message.message = type;
    message.destination = UniqueID(destination);
    message.source = UniqueID(source);
    message.data = data;
    message.date = date;
    // The id is made from the date, so messages of one test need different dates to have different
    // ids.
    message.id = Testing::numbered("m", date);
    return message;
}

TEST_F(BackupLocationBaseTest, QueuedDeletionsAreCarriedOutAndRemoved) {
    const WatchedFileRun run = mine(0, 0).id.run;
    const Chunk chunk = mine(2, 1);
    auto& outbox = messages.store;
    // Type 17 carries runs, 19 carries chunks, and 18 has no data and empties the location.
    outbox.add(messageTo("b1", 17, serialiseVector(std::vector<WatchedFileRun>{run}), 1));
    outbox.add(messageTo("b1", 19, serialiseVector(std::vector<Chunk>{chunk}), 2));
    outbox.add(messageTo("b1", 18, bytes(), 3));
    // The source is not the user, so the message is not carried out, but it leaves the queue like
    // the others; so does the unknown type 55. Otherwise they would be met again at each sending.
    outbox.add(messageTo("b1", 18, bytes(), 4, "intruder"));
    outbox.add(messageTo("b1", 55, bytes(), 5));
    outbox.add(messageTo("b2", 18, bytes(), 6)); // for another location

    TestBuddyLocation location("b1");
    Testing::LogFileCapture log(3);
    location.sendOfflineMessages();
    EXPECT_EQ(location.deletedRuns, std::vector<WatchedFileRun>{run});
    EXPECT_EQ(location.deletedChunks, std::vector<Chunk>{chunk});
    EXPECT_EQ(location.deleteAllCalls, 1); // not the intruder's
    const auto logged = log.messages();
    EXPECT_NE(std::find(logged.begin(), logged.end(), "Incorrect source or destination"), logged.end());
    EXPECT_NE(std::find(logged.begin(), logged.end(), "Unknown message type"), logged.end());
    // The count covers the messages addressed to b1, with the two that are then refused; the one
    // for b2 is not among them.
    EXPECT_NE(std::find(logged.begin(), logged.end(), "Sending 5 offline messages"), logged.end());

    std::vector<OfflineMessage> left;
    outbox.getAll(left);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].destination, UniqueID("b2"));
}

TEST_F(BackupLocationBaseTest, AFailingDeletionStaysQueuedWithTheLaterOnes) {
    auto& outbox = messages.store;
    // This deletion of chunks succeeds even with failDeletes set, so the failure comes at the
    // second message.
    outbox.add(messageTo("b1", 19, serialiseVector(std::vector<Chunk>{mine(0, 0)}), 1));
    outbox.add(messageTo("b1", 17, serialiseVector(std::vector<WatchedFileRun>{mine(0, 0).id.run}), 2));
    outbox.add(messageTo("b1", 18, bytes(), 3));
    TestBuddyLocation location("b1");
    location.failDeletes = true;
    EXPECT_EQ(messageOfThrown<NetworkException>([&] { location.sendOfflineMessages(); }), "buddy offline");
    std::vector<OfflineMessage> left;
    outbox.getForDestination(UniqueID("b1"), left);
    // A message is removed as soon as it has been carried out, not at the end of the batch: 19 is
    // gone, 17 failed and stays, and 18 behind it was not tried.
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[0].message, 17);
    EXPECT_EQ(left[1].message, 18);

    location.failDeletes = false;
    location.sendOfflineMessages();
    left.clear();
    outbox.getAll(left);
    EXPECT_TRUE(left.empty());
    // One call in total proves that the failed attempt had not reached this message, and that the
    // second attempt went on from the one that failed.
    EXPECT_EQ(location.deleteAllCalls, 1);
}

} // namespace
} // namespace Velmora
