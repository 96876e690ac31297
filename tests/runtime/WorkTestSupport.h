#pragma once
// Works and a manager fixture shared by the work-manager tests. Every period and time-out runs on
// the fake clock; the scheduler passes every millisecond of real time, and tests wait for passes
// or effects, never for a guessed duration.

#include "platform/Thread.h"
#include "runtime/ThreadPool.h"
#include "runtime/WorkManager.h"
#include "support/Eventually.h"
#include "support/FakeClock.h"
#include "support/LogCapture.h"
#include "support/PoolThreads.h"

#include <atomic>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <vector>

namespace Velmora::Testing {

// A work whose body the test chooses; it counts its runs and notes how many overlap.
class TestWork : public Work {
public:
    explicit TestWork(std::function<void(TestWork&)> body = {}, std::atomic<bool>* deleted = nullptr)
        : body(std::move(body)), deleted(deleted) {}
    ~TestWork() override {
        if (deleted)
            deleted->store(true);
    }

    void doWork() override {
        int now = ++inside;
        int seen = maxInside.load();
        while (now > seen && !maxInside.compare_exchange_weak(seen, now)) {
        }
        {
            std::lock_guard<std::mutex> guard(startsMutex);
            startTimes.push_back(Platform::getCurrentTime());
            threadIds.push_back(Thread::getCurrentThreadID());
        }
        ++runs;
        struct Leave {
            std::atomic<int>& inside;
            ~Leave() { --inside; }
        } leave{inside};
        if (body)
            body(*this);
        ++completed;
    }

    std::vector<TimeStamp> getStartTimes() {
        std::lock_guard<std::mutex> guard(startsMutex);
        return startTimes;
    }
    std::vector<uint32_t> getThreadIds() {
        std::lock_guard<std::mutex> guard(startsMutex);
        return threadIds;
    }

    std::function<void(TestWork&)> body;
    std::atomic<bool>* deleted;
    std::atomic<int> runs{0};      // bodies entered
    std::atomic<int> completed{0}; // bodies that returned normally
    std::atomic<int> inside{0};
    std::atomic<int> maxInside{0};
    std::atomic<bool> sawInterrupt{false};

private:
    std::mutex startsMutex;
    std::vector<TimeStamp> startTimes;
    std::vector<uint32_t> threadIds;
};

// Bodies for TestWork.
inline std::function<void(TestWork&)> blockUntil(const Gate& gate) {
    return [&gate](TestWork&) { gate.waitOpen(); };
}
// Waits for the gate at interruption points: an interruption ends the run.
inline std::function<void(TestWork&)> interruptiblyUntil(const Gate& gate) {
    return [&gate](TestWork& work) {
        while (!gate.isOpen()) {
            try {
                Thread::sleep(1);
            } catch (ThreadInterruptedException&) {
                work.sawInterrupt = true;
                throw;
            }
        }
    };
}
// Ignores interruption until the gate opens, noting that it came.
inline std::function<void(TestWork&)> stubbornlyUntil(const Gate& gate) {
    return [&gate](TestWork& work) {
        const uint32_t self = Thread::getCurrentThreadID();
        while (!gate.isOpen()) {
            if (Thread::isInterrupted(self))
                work.sawInterrupt = true;
            Platform::sleepMs(1);
        }
    };
}

// Waits until the scheduler has completed two more passes, so that one whole pass saw the
// current state.
inline void waitForPasses(WorkManager& manager) {
    const uint64_t seen = manager.getSchedulerPassCount();
    ASSERT_TRUE(eventually([&] { return manager.getSchedulerPassCount() >= seen + 2; }));
}

// Whether a line of the log's message begins with the text.
inline bool logged(const LogFileCapture& log, const std::string& text) {
    for (const std::string& message : log.messages())
        if (message.rfind(text, 0) == 0)
            return true;
    return false;
}

inline PoolLimits threadPoolLimits(uint32_t size) {
    PoolLimits limits;
    limits.min = 0;
    limits.hardLimit = POOL_UNLIMITED;
    limits.softLimit = size;
    limits.acquireTimeoutMs = 0;
    limits.idleTimeoutMs = 20000;
    limits.testAgeMs = 0;
    return limits;
}

// A manager over the fake clock, with or without a thread pool (the test's parameter).
class WorkManagerFixture : public ::testing::TestWithParam<bool> {
protected:
    WorkManagerFixture()
        : pool(GetParam() ? std::make_unique<ThreadPool>(threadPoolLimits(3), 1) : nullptr),
          manager(std::make_unique<WorkManager>(pool.get(), 1)) {}

    ~WorkManagerFixture() override {
        manager.reset();
        if (pool)
            retireAllThreads(*pool);
    }

    FakeClock clock;
    std::unique_ptr<ThreadPool> pool;
    std::unique_ptr<WorkManager> manager;
};

inline std::string poolParamName(const ::testing::TestParamInfo<bool>& info) {
    return info.param ? "PooledThreads" : "OwnThreads";
}

} // namespace Velmora::Testing
