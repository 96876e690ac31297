#pragma once
// A child program of the kill tests: started with its arguments, its output read line by line
// (each line a step it has reached), and ended with SIGKILL (also when the test fails) or waited
// for.

#include <cstdio>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace Velmora::Testing {

class KillChild {
public:
    explicit KillChild(const std::vector<std::string>& arguments) {
        int fds[2];
        if (::pipe(fds) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        posix_spawn_file_actions_addclose(&actions, fds[1]);
        std::vector<char*> argv;
        for (const std::string& argument : arguments)
            argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
            pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        out = ::fdopen(fds[0], "r");
    }
    ~KillChild() {
        kill();
        if (out)
            std::fclose(out);
    }
    bool started() const { return pid > 0 && out; }
    // The next line the child writes; empty once it has ended.
    std::string nextLine() {
        char line[128];
        if (!out || !std::fgets(line, sizeof line, out))
            return std::string();
        std::string text(line);
        if (!text.empty() && text.back() == '\n')
            text.pop_back();
        return text;
    }
    // Kills and reaps it: 128 + the signal for a killed child, else its exit code.
    int kill() {
        if (pid <= 0)
            return -1;
        ::kill(pid, SIGKILL);
        return reap();
    }
    // Waits for it to end by itself; returns how it ended, as kill does.
    int wait() {
        if (pid <= 0)
            return -1;
        return reap();
    }

private:
    int reap() {
        int status = 0;
        ::waitpid(pid, &status, 0);
        pid = -1;
        return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
    }

    pid_t pid = -1;
    FILE* out = nullptr;
};

} // namespace Velmora::Testing
