#pragma once
// The central server's stand-in that run.sh starts outlives the runs that use it: the guard ends
// it by its PID when the test is done, and removes the certificate it published for other users.

#include "support/Eventually.h"
#include "support/TempDir.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <sys/types.h>
#include <system_error>
#include <utility>

namespace Velmora::Testing {

struct StandInGuard {
    StandInGuard(std::filesystem::path pidFile, std::filesystem::path published)
        : pidFile(std::move(pidFile)), published(std::move(published)) {}
    ~StandInGuard() {
        std::error_code ignored;
        std::filesystem::remove_all(published, ignored);
        if (!std::filesystem::exists(pidFile))
            return;
        const pid_t pid = static_cast<pid_t>(std::atoi(TempDir::read(pidFile).c_str()));
        if (pid <= 1)
            return;
        ::kill(pid, SIGTERM);
        if (!eventually([&] { return ::kill(pid, 0) != 0; }, std::chrono::milliseconds(20000)))
            ::kill(pid, SIGKILL);
    }
    StandInGuard(const StandInGuard&) = delete;
    StandInGuard& operator=(const StandInGuard&) = delete;
    std::filesystem::path pidFile, published;
};

} // namespace Velmora::Testing
