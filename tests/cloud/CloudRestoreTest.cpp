// The whole road back through the cloud store: three versions of a file archived and backed up
// through the chunk chooser to the stand-in over HTTPS, the local archive files deleted, and a
// restore that downloads the chunks and rebuilds version 2 to its bytes.

#include "../archive/RestoreTestSupport.h"
#include "../locations/LocationTestSupport.h"
#include "cloud/NirvanixLocation.h"
#include "locations/ChunkBackupLevels.h"
#include "locations/ChunkBackupList.h"
#include "locations/LocationBackupChunksChooser.h"
#include "runtime/WorkManager.h"
#include "standins/CloudStoreStandIn.h"
#include "supernode/WebStoreCredentials.h"
#include "support/LogCapture.h"
#include "support/TestCertificates.h"
#include "watch/VersionRebuildRequests.h"

#include <gtest/gtest.h>

namespace Velmora {
namespace {

using Testing::NoRebuilds;
using Testing::OneLocationLevels;

// Drives one file through backup, loss and restore, and checks the bytes at the end. The chooser
// hands out batches of chunks, the location uploads them, and the archiver later fetches them
// through a location directory once the local copies are gone. The steps depend on their order:
// the endpoint settings come before the connection, the chunk lists are gathered before the
// deletion, and the download pass runs before the quarantine check. The log captured along the way
// is finally searched for the password and session tokens.
class Password : public WebStoreCredentials {
public:
    std::string getWebStorePassword() const override { return "restore-road-pw"; }
};

TEST(CloudRestoreTest, ThreeVersionsBackedUpToTheCloudStoreComeBack) {
    Testing::RestoreWorld world;
    if (!world.haveTool())
        GTEST_SKIP() << "xdelta3 or the wrapper is missing";
    Testing::LogFileCapture log(4);
    Testing::UniqueStrings names;
    Testing::TestCertificates certificates;
    Password password;
    // The app key and password given here must match what the location presents, so the key is
    // repeated in NIRVANIX_APP_KEY below and both sides read the same Password object.
    StandIns::CloudStoreStandIn store(
        {certificates.serverKeyAndCertificate("cloud", "IP:127.0.0.1"), ""},
        {"app-key", getLocalUser().getUniqueID().toString(), password.getWebStorePassword()});
    SSL_CERT_PEM_FILE = FilePath(certificates.caFile());
    NIRVANIX_APP_KEY = "app-key";
    NIRVANIX_SSL_LOGIN_ENDPOINT = "https://" + store.host() + "/ws/Authentication.asmx";
    WorkManager manager(nullptr, 10);
    NirvanixLocation location(&password, &manager, false);
    location.connect();

    WatchedFile file = world.watch("album.bin");
    std::vector<std::string> contents;
    std::string content = Testing::randomBytes(3 * 1024 * 1024 + 321, 5);
    for (int v = 0; v < 3; ++v) {
        // Edits accumulate, because content carries over between rounds: nine bytes are replaced
        // at offset 4099, then at 8198, then at 12297, so contents[2] holds all three changes.
        content.replace(4099 * static_cast<size_t>(v + 1), 9, Testing::numbered("version ", v));
        contents.push_back(content);
        world.archive(file, content);
    }
    OneLocationLevels levels;
    levels.location = &location;
    NoRebuilds rebuilds;
    LocationBackupChunksChooser chooser({&levels, &rebuilds});
    size_t sent = 0;
    for (;;) {
        std::unique_ptr<ChunkBackupList> batch = chooser.getChunksForLocation(&location, true);
        const std::vector<Chunk> chunks = batch->getChunks();
        if (chunks.empty())
            break;
        const std::vector<Chunk> stored = location.backupChunks(chunks, nullptr);
        // A batch stored only in part ends the test here, instead of letting the loop ask again
        // for the chunks left over.
        ASSERT_EQ(stored.size(), chunks.size());
        sent += stored.size();
    }
    std::vector<Chunk> all;
    for (uint32_t v = 0; v < 3; ++v)
        for (const Chunk& chunk : world.chunksOf(file, v))
            all.push_back(chunk);
    // Equal totals rule out a chunk being skipped or sent twice over the whole loop.
    ASSERT_EQ(sent, all.size());
    EXPECT_EQ(store.files().size(), all.size());

    for (uint32_t v = 0; v < 3; ++v)
        file.getVersion(v).deleteLocalCache();
    Testing::LocationMap locations;
    locations.add(&location);
    world.archiver.setLocationDirectory(&locations);
    // Versions count from zero, so 2 is the third and last one archived, the counterpart of
    // contents[2].
    PendingDownloads::StatusCell cell =
        world.archiver.getPendingDownloads().addPendingVersion(WatchedFileVersionPair{file, 2});
    world.archiver._downloadPendingChunks();
    EXPECT_FALSE(world.archiver.getPendingDownloads().hasPending());
    std::vector<FileReconstructionException> failures;
    const uint32_t limit = 30000;
    EXPECT_TRUE(world.archiver.checkQuarantineFilesForRelease(failures, &limit, nullptr));
    for (const FileReconstructionException& failure : failures)
        ADD_FAILURE() << failure.getMessage();
    EXPECT_EQ(cell->load(), PendingDownloads::STATUS_REBUILT);
    world.archiver.getPendingDownloads().clear();
    // The directory is a local declared after world and is destroyed before it, so the archiver
    // must let go of the pointer.
    world.archiver.setLocationDirectory(nullptr);
    const FilePath out = Testing::pathOf(world.folders.dir.path() / "restored" / "out.bin");
    world.archiver.uncompressWatchedFileTo(file, 2, out);
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing two strings of about three
    // megabytes.
    EXPECT_TRUE(Testing::ArchiveFolders::read(out) == contents[2]);
    EXPECT_GT(store.downloadCount(), 0u);

    const std::string written = log.text();
    EXPECT_EQ(written.find(password.getWebStorePassword()), std::string::npos);
    for (const auto& token : store.sessionTokens())
        EXPECT_EQ(written.find(token), std::string::npos);
}

} // namespace
} // namespace Velmora
