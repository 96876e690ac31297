#include "platform/Threads.h"

#include "platform/CurrentThread.h"
#include "platform/Exceptions.h"
#include "support/Eventually.h"
#include "support/LogCapture.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <future>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace Velmora {
namespace {

using namespace std::chrono_literals;

struct Observed {
    uint32_t id = 0;
    int policy = -1;
    int nice = 0;
};

struct StartContext {
    std::promise<Observed> observed;
};

void observeSelf(void* context) {
    Observed seen;
    seen.id = Platform::getCurrentThreadID();
    seen.policy = sched_getscheduler(0);
    seen.nice = getpriority(PRIO_PROCESS, 0);
    static_cast<StartContext*>(context)->observed.set_value(seen);
}

Observed startAndObserve(ThreadPriority priority) {
    StartContext context;
    auto future = context.observed.get_future();
    uint32_t id = Platform::startThread(observeSelf, &context, priority);
    if (future.wait_for(10s) != std::future_status::ready)
        throw std::runtime_error("thread did not start");
    Observed seen = future.get();
    EXPECT_EQ(seen.id, id);
    return seen;
}

int mainThreadNice() {
    return getpriority(PRIO_PROCESS, 0);
}

// Whether this process may raise a thread's priority (root with CAP_SYS_NICE, or RLIMIT_NICE).
bool mayRaisePriority() {
    std::promise<bool> answer;
    auto future = answer.get_future();
    std::thread probe([&] {
        int nice = getpriority(PRIO_PROCESS, 0);
        answer.set_value(setpriority(PRIO_PROCESS, 0, nice - 1) == 0);
    });
    probe.join();
    return future.get();
}

TEST(PlatformThreadsTest, StartedThreadRunsAtItsPriorityFromTheStart) {
    struct Case {
        int priority;
        int policy;
        int niceBelowBase;
        bool needsPrivilege;
    };
    const std::vector<Case> cases = {
        {PRIORITY_LOW, SCHED_IDLE, 0, false}, {PRIORITY_NORMAL, SCHED_OTHER, 0, false},
        {7, SCHED_OTHER, 0, false}, // unknown values count as normal
        {-1, SCHED_OTHER, 0, false},          {PRIORITY_HIGH, SCHED_OTHER, 5, true},
    };
    bool privileged = mayRaisePriority();
    for (const Case& c : cases) {
        if (c.needsPrivilege && !privileged)
            continue;
        Observed seen = startAndObserve(static_cast<ThreadPriority>(c.priority));
        EXPECT_EQ(seen.policy, c.policy) << "priority " << c.priority;
        if (c.policy == SCHED_OTHER) {
            EXPECT_EQ(seen.nice, mainThreadNice() - c.niceBelowBase) << "priority " << c.priority;
        }
    }
}

// Gives up what lets this process raise priorities: CI runs as root, users do not. Root becomes
// nobody (which clears every capability of every thread); RLIMIT_NICE goes to 0 for anyone.
void dropPriorityPrivilege() {
    rlimit none{0, 0};
    if (setrlimit(RLIMIT_NICE, &none) != 0)
        _exit(90);
    if (geteuid() == 0 && (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0))
        _exit(91);
}

struct NestedStart {
    std::promise<Observed> inner;
};

void startNormalFromIdle(void* context) {
    auto* nested = static_cast<NestedStart*>(context);
    StartContext inner;
    auto future = inner.observed.get_future();
    Platform::startThread(observeSelf, &inner, PRIORITY_NORMAL);
    future.wait();
    nested->inner.set_value(future.get());
}

// A thread started by a low one runs at the priority it asked for, also without privilege, where
// nothing can leave SCHED_IDLE once in it.
TEST(PlatformThreadsDeathTest, AThreadStartedFromALowOneIsNotLowWithoutPrivilege) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            // A thread made before the privilege goes, as the program makes its first ones early.
            startAndObserve(PRIORITY_NORMAL);
            dropPriorityPrivilege();
            NestedStart nested;
            auto future = nested.inner.get_future();
            Platform::startThread(startNormalFromIdle, &nested, PRIORITY_LOW);
            if (future.wait_for(10s) != std::future_status::ready)
                _exit(92);
            Observed seen = future.get();
            fprintf(stderr, "privileged=%d policy=%d nice=%d\n", mayRaisePriority(), seen.policy,
                    seen.nice - mainThreadNice());
            _exit(0);
        },
        testing::ExitedWithCode(0), "privileged=0 policy=0 nice=0");
}

TEST(PlatformThreadsTest, RefusedPriorityChangeIsLoggedAndTheThreadStillRuns) {
    Testing::ConsoleLog console;
    Platform::setPriorityChangeFailure(EPERM);
    testing::internal::CaptureStderr();
    Observed seen;
    EXPECT_NO_THROW(seen = startAndObserve(PRIORITY_LOW));
    bool changed = Platform::setThreadPriority(Platform::getCurrentThreadID(), PRIORITY_HIGH);
    std::string log = testing::internal::GetCapturedStderr();
    Platform::setPriorityChangeFailure(0);

    EXPECT_EQ(seen.policy, SCHED_OTHER); // stayed at the creator's priority
    EXPECT_FALSE(changed);
    EXPECT_EQ(Platform::getThreadPriority(Platform::getCurrentThreadID()), PRIORITY_NORMAL);
    EXPECT_NE(log.find("Can't set thread priority"), std::string::npos) << log;
}

TEST(PlatformThreadsTest, PriorityOfAnotherThreadById) {
    std::promise<void> release;
    auto released = release.get_future().share();
    std::promise<uint32_t> started;
    auto startedFuture = started.get_future();
    std::thread worker([&] {
        started.set_value(Platform::getCurrentThreadID());
        released.wait_for(10s);
    });
    uint32_t id = startedFuture.get();
    EXPECT_EQ(Platform::getThreadPriority(id), PRIORITY_NORMAL);
    Platform::setThreadPriorityById(id, PRIORITY_LOW);
    EXPECT_EQ(Platform::getThreadPriority(id), PRIORITY_LOW);
    if (mayRaisePriority()) {
        Platform::setThreadPriorityById(id, PRIORITY_NORMAL);
        EXPECT_EQ(Platform::getThreadPriority(id), PRIORITY_NORMAL);
    }
    release.set_value();
    worker.join();
    // An id that names no thread of this process: nothing happens.
    EXPECT_NO_THROW(Platform::setThreadPriorityById(id, PRIORITY_LOW));
    EXPECT_NO_THROW(Platform::setThreadPriorityById(0, PRIORITY_LOW));
}

TEST(PlatformThreadsTest, RunningThreadsAndEndedOnes) {
    EXPECT_TRUE(Platform::isThreadRunning(Platform::getCurrentThreadID()));
    uint32_t ended = 0;
    std::thread worker([&] { ended = Platform::getCurrentThreadID(); });
    worker.join();
    // The join returns once the thread has let go of its stack; the kernel removes the task a
    // moment later, and from then on it is not running.
    EXPECT_TRUE(Testing::eventually([&] { return !Platform::isThreadRunning(ended); }));
    EXPECT_FALSE(Platform::isThreadRunning(0));
    // Terminating a thread that no longer exists only logs.
    EXPECT_NO_THROW(Platform::terminateThread(ended));
}

TEST(PlatformThreadsTest, TerminatingALiveThreadLeavesItRunning) {
    Testing::ConsoleLog console;
    std::atomic<bool> stop{false};
    std::promise<uint32_t> started;
    auto startedFuture = started.get_future();
    std::thread worker([&] {
        started.set_value(Platform::getCurrentThreadID());
        while (!stop.load())
            std::this_thread::sleep_for(1ms);
    });
    uint32_t id = startedFuture.get();
    testing::internal::CaptureStderr();
    Platform::terminateThread(id);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(Platform::isThreadRunning(id));
    EXPECT_NE(log.find("Couldn't terminate thread " + std::to_string(id)), std::string::npos) << log;
    stop.store(true);
    worker.join();
}

} // namespace
} // namespace Velmora
