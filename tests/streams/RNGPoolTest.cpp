/*
 * Checks the random data drawn through the shared pool, and the pool's own bookkeeping of
 * generators. The draws are tested for length, character set and range, then for repeats across
 * threads. The last test uses a pool of its own under a fake clock, so that its item counts are
 * not disturbed by other users of the shared one.
 */
#include "streams/crypto/RNGPool.h"

#include "support/FakeClock.h"

#include <cryptopp/osrng.h>
#include <gtest/gtest.h>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace Velmora {
namespace {

using Cryptography::getRNGPool;
using Testing::FakeClock;

TEST(RNGPoolTest, RandomBytesAndKeys) {
    EXPECT_EQ(getRNGPool().generateRandomBytes(0), "");
    bytes a = getRNGPool().generateRandomBytes(32);
    bytes b = getRNGPool().generateRandomBytes(32);
    EXPECT_EQ(a.size(), 32u);
    EXPECT_NE(a, b);
    EXPECT_EQ(getRNGPool().generateAESKey().size(), 32u);
}

TEST(RNGPoolTest, RandomStringsUseLowerCaseLettersAndDigitsOnly) {
    std::set<char> seen;
    for (int i = 0; i < 200; ++i) {
        std::string text = getRNGPool().generateRandomString(8);
        ASSERT_EQ(text.size(), 8u);
        for (char c : text) {
            ASSERT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) << text;
            seen.insert(c);
        }
    }
    // The chance that 1600 even draws miss one given character is (35/36)^1600, about 10^-20, so
    // this does not fail by bad luck.
    EXPECT_EQ(seen.size(), 36u) << "1600 draws reach every one of the 36 characters";
    EXPECT_EQ(getRNGPool().generateRandomString(0), "");
}

TEST(RNGPoolTest, BoundedWordsStayInTheirClosedRange) {
    std::set<uint32_t> seen;
    for (int i = 0; i < 500; ++i) {
        uint32_t v = getRNGPool().generateRandomWord32(5, 9);
        ASSERT_GE(v, 5u);
        ASSERT_LE(v, 9u);
        seen.insert(v);
    }
    EXPECT_EQ(seen.size(), 5u) << "both ends are reachable";
    // A range of a single value is allowed and yields that value.
    EXPECT_EQ(getRNGPool().generateWord32(7, 7), 7u);
}

TEST(RNGPoolTest, ThreadsEachGetAGeneratorOfTheirOwn) {
    std::vector<std::thread> threads;
    std::vector<std::set<std::string>> results(8);
    // The vector has its eight sets before a thread starts, and each thread inserts only into
    // results[t], so no lock is needed.
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i)
                results[t].insert(getRNGPool().generateRandomBytes(16));
        });
    for (std::thread& thread : threads)
        thread.join();
    std::set<std::string> all;
    for (const auto& r : results)
        all.insert(r.begin(), r.end());
    // 8 threads with 50 draws each; a value drawn twice, in one thread or in two, would make the
    // set smaller.
    EXPECT_EQ(all.size(), 400u) << "no two draws repeat";
}

TEST(RNGPoolTest, KeepsOneGeneratorAndTrimsTheExtraOnesWhenIdle) {
    FakeClock clock;
    Cryptography::RNGPool pool;
    EXPECT_EQ(pool.getItemCount(), 0u);
    auto first = pool.autoCheckout(false);
    EXPECT_EQ(pool.getItemCount(), 1u) << "the upkeep makes one free generator and hands it out";
    {
        // The first generator is still out, so the pool has to make another one.
        auto second = pool.autoCheckout(false);
        EXPECT_NE(second.item, first.item);
        EXPECT_EQ(pool.getItemCount(), 2u);
    }
    pool.checkin(first.item);
    // Cleared after the check-in by hand, so that first no longer refers to a generator that is
    // back in the pool.
    first.item = nullptr;
    clock.advanceMs(10000);
    { Cryptography::RNGPool::Checkout notYet(pool); }
    EXPECT_EQ(pool.getItemCount(), 2u) << "trimmed at exactly the idle time-out";

    clock.advanceMs(10001);
    try {
        Cryptography::RNGPool::Checkout generator(pool);
        EXPECT_EQ(pool.getItemCount(), 1u) << "the generator above the soft limit was not trimmed";
        (*generator).GenerateWord32(0, 1);
        // The check-out is declared inside the try block, so it is destroyed before the handler
        // runs, and the pool can be examined afterwards.
        throw std::runtime_error("unwinding");
    } catch (std::runtime_error&) {
    }
    auto all = pool.getAllItems();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_FALSE(pool.isCheckedOut(all[0])) << "an unwound check-out kept its generator";
}

} // namespace
} // namespace Velmora
