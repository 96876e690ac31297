/*
 * Walks the user through three pages: choosing a new or an existing account, entering its details,
 * and ticking files to back up. The account is made on leaving the details page:
 * validateCurrentPage passes the entries to setupUserUI, which checks them, runs
 * createUserAsyncWork under the host's busy dialog and turns its result into a message or a true
 * answer. A false answer keeps the wizard on that page. The mainIsFinish flag, set by pageEntered,
 * decides whether the main button and the close box cancel the wizard or finish it.
 */
#include "frontend/dialogs/Setup.h"

#include "frontend/dialogs/AccountMessages.h"
#include "frontend/dialogs/AccountServices.h"
#include "frontend/dialogs/PasswordStrengthLabel.h"
#include "frontend/widgets/PasswordBox.h"
#include "frontend/widgets/WizardButtons.h"
#include "platform/Constants.h"
#include "platform/Exceptions.h"
#include "platform/Logging.h"
#include "runtime/UniqueID.h"
#include "supernode/User.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

namespace Velmora::Frontend {

namespace {

QString existingAccountNotice(const QString& siteName) {
    return QStringLiteral(
               "Please note: Each Corvane account can only be used on one computer at any one time. \n\n"
               "Before proceeding, please make sure you are not using this account on any other computer. "
               "\n\n"
               "If you only want to restore lost data from someone else's computer, please start Corvane "
               "in \"Guest\" mode instead.\n\n"
               "For more details see ") +
           siteName + QStringLiteral(".");
}

} // namespace

// Listens to textEdited, which Qt sends for the user's edits but not for setText, so the
// correction below does not call this handler again. Text set by code is left as it is for the
// same reason.
void lowerCaseAsTyped(QLineEdit& box) {
    QObject::connect(&box, &QLineEdit::textEdited, &box, [&box](const QString& text) {
        const QString lower = text.toLower();
        if (lower == text)
            return;
        // setText moves the cursor to the end, so its place is saved first. Typing "B" between the
        // letters of "ac" gives "aBc" with the cursor at 2; without the restore it would jump to
        // 3.
        const int cursor = box.cursorPosition();
        box.setText(lower);
        box.setCursorPosition(cursor);
    });
}

// Only outer white space goes: " Alice " becomes "alice", while a space inside the name stays.
QString Setup::normaliseUserName(const QString& typed) {
    return typed.trimmed().toLower();
}

// Keeps references to host and user, so both must outlive the wizard. The pages are built once
// here; the texts and visibility that depend on the chosen option are set later, in
// configureDetailsPage.
Setup::Setup(AccountServices& host, User& user, SetupFileChoiceFactory fileChoiceFactory,
             PasswordReminderOpener reminder, QWidget* parent)
    : QWizard(parent), host(host), user(user), makeFileChoice(std::move(fileChoiceFactory)),
      openReminder(std::move(reminder)) {
    setObjectName(QStringLiteral("Setup"));
    setWindowTitle(QStringLiteral("Setup Corvane"));
    setWizardStyle(QWizard::ModernStyle);
    setPixmap(QWizard::LogoPixmap, QIcon::fromTheme(QStringLiteral("system-users")).pixmap(48, 48));
    main = setUpWizardButtons(*this);
    connect(main, &QPushButton::clicked, this, &Setup::mainButtonClicked);

    auto* choosePage = new QWizardPage(this);
    choosePage->setTitle(QStringLiteral("Please choose one of the options"));
    auto* chooseLayout = new QVBoxLayout(choosePage);
    createNew = new QRadioButton(QStringLiteral("Create a new account"), choosePage);
    createNew->setObjectName(QStringLiteral("createNewAccount"));
    // The two radio buttons share a parent and so exclude each other. With one ticked from the
    // start, there is a choice whenever the page is left.
    createNew->setChecked(true);
    useExisting = new QRadioButton(QStringLiteral("Use existing account"), choosePage);
    useExisting->setObjectName(QStringLiteral("useExistingAccount"));
    chooseLayout->addWidget(createNew);
    chooseLayout->addWidget(useExisting);
    chooseLayout->addStretch();
    setPage(CHOOSE_PAGE, choosePage);

    detailsPage = new QWizardPage(this);
    // Going past the details makes the account: there is no way back to undo it.
    detailsPage->setCommitPage(true);
    auto* grid = new QGridLayout(detailsPage);
    nameLabel = new QLabel(detailsPage);
    userName = new QLineEdit(detailsPage);
    userName->setObjectName(QStringLiteral("userName"));
    lowerCaseAsTyped(*userName);
    passwordLabel = new QLabel(detailsPage);
    password = new QLineEdit(detailsPage);
    password->setObjectName(QStringLiteral("password"));
    makePasswordBox(*password);
    strengthLabel = new QLabel(detailsPage);
    strengthLabel->setObjectName(QStringLiteral("strength"));
    passwordAgainLabel = new QLabel(QStringLiteral("Retype password:"), detailsPage);
    passwordAgain = new QLineEdit(detailsPage);
    passwordAgain->setObjectName(QStringLiteral("passwordAgain"));
    makePasswordBox(*passwordAgain);
    matchesLabel = new QLabel(detailsPage);
    matchesLabel->setObjectName(QStringLiteral("matches"));
    emailLabel = new QLabel(QStringLiteral("E-mail:"), detailsPage);
    email = new QLineEdit(detailsPage);
    email->setObjectName(QStringLiteral("email"));
    savePassword = new QCheckBox(QStringLiteral("Save my password on the Corvane server"), detailsPage);
    savePassword->setObjectName(QStringLiteral("savePassword"));
    savePassword->setChecked(true);
    moreInformation = new QPushButton(QStringLiteral("More information..."), detailsPage);
    moreInformation->setFlat(true);
    forgotPassword = new QPushButton(QStringLiteral("Forgot your password?"), detailsPage);
    forgotPassword->setObjectName(QStringLiteral("forgotPassword"));
    forgotPassword->setFlat(true);
    grid->addWidget(nameLabel, 0, 0);
    grid->addWidget(userName, 0, 1);
    grid->addWidget(passwordLabel, 1, 0);
    grid->addWidget(password, 1, 1);
    grid->addWidget(strengthLabel, 1, 2);
    grid->addWidget(passwordAgainLabel, 2, 0);
    grid->addWidget(passwordAgain, 2, 1);
    grid->addWidget(matchesLabel, 2, 2);
    grid->addWidget(emailLabel, 3, 0);
    grid->addWidget(email, 3, 1);
    grid->addWidget(savePassword, 4, 0, 1, 2);
    grid->addWidget(moreInformation, 5, 0);
    grid->addWidget(forgotPassword, 5, 1);
    grid->setRowStretch(6, 1);
    // Uses the same minimum length that setupUserUI enforces, so the hint beside the box and the
    // final check must change together.
    strength = new PasswordStrengthLabel(*password, *passwordAgain, *strengthLabel, *matchesLabel,
                                         AccountMessages::MIN_PASSWORD_LENGTH, &host);
    // Only unticking brings up the warning. The constructor's host parameter hides the member of
    // the same name, and the lambda captures just this, hence this->host.
    connect(savePassword, &QCheckBox::toggled, this, [this](bool checked) {
        if (!checked)
            AccountMessages::warnAboutNotSavingPassword(this->host, this);
    });
    connect(moreInformation, &QPushButton::clicked, this,
            [this] { this->host.openHelpPage(HelpPage::PasswordSecurity); });
    connect(forgotPassword, &QPushButton::clicked, this, [this] {
        if (openReminder)
            openReminder(this);
    });
    setPage(DETAILS_PAGE, detailsPage);

    auto* filesPage = new QWizardPage(this);
    filesPage->setTitle(QStringLiteral("Tick the files you want to backup"));
    auto* filesLayout = new QVBoxLayout(filesPage);
    // An empty factory is allowed and leaves the last page with its title alone; calling an empty
    // std::function would throw. The later uses of fileChoice test for null for the same reason.
    if (makeFileChoice) {
        fileChoice = makeFileChoice(filesPage);
        if (fileChoice != nullptr && fileChoice->widget() != nullptr)
            filesLayout->addWidget(fileChoice->widget());
    }
    setPage(FILES_PAGE, filesPage);

    setStartId(CHOOSE_PAGE);
    // Connected before the wizard is shown, so that pageEntered also runs for the start page and
    // gives the main button its first text.
    connect(this, &QWizard::currentIdChanged, this, &Setup::pageEntered);
    setWindowFlag(Qt::MSWindowsFixedSizeDialogHint);
    setMinimumWidth(600);
}

Setup::~Setup() = default;

// One page serves both options, so it is set up afresh on each entry: the user may have gone back
// and picked the other option. Hidden boxes keep their contents, and validateCurrentPage decides
// which of them count.
void Setup::configureDetailsPage() {
    const bool existing = useExisting->isChecked();
    detailsPage->setTitle(existing ? QStringLiteral("Please enter your username and password")
                                   : QStringLiteral("Please choose a username and password"));
    nameLabel->setText(existing ? QStringLiteral("Username:") : QStringLiteral("Choose a username:"));
    passwordLabel->setText(existing ? QStringLiteral("Password:") : QStringLiteral("Choose a password:"));
    // The list names its element type because the pointers are of different widget classes, from
    // which no common type would be deduced.
    for (QWidget* widget :
         std::initializer_list<QWidget*>{passwordAgainLabel, passwordAgain, emailLabel, email, savePassword,
                                         moreInformation, strengthLabel, matchesLabel})
        widget->setVisible(!existing);
    forgotPassword->setVisible(existing);
}

// QWizard calls this before moving on, and false keeps the current page open. The notice about
// existing accounts only informs: control then falls through to the base class check.
bool Setup::validateCurrentPage() {
    if (currentId() == CHOOSE_PAGE && useExisting->isChecked())
        host.genericMessageBox(this, existingAccountNotice(host.siteName()));
    if (currentId() == DETAILS_PAGE) {
        // In guest mode the entries are handled as those of an existing account, even with "Create
        // a new account" ticked.
        const bool newAccount = createNew->isChecked() && !host.isGuestMode();
        const QString again = passwordAgain->text();
        const QString address = email->text();
        // Null stands for "not asked", which makes setupUserUI skip the matching check. The
        // pointers lead to locals of this function, so they must not be kept beyond the call.
        return setupUserUI(host, user, userName->text(), password->text(), newAccount ? &again : nullptr,
                           newAccount ? &address : nullptr, newAccount, this, savePassword->isChecked());
    }
    return QWizard::validateCurrentPage();
}

// Runs on every page change. The flag set here, not the button's text, is what mainButtonClicked
// and reject go by.
void Setup::pageEntered(int id) {
    if (id == DETAILS_PAGE)
        configureDetailsPage();
    mainIsFinish = id == FILES_PAGE;
    main->setText(mainIsFinish ? QStringLiteral("Finish") : QStringLiteral("Cancel"));
    if (id == FILES_PAGE && fileChoice != nullptr)
        fileChoice->refreshAndPreselectDocuments();
}

// Applies the file choice at most once, whichever way the wizard is closed. The flag is set before
// finish() is called, so a second click or close arriving during that call does nothing.
void Setup::finishOnce() {
    if (finished)
        return;
    finished = true;
    if (fileChoice != nullptr)
        fileChoice->finish();
}

// Calls done directly in both cases, so the override of reject below is not involved.
void Setup::mainButtonClicked() {
    if (mainIsFinish) {
        finishOnce();
        done(QDialog::Accepted);
    } else {
        done(QDialog::Rejected);
    }
}

void Setup::reject() {
    // The close box (and Escape) on the last page finishes the set-up: the account exists by then.
    if (mainIsFinish) {
        // Ending with Accepted matters to a caller of exec(), which would otherwise take closing
        // the last page for a cancelled set-up.
        finishOnce();
        done(QDialog::Accepted);
        return;
    }
    QWizard::reject();
}

// The checks run from local to remote and stop at the first failure, so the user sees one message
// at a time: reserved name, e-mail, password length, retyped password, then the account request
// itself. The e-mail and password checks apply to new accounts only, so an existing account with a
// shorter password can still be entered.
bool Setup::setupUserUI(AccountServices& host, User& user, const QString& userName, const QString& password,
                        const QString* passwordAgain, const QString* email, bool newAccount, QWidget* owner,
                        bool savePassword) {
    // The reserved name is tested as the server would store it: " Supernode" is "supernode".
    if (normaliseUserName(userName) == QLatin1String(SUPERNODE_UNIQUE_ID)) {
        AccountMessages::userNameAlreadyInUseWarning(host, owner, userName);
        return false;
    }
    // Asks only for a non-empty text with an "@" in it: "a@b" passes, "ab" does not. A null email
    // skips the check.
    if (newAccount && email != nullptr && (email->isEmpty() || !email->contains(QLatin1Char('@')))) {
        AccountMessages::emailNotValidWarning(host, owner);
        return false;
    }
    if (newAccount) {
        // Counts code points rather than QString's UTF-16 units: a character outside the basic
        // plane takes two units, so four such emoji have a size() of 8 but count as 4 here.
        if (password.toUcs4().size() < AccountMessages::MIN_PASSWORD_LENGTH) {
            AccountMessages::passwordTooShort(host, owner, AccountMessages::MIN_PASSWORD_LENGTH);
            return false;
        }
        if (passwordAgain != nullptr && *passwordAgain != password) {
            AccountMessages::passwordsDontMatchWarning(host, owner);
            return false;
        }
    }
    CreateUserInfo info;
    // The name is sent in the same form that was tested against the reserved name. The password
    // goes through as typed, with its case and spaces.
    info.username = normaliseUserName(userName).toStdString();
    info.password = password.toStdWString();
    // Records whether an address was given at all, so that createUserAsyncWork can leave the
    // user's e-mail alone when there was none.
    info.hasEmail = email != nullptr;
    if (email != nullptr)
        info.email = email->toStdString();
    info.newAccount = newAccount;
    info.savePassword = savePassword;
    CreateUserResult result = CreateUserResult::NOT_CREATED;
    bool failed = false;
    // The work captures info, result and failed by reference, and they are read straight
    // afterwards, so this relies on runBusy returning only once the work has ended.
    host.runBusy(owner, QStringLiteral("Setting up account..."), [&](ActivityAndProgressCallback*) {
        try {
            result = createUserAsyncWork(user, info);
        } catch (const std::exception& error) {
            // createUserAsyncWork turns the failures it expects into result codes; other standard
            // exceptions end here instead of passing through runBusy. The flag then stops the
            // switch below from adding a second message about a refused account.
            failed = true;
            host.fatalError(QStringLiteral("Caught error in Setup::createUserAsyncWork"), error);
        }
    });
    if (failed)
        return false;
    switch (result) {
    case CreateUserResult::OK:
        return true;
    // The same code has two meanings: for a new account the name is taken, for an existing one the
    // name and password were not accepted.
    case CreateUserResult::NOT_CREATED:
        if (newAccount)
            AccountMessages::userNameAlreadyInUseWarning(host, owner, userName);
        else
            AccountMessages::cannotAuthenticateUser(host, owner);
        return false;
    case CreateUserResult::NETWORK_EXCEPTION:
        AccountMessages::cannotRegisterAtTheMoment(host, owner);
        return false;
    case CreateUserResult::INVALID_ARG_EXCEPTION:
        AccountMessages::invalidUserNameWarning(host, owner);
        return false;
    }
    return false;
}

// Shows no messages and reports by its return value. InvalidArgException is caught in two places
// on purpose: from making the id it means a malformed name, from the account call it means a
// refusal and becomes NOT_CREATED. Merging the two try blocks would give the user the wrong
// message.
Setup::CreateUserResult Setup::createUserAsyncWork(User& user, const CreateUserInfo& info) {
    UniqueID id;
    try {
        id = UniqueID(info.username);
    } catch (const InvalidArgException&) {
        return CreateUserResult::INVALID_ARG_EXCEPTION;
    }
    try {
        bool done;
        if (info.newAccount) {
            if (info.hasEmail)
                user.setEmail(info.email);
            done = user.createNewUser(id, info.password, info.savePassword);
        } else {
            // Recovery uses only the id and the password; the e-mail and savePassword entries of
            // info have no effect on this branch.
            done = user.recoverExistingUser(id, info.password);
        }
        return done ? CreateUserResult::OK : CreateUserResult::NOT_CREATED;
    } catch (NetworkException& error) {
        LOG_WARNING_EX("Couldn't reach the central server to set up the account", error);
        return CreateUserResult::NETWORK_EXCEPTION;
    } catch (InvalidArgException& error) {
        LOG_WARNING_EX("The central server refused the account's details", error);
        return CreateUserResult::NOT_CREATED;
    }
}

} // namespace Velmora::Frontend
