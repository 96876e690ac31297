#include "platform/RunAside.h"

#include "support/ChildProcess.h"

#include <gtest/gtest.h>
#include <stdexcept>
#include <thread>

namespace Velmora {
namespace {

using Platform::runAside;

// What runAside did with a work that gives its thread's id, and with one that throws: 0 when the
// first ran on a thread other than the caller's (aside) or on the caller's (here), as expected,
// and the second's exception came through its future.
int runBoth(bool aside) {
    const std::thread::id caller = std::this_thread::get_id();
    std::future<std::thread::id> ran = runAside([] { return std::this_thread::get_id(); });
    if ((ran.get() != caller) != aside)
        return 1;
    std::future<void> failing = runAside([] { throw std::runtime_error("the work failed"); });
    try {
        failing.get();
        return 2;
    } catch (const std::runtime_error& e) {
        return std::string(e.what()) == "the work failed" ? 0 : 3;
    }
}

// The work runs on a thread of its own; where no thread can be had (no process or thread more
// allowed to an unprivileged user), on the caller's, with the same result and failure.
TEST(RunAsideTest, WorkRunsAsideOrHereWhenNoThreadCanBeHad) {
    EXPECT_EQ(runBoth(true), 0) << "1: ran on the caller's thread; 2, 3: the failure was lost";
    const int code = Testing::runInChild(
        [] {
            if (const int forbidden = Testing::forbidNewThreads())
                return forbidden;
            return runBoth(false);
        },
        true);
    EXPECT_EQ(code, 0) << "1: ran aside all the same; 2, 3: the failure was lost; 90, 91: the limit did not hold";
}

} // namespace
} // namespace Velmora
