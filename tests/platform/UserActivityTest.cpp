#include "platform/UserActivity.h"

#include "support/Eventually.h"
#include "support/ExpectException.h"
#include "support/LogCapture.h"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>
#include <string>

namespace Velmora {
namespace {

// Idle times given by the test, one per poll; a poll waits until the test gives one.
class ScriptedSource : public Platform::UserActivitySource {
public:
    bool open(int& error) override {
        error = ENXIO;
        return opens;
    }
    bool waitForIdleTime(uint64_t& idleMs) override {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [this] { return stopped || !idleTimes.empty(); });
        if (stopped)
            return false;
        idleMs = idleTimes.front();
        idleTimes.pop_front();
        ++polls;
        changed.notify_all();
        return true;
    }
    void stop() override {
        std::lock_guard<std::mutex> lock(mutex);
        stopped = true;
        changed.notify_all();
    }
    void give(uint64_t idleMs) {
        std::lock_guard<std::mutex> lock(mutex);
        idleTimes.push_back(idleMs);
        changed.notify_all();
    }
    // Waits until the monitor has taken every idle time given and handled all but perhaps the last;
    // one more poll (given a long idle time) makes sure the last one was handled too.
    bool handledAll() {
        give(UINT64_MAX / 2);
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(20), [this] { return idleTimes.empty(); });
    }

    bool opens = true;

private:
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<uint64_t> idleTimes;
    bool stopped = false;
    int polls = 0;
};

class CountingListener : public UserActivityListener {
public:
    void onUserActivity() override { ++count; }
    std::atomic<int> count{0};
};

class UserActivityTest : public ::testing::Test {
protected:
    void TearDown() override {
        Platform::unregisterUserActivity();
        Platform::stopUserActivityMonitor();
        EXPECT_TRUE(Testing::eventually([] { return !Platform::isUserActivityMonitorRunning(); }));
        Platform::resetUserActivityMonitor();
        Platform::setUserActivitySource(nullptr);
    }
    // Outlives the monitor's thread, which TearDown ends.
    ScriptedSource source;
};

TEST_F(UserActivityTest, InputSinceTheLastPollIsReportedAndIdlenessIsNot) {
    Platform::setUserActivitySource(&source);
    CountingListener listener;
    Platform::registerUserActivity(&listener);
    source.give(60000); // the first poll: idle for a minute, nothing to report
    source.give(61000); // still idle
    source.give(400);   // input since the last poll
    source.give(1400);  // none since
    source.give(900);   // input again: the idle time went down
    ASSERT_TRUE(source.handledAll());
    EXPECT_EQ(listener.count.load(), 2);

    // Unregistered, the monitor goes on but tells nobody.
    Platform::unregisterUserActivity();
    source.give(10);
    ASSERT_TRUE(source.handledAll());
    EXPECT_EQ(listener.count.load(), 2);
}

TEST_F(UserActivityTest, ASecondRegistrationIsRefusedBeforeAndAfterUnregistering) {
    Platform::setUserActivitySource(&source);
    CountingListener first, second;
    Platform::registerUserActivity(&first);
    EXPECT_EQ(Testing::messageOfThrown<Exception>([&] { Platform::registerUserActivity(&second); }),
              "Assertion failed.");
    Platform::unregisterUserActivity();
    EXPECT_EQ(Testing::messageOfThrown<Exception>([&] { Platform::registerUserActivity(&second); }),
              "Assertion failed.");
}

TEST_F(UserActivityTest, WithoutASourceTheHookCouldNotBeInstalled) {
    Testing::LogFileCapture log(2);
    source.opens = false;
    Platform::setUserActivitySource(&source);
    CountingListener listener;
    Platform::registerUserActivity(&listener);
    ASSERT_TRUE(Testing::eventually([] { return !Platform::isUserActivityMonitorRunning(); }));
    EXPECT_NE(log.text().find("Failed to set keyboard hook: " + std::to_string(ENXIO)), std::string::npos);
    EXPECT_EQ(listener.count.load(), 0);
}

TEST_F(UserActivityTest, WithoutADisplayTheRealMonitorEndsWithAWarning) {
    const char* display = std::getenv("DISPLAY");
    const std::optional<std::string> saved = display ? std::optional<std::string>(display) : std::nullopt;
    unsetenv("DISPLAY");
    Testing::LogFileCapture log(2);
    CountingListener listener;
    Platform::registerUserActivity(&listener);
    ASSERT_TRUE(Testing::eventually([] { return !Platform::isUserActivityMonitorRunning(); }));
    if (saved)
        setenv("DISPLAY", saved->c_str(), 1);
    EXPECT_NE(log.text().find("Failed to set keyboard hook: "), std::string::npos);
}

} // namespace
} // namespace Velmora
