#pragma once
// The front end's side of the core's UserInterface: the core calls these operations from its own
// threads to ask or tell the user something, and every text of the bridge lives here. Showing is
// left to WindowsInterfaceHelper, which runs on the UI thread and waits for the answer. Names,
// addresses, identifiers and messages that come from buddies or servers are shown as plain text.
//
// The dialogs other parts of the front end own (the set-up wizard, the guest log-in, the user
// guide, the cannot-connect dialog) are reached through the hooks below; without a set-up wizard
// a first start is refused.

#include "backup/UserInterface.h"

#include <QString>
#include <QWidget>
#include <functional>

namespace Velmora {
class MiscSettings;
}

namespace Velmora::Frontend {

struct WindowsInterfaceHooks {
    // The first-time set-up wizard, modal over owner; true when it completed with a user set up.
    std::function<bool(QWidget* owner)> runSetupWizard;
    // The guest log-in: asks for a user name and password and sets the user up from them; true when
    // a user was set up, false when cancelled. It repeats its own attempts.
    std::function<bool(QWidget* owner)> guestLogIn;
    // The user guide, shown modally after a completed set-up.
    std::function<void(QWidget* owner)> showUserGuide;
    // The cannot-connect dialog with the user's network settings (bindingError); empty: a box.
    std::function<void(const QString& text, QWidget* owner)> cannotConnectDialog;
    // The main window's exit with the update run (needLatestVersionMessage); empty while no main
    // window exists.
    std::function<void()> exitAndUpdate;
    // Shows the set-up dialog's owner state to a second start while set-up runs.
    std::function<void(bool open)> setupDialogOpen;
    // How the process ends (bindingError, blockedAccountWarning); tests replace it.
    std::function<void(int code)> endProcess;
};

class WindowsInterface : public UserInterface {
public:
    WindowsInterface();
    ~WindowsInterface() override;

    WindowsInterfaceHooks hooks;

    // ----- the core's operations -----
    bool setupUserForFirstTime() override;
    void runningOutOfAllowanceHandler() override;
    void missingOverrideDir(const FilePath& dir) override;
    void runningOutOfWebStoreAllowanceHandler() override;
    void runningOutOfHDSpaceWarningHandler(const FilePath& rootDrive) override;
    void messageHandler(const std::string& text) override;
    void askAboutBuddyPermissionsHandler(const UniqueID& id, const std::string& email,
                                         BuddyBooleanCallBack* callback) override;
    void notEnoughBuddiesForBackupCopiesWarning() override;
    void showErrorMessageAndQuit(const std::string& file, int line, const std::string& details) override;
    void buddyMayBeDeadHandler(const UniqueID& id, BuddyBooleanCallBack* callback) override;
    void pendingEmailInviteCompleteHandler(const UniqueID& id, const std::string& email,
                                           BuddyBooleanCallBack* callback) override;
    void fileSystemSyncStartedHandler(const UniqueID& location) override;
    void fileSystemSyncFinishedHandler(const UniqueID& location) override;
    void userFileCorrupted() override;
    void dataFileCorrupted() override;
    bool askAboutUninstall() override;
    bool askAboutUninstallNoConnection() override;
    bool askWhatToDoAboutLargeFile(const FilePath& file, uint64_t size) override;
    LargeFileAnswer answerAboutLargeFile(const FilePath& file, uint64_t size) override;
    // Without a display: one line naming the port, what holds it and the setting, then the end
    // with code 1. With one: the dialog with the network settings; true when the user changed
    // the ports there (the core then makes the server again), else the end with code 0.
    bool bindingError(int port, BindFailureType type) override;
    // "TCP port 6600 (the buddy server)": the port and the server it is for, for the user.
    static QString takenPortText(int port, BindFailureType type);
    // The setting of User.xml that chooses another port for that server.
    static std::string portSettingText(BindFailureType type);
    void blockedAccountWarning() override;
    void needLatestVersionMessage() override;
    void shellDeleteBackups(const std::vector<FilePath>& paths) override;
    void shellAddBackups(const std::vector<FilePath>& paths) override;
    void shellRollbackBackups(const std::vector<FilePath>& paths) override;

    // ----- the windows' messages -----
    static void invalidUserNameWarning();
    static void superNodeCantFindBuddyWarning();
    static void cannotAddSelfAsBackupBuddyWarning();
    static void cannotConnectToSuperNodeWarning();
    static void emailNotValidWarning();
    static bool notAllBuddiesSynced();
    static bool markExtensionAsIgnoredQuestion(const QString& extension);
    static bool confirmDeleteOfflineBackupLocation(const QString& name);
    static bool confirmDeleteBuddiesQuestion(bool plural);
    static void cannotAuthenticateUser();
    static void emailChangeOK();
    static void passwordChangedOK();
    static void passwordsDontMatchWarning();
    static void passwordTooShort();
    static void userNameAlreadyInUseWarning(const QString& username);
    static bool confirmBlockBuddy(const QString& buddy);
    static bool confirmUnblockBuddy(const QString& buddy);
    static void cannotAddBuddyToBlockedList();
    static void resetRequiredWarning();
    static void selectAnItemFirst();
    static void problemOccurredRecoveringFile(const QString& file, bool fileProblem);
    static void guestModeWarning();
    static void guestModeInfo2();
    static bool exitGuestModeWarning();
    static bool exitNormalModeWarning();
    static void minimiseWarning();
    static void runningHiddenMessage();

    // Reads the once-only flag; true (and the flag set) the first time.
    static bool oneOffFlagHelper(const std::wstring& key);
    static bool oneOffFlagHelper(MiscSettings* settings, const std::wstring& key);
    static QString siteName();
    // The dead-buddy question's text for a buddy (with the last check when its location exists).
    static QString buddyMayBeDeadText(const UniqueID& id);

    // The marker a refused set-up leaves so that hidden starts stop asking.
    static FilePath ignoreSetupRequestsMarker();

private:
    void endWith(int code);
};

// The process's one front-end UserInterface, or null.
WindowsInterface* windowsInterface();
void setWindowsInterface(WindowsInterface* ui);

} // namespace Velmora::Frontend
