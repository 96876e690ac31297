#include "root/VelmoraClass.h"

#include "archive/ArchiverReceivedDataAccount.h"
#include "archive/AutoDeleteCache.h"
#include "archive/ConsistencyChecker.h"
#include "archive/FileArchiver.h"
#include "archive/IntegrityChecks.h"
#include "backup/BackupManager.h"
#include "backup/LocalService.h"
#include "backup/RecoverFilesRequests.h"
#include "backup/RemovableDriveEvents.h"
#include "backup/UserInterface.h"
#include "cloud/NirvanixLocation.h"
#include "database/ActivityAndProgressCallback.h"
#include "database/Database.h"
#include "database/DatabaseSettings.h"
#include "database/MainDatabase.h"
#include "database/OfflineMessageCollectionDB.h"
#include "database/SQLiteDatabase.h"
#include "locations/BackupLocation.h"
#include "network/BackupBuddy.h"
#include "network/BuddyProtocolServer.h"
#include "network/BuddyPushConnections.h"
#include "network/BuddyWiring.h"
#include "network/HoldingPens.h"
#include "network/PingThread.h"
#include "network/RDHPServer.h"
#include "network/RDHPSocket.h"
#include "network/TCPRemoteBackupServer.h"
#include "network/UPnP.h"
#include "platform/Constants.h"
#include "platform/DirectoryWatcher.h"
#include "platform/Drives.h"
#include "platform/Exceptions.h"
#include "platform/FileListing.h"
#include "platform/FileOperations.h"
#include "platform/Lifecycle.h"
#include "platform/Logging.h"
#include "platform/Mutex.h"
#include "platform/Settings.h"
#include "platform/Thread.h"
#include "platform/Utilities.h"
#include "root/DataFileDocument.h"
#include "root/StatusInfo.h"
#include "runtime/DataFileSaving.h"
#include "runtime/FileChangedCallback.h"
#include "runtime/MiscSettings.h"
#include "runtime/RootObjectRequests.h"
#include "runtime/SettingsLoader.h"
#include "runtime/ThreadPool.h"
#include "runtime/WorkManager.h"
#include "runtime/XmlWriter.h"
#include "streams/UniqueString.h"
#include "streams/crypto/RNGPool.h"
#include "supernode/BackupScores.h"
#include "supernode/PushConnections.h"
#include "supernode/RDHPRegistrationPackets.h"
#include "supernode/SuperNode.h"
#include "supernode/User.h"
#include "watch/FileWatcher.h"
#include "watch/Snapshotter.h"
#include "watch/WatchedFiles.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <sstream>
#include <sys/stat.h>

namespace Velmora {

namespace {
// How far up a new installation looks for free ports before it leaves the choice to the user.
constexpr uint32_t PORT_MOVES_FOR_NEW_INSTALLATION = 100;
} // namespace

VelmoraClass* velmoraClass = nullptr;
User* globalUser = nullptr;
SuperNode* superNode = nullptr;
TCPRemoteBackupServer* tcpRemoteBackupServer = nullptr;
UserInterface* userInterface = nullptr;
BandwidthMeasure* downloadMeasure = nullptr;
BandwidthMeasure* uploadMeasure = nullptr;
BandwidthMeasure* localDownloadMeasure = nullptr;
BandwidthMeasure* localUploadMeasure = nullptr;

namespace {

std::atomic<bool> initStarted{false};

void logStep(const std::string& text) {
    LOG_DEBUG(4, text);
}

// Every file below the folder, hidden ones too, and every link as a link: a linked folder is
// not entered, so emptying the folder never reaches what a link points to. The marker stays.
void listOwnFolderFiles(const FilePath& folder, std::vector<FilePath>& out) {
    std::error_code error;
    std::filesystem::recursive_directory_iterator it(
        folder.toUTF8(), std::filesystem::directory_options::skip_permission_denied, error);
    if (error)
        THROW_EXCEPTION(FileException("Can't list folder " + folder.toUTF8(), error.value()));
    const FilePath marker = folder / OWN_FOLDER_MARKER;
    for (; it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        if (error)
            THROW_EXCEPTION(FileException("Can't list folder " + folder.toUTF8(), error.value()));
        const std::filesystem::directory_entry& entry = *it;
        if (!entry.is_symlink() && entry.is_directory())
            continue;
        FilePath file(entry.path().string());
        if (file != marker)
            out.push_back(file);
    }
}

void fatalShutdownOfRoot() {
    if (velmoraClass)
        velmoraClass->shutdown(true, false);
}

} // namespace

// What the user record, the central-server client and a restore ask of the root object.
class VelmoraClass::Requests : public RootObjectRequests, public RecoverFilesRequests {
public:
    explicit Requests(VelmoraClass& root) : root(root) {}
    bool saveUser() override { return root.saveUser(USER_FILEPATH); }
    void shutdown() override { root.shutdown(false, false); }
    TimeStamp getLastUserActivityTime() override { return root.getLastUserActivityTime(); }
    bool isGuestMode() override { return root.isGuestMode(); }
    WorkManager* getWorkManager() override { return root.getWorkManager(); }
    UserInterface* getUserInterface() override { return userInterface; }
    void needLatestVersionMessage() override {
        if (userInterface)
            userInterface->needLatestVersionMessage();
    }
    void blockedAccountWarning() override {
        if (userInterface)
            userInterface->blockedAccountWarning();
    }

private:
    VelmoraClass& root;
};

// The backup manager's recurring save.
class VelmoraClass::Saver : public DataFileSaving {
public:
    explicit Saver(VelmoraClass& root) : root(root) {}
    void saveUser() override { root.saveUser(USER_FILEPATH); }
    void saveData() override { root.saveData(DATA_FILEPATH); }

private:
    VelmoraClass& root;
};

namespace {

bool holdsAnInstallation(const FilePath& root) {
    const std::vector<FilePath> files = {USER_FILEPATH, USER_FILEPATH + L".bak", DATA_FILEPATH,
                                         DATA_FILEPATH + L".bak",
                                         root / FilePath(Databases::LOCAL_DATABASE_NAME)};
    for (const FilePath& file : files)
        if (Platform::doesFileExist(file))
            return true;
    const std::vector<FilePath> folders = {root / L"MyFiles", root / L"OtherPeoplesFiles"};
    for (const FilePath& folder : folders)
        if (Platform::doesFolderExist(folder))
            return true;
    return false;
}

} // namespace

VelmoraClass::VelmoraClass(UserInterface* ui, const FilePath& dataFolder, const FilePath& programFolder,
                           InitArgs args)
    : startTime(0) {
    try {
        // A failed allocation and a pure-virtual call reach the program's own handlers.
        installRuntimeErrorHandlers();
        userInterface = ui;
        initArgs = args;
        miscSettings = std::make_unique<MiscSettings>();
        startTime = Platform::getCurrentTime();
        backupManager = nullptr;
        archiver = nullptr;
        fileWatcher = nullptr;
        superNode = nullptr;
        tcpRemoteBackupServer = nullptr;
        std::srand(static_cast<unsigned>(std::time(nullptr)));

        FilePath root;
        bool newFolder = false;
        if (dataFolder.empty()) {
            root = Platform::getCurrentWorkingDirectory();
        } else {
            root = Platform::normalisePath(dataFolder);
            if (!Platform::doesFolderExist(root)) {
                // The data folder holds the user's keys and backups: private to the user.
                Platform::createDirectoryRecursive(root);
                ::chmod(root.toUTF8().c_str(), 0700);
                newFolder = true;
            }
            Platform::setCurrentWorkingDirectory(root);
        }
        Settings::buildSettings(programFolder, root);
        // A folder made beforehand to hold constants.xml has never held a user: its start is a
        // first start as much as one in a folder made now, and nothing in it was lost. Anything
        // a start leaves behind (the record, the data file, the database, the backup folders)
        // makes it an installation whose missing files are worth a warning.
        if (!dataFolder.empty() && (newFolder || !holdsAnInstallation(root)))
            createFlagFile(FIRST_RUN_FLAG_FILE);

        downloadMeasure = new BandwidthMeasure(&downloadLimit, nullptr);
        uploadMeasure = new BandwidthMeasure(&uploadLimit, nullptr);
        localDownloadMeasure =
            new BandwidthMeasure(DONT_THROTTLE_LOCAL_CONNECTIONS ? nullptr : &downloadLimit, nullptr);
        localUploadMeasure =
            new BandwidthMeasure(DONT_THROTTLE_LOCAL_CONNECTIONS ? nullptr : &uploadLimit, nullptr);

        openLogFile();
        ::chmod(LOG_FILE.toUTF8().c_str(), 0600);
        logVersionLine();
        initialiseENetLibrary();

        fileWatcher = new FileWatcher(FileWatcher::Services{});
        requests = std::make_unique<Requests>(*this);
        saver = std::make_unique<Saver>(*this);
        setRootObjectRequests(requests.get());
        setRecoverFilesRequests(requests.get());
        setFatalShutdownRoot(&fatalShutdownOfRoot);
    } catch (ExceptionWithLine& e) {
        terminalErrorF("VL Exception: " + e.getMessage(), __FILE__, __LINE__, &e);
    } catch (std::exception& e) {
        terminalErrorF(std::string("std exception: ") + e.what(), __FILE__, __LINE__, nullptr);
    }
}

VelmoraClass::~VelmoraClass() {
    if (threadsKilled) {
        // A killed thread may still be inside any of these objects: leave them all to the
        // process's end.
        (void)requests.release();
        (void)saver.release();
        (void)threadPool.release();
        (void)workManager.release();
        (void)database.release();
        (void)miscSettings.release();
        (void)offlineMessages.release();
        (void)checker.release();
        (void)pingThread.release();
        (void)localService.release();
        (void)serverPorts.release();
        (void)buddyServerAccount.release();
        (void)buddyLocations.release();
        (void)peerBrokering.release();
        (void)portMapper.release();
        (void)driveEvents.release();
        (void)reversePen.release();
        (void)proxyPen.release();
        (void)proxyHostAccount.release();
        (void)proxyHostMeter.release();
        (void)proxyRelay.release();
        (void)proxyStatusReports.release();
        (void)rdhpSockets.release();
        (void)rdhpPunch.release();
        (void)rdhpServer.release();
        (void)rdhpClient.release();
        (void)rdhpRegistrations.release();
        (void)pushConnections.release();
        return;
    }
    setRootObjectRequests(nullptr);
    setRecoverFilesRequests(nullptr);
    setFatalShutdownRoot(nullptr);
    setPushConnections(nullptr);
    setRDHPRegistrationPackets(nullptr);
    // The ping round and the download work are recurring work: taken out before all work is
    // deleted.
    if (pingThread)
        pingThread->stop();
    if (archiver)
        archiver->stopThread();
    stopPenTesting();
    if (workManager)
        workManager->destroyAllWork();
    if (userInterface)
        userInterface->uninstall();
    // The pings and the drive reports read the backup manager's locations: they go first.
    pingThread.reset();
    // Its connections read the backup sets and the status tables: it ends before they go.
    localService.reset();
    driveEvents.reset();
    delete backupManager;
    backupManager = nullptr;
    delete Cryptography::rngPool;
    Cryptography::rngPool = nullptr;
    delete superNode;
    superNode = nullptr;
    delete tcpRemoteBackupServer;
    tcpRemoteBackupServer = nullptr;
    // The RDHP server goes before the client host; the relay and the pens once no server uses them.
    rdhpServer.reset();
    pushConnections.reset();
    rdhpRegistrations.reset();
    proxyRelay.reset();
    proxyStatusReports.reset();
    proxyPen.reset();
    reversePen.reset();
    if (rdhpSockets)
        rdhpSockets->setClient(nullptr);
    rdhpClient.reset();
    rdhpPunch.reset();
    rdhpSockets.reset();
    proxyHostMeter.reset();
    proxyHostAccount.reset();
    buddyServerAccount.reset();
    serverPorts.reset();
    checker.reset();
    setReceivedDataAccount(nullptr);
    receivedData.reset();
    if (getFullChunkListReceiver() == archiver)
        setFullChunkListReceiver(nullptr);
    delete archiver;
    archiver = nullptr;
    delete fileWatcher;
    fileWatcher = nullptr;
    Databases::setMainDatabase(nullptr);
    database.reset();
    if (globalUser) {
        setUniqueStringSource(nullptr);
        User::uninstall();
        delete globalUser;
        globalUser = nullptr;
    }
    offlineMessages.reset();
    miscSettings.reset();
    workManager.reset();
    threadPool.reset();
    for (BandwidthMeasure** meter :
         {&localUploadMeasure, &uploadMeasure, &localDownloadMeasure, &downloadMeasure}) {
        delete *meter;
        *meter = nullptr;
    }
}

void VelmoraClass::serialise(xmlw::XmlStream& x) const {
    DataFileDocument({backupManager, fileWatcher, archiver, workManager.get(), miscSettings.get()})
        .serialise(x);
}

bool VelmoraClass::deSerialise(XmlReader* reader) {
    return DataFileDocument({backupManager, fileWatcher, archiver, workManager.get(), miscSettings.get()})
        .deSerialise(reader);
}

void VelmoraClass::onUserActivity() {
    lastUserActivityTicks.store(Platform::getCurrentTime().getTicks());
}

bool VelmoraClass::loadData(FilePath path) {
    return loadXmlFile(*this, path, dataGate, "data");
}

bool VelmoraClass::loadUserFile(FilePath path) {
    return loadXmlFile(*globalUser, path, userGate, "user");
}

bool VelmoraClass::saveData(FilePath path) {
    if (!dataGate.markedSafe) {
        LOG_WARNING("Aborting saveData as not marked as safe yet");
        return false;
    }
    LOG_DEBUG(4, "Saving main data file to " + path.toUTF8());
    setAsideUnreadableCopies(path, dataGate);
    writeXmlFileSafely(*this, path);
    return true;
}

bool VelmoraClass::saveUser(FilePath path) {
    if (!userGate.markedSafe) {
        LOG_WARNING("Aborting saveUser as not marked as safe yet");
        return false;
    }
    if (!globalUser)
        return false;
    // An incomplete record is never written over a complete one.
    if (!globalUser->isFullySetUp())
        THROW_EXCEPTION(Exception("Assertion failed."));
    LOG_DEBUG(4, "Saving main user file to " + path.toUTF8());
    setAsideUnreadableCopies(path, userGate);
    writeXmlFileSafely(*globalUser, path);
    return true;
}

void VelmoraClass::installUser() {
    globalUser->install();
    // File and location names count on from the user's own counter.
    setUniqueStringSource([] { return globalUser->generateUniqueString(); });
}

bool VelmoraClass::loadUser() {
    if (!Cryptography::rngPool)
        Cryptography::rngPool = Cryptography::constructRNGPool();
    const FilePath databaseFile = Databases::prepareLocalDatabaseFile(ROOT_DIR, BIN_DIR);
    ::chmod(databaseFile.toUTF8().c_str(), 0600);
    database = Databases::openLocalDatabase(databaseFile);
    Databases::setMainDatabase(database.get());
    offlineMessages = std::make_unique<Databases::OfflineMessageCollectionDB>(*database, "OFFLINE_MESSAGES");

    globalUser = new User(false, offlineMessages.get());
    if (!loadUserFile(USER_FILEPATH)) {
        if (!Platform::doesFileExist(FIRST_RUN_FLAG_FILE) && userInterface)
            userInterface->userFileCorrupted();
        LOG_DEBUG(3, "Couldn't parse Corvane user file");
        delete globalUser;
        globalUser = nullptr;
    }
    if (globalUser) {
        installUser();
        superNode = new SuperNode(*globalUser);
        globalUser->setSuperNode(superNode);
        return false;
    }

    newUserCreated = true;
    if (initArgs.uninstall) {
        LOG_WARNING("Was asked to uninstall but we haven't created the user yet - aborting");
        endProcessWithCode(0);
    }
    globalUser = new User(true, offlineMessages.get());
    installUser();
    superNode = new SuperNode(*globalUser);
    globalUser->setSuperNode(superNode);
    LOG_DEBUG(4, "User is new so asking user to set up");
    if (!userInterface || !userInterface->setupUserForFirstTime()) {
        LOG_DEBUG(2, "User refused to setup user object - exiting now");
        endProcessWithCode(2);
    }
    userGate.markedSafe = true;
    if (!saveUser(USER_FILEPATH))
        THROW_EXCEPTION(Exception("Assertion failed."));
    return true;
}

void VelmoraClass::createOwnFolder(const FilePath& folder) {
    if (!Platform::doesFolderExist(folder)) {
        Platform::createDirectoryRecursive(folder);
        ::chmod(folder.toUTF8().c_str(), 0700);
        createFlagFile(folder / OWN_FOLDER_MARKER);
    }
}

bool VelmoraClass::isOwnFolder(const FilePath& folder) {
    return Platform::doesFileExist(folder / OWN_FOLDER_MARKER);
}

void VelmoraClass::clearTempFolder() {
    logStep("BEGIN Clearing temp folder");
    try {
        if (!Platform::doesFolderExist(TEMP_DIR)) {
            // Nothing to clear.
        } else if (!isOwnFolder(TEMP_DIR)) {
            LOG_WARNING("Not clearing the temp folder " + TEMP_DIR.toUTF8() +
                        ": it was not made by this program");
        } else {
            std::vector<FilePath> files;
            listOwnFolderFiles(TEMP_DIR, files);
            for (const FilePath& file : files)
                tryDeleteFile(file);
        }
        logStep("FINISHED Clearing temp folder");
    } catch (FileException& e) {
        LOG_WARNING_EX("Couldn't clear temp folder " + TEMP_DIR.toUTF8(), e);
    }
}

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
        doIntegrityChecks(initArgs.cleanMode, checks, progress);

        startThreads(progress);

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

void VelmoraClass::createSocketServers() {
    logStep("BEGIN creating socket servers");
    // A server whose port is taken is reported to the user and stays null; null servers are not
    // started.
    serverPorts = std::make_unique<UserServerPorts>(*globalUser);
    buddyServerAccount = std::make_unique<UserBuddyServerAccount>(*globalUser);
    proxyPen = std::make_unique<ProxyConnectsHoldingPen>();
    proxyHostAccount = std::make_unique<UserProxyHostAccount>(*globalUser);
    proxyHostMeter = std::make_unique<BandwidthMeasure>(&globalUser->getProxyHostLimits(),
                                                        &globalUser->getProxyHostLimits());
    proxyStatusReports = std::make_unique<AccountRequestsProxyStatusReports>();
    proxyRelay = std::make_unique<ProxyConnectRelay>(*globalUser, *proxyPen, *proxyHostAccount,
                                                     *proxyHostMeter, proxyStatusReports.get());
    BuddyProtocolServer::Services serving;
    serving.account = buddyServerAccount.get();
    serving.archive = archiver;
    serving.locations = &backupManager->getCollection();
    serving.reversePen = reversePen.get();
    serving.proxyHost = proxyRelay.get();
    likelyBuddies = std::make_shared<LikelyBuddies>(buddyRecordAddresses(backupManager->getCollection()));
    // A new installation still on the default ports moves a server whose port is taken to the
    // next free one and keeps it: every installation of one computer starts on the same defaults
    // (the RDHP ones come from the machine's address), so the second would otherwise clash on each
    // of them in turn. Its first handshake tells the central server the ports it took. A guest
    // start is not an installation: a port taken there means another copy runs, as it is told.
    const bool movesOffTakenDefaults = newUserCreated && !initArgs.guestMode;
    const bool newOnDefaultTCPPort =
        movesOffTakenDefaults && globalUser->port == static_cast<uint32_t>(TCP_DEFAULT_SERVER_PORT);
    const bool newOnDefaultRDHPPorts = movesOffTakenDefaults && globalUser->autogenerateRDHPPorts;
    portsChosenAtStart = false;
    // Later, a taken port is the user's to settle in the binding-error dialog; a server is made
    // again for as long as the user changes the ports there.
    auto tellTaken = [](CannotBindToPortException& e, BindFailureType type) {
        return userInterface && userInterface->bindingError(static_cast<int>(e.port), type);
    };
    BuddyTCPServer* tcpServer = nullptr;
    for (uint32_t moves = 0;;) {
        try {
            auto server = std::make_unique<BuddyTCPServer>(globalUser, *serverPorts, serving);
            server->getProtocol().setGuestMode(initArgs.guestMode);
            server->setLikelyBuddies(likelyBuddies);
            tcpServer = server.get();
            tcpRemoteBackupServer = server.release();
            break;
        } catch (CannotBindToPortException& e) {
            LOG_WARNING_EX("Can't bind the TCP server's port", e);
            globalUser->clearFailedTCPPorts();
            if (newOnDefaultTCPPort && moves < PORT_MOVES_FOR_NEW_INSTALLATION) {
                ++moves;
                globalUser->port += 1;
                portsChosenAtStart = true;
                LOG_WARNING("A new installation's TCP port " + std::to_string(e.port) + " is taken: trying " +
                            std::to_string(globalUser->port));
                continue;
            }
            if (!tellTaken(e, BIND_TCP_SERVER))
                break;
        }
    }
    pingThread = std::make_unique<PingThread>(backupManager->getCollection());
    for (uint32_t moves = 0;;) {
        try {
            rdhpServer = std::make_unique<RDHPBackupServer>(globalUser, globalUser->getBindAddress(),
                                                            static_cast<uint32_t>(globalUser->rdhpServerPort),
                                                            serving);
            rdhpServer->getProtocol().setGuestMode(initArgs.guestMode);
            rdhpServer->setLikelyBuddies(likelyBuddies);
            break;
        } catch (CannotBindToPortException& e) {
            LOG_WARNING_EX("Can't bind the RDHP server's port", e);
            if (newOnDefaultRDHPPorts && moves < PORT_MOVES_FOR_NEW_INSTALLATION) {
                // Two up, so that the client's and the server's ports keep apart; the ports chosen
                // stay, instead of the derived ones again at the next start.
                ++moves;
                globalUser->autogenerateRDHPPorts = false;
                globalUser->rdhpServerPort += 2;
                portsChosenAtStart = true;
                LOG_WARNING("A new installation's RDHP server port " + std::to_string(e.port) +
                            " is taken: trying " + std::to_string(globalUser->rdhpServerPort));
                continue;
            }
            if (!tellTaken(e, BIND_RDHP_SERVER))
                break;
            if (globalUser->autogenerateRDHPPorts)
                globalUser->generateRDHPPorts();
        }
    }
    if (superNode)
        rdhpPunch = std::make_unique<SuperNodeRDHPPunch>(*superNode, backupManager->getCollection());
    for (uint32_t moves = 0;;) {
        try {
            rdhpClient = std::make_unique<RDHPClient>(static_cast<uint32_t>(globalUser->rdhpClientPort),
                                                      rdhpPunch.get());
            rdhpSockets->setClient(rdhpClient.get());
            break;
        } catch (CannotBindToPortException& e) {
            LOG_WARNING_EX("Can't bind the RDHP client's port", e);
            if (newOnDefaultRDHPPorts && moves < PORT_MOVES_FOR_NEW_INSTALLATION) {
                ++moves;
                globalUser->autogenerateRDHPPorts = false;
                globalUser->rdhpClientPort += 2;
                portsChosenAtStart = true;
                LOG_WARNING("A new installation's RDHP client port " + std::to_string(e.port) +
                            " is taken: trying " + std::to_string(globalUser->rdhpClientPort));
                continue;
            }
            if (!tellTaken(e, BIND_RDHP_CLIENT))
                break;
            if (globalUser->autogenerateRDHPPorts)
                globalUser->generateRDHPPorts();
        }
    }
    if (portsChosenAtStart) {
        LOG_WARNING("A new installation took the ports TCP " + std::to_string(globalUser->port) + ", UDP " +
                    std::to_string(globalUser->rdhpClientPort) + " (RDHP client) and " +
                    std::to_string(globalUser->rdhpServerPort) + " (RDHP server) as its defaults were taken");
        // Kept at once: the next start binds the same ports.
        try {
            saveUser(USER_FILEPATH);
        } catch (Exception& e) {
            LOG_WARNING_EX("Couldn't save the ports chosen", e);
        }
    }
    rdhpRegistrations = std::make_unique<RDHPHostRegistrations>(rdhpClient.get(), rdhpServer.get());
    setRDHPRegistrationPackets(rdhpRegistrations.get());
    BuddyPushConnections::Parts parts;
    parts.user = globalUser;
    parts.account = buddyServerAccount.get();
    parts.tcpServer = tcpServer;
    parts.rdhpServer = rdhpServer.get();
    parts.proxyPen = proxyPen.get();
    parts.connect.broker = peerBrokering.get();
    parts.connect.work = workManager.get();
    pushConnections = std::make_unique<BuddyPushConnections>(parts);
    setPushConnections(pushConnections.get());
    // Unclaimed reverse connections and relay announcements go within a minute.
    reversePen->startBackgroundTesting(workManager.get(), 30000);
    proxyPen->getItems().startBackgroundTesting(workManager.get(), 30000);
    logStep("FINISH creating socket servers");
}

void VelmoraClass::stopPenTesting() {
    if (reversePen)
        reversePen->stopBackgroundTesting();
    if (proxyPen)
        proxyPen->getItems().stopBackgroundTesting();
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

void VelmoraClass::shutdown(bool causedByError, bool longWait) {
    if (shutDown)
        return;
    shutDown = true;
    LOG_DEBUG(3, "Shutting down Corvane");
    if (activityRegistered) {
        Platform::unregisterUserActivity();
        activityRegistered = false;
    }
    // No drive report from now on: one would schedule pings and ask the user.
    if (driveEvents)
        driveEvents->stop();
    if (database)
        LOG_DEBUG(3, "Database info: " + database->getUsageInfo());
    const TimeStamp start = Platform::getCurrentTime();
    // No work is handed out from now on and the running ones are interrupted, before the threads
    // are told to end: a work given to a pooled thread that already ended would never run nor be
    // freed.
    if (workManager)
        workManager->pauseAndWaitForAllWork(true, longWait ? 30000 : 5000, nullptr);
    // No ping asked for from now on and no new round: the pings running are registered threads and
    // end with the others.
    if (pingThread)
        pingThread->stop();
    Thread::prepareCleanShutDown();
    logStep("Removing UPNP mapping...");
    if (backupManager)
        backupManager->eraseUPnPPortMapping();
    logStep("Done Removing UPNP mapping");
    if (tcpRemoteBackupServer)
        tcpRemoteBackupServer->shutdown();
    if (localService)
        localService->stop();
    if (rdhpServer)
        rdhpServer->shutdown();
    if (rdhpClient)
        rdhpClient->stop();
    logStep("Cleaning up sockets...");
    if (threadPool)
        threadPool->removeAllItems(-1);
    Platform::shutdownNetworking();
    logStep("Done cleaning up sockets");
    const int64_t total = longWait ? 60000 : 10000;
    const int64_t spent = Platform::getCurrentTime().getAbsDifferenceMs(start);
    const uint32_t budget = static_cast<uint32_t>(std::max<int64_t>(0, total - spent));
    logStep("Beginning cleanShutdown");
    const bool killed = Thread::cleanShutdown(budget);
    logStep(std::string("CleanShutdown done: killed threads = ") + (killed ? "true" : "false"));
    if (!killed) {
        if (!Platform::isDirectoryWatcherFinished())
            Platform::stopDirectoryWatcher();
        // Its work is taken off while the archive still knows it: the work manager deletes all
        // work below.
        if (archiver)
            archiver->stopThread();
        if (database) {
            logStep("Shutting down filewatcher");
            if (fileWatcher) {
                fileWatcher->stopHandlePendingScanDirSnapshotsWorker(0);
                if (Snapshotter* snapshotter = fileWatcher->getOwnSnapshotter())
                    snapshotter->flushPendingOnShutdown();
            }
            logStep("Done Shutting down filewatcher");
        }
        logStep("Shutting down ENet...");
        releaseENetLibrary();
        logStep("Done shutting down ENEt");
    } else {
        LOG_WARNING("Had to kill threads");
        Platform::setMutexesDisabled(true);
        threadsKilled = true;
        causedByError = true;
    }
    logStep("Serialising data...");
    saveUser(USER_FILEPATH);
    saveData(DATA_FILEPATH);
    logStep("Done serialising data...");
    if (!killed && database) {
        stopPenTesting();
        if (workManager)
            workManager->destroyAllWork();
        database->close();
    }
    if (!causedByError) {
        createFlagFile(CLEANSHUTDOWN_FLAG_FILE);
        tryDeleteFile(CHECK_RUN_LAST_TIME);
    }
    logStep("Cleaning up temp files");
    clearTempFolder();
    logStep("Done cleaning up temp files");
    // Nothing tells the front end of a change from now on, even a killed thread that still runs.
    if (fileChangedCallBack && Velmora::getFileChangedCallBack() == fileChangedCallBack)
        setFileChangedCallBack(nullptr);
    logStep("Shutdown complete");
    closeLogFile();
}

void VelmoraClass::__uninstall(bool removeAll, ActivityAndProgressCallback* progress) {
    if (!userInterface || !userInterface->askAboutUninstall()) {
        // A running program ends through its orderly shutdown, its files saved.
        shutdown(false, false);
        endProcessWithCode(0);
    }
    if (progress) {
        progress->activity(ActivityType::WAITING_FOR_WORK_TO_FINISH);
        progress->progressUnknown();
    }
    if (driveEvents)
        driveEvents->stop();
    Thread::cleanShutdown(10000);
    // The router must not keep forwarding the buddy ports to a program that is going away.
    logStep("Removing UPNP mapping...");
    if (backupManager)
        backupManager->eraseUPnPPortMapping();
    logStep("Done Removing UPNP mapping");
    if (!removeAll)
        endProcessWithCode(0);
    if (progress)
        progress->activity(ActivityType::DELETING_FILES);
    tellCentralServerOfUninstall();
    std::vector<FilePath> files;
    for (const FilePath& folder :
         {MY_FILES_DIR, OTHER_PEOPLES_FILES_DIR, QUARANTINE_DIR, TEMP_DIR, DECOMP_CACHE}) {
        if (!Platform::doesFolderExist(folder))
            continue;
        if (!isOwnFolder(folder)) {
            LOG_WARNING("Not emptying " + folder.toUTF8() + ": it was not made by this program");
            continue;
        }
        listOwnFolderFiles(folder, files);
    }
    for (size_t i = 0; i < files.size(); ++i) {
        if (i % 50 == 0 && progress)
            progress->progress(ActivityProgress::of(i, files.size()));
        tryDeleteFile(files[i]);
    }
    tellBuddiesOfUninstall(progress);
    endProcessWithCode(0);
}

void VelmoraClass::tellCentralServerOfUninstall() {
    if (!superNode)
        return;
    for (;;) {
        try {
            superNode->indicateUninstalled();
            return;
        } catch (NetworkException& e) {
            LOG_WARNING_EX("Couldn't tell the central server of the uninstall", e);
            // True: the user wants to try again; false: uninstall all the same.
            if (!userInterface || !userInterface->askAboutUninstallNoConnection())
                return;
        } catch (ExceptionWithLine& e) {
            // A refusal is no connection problem: asking again would not help, and the files
            // here are removed all the same.
            LOG_WARNING_EX("The central server refused the uninstall notice", e);
            return;
        }
    }
}

void VelmoraClass::tellBuddiesOfUninstall(ActivityAndProgressCallback* progress) {
    if (!globalUser || !backupManager)
        return;
    // The buddies that back up here learn that nothing of theirs is held any more.
    for (const auto& [buddy, allowed] : globalUser->getBackupPermissions()) {
        if (!allowed)
            continue;
        try {
            backupManager->sendNoChunksHeldMessage(buddy, progress);
        } catch (NetworkException& e) {
            LOG_WARNING_EX("Couldn't tell buddy " + buddy.toString() + " that its files are gone", e);
        }
    }
    // The buddies that hold this user's backups are asked to delete them; without a connection
    // the rest would fail too.
    std::vector<BackupLocation*> locations;
    backupManager->getCollection().getBackupLocations(locations);
    try {
        for (BackupLocation* location : locations)
            if (location->getType() == BACKUP_LOCATION_BUDDY)
                backupManager->sendDeleteAllMyFilesMessage(location->getUniqueID(), progress);
    } catch (NetworkException& e) {
        LOG_WARNING_EX("Couldn't ask the buddies to delete this user's backups", e);
    }
}

void VelmoraClass::getStatusInformation(StatusInfo& info, bool quick) {
    if (backupManager)
        backupManager->getSimpleBackupStatus(&info.totalFilesBeingWatched, &info.totalFilesFullyBackedUp,
                                             &info.totalFilesMinimallyBackedUp);
    if (archiver) {
        info.diskSpaceBuddies = static_cast<int64_t>(archiver->getAmountOfMyDataStoredRemotely());
        info.spaceUsedByBuddies = static_cast<int64_t>(archiver->getAmountOfOthersDataStoredLocally());
    }
    if (quick) {
        info.totalBeingWatched = info.diskSpaceMyComputer = info.totalSpaceUsed = -1;
    } else {
        info.totalBeingWatched = WatchedFiles::getTotalOriginalSize();
        info.diskSpaceMyComputer =
            fileWatcher ? static_cast<int64_t>(fileWatcher->getTotalStoredDataSize()) : 0;
        info.totalSpaceUsed = info.spaceUsedByBuddies + info.diskSpaceMyComputer;
    }
    if (globalUser) {
        info.totalBackupAllowance = uint64_t(globalUser->getTotalBackupAllowance()) * 1024 * 1024;
        info.totalSharedSpace = uint64_t(globalUser->getTotalSharedSpace()) * 1024 * 1024;
    }
}

std::string VelmoraClass::getFolderInfo(const char* label, FilePath path) {
    try {
        std::string line = std::string(label) + "\tpath=" + path.toUTF8() + "\tFree Space=";
        try {
            // The folder's own volume: an override folder may lie on another disk.
            line += std::to_string(Platform::getFreeDiskSpace(path));
        } catch (Exception& e) {
            line += "[Failed: " + e.getMessage() + "]";
        }
        line += std::string("\tDoesFolderExist=") + (Platform::doesFolderExist(path) ? "true" : "false");
        line += std::string("\thasReadAccess=") + (Platform::canOpenFile(path) ? "true" : "false");
        return line + "\n";
    } catch (ExceptionWithLine& e) {
        LOG_WARNING_EX("Failed to lookup details for " + path.toUTF8() + ": " + e.getMessage(), e);
    } catch (std::exception& e) {
        LOG_WARNING("Failed to lookup details for " + path.toUTF8() + ": " + e.what());
    }
    return "Failed!";
}

namespace {

// Runs one group of the dump; a failure becomes a warning and the dump goes on.
template <class Group> void dumpGroup(const std::string& failure, Group group) {
    try {
        group();
    } catch (ExceptionWithLine& e) {
        LOG_WARNING_EX(failure + ": " + e.getMessage(), e);
    } catch (std::exception& e) {
        LOG_WARNING(failure + ": " + e.what());
    }
}

} // namespace

std::string VelmoraClass::getSystemStatusInfo() {
    std::string dump = "BEGIN_SystemStatusDump\n";
    dumpGroup("Failed to get file dir info", [&] {
        dump += getFolderInfo("ROOT_DIR", ROOT_DIR);
        const FilePath overrideFolder = globalUser ? globalUser->getBackupFileOverrideLoc() : FilePath();
        if (!overrideFolder.empty())
            dump += getFolderInfo("OverrideDir", overrideFolder);
        else
            dump += "OverrideDir=";
    });
    dumpGroup("Failed to get DB usage info", [&] {
        if (database)
            dump += database->getUsageInfo();
    });
    dumpGroup("Failed to get memory info", [&] {
        dump += "Memory Info: ";
        if (backupManager)
            dump += backupManager->getChooser().getMemoryInfo() + "\n";
        if (fileWatcher) {
            if (Snapshotter* snapshotter = fileWatcher->getOwnSnapshotter())
                dump += snapshotter->getMemoryInfo() + "\n";
            if (AutoDeleteCache* cache = fileWatcher->getAutoDeleteCache())
                dump += cache->getMemoryInfo() + "\n";
        }
    });
    dumpGroup("Failed to dump user info", [&] {
        dump += "\nUser XML:\n";
        if (!globalUser) {
            dump += "(no user record is loaded)";
            return;
        }
        std::ostringstream text;
        {
            xmlw::XmlStream x(text);
            globalUser->_serialise(x, false);
        }
        dump += text.str();
    });
    dumpGroup("Failed to dump data info", [&] {
        dump += "\nData XML:\n";
        std::ostringstream text;
        {
            xmlw::XmlStream x(text);
            serialise(x);
        }
        dump += text.str();
    });
    return dump + "END_SystemStatusDump";
}

} // namespace Velmora
