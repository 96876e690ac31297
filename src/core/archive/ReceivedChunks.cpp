// The chunks that buddies back up to this computer: FileArchiver's store of received chunks, its
// deletions and the accounting of the space they take.

#include "archive/FileArchiver.h"
#include "archive/ReceivedChunkDeletion.h"
#include "database/MainDatabase.h"
#include "platform/Exceptions.h"
#include "platform/FileOperations.h"
#include "platform/Logging.h"
#include "platform/Utilities.h"
#include "streams/TempFiles.h"

namespace Velmora {

// Takes over the received file: it is moved to a new path in its owner's folder first and recorded
// only then, so that a row never names a file that is not in place yet.
void FileArchiver::saveReceivedChunk(const FilePath& received, const Chunk& chunk) {
    const FilePath ownerFolder = getReceivedChunkFolder(chunk.id.run.owner);
    Platform::createDirectory(ownerFolder);
    const FilePath stored = getUniqueArchiveFilePath(ownerFolder);
    Platform::moveFile(received, stored, false);
    ActualFile actual{stored, 0};
    ActualFile replaced;
    bool replacing = false;
    try {
        // Measured on the file where it is stored; the same number goes to putChunk and into the
        // total below.
        actual.size = Platform::getFileSize(stored);
        // Must come before putChunk, after which the earlier file's path and size could no longer
        // be looked up.
        replacing = receivedFiles.findChunk(chunk, &replaced);
        receivedFiles.putChunk(chunk, &actual);
    } catch (...) {
        // Without its row the file would only wait for the consistency checker.
        tryDeleteFile(stored);
        // The total has not been raised yet, so a failure leaves nothing to take back from it.
        throw;
    }
    addAmountOfOthersDataStoredLocally(actual.size);
    // The path comparison protects the file just saved from being deleted as its own predecessor.
    // The new size is already added, so with an earlier file of 300 bytes and a new one of 320 the
    // total grows by 320 - 300 = 20.
    if (replacing && replaced.path != stored) {
        // The chunk came twice (two connections of one buddy, or an import): its earlier file is
        // no longer recorded anywhere.
        deleteFileAfterCommit(Databases::getMainDatabase(), replaced.path);
        removeAmountOfOthersDataStoredLocally(replaced.size);
    }
    LOG_DEBUG(5, "FILEARCHIVER: Saved received file (" + chunk.toString() + " to " + stored.toUTF8());
}

bool FileArchiver::findReceivedChunk(const Chunk& chunk, uint64_t* storedSize) const {
    // A null storedSize asks only whether the chunk is there. Otherwise the size is written only
    // when the chunk is found, so on false the caller's value is unchanged.
    if (!storedSize)
        return receivedFiles.hasChunk(chunk);
    ActualFile actual;
    if (!receivedFiles.findChunk(chunk, &actual))
        return false;
    *storedSize = actual.size;
    return true;
}

// An unknown chunk is an exception here, not an empty path, so callers that merely want to test
// for it use findReceivedChunk.
FilePath FileArchiver::getReceivedChunkFile(const Chunk& chunk) const {
    ActualFile actual;
    if (!receivedFiles.findChunk(chunk, &actual))
        THROW_EXCEPTION(
            Exception("Cannot recover receieved version " + chunk.toString() + " as it doesn't exist"));
    return actual.path;
}

std::vector<bool> FileArchiver::findReceivedChunks(const std::vector<Chunk>& chunks,
                                                   std::vector<ActualFile>& stored) const {
    return receivedFiles.findChunks(chunks, stored);
}

ChunkDBIterator FileArchiver::getReceivedChunksOfOwner(UniqueID owner) const {
    return receivedFiles.iterateChunksOfOwner(owner);
}

void FileArchiver::listReceivedChunksOfOwner(UniqueID owner, std::vector<Chunk>& chunks,
                                             std::vector<ActualFile>& files) const {
    receivedFiles.getChunksOfOwner(owner, chunks, &files);
}

// Looks up the chunks before any row is deleted, because the path and size needed afterwards stand
// only in the rows.
void FileArchiver::deleteReceivedChunks(const std::vector<Chunk>& chunks) {
    std::vector<Chunk> found;
    std::vector<ActualFile> files;
    for (const Chunk& chunk : chunks) {
        ActualFile actual;
        if (!receivedFiles.findChunk(chunk, &actual)) {
            LOG_DEBUG(3, "Was asked to delete an unknown version");
            // An unknown chunk is skipped and does not stop the others; found and files grow
            // together, so they stay the same length.
            continue;
        }
        found.push_back(chunk);
        files.push_back(std::move(actual));
    }
    _deleteReceivedChunkRecords(found, files);
}

void FileArchiver::deleteReceivedFiles(const std::vector<WatchedFileRun>& runs) {
    std::vector<Chunk> chunks;
    std::vector<ActualFile> files;
    // The same two vectors are passed for each run: the loop relies on getChunksOfWatchedFile
    // adding to them and not clearing them.
    for (const WatchedFileRun& run : runs)
        receivedFiles.getChunksOfWatchedFile(run, chunks, &files);
    _deleteReceivedChunkRecords(chunks, files);
}

void FileArchiver::deleteAllReceivedData(const UniqueID& owner) {
    std::vector<Chunk> chunks;
    std::vector<ActualFile> files;
    receivedFiles.getChunksOfOwner(owner, chunks, &files);
    _deleteReceivedChunkRecords(chunks, files);
}

// The deletions above end here, which ties the shared batch routine to this archiver's store and
// total. The lambdas run only during the call, so capturing this is enough.
void FileArchiver::_deleteReceivedChunkRecords(const std::vector<Chunk>& chunks,
                                               const std::vector<ActualFile>& files) {
    deleteReceivedChunkRecords(
        Databases::getMainDatabase(), chunks, files,
        [this](const Chunk& chunk) { receivedFiles.deleteChunk(chunk); },
        [this](uint64_t bytes) { removeAmountOfOthersDataStoredLocally(bytes); });
}

// The size is the return value; the number of chunks comes back through chunkCount.
uint64_t FileArchiver::getOtherPersonsSpaceUsed(const UniqueID& owner, uint32_t& chunkCount) const {
    return static_cast<uint64_t>(receivedFiles.getOwnerCountAndSize(owner, chunkCount));
}

std::vector<UniqueID> FileArchiver::getBuddiesWithStoredData() const {
    std::vector<UniqueID> owners;
    receivedFiles.getOwners(owners);
    return owners;
}

// Replaces the running total, which is otherwise adjusted by each save and deletion, with the sum
// taken from the store.
void FileArchiver::_checkAmountOfOthersDataStoredLocally() {
    amountOfOthersDataStoredLocally.set(static_cast<uint64_t>(receivedFiles.getTotalActualSize()));
}

} // namespace Velmora
