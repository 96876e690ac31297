#include "network/BackupBuddy.h"

#include "locations/ChunkEncodingAhead.h"
#include "locations/SelfManagedBackupLocation.h"
#include "network/BackupAllowanceRequests.h"
#include "network/BuddyLists.h"
#include "network/ChunksEncodedAhead.h"
#include "network/Socket.h"
#include "platform/Constants.h"
#include "platform/Conversions.h"
#include "platform/Exceptions.h"
#include "platform/Logging.h"
#include "platform/Settings.h"
#include "platform/Thread.h"
#include "runtime/XmlReader.h"
#include "runtime/XmlWriter.h"
#include "watch/Chunk.h"
#include "watch/WatchedFileRun.h"

#include <algorithm>
#include <limits>

namespace Velmora {

namespace {

// Threads that encode a batch for a buddy. The session sends a 2 MiB chunk in about the time one
// thread encodes one, so a few stay ahead of it; one per core took CPU from the connection's
// threads at either end (in bench_buddy: the same speed or better with 4, for less CPU).
constexpr unsigned BUDDY_ENCODING_THREADS = 4;

} // namespace

void BandwidthProgressToChunkTransferProgress::progress(const ActivityProgress& progress) {
    if (progress.amountsAreBytes && target && progress.done >= last)
        target->bytesTransferred(static_cast<int>(progress.done - last));
    last = progress.done;
}

BackupBuddy::BackupBuddy(bool synchroStatus, const BuddyServices& services)
    : RemoteObject(services.user), BackupLocationBaseChunksOnly(synchroStatus), services(services) {}

BackupBuddy::BackupBuddy(bool synchroStatus, const RemoteObjectDetails& details,
                         const BuddyServices& services)
    : RemoteObject(details, services.user), BackupLocationBaseChunksOnly(synchroStatus), services(services) {
    setUp();
}

BackupBuddy::~BackupBuddy() {
    pool.reset();
    factory.reset();
}

void BackupBuddy::setUp() {
    selectStoredFilesTable(false);
    factory = std::make_unique<MultiProtocolSocketFactory>(services.user, *this, services.connect);
    pool = std::make_unique<RemoteObjectSocketConnectionPool>(this, services.poolLimits);
    if (services.work)
        pool->startBackgroundTesting(services.work, REMOTE_OBJECT_POOL_TEST_PERIOD_MS);
}

bool BackupBuddy::isConnected() {
    return pool && pool->getItemCount() != 0;
}

void BackupBuddy::serialise(xmlw::XmlStream& x) const {
    BackupLocationBase::serialise(x);
    serialiseRemoteObject(x);
    x << xmlw::tag("BackupBuddy") << xmlw::attr("timeOfLastRequestForOfflineFullFilesList")
      << std::to_string(timeOfLastRequestForOfflineFullFilesList.load()) << xmlw::endtag();
}

bool BackupBuddy::deSerialise(XmlReader* reader) {
    if (!BackupLocationBase::deSerialise(reader) || !deSerialiseRemoteObject(reader))
        return false;
    XMLNodeOrElement* element = reader->peekAtTopNodeOrElement();
    if (!element || element->name != "BackupBuddy")
        return false;
    if (element->hasAttribute("timeOfLastRequestForOfflineFullFilesList"))
        timeOfLastRequestForOfflineFullFilesList.store(
            std::stoll(element->getAttribute("timeOfLastRequestForOfflineFullFilesList")));
    reader->nextElement();
    if (!pool)
        setUp();
    return true;
}

bool BackupBuddy::isConnecting(int32_t* percent) {
    const bool now = connecting.load();
    if (percent)
        *percent = now ? connectingPercent.load() : -1;
    return now;
}

void BackupBuddy::getMaxSendLimits(uint32_t& bytes, uint32_t& chunks) {
    if (isConnectedOnLANOnly()) {
        bytes = static_cast<uint32_t>(MAX_SEND_BUDDY_SIZE_BYTES_LOCAL);
        chunks = static_cast<uint32_t>(MAX_SEND_BUDDY_CHUNK_COUNT_LOCAL);
    } else {
        bytes = static_cast<uint32_t>(MAX_SEND_BUDDY_SIZE_BYTES);
        chunks = static_cast<uint32_t>(MAX_SEND_BUDDY_CHUNK_COUNT);
    }
    // The buddy takes no more in one request.
    chunks = std::min(chunks, MAX_REQUEST_LIST_ITEMS);
}

void BackupBuddy::getPingTimeouts(uint64_t& onlineMs, uint64_t& offlineMaxMs) {
    onlineMs = static_cast<uint64_t>(BUDDY_ONLINE_PING_TIMEOUT_MS);
    offlineMaxMs = static_cast<uint64_t>(BUDDY_OFFLINE_PING_MAX_TIMEOUT_MS);
}

bool BackupBuddy::hasGivenPermission() const {
    const RemoteObjectDetails details = getDetails();
    return !(details.address == IPAddressMultiplePorts(std::string(DUMMY_ADDRESS))) &&
           !(details.localAddress == IPAddressesAndPorts(std::string(DUMMY_ADDRESS)));
}

uint64_t BackupBuddy::getFreeSpace() {
    return static_cast<uint64_t>(getFreeSharedSpace()) * 1048576u;
}

void BackupBuddy::deSerialisedFromSuperNode() {
    THROW_EXCEPTION(Exception("deSerialisedFromSuperNode() Should not have been called for Buddy!"));
}

int32_t BackupBuddy::getNetworkLocality() {
    return isConnectedOnLANOnly() ? NETWORK_LOCALITY_LOCAL_NETWORK : NETWORK_LOCALITY_INTERNET;
}

uint64_t BackupBuddy::getCacheRefreshTimeoutMs() {
    return BUDDY_CACHE_REFRESH_TIMEOUT_MS;
}

void BackupBuddy::updateFromServer(const RemoteObjectDetails& fresh) {
    changeDetails([&](RemoteObjectDetails& details) {
        details.email = fresh.email;
        details.connectionType = fresh.connectionType;
        details.softwareVersion = fresh.softwareVersion;
        details.protocolVersion = fresh.protocolVersion;
        details.freeSharedSpace = fresh.freeSharedSpace;
        details.totalSharedSpace = fresh.totalSharedSpace;
        details.freeBackupAllowance = fresh.freeBackupAllowance;
        details.totalBackupAllowance = fresh.totalBackupAllowance;
        details.spareField1 = fresh.spareField1;
        details.spareField2 = fresh.spareField2;
    });
    if (pool)
        setPublicKey(fresh.getPublicKey());
    else
        changeDetails([&](RemoteObjectDetails& details) { details.setPublicKey(fresh.getPublicKey()); });
    updateDetails(fresh.address, fresh.localAddress, fresh.rdhpServerAddress, pool != nullptr);
}

void BackupBuddy::guardNotGuest(const char* what) {
    if (services.isGuestMode && services.isGuestMode())
        THROW_EXCEPTION(InvalidArgException(std::string("Shouldn't have allowed call to ") + what));
}

std::unique_ptr<InputStream> BackupBuddy::openEncodedChunk(const Chunk& chunk) const {
    if (!services.user)
        THROW_EXCEPTION(Exception("Assertion failed."));
    return chunk.openEncodedStream(*services.user);
}

std::vector<Chunk> BackupBuddy::backupChunks(const std::vector<Chunk>& chunks,
                                             ChunkTransferProgress* progress) {
    guardNotGuest("backupChunks");
    const std::string id = getBuddyId();
    LOG_DEBUG(4, "BEGIN backupChunks " + uitos(static_cast<uint32_t>(chunks.size())) + " chunks to " + id);
    if (chunks.empty())
        return {};
    uint64_t allowance = services.archive ? services.archive->getRemainingBackupAllowance()
                                          : std::numeric_limits<uint64_t>::max();
    const std::vector<Chunk> kept =
        SelfManagedBackupLocation::checkSpaceAndAllowance(chunks, getFreeSpace(), &allowance);
    LOG_DEBUG(5, "CLIENT: Backing up " + uitos(static_cast<uint32_t>(kept.size())) + " files");
    // The chunks are encoded (encrypted and signed) ahead on several threads, as the disk location
    // does, and each is sent while it is encoded: on one thread the encoding, not the connection,
    // set the pace, and waiting for the first chunk's whole encoding held every batch up. The encoding starts
    // once the connection is authenticated (no work for a buddy that cannot be reached), before the buddy has
    // decided, which it usually does by taking every chunk; if it refuses some, the ones it takes are encoded
    // again on their own.
    auto encodeAhead = [&](const std::vector<ControlType>* decisions) {
        std::vector<std::unique_ptr<InputStream>> streams;
        for (size_t i = 0; i < kept.size(); ++i)
            if (!decisions || (*decisions)[i] == ControlType::OK)
                streams.push_back(openEncodedChunk(kept[i]));
        return std::make_unique<ChunksEncodedAhead>(std::move(streams), CHUNK_ENCODE_AHEAD_BYTES,
                                                    BUDDY_ENCODING_THREADS);
    };
    PooledConnection connection(getConnection(ControlType::BACKUP_CHUNKS), this);
    Socket& socket = *connection.socket;
    std::unique_ptr<ChunksEncodedAhead> encoded;
    try {
        encoded = encodeAhead(nullptr);
    } catch (ExceptionWithLine&) {
        // Met again below, where a chunk that cannot be read ends the request as it always did.
    } catch (std::exception&) {
    }
    try {
        if (socket.receiveControlType() != ControlType::OK) {
            LOG_WARNING("Buddy " + id + " refused to let me back up to them");
            return {};
        }
        LOG_DEBUG(5, "Sending list of " + uitos(static_cast<uint32_t>(kept.size())) +
                         " chunks we want to backup");
        sendList(socket, kept, nullptr);
        LOG_DEBUG(5, "chunkdetails sent");
        std::vector<ControlType> decisions;
        receiveList(socket, decisions, nullptr);
        LOG_DEBUG(5, "Got reply array");
        if (decisions.size() != kept.size()) {
            LOG_WARNING("Response array was wrong size");
            THROW_EXCEPTION(UnexpectedNetworkResponseException("Response array was wrong size"));
        }
        if (!encoded || std::any_of(decisions.begin(), decisions.end(),
                                    [](ControlType decision) { return decision != ControlType::OK; })) {
            encoded.reset();
            encoded = encodeAhead(&decisions);
        }
        size_t nextEncoded = 0;
        std::vector<Chunk> stored;
        bool refused = false;
        uint32_t smallestRefused = std::numeric_limits<uint32_t>::max();
        for (size_t i = 0; i < kept.size(); ++i) {
            const Chunk& chunk = kept[i];
            switch (decisions[i]) {
            case ControlType::OK: {
                BandwidthProgressToChunkTransferProgress bytes(progress);
                std::unique_ptr<InputStream> stream = encoded->take(nextEncoded++);
                const uint64_t sent = socket.sendChunkStream(*stream, &bytes);
                stream.reset();
                if (services.archive)
                    services.archive->addAmountOfMyDataStoredRemotely(sent);
                stored.push_back(chunk);
                break;
            }
            case ControlType::ALREADY_STORED:
                LOG_WARNING("Chunk " + chunk.toString() + " was already backed up");
                stored.push_back(chunk);
                break;
            case ControlType::NOT_OK:
                LOG_DEBUG(3, "Buddy is full and so refused to back up " + chunk.toString());
                refused = true;
                smallestRefused = std::min(smallestRefused, chunk.chunkSize);
                break;
            default:
                THROW_EXCEPTION(UnexpectedNetworkResponseException("Unexpected chunk decision " +
                                                                   itos(static_cast<int>(decisions[i]))));
            }
            if (progress)
                progress->transferEnded(1);
        }
        if (socket.receiveControlType() != ControlType::OK)
            THROW_EXCEPTION(NetworkException("Unexpected response"));
        LOG_DEBUG(5, "sent all the chunks");
        recordStoredChunks(stored, std::vector<FilePath>(stored.size()));
        if (refused) {
            const uint32_t megabytes = smallestRefused / 1024 / 1024;
            changeDetails([&](RemoteObjectDetails& details) {
                if (megabytes < details.freeSharedSpace)
                    details.freeSharedSpace = megabytes;
            });
        }
        connection.broken = false;
        LOG_DEBUG(4, "FINISH backupChunks. Sent " + uitos(static_cast<uint32_t>(stored.size())) +
                         " chunks to " + id);
        return stored;
    } catch (NetworkException& e) {
        LOG_DEBUG(4, "Caught network problem while sending files: " + e.getMessage());
    } catch (ThreadInterruptedException&) {
        LOG_DEBUG(4, "Caught interrupted exception while sending files");
    } catch (ExceptionWithLine& e) {
        LOG_WARNING("Caught unexpected exception while backing up chunks: " + e.getMessage());
    } catch (std::exception& e) {
        LOG_WARNING(std::string("Caught unexpected exception while backing up chunks: ") + e.what());
    }
    return {};
}

std::vector<int32_t> BackupBuddy::recoverChunks(const std::vector<Chunk>& chunks,
                                                const std::vector<FilePath>& destinations,
                                                ChunkTransferProgress* progress) {
    if (chunks.size() > MAX_REQUEST_LIST_ITEMS && chunks.size() == destinations.size()) {
        // The buddy takes a list of at most so many chunks in one request.
        std::vector<int32_t> results;
        for (size_t first = 0; first < chunks.size(); first += MAX_REQUEST_LIST_ITEMS) {
            const size_t last = std::min(chunks.size(), first + MAX_REQUEST_LIST_ITEMS);
            const std::vector<int32_t> part = recoverChunks(
                std::vector<Chunk>(chunks.begin() + first, chunks.begin() + last),
                std::vector<FilePath>(destinations.begin() + first, destinations.begin() + last), progress);
            results.insert(results.end(), part.begin(), part.end());
        }
        return results;
    }
    const std::string id = getBuddyId();
    const std::string count = uitos(static_cast<uint32_t>(chunks.size()));
    LOG_DEBUG(4, "BEGIN recoverChunks to " + id + " for " + count + " chunks");
    if (chunks.size() != destinations.size())
        THROW_EXCEPTION(Exception("Vectors should be the same size"));
    std::vector<int32_t> results(chunks.size(), CHUNK_NOT_RECOVERED);
    LOG_DEBUG(4, "CLIENT: Recovering " + count + " versions from " + id);
    try {
        PooledConnection connection(getConnection(ControlType::RECOVER_CHUNKS), this);
        Socket& socket = *connection.socket;
        LOG_DEBUG(5, "Sending version details for to recover ");
        sendList(socket, chunks, nullptr);
        uint64_t total = 0;
        socket.receiveValue(total);
        for (size_t i = 0; i < chunks.size(); ++i) {
            Thread::checkInterrupted();
            if (socket.receiveControlType() == ControlType::OK) {
                BandwidthProgressToChunkTransferProgress bytes(progress);
                try {
                    socket.receiveOwnChunk(destinations[i], chunks[i], &bytes);
                    results[i] = CHUNK_RECOVERED;
                } catch (IntegrityException&) {
                    LOG_WARNING("Failed verification of chunk downloaded from " + id);
                    results[i] = CHUNK_FAILED_VERIFICATION;
                } catch (FileException& e) {
                    // This computer cannot take the chunk (its disk is full, the file cannot be
                    // made): the chunks so far count, this one's restore fails, the rest are
                    // asked for again later. The chunk's bytes are still on the way, so the
                    // connection is not used again.
                    LOG_WARNING_EX("Couldn't write chunk downloaded from " + id, e);
                    results[i] = CHUNK_NOT_WRITTEN;
                    return results;
                }
            } else {
                results[i] = CHUNK_NOT_HELD;
            }
            if (progress)
                progress->transferEnded(1);
        }
        connection.broken = false;
        LOG_DEBUG(4, "FINISH recoverChunks to " + id + " for " + count + " chunks");
    } catch (NetworkException&) {
        LOG_DEBUG(4, "recoverChunks chunks operation had network failure");
    }
    return results;
}

void BackupBuddy::listLiveChunks(std::vector<Chunk>& chunks, ProgressCallback* progress) {
    const std::string id = getBuddyId();
    LOG_DEBUG(4, "BEGIN listLiveChunks to " + id);
    PooledConnection connection(getConnection(ControlType::LIST_MY_CHUNKS), this);
    receiveList(*connection.socket, chunks, progress);
    connection.broken = false;
    LOG_DEBUG(4, "FINISH listLiveChunks to " + id);
}

void BackupBuddy::deleteFiles(const std::vector<WatchedFileRun>& runs, ProgressCallback* progress) {
    if (runs.size() > MAX_REQUEST_LIST_ITEMS) {
        for (size_t first = 0; first < runs.size(); first += MAX_REQUEST_LIST_ITEMS)
            deleteFiles(std::vector<WatchedFileRun>(
                            runs.begin() + first,
                            runs.begin() + std::min(runs.size(), first + MAX_REQUEST_LIST_ITEMS)),
                        progress);
        return;
    }
    const std::string id = getBuddyId();
    PooledConnection connection(getConnection(ControlType::DELETE_FILES), this);
    LOG_DEBUG(4,
              "BEGIN deleteFiles to " + id + "  -  " + uitos(static_cast<uint32_t>(runs.size())) + " files");
    sendList(*connection.socket, runs, progress);
    if (connection.socket->receiveControlType() != ControlType::OK)
        THROW_EXCEPTION(Exception("Unexpected response"));
    connection.broken = false;
    LOG_DEBUG(4, "FINISH deleteFiles to " + id);
}

void BackupBuddy::deleteChunks(const std::vector<Chunk>& chunks, ProgressCallback* progress) {
    if (chunks.size() > MAX_REQUEST_LIST_ITEMS) {
        for (size_t first = 0; first < chunks.size(); first += MAX_REQUEST_LIST_ITEMS)
            deleteChunks(
                std::vector<Chunk>(chunks.begin() + first,
                                   chunks.begin() + std::min(chunks.size(), first + MAX_REQUEST_LIST_ITEMS)),
                progress);
        return;
    }
    const std::string id = getBuddyId();
    LOG_DEBUG(4,
              "BEGIN deleteChunks to " + id + ". " + uitos(static_cast<uint32_t>(chunks.size())) + " chunks");
    PooledConnection connection(getConnection(ControlType::DELETE_CHUNKS), this);
    sendList(*connection.socket, chunks, progress);
    if (connection.socket->receiveControlType() != ControlType::OK)
        THROW_EXCEPTION(Exception("Unexpected response"));
    connection.broken = false;
    LOG_DEBUG(4, "FINISH deleteChunks to " + id);
}

void BackupBuddy::deleteAllChunks() {
    const std::string id = getBuddyId();
    LOG_DEBUG(4, "BEGIN deleteAllChunks to " + id);
    PooledConnection connection(getConnection(ControlType::DELETE_ALL_CHUNKS), this);
    if (connection.socket->receiveControlType() != ControlType::OK)
        THROW_EXCEPTION(Exception("Unexpected response"));
    connection.broken = false;
    LOG_DEBUG(4, "FINISH deleteAllChunks to " + id);
}

} // namespace Velmora
