#include "watch/SnapshotWorkers.h"

#include "platform/Exceptions.h"
#include "platform/Settings.h"
#include "platform/Thread.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <thread>

namespace Velmora {

namespace {

constexpr unsigned MAX_WORKERS = 64;
// How often a waiting pass looks at its own interruption flag, which nothing signals.
constexpr unsigned INTERRUPTION_CHECK_MS = 50;
constexpr auto INTERRUPTION_CHECK = std::chrono::milliseconds(INTERRUPTION_CHECK_MS);
constexpr unsigned MAX_WAKE_BATCH = 4;

} // namespace

SnapshotWorkers::SnapshotWorkers(unsigned count, std::string name)
    : count(std::clamp(count, 1u, MAX_WORKERS)), name(std::move(name)),
      wakeBatch(std::clamp(this->count / 2, 1u, MAX_WAKE_BATCH)) {}

SnapshotWorkers::~SnapshotWorkers() {
    stop();
}

unsigned SnapshotWorkers::configuredCount() {
    const int32_t setting = SNAPSHOT_ARCHIVE_WORKERS;
    const unsigned wanted =
        setting > 0 ? static_cast<unsigned>(setting) : std::thread::hardware_concurrency();
    return std::clamp(wanted, 1u, MAX_WORKERS);
}

bool SnapshotWorkers::hasRoom() const {
    std::lock_guard<std::mutex> lock(mutex);
    return busy + jobs.size() < count;
}

size_t SnapshotWorkers::outstanding() const {
    std::lock_guard<std::mutex> lock(mutex);
    return busy + jobs.size() + finished.size();
}

void SnapshotWorkers::submit(uint64_t ticket, std::function<void()> job) {
    bool startOne;
    bool wakeOne;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (stopping)
            THROW_EXCEPTION(ThreadInterruptedException());
        jobs.push_back(Job{ticket, std::move(job)});
        // Every started worker that is not busy is waiting for this job.
        startOne = started < count && busy + jobs.size() > started;
        if (startOne) {
            ++started;
            ++running;
        }
        // The running workers neither busy nor asleep are on their way to the queue.
        const size_t awake = running - busy - waiting;
        wakeOne = !startOne && waiting > 0 && jobs.size() >= awake + wakeBatch;
    }
    if (startOne) {
        try {
            // At the pass's own priority: a worker does what the pass did itself before (reading
            // and summing the file, storing small ones), and the tools it runs keep their idle one.
            Thread::startThread([this] { workerLoop(); },
                                Platform::getThreadPriority(Thread::getCurrentThreadID()), name);
        } catch (...) {
            std::lock_guard<std::mutex> lock(mutex);
            --started;
            --running;
            jobEnded.notify_all();
            if (started == 0) {
                jobs.clear();
                throw;
            }
            // The workers already running take the job.
        }
    }
    if (wakeOne)
        workAdded.release();
}

std::vector<SnapshotWorkers::Finished> SnapshotWorkers::collect(int64_t waitMs) {
    std::unique_lock<std::mutex> lock(mutex);
    const auto until =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max<int64_t>(waitMs, 0));
    while (finished.empty() && waitMs != 0 && (busy > 0 || !jobs.empty())) {
        // Every worker was interrupted (the shutdown) before it could take the jobs left.
        if (running == 0)
            THROW_EXCEPTION(ThreadInterruptedException());
        // The jobs left unseen by the batching of wakes start before the wait.
        if (!jobs.empty() && waiting > 0)
            workAdded.release(std::min<size_t>(jobs.size(), waiting));
        if (waitMs > 0 && std::chrono::steady_clock::now() >= until)
            break;
        jobEnded.wait_for(lock, INTERRUPTION_CHECK);
        lock.unlock();
        Thread::checkInterrupted();
        lock.lock();
    }
    std::vector<Finished> out;
    out.swap(finished);
    return out;
}

void SnapshotWorkers::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
        jobs.clear();
        if (waiting > 0)
            workAdded.release(waiting);
        // Under the lock: a listed worker is still in its loop, so still registered. One that has
        // left (idle at the stop, or interrupted after a job) is not interrupted in vain.
        for (uint32_t id : threadIds)
            Thread::interrupt(id);
    }
    // Not Thread::join: the pass's thread may be interrupted itself, and the workers must still end.
    std::unique_lock<std::mutex> lock(mutex);
    jobEnded.wait(lock, [this] { return running == 0; });
    finished.clear();
}

void SnapshotWorkers::workerLoop() {
    const uint32_t self = Thread::getCurrentThreadID();
    std::unique_lock<std::mutex> lock(mutex);
    // The worker lists itself from within its registered life, and leaves the list before it ends.
    threadIds.push_back(self);
    for (;;) {
        // Shutdown interrupts every registered thread: an idle worker ends at once too.
        while (!stopping && jobs.empty() && !Thread::isInterrupted(self)) {
            ++waiting;
            // A wake released before the wait begins is kept by the semaphore, so none is lost;
            // one that a worker timing out meanwhile leaves behind only has the next one look
            // at the queue once more.
            lock.unlock();
            (void)workAdded.tryAcquireFor(INTERRUPTION_CHECK_MS);
            lock.lock();
            --waiting;
        }
        if (stopping || jobs.empty())
            break;
        Job job = std::move(jobs.front());
        jobs.pop_front();
        ++busy;
        lock.unlock();
        std::exception_ptr failure;
        try {
            job.work();
        } catch (...) {
            failure = std::current_exception();
        }
        job.work = nullptr;
        lock.lock();
        --busy;
        finished.push_back(Finished{job.ticket, failure});
        jobEnded.notify_all();
        if (Thread::isInterrupted(self))
            break;
    }
    threadIds.erase(std::remove(threadIds.begin(), threadIds.end(), self), threadIds.end());
    --running;
    jobEnded.notify_all();
}

} // namespace Velmora
