// Runs the built program as a child process, the way a user or a script does.

#include "runtime/Constants.h"
#include "support/ProgramRun.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace Velmora {
namespace {

using Testing::RunResult;

// The program lays out its data folder at start: keep it in a folder of the test's own.
RunResult run(const std::vector<std::string>& arguments) {
    Testing::TempDir dataHome;
    return Testing::runProgram(arguments, {{"XDG_DATA_HOME", dataHome.str()}});
}

TEST(VersionTest, PrintsSoftwareAndProtocolVersions) {
    for (const std::vector<std::string>& arguments : {std::vector<std::string>{"--version"}, {"-v"}, {}}) {
        SCOPED_TRACE(arguments.empty() ? "no arguments" : arguments[0]);
        const RunResult result = run(arguments);
        EXPECT_EQ(result.exitCode, 0);
        EXPECT_EQ(result.out,
                  std::string("Corvane ") + SOFTWARE_VERSION + " (protocol " + PROTOCOL_VERSION + ")\n");
        EXPECT_EQ(result.err, "");
    }
}

TEST(VersionTest, UnknownOptionIsRefused) {
    const RunResult result = run({"--no-such-option"});
    EXPECT_NE(result.exitCode, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find("--no-such-option"), std::string::npos);
    EXPECT_NE(result.err.find("usage"), std::string::npos);
}

} // namespace
} // namespace Velmora
