// The main window's tabs and showing: a second start's request, the tab buttons' views, the
// home panel's links, hiding, showing and closing.

#include "frontend/window/MainForm.h"
#include "frontend/window/QtPlatformSetup.h"
#include "frontend/window/WindowsInterfaceHelper.h"

#include <QApplication>
#include <QCloseEvent>
#include <QMenu>
#include <QPushButton>
#include <QStackedWidget>

namespace Velmora::Frontend {

// ----- second starts, tabs, showing -----

void MainForm::handleSecondStart(const std::vector<std::string>& arguments) {
    // Until start() sets started, the second start is judged against a program that is still
    // starting, so its request may lead to a set-up dialog instead of the main window.
    const StartupOptions second = StartupOptions::parse(arguments);
    switch (decideSecondStart(started ? ProgramState::Running : ProgramState::Starting, second)) {
    case SecondStartAction::Exit:
        Exit(false);
        break;
    case SecondStartAction::Uninstall:
        __Uninstall();
        break;
    case SecondStartAction::ShowWindow:
        activateWindow();
        break;
    case SecondStartAction::EndAtOnce:
        endWith(0);
        break;
    case SecondStartAction::ShowActiveForm:
    case SecondStartAction::ShowSetupDialog:
        // During start-up the window in front may be a modal dialog, so that is the one brought
        // forward. With no modal dialog open the request has no effect.
        if (QWidget* active = QApplication::activeModalWidget()) {
            active->show();
            active->raise();
            active->activateWindow();
        }
        break;
    case SecondStartAction::Nothing:
        break;
    }
}

// The enum's value is the index into both tabButtons and viewWidgets, so the order of TabType and
// of the two arrays must agree, and a fifth tab needs the loop's bound raised too. The view is
// told last, once it is the stack's current widget.
void MainForm::activateTab(TabType chosen) {
    tab = chosen;
    for (int i = 0; i < 4; ++i)
        tabButtons[i]->setChecked(i == static_cast<int>(chosen));
    stack->setCurrentWidget(viewWidgets[static_cast<int>(chosen)]);
    if (views.tabSelected)
        views.tabSelected(chosen, viewWidgets[static_cast<int>(chosen)]);
}

void MainForm::showAddBuddyDialog() {
    if (views.addBuddyDialog)
        views.addBuddyDialog(this);
}

void MainForm::showIncreaseBackupSpaceOption() {
    if (views.optionsDialogAt)
        views.optionsDialogAt(this, OptionsPage::BACKUP_SPACE);
}

void MainForm::showChangeBandwidthThrottleOptions() {
    if (views.optionsDialogAt)
        views.optionsDialogAt(this, OptionsPage::BANDWIDTH_LIMITS);
}

QWidget* MainForm::view(TabType which) const {
    return viewWidgets[static_cast<int>(which)];
}

// A window hidden in the tray keeps its last tab, so the tab alone does not tell whether the user
// is looking at it.
bool MainForm::ShowingRestoreTab() const {
    return isVisible() && tab == TabType::RESTORE;
}

void MainForm::showDebugMenu() {
    debugMenu->menuAction()->setVisible(!debugMenu->menuAction()->isVisible());
}

void MainForm::hideMainForm() {
    showMinimized();
    hide();
    WindowsInterface::minimiseWarning();
}

// Brings the window back from any hidden state, whether it started hidden or hideMainForm put it
// away. It also resets the tab, so a user who hid the window on another tab returns to the home
// tab, or to the restore tab in guest mode.
void MainForm::activateWindow() {
    if (exiting.load() || isRunningWithoutDisplay())
        return;
    hidden = false;
    WindowsInterfaceHelper::instance().setHiddenMode(false);
    setWindowOpacity(1.0);
    // hideMainForm leaves the window minimised as well as hidden, so show() alone would bring it
    // back minimised.
    showNormal();
    show();
    activateTab(guestMode ? TabType::RESTORE : TabType::HOME);
    updateAll_SAFE();
    raise();
    // The base class is named because this method hides its namesake, and a plain call would
    // recurse without end.
    QMainWindow::activateWindow();
}

void MainForm::closeEvent(QCloseEvent* event) {
    // The window is never closed: it hides, or the program exits.
    event->ignore();
    if (exiting.load())
        return;
    // Guest mode shows no tray icon from which a hidden window could be opened again, so closing
    // exits.
    if (guestMode) {
        // Outside guest mode a close of the visible window hides it, while a close during system
        // shutdown, or of a window already hidden, exits.
        Exit(false);
    } else if (isVisible() && !systemShutdown.load()) {
        hideMainForm();
    } else {
        Exit(false);
    }
}

// Can be called from any thread: off the UI thread it posts itself there and returns at once, so
// the caller must not expect the views to be up to date yet.
void MainForm::updateAll_SAFE() {
    if (!isOnUiThread()) {
        QPointer<MainForm> self(this);
        QMetaObject::invokeMethod(qApp, [self] {
            if (self)
                self->updateAll_SAFE();
        });
        return;
    }
    if (views.refreshBuddyList && buddyView)
        views.refreshBuddyList(buddyView);
    updateBusyPanel_SAFE();
    updateStatusInfo_SAFE();
}

} // namespace Velmora::Frontend
