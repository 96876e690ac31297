#pragma once
// What the file watcher and the snapshotter need of the user record: whether large files get the
// size-based snapshot back-off ("fileSizeBasedBackoff" of User.xml), and the size in MiB above
// which the user is asked before a file is backed up (largeFileWarnMb; 0: never asked). The user
// record implements it and installs itself once it is loaded; until then there is no back-off and
// the default size applies.

#include <cstdint>

namespace Velmora {

class SnapshotUserSettings {
public:
    virtual ~SnapshotUserSettings() = default;
    virtual bool getFileSizeBasedBackoff() const = 0;
    virtual uint32_t getLargeFileWarnMb() const = 0;
};

// Null: no user loaded. The object must outlive its use.
void setSnapshotUserSettings(SnapshotUserSettings* settings);
// False while no user is loaded.
bool isFileSizeBasedBackoff();
// WARN_OF_LARGE_FILE_ADDED_SIZE_MB_DEFAULT while no user is loaded.
uint32_t getLargeFileWarnMb();

} // namespace Velmora
