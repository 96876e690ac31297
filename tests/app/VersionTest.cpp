// Runs the built program as a child process, the way a user or a script does.

#include "runtime/Constants.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace Velmora {
namespace {

struct RunResult {
    int exitCode = -1;
    std::string out;
    std::string err;
};

std::string programPath() {
    const char* dir = std::getenv("CORVANE_BIN_DIR");
    if (!dir || !*dir)
        throw std::runtime_error("CORVANE_BIN_DIR does not name the folder of the built program");
    return std::string(dir) + "/corvane";
}

// Starts the program with the arguments, collects both output streams and waits for it.
RunResult run(const std::vector<std::string>& arguments) {
    int outPipe[2], errPipe[2];
    if (pipe(outPipe) != 0 || pipe(errPipe) != 0)
        throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
    posix_spawn_file_actions_addclose(&actions, outPipe[0]);
    posix_spawn_file_actions_addclose(&actions, errPipe[0]);

    const std::string path = programPath();
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(outPipe[1]);
    close(errPipe[1]);
    if (spawned != 0) {
        close(outPipe[0]);
        close(errPipe[0]);
        throw std::runtime_error("cannot start " + path);
    }

    RunResult result;
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open = 2;
    while (open > 0) {
        // Bounded: a program that hangs fails the test instead of blocking the suite.
        const int ready = poll(fds, 2, 30000);
        if (ready <= 0) {
            if (ready < 0 && errno == EINTR)
                continue;
            kill(pid, SIGKILL);
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            char buffer[4096];
            const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<size_t>(n));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    for (pollfd& fd : fds)
        if (fd.fd >= 0)
            close(fd.fd);
    int status = 0;
    waitpid(pid, &status, 0);
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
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
