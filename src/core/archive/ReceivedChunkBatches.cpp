// The chunks of one buddy request saved together: the files moved into the share as one batch,
// then their rows.

#include "archive/FileArchiver.h"
#include "archive/ReceivedChunkDeletion.h"
#include "database/MainDatabase.h"
#include "platform/Exceptions.h"
#include "platform/FileOperations.h"
#include "platform/Logging.h"
#include "platform/Utilities.h"
#include "streams/TempFiles.h"

#include <exception>
#include <map>

namespace Velmora {

void FileArchiver::saveReceivedChunks(const std::vector<FilePath>& received,
                                      const std::vector<Chunk>& chunks) {
    if (received.size() != chunks.size())
        THROW_EXCEPTION(Exception("Assertion failed."));
    if (received.empty())
        return;
    // The files of one owner share a subfolder of its folder, made and flushed once; a request
    // holds one owner's chunks only.
    std::map<std::string, std::vector<size_t>> byOwner;
    for (size_t i = 0; i < chunks.size(); ++i)
        byOwner[chunks[i].id.run.owner.toString()].push_back(i);
    std::vector<FilePath> targets(received.size());
    for (const auto& [owner, indexes] : byOwner) {
        const FilePath ownerFolder = getReceivedChunkFolder(chunks[indexes.front()].id.run.owner);
        Platform::createDirectory(ownerFolder);
        const std::vector<FilePath> paths = getUniqueArchiveFilePaths(ownerFolder, indexes.size());
        for (size_t k = 0; k < indexes.size(); ++k)
            targets[indexes[k]] = paths[k];
    }
    const std::vector<std::exception_ptr> failures = Platform::moveFiles(received, targets);
    // Moved files that end up without a row would only wait for the consistency checker.
    auto removeUnrecorded = [&](size_t from) {
        for (size_t k = from; k < targets.size(); ++k)
            if (!failures[k])
                tryDeleteFile(targets[k]);
    };
    for (size_t i = 0; i < failures.size(); ++i) {
        if (failures[i]) {
            removeUnrecorded(0);
            std::rethrow_exception(failures[i]);
        }
    }
    for (size_t i = 0; i < chunks.size(); ++i) {
        ActualFile actual{targets[i], 0};
        ActualFile replaced;
        bool replacing = false;
        try {
            actual.size = Platform::getFileSize(targets[i]);
            replacing = receivedFiles.findChunk(chunks[i], &replaced);
            receivedFiles.putChunk(chunks[i], &actual);
        } catch (...) {
            removeUnrecorded(i);
            throw;
        }
        addAmountOfOthersDataStoredLocally(actual.size);
        if (replacing && replaced.path != targets[i]) {
            // The chunk came twice (two connections of one buddy, or an import): its earlier file
            // is no longer recorded anywhere.
            deleteFileAfterCommit(Databases::getMainDatabase(), replaced.path);
            removeAmountOfOthersDataStoredLocally(replaced.size);
        }
        LOG_DEBUG(5, "FILEARCHIVER: Saved received file (" + chunks[i].toString() + " to " +
                         targets[i].toUTF8());
    }
}

} // namespace Velmora
