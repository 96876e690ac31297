#pragma once
// The file watcher's rule for local copies of versions: when a version's local copy is let go and
// its file is excluded from local backups, the auto-delete cache drops the version from its
// per-location records. The file watcher implements it and installs itself when it is made.

namespace Velmora {

class Version;

class LocalBackupExclusion {
public:
    virtual ~LocalBackupExclusion() = default;
    virtual void removeLocalBackupIfExcluded(const Version& version) = 0;
};

// Null: nothing is done. The object must outlive its use.
void setLocalBackupExclusion(LocalBackupExclusion* exclusion);
// Passes the version on when an exclusion is installed.
void removeLocalBackupIfExcluded(const Version& version);

} // namespace Velmora
