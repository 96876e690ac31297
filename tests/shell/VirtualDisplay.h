#pragma once
// An Xvfb of the test's own on a display number it picks itself (-displayfd), ended by its PID.
// On a machine where other tests start and end X servers all the time, a display that cannot be
// opened at once is given up and another one started.

#include <cerrno>
#include <chrono>
#include <csignal>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace Velmora::Testing {

// True when an X client can connect to the display now.
bool canOpenDisplay(const std::string& display);

class VirtualDisplay {
public:
    // The screen's size and depth as Xvfb takes them ("800x600x24").
    explicit VirtualDisplay(std::string screenSize = "800x600x24") : screen(std::move(screenSize)) {
        for (int attempt = 0; attempt < 5 && display.empty(); ++attempt) {
            std::string candidate = start();
            if (candidate.empty())
                continue;
            if (canOpenDisplay(candidate))
                display = candidate;
            else
                stop();
        }
    }
    VirtualDisplay(const VirtualDisplay&) = delete;
    VirtualDisplay& operator=(const VirtualDisplay&) = delete;
    ~VirtualDisplay() { stop(); }

    // ":<n>", or empty when no server could be started.
    std::string display;

private:
    std::string start() {
        int ready[2];
        if (pipe(ready) != 0)
            return "";
        pid = fork();
        if (pid == 0) {
            close(ready[0]);
            std::string fd = std::to_string(ready[1]);
            // Without -noreset the server resets when its last client leaves, refusing
            // connections meanwhile: the check below would make the next client fail.
            execl("/usr/bin/Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-noreset",
                  "-screen", "0", screen.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(ready[1]);
        std::string number;
        char byte = 0;
        while (pid > 0) {
            ssize_t got = read(ready[0], &byte, 1);
            if (got < 0 && errno == EINTR)
                continue;
            if (got != 1 || byte == '\n')
                break;
            number += byte;
        }
        close(ready[0]);
        if (number.empty()) {
            stop();
            return "";
        }
        return ":" + number;
    }

    // Asks the server to end, and ends it when it has not within a few seconds: Xvfb can miss a
    // SIGTERM that comes just before it waits for its clients, and then sleeps until its screen
    // saver's ten-minute timer.
    void stop() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            for (;;) {
                const pid_t ended = waitpid(pid, nullptr, WNOHANG);
                if (ended == pid || (ended < 0 && errno != EINTR))
                    break;
                if (ended == 0 && std::chrono::steady_clock::now() >= deadline) {
                    kill(pid, SIGKILL);
                    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
                    }
                    break;
                }
                usleep(10000);
            }
        }
        pid = -1;
    }

    std::string screen;
    pid_t pid = -1;
};

} // namespace Velmora::Testing
