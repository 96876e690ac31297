#pragma once
// What the account, options, connection and buddy dialogs need of the program window's services:
// its message boxes, the text-input and folder choosers, the busy dialog that runs a long step on a
// worker, the help pages, the options dialog, the backups view's extension ignoring, the file
// manager's refresh and the program's mode. The program window implements it; tests script it.

#include <QString>
#include <cstdint>
#include <functional>
#include <optional>

class QWidget;

namespace Velmora {
class ActivityAndProgressCallback;
}

namespace Velmora::Frontend {

// The help pages the dialogs link to.
enum class HelpPage { PasswordSecurity, ConnectionHelp, FullSync, BackupSpace, LocalCopy };

// The pages of the options dialog that another dialog can open it on.
enum class OptionsPages { PROXY, PORTS };

class AccountServices {
public:
    virtual ~AccountServices() = default;

    // The information box, the message shown as plain text, owned by the given window.
    virtual void genericMessageBox(QWidget* owner, const QString& message) = 0;
    // A two-button question; true for the first button.
    virtual bool genericMessageBoxBinary(QWidget* owner, const QString& message, const QString& yesButton,
                                         const QString& noButton) = 0;
    // Runs the work on a background worker under the modal busy dialog with the caption, owned by
    // the window, and returns once the work has ended (its failures reach the caller's work).
    virtual void runBusy(QWidget* owner, const QString& caption,
                         const std::function<void(ActivityAndProgressCallback*)>& work) = 0;
    virtual void openHelpPage(HelpPage page) = 0;
    // The options dialog without a main window, on the given pages, modally.
    virtual void openNetworkSettings(QWidget* owner, OptionsPages pages) = 0;
    // The maker's site as the texts name it.
    virtual QString siteName() = 0;
    virtual bool isGuestMode() = 0;
    // The text-input dialog; nothing when cancelled.
    virtual std::optional<QString> askForText(QWidget* owner, const QString& title,
                                              const QString& prompt) = 0;
    // The folder chooser; nothing when cancelled.
    virtual std::optional<QString> chooseFolder(QWidget* owner, const QString& description,
                                                bool showNewFolderButton) = 0;
    // The backups view ignores files of the extension (with its dot); true when it did.
    virtual bool ignoreExtension(const QString& extensionWithDot) = 0;
    // A size as the program shows it in short ("1 KB", "1,234 MB", "1.5 GB").
    virtual QString fileSizeStringShort(uint64_t bytes) = 0;
    // Tells the file manager that every item's state may have changed.
    virtual void refreshAllShellItems() = 0;
    // A failure that the program cannot go on from (the fatal-error handler).
    virtual void fatalError(const QString& where, const std::exception& error) = 0;
};

} // namespace Velmora::Frontend
