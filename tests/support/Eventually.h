#pragma once
// Bounded waiting for an effect of another thread. Tests poll for what they expect instead of
// sleeping for a guessed time; the bound only keeps a broken build from hanging the suite.

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace Velmora::Testing {

inline constexpr std::chrono::milliseconds EVENTUALLY_LIMIT{20000};

// Polls the condition until it holds (true) or the bound passes (false).
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = EVENTUALLY_LIMIT) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

// A gate that a test opens to let blocked threads go on.
class Gate {
public:
    void open() { opened.store(true); }
    bool isOpen() const { return opened.load(); }
    // Waits for the gate (bounded); true when it opened.
    bool waitOpen() const {
        return eventually([this] { return isOpen(); });
    }

private:
    std::atomic<bool> opened{false};
};

} // namespace Velmora::Testing
