#pragma once
// An Xvfb of the test's own on a display number it picks itself, ended by its PID.

#include <csignal>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace Velmora::Testing {

class VirtualDisplay {
public:
    VirtualDisplay() {
        int ready[2];
        if (pipe(ready) != 0)
            return;
        pid = fork();
        if (pid == 0) {
            close(ready[0]);
            std::string fd = std::to_string(ready[1]);
            execl("/usr/bin/Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0",
                  "800x600x24", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(ready[1]);
        char buffer[32] = {};
        ssize_t got = pid > 0 ? read(ready[0], buffer, sizeof buffer - 1) : -1;
        close(ready[0]);
        if (got > 0) {
            std::string number(buffer, size_t(got));
            number.erase(number.find_last_not_of("\n") + 1);
            display.assign(1, ':');
            display.append(number);
        }
    }
    VirtualDisplay(const VirtualDisplay&) = delete;
    VirtualDisplay& operator=(const VirtualDisplay&) = delete;
    ~VirtualDisplay() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
    std::string display;

private:
    pid_t pid = -1;
};

} // namespace Velmora::Testing
