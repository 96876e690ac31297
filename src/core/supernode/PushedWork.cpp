/*
 * Runs queued work on a limited number of threads, started on demand and ended when the queue is
 * empty. add puts an item in the queue and starts a thread only while fewer than runningLimit are
 * counted; each thread takes items from the front in serve. Queue and counters live in a State
 * that the object and its threads share, guarded by one mutex. Work that waits too long or
 * overflows the queue is dropped and counted.
 */
#include "supernode/PushedWork.h"

#include "platform/Exceptions.h"
#include "platform/Logging.h"
#include "platform/Thread.h"

#include <chrono>
#include <deque>
#include <mutex>

namespace Velmora {

struct PushedWork::State {
    struct Item {
        uint64_t number;
        std::string what;
        std::function<void()> work;
        std::chrono::steady_clock::time_point queued;
    };

    State(size_t runningLimit, size_t queueLimit, uint64_t staleMs)
        : runningLimit(runningLimit ? runningLimit : 1), queueLimit(queueLimit ? queueLimit : 1),
          stale(std::chrono::milliseconds(staleMs)) {}

    // Under the mutex: drops what waited too long, from the front, and logs it in one line.
    void dropStale() {
        const auto now = std::chrono::steady_clock::now();
        size_t count = 0;
        std::string first;
        // Items are stamped and appended under the mutex, so the front is the oldest and the first
        // fresh one ends the search.
        while (!queue.empty() && now - queue.front().queued > stale) {
            if (count++ == 0)
                first = queue.front().what;
            queue.pop_front();
        }
        if (count == 0)
            return;
        dropped += count;
        LOG_WARNING("Dropped " + std::to_string(count) +
                    " pushed connection request(s) that waited more than " +
                    std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(stale).count()) +
                    " ms, the first " + first);
    }

    static void serve(const std::shared_ptr<State>& self) {
        for (;;) {
            // Declared outside the lock's scope, so the work and what it captured are destroyed
            // without the mutex held.
            Item item;
            {
                std::lock_guard<std::mutex> lock(self->mutex);
                self->dropStale();
                if (self->queue.empty()) {
                    // Giving up the slot under the same lock that saw the empty queue means an add
                    // either finds this thread still serving or may start another.
                    --self->running;
                    return;
                }
                item = std::move(self->queue.front());
                self->queue.pop_front();
            }
            try {
                // Runs without the mutex, so that long work does not block add or the counters.
                item.work();
            } catch (ThreadInterruptedException&) {
                std::lock_guard<std::mutex> lock(self->mutex);
                --self->running;
                throw;
            } catch (ExceptionWithLine& e) {
                LOG_WARNING_EX("Pushed work failed: " + item.what, e);
            } catch (std::exception& e) {
                LOG_WARNING("Pushed work failed: " + item.what + ": " + e.what());
            }
        }
    }

    const size_t runningLimit;
    const size_t queueLimit;
    const std::chrono::steady_clock::duration stale;
    mutable std::mutex mutex;
    std::deque<Item> queue;
    size_t running = 0;
    uint64_t dropped = 0;
    uint64_t numbered = 0;
};

PushedWork::PushedWork(size_t runningLimit, size_t queueLimit, uint64_t staleMs)
    : state(std::make_shared<State>(runningLimit, queueLimit, staleMs)) {}

// Neither waits for the threads nor stops them: each holds its own reference to the state and
// works on until the queue is empty.
PushedWork::~PushedWork() = default;

void PushedWork::add(std::string what, std::function<void()> work) {
    uint64_t number = 0;
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->dropStale();
        if (state->queue.size() >= state->queueLimit) {
            LOG_WARNING("Too many pushed connection requests waiting - dropped the oldest, " +
                        state->queue.front().what);
            state->queue.pop_front();
            ++state->dropped;
        }
        // The number finds this very item again if its thread cannot be started.
        number = ++state->numbered;
        state->queue.push_back(State::Item{number, what, std::move(work), std::chrono::steady_clock::now()});
        if (state->running >= state->runningLimit)
            return;
        // Takes the slot before the thread exists, so that concurrent calls cannot start more than
        // runningLimit.
        ++state->running;
    }
    try {
        Thread::startThread([self = state] { State::serve(self); }, PRIORITY_NORMAL, "pushedWork");
        return;
    } catch (ThreadInterruptedException&) {
        // Shutting down: nothing queued will run any more.
        std::lock_guard<std::mutex> lock(state->mutex);
        --state->running;
        state->dropped += state->queue.size();
        state->queue.clear();
        return;
    } catch (ExceptionWithLine& e) {
        LOG_WARNING_EX("Couldn't start a thread for " + what + " - dropped it", e);
    } catch (std::exception& e) {
        LOG_WARNING("Couldn't start a thread for " + what + " - dropped it: " + e.what());
    }
    std::lock_guard<std::mutex> lock(state->mutex);
    --state->running;
    // Another serving thread may have taken the item meanwhile; then nothing is found and nothing
    // is counted as dropped.
    for (auto it = state->queue.begin(); it != state->queue.end(); ++it)
        if (it->number == number) {
            state->queue.erase(it);
            ++state->dropped;
            break;
        }
}

size_t PushedWork::getRunningCount() const {
    std::lock_guard<std::mutex> lock(state->mutex);
    return state->running;
}

// Can include stale items, as these are removed only when add or a serving thread looks at the
// queue.
size_t PushedWork::getQueuedCount() const {
    std::lock_guard<std::mutex> lock(state->mutex);
    return state->queue.size();
}

// Counts work that never ran; work that ran and threw is not included.
uint64_t PushedWork::getDroppedCount() const {
    std::lock_guard<std::mutex> lock(state->mutex);
    return state->dropped;
}

} // namespace Velmora
