// The buddy server looks up the key of every claimed id it does not know through the user record,
// which asks the central server's stand-in once and remembers the miss: a stranger repeating its
// claims costs one GetMyPermissions call, not one per connection.

#include "SuperNodeFixture.h"
#include "network/BuddyWiring.h"
#include "network/ServerPorts.h"
#include "network/TCPSocket.h"
#include "support/Eventually.h"
#include "support/FixtureUserKeys.h"

#include <gtest/gtest.h>

using namespace Velmora;
using namespace Velmora::Testing;

namespace {

class LoopbackPorts : public ServerPorts {
public:
    std::vector<uint32_t> getTCPPortsToBind() override { return {0}; }
    void setBoundTCPPorts(const std::vector<uint32_t>&) override {}
    std::string getBindAddress() override { return "127.0.0.1"; }
};

} // namespace

TEST_F(SuperNodeTest, AStrangersRepeatedClaimsCostOnePermissionsCall) {
    Client dave = createAccount("dave", L"dave-pw");
    dave.superNode->logon();
    UserBuddyServerAccount account(*dave.user);
    BuddyProtocolServer::Services services;
    services.account = &account;
    LoopbackPorts ports;
    BuddyTCPServer server(dave.user.get(), ports, services);
    server.threadStarter();
    const uint32_t port = server.getListeningPorts().at(0);

    const size_t before = requestsOf("GetMyPermissions");
    FixtureUserKeys erin{"erin", "owner"};
    for (int i = 0; i < 3; ++i) {
        TCPSocket socket(&erin, "dave", IPAddressAndPort("127.0.0.1", port), false);
        socket.connect();
        // Dave knows no key for erin: the proof of who erin is cannot be checked, and the
        // connection is refused.
        EXPECT_THROW(
            {
                socket.authenticateInitiate(dave.user->getPublicKey(), erin.privateKey, true, true);
                socket.sendControlType(ControlType::KEEP_ALIVE);
                socket.receiveControlType();
            },
            Exception);
        socket.disconnect(false);
        EXPECT_TRUE(eventually([&] { return server.getActiveSocketCount() == 0; }));
    }
    EXPECT_EQ(requestsOf("GetMyPermissions") - before, 1u);
    EXPECT_EQ(server.getProtocol().getConnectionCount("erin"), 0u);
    server.shutdown();
}
