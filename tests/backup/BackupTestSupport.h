#pragma once
// The backup manager's tests run on a database, archive folders and keys of their own: the real
// watched-file records, the real archive with the real xdelta3 and real disk locations in
// temporary folders. The user's scores and the saving of data files are small recording stand-ins.

#include "archive/ArchiveTestSupport.h"
#include "archive/FileArchiver.h"
#include "backup/BackupManager.h"
#include "backup/UserInterface.h"
#include "locations/FileSystemLocation.h"
#include "runtime/Settings.h"
#include "supernode/BackupScores.h"
#include "supernode/LocalUser.h"
#include "supernode/UserOfflineMessages.h"
#include "database/OfflineMessageCollectionDB.h"
#include "support/FixtureUserKeys.h"
#include "support/WatchedFilesDatabase.h"

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace Velmora::Testing {

// Bytes that xdelta3 cannot shrink, so that a file of that size has that many chunks' worth.
inline std::string incompressibleBytes(size_t size, uint32_t seed) {
    std::mt19937 generator(seed);
    std::string data(size, '\0');
    for (char& c : data)
        c = static_cast<char>(generator());
    return data;
}

struct TestScores : BackupScores {
    uint32_t getIdealBackupScore() const override { return ideal.load(); }
    uint32_t getMinimumBackupScore() const override { return minimum.load(); }
    std::atomic<uint32_t> ideal{2};
    std::atomic<uint32_t> minimum{1};
};

// Restores a setting's value when the test ends.
template <class T> class SettingScope {
public:
    SettingScope(T& setting, T value) : setting(setting), saved(setting) { setting = value; }
    ~SettingScope() { setting = saved; }
    SettingScope(const SettingScope&) = delete;
    SettingScope& operator=(const SettingScope&) = delete;

private:
    T& setting;
    T saved;
};

// The database, the archive folders, the user's keys and the archive, installed for the test.
class BackupWorld {
public:
    BackupWorld() : outbox(db.database(), "OFFLINE_MESSAGES"), savedArchiver(archiver) {
        setLocalUser(&keys);
        setUserOfflineMessages(&outbox);
        archiver = &archive;
        archive.setFreeSpaceReader([](const FilePath&) { return uint64_t(1) << 40; });
    }
    ~BackupWorld() {
        archiver = savedArchiver;
        setUserOfflineMessages(nullptr);
        setLocalUser(nullptr);
    }

    bool haveTool() const { return folders.haveTool(); }

    // A new disk location of the user in the folder.
    static std::unique_ptr<FileSystemLocation> newDisk(const FilePath& root, const std::string& name,
                                                       bool removable = false) {
        std::unique_ptr<FileSystemLocation> location = FileSystemLocation::createNewInstance(
            BACKUP_LOCATION_FILE_SYSTEM, "me", root, name, removable, false);
        location->connect();
        return location;
    }

    BackupManager::Services services(UserInterface* ui = nullptr) {
        BackupManager::Services s;
        s.archive = &archive;
        s.userInterface = ui;
        s.scores = &scores;
        return s;
    }

    WatchedFilesDatabase db; // first: it sets the default settings
    FixtureUserKeys keys{"me"};
    InstalledUserKeys installedKeys{keys};
    ArchiveFolders folders;
    FileArchiver archive;
    TestScores scores;
    Databases::OfflineMessageCollectionDB outbox;

private:
    FileArchiver* savedArchiver;
};

// The user interface with the handlers' calls recorded.
class RecordingUserInterface : public UserInterface {
public:
    void runningOutOfAllowanceHandler() override { record("allowance"); }
    void runningOutOfWebStoreAllowanceHandler() override { record("webstore"); }
    void messageHandler(const std::string& text) override {
        if (throwOnMessage)
            throw Exception("The window could not be shown");
        record("message " + text);
    }
    void askAboutBuddyPermissionsHandler(const UniqueID& id, const std::string& email,
                                         BuddyBooleanCallBack*) override {
        record("ask " + id.toString() + " " + email);
    }
    void fileSystemSyncStartedHandler(const UniqueID& id) override { record("sync started " + id.toString()); }
    void fileSystemSyncFinishedHandler(const UniqueID& id) override { record("sync finished " + id.toString()); }
    void runningOutOfHDSpaceWarningHandler(const FilePath& drive) override { record("disk " + drive.toUTF8()); }

    std::vector<std::string> takeCalls() {
        std::lock_guard<std::mutex> guard(lock);
        std::vector<std::string> out;
        out.swap(calls);
        return out;
    }
    bool throwOnMessage = false;

private:
    void record(const std::string& call) {
        std::lock_guard<std::mutex> guard(lock);
        calls.push_back(call);
    }
    std::mutex lock;
    std::vector<std::string> calls;
};

} // namespace Velmora::Testing
