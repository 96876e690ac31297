// The cost of the engine room: how long a due recurring work waits until its run starts, and what
// one check-out and check-in of a pooled object costs.
//
// Due to start: a clock of the benchmark's own makes the work due at a chosen moment (the
// scheduler decides due-ness by that clock), and the real time from that moment until doWork is
// entered is measured. The scheduler's pause and the pooled threads' idle poll bound the wait, so
// the benchmark runs with the program's own values (500 ms and 100 ms) and with tight ones that
// show what the mechanism itself costs.

#include "platform/TimeStamp.h"
#include "runtime/Pool.h"
#include "runtime/ThreadPool.h"
#include "runtime/WorkManager.h"
#include "streams/crypto/RNGPool.h"

#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <thread>

namespace Velmora {
namespace {

class SteppedClock : public Platform::Clock {
public:
    SteppedClock() { Platform::setClock(this); }
    ~SteppedClock() override { Platform::setClock(nullptr); }
    TimeStamp now() override { return TimeStamp(ticks.load()); }
    void advanceMs(int64_t ms) { ticks.fetch_add(ms * TimeStamp::TICKS_PER_MS); }

private:
    std::atomic<int64_t> ticks{129071737890420000LL};
};

class StampingWork : public Work {
public:
    void doWork() override {
        startedAt = std::chrono::steady_clock::now();
        started.store(true);
    }
    std::atomic<bool> started{false};
    std::chrono::steady_clock::time_point startedAt;
};

PoolLimits threadPoolLimits() {
    PoolLimits limits;
    limits.min = 0;
    limits.hardLimit = POOL_UNLIMITED;
    limits.softLimit = 3;
    limits.acquireTimeoutMs = 0;
    limits.idleTimeoutMs = 20000;
    limits.testAgeMs = 0;
    return limits;
}

// Arguments: scheduler pause in ms, idle poll of pooled threads in ms (0: no thread pool, each run
// on a thread of its own).
void BM_DueRecurringWorkUntilItsRunStarts(benchmark::State& state) {
    const auto schedulerSleepMs = static_cast<uint32_t>(state.range(0));
    const auto pollMs = static_cast<uint32_t>(state.range(1));
    SteppedClock clock;
    {
        std::unique_ptr<ThreadPool> pool;
        if (pollMs > 0)
            pool = std::make_unique<ThreadPool>(threadPoolLimits(), pollMs);
        {
            WorkManager manager(pool.get(), schedulerSleepMs);
            auto* work = new StampingWork;
            manager.addRecurringWork(work, 1000, WorkGroups{"SY"}, WorkManager::RUN_AFTER_PERIOD);
            manager.start();
            int32_t runs = 0;
            for (auto _ : state) {
                work->started.store(false);
                const auto due = std::chrono::steady_clock::now();
                clock.advanceMs(1001);
                while (!work->started.load())
                    std::this_thread::yield();
                state.SetIterationTime(std::chrono::duration<double>(work->startedAt - due).count());
                ++runs;
                while (work->params.getRunCount() < runs)
                    std::this_thread::yield();
            }
        }
        if (pool)
            pool->removeAllItems(-1);
    }
    state.SetLabel(pollMs > 0 ? "pooled threads" : "thread per run");
}
// The program's own values: the wait is the scheduler's rhythm plus the idle poll.
BENCHMARK(BM_DueRecurringWorkUntilItsRunStarts)
    ->Args({500, 100})
    ->Args({500, 0})
    ->Iterations(6)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
// Tight values: a pass every millisecond, or passes back to back, show the mechanism's own cost
// (a scheduler pass, the hand-over, a thread start or a pooled thread's wake-up).
BENCHMARK(BM_DueRecurringWorkUntilItsRunStarts)
    ->Args({1, 1})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({0, 0})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

struct Token {
    int value = 0;
};

class TokenPool : public Pool<Token> {
public:
    TokenPool() : Pool<Token>(limits()) {}
    ~TokenPool() override { removeAllItems(-1); }

protected:
    Token* createItem() override { return new Token; }
    void destroyItem(Token* token) override { delete token; }
    bool testItem(Token*) override { return true; }

private:
    static PoolLimits limits() {
        PoolLimits l;
        l.min = 1;
        l.softLimit = 1;
        return l;
    }
};

TokenPool& sharedTokenPool() {
    static TokenPool pool;
    return pool;
}

// One check-out and check-in of a pool of plain objects (the upkeep runs on every check-out, as in
// every pool without background testing); with several threads, of one shared pool.
void BM_PoolCheckoutCheckin(benchmark::State& state) {
    TokenPool& pool = sharedTokenPool();
    for (auto _ : state) {
        Token* token = pool.checkout();
        benchmark::DoNotOptimize(token->value);
        pool.checkin(token);
    }
}
BENCHMARK(BM_PoolCheckoutCheckin)->Threads(1)->Threads(4);

// The same pair through the random-generator pool's scoped check-out.
void BM_RandomGeneratorCheckoutCheckin(benchmark::State& state) {
    Cryptography::RNGPool& pool = Cryptography::getRNGPool();
    for (auto _ : state) {
        Cryptography::RNGPool::Checkout generator(pool);
        benchmark::DoNotOptimize(&*generator);
    }
}
BENCHMARK(BM_RandomGeneratorCheckoutCheckin)->Threads(1)->Threads(4);

} // namespace
} // namespace Velmora
