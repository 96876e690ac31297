#include "runtime/ThreadPool.h"

#include "platform/Exceptions.h"
#include "platform/Logging.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace Velmora {

// Never destroyed: pooled threads may still look at it while the process ends.
Mutex& threadPoolMutex = *new Mutex;

ThreadPoolThread::ThreadPoolThread(ThreadPool* pool, uint32_t idlePollMs)
    : pool(pool), idlePollMs(idlePollMs), wakeFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

ThreadPoolThread::~ThreadPoolThread() {
    if (wakeFd >= 0)
        ::close(wakeFd);
}

void ThreadPoolThread::setWork(Thread::Function newFunction, void* newArgument, ThreadPriority newPriority) {
    FunctionMutexLock lock(threadPoolMutex);
    if (function)
        THROW_EXCEPTION(Exception("Work already set into object!"));
    argument = newArgument;
    priority = newPriority;
    function = newFunction; // last, so that the thread never sees a function without its argument
    wake();
}

void ThreadPoolThread::wake() {
    if (wakeFd < 0)
        return;
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(wakeFd, &one, sizeof(one));
}

bool ThreadPoolThread::isRunning() const {
    FunctionMutexLock lock(threadPoolMutex);
    return running.load();
}

void ThreadPoolThread::waitForWork() {
    if (wakeFd >= 0) {
        pollfd entry{wakeFd, POLLIN, 0};
        try {
            // The counter is emptied after the wake-up and before the next look at the function,
            // so a hand-over made after that look leaves it readable for the next wait.
            if (Thread::poll(&entry, 1, -1) > 0) {
                uint64_t count = 0;
                [[maybe_unused]] const ssize_t read = ::read(wakeFd, &count, sizeof(count));
            }
            return;
        } catch (ThreadInterruptedException&) {
            // Waiting is no interruption point: the shutdown is seen at the next look, and any
            // other interruption stays flagged for the job it was meant for, which the thread
            // polls for until it comes.
            if (Thread::isShuttingDown())
                return;
        }
    }
    Platform::sleepMs(idlePollMs);
}

ThreadPoolThread::LoopEnd ThreadPoolThread::run() {
    for (;;) {
        try {
            for (;;) {
                if (Thread::isShuttingDown())
                    return LoopEnd::SHUTDOWN;
                Thread::Function job;
                void* jobArgument;
                ThreadPriority jobPriority;
                {
                    FunctionMutexLock lock(threadPoolMutex);
                    if (!running)
                        return LoopEnd::RETIRED;
                    job = function;
                    jobArgument = argument;
                    jobPriority = priority;
                }
                if (!job) {
                    waitForWork();
                    continue;
                }
                if (!runOneJob(job, jobArgument, jobPriority))
                    return LoopEnd::RETIRED;
            }
        } catch (ThreadInterruptedException&) {
            LOG_WARNING("Caught unexpected interrupt in thread pool thread");
            Thread::clearInterrupted(Thread::getCurrentThreadID());
        }
    }
}

bool ThreadPoolThread::runOneJob(Thread::Function job, void* jobArgument, ThreadPriority jobPriority) {
    const uint32_t ownId = Thread::getCurrentThreadID();
    const bool priorityChanged = jobPriority != PRIORITY_NORMAL;
    if (priorityChanged)
        Platform::setThreadPriorityById(ownId, jobPriority);

    try {
        job(jobArgument);
    } catch (ThreadInterruptedException&) {
        LOG_DEBUG(5, "Caught thread interrupt in thread pool thread work");
    } catch (...) {
        // The failure ends this thread (or the process) in the thread's wrapper. The pool forgets
        // the thread now, so that it does not count a dead thread as checked out for ever.
        pool->forget(this);
        throw;
    }

    argument = nullptr;
    {
        FunctionMutexLock lock(threadPoolMutex);
        function = nullptr;
    }
    // An interruption meant for the finished job must not reach the next one.
    Thread::clearInterrupted(ownId);

    if (jobPriority == PRIORITY_LOW) {
        // Without privilege a lowered thread cannot return to normal priority, so it is not
        // reused at the wrong one: it leaves the pool and ends.
        pool->retire(this);
        return false;
    }
    pool->checkin(this);
    if (!isRunning())
        return false;
    if (priorityChanged)
        Platform::setThreadPriorityById(ownId, PRIORITY_NORMAL);
    return true;
}

ThreadPool::ThreadPool(PoolLimits limits, uint32_t threadPollMs)
    : Pool<ThreadPoolThread>(limits), threadPollMs(threadPollMs) {}

ThreadPoolThread* ThreadPool::createItem() {
    auto* thread = new ThreadPoolThread(this, threadPollMs);
    try {
        thread->threadId = Thread::startThread(&ThreadPool::threadProc, thread, PRIORITY_NORMAL, "");
    } catch (...) {
        delete thread;
        throw;
    }
    return thread;
}

void ThreadPool::threadProc(void* argument) {
    auto* thread = static_cast<ThreadPoolThread*>(argument);
    ThreadPoolThread::LoopEnd end;
    try {
        end = thread->run();
    } catch (...) {
        delete thread; // already forgotten by the pool
        throw;
    }
    if (end == ThreadPoolThread::LoopEnd::RETIRED) {
        delete thread;
        return;
    }
    // Ended by the shutdown: while the pool still counts the thread as an item it stays allocated
    // and the pool frees it when it lets the item go; once the pool has let it go it is freed here.
    ThreadPool* pool = thread->pool;
    FunctionMutexLock lock(pool->mutex);
    if (pool->items.entries.count(thread))
        thread->ended = true;
    else
        delete thread;
}

void ThreadPool::destroyItem(ThreadPoolThread* thread) {
    if (thread->ended) {
        delete thread;
        return;
    }
    // Both under the thread's lock: it leaves (and frees itself) only after reading the flag
    // there, so the wake-up cannot reach a thread that has gone.
    FunctionMutexLock lock(threadPoolMutex);
    thread->running = false;
    thread->wake();
}

void ThreadPool::retire(ThreadPoolThread* thread) {
    _removeItem(thread, true);
}

void ThreadPool::forget(ThreadPoolThread* thread) {
    FunctionMutexLock lock(mutex);
    items.erase(thread);
}

} // namespace Velmora
