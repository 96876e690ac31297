// A buddy reached over RDHP only (no TCP address known): three versions backed up through the
// multi-protocol connect to the buddy's real RDHP server, the local archive deleted and a version
// restored byte for byte from it, then listed and deleted there.

#include "../archive/RestoreTestSupport.h"
#include "RDHPTestSupport.h"
#include "locations/ChunkBackupLevels.h"
#include "locations/ChunkBackupList.h"
#include "locations/LocationBackupChunksChooser.h"
#include "network/BackupBuddy.h"
#include "network/BuddyProtocolServer.h"
#include "supernode/SpaceAllowances.h"
#include "watch/VersionRebuildRequests.h"

#include <gtest/gtest.h>

namespace Velmora {
namespace {

using Testing::Allowances;
using Testing::FixtureUserKeys;
using Testing::LocationMap;
using Testing::NoRebuilds;
using Testing::OneLocationLevels;
using Testing::RestoreWorld;
using Testing::ScopedSetting;

// The account the buddy's server runs under: it serves with the keys it is given, lets in only the
// id "me" and blocks nobody. It holds a reference, so the keys must outlive it.
class ServerAccount : public BuddyServerAccount {
public:
    explicit ServerAccount(FixtureUserKeys& own) : own(own) {}
    const UserKeys& keys() override { return own; }
    bool isBuddyAllowed(const UniqueID& buddy) override { return buddy.toString() == "me"; }
    bool isBuddyBlocked(const UniqueID&) override { return false; }
    uint32_t getProxyHostMode() override { return 0; }
    FixtureUserKeys& own;
};

TEST(RDHPBuddyTest, ThreeVersionsGoToTheBuddyOverRDHPAndVersion1ComesBackByteForByte) {
    RestoreWorld world;
    if (!world.haveTool())
        GTEST_SKIP() << "xdelta3 or the wrapper is missing";
    ScopedSetting<int32_t> delay{RDHP_HOST_SERVICE_DELAY, 2};
    // No central server to ask whether the buddy is online.
    ScopedSetting<bool> noOnlineCheck{USE_IS_BUDDY_ONLINE_FEATURE, false};
    Allowances allowances;
    FixtureUserKeys dave{"dave", "other"};
    // Each end needs the other's public key: dave gets the one of "me" here, the client gets
    // dave's through `details`.
    dave.addBuddy("me", world.keys.publicKey);
    ServerAccount account{dave};

    BuddyProtocolServer::Services serving;
    serving.account = &account;
    // One world plays both sides: the archiver that makes the chunks also serves the buddy, so
    // what the server receives is counted in the same database.
    serving.archive = &world.archiver;
    RDHPBackupServer server(&dave, "127.0.0.1", 0, serving);
    server.threadStarter();
    Testing::LoopbackPunch punch;
    // Port 0 let the system choose, so the punch can be told the port only once the server has it.
    punch.set("dave", server.getPort());
    RDHPClient client(0, &punch);
    client.start();
    RDHPSocketFactory rdhp(&client);

    BuddyServices services;
    services.user = &world.keys;
    services.archive = &world.archiver;
    services.isGuestMode = [] { return false; };
    services.connect.rdhp = &rdhp;
    RemoteObjectDetails details;
    details.id = UniqueID("dave");
    details.setPublicKey(dave.publicKey);
    details.rdhpServerAddress = IPAddressAndPort("127.0.0.1", 1); // stale: the punch gives the real one
    details.freeSharedSpace = 500;
    auto buddy = std::make_unique<BackupBuddy>(true, details, services);

    WatchedFile file = world.watch("album.bin");
    std::vector<std::string> contents;
    std::string content = Testing::randomBytes(600 * 1024 + 321, 17);
    for (int v = 0; v < 3; ++v) {
        // The edits add up, as `content` is not reset: 9 bytes each at offsets 4099, 8198 and
        // 12297, so version 1 has the first two and not the third.
        content.replace(4099 * static_cast<size_t>(v + 1), 9, Testing::numbered("version ", v));
        contents.push_back(content);
        world.archive(file, content);
    }
    OneLocationLevels levels;
    levels.location = buddy.get();
    NoRebuilds rebuilds;
    LocationBackupChunksChooser chooser({&levels, &rebuilds});
    size_t sent = 0;
    // Runs until the chooser has nothing more for the buddy. The total is compared below with the
    // chunks of all three versions, so a chunk sent twice or left out shows.
    for (;;) {
        const std::vector<Chunk> batch = chooser.getChunksForLocation(buddy.get(), true)->getChunks();
        if (batch.empty())
            break;
        const std::vector<Chunk> stored = buddy->backupChunks(batch, nullptr);
        ASSERT_EQ(stored, batch);
        sent += stored.size();
    }
    std::vector<Chunk> all;
    for (uint32_t v = 0; v < 3; ++v)
        for (const Chunk& chunk : world.chunksOf(file, v))
            all.push_back(chunk);
    ASSERT_EQ(sent, all.size());
    // The only address in `details` was stale, so the connection needed a punch to find the
    // server.
    EXPECT_GE(punch.requestCount(), 1u);
    EXPECT_EQ(world.db.number("SELECT COUNT(*) FROM RECEIVEDFILES"), static_cast<int64_t>(all.size()));

    // Without the local chunks the restore has to fetch them from the buddy.
    for (uint32_t v = 0; v < 3; ++v)
        file.getVersion(v).deleteLocalCache();
    {
        // The map lives only in this block, so the archiver must be given nullptr before it ends.
        LocationMap locations;
        locations.add(buddy.get());
        world.archiver.setLocationDirectory(&locations);
        PendingDownloads::StatusCell cell =
            world.archiver.getPendingDownloads().addPendingVersion(WatchedFileVersionPair{file, 1});
        world.archiver._downloadPendingChunks();
        std::vector<FileReconstructionException> failures;
        const uint32_t limit = 30000;
        EXPECT_TRUE(world.archiver.checkQuarantineFilesForRelease(failures, &limit, nullptr));
        for (const FileReconstructionException& failure : failures)
            ADD_FAILURE() << failure.getMessage();
        EXPECT_EQ(cell->load(), PendingDownloads::STATUS_REBUILT);
        world.archiver.getPendingDownloads().clear();
        world.archiver.setLocationDirectory(nullptr);
    }
    const FilePath out = Testing::pathOf(world.folders.dir.path() / "restored" / "out.bin");
    world.archiver.uncompressWatchedFileTo(file, 1, out);
    // EXPECT_TRUE on the comparison keeps a mismatch from printing some 600 KiB twice.
    EXPECT_TRUE(Testing::ArchiveFolders::read(out) == contents[1]);

    std::vector<Chunk> listed;
    buddy->listLiveChunks(listed, nullptr);
    EXPECT_EQ(listed.size(), all.size());
    buddy->deleteAllChunks();
    // Emptied first, so that what the second listing finds is not mixed with the first.
    listed.clear();
    buddy->listLiveChunks(listed, nullptr);
    EXPECT_TRUE(listed.empty());
    EXPECT_EQ(world.db.number("SELECT COUNT(*) FROM RECEIVEDFILES"), 0);
    // The buddy's end must take its entry out of the registry of outgoing sockets. Client and
    // server still exist here, so it is not their end that removed it.
    buddy.reset();
    EXPECT_FALSE(isOutgoingRDHPRegistered("dave"));
}

} // namespace
} // namespace Velmora
