#include "archive/ArchiverReceivedDataAccount.h"
#include "archive/AutoDeleteCache.h"
#include "archive/ConsistencyChecker.h"
#include "archive/FileArchiver.h"
#include "archive/IntegrityChecks.h"
#include "backup/BackupManager.h"
#include "backup/LocalService.h"
#include "backup/MiscSettings.h"
#include "backup/RemovableDriveEvents.h"
#include "backup/UserInterface.h"
#include "cloud/NirvanixLocation.h"
#include "database/Database.h"
#include "database/DatabaseSettings.h"
#include "locations/BackupLocation.h"
#include "network/BackupBuddy.h"
#include "network/BuddyWiring.h"
#include "network/HoldingPens.h"
#include "network/PingThread.h"
#include "network/RDHPServer.h"
#include "network/RDHPSocket.h"
#include "network/TCPRemoteBackupServer.h"
#include "network/UPnP.h"
#include "platform/Constants.h"
#include "platform/DirectoryWatcher.h"
#include "platform/Exceptions.h"
#include "platform/FileOperations.h"
#include "platform/Logging.h"
#include "platform/Settings.h"
#include "platform/Thread.h"
#include "platform/Utilities.h"
#include "root/VelmoraClass.h"
#include "root/VelmoraClassRequests.h"
#include "root/VelmoraClassShared.h"
#include "runtime/FileChangedCallback.h"
#include "runtime/SettingsLoader.h"
#include "runtime/ThreadPool.h"
#include "runtime/WorkManager.h"
#include "streams/crypto/RNGPool.h"
#include "supernode/ActivityAndProgressCallback.h"
#include "supernode/BackupScores.h"
#include "supernode/SuperNode.h"
#include "supernode/User.h"
#include "watch/FileWatcher.h"
#include "watch/Snapshotter.h"
#include "watch/VersionArchiving.h"

#include <algorithm>

namespace Velmora {

namespace {
std::atomic<bool> initStarted{false};
} // namespace

ConsistencyChecker& VelmoraClass::consistencyChecker() {
    if (!checker) {
        if (!archiver || !backupManager || !fileWatcher || !fileWatcher->getDeletion())
            THROW_EXCEPTION(Exception("The stored data cannot be checked before the archive and the backup "
                                      "manager exist"));
        ConsistencyChecker::Services services;
        services.archiver = archiver;
        services.locations = &backupManager->getCollection();
        services.autoDeleteCache = fileWatcher->getAutoDeleteCache();
        services.backupStatus = backupManager;
        services.watchedFileDeletion = fileWatcher->getDeletion();
        checker = std::make_unique<ConsistencyChecker>(services);
    }
    return *checker;
}

namespace {

// The checks as the schema migrations ask for them: made when first needed.
class LazyChecks : public ConsistencyChecks {
public:
    explicit LazyChecks(std::function<ConsistencyChecker&()> get) : get(std::move(get)) {}
    void checkLocalFilesFullScan(bool verify) override { get().checkLocalFilesFullScan(verify); }
    void checkOthersFilesFullScan(bool verify) override { get().checkOthersFilesFullScan(verify); }
    void checkQuarantineFiles(bool verify) override { get().checkQuarantineFiles(verify); }
    void rebuildWatchedFilesAnyVersionField() override { get().rebuildWatchedFilesAnyVersionField(); }
    void rebuildFileAndDirTables() override { get().rebuildFileAndDirTables(); }
    void checkLocalFilesQuickCheck() override { get().checkLocalFilesQuickCheck(); }
    void checkOthersFilesQuickCheck() override { get().checkOthersFilesQuickCheck(); }
    void rebuildVersionAutoDeleteFlag() override { get().rebuildVersionAutoDeleteFlag(); }

private:
    std::function<ConsistencyChecker&()> get;
};

// The numbers of copies the user asked for (the options dialog and the central server set them
// in the user record), as the backup manager grades and sends by them.
// Without a user record the compiled defaults apply.
class UserBackupScores : public BackupScores {
public:
    explicit UserBackupScores(const User* user) : user(user) {}
    uint32_t getIdealBackupScore() const override {
        return count(user ? user->getIdealBackupScore() : DEFAULT_IDEAL_BACKUP_SCORE);
    }
    uint32_t getMinimumBackupScore() const override {
        return count(user ? user->getMinimumBackupScore() : DEFAULT_MINIMUM_BACKUP_SCORE);
    }

private:
    static uint32_t count(int32_t copies) { return static_cast<uint32_t>(std::max<int32_t>(0, copies)); }
    const User* user;
};

} // namespace

void VelmoraClass::velmoraInit(FileChangedCallBack callback, ActivityAndProgressCallback* progress) {
    if (!globalUser)
        THROW_EXCEPTION(Exception("User not set up - call loadUser() first"));
    if (initStarted.exchange(true))
        return;
    try {
        LazyChecks checks([this]() -> ConsistencyChecker& { return consistencyChecker(); });
        Databases::initDatabase(*database, checks);

        const FilePath overrideLocation = globalUser->getBackupFileOverrideLoc();
        if (!overrideLocation.empty()) {
            DATA_ROOT_DIR = overrideLocation;
            Settings::setBackupFolderLayout(DATA_ROOT_DIR);
            if (!Platform::doesFolderExist(DATA_ROOT_DIR)) {
                if (userInterface)
                    userInterface->missingOverrideDir(DATA_ROOT_DIR);
                shutdown(true, false);
                endProcessWithCode(1);
            }
        }
        for (const FilePath& folder :
             {OTHER_PEOPLES_FILES_DIR, MY_FILES_DIR, QUARANTINE_DIR, TEMP_DIR, DECOMP_CACHE})
            createOwnFolder(folder);
        clearTempFolder();
        // The snapshotter, the watcher and the watched-file paths tell of changes through the
        // runtime's callback (they cannot reach the root object): the front end's one goes there.
        fileChangedCallBack = callback;
        setFileChangedCallBack(callback);

        logStep("BEGIN initialise crypto");
        if (!Cryptography::rngPool)
            Cryptography::rngPool = Cryptography::constructRNGPool();
        logStep("FINISHED initialise crypto");

        logStep("BEGIN initialise thread pool");
        if (THREAD_POOL_SIZE > 0) {
            PoolLimits limits;
            limits.min = 0;
            limits.hardLimit = POOL_UNLIMITED;
            limits.softLimit = static_cast<uint32_t>(THREAD_POOL_SIZE);
            limits.acquireTimeoutMs = 0;
            limits.idleTimeoutMs = 20000;
            limits.testAgeMs = 0;
            threadPool = std::make_unique<ThreadPool>(limits, 100);
        }
        logStep("FINISH initialise thread pool");

        // The backup manager is given the work manager and the archive it works with, so they
        // come first.
        logStep("BEGIN create work manager");
        workManager = std::make_unique<WorkManager>(threadPool.get(), 500);
        logStep("FINISH create work manager");

        logStep("BEGIN create FileArchiver");
        archiver = new FileArchiver();
        setVersionArchiving(archiver);
        receivedData = std::make_unique<ArchiverReceivedDataAccount>(*archiver);
        setReceivedDataAccount(receivedData.get());
        if (Snapshotter* snapshotter = fileWatcher->getOwnSnapshotter())
            snapshotter->setArchive(archiver);
        logStep("FINISH create FileArchiver");

        logStep("BEGIN create backup manager");
        BackupManager::Services services;
        services.workManager = workManager.get();
        services.fileWatcher = fileWatcher;
        services.snapshotter = fileWatcher->getOwnSnapshotter();
        services.archive = archiver;
        services.autoDeleteCache = fileWatcher->getAutoDeleteCache();
        services.userInterface = userInterface;
        services.saver = saver.get();
        services.miscSettings = miscSettings.get();
        services.localUploadMeter = localUploadMeasure;
        services.internetUploadMeter = uploadMeasure;
        services.guestMode = initArgs.guestMode;
        services.buddyAccount = globalUser;
        backupScores = std::make_unique<UserBackupScores>(globalUser);
        services.scores = backupScores.get();
        portMapper = std::make_unique<UPnP>(ROOT_DIR / L"upnprule.dat");
        services.portMapper = portMapper.get();
        services.mappedUser = globalUser;
        cloudLocations = std::make_unique<NirvanixLocationBuilder>(globalUser, workManager.get());
        services.cloud = cloudLocations.get();
        // The buddies' connects wait for reverse connections in this pen and make RDHP sockets
        // over the client host once it exists.
        reversePen = std::make_unique<ReverseConnectionHoldingPen>();
        rdhpSockets = std::make_unique<RDHPSocketFactory>();
        if (!services.buddies) {
            peerBrokering = std::make_unique<SuperNodePeerBrokering>(*superNode);
            BuddyServices buddies;
            buddies.user = globalUser;
            buddies.connect.broker = peerBrokering.get();
            buddies.connect.work = workManager.get();
            buddies.connect.reverse = reversePen.get();
            buddies.connect.rdhp = rdhpSockets.get();
            buddies.work = workManager.get();
            buddies.archive = archiver;
            buddies.isGuestMode = [this] { return isGuestMode(); };
            auto buddyFactory = std::make_unique<BackupBuddyFactory>(std::move(buddies));
            // The central server's records become buddies, or freshen the buddies already known.
            BackupBuddyFactory* factory = buddyFactory.get();
            buddyLocations = std::move(buddyFactory);
            services.buddies = buddyLocations.get();
            services.newBuddyFromDetails = [factory](const SuperNodeBuddyDetails& details) {
                return std::unique_ptr<NewBackupBuddy>(std::make_unique<NewBackupBuddyFromDetails>(
                    toRemoteObjectDetails(details), factory->getServices()));
            };
            services.updateKnownBuddy = [](BackupLocation*, const SuperNodeBuddyDetails& details) {
                return updateBackupBuddy(backupManager->getCollection(), toRemoteObjectDetails(details));
            };
        }
        // The handshake, the mail passes, the outbox and the proxy-hosting reports talk to the
        // central server through the user's client.
        services.superNode = superNode;
        services.hostedProxyConnections = [this] {
            return proxyRelay ? static_cast<int32_t>(proxyRelay->getRelaysInProgress()) : int32_t{0};
        };
        backupManager = new BackupManager(services);
        // The road back from the locations: the archive's download work fetches from the
        // manager's locations, metered as the buddy protocol picks the meter.
        archiver->setLocationDirectory(&backupManager->getCollection());
        archiver->setBackupIgnoredLocations(&backupManager->getCollection());
        archiver->setDownloadMeters(downloadMeasure, localDownloadMeasure);
        // The locations' full chunk lists reach the archive, which records the versions only they
        // hold (a new installation of the account learns its files so) and refreshes their status.
        setFullChunkListReceiver(archiver);
        fileWatcher->setDeletionServices(backupManager, backupManager, nullptr,
                                         &archiver->getDecompressionCache());
        if (userInterface) {
            userInterface->install();
            userInterface->setMeters(localDownloadMeasure, downloadMeasure, localUploadMeasure,
                                     uploadMeasure);
        }
        logStep("FINISH create backup manager");

        if (progress)
            progress->activity(ActivityType::LOADING_DATA);
        logStep("Deserialising main data file: " + DATA_FILEPATH.toUTF8());
        if (!loadData(DATA_FILEPATH) && !Platform::doesFileExist(FIRST_RUN_FLAG_FILE) && userInterface)
            userInterface->dataFileCorrupted();
        if (progress)
            progress->activity(ActivityType::NONE);
        if (newUserCreated && !saveData(DATA_FILEPATH))
            THROW_EXCEPTION(Exception("Assertion failed."));

        createSocketServers();
        localService = std::make_unique<LocalService>();
        localService->start();

        if (initArgs.uninstall)
            __uninstall(true, progress);

        logStep("BEGIN startup checks");
        if (Platform::doesFileExist(FIRST_RUN_FLAG_FILE))
            STARTUP_CHECK_CONNECTIVITY = true;
        if (initArgs.guestMode) {
            STARTUP_CHECK_CONNECTIVITY = false;
            STARTUP_SEND_REC_MAIL = false;
            STARTUP_HANDSHAKE_SUPERNODE = true;
        }
        tryDeleteFile(FIRST_RUN_FLAG_FILE);
        logStep("FINISH startup checks");

        refreshAutoDeleteFlagsIfRequested(checks);
        // Read before the checks, which remove the marker for this run.
        const bool endedUncleanly = !doesFileExistNoThrow(CLEANSHUTDOWN_FLAG_FILE);
        doIntegrityChecks(initArgs.cleanMode, checks, progress);

        startThreads(progress);
        // The changes that the watcher had seen but not yet made into versions went with a
        // process that was killed, while the database already counts their files as needing
        // backup. The scan of the backed-up folders finds them again: after an unclean stop it
        // runs now, not a minute after the start, so that those files are not left waiting with
        // nothing at work on them, and the status tells the scan ("Checking files for changes").
        if (endedUncleanly && !initArgs.guestMode)
            backupManager->scheduleCheckAllLocalBackups();

        logStep("BEGIN registering for user activity");
        if (ENABLE_USER_ACTIVITY_REGISTRATION) {
            Platform::registerUserActivity(this);
            activityRegistered = true;
        }
        logStep("FINISH registering for user activity");
        logStep("Corvane initialisation complete.");
    } catch (ExceptionWithLine& e) {
        terminalErrorF("VL Exception: " + e.getMessage(), __FILE__, __LINE__, &e);
    } catch (std::exception& e) {
        terminalErrorF(std::string("std exception: ") + e.what(), __FILE__, __LINE__, nullptr);
    }
}

void VelmoraClass::startThreads(ActivityAndProgressCallback* progress) {
    logStep("BEGIN starting threads");
    workManager->start();
    database->startBackgroundTesting(workManager.get(), 60000);
    backupManager->doStartupChecks(progress);
    if (userInterface)
        userInterface->startWork(workManager.get());
    // Servers that could not be made are not started.
    if (rdhpClient)
        rdhpClient->start();
    if (tcpRemoteBackupServer)
        Thread::startThread([] { tcpRemoteBackupServer->threadStarter(); }, PRIORITY_NORMAL,
                            "TCPRemoteBackupServer");
    if (rdhpServer)
        rdhpServer->threadStarter();
    // Restores wait on the pending downloads that this work fetches.
    archiver->startThread(*workManager);
    backupManager->startRecurringServices();
    // Ports chosen at this start reach the central server with the next handshake; without a
    // handshake at start it comes now.
    if (portsChosenAtStart && !STARTUP_HANDSHAKE_SUPERNODE)
        backupManager->scheduleHandshake();
    if (!initArgs.guestMode)
        fileWatcher->scheduleHandlePendingScanDirSnapshotsWorker(workManager.get(), 2000);
    else
        LOG_DEBUG(3, "Not starting file watcher snapshotting thread as we're running in guest mode");
    logStep("Starting ping thread");
    if (pingThread)
        pingThread->start(*workManager);
    if (superNode)
        superNode->startPushChecks();
    if (!initArgs.guestMode)
        Platform::startDirectoryWatcher();
    // The front end's user interface answers the drive questions when it can.
    driveEvents = std::make_unique<RemovableDriveEvents>(
        *backupManager, dynamic_cast<RemovableDriveQuestions*>(userInterface));
    driveEvents->start();
    logStep("FINISH starting threads");
}

} // namespace Velmora
