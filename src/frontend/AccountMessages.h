#pragma once
// The messages of the account and buddy dialogs, each shown through the host's information box.

#include <QString>

class QWidget;

namespace Velmora::Frontend {

class AccountDialogHost;

namespace AccountMessages {

inline constexpr int MIN_PASSWORD_LENGTH = 6;

QString userNameAlreadyInUseText(const QString& name);
QString passwordTooShortText(int minimumLength);
QString cannotConnectToSuperNodeText(const QString& siteName);
QString cannotRegisterAtTheMomentText(const QString& siteName);
QString cannotSendReminderText(const QString& siteName);

void userNameAlreadyInUseWarning(AccountDialogHost& host, QWidget* owner, const QString& name);
void emailNotValidWarning(AccountDialogHost& host, QWidget* owner);
void passwordTooShort(AccountDialogHost& host, QWidget* owner, int minimumLength);
void passwordsDontMatchWarning(AccountDialogHost& host, QWidget* owner);
void cannotAuthenticateUser(AccountDialogHost& host, QWidget* owner);
void invalidUserNameWarning(AccountDialogHost& host, QWidget* owner);
void emailChangeOK(AccountDialogHost& host, QWidget* owner);
void passwordChangedOK(AccountDialogHost& host, QWidget* owner);
void cannotConnectToSuperNodeWarning(AccountDialogHost& host, QWidget* owner);
void cannotAddSelfAsBackupBuddyWarning(AccountDialogHost& host, QWidget* owner);
void superNodeCantFindBuddyWarning(AccountDialogHost& host, QWidget* owner);
void warnAboutNotSavingPassword(AccountDialogHost& host, QWidget* owner);
// The cannot-connect box whose button opens the proxy settings (a failed account creation).
void cannotRegisterAtTheMoment(AccountDialogHost& host, QWidget* owner);

} // namespace AccountMessages
} // namespace Velmora::Frontend
