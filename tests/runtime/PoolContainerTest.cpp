/*
 * Tests a keyed container in which one thread parks items and another claims them, waiting for the
 * key if need be. TestPen records the name of an item as the container destroys it, so a test can
 * tell destruction from mere removal. Where a claim has to block, it runs in a second thread while
 * the test moves a FakeClock, and its result is read after the join. Expiry happens in an upkeep,
 * run by claims or, once background testing is on, by a WorkManager.
 */
#include "runtime/PoolContainer.h"

#include "platform/Exceptions.h"
#include "runtime/WorkManager.h"
#include "support/Eventually.h"
#include "support/FakeClock.h"

#include <atomic>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Velmora {
namespace {

using Testing::eventually;
using Testing::FakeClock;

struct Parked {
    explicit Parked(std::string name) : name(std::move(name)) {}
    std::string name;
};

// A holding pen of named objects, like the buddy network's pens of incoming connections.
class TestPen : public TimeLimitedContainer<std::string, Parked> {
public:
    TestPen(uint32_t hardLimit, uint32_t acquireTimeoutMs, uint32_t testAgeMs)
        : TimeLimitedContainer<std::string, Parked>(hardLimit, acquireTimeoutMs, testAgeMs) {}
    // The items must go here and not in the base destructor: destroyItem is virtual, and after
    // this body its override and the record are gone. Testing stops first so that the removal does
    // not compete with a background upkeep.
    ~TestPen() override {
        stopBackgroundTesting();
        removeAllItems(-1);
    }

    bool wasDestroyed(const std::string& name) {
        std::lock_guard<std::mutex> guard(recordMutex);
        return std::find(destroyed.begin(), destroyed.end(), name) != destroyed.end();
    }
    size_t destroyedCount() {
        std::lock_guard<std::mutex> guard(recordMutex);
        return destroyed.size();
    }
    // Runs one upkeep the way a claim does: a claim for a key that is not there.
    void upkeepByClaim() {
        // Nothing is parked under this key, so with a wait of 0 the claim returns null at once and
        // lends nothing out.
        const std::string nobody = "\x01nobody";
        EXPECT_EQ(checkout(&nobody, 0), nullptr);
    }
    Parked* callCreate() {
        std::string key;
        return createItemWithKey(key);
    }

protected:
    // The name is recorded before the delete because it dies with the item. The lock covers the
    // record alone.
    void destroyItem(Parked* item) override {
        {
            std::lock_guard<std::mutex> guard(recordMutex);
            destroyed.push_back(item->name);
        }
        delete item;
    }

private:
    std::mutex recordMutex;
    std::vector<std::string> destroyed;
};

// The values are hard limit, acquire time-out and test age; the soft limit equals the hard one.
// The container refuses to make items itself, so they have to come through addItem.
TEST(PoolContainerTest, TheLimitsFollowFromTheThreeValues) {
    TestPen pen(4, 10000, 30000);
    EXPECT_EQ(pen.getMin(), 0u);
    EXPECT_EQ(pen.getHardLimit(), 4u);
    EXPECT_EQ(pen.getSoftLimit(), 4u);
    EXPECT_EQ(pen.getAcquireTimeoutMs(), 10000u);
    EXPECT_EQ(pen.getIdleTimeoutMs(), 0u);
    EXPECT_EQ(pen.getTestAgeMs(), 30000u);
    try {
        pen.callCreate();
        ADD_FAILURE() << "made an item";
    } catch (Exception& e) {
        EXPECT_EQ(e.getMessage(), "Should not get called");
    }
}

TEST(PoolContainerTest, AClaimWaitsForItsKeyToArrive) {
    FakeClock clock;
    TestPen pen(4, 10000, 0);
    const std::string key = "token-1";
    EXPECT_EQ(pen.checkout(&key, 0), nullptr) << "a wait of 0 returns at once";

    std::atomic<Parked*> claimed{nullptr};
    std::atomic<bool> returned{false};
    std::thread claimer([&] {
        claimed = pen.checkout(&key, 5000);
        returned = true;
    });
    // 2000 ms is less than the wait of 5000 ms, so the claim is still open when the item arrives.
    // A thread that starts late finds the item already there, with the same outcome.
    clock.advanceMs(2000);
    auto* item = new Parked("first");
    pen.addItem(key, item);
    claimer.join();
    EXPECT_EQ(claimed.load(), item);
    EXPECT_TRUE(pen.isCheckedOut(item));
    pen.checkin(item);

    // A key that never arrives: null once the wait has passed.
    const std::string absent = "token-2";
    std::atomic<bool> gaveUp{false};
    std::atomic<Parked*> nothing{item};
    std::thread patient([&] {
        nothing = pen.checkout(&absent, 5000);
        gaveUp = true;
    });
    // The clock moves in small steps because the test cannot know when the claim began to wait. A
    // wait of 5000 ms takes at least 100 steps of 50 ms.
    ASSERT_TRUE(eventually([&] {
        clock.advanceMs(50);
        return gaveUp.load();
    }));
    patient.join();
    EXPECT_EQ(nothing.load(), nullptr);
}

// The wait of 0 ends a claim at once only if the key is absent. If its item is lent, the claim
// waits up to the acquire time-out and then throws instead of returning null.
TEST(PoolContainerTest, AClaimForAKeyHeldBySomeoneElseWaitsUntilItComesBackOrTimesOut) {
    FakeClock clock;
    TestPen pen(4, 10000, 0);
    const std::string key = "entry";
    auto* item = new Parked("entry");
    pen.addItem(key, item);
    ASSERT_EQ(pen.checkout(&key, 0), item);

    std::atomic<Parked*> second{nullptr};
    std::thread waiter([&] { second = pen.checkout(&key, 0); });
    Platform::sleepMs(30);
    EXPECT_EQ(second.load(), nullptr);
    pen.checkin(item);
    waiter.join();
    EXPECT_EQ(second.load(), item);

    // The message is read only after the join; until then the flag alone is shared.
    std::string failure;
    std::atomic<bool> ended{false};
    std::thread timesOut([&] {
        try {
            pen.checkout(&key, 0);
        } catch (PoolException& e) {
            failure = e.getMessage();
        }
        ended = true;
    });
    ASSERT_TRUE(eventually([&] {
        // One step already exceeds the time-out by 1 ms. It is repeated because the first may fall
        // before the claim has noted its start.
        clock.advanceMs(10001);
        return ended.load();
    }));
    timesOut.join();
    EXPECT_EQ(failure, "Cannot acquire resource from object - took longer than 10000 ms");
    pen.checkin(item);
}

TEST(PoolContainerTest, AClaimWithoutAKeyTakesAnyFreeItemOrTimesOut) {
    FakeClock clock;
    TestPen pen(4, 10000, 0);
    // The message is read only after the join; until then the flag alone is shared.
    std::string failure;
    std::atomic<bool> ended{false};
    std::thread timesOut([&] {
        try {
            pen.checkout();
        } catch (PoolException& e) {
            failure = e.getMessage();
        }
        ended = true;
    });
    ASSERT_TRUE(eventually([&] {
        clock.advanceMs(10001);
        return ended.load();
    }));
    timesOut.join();
    EXPECT_EQ(failure, "Cannot acquire resource from object - took longer than 10000 ms");
    auto* item = new Parked("any");
    pen.addItem("k", item);
    EXPECT_EQ(pen.checkout(), item);
    pen.checkin(item);
}

// Fullness decides before the key does: key9 is new and key0 is taken, yet both are refused,
// although replacing key0 would leave the count at 4.
TEST(PoolContainerTest, AFullContainerRefusesEvenAReplacementAndTheCallerKeepsTheItem) {
    TestPen pen(4, 10000, 0);
    // Appended rather than "literal" + temporary, on which gcc 12 warns wrongly (-Wrestrict).
    for (int i = 0; i < 4; ++i)
        pen.addItem(std::string("key").append(std::to_string(i)),
                    new Parked(std::string("p").append(std::to_string(i))));
    for (const char* key : {"key9", "key0"}) {
        SCOPED_TRACE(key);
        // Lives on the stack, so a refusal must leave it alone: destroyItem would call delete on
        // it.
        Parked extra("extra");
        try {
            pen.addItem(key, &extra);
            ADD_FAILURE() << "accepted a fifth item";
        } catch (PoolException& e) {
            EXPECT_EQ(e.getMessage(), "Pool has reached maximum size - cannot add another item");
        }
    }
    EXPECT_EQ(pen.getItemCount(), 4u);
    EXPECT_EQ(pen.destroyedCount(), 0u);
}

// A replaced item that is free is destroyed within addItem. One that is lent stops counting at
// once but is destroyed at its check-in, so its holder's pointer stays good until then.
TEST(PoolContainerTest, ParkingUnderAKeyThatIsTakenReplacesTheEarlierItem) {
    TestPen pen(4, 10000, 0);
    const std::string key = "k";
    pen.addItem(key, new Parked("free one"));
    pen.addItem(key, new Parked("replacement"));
    EXPECT_TRUE(pen.wasDestroyed("free one"));
    EXPECT_EQ(pen.getItemCount(), 1u);

    Parked* held = pen.checkout(&key, 0);
    ASSERT_NE(held, nullptr);
    pen.addItem(key, new Parked("newest"));
    EXPECT_FALSE(pen.wasDestroyed("replacement")) << "destroyed while someone held it";
    Parked* newest = pen.checkout(&key, 0);
    ASSERT_NE(newest, nullptr);
    EXPECT_EQ(newest->name, "newest");
    pen.checkin(held);
    EXPECT_TRUE(pen.wasDestroyed("replacement"));
    pen.checkin(newest);
    EXPECT_EQ(pen.getItemCount(), 1u);
}

TEST(PoolContainerTest, ClaimingForGoodHandsTheItemOver) {
    TestPen pen(4, 10000, 0);
    const std::string key = "k";
    auto* item = new Parked("mine");
    pen.addItem(key, item);
    // The item leaves the container without a call of destroyItem, so the caller owns it and has
    // to delete it.
    Parked* taken = pen.checkoutAndRemove(&key, 0);
    EXPECT_EQ(taken, item);
    EXPECT_EQ(pen.getItemCount(), 0u);
    EXPECT_EQ(pen.checkout(&key, 0), nullptr);
    EXPECT_FALSE(pen.wasDestroyed("mine"));
    delete taken;
}

// Age runs from arrival and must exceed the test age: at 30000 ms the item stays, at 30001 ms it
// goes. While an item is claimed, the upkeep passes it over.
TEST(PoolContainerTest, AnUnclaimedItemExpiresOnceItHasWaitedLongerThanTheTestAge) {
    FakeClock clock;
    TestPen pen(50, 10000, 30000);
    pen.addItem("early", new Parked("early"));
    pen.addItem("claimed", new Parked("claimed"));
    const std::string claimedKey = "claimed";
    Parked* claimed = pen.checkout(&claimedKey, 0);

    clock.advanceMs(30000);
    pen.upkeepByClaim();
    EXPECT_FALSE(pen.wasDestroyed("early")) << "expired at exactly the test age";
    clock.advanceMs(1);
    pen.upkeepByClaim();
    EXPECT_TRUE(pen.wasDestroyed("early"));
    EXPECT_FALSE(pen.wasDestroyed("claimed")) << "expired while claimed";

    // Checked in 40 s after its arrival: its arrival still counts, so the next upkeep drops it.
    clock.advanceMs(9999);
    pen.checkin(claimed);
    EXPECT_FALSE(pen.wasDestroyed("claimed"));
    pen.upkeepByClaim();
    EXPECT_TRUE(pen.wasDestroyed("claimed"));
    EXPECT_EQ(pen.getItemCount(), 0u);
}

TEST(PoolContainerTest, WithBackgroundTestingAnItemExpiresBetweenTheTestAgeAndOnePeriodLater) {
    FakeClock clock;
    // Declared before the pen and so destroyed after it: the pen's destructor stops the background
    // testing while the manager still exists.
    WorkManager manager(nullptr, 1);
    manager.start();
    TestPen pen(50, 10000, 30000);
    pen.startBackgroundTesting(&manager, 30000);
    pen.addItem("at start", new Parked("at start"));
    clock.advanceMs(1);
    pen.addItem("a moment later", new Parked("a moment later"));

    // The first upkeep comes one clock step after 30 s: the first item has waited longer than
    // the test age, the second exactly the test age.
    clock.advanceMs(30000);
    ASSERT_TRUE(eventually([&] { return pen.wasDestroyed("at start"); }));
    const uint64_t passes = manager.getSchedulerPassCount();
    // The first pass counted may have begun before the clock moved, so a second one is awaited
    // before checking that nothing more expired.
    ASSERT_TRUE(eventually([&] { return manager.getSchedulerPassCount() >= passes + 2; }));
    EXPECT_FALSE(pen.wasDestroyed("a moment later"));
    // Claims no longer run the upkeep.
    clock.advanceMs(29999);
    // The clock is at 60000 ms and the second item is 59999 ms old, so it would be gone if this
    // claim ran the upkeep. The step to 60002 ms makes the second background upkeep due.
    pen.upkeepByClaim();
    EXPECT_FALSE(pen.wasDestroyed("a moment later"));
    clock.advanceMs(2);
    ASSERT_TRUE(eventually([&] { return pen.wasDestroyed("a moment later"); }));
    pen.stopBackgroundTesting();
}

TEST(PoolContainerTest, WithATestAgeOfZeroNothingExpires) {
    FakeClock clock;
    TestPen pen(4, 10000, 0);
    pen.addItem("k", new Parked("forever"));
    // The LL is needed because 30 days are 2592000000 ms, more than a 32-bit int holds.
    clock.advanceMs(1000LL * 3600 * 24 * 30);
    pen.upkeepByClaim();
    EXPECT_EQ(pen.getItemCount(), 1u);
    EXPECT_EQ(pen.destroyedCount(), 0u);
}

} // namespace
} // namespace Velmora
