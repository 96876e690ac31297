#include "network/BuddyProtocolServer.h"

#include "database/DBSession.h"
#include "database/Database.h"
#include "database/MainDatabase.h"
#include "locations/BackupLocation.h"
#include "locations/LocationDirectory.h"
#include "network/BuddyLists.h"
#include "network/ReceivedChunkRequests.h"
#include "network/SessionConstants.h"
#include "platform/Conversions.h"
#include "platform/Exceptions.h"
#include "platform/FileOperations.h"
#include "platform/Logging.h"
#include "platform/Settings.h"
#include "platform/Thread.h"
#include "platform/Timer.h"
#include "streams/FileStreams.h"
#include "streams/TempFiles.h"
#include "supernode/UserKeys.h"
#include "watch/Chunk.h"
#include "watch/ChunkFileOutput.h"
#include "watch/WatchedFileRun.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace Velmora {

class PingCallBack : public ProgressCallback {
public:
    explicit PingCallBack(Socket& socket) : socket(socket), timer(10000) {}
    void progress(const ActivityProgress&) override { progressUnknown(); }
    void progressUnknown() override {
        if (timer.isDone()) {
            socket.sendPing();
            timer.reset();
        }
    }

private:
    Socket& socket;
    Timer timer;
};

namespace {

// Deletions go in batches with a keep-alive between them, so that the client's read of the final
// answer does not time out while a large deletion runs.
constexpr size_t DELETE_BATCH = 200;

template <class T> void requireOwner(const std::vector<T>& items, const std::string& id, auto ownerOf) {
    for (const T& item : items) {
        const std::string owner = ownerOf(item).toString();
        if (owner != id)
            THROW_EXCEPTION(
                Exception("Buddy " + id + " asked to delete someone elses files (" + owner + ")"));
    }
}

const UniqueID& chunkOwner(const Chunk& chunk) {
    return chunk.id.run.owner;
}

// Pieces of received chunks, kept for the next requests once let go: a fresh buffer for every
// chunk cost a page fault for every page it touched, on the connection's thread, before its bytes
// could go in. At most IDLE_PIECES are kept.
class ReceivedPieces {
public:
    static constexpr uint32_t SIZE = 256u << 10;

    static std::unique_ptr<char[]> take() {
        {
            std::lock_guard<std::mutex> lock(mutex());
            auto& idle = pieces();
            if (!idle.empty()) {
                std::unique_ptr<char[]> piece = std::move(idle.back());
                idle.pop_back();
                return piece;
            }
        }
        return std::make_unique<char[]>(SIZE);
    }
    static void giveBack(std::unique_ptr<char[]> piece) {
        std::lock_guard<std::mutex> lock(mutex());
        if (pieces().size() < IDLE_PIECES)
            pieces().push_back(std::move(piece));
    }

private:
    static constexpr size_t IDLE_PIECES = 64;
    static std::mutex& mutex() {
        static std::mutex shared;
        return shared;
    }
    static std::vector<std::unique_ptr<char[]>>& pieces() {
        static std::vector<std::unique_ptr<char[]>> idle;
        return idle;
    }
};

// The chunk files of one backup request are checked and written while they arrive, on threads of
// their own: on one thread, decrypting, checking and writing one after the other set the pace of
// the whole request, and a chunk held whole in memory before its writing began kept the client
// waiting for the last one's write at the end of every request. The connection's thread puts each
// chunk's bytes, as they come, in pieces that a writer takes in order; the file is checked as
// Socket::receiveChunk checks it (the signature while it is written, then the chunk record) once
// the chunk is whole, and its writing to the disk is started; finish() returns once every file
// ended is written and checked. The files are flushed together when the request's files move into
// the share, before the rows that name them commit (a flush of each file here, one after another,
// set the pace of a request of many small chunks). The first failure is raised on the
// connection's thread at its next piece, end or finish, and the chunks not yet started are
// dropped. At most MAX_PIECES pieces of the request are in memory at once. The destructor waits
// for the files being written, so that the caller's temporary files can be deleted after it.
class ReceivedChunkFiles {
public:
    ReceivedChunkFiles(std::string signerKey, std::string buddy)
        : signerKey(std::move(signerKey)), buddy(std::move(buddy)), sink(*this) {
        try {
            for (unsigned i = 0; i < WRITERS; ++i)
                workers.emplace_back([this] { run(); });
        } catch (std::system_error&) {
            if (workers.empty()) { // at least one writer
                stop();
                throw;
            }
        }
    }
    ~ReceivedChunkFiles() {
        stop();
        if (sink.piece)
            ReceivedPieces::giveBack(std::move(sink.piece));
    }
    ReceivedChunkFiles(const ReceivedChunkFiles&) = delete;
    ReceivedChunkFiles& operator=(const ReceivedChunkFiles&) = delete;

    // Where the bytes of the next chunk go, into the file at path, until end().
    OutputStream& begin(const FilePath& path, const Chunk& chunk) {
        std::unique_lock<std::mutex> lock(mutex);
        if (current)
            THROW_EXCEPTION(Exception("Assertion failed."));
        raiseFailure();
        auto job = std::make_shared<Job>(Job{path, chunk, {}, false});
        jobs.push_back(job);
        current = std::move(job);
        changed.notify_all();
        return sink;
    }

    // The chunk begun last has arrived whole: once its last piece is written it is checked.
    // Without end() (a value that failed part-way) it is never checked.
    void end() {
        if (!current)
            THROW_EXCEPTION(Exception("Assertion failed."));
        handOver();
        std::lock_guard<std::mutex> lock(mutex);
        current->ended = true;
        current.reset();
        changed.notify_all();
    }

    // Every file ended is written and checked.
    void finish() {
        std::unique_lock<std::mutex> lock(mutex);
        waitUntil(lock, [this] { return failure || (jobs.empty() && busy == 0); });
    }

private:
    struct Piece {
        std::unique_ptr<char[]> data;
        uint32_t used;
    };
    struct Job {
        FilePath path;
        Chunk chunk;
        std::deque<Piece> pieces;
        bool ended;
    };
    // The bytes of the current chunk, gathered into whole pieces for the writer.
    class Sink : public OutputStream {
    public:
        explicit Sink(ReceivedChunkFiles& files) : files(files) {}
        using OutputStream::write;
        void write(const char* data, uint32_t length) override {
            while (length > 0) {
                if (!piece) {
                    piece = files.takePiece();
                    used = 0;
                }
                const uint32_t n = std::min(length, ReceivedPieces::SIZE - used);
                std::memcpy(piece.get() + used, data, n);
                used += n;
                data += n;
                length -= n;
                if (used == ReceivedPieces::SIZE)
                    files.handOver();
            }
        }
        // The value's end, or its failure: only end() says the chunk is whole.
        void close() override {}

        ReceivedChunkFiles& files;
        std::unique_ptr<char[]> piece;
        uint32_t used = 0;
    };

    static constexpr size_t MAX_PIECES = 48;
    static constexpr unsigned WRITERS = 4;
    static constexpr auto WAIT_SLICE = std::chrono::milliseconds(100);

    void raiseFailure() {
        if (failure)
            std::rethrow_exception(failure);
    }

    // Waits, interruptibly, until done holds; raises the workers' failure.
    template <class Done> void waitUntil(std::unique_lock<std::mutex>& lock, Done done) {
        while (!done()) {
            changed.wait_for(lock, WAIT_SLICE);
            Thread::checkInterrupted();
        }
        raiseFailure();
    }

    std::unique_ptr<char[]> takePiece() {
        {
            std::unique_lock<std::mutex> lock(mutex);
            waitUntil(lock, [this] { return failure || piecesHeld < MAX_PIECES; });
            ++piecesHeld;
        }
        try {
            return ReceivedPieces::take();
        } catch (...) {
            std::lock_guard<std::mutex> lock(mutex);
            --piecesHeld;
            throw;
        }
    }

    // The sink's piece, however full, goes to the current chunk's writer.
    void handOver() {
        if (!sink.piece)
            return;
        std::lock_guard<std::mutex> lock(mutex);
        current->pieces.push_back(Piece{std::move(sink.piece), sink.used});
        sink.used = 0;
        changed.notify_all();
    }

    void letGo(Piece& piece) {
        if (piece.data)
            ReceivedPieces::giveBack(std::move(piece.data));
        --piecesHeld;
    }

    void letGoOf(Job& job) {
        for (Piece& piece : job.pieces)
            letGo(piece);
        job.pieces.clear();
    }

    void stop() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stopping = true;
        }
        changed.notify_all();
        for (std::thread& worker : workers)
            worker.join();
        for (auto& job : jobs)
            letGoOf(*job);
        if (current)
            letGoOf(*current);
    }

    // Drops the chunks not yet started after the first failure.
    void failWith(std::exception_ptr failed) {
        if (!failure)
            failure = failed;
        for (auto& job : jobs)
            letGoOf(*job);
        jobs.clear();
    }

    void run() {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            changed.wait(lock, [this] { return stopping || failure || !jobs.empty(); });
            if (stopping || failure)
                return;
            std::shared_ptr<Job> job = jobs.front();
            jobs.pop_front();
            ++busy;
            lock.unlock();
            std::exception_ptr failed;
            bool written = false;
            try {
                written = write(*job);
            } catch (...) {
                failed = std::current_exception();
            }
            lock.lock();
            --busy;
            if (failed)
                failWith(failed);
            changed.notify_all();
            if (failure || !written)
                return;
        }
    }

    // The pieces of one chunk as they come, then its checks; false when stopped before its end.
    bool write(Job& job) {
        try {
            ChunkFileOutput output(std::make_unique<Cryptography::EmbeddedSignatureVerifierOutputStream>(
                                       new FileOutputStream(job.path, false, false), signerKey),
                                   job.chunk, job.path);
            for (;;) {
                Piece piece;
                {
                    std::unique_lock<std::mutex> lock(mutex);
                    changed.wait(lock,
                                 [&] { return stopping || failure || job.ended || !job.pieces.empty(); });
                    if (stopping || failure)
                        return false;
                    if (job.pieces.empty())
                        break; // ended, and every piece written
                    piece = std::move(job.pieces.front());
                    job.pieces.pop_front();
                }
                try {
                    output.verifier->write(piece.data.get(), piece.used);
                } catch (...) {
                    std::lock_guard<std::mutex> lock(mutex);
                    letGo(piece);
                    throw;
                }
                std::lock_guard<std::mutex> lock(mutex);
                letGo(piece);
                changed.notify_all();
            }
            output.verifier->close();
            output.verify();
        } catch (InvalidArgException&) {
            THROW_EXCEPTION(NetworkException(
                "Got wrong data for this type of SocketDataOut - treating as network failure"));
        } catch (IntegrityException&) {
            LOG_WARNING("Failed verification of chunk downloaded from " + buddy);
            THROW_EXCEPTION(NetworkException("Failed verification of chunk downloaded from " + buddy));
        }
        Platform::startWritingToDisk(job.path);
        LOG_DEBUG(5, "Received file: " + job.chunk.toString());
        return true;
    }

    const std::string signerKey;
    const std::string buddy;
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::shared_ptr<Job>> jobs; // begun, not yet taken by a writer
    std::shared_ptr<Job> current;          // the one whose bytes arrive now
    size_t piecesHeld = 0;
    unsigned busy = 0;
    bool stopping = false;
    std::exception_ptr failure;
    Sink sink;
    std::vector<std::thread> workers; // last: they start once everything they use is there
};

} // namespace

uint32_t BuddyProtocolServer::getConnectionCount(const std::string& buddy) const {
    FunctionMutexLock lock(countsMutex);
    auto found = connectionCounts.find(buddy);
    return found == connectionCounts.end() ? 0 : found->second;
}

uint32_t BuddyProtocolServer::countConnection(const std::string& id) {
    FunctionMutexLock lock(countsMutex);
    return ++connectionCounts[id];
}

void BuddyProtocolServer::releaseConnection(const std::string& id) {
    FunctionMutexLock lock(countsMutex);
    auto found = connectionCounts.find(id);
    if (found == connectionCounts.end())
        return;
    if (--found->second == 0)
        connectionCounts.erase(found);
}

void BuddyProtocolServer::handleIncomingConnection(std::unique_ptr<Socket>& socket, const TakeSocket& take) {
    const std::string id = socket->getRemoteID();
    LOG_DEBUG(4, "SERVER: Receieved new connection from " + id);
    bool counted = false;
    try {
        serve(socket, take, counted);
    } catch (ThreadInterruptedException&) {
        LOG_DEBUG(3, "Caught interrupted thread - connection will be closed");
    } catch (ExceptionWithLine& e) {
        LOG_WARNING("Caught exception while handling incoming buddy connection: " + e.getMessage());
    } catch (std::exception& e) {
        LOG_WARNING(std::string("Caught exception while handling incoming buddy connection: ") + e.what());
    }
    if (counted)
        releaseConnection(id);
    if (socket)
        socket->disconnect(false);
}

void BuddyProtocolServer::serve(std::unique_ptr<Socket>& socket, const TakeSocket& take, bool& counted) {
    const std::string id = socket->getRemoteID();
    const UserKeys& keys = services.account->keys();
    for (;;) {
        Thread::checkInterrupted();
        std::string key;
        if (id != SUPERNODE_UNIQUE_ID) {
            try {
                key = keys.getBuddyPublicKey(UniqueID(id));
            } catch (InvalidArgException&) {
                LOG_DEBUG(4, "Public key not known for buddy " + id);
            }
        }
        socket->authenticateRespond(key, keys.getPrivateKey());
        if (socket->isViaProxy() && !socket->isEncrypted()) {
            LOG_WARNING("Socket reported that it should be encrypted but it wasn't");
            THROW_EXCEPTION(Exception("Socket reported that it should be encrypted but it wasn't"));
        }
        const ControlType request = socket->receiveControlType();
        LOG_DEBUG(5, "SERVER: Received control type " + itos(static_cast<int>(request)));
        admit(*socket, request, id);
        // Proven (or handed over below): the connection leaves the places of the handshake.
        if (request == ControlType::CONNECTION_REVERSE || request == ControlType::PROXY_CONNECT)
            socket->leaveHandshake();
        else
            socket->admitted();
        // A proven buddy takes one of its places; a relay request is counted by the relay host.
        if (!counted && request != ControlType::PROXY_CONNECT) {
            const uint32_t count = countConnection(id);
            counted = true;
            const auto limit = static_cast<uint32_t>(std::max(MAX_INCOMING_CONNECTION_THREADS_PER_BUDDY, 0));
            if (count > limit)
                THROW_EXCEPTION(Exception("Too many concurrent connections from " + id + ": " + uitos(count) +
                                          "/" + uitos(limit)));
        }
        if (guestMode.load() && request != ControlType::CONNECTION_REVERSE &&
            request != ControlType::KEEP_ALIVE && request != ControlType::DISCONNECT)
            THROW_EXCEPTION(
                InvalidArgException("Running in guest mode so ignoring all non connection reverse requests"));
        switch (request) {
        case ControlType::DISCONNECT:
            LOG_DEBUG(4, "Client " + id + " has cleanly disconnected from me");
            return;
        case ControlType::KEEP_ALIVE:
            break;
        case ControlType::BACKUP_CHUNKS:
            backupChunksResponse(*socket, id);
            break;
        case ControlType::RECOVER_CHUNKS:
            recoverChunksResponse(*socket, id);
            break;
        case ControlType::LIST_MY_CHUNKS:
            listMyChunksResponse(*socket, id);
            break;
        case ControlType::DELETE_FILES:
            deleteFilesResponse(*socket, id);
            break;
        case ControlType::DELETE_ALL_CHUNKS:
            deleteAllChunksResponse(*socket, id);
            break;
        case ControlType::DELETE_CHUNKS:
            deleteChunksResponse(*socket, id);
            break;
        case ControlType::CONNECTION_REVERSE:
        case ControlType::PROXY_CONNECT: {
            if (!services.servesHandOvers ||
                (request == ControlType::CONNECTION_REVERSE && !services.reversePen) ||
                (request == ControlType::PROXY_CONNECT && !services.proxyHost))
                THROW_EXCEPTION(
                    UnexpectedNetworkResponseException("Hand-over requests are served over TCP only"));
            if (counted) {
                releaseConnection(id);
                counted = false;
            }
            std::unique_ptr<Socket> handed = take ? take(socket) : std::move(socket);
            if (request == ControlType::CONNECTION_REVERSE)
                connectionReverseResponse(std::move(handed), id);
            else
                services.proxyHost->proxyConnectResponse(std::move(handed));
            return;
        }
        default:
            THROW_EXCEPTION(UnexpectedNetworkResponseException("Unexpected control type " +
                                                               itos(static_cast<int>(request))));
        }
    }
}

void BuddyProtocolServer::admit(Socket& socket, ControlType request, const std::string& id) {
    BuddyServerAccount& account = *services.account;
    const UniqueID buddy(id);
    if (request == ControlType::PROXY_CONNECT) {
        switch (account.getProxyHostMode()) {
        case 0:
            THROW_EXCEPTION(
                Exception("Receieving incoming proxy connect request, but proxy hosting is disabled"));
        case 1:
            if (!account.isBuddyAllowed(buddy) || account.isBuddyBlocked(buddy))
                THROW_EXCEPTION(Exception(
                    "Received incoming proxy connect request for buddy which isn't permitted: " + id));
            break;
        default:
            if (account.isBuddyBlocked(buddy))
                THROW_EXCEPTION(Exception("Incoming proxy connect buddy is blocked"));
        }
        return;
    }
    if (!socket.isAuthenticated())
        THROW_EXCEPTION(
            SignatureFailedException("User " + id + " chose to not authenticate - cannot proceed"));
    if (!account.isBuddyAllowed(buddy) || account.isBuddyBlocked(buddy))
        THROW_EXCEPTION(Exception("Receieved an incoming connection from from " + id +
                                  " who doesn't have permission to backup to me - ignoring"));
    // A request over a session in clear could have been rewritten on the way (a backup turned into
    // a deletion of everything): only what changes nothing here, or hands the connection to a
    // session of its own, goes without the session's digests.
    const bool changesNothing = request == ControlType::DISCONNECT || request == ControlType::KEEP_ALIVE ||
                                request == ControlType::CONNECTION_REVERSE;
    if (!changesNothing && !socket.isIntegrityProtected())
        THROW_EXCEPTION(Exception("Buddy " + id + " sent a request without integrity protection - refused"));
}

void BuddyProtocolServer::backupChunksResponse(Socket& socket, const std::string& id) {
    LOG_DEBUG(4, "BEGIN backupChunksResponse from " + id);
    socket.sendControlType(ControlType::OK);
    std::vector<Chunk> chunks;
    receiveRequestList(socket, chunks, nullptr);
    for (const Chunk& chunk : chunks) {
        if (chunkOwner(chunk).toString() != id)
            THROW_EXCEPTION(Exception("Buddy " + id + " offered a chunk of someone else (" +
                                      chunkOwner(chunk).toString() + ")"));
    }
    ReceivedChunkRequests& archive = *services.archive;
    // The room is judged for the whole request: each chunk counts the ones accepted before it, and
    // those that the requests being received meanwhile accepted. What this request accepted stays
    // promised until it ends, recorded or not.
    std::vector<ControlType> decisions;
    uint64_t accepted = 0;
    struct Promise {
        Mutex& mutex;
        uint64_t& promised;
        uint64_t bytes = 0;
        ~Promise() {
            FunctionMutexLock lock(mutex);
            promised -= bytes;
        }
    } promise{promisedMutex, promisedBytes};
    {
        FunctionMutexLock lock(promisedMutex);
        for (const Chunk& chunk : chunks) {
            if (archive.findReceivedChunk(chunk)) {
                LOG_DEBUG(4, "File " + chunk.toString() +
                                 " already stored. Will tell client not to send it again");
                decisions.push_back(ControlType::ALREADY_STORED);
                continue;
            }
            // A record may claim any 32-bit size: one larger than a chunk is never taken, whatever
            // the room.
            const uint64_t wanted = accepted + chunk.getEncodedSize();
            if (chunk.hasPossibleSize() &&
                archive.canAcceptReceivedData(UniqueID(id), promisedBytes + wanted)) {
                accepted = wanted;
                decisions.push_back(ControlType::OK);
            } else {
                LOG_DEBUG(4, "File " + chunk.toString() +
                                 " has been refused backup request. Will inform client");
                decisions.push_back(ControlType::NOT_OK);
            }
        }
        promisedBytes += accepted;
        promise.bytes = accepted;
    }
    LOG_DEBUG(5, "About to send decisions");
    sendList(socket, decisions, nullptr);
    LOG_DEBUG(5, "decisions sent");

    const std::string signerKey = services.account->keys().getBuddyPublicKey(UniqueID(id));
    // Every file received is deleted on every path that does not save it (the writer, made after
    // the list, is gone before the list deletes them).
    std::vector<std::unique_ptr<TemporaryFile>> files;
    std::vector<Chunk> received;
    {
        ReceivedChunkFiles writer(signerKey, id);
        for (size_t i = 0; i < chunks.size(); ++i) {
            if (decisions[i] != ControlType::OK)
                continue;
            files.push_back(std::make_unique<TemporaryFile>(getTempFilePath()));
            socket.receiveChunkInto(writer.begin(files.back()->getPath(), chunks[i]), chunks[i], nullptr);
            writer.end();
            received.push_back(chunks[i]);
        }
        writer.finish();
    }
    // Every file is on the disk before a row names it: the files are flushed together before they
    // move into the share, and their folders after.
    {
        // All or nothing: a failure part-way leaves none of the request recorded.
        Databases::Database& database = Databases::getMainDatabase();
        Databases::TransactionScope transaction = database.beginTransaction(false);
        try {
            std::vector<FilePath> paths;
            paths.reserve(files.size());
            for (const auto& file : files)
                paths.push_back(file->getPath());
            archive.saveReceivedChunks(paths, received);
        } catch (...) {
            database.setRollbackOnly();
            throw;
        }
        transaction.close();
    }
    for (auto& file : files)
        file->release();
    socket.sendControlType(ControlType::OK);
    LOG_DEBUG(4, "FINISH backupChunksResponse from " + id + ". " +
                     uitos(static_cast<uint32_t>(received.size())) + " recieved chunks");
}

void BuddyProtocolServer::recoverChunksResponse(Socket& socket, const std::string& id) {
    LOG_DEBUG(4, "START recoverChunksResponse from " + id);
    std::vector<Chunk> chunks;
    receiveRequestList(socket, chunks, nullptr);
    for (const Chunk& chunk : chunks) {
        if (chunkOwner(chunk).toString() != id)
            THROW_EXCEPTION(Exception("Buddy " + id + " asked for a chunk of someone else (" +
                                      chunkOwner(chunk).toString() + ")"));
    }
    ReceivedChunkRequests& archive = *services.archive;
    // One look-up for each chunk, all in one transaction: each question alone opened and closed
    // its own, three times for every chunk sent, and the peer waits for the total before any.
    std::vector<ActualFile> stored;
    const std::vector<bool> found = archive.findReceivedChunks(chunks, stored);
    uint64_t total = 0;
    for (size_t i = 0; i < chunks.size(); ++i)
        if (found[i])
            total += stored[i].size;
    socket.sendValue(total);
    for (size_t i = 0; i < chunks.size(); ++i) {
        std::unique_ptr<FileInputStream> in;
        if (found[i]) {
            try {
                in = std::make_unique<FileInputStream>(stored[i].path);
            } catch (FileException&) {
                // Deleted or stored again since it was looked up (the owner's own requests on
                // another connection): asked again, as when each chunk was looked up as it was sent.
                std::vector<ActualFile> again;
                if (archive.findReceivedChunks({chunks[i]}, again)[0])
                    in = std::make_unique<FileInputStream>(again[0].path);
            }
        }
        if (!in) {
            socket.sendControlType(ControlType::NOT_OK);
            continue;
        }
        socket.sendControlType(ControlType::OK);
        socket.sendData(*in, nullptr);
    }
    if (services.locations) {
        FunctionMutexLock lock(dataLossMutex);
        BackupLocation* location = services.locations->getLocation(UniqueID(id));
        if (location && location->getType() == 0 && dataLossSuspects.insert(id).second) {
            LOG_DEBUG(4, "One of our buddies \"" + id + "\" may have had a data loss incident.");
            location->setDoCacheRefresh();
        }
    }
    LOG_DEBUG(4, "FINISH recoverChunksResponse from " + id + " - sent " +
                     uitos(static_cast<uint32_t>(chunks.size())) + " chunks");
}

void BuddyProtocolServer::listMyChunksResponse(Socket& socket, const std::string& id) {
    LOG_DEBUG(4, "BEGIN: listMyChunksResponse to " + id);
    PingCallBack keepAlive(socket);
    const FilePath path = getTempFilePath();
    TemporaryFile file(path);
    uint32_t count = 0;
    {
        ChunkDBIterator chunks = services.archive->getReceivedChunksOfOwner(UniqueID(id));
        FileOutputStream out(path, false, false);
        serialiseVectorToStream<Chunk>(chunks, out, &keepAlive, &count);
        out.close();
    }
    FileInputStream in(path);
    socket.sendData(in, nullptr);
    LOG_DEBUG(4, "FINISH: listMyChunksResponse to " + id + " - " + uitos(count) + " chunks found");
}

// The deletes answer only once the deletion is done: a failure closes the connection unanswered
// and the client asks again.
void BuddyProtocolServer::deleteFilesResponse(Socket& socket, const std::string& id) {
    LOG_DEBUG(4, "BEGIN: deleteFilesResponse to " + id);
    std::vector<WatchedFileRun> runs;
    receiveRequestList(socket, runs, nullptr);
    requireOwner(runs, id, [](const WatchedFileRun& run) -> const UniqueID& { return run.owner; });
    LOG_DEBUG(5, "SERVER: receieved watched file run array with " +
                     uitos(static_cast<uint32_t>(runs.size())) + " entries");
    PingCallBack keepAlive(socket);
    for (const WatchedFileRun& run : runs) {
        services.archive->deleteReceivedFiles({run});
        keepAlive.progressUnknown();
    }
    socket.sendControlType(ControlType::OK);
    LOG_DEBUG(4, "FINISH: deleteFilesResponse to " + id);
}

void BuddyProtocolServer::deleteChunksResponse(Socket& socket, const std::string& id) {
    LOG_DEBUG(4, "BEGIN: deleteChunksResponse to " + id);
    std::vector<Chunk> chunks;
    receiveRequestList(socket, chunks, nullptr);
    requireOwner(chunks, id, chunkOwner);
    LOG_DEBUG(5, "SERVER: receieved watched version ID array with " +
                     uitos(static_cast<uint32_t>(chunks.size())) + " entries");
    PingCallBack keepAlive(socket);
    for (size_t first = 0; first < chunks.size(); first += DELETE_BATCH) {
        const size_t last = std::min(chunks.size(), first + DELETE_BATCH);
        services.archive->deleteReceivedChunks(
            std::vector<Chunk>(chunks.begin() + first, chunks.begin() + last));
        keepAlive.progressUnknown();
    }
    socket.sendControlType(ControlType::OK);
    LOG_DEBUG(4, "FINISH: deleteChunksResponse to " + id + ". " +
                     uitos(static_cast<uint32_t>(chunks.size())) + " chunks deleted");
}

void BuddyProtocolServer::deleteAllChunksResponse(Socket& socket, const std::string& id) {
    LOG_DEBUG(4, "BEGIN: deleteAllChunksResponse to " + id);
    PingCallBack keepAlive(socket);
    keepAlive.progressUnknown();
    services.archive->deleteAllReceivedData(UniqueID(id));
    socket.sendControlType(ControlType::OK);
    LOG_DEBUG(4, "FINISH: deleteAllChunksResponse to " + id);
}

void BuddyProtocolServer::connectionReverseResponse(std::unique_ptr<Socket> socket, const std::string& id) {
    LOG_DEBUG(4, "BEGIN connectionReverseResponse from " + id);
    bytes token;
    socket->receiveValue(token);
    services.reversePen->addReverseConnection(token, std::move(socket));
}

} // namespace Velmora

namespace Velmora {

BuddyTCPServer::BuddyTCPServer(const UserKeys* user, ServerPorts& ports,
                               BuddyProtocolServer::Services services)
    : TCPRemoteBackupServer(user, ports), protocol(services) {}

BuddyTCPServer::~BuddyTCPServer() {
    shutdown();
}

bool BuddyTCPServer::admitsConnections() const {
    return true;
}

void BuddyTCPServer::handleIncomingConnection(std::unique_ptr<Socket>& socket) {
    protocol.handleIncomingConnection(socket, [this](std::unique_ptr<Socket>& s) { return takeSocket(s); });
}

} // namespace Velmora
