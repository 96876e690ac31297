#pragma once
// Operating-system threads: starting them with a priority, changing priorities, testing and
// abandoning them by their kernel id, and plain (not interruptible) sleeping. The thread registry
// with names and interruption (platform/Thread.h) is built on these.
//
// A thread is known only by its kernel thread id (gettid); no handle is kept. Priorities map to
// the Linux scheduler: low is SCHED_IDLE, normal is SCHED_OTHER at nice 0, high is SCHED_OTHER at
// nice -5. Lowering is always allowed; raising needs privilege (CAP_SYS_NICE or RLIMIT_NICE), and
// a refused change is logged and otherwise ignored.

#include <cstdint>

namespace Velmora {

// A fixed underlying type, so that any number read from elsewhere is a valid value (it counts as normal).
enum ThreadPriority : int { PRIORITY_LOW = 0, PRIORITY_NORMAL = 1, PRIORITY_HIGH = 2 };

namespace Platform {

using ThreadRoutine = void (*)(void*);

// Starts a detached thread running routine(context) at the given priority (any value other than
// low and high counts as normal) and returns its kernel id. The priority is in place before the
// routine runs. It never depends on the caller's: a low caller's threads would otherwise start
// low and, without privilege, stay so, so such callers have their threads made by a platform
// thread at normal priority. Failure: Exception "Start thread failed!" with the error code.
uint32_t startThread(ThreadRoutine routine, void* context, ThreadPriority priority);

// Gives the thread (or process: a process id names its main thread) the mapped priority. A refusal
// is logged as the warning "Can't set thread priority" and reported as false, never thrown.
bool setThreadPriority(uint32_t threadId, ThreadPriority priority);
// The change itself, without the log: 0, or the errno of the refusal.
int trySetThreadPriority(uint32_t threadId, ThreadPriority priority);
// As setThreadPriority, for a thread of this process; an id that names none does nothing.
void setThreadPriorityById(uint32_t threadId, ThreadPriority priority);
// The priority a thread of this process runs at now; PRIORITY_NORMAL when it cannot be read.
ThreadPriority getThreadPriority(uint32_t threadId);

// True while a thread of this process has that id. An id of no live thread is false (logged at
// level 5 as "Couldn't open thread - assuming dead").
bool isThreadRunning(uint32_t threadId);

// A thread cannot be stopped safely on this platform, so a live thread is abandoned instead: it is
// left running, the warning says so, and the caller (the clean shutdown) treats it as gone. An id
// of no live thread only logs at level 4.
void terminateThread(uint32_t threadId);

void sleepMs(uint32_t ms);
void yield();
// errno of the calling thread.
int getLastError();

// Test seams. A sleeper replaces the real sleep of sleepMs for every thread while it is set, so
// that code waiting on a fake clock can advance that clock instead of sleeping; nullptr restores
// the real sleep. It must outlive its use.
class Sleeper {
public:
    virtual ~Sleeper() = default;
    virtual void sleepMs(uint32_t ms) = 0;
};
void setSleeper(Sleeper* sleeper);

// Makes every later priority change fail with this errno, as it would without privilege; 0
// restores the real calls.
void setPriorityChangeFailure(int errorCode);

} // namespace Platform
} // namespace Velmora
