/*
 * Brings a buddy's chunks from a folder into the archive, or joins a folder to the user's
 * locations. For a buddy's backups the order is: find the owner, check the permission, get the
 * key, read the index, then take the chunks one by one through a temporary file that must pass its
 * signature check before the archive gets it. A refused chunk is skipped and the rest goes on,
 * while lack of space stops the loop. The import of the user's own backups copies no chunks; it
 * checks the folder and hands a location object to the manager's collection.
 */
#include "backup/ImportBackups.h"

#include "archive/FileArchiver.h"
#include "backup/BackupManager.h"
#include "backup/ImportExportLocation.h"
#include "database/DBSession.h"
#include "database/Database.h"
#include "database/MainDatabase.h"
#include "locations/FileSystemLocation.h"
#include "locations/FileSystemLocationData.h"
#include "platform/Conversions.h"
#include "platform/Drives.h"
#include "platform/Exceptions.h"
#include "platform/FileOperations.h"
#include "platform/Logging.h"
#include "streams/FileStreams.h"
#include "streams/TempFiles.h"
#include "streams/Vectors.h"
#include "streams/crypto/SignedFile.h"
#include "supernode/User.h"
#include "watch/ChunkFileOutput.h"

#include <memory>

namespace Velmora {

namespace {

// Entries already in the map stay, so a search over several drives gathers into one result; a
// folder found again just has its owner set anew.
void addFound(const std::map<FilePath, std::string>& locations, std::map<FilePath, UniqueID>& found) {
    for (const auto& [folder, owner] : locations)
        found[folder] = UniqueID(owner);
}

} // namespace

bool UserImportAccount::isBuddyAllowed(const UniqueID& buddy) {
    return user.isBuddyAllowed(buddy);
}

std::string UserImportAccount::getBuddyPublicKey(const UniqueID& buddy) {
    return user.getBuddyPublicKey(buddy);
}

// ----- the import of others' backups -----

ImportOthersBackups::ImportOthersBackups(Services services, const FilePath& folder)
    : services(std::move(services)), root(folder), index(&root, true), files(false, &root) {}

ImportOthersBackups::~ImportOthersBackups() = default;

bool ImportOthersBackups::checkDirForImport(const FilePath& folder, const std::string& currentUserID,
                                            ImportAccount& account, UniqueID& owner, bool& permitted) {
    // Set first, so that the early return leaves it false; the account is asked only when a
    // location was found.
    permitted = false;
    std::string found;
    if (!isExistingLocationBelongingToOther(folder, currentUserID, &found, nullptr))
        return false;
    owner = UniqueID(found);
    permitted = account.isBuddyAllowed(owner);
    return true;
}

void ImportOthersBackups::findImportLocationsOnDrive(const FilePath& drive,
                                                     std::map<FilePath, UniqueID>& found) {
    addFound(FileSystemLocation::findExistingLocationsInDir(drive), found);
}

void ImportOthersBackups::findImportLocationsOnAllRemovableStorage(std::map<FilePath, UniqueID>& found) {
    for (const FilePath& drive : Platform::getRemovableDrives())
        findImportLocationsOnDrive(drive, found);
}

// Gives each failure its code. ImportException is caught first, because the general handler would
// replace its code with IMPORT_OTHER_FAILURE.
void ImportOthersBackups::runImportOthersBackups(ActivityAndProgressCallback* progress) {
    try {
        run(progress);
    } catch (ImportException&) {
        throw;
    } catch (Exception& e) {
        LOG_WARNING_EX("The import of backups failed", e);
        THROW_EXCEPTION(ImportException(e.getMessage(), IMPORT_OTHER_FAILURE));
    } catch (ThreadInterruptedException&) {
        LOG_DEBUG(3, "The import of backups was cancelled; what was imported stays");
    }
}

void ImportOthersBackups::run(ActivityAndProgressCallback* progress) {
    // The figures start again at 0, so that a second run on the same object doesn't add to the
    // first.
    importedBytes = 0;
    imported = 0;
    skipped = 0;
    if (!services.archive || !services.account)
        THROW_EXCEPTION(Exception("Assertion failed."));
    std::unique_ptr<PauseAndResumeWork> pause = pauseWorkForDriveTransfer(
        services.manager ? services.manager->getServices().workManager : nullptr, progress);

    std::string found;
    if (!isExistingLocationBelongingToOther(root.getRootDir(), services.currentUserID, &found, nullptr))
        THROW_EXCEPTION(ImportException("Couldn't find valid backup location", IMPORT_NO_LOCATION));
    // The later steps rest on this id: the permission and the key are asked for it, and
    // importChunk compares each chunk's owner with it.
    owner = UniqueID(found);
    if (!services.account->isBuddyAllowed(owner))
        THROW_EXCEPTION(ImportException(
            "Didn't have permissions to import backups from user " + owner.toString(), IMPORT_NOT_PERMITTED));
    // Caught here so that a missing key gets its own code; otherwise it would reach the caller as
    // IMPORT_OTHER_FAILURE.
    try {
        ownerKey = services.account->getBuddyPublicKey(owner);
    } catch (Exception& e) {
        LOG_WARNING_EX("No public key for the owner of the import", e);
        THROW_EXCEPTION(
            ImportException("Couldn't get public key for user " + owner.toString(), IMPORT_NO_PUBLIC_KEY));
    }

    std::vector<Chunk> chunks;
    std::vector<FilePath> paths;
    uint32_t refused = 0;
    index.listIndex(chunks, paths, refused);
    // Chunks and paths are paired by position in the loop below.
    if (chunks.size() != paths.size())
        THROW_EXCEPTION(Exception("Assertion failed."));
    if (refused)
        LOG_WARNING("Skipped " + uitos(refused) + " rows of the index of " + root.getRootDir().toUTF8() +
                    " that name no chunk file of the location");
    skipped = refused;

    // Remembered rather than thrown at once, so that the transaction is closed and the buddy is
    // sent the list first.
    bool outOfSpace = false;
    {
        Databases::Database& database = Databases::getMainDatabase();
        Databases::TransactionScope transaction;
        for (size_t i = 0; i < chunks.size(); ++i) {
            // Ends the running transaction and begins the next; the first close meets a scope that
            // holds none yet. 250 chunks use three transactions, begun at chunks 0, 100 and 200.
            if (i % CHUNKS_PER_TRANSACTION == 0) {
                transaction.close();
                transaction = database.beginTransaction(false);
            }
            uint64_t size = 0;
            const ChunkResult result = importChunk(chunks[i], paths[i], size);
            if (result == ChunkResult::IMPORTED) {
                importedBytes += size;
                ++imported;
            } else {
                ++skipped;
            }
            // The chunk that found no room counts as skipped, and those after it are not counted:
            // if 4 of 10 chunks are imported and the fifth finds no room, the loop adds 4 imported
            // and 1 skipped.
            if (result == ChunkResult::OUT_OF_SPACE) {
                outOfSpace = true;
                break;
            }
            if (progress)
                progress->progress(ActivityProgress::of(imported + skipped, chunks.size()));
        }
        // The last transaction ends here, so none stays open while the list is sent.
        transaction.close();
    }

    // The list goes out even when the space ran out, since the chunks imported before that are
    // held here. A failure to send is only logged, because the import itself is already done.
    if (services.manager) {
        try {
            services.manager->sendChunkListToBuddy(owner, progress);
        } catch (Exception& e) {
            LOG_WARNING_EX("Failed to send response about backed up files", e);
        }
    } else {
        LOG_WARNING("Failed to send response about backed up files: no backup manager");
    }
    if (outOfSpace)
        THROW_EXCEPTION(ImportException("Ran out of space to import files from " + owner.toString(),
                                        IMPORT_OUT_OF_SPACE));
}

// Makes the checks that need no copy first, and copies only a chunk that passes them. Exceptions
// in reading, verifying or saving are logged and returned as SKIPPED, which lets the caller go on
// with the next chunk. The size has a meaning only with IMPORTED.
ImportOthersBackups::ChunkResult ImportOthersBackups::importChunk(const Chunk& chunk,
                                                                  const FilePath& relative, uint64_t& size) {
    // The permission and the key belong to one owner, so a row naming another user must not reach
    // the archive.
    if (chunk.id.run.owner != owner) {
        LOG_WARNING("Refused to import chunk " + chunk.toString() + " because owner " +
                    chunk.id.run.owner.toString() + " didn't match expected " + owner.toString());
        return ChunkResult::SKIPPED;
    }
    FileArchiver& archive = *services.archive;
    // Lets an import be repeated, for instance after a cancel, and take only what is still absent.
    if (archive.findReceivedChunk(chunk)) {
        LOG_DEBUG(5, "Won't import chunk " + chunk.toString() + " as already imported");
        return ChunkResult::SKIPPED;
    }
    // Comes before getEncodedSize, whose result sets both the space asked for and the length
    // passed to the read.
    if (!chunk.hasPossibleSize()) {
        LOG_WARNING("Refused to import chunk " + chunk.toString() +
                    " because it is larger than a chunk can be");
        return ChunkResult::SKIPPED;
    }
    // Every user's keys are of one size, so the owner's chunk file is as large as the user's own
    // would be.
    const uint64_t encodedSize = chunk.getEncodedSize();
    if (!archive.canAcceptReceivedData(owner, encodedSize)) {
        LOG_WARNING("Couldn't import chunk as not enough space for rec'd chunks");
        return ChunkResult::OUT_OF_SPACE;
    }

    // The copy is released only after the archive has taken it; on every earlier return the
    // TemporaryFile object is still in charge of it.
    TemporaryFile copy(getTempFilePath());
    {
        // The bytes pass through the verifier into the temporary file. The inner block ends the
        // output's life before the file is measured and handed to the archive.
        ChunkFileOutput output(std::make_unique<Cryptography::EmbeddedSignatureVerifierOutputStream>(
                                   new FileOutputStream(copy.getPath(), false, true), ownerKey),
                               chunk, copy.getPath());
        try {
            files.readBackupFiles({output.verifier.get()}, {relative}, {encodedSize}, nullptr);
        } catch (Exception& e) {
            LOG_WARNING_EX("Failed to copy a chunk " + (root.getRootDir() / relative).toUTF8() + " to " +
                               copy.getPath().toUTF8(),
                           e);
            return ChunkResult::SKIPPED;
        }
        try {
            // Runs only after the whole read has succeeded; a failure returns before the archive
            // is given the file.
            output.verify();
        } catch (Exception& e) {
            LOG_WARNING_EX("Failed to verify chunk: ", e);
            return ChunkResult::SKIPPED;
        }
    }
    try {
        // Read before the save, while the copy is certainly still at this path.
        size = Platform::getFileSize(copy.getPath());
        archive.saveReceivedChunk(copy.getPath(), chunk);
    } catch (Exception& e) {
        LOG_WARNING_EX("Failed to save file " + copy.getPath().toUTF8() + " to archive ", e);
        return ChunkResult::SKIPPED;
    }
    copy.release();
    return ChunkResult::IMPORTED;
}

// ----- the import of my backups -----

ImportMyBackups::ImportMyBackups(BackupManager& manager, std::string currentUserID)
    : AddFileSystemLocationMine(std::move(currentUserID)), manager(manager) {}

bool ImportMyBackups::checkDirForImport(const FilePath& folder, const std::string& currentUserID) {
    // Only a yes or no is wanted here, so the id of the location is not asked for.
    return isExistingLocationBelongingToCurrent(folder, currentUserID, nullptr);
}

void ImportMyBackups::findImportLocationsOnDrive(const FilePath& drive, std::map<FilePath, UniqueID>& found) {
    addFound(FileSystemLocation::findMyExistingLocationsInDir(drive), found);
}

void ImportMyBackups::findImportLocationsOnAllRemovableStorage(std::map<FilePath, UniqueID>& found) {
    for (const FilePath& drive : Platform::getRemovableDrives())
        findImportLocationsOnDrive(drive, found);
}

void ImportMyBackups::runImportMyBackups(const FilePath& chosen) {
    FilePath folder = chosen;
    std::string id;
    // The folder is tried as given even when it is a drive root. Only if that fails is a root such
    // as E: replaced by the user's folder on it and checked again, which also fills the id; any
    // other folder is refused at once.
    if (!isExistingLocationBelongingToCurrent(folder, currentUserID, &id)) {
        // A drive root: the user's folder on that drive.
        if (!Platform::isDriveRoot(folder))
            THROW_EXCEPTION(ImportException("No importable backups found", IMPORT_NO_LOCATION));
        folder = chooseDrivePathRoot(folder, currentUserID);
        if (!isExistingLocationBelongingToCurrent(folder, currentUserID, &id))
            THROW_EXCEPTION(ImportException("No importable backups found", IMPORT_NO_LOCATION));
    }
    if (id.empty())
        THROW_EXCEPTION(Exception("Assertion failed."));
    BackupLocationCollection& collection = manager.getCollection();
    // Checked before a location object is made, so a refused import leaves the collection as it
    // was.
    if (collection.getLocation(UniqueID(id))) {
        LOG_WARNING("User tried to import my backups from existing backup loc " + id);
        THROW_EXCEPTION(ImportException("This import location already exists", IMPORT_ALREADY_EXISTS));
    }
    // The same type that ExportOthersBackups writes: a buddy's export for this user has the user
    // as its owner, so that type and the user's id fit the folder here.
    auto location =
        std::make_unique<ImportExportLocation>(BACKUP_LOCATION_EXPORT_OTHERS, currentUserID, folder);
    collection.addLocation(location.release(), false);
    // Set last, so that an import refused above doesn't touch the flag.
    manager.setRefreshBSCOnStartupFlag();
}

} // namespace Velmora
