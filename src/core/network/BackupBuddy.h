#pragma once
// A backup buddy: another user of the program seen as one of this user's backup locations. It is
// a remote object (details and a pool of authenticated connections) and a location that stores
// only chunks. Each location operation is one request of the buddy protocol on one pooled
// connection; nothing is recorded as stored unless the buddy confirmed the whole batch.
//
// XML: the "BackupLocation" element, the "RemoteObject" element, then
//   <BackupBuddy timeOfLastRequestForOfflineFullFilesList="<ticks>"/>

#include "locations/BackupBuddyBuilder.h"
#include "locations/BackupLocationBase.h"
#include "network/MultiProtocolSocket.h"
#include "network/RemoteObject.h"
#include "streams/ChunkTransferProgress.h"
#include "streams/ProgressCallback.h"
#include "streams/Streams.h"

#include <atomic>
#include <functional>
#include <limits>
#include <memory>

namespace Velmora {

class BackupAllowanceRequests;
class UserKeys;
class WorkManager;

// What every buddy of this installation is built with.
struct BuddyServices {
    const UserKeys* user = nullptr;
    ConnectServices connect;
    WorkManager* work = nullptr; // runs the pools' background tests; null: the pool tests itself
    BackupAllowanceRequests* archive = nullptr; // the allowance left and the own data stored remotely
    std::function<bool()> isGuestMode;
    PoolLimits poolLimits = remoteObjectPoolLimits();
};

// Reports a transfer's byte counts as increments to the caller's chunk progress.
class BandwidthProgressToChunkTransferProgress : public ProgressCallback {
public:
    explicit BandwidthProgressToChunkTransferProgress(ChunkTransferProgress* target) : target(target) {}
    void progress(const ActivityProgress& progress) override;
    void progressUnknown() override {}

private:
    ChunkTransferProgress* target;
    uint64_t last = 0;
};

class BackupBuddy : public RemoteObject, public BackupLocationBaseChunksOnly {
public:
    // Empty, to be read from the saved location list: no connections until it is read.
    BackupBuddy(bool synchroStatus, const BuddyServices& services);
    BackupBuddy(bool synchroStatus, const RemoteObjectDetails& details, const BuddyServices& services);
    ~BackupBuddy() override;

    // RemoteObject
    ISocketFactory* getSocketFactory() override { return factory.get(); }
    RemoteObjectSocketConnectionPool* getSocketPool() override { return pool.get(); }
    bool isConnected() override;

    // BackupLocation
    void serialise(xmlw::XmlStream& x) const override;
    bool deSerialise(XmlReader* reader) override;
    uint32_t getType() const override { return BACKUP_LOCATION_BUDDY; }
    UniqueID getUniqueID() const override { return RemoteObject::getUniqueID(); }
    std::string getName() const override { return RemoteObject::getUniqueID().toString(); }
    bool isConnecting(int32_t* percent) override;
    void connect() override { testConnection(); }
    bool isFullSyncMode() override { return false; }
    void deleteFiles(const std::vector<WatchedFileRun>& runs, ProgressCallback* progress) override;
    void deleteChunks(const std::vector<Chunk>& chunks, ProgressCallback* progress) override;
    void deleteAllChunks() override;
    void deleteStorage() override {}
    std::vector<Chunk> backupChunks(const std::vector<Chunk>& chunks,
                                    ChunkTransferProgress* progress) override;
    void getMaxSendLimits(uint32_t& bytes, uint32_t& chunks) override;
    void getPingTimeouts(uint64_t& onlineMs, uint64_t& offlineMaxMs) override;
    std::vector<int32_t> recoverChunks(const std::vector<Chunk>& chunks,
                                       const std::vector<FilePath>& destinations,
                                       ChunkTransferProgress* progress) override;
    bool recoversIntoMemory() const override { return true; }
    std::vector<int32_t> recoverChunksIntoMemory(const std::vector<Chunk>& chunks,
                                                 const std::vector<FilePath>& destinations,
                                                 std::vector<std::string>& inMemory,
                                                 ChunkTransferProgress* progress) override;
    uint64_t getFreeSpace() override;
    void deSerialisedFromSuperNode() override;
    int32_t getNetworkLocality() override;
    uint64_t getCacheRefreshTimeoutMs() override;
    void listLiveChunks(std::vector<Chunk>& chunks, ProgressCallback* progress) override;

    std::string getEmail() const { return getDetails().email; }
    uint32_t getFreeSharedSpace() const { return getDetails().freeSharedSpace; }
    // Whether the buddy has allowed this user to back up to it: the central server tells a
    // buddy's addresses only once that buddy has, so both its public and its local address then
    // differ from the placeholder.
    bool hasGivenPermission() const;
    // Copies the central server's newer record of the buddy: key (dropping the connections when it
    // changed), versions, space figures and addresses (a ping when they changed).
    void updateFromServer(const RemoteObjectDetails& details);

    std::atomic<int64_t> timeOfLastRequestForOfflineFullFilesList{0};

private:
    void setUp();
    void guardNotGuest(const char* what);
    // The chunk's encrypted and signed file, as this installation's user sends it.
    std::unique_ptr<InputStream> openEncodedChunk(const Chunk& chunk) const;
    // What one backup request of a batch stored: the chunks the buddy confirmed (sent or already
    // held), in the batch's order; and whether it refused any, the smallest refused size.
    struct SentPart {
        std::vector<Chunk> stored;
        bool refused = false;
        uint32_t smallestRefused = std::numeric_limits<uint32_t>::max();
    };
    // Where the batch's requests begin, and its end: [0, end) alone, or parts of about the same
    // bytes when the buddy gives room for several such batches.
    static std::vector<size_t> splitForRequests(const std::vector<Chunk>& kept, uint64_t room);
    // The threads that encode one request's chunks ahead, for a batch of `requests` at once.
    static unsigned encodingThreads(const std::vector<Chunk>& offered, size_t requests);
    // One backup request over a connection of its own for kept[first, last); one of `requests` at
    // once. Every failure is logged and gives an empty part, except, when asked, the failure to get
    // a connection. Stops before the next chunk once stop is set; sets it when interrupted.
    SentPart backupRequest(const std::vector<Chunk>& kept, size_t first, size_t last,
                           ChunkTransferProgress* progress, std::atomic<bool>& stop, size_t requests,
                           bool connectionFailurePassesOn = false);
    // recoverChunks, with the chunks of empty destinations kept in inMemory (sized as chunks) when
    // it is given.
    std::vector<int32_t> recover(const std::vector<Chunk>& chunks, const std::vector<FilePath>& destinations,
                                 std::vector<std::string>* inMemory, ChunkTransferProgress* progress);
    // One recovery request over a connection of its own, for chunks[first, last): their results go
    // to the same places of results (and of inMemory). Stops before the next chunk once stop is set.
    void recoverRequest(const std::vector<Chunk>& chunks, const std::vector<FilePath>& destinations,
                        size_t first, size_t last, std::vector<int32_t>& results,
                        std::vector<std::string>* inMemory, ChunkTransferProgress* progress,
                        const std::atomic<bool>& stop);

    BuddyServices services;
    std::unique_ptr<MultiProtocolSocketFactory> factory;
    std::unique_ptr<RemoteObjectSocketConnectionPool> pool;
};

// Builds the buddies of this installation.
class BackupBuddyFactory : public BackupBuddyBuilder {
public:
    explicit BackupBuddyFactory(BuddyServices services) : services(std::move(services)) {}
    std::unique_ptr<BackupLocation> buildEmptyBuddy() override {
        return std::make_unique<BackupBuddy>(false, services);
    }
    const BuddyServices& getServices() const { return services; }

private:
    BuddyServices services;
};

class NewBackupBuddyFromDetails : public NewBackupBuddy {
public:
    NewBackupBuddyFromDetails(RemoteObjectDetails details, const BuddyServices& services)
        : details(std::move(details)), services(services) {}
    UniqueID getBuddyID() const override { return details.id; }
    std::unique_ptr<BackupLocation> build(bool initiallyInSync) const override {
        return std::make_unique<BackupBuddy>(initiallyInSync, details, services);
    }

private:
    RemoteObjectDetails details;
    const BuddyServices& services;
};

} // namespace Velmora
