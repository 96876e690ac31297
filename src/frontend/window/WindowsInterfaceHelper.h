#pragma once
// The one object through which the core bridge and the windows show message boxes, tray balloons
// and small dialogs, and through which the file manager's requests reach the backups view. Every
// operation may be called from any thread: off the UI thread it runs there through a blocking
// queued call and returns the user's answer; the shell requests are queued and return at once. It
// also defines the program's named message boxes, carries out the dead-buddy deletion and the
// unblocking of a buddy.

#include "frontend/widgets/DisplayFormatting.h"
#include "frontend/widgets/MessageBoxEx.h"
#include "platform/FilePath.h"
#include "runtime/UniqueID.h"

#include <QApplication>
#include <QDBusConnection>
#include <QMap>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QSystemTrayIcon>
#include <QThread>
#include <QWidget>
#include <atomic>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace Velmora {
class BuddyBooleanCallBack;
}

namespace Velmora::Frontend {

class DesktopNotifications;

// The crash files: a file's full path and its description.
using CrashFiles = std::map<std::string, std::string>;

// What the file manager's requests are handed to: the backups view's operations. The views'
// owner fills these in; without them a request is logged and dropped.
struct ShellRequestTargets {
    std::function<void(const std::vector<FilePath>& paths, bool topMost)> backupSelectedItems;
    std::function<void(const QStringList& files, const QStringList& dirs, QWidget* owner, bool topMost)>
        deleteFilesAndDirs;
    std::function<void(const QStringList& files, const QStringList& dirs, QWidget* owner, bool topMost)>
        restoreFilesAndDirs;
};

// Dialogs other windows own; empty hooks fall back to plain boxes.
struct HelperDialogHooks {
    // The large-file dialog: file name, size in MB; true for Yes.
    std::function<bool(const QString& fileName, uint32_t sizeMB, QWidget* owner)> largeFileWarnDialog;
};

class WindowsInterfaceHelper {
public:
    struct DeleteBuddyInfo {
        QString id;
        BuddyBooleanCallBack* callback = nullptr;
        bool toDelete = false;
    };

    static void init(QWidget* mainForm, QSystemTrayIcon* notifyIcon, bool guestMode, bool hiddenMode);
    static WindowsInterfaceHelper& instance();
    // True once init ran.
    static bool exists();

    bool isGuestMode() const { return guestMode; }
    bool isHiddenMode() const { return hiddenMode.load(); }
    void setHiddenMode(bool hidden) { hiddenMode.store(hidden); }
    void setMainForm(QWidget* form) { mainForm = form; }
    void setTrayIcon(QSystemTrayIcon* icon) { trayIcon = icon; }
    QSystemTrayIcon* getTrayIcon() const { return trayIcon.data(); }
    QWidget* getMainForm() const { return mainForm.data(); }
    // Once the program is ending, questions from other threads get their safe answer without a box:
    // the UI thread may be waiting for those threads.
    void setClosing(bool closing) { isClosing.store(closing); }

    ShellRequestTargets shellTargets;
    HelperDialogHooks dialogHooks;
    // Shows and activates the main window (the balloon's click, a second start).
    std::function<void()> showMainForm;

    // The main window when it exists and is visible; else null (boxes then have no owner).
    QWidget* getWindowToShowFrom() const;

    // ----- boxes -----
    void genericMessageBox(const QString& message, bool topMost = false, bool rtf = false,
                           bool useForm = true);
    bool genericMessageBoxYesNo(const QString& message, bool topMost = false, bool rtf = false);
    bool genericMessageBoxBinary(const QString& message, const QString& yesButton, const QString& noButton,
                                 bool topMost = false);
    QString showNamedMessageBox(const QString& name, const std::optional<QString>& text = std::nullopt,
                                bool topMost = false);
    MessageBoxExManager::Shown showNamedMessageBoxWithCheck(const QString& name,
                                                            const std::optional<QString>& text, bool topMost);
    int showMultipleChoicesDialog(const QStringList& choices, const QString& message);
    void messageBoxWithDetailsTextBox(const QString& message, const QString& details, QWidget* form);
    // Nothing when no window can show the question: no display, or the program is closing.
    std::optional<bool> showLargeFileWarnDialog(const QString& fileName, uint32_t sizeMB);
    // The crash report form; true when "Restart Corvane" was left ticked. Hides the main window and
    // the tray icon first.
    bool errorMessage(const CrashFiles& crashFiles);
    // A balloon: a notice of the desktop's notification service, whose click runs onClicked or,
    // without one, shows the main window; the tray's own balloon where no service answers.
    void notifyBalloonTip(const QString& title, const QString& text, std::function<void()> onClicked = {});
    // The bus the notices go to (the session bus unless set) and the program's icon they carry (a
    // file, or a name of the icon theme).
    void setNotificationBus(const QDBusConnection& bus);
    void setNotificationIcon(const QString& icon) { notificationIcon = icon; }

    // ----- fixed questions and notices -----
    bool confirmDeleteBackupFilesQuestion(bool topMost = false);
    bool confirmBackupChangesWhichHaveDeletions();
    bool confirmBackingUpWholeSystem();
    bool confirmBackingUpWindowsDrive();
    bool questionUpdateCorvane();
    bool confirmRecoverTooLongPath();
    bool shouldRemoveSpecialFolder(const QString& systemPath);
    void addedBackups();
    bool questionAddBackups(bool showDialogTopmost);
    void warnAboutNotSavingPassword();

    // ----- buddies -----
    void deleteBuddy(const DeleteBuddyInfo& info);
    // Unblocks a buddy given by its identifier text; false (after a box) when it is not valid.
    static bool permitBuddy(const QString& id);

    // ----- the file manager's requests: 1 add, 2 remove, 3 roll back -----
    void shellHelper(const std::vector<FilePath>& paths, int activity);
    int shellRequestsInProgress() const { return shellDepth.load(); }

    // ----- formatting -----
    static QString bytesPerSecondString(int64_t bytesPerSecond, bool shortFormat) {
        return Frontend::bytesPerSecondString(bytesPerSecond, shortFormat);
    }
    static QString timeRemainingMsString(int64_t ms) { return Frontend::timeRemainingMsString(ms); }
    static QString fileSizeStringShort(uint64_t bytes) { return Frontend::fileSizeStringShort(bytes); }

    // Runs the call on the UI thread and returns its result; a blocking queued call from other
    // threads.
    template <class T> T onUiThread(const std::function<T()>& call, T whenClosing = T());
    void onUiThreadVoid(const std::function<void()>& call);

private:
    WindowsInterfaceHelper(QWidget* mainForm, QSystemTrayIcon* notifyIcon, bool guestMode, bool hiddenMode);
    void defineNamedBoxes();
    void shellHelperOnUiThread(const std::vector<FilePath>& paths, int activity);

    QPointer<QWidget> mainForm;
    QPointer<QSystemTrayIcon> trayIcon;
    bool guestMode;
    std::atomic<bool> hiddenMode;
    std::atomic<bool> isClosing{false};
    std::atomic<int> shellDepth{0};
    QMetaObject::Connection balloonClick;
    QPointer<DesktopNotifications> notifications;
    QString notificationIcon = QStringLiteral("corvane");
};

bool isOnUiThread();

template <class T> T WindowsInterfaceHelper::onUiThread(const std::function<T()>& call, T whenClosing) {
    if (isOnUiThread())
        return call();
    if (isClosing.load())
        return whenClosing;
    T result = whenClosing;
    QMetaObject::invokeMethod(
        qApp, [&] { result = call(); }, Qt::BlockingQueuedConnection);
    return result;
}

} // namespace Velmora::Frontend
