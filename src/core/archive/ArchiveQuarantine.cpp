// The archive's side of the quarantine: putting a fetched chunk in, discarding one, and the
// release pass that a restore or the start-up check runs.

#include "archive/FileArchiver.h"
#include "archive/QuarantineReleaser.h"
#include "backup/ActivityAndProgressCallback.h"
#include "database/Database.h"
#include "database/FileDeletionDBPostCommitHook.h"
#include "database/MainDatabase.h"
#include "platform/FileOperations.h"
#include "runtime/Logging.h"
#include "runtime/Settings.h"
#include "runtime/TempFiles.h"

namespace Velmora {

void FileArchiver::putChunkInQuarantine(const Chunk& chunk, const FilePath& received) {
    ActualFile existing;
    if (quarantineStore.findChunk(chunk, &existing) && !existing.path.empty() &&
        Platform::doesFileExist(existing.path)) {
        LOG_DEBUG(4, "File is already in quarantine. This is most likely because several backup copies "
                     "exist on different buddies");
        tryDeleteFile(received);
        return;
    }
    const FilePath target = getUniqueArchiveFilePath(QUARANTINE_DIR);
    Platform::moveFile(received, target, false);
    const ActualFile actual{target, Platform::getFileSize(target)};
    try {
        quarantineStore.putChunk(chunk, &actual);
    } catch (...) {
        tryDeleteFile(target);
        throw;
    }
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
