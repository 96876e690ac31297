/*
 * Checks that the pool lends each caller a generator of its own, reuses and trims generators, and
 * keeps words within their bounds. A check-out returns a handle whose item is the generator, and
 * upkeep during a check-out makes or drops free ones by the clock.
 */
#include "runtime/RNGPool.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "support/FakeClock.h"

namespace Velmora::Cryptography {
namespace {

using Testing::FakeClock;

TEST(RNGPoolTest, KeepsOneGeneratorAndTrimsTheExtraOnesWhenIdle) {
    FakeClock clock;
    RNGPool pool;
    EXPECT_EQ(pool.getItemCount(), 0u);
    auto first = pool.autoCheckout(false);
    EXPECT_EQ(pool.getItemCount(), 1u) << "the upkeep makes one free generator and hands it out";
    {
        // The first generator is still out, so this check-out has to make another; the handle's
        // scope ends before the clock moves.
        auto second = pool.autoCheckout(false);
        EXPECT_NE(second.item, first.item);
        EXPECT_EQ(pool.getItemCount(), 2u);
    }
    auto* kept = first.item;
    pool.checkin(first.item);
    // Cleared after the check-in by hand, so the handle no longer names a generator that is back
    // in the pool.
    first.item = nullptr;

    clock.advanceMs(10001);
    auto after = pool.autoCheckout(false);
    EXPECT_EQ(pool.getItemCount(), 1u) << "one generator above the soft limit was not trimmed";
    EXPECT_NE(after.item, nullptr);
    (void)kept;
}

TEST(RNGPoolTest, WordsStayWithinTheirBoundsAndCoverThem) {
    RNGPool pool;
    std::set<uint32_t> seen;
    for (int i = 0; i < 400; ++i) {
        uint32_t value = pool.generateWord32(3, 6);
        ASSERT_GE(value, 3u);
        ASSERT_LE(value, 6u);
        seen.insert(value);
    }
    // Both bounds are inclusive: 3, 4, 5 and 6 make four values.
    EXPECT_EQ(seen.size(), 4u);
    EXPECT_EQ(pool.generateWord32(7, 7), 7u);
}

TEST(RNGPoolTest, ThreadsDrawAtTheSameTimeFromGeneratorsOfTheirOwn) {
    RNGPool pool;
    std::vector<std::thread> threads;
    // Sized before the threads start, so each one appends to its own vector without a lock.
    std::vector<std::vector<uint32_t>> drawn(4);
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i)
                drawn[t].push_back(pool.generateWord32(0, 0xFFFFFFFFu));
        });
    for (std::thread& thread : threads)
        thread.join();
    std::set<uint32_t> all;
    for (const auto& values : drawn)
        all.insert(values.begin(), values.end());
    // 800 full-range words from sound generators practically never collide.
    EXPECT_GT(all.size(), 795u);
    EXPECT_GE(pool.getItemCount(), 1u);
}

} // namespace
} // namespace Velmora::Cryptography
