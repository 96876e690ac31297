/*
 * Builds the wording of the account and buddy messages and shows it in modal boxes. The functions
 * ending in Text only return a string, while the others pass a string to the host's message box
 * over the given owner window. The three texts about a failed connection first ask
 * noCentralServerText, so a missing setting is reported instead of a network fault. Only
 * cannotRegisterAtTheMoment leaves the host's box aside and opens a dialog of its own. Nothing is
 * kept between calls.
 */
#include "frontend/dialogs/AccountMessages.h"

#include "frontend/dialogs/AccountServices.h"
#include "frontend/dialogs/CannotConnectSuperNode.h"
#include "platform/Settings.h"

namespace Velmora::Frontend::AccountMessages {

// Returns nothing when an address is set, so callers go on to their own wording. The setting is
// read on each call, so a changed value shows in the next message.
std::optional<QString> noCentralServerText() {
    // An address of blanks alone counts as empty: for " \t" the search finds no other character
    // and the explanation is returned, while "host:1" is found at position 0 and gives nullopt.
    // The address is not checked further.
    if (SUPERNODE_ADDRESS.find_first_not_of(" \t\r\n") != std::string::npos)
        return std::nullopt;
    return QStringLiteral("No central server is set up: the setting SUPERNODE_ADDRESS is empty. Name the "
                          "server as host:port in constants.xml in the data folder (") +
           QString::fromStdString(ROOT_DIR.toUTF8()) +
           QStringLiteral("); ./run.sh sets up the project's own central server on this computer.");
}

// The name is joined in rather than filled into a pattern, so a "%1" typed as part of it stays as
// it is.
QString userNameAlreadyInUseText(const QString& name) {
    return QStringLiteral("The username \"") + name +
           QStringLiteral("\" is already in use. Please choose a different username");
}

// The limit comes from the caller and only words the message; no length is checked here. With
// MIN_PASSWORD_LENGTH the text ends in "at least 6 characters long".
QString passwordTooShortText(int minimumLength) {
    return QStringLiteral("The password is too short - please give a password which is at least ") +
           QString::number(minimumLength) + QStringLiteral(" characters long");
}

// The site name is used only when an address is set; otherwise the text about the setting replaces
// the whole message.
QString cannotConnectToSuperNodeText(const QString& siteName) {
    if (const std::optional<QString> missing = noCentralServerText())
        return *missing;
    return QStringLiteral("Unable to connect to ") + siteName +
           QStringLiteral(". Please check your internet connection and try again.");
}

QString cannotRegisterAtTheMomentText(const QString& siteName) {
    if (const std::optional<QString> missing = noCentralServerText())
        return *missing;
    return QStringLiteral("Cannot connect to ") + siteName +
           QStringLiteral(" to create your account. Please check your internet settings and try again.");
}

// Returns the text only, so the caller chooses the box that shows it.
QString cannotSendReminderText(const QString& siteName) {
    if (const std::optional<QString> missing = noCentralServerText())
        return *missing;
    return QStringLiteral("Cannot connect to ") + siteName +
           QStringLiteral(
               " to send the password reminder. Please check your internet settings and try again.");
}

void userNameAlreadyInUseWarning(AccountServices& host, QWidget* owner, const QString& name) {
    host.genericMessageBox(owner, userNameAlreadyInUseText(name));
}

void emailNotValidWarning(AccountServices& host, QWidget* owner) {
    host.genericMessageBox(owner, QStringLiteral("Please enter a valid e-mail address."));
}

void passwordTooShort(AccountServices& host, QWidget* owner, int minimumLength) {
    host.genericMessageBox(owner, passwordTooShortText(minimumLength));
}

void passwordsDontMatchWarning(AccountServices& host, QWidget* owner) {
    host.genericMessageBox(owner, QStringLiteral("The two passwords do not match. Please try again."));
}

void cannotAuthenticateUser(AccountServices& host, QWidget* owner) {
    host.genericMessageBox(owner, QStringLiteral("Your password was incorrect. Please try again."));
}

// The buddy wizard shows this when UniqueID refuses the typed name. By its wording, 31 characters
// is the longest name allowed.
void invalidUserNameWarning(AccountServices& host, QWidget* owner) {
    host.genericMessageBox(owner,
                           QStringLiteral("User names must contain only lowercase letters, numbers or the "
                                          "underscore ('_') character, and be less than 32 characters long"));
}

void emailChangeOK(AccountServices& host, QWidget* owner) {
    host.genericMessageBox(owner, QStringLiteral("Email successfully changed."));
}

void passwordChangedOK(AccountServices& host, QWidget* owner) {
    host.genericMessageBox(owner, QStringLiteral("Password successfully changed."));
}

// The site name is asked of the host at the moment of showing, and the text may still turn into
// the one about the empty setting.
void cannotConnectToSuperNodeWarning(AccountServices& host, QWidget* owner) {
    host.genericMessageBox(owner, cannotConnectToSuperNodeText(host.siteName()));
}

void cannotAddSelfAsBackupBuddyWarning(AccountServices& host, QWidget* owner) {
    host.genericMessageBox(owner, QStringLiteral("You cannot add yourself as a backup buddy."));
}

void superNodeCantFindBuddyWarning(AccountServices& host, QWidget* owner) {
    host.genericMessageBox(
        owner, QStringLiteral("Couldn't find this buddy. Please check the name and make sure they "
                              "have registered correctly."));
}

// This only informs: no answer comes back, so a caller that wants to let the user reconsider has
// to ask separately.
void warnAboutNotSavingPassword(AccountServices& host, QWidget* owner) {
    host.genericMessageBox(
        owner, QStringLiteral("You have chosen not to save your password on the Corvane server. If "
                              "you forget your password you will not be able to recover your files "
                              "and the server will not be able to send you a password reminder."));
}

// Blocks until the dialog is closed. The dialog lives on the stack and its result is dropped, so
// the caller can't tell how it was closed.
void cannotRegisterAtTheMoment(AccountServices& host, QWidget* owner) {
    CannotConnectSuperNode dialog(host, cannotRegisterAtTheMomentText(host.siteName()), true, owner);
    dialog.exec();
}

} // namespace Velmora::Frontend::AccountMessages
