/*
 * Starts a program with posix_spawn, its two output streams tied to pipes, and gathers both until
 * they end. One poll loop serves both pipes, because reading them one after the other could leave
 * the child blocked on a full pipe that nobody empties. After the loop the child is reaped and its
 * status turned into a single exit code. A missing program folder, a failed pipe or a failed start
 * throws instead of giving a result.
 */
#include "support/ProgramRun.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace Velmora::Testing {

std::string programPath() {
    const char* dir = std::getenv("CORVANE_BIN_DIR");
    if (!dir || !*dir)
        throw std::runtime_error("CORVANE_BIN_DIR does not name the folder of the built program");
    return std::string(dir) + "/corvane";
}

RunResult runProgram(const std::vector<std::string>& arguments,
                     const std::map<std::string, std::string>& environment) {
    return runProgramAt(programPath(), arguments, environment);
}

RunResult runProgramAt(const std::string& path, const std::vector<std::string>& arguments,
                       const std::map<std::string, std::string>& environment) {
    int outPipe[2], errPipe[2];
    if (pipe(outPipe) != 0 || pipe(errPipe) != 0)
        throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
    posix_spawn_file_actions_addclose(&actions, outPipe[0]);
    posix_spawn_file_actions_addclose(&actions, errPipe[0]);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    // The test's own environment with the given variables replaced or added.
    std::vector<std::string> variables;
    for (char** variable = environ; *variable; ++variable) {
        std::string text = *variable;
        // The name is the part before the first '='. With PATH among the given variables, the
        // inherited "PATH=/usr/bin" is dropped here and the given one added below, so no name
        // appears twice.
        if (!environment.count(text.substr(0, text.find('='))))
            variables.push_back(text);
    }
    for (const auto& [name, value] : environment)
        variables.push_back(name + "=" + value);
    std::vector<char*> envp;
    // Pointers are taken only once the list is complete, since a growing vector may move its
    // strings.
    for (std::string& variable : variables)
        envp.push_back(variable.data());
    envp.push_back(nullptr);

    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent must give up its write ends, or the reads below would never reach the end of the
    // stream.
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
            // A closed pipe has descriptor -1, which poll passes over. A hang-up also sets
            // revents, and the read then returns 0 and closes that side.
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
    // A program killed by the time limit ends by signal 9 and gives 137.
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

} // namespace Velmora::Testing
