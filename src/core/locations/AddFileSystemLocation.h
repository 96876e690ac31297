#pragma once
// The core side of the wizard that adds a disk location: prepare examines the folder or drive the
// user chose and tells the wizard what to ask (PrepareResult); creating the location from that
// state comes after. The same base, with its drive-mode rule, serves the export and import of
// backups through removable drives.
//
// Drive mode places a location at a fixed folder of the drive: drive / "Corvane" / the owner's ID.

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

} // namespace Velmora
