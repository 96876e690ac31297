#pragma once
// A child program of the kill tests: started with its arguments, its output read line by line
// (each line a step it has reached), and ended with SIGKILL (also when the test fails) or waited
// for. With input, the test writes it lines on its standard input.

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
    explicit KillChild(const std::vector<std::string>& arguments, bool withInput = false) {
        int fds[2];
        if (::pipe(fds) != 0)
            return;
        int inputs[2] = {-1, -1};
        if (withInput && ::pipe(inputs) != 0) {
            ::close(fds[0]);
            ::close(fds[1]);
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        posix_spawn_file_actions_addclose(&actions, fds[1]);
        if (withInput) {
            posix_spawn_file_actions_adddup2(&actions, inputs[0], 0);
            posix_spawn_file_actions_addclose(&actions, inputs[0]);
            posix_spawn_file_actions_addclose(&actions, inputs[1]);
        }
        std::vector<char*> argv;
        for (const std::string& argument : arguments)
            argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
            pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        out = ::fdopen(fds[0], "r");
        if (withInput) {
            ::close(inputs[0]);
            in = ::fdopen(inputs[1], "w");
        }
    }
    ~KillChild() {
        kill();
        if (in)
            std::fclose(in);
        if (out)
            std::fclose(out);
    }
    KillChild(const KillChild&) = delete;
    KillChild& operator=(const KillChild&) = delete;
    bool started() const { return pid > 0 && out; }
    // The next line the child wrote, without its end; "" once its output ended.
    std::string nextLine() {
        std::string text;
        if (!out)
            return text;
        for (int c = std::fgetc(out); c != EOF && c != '\n'; c = std::fgetc(out))
            text.push_back(static_cast<char>(c));
        return text;
    }
    // Writes one line to the child's input; false when the child cannot read it.
    bool send(const std::string& line) {
        if (!in)
            return false;
        return std::fputs((line + "\n").c_str(), in) >= 0 && std::fflush(in) == 0;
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
    FILE* in = nullptr;
};

} // namespace Velmora::Testing
