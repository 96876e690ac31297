#pragma once
// The partial files of restores. A version is written beside its destination and renamed over it
// only once it is whole and checked, so that the file that was there stays as it was until then.
// The partial file has a short name of the program's own in the destination's folder,
// ".corvane-<unique>.part" (a destination's own name may already be as long as a name can be), and
// only its owner may read it while it is written.
//
// A restore cut short by a kill cannot delete its partial file, so each one is recorded before it
// is made: a small file in DATA_ROOT_DIR/"Restoring", named by the unique part and holding the
// partial file's path. The next start deletes the partial files that the records name and then the
// records; it deletes nothing else: a path whose name is not the one its record was made for, or
// that is not a regular file of this user, is left alone.

#include "archive/RecoveredFileException.h"
#include "platform/FilePath.h"
#include "watch/WatchedFile.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Velmora {

class PartialRestoreFile {
public:
    // Records and makes (exclusively, mode 0600) an empty partial file beside the destination.
    // FileException when either cannot be made.
    explicit PartialRestoreFile(const FilePath& destination);
    // Deletes the partial file unless it was renamed, then its record.
    ~PartialRestoreFile();
    PartialRestoreFile(const PartialRestoreFile&) = delete;
    PartialRestoreFile& operator=(const PartialRestoreFile&) = delete;

    const FilePath& path() const { return partial; }
    // The partial file now is the destination: only the record goes.
    void renamed() { partial.clear(); }

private:
    FilePath record;
    FilePath partial;
};

// Partial files that are whole and checked, waiting to take their destinations' places together.
// One at a time, each restored file waits for the disk three times (its record, its data, its
// folder); a restore of many small files then spends most of its time waiting. A batch starts
// every file's writeback as it is added, and commit flushes all their data before the first
// rename and each folder once after the last (Platform::moveFiles), so that the order a crash
// relies on stays the same: the data is on the disk before the name, and every name is on the disk
// when commit returns. A partial file not committed is deleted with its record when the batch
// goes; one that a kill leaves behind is known to the next start by its record.
// Thread-safe: the restore's workers add, its engine commits.
class RestoredFileBatch {
public:
    RestoredFileBatch() = default;
    RestoredFileBatch(const RestoredFileBatch&) = delete;
    RestoredFileBatch& operator=(const RestoredFileBatch&) = delete;

    // The tag is the caller's, handed back with a failure.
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

private:
    struct Entry {
        std::unique_ptr<PartialRestoreFile> partial;
        FilePath destination;
        WatchedFile file;
        uint32_t version;
        size_t tag;
    };
    std::mutex lock;
    std::vector<Entry> entries;
};

// The folder of the records: DATA_ROOT_DIR/"Restoring".
FilePath partialRestoreRecordFolder();
// True for a name that a partial file of a restore has: ".corvane-<unique>.part".
bool isPartialRestoreFileName(const std::string& name);
// The start-up sweep: deletes the partial files that records name, and every record. Returns the
// number of partial files deleted. Never throws; what cannot be removed is logged.
uint32_t removeLeftoverPartialRestoreFiles();

} // namespace Velmora
