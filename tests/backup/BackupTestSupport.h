/*
 * Sets up the surroundings a backup manager test needs and the doubles it talks to. BackupWorld
 * puts its own keys, outbox and archive behind the program's global pointers for as long as it
 * lives, and hands out the services a manager is built with. MemoryLocation takes the place of a
 * backup target and can be told to store, refuse or throw, while RecordingUserInterface turns
 * handler calls into strings to compare. Values that a test may change while work runs on other
 * threads are mostly atomics, and collections are guarded by a mutex.
 */
#pragma once
// The backup manager's tests run on a database, archive folders and keys of their own: the real
// watched-file records, the real archive with the real xdelta3 and real disk locations in
// temporary folders. The user's scores and the saving of data files are small recording stand-ins.

#include "archive/ArchiveTestSupport.h"
#include "archive/FileArchiver.h"
#include "backup/BackupManager.h"
#include "backup/UserInterface.h"
#include "database/OfflineMessageCollectionDB.h"
#include "locations/FileSystemLocation.h"
#include "platform/Exceptions.h"
#include "platform/Settings.h"
#include "supernode/BackupScores.h"
#include "supernode/LocalUser.h"
#include "supernode/UserOfflineMessages.h"
#include "support/FixtureUserKeys.h"
#include "support/RandomBytes.h"
#include "support/StubLocation.h"
#include "support/WatchedFilesDatabase.h"
#include "watch/VersionArchiving.h"

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace Velmora::Testing {


// The scores are atomics, so a test can change them while other threads read them. By default the
// ideal is 2 and the minimum 1.
struct TestScores : BackupScores {
    uint32_t getIdealBackupScore() const override { return ideal.load(); }
    uint32_t getMinimumBackupScore() const override { return minimum.load(); }
    std::atomic<uint32_t> ideal{2};
    std::atomic<uint32_t> minimum{1};
};

// Holds back every work of the backup manager's groups, so that a test reads when each is due
// without any starting.
inline void pauseEveryGroup(WorkManager& manager) {
    // The pause covers just the groups named here, so a work group added to the manager has to be
    // added to this list too, or its work may start during a test.
    const WorkGroups groups{"SY", "HA", "SN", "DL", "BU_W_1", "BU_W_2", "BU_L_1", "BU_D_1", "BU_A_1"};
    manager.pauseAndWaitForAllWork(false, 0, &groups);
}

// Restores a setting's value when the test ends.
template <class T> class SettingScope {
public:
    // In the initializers and the body, setting is the parameter, which refers to the caller's
    // variable. The old value is copied into saved before the body overwrites it. The variable
    // must outlive this object, and nested scopes on one setting unwind correctly because they end
    // in reverse order.
    SettingScope(T& setting, T value) : setting(setting), saved(setting) { setting = value; }
    ~SettingScope() { setting = saved; }
    // A copy would write the saved value back a second time, possibly over a later change.
    SettingScope(const SettingScope&) = delete;
    SettingScope& operator=(const SettingScope&) = delete;

private:
    T& setting;
    T saved;
};

// The database, the archive folders, the user's keys and the archive, installed for the test.
class BackupWorld {
public:
    // The user "me" with the "owner" keys, unless a test is another installation.
    explicit BackupWorld(const std::string& id = "me", const std::string& keyPair = "owner")
        : keys(id, keyPair), outbox(db.database(), "OFFLINE_MESSAGES"), savedArchiver(archiver),
          savedArchiving(getVersionArchiving()) {
        // The previous archiver and version archiving were already read in the initializers,
        // before these calls replace them.
        setLocalUser(&keys);
        setUserOfflineMessages(&outbox);
        archiver = &archive;
        setVersionArchiving(&archive);
        // Reports 2^40 bytes free for whatever path is asked, so results do not depend on how full
        // the machine's disk is.
        archive.setFreeSpaceReader([](const FilePath&) { return uint64_t(1) << 40; });
    }
    // Runs before the members are destroyed, so the globals stop pointing at the archive, outbox
    // and keys while these still exist. The two archive pointers get their earlier values back;
    // the user and the outbox become null, whatever they were before. Worlds should therefore not
    // be nested.
    ~BackupWorld() {
        archiver = savedArchiver;
        setVersionArchiving(savedArchiving);
        setUserOfflineMessages(nullptr);
        setLocalUser(nullptr);
    }

    bool haveTool() const { return folders.haveTool(); }

    // A new disk location of the user in the folder.
    static std::unique_ptr<FileSystemLocation> newDisk(const FilePath& root, const std::string& name,
                                                       bool removable = false) {
        // The owner is fixed as "me", even in a world built with another id. The location is
        // connected before it is returned, so the caller can use it at once.
        std::unique_ptr<FileSystemLocation> location = FileSystemLocation::createNewInstance(
            BACKUP_LOCATION_FILE_SYSTEM, "me", root, name, removable, false);
        location->connect();
        return location;
    }

    // The pointers lead into this world, so it must outlive a manager built from them. The
    // remaining services keep their defaults, and the user interface is null unless one is passed.
    BackupManager::Services services(UserInterface* ui = nullptr) {
        BackupManager::Services s;
        s.archive = &archive;
        s.userInterface = ui;
        s.scores = &scores;
        return s;
    }

    // Members are built in this order and destroyed in reverse: the outbox opens on the database
    // and installedKeys refers to keys, so both must come after what they use.
    WatchedFilesDatabase db; // first: it sets the default settings
    FixtureUserKeys keys;
    InstalledUserKeys installedKeys{keys};
    ArchiveFolders folders;
    FileArchiver archive;
    TestScores scores;
    Databases::OfflineMessageCollectionDB outbox;

private:
    FileArchiver* savedArchiver;
    VersionArchiving* savedArchiving;
};

// A location that keeps its chunks in memory and behaves as the test chooses.
class MemoryLocation : public StubLocation {
public:
    // Picks what backupChunks does: keep the whole batch, accept nothing, or throw one of three
    // exceptions.
    enum Mode { STORE_ALL, STORE_NONE, THROW_ALLOWANCE, THROW_SPACE, THROW_NETWORK };

    explicit MemoryLocation(const std::string& id, uint32_t type = BACKUP_LOCATION_BUDDY,
                            int32_t locality = NETWORK_LOCALITY_INTERNET)
        : id(id), type(type), locality(locality) {}

    uint32_t getType() const override { return type; }
    UniqueID getUniqueID() const override { return UniqueID(id); }
    std::string getName() const override { return "Location " + id; }
    // Availability and connection share one flag, so a test cannot have one without the other.
    // Storing does not look at the flag.
    bool isAvailable() override { return available.load(); }
    bool isConnected() override { return available.load(); }
    bool isFullSyncMode() override { return fullSync.load(); }
    int32_t getNetworkLocality() override { return locality; }
    uint64_t getFreeSpace() override { return freeSpace.load(); }
    // The count comes from the chunks really held, but the size is whatever the test put in
    // storedSize; storing chunks changes neither it nor freeSpace.
    uint64_t getStoredChunksSize(uint32_t& count) override {
        std::lock_guard<std::mutex> guard(lock);
        count = static_cast<uint32_t>(held.size());
        return storedSize.load();
    }
    void getMaxSendLimits(uint32_t& bytes, uint32_t& chunks) override {
        // Counts the calls, so a test can tell whether the limits were asked for. The byte limit
        // is 50 * 1024 * 1024 = 52428800.
        ++limitsAsked;
        bytes = 52428800;
        chunks = 150;
    }
    bool hasChunk(const Chunk& chunk) override {
        std::lock_guard<std::mutex> guard(lock);
        return held.contains(chunk);
    }
    std::vector<Chunk> backupChunks(const std::vector<Chunk>& chunks,
                                    ChunkTransferProgress* progress) override {
        // Counted before the mode is looked at, so refused and throwing batches are included.
        ++batches;
        // The mode is read once per call; a change made meanwhile applies from the next batch.
        switch (mode.load()) {
        case THROW_ALLOWANCE:
            THROW_EXCEPTION(NotEnoughSpaceAllowanceException("No allowance left"));
        case THROW_SPACE:
            THROW_EXCEPTION(NotEnoughSpaceOnBuddyException("No space left"));
        case THROW_NETWORK:
            THROW_EXCEPTION(NetworkException("The location is out of reach"));
        case STORE_NONE:
            return {};
        case STORE_ALL:
            break;
        }
        // Progress is reported outside the lock, which hold takes for each chunk on its own, so a
        // listener may call back into this location without a deadlock.
        for (const Chunk& chunk : chunks) {
            if (progress) {
                progress->bytesTransferred(static_cast<int>(chunk.chunkSize));
                progress->transferEnded(1);
            }
            hold(chunk);
        }
        // The whole batch is returned as stored, including chunks held before. Sending the same
        // three distinct chunks twice gives batches 2 and heldCount 3.
        return chunks;
    }
    void hold(const Chunk& chunk) {
        std::lock_guard<std::mutex> guard(lock);
        held.insert(chunk);
    }
    // Erasing a chunk that is not held does nothing.
    void removeChunkRecord(const Chunk& chunk) override {
        std::lock_guard<std::mutex> guard(lock);
        held.erase(chunk);
    }
    size_t heldCount() {
        std::lock_guard<std::mutex> guard(lock);
        return held.size();
    }

    std::string id;
    uint32_t type;
    int32_t locality;
    std::atomic<bool> available{true};
    std::atomic<bool> fullSync{false};
    std::atomic<uint64_t> freeSpace{uint64_t(1) << 40};
    std::atomic<uint64_t> storedSize{0};
    std::atomic<Mode> mode{STORE_ALL};
    std::atomic<int> limitsAsked{0};
    std::atomic<int> batches{0};

private:
    std::mutex lock;
    std::set<Chunk> held;
};

// The user interface with the handlers' calls recorded.
class RecordingUserInterface : public UserInterface {
public:
    void runningOutOfAllowanceHandler() override { record("allowance"); }
    void runningOutOfWebStoreAllowanceHandler() override { record("webstore"); }
    void messageHandler(const std::string& text) override {
        // Thrown before recording, so a failed message leaves no entry in the calls.
        if (throwOnMessage)
            throw Exception("The window could not be shown");
        record("message " + text);
    }
    void askAboutBuddyPermissionsHandler(const UniqueID& id, const std::string& email,
                                         BuddyBooleanCallBack*) override {
        record("ask " + id.toString() + " " + email);
    }
    // The callback is never invoked here; the record only notes when it was null, so an answer has
    // to come from the test itself.
    void buddyMayBeDeadHandler(const UniqueID& id, BuddyBooleanCallBack* callback) override {
        record("dead " + id.toString() + (callback ? "" : " without answer"));
    }
    void pendingEmailInviteCompleteHandler(const UniqueID& id, const std::string& email,
                                           BuddyBooleanCallBack* callback) override {
        record("invite " + id.toString() + " " + email + (callback ? "" : " without answer"));
    }
    void fileSystemSyncStartedHandler(const UniqueID& id) override {
        record("sync started " + id.toString());
    }
    void fileSystemSyncFinishedHandler(const UniqueID& id) override {
        record("sync finished " + id.toString());
    }
    void runningOutOfHDSpaceWarningHandler(const FilePath& drive) override {
        record("disk " + drive.toUTF8());
    }

    // Swaps the list out under the lock, so each call returns just what was recorded since the one
    // before, in order.
    std::vector<std::string> takeCalls() {
        std::lock_guard<std::mutex> guard(lock);
        std::vector<std::string> out;
        out.swap(calls);
        return out;
    }
    // A plain bool, unlike the atomics above, so set it before other threads can deliver messages.
    bool throwOnMessage = false;

private:
    // The handlers that record all pass through here, and the lock lets them be called from
    // several threads.
    void record(const std::string& call) {
        std::lock_guard<std::mutex> guard(lock);
        calls.push_back(call);
    }
    std::mutex lock;
    std::vector<std::string> calls;
};

} // namespace Velmora::Testing
