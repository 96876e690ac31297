/*
 * Keeps a disk location's identity as one XML element and uses it to recognise location folders.
 * Saving goes through a temporary file and a backup copy, and loading turns to that backup when
 * the main file fails. On top of this, loadDataFileFromLocation decides whether a folder holds a
 * location and whether its identifiers match, checkExistingLocation adds the question of
 * ownership, and findExistingLocations asks it of each subfolder on a drive. The folder checks
 * only read from the disk; saveToFile is what writes.
 */
#include "locations/FileSystemLocationData.h"

#include "platform/Exceptions.h"
#include "platform/FileListing.h"
#include "platform/FileOperations.h"
#include "platform/Logging.h"
#include "platform/Utilities.h"
#include "runtime/XmlReader.h"
#include "runtime/XmlWriter.h"
#include "streams/FileStreams.h"
#include "streams/TempFiles.h"
#include "streams/UniqueString.h"

#include <sstream>
#include <vector>

namespace Velmora {

namespace {

// Used for both writing and reading. FileSystemLocation::deSerialise looks for the same name with
// its own literal, so the two must change together.
const char* const ELEMENT_NAME = "FileSystemLocation";

template <class T> void writeAttribute(xmlw::XmlStream& x, const char* name, const T& value) {
    x << xmlw::attr(name) << serialiseXMLAttribute(value);
}

// T follows from the field, so changing a field's type also changes how its attribute is parsed,
// and files already saved must still fit.
template <class T> void readAttribute(const XMLNodeOrElement& element, const char* name, T& field) {
    field = getRequiredXMLAttribute<T>(element, name);
}

// Parses one data file into a fresh record, so that a failure leaves the caller's record alone.
FileSystemLocationData loadOneDataFile(const FilePath& path) {
    const std::string text = readFileIntoString(path);
    XmlReader reader(text);
    FileSystemLocationData data;
    if (!data.deSerialise(&reader))
        THROW_EXCEPTION(Exception("Assertion failed."));
    return data;
}

} // namespace

void FileSystemLocationData::serialise(xmlw::XmlStream& x) const {
    x << xmlw::tag(ELEMENT_NAME);
    writeAttribute(x, "name", name);
    writeAttribute(x, "locationID", locationID);
    writeAttribute(x, "rootDir", rootDir);
    writeAttribute(x, "userID", userID);
    writeAttribute(x, "isRemovableDrive", isRemovableDrive);
    writeAttribute(x, "subPartOfRoot", subPartOfRoot);
    writeAttribute(x, "lastFreeSpace", lastFreeSpace);
    writeAttribute(x, "fullSync", fullSync);
    x << xmlw::endtag();
}

// Fields are assigned one by one, so a missing attribute throws with the earlier ones already
// replaced: without userID, the name, locationID and rootDir are new and the rest old. Callers
// that must keep their record therefore read into a fresh one.
bool FileSystemLocationData::deSerialise(XmlReader* reader) {
    const XMLNodeOrElement* element = getRequiredXMLElement(reader, ELEMENT_NAME, true);
    readAttribute(*element, "name", name);
    readAttribute(*element, "locationID", locationID);
    readAttribute(*element, "rootDir", rootDir);
    readAttribute(*element, "userID", userID);
    readAttribute(*element, "isRemovableDrive", isRemovableDrive);
    readAttribute(*element, "subPartOfRoot", subPartOfRoot);
    readAttribute(*element, "lastFreeSpace", lastFreeSpace);
    readAttribute(*element, "fullSync", fullSync);
    return true;
}

void FileSystemLocationData::loadFromFile(const FilePath& path) {
    try {
        *this = loadOneDataFile(path);
        return;
    } catch (Exception& mainFailure) {
        // The same name that saveToFile gives the previous file. If a save stops between its two
        // renames, this copy is the only complete one under a name that is read.
        const FilePath backup = path + L".bak";
        if (!doesFileExistNoThrow(backup))
            throw;
        try {
            *this = loadOneDataFile(backup);
            LOG_WARNING_EX("Location data file unreadable, using its backup copy " +
                               Platform::pathForMessage(backup),
                           mainFailure);
            return;
        } catch (Exception&) {
        }
        // The inner handler has ended by now, so this rethrows the main file's failure and not the
        // backup's.
        throw;
    }
}

void FileSystemLocationData::saveToFile(const FilePath& path) const {
    const FilePath temporary = path + L".tmp";
    try {
        std::ostringstream text;
        {
            // The writer has its own scope so that it is finished and destroyed before the text is
            // taken from the stream.
            xmlw::XmlStream x(text);
            serialise(x);
        }
        const std::string bytes = text.str();
        {
            // Forced to the disk on close, before it replaces anything.
            FileOutputStream file(temporary, false, true);
            file.write(bytes.data(), static_cast<uint32_t>(bytes.size()));
            file.close();
        }
        // The first save has no earlier file to keep. From this move until the next one no main
        // file exists, which loadFromFile covers by reading the backup.
        if (Platform::doesFileExist(path))
            Platform::osMoveFile(path, path + L".bak", false);
        // Flushes the folder after the rename, which makes both renames durable.
        Platform::osMoveFile(temporary, path, true);
    } catch (Exception& e) {
        // Removes the partial file, so a failed save leaves no temporary behind. If the second
        // rename was what failed, the previous content is still in the backup copy.
        tryDeleteFile(temporary);
        THROW_EXCEPTION(
            FileException("Failed to serialise FSL data to file " + path.toUTF8() + ": " + e.getMessage()));
    } catch (std::exception& e) {
        tryDeleteFile(temporary);
        THROW_EXCEPTION(
            FileException("Failed to serialise FSL data to file " + path.toUTF8() + ": " + e.what()));
    }
}

void FileSystemLocationData::setRootDir(const FilePath& root, const FilePath& pathWithinVolume) {
    FilePath subPart = pathWithinVolume;
    // Strips every leading slash: "/a/b" becomes "a/b", and "/" becomes empty, the form for a
    // volume's root.
    while (!subPart.empty() && subPart.front() == L'/')
        subPart.erase(0, 1);
    rootDir = root;
    subPartOfRoot = subPart;
}

FilePath getDataFilePath(const FilePath& root) {
    return root / FSL_DATA_FILENAME;
}

FilePath getProductFolderName() {
    return FilePath(L"Corvane");
}

bool doesIndexDatabaseExist(const FilePath& root) {
    return Platform::doesFileExist(root / FSL_INDEX_FILENAME);
}

std::string makeLocationID(int type, const std::string& userID) {
    const char* word = nullptr;
    switch (type) {
    case 1:
        word = "fs";
        break;
    case 3:
        word = "export";
        break;
    case 4:
        word = "import";
        break;
    default:
        // Thrown before nextUniqueString is called, so an invalid type uses up no unique string.
        THROW_EXCEPTION(InvalidArgException("Not valid type for FSL: " + std::to_string(type)));
    }
    const std::string text = std::string("!") + word + "_" + userID + "_" + nextUniqueString();
    // Passing through UniqueID gives the text the same form as data.locationID.toString(), which
    // loadDataFileFromLocation compares with. Type 3 with user U and unique string X starts out as
    // "!export_U_X".
    return UniqueID(text).toString();
}

// Both identifiers work in two directions: a filled string is an expectation, an empty one is an
// output, and null skips the check. The location is handled before the user, so a wrong user gives
// false after *locationID may already have been filled; use the outputs only when the result is
// true.
bool loadDataFileFromLocation(const FilePath& root, std::string* locationID, std::string* userID,
                              std::string* error) {
    auto fail = [&](const std::string& message) {
        if (error)
            *error = message;
        return false;
    };
    // Checked before any parsing, so a folder without an index is turned down whatever its data
    // file says.
    if (!doesIndexDatabaseExist(root))
        return fail("DB file doesn't exist");
    FileSystemLocationData data;
    try {
        data.loadFromFile(getDataFilePath(root));
    } catch (Exception& e) {
        return fail("Failed to parse XML file: " + e.getMessage());
    }
    if (locationID) {
        if (!locationID->empty() && *locationID != data.locationID.toString())
            return fail("File location at " + root.toUTF8() + " has different matching ID. Expected " +
                        *locationID + " got " + data.locationID.toString());
        if (locationID->empty())
            *locationID = data.locationID.toString();
        // Reached with an empty string only if the file's own identifier is empty, which throws
        // instead of returning false.
        if (locationID->empty())
            THROW_EXCEPTION(Exception("Assertion failed."));
    }
    if (userID) {
        if (!userID->empty() && *userID != data.userID.toString())
            return fail("File location at " + root.toUTF8() + " had wrong userID. Expected: " + *userID +
                        " got " + data.userID.toString());
        if (userID->empty())
            *userID = data.userID.toString();
        if (userID->empty())
            THROW_EXCEPTION(Exception("Assertion failed."));
    }
    return true;
}

bool checkExistingLocation(const FilePath& folder, bool ofCurrentUser, const std::string& currentUserID,
                           std::string* owner, std::string* locationID) {
    // Left empty so that loadDataFileFromLocation accepts any owner and location and reports them.
    // Being locals, they also keep the caller's strings untouched when it returns false.
    std::string foundOwner;
    std::string foundLocation;
    if (!loadDataFileFromLocation(folder, &foundLocation, &foundOwner, nullptr))
        return false;
    if (owner)
        *owner = foundOwner;
    if (locationID)
        *locationID = foundLocation;
    // Compares two truth values: with ofCurrentUser false and a foreign owner, false == false
    // gives true. The outputs above are set even when this result is false.
    return ofCurrentUser == (foundOwner == currentUserID);
}

bool isExistingLocationBelongingToCurrent(const FilePath& folder, const std::string& currentUserID,
                                          std::string* locationID) {
    return checkExistingLocation(folder, true, currentUserID, nullptr, locationID);
}

// Not the opposite of isExistingLocationBelongingToCurrent: for a folder that holds no valid
// location, both return false.
bool isExistingLocationBelongingToOther(const FilePath& folder, const std::string& currentUserID,
                                        std::string* owner, std::string* locationID) {
    return checkExistingLocation(folder, false, currentUserID, owner, locationID);
}

std::map<FilePath, std::string> findExistingLocations(const FilePath& drive, bool ofCurrentUser,
                                                      const std::string& currentUserID) {
    std::map<FilePath, std::string> found;
    const FilePath productFolder = drive / getProductFolderName();
    // A drive that never held a location is an ordinary case, so it ends here with an empty map
    // and the listing is asked only of a folder that exists.
    if (!Platform::doesFolderExist(productFolder))
        return found;
    std::vector<FilePath> folders;
    Platform::listDirSubDirs(productFolder, folders, false, false);
    for (const FilePath& folder : folders) {
        std::string owner;
        // Each folder is judged by its data file and not by its name, so a folder without a valid
        // location is simply left out.
        if (checkExistingLocation(folder, ofCurrentUser, currentUserID, &owner, nullptr))
            found[folder] = owner;
    }
    return found;
}

} // namespace Velmora
