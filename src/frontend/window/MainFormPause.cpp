// The main window's pause button: pausing backups on a worker thread and resuming them.

#include "frontend/views/CVIcons.h"
#include "frontend/window/MainForm.h"
#include "platform/Exceptions.h"
#include "platform/Logging.h"

#include <QApplication>
#include <QPushButton>

namespace Velmora::Frontend {

// ----- pause -----

void MainForm::setPauseButton() {
    // An empty isPaused hook counts as not paused, so the button offers a pause. The state is read
    // afresh here, which is why both a resume and the end of a pause call this instead of setting
    // the icon themselves.
    const bool paused = isPaused && isPaused();
    pause->setIcon(QIcon(
        CVIcons::GetNamedImage(paused ? QStringLiteral("play32.Image") : QStringLiteral("pause32.Image"))));
    pause->setToolTip(paused ? QStringLiteral("Resume backups") : QStringLiteral("Pause backups"));
}

// Resuming runs straight on the calling thread, while pausing goes to pauseWorker with a spinner
// on the button. Until the worker's result has come back to the UI thread, pausing stays true and
// further clicks, from the button or the tray menu, do nothing.
void MainForm::pauseOrResumeWork() {
    if (pausing.load())
        return;
    if (isPaused && isPaused()) {
        if (resumeBackups)
            resumeBackups();
        setPauseButton();
        return;
    }
    pause->setIcon(QIcon(CVIcons::spinnerImage()));
    pausing.store(true);
    // The worker of an earlier pause has ended its work but is still joinable, and assigning to a
    // joinable std::thread would end the program.
    if (pauseWorker.joinable())
        pauseWorker.join();
    QPointer<MainForm> self(this);
    std::function<void()> work = pauseBackups;
    pauseWorker = std::thread([self, work] {
        bool failed = false;
        // An exception that leaves a thread's function ends the program, so it is logged here and
        // the button is still given back below.
        try {
            if (work)
                work();
        } catch (ExceptionWithLine& e) {
            LOG_WARNING("Caught exception while trying to pause backups: " + e.getMessage());
            failed = true;
        } catch (std::exception& e) {
            LOG_WARNING(std::string("Caught exception while trying to pause backups: ") + e.what());
            failed = true;
        }
        // Widgets may be touched on the UI thread alone, so the result is posted there. The
        // QPointer is tested in the posted call, because the window may have been destroyed in the
        // meantime.
        QMetaObject::invokeMethod(qApp, [self, failed] {
            if (!self)
                return;
            // A failed pause gives the button back, so the user can try again.
            (void)failed;
            self->setPauseButton();
            self->pausing.store(false);
        });
    });
}

} // namespace Velmora::Frontend
