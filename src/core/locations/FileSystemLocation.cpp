/*
 * Joins a folder record, chunk files and an index database into one backup location. An object
 * starts empty and is filled by deSerialise, adopts the location found in a root, or creates a new
 * one there. Each way, folder must hold its record before selectStoredFilesTable runs, because the
 * index lies below the record's root. Later calls read or change the record through folder, and a
 * change of mode or root is then passed on as a notification or a ping.
 */
#include "locations/FileSystemLocation.h"

#include "locations/FullSyncModeRequests.h"
#include "platform/Exceptions.h"
#include "platform/Logging.h"
#include "platform/TimeStamp.h"
#include "runtime/XmlReader.h"
#include "supernode/LocalUser.h"

namespace Velmora {

IVolumeInfo* FileSystemLocation::volumesOf(const Sources& sources) {
    return sources.volumes ? sources.volumes : PlatformVolumeInfo::get();
}

// The bases receive this while the member folder is not yet built, so their constructors must not
// call getRootDir, which reads folder. No stored-files table is selected here, as deSerialise does
// that once it has loaded a record.
FileSystemLocation::FileSystemLocation(int type, Sources sources)
    : SelfManagedBackupLocation(false, static_cast<BackupLocationType>(type), this, this),
      BackupStorageUsingFileSystem(true, this), IndexStorageUsingDB(this), drives(sources.drives),
      folder(volumesOf(sources)) {}

FileSystemLocation::FileSystemLocation(int type, const std::string& userID, const FilePath& root,
                                       bool useTempTable, Sources sources)
    : SelfManagedBackupLocation(true, static_cast<BackupLocationType>(type), this, this),
      BackupStorageUsingFileSystem(true, this), IndexStorageUsingDB(this), drives(sources.drives),
      folder(volumesOf(sources)) {
    // Kept outside the try so that a failure to reload keeps its own message; only the steps after
    // it get the prefix below.
    folder.reload(userID, root);
    try {
        deSerialisedFromSuperNode();
        selectStoredFilesTable(useTempTable);
    } catch (Exception& e) {
        THROW_EXCEPTION(InvalidArgException("Couldn't reload from existing: " + e.getMessage()));
    }
}

FileSystemLocation::FileSystemLocation(const std::string& userID, const std::string& name,
                                       const FilePath& root, bool isRemovableDrive, bool fullSync, int type,
                                       bool useTempTable, Sources sources)
    : SelfManagedBackupLocation(true, static_cast<BackupLocationType>(type), this, this),
      BackupStorageUsingFileSystem(true, this), IndexStorageUsingDB(this), drives(sources.drives),
      folder(volumesOf(sources)) {
    folder.createNew(userID, name, root, isRemovableDrive, fullSync, type);
    try {
        // Comes after createNew because the index is placed by the root that createNew records.
        selectStoredFilesTable(useTempTable);
    } catch (Exception& e) {
        THROW_EXCEPTION(InvalidArgException("Couldn't create new instance: " + e.getMessage()));
    }
}

FileSystemLocation::~FileSystemLocation() = default;

std::unique_ptr<FileSystemLocation> FileSystemLocation::reloadFromPath(int type, const std::string& userID,
                                                                       const FilePath& root,
                                                                       Sources sources) {
    return std::make_unique<FileSystemLocation>(type, userID, root, false, sources);
}

std::unique_ptr<FileSystemLocation> FileSystemLocation::createNewInstance(int type, const std::string& userID,
                                                                          const FilePath& root,
                                                                          const std::string& name,
                                                                          bool isRemovableDrive,
                                                                          bool fullSync, Sources sources) {
    return std::make_unique<FileSystemLocation>(userID, name, root, isRemovableDrive, fullSync, type, false,
                                                sources);
}

std::map<FilePath, std::string> FileSystemLocation::findExistingLocationsInDir(const FilePath& drive) {
    // The false selects locations whose owner differs from the loaded user;
    // findMyExistingLocationsInDir passes true for those whose owner is the same.
    return findExistingLocations(drive, false, getLocalUser().getUniqueID().toString());
}

std::map<FilePath, std::string> FileSystemLocation::findMyExistingLocationsInDir(const FilePath& drive) {
    return findExistingLocations(drive, true, getLocalUser().getUniqueID().toString());
}

void FileSystemLocation::serialise(xmlw::XmlStream& x) const {
    // The base element goes first because deSerialise reads the two in this order.
    BackupLocationBase::serialise(x);
    folder.getData().serialise(x);
}

bool FileSystemLocation::deSerialise(XmlReader* reader) {
    if (!BackupLocationBase::deSerialise(reader))
        return false;
    // Tested beforehand because loaded.deSerialise throws when the element is missing, whereas a
    // caller here gets false.
    if (!getXMLElement(reader, "FileSystemLocation", false))
        return false;
    // Read into a separate record, so that a missing attribute, which throws halfway through,
    // leaves the folder's current record as it was.
    Data loaded;
    if (!loaded.deSerialise(reader))
        return false;
    folder.editData() = loaded;
    selectStoredFilesTable(false);
    return true;
}

bool FileSystemLocation::isConnecting(int32_t* percent) {
    // The caller may pass null when it doesn't want a percentage; -1 stands in for one, as no
    // progress is measured here.
    if (percent)
        *percent = -1;
    return folder.isConnecting();
}

void FileSystemLocation::connect() {
    // Lives only for this call and serves when no drive source was given at construction.
    GetRemovableDrivesImpl platformDrives;
    folder.connect(drives ? *drives : static_cast<IGetRemovableDrives&>(platformDrives));
}

void FileSystemLocation::getLiveChunks(std::vector<Chunk>& chunks, std::vector<FilePath>& paths,
                                       ProgressCallback* progress) {
    // Stands outside the try: a failure of the listing itself reaches the caller, while one in the
    // clean-up below is only logged.
    SelfManagedBackupLocation::getLiveChunks(chunks, paths, progress);
    try {
        // Named by the index as it is now, every row counted, so that no file a row names goes.
        const std::set<std::string> named = listIndexedPaths();
        // Chunk files can be on disk before their index rows are written, so a young file without
        // a row may belong to a batch still running. With the time at 1000000 the bound is 1000000
        // - 21600 = 978400, and only files older than that may go.
        const int64_t bound = Platform::getCurrentTime().toUnixSeconds() - ORPHAN_MIN_AGE_SECONDS;
        const uint32_t reclaimed = reclaimUnnamedFiles(named, bound);
        if (reclaimed > 0)
            LOG_WARNING("Reclaimed " + std::to_string(reclaimed) +
                        " chunk files that no index row names at " + getRootDir().toUTF8());
    } catch (Exception& e) {
        LOG_WARNING_EX("Couldn't reclaim chunk files that no index row names", e);
    }
}

void FileSystemLocation::getMaxSendLimits(uint32_t& bytes, uint32_t& chunks) {
    bytes = MAX_SEND_BYTES;
    chunks = MAX_SEND_CHUNKS;
}

void FileSystemLocation::getPingTimeouts(uint64_t& onlineMs, uint64_t& offlineMaxMs) {
    onlineMs = PING_PERIOD_MS;
    offlineMaxMs = PING_PERIOD_MS;
}

void FileSystemLocation::setFullSyncMode(bool fullSync) {
    // folder reports whether the mode really changed, so setting the same mode again sends no
    // notification, and neither does a failed save, which throws first.
    if (folder.setFullSyncMode(fullSync))
        fullSyncModeChanged(this);
}

void FileSystemLocation::setName(const std::string& name) {
    folder.setName(name);
}

bool FileSystemLocation::findLocation(const FilePath& path) {
    if (!folder.findLocation(path))
        return false;
    schedulePing();
    return true;
}

} // namespace Velmora
