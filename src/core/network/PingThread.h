#pragma once
// Keeps every backup location's reachability fresh. Every 1.5 s a round looks at each location
// and pings those whose last ping is older than their period, each on a thread of its own (one
// lent by the thread pool when there is one, as the pings of connected buddies come every few
// seconds and last only as long as a pooled connection's check), by
// asking the location to connect (for a buddy: one pooled connection opened or reused,
// authenticated and given back). A connected location is pinged at its fixed period; one that is
// not is pinged again after a pause that doubles with each consecutive failure, up to the
// location's longest pause. Other parts ask for an early ping when something changed.
//
// The ping work keeps only its own schedule; whether a location is reachable is what the
// location reports itself.

#include "locations/PingRequests.h"
#include "platform/Mutex.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

namespace Velmora {

class BackupLocation;
class LocationDirectory;
class ThreadPool;
class Work;
class WorkManager;

inline constexpr int64_t PING_ROUND_PERIOD_MS = 1500;

struct PingState {
    std::string locationId;
    std::atomic<int64_t> lastPingTicks{0}; // end of the last attempt; 0: none, or ping asked for
    std::atomic<uint32_t> failureCount{0}; // consecutive failures
    std::atomic<bool> pingInProgress{false};
};

class PingThread : public PingRequests {
public:
    // Pings run on threads of the pool when one is given (it must outlive this object), otherwise
    // each on a new thread.
    explicit PingThread(LocationDirectory& locations, ThreadPool* pool = nullptr);
    // Stops the round and waits for the pings still running.
    ~PingThread() override;
    PingThread(const PingThread&) = delete;
    PingThread& operator=(const PingThread&) = delete;

    // Runs a round every 1500 ms in the system work group and takes the program's ping requests.
    void start(WorkManager& manager);
    void stop();

    // One round: every location whose period has passed is pinged on a thread of its own.
    void runRound();
    // Makes the location's next ping due at the next round; a ping that is running is not doubled.
    void schedulePing(const UniqueID& id) override;
    void scheduleAllPings();
    // Waits until the round that may have listed the location is done with it and its ping, if
    // one runs, has ended; the location must already be gone from the list.
    void waitForPingsOf(const UniqueID& id) override;

    // The pause before the next ping of a location that is not connected, in milliseconds.
    static uint64_t getOfflinePingPeriod(uint32_t failureCount, uint64_t maximumMs);

    // Created on first use, never removed.
    PingState* getPingState(const std::string& id);
    bool hasPingState(const std::string& id) const;
    // Pings whose threads have not finished yet.
    int32_t getRunningPings() const { return runningPings.load(); }

private:
    void checkLocation(BackupLocation* location);
    void pingLocation(PingState* state);
    // The body of a ping's thread; the argument is a PingJob, which it deletes.
    static void runPing(void* job);

    LocationDirectory& locations;
    ThreadPool* pool;
    // Held while a round walks the locations it listed, so that none of them is destroyed under it.
    Mutex roundMutex;
    mutable Mutex pingStatesMutex;
    std::map<std::string, std::unique_ptr<PingState>> pingStates;
    std::atomic<int32_t> runningPings{0};
    // The threads in a ping, each entered before and left at the end of its ping, under the mutex.
    Mutex threadsMutex;
    std::set<uint32_t> pingThreads;
    WorkManager* manager = nullptr;
    Work* roundWork = nullptr;
};

} // namespace Velmora
