/*
 * Tests the strength and match labels, the account set-up behind the wizard, the wizard's pages,
 * and the log-in offered to a guest. setupUserUI is first called directly, to pin down which
 * faults are caught before the server is asked; the wizard tests then go through the buttons. The
 * fixtures build on one another: SuperNodeTest gives the server, AccountSetupTest adds a client
 * and a recording host, and SetupWizardTest adds a shown wizard with a recorded file page. A modal
 * box is answered by a handler registered before the call that opens it.
 */
#include "frontend/dialogs/AccountDialogs.h"
#include "frontend/dialogs/CannotConnectSuperNode.h"
#include "frontend/dialogs/PasswordStrengthLabel.h"
#include "frontend/dialogs/Setup.h"
#include "frontend/support/ModalAnswer.h"
#include "frontend/support/QtTestEnvironment.h"
#include "frontend/support/ScriptedAccountServices.h"
#include "platform/Settings.h"
#include "supernode/SuperNodeFixture.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <gtest/gtest.h>

namespace Velmora::Testing {
namespace {

using Frontend::PasswordStrengthLabel;
using SetupWizard = Frontend::Setup;

TEST(PasswordStrength, ScoresAndGrades) {
    struct Case {
        QString password;
        int score;
        const char* grade;
    };
    // The table also marks out the grades: 14 and 19 are Weak, 47 is Medium, 51 Strong, 73 and 100
    // Very strong. Too short depends on the length, not the score: abcdef has exactly the minimum
    // of 6 and is Weak, while abc with 3 is Too short.
    const Case cases[] = {
        {QStringLiteral("abcdef"), 14, "Weak"},
        {QStringLiteral("abcdefgh1"), 51, "Strong"},
        {QStringLiteral("Abcdefgh1!"), 100, "Very strong"},
        {QStringLiteral("123456"), 19, "Weak"},
        {QStringLiteral("abc"), 2, "Too short"},
        {QStringLiteral("abcdefg1"), 47, "Medium"},
        {QString(), 0, "Too short"},
        // A symbol outside the basic plane is one character, not two.
        {QString::fromUtf8("\xF0\x9F\x98\x80") + QStringLiteral("abcde1"), 73, "Very strong"},
    };
    for (const Case& c : cases) {
        // toUcs4 counts characters where QString::size counts UTF-16 units. The last password has
        // a size of 8, two units for the symbol and six for abcde1, but a length of 7 here.
        const int length = static_cast<int>(c.password.toUcs4().size());
        EXPECT_EQ(PasswordStrengthLabel::passwordStrength(c.password), c.score) << c.password.toStdString();
        EXPECT_EQ(PasswordStrengthLabel::strengthText(length, 6, c.score).toStdString(), c.grade)
            << c.password.toStdString();
    }
}

TEST(PasswordStrength, TheMatchLabelWaitsForTheSecondBox) {
    QWidget form;
    auto* first = new QLineEdit(&form);
    auto* second = new QLineEdit(&form);
    // Both labels start with a text so that the empty checks prove the constructor cleared them.
    auto* strength = new QLabel(QStringLiteral("old"), &form);
    auto* matches = new QLabel(QStringLiteral("old"), &form);
    ScriptedAccountServices host;
    auto* label = new PasswordStrengthLabel(*first, *second, *strength, *matches, 6, &host);
    EXPECT_TRUE(strength->text().isEmpty());
    EXPECT_TRUE(matches->text().isEmpty());
    QTest::keyClicks(first, QStringLiteral("abc"));
    EXPECT_EQ(strength->text(), QStringLiteral("Too short"));
    EXPECT_TRUE(strength->styleSheet().contains(QStringLiteral("red")));
    first->clear();
    EXPECT_TRUE(matches->text().isEmpty());
    QTest::keyClicks(first, QStringLiteral("abcdefgh1"));
    EXPECT_EQ(strength->text(), QStringLiteral("Strong"));
    // The first box is filled, but no verdict is given while the second is empty; a Mismatch here
    // would come before the user had typed anything there.
    EXPECT_TRUE(matches->text().isEmpty());
    QTest::keyClicks(second, QStringLiteral("abc"));
    EXPECT_EQ(matches->text(), QStringLiteral("Mismatch"));
    // Typing abc changed the label without a message. checkMatches is what tells the user through
    // the host, besides returning false.
    EXPECT_FALSE(label->checkMatches());
    EXPECT_EQ(host.messages,
              QStringList{QStringLiteral("The two passwords do not match. Please try again.")});
    // keyClicks types on after the text already there: abc and defgh1 make abcdefgh1, the same as
    // the first box.
    QTest::keyClicks(second, QStringLiteral("defgh1"));
    EXPECT_EQ(matches->text(), QStringLiteral("Matches"));
    EXPECT_TRUE(label->checkMatches());
    form.show();
    saveScreenshot(form, QStringLiteral("password-strength"));
}

class AccountSetupTest : public SuperNodeTest {
protected:
    void SetUp() override {
        // The base goes first, since makeClient and manager come from it. manager.client is then
        // pointed at the client under test, and a test that brings in another client switches it
        // again.
        SuperNodeTest::SetUp();
        client = makeClient();
        manager.client = client.superNode.get();
    }

    // Not the googletest hook SetUp, from which it differs by one capital. The second password and
    // the e-mail are pointers because null is a valid value: an existing account is set up without
    // either, as the direct calls to setupUserUI further down do.
    bool setUp(const QString& name, const QString& password, const QString* again, const QString* email,
               bool newAccount) {
        return SetupWizard::setupUserUI(host, *client.user, name, password, again, email, newAccount, nullptr,
                                        false);
    }

    ScriptedAccountServices host;
    Client client;
};

TEST_F(AccountSetupTest, EntriesAreCheckedInOrderBeforeTheServerIsAsked) {
    const QString good = QStringLiteral("secret1");
    const QString other = QStringLiteral("secret2");
    const QString mail = QStringLiteral("a@example.org");
    const QString noAt = QStringLiteral("example.org");
    const QString empty;
    struct Case {
        QString name;
        QString password;
        const QString* again;
        const QString* email;
        QString message;
    };
    // The fourth row has two faults, a password of 3 characters and a second entry that differs
    // from it. The one message expected is about the length, so the length is checked before the
    // match. The first row's message quotes the name as typed, with its leading space and capital.
    const Case cases[] = {
        {QStringLiteral(" Supernode"), good, &good, &mail,
         QStringLiteral("The username \" Supernode\" is already in use. Please choose a different username")},
        {QStringLiteral("alice"), good, &good, &empty,
         QStringLiteral("Please enter a valid e-mail address.")},
        {QStringLiteral("alice"), good, &good, &noAt, QStringLiteral("Please enter a valid e-mail address.")},
        {QStringLiteral("alice"), QStringLiteral("abc"), &other, &mail,
         QStringLiteral(
             "The password is too short - please give a password which is at least 6 characters long")},
        {QStringLiteral("alice"), good, &other, &mail,
         QStringLiteral("The two passwords do not match. Please try again.")},
        {QStringLiteral("not valid!"), good, &good, &mail,
         QStringLiteral(
             "User names must contain only lowercase letters, numbers or the underscore ('_') character, "
             "and be less than 32 characters long")},
    };
    for (const Case& c : cases) {
        host.messages.clear();
        EXPECT_FALSE(setUp(c.name, c.password, c.again, c.email, true)) << c.name.toStdString();
        EXPECT_EQ(host.messages, QStringList{c.message}) << c.name.toStdString();
    }
    // Holds after all the rows together: a request from any one of them would fail here.
    EXPECT_TRUE(server->received().empty());
}

TEST_F(AccountSetupTest, ANewAccountIsMadeUnderTheTrimmedLowerCasedName) {
    const QString password = QStringLiteral("Str0ng!pass");
    const QString mail = QStringLiteral("alice@example.org");
    // The capital is lowered and the trailing space dropped, so the account is registered as
    // alice_1. The test stops here on failure, as the rest needs the account.
    ASSERT_TRUE(setUp(QStringLiteral("Alice_1 "), password, &password, &mail, true))
        << host.messages.join('\n').toStdString();
    EXPECT_TRUE(host.messages.isEmpty());
    EXPECT_EQ(host.busyCaptions, QStringList{QStringLiteral("Setting up account...")});
    EXPECT_TRUE(accounts->accountExists("alice_1"));
    EXPECT_EQ(client.user->getUniqueID().toString(), "alice_1");
    EXPECT_EQ(client.user->getEmail(), "alice@example.org");

    // The same name again is taken; an existing account is told its password was wrong, with
    // neither the e-mail nor the length checked first.
    Client second = makeClient();
    manager.client = second.superNode.get();
    EXPECT_FALSE(SetupWizard::setupUserUI(host, *second.user, QStringLiteral("alice_1"), password, &password,
                                          &mail, true, nullptr, false));
    EXPECT_EQ(
        host.messages.last(),
        QStringLiteral("The username \"alice_1\" is already in use. Please choose a different username"));
    EXPECT_FALSE(SetupWizard::setupUserUI(host, *second.user, QStringLiteral("alice_1"),
                                          QStringLiteral("abc"), nullptr, nullptr, false, nullptr, false));
    EXPECT_EQ(host.messages.last(), QStringLiteral("Your password was incorrect. Please try again."));
    EXPECT_TRUE(SetupWizard::setupUserUI(host, *second.user, QStringLiteral("ALICE_1"), password, nullptr,
                                         nullptr, false, nullptr, false));
    EXPECT_EQ(second.user->getUniqueID().toString(), "alice_1");
}

TEST_F(AccountSetupTest, AnUnreachableServerOffersTheProxySettings) {
    server.reset();
    const QString password = QStringLiteral("secret1");
    const QString mail = QStringLiteral("a@example.org");
    QString shown;
    // Registered before setUp is called, because the box opens inside that call and blocks it
    // until a button is clicked. Its text is copied out here, since the box may be gone once setUp
    // returns.
    whenModalOpens([&](QWidget& dialog) {
        shown = dialog.findChild<QLabel*>(QStringLiteral("message"))->text();
        saveScreenshot(dialog, QStringLiteral("cannot-connect-supernode"));
        QTest::mouseClick(dialog.findChild<QPushButton*>(QStringLiteral("networkSettings")), Qt::LeftButton);
    });
    EXPECT_FALSE(setUp(QStringLiteral("bob"), password, &password, &mail, true));
    EXPECT_EQ(shown,
              QStringLiteral("Cannot connect to corvane.example to create your account. Please check your "
                             "internet settings and try again."));
    ASSERT_EQ(host.networkSettings.size(), 1u);
    EXPECT_EQ(host.networkSettings[0], Frontend::OptionsPages::PROXY);
}

// Without a central server in the settings no connection is tried: the box says what is missing
// and where it is set.
TEST_F(AccountSetupTest, NoCentralServerSetIsNamedAsSuch) {
    // The setting is a global that outlives the test, so it is kept and put back below; otherwise
    // tests that follow in the same process could run without a server address.
    const std::string address = SUPERNODE_ADDRESS;
    SUPERNODE_ADDRESS = "";
    const QString password = QStringLiteral("secret1");
    const QString mail = QStringLiteral("a@example.org");
    QString shown;
    whenModalOpens([&](QWidget& dialog) {
        shown = dialog.findChild<QLabel*>(QStringLiteral("message"))->text();
        QTest::mouseClick(dialog.findChild<QPushButton*>(QStringLiteral("ok")), Qt::LeftButton);
    });
    EXPECT_FALSE(setUp(QStringLiteral("bob"), password, &password, &mail, true));
    SUPERNODE_ADDRESS = address;
    EXPECT_TRUE(
        shown.startsWith(QStringLiteral("No central server is set up: the setting SUPERNODE_ADDRESS is "
                                        "empty. Name the server as host:port in constants.xml")))
        << shown.toStdString();
    EXPECT_FALSE(shown.contains(QStringLiteral("internet settings")));
}

// The choose-backups page as the wizard drives it.
class RecordingFileChoice : public Frontend::SetupFileChoice {
public:
    // The label takes the place of the file tree and belongs to the parent widget, as Qt deletes
    // children with their parent. The member calls is a reference, so the record stays readable
    // after the wizard has destroyed this object.
    explicit RecordingFileChoice(QWidget* parent, std::vector<std::string>& calls)
        : tree(new QLabel(QStringLiteral("Number of selected files:"), parent)), calls(calls) {}
    QWidget* widget() override { return tree; }
    void refreshAndPreselectDocuments() override { calls.push_back("refresh"); }
    void finish() override { calls.push_back("finish"); }
    QLabel* tree;
    std::vector<std::string>& calls;
};

class SetupWizardTest : public AccountSetupTest {
protected:
    void SetUp() override {
        AccountSetupTest::SetUp();
        wizard = std::make_unique<SetupWizard>(
            host, *client.user,
            [this](QWidget* parent) { return std::make_unique<RecordingFileChoice>(parent, choiceCalls); },
            [this](QWidget*) { ++reminders; });
        wizard->show();
    }
    void TearDown() override {
        // The wizard goes before the base is torn down, because it works with the base's client
        // and host. It also has to go before the members are destroyed: they go in reverse order
        // of declaration, so choiceCalls would die while the wizard and its page still refer to
        // it.
        wizard.reset();
        AccountSetupTest::TearDown();
    }
    void next() { wizard->next(); }

    std::unique_ptr<SetupWizard> wizard;
    std::vector<std::string> choiceCalls;
    int reminders = 0;
};

TEST_F(SetupWizardTest, ANewAccountWalksThroughTheThreePagesAndFinishes) {
    saveScreenshot(*wizard, QStringLiteral("setup-page0"));
    EXPECT_EQ(wizard->mainButton()->text(), QStringLiteral("Cancel"));
    next();
    ASSERT_EQ(wizard->currentId(), SetupWizard::DETAILS_PAGE);
    EXPECT_TRUE(host.messages.isEmpty());
    EXPECT_EQ(wizard->currentPage()->title(), QStringLiteral("Please choose a username and password"));
    EXPECT_TRUE(wizard->emailBox()->isVisible());
    EXPECT_TRUE(wizard->passwordAgainBox()->isVisible());
    EXPECT_FALSE(wizard->forgotPasswordButton()->isVisible());
    QTest::keyClicks(wizard->userNameBox(), QStringLiteral("Alice_1 "));
    // The box lower-cases while typing but leaves the trailing space; that is cut off later, as
    // the account is found under alice_1 below.
    EXPECT_EQ(wizard->userNameBox()->text(), QStringLiteral("alice_1 "));
    QTest::keyClicks(wizard->passwordBox(), QStringLiteral("Abcdefgh1!"));
    EXPECT_EQ(wizard->strengthText()->text(), QStringLiteral("Very strong"));
    QTest::keyClicks(wizard->passwordAgainBox(), QStringLiteral("Abcdefgh1!"));
    QTest::keyClicks(wizard->emailBox(), QStringLiteral("alice@example.org"));
    saveScreenshot(*wizard, QStringLiteral("setup-page1-new"));
    // Unticking the saved password warns and stays unticked.
    wizard->savePasswordBox()->click();
    EXPECT_FALSE(wizard->savePasswordBox()->isChecked());
    ASSERT_EQ(host.messages.size(), 1);
    EXPECT_TRUE(host.messages[0].startsWith(QStringLiteral("You have chosen not to save your password")));
    next();
    ASSERT_EQ(wizard->currentId(), SetupWizard::FILES_PAGE) << host.messages.join('\n').toStdString();
    EXPECT_TRUE(accounts->accountExists("alice_1"));
    EXPECT_EQ(wizard->mainButton()->text(), QStringLiteral("Finish"));
    // The account exists by now, so there is no way back to the page that made it.
    EXPECT_FALSE(wizard->button(QWizard::BackButton)->isEnabled());
    EXPECT_EQ(choiceCalls, std::vector<std::string>{"refresh"});
    saveScreenshot(*wizard, QStringLiteral("setup-page2"));
    // The close box on the last page finishes, once.
    wizard->close();
    EXPECT_EQ(wizard->result(), QDialog::Accepted);
    // The whole list is compared, so a second finish from closing would show as an extra entry.
    EXPECT_EQ(choiceCalls, (std::vector<std::string>{"refresh", "finish"}));
}

TEST_F(SetupWizardTest, AnExistingAccountIsWarnedOfAndAWrongPasswordKeepsPageOne) {
    createAccount("carol", L"rightpass");
    wizard->existingAccountButton()->click();
    next();
    ASSERT_EQ(host.messages.size(), 1);
    EXPECT_TRUE(host.messages[0].startsWith(QStringLiteral(
        "Please note: Each Corvane account can only be used on one computer at any one time. \n\n")));
    EXPECT_TRUE(host.messages[0].contains(QStringLiteral("\"Guest\"")));
    ASSERT_EQ(wizard->currentId(), SetupWizard::DETAILS_PAGE);
    EXPECT_EQ(wizard->currentPage()->title(), QStringLiteral("Please enter your username and password"));
    EXPECT_FALSE(wizard->emailBox()->isVisible());
    EXPECT_FALSE(wizard->passwordAgainBox()->isVisible());
    EXPECT_FALSE(wizard->strengthText()->isVisible());
    EXPECT_TRUE(wizard->forgotPasswordButton()->isVisible());
    saveScreenshot(*wizard, QStringLiteral("setup-page1-existing"));
    QTest::keyClicks(wizard->userNameBox(), QStringLiteral("carol"));
    QTest::keyClicks(wizard->passwordBox(), QStringLiteral("wrong"));
    next();
    EXPECT_EQ(wizard->currentId(), SetupWizard::DETAILS_PAGE);
    EXPECT_EQ(host.messages.last(), QStringLiteral("Your password was incorrect. Please try again."));
    EXPECT_EQ(wizard->userNameBox()->text(), QStringLiteral("carol"));
    wizard->forgotPasswordButton()->click();
    EXPECT_EQ(reminders, 1);
    // Closing before the last page cancels.
    wizard->close();
    EXPECT_EQ(wizard->result(), QDialog::Rejected);
    // The file page was never entered, so neither refresh nor finish was called.
    EXPECT_TRUE(choiceCalls.empty());
}

TEST_F(AccountSetupTest, TheGuestLogInRetriesWithTheNameKeptAndEndsOnCancel) {
    createAccount("dave", L"davepass");
    Client guest = makeClient();
    manager.client = guest.superNode.get();
    std::vector<std::pair<QString, QString>> shown;
    int round = 0;
    // The callback takes the place of showing the dialog: it fills the boxes and returns the
    // dialog result. First round: both boxes are empty, ++round gives 1 and the password is wrong.
    // Second round: the name is still dave, ++round gives 2 and davepass is entered, which ends
    // the loop with true.
    const bool done =
        Frontend::runGuestLogIn(host, *guest.user, nullptr, {}, [&](Frontend::UserSetupWizard& logIn) {
            shown.emplace_back(logIn.userNameTextBox->text(), logIn.passwordTextBox->text());
            if (round == 0)
                saveScreenshot(logIn, QStringLiteral("guest-log-in"));
            logIn.userNameTextBox->setText(QStringLiteral("dave"));
            logIn.passwordTextBox->setText(++round == 1 ? QStringLiteral("wrong")
                                                        : QStringLiteral("davepass"));
            return static_cast<int>(QDialog::Accepted);
        });
    EXPECT_TRUE(done);
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0], std::make_pair(QString(), QString()));
    // The name is carried over from the failed round, the password is not.
    EXPECT_EQ(shown[1], std::make_pair(QStringLiteral("dave"), QString()));
    EXPECT_EQ(host.messages, QStringList{QStringLiteral("Your password was incorrect. Please try again.")});
    EXPECT_EQ(guest.user->getUniqueID().toString(), "dave");

    Client another = makeClient();
    // A cancel in the first round returns false at once. A loop that took it for a failed password
    // would never end, since this callback cancels each time.
    EXPECT_FALSE(Frontend::runGuestLogIn(host, *another.user, nullptr, {}, [](Frontend::UserSetupWizard&) {
        return static_cast<int>(QDialog::Rejected);
    }));
}

} // namespace
} // namespace Velmora::Testing
