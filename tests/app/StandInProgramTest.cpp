// The central server's stand-in as a user runs it by hand: on the ports given, or refusing a
// command line it cannot follow.

#include "support/Eventually.h"
#include "support/ProgramRun.h"
#include "support/RunningProgram.h"
#include "support/TempDir.h"

#include <csignal>
#include <cstdlib>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace Velmora {
namespace {

using Testing::TempDir;

std::string standInPath() {
    const char* bin = std::getenv("CORVANE_BIN_DIR");
    return std::string(bin ? bin : ".") + "/corvane_supernode_standin";
}

// What a TCP connection to the loopback port receives before the other end closes it.
std::string greeting(uint32_t port) {
    const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string received;
    if (::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        char buffer[64];
        ssize_t got = 0;
        while ((got = ::recv(socket, buffer, sizeof buffer, 0)) > 0)
            received.append(buffer, static_cast<size_t>(got));
    }
    ::close(socket);
    return received;
}

TEST(StandInProgram, AMistakeOnTheCommandLineEndsItWithCodeTwo) {
    const struct {
        std::vector<std::string> arguments;
        const char* err;
    } cases[] = {
        {{"--port", "0"}, "--port needs a port number from 1 to 65535, not \"0\""},
        {{"--port", "65536"}, "--port needs a port number from 1 to 65535, not \"65536\""},
        {{"--port", "-1"}, "--port needs a port number from 1 to 65535, not \"-1\""},
        {{"--port", "80x"}, "--port needs a port number from 1 to 65535, not \"80x\""},
        {{"--registration-port", ""}, "--registration-port needs a port number from 1 to 65535, not \"\""},
        {{"--hello-port", "0"}, "--hello-port needs a port number from 1 to 65535, not \"0\""},
        {{"--port"}, "usage: "},
        {{"--colour"}, "usage: "},
        // An account without a password file, one with a file that is missing, one without an id.
        {{"--cloud-storage", "alice"}, "--cloud-storage needs an account and a file holding its password"},
        {{"--cloud-storage", "alice:/nonexistent/password"}, "(ID:PASSWORD_FILE), not \"alice:/nonexistent"},
        {{"--cloud-storage", ":/etc/hostname"}, "--cloud-storage needs an account"},
        {{"--cloud-storage"}, "usage: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.arguments));
        const Testing::RunResult result = Testing::runProgramAt(standInPath(), c.arguments);
        EXPECT_EQ(result.exitCode, 2);
        EXPECT_NE(result.err.find(c.err), std::string::npos) << result.err;
        EXPECT_EQ(result.out, "");
    }
}

// On the ports given: a fixed port keeps the program's constants.xml right across restarts.
TEST(StandInProgram, ServesOnThePortsGivenAndAgainAfterARestart) {
    TempDir home;
    const uint32_t port = Testing::freeLoopbackPort();
    const uint32_t registration = Testing::freeLoopbackPort();
    const uint32_t hello = Testing::freeLoopbackPort();
    ASSERT_NE(port, 0u);
    ASSERT_NE(hello, 0u);
    const std::vector<std::string> arguments = {"--db",
                                                home.str() + "/accounts.sqlite",
                                                "--listen",
                                                "127.0.0.1",
                                                "--port",
                                                std::to_string(port),
                                                "--registration-port",
                                                std::to_string(registration),
                                                "--hello-port",
                                                std::to_string(hello)};
    const std::string expected = "http://127.0.0.1:" + std::to_string(port) + "/\nregistration port " +
                                 std::to_string(registration) + "\nhello port " + std::to_string(hello) +
                                 "\n";
    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE(start);
        Testing::RunningProgram standIn(home.path(), arguments, standInPath(), {});
        EXPECT_TRUE(Testing::eventually([&] { return TempDir::read(home.path() / "out.txt") == expected; },
                                        std::chrono::milliseconds(30000)))
            << TempDir::read(home.path() / "out.txt") << TempDir::read(home.path() / "err.txt");
        // The connection check's outgoing test is greeted there, also right after a restart,
        // while the connections greeted before linger on the port.
        EXPECT_EQ(greeting(hello), "hello");
        EXPECT_EQ(standIn.stop(SIGTERM), 0);
    }
    // A port taken: it says which and ends.
    Testing::RunningProgram first(home.path() / "first", arguments, standInPath(), {});
    ASSERT_TRUE(Testing::eventually([&] { return TempDir::read(home.path() / "first/out.txt") == expected; },
                                    std::chrono::milliseconds(30000)));
    Testing::RunningProgram second(home.path() / "second", arguments, standInPath(), {});
    EXPECT_EQ(second.wait(), 1);
    EXPECT_NE(TempDir::read(home.path() / "second/err.txt")
                  .find("cannot listen on 127.0.0.1 port " + std::to_string(port)),
              std::string::npos)
        << TempDir::read(home.path() / "second/err.txt");
    EXPECT_EQ(first.stop(SIGTERM), 0);
}

} // namespace
} // namespace Velmora
