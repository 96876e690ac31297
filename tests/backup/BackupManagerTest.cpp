// The backup manager object and its works: the backup slots from the settings, the user's pause,
// the table of recurring works with their first runs, the run-now operations, the start-up flag,
// the log clean-up and the connectivity watch.

#include "BackupTestSupport.h"
#include "backup/MiscSettings.h"
#include "locations/PingRequests.h"
#include "platform/FileOperations.h"
#include "support/ChildProcess.h"
#include "support/FakeClock.h"
#include "support/TempDir.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace Velmora {
namespace {

using Testing::SettingScope;

// Runs one table of settings through a fresh work manager and backup manager per row, and checks
// that the global list of groups, the slot kinds and the slot works all describe the same slots in
// the same order.
TEST(BackupSlotsTest, TheSlotsFollowTheSettings) {
    Testing::BackupWorld world;
    struct Case {
        bool multi;
        int32_t wan, local, disk, any;
        std::vector<std::string> groups;
        std::vector<int32_t> kinds;
    };
    // The groups come in the order wan, local, disk, any, with kinds 0 to 3. In the third row two
    // wan threads give BU_W_1 and BU_W_2, local 0 gives no group, and disk and any add one each,
    // so the kinds read 0, 0, 2, 3. With multi false the three ones are passed over for a single
    // BU_A_1.
    const Case cases[] = {
        {true, 1, 1, 1, 0, {"BU_W_1", "BU_L_1", "BU_D_1"}, {0, 1, 2}},
        {false, 1, 1, 1, 0, {"BU_A_1"}, {3}},
        {true, 2, 0, 1, 1, {"BU_W_1", "BU_W_2", "BU_D_1", "BU_A_1"}, {0, 0, 2, 3}},
        {true, 0, 0, 0, 0, {}, {}},
    };
    for (const Case& c : cases) {
        // The settings have to be in place before the manager is built, because the groups and
        // kinds are checked straight after its constructor, before any service starts.
        SettingScope<bool> multi(MULTI_THREADED_BACKUPS, c.multi);
        SettingScope<int32_t> wan(MULTI_THREADED_BACKUPS_WAN_THREADS, c.wan);
        SettingScope<int32_t> local(MULTI_THREADED_BACKUPS_LOCAL_THREADS, c.local);
        SettingScope<int32_t> disk(MULTI_THREADED_BACKUPS_DISK_THREADS, c.disk);
        SettingScope<int32_t> any(MULTI_THREADED_BACKUPS_ANY_THREADS, c.any);
        WorkManager workManager(nullptr, 5);
        Testing::pauseEveryGroup(workManager);
        BackupManager::Services services = world.services();
        services.workManager = &workManager;
        {
            // The inner block ends the manager's life before the work manager's, whose address it
            // was given, and lets the check after the block see that the global group list is null
            // again.
            BackupManager manager(services);
            ASSERT_NE(BACKUP_WORK_GROUPS, nullptr);
            EXPECT_EQ(*BACKUP_WORK_GROUPS, c.groups);
            EXPECT_EQ(manager.getSlotKinds(), c.kinds);
            if (!c.multi) {
                EXPECT_EQ(MULTI_THREADED_BACKUPS_ANY_THREADS, 1); // the settings themselves change
            }
            manager.startRecurringServices();
            const std::vector<Work*> works = manager.getBackupWorks();
            ASSERT_EQ(works.size(), c.groups.size());
            // Slot i must carry group i and nothing else, which is why the sizes are asserted
            // equal first: the loop indexes both vectors with one counter.
            for (size_t i = 0; i < works.size(); ++i) {
                EXPECT_EQ(works[i]->params.getGroups(), WorkGroups{c.groups[i]});
                EXPECT_EQ(works[i]->params.getPeriodMs(), uint64_t(BACKUPMANAGER_DISPATCH_PAUSE));
            }
            workManager.destroyAllWork();
        }
        EXPECT_EQ(BACKUP_WORK_GROUPS, nullptr);
    }
}

// A pause is a state here and not a count: pausing twice takes each group's pause once, so a
// single resume is enough to let the groups run.
TEST(BackupPauseTest, TwoPausesAndOneResumeLeaveTheGroupsRunning) {
    Testing::BackupWorld world;
    WorkManager workManager(nullptr, 5);
    BackupManager::Services services = world.services();
    services.workManager = &workManager;
    BackupManager manager(services);
    manager.resumeBackups(); // nothing held: nothing happens
    EXPECT_FALSE(manager.isPaused());
    EXPECT_EQ(workManager.getPauseCount("BU_D_1"), 0);
    manager.pauseBackups();
    manager.pauseBackups();
    EXPECT_TRUE(manager.isPaused());
    // A count of 1 after two calls shows that the second call added nothing. Had it added one, the
    // single resume below would leave the count at 1 and the groups would stay held.
    for (const char* group : {"BU_W_1", "BU_L_1", "BU_D_1", "DL", "SN"})
        EXPECT_EQ(workManager.getPauseCount(group), 1) << group;
    EXPECT_EQ(workManager.getPauseCount("SY"), 0);
    manager.resumeBackups();
    EXPECT_FALSE(manager.isPaused());
    for (const char* group : {"BU_W_1", "BU_L_1", "BU_D_1", "DL", "SN"})
        EXPECT_EQ(workManager.getPauseCount(group), 0) << group;

    // The pause of a deletion lasts as long as its scope.
    {
        std::unique_ptr<BackupPauseScope> scope =
            manager.pauseBackups(nullptr, ActivityType::WAITING_FOR_WORK_TO_FINISH, "");
        EXPECT_EQ(workManager.getPauseCount("BU_W_1"), 1);
    }
    EXPECT_EQ(workManager.getPauseCount("BU_W_1"), 0);
}

// The services hold plain pointers to the work manager and the settings, so both are members and
// outlive a manager made in a test's body. The clock is declared first and is therefore in place
// before the world and the work manager are built.
class RecurringWorksTest : public ::testing::Test {
protected:
    RecurringWorksTest() {
        services = world.services();
        services.workManager = &workManager;
        services.miscSettings = &misc;
        // Nothing starts: the test reads when each work is due.
        Testing::pauseEveryGroup(workManager);
    }
    ~RecurringWorksTest() override { workManager.destroyAllWork(); }

    Testing::FakeClock clock;
    Testing::BackupWorld world;
    WorkManager workManager{nullptr, 5};
    MiscSettings misc;
    BackupManager::Services services;
};

TEST_F(RecurringWorksTest, EachWorkIsFirstDueAsItsRowSays) {
    const TimeStamp now;
    // Ticks are a ten-thousandth of a millisecond, so a day is 86400000 * 10000 ticks, and eight
    // days ago lies 6912000000000 ticks before now.
    const auto daysAgo = [&](int64_t days) { return TimeStamp(now.getTicks() - days * 86400000LL * 10000); };
    // The name a last run is stored under need not be the name the work is looked up by: this one
    // is stored without the ending "Work", while the table below asks for
    // RefreshBackupStatusCacheWork. Both times are set before the start, which works out the first
    // runs from them.
    workManager.setLastRunTime("RefreshBackupStatusCache", daysAgo(8)); // older than its week: due
    workManager.setLastRunTime("CleanBackupsChunksWork", daysAgo(1));   // 4 of its 5 days to go
    BackupManager manager(services);
    manager.startRecurringServices();

    struct Row {
        const char* work;
        uint64_t dueInMs;
        WorkGroups groups;
    };
    const WorkGroups allBackup{"BU_W_1", "BU_L_1", "BU_D_1", "DL", "SN"};
    // Three outcomes show in the periodic rows. A last run older than the period gives 0, one
    // within it gives the rest (5 days less 1 leaves 4 * 86400000 = 345600000 ms), and none at all
    // gives the whole period, such as 14 days = 1209600000 ms or 5 days = 432000000 ms.
    const Row rows[] = {
        {"RefreshBackupStatusCacheWork", 0, allBackup},
        {"CheckAllLocalBackupsWork", 60000, {"SN"}},
        {"RefreshMyDataStoredCountWork", 1209600000, allBackup}, // never run: a period from now
        {"RefreshOthersDataStoredCountWork", 1209600000, allBackup},
        {"CleanBackupsChunksWork", 4 * 86400000ULL, allBackup},
        {"CleanBackupsHistoryWork", 432000000, allBackup},
        {"RefreshDeletionTimeWork", 86400000, allBackup},
        {"SendReceiveMailWork", 0, allBackup}, // STARTUP_SEND_REC_MAIL false: at once
        {"SerialiseWork", 1800000, {"SY"}},
        {"CleanLogsWork", 0, {"SY"}},
        {"NetworkConnectivityWork", 10000, {"SY"}},
        {"HandshakeWork", 1800000, {"HA"}}, // the start-up checks did it
        {"RDHPRegisterAddressWork", 0, {"HA"}},
        {"UPnPRegistrationWorker", 0, {"HA"}},
        {"ProxyHostSettingWorker", 0, {"HA"}},
    };
    for (const Row& row : rows) {
        Work* work = manager.getRecurringWork(row.work);
        ASSERT_NE(work, nullptr) << row.work;
        EXPECT_EQ(work->params.getRemainingMs(), row.dueInMs) << row.work;
        EXPECT_EQ(work->params.getGroups(), row.groups) << row.work;
    }
    for (Work* slot : manager.getBackupWorks())
        EXPECT_EQ(slot->params.getRemainingMs(), uint64_t(BACKUPMANAGER_DISPATCH_PAUSE));

    // The run-now operations make their work due; the backups all slots at once.
    manager.scheduleSerialise();
    manager.scheduleHandshake();
    manager.scheduleBackupsNow();
    // Both works stood at 1800000 ms in the table above, so a zero here can come only from the
    // calls just made.
    EXPECT_EQ(manager.getRecurringWork("SerialiseWork")->params.getRemainingMs(), 0u);
    EXPECT_EQ(manager.getRecurringWork("HandshakeWork")->params.getRemainingMs(), 0u);
    for (Work* slot : manager.getBackupWorks())
        EXPECT_EQ(slot->params.getRemainingMs(), 0u);
    // The chunk clean-up still had four days to go, so the changed score is what brings it
    // forward.
    manager.backupScoreChanged(true);
    EXPECT_EQ(manager.getRecurringWork("CleanBackupsChunksWork")->params.getRemainingMs(), 0u);
}

// The works come into being in startRecurringServices, which is not called here. The run-now calls
// must therefore cope with works that do not exist, and must not create them either: the work
// count stays 0.
TEST_F(RecurringWorksTest, RunNowBeforeTheWorksExistDoesNothing) {
    BackupManager manager(services);
    manager.scheduleRefreshBackupStatusCache();
    manager.scheduleBackupsNow();
    manager.scheduleCleanChunks();
    EXPECT_EQ(manager.getRecurringWork("RefreshBackupStatusCacheWork"), nullptr);
    EXPECT_EQ(workManager.getWorkCount(), 0u);
}

// Three managers in turn share one MiscSettings. The first leaves the flag there, the second finds
// it at its start, makes the rescan due and empties the setting, and the third starts with the
// ordinary wait.
TEST_F(RecurringWorksTest, TheStartAfterAnImportRescansAtOnceAndOnlyThatStart) {
    {
        BackupManager manager(services);
        manager.setRefreshBSCOnStartupFlag();
    }
    EXPECT_EQ(misc.getSetting(L"backupManager.setRefreshBSCOnStartupFlag"), L"true");
    {
        BackupManager manager(services);
        manager.startRecurringServices();
        // No last run was recorded in this test, and the third start below shows that such a work
        // otherwise has to wait. The zero is therefore the flag's doing.
        EXPECT_EQ(manager.getRecurringWork("RefreshBackupStatusCacheWork")->params.getRemainingMs(), 0u);
        EXPECT_EQ(misc.getSetting(L"backupManager.setRefreshBSCOnStartupFlag"), L"");
        workManager.destroyAllWork();
    }
    // The last start gets a work manager of its own, so nothing left from the second start can
    // decide when its works are due. The fixture's destructor empties only the fixture's work
    // manager, so this one is emptied at the end of the test.
    WorkManager next(nullptr, 5);
    Testing::pauseEveryGroup(next);
    services.workManager = &next;
    BackupManager manager(services);
    manager.startRecurringServices();
    EXPECT_GT(manager.getRecurringWork("RefreshBackupStatusCacheWork")->params.getRemainingMs(), 0u);
    next.destroyAllWork();
}

// The checks run three times: without a request nothing is refreshed, after a request the location
// is told once and the flag drops, and the third run finds no flag and leaves the count at 1.
TEST(BackupStartupChecksTest, TheCacheRefreshFlagIsConsumedOnce) {
    Testing::BackupWorld world;
    SettingScope<bool> handshake(STARTUP_HANDSHAKE_SUPERNODE, false);
    BackupManager manager(world.services());
    struct Refreshing : Testing::MemoryLocation {
        using MemoryLocation::MemoryLocation;
        void setDoCacheRefresh() override { ++refreshes; }
        int refreshes = 0;
    };
    // The collection takes over the location, so the test keeps a plain pointer for reading the
    // count and does not delete it.
    auto* location = new Refreshing("disk_one", BACKUP_LOCATION_FILE_SYSTEM, NETWORK_LOCALITY_LOCAL_DISK);
    manager.getCollection().addLocation(location);
    manager.doStartupChecks(nullptr);
    EXPECT_EQ(location->refreshes, 0);
    manager.requestCacheRefreshOfAllLocations();
    EXPECT_TRUE(manager.getRefreshCachesAtStartup());
    manager.doStartupChecks(nullptr);
    EXPECT_EQ(location->refreshes, 1);
    EXPECT_FALSE(manager.getRefreshCachesAtStartup());
    manager.doStartupChecks(nullptr);
    EXPECT_EQ(location->refreshes, 1);
}

// ----- the log clean-up -----

class LogCleanUpTest : public ::testing::Test {
protected:
    // The log folder and the current log's path are globals, so they are saved here and turned to
    // a temporary folder; the destructor puts them back, even after a failed assertion.
    LogCleanUpTest() : savedDir(LOGS_DIR), savedFile(LOG_FILE) {
        // Others may enter the folder with this mode. The test that hands the clean-up to an
        // unprivileged child needs that to reach the logs below it.
        std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
        std::filesystem::create_directories(dir.path() / "Logs");
        LOGS_DIR = Testing::pathOf(dir.path() / "Logs");
        LOG_FILE = LOGS_DIR / L"Log_current.txt";
    }
    ~LogCleanUpTest() override {
        LOGS_DIR = savedDir;
        LOG_FILE = savedFile;
    }
    FilePath logFile(const std::string& name, int64_t ageDays) {
        const FilePath path = LOGS_DIR / Platform::fromUTF8(name);
        std::ofstream(path.toUTF8()) << "a line\n";
        // The time is set after the stream has closed at the end of its statement, since writing
        // the file would set the modified time to the present again.
        Platform::setFileModifiedTime(path, TimeStamp(TimeStamp().getTicks() - ageDays * 86400000LL * 10000));
        return path;
    }
    static bool exists(const FilePath& path) { return std::filesystem::exists(path.toUTF8()); }

    Testing::BackupWorld world;
    Testing::TempDir dir;
    FilePath savedDir, savedFile;
};

// The ages lie on both sides of the limit: 6 days is too old and 4 is not. The current log is 30
// days old and stays because of its path, whatever its age.
TEST_F(LogCleanUpTest, OldLogsGoButTheCurrentOneAndRecentOnesStay) {
    const FilePath current = logFile("Log_current.txt", 30);
    const FilePath old = logFile("Log_old.txt", 6);
    const FilePath recent = logFile("Log_recent.txt", 4);
    // The same name in another letter case is another file here.
    const FilePath otherCase = logFile("LOG_CURRENT.TXT", 30);
    BackupManager manager(world.services());
    manager.dealWithLogFiles();
    EXPECT_TRUE(exists(current));
    EXPECT_FALSE(exists(old));
    EXPECT_TRUE(exists(recent));
    EXPECT_FALSE(exists(otherCase));

    // The file made next is 10 days old, beyond the age that was deleted above, so only the
    // switched-off setting can spare it.
    SettingScope<bool> keep(DELETE_LOG_FILES, false);
    const FilePath older = logFile("Log_older.txt", 10);
    manager.dealWithLogFiles();
    EXPECT_TRUE(exists(older));
}

// Beyond the total the oldest log files go, however recent, until the rest fit; the current one
// stays, and a file that is not a log file neither counts nor goes.
TEST_F(LogCleanUpTest, TheOldestLogsBeyondTheTotalGo) {
    SettingScope<bool> remove(DELETE_LOG_FILES, true);
    // The limit is 22 bytes and the six log files hold 42, the current one included. Deleting from
    // the oldest gives 35, 28 and then 21, which fits, so three files go and two remain beside the
    // current one.
    SettingScope<uint64_t> total(LOGS_MAX_TOTAL_BYTES, 3 * 7 + 1);
    const FilePath current = logFile("Log_current.txt", 30); // each file holds "a line\n", 7 bytes
    std::vector<FilePath> logs;
    // Counting down puts the oldest file at index 0, so the i >= 3 of the last check means the
    // files aged 1 day and 0 days. None is older than 4 days, an age the test above shows being
    // kept, so it is the total that removes them.
    for (int age = 4; age >= 0; --age)
        logs.push_back(logFile("Log_" + std::to_string(age) + ".txt", age));
    const FilePath notALog = logFile("notes.txt", 4);
    BackupManager manager(world.services());
    manager.dealWithLogFiles();
    EXPECT_TRUE(exists(current));
    EXPECT_TRUE(exists(notALog));
    for (size_t i = 0; i < logs.size(); ++i)
        EXPECT_EQ(exists(logs[i]), i >= 3) << logs[i].toUTF8();
}

// Root prepares the files, a forked child gives up its rights and runs the clean-up, and the
// parent then looks at what is left. As root the deletion would succeed, so the failure could not
// be provoked in the parent itself.
TEST_F(LogCleanUpTest, ALogThatCannotBeDeletedDoesNotStopTheOthersGoing) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to make a file that an unprivileged child cannot delete";
    const passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    // A sticky folder: the child may delete only its own files.
    ASSERT_EQ(chmod(LOGS_DIR.toUTF8().c_str(), 01777), 0);
    std::vector<FilePath> deletable;
    // In name order the locked Log_m1.txt falls between Log_a.txt and Log_m2.txt, so a clean-up
    // going by name meets deletable files both before and after the one that fails.
    for (const char* name : {"Log_a.txt", "Log_m2.txt", "Log_z.txt"}) {
        deletable.push_back(logFile(name, 9));
        ASSERT_EQ(chown(deletable.back().toUTF8().c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    }
    const FilePath locked = logFile("Log_m1.txt", 9); // the parent's
    // Building the manager before the fork leaves the child with nothing but the clean-up to do
    // under its reduced rights.
    BackupManager manager(world.services());
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group has to change first: once the user is no longer root, the process may not
        // change its group any more. Code 3 tells this failure apart from a finished clean-up.
        if (setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0)
            _exit(3);
        manager.dealWithLogFiles();
        // _exit skips the destructors and exit handlers, so the child neither removes the
        // temporary folder the parent still has to examine nor goes on with the other tests.
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(exists(locked));
    for (const FilePath& path : deletable)
        EXPECT_FALSE(exists(path)) << path.toUTF8();
}

// ----- the connectivity watch -----

class RecordingPings : public PingRequests {
public:
    // The object is the process's ping receiver for as long as it lives. The test makes it before
    // the manager, so it is still registered when the manager is destroyed.
    RecordingPings() { setPingRequests(this); }
    ~RecordingPings() override { setPingRequests(nullptr); }
    void schedulePing(const UniqueID& id) override { pinged.push_back(id.toString()); }
    std::vector<std::string> pinged;
};

// Calls the check directly with invented link states and addresses. Whenever it reports a change,
// the handshake and the mapping must be due and the location pinged; whenever it does not, none of
// the three may happen.
TEST_F(RecurringWorksTest, ANewAddressOrAReturnedLinkMakesTheHandshakePingsAndMappingDue) {
    RecordingPings pings;
    BackupManager manager(services);
    manager.getCollection().addLocation(new Testing::MemoryLocation("buddy_one"));
    manager.startRecurringServices();
    Work* handshake = manager.getRecurringWork("HandshakeWork");
    Work* upnp = manager.getRecurringWork("UPnPRegistrationWorker");
    // Pushes both works far from due and forgets earlier pings, so that a zero or a ping seen
    // after a step belongs to that step.
    auto reset = [&] {
        handshake->params.setRemainingMs(1000000);
        upnp->params.setRemainingMs(1000000);
        pings.pinged.clear();
    };
    struct Step {
        const char* what;
        bool alive;
        std::vector<std::string> addresses;
        bool changed;
    };
    // A change is either a different address list or a link that was down and is up again. Losing
    // the link with the same list is none, but the last step counts although the link is down,
    // because the list shrinks from two addresses to one.
    const Step steps[] = {
        {"the first run with an address", true, {"10.0.0.2"}, true},
        {"the same again", true, {"10.0.0.2"}, false},
        {"the link lost alone", false, {"10.0.0.2"}, false},
        {"the link back", true, {"10.0.0.2"}, true},
        {"a new address", true, {"10.0.0.2", "192.168.1.5"}, true},
        {"an address gone while the link is down", false, {"192.168.1.5"}, true},
    };
    // One state lives through all the steps, so each is compared with what the step before left
    // behind. Made afresh in the loop, it would turn every repeat into a first run.
    BackupManager::ConnectivityState state;
    for (const Step& step : steps) {
        reset();
        EXPECT_EQ(manager.checkConnectivity(state, step.alive, step.addresses), step.changed) << step.what;
        EXPECT_EQ(handshake->params.getRemainingMs() == 0, step.changed) << step.what;
        EXPECT_EQ(upnp->params.getRemainingMs() == 0, step.changed) << step.what;
        EXPECT_EQ(pings.pinged,
                  step.changed ? std::vector<std::string>{"buddy_one"} : std::vector<std::string>{})
            << step.what;
    }
}

// The pings record, at each call, whether the handshake and the port mapping were already due, so
// that the order of the three calls shows.
class OrderRecordingPings : public PingRequests {
public:
    OrderRecordingPings() { setPingRequests(this); }
    ~OrderRecordingPings() override { setPingRequests(nullptr); }
    // Reads the two works at the moment of the call, since afterwards both are due and the order
    // can no longer be told. A remaining time of 0 counts as already made due.
    void schedulePing(const UniqueID& id) override {
        calls.push_back(
            "ping " + id.toString() +
            (handshake && handshake->params.getRemainingMs() == 0 ? " after the handshake"
                                                                  : " before the handshake") +
            (upnp && upnp->params.getRemainingMs() == 0 ? ", after the mapping" : ", before the mapping"));
    }
    // These stay null until the test has started the services and looked the works up; a ping
    // before that is recorded as coming before both.
    Work* handshake = nullptr;
    Work* upnp = nullptr;
    std::vector<std::string> calls;
};

// The connectivity work itself, on the real interfaces of a network namespace of the child's own:
// a veth pair is made, given addresses, and its far end taken down, with the work run after each.
TEST_F(RecurringWorksTest, TheConnectivityWorkSeesANewAddressOnceAndIgnoresALostLink) {
    if (geteuid() != 0)
        GTEST_SKIP() << "making a network namespace with a veth pair needs root";
    Testing::TempDir dir;
    const std::filesystem::path failures = dir.path() / "failures.txt";
    // Expectations failing in the child would not reach the parent's test result, so the child
    // writes what went wrong to a file and returns a code, and the parent turns the two into a
    // skip, a failure or a pass.
    const int code = Testing::runInChild([&] {
        std::ofstream report(failures);
        // A new network namespace holds just a loopback interface that is down, so the steps begin
        // without addresses and the host's interfaces stay untouched. Code 77 marks a system that
        // refuses the namespace, which the parent reports as a skip.
        if (unshare(CLONE_NEWNET) != 0) {
            report << "no network namespace: " << errno << "\n";
            return 77;
        }
        OrderRecordingPings pings;
        BackupManager manager(services);
        manager.getCollection().addLocation(new Testing::MemoryLocation("buddy_one"));
        manager.startRecurringServices();
        Work* connectivity = manager.getRecurringWork("NetworkConnectivityWork");
        pings.handshake = manager.getRecurringWork("HandshakeWork");
        pings.upnp = manager.getRecurringWork("UPnPRegistrationWorker");
        if (!connectivity || !pings.handshake || !pings.upnp) {
            report << "a work is missing\n";
            return 1;
        }
        struct Step {
            const char* what;
            const char* commands; // run in the child's namespace before the work
            bool calls;
        };
        // Taking cv1 down costs cv0 its link but not its address, so the list stays the same.
        // Unlike in the direct test above, the returning link brings no calls here; the two steps
        // that do are those that add an address.
        const Step steps[] = {
            {"only loopback, down", "true", false},
            {"a veth pair with an address comes up",
             "ip link add cv0 type veth peer name cv1 && ip addr add 10.231.0.1/24 dev cv0 && "
             "ip link set cv0 up && ip link set cv1 up",
             true},
            {"the same addresses again", "true", false},
            {"the link lost alone (the far end goes down)", "ip link set cv1 down", false},
            {"the link back with the same addresses", "ip link set cv1 up", false},
            {"a second address", "ip addr add 10.231.1.1/24 dev cv0", true},
            {"the same two addresses again", "true", false},
        };
        bool ok = true;
        for (const Step& step : steps) {
            pings.handshake->params.setRemainingMs(1000000);
            pings.upnp->params.setRemainingMs(1000000);
            pings.calls.clear();
            if (std::system((std::string(step.commands) + " >/dev/null 2>&1").c_str()) != 0) {
                report << step.what << ": the commands failed\n";
                return 1;
            }
            // Every group is paused, so the work would not run by itself; calling it here also
            // makes it finish before the results are read.
            connectivity->doWork();
            const bool handshakeDue = pings.handshake->params.getRemainingMs() == 0;
            const bool upnpDue = pings.upnp->params.getRemainingMs() == 0;
            // A single string fixes the whole order: the handshake is made due, then the location
            // is pinged, then the mapping is made due.
            const std::vector<std::string> expected =
                step.calls
                    ? std::vector<std::string>{"ping buddy_one after the handshake, before the mapping"}
                    : std::vector<std::string>{};
            if (handshakeDue != step.calls || upnpDue != step.calls || pings.calls != expected) {
                // A mismatch is noted and the loop goes on, so one run reports every step that
                // differs; only a failed command ends it early, as the later steps build on the
                // interfaces it should have made.
                ok = false;
                report << step.what << ": handshake " << handshakeDue << ", mapping " << upnpDue << ", pings";
                for (const std::string& call : pings.calls)
                    report << " [" << call << "]";
                report << "\n";
            }
        }
        return ok ? 0 : 1;
    });
    if (code == 77)
        GTEST_SKIP() << Testing::TempDir::read(failures);
    EXPECT_EQ(code, 0) << Testing::TempDir::read(failures);
}

} // namespace
} // namespace Velmora
