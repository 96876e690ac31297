#include "locations/SelfManagedBackupLocation.h"

#include "database/Database.h"
#include "database/MainDatabase.h"
#include "locations/BackupSpaceCheck.h"
#include "locations/ChunkEncodingAhead.h"
#include "locations/PingRequests.h"
#include "platform/Exceptions.h"
#include "platform/HelperThreads.h"
#include "platform/Logging.h"
#include "platform/Thread.h"
#include "streams/FileStreams.h"
#include "streams/MemoryStreams.h"
#include "streams/Streams.h"
#include "supernode/UserKeys.h"
#include "watch/ChunkFileOutput.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

namespace Velmora {

namespace {

// A batch of chunks fetched back is received on this many threads beside the download's own, one
// for every FILES_PER_HELPER chunks.
constexpr size_t MOST_HELPERS = 3;
constexpr size_t FILES_PER_HELPER = 16;

std::vector<FilePath> pathsOf(const std::vector<ActualFile>& files) {
    std::vector<FilePath> paths;
    paths.reserve(files.size());
    for (const ActualFile& file : files)
        paths.push_back(file.path);
    return paths;
}

// The own user's keys as they were when a batch began, for the threads that encode its chunks:
// copies, so that no thread calls into the user's record while another changes it.
class KeysOfBatch : public UserKeys {
public:
    explicit KeysOfBatch(const UserKeys& keys)
        : keys(keys), id(keys.getUniqueID()), publicKey(keys.getPublicKey()),
          privateKey(keys.getPrivateKey()), fileKey(keys.getFileKey()), filenameKey(keys.getFilenameKey()) {}
    UniqueID getUniqueID() const override { return id; }
    std::string getFilenameKey() const override { return filenameKey; }
    std::string getPublicKey() const override { return publicKey; }
    std::string getPrivateKey() const override { return privateKey; }
    std::string getFileKey() const override { return fileKey; }
    std::string getBuddyPublicKey(const UniqueID& buddy) const override {
        return keys.getBuddyPublicKey(buddy);
    }

private:
    const UserKeys& keys;
    UniqueID id;
    std::string publicKey, privateKey, fileKey, filenameKey;
};

// The version files of a batch's chunks, looked up in the main database (one read transaction) in
// the batch's order: on a thread of their own, while the store already encodes and writes the
// chunks whose files are known; or, when the calling thread holds a transaction of the main
// database (which may lock every other thread out of it until the caller commits), all of them
// at once on the calling thread, a failure thrown from the constructor. The destructor stops the
// lookups and waits for the thread.
class VersionFileLookups {
public:
    explicit VersionFileLookups(const std::vector<Chunk>& chunks) : chunks(chunks), files(chunks.size()) {
        if (Databases::getMainDatabase().isInTransaction()) {
            lookUp();
            rethrowFailure();
        } else {
            worker = std::thread([this] { lookUp(); });
        }
    }
    // The files already known, one per chunk.
    VersionFileLookups(const std::vector<Chunk>& chunks, std::vector<FilePath> known)
        : chunks(chunks), files(std::move(known)), ready(files.size()), finished(true) {}
    VersionFileLookups(const VersionFileLookups&) = delete;
    VersionFileLookups& operator=(const VersionFileLookups&) = delete;
    ~VersionFileLookups() {
        cancelled = true;
        if (worker.joinable())
            worker.join();
    }

    // The file of chunk i, waiting for its lookup; the lookups' failure when they stopped before
    // it.
    FilePath get(size_t i) {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return ready > i || finished; });
        if (ready > i)
            return files[i];
        if (failure)
            std::rethrow_exception(failure);
        THROW_EXCEPTION(Exception("Version lookups stopped before chunk " + chunks[i].toString()));
    }
    // Stops the lookups and waits for them; then their failure, if they had one, so that the
    // batch fails for it rather than for the writes that waited on it.
    void rethrowFailure() {
        cancelled = true;
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return finished; });
        if (failure)
            std::rethrow_exception(failure);
    }

private:
    void lookUp() {
        std::exception_ptr failed;
        try {
            Databases::TransactionScope lookups = Databases::getMainDatabase().beginTransaction(false);
            for (size_t i = 0; i < chunks.size() && !cancelled; ++i) {
                FilePath file = chunks[i].getStoredVersionFile();
                std::lock_guard<std::mutex> lock(mutex);
                files[i] = std::move(file);
                ready = i + 1;
                changed.notify_all();
            }
            lookups.close();
        } catch (...) {
            failed = std::current_exception();
        }
        std::lock_guard<std::mutex> lock(mutex);
        failure = failed;
        finished = true;
        changed.notify_all();
    }

    const std::vector<Chunk>& chunks;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<FilePath> files;
    size_t ready = 0; // files[0, ready) are known
    bool finished = false;
    std::exception_ptr failure;
    std::atomic<bool> cancelled{false};
    std::thread worker;
};

// A chunk's encoded stream made at its first use, on the thread that reads it: opening the
// version file, the cipher with its random IV and the signature cost about as much as writing a
// small chunk, and the store reads its streams on several threads.
class EncodedOnFirstUse : public InputStream {
public:
    EncodedOnFirstUse(const Chunk& chunk, VersionFileLookups& lookups, size_t position, const UserKeys& keys)
        : chunk(chunk), lookups(lookups), position(position), keys(keys) {}
    uint64_t getLength() const override { return opened().getLength(); }
    uint32_t read(char* buffer, uint32_t maximum) override { return opened().read(buffer, maximum); }
    void close() override {
        if (stream)
            stream->close();
    }

private:
    InputStream& opened() const {
        if (!stream)
            stream = chunk.openEncodedStream(lookups.get(position), keys);
        return *stream;
    }

    const Chunk chunk;
    VersionFileLookups& lookups;
    const size_t position;
    const UserKeys& keys;
    mutable std::unique_ptr<InputStream> stream;
};

// A batch's chunks as the streams a store reads. A store that reads its streams on several
// threads encodes them there, each as soon as its version file is known, the lookups running
// beside the writes; another store gets them encoded ahead on several threads. `known`, when
// given, holds the chunks' version files, looked up before.
class EncodedChunks {
public:
    EncodedChunks(const std::vector<Chunk>& chunks, bool storeReadsInParallel,
                  const std::vector<FilePath>* known = nullptr) {
        streams.reserve(chunks.size());
        if (storeReadsInParallel) {
            keys = std::make_unique<KeysOfBatch>(getUserKeys());
            lookups = known ? std::make_unique<VersionFileLookups>(chunks, *known)
                            : std::make_unique<VersionFileLookups>(chunks);
            for (size_t i = 0; i < chunks.size(); ++i)
                streams.push_back(std::make_unique<EncodedOnFirstUse>(chunks[i], *lookups, i, *keys));
        } else if (known) {
            for (size_t i = 0; i < chunks.size(); ++i)
                streams.push_back(chunks[i].openEncodedStream((*known)[i], getUserKeys()));
            encodeChunksAhead(streams);
        } else {
            {
                // Each chunk's version is looked up in the main database: one read transaction for
                // the batch instead of taking and dropping the database's lock for every lookup.
                Databases::TransactionScope versions = Databases::getMainDatabase().beginTransaction(false);
                for (const Chunk& chunk : chunks)
                    streams.push_back(chunk.openEncodedStream());
                versions.close();
            }
            encodeChunksAhead(streams);
        }
        for (const auto& stream : streams)
            pointers.push_back(stream.get());
    }
    const std::vector<InputStream*>& inputs() const { return pointers; }
    // Stops the lookups and throws their failure, if they had one, so that a batch fails for it
    // rather than for the writes that waited on it.
    void rethrowLookupFailure() {
        if (lookups)
            lookups->rethrowFailure();
    }

private:
    // Declared before the streams that use them, so that they outlive them.
    std::unique_ptr<KeysOfBatch> keys;
    std::unique_ptr<VersionFileLookups> lookups;
    std::vector<std::unique_ptr<InputStream>> streams;
    std::vector<InputStream*> pointers;
};

} // namespace

SelfManagedBackupLocation::SelfManagedBackupLocation(bool synchroStatus, BackupLocationType locationType,
                                                     IndexStorage* indexStorage, BackupStorage* backupStorage)
    : BackupLocationBase(synchroStatus), indexStorage(indexStorage), backupStorage(backupStorage),
      locationType(locationType) {}

void SelfManagedBackupLocation::schedulePing() {
    ::Velmora::schedulePing(getUniqueID());
}

std::vector<Chunk> SelfManagedBackupLocation::checkSpaceAndAllowance(const std::vector<Chunk>& chunks,
                                                                     uint64_t freeSpaceBudget,
                                                                     const uint64_t* allowanceBudget) {
    return Velmora::checkSpaceAndAllowance(chunks, freeSpaceBudget, allowanceBudget, getUserKeys());
}

// The batch operations keep their no-throw contract through this: a failure is logged the way its
// kind deserves, the location is handed to the ping thread, and false tells the caller to report
// nothing done. An interruption is not hidden: the thread stays marked, so its next interruption
// point raises.
template <class Body>
static bool runCaught(SelfManagedBackupLocation& location, const char* doing, Body&& body) {
    const std::string what(doing);
    try {
        body();
        return true;
    } catch (ThreadInterruptedException&) {
        LOG_DEBUG(4, "Caught interrupted exception while doing " + what);
        Thread::interruptCurrent();
    } catch (NetworkException& e) {
        LOG_DEBUG(4, "Caught Network ex while doing " + what + ": " + e.getMessage());
    } catch (NotEnoughSpaceOnBuddyException& e) {
        LOG_DEBUG(4, "Caught NotEnoughSpaceOnBuddyException ex while doing " + what + ": " + e.getMessage());
    } catch (Exception& e) {
        LOG_WARNING_EX("Caught exception while doing " + what, e);
    } catch (std::exception& e) {
        LOG_WARNING("Caught exception while doing " + what + e.what());
    }
    location.schedulePing();
    return false;
}

void SelfManagedBackupLocation::findAlreadyStoredChunks(const std::vector<Chunk>& chunks,
                                                        std::vector<Chunk>& stored,
                                                        std::vector<FilePath>& storedPaths,
                                                        std::vector<Chunk>& toWrite) {
    std::map<Chunk, FilePath> indexed;
    indexStorage->lookupIndexPath(chunks, indexed);
    if (indexed.empty()) {
        toWrite.insert(toWrite.end(), chunks.begin(), chunks.end());
        return;
    }
    for (const Chunk& chunk : chunks) {
        auto entry = indexed.find(chunk);
        if (entry == indexed.end()) {
            toWrite.push_back(chunk);
        } else {
            stored.push_back(chunk);
            storedPaths.push_back(entry->second);
        }
    }
}

std::vector<Chunk> SelfManagedBackupLocation::backupChunks(const std::vector<Chunk>& chunks,
                                                           ChunkTransferProgress* progress) {
    if (chunks.empty())
        return {};
    std::vector<Chunk> done;
    runCaught(*this, "backup files", [&] {
        std::vector<Chunk> stored, toWrite;
        std::vector<FilePath> storedPaths;
        findAlreadyStoredChunks(
            checkSpaceAndAllowance(chunks, backupBudgetFromFreeSpace(getFreeSpace()), nullptr), stored,
            storedPaths, toWrite);

        std::vector<Chunk> recorded;
        std::vector<FilePath> recordedPaths;
        if (!toWrite.empty()) {
            EncodedChunks encoded(toWrite, backupStorage->readsStreamsInParallel());
            // The index rows are written while the later files still are, and commit once every
            // file is durable: a row never names a file that a crash could lose.
            std::unique_ptr<IndexEntries> entries;
            try {
                Thread::checkInterrupted();
                entries = indexStorage->beginIndexEntries();
                recordedPaths = backupStorage->writeBackupFilesTellingEach(
                    encoded.inputs(), progress,
                    [&](size_t i, const FilePath& path) { entries->add(toWrite[i], path); });
            } catch (...) {
                encoded.rethrowLookupFailure();
                throw;
            }
            try {
                entries->commit();
            } catch (...) {
                deleteUnindexedFiles(recordedPaths);
                throw;
            }
            recorded = toWrite;
        }
        if (stored.size() != storedPaths.size())
            THROW_EXCEPTION(Exception("Assertion failed."));
        recorded.insert(recorded.end(), stored.begin(), stored.end());
        recordedPaths.insert(recordedPaths.end(), storedPaths.begin(), storedPaths.end());
        recordStoredChunks(recorded, recordedPaths);
        done = std::move(recorded);
    });
    return done;
}

void SelfManagedBackupLocation::deleteUnindexedFiles(const std::vector<FilePath>& paths) {
    // Files no row names would never be reclaimed, and on a full disk they are what keeps every
    // later batch from fitting.
    try {
        backupStorage->deleteBackupFiles(paths, nullptr);
    } catch (Exception& e) {
        LOG_WARNING_EX("Couldn't delete the files of a batch whose index entries failed", e);
    }
}

// Staged batches taken together, finished in the order they were staged.
class SelfManagedBackupLocation::StagedBatch : public StagedChunks {
public:
    explicit StagedBatch(SelfManagedBackupLocation& location) : location(location) {}
    StagedBatch(const StagedBatch&) = delete;
    StagedBatch& operator=(const StagedBatch&) = delete;
    ~StagedBatch() override {
        if (!finished && !written.empty())
            location.deleteUnindexedFiles(writtenPaths);
    }

    void absorb(std::unique_ptr<StagedChunks> later) override {
        auto* other = dynamic_cast<StagedBatch*>(later.get());
        if (!other || &other->location != &location || finished || other->finished)
            THROW_EXCEPTION(Exception("Assertion failed."));
        append(written, other->written);
        append(writtenPaths, other->writtenPaths);
        append(stored, other->stored);
        append(storedPaths, other->storedPaths);
        other->finished = true;
    }

    std::vector<Chunk> finish() override {
        if (finished)
            THROW_EXCEPTION(Exception("Assertion failed."));
        finished = true;
        std::vector<Chunk> done;
        runCaught(location, "backup files", [&] {
            if (!written.empty()) {
                std::vector<FilePath> copies;
                try {
                    keepIndexedFiles(copies);
                    // The files are durable before a row names them.
                    location.backupStorage->syncBackupFiles();
                    location.indexStorage->addIndexEntries(written, writtenPaths);
                } catch (...) {
                    location.deleteUnindexedFiles(writtenPaths);
                    location.deleteUnindexedFiles(copies);
                    throw;
                }
                if (!copies.empty())
                    location.deleteUnindexedFiles(copies);
            }
            std::vector<Chunk> recorded = std::move(written);
            std::vector<FilePath> recordedPaths = std::move(writtenPaths);
            append(recorded, stored);
            append(recordedPaths, storedPaths);
            location.recordStoredChunks(recorded, recordedPaths);
            done = std::move(recorded);
        });
        return done;
    }

    // Set by the stage: the chunks whose files it wrote.
    std::vector<Chunk> written;
    std::vector<FilePath> writtenPaths;

private:
    // The index is read here rather than at the stage, where it would wait for the commits of the
    // batches before: a chunk the index already held (its record was lost) keeps its indexed
    // file, and the copy just written goes to `copies`.
    void keepIndexedFiles(std::vector<FilePath>& copies) {
        std::map<Chunk, FilePath> indexed;
        location.indexStorage->lookupIndexPath(written, indexed);
        if (indexed.empty())
            return;
        std::vector<Chunk> fresh;
        std::vector<FilePath> freshPaths;
        for (size_t i = 0; i < written.size(); ++i) {
            const auto entry = indexed.find(written[i]);
            if (entry == indexed.end()) {
                fresh.push_back(written[i]);
                freshPaths.push_back(writtenPaths[i]);
            } else {
                stored.push_back(written[i]);
                storedPaths.push_back(entry->second);
                copies.push_back(writtenPaths[i]);
            }
        }
        written = std::move(fresh);
        writtenPaths = std::move(freshPaths);
    }

    template <class T> static void append(std::vector<T>& to, std::vector<T>& from) {
        to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
        from.clear();
    }

    SelfManagedBackupLocation& location;
    // Chunks the index already held, with their indexed files.
    std::vector<Chunk> stored;
    std::vector<FilePath> storedPaths;
    bool finished = false;
};

// The version files of a batch: those the chunk queue's tests read, the others looked up on the
// caller's thread in one read transaction; a lookup that fails fails the batch when it is staged,
// as a failed write would.
class SelfManagedBackupLocation::PreparedBatch : public PreparedChunks {
public:
    PreparedBatch(SelfManagedBackupLocation& location, const std::vector<Chunk>& chunks,
                  const std::vector<FilePath>& versionFiles)
        : location(location), chunks(chunks) {
        try {
            if (!versionFiles.empty() && versionFiles.size() != chunks.size())
                THROW_EXCEPTION(Exception("Assertion failed."));
            files = versionFiles;
            files.resize(chunks.size());
            if (std::any_of(files.begin(), files.end(), [](const FilePath& file) { return file.empty(); })) {
                Databases::TransactionScope versions = Databases::getMainDatabase().beginTransaction(false);
                for (size_t i = 0; i < chunks.size(); ++i)
                    if (files[i].empty())
                        files[i] = chunks[i].getStoredVersionFile();
                versions.close();
            }
        } catch (...) {
            failure = std::current_exception();
        }
    }

    std::unique_ptr<StagedChunks> stage(ChunkTransferProgress* progress) override {
        auto batch = std::make_unique<StagedBatch>(location);
        if (chunks.empty())
            return batch;
        const bool staged = runCaught(location, "backup files", [&] {
            if (failure)
                std::rethrow_exception(failure);
            std::vector<Chunk> toWrite = location.checkSpaceAndAllowance(
                chunks, backupBudgetFromFreeSpace(location.getFreeSpace()), nullptr);
            // The chunks that fit are the leading ones.
            files.resize(toWrite.size());
            EncodedChunks encoded(toWrite, location.backupStorage->readsStreamsInParallel(), &files);
            Thread::checkInterrupted();
            batch->writtenPaths =
                location.backupStorage->writeBackupFilesUnsynced(encoded.inputs(), progress);
            batch->written = std::move(toWrite);
        });
        // A failed write deleted its own files; a batch that failed stores nothing.
        if (!staged)
            return std::make_unique<StagedBatch>(location);
        return batch;
    }

private:
    SelfManagedBackupLocation& location;
    const std::vector<Chunk> chunks;
    std::vector<FilePath> files;
    std::exception_ptr failure;
};

std::unique_ptr<PreparedChunks>
SelfManagedBackupLocation::prepareChunks(const std::vector<Chunk>& chunks,
                                         const std::vector<FilePath>& versionFiles) {
    return std::make_unique<PreparedBatch>(*this, chunks, versionFiles);
}

std::vector<int32_t> SelfManagedBackupLocation::recoverChunks(const std::vector<Chunk>& chunks,
                                                              const std::vector<FilePath>& destinations,
                                                              ChunkTransferProgress* progress) {
    return recover(chunks, destinations, nullptr, progress);
}

std::vector<int32_t> SelfManagedBackupLocation::recoverChunksIntoMemory(
    const std::vector<Chunk>& chunks, const std::vector<FilePath>& destinations,
    std::vector<std::string>& inMemory, ChunkTransferProgress* progress) {
    inMemory.assign(chunks.size(), std::string());
    std::vector<int32_t> statuses = recover(chunks, destinations, &inMemory, progress);
    dropUnrecoveredBytes(statuses, inMemory);
    return statuses;
}

std::vector<int32_t> SelfManagedBackupLocation::recover(const std::vector<Chunk>& chunks,
                                                        const std::vector<FilePath>& destinations,
                                                        std::vector<std::string>* inMemory,
                                                        ChunkTransferProgress* progress) {
    std::vector<int32_t> statuses(chunks.size(), CHUNK_NOT_RECOVERED);
    const bool completed = runCaught(*this, "recover files", [&] {
        if (destinations.size() != chunks.size() || (inMemory && inMemory->size() != chunks.size()))
            THROW_EXCEPTION(Exception("Assertion failed."));
        const LocationWatchedVersionStore& store = getStoredChunks();
        const std::string publicKey = getUserKeys().getPublicKey();
        std::vector<std::unique_ptr<ChunkFileOutput>> outputs;
        // Each file's headers are kept as its bytes pass, so that its check need not open it again.
        std::vector<std::unique_ptr<ChunkFileHead>> heads;
        std::vector<size_t> positions;
        std::vector<FilePath> storedFiles;
        std::vector<uint64_t> storedSizes;
        std::vector<ActualFile> stored;
        const std::vector<bool> held = store.findChunks(chunks, stored);
        for (size_t i = 0; i < chunks.size(); ++i) {
            if (!held[i]) {
                statuses[i] = CHUNK_NOT_HELD;
                continue;
            }
            positions.push_back(i);
            storedFiles.push_back(stored[i].path);
            storedSizes.push_back(chunks[i].getEncodedSize());
            statuses[i] = CHUNK_RECOVERED;
        }
        // Making a file costs the file system more than filling it with a chunk: a batch's files
        // are made on several threads at once (in folders of their own, so that they do not wait
        // for one another's folder).
        outputs.resize(positions.size());
        heads.resize(positions.size());
        const size_t helpers = Platform::helpersFor(positions.size(), FILES_PER_HELPER, MOST_HELPERS);
        Platform::forEachOnHelpersOrThrow(positions.size(), helpers, [&](size_t k) {
            const size_t i = positions[k];
            // A chunk kept in memory needs no file: its bytes are checked as they pass.
            OutputStream* sink = nullptr;
            if (inMemory && destinations[i].empty()) {
                (*inMemory)[i].reserve(chunks[i].getEncodedSize());
                sink = new MemoryOutputStream(&(*inMemory)[i]);
            } else {
                sink = new FileOutputStream(destinations[i], false, false);
            }
            outputs[k] = std::make_unique<ChunkFileOutput>(
                std::make_unique<Cryptography::EmbeddedSignatureVerifierOutputStream>(sink, publicKey),
                chunks[i], destinations[i]);
            heads[k] = std::make_unique<ChunkFileHead>(*outputs[k]->verifier);
        });
        std::vector<OutputStream*> sinks;
        for (const auto& head : heads)
            sinks.push_back(head.get());
        backupStorage->readBackupFiles(sinks, storedFiles, storedSizes, progress);
        // A chunk's signature costs more to check than its file to read: the batch's checks are
        // shared out as its files were. What they found is then taken in the batch's order.
        const std::vector<std::exception_ptr> unverified = Platform::forEachOnHelpersCatching(
            outputs.size(), helpers, [&](size_t k) { outputs[k]->verify(*heads[k]); });
        std::vector<Chunk> damaged;
        std::vector<FilePath> damagedFiles;
        for (size_t k = 0; k < outputs.size(); ++k) {
            if (!unverified[k])
                continue;
            try {
                std::rethrow_exception(unverified[k]);
            } catch (IntegrityException& e) {
                LOG_WARNING_EX("Failed verification of chunk downloaded from " + getName(), e);
                statuses[positions[k]] = CHUNK_FAILED_VERIFICATION;
                damaged.push_back(chunks[positions[k]]);
                damagedFiles.push_back(storedFiles[k]);
            }
        }
        dropDamagedChunks(damaged, damagedFiles);
    });
    if (!completed)
        statuses.assign(chunks.size(), CHUNK_NOT_RECOVERED);
    return statuses;
}

void SelfManagedBackupLocation::dropDamagedChunks(const std::vector<Chunk>& chunks,
                                                  const std::vector<FilePath>& files) {
    if (chunks.empty())
        return;
    // A stored copy that fails verification is of no use to anyone: while its record stays, the
    // chunk counts as stored here, is never sent again and every restore asks for it again.
    for (const Chunk& chunk : chunks)
        LOG_WARNING("Dropped chunk that failed verification at " + getName() +
                    ", to be sent again: " + chunk.toString());
    try {
        removeChunkFiles(chunks, files, nullptr, true, true);
    } catch (Exception& e) {
        LOG_WARNING_EX("Couldn't drop chunks that failed verification at " + getName(), e);
    }
}

void SelfManagedBackupLocation::removeChunkFiles(const std::vector<Chunk>& chunks,
                                                 const std::vector<FilePath>& files,
                                                 ProgressCallback* progress, bool removeIndex,
                                                 bool removeRecords) {
    try {
        if (removeIndex)
            indexStorage->removeIndexEntry(chunks);
        backupStorage->deleteBackupFiles(files, progress);
    } catch (Exception&) {
        schedulePing();
        throw;
    }
    if (removeRecords) {
        const LocationWatchedVersionStore& store = getStoredChunks();
        for (const Chunk& chunk : chunks)
            store.deleteChunk(chunk);
    }
}

void SelfManagedBackupLocation::deleteFiles(const std::vector<WatchedFileRun>& runs,
                                            ProgressCallback* progress) {
    const LocationWatchedVersionStore& store = getStoredChunks();
    std::vector<Chunk> chunks;
    std::vector<ActualFile> files;
    for (const WatchedFileRun& run : runs)
        store.getChunksOfWatchedFile(run, chunks, &files);
    std::vector<FilePath> paths = pathsOf(files);
    // A deletion queued while the location was out of reach comes here after the backup manager
    // dropped the records of the runs: without the index's rows the chunk files would stay for
    // good, and the next full list would record them as held again.
    const std::set<WatchedFileRun> wanted(runs.begin(), runs.end());
    const std::set<Chunk> recorded(chunks.begin(), chunks.end());
    std::vector<Chunk> indexed;
    std::vector<FilePath> indexedPaths;
    try {
        indexStorage->listIndex(indexed, indexedPaths, progress);
    } catch (Exception&) {
        schedulePing();
        throw;
    }
    for (size_t i = 0; i < indexed.size() && i < indexedPaths.size(); ++i)
        if (wanted.count(indexed[i].id.run) && !recorded.count(indexed[i])) {
            chunks.push_back(indexed[i]);
            paths.push_back(indexedPaths[i]);
        }
    removeChunkFiles(chunks, paths, progress, true, true);
}

void SelfManagedBackupLocation::deleteChunks(const std::vector<Chunk>& chunks, ProgressCallback* progress) {
    const LocationWatchedVersionStore& store = getStoredChunks();
    std::vector<Chunk> kept;
    std::vector<FilePath> files;
    for (const Chunk& chunk : chunks) {
        ActualFile stored;
        if (!store.findChunk(chunk, &stored)) {
            LOG_WARNING("Cannot delete chunk as it doesn't exist at this location");
            continue;
        }
        kept.push_back(chunk);
        files.push_back(stored.path);
    }
    removeChunkFiles(kept, files, progress, true, true);
}

void SelfManagedBackupLocation::deleteAllChunks() {
    try {
        indexStorage->clearIndex();
    } catch (Exception&) {
        schedulePing();
        throw;
    }
    const LocationWatchedVersionStore& store = getStoredChunks();
    std::vector<Chunk> chunks;
    std::vector<ActualFile> files;
    store.getChunks(chunks, &files);
    removeChunkFiles(chunks, pathsOf(files), nullptr, false, true);
    store.deleteAll();
}

void SelfManagedBackupLocation::getLiveChunks(std::vector<Chunk>& chunks, std::vector<FilePath>& paths,
                                              ProgressCallback* progress) {
    indexStorage->listIndex(chunks, paths, progress);
    selfTestIndex(chunks, paths, progress);
}

void SelfManagedBackupLocation::selfTestIndex(std::vector<Chunk>& chunks, std::vector<FilePath>& paths,
                                              ProgressCallback* progress) {
    runCaught(*this, "self test", [&] {
        const std::vector<FilePath> missing = backupStorage->testIndexFiles(paths, progress);
        if (missing.empty())
            return;
        if (chunks.size() != paths.size())
            THROW_EXCEPTION(Exception("Assertion failed."));
        std::map<FilePath, Chunk> byPath;
        for (size_t i = 0; i < chunks.size(); ++i)
            byPath[paths[i]] = chunks[i];
        std::vector<Chunk> dropped;
        for (const FilePath& path : missing) {
            auto entry = byPath.find(path);
            if (entry == byPath.end()) {
                LOG_WARNING("testIndexFiles() supplied path which wasn't in the input vector" +
                            path.toUTF8());
                continue;
            }
            LOG_WARNING("Found chunk index where matching file is missing in SelfManagedBackupLocation: " +
                        path.toUTF8() + ", " + entry->second.toString());
            dropped.push_back(entry->second);
            byPath.erase(entry);
        }
        indexStorage->removeIndexEntry(dropped);
        chunks.clear();
        paths.clear();
        for (auto& [path, chunk] : byPath) {
            paths.push_back(path);
            chunks.push_back(chunk);
        }
    });
}

} // namespace Velmora
