#pragma once
// The small dialogs around the account: the password reminder, the e-mail change, the password
// change and the guest log-in.

#include <QDialog>
#include <functional>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace Velmora {
class ActivityAndProgressCallback;
class SuperNode;
class User;
} // namespace Velmora

namespace Velmora::Frontend {

class AccountServices;
class PasswordStrengthLabel;

// Has the central server e-mail the account's details.
class PasswordReminder final : public QDialog {
    Q_OBJECT
public:
    PasswordReminder(AccountServices& host, SuperNode& superNode, QWidget* owner = nullptr);
    QLineEdit* entryBox() const { return entry; }
    QPushButton* sendButton() const { return send; }

private:
    void sendReminder();

    AccountServices& host;
    SuperNode& superNode;
    QLineEdit* entry = nullptr;
    QPushButton* send = nullptr;
};

// Changes the account's e-mail address.
class ChangeDetails final : public QDialog {
    Q_OBJECT
public:
    ChangeDetails(AccountServices& host, User& user, QWidget* owner = nullptr);
    QLineEdit* passwordBox() const { return password; }
    QLineEdit* emailBox() const { return email; }
    QPushButton* changeButton() const { return change; }

private:
    void changeEmail();

    AccountServices& host;
    User& user;
    QLineEdit* password = nullptr;
    QLineEdit* email = nullptr;
    QPushButton* change = nullptr;
};

// Changes the account's password.
class ChangePasswordDialog final : public QDialog {
    Q_OBJECT
public:
    enum Outcome { CHANGED = 1, NO_CONNECTION = 2, WRONG_PASSWORD = 3, CORE_FAILURE = 4 };

    ChangePasswordDialog(AccountServices& host, User& user, QWidget* owner = nullptr);
    QLineEdit* oldPasswordBox() const { return oldPassword; }
    QLineEdit* newPasswordBox() const { return newPassword; }
    QLineEdit* confirmBox() const { return confirm; }
    QLabel* strengthText() const { return strengthLabel; }
    QLabel* matchesText() const { return matchesLabel; }
    QCheckBox* savePasswordBox() const { return savePassword; }
    QPushButton* changeButton() const { return change; }

    // The background step: changes the password in the core and tells how it went.
    static Outcome changePasswordAsync(User& user, const std::wstring& oldPassword,
                                       const std::wstring& newPassword, bool saveOnServer,
                                       ActivityAndProgressCallback* progress);

private:
    void changePassword();

    AccountServices& host;
    User& user;
    QLineEdit* oldPassword = nullptr;
    QLineEdit* newPassword = nullptr;
    QLineEdit* confirm = nullptr;
    QLabel* strengthLabel = nullptr;
    QLabel* matchesLabel = nullptr;
    QCheckBox* savePassword = nullptr;
    QPushButton* change = nullptr;
    PasswordStrengthLabel* strength = nullptr;
};

// The log-in of guest mode: the name and password of an existing account.
class UserSetupWizard final : public QDialog {
    Q_OBJECT
public:
    UserSetupWizard(std::function<void(QWidget*)> openReminder, QWidget* owner = nullptr);
    QLineEdit* userNameTextBox = nullptr;
    QLineEdit* passwordTextBox = nullptr;
    QPushButton* okButton = nullptr;
};

// Shows the guest log-in until the account is taken over (true) or the user cancels (false);
// every retry keeps the name typed last and empties the password.
bool runGuestLogIn(AccountServices& host, User& user, QWidget* owner,
                   const std::function<void(QWidget*)>& openReminder,
                   const std::function<int(UserSetupWizard&)>& show = {});

} // namespace Velmora::Frontend
