#include "platform/Semaphore.h"

#include <atomic>
#include <chrono>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace Velmora {
namespace {

using Platform::Semaphore;

// What a release gives, a wait takes: as many acquisitions succeed at once as were released, and
// the next one runs out of time.
TEST(SemaphoreTest, EachReleaseLetsOneWaitThroughAndAnEmptyOneTimesOut) {
    Semaphore semaphore(1);
    EXPECT_TRUE(semaphore.tryAcquireFor(0));
    EXPECT_FALSE(semaphore.tryAcquireFor(0));
    semaphore.release(3);
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(semaphore.tryAcquireFor(0)) << i;
    EXPECT_FALSE(semaphore.tryAcquireFor(20));
}

// The system call a thread is in ("running" when none), as the kernel tells it.
std::string currentSystemCall(pid_t thread) {
    std::ifstream file("/proc/self/task/" + std::to_string(thread) + "/syscall");
    std::string first;
    file >> first;
    return first;
}

// A waiter sleeps in the kernel, in a wait that a release ends, not in naps that only look at the
// value now and then; and a release from another thread ends its wait, long before its time is up.
TEST(SemaphoreTest, AWaiterSleepsUntilAReleaseFromAnotherThread) {
    Semaphore semaphore;
    std::atomic<pid_t> waiter{0};
    std::atomic<bool> acquired{false};
    std::thread waiting([&] {
        waiter = static_cast<pid_t>(::syscall(SYS_gettid));
        acquired = semaphore.tryAcquireFor(10 * 60 * 1000);
    });
    while (waiter.load() == 0)
        std::this_thread::yield();
    // Once in its wait, it stays in the one futex wait for the whole time looked at.
    const std::string futex = std::to_string(SYS_futex);
    while (currentSystemCall(waiter) != futex)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    for (int look = 0; look < 50; ++look) {
        EXPECT_EQ(currentSystemCall(waiter), futex) << "look " << look;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    semaphore.release();
    waiting.join();
    EXPECT_TRUE(acquired.load());
}

} // namespace
} // namespace Velmora
