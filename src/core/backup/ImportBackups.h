#pragma once
// The two imports of backups from a drive (or any folder), the counterparts of the exports:
//   ImportOthersBackups: a buddy exported their own backups; each of their chunks is checked and
//     copied into this computer's store of other users' chunks, as if it had come over the
//     network, and the buddy is then sent the list of the chunks held here for them;
//   ImportMyBackups: a buddy exported what they hold for the user; the folder joins the user's
//     locations as an import location (never saved), from which the user restores.
//
// A foreign drive is untrusted. Its "index.db" is only read, opened read-only, defensively and
// with its schema untrusted; a row whose path is not a valid relative chunk path or whose key does
// not decode is skipped, counted and warned about; a chunk file is opened only as a plain file in
// a plain hex folder, never through a link, and never read beyond the chunk's encoded size; every
// chunk must be the owner's and carry the owner's signature. Nothing outside the folder is read.
//
// ImportException codes: 0 no location of another user there (others) or no importable location
// of the user (mine); 1 the owner is not allowed to back up here; 2 the owner's key is not known;
// 3 the space for other users' chunks ran out; 4 the import location is already among the user's
// locations; 5 any other failure.

#include "locations/AddFileSystemLocation.h"
#include "locations/BackupStorage.h"
#include "locations/BackupStorageUsingFileSystem.h"
#include "locations/IndexStorageUsingDB.h"
#include "platform/FilePath.h"
#include "runtime/UniqueID.h"
#include "supernode/ActivityAndProgressCallback.h"

#include <cstdint>
#include <map>
#include <string>

namespace Velmora {

class BackupManager;
class FileArchiver;

// What the import of others' backups asks of the user's account (the user record answers it).
class ImportAccount {
public:
    virtual ~ImportAccount() = default;
    // The user allows the buddy to back up to this computer.
    virtual bool isBuddyAllowed(const UniqueID& buddy) = 0;
    // The buddy's public key; throws (InvalidArgException "Couldn't get public key for user ...")
    // when it cannot be had.
    virtual std::string getBuddyPublicKey(const UniqueID& buddy) = 0;
};

class User;

// The user record's answers.
class UserImportAccount : public ImportAccount {
public:
    explicit UserImportAccount(User& user) : user(user) {}
    bool isBuddyAllowed(const UniqueID& buddy) override;
    std::string getBuddyPublicKey(const UniqueID& buddy) override;

private:
    User& user;
};

enum ImportFailureCode : uint32_t {
    IMPORT_NO_LOCATION = 0,
    IMPORT_NOT_PERMITTED = 1,
    IMPORT_NO_PUBLIC_KEY = 2,
    IMPORT_OUT_OF_SPACE = 3,
    IMPORT_ALREADY_EXISTS = 4,
    IMPORT_OTHER_FAILURE = 5,
};

class ImportOthersBackups {
public:
    struct Services {
        // The store of other users' chunks.
        FileArchiver* archive = nullptr;
        // Pauses the work (through its work manager) and sends the owner the chunk list.
        BackupManager* manager = nullptr;
        ImportAccount* account = nullptr;
        std::string currentUserID;
    };

    ImportOthersBackups(Services services, const FilePath& folder);
    virtual ~ImportOthersBackups();
    ImportOthersBackups(const ImportOthersBackups&) = delete;
    ImportOthersBackups& operator=(const ImportOthersBackups&) = delete;

    // The import; throws ImportException (codes above). A cancel through the progress callback
    // ends it quietly, keeping what was imported.
    void runImportOthersBackups(ActivityAndProgressCallback* progress);

    // True when the folder holds a location of another user, whose id goes to owner; permitted
    // then tells whether the user allows that buddy to back up here (false whenever the result is).
    static bool checkDirForImport(const FilePath& folder, const std::string& currentUserID,
                                  ImportAccount& account, UniqueID& owner, bool& permitted);
    // Adds every location of another user directly inside drive / "Corvane", with its owner.
    static void findImportLocationsOnDrive(const FilePath& drive, std::map<FilePath, UniqueID>& found);
    static void findImportLocationsOnAllRemovableStorage(std::map<FilePath, UniqueID>& found);

    // The last run's figures.
    uint64_t getImportedBytes() const { return importedBytes; }
    uint32_t getImported() const { return imported; }
    uint32_t getSkipped() const { return skipped; }
    const UniqueID& getOwner() const { return owner; }

    // At most this many chunks share one transaction of the local database.
    static constexpr uint32_t CHUNKS_PER_TRANSACTION = 100;

private:
    enum class ChunkResult { IMPORTED, SKIPPED, OUT_OF_SPACE };
    void run(ActivityAndProgressCallback* progress);
    ChunkResult importChunk(const Chunk& chunk, const FilePath& relative, uint64_t& size);

    Services services;
    uint64_t importedBytes = 0;
    uint32_t imported = 0;
    uint32_t skipped = 0;
    UniqueID owner;
    std::string ownerKey;
    StorageRootDirImpl root;
    IndexStorageUsingDB index;
    BackupStorageUsingFileSystem files;
};

class ImportMyBackups : public AddFileSystemLocationMine {
public:
    // The manager's collection receives the import location.
    ImportMyBackups(BackupManager& manager, std::string currentUserID);

    static bool checkDirForImport(const FilePath& folder, const std::string& currentUserID);
    // The user's own locations directly inside drive / "Corvane".
    static void findImportLocationsOnDrive(const FilePath& drive, std::map<FilePath, UniqueID>& found);
    static void findImportLocationsOnAllRemovableStorage(std::map<FilePath, UniqueID>& found);

    // Adds the user's location that the folder holds (or, for a drive root, that the user's folder
    // on the drive holds) to the user's locations. ImportException code 0 or 4.
    void runImportMyBackups(const FilePath& folder);

private:
    BackupManager& manager;
};

} // namespace Velmora
