#pragma once
// PushedWork: runs the connections that the central server's pushed activities ask for (reverse
// and proxied connections), at most RUNNING_LIMIT at once on threads of their own. A reply may hold
// thousands of such items, and one thread each would let whoever fills the reply decide how many
// threads and outgoing connections this program makes.
//
// The rest wait in a queue of at most QUEUE_LIMIT, in the order they came. What waited longer than
// STALE_MS is dropped unrun: by then the buddy that asked has given up waiting and its token is of
// no use. A full queue drops its oldest item for the newest. Every drop is logged, with the number
// of items it dropped. A thread that cannot be started (the system's task limit) drops the one item
// it was started for, with a log line; items already queued are left to the threads that run.
//
// Each item runs on one of the threads, which take item after item until the queue is empty and
// then end: nothing runs while nothing is pushed. An item's failure is logged and ends that item
// only. The state is shared with the threads, so the object may go before they end.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace Velmora {

class PushedWork {
public:
    static constexpr size_t RUNNING_LIMIT = 8;
    static constexpr size_t QUEUE_LIMIT = 256;
    static constexpr uint64_t STALE_MS = 30000;

    PushedWork(size_t runningLimit = RUNNING_LIMIT, size_t queueLimit = QUEUE_LIMIT,
               uint64_t staleMs = STALE_MS);
    ~PushedWork();
    PushedWork(const PushedWork&) = delete;
    PushedWork& operator=(const PushedWork&) = delete;

    // Queues the work, described in log lines by what ("a reverse connection for bob"), and starts
    // a thread for it when fewer than the limit run.
    void add(std::string what, std::function<void()> work);

    size_t getRunningCount() const;
    size_t getQueuedCount() const;
    // Items dropped so far: stale, pushed out of a full queue, or without a thread.
    uint64_t getDroppedCount() const;

private:
    struct State;
    std::shared_ptr<State> state;
};

} // namespace Velmora
