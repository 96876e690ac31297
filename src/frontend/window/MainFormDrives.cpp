// The main window's removable drives: watching for them, and the offers made when one arrives.

#include "backup/RemovableDriveEvents.h"
#include "frontend/window/MainForm.h"
#include "frontend/window/WindowsInterfaceHelper.h"
#include "platform/RemovableDriveMonitor.h"
#include "platform/Exceptions.h"
#include "platform/Logging.h"

#include <QApplication>

namespace Velmora::Frontend {

// Guest mode watches no drives. Before the bridge is made, ui is null and the cast gives null, so
// the window would then do the watching itself.
void MainForm::startDriveDetection() {
    // A bridge that answers the core's drive questions leaves the drives to the core's monitor.
    if (guestMode || dynamic_cast<RemovableDriveQuestions*>(ui.get()))
        return;
    // The callback holds a guarded pointer instead of this, because a queued notice can be
    // delivered after the window is gone.
    QPointer<MainForm> self(this);
    driveMonitor =
        std::make_unique<Platform::RemovableDriveMonitor>([self](const FilePath& drive, bool arrived) {
            // Moves the event to the UI thread, where dialogs may be shown. The target is the
            // application, so posting does not touch a window that may already be destroyed.
            QMetaObject::invokeMethod(
                qApp,
                [self, drive, arrived] {
                    if (!self)
                        return;
                    if (arrived)
                        self->onDriveArrived(drive);
                    else if (self->driveOffers.removableStorageRemoved)
                        self->driveOffers.removableStorageRemoved();
                },
                Qt::QueuedConnection);
        });
    driveMonitor->start();
}

// Asks the backup manager what the drive is good for, then puts up to two questions, import first.
// With both flags set, a No followed by a Yes records "don't ask again" for importing and then
// adds the drive as a backup location.
void MainForm::onDriveArrived(const FilePath& drive) {
    try {
        bool offerBackup = false, offerImport = false;
        if (driveOffers.removableStorageAdded)
            driveOffers.removableStorageAdded(drive, &offerBackup, &offerImport);
        if (offerImport && views.removableDriveInserted) {
            if (views.removableDriveInserted(drive, false, this)) {
                if (views.importOthersBackups)
                    views.importOthersBackups(drive, this);
            } else if (driveOffers.dontAskAgainAboutImporting) {
                // Reached only on a No; a Yes without an import hook does nothing and records
                // nothing.
                driveOffers.dontAskAgainAboutImporting(drive);
            }
        }
        if (offerBackup && views.removableDriveInserted) {
            if (views.removableDriveInserted(drive, true, this)) {
                // A failure to add the drive was caused by the user's own answer, so it is shown
                // as well as logged. Other standard exceptions pass to the outer handlers, which
                // only log.
                try {
                    if (views.addDiskLocationForDrive)
                        views.addDiskLocationForDrive(drive, this);
                } catch (ExceptionWithLine& e) {
                    LOG_WARNING(".NET exception: Problem occurred adding file backup location" +
                                e.getMessage());
                    WindowsInterfaceHelper::instance().genericMessageBox(
                        QStringLiteral("A problem occurred adding the drive: ") +
                        QString::fromStdString(e.getMessage()));
                }
            } else if (driveOffers.dontAskAgainAboutBackingUp) {
                driveOffers.dontAskAgainAboutBackingUp(drive);
            }
        }
    } catch (ExceptionWithLine& e) {
        LOG_WARNING(".NET exception: Failed trying to deal with inserted drive: " + drive.toUTF8() + ":" +
                    e.getMessage() + ":");
    } catch (std::exception& e) {
        LOG_WARNING(".NET exception: Failed trying to deal with inserted drive: " + drive.toUTF8() + ":" +
                    e.what() + ":");
    }
}

} // namespace Velmora::Frontend
