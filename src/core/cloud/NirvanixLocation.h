#pragma once
// NirvanixLocation: the backup location that keeps the user's chunks as files in the cloud store,
// one folder "BACKUPS" per account. Each chunk file carries the chunk's record as metadata, so the
// store itself is the index. Logging in, the account's limit and usage and every later call go
// over TLS to the services' host (that of the log-in endpoint setting); uploads and downloads go
// over https to the hosts the file-system service names for each call.
//
// Uploads, downloads and index updates are cut into runs that go in parallel on the work manager's
// threads, each run with its own proxy and pooled HTTP handle. The session token and the account
// figures are shared with those threads and kept under the location's lock. The password, the
// tokens and the addresses that carry them are never logged.

#include "cloud/UrlsPool.h"
#include "locations/CloudLocationBuilder.h"
#include "locations/SelfManagedBackupLocation.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct soap;

namespace Velmora {

class WebStoreCredentials;
class WorkManager;

class NirvanixLocation : public SelfManagedBackupLocation, public BackupStorage, public IndexStorage {
public:
    static constexpr const char* FOLDER = "BACKUPS";
    // The site's name, as the balloons name the cloud ("your Corvane Online storage"), short
    // enough for one line of a tile in the buddy strip.
    static constexpr const char* DISPLAY_NAME = "Corvane Online";

    // The credentials and the work manager are not owned; without a work manager every run goes on
    // the calling thread.
    NirvanixLocation(WebStoreCredentials* credentials, WorkManager* workManager, bool synchroStatus);
    ~NirvanixLocation() override;

    UniqueID getUniqueID() const override;
    std::string getName() const override { return DISPLAY_NAME; }
    bool isConnecting(int32_t* percent) override;
    bool isConnected() override { return connected; }
    void connect() override { refreshAccount(); }
    bool isFullSyncMode() override { return false; }
    void deleteAllChunks() override;
    void deleteStorage() override {}
    void getMaxSendLimits(uint32_t& bytes, uint32_t& chunks) override;
    void getPingTimeouts(uint64_t& onlineMs, uint64_t& offlineMaxMs) override;
    uint64_t getFreeSpace() override;
    int32_t getNetworkLocality() override { return 0; }
    bool requiresPathInformation() override { return true; }
    uint64_t getCacheRefreshTimeoutMs() override;

    // BackupStorage
    std::vector<FilePath> writeBackupFiles(const std::vector<InputStream*>& streams,
                                           ChunkTransferProgress* progress) override;
    // Each download is bounded by MAX_DOWNLOADED_CHUNK_FILE, the largest chunk file there is,
    // rather than by its own chunk's size.
    void readBackupFiles(const std::vector<OutputStream*>& outputs, const std::vector<FilePath>& names,
                         const std::vector<uint64_t>& maxSizes, ChunkTransferProgress* progress) override;
    void deleteBackupFiles(const std::vector<FilePath>& names, ProgressCallback* progress) override;
    std::vector<FilePath> testIndexFiles(const std::vector<FilePath>&, ProgressCallback*) override {
        return {};
    }

    // IndexStorage: the records live in each file's metadata and go with the file.
    void removeIndexEntry(const std::vector<Chunk>&) override {}
    void clearIndex() override {}
    void addIndexEntries(const std::vector<Chunk>& chunks, const std::vector<FilePath>& names) override;
    void listIndex(std::vector<Chunk>& chunks, std::vector<FilePath>& names,
                   ProgressCallback* progress) override;
    void lookupIndexPath(const std::vector<Chunk>&, std::map<Chunk, FilePath>& paths) override {
        paths.clear();
    }

    // Account
    std::string login();
    uint64_t getAccountLimit();
    uint64_t getStorageUsage();
    // Log-in, limit and usage; a NetworkException on the way leaves the location not connected.
    void refreshAccount();

    // Transfers in one piece, on the calling thread.
    std::vector<FilePath> uploadFile(const std::vector<InputStream*>& streams,
                                     ChunkTransferProgress* progress);
    void downloadFiles(const std::vector<OutputStream*>& outputs, const std::vector<FilePath>& names,
                       ChunkTransferProgress* progress);
    void setChunkMetadata(const std::vector<Chunk>& chunks, const std::vector<FilePath>& names);
    void deleteFolder();

    // The record of one listed file: InvalidArgException "No chunk information found in item"
    // without one, NetworkException "Failed to parse Metadata XML" for unreadable XML, and the
    // decoder's exception for a record of the wrong length.
    static Chunk parseChunkMetadata(const std::string& xml);
    // The metadata entries ("chunk1", "chunk2", ...) of a chunk's record.
    static std::vector<std::pair<std::string, std::string>> chunkMetadataEntries(const Chunk& chunk);

    static std::string cloudPath(const FilePath& name);
    static std::string newFileName();
    static void checkNotNull(const void* value);
    // Whether a failed call's fault carries the provider's error code in its detail.
    static bool isSoapErrorCode(struct soap* proxy, int result, const std::string& code);
    // Returns for 0; NetworkException for a connection-type failure, else Exception.
    static void checkWebServiceResult(struct soap* proxy, int result);

    // Items per parallel work and most works.
    struct Tuning {
        uint32_t itemsPerWork = 10;
        uint32_t mostWorks = 4;
    };
    Tuning indexTuning, uploadTuning, downloadTuning;

private:
    template <class A, class B, class C> friend class CloudRunWork;
    std::string endpoint(const std::string& servicePath) const;
    std::string token() const;
    template <class A, class B, class C, class Action>
    std::vector<B> runParallel(Action action, const std::vector<A>& items, const std::vector<C>& second,
                               const Tuning& tuning);

    WebStoreCredentials* credentials;
    WorkManager* workManager;
    const bool multiThreaded = true;
    std::atomic<bool> connecting{false};
    std::atomic<bool> connected{false};
    mutable std::mutex accountLock;
    std::string sessionToken;  // under accountLock
    uint64_t accountLimit = 0; // under accountLock
    uint64_t storageUsed = 0;  // under accountLock
    std::unique_ptr<UrlsPool> urlsPool;
};

// Builds the cloud location for the collection, bound to the loaded user.
class NirvanixLocationBuilder : public CloudLocationBuilder {
public:
    NirvanixLocationBuilder(WebStoreCredentials* credentials, WorkManager* workManager)
        : credentials(credentials), workManager(workManager) {}
    std::unique_ptr<BackupLocation> buildEmptyCloudLocation() override;

private:
    WebStoreCredentials* credentials;
    WorkManager* workManager;
};

} // namespace Velmora
