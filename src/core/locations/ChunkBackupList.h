#pragma once
// ChunkBackupList: one batch of chunks for one send to one backup location, handed out by the
// chunk queues and owned by the caller, who destroys it once the send is over.
//
// The batches of locations that are not in full-sync mode hold reservations: a chunk is in flight
// to no more locations at once than copies of it are still needed. A batch reserves each chunk it
// takes and gives the reservations back when it is destroyed.

#include "platform/FilePath.h"
#include "platform/Mutex.h"
#include "runtime/CounterMap.h"
#include "watch/Chunk.h"

#include <cstdint>
#include <vector>

namespace Velmora {

class IGetBackupCopiesNeeded;

class ChunkBackupList {
public:
    virtual ~ChunkBackupList() = default;
    // In the order they were added.
    virtual std::vector<Chunk> getChunks() const = 0;
    virtual uint32_t size() const = 0;
    // Whether the batch took the chunk.
    virtual bool add(const Chunk& chunk) = 0;

    // The same, with the local version file that the chunk's test read, so that the batch's
    // writes need not look it up again.
    bool addWithVersionFile(const Chunk& chunk, const FilePath& versionFile);
    // Element for element with getChunks: the file given with each chunk, an empty path where
    // none was.
    std::vector<FilePath> getVersionFiles() const;

private:
    std::vector<FilePath> versionFiles; // as far as the last chunk added with one
};

// The batch of a full-sync location: takes every chunk offered.
class ChunkBackupListPlain : public ChunkBackupList {
public:
    std::vector<Chunk> getChunks() const override { return chunks; }
    uint32_t size() const override { return static_cast<uint32_t>(chunks.size()); }
    bool add(const Chunk& chunk) override;

private:
    std::vector<Chunk> chunks;
};

// The count of live batches that hold each chunk.
class ChunkBackupReservations {
public:
    // mutex: the lock of the counts and of tryReserve (null: the counts use globalMutex and
    // tryReserve takes no lock of its own). Both are borrowed and must outlive the object.
    ChunkBackupReservations(IGetBackupCopiesNeeded* copiesNeeded, const Mutex* mutex);
    ChunkBackupReservations(const ChunkBackupReservations&) = delete;
    ChunkBackupReservations& operator=(const ChunkBackupReservations&) = delete;

    // Reserves the chunk when fewer live batches hold it than copies are still needed.
    bool tryReserve(const Chunk& chunk);
    // The count left; a chunk without a count gives 0 and no error.
    int32_t release(const Chunk& chunk);
    int32_t getCount(const Chunk& chunk) const { return counts.get(chunk); }

private:
    CounterMap<Chunk> counts;
    const Mutex* givenMutex;
    IGetBackupCopiesNeeded* copiesNeeded;
};

// The batch of every other location: takes a chunk only when it can reserve it, and releases each
// chunk it holds when destroyed. The reservations must outlive the batch.
class TSBackupChunkList : public ChunkBackupList {
public:
    explicit TSBackupChunkList(ChunkBackupReservations* reservations) : reservations(reservations) {}
    ~TSBackupChunkList() override;
    TSBackupChunkList(const TSBackupChunkList&) = delete;
    TSBackupChunkList& operator=(const TSBackupChunkList&) = delete;

    std::vector<Chunk> getChunks() const override { return chunks; }
    uint32_t size() const override { return static_cast<uint32_t>(chunks.size()); }
    bool add(const Chunk& chunk) override;

private:
    std::vector<Chunk> chunks;
    ChunkBackupReservations* reservations;
};

} // namespace Velmora
