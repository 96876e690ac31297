#pragma once
// What the consistency checker's quick pass needs of the backup manager at start-up: every watched
// file's backed-up level recomputed now, and a fresh list of stored chunks from every location once
// the backup manager's own start-up checks run (after the integrity checks, before any backup
// work). The backup manager implements it.

namespace Velmora {

class BackupStatusRefresh {
public:
    virtual ~BackupStatusRefresh() = default;
    // Recomputes the backed-up level of every watched file.
    virtual void refreshBackupStatusCache() = 0;
    // Has the start-up checks ask every location to refresh its list of stored chunks.
    virtual void requestCacheRefreshOfAllLocations() = 0;
};

} // namespace Velmora
