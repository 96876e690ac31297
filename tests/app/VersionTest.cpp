// Runs the built program as a child process, the way a user or a script does.

#include "platform/Constants.h"
#include "support/ProgramRun.h"
#include "support/TempDir.h"

#include <filesystem>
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
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"--version"}, {"-v"}, {"-hide", "--version"}}) {
        SCOPED_TRACE(arguments[0]);
        const RunResult result = run(arguments);
        EXPECT_EQ(result.exitCode, 0);
        EXPECT_EQ(result.out,
                  std::string("Corvane ") + SOFTWARE_VERSION + " (protocol " + PROTOCOL_VERSION + ")\n");
        EXPECT_EQ(result.err, "");
    }
}

// A mistake on the command line ends the program at once with code 2 and one line that names the
// word and the switches; --help and -h list the switches and end with 0. Neither lays out a data
// folder.
TEST(CommandLine, MistakesAndHelpEndAtOnce) {
    const std::string switches =
        " -hide -exit -guest -cwd -uninstall -clean -clean1 -clean2 -clean3 "
        "-noupdatecheck -updateHost=URL -nocrash -debugmenu -D --version -v --help -h";
    struct Case {
        std::vector<std::string> arguments;
        int exitCode;
        std::string err; // exactly, "" for none
        std::string outStart;
    };
    const Case cases[] = {
        {{"--no-such-option"},
         2,
         "corvane: unknown argument \"--no-such-option\"; the switches are" + switches + "\n",
         ""},
        {{"-hide", "-Exit"},
         2,
         "corvane: unknown argument \"-Exit\"; the switches are" + switches + "\n",
         ""},
        {{"--version", "backup"},
         2,
         "corvane: unknown argument \"backup\"; the switches are" + switches + "\n",
         ""},
        {{"-updateHost"},
         2,
         "corvane: unknown argument \"-updateHost\"; the switches are" + switches + "\n",
         ""},
        {{"--help"}, 0, "", "usage: corvane [switches]\n  -hide "},
        {{"-h"}, 0, "", "usage: corvane [switches]\n  -hide "},
        // Help wins over a mistake beside it: the user asked what the words are.
        {{"--bogus", "-h"}, 0, "", "usage: corvane [switches]\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.arguments));
        Testing::TempDir dataHome;
        const RunResult result = Testing::runProgram(c.arguments, {{"XDG_DATA_HOME", dataHome.str()}});
        EXPECT_EQ(result.exitCode, c.exitCode) << result.err;
        EXPECT_EQ(result.err, c.err);
        EXPECT_EQ(result.out.rfind(c.outStart, 0), 0u) << result.out;
        if (c.exitCode == 0) {
            EXPECT_NE(result.out.find("  -exit"), std::string::npos) << result.out;
            EXPECT_NE(result.out.find("SIGTERM"), std::string::npos) << result.out;
        }
        EXPECT_FALSE(std::filesystem::exists(dataHome.path() / "Corvane"));
    }
}

} // namespace
} // namespace Velmora
