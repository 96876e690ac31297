/*
 * Turns the drive monitor's reports into calls on the backup manager and puts what the manager
 * offers to the user through the questions object. Reports enter at driveChanged, which logs
 * failures and hands arrivals to driveArrived. The user's answer is awaited inside the report, so
 * handling a drive lasts as long as its questions do.
 */
#include "backup/RemovableDriveEvents.h"

#include "backup/BackupManager.h"
#include "platform/Exceptions.h"
#include "platform/Logging.h"

namespace Velmora {

// The callback captures this and reads the other two members, so monitor is declared last and
// built once they are set.
RemovableDriveEvents::RemovableDriveEvents(BackupManager& manager, RemovableDriveQuestions* questions,
                                           int checkMs)
    : manager(manager), questions(questions),
      monitor([this](const FilePath& drive, bool arrived) { driveChanged(drive, arrived); }, checkMs) {}

// Stopping first lets a running report finish while the members it uses still exist.
RemovableDriveEvents::~RemovableDriveEvents() {
    stop();
}

void RemovableDriveEvents::start() {
    monitor.start();
}

void RemovableDriveEvents::stop() {
    monitor.stop();
}

void RemovableDriveEvents::driveChanged(const FilePath& drive, bool arrived) {
    try {
        if (arrived) {
            driveArrived(drive);
        } else {
            LOG_DEBUG(3, "Removable drive went away: " + drive.toUTF8());
            manager.removableStorageRemoved();
        }
    } catch (ExceptionWithLine& e) {
        LOG_WARNING_EX("Failed trying to deal with " + std::string(arrived ? "inserted" : "removed") +
                           " drive: " + drive.toUTF8() + ":" + e.getMessage(),
                       e);
    } catch (std::exception& e) {
        LOG_WARNING("Failed trying to deal with " + std::string(arrived ? "inserted" : "removed") +
                    " drive: " + drive.toUTF8() + ":" + e.what());
    }
}

void RemovableDriveEvents::driveArrived(const FilePath& drive) {
    LOG_DEBUG(3, "Removable drive arrived: " + drive.toUTF8());
    // Both flags start false, so an arrival for which the manager sets neither ends without a
    // question.
    bool offerBackup = false;
    bool offerImport = false;
    manager.removableStorageAdded(drive, &offerBackup, &offerImport);
    if (!offerBackup && !offerImport)
        return;
    if (!questions) {
        // Nobody to ask: no answer, so the drive goes on no ignore list.
        LOG_DEBUG(3, "No user interface to offer the drive " + drive.toUTF8() + " to");
        return;
    }
    // Both offers may come, the import first; the second follows whatever the first answer was.
    if (offerImport) {
        if (questions->askAboutInsertedDrive(drive, false))
            questions->importOthersBackupsFrom(drive);
        else
            manager.removableStorageDontAskAgainAboutImporting(drive);
    }
    if (offerBackup) {
        if (questions->askAboutInsertedDrive(drive, true)) {
            // A failure here gets its own log text and does not reach the handler in driveChanged.
            try {
                questions->addDiskLocationOn(drive);
            } catch (Exception& e) {
                LOG_WARNING_EX("Problem occurred adding file backup location" + e.getMessage(), e);
            }
        } else {
            manager.removableStorageDontAskAgainAboutBackingUp(drive);
        }
    }
}

} // namespace Velmora
