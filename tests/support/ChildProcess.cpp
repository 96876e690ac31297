/*
 * Runs a function in a forked copy of the process and turns the way it ended into one number, with
 * helpers that prepare a folder for an unprivileged child or bar such a child from starting
 * threads. A folder has to be handed over before the fork, while the caller is still root.
 */
#include "support/ChildProcess.h"

#include <cstdio>
#include "platform/Exceptions.h"
#include <grp.h>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace Velmora::Testing {

int runInChild(const std::function<int()>& body, bool dropPrivileges) {
    // Text still buffered at the fork would exist in both processes and be printed twice.
    std::fflush(nullptr);
    pid_t child = fork();
    if (child < 0)
        throw std::runtime_error("fork failed");
    if (child == 0) {
        if (dropPrivileges && geteuid() == 0) {
            // Groups go first: once the user ID is dropped, the right to change them is gone.
            if (setgroups(0, nullptr) != 0 ||
                setresgid(UNPRIVILEGED_GID, UNPRIVILEGED_GID, UNPRIVILEGED_GID) != 0 ||
                setresuid(UNPRIVILEGED_UID, UNPRIVILEGED_UID, UNPRIVILEGED_UID) != 0)
                _exit(125);
        }
        // Stays the exit code when the body throws.
        int code = 126;
        try {
            code = body();
        } catch (ExceptionWithLine& error) {
            std::fprintf(stderr, "child process: uncaught exception: %s\n", error.what());
        } catch (const std::exception& error) {
            // The parent sees only the code: the reason goes to the test's output.
            std::fprintf(stderr, "child process: uncaught exception: %s\n", error.what());
        } catch (...) {
            std::fprintf(stderr, "child process: uncaught exception\n");
        }
        std::fflush(nullptr);
        // _exit skips the exit handlers and static destructors inherited from the parent, and
        // flushes no streams, hence the fflush before it.
        _exit(code);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
    }
    // A crash by SIGSEGV (11) gives 139. A normal exit keeps only the low 8 bits, so a body
    // returning 256 would read as 0.
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}

void giveToUnprivilegedUser(const std::filesystem::path& folder) {
    if (geteuid() != 0)
        return;
    // lchown changes a symbolic link itself, so a link out of the folder leaves its target's owner
    // alone.
    if (lchown(folder.c_str(), UNPRIVILEGED_UID, UNPRIVILEGED_GID) != 0)
        throw std::runtime_error("lchown failed");
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
        if (lchown(entry.path().c_str(), UNPRIVILEGED_UID, UNPRIVILEGED_GID) != 0)
            throw std::runtime_error("lchown failed");
}

int forbidNewThreads() {
    const rlimit none{0, 0};
    if (setrlimit(RLIMIT_NPROC, &none) != 0)
        return 90;
    // The kernel does not hold root to this limit, so a real thread is tried; std::thread throws
    // system_error when it cannot start.
    try {
        std::thread probe([] {});
        probe.join();
        return 91;
    } catch (const std::system_error&) {
    }
    return 0;
}

} // namespace Velmora::Testing
