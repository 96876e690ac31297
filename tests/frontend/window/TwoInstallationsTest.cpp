// Two installations against the central server's stand-in on loopback: alice's whole front end
// over the real root object in the test's process, and bob's the built program as a child, with
// data folders, ports and keys of their own. Alice adds bob through the add-buddy wizard and bob's
// program answers the permission question itself (its harness setting); alice's buddy strip and
// the properties dialog then show bob. Once bob holds alice's document, her home panel and backups
// view say so; a chat opened from bob's tile reaches bob's program through prosody; stopped,
// bob's tile turns offline. The root object starts once per process, so each test is one life.

#include "backup/BackupManager.h"
#include "frontend/chat/ChatWindow.h"
#include "frontend/chat/JabberChat.h"
#include "frontend/dialogs/AddBackupBuddy2.h"
#include "frontend/dialogs/AddFileBackupLocation.h"
#include "frontend/dialogs/BuddyPropertiesDialog.h"
#include "frontend/dialogs/Setup.h"
#include "frontend/support/BoxAnswering.h"
#include "frontend/support/ChildProgram.h"
#include "frontend/support/ProsodyServer.h"
#include "frontend/support/QtTestEnvironment.h"
#include "frontend/support/StepDriver.h"
#include "frontend/views/BackupsView.h"
#include "frontend/views/BuddyView.h"
#include "frontend/views/HomePanel.h"
#include "frontend/window/FrontendAssembly.h"
#include "locations/BackupLocation.h"
#include "platform/Settings.h"
#include "root/VelmoraClass.h"
#include "standins/SuperNodeAccounts.h"
#include "standins/SuperNodeStandIn.h"
#include "streams/SafeXmlFile.h"
#include "streams/crypto/RNGPool.h"
#include "supernode/LocalAddresses.h"
#include "supernode/SecretStore.h"
#include "supernode/SuperNode.h"
#include "supernode/User.h"
#include "support/Eventually.h"
#include "support/TempDir.h"
#include "support/TestCertificates.h"

#include <QAction>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTextEdit>
#include <QTimer>
#include <QTreeWidget>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <optional>

namespace Velmora {
namespace {

namespace fs = std::filesystem;
using namespace Frontend;
using Testing::BoxAnswerer;
using Testing::ChildProgram;
using Testing::Driver;
using Testing::freeTcpPort;
using Testing::processUntil;
using Testing::saveScreenshot;
using Testing::TempDir;
using Testing::visibleTopLevel;
using SetupWizard = Frontend::Setup;

// Long enough for two sanitizer builds on a loaded machine; only a broken build waits this long.
constexpr int LONG_WAIT_MS = 240000;

QAction* menuItem(QMenu& menu, const QString& text) {
    for (QAction* action : menu.actions())
        if (action->text() == text)
            return action;
    return nullptr;
}

class TwoInstallations : public ::testing::Test {
protected:
    void TearDown() override {
        if (form) {
            MainForm::systemShutdown.store(true);
            form->Exit(false);
            form.reset();
        }
        if (bob)
            bob->signal(SIGTERM);
    }

    // The stand-in, and the chat server when asked for; bob's account made with the core's own
    // account code and written as his installation's User.xml; bob's program started.
    void startServersAndBob(bool withChat, bool bobOnDisplay) {
        server = std::make_unique<StandIns::SuperNodeStandIn>(StandIns::SuperNodeStandIn::Tls{
            certificates.serverKeyAndCertificate("server", "DNS:localhost,IP:127.0.0.1")});
        accounts = std::make_unique<StandIns::SuperNodeAccounts>(*server);
        if (withChat) {
            Testing::ProsodyServer::Options options;
            options.certificate = certificates.serverKeyAndCertificate("localhost", "DNS:localhost");
            chat = std::make_unique<Testing::ProsodyServer>(options);
            chatAddress = chat->address();
        }
        ASSERT_NO_FATAL_FAILURE(makeBobsAccount());
        if (bobOnDisplay) {
            // A first run without a display lays the data folder out; with a display the program
            // would ask about the missing data file.
            ChildProgram first(bobHome, {"-noupdatecheck"}, false, "bob-prime");
            ASSERT_TRUE(first.waitUntilRunning()) << first.errors();
            ASSERT_EQ(first.signal(SIGTERM), 0) << first.errors();
        }
        bob = std::make_unique<ChildProgram>(bobHome, std::vector<std::string>{"-noupdatecheck"},
                                             bobOnDisplay, "bob");
        ASSERT_TRUE(bob->waitUntilRunning()) << bob->errors();
    }

    // Settings both installations share: everything on loopback, buddies reached over TCP only,
    // the server's pushes looked for every second.
    std::string commonConstants() const {
        return "<SUPERNODE_ADDRESS>127.0.0.1:" + std::to_string(server->port()) +
               "</SUPERNODE_ADDRESS><SUPERNODE_PUSH_ADDRESS></SUPERNODE_PUSH_ADDRESS>"
               "<SUPERNODE_PUSH_PAUSE_MS>1000</SUPERNODE_PUSH_PAUSE_MS>"
               "<SSL_CERT_PEM_FILE>" +
               certificates.caFile() + "</SSL_CERT_PEM_FILE><CHAT_SERVER_ADDRESS>" + chatAddress +
               "</CHAT_SERVER_ADDRESS>"
               "<STARTUP_RDHP_ADDRESS_REG>false</STARTUP_RDHP_ADDRESS_REG>"
               "<DISABLE_RDHP_CONNECTIONS>true</DISABLE_RDHP_CONNECTIONS>"
               "<DISABLE_PROXY_CONNECTIONS>true</DISABLE_PROXY_CONNECTIONS>";
    }

    void makeBobsAccount() {
        for (const char* folder : {"data/Corvane", "config"})
            fs::create_directories(bobHome.path() / folder);
        if (!Cryptography::rngPool)
            Cryptography::rngPool = Cryptography::constructRNGPool();
        SSL_CERT_PEM_FILE = FilePath(certificates.caFile());
        SUPERNODE_ADDRESS = "127.0.0.1:" + std::to_string(server->port());
        SUPERNODE_PUSH_ADDRESS = "";
        User user(false, nullptr);
        SuperNode client(user);
        user.setSuperNode(&client);
        user.setEmail("bob@example.org");
        user.port = freeTcpPort();
        user.rdhpServerPort = 0;
        user.rdhpClientPort = 0;
        user.autogenerateRDHPPorts = false;
        // The settings' defaults are not loaded in this process yet: a new account's space and
        // backup targets are given as the program's defaults would.
        user.totalSharedSpace = 10240;
        user.totalBackupAllowance = 10240;
        user.idealBackupScore = 2;
        user.minimumBackupScore = 1;
        user.largeFileWarnMb = 100;
        user.setUseUPnP(false);
        ASSERT_TRUE(user.createNewUser(UniqueID("bob"), L"Bobpass12!", true));
        bobChatPassword = client.recoverChatKey();
        user.setChatPassword(bobChatPassword);
        if (chat)
            chat->registerAccount("bob", "localhost", bobChatPassword);
        // His secrets are sealed with his own installation's key.
        setSecretKeyFile(FilePath(bobHome.str() + "/config/Corvane/secret.key"));
        writeXmlFileSafely(user, FilePath(bobHome.str() + "/data/Corvane/User.xml"));
        setSecretKeyFile(FilePath(aliceHome.str() + "/config/Corvane/secret.key"));
        bobHome.write("data/Corvane/constants.xml",
                      "<constants>" + commonConstants() + bobsOwnConstants + "</constants>");
    }

    // Alice's front end in this process; the real set-up wizard creates her account and chooses
    // her documents.
    void startAlice() {
        for (const char* folder : {"run", "data/Corvane", "config"})
            fs::create_directories(aliceHome.path() / folder);
        fs::permissions(aliceHome.path() / "run", fs::perms::owner_all);
        setenv("HOME", aliceHome.str().c_str(), 1);
        setenv("XDG_DATA_HOME", (aliceHome.str() + "/data").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (aliceHome.str() + "/config").c_str(), 1);
        setenv("XDG_RUNTIME_DIR", (aliceHome.str() + "/run").c_str(), 1);
        aliceHome.write("Documents/report.txt", "the quarterly report");
        setSecretKeyFile(FilePath(aliceHome.str() + "/config/Corvane/secret.key"));
        setAdvertisedLocalAddresses([] { return std::vector<std::string>{"127.0.0.1"}; });
        aliceHome.write("data/Corvane/constants.xml",
                        "<constants>" + commonConstants() + "<TCP_DEFAULT_SERVER_PORT>" +
                            std::to_string(freeTcpPort()) + "</TCP_DEFAULT_SERVER_PORT></constants>");

        views = assembly.views(false);
        MainFormOptions options;
        options.programFolder = FilePath(fs::path(CORVANE_PROGRAM).parent_path().string());
        form = std::make_unique<MainForm>(options, views);
        assembly.attach(*form);
        auto wizard = form->interfaceHooks.runSetupWizard;
        ASSERT_TRUE(wizard);
        form->interfaceHooks.runSetupWizard = [wizard](QWidget* owner) {
            const bool done = wizard(owner);
            if (done && globalUser)
                Testing::useFreePortsOnly(*globalUser);
            return done;
        };
        form->endProcess = [](int) {};
        int stage = 0;
        Driver setup([&] {
            SetupWizard* wizard = visibleTopLevel<SetupWizard>();
            if (!wizard)
                return false;
            if (stage == 0 && wizard->currentId() == SetupWizard::CHOOSE_PAGE) {
                wizard->newAccountButton()->click();
                stage = 1;
                wizard->next();
            } else if (stage == 1 && wizard->currentId() == SetupWizard::DETAILS_PAGE) {
                QTest::keyClicks(wizard->userNameBox(), QStringLiteral("alice"));
                QTest::keyClicks(wizard->passwordBox(), QStringLiteral("Abcdefgh1!"));
                QTest::keyClicks(wizard->passwordAgainBox(), QStringLiteral("Abcdefgh1!"));
                QTest::keyClicks(wizard->emailBox(), QStringLiteral("alice@example.org"));
                stage = 2;
                wizard->next();
            } else if (stage == 2 && wizard->currentId() == SetupWizard::FILES_PAGE) {
                if (!wizard->findChild<QTreeWidget*>())
                    return false;
                QTest::mouseClick(wizard->mainButton(), Qt::LeftButton);
                return true;
            }
            return false;
        });
        form->start();
        ASSERT_TRUE(setup.done()) << "set-up stage " << stage;
        ASSERT_NE(globalUser, nullptr);
        ASSERT_EQ(globalUser->getUniqueID().toString(), "alice");
        if (chat) {
            // The first handshake fetches the chat key; the chat server knows her by it.
            ASSERT_TRUE(processUntil([] { return !globalUser->getChatPassword().empty(); }, LONG_WAIT_MS));
            chat->registerAccount("alice", "localhost", globalUser->getChatPassword());
        }
        assembly.started(*form);
        strip = form->findChild<BuddyView*>();
        ASSERT_NE(strip, nullptr);
    }

    // Opens "Add Buddy" from the strip, picks a buddy as the kind of location, and hands the
    // wizard to the step until it answers true; the step closes the wizard.
    void throughAddBuddyWizard(const std::function<bool(AddBackupBuddy2&)>& step) {
        std::unique_ptr<QMenu> menu(strip->buildContextMenu());
        QAction* add = menuItem(*menu, QStringLiteral("Add Buddy"));
        ASSERT_NE(add, nullptr);
        bool choseBuddy = false;
        bool finished = false;
        Driver driver([&] {
            if (auto* chooser = visibleTopLevel<AddBackupLocation>(); chooser && !choseBuddy) {
                choseBuddy = true;
                QTimer::singleShot(0, chooser, [chooser] { chooser->addBuddy(); });
                return false;
            }
            auto* wizard = visibleTopLevel<AddBackupBuddy2>();
            if (!wizard)
                return false;
            finished = step(*wizard);
            return finished;
        });
        add->trigger();
        EXPECT_TRUE(processUntil([&] { return driver.done(); }, LONG_WAIT_MS));
        EXPECT_TRUE(finished);
    }

    // The strip's tile of the id, after a refresh; null when there is none.
    QListWidgetItem* tileOf(const QString& id) {
        strip->update();
        QListWidget* tiles = strip->get_TheListView();
        for (int row = 0; row < tiles->count(); ++row)
            if (tiles->item(row)->data(BuddyView::ID_ROLE).toString() == id)
                return tiles->item(row);
        return nullptr;
    }
    QString tileState(const QString& id) {
        QListWidgetItem* tile = tileOf(id);
        return tile ? tile->data(BuddyView::STATE_ROLE).toString() : QStringLiteral("<no tile>");
    }

    void addBobByName() {
        QString result;
        throughAddBuddyWizard([&](AddBackupBuddy2& wizard) {
            if (wizard.currentId() == AddBackupBuddy2::ENTRY_PAGE) {
                if (wizard.entryBox()->text().isEmpty())
                    QTest::keyClicks(wizard.entryBox(), QStringLiteral("Bob"));
                wizard.next();
                return false;
            }
            if (wizard.currentId() != AddBackupBuddy2::RESULT_PAGE)
                return false;
            result = wizard.resultText()->text();
            saveScreenshot(wizard, QStringLiteral("two-installations-add-bob"));
            wizard.accept();
            return true;
        });
        EXPECT_EQ(result, QStringLiteral("Buddy was successfully added."));
    }

    // The end of bob's program's logs, for a failure's message.
    std::string bobLog() const {
        std::string text;
        const fs::path logs = bobHome.path() / "data/Corvane/Logs";
        if (fs::exists(logs))
            for (const auto& entry : fs::directory_iterator(logs))
                text += TempDir::read(entry.path());
        return text.size() > 6000 ? text.substr(text.size() - 6000) : text;
    }

    // Bob's harness answers every permission question yes.
    std::string bobsOwnConstants = "<ACCEPT_ALL_INCOMING_PERMISSIONS>true</ACCEPT_ALL_INCOMING_PERMISSIONS>";
    TempDir aliceHome, bobHome;
    Testing::TestCertificates certificates;
    std::unique_ptr<StandIns::SuperNodeStandIn> server;
    std::unique_ptr<StandIns::SuperNodeAccounts> accounts;
    std::unique_ptr<Testing::ProsodyServer> chat;
    std::string chatAddress = "127.0.0.1:1";
    std::string bobChatPassword;
    std::unique_ptr<ChildProgram> bob;
    BoxAnswerer boxes;
    FrontendAssembly assembly;
    MainFormViews views;
    std::unique_ptr<MainForm> form;
    BuddyView* strip = nullptr;
};

TEST_F(TwoInstallations, AliceAddsBobByNameAndAddressAndInvitesAnUnknownAddress) {
    ASSERT_NO_FATAL_FAILURE(startServersAndBob(false, false));
    ASSERT_NO_FATAL_FAILURE(startAlice());

    // Bob's address offers his account on the matches page.
    QStringList matches;
    throughAddBuddyWizard([&](AddBackupBuddy2& wizard) {
        if (wizard.currentId() == AddBackupBuddy2::ENTRY_PAGE) {
            wizard.entryBox()->setText(QStringLiteral("bob@example.org"));
            wizard.next();
            return false;
        }
        if (wizard.currentId() != AddBackupBuddy2::MATCHES_PAGE)
            return false;
        for (int row = 0; row < wizard.matchesList()->count(); ++row)
            matches << wizard.matchesList()->item(row)->text();
        saveScreenshot(wizard, QStringLiteral("two-installations-matches"));
        wizard.reject();
        return true;
    });
    EXPECT_EQ(matches, QStringList{QStringLiteral("bob")});

    // An address nobody has is invited with the personal message.
    QString inviteResult;
    throughAddBuddyWizard([&](AddBackupBuddy2& wizard) {
        if (wizard.currentId() == AddBackupBuddy2::ENTRY_PAGE) {
            wizard.entryBox()->setText(QStringLiteral("carol@example.org"));
            wizard.next();
            return false;
        }
        if (wizard.currentId() == AddBackupBuddy2::INVITE_PAGE) {
            wizard.personalMessageBox()->setPlainText(QStringLiteral("Back up with me, Carol"));
            wizard.next();
            return false;
        }
        if (wizard.currentId() != AddBackupBuddy2::RESULT_PAGE)
            return false;
        inviteResult = wizard.resultText()->text();
        wizard.accept();
        return true;
    });
    EXPECT_EQ(inviteResult, QStringLiteral("An invite e-mail was successfully sent to carol@example.org"));
    const auto invitations = accounts->invitations();
    ASSERT_EQ(invitations.size(), 1u);
    EXPECT_EQ(invitations[0].from, "alice");
    EXPECT_EQ(invitations[0].email, "carol@example.org");
    EXPECT_EQ(invitations[0].message, "Back up with me, Carol");

    // "Bob" is added as bob; bob's program allows alice on its own.
    ASSERT_NO_FATAL_FAILURE(addBobByName());
    ASSERT_NE(backupManager->getCollection().getLocation(UniqueID("bob")), nullptr);
    EXPECT_TRUE(processUntil([&] { return tileOf(QStringLiteral("bob")) != nullptr; }, LONG_WAIT_MS));
    saveScreenshot(*form, QStringLiteral("two-installations-strip"));
    // Bob's program answered the permission question itself: the server holds his yes.
    EXPECT_TRUE(processUntil([&] { return accounts->permission("bob", "alice") == 1; }, LONG_WAIT_MS))
        << bob->errors() << bobLog();

    // The properties of bob's tile name him.
    QListWidgetItem* tile = tileOf(QStringLiteral("bob"));
    ASSERT_NE(tile, nullptr);
    strip->get_TheListView()->setCurrentItem(tile);
    QString shownId, shownEmail;
    Driver properties([&] {
        auto* dialog = visibleTopLevel<BuddyPropertiesDialog>();
        if (!dialog)
            return false;
        shownId = dialog->firstRowValue->text();
        shownEmail = dialog->emailValue ? dialog->emailValue->text() : QString();
        saveScreenshot(*dialog, QStringLiteral("two-installations-bob-properties"));
        dialog->reject();
        return true;
    });
    std::unique_ptr<QMenu> menu(strip->buildContextMenu());
    QAction* open = menuItem(*menu, QStringLiteral("Properties"));
    ASSERT_NE(open, nullptr);
    ASSERT_TRUE(open->isEnabled());
    open->trigger();
    EXPECT_TRUE(processUntil([&] { return properties.done(); }, LONG_WAIT_MS));
    EXPECT_EQ(shownId, QStringLiteral("bob"));
    EXPECT_EQ(shownEmail, QStringLiteral("bob@example.org"));
}

// Without a display nobody can answer bob's permission question: his program leaves the request
// open, and every later permission sync finds it open again, instead of blocking alice for good.
TEST_F(TwoInstallations, WithoutADisplayAPermissionQuestionStaysOpen) {
    // No harness answer; bob's program asks the server every two seconds.
    bobsOwnConstants = "<SUPERNODE_LOGIN_TIMEOUT_MS>2000</SUPERNODE_LOGIN_TIMEOUT_MS>";
    ASSERT_NO_FATAL_FAILURE(startServersAndBob(false, false));
    ASSERT_NO_FATAL_FAILURE(startAlice());
    ASSERT_NO_FATAL_FAILURE(addBobByName());
    EXPECT_TRUE(processUntil([&] { return accounts->pendingRepliesTo("bob", "alice") >= 3; }, LONG_WAIT_MS))
        << bobLog();
    EXPECT_EQ(accounts->permission("bob", "alice"), -1) << bobLog();
    EXPECT_FALSE(bob->exited()) << bob->errors();
}

// The ids of the windows with exactly this title on the test display; "" when none.
std::string windowsTitled(const std::string& title) {
    std::string out;
    const std::string command = "DISPLAY=" + Testing::testDisplayName().toStdString() +
                                " xdotool search --onlyvisible --name '^" + title + "$' 2>/dev/null";
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[256];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
            out.append(buffer, n);
        ::pclose(pipe);
    }
    return out;
}

QLabel* labelNamed(QWidget& parent, const char* name) {
    return parent.findChild<QLabel*>(QString::fromLatin1(name));
}

TEST_F(TwoInstallations, BobHoldsAlicesDocumentChatsFromHisTileAndGoesOfflineWhenStopped) {
    ASSERT_NO_FATAL_FAILURE(startServersAndBob(true, true));
    ASSERT_NO_FATAL_FAILURE(startAlice());
    ASSERT_NO_FATAL_FAILURE(addBobByName());

    // Bob allowed alice: her program reaches his and shows his free space.
    EXPECT_TRUE(processUntil([&] { return tileState(QStringLiteral("bob")) == QStringLiteral("Connected"); },
                             LONG_WAIT_MS))
        << tileState(QStringLiteral("bob")).toStdString() << bobLog();
    QListWidgetItem* tile = tileOf(QStringLiteral("bob"));
    ASSERT_NE(tile, nullptr);
    const QString space = tile->data(BuddyView::SPACE_ROLE).toString();
    EXPECT_TRUE(space.endsWith(QStringLiteral(" free")) && !space.startsWith(QStringLiteral("0 ")))
        << space.toStdString();
    EXPECT_TRUE(tile->data(BuddyView::ONLINE_ROLE).toBool());

    // Once her document is on bob, the first bar is full; she asks for two copies and has one
    // buddy: the line agrees with the first bar (the second bar shows the copy still to come).
    auto* homePanel = qobject_cast<HomePanel*>(form->view(TabType::HOME));
    ASSERT_NE(homePanel, nullptr);
    auto* firstBar = homePanel->findChild<QProgressBar*>(QStringLiteral("backupProgress"));
    ASSERT_NE(firstBar, nullptr);
    EXPECT_TRUE(processUntil(
        [&] {
            homePanel->refreshData(true);
            return firstBar->value() == 100 && homePanel->getCurrentStatus() == HomePanel::ALL_BACKED_UP;
        },
        LONG_WAIT_MS))
        << "status " << homePanel->getCurrentStatus() << ", first bar " << firstBar->value();
    ASSERT_NE(labelNamed(*homePanel, "statusLabel"), nullptr);
    EXPECT_EQ(labelNamed(*homePanel, "statusLabel")->toolTip(), QStringLiteral("All files backed up"));
    ASSERT_NE(labelNamed(*homePanel, "fullBackupIcon"), nullptr);
    EXPECT_EQ(labelNamed(*homePanel, "fullBackupIcon")->property("image").toString(),
              QStringLiteral("clock16.Image"));
    saveScreenshot(*form, QStringLiteral("two-installations-home-backed-up"));

    // The backups view lists the document as backed up to one buddy.
    form->activateTab(TabType::BACKUP_STATUS);
    auto* backups = qobject_cast<BackupsView*>(form->view(TabType::BACKUP_STATUS));
    ASSERT_NE(backups, nullptr);
    QString level;
    EXPECT_TRUE(processUntil(
        [&] {
            backups->navigate(FilePath(aliceHome.str() + "/Documents"), false);
            for (auto* list : backups->findChildren<QTreeWidget*>(QStringLiteral("listView1")))
                for (QTreeWidgetItem* row : list->findItems(QStringLiteral("report.txt"), Qt::MatchExactly))
                    level = row->text(2);
            return level == QStringLiteral("Yes - to 1 buddy");
        },
        LONG_WAIT_MS))
        << level.toStdString();
    saveScreenshot(*form, QStringLiteral("two-installations-backups-view"));
    form->activateTab(TabType::HOME);

    // "Chat" on bob's tile opens alice's window; what she types reaches bob's program, which opens
    // its window for her.
    ASSERT_NE(assembly.parts.chat, nullptr);
    EXPECT_TRUE(processUntil([&] { return assembly.parts.chat->isLoggedIn(); }, LONG_WAIT_MS)) << chat->log();
    tile = tileOf(QStringLiteral("bob"));
    ASSERT_NE(tile, nullptr);
    strip->get_TheListView()->setCurrentItem(tile);
    std::unique_ptr<QMenu> menu(strip->buildContextMenu());
    QAction* chatItem = menuItem(*menu, QStringLiteral("Chat"));
    ASSERT_NE(chatItem, nullptr);
    ASSERT_TRUE(chatItem->isEnabled());
    chatItem->trigger();
    ChatWindow* window = nullptr;
    ASSERT_TRUE(processUntil(
        [&] { return (window = assembly.parts.chat->windows().windowOf("bob")) != nullptr; }, LONG_WAIT_MS));
    EXPECT_EQ(window->windowTitle(), QStringLiteral("bob - Chat"));
    QTest::keyClicks(window->messageBox(), QStringLiteral("<b>hi</b>"));
    QTest::keyClick(window->messageBox(), Qt::Key_Return);
    EXPECT_EQ(window->conversation()->toPlainText(), QStringLiteral("alice: <b>hi</b>"));
    saveScreenshot(*window, QStringLiteral("two-installations-chat-alice"));
    EXPECT_TRUE(processUntil([] { return !windowsTitled("alice - Chat").empty(); }, LONG_WAIT_MS))
        << chat->log();
    Testing::saveScreenScreenshot(QStringLiteral("two-installations-chat-screen"));

    // Stopped, bob's tile turns offline and grey.
    EXPECT_EQ(bob->signal(SIGTERM), 0) << bob->errors();
    EXPECT_TRUE(processUntil([&] { return tileState(QStringLiteral("bob")) == QStringLiteral("Offline"); },
                             LONG_WAIT_MS))
        << tileState(QStringLiteral("bob")).toStdString();
    tile = tileOf(QStringLiteral("bob"));
    ASSERT_NE(tile, nullptr);
    EXPECT_FALSE(tile->data(BuddyView::ONLINE_ROLE).toBool());
    EXPECT_EQ(tile->foreground().color(), QColor(Qt::darkGray));
    saveScreenshot(*form, QStringLiteral("two-installations-bob-offline"));
}

} // namespace
} // namespace Velmora
