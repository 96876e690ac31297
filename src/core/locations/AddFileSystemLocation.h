#pragma once
// The core side of the wizard that adds a disk location: prepare examines the folder or drive the
// user chose and tells the wizard what to ask (PrepareResult); creating the location from that
// state comes after. The same base, with its drive-mode rule, serves the export and import of
// backups through removable drives.
//
// Drive mode places a location at a fixed folder of the drive: drive / "Corvane" / the owner's ID.

#include "locations/FileSystemLocation.h"
#include "platform/FilePath.h"

#include <cstdint>
#include <optional>
#include <string>

namespace Velmora {

class AddFileSystemLocationBase {
public:
    enum PrepareResult : int32_t {
        // Writable, no location of the party there, folder empty or absent.
        OK = 0,
        // Writable, no location of the party there, but the folder holds files or folders.
        NOT_EMPTY = 1,
        // Writable and already holds a location of the party.
        LOCATION_EXISTS = 2,
        // The write test failed.
        CANT_WRITE_HERE = 3,
    };

    AddFileSystemLocationBase() = default;
    virtual ~AddFileSystemLocationBase() = default;
    AddFileSystemLocationBase(const AddFileSystemLocationBase&) = delete;
    AddFileSystemLocationBase& operator=(const AddFileSystemLocationBase&) = delete;

    // Does the folder hold an existing location of the party in question?
    virtual bool isExistingLocation(const FilePath& folder) = 0;
    // The root folder to use on a chosen drive.
    virtual FilePath chooseRootDrivePath(const FilePath& drive) = 0;

    // Settles on a folder (the drive-mode folder of a drive) and tests it, in this order: writable
    // at all, an existing location of the party, empty. A folder that does not exist yet is created
    // for the write test and removed again; missing ancestors made on the way remain.
    PrepareResult prepare(const FilePath& chosen, bool driveMode);
    // InvalidArgException "prepare() never called", or "prepare failed and was set to
    // CANT_WRITE_HERE" after a prepare that gave CANT_WRITE_HERE.
    void checkPrepareSucceeded() const;

    // drive / "Corvane" / userID, joined as they are.
    static FilePath chooseDrivePathRoot(const FilePath& drive, const std::string& userID);
    // Creates, flushes and deletes the marker file "__CVtemp.tmp" in the folder; false on any file
    // error.
    static bool canWriteToFolder(const FilePath& folder);
    // A missing folder is empty; hidden and system entries count.
    static bool isFolderEmpty(const FilePath& folder);

    PrepareResult setPrepareResult(PrepareResult result);
    const std::optional<PrepareResult>& getPrepareResult() const { return prepareResult; }
    const FilePath& getChosenPath() const { return chosenPath; }
    bool isExistingFound() const { return isExisting; }
    bool isDriveMode() const { return driveMode; }

protected:
    FilePath chosenPath;
    std::optional<PrepareResult> prepareResult; // absent until the first prepare
    bool isExisting = false;
    bool driveMode = false;
};

// The two tests for the current user, whose ID the caller gives (the user record's).
class AddFileSystemLocationMine : public AddFileSystemLocationBase {
public:
    explicit AddFileSystemLocationMine(std::string currentUserID) : currentUserID(std::move(currentUserID)) {}
    bool isExistingLocation(const FilePath& folder) override;
    FilePath chooseRootDrivePath(const FilePath& drive) override;

protected:
    std::string currentUserID;
};

// The two tests for another user, the owner of a location written for them (the export of the
// backups this computer holds for a buddy).
class AddFileSystemLocationOthers : public AddFileSystemLocationBase {
public:
    explicit AddFileSystemLocationOthers(std::string ownerID) : ownerID(std::move(ownerID)) {}
    // A location of the owner only.
    bool isExistingLocation(const FilePath& folder) override;
    FilePath chooseRootDrivePath(const FilePath& drive) override;
    const std::string& getOwnerID() const { return ownerID; }

protected:
    std::string ownerID;
};

class BackupLocationCollection;

// The wizard's object: prepare as the base, then create makes the location the last prepare
// settled on and adds it to the user's location collection.
class AddFileSystemLocation : public AddFileSystemLocationMine {
public:
    // The collection and the sources must outlive the object.
    AddFileSystemLocation(std::string currentUserID, BackupLocationCollection& collection,
                          FileSystemLocationSources sources = {})
        : AddFileSystemLocationMine(std::move(currentUserID)), collection(collection), sources(sources) {}

    // After LOCATION_EXISTS the location there is reloaded, keeping its own name and mode;
    // otherwise a new one is made with these. True when the collection took it; false when it
    // already holds a location of that identifier (the refused object is released). The
    // exceptions of checkPrepareSucceeded and of making or reloading the location pass on.
    bool create(const std::string& name, bool fullSync);

private:
    BackupLocationCollection& collection;
    FileSystemLocationSources sources;
};

} // namespace Velmora
