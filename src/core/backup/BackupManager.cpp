/*
 * Runs the recurring works of the backup program and carries out the operations that must hold
 * backups still. The constructor builds the location collection, the chunk chooser and the list of
 * slots; startRecurringServices then hands the works to the work manager. It must come before
 * requests that look a work up by name, because those do nothing for an unknown name. Such
 * requests expire a timer, while a few others queue a once-only work. Deletions pause the backup
 * groups, delete at the location or send an offline message, and then remove the local records.
 * workMutex guards the work lists and pauseMutex the lasting pause.
 */
#include "backup/BackupManager.h"

#include "archive/AutoDeleteCache.h"
#include "archive/FileArchiver.h"
#include "backup/MainDatabaseCache.h"
#include "backup/MiscSettings.h"
#include "backup/UserInterface.h"
#include "database/DBSession.h"
#include "database/Database.h"
#include "database/MainDatabase.h"
#include "locations/PingRequests.h"
#include "platform/Drives.h"
#include "platform/Exceptions.h"
#include "platform/FileListing.h"
#include "platform/FileOperations.h"
#include "platform/Logging.h"
#include "platform/Settings.h"
#include "platform/Sockets.h"
#include "platform/TextConversion.h"
#include "platform/Utilities.h"
#include "runtime/DataFileSaving.h"
#include "supernode/BackupScores.h"
#include "watch/FileWatcher.h"
#include "watch/LargeDBCacheScope.h"
#include "watch/Snapshotter.h"
#include "watch/UIProgressCallback.h"

#include <utility>

namespace Velmora {

// Owned here: the constructor replaces the list with a copy of its slot group names, and the
// destructor deletes it and sets the pointer back to null. Code that keeps the pointer must not
// outlive the manager.
std::vector<std::string>* BACKUP_WORK_GROUPS = nullptr;
BackupManager* backupManager = nullptr;

namespace {

constexpr int64_t CLEAN_LOGS_PERIOD_MS = 43200000;
constexpr int64_t NETWORK_CONNECTIVITY_PERIOD_MS = 10000;
constexpr int64_t MS_PER_DAY = 86400000;

// Indexed by slot kind, like the counts array in the constructor, so the two must keep the same
// order as the SLOT_KIND values. The letter becomes part of the work group's name, as in BU_W_1.
const char* const SLOT_LETTERS[] = {"W", "L", "D", "A"};

std::wstring refreshFlagKey() {
    return Platform::fromUTF8(BackupManager::REFRESH_BSC_ON_STARTUP_KEY);
}

} // namespace

// A recurring work of the backup manager. A run whose operation reports failure, when the work
// retries, is marked failed and due again after SUPERNODE_LOGIN_FAILURE_TIMEOUT_MS.
class BackupManager::BackupManagerWork : public Work {
public:
    explicit BackupManagerWork(BackupManager* manager) : manager(manager) {}

    // A failure of one run is logged and the work runs again at its next period: an exception
    // that left the work's thread would end the program. An interruption goes on.
    void doWork() final {
        try {
            run();
        } catch (Exception& e) {
            LOG_ERROR_EX("Caught exception in the backup manager's work", e);
        }
    }
    virtual void run() = 0;

    // A null ms leaves the remaining time as it was but still marks the run failed. The lock is
    // the one expireWork takes, so a retry delay and a request to run at once cannot change the
    // timer at the same moment.
    void retryAfter(const uint64_t* ms) {
        FunctionMutexLock lock(workMutex);
        if (ms)
            params.setRemainingMs(*ms);
        params.setFailed(true);
    }

protected:
    BackupManager* manager;
};

// Wraps a function as a work, so that most operations need no class of their own. A false result
// has no effect when retry is unset; the work then simply waits for its next period.
class BackupManager::NamedRecurringWork : public BackupManagerWork {
public:
    // body: the run; false is a failure, retried when retry is set.
    NamedRecurringWork(BackupManager* manager, std::function<bool()> body, bool retry)
        : BackupManagerWork(manager), body(std::move(body)), retry(retry) {}
    void run() override {
        if (!body() && retry)
            retryAfter(&SUPERNODE_LOGIN_FAILURE_TIMEOUT_MS);
    }

private:
    std::function<bool()> body;
    bool retry;
};

// Serves one backup slot. The kind is fixed when the work is made and handed to
// doLocationInteractions on each run, whose result tells whether there is reason to go on without
// a pause.
class BackupManager::BackupsWork : public BackupManagerWork {
public:
    BackupsWork(BackupManager* manager, int32_t kind) : BackupManagerWork(manager), kind(kind) {}
    // While passes keep sending, the slot runs again at once instead of after the dispatch pause.
    void run() override {
        if (manager->doLocationInteractions(kind))
            params.expireTimer();
    }

private:
    int32_t kind;
};

class BackupManager::NetworkConnectivityWork : public BackupManagerWork {
public:
    using BackupManagerWork::BackupManagerWork;
    void run() override {
        const bool alive = Platform::isNetworkAlive();
        manager->checkConnectivity(state, alive, Platform::getLocalIPAddresses());
    }

private:
    // Kept in the work between runs, because checkConnectivity finds a change by comparing the
    // present state with that of the run before.
    ConnectivityState state;
};

// Gives the location back when the claim goes out of scope, so an early return or an exception
// cannot leave it claimed.
BackupManager::LocationClaim::~LocationClaim() {
    manager->releaseLocation(location);
}

// The collection and the chooser receive this manager while it is still being built, and the
// global hooks are set last, once the members they lead to exist. No work is started here; that
// waits for startRecurringServices.
BackupManager::BackupManager(Services givenServices) : services(std::move(givenServices)) {
    BackupLocationCollection::Services collectionServices;
    collectionServices.backupManager = this;
    collectionServices.backupPause = this;
    collectionServices.fileWatcher = services.fileWatcher;
    collectionServices.buddyAccount = services.buddyAccount;
    collectionServices.buddies = services.buddies;
    collectionServices.cloud = services.cloud;
    collectionServices.buildFileSystemLocation = services.buildFileSystemLocation;
    collection = std::make_unique<BackupLocationCollection>(collectionServices);
    chooser = std::make_unique<LocationBackupChunksChooser>(
        LocationBackupChunksChooser::Services{this, services.snapshotter});
    overallProgress = std::make_unique<BackupChunkTransferProgressImpl>(this, services.localUploadMeter,
                                                                        services.internetUploadMeter);
    upnpRuleFile = ROOT_DIR / L"upnprule.dat";

    // Overwrites the global thread settings, so code that reads them later sees the reduced values
    // too. What remains is a single slot of the any kind, in the group BU_A_1.
    if (!MULTI_THREADED_BACKUPS) {
        MULTI_THREADED_BACKUPS_WAN_THREADS = 0;
        MULTI_THREADED_BACKUPS_LOCAL_THREADS = 0;
        MULTI_THREADED_BACKUPS_DISK_THREADS = 0;
        MULTI_THREADED_BACKUPS_ANY_THREADS = 1;
    }
    const int32_t counts[] = {MULTI_THREADED_BACKUPS_WAN_THREADS, MULTI_THREADED_BACKUPS_LOCAL_THREADS,
                              MULTI_THREADED_BACKUPS_DISK_THREADS, MULTI_THREADED_BACKUPS_ANY_THREADS};
    for (int32_t kind = SLOT_KIND_INTERNET; kind <= SLOT_KIND_ANY; ++kind)
        for (int32_t i = 1; i <= counts[kind]; ++i) {
            // Both lists grow together, so the same index gives a slot's group and its kind.
            // Numbers start at 1: two local threads make BU_L_1 and BU_L_2, and a count of 0 makes
            // no slot of that kind.
            slotGroups.push_back(std::string("BU_") + SLOT_LETTERS[kind] + "_" + std::to_string(i));
            slotKinds.push_back(kind);
        }
    delete BACKUP_WORK_GROUPS;
    BACKUP_WORK_GROUPS = new std::vector<std::string>(slotGroups);
    refreshCachesAtStartup.store(false);

    databaseCache = std::make_unique<MainDatabaseCache>();
    setLargeDBCache(databaseCache.get());
    setBackupManagerRequests(this);
    setFullSyncModeRequests(this);
    setRunBackupStatusRefresh(this);
    setAccountRequests(this);
    globalVersionBackupQueue = this;
}

// The global pointers are cleared in the body, before the members are destroyed, so they do not go
// on pointing at a dead manager or its database cache. Where a hook is compared with this first, a
// manager that has since taken it over keeps it.
BackupManager::~BackupManager() {
    if (globalVersionBackupQueue == this)
        globalVersionBackupQueue = nullptr;
    if (getRunBackupStatusRefresh() == this)
        setRunBackupStatusRefresh(nullptr);
    if (getAccountRequests() == this)
        setAccountRequests(nullptr);
    setFullSyncModeRequests(nullptr);
    setBackupManagerRequests(nullptr);
    setLargeDBCache(nullptr);
    if (backupManager == this)
        backupManager = nullptr;
    {
        FunctionMutexLock lock(pauseMutex);
        // Destroying the pause object ends a pause still in force. The mutex is the one
        // pauseBackups and resumeBackups take.
        pause.reset();
    }
    delete BACKUP_WORK_GROUPS;
    BACKUP_WORK_GROUPS = nullptr;
    {
        FunctionMutexLock lock(globalMutex);
        transferProgress.clear();
    }
}

// The location collection is the one part of the manager that is saved; slots, works and pauses
// are built anew in each session.
void BackupManager::serialise(xmlw::XmlStream& x) const {
    collection->serialise(x);
}

bool BackupManager::deSerialise(XmlReader* reader) {
    return collection->deSerialise(reader);
}

// ----- lifecycle -----

WorkGroups BackupManager::allBackupGroups() const {
    // Slots, downloads and snapshots make up what a pause holds back. The system and supernode
    // handshake groups are left out, so the works that save data or register addresses are not
    // among the paused groups.
    WorkGroups groups(slotGroups.begin(), slotGroups.end());
    groups.insert(DOWNLOAD_WORK_GROUP);
    groups.insert(SNAPSHOTS_WORK_GROUP);
    return groups;
}

// The work is entered under its key before the work manager gets it, because with RUN_NOW it may
// start at once, and a request by name must find it by then. The lock is released before the work
// manager is called. An empty name leaves the work's own name unchanged.
void BackupManager::addRecurring(const std::string& key, Work* work, const std::string& name,
                                 const WorkGroups& groups, int64_t periodMs, bool waitFirst) {
    if (!name.empty())
        work->setName(name);
    {
        FunctionMutexLock lock(workMutex);
        recurringWorks[key] = work;
    }
    services.workManager->addRecurringWork(work, periodMs, groups,
                                           waitFirst ? WorkManager::RUN_AFTER_PERIOD : WorkManager::RUN_NOW);
}

void BackupManager::startRecurringServices() {
    LOG_DEBUG(4, "BACKUP_MANAGER: Starting recurring services");
    // Checked before the first work is created, so a manager without a work manager throws with
    // nothing registered.
    if (!services.workManager)
        THROW_EXCEPTION(InvalidArgException("No work manager to schedule the backup manager's works"));
    const WorkGroups allBackup = allBackupGroups();

    // The works that always count as done, so are never retried sooner.
    auto addDone = [this](const std::string& key, const std::string& name, const WorkGroups& groups,
                          int64_t periodMs, bool waitFirst, std::function<void()> body) {
        // The body returns nothing, so this wrapper reports success for it. An exception from the
        // body still leaves through run and is logged by doWork, without the shorter retry.
        auto done = [body = std::move(body)] {
            body();
            return true;
        };
        addRecurring(key, new NamedRecurringWork(this, done, false), name, groups, periodMs, waitFirst);
    };
    // Those whose failure makes them run again sooner.
    auto addRetried = [this](const std::string& key, const WorkGroups& groups, int64_t periodMs,
                             bool waitFirst, std::function<bool()> body) {
        addRecurring(key, new NamedRecurringWork(this, std::move(body), true), "", groups, periodMs,
                     waitFirst);
    };

    // 1
    addDone("RefreshBackupStatusCacheWork", "RefreshBackupStatusCache", allBackup,
            REFRESH_BACKUP_STATUS_CACHE_TIME_MS, true, [this] { refreshBackupStatusCache(); });
    // The flag is left by a refresh that was interrupted. Expiring the timer brings the first run
    // forward from the end of the usual period; the work must already be registered, or the
    // request would be lost after the flag was cleared.
    if (consumeRefreshBSCOnStartupFlag())
        expireWork("RefreshBackupStatusCacheWork");
    // 2
    addDone("CheckAllLocalBackupsWork", "", {SNAPSHOTS_WORK_GROUP}, CHECK_ALL_LOCAL_BACKUPS_TIMEOUT, true,
            [this] {
                if (services.fileWatcher)
                    services.fileWatcher->scheduleScanOfAllBackups();
            });
    // Shortens the first wait alone; later scans follow the normal period. The call has to come
    // after the work is added, since getRecurringWork returns null for an unknown key and the
    // result is used unchecked.
    getRecurringWork("CheckAllLocalBackupsWork")
        ->params.setRemainingMs(static_cast<uint64_t>(DELAY_DIR_SCAN_AT_STARTUP_MS));
    // 3, 4
    addDone("RefreshMyDataStoredCountWork", "RefreshMyDataStoredCountWork", allBackup,
            REFRESH_DATA_STORED_COUNTERS_MS, true, [this] {
                if (services.archive)
                    services.archive->_checkAmountOfMyDataStoredRemotely(*collection);
            });
    addDone("RefreshOthersDataStoredCountWork", "RefreshOthersDataStoredCountWork", allBackup,
            REFRESH_DATA_STORED_COUNTERS_MS, true, [this] {
                if (services.archive)
                    services.archive->_checkAmountOfOthersDataStoredLocally();
            });
    // 5 to 8
    addDone("CleanBackupsChunksWork", "CleanBackupsChunksWork", allBackup, CLEANUP_CHUNKS_TIMEOUT, true,
            [this] { cleanBackupsChunks(); });
    addDone("CleanBackupsHistoryWork", "CleanBackupsHistoryWork", allBackup, CLEANUP_HISTORY_TIMEOUT, true,
            [this] { _cleanBackupsHistory(); });
    addDone("RefreshDeletionTimeWork", "RefreshDeletionTimeWork", allBackup,
            REFRESH_DELETION_TIME_WORK_TIMEOUT_MS, true, [this] { refreshDeletionTime(); });
    // The startup flag decides whether the first run waits. When it is set, doStartupChecks sends
    // and receives mail itself, so the work waits one period; when it is not, the work runs at
    // once. HandshakeWork and RDHPRegisterAddressWork follow the same rule.
    addRetried("SendReceiveMailWork", allBackup, SUPERNODE_LOGIN_TIMEOUT_MS, STARTUP_SEND_REC_MAIL, [this] {
        UIProgressCallback progress(0);
        return sendAndReceiveMail(&progress);
    });
    // 9
    addDone("SerialiseWork", "", {SYSTEM_WORK_GROUP}, SERIALISE_TIMEOUT, true, [this] {
        LOG_DEBUG(2, "BACKUP MANAGER SERVICE: Starting serialisation of data");
        if (services.saver) {
            services.saver->saveUser();
            services.saver->saveData();
        }
        LOG_DEBUG(2, "BACKUP MANAGER SERVICE: Finished serialisation of data");
    });
    // 10, 11
    addDone("CleanLogsWork", "", {SYSTEM_WORK_GROUP}, CLEAN_LOGS_PERIOD_MS, false,
            [this] { dealWithLogFiles(); });
    addRecurring("NetworkConnectivityWork", new NetworkConnectivityWork(this), "", {SYSTEM_WORK_GROUP},
                 NETWORK_CONNECTIVITY_PERIOD_MS, true);
    // 12 to 15
    addRetried("HandshakeWork", {SUPERNODE_HANDSHAKE_WORK_GROUP}, SUPERNODE_LOGIN_TIMEOUT_MS,
               STARTUP_HANDSHAKE_SUPERNODE, [this] { return handshakeWithSuperNode(nullptr); });
    addRetried("RDHPRegisterAddressWork", {SUPERNODE_HANDSHAKE_WORK_GROUP}, SUPERNODE_LOGIN_TIMEOUT_MS,
               STARTUP_RDHP_ADDRESS_REG, [this] { return rdhpRegisterAddress(); });
    addDone("UPnPRegistrationWorker", "", {SUPERNODE_HANDSHAKE_WORK_GROUP}, UPNP_REGISTRATION_TIMEOUT_MS,
            false, [this] { refreshUPnPPortMapping(); });
    addRetried("ProxyHostSettingWorker", {SUPERNODE_HANDSHAKE_WORK_GROUP}, SUPERNODE_LOGIN_TIMEOUT_MS, false,
               [this] { return refreshProxyConnectStatus(); });

    // The loop below reads both lists by one index, so a difference in length would pair a slot
    // with the wrong kind or read past the end.
    if (slotKinds.size() != slotGroups.size())
        THROW_EXCEPTION(Exception("Assertion failed."));
    for (size_t i = 0; i < slotGroups.size(); ++i) {
        // Slot works go into a list of their own and not under a key, because scheduleBackupsNow
        // wakes them together. Each gets just its own slot's group, so that no two slots share
        // one.
        Work* work = new BackupsWork(this, slotKinds[i]);
        {
            FunctionMutexLock lock(workMutex);
            backupWorks.push_back(work);
        }
        services.workManager->addRecurringWork(work, BACKUPMANAGER_DISPATCH_PAUSE, WorkGroups{slotGroups[i]},
                                               WorkManager::RUN_AFTER_PERIOD);
    }
}

// Runs the startup operations directly, in the caller's thread. A failed handshake or mail
// exchange is passed on to its recurring work, which is then due at once; that takes effect only
// if the recurring works are already registered.
void BackupManager::doStartupChecks(ActivityAndProgressCallback* progress) {
    LOG_DEBUG(2, "Beginning doStartupChecks");
    if (STARTUP_HANDSHAKE_SUPERNODE && !handshakeWithSuperNode(progress))
        scheduleHandshake();
    if (STARTUP_RDHP_ADDRESS_REG)
        rdhpRegisterAddress();
    if (STARTUP_SEND_REC_MAIL && !sendAndReceiveMail(progress))
        scheduleSendReceiveMail();
    // exchange reads and clears the flag in one step, so a request made once leads to one refresh
    // even if two threads come here together.
    if (refreshCachesAtStartup.exchange(false))
        refreshAllLocationCaches();
    LOG_DEBUG(2, "Finished doStartupChecks");
}

void BackupManager::refreshAllLocationCaches() {
    std::vector<BackupLocation*> locations;
    collection->getBackupLocations(locations);
    for (BackupLocation* location : locations)
        location->setDoCacheRefresh();
}

void BackupManager::pauseBackups() {
    FunctionMutexLock lock(pauseMutex);
    // Pauses are not counted: a second call changes nothing, and a single resumeBackups ends the
    // pause however often it was asked for.
    if (pause)
        return;
    WorkGroups groups = allBackupGroups();
    pause = std::make_unique<PauseAndResumeWork>(services.workManager, true, groups);
}

void BackupManager::resumeBackups() {
    FunctionMutexLock lock(pauseMutex);
    pause.reset();
}

bool BackupManager::isPaused() {
    FunctionMutexLock lock(pauseMutex);
    return pause != nullptr;
}

namespace {
class PauseScope : public BackupPauseScope {
public:
    PauseScope(WorkManager* manager, const WorkGroups& groups) : pause(manager, true, groups) {}

private:
    PauseAndResumeWork pause;
};
} // namespace

// This pause belongs to the caller and ends when the returned object is destroyed. It is separate
// from the member pause, so isPaused does not report it and resumeBackups does not end it.
std::unique_ptr<BackupPauseScope> BackupManager::pauseBackups(ActivityAndProgressCallback* progress,
                                                              ActivityType activity,
                                                              const std::string& item) {
    if (progress) {
        progress->activityWithItem(activity, item);
        progress->progressUnknown();
    }
    return std::make_unique<PauseScope>(services.workManager, allBackupGroups());
}

// ----- run-now operations -----

Work* BackupManager::getRecurringWork(const std::string& name) {
    FunctionMutexLock lock(workMutex);
    auto found = recurringWorks.find(name);
    return found == recurringWorks.end() ? nullptr : found->second;
}

// Returns a copy, so the caller can go through the works without holding workMutex; works added
// later are not in it.
std::vector<Work*> BackupManager::getBackupWorks() {
    FunctionMutexLock lock(workMutex);
    return backupWorks;
}

// A name that is not registered is passed over silently, so a request made before
// startRecurringServices is lost and a misspelt key shows no error. The timer is expired under the
// lock, and the work itself runs later on the work manager's side.
void BackupManager::expireWork(const std::string& name) {
    FunctionMutexLock lock(workMutex);
    auto found = recurringWorks.find(name);
    if (found != recurringWorks.end())
        found->second->params.expireTimer();
}

// The string here and in the similar methods below must match the key given in
// startRecurringServices letter for letter.
void BackupManager::scheduleCheckAllLocalBackups() {
    expireWork("CheckAllLocalBackupsWork");
}
void BackupManager::scheduleRefreshBackupStatusCache() {
    expireWork("RefreshBackupStatusCacheWork");
}
void BackupManager::scheduleRefreshMyDataStoredCount() {
    expireWork("RefreshMyDataStoredCountWork");
}
void BackupManager::scheduleUPnPRegistration() {
    expireWork("UPnPRegistrationWorker");
}
void BackupManager::scheduleSendReceiveMail() {
    expireWork("SendReceiveMailWork");
}
void BackupManager::scheduleSerialise() {
    expireWork("SerialiseWork");
}
void BackupManager::scheduleCleanChunks() {
    expireWork("CleanBackupsChunksWork");
}
void BackupManager::scheduleCleanBackupsHistory() {
    expireWork("CleanBackupsHistoryWork");
}
// Queues a new once-only work with each call, without merging requests. A false result from the
// sync marks the run failed and makes it due again after the login failure timeout.
void BackupManager::scheduleUpdatePermissions() {
    if (!services.workManager)
        return;
    services.workManager->addOnceOnlyWork(new NamedRecurringWork(
                                              this, [this] { return syncPermissionsWithSuperNode(); }, true),
                                          WorkGroups{SUPERNODE_HANDSHAKE_WORK_GROUP});
}

void BackupManager::scheduleUpdateBuddyDetailsAndPing(const std::vector<UniqueID>& buddies,
                                                      const std::vector<bool>& changed) {
    if (!services.workManager)
        return;
    // The work keeps copies of both lists; a network failure runs it again later.
    services.workManager->addOnceOnlyWork(new NamedRecurringWork(
                                              this,
                                              [this, buddies, changed] {
                                                  // A network failure is turned into false because
                                                  // that result is what leads to a retry. Another
                                                  // Exception would be caught in doWork and logged,
                                                  // with no retry time set.
                                                  try {
                                                      updateBuddyDetailsAndPing(buddies, changed);
                                                  } catch (NetworkException&) {
                                                      return false;
                                                  }
                                                  return true;
                                              },
                                              true),
                                          WorkGroups{SUPERNODE_HANDSHAKE_WORK_GROUP});
}

void BackupManager::scheduleHandshake() {
    expireWork("HandshakeWork");
}

void BackupManager::scheduleBackupsNow() {
    // The ignored locations are cleared before the slots are woken, so a slot that starts at once
    // already finds them open to it again.
    collection->clearIgnoredLocations();
    FunctionMutexLock lock(workMutex);
    for (Work* work : backupWorks)
        work->params.expireTimer();
}

void BackupManager::scheduleSyncOtherBackupLocations() {
    if (!services.workManager)
        return;
    // One run waiting is enough: it reads the server's whole list when it starts. Each notice used
    // to add a run of its own, and every run's list sent was another notice, so the runs that once
    // waited side by side kept coming back together for ever.
    if (syncOtherLocationsWaiting.exchange(true))
        return;
    try {
        services.workManager->addOnceOnlyWork(new NamedRecurringWork(
                                                  this,
                                                  [this] {
                                                      // Cleared before the list is read, not after: a
                                                      // notice that arrives during the sync may concern a
                                                      // change the run has already passed, and it can then
                                                      // queue another run.
                                                      syncOtherLocationsWaiting.store(false);
                                                      return syncOtherBackupLocations();
                                                  },
                                                  true),
                                              WorkGroups{SUPERNODE_HANDSHAKE_WORK_GROUP});
    } catch (...) {
        // If the work could not be queued, nothing would ever clear the flag, and later calls
        // would return early as though a run were waiting.
        syncOtherLocationsWaiting.store(false);
        throw;
    }
}

// A non-empty value counts as set, whatever its text, and storing an empty one clears it. The flag
// is cleared before the refresh has run; if that refresh is interrupted while writing levels,
// rescanAfterInterruptedRefresh sets it again.
bool BackupManager::consumeRefreshBSCOnStartupFlag() {
    if (!services.miscSettings || services.miscSettings->getSetting(refreshFlagKey()).empty())
        return false;
    services.miscSettings->setSetting(refreshFlagKey(), L"");
    return true;
}

void BackupManager::setRefreshBSCOnStartupFlag() {
    if (services.miscSettings)
        services.miscSettings->setSetting(refreshFlagKey(), L"true");
}

// Levels are measured against the scores, so a change in either direction makes the cached ones
// outdated. After a decrease some chunks may have more copies than are now asked for, which is why
// the clean-up is requested as well. The ignored locations get another chance in both cases.
void BackupManager::backupScoreChanged(bool decreased) {
    scheduleRefreshBackupStatusCache();
    if (decreased)
        scheduleCleanChunks();
    collection->clearIgnoredLocations();
}

// ----- small works -----

void BackupManager::dealWithLogFiles() {
    LOG_DEBUG(2, "BACKUP MANAGER SERVICE: Starting dealWithLogFiles");
    if (DELETE_LOG_FILES) {
        std::vector<FilePath> files;
        // A failure to list the folder is logged and the rest goes on with whatever was collected,
        // so the limit on the total is still applied.
        try {
            Platform::listDirFiles(LOGS_DIR, files, true, false);
        } catch (Exception& e) {
            LOG_WARNING_EX("Couldn't list the log files in " + LOGS_DIR.toUTF8(), e);
        }
        // The conversion comes before the multiplication so that the product is made in 64 bits:
        // 30 days are 2592000000 ms, more than a signed 32-bit integer holds.
        const uint64_t maxAgeMs = static_cast<uint64_t>(LOGS_TIMEOUT_DAYS) * MS_PER_DAY;
        for (const FilePath& file : files) {
            if (isLogFileKept(file))
                continue;
            // The try block sits inside the loop, so one file whose age cannot be read does not
            // keep the others from being deleted.
            try {
                if (Platform::getFileModifiedTime(file).isOutOfDateMs(maxAgeMs))
                    tryDeleteFile(file);
            } catch (Exception& e) {
                LOG_DEBUG(3, "Couldn't read the age of log file " + file.toUTF8() + ": " + e.getMessage());
            }
        }
        // Comes after the deletion by age, so files already removed for their age need not count
        // towards the total.
        removeLogFilesBeyondTotal();
    }
    LOG_DEBUG(2, "BACKUP MANAGER SERVICE: Finished dealWithLogFiles");
}

void BackupManager::schedulePingsOfAllLocations() {
    std::vector<BackupLocation*> locations;
    collection->getBackupLocations(locations);
    for (BackupLocation* location : locations)
        schedulePing(location->getUniqueID());
}

bool BackupManager::checkConnectivity(ConnectivityState& state, bool alive,
                                      const std::vector<std::string>& addresses) {
    const bool previous = state.connected;
    state.connected = alive;
    bool changed = !previous && alive;
    if (addresses != state.addresses)
        changed = true;
    state.addresses = addresses;
    if (changed) {
        scheduleHandshake();
        schedulePingsOfAllLocations();
        scheduleUPnPRegistration();
    }
    return changed;
}

// The proxy affects outgoing connections, so locations are pinged and the handshake repeated, but
// unlike checkConnectivity this asks for no new port mapping.
void BackupManager::httpProxySettingsChanged() {
    LOG_DEBUG(2,
              "HTTP proxy settings marked as changed - scheduling pings to all buddies plus a SN handshake");
    schedulePingsOfAllLocations();
    scheduleHandshake();
}

// ----- what the location collection and the file watcher ask -----

BackupManager::PauseBackupsScope::PauseBackupsScope(BackupManager* manager,
                                                    ActivityAndProgressCallback* progress, ActivityType type,
                                                    const std::string& item)
    : lock(manager->deletionMutex) {
    // deletionMutex is already held at this point, taken in the initialiser list, so scopes of
    // different threads follow one another. The waiting message is shown before the pause is made,
    // because making it is the step that may take time.
    if (progress)
        progress->activity(ActivityType::WAITING_FOR_WORK_TO_FINISH);
    if (manager->services.workManager)
        pause = std::make_unique<PauseAndResumeWork>(manager->services.workManager, true,
                                                     manager->allBackupGroups());
    // Replaces the waiting message once the pause is in place; with an empty item the activity is
    // shown without a name.
    if (progress) {
        if (item.empty())
            progress->activity(type);
        else
            progress->activityWithItem(type, item);
    }
}

// Holds the shared order of a deletion, while the callers supply the steps as functions.
// deleteThere is tried if the location is available, message is built only if that did not
// succeed, removeRecords runs in a transaction, and then comes last, still within the pause.
void BackupManager::deleteFromLocation(BackupLocation* location, ActivityAndProgressCallback* progress,
                                       const char* what, const std::function<void()>& deleteThere,
                                       const std::function<OfflineMessage()>& message,
                                       const std::function<void()>& removeRecords,
                                       const std::function<void()>& then) {
    const std::string name = location->getName();
    PauseBackupsScope scope(this, progress, ActivityType::DELETING_FILES_FROM, name);
    bool direct = false;
    if (location->isAvailable()) {
        // A network failure falls through to the offline message. Other exceptions leave the
        // method, so the records stay and the chunks still count as held.
        try {
            deleteThere();
            direct = true;
        } catch (NetworkException& e) {
            LOG_DEBUG(3,
                      "Location " + name + " could not be reached to delete " + what + ": " + e.getMessage());
        }
    }
    if (!direct) {
        if (progress)
            progress->activityWithItem(ActivityType::DELETING_FILES_FROM_BY_OFFLINE_MESSAGE, name);
        OfflineMessage sent = message();
        sendOfflineMessageToLocation(location, &sent, progress);
    }
    {
        // The records go only after the direct deletion or the sending of the message has
        // returned. Had they gone first, a failure would leave data at the location that this side
        // no longer knows of.
        Databases::TransactionScope transaction = Databases::getMainDatabase().beginTransaction(false);
        removeRecords();
        transaction.close();
    }
    // Called after the transaction is closed, so a recount of levels or stored data starts from
    // the records as they are without the deleted entries.
    then();
}

void BackupManager::deleteFilesFromLocation(BackupLocation* location, const std::vector<WatchedFileRun>& runs,
                                            ActivityAndProgressCallback* progress) {
    // Tested before the pause is taken, so an empty list does not stop running backups.
    // deleteWatchedFileRunsFromLocations relies on this for locations that hold none of the files.
    if (runs.empty()) {
        LOG_DEBUG(4, "No entries so I won't bother sending");
        return;
    }
    deleteFromLocation(
        location, progress, "files", [&] { location->deleteFiles(runs, progress); },
        [&] { return makeDeleteFilesMessage(runs); },
        [&] {
            for (const WatchedFileRun& run : runs)
                location->removeFileRecords(run);
        },
        [&] {
            scheduleRefreshBackupStatusCache();
            scheduleRefreshMyDataStoredCount();
        });
}

void BackupManager::deleteChunksFromLocation(BackupLocation* location, const std::vector<Chunk>& chunks,
                                             ActivityAndProgressCallback* progress, bool recountMyData) {
    if (chunks.empty()) {
        LOG_DEBUG(5, "No entries so I won't bother sending");
        return;
    }
    deleteFromLocation(
        location, progress, "chunks", [&] { location->deleteChunks(chunks, progress); },
        [&] { return makeDeleteChunksMessage(chunks); },
        [&] {
            for (const Chunk& chunk : chunks)
                location->removeChunkRecord(chunk);
        },
        [&] {
            // Recomputes just the files these chunks belong to, before the pause ends, instead of
            // asking for a refresh of everything as deleteFilesFromLocation does.
            _refreshBackupStatusForRunList(chunks, nullptr, false);
            if (recountMyData)
                scheduleRefreshMyDataStoredCount();
        });
}

void BackupManager::deleteWatchedFileRunsFromLocations(const std::vector<WatchedFileRun>& runs,
                                                       ActivityAndProgressCallback* progress) {
    if (runs.empty())
        return;
    // This scope spans the loop so that backups do not resume between two locations.
    // deleteFilesFromLocation opens another one inside it, so deletionMutex must allow the same
    // thread to lock it again.
    PauseBackupsScope scope(this, progress, ActivityType::DELETING_FILES, "");
    std::vector<BackupLocation*> locations;
    collection->getBackupLocations(locations);
    for (BackupLocation* location : locations) {
        std::vector<WatchedFileRun> held;
        for (const WatchedFileRun& run : runs)
            if (location->hasChunksOfFile(run))
                held.push_back(run);
        deleteFilesFromLocation(location, held, progress);
    }
}

// Follows the order of deleteFromLocation, but drops the location's records with a single call. An
// exception other than a network failure leaves them in place, as does a failure to send the
// message.
void BackupManager::deleteAllBackupsFromLocation(BackupLocation* location,
                                                 ActivityAndProgressCallback* progress) {
    const std::string name = location->getName();
    PauseBackupsScope scope(this, progress, ActivityType::DELETING_FILES_FROM, name);
    bool direct = false;
    if (location->isAvailable()) {
        try {
            location->deleteAllChunks();
            direct = true;
        } catch (NetworkException& e) {
            LOG_DEBUG(3,
                      "Location " + name + " could not be reached to delete its backups: " + e.getMessage());
        }
    }
    if (!direct) {
        if (progress)
            progress->activityWithItem(ActivityType::DELETING_FILES_FROM_BY_OFFLINE_MESSAGE, name);
        OfflineMessage message = makeDeleteAllFilesMessage();
        sendOfflineMessageToLocation(location, &message, progress);
    }
    location->removeAllChunkRecords();
    scheduleRefreshBackupStatusCache();
    scheduleRefreshMyDataStoredCount();
}

// No refresh of the levels is asked for: the mode moves a location's copies between other and
// full, which leaves their sum alone, and a file's level does not tell BL_FULLY_PLUS from
// BL_FULLY.
void BackupManager::fullSyncModeChanged(BackupLocation* location) {
    if (location->isFullSyncMode())
        collection->clearIgnoredLocations();
    else
        scheduleCleanChunks();
}

// The default stands in when no scores service was given, so the level computations work without
// one; the minimum score below follows the same rule.
uint32_t BackupManager::getIdealBackupScore() const {
    return services.scores ? services.scores->getIdealBackupScore()
                           : static_cast<uint32_t>(DEFAULT_IDEAL_BACKUP_SCORE);
}

uint32_t BackupManager::getMinimumBackupScore() const {
    return services.scores ? services.scores->getMinimumBackupScore()
                           : static_cast<uint32_t>(DEFAULT_MINIMUM_BACKUP_SCORE);
}

} // namespace Velmora
