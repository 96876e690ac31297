#pragma once
// The thread registry. Every background thread that shutdown must be able to stop is started with
// Thread::startThread: it runs inside a wrapper that enters it in a process-wide registry under
// its kernel id with a name (shown in the thread's log lines) and an interrupted flag, and that
// decides what an exception escaping the thread does.
//
// Stopping is cooperative: Thread::interrupt sets the flag; the thread notices it at its next
// interruption point (checkInterrupted, sleep, join, and every caller of checkInterrupted
// elsewhere), where ThreadInterruptedException unwinds its work. A thread waiting on descriptors
// (Thread::poll) is woken by the interruption at once, so such waits need no time slices. The clean shutdown
// interrupts every registered thread, gives them a budget, and abandons those still running: a thread cannot
// be killed safely, so it is unregistered, counted as killed, and locking is switched off for the
// rest of the process (its locks may never be released).

#include "platform/Threads.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <poll.h>
#include <string>
#include <vector>

namespace Velmora {

// One entry of the registry (name, interrupted flag); defined with the registry.
struct ThreadInfo;

class Thread {
public:
    using Function = void (*)(void*);

    Thread() = delete;

    // Starts a registered thread running function(argument) and returns its id; it may not be
    // registered yet when this returns. After the clean shutdown began: a warning and
    // ThreadInterruptedException. Failure of the system: Exception "Start thread failed!".
    static uint32_t startThread(Function function, void* argument, ThreadPriority priority, std::string name);
    static uint32_t startThread(std::function<void()> body, ThreadPriority priority, std::string name);

    // Sets the thread's interrupted flag; nothing for the caller's own id.
    static void interrupt(uint32_t threadId);
    static void clearInterrupted(uint32_t threadId);
    // Sets the caller's own flag, so that its next interruption point raises: for code that must
    // catch an interruption to keep a no-throw contract without hiding it. Nothing for a thread
    // outside the registry.
    static void interruptCurrent();
    // False for an id that is not registered.
    static bool isInterrupted(uint32_t threadId);
    static bool isRegistered(uint32_t threadId);
    static std::vector<uint32_t> getRegisteredThreadIDs();
    // Throws ThreadInterruptedException "Thread interrupted" while the caller's flag is set; the
    // flag stays set.
    static void checkInterrupted();
    // poll(2) that an interruption of the caller ends at once: ThreadInterruptedException when the
    // caller is interrupted before or during the wait, else poll's result for the entries (0 when
    // the time ran out; -1 with errno EINTR for a wake-up without cause, which the caller treats as
    // poll's own EINTR). timeoutMs as poll's: -1 waits without limit. A thread outside the registry
    // cannot be interrupted and simply polls.
    static int poll(pollfd* entries, nfds_t count, int timeoutMs);

    // Sleeps in slices of SLEEP_SLICE_MS, checking for interruption after each slice.
    static void sleep(uint32_t ms);
    // Waits (interruptibly) until the thread has ended; returns at once for the caller's own id.
    static void join(uint32_t threadId);
    static bool isRunning(uint32_t threadId);
    static void yield();
    static uint32_t getCurrentThreadID();
    // The caller's registered name; empty for threads outside the registry (the main thread).
    static std::string getCurrentThreadName();

    static bool isShuttingDown();
    static bool isCleanShutdownFinished();
    // Tells the directory watcher to stop and interrupts every registered thread but the caller.
    static void prepareCleanShutDown();
    // Refuses new threads from now on, interrupts the others, waits up to budgetMs for them to end
    // and abandons the rest. True when any thread (or the directory watcher) had to be abandoned.
    // A second call returns false at once.
    static bool cleanShutdown(uint32_t budgetMs);

    static constexpr uint32_t SLEEP_SLICE_MS = 500;
    // How long one poll waits before the flag is looked at again when the thread's wake-up
    // descriptor could not be made (out of descriptors).
    static constexpr int POLL_SLICE_MS = 200;
    // Longest thread name the system keeps; the registry keeps the full name.
    static constexpr size_t SYSTEM_NAME_LENGTH = 15;

private:
    static void threadEntry(void* record);
    static void registerThread(uint32_t threadId, const std::shared_ptr<ThreadInfo>& control);
    static void finishThread(uint32_t threadId, ThreadInfo& control);
    static void unregisterThread(uint32_t threadId, const ThreadInfo* control);
    static void killThread(uint32_t threadId);
};

} // namespace Velmora
