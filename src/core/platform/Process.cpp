#include "platform/Process.h"

#include "platform/CurrentThread.h"
#include "platform/TextConversion.h"
#include "runtime/Conversions.h"
#include "runtime/Exceptions.h"
#include "runtime/Thread.h"

#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace Velmora {
namespace Platform {

namespace {

constexpr int WAIT_SLICE_MS = 20;

// A descriptor that becomes readable when the child ends; -1 where the kernel offers none.
int openProcessDescriptor(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

// Waits up to one slice for the child to end; true with its status when it has ended.
bool waitSlice(pid_t pid, int processDescriptor, int& status) {
    if (processDescriptor >= 0) {
        pollfd ready{processDescriptor, POLLIN, 0};
        int polled = poll(&ready, 1, WAIT_SLICE_MS);
        if (polled < 0 && errno != EINTR)
            THROW_EXCEPTION(Exception("WaitForSingleObject failed", errno));
    }
    for (int step = 0;; ++step) {
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid)
            return true;
        if (done < 0 && errno != EINTR)
            THROW_EXCEPTION(Exception("WaitForSingleObject failed", errno));
        if (processDescriptor >= 0 || step >= WAIT_SLICE_MS)
            return false;
        timespec millisecond{0, 1000000L};
        nanosleep(&millisecond, nullptr);
    }
}

// Kills the child's whole process group and reaps the child.
void killAndReap(pid_t pid) {
    if (kill(-pid, SIGKILL) != 0 && kill(pid, SIGKILL) != 0 && errno != ESRCH)
        LOG_WARNING("Wasn't able to terminate process");
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

struct SpawnSettings {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;

    SpawnSettings() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    ~SpawnSettings() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    SpawnSettings(const SpawnSettings&) = delete;
    SpawnSettings& operator=(const SpawnSettings&) = delete;

    // 0 or the error of the set-up.
    int prepare() {
        int error = posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        if (error == 0)
            error = posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
        sigset_t none, defaults;
        sigemptyset(&none);
        // This process ignores SIGPIPE; a child must not inherit that.
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        sigaddset(&defaults, SIGCHLD);
        if (error == 0)
            error = posix_spawnattr_setsigmask(&attributes, &none);
        if (error == 0)
            error = posix_spawnattr_setsigdefault(&attributes, &defaults);
        if (error == 0)
            error = posix_spawnattr_setpgroup(&attributes, 0);
        if (error == 0)
            error = posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                                              POSIX_SPAWN_SETPGROUP);
        return error;
    }
};

// A child inherits its scheduling from the thread that starts it, and must have its priority before
// its first instruction: set afterwards, a short child would run (or finish) at the caller's. So
// a caller at another priority has the child started by a helper thread at the child's.
struct SpawnRequest {
    char* const* argv;
    SpawnSettings* settings;
    pid_t pid = 0;
    int error = 0;
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
};

int spawn(char* const* argv, SpawnSettings& settings, pid_t& pid) {
    return posix_spawnp(&pid, argv[0], &settings.actions, &settings.attributes, argv, environ);
}

void spawnFromHelper(void* context) {
    auto* request = static_cast<SpawnRequest*>(context);
    int error = spawn(request->argv, *request->settings, request->pid);
    // Notified under the lock: the caller frees the request as soon as it sees done.
    std::lock_guard<std::mutex> lock(request->mutex);
    request->error = error;
    request->done = true;
    request->finished.notify_one();
}

int spawnAtPriority(char* const* argv, SpawnSettings& settings, ThreadPriority priority, pid_t& pid) {
    if (getThreadPriority(getCurrentThreadID()) == priority)
        return spawn(argv, settings, pid);
    SpawnRequest request;
    request.argv = argv;
    request.settings = &settings;
    startThread(spawnFromHelper, &request, priority);
    std::unique_lock<std::mutex> lock(request.mutex);
    request.finished.wait(lock, [&] { return request.done; });
    pid = request.pid;
    return request.error;
}

} // namespace

uint32_t runProcess(const std::vector<std::wstring>& arguments, ThreadPriority priority) {
    if (arguments.empty() || arguments.front().empty())
        THROW_EXCEPTION(Exception("Couldn't run process", ENOENT));
    std::vector<std::string> native;
    native.reserve(arguments.size());
    for (const std::wstring& argument : arguments) {
        if (argument.find(L'\0') != std::wstring::npos)
            THROW_EXCEPTION(Exception("Couldn't run process", EINVAL));
        try {
            native.push_back(toUTF8(argument));
        } catch (ExceptionWithLine&) {
            THROW_EXCEPTION(Exception("Couldn't run process", EILSEQ));
        }
    }
    std::vector<char*> argv;
    for (std::string& argument : native)
        argv.push_back(argument.data());
    argv.push_back(nullptr);

    SpawnSettings settings;
    int error = settings.prepare();
    pid_t pid = 0;
    const ThreadPriority wanted =
        priority == PRIORITY_LOW || priority == PRIORITY_HIGH ? priority : PRIORITY_NORMAL;
    if (error == 0)
        error = spawnAtPriority(argv.data(), settings, wanted, pid);
    if (error != 0)
        THROW_EXCEPTION(Exception("Couldn't run process", error));

    // Where the helper could not have the priority, the child is given it now, if it can be.
    if (int refused = trySetThreadPriority(static_cast<uint32_t>(pid), priority))
        LOG_WARNING("Couldn't change thread priority of new process." + itos(refused));

    int processDescriptor = openProcessDescriptor(pid);
    int status = 0;
    try {
        for (;;) {
            Thread::checkInterrupted();
            if (waitSlice(pid, processDescriptor, status))
                break;
        }
    } catch (ThreadInterruptedException&) {
        killAndReap(pid);
        if (processDescriptor >= 0)
            close(processDescriptor);
        throw;
    } catch (...) {
        // A failed wait: the child may no longer be ours to signal (its id may be reused).
        if (processDescriptor >= 0)
            close(processDescriptor);
        throw;
    }
    if (processDescriptor >= 0)
        close(processDescriptor);
    if (WIFEXITED(status))
        return static_cast<uint32_t>(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return static_cast<uint32_t>(128 + WTERMSIG(status));
    THROW_EXCEPTION(Exception("Failed to get exit status of process"));
}

uint32_t runProcess(const std::wstring& commandLine, ThreadPriority priority) {
    return runProcess(splitCommandLine(commandLine), priority);
}

std::vector<std::wstring> splitCommandLine(const std::wstring& commandLine) {
    std::vector<std::wstring> arguments;
    std::wstring current;
    bool quoted = false;
    size_t backslashes = 0;
    auto flush = [&] {
        current.append(backslashes, L'\\');
        backslashes = 0;
    };
    for (wchar_t c : commandLine) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"') {
            current.append(backslashes / 2, L'\\');
            bool literal = backslashes % 2 == 1;
            backslashes = 0;
            if (literal)
                current += L'"';
            else
                quoted = !quoted;
            continue;
        }
        flush();
        if (!quoted && (c == L' ' || c == L'\t')) {
            if (!current.empty())
                arguments.push_back(current);
            current.clear();
            continue;
        }
        current += c;
    }
    flush();
    if (!current.empty())
        arguments.push_back(current);
    return arguments;
}

std::wstring quoteCommandLineArgument(const std::wstring& argument) {
    std::wstring quoted = L"\"";
    size_t backslashes = 0;
    for (wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"') {
            quoted.append(backslashes * 2 + 1, L'\\');
            quoted += L'"';
        } else {
            quoted.append(backslashes, L'\\');
            quoted += c;
        }
        backslashes = 0;
    }
    // Backslashes before the closing quote are doubled, so that the quote still closes.
    quoted.append(backslashes * 2, L'\\');
    quoted += L'"';
    return quoted;
}

} // namespace Platform
} // namespace Velmora
