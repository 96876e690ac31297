#pragma once
// FileSystemLocation: a backup location in a folder on a local disk or a removable drive. The
// chunks are files below the folder, their index is "index.db" beside them and the location's
// identity and settings are "settings.xml" there. The location collection owns it, saves it in
// Data.xml as its "BackupLocation" element followed by the "FileSystemLocation" record, and
// rebuilds it by type code 1.
//
// The folder side (finding the folder again, the data file, free space, removing what is left)
// is FileSystemLocationFolder; the chunk files and the index are the two storage parts, which
// follow the record's current root folder.

#include "locations/BackupStorageUsingFileSystem.h"
#include "locations/FileSystemLocationFolder.h"
#include "locations/IndexStorageUsingDB.h"
#include "locations/SelfManagedBackupLocation.h"

#include <map>
#include <memory>
#include <string>

namespace Velmora {

// Where a disk location's drives and volumes come from; null parts are the platform's.
struct FileSystemLocationSources {
    IVolumeInfo* volumes = nullptr;
    IGetRemovableDrives* drives = nullptr;
};

class FileSystemLocation : public SelfManagedBackupLocation,
                           public BackupStorageUsingFileSystem,
                           public IndexStorageUsingDB,
                           public IStorageRootDir {
public:
    using Data = FileSystemLocationData;

    static constexpr uint32_t MAX_SEND_BYTES = 52428800;
    static constexpr uint32_t MAX_SEND_CHUNKS = 150;
    static constexpr uint64_t PING_PERIOD_MS = 120000;
    static constexpr uint64_t CACHE_REFRESH_TIMEOUT_MS = 1209600000;

    using Sources = FileSystemLocationSources;

    // Empty, to be read from Data.xml; out of sync until its first full file list.
    explicit FileSystemLocation(int type, Sources sources = {});
    // Adopts the location of userID that root holds: root becomes its root whatever the data file
    // said, the data file there is rewritten, and its records count as untrusted until a full file
    // list. InvalidArgException "Can't reload from path ..." or "Couldn't reload from existing: ...".
    FileSystemLocation(int type, const std::string& userID, const FilePath& root, bool useTempTable,
                       Sources sources = {});
    // A new location in root, with a fresh identifier, an empty index and its data file.
    // InvalidArgException "Couldn't create new instance: ..."; what was made on disk stays.
    FileSystemLocation(const std::string& userID, const std::string& name, const FilePath& root,
                       bool isRemovableDrive, bool fullSync, int type, bool useTempTable,
                       Sources sources = {});
    ~FileSystemLocation() override;

    // The locations directly inside drive / "Corvane", each folder with its owner's ID: those of
    // other users (a removable drive arriving, importing others' backups) or the own user's
    // (importing the user's own backups). Exception "No user is loaded" without a user.
    static std::map<FilePath, std::string> findExistingLocationsInDir(const FilePath& drive);
    static std::map<FilePath, std::string> findMyExistingLocationsInDir(const FilePath& drive);

    // The two constructors above on the ordinary stored-files table.
    static std::unique_ptr<FileSystemLocation> reloadFromPath(int type, const std::string& userID,
                                                              const FilePath& root, Sources sources = {});
    static std::unique_ptr<FileSystemLocation>
    createNewInstance(int type, const std::string& userID, const FilePath& root, const std::string& name,
                      bool isRemovableDrive, bool fullSync, Sources sources = {});

    void serialise(xmlw::XmlStream& x) const override;
    // False when either element is missing; a "FileSystemLocation" element without one of its
    // attributes throws as FileSystemLocationData does.
    bool deSerialise(XmlReader* reader) override;

    UniqueID getUniqueID() const override { return folder.getData().locationID; }
    std::string getName() const override { return folder.getData().name; }
    bool isConnecting(int32_t* percent) override;
    bool isConnected() override { return folder.isConnected(); }
    // A disk's batches end in a sync and two commits that the next batch's writes can overlap.
    bool stagesBatches() override { return true; }
    // NetworkException "Failed to connect to FileSystemLocation" when neither the root nor (for a
    // removable drive) another drive holds the location; also when the due rewrite of the data
    // file fails.
    void connect() override;
    bool isFullSyncMode() override { return folder.getData().fullSync; }
    void deleteStorage() override { folder.deleteStorage(); }
    void getMaxSendLimits(uint32_t& bytes, uint32_t& chunks) override;
    void getPingTimeouts(uint64_t& onlineMs, uint64_t& offlineMaxMs) override;
    uint64_t getFreeSpace() override { return folder.getFreeSpace(); }
    int32_t getNetworkLocality() override { return NETWORK_LOCALITY_LOCAL_DISK; }
    uint64_t getCacheRefreshTimeoutMs() override { return CACHE_REFRESH_TIMEOUT_MS; }

    FilePath getRootDir() const override { return folder.getRootDir(); }

    // A chunk file no row names and older than this is left over from a batch that was killed or
    // failed before its rows were written: far longer than a batch of MAX_SEND_BYTES takes.
    static constexpr int64_t ORPHAN_MIN_AGE_SECONDS = 6 * 3600;

    // The self-managed listing with its self-test, then the files no index row names and older
    // than ORPHAN_MIN_AGE_SECONDS are deleted (a failure there is a warning, the listing stands).
    void getLiveChunks(std::vector<Chunk>& chunks, std::vector<FilePath>& paths,
                       ProgressCallback* progress) override;

    // Both rewrite the data file; a failure to write it undoes the change and is thrown. A change
    // of mode is told to the backup manager; the same mode again changes nothing.
    void setFullSyncMode(bool fullSync);
    void setName(const std::string& name);
    bool removableDriveMode() const { return folder.getData().isRemovableDrive; }
    // The user points at the folder of the location (or at the drive that holds it in drive mode).
    // Found: the root moves there, the data file is rewritten and the location is pinged at once.
    bool findLocation(const FilePath& path);
    bool searchRemovableDrives(IGetRemovableDrives& drives) { return folder.searchRemovableDrives(drives); }
    void saveDataFileToLocation(bool rethrow) { folder.saveDataFileToLocation(rethrow); }
    FilePath getDataFilePath() const { return folder.getDataFilePath(); }
    Data getData() const { return folder.getData(); }

private:
    static IVolumeInfo* volumesOf(const Sources& sources);

    IGetRemovableDrives* drives; // not owned; null: the platform's
    FileSystemLocationFolder folder;
};

} // namespace Velmora
