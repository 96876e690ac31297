#pragma once
// What the chunk queues of the backup locations need of the backup manager: how well one chunk is
// backed up over all locations, and how many more copies of it the user's backup score asks for.
// The backup manager implements both from the copies that its locations hold.

#include "watch/BackedUpLevel.h"

#include <cstdint>

namespace Velmora {

class BackupLocation;
class Chunk;

class IGetBackupCopiesNeeded {
public:
    virtual ~IGetBackupCopiesNeeded() = default;
    // The copies still missing to reach the user's ideal backup score, 0 when there are enough;
    // copies at the excluded location (null: none) are not counted.
    virtual uint32_t getBackupCopiesNeeded(const Chunk& chunk, BackupLocation* exclude) = 0;
};

class ChunkBackupLevels : public IGetBackupCopiesNeeded {
public:
    // The chunk's level from its copies over all locations but the excluded one (null: none).
    virtual BackedUpLevel getChunkBackupLevel(const Chunk& chunk, BackupLocation* exclude) = 0;
};

} // namespace Velmora
