/*
 * Drives the add-buddy wizard page by page against a test server and checks where every kind of
 * entry leads. A name goes straight to the result page, an address with accounts goes to a list of
 * matches, and an address without one goes to an invitation. The wizard reaches the outside
 * through the callbacks that makeWizard fills in: lookups and invitations go over alice's
 * connection to the server, while an accepted buddy is merely noted in the fixture. The tests then
 * compare the page, the texts shown, the names recorded and the invitations the server holds.
 */
#include "frontend/dialogs/AddBackupBuddy2.h"
#include "frontend/support/QtTestEnvironment.h"
#include "frontend/support/ScriptedAccountServices.h"
#include "supernode/SuperNodeFixture.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>
#include <set>

namespace Velmora::Testing {
namespace {

using Frontend::AddBackupBuddy2;

// The wizard against the central server's stand-in; the collection's part of an add is recorded.
class AddBuddyWizardTest : public SuperNodeTest {
protected:
    // The base fixture is set up first because createAccount comes from it. The addresses are
    // chosen for the tests: bob's belongs to one account, carl and dora share one so that a lookup
    // gives two matches, and alice has her own so that she can look herself up.
    void SetUp() override {
        SuperNodeTest::SetUp();
        bob = createAccount("bob", L"bobpass1");
        bob.user->changeEmail(L"bobpass1", "bob@example.org");
        carl = createAccount("carl", L"carlpass");
        carl.user->changeEmail(L"carlpass", "shared@example.org");
        dora = createAccount("dora", L"dorapass");
        dora.user->changeEmail(L"dorapass", "shared@example.org");
        alice = createAccount("alice", L"alicepass");
        alice.user->changeEmail(L"alicepass", "alice@example.org");
    }

    // Builds and shows a wizard acting as alice. The callbacks hold references to alice's
    // connection and to this fixture, so the wizard must be gone before the fixture is. The tests
    // keep it in a local variable, which ends with the test body.
    std::unique_ptr<AddBackupBuddy2> makeWizard() {
        AddBackupBuddy2::Core core;
        core.ownId = "alice";
        // A reference to alice's client connection; inside this method it hides the fixture member
        // of the same name, which ANetworkFailureClosesTheWizard resets.
        SuperNode& server = *alice.superNode;
        core.getBackupBuddiesFromEmail = [&server](const std::string& email) {
            std::vector<UniqueID> ids;
            server.getBackupBuddiesFromEmail(email, ids);
            std::vector<std::string> texts;
            for (const UniqueID& id : ids)
                texts.push_back(id.toString());
            return texts;
        };
        // Answers whether the buddy was added. A name in refused fails before the server is asked,
        // which lets a test make an existing account fail; an unknown name fails at the server.
        // The name is recorded after both checks, so added holds successes alone.
        core.addIfItExists = [this, &server](const UniqueID& id) {
            SuperNodeBuddyDetails details;
            if (refused.count(id.toString()) || !server.doesBackupAppExist(id.toString(), details))
                return false;
            added.push_back(id.toString());
            return true;
        };
        core.sendInviteEmail = [&server](const std::string& email, const std::string& message) {
            server.sendInviteEmail(email, message);
        };
        auto wizard = std::make_unique<AddBackupBuddy2>(host, std::move(core));
        wizard->show();
        return wizard;
    }

    ScriptedAccountServices host;
    Client bob, carl, dora, alice;
    // Ids in the order the wizard added them, written as the wizard passed them on, so
    // lower-casing shows up here.
    std::vector<std::string> added;
    // Names whose add must fail although the account exists. It is read at the moment of the add,
    // so a test may fill it after the wizard is open.
    std::set<std::string> refused;
};

TEST_F(AddBuddyWizardTest, EntriesThatCannotBeAddedKeepTheFirstPage) {
    struct Case {
        const char* entry;
        const char* message;
    };
    const Case cases[] = {
        {"   ", "Please a valid username or e-mail address"},
        {"a@b", "Please enter a valid e-mail address."},
        {"a b@c.d", "Please enter a valid e-mail address."},
        {"Alice", "You cannot add yourself as a backup buddy."},
        {"nobody",
         "Couldn't find this buddy. Please check the name and make sure they have registered correctly."},
        {"not valid!", "User names must contain only lowercase letters, numbers or the underscore ('_') "
                       "character, and be less than "
                       "32 characters long"},
    };
    // One wizard serves the whole table, so a refused entry must also leave it ready for the next
    // one.
    auto wizard = makeWizard();
    for (const Case& c : cases) {
        // Messages pile up in the host; without clearing, the comparison with a single message
        // would fail from the second case on.
        host.messages.clear();
        wizard->entryBox()->setText(QString::fromUtf8(c.entry));
        wizard->next();
        EXPECT_EQ(wizard->currentId(), AddBackupBuddy2::ENTRY_PAGE) << c.entry;
        EXPECT_EQ(host.messages, QStringList{QString::fromUtf8(c.message)}) << c.entry;
    }
    EXPECT_TRUE(added.empty());
    EXPECT_EQ(wizard->mainButton()->text(), QStringLiteral("Cancel"));
}

TEST_F(AddBuddyWizardTest, ANameIsAddedLowerCasedAndTheResultPageHasNoWayBack) {
    auto wizard = makeWizard();
    saveScreenshot(*wizard, QStringLiteral("add-buddy-entry"));
    // Real key events are used here instead of setText, so that Return in the entry box is shown
    // to act like Next.
    QTest::keyClicks(wizard->entryBox(), QStringLiteral("Bob"));
    QTest::keyClick(wizard->entryBox(), Qt::Key_Return);
    ASSERT_EQ(wizard->currentId(), AddBackupBuddy2::RESULT_PAGE) << host.messages.join('\n').toStdString();
    // "Bob" was typed and "bob" arrives at the core, so the conversion happens in the wizard
    // before the callback is called.
    EXPECT_EQ(added, std::vector<std::string>{"bob"});
    EXPECT_EQ(wizard->resultText()->text(), QStringLiteral("Buddy was successfully added."));
    EXPECT_FALSE(wizard->button(QWizard::BackButton)->isEnabled());
    EXPECT_EQ(wizard->mainButton()->text(), QStringLiteral("&OK"));
    saveScreenshot(*wizard, QStringLiteral("add-buddy-result"));
    // Asking for another buddy closes this wizard and leaves the AddAnother flag set, for whoever
    // opened it to read afterwards.
    wizard->addAnotherButton()->click();
    EXPECT_TRUE(wizard->AddAnother);
    EXPECT_FALSE(wizard->isVisible());
}

TEST_F(AddBuddyWizardTest, AnAddressOffersItsUsersAndOnlyTheAddsThatWorkAreCounted) {
    auto wizard = makeWizard();
    wizard->entryBox()->setText(QStringLiteral("bob@example.org"));
    wizard->next();
    ASSERT_EQ(wizard->currentId(), AddBackupBuddy2::MATCHES_PAGE);
    ASSERT_EQ(wizard->matchesList()->count(), 1);
    EXPECT_EQ(wizard->matchesList()->item(0)->text(), QStringLiteral("bob"));
    // Matches start unticked, so a user who merely presses Next adds nobody.
    EXPECT_EQ(wizard->matchesList()->item(0)->checkState(), Qt::Unchecked);
    // Back from the matches leads to the entry; the shared address then offers two users.
    wizard->back();
    ASSERT_EQ(wizard->currentId(), AddBackupBuddy2::ENTRY_PAGE);
    wizard->entryBox()->setText(QStringLiteral("shared@example.org"));
    wizard->next();
    ASSERT_EQ(wizard->matchesList()->count(), 2);
    saveScreenshot(*wizard, QStringLiteral("add-buddy-matches"));
    // Both rows are ticked below, but dora's add returns false. The total therefore has to count
    // successful callbacks, giving 1, and not ticked rows, which would give 2.
    refused.insert("dora");
    for (int row = 0; row < 2; ++row)
        wizard->matchesList()->item(row)->setCheckState(Qt::Checked);
    wizard->next();
    ASSERT_EQ(wizard->currentId(), AddBackupBuddy2::RESULT_PAGE);
    EXPECT_EQ(wizard->resultText()->text(), QStringLiteral("1 buddy(s) added."));
    EXPECT_EQ(added, std::vector<std::string>{"carl"});
}

// The address does belong to an account, so the matches page opens and not the invitation, yet
// alice herself must not be offered. Going on from the empty list is allowed and reports zero
// adds.
TEST_F(AddBuddyWizardTest, AnAddressOnlyTheUserHasGivesAnEmptyChoice) {
    auto wizard = makeWizard();
    wizard->entryBox()->setText(QStringLiteral("alice@example.org"));
    wizard->next();
    ASSERT_EQ(wizard->currentId(), AddBackupBuddy2::MATCHES_PAGE);
    EXPECT_EQ(wizard->matchesList()->count(), 0);
    wizard->next();
    EXPECT_EQ(wizard->resultText()->text(), QStringLiteral("0 buddy(s) added."));
}

TEST_F(AddBuddyWizardTest, AnUnknownAddressIsInvitedWithThePersonalMessage) {
    auto wizard = makeWizard();
    wizard->entryBox()->setText(QStringLiteral("newcomer@example.org"));
    wizard->next();
    ASSERT_EQ(wizard->currentId(), AddBackupBuddy2::INVITE_PAGE);
    EXPECT_EQ(wizard->findChild<QLabel*>(QStringLiteral("inviteNotice"))->text(),
              QStringLiteral(
                  "newcomer@example.org could not be added to your backup buddies list because they do not "
                  "have a Corvane account."));
    EXPECT_EQ(wizard->personalMessageBox()->toPlainText(), AddBackupBuddy2::ENTER_PERSONAL_MESSAGE);
    // The box starts ticked: the first click unticks it and disables the message, the second
    // restores both. The text is set after that, while the message can be edited.
    wizard->sendEmailBox()->click();
    EXPECT_FALSE(wizard->personalMessageBox()->isEnabled());
    wizard->sendEmailBox()->click();
    EXPECT_TRUE(wizard->personalMessageBox()->isEnabled());
    wizard->personalMessageBox()->setPlainText(QStringLiteral("Join me!"));
    saveScreenshot(*wizard, QStringLiteral("add-buddy-invite"));
    wizard->next();
    ASSERT_EQ(wizard->currentId(), AddBackupBuddy2::RESULT_PAGE);
    EXPECT_EQ(wizard->resultText()->text(),
              QStringLiteral("An invite e-mail was successfully sent to newcomer@example.org"));
    const auto invitations = accounts->invitations();
    // An assertion that ends the test, because the lines after it index the first element.
    ASSERT_EQ(invitations.size(), 1u);
    EXPECT_EQ(invitations[0].from, "alice");
    EXPECT_EQ(invitations[0].email, "newcomer@example.org");
    EXPECT_EQ(invitations[0].message, "Join me!");

    auto second = makeWizard();
    second->entryBox()->setText(QStringLiteral("other@example.org"));
    second->next();
    // A single click leaves the box unticked, so Next reaches the result page without sending
    // anything. The count below stays at the 1 left by the first wizard.
    second->sendEmailBox()->click();
    second->next();
    EXPECT_EQ(second->resultText()->text(), QStringLiteral("No buddies added."));
    EXPECT_EQ(accounts->invitations().size(), 1u);
}

TEST_F(AddBuddyWizardTest, ANetworkFailureClosesTheWizard) {
    auto wizard = makeWizard();
    // The fixture's server goes away after the wizard has opened, so the failure strikes during
    // the lookup. "bob" is a name that would otherwise be added, which leaves the lost connection
    // as the sole reason for the rejection.
    server.reset();
    wizard->entryBox()->setText(QStringLiteral("bob"));
    wizard->next();
    EXPECT_FALSE(wizard->isVisible());
    EXPECT_EQ(wizard->result(), QDialog::Rejected);
    EXPECT_EQ(host.messages,
              QStringList{QStringLiteral("Unable to connect to corvane.example. Please check your "
                                         "internet connection and try again.")});
}

} // namespace
} // namespace Velmora::Testing
