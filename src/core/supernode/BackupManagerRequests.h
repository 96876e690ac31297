#pragma once
// What the backup selection and the file watcher ask of the backup manager: saving the data file
// soon, and checking every local backup soon. The backup manager implements it and installs itself
// when it is made; until then the requests are dropped.

namespace Velmora {

class BackupManagerRequests {
public:
    virtual ~BackupManagerRequests() = default;
    virtual void scheduleSerialise() = 0;
    virtual void scheduleCheckAllLocalBackups() = 0;
};

// Null: no backup manager (requests do nothing). The object must outlive its use.
void setBackupManagerRequests(BackupManagerRequests* requests);
void scheduleSerialise();
void scheduleCheckAllLocalBackups();

} // namespace Velmora
