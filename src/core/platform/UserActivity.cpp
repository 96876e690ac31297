/*
 * Polls the X server's idle time on one thread and calls the registered listener when the idle
 * time shows fresh input. registerUserActivity picks the source, a test's or a new
 * ScreenSaverSource, and starts the thread, which opens the source and loops until waitForIdleTime
 * returns false. The shared MonitorState is guarded by its mutex, except for the atomic listener
 * and running flag, which are also read without it. The thread deletes a source made here but
 * leaves a test source to its owner.
 */
#include "platform/UserActivity.h"

#include "platform/Conversions.h"
#include "platform/Exceptions.h"
#include "platform/Logging.h"
#include "platform/Threads.h"

#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>

namespace Velmora {
namespace Platform {

namespace {

// The X screensaver extension's idle time of the display in DISPLAY.
class ScreenSaverSource : public UserActivitySource {
public:
    // open can fail halfway, so each resource is released only if it was obtained.
    ~ScreenSaverSource() override {
        if (info)
            XFree(info);
        if (display)
            XCloseDisplay(display);
    }
    bool open(int& error) override {
        display = XOpenDisplay(nullptr);
        if (!display) {
            error = ENXIO; // no display to ask
            return false;
        }
        int eventBase = 0, errorBase = 0;
        if (!XScreenSaverQueryExtension(display, &eventBase, &errorBase) ||
            !(info = XScreenSaverAllocInfo())) {
            error = ENOTSUP;
            return false;
        }
        return true;
    }
    bool waitForIdleTime(uint64_t& idleMs) override {
        {
            // The stopped flag is set under the same mutex and stays set, so a stop that comes
            // before the wait begins still ends it at once. A timeout with stopped false means the
            // next poll is due.
            std::unique_lock<std::mutex> lock(mutex);
            if (wake.wait_for(lock, std::chrono::milliseconds(USER_ACTIVITY_POLL_MS),
                              [this] { return stopped; }))
                return false;
        }
        // A failed query ends the polling just as a stop does.
        if (!XScreenSaverQueryInfo(display, DefaultRootWindow(display), info))
            return false;
        idleMs = info->idle;
        return true;
    }
    void stop() override {
        std::lock_guard<std::mutex> lock(mutex);
        stopped = true;
        wake.notify_all();
    }

private:
    Display* display = nullptr;
    XScreenSaverInfo* info = nullptr;
    std::mutex mutex;
    std::condition_variable wake;
    bool stopped = false;
};

struct MonitorState {
    std::mutex mutex;
    std::atomic<UserActivityListener*> listener{nullptr};
    bool started = false;
    std::atomic<bool> running{false};
    UserActivitySource* testSource = nullptr;
    UserActivitySource* source = nullptr; // while the thread runs
    uint32_t threadId = 0;
};

MonitorState& state() {
    static MonitorState* instance = new MonitorState(); // the thread ends with the process
    return *instance;
}

void userActivityThread(void* context) {
    MonitorState& s = state();
    auto* source = static_cast<UserActivitySource*>(context);
    int error = 0;
    if (!source->open(error)) {
        LOG_WARNING("Failed to set keyboard hook: " + itos(error));
        LOG_DEBUG(3, "There is no X display with the screensaver extension to report user activity");
    } else {
        uint64_t previousIdle = 0; // the first poll counts only what happened within one poll time
        uint64_t idle = 0;
        while (source->waitForIdleTime(idle)) {
            // The idle time starts again at each input: shorter than at the last poll, or shorter
            // than the time between polls, means the user did something since.
            if (idle < previousIdle || idle < USER_ACTIVITY_POLL_MS) {
                // The pointer is loaded once, so unregisterUserActivity cannot turn it into null
                // between the test and the call.
                if (UserActivityListener* listener = s.listener.load())
                    listener->onUserActivity();
            }
            previousIdle = idle;
        }
    }
    // The source is taken out of the state before it is deleted, both under the lock, so
    // stopUserActivityMonitor cannot call stop on a deleted object.
    std::lock_guard<std::mutex> lock(s.mutex);
    s.source = nullptr;
    if (source != s.testSource)
        delete source;
    s.running = false;
}

} // namespace

void registerUserActivity(UserActivityListener* listener) {
    MonitorState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    // unregisterUserActivity clears the listener but not started, so a second registration fails
    // until resetUserActivityMonitor has run.
    if (s.listener.load() || s.started)
        THROW_EXCEPTION(Exception("Assertion failed."));
    s.listener = listener;
    s.started = true;
    s.source = s.testSource ? s.testSource : new ScreenSaverSource();
    s.running = true;
    try {
        // The lock is still held here, so a thread that ends at once waits in its final block
        // until threadId is stored.
        s.threadId = startThread(userActivityThread, s.source, PRIORITY_HIGH);
    } catch (ExceptionWithLine&) {
        if (s.source != s.testSource)
            delete s.source;
        s.source = nullptr;
        s.running = false;
        throw;
    }
}

void unregisterUserActivity() {
    // Takes no lock: the thread reads the pointer anew whenever it detects activity.
    state().listener = nullptr;
}

void stopUserActivityMonitor() {
    MonitorState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.source)
        s.source->stop();
}

void setUserActivitySource(UserActivitySource* source) {
    MonitorState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.testSource = source;
}

void resetUserActivityMonitor() {
    MonitorState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Does nothing while the thread still runs, so a new start cannot overlap the old one.
    if (!s.running.load()) {
        s.started = false;
        s.listener = nullptr;
    }
}

bool isUserActivityMonitorRunning() {
    return state().running.load();
}

} // namespace Platform
} // namespace Velmora
