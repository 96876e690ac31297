#pragma once
// The road back, for the tests of pending downloads, the rebuild, the quarantine, the download
// work and the chunk lists: a data folder and database of their own, the fixture user with real
// keys, an archive, versions archived with the real xdelta3, the chunk files a location would hold
// for them (the real chunk file format, signed and encrypted), and a small location that serves
// those files from a folder and records what it was asked.

#include "ArchiveTestSupport.h"
#include "archive/FileArchiver.h"
#include "locations/ChunkBackupLevels.h"
#include "platform/Exceptions.h"
#include "platform/FileOperations.h"
#include "platform/Settings.h"
#include "streams/ChunkTransferProgress.h"
#include "streams/CopyStream.h"
#include "streams/FileStreams.h"
#include "streams/MemoryStreams.h"
#include "supernode/LocalUser.h"
#include "supernode/SpaceAllowances.h"
#include "support/FixtureUserKeys.h"
#include "support/RandomBytes.h"
#include "support/StubLocation.h"
#include "support/WatchedFilesDatabase.h"
#include "watch/Chunk.h"
#include "watch/Version.h"
#include "watch/VersionRebuildRequests.h"
#include "watch/WatchedFile.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace Velmora::Testing {

// Bytes that xdelta3 cannot shrink, so that a version of that size has that many chunks' worth.
// Writes the chunk file of one chunk of a stored version file, as a location keeps it.
inline FilePath writeChunkFile(const Chunk& chunk, const FilePath& storedFile, const UserKeys& keys,
                               const FilePath& target) {
    std::unique_ptr<InputStream> encoded = chunk.openEncodedStream(storedFile, keys);
    Platform::createParentDirectories(target);
    FileOutputStream out(target, false, false);
    copyStream(*encoded, out);
    out.close();
    return target;
}

// The same for a chunk record over other bytes: well signed, but not the version's content.
inline FilePath writeChunkFileOf(const Chunk& chunk, const std::string& plain, const UserKeys& keys,
                                 const FilePath& target) {
    std::unique_ptr<InputStream> encoded =
        chunk._encodeStream(std::make_unique<MemoryInputStream>(plain), keys);
    Platform::createParentDirectories(target);
    FileOutputStream out(target, false, false);
    copyStream(*encoded, out);
    out.close();
    return target;
}

class RestoreWorld {
public:
    RestoreWorld() : savedQuarantine(QUARANTINE_DIR) {
        setLocalUser(&keys);
        std::filesystem::create_directories(folders.dir.path() / "data/Quarantine");
        QUARANTINE_DIR = pathOf(folders.dir.path() / "data/Quarantine");
    }
    ~RestoreWorld() {
        QUARANTINE_DIR = savedQuarantine;
        setLocalUser(nullptr);
    }

    bool haveTool() const { return folders.haveTool(); }

    WatchedFile watch(const std::string& name) {
        const FilePath path = pathOf(folders.dir.path() / "home" / name);
        std::filesystem::create_directories(folders.dir.path() / "home");
        std::ofstream(path.toUTF8(), std::ios::binary);
        return WatchedFile::insert(path, TimeStamp(1000 + static_cast<int64_t>(name.size())), BL_NOT,
                                   WatchedFile::RS_LIVE);
    }
    // Writes the content with a time of its own and archives it as the file's next version.
    Version archive(WatchedFile& file, const std::string& content) {
        const uint32_t n = file.getVersionCount();
        std::ofstream(file.getFile().toUTF8(), std::ios::binary | std::ios::trunc) << content;
        Platform::setFileModifiedTime(file.getFile(), TimeStamp(130000000000000000LL + n * 10000000LL));
        return archiver.archiveNewVersion(file);
    }
    std::vector<Chunk> chunksOf(const WatchedFile& file, uint32_t version) {
        std::vector<Chunk> chunks;
        Chunk::getChunks(file, version, chunks);
        return chunks;
    }
    // Writes the chunk files of a version into the folder of location files and returns them by
    // chunk index.
    std::map<uint32_t, FilePath> chunkFilesOf(const WatchedFile& file, uint32_t version) {
        std::map<uint32_t, FilePath> files;
        const FilePath stored = file.getVersion(version).getFileData();
        for (const Chunk& chunk : chunksOf(file, version))
            files[chunk.chunk] = writeChunkFile(chunk, stored, keys, locationFile());
        return files;
    }
    FilePath locationFile() {
        return pathOf(folders.dir.path() / "location" / numbered("chunk", ++fileCounter));
    }
    size_t quarantineRows() { return static_cast<size_t>(db.number("SELECT COUNT(*) FROM QUARANTINE")); }

    WatchedFilesDatabase db; // first: it sets the default settings
    FixtureUserKeys keys{"me"};
    InstalledUserKeys installedKeys{keys};
    ArchiveFolders folders;
    FileArchiver archiver;

private:
    FilePath savedQuarantine;
    size_t fileCounter = 0;
};

// A location that serves chunk files from a folder, and records what it is asked.
class FolderLocation : public StubLocation {
public:
    explicit FolderLocation(const std::string& id, uint32_t type = BACKUP_LOCATION_FILE_SYSTEM)
        : id(id), type(type) {}

    void hold(const Chunk& chunk, const FilePath& file) {
        std::lock_guard<std::mutex> guard(lock);
        files[chunk] = file;
    }

    uint32_t getType() const override { return type; }
    UniqueID getUniqueID() const override { return UniqueID(id); }
    std::string getName() const override { return "Location " + id; }
    bool isAvailable() override { return available.load(); }
    bool isConnected() override { return available.load(); }
    void getMaxSendLimits(uint32_t& bytes, uint32_t& chunks) override {
        bytes = byteLimit;
        chunks = countLimit;
    }
    std::vector<int32_t> recoverChunks(const std::vector<Chunk>& chunks,
                                       const std::vector<FilePath>& destinations,
                                       ChunkTransferProgress* progress) override {
        if (failWithNetworkError.load())
            THROW_EXCEPTION(NetworkException("The location is out of reach"));
        std::vector<int32_t> results(chunks.size(), CHUNK_NOT_RECOVERED);
        {
            std::lock_guard<std::mutex> guard(lock);
            requests.push_back(chunks);
            lastProgress = progress;
        }
        for (size_t i = 0; i < chunks.size(); ++i) {
            FilePath source;
            {
                std::lock_guard<std::mutex> guard(lock);
                auto found = files.find(chunks[i]);
                if (found == files.end()) {
                    results[i] = CHUNK_NOT_HELD;
                    continue;
                }
                source = found->second;
            }
            Platform::copyFile(source, destinations[i], true);
            try {
                chunks[i].verifyDownloadedFileWithOwnerKey(destinations[i]);
                results[i] = CHUNK_RECOVERED;
                if (progress) {
                    progress->bytesTransferred(static_cast<int>(Platform::getFileSize(destinations[i])));
                    progress->transferEnded(1);
                }
            } catch (VerificationFailedException&) {
                results[i] = CHUNK_FAILED_VERIFICATION;
            }
        }
        return results;
    }
    // With keepsInMemory, a chunk of an empty destination is handed over in memory, checked as
    // its file would be (through a file of its own beside its source, gone again at once).
    bool recoversIntoMemory() const override { return keepsInMemory; }
    std::vector<int32_t> recoverChunksIntoMemory(const std::vector<Chunk>& chunks,
                                                 const std::vector<FilePath>& destinations,
                                                 std::vector<std::string>& inMemory,
                                                 ChunkTransferProgress* progress) override {
        std::vector<FilePath> through = destinations;
        for (size_t i = 0; i < chunks.size(); ++i)
            if (through[i].empty()) {
                std::lock_guard<std::mutex> guard(lock);
                auto found = files.find(chunks[i]);
                through[i] =
                    found == files.end() ? FilePath() : FilePath(found->second.toUTF8() + ".in-memory");
            }
        std::vector<int32_t> results = recoverChunks(chunks, through, progress);
        inMemory.assign(chunks.size(), std::string());
        for (size_t i = 0; i < chunks.size(); ++i) {
            if (!destinations[i].empty() || through[i].empty())
                continue;
            if (results[i] == CHUNK_RECOVERED)
                inMemory[i] = ArchiveFolders::read(through[i]);
            Platform::deleteFile(through[i]);
        }
        return results;
    }
    bool hasChunk(const Chunk& chunk) override {
        std::lock_guard<std::mutex> guard(lock);
        ++hasChunkCalls;
        return files.contains(chunk);
    }
    int32_t getNetworkLocality() override { return locality; }

    size_t requestCount() {
        std::lock_guard<std::mutex> guard(lock);
        return requests.size();
    }

    std::string id;
    uint32_t type;
    int32_t locality = NETWORK_LOCALITY_LOCAL_DISK;
    uint32_t byteLimit = 52428800;
    uint32_t countLimit = 150;
    bool keepsInMemory = false;
    std::atomic<bool> available{true};
    std::atomic<bool> failWithNetworkError{false};
    std::mutex lock;
    std::map<Chunk, FilePath> files;
    std::vector<std::vector<Chunk>> requests;
    ChunkTransferProgress* lastProgress = nullptr;
    size_t hasChunkCalls = 0;
};

// The backup manager's rule for one location: a chunk it holds is backed up, one it lacks needs a
// copy.
class OneLocationLevels : public ChunkBackupLevels {
public:
    BackedUpLevel getChunkBackupLevel(const Chunk& chunk, BackupLocation*) override {
        return location && location->hasChunk(chunk) ? BL_FULLY : BL_NOT;
    }
    uint32_t getBackupCopiesNeeded(const Chunk& chunk, BackupLocation*) override {
        return location && location->hasChunk(chunk) ? 0 : 1;
    }
    BackupLocation* location = nullptr;
};

// No rebuild is ever scheduled.
class NoRebuilds : public VersionRebuildRequests {
public:
    bool scheduleRebuild(const WatchedFile&) override { return false; }
};

// The user's space at buddies and lent to them, 1000 MB each, installed while it lives.
class Allowances : public SpaceAllowances {
public:
    Allowances() { globalSpaceAllowances = this; }
    ~Allowances() override { globalSpaceAllowances = nullptr; }
    uint32_t getTotalBackupAllowance() const override { return 1000; }
    uint32_t getTotalSharedSpace() const override { return 1000; }
};

} // namespace Velmora::Testing
