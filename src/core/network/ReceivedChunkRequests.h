#pragma once
// What the buddy protocol server asks of the store of the chunks that buddies keep on this
// computer: whether there is room for a request, saving what arrived, finding, listing and handing
// back a buddy's chunks, and deleting them by chunk, by run or all of a buddy's at once. The file
// archiver implements it; the root object hands the archiver to the server it builds.

#include "platform/FilePath.h"
#include "runtime/UniqueID.h"
#include "watch/Chunk.h"
#include "watch/WatchedFileRun.h"
#include "watch/WatchedVersionStore.h"

#include <cstdint>
#include <vector>

namespace Velmora {

class ReceivedChunkRequests {
public:
    virtual ~ReceivedChunkRequests() = default;
    // True when the bytes fit the free disk space and the shared space left for buddies.
    virtual bool canAcceptReceivedData(UniqueID sender, uint64_t bytes) = 0;
    // Takes the received file over (it is moved) and records it for the chunk's owner.
    virtual void saveReceivedChunk(const FilePath& received, const Chunk& chunk) = 0;
    // The same for every file of a request, element for element, inside the caller's transaction.
    virtual void saveReceivedChunks(const std::vector<FilePath>& received, const std::vector<Chunk>& chunks) {
        for (size_t i = 0; i < received.size() && i < chunks.size(); ++i)
            saveReceivedChunk(received[i], chunks[i]);
    }
    // True when the chunk is recorded; then the size (when asked) is its stored file's.
    virtual bool findReceivedChunk(const Chunk& chunk, uint64_t* storedSize = nullptr) const = 0;
    // For each chunk, element for element, whether it is recorded and then its stored file and
    // size, all in one transaction.
    virtual std::vector<bool> findReceivedChunks(const std::vector<Chunk>& chunks,
                                                 std::vector<ActualFile>& stored) const = 0;
    // The owner's rows one at a time; the iterator holds the thread's session until destroyed.
    virtual ChunkDBIterator getReceivedChunksOfOwner(UniqueID owner) const = 0;
    virtual void deleteReceivedChunks(const std::vector<Chunk>& chunks) = 0;
    virtual void deleteReceivedFiles(const std::vector<WatchedFileRun>& runs) = 0;
    virtual void deleteAllReceivedData(const UniqueID& owner) = 0;
};

} // namespace Velmora
