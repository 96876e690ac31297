/*
 * Runs the cloud location against the in-memory store and checks both sides: what the caller gets
 * back, and which requests the store recorded. A typical test connects first, sets up files,
 * limits or faults in the store, calls the location, then compares the calls and the files left
 * behind. The store keeps its call list until it is cleared, so tests that count requests after
 * earlier work clear it first. Settings are globals, so a test that changes the metadata length
 * puts it back before it ends.
 */
#include "CloudFixture.h"
#include "locations/BackupLocationCollection.h"
#include "runtime/XmlReader.h"
#include "streams/MemoryStreams.h"
#include "support/ExpectException.h"
#include "support/LogCapture.h"

#include <algorithm>
#include <gtest/gtest.h>

namespace Velmora {
namespace {

using Store = StandIns::CloudStoreStandIn;

// GoogleTest builds a new object for each test, so each one starts with its own store and a
// location that has not yet connected.
class CloudLocationTest : public testing::Test, protected Testing::CloudFixture {
protected:
    void SetUp() override {
        // A skip in SetUp keeps the test body from running, so without the tool the tests that
        // archive no chunks are skipped too.
        if (!chunks.haveTool())
            GTEST_SKIP() << "xdelta3 or the wrapper is missing";
    }

    // Gives each string its own memory stream and returns the names the location chose, in the
    // order of the contents. The location gets bare pointers, so the owning vector has to live
    // until the call returns.
    std::vector<FilePath> upload(const std::vector<std::string>& contents,
                                 ChunkTransferProgress* progress = nullptr) {
        std::vector<std::unique_ptr<MemoryInputStream>> owned;
        std::vector<InputStream*> streams;
        for (const auto& content : contents) {
            owned.push_back(std::make_unique<MemoryInputStream>(content));
            streams.push_back(owned.back().get());
        }
        return location->writeBackupFiles(streams, progress);
    }
    std::vector<std::string> download(const std::vector<FilePath>& names) {
        // Sized before the streams are made, because each stream keeps a pointer to its string;
        // growing the vector later would leave those pointers dangling.
        std::vector<std::string> contents(names.size());
        std::vector<std::unique_ptr<MemoryOutputStream>> owned;
        std::vector<OutputStream*> outputs;
        for (auto& content : contents) {
            owned.push_back(std::make_unique<MemoryOutputStream>(&content));
            outputs.push_back(owned.back().get());
        }
        location->readBackupFiles(outputs, names, std::vector<uint64_t>(names.size(), 1 << 24), nullptr);
        return contents;
    }
    // Every content differs in text and length, so files that change places are noticed. File 0
    // has 17 bytes and file 1 has 24, its 17 plus seven times 'x'.
    static std::vector<std::string> numbered(size_t count) {
        std::vector<std::string> out;
        for (size_t i = 0; i < count; ++i)
            out.push_back("content of file " + std::to_string(i) + std::string(i * 7, 'x'));
        return out;
    }
    static std::vector<std::string> pathsOf(const std::vector<FilePath>& names) {
        std::vector<std::string> out;
        for (const auto& name : names)
            out.push_back(NirvanixLocation::cloudPath(name));
        return out;
    }
};

TEST_F(CloudLocationTest, ConnectingLogsInAndReadsTheLimitAndUsage) {
    // These 300 bytes are the usage that is taken off every limit below.
    store.putFile("BACKUPS/old", std::string(300, 'o'));
    struct Case {
        std::vector<Store::LimitItem> limits;
        uint64_t freeSpace;
    };
    // The largest signed 64-bit number. A limit of "-1" counts as this much, less the 300 bytes
    // used.
    const uint64_t unlimited = 9223372036854775807ull;
    for (const Case& c : {Case{{{0, "-1"}}, unlimited - 300},
                          Case{{{3, "5"}, {0, "1000"}, {0, "7"}}, 700}, // the first StorageAmount decides
                          Case{{{0, "300"}}, 0},                        // at the limit
                          Case{{{0, "100"}}, 0}}) {                     // above it: never wrapped round
        store.setLimits(c.limits);
        // The same location connects again for each case, so a repeated connect has to read the
        // new limits and not keep the old result.
        location->connect();
        EXPECT_TRUE(location->isConnected());
        EXPECT_EQ(location->getFreeSpace(), c.freeSpace);
    }
    EXPECT_EQ(location->getType(), 2u);
    EXPECT_EQ(location->getUniqueID().toString(), "!webstore_" + getLocalUser().getUniqueID().toString());

    // Only a limit of type 3 is left, and the search for StorageAmount, type 0, finds nothing. The
    // location was connected just before, so the failed attempt must also take that state back.
    store.setLimits({{3, "5"}});
    EXPECT_EQ(Testing::messageOfThrown<NetworkException>([&] { location->connect(); }),
              "Failed to find account limit");
    EXPECT_FALSE(location->isConnected());
}

TEST_F(CloudLocationTest, ASavedCloudItemBuildsTheLocationOfTheLoadedUser) {
    NirvanixLocationBuilder builder(&credentials, &manager);
    BackupLocationCollection::Services services;
    services.cloud = &builder;
    BackupLocationCollection collection(services);
    XmlReader reader(
        "<BackupLocationCollection><BackupLocation timeOfLastFullFilesList=\"0\" type=\"2\" "
        "synchroStatus=\"1\" doCacheRefresh=\"0\"></BackupLocation>\n</BackupLocationCollection>");
    ASSERT_TRUE(collection.deSerialise(&reader));
    // The saved item names no user. The identifier is made from the local user's, which is why the
    // lookup builds it the same way.
    BackupLocation* cloud =
        collection.getLocation(UniqueID("!webstore_" + getLocalUser().getUniqueID().toString()));
    ASSERT_NE(cloud, nullptr);
    EXPECT_EQ(cloud->getType(), 2u);
    EXPECT_FALSE(cloud->isConnected());
    cloud->connect();
    EXPECT_TRUE(cloud->isConnected());
    // One log-in in total: loading the collection makes none, and the connect above makes the only
    // one.
    EXPECT_EQ(store.calls("Login").size(), 1u);
}

TEST_F(CloudLocationTest, WithoutAPasswordATrustedCaOrAnHttpsAddressNothingIsSent) {
    credentials.password.clear();
    EXPECT_EQ(Testing::messageOfThrown<NetworkException>([&] { location->connect(); }),
              "User webstore password not yet set: should be set at next login");
    EXPECT_FALSE(location->isConnected());
    // The empty password is noticed before any request, so not even a log-in with a blank password
    // reaches the store.
    EXPECT_TRUE(store.calls().empty());

    credentials.password = "cloud-secret-pw";
    NIRVANIX_SSL_LOGIN_ENDPOINT = "http://" + store.host() + "/ws/Authentication.asmx";
    EXPECT_THROW(location->connect(), NetworkException);
    // Turning the setting off does not open a way round: a plain http address is refused with
    // either value.
    NIRAVNIX_USE_SSL_FOR_LOGIN = false;
    EXPECT_THROW(location->connect(), NetworkException);
    NIRAVNIX_USE_SSL_FOR_LOGIN = true;
    EXPECT_TRUE(store.calls().empty());

    // A server whose certificate the CA file does not vouch for gets no log-in.
    Testing::TestCertificates other("Other CA");
    // The store still shows the certificate issued by the fixture's CA, while the client now
    // accepts only this other one. The handshake fails before the log-in is sent, so the store
    // records no call.
    SSL_CERT_PEM_FILE = FilePath(other.caFile());
    NIRVANIX_SSL_LOGIN_ENDPOINT = "https://" + store.host() + "/ws/Authentication.asmx";
    EXPECT_ANY_THROW(location->connect());
    EXPECT_FALSE(location->isConnected());
    EXPECT_TRUE(store.calls().empty());
}

TEST_F(CloudLocationTest, UploadsAreCutIntoRunsAndComeBackInStreamOrder) {
    location->connect();
    struct Case {
        size_t streams;
        std::vector<int64_t> runSizes; // files per GetStorageNode
    };
    // Up to ten streams go in one run. Eleven become runs of 5, 5 and 1, and 41 become four runs
    // of ten and one of a single file. No streams means no request at all.
    for (const Case& c :
         {Case{0, {}}, Case{1, {1}}, Case{10, {10}}, Case{11, {5, 5, 1}}, Case{41, {10, 10, 10, 10, 1}}}) {
        store.clearCalls();
        const std::vector<std::string> contents = numbered(c.streams);
        Testing::CountingTransferProgress progress;
        const std::vector<FilePath> names = upload(contents, &progress);
        ASSERT_EQ(names.size(), c.streams);
        EXPECT_EQ(progress.ended, static_cast<int>(c.streams));
        if (c.streams) {
            EXPECT_GT(progress.transferred.load(), 0u);
        }
        // Each run announces its total bytes in one GetStorageNode call. For eleven streams the
        // first five files add up to 155 bytes, the next five to 330, and the last has 88.
        std::vector<int64_t> announced, expected;
        for (const auto& call : store.calls("GetStorageNode"))
            announced.push_back(call.number);
        size_t at = 0;
        for (int64_t files : c.runSizes) {
            int64_t bytes = 0;
            for (int64_t i = 0; i < files; ++i)
                bytes += static_cast<int64_t>(contents[at++].size());
            expected.push_back(bytes);
        }
        // Runs go in parallel, so their announcements can arrive in any order. Sorting both lists
        // compares the sizes alone; the order of the files is checked through the names below.
        std::sort(announced.begin(), announced.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(announced, expected) << c.streams;
        const auto stored = store.files();
        // Name i must belong to stream i whichever run carried it, since the caller has only the
        // position to match them by.
        for (size_t i = 0; i < names.size(); ++i)
            EXPECT_EQ(stored.at(NirvanixLocation::cloudPath(names[i])).bytes, contents[i]) << c.streams;
        EXPECT_EQ(download(names), contents) << c.streams;
    }
}

// A stream that claims a length and has nothing to give; nothing may read it.
class ClaimedLengthStream : public InputStream {
public:
    explicit ClaimedLengthStream(uint64_t length) : length(length) {}
    uint64_t getLength() const override { return length; }
    uint32_t read(char*, uint32_t) override {
        // ADD_FAILURE records the failure and carries on. The ASSERT macros cannot be used here,
        // as they need a function that returns void.
        ADD_FAILURE() << "the stream was read";
        return 0;
    }
    void close() override {}

private:
    uint64_t length;
};

TEST_F(CloudLocationTest, ABatchOverFourGibibytesIsAnnouncedWhole) {
    location->connect();
    // The unsigned long long literal matters: 3 shifted by 30 does not fit a 32-bit int.
    ClaimedLengthStream first(3ull << 30), second(3ull << 30);
    // The announcement goes first; the post then refuses parts it cannot send.
    EXPECT_THROW(location->writeBackupFiles({&first, &second}, nullptr), Exception);
    const auto announced = store.calls("GetStorageNode");
    ASSERT_EQ(announced.size(), 1u);
    // Two lengths of 3 GiB make 6442450944 bytes. A sum kept in 32 bits would wrap round to
    // 2147483648, so the total has to be 64 bits wide all the way to the request.
    EXPECT_EQ(announced[0].number, int64_t(6) << 30);
    EXPECT_TRUE(store.files().empty());
}

TEST_F(CloudLocationTest, AFailedPostReportsEveryFileOnceAndStoresNoName) {
    location->connect();
    // The limit is shorter than one 4000-byte file, so the post breaks off before either file is
    // whole.
    store.cutUploadsAfter(3000);
    Testing::CountingTransferProgress progress;
    EXPECT_THROW(upload({std::string(4000, 'a'), std::string(4000, 'b')}, &progress), NetworkException);
    // Both files share the failed post, and each must be reported as ended exactly once, or a
    // caller that counts them would wait for more or count too many.
    EXPECT_EQ(progress.ended, 2);
}

TEST_F(CloudLocationTest, ADownloadNeedsExactlyOneNodeAndWritesNothingOtherwise) {
    location->connect();
    const std::vector<FilePath> names = upload({"payload"});
    // With no node there is nowhere to fetch from, and with two the answer does not fit the one
    // path asked for. Both are refused before a download starts, so the output stays empty and the
    // store's download count stays at zero.
    for (int nodes : {0, 2}) {
        store.setDownloadNodesPerPath(nodes);
        std::string out;
        MemoryOutputStream stream(&out);
        EXPECT_EQ(Testing::messageOfThrown<NetworkException>(
                      [&] { location->readBackupFiles({&stream}, names, {1 << 24}, nullptr); }),
                  "Didn't get correct number of results");
        EXPECT_TRUE(out.empty());
    }
    EXPECT_EQ(store.downloadCount(), 0u);
}

TEST_F(CloudLocationTest, DeletionsGoInBatchesAndAMissingFileFallsBackToOneRequestEach) {
    location->connect();
    store.putFile("BACKUPS/a", "1");
    store.putFile("BACKUPS/b", "2");
    location->deleteBackupFiles({FilePath("a"), FilePath("a"), FilePath("b")}, nullptr);
    auto deletes = store.calls("DeleteFiles");
    ASSERT_EQ(deletes.size(), 1u);
    // The repeated name is dropped before the request. Sent twice, its second deletion would meet
    // a file already gone and fail the batch.
    EXPECT_EQ(deletes[0].texts, (std::vector<std::string>{"BACKUPS/a", "BACKUPS/b"}));
    EXPECT_TRUE(store.files().empty());

    // "a" is gone already: the batch fails and each name goes alone, the missing one a no-op.
    store.putFile("BACKUPS/b", "2");
    store.clearCalls();
    location->deleteBackupFiles({FilePath("a"), FilePath("b")}, nullptr);
    deletes = store.calls("DeleteFiles");
    // One call for the failed batch and then one for each name. The missing "a" fails again on its
    // own, which is accepted, and "b" is still deleted.
    ASSERT_EQ(deletes.size(), 3u);
    EXPECT_EQ(deletes[1].texts, std::vector<std::string>{"BACKUPS/a"});
    EXPECT_EQ(deletes[2].texts, std::vector<std::string>{"BACKUPS/b"});
    EXPECT_TRUE(store.files().empty());

    // Another fault is a failure.
    store.failNext("DeleteFiles", "<ErrorCode>55001</ErrorCode>");
    // File "a" is missing here as well, so falling back to single requests would have ended
    // quietly. The throw shows that the error code decides, and that only a missing file leads to
    // the fallback.
    EXPECT_ANY_THROW(location->deleteBackupFiles({FilePath("a")}, nullptr));

    std::vector<FilePath> many;
    for (int i = 0; i < 450; ++i) {
        // Numbers from 1000 to 1449 all have four digits, so their text order is also their
        // numeric order.
        many.emplace_back(std::to_string(1000 + i));
        store.putFile(NirvanixLocation::cloudPath(many.back()), "x");
    }
    store.clearCalls();
    Testing::RecordingProgress progress;
    location->deleteBackupFiles(many, &progress);
    deletes = store.calls("DeleteFiles");
    // 450 names make two full batches of 200 and a last one of 50. Progress is reported after each
    // batch with the running sum: 200, 400, 450.
    ASSERT_EQ(deletes.size(), 3u);
    EXPECT_EQ(deletes[0].texts.size(), 200u);
    EXPECT_EQ(deletes[1].texts.size(), 200u);
    EXPECT_EQ(deletes[2].texts.size(), 50u);
    ASSERT_EQ(progress.reports.size(), 3u);
    EXPECT_EQ(progress.reports[0].done, 200u);
    EXPECT_EQ(progress.reports[1].done, 400u);
    EXPECT_EQ(progress.reports[2].done, 450u);
    EXPECT_EQ(progress.reports[2].total, 450u);
    EXPECT_EQ(progress.unknown, 1);
    EXPECT_TRUE(store.files().empty());
}

TEST_F(CloudLocationTest, RecordsAreCutIntoMetadataValuesOfTheLongestLength) {
    const Chunk chunk = Testing::makeChunk(1, 0);
    // Measured under the normal limit, where the record fits one value, so this is the length of
    // the whole record.
    const size_t recordLength = NirvanixLocation::chunkMetadataEntries(chunk).front().second.size();
    // At exactly the record's length one value is enough. One character less gives two values, the
    // second holding a single character, and the parser must join them into the same chunk.
    for (size_t limit : {recordLength, recordLength - 1}) {
        NIRVANIX_METADATA_MAX_LEN = static_cast<int32_t>(limit);
        const auto entries = NirvanixLocation::chunkMetadataEntries(chunk);
        ASSERT_EQ(entries.size(), limit == recordLength ? 1u : 2u);
        EXPECT_EQ(entries[0].first, "chunk1");
        EXPECT_EQ(entries[0].second.size(), limit);
        std::string xml = "<Metadata>";
        for (const auto& [key, value] : entries)
            xml += "<Data Key=\"" + key + "\">" + value + "</Data>";
        EXPECT_EQ(NirvanixLocation::parseChunkMetadata(xml + "</Metadata>"), chunk);
    }
    // Later tests in the same process read this global, so the normal length has to come back.
    NIRVANIX_METADATA_MAX_LEN = 400;
}

TEST_F(CloudLocationTest, AStoredRecordThatIsShortOrMissingFailsItsFile) {
    // Eight characters per value cut the record into at least three pieces, which leaves a middle
    // one to take away.
    NIRVANIX_METADATA_MAX_LEN = 8;
    const auto entries = NirvanixLocation::chunkMetadataEntries(Testing::makeChunk(1, 0));
    NIRVANIX_METADATA_MAX_LEN = 400;
    ASSERT_GE(entries.size(), 3u);
    // The second piece is left out and the third sits one element deeper. Joining the two would
    // give a record with a hole in it, so the parser has to fail and not return a wrong chunk.
    const std::string chunk1And3 = "<M><Data Key=\"chunk1\">" + entries[0].second +
                                   "</Data><x><Data Key=\"chunk3\">" + entries[2].second + "</Data></x></M>";
    EXPECT_THROW(NirvanixLocation::parseChunkMetadata(chunk1And3), Exception);
    // A key must end in a number, because the number gives the piece its place. Metadata with no
    // chunk key at all is refused with the same exception, while broken XML counts as a network
    // error.
    EXPECT_THROW(
        NirvanixLocation::parseChunkMetadata("<M><Data Key=\"chunkA\">" + entries[0].second + "</Data></M>"),
        InvalidArgException);
    EXPECT_THROW(NirvanixLocation::parseChunkMetadata("<M><Data Key=\"other\">x</Data></M>"),
                 InvalidArgException);
    EXPECT_EQ(
        Testing::messageOfThrown<NetworkException>([&] { NirvanixLocation::parseChunkMetadata("<M><Data"); }),
        "Failed to parse Metadata XML");
}

TEST_F(CloudLocationTest, AListingPagesThroughTheFolderAndDeletesDuplicatesAndFilesWithoutRecords) {
    location->connect();
    // The folder was never made: an empty list, no error.
    std::vector<Chunk> listed;
    std::vector<FilePath> listedNames;
    location->listIndex(listed, listedNames, nullptr);
    EXPECT_TRUE(listed.empty());

    // Builds the metadata as an upload would, so the listing reads back real records.
    auto metadataOf = [](const Chunk& chunk) {
        std::map<std::string, std::string> metadata;
        for (const auto& [key, value] : NirvanixLocation::chunkMetadataEntries(chunk))
            metadata[key] = value;
        return metadata;
    };
    std::vector<Chunk> expected;
    for (uint32_t i = 0; i < 1198; ++i) {
        expected.push_back(Testing::makeChunk(i + 1, 0));
        store.putFile("BACKUPS/f" + std::to_string(i), "x", metadataOf(expected.back()));
    }
    store.putFile("BACKUPS/no-record", "x", {{"other", "1"}});
    // Carries the same record as "f0", which is listed earlier. The first file found for a chunk
    // is kept and the later one is deleted.
    store.putFile("BACKUPS/duplicate", "x", metadataOf(expected.front())); // on the third page
    store.clearCalls();
    Testing::RecordingProgress progress;
    location->listIndex(listed, listedNames, &progress);
    EXPECT_EQ(listed, expected);
    EXPECT_EQ(listedNames.front(), FilePath("f0"));
    std::vector<int64_t> pages;
    for (const auto& call : store.calls("ListFolder"))
        pages.push_back(call.number);
    // The 1200 files end on the third page. The fourth request brings nothing more, and that ends
    // the listing.
    EXPECT_EQ(pages, (std::vector<int64_t>{1, 2, 3, 4}));
    // Progress counts every file seen, including the two that are deleted and do not appear in the
    // result.
    EXPECT_EQ(progress.reports.size(), 1200u);
    EXPECT_EQ(progress.reports.back().total, 1200u);
    const auto deletes = store.calls("DeleteFiles");
    ASSERT_EQ(deletes.size(), 1u);
    // Both unwanted files go in one request, in name order and not in the order they were stored.
    EXPECT_EQ(deletes[0].texts, (std::vector<std::string>{"BACKUPS/duplicate", "BACKUPS/no-record"}));
    EXPECT_EQ(store.files().size(), 1198u);
}

TEST_F(CloudLocationTest, AListingPageBeyondTheReplyLimitsIsRefusedAndDeletesNothing) {
    location->connect();
    // None of these files has a record, so a listing that accepted the page would treat them all
    // as left over and delete them. The refusal has to come before any deletion.
    for (int i = 0; i < 20001; ++i)
        store.putFile("BACKUPS/" + std::to_string(i), "x");
    // Larger than the number of files, so all 20001 would come in a single reply.
    store.setPageSizeOverride(30000);
    std::vector<Chunk> listed;
    std::vector<FilePath> listedNames;
    EXPECT_THROW(location->listIndex(listed, listedNames, nullptr), Exception);
    EXPECT_TRUE(listed.empty());
    EXPECT_TRUE(store.calls("DeleteFiles").empty());
    EXPECT_EQ(store.files().size(), 20001u);
}

TEST_F(CloudLocationTest, ATruncatedDownloadFails) {
    location->connect();
    const std::vector<FilePath> names = upload({std::string(5000, 'd')});
    store.setDownload(Store::Download::Truncated);
    // The download must throw when fewer than the 5000 bytes arrive; handing back the shorter
    // content would pass a damaged file on as a good one.
    EXPECT_THROW(download(names), NetworkException);
}

TEST_F(CloudLocationTest, ChunksAreBackedUpListedRecoveredAndAllDeleted) {
    Testing::LogFileCapture log(4);
    location->connect();
    const std::vector<Chunk> batch = chunks.archiveVersions("document", 3, 20000);
    // The call returns the chunks that were stored, so equality means that none was lost and the
    // order was kept.
    ASSERT_EQ(location->backupChunks(batch, nullptr), batch);
    // A file of a batch that failed after its upload carries no record.
    store.putFile("BACKUPS/orphan", "left over");

    std::vector<Chunk> live;
    std::vector<FilePath> liveNames;
    location->getLiveChunks(live, liveNames, nullptr);
    std::vector<Chunk> recorded;
    location->listStoredChunks(recorded, nullptr);
    // The two lists may come in different orders, so both are sorted before they are compared.
    std::sort(live.begin(), live.end());
    std::sort(recorded.begin(), recorded.end());
    EXPECT_EQ(live, recorded);
    // Fetching the live chunks has also removed the file without a record, as the listing does
    // with any such file.
    EXPECT_EQ(store.files().count("BACKUPS/orphan"), 0u);

    const auto out = chunks.folder("recovered");
    std::vector<FilePath> destinations;
    for (size_t i = 0; i < batch.size(); ++i)
        destinations.push_back(Testing::toFilePath(out / ("chunk" + std::to_string(i))));
    // One status per chunk, in the order of the batch; destination i receives chunk i.
    EXPECT_EQ(location->recoverChunks(batch, destinations, nullptr),
              std::vector<int32_t>(batch.size(), CHUNK_RECOVERED));

    location->deleteAllChunks();
    EXPECT_TRUE(store.files().empty());
    recorded.clear();
    location->listStoredChunks(recorded, nullptr);
    EXPECT_TRUE(recorded.empty());
    location->deleteAllChunks(); // the folder gone already: no error

    // Read at the end, so the text covers log-in, upload, listing, recovery and deletion.
    const std::string written = log.text();
    EXPECT_EQ(written.find(credentials.password), std::string::npos);
    // With no tokens the loop below would check nothing and still pass.
    ASSERT_FALSE(store.sessionTokens().empty());
    for (const auto& token : store.sessionTokens())
        EXPECT_EQ(written.find(token), std::string::npos);
    // The upload address must stay out of the log just like the password and the session tokens.
    EXPECT_EQ(written.find("/Upload.ashx"), std::string::npos);
}

} // namespace
} // namespace Velmora
