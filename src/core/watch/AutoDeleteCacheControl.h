#pragma once
// What the file watcher needs of the auto-delete cache of local version copies: loading it at
// start, rebuilding it when the keep-local rules change, dropping what every location holds, and
// following the backup locations. The version archive's cache implements it.

namespace Velmora {

class BackupLocation;
class Version;

class AutoDeleteCacheControl {
public:
    virtual ~AutoDeleteCacheControl() = default;
    virtual void init() = 0;
    virtual void initFullClean() = 0;
    virtual void checkForFullyBackedUpFiles() = 0;
    virtual void removeVersion(const Version& version) = 0;
    virtual void locationAdded(BackupLocation* location) = 0;
    virtual void locationRemoved(BackupLocation* location) = 0;
};

} // namespace Velmora
