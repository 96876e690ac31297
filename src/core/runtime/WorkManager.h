#pragma once
// Background work. A Work is one virtual operation, doWork, plus the scheduling state that the
// WorkManager keeps in it. The manager runs each registered work every so many milliseconds, or
// once, each run on a thread of its own (lent by the thread pool when it has one). Work groups
// keep like work apart: a work does not start while another running work shares one of its
// groups, and a paused group holds back all its works.
//
// One process-wide lock, workMutex, guards every work's scheduling state, the list of works, the
// count of runs and the pauses. It is taken before the lock of the remembered start times and
// before any pool's lock, never after them.

#include "platform/Mutex.h"
#include "platform/Threads.h"
#include "platform/TimeStamp.h"
#include "platform/Timer.h"
#include "runtime/CounterMap.h"
#include "runtime/Serialisable.h"
#include "runtime/SerialisableCollections.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace Velmora {

class ThreadPool;
class WorkManager;
struct WorkRunRecord;

extern Mutex& workMutex;

using WorkGroups = std::set<std::string>;

// What the runs of a work caught when it captures exceptions; a captured failure never leaves an
// empty text ("dummy" stands in for an empty message).
struct WorkResult {
    std::string networkError;
    std::string error;
};

// The scheduling state of one work. Every accessor takes workMutex itself.
class WorkThreadParams {
public:
    WorkThreadParams();
    WorkThreadParams(const WorkThreadParams&) = delete;
    WorkThreadParams& operator=(const WorkThreadParams&) = delete;

    WorkGroups getGroups() const;
    void setGroups(const WorkGroups& groups);
    TimeStamp getLastStartTime() const;
    std::string getName() const;
    WorkResult getResult() const;
    void setErrorText(const std::string& text);
    void setCaptureExceptions(bool capture);
    void setFailed(bool failed);
    // Moves the due time: the work is due in ms; the next start returns to the normal period.
    void setRemainingMs(uint64_t ms);
    // Makes the work due at once.
    void expireTimer();
    // The milliseconds until the work is due (0: due), and its period.
    uint64_t getRemainingMs() const;
    uint64_t getPeriodMs() const;
    void setThreadId(uint32_t id);
    void clearThreadId();
    bool isOnCurrentThread() const;
    void interruptThread();
    bool groupsIntersect(const WorkGroups& others) const;

    void setOwnedByManager(bool owned);
    bool isOwnedByManager() const;
    void setPriority(ThreadPriority priority);
    ThreadPriority getPriority() const;
    int32_t getRunCount() const;
    bool isRunning() const;
    bool isStopRequested() const;
    bool isFailed() const;
    bool isOnceOnly() const;
    std::optional<uint32_t> getThreadId() const;

private:
    friend class Work;
    friend class WorkManager;

    WorkGroups groups;
    TimeStamp lastStartTime{0};
    int32_t runCount = 0;
    WorkResult result;
    bool ownedByManager = true;
    bool running = false;
    bool captureExceptions = false;
    Timer timer{0};
    bool stopRequested = false;
    std::optional<uint32_t> threadId;
    std::string name;
    bool onceOnly = false;
    ThreadPriority priority = PRIORITY_NORMAL;
    bool starting = false;
    bool failed = false;
};

class Work {
public:
    Work() = default;
    Work(const Work&) = delete;
    Work& operator=(const Work&) = delete;
    virtual ~Work();
    virtual void doWork() = 0;

    // The key of the remembered last start; set before registration. Empty: not remembered.
    void setName(const std::string& name);
    // The work will not start again, and a run in progress is interrupted.
    void stop();
    // Sets when the work is next due, whether it runs once, and its groups; clears a stop.
    void setSchedule(const Timer& timer, bool onceOnly, const WorkGroups& groups);

    WorkThreadParams params;
};

// Interrupts the thread of the work's run in progress, if any.
void interruptScheduledWork(Work* work);

class WorkManager : public Serialisable {
public:
    enum RunNowMode : int32_t {
        RUN_NOW = 0,          // due at once
        RUN_AFTER_PERIOD = 1, // due one period after the remembered last start (or after now)
    };

    static constexpr const char* PAUSE_ALL_GROUP_NAME = "____PAUSEALL____";

    WorkManager(ThreadPool* threadPool, uint32_t schedulerSleepMs);
    WorkManager(const WorkManager&) = delete;
    WorkManager& operator=(const WorkManager&) = delete;
    ~WorkManager() override;

    // Starts the scheduler thread, "workManagerThread"; only once.
    void start();

    Work* addRecurringWork(Work* work, int64_t periodMs, WorkGroups groups, RunNowMode mode);
    Work* addRecurringWork(Work* work, int64_t periodMs, std::string group, RunNowMode mode);
    Work* addOnceOnlyWork(Work* work, WorkGroups groups);
    // Stops and unregisters a recurring work, waiting up to timeoutMs (0: no limit) for a run in
    // progress, and deletes it when the manager owns it and the run has ended.
    void destroyRecurringWork(Work* work, uint32_t timeoutMs);

    // The remembered last starts, as the element "WorkManager" with one "item" per name (key the
    // name, value the start's tick count). Reading adds to what is remembered.
    void serialise(xmlw::XmlStream& x) const override;
    bool deSerialise(XmlReader* reader) override;

    // Pauses the groups (null: all work), optionally interrupts their runs and waits for them
    // (timeoutMs -1: no limit). True when the time-out ran out first. The pause stays either way.
    bool pauseAndWaitForAllWork(bool interrupt, int32_t timeoutMs, const WorkGroups* groups);
    // Ends one pause of the groups (null: of all work).
    void resumeAllWork(const WorkGroups* groups);
    // Runs the works in parallel, each on its own thread, waits for all, and throws their
    // failures together.
    void runWorksAndWait(std::vector<Work*> works, bool deleteWorks);
    // Pauses all work for good, interrupts it, waits up to 1000 ms and deletes the works that are
    // not running. Only the first call acts.
    void destroyAllWork();

    // The remembered start of the name; remembers now when nothing is.
    TimeStamp getLastRunTime(const std::string& name);
    void removeWork(Work* work);
    void deleteWork(Work* work);

    // The body of every run's thread; the argument is the run's record.
    static void doOneOffWorkHelper(void* record);

    // The remembered last starts, by name.
    std::map<std::string, TimeStamp> getLastRunTimes() const;
    void setLastRunTime(const std::string& name, const TimeStamp& time);

    // State for diagnostics and tests.
    bool isRegistered(Work* work) const;
    size_t getWorkCount() const;
    int32_t getRunningWorks() const;
    int32_t getPauseCount(const std::string& group) const;
    void setMaxRunningWorks(int32_t limit);
    bool isStarted() const { return started; }
    uint32_t getSchedulerThreadId() const { return schedulerThreadId; }
    // Scheduler passes completed so far, so that a test can wait for a pass instead of a time.
    uint64_t getSchedulerPassCount() const { return schedulerPasses.load(); }

private:
    Work* _addWork(Work* work, int64_t periodMs, WorkGroups groups, RunNowMode mode, bool onceOnly);
    static void schedulerThreadProc(void* manager);
    void _schedulerLoop();
    bool _canStartWork(const WorkGroups& groups);
    bool _isGroupBusy(Work* work);
    bool _tryStartWork(Work* work);
    void _startWorkThread(Work* work);
    void _workFinished(WorkRunRecord* record);
    bool _isRegistered(Work* work) const;
    void _stopSchedulerThread();

    bool destroying = false;
    int32_t maxRunningWorks = 1000;
    int32_t runningWorks = 0;
    CounterMap<std::string> pausedGroups;
    std::string pauseAllGroupName = PAUSE_ALL_GROUP_NAME;
    uint32_t schedulerSleepMs;
    uint32_t schedulerThreadId = 0;
    bool started = false;
    std::vector<Work*> works;
    MapS<std::string, TimeStamp> lastRunTimes;
    ThreadPool* threadPool;
    std::atomic<uint64_t> schedulerPasses{0};
    bool startsFailing = false; // the scheduler's; its warning is logged once until a start succeeds
};

// Keeps a recurring work registered for the life of the scope.
class RecurringWorkScope {
public:
    RecurringWorkScope(WorkManager* manager, Work* work, uint32_t timeoutMs)
        : manager(manager), work(work), timeoutMs(timeoutMs) {}
    RecurringWorkScope(const RecurringWorkScope&) = delete;
    RecurringWorkScope& operator=(const RecurringWorkScope&) = delete;
    ~RecurringWorkScope() { manager->destroyRecurringWork(work, timeoutMs); }

private:
    WorkManager* manager;
    Work* work;
    uint32_t timeoutMs;
};

// Pauses work groups for the life of the scope, waiting without time-out for their runs to end.
// A null manager does nothing.
class PauseAndResumeWork {
public:
    PauseAndResumeWork(WorkManager* manager, bool interrupt, const WorkGroups& groups);
    PauseAndResumeWork(const PauseAndResumeWork&) = delete;
    PauseAndResumeWork& operator=(const PauseAndResumeWork&) = delete;
    ~PauseAndResumeWork();

private:
    WorkManager* manager;
    WorkGroups* groups;
};

} // namespace Velmora
