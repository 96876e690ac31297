#include "supernode/BandwidthMeasure.h"

#include "platform/Thread.h"
#include "supernode/UserNetworkSettings.h"
#include "support/Eventually.h"
#include "support/ExpectException.h"
#include "support/FakeClock.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

namespace Velmora {
namespace {

using Testing::FakeClock;
using Testing::messageOfThrown;

// The meter keeps a pointer to this object, so a test can change kbps halfway and the next
// adjustment uses the new value. 0 means no limit.
class SettableLimit : public BandwidthMeasure::KbpsLimit {
public:
    explicit SettableLimit(uint64_t kbps) : kbps(kbps) {}
    uint64_t getKbps() override { return kbps; }
    uint64_t kbps;
};

// Reports the limit as reached from 1000 bytes on. The bytes are added before the check, so the
// call that crosses the line is counted too, and later calls keep reporting it.
class CountingTotalLimit : public BandwidthMeasure::TotalLimit {
public:
    bool addBytesAndCheck(uint64_t bytes) override {
        counted += bytes;
        return counted >= 1000;
    }
    uint64_t counted = 0;
};

// A thread of its own that runs calls one at a time, so that a meter sees the same thread id
// across the steps of a test.
class Worker {
public:
    Worker() : thread([this] { loop(); }) {}
    // An empty call is the signal to stop. run returns once the loop has acknowledged it, and the
    // join must come before the members the loop uses are destroyed.
    ~Worker() {
        run(nullptr);
        thread.join();
    }
    uint32_t delayFor(BandwidthMeasure& meter, uint64_t bytes) {
        uint32_t delay = 0;
        // Capturing delay by reference is sound because run does not return until the call has
        // finished.
        run([&] { delay = meter.addBytesAndGetDelay(bytes); });
        return delay;
    }

private:
    // Hands one call to the thread and waits for its end. Both sides share one condition variable,
    // so each waits on the state of pending and not on the wake-up itself: a call handed over
    // before the loop first waits is still found.
    void run(std::function<void()> call) {
        std::unique_lock<std::mutex> lock(mutex);
        task = std::move(call);
        stop = !task;
        pending = true;
        changed.notify_all();
        changed.wait(lock, [this] { return !pending; });
    }
    void loop() {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            changed.wait(lock, [this] { return pending; });
            if (stop) {
                pending = false;
                changed.notify_all();
                return;
            }
            // Runs with the mutex held, so a call must not use the same worker again, or it would
            // wait for itself.
            task();
            pending = false;
            changed.notify_all();
        }
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::function<void()> task;
    bool pending = false;
    bool stop = false;
    // Declared last because members are built in this order and the thread starts at once: the
    // mutex, the condition and the flags must exist before loop uses them.
    std::thread thread;
};

TEST(BandwidthMeasureTest, WithoutALimitNobodyIsSlowedButTheRateIsMeasured) {
    FakeClock clock;
    SettableLimit none(0);
    // No limit object and a limit of 0 kbps must behave alike: the rate is measured but no delay
    // builds up.
    BandwidthMeasure unlimited(nullptr, nullptr);
    BandwidthMeasure zero(&none, nullptr);
    for (int second = 0; second < 5; ++second) {
        clock.advanceMs(1000);
        EXPECT_EQ(unlimited.addBytesAndGetDelay(100000), 0u);
        EXPECT_EQ(zero.addBytesAndGetDelay(100000), 0u);
    }
    EXPECT_EQ(unlimited.getBytesPerSecond(), 100000u);
    EXPECT_EQ(zero.getBytesPerSecond(), 100000u);
    EXPECT_EQ(unlimited.getSharedDelayMs(), 0);
    EXPECT_EQ(zero.getSharedDelayMs(), 0);
}

TEST(BandwidthMeasureTest, TheDelayGrowsWhileTheRateIsOverTheLimit) {
    FakeClock clock;
    SettableLimit limit(80); // 10000 bytes per second
    BandwidthMeasure meter(&limit, nullptr);
    // 100000 bytes per second, ten times the limit: the first adjustment starts at 250 ms, each
    // later one adds half of the 1000 ms that passed (ratio 10 would give 70 %, capped at 50 %),
    // until the cap of 10000 ms.
    const double expected[] = {250,  750,  1250, 1750, 2250, 2750, 3250, 3750, 4250, 4750,  5250,
                               5750, 6250, 6750, 7250, 7750, 8250, 8750, 9250, 9750, 10000, 10000};
    // The twentieth step gives 250 + 19 * 500 = 9750. The next would be 10250 and is cut to 10000,
    // where the last step stays.
    for (double delay : expected) {
        clock.advanceMs(1000);
        meter.addBytesAndGetDelay(100000);
        EXPECT_DOUBLE_EQ(meter.getSharedDelayMs(), delay);
    }
    EXPECT_EQ(meter.getBytesPerSecond(), 100000u);
}

TEST(BandwidthMeasureTest, ANearMissGrowsTheDelayByLittle) {
    FakeClock clock;
    SettableLimit limit(80);
    BandwidthMeasure meter(&limit, nullptr);
    clock.advanceMs(1000);
    // 12000 bytes in a second against 10000 allowed. The first adjustment is 250 ms however small
    // the excess.
    meter.addBytesAndGetDelay(12000);
    EXPECT_DOUBLE_EQ(meter.getSharedDelayMs(), 250);
    // Ratio 1.2: 0.7 * 1.44 % of the time passed.
    clock.advanceMs(1000);
    meter.addBytesAndGetDelay(12000);
    EXPECT_NEAR(meter.getSharedDelayMs(), 250 + 1.008 / 100 * 1000, 1e-9);
    // One millisecond past the 500 ms limit is enough for an adjustment. 6012 bytes in 501 ms is
    // again 12000 per second, so the ratio stays 1.2 and only the time passed differs.
    clock.advanceMs(501);
    meter.addBytesAndGetDelay(6012);
    EXPECT_EQ(meter.getBytesPerSecond(), 12000u);
    EXPECT_NEAR(meter.getSharedDelayMs(), 260.08 + 1.008 / 100 * 501, 1e-9);
    // Not more than every 500 ms.
    clock.advanceMs(500);
    meter.addBytesAndGetDelay(1000000);
    EXPECT_NEAR(meter.getSharedDelayMs(), 260.08 + 1.008 / 100 * 501, 1e-9);
}

TEST(BandwidthMeasureTest, TheDelayShrinksOnceTheRateIsUnderTheLimit) {
    const struct {
        uint64_t newLimitKbps;
        std::vector<double> delays;
    } cases[] = {
        // 100000 bytes per second is a tenth of 1000000: 35 % of each 1000 ms, down to 0.
        {8000, {900, 550, 200, 0, 0}},
        // 125000 bytes per second, ratio 1.25: 0.7 * 0.7 * 1.5625 % of 1000 ms.
        {1000, {1250 - 7.65625, 1250 - 2 * 7.65625}},
    };
    // Each case first builds up 250 + 2 * 500 = 1250 ms under the low limit, then raises the limit
    // so that the same traffic falls below it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.newLimitKbps);
        FakeClock clock;
        SettableLimit limit(80);
        BandwidthMeasure meter(&limit, nullptr);
        for (int second = 0; second < 3; ++second) {
            clock.advanceMs(1000);
            meter.addBytesAndGetDelay(100000);
        }
        ASSERT_DOUBLE_EQ(meter.getSharedDelayMs(), 1250);
        limit.kbps = c.newLimitKbps;
        // With 8000 kbps the steps are 1250, 900, 550 and 200; a further 350 would go below zero,
        // so the delay stops at 0.
        for (double delay : c.delays) {
            clock.advanceMs(1000);
            meter.addBytesAndGetDelay(100000);
            EXPECT_NEAR(meter.getSharedDelayMs(), delay, 1e-9);
        }
    }
}

TEST(BandwidthMeasureTest, AnIdleMeterFallsToZeroAfterFifteenSeconds) {
    FakeClock clock;
    BandwidthMeasure meter(nullptr, nullptr);
    clock.advanceMs(1000);
    meter.addBytesAndGetDelay(100000);
    EXPECT_EQ(meter.getBytesPerSecond(), 100000u);
    // Bytes counted within 500 ms of the last sample leave the rate alone until the next sample.
    clock.advanceMs(500);
    meter.addBytesAndGetDelay(1000000);
    EXPECT_EQ(meter.getBytesPerSecond(), 100000u);
    clock.advanceMs(500);
    // Asking for the rate also takes a sample when one is due. Both counts now fall within two
    // seconds: 100000 + 1000000 bytes over 2 s.
    EXPECT_EQ(meter.getBytesPerSecond(), 1100000u / 2);

    // The rate covers a window of 15 seconds, so it stays above zero for 14 idle seconds and is
    // gone at the fifteenth.
    for (int idle = 1; idle <= 14; ++idle) {
        clock.advanceMs(1000);
        EXPECT_GT(meter.getBytesPerSecond(), 0u) << idle;
    }
    clock.advanceMs(1000);
    EXPECT_EQ(meter.getBytesPerSecond(), 0u);
}

TEST(BandwidthMeasureTest, ThreadsAreHandedTheirShareOfTheDelay) {
    FakeClock clock;
    SettableLimit limit(80);
    BandwidthMeasure meter(&limit, nullptr);
    // Separate threads because the meter keeps its books by the calling thread's id.
    Worker a, b, idle;
    uint32_t delayA = 0, delayB = 0;
    for (int second = 1; second <= 20; ++second) {
        clock.advanceMs(1000);
        delayA = a.delayFor(meter, 50000);
        delayB = b.delayFor(meter, 50000);
        if (second == 1)
            idle.delayFor(meter, 0);
    }
    // The windows now hold 15 s of each: 50000 bytes per second of the 100000 in all.
    const double shared = meter.getSharedDelayMs();
    EXPECT_GT(shared, 9000);
    // Each thread moved half of the bytes and is handed half of the shared delay, with the
    // fraction cut off.
    EXPECT_EQ(delayA, static_cast<uint32_t>(shared / 2));
    EXPECT_EQ(delayB, static_cast<uint32_t>(shared / 2));
    EXPECT_EQ(idle.delayFor(meter, 0), 0u); // moved nothing lately

    // At most once per 500 ms for each thread.
    EXPECT_EQ(a.delayFor(meter, 0), 0u);
    clock.advanceMs(500);
    EXPECT_EQ(a.delayFor(meter, 0), 0u);
    clock.advanceMs(1);
    EXPECT_GT(a.delayFor(meter, 0), 0u);

    // Entries of threads that have been silent for 120000 ms go.
    EXPECT_EQ(meter.getThreadCount(), 3u);
    // b and idle last called 119501 ms ago and a 119000 ms ago, all still under 120000. Another
    // 2000 ms takes all three past it, while the asking thread's entry is only 2000 ms old and
    // stays.
    clock.advanceMs(119000);
    EXPECT_EQ(meter.getBytesPerSecond(), 0u);
    EXPECT_EQ(meter.getThreadCount(), 4u); // the asking thread has an entry too
    clock.advanceMs(2000);
    meter.getBytesPerSecond();
    EXPECT_EQ(meter.getThreadCount(), 1u);
}

TEST(BandwidthMeasureTest, AReachedTotalLimitStopsEveryCount) {
    FakeClock clock;
    CountingTotalLimit total;
    BandwidthMeasure meter(nullptr, &total);
    meter.addBytesAndThrottle(600);
    const char* reached = "The limit has reported reaching a hard limit - cannot proceed!";
    EXPECT_EQ(messageOfThrown<NetworkException>([&] { meter.addBytesAndThrottle(600); }), reached);
    EXPECT_EQ(messageOfThrown<NetworkException>([&] { meter.getBytesPerSecond(); }), reached);
    EXPECT_EQ(total.counted, 1200u); // the bytes were counted all the same
    clock.advanceMs(1000);
    EXPECT_EQ(messageOfThrown<NetworkException>([&] { meter.addBytesAndThrottle(1); }), reached);
}

TEST(BandwidthMeasureTest, AThrottledThreadThatIsInterruptedStopsSleeping) {
    FakeClock clock;
    SettableLimit limit(80);
    BandwidthMeasure meter(&limit, nullptr);
    std::atomic<bool> finished{false};
    std::string result;
    std::atomic<bool> ready{false};
    std::atomic<bool> go{false};
    uint32_t id = Thread::startThread(
        [&] {
            clock.advanceMs(1000);
            meter.addBytesAndThrottle(100000); // sets the shared delay; the thread is new: no sleep
            ready = true;
            // Holds the thread until the interrupt has been sent, so that the interrupt is already
            // waiting when the throttling sleep begins and the result does not depend on timing.
            while (!go.load())
                std::this_thread::yield();
            clock.advanceMs(1000);
            try {
                meter.addBytesAndThrottle(100000); // handed 750 ms
                result = "slept";
            } catch (ThreadInterruptedException& e) {
                result = e.getMessage();
            }
            finished = true;
        },
        PRIORITY_NORMAL, "throttled");
    // Both conditions are needed: the first call must be over, and the thread must be registered
    // under its id before it can be interrupted.
    ASSERT_TRUE(Testing::eventually([&] { return ready.load() && Thread::isRegistered(id); }));
    Thread::interrupt(id);
    go = true;
    ASSERT_TRUE(Testing::eventually([&] { return finished.load(); }));
    Thread::join(id);
    EXPECT_EQ(result, "Thread interrupted");
    // 200000 bytes over two seconds: the interrupted call's bytes are included.
    EXPECT_EQ(meter.getBytesPerSecond(), 100000u); // counted before the sleep
}

class FakeUserLimits : public UserNetworkSettings {
public:
    bool getHttpProxy(const std::string&, std::string&, int&) override { return false; }
    uint64_t getThrottledDownloadLimitKbps() override { return 512; }
    // Differs from the download value so that a mix-up of the two would show.
    uint64_t getThrottledUploadLimitKbps() override { return 128; }
};

TEST(BandwidthMeasureTest, TheMasterLimitsFollowTheUserRecord) {
    // Without a user record both limits are 0, which means unlimited.
    EXPECT_EQ(masterDownloadLimit.getKbps(), 0u);
    EXPECT_EQ(masterUploadLimit.getKbps(), 0u);
    FakeUserLimits user;
    globalUserNetworkSettings = &user;
    EXPECT_EQ(masterDownloadLimit.getKbps(), 512u);
    EXPECT_EQ(masterUploadLimit.getKbps(), 128u);
    // The record is a local object, so the global pointer must not outlive this test.
    globalUserNetworkSettings = nullptr;
}

} // namespace
} // namespace Velmora
