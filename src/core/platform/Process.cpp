#include "platform/Process.h"

#include "platform/Conversions.h"
#include "platform/CurrentThread.h"
#include "platform/Exceptions.h"
#include "platform/TextConversion.h"
#include "platform/Thread.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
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

// The environment of a child: this process's, with PARENT_PROCESS_VARIABLE naming this process.
class ChildEnvironment {
public:
    ChildEnvironment() {
        const std::string prefix = std::string(PARENT_PROCESS_VARIABLE) + "=";
        own = prefix + std::to_string(getpid());
        for (char** entry = environ; entry && *entry; ++entry)
            if (std::strncmp(*entry, prefix.c_str(), prefix.size()) != 0)
                pointers.push_back(*entry);
        pointers.push_back(own.data());
        pointers.push_back(nullptr);
    }
    char* const* get() { return pointers.data(); }

private:
    std::string own;
    std::vector<char*> pointers;
};

int spawn(char* const* argv, char* const* envp, SpawnSettings& settings, pid_t& pid) {
    return posix_spawnp(&pid, argv[0], &settings.actions, &settings.attributes, argv, envp);
}

// A child inherits its scheduling from the thread that starts it, and must have its priority before
// its first instruction: set afterwards, a short child would run (or finish) at the caller's. So
// a caller at another priority has the child started by a helper thread at the child's. The
// kernel sends a child's parent-death signal when the thread that started it ends, so that helper
// also waits for the child and reaps it, and lives exactly as long as the child.
struct SpawnRequest {
    char* const* argv;
    char* const* envp;
    SpawnSettings* settings;
    pid_t pid = 0;
    int error = 0;
    int status = 0;
    int waitError = 0;
    std::mutex mutex;
    std::condition_variable changed;
    bool started = false;
    bool ended = false;
};

void spawnAndReapFromHelper(void* context) {
    auto* request = static_cast<SpawnRequest*>(context);
    pid_t pid = 0;
    int error = spawn(request->argv, request->envp, *request->settings, pid);
    {
        // Notified under the lock: the caller frees the request as soon as it sees it ended.
        std::lock_guard<std::mutex> lock(request->mutex);
        request->pid = pid;
        request->error = error;
        request->started = true;
        request->ended = error != 0;
        request->changed.notify_all();
        if (error != 0)
            return;
    }
    // Waited for without reaping, then reaped under the lock: while the caller sees the child
    // not ended, its id is still the child's, and the caller may signal it.
    siginfo_t info;
    int waitError = 0;
    while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0)
        if (errno != EINTR) {
            waitError = errno;
            break;
        }
    std::lock_guard<std::mutex> lock(request->mutex);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) {
            waitError = waitError != 0 ? waitError : errno;
            break;
        }
    request->status = status;
    request->waitError = waitError;
    request->ended = true;
    request->changed.notify_all();
}

// A child given its priority after it started may have ended already (a short xdelta3 run): there
// is nothing left to change then, and nothing to report.
void givePriority(pid_t pid, ThreadPriority priority) {
    const int refused = trySetThreadPriority(static_cast<uint32_t>(pid), priority);
    if (refused != 0 && refused != ESRCH)
        LOG_WARNING("Couldn't change thread priority of new process." + itos(refused));
}

// Runs the child from a helper thread at its priority and waits for it; an interruption of the
// caller kills the child's group, and the helper reaps it.
int runFromHelper(char* const* argv, char* const* envp, SpawnSettings& settings, ThreadPriority wanted,
                  ThreadPriority priority, int& status) {
    SpawnRequest request;
    request.argv = argv;
    request.envp = envp;
    request.settings = &settings;
    startThread(spawnAndReapFromHelper, &request, wanted);
    std::unique_lock<std::mutex> lock(request.mutex);
    request.changed.wait(lock, [&] { return request.started; });
    if (request.error != 0)
        return request.error;
    const pid_t pid = request.pid;
    // Where the helper could not have the priority, the child is given it now, if it can be: not
    // once the helper has reaped it, when its process number may already be another's.
    if (!request.ended)
        givePriority(pid, priority);
    try {
        for (;;) {
            lock.unlock();
            Thread::checkInterrupted();
            lock.lock();
            if (request.changed.wait_for(lock, std::chrono::milliseconds(WAIT_SLICE_MS),
                                         [&] { return request.ended; }))
                break;
        }
    } catch (ThreadInterruptedException&) {
        lock.lock();
        if (!request.ended && kill(-pid, SIGKILL) != 0 && kill(pid, SIGKILL) != 0 && errno != ESRCH)
            LOG_WARNING("Wasn't able to terminate process");
        request.changed.wait(lock, [&] { return request.ended; });
        throw;
    }
    if (request.waitError != 0)
        THROW_EXCEPTION(Exception("WaitForSingleObject failed", request.waitError));
    status = request.status;
    return 0;
}

uint32_t exitCodeOf(int status) {
    if (WIFEXITED(status))
        return static_cast<uint32_t>(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return static_cast<uint32_t>(128 + WTERMSIG(status));
    THROW_EXCEPTION(Exception("Failed to get exit status of process"));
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
    ChildEnvironment environment;
    int error = settings.prepare();
    pid_t pid = 0;
    const ThreadPriority wanted =
        priority == PRIORITY_LOW || priority == PRIORITY_HIGH ? priority : PRIORITY_NORMAL;
    if (error == 0 && getThreadPriority(getCurrentThreadID()) != wanted) {
        int status = 0;
        error = runFromHelper(argv.data(), environment.get(), settings, wanted, priority, status);
        if (error != 0)
            THROW_EXCEPTION(Exception("Couldn't run process", error));
        return exitCodeOf(status);
    }
    if (error == 0)
        error = spawn(argv.data(), environment.get(), settings, pid);
    if (error != 0)
        THROW_EXCEPTION(Exception("Couldn't run process", error));

    // Where the caller's priority could not be the child's, the child is given it now, if it can be.
    givePriority(pid, priority);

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
    return exitCodeOf(status);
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
