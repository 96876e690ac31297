// A port taken at a later start, through the assembled program's own windows over the real root
// object: another program holds the installation's buddy port, the binding-error dialog comes up,
// the user opens "Network settings...", types a free port and presses OK, and the start goes on:
// the buddy server listens on the new port, the record keeps it, and the program does not end.
// The root object starts once per process, so this is one test.

#include "frontend/dialogs/CannotConnectSuperNode.h"
#include "frontend/dialogs/OptionsDialog.h"
#include "frontend/support/BoxAnswering.h"
#include "frontend/support/EndingProgram.h"
#include "frontend/support/QtTestEnvironment.h"
#include "frontend/support/StepDriver.h"
#include "frontend/window/FrontendAssembly.h"
#include "frontend/window/MainForm.h"
#include "network/TCPRemoteBackupServer.h"
#include "root/VelmoraClass.h"
#include "supernode/LocalAddresses.h"
#include "supernode/SecretStore.h"
#include "supernode/User.h"
#include "support/HeldPort.h"
#include "support/TempDir.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <filesystem>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <optional>
#include <sys/socket.h>
#include <unistd.h>

namespace Velmora {
namespace {

namespace fs = std::filesystem;
using namespace Frontend;
using Testing::Driver;
using Testing::HeldPort;
using Testing::processUntil;
using Testing::saveScreenshot;
using Testing::TempDir;
using Testing::visibleTopLevel;

constexpr int DIALOG_LIMIT_MS = 120000;

bool inFront(QWidget* dialog) {
    return dialog && dialog->isVisible() && QApplication::activeModalWidget() == dialog;
}

void pressLater(QWidget* widget) {
    QTimer::singleShot(0, widget, [widget] { QTest::mouseClick(widget, Qt::LeftButton); });
}

TEST(PortClash, ThePortChangedInTheBindingErrorDialogIsServedWithoutEndingTheProgram) {
    TempDir home;
    for (const char* folder : {"run", "data/Corvane", "config"})
        fs::create_directories(home.path() / folder);
    fs::permissions(home.path() / "run", fs::perms::owner_all);
    setenv("HOME", home.str().c_str(), 1);
    setenv("XDG_DATA_HOME", (home.str() + "/data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home.str() + "/config").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (home.str() + "/run").c_str(), 1);
    setSecretKeyFile(FilePath(home.str() + "/config/Corvane/secret.key"));
    setAdvertisedLocalAddresses([] { return std::vector<std::string>{"127.0.0.2"}; });

    HeldPort taken;
    ASSERT_NE(taken.port, 0u);
    // A free port to type, and the record's UDP ports: held until just before, then let go.
    uint32_t chosen = 0, client = 0, server = 0;
    {
        HeldPort free, freeClient(SOCK_DGRAM), freeServer(SOCK_DGRAM);
        chosen = free.port;
        client = freeClient.port;
        server = freeServer.port;
    }
    ASSERT_TRUE(chosen && client && server);
    // An installation set up before, on the port now taken; nothing leaves the machine.
    home.write("data/Corvane/User.xml",
               "<User uniqueCounter=\"3\" uniqueId=\"alice\" userPassword=\"pw\" port=\"" +
                   std::to_string(taken.port) + "\" rdhpServerPort=\"" + std::to_string(server) +
                   "\" rdhpClientPort=\"" + std::to_string(client) +
                   "\" filenameKey=\"AAAA\" fileKey=\"AAAA\" "
                   "publicKey=\"PUB\" privateKey=\"PRIV\" connectType=\"1\" publicAddress=\"127.0.0.1\" "
                   "autogenerateRDHPPorts=\"0\" useUPnP=\"0\"><Permissions></Permissions>\n"
                   "<PermittedBuddyKeys></PermittedBuddyKeys>\n</User>\n");
    // Its first run, so that no data file is looked for yet.
    home.write("data/Corvane/firstrun", "");
    home.write("data/Corvane/constants.xml",
               "<constants><STARTUP_HANDSHAKE_SUPERNODE>0</STARTUP_HANDSHAKE_SUPERNODE>"
               "<STARTUP_RDHP_ADDRESS_REG>0</STARTUP_RDHP_ADDRESS_REG>"
               "<STARTUP_SEND_REC_MAIL>0</STARTUP_SEND_REC_MAIL>"
               "<SUPERNODE_ADDRESS>127.0.0.1:1</SUPERNODE_ADDRESS>"
               "<CHAT_SERVER_ADDRESS>127.0.0.1:1</CHAT_SERVER_ADDRESS></constants>");

    Testing::BoxAnswerer boxes;
    FrontendAssembly assembly;
    MainFormOptions options;
    options.programFolder = FilePath(fs::path(CORVANE_PROGRAM).parent_path().string());
    auto form = std::make_unique<MainForm>(options, assembly.views(false));
    assembly.attach(*form);
    std::optional<int> exitCode;
    form->endProcess = [&exitCode](int code) { exitCode = code; };
    form->interfaceHooks.endProcess = [&exitCode](int code) { exitCode = code; };
    Testing::EndProgram endProgram{form};

    QString told;
    int dialogs = 0;
    bool typed = false;
    Driver clash([&] {
        if (auto* dialog = visibleTopLevel<CannotConnectSuperNode>(); inFront(dialog) && dialogs == 0) {
            ++dialogs;
            told = dialog->findChild<QLabel*>(QStringLiteral("message"))->text();
            saveScreenshot(*dialog, QStringLiteral("port-clash-dialog"));
            pressLater(dialog->findChild<QPushButton*>(QStringLiteral("networkSettings")));
            return false;
        }
        auto* settings = visibleTopLevel<OptionsDialog>();
        if (!inFront(settings) || typed)
            return false;
        typed = true;
        EXPECT_EQ(settings->tcpPortTextBox->text(), QString::number(taken.port));
        settings->tcpPortTextBox->selectAll();
        QTest::keyClick(settings->tcpPortTextBox, Qt::Key_Delete);
        QTest::keyClicks(settings->tcpPortTextBox, QString::number(chosen));
        saveScreenshot(*settings, QStringLiteral("port-clash-network-settings"));
        pressLater(settings->button1);
        return true;
    });
    form->start();
    ASSERT_TRUE(
        processUntil([&] { return clash.done() && !visibleTopLevel<OptionsDialog>(); }, DIALOG_LIMIT_MS))
        << "dialogs " << dialogs;
    EXPECT_EQ(boxes.count(), 0u) << "a box refused or questioned the change: "
                                 << (boxes.count() ? boxes.shown()[0].text.toStdString() : "");
    EXPECT_EQ(dialogs, 1);
    // The dialog names the port and this test's process that holds it.
    EXPECT_TRUE(told.contains(
        QStringLiteral("The port that is taken: TCP port %1 (the buddy server), held by ").arg(taken.port)))
        << told.toStdString();
    EXPECT_TRUE(told.contains(QStringLiteral(" (process %1, user ").arg(::getpid()))) << told.toStdString();
    ASSERT_NE(globalUser, nullptr);
    EXPECT_EQ(globalUser->port, chosen);
    ASSERT_NE(tcpRemoteBackupServer, nullptr);
    EXPECT_EQ(tcpRemoteBackupServer->getListeningPorts(), std::vector<uint32_t>{chosen});
    EXPECT_NE(
        TempDir::read(home.path() / "data/Corvane/User.xml").find(" port=\"" + std::to_string(chosen) + "\""),
        std::string::npos);
    EXPECT_FALSE(exitCode.has_value()) << *exitCode;
}

} // namespace
} // namespace Velmora
