/*
 * Copies backup chunks to a folder in two ways. The export of the user's own chunks finds or makes
 * a location in the manager's collection, refreshes scans and snapshots, then repeats backup
 * passes against that location until nothing is left to send or it gives up waiting. The export
 * for a buddy bypasses the collection: it lists the chunks in the archive, opens their files and
 * writes them with their index entries, batch by batch. Both need a successful prepare first and
 * hold a pause object while they work.
 */
#include "backup/ExportBackups.h"

#include "archive/FileArchiver.h"
#include "backup/BackupManager.h"
#include "backup/ImportExportLocation.h"
#include "locations/FileSystemLocationData.h"
#include "platform/Exceptions.h"
#include "platform/Logging.h"
#include "platform/Thread.h"
#include "platform/Timer.h"
#include "streams/FileStreams.h"
#include "watch/FileWatcher.h"
#include "watch/Snapshotter.h"
#include "watch/WatchedFile.h"
#include "watch/WatchedFiles.h"
#include "watch/WatchedVersionStore.h"

#include <map>
#include <memory>
#include <set>

namespace Velmora {

// ----- the export of my backups -----

ExportMyBackups::ExportMyBackups(BackupManager& manager, std::string currentUserID)
    : AddFileSystemLocationMine(std::move(currentUserID)), manager(manager) {}

void ExportMyBackups::runExportMyBackups(ActivityAndProgressCallback* progress) {
    checkPrepareSucceeded();
    exportedBytes = 0;
    const BackupManager::Services& services = manager.getServices();
    std::unique_ptr<PauseAndResumeWork> pause = pauseWorkForDriveTransfer(services.workManager, progress);
    BackupLocationCollection& collection = manager.getCollection();

    // Declared outside the try because the cleanup after it needs both on every path; owned
    // becomes true only for a location made here.
    BackupLocation* location = nullptr;
    bool owned = false;
    std::string failure;
    try {
        // The location: the user's own one that the folder holds, known to the collection or
        // reloaded for the export, or a new export location.
        std::string id;
        if (isExistingLocationBelongingToCurrent(chosenPath, currentUserID, &id)) {
            location = collection.getLocation(UniqueID(id));
            if (location) {
                // A location already in the collection is used as it is and stays there
                // afterwards, but only if it has one of these two types.
                if (location->getType() != BACKUP_LOCATION_EXPORT_MINE &&
                    location->getType() != BACKUP_LOCATION_FILE_SYSTEM)
                    THROW_EXCEPTION(Exception("Assertion failed."));
            }
        }
        if (!location) {
            // An empty id means that no location of the user was found in the folder, so a new one
            // is made with the drive mode; otherwise the one found there is loaded.
            std::unique_ptr<ImportExportLocation> made =
                id.empty() ? std::make_unique<ImportExportLocation>(ImportExportLocation::EXPORT_NAME,
                                                                    BACKUP_LOCATION_EXPORT_MINE,
                                                                    currentUserID, chosenPath, driveMode)
                           : std::make_unique<ImportExportLocation>(BACKUP_LOCATION_EXPORT_MINE,
                                                                    currentUserID, chosenPath);
            location = made.get();
            // The plain pointer is kept first, because release hands the object over to the
            // collection; removeLocation gives it back in the cleanup.
            collection.addLocation(made.release(), false);
            owned = true;
        }
        if (collection.getLocation(location->getUniqueID()) != location)
            THROW_EXCEPTION(Exception("Assertion failed."));
        location->connect();
        collection.forget(location);

        // Step 1: the backed-up folders are scanned for changes now.
        Timer idle(IDLE_GIVE_UP_MS);
        if (services.fileWatcher)
            services.fileWatcher->scheduleScanOfAllBackups();
        if (progress)
            progress->activity(ActivityType::CHECKING_FILES_FOR_EXPORT);
        if (services.snapshotter)
            services.snapshotter->scanDirectory(progress);

        // Step 2: the files not yet fully backed up, with their copies now, measure the progress.
        std::map<WatchedFileRun, WatchedFile> waiting;
        std::map<WatchedFileRun, uint32_t> copiesBefore;
        uint64_t total = 0;
        if (progress) {
            progress->activity(ActivityType::PREPARING_FOR_EXPORT);
            progress->progressUnknown();
            for (BackedUpLevel level : {BL_MINIMALLY, BL_NOT}) {
                std::vector<WatchedFile> files;
                WatchedFiles::getWatchedFilesWithBackupStatus(files, level, DBCV_COLUMNS);
                // Keyed by run, so a file listed under both levels counts once in the total.
                for (const WatchedFile& file : files)
                    waiting.emplace(file.getWatchedFileRun(), file);
            }
            manager.getMinimumCopiesOfFiles(waiting, copiesBefore);
            total = waiting.size();
        }

        // Step 3: every pending snapshot is taken now.
        if (progress) {
            progress->activity(ActivityType::PREPARING_FILES_FOR_EXPORT);
            progress->progressUnknown();
        }
        if (services.snapshotter) {
            int taken = 0;
            services.snapshotter->flushPendingSnapshots(taken, progress);
        }

        // Step 4: batches go to the location until nothing is left to send and no snapshot waits,
        // or the snapshots have waited too long.
        if (progress) {
            progress->activity(ActivityType::EXPORTING_BACKUPS);
            progress->progressUnknown();
        }
        // Each round runs a snapshot pass first, so that new chunks can go out in the same round.
        // A pass that sends restarts the idle time. One that finds nothing ends the loop at once
        // if no snapshot is pending, otherwise only when the idle time is used up: with 3
        // snapshots stuck, rounds go on for 120 seconds after the last send.
        for (;;) {
            if (services.snapshotter) {
                int taken = 0;
                services.snapshotter->runSnapshotPass(taken);
            }
            std::vector<Chunk> sent;
            if (manager.backupChunksForExport(location, &sent, owned)) {
                idle.reset();
            } else if (!services.snapshotter || services.snapshotter->getPendingCount() == 0 ||
                       idle.isDone()) {
                break;
            }
            if (progress && !waiting.empty()) {
                // Only files with a chunk in this pass can have gained copies from it, so only
                // their counts are asked for again.
                std::set<WatchedFileRun> runs;
                for (const Chunk& chunk : sent)
                    runs.insert(chunk.id.run);
                std::map<WatchedFileRun, WatchedFile> touched;
                for (const WatchedFileRun& run : runs) {
                    auto found = waiting.find(run);
                    if (found != waiting.end())
                        touched.insert(*found);
                }
                std::map<WatchedFileRun, uint32_t> copiesNow;
                manager.getMinimumCopiesOfFiles(touched, copiesNow);
                // A file is done when its minimum copies exceed the count at the start: going from
                // 1 to 2 it leaves the waiting map, at 1 it stays. A run without an earlier count
                // reads as 0.
                for (const auto& [run, copies] : copiesNow)
                    if (copies > copiesBefore[run])
                        waiting.erase(run);
                // With 40 files at the start and 30 still waiting, this reports 10 of 40.
                progress->progress(ActivityProgress::of(total - waiting.size(), total));
            }
            // Keeps rounds that only wait for snapshots from spinning.
            Thread::sleep(10);
        }
    } catch (Exception& e) {
        // The message is kept rather than thrown, so that the cleanup below runs first. An empty
        // failure means success there, hence the substitute text.
        failure = e.getMessage();
        if (failure.empty())
            failure = "Export failed";
    } catch (ThreadInterruptedException&) {
        // The failure text stays empty here, so a cancel goes through the same cleanup and then
        // returns normally.
        LOG_DEBUG(3, "The export of my backups was cancelled; what was written stays on the drive");
    }

    // Whatever happened, the size written is read and a location made for the export goes.
    if (location) {
        // The size must be read while the location still exists. The separate try keeps a read
        // error from skipping the removal or replacing the first failure; exportedBytes then stays
        // 0.
        try {
            uint32_t count = 0;
            exportedBytes = location->getStoredChunksSize(count);
        } catch (Exception& e) {
            LOG_WARNING_EX("Couldn't read the size of the export", e);
        }
        if (owned) {
            // The returned pointer keeps the object alive to the end of this block, so the address
            // is still valid when the manager is told to forget it.
            std::unique_ptr<BackupLocation> removed = collection.removeLocation(location);
            manager.forgetTemporaryLocation(location);
        }
    }
    pause.reset();
    if (!failure.empty())
        THROW_EXCEPTION(ExportException(failure));
}

// ----- the export of others' backups -----

ExportOthersBackups::ExportOthersBackups(BackupManager& manager, const std::string& owner)
    : AddFileSystemLocationOthers(UniqueID(owner).toString()), manager(manager) {}

void ExportOthersBackups::runExportOthersBackups(ActivityAndProgressCallback* progress) {
    try {
        runExport(progress);
    } catch (Exception& e) {
        const std::string message = "Error occurred while exporting backups: " + e.getMessage();
        LOG_WARNING(message);
        THROW_EXCEPTION(ExportException(message));
    }
}

void ExportOthersBackups::runExport(ActivityAndProgressCallback* progress) {
    checkPrepareSucceeded();
    toExport = 0;
    written = 0;
    bytesWritten = 0;
    // A run that threw can leave a partly filled batch behind, which must not go out with this
    // one.
    batch.clear();
    batchFiles.clear();
    const BackupManager::Services& services = manager.getServices();
    std::unique_ptr<PauseAndResumeWork> pause = pauseWorkForDriveTransfer(services.workManager, progress);
    if (!services.archive)
        THROW_EXCEPTION(Exception("No archive to export from"));

    ImportExportLocation location(ImportExportLocation::IMPORT_NAME, BACKUP_LOCATION_EXPORT_OTHERS, ownerID,
                                  chosenPath, driveMode);
    std::vector<Chunk> chunks;
    std::vector<ActualFile> files;
    services.archive->listReceivedChunksOfOwner(UniqueID(ownerID), chunks, files);
    // The two lists are matched by position, so unequal lengths would pair chunks with the wrong
    // files.
    if (chunks.size() != files.size())
        THROW_EXCEPTION(Exception("Assertion failed."));
    toExport = static_cast<uint32_t>(chunks.size());
    if (progress)
        progress->progress(ActivityProgress::of(0, toExport));

    std::vector<uint64_t> sizes;
    // Writes the gathered batch and empties it. Entry i of batch, batchFiles and sizes describes
    // one chunk, so the three are filled and cleared together.
    auto writeBatch = [&] {
        if (batch.size() > MAX_BATCH)
            THROW_EXCEPTION(Exception("Assertion failed."));
        // This list owns the streams, while the next one only lends plain pointers to the
        // location, so it must last until the files are written.
        std::vector<std::unique_ptr<FileInputStream>> opened;
        std::vector<InputStream*> streams;
        std::vector<Chunk> openedChunks;
        uint64_t openedBytes = 0;
        for (size_t i = 0; i < batch.size(); ++i) {
            // A file that won't open is left out of every list, so streams and openedChunks stay
            // in step and the rest of the batch still goes. It is not counted either: with 3 such
            // files among 250, written ends at 247.
            try {
                opened.push_back(std::make_unique<FileInputStream>(batchFiles[i]));
            } catch (Exception& e) {
                LOG_WARNING_EX("Couldn't open chunk file " + batch[i].toString(), e);
                continue;
            }
            streams.push_back(opened.back().get());
            openedChunks.push_back(batch[i]);
            openedBytes += sizes[i];
        }
        if (!streams.empty()) {
            const std::vector<FilePath> paths = location.writeBackupFiles(streams, nullptr);
            if (paths.size() != streams.size())
                THROW_EXCEPTION(Exception("Assertion failed."));
            // Entries follow the files, each with the path returned for it, so a write that throws
            // adds none to the index.
            location.addIndexEntries(openedChunks, paths);
        }
        // Counted only once files and entries are written, so a failure leaves the figures of the
        // earlier batches standing.
        bytesWritten += openedBytes;
        written += static_cast<uint32_t>(openedChunks.size());
        if (progress)
            progress->progress(ActivityProgress::of(written, toExport));
        batch.clear();
        batchFiles.clear();
        sizes.clear();
    };
    for (size_t i = 0; i < chunks.size(); ++i) {
        batch.push_back(chunks[i]);
        batchFiles.push_back(files[i].path);
        sizes.push_back(files[i].size);
        // 250 chunks make two batches of 100 here and a last one of 50 after the loop.
        if (batch.size() == BATCH)
            writeBatch();
    }
    if (!batch.empty())
        writeBatch();
}

} // namespace Velmora
