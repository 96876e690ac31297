#include "network/PingThread.h"

#include "locations/BackupLocation.h"
#include "locations/LocationDirectory.h"
#include "platform/Constants.h"
#include "platform/Conversions.h"
#include "platform/Exceptions.h"
#include "platform/Logging.h"
#include "platform/Settings.h"
#include "platform/Thread.h"
#include "platform/TimeStamp.h"
#include "runtime/ThreadPool.h"
#include "runtime/WorkManager.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

namespace Velmora {

namespace {

struct PingJob {
    PingThread* pings;
    PingState* state;
};

class PingRoundWork : public Work {
public:
    explicit PingRoundWork(PingThread* pings) : pings(pings) {}
    void doWork() override { pings->runRound(); }

private:
    PingThread* pings;
};

} // namespace

PingThread::PingThread(LocationDirectory& locations, ThreadPool* pool) : locations(locations), pool(pool) {}

PingThread::~PingThread() {
    stop();
    std::set<uint32_t> running;
    {
        // Under the mutex each listed thread is still in its ping: a pooled one cannot have gone
        // on to another job, which the interruption would then reach instead.
        FunctionMutexLock lock(threadsMutex);
        running = pingThreads;
        for (uint32_t id : running)
            Thread::interrupt(id);
    }
    // A thread of its own ends with its ping; a pooled one goes back to the pool.
    if (!pool)
        for (uint32_t id : running)
            Thread::join(id);
    // A ping thread may still be between its last use of this object and its end.
    while (runningPings.load() != 0)
        Thread::yield();
}

void PingThread::start(WorkManager& workManager) {
    manager = &workManager;
    roundWork = workManager.addRecurringWork(new PingRoundWork(this), PING_ROUND_PERIOD_MS,
                                             std::string(SYSTEM_WORK_GROUP), WorkManager::RUN_AFTER_PERIOD);
    setPingRequests(this);
}

void PingThread::stop() {
    setPingRequests(nullptr);
    if (Work* work = std::exchange(roundWork, nullptr))
        manager->destroyRecurringWork(work, 60000);
}

PingState* PingThread::getPingState(const std::string& id) {
    FunctionMutexLock lock(pingStatesMutex);
    auto& entry = pingStates[id];
    if (!entry) {
        entry = std::make_unique<PingState>();
        entry->locationId = id;
    }
    return entry.get();
}

bool PingThread::hasPingState(const std::string& id) const {
    FunctionMutexLock lock(pingStatesMutex);
    return pingStates.count(id) != 0;
}

uint64_t PingThread::getOfflinePingPeriod(uint32_t failureCount, uint64_t maximumMs) {
    if (failureCount == 0)
        return 0;
    if (failureCount >= 20)
        return maximumMs;
    const uint64_t initial = static_cast<uint64_t>(std::max<int32_t>(PING_INITIAL_OFFLINE_TIMEOUT_MS, 0));
    return std::min<uint64_t>((uint64_t(1) << failureCount) * initial, maximumMs);
}

void PingThread::runRound() {
    FunctionMutexLock lock(roundMutex);
    std::vector<BackupLocation*> all;
    locations.getBackupLocations(all);
    for (BackupLocation* location : all) {
        Thread::checkInterrupted();
        checkLocation(location);
    }
}

void PingThread::checkLocation(BackupLocation* location) {
    PingState* state = getPingState(location->getUniqueID().toString());
    if (state->pingInProgress.load())
        return;
    uint64_t onlineMs = 0;
    uint64_t offlineMaxMs = 0;
    location->getPingTimeouts(onlineMs, offlineMaxMs);
    const uint64_t period =
        location->isConnected() ? onlineMs : getOfflinePingPeriod(state->failureCount.load(), offlineMaxMs);
    if (!TimeStamp(state->lastPingTicks.load()).isOutOfDateMs(period))
        return;
    bool expected = false;
    if (!state->pingInProgress.compare_exchange_strong(expected, true))
        return;
    runningPings.fetch_add(1);
    auto* job = new PingJob{this, state};
    bool handed = false;
    try {
        FunctionMutexLock lock(threadsMutex);
        uint32_t id = 0;
        if (pool) {
            ThreadPoolThread* thread = pool->checkout();
            id = thread->threadId;
            try {
                thread->setWork(&PingThread::runPing, job, PRIORITY_NORMAL);
            } catch (...) {
                pool->checkin(thread);
                throw;
            }
        } else {
            id = Thread::startThread(&PingThread::runPing, job, PRIORITY_NORMAL, "");
        }
        handed = true;
        pingThreads.insert(id);
    } catch (...) {
        if (!handed) {
            delete job;
            state->pingInProgress.store(false);
            runningPings.fetch_sub(1);
        }
        throw;
    }
}

void PingThread::runPing(void* argument) {
    std::unique_ptr<PingJob> job(static_cast<PingJob*>(argument));
    struct Finished {
        PingThread* pings;
        uint32_t id;
        ~Finished() {
            {
                FunctionMutexLock lock(pings->threadsMutex);
                pings->pingThreads.erase(id);
            }
            pings->runningPings.fetch_sub(1);
        }
    } finished{job->pings, Thread::getCurrentThreadID()};
    job->pings->pingLocation(job->state);
}

void PingThread::pingLocation(PingState* state) {
    struct CloseState {
        PingState* state;
        ~CloseState() {
            state->lastPingTicks.store(TimeStamp().getTicks());
            state->pingInProgress.store(false);
        }
    } close{state};
    const std::string& id = state->locationId;
    LOG_DEBUG(3, "Pinging location " + id);
    BackupLocation* location = locations.getLocation(UniqueID(id));
    if (!location)
        return;
    // Every failure counts, a refused identity as much as an unreachable address: otherwise a
    // buddy that fails to authenticate would be connected to at every round for good. A failure
    // other than the network's is logged here rather than left to the thread, where it would end
    // the program.
    auto failed = [&](const std::string& what) {
        const uint32_t count = state->failureCount.fetch_add(1) + 1;
        LOG_DEBUG(3, "Ping for location " + id + " failed. Failure count =" + uitos(count));
        if (!what.empty())
            LOG_WARNING("Ping for location " + id + " failed unexpectedly: " + what);
    };
    try {
        location->connect();
    } catch (NetworkException&) {
        failed("");
        return;
    } catch (ThreadInterruptedException&) {
        failed("");
        throw;
    } catch (ExceptionWithLine& e) {
        failed(e.getMessage());
        return;
    } catch (std::exception& e) {
        failed(e.what());
        return;
    }
    state->failureCount.store(0);
    LOG_DEBUG(3, "Ping for location " + id + " successful");
}

void PingThread::schedulePing(const UniqueID& id) {
    LOG_DEBUG(4, "Scheduling ping for " + id.toString());
    if (!locations.getLocation(id)) {
        LOG_WARNING("Can't schedule ping for buddy " + id.toString() + " as we don't know about it");
        return;
    }
    PingState* state = getPingState(id.toString());
    state->lastPingTicks.store(0);
    state->failureCount.store(0);
}

void PingThread::waitForPingsOf(const UniqueID& id) {
    { FunctionMutexLock lock(roundMutex); }
    if (!hasPingState(id.toString()))
        return;
    // A ping marks itself running before it looks the location up, and unmarks itself only once it
    // is done with it; being gone from the list, the location cannot be looked up again.
    const PingState* state = getPingState(id.toString());
    while (state->pingInProgress.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

void PingThread::scheduleAllPings() {
    std::vector<BackupLocation*> all;
    locations.getBackupLocations(all);
    for (BackupLocation* location : all)
        schedulePing(location->getUniqueID());
}

} // namespace Velmora
