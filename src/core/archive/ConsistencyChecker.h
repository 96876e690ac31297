#pragma once
// ConsistencyChecker: the start-up passes that bring the local data back in line with itself after
// the program ended without a clean shutdown, or when the user asks for it on the command line.
// Each pass compares records of the main database with what the data folders really hold, takes
// out records whose files are missing or damaged, deletes files that no record claims, and has
// derived columns, tables and totals rebuilt.
//
// Repairs are narrow and never silent:
//   - a version whose stored file is missing, of the wrong size or (verifying) of the wrong
//     content loses its local copy only: its record and the locations' records of its chunks stay,
//     so it is fetched from a location like any version whose local copy was released (the local
//     file is a copy of what the locations hold; losing it, or moving the data folder, must not
//     cost the history);
//   - a run with a missing version row loses that version and the later ones, each of which is a
//     delta on the one before; the earlier versions and the watched file stay, so a live path
//     keeps its live record;
//   - a second live watched file of one path is made non-live;
//   - a file that a sound record names by another path than the folder listing's (the data
//     folder reached through a link) is that record's, never an orphan;
//   - what goes is logged as a warning and counted in the report (getReport, getStatusInfo).
// A file that vanishes or cannot be read while a pass looks at it is logged and passed over; a
// data folder that does not exist is logged and its pass does nothing; a version that cannot be
// rebuilt from quarantine is logged and the start goes on. Database errors end the
// pass (its transaction rolls back) and reach the start-up.
//
// The passes run on the start-up thread before any background work starts; each holds one
// exclusive transaction of the main database for the records it changes, and local files of
// removed records are deleted only once that transaction has committed. The report may be read
// from any thread.

#include "database/ConsistencyChecks.h"
#include "platform/FilePath.h"
#include "platform/Mutex.h"
#include "watch/Chunk.h"
#include "watch/Version.h"

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace Velmora {

struct ActualFile;
class WatchedVersionStore;
class AutoDeleteCacheControl;
class BackupStatusRefresh;
class FileArchiver;
class LocationDirectory;
class WatchedFile;
class WatchedFileDeletion;

class ConsistencyChecker : public ConsistencyChecks {
public:
    // Every collaborator must be given and must outlive the checker.
    struct Services {
        FileArchiver* archiver = nullptr;
        // The user's backup locations, whose records of removed versions are dropped.
        LocationDirectory* locations = nullptr;
        AutoDeleteCacheControl* autoDeleteCache = nullptr;
        BackupStatusRefresh* backupStatus = nullptr;
        // The file watcher's clean-up of watched files.
        WatchedFileDeletion* watchedFileDeletion = nullptr;
    };

    // What the passes of this process removed or changed, for the status dump.
    struct Report {
        uint32_t versionsRemoved = 0;
        uint32_t watchedFilesMadeNonLive = 0;
        uint32_t cacheEntriesRemoved = 0;
        uint32_t receivedChunksRemoved = 0;
        uint32_t quarantineChunksRemoved = 0;
        // Files that no record claimed, deleted from the four data folders.
        uint32_t orphanedFilesDeleted = 0;
        // Files that vanished or could not be read while a pass looked at them.
        uint32_t itemsPassedOver = 0;
        // Versions whose missing or damaged local copy was forgotten; they stay restorable from
        // the locations.
        uint32_t localCopiesForgotten = 0;
    };

    // The found-files set: ordered as the operating system compares names.
    using FoundFiles = std::set<FilePath, FilePath::LessPredicateOSCaseAware>;

    // InvalidArgException "Consistency checker needs all of its services" when one is missing.
    explicit ConsistencyChecker(const Services& services);

    void checkLocalFilesFullScan(bool deep) override;
    void checkOthersFilesFullScan(bool deep) override;
    void checkQuarantineFiles(bool deep) override;
    void rebuildWatchedFilesAnyVersionField() override;
    void rebuildFileAndDirTables() override;
    void checkLocalFilesQuickCheck() override;
    void checkOthersFilesQuickCheck() override;
    void rebuildVersionAutoDeleteFlag() override;

    // The decompression cache against its folder and the versions; run by the full scan.
    void checkDecompCache(bool deep);
    // Deletes every file in the quarantine folder that no QUARANTINE row names; rows are left as
    // they are. Run by the quick pass, so after every start that follows an unclean stop.
    void removeQuarantineFilesWithoutARow();

    // Adds every file below the folder, at any depth, hidden ones included, to the set; the
    // folder's own marker (OWN_FOLDER_MARKER) is left out.
    static void collectFiles(FilePath folder, FoundFiles& found);
    // Warns "Found orphaned files in " + label + " - deleting now" and deletes every file of a
    // non-empty set; returns how many of them still existed.
    static uint32_t deleteOrphanedFiles(const FoundFiles& found, const std::string& label);

    Report getReport() const;
    // "ConsistencyChecker: versionsRemoved=<n>, watchedFilesMadeNonLive=<n>, ..." for the status dump.
    std::string getStatusInfo() const;

private:
    enum class RowVerdict { SOUND, BAD, LEFT_ALONE };
    using RowJudge = std::function<RowVerdict(const Chunk&, const ActualFile&, const FoundFiles&)>;
    struct ChunkTablePass {
        const WatchedVersionStore& store;
        FilePath folder;
        std::string folderLabel;
        std::string orphanLabel;
        std::string removedText; // ends "Removed <n> missing or damaged chunk(s) "
        uint32_t Report::*removedField;
    };

    // The frame of the passes over a table of chunk files: the folder listed, every row judged (a
    // sound row claims its file), the unclaimed files deleted, then the bad rows, whose files in
    // the folder go after the commit.
    void checkChunkTable(const ChunkTablePass& pass, const RowJudge& judge);
    // The quarantine folder's table, which both the check and the removal of files without a row go
    // over.
    ChunkTablePass quarantinePass() const;
    // The folder's files into the set; false, with a warning, when the folder does not exist.
    bool collectFolder(const FilePath& folder, FoundFiles& found, const std::string& label);
    // A version whose local copy is missing or damaged, with the path its row names.
    struct LostCopy {
        Version version;
        FilePath stored;
    };
    // The index of the first version number of the file that has no row, or the version count when
    // every row is there. The versions whose stored file is missing or damaged go into lost; the
    // stored files of the sound ones leave the set, and those that the listing spells otherwise
    // are added to claimedElsewhere.
    uint32_t findFirstMissingVersion(const WatchedFile& file, FoundFiles& found, bool deep,
                                     std::vector<FilePath>& claimedElsewhere, std::vector<LostCopy>& lost);
    // Forgets the local copy of the version; a damaged file found in the folder is taken out of
    // the set and collected for deletion after the commit, one outside it is left where it is.
    void forgetLocalCopy(const WatchedFile& file, const LostCopy& lost, FoundFiles& found,
                         std::vector<FilePath>& deletions);
    // Removes the versions numbered from `from` up with their cache entries and location records;
    // their stored files found in the folder are collected for deletion after the commit, others
    // are left where they are.
    void removeVersionsFrom(const WatchedFile& file, uint32_t from, const FoundFiles& found,
                            std::vector<FilePath>& deletions);
    void count(uint32_t Report::*field, uint32_t amount = 1);

    Services services;
    mutable Mutex reportMutex;
    Report report;
};

} // namespace Velmora
