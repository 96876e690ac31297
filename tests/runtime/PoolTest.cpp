/*
 * Tests a pool that makes items on demand, lends each to one holder at a time and looks after the
 * idle ones. TestPool supplies the hooks the pool calls to make, test and destroy items, and
 * counts those calls; a test swaps maker or tester to provoke a failure. The upkeep, which tests,
 * trims and tops up, runs inside check-outs until background testing hands it to a WorkManager.
 * Tests with a FakeClock step to exactly a limit and then 1 ms past it, because the limits are
 * exceeded only by a longer time.
 */
#include "runtime/Pool.h"

#include "platform/Exceptions.h"
#include "platform/Thread.h"
#include "runtime/WorkManager.h"
#include "support/Eventually.h"
#include "support/FakeClock.h"
#include "support/LogCapture.h"

#include <atomic>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>
#include <vector>

namespace Velmora {
namespace {

using Testing::eventually;
using Testing::FakeClock;
using Testing::Gate;

// The pool does not touch holders; the test with many threads counts in it how many of them have
// the item at the same moment.
struct Item {
    explicit Item(int id) : id(id) {}
    int id;
    std::atomic<int> holders{0};
};

// The order is min, hard, soft. With the default test age of 0 items are not tested, so a test
// that wants testing has to pass one.
PoolLimits makeLimits(uint32_t min, uint32_t hard, uint32_t soft, uint32_t acquireMs = 0,
                      uint32_t idleMs = 10000, uint32_t testAgeMs = 0) {
    PoolLimits limits;
    limits.min = min;
    limits.hardLimit = hard;
    limits.softLimit = soft;
    limits.acquireTimeoutMs = acquireMs;
    limits.idleTimeoutMs = idleMs;
    limits.testAgeMs = testAgeMs;
    return limits;
}

// A pool of numbered items that records what the pool asks of it.
class TestPool : public Pool<Item> {
public:
    explicit TestPool(PoolLimits limits) : Pool<Item>(limits) {}
    // Empties the pool while destroyItem still resolves to this class; in the base destructor the
    // override and its record would be gone.
    ~TestPool() override {
        stopBackgroundTesting();
        removeAllItems(-1);
    }

    // Both hooks are replaced without a lock, so a test swaps them while no other thread is using
    // the pool.
    std::function<Item*(int id)> maker = [](int id) { return new Item(id); };
    std::function<bool(Item*)> tester = [](Item*) { return true; };

    std::atomic<int> attempts{0}; // calls of canCreateItem: one per check-out attempt that may create
    std::atomic<int> created{0};
    std::atomic<int> tests{0};

    std::vector<int> destroyedIds() {
        std::lock_guard<std::mutex> guard(recordMutex);
        return destroyed;
    }
    bool wasDestroyed(int id) {
        std::lock_guard<std::mutex> guard(recordMutex);
        return std::find(destroyed.begin(), destroyed.end(), id) != destroyed.end();
    }

protected:
    // A blocked check-out calls this again on each retry, so a rising count shows a test that
    // another thread is waiting.
    bool canCreateItem() override {
        ++attempts;
        return true;
    }
    Item* createItem() override {
        // The atomic increment gives two simultaneous creators different ids, starting at 1. It
        // comes before maker runs, so created also counts items that turn out null or throw.
        int id = ++created;
        return maker(id);
    }
    void destroyItem(Item* item) override {
        {
            std::lock_guard<std::mutex> guard(recordMutex);
            destroyed.push_back(item->id);
        }
        delete item;
    }
    bool testItem(Item* item) override {
        ++tests;
        return tester(item);
    }

private:
    std::mutex recordMutex;
    std::vector<int> destroyed;
};

struct LimitCase {
    const char* label;
    PoolLimits limits;
    const char* error; // null: accepted
};

// The constructor does the checking. Min is held against both limits: 2 exceeds a soft limit of 1
// even when the hard limit is POOL_UNLIMITED. Equal values pass.
TEST(PoolTest, LimitsThatDoNotFitAreRefused) {
    const LimitCase cases[] = {
        {"min above soft", makeLimits(2, POOL_UNLIMITED, 1), "Min must be <= max"},
        {"min above hard", makeLimits(3, 2, 2), "Min must be <= max"},
        {"soft above hard", makeLimits(0, 4, 5), "softLimit must be <= hardLimit"},
        {"all zero", makeLimits(0, 0, 0, 0, 0, 0), nullptr},
        {"min equals both", makeLimits(2, 2, 2), nullptr},
    };
    for (const LimitCase& c : cases) {
        SCOPED_TRACE(c.label);
        if (c.error) {
            try {
                TestPool pool(c.limits);
                ADD_FAILURE() << "accepted";
            } catch (PoolException& e) {
                EXPECT_EQ(e.getMessage(), c.error);
            }
        } else {
            EXPECT_NO_THROW(TestPool pool(c.limits));
        }
    }
}

// Here the key is the item pointer itself, and a null one matches nothing. A keyed check-out does
// not make an item for an unknown key, and a min of 0 gives the upkeep nothing to top up.
TEST(PoolTest, AllZeroLimitsNeverMakeAnItem) {
    TestPool pool(makeLimits(0, 0, 0, 0, 0, 0));
    Item* key = nullptr;
    EXPECT_EQ(pool.checkout(&key, 0), nullptr);
    EXPECT_EQ(pool.created.load(), 0);
    EXPECT_EQ(pool.getItemCount(), 0u);
}

TEST(PoolTest, ACheckedInItemIsLentAgain) {
    FakeClock clock;
    TestPool pool(makeLimits(0, 4, 4));
    Item* first = pool.checkout();
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(pool.isCheckedOut(first));
    pool.checkin(first);
    EXPECT_FALSE(pool.isCheckedOut(first));
    EXPECT_EQ(pool.checkout(), first);
    // The first item is lent at this point and the count is below the hard limit, so the pool
    // makes another.
    Item* second = pool.checkout();
    EXPECT_NE(second, first);
    EXPECT_EQ(pool.created.load(), 2);
    EXPECT_EQ(pool.getItemCount(), 2u);
    pool.checkin(first);
    pool.checkin(second);
}

TEST(PoolTest, AWaitingCheckoutGetsTheFirstItemCheckedIn) {
    FakeClock clock;
    TestPool pool(makeLimits(0, 2, 2));
    Item* a = pool.checkout();
    Item* b = pool.checkout();
    std::atomic<Item*> third{nullptr};
    std::thread waiter([&] { third = pool.checkout(); });
    // The check-outs of a and b count one attempt each, so a fourth means that the waiter has come
    // back for a second try.
    ASSERT_TRUE(eventually([&] { return pool.attempts.load() >= 4; })); // it is waiting
    EXPECT_EQ(third.load(), nullptr);
    pool.checkin(b);
    waiter.join();
    EXPECT_EQ(third.load(), b);
    EXPECT_EQ(pool.created.load(), 2);
    pool.checkin(a);
    pool.checkin(b);
}

TEST(PoolTest, ACheckoutThatWaitsTooLongFailsAndLeavesThePoolAsItWas) {
    FakeClock clock;
    TestPool pool(makeLimits(0, 2, 2, 30000));
    Item* a = pool.checkout();
    Item* b = pool.checkout();
    std::string failure;
    std::atomic<bool> done{false};
    std::thread waiter([&] {
        try {
            pool.checkout();
        } catch (PoolException& e) {
            failure = e.getMessage();
        }
        done = true;
    });
    ASSERT_TRUE(eventually([&] { return pool.attempts.load() >= 3; })); // its start is noted
    clock.advanceMs(30000);
    int seen = pool.attempts.load();
    // One attempt may have been under way when the clock moved. The second must have begun
    // afterwards, so the waiter has seen exactly 30000 ms pass and still goes on.
    ASSERT_TRUE(eventually([&] { return pool.attempts.load() >= seen + 2; }));
    EXPECT_FALSE(done.load()) << "gave up at exactly the time-out";
    clock.advanceMs(1);
    waiter.join();
    EXPECT_EQ(failure, "Cannot acquire resource from object - took longer than 30000 ms");
    EXPECT_EQ(pool.getItemCount(), 2u);
    EXPECT_TRUE(pool.isCheckedOut(a));
    EXPECT_TRUE(pool.isCheckedOut(b));
    pool.checkin(a);
    pool.checkin(b);
}

TEST(PoolTest, CheckinDestroysUnknownItemsAndItemsAboveTheHardLimit) {
    FakeClock clock;
    TestPool pool(makeLimits(0, 1, 1));
    // An item the pool never made is destroyed by its check-in.
    pool.checkin(new Item(99));
    EXPECT_TRUE(pool.wasDestroyed(99));

    // Two creators that read the count at the same moment take the pool past its hard limit;
    // the first check-in brings it back.
    std::atomic<int> inside{0};
    pool.maker = [&](int id) {
        ++inside;
        // Each creator stays here until the other has arrived too, so both have passed the limit
        // check while the count was 0. That gives two items under a hard limit of 1.
        eventually([&] { return inside.load() >= 2; });
        return new Item(id);
    };
    Item* held[2] = {nullptr, nullptr};
    std::thread one([&] { held[0] = pool.checkout(); });
    std::thread two([&] { held[1] = pool.checkout(); });
    one.join();
    two.join();
    ASSERT_NE(held[0], nullptr);
    ASSERT_NE(held[1], nullptr);
    EXPECT_EQ(pool.getItemCount(), 2u);
    // Copied now because the check-in deletes the item: the count of 2 is above the hard limit.
    // The second check-in finds a count of 1, and its item stays.
    int firstId = held[0]->id;
    pool.checkin(held[0]);
    EXPECT_TRUE(pool.wasDestroyed(firstId));
    EXPECT_EQ(pool.getItemCount(), 1u);
    pool.checkin(held[1]);
    EXPECT_EQ(pool.getItemCount(), 1u);
    EXPECT_FALSE(pool.isCheckedOut(held[1]));
}

TEST(PoolTest, RemoveAllItemsDestroysFreeItemsNowAndLentItemsAtTheirReturn) {
    FakeClock clock;
    TestPool pool(makeLimits(0, 4, 4));
    Item* lent = pool.checkout();
    Item* spare = pool.checkout();
    int lentId = lent->id, spareId = spare->id;
    pool.checkin(spare);
    // The count drops to 0 although one item is still lent. The pool has forgotten that item, so
    // its check-in destroys it like an unknown one.
    EXPECT_TRUE(pool.removeAllItems(-1));
    EXPECT_EQ(pool.getItemCount(), 0u);
    EXPECT_TRUE(pool.wasDestroyed(spareId));
    EXPECT_FALSE(pool.wasDestroyed(lentId));
    pool.checkin(lent);
    EXPECT_TRUE(pool.wasDestroyed(lentId));
}

TEST(PoolTest, IdleItemsAreTestedOncePerTestAge) {
    FakeClock clock;
    TestPool pool(makeLimits(0, 4, 4, 0, 10000, 1000));
    Item* item = pool.checkout();
    pool.checkin(item); // lastTested is its arrival
    clock.advanceMs(1000);
    // The check-out runs the upkeep at 1000 ms, which is not yet past the test age. Checking the
    // item in does not restart that age, as the test 1 ms later shows.
    pool.checkin(pool.checkout());
    EXPECT_EQ(pool.tests.load(), 0) << "tested at exactly the test age";
    clock.advanceMs(1);
    EXPECT_EQ(pool.checkout(), item);
    EXPECT_EQ(pool.tests.load(), 1);
    pool.checkin(item);
    // The item passed its test at 1001 ms. At 1601 ms it is 600 ms past that, and at 2002 ms it is
    // 1001 ms past, so the second test falls due.
    clock.advanceMs(600);
    pool.checkin(pool.checkout());
    EXPECT_EQ(pool.tests.load(), 1) << "a passed test starts a new test age";
    clock.advanceMs(401);
    pool.checkin(pool.checkout());
    EXPECT_EQ(pool.tests.load(), 2);
}

TEST(PoolTest, AFailedTestDestroysTheItem) {
    FakeClock clock;
    Testing::LogFileCapture log(4);
    TestPool pool(makeLimits(0, 4, 4, 0, 10000, 1000));
    pool.tester = [](Item*) { return false; };
    Item* item = pool.checkout();
    int id = item->id;
    pool.checkin(item);
    clock.advanceMs(1001);
    Item* next = pool.checkout();
    EXPECT_TRUE(pool.wasDestroyed(id));
    // Ids are compared, not pointers, since the new item may be given the address of the deleted
    // one.
    EXPECT_NE(next->id, id);
    auto messages = log.messages();
    EXPECT_NE(std::find(messages.begin(), messages.end(), "Test failed for item in pool - removing now"),
              messages.end());
    pool.checkin(next);
}

// The exception stays inside the upkeep: a is destroyed, b is still tested and lent by the same
// check-out, and b is free again after its check-in.
TEST(PoolTest, ATestThatThrowsCountsAsFailedAndLeavesNoItemStuck) {
    FakeClock clock;
    TestPool pool(makeLimits(0, 4, 4, 0, 10000, 1000));
    Item* a = pool.checkout();
    Item* b = pool.checkout();
    int aId = a->id;
    // Captures the id by value because a itself is deleted when its test fails.
    pool.tester = [aId](Item* item) {
        if (item->id == aId)
            THROW_EXCEPTION(NetworkException("ping failed"));
        return true;
    };
    pool.checkin(a);
    pool.checkin(b);
    clock.advanceMs(1001);
    Item* next = pool.checkout();
    EXPECT_TRUE(pool.wasDestroyed(aId));
    EXPECT_EQ(next, b);
    EXPECT_EQ(pool.getItemCount(), 1u);
    pool.checkin(next);
    EXPECT_FALSE(pool.isCheckedOut(b));
}

TEST(PoolTest, WithoutATestAgeItemsAreNeverTested) {
    FakeClock clock;
    TestPool pool(makeLimits(0, 4, 4, 0, 10000, 0));
    pool.checkin(pool.checkout());
    // A year is 31536000000 ms, so the product needs the LL to stay clear of int overflow.
    clock.advanceMs(1000LL * 3600 * 24 * 365);
    pool.checkin(pool.checkout());
    EXPECT_EQ(pool.tests.load(), 0);
}

TEST(PoolTest, IdleItemsAboveTheSoftLimitAreTrimmed) {
    FakeClock clock;
    TestPool pool(makeLimits(0, 10, 2, 0, 10000, 0));
    std::vector<Item*> items;
    for (int i = 0; i < 4; ++i)
        items.push_back(pool.checkout());
    for (Item* item : items)
        pool.checkin(item);
    clock.advanceMs(10000);
    pool.checkin(pool.checkout());
    EXPECT_EQ(pool.getItemCount(), 4u) << "trimmed at exactly the idle time-out";
    clock.advanceMs(1);
    // One item was lent a moment ago, but the other three have lain untouched for 10001 ms, enough
    // to trim two.
    Item* kept = pool.checkout();
    // The upkeep destroys two of the four (count 4, soft limit 2) before it hands one out.
    EXPECT_EQ(pool.getItemCount(), 2u);
    EXPECT_EQ(pool.destroyedIds().size(), 2u);
    pool.checkin(kept);
}

TEST(PoolTest, UpkeepTopsThePoolUpToItsMinimum) {
    FakeClock clock;
    TestPool pool(makeLimits(3, 10, 10));
    Item* key = nullptr;
    EXPECT_EQ(pool.checkout(&key, 0), nullptr); // unknown key; the upkeep ran all the same
    EXPECT_EQ(pool.getItemCount(), 3u);
    for (Item* item : pool.getAllItems())
        EXPECT_FALSE(pool.isCheckedOut(item));
}

// With a min of 1 the upkeep also tries to make an item, and its failure must not end a check-out
// that needs none. A check-out that does need one throws: a PoolException for null, or the maker's
// own exception. Neither leaves an entry behind.
TEST(PoolTest, AnItemThatCannotBeMadeFailsTheCheckoutButNotTheUpkeep) {
    FakeClock clock;
    TestPool pool(makeLimits(1, 10, 10));
    pool.maker = [](int) -> Item* { return nullptr; };
    Item* key = nullptr;
    EXPECT_EQ(pool.checkout(&key, 0), nullptr); // the top-up's failure is only logged
    try {
        pool.checkout();
        ADD_FAILURE() << "no exception";
    } catch (PoolException& e) {
        EXPECT_EQ(e.getMessage(), "created object was null");
    }
    pool.maker = [](int) -> Item* { THROW_EXCEPTION(FileException("no handle")); };
    EXPECT_THROW(pool.checkout(), FileException);
    EXPECT_EQ(pool.getItemCount(), 0u);
}

TEST(PoolTest, AutoCheckinGivesBackOrDestroysAtTheEndOfItsScope) {
    FakeClock clock;
    TestPool pool(makeLimits(0, 4, 4));
    Item* item;
    {
        auto scope = pool.autoCheckout(false);
        item = scope.item;
        EXPECT_TRUE(pool.isCheckedOut(item));
    }
    // The pointer is still good here because the scope gave the item back to the pool, which keeps
    // it.
    EXPECT_FALSE(pool.isCheckedOut(item));
    EXPECT_EQ(pool.getItemCount(), 1u);
    const int id = item->id;
    {
        auto scope = pool.autoCheckout(false);
        EXPECT_EQ(scope.item, item);
        scope.removeOnRelease = true;
    }
    EXPECT_TRUE(pool.wasDestroyed(id));
    EXPECT_EQ(pool.getItemCount(), 0u);
    {
        Item* absent = nullptr;
        auto scope = pool.autoCheckout(&absent, 0);
        // A scope may hold no item. Its end then gives nothing back, so the record still shows one
        // destroyed item, the one from the scope before.
        EXPECT_EQ(scope.item, nullptr);
    }
    EXPECT_EQ(pool.getItemCount(), 0u);
    EXPECT_EQ(pool.destroyedIds().size(), 1u);
}

TEST(PoolTest, AutoCheckinCanBeMovedWithoutGivingTheItemBackTwice) {
    FakeClock clock;
    TestPool pool(makeLimits(0, 4, 4));
    std::vector<PoolAutoCheckin<Item>> scopes;
    scopes.push_back(pool.autoCheckout(true));
    Item* item = scopes.front().item;
    auto moved = std::move(scopes.front());
    // Destroys the scope that was moved from. It must have let go of the item, or the item would
    // be checked in here while moved still holds it.
    scopes.clear();
    EXPECT_TRUE(pool.isCheckedOut(item));
    EXPECT_EQ(moved.item, item);
}

TEST(PoolTest, NoItemIsEverLentToTwoThreadsAtOnce) {
    // Runs on real time with six threads for at most three items, so check-outs have to wait for
    // each other. The idle time-out of 5 ms and the soft limit of 2 let trimming happen in
    // between.
    TestPool pool(makeLimits(1, 3, 2, 0, 5, 0));
    std::atomic<int> overlaps{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 150; ++i) {
                auto scope = pool.autoCheckout(false);
                // fetch_add returns the value before the addition, so anything but 0 means that
                // another thread has this item too.
                if (scope.item->holders.fetch_add(1) != 0)
                    ++overlaps;
                std::this_thread::yield();
                scope.item->holders.fetch_sub(1);
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(overlaps.load(), 0);
    // Creators that read the count together can pass the hard limit, by at most one item for each
    // of the six threads.
    EXPECT_LE(pool.getItemCount(), 3u + 6u);
}

TEST(PoolTest, AnInterruptedWaitLeavesTheCheckoutWithNothingTaken) {
    FakeClock clock;
    TestPool pool(makeLimits(0, 1, 1));
    Item* only = pool.checkout();
    struct Waiter {
        TestPool* pool;
        std::atomic<bool> interrupted{false};
        std::atomic<bool> gotItem{false};
    } waiter{&pool};
    uint32_t id = Thread::startThread(
        [](void* argument) {
            auto* w = static_cast<Waiter*>(argument);
            try {
                w->pool->checkout();
                w->gotItem = true;
            } catch (ThreadInterruptedException&) {
                w->interrupted = true;
            }
        },
        &waiter, PRIORITY_NORMAL, "poolWaiter");
    // The check-out of only counts once, so a third attempt means that the waiter is already
    // retrying and the interrupt meets a blocked check-out.
    ASSERT_TRUE(eventually([&] { return pool.attempts.load() >= 3; }));
    Thread::interrupt(id);
    ASSERT_TRUE(eventually([&] { return waiter.interrupted.load(); }));
    EXPECT_FALSE(waiter.gotItem.load());
    EXPECT_EQ(pool.getItemCount(), 1u);
    // The thread works through a pointer to waiter, a local of this test, so it must have ended
    // before the test returns.
    EXPECT_TRUE(eventually([&] { return !Thread::isRunning(id); }));
    pool.checkin(only);
}

TEST(PoolTest, BackgroundTestingRunsTheUpkeepAsARecurringWorkInsteadOfTheCheckouts) {
    FakeClock clock;
    WorkManager manager(nullptr, 1);
    manager.start();
    TestPool pool(makeLimits(0, 4, 4, 0, 10000, 1000));
    pool.tester = [](Item*) { return false; };
    Item* item = pool.checkout();
    int id = item->id;
    pool.checkin(item);

    pool.startBackgroundTesting(&manager, 5000);
    EXPECT_TRUE(pool.isBackgroundTesting());

    clock.advanceMs(1001);
    // At 1001 ms the item is past its test age and the tester would fail it. Getting the same item
    // back shows that the upkeep did not run here.
    EXPECT_EQ(pool.checkout(), item) << "a check-out ran the upkeep";
    pool.checkin(item);
    EXPECT_EQ(pool.tests.load(), 0);

    clock.advanceMs(3998); // 4999 ms after the testing started
    uint64_t passes = manager.getSchedulerPassCount();
    ASSERT_TRUE(eventually([&] { return manager.getSchedulerPassCount() >= passes + 2; }));
    EXPECT_EQ(pool.tests.load(), 0);

    // Brings the clock to 5001 ms, past the period of 5000. The upkeep fails the item, and with a
    // min of 0 it makes no replacement.
    clock.advanceMs(2);
    ASSERT_TRUE(eventually([&] { return pool.wasDestroyed(id); }));
    EXPECT_EQ(pool.getItemCount(), 0u);

    pool.stopBackgroundTesting();
    EXPECT_FALSE(pool.isBackgroundTesting());
    // Stopping must also take the recurring work out of the manager, or it would go on calling
    // into a pool that is about to be destroyed.
    EXPECT_EQ(manager.getWorkCount(), 0u);
}

} // namespace
} // namespace Velmora
