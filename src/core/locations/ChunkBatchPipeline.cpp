/*
 * Moves batches through three queues, toWrite, toFinish and toTell, each emptied by its own
 * thread, while stage feeds the first from the caller's thread. One mutex guards the queues, the
 * flags, inFlight and the pending failure; it is released around the slow calls to the location
 * and to stored. All waits share one condition variable, hence notify_all: a single wake-up could
 * reach a thread whose condition has not changed. A chunk stays in inFlight from stage until its
 * batch is told, dropped or has failed.
 */
#include "locations/ChunkBatchPipeline.h"

#include "locations/BackupLocation.h"
#include "locations/StagedChunks.h"
#include "platform/Exceptions.h"
#include "platform/Logging.h"

#include <pthread.h>
#include <utility>

namespace Velmora {

ChunkBatchPipeline::ChunkBatchPipeline(BackupLocation& location, ChunkTransferProgress* progress,
                                       Stored stored)
    : location(location), progress(progress), stored(std::move(stored)) {}

ChunkBatchPipeline::~ChunkBatchPipeline() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (const Prepared& batch : toWrite)
            forget(batch.chunks);
        toWrite.clear();
    }
    changed.notify_all();
    try {
        drain();
    } catch (Exception& e) {
        LOG_WARNING_EX("Failed storing the last batches to " + location.getUniqueID().toString(), e);
    } catch (std::exception& e) {
        LOG_WARNING("Failed storing the last batches to " + location.getUniqueID().toString() + ": " +
                    e.what());
    }
    {
        // drain throws a stored failure only after its wait, so the queues have been emptied by
        // here even when one was logged. Setting closing earlier could let a thread leave while
        // work was still on its way to it.
        std::lock_guard<std::mutex> lock(mutex);
        closing = true;
    }
    changed.notify_all();
    // The threads are made by the first batch handed over, so a pipeline that never got one has
    // nothing to join.
    for (std::thread* thread : {&writer, &finisher, &teller})
        if (thread->joinable())
            thread->join();
}

void ChunkBatchPipeline::stage(const std::vector<Chunk>& batch, const std::vector<FilePath>& versionFiles) {
    if (!versionFiles.empty() && versionFiles.size() != batch.size())
        THROW_EXCEPTION(Exception("Assertion failed."));
    std::vector<Chunk> chunks;
    std::vector<FilePath> files;
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return toWrite.size() < MAX_AHEAD; });
        // An earlier batch's failure surfaces before any chunk of this batch is marked, so a batch
        // turned away here leaves no trace in inFlight.
        if (failure)
            std::rethrow_exception(std::exchange(failure, nullptr));
        chunks.reserve(batch.size());
        // The insert fails for a chunk in flight and also for one repeated within the batch. Files
        // are filtered in step: from A, B, C with B in flight, chunks gets A and C, and files gets
        // entries 0 and 2.
        for (size_t i = 0; i < batch.size(); ++i)
            if (inFlight.insert(batch[i]).second) {
                chunks.push_back(batch[i]);
                if (!versionFiles.empty())
                    files.push_back(versionFiles[i]);
            }
    }
    if (chunks.empty())
        return;
    std::unique_ptr<PreparedChunks> prepared;
    try {
        // Runs without the lock so that the threads go on meanwhile. The chunks are already
        // marked, so the marks must be withdrawn on a failure, or later batches would keep leaving
        // these chunks out.
        prepared = location.prepareChunks(chunks, files);
    } catch (...) {
        std::lock_guard<std::mutex> lock(mutex);
        forget(chunks);
        throw;
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        toWrite.push_back({std::move(prepared), std::move(chunks)});
        if (!writer.joinable()) {
            writer = std::thread([this] {
                pthread_setname_np(pthread_self(), "batch writer");
                writeBatches();
            });
            finisher = std::thread([this] {
                pthread_setname_np(pthread_self(), "batch finisher");
                finishBatches();
            });
            teller = std::thread([this] {
                pthread_setname_np(pthread_self(), "batch teller");
                tellBatches();
            });
        }
    }
    changed.notify_all();
}

void ChunkBatchPipeline::drain() {
    std::unique_lock<std::mutex> lock(mutex);
    // A count, not a flag, so that one caller leaving does not end the early finishing another
    // still waits for.
    ++draining;
    changed.notify_all(); // the finisher no longer waits for a whole group
    changed.wait(lock, [&] { return idle(); });
    --draining;
    if (failure)
        std::rethrow_exception(std::exchange(failure, nullptr));
}

std::set<Chunk> ChunkBatchPipeline::chunksInFlight() {
    std::lock_guard<std::mutex> lock(mutex);
    return inFlight;
}

bool ChunkBatchPipeline::roomToFinish() const {
    // Tested before a write, so the last batch let in may pass the byte bound: with 60 MiB
    // waiting, a batch of 10 MiB is still written and makes 70, and the writer then waits. The
    // finisher reads a false result as a whole group.
    return toFinish.size() < MAX_WAITING && waitingBytes < MAX_WAITING_BYTES;
}

bool ChunkBatchPipeline::idle() const {
    // The flags stand for batches a thread has taken off its queue and works on without the lock;
    // the queues alone would look empty too early.
    return toWrite.empty() && !writing && toFinish.empty() && !finishing && toTell.empty() && !telling;
}

void ChunkBatchPipeline::failed(std::exception_ptr failed) {
    // Keeps the first failure until it is thrown; later ones are dropped meanwhile. Null is
    // accepted, so callers can pass their result unconditionally.
    if (failed && !failure)
        failure = failed;
}

void ChunkBatchPipeline::forget(const std::vector<Chunk>& chunks) {
    for (const Chunk& chunk : chunks)
        inFlight.erase(chunk);
}

void ChunkBatchPipeline::writeBatches() {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        changed.wait(lock, [&] { return (!toWrite.empty() && roomToFinish()) || closing; });
        if (toWrite.empty())
            return;
        Prepared batch = std::move(toWrite.front());
        toWrite.pop_front();
        writing = true;
        lock.unlock();
        changed.notify_all(); // room for the next batch
        std::unique_ptr<StagedChunks> staged;
        std::exception_ptr failure;
        try {
            staged = batch.prepared->stage(progress);
        } catch (...) {
            failure = std::current_exception();
        }
        lock.lock();
        writing = false;
        if (staged) {
            for (const Chunk& chunk : batch.chunks)
                waitingBytes += chunk.chunkSize;
            toFinish.push_back({std::move(staged), std::move(batch.chunks)});
        } else {
            // The batch ends here without reaching the teller, so its chunks are released now and
            // a later batch may take them again.
            forget(batch.chunks);
            failed(failure);
        }
        changed.notify_all();
    }
}

void ChunkBatchPipeline::finishBatches() {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        // A group is finished once it is whole, or when nothing more is coming for a caller who
        // waits for the lot: each finish costs a file-system sync and two commits, whatever its
        // size, and the batches written meanwhile make the next group.
        changed.wait(lock, [&] {
            // A batch being written still counts as coming: a drain with two batches waiting and a
            // third being written finishes all three together.
            const bool noneComing = toWrite.empty() && !writing;
            return (!toFinish.empty() && (!roomToFinish() || (noneComing && draining > 0))) ||
                   (closing && noneComing);
        });
        if (toFinish.empty())
            return;
        // Taking the whole queue and zeroing its bytes under one lock reopens the room, so the
        // writer can fill the next group during this finish.
        std::deque<Batch> group = std::move(toFinish);
        toFinish.clear();
        waitingBytes = 0;
        finishing = true;
        lock.unlock();
        changed.notify_all(); // room for the writer
        Finished finished;
        std::exception_ptr failure;
        try {
            std::unique_ptr<StagedChunks> first = std::move(group.front().staged);
            for (size_t i = 1; i < group.size(); ++i)
                first->absorb(std::move(group[i].staged));
            // Assigned only when finish returns, so after a failure the stored list stays empty
            // and none of the group is reported as stored.
            finished.stored = first->finish();
        } catch (...) {
            failure = std::current_exception();
        }
        for (Batch& batch : group)
            finished.chunks.insert(finished.chunks.end(), batch.chunks.begin(), batch.chunks.end());
        // Batches left unabsorbed by a failure go here, their files with them.
        group.clear();
        lock.lock();
        // Passed on even after a failure, because the teller is what takes a finished group's
        // chunks out of inFlight.
        toTell.push_back(std::move(finished));
        failed(failure);
        finishing = false;
        changed.notify_all();
    }
}

void ChunkBatchPipeline::tellBatches() {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        changed.wait(lock, [&] {
            // The teller must outlast both other threads' work, since a finish still running will
            // add to toTell.
            return !toTell.empty() ||
                   (closing && toWrite.empty() && !writing && toFinish.empty() && !finishing);
        });
        if (toTell.empty())
            return;
        std::deque<Finished> finished = std::move(toTell);
        toTell.clear();
        telling = true;
        lock.unlock();
        std::vector<Chunk> all;
        for (const Finished& group : finished)
            all.insert(all.end(), group.stored.begin(), group.stored.end());
        std::exception_ptr failure;
        try {
            if (!all.empty())
                stored(all);
        } catch (...) {
            failure = std::current_exception();
        }
        lock.lock();
        // Forgotten only after stored has returned or thrown, and under the same lock that clears
        // telling, so a caller back from drain no longer finds these chunks in flight.
        for (const Finished& group : finished)
            forget(group.chunks);
        failed(failure);
        telling = false;
        changed.notify_all();
    }
}

} // namespace Velmora
