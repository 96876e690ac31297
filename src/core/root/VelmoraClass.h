#pragma once
// VelmoraClass: the root object of the core. The constructor lays out the data folder, builds the
// settings, opens the log and makes the objects that must exist first; loadUser opens the database
// and loads or sets up the user record; velmoraInit brings every other long-lived object up in a
// fixed order and starts the background activity; shutdown stops it within its budget and saves
// User.xml and Data.xml; the destructor frees what the start-up made.
//
// The program's own folders (the temporary, received-files, own-files, quarantine and
// decompression folders) carry a marker file made when velmoraInit creates them: clearing and
// uninstalling empty only marked folders, since an override location may hold folders of the
// same names that belong to the user.
//
// After a shutdown had to kill threads, nothing the killed threads might still use is released:
// the destructor frees nothing and the caller ends the process (endProcess).

#include "platform/Constants.h"
#include "platform/FilePath.h"
#include "platform/TimeStamp.h"
#include "platform/UserActivity.h"
#include "runtime/Serialisable.h"
#include "streams/SafeXmlFile.h"
#include "supernode/BandwidthMeasure.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Velmora {

class ActivityAndProgressCallback;
class AutoDeleteCacheMaker;
class BackupBuddyBuilder;
class BackupManager;
class BackupScores;
class BuddyServerAccount;
class CloudLocationBuilder;
class ConsistencyChecker;
class ArchiverReceivedDataAccount;
class FileArchiver;
class FileWatcher;
class MiscSettings;
class PeerBrokering;
class LikelyBuddies;
class LocalService;
class PingThread;
class RemovableDriveEvents;
class ProxyConnectRelay;
class ProxyConnectStatusReports;
class ProxyConnectsHoldingPen;
class ProxyHostAccount;
class PushConnections;
class RDHPBackupServer;
class RDHPClient;
class RDHPPunchRequester;
class RDHPRegistrationPackets;
class RDHPSocketFactory;
class ReverseConnectionHoldingPen;
class ServerPorts;
class StatusInfo;
class SuperNode;
class TCPRemoteBackupServer;
class ThreadPool;
class UPnP;
class User;
class UserInterface;
class WorkManager;
namespace Databases {
class Database;
class OfflineMessageCollectionDB;
} // namespace Databases

using FileChangedCallBack = void (*)(const FilePath&);

class VelmoraClass;
// The root object of the process; set by whoever made it, right after the constructor.
extern VelmoraClass* velmoraClass;
extern User* globalUser;
extern SuperNode* superNode;
extern TCPRemoteBackupServer* tcpRemoteBackupServer;
extern BandwidthMeasure* downloadMeasure;
extern BandwidthMeasure* uploadMeasure;
extern BandwidthMeasure* localDownloadMeasure;
extern BandwidthMeasure* localUploadMeasure;

class VelmoraClass : public Serialisable, public UserActivityListener {
public:
    struct InitArgs {
        int32_t cleanMode = 0; // 0 none, 1 basic, 2 full, 3 full with every chunk verified
        bool guestMode = false;
        bool uninstall = false;
    };

    // An empty data folder means the process's current folder. Failures end the process.
    VelmoraClass(UserInterface* ui, const FilePath& dataFolder, const FilePath& programFolder, InitArgs args);
    ~VelmoraClass() override;
    VelmoraClass(const VelmoraClass&) = delete;
    VelmoraClass& operator=(const VelmoraClass&) = delete;

    // Data.xml.
    void serialise(xmlw::XmlStream& x) const override;
    bool deSerialise(XmlReader* reader) override;

    // True when a new user was set up by this call. Refused set-up: exit code 2; "-uninstall"
    // without a user: exit code 0.
    bool loadUser();
    // Once per process; a second call returns at once. Without a user: Exception
    // "User not set up - call loadUser() first".
    void velmoraInit(FileChangedCallBack callback, ActivityAndProgressCallback* progress);
    virtual void shutdown(bool causedByError, bool longWait);
    // Asks, stops the threads and (removeAll) removes the user's backups here and at the buddies;
    // ends the process with exit code 0. From a running program a declined uninstall goes through
    // the orderly shutdown first.
    [[noreturn]] void __uninstall(bool removeAll, ActivityAndProgressCallback* progress);

    bool isGuestMode() const { return initArgs.guestMode; }
    void onUserActivity() override;
    TimeStamp getLastUserActivityTime() const { return TimeStamp(lastUserActivityTicks.load()); }
    void clearTempFolder();

    bool loadData(FilePath path);
    bool loadUserFile(FilePath path);
    bool saveData(FilePath path);
    bool saveUser(FilePath path);

    // The main window's counts; quick leaves out the three sizes that need a database sum (-1).
    void getStatusInformation(StatusInfo& info, bool quick);
    // The status dump for support: the data folders, the database, the queues' memory and the
    // user record (without its secrets) and data file as XML. A failing part becomes a note.
    std::string getSystemStatusInfo();
    // One tab-separated line about the folder, its own volume's free space included.
    std::string getFolderInfo(const char* label, FilePath path);

    // True once a shutdown had to kill threads: the process must end without freeing anything.
    bool threadsWereKilled() const { return threadsKilled; }

    WorkManager* getWorkManager() const { return workManager.get(); }
    ThreadPool* getThreadPool() const { return threadPool.get(); }
    Databases::Database* getDatabase() const { return database.get(); }
    MiscSettings* getMiscSettings() const { return miscSettings.get(); }
    FileChangedCallBack getFileChangedCallBack() const { return fileChangedCallBack; }
    TimeStamp getStartTime() const { return startTime; }

private:
    class Requests;
    class Saver;

    // Creates the folder when missing and marks it as the program's own.
    static void createOwnFolder(const FilePath& folder);
    static bool isOwnFolder(const FilePath& folder);
    void installUser();
    void createSocketServers();
    // The pens' background tests are recurring works: taken out before all work is deleted.
    void stopPenTesting();
    void startThreads(ActivityAndProgressCallback* progress);
    // The uninstall's notices: to the central server (the user may have it tried again while
    // there is no connection), and to the buddies that back up here or hold this user's backups.
    void tellCentralServerOfUninstall();
    void tellBuddiesOfUninstall(ActivityAndProgressCallback* progress);
    ConsistencyChecker& consistencyChecker();

    TimeStamp startTime;
    FileChangedCallBack fileChangedCallBack = nullptr;
    std::unique_ptr<ThreadPool> threadPool;
    std::unique_ptr<WorkManager> workManager;
    std::unique_ptr<Databases::Database> database;
    std::unique_ptr<MiscSettings> miscSettings;
    std::unique_ptr<Databases::OfflineMessageCollectionDB> offlineMessages;
    std::unique_ptr<ConsistencyChecker> checker;
    // The archive as the account of buddies' data that the user record and the central-server
    // client read; installed while the archive exists.
    std::unique_ptr<ArchiverReceivedDataAccount> receivedData;
    // Makes the file watcher's own auto-delete cache; installed while it exists.
    std::unique_ptr<AutoDeleteCacheMaker> autoDeleteCacheMaker;
    std::unique_ptr<Requests> requests;
    std::unique_ptr<Saver> saver;
    std::unique_ptr<CloudLocationBuilder> cloudLocations;
    // The buddy network's views of the user record, the central server and the collection.
    std::unique_ptr<PeerBrokering> peerBrokering;
    std::unique_ptr<BackupBuddyBuilder> buddyLocations;
    std::unique_ptr<BuddyServerAccount> buddyServerAccount;
    std::unique_ptr<ServerPorts> serverPorts;
    std::unique_ptr<PingThread> pingThread;
    // The file manager's extension's local socket: started at start-up, stopped with the servers.
    std::unique_ptr<LocalService> localService;
    // The router's port mapper, which the backup manager uses: it outlives the manager.
    std::unique_ptr<UPnP> portMapper;
    // The user's numbers of copies, as the backup manager reads them: it outlives the manager.
    std::unique_ptr<BackupScores> backupScores;
    // Removable drives arriving and leaving, reported to the backup manager and the user.
    std::unique_ptr<RemovableDriveEvents> driveEvents;
    // Connections to buddies that cannot be reached directly: the holding pens, the relay this
    // program hosts, and the RDHP hosts with what the central-server client and its pushed
    // activities need of them.
    std::unique_ptr<ReverseConnectionHoldingPen> reversePen;
    std::unique_ptr<ProxyConnectsHoldingPen> proxyPen;
    std::unique_ptr<ProxyHostAccount> proxyHostAccount;
    std::unique_ptr<BandwidthMeasure> proxyHostMeter;
    std::unique_ptr<ProxyConnectStatusReports> proxyStatusReports;
    std::unique_ptr<ProxyConnectRelay> proxyRelay;
    std::unique_ptr<RDHPSocketFactory> rdhpSockets;
    std::unique_ptr<RDHPPunchRequester> rdhpPunch;
    std::unique_ptr<RDHPBackupServer> rdhpServer;
    // Where buddies are likely to connect from, shared by both servers and the punch handler.
    std::shared_ptr<LikelyBuddies> likelyBuddies;
    std::unique_ptr<RDHPClient> rdhpClient;
    std::unique_ptr<RDHPRegistrationPackets> rdhpRegistrations;
    std::unique_ptr<PushConnections> pushConnections;
    bool newUserCreated = false;
    // This start moved a taken default port of a new installation to a free one.
    bool portsChosenAtStart = false;
    std::atomic<int64_t> lastUserActivityTicks{0};
    XmlFileGate dataGate;
    XmlFileGate userGate;
    InitArgs initArgs;
    bool threadsKilled = false;
    bool shutDown = false;
    bool activityRegistered = false;
    BandwidthMeasure::MasterDownloadLimit downloadLimit;
    BandwidthMeasure::MasterUploadLimit uploadLimit;
};

} // namespace Velmora
