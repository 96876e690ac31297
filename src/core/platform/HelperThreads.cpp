#include "platform/HelperThreads.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <system_error>
#include <thread>

namespace Velmora::Platform {

namespace {

// Enough for the three batches that move files at once in a restore, each with the helpers it
// asks for; idle, a thread costs only its stack's address space.
constexpr size_t MOST_THREADS = 24;

// One call's items: taken by index by every thread that helps, until none is left.
class Items {
public:
    Items(size_t count, const std::function<void(size_t)>& each) : count(count), each(each) {}

    // Does items until every one is taken. The caller's function is touched only for an item
    // taken, and the caller waits until every item taken is done, so a helper that comes late
    // (after the last item was taken) never reaches it.
    void work() {
        size_t finished = 0;
        for (size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) {
            each(i);
            ++finished;
        }
        if (finished == 0)
            return;
        std::lock_guard<std::mutex> guard(lock);
        done += finished;
        if (done == count)
            ended.notify_all();
    }

    void waitForAll() {
        std::unique_lock<std::mutex> guard(lock);
        ended.wait(guard, [this] { return done == count; });
    }

private:
    const size_t count;
    const std::function<void(size_t)>& each;
    std::atomic<size_t> next{0};
    std::mutex lock;
    std::condition_variable ended;
    size_t done = 0;
};

class Helpers {
public:
    // Used until the process ends: its threads wait on it then.
    static Helpers& shared() {
        static Helpers* helpers = new Helpers();
        return *helpers;
    }

    void ask(const std::shared_ptr<Items>& items, size_t helpers) {
        std::lock_guard<std::mutex> guard(lock);
        for (size_t k = 0; k < helpers; ++k)
            asked.push_back(items);
        // A thread waiting takes one request; more are started for the rest, as far as allowed.
        while (idle + starting < asked.size() && threads < MOST_THREADS) {
            try {
                std::thread(&Helpers::loop, this).detach();
            } catch (const std::system_error&) {
                break;
            }
            ++threads;
            ++starting;
        }
        // One waiting thread for each request: the others sleep on.
        for (size_t k = 0; k < helpers; ++k)
            wake.notify_one();
    }

private:
    void loop() {
        pthread_setname_np(pthread_self(), "Helper");
        std::unique_lock<std::mutex> guard(lock);
        --starting;
        for (;;) {
            ++idle;
            wake.wait(guard, [this] { return !asked.empty(); });
            --idle;
            std::shared_ptr<Items> items = std::move(asked.front());
            asked.pop_front();
            guard.unlock();
            items->work();
            items.reset();
            guard.lock();
        }
    }

    std::mutex lock;
    std::condition_variable wake;
    // One entry for each helper asked for; a helper that takes one whose items are all taken
    // already is free again at once.
    std::deque<std::shared_ptr<Items>> asked;
    size_t threads = 0;
    size_t idle = 0;     // waiting for a request
    size_t starting = 0; // started and not yet waiting
};

} // namespace

void forEachOnHelpers(size_t count, size_t helpers, const std::function<void(size_t)>& each) {
    helpers = std::min(helpers, count > 0 ? count - 1 : 0);
    if (helpers == 0) {
        for (size_t i = 0; i < count; ++i)
            each(i);
        return;
    }
    auto items = std::make_shared<Items>(count, each);
    Helpers::shared().ask(items, helpers);
    items->work();
    items->waitForAll();
}

std::vector<std::exception_ptr> forEachOnHelpersCatching(size_t count, size_t helpers,
                                                         const std::function<void(size_t)>& each) {
    std::vector<std::exception_ptr> failures(count);
    forEachOnHelpers(count, helpers, [&](size_t i) {
        try {
            each(i);
        } catch (...) {
            failures[i] = std::current_exception();
        }
    });
    return failures;
}

void forEachOnHelpersOrThrow(size_t count, size_t helpers, const std::function<void(size_t)>& each) {
    for (const std::exception_ptr& failure : forEachOnHelpersCatching(count, helpers, each))
        if (failure)
            std::rethrow_exception(failure);
}

} // namespace Velmora::Platform
