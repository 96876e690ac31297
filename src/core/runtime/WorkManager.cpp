/*
 * Runs Work objects on pooled threads or threads of their own: periodically, once, or as a batch
 * the caller waits for. The scheduler thread walks the registered works and starts those that are
 * due, unless the limit of runs, a pause or a running work in a shared group holds them back. A
 * start hands a WorkRunRecord to doOneOffWorkHelper, which calls doWork and ends in the
 * bookkeeping of _workFinished. Run state is guarded by workMutex, which methods take again while
 * holding it, so it must be recursive; a wait for a run must not hold it, because the run needs it
 * to end.
 */
#include "runtime/WorkManager.h"

#include "platform/Constants.h"
#include "platform/Conversions.h"
#include "platform/Exceptions.h"
#include "platform/Logging.h"
#include "platform/Thread.h"
#include "runtime/ThreadPool.h"

#include <algorithm>
#include <exception>
#include <set>

namespace Velmora {

// Never destroyed: runs and owners of works may still take it while the process ends.
Mutex& workMutex = *new Mutex;

// The argument of one run's thread. _startWorkThread allocates it and deletes it again if no
// thread could be had; otherwise the run frees it at its end. It carries the manager as a plain
// pointer, which may be used only after liveManagers has confirmed it.
struct WorkRunRecord {
    Work* work;
    WorkManager* manager;
    bool deleteAfterRun = false;
};

namespace {

// runWorksAndWait takes an empty text to mean that nothing went wrong, so an exception without a
// message needs some text to be noticed.
std::string orDummy(const std::string& message) {
    return message.empty() ? "dummy" : message;
}

// The managers that exist, under workMutex. A run that outlives its manager (one that ignored
// the interruption longer than the destruction waits) finds its manager gone here and leaves its
// bookkeeping undone instead of writing into freed memory. Never destroyed, like workMutex.
std::set<const WorkManager*>& liveManagers() {
    static auto* managers = new std::set<const WorkManager*>;
    return *managers;
}

} // namespace

// ---- WorkThreadParams -------------------------------------------------------------------------

WorkThreadParams::WorkThreadParams() = default;

// This getter and those below return copies, since a reference would be read after the lock is
// gone.
WorkGroups WorkThreadParams::getGroups() const {
    FunctionMutexLock lock(workMutex);
    return groups;
}

void WorkThreadParams::setGroups(const WorkGroups& newGroups) {
    FunctionMutexLock lock(workMutex);
    groups = newGroups;
}

TimeStamp WorkThreadParams::getLastStartTime() const {
    FunctionMutexLock lock(workMutex);
    return lastStartTime;
}

std::string WorkThreadParams::getName() const {
    FunctionMutexLock lock(workMutex);
    return name;
}

WorkResult WorkThreadParams::getResult() const {
    FunctionMutexLock lock(workMutex);
    return result;
}

void WorkThreadParams::setErrorText(const std::string& text) {
    FunctionMutexLock lock(workMutex);
    result.error = text;
}

void WorkThreadParams::setCaptureExceptions(bool capture) {
    FunctionMutexLock lock(workMutex);
    captureExceptions = capture;
}

// A run that ends with this set is not counted, so a once-only work stays registered and can be
// started again. _startWorkThread clears it for each new run.
void WorkThreadParams::setFailed(bool isFailed) {
    FunctionMutexLock lock(workMutex);
    failed = isFailed;
}

void WorkThreadParams::setRemainingMs(uint64_t ms) {
    FunctionMutexLock lock(workMutex);
    timer.setRemainingMs(ms);
}

void WorkThreadParams::expireTimer() {
    FunctionMutexLock lock(workMutex);
    timer.expire();
}

uint64_t WorkThreadParams::getRemainingMs() const {
    FunctionMutexLock lock(workMutex);
    return timer.getRemainingMs();
}

uint64_t WorkThreadParams::getPeriodMs() const {
    FunctionMutexLock lock(workMutex);
    return timer.getDurationMs();
}

// Refuses to replace an id: each run has to clear its own in _workFinished before the work can
// start again.
void WorkThreadParams::setThreadId(uint32_t id) {
    FunctionMutexLock lock(workMutex);
    if (threadId)
        THROW_EXCEPTION(Exception("Assertion failed."));
    threadId = id;
}

void WorkThreadParams::clearThreadId() {
    FunctionMutexLock lock(workMutex);
    threadId.reset();
}

bool WorkThreadParams::isOnCurrentThread() const {
    FunctionMutexLock lock(workMutex);
    return threadId && *threadId == Thread::getCurrentThreadID();
}

// Both conditions are needed: outside a run the thread may already be serving another job, and the
// interruption would hit that one. _workFinished clears both under the same lock.
void WorkThreadParams::interruptThread() {
    FunctionMutexLock lock(workMutex);
    if (running && threadId)
        Thread::interrupt(*threadId);
}

// One common name is enough: {A, B} and {B, C} intersect through B. A work without groups
// intersects nothing.
bool WorkThreadParams::groupsIntersect(const WorkGroups& others) const {
    FunctionMutexLock lock(workMutex);
    for (const std::string& group : others)
        if (groups.count(group))
            return true;
    return false;
}

void WorkThreadParams::setOwnedByManager(bool owned) {
    FunctionMutexLock lock(workMutex);
    ownedByManager = owned;
}

bool WorkThreadParams::isOwnedByManager() const {
    FunctionMutexLock lock(workMutex);
    return ownedByManager;
}

void WorkThreadParams::setPriority(ThreadPriority newPriority) {
    FunctionMutexLock lock(workMutex);
    priority = newPriority;
}

ThreadPriority WorkThreadParams::getPriority() const {
    FunctionMutexLock lock(workMutex);
    return priority;
}

int32_t WorkThreadParams::getRunCount() const {
    FunctionMutexLock lock(workMutex);
    return runCount;
}

bool WorkThreadParams::isRunning() const {
    FunctionMutexLock lock(workMutex);
    return running;
}

bool WorkThreadParams::isStopRequested() const {
    FunctionMutexLock lock(workMutex);
    return stopRequested;
}

bool WorkThreadParams::isFailed() const {
    FunctionMutexLock lock(workMutex);
    return failed;
}

bool WorkThreadParams::isOnceOnly() const {
    FunctionMutexLock lock(workMutex);
    return onceOnly;
}

std::optional<uint32_t> WorkThreadParams::getThreadId() const {
    FunctionMutexLock lock(workMutex);
    return threadId;
}

// ---- Work -------------------------------------------------------------------------------------

Work::~Work() = default;

void Work::setName(const std::string& newName) {
    FunctionMutexLock lock(workMutex);
    params.name = newName;
}

// The flag keeps _tryStartWork from starting the work again, and the interruption ends a run that
// is going on. It does not wait for that run; destroyRecurringWork does.
void Work::stop() {
    FunctionMutexLock lock(workMutex);
    params.stopRequested = true;
    params.interruptThread();
}

// Clearing the stop request lets a work that was stopped earlier be registered and started again.
void Work::setSchedule(const Timer& timer, bool onceOnly, const WorkGroups& groups) {
    FunctionMutexLock lock(workMutex);
    params.timer = timer;
    params.onceOnly = onceOnly;
    params.groups = groups;
    params.stopRequested = false;
}

void interruptScheduledWork(Work* work) {
    work->params.interruptThread();
}

// ---- WorkManager: registration and scheduling -------------------------------------------------

WorkManager::WorkManager(ThreadPool* threadPool, uint32_t schedulerSleepMs)
    : pausedGroups(true, &workMutex), schedulerSleepMs(schedulerSleepMs), lastRunTimes(WORK_MANAGER_XML_NAME),
      threadPool(threadPool) {
    // pausedGroups was given this same mutex, so pause counts and run state can be judged in one
    // hold of the lock. Once inserted here, the manager can be found by its runs when they end.
    FunctionMutexLock lock(workMutex);
    liveManagers().insert(this);
}

// The works go first, while the scheduler is held back by the pause in destroyAllWork; then the
// scheduler thread is ended. The lock is taken only after both waits, because the scheduler and
// the ending runs need it.
WorkManager::~WorkManager() {
    destroyAllWork();
    _stopSchedulerThread();
    FunctionMutexLock lock(workMutex);
    // A run going on while the works were destroyed may have added a work after them (a
    // registration's recurring packets): nothing else would ever delete it.
    for (Work* work : works)
        if (!work->params.running)
            deleteWork(work);
    works.clear();
    // A run still going is abandoned, as a thread is: it ends without the manager, and its work
    // object is not deleted (the run still uses it).
    if (runningWorks > 0)
        LOG_WARNING("Work manager destroyed while " + itos(runningWorks) +
                    " runs were still going - their work objects will not be deleted");
    // Still in the same hold of the lock, so a run that ends later finds the manager either
    // complete or gone, never half destroyed.
    liveManagers().erase(this);
}

void WorkManager::_stopSchedulerThread() {
    // The scheduler loop runs over this object; it must be gone before the object is.
    if (!started || Thread::isCleanShutdownFinished())
        return;
    // A thread that has not registered yet would lose the interruption, so it is repeated until
    // the thread has ended.
    while (Thread::isRunning(schedulerThreadId)) {
        if (Thread::isRegistered(schedulerThreadId) && !Thread::isInterrupted(schedulerThreadId))
            Thread::interrupt(schedulerThreadId);
        // A plain platform sleep, so that an interruption of the calling thread cannot cut this
        // wait short and let the object go while the loop still uses it.
        Platform::sleepMs(1);
    }
}

// May succeed only once. The flag is set after the thread has been had, so a failed start leaves
// nothing for the destructor to wait for.
void WorkManager::start() {
    if (started)
        THROW_EXCEPTION(Exception("Assertion failed."));
    schedulerThreadId =
        Thread::startThread(&WorkManager::schedulerThreadProc, this, PRIORITY_NORMAL, "workManagerThread");
    started = true;
}

Work* WorkManager::addRecurringWork(Work* work, int64_t periodMs, WorkGroups groups, RunNowMode mode) {
    return _addWork(work, periodMs, std::move(groups), mode, false);
}

Work* WorkManager::addRecurringWork(Work* work, int64_t periodMs, std::string group, RunNowMode mode) {
    // A work that belongs to no group is added through the other overload with an empty set, not
    // with an empty name.
    if (group.empty())
        THROW_EXCEPTION(Exception("Assertion failed."));
    return _addWork(work, periodMs, WorkGroups{std::move(group)}, mode, false);
}

// If it cannot start at once, because of the limit, a pause or a busy group, it stays registered
// and due, and the scheduler starts it at a later pass.
Work* WorkManager::addOnceOnlyWork(Work* work, WorkGroups groups) {
    return _addWork(work, 0, std::move(groups), RUN_NOW, true);
}

Work* WorkManager::_addWork(Work* work, int64_t periodMs, WorkGroups groups, RunNowMode mode, bool onceOnly) {
    FunctionMutexLock lock(workMutex);
    if (_isRegistered(work))
        THROW_EXCEPTION(Exception("Assertion failed."));
    const std::string name = work->params.getName();
    const uint64_t period = static_cast<uint64_t>(periodMs);
    // A named work goes on with the period of its remembered start: with a period of 24 hours and
    // a last start 20 hours ago it is due in 4 hours. A name seen for the first time is remembered
    // as now and so waits a full period. An unnamed work always begins a full period.
    Timer timer = name.empty() ? Timer(period) : Timer(getLastRunTime(name), period);
    work->setSchedule(timer, onceOnly, groups);
    works.push_back(work);
    if (mode == RUN_NOW) {
        // Overrides whatever the remembered start time left of the period.
        work->params.timer.expire();
        // A failure to get a thread reaches the caller; the work stays registered and due.
        _tryStartWork(work);
    }
    // The pointer is only sure to be valid while the lock is held: a once-only work that the
    // manager owns is deleted by its own run as soon as that completes.
    return work;
}

TimeStamp WorkManager::getLastRunTime(const std::string& name) {
    // One hold covers the lookup and the insertion, so two callers cannot both store a first time
    // for the name. _addWork comes here with workMutex held; taking the two locks in the opposite
    // order elsewhere could deadlock.
    FunctionMutexLock lock(lastRunTimes.getMutex());
    TimeStamp remembered(0);
    if (lastRunTimes.get(name, remembered))
        return remembered;
    TimeStamp now;
    lastRunTimes.set(name, now);
    return now;
}

std::map<std::string, TimeStamp> WorkManager::getLastRunTimes() const {
    FunctionMutexLock lock(lastRunTimes.getMutex());
    return lastRunTimes.unlockedItems();
}

void WorkManager::setLastRunTime(const std::string& name, const TimeStamp& time) {
    lastRunTimes.set(name, time);
}

void WorkManager::serialise(xmlw::XmlStream& x) const {
    lastRunTimes.serialise(x);
}

bool WorkManager::deSerialise(XmlReader* reader) {
    return lastRunTimes.deSerialise(reader);
}

void WorkManager::schedulerThreadProc(void* manager) {
    static_cast<WorkManager*>(manager)->_schedulerLoop();
}

void WorkManager::_schedulerLoop() {
    Timer sortTimer(5000);
    // Makes the first pass sort instead of waiting out the 5000 ms.
    sortTimer.expire();
    const WorkGroups pauseAll{pauseAllGroupName};
    for (;;) {
        {
            FunctionMutexLock lock(workMutex);
            // The pause of everything is tested here, once per pass, as _tryStartWork looks only
            // at the work's own groups. At the limit of runs the whole pass is skipped too.
            if (_canStartWork(pauseAll)) {
                if (sortTimer.isDone()) {
                    // Least recently started first: it gets the first chance at a contested group
                    // and at the limit of runs. A work that never started (time 0) comes first.
                    std::stable_sort(works.begin(), works.end(), [](const Work* a, const Work* b) {
                        return a->params.lastStartTime < b->params.lastStartTime;
                    });
                    sortTimer.reset();
                }
                bool startedAny = false;
                for (size_t i = 0; i < works.size(); ++i) {
                    try {
                        if (_tryStartWork(works[i])) {
                            startedAny = true;
                            startsFailing = false;
                        }
                    } catch (Exception& e) {
                        // No thread to be had now (the system's limit of tasks or memory): the
                        // work stays due and is tried again at a later pass. Ending the scheduler
                        // here would end the program.
                        if (!startsFailing)
                            LOG_WARNING("Couldn't start a thread for a due work, will try again: " +
                                        e.getMessage());
                        // Only the first failure of a series is logged; a start that succeeds arms
                        // the warning again. The rest of the pass is dropped, as the other due
                        // works would need a thread as well.
                        startsFailing = true;
                        break;
                    }
                }
                // A start changes lastStartTime, so the order is stale and the next pass that may
                // start works sorts again.
                if (startedAny)
                    sortTimer.expire();
            }
        }
        schedulerPasses.fetch_add(1);
        // The sleep is outside the lock, so that runs can end and works can be added meanwhile. It
        // is also where an interruption leaves this endless loop, which _stopSchedulerThread
        // relies on.
        Thread::sleep(schedulerSleepMs);
    }
}

// Tests the limit and the pause counts only; an empty set of groups is held back by the limit
// alone. With a limit of 10, the tenth run may start while 9 are going, the eleventh may not.
bool WorkManager::_canStartWork(const WorkGroups& groups) {
    FunctionMutexLock lock(workMutex);
    if (runningWorks >= maxRunningWorks) {
        LOG_DEBUG(5, "Running too much work - can't start any more");
        return false;
    }
    for (const std::string& group : groups)
        if (pausedGroups.get(group) > 0)
            return false;
    return true;
}

// Only registered works are looked at, so the works of a runWorksAndWait batch do not keep a group
// busy.
bool WorkManager::_isGroupBusy(Work* work) {
    FunctionMutexLock lock(workMutex);
    if (work->params.groups.empty())
        return false;
    for (Work* other : works)
        if (other->params.running && other->params.groupsIntersect(work->params.groups))
            return true;
    return false;
}

// Returns false, leaving the timer as it is, when the work is not due or is held back, so a due
// work is tried again at the next pass. Throws only when the start itself fails.
bool WorkManager::_tryStartWork(Work* work) {
    FunctionMutexLock lock(workMutex);
    WorkThreadParams& params = work->params;
    if (!params.timer.isDone())
        return false;
    if (!_canStartWork(params.groups))
        return false;
    if (params.stopRequested || params.running || _isGroupBusy(work))
        return false;
    const Timer dueTimer = params.timer;
    // Restarted as the run begins, so the period is measured from start to start: a work that runs
    // longer than its period is due again when it ends.
    params.timer.reset();
    try {
        _startWorkThread(work);
    } catch (...) {
        params.timer = dueTimer; // not started: still due
        throw;
    }
    // The scheduler sorts by this time. For a named work it is also remembered in lastRunTimes,
    // from which a later registration under that name continues.
    params.lastStartTime = TimeStamp();
    if (!params.name.empty())
        setLastRunTime(params.name, params.lastStartTime);
    return true;
}

// Starts a run without looking at the timer, pauses, groups or the limit; those are up to
// _tryStartWork. A batch comes here directly, yet its runs count in runningWorks and so can hold
// back scheduled ones.
void WorkManager::_startWorkThread(Work* work) {
    FunctionMutexLock lock(workMutex);
    WorkThreadParams& params = work->params;
    auto* record = new WorkRunRecord{work, this, false};
    // Set before a thread exists: starting keeps the new thread from going on until its id is
    // recorded, and running makes group checks and waiters see the run from the first moment.
    params.starting = true;
    params.running = true;
    params.failed = false;
    ++runningWorks;
    uint32_t id;
    try {
        if (threadPool) {
            ThreadPoolThread* thread = threadPool->checkout();
            id = thread->threadId;
            try {
                thread->setWork(&WorkManager::doOneOffWorkHelper, record, params.priority);
            } catch (...) {
                // The pooled thread checks itself in only after a job. It got none, so it has to
                // be handed back here.
                threadPool->checkin(thread);
                throw;
            }
        } else {
            id = Thread::startThread(&WorkManager::doOneOffWorkHelper, record, params.priority, "singleWork");
        }
    } catch (...) {
        // No thread: nothing runs, so nothing may stay marked as running.
        params.starting = false;
        params.running = false;
        --runningWorks;
        delete record;
        throw;
    }
    params.setThreadId(id);
    params.starting = false;
}

bool WorkManager::_isRegistered(Work* work) const {
    return std::find(works.begin(), works.end(), work) != works.end();
}

// ---- A run ------------------------------------------------------------------------------------

void WorkManager::doOneOffWorkHelper(void* argument) {
    // Whatever happens to the body, every run goes on to the bookkeeping below, since waiters
    // watch for running to be cleared. An exception that is to leave the thread is therefore kept
    // and thrown again only at the end.
    auto* record = static_cast<WorkRunRecord*>(argument);
    Work* work = record->work;
    WorkManager* manager = record->manager;
    WorkThreadParams& params = work->params;

    // The thread may begin before the hand-over has recorded its id.
    for (;;) {
        {
            FunctionMutexLock lock(workMutex);
            if (!params.starting)
                break;
        }
        Thread::yield();
    }

    std::exception_ptr escaping;
    bool runBody = true;
    // A stop may have come between the hand-over and this point, when there was no body to
    // interrupt yet.
    if (params.isStopRequested()) {
        LOG_WARNING("Was marked to stop, but reached :doOneOffWorkHelper");
        runBody = false;
    } else {
        FunctionMutexLock lock(workMutex);
        if (params.onceOnly && params.runCount != 0) {
            LOG_WARNING("Caught work to be ran once, but was already ran - ignoring");
            runBody = false;
        }
    }

    if (runBody) {
        try {
            work->doWork();
        } catch (ThreadInterruptedException&) {
            LOG_DEBUG(3, "Caught interrupted thread in Work");
            FunctionMutexLock lock(workMutex);
            // An interrupted run is due again at once and, being failed, is not counted. A pause
            // that interrupts a work therefore only postpones it until the resume, unless a stop
            // was requested.
            params.timer.setRemainingMs(0);
            params.failed = true;
        } catch (NetworkException& e) {
            FunctionMutexLock lock(workMutex);
            // Network failures are kept apart from the others so that runWorksAndWait can report
            // them as a NetworkException.
            if (params.captureExceptions)
                params.result.networkError = orDummy(e.getMessage());
            else
                escaping = std::current_exception();
        } catch (ExceptionWithLine& e) {
            FunctionMutexLock lock(workMutex);
            if (params.captureExceptions)
                params.result.error = orDummy(e.getMessage());
            else
                escaping = std::current_exception();
        } catch (std::exception& e) {
            FunctionMutexLock lock(workMutex);
            if (params.captureExceptions)
                params.result.error = orDummy(e.what());
            else
                escaping = std::current_exception();
        } catch (...) {
            // An exception of any other type has no message to store, so it leaves the thread even
            // when exceptions are captured.
            escaping = std::current_exception();
        }
    }

    {
        // The bookkeeping and the end of the count in one hold of the lock: once a waiter sees
        // the run ended, this thread touches neither the work nor the manager again.
        FunctionMutexLock lock(workMutex);
        // Compares the pointer without following it, as the manager may already have been freed.
        if (liveManagers().count(manager) != 0) {
            // Undoes the increment of _startWorkThread at the end of this scope, after
            // _workFinished and still under the lock.
            Decrementer<int32_t> endOfRun(&manager->runningWorks, &workMutex);
            manager->_workFinished(record);
        } else {
            LOG_DEBUG(3, "A run ended after its work manager was destroyed");
            work->params.running = false;
            delete record;
        }
    }
    // The lock is released and the work may have been deleted by now, so nothing but the kept
    // exception is used. It ends the thread through its caller.
    if (escaping)
        std::rethrow_exception(escaping);
}

void WorkManager::_workFinished(WorkRunRecord* record) {
    FunctionMutexLock lock(workMutex);
    Work* work = record->work;
    WorkThreadParams& params = work->params;
    if (params.failed)
        LOG_DEBUG(4, "Caught work which was marked as failed");
    else
        ++params.runCount;
    // A once-only work leaves the manager after its first run that did not fail. Interrupted at
    // first, it has runCount 0 and stays; when the second run completes, runCount is 1 and it is
    // removed and, if owned, deleted.
    if (params.onceOnly) {
        if (params.runCount != 0) {
            if (params.runCount > 1)
                LOG_WARNING("Expected once-only work to be ran once only but was ran " +
                            itos(params.runCount) + " times");
            record->deleteAfterRun = true;
            removeWork(work);
        } else {
            LOG_DEBUG(4, "Once-only work was ran but was interrupted - won't destroy");
        }
    }
    params.clearThreadId();
    params.running = false;
    // Must come after the last use of params, which is part of the work.
    if (record->deleteAfterRun)
        deleteWork(work);
    delete record;
}

void WorkManager::removeWork(Work* work) {
    FunctionMutexLock lock(workMutex);
    works.erase(std::remove(works.begin(), works.end(), work), works.end());
}

// Does nothing for a work whose ownership lies elsewhere or was given up. The pointer must leave
// works in the same hold of the lock, or the scheduler would follow it.
void WorkManager::deleteWork(Work* work) {
    FunctionMutexLock lock(workMutex);
    if (work->params.ownedByManager)
        delete work;
}

// Stops the work, waits for its run to end, then unregisters and deletes it. A timeoutMs of 0
// waits without a limit. If the wait is given up, the work is unregistered but never deleted,
// because ownership is withdrawn first.
void WorkManager::destroyRecurringWork(Work* work, uint32_t timeoutMs) {
    const TimeStamp waitStart;
    {
        FunctionMutexLock lock(workMutex);
        if (!_isRegistered(work)) {
            if (!destroying)
                LOG_WARNING("Asked to destroy unknown recurring work - ignoring");
            return;
        }
        if (work->params.onceOnly) {
            LOG_WARNING("Asked to destroy run once-only recurring work - ignoring");
            return;
        }
        // In the same hold as the checks, so the scheduler cannot start the work in between. The
        // lock is released before the wait because the run needs it to finish.
        work->stop();
    }
    for (;;) {
        if (!work->params.isRunning() || Thread::isCleanShutdownFinished())
            break;
        try {
            Thread::sleep(1);
        } catch (ThreadInterruptedException&) {
            // The caller's flag stays set; its next interruption point throws.
            work->params.setOwnedByManager(false);
            break;
        }
        if (timeoutMs != 0 && waitStart.isOutOfDateMs(timeoutMs)) {
            LOG_WARNING("Timed out waiting to destroy work " + ui64tos(reinterpret_cast<uintptr_t>(work)) +
                        " - giving up. The work object will not be deleted");
            work->params.setOwnedByManager(false);
            break;
        }
    }
    // Taken again for the final decision: running is read and the work removed in one hold.
    FunctionMutexLock lock(workMutex);
    removeWork(work);
    // A run that is still going keeps using the object, so it is never deleted under it.
    if (!work->params.running)
        deleteWork(work);
}

// ---- State for diagnostics --------------------------------------------------------------------

bool WorkManager::isRegistered(Work* work) const {
    FunctionMutexLock lock(workMutex);
    return _isRegistered(work);
}

size_t WorkManager::getWorkCount() const {
    FunctionMutexLock lock(workMutex);
    return works.size();
}

int32_t WorkManager::getRunningWorks() const {
    FunctionMutexLock lock(workMutex);
    return runningWorks;
}

int32_t WorkManager::getPauseCount(const std::string& group) const {
    return pausedGroups.get(group);
}

// Lowering the limit ends no run; new scheduled starts are held back until enough runs have ended.
void WorkManager::setMaxRunningWorks(int32_t limit) {
    FunctionMutexLock lock(workMutex);
    maxRunningWorks = limit;
}

// ---- Pausing, batches and teardown ------------------------------------------------------------

bool WorkManager::pauseAndWaitForAllWork(bool interrupt, int32_t timeoutMs, const WorkGroups* groups) {
    // Pauses come before the wait, or the scheduler could keep starting works and the wait might
    // not end. They are counts, so overlapping pauses add up, and they stay after a timeout: each
    // call needs a resumeAllWork with the same groups. Returns true when the time ran out, false
    // when no matching run is left; a negative timeoutMs sets no limit.
    if (groups) {
        for (const std::string& group : *groups)
            pausedGroups.increment(group);
    } else {
        pausedGroups.increment(pauseAllGroupName);
    }
    auto matches = [groups](Work* work) { return !groups || work->params.groupsIntersect(*groups); };
    if (interrupt) {
        FunctionMutexLock lock(workMutex);
        for (Work* work : works)
            if (matches(work))
                interruptScheduledWork(work);
    }
    const TimeStamp waitStart;
    for (;;) {
        if (timeoutMs >= 0 && waitStart.isOutOfDateMs(static_cast<uint64_t>(timeoutMs)))
            return true;
        bool busy = false;
        {
            FunctionMutexLock lock(workMutex);
            for (Work* work : works) {
                // A run that calls this from its own thread is left out, as it would otherwise
                // wait for itself.
                if (matches(work) && work->params.running && !work->params.isOnCurrentThread()) {
                    busy = true;
                    break;
                }
            }
        }
        if (!busy)
            return false;
        Platform::sleepMs(10);
    }
}

void WorkManager::resumeAllWork(const WorkGroups* groups) {
    FunctionMutexLock lock(workMutex);
    if (groups) {
        for (const std::string& group : *groups)
            pausedGroups.decrement(group);
    } else {
        pausedGroups.decrement(pauseAllGroupName);
    }
}

void WorkManager::destroyAllWork() {
    {
        FunctionMutexLock lock(workMutex);
        if (destroying)
            return;
        // Makes a second call return at once, and silences the warning of destroyRecurringWork for
        // owners that destroy their works after the list was cleared.
        destroying = true;
    }
    // This pause is never resumed, so the scheduler starts nothing more. Runs get 1000 ms to react
    // to the interruption; the works of those still going are dropped from the list without being
    // deleted.
    pauseAndWaitForAllWork(true, 1000, nullptr);
    FunctionMutexLock lock(workMutex);
    for (Work* work : works)
        if (!work->params.running)
            deleteWork(work);
    works.clear();
}

// Runs works that need not be registered, all at once, and returns when the last has ended.
// Failures are captured in each work's result rather than ending its thread, and are joined into
// one exception for the caller. With deleteWorks set, the works that the manager owns are deleted
// on every way out after the starts.
void WorkManager::runWorksAndWait(std::vector<Work*> batch, bool deleteWorks) {
    for (Work* work : batch)
        work->params.setCaptureExceptions(true);

    auto anyRunning = [&batch] {
        FunctionMutexLock lock(workMutex);
        for (Work* work : batch)
            if (work->params.running)
                return true;
        return false;
    };
    auto deleteBatch = [&] {
        if (deleteWorks)
            for (Work* work : batch)
                deleteWork(work);
    };

    size_t startedCount = 0;
    try {
        for (Work* work : batch) {
            _startWorkThread(work);
            ++startedCount;
        }
    } catch (...) {
        // The works that did start must not outlive the call: stop them, wait, then fail.
        for (size_t i = 0; i < startedCount; ++i)
            interruptScheduledWork(batch[i]);
        while (anyRunning())
            Platform::sleepMs(10);
        deleteBatch();
        throw;
    }

    // Every run ends with its bookkeeping, which clears running under the lock; so once none is
    // running, every run has ended and its result is final.
    bool interrupted = false;
    while (anyRunning()) {
        Platform::sleepMs(10);
        try {
            Thread::checkInterrupted();
        } catch (ThreadInterruptedException&) {
            // The caller's interruption is passed on to the runs, but the wait goes on: leaving
            // now could delete works that their runs still use.
            interrupted = true;
            for (Work* work : batch)
                interruptScheduledWork(work);
        }
    }

    std::string networkText, otherText;
    bool anyFailedRun = false;
    for (Work* work : batch) {
        // Copied before deleteBatch, which may free the work and its result.
        WorkResult result = work->params.getResult();
        if (!result.networkError.empty())
            networkText += result.networkError + " | ";
        else if (!result.error.empty())
            otherText += result.error + " | ";
        if (work->params.isFailed())
            anyFailedRun = true;
    }
    deleteBatch();

    // A run that ended failed was interrupted (by this caller or by anyone else): the batch did
    // not complete, which must not look like success.
    if (interrupted || anyFailedRun)
        THROW_EXCEPTION(ThreadInterruptedException());
    if (networkText.empty() && otherText.empty())
        return;
    // Each text is followed by a bar, so failures "a" and "b" give "a | b | ". Only a batch whose
    // failures are all network ones throws a NetworkException; a mixed one throws a plain
    // Exception with both lists, the others first.
    const std::string networkMessage =
        "One or more of the worker threads threw a network exception: " + networkText;
    const std::string otherMessage = "One or more of the worker threads threw an exception: " + otherText;
    if (!otherText.empty() && !networkText.empty())
        THROW_EXCEPTION(Exception(otherMessage + ", " + networkMessage));
    if (!otherText.empty())
        THROW_EXCEPTION(Exception(otherMessage));
    THROW_EXCEPTION(NetworkException(networkMessage));
}

PauseAndResumeWork::PauseAndResumeWork(WorkManager* manager, bool interrupt, const WorkGroups& groupsToPause)
    : manager(manager), groups(new WorkGroups(groupsToPause)) {
    // Waits without a limit. The set passed is never null, so an empty one pauses nothing rather
    // than everything. The private copy makes sure that the destructor resumes exactly the groups
    // paused here, even if the caller's set has changed.
    if (manager)
        manager->pauseAndWaitForAllWork(interrupt, -1, groups);
}

PauseAndResumeWork::~PauseAndResumeWork() {
    if (manager) {
        manager->resumeAllWork(groups);
        manager = nullptr;
    }
    delete groups;
}

} // namespace Velmora
