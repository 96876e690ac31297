/*
 * Starts real threads through Thread and checks their registration, names, interruption, sleeping,
 * polling, joining and the clean shutdown of the process. Results travel back through promises and
 * atomics and are mostly judged on the test's own thread, with waits bounded by WAIT_BOUND. A
 * thread enters the registry by itself some time after startThread returned, so a test must know
 * it is registered before interrupting it. Sleep slices are observed through a replaced sleeper
 * and a fake clock instead of real time. Scenarios that end the process or shut threads down for
 * good run as death tests in a child process.
 */
#include "platform/Thread.h"

#include "platform/CurrentThread.h"
#include "platform/Exceptions.h"
#include "platform/Mutex.h"
#include "support/FakeClock.h"
#include "support/LogCapture.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <pthread.h>
#include <stdexcept>
#include <string>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace Velmora {
namespace {

using namespace std::chrono_literals;

// Every wait in these tests is bounded; a bound that runs out fails the test instead of hanging.
constexpr auto WAIT_BOUND = 10s;

// get alone would wait without a limit, so the bounded wait comes first. A timeout is thrown
// because there is no value to return, and the exception fails the test.
template <class T> T awaitValue(std::future<T>& future) {
    if (future.wait_for(WAIT_BOUND) != std::future_status::ready)
        throw std::runtime_error("timed out waiting for a thread");
    return future.get();
}

// Joins with a bound: Thread::join itself has none.
bool awaitEnd(uint32_t threadId) {
    // The steady clock is used since a change of the system time cannot shorten or stretch the
    // bound.
    auto deadline = std::chrono::steady_clock::now() + WAIT_BOUND;
    while (Thread::isRunning(threadId)) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// startThread can return before the new thread has registered itself, and an interruption sent in
// that gap would be lost. Tests that interrupt from outside wait here first, or wait for a signal
// from inside the thread's function.
bool awaitRegistered(uint32_t threadId) {
    auto deadline = std::chrono::steady_clock::now() + WAIT_BOUND;
    while (!Thread::isRegistered(threadId)) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

bool awaitUnregistered(uint32_t threadId) {
    auto deadline = std::chrono::steady_clock::now() + WAIT_BOUND;
    while (Thread::isRegistered(threadId)) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Records the sleeps of one thread and moves the fake clock on by each, so that sleeping code
// runs at once and the test sees exactly which slices it slept.
class RecordingSleeper : public Platform::Sleeper {
public:
    // The sleeper is installed for the whole process, not for one thread, and removed again by the
    // destructor. The clock is held by reference, so it has to be declared before the sleeper and
    // outlive it.
    explicit RecordingSleeper(Testing::FakeClock& clock) : clock(clock) { Platform::setSleeper(this); }
    ~RecordingSleeper() override { Platform::setSleeper(nullptr); }

    // Sleeps of other threads move the clock too but are not listed, so they cannot disturb the
    // expected slices. The lock is needed because several threads may sleep through this object at
    // once.
    void sleepMs(uint32_t ms) override {
        std::lock_guard<std::mutex> lock(mutex);
        if (Platform::getCurrentThreadID() == recordedThread.load())
            slept.push_back(ms);
        clock.advanceMs(ms);
    }
    // Atomic, since the test sets it while other threads may already be comparing against it.
    void recordThread(uint32_t id) { recordedThread.store(id); }
    // Returns a copy made under the lock, as a reference could be read while a sleep is being
    // added.
    std::vector<uint32_t> sleeps() {
        std::lock_guard<std::mutex> lock(mutex);
        return slept;
    }

private:
    Testing::FakeClock& clock;
    std::mutex mutex;
    std::atomic<uint32_t> recordedThread{0};
    std::vector<uint32_t> slept;
};

TEST(ThreadTest, RegisteredNameAndSystemName) {
    struct Case {
        std::string name;
        std::string systemName;
    };
    // The system keeps 15 bytes of a thread name, so "workManagerThread" with 17 loses its last
    // two, while the registered name stays whole. In the last row the two-byte character takes
    // bytes 15 and 16; cutting at 15 would leave half of it, so 14 letters remain.
    const std::vector<Case> cases = {
        {"workManagerThread", "workManagerThre"},
        {"", ""},
        {"singleWork", "singleWork"},
        // A two-byte character across the 15-byte limit is dropped whole.
        {"abcdefghijklmn\xc3\xb6z", "abcdefghijklmn"},
    };
    for (const Case& c : cases) {
        // A promise can be set once, so each case needs its own. The thread reads both names about
        // itself, and the comparison is left to the test's thread.
        std::promise<std::pair<std::string, std::string>> seen;
        auto future = seen.get_future();
        Thread::startThread(
            [&seen] {
                char systemName[32] = {};
                pthread_getname_np(pthread_self(), systemName, sizeof systemName);
                seen.set_value({Thread::getCurrentThreadName(), systemName});
            },
            PRIORITY_NORMAL, c.name);
        auto names = awaitValue(future);
        EXPECT_EQ(names.first, c.name);
        EXPECT_EQ(names.second, c.systemName) << c.name;
    }
    // The test's own thread was not started through startThread and therefore has no registered
    // name.
    EXPECT_EQ(Thread::getCurrentThreadName(), "");
}

TEST(ThreadTest, ThreadIsRegisteredWhileItsFunctionRunsAndLeavesAfterwards) {
    std::promise<bool> registeredInside;
    auto inside = registeredInside.get_future();
    std::promise<void> release;
    // The shared future lets the worker wait for the release. That wait is bounded as well, so the
    // worker ends even if the test stops early.
    auto released = release.get_future().share();
    uint32_t id = Thread::startThread(
        [&] {
            registeredInside.set_value(Thread::isRegistered(Thread::getCurrentThreadID()));
            released.wait_for(WAIT_BOUND);
        },
        PRIORITY_NORMAL, "worker");
    EXPECT_TRUE(awaitValue(inside));
    EXPECT_TRUE(Thread::isRunning(id));
    EXPECT_FALSE(Thread::isInterrupted(id));
    release.set_value();
    ASSERT_TRUE(awaitEnd(id));
    // Asked without a further wait: once isRunning has turned false, the registry entry must
    // already be gone.
    EXPECT_FALSE(Thread::isRegistered(id));
    EXPECT_FALSE(Thread::isRunning(id));
    // The main thread is not registered, yet it counts as running, so isRunning cannot rest on the
    // registry alone.
    EXPECT_TRUE(Thread::isRunning(Thread::getCurrentThreadID()));
}

TEST(ThreadTest, FunctionPointerFormPassesItsArgument) {
    // A lambda converts to a plain function pointer only if it captures nothing, so the promise it
    // uses has to be static. It is assigned anew because a static promise would still be satisfied
    // if the test ran a second time in the same process.
    static std::promise<int> received;
    received = std::promise<int>();
    auto future = received.get_future();
    static int value = 42;
    Thread::startThread([](void* argument) { received.set_value(*static_cast<int*>(argument)); }, &value,
                        PRIORITY_NORMAL, "pointer");
    EXPECT_EQ(awaitValue(future), 42);
}

TEST(ThreadTest, InterruptionStaysSetUntilCleared) {
    // The thread fills this in and hands it over as a whole, so the checks can all be made on the
    // test's thread.
    struct Seen {
        bool ownInterruptIgnored = false;
        int throwsBeforeClear = 0;
        bool quietAfterClear = false;
    };
    std::promise<void> interrupted;
    auto interruptedFuture = interrupted.get_future().share();
    std::promise<Seen> result;
    auto resultFuture = result.get_future();
    std::promise<uint32_t> started;
    auto startedFuture = started.get_future();

    uint32_t id = Thread::startThread(
        [&] {
            Seen seen;
            uint32_t self = Thread::getCurrentThreadID();
            Thread::interrupt(self); // one's own id sets nothing
            try {
                Thread::checkInterrupted();
                seen.ownInterruptIgnored = true;
            } catch (ThreadInterruptedException&) {
            }
            // Signalled only after the check above. If it came earlier, the interruption from the
            // test could arrive during that check and be mistaken for the thread's own.
            started.set_value(self);
            interruptedFuture.wait_for(WAIT_BOUND);
            // Three checks in a row must all throw, which shows that throwing does not clear the
            // interruption.
            for (int i = 0; i < 3; ++i) {
                try {
                    Thread::checkInterrupted();
                } catch (ThreadInterruptedException& e) {
                    if (e.getMessage() == "Thread interrupted")
                        ++seen.throwsBeforeClear;
                }
            }
            Thread::clearInterrupted(self);
            try {
                Thread::checkInterrupted();
                seen.quietAfterClear = true;
            } catch (ThreadInterruptedException&) {
            }
            result.set_value(seen);
        },
        PRIORITY_NORMAL, "interrupted");
    EXPECT_EQ(awaitValue(startedFuture), id);
    // The interruption is set before the thread is let go, so its first check is sure to find it.
    Thread::interrupt(id);
    EXPECT_TRUE(Thread::isInterrupted(id));
    interrupted.set_value();
    Seen seen = awaitValue(resultFuture);
    EXPECT_TRUE(seen.ownInterruptIgnored);
    EXPECT_EQ(seen.throwsBeforeClear, 3);
    EXPECT_TRUE(seen.quietAfterClear);
    EXPECT_TRUE(awaitEnd(id));
}

TEST(ThreadTest, UnregisteredIdsAreNeverInterrupted) {
    // Far above the highest thread id Linux hands out, so no thread can have it.
    uint32_t nobody = 0x7ffffff0u;
    Thread::interrupt(nobody);
    Thread::clearInterrupted(nobody);
    EXPECT_FALSE(Thread::isInterrupted(nobody));
    EXPECT_FALSE(Thread::isRegistered(nobody));
    // The main thread is not registered: interrupting it changes nothing either.
    Thread::interrupt(Thread::getCurrentThreadID());
    EXPECT_NO_THROW(Thread::checkInterrupted());
}

TEST(ThreadTest, SleepRunsInSlicesOfFiveHundredMilliseconds) {
    struct Case {
        uint32_t ms;
        std::vector<uint32_t> slices;
    };
    // Full slices of 500 come first and the rest last: 1200 gives 500, 500 and 200. An exact
    // multiple gets no empty slice at the end, but a sleep of 0 still makes one call with 0.
    const std::vector<Case> cases = {
        {0, {0}},
        {1, {1}},
        {500, {500}},
        {501, {500, 1}},
        {1000, {500, 500}},
        {1200, {500, 500, 200}},
        {2600, {500, 500, 500, 500, 500, 100}},
    };
    for (const Case& c : cases) {
        Testing::FakeClock clock;
        RecordingSleeper sleeper(clock);
        sleeper.recordThread(Thread::getCurrentThreadID());
        Thread::sleep(c.ms);
        EXPECT_EQ(sleeper.sleeps(), c.slices) << c.ms << " ms";
    }
}

TEST(ThreadTest, InterruptedSleepEndsAfterTheCurrentSlice) {
    struct Case {
        uint32_t ms;
        std::vector<uint32_t> slices;
    };
    // The check comes after each slice, never before the first.
    const std::vector<Case> cases = {{0, {0}}, {300, {300}}, {1200, {500}}, {60000, {500}}};
    // An interrupted sleep of 300 finishes its single slice before it throws, and one of 60000
    // stops after the first 500. Even a sleep of 0 checks once after its slice.
    for (const Case& c : cases) {
        Testing::FakeClock clock;
        RecordingSleeper sleeper(clock);
        std::promise<bool> threw;
        auto threwFuture = threw.get_future();
        std::promise<void> go;
        auto goFuture = go.get_future().share();
        std::promise<void> ready;
        auto readyFuture = ready.get_future();
        uint32_t id = Thread::startThread(
            [&] {
                // The function runs after registration, so this signal also tells the test that an
                // interruption can reach the thread.
                ready.set_value();
                goFuture.wait_for(WAIT_BOUND);
                try {
                    Thread::sleep(c.ms);
                    threw.set_value(false);
                } catch (ThreadInterruptedException&) {
                    threw.set_value(true);
                }
            },
            PRIORITY_NORMAL, "sleeper");
        awaitValue(readyFuture);
        // The id to record and the interruption are both in place before go, so neither can come
        // too late for the first slice. The wait for go uses the future, not the sleeper, and
        // leaves no entry in the list.
        sleeper.recordThread(id);
        Thread::interrupt(id);
        go.set_value();
        EXPECT_TRUE(awaitValue(threwFuture)) << c.ms << " ms";
        EXPECT_EQ(sleeper.sleeps(), c.slices) << c.ms << " ms";
        EXPECT_TRUE(awaitEnd(id));
    }
}

// Whether the thread is blocked in a poll system call now (its kernel state, not a guess).
bool isBlockedInPoll(uint32_t threadId) {
    // The file starts with the number of the system call the thread is blocked in. For a running
    // thread it holds a word instead, so reading a number fails and the answer is false. The id
    // must be the kernel's thread id for the path to exist.
    std::ifstream syscall("/proc/self/task/" + std::to_string(threadId) + "/syscall");
    long number = -1;
    if (!(syscall >> number))
        return false;
#ifdef SYS_poll
    // Some architectures have no poll call and offer ppoll alone, so both numbers are accepted
    // where both exist.
    if (number == SYS_poll)
        return true;
#endif
    return number == SYS_ppoll;
}

bool awaitBlockedInPoll(uint32_t threadId) {
    auto deadline = std::chrono::steady_clock::now() + WAIT_BOUND;
    while (!isBlockedInPoll(threadId)) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// A pipe whose read end a thread can wait on; closed at the end of the scope.
struct Pipe {
    // Nothing is written unless a test does so, and both ends stay open, so the read end becomes
    // neither ready nor hung up by itself.
    Pipe() { EXPECT_EQ(::pipe(ends), 0); }
    ~Pipe() {
        ::close(ends[0]);
        ::close(ends[1]);
    }
    int ends[2] = {-1, -1};
};

// A wait without a time limit on a descriptor that nothing makes ready ends only by the thread's
// interruption, whenever it comes; an interruption cleared before the wait does not end it, and a
// ready descriptor still does.
TEST(ThreadTest, APollWithoutATimeLimitEndsAtAnInterruptionAndOnlyThen) {
    // The three moments differ in what the test does around go: interrupt before it, interrupt
    // once the thread is blocked, or interrupt before it and let the thread clear that itself.
    enum class When { BEFORE_THE_WAIT, DURING_THE_WAIT, CLEARED_BEFORE_THE_WAIT };
    struct Case {
        When when;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {When::BEFORE_THE_WAIT, "interrupted"},
        {When::DURING_THE_WAIT, "interrupted"},
        {When::CLEARED_BEFORE_THE_WAIT, "ready 1"},
    };
    for (const Case& c : cases) {
        Pipe pipe;
        std::promise<void> go;
        auto goFuture = go.get_future().share();
        std::promise<std::string> result;
        auto resultFuture = result.get_future();
        uint32_t id = Thread::startThread(
            [&] {
                goFuture.wait_for(WAIT_BOUND);
                if (c.when == When::CLEARED_BEFORE_THE_WAIT)
                    Thread::clearInterrupted(Thread::getCurrentThreadID());
                pollfd entry{pipe.ends[0], POLLIN, 0};
                try {
                    // A signal can end the wait with EINTR, which is neither of the expected
                    // outcomes, so the wait starts again.
                    int ready = 0;
                    do
                        ready = Thread::poll(&entry, 1, -1);
                    while (ready < 0 && errno == EINTR);
                    result.set_value("ready " + std::to_string(ready));
                } catch (ThreadInterruptedException&) {
                    result.set_value("interrupted");
                }
            },
            PRIORITY_NORMAL, "poller");
        ASSERT_TRUE(awaitRegistered(id));
        // Covers both the case that keeps its interruption and the one that clears it. In the
        // second the thread clears it after go, so it must be set before.
        if (c.when != When::DURING_THE_WAIT)
            Thread::interrupt(id);
        go.set_value();
        // For the cleared case this is the proof itself: the thread does reach the blocking call
        // and stays there. The case interrupted beforehand is left out, since it may never block
        // at all.
        if (c.when != When::BEFORE_THE_WAIT)
            ASSERT_TRUE(awaitBlockedInPoll(id));
        if (c.when == When::DURING_THE_WAIT)
            Thread::interrupt(id);
        // One byte makes the single descriptor ready, which ends the wait with a count of 1.
        if (c.when == When::CLEARED_BEFORE_THE_WAIT)
            ASSERT_EQ(::write(pipe.ends[1], "x", 1), 1);
        EXPECT_EQ(awaitValue(resultFuture), c.expected);
        EXPECT_TRUE(awaitEnd(id));
    }
}

// Interruptions that land anywhere around the thread's wait (before, while it enters, while it
// waits) each end one wait: none is lost, so the thread never stays blocked.
TEST(ThreadTest, NoInterruptionOfAWaitingThreadIsLost) {
    constexpr int ROUNDS = 300;
    Pipe pipe;
    std::atomic<int> woken{0};
    std::atomic<bool> stop{false};
    uint32_t id = Thread::startThread(
        [&] {
            const uint32_t self = Thread::getCurrentThreadID();
            while (!stop.load()) {
                pollfd entry{pipe.ends[0], POLLIN, 0};
                try {
                    // The pipe never becomes ready, so the return value does not matter; progress
                    // is counted in the handler alone.
                    Thread::poll(&entry, 1, -1);
                } catch (ThreadInterruptedException&) {
                    // The order matters: the test sends its next interruption as soon as it sees
                    // the counter rise. Clearing after the increment could wipe out that new one,
                    // and the thread would then block for good.
                    Thread::clearInterrupted(self);
                    woken.fetch_add(1);
                }
            }
        },
        PRIORITY_NORMAL, "woken");
    ASSERT_TRUE(awaitRegistered(id));
    for (int round = 0; round < ROUNDS; ++round) {
        Thread::interrupt(id);
        auto deadline = std::chrono::steady_clock::now() + WAIT_BOUND;
        // Yielding instead of sleeping keeps the next interruption close behind the count, so it
        // can land while the thread is on its way back into the wait. Round 0 needs a count of 1,
        // round 1 a count of 2.
        while (woken.load() <= round && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        ASSERT_GT(woken.load(), round) << "round " << round << ": the interruption was lost";
    }
    // Set before the last interruption, so the thread finds it when that one brings it back to the
    // loop condition.
    stop = true;
    Thread::interrupt(id);
    EXPECT_TRUE(awaitEnd(id));
}

TEST(ThreadTest, JoinWaitsForTheThreadAndIsAnInterruptionPoint) {
    std::promise<void> release;
    auto released = release.get_future().share();
    // The worker holds on until it is released, so the join below has something to wait for.
    uint32_t worker = Thread::startThread([&] { released.wait_for(WAIT_BOUND); }, PRIORITY_NORMAL, "worker");

    // A joining thread that is interrupted leaves its join.
    std::promise<bool> joinInterrupted;
    auto joinInterruptedFuture = joinInterrupted.get_future();
    uint32_t joiner = Thread::startThread(
        [&] {
            try {
                Thread::join(worker);
                joinInterrupted.set_value(false);
            } catch (ThreadInterruptedException&) {
                joinInterrupted.set_value(true);
            }
        },
        PRIORITY_NORMAL, "joiner");
    ASSERT_TRUE(Thread::isRunning(worker));
    // The joiner registers itself after it started; wait until the interrupt can reach it.
    auto deadline = std::chrono::steady_clock::now() + WAIT_BOUND;
    while (!Thread::isRegistered(joiner) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    Thread::interrupt(joiner);
    EXPECT_TRUE(awaitValue(joinInterruptedFuture));
    // Interrupting the joiner ends the joiner's wait and must leave the thread it waited for
    // alone.
    EXPECT_TRUE(Thread::isRunning(worker));

    release.set_value();
    Thread::join(worker); // the main thread's join cannot be interrupted: it simply waits
    EXPECT_FALSE(Thread::isRunning(worker));
    Thread::join(Thread::getCurrentThreadID()); // returns at once
    EXPECT_TRUE(awaitEnd(joiner));
}

TEST(ThreadTest, InterruptionAndNetworkFailureEndOnlyTheThread) {
    struct Case {
        const char* what;
        std::function<void()> body;
    };
    // Each body leaves the thread in a different way. That the test goes on to the next row shows
    // that the process survived, in contrast to the exceptions in the death tests below.
    const std::vector<Case> cases = {
        {"interruption", [] { THROW_EXCEPTION(ThreadInterruptedException()); }},
        {"network failure", [] { THROW_EXCEPTION(NetworkException("peer went away", 104)); }},
        {"normal end", [] {}},
    };
    for (const Case& c : cases) {
        uint32_t id = Thread::startThread(c.body, PRIORITY_NORMAL, c.what);
        EXPECT_TRUE(awaitEnd(id)) << c.what;
        EXPECT_TRUE(awaitUnregistered(id)) << c.what;
    }
}

TEST(ThreadTest, NetworkFailureIsLoggedWithItsMessage) {
    Testing::ConsoleLog console;
    testing::internal::CaptureStderr();
    uint32_t id = Thread::startThread([] { THROW_EXCEPTION(NetworkException("peer went away")); },
                                      PRIORITY_NORMAL, "network");
    // The thread has to end before the captured text is taken, or its message might be missing.
    // The result is kept in a variable so that the capture is over before anything is checked.
    bool ended = awaitEnd(id);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(ended);
    EXPECT_NE(log.find("Caught network exception in thread: peer went away"), std::string::npos) << log;
}

using ThreadDeathTest = testing::Test;

TEST_F(ThreadDeathTest, AProgramExceptionEndsTheProcess) {
    Testing::ConsoleLog console;
    // In this style the child runs the test program afresh up to this statement, instead of going
    // on from a bare fork, which would be risky with other threads around.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The failing thread must end the process with code 1 while the body is still waiting. If it
    // does not, the body gives up after WAIT_BOUND and exits with 0, so the test fails on the code
    // instead of hanging.
    EXPECT_EXIT(
        {
            uint32_t id = Thread::startThread([] { THROW_EXCEPTION(FileException("Disk on fire", 5)); },
                                              PRIORITY_NORMAL, "doomed");
            awaitEnd(id);
            std::this_thread::sleep_for(WAIT_BOUND);
            _exit(0);
        },
        testing::ExitedWithCode(1), "Thread threw unhandled CV exception: Disk on fire");
}

TEST_F(ThreadDeathTest, AStandardExceptionEndsTheProcess) {
    Testing::ConsoleLog console;
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // An exception that is not derived from the program's own type has its own message but the
    // same exit code. The sleep before the exit with 0 gives the thread time to end the process
    // first.
    EXPECT_EXIT(
        {
            uint32_t id =
                Thread::startThread([] { throw std::runtime_error("bad state"); }, PRIORITY_NORMAL, "doomed");
            awaitEnd(id);
            std::this_thread::sleep_for(WAIT_BOUND);
            _exit(0);
        },
        testing::ExitedWithCode(1), "Thread threw unhandled STD exception: bad state");
}

// The clean shutdown can happen once per process, so each scenario runs in a child process of its
// own and reports what it saw on its error stream.

TEST_F(ThreadDeathTest, CleanShutdownOfCooperativeThreads) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The four threads leave their sleep by the interruption, so nothing is killed, the registry
    // ends empty and the mutexes stay in use. A second shutdown returns false, and a thread
    // started afterwards is refused by an exception. The wait for registration before the shutdown
    // makes sure that all four are really there to be ended.
    EXPECT_EXIT(
        {
            std::vector<uint32_t> ids;
            for (int i = 0; i < 4; ++i)
                ids.push_back(Thread::startThread(
                    [] {
                        // The loop has no exit of its own; the exception thrown by the sleep is
                        // what ends the thread.
                        for (;;)
                            Thread::sleep(1);
                    },
                    PRIORITY_NORMAL, "cooperative"));
            for (uint32_t id : ids)
                while (!Thread::isRegistered(id))
                    std::this_thread::sleep_for(1ms);
            bool first = Thread::cleanShutdown(60000);
            bool finished = Thread::isCleanShutdownFinished();
            bool second = Thread::cleanShutdown(60000);
            bool refused = false;
            try {
                Thread::startThread([] {}, PRIORITY_NORMAL, "late");
            } catch (ThreadInterruptedException&) {
                refused = true;
            }
            size_t left = Thread::getRegisteredThreadIDs().size();
            fprintf(stderr, "killed=%d finished=%d second=%d refused=%d left=%zu locking=%d\n", first,
                    finished, second, refused, left, !Platform::areMutexesDisabled());
            _exit(0);
        },
        testing::ExitedWithCode(0), "killed=0 finished=1 second=0 refused=1 left=0 locking=1");
}

TEST_F(ThreadDeathTest, AThreadIgnoringInterruptionIsAbandoned) {
    Testing::ConsoleLog console;
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // One thread never reaches an interruption point and the budget is 0, so the shutdown has to
    // give up on it: it returns true, drops the id from the registry and leaves the mutexes
    // disabled. The counter still rising afterwards shows that the thread itself was not stopped.
    // The expected text also demands the log line about the kill before the printed summary.
    EXPECT_EXIT(
        {
            static std::atomic<int> beats{0};
            uint32_t stubborn = Thread::startThread(
                [] {
                    for (;;) {
                        Platform::sleepMs(1); // not an interruption point
                        ++beats;
                    }
                },
                PRIORITY_NORMAL, "stubborn");
            uint32_t polite = Thread::startThread(
                [] {
                    for (;;)
                        Thread::sleep(1);
                },
                PRIORITY_NORMAL, "polite");
            while (!Thread::isRegistered(stubborn) || !Thread::isRegistered(polite))
                std::this_thread::sleep_for(1ms);
            bool killed = Thread::cleanShutdown(0);
            bool stubbornRegistered = Thread::isRegistered(stubborn);
            int before = beats.load();
            // Abandoned, not cancelled: it goes on running.
            auto deadline = std::chrono::steady_clock::now() + WAIT_BOUND;
            while (beats.load() == before && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(1ms);
            fprintf(stderr, "killed=%d registered=%d stillRunning=%d lockingOff=%d\n", killed,
                    stubbornRegistered, beats.load() != before, Platform::areMutexesDisabled());
            _exit(0);
        },
        testing::ExitedWithCode(0),
        "Had to kill thread [0-9]+.*killed=1 registered=0 stillRunning=1 lockingOff=1");
}

TEST_F(ThreadDeathTest, CleanShutdownFromARegisteredThreadSparesThatThread) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The shutdown is called by a thread that is registered itself. The other thread must be gone
    // afterwards, and the caller's id must be the single one left.
    EXPECT_EXIT(
        {
            uint32_t other = Thread::startThread(
                [] {
                    for (;;)
                        Thread::sleep(1);
                },
                PRIORITY_NORMAL, "other");
            while (!Thread::isRegistered(other))
                std::this_thread::sleep_for(1ms);
            std::promise<std::string> report;
            auto reported = report.get_future();
            Thread::startThread(
                [&report] {
                    uint32_t self = Thread::getCurrentThreadID();
                    // The caller cannot end while it is inside this call, so waiting for its own
                    // id would use up the whole budget and report a kill.
                    bool killed = Thread::cleanShutdown(60000);
                    std::vector<uint32_t> left = Thread::getRegisteredThreadIDs();
                    report.set_value("killed=" + std::to_string(killed) +
                                     " selfLeft=" + std::to_string(left.size() == 1 && left[0] == self));
                },
                PRIORITY_NORMAL, "closer");
            // The report first: the order in which a call's arguments are evaluated is the
            // compiler's choice, and the registry may only be read after cleanShutdown returned.
            std::string closerSaw = awaitValue(reported);
            fprintf(stderr, "%s otherRunning=%d\n", closerSaw.c_str(), Thread::isRegistered(other));
            _exit(0);
        },
        testing::ExitedWithCode(0), "killed=0 selfLeft=1 otherRunning=0");
}

TEST_F(ThreadDeathTest, ABudgetOfZeroStillGivesOneCheck) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The same budget of 0 gives killed=1 in the test with the stubborn thread; here the registry
    // is empty, so the result is 0 and the shutdown still counts as finished.
    EXPECT_EXIT(
        {
            // No other registered thread: nothing to kill, however small the budget.
            bool killed = Thread::cleanShutdown(0);
            fprintf(stderr, "killed=%d finished=%d\n", killed, Thread::isCleanShutdownFinished());
            _exit(0);
        },
        testing::ExitedWithCode(0), "killed=0 finished=1");
}

} // namespace
} // namespace Velmora
