/*
 * Puts the front end's questions, warnings and notices on the UI thread and hands the answers back
 * to whichever thread asked. One lazily made helper holds the main window, the tray icon and the
 * mode flags. Most questions end in a box that the message box manager looks up by name, so those
 * names must be defined before they are shown, which the constructor sees to. Crash reports,
 * desktop notices and file manager requests take their own routes: the first must cope with a UI
 * thread that is stuck, and the last are queued and turned away while other work is going on.
 */
#include "frontend/window/WindowsInterfaceHelper.h"

#include "archive/UIMessages.h"
#include "frontend/dialogs/SmallDialogs.h"
#include "frontend/widgets/Conversions.h"
#include "frontend/window/BusyPanel.h"
#include "frontend/window/DesktopNotifications.h"
#include "frontend/window/ErrorReport.h"
#include "frontend/window/ExceptionHandler.h"
#include "frontend/window/QtPlatformSetup.h"
#include "frontend/window/ShellNotices.h"
#include "frontend/window/WindowsInterface.h"
#include "platform/Exceptions.h"
#include "platform/Logging.h"
#include "root/VelmoraClass.h"
#include "supernode/User.h"

#include <QElapsedTimer>
#include <QSystemTrayIcon>
#include <QUuid>
#include <chrono>
#include <future>
#include <thread>

namespace Velmora::Frontend {

// Without an application object this is false on whatever thread it is called, because qApp is
// then null and there is no UI thread to compare with.
bool isOnUiThread() {
    return qApp && QThread::currentThread() == qApp->thread();
}

namespace {

// Returns a reference to the pointer itself, so that init can assign through it. The pointer is
// null until the first init, and exists() relies on that.
WindowsInterfaceHelper*& theInstance() {
    static WindowsInterfaceHelper* helper = nullptr;
    return helper;
}

// The text may be left empty for a box whose wording is known only when it is shown; the caller
// then passes it to the show call.
MessageBoxDefinition box(const char* name, const QString& text, std::vector<MessageBoxButton> buttons,
                         MessageBoxIcon icon, const QString& rememberText = QString(),
                         QStringList rememberedAnswers = {}) {
    MessageBoxDefinition definition;
    definition.name = QString::fromLatin1(name);
    definition.text = text;
    definition.buttons = std::move(buttons);
    definition.icon = icon;
    definition.rememberText = rememberText;
    definition.rememberedAnswers = std::move(rememberedAnswers);
    return definition;
}

// In each pair the first string is the caption the user sees and the second is the answer the code
// compares with. Changing a caption is harmless, but changing an answer breaks the comparisons
// with "Yes".
const MessageBoxButton YES{QStringLiteral("Yes"), QStringLiteral("Yes")};
const MessageBoxButton NO{QStringLiteral("No"), QStringLiteral("No")};
const MessageBoxButton OK{QStringLiteral("OK"), QStringLiteral("OK")};

} // namespace

// A second call retargets the existing helper instead of making a new one. References handed out
// by instance() therefore stay valid, the named boxes are not defined again, and the hooks, shell
// targets and notification object are kept.
void WindowsInterfaceHelper::init(QWidget* mainForm, QSystemTrayIcon* notifyIcon, bool guestMode,
                                  bool hiddenMode) {
    if (theInstance()) {
        theInstance()->mainForm = mainForm;
        theInstance()->trayIcon = notifyIcon;
        theInstance()->guestMode = guestMode;
        theInstance()->hiddenMode.store(hiddenMode);
        // The helper outlives a main window, so a closing state left by an earlier window has to
        // be cleared here, or the new window would start out marked as closing.
        theInstance()->isClosing.store(false);
        return;
    }
    theInstance() = new WindowsInterfaceHelper(mainForm, notifyIcon, guestMode, hiddenMode);
}

// May be called before a main window exists: the helper is then made with no window, no tray icon
// and both modes off, and a later init fills them in. Use exists() to ask without creating one.
WindowsInterfaceHelper& WindowsInterfaceHelper::instance() {
    if (!theInstance())
        init(nullptr, nullptr, false, false);
    return *theInstance();
}

bool WindowsInterfaceHelper::exists() {
    return theInstance() != nullptr;
}

WindowsInterfaceHelper::WindowsInterfaceHelper(QWidget* form, QSystemTrayIcon* notifyIcon, bool guest,
                                               bool hidden)
    : mainForm(form), trayIcon(notifyIcon), guestMode(guest), hiddenMode(hidden) {
    defineNamedBoxes();
}

// The names are keys that the show calls repeat as plain strings, so a renamed box must be renamed
// at its callers too. Boxes defined with an empty text need one from the caller each time.
void WindowsInterfaceHelper::defineNamedBoxes() {
    MessageBoxExManager& manager = MessageBoxExManager::instance();
    // Yes is the only answer listed for remembering. A remembered No would turn down each later
    // attempt to quit without asking.
    manager.define(
        box("NotifyAboutQuittingSN",
            QStringLiteral(
                "Quitting Corvane will mean your files are no longer protected.\nDo you still wish to quit?"),
            {YES, NO}, MessageBoxIcon::Question, QStringLiteral("Don't ask me this again"),
            {QStringLiteral("Yes")}));
    manager.define(box("notEnoughBuddiesForBackupCopiesWarning", QString(), {OK}, MessageBoxIcon::Information,
                       QStringLiteral("Don't tell me this again")));
    manager.define(box("askAboutBuddyPermissionsHandler", QString(), {YES, NO}, MessageBoxIcon::Question));
    manager.define(box(
        "newBackupsAdded",
        QStringLiteral(
            "New backups added successfully. Corvane will back these files up automatically from now on."),
        {OK}, MessageBoxIcon::Information, QStringLiteral("Don't tell me this again")));
    // The captions differ from the answers here: a click on Backup comes back as "Yes" and one on
    // Cancel as "No", which is what questionAddBackups tests for.
    manager.define(box(
        "addBackupsQuestion", QStringLiteral("Are you sure you want to backup these item(s)?"),
        {{QStringLiteral("Backup"), QStringLiteral("Yes")}, {QStringLiteral("Cancel"), QStringLiteral("No")}},
        MessageBoxIcon::Question, QStringLiteral("Don't ask me this again")));
    manager.define(box("genericMessageBox", QString(), {OK}, MessageBoxIcon::Information));
    manager.define(box("genericMessageBoxYesNo", QString(), {YES, NO}, MessageBoxIcon::Question));
    MessageBoxDefinition refuse =
        box("UserRefuseSetupNewAccount", QStringLiteral("Corvane will not be set up at this time."), {OK},
            MessageBoxIcon::Information, QStringLiteral("Don't prompt me to setup Corvane in future."));
    // OK is the only answer this box has, so remembering it would tell nothing. What matters is
    // the tick, which a caller gets through showNamedMessageBoxWithCheck rather than
    // showNamedMessageBox.
    refuse.useRememberedAnswer = false;
    manager.define(refuse);
}

// Gives the parent for dialogs: null when the main window is gone or hidden, so that a dialog is
// not tied to a window the user can't see. It touches a widget, so call it on the UI thread, as
// the callers here do from inside their lambdas.
QWidget* WindowsInterfaceHelper::getWindowToShowFrom() const {
    QWidget* form = mainForm.data();
    return form && form->isVisible() ? form : nullptr;
}

// onUiThread hands back a value, so a call without a result is wrapped to return a dummy true,
// which is dropped. Capturing by reference relies on onUiThread waiting until the call has
// finished.
void WindowsInterfaceHelper::onUiThreadVoid(const std::function<void()>& call) {
    onUiThread<bool>([&] {
        call();
        return true;
    });
}

MessageBoxExManager::Shown
WindowsInterfaceHelper::showNamedMessageBoxWithCheck(const QString& name, const std::optional<QString>& text,
                                                     bool topMost) {
    // The safe answer while closing is the box's last button (No, Cancel).
    return onUiThread<MessageBoxExManager::Shown>(
        [&] {
            return MessageBoxExManager::instance().show(name, text, topMost, false, getWindowToShowFrom());
        },
        MessageBoxExManager::Shown{QStringLiteral("No"), false});
}

// Passing no text shows the one the box was defined with. The state of the tick is dropped;
// callers that need it use the variant with the check.
QString WindowsInterfaceHelper::showNamedMessageBox(const QString& name, const std::optional<QString>& text,
                                                    bool topMost) {
    return showNamedMessageBoxWithCheck(name, text, topMost).answer;
}

// With useForm false the box gets no parent, even when the main window is visible.
void WindowsInterfaceHelper::genericMessageBox(const QString& message, bool topMost, bool rtf, bool useForm) {
    onUiThreadVoid([&] {
        MessageBoxExManager::instance().show(QStringLiteral("genericMessageBox"), message, topMost, rtf,
                                             useForm ? getWindowToShowFrom() : nullptr);
    });
}

bool WindowsInterfaceHelper::genericMessageBoxYesNo(const QString& message, bool topMost, bool rtf) {
    return onUiThread<bool>([&] {
        return MessageBoxExManager::instance()
                   .show(QStringLiteral("genericMessageBoxYesNo"), message, topMost, rtf,
                         getWindowToShowFrom())
                   .answer == QLatin1String("Yes");
    });
}

// The two captions are free, but the answers behind them are fixed: the first button gives "Yes"
// and so true, and anything else gives false. With "Remove Backups" and "Cancel", a click on
// "Remove Backups" returns true. No remember text is set, so the question offers no tick.
bool WindowsInterfaceHelper::genericMessageBoxBinary(const QString& message, const QString& yesButton,
                                                     const QString& noButton, bool topMost) {
    return onUiThread<bool>([&] {
        // A box of its own for this one question, removed after use.
        const QString name =
            QStringLiteral("binaryMessageBox") + QUuid::createUuid().toString(QUuid::WithoutBraces);
        // The random name keeps two such questions apart if one opens while another is still
        // showing: neither replaces the other's text, and removing one leaves the other defined.
        MessageBoxDefinition definition;
        definition.name = name;
        definition.text = message;
        definition.icon = MessageBoxIcon::Question;
        definition.buttons = {{yesButton, QStringLiteral("Yes")}, {noButton, QStringLiteral("No")}};
        MessageBoxExManager& manager = MessageBoxExManager::instance();
        manager.define(definition);
        const bool yes = manager.show(name, std::nullopt, topMost, false, getWindowToShowFrom()).answer ==
                         QLatin1String("Yes");
        // The name is never used again, so without this each question asked would leave a
        // definition behind in the manager. The answer has already been copied into yes.
        manager.remove(name);
        return yes;
    });
}

// A result of -1 means that the dialog was not shown, so check for it before using the result to
// pick from choices.
int WindowsInterfaceHelper::showMultipleChoicesDialog(const QStringList& choices, const QString& message) {
    return onUiThread<int>(
        [&] {
            MultipleChoiceDialog dialog(choices, message, QStringLiteral("Corvane"), getWindowToShowFrom());
            dialog.exec();
            return dialog.result;
        },
        -1);
}

// The caller picks the parent here, unlike in the other dialogs, which take the main window. The
// dialog lives on the stack, so form must not be destroyed while it is open.
void WindowsInterfaceHelper::messageBoxWithDetailsTextBox(const QString& message, const QString& details,
                                                          QWidget* form) {
    onUiThreadVoid([&] {
        DialogWithTextBox dialog(message, details, form);
        dialog.exec();
    });
}

// There are three outcomes: true backs the file up, false leaves it out, and an empty result means
// nobody was asked, so the caller must not treat it as a No.
std::optional<bool> WindowsInterfaceHelper::showLargeFileWarnDialog(const QString& fileName,
                                                                    uint32_t sizeMB) {
    // The box's safe answer without a display is "No", which would leave the file out for good:
    // without a display, or while closing, nothing is answered.
    return onUiThread<std::optional<bool>>(
        [&]() -> std::optional<bool> {
            if (isRunningWithoutDisplay())
                return std::nullopt;
            // A hook, when set, replaces the plain question entirely and may itself return an
            // empty result.
            if (dialogHooks.largeFileWarnDialog)
                return dialogHooks.largeFileWarnDialog(fileName, sizeMB, getWindowToShowFrom());
            return genericMessageBoxBinary(QStringLiteral("The file \"") + fileName +
                                               QStringLiteral("\" is ") + QString::number(sizeMB) +
                                               QStringLiteral(" MB. Do you want to back it up?"),
                                           QStringLiteral("Yes"), QStringLiteral("No"));
        },
        std::nullopt);
}

// Returns whether the user chose to restart. It blocks until the form is closed, and from another
// thread it can throw instead if the UI thread never picks the form up. The lambda copies
// crashFiles because it may still run after the caller has given up and left.
bool WindowsInterfaceHelper::errorMessage(const CrashFiles& crashFiles) {
    auto showForm = [this, crashFiles]() -> bool {
        // The program is already failing at this point, so trouble in hiding the window or the
        // icon is swallowed: it must not keep the report from being shown.
        try {
            if (mainForm)
                mainForm->hide();
            if (trayIcon)
                trayIcon->hide();
        } catch (...) {
        }
        ErrorReport form(crashFiles);
        form.show();
        form.activateWindow();
        form.raise();
        // Runs its own small event loop until the form is no longer visible, however it was
        // closed. The short sleep keeps the loop from using a whole processor while the user
        // reads.
        while (form.isVisible()) {
            QApplication::processEvents(QEventLoop::AllEvents, 10);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return form.restartChosen();
    };
    if (isOnUiThread())
        return showForm();
    // Another thread: the UI thread shows the form. A UI thread that does not take it within 60 s
    // (it may be the one that is stuck) leaves the caller to go on without it.
    auto promise = std::make_shared<std::promise<bool>>();
    std::future<bool> answer = promise->get_future();
    auto taken = std::make_shared<std::atomic<bool>>(false);
    QMetaObject::invokeMethod(
        qApp,
        [promise, taken, showForm] {
            // Set before the form opens, so the 60 seconds cover only the wait for the UI thread
            // and not the time the user spends on the form.
            taken->store(true);
            promise->set_value(showForm());
        },
        Qt::QueuedConnection);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!taken->load() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Once the form has been taken, the wait has no limit. If the UI thread picks it up after 59 s
    // and the user needs five minutes, the caller waits those five minutes for the answer.
    if (taken->load())
        return answer.get();
    THROW_EXCEPTION(Exception("The crash report form was not shown within 60 seconds"));
}

// The old object is deleted first, so two of them never serve notices side by side. Called before
// the first notice, this also keeps notifyBalloonTip from making one on the session bus.
void WindowsInterfaceHelper::setNotificationBus(const QDBusConnection& bus) {
    onUiThreadVoid([&] {
        delete notifications.data();
        notifications = new DesktopNotifications(bus, qApp);
    });
}

// Without a tray icon nothing is shown at all, not even through the desktop's notification
// service. The notification object is made on first use and then kept.
void WindowsInterfaceHelper::notifyBalloonTip(const QString& title, const QString& text,
                                              std::function<void()> onClicked) {
    onUiThreadVoid([&] {
        // The fallback may run later, when the tray icon is already gone. The guarded pointer
        // turns null in that case and the fallback does nothing.
        QPointer<QSystemTrayIcon> icon = trayIcon.data();
        if (!icon)
            return;
        if (!notifications)
            notifications = new DesktopNotifications(QDBusConnection::sessionBus(), qApp);
        DesktopNotifications::Notice notice;
        notice.title = title;
        notice.text = text;
        notice.icon = notificationIcon;
        // A desktop notice that is clicked brings its program forward: the notices that name no
        // action of their own show the main window, where the tray's balloon asked for a click on
        // an icon the desktop may not have.
        notice.onClicked = onClicked ? onClicked : [this] {
            if (showMainForm)
                showMainForm();
        };
        // The tray's click signal does not say which balloon was clicked, so the previous
        // connection is cut first. If notice A had an action and notice B has none, a click on B's
        // balloon then does nothing instead of running A's action. The original onClicked is
        // captured, so the default of showing the main window does not apply to balloons. The
        // balloon is asked to stay for 20000 ms.
        notice.fallback = [this, icon, title, text, onClicked] {
            if (!icon)
                return;
            QObject::disconnect(balloonClick);
            if (onClicked)
                balloonClick = QObject::connect(icon, &QSystemTrayIcon::messageClicked, icon, onClicked);
            icon->showMessage(title, text, QSystemTrayIcon::Information, 20000);
        };
        notifications->notify(std::move(notice));
    });
}

bool WindowsInterfaceHelper::confirmDeleteBackupFilesQuestion(bool topMost) {
    return genericMessageBoxBinary(QStringLiteral("Are you sure you want to remove these backups?"),
                                   QStringLiteral("Remove Backups"), QStringLiteral("Cancel"), topMost);
}

bool WindowsInterfaceHelper::confirmBackupChangesWhichHaveDeletions() {
    return genericMessageBoxBinary(QStringLiteral("You have chosen to remove some backups. Continue?"),
                                   QStringLiteral("Remove Backups"), QStringLiteral("Cancel"));
}

// True means go ahead with the backup. Mind the opposite sense in shouldRemoveSpecialFolder, where
// "Backup anyway" is the second button and gives false.
bool WindowsInterfaceHelper::confirmBackingUpWholeSystem() {
    return genericMessageBoxBinary(
        QStringLiteral(
            "It is not recommended that you backup the entire computer because system programs and "
            "settings may not work correctly even when restored. Are you sure you want to do this?"),
        QStringLiteral("Backup anyway"), QStringLiteral("Cancel"));
}

bool WindowsInterfaceHelper::confirmBackingUpWindowsDrive() {
    return genericMessageBoxBinary(
        QStringLiteral(
            "It is not recommended that you backup this entire drive because system programs and "
            "settings may not work correctly even when restored. Are you sure you want to do this?"),
        QStringLiteral("Backup anyway"), QStringLiteral("Cancel"));
}

bool WindowsInterfaceHelper::questionUpdateCorvane() {
    return genericMessageBoxBinary(
        QStringLiteral("An update is available for Corvane. Would you like to update now?"),
        QStringLiteral("Update Corvane"), QStringLiteral("Cancel"));
}

// Cancel sits in the first place, so the binary box reports it as true and the negation makes it
// false; Recover Anyway comes back as false and becomes true.
bool WindowsInterfaceHelper::confirmRecoverTooLongPath() {
    // The safe choice is the first button: the answer is true for the second.
    return !genericMessageBoxBinary(QStringLiteral("WARNING: Some of the files will have paths which are too "
                                                   "long for the system to deal with. Recovery of these "
                                                   "long filenames will probably fail. It is strongly "
                                                   "recommended that you cancel and restore the files to a "
                                                   "shorter directory (e.g. \"/home/me/files\")."),
                                    QStringLiteral("Cancel"), QStringLiteral("Recover Anyway"));
}

bool WindowsInterfaceHelper::shouldRemoveSpecialFolder(const QString& systemPath) {
    return genericMessageBoxBinary(
        QStringLiteral("You have selected the following system folder for backup: \n\n\"") + systemPath +
            QStringLiteral("\"\n\nIt is not recommended that you backup this folder, as system programs and "
                           "settings may not work correctly even when restored. Would you like to remove "
                           "this folder from backups?"),
        QStringLiteral("Remove System Folder"), QStringLiteral("Backup anyway"));
}

void WindowsInterfaceHelper::addedBackups() {
    showNamedMessageBox(QStringLiteral("newBackupsAdded"));
}

bool WindowsInterfaceHelper::questionAddBackups(bool showDialogTopmost) {
    return showNamedMessageBox(QStringLiteral("addBackupsQuestion"), std::nullopt, showDialogTopmost) ==
           QLatin1String("Yes");
}

void WindowsInterfaceHelper::warnAboutNotSavingPassword() {
    genericMessageBox(QStringLiteral(
        "You have chosen not to save your password on the Corvane server. If you forget your password "
        "you will not be able to recover your files and the server will not be able to send you a "
        "password reminder."));
}

// A refusal is answered at once, with no status callback, since there is nothing lengthy to show.
// A deletion runs as the work of the busy dialog and reports its progress through the status
// callback. The work keeps its own copy of info, but the callback it points to must stay valid
// until the work has ended.
void WindowsInterfaceHelper::deleteBuddy(const DeleteBuddyInfo& info) {
    onUiThreadVoid([&] {
        if (!info.callback)
            return;
        if (!info.toDelete) {
            info.callback->answer(UniqueID(info.id.toStdString()), false, nullptr);
            return;
        }
        BusyPanel::Work work = [info]() -> QVariant {
            // An interruption ends the work quietly and is not treated as an error. The other
            // exceptions caught here are reported through fatalError, so they do not escape into
            // the busy dialog.
            try {
                info.callback->answer(UniqueID(info.id.toStdString()), true, &busyDialogStatusCallBack());
            } catch (ThreadInterruptedException&) {
            } catch (ExceptionWithLine& e) {
                ExceptionHandler::fatalError("Caught error in WindowsInterfaceHelper::deleteBuddyAsyncWork",
                                             e);
            } catch (std::exception& e) {
                ExceptionHandler::fatalError("Caught error in WindowsInterfaceHelper::deleteBuddyAsyncWork",
                                             e);
            }
            return QVariant();
        };
        BusyDialog::ShowBusyDialog(work, getWindowToShowFrom(), QStringLiteral("Deleting Buddy"));
    });
}

// Both steps signal failure with the same exception type, so each has its own try block: the first
// failure means the text is no valid identifier, the second that the buddy could not be found.
// Other exceptions pass through to the caller.
bool WindowsInterfaceHelper::permitBuddy(const QString& id) {
    UniqueID buddy;
    try {
        bool isBuddy = true;
        buddy = UniqueID(id.toStdString(), &isBuddy);
    } catch (InvalidArgException&) {
        WindowsInterface::invalidUserNameWarning();
        return false;
    }
    try {
        if (globalUser)
            globalUser->allowBuddy(buddy);
    } catch (InvalidArgException&) {
        WindowsInterface::superNodeCantFindBuddyWarning();
        return false;
    }
    return true;
}

// The request is queued even when the caller is already on the UI thread. The paths are copied
// because the caller's vector may be gone by the time the queued call runs.
void WindowsInterfaceHelper::shellHelper(const std::vector<FilePath>& paths, int activity) {
    // Queued, never waited for: the file manager's request has already been answered.
    std::vector<FilePath> copy = paths;
    QMetaObject::invokeMethod(
        qApp, [this, copy, activity] { shellHelperOnUiThread(copy, activity); }, Qt::QueuedConnection);
}

// Dialogs opened below run event loops, which can deliver a further queued request while the first
// is unfinished. The first takes shellDepth from 0 to 1 and proceeds; one arriving meanwhile takes
// it to 2, gets the busy message and drops it back to 1.
void WindowsInterfaceHelper::shellHelperOnUiThread(const std::vector<FilePath>& paths, int activity) {
    const int depth = shellDepth.fetch_add(1) + 1;
    // Undoes the increment on each way out, exceptions included. A count left too high would make
    // later requests look like nested ones and turn them all away.
    struct Leave {
        std::atomic<int>& depth;
        ~Leave() { depth.fetch_sub(1); }
    } leave{shellDepth};
    // Tested before the modal window check, so that running work gets the "in progress" wording
    // even if its dialog is also the active modal widget.
    if (BusyDialog::isBusyDialogRunning() || depth > 1) {
        genericMessageBox(QStringLiteral("Work already in progress. Please try again later."), true);
        return;
    }
    // Starting a backup or restore here would open further dialogs over the one the user has yet
    // to finish.
    if (QApplication::activeModalWidget()) {
        genericMessageBox(QStringLiteral("A Corvane window is already open. Please close it and try again."),
                          true);
        return;
    }
    QStringList files, dirs;
    // Activity 1 backs up, 2 removes backups and 3 restores. The first hands the paths on as they
    // came; the other two split them into files and folders. A target may be unset, in which case
    // the request is logged and dropped. Only 1 and 2 call UpdateShell, and they do so even when
    // no target took the request.
    switch (activity) {
    case 1:
        if (shellTargets.backupSelectedItems)
            shellTargets.backupSelectedItems(paths, true);
        else
            LOG_WARNING("A request to back up files found no backups view");
        UpdateShell();
        break;
    case 2:
        toLists(paths, files, dirs);
        if (shellTargets.deleteFilesAndDirs)
            shellTargets.deleteFilesAndDirs(files, dirs, getWindowToShowFrom(), true);
        else
            LOG_WARNING("A request to remove backups found no backups view");
        UpdateShell();
        break;
    case 3:
        toLists(paths, files, dirs);
        if (shellTargets.restoreFilesAndDirs)
            shellTargets.restoreFilesAndDirs(files, dirs, getWindowToShowFrom(), true);
        else
            LOG_WARNING("A request to restore files found no restore view");
        break;
    // An unknown activity is ignored without a message or a log entry, so a new kind of request
    // needs its own case here.
    default:
        break;
    }
}

} // namespace Velmora::Frontend
