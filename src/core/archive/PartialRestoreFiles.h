#pragma once
// The partial files of restores. A version is written beside its destination and renamed over it
// only once it is whole and checked, so that the file that was there stays as it was until then.
// The partial file has a short name of the program's own in the destination's folder,
// ".corvane-<stem>-<number>.part" (a destination's own name may already be as long as a name can
// be), and only its owner may read it while it is written.
//
// A restore cut short by a kill cannot delete its partial files, so they are recorded before they
// are made, in a file of DATA_ROOT_DIR/"Restoring" named by a unique stem: the record of a batch
// (or of a single file) holds the folders its partial files go to, each one flushed to the disk
// before a partial file is made there, and the partial files are named after the stem,
// ".corvane-<stem>-<number>.part". One record serves every file of a batch, so that a restore of
// many files neither makes, flushes and deletes a record per file nor has all its workers wait on
// the one folder of the records. The next start deletes, in each folder a record names, the
// regular files of this user named after its stem, and then the records; it deletes nothing else.
// A record of the earlier form (named by the unique part of one partial file ".corvane-<unique>.part"
// and holding that file's path) is still read and cleaned up: its file is deleted only when its
// name is the one the record was made for and it is a regular file of this user.

#include "archive/RecoveredFileException.h"
#include "platform/FilePath.h"
#include "watch/KeptAttributes.h"
#include "watch/WatchedFile.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace Velmora {

// The record of the partial files of a batch. Nothing is on the disk until the first folder is
// recorded; the record file goes when the object does, after the last of its partial files (each
// holds it). Thread-safe.
class PartialRestoreRecord {
public:
    PartialRestoreRecord() = default;
    ~PartialRestoreRecord();
    PartialRestoreRecord(const PartialRestoreRecord&) = delete;
    PartialRestoreRecord& operator=(const PartialRestoreRecord&) = delete;

    // Records the folders not recorded yet, all in one write, on the disk when this returns.
    // FileException when the record cannot be made or written.
    void recordFolders(const std::vector<FilePath>& folders);
    // The path of a new partial file in the folder: the folder recorded first (once) and made
    // with its missing ancestors (once; again after forgetMade). FileException as above, or when
    // the folder cannot be made. A folder for which keptMode gives a mode is made with it at once
    // (and owner access, which the restore needs until its end; less the umask), others as any
    // new folder of the user.
    using KeptModes = std::function<std::optional<uint16_t>(const FilePath& folder)>;
    FilePath nextPartialPath(const FilePath& folder, const KeptModes& keptMode = nullptr);
    // The folder was found missing: the next partial file there makes it again.
    void forgetMade(const FilePath& folder);

private:
    void recordLocked(const std::vector<std::string>& folders);

    std::mutex lock;
    std::string stem; // empty until the record file is made
    FilePath recordPath;
    int descriptor = -1;
    size_t length = 0; // of what was written whole
    uint64_t next = 0;
    std::set<std::string> recorded;
    std::set<std::string> made;
};

class FolderWriteGrant;

class PartialRestoreFile {
public:
    // Makes (exclusively, mode 0600) an empty partial file beside the destination, recorded in
    // the record given, or in one of its own. FileException when either cannot be made.
    explicit PartialRestoreFile(const FilePath& destination);
    PartialRestoreFile(const FilePath& destination, std::shared_ptr<PartialRestoreRecord> record,
                       const PartialRestoreRecord::KeptModes& keptMode = nullptr);
    // Deletes the partial file unless it was renamed; the record goes with its last file.
    ~PartialRestoreFile();
    PartialRestoreFile(const PartialRestoreFile&) = delete;
    PartialRestoreFile& operator=(const PartialRestoreFile&) = delete;

    const FilePath& path() const { return partial; }
    // The partial file now is the destination: nothing is left to delete.
    void renamed() { partial.clear(); }

private:
    std::shared_ptr<PartialRestoreRecord> record;
    // The write bit of a read-only folder of the user's, held until the partial file has gone
    // (destroyed after it is deleted or renamed).
    std::shared_ptr<FolderWriteGrant> folderGrant;
    FilePath partial;
};

// Partial files that are whole and checked, waiting to take their destinations' places together.
// One at a time, each restored file waits for the disk three times (its record, its data, its
// folder); a restore of many small files then spends most of its time waiting. Each file's
// writeback is started before it is added, and commit puts all their data on the disk before the
// first rename and their names after the last, the files' flushes waiting together
// (Platform::moveFiles), so that the order a crash relies on stays the same: the data is on the
// disk before the name, and every name is on the disk when commit returns. Every partial file of
// the batch is recorded in the batch's one record; a partial file not committed is deleted when
// the batch goes, and one that a kill leaves behind is known to the next start by the record.
// Thread-safe: the restore's workers add while one commit at a time runs beside them.
class RestoredFileBatch {
public:
    RestoredFileBatch() = default;
    RestoredFileBatch(const RestoredFileBatch&) = delete;
    RestoredFileBatch& operator=(const RestoredFileBatch&) = delete;

    // Records at once the folders of destinations to come (a restore knows them all before it
    // writes the first), so that their files need not each wait for the record. Never throws: a
    // folder that could not be recorded is recorded with its first file.
    void expectDestinations(const std::vector<FilePath>& destinations);
    // A new partial file beside the destination, recorded in the batch's record, its folder made
    // once for the batch. FileException when it cannot be made. The folders are those the
    // destination's version kept (its own folder first): each folder above the destination that
    // lies below the batch's top folder takes its kept mode (made with it, see nextPartialPath)
    // and, at restoreFolders, its mode and time.
    std::unique_ptr<PartialRestoreFile> makePartial(const FilePath& destination,
                                                    const std::vector<KeptFolder>& folders = {});
    // Only tells the batch of the folders the destination's version kept, as makePartial does:
    // for a destination that already holds its version and is left as it is.
    void keepFolders(const FilePath& destination, const std::vector<KeptFolder>& folders);
    // The folder below which kept folders are written back: the restore's target folder (the
    // folder itself and those above it are the user's choice, not the backup's). Empty, the
    // default: every kept folder, as a restore in place writes each file back where it was.
    void keepFoldersBelow(const FilePath& top);
    // Gives each folder that makePartial was told of its kept mode (never set-user-ID,
    // set-group-ID or sticky) and time, the deepest first, once every file is in place. When a
    // folder was kept by several versions, the latest state seen wins. Never throws: a folder
    // that is gone or not the user's is logged.
    void restoreFolders();
    // The partial file, whole and checked, waits for the commit; its writeback should have been
    // started (sync_file_range) by whoever wrote it. The tag is the caller's, handed back with a
    // failure.
    void add(std::unique_ptr<PartialRestoreFile> partial, const FilePath& destination,
             const WatchedFile& file, uint32_t version, size_t tag);
    size_t size();
    struct Failure {
        size_t tag;
        RecoveredFilesProblem problem;
    };
    // Moves every partial file added so far over its destination, on the disk when this returns.
    // A file that cannot move is a FILE_SYSTEM problem of its version (the rest move all the same)
    // and its partial file is deleted.
    std::vector<Failure> commit();
    // The batch's record goes as soon as its last partial file does (at once when none is left);
    // files made after this are recorded in a new one. For the end of a restore: what has taken
    // its place needs no record.
    void closeRecord();

private:
    struct Entry {
        std::unique_ptr<PartialRestoreFile> partial;
        FilePath destination;
        WatchedFile file;
        uint32_t version;
        size_t tag;
    };
    std::optional<uint16_t> keptModeOf(const FilePath& folder);

    std::mutex lock;
    std::shared_ptr<PartialRestoreRecord> record = std::make_shared<PartialRestoreRecord>();
    std::vector<Entry> entries;
    FilePath foldersTop;
    std::map<FilePath, KeptFolder> keptFolders;
};

// The folder of the records: DATA_ROOT_DIR/"Restoring".
FilePath partialRestoreRecordFolder();
// True for a name that a partial file of a restore has, of either form: ".corvane-<...>.part".
bool isPartialRestoreFileName(const std::string& name);
// The start-up sweep: deletes the partial files that records name, and every record. Returns the
// number of partial files deleted. Never throws; what cannot be removed is logged.
uint32_t removeLeftoverPartialRestoreFiles();

} // namespace Velmora
