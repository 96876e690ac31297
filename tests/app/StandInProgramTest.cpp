// The central server's stand-in as a user runs it by hand: on the ports given, or refusing a
// command line it cannot follow.

#include "support/Eventually.h"
#include "support/ProgramRun.h"
#include "support/RunningProgram.h"
#include "support/TempDir.h"

#include <csignal>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace Velmora {
namespace {

using Testing::TempDir;

std::string standInPath() {
    const char* bin = std::getenv("CORVANE_BIN_DIR");
    return std::string(bin ? bin : ".") + "/corvane_supernode_standin";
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
    ASSERT_NE(port, 0u);
    const std::vector<std::string> arguments = {"--db",
                                                home.str() + "/accounts.sqlite",
                                                "--listen",
                                                "127.0.0.1",
                                                "--port",
                                                std::to_string(port),
                                                "--registration-port",
                                                std::to_string(registration)};
    const std::string expected = "http://127.0.0.1:" + std::to_string(port) + "/\nregistration port " +
                                 std::to_string(registration) + "\n";
    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE(start);
        Testing::RunningProgram standIn(home.path(), arguments, standInPath(), {});
        EXPECT_TRUE(Testing::eventually([&] { return TempDir::read(home.path() / "out.txt") == expected; },
                                        std::chrono::milliseconds(30000)))
            << TempDir::read(home.path() / "out.txt") << TempDir::read(home.path() / "err.txt");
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
