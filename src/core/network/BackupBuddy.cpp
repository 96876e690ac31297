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
#include "platform/HelperThreads.h"
#include "platform/Logging.h"
#include "platform/RunAside.h"
#include "platform/Settings.h"
#include "platform/Thread.h"
#include "runtime/XmlReader.h"
#include "runtime/XmlWriter.h"
#include "streams/FileStreams.h"
#include "streams/MemoryStreams.h"
#include "streams/crypto/SignedFile.h"
#include "supernode/UserKeys.h"
#include "watch/Chunk.h"
#include "watch/ChunkFileOutput.h"
#include "watch/WatchedFileRun.h"

#include <algorithm>
#include <exception>
#include <future>
#include <limits>
#include <thread>

namespace Velmora {

namespace {

// Threads that encode a batch for a buddy. The session sends a 2 MiB chunk in about the time one
// thread encodes one, so a few stay ahead of it; one per core took CPU from the connection's
// threads at either end (in bench_buddy: the same speed or better with 4, for less CPU).
constexpr unsigned BUDDY_ENCODING_THREADS = 4;
// Below this average size a batch's chunks are signed on every core.
constexpr uint64_t SMALL_CHUNK_BYTES = 256u << 10;

// A backup batch goes to one buddy on as many connections at once as the pool lends to one peer;
// a batch of fewer than twice this many chunks goes as one request.
constexpr size_t BACKUP_CONNECTIONS = 2;
constexpr size_t CHUNKS_PER_BACKUP_REQUEST = 16;
constexpr uint64_t BATCHES_OF_ROOM_FOR_REQUESTS_AT_ONCE = 4;

// A restore asks one buddy for a batch on as many connections at once as the pool lends to one
// peer; a batch of fewer than twice this many chunks goes as one request.
constexpr size_t RECOVERY_CONNECTIONS = 2;
constexpr size_t CHUNKS_PER_RECOVERY_REQUEST = 16;
// What a connection holds in memory of the chunks it received before they are written, besides the
// wave being written.
constexpr size_t RECOVERY_WAVE_CHUNKS = 32;
constexpr uint64_t RECOVERY_WAVE_BYTES = 8u << 20;
// Making a file costs the file system more than filling it with a chunk: a wave's files are made on
// helper threads, one for every so many chunks.
constexpr size_t CHUNKS_PER_WRITER = 4;
constexpr size_t MOST_WRITERS = 3;

// The requests of a batch run aside while the caller runs its own; when the caller leaves, by an
// exception or not, the others end before their next chunk and are waited for.
struct StopOthers {
    std::atomic<bool>& stop;
    std::vector<std::future<void>>& others;
    ~StopOthers() {
        stop.store(true);
        for (std::future<void>& other : others)
            if (other.valid())
                other.wait();
    }
};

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
    // A batch of many chunks goes in as many requests as the pool lends connections to one peer,
    // each on a connection and a thread of its own, so that this computer encodes and sends, and
    // the buddy receives, checks and stores, on several at once: one request after another left
    // both ends waiting on each other's disk. The requests are the ones a buddy always took, one
    // list each, so any buddy serves them. The kept chunks as a whole fit the room the buddy gives
    // and the allowance, so the requests together never offer it more; each is still judged by the
    // buddy itself, chunk by chunk.
    const std::vector<size_t> bounds = splitForRequests(kept, getFreeSpace());
    const size_t requests = bounds.size() - 1;
    std::vector<SentPart> parts(requests);
    std::atomic<bool> stop{false};
    std::vector<std::future<void>> others;
    StopOthers stopOthers{stop, others};
    for (size_t request = 1; request < requests; ++request)
        others.push_back(Platform::runAside([&, request] {
            parts[request] =
                backupRequest(kept, bounds[request], bounds[request + 1], progress, stop, requests);
        }));
    // The first request's connection is taken on the caller's thread: a buddy that cannot be reached
    // at all fails the call as it always did.
    std::exception_ptr connectFailure;
    try {
        parts[0] = backupRequest(kept, bounds[0], bounds[1], progress, stop, requests, true);
    } catch (...) {
        // The other requests go on: what they store counts.
        connectFailure = std::current_exception();
    }
    for (std::future<void>& other : others)
        other.get(); // backupRequest lets nothing out but its connection's failure, caught there
    if (connectFailure &&
        std::none_of(parts.begin(), parts.end(), [](const SentPart& part) { return !part.stored.empty(); }))
        std::rethrow_exception(connectFailure);
    // What every confirmed request stored, in the batch's order, recorded together.
    std::vector<Chunk> stored;
    bool refused = false;
    uint32_t smallestRefused = std::numeric_limits<uint32_t>::max();
    for (const SentPart& part : parts) {
        stored.insert(stored.end(), part.stored.begin(), part.stored.end());
        refused = refused || part.refused;
        smallestRefused = std::min(smallestRefused, part.smallestRefused);
    }
    try {
        if (!stored.empty())
            recordStoredChunks(stored, std::vector<FilePath>(stored.size()));
    } catch (ExceptionWithLine& e) {
        // Not recorded, so not reported stored: the chunks stay queued for this buddy.
        LOG_WARNING("Caught unexpected exception while backing up chunks: " + e.getMessage());
        return {};
    }
    if (refused) {
        const uint32_t megabytes = smallestRefused / 1024 / 1024;
        changeDetails([&](RemoteObjectDetails& details) {
            if (megabytes < details.freeSharedSpace)
                details.freeSharedSpace = megabytes;
        });
    }
    LOG_DEBUG(4, "FINISH backupChunks. Sent " + uitos(static_cast<uint32_t>(stored.size())) + " chunks to " +
                     id);
    return stored;
}

unsigned BackupBuddy::encodingThreads(const std::vector<Chunk>& offered, size_t requests) {
    // Encoding a small chunk is mostly its signature, the processor's work alone: small chunks are
    // signed on every core (a tree of small files sent on four threads waited for its signatures,
    // not for either disk). A large chunk is mostly its encryption, streamed beside the connection,
    // where a few threads keep ahead of it.
    if (offered.empty())
        return 1;
    uint64_t bytes = 0;
    for (const Chunk& chunk : offered)
        bytes += chunk.getEncodedSize();
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const unsigned wanted = bytes / offered.size() < SMALL_CHUNK_BYTES
                                ? std::max(cores, BUDDY_ENCODING_THREADS)
                                : BUDDY_ENCODING_THREADS;
    return static_cast<unsigned>(
        std::clamp<size_t>(wanted / std::max<size_t>(1, requests), 1, offered.size()));
}

std::vector<size_t> BackupBuddy::splitForRequests(const std::vector<Chunk>& kept, uint64_t room) {
    // Parts of about the same bytes, each of at least CHUNKS_PER_BACKUP_REQUEST chunks. A buddy of
    // an earlier version judges each request's room on its own, not counting what another request
    // accepted meanwhile: only a buddy that gives room for several batches gets requests at once,
    // and one that refused a chunk (and so gives less room now) gets them one at a time.
    std::vector<size_t> bounds{0};
    uint64_t total = 0;
    for (const Chunk& chunk : kept)
        total += chunk.getEncodedSize();
    if (kept.size() >= BACKUP_CONNECTIONS * CHUNKS_PER_BACKUP_REQUEST &&
        room / BATCHES_OF_ROOM_FOR_REQUESTS_AT_ONCE >= total) {
        uint64_t sum = 0;
        size_t next = 1;
        for (size_t i = 0; i < kept.size() && next < BACKUP_CONNECTIONS; ++i) {
            sum += kept[i].getEncodedSize();
            const bool enoughBytes = sum * BACKUP_CONNECTIONS >= total * next;
            const bool enoughBefore = i + 1 - bounds.back() >= CHUNKS_PER_BACKUP_REQUEST;
            const bool enoughAfter =
                kept.size() - (i + 1) >= CHUNKS_PER_BACKUP_REQUEST * (BACKUP_CONNECTIONS - next);
            if (enoughBytes && enoughBefore && enoughAfter) {
                bounds.push_back(i + 1);
                ++next;
            }
        }
    }
    bounds.push_back(kept.size());
    return bounds;
}

BackupBuddy::SentPart BackupBuddy::backupRequest(const std::vector<Chunk>& kept, size_t first, size_t last,
                                                 ChunkTransferProgress* progress, std::atomic<bool>& stop,
                                                 size_t requests, bool connectionFailurePassesOn) {
    const std::string id = getBuddyId();
    SentPart part;
    const std::vector<Chunk> offered(kept.begin() + first, kept.begin() + last);
    // The chunks are encoded (encrypted and signed) ahead on several threads, as the disk location
    // does, and each is sent while it is encoded: on one thread the encoding, not the connection,
    // set the pace, and waiting for the first chunk's whole encoding held every batch up. The encoding starts
    // once the connection is authenticated (no work for a buddy that cannot be reached), before the buddy has
    // decided, which it usually does by taking every chunk; if it refuses some, the ones it takes are encoded
    // again on their own. The requests of a batch share the encoding threads.
    const unsigned threads = encodingThreads(offered, requests);
    auto encodeAhead = [&](const std::vector<ControlType>* decisions) {
        std::vector<std::unique_ptr<InputStream>> streams;
        for (size_t i = 0; i < offered.size(); ++i)
            if (!decisions || (*decisions)[i] == ControlType::OK)
                streams.push_back(openEncodedChunk(offered[i]));
        return std::make_unique<ChunksEncodedAhead>(std::move(streams), CHUNK_ENCODE_AHEAD_BYTES / requests,
                                                    threads);
    };
    std::unique_ptr<PooledConnection> connection;
    try {
        connection = std::make_unique<PooledConnection>(getConnection(ControlType::BACKUP_CHUNKS), this);
    } catch (NetworkException& e) {
        if (connectionFailurePassesOn)
            throw;
        LOG_DEBUG(4, "Caught network problem while sending files: " + e.getMessage());
        return part;
    } catch (...) {
        if (connectionFailurePassesOn)
            throw;
        LOG_WARNING("Caught unexpected exception while backing up chunks");
        return part;
    }
    Socket& socket = *connection->socket;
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
            return part;
        }
        LOG_DEBUG(5, "Sending list of " + uitos(static_cast<uint32_t>(offered.size())) +
                         " chunks we want to backup");
        sendList(socket, offered, nullptr);
        LOG_DEBUG(5, "chunkdetails sent");
        std::vector<ControlType> decisions;
        receiveList(socket, decisions, nullptr);
        LOG_DEBUG(5, "Got reply array");
        if (decisions.size() != offered.size()) {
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
        SentPart sent;
        for (size_t i = 0; i < offered.size(); ++i) {
            const Chunk& chunk = offered[i];
            if (stop.load())
                THROW_EXCEPTION(ThreadInterruptedException());
            switch (decisions[i]) {
            case ControlType::OK: {
                BandwidthProgressToChunkTransferProgress bytes(progress);
                std::unique_ptr<InputStream> stream = encoded->take(nextEncoded++);
                const uint64_t sentBytes = socket.sendChunkStream(*stream, &bytes);
                stream.reset();
                if (services.archive)
                    services.archive->addAmountOfMyDataStoredRemotely(sentBytes);
                stored.push_back(chunk);
                break;
            }
            case ControlType::ALREADY_STORED:
                LOG_WARNING("Chunk " + chunk.toString() + " was already backed up");
                stored.push_back(chunk);
                break;
            case ControlType::NOT_OK:
                LOG_DEBUG(3, "Buddy is full and so refused to back up " + chunk.toString());
                sent.refused = true;
                sent.smallestRefused = std::min(sent.smallestRefused, chunk.chunkSize);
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
        sent.stored = std::move(stored);
        connection->broken = false;
        return sent;
    } catch (NetworkException& e) {
        LOG_DEBUG(4, "Caught network problem while sending files: " + e.getMessage());
    } catch (ThreadInterruptedException&) {
        LOG_DEBUG(4, "Caught interrupted exception while sending files");
        // An interrupted caller does not wait for the batch's other requests to send all theirs.
        stop.store(true);
    } catch (ExceptionWithLine& e) {
        LOG_WARNING("Caught unexpected exception while backing up chunks: " + e.getMessage());
    } catch (std::exception& e) {
        LOG_WARNING(std::string("Caught unexpected exception while backing up chunks: ") + e.what());
    }
    return part;
}

std::vector<int32_t> BackupBuddy::recoverChunks(const std::vector<Chunk>& chunks,
                                                const std::vector<FilePath>& destinations,
                                                ChunkTransferProgress* progress) {
    return recover(chunks, destinations, nullptr, progress);
}

std::vector<int32_t> BackupBuddy::recoverChunksIntoMemory(const std::vector<Chunk>& chunks,
                                                          const std::vector<FilePath>& destinations,
                                                          std::vector<std::string>& inMemory,
                                                          ChunkTransferProgress* progress) {
    inMemory.assign(chunks.size(), std::string());
    std::vector<int32_t> results = recover(chunks, destinations, &inMemory, progress);
    dropUnrecoveredBytes(results, inMemory);
    return results;
}

std::vector<int32_t> BackupBuddy::recover(const std::vector<Chunk>& chunks,
                                          const std::vector<FilePath>& destinations,
                                          std::vector<std::string>* inMemory,
                                          ChunkTransferProgress* progress) {
    if (chunks.size() > MAX_REQUEST_LIST_ITEMS && chunks.size() == destinations.size()) {
        // The buddy takes a list of at most so many chunks in one request.
        std::vector<int32_t> results;
        for (size_t first = 0; first < chunks.size(); first += MAX_REQUEST_LIST_ITEMS) {
            const size_t last = std::min(chunks.size(), first + MAX_REQUEST_LIST_ITEMS);
            std::vector<std::string> kept(last - first);
            const std::vector<int32_t> part =
                recover(std::vector<Chunk>(chunks.begin() + first, chunks.begin() + last),
                        std::vector<FilePath>(destinations.begin() + first, destinations.begin() + last),
                        inMemory ? &kept : nullptr, progress);
            results.insert(results.end(), part.begin(), part.end());
            if (inMemory)
                std::move(kept.begin(), kept.end(), inMemory->begin() + first);
        }
        return results;
    }
    const std::string id = getBuddyId();
    const std::string count = uitos(static_cast<uint32_t>(chunks.size()));
    LOG_DEBUG(4, "BEGIN recoverChunks to " + id + " for " + count + " chunks");
    if (chunks.size() != destinations.size() || (inMemory && inMemory->size() != chunks.size()))
        THROW_EXCEPTION(Exception("Vectors should be the same size"));
    std::vector<int32_t> results(chunks.size(), CHUNK_NOT_RECOVERED);
    LOG_DEBUG(4, "CLIENT: Recovering " + count + " versions from " + id);
    // A batch of many chunks is asked for in as many requests as the pool lends connections to one
    // peer, each on a connection and a thread of its own, so that the buddy sends, and this computer
    // receives and writes, on several at once: on one connection, one chunk after another, the
    // restore waited for each chunk's file to be made before the next one's bytes were read. The
    // requests are the ones a buddy always took, one list each, so any buddy serves them.
    const size_t requests = chunks.size() >= 2 * CHUNKS_PER_RECOVERY_REQUEST ? RECOVERY_CONNECTIONS : 1;
    const size_t share = (chunks.size() + requests - 1) / requests;
    std::atomic<bool> stop{false};
    std::vector<std::future<void>> others;
    StopOthers stopOthers{stop, others};
    std::exception_ptr otherFailure;
    for (size_t request = 1; request < requests; ++request) {
        const size_t first = request * share;
        const size_t last = std::min(chunks.size(), first + share);
        if (first >= last)
            break;
        others.push_back(Platform::runAside([&, first, last] {
            recoverRequest(chunks, destinations, first, last, results, inMemory, progress, stop);
        }));
    }
    recoverRequest(chunks, destinations, 0, std::min(chunks.size(), share), results, inMemory, progress,
                   stop);
    for (std::future<void>& other : others) {
        try {
            other.get();
        } catch (...) {
            if (!otherFailure)
                otherFailure = std::current_exception();
        }
    }
    if (otherFailure)
        std::rethrow_exception(otherFailure);
    LOG_DEBUG(4, "FINISH recoverChunks to " + id + " for " + count + " chunks");
    return results;
}

namespace {

// A recovered chunk's bytes into its file, its signature checked as they are written and the file
// checked against the chunk record after (from the headers kept on the way, not by reading it
// again). No flush: the quarantine syncs the batch's files with their file system before it
// records them. A chunk kept in memory (kept) is checked the same way and needs no file.
int32_t writeRecoveredChunk(const std::string& bytes, const Chunk& chunk, const FilePath& path, bool kept,
                            const std::string& publicKey, const std::string& buddy) {
    try {
        OutputStream* sink = kept ? static_cast<OutputStream*>(new NullOutputStream())
                                  : new FileOutputStream(path, false, false);
        ChunkFileOutput output(
            std::make_unique<Cryptography::EmbeddedSignatureVerifierOutputStream>(sink, publicKey), chunk,
            path);
        ChunkFileHead head(*output.verifier);
        constexpr size_t PIECE = 1u << 20;
        for (size_t done = 0; done < bytes.size(); done += PIECE)
            head.write(bytes.data() + done, static_cast<uint32_t>(std::min(PIECE, bytes.size() - done)));
        head.close();
        output.verify(head);
        return CHUNK_RECOVERED;
    } catch (IntegrityException&) {
        LOG_WARNING("Failed verification of chunk downloaded from " + buddy);
        return CHUNK_FAILED_VERIFICATION;
    } catch (FileException& e) {
        // This computer cannot take the chunk (its disk is full, the file cannot be made).
        LOG_WARNING_EX("Couldn't write chunk downloaded from " + buddy, e);
        return CHUNK_NOT_WRITTEN;
    }
}

} // namespace

void BackupBuddy::recoverRequest(const std::vector<Chunk>& chunks, const std::vector<FilePath>& destinations,
                                 size_t first, size_t last, std::vector<int32_t>& results,
                                 std::vector<std::string>* inMemory, ChunkTransferProgress* progress,
                                 const std::atomic<bool>& stop) {
    if (!services.user)
        THROW_EXCEPTION(Exception("Assertion failed."));
    const std::string id = getBuddyId();
    const std::string publicKey = services.user->getPublicKey();
    // The chunks arrive in waves held in memory: while one wave's files are made and written on
    // helper threads, the next wave's bytes are read from the connection.
    struct Arrived {
        size_t index;
        std::string bytes;
    };
    std::vector<Arrived> wave, writing;
    std::future<void> written;
    // The first chunk this computer could not write: the chunks before it count, the rest are
    // asked for again later. Its bytes were read whole, but the request stops there.
    size_t unwritten = last;
    auto finishWriting = [&] {
        if (!written.valid())
            return;
        written.get();
        for (const Arrived& chunk : writing) {
            if (results[chunk.index] == CHUNK_NOT_WRITTEN && chunk.index < unwritten)
                unwritten = chunk.index;
            if (progress)
                progress->transferEnded(1);
        }
        writing.clear();
    };
    auto startWriting = [&] {
        finishWriting();
        writing.swap(wave);
        if (writing.empty())
            return;
        written = Platform::runAside([&] {
            // What fails otherwise than a chunk's check or its file ends the request on the caller's
            // thread, as it did when the chunks were written there.
            Platform::forEachOnHelpersOrThrow(
                writing.size(), Platform::helpersFor(writing.size(), CHUNKS_PER_WRITER, MOST_WRITERS),
                [&](size_t k) {
                    Arrived& chunk = writing[k];
                    const FilePath& destination = destinations[chunk.index];
                    const bool kept = inMemory && destination.empty();
                    results[chunk.index] = writeRecoveredChunk(chunk.bytes, chunks[chunk.index], destination,
                                                               kept, publicKey, id);
                    if (kept)
                        (*inMemory)[chunk.index] = std::move(chunk.bytes);
                });
        });
    };
    // Every chunk that arrived is written; after one this computer could not write, the request
    // went no further: what came after it is asked for again later.
    auto settle = [&] {
        startWriting();
        finishWriting();
        for (size_t i = unwritten + 1; i < last; ++i)
            results[i] = CHUNK_NOT_RECOVERED;
    };
    try {
        PooledConnection connection(getConnection(ControlType::RECOVER_CHUNKS), this);
        Socket& socket = *connection.socket;
        LOG_DEBUG(5, "Sending version details for to recover ");
        sendList(socket, std::vector<Chunk>(chunks.begin() + first, chunks.begin() + last), nullptr);
        uint64_t total = 0;
        socket.receiveValue(total);
        uint64_t waveBytes = 0;
        for (size_t i = first; i < last && unwritten == last; ++i) {
            Thread::checkInterrupted();
            if (stop.load())
                THROW_EXCEPTION(ThreadInterruptedException());
            if (socket.receiveControlType() == ControlType::OK) {
                BandwidthProgressToChunkTransferProgress bytes(progress);
                // Only a chunk that arrived whole joins the wave.
                Arrived chunk{i, {}};
                chunk.bytes.reserve(chunks[i].getEncodedSize());
                MemoryOutputStream sink(&chunk.bytes);
                socket.receiveChunkInto(sink, chunks[i], &bytes);
                waveBytes += chunk.bytes.size();
                wave.push_back(std::move(chunk));
                if (wave.size() >= RECOVERY_WAVE_CHUNKS || waveBytes >= RECOVERY_WAVE_BYTES) {
                    startWriting();
                    waveBytes = 0;
                }
            } else {
                results[i] = CHUNK_NOT_HELD;
                if (progress)
                    progress->transferEnded(1);
            }
        }
        settle();
        // After a chunk that could not be written the connection, with the chunks not yet read
        // still on the way, is not used again.
        if (unwritten == last)
            connection.broken = false;
    } catch (NetworkException&) {
        LOG_DEBUG(4, "recoverChunks chunks operation had network failure");
        // The chunks that arrived whole before the failure count, as they did when each was
        // written at once.
        try {
            settle();
        } catch (...) {
            for (const std::vector<Arrived>* held : {&writing, &wave})
                for (const Arrived& chunk : *held)
                    results[chunk.index] = CHUNK_NOT_RECOVERED;
        }
    } catch (...) {
        if (written.valid())
            written.wait();
        throw;
    }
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
