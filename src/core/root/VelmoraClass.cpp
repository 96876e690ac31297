/*
 * Builds, connects and tears down the program's root object and the global objects that other code
 * reaches through raw pointers. The constructor prepares the data folder, settings, meters, log
 * and file watcher, then registers its request handlers. loadUser comes later: it opens the
 * database, and loads the user or has a new one set up. The destructor takes everything apart in
 * an order set by who still uses whom, or leaves the objects alone when threads were killed.
 */
#include "root/VelmoraClass.h"

#include "archive/ArchiverReceivedDataAccount.h"
#include "archive/AutoDeleteCacheMaker.h"
#include "archive/ConsistencyChecker.h"
#include "archive/FileArchiver.h"
#include "backup/BackupManager.h"
#include "backup/LocalService.h"
#include "backup/MiscSettings.h"
#include "backup/RecoverFilesRequests.h"
#include "backup/RemovableDriveEvents.h"
#include "backup/UserInterface.h"
#include "cloud/NirvanixLocation.h"
#include "database/Database.h"
#include "database/DatabaseSettings.h"
#include "database/MainDatabase.h"
#include "database/OfflineMessageCollectionDB.h"
#include "database/SQLiteDatabase.h"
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
#include "platform/Exceptions.h"
#include "platform/FileOperations.h"
#include "platform/Lifecycle.h"
#include "platform/Logging.h"
#include "platform/Settings.h"
#include "platform/Utilities.h"
#include "root/VelmoraClassRequests.h"
#include "root/VelmoraClassShared.h"
#include "runtime/RootObjectRequests.h"
#include "runtime/SettingsLoader.h"
#include "runtime/ThreadPool.h"
#include "runtime/WorkManager.h"
#include "streams/UniqueString.h"
#include "streams/crypto/RNGPool.h"
#include "supernode/BackupScores.h"
#include "supernode/PushConnections.h"
#include "supernode/RDHPRegistrationPackets.h"
#include "supernode/SuperNode.h"
#include "supernode/User.h"
#include "watch/FileWatcher.h"
#include "watch/VersionArchiving.h"

#include <cstdlib>
#include <ctime>
#include <sys/stat.h>

namespace Velmora {

VelmoraClass* velmoraClass = nullptr;
// The root object's destructor deletes the objects behind this and the following pointers and sets
// them back to null, unless threads were killed.
User* globalUser = nullptr;
SuperNode* superNode = nullptr;
TCPRemoteBackupServer* tcpRemoteBackupServer = nullptr;
BandwidthMeasure* downloadMeasure = nullptr;
BandwidthMeasure* uploadMeasure = nullptr;
BandwidthMeasure* localDownloadMeasure = nullptr;
BandwidthMeasure* localUploadMeasure = nullptr;

void logStep(const std::string& text) {
    LOG_DEBUG(4, text);
}

namespace {

// Registered as a plain function, so it finds the root through the global at the moment of the
// call; without a root it does nothing.
void fatalShutdownOfRoot() {
    if (velmoraClass)
        velmoraClass->shutdown(true, false);
}

} // namespace

namespace {

// A single hit is enough. The backup copies count too, so a folder that lost its main user or data
// file is still recognised as an installation. The constructor asks before the log and the
// database are opened, so what this start creates cannot be mistaken for an earlier one.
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
    // Errors are handled inside the constructor and go to terminalErrorF. The startTime(0) above
    // avoids the default TimeStamp constructor, which would read the clock, and could throw,
    // outside this try block.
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
        // Without a given folder the current directory is used as it stands, and the first-run
        // flag is not created.
        if (dataFolder.empty()) {
            root = Platform::getCurrentWorkingDirectory();
        } else {
            root = Platform::normalisePath(dataFolder);
            if (!Platform::doesFolderExist(root)) {
                // The data folder holds the user's keys and backups: private to the user.
                Platform::createDirectoryRecursive(root);
                ::chmod(root.toUTF8().c_str(), 0700);
                // Only a folder made here gets mode 0700; the permissions of an existing one are
                // left as the user set them.
                newFolder = true;
            }
            // Relative paths used from here on resolve inside the data folder.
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
        // Local connections have meters of their own. They are given the same limits as the remote
        // ones, or null when the setting exempts local traffic from throttling.
        localDownloadMeasure =
            new BandwidthMeasure(DONT_THROTTLE_LOCAL_CONNECTIONS ? nullptr : &downloadLimit, nullptr);
        localUploadMeasure =
            new BandwidthMeasure(DONT_THROTTLE_LOCAL_CONNECTIONS ? nullptr : &uploadLimit, nullptr);

        // The log path comes from the settings, so they are built first, and the file must exist
        // before its mode can be narrowed to its owner.
        openLogFile();
        ::chmod(LOG_FILE.toUTF8().c_str(), 0600);
        logVersionLine();
        initialiseENetLibrary();

        // The watcher makes its own auto-delete cache through the archive's maker.
        autoDeleteCacheMaker = std::make_unique<AutoDeleteCacheMaker>();
        fileWatcher = new FileWatcher(FileWatcher::Services{});
        // The handlers receive a reference to this object, so they are made and registered last,
        // once the fields set above hold their values. The registrations get bare pointers;
        // ownership stays with the members, and the destructor withdraws them first.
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
    // Returning early is not enough, because the unique_ptr members are destroyed after the body.
    // release gives up ownership without deleting, so a new unique_ptr member whose object a
    // killed thread might use needs a line here as well. The raw pointers are simply not deleted.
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
    // Withdraws the global hooks first, so that code running during the teardown no longer reaches
    // the root through them.
    setRootObjectRequests(nullptr);
    setRecoverFilesRequests(nullptr);
    setFatalShutdownRoot(nullptr);
    setPushConnections(nullptr);
    setRDHPRegistrationPackets(nullptr);
    // The ping round and the download work are recurring work: taken out before all work is
    // deleted.
    if (pingThread)
        pingThread->stop();
    // Threads and recurring work are stopped before any of the objects below are deleted.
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
    // The supernode was built with a reference to the global user, so it goes while the user still
    // exists.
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
    // The sockets outlive the client by a few lines, so their pointer to it is cleared before it
    // is destroyed.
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
    // The global pointer is cleared before its object goes; the same pattern is used for the main
    // database below.
    setReceivedDataAccount(nullptr);
    receivedData.reset();
    // The archiver may be registered in these two roles. Each is cleared only if it still points
    // to this archiver, so a different object installed there keeps its place.
    if (getFullChunkListReceiver() == archiver)
        setFullChunkListReceiver(nullptr);
    if (getVersionArchiving() == archiver)
        setVersionArchiving(nullptr);
    delete archiver;
    archiver = nullptr;
    delete fileWatcher;
    fileWatcher = nullptr;
    Databases::setMainDatabase(nullptr);
    database.reset();
    // The user is null if loadUser did not run. The unique string source reads globalUser when
    // called, so it is removed before the user is deleted.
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
    // Pointers to the global pointers let the loop null each one as well as delete its meter.
    for (BandwidthMeasure** meter :
         {&localUploadMeasure, &uploadMeasure, &localDownloadMeasure, &downloadMeasure}) {
        delete *meter;
        *meter = nullptr;
    }
}

void VelmoraClass::onUserActivity() {
    // A single atomic store: it does not hold up the calling thread, and readers need no lock.
    lastUserActivityTicks.store(Platform::getCurrentTime().getTicks());
}

// The lambda captures nothing and reads globalUser at each call, so it must be replaced before
// that pointer becomes null, as the destructor does. loadUser calls this only with a user in
// place.
void VelmoraClass::installUser() {
    globalUser->install();
    // File and location names count on from the user's own counter.
    setUniqueStringSource([] { return globalUser->generateUniqueString(); });
}

// Returns false when an existing user was loaded and true when a new one was created. The steps
// build on one another: the database comes before the message collection, which is handed to the
// user, who in turn is handed to the supernode.
bool VelmoraClass::loadUser() {
    if (!Cryptography::rngPool)
        Cryptography::rngPool = Cryptography::constructRNGPool();
    const FilePath databaseFile = Databases::prepareLocalDatabaseFile(ROOT_DIR, BIN_DIR);
    ::chmod(databaseFile.toUTF8().c_str(), 0600);
    // The file's mode is narrowed to its owner before the database is opened.
    database = Databases::openLocalDatabase(databaseFile);
    Databases::setMainDatabase(database.get());
    offlineMessages = std::make_unique<Databases::OfflineMessageCollectionDB>(*database, "OFFLINE_MESSAGES");

    // This user is provisional: loadUserFile has to fill it, and if that fails it is deleted and
    // the pointer nulled, which sends control on to the creation of a new user.
    globalUser = new User(false, offlineMessages.get());
    if (!loadUserFile(USER_FILEPATH)) {
        // On a first start there was no user file to lose, so the interface is told of a corrupted
        // one only when the flag file is absent.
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
    // Checked before a new user is made, so an uninstall of something never set up does not start
    // the setup dialogue; the process ends with code 0.
    if (initArgs.uninstall) {
        LOG_WARNING("Was asked to uninstall but we haven't created the user yet - aborting");
        endProcessWithCode(0);
    }
    globalUser = new User(true, offlineMessages.get());
    installUser();
    superNode = new SuperNode(*globalUser);
    globalUser->setSuperNode(superNode);
    LOG_DEBUG(4, "User is new so asking user to set up");
    // A missing interface counts as a refusal, because nobody could carry out the setup. Both
    // cases end the process with code 2, before anything is saved.
    if (!userInterface || !userInterface->setupUserForFirstTime()) {
        LOG_DEBUG(2, "User refused to setup user object - exiting now");
        endProcessWithCode(2);
    }
    userGate.markedSafe = true;
    // Saving at once lets the next start load this user instead of setting up another. If the save
    // fails, an exception stops the start.
    if (!saveUser(USER_FILEPATH))
        THROW_EXCEPTION(Exception("Assertion failed."));
    return true;
}

} // namespace Velmora
