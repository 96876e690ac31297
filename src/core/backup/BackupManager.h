#pragma once
// BackupManager: the one object that drives backing up. It owns the user's backup locations and
// their chunk queues, schedules every recurring backup, status and upkeep work on the work manager
// (one backup work per backup slot), makes the backup passes to each location, keeps every watched
// file's cached backup level, and is what the front end calls to pause backups, to make work run
// now and to read the overall status. Its persisted state is the location collection, written as
// its element of Data.xml.
//
// Backup slots. A slot is a work group "BU_" + kind letter + "_" + ordinal: W serves Internet
// buddies, L buddies on the local network, D disks, A every location. The counts come from the
// MULTI_THREADED_BACKUPS_* settings (BU_A_1 alone when MULTI_THREADED_BACKUPS is false). A location
// is served by one slot at a time: a slot's run claims it in the busy set first.
//
// Levels. A chunk's copies are full copies (locations that hold it, not in full-sync mode, not an
// export drive) and other copies (the rest that hold it). Level 3: more full copies than the ideal
// score; 2: all copies reach the ideal score; 1: they reach the minimum score; else 0. A version
// takes the lowest level of its chunks (3 counts as 2; no chunks: 0), a watched file the lowest of
// its versions (no versions: 0).
//
// Mail. The user's message store is at once inbox and outbox: buddy mail that could not go out,
// queued central-server changes (destination "supernode"), messages for disk and cloud locations
// ("!" ids) and fetched messages waiting to be handled (the user's own id). The mail pass sends the
// queued changes, then the buddy mail, then fetches and handles this user's messages, oldest first.
//
// The router's port mapper and the buddy network's buddy making are given as narrow parts.
//
// Locks: the busy set, the file-system sync set, the transfer records and the collection's
// temporary-ignore record are guarded by globalMutex; the work handles are read and their timers
// changed under workMutex; the user's pause has a mutex of its own.

#include "archive/BackupStatusRefresh.h"
#include "archive/RunBackupStatusRefresh.h"
#include "archive/UIMessages.h"
#include "archive/VersionBackupQueue.h"
#include "backup/BackupProgressCounters.h"
#include "database/OfflineMessage.h"
#include "locations/BackupLocationCollection.h"
#include "locations/ChunkBackupLevels.h"
#include "locations/FullSyncModeRequests.h"
#include "locations/LocationBackupChunksChooser.h"
#include "locations/LocationCollectionRequests.h"
#include "locations/TemporarilyIgnoreLocation.h"
#include "platform/Constants.h"
#include "platform/Mutex.h"
#include "runtime/Serialisable.h"
#include "runtime/WorkManager.h"
#include "streams/Vectors.h"
#include "supernode/AccountRequests.h"
#include "supernode/BackupManagerRequests.h"
#include "watch/BackupWorkPause.h"
#include "watch/VersionBackupLevel.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace Velmora {

class AutoDeleteCache;
class BackupScores;
class BandwidthMeasure;
class DataFileSaving;
class FileArchiver;
class FileWatcher;
class LargeDBCache;
class MiscSettings;
class NewBackupBuddy;
struct OtherBackupLocation;
struct SuperNodeBuddyDetails;
class OfflineMessageCollectionBase;
class PortMapper;
class Snapshotter;
class SuperNode;
class User;
class UserInterface;
class Version;
class WatchedFile;

// The names of the backup slots, in slot order; null before the backup manager is made and after
// it is destroyed.
extern std::vector<std::string>* BACKUP_WORK_GROUPS;
// The backup manager of the program, set by whoever makes it.
class BackupManager;
extern BackupManager* backupManager;

// The numbers of the messages between users and of the queued central-server changes.
enum OfflineMessageType : int32_t {
    OM_LIST_MY_CHUNKS_REQUEST = 15,
    OM_DELETE_FILES = 17,
    OM_DELETE_ALL_FILES = 18,
    OM_DELETE_CHUNKS = 19,
    OM_SN_REMOVE_BUDDY = 22,
    OM_SN_SET_BUDDY_PERMISSION = 25,
    OM_SN_REMOVE_OTHER_LOCATION = 26,
    OM_CHAT_TEXT = 36,
    OM_BUDDY_MAY_BE_DEAD = 37,
    OM_LIST_MY_CHUNKS_RESPONSE = 38,
    OM_PENDING_INVITE_COMPLETE = 48,
};

// Takes one of the user's other backup locations off the central server's list.
class ISuperNodeRemoveBL {
public:
    virtual ~ISuperNodeRemoveBL() = default;
    virtual void removeBL(UniqueID location) = 0;
};

enum BackupSlotKind : int32_t {
    SLOT_KIND_INTERNET = 0, // "W"
    SLOT_KIND_LOCAL = 1,    // "L"
    SLOT_KIND_DISK = 2,     // "D"
    SLOT_KIND_ANY = 3,      // "A"
};

class BackupManager : public Serialisable,
                      public IGetVersionBackupLevel,
                      public ChunkBackupLevels,
                      public LocationCollectionRequests,
                      public BackupWorkPause,
                      public LocationRunDeletion,
                      public BackupStatusRefresh,
                      public RunBackupStatusRefresh,
                      public VersionBackupQueue,
                      public BackupManagerRequests,
                      public FullSyncModeRequests,
                      public SimpleBackupStatus,
                      public AccountRequests,
                      public ISuperNodeRemoveBL {
public:
    // The parts of the program the manager works with; each must outlive it. A null part is left
    // out: what would use it is skipped (and logged where the user would miss it).
    struct Services {
        WorkManager* workManager = nullptr;
        FileWatcher* fileWatcher = nullptr;
        Snapshotter* snapshotter = nullptr;
        FileArchiver* archive = nullptr;
        // Told of every batch of stored chunks, so that local copies can go.
        AutoDeleteCache* autoDeleteCache = nullptr;
        UserInterface* userInterface = nullptr;
        // The user's ideal and minimum backup scores; null: the compiled defaults.
        BackupScores* scores = nullptr;
        DataFileSaving* saver = nullptr;
        MiscSettings* miscSettings = nullptr;
        // The upload meters for local-network and disk transfers and for Internet transfers.
        BandwidthMeasure* localUploadMeter = nullptr;
        BandwidthMeasure* internetUploadMeter = nullptr;
        bool guestMode = false;
        // The central server's client; its user record holds the message store. Null: no server
        // (mail passes and server changes do nothing).
        SuperNode* superNode = nullptr;
        // Makes a buddy from the central server's record of a user (the buddy network's); null:
        // a completed invitation cannot add its buddy and says so.
        std::function<std::unique_ptr<NewBackupBuddy>(const SuperNodeBuddyDetails&)> newBuddyFromDetails;
        // Takes the server's details over into a known buddy (the buddy network's); false when
        // they could not be merged. Null: known buddies keep their details.
        std::function<bool(BackupLocation*, const SuperNodeBuddyDetails&)> updateKnownBuddy;
        // The proxy connections this installation's backup server hosts now (the buddy network's).
        // Null: none.
        std::function<int32_t()> hostedProxyConnections;
        // The router's port mapper (the buddy network's); null: no mapping is made.
        PortMapper* portMapper = nullptr;
        // The user record whose UPnP switch and ports the mapping follows when there is no central
        // server's client to take it from.
        User* mappedUser = nullptr;
        // Passed to the location collection.
        BuddyAccount* buddyAccount = nullptr;
        BackupBuddyBuilder* buddies = nullptr;
        CloudLocationBuilder* cloud = nullptr;
        std::function<std::unique_ptr<BackupLocation>()> buildFileSystemLocation;
    };

    // One backup slot's claim of a location; destroying it releases the location.
    class LocationClaim {
    public:
        LocationClaim(BackupManager* manager, BackupLocation* location)
            : manager(manager), location(location) {}
        ~LocationClaim();
        LocationClaim(const LocationClaim&) = delete;
        LocationClaim& operator=(const LocationClaim&) = delete;

    private:
        BackupManager* manager;
        BackupLocation* location;
    };

    static constexpr const char* REFRESH_BSC_ON_STARTUP_KEY = "backupManager.setRefreshBSCOnStartupFlag";

    // Works out the slots from the settings (and changes the four counts when
    // MULTI_THREADED_BACKUPS is false), builds the collection and the queues, and installs itself
    // as the backup manager the other parts of the core ask. No work is scheduled yet.
    explicit BackupManager(Services services);
    // Uninstalls itself. The works stay the work manager's: destroy them first.
    ~BackupManager() override;
    BackupManager(const BackupManager&) = delete;
    BackupManager& operator=(const BackupManager&) = delete;

    // The collection's element, nothing else.
    void serialise(xmlw::XmlStream& x) const override;
    bool deSerialise(XmlReader* reader) override;

    // ----- lifecycle -----
    void startRecurringServices();
    void doStartupChecks(ActivityAndProgressCallback* progress);
    // The user's pause of backups, downloads and snapshots: returns once their running work has
    // ended. A second pause while one is held does nothing; resume without a pause does nothing.
    void pauseBackups();
    void resumeBackups();
    bool isPaused();

    // ----- run-now operations (nothing before startRecurringServices) -----
    void scheduleCheckAllLocalBackups() override;
    void scheduleRefreshBackupStatusCache();
    void scheduleRefreshMyDataStoredCount() override;
    void scheduleUPnPRegistration();
    void scheduleSendReceiveMail() override;
    void scheduleSerialise() override;
    void scheduleCleanChunks();
    void scheduleCleanBackupsHistory() override;
    void scheduleHandshake() override;
    // Forgets every temporarily ignored location and makes every backup slot due now.
    void scheduleBackupsNow() override;
    void scheduleSyncOtherBackupLocations() override;
    void scheduleUpdatePermissions() override;
    void scheduleUpdateBuddyDetailsAndPing(const std::vector<UniqueID>& buddies,
                                           const std::vector<bool>& stateChangeType) override;
    void makeProxyConnectStatusReportDue() override;
    bool consumeRefreshBSCOnStartupFlag();
    void setRefreshBSCOnStartupFlag();
    // The user changed the ideal score: the status rescan is made due, the chunk clean-up too when
    // the score fell, and the temporary ignores are forgotten.
    void backupScoreChanged(bool decreased) override;

    // ----- the backup pass -----
    uint32_t backupChunksToLocation(BackupLocation* location, ChunkTransferProgress* progress,
                                    bool refreshStatus, std::vector<Chunk>* storedOut);
    // Batch after batch to a location that stages them (a disk), up to a bound, as the pass above
    // does one; the chunks stored.
    uint32_t backupBatchesToLocation(BackupLocation* location, ChunkTransferProgress* progress);
    // The pass's skips: guest mode, the location unavailable, ignored, or without free space.
    bool mayBackUpTo(BackupLocation* location);
    // The next batch; an empty one has the location ignored for a while. versionFiles, when
    // given, gets the local version file of each chunk that the queue's tests read.
    std::vector<Chunk> chooseBatch(BackupLocation* location, std::vector<FilePath>* versionFiles = nullptr);
    // The same beside batches in flight to the location: none of their files' chunks are taken,
    // and before a batch comes out empty for that the batches in flight are drained.
    std::vector<Chunk> chooseBatch(BackupLocation* location, const std::function<std::set<Chunk>()>& inFlight,
                                   const std::function<void()>& drain, std::vector<FilePath>* versionFiles);
    void locationOutOfAllowance(BackupLocation* location);
    void locationOutOfSpace(BackupLocation* location);
    // After a batch is stored: the levels of its files (when refreshStatus) and the auto-delete
    // cache.
    void batchStored(const std::vector<Chunk>& stored, bool refreshStatus);
    PerBuddyChunkTransferProgress* getLocationTransferProgress(BackupLocation* location,
                                                               uint32_t chunksInBatch);
    void finishFileSystemSync(BackupLocation* location);
    bool backupChunksForExport(BackupLocation* location, std::vector<Chunk>* storedOut,
                               bool skipStatusRefresh);
    // A temporary location (an export drive) taken out of the collection before it is destroyed:
    // its queue, transfer record, sync mark and temporary ignore go, so that nothing keeps its
    // address.
    void forgetTemporaryLocation(BackupLocation* location);

    // ----- slot runs and queue feeding -----
    bool doLocationInteractions(int32_t kind);
    bool _doLocationWork(BackupLocation* location, ChunkTransferProgress* progress);
    void refreshLocationCacheAndFileList(BackupLocation* location);
    std::unique_ptr<LocationClaim> claimLocation(BackupLocation* location);
    void releaseLocation(BackupLocation* location);
    void queueNewVersionForBackup(const WatchedFile& file, const Version& version) override;
    void queueNewVersionsForBackup(const std::vector<std::pair<WatchedFile, Version>>& versions) override;
    void queueChunksForBackup(const WatchedFile& file) override;

    // ----- levels and copy counts -----
    void countChunkCopies(const Chunk& chunk, uint32_t& other, uint32_t& full, BackupLocation* excluded);
    BackedUpLevel getChunkBackupLevel(const Chunk& chunk, BackupLocation* excluded) override;
    uint32_t getBackupCopiesNeeded(const Chunk& chunk, BackupLocation* excluded) override;
    BackedUpLevel getVersionBackupLevel(const WatchedFile& file, const Version& version) override;
    BackedUpLevel getWatchedFileBackupLevel(const WatchedFile& file);
    uint32_t countAllChunkCopies(const Chunk& chunk);
    uint32_t getMinimumCopiesOfVersion(const WatchedFile& file, uint32_t versionIndex);
    uint32_t getMinimumCopiesOfFile(const WatchedFile& file);
    template <class Key>
    void getMinimumCopiesOfFiles(const std::map<Key, WatchedFile>& in, std::map<Key, uint32_t>& out) {
        for (const auto& [key, file] : in)
            out[key] = getMinimumCopiesOfFile(file);
    }

    // ----- the status cache -----
    // Rewrites the cached level of each file, 200 files to a transaction. An interruption makes
    // the full rescan due at once, and at the next start too, and goes on to the caller.
    void updateWatchedFileBackupStatus(const std::vector<WatchedFile>& files, ProgressCallback* progress,
                                       bool noInterrupt);
    void _refreshBackupStatusForRuns(const std::set<WatchedFileRun>& runs, ProgressCallback* progress,
                                     bool noInterrupt);
    void _refreshBackupStatusForRunList(const std::vector<Chunk>& chunks, ProgressCallback* progress,
                                        bool noInterrupt);
    void refreshBackupStatusForRuns(const std::set<WatchedFileRun>& runs,
                                    ProgressCallback* progress) override;
    void refreshBackupStatusForRunList(const std::vector<Chunk>& chunks) override;
    // The full rescan due now and at the next start (a restore leaves out a file whose cached
    // level says no location holds it).
    void rescanAfterInterruptedRefresh() override;
    void refreshBackupStatusCache() override;
    void requestCacheRefreshOfAllLocations() override { refreshCachesAtStartup.store(true); }

    // ----- status queries and small services -----
    void getSimpleBackupStatus(uint32_t* total, uint32_t* fullyBackedUp, uint32_t* atLeastMinimal) override;
    void getBackupLocationsForVersion(const WatchedFile& file, uint32_t versionIndex,
                                      std::map<std::string, uint32_t>& out);
    void httpProxySettingsChanged() override;
    void sendLogDataToSuperNode() {}
    // Deletes old log files (never the current one); a file that cannot be deleted is skipped.
    void dealWithLogFiles();

    // ----- the router's port mapping -----
    // Maps the user's ports when the user wants UPnP, else removes earlier mappings; a mapping
    // failure is only logged, the status tells it.
    void refreshUPnPPortMapping();
    void eraseUPnPPortMapping();
    // True when every port was mapped; known false before any attempt.
    bool getUPnPStatus(bool* known, std::string* message);

    // ----- removable drives -----
    static constexpr const wchar_t* IGNORED_BACKUP_DRIVES_KEY = L"dotNetUI_ignoredUSBDrives";
    static constexpr const wchar_t* IGNORED_IMPORT_DRIVES_KEY = L"dotNetUI_ignoredUSBDrivesImports";
    // What to offer for a drive that arrived: backing up to it (no location of this user there
    // that the collection knows) and importing from it (other users' locations there).
    void removableStorageAdded(FilePath drive, bool* offerBackup, bool* offerImport);
    void removableStorageRemoved();
    // False while a program folder or a disk location that a backup slot is using lies below it.
    bool canDetachRemovableStorage(const FilePath& drive);
    void removableStorageDontAskAgainAboutBackingUp(FilePath drive);
    void removableStorageDontAskAgainAboutImporting(FilePath drive);
    void pingFileSystemLocations();
    bool isDriveOnIgnoreList(const std::wstring& key, FilePath drive);
    void addDriveToIgnoreList(const std::wstring& key, FilePath drive);
    bool driveHoldsMyLocation(FilePath drive);

    // ----- clean-ups -----
    void cleanBackupsChunks();
    // Removes one surplus full copy of each chunk above the ideal score, from the first location
    // in collection order whose copy counts as full.
    void _cleanBackupsChunks();
    void _cleanBackupsHistory();
    void cleanBackupsHistory(uint32_t days, ActivityAndProgressCallback* progress);
    void refreshDeletionTime();
    void deleteWatchedFiles(const std::string& reason, std::vector<WatchedFile> files,
                            ActivityAndProgressCallback* progress);
    // Not full-sync, not an export drive: a copy the levels count as full.
    static bool countsAsFullCopy(BackupLocation* location);

    // ----- what the rest of the core asks -----
    std::unique_ptr<BackupPauseScope> pauseBackups(ActivityAndProgressCallback* progress,
                                                   ActivityType activity, const std::string& item) override;
    // Deletions pause the backup, download and snapshot groups and run one at a time. A location
    // out of reach is told by an offline message; its records go at once either way.
    class PauseBackupsScope {
    public:
        PauseBackupsScope(BackupManager* manager, ActivityAndProgressCallback* progress, ActivityType type,
                          const std::string& item);
        PauseBackupsScope(const PauseBackupsScope&) = delete;
        PauseBackupsScope& operator=(const PauseBackupsScope&) = delete;

    private:
        // Destroyed in reverse: the groups resume first, then the lock goes.
        FunctionMutexLock lock;
        std::unique_ptr<PauseAndResumeWork> pause;
    };
    void deleteFilesFromLocation(BackupLocation* location, const std::vector<WatchedFileRun>& runs,
                                 ActivityAndProgressCallback* progress);
    void deleteChunksFromLocation(BackupLocation* location, const std::vector<Chunk>& chunks,
                                  ActivityAndProgressCallback* progress, bool recountMyData);
    void deleteWatchedFileRunsFromLocations(const std::vector<WatchedFileRun>& runs,
                                            ActivityAndProgressCallback* progress) override;
    void deleteAllBackupsFromLocation(BackupLocation* location,
                                      ActivityAndProgressCallback* progress) override;
    void removeBackupLocationFromSuperNode(bool buddy, const UniqueID& id) override;
    void fullSyncModeChanged(BackupLocation* location) override;
    void refreshAllLocationCaches();

    // ----- messages between users -----
    static OfflineMessage makeListMyChunksRequest();
    static OfflineMessage makeDeleteFilesMessage(const std::vector<WatchedFileRun>& runs);
    static OfflineMessage makeDeleteAllFilesMessage();
    static OfflineMessage makeDeleteChunksMessage(const std::vector<Chunk>& chunks);
    static OfflineMessage makeNoChunksHeldMessage();
    static OfflineMessage makeListMyChunksResponse(Iterator<Chunk>& chunks);
    // Addressed, stamped with the own id and now, then sent at once (a network failure puts it in
    // the outbox) or, when sendNow is false, put in the outbox. To oneself: "Assertion failed.".
    void sendOfflineMessage(const UniqueID& destination, bool sendNow, OfflineMessage* message,
                            ActivityAndProgressCallback* progress);
    // Sent at once to a buddy; a disk or cloud location takes it from the outbox itself.
    void sendOfflineMessageToLocation(BackupLocation* location, OfflineMessage* message,
                                      ActivityAndProgressCallback* progress);
    void sendChunkListToBuddy(UniqueID buddy, ActivityAndProgressCallback* progress);
    void sendNoChunksHeldMessage(const UniqueID& buddy, ActivityAndProgressCallback* progress) override;
    void sendDeleteAllMyFilesMessage(UniqueID buddy, ActivityAndProgressCallback* progress);
    // The mail pass: false when the central server could not be reached.
    bool sendAndReceiveMail(ActivityAndProgressCallback* progress);
    void receiveOfflineMessages();
    void handleOfflineMessages();

    // ----- the handshake, buddy lists and reports -----
    // False when the server could not be reached at log-on or while syncing buddies.
    bool handshakeWithSuperNode(ActivityAndProgressCallback* progress);
    void syncBuddiesWithSuperNode();
    void mergeBuddiesFromSuperNode(const std::vector<SuperNodeBuddyDetails>& details);
    void refreshBuddyDetails(const std::vector<UniqueID>& buddies);
    // The push's step: the flagged buddies' details fetched, every named buddy pinged.
    // "Expected sizes to match" when the lists differ in length, before anything.
    void updateBuddyDetailsAndPing(const std::vector<UniqueID>& buddies, const std::vector<bool>& changed);
    bool rdhpRegisterAddress();
    bool refreshProxyConnectStatus();
    // The proxy slots this installation still offers: none when hosting is off or the month's
    // volume is used up, else PROXY_HOST_SLOTS less the hosted connections (never below 0).
    static uint32_t getFreeProxyHostSlots(User& user, int32_t hosted);

    // ----- permissions and the user's answers about buddies -----
    // Replaces the user's permissions and buddy keys with the server's and asks the user about
    // each pending request; false, the record unchanged, when the server cannot be reached.
    bool syncPermissionsWithSuperNode();
    void checkForNotEnoughBuddiesError();
    BuddyBooleanCallBack* getUserChosePermissionsCallback() { return &userChosePermissions; }
    BuddyBooleanCallBack* getBuddyDeadCallback() { return &buddyDead; }
    BuddyBooleanCallBack* getBuddyEmailInviteCompleteCallback() { return &inviteComplete; }

    // ----- the user's other backup locations on the central server -----
    // The server's side of the run.
    class ISyncOtherBackupLocations {
    public:
        virtual ~ISyncOtherBackupLocations() = default;
        virtual void setOtherBackupLocations(const std::vector<OtherBackupLocation>& locations) = 0;
        virtual void getOtherBackupLocations(std::vector<OtherBackupLocation>& out) = 0;
        // The password of the account's cloud storage; empty when the server gives none.
        virtual std::string getWebStorePassword() { return {}; }
    };
    // False when the server could not be reached.
    bool syncOtherBackupLocations();
    // Adds the disk locations that only the server knows, and the cloud location that the server
    // names for the account (with the account's cloud password when the user record has none
    // yet), then sends the local disk locations, those just added included, with the removed one
    // left out.
    void _syncOtherBackupLocations(ISyncOtherBackupLocations* server, const UniqueID* removed);
    std::unique_ptr<BackupLocation> locationFromSuperNodeRecord(const OtherBackupLocation& record);
    static std::string locationToXml(BackupLocation* location);

    // ----- the outbox of central-server changes -----
    std::string setBuddyPermissionOnSuperNode(const UniqueID& buddy) override;
    void queueSuperNodeOperation(OfflineMessageType type, const UniqueID& id);
    void dispatchPendingSuperNodeMail() override;
    void dispatchPendingSuperNodeMail(SuperNode* server, ISuperNodeRemoveBL* remover);
    void dispatchBuddyMail();
    std::string _setBuddyPermissionOnSuperNode(SuperNode* server, const UniqueID& buddy, bool fromOutbox);
    void _removeBackupLocationFromSuperNode(SuperNode* server, ISuperNodeRemoveBL* remover, bool buddy,
                                            const UniqueID& location, bool fromOutbox);
    // Sends the user's other backup locations with that one left out.
    void removeBL(UniqueID location) override;

    // ----- parts and state -----
    BackupLocationCollection& getCollection() { return *collection; }
    LocationBackupChunksChooser& getChooser() { return *chooser; }
    BackupChunkTransferProgressImpl& getOverallProgress() { return *overallProgress; }
    const std::vector<int32_t>& getSlotKinds() const { return slotKinds; }
    // The backup works, one per slot, in slot order (empty before startRecurringServices).
    std::vector<Work*> getBackupWorks();
    // The recurring works by their table name ("RefreshBackupStatusCache", "CheckAllLocalBackups"
    // ...); null before startRecurringServices.
    Work* getRecurringWork(const std::string& name);
    bool getRefreshCachesAtStartup() const { return refreshCachesAtStartup.load(); }
    bool isInFileSystemSync(BackupLocation* location);
    const FilePath& getUPnPRuleFile() const { return upnpRuleFile; }
    uint32_t getIdealBackupScore() const;
    uint32_t getMinimumBackupScore() const;
    const Services& getServices() const { return services; }

    // The connectivity watch's step, on the given state: true when the handshake, the pings and
    // the port mapping were made due.
    struct ConnectivityState {
        bool connected = true;
        std::vector<std::string> addresses;
    };
    bool checkConnectivity(ConnectivityState& state, bool alive, const std::vector<std::string>& addresses);

private:
    // With the backups paused: deletes at the location, or sends it the delete message when it
    // cannot be reached; removes the location's records of what went in one transaction; then
    // runs `then`.
    void deleteFromLocation(BackupLocation* location, ActivityAndProgressCallback* progress, const char* what,
                            const std::function<void()>& deleteThere,
                            const std::function<OfflineMessage()>& message,
                            const std::function<void()>& removeRecords, const std::function<void()>& then);

    // The user's answers to the three questions about buddies.
    class UserChosePermissionsCallback : public BuddyBooleanCallBack {
    public:
        explicit UserChosePermissionsCallback(BackupManager* manager) : manager(manager) {}
        void answer(const UniqueID& buddy, bool allow, ActivityAndProgressCallback* progress) override;

    private:
        BackupManager* manager;
    };
    class BuddyDeadCallback : public BuddyBooleanCallBack {
    public:
        explicit BuddyDeadCallback(BackupManager* manager) : manager(manager) {}
        void answer(const UniqueID& buddy, bool giveUp, ActivityAndProgressCallback* progress) override;

    private:
        BackupManager* manager;
    };
    class BuddyEmailInviteCompleteCallback : public BuddyBooleanCallBack {
    public:
        explicit BuddyEmailInviteCompleteCallback(BackupManager* manager) : manager(manager) {}
        void answer(const UniqueID& buddy, bool add, ActivityAndProgressCallback* progress) override;

    private:
        BackupManager* manager;
    };

    class BackupManagerWork;
    class NamedRecurringWork;
    class BackupsWork;
    class NetworkConnectivityWork;

    void expireWork(const std::string& name);
    void addRecurring(const std::string& key, Work* work, const std::string& name, const WorkGroups& groups,
                      int64_t periodMs, bool waitFirst);
    WorkGroups allBackupGroups() const;
    void schedulePingsOfAllLocations();
    User* getUser() const;
    // The user record's message store, else the one installed for the process; null when none.
    OfflineMessageCollectionBase* getOutbox() const;
    void handleOfflineMessage(const OfflineMessage& message);

    Services services;
    std::unique_ptr<BackupLocationCollection> collection;
    std::unique_ptr<LocationBackupChunksChooser> chooser;
    Mutex pauseMutex;
    std::unique_ptr<PauseAndResumeWork> pause;
    std::atomic<bool> refreshCachesAtStartup{false};
    // A run of the other backup locations' synchronisation is added and has not started yet.
    std::atomic<bool> syncOtherLocationsWaiting{false};
    std::set<BackupLocation*> fileSystemSync;
    std::map<BackupLocation*, std::unique_ptr<PerBuddyChunkTransferProgress>> transferProgress;
    std::unique_ptr<BackupChunkTransferProgressImpl> overallProgress;
    std::set<BackupLocation*> busy;
    FilePath upnpRuleFile;
    std::map<std::string, Work*> recurringWorks; // under workMutex
    std::vector<Work*> backupWorks;              // under workMutex
    std::vector<std::string> slotGroups;
    std::vector<int32_t> slotKinds;
    Mutex deletionMutex;
    UserChosePermissionsCallback userChosePermissions{this};
    BuddyDeadCallback buddyDead{this};
    BuddyEmailInviteCompleteCallback inviteComplete{this};
    // Sizes the main database's connections while long scans hold a LargeDBCacheScope.
    std::unique_ptr<LargeDBCache> databaseCache;
};

} // namespace Velmora
