#pragma once
// The account set-up wizard: the user creates a new account on the central server or takes over
// an existing one, then ticks what to back up. setupUserUI is the check-and-create routine that
// the wizard and the guest log-in share.

#include <QString>
#include <QWizard>
#include <functional>
#include <memory>
#include <string>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;

namespace Velmora {
class User;
}

namespace Velmora::Frontend {

class AccountServices;
class PasswordStrengthLabel;

// The choose-backups tree of the wizard's last page, with its count of selected files.
class SetupFileChoice {
public:
    virtual ~SetupFileChoice() = default;
    virtual QWidget* widget() = 0;
    // Refreshes the whole tree and ticks the user's documents folder.
    virtual void refreshAndPreselectDocuments() = 0;
    // Cancels the size counting and applies the choice.
    virtual void finish() = 0;
};
using SetupFileChoiceFactory = std::function<std::unique_ptr<SetupFileChoice>(QWidget* parent)>;

// Opens the password reminder, modally, over the given window.
using PasswordReminderOpener = std::function<void(QWidget* owner)>;

class Setup final : public QWizard {
    Q_OBJECT
public:
    enum class CreateUserResult { OK = 0, NOT_CREATED = 1, NETWORK_EXCEPTION = 2, INVALID_ARG_EXCEPTION = 3 };

    struct CreateUserInfo {
        std::string username; // trimmed and lower-cased
        std::wstring password;
        bool hasEmail = false;
        std::string email;
        bool newAccount = false;
        bool savePassword = false;
    };

    enum PageIndex { CHOOSE_PAGE = 0, DETAILS_PAGE = 1, FILES_PAGE = 2 };

    Setup(AccountServices& host, User& user, SetupFileChoiceFactory fileChoice,
          PasswordReminderOpener openReminder, QWidget* parent = nullptr);
    ~Setup() override;

    // Checks the entries, then creates or takes over the account under the busy dialog; tells
    // the user why when it answers false. passwordAgain and email may be null (the guest log-in).
    static bool setupUserUI(AccountServices& host, User& user, const QString& userName,
                            const QString& password, const QString* passwordAgain, const QString* email,
                            bool newAccount, QWidget* owner, bool savePassword);

    // The background step: makes the id, then creates or recovers the account in the core.
    static CreateUserResult createUserAsyncWork(User& user, const CreateUserInfo& info);

    // The user name as the server knows it: trimmed and lower-cased.
    static QString normaliseUserName(const QString& typed);

    bool validateCurrentPage() override;
    void reject() override;

    // For tests: the controls by role.
    QRadioButton* newAccountButton() const { return createNew; }
    QRadioButton* existingAccountButton() const { return useExisting; }
    QLineEdit* userNameBox() const { return userName; }
    QLineEdit* passwordBox() const { return password; }
    QLineEdit* passwordAgainBox() const { return passwordAgain; }
    QLineEdit* emailBox() const { return email; }
    QCheckBox* savePasswordBox() const { return savePassword; }
    QLabel* strengthText() const { return strengthLabel; }
    QLabel* matchesText() const { return matchesLabel; }
    QPushButton* mainButton() const { return main; }
    QPushButton* forgotPasswordButton() const { return forgotPassword; }

private:
    void pageEntered(int id);
    void configureDetailsPage();
    void mainButtonClicked();
    void finishOnce();

    AccountServices& host;
    User& user;
    SetupFileChoiceFactory makeFileChoice;
    PasswordReminderOpener openReminder;
    std::unique_ptr<SetupFileChoice> fileChoice;
    bool finished = false;
    bool mainIsFinish = false;

    QRadioButton* createNew = nullptr;
    QRadioButton* useExisting = nullptr;
    QWizardPage* detailsPage = nullptr;
    QLabel* nameLabel = nullptr;
    QLabel* passwordLabel = nullptr;
    QLabel* passwordAgainLabel = nullptr;
    QLabel* emailLabel = nullptr;
    QLineEdit* userName = nullptr;
    QLineEdit* password = nullptr;
    QLineEdit* passwordAgain = nullptr;
    QLineEdit* email = nullptr;
    QCheckBox* savePassword = nullptr;
    QPushButton* moreInformation = nullptr;
    QPushButton* forgotPassword = nullptr;
    QLabel* strengthLabel = nullptr;
    QLabel* matchesLabel = nullptr;
    PasswordStrengthLabel* strength = nullptr;
    QPushButton* main = nullptr;
};

// Makes a line edit turn every typed letter into lower case, keeping the cursor.
void lowerCaseAsTyped(QLineEdit& box);

} // namespace Velmora::Frontend
