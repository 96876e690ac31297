// The whole program in the test process: the set-up seam makes the account, the core starts under
// the real busy dialog, the tray and title follow, an edit reaches the shell-notice socket with
// its ancestors, and "E&xit" answered Yes (remembered) ends it in order.

#include "frontend/dialogs/OptionsDialog.h"
#include "frontend/support/BoxAnswering.h"
#include "frontend/support/ModalAnswer.h"
#include "frontend/support/QtTestEnvironment.h"
#include "frontend/window/LocalSockets.h"
#include "frontend/window/MainForm.h"
#include "frontend/window/ProgramAccountServices.h"
#include "root/VelmoraClass.h"
#include "runtime/XmlReader.h"
#include "supernode/User.h"
#include "support/TempDir.h"

#include <QAction>
#include <QTimer>
#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace Velmora::Frontend {
namespace {

namespace fs = std::filesystem;

// The set-up hook feeds this XML to the global user, so the test needs no account on disk. Its
// uniqueId "alice" is what the window title ends with once the core runs.
const char* ACCOUNT = "<User uniqueCounter=\"3\" uniqueId=\"alice\" userPassword=\"secret-pw\" port=\"0\" "
                      "rdhpServerPort=\"0\" rdhpClientPort=\"0\" filenameKey=\"AAAA\" fileKey=\"AAAA\" "
                      "publicKey=\"PUB\" privateKey=\"PRIVATE-KEY\" connectType=\"1\" "
                      "publicAddress=\"127.0.0.1\" autogenerateRDHPPorts=\"0\" useUPnP=\"0\"><Permissions></Permissions>\n"
                      "<PermittedBuddyKeys></PermittedBuddyKeys>\n</User>\n";

TEST(ProgramInProcess, SetUpRunAndExit) {
    Testing::TempDir home;
    fs::create_directories(home.path() / "run");
    // The XDG rules want the runtime folder to be open to its owner alone, so the mode is set
    // explicitly instead of being left to the umask.
    fs::permissions(home.path() / "run", fs::perms::owner_all);
    ::setenv("XDG_DATA_HOME", (home.str() + "/data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home.str() + "/config").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (home.str() + "/run").c_str(), 1);
    // These constants must be on disk before the form is made and started. They switch three
    // start-up steps off and point the supernode address at the local machine.
    home.write("data/Corvane/constants.xml",
               "<constants><STARTUP_HANDSHAKE_SUPERNODE>0</STARTUP_HANDSHAKE_SUPERNODE>"
               "<STARTUP_RDHP_ADDRESS_REG>0</STARTUP_RDHP_ADDRESS_REG>"
               "<STARTUP_SEND_REC_MAIL>0</STARTUP_SEND_REC_MAIL>"
               "<SUPERNODE_ADDRESS>127.0.0.1:1</SUPERNODE_ADDRESS></constants>");
    // MessageBoxExManager is one instance for the whole process. A "Yes" remembered earlier would
    // answer the quit question without a box, and the count of one box at the end would fail.
    MessageBoxExManager::instance().forget(QStringLiteral("NotifyAboutQuittingSN"));
    MainFormOptions options;
    options.programFolder = FilePath(fs::path(CORVANE_PROGRAM).parent_path().string());
    MainForm form(options);
    std::vector<int> exits;
    // The hook replaces the real end of the process, which would take the test runner with it. It
    // collects every code, so the check at the end also shows that the program ended only once.
    form.endProcess = [&](int code) { exits.push_back(code); };
    QString trayWhileSettingUp;
    QString optionsWhileSettingUp;
    // Runs inside form.start(), before the core exists. What it sees goes into the two strings
    // captured by reference, which are checked after start() has returned.
    form.interfaceHooks.runSetupWizard = [&](QWidget*) {
        trayWhileSettingUp = form.trayIcon()->toolTip();
        // "Network settings..." of the set-up's connection box opens the options before the core
        // has started.
        Testing::whenModalOpens([&](QWidget& dialog) {
            // The handler is registered before the call that opens the dialog. The title is kept
            // only for an OptionsDialog, so an empty string later means that another dialog or
            // none came up; whatever opened is closed, so that the set-up can go on.
            if (qobject_cast<OptionsDialog*>(&dialog))
                optionsWhileSettingUp = dialog.windowTitle();
            dialog.close();
        });
        ProgramAccountServices().openNetworkSettings(nullptr, OptionsPages::PROXY);
        XmlReader reader{std::string(ACCOUNT)};
        // An account that can't be read makes the hook return false, and generateKeys() is then
        // not reached.
        if (!globalUser->deSerialise(&reader))
            return false;
        globalUser->generateKeys();
        return true;
    };
    // The core's initialisation runs under the busy dialog.
    QString busyCaption;
    // form.start() does not return while the core initialises, so the busy dialog can only be
    // caught from a timer that fires in its event loop. The first non-empty caption is kept; until
    // there is one, each tick looks again.
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (BusyDialog* dialog = BusyDialog::current(); dialog && busyCaption.isEmpty()) {
            busyCaption = dialog->panel()->captionText();
            Testing::saveScreenshot(*dialog, QStringLiteral("InitialisingBusyDialog"));
        }
    });
    watch.start(1);
    {
        // Whatever the start asks is answered with its safe choice and reported.
        Testing::BoxAnswerer startBoxes;
        form.start();
        // The data folder held only the constants: a first start, where nothing was lost.
        std::vector<std::string> texts;
        // The texts are collected, not just counted, so that a failure prints the start of each
        // unexpected question. The expected list is empty.
        for (const Testing::ShownBox& box : startBoxes.shown())
            texts.push_back(box.text.left(60).toStdString());
        EXPECT_EQ(texts, std::vector<std::string>{});
    }
    // From here on the captured caption is only read, so the polling ends before the checks.
    watch.stop();
    EXPECT_EQ(trayWhileSettingUp, QStringLiteral("Loading Corvane"));
    EXPECT_FALSE(optionsWhileSettingUp.isEmpty()) << "no options dialog during the set-up";
    EXPECT_FALSE(busyCaption.isEmpty());
    EXPECT_EQ(form.windowTitle(), QStringLiteral("Corvane - alice"));
    EXPECT_TRUE(form.isVisible()) << "a newly set-up user sees the window";
    EXPECT_EQ(form.getSysTrayText(), QStringLiteral("Corvane\nAll files are fully backed up"));
    EXPECT_EQ(form.getSysTrayStatus(), SystrayStatus::SS_ALL_FULLY_BACKED_UP);
    Testing::saveScreenshot(form, QStringLiteral("MainFormRunning"));

    // An edit reaches the file manager's socket with its ancestors.
    const std::string events = LocalSockets::socketPath(".events");
    // The reader connects before the edit is reported, so that it is already listening when the
    // notice goes out.
    const int reader = LocalSockets::connectTo(events);
    ASSERT_GE(reader, 0) << events;
    MainForm::fileChangedCallBack(FilePath(L"/a/b/c.txt"));
    std::string received;
    ASSERT_TRUE(Testing::processUntil([&] {
        // The zero timeout keeps this check from blocking: the sender lives in the same process,
        // and its events must go on being handled between two checks. The bytes may come in
        // several pieces and are appended.
        pollfd entry{reader, POLLIN, 0};
        if (::poll(&entry, 1, 0) > 0) {
            char buffer[256];
            const ssize_t got = ::recv(reader, buffer, sizeof buffer, 0);
            if (got > 0)
                received.append(buffer, static_cast<size_t>(got));
        }
        // Each path ends with a NUL byte, so four of them mean that "/", "/a", "/a/b" and
        // "/a/b/c.txt" have all arrived.
        return std::count(received.begin(), received.end(), '\0') >= 4;
    }));
    // The lengths with their NULs are 2 + 3 + 5 + 11 = 21. The explicit length is needed because a
    // string built from the bare literal would stop at the first NUL.
    EXPECT_EQ(received.substr(0, 21), std::string("/\0/a\0/a/b\0/a/b/c.txt\0", 21));
    ::close(reader);

    Testing::BoxAnswerer boxes;
    // Must be set before the trigger, which asks the question; the second argument has the answer
    // remembered.
    boxes.answer(QStringLiteral("Yes"), true);
    form.exitAction()->trigger();
    EXPECT_EQ(exits, std::vector<int>{0});
    EXPECT_EQ(boxes.count(), 1u);
    // The core is already gone when trigger() returns, so the files below can be checked without
    // waiting.
    EXPECT_EQ(velmoraClass, nullptr);
    const fs::path data = home.path() / "data/Corvane";
    EXPECT_TRUE(fs::exists(data / "cleanshutdown"));
    EXPECT_NE(Testing::TempDir::read(data / "MessageBoxChoices.xml").find("NotifyAboutQuittingSN"),
              std::string::npos);
    // Leaves the process-wide choices as they were found, so that a later test is asked again.
    MessageBoxExManager::instance().forget(QStringLiteral("NotifyAboutQuittingSN"));
}

} // namespace
} // namespace Velmora::Frontend
