// The whole front end over the real root object in the test's own process, with the central
// server's stand-in on loopback: a first start sets the account up through the real set-up
// wizard, the main window shows the home panel with the chosen folder, Options opens the real
// options dialog whose OK writes User.xml, the buddy strip's "Add Buddy" opens the real wizard,
// and a request of the file manager sent over the real local socket reaches the backups view's
// operation. The root object starts once per process, so the whole life is one test.

#include "backup/LocalService.h"
#include "backup/RemovableDriveEvents.h"
#include "frontend/dialogs/AddBackupBuddy2.h"
#include "frontend/dialogs/AddFileBackupLocation.h"
#include "frontend/dialogs/ImportExportDialogs.h"
#include "frontend/dialogs/OptionsDialog.h"
#include "frontend/dialogs/Setup.h"
#include "frontend/support/BoxAnswering.h"
#include "frontend/support/LoopbackConstants.h"
#include "frontend/support/QtTestEnvironment.h"
#include "frontend/support/StepDriver.h"
#include "frontend/views/BuddyView.h"
#include "frontend/views/HomePanel.h"
#include "frontend/window/FrontendAssembly.h"
#include "frontend/window/WindowsInterfaceHelper.h"
#include "platform/NamedPipe.h"
#include "root/VelmoraClass.h"
#include "standins/SuperNodeAccounts.h"
#include "standins/SuperNodeStandIn.h"
#include "supernode/LocalAddresses.h"
#include "supernode/SecretStore.h"
#include "supernode/User.h"
#include "support/Eventually.h"
#include "support/TempDir.h"
#include "support/TestCertificates.h"
#include "watch/BackupSets.h"
#include "watch/FileWatcher.h"

#include <QAction>
#include <QCheckBox>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace Velmora {
namespace {

namespace fs = std::filesystem;
using namespace Frontend;
using Testing::BoxAnswerer;
using Testing::Driver;
using Testing::processUntil;
using Testing::saveScreenshot;
using Testing::TempDir;
using Testing::visibleTopLevel;
using SetupWizard = Frontend::Setup;

// One request of the file manager's extension: code, payload length, UTF-16LE paths ended by 0.
std::string shellRequest(uint8_t code, const std::string& path) {
    std::string payload;
    for (const char c : path) {
        payload.push_back(c);
        payload.push_back('\0');
    }
    payload.append(2, '\0');
    std::string request(1, static_cast<char>(code));
    const uint32_t length = static_cast<uint32_t>(payload.size());
    for (int i = 0; i < 4; ++i)
        request.push_back(static_cast<char>((length >> (8 * i)) & 0xff));
    return request + payload;
}

// Sends the request to the program's local socket and returns the reply byte.
std::optional<int> askLocalService(const std::string& request) {
    const std::string socketPath = Platform::getPipePath().toUTF8();
    const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    socketPath.copy(address.sun_path, sizeof address.sun_path - 1);
    std::optional<int> reply;
    if (::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::send(client, request.data(), request.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(request.size())) {
        pollfd wait{client, POLLIN, 0};
        unsigned char byte = 0;
        if (::poll(&wait, 1, 60000) == 1 && ::recv(client, &byte, 1, 0) == 1)
            reply = byte;
    }
    ::close(client);
    return reply;
}

bool chosenForBackup(const fs::path& folder) {
    return fileWatcher &&
           fileWatcher->getBackupSets().getBackupSettings(FilePath(folder.string()), true) != nullptr;
}

TEST(AssembledProgram, SetUpHomeOptionsAddBuddyAndAShellRequestRunOnTheRealParts) {
    TempDir home;
    for (const char* folder : {"run", "data", "config"})
        fs::create_directories(home.path() / folder);
    fs::permissions(home.path() / "run", fs::perms::owner_all);
    setenv("HOME", home.str().c_str(), 1);
    setenv("XDG_DATA_HOME", (home.str() + "/data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home.str() + "/config").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (home.str() + "/run").c_str(), 1);
    home.write("Documents/report.txt", "the quarterly report");
    fs::create_directories(home.path() / "Pictures/holiday");
    home.write("Pictures/holiday/beach.txt", "sand");
    setSecretKeyFile(FilePath(home.str() + "/config/Corvane/secret.key"));
    setAdvertisedLocalAddresses([] { return std::vector<std::string>{"127.0.0.2"}; });

    Testing::TestCertificates certificates;
    StandIns::SuperNodeStandIn server(StandIns::SuperNodeStandIn::Tls{
        certificates.serverKeyAndCertificate("server", "DNS:localhost,IP:127.0.0.1")});
    StandIns::SuperNodeAccounts accounts(server);
    // Everything the program reaches stays on loopback; the program folder is the built program's.
    home.write("data/Corvane/constants.xml",
               "<constants>" + Testing::loopbackConstants(server.port(), certificates.caFile()) +
                   "</constants>");

    BoxAnswerer boxes;
    FrontendAssembly assembly;
    MainFormViews views = assembly.views(false);
    MainFormOptions options;
    options.programFolder = FilePath(fs::path(CORVANE_PROGRAM).parent_path().string());
    auto form = std::make_unique<MainForm>(options, views);
    assembly.attach(*form);
    // The real set-up wizard; the new account then maps no router port, whose discovery would
    // leave the machine.
    auto wizard = form->interfaceHooks.runSetupWizard;
    ASSERT_TRUE(wizard);
    form->interfaceHooks.runSetupWizard = [wizard](QWidget* owner) {
        const bool done = wizard(owner);
        if (done && globalUser)
            Testing::useFreePortsOnly(*globalUser);
        return done;
    };
    std::optional<int> exitCode;
    form->endProcess = [&exitCode](int code) { exitCode = code; };

    int setupStage = 0;
    bool documentsPreselected = false;
    Driver setup([&] {
        SetupWizard* wizard = visibleTopLevel<SetupWizard>();
        if (!wizard)
            return false;
        if (setupStage == 0 && wizard->currentId() == SetupWizard::CHOOSE_PAGE) {
            saveScreenshot(*wizard, QStringLiteral("assembled-setup-page0"));
            wizard->newAccountButton()->click();
            setupStage = 1;
            wizard->next();
        } else if (setupStage == 1 && wizard->currentId() == SetupWizard::DETAILS_PAGE) {
            QTest::keyClicks(wizard->userNameBox(), QStringLiteral("alice_e2e"));
            QTest::keyClicks(wizard->passwordBox(), QStringLiteral("Abcdefgh1!"));
            QTest::keyClicks(wizard->passwordAgainBox(), QStringLiteral("Abcdefgh1!"));
            QTest::keyClicks(wizard->emailBox(), QStringLiteral("alice@example.org"));
            setupStage = 2;
            // Creates the account on the stand-in under the real busy dialog.
            wizard->next();
        } else if (setupStage == 2 && wizard->currentId() == SetupWizard::FILES_PAGE) {
            auto* tree = wizard->findChild<QTreeWidget*>();
            if (!tree)
                return false;
            // The choose-backups tree ticked the user's documents.
            for (QTreeWidgetItem* item :
                 tree->findItems(QStringLiteral("Documents"), Qt::MatchExactly | Qt::MatchRecursive))
                documentsPreselected = documentsPreselected || item->checkState(0) == Qt::Checked;
            saveScreenshot(*wizard, QStringLiteral("assembled-setup-page2"));
            QTest::mouseClick(wizard->mainButton(), Qt::LeftButton);
            return true;
        }
        return false;
    });
    form->start();
    ASSERT_TRUE(setup.done()) << "set-up stage " << setupStage;
    EXPECT_TRUE(documentsPreselected);
    EXPECT_TRUE(accounts.accountExists("alice_e2e"));
    ASSERT_NE(globalUser, nullptr);
    EXPECT_EQ(globalUser->getUniqueID().toString(), "alice_e2e");
    EXPECT_TRUE(fs::exists(home.path() / "data/Corvane/User.xml"));
    EXPECT_EQ(form->windowTitle(), QStringLiteral("Corvane - alice_e2e"));
    // Applying the wizard's choice put the documents into the backup.
    EXPECT_TRUE(chosenForBackup(home.path() / "Documents"));
    EXPECT_FALSE(chosenForBackup(home.path() / "Pictures"));
    assembly.started(*form);
    EXPECT_NE(assembly.parts.chat, nullptr);

    // The home panel: backups are chosen (the chosen folder's backup set exists), so its first
    // worry is the missing buddy.
    auto* homePanel = qobject_cast<HomePanel*>(form->view(TabType::HOME));
    ASSERT_NE(homePanel, nullptr);
    EXPECT_TRUE(homePanel->isVisible());
    EXPECT_TRUE(processUntil([&] {
        homePanel->refreshData(true);
        return homePanel->getCurrentStatus() == HomePanel::NO_BUDDIES_CHOSEN;
    })) << "status "
        << homePanel->getCurrentStatus();
    saveScreenshot(*form, QStringLiteral("assembled-main-window"));

    // Options: the real dialog; OK writes the changed threshold into User.xml.
    QAction* optionsItem = nullptr;
    for (QAction* action : form->findChildren<QAction*>())
        if (action->text() == QStringLiteral("&Options"))
            optionsItem = action;
    ASSERT_NE(optionsItem, nullptr);
    ASSERT_TRUE(optionsItem->isEnabled());
    bool optionsShown = false;
    Driver optionsDriver([&] {
        auto* dialog = visibleTopLevel<OptionsDialog>();
        if (!dialog)
            return false;
        optionsShown = true;
        dialog->warnCheckBox->setChecked(true);
        dialog->warnSize->setValue(1234);
        saveScreenshot(*dialog, QStringLiteral("assembled-options"));
        QTest::mouseClick(dialog->button1, Qt::LeftButton);
        if (dialog->isVisible()) {
            // A refused entry keeps the dialog: the test goes on without it.
            ADD_FAILURE() << "OK kept the options dialog open";
            dialog->reject();
        }
        return true;
    });
    optionsItem->trigger();
    EXPECT_TRUE(optionsShown);
    EXPECT_TRUE(optionsDriver.done());
    EXPECT_EQ(globalUser->getLargeFileWarnMb(), 1234u);
    EXPECT_NE(TempDir::read(home.path() / "data/Corvane/User.xml").find("largeFileWarnMb=\"1234\""),
              std::string::npos);

    // The buddy strip's "Add Buddy" asks for the kind of location, and a buddy opens the real wizard.
    auto* strip = form->findChild<BuddyView*>();
    ASSERT_NE(strip, nullptr);
    QMenu* menu = strip->buildContextMenu();
    QAction* addBuddy = nullptr;
    for (QAction* action : menu->actions())
        if (action->text() == QStringLiteral("Add Buddy"))
            addBuddy = action;
    ASSERT_NE(addBuddy, nullptr);
    QString wizardTitle;
    bool choseBuddy = false;
    Driver addBuddyDriver([&] {
        // First the kind of location: a buddy.
        if (auto* chooser = visibleTopLevel<AddBackupLocation>(); chooser && !choseBuddy) {
            choseBuddy = true;
            saveScreenshot(*chooser, QStringLiteral("assembled-add-location"));
            QTimer::singleShot(0, chooser, [chooser] { chooser->addBuddy(); });
            return false;
        }
        auto* wizard = visibleTopLevel<AddBackupBuddy2>();
        if (!wizard)
            return false;
        wizardTitle = wizard->windowTitle();
        EXPECT_NE(wizard->entryBox(), nullptr);
        saveScreenshot(*wizard, QStringLiteral("assembled-add-buddy"));
        wizard->reject();
        return true;
    });
    addBuddy->trigger();
    delete menu;
    EXPECT_TRUE(addBuddyDriver.done());
    EXPECT_FALSE(wizardTitle.isEmpty());

    // The file manager's "back up" over the real local socket reaches the backups view's
    // operation, which asks and then adds the folder to the backup.
    boxes.answer(QStringLiteral("Backup"));
    const size_t boxesBefore = boxes.count();
    const fs::path holiday = home.path() / "Pictures/holiday";
    EXPECT_EQ(askLocalService(shellRequest(PRC_ADD_BACKUPS, holiday.string())), std::optional<int>(1));
    EXPECT_TRUE(processUntil([&] { return chosenForBackup(holiday); }, 60000));
    ASSERT_GT(boxes.count(), boxesBefore);
    EXPECT_EQ(boxes.shown()[boxesBefore].text,
              QStringLiteral("Are you sure you want to backup these item(s)?"));

    // The session's end: no question, the core stopped and saved.
    MainForm::systemShutdown.store(true);
    form->Exit(false);
    EXPECT_EQ(exitCode, std::optional<int>(0));
    EXPECT_TRUE(fs::exists(home.path() / "data/Corvane/cleanshutdown"));
    form.reset();
}

} // namespace
} // namespace Velmora

namespace Velmora {
namespace {

// The core asks about an inserted drive from its monitor's thread; the joined bridge answers on
// the window thread. Only "Never" reaches the core as a no, so that "Not now" puts the drive on
// no ignore list.
TEST(AssembledProgram, TheBridgeAnswersTheCoresDriveQuestionsWithTheDriveDialog) {
    FrontendAssembly assembly;
    Frontend::MainForm form(Frontend::MainFormOptions{}, assembly.views(false));
    Frontend::MainFormViews views = assembly.views(false);
    std::unique_ptr<Frontend::WindowsInterface> ui = views.makeInterface();
    auto* questions = dynamic_cast<RemovableDriveQuestions*>(ui.get());
    ASSERT_NE(questions, nullptr);
    Testing::TempDir drive;
    struct Case {
        const char* button;
        QPushButton* Frontend::RemovableDriveInserted::*member;
        bool answer;
    };
    for (const Case& c : {Case{"use", &Frontend::RemovableDriveInserted::useButton, true},
                          Case{"never", &Frontend::RemovableDriveInserted::neverButton, false},
                          Case{"not now", &Frontend::RemovableDriveInserted::notNowButton, true}}) {
        std::atomic<int> answered{-1};
        std::thread monitor(
            [&] { answered = questions->askAboutInsertedDrive(FilePath(drive.str()), true) ? 1 : 0; });
        QString question;
        // The question runs its own modal loop: a timer answers it from inside.
        Testing::Driver press([&] {
            auto* dialog = qobject_cast<Frontend::RemovableDriveInserted*>(QApplication::activeModalWidget());
            if (!dialog || !dialog->isVisible())
                return false;
            question = dialog->question->text();
            QTest::mouseClick(dialog->*c.member, Qt::LeftButton);
            return true;
        });
        EXPECT_TRUE(Testing::processUntil([&] { return answered.load() >= 0; })) << c.button;
        EXPECT_TRUE(press.done()) << c.button;
        monitor.join();
        EXPECT_EQ(answered.load(), c.answer ? 1 : 0) << c.button;
        EXPECT_FALSE(question.isEmpty()) << c.button;
    }
}

} // namespace
} // namespace Velmora
