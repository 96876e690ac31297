#pragma once
// Fixtures of the location tests that need the stored-chunk records: recording stand-ins for the
// archive's hand-over and the ping thread, the user's offline messages on the test database, a
// disk location built from the real storage parts, and real chunks of versions archived with the
// real xdelta3.

#include "../archive/ArchiveTestSupport.h"
#include "archive/FileArchiver.h"
#include "database/OfflineMessageCollectionDB.h"
#include "locations/BackupStorageUsingFileSystem.h"
#include "locations/FullChunkListReceiver.h"
#include "locations/IndexStorageUsingDB.h"
#include "locations/PingRequests.h"
#include "locations/SelfManagedBackupLocation.h"
#include "platform/FileOperations.h"
#include "supernode/UserOfflineMessages.h"
#include "support/FixtureUserKeys.h"
#include "support/WatchedFilesDatabase.h"
#include "watch/LargeDBCacheScope.h"
#include "watch/Version.h"
#include "watch/WatchedFile.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

namespace Velmora::Testing {

class RecordingChunkListReceiver : public FullChunkListReceiver {
public:
    RecordingChunkListReceiver() { setFullChunkListReceiver(this); }
    ~RecordingChunkListReceiver() override { setFullChunkListReceiver(nullptr); }
    void receiveFullChunkList(std::vector<Chunk>& live, std::vector<Chunk>& found,
                              std::vector<Chunk>& removed, BackupLocation& location,
                              ActivityAndProgressCallback*) override {
        ++calls;
        lastLive = live;
        lastFound = found;
        lastRemoved = removed;
        lastLocation = &location;
        cacheScopesAtCall = LargeDBCacheScope::getOpenCount();
    }
    int calls = 0;
    // The large database cache scopes open while the archive was told.
    uint32_t cacheScopesAtCall = 0;
    std::vector<Chunk> lastLive, lastFound, lastRemoved;
    BackupLocation* lastLocation = nullptr;
};

class RecordingPings : public PingRequests {
public:
    RecordingPings() { setPingRequests(this); }
    ~RecordingPings() override { setPingRequests(nullptr); }
    void schedulePing(const UniqueID& id) override {
        std::lock_guard<std::mutex> guard(lock);
        pinged.push_back(id.toString());
    }
    std::vector<std::string> take() {
        std::lock_guard<std::mutex> guard(lock);
        std::vector<std::string> out;
        out.swap(pinged);
        return out;
    }

private:
    std::mutex lock;
    std::vector<std::string> pinged;
};

// The own user's outbox on the test database, installed while it lives.
class InstalledOfflineMessages {
public:
    explicit InstalledOfflineMessages(Databases::Database& database) : store(database, "OFFLINE_MESSAGES") {
        setUserOfflineMessages(&store);
    }
    ~InstalledOfflineMessages() { setUserOfflineMessages(nullptr); }
    Databases::OfflineMessageCollectionDB store;
};

// A disk location of the real storage parts in a folder, with a free-space figure of the test's
// choosing; what a concrete self-managed location adds beyond that is not needed here.
class TestDiskLocation : public SelfManagedBackupLocation,
                         public BackupStorageUsingFileSystem,
                         public IndexStorageUsingDB,
                         public IStorageRootDir {
public:
    TestDiskLocation(const std::string& id, FilePath root)
        : SelfManagedBackupLocation(true, BACKUP_LOCATION_FILE_SYSTEM, this, this),
          BackupStorageUsingFileSystem(false, this), IndexStorageUsingDB(this), id(id),
          root(std::move(root)) {
        std::filesystem::create_directories(this->root.toUTF8());
        createIndexDatabase();
        selectStoredFilesTable(false);
    }

    FilePath getRootDir() const override { return root; }
    UniqueID getUniqueID() const override { return UniqueID(id); }
    std::string getName() const override { return "test disk"; }
    bool isConnecting(int32_t*) override { return false; }
    bool isConnected() override { return true; }
    void connect() override {}
    bool isFullSyncMode() override { return false; }
    void deleteStorage() override {}
    void getMaxSendLimits(uint32_t& bytes, uint32_t& chunks) override {
        bytes = 52428800;
        chunks = 150;
    }
    void getPingTimeouts(uint64_t& online, uint64_t& offline) override { online = offline = 120000; }
    uint64_t getFreeSpace() override { return freeSpace; }
    int32_t getNetworkLocality() override { return NETWORK_LOCALITY_LOCAL_DISK; }
    uint64_t getCacheRefreshTimeoutMs() override { return 1209600000; }

    using BackupLocationBase::reconcileStoredFiles;
    using BackupLocationBase::recordStoredChunks;

    std::string id;
    FilePath root;
    uint64_t freeSpace = 1ULL << 40;
};

// The test database, the user's keys and outbox, the archive's folders and the archive itself:
// versions archived here give real chunks whose encoded streams open from the local archive.
class ArchivedChunks {
public:
    ArchivedChunks() : keys("me", "owner"), installedKeys(keys), messages(db.database()) {}

    bool haveTool() const { return folders.haveTool(); }

    // Archives `count` versions of one watched file, each `size` bytes of distinct content, and
    // returns the chunks of every version in order.
    std::vector<Chunk> archiveVersions(const std::string& name, int count, size_t size) {
        std::vector<std::string> contents;
        for (int v = 0; v < count; ++v)
            contents.push_back(content(name, v, size));
        return archiveContents(name, contents);
    }

    // One version of the watched file `name` per content, in order; the chunks of all of them.
    // The watched file is left in lastFile.
    std::vector<Chunk> archiveContents(const std::string& name, const std::vector<std::string>& contents) {
        const std::filesystem::path home = folders.dir.path() / "home";
        std::filesystem::create_directories(home);
        const FilePath path = pathOf(home / name);
        WatchedFile file;
        std::vector<Chunk> chunks;
        for (size_t v = 0; v < contents.size(); ++v) {
            {
                std::ofstream out(path.toUTF8(), std::ios::binary | std::ios::trunc);
                out << contents[v];
            }
            Platform::setFileModifiedTime(
                path, TimeStamp(130000000000000000LL + static_cast<int64_t>(v) * 10000000LL));
            if (!file.isBound())
                file = WatchedFile::insert(path, TimeStamp(1000 + static_cast<int64_t>(files++)), BL_NOT,
                                           WatchedFile::RS_LIVE);
            const Version version = archive.archiveNewVersion(file);
            Chunk::getChunks(file, version, chunks);
        }
        lastFile = file;
        return chunks;
    }

    // Incompressible content, so that a version of `size` bytes stores about that many.
    static std::string content(const std::string& name, int version, size_t size) {
        std::string data(size, '\0');
        uint32_t x = static_cast<uint32_t>(std::hash<std::string>()(name)) * 2654435761u + version + 1;
        for (char& c : data) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            c = static_cast<char>(x);
        }
        return data;
    }

    std::filesystem::path folder(const std::string& name) const {
        const std::filesystem::path path = folders.dir.path() / name;
        std::filesystem::create_directories(path);
        return path;
    }

    WatchedFilesDatabase db; // first: it sets the default settings
    ArchiveFolders folders;
    FixtureUserKeys keys;
    InstalledUserKeys installedKeys;
    InstalledOfflineMessages messages;
    FileArchiver archive;
    WatchedFile lastFile;

private:
    size_t files = 0;
};

} // namespace Velmora::Testing
