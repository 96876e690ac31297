#pragma once
// The user-activity monitor: tells one registered listener whenever the user has used the keyboard
// or mouse, so that the program can throttle its bandwidth while someone works at the computer. On
// this platform it polls the X screensaver extension's idle time on a thread of its own; without
// an X display (or without the extension) the monitor says that its hook could not be installed
// and never reports activity.

#include <cstdint>

namespace Velmora {

class UserActivityListener {
public:
    virtual ~UserActivityListener() = default;
    // The user did something just now. Runs on the monitor's thread; must return quickly.
    virtual void onUserActivity() = 0;
};

namespace Platform {

// Where the monitor learns how long the user has been idle.
class UserActivitySource {
public:
    virtual ~UserActivitySource() = default;
    // Connects to the source; false with an error code when there is none (no display).
    virtual bool open(int& error) = 0;
    // Waits until the next poll is due and gives the milliseconds since the user's last input;
    // false when the monitor is to end.
    virtual bool waitForIdleTime(uint64_t& idleMs) = 0;
    // Ends a wait of waitForIdleTime.
    virtual void stop() = 0;
};

// The time between two polls of the real source.
inline constexpr uint32_t USER_ACTIVITY_POLL_MS = 1000;

// Stores the listener and, the first time, starts the monitor's thread at high priority.
// Exception "Assertion failed." when a listener is registered already, or when the monitor was
// started before (registration is made once per process).
void registerUserActivity(UserActivityListener* listener);
// Clears the listener; the monitor keeps running.
void unregisterUserActivity();
// Ends the monitor's polling; for the platform's shutdown.
void stopUserActivityMonitor();

// Test seams: the source the next start uses (nullptr: the X screensaver extension; the source
// must outlive the monitor), and a monitor that may be started again once its thread has ended.
void setUserActivitySource(UserActivitySource* source);
void resetUserActivityMonitor();
// True while the monitor's thread runs.
bool isUserActivityMonitorRunning();

} // namespace Platform
} // namespace Velmora
