// The archive's side of the quarantine: putting a fetched chunk in, discarding one, and the
// release pass that a restore or the start-up check runs.

#include "archive/FileArchiver.h"
#include "archive/QuarantineReleaser.h"
#include "database/Database.h"
#include "database/FileDeletionDBPostCommitHook.h"
#include "database/MainDatabase.h"
#include "platform/FileOperations.h"
#include "platform/Logging.h"
#include "platform/Settings.h"
#include "streams/TempFiles.h"
#include "supernode/ActivityAndProgressCallback.h"

#include <exception>
#include <vector>

namespace Velmora {

void FileArchiver::putChunkInQuarantine(const Chunk& chunk, const FilePath& received) {
    putChunksInQuarantine({chunk}, {received});
}

void FileArchiver::putChunksInQuarantine(const std::vector<Chunk>& chunks, const std::vector<FilePath>& received) {
    if (chunks.size() != received.size())
        THROW_EXCEPTION(Exception("Assertion failed."));
    // Which files move; a chunk already quarantined with its file keeps that one.
    std::vector<FilePath> sources;
    std::vector<size_t> moving;
    for (size_t i = 0; i < chunks.size(); ++i) {
        if (isQuarantinedWithFile(chunks[i])) {
            LOG_DEBUG(4, "File is already in quarantine. This is most likely because several backup copies "
                         "exist on different buddies");
            tryDeleteFile(received[i]);
            continue;
        }
        sources.push_back(received[i]);
        moving.push_back(i);
    }
    // The batch shares one quarantine subfolder, made once and flushed once after the moves; a
    // subfolder of its own for each file would cost a folder flush for nearly every chunk. The rows
    // name each file's path, so where a file sits is never worked out again.
    const std::vector<FilePath> targets = getUniqueArchiveFilePaths(QUARANTINE_DIR, sources.size());
    // The files move together, before the rows' transaction: with hard flushes each move waits
    // for the disk, which a batch does once for all its files' folders, and the transaction then
    // holds the database's write lock for the rows alone. The chunks come for a restore, which
    // writes little else meanwhile: a batch of many is synced with its file system, twice in all.
    const std::vector<std::exception_ptr> failures =
        Platform::moveFiles(sources, targets, Platform::BatchFlush::FILE_SYSTEM);
    // The rows, in one transaction: a commit waits for the disk. A file that could not be moved
    // leaves its chunk out, to be fetched again; the first such failure is thrown once the others
    // are recorded.
    Databases::TransactionScope batch = Databases::getMainDatabase().beginTransaction(false);
    std::exception_ptr firstFailure;
    for (size_t k = 0; k < moving.size(); ++k) {
        if (failures[k]) {
            if (!firstFailure)
                firstFailure = failures[k];
            continue;
        }
        try {
            const ActualFile actual{targets[k], Platform::getFileSize(targets[k])};
            quarantineStore.putChunk(chunks[moving[k]], &actual);
        } catch (...) {
            // This file and the moved ones not yet recorded would have no row: none stays.
            for (size_t rest = k; rest < moving.size(); ++rest)
                if (!failures[rest])
                    tryDeleteFile(targets[rest]);
            throw;
        }
    }
    batch.close();
    if (firstFailure)
        std::rethrow_exception(firstFailure);
}

bool FileArchiver::isQuarantinedWithFile(const Chunk& chunk) {
    ActualFile existing;
    return quarantineStore.findChunk(chunk, &existing) && !existing.path.empty() &&
           Platform::doesFileExist(existing.path);
}

void FileArchiver::discardChunk(const Chunk& chunk) {
    ActualFile actual;
    if (!quarantineStore.findChunk(chunk, &actual)) {
        LOG_WARNING("Couldn't find chunk " + chunk.toString());
        return;
    }
    quarantineStore.deleteChunk(chunk);
    if (!actual.path.empty())
        Databases::getMainDatabase().addPostCommitHook(new FileDeletionDBPostCommitHook(actual.path));
}

bool FileArchiver::checkQuarantineFilesForRelease(std::vector<FileReconstructionException>& failures,
                                                  const uint32_t* timeLimitMs,
                                                  ActivityAndProgressCallback* progress) {
    LOG_DEBUG(3, "BEGIN checkQuarantineFilesForRelease");
    if (quarantineStore.countForBuddy() == 0) {
        LOG_DEBUG(3, "END checkQuarantineFilesForRelease");
        failures.clear();
        return false;
    }
    if (progress) {
        progress->activity(ActivityType::RESTORING_FILES);
        progress->progressUnknown();
    }
    QuarantineReleaser releaser(*this, quarantineStore, false);
    const bool handedOver = releaser.releaseAll(timeLimitMs, nullptr);
    failures = releaser.getFailures();
    LOG_DEBUG(3, "END checkQuarantineFilesForRelease");
    return handedOver;
}

} // namespace Velmora
