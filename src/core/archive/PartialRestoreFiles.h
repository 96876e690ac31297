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

#include "platform/FilePath.h"

#include <cstdint>
#include <string>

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

// The folder of the records: DATA_ROOT_DIR/"Restoring".
FilePath partialRestoreRecordFolder();
// True for a name that a partial file of a restore has: ".corvane-<unique>.part".
bool isPartialRestoreFileName(const std::string& name);
// The start-up sweep: deletes the partial files that records name, and every record. Returns the
// number of partial files deleted. Never throws; what cannot be removed is logged.
uint32_t removeLeftoverPartialRestoreFiles();

} // namespace Velmora
