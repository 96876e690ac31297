#pragma once
// The steps of a batch stored by BackupLocation::prepareChunks: prepared (what it needs of the
// main database read), staged (its chunk files written, neither durable nor recorded yet) and
// finished. A caller storing batch after batch to a disk writes the next batch's files while the
// batches before are synced, indexed and recorded (ChunkBatchPipeline), and the batches that
// wait meanwhile are finished together: one sync and one commit for all.

#include "watch/Chunk.h"

#include <memory>
#include <vector>

namespace Velmora {

class ChunkTransferProgress;

class StagedChunks {
public:
    // A batch destroyed before its finish leaves nothing of itself: its files are deleted.
    virtual ~StagedChunks() = default;
    // Takes in a batch of the same location staged after this one, so that one finish makes both
    // durable and records them.
    virtual void absorb(std::unique_ptr<StagedChunks> later) = 0;
    // Makes the files durable, indexes and records them; returns the chunks now stored at the
    // location, as backupChunks does (empty on a failure). Once only.
    virtual std::vector<Chunk> finish() = 0;
};

class PreparedChunks {
public:
    virtual ~PreparedChunks() = default;
    // Writes the batch's files (or, for a location that stores in one step, stores it). Once only.
    virtual std::unique_ptr<StagedChunks> stage(ChunkTransferProgress* progress) = 0;
};

// A batch already stored whole, as locations that store in one step give it.
class StoredChunks : public StagedChunks {
public:
    explicit StoredChunks(std::vector<Chunk> stored) : stored(std::move(stored)) {}
    void absorb(std::unique_ptr<StagedChunks> later) override {
        std::vector<Chunk> more = later->finish();
        stored.insert(stored.end(), more.begin(), more.end());
    }
    std::vector<Chunk> finish() override { return std::move(stored); }

private:
    std::vector<Chunk> stored;
};

} // namespace Velmora
