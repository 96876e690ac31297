#pragma once
// ChunkBatchPipeline: batch after batch to one location, each step of a batch beside the others'.
// The caller chooses the batches and prepares them. A writing thread stages each one (writes its
// files); a finishing thread makes the written batches durable, indexes and records them, the
// batches that wait taken in one finish (one sync, one index commit and one record transaction
// for them all) once MAX_WAITING (MAX_WAITING_BYTES) of them wait, or once the last batch handed
// over is written while the caller drains; a telling thread tells `stored` of what the location
// then holds, in the order the batches came. A caller faster than the disk waits: at most
// MAX_AHEAD batches wait to be written.
//
// A chunk of a batch still in flight is left out of a later batch: until its record is written the
// location cannot tell that it holds the chunk, and it would be written twice. The chunk queue is
// given chunksInFlight so that a refill leaves them out too.
//
// A failure of a batch's stage, of a finish or of `stored` is thrown once, by the next stage or
// drain; the batches after it go on.

#include "platform/FilePath.h"
#include "watch/Chunk.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace Velmora {

class BackupLocation;
class ChunkTransferProgress;
class PreparedChunks;
class StagedChunks;

class ChunkBatchPipeline {
public:
    using Stored = std::function<void(const std::vector<Chunk>& stored)>;
    // Batches written and waiting for their finish, and their bytes not yet synced: a whole group.
    // Taken together, more batches make a finish cheaper for each: one sync and two commits for
    // all, and the index's random keys touch fewer pages per row.
    static constexpr size_t MAX_WAITING = 12;
    static constexpr uint64_t MAX_WAITING_BYTES = 64 * 1024 * 1024;
    // Batches handed over and waiting to be written: enough for the writes to go on while the
    // caller's chunk queue is refilled.
    static constexpr size_t MAX_AHEAD = 4;

    // All three must outlive the pipeline; the progress (may be null) is told of the writes.
    ChunkBatchPipeline(BackupLocation& location, ChunkTransferProgress* progress, Stored stored);
    // Finishes and tells what was written first, a failure logged, not passed on; what was handed
    // over and not yet written is dropped (a caller interrupted does not wait for its writes).
    ~ChunkBatchPipeline();
    ChunkBatchPipeline(const ChunkBatchPipeline&) = delete;
    ChunkBatchPipeline& operator=(const ChunkBatchPipeline&) = delete;

    // Prepares the batch, less its chunks still in flight, on the calling thread (its reads of the
    // main database) and hands it to the writing thread. versionFiles, empty or element for
    // element with the batch: the local version files the chunk queue's tests read
    // (ChunkBackupList::getVersionFiles).
    void stage(const std::vector<Chunk>& batch, const std::vector<FilePath>& versionFiles = {});
    // Waits until every batch handed over is finished and told; until it is called (or the
    // pipeline destroyed), written batches wait for a whole group.
    void drain();
    // The chunks handed over and not yet told: for the caller's next choice of a batch.
    std::set<Chunk> chunksInFlight();

private:
    struct Prepared {
        std::unique_ptr<PreparedChunks> prepared;
        std::vector<Chunk> chunks; // as handed over
    };
    struct Batch {
        std::unique_ptr<StagedChunks> staged;
        std::vector<Chunk> chunks; // as handed over
    };
    struct Finished {
        std::vector<Chunk> stored;
        std::vector<Chunk> chunks; // as handed over
    };
    void writeBatches();
    void finishBatches();
    void tellBatches();
    bool idle() const;                             // under the lock
    bool roomToFinish() const;                     // under the lock
    void failed(std::exception_ptr failure);       // under the lock
    void forget(const std::vector<Chunk>& chunks); // under the lock

    BackupLocation& location;
    ChunkTransferProgress* progress;
    Stored stored;
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Prepared> toWrite;
    std::deque<Batch> toFinish;
    std::deque<Finished> toTell;
    std::set<Chunk> inFlight;  // handed over and not yet told
    uint64_t waitingBytes = 0; // of toFinish
    bool writing = false, finishing = false, telling = false, closing = false;
    int draining = 0; // callers waiting in drain
    std::exception_ptr failure;
    std::thread writer, finisher, teller;
};

} // namespace Velmora
