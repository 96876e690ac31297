/*
 * Runs a wizard that adds backup buddies by user name or e-mail address. Pressing Next makes
 * QWizard call validateCurrentPage, which does the page's work through the functions in core and
 * picks the following page with goTo; nextId then reports that choice and pageEntered prepares the
 * page shown. A user name leads straight to the result, while an address leads to a list of
 * matching accounts or to an invitation. A network failure at any step shows a message and closes
 * the wizard, with closedByFailure telling the callers further up to stop.
 */
#include "frontend/dialogs/AddBackupBuddy2.h"

#include "backup/BackupManager.h"
#include "frontend/dialogs/AccountMessages.h"
#include "frontend/dialogs/AccountServices.h"
#include "frontend/widgets/WizardButtons.h"
#include "locations/BackupBuddyBuilder.h"
#include "locations/BackupLocationCollection.h"
#include "platform/Exceptions.h"
#include "platform/Logging.h"
#include "runtime/UniqueID.h"
#include "supernode/SuperNode.h"

#include <QCheckBox>
#include <QFont>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace Velmora::Frontend {

const QString AddBackupBuddy2::ENTER_PERSONAL_MESSAGE = QStringLiteral(
    "Corvane lets us backup documents, photos and music to each other. Sign up and we can backup for free!");
// The {0} is replaced by the typed address just before the invite page is chosen.
const QString AddBackupBuddy2::MAIL_INVITE_MESSAGE = QStringLiteral(
    "{0} could not be added to your backup buddies list because they do not have a Corvane account.");

namespace {

// Plain text format matters here because the invite notice contains what the user typed: with Qt's
// automatic detection, markup in it could be rendered instead of shown.
QLabel* boldLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    QFont bold = label->font();
    bold.setBold(true);
    label->setFont(bold);
    return label;
}

} // namespace

// Binds the wizard's three outside actions to the real server and backup manager. Both are
// captured by reference, so they must outlive the returned Core and every wizard holding a copy of
// it. Passing a Core with other functions runs the wizard without a server.
AddBackupBuddy2::Core AddBackupBuddy2::Core::of(SuperNode& superNode, BackupManager& manager,
                                                const std::string& ownId) {
    Core core;
    core.ownId = ownId;
    core.getBackupBuddiesFromEmail = [&superNode](const std::string& email) {
        std::vector<UniqueID> ids;
        superNode.getBackupBuddiesFromEmail(email, ids);
        std::vector<std::string> texts;
        for (const UniqueID& id : ids)
            texts.push_back(id.toString());
        return texts;
    };
    // The server is asked first, and its answer fills the details from which the buddy is made.
    // False means the server doesn't know the id, in which case the collection is left untouched.
    core.addIfItExists = [&superNode, &manager](const UniqueID& id) {
        SuperNodeBuddyDetails details;
        if (!superNode.doesBackupAppExist(id.toString(), details))
            return false;
        // The factory is looked up at the time of the add, not when the Core is built, and an
        // unset one ends in an exception before anything is added.
        const auto& makeBuddy = manager.getServices().newBuddyFromDetails;
        if (!makeBuddy)
            THROW_EXCEPTION(Exception("This installation cannot make backup buddies"));
        std::unique_ptr<NewBackupBuddy> buddy = makeBuddy(details);
        manager.getCollection()._addBackupBuddy(*buddy, false);
        return true;
    };
    core.sendInviteEmail = [&superNode](const std::string& email, const std::string& message) {
        superNode.sendInviteEmail(email, message);
    };
    return core;
}

AddBackupBuddy2::AddBackupBuddy2(AccountServices& host, Core core, QWidget* owner)
    : QWizard(owner), host(host), core(std::move(core)) {
    setObjectName(QStringLiteral("AddBackupBuddy2"));
    setWindowTitle(QStringLiteral("Add Buddy"));
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                   Qt::MSWindowsFixedSizeDialogHint);
    setWizardStyle(QWizard::ModernStyle);
    setMinimumWidth(520);
    main = setUpWizardButtons(*this);
    // One button serves as both ways out: before the result page it rejects the wizard, and on the
    // result page, where pageEntered labels it OK, it accepts.
    connect(main, &QPushButton::clicked, this,
            [this] { done(currentId() == RESULT_PAGE ? QDialog::Accepted : QDialog::Rejected); });

    auto* entryPage = new QWizardPage(this);
    auto* entryLayout = new QVBoxLayout(entryPage);
    entryLayout->addWidget(boldLabel(QStringLiteral("Enter username or e-mail address of buddy"), entryPage));
    entry = new QLineEdit(entryPage);
    entry->setObjectName(QStringLiteral("entry"));
    entryLayout->addWidget(entry);
    entryLayout->addStretch();
    // Enter in the box takes the same path as the Next button, including the validation.
    connect(entry, &QLineEdit::returnPressed, this, &QWizard::next);
    setPage(ENTRY_PAGE, entryPage);

    auto* invitePage = new QWizardPage(this);
    auto* inviteLayout = new QVBoxLayout(invitePage);
    inviteNotice = boldLabel(QString(), invitePage);
    inviteNotice->setObjectName(QStringLiteral("inviteNotice"));
    inviteLayout->addWidget(inviteNotice);
    auto* explanation =
        new QLabel(QStringLiteral("Corvane can send this person an e-mail with instructions on how to "
                                  "install Corvane. You can also include a personal message."),
                   invitePage);
    explanation->setWordWrap(true);
    inviteLayout->addWidget(explanation);
    sendEmail = new QCheckBox(QStringLiteral("Send e-mail about Corvane to this person"), invitePage);
    sendEmail->setObjectName(QStringLiteral("sendEmail"));
    sendEmail->setChecked(true);
    inviteLayout->addWidget(sendEmail);
    personalMessage = new QPlainTextEdit(ENTER_PERSONAL_MESSAGE, invitePage);
    personalMessage->setObjectName(QStringLiteral("personalMessage"));
    inviteLayout->addWidget(personalMessage);
    // The signal fires only on a change, so the starting state has to agree by itself: the box is
    // ticked and the message field is enabled by default.
    connect(sendEmail, &QCheckBox::toggled, personalMessage, &QWidget::setEnabled);
    setPage(INVITE_PAGE, invitePage);

    auto* matchesPage = new QWizardPage(this);
    auto* matchesLayout = new QVBoxLayout(matchesPage);
    matchesLayout->addWidget(boldLabel(
        QStringLiteral(
            "The following buddies matched this e-mail address. Please choose which you want to add."),
        matchesPage));
    matches = new QListWidget(matchesPage);
    matches->setObjectName(QStringLiteral("matches"));
    matchesLayout->addWidget(matches);
    setPage(MATCHES_PAGE, matchesPage);

    auto* resultPage = new QWizardPage(this);
    auto* resultLayout = new QVBoxLayout(resultPage);
    resultLabel = new QLabel(resultPage);
    resultLabel->setObjectName(QStringLiteral("result"));
    resultLabel->setTextFormat(Qt::PlainText);
    resultLabel->setWordWrap(true);
    resultLayout->addWidget(resultLabel);
    addAnother = new QPushButton(QStringLiteral("Add another"), resultPage);
    addAnother->setObjectName(QStringLiteral("addAnother"));
    resultLayout->addWidget(addAnother, 0, Qt::AlignLeft);
    resultLayout->addStretch();
    // This closes with Accepted just as the OK button does, so AddAnother is what tells the two
    // endings apart. It must be set before done, which ends the dialog.
    connect(addAnother, &QPushButton::clicked, this, [this] {
        AddAnother = true;
        done(QDialog::Accepted);
    });
    setPage(RESULT_PAGE, resultPage);

    setStartId(ENTRY_PAGE);
    // Connected before the wizard is shown, so that pageEntered also runs for the first page and
    // sets nextPage there.
    connect(this, &QWizard::currentIdChanged, this, &AddBackupBuddy2::pageEntered);
}

// QWizard takes -1 to mean the last page. Elsewhere nextPage holds a real page id, so the wizard
// offers Next. On the invite and matches pages it is still that page's own id until validation
// calls goTo.
int AddBackupBuddy2::nextId() const {
    return currentId() == RESULT_PAGE ? -1 : nextPage;
}

// Must be called before validateCurrentPage returns true, since QWizard asks nextId right
// afterwards. It also has to run while the page being left is still current, because that is the
// page marked as the commit page.
void AddBackupBuddy2::goTo(int page) {
    nextPage = page;
    // The result page has no way back: what was added stays added.
    if (page == RESULT_PAGE)
        currentPage()->setCommitPage(true);
}

// After this call the wizard is already closing, so a caller must return false and do no more page
// work. The flag is needed because the helpers also return false for ordinary outcomes, such as an
// unknown buddy.
void AddBackupBuddy2::networkFailed() {
    AccountMessages::cannotConnectToSuperNodeWarning(host, this);
    closedByFailure = true;
    done(QDialog::Rejected);
}

bool AddBackupBuddy2::validateCurrentPage() {
    switch (currentId()) {
    case ENTRY_PAGE: {
        const QString text = entry->text().trimmed();
        if (text.isEmpty()) {
            host.genericMessageBox(this, QStringLiteral("Please a valid username or e-mail address"));
            return false;
        }
        if (text.contains(QLatin1Char('@'))) {
            if (!text.contains(QLatin1Char('.')) || text.contains(QLatin1Char(' ')) ||
                text.contains(QLatin1Char('\t'))) {
                AccountMessages::emailNotValidWarning(host, this);
                return false;
            }
            const bool found = chooseBuddiesByEmail(text);
            // False from the lookup means either no match or a failed connection. Without this
            // test, a failure would go on to offer an invitation.
            if (closedByFailure)
                return false;
            if (found) {
                goTo(MATCHES_PAGE);
            } else {
                // The replacement is made on a copy, since replace changes the string it is called
                // on and the message is a shared constant.
                inviteNotice->setText(QString(MAIL_INVITE_MESSAGE).replace(QStringLiteral("{0}"), text));
                goTo(INVITE_PAGE);
            }
            return true;
        }
        // The helper has already told the user the reason, so the page simply stays open for
        // another try, or closes after a network failure.
        if (!addBuddyByUniqueId(text))
            return false;
        resultLabel->setText(QStringLiteral("Buddy was successfully added."));
        goTo(RESULT_PAGE);
        return true;
    }
    case INVITE_PAGE:
        // With the box unticked the server isn't contacted, and the result page says that nobody
        // was added.
        if (sendEmail->isChecked()) {
            const QString address = entry->text();
            try {
                core.sendInviteEmail(address.toStdString(), personalMessage->toPlainText().toStdString());
            } catch (NetworkException& error) {
                LOG_WARNING_EX("Couldn't send the invitation", error);
                networkFailed();
                return false;
            }
            resultLabel->setText(QStringLiteral("An invite e-mail was successfully sent to ") + address);
        } else {
            resultLabel->setText(QStringLiteral("No buddies added."));
        }
        goTo(RESULT_PAGE);
        return true;
    case MATCHES_PAGE: {
        // Only the adds that took effect are counted.
        int added = 0;
        // A refused buddy doesn't stop the loop: with three ticked and the second unknown to the
        // server, a warning appears, the third is still tried and the result can be 2. A network
        // failure does stop it, without a result page; buddies added before it are not removed
        // again.
        for (int row = 0; row < matches->count(); ++row) {
            QListWidgetItem* item = matches->item(row);
            if (item->checkState() != Qt::Checked)
                continue;
            if (addBuddyByUniqueId(item->text()))
                ++added;
            if (closedByFailure)
                return false;
        }
        resultLabel->setText(QString::number(added) + QStringLiteral(" buddy(s) added."));
        goTo(RESULT_PAGE);
        return true;
    }
    default:
        return QWizard::validateCurrentPage();
    }
}

// Fills matched with the accounts found for the address, leaving out the user's own. True means
// the server found at least one account, even if only the user's own.
bool AddBackupBuddy2::chooseBuddiesByEmail(const QString& address) {
    std::vector<std::string> found;
    try {
        found = core.getBackupBuddiesFromEmail(address.toStdString());
    } catch (NetworkException& error) {
        LOG_WARNING_EX("Couldn't look the address up", error);
        networkFailed();
        return false;
    }
    // Tested before the own id is filtered out. If the server returns only that id, the matches
    // page opens with an empty list, rather than an invitation going to somebody who already has
    // an account.
    if (found.empty())
        return false;
    std::vector<std::string> others;
    for (const std::string& id : found)
        if (id != core.ownId)
            others.push_back(id);
    matched = std::move(others);
    return true;
}

// Shared by the entry page and the matches page. It returns true only after the add went through,
// and each false has already been explained to the user by a message.
bool AddBackupBuddy2::addBuddyByUniqueId(const QString& text) {
    UniqueID id;
    try {
        // The text is put into lower case first, so "Anna" is looked up as "anna". The constructor
        // throws for a name it doesn't accept, which is how invalid user names are recognised.
        id = UniqueID(text.toLower().toStdString());
    } catch (const InvalidArgException&) {
        AccountMessages::invalidUserNameWarning(host, this);
        return false;
    }
    // Compared after parsing, so the user's own name is caught whatever its capitals, and before
    // the server is contacted.
    if (id.toString() == core.ownId) {
        AccountMessages::cannotAddSelfAsBackupBuddyWarning(host, this);
        return false;
    }
    try {
        if (!core.addIfItExists(id)) {
            AccountMessages::superNodeCantFindBuddyWarning(host, this);
            return false;
        }
    } catch (NetworkException& error) {
        LOG_WARNING_EX("Couldn't add the buddy", error);
        networkFailed();
        return false;
    }
    return true;
}

// Runs after each page change, whether forwards or back, so whatever it sets up must bear being
// repeated.
void AddBackupBuddy2::pageEntered(int id) {
    switch (id) {
    case ENTRY_PAGE:
        // Coming back from the invite or matches page leaves that page's id in nextPage. This
        // resets it to a valid default until the next validation chooses again.
        nextPage = RESULT_PAGE;
        entry->setFocus();
        break;
    case INVITE_PAGE:
        personalMessage->setFocus();
        break;
    case MATCHES_PAGE:
        // The page can be entered again after going back and looking up another address, so the
        // old rows must go first. Earlier ticks are lost with them.
        matches->clear();
        if (matched) {
            for (const std::string& match : *matched) {
                // Giving the list as parent also inserts the item and hands over its ownership, so
                // no separate add is needed.
                auto* item = new QListWidgetItem(QString::fromStdString(match), matches);
                item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
                // An item shows a tick box only once it has a check state, so this is needed even
                // though nothing is ticked to begin with.
                item->setCheckState(Qt::Unchecked);
            }
        }
        break;
    case RESULT_PAGE:
        main->setText(QStringLiteral("&OK"));
        break;
    default:
        break;
    }
}

} // namespace Velmora::Frontend
