#pragma once
// Runs the built program (CORVANE_BIN_DIR/corvane) as a child process, the way a user or a script
// does.

#include <map>
#include <string>
#include <vector>

namespace Velmora::Testing {

struct RunResult {
    int exitCode = -1; // 128 + the signal when a signal ended it
    std::string out;
    std::string err;
};

std::string programPath();

// Starts the program with the arguments and the test's environment, with the given variables
// replaced or added, collects both output streams and waits for it. A program that is silent for
// 30 seconds is killed.
RunResult runProgram(const std::vector<std::string>& arguments,
                     const std::map<std::string, std::string>& environment = {});
// The same for another program of the build, by its path.
RunResult runProgramAt(const std::string& path, const std::vector<std::string>& arguments,
                       const std::map<std::string, std::string>& environment = {});

} // namespace Velmora::Testing
