#pragma once
// The thread pool keeps worker threads alive between jobs, so that the many short runs of
// background work do not each create a thread. A user checks a thread out, hands it a function
// with setWork and never checks it in: the thread does that itself when the function returns.
//
// Each pooled thread is a registered thread: shutdown interrupts it, and it leaves its loop at its
// next look. An idle thread sleeps on a descriptor of its own, which a hand-over and the pool's
// word to end make readable and which shutdown's interruption also ends, so that a pool of idle
// threads costs nothing until it is used; only while that cannot be had (no descriptor, or an
// interruption waiting for its job) does it look again every poll interval. A thread that ran a
// job at lowered priority is retired after the job rather than reused: an unprivileged thread on
// Linux cannot raise its priority again.

#include "platform/Mutex.h"
#include "platform/Thread.h"
#include "platform/Threads.h"
#include "runtime/Pool.h"

#include <atomic>
#include <cstdint>

namespace Velmora {

class ThreadPool;

// Held while a pooled thread's function is read or changed.
extern Mutex& threadPoolMutex;

class ThreadPoolThread {
public:
    ThreadPoolThread(ThreadPool* pool, uint32_t idlePollMs);
    ~ThreadPoolThread();
    ThreadPoolThread(const ThreadPoolThread&) = delete;
    ThreadPoolThread& operator=(const ThreadPoolThread&) = delete;

    // Hands a function to this checked-out thread, which runs it at the priority and then checks
    // itself in. "Work already set into object!" when a function is there already.
    void setWork(Thread::Function function, void* argument, ThreadPriority priority);

    uint32_t threadId = 0;
    // Cleared by the pool under threadPoolMutex, and read there by the thread before it leaves,
    // so that the wake-up that goes with it never reaches a thread that has freed itself.
    std::atomic<bool> running{true};
    // Its thread has ended through the shutdown while the pool held it (under the pool's mutex).
    bool ended = false;

private:
    friend class ThreadPool;
    enum class LoopEnd { RETIRED, SHUTDOWN };
    LoopEnd run();
    // One job: returns false when the thread is to leave its loop afterwards.
    bool runOneJob(Thread::Function function, void* argument, ThreadPriority priority);
    // Waits, while there is no function, until a hand-over, the end or the shutdown may have come.
    void waitForWork();
    // Makes the waiting thread look again; under threadPoolMutex.
    void wake();
    bool isRunning() const;

    Thread::Function function = nullptr;
    void* argument = nullptr;
    ThreadPriority priority = PRIORITY_NORMAL;
    ThreadPool* pool;
    uint32_t idlePollMs;
    int wakeFd; // an eventfd; -1 when none could be made, and the thread then polls
};

class ThreadPool : public Pool<ThreadPoolThread> {
public:
    ThreadPool(PoolLimits limits, uint32_t threadPollMs);

    uint32_t getThreadPollMs() const { return threadPollMs; }

protected:
    bool canCreateItem() override { return true; }
    ThreadPoolThread* createItem() override;
    // Only tells the thread to end; the thread frees itself when its loop notices.
    // Held under the pool's mutex: a thread that has ended is freed, a running one told to end.
    void destroyItem(ThreadPoolThread* thread) override;
    bool testItem(ThreadPoolThread*) override { return true; }

private:
    friend class ThreadPoolThread;
    static void threadProc(void* thread);
    // Takes a thread out of the pool for good, as its loop ends.
    void retire(ThreadPoolThread* thread);
    // Forgets a thread whose job failed and whose thread is ending, without touching it.
    void forget(ThreadPoolThread* thread);

    uint32_t threadPollMs;
};

} // namespace Velmora
