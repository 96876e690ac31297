/*
 * Carries out what the account dialogs ask of the rest of the program, from message boxes and text
 * questions to the network settings and the removal of backups by extension. Most requests are
 * passed on to the window helper, the dialogs or the main window, with arguments converted on the
 * way. Network settings work on the core's global objects and behave differently before the backup
 * manager exists. One shared instance serves all callers and holds no request between calls.
 */
#include "frontend/window/ProgramAccountServices.h"

#include "backup/BackupManager.h"
#include "frontend/dialogs/OptionsDialog.h"
#include "frontend/dialogs/SmallDialogs.h"
#include "frontend/views/BackupsView.h"
#include "frontend/widgets/DotNetUtils.h"
#include "frontend/window/ExceptionHandler.h"
#include "frontend/window/MainForm.h"
#include "frontend/window/ProgramDialogServices.h"
#include "frontend/window/ShellNotices.h"
#include "frontend/window/Updater.h"
#include "frontend/window/WindowsInterface.h"
#include "frontend/window/WindowsInterfaceHelper.h"
#include "platform/Logging.h"
#include "platform/Settings.h"
#include "root/VelmoraClass.h"
#include "watch/FileWatcher.h"

namespace Velmora::Frontend {

namespace {

// A dialog asked for without an owner is shown from the window that the helper names, so a null
// owner is allowed wherever this is used.
QWidget* ownerOr(QWidget* owner) {
    return owner ? owner : WindowsInterfaceHelper::instance().getWindowToShowFrom();
}

} // namespace

void ProgramAccountServices::genericMessageBox(QWidget* owner, const QString& message) {
    WindowsInterfaceHelper& helper = WindowsInterfaceHelper::instance();
    // The box belongs to the dialog that asks, so that it stays in front of it.
    helper.onUiThreadVoid([&] {
        MessageBoxExManager::instance().show(QStringLiteral("genericMessageBox"), message, false, false,
                                             ownerOr(owner));
    });
}

// The owner is not used: the helper is given just the question and the two button texts.
bool ProgramAccountServices::genericMessageBoxBinary(QWidget*, const QString& message,
                                                     const QString& yesButton, const QString& noButton) {
    return WindowsInterfaceHelper::instance().genericMessageBoxBinary(message, yesButton, noButton);
}

void ProgramAccountServices::runBusy(QWidget* owner, const QString& caption,
                                     const std::function<void(ActivityAndProgressCallback*)>& work) {
    // The same busy dialog as the backup road's dialogs, without a cancel button.
    programDialogServices().busy->run(owner, caption, false, work);
}

void ProgramAccountServices::openHelpPage(HelpPage page) {
    QString address;
    // There is no default branch, so a new help page needs its own case here, or the address stays
    // empty.
    switch (page) {
    case HelpPage::PasswordSecurity:
        address = HelpURLs::PasswordSecurity();
        break;
    case HelpPage::ConnectionHelp:
        address = HelpURLs::ConnectionHelp();
        break;
    case HelpPage::FullSync:
        address = HelpURLs::FullSync();
        break;
    case HelpPage::BackupSpace:
        address = HelpURLs::BackupSpace();
        break;
    case HelpPage::LocalCopy:
        address = HelpURLs::LocalCopy();
        break;
    }
    DotNetUtils::OpenHelpWebPage(address);
}

// Opens the options dialog at the proxy or the ports page. The user record, the file watcher and
// the misc settings are dereferenced for the dialog, so all are required, and without them the
// call logs a warning and returns. The backup manager may be missing, which is the case during
// set-up.
void ProgramAccountServices::openNetworkSettings(QWidget* owner, OptionsPages pages) {
    if (!globalUser || !fileWatcher || !velmoraClass || !velmoraClass->getMiscSettings()) {
        LOG_WARNING("The network settings cannot be opened without a user record");
        return;
    }
    // The set-up wizard asks before the backup manager exists: the settings go into the new record,
    // which the set-up saves, and the router's port mapping is made when the program starts.
    const bool started = backupManager != nullptr;
    OptionsDialog::Core core =
        started ? OptionsDialog::Core::of(*globalUser, *fileWatcher, *velmoraClass->getMiscSettings(),
                                          *backupManager)
                : OptionsDialog::Core{*globalUser,
                                      *fileWatcher,
                                      *velmoraClass->getMiscSettings(),
                                      [] {},
                                      [] {},
                                      [](bool& deviceFound, std::string& message) {
                                          // A failure with an explanation is returned, so the
                                          // dialog has a message to show when the user asks for
                                          // the port mapping during set-up.
                                          deviceFound = false;
                                          message = "The router is asked once the program has started.";
                                          return false;
                                      },
                                      [] {}};
    OptionsDialog dialog(
        *this, std::move(core),
        pages == OptionsPages::PROXY ? OptionsDialog::Show::PROXY : OptionsDialog::Show::PORTS, false, owner);
    // The tests run from left to right, so the dialog is shown in both cases, and saving follows
    // if it was accepted in a started program. As started was read before the dialog opened, the
    // choice of core and the decision to save agree.
    if (dialog.exec() == QDialog::Accepted && started && !velmoraClass->saveUser(USER_FILEPATH))
        LOG_WARNING("The changed network settings could not be saved");
}

QString ProgramAccountServices::siteName() {
    return WindowsInterface::siteName();
}

bool ProgramAccountServices::isGuestMode() {
    // The helper's existence is tested first, so a question asked before there is one is answered
    // with false.
    return WindowsInterfaceHelper::exists() && WindowsInterfaceHelper::instance().isGuestMode();
}

// No value means that the user cancelled, while an accepted empty field comes back as an empty
// string, so callers must keep the two apart.
std::optional<QString> ProgramAccountServices::askForText(QWidget* owner, const QString& title,
                                                          const QString& prompt) {
    TextInputDialog dialog(title, prompt, ownerOr(owner));
    if (dialog.exec() != QDialog::Accepted)
        return std::nullopt;
    return dialog.text();
}

std::optional<QString> ProgramAccountServices::chooseFolder(QWidget* owner, const QString& description,
                                                            bool showNewFolderButton) {
    return DotNetUtils::ChooseFolder(description, ownerOr(owner), showNewFolderButton);
}

bool ProgramAccountServices::ignoreExtension(const QString& extensionWithDot) {
    MainForm* form = MainForm::Instance();
    // The cast gives null when the backup status tab holds another kind of widget. That case, like
    // a missing main window, is logged and answered with false, and no backups are touched.
    auto* backups = form ? qobject_cast<BackupsView*>(form->view(TabType::BACKUP_STATUS)) : nullptr;
    if (!backups) {
        LOG_WARNING("No backups view to remove the backups of " + extensionWithDot.toStdString() + " from");
        return false;
    }
    return backups->ignoreExtension(extensionWithDot);
}

QString ProgramAccountServices::fileSizeStringShort(uint64_t bytes) {
    return WindowsInterfaceHelper::fileSizeStringShort(bytes);
}

void ProgramAccountServices::refreshAllShellItems() {
    UpdateShell();
}

void ProgramAccountServices::fatalError(const QString& where, const std::exception& error) {
    ExceptionHandler::fatalError(where.toStdString(), error);
}

ProgramAccountServices& programAccountServices() {
    // The instance is made at the first call, and the language guards that against two threads
    // calling at once.
    static ProgramAccountServices services;
    return services;
}

} // namespace Velmora::Frontend
