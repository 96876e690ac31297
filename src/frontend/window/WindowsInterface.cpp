/*
 * Turns the core's questions and notices into message boxes, tray balloons and dialogs, and hands
 * the answers back as return values or through callbacks. Nearly everything goes through the one
 * WindowsInterfaceHelper, which also runs work on the UI thread; larger dialogs and the ending of
 * the process come in as hooks, which may be unset. The core's global objects may be null as well
 * and are tested before use. Where no display exists, the start-up handlers write to the console
 * and choose an outcome that needs no answer. The interface in use is kept in one static pointer
 * that setWindowsInterface fills and the destructor clears.
 */
#include "frontend/window/WindowsInterface.h"

#include "backup/BackupManager.h"
#include "backup/MiscSettings.h"
#include "frontend/views/CVIcons.h"
#include "frontend/window/ExceptionHandler.h"
#include "frontend/window/QtPlatformSetup.h"
#include "frontend/window/WindowsInterfaceHelper.h"
#include "locations/BackupLocation.h"
#include "platform/FileOperations.h"
#include "platform/Logging.h"
#include "platform/PortHolders.h"
#include "platform/Settings.h"
#include "root/VelmoraClass.h"
#include "supernode/SuperNode.h"
#include "supernode/User.h"
#include "supernode/WSUtils.h"

#include <QDateTime>
#include <QLocale>
#include <QSystemTrayIcon>
#include <fcntl.h>
#include <iostream>
#include <optional>
#include <unistd.h>

namespace Velmora::Frontend {

namespace {

// Returns a reference, so that reading, setting and clearing work on the same slot. The slot does
// not own the object it points to.
WindowsInterface*& theInterface() {
    static WindowsInterface* ui = nullptr;
    return ui;
}

WindowsInterfaceHelper& helper() {
    return WindowsInterfaceHelper::instance();
}

QString utf8(const std::string& text) {
    // The length is passed along, so a zero byte inside the text doesn't cut it short. Bytes that
    // are not valid UTF-8 come out as replacement characters.
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// What a user who started the program from a terminal reads, with or without a display.
void consoleNotice(const std::string& text) {
    LOG_WARNING(text);
    std::cerr << "corvane: " << text << std::endl;
}

void showMainFormFromBalloon() {
    // Tested when the balloon is clicked, since the hook may be unset at that time.
    if (helper().showMainForm)
        helper().showMainForm();
}

} // namespace

WindowsInterface* windowsInterface() {
    return theInterface();
}

void setWindowsInterface(WindowsInterface* ui) {
    theInterface() = ui;
}

WindowsInterface::WindowsInterface() {
    // Made on the UI thread after the helper.
    WindowsInterfaceHelper::instance();
}

WindowsInterface::~WindowsInterface() {
    // Clears the slot only when it still points here. If another interface was set in the
    // meantime, destroying this one leaves the new one in place.
    if (theInterface() == this)
        theInterface() = nullptr;
}

// The log is closed first, because the process is expected to be gone after the next call. A hook
// may return, though, so callers with a result must still return a sensible value afterwards, as
// bindingError does with false.
void WindowsInterface::endWith(int code) {
    closeLogFile();
    if (hooks.endProcess)
        hooks.endProcess(code);
    else
        endProcessWithCode(code);
}

QString WindowsInterface::siteName() {
    return utf8(WEB_SITE_NAME);
}

// The marker's mere existence is the flag; its content doesn't matter. setupUserForFirstTime
// creates it when the user ticks the box on refusing set-up, obeys it in hidden mode, and deletes
// it after a completed set-up.
FilePath WindowsInterface::ignoreSetupRequestsMarker() {
    return ROOT_DIR / L"IgnoreSetupRequests";
}

bool WindowsInterface::oneOffFlagHelper(const std::wstring& key) {
    return oneOffFlagHelper(velmoraClass ? velmoraClass->getMiscSettings() : nullptr, key);
}

// Answers true once per key. The first call finds no value, stores "1" and returns true; the
// second reads "1" and returns false, as it would for any other value that isn't empty. Without
// settings it returns false and stores nothing, so the notice is not used up and can still appear
// later.
bool WindowsInterface::oneOffFlagHelper(MiscSettings* settings, const std::wstring& key) {
    if (!settings)
        return false;
    if (!settings->getSetting(key).empty())
        return false;
    settings->setSetting(key, L"1");
    return true;
}

// ----- the core's operations -----

bool WindowsInterface::setupUserForFirstTime() {
    // Returns true only after a guest log-in or a completed wizard. The cases are tried in order:
    // no display, guest start, hidden start with the marker, then the wizard. The order matters,
    // because the first case must be settled before any window is asked for.
    WindowsInterfaceHelper& h = helper();
    if (isRunningWithoutDisplay()) {
        LOG_WARNING("No account is set up, and there is no display to set one up on: the program ends");
        // The account is made once with the set-up wizard, which needs a display; after that
        // the program runs without one.
        std::cerr << "corvane: no account is set up, and the set-up wizard needs a display: start "
                     "corvane once on a desktop to set the account up; after that it also runs without a "
                     "display, hidden, and backs up"
                  << std::endl;
        return false;
    }
    // The rest opens windows and touches the tray icon, so it runs on the UI thread. Its result is
    // needed here, and the captured references count on the call not returning before the work is
    // done.
    const bool done = h.onUiThread<bool>([this, &h] {
        // The guest branch returns in every case, so a guest start neither obeys nor writes the
        // marker and doesn't see the wizard.
        if (h.isGuestMode()) {
            if (!hooks.guestLogIn) {
                LOG_WARNING("No guest log-in is available: the guest start ends");
                return false;
            }
            return hooks.guestLogIn(h.getWindowToShowFrom());
        }
        const std::string marker = ignoreSetupRequestsMarker().toUTF8();
        // The marker silences only hidden starts. A user who starts the program visibly is offered
        // the wizard again, even after asking not to be bothered.
        if (h.isHiddenMode() && ::access(marker.c_str(), F_OK) == 0) {
            if (h.getTrayIcon())
                h.getTrayIcon()->hide();
            return false;
        }
        bool completed = false;
        if (hooks.runSetupWizard) {
            // The hook brackets the wizard: true before it opens, and false once it has returned,
            // whether it was completed or cancelled.
            if (hooks.setupDialogOpen)
                hooks.setupDialogOpen(true);
            completed = hooks.runSetupWizard(h.getWindowToShowFrom());
            if (hooks.setupDialogOpen)
                hooks.setupDialogOpen(false);
        } else {
            LOG_WARNING("No set-up wizard is available: set-up is refused");
        }
        // A missing wizard ends up here too and is treated as a refusal by the user.
        if (!completed) {
            const MessageBoxExManager::Shown shown = h.showNamedMessageBoxWithCheck(
                QStringLiteral("UserRefuseSetupNewAccount"), std::nullopt, false);
            if (shown.rememberTicked) {
                // An existing marker is left as it is and opens without error. O_NOFOLLOW makes
                // the call fail when the name is a link, and 0600 keeps the file to this user. A
                // failure is ignored; its only effect is that the user is asked again at the next
                // hidden start.
                const int descriptor =
                    ::open(marker.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
                if (descriptor >= 0)
                    ::close(descriptor);
            }
            if (h.getTrayIcon())
                h.getTrayIcon()->hide();
            return false;
        }
        ::unlink(marker.c_str());
        if (hooks.showUserGuide) {
            QSystemTrayIcon* tray = h.getTrayIcon();
            // The tray shows the backed-up icon while the guide hook runs. The icon before it is
            // copied first and put back afterwards, so the status shown earlier isn't lost.
            const QIcon previous = tray ? tray->icon() : QIcon();
            if (tray)
                tray->setIcon(CVIcons::systrayCVIconBackedUp());
            hooks.showUserGuide(h.getWindowToShowFrom());
            if (tray)
                tray->setIcon(previous);
        }
        return true;
    });
    // Every refusal inside the lambda ends with this line, including those that showed no box,
    // such as a hidden start with the marker.
    if (!done)
        std::cerr << "corvane: no account is set up" << std::endl;
    return done;
}

void WindowsInterface::runningOutOfAllowanceHandler() {
    helper().notifyBalloonTip(
        QStringLiteral("Corvane - running out of space"),
        QStringLiteral(
            "You are running out of space for backing up onto your buddies. Click here to open Corvane."),
        showMainFormFromBalloon);
}

void WindowsInterface::missingOverrideDir(const FilePath& dir) {
    // Written before the box, so the reason is in the log and on the console even if the box is
    // not seen.
    consoleNotice("the folder of the backup files is missing: " + dir.toUTF8());
    helper().genericMessageBox(
        QStringLiteral(
            "The folder chosen for Corvane's internal data can't be found. Corvane cannot run without "
            "this folder:\n\n\"") +
            utf8(dir.toUTF8()) + QStringLiteral("\"\n\nCorvane will now exit."),
        true, false, false);
}

void WindowsInterface::runningOutOfWebStoreAllowanceHandler() {
    helper().notifyBalloonTip(QStringLiteral("Corvane - running out of space on ") + siteName(),
                              QStringLiteral("You are running out of space on your ") + siteName() +
                                  QStringLiteral(" storage. Click here to open Corvane"),
                              showMainFormFromBalloon);
}

void WindowsInterface::runningOutOfHDSpaceWarningHandler(const FilePath& rootDrive) {
    // Unlike the two allowance balloons, this one passes no click action, as the space has to be
    // freed outside the program.
    helper().notifyBalloonTip(QStringLiteral("Corvane"),
                              QStringLiteral("Not enough space on drive \"") + utf8(rootDrive.toUTF8()) +
                                  QStringLiteral("\" for backups. Please free up some space."));
}

void WindowsInterface::messageHandler(const std::string& text) {
    helper().genericMessageBox(utf8(text));
}

void WindowsInterface::askAboutBuddyPermissionsHandler(const UniqueID& id, const std::string& email,
                                                       BuddyBooleanCallBack* callback) {
    if (isRunningWithoutDisplay()) {
        // Nobody can answer, and a no would block the other user for good: the request stays
        // open at the server and is asked again at the next permission sync.
        LOG_WARNING("No display to ask whether " + id.toString() +
                    " may back up here: the request is left open until it can be asked");
        return;
    }
    const QString text = QStringLiteral("A backup buddy named \"") + utf8(id.toString()) +
                         QStringLiteral("\" (email address \"") + utf8(email) +
                         QStringLiteral("\") wants to backup their data to you. Is this OK?\n\nNote that you "
                                        "will not be asked again for this buddy");
    const bool yes = helper().showNamedMessageBox(QStringLiteral("askAboutBuddyPermissionsHandler"), text,
                                                  true) == QLatin1String("Yes");
    // The permission is answered before the next question, because the two are separate: a user
    // may let someone back up here and still not want them as a buddy. A no is passed on as well,
    // and then ends the method.
    if (callback)
        callback->answer(id, yes, nullptr);
    if (!yes)
        return;
    if (!helper().genericMessageBoxBinary(
            QStringLiteral("Would you like to add this person as one of your backup buddies?"),
            QStringLiteral("Add Buddy"), QStringLiteral("Don't Add Buddy")))
        return;
    SuperNodeBuddyDetails details;
    // Without a connection object the buddy counts as not found. The details are filled in by the
    // call but not used here; only its yes or no matters.
    if (!superNode || !superNode->doesBackupAppExist(id.toString(), details)) {
        superNodeCantFindBuddyWarning();
        return;
    }
    // The manager's completed-invitation path makes the buddy from the server's record and adds it.
    if (backupManager)
        backupManager->getBuddyEmailInviteCompleteCallback()->answer(id, true, nullptr);
}

void WindowsInterface::notEnoughBuddiesForBackupCopiesWarning() {
    // The list stays empty without a manager, and the ideal is 0 without a user. No comparison is
    // made here, so the caller decides when the warning is due. With an ideal of 3 and one
    // location, the text speaks of 3 copies and of having only 1.
    std::vector<BackupLocation*> locations;
    if (backupManager)
        backupManager->getCollection().getBackupLocations(locations);
    const int ideal = globalUser ? globalUser->getIdealBackupScore() : 0;
    helper().showNamedMessageBox(
        QStringLiteral("notEnoughBuddiesForBackupCopiesWarning"),
        QStringLiteral("Corvane is setup to try and save ") + QString::number(ideal) +
            QStringLiteral(" copies of each file to different buddies. However you only have ") +
            QString::number(locations.size()) +
            QStringLiteral(
                " buddies. Either change the \"Backup Safety\" setting or add some more buddies."));
}

void WindowsInterface::showErrorMessageAndQuit(const std::string& file, int line,
                                               const std::string& details) {
    ExceptionHandler::fatalError(file, line, details, nullptr, nullptr);
}

QString WindowsInterface::buddyMayBeDeadText(const UniqueID& id) {
    QString text = QStringLiteral("Your buddy \"") + utf8(id.toString()) +
                   QStringLiteral("\" hasn't logged in to the ") + siteName() +
                   QStringLiteral(" servers for a long time.\n") +
                   QStringLiteral("This may mean that your buddy is no longer using Corvane.\n\n");
    // The paragraph about the last check is added only for a buddy who is in the collection.
    // Others get just the opening and the question.
    BackupLocation* location = backupManager ? backupManager->getCollection().getLocation(id) : nullptr;
    if (location) {
        const TimeStamp last = location->getTimeOfLastFullFilesList();
        // Zero ticks means that no full file list has been received, so words take the place of a
        // date. Other times are converted from UTC seconds to local time and written in the short
        // form of the user's locale.
        const QString when =
            last.getTicks() == 0
                ? QStringLiteral("Check not done yet")
                : QLocale().toString(QDateTime::fromSecsSinceEpoch(last.toUnixSeconds()).toLocalTime(),
                                     QLocale::ShortFormat);
        text += QStringLiteral("Your last backups check with this buddy occurred on ") + when +
                QStringLiteral(".\n\n");
    }
    return text + QStringLiteral("Would you like to remove this buddy?");
}

void WindowsInterface::buddyMayBeDeadHandler(const UniqueID& id, BuddyBooleanCallBack* callback) {
    const bool remove = helper().genericMessageBoxBinary(
        buddyMayBeDeadText(id), QStringLiteral("Remove Buddy"), QStringLiteral("Leave Buddy"));
    // deleteBuddy is called for both answers, with toDelete carrying the choice. The callback
    // isn't answered here but travels along in info, so calling it here as well would risk a
    // second answer.
    WindowsInterfaceHelper::DeleteBuddyInfo info;
    info.id = utf8(id.toString());
    info.callback = callback;
    info.toDelete = remove;
    helper().deleteBuddy(info);
}

void WindowsInterface::pendingEmailInviteCompleteHandler(const UniqueID& id, const std::string& email,
                                                         BuddyBooleanCallBack* callback) {
    const bool add = helper().genericMessageBoxBinary(
        QStringLiteral("You previously invited \"") + utf8(email) +
            QStringLiteral("\" to join your Corvane network. They have now created a Corvane "
                           "account. Would you like to add them as a buddy?"),
        QStringLiteral("Add Buddy"), QStringLiteral("Cancel"));
    // Cancel is reported too, as false, so the core learns that the question has been dealt with.
    if (callback)
        callback->answer(id, add, nullptr);
}

namespace {

// Builds the balloon for both the start and the end of a backup, setting the location's name
// between the two pieces of text: a drive called Disk gives removable drive "Disk".
void removableDriveBalloon(const UniqueID& location, const QString& before, const QString& after) {
    MiscSettings* settings = velmoraClass ? velmoraClass->getMiscSettings() : nullptr;
    // Any value other than an empty one switches off both balloons. When the settings can't be
    // reached, they are shown.
    if (settings && !settings->getSetting(L"dotNetUI_noUsbDriveBackupBubble").empty())
        return;
    BackupLocation* found = backupManager ? backupManager->getCollection().getLocation(location) : nullptr;
    // The name comes from the collection, so a location that is no longer there, or a missing
    // manager, means no balloon.
    if (!found)
        return;
    helper().notifyBalloonTip(QStringLiteral("Corvane"), before + utf8(found->getName()) + after);
}

} // namespace

void WindowsInterface::fileSystemSyncStartedHandler(const UniqueID& location) {
    removableDriveBalloon(location, QStringLiteral("Started backing up files to removable drive \""),
                          QStringLiteral("\""));
}

void WindowsInterface::fileSystemSyncFinishedHandler(const UniqueID& location) {
    removableDriveBalloon(location, QStringLiteral("Finished backup to removable drive \""),
                          QStringLiteral("\""));
}

void WindowsInterface::userFileCorrupted() {
    helper().genericMessageBox(
        QStringLiteral(
            "Corvane has encountered a problem and has lost your login details.\nYou will need to "
            "re-enter them.\n\nPlease also check that all the Corvane settings in \"Options\" are correct"),
        true);
}

void WindowsInterface::dataFileCorrupted() {
    helper().genericMessageBox(QStringLiteral("Corvane has encountered a problem and has lost your backed up "
                                              "data.\nYou will need to re-add any missing folders."),
                               true);
}

bool WindowsInterface::askAboutUninstall() {
    // The first label is the button that gives true, here and in the other two-button questions.
    // Swapping the labels would turn the answer round, which in this case would destroy backups on
    // Cancel.
    return helper().genericMessageBoxBinary(
        QStringLiteral(
            "WARNING: this will permanantly destroy all of your backups including local backup files and "
            "those saved on your "
            "buddies'. This action cannot be undone. \n\nAre you sure you want to remove all your backups?"),
        QStringLiteral("Remove all backups"), QStringLiteral("Cancel"));
}

bool WindowsInterface::askAboutUninstallNoConnection() {
    // True is "Retry": the core tries to reach the central server again.
    return helper().genericMessageBoxBinary(
        QStringLiteral("WARNING: Corvane can't connect to the main server.\n\nThis means we can't tell your "
                       "buddies about the uninstall so "
                       "they won't know to remove your backups, and won't know you don't have their "
                       "backups.\n\nPlease check your "
                       "connection then click \"Retry\". Or you can choose to carry on without informing "
                       "your buddies by clicking "
                       "\"Uninstall Anyway\""),
        QStringLiteral("Retry"), QStringLiteral("Uninstall Anyway"));
}

bool WindowsInterface::askWhatToDoAboutLargeFile(const FilePath& file, uint64_t size) {
    // Only an explicit no keeps the file out. When there is no one to ask, the result is true and
    // the file is backed up; a caller that must tell the two apart uses answerAboutLargeFile.
    return answerAboutLargeFile(file, size) != LargeFileAnswer::LEAVE_IT_OUT;
}

LargeFileAnswer WindowsInterface::answerAboutLargeFile(const FilePath& file, uint64_t size) {
    // The size is given in whole units of 1048576 bytes, rounded down: 5767168 bytes, which is 5.5
    // of them, is shown as 5. An empty result means that no one could be asked, which is different
    // from a no.
    const std::optional<bool> yes =
        helper().showLargeFileWarnDialog(utf8(file.toUTF8()), static_cast<uint32_t>(size / 1048576));
    if (!yes)
        return LargeFileAnswer::NO_ONE_TO_ASK;
    return *yes ? LargeFileAnswer::BACK_IT_UP : LargeFileAnswer::LEAVE_IT_OUT;
}

QString WindowsInterface::takenPortText(int port, BindFailureType type) {
    const QString number = QString::number(port);
    // There is no default label, so a compiler can warn when a new failure type isn't handled. A
    // value outside the enum falls through to the plain text below. Port 6000 with BIND_TCP_SERVER
    // gives "TCP port 6000 (the buddy server)".
    switch (type) {
    case BIND_TCP_SERVER:
        return QStringLiteral("TCP port ") + number + QStringLiteral(" (the buddy server)");
    case BIND_RDHP_SERVER:
        return QStringLiteral("UDP port ") + number + QStringLiteral(" (the RDHP server)");
    case BIND_RDHP_CLIENT:
        return QStringLiteral("UDP port ") + number + QStringLiteral(" (the RDHP client)");
    }
    return QStringLiteral("port ") + number;
}

namespace {

// The record's port settings, to tell whether the user changed them in the dialog.
struct PortSettings {
    uint32_t port = 0;
    bool autogenerate = false;
    int32_t client = 0, server = 0;
    // Compares all the fields. A port setting added to the user record must be added to this
    // struct and to portSettings as well, or a change to it goes unnoticed and bindingError ends
    // the program.
    bool operator==(const PortSettings&) const = default;
};

PortSettings portSettings() {
    PortSettings settings;
    // Without a user the defaults are returned. Two such snapshots are equal, so bindingError then
    // takes it that nothing was changed.
    if (globalUser) {
        settings.port = globalUser->port;
        settings.autogenerate = globalUser->autogenerateRDHPPorts;
        settings.client = globalUser->rdhpClientPort;
        settings.server = globalUser->rdhpServerPort;
    }
    return settings;
}

} // namespace

std::string WindowsInterface::portSettingText(BindFailureType type) {
    // Names the attribute for someone who has to edit the user file by hand. For the two RDHP
    // ports the text also asks for automatic port generation to be switched off, since the setting
    // is about choosing a fixed port.
    const std::string file = USER_FILEPATH.toUTF8();
    switch (type) {
    case BIND_TCP_SERVER:
        return "the port attribute of " + file;
    case BIND_RDHP_SERVER:
        return "the rdhpServerPort attribute of " + file + ", with autogenerateRDHPPorts=\"0\"";
    case BIND_RDHP_CLIENT:
        return "the rdhpClientPort attribute of " + file + ", with autogenerateRDHPPorts=\"0\"";
    }
    return "the ports of " + file;
}

// Returns true when the user changed the ports and the core should try again. The other ways out
// go through endWith first: code 1 without a display, and code 0 for a guest start or unchanged
// ports. The false after it matters only if the hook returns.
bool WindowsInterface::bindingError(int port, BindFailureType type) {
    const QString taken = takenPortText(port, type);
    // The protocol has to agree with takenPortText: the buddy server is TCP, and both RDHP types
    // are UDP. An empty holder means that none could be named, and the texts then leave that part
    // out.
    const std::string holder = Platform::describePortHolder(
        type == BIND_TCP_SERVER ? Platform::PortProtocol::TCP : Platform::PortProtocol::UDP,
        static_cast<uint32_t>(port));
    const std::string takenBy = holder.empty() ? "" : " by " + holder;
    WindowsInterfaceHelper& h = helper();
    // A guest start is left out here even without a display. It goes on to the guest branch below
    // and so ends with code 0 instead of 1.
    if (isRunningWithoutDisplay() && !h.isGuestMode()) {
        // Nobody can change the ports here: the one line says what to change, and the program
        // ends as a start that failed.
        consoleNotice(taken.toStdString() + " is already taken" + takenBy + "; " + portSettingText(type) +
                      " chooses another (see docs/SETTINGS.md); change it while Corvane is not running");
        endWith(1);
        return false;
    }
    consoleNotice(taken.toStdString() + " is already taken" + takenBy);
    if (h.isGuestMode()) {
        h.genericMessageBox(QStringLiteral("Cannot start Corvane in Guest Mode as another copy of Corvane is "
                                           "already running. Please exit the "
                                           "other copy first and retry."));
        endWith(0);
        return false;
    }
    const QString text = QStringLiteral("Cannot start Corvane as it cannot bind to the required port. "
                                        "This may be caused by another copy "
                                        "of Corvane running on this computer. Either shutdown the "
                                        "existing copy or change the Network "
                                        "settings below.") +
                         QStringLiteral("\n\nThe port that is taken: ") + taken +
                         (holder.empty() ? QString() : QStringLiteral(", held by ") + utf8(holder)) +
                         QStringLiteral(".");
    // Must be taken before the dialog opens. The dialog returns nothing, so comparing the user's
    // record before and after is the only way to learn whether a port was changed.
    const PortSettings before = portSettings();
    // The comparison below relies on the dialog being closed by the time this call returns.
    // Without the hook only the text is shown, so normally nothing changes and the program ends.
    if (hooks.cannotConnectDialog)
        h.onUiThreadVoid([&] { hooks.cannotConnectDialog(text, h.getWindowToShowFrom()); });
    else
        h.genericMessageBox(text);
    if (portSettings() == before) {
        // Nothing changed: the program ends as after a question answered, and its next start
        // tries the same ports again.
        endWith(0);
        return false;
    }
    // The ports changed: kept at once, and the core makes the server again on them.
    try {
        // A failed save is swallowed on purpose of the retry: the new ports are already in the
        // user's record in memory, so the core can use them at once, and only the copy on disk
        // stays old.
        if (velmoraClass)
            velmoraClass->saveUser(USER_FILEPATH);
    } catch (std::exception&) {
    }
    return true;
}

void WindowsInterface::blockedAccountWarning() {
    // The console line and the box both come before endWith, which closes the log and ends the
    // process.
    consoleNotice("this account is blocked at the central server");
    helper().genericMessageBox(QStringLiteral("There is a problem with your account.\nPlease contact ") +
                                   utf8(INFO_EMAIL_ADDRESS) + QStringLiteral(" for more details."),
                               true);
    endWith(1);
}

void WindowsInterface::needLatestVersionMessage() {
    // The test, the box and the hook run together on the UI thread, so the update starts only
    // after the box has been dealt with. The user gets no choice here: with the hook the update
    // follows the notice, and without it the text asks for a restart.
    helper().onUiThreadVoid([this] {
        if (hooks.exitAndUpdate) {
            helper().genericMessageBox(
                QStringLiteral("A new version of Corvane is now available. This update will be applied now."),
                false, false, false);
            hooks.exitAndUpdate();
        } else {
            helper().genericMessageBox(QStringLiteral(
                "A new version of Corvane is now available. Please restart Corvane to update."));
        }
    });
}

void WindowsInterface::shellDeleteBackups(const std::vector<FilePath>& paths) {
    // The number tells shellHelper which operation to carry out: 1 adds, 2 deletes and 3 rolls
    // back. These three methods must keep to the numbers it expects, since a wrong one would still
    // compile.
    helper().shellHelper(paths, 2);
}

void WindowsInterface::shellAddBackups(const std::vector<FilePath>& paths) {
    helper().shellHelper(paths, 1);
}

void WindowsInterface::shellRollbackBackups(const std::vector<FilePath>& paths) {
    helper().shellHelper(paths, 3);
}

// ----- the windows' messages -----

void WindowsInterface::invalidUserNameWarning() {
    // Only tells the user; the name is checked by the caller. The characters and the limit of 32
    // are repeated here as plain text, so a changed rule needs a change here too.
    helper().genericMessageBox(QStringLiteral(
        "User names must contain only lowercase letters, numbers or the underscore ('_') character, and "
        "be less than 32 characters long"));
}

void WindowsInterface::superNodeCantFindBuddyWarning() {
    helper().genericMessageBox(QStringLiteral(
        "Couldn't find this buddy. Please check the name and make sure they have registered correctly."));
}

void WindowsInterface::cannotAddSelfAsBackupBuddyWarning() {
    helper().genericMessageBox(QStringLiteral("You cannot add yourself as a backup buddy."));
}

void WindowsInterface::cannotConnectToSuperNodeWarning() {
    helper().genericMessageBox(QStringLiteral("Unable to connect to ") + siteName() +
                               QStringLiteral(". Please check your internet connection and try again."));
}

void WindowsInterface::emailNotValidWarning() {
    helper().genericMessageBox(QStringLiteral("Please enter a valid e-mail address."));
}

bool WindowsInterface::notAllBuddiesSynced() {
    // True means going on with an incomplete list, so the caller must be ready for backups it
    // doesn't know about.
    return helper().genericMessageBoxBinary(
        QStringLiteral("Corvane hasn't synchronised with all of your buddies yet. There may be other "
                       "backups which exist on your buddies which Corvane doesn't know about. Would you "
                       "like to continue?"),
        QStringLiteral("Recover Anyway"), QStringLiteral("Cancel"));
}

bool WindowsInterface::markExtensionAsIgnoredQuestion(const QString& extension) {
    // The extension is put into the text as it was passed, with or without its dot. True covers
    // two things at once: removing the existing backups and ignoring such files from then on.
    return helper().genericMessageBoxBinary(
        QStringLiteral("This will remove all backups of files with the extension \"") + extension +
            QStringLiteral(
                "\". These files will also be ignored in the future. \n\n Do you wish to continue?"),
        QStringLiteral("Remove Backups"), QStringLiteral("Cancel"));
}

bool WindowsInterface::confirmDeleteOfflineBackupLocation(const QString& name) {
    // True removes the location although its disk can't be reached, so the backup files stay on
    // the disk. False leaves the location as it is, which lets the user connect the disk and try
    // again.
    return helper().genericMessageBoxBinary(
        QStringLiteral("The backup location \"") + name +
            QStringLiteral("\" isn't connected at the moment.\n\n") +
            QStringLiteral("If you delete this location now you'll have to manually remove the backups files "
                           "later on.\n\n") +
            QStringLiteral("If you want to make sure the files are deleted now, press \"Cancel\" and connect "
                           "the disk before trying to "
                           "delete. Or, ") +
            QStringLiteral("press \"Remove Anyway\" to remove the location now."),
        QStringLiteral("Remove Anyway"), QStringLiteral("Cancel"));
}

bool WindowsInterface::confirmDeleteBuddiesQuestion(bool plural) {
    // plural changes the label of the confirming button; the question itself is the same for one
    // buddy or several.
    return helper().genericMessageBoxBinary(
        QStringLiteral("This will remove all of your backups from this buddy, and then remove the buddy. Are "
                       "you sure you want to do this?"),
        plural ? QStringLiteral("Remove Buddies") : QStringLiteral("Remove Buddy"), QStringLiteral("Cancel"));
}

void WindowsInterface::cannotAuthenticateUser() {
    helper().genericMessageBox(QStringLiteral("Your password was incorrect. Please try again."));
}

void WindowsInterface::emailChangeOK() {
    helper().genericMessageBox(QStringLiteral("Email successfully changed."));
}

void WindowsInterface::passwordChangedOK() {
    helper().genericMessageBox(QStringLiteral("Password successfully changed."));
}

void WindowsInterface::passwordsDontMatchWarning() {
    helper().genericMessageBox(QStringLiteral("The two passwords do not match. Please try again."));
}

void WindowsInterface::passwordTooShort() {
    // The 6 serves the text only. The length is tested by the caller, and both must be changed
    // together.
    helper().genericMessageBox(
        QStringLiteral("The password is too short - please give a password which is at least ") +
        QString::number(6) + QStringLiteral(" characters long"));
}

void WindowsInterface::userNameAlreadyInUseWarning(const QString& username) {
    helper().genericMessageBox(QStringLiteral("The username \"") + username +
                               QStringLiteral("\" is already in use. Please choose a different username"));
}

bool WindowsInterface::confirmBlockBuddy(const QString& buddy) {
    return helper().genericMessageBoxBinary(
        QStringLiteral("This will block \"") + buddy +
            QStringLiteral("\" from being able to backup to you. Do you wish to continue?"),
        QStringLiteral("Block Buddy"), QStringLiteral("Cancel"));
}

bool WindowsInterface::confirmUnblockBuddy(const QString& buddy) {
    return helper().genericMessageBoxBinary(
        QStringLiteral("This will allow \"") + buddy +
            QStringLiteral("\" to be able to backup to you. Do you wish to continue?"),
        QStringLiteral("Unblock Buddy"), QStringLiteral("Cancel"));
}

void WindowsInterface::cannotAddBuddyToBlockedList() {
    helper().genericMessageBox(QStringLiteral(
        "This buddy cannot be added to your blocked list because it is one of your backup buddies. To "
        "block them, delete the backup buddy first."));
}

void WindowsInterface::resetRequiredWarning() {
    helper().genericMessageBox(
        QStringLiteral("Corvane needs to be restarted before changes to these settings will take effect."),
        true);
}

void WindowsInterface::selectAnItemFirst() {
    helper().genericMessageBox(QStringLiteral("Please select an item and try again"));
}

void WindowsInterface::problemOccurredRecoveringFile(const QString& file, bool fileProblem) {
    QString text = QStringLiteral("A problem occurred while trying to restore the file \"") + file +
                   QStringLiteral("\".");
    // The advice about the target folder is added only when the caller says the file itself was
    // the trouble, as it would mislead after other failures.
    if (fileProblem)
        text += QStringLiteral(
            "Please make sure that the target destination is correct and you have permission to save there.");
    helper().genericMessageBox(text);
}

void WindowsInterface::guestModeWarning() {
    helper().genericMessageBox(QStringLiteral("You are running Corvane in a special \"guest\" mode which "
                                              "allows files to be restored from your backup buddies using "
                                              "someone else's computer.\n\nIn this mode you will not be able "
                                              "to backup any files and no buddies will be able to "
                                              "backup to you. All you are able to do is recover your files "
                                              "from your buddies and save them to the local computer."),
                               false, false, false);
}

void WindowsInterface::guestModeInfo2() {
    helper().genericMessageBox(QStringLiteral(
        "Corvane will now try to connect to your buddies to build up a list of your backup files. To "
        "speed this process up, you could ask your buddies to come online."));
}

bool WindowsInterface::exitGuestModeWarning() {
    // Asked each time: no name is passed under which an answer could be remembered, unlike in
    // exitNormalModeWarning.
    return helper().genericMessageBoxBinary(QStringLiteral("This will exit Corvane.\n\nContinue?"),
                                            QStringLiteral("Exit"), QStringLiteral("Cancel"));
}

bool WindowsInterface::exitNormalModeWarning() {
    // Without a display the box gives its remembered answer, or else its safe one, "No": a second
    // start's -exit then ends the program only when "Yes" was remembered.
    return helper().showNamedMessageBox(QStringLiteral("NotifyAboutQuittingSN")) == QLatin1String("Yes");
}

void WindowsInterface::minimiseWarning() {
    // The flag is set before the balloon is requested, so it is used up even if the user misses
    // the balloon. If the settings aren't loaded yet, nothing is shown and the balloon remains due
    // for a later minimise.
    if (oneOffFlagHelper(L"dotNetUI_ShowMinimiseWarning"))
        helper().notifyBalloonTip(
            QStringLiteral("Corvane is running in background"),
            QStringLiteral(
                "Corvane is still running in the background and protecting your files. Right Click on the "
                "icon below if you want to Exit."));
}

void WindowsInterface::runningHiddenMessage() {
    // Has its own key, so this balloon and the one for minimising each appear once, independently
    // of each other.
    if (oneOffFlagHelper(L"dotNetUI_ShowRunningHiddenMessage"))
        helper().notifyBalloonTip(
            QStringLiteral("Corvane is running"),
            QStringLiteral(
                "Corvane is running in the background and protecting your files. Right Click the icon below "
                "for more options."));
}

} // namespace Velmora::Frontend
