#include "platform/HelperThreads.h"

#include "support/ChildProcess.h"

#include <atomic>
#include <gtest/gtest.h>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace Velmora {
namespace {

using Platform::forEachOnHelpers;

// Every item exactly once, whatever the count and the helpers asked for, and the call returns
// only once all are done: the counts are read right after it.
TEST(HelperThreadsTest, EveryItemIsDoneOnceBeforeTheCallReturns) {
    struct Case {
        size_t count;
        size_t helpers;
    };
    for (const Case& c : {Case{0, 4}, Case{1, 7}, Case{2, 0}, Case{17, 1}, Case{256, 7}, Case{5000, 23}}) {
        std::vector<std::atomic<int>> done(c.count);
        forEachOnHelpers(c.count, c.helpers, [&](size_t i) { done[i].fetch_add(1); });
        for (size_t i = 0; i < c.count; ++i)
            ASSERT_EQ(done[i].load(), 1) << "item " << i << " of " << c.count << " with " << c.helpers << " helpers";
    }
}

// Items that throw do not stop the others: each failure is kept in its item's place, and the
// throwing form throws the first one in item order once every item is done.
TEST(HelperThreadsTest, FailuresAreKeptInTheirPlacesAndTheFirstIsThrown) {
    const size_t count = 200;
    const std::set<size_t> failing = {3, 150, 199};
    std::vector<std::atomic<int>> done(count);
    auto each = [&](size_t i) {
        done[i].fetch_add(1);
        if (failing.count(i))
            throw std::runtime_error("item " + std::to_string(i));
    };
    const std::vector<std::exception_ptr> failures = Platform::forEachOnHelpersCatching(count, 7, each);
    ASSERT_EQ(failures.size(), count);
    for (size_t i = 0; i < count; ++i) {
        EXPECT_EQ(done[i].exchange(0), 1) << i;
        EXPECT_EQ(failures[i] != nullptr, failing.count(i) == 1) << i;
    }
    try {
        Platform::forEachOnHelpersOrThrow(count, 7, each);
        ADD_FAILURE() << "nothing was thrown";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "item 3");
    }
    for (size_t i = 0; i < count; ++i)
        EXPECT_EQ(done[i].load(), 1) << i;
}

// Batch after batch, from several callers at once, the work runs on the same few threads: a thread
// started (and ended) for each batch was what this replaced. Each batch's items wait until every
// helper asked for has one, so that the helpers really run.
TEST(HelperThreadsTest, BatchesFromSeveralCallersShareTheSameThreads) {
    std::mutex lock;
    std::set<std::thread::id> seen;
    std::atomic<uint64_t> items{0};
    constexpr size_t CALLERS = 3, BATCHES = 200, COUNT = 64, HELPERS = 7;
    std::vector<std::thread> callers;
    for (size_t c = 0; c < CALLERS; ++c)
        callers.emplace_back([&] {
            for (size_t b = 0; b < BATCHES; ++b)
                forEachOnHelpers(COUNT, HELPERS, [&](size_t) {
                    items.fetch_add(1);
                    std::lock_guard<std::mutex> guard(lock);
                    seen.insert(std::this_thread::get_id());
                });
        });
    for (std::thread& caller : callers)
        caller.join();
    EXPECT_EQ(items.load(), CALLERS * BATCHES * COUNT);
    // The callers and at most one pool of helpers, never a thread per batch.
    EXPECT_LE(seen.size(), CALLERS + 24);
    EXPECT_GT(seen.size(), CALLERS) << "no helper ever took an item";
}

// Where no thread can be had (no process or thread more allowed to an unprivileged user), the
// caller does every item itself.
TEST(HelperThreadsTest, TheCallerDoesEveryItemWhenNoThreadCanBeHad) {
    const int code = Testing::runInChild(
        [] {
            if (const int forbidden = Testing::forbidNewThreads())
                return forbidden;
            const std::thread::id caller = std::this_thread::get_id();
            std::vector<int> done(300, 0);
            bool elsewhere = false;
            forEachOnHelpers(done.size(), 7, [&](size_t i) {
                ++done[i];
                elsewhere = elsewhere || std::this_thread::get_id() != caller;
            });
            for (int each : done)
                if (each != 1)
                    return 1;
            return elsewhere ? 2 : 0;
        },
        true);
    EXPECT_EQ(code, 0) << "1: an item was not done once; 2: a helper ran; 90, 91: the limit did not hold";
}

} // namespace
} // namespace Velmora
