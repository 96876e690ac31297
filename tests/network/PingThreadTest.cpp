// The ping rounds against scripted locations, with a clock that stands still: the first round,
// the growing pause while a location stays unreachable, early pings on request, one ping at a
// time per location, and every kind of failure counted.

#include "network/PingThread.h"

#include "platform/Exceptions.h"
#include "platform/Settings.h"
#include "platform/Thread.h"
#include "runtime/ThreadPool.h"
#include "runtime/SettingsLoader.h"
#include "support/Eventually.h"
#include "support/FakeClock.h"
#include "support/PoolThreads.h"
#include "support/StubLocation.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <gtest/gtest.h>
#include <vector>

namespace Velmora {
namespace {

using Testing::eventually;
using Testing::FakeClock;
using Testing::Gate;
using Testing::LocationMap;
using Testing::StubLocation;

// A location whose connect() does what `outcome` says. The test thread sets `outcome` while pings
// read it on other threads, so the fields that change after construction are atomics, apart from
// the gate.
class ScriptedLocation : public StubLocation {
public:
    enum class Outcome { Reached, Unreachable, RefusedIdentity, WaitForGate, WaitForInterruption };
    ScriptedLocation(std::string id, uint64_t onlineMs, uint64_t offlineMaxMs)
        : id(std::move(id)), onlineMs(onlineMs), offlineMaxMs(offlineMaxMs) {}
    uint32_t getType() const override { return 0; }
    UniqueID getUniqueID() const override { return UniqueID(id); }
    std::string getName() const override { return id; }
    bool isConnected() override { return connected.load(); }
    void getPingTimeouts(uint64_t& online, uint64_t& offlineMax) override {
        online = onlineMs;
        offlineMax = offlineMaxMs;
    }
    void connect() override {
        // The thread id is stored before the count rises, so a test that has seen `connects` reach
        // a number reads the id of that ping or a later one, not of an earlier one.
        lastThread = Thread::getCurrentThreadID();
        connects.fetch_add(1);
        switch (outcome.load()) {
        case Outcome::Reached:
            return;
        case Outcome::Unreachable:
            THROW_EXCEPTION(NetworkException("no route"));
        case Outcome::RefusedIdentity:
            THROW_EXCEPTION(SignatureFailedException("signature did not verify"));
        case Outcome::WaitForGate:
            // Holds the ping until the test opens the gate. `connectEnded` is set after the wait,
            // so it proves that connect() is no longer held here.
            gate.waitOpen();
            connectEnded = true;
            return;
        case Outcome::WaitForInterruption:
            // The interruption is noted and thrown on. Swallowed here, it would let connect()
            // return normally, just as it does for a location that was reached.
            try {
                for (;;) {
                    Thread::checkInterrupted();
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                }
            } catch (ThreadInterruptedException&) {
                interrupted = true;
                throw;
            }
        }
    }

    std::string id;
    uint64_t onlineMs;
    uint64_t offlineMaxMs;
    std::atomic<bool> connected{false};
    std::atomic<Outcome> outcome{Outcome::Reached};
    std::atomic<int> connects{0};
    std::atomic<bool> connectEnded{false};
    std::atomic<bool> interrupted{false};
    std::atomic<uint32_t> lastThread{0};
    Gate gate;
};

class PingThreadTest : public ::testing::Test {
protected:
    void SetUp() override {
        Settings::setDefaultSettings();
        locations.add(&buddy);
    }
    // One round, then waits until its pings have ended; the number of connects it made.
    int round(ScriptedLocation& location) {
        // The result is a difference, so a test may call this repeatedly. Pings connect on other
        // threads, and reading `connects` before they have ended could miss one; a round that
        // starts none gives 0.
        const int before = location.connects.load();
        pings.runRound();
        EXPECT_TRUE(eventually([&] { return pings.getRunningPings() == 0; }));
        return location.connects.load() - before;
    }

    // Members are destroyed in reverse order, so `pings` goes first, while the list, the location
    // and the clock still exist. Keep it last.
    FakeClock clock;
    ScriptedLocation buddy{"bob", 1800000, 1800000};
    LocationMap locations;
    PingThread pings{locations};
};

TEST_F(PingThreadTest, ANewLocationIsPingedAtTheFirstRoundThenAtItsOnlinePeriod) {
    buddy.connected = true;
    EXPECT_EQ(round(buddy), 1);
    EXPECT_EQ(round(buddy), 0);
    // Exactly one period after the ping the location is not yet due: 1800000 ms gives no ping,
    // 1800001 ms does.
    clock.advanceMs(1800000);
    EXPECT_EQ(round(buddy), 0);
    clock.advanceMs(1);
    EXPECT_EQ(round(buddy), 1);
    // Asked for early: pinged at the next round although its period has not passed.
    clock.advanceMs(60000);
    pings.schedulePing(UniqueID("bob"));
    EXPECT_EQ(round(buddy), 1);
}

TEST_F(PingThreadTest, AnUnreachableLocationWaitsLongerAfterEachFailureUpToItsLongestPause) {
    buddy.outcome = ScriptedLocation::Outcome::Unreachable;
    EXPECT_EQ(round(buddy), 1);
    // After the n-th failure the pause is 2^n x 15 s, at most 1800 s.
    for (uint64_t pauseS : {30, 60, 120, 240, 480, 960, 1800, 1800}) {
        SCOPED_TRACE(pauseS);
        // The pause itself is not enough, one more millisecond is. Each pass adds a failure, so
        // the next needs the longer pause: 960 s after failure 6, while the 1920 s of failure 7
        // are cut to 1800 s.
        clock.advanceMs(pauseS * 1000);
        EXPECT_EQ(round(buddy), 0);
        clock.advanceMs(1);
        EXPECT_EQ(round(buddy), 1);
    }
    EXPECT_EQ(pings.getPingState("bob")->failureCount.load(), 9u);
    // Found again: back on the online period with the count cleared.
    buddy.outcome = ScriptedLocation::Outcome::Reached;
    clock.advanceMs(1800001);
    EXPECT_EQ(round(buddy), 1);
    EXPECT_EQ(pings.getPingState("bob")->failureCount.load(), 0u);
}

TEST(PingPeriodTest, OfflinePeriodsDoubleFromTheInitialPauseUpToTheMaximum) {
    Settings::setDefaultSettings();
    struct Case {
        uint32_t failures;
        uint64_t maximum;
        uint64_t period;
    };
    // 6 failures give 64 x 15 s = 960 s. The counts 19 and 25 take the formula past 32 bits (2^19
    // x 15000 ms is about 7.9 billion) and must still end at the maximum. With a maximum of 120 s,
    // 2 failures stay below it and 3 meet it exactly.
    for (const Case& c : {Case{0, 1800000, 0}, Case{1, 1800000, 30000}, Case{6, 1800000, 960000},
                          Case{7, 1800000, 1800000}, Case{19, 1800000, 1800000}, Case{25, 120000, 120000},
                          Case{2, 120000, 60000}, Case{3, 120000, 120000}}) {
        EXPECT_EQ(PingThread::getOfflinePingPeriod(c.failures, c.maximum), c.period) << c.failures;
    }
    PING_INITIAL_OFFLINE_TIMEOUT_MS = 0;
    EXPECT_EQ(PingThread::getOfflinePingPeriod(5, 1800000), 0u);
    Settings::setDefaultSettings();
}

TEST_F(PingThreadTest, ARefusedIdentityCountsAsAFailureAndBacksOffToo) {
    buddy.outcome = ScriptedLocation::Outcome::RefusedIdentity;
    EXPECT_EQ(round(buddy), 1);
    EXPECT_EQ(pings.getPingState("bob")->failureCount.load(), 1u);
    EXPECT_FALSE(pings.getPingState("bob")->pingInProgress.load());
    clock.advanceMs(1500);
    EXPECT_EQ(round(buddy), 0);
    // 1.5 s lay within the 30 s pause after the first failure; 31.5 s in all is past it.
    clock.advanceMs(30000);
    EXPECT_EQ(round(buddy), 1);
    EXPECT_EQ(pings.getPingState("bob")->failureCount.load(), 2u);
}

TEST_F(PingThreadTest, NoSecondPingStartsWhileOneRuns) {
    buddy.outcome = ScriptedLocation::Outcome::WaitForGate;
    // Called directly, since round() would wait for a ping that the shut gate holds. Waiting for
    // the first connect makes sure that the requests and rounds below meet a ping in progress.
    pings.runRound();
    ASSERT_TRUE(eventually([&] { return buddy.connects.load() == 1; }));
    pings.schedulePing(UniqueID("bob"));
    pings.schedulePing(UniqueID("bob"));
    pings.runRound();
    pings.runRound();
    EXPECT_TRUE(pings.getPingState("bob")->pingInProgress.load());
    buddy.gate.open();
    ASSERT_TRUE(eventually([&] { return pings.getRunningPings() == 0; }));
    EXPECT_EQ(buddy.connects.load(), 1);
}

TEST_F(PingThreadTest, AnUnknownIdGetsNoStateAndARemovedLocationOnlyClosesItsPing) {
    pings.schedulePing(UniqueID("nobody"));
    EXPECT_FALSE(pings.hasPingState("nobody"));

    // Listed for the round, gone when its ping looks it up.
    struct Vanishing : LocationMap {
        // The inherited list still names buddy, so the round starts a ping; only the lookup by id
        // fails.
        BackupLocation* getLocation(const UniqueID&) override { return nullptr; }
    } vanishing;
    vanishing.add(&buddy);
    PingThread other{vanishing};
    other.runRound();
    ASSERT_TRUE(eventually([&] { return other.getRunningPings() == 0; }));
    EXPECT_EQ(buddy.connects.load(), 0);
    PingState* state = other.getPingState("bob");
    EXPECT_FALSE(state->pingInProgress.load());
    EXPECT_EQ(state->failureCount.load(), 0u);
    EXPECT_EQ(state->lastPingTicks.load(), TimeStamp().getTicks());
}

TEST_F(PingThreadTest, ALocationLeavingTheListIsHandedBackOnlyOnceItsRunningPingIsDoneWithIt) {
    // Nothing pinged it: nothing to wait for.
    pings.waitForPingsOf(UniqueID("nobody"));

    buddy.outcome = ScriptedLocation::Outcome::WaitForGate;
    pings.runRound();
    ASSERT_TRUE(eventually([&] { return buddy.connects.load() == 1; }));
    locations.remove(&buddy);
    std::atomic<bool> endedWhenHandedBack{false};
    std::atomic<bool> handedBack{false};
    // waitForPingsOf blocks until the ping is done, and the ping waits for the gate that the test
    // thread opens, so the wait needs its own thread. It may begin before or after the opening;
    // either way `connectEnded` must be true when it returns.
    std::thread leaving([&] {
        pings.waitForPingsOf(UniqueID("bob"));
        endedWhenHandedBack = buddy.connectEnded.load();
        handedBack = true;
    });
    buddy.gate.open();
    leaving.join();
    EXPECT_TRUE(handedBack.load());
    EXPECT_TRUE(endedWhenHandedBack.load());
}

// With a thread pool, pings run on its threads, one reused from ping to ping instead of a new
// thread each time, and the end of the ping work still interrupts a ping that waits and waits for
// it, leaving the thread to the pool.
TEST_F(PingThreadTest, PingsRunOnThePoolsThreadsAndTheEndStillInterruptsAWaitingOne) {
    // A soft limit of two leaves room for a second thread, so the item count of 1 below shows
    // reuse and not a full pool.
    PoolLimits limits;
    limits.softLimit = 2;
    ThreadPool pool(limits, 1);
    // A thread may return to the pool a little after its ping has ended, hence the polling with
    // this. A second ping started too early could get another thread, and the ids would differ.
    auto backInPool = [&](uint32_t id) {
        std::vector<ThreadPoolThread*> all = pool.getAllItems();
        return std::any_of(all.begin(), all.end(), [&](ThreadPoolThread* thread) {
            return thread->threadId == id && !pool.isCheckedOut(thread);
        });
    };
    {
        PingThread pooled{locations, &pool};
        pooled.runRound();
        ASSERT_TRUE(eventually([&] { return pooled.getRunningPings() == 0; }));
        ASSERT_EQ(buddy.connects.load(), 1);
        const uint32_t first = buddy.lastThread.load();
        ASSERT_TRUE(eventually([&] { return backInPool(first); }));
        EXPECT_EQ(pool.getItemCount(), 1u);
        pooled.schedulePing(UniqueID("bob"));
        pooled.runRound();
        ASSERT_TRUE(eventually([&] { return pooled.getRunningPings() == 0; }));
        EXPECT_EQ(buddy.connects.load(), 2);
        EXPECT_EQ(buddy.lastThread.load(), first);

        buddy.outcome = ScriptedLocation::Outcome::WaitForInterruption;
        pooled.schedulePing(UniqueID("bob"));
        pooled.runRound();
        // The ping must be inside connect() before the block ends, where the destructor of
        // `pooled` has to interrupt it. `pool` is declared outside the block and outlives it.
        ASSERT_TRUE(eventually([&] { return buddy.connects.load() == 3; }));
    }
    // Read without polling, because the destructor has waited for the ping. The thread's return to
    // the pool may come later, so that is polled.
    EXPECT_TRUE(buddy.interrupted.load());
    EXPECT_TRUE(eventually([&] { return backInPool(buddy.lastThread.load()); }));
    Testing::retireAllThreads(pool);
}

} // namespace
} // namespace Velmora
