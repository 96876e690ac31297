#include "platform/Thread.h"

#include "platform/Conversions.h"
#include "platform/CurrentThread.h"
#include "platform/DirectoryWatcher.h"
#include "platform/Exceptions.h"
#include "platform/Mutex.h"
#include "platform/Timer.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <vector>

namespace Velmora {

// One registered thread. The thread itself holds it too (currentControl), so that its own
// interruption points and log lines never need the registry lock, and so that a thread the clean
// shutdown gave up on can still tell that it must stop.
struct ThreadInfo {
    enum State { RUNNING, ENDED, ABANDONED };

    explicit ThreadInfo(std::string threadName) : name(std::move(threadName)) {}
    ~ThreadInfo() {
        if (const int fd = wakeFd.load(); fd >= 0)
            ::close(fd);
    }
    ThreadInfo(const ThreadInfo&) = delete;
    ThreadInfo& operator=(const ThreadInfo&) = delete;

    // Sets the flag first and then wakes a waiting thread: a waiter that empties the descriptor
    // and then reads the flag cannot miss an interruption.
    void setInterrupted() {
        interrupted.store(true);
        if (const int fd = wakeFd.load(); fd >= 0) {
            const uint64_t one = 1;
            [[maybe_unused]] const ssize_t written = ::write(fd, &one, sizeof(one));
        }
    }
    void clearInterruptedFlag() {
        interrupted.store(false);
        drainWake();
    }
    void drainWake() {
        if (const int fd = wakeFd.load(); fd >= 0) {
            uint64_t count = 0;
            [[maybe_unused]] const ssize_t read = ::read(fd, &count, sizeof(count));
        }
    }
    // The thread's own wake-up descriptor, made on its first wait (only the thread itself calls
    // this); -1 when none could be made.
    int wakeDescriptor() {
        int fd = wakeFd.load();
        if (fd < 0) {
            fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
            if (fd < 0)
                return -1;
            wakeFd.store(fd);
        }
        return fd;
    }

    const std::string name;
    std::atomic<bool> interrupted{false};
    // Readable while an interruption is waiting to be noticed; written by setInterrupted.
    std::atomic<int> wakeFd{-1};
    // Leaves RUNNING once: to ENDED when the thread's function is over, or to ABANDONED when the
    // clean shutdown gives up on it. Whoever moves it first removes the registry entry.
    std::atomic<int> state{RUNNING};
};

namespace {

struct ThreadStartRecord {
    std::function<void()> body;
    std::string name;
};

using ThreadRegistry = std::map<uint32_t, std::shared_ptr<ThreadInfo>>;

// Neither is ever destroyed: detached threads may still use them while static objects are torn
// down. Both are made during static initialisation, before any thread can start.
Mutex& threadRegistryMutex() {
    static Mutex* mutex = new Mutex;
    return *mutex;
}
ThreadRegistry& threadRegistry() {
    static ThreadRegistry* registry = new ThreadRegistry;
    return *registry;
}
[[maybe_unused]] Mutex& threadRegistryMutexAtStartUp = threadRegistryMutex();
[[maybe_unused]] ThreadRegistry& threadRegistryAtStartUp = threadRegistry();

std::atomic<bool> shuttingDown{false};
std::atomic<bool> shutdownFinished{false};

thread_local std::shared_ptr<ThreadInfo> currentControl;

// The system keeps 15 bytes of a name; cut at a character boundary.
void setSystemThreadName(const std::string& name) {
    std::string shortName = name;
    if (shortName.size() > Thread::SYSTEM_NAME_LENGTH) {
        size_t cut = Thread::SYSTEM_NAME_LENGTH;
        while (cut > 0 && (static_cast<unsigned char>(shortName[cut]) & 0xC0) == 0x80)
            --cut;
        shortName.resize(cut);
    }
    pthread_setname_np(pthread_self(), shortName.c_str());
}

} // namespace

uint32_t Thread::startThread(Function function, void* argument, ThreadPriority priority, std::string name) {
    return startThread([function, argument] { function(argument); }, priority, std::move(name));
}

uint32_t Thread::startThread(std::function<void()> body, ThreadPriority priority, std::string name) {
    if (shuttingDown.load()) {
        LOG_WARNING("A thread was attempted to be started even though cleanShutDown has been called");
        THROW_EXCEPTION(ThreadInterruptedException());
    }
    auto record = std::make_unique<ThreadStartRecord>(ThreadStartRecord{std::move(body), std::move(name)});
    uint32_t id = Platform::startThread(&Thread::threadEntry, record.get(), priority);
    record.release(); // the new thread owns and frees it
    return id;
}

void Thread::threadEntry(void* recordPointer) {
    std::unique_ptr<ThreadStartRecord> record(static_cast<ThreadStartRecord*>(recordPointer));
    uint32_t id = Platform::getCurrentThreadID();
    auto control = std::make_shared<ThreadInfo>(record->name);
    std::function<void()> body = std::move(record->body);
    setSystemThreadName(record->name);
    record.reset();
    currentControl = control;
    registerThread(id, control);
    // Started just before the clean shutdown began, it missed the interruption of all threads.
    if (shuttingDown.load())
        control->interrupted.store(true);

    try {
        try {
            body();
        } catch (ThreadInterruptedException&) {
            LOG_DEBUG(3, "Thread cleanly interrupted");
        } catch (NetworkException& e) {
            LOG_WARNING_EX("Caught network exception in thread: " + e.getMessage(), e);
        } catch (...) {
            finishThread(id, *control);
            throw;
        }
        finishThread(id, *control);
    } catch (ExceptionWithLine& e) {
        terminalErrorF("Thread threw unhandled CV exception: " + e.getMessage(), __FILE__, __LINE__, &e);
    } catch (std::exception& e) {
        terminalErrorF(std::string("Thread threw unhandled STD exception: ") + e.what(), __FILE__, __LINE__);
    }
    // Anything else leaves the thread to the process's crash handling.
}

void Thread::registerThread(uint32_t threadId, const std::shared_ptr<ThreadInfo>& control) {
    FunctionMutexLock lock(threadRegistryMutex());
    // After the clean shutdown nothing may change the registry any more (locking may be off); a
    // late thread runs unregistered and is stopped at its first interruption point.
    if (shutdownFinished.load())
        return;
    threadRegistry()[threadId] = control; // replaces a stale entry of a reused id
}

void Thread::finishThread(uint32_t threadId, ThreadInfo& control) {
    int expected = ThreadInfo::RUNNING;
    if (control.state.compare_exchange_strong(expected, ThreadInfo::ENDED))
        unregisterThread(threadId, &control);
}

void Thread::unregisterThread(uint32_t threadId, const ThreadInfo* control) {
    FunctionMutexLock lock(threadRegistryMutex());
    auto& threads = threadRegistry();
    auto found = threads.find(threadId);
    if (found != threads.end() && found->second.get() == control)
        threads.erase(found);
}

// A thread cannot be killed safely: its entry goes, and a thread still running its function is
// marked abandoned, so that it leaves the registry alone when it ends.
void Thread::killThread(uint32_t threadId) {
    if (threadId == Platform::getCurrentThreadID())
        return;
    FunctionMutexLock lock(threadRegistryMutex());
    auto& threads = threadRegistry();
    auto found = threads.find(threadId);
    if (found == threads.end())
        return;
    int expected = ThreadInfo::RUNNING;
    found->second->state.compare_exchange_strong(expected, ThreadInfo::ABANDONED);
    threads.erase(found);
}

void Thread::interrupt(uint32_t threadId) {
    if (threadId == Platform::getCurrentThreadID())
        return;
    bool found = false;
    {
        FunctionMutexLock lock(threadRegistryMutex());
        auto entry = threadRegistry().find(threadId);
        if (entry != threadRegistry().end()) {
            entry->second->setInterrupted();
            found = true;
        }
    }
    if (!found)
        LOG_WARNING("Couldn't find thread");
}

void Thread::interruptCurrent() {
    if (ThreadInfo* control = currentControl.get())
        control->setInterrupted();
}

void Thread::clearInterrupted(uint32_t threadId) {
    bool found = false;
    {
        FunctionMutexLock lock(threadRegistryMutex());
        auto entry = threadRegistry().find(threadId);
        if (entry != threadRegistry().end()) {
            entry->second->clearInterruptedFlag();
            found = true;
        }
    }
    if (!found)
        LOG_WARNING("Couldn't find thread");
}

bool Thread::isInterrupted(uint32_t threadId) {
    FunctionMutexLock lock(threadRegistryMutex());
    auto entry = threadRegistry().find(threadId);
    return entry != threadRegistry().end() && entry->second->interrupted.load();
}

bool Thread::isRegistered(uint32_t threadId) {
    FunctionMutexLock lock(threadRegistryMutex());
    return threadRegistry().count(threadId) != 0;
}

std::vector<uint32_t> Thread::getRegisteredThreadIDs() {
    FunctionMutexLock lock(threadRegistryMutex());
    std::vector<uint32_t> ids;
    for (const auto& entry : threadRegistry())
        ids.push_back(entry.first);
    return ids;
}

void Thread::checkInterrupted() {
    ThreadInfo* control = currentControl.get();
    if (control && control->interrupted.load())
        THROW_EXCEPTION(ThreadInterruptedException());
}

int Thread::poll(pollfd* entries, nfds_t count, int timeoutMs) {
    checkInterrupted();
    ThreadInfo* control = currentControl.get();
    if (!control)
        return ::poll(entries, count, timeoutMs);
    const int wake = control->wakeDescriptor();
    if (wake < 0) {
        const int slice = timeoutMs < 0 ? POLL_SLICE_MS : std::min(timeoutMs, POLL_SLICE_MS);
        const int ready = ::poll(entries, count, slice);
        checkInterrupted();
        if (ready == 0 && (timeoutMs < 0 || slice < timeoutMs)) {
            errno = EINTR; // the slice ended, not the time: the caller waits on
            return -1;
        }
        return ready;
    }
    std::vector<pollfd> all(entries, entries + count);
    all.push_back(pollfd{wake, POLLIN, 0});
    // A stale wake-up (an interruption that was cleared again) is emptied before the flag is
    // read, so that one arriving now stays readable.
    control->drainWake();
    checkInterrupted();
    const int ready = ::poll(all.data(), all.size(), timeoutMs);
    if (ready < 0)
        return ready;
    checkInterrupted();
    for (nfds_t i = 0; i < count; ++i)
        entries[i].revents = all[i].revents;
    if (all.back().revents == 0)
        return ready;
    if (ready > 1)
        return ready - 1;
    errno = EINTR;
    return -1;
}

void Thread::sleep(uint32_t ms) {
    if (ms <= SLEEP_SLICE_MS) {
        Platform::sleepMs(ms);
        checkInterrupted();
        return;
    }
    Timer timer(ms);
    for (;;) {
        Platform::sleepMs(SLEEP_SLICE_MS);
        checkInterrupted();
        uint64_t remaining = timer.getRemainingMs();
        if (remaining == 0)
            return;
        if (remaining < SLEEP_SLICE_MS) {
            Platform::sleepMs(static_cast<uint32_t>(remaining));
            checkInterrupted();
            return;
        }
    }
}

void Thread::join(uint32_t threadId) {
    if (threadId == Platform::getCurrentThreadID())
        return;
    while (isRunning(threadId))
        sleep(1);
}

bool Thread::isRunning(uint32_t threadId) {
    return Platform::isThreadRunning(threadId);
}

void Thread::yield() {
    Platform::yield();
}

uint32_t Thread::getCurrentThreadID() {
    return Platform::getCurrentThreadID();
}

std::string Thread::getCurrentThreadName() {
    ThreadInfo* control = currentControl.get();
    return control ? control->name : std::string();
}

bool Thread::isShuttingDown() {
    return shuttingDown.load();
}

bool Thread::isCleanShutdownFinished() {
    return shutdownFinished.load();
}

void Thread::prepareCleanShutDown() {
    uint32_t self = Platform::getCurrentThreadID();
    FunctionMutexLock lock(threadRegistryMutex());
    Platform::stopDirectoryWatcher();
    for (const auto& entry : threadRegistry())
        if (entry.first != self)
            interrupt(entry.first);
}

bool Thread::cleanShutdown(uint32_t budgetMs) {
    bool expected = false;
    if (!shuttingDown.compare_exchange_strong(expected, true))
        return false;
    prepareCleanShutDown();

    uint32_t self = Platform::getCurrentThreadID();
    Timer budget(budgetMs);
    while (!budget.isDone()) {
        {
            FunctionMutexLock lock(threadRegistryMutex());
            const auto& threads = threadRegistry();
            bool onlySelfLeft = threads.empty() || (threads.size() == 1 && threads.begin()->first == self);
            if (Platform::isDirectoryWatcherFinished() && onlySelfLeft)
                break;
        }
        Platform::sleepMs(5);
    }

    bool watcherLeft = !Platform::isDirectoryWatcherFinished();
    std::vector<uint32_t> abandoned;
    {
        FunctionMutexLock lock(threadRegistryMutex());
        for (const auto& entry : threadRegistry())
            if (entry.first != self)
                abandoned.push_back(entry.first);
        for (uint32_t id : abandoned)
            killThread(id);
    }
    // An abandoned thread may hold any lock, the log's included, so locking goes off before the
    // warnings below are written.
    if (watcherLeft || !abandoned.empty())
        Platform::setMutexesDisabled(true);
    if (watcherLeft) {
        LOG_WARNING("Having to kill the platform worker threads");
        Platform::killDirectoryWatcher();
    }
    for (uint32_t id : abandoned) {
        LOG_WARNING("Had to kill thread " + uitos(id));
        Platform::terminateThread(id);
    }
    shutdownFinished.store(true);
    return watcherLeft || !abandoned.empty();
}

} // namespace Velmora
