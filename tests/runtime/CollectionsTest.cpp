/*
 * Exercises Map, Set and MapIterator: what each operation returns, what it leaves alone, and what
 * happens while a thread holds the mutex. The ordering tests fill their map out of key order
 * through mapOf, so a sorted result has to come from the container. The threaded tests start
 * writers with std::async and put a time limit on each wait. They rest on one rule: a thread that
 * holds getMutex() can go on calling the map, while a writer on another thread waits for the lock.
 */
#include "runtime/Collections.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "support/ExpectException.h"

namespace Velmora {
namespace {

using namespace std::chrono_literals;

constexpr auto WAIT_BOUND = 10s;

Map<std::string, int> mapOf(std::initializer_list<std::pair<const std::string, int>> entries) {
    Map<std::string, int> map;
    for (const auto& [key, value] : entries)
        map.set(key, value);
    return map;
}

TEST(CollectionsTest, MapOperations) {
    Map<std::string, int> map = mapOf({{"b", 2}, {"a", 1}});
    int value = -1;
    EXPECT_TRUE(map.get("a", value));
    EXPECT_EQ(value, 1);
    EXPECT_FALSE(map.get("z", value));
    EXPECT_EQ(value, 1); // untouched
    EXPECT_TRUE(map.contains("b"));
    map.set("b", 20);
    ASSERT_NE(map.getPointer("b"), nullptr);
    EXPECT_EQ(*map.getPointer("b"), 20);
    *map.getPointer("b") = 21;
    EXPECT_TRUE(map.get("b", value));
    EXPECT_EQ(value, 21);
    EXPECT_EQ(map.getPointer("z"), nullptr);
    map.remove("b");
    map.remove("z");
    EXPECT_FALSE(map.contains("b"));
    EXPECT_EQ(map.size(), 1u);
    map.clear();
    EXPECT_TRUE(map.empty());
}

TEST(CollectionsTest, PopFirstTakesTheSmallestKey) {
    Map<std::string, int> map = mapOf({{"m", 2}, {"c", 1}, {"x", 3}});
    std::string key = "untouched";
    int value = -1;
    std::vector<std::string> order;
    // The fourth call finds the map empty, returns false and leaves both outputs alone, so key and
    // value still hold x and 3 afterwards.
    while (map.popFirst(key, value))
        order.push_back(key + "=" + std::to_string(value));
    EXPECT_EQ(order, (std::vector<std::string>{"c=1", "m=2", "x=3"}));
    EXPECT_EQ(key, "x");
    EXPECT_EQ(value, 3);
}

TEST(CollectionsTest, CopyIntoCopiesAtMostCountInKeyOrder) {
    const Map<std::string, int> map = mapOf({{"c", 3}, {"a", 1}, {"b", 2}});
    const struct {
        uint32_t count;
        std::map<std::string, int> expected;
    } cases[] = {
        {0, {{"z", 0}, {"a", 9}}},
        {1, {{"z", 0}, {"a", 1}}},
        {2, {{"z", 0}, {"a", 1}, {"b", 2}}},
        {Map<std::string, int>::ALL, {{"z", 0}, {"a", 1}, {"b", 2}, {"c", 3}}},
        {100, {{"z", 0}, {"a", 1}, {"b", 2}, {"c", 3}}},
    };
    for (const auto& c : cases) {
        // The target starts with entries of its own: z is not in the map and must survive, while a
        // shows whether copying overwrites. With count 0 it stays 9, with count 1 it becomes 1.
        std::map<std::string, int> out{{"z", 0}, {"a", 9}};
        map.copyInto(out, c.count);
        EXPECT_EQ(out, c.expected) << c.count;
    }
}

TEST(CollectionsTest, CopiesAreIndependentAndHoldTheirOwnMutex) {
    Map<std::string, int> original = mapOf({{"a", 1}});
    Map<std::string, int> copy = original;
    copy.set("b", 2);
    EXPECT_FALSE(original.contains("b"));
    EXPECT_NE(&copy.getMutex(), &original.getMutex());
    original = copy;
    EXPECT_TRUE(original.contains("b"));
    Map<std::string, int>& same = original;
    original = same;
    EXPECT_EQ(original.size(), 2u);

    FunctionMutexLock holdOriginal(original.getMutex());
    // The write has to come from another thread, because the one holding the lock could enter the
    // same mutex again. Finishing in time shows that copy.set does not wait for original's mutex.
    auto other = std::async(std::launch::async, [&copy]() { copy.set("c", 3); });
    EXPECT_EQ(other.wait_for(WAIT_BOUND), std::future_status::ready);
}

TEST(CollectionsTest, AnOwnerHoldingTheMutexMayCallTheOperations) {
    Map<std::string, int> map = mapOf({{"a", 1}});
    FunctionMutexLock lock(map.getMutex());
    map.set("b", 2);
    int value = 0;
    EXPECT_TRUE(map.get("b", value));
    // The stored values are changed in place, under the lock taken above: a goes from 1 to 11.
    for (auto& [key, stored] : map.unlockedItems())
        stored += 10;
    EXPECT_EQ(*map.getPointer("a"), 11);
}

TEST(CollectionsTest, ConcurrentWritersLoseNothing) {
    Map<int, int> map;
    Set<int> set;
    std::vector<std::future<void>> writers;
    for (int t = 0; t < 4; ++t) {
        writers.push_back(std::async(std::launch::async, [&map, &set, t]() {
            for (int i = 0; i < 2000; ++i) {
                // Each writer has its own key range, 0 to 1999 for t = 0 and 10000 to 11999 for t
                // = 1, so they never overlap. Every odd i removes the even key before it, leaving
                // 1000 of 2000 in the map; the set keeps all 2000.
                map.set(t * 10000 + i, i);
                set.insert(t * 10000 + i);
                if (i % 2)
                    map.remove(t * 10000 + i - 1);
            }
        }));
    }
    for (auto& writer : writers)
        ASSERT_EQ(writer.wait_for(WAIT_BOUND), std::future_status::ready);
    EXPECT_EQ(map.size(), 4u * 1000u);
    EXPECT_EQ(set.size(), 4u * 2000u);
}

TEST(CollectionsTest, SetOperations) {
    Set<std::string> set;
    EXPECT_TRUE(set.insert("b"));
    EXPECT_TRUE(set.insert("a"));
    EXPECT_FALSE(set.insert("a"));
    EXPECT_TRUE(set.contains("a"));
    set.insert("c");
    set.remove("c");
    set.remove("zz");
    EXPECT_FALSE(set.contains("c"));

    std::set<std::string> items{"x"};
    set.getItems(&items); // adds to what is there
    EXPECT_EQ(items, (std::set<std::string>{"a", "b", "x"}));

    set.insert("c");
    const struct {
        size_t maximum;
        std::set<std::string> expected;
    } cases[] = {{0, {"q"}}, {1, {"a", "q"}}, {2, {"a", "b", "q"}}, {10, {"a", "b", "c", "q"}}};
    for (const auto& c : cases) {
        std::set<std::string> out{"q"};
        // The q already in the target does not count towards the limit: maximum 1 gives a and q.
        set.copyUpTo(out, c.maximum);
        EXPECT_EQ(out, c.expected) << c.maximum;
    }
}

TEST(CollectionsTest, IteratorWalksInKeyOrderAndErases) {
    Map<std::string, int> map = mapOf({{"d", 4}, {"b", 2}, {"a", 1}, {"c", 3}});
    MapIterator<std::string, int> it(map);
    std::string walked;
    while (it.hasCurrent()) {
        std::string key = it.getCurrentKey();
        walked += key + std::to_string(*it.getCurrent());
        // erase already moves the cursor on, so calling next after it as well would skip c once b
        // is erased.
        if (key == "b" || key == "d")
            it.erase(); // the cursor is now on the entry that followed
        else
            it.next();
    }
    EXPECT_EQ(walked, "a1b2c3d4");
    EXPECT_EQ(map.size(), 2u);
    EXPECT_TRUE(map.contains("a"));
    EXPECT_TRUE(map.contains("c"));

    // Past the end, getCurrent gives null and next and erase do nothing, but getCurrentKey throws.
    EXPECT_EQ(it.getCurrent(), nullptr);
    it.next();
    it.erase();
    EXPECT_FALSE(it.hasCurrent());
    EXPECT_EQ(Testing::messageOfThrown<InvalidArgException>([&]() { it.getCurrentKey(); }),
              "The map iterator has no current entry");

    Map<std::string, int> empty;
    using LockedIterator = Map<std::string, int>::LockedIterator;
    EXPECT_FALSE(LockedIterator(empty).hasCurrent());
}

TEST(CollectionsTest, AWalkUnderTheOwnersLockKeepsOtherWritersOut) {
    Map<std::string, int> map = mapOf({{"a", 1}, {"b", 2}});
    // Declared outside the locked block because a future from std::async waits for its task when
    // destroyed. Destroyed while the lock was still held, it would wait for a writer that cannot
    // proceed.
    std::future<void> writer;
    std::vector<std::string> seen;
    {
        FunctionMutexLock lock(map.getMutex());
        // The key aa sorts between a and b, so an insert that slipped in during the walk could
        // turn up in seen.
        writer = std::async(std::launch::async, [&map]() { map.set("aa", 0); });
        for (MapIterator<std::string, int> it(map); it.hasCurrent(); it.next()) {
            seen.push_back(it.getCurrentKey());
            EXPECT_EQ(writer.wait_for(10ms), std::future_status::timeout) << "a writer got in during the walk";
        }
    }
    ASSERT_EQ(writer.wait_for(WAIT_BOUND), std::future_status::ready);
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(map.contains("aa"));
}

} // namespace
} // namespace Velmora
