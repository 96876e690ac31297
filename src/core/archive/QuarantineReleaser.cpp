#include "archive/QuarantineReleaser.h"

#include "database/Database.h"
#include "database/MainDatabase.h"
#include "platform/Conversions.h"
#include "platform/Exceptions.h"
#include "platform/FileOperations.h"
#include "platform/Logging.h"
#include "platform/RunAside.h"
#include "platform/Thread.h"
#include "runtime/FileChangedCallback.h"
#include "streams/ProgressCallback.h"
#include "streams/crypto/AES.h"
#include "supernode/LocalUser.h"
#include "watch/DirectoryStatus.h"
#include "watch/SnapshotWorkers.h"
#include "watch/Version.h"
#include "watch/WatchedFile.h"

#include <algorithm>
#include <chrono>
#include <cryptopp/cryptlib.h>
#include <list>
#include <memory>
#include <thread>

namespace Velmora {

namespace {

constexpr int64_t UNKNOWN = -1;
// The most joins at once: one per core, at most this many.
constexpr unsigned MAX_JOINERS = 8;

unsigned joinerCount() {
    // Asked for every version handed over, and the question costs system calls: once a run.
    static const unsigned count = std::clamp(std::thread::hardware_concurrency(), 1u, MAX_JOINERS);
    return count;
}

} // namespace

QuarantineReleaser::QuarantineReleaser(IRecoverVersions& recover, const WatchedVersionStore& quarantine,
                                       bool recordsOnly)
    : recover(recover), quarantine(quarantine), recordsOnly(recordsOnly) {
    inMemory = quarantine.countForBuddy() < IN_MEMORY_ROW_LIMIT;
    if (!inMemory) {
        quarantine.getWatchedFileRuns(runs);
        return;
    }
    std::vector<Chunk> chunks;
    std::vector<ActualFile> actuals;
    quarantine.getChunksForBuddy(chunks, &actuals);
    Thread::checkInterrupted();
    for (const Chunk& chunk : chunks)
        runs.insert(chunk.id.run);
    Thread::checkInterrupted();
    for (const Chunk& chunk : chunks)
        chunkCache[chunk.id.run][chunk.id.version][chunk.chunk] = chunk;
    Thread::checkInterrupted();
    for (size_t i = 0; i < chunks.size(); ++i)
        fileCache[chunks[i]] = actuals[i].path;
}

QuarantineReleaser::~QuarantineReleaser() {
    abandonJoins();
}

bool QuarantineReleaser::releaseAll(const uint32_t* timeLimitMs, ProgressCallback* progress) {
    Thread::checkInterrupted();
    const TimeStamp start = Platform::getCurrentTime();
    Databases::TransactionScope wholePass;
    // Declared after the pass's transaction: on the way out, an exception's too, the folder rows
    // go into it before it commits.
    std::unique_ptr<DirectoryStatus::BatchScope> folderCounts;
    if (recordsOnly) {
        wholePass = Databases::getMainDatabase().beginTransaction(false);
        // Every file recorded adds itself to its folders' counts up to the root: in one
        // transaction they are written once for the pass, not once for every file.
        folderCounts = std::make_unique<DirectoryStatus::BatchScope>();
    }
    // Otherwise the records are committed in batches: every commit waits for the disk, and one
    // version alone writes its records in two. A batch ends after the run in which it has been
    // open RELEASE_BATCH_MS, or before the pass waits for a join (finishJoined), so that the
    // download work, which writes quarantine rows meanwhile, never waits long. An exception (a
    // cancel) commits what was done too, as a commit per version did; the rebuild tells a
    // version's status only once its records are committed.
    bool handedOver = false;
    uint64_t position = 0;
    // A cancel or a failure stops the joins; the versions not finished stay in quarantine, as a
    // version whose rebuild is interrupted does. What was finished is committed with the batch.
    try {
        for (const WatchedFileRun& run : runs) {
            if (!recordsOnly && batch.isEmpty())
                openBatch();
            if (position % RUNS_PER_REPORT == 0) {
                Thread::checkInterrupted();
                if (progress) {
                    ActivityProgress report;
                    report.done = std::min<uint64_t>(position, runs.size());
                    report.total = runs.size();
                    report.bytesPerSecond = UNKNOWN;
                    report.remainingMs = UNKNOWN;
                    progress->progress(report);
                }
            }
            ++position;
            if (releaseRun(run))
                handedOver = true;
            // The batches that have reached the disk are recorded and committed at once: the
            // restore waiting for their versions hears of them only then.
            if (recordAllMoving(false))
                batch.close();
            const auto now = std::chrono::steady_clock::now();
            if (!finished.empty() && now - finishedStart >= std::chrono::milliseconds(RELEASE_BATCH_MS)) {
                moveFinished();
                batch.close();
            } else if (!batch.isEmpty() && now - batchStart >= std::chrono::milliseconds(RELEASE_BATCH_MS)) {
                batch.close();
            }
            if (timeLimitMs && handedOver && start.isOutOfDateMs(*timeLimitMs))
                break;
        }
        if (!recordsOnly && batch.isEmpty() && !handed.empty())
            openBatch();
        finishAll();
    } catch (...) {
        abandonJoins();
        // Committed quietly: the exception that ends the pass is the one its caller hears of.
        Databases::TransactionScope ending = std::move(batch);
        throw;
    }
    batch.close();
    if (folderCounts) {
        folderCounts->flush();
        folderCounts.reset();
    }
    wholePass.close();
    return handedOver;
}

void QuarantineReleaser::openBatch() {
    batch = Databases::getMainDatabase().beginTransaction(false);
    batchStart = std::chrono::steady_clock::now();
}

bool QuarantineReleaser::releaseRun(const WatchedFileRun& run) {
    VersionChunks versions;
    getChunksOfRun(run, versions);
    bool handedOver = false;
    bool first = true;
    RunRecords records;
    for (const auto& [number, chunks] : versions) {
        // A later version is released only once the earlier ones are local.
        if (!first)
            finishAll();
        first = false;
        if (releaseVersion(run, chunks, records))
            handedOver = true;
    }
    return handedOver;
}

void QuarantineReleaser::getChunksOfRun(const WatchedFileRun& run, VersionChunks& out) {
    if (inMemory) {
        auto found = chunkCache.find(run);
        if (found != chunkCache.end())
            out = found->second;
        return;
    }
    std::vector<Chunk> chunks;
    std::vector<ActualFile> actuals;
    // A rebuilding pass asks for each chunk's file when it comes to its version: its batches
    // commit in between, and the download work quarantines meanwhile.
    quarantine.getChunksOfWatchedFile(run, chunks, recordsOnly ? &actuals : nullptr);
    runFiles.clear();
    for (size_t i = 0; i < chunks.size(); ++i) {
        const Chunk& chunk = chunks[i];
        if (!(chunk.id.run == run))
            THROW_EXCEPTION(Exception("Assertion failed."));
        out[chunk.id.version][chunk.chunk] = chunk;
        if (recordsOnly)
            runFiles[chunk] = actuals[i].path;
    }
}

bool QuarantineReleaser::getQuarantinedFile(const Chunk& chunk, FilePath& file) {
    if (inMemory || recordsOnly) {
        const std::map<Chunk, FilePath>& known = inMemory ? fileCache : runFiles;
        auto found = known.find(chunk);
        if (found == known.end())
            return false;
        file = found->second;
    } else {
        ActualFile actual;
        if (!quarantine.findChunk(chunk, &actual))
            return false;
        file = actual.path;
    }
    // A row whose file has gone counts as a placeholder: its chunk must be fetched again.
    return !file.empty() && Platform::doesFileExist(file);
}

bool QuarantineReleaser::findOrCreateWatchedFile(const WatchedFileRun& run, WatchedFile& file,
                                                 bool& created) {
    created = false;
    if (cache.getWatchedFile(run, file))
        return true;
    const std::string key = getLocalUser().getFilenameKey();
    FilePath path;
    try {
        path = Cryptography::decryptFilePath(run.path.toString(), key);
    } catch (CryptoPP::Exception& e) {
        LOG_WARNING("Couldn't decrypt the path of quarantined chunks of " + run.toString() + ": " + e.what());
        return false;
    }
    // The new record must be found again by the run, or every later pass would make another.
    if (path.empty() || Cryptography::encryptFilePath(path, key).toString() != run.path.toString()) {
        LOG_WARNING("The path of quarantined chunks of " + run.toString() + " doesn't encrypt back to it");
        return false;
    }
    file = WatchedFile::insert(path, run.firstTimestamp, BL_NOT, WatchedFile::RS_RECOVERED);
    created = true;
    return true;
}

bool QuarantineReleaser::findOrAddVersion(const WatchedFileRun& run, const WatchedVersionID& id,
                                          WatchedFile& file, RunRecords& records, Version& version) {
    // A file this pass created has the versions it added, each under a number of its own: the
    // one asked for is new, and the questions below are answered without the table.
    const bool known = recordsOnly && records.created;
    if (!known && cache.getVersion(id, version))
        return true;
    if (id.version > 0) {
        Version previous;
        if (known ? id.version - 1 >= records.versions : !file.getVersion(id.version - 1, previous)) {
            LOG_DEBUG(3, "Intervening version doesn't exist - can't release");
            return false;
        }
    }
    const uint32_t count = known ? records.versions : file.getVersionCount();
    if (count != id.version) {
        LOG_WARNING("Version " + uitos(id.version) + " of " + run.toString() + " can't follow the " +
                    uitos(count) + " versions recorded - can't release");
        return false;
    }
    // The pass's transaction holds the count just read, as it holds what the pass wrote.
    version = recordsOnly ? file.addVersionAt(count, FilePath(), id.originalSize, id.time, id.check,
                                              id.checkDelta, id.deltaSize, id.mode, id.attributes)
                          : file.addVersion(FilePath(), id.originalSize, id.time, id.check, id.checkDelta,
                                            id.deltaSize, id.mode, id.attributes);
    if (known)
        ++records.versions;
    return true;
}

bool QuarantineReleaser::releaseVersion(const WatchedFileRun& run, const ChunkMap& chunks,
                                        RunRecords& records) {
    if (chunks.empty()) {
        LOG_WARNING("Tried to release zero chunks for wf");
        return false;
    }
    const Chunk& first = chunks.begin()->second;
    const uint32_t maxChunks = first.maxChunks;
    const WatchedVersionID id = first.id;
    {
        // Chunks of two different versions under one number cannot all be right; they would fail
        // every pass, so they are reported and dropped, to be fetched again.
        std::list<Chunk> set;
        for (const auto& entry : chunks)
            set.push_back(entry.second);
        try {
            Chunk::verifyChunkSet(set);
        } catch (Exception& e) {
            Version version;
            cache.getVersion(id, version);
            finishAll();
            recordFailure(FileReconstructionException(e.getMessage(), version));
            discardChunks(chunks, true);
            return false;
        }
    }
    Thread::checkInterrupted();

    WatchedFile file;
    if (recordsOnly && records.file) {
        file = *records.file;
    } else {
        bool created = false;
        if (!findOrCreateWatchedFile(run, file, created))
            return false;
        if (recordsOnly) {
            records.file = file;
            // Counted once: rows of the run that outlived an earlier record of it would count.
            records.created = created && file.getVersionCount() == 0;
        }
    }
    Version version;
    if (!findOrAddVersion(run, id, file, records, version))
        return false;

    bool releasable = !recordsOnly;
    ChunkFileMap files;
    for (const auto& [index, chunk] : chunks) {
        FilePath quarantined;
        if (getQuarantinedFile(chunk, quarantined))
            files[index] = quarantined;
        else
            releasable = false;
    }
    for (uint32_t index = 0; releasable && index < maxChunks; ++index)
        if (!chunks.contains(index))
            releasable = false;
    for (uint32_t earlier = 0; releasable && earlier < id.version; ++earlier) {
        Version previous;
        if (file.getVersion(earlier, previous) && previous.getFileData().empty())
            releasable = false;
    }

    if (releasable) {
        std::unique_ptr<PreparedRebuild> rebuild;
        try {
            rebuild = recover.prepareRebuild(file, version, chunks, files);
            if (!rebuild) {
                finishAll();
                recover.recoverVersion(file, version, chunks, files);
            }
        } catch (FileReconstructionException& e) {
            // In the order of the versions handed over before it.
            finishAll();
            recordFailure(e);
        }
        if (rebuild) {
            handOver(std::move(rebuild), file, chunks);
            return true;
        }
    }
    notifyFileChanged(file.getFile());
    discardChunks(chunks, releasable);
    return releasable;
}

void QuarantineReleaser::handOver(std::unique_ptr<PreparedRebuild> rebuild, const WatchedFile& file,
                                  const ChunkMap& chunks) {
    // The joins run on the workers, whose interruption is their own: a cancel of the pass is
    // looked for at every version handed over or finished.
    Thread::checkInterrupted();
    const unsigned count = joinerCount();
    // Finished versions wait at the front for the one before them: a few at most.
    while (!handed.empty() && (handed.size() >= 2 * count || !joiners->hasRoom()))
        finishJoined(true);
    if (!joiners)
        joiners = std::make_unique<SnapshotWorkers>(count, "Rebuild worker");
    PreparedRebuild* joining = rebuild.get();
    const uint64_t ticket = firstTicket + handed.size();
    handed.push_back(Handed{std::move(rebuild), file, chunks, false, nullptr});
    joiners->submit(ticket, [joining] { joining->join(); });
}

void QuarantineReleaser::finishJoined(bool wait) {
    if (handed.empty())
        return;
    Thread::checkInterrupted();
    std::vector<SnapshotWorkers::Finished> ended = joiners->collect(0);
    if (ended.empty() && wait) {
        // The records of the batch so far are committed before the wait: an open batch would
        // keep the download work from quarantining the chunks of the next versions meanwhile.
        const bool batched = !batch.isEmpty();
        batch.close();
        ended = joiners->collect(-1);
        if (batched)
            openBatch();
    }
    for (const SnapshotWorkers::Finished& one : ended) {
        Handed& done = handed[one.ticket - firstTicket];
        done.joined = true;
        done.failure = one.failure;
    }
    while (!handed.empty() && handed.front().joined) {
        Handed front = std::move(handed.front());
        handed.pop_front();
        ++firstTicket;
        finishRebuild(front);
    }
}

void QuarantineReleaser::finishAll() {
    while (!handed.empty())
        finishJoined(true);
    moveAndRecordFinished();
}

void QuarantineReleaser::moveAndRecordFinished() {
    moveFinished();
    recordAllMoving(true);
}

bool QuarantineReleaser::recordAllMoving(bool wait) {
    bool recorded = false;
    while (recordMoving(wait))
        recorded = true;
    return recorded;
}

void QuarantineReleaser::abandonJoins() {
    if (joiners)
        joiners->stop();
    handed.clear();
    // Not recorded: once their move has ended, their files are deleted, and their chunks stay.
    for (Moving& each : moving)
        each.failures.wait();
    moving.clear();
    // Neither moved nor recorded: their joined files are deleted, their chunks stay.
    finished.clear();
    joiners.reset();
    firstTicket = 0;
}

void QuarantineReleaser::finishRebuild(Handed& done) {
    if (done.failure)
        std::rethrow_exception(done.failure);
    try {
        PreparedRebuild::Move move;
        if (done.rebuild->prepareMove(move)) {
            if (finished.empty())
                finishedStart = std::chrono::steady_clock::now();
            finished.push_back(Finished{std::move(done.rebuild), done.file, done.chunks, move});
            if (finished.size() >= MOVE_BATCH_LIMIT)
                moveFinished();
            return;
        }
        // Recorded in the order finished: after the versions waiting to be moved. A rebuild that
        // records nothing does not wait for them.
        if (!done.rebuild->recordsNothing())
            moveAndRecordFinished();
        done.rebuild->finish();
    } catch (FileReconstructionException& e) {
        recordFailure(e);
    }
    done.rebuild.reset();
    notifyFileChanged(done.file.getFile());
    discardChunks(done.chunks, true);
}

void QuarantineReleaser::moveFinished() {
    if (finished.empty())
        return;
    // The batches moving before are recorded first, down to one fewer than the most that move at
    // once: the records keep the order of the versions.
    while (moving.size() >= MOVES_AT_ONCE)
        recordMoving(true);
    std::vector<FilePath> from, to;
    from.reserve(finished.size());
    to.reserve(finished.size());
    for (const Finished& one : finished) {
        from.push_back(one.move.joined);
        to.push_back(one.move.archived);
    }
    moving.push_back(Moving{std::move(finished), Platform::runAside([from = std::move(from), to = std::move(to)] {
                                // A pass runs for a restore or at the start, while little else
                                // writes: a batch of many is synced with its file system.
                                return Platform::moveFiles(from, to, Platform::BatchFlush::FILE_SYSTEM);
                            })});
    finished.clear();
}

bool QuarantineReleaser::recordMoving(bool wait) {
    if (moving.empty())
        return false;
    if (moving.front().failures.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        if (!wait)
            return false;
        // The records of the batch so far are committed before the wait, as before a wait for a
        // join.
        const bool batched = !batch.isEmpty();
        batch.close();
        moving.front().failures.wait();
        if (batched)
            openBatch();
    }
    Moving moved = std::move(moving.front());
    moving.pop_front();
    // Every file moved is on the disk under its new name: now its version may name it. A failure
    // of the move as a whole drops the batch: its files are deleted and its chunks stay.
    const std::vector<std::exception_ptr> failed = moved.failures.get();
    const bool wasOpen = !batch.isEmpty();
    if (!wasOpen)
        openBatch();
    std::exception_ptr first;
    for (size_t i = 0; i < moved.versions.size(); ++i) {
        Finished& one = moved.versions[i];
        if (failed[i]) {
            if (!first)
                first = failed[i];
            // Dropped: the joined file is deleted and the chunks stay for a later pass.
            one.rebuild.reset();
            continue;
        }
        one.rebuild->recordMoved();
        one.rebuild.reset();
        notifyFileChanged(one.file.getFile());
        discardChunks(one.chunks, true);
    }
    if (!wasOpen)
        batch.close();
    if (first)
        std::rethrow_exception(first);
    return true;
}

void QuarantineReleaser::discardChunks(const ChunkMap& chunks, bool all) {
    Databases::TransactionScope transaction = Databases::getMainDatabase().beginTransaction(false);
    for (const auto& [index, chunk] : chunks) {
        FilePath quarantined;
        if (all || !getQuarantinedFile(chunk, quarantined))
            recover.discardChunk(chunk);
    }
    transaction.close();
}

void QuarantineReleaser::recordFailure(const FileReconstructionException& failure) {
    LOG_WARNING("Problem occurred restoring file: " + failure.getMessage());
    failures.push_back(failure);
}

} // namespace Velmora
