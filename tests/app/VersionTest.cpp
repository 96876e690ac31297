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
    // Options the program does not know are ignored.
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"--version"}, {"-v"}, {"--no-such-option", "--version"}}) {
        SCOPED_TRACE(arguments[0]);
        const RunResult result = run(arguments);
        EXPECT_EQ(result.exitCode, 0);
        EXPECT_EQ(result.out,
                  std::string("Corvane ") + SOFTWARE_VERSION + " (protocol " + PROTOCOL_VERSION + ")\n");
        EXPECT_EQ(result.err, "");
    }
}

} // namespace
} // namespace Velmora
