/*
 * Starts a program with posix_spawn in a private environment and tracks it until it has been
 * reaped. The constructor builds the environment and arguments, redirects both output streams to
 * files and spawns; callers then poll those files or send signals. The methods that check or await
 * the end share child and status, and whichever reaps the process first stores its status for the
 * others. The destructor kills and reaps a child that is still unreaped.
 */
#pragma once
// A program of the build run as a child with a data folder of its own: its XDG data, config and
// runtime folders under the given home, optionally on the test's display, its output in files
// under the home. Killed by its process id when still running at the end.

#include "frontend/support/QtTestEnvironment.h"
#include "support/Eventually.h"
#include "support/TempDir.h"

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace Velmora::Testing {

class ChildProgram {
public:
    ChildProgram(const TempDir& home, const std::vector<std::string>& arguments, bool withDisplay,
                 const std::string& name = "run", const std::string& program = CORVANE_PROGRAM)
        : out(home.path() / (name + ".out")), err(home.path() / (name + ".err")) {
        namespace fs = std::filesystem;
        std::vector<std::string> environment;
        for (char** entry = environ; *entry; ++entry) {
            const std::string text = *entry;
            bool dropped = false;
            // These are left out so that the test's own values can't leak in or appear twice. The
            // match is anchored at position 0, so "DISPLAY=:1" is dropped while
            // "WAYLAND_DISPLAY=x" stays.
            for (const char* prefix :
                 {"DISPLAY=", "XDG_DATA_HOME=", "XDG_CONFIG_HOME=", "XDG_RUNTIME_DIR=", "QT_QPA_PLATFORM="})
                dropped = dropped || text.rfind(prefix, 0) == 0;
            if (!dropped)
                environment.push_back(text);
        }
        fs::create_directories(home.path() / "run");
        // The XDG runtime folder must be accessible to its owner alone.
        fs::permissions(home.path() / "run", fs::perms::owner_all);
        environment.push_back("XDG_DATA_HOME=" + home.str() + "/data");
        environment.push_back("XDG_CONFIG_HOME=" + home.str() + "/config");
        environment.push_back("XDG_RUNTIME_DIR=" + home.str() + "/run");
        if (withDisplay)
            environment.push_back("DISPLAY=" + testDisplayName().toStdString());
        // The pointers refer into the strings of environment, so nothing may be added to it from
        // here until the spawn.
        std::vector<char*> envp;
        for (std::string& entry : environment)
            envp.push_back(entry.data());
        envp.push_back(nullptr);
        std::vector<std::string> args{program};
        args.insert(args.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (std::string& argument : args)
            argv.push_back(argument.data());
        // Both arrays need a closing null pointer, as posix_spawn takes no lengths.
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Descriptors 1 and 2 are opened in the child only; an earlier run's files of the same
        // name are emptied.
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // The path is used as given, without a PATH search. After a failure child stays -1, so
        // exited() is true and wait() gives -1.
        if (::posix_spawn(&child, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0)
            child = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~ChildProgram() {
        // Once reaped, the process id may belong to another process, so it must not be signalled
        // again.
        if (status < 0 && child > 0) {
            ::kill(child, SIGKILL);
            wait();
        }
    }
    ChildProgram(const ChildProgram&) = delete;
    ChildProgram& operator=(const ChildProgram&) = delete;

    // The program says so once its start-up is complete.
    bool waitUntilRunning(std::chrono::milliseconds limit = std::chrono::milliseconds(120000)) {
        // An early exit also ends the polling, and the second check turns it into false even if
        // the line was printed.
        return eventually([&] { return output().find("corvane: running") != std::string::npos || exited(); },
                          limit) &&
               !exited();
    }
    std::string output() const { return std::filesystem::exists(out) ? TempDir::read(out) : ""; }
    std::string errors() const { return std::filesystem::exists(err) ? TempDir::read(err) : ""; }
    // The exit code, or 128 + the signal that ended it.
    int signal(int number) {
        if (child > 0 && status < 0)
            ::kill(child, number);
        return wait();
    }
    // Blocks until the child ends, then keeps the answer, since a process can be reaped only once.
    // Exit code 3 gives 3; death by SIGKILL, signal 9, gives 128 + 9 = 137.
    int wait() {
        if (status < 0 && child > 0) {
            int raw = 0;
            ::waitpid(child, &raw, 0);
            status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        }
        return status;
    }
    bool exited() {
        if (status >= 0 || child <= 0)
            return true;
        int raw = 0;
        // With WNOHANG, waitpid returns 0 while the child still runs, so only its own id means it
        // was reaped.
        if (::waitpid(child, &raw, WNOHANG) == child) {
            status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
            return true;
        }
        return false;
    }
    pid_t pid() const { return child; }

private:
    std::filesystem::path out, err;
    pid_t child = -1;
    // Negative until the child is reaped; real results are 0 or more.
    int status = -1;
};

} // namespace Velmora::Testing
