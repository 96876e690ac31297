#pragma once
// The identity of a disk location and the folder checks built on it. Every location root holds,
// beside the chunk files and "index.db", the data file "settings.xml": one element
// "FileSystemLocation" carrying the eight fields of FileSystemLocationData as attributes, in this
// order, closed by an end tag:
//   <FileSystemLocation name="..." locationID="..." rootDir="..." userID="..." isRemovableDrive="1"
//    subPartOfRoot="..." lastFreeSpace="..." fullSync="0"></FileSystemLocation>
// It is what lets the program recognise a folder as a location, tell whose it is, and find it again
// when its drive comes back under another mount point. The same element follows the
// "BackupLocation" element when a disk location is saved inside Data.xml.
//
// The data file is never left half written: the new content goes to a temporary file beside it,
// which is forced to the disk and renamed over the old one, after the old one was kept as
// "settings.xml.bak"; reading falls back to that copy when the main file cannot be read.

#include "platform/FilePath.h"
#include "runtime/Serialisable.h"
#include "runtime/UniqueID.h"

#include <cstdint>
#include <map>
#include <string>

namespace Velmora {

inline constexpr const wchar_t* FSL_DATA_FILENAME = L"settings.xml";
inline constexpr const wchar_t* FSL_DATA_BACKUP_FILENAME = L"settings.xml.bak";
inline constexpr const wchar_t* FSL_DATA_TEMP_FILENAME = L"settings.xml.tmp";
inline constexpr const wchar_t* FSL_INDEX_FILENAME = L"index.db";

class FileSystemLocationData : public Serialisable {
public:
    FileSystemLocationData() = default;
    ~FileSystemLocationData() override = default;
    FileSystemLocationData(const FileSystemLocationData&) = default;
    FileSystemLocationData& operator=(const FileSystemLocationData&) = default;

    void serialise(xmlw::XmlStream& x) const override;
    // The element must stand at the cursor (InvalidArgException "Couldn't find XML element
    // FileSystemLocation") and every attribute must be there (InvalidArgException "Attribute " +
    // name + " not found in XML element"). A flag is true only for "1"; an identifier that is not
    // valid fails as UniqueID does. True or throws.
    bool deSerialise(XmlReader* reader) override;

    // Replaces the record with the data file's content; the ".bak" copy beside it when the file
    // itself cannot be read or parsed. When neither loads, the main file's failure is thrown.
    void loadFromFile(const FilePath& path);
    // Writes the record to the data file safely (see above). Any failure: FileException "Failed
    // to serialise FSL data to file " + path + ": " + the reason; the previous file is then still
    // in place (or its ".bak" copy is).
    void saveToFile(const FilePath& path) const;

    // Sets rootDir and subPartOfRoot together: subPartOfRoot is the root's path within its volume
    // (the platform's getPathWithinVolume), without a leading separator, empty for a volume root.
    void setRootDir(const FilePath& root, const FilePath& pathWithinVolume);

    std::string name;
    UniqueID locationID;
    UniqueID userID;
    bool isRemovableDrive = false;
    int64_t lastFreeSpace = 0;
    // Full-sync mode ("Backup even if files backed up elsewhere"): the chunk queues offer the
    // location every chunk it lacks, not only chunks that still need copies.
    bool fullSync = false;
    FilePath subPartOfRoot;
    FilePath rootDir;
};

// root / FSL_DATA_FILENAME
FilePath getDataFilePath(const FilePath& root);
// The folder of drive-mode locations on a drive: drive / "Corvane" / the owner's ID.
FilePath getProductFolderName();
bool doesIndexDatabaseExist(const FilePath& root);

// The identifier of a new location: "!" + the kind word + "_" + userID + "_" + the user's next
// unique string; the kind word is "fs" for type 1, "export" for 3 and "import" for 4. Any other
// type: InvalidArgException "Not valid type for FSL: " + type.
std::string makeLocationID(int type, const std::string& userID);

// Whether root holds a location ("index.db" and a readable data file) and, where asked, the
// expected one. A non-empty *locationID or *userID must equal the file's; an empty one receives
// the file's value. The reason for false goes to *error when error is not null:
//   "DB file doesn't exist"
//   "Failed to parse XML file: " + message
//   "File location at <root> has different matching ID. Expected <id> got <id>"
//   "File location at <root> had wrong userID. Expected: <id> got <id>"
bool loadDataFileFromLocation(const FilePath& root, std::string* locationID, std::string* userID,
                              std::string* error);

// False when the folder holds no valid location. Otherwise both outputs receive the owner's and the
// location's identifiers, and the result is whether (owner == currentUserID) equals ofCurrentUser.
bool checkExistingLocation(const FilePath& folder, bool ofCurrentUser, const std::string& currentUserID,
                           std::string* owner, std::string* locationID);
bool isExistingLocationBelongingToCurrent(const FilePath& folder, const std::string& currentUserID,
                                          std::string* locationID);
bool isExistingLocationBelongingToOther(const FilePath& folder, const std::string& currentUserID,
                                        std::string* owner, std::string* locationID);

// The locations directly inside drive / "Corvane" that pass checkExistingLocation, each folder with
// its owner's ID. A drive without that folder gives an empty map.
std::map<FilePath, std::string> findExistingLocations(const FilePath& drive, bool ofCurrentUser,
                                                      const std::string& currentUserID);

} // namespace Velmora
