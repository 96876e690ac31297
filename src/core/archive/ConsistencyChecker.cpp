#include "archive/ConsistencyChecker.h"

#include "archive/BackupStatusRefresh.h"
#include "archive/FileArchiver.h"
#include "database/Database.h"
#include "database/FileDeletionDBPostCommitHook.h"
#include "database/MainDatabase.h"
#include "locations/BackupLocation.h"
#include "locations/LocationDirectory.h"
#include "platform/Constants.h"
#include "platform/Conversions.h"
#include "platform/Exceptions.h"
#include "platform/FileListing.h"
#include "platform/FileOperations.h"
#include "platform/Logging.h"
#include "platform/Settings.h"
#include "platform/Utilities.h"
#include "streams/crypto/Hashes.h"
#include "watch/AutoDeleteCacheControl.h"
#include "watch/Chunk.h"
#include "watch/Version.h"
#include "watch/WatchedFile.h"
#include "watch/WatchedFileDeletion.h"
#include "watch/WatchedFilePaths.h"
#include "watch/WatchedFiles.h"
#include "watch/WatchedVersionStore.h"

#include <map>
#include <utility>

namespace Velmora {

namespace {

Databases::Database& database() {
    return Databases::getMainDatabase();
}

// Runs the work in one exclusive transaction of the thread; a failure marks it to roll back, so
// that a pass that stopped half-way commits none of its repairs (and deletes none of its files).
template <class Work> void inExclusiveTransaction(Work&& work) {
    Databases::TransactionScope transaction = database().beginTransaction(true);
    try {
        work();
    } catch (...) {
        database().setRollbackOnly();
        throw;
    }
    transaction.close();
}

// By the table's unique key, as the other lookups of a run's versions.
constexpr const char* SQL_VERSIONS_FROM =
    "SELECT * FROM VERSIONS WHERE WF_FILE = ? AND WF_TIME = ? AND VERSION >= ? ORDER BY VERSION";

// True only when the file is known not to exist: a file that cannot even be looked at is no
// evidence against its record.
bool isGone(const FilePath& file) {
    try {
        return !Platform::doesFileExist(file);
    } catch (FileException&) {
        return false;
    }
}

// Drops from the set every listed file that is one of the files that sound records name by
// another spelling than the listing's (a data folder that the records reach through a link): such
// a file is claimed, not an orphan.
void releaseClaimedElsewhere(ConsistencyChecker::FoundFiles& found, const std::vector<FilePath>& claimed) {
    std::set<Platform::FileIdentity> identities;
    for (const FilePath& file : claimed) {
        Platform::FileIdentity identity;
        if (Platform::getFileIdentity(file, identity))
            identities.insert(identity);
    }
    if (identities.empty())
        return;
    for (auto file = found.begin(); file != found.end();) {
        Platform::FileIdentity identity;
        if (Platform::getFileIdentity(*file, identity) && identities.count(identity) != 0)
            file = found.erase(file);
        else
            ++file;
    }
}

// The file's size, or false when it cannot be measured.
bool tryGetFileSize(const FilePath& file, uint64_t& size) {
    try {
        size = Platform::getFileSize(file);
        return true;
    } catch (FileException&) {
        return false;
    }
}

} // namespace

ConsistencyChecker::ConsistencyChecker(const Services& services) : services(services) {
    if (!services.archiver || !services.locations || !services.autoDeleteCache || !services.backupStatus ||
        !services.watchedFileDeletion)
        THROW_EXCEPTION(InvalidArgException("Consistency checker needs all of its services"));
}

// --- Listing and orphans ------------------------------------------------------------------------

void ConsistencyChecker::collectFiles(FilePath folder, FoundFiles& found) {
    std::vector<FilePath> files;
    Platform::listDirFiles(folder, files, true, true);
    found.insert(files.begin(), files.end());
    // The marker that the folder is the program's own is no record's file, and no orphan either.
    found.erase(folder / OWN_FOLDER_MARKER);
}

bool ConsistencyChecker::collectFolder(const FilePath& folder, FoundFiles& found, const std::string& label) {
    // Without its folder a pass would take every record for damaged: a data folder on a disk not
    // mounted yet must not cost the records, nor end every start.
    if (!Platform::doesFolderExist(folder)) {
        LOG_WARNING("The " + label + " folder " + folder.toUTF8() + " doesn't exist - not checked");
        return false;
    }
    collectFiles(folder, found);
    return true;
}

uint32_t ConsistencyChecker::deleteOrphanedFiles(const FoundFiles& found, const std::string& label) {
    if (found.empty())
        return 0;
    LOG_WARNING("Found orphaned files in " + label + " - deleting now");
    uint32_t deleted = 0;
    for (const FilePath& file : found) {
        if (!doesFileExistNoThrow(file))
            continue;
        tryDeleteFile(file);
        ++deleted;
    }
    return deleted;
}

// --- The user's own versions --------------------------------------------------------------------

uint32_t ConsistencyChecker::findFirstMissingVersion(const WatchedFile& file, FoundFiles& found, bool deep,
                                                     std::vector<FilePath>& claimedElsewhere,
                                                     std::vector<LostCopy>& lost) {
    const uint32_t versions = file.getVersionCount();
    for (uint32_t index = 0; index < versions; ++index) {
        Version version;
        if (!file.getVersion(index, version)) {
            LOG_WARNING("Expected to find version");
            return index;
        }
        const FilePath stored = version.getFileData();
        // A version whose local copy was released has no stored file to check.
        if (stored.empty())
            continue;
        // A stored file outside the folder (a version rebuilt elsewhere) is checked where it is.
        if (found.find(stored) == found.end() && isGone(stored)) {
            LOG_WARNING("The local copy of version " + uitos(index) + " of " + file.getFileUTF8() +
                        " is missing (" + stored.toUTF8() + "): it is fetched from the backup locations");
            lost.push_back({version, stored});
            continue;
        }
        uint64_t size = 0;
        if (!tryGetFileSize(stored, size)) {
            if (isGone(stored)) {
                lost.push_back({version, stored});
                continue;
            }
            LOG_WARNING("Couldn't read the size of stored file " + stored.toUTF8() + " - left as it is");
            count(&Report::itemsPassedOver);
            if (found.erase(stored) == 0)
                claimedElsewhere.push_back(stored);
            continue;
        }
        if (size != version.getFileDataSize()) {
            LOG_WARNING("Stored file size of version delta " + stored.toUTF8() +
                        " didn't match stored value");
            lost.push_back({version, stored});
            continue;
        }
        if (deep) {
            try {
                if (Cryptography::hashFile(stored) != version.getCheckDelta()) {
                    LOG_WARNING("Stored file of version delta " + stored.toUTF8() +
                                " didn't match its check value");
                    lost.push_back({version, stored});
                    continue;
                }
            } catch (FileException& e) {
                if (isGone(stored)) {
                    lost.push_back({version, stored});
                    continue;
                }
                LOG_WARNING_EX("Couldn't read stored file " + stored.toUTF8() + " - left as it is", e);
                count(&Report::itemsPassedOver);
            }
        }
        if (found.erase(stored) == 0)
            claimedElsewhere.push_back(stored);
    }
    return versions;
}

void ConsistencyChecker::forgetLocalCopy(const WatchedFile& file, const LostCopy& lost, FoundFiles& found,
                                         std::vector<FilePath>& deletions) {
    services.autoDeleteCache->removeVersion(lost.version);
    lost.version.forgetLocalCache();
    // A damaged copy in the archive folder is the archive's to delete; the locations keep the
    // version's chunks and their records of them.
    if (found.erase(lost.stored) != 0)
        deletions.push_back(lost.stored);
    LOG_WARNING("Forgot the local copy of version " + uitos(lost.version.getVersionNumber()) + " of " +
                file.getFileUTF8() + " (run " + i64tos(file.getTimeStamp().getTicks()) +
                "); the version stays restorable from the backup locations");
    count(&Report::localCopiesForgotten);
}

void ConsistencyChecker::removeVersionsFrom(const WatchedFile& file, uint32_t from, const FoundFiles& found,
                                            std::vector<FilePath>& deletions) {
    // By number rather than by index: a missing row (one way a run breaks) leaves the numbers
    // above it beyond the count.
    std::vector<Version> versions;
    {
        Databases::DBSession db = Version::getSession();
        Databases::PreparedStatement statement = db.getOrPrepareStatement("1CC", SQL_VERSIONS_FROM);
        statement.bindString(1, file.getFileUTF8());
        statement.bindTimeStamp(2, file.getTimeStamp());
        statement.bindInt64(3, from);
        Databases::ResultSet results = statement.executeQuery();
        Version::readAll(results, versions);
    }
    std::vector<BackupLocation*> locations;
    services.locations->getBackupLocations(locations);
    for (const Version& version : versions) {
        std::vector<Chunk> chunks;
        Chunk::getChunks(file, version, chunks);
        services.autoDeleteCache->removeVersion(version);
        services.archiver->getDecompressionCache().remove(file.makeWatchedVersionID(version));
        const FilePath stored = version.remove();
        // Only what lies in the archive folder is the archive's to delete.
        if (found.count(stored) != 0)
            deletions.push_back(stored);
        else if (!stored.empty() && doesFileExistNoThrow(stored))
            LOG_WARNING("Stored file " + stored.toUTF8() + " of a removed version is outside " +
                        MY_FILES_DIR.toUTF8() + " - left in place");
        // The locations' copies stay; only their records of the removed versions go.
        for (BackupLocation* location : locations)
            for (const Chunk& chunk : chunks)
                location->removeChunkRecord(chunk);
    }
    const uint32_t kept = file.getVersionCount();
    WatchedFile(file).setVersionCount(kept);
    LOG_WARNING("Removed " + uitos(static_cast<uint32_t>(versions.size())) +
                " damaged or dependent version(s) of " + file.getFileUTF8() + " (run " +
                i64tos(file.getTimeStamp().getTicks()) + ") from version " + uitos(from) + " on; " +
                uitos(kept) + " earlier version(s) kept");
    count(&Report::versionsRemoved, static_cast<uint32_t>(versions.size()));
}

void ConsistencyChecker::checkLocalFilesFullScan(bool deep) {
    LOG_DEBUG(3, "BEGIN checkLocalFilesFullScan");
    FoundFiles found;
    if (collectFolder(MY_FILES_DIR, found, "My Files Dir")) {
        std::vector<FilePath> claimedElsewhere;
        inExclusiveTransaction([&] {
            std::vector<std::pair<WatchedFile, uint32_t>> broken;
            std::vector<std::pair<WatchedFile, std::vector<LostCopy>>> lostCopies;
            std::set<FilePath> livePaths;
            for (WatchedFiles::Iterator files = WatchedFiles::getIterator(DBCV_COLUMNS); files.hasCurrent();
                 files.next()) {
                WatchedFile file = files.getCurrent();
                std::vector<LostCopy> lost;
                const uint32_t firstBroken =
                    findFirstMissingVersion(file, found, deep, claimedElsewhere, lost);
                if (firstBroken < file.getVersionCount())
                    broken.emplace_back(file, firstBroken);
                if (!lost.empty())
                    lostCopies.emplace_back(file, std::move(lost));
                if (file.getRecoveredStatus() != WatchedFile::RS_LIVE)
                    continue;
                if (!livePaths.insert(file.getFile()).second) {
                    LOG_WARNING("Found duplicate live WF for path " + file.getFileUTF8() +
                                " - marking subsequent as RS_ARCHIVED");
                    file.setRecoveredStatus(WatchedFile::RS_NON_LIVE);
                    count(&Report::watchedFilesMadeNonLive);
                }
            }
            std::vector<FilePath> deletions;
            for (const auto& [file, lost] : lostCopies)
                for (const LostCopy& copy : lost)
                    forgetLocalCopy(file, copy, found, deletions);
            for (const auto& [file, firstBroken] : broken) {
                LOG_DEBUG(2, "Found corrupted wf - removing versions from " + itos(firstBroken) + " : " +
                                 file.getFileUTF8() + ", " + i64tos(file.getTimeStamp().getTicks()));
                removeVersionsFrom(file, firstBroken, found, deletions);
            }
            if (!deletions.empty())
                database().addPostCommitHook(new FileDeletionDBPostCommitHook(deletions));
        });
        releaseClaimedElsewhere(found, claimedElsewhere);
        // The stored files of the removed versions were never taken out of the set; the hook
        // has deleted them already, so only files that nothing claimed count here.
        count(&Report::orphanedFilesDeleted, deleteOrphanedFiles(found, "My Files Dir"));
    }
    checkDecompCache(deep);
    LOG_DEBUG(3, "END checkLocalFilesFullScan");
}

// --- The decompression cache --------------------------------------------------------------------

void ConsistencyChecker::checkDecompCache(bool deep) {
    LOG_DEBUG(3, "BEGIN checkDecompCache");
    FoundFiles found;
    if (collectFolder(DECOMP_CACHE, found, "Decompression cache")) {
        std::vector<FilePath> claimedElsewhere;
        DecompressionCache& cache = services.archiver->getDecompressionCache();
        for (const auto& [key, file] : cache.snapshot()) {
            bool sound = false;
            Version version;
            uint64_t size = 0;
            if (isGone(file)) {
                LOG_DEBUG(2, "Found file in decomp cache which doesn't really exist: " + file.toUTF8());
            } else if (!key.findVersion(version) ||
                       !(version.getWatchedFile().makeWatchedVersionID(version) == key)) {
                LOG_DEBUG(2, "Found file in decomp cache which doesn't match existing Version - removing");
            } else if (!tryGetFileSize(file, size)) {
                LOG_DEBUG(2, "Found file in decomp cache which couldn't be measured - removing");
            } else if (size != version.getOriginalFileSize()) {
                LOG_DEBUG(2, "Found file in decomp cache which had wrong size - removing");
            } else if (deep) {
                try {
                    sound = Cryptography::hashFile(file) == version.getCheck();
                    if (!sound)
                        LOG_DEBUG(2, "Found file in decomp cache which was corrupted - removing");
                } catch (FileException&) {
                    LOG_DEBUG(2, "Found file in decomp cache which couldn't be read - removing");
                }
            } else {
                sound = true;
            }
            if (sound) {
                if (found.erase(file) == 0)
                    claimedElsewhere.push_back(file);
                continue;
            }
            // A cached file is only a copy of what the archive holds: dropping it loses nothing.
            cache.remove(key);
            count(&Report::cacheEntriesRemoved);
        }
        releaseClaimedElsewhere(found, claimedElsewhere);
        count(&Report::orphanedFilesDeleted, deleteOrphanedFiles(found, "Decompression cache"));
    }
    LOG_DEBUG(3, "END checkDecompCache");
}

// --- Chunks of other users and the quarantine ---------------------------------------------------

void ConsistencyChecker::checkChunkTable(const ChunkTablePass& pass, const RowJudge& judge) {
    FoundFiles found;
    if (!collectFolder(pass.folder, found, pass.folderLabel))
        return;
    inExclusiveTransaction([&] {
        const WatchedVersionStore& store = pass.store;
        std::vector<Chunk> chunks;
        std::vector<ActualFile> files;
        store.getChunksForBuddy(chunks, &files);
        std::vector<Chunk> bad;
        std::vector<FilePath> deletions, claimedElsewhere;
        for (size_t i = 0; i < chunks.size(); ++i) {
            const RowVerdict verdict = judge(chunks[i], files[i], found);
            if (verdict == RowVerdict::LEFT_ALONE)
                continue;
            // Only a file found in the folder is the pass's to delete, and only after the commit.
            const bool inFolder = found.erase(files[i].path) != 0;
            if (verdict == RowVerdict::BAD) {
                bad.push_back(chunks[i]);
                if (inFolder)
                    deletions.push_back(files[i].path);
            } else if (!inFolder) {
                claimedElsewhere.push_back(files[i].path);
            }
        }
        releaseClaimedElsewhere(found, claimedElsewhere);
        count(&Report::orphanedFilesDeleted, deleteOrphanedFiles(found, pass.orphanLabel));
        for (const Chunk& chunk : bad)
            store.deleteChunk(chunk);
        if (!deletions.empty())
            database().addPostCommitHook(new FileDeletionDBPostCommitHook(deletions));
        if (!bad.empty())
            LOG_WARNING("Removed " + uitos(static_cast<uint32_t>(bad.size())) +
                        " missing or damaged chunk(s) " + pass.removedText);
        count(pass.removedField, static_cast<uint32_t>(bad.size()));
    });
}

void ConsistencyChecker::checkOthersFilesFullScan(bool deep) {
    LOG_DEBUG(3, "BEGIN checkOthersFilesFullScan");
    const ChunkTablePass pass{services.archiver->getReceivedChunkStore(),
                              OTHER_PEOPLES_FILES_DIR,
                              "other users' files",
                              "other users' files folder",
                              "of other users",
                              &Report::receivedChunksRemoved};
    checkChunkTable(pass, [&](const Chunk& chunk, const ActualFile& actual, const FoundFiles& found) {
        const FilePath& file = actual.path;
        if (found.find(file) == found.end())
            return RowVerdict::BAD;
        uint64_t size = 0;
        if (!tryGetFileSize(file, size)) {
            // Gone since the listing: the row has no file any more.
            if (isGone(file))
                return RowVerdict::BAD;
            LOG_WARNING("Couldn't read the size of other persons file " + file.toUTF8() + " - left as it is");
            count(&Report::itemsPassedOver);
            return RowVerdict::SOUND;
        }
        if (size != actual.size) {
            LOG_WARNING("Other persons file for " + chunk.toString() +
                        " exists but is the wrong size expected " + ui64tos(actual.size) + " but found " +
                        ui64tos(size) + " - now deleting");
            return RowVerdict::BAD;
        }
        if (deep) {
            try {
                // Without the owner's key nothing can be said against the chunk: it is kept.
                chunk.verifyDownloadedFileWithOwnerKey(file);
            } catch (Exception& e) {
                LOG_WARNING_EX("Verification of other's chunk failed", e);
                return RowVerdict::BAD;
            }
        }
        return RowVerdict::SOUND;
    });
    LOG_DEBUG(3, "END checkOthersFilesFullScan");
}

ConsistencyChecker::ChunkTablePass ConsistencyChecker::quarantinePass() const {
    return {services.archiver->getQuarantineStore(),
            QUARANTINE_DIR,
            "quarantine",
            " quarantine folder",
            "from quarantine",
            &Report::quarantineChunksRemoved};
}

void ConsistencyChecker::checkQuarantineFiles(bool deep) {
    LOG_DEBUG(3, "BEGIN checkQuarantineFiles");
    const ChunkTablePass pass = quarantinePass();
    checkChunkTable(pass, [&](const Chunk& chunk, const ActualFile& actual, const FoundFiles&) {
        const FilePath& file = actual.path;
        // A row without a file is a chunk still awaited: not this pass's to judge.
        if (file.empty())
            return RowVerdict::LEFT_ALONE;
        if (isGone(file))
            return RowVerdict::BAD;
        if (deep) {
            try {
                chunk.verifyDownloadedFileWithOwnerKey(file);
            } catch (Exception& e) {
                LOG_WARNING_EX("Verification of my chunk failed", e);
                return RowVerdict::BAD;
            }
        }
        return RowVerdict::SOUND;
    });
    LOG_DEBUG(3, "END checkQuarantineFiles");
}

void ConsistencyChecker::removeQuarantineFilesWithoutARow() {
    const ChunkTablePass pass = quarantinePass();
    // Every row that names a file claims it, there or not: a row whose file is gone is the release
    // pass's to drop, and nothing here reads a chunk.
    checkChunkTable(pass, [](const Chunk&, const ActualFile& actual, const FoundFiles&) {
        return actual.path.empty() ? RowVerdict::LEFT_ALONE : RowVerdict::SOUND;
    });
}

void ConsistencyChecker::checkOthersFilesQuickCheck() {
    LOG_DEBUG(3, "BEGIN checkOthersFilesQuickCheck");
    services.archiver->_checkAmountOfOthersDataStoredLocally();
    LOG_DEBUG(3, "END checkOthersFilesQuickCheck");
}

// --- Derived tables -----------------------------------------------------------------------------

void ConsistencyChecker::rebuildWatchedFilesAnyVersionField() {
    LOG_DEBUG(3, "BEGIN rebuild of WatchedFiles AnyVersion field");
    inExclusiveTransaction([] {
        std::vector<WatchedFile> files;
        WatchedFiles::getAllWatchedFiles(files, DBCV_NONE);
        for (WatchedFile& file : files)
            file.setVersionCount(file.getVersionCount());
        LOG_DEBUG(3, "END rebuild of WatchedFiles AnyVersion field");
    });
}

void ConsistencyChecker::rebuildFileAndDirTables() {
    LOG_DEBUG(3, "BEGIN rebuild of file and dir tables");
    inExclusiveTransaction([] {
        std::vector<WatchedFile> files;
        WatchedFiles::getAllWatchedFiles(files, DBCV_COLUMNS);
        WatchedFilePaths::instance(true)->clearTable();
        WatchedFilePaths::instance(false)->clearTable();
        for (const WatchedFile& file : files)
            WatchedFilePaths::addPathToTables(file.getRecoveredStatus(), file.getFile());
        LOG_DEBUG(3, "END rebuild of file and dir tables");
    });
}

void ConsistencyChecker::rebuildVersionAutoDeleteFlag() {
    LOG_DEBUG(3, "BEGIN rebuildVersionAutoDeleteFlag");
    services.autoDeleteCache->initFullClean();
    LOG_DEBUG(3, "END rebuildVersionAutoDeleteFlag");
}

// --- The quick pass -----------------------------------------------------------------------------

void ConsistencyChecker::checkLocalFilesQuickCheck() {
    LOG_DEBUG(3, "BEGIN checkLocalFilesQuickCheck");
    services.backupStatus->refreshBackupStatusCache();
    services.backupStatus->requestCacheRefreshOfAllLocations();
    services.archiver->_checkAmountOfMyDataStoredRemotely(*services.locations);
    services.autoDeleteCache->checkForFullyBackedUpFiles();
    services.watchedFileDeletion->cleanupWatchedFiles();
    // A restore stopped after its chunk files moved into quarantine and before their rows were
    // written leaves files that nothing will ever release; the rows without a file go in the
    // release pass below.
    removeQuarantineFilesWithoutARow();
    std::vector<FileReconstructionException> failures;
    try {
        services.archiver->checkQuarantineFilesForRelease(failures, nullptr, nullptr);
    } catch (Databases::DatabaseException&) {
        throw;
    } catch (Exception& e) {
        // What stopped the pass stays in quarantine for the restore's own passes; the start goes on.
        LOG_WARNING_EX("Quarantine reconstruction stopped - its chunks stay in quarantine", e);
        count(&Report::itemsPassedOver);
    }
    if (!failures.empty()) {
        LOG_WARNING("Problems occurred during quarantine reconstruction");
        for (FileReconstructionException& failure : failures)
            LOG_WARNING_EX("Couldn't rebuild a version from quarantine", failure);
    }
    LOG_DEBUG(3, "END checkLocalFilesQuickCheck");
}

// --- The report ---------------------------------------------------------------------------------

void ConsistencyChecker::count(uint32_t Report::*field, uint32_t amount) {
    FunctionMutexLock lock(reportMutex);
    report.*field += amount;
}

ConsistencyChecker::Report ConsistencyChecker::getReport() const {
    FunctionMutexLock lock(reportMutex);
    return report;
}

std::string ConsistencyChecker::getStatusInfo() const {
    const Report r = getReport();
    auto n = [](uint32_t value) { return uitos(value); };
    return "ConsistencyChecker: versionsRemoved=" + n(r.versionsRemoved) +
           ", watchedFilesMadeNonLive=" + n(r.watchedFilesMadeNonLive) +
           ", cacheEntriesRemoved=" + n(r.cacheEntriesRemoved) +
           ", receivedChunksRemoved=" + n(r.receivedChunksRemoved) +
           ", quarantineChunksRemoved=" + n(r.quarantineChunksRemoved) +
           ", orphanedFilesDeleted=" + n(r.orphanedFilesDeleted) +
           ", itemsPassedOver=" + n(r.itemsPassedOver) +
           ", localCopiesForgotten=" + n(r.localCopiesForgotten);
}

} // namespace Velmora
