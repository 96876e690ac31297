#pragma once
// The consistency checker's passes over the stored data, as the start-up code and the schema
// migrations call them. Each pass logs its own begin and end lines and throws on database errors.
// The checker itself is the archive's; the start-up code is given one.

namespace Velmora {

class ConsistencyChecks {
public:
    virtual ~ConsistencyChecks() = default;
    // The user's own stored versions against their recorded sizes and files.
    virtual void checkLocalFilesFullScan(bool verify) = 0;
    // The chunks stored here for other users; a chunk of the wrong size, or one that fails
    // verification, is deleted.
    virtual void checkOthersFilesFullScan(bool verify) = 0;
    // The user's own chunks in the quarantine folder.
    virtual void checkQuarantineFiles(bool verify) = 0;
    // Counts the VERSIONS rows of every watched file into its WATCHEDFILES.VERSIONS column.
    virtual void rebuildWatchedFilesAnyVersionField() = 0;
    virtual void rebuildFileAndDirTables() = 0;
    virtual void checkLocalFilesQuickCheck() = 0;
    virtual void checkOthersFilesQuickCheck() = 0;
    // Recomputes every version's ISCOMPRESSED flag from the auto-delete cache's rules.
    virtual void rebuildVersionAutoDeleteFlag() = 0;
};

} // namespace Velmora
