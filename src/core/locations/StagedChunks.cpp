#include "locations/StagedChunks.h"

#include "locations/BackupLocation.h"

namespace Velmora {

namespace {

// A location that stores a batch in one step does so at the stage.
class WholeBatch : public PreparedChunks {
public:
    WholeBatch(BackupLocation& location, const std::vector<Chunk>& chunks)
        : location(location), chunks(chunks) {}
    std::unique_ptr<StagedChunks> stage(ChunkTransferProgress* progress) override {
        return std::make_unique<StoredChunks>(location.backupChunks(chunks, progress));
    }

private:
    BackupLocation& location;
    const std::vector<Chunk> chunks;
};

} // namespace

std::unique_ptr<PreparedChunks> BackupLocation::prepareChunks(const std::vector<Chunk>& chunks,
                                                              const std::vector<FilePath>&) {
    return std::make_unique<WholeBatch>(*this, chunks);
}

} // namespace Velmora
