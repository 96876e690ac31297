/*
 * Keeps the record of a disk location and the folder it describes in step. Edits are made in
 * memory under dataMutex and then written to the data file; a root move or a change of name or
 * mode is put back when that write throws a FileException. The record is filled by createNew or
 * reload; afterwards connect and findLocation test folders for the recorded identifier and move
 * the root to where it turns up. The lock is released before each save, because saving takes its
 * own copy of the record through getData.
 */
#include "locations/FileSystemLocationFolder.h"

#include "locations/AddFileSystemLocation.h"
#include "locations/IndexStorageUsingDB.h"
#include "platform/Drives.h"
#include "platform/Exceptions.h"
#include "platform/FileListing.h"
#include "platform/FileOperations.h"
#include "platform/Logging.h"
#include "platform/Mutex.h"
#include "platform/Utilities.h"

#include <algorithm>

namespace Velmora {

namespace {

// Drops one trailing slash: "/media/usb/" becomes "/media/usb". A lone "/" is kept, since removing
// it would turn the file-system root into an empty path.
FilePath withoutTrailingSeparator(FilePath path) {
    if (path.size() > 1 && path.back() == L'/')
        path.pop_back();
    return path;
}

} // namespace

void GetRemovableDrivesImpl::getRemovableDrives(std::vector<FilePath>& drives) {
    drives = Platform::getRemovableDrives();
}

uint64_t PlatformVolumeInfo::getFreeDiskSpace(const FilePath& path) {
    return Platform::getFreeDiskSpace(path);
}

FilePath PlatformVolumeInfo::getPathWithinVolume(const FilePath& path) {
    return Platform::getPathWithinVolume(path);
}

bool PlatformVolumeInfo::isDriveRoot(const FilePath& path) {
    return Platform::isDriveRoot(path);
}

PlatformVolumeInfo* PlatformVolumeInfo::get() {
    static PlatformVolumeInfo instance;
    return &instance;
}

FileSystemLocationFolder::FileSystemLocationFolder(IVolumeInfo* volumes) : volumes(volumes) {}

FileSystemLocationData FileSystemLocationFolder::getData() const {
    FunctionMutexLock lock(dataMutex);
    return data;
}

FilePath FileSystemLocationFolder::getRootDir() const {
    FunctionMutexLock lock(dataMutex);
    return data.rootDir;
}

// The call is qualified because this member hides the free function of the same name.
FilePath FileSystemLocationFolder::getDataFilePath() const {
    return Velmora::getDataFilePath(getRootDir());
}

// The volume is queried before the lock, so that dataMutex isn't held during a disk lookup. The
// root and its part within the volume are set together, since searchRemovableDrives joins that
// part to other mount points.
void FileSystemLocationFolder::adoptRoot(const FilePath& root) {
    const FilePath withinVolume = volumes->getPathWithinVolume(root);
    FunctionMutexLock lock(dataMutex);
    data.setRootDir(root, withinVolume);
}

void FileSystemLocationFolder::createNew(const std::string& userID, const std::string& name,
                                         const FilePath& root, bool isRemovableDrive, bool fullSync,
                                         int type) {
    const FilePath normalised = Platform::normalisePath(root);
    try {
        // The directory has to exist before the index and the data file can be made in it. The
        // data file comes last, so it isn't written for a folder whose index could not be created.
        Platform::createDirectoryRecursive(normalised);
        {
            FunctionMutexLock lock(dataMutex);
            data.locationID = UniqueID(makeLocationID(type, userID));
            data.name = name;
            data.userID = UniqueID(userID);
            data.isRemovableDrive = isRemovableDrive;
            data.fullSync = fullSync;
        }
        adoptRoot(normalised);
        // A named object, because the index storage is given its address and uses it during the
        // call.
        StorageRootDirImpl rootDir(normalised);
        IndexStorageUsingDB(&rootDir).createIndexDatabase();
        saveDataFileToLocation(true);
    } catch (Exception& e) {
        THROW_EXCEPTION(InvalidArgException("Couldn't create new instance: " + e.getMessage()));
    } catch (std::exception& e) {
        THROW_EXCEPTION(InvalidArgException(std::string("Couldn't create new instance ") + e.what()));
    }
}

// The folder is checked against the user only: no identifier is passed, as this object takes over
// whichever one the data file holds. That check stands before the try block, so its failure keeps
// its own message.
void FileSystemLocationFolder::reload(const std::string& userID, const FilePath& root) {
    if (userID.empty())
        THROW_EXCEPTION(Exception("Assertion failed."));
    const FilePath normalised = Platform::normalisePath(root);
    std::string expectedUser = userID;
    std::string reason;
    if (!loadDataFileFromLocation(normalised, nullptr, &expectedUser, &reason))
        THROW_EXCEPTION(InvalidArgException("Can't reload from path " + normalised.toUTF8() +
                                            " as it wasn't a valid location: " + reason));
    try {
        // Loaded into a local first, so a data file that fails to load leaves the present record
        // untouched.
        FileSystemLocationData loaded;
        loaded.loadFromFile(Velmora::getDataFilePath(normalised));
        {
            FunctionMutexLock lock(dataMutex);
            data = loaded;
        }
        // Must follow the assignment, which brought in the root stored in the file; that may be an
        // old mount point.
        adoptRoot(normalised);
        saveDataFileToLocation(true);
    } catch (Exception& e) {
        THROW_EXCEPTION(InvalidArgException("Couldn't reload from existing: " + e.getMessage()));
    }
}

// Matches by identifier alone, so another location of the same user in that folder doesn't count.
// The reason for a mismatch isn't asked for. Without an identifier there is nothing to compare,
// hence the assertion.
bool FileSystemLocationFolder::holdsThisLocation(const FilePath& candidate) {
    if (data.locationID.empty())
        THROW_EXCEPTION(Exception("Assertion failed."));
    std::string expected = data.locationID.toString();
    return loadDataFileFromLocation(candidate, &expected, nullptr, nullptr);
}

// Runs in steps: find the folder, check its index, rewrite the data file if that is due, and only
// then set connected. Every throw in between leaves connected false, so getFreeSpace keeps
// answering with the last value seen.
void FileSystemLocationFolder::connect(IGetRemovableDrives& drives) {
    connected = false;
    connecting = true;
    bool found = false;
    try {
        // The recorded root is tried first; the drives are searched only when it fails and the
        // location is marked as removable.
        found = holdsThisLocation(getRootDir());
        if (!found && data.isRemovableDrive)
            found = searchRemovableDrives(drives);
    } catch (FileException& e) {
        // The folder was found on another drive, but the new root could not be written there.
        connecting = false;
        const std::string message =
            "Cannot logon to FLS as we can't save data file. ID=" + data.locationID.toString() + " at " +
            getRootDir().toUTF8();
        LOG_WARNING_EX(message, e);
        THROW_EXCEPTION(NetworkException(message, 0));
    } catch (...) {
        connecting = false;
        throw;
    }
    if (found) {
        // A location whose index cannot take a row stores nothing: it must not count as connected.
        try {
            // The root is read again here, as the drive search may just have moved it.
            StorageRootDirImpl rootDir(getRootDir());
            IndexStorageUsingDB(&rootDir).checkIndexDatabase();
        } catch (NetworkException& e) {
            connecting = false;
            LOG_WARNING_EX("Cannot connect to the disk location " + data.locationID.toString() + " at " +
                               getRootDir().toUTF8() + ": its index can't be used",
                           e);
            throw;
        }
    }
    connecting = false;
    if (!found)
        THROW_EXCEPTION(NetworkException("Failed to connect to FileSystemLocation", 0));
    // The timer is reset only after a successful write, so a failed one is tried again at the next
    // connect instead of waiting out the interval.
    if (dataFileRefreshTimer.isDone()) {
        try {
            saveDataFileToLocation(true);
        } catch (FileException& e) {
            const std::string message =
                "Cannot logon to FLS as we can't save data file. ID=" + data.locationID.toString() + " at " +
                getRootDir().toUTF8();
            LOG_WARNING_EX(message, e);
            THROW_EXCEPTION(NetworkException(message, 0));
        }
        dataFileRefreshTimer.reset();
    }
    connected = true;
}

bool FileSystemLocationFolder::searchRemovableDrives(IGetRemovableDrives& drives) {
    std::vector<FilePath> mountPoints;
    drives.getRemovableDrives(mountPoints);
    // Sorted so that the choice doesn't depend on the order in which the system reports the
    // drives.
    std::sort(mountPoints.begin(), mountPoints.end());
    // Leading slashes go so that the rest joins as a relative path: with "/Backup" and the drive
    // "/media/usb1/", the candidate is "/media/usb1/Backup". An empty part means that the drive
    // itself was the root.
    FilePath subPart = getData().subPartOfRoot;
    while (!subPart.empty() && subPart.front() == L'/')
        subPart.erase(0, 1);
    for (const FilePath& drive : mountPoints) {
        const FilePath base = withoutTrailingSeparator(drive);
        const FilePath candidate = subPart.empty() ? base : base / subPart;
        if (holdsThisLocation(candidate)) {
            // A drive that cannot take the new root leaves the location where it was, and
            // connect reports it.
            moveRootTo(candidate);
            return true;
        }
    }
    return false;
}

// Tries the given folder first. Only if that fails and the path is a drive root does it try the
// folder that chooseDrivePathRoot gives for this user. Both refusals return before moveRootTo, so
// the record is still unchanged.
bool FileSystemLocationFolder::findLocation(const FilePath& path) {
    if (data.locationID.empty())
        THROW_EXCEPTION(Exception("Assertion failed."));
    FilePath candidate = withoutTrailingSeparator(path);
    if (!holdsThisLocation(candidate)) {
        if (!volumes->isDriveRoot(candidate))
            return false;
        candidate = AddFileSystemLocationBase::chooseDrivePathRoot(candidate, data.userID.toString());
        if (!holdsThisLocation(candidate))
            return false;
    }
    moveRootTo(candidate);
    return true;
}

void FileSystemLocationFolder::moveRootTo(const FilePath& root) {
    // Copied before adoptRoot overwrites the root, as restoreRoot needs the old values.
    const FileSystemLocationData before = getData();
    adoptRoot(root);
    try {
        saveDataFileToLocation(true);
    } catch (FileException&) {
        restoreRoot(before);
        throw;
    }
}

// The volume is queried without the lock, and a failed query falls through to the stored value.
// That value is signed, and a negative one is reported as 0: a stored -1 gives 0, not a huge
// unsigned number.
uint64_t FileSystemLocationFolder::getFreeSpace() {
    if (connected) {
        const FilePath root = getRootDir();
        try {
            const auto free = static_cast<int64_t>(volumes->getFreeDiskSpace(root));
            FunctionMutexLock lock(dataMutex);
            data.lastFreeSpace = free;
        } catch (FileException& e) {
            if (DEBUG_LEVEL >= 5)
                LOG_DEBUG(5, "Can't lookup free space on dir " + root.toUTF8() + ": " + e.getMessage());
        }
    }
    FunctionMutexLock lock(dataMutex);
    return data.lastFreeSpace < 0 ? 0 : static_cast<uint64_t>(data.lastFreeSpace);
}

void FileSystemLocationFolder::deleteStorage() {
    const FilePath root = getRootDir();
    // The files go first, since a directory must be empty to be removed. An exception from a
    // subfolder ends the loop, so the folders after it and the root then stay as well.
    tryDeleteFile(root / FSL_INDEX_FILENAME);
    tryDeleteFile(root / FSL_DATA_FILENAME);
    tryDeleteFile(root / FSL_DATA_BACKUP_FILENAME);
    tryDeleteFile(root / FSL_DATA_TEMP_FILENAME);
    try {
        std::vector<FilePath> folders;
        Platform::listDirSubDirs(root, folders, true, false);
        for (const FilePath& folder : folders)
            Platform::removeDirectory(folder);
        Platform::removeDirectory(root);
    } catch (Exception& e) {
        LOG_WARNING_EX("Couldn't delete backup dirs probably because not empty", e);
    }
}

void FileSystemLocationFolder::setName(const std::string& name) {
    std::string before;
    {
        FunctionMutexLock lock(dataMutex);
        before = data.name;
        data.name = name;
    }
    try {
        saveDataFileToLocation(true);
    } catch (FileException&) {
        FunctionMutexLock lock(dataMutex);
        data.name = before;
        throw;
    }
}

bool FileSystemLocationFolder::setFullSyncMode(bool fullSync) {
    {
        FunctionMutexLock lock(dataMutex);
        // An unchanged mode returns early without touching the disk.
        if (fullSync == data.fullSync)
            return false;
        data.fullSync = fullSync;
    }
    try {
        saveDataFileToLocation(true);
    } catch (FileException&) {
        FunctionMutexLock lock(dataMutex);
        // Only a real change gets this far, so the negation is the old mode: a failed switch from
        // false to true goes back to false.
        data.fullSync = !fullSync;
        throw;
    }
    return true;
}

// Puts back the root that adoptRoot replaced; nothing else of the record changed.
void FileSystemLocationFolder::restoreRoot(const FileSystemLocationData& before) {
    FunctionMutexLock lock(dataMutex);
    data.rootDir = before.rootDir;
    data.subPartOfRoot = before.subPartOfRoot;
}

// Path and contents come from the same copy, so a root that moves meanwhile can't send the record
// to a folder it doesn't name. Exceptions other than FileException pass through even when rethrow
// is false.
void FileSystemLocationFolder::saveDataFileToLocation(bool rethrow) {
    // The copy is taken before globalMutex, which is never held while waiting for dataMutex.
    const FileSystemLocationData record = getData();
    FunctionMutexLock lock(globalMutex);
    try {
        record.saveToFile(Velmora::getDataFilePath(record.rootDir));
    } catch (FileException& e) {
        if (rethrow)
            throw;
        LOG_WARNING_EX("Caught file exception in saveDataFileToLocation", e);
    }
}

} // namespace Velmora
