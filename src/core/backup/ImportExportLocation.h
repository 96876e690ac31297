#pragma once
// ImportExportLocation: the disk location on a drive that carries backups between two computers.
// It has the layout of every disk location (its data file, chunk files and "index.db") and is of
// one of two kinds:
//   BACKUP_LOCATION_EXPORT_MINE (3): the user's own chunks, written for a buddy to import as
//     backups held for the user ("Export Location");
//   BACKUP_LOCATION_EXPORT_OTHERS (4): another user's chunks, written for that user to take home
//     ("Import Location"), and the same folder when that user adds it back as an import location.
// It lives only while an export or an import uses it: it is never saved with the user's locations
// and cannot be read back from them, so it is gone after the next start. No backup pass ever sends
// to a location of kind 4: its free space is 0.

#include "locations/FileSystemLocation.h"
#include "runtime/WorkManager.h"

#include <memory>
#include <string>

namespace Velmora {

class ImportExportLocation : public FileSystemLocation {
public:
    static constexpr const char* EXPORT_NAME = "Export Location";
    static constexpr const char* IMPORT_NAME = "Import Location";

    // A new location of the owner in root (FileSystemLocation's failures pass on).
    ImportExportLocation(const std::string& name, int type, const std::string& ownerID, const FilePath& root,
                         bool driveMode);
    // The owner's existing location in root, reloaded.
    ImportExportLocation(int type, const std::string& ownerID, const FilePath& root);

    // Writes nothing; reading refuses.
    void serialise(xmlw::XmlStream& x) const override;
    bool deSerialise(XmlReader* reader) override;
    uint64_t getFreeSpace() override;
};

class ActivityAndProgressCallback;

// The pause that every export and import holds for its whole run: activity 22 ("Waiting for
// current work to finish") is reported, then the backup slots' groups, "DL" and "SN" are held
// back once their running work has ended. A null work manager pauses nothing.
std::unique_ptr<PauseAndResumeWork> pauseWorkForDriveTransfer(WorkManager* workManager,
                                                              ActivityAndProgressCallback* progress);

} // namespace Velmora
