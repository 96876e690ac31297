#pragma once
// What a disk location asks of the backup manager when the user switches its full-sync mode: a
// location now in full-sync mode leaves the backup manager's per-location maps, one that left it
// gets the chunk clean-up soon. The backup manager implements it and installs itself when it is
// made; until then the notice is dropped.

namespace Velmora {

class BackupLocation;

class FullSyncModeRequests {
public:
    virtual ~FullSyncModeRequests() = default;
    virtual void fullSyncModeChanged(BackupLocation* location) = 0;
};

// Null: no backup manager (notices do nothing). The object must outlive its use.
void setFullSyncModeRequests(FullSyncModeRequests* requests);
void fullSyncModeChanged(BackupLocation* location);

} // namespace Velmora
