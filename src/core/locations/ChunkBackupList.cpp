/*
 * Fills batches of chunks for one send: the plain batch appends whatever it is offered, while the
 * reserving one appends a chunk only after the shared reservations admit it, and gives back one
 * count per held chunk on destruction.
 */
#include "locations/ChunkBackupList.h"

#include "locations/ChunkBackupLevels.h"
#include "platform/Utilities.h"

namespace Velmora {

bool ChunkBackupList::addWithVersionFile(const Chunk& chunk, const FilePath& versionFile) {
    if (!add(chunk))
        return false;
    // add has already raised size(), so this pads with empty paths for chunks added without a
    // file: after three plain adds, the fourth chunk's file lands at index 3.
    versionFiles.resize(size() - 1);
    versionFiles.push_back(versionFile);
    return true;
}

std::vector<FilePath> ChunkBackupList::getVersionFiles() const {
    std::vector<FilePath> files = versionFiles;
    files.resize(size());
    return files;
}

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
    // With 2 copies needed and 1 held the chunk is taken and the count becomes 2; the next batch
    // is refused. A need of 0 refuses at once.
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
