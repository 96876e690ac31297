/*
 * Checks a counter kept per key, whose keys vanish when their count returns to zero, and a scope
 * guard that takes one off a plain integer. The map is built with either a mutex or a null
 * pointer, and the guard also works with no mutex given.
 */
#include "runtime/CounterMap.h"

#include "platform/Exceptions.h"

#include <gtest/gtest.h>
#include <string>

namespace Velmora {
namespace {

TEST(CounterMapTest, KeysArePresentExactlyWhileTheirCountIsAboveZero) {
    Mutex mutex;
    CounterMap<std::string> counts(false, &mutex);
    EXPECT_EQ(counts.get("SY"), 0);
    EXPECT_EQ(counts.increment("SY"), 1);
    EXPECT_EQ(counts.increment("SY"), 2);
    EXPECT_EQ(counts.increment("DL"), 1);
    EXPECT_EQ(counts.decrement("SY"), 1);
    EXPECT_EQ(counts.decrement("SY"), 0);
    EXPECT_EQ(counts.get("SY"), 0);
    EXPECT_EQ(counts.snapshot(), (std::map<std::string, int32_t>{{"DL", 1}}));
}

TEST(CounterMapTest, DecrementingBelowZeroIsRefusedUnlessIgnored) {
    // The first argument picks the policy below zero: false throws, true returns 0 and stores no
    // key.
    CounterMap<std::string> strict(false, nullptr);
    try {
        strict.decrement("SY");
        ADD_FAILURE() << "no exception";
    } catch (InvalidArgException& e) {
        EXPECT_EQ(e.getMessage(), "Tried to decrement below zero");
    }
    CounterMap<std::string> lenient(true, nullptr);
    EXPECT_EQ(lenient.decrement("SY"), 0);
    EXPECT_TRUE(lenient.snapshot().empty());
}

TEST(CounterMapTest, ADecrementerTakesOneOffHoweverItsScopeEnds) {
    Mutex mutex;
    int32_t counter = 2;
    { Decrementer<int32_t> normal(&counter, &mutex); }
    EXPECT_EQ(counter, 1);
    try {
        // The throw destroys this guard during unwinding, so the counter has gone from 1 to 0
        // before the handler is entered.
        Decrementer<int32_t> unwinding(&counter);
        throw std::runtime_error("leaving");
    } catch (std::runtime_error&) {
    }
    EXPECT_EQ(counter, 0);
}

} // namespace
} // namespace Velmora
