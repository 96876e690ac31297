// The main window's end: the orderly exit that stops the core, and the removal of the user's
// files.

#include "frontend/views/CVIcons.h"
#include "frontend/widgets/MessageBoxEx.h"
#include "frontend/window/ExceptionHandler.h"
#include "frontend/window/MainForm.h"
#include "frontend/window/MainFormInstance.h"
#include "frontend/window/ShellNotices.h"
#include "frontend/window/Updater.h"
#include "frontend/window/WindowsInterfaceHelper.h"
#include "platform/Exceptions.h"
#include "platform/Lifecycle.h"
#include "platform/Logging.h"
#include "platform/RemovableDriveMonitor.h"
#include "root/VelmoraClass.h"

#include <QApplication>

namespace Velmora::Frontend {

using MainFormInstance::theInstance;

// ----- the end -----

void MainForm::endWith(int code) {
    // When a replacement is set, control returns to the caller, so code after endWith can still
    // run.
    if (endProcess) {
        endProcess(code);
        return;
    }
    closeLogFile();
    endProcessWithCode(code);
}

void MainForm::__Uninstall() {
    BusyDialog::ShowBusyDialog(
        [this]() -> QVariant {
            try {
                // The tray icon belongs to the UI thread, so the hide is posted there and waited
                // for. A blocking queued call deadlocks when made from the target's own thread, so
                // this function has to run on another one.
                QMetaObject::invokeMethod(
                    qApp, [this] { notifyIcon->hide(); }, Qt::BlockingQueuedConnection);
                velmoraClass->__uninstall(true, &busyDialogStatusCallBack());
            } catch (ExceptionWithLine& e) {
                ExceptionHandler::fatalError("Caught error in MainForm::uninstallAsync", e);
            } catch (std::exception& e) {
                ExceptionHandler::fatalError("Caught error in MainForm::uninstallAsync", e);
            }
            return QVariant();
        },
        this, QStringLiteral("Removing Corvane user files..."));
}

// Ends the program in a fixed order: ask, announce, quiet the window, save answers, stop helpers,
// stop the core, free it, then end the process. Most steps have their own try block, so that a
// failure in one does not keep the later ones from running.
void MainForm::Exit(bool causedByError, bool runUpdate) {
    if (exiting.load())
        return;
    if (!causedByError) {
        if (guestMode) {
            if (!WindowsInterface::exitGuestModeWarning())
                return;
        } else if (!systemShutdown.load() && !uninstallMode) {
            if (!WindowsInterface::exitNormalModeWarning())
                return;
        }
    }
    // Set only once the questions are passed, so a declined exit can be asked for again, while a
    // repeated call during the shutdown returns at once.
    exiting.store(true);
    if (onEnding)
        onEnding();
    WindowsInterfaceHelper::instance().setClosing(true);
    try {
        tickTimer.stop();
        notifyIcon->setIcon(CVIcons::systrayCVIconOffline());
        notifyIcon->setToolTip(QStringLiteral("(Closing Corvane - please wait)"));
        notifyIcon->setContextMenu(nullptr);
        hide();
    } catch (...) {
    }
    try {
        // An empty data folder gives "./MessageBoxChoices.xml". In guest mode the file lies in the
        // guest folder, which is removed further down.
        const QString choices = (dataDir.empty() ? QStringLiteral(".") : QString::fromStdWString(dataDir)) +
                                QStringLiteral("/MessageBoxChoices.xml");
        MessageBoxExManager::instance().save(choices);
    } catch (...) {
    }
    // Drive watching and the pause worker finish before the core is shut down and deleted.
    driveMonitor.reset();
    if (pauseWorker.joinable())
        pauseWorker.join();
    int code = causedByError ? 1 : 0;
    bool threadsKilled = false;
    try {
        if (velmoraClass) {
            velmoraClass->shutdown(causedByError, false);
            // Read straight after the shutdown, because the answer decides whether the core may be
            // deleted.
            threadsKilled = velmoraClass->threadsWereKilled();
        }
    } catch (...) {
    }
    try {
        ShellEventServer::instance().stop();
        // Killed threads may still use every object: nothing is freed then.
        if (velmoraClass && !threadsKilled) {
            // The global pointers are cleared before ui is reset, so none of them is left naming a
            // freed bridge.
            delete velmoraClass;
            velmoraClass = nullptr;
            userInterface = nullptr;
            setWindowsInterface(nullptr);
            ui.reset();
            Platform::shutdown();
        }
    } catch (...) {
    }
    // Comes after the core's shutdown, since the guest folder is its data folder.
    if (guestMode && !guestPath.empty())
        removeGuestFolder(guestPath, guestBase);
    try {
        notifyIcon->hide();
    } catch (...) {
    }
    if (runUpdate)
        Updater::runUpdater();
    // Matters when endProcess is replaced and returns: Instance() then gives null for a window
    // that has ended.
    theInstance() = nullptr;
    endWith(code);
}

} // namespace Velmora::Frontend
