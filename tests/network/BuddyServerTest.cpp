// The buddy protocol server on a real TCP port, with a real archive and database, against clients
// that misbehave: another owner's chunks or files, too many connections, blocked buddies, guest
// mode, lists too large, chunks that fail verification or stop half-way, and the room for a
// request's chunks judged for the request as a whole.

#include "../archive/ArchiveTestSupport.h"
#include "FloodSupport.h"
#include "TcpTestSupport.h"
#include "archive/FileArchiver.h"
#include "network/BuddyLists.h"
#include "network/BuddyProtocolServer.h"
#include "network/TCPSocket.h"
#include "platform/Settings.h"
#include "streams/FileStreams.h"
#include "streams/MemoryStreams.h"
#include "streams/crypto/Compression.h"
#include "supernode/SpaceAllowances.h"
#include "support/Eventually.h"
#include "support/FixtureUserKeys.h"
#include "support/StubLocation.h"
#include "support/WatchedFilesDatabase.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <iostream>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <set>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace Velmora {
namespace {

namespace fs = std::filesystem;
using Testing::eventually;
using Testing::FixtureUserKeys;
using Testing::TablePorts;

class SharedSpace : public SpaceAllowances {
public:
    explicit SharedSpace(uint32_t megabytes) : megabytes(megabytes) { globalSpaceAllowances = this; }
    ~SharedSpace() override { globalSpaceAllowances = nullptr; }
    uint32_t getTotalBackupAllowance() const override { return 0; }
    uint32_t getTotalSharedSpace() const override { return megabytes.load(); }
    std::atomic<uint32_t> megabytes;
};

class Account : public BuddyServerAccount {
public:
    explicit Account(FixtureUserKeys& own) : own(own) {}
    const UserKeys& keys() override { return own; }
    bool isBuddyAllowed(const UniqueID& buddy) override {
        std::lock_guard<std::mutex> lock(mutex);
        return allowed.count(buddy.toString()) != 0;
    }
    bool isBuddyBlocked(const UniqueID& buddy) override {
        std::lock_guard<std::mutex> lock(mutex);
        return blocked.count(buddy.toString()) != 0;
    }
    uint32_t getProxyHostMode() override { return proxyMode.load(); }

    FixtureUserKeys& own;
    std::mutex mutex;
    std::set<std::string> allowed{"alice"};
    std::set<std::string> blocked;
    std::atomic<uint32_t> proxyMode{1};
};

// Recording fakes of the holding pen and the relay host.
class RecordingPen : public ReverseConnectionPen {
public:
    void addReverseConnection(const bytes& token, std::unique_ptr<Socket> socket) override {
        std::lock_guard<std::mutex> lock(mutex);
        tokens.push_back(token);
        sockets.push_back(std::move(socket));
    }
    size_t count() {
        std::lock_guard<std::mutex> lock(mutex);
        return tokens.size();
    }
    std::mutex mutex;
    std::vector<bytes> tokens;
    std::vector<std::unique_ptr<Socket>> sockets;
};

class RecordingProxyHost : public ProxyConnectHost {
public:
    void proxyConnectResponse(std::unique_ptr<Socket> socket) override {
        std::lock_guard<std::mutex> lock(mutex);
        sockets.push_back(std::move(socket));
    }
    size_t count() {
        std::lock_guard<std::mutex> lock(mutex);
        return sockets.size();
    }
    std::mutex mutex;
    std::vector<std::unique_ptr<Socket>> sockets;
};

class RefreshCountingBuddy : public Testing::StubLocation {
public:
    uint32_t getType() const override { return 0; }
    UniqueID getUniqueID() const override { return UniqueID("alice"); }
    std::string getName() const override { return "alice"; }
    void setDoCacheRefresh() override { refreshes.fetch_add(1); }
    std::atomic<int> refreshes{0};
};

// A stream that delivers half of its announced length and then fails: the client vanishing
// part-way through a chunk.
class HalfStream : public InputStream {
public:
    explicit HalfStream(std::string data) : data(std::move(data)) {}
    uint64_t getLength() const override { return data.size(); }
    uint32_t read(char* buffer, uint32_t maximum) override {
        if (position >= data.size() / 2)
            THROW_EXCEPTION(NetworkException("client went away"));
        const uint32_t n = std::min<uint32_t>(maximum, static_cast<uint32_t>(data.size() / 2 - position));
        std::copy_n(data.data() + position, n, buffer);
        position += n;
        return n;
    }
    void close() override {}

private:
    std::string data;
    size_t position = 0;
};

// The archive, with a hook run once right after the server has looked a request's chunks up: the
// owner's own requests on another connection changing them between the total and the sends.
class ChangingArchive : public FileArchiver {
public:
    std::vector<bool> findReceivedChunks(const std::vector<Chunk>& chunks,
                                         std::vector<ActualFile>& stored) const override {
        std::vector<bool> found = FileArchiver::findReceivedChunks(chunks, stored);
        if (std::function<void()> once = std::exchange(afterLookUp, nullptr))
            once();
        return found;
    }
    mutable std::function<void()> afterLookUp;
};

class BuddyServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        dave.addBuddy("alice", alice.publicKey);
        dave.addBuddy("bob", alice.publicKey);
        locations.add(&aliceLocation);
        BuddyProtocolServer::Services services;
        services.account = &account;
        services.archive = &archive;
        services.locations = &locations;
        services.reversePen = &pen;
        services.proxyHost = &proxyHost;
        server = std::make_unique<BuddyTCPServer>(&dave, ports, services);
        server->threadStarter();
        port = server->getListeningPorts().at(0);
    }
    void TearDown() override { server.reset(); }

    std::unique_ptr<TCPSocket> connect() {
        auto socket = std::make_unique<TCPSocket>(&alice, "dave", IPAddressAndPort("127.0.0.1", port), false);
        socket->connect();
        return socket;
    }
    std::unique_ptr<TCPSocket> request(ControlType type) {
        auto socket = connect();
        ask(*socket, type);
        return socket;
    }
    void ask(Socket& socket, ControlType type) {
        socket.authenticateInitiate(dave.publicKey, alice.privateKey, true, true);
        socket.sendControlType(type);
    }
    // True when the server has closed the connection: the next read fails at once.
    static bool closedByServer(Socket& socket) {
        try {
            socket.receiveControlType();
        } catch (NetworkException&) {
            return true;
        }
        return false;
    }

    // A stored version file of the owner and its chunks (about chunkBytes each).
    std::vector<Chunk> versionOf(const std::string& owner, const std::string& path, size_t bytes,
                                 uint32_t chunkBytes = CHUNK_SIZE) {
        const fs::path file = folders.dir.path() / ("version-" + owner + path);
        std::string content(bytes, '\0');
        for (size_t i = 0; i < bytes; ++i)
            content[i] = static_cast<char>((i * 7919u + bytes) & 0xff);
        std::ofstream(file, std::ios::binary) << content;
        const WatchedVersionID id(WatchedFileRun(UniqueID(owner), FilePathEncrypted(path), TimeStamp(1000)),
                                  0, TimeStamp(2000), bytes, "\1\2\3\4", "\5\6\7\10", bytes);
        std::vector<Chunk> chunks;
        if (chunkBytes == CHUNK_SIZE) {
            Chunk::appendChunksOfVersion(id, bytes, chunks);
        } else {
            chunks.emplace_back(id, 0, 1, static_cast<uint32_t>(bytes));
        }
        versionFiles[chunks.front().id.run.path.toString()] = file;
        return chunks;
    }
    std::unique_ptr<InputStream> encoded(const Chunk& chunk) {
        return chunk.openEncodedStream(Testing::pathOf(versionFiles.at(chunk.id.run.path.toString())), alice);
    }
    std::string encodedBytes(const Chunk& chunk) {
        auto stream = encoded(chunk);
        std::string all;
        char buffer[65536];
        for (uint32_t n; (n = stream->read(buffer, sizeof buffer)) > 0;)
            all.append(buffer, n);
        return all;
    }

    // Offers the chunks; returns the decisions. The socket stays at the point of sending chunks.
    std::vector<ControlType> offer(Socket& socket, const std::vector<Chunk>& chunks) {
        ask(socket, ControlType::BACKUP_CHUNKS);
        EXPECT_EQ(socket.receiveControlType(), ControlType::OK);
        sendList(socket, chunks, nullptr);
        std::vector<ControlType> decisions;
        receiveList(socket, decisions, nullptr);
        return decisions;
    }
    // Backs the chunks up as a well-behaved client does; the decisions.
    std::vector<ControlType> backUp(const std::vector<Chunk>& chunks) {
        auto socket = connect();
        std::vector<ControlType> decisions = offer(*socket, chunks);
        for (size_t i = 0; i < chunks.size(); ++i)
            if (decisions.at(i) == ControlType::OK)
                socket->sendChunkStream(*encoded(chunks[i]), nullptr);
        EXPECT_EQ(socket->receiveControlType(), ControlType::OK);
        socket->disconnect(true);
        return decisions;
    }

    int64_t rows() { return db.number("SELECT COUNT(*) FROM RECEIVEDFILES"); }
    size_t tempFiles() {
        size_t count = 0;
        for (auto& entry : fs::recursive_directory_iterator(folders.dir.path() / "data/Temp"))
            count += entry.is_regular_file() ? 1 : 0;
        return count;
    }
    // Waits until the server has finished with every connection.
    void settled() {
        ASSERT_TRUE(eventually([&] { return server->getActiveSocketCount() == 0; }));
    }

    Testing::WatchedFilesDatabase db;
    Testing::ArchiveFolders folders;
    ChangingArchive archive;
    SharedSpace space{1024};
    FixtureUserKeys alice{"alice", "owner"};
    FixtureUserKeys dave{"dave", "other"};
    Testing::InstalledUserKeys installed{dave};
    Account account{dave};
    RecordingPen pen;
    RecordingProxyHost proxyHost;
    RefreshCountingBuddy aliceLocation;
    Testing::LocationMap locations;
    TablePorts ports{{0}};
    std::unique_ptr<BuddyTCPServer> server;
    uint32_t port = 0;
    std::map<std::string, fs::path> versionFiles;
};

TEST_F(BuddyServerTest, ChunksAreStoredListedRecoveredAndDeletedForTheirOwner) {
    const std::vector<Chunk> chunks = versionOf("alice", "ENC-a", 3 * 1024 * 1024);
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(backUp(chunks), (std::vector<ControlType>{ControlType::OK, ControlType::OK}));
    EXPECT_EQ(rows(), 2);
    // Offered again: already stored, nothing sent.
    EXPECT_EQ(backUp(chunks),
              (std::vector<ControlType>{ControlType::ALREADY_STORED, ControlType::ALREADY_STORED}));

    auto socket = request(ControlType::LIST_MY_CHUNKS);
    std::vector<Chunk> listed;
    receiveList(*socket, listed, nullptr);
    EXPECT_EQ(listed, chunks);

    // Recovery: the held chunk as stored, byte for byte; an unknown one answered 1.
    const Chunk unknown = versionOf("alice", "ENC-b", 1000).front();
    for (int round = 0; round < 2; ++round) {
        ask(*socket, ControlType::RECOVER_CHUNKS);
        sendList(*socket, std::vector<Chunk>{chunks[1], unknown}, nullptr);
        uint64_t total = 0;
        socket->receiveValue(total);
        EXPECT_EQ(total, fs::file_size(archive.getReceivedChunkFile(chunks[1]).toUTF8()));
        EXPECT_EQ(socket->receiveControlType(), ControlType::OK);
        std::string data;
        MemoryOutputStream out(&data);
        socket->receiveData(out, 30u << 20, nullptr, true);
        // Exactly the file as the owner sent it (its encryption makes each encoding differ).
        EXPECT_TRUE(data == Testing::ArchiveFolders::read(archive.getReceivedChunkFile(chunks[1])));
        EXPECT_EQ(socket->receiveControlType(), ControlType::NOT_OK);
    }
    // Marked for a cache refresh once, not at every recovery.
    EXPECT_EQ(aliceLocation.refreshes.load(), 1);

    // The answer of a delete comes once the deletion is done.
    ask(*socket, ControlType::DELETE_CHUNKS);
    sendList(*socket, std::vector<Chunk>{chunks[0]}, nullptr);
    EXPECT_EQ(socket->receiveControlType(), ControlType::OK);
    EXPECT_EQ(rows(), 1);
    ask(*socket, ControlType::DELETE_ALL_CHUNKS);
    EXPECT_EQ(socket->receiveControlType(), ControlType::OK);
    EXPECT_EQ(rows(), 0);
    socket->disconnect(true);
}

TEST_F(BuddyServerTest, AChunkDeletedAfterItsRecoveryWasCountedIsAnsweredNotFoundAndTheRestIsSent) {
    const std::vector<Chunk> gone = versionOf("alice", "ENC-gone", 1000);
    const std::vector<Chunk> kept = versionOf("alice", "ENC-kept", 3000);
    backUp({gone.front(), kept.front()});
    const uint64_t counted = fs::file_size(archive.getReceivedChunkFile(gone.front()).toUTF8()) +
                             fs::file_size(archive.getReceivedChunkFile(kept.front()).toUTF8());
    const std::string keptBytes = Testing::ArchiveFolders::read(archive.getReceivedChunkFile(kept.front()));
    archive.afterLookUp = [&] { archive.deleteReceivedChunks({gone.front()}); };

    auto socket = request(ControlType::RECOVER_CHUNKS);
    sendList(*socket, std::vector<Chunk>{gone.front(), kept.front()}, nullptr);
    uint64_t total = 0;
    socket->receiveValue(total);
    EXPECT_EQ(total, counted);
    EXPECT_EQ(socket->receiveControlType(), ControlType::NOT_OK);
    EXPECT_EQ(socket->receiveControlType(), ControlType::OK);
    std::string data;
    MemoryOutputStream out(&data);
    socket->receiveData(out, 30u << 20, nullptr, true);
    EXPECT_TRUE(data == keptBytes);
    // The connection serves the next request.
    ask(*socket, ControlType::KEEP_ALIVE);
    socket->disconnect(true);
    EXPECT_FALSE(archive.findReceivedChunk(gone.front()));
    EXPECT_EQ(rows(), 1);
}

TEST_F(BuddyServerTest, ARequestNamingAnotherOwnersChunkOrFileClosesAndChangesNothing) {
    dave.addBuddy("bob", alice.publicKey);
    const Chunk bobs = versionOf("bob", "ENC-b", 1000, 1000).front();
    const Chunk alices = versionOf("alice", "ENC-a", 1000, 1000).front();
    {
        // bob stores a chunk; it must survive alice's requests.
        FixtureUserKeys bob{"bob", "owner"};
        auto socket = std::make_unique<TCPSocket>(&bob, "dave", IPAddressAndPort("127.0.0.1", port), false);
        account.allowed.insert("bob");
        socket->connect();
        socket->authenticateInitiate(dave.publicKey, bob.privateKey, true, true);
        socket->sendControlType(ControlType::BACKUP_CHUNKS);
        ASSERT_EQ(socket->receiveControlType(), ControlType::OK);
        sendList(*socket, std::vector<Chunk>{bobs}, nullptr);
        std::vector<ControlType> decisions;
        receiveList(*socket, decisions, nullptr);
        ASSERT_EQ(decisions, std::vector<ControlType>{ControlType::OK});
        socket->sendChunkStream(*bobs.openEncodedStream(Testing::pathOf(versionFiles.at("ENC-b")), bob),
                                nullptr);
        ASSERT_EQ(socket->receiveControlType(), ControlType::OK);
        socket->disconnect(true);
    }
    ASSERT_EQ(rows(), 1);
    for (ControlType type : {ControlType::BACKUP_CHUNKS, ControlType::RECOVER_CHUNKS,
                             ControlType::DELETE_CHUNKS, ControlType::DELETE_FILES}) {
        SCOPED_TRACE(static_cast<int>(type));
        auto socket = request(type);
        if (type == ControlType::BACKUP_CHUNKS) {
            ASSERT_EQ(socket->receiveControlType(), ControlType::OK);
        }
        if (type == ControlType::DELETE_FILES)
            sendList(*socket, std::vector<WatchedFileRun>{alices.id.run, bobs.id.run}, nullptr);
        else
            sendList(*socket, std::vector<Chunk>{alices, bobs}, nullptr);
        EXPECT_TRUE(closedByServer(*socket));
        EXPECT_EQ(rows(), 1);
        EXPECT_TRUE(archive.findReceivedChunk(bobs));
    }
}

TEST_F(BuddyServerTest, ABuddyHoldsThreePlacesOnceProvenAndAClaimantHoldsNone) {
    // A stranger claiming alice's id that never proves it.
    auto claimant = connect();
    std::vector<std::unique_ptr<TCPSocket>> held;
    for (int i = 0; i < 3; ++i)
        held.push_back(request(ControlType::KEEP_ALIVE));
    ASSERT_TRUE(eventually([&] { return server->getProtocol().getConnectionCount("alice") == 3; }));
    auto fourth = request(ControlType::KEEP_ALIVE);
    EXPECT_TRUE(closedByServer(*fourth));
    // The three go on being served.
    for (auto& socket : held) {
        ask(*socket, ControlType::LIST_MY_CHUNKS);
        std::vector<Chunk> listed;
        receiveList(*socket, listed, nullptr);
        EXPECT_TRUE(listed.empty());
    }
    held.front()->disconnect(true);
    EXPECT_TRUE(eventually([&] { return server->getProtocol().getConnectionCount("alice") == 2; }));
    claimant->disconnect(false);
}

TEST_F(BuddyServerTest, ABlockedBuddyIsRefusedWhateverTheRelayMode) {
    account.blocked.insert("alice");
    for (uint32_t mode : {0u, 1u, 2u}) {
        account.proxyMode = mode;
        for (ControlType type :
             {ControlType::KEEP_ALIVE, ControlType::LIST_MY_CHUNKS, ControlType::PROXY_CONNECT}) {
            SCOPED_TRACE(std::to_string(mode) + "/" + std::to_string(static_cast<int>(type)));
            auto socket = request(type);
            EXPECT_TRUE(closedByServer(*socket));
        }
    }
    EXPECT_EQ(proxyHost.count(), 0u);
    settled();
    EXPECT_EQ(server->getProtocol().getConnectionCount("alice"), 0u);
    // Unblocked, the same relay request reaches the relay host, and takes no place of alice's.
    account.blocked.clear();
    auto relayed = request(ControlType::PROXY_CONNECT);
    EXPECT_TRUE(eventually([&] { return proxyHost.count() == 1; }));
    EXPECT_EQ(server->getProtocol().getConnectionCount("alice"), 0u);
}

TEST_F(BuddyServerTest, GuestModeServesOnlyKeepAliveGoodbyeAndReverseConnections) {
    server->getProtocol().setGuestMode(true);
    auto refused = request(ControlType::BACKUP_CHUNKS);
    EXPECT_TRUE(closedByServer(*refused));

    auto served = request(ControlType::KEEP_ALIVE);
    ask(*served, ControlType::CONNECTION_REVERSE);
    served->sendValue(bytes("token-1"));
    EXPECT_TRUE(eventually([&] { return pen.count() == 1; }));
    EXPECT_EQ(pen.tokens.at(0), bytes("token-1"));
    settled(); // the pen holds it now, not the server
    EXPECT_EQ(server->getProtocol().getConnectionCount("alice"), 0u);
}

TEST_F(BuddyServerTest, TheRoomForARequestCountsTheChunksAcceptedBeforeInIt) {
    // Each chunk on its own fits the 2 MiB shared space; together only the first two do.
    space.megabytes = 2;
    std::vector<Chunk> chunks;
    for (const char* path : {"ENC-1", "ENC-2", "ENC-3"})
        chunks.push_back(versionOf("alice", path, 700000, 700000).front());
    ASSERT_LT(chunks[0].getEncodedSize(alice) * 3, 3u * 1048576u);
    ASSERT_GT(chunks[0].getEncodedSize(alice) * 3, 2u * 1048576u);
    EXPECT_EQ(backUp(chunks),
              (std::vector<ControlType>{ControlType::OK, ControlType::OK, ControlType::NOT_OK}));
    EXPECT_EQ(rows(), 2);
    // The space left now takes none.
    EXPECT_EQ(backUp({chunks[2]}), std::vector<ControlType>{ControlType::NOT_OK});
}

// A buddy's record may claim any 32-bit size: one near 4 GiB must not wrap into a small size that
// the space check takes, and one larger than a chunk can be is refused even with room for it.
TEST_F(BuddyServerTest, AChunkClaimingMoreThanAChunkCanBeIsRefusedWhateverTheRoom) {
    space.megabytes = 0xFFFFFFFFu; // the shared space is no limit here
    archive.setFreeSpaceReader([](const FilePath&) { return UINT64_MAX / 4; });
    const Chunk honest = versionOf("alice", "ENC-honest", CHUNK_SIZE).front();
    for (const uint32_t claimed :
         {CHUNK_SIZE + 1, CHUNK_SIZE + 16, 0x80000000u, 0xFFFFFEF0u, 0xFFFFFFF0u, 0xFFFFFFFEu, 0xFFFFFFFFu}) {
        SCOPED_TRACE(std::to_string(claimed) + " bytes claimed");
        Chunk forged = honest;
        forged.id.run.path = FilePathEncrypted("ENC-forged-" + std::to_string(claimed));
        forged.chunkSize = claimed;
        auto socket = connect();
        const std::vector<ControlType> decisions = offer(*socket, {forged});
        EXPECT_EQ(decisions, std::vector<ControlType>{ControlType::NOT_OK});
        if (decisions == std::vector<ControlType>{ControlType::NOT_OK}) {
            EXPECT_EQ(socket->receiveControlType(), ControlType::OK);
        }
        socket->disconnect(true);
    }
    // A full chunk is still taken in the same room.
    EXPECT_EQ(backUp({honest}), std::vector<ControlType>{ControlType::OK});
    EXPECT_EQ(rows(), 1);
}

// Small chunks, and chunks large enough that both ends digest the session's values on a helper
// thread while they move (last, the same request arriving whole: both kept).
TEST_F(BuddyServerTest, AChunkThatFailsOrStopsHalfWayLeavesNothingRecordedAndNoFile) {
    for (auto [fault, size] :
         {std::pair{0, 5000u}, {1, 5000u}, {0, 1500000u}, {1, 1500000u}, {2, 1500000u}}) {
        SCOPED_TRACE(std::to_string(fault) + " at " + std::to_string(size));
        const std::string name = "-" + std::to_string(fault) + "-" + std::to_string(size);
        const std::vector<Chunk> chunks = {versionOf("alice", "ENC-1" + name, size, size).front(),
                                           versionOf("alice", "ENC-2" + name, size, size).front()};
        auto socket = connect();
        ASSERT_EQ(offer(*socket, chunks), (std::vector<ControlType>{ControlType::OK, ControlType::OK}));
        socket->sendChunkStream(*encoded(chunks[0]), nullptr);
        std::string second = encodedBytes(chunks[1]);
        if (fault == 0) {
            second[second.size() / 2] ^= 0x5a; // fails verification
            MemoryInputStream in(second);
            socket->sendData(in, nullptr);
            EXPECT_TRUE(closedByServer(*socket));
        } else if (fault == 1) {
            HalfStream half(second);
            EXPECT_THROW(socket->sendData(half, nullptr), NetworkException);
        } else {
            MemoryInputStream in(second);
            socket->sendData(in, nullptr);
            EXPECT_EQ(socket->receiveControlType(), ControlType::OK);
            socket->disconnect(true);
        }
        settled();
        EXPECT_EQ(rows(), fault == 2 ? 2 : 0);
        EXPECT_EQ(tempFiles(), 0u);
    }
}

// Received chunks are checked while the next ones arrive: a bad chunk early in a request still
// ends it, whatever follows, and none of the request is kept.
TEST_F(BuddyServerTest, AChunkFailingBeforeOthersArriveLeavesNothingRecordedAndNoFile) {
    std::vector<Chunk> chunks;
    for (const char* path : {"ENC-1", "ENC-2", "ENC-3", "ENC-4", "ENC-5"})
        chunks.push_back(versionOf("alice", path, 5000, 5000).front());
    for (size_t bad : {0u, 2u}) {
        SCOPED_TRACE(bad);
        auto socket = connect();
        ASSERT_EQ(offer(*socket, chunks), std::vector<ControlType>(chunks.size(), ControlType::OK));
        bool sendingFailed = false;
        for (size_t i = 0; i < chunks.size() && !sendingFailed; ++i) {
            std::string bytes = encodedBytes(chunks[i]);
            if (i == bad)
                bytes[bytes.size() / 2] ^= 0x5a;
            MemoryInputStream in(bytes);
            try {
                socket->sendData(in, nullptr);
            } catch (NetworkException&) {
                sendingFailed = true; // the server may close before the last chunks are in
            }
        }
        if (!sendingFailed) {
            EXPECT_TRUE(closedByServer(*socket));
        }
        settled();
        EXPECT_EQ(rows(), 0);
        EXPECT_EQ(tempFiles(), 0u);
    }
}

// Chunk files are written while they arrive, in pieces that later requests take again: every
// file of a request of many large chunks holds exactly the bytes sent, after a request that failed
// part-way as well, and the failed one leaves nothing behind.
TEST_F(BuddyServerTest, LargeChunksAreStoredAsSentAndARequestFailingAmongThemKeepsNone) {
    struct Round {
        const char* path;
        int bad; // the chunk that fails verification, or -1
    };
    int64_t kept = 0;
    for (const Round& round : {Round{"ENC-big-1", -1}, Round{"ENC-big-2", 3}, Round{"ENC-big-3", -1}}) {
        SCOPED_TRACE(round.path);
        const std::vector<Chunk> chunks = versionOf("alice", round.path, 6 * CHUNK_SIZE + 1234);
        ASSERT_EQ(chunks.size(), 7u);
        auto socket = connect();
        ASSERT_EQ(offer(*socket, chunks), std::vector<ControlType>(chunks.size(), ControlType::OK));
        std::vector<std::string> sent;
        bool sendingFailed = false;
        for (size_t i = 0; i < chunks.size() && !sendingFailed; ++i) {
            sent.push_back(encodedBytes(chunks[i]));
            if (static_cast<int>(i) == round.bad)
                sent.back()[sent.back().size() - 300] ^= 0x01;
            MemoryInputStream in(sent.back());
            try {
                socket->sendData(in, nullptr);
            } catch (NetworkException&) {
                sendingFailed = true; // the server may close before the last chunks are in
            }
        }
        if (round.bad < 0) {
            ASSERT_EQ(socket->receiveControlType(), ControlType::OK);
            socket->disconnect(true);
            kept += static_cast<int64_t>(chunks.size());
            for (size_t i = 0; i < chunks.size(); ++i)
                EXPECT_TRUE(Testing::ArchiveFolders::read(archive.getReceivedChunkFile(chunks[i])) == sent[i])
                    << "chunk " << i;
        } else if (!sendingFailed) {
            EXPECT_TRUE(closedByServer(*socket));
        }
        settled();
        EXPECT_EQ(rows(), kept);
        EXPECT_EQ(tempFiles(), 0u);
    }
}

TEST_F(BuddyServerTest, AListAnnouncedAbove50MiBIsRefusedBeforeItsPayload) {
    auto socket = request(ControlType::DELETE_CHUNKS);
    // A data value header: code 9, then a 64-bit length of 60 MiB, and no payload.
    std::string header(1, static_cast<char>(ControlType::DATA_64_BIT_LENGTH));
    header += toBytes(uint64_t{60} << 20);
    socket->sendBytes(header.data(), static_cast<uint32_t>(header.size()), false);
    EXPECT_TRUE(closedByServer(*socket));
}

TEST_F(BuddyServerTest, HandOversAreRefusedByAServerThatIsNotTCP) {
    server.reset();
    BuddyProtocolServer::Services services;
    services.account = &account;
    services.archive = &archive;
    services.reversePen = &pen;
    services.proxyHost = &proxyHost;
    services.servesHandOvers = false;
    server = std::make_unique<BuddyTCPServer>(&dave, ports, services);
    server->threadStarter();
    port = server->getListeningPorts().at(0);
    auto socket = request(ControlType::CONNECTION_REVERSE);
    try {
        socket->sendValue(bytes("token"));
    } catch (NetworkException&) {
        // The server refuses on the request alone and may have closed before the token.
    }
    EXPECT_TRUE(closedByServer(*socket));
    EXPECT_EQ(pen.count(), 0u);
}

// --- Strangers, relays and list bombs -----------------------------------------------------------

// Sets a process-wide setting for one test.
template <class T> class ScopedSetting {
public:
    ScopedSetting(T& setting, T value) : setting(setting), old(setting) { setting = value; }
    ~ScopedSetting() { setting = old; }
    ScopedSetting(const ScopedSetting&) = delete;
    ScopedSetting& operator=(const ScopedSetting&) = delete;

private:
    T& setting;
    T old;
};

// A plain TCP connection opened from a chosen loopback address, as a stranger opens one: it never
// speaks the protocol beyond what the test sends.
class StrangerConnection {
public:
    StrangerConnection(const std::string& from, uint32_t port) {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
        sockaddr_in server{};
        server.sin_family = AF_INET;
        server.sin_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET, "127.0.0.1", &server.sin_addr);
        opened = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
                 ::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) == 0;
    }
    ~StrangerConnection() {
        if (fd >= 0)
            ::close(fd);
    }
    StrangerConnection(const StrangerConnection&) = delete;
    StrangerConnection& operator=(const StrangerConnection&) = delete;

    bool isOpened() const { return opened; }
    void ping() {
        const char code = static_cast<char>(ControlType::OUT_OF_BAND_PING);
        (void)::send(fd, &code, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    // The server has closed its end (end of stream or reset); never waits. Once seen, remembered.
    bool closedByServer() {
        if (closed)
            return true;
        pollfd entry{fd, POLLIN, 0};
        if (::poll(&entry, 1, 0) <= 0)
            return false;
        char byte;
        const ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT);
        closed = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
        return closed;
    }

private:
    int fd = -1;
    bool opened = false;
    bool closed = false;
};

// Every connection sends a ping every 200 ms while the object lives.
class Pinging {
public:
    explicit Pinging(std::vector<std::unique_ptr<StrangerConnection>>& connections)
        : pinger([this, &connections] {
              while (!stop.load()) {
                  for (auto& connection : connections)
                      connection->ping();
                  std::this_thread::sleep_for(std::chrono::milliseconds(200));
              }
          }) {}
    ~Pinging() {
        stop.store(true);
        pinger.join();
    }
    Pinging(const Pinging&) = delete;
    Pinging& operator=(const Pinging&) = delete;

private:
    std::atomic<bool> stop{false};
    std::thread pinger;
};

TEST_F(BuddyServerTest, StrangersFloodingTheHandshakeHoldFewPlacesAndABuddyGetsThrough) {
    ScopedSetting<int64_t> deadline{HANDSHAKE_TIMEOUT_MS, 3000};
    ScopedSetting<int32_t> places{MAX_HANDSHAKING_CONNECTIONS, 16};
    ScopedSetting<int32_t> perAddress{MAX_HANDSHAKING_CONNECTIONS_PER_ADDRESS, 4};
    const std::vector<Chunk> chunks = versionOf("alice", "ENC-a", 1024 * 1024);
    // 150 connections from one address, as the campaign opened them, and 50 from each of two more;
    // every one sends a ping every 200 ms, more often than any receive time-out.
    std::vector<std::unique_ptr<StrangerConnection>> flood;
    for (const auto& [from, count] :
         std::vector<std::pair<std::string, int>>{{"127.0.0.2", 150}, {"127.0.0.3", 50}, {"127.0.0.4", 50}}) {
        for (int i = 0; i < count; ++i) {
            flood.push_back(std::make_unique<StrangerConnection>(from, port));
            ASSERT_TRUE(flood.back()->isOpened());
        }
    }
    Pinging pinging(flood);

    // Every stranger has been accepted and either holds a place of the handshake or was refused:
    // 4 for each of the three addresses, never a buddy's place. Until the server has refused all
    // the others, one still waiting to be accepted counts for a moment once it is.
    ASSERT_TRUE(eventually([&] {
        const auto refused = std::count_if(flood.begin(), flood.end(),
                                           [](auto& stranger) { return stranger->closedByServer(); });
        return static_cast<size_t>(refused) == flood.size() - 12 && server->getHandshakingCount() == 12 &&
               server->getEvictedCount() == 0 && server->getActiveSocketCount() == 12;
    }));
    const size_t held = server->getActiveSocketCount();
    EXPECT_EQ(held, 12u);

    const auto started = std::chrono::steady_clock::now();
    const std::vector<ControlType> decisions = backUp(chunks);
    const auto servedMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
            .count();
    EXPECT_EQ(decisions, std::vector<ControlType>(chunks.size(), ControlType::OK));
    EXPECT_EQ(rows(), static_cast<int64_t>(chunks.size()));
    RecordProperty("strangers", static_cast<int>(flood.size()));
    RecordProperty("places_held_by_strangers", static_cast<int>(held));
    RecordProperty("buddy_backup_ms", static_cast<int>(servedMs));
    std::cout << "strangers " << flood.size() << ", places they held " << held
              << ", the buddy's backup served in " << servedMs << " ms" << std::endl;

    // The pings extend nothing: each stranger's connection ends at the handshake's deadline.
    EXPECT_TRUE(eventually([&] { return server->getActiveSocketCount() == 0; }, std::chrono::seconds(60)));
    EXPECT_TRUE(eventually(
        [&] {
            return std::all_of(flood.begin(), flood.end(),
                               [](auto& stranger) { return stranger->closedByServer(); });
        },
        std::chrono::seconds(60)));
}

// The campaign's flood: 300 connections from 16 addresses (127.0.0.2 ... 127.0.0.17), each opened
// again as soon as the server has closed it, at most 20 times a second, and never proving
// anything. Returns how many of three backups of the buddy, from 127.0.0.1, it let through.
class FloodedBuddyServerTest : public BuddyServerTest {
protected:
    int backUpsThroughTheFlood() {
        Testing::ReconnectingTCPFlood flood(port, Testing::loopbackAddresses(2, 16), 300, 20);
        // The strangers hold every place they can before the buddy comes.
        EXPECT_TRUE(
            eventually([&] { return flood.getOpens() >= 600 && server->getHandshakingCount() >= 16; }));
        // Never one of the places kept for likely buddies.
        EXPECT_EQ(server->getLikelyBuddyHandshakingCount(), 0u);
        int served = 0;
        std::vector<std::string> failures;
        for (int round = 0; round < 3; ++round) {
            const std::vector<Chunk> chunks =
                versionOf("alice", "ENC-during-" + std::to_string(round), 256 * 1024);
            try {
                if (backUp(chunks) == std::vector<ControlType>(chunks.size(), ControlType::OK))
                    ++served;
            } catch (ExceptionWithLine& e) {
                failures.push_back(e.getMessage());
            }
        }
        const uint64_t opens = flood.getOpens();
        flood.stop();
        std::cout << "strangers opened " << opens << " connections; the buddy was served " << served
                  << " of 3 times" << (failures.empty() ? "" : "; first failure: " + failures.front())
                  << std::endl;
        return served;
    }
    ScopedSetting<int32_t> places{MAX_HANDSHAKING_CONNECTIONS, 16};
    ScopedSetting<int32_t> perAddress{MAX_HANDSHAKING_CONNECTIONS_PER_ADDRESS, 4};
};

TEST_F(FloodedBuddyServerTest, ABuddySeenBeforeBacksUpThroughStrangersReconnectingFromSixteenAddresses) {
    ASSERT_EQ(backUp(versionOf("alice", "ENC-before", 4096)), std::vector<ControlType>{ControlType::OK});
    settled();
    EXPECT_TRUE(server->getLikelyBuddies().isLikely("127.0.0.1"));
    EXPECT_EQ(backUpsThroughTheFlood(), 3);
    EXPECT_EQ(rows(), 1 + 3);
}

TEST_F(FloodedBuddyServerTest, ABuddyTheCentralServerNamedBacksUpThroughTheSameFlood) {
    // The buddy's record as the central server gave it: a public and a local address.
    server->getLikelyBuddies().setNamedAddresses([](std::vector<std::string>& out) {
        out.push_back("198.51.100.7");
        out.push_back("127.0.0.1");
    });
    EXPECT_EQ(backUpsThroughTheFlood(), 3);
    EXPECT_EQ(rows(), 3);
}

// Someone behind the buddy's own address (the same NAT) holds that address's places with
// connections that drip a byte now and then and never prove anything, and opens new ones as fast
// as they are closed: each connection of the buddy takes the place of the oldest of them, and
// every backup gets through.
TEST_F(FloodedBuddyServerTest, ABuddyBacksUpThroughDrippingAndReconnectingNeighboursAtItsOwnAddress) {
    ScopedSetting<int64_t> deadline{HANDSHAKE_TIMEOUT_MS, 30000};
    ASSERT_EQ(backUp(versionOf("alice", "ENC-before", 4096)), std::vector<ControlType>{ControlType::OK});
    settled();
    std::vector<std::unique_ptr<StrangerConnection>> drippers;
    for (int i = 0; i < 4; ++i) {
        drippers.push_back(std::make_unique<StrangerConnection>("127.0.0.1", port));
        ASSERT_TRUE(drippers.back()->isOpened());
    }
    ASSERT_TRUE(eventually([&] { return server->getHandshakingCount() == 4; }));
    Pinging dripping(drippers);
    // Twice as many as the address's places: they take each other's places without end, each
    // opened again at most twice a second (a buddy's connection counts as under way once its
    // first words are read, which a loaded machine may take a while to do).
    Testing::ReconnectingTCPFlood flood(port, {"127.0.0.1"}, 8, 2);
    ASSERT_TRUE(eventually([&] { return flood.getOpens() >= 24; }));
    int served = 0;
    for (int round = 0; round < 3; ++round) {
        const std::vector<Chunk> chunks = versionOf("alice", "ENC-nat-" + std::to_string(round), 64 * 1024);
        try {
            if (backUp(chunks) == std::vector<ControlType>(chunks.size(), ControlType::OK))
                ++served;
        } catch (ExceptionWithLine& e) {
            ADD_FAILURE() << e.getMessage();
        }
    }
    const uint64_t opens = flood.getOpens();
    flood.stop();
    std::cout << "neighbours opened " << opens << " connections; the buddy was served " << served
              << " of 3 times" << std::endl;
    EXPECT_EQ(served, 3);
    // Never more than the address's share in the handshake.
    EXPECT_LE(server->getHandshakingCount(), 4u);
}

// With every stranger's place held, a stranger from an address holding fewer places takes the
// oldest place of the address holding the most, as long as that one holds two more; then the next
// one is refused.
TEST_F(BuddyServerTest, StrangersShareTheHandshakesPlacesAmongTheirAddresses) {
    ScopedSetting<int64_t> deadline{HANDSHAKE_TIMEOUT_MS, 600000};
    ScopedSetting<int32_t> places{MAX_HANDSHAKING_CONNECTIONS, 4};
    ScopedSetting<int32_t> perAddress{MAX_HANDSHAKING_CONNECTIONS_PER_ADDRESS, 4};
    std::vector<std::unique_ptr<StrangerConnection>> first;
    for (int i = 0; i < 4; ++i) {
        first.push_back(std::make_unique<StrangerConnection>("127.0.0.2", port));
        ASSERT_TRUE(first.back()->isOpened());
        ASSERT_TRUE(eventually([&] { return server->getHandshakingCount() == static_cast<size_t>(i + 1); }));
    }
    struct Case {
        std::string from;
        bool takesAPlace;
        size_t firstOnesClosed; // the oldest ones of 127.0.0.2 closed so far
    };
    const std::vector<Case> cases{{"127.0.0.3", true, 1},
                                  {"127.0.0.4", true, 2},
                                  {"127.0.0.5", true, 3},
                                  {"127.0.0.6", false, 3},
                                  {"127.0.0.3", false, 3}};
    std::vector<std::unique_ptr<StrangerConnection>> later;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.from);
        later.push_back(std::make_unique<StrangerConnection>(c.from, port));
        ASSERT_TRUE(later.back()->isOpened());
        if (c.takesAPlace) {
            EXPECT_TRUE(eventually([&] { return first[c.firstOnesClosed - 1]->closedByServer(); }));
            EXPECT_TRUE(eventually([&] { return server->getEvictedCount() == 0; }));
        } else {
            EXPECT_TRUE(eventually([&] { return later.back()->closedByServer(); }));
        }
        EXPECT_EQ(server->getHandshakingCount(), 4u);
        for (size_t i = c.firstOnesClosed; i < first.size(); ++i)
            EXPECT_FALSE(first[i]->closedByServer()) << i;
    }
}

// A relay on the path, played by the client's own transport: the first byte of the armed send is
// replaced after the session layer has sealed it, exactly as a byte changed on the wire.
class RelayedSocket : public TCPSocket {
public:
    using TCPSocket::TCPSocket;
    uint32_t send(const char* buffer, uint32_t length) override {
        if (rewriteTo < 0 || length == 0)
            return TCPSocket::send(buffer, length);
        std::string changed(buffer, length);
        changed[0] = static_cast<char>(rewriteTo);
        rewriteTo = -1;
        return TCPSocket::send(changed.data(), length);
    }
    int rewriteTo = -1;
};

TEST_F(BuddyServerTest, ARequestRewrittenOnTheWayInASessionWithoutEncryptionChangesNothing) {
    ScopedSetting<bool> clear{ENCRYPT_PEER_TO_PEER, false};
    const std::vector<Chunk> chunks = versionOf("alice", "ENC-a", 1024 * 1024);
    backUp(chunks);
    ASSERT_EQ(rows(), static_cast<int64_t>(chunks.size()));
    struct Case {
        const char* name;
        bool carriesOtherSession; // declines the session's keys altogether
    };
    for (const Case& c : {Case{"integrity in clear", false}, Case{"declined", true}}) {
        SCOPED_TRACE(c.name);
        auto socket =
            std::make_unique<RelayedSocket>(&alice, "dave", IPAddressAndPort("127.0.0.1", port), false);
        if (c.carriesOtherSession)
            socket->carryOtherSession();
        socket->connect();
        socket->authenticateInitiate(dave.publicKey, alice.privateKey, true, true);
        EXPECT_FALSE(socket->isEncrypted());
        EXPECT_EQ(socket->isIntegrityProtected(), !c.carriesOtherSession);
        // "backup chunks" becomes "delete all chunks" on the way.
        socket->rewriteTo = static_cast<int>(ControlType::DELETE_ALL_CHUNKS);
        socket->sendControlType(ControlType::BACKUP_CHUNKS);
        EXPECT_TRUE(closedByServer(*socket));
        settled();
        EXPECT_EQ(rows(), static_cast<int64_t>(chunks.size()));
        for (const Chunk& chunk : chunks)
            EXPECT_TRUE(archive.findReceivedChunk(chunk));
    }
    // Unchanged, the same session in clear is served.
    auto socket = std::make_unique<RelayedSocket>(&alice, "dave", IPAddressAndPort("127.0.0.1", port), false);
    socket->connect();
    ask(*socket, ControlType::LIST_MY_CHUNKS);
    std::vector<Chunk> listed;
    receiveList(*socket, listed, nullptr);
    EXPECT_EQ(listed.size(), chunks.size());
}

// The body of a list of count copies of one item, made as it is read.
class RepeatedItems : public InputStream {
public:
    RepeatedItems(uint32_t count, const std::string& item)
        : count(count), countField(toBytes(count)), item(toBytes(static_cast<uint32_t>(item.size())) + item) {
    }
    uint64_t getLength() const override { return 4 + static_cast<uint64_t>(count) * item.size(); }
    uint32_t read(char* buffer, uint32_t maximum) override {
        uint32_t n = 0;
        while (n < maximum && position < getLength()) {
            const std::string& source = position < 4 ? countField : item;
            const uint64_t at = position < 4 ? position : (position - 4) % item.size();
            const auto piece = static_cast<uint32_t>(std::min<uint64_t>(maximum - n, source.size() - at));
            std::memcpy(buffer + n, source.data() + at, piece);
            n += piece;
            position += piece;
        }
        return n;
    }
    void close() override {}

private:
    uint32_t count;
    std::string countField;
    std::string item;
    uint64_t position = 0;
};

// A size field of this process's status (VmRSS, VmHWM: the peak since the last reset), in KB; -1
// when it cannot be read.
int64_t residentKB(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field, 0) == 0)
            return std::stoll(line.substr(std::strlen(field)));
    return -1;
}

TEST_F(BuddyServerTest, AHugeListInAFewHundredKBIsRefusedBeforeItIsDecoded) {
    const std::vector<Chunk> chunks = versionOf("alice", "ENC-a", 1024 * 1024);
    backUp(chunks);
    // A million chunks compress to a few hundred KB.
    std::string body;
    {
        RepeatedItems items(1000000, toBytes(chunks.front()));
        MemoryOutputStream out(&body);
        Cryptography::compressStream(items, out);
    }
    const std::string blob = toBytes(true) + body;
    ASSERT_LT(blob.size(), 1024u * 1024u);
    // What the server allocates while it reads the list: the process's peak resident size, reset
    // just before (where the kernel allows it; else the peak since the start bounds it from above).
    std::ofstream("/proc/self/clear_refs") << "5";
    const int64_t before = residentKB("VmRSS:");
    auto socket = request(ControlType::DELETE_CHUNKS);
    MemoryInputStream in(blob);
    socket->sendData(in, nullptr);
    EXPECT_TRUE(closedByServer(*socket));
    settled();
    const int64_t growthKB = residentKB("VmHWM:") - before;
    RecordProperty("list_blob_bytes", static_cast<int>(blob.size()));
    RecordProperty("peak_growth_kb", static_cast<int>(growthKB));
    std::cout << "a list of 1000000 chunks in " << blob.size() << " bytes: peak grew by " << growthKB / 1024
              << " MB" << std::endl;
    EXPECT_LT(growthKB, 64 * 1024);
    EXPECT_EQ(rows(), static_cast<int64_t>(chunks.size()));
}

} // namespace
} // namespace Velmora
