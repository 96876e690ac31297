#pragma once
// The workers of one snapshot pass: registered threads that run the file work of several
// snapshots at once (encoding a version: reading the file, running the tool where a tool is
// needed, checksums), while the pass's own thread keeps every database read and write. Each job
// has a ticket; the pass collects the tickets of finished jobs, each with the exception it ended
// with (null when it succeeded).
//
// Ending: the destructor (and stop) interrupts every worker and waits until all have ended; an
// interrupted worker ends its job at the job's next interruption point (a running tool is killed,
// Platform::runProcess), so no child outlives the pass. Shutdown interrupts the registered workers
// directly as well.

#include "platform/Semaphore.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace Velmora {

class SnapshotWorkers {
public:
    struct Finished {
        uint64_t ticket;
        std::exception_ptr failure;
    };

    // Starts no thread yet: the first job that finds no idle worker starts one, up to the count.
    // The workers carry the name in the thread registry (and so in their log lines); the restore
    // engine runs its writes on workers of its own name.
    explicit SnapshotWorkers(unsigned count, std::string name = "Snapshot worker");
    ~SnapshotWorkers();
    SnapshotWorkers(const SnapshotWorkers&) = delete;
    SnapshotWorkers& operator=(const SnapshotWorkers&) = delete;

    // The number of workers a pass uses: SNAPSHOT_ARCHIVE_WORKERS, or the number of cores when it
    // is 0 or less; from 1 to 64.
    static unsigned configuredCount();

    // True when a job handed over now starts at once.
    bool hasRoom() const;
    // Jobs handed over and not yet collected.
    size_t outstanding() const;
    // Hands over a job; the caller first makes room (collect).
    void submit(uint64_t ticket, std::function<void()> job);
    // The finished jobs. With a wait, waits until at least one has finished, at most waitMs
    // (forever when negative), checking the calling thread's interruption; nothing finished within
    // the wait gives an empty list.
    std::vector<Finished> collect(int64_t waitMs);
    // Interrupts the workers and waits until every one has ended; jobs not started are dropped.
    void stop();

private:
    struct Job {
        uint64_t ticket;
        std::function<void()> work;
    };
    void workerLoop();

    const unsigned count;
    const std::string name;
    mutable std::mutex mutex;
    // Two signals, so that a job handed over wakes one idle worker and a finished job wakes only
    // the pass: one signal for both woke every worker at every step, at a cost that exceeded
    // the work of a small file. The workers' is a semaphore: the pass that wakes one never waits
    // itself, where signalling a condition variable could make it wait until the workers woken
    // before had run, a wait that cost the pass an eighth of its time on a busy machine.
    Platform::Semaphore workAdded; // workers wait here for a job or the stop
    // Waking a sleeping worker costs the handing thread more than storing a small file: jobs
    // wait, unseen, until this many are queued beyond what the awake workers take (an awake
    // worker takes the next job without a wake); a collect that waits wakes workers for every
    // queued job first, and idle workers look for jobs at each interruption check anyway.
    const unsigned wakeBatch;
    unsigned waiting = 0;             // workers waiting on workAdded
    std::condition_variable jobEnded; // the pass (collect, stop) waits here
    std::deque<Job> jobs;
    std::vector<Finished> finished;
    std::vector<uint32_t> threadIds; // the workers inside their loop, each listed by itself
    unsigned started = 0;
    unsigned running = 0; // workers whose loop has not ended
    unsigned busy = 0;
    bool stopping = false;
};

} // namespace Velmora
