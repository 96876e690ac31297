#include "platform/Threads.h"

#include "platform/Conversions.h"
#include "platform/CurrentThread.h"
#include "platform/Exceptions.h"
#include "platform/ThreadSanitizer.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <mutex>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace Velmora {
namespace Platform {

namespace {

constexpr int HIGH_PRIORITY_NICE_STEP = 5;

std::atomic<Sleeper*> sleeper{nullptr};
std::atomic<int> injectedPriorityFailure{0};

// Normal priority is the niceness the process was started with, so that a user who starts the
// program with `nice` keeps that choice for every thread; high is a step above it.
int baseNice() {
    static const int base = [] {
        errno = 0;
        int value = getpriority(PRIO_PROCESS, static_cast<id_t>(getpid()));
        return (value == -1 && errno != 0) ? 0 : value;
    }();
    return base;
}
[[maybe_unused]] const int baseNiceAtStartUp = baseNice();

ThreadPriority normalised(ThreadPriority priority) {
    return (priority == PRIORITY_LOW || priority == PRIORITY_HIGH) ? priority : PRIORITY_NORMAL;
}

// Returns 0 or the errno of the refused change. Changes only what differs, so that asking a thread
// for the priority it already has never needs privilege.
int applyPriority(pid_t tid, ThreadPriority priority) {
    if (int failure = injectedPriorityFailure.load())
        return failure;
    int policy = sched_getscheduler(tid);
    if (policy < 0)
        return errno;
    sched_param param{};
    param.sched_priority = 0;
    if (priority == PRIORITY_LOW) {
        if (policy != SCHED_IDLE && sched_setscheduler(tid, SCHED_IDLE, &param) != 0)
            return errno;
        return 0;
    }
    if (policy != SCHED_OTHER && sched_setscheduler(tid, SCHED_OTHER, &param) != 0)
        return errno;
    int targetNice = priority == PRIORITY_HIGH ? baseNice() - HIGH_PRIORITY_NICE_STEP : baseNice();
    errno = 0;
    int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
    if (nice == -1 && errno != 0)
        return errno;
    if (nice != targetNice && setpriority(PRIO_PROCESS, static_cast<id_t>(tid), targetNice) != 0)
        return errno;
    return 0;
}

// A thread's end is seen by asking the kernel for its id, an ordering the thread checker cannot see:
// every thread marks its very end on the token of its id, and whoever finds the id gone takes that
// mark. Ids sharing a token only order more than needed.
char threadEndTokens[1024];

const void* threadEndToken(uint32_t threadId) {
    return &threadEndTokens[threadId % sizeof threadEndTokens];
}

// Runs after the thread's thread_local objects are destroyed, the last code of the thread.
void markThreadEnd(void*) {
    happensBefore(threadEndToken(getCurrentThreadID()));
}

pthread_key_t threadEndKey() {
    static const pthread_key_t key = [] {
        pthread_key_t made;
        pthread_key_create(&made, markThreadEnd);
        return made;
    }();
    return key;
}

bool threadExists(uint32_t threadId) {
    if (threadId == 0)
        return false;
    if (syscall(SYS_tgkill, getpid(), static_cast<pid_t>(threadId), 0) == 0)
        return true;
    happenedAfter(threadEndToken(threadId));
    return false;
}

struct StartBlock {
    ThreadRoutine routine;
    void* context;
    ThreadPriority priority;
    std::mutex mutex;
    std::condition_variable started;
    uint32_t threadId = 0;
    int error = 0; // of a creation made for the caller by the thread starter
    bool ready = false;
};

void* threadTrampoline(void* argument) {
    auto* block = static_cast<StartBlock*>(argument);
    ThreadRoutine routine = block->routine;
    void* context = block->context;
    uint32_t id = getCurrentThreadID();
    // Any value but null makes the key's destructor run when the thread ends.
    pthread_setspecific(threadEndKey(), block);
    setThreadPriority(id, block->priority);
    {
        // Notified under the lock: the creator frees the block as soon as it sees ready.
        std::lock_guard<std::mutex> lock(block->mutex);
        block->threadId = id;
        block->ready = true;
        block->started.notify_one();
    }
    routine(context);
    return nullptr;
}

// A new thread gets its scheduling policy from its attributes, never from its creator: a low
// (SCHED_IDLE) thread's children would otherwise start low, and without privilege no thread can
// leave SCHED_IDLE again. Where the system refuses the explicit policy (a creator that is itself
// idle, without privilege), the thread is made with the inherited one and its own priority change
// reports the refusal.
int createThread(StartBlock* block) {
    for (bool explicitPolicy : {true, false}) {
        pthread_attr_t attributes;
        int error = pthread_attr_init(&attributes);
        if (error != 0)
            return error;
        error = pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
        if (error == 0 && explicitPolicy) {
            sched_param param{};
            param.sched_priority = 0;
            error = pthread_attr_setinheritsched(&attributes, PTHREAD_EXPLICIT_SCHED);
            // The attributes take no SCHED_IDLE: a low thread lowers itself before its routine runs.
            if (error == 0)
                error = pthread_attr_setschedpolicy(&attributes, SCHED_OTHER);
            if (error == 0)
                error = pthread_attr_setschedparam(&attributes, &param);
        }
        pthread_t thread;
        if (error == 0)
            error = pthread_create(&thread, &attributes, threadTrampoline, block);
        pthread_attr_destroy(&attributes);
        if (error != EPERM || !explicitPolicy)
            return error;
    }
    return EPERM;
}

// True when a thread made by the caller can be given any priority the process may use: the caller
// is not idle and not niced below the process's normal priority.
bool callerCanMakeNormalThreads() {
    if (sched_getscheduler(0) == SCHED_IDLE)
        return false;
    errno = 0;
    int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(getCurrentThreadID()));
    return !(nice == -1 && errno != 0) && nice <= baseNice();
}

// The thread starter: a platform thread at the process's normal priority that makes threads for
// callers that could not make normal ones themselves. It is started by the first caller that can
// make normal threads and lives as long as the process.
class ThreadStarter {
public:
    // Queues the creation; false when this process has no starter.
    static bool delegate(StartBlock* block) {
        ThreadStarter* starter = current.load();
        if (!starter || starter->process != getpid())
            return false;
        {
            std::lock_guard<std::mutex> lock(starter->mutex);
            starter->queue.push_back(block);
        }
        starter->wake.notify_one();
        return true;
    }

    // Called by callers that can make normal threads: starts the starter once per process.
    static void ensureStarted() {
        ThreadStarter* starter = current.load();
        if (starter && starter->process == getpid())
            return;
        std::lock_guard<std::mutex> lock(startMutex());
        starter = current.load();
        if (starter && starter->process == getpid())
            return;
        // One made in the parent of a forked process has no thread here; it is left, not freed, as
        // its lock may have been held at the fork.
        auto* made = new ThreadStarter;
        pthread_attr_t attributes;
        pthread_t thread;
        bool ok = pthread_attr_init(&attributes) == 0;
        ok = ok && pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED) == 0;
        ok = ok && pthread_create(&thread, &attributes, &ThreadStarter::run, made) == 0;
        pthread_attr_destroy(&attributes);
        if (!ok) {
            delete made;
            return; // callers make their threads themselves
        }
        current.store(made);
    }

private:
    static void* run(void* self) {
        auto* starter = static_cast<ThreadStarter*>(self);
        pthread_setname_np(pthread_self(), "thread starter");
        applyPriority(static_cast<pid_t>(getCurrentThreadID()), PRIORITY_NORMAL);
        for (;;) {
            StartBlock* block;
            {
                std::unique_lock<std::mutex> lock(starter->mutex);
                starter->wake.wait(lock, [&] { return !starter->queue.empty(); });
                block = starter->queue.front();
                starter->queue.pop_front();
            }
            if (int error = createThread(block)) {
                std::lock_guard<std::mutex> lock(block->mutex);
                block->error = error;
                block->ready = true;
                block->started.notify_one();
            }
        }
        return nullptr;
    }

    static std::mutex& startMutex() {
        static std::mutex* mutex = new std::mutex;
        return *mutex;
    }

    static inline std::atomic<ThreadStarter*> current{nullptr};
    const pid_t process = getpid();
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<StartBlock*> queue;
};

} // namespace

uint32_t startThread(ThreadRoutine routine, void* context, ThreadPriority priority) {
    StartBlock block{routine, context, normalised(priority), {}, {}, 0, 0, false};
    int error = 0;
    if (callerCanMakeNormalThreads()) {
        ThreadStarter::ensureStarted();
        error = createThread(&block);
    } else if (!ThreadStarter::delegate(&block)) {
        error = createThread(&block);
    }
    if (error != 0)
        THROW_EXCEPTION(Exception("Start thread failed!", error));
    std::unique_lock<std::mutex> lock(block.mutex);
    block.started.wait(lock, [&] { return block.ready; });
    if (block.error != 0)
        THROW_EXCEPTION(Exception("Start thread failed!", block.error));
    return block.threadId;
}

int trySetThreadPriority(uint32_t threadId, ThreadPriority priority) {
    return applyPriority(static_cast<pid_t>(threadId), normalised(priority));
}

bool setThreadPriority(uint32_t threadId, ThreadPriority priority) {
    int error = trySetThreadPriority(threadId, priority);
    if (error == 0)
        return true;
    LOG_WARNING("Can't set thread priority");
    LOG_DEBUG(3, "Priority " + itos(priority) + " for thread " + uitos(threadId) + " refused, error " +
                     itos(error));
    return false;
}

void setThreadPriorityById(uint32_t threadId, ThreadPriority priority) {
    if (!threadExists(threadId))
        return;
    setThreadPriority(threadId, priority);
}

ThreadPriority getThreadPriority(uint32_t threadId) {
    pid_t tid = static_cast<pid_t>(threadId);
    int policy = sched_getscheduler(tid);
    if (policy == SCHED_IDLE)
        return PRIORITY_LOW;
    errno = 0;
    int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
    if (policy >= 0 && !(nice == -1 && errno != 0) && nice < baseNice())
        return PRIORITY_HIGH;
    return PRIORITY_NORMAL;
}

bool isThreadRunning(uint32_t threadId) {
    if (threadExists(threadId))
        return true;
    LOG_DEBUG(5, "Couldn't open thread - assuming dead");
    return false;
}

void terminateThread(uint32_t threadId) {
    if (!threadExists(threadId)) {
        LOG_DEBUG(4, "Couldn't open thread for termination - assuming finished alread");
        return;
    }
    // Killing one thread of a process would leave its locks and data half-changed, so it is left
    // to run; the clean shutdown switches locking off and the process ends soon after.
    LOG_WARNING("Couldn't terminate thread " + uitos(threadId) +
                " - it cannot be stopped safely and is abandoned");
}

void sleepMs(uint32_t ms) {
    if (Sleeper* replacement = sleeper.load()) {
        replacement->sleepMs(ms);
        return;
    }
    timespec remaining{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
}

void yield() {
    sched_yield();
}

int getLastError() {
    return errno;
}

void setSleeper(Sleeper* replacement) {
    sleeper.store(replacement);
}

void setPriorityChangeFailure(int errorCode) {
    injectedPriorityFailure.store(errorCode);
}

} // namespace Platform
} // namespace Velmora
