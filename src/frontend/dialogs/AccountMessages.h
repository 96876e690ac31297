#pragma once
// The messages of the account and buddy dialogs, each shown through the host's information box.

#include <QString>
#include <optional>

class QWidget;

namespace Velmora::Frontend {

class AccountServices;

namespace AccountMessages {

inline constexpr int MIN_PASSWORD_LENGTH = 6;

QString userNameAlreadyInUseText(const QString& name);
QString passwordTooShortText(int minimumLength);
// When no central server is set (SUPERNODE_ADDRESS empty), the text that says so and where it is
// set; the texts below are then this one, since no connection was ever tried.
std::optional<QString> noCentralServerText();
QString cannotConnectToSuperNodeText(const QString& siteName);
QString cannotRegisterAtTheMomentText(const QString& siteName);
QString cannotSendReminderText(const QString& siteName);

void userNameAlreadyInUseWarning(AccountServices& host, QWidget* owner, const QString& name);
void emailNotValidWarning(AccountServices& host, QWidget* owner);
void passwordTooShort(AccountServices& host, QWidget* owner, int minimumLength);
void passwordsDontMatchWarning(AccountServices& host, QWidget* owner);
void cannotAuthenticateUser(AccountServices& host, QWidget* owner);
void invalidUserNameWarning(AccountServices& host, QWidget* owner);
void emailChangeOK(AccountServices& host, QWidget* owner);
void passwordChangedOK(AccountServices& host, QWidget* owner);
void cannotConnectToSuperNodeWarning(AccountServices& host, QWidget* owner);
void cannotAddSelfAsBackupBuddyWarning(AccountServices& host, QWidget* owner);
void superNodeCantFindBuddyWarning(AccountServices& host, QWidget* owner);
void warnAboutNotSavingPassword(AccountServices& host, QWidget* owner);
// The cannot-connect box whose button opens the proxy settings (a failed account creation).
void cannotRegisterAtTheMoment(AccountServices& host, QWidget* owner);

} // namespace AccountMessages
} // namespace Velmora::Frontend
