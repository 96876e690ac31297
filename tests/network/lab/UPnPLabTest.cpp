// The port mapper against a real router: miniupnpd in a network namespace, the mapper on the home
// host, a buddy on the public side.

#include "network/UPnP.h"
#include "network/lab/RouterLab.h"
#include "platform/Exceptions.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

#include <arpa/inet.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Velmora {
namespace {

namespace fs = std::filesystem;
using Testing::inNamespace;
using Testing::RouterLab;
using Testing::RouterRule;
using Testing::routerRule;

// Discovery waits this long for answers; the lab's router answers at once.
const int DISCOVERY_MS = 1000;

class UPnPLab : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string reason = RouterLab::unavailableReason();
        if (!reason.empty())
            GTEST_SKIP() << reason;
        lab = std::make_unique<RouterLab>();
    }

    FilePath ruleFile() const { return FilePath(folder.str() + "/upnprule.dat"); }
    std::string ruleText() const {
        return fs::exists(folder.path() / "upnprule.dat")
                   ? Testing::TempDir::read(folder.path() / "upnprule.dat")
                   : "(no file)";
    }
    // A registration from the home host; the exception's text, empty when it mapped every port.
    std::string registerFromHome(UPnP& mapper, const std::vector<uint32_t>& ports) {
        return inNamespace(lab->homeNamespace(), [&]() -> std::string {
            try {
                mapper.registerPorts(ports, DISCOVERY_MS);
                return "";
            } catch (UPnPException& e) {
                return "UPnPException: " + e.getMessage();
            }
        });
    }
    void removeFromHome(UPnP& mapper) {
        inNamespace(lab->homeNamespace(), [&] { mapper.removePreviousMappings(); });
    }
    std::optional<RouterRule> rule(unsigned port) { return routerRule(lab->homeNamespace(), port); }
    static int32_t status(UPnP& mapper, std::string* text = nullptr) {
        std::string ignored;
        return mapper.getStatus(text ? text : &ignored);
    }

    Testing::TempDir folder;
    std::unique_ptr<RouterLab> lab;
};

int listenOn(uint32_t port) {
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(server, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(server, 4) != 0) {
        ::close(server);
        return -1;
    }
    return server;
}

// Connects from the calling thread's namespace and sends the text; -1 when refused.
int connectAndSend(const std::string& address, uint32_t port, const std::string& text) {
    const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address.c_str(), &to.sin_addr);
    if (::connect(socket, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 ||
        ::send(socket, text.data(), text.size(), MSG_NOSIGNAL) != ssize_t(text.size())) {
        ::close(socket);
        return -1;
    }
    return socket;
}

// The first connection waiting at the server: the peer's address and what it sent.
std::string acceptAndRead(int server) {
    pollfd waiting{server, POLLIN, 0};
    if (poll(&waiting, 1, 20000) != 1)
        return "(nothing arrived)";
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    const int connection = ::accept(server, reinterpret_cast<sockaddr*>(&peer), &length);
    char buffer[64] = {0};
    pollfd readable{connection, POLLIN, 0};
    ssize_t got = 0;
    if (poll(&readable, 1, 20000) == 1)
        got = ::recv(connection, buffer, sizeof buffer, 0);
    ::close(connection);
    char from[INET_ADDRSTRLEN] = {0};
    inet_ntop(AF_INET, &peer.sin_addr, from, sizeof from);
    return std::string(from) + " sent " + std::string(buffer, got > 0 ? size_t(got) : 0);
}

// The whole road: the buddy port is closed from the public side, both ports are mapped and
// recorded, a buddy on the public side reaches the home server through the router, and the
// erasure closes the road again.
TEST_F(UPnPLab, TwoPortsAreMappedABuddyGetsThroughAndErasureClosesThePorts) {
    lab->startRouterDaemon();
    UPnP mapper(ruleFile());
    std::string text = "unset";
    EXPECT_EQ(status(mapper, &text), PortMapper::NOT_TRIED);
    EXPECT_EQ(text, "");

    const int server = inNamespace(lab->homeNamespace(), [] { return listenOn(6600); });
    ASSERT_GE(server, 0);
    EXPECT_EQ(inNamespace(lab->publicNamespace(), [] { return connectAndSend("11.0.0.1", 6600, "early"); }),
              -1)
        << "the router forwards without a mapping";

    EXPECT_EQ(registerFromHome(mapper, {6600, 6601}), "");
    EXPECT_EQ(status(mapper, &text), PortMapper::ALL_MAPPED);
    EXPECT_EQ(text, "");
    EXPECT_EQ(ruleText(), "10.1.0.2:6600,6601");
    EXPECT_EQ(mapper.getLocalIP(), "10.1.0.2");
    EXPECT_EQ(rule(6600), (RouterRule{"10.1.0.2", "6600"}));
    EXPECT_EQ(rule(6601), (RouterRule{"10.1.0.2", "6601"}));

    const int buddy =
        inNamespace(lab->publicNamespace(), [] { return connectAndSend("11.0.0.1", 6600, "hello"); });
    ASSERT_GE(buddy, 0) << "the mapping does not reach the home host";
    // Only the destination is translated: the home server sees the buddy's own address.
    EXPECT_EQ(acceptAndRead(server), "11.0.0.2 sent hello");
    ::close(buddy);

    removeFromHome(mapper);
    EXPECT_EQ(rule(6600), std::nullopt);
    EXPECT_EQ(rule(6601), std::nullopt);
    EXPECT_EQ(ruleText(), "(no file)");
    EXPECT_EQ(status(mapper), PortMapper::ALL_MAPPED) << "an erasure leaves the status";
    EXPECT_EQ(inNamespace(lab->publicNamespace(), [] { return connectAndSend("11.0.0.1", 6600, "late"); }),
              -1);
    ::close(server);
    // Nothing recorded: a second erasure changes nothing.
    removeFromHome(mapper);
    EXPECT_EQ(ruleText(), "(no file)");
}

// Registering again renews the rules: a rule the router lost is made again, the others are found
// and added once more.
TEST_F(UPnPLab, ARegistrationRenewsTheRules) {
    lab->startRouterDaemon();
    UPnP mapper(ruleFile());
    ASSERT_EQ(registerFromHome(mapper, {6600, 6601}), "");
    ASSERT_EQ(Testing::deleteRouterRule(lab->homeNamespace(), 6601), 0);
    ASSERT_EQ(rule(6601), std::nullopt);

    Testing::LogFileCapture log(3);
    EXPECT_EQ(registerFromHome(mapper, {6600, 6601}), "");
    EXPECT_EQ(status(mapper), PortMapper::ALL_MAPPED);
    EXPECT_EQ(rule(6600), (RouterRule{"10.1.0.2", "6600"}));
    EXPECT_EQ(rule(6601), (RouterRule{"10.1.0.2", "6601"}));
    EXPECT_EQ(ruleText(), "10.1.0.2:6600,6601");
    const std::string lines = log.text();
    EXPECT_NE(lines.find("UPNP Port Forwarding rule already exists - nothing to do"), std::string::npos)
        << lines;
    EXPECT_NE(lines.find("Error UPNP5: Could not look up existing port mapping"), std::string::npos) << lines;
}

// A port that the router forwards to another home computer fails alone; the other computer's
// rule stays, also when a record claims that port.
TEST_F(UPnPLab, APortMappedToAnotherHomeHostFailsAloneAndItsRuleIsKept) {
    lab->startRouterDaemon();
    ASSERT_EQ(Testing::addRouterRule(lab->otherNamespace(), "10.1.0.3", 6600), 0);
    UPnP mapper(ruleFile());

    EXPECT_EQ(
        registerFromHome(mapper, {6600, 6601}),
        "UPnPException: Error UPNP6: Could not create Port Forwarding rule (external port 6600 to internal "
        "port 6600 at internal address 10.1.0.2) because a conflicting rule already exists (external port "
        "6600 "
        "to internal port 6600 at internal address 10.1.0.3); ");
    std::string text;
    EXPECT_EQ(status(mapper, &text), PortMapper::SOME_FAILED);
    EXPECT_EQ(text.rfind("Error UPNP6: ", 0), 0u) << text;
    EXPECT_EQ(ruleText(), "10.1.0.2:6601");
    EXPECT_EQ(rule(6600), (RouterRule{"10.1.0.3", "6600"}));
    EXPECT_EQ(rule(6601), (RouterRule{"10.1.0.2", "6601"}));

    // A record that names the other computer's port removes only what is ours.
    folder.write("upnprule.dat", "10.1.0.2:6600,6601");
    removeFromHome(mapper);
    EXPECT_EQ(rule(6600), (RouterRule{"10.1.0.3", "6600"}));
    EXPECT_EQ(rule(6601), std::nullopt);
    EXPECT_EQ(ruleText(), "(no file)");
}

// The computer got another address: the rules recorded for the old one are removed first, a port
// no longer wanted goes, and the rest point to the new address. (A router in secure mode refuses
// to remove a rule for another address: there the old rules stay until the router drops them.)
TEST_F(UPnPLab, AChangedLocalAddressMovesTheRules) {
    lab->startRouterDaemon(false);
    UPnP mapper(ruleFile());
    ASSERT_EQ(registerFromHome(mapper, {6600, 6601}), "");
    lab->changeHomeAddress("10.1.0.2", "10.1.0.4");

    EXPECT_EQ(registerFromHome(mapper, {6600}), "");
    EXPECT_EQ(status(mapper), PortMapper::ALL_MAPPED);
    EXPECT_EQ(mapper.getLocalIP(), "10.1.0.4");
    EXPECT_EQ(ruleText(), "10.1.0.4:6600");
    EXPECT_EQ(rule(6600), (RouterRule{"10.1.0.4", "6600"}));
    EXPECT_EQ(rule(6601), std::nullopt);
}

// No port mapped: status 2, the record deleted; the ports recorded before were removed all the
// same, and the other computer's rules are left.
TEST_F(UPnPLab, WhenEveryPortFailsTheStatusIsTwoAndTheRecordGoes) {
    lab->startRouterDaemon();
    UPnP mapper(ruleFile());
    ASSERT_EQ(registerFromHome(mapper, {6602}), "");
    ASSERT_EQ(ruleText(), "10.1.0.2:6602");
    for (unsigned port : {6600u, 6601u})
        ASSERT_EQ(Testing::addRouterRule(lab->otherNamespace(), "10.1.0.3", port), 0);

    const std::string failure = registerFromHome(mapper, {6600, 6601});
    EXPECT_NE(failure.find("(external port 6600 to internal port 6600 at internal address 10.1.0.3); "),
              std::string::npos)
        << failure;
    EXPECT_NE(failure.find("(external port 6601 to internal port 6601 at internal address 10.1.0.3); "),
              std::string::npos)
        << failure;
    std::string text;
    EXPECT_EQ(status(mapper, &text), PortMapper::ALL_FAILED);
    EXPECT_EQ("UPnPException: " + text, failure);
    EXPECT_EQ(ruleText(), "(no file)");
    EXPECT_EQ(rule(6602), std::nullopt);
    EXPECT_EQ(rule(6600), (RouterRule{"10.1.0.3", "6600"}));
    EXPECT_EQ(rule(6601), (RouterRule{"10.1.0.3", "6601"}));
}

// A record that cannot be read is reported and removes nothing; the registration replaces it.
TEST_F(UPnPLab, AnUnparsableRecordIsReportedAndReplaced) {
    lab->startRouterDaemon();
    folder.write("upnprule.dat", "not an address");
    UPnP mapper(ruleFile());
    Testing::LogFileCapture log(2);
    EXPECT_EQ(registerFromHome(mapper, {6600, 6601}), "");
    EXPECT_EQ(status(mapper), PortMapper::ALL_MAPPED);
    EXPECT_EQ(ruleText(), "10.1.0.2:6600,6601");
    EXPECT_NE(log.text().find("Can't parse UPnP mapping:not an address"), std::string::npos) << log.text();
}

// The mappings were made but cannot be recorded: status 2 with the record's text.
TEST_F(UPnPLab, AnUnwritableRecordGivesStatusTwoThoughThePortsAreMapped) {
    lab->startRouterDaemon();
    UPnP mapper(FilePath(folder.str() + "/missing/upnprule.dat"));
    EXPECT_EQ(registerFromHome(mapper, {6600}), "UPnPException: Couldn't open last UPNP mapping file");
    std::string text;
    EXPECT_EQ(status(mapper, &text), PortMapper::ALL_FAILED);
    EXPECT_EQ(text, "Couldn't open last UPNP mapping file");
    EXPECT_EQ(rule(6600), (RouterRule{"10.1.0.2", "6600"}));
    EXPECT_FALSE(fs::exists(folder.path() / "missing"));
}

// Without a router nothing is mapped and nothing recorded; an erasure then only drops the record.
TEST_F(UPnPLab, WithoutARouterTheStatusIsZeroAndNothingIsRecorded) {
    UPnP mapper(ruleFile());
    EXPECT_EQ(registerFromHome(mapper, {6600, 6601}),
              "UPnPException: Error UPNP1: Failed to find valid UPnP IGD device");
    std::string text;
    EXPECT_EQ(status(mapper, &text), PortMapper::NOT_TRIED);
    EXPECT_EQ(text, "Error UPNP1: Failed to find valid UPnP IGD device");
    EXPECT_EQ(ruleText(), "(no file)");

    folder.write("upnprule.dat", "10.1.0.2:6600");
    Testing::LogFileCapture log(2);
    removeFromHome(mapper);
    EXPECT_EQ(ruleText(), "(no file)");
    EXPECT_NE(log.text().find("Cannot remove UPNP mapping as IGD device not found"), std::string::npos)
        << log.text();
    EXPECT_EQ(status(mapper), PortMapper::NOT_TRIED);
}

TEST(UPnPTest, NoPortsIsAProgrammingError) {
    Testing::TempDir folder;
    UPnP mapper(FilePath(folder.str() + "/upnprule.dat"));
    EXPECT_THROW(mapper.registerPorts({}, DISCOVERY_MS), Exception);
    std::string text;
    EXPECT_EQ(mapper.getStatus(&text), PortMapper::NOT_TRIED);
}

} // namespace
} // namespace Velmora
