#pragma once
// What the account, connection and buddy dialogs need of the program window's services: its
// message boxes, the busy dialog that runs a long step on a worker, the help pages, the options
// dialog and the program's mode. The program window implements it; tests script it.

#include <QString>
#include <functional>

class QWidget;

namespace Velmora {
class ActivityAndProgressCallback;
}

namespace Velmora::Frontend {

// The help pages the dialogs link to.
enum class HelpPage { PasswordSecurity, ConnectionHelp, FullSync };

// The pages of the options dialog that another dialog can open it on.
enum class OptionsPages { PROXY, PORTS };

class AccountDialogHost {
public:
    virtual ~AccountDialogHost() = default;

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
    // A failure that the program cannot go on from (the fatal-error handler).
    virtual void fatalError(const QString& where, const std::exception& error) = 0;
};

} // namespace Velmora::Frontend
