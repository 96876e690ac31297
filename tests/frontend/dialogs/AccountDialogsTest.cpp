/*
 * Drives the dialogs that change a password or e-mail address, send a password reminder and check
 * the connection, by filling their boxes and clicking their buttons. All tests but the last use
 * the fixture's server, and server.reset() in mid-test leaves the same client without a
 * connection. What a dialog tells the user lands in the scripted host's lists, which the tests
 * read straight after the click. The connection check gets its router answers from a scripted
 * struct and its incoming port from a real socket that the test holds.
 */
#include "frontend/dialogs/AccountDialogs.h"

#include "frontend/dialogs/CheckConnectionDialog.h"
#include "frontend/support/ModalAnswer.h"
#include "frontend/support/QtTestEnvironment.h"
#include "frontend/support/ScriptedAccountServices.h"
#include "platform/Exceptions.h"
#include "supernode/SuperNodeFixture.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Velmora::Testing {
namespace {

using Frontend::ChangeDetails;
using Frontend::ChangePasswordDialog;
using Frontend::CheckConnectionDialog;
using Frontend::PasswordReminder;

class AccountDialogsTest : public SuperNodeTest {
protected:
    // Googletest builds a new fixture object for each test, so the recorded lists start empty and
    // can be compared whole.
    ScriptedAccountServices host;
};

TEST_F(AccountDialogsTest, AFiveCharacterPasswordIsSetUnderTooShortAndAWrongOldOneKeepsTheDialog) {
    Client erin = createAccount("erin", L"erinpass");
    ChangePasswordDialog dialog(host, *erin.user);
    dialog.show();
    QTest::keyClicks(dialog.oldPasswordBox(), QStringLiteral("wrongpass"));
    QTest::keyClicks(dialog.newPasswordBox(), QStringLiteral("abcde"));
    EXPECT_EQ(dialog.strengthText()->text(), QStringLiteral("Too short"));
    QTest::keyClicks(dialog.confirmBox(), QStringLiteral("abcdx"));
    EXPECT_EQ(dialog.matchesText()->text(), QStringLiteral("Mismatch"));
    saveScreenshot(dialog, QStringLiteral("change-password"));
    dialog.changeButton()->click();
    // The old password is wrong as well, yet the mismatch is the one message: the two new entries
    // are compared before the old password is tried.
    EXPECT_EQ(host.messages,
              QStringList{QStringLiteral("The two passwords do not match. Please try again.")});
    EXPECT_TRUE(host.busyCaptions.isEmpty());

    dialog.confirmBox()->setText(QStringLiteral("abcde"));
    // Both boxes now hold the five characters abcde. The strength label called that too short, but
    // the label is advice here and does not stop the click.
    dialog.changeButton()->click();
    EXPECT_EQ(host.busyCaptions, QStringList{QStringLiteral("Changing password")});
    EXPECT_EQ(host.messages.last(), QStringLiteral("Your password was incorrect. Please try again."));
    EXPECT_TRUE(dialog.isVisible());

    dialog.oldPasswordBox()->setText(QStringLiteral("erinpass"));
    dialog.changeButton()->click();
    EXPECT_EQ(host.messages.last(), QStringLiteral("Password successfully changed."));
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_TRUE(host.fatalErrors.isEmpty());
    // The server holds the new password: a fresh installation takes the account over with it.
    Client elsewhere = makeClient();
    manager.client = elsewhere.superNode.get();
    EXPECT_TRUE(elsewhere.user->recoverExistingUser(UniqueID("erin"), L"abcde"));
}

// Calls changePasswordAsync directly for the outcomes that its return value tells apart, then goes
// through a dialog for the case that ends in an unexpected error.
TEST_F(AccountDialogsTest, APasswordChangeTellsItsOutcomes) {
    Client frank = createAccount("frank", L"frankpass");
    EXPECT_EQ(ChangePasswordDialog::changePasswordAsync(*frank.user, L"nope", L"newpass1", true, nullptr),
              ChangePasswordDialog::WRONG_PASSWORD);
    // From here the password given is the right one, so the missing server is the sole reason left
    // for a failure.
    server.reset();
    EXPECT_EQ(
        ChangePasswordDialog::changePasswordAsync(*frank.user, L"frankpass", L"newpass1", true, nullptr),
        ChangePasswordDialog::NO_CONNECTION);
    // Without a client the core refuses: told, and the dialog stays, not a fatal error.
    User loose(true, nullptr);
    // The old password box stays empty. The new pair matches, so the click gets past the
    // comparison and reaches the core.
    ChangePasswordDialog dialog(host, loose);
    dialog.newPasswordBox()->setText(QStringLiteral("abcdef"));
    dialog.confirmBox()->setText(QStringLiteral("abcdef"));
    dialog.show();
    dialog.changeButton()->click();
    EXPECT_EQ(host.messages.last(), QStringLiteral("An unexpected error occurred"));
    EXPECT_TRUE(dialog.isVisible());
    EXPECT_TRUE(host.fatalErrors.isEmpty());
}

TEST_F(AccountDialogsTest, AnEmailChangeNeedsAnAtAndTheRightPassword) {
    Client gina = createAccount("gina", L"ginapass");
    ChangeDetails dialog(host, *gina.user);
    dialog.show();
    const size_t before = server->received().size();
    dialog.passwordBox()->setText(QStringLiteral("ginapass"));
    dialog.emailBox()->setText(QStringLiteral("ab"));
    dialog.changeButton()->click();
    EXPECT_EQ(host.messages.last(), QStringLiteral("Please enter a valid e-mail address."));
    // The entry ab has no at sign, so it is turned down locally: the server's count has not moved
    // although the password was right.
    EXPECT_EQ(server->received().size(), before);

    dialog.passwordBox()->setText(QStringLiteral("wrong"));
    // The entry a@ is enough to pass the check, since nothing is required after the at sign; the
    // attempt then fails on the password alone.
    dialog.emailBox()->setText(QStringLiteral("a@"));
    dialog.changeButton()->click();
    EXPECT_EQ(host.messages.last(), QStringLiteral("Your password was incorrect. Please try again."));
    EXPECT_TRUE(dialog.isVisible());

    dialog.passwordBox()->setText(QStringLiteral("ginapass"));
    // The e-mail box is not filled again: it still holds a@ from the refused attempt, which is the
    // address checked on the user below.
    dialog.changeButton()->click();
    EXPECT_EQ(host.messages.last(), QStringLiteral("Email successfully changed."));
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_GT(server->received().size(), before);
    EXPECT_EQ(gina.user->getEmail(), "a@");
}

TEST_F(AccountDialogsTest, TheReminderClosesWhateverTheAnswer) {
    Client hal = createAccount("hal", L"halpass1");
    // Both answers of the server close the dialog, so a new one is built on each turn. The entry
    // is added to a failed message check to tell which turn it was.
    for (const auto& [entry, message] :
         {std::pair{QStringLiteral("hal"),
                    QStringLiteral("A reminder has been sent to the email address registered "
                                   "with your account.")},
          std::pair{QStringLiteral("nobody_here"),
                    QStringLiteral("Can't send reminder as username or email address "
                                   "is not recognised.")}}) {
        PasswordReminder dialog(host, *hal.superNode);
        dialog.show();
        dialog.entryBox()->setText(entry);
        dialog.sendButton()->click();
        EXPECT_EQ(host.messages.last(), message) << entry.toStdString();
        EXPECT_FALSE(dialog.isVisible());
    }
    server.reset();
    PasswordReminder dialog(host, *hal.superNode);
    dialog.show();
    dialog.entryBox()->setText(QStringLiteral("hal"));
    QString shown;
    // The answer has to be set up before the click, because the modal box opens inside
    // sendButton()->click() and holds it until the box is closed.
    whenModalOpens([&](QWidget& box) {
        shown = box.findChild<QLabel*>(QStringLiteral("message"))->text();
        QTest::mouseClick(box.findChild<QPushButton*>(QStringLiteral("ok")), Qt::LeftButton);
    });
    dialog.sendButton()->click();
    EXPECT_EQ(shown,
              QStringLiteral("Cannot connect to corvane.example to send the password reminder. Please check "
                             "your internet settings and try again."));
    EXPECT_TRUE(host.networkSettings.empty());
}

// The check's steps with the router scripted; the server steps are the real client's unless
// replaced.
struct ScriptedRouter {
    bool device = false;
    bool mapped = false;
    int refreshes = 0;
};

// Builds the steps around references, not copies: the router and the client must outlive the
// returned steps. In exchange a test can change the router's fields between two clicks and the
// next check sees the new values.
CheckConnectionDialog::Steps stepsWith(ScriptedRouter& router, SuperNode& superNode) {
    CheckConnectionDialog::Steps steps;
    steps.refreshUPnPPortMapping = [&router] { ++router.refreshes; };
    steps.getUPnPStatus = [&router](bool& device) {
        device = router.device;
        return router.mapped;
    };
    steps.logon = [&superNode] { superNode.logon(); };
    steps.amIReachable = [&superNode] { return superNode.amIReachable(); };
    steps.outgoingTcpConnectTest = [&superNode] { return superNode.outgoingTcpConnectTest(); };
    return steps;
}

// A TCP socket of the test on a port of the system's choice on every address: listening, the
// server's connection back is taken; bound only, the port is held and every connection refused.
struct HeldPort {
    // The socket is already open when this body runs, because fd is set by its member initialiser.
    // Port 0 in the zeroed address asks the system for a free port, and getsockname writes the
    // chosen one back into the same struct. If any call in the chain fails, port stays 0, which
    // the tests assert against before using it.
    explicit HeldPort(bool listening) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        socklen_t length = sizeof address;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
            (!listening || ::listen(fd, 4) == 0))
            port = ntohs(address.sin_port);
    }
    ~HeldPort() { ::close(fd); }
    HeldPort(const HeldPort&) = delete;
    HeldPort& operator=(const HeldPort&) = delete;
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    uint32_t port = 0;
};

TEST_F(AccountDialogsTest, TheConnectionCheckShowsEachRowsOutcome) {
    Client ivy = createAccount("ivy", L"ivypass1");
    // The user's port is one this test holds and nothing listens on, whatever else runs here (the
    // program's own default port may well answer on a computer where it runs).
    HeldPort silent(false);
    ASSERT_NE(silent.port, 0u);
    ivy.user->port = silent.port;
    ScriptedRouter router;
    router.device = true;
    CheckConnectionDialog dialog(host, stepsWith(router, *ivy.superNode));
    dialog.show();
    EXPECT_FALSE(dialog.caption(CheckConnectionDialog::SERVER)->isVisible());
    dialog.goButton()->click();
    EXPECT_EQ(host.busyCaptions, QStringList{QStringLiteral("Checking connection...")});
    EXPECT_EQ(router.refreshes, 1);
    EXPECT_TRUE(dialog.caption(CheckConnectionDialog::SERVER)->isVisible());
    EXPECT_EQ(dialog.result(CheckConnectionDialog::SERVER)->text(), QStringLiteral("Passed"));
    EXPECT_EQ(dialog.result(CheckConnectionDialog::UPNP_DEVICE)->text(), QStringLiteral("Yes"));
    EXPECT_EQ(dialog.result(CheckConnectionDialog::UPNP_MAPPING)->text(), QStringLiteral("No"));
    EXPECT_TRUE(
        dialog.result(CheckConnectionDialog::UPNP_MAPPING)->styleSheet().contains(QStringLiteral("red")));
    // Nothing listens on the user's port, so the server cannot reach back in.
    EXPECT_EQ(dialog.result(CheckConnectionDialog::INCOMING)->text(), QStringLiteral("Failed"));
    saveScreenshot(dialog, QStringLiteral("check-connection-passed"));

    // Once something listens on the user's port, the server's connection back gets through.
    HeldPort listening(true);
    // The first socket still holds its port, so this one was given a different one. No accept is
    // needed: the system completes a connection to a listening socket by itself.
    ASSERT_NE(listening.port, 0u);
    ivy.user->port = listening.port;
    dialog.goButton()->click();
    EXPECT_EQ(dialog.result(CheckConnectionDialog::INCOMING)->text(), QStringLiteral("Passed"));

    // The field mapped is still false as before; without a device the same answer now reads as
    // needing one first.
    router.device = false;
    server.reset();
    dialog.goButton()->click();
    EXPECT_EQ(dialog.result(CheckConnectionDialog::SERVER)->text(), QStringLiteral("Failed"));
    EXPECT_EQ(dialog.result(CheckConnectionDialog::INCOMING)->text(),
              QStringLiteral("Failed (Needs Server)"));
    EXPECT_EQ(dialog.result(CheckConnectionDialog::OUTGOING)->text(),
              QStringLiteral("Failed (Needs Server)"));
    EXPECT_EQ(dialog.result(CheckConnectionDialog::UPNP_DEVICE)->text(), QStringLiteral("No"));
    EXPECT_EQ(dialog.result(CheckConnectionDialog::UPNP_MAPPING)->text(),
              QStringLiteral("No (requires UPnP device)"));
    saveScreenshot(dialog, QStringLiteral("check-connection-failed"));
}

TEST(CheckConnection, ANetworkFailureSkipsTheOtherServerSteps) {
    int laterCalls = 0;
    CheckConnectionDialog::Steps steps;
    steps.refreshUPnPPortMapping = [] {};
    steps.getUPnPStatus = [](bool& device) {
        device = true;
        return true;
    };
    // The step throws as a failed connection would, and checkConnectionAsync has to turn that into
    // an outcome instead of letting it out.
    steps.logon = [] { THROW_EXCEPTION(NetworkException("no route")); };
    // Both later steps would count their call and answer true, so running either would show in the
    // counter and in the outcome.
    steps.amIReachable = [&] { return ++laterCalls > 0; };
    steps.outgoingTcpConnectTest = [&] { return ++laterCalls > 0; };
    const auto outcome = CheckConnectionDialog::checkConnectionAsync(steps);
    EXPECT_TRUE(outcome.upnpDeviceFound);
    EXPECT_TRUE(outcome.upnpMappingCreated);
    EXPECT_FALSE(outcome.superNodeFound);
    EXPECT_FALSE(outcome.connectionTest);
    EXPECT_FALSE(outcome.outgoingConnectionTest);
    EXPECT_EQ(laterCalls, 0);
}

} // namespace
} // namespace Velmora::Testing
