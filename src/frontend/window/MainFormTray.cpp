// The main window's tray icon: its clicks, its menu, and the picture and text of the backup state.

#include "frontend/views/CVIcons.h"
#include "frontend/window/MainForm.h"

#include <QMenu>

namespace Velmora::Frontend {

void MainForm::buildTray() {
    notifyIcon->setIcon(CVIcons::systrayCVIconOffline());
    notifyIcon->setToolTip(QStringLiteral("Loading Corvane"));
    trayText = QStringLiteral("Loading Corvane");
    connect(notifyIcon, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::DoubleClick) {
            // A double click begins with a single one, which has started the timer. Stopping it
            // keeps the single click's action from following the double click's.
            trayClickTimer.stop();
            if (!exiting.load() && started)
                activateWindow();
        } else if (reason == QSystemTrayIcon::Trigger) {
            if (!trayClickTimer.isActive())
                trayClickTimer.start();
        }
    });
}

void MainForm::setTrayMenu() {
    // The window is the menu's parent and destroys it, so this is meant to run once; start()
    // leaves it out in guest mode.
    trayContextMenu = new QMenu(this);
    trayContextMenu->addAction(QStringLiteral("&Open Corvane"), this, [this] { activateWindow(); });
    trayPauseItem =
        trayContextMenu->addAction(QStringLiteral("&Pause"), this, [this] { pauseOrResumeWork(); });
    trayContextMenu->addAction(QStringLiteral("E&xit"), this, [this] { Exit(false); });
    // Backups can also be paused or resumed from the window's button, so the item's text is chosen
    // each time the menu opens.
    connect(trayContextMenu, &QMenu::aboutToShow, this, [this] {
        trayPauseItem->setText(isPaused && isPaused() ? QStringLiteral("&Resume") : QStringLiteral("&Pause"));
    });
    notifyIcon->setContextMenu(trayContextMenu);
}

void MainForm::setSysTrayStatus(SystrayStatus status, const QString& text) {
    trayStatus = status;
    // A long file name is cut here: "Corvane" with its line break and "Can't backup locked file: "
    // take 34 characters, which leaves 29 of the 63 for the name. trayText holds the cut text, the
    // same as the tooltip.
    trayText = text.left(63);
    // Status and text are recorded even during an exit, but the icon itself is left alone.
    if (exiting.load())
        return;
    notifyIcon->setToolTip(trayText);
    switch (status) {
    case SystrayStatus::SS_ALL_FULLY_BACKED_UP:
    case SystrayStatus::SS_ALL_MINIMALLY_BACKED_UP:
        notifyIcon->setIcon(CVIcons::systrayCVIconBackedUp());
        break;
    case SystrayStatus::SS_NOT_ALL_BACKED_UP:
        notifyIcon->setIcon(CVIcons::systrayCVIconNotBackedUp());
        break;
    case SystrayStatus::SS_PAUSED:
        notifyIcon->setIcon(CVIcons::systrayCVIconPaused());
        break;
    }
}

} // namespace Velmora::Frontend
