#pragma once
// The built program running in the background as a user runs it, in a home folder of the test's:
// its data, settings and runtime folders (XDG_DATA_HOME, XDG_CONFIG_HOME, XDG_RUNTIME_DIR) are
// "data", "config" and "run" there, its output goes to "out.txt" and "err.txt". Killed by its PID
// when the object goes, also when the test fails.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

namespace Velmora::Testing {

class RunningProgram {
public:
    RunningProgram(const std::filesystem::path& home, const std::vector<std::string>& arguments);
    // Another program in the same home (a script that ends by running corvane in its place), with
    // variables of the environment set, or removed where the value is empty.
    RunningProgram(const std::filesystem::path& home, const std::vector<std::string>& arguments,
                   const std::string& program, const std::map<std::string, std::string>& environment);
    // The same as another user (a test run as root only): the child takes the uid and gid, with no
    // supplementary groups, before it runs the program; the home must be that user's.
    RunningProgram(const std::filesystem::path& home, const std::vector<std::string>& arguments,
                   const std::string& program, const std::map<std::string, std::string>& environment,
                   uid_t uid, gid_t gid);
    ~RunningProgram();
    RunningProgram(const RunningProgram&) = delete;
    RunningProgram& operator=(const RunningProgram&) = delete;

    // The program says so once its start-up is complete; false when it ended first.
    bool waitUntilRunning();
    // The exit code, or 128 + the signal that ended it.
    int stop(int signal);
    int wait();
    bool exited();
    // Its process id, for sampling what it uses; -1 once it has been waited for.
    pid_t processId() const { return child; }
    // For a failure's message when the program seems stuck: each of its threads' name, state and
    // the kernel function it sleeps in, from /proc; empty once it has ended.
    std::string threadStates() const;

private:
    std::filesystem::path out;
    pid_t child = -1;
    int status = -1;
};

// A TCP port nothing is bound to now on any address, chosen at random below the system's range for
// outgoing connections and reserved against every other caller on the machine for as long as this
// process lives; 0 when none could be had.
uint32_t freeLoopbackPort();

} // namespace Velmora::Testing
