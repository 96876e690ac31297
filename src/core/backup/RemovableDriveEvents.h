#pragma once
// What the program does when a removable drive is mounted or goes away: the drive monitor's reports
// reach the backup manager, which pings the disk locations and decides what to offer; the offers
// are put to the user through the front end's RemovableDriveQuestions. A "no" means "do not ask
// again about this drive". Linux announces no removal in advance: the detach check
// (BackupManager::canDetachRemovableStorage) serves the program's own ejects only.

#include "platform/FilePath.h"
#include "platform/RemovableDriveMonitor.h"

namespace Velmora {

class BackupManager;

// The front end's side: its main window asks and opens its dialogs. Implemented by the front
// end's user interface object (the root object finds it there); without one, nothing is asked
// and no drive is put on an ignore list. The calls come on the drive monitor's thread, which the
// shutdown waits for: a question still open when the program stops must return at once.
class RemovableDriveQuestions {
public:
    virtual ~RemovableDriveQuestions() = default;
    // The drive-spotted question, about backing up to the drive or (backingUp false) about
    // importing other users' backups from it; true when the user said yes.
    virtual bool askAboutInsertedDrive(const FilePath& drive, bool backingUp) = 0;
    // After a yes: the import of other people's backups from the drive.
    virtual void importOthersBackupsFrom(const FilePath& drive) = 0;
    // After a yes: the add-disk-location wizard for the drive.
    virtual void addDiskLocationOn(const FilePath& drive) = 0;
};

class RemovableDriveEvents {
public:
    RemovableDriveEvents(BackupManager& manager, RemovableDriveQuestions* questions, int checkMs = 1000);
    ~RemovableDriveEvents();
    RemovableDriveEvents(const RemovableDriveEvents&) = delete;
    RemovableDriveEvents& operator=(const RemovableDriveEvents&) = delete;

    // The drives mounted at the start are not reported.
    void start();
    // Waits for a report being handled (a question the user has not answered yet included).
    void stop();

    // One report of the monitor; failures are logged, never passed on.
    void driveChanged(const FilePath& drive, bool arrived);

private:
    void driveArrived(const FilePath& drive);

    BackupManager& manager;
    RemovableDriveQuestions* questions;
    Platform::RemovableDriveMonitor monitor;
};

} // namespace Velmora
