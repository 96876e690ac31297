#pragma once
// The two exports of backups to a drive (or any folder), which a buddy carries home:
//   ExportMyBackups: the user's own chunks that still lack copies go, through the ordinary backup
//     pass, to an export location on the drive, for a buddy to import as backups held for the
//     user;
//   ExportOthersBackups: every chunk this computer holds for one buddy is copied to a location of
//     that buddy on the drive, for the buddy to add back as an import location and restore from.
// Both run on the caller's thread (the front end's background worker under its busy dialog),
// report through the progress callback, and hold back every backup, download and snapshot work
// for their whole run. The folder is chosen and tested first by the wizard's prepare.
//
// A cancel (the progress callback throws ThreadInterruptedException) ends the export of my
// backups quietly: what was written stays on the drive.

#include "locations/AddFileSystemLocation.h"
#include "platform/FilePath.h"
#include "supernode/ActivityAndProgressCallback.h"
#include "watch/Chunk.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Velmora {

class BackupManager;

class ExportMyBackups : public AddFileSystemLocationMine {
public:
    // The manager (and the parts in its services: work manager, file watcher, snapshotter) must
    // outlive the object. Without a folder until prepare.
    ExportMyBackups(BackupManager& manager, std::string currentUserID);

    // The checkPrepareSucceeded failure passes unchanged; every other failure of the program's
    // exception family comes out as ExportException with its message. On return (a failure
    // included) getExportedBytes is the stored size of the location used.
    void runExportMyBackups(ActivityAndProgressCallback* progress);

    uint64_t getExportedBytes() const { return exportedBytes; }

    // The export gives up after this long in which the backup pass found nothing to send while
    // snapshots were still pending.
    static constexpr uint64_t IDLE_GIVE_UP_MS = 120000;

private:
    BackupManager& manager;
    uint64_t exportedBytes = 0;
};

class ExportOthersBackups : public AddFileSystemLocationOthers {
public:
    // Chunks are written in batches of this many (never more than MAX_BATCH).
    static constexpr uint32_t BATCH = 100;
    static constexpr uint32_t MAX_BATCH = 150;

    // The archive in the manager's services holds the owner's chunks.
    ExportOthersBackups(BackupManager& manager, const std::string& owner);

    // Every failure of the program's exception family, the checkPrepareSucceeded one included, is
    // logged and thrown as ExportException "Error occurred while exporting backups: " + its
    // message. The counts are kept up to date as the batches are written.
    void runExportOthersBackups(ActivityAndProgressCallback* progress);

    uint32_t getChunksToExport() const { return toExport; }
    uint32_t getChunksWritten() const { return written; }
    uint64_t getBytesWritten() const { return bytesWritten; }

private:
    void runExport(ActivityAndProgressCallback* progress);

    BackupManager& manager;
    uint32_t toExport = 0;
    uint32_t written = 0;
    uint64_t bytesWritten = 0;
    std::vector<Chunk> batch;
    std::vector<FilePath> batchFiles;
};

} // namespace Velmora
