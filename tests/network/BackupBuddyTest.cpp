// A buddy as a backup location, over real loopback connections: the whole road of three versions
// backed up to a buddy's real server, the local archive deleted and version 2 restored byte for
// byte from the buddy, then listed and deleted there; and against a scripted server sending
// exact answers, the client's handling of refusals, short or odd decision lists, a missing final
// answer, recovery results and the saved element.

#include "network/BackupBuddy.h"

#include "../archive/RestoreTestSupport.h"
#include "TcpTestSupport.h"
#include "backup/RecoverFiles.h"
#include "backup/UserInterface.h"
#include "locations/ChunkBackupLevels.h"
#include "locations/ChunkBackupList.h"
#include "locations/LocationBackupChunksChooser.h"
#include "network/BuddyLists.h"
#include "network/BuddyProtocolServer.h"
#include "network/PingThread.h"
#include "platform/Constants.h"
#include "runtime/WorkManager.h"
#include "runtime/XmlReader.h"
#include "runtime/XmlWriter.h"
#include "supernode/SpaceAllowances.h"
#include "support/Eventually.h"
#include "support/ExpectException.h"
#include "support/FakeClock.h"
#include "support/LogCapture.h"
#include "watch/VersionRebuildRequests.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>

namespace Velmora {
namespace {

using Testing::Allowances;
using Testing::eventually;
using Testing::FixtureUserKeys;
using Testing::LocationMap;
using Testing::NoRebuilds;
using Testing::OneLocationLevels;
using Testing::RestoreWorld;
using Testing::TablePorts;

class ServerAccount : public BuddyServerAccount {
public:
    explicit ServerAccount(FixtureUserKeys& own) : own(own) {}
    const UserKeys& keys() override { return own; }
    bool isBuddyAllowed(const UniqueID& buddy) override { return buddy.toString() == "me"; }
    bool isBuddyBlocked(const UniqueID&) override { return false; }
    uint32_t getProxyHostMode() override { return 0; }
    FixtureUserKeys& own;
};

// Answers the authentication and reads the request, then follows the test's script.
class ScriptedServer : public TCPRemoteBackupServer {
public:
    using Script = std::function<void(Socket&, ControlType)>;
    ScriptedServer(const UserKeys& keys, ServerPorts& ports)
        : TCPRemoteBackupServer(&keys, ports), keys(keys) {}
    ~ScriptedServer() override { shutdown(); }
    void handleIncomingConnection(std::unique_ptr<Socket>& socket) override {
        ++connections;
        socket->authenticateRespond(keys.getBuddyPublicKey(UniqueID(socket->getRemoteID())),
                                    keys.getPrivateKey());
        const ControlType request = socket->receiveControlType();
        script(*socket, request);
        // Waits for the client to go, so that what it reads next is what the script sent.
        try {
            socket->receiveControlType();
        } catch (ExceptionWithLine&) {
        }
    }
    const UserKeys& keys;
    Script script;
    std::atomic<int> connections{0};
};

// A buddy that takes every chunk offered (it says it holds it already) and, asked for chunks back,
// sends each one it knows with a byte turned over; it records every request it gets, one
// connection serving request after request as a real buddy's does.
class DamagingBuddy : public TCPRemoteBackupServer {
public:
    DamagingBuddy(const UserKeys& keys, ServerPorts& ports, std::map<Chunk, std::string> copies)
        : TCPRemoteBackupServer(&keys, ports), keys(keys), copies(std::move(copies)) {}
    ~DamagingBuddy() override { shutdown(); }
    void handleIncomingConnection(std::unique_ptr<Socket>& socket) override {
        try {
            for (;;) {
                socket->authenticateRespond(keys.getBuddyPublicKey(UniqueID(socket->getRemoteID())),
                                            keys.getPrivateKey());
                const ControlType request = socket->receiveControlType();
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    seen.push_back(request);
                }
                if (request == ControlType::BACKUP_CHUNKS) {
                    socket->sendControlType(ControlType::OK);
                    std::vector<Chunk> offered;
                    receiveList(*socket, offered, nullptr);
                    sendList(*socket, std::vector<ControlType>(offered.size(), ControlType::ALREADY_STORED),
                             nullptr);
                    socket->sendControlType(ControlType::OK);
                } else if (request == ControlType::RECOVER_CHUNKS) {
                    std::vector<Chunk> asked;
                    receiveList(*socket, asked, nullptr);
                    socket->sendValue(uint64_t{0});
                    for (const Chunk& chunk : asked) {
                        auto found = copies.find(chunk);
                        if (found == copies.end()) {
                            socket->sendControlType(ControlType::NOT_OK);
                            continue;
                        }
                        std::string bytes = found->second;
                        bytes[bytes.size() / 2] ^= 0x40;
                        socket->sendControlType(ControlType::OK);
                        MemoryInputStream in(bytes);
                        socket->sendData(in, nullptr);
                    }
                } else if (request != ControlType::KEEP_ALIVE) {
                    return;
                }
            }
        } catch (ExceptionWithLine&) {
        }
    }
    std::vector<ControlType> requests() {
        std::lock_guard<std::mutex> lock(mutex);
        return seen;
    }

private:
    const UserKeys& keys;
    const std::map<Chunk, std::string> copies;
    std::mutex mutex;
    std::vector<ControlType> seen;
};

std::string restoreThroughLocations(RestoreWorld& world, const std::vector<BackupLocation*>& from,
                                    WatchedFile& file, uint32_t version) {
    LocationMap locations;
    for (BackupLocation* location : from)
        locations.add(location);
    world.archiver.setLocationDirectory(&locations);
    PendingDownloads::StatusCell cell =
        world.archiver.getPendingDownloads().addPendingVersion(WatchedFileVersionPair{file, version});
    world.archiver._downloadPendingChunks();
    std::vector<FileReconstructionException> failures;
    const uint32_t limit = 30000;
    EXPECT_TRUE(world.archiver.checkQuarantineFilesForRelease(failures, &limit, nullptr));
    for (const FileReconstructionException& failure : failures)
        ADD_FAILURE() << failure.getMessage();
    EXPECT_EQ(cell->load(), PendingDownloads::STATUS_REBUILT);
    world.archiver.getPendingDownloads().clear();
    world.archiver.setLocationDirectory(nullptr);
    const FilePath out = Testing::pathOf(world.folders.dir.path() / "restored" / "out.bin");
    world.archiver.uncompressWatchedFileTo(file, version, out);
    return Testing::ArchiveFolders::read(out);
}

std::string restoreThroughLocation(RestoreWorld& world, BackupLocation& location, WatchedFile& file,
                                   uint32_t version) {
    return restoreThroughLocations(world, {&location}, file, version);
}

class BackupBuddyTest : public ::testing::Test {
protected:
    void SetUp() override {
        dave.addBuddy("me", world.keys.publicKey);
        services.user = &world.keys;
        services.archive = &world.archiver;
        services.isGuestMode = [this] { return guest.load(); };
    }
    RemoteObjectDetails detailsAt(uint32_t port) {
        RemoteObjectDetails details;
        details.id = UniqueID("dave");
        details.setPublicKey(dave.publicKey);
        details.localAddress = IPAddressesAndPorts({"127.0.0.1"}, {port});
        details.address = IPAddressMultiplePorts("127.0.0.1", {port});
        details.freeSharedSpace = 500;
        return details;
    }
    std::unique_ptr<BackupBuddy> buddyAt(uint32_t port) {
        return std::make_unique<BackupBuddy>(true, detailsAt(port), services);
    }
    // A real buddy server holding received chunks in this process's archive.
    uint32_t startRealServer() {
        BuddyProtocolServer::Services serving;
        serving.account = &account;
        serving.archive = &world.archiver;
        realServer = std::make_unique<BuddyTCPServer>(&dave, ports, serving);
        realServer->threadStarter();
        return realServer->getListeningPorts().at(0);
    }
    uint32_t startScripted(ScriptedServer::Script script) {
        scripted = std::make_unique<ScriptedServer>(dave, ports);
        scripted->script = std::move(script);
        scripted->threadStarter();
        return scripted->getListeningPorts().at(0);
    }

    RestoreWorld world;
    Allowances allowances;
    FixtureUserKeys dave{"dave", "other"};
    ServerAccount account{dave};
    TablePorts ports{{0}};
    BuddyServices services;
    std::atomic<bool> guest{false};
    // Before the servers: their threads may log until they are shut down.
    std::optional<Testing::LogFileCapture> log;
    std::unique_ptr<BuddyTCPServer> realServer;
    std::unique_ptr<ScriptedServer> scripted;
};

TEST_F(BackupBuddyTest, ThreeVersionsGoToTheBuddyAndVersion2ComesBackByteForByte) {
    if (!world.haveTool())
        GTEST_SKIP() << "xdelta3 or the wrapper is missing";
    auto buddy = buddyAt(startRealServer());
    WatchedFile file = world.watch("album.bin");
    std::vector<std::string> contents;
    std::string content = Testing::randomBytes(5 * 1024 * 1024 + 321, 11);
    for (int v = 0; v < 3; ++v) {
        content.replace(4099 * static_cast<size_t>(v + 1), 9, Testing::numbered("version ", v));
        contents.push_back(content);
        world.archive(file, content);
    }
    OneLocationLevels levels;
    levels.location = buddy.get();
    NoRebuilds rebuilds;
    LocationBackupChunksChooser chooser({&levels, &rebuilds});
    std::vector<Chunk> sent;
    for (;;) {
        const std::vector<Chunk> batch = chooser.getChunksForLocation(buddy.get(), true)->getChunks();
        if (batch.empty())
            break;
        const std::vector<Chunk> stored = buddy->backupChunks(batch, nullptr);
        ASSERT_EQ(stored, batch);
        sent.insert(sent.end(), stored.begin(), stored.end());
    }
    std::vector<Chunk> all;
    for (uint32_t v = 0; v < 3; ++v)
        for (const Chunk& chunk : world.chunksOf(file, v))
            all.push_back(chunk);
    ASSERT_EQ(sent.size(), all.size());
    EXPECT_EQ(world.db.number("SELECT COUNT(*) FROM RECEIVEDFILES"), static_cast<int64_t>(all.size()));
    EXPECT_GT(world.archiver.getAmountOfMyDataStoredRemotely(), 5u * 1024 * 1024);

    for (uint32_t v = 0; v < 3; ++v)
        file.getVersion(v).deleteLocalCache();
    EXPECT_TRUE(restoreThroughLocation(world, *buddy, file, 2) == contents[2]);

    std::vector<Chunk> listed;
    buddy->listLiveChunks(listed, nullptr);
    std::sort(listed.begin(), listed.end());
    std::sort(all.begin(), all.end());
    EXPECT_EQ(listed, all);
    const std::vector<Chunk> version0 = world.chunksOf(file, 0);
    buddy->deleteChunks(version0, nullptr);
    listed.clear();
    buddy->listLiveChunks(listed, nullptr);
    EXPECT_EQ(listed.size(), all.size() - version0.size());
    buddy->deleteAllChunks();
    listed.clear();
    buddy->listLiveChunks(listed, nullptr);
    EXPECT_TRUE(listed.empty());
    EXPECT_EQ(world.db.number("SELECT COUNT(*) FROM RECEIVEDFILES"), 0);
}

// A chunk that comes back from the buddy and cannot be written here (the temporary folder is
// gone) fails the restore of its version, which the restore then reports, instead of being asked
// for again without end.
TEST_F(BackupBuddyTest, AChunkThisComputerCannotWriteFailsTheRestoreThatNeedsIt) {
    if (!world.haveTool())
        GTEST_SKIP() << "xdelta3 or the wrapper is missing";
    auto buddy = buddyAt(startRealServer());
    WatchedFile file = world.watch("letters.bin");
    world.archive(file, Testing::randomBytes(3 * 1024 * 1024, 12));
    const std::vector<Chunk> chunks = world.chunksOf(file, 0);
    ASSERT_EQ(buddy->backupChunks(chunks, nullptr), chunks);
    file.getVersion(0).deleteLocalCache();

    LocationMap locations;
    locations.add(buddy.get());
    world.archiver.setLocationDirectory(&locations);
    PendingDownloads::StatusCell cell =
        world.archiver.getPendingDownloads().addPendingVersion(WatchedFileVersionPair{file, 0});
    const FilePath savedTemp = TEMP_DIR;
    TEMP_DIR = Testing::pathOf(world.folders.dir.path() / "temporary folder gone");
    world.archiver._downloadPendingChunks();
    TEMP_DIR = savedTemp;
    EXPECT_EQ(cell->load(), PendingDownloads::STATUS_FAILED);
    EXPECT_EQ(world.quarantineRows(), 0u);
    world.archiver.getPendingDownloads().clear();
    world.archiver.setLocationDirectory(nullptr);
}

TEST_F(BackupBuddyTest, TheClientRecordsABatchOnlyWhenTheBuddyConfirmedIt) {
    if (!world.haveTool())
        GTEST_SKIP() << "xdelta3 or the wrapper is missing";
    WatchedFile file = world.watch("notes.bin");
    world.archive(file, Testing::randomBytes(2 * 1024 * 1024 + 10, 3));
    const std::vector<Chunk> chunks = world.chunksOf(file, 0); // a 2 MiB chunk and a small one
    ASSERT_EQ(chunks.size(), 2u);
    struct Case {
        const char* name;
        std::vector<ControlType> decisions;
        ControlType final;
        size_t stored;
        uint32_t freeSharedSpace;
    };
    const std::vector<Case> cases = {
        {"all refused", {ControlType::NOT_OK, ControlType::NOT_OK}, ControlType::OK, 0, 0},
        {"big refused", {ControlType::NOT_OK, ControlType::ALREADY_STORED}, ControlType::OK, 1, 2},
        {"one short", {ControlType::ALREADY_STORED}, ControlType::OK, 0, 500},
        {"odd decision", {ControlType::ALREADY_STORED, ControlType::KEEP_ALIVE}, ControlType::OK, 0, 500},
        {"no final yes",
         {ControlType::ALREADY_STORED, ControlType::ALREADY_STORED},
         ControlType::NOT_OK,
         0,
         500},
        {"all stored", {ControlType::ALREADY_STORED, ControlType::ALREADY_STORED}, ControlType::OK, 2, 500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const uint32_t port = startScripted([&](Socket& socket, ControlType request) {
            EXPECT_EQ(request, ControlType::BACKUP_CHUNKS);
            socket.sendControlType(ControlType::OK);
            std::vector<Chunk> offered;
            receiveList(socket, offered, nullptr);
            EXPECT_EQ(offered, chunks);
            sendList(socket, c.decisions, nullptr);
            socket.sendControlType(c.final);
        });
        auto buddy = buddyAt(port);
        const std::vector<Chunk> stored = buddy->backupChunks(chunks, nullptr);
        EXPECT_EQ(stored.size(), c.stored);
        uint32_t count = 0;
        buddy->getStoredChunksSize(count);
        EXPECT_EQ(count, c.stored);
        // "big refused": the smallest refused chunk, 2 MiB, caps what the buddy offers.
        EXPECT_EQ(buddy->getFreeSharedSpace(), c.freeSharedSpace);
        // A batch that did not complete leaves no connection behind.
        EXPECT_EQ(buddy->isConnected(), c.final == ControlType::OK && c.decisions.size() == 2 &&
                                            c.decisions[1] != ControlType::KEEP_ALIVE);
        buddy->removeAllChunkRecords();
        buddy.reset();
        scripted.reset();
    }
}

TEST_F(BackupBuddyTest, RecoveryResultsPerChunkGoOnAfterAFailedVerification) {
    if (!world.haveTool())
        GTEST_SKIP() << "xdelta3 or the wrapper is missing";
    WatchedFile file = world.watch("photo.bin");
    world.archive(file, Testing::randomBytes(5 * 1024 * 1024, 5));
    const std::vector<Chunk> chunks = world.chunksOf(file, 0);
    ASSERT_EQ(chunks.size(), 3u);
    const std::map<uint32_t, FilePath> files = world.chunkFilesOf(file, 0);
    const uint32_t port = startScripted([&](Socket& socket, ControlType request) {
        EXPECT_EQ(request, ControlType::RECOVER_CHUNKS);
        std::vector<Chunk> asked;
        receiveList(socket, asked, nullptr);
        socket.sendValue(uint64_t{0});
        // 0: held; 1: damaged on the way; 2: not held.
        socket.sendControlType(ControlType::OK);
        FileInputStream first(files.at(0));
        socket.sendData(first, nullptr);
        std::string damaged = Testing::ArchiveFolders::read(files.at(1));
        damaged[damaged.size() / 2] ^= 0x40;
        socket.sendControlType(ControlType::OK);
        MemoryInputStream second(damaged);
        socket.sendData(second, nullptr);
        socket.sendControlType(ControlType::NOT_OK);
    });
    auto buddy = buddyAt(port);
    std::vector<FilePath> out;
    for (int i = 0; i < 3; ++i)
        out.push_back(Testing::pathOf(world.folders.dir.path() / ("out" + std::to_string(i))));
    // A chunk this computer cannot write (its folder is gone): the chunks before it count, it is
    // not written, the rest are left for later, and the next request goes over a new connection.
    std::vector<FilePath> unwritable = out;
    unwritable[1] = Testing::pathOf(world.folders.dir.path() / "gone" / "out1");
    EXPECT_EQ(buddy->recoverChunks(chunks, unwritable, nullptr),
              (std::vector<int32_t>{CHUNK_RECOVERED, CHUNK_NOT_WRITTEN, CHUNK_NOT_RECOVERED}));
    EXPECT_TRUE(Testing::ArchiveFolders::read(out[0]) == Testing::ArchiveFolders::read(files.at(0)));
    std::filesystem::remove(out[0].toUTF8());
    EXPECT_EQ(buddy->recoverChunks(chunks, out, nullptr),
              (std::vector<int32_t>{CHUNK_RECOVERED, CHUNK_FAILED_VERIFICATION, CHUNK_NOT_HELD}));
    EXPECT_THROW(buddy->recoverChunks(chunks, {out[0]}, nullptr), Exception);
    // A buddy that cannot be reached: nothing attempted.
    scripted.reset();
    EXPECT_EQ(buddy->recoverChunks(chunks, out, nullptr), std::vector<int32_t>(3, CHUNK_NOT_RECOVERED));
}

// A buddy whose copies fail their check counts as not holding them for the restore: another buddy
// serves them, or, when it alone holds them, the restore ends at once naming the file and the
// buddy, with nothing written. The buddy is asked for nothing but the chunks themselves.
TEST_F(BackupBuddyTest, ChunksThatFailTheirCheckAtABuddyComeFromAnotherOrEndTheRestoreNamingIt) {
    if (!world.haveTool())
        GTEST_SKIP() << "xdelta3 or the wrapper is missing";
    FixtureUserKeys carol{"carol", "other"};
    carol.addBuddy("me", world.keys.publicKey);
    auto good = buddyAt(startRealServer());
    WatchedFile file = world.watch("thesis.bin");
    const std::string content = Testing::randomBytes(3 * 1024 * 1024 + 77, 21);
    world.archive(file, content);
    const std::vector<Chunk> chunks = world.chunksOf(file, 0);
    std::map<Chunk, std::string> copies;
    for (const auto& [index, chunkFile] : world.chunkFilesOf(file, 0))
        for (const Chunk& chunk : chunks)
            if (chunk.chunk == index)
                copies[chunk] = Testing::ArchiveFolders::read(chunkFile);
    ASSERT_EQ(copies.size(), chunks.size());
    DamagingBuddy damaging(carol, ports, copies);
    damaging.threadStarter();
    RemoteObjectDetails details = detailsAt(damaging.getListeningPorts().at(0));
    details.id = UniqueID("carol");
    details.setPublicKey(carol.publicKey);
    auto bad = std::make_unique<BackupBuddy>(true, details, services);
    ASSERT_EQ(good->backupChunks(chunks, nullptr), chunks);
    ASSERT_EQ(bad->backupChunks(chunks, nullptr), chunks);
    file.getVersion(0).deleteLocalCache();
    file.setBackupStatus(BL_FULLY);

    {
        // "carol" comes before "dave" in every sweep: its damaged copies are met first.
        log.emplace(3);
        EXPECT_TRUE(restoreThroughLocations(world, {bad.get(), good.get()}, file, 0) == content);
        bool named = false;
        for (const std::string& message : log->messages())
            named = named || message.find("Chunk from location carol failed verification") == 0;
        EXPECT_TRUE(named) << log->text();
    }

    // Only the damaging buddy: the real restore, with the real download work, ends by itself.
    file.getVersion(0).deleteLocalCache();
    WorkManager manager{nullptr, 10};
    UserInterface ui;
    const std::vector<std::string> groups{"BU_W_1", "BU_L_1", "BU_D_1"};
    LocationMap locations;
    locations.add(bad.get());
    world.archiver.setLocationDirectory(&locations);
    manager.start();
    world.archiver.startThread(manager);
    const std::filesystem::path out = world.folders.dir.path() / "out";
    RecoverFiles restore({file.getFile()}, {}, FilePath(), Testing::pathOf(out),
                         TimeStamp(std::numeric_limits<int64_t>::max()), nullptr,
                         RecoverFiles::Services{&manager, &world.archiver, &ui, &groups});
    const std::vector<RecoveredFilesProblem> problems = restore.run(nullptr);
    world.archiver.stopThread();
    manager.destroyAllWork();
    world.archiver.setLocationDirectory(nullptr);
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0].file.getFile(), file.getFile());
    EXPECT_NE(problems[0].text.find("failed verification at carol"), std::string::npos) << problems[0].text;
    EXPECT_FALSE(world.archiver.getPendingDownloads().hasPending());
    EXPECT_EQ(world.quarantineRows(), 0u);
    size_t written = 0;
    if (std::filesystem::exists(out))
        for (const auto& entry : std::filesystem::recursive_directory_iterator(out))
            written += entry.is_regular_file() ? 1 : 0;
    EXPECT_EQ(written, 0u);
    for (ControlType request : damaging.requests())
        EXPECT_TRUE(request == ControlType::BACKUP_CHUNKS || request == ControlType::RECOVER_CHUNKS ||
                    request == ControlType::KEEP_ALIVE)
            << static_cast<int>(request);
}

// Serves recovery requests as a buddy does, from the chunk files made here: every request in
// full, except that the first `cuts` requests end, their connection closed, after `servedBeforeCut`
// chunks; a chunk in `damaged` arrives altered and one in `missing` is not held. Connections are
// served on threads of their own, so the lists asked for are recorded under a lock.
// The requests of one connection, as a buddy serves them: each proven anew; the kind served (a
// keep-alive is let pass) by serveOne, false when it cut the connection.
template <class ServeOne>
void serveRequests(Socket& socket, ControlType request, const UserKeys& keys, ControlType served,
                   ServeOne serveOne) {
    for (;;) {
        if (request == served && !serveOne(socket))
            return;
        if (request != served && request != ControlType::KEEP_ALIVE) {
            ADD_FAILURE() << "unexpected request " << static_cast<int>(request);
            return;
        }
        try {
            socket.authenticateRespond(keys.getBuddyPublicKey(UniqueID(socket.getRemoteID())),
                                       keys.getPrivateKey());
            request = socket.receiveControlType();
        } catch (ExceptionWithLine&) {
            return; // the client went
        }
    }
}

struct ChunkServing {
    std::map<Chunk, FilePath> files;
    std::set<Chunk> damaged, missing;
    int cuts = 0;
    size_t servedBeforeCut = 0;
    std::mutex lock;
    std::vector<size_t> asked;

    void serve(Socket& socket, ControlType request, const UserKeys& keys) {
        serveRequests(socket, request, keys, ControlType::RECOVER_CHUNKS,
                      [this](Socket& each) { return serveRecovery(each); });
    }

    // false: the request was cut.
    bool serveRecovery(Socket& socket) {
        std::vector<Chunk> list;
        receiveList(socket, list, nullptr);
        bool cut = false;
        {
            std::lock_guard<std::mutex> guard(lock);
            asked.push_back(list.size());
            if (cuts > 0) {
                --cuts;
                cut = true;
            }
        }
        socket.sendValue(uint64_t{0});
        for (size_t i = 0; i < list.size(); ++i) {
            if (cut && i == servedBeforeCut) {
                socket.disconnect(false);
                return false;
            }
            if (missing.count(list[i]) || !files.count(list[i])) {
                socket.sendControlType(ControlType::NOT_OK);
                continue;
            }
            std::string bytes = Testing::ArchiveFolders::read(files.at(list[i]));
            if (damaged.count(list[i]))
                bytes[bytes.size() / 2] ^= 0x40;
            socket.sendControlType(ControlType::OK);
            MemoryInputStream in(bytes);
            socket.sendData(in, nullptr);
        }
        return true;
    }
};

// Forty small files, a chunk each, whose chunk files a buddy would hold.
struct SmallFiles {
    static constexpr int COUNT = 40;
    SmallFiles(RestoreWorld& world, ChunkServing& serving) {
        for (int n = 0; n < COUNT; ++n) {
            WatchedFile file = world.watch(Testing::numbered("note", n) + ".txt");
            contents.push_back(Testing::randomBytes(1000 + 37 * static_cast<size_t>(n), 100 + n));
            world.archive(file, contents.back());
            const std::vector<Chunk> own = world.chunksOf(file, 0);
            EXPECT_EQ(own.size(), 1u);
            chunks.push_back(own.at(0));
            serving.files[own.at(0)] = world.chunkFilesOf(file, 0).at(0);
            files.push_back(file);
        }
    }
    std::vector<WatchedFile> files;
    std::vector<std::string> contents;
    std::vector<Chunk> chunks;
};

// A batch of many chunks is asked for in two requests of the wire's usual form, served on two
// connections at once; each chunk's result is its own, whichever request carried it, and a
// request cut short keeps the chunks that arrived whole before the cut.
TEST_F(BackupBuddyTest, ABatchOfManyChunksComesBackInTwoRequestsWithEachChunksOwnResult) {
    if (!world.haveTool())
        GTEST_SKIP() << "xdelta3 or the wrapper is missing";
    ChunkServing serving;
    SmallFiles small(world, serving);
    struct Case {
        const char* name;
        std::set<size_t> damaged, missing;
        int cuts;
        size_t servedBeforeCut;
        size_t recovered; // of the 40
    };
    const std::vector<Case> cases = {
        {"all held", {}, {}, 0, 0, 40},
        {"damaged in either request, one missing", {3, 27}, {30}, 0, 0, 37},
        {"one request cut after five chunks", {}, {}, 1, 5, 25},
        {"one request cut before its first chunk", {}, {}, 1, 0, 20},
    };
    // kept: every other chunk is asked for in memory, as the download asks for small ones, and
    // passes the same checks.
    for (bool kept : {false, true})
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (kept ? ", half in memory" : ""));
            serving.damaged.clear();
            serving.missing.clear();
            for (size_t i : c.damaged)
                serving.damaged.insert(small.chunks[i]);
            for (size_t i : c.missing)
                serving.missing.insert(small.chunks[i]);
            serving.cuts = c.cuts;
            serving.servedBeforeCut = c.servedBeforeCut;
            serving.asked.clear();
            auto buddy = buddyAt(startScripted(
                [&](Socket& socket, ControlType request) { serving.serve(socket, request, dave); }));
            std::vector<FilePath> out;
            for (int i = 0; i < SmallFiles::COUNT; ++i)
                out.push_back(kept && i % 2 == 0
                                  ? FilePath()
                                  : Testing::pathOf(world.folders.dir.path() / Testing::numbered("out", i)));
            std::vector<std::string> inMemory;
            const std::vector<int32_t> results =
                kept ? buddy->recoverChunksIntoMemory(small.chunks, out, inMemory, nullptr)
                     : buddy->recoverChunks(small.chunks, out, nullptr);
            ASSERT_EQ(results.size(), small.chunks.size());
            EXPECT_EQ(serving.asked, (std::vector<size_t>{20, 20}));
            size_t recovered = 0;
            for (size_t i = 0; i < results.size(); ++i) {
                int32_t expected = CHUNK_RECOVERED;
                if (c.damaged.count(i))
                    expected = CHUNK_FAILED_VERIFICATION;
                else if (c.missing.count(i))
                    expected = CHUNK_NOT_HELD;
                const bool inMemoryHere = kept && out[i].empty();
                if (inMemoryHere && results[i] != CHUNK_RECOVERED)
                    EXPECT_TRUE(inMemory[i].empty()) << i << ": only checked bytes are handed on";
                if (results[i] == CHUNK_RECOVERED) {
                    ++recovered;
                    const std::string served =
                        Testing::ArchiveFolders::read(serving.files.at(small.chunks[i]));
                    EXPECT_TRUE((inMemoryHere ? inMemory[i] : Testing::ArchiveFolders::read(out[i])) ==
                                served)
                        << i;
                } else if (c.cuts == 0) {
                    EXPECT_EQ(results[i], expected) << i;
                } else {
                    EXPECT_EQ(results[i], CHUNK_NOT_RECOVERED) << i;
                }
            }
            EXPECT_EQ(recovered, c.recovered);
            if (c.cuts > 0) {
                // Asked again, the chunks the cut left out all come back.
                std::vector<Chunk> again;
                std::vector<FilePath> againOut;
                for (size_t i = 0; i < results.size(); ++i)
                    if (results[i] != CHUNK_RECOVERED) {
                        again.push_back(small.chunks[i]);
                        againOut.push_back(out[i]);
                    }
                std::vector<std::string> againInMemory;
                EXPECT_EQ(kept ? buddy->recoverChunksIntoMemory(again, againOut, againInMemory, nullptr)
                               : buddy->recoverChunks(again, againOut, nullptr),
                          std::vector<int32_t>(again.size(), CHUNK_RECOVERED));
            }
            for (const FilePath& file : out)
                if (!file.empty())
                    std::filesystem::remove(file.toUTF8());
            buddy.reset();
            scripted.reset();
        }
}

// A restore from a buddy whose connections are cut part-way (as when the buddy's program is
// killed and started again) goes on where it stopped and gives every file back byte for byte.
TEST_F(BackupBuddyTest, ARestoreFromABuddyCutPartWayGoesOnAndGivesEveryFileBack) {
    if (!world.haveTool())
        GTEST_SKIP() << "xdelta3 or the wrapper is missing";
    ChunkServing serving;
    SmallFiles small(world, serving);
    serving.cuts = 3;
    serving.servedBeforeCut = 4;
    auto buddy = buddyAt(
        startScripted([&](Socket& socket, ControlType request) { serving.serve(socket, request, dave); }));
    buddy->applyExternalChunkList(small.chunks);
    buddy->connect();
    for (const WatchedFile& file : small.files)
        file.getVersion(0).deleteLocalCache();

    LocationMap locations;
    locations.add(buddy.get());
    world.archiver.setLocationDirectory(&locations);
    std::vector<PendingDownloads::StatusCell> cells;
    for (const WatchedFile& file : small.files)
        cells.push_back(
            world.archiver.getPendingDownloads().addPendingVersion(WatchedFileVersionPair{file, 0}));
    // Each pass goes on while the buddy can be reached; after a cut the next pass, once the buddy is
    // connected again (the ping's work in the program), asks for what is still missing.
    for (int pass = 0; pass < 10 && world.quarantineRows() < small.chunks.size(); ++pass) {
        buddy->connect();
        world.archiver._downloadPendingChunks();
    }
    EXPECT_GE(serving.asked.size(), 4u);
    EXPECT_EQ(world.quarantineRows(), small.chunks.size());
    std::vector<FileReconstructionException> failures;
    const uint32_t limit = 30000;
    EXPECT_TRUE(world.archiver.checkQuarantineFilesForRelease(failures, &limit, nullptr));
    for (const FileReconstructionException& failure : failures)
        ADD_FAILURE() << failure.getMessage();
    for (size_t n = 0; n < small.files.size(); ++n) {
        EXPECT_EQ(cells[n]->load(), PendingDownloads::STATUS_REBUILT) << n;
        const FilePath out = Testing::pathOf(world.folders.dir.path() / "restored" /
                                             Testing::numbered("note", static_cast<int>(n)));
        world.archiver.uncompressWatchedFileTo(small.files[n], 0, out);
        EXPECT_TRUE(Testing::ArchiveFolders::read(out) == small.contents[n]) << n;
    }
    world.archiver.getPendingDownloads().clear();
    world.archiver.setLocationDirectory(nullptr);
}

// Forty files of about 50 KB of random bytes, a chunk each.
std::vector<Chunk> fortyChunks(RestoreWorld& world) {
    std::vector<Chunk> chunks;
    for (int n = 0; n < 40; ++n) {
        WatchedFile file = world.watch(Testing::numbered("photo", n) + ".raw");
        world.archive(file, Testing::randomBytes(48 * 1024 + 1000 * static_cast<size_t>(n), 300 + n));
        const std::vector<Chunk> own = world.chunksOf(file, 0);
        EXPECT_EQ(own.size(), 1u);
        chunks.push_back(own.at(0));
    }
    return chunks;
}

size_t filesUnder(const FilePath& folder) {
    size_t count = 0;
    if (std::filesystem::exists(folder.toUTF8()))
        for (const auto& entry : std::filesystem::recursive_directory_iterator(folder.toUTF8()))
            count += entry.is_regular_file() ? 1 : 0;
    return count;
}

// A buddy's shared space, in MiB, as the test sets it.
class SharedSpace : public SpaceAllowances {
public:
    explicit SharedSpace(uint32_t megabytes) : megabytes(megabytes), saved(globalSpaceAllowances) {
        globalSpaceAllowances = this;
    }
    ~SharedSpace() override { globalSpaceAllowances = saved; }
    uint32_t getTotalBackupAllowance() const override { return 1000; }
    uint32_t getTotalSharedSpace() const override { return megabytes; }
    std::atomic<uint32_t> megabytes;

private:
    SpaceAllowances* saved;
};

// A batch of many chunks goes to a real buddy in two requests at once, on the pool's two
// connections; every chunk is stored there once, and the two requests together never take more
// than the buddy's room: a buddy with little room refuses the rest, which goes once it has room.
TEST_F(BackupBuddyTest, ABatchGoesToARealBuddyOnTwoConnectionsEachChunkOnceWithinItsRoom) {
    if (!world.haveTool())
        GTEST_SKIP() << "xdelta3 or the wrapper is missing";
    const std::vector<Chunk> chunks = fortyChunks(world);
    struct Case {
        const char* name;
        uint32_t roomMb;
        bool hardFlushes;
    };
    const std::vector<Case> cases = {
        {"room for every chunk", 1000, false},
        {"room for every chunk, files flushed", 1000, true},
        {"room for some chunks", 1, false},
    };
    const uint32_t port = startRealServer();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SharedSpace room(c.roomMb);
        const bool savedFlushes = ALLOW_HARD_FLUSHES;
        ALLOW_HARD_FLUSHES = c.hardFlushes;
        auto buddy = buddyAt(port);
        const std::vector<Chunk> stored = buddy->backupChunks(chunks, nullptr);
        // Both requests' connections went back to the pool.
        EXPECT_EQ(buddy->getSocketPool()->getItemCount(), 2u);
        uint64_t storedBytes = 0;
        for (const Chunk& chunk : stored)
            storedBytes += chunk.getEncodedSize();
        EXPECT_LE(world.archiver.getAmountOfOthersDataStoredLocally(), uint64_t{c.roomMb} << 20);
        EXPECT_LE(world.archiver.getAmountOfOthersDataStoredLocally(), storedBytes);
        EXPECT_EQ(world.db.number("SELECT COUNT(*) FROM RECEIVEDFILES"), static_cast<int64_t>(stored.size()));
        if (c.roomMb >= 1000) {
            EXPECT_EQ(stored, chunks);
        } else {
            EXPECT_GT(stored.size(), 0u);
            EXPECT_LT(stored.size(), chunks.size());
            // What the buddy refused caps what it offers: no more batches for it for now.
            EXPECT_EQ(buddy->getFreeSharedSpace(), 0u);
            std::vector<Chunk> rest;
            for (const Chunk& chunk : chunks)
                if (std::find(stored.begin(), stored.end(), chunk) == stored.end())
                    rest.push_back(chunk);
            // Once the buddy gives room again (its new figures from the central server), the rest goes.
            room.megabytes = 1000;
            auto again = buddyAt(port);
            EXPECT_EQ(again->backupChunks(rest, nullptr), rest);
        }
        // Every chunk is held there once, in a file of its own.
        std::vector<Chunk> held;
        buddy->listLiveChunks(held, nullptr);
        std::sort(held.begin(), held.end());
        std::vector<Chunk> expected = chunks;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(held, expected);
        EXPECT_EQ(filesUnder(OTHER_PEOPLES_FILES_DIR), chunks.size());
        buddy->deleteAllChunks();
        EXPECT_EQ(world.db.number("SELECT COUNT(*) FROM RECEIVEDFILES"), 0);
        ALLOW_HARD_FLUSHES = savedFlushes;
    }
}

// A buddy that keeps what each backup request sent once the request is answered whole, counting
// every chunk that arrived; it cuts the connection of the first `cuts` requests after so many chunks.
struct ChunkKeeping {
    std::mutex lock;
    std::map<Chunk, int> arrived;
    std::set<Chunk> held;
    std::vector<size_t> offered;
    int cuts = 0;
    size_t sentBeforeCut = 0;

    void serve(Socket& socket, ControlType request, const UserKeys& keys) {
        serveRequests(socket, request, keys, ControlType::BACKUP_CHUNKS,
                      [this](Socket& each) { return serveBackup(each); });
    }

    // false: the request was cut.
    bool serveBackup(Socket& socket) {
        socket.sendControlType(ControlType::OK);
        std::vector<Chunk> list;
        receiveList(socket, list, nullptr);
        std::vector<ControlType> decisions;
        bool cut = false;
        {
            std::lock_guard<std::mutex> guard(lock);
            offered.push_back(list.size());
            for (const Chunk& chunk : list)
                decisions.push_back(held.count(chunk) ? ControlType::ALREADY_STORED : ControlType::OK);
            if (cuts > 0) {
                --cuts;
                cut = true;
            }
        }
        sendList(socket, decisions, nullptr);
        std::vector<Chunk> received;
        for (size_t i = 0; i < list.size(); ++i) {
            if (decisions[i] != ControlType::OK)
                continue;
            if (cut && received.size() == sentBeforeCut) {
                socket.disconnect(false);
                return false;
            }
            std::string bytes;
            MemoryOutputStream sink(&bytes);
            socket.receiveChunkInto(sink, list[i], nullptr);
            received.push_back(list[i]);
            std::lock_guard<std::mutex> guard(lock);
            ++arrived[list[i]];
        }
        {
            std::lock_guard<std::mutex> guard(lock);
            held.insert(received.begin(), received.end());
        }
        socket.sendControlType(ControlType::OK);
        return true;
    }
};

// The two requests of a batch: each chunk goes once; a request whose connection is cut part-way
// loses nothing (the other request's chunks are stored and recorded, the cut one's are not), and
// sent again the rest all go.
TEST_F(BackupBuddyTest, ABatchSentOnTwoConnectionsSendsEachChunkOnceAndACutOneGoesAgain) {
    if (!world.haveTool())
        GTEST_SKIP() << "xdelta3 or the wrapper is missing";
    const std::vector<Chunk> chunks = fortyChunks(world);
    struct Case {
        const char* name;
        int cuts;
        size_t sentBeforeCut;
    };
    const std::vector<Case> cases = {
        {"no cut", 0, 0},
        {"one request cut after five chunks", 1, 5},
        {"one request cut before its first chunk", 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChunkKeeping keeping;
        keeping.cuts = c.cuts;
        keeping.sentBeforeCut = c.sentBeforeCut;
        auto buddy = buddyAt(startScripted(
            [&](Socket& socket, ControlType request) { keeping.serve(socket, request, dave); }));
        const std::vector<Chunk> stored = buddy->backupChunks(chunks, nullptr);
        ASSERT_EQ(keeping.offered.size(), 2u);
        EXPECT_EQ(keeping.offered[0] + keeping.offered[1], chunks.size());
        uint32_t recorded = 0;
        buddy->getStoredChunksSize(recorded);
        EXPECT_EQ(recorded, stored.size());
        for (const Chunk& chunk : stored)
            EXPECT_TRUE(keeping.held.count(chunk)) << chunk.toString();
        if (c.cuts == 0) {
            EXPECT_EQ(stored, chunks);
            for (const Chunk& chunk : chunks)
                EXPECT_EQ(keeping.arrived[chunk], 1) << chunk.toString();
        } else {
            // The request not cut was stored whole, in the batch's order.
            EXPECT_EQ(stored.size(), keeping.held.size());
            EXPECT_LT(stored.size(), chunks.size());
            std::vector<Chunk> rest;
            for (const Chunk& chunk : chunks)
                if (!keeping.held.count(chunk))
                    rest.push_back(chunk);
            buddy->connect();
            EXPECT_EQ(buddy->backupChunks(rest, nullptr), rest);
            buddy->getStoredChunksSize(recorded);
            EXPECT_EQ(recorded, chunks.size());
        }
        EXPECT_EQ(keeping.held.size(), chunks.size());
        buddy->removeAllChunkRecords();
        buddy.reset();
        scripted.reset();
    }
}

TEST_F(BackupBuddyTest, AnEmptyBatchOrGuestModeOpensNoConnection) {
    const uint32_t port = startScripted([](Socket&, ControlType) {});
    auto buddy = buddyAt(port);
    EXPECT_TRUE(buddy->backupChunks({}, nullptr).empty());
    guest = true;
    const Chunk chunk(WatchedVersionID(), 0, 1, 10);
    EXPECT_EQ(Testing::messageOfThrown<InvalidArgException>([&] { buddy->backupChunks({chunk}, nullptr); }),
              "Shouldn't have allowed call to backupChunks");
    EXPECT_EQ(scripted->connections.load(), 0);
}

// The central server gives a buddy's addresses only once that buddy allowed this user.
TEST_F(BackupBuddyTest, PermissionIsGivenOnceBothAddressesAreKnown) {
    struct Case {
        bool publicKnown;
        bool localKnown;
    };
    for (const Case c : {Case{true, true}, Case{false, true}, Case{true, false}, Case{false, false}}) {
        RemoteObjectDetails details = detailsAt(6600);
        if (!c.publicKnown)
            details.address = IPAddressMultiplePorts(std::string(DUMMY_ADDRESS));
        if (!c.localKnown)
            details.localAddress = IPAddressesAndPorts(std::string(DUMMY_ADDRESS));
        BackupBuddy buddy(true, details, services);
        EXPECT_EQ(buddy.hasGivenPermission(), c.publicKnown && c.localKnown)
            << "public " << c.publicKnown << ", local " << c.localKnown;
    }
    // A buddy whose addresses the server has not told keeps the placeholders.
    RemoteObjectDetails untold;
    untold.id = UniqueID("dave");
    untold.setPublicKey(dave.publicKey);
    EXPECT_FALSE(BackupBuddy(true, untold, services).hasGivenPermission());
}

TEST_F(BackupBuddyTest, TheSavedBuddyReadsBackWithItsDetails) {
    auto buddy = buddyAt(6600);
    buddy->timeOfLastRequestForOfflineFullFilesList = 1234567;
    std::ostringstream out;
    {
        xmlw::XmlStream x(out);
        x << xmlw::tag("Locations");
        buddy->serialise(x);
        x << xmlw::endtag();
    }
    BackupBuddy read(false, services);
    EXPECT_FALSE(read.isConnected());
    XmlReader reader(out.str());
    reader.nextElement(); // into "Locations"
    ASSERT_TRUE(read.deSerialise(&reader));
    EXPECT_EQ(read.getUniqueID().toString(), "dave");
    EXPECT_EQ(read.getName(), "dave");
    EXPECT_EQ(read.getAddress(), buddy->getAddress());
    EXPECT_EQ(read.getPublicKey(), buddy->getPublicKey());
    EXPECT_EQ(read.getFreeSpace(), 500u * 1048576u);
    EXPECT_EQ(read.timeOfLastRequestForOfflineFullFilesList.load(), 1234567);
    EXPECT_THROW(read.deSerialisedFromSuperNode(), Exception);
}

} // namespace
} // namespace Velmora

namespace Velmora {
namespace {

TEST_F(BackupBuddyTest, ThePingKeepsAConnectionBacksOffWhileTheBuddyIsDownAndFindsItAgain) {
    Testing::FakeClock clock;
    const uint32_t port = startRealServer();
    auto buddy = buddyAt(port);
    LocationMap locations;
    locations.add(buddy.get());
    PingThread pings(locations);
    auto round = [&] {
        pings.runRound();
        EXPECT_TRUE(eventually([&] { return pings.getRunningPings() == 0; }));
    };
    round();
    EXPECT_TRUE(buddy->isConnected());
    EXPECT_TRUE(eventually([&] { return realServer->getProtocol().getConnectionCount("me") == 1; }));

    // Down: the pooled connection fails its next use and goes; the pause grows.
    realServer.reset();
    clock.advanceMs(1800001);
    round();
    EXPECT_FALSE(buddy->isConnected());
    EXPECT_EQ(pings.getPingState("dave")->failureCount.load(), 1u);
    clock.advanceMs(30001);
    round();
    EXPECT_EQ(pings.getPingState("dave")->failureCount.load(), 2u);
    clock.advanceMs(30000);
    round(); // within the 60 s pause: not pinged
    EXPECT_EQ(pings.getPingState("dave")->failureCount.load(), 2u);

    // Back on the same port: the next due ping finds it and keeps one connection.
    ports.ports = {port};
    startRealServer();
    clock.advanceMs(30001);
    round();
    EXPECT_EQ(pings.getPingState("dave")->failureCount.load(), 0u);
    EXPECT_TRUE(buddy->isConnected());
    EXPECT_EQ(buddy->getSocketPool()->getItemCount(), 1u);
}

} // namespace
} // namespace Velmora
