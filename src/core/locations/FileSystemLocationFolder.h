#pragma once
// FileSystemLocationFolder: the disk side of a disk location, which the location object builds on:
// its persisted record, making a new location folder or adopting an existing one, finding the
// folder again (on the removable drives, or where the user points), free space, the name and
// full-sync mode written through to the data file, and removing what is left of the folder.
//
// The drives and volumes come through two small interfaces, so that the location follows a USB
// disk that comes back under another mount point, and tests use folders as drives.

#include "locations/FileSystemLocationData.h"
#include "platform/FilePath.h"
#include "platform/Mutex.h"
#include "platform/Timer.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace Velmora {

// The mount points of the removable drives.
class IGetRemovableDrives {
public:
    virtual ~IGetRemovableDrives() = default;
    virtual void getRemovableDrives(std::vector<FilePath>& drives) = 0;
};

// What the folder needs to know about volumes.
class IVolumeInfo {
public:
    virtual ~IVolumeInfo() = default;
    // Bytes free on the path's volume; FileException when it cannot be read.
    virtual uint64_t getFreeDiskSpace(const FilePath& path) = 0;
    // The path relative to its volume's mount point; empty for the mount point itself.
    virtual FilePath getPathWithinVolume(const FilePath& path) = 0;
    // The path is a mount point (or the file-system root).
    virtual bool isDriveRoot(const FilePath& path) = 0;
};

// The system's removable drives (Platform::getRemovableDrives).
class GetRemovableDrivesImpl : public IGetRemovableDrives {
public:
    void getRemovableDrives(std::vector<FilePath>& drives) override;
};

// The system's volumes, through the platform layer.
class PlatformVolumeInfo : public IVolumeInfo {
public:
    uint64_t getFreeDiskSpace(const FilePath& path) override;
    FilePath getPathWithinVolume(const FilePath& path) override;
    bool isDriveRoot(const FilePath& path) override;
    // The one instance; it holds no state.
    static PlatformVolumeInfo* get();
};

class FileSystemLocationFolder {
public:
    // The data file is rewritten by connect at most this often.
    static constexpr uint64_t DATA_FILE_REFRESH_MS = 600000;

    explicit FileSystemLocationFolder(IVolumeInfo* volumes);

    // A new location in root (normalised, created with its ancestors): a fresh identifier of the
    // type, an empty index and the data file. InvalidArgException "Couldn't create new instance: "
    // + the reason; what was made on disk stays.
    void createNew(const std::string& userID, const std::string& name, const FilePath& root,
                   bool isRemovableDrive, bool fullSync, int type);
    // Adopts the location of userID that root holds; root becomes its root whatever the data file
    // said, and the data file there is rewritten. InvalidArgException "Can't reload from path " +
    // root + " as it wasn't a valid location: " + the reason, or "Couldn't reload from existing: " +
    // the reason.
    void reload(const std::string& userID, const FilePath& root);

    // Whether the root (or, for a removable-drive location, the same folder on another removable
    // drive) holds this location. Not found: NetworkException "Failed to connect to
    // FileSystemLocation". Found, and the data file due for its rewrite but not writable:
    // NetworkException "Cannot logon to FLS as we can't save data file. ID=" + id + " at " + root.
    // The folder counts as connected only after a call that succeeded.
    void connect(IGetRemovableDrives& drives);
    bool isConnected() const { return connected; }
    bool isConnecting() const { return connecting; }

    // Tries drive / subPartOfRoot on each removable drive, in ascending order; the first that
    // holds this location becomes the root, and the data file there is rewritten (a failure to
    // write it is thrown, and the root stays where it was).
    bool searchRemovableDrives(IGetRemovableDrives& drives);
    // The user points at the folder of this location, or at the drive that holds it in drive mode.
    // True when it was found there; the root moves there and the data file is rewritten (a
    // failure to write it is thrown). False changes nothing.
    bool findLocation(const FilePath& path);

    // The volume's free space while connected (kept as lastFreeSpace); the last value seen when
    // not connected or when it cannot be read.
    uint64_t getFreeSpace();
    // Deletes the index and the data file, then removes the emptied folders and the root; folders
    // that still hold files stay, with a warning.
    void deleteStorage();

    // Both write the data file; when it cannot be written the change is undone and the
    // FileException thrown. setFullSyncMode returns whether the mode changed.
    void setName(const std::string& name);
    bool setFullSyncMode(bool fullSync);

    // Writes the data file under globalMutex. A FileException is thrown when rethrow is set,
    // else logged.
    void saveDataFileToLocation(bool rethrow);

    // Copies: the record can change on another thread (a drive search moves the root).
    FileSystemLocationData getData() const;
    FilePath getRootDir() const;
    FilePath getDataFilePath() const;
    // For a location rebuilt from Data.xml.
    FileSystemLocationData& editData() { return data; }

private:
    bool holdsThisLocation(const FilePath& candidate);
    void adoptRoot(const FilePath& root);
    void restoreRoot(const FileSystemLocationData& before);
    // The move counts only once the data file there says so: a root that cannot take the file
    // leaves the location where it was, and the FileException goes on.
    void moveRootTo(const FilePath& root);

    IVolumeInfo* volumes; // not owned
    std::atomic<bool> connecting{false};
    std::atomic<bool> connected{false};
    // The record changes on the thread that connects and on the user's (name, mode), while the
    // backup work reads the root: every change and every read from outside holds dataMutex.
    mutable Mutex dataMutex;
    FileSystemLocationData data;
    Timer dataFileRefreshTimer{DATA_FILE_REFRESH_MS};
};

} // namespace Velmora
