/*
 * Builds and runs the account dialogs: requesting a reminder, changing the e-mail address,
 * changing the password and logging in as a guest. A constructor lays out the widgets and connects
 * the main button to the method doing the work, which calls the SuperNode or User and turns the
 * result or exception into a message through AccountServices. A failed change leaves its dialog
 * open for another try, while the reminder dialog closes before it sends. The guest dialog only
 * collects text, and runGuestLogIn shows it again until the login works or the user cancels. The
 * objects passed by reference must outlive the dialogs.
 */
#include "frontend/dialogs/AccountDialogs.h"

#include "frontend/dialogs/AccountMessages.h"
#include "frontend/dialogs/AccountServices.h"
#include "frontend/dialogs/CannotConnectSuperNode.h"
#include "frontend/dialogs/PasswordStrengthLabel.h"
#include "frontend/dialogs/Setup.h"
#include "frontend/widgets/PasswordBox.h"
#include "frontend/widgets/WaitCursor.h"
#include "platform/Exceptions.h"
#include "platform/Logging.h"
#include "supernode/SuperNode.h"
#include "supernode/User.h"

#include <QCheckBox>
#include <QFont>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace Velmora::Frontend {

namespace {

// Modal, fixed in size, no minimise or maximise box, out of the task bar.
void setUpSmallDialog(QDialog& dialog, const QString& title) {
    dialog.setWindowTitle(title);
    // CustomizeWindowHint turns off the default title bar buttons, so just the ones named here
    // appear. The call replaces all window flags, which is why Qt::Dialog is repeated.
    dialog.setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowCloseButtonHint);
    dialog.setModal(true);
}

QLineEdit* passwordEdit(QWidget* parent, const char* name) {
    auto* box = new QLineEdit(parent);
    box->setObjectName(QLatin1String(name));
    makePasswordBox(*box);
    return box;
}

// The stretch pushes the buttons to the right. A null cancel leaves the main button alone. The row
// has no parent yet; the caller's addLayout takes ownership of it.
QHBoxLayout* buttonRow(QPushButton* main, QPushButton* cancel) {
    auto* row = new QHBoxLayout;
    row->addStretch();
    row->addWidget(main);
    if (cancel != nullptr)
        row->addWidget(cancel);
    return row;
}

} // namespace

// ---- PasswordReminder -------------------------------------------------------------------------

PasswordReminder::PasswordReminder(AccountServices& host, SuperNode& superNode, QWidget* owner)
    : QDialog(owner), host(host), superNode(superNode) {
    // Object names let style sheets and findChild reach the dialog and its fields.
    setObjectName(QStringLiteral("PasswordReminder"));
    setUpSmallDialog(*this, QStringLiteral("Account Details Reminder"));
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel(QStringLiteral("Username or email address:"), this));
    entry = new QLineEdit(this);
    entry->setObjectName(QStringLiteral("entry"));
    layout->addWidget(entry);
    auto* note = new QLabel(
        QStringLiteral(
            "This will send a username and password reminder to the e-mail account you registered with."),
        this);
    note->setWordWrap(true);
    layout->addWidget(note);
    send = new QPushButton(QStringLiteral("Send Reminder"), this);
    send->setObjectName(QStringLiteral("sendReminder"));
    // Enter in the text field presses this button.
    send->setDefault(true);
    auto* cancel = new QPushButton(QStringLiteral("Cancel"), this);
    layout->addLayout(buttonRow(send, cancel));
    connect(send, &QPushButton::clicked, this, &PasswordReminder::sendReminder);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    // Ties the dialog's size to what its contents need, so the user cannot resize it and a wrapped
    // note still fits.
    layout->setSizeConstraint(QLayout::SetFixedSize);
}

// Asks the server to mail the account details. The answer true means the mail was sent, false that
// the name or address is unknown; a network failure arrives as an exception and gets its own box.
void PasswordReminder::sendReminder() {
    // The reminder closes whatever the answer.
    accept();
    WaitCursor wait;
    try {
        // The entry can still be read here, because accept only hides the dialog.
        const bool sent = superNode.passwordReminder(entry->text().toStdString());
        // Parented to the owner, since this dialog is already hidden.
        host.genericMessageBox(parentWidget(),
                               sent ? QStringLiteral("A reminder has been sent to the email address "
                                                     "registered with your account.")
                                    : QStringLiteral("Can't send reminder as username or email "
                                                     "address is not recognised."));
    } catch (NetworkException& error) {
        LOG_WARNING_EX("Couldn't send the password reminder", error);
        CannotConnectSuperNode box(host, AccountMessages::cannotSendReminderText(host.siteName()), true,
                                   parentWidget());
        box.exec();
    } catch (const std::exception& error) {
        host.fatalError(QStringLiteral("Caught error in PasswordReminder::sendReminder"), error);
    }
}

// ---- ChangeDetails ----------------------------------------------------------------------------

ChangeDetails::ChangeDetails(AccountServices& host, User& user, QWidget* owner)
    : QDialog(owner), host(host), user(user) {
    // The current password is asked for along with the new address, because User::changeEmail
    // needs both.
    setObjectName(QStringLiteral("ChangeDetails"));
    setUpSmallDialog(*this, QStringLiteral("Change E-Mail Address"));
    auto* layout = new QGridLayout(this);
    layout->addWidget(new QLabel(QStringLiteral("Password:"), this), 0, 0);
    password = passwordEdit(this, "password");
    layout->addWidget(password, 0, 1);
    layout->addWidget(new QLabel(QStringLiteral("New Email address:"), this), 1, 0);
    email = new QLineEdit(this);
    email->setObjectName(QStringLiteral("email"));
    layout->addWidget(email, 1, 1);
    change = new QPushButton(QStringLiteral("Change E-Mail"), this);
    change->setObjectName(QStringLiteral("changeEmail"));
    change->setDefault(true);
    auto* cancel = new QPushButton(QStringLiteral("Cancel"), this);
    // Spans both columns, so the buttons line up with the right edge of the fields.
    layout->addLayout(buttonRow(change, cancel), 2, 0, 1, 2);
    connect(change, &QPushButton::clicked, this, &ChangeDetails::changeEmail);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    layout->setSizeConstraint(QLayout::SetFixedSize);
}

// Changes the address after a rough check on the spot. Success closes the dialog; a wrong
// password, a lost connection or another error is reported and leaves it open with the fields as
// typed.
void ChangeDetails::changeEmail() {
    // Only the presence of an @ is tested: "a@b" passes and "a.b" is turned down without
    // contacting the server.
    if (!email->text().contains(QLatin1Char('@'))) {
        AccountMessages::emailNotValidWarning(host, this);
        return;
    }
    try {
        {
            // The inner block ends the wait cursor before the success message opens.
            WaitCursor wait;
            user.changeEmail(password->text().toStdWString(), email->text().toStdString());
        }
        AccountMessages::emailChangeOK(host, this);
        accept();
    } catch (const SignatureFailedException&) {
        AccountMessages::cannotAuthenticateUser(host, this);
    } catch (NetworkException& error) {
        LOG_WARNING_EX("Couldn't change the e-mail address", error);
        AccountMessages::cannotConnectToSuperNodeWarning(host, this);
    } catch (const std::exception& error) {
        // Nothing may leave a click handler: the toolkit cannot carry an exception through.
        host.fatalError(QStringLiteral("Caught error in ChangeDetails::changeEmail"), error);
    }
}

// ---- ChangePasswordDialog ---------------------------------------------------------------------

ChangePasswordDialog::ChangePasswordDialog(AccountServices& host, User& user, QWidget* owner)
    : QDialog(owner), host(host), user(user) {
    setObjectName(QStringLiteral("ChangePasswordDialog"));
    setUpSmallDialog(*this, QStringLiteral("Change Password"));
    auto* layout = new QGridLayout(this);
    layout->addWidget(new QLabel(QStringLiteral("Old password:"), this), 0, 0);
    oldPassword = passwordEdit(this, "oldPassword");
    layout->addWidget(oldPassword, 0, 1);
    layout->addWidget(new QLabel(QStringLiteral("New password:"), this), 1, 0);
    newPassword = passwordEdit(this, "newPassword");
    layout->addWidget(newPassword, 1, 1);
    // Left empty here; the PasswordStrengthLabel created below fills this label and the match
    // label next to the confirmation.
    strengthLabel = new QLabel(this);
    strengthLabel->setObjectName(QStringLiteral("strength"));
    layout->addWidget(strengthLabel, 1, 2);
    layout->addWidget(new QLabel(QStringLiteral("Confirm new password:"), this), 2, 0);
    confirm = passwordEdit(this, "confirmPassword");
    layout->addWidget(confirm, 2, 1);
    matchesLabel = new QLabel(this);
    matchesLabel->setObjectName(QStringLiteral("matches"));
    layout->addWidget(matchesLabel, 2, 2);
    QFont bold = strengthLabel->font();
    bold.setBold(true);
    strengthLabel->setFont(bold);
    matchesLabel->setFont(bold);
    savePassword = new QCheckBox(QStringLiteral("Save my password on the Corvane server"), this);
    savePassword->setObjectName(QStringLiteral("savePassword"));
    // Set before the toggled signal is connected, so building the dialog triggers no handler.
    savePassword->setChecked(true);
    layout->addWidget(savePassword, 3, 0, 1, 2);
    auto* more = new QPushButton(QStringLiteral("More information..."), this);
    more->setFlat(true);
    layout->addWidget(more, 4, 0);
    change = new QPushButton(QStringLiteral("Change password"), this);
    change->setObjectName(QStringLiteral("changePassword"));
    change->setDefault(true);
    auto* cancel = new QPushButton(QStringLiteral("Cancel"), this);
    layout->addLayout(buttonRow(change, cancel), 5, 0, 1, 3);
    // Needs both password fields and both labels, so it is created after them. It gets the minimum
    // length to judge the new password by.
    strength = new PasswordStrengthLabel(*newPassword, *confirm, *strengthLabel, *matchesLabel,
                                         AccountMessages::MIN_PASSWORD_LENGTH, &host);
    // Warns when the box is cleared, not when it is ticked again. The choice stands either way and
    // is read when the change starts.
    connect(savePassword, &QCheckBox::toggled, this, [this](bool checked) {
        if (!checked)
            AccountMessages::warnAboutNotSavingPassword(this->host, this);
    });
    connect(more, &QPushButton::clicked, this,
            [this] { this->host.openHelpPage(HelpPage::PasswordSecurity); });
    connect(change, &QPushButton::clicked, this, &ChangePasswordDialog::changePassword);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    layout->setSizeConstraint(QLayout::SetFixedSize);
}

// Does the change without touching a widget and turns the expected failures into an Outcome: no
// network, a wrong old password, or a refusal by the core. An exception of another type passes
// through to the caller, which treats it as fatal.
ChangePasswordDialog::Outcome
ChangePasswordDialog::changePasswordAsync(User& user, const std::wstring& oldPassword,
                                          const std::wstring& newPassword, bool saveOnServer,
                                          ActivityAndProgressCallback* progress) {
    try {
        user.changePassword(oldPassword, newPassword, saveOnServer, progress);
        return CHANGED;
    } catch (NetworkException& error) {
        LOG_WARNING_EX("Couldn't reach the central server to change the password", error);
        return NO_CONNECTION;
    } catch (const SignatureFailedException&) {
        return WRONG_PASSWORD;
    } catch (ExceptionWithLine& error) {
        LOG_WARNING_EX("The password could not be changed", error);
        return CORE_FAILURE;
    }
}

// Reads the fields, runs the change through the host's busy display and then reports the outcome.
// Only CHANGED closes the dialog.
void ChangePasswordDialog::changePassword() {
    // No minimum length here: "Too short" is only shown.
    if (!strength->checkMatches())
        return;
    // Starts as a failure, so a change that never ran cannot be reported as done.
    Outcome outcome = CORE_FAILURE;
    bool failed = false;
    // The fields are read before the work starts, so the work itself uses copies and not the
    // widgets.
    const std::wstring before = oldPassword->text().toStdWString();
    const std::wstring after = newPassword->text().toStdWString();
    const bool save = savePassword->isChecked();
    // The work captures the locals by reference, so runBusy has to return only after the work has
    // ended.
    host.runBusy(this, QStringLiteral("Changing password"), [&](ActivityAndProgressCallback* progress) {
        try {
            outcome = changePasswordAsync(user, before, after, save, progress);
        } catch (const std::exception& error) {
            // Keeps the exception inside the callback and marks it as already reported, so the
            // switch below does not add a second message.
            failed = true;
            host.fatalError(QStringLiteral("Caught error in ChangePasswordDialog::changePasswordAsync"),
                            error);
        }
    });
    if (failed)
        return;
    // The messages are shown here, after the busy display is over, with this dialog as their
    // parent.
    switch (outcome) {
    case CHANGED:
        AccountMessages::passwordChangedOK(host, this);
        accept();
        return;
    case NO_CONNECTION:
        AccountMessages::cannotConnectToSuperNodeWarning(host, this);
        return;
    case WRONG_PASSWORD:
        AccountMessages::cannotAuthenticateUser(host, this);
        return;
    case CORE_FAILURE:
        // A refusal of the core is told and the dialog kept, not taken for a fatal error.
        host.genericMessageBox(this, QStringLiteral("An unexpected error occurred"));
        return;
    }
}

// ---- UserSetupWizard --------------------------------------------------------------------------

UserSetupWizard::UserSetupWizard(std::function<void(QWidget*)> openReminder, QWidget* owner)
    : QDialog(owner) {
    setObjectName(QStringLiteral("UserSetupWizard"));
    setWindowTitle(QStringLiteral("Setup Corvane for Guest Mode"));
    // Set directly rather than through setUpSmallDialog, so this dialog is not made modal here;
    // exec makes it modal while it runs.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    auto* layout = new QGridLayout(this);
    auto* heading =
        new QLabel(QStringLiteral("Please enter your login details to start Corvane in guest mode"), this);
    QFont bold = heading->font();
    bold.setBold(true);
    heading->setFont(bold);
    layout->addWidget(heading, 0, 0, 1, 2);
    layout->addWidget(new QLabel(QStringLiteral("Username"), this), 1, 0);
    userNameTextBox = new QLineEdit(this);
    userNameTextBox->setObjectName(QStringLiteral("userName"));
    // Turns the name to lower case while it is typed, so the login sees the same form that the
    // user sees.
    lowerCaseAsTyped(*userNameTextBox);
    layout->addWidget(userNameTextBox, 1, 1);
    layout->addWidget(new QLabel(QStringLiteral("Password"), this), 2, 0);
    passwordTextBox = passwordEdit(this, "password");
    layout->addWidget(passwordTextBox, 2, 1);
    auto* forgot = new QPushButton(QStringLiteral("Forgot your password?"), this);
    forgot->setFlat(true);
    layout->addWidget(forgot, 3, 0);
    okButton = new QPushButton(QStringLiteral("OK"), this);
    okButton->setObjectName(QStringLiteral("ok"));
    okButton->setDefault(true);
    auto* cancel = new QPushButton(QStringLiteral("Cancel"), this);
    layout->addLayout(buttonRow(okButton, cancel), 4, 0, 1, 2);
    // OK only closes the dialog with Accepted; the name and password are checked afterwards by
    // runGuestLogIn.
    connect(okButton, &QPushButton::clicked, this, &QDialog::accept);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    // The function is copied into the handler because the constructor's argument is gone by the
    // time of a click. Without one the button does nothing.
    connect(forgot, &QPushButton::clicked, this, [this, openReminder] {
        if (openReminder)
            openReminder(this);
    });
    layout->setSizeConstraint(QLayout::SetFixedSize);
}

// Returns true once the login has succeeded and false only when the user gives up. Each round uses
// a new dialog. If "guest1" is entered with a wrong password, setupUserUI returns false and the
// next dialog opens with "guest1" filled in and the password empty.
bool runGuestLogIn(AccountServices& host, User& user, QWidget* owner,
                   const std::function<void(QWidget*)>& openReminder,
                   const std::function<int(UserSetupWizard&)>& show) {
    QString lastName;
    for (;;) {
        UserSetupWizard logIn(openReminder, owner);
        logIn.userNameTextBox->setText(lastName);
        logIn.passwordTextBox->clear();
        // A given show function stands in for exec and must return a dialog code; anything but
        // Accepted counts as cancelling.
        const int answer = show ? show(logIn) : logIn.exec();
        if (answer != QDialog::Accepted)
            return false;
        // Kept outside the dialog, which is destroyed at the end of the round.
        lastName = logIn.userNameTextBox->text();
        if (Setup::setupUserUI(host, user, lastName, logIn.passwordTextBox->text(), nullptr, nullptr, false,
                               owner, false))
            return true;
    }
}

} // namespace Velmora::Frontend
