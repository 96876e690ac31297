#pragma once
// The "Add Buddy" wizard: another user becomes a backup buddy by name, by e-mail address (the
// matching users offered), or is invited by e-mail when nobody has that address.

#include <QString>
#include <QWizard>
#include <functional>
#include <optional>
#include <string>
#include <vector>

class QCheckBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class QPushButton;

namespace Velmora {
class BackupManager;
class SuperNode;
class UniqueID;
} // namespace Velmora

namespace Velmora::Frontend {

class AccountServices;

class AddBackupBuddy2 final : public QWizard {
    Q_OBJECT
public:
    // What the wizard asks of the core; each may throw the core's NetworkException.
    struct Core {
        std::string ownId;
        std::function<std::vector<std::string>(const std::string& email)> getBackupBuddiesFromEmail;
        // Looks the id up on the central server and, when it exists, adds it as a backup buddy;
        // false when the server knows no such user.
        std::function<bool(const UniqueID& id)> addIfItExists;
        std::function<void(const std::string& email, const std::string& message)> sendInviteEmail;

        static Core of(SuperNode& superNode, BackupManager& manager, const std::string& ownId);
    };

    static const QString ENTER_PERSONAL_MESSAGE;
    static const QString MAIL_INVITE_MESSAGE;

    enum PageIndex { ENTRY_PAGE = 0, INVITE_PAGE = 1, MATCHES_PAGE = 2, RESULT_PAGE = 3 };

    AddBackupBuddy2(AccountServices& host, Core core, QWidget* owner = nullptr);

    // Set by "Add another": the opener shows a fresh wizard.
    bool AddAnother = false;

    bool validateCurrentPage() override;
    int nextId() const override;

    bool chooseBuddiesByEmail(const QString& address);
    bool addBuddyByUniqueId(const QString& text);

    // For tests.
    QLineEdit* entryBox() const { return entry; }
    QCheckBox* sendEmailBox() const { return sendEmail; }
    QPlainTextEdit* personalMessageBox() const { return personalMessage; }
    QListWidget* matchesList() const { return matches; }
    QLabel* resultText() const { return resultLabel; }
    QPushButton* mainButton() const { return main; }
    QPushButton* addAnotherButton() const { return addAnother; }
    const std::optional<std::vector<std::string>>& matchedEmailIDs() const { return matched; }

private:
    void pageEntered(int id);
    void goTo(int page);
    // A network failure ends the wizard.
    void networkFailed();

    AccountServices& host;
    Core core;
    int nextPage = RESULT_PAGE;
    bool closedByFailure = false;
    std::optional<std::vector<std::string>> matched;

    QLineEdit* entry = nullptr;
    QLabel* inviteNotice = nullptr;
    QCheckBox* sendEmail = nullptr;
    QPlainTextEdit* personalMessage = nullptr;
    QListWidget* matches = nullptr;
    QLabel* resultLabel = nullptr;
    QPushButton* main = nullptr;
    QPushButton* addAnother = nullptr;
};

} // namespace Velmora::Frontend
