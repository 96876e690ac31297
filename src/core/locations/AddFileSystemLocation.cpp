/*
 * Tests a folder or drive chosen for a disk location, then makes or reloads the location there and
 * hands it to the collection. The work has two phases joined by stored state: prepare fills in the
 * path, the mode, the existing flag and the result, and create reads them back. So prepare must
 * run first, and create acts on the last folder tested. The derived classes supply the user ID
 * behind both the ownership test and the drive folder.
 */
#include "locations/AddFileSystemLocation.h"

#include "locations/BackupLocationCollection.h"
#include "locations/FileSystemLocationData.h"
#include "platform/Exceptions.h"
#include "platform/FileListing.h"
#include "platform/FileOperations.h"
#include "platform/Logging.h"
#include "streams/FileStreams.h"

#include <vector>

namespace Velmora {

AddFileSystemLocationBase::PrepareResult AddFileSystemLocationBase::prepare(const FilePath& chosen,
                                                                            bool drive) {
    // Cleared first, so if a test below throws, checkPrepareSucceeded reports no result instead of
    // accepting the one from an earlier folder.
    prepareResult.reset();
    chosenPath = chosen;
    driveMode = drive;
    // The CANT_WRITE_HERE return comes before this is worked out again, so a value from an earlier
    // call would otherwise remain.
    isExisting = false;
    // Drops one trailing slash, so "/mnt/a/" becomes "/mnt/a"; the size test keeps the root "/"
    // from becoming empty.
    if (chosenPath.size() > 1 && chosenPath.back() == L'/')
        chosenPath.pop_back();
    if (driveMode)
        chosenPath = chooseRootDrivePath(chosenPath);

    if (!canWriteToFolder(chosenPath))
        return setPrepareResult(CANT_WRITE_HERE);
    // Must come before the emptiness test: a folder holding a location has entries and would
    // otherwise be reported as NOT_EMPTY.
    isExisting = isExistingLocation(chosenPath);
    if (isExisting)
        return setPrepareResult(LOCATION_EXISTS);
    if (!isFolderEmpty(chosenPath))
        return setPrepareResult(NOT_EMPTY);
    return setPrepareResult(OK);
}

// NOT_EMPTY and LOCATION_EXISTS pass, so create can go on after either.
void AddFileSystemLocationBase::checkPrepareSucceeded() const {
    if (!prepareResult)
        THROW_EXCEPTION(InvalidArgException("prepare() never called"));
    if (*prepareResult == CANT_WRITE_HERE)
        THROW_EXCEPTION(InvalidArgException("prepare failed and was set to CANT_WRITE_HERE"));
}

FilePath AddFileSystemLocationBase::chooseDrivePathRoot(const FilePath& drive, const std::string& userID) {
    return drive / getProductFolderName() / FilePath(userID);
}

bool AddFileSystemLocationBase::canWriteToFolder(const FilePath& folder) {
    try {
        // Remembered so that only a folder made by this test is removed again.
        const bool existed = Platform::doesFolderExist(folder);
        if (!existed)
            Platform::createDirectoryRecursive(folder);
        const FilePath marker = folder / L"__CVtemp.tmp";
        {
            FileOutputStream file(marker, false, true);
            file.close();
        }
        Platform::deleteFile(marker);
        if (!existed) {
            // Writing has already succeeded here, so a failed removal doesn't change the answer.
            try {
                Platform::removeDirectory(folder);
            } catch (FileException&) {
            }
        }
        return true;
    } catch (FileException&) {
        return false;
    }
}

bool AddFileSystemLocationBase::isFolderEmpty(const FilePath& folder) {
    if (!Platform::doesFolderExist(folder))
        return true;
    std::vector<FilePath> entries;
    Platform::listDirFiles(folder, entries, true, false);
    Platform::listDirSubDirs(folder, entries, true, false);
    return entries.empty();
}

AddFileSystemLocationBase::PrepareResult AddFileSystemLocationBase::setPrepareResult(PrepareResult result) {
    prepareResult = result;
    return result;
}

bool AddFileSystemLocationMine::isExistingLocation(const FilePath& folder) {
    return isExistingLocationBelongingToCurrent(folder, currentUserID, nullptr);
}

FilePath AddFileSystemLocationMine::chooseRootDrivePath(const FilePath& drive) {
    return chooseDrivePathRoot(drive, currentUserID);
}

bool AddFileSystemLocationOthers::isExistingLocation(const FilePath& folder) {
    return isExistingLocationBelongingToCurrent(folder, ownerID, nullptr);
}

FilePath AddFileSystemLocationOthers::chooseRootDrivePath(const FilePath& drive) {
    return chooseDrivePathRoot(drive, ownerID);
}

bool AddFileSystemLocation::create(const std::string& name, bool fullSync) {
    checkPrepareSucceeded();
    std::unique_ptr<FileSystemLocation> location =
        isExisting ? FileSystemLocation::reloadFromPath(BACKUP_LOCATION_FILE_SYSTEM, currentUserID,
                                                        chosenPath, sources)
                   : FileSystemLocation::createNewInstance(BACKUP_LOCATION_FILE_SYSTEM, currentUserID,
                                                           chosenPath, name, driveMode, fullSync, sources);
    if (!location)
        THROW_EXCEPTION(Exception("Assertion failed."));
    // The unique_ptr keeps ownership during the call, so a refusal or any other exception frees
    // the location; release must wait until addLocation has returned.
    try {
        collection.addLocation(location.get(), true);
    } catch (InvalidArgException& e) {
        LOG_DEBUG(3, "Location not added: " + e.getMessage());
        return false;
    }
    location.release(); // the collection owns it now
    return true;
}

} // namespace Velmora
