#include "locations/ChunkBackupList.h"

#include "backup/ChunkBackupLevels.h"
#include "platform/Utilities.h"

namespace Velmora {

bool ChunkBackupListPlain::add(const Chunk& chunk) {
    chunks.push_back(chunk);
    return true;
}

ChunkBackupReservations::ChunkBackupReservations(IGetBackupCopiesNeeded* copiesNeeded, const Mutex* mutex)
    : counts(true, mutex ? mutex : &globalMutex), givenMutex(mutex), copiesNeeded(copiesNeeded) {}

bool ChunkBackupReservations::tryReserve(const Chunk& chunk) {
    FunctionMutexLock lock(givenMutex);
    const uint32_t needed = copiesNeeded->getBackupCopiesNeeded(chunk, nullptr);
    const int32_t held = counts.get(chunk);
    if (static_cast<uint32_t>(held) >= needed)
        return false;
    counts.increment(chunk);
    return true;
}

int32_t ChunkBackupReservations::release(const Chunk& chunk) {
    return counts.decrement(chunk);
}

TSBackupChunkList::~TSBackupChunkList() {
    for (const Chunk& chunk : chunks)
        reservations->release(chunk);
}

bool TSBackupChunkList::add(const Chunk& chunk) {
    if (!reservations->tryReserve(chunk))
        return false;
    chunks.push_back(chunk);
    return true;
}

} // namespace Velmora
