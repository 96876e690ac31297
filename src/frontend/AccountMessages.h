#pragma once
// The messages of the account and buddy dialogs, each shown through the host's information box.

#include <QString>

class QWidget;

namespace Velmora::Frontend {

class DialogServices;

namespace AccountMessages {

inline constexpr int MIN_PASSWORD_LENGTH = 6;

QString userNameAlreadyInUseText(const QString& name);
QString passwordTooShortText(int minimumLength);
QString cannotConnectToSuperNodeText(const QString& siteName);
QString cannotRegisterAtTheMomentText(const QString& siteName);
QString cannotSendReminderText(const QString& siteName);

void userNameAlreadyInUseWarning(DialogServices& host, QWidget* owner, const QString& name);
void emailNotValidWarning(DialogServices& host, QWidget* owner);
void passwordTooShort(DialogServices& host, QWidget* owner, int minimumLength);
void passwordsDontMatchWarning(DialogServices& host, QWidget* owner);
void cannotAuthenticateUser(DialogServices& host, QWidget* owner);
void invalidUserNameWarning(DialogServices& host, QWidget* owner);
void emailChangeOK(DialogServices& host, QWidget* owner);
void passwordChangedOK(DialogServices& host, QWidget* owner);
void cannotConnectToSuperNodeWarning(DialogServices& host, QWidget* owner);
void cannotAddSelfAsBackupBuddyWarning(DialogServices& host, QWidget* owner);
void superNodeCantFindBuddyWarning(DialogServices& host, QWidget* owner);
void warnAboutNotSavingPassword(DialogServices& host, QWidget* owner);
// The cannot-connect box whose button opens the proxy settings (a failed account creation).
void cannotRegisterAtTheMoment(DialogServices& host, QWidget* owner);

} // namespace AccountMessages
} // namespace Velmora::Frontend
