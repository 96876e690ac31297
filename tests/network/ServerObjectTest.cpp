// The server object's hand-over of accepted connections, without a transport's accept loop:
// refusals once shutdown has begun, a handler that keeps its socket, and a handler that fails.

#include "network/ServerObject.h"

#include "SessionTestSupport.h"
#include "platform/Settings.h"
#include "runtime/SettingsLoader.h"
#include "support/Eventually.h"
#include "support/FixtureUserKeys.h"

#include <atomic>
#include <gtest/gtest.h>

namespace Velmora {
namespace {

using Testing::eventually;
using Testing::FixtureUserKeys;
using Testing::makeSocketPair;
using Testing::PairSocket;

// A socket that tells when it is deleted.
class TrackedSocket : public PairSocket {
public:
    TrackedSocket(const UserKeys* user, int fd, std::atomic<int>& deleted)
        : PairSocket(user, fd), deleted(deleted) {}
    ~TrackedSocket() override { ++deleted; }
    std::atomic<int>& deleted;
};

class HandOverServer : public ServerObject {
public:
    void shutdown() override { stopConnectionThreads(); }
    void startServer() override { markInitialised(); }
    void handleIncomingConnection(std::unique_ptr<Socket>& socket) override {
        if (keep) {
            kept = takeSocket(socket);
        } else if (fail) {
            THROW_EXCEPTION(InvalidArgException("a malformed request"));
        }
        ++handled;
    }
    std::atomic<bool> keep{false};
    std::atomic<bool> fail{false};
    std::atomic<int> handled{0};
    std::unique_ptr<Socket> kept;
};

class ServerObjectTest : public ::testing::Test {
protected:
    void SetUp() override { Settings::setDefaultSettings(); }
    // Starts a connection whose client completes the handshake.
    void connectOne(HandOverServer& server, std::atomic<int>& deleted) {
        auto [a, b] = makeSocketPair();
        client = std::make_unique<PairSocket>(&alice, "dave", a);
        server.startConnectionThread(new TrackedSocket(&dave, b, deleted), IPAddressAndPort("127.0.0.1", 9));
        client->connect();
    }
    FixtureUserKeys alice{"alice", "owner"};
    FixtureUserKeys dave{"dave", "other"};
    std::unique_ptr<PairSocket> client;
};

TEST_F(ServerObjectTest, TheSocketIsDeletedAfterServingUnlessTheHandlerKeepsIt) {
    std::atomic<int> deleted{0};
    HandOverServer server;
    connectOne(server, deleted);
    ASSERT_TRUE(eventually([&] { return deleted.load() == 1; }));
    EXPECT_EQ(server.handled.load(), 1);

    // A handler that fails with a request's error: logged, the server goes on, the socket freed.
    server.fail = true;
    connectOne(server, deleted);
    ASSERT_TRUE(eventually([&] { return deleted.load() == 2; }));
    server.fail = false;

    server.keep = true;
    connectOne(server, deleted);
    ASSERT_TRUE(eventually([&] { return server.handled.load() == 2; }));
    EXPECT_EQ(server.getActiveSocketCount(), 0u);
    EXPECT_EQ(deleted.load(), 2);
    ASSERT_TRUE(server.kept);
    EXPECT_EQ(server.kept->getRemoteID(), "alice");
    server.shutdown();
    server.kept.reset();
    EXPECT_EQ(deleted.load(), 3);
}

TEST_F(ServerObjectTest, AfterShutdownHasBegunAConnectionIsClosedAndFreed) {
    std::atomic<int> deleted{0};
    HandOverServer server;
    server.shutdown();
    auto [a, b] = makeSocketPair();
    EXPECT_THROW(server.startConnectionThread(new TrackedSocket(&dave, b, deleted), IPAddressAndPort()),
                 ThreadInterruptedException);
    EXPECT_EQ(deleted.load(), 1);
    ::close(a);
}

} // namespace
} // namespace Velmora
