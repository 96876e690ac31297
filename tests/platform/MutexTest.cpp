#include "platform/Mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "platform/Exceptions.h"
#include "support/ExpectException.h"

namespace Velmora {
namespace {

using namespace std::chrono_literals;

constexpr auto WAIT_BOUND = 10s;

// Turns the process-wide switch off again at the end of a test: in the program it is never
// cleared, but the other tests of this process need working locks.
struct MutexesDisabledForThisTest {
    MutexesDisabledForThisTest() { Platform::setMutexesDisabled(true); }
    ~MutexesDisabledForThisTest() { Platform::setMutexesDisabled(false); }
};

TEST(MutexTest, NullMutexesLockNothing) {
    FunctionMutexLock fromNull(static_cast<const Mutex*>(nullptr));
    EXPECT_FALSE(fromNull.isLocked());
    fromNull.unlock();
    EXPECT_FALSE(fromNull.isLocked());

    FunctionMutexLock unset;
    EXPECT_FALSE(unset.isLocked());
}

TEST(MutexTest, NullHandlesAreRefused) {
    for (auto operation : {Platform::lockMutex, Platform::unlockMutex, Platform::deleteMutex})
        EXPECT_EQ(Testing::messageOfThrown<Exception>([&]() { operation(nullptr); }), "Mutex was null!");
    MutexesDisabledForThisTest disabled;
    EXPECT_EQ(Testing::messageOfThrown<Exception>([]() { Platform::lockMutex(nullptr); }), "Mutex was null!");
}

TEST(MutexTest, NestedLocksInOneThreadReleaseOnlyWhenBothEnd) {
    Mutex mutex;
    std::atomic<bool> otherHolds{false};
    std::future<void> other;
    {
        FunctionMutexLock outer(mutex);
        {
            FunctionMutexLock inner(&mutex); // the same thread again: no deadlock
            EXPECT_TRUE(inner.isLocked());
            other = std::async(std::launch::async, [&]() {
                FunctionMutexLock lock(mutex);
                otherHolds = true;
            });
            std::this_thread::sleep_for(20ms);
            EXPECT_FALSE(otherHolds);
        }
        std::this_thread::sleep_for(20ms);
        EXPECT_FALSE(otherHolds) << "another thread got the lock while the outer hold was still on";
    }
    ASSERT_EQ(other.wait_for(WAIT_BOUND), std::future_status::ready);
    EXPECT_TRUE(otherHolds);
}

TEST(MutexTest, ExcludesOtherThreads) {
    Mutex mutex;
    long counter = 0; // deliberately not atomic: only the lock keeps the increments whole
    const int threads = 4, rounds = 20000;
    std::vector<std::future<void>> workers;
    for (int t = 0; t < threads; ++t) {
        workers.push_back(std::async(std::launch::async, [&]() {
            for (int i = 0; i < rounds; ++i) {
                FunctionMutexLock lock(mutex);
                long seen = counter;
                std::atomic_signal_fence(std::memory_order_seq_cst);
                counter = seen + 1;
            }
        }));
    }
    for (auto& worker : workers)
        ASSERT_EQ(worker.wait_for(WAIT_BOUND), std::future_status::ready);
    EXPECT_EQ(counter, threads * rounds);
}

TEST(MutexTest, SetLockDecidesAtRunTimeAndRefusesASecondMutex) {
    Mutex first, second;
    FunctionMutexLock lock;
    lock.setLock(first);
    EXPECT_TRUE(lock.isLocked());
    EXPECT_EQ(Testing::messageOfThrown<Exception>([&]() { lock.setLock(second); }), "Lock set already");
    EXPECT_TRUE(lock.isLocked());

    // The first mutex is still the one held: another thread cannot take it, but can take the second.
    auto tryOther = [](Mutex& mutex) {
        return std::async(std::launch::async, [&mutex]() { FunctionMutexLock other(mutex); });
    };
    auto onSecond = tryOther(second);
    EXPECT_EQ(onSecond.wait_for(WAIT_BOUND), std::future_status::ready);
    auto onFirst = tryOther(first);
    EXPECT_EQ(onFirst.wait_for(20ms), std::future_status::timeout);
    lock.unlock();
    EXPECT_FALSE(lock.isLocked());
    EXPECT_EQ(onFirst.wait_for(WAIT_BOUND), std::future_status::ready);
    lock.unlock(); // a second unlock does nothing
    lock.setLock(second);
    EXPECT_TRUE(lock.isLocked());
}

TEST(MutexTest, DisabledLocksReturnAtOnce) {
    Mutex mutex;
    FunctionMutexLock held(mutex);
    {
        MutexesDisabledForThisTest disabled;
        EXPECT_TRUE(Platform::areMutexesDisabled());
        auto other = std::async(std::launch::async, [&]() {
            FunctionMutexLock lock(mutex); // held by the test's thread, yet no wait
            return lock.isLocked();
        });
        ASSERT_EQ(other.wait_for(WAIT_BOUND), std::future_status::ready);
        EXPECT_TRUE(other.get());
    }
    EXPECT_FALSE(Platform::areMutexesDisabled());
}

TEST(MutexTest, DeletingWorksWhileDisabled) {
    Platform::MutexHandle handle = Platform::createMutex();
    Platform::lockMutex(handle);
    Platform::lockMutex(handle); // recursive
    Platform::unlockMutex(handle);
    Platform::unlockMutex(handle);
    MutexesDisabledForThisTest disabled;
    Platform::deleteMutex(handle); // frees it; under the leak checker a skipped free would show
}

TEST(MutexTest, OpenSSLSetUpNeedsNothing) {
    cleanupOpenSSLLocking(); // without a set-up: nothing
    EXPECT_EQ(setupOpenSSLLocking(), 0);
    cleanupOpenSSLLocking();
    cleanupOpenSSLLocking();
}

} // namespace
} // namespace Velmora
