/*
 * Exercises the options dialog against a real user account object, so what OK stores can be read
 * straight from that user. The router, the port check and the account services are scripted, and
 * the settings folder is moved into a temporary directory. Most values travel from the user into
 * the widgets when the dialog opens and back when it is applied. Buddy permissions, ignored
 * extensions and the UPnP switch act at once instead, and Cancel does not take the buddy and UPnP
 * changes back. Some tests change process-wide state such as the umask, the server address or the
 * system root, and must restore it for the tests that follow.
 */
#include "frontend/dialogs/OptionsDialog.h"

#include "archive/AutoDeleteCacheMaker.h"
#include "backup/MiscSettings.h"
#include "frontend/dialogs/ShellSwitches.h"
#include "frontend/support/QtTestEnvironment.h"
#include "frontend/support/ScriptedAccountServices.h"
#include "frontend/views/BuddyIconList.h"
#include "platform/MountTable.h"
#include "platform/Settings.h"
#include "supernode/SuperNodeFixture.h"
#include "support/TempDir.h"
#include "watch/FileWatcher.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QSpinBox>
#include <QTabWidget>
#include <QTest>
#include <QToolBar>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace Velmora::Testing {
namespace {

using Frontend::OptionsDialog;
using Show = OptionsDialog::Show;

// Holds everything the dialog refers to: the account, the watcher, the settings and the scripted
// router. Tests set the plain fields before or between dialog actions and read the counters
// afterwards.
class OptionsDialogTest : public SuperNodeTest {
protected:
    void SetUp() override {
        SuperNodeTest::SetUp();
        ::setenv("XDG_CONFIG_HOME", config.str().c_str(), 1);
        // The account is created after the settings folder has been redirected, so anything stored
        // there during creation lands in the temporary directory.
        olive = createAccount("olive", L"olivepass");
    }
    void TearDown() override {
        ::unsetenv("XDG_CONFIG_HOME");
        SuperNodeTest::TearDown();
    }

    // Opens a dialog the way the program would, with callbacks that count or answer from the
    // fixture's fields. They capture the fixture and read those fields when called, so a test may
    // change the router's state while the dialog is open. The dialog must not outlive the fixture.
    std::unique_ptr<OptionsDialog> open(Show show, bool fromMenu = true) {
        OptionsDialog::Core core{*olive.user, watcher, misc, {}, {}, {}, {}, {}};
        core.refreshUPnPPortMapping = [this] { ++refreshes; };
        core.eraseUPnPPortMapping = [this] { ++erasures; };
        // Three results come back: whether a device was found, its message and, as return value,
        // whether the mapping worked. The dialog needs all of them to tell "no device" from
        // "device found but refused".
        core.getUPnPStatus = [this](bool& device, std::string& message) {
            device = routerFound;
            message = routerMessage;
            return mapped;
        };
        core.checkForNotEnoughBuddiesError = [this] { ++buddyChecks; };
        core.canBindPrivilegedPorts = [this] { return lowPortsBindable; };
        auto dialog = std::make_unique<OptionsDialog>(services, std::move(core), show, fromMenu);
        // Shown at once because tests ask isVisible(), which is false for every child of a window
        // that is not shown.
        dialog->show();
        return dialog;
    }
    User& user() { return *olive.user; }

    ScriptedAccountServices services;
    TempDir config;
    Client olive;
    AutoDeleteCacheMaker autoDeleteCacheMaker;
    FileWatcher watcher{FileWatcher::Services{}};
    MiscSettings misc;
    int refreshes = 0, erasures = 0, buddyChecks = 0;
    bool routerFound = false, mapped = false;
    bool lowPortsBindable = true;
    std::string routerMessage = "no answer";
};

TEST_F(OptionsDialogTest, ValuesLoadAsShownAndComeBackAsTheRulesSay) {
    // The allowance is stored in MB but edited in whole GB: 1536 shows as 1 and goes back as 1024,
    // even if nobody touches it.
    user().setTotalBackupAllowance(1536);
    // Stored in seconds but edited in minutes: 59 shows as 1 and goes back as 60.
    user().throttleBWOnUserActivityTimeSec = 59;
    user().uploadLimitKilobitsPerSec = 300;
    user().downloadLimitKilobitsPerSec = 400;
    // With hosting off the limit boxes are disabled, and the stored 777 and 5 * 1024 must survive
    // OK.
    user().setProxyHostMode(ProxyMode::OFF);
    user().proxyHostLimitKilobitsPerSec = 777;
    user().proxyHostLimitMonthlyMB = 5 * 1024;
    user().spareField1 = "12abc";
    auto dialog = open(Show::BANDWIDTH_LIMITS);
    EXPECT_EQ(dialog->backupAllowance->value(), 1);
    EXPECT_EQ(dialog->comboBox1->currentIndex(), 0);
    EXPECT_EQ(dialog->limitsTimeOut->value(), 1);
    EXPECT_FALSE(dialog->proxyPeerKbpsLimit->isEnabled());
    // A dialog opened for a single topic has one tab and no section bar.
    EXPECT_EQ(dialog->tabs->count(), 1);
    EXPECT_EQ(dialog->tabs->tabText(0), QStringLiteral("Bandwidth Limits"));
    EXPECT_FALSE(dialog->sections->isVisible());
    saveScreenshot(*dialog, QStringLiteral("options-bandwidth"));
    ASSERT_TRUE(dialog->applyAndClose());
    // Every setting goes back, also those of pages not shown.
    EXPECT_EQ(user().getTotalBackupAllowance(), 1024u);
    // The shared space is written along with the allowance; both end at 1024.
    EXPECT_EQ(user().getTotalSharedSpace(), 1024u);
    EXPECT_EQ(user().throttleBWOnUserActivityTimeSec, 60u);
    EXPECT_EQ(user().uploadLimitKilobitsPerSec, 300u);
    EXPECT_EQ(user().proxyHostLimitKilobitsPerSec, 777u) << "\"No\" keeps the hosting limits";
    EXPECT_EQ(user().proxyHostLimitMonthlyMB, 5u * 1024);
    EXPECT_EQ(user().spareField1, "12");
    EXPECT_EQ(buddyChecks, 0);
    EXPECT_FALSE(services.messages.contains(
        QStringLiteral("Corvane needs to be restarted before changes to these settings will take effect.")));
}

// Ports 80 and 443 are offered only to a program that may listen on them; otherwise the option
// says why it is off, and OK leaves the user's choice as it was.
TEST_F(OptionsDialogTest, ThePortsBelow1024AreOfferedOnlyWhereTheyCanBeBound) {
    for (const bool bindable : {true, false}) {
        SCOPED_TRACE(bindable);
        lowPortsBindable = bindable;
        // Both flags are set again in each round, so the second one does not depend on what the
        // first OK wrote.
        user().specialPortBind = true;
        user().specialPortUseUPnP = true;
        auto dialog = open(Show::ALL);
        EXPECT_EQ(dialog->useSpecialPorts->isEnabled(), bindable);
        EXPECT_EQ(dialog->useSpecialPorts->isChecked(), bindable);
        EXPECT_EQ(dialog->useSpecialPortsUPnP->isEnabled(), bindable);
        EXPECT_EQ(dialog->useSpecialPorts->text(),
                  bindable
                      ? QStringLiteral("Use ports 80 and 443 for incoming connections")
                      : QStringLiteral("Use ports 80 and 443 for incoming connections (needs privilege on "
                                       "Linux)"));
        if (!bindable)
            saveScreenshot(*dialog, QStringLiteral("options-low-ports-unavailable"));
        ASSERT_TRUE(dialog->applyAndClose());
        // Where the ports cannot be bound the box is unticked, yet the stored choice stays true.
        // Writing the box back as it looks would lose the user's choice.
        EXPECT_TRUE(user().specialPortBind);
        EXPECT_TRUE(user().specialPortUseUPnP);
    }
}

TEST_F(OptionsDialogTest, NeverShowsTheDefaultLimitsAndAlwaysWritesThem) {
    // All zeros stand for "never limit", which is entry 2 of the box. The limits then show the
    // defaults, greyed, instead of 0.
    user().setBandwidthThrottling(0, 0, 0);
    auto dialog = open(Show::ALL);
    EXPECT_EQ(dialog->comboBox1->currentIndex(), 2);
    EXPECT_EQ(dialog->limitUploads->value(), DEFAULT_BW_UPLOAD_LIMIT_KBPS);
    EXPECT_EQ(dialog->limitDownloads->value(), DEFAULT_BW_DOWNLOAD_LIMIT_KBPS);
    EXPECT_FALSE(dialog->limitUploads->isEnabled());
    // Entry 1 limits at all times: the speeds can be edited, but a waiting time has no meaning and
    // stays disabled.
    dialog->comboBox1->setCurrentIndex(1);
    EXPECT_TRUE(dialog->limitUploads->isEnabled());
    EXPECT_FALSE(dialog->limitsTimeOut->isEnabled());
    ASSERT_TRUE(dialog->applyAndClose());
    // "Always" is stored as a time of 0 with limits above 0, whereas "never" has zeros for the
    // limits as well. The defaults that were only on display before are now written.
    EXPECT_EQ(user().throttleBWOnUserActivityTimeSec, 0u);
    EXPECT_EQ(user().uploadLimitKilobitsPerSec, static_cast<uint32_t>(DEFAULT_BW_UPLOAD_LIMIT_KBPS));
    EXPECT_EQ(user().downloadLimitKilobitsPerSec, static_cast<uint32_t>(DEFAULT_BW_DOWNLOAD_LIMIT_KBPS));
    EXPECT_EQ(buddyChecks, 1);
}

TEST_F(OptionsDialogTest, ThePictureNumberIsReadFromItsLeadingDigits) {
    // Reading stops at the first character that is not a digit, so "12abc" gives 12 and "x7" gives
    // 0. The highest valid picture is 43; 44 and 99 fall back to 0.
    const std::pair<std::string, int> cases[] = {{"", 0},    {"99", 0}, {"12abc", 12},
                                                 {"43", 43}, {"44", 0}, {"x7", 0}};
    for (const auto& [field, picture] : cases)
        EXPECT_EQ(OptionsDialog::pictureOfSpareField(field), picture) << field;
    // A number out of range is not preserved: the dialog selects picture 0 and OK writes "0" in
    // its place.
    user().spareField1 = "99";
    auto dialog = open(Show::ALL);
    EXPECT_EQ(dialog->pictureChooser->getSelectedIcon(), 0);
    ASSERT_TRUE(dialog->applyAndClose());
    EXPECT_EQ(user().spareField1, "0");
    // A chosen picture is written as its number.
    dialog = open(Show::ALL);
    // Section 1 holds the user settings, where the picture list is. The row in that list equals
    // the picture number.
    dialog->sectionActions[1]->trigger();
    dialog->pictureChooser->setCurrentRow(7);
    EXPECT_EQ(dialog->pictureChooser->getSelectedIcon(), 7);
    saveScreenshot(*dialog, QStringLiteral("options-user-picture"));
    ASSERT_TRUE(dialog->applyAndClose());
    EXPECT_EQ(user().spareField1, "7");
}

TEST_F(OptionsDialogTest, SectionsShowTheirPagesAndIgnoredItemsOnlyFromTheMenu) {
    auto dialog = open(Show::ALL);
    EXPECT_TRUE(dialog->sections->isVisible());
    EXPECT_TRUE(dialog->sectionActions[0]->isChecked());
    EXPECT_EQ(dialog->tabs->count(), 3);
    EXPECT_EQ(dialog->tabs->tabText(2), QStringLiteral("Ignored Items"));
    saveScreenshot(*dialog, QStringLiteral("options-backups"));
    // Titles for sections 1 to 4 only, hence the "section - 1" below. Section 0 was checked above,
    // where it is the one selected on opening.
    const QStringList expected[] = {{QStringLiteral("User Settings")},
                                    {QStringLiteral("Buddy Permissions"), QStringLiteral("Buddy Connect")},
                                    {QStringLiteral("Bandwidth Limits"), QStringLiteral("Network Settings")},
                                    {QStringLiteral("Local Backups"), QStringLiteral("Advanced Settings")}};
    const char* names[] = {"options-user", "options-buddies", "options-network", "options-advanced"};
    for (size_t section = 1; section < 5; ++section) {
        dialog->sectionActions[section]->trigger();
        QStringList titles;
        for (int tab = 0; tab < dialog->tabs->count(); ++tab)
            titles.append(dialog->tabs->tabText(tab));
        EXPECT_EQ(titles, expected[section - 1]);
        EXPECT_TRUE(dialog->sectionActions[section]->isChecked());
        // The section buttons exclude each other: choosing another one must release the first.
        EXPECT_FALSE(dialog->sectionActions[0]->isChecked());
        saveScreenshot(*dialog, QLatin1String(names[section - 1]));
    }
    // Opened from elsewhere than the menu, the first section lacks the "Ignored Items" page and
    // has two tabs instead of three.
    auto other = open(Show::ALL, false);
    EXPECT_EQ(other->tabs->count(), 2);
    // The proxy topic uses the network page but hides its port and UPnP controls, leaving the
    // proxy choice.
    auto proxy = open(Show::PROXY, false);
    EXPECT_EQ(proxy->tabs->tabText(0), QStringLiteral("Network Settings"));
    EXPECT_TRUE(proxy->autoProxy->isVisible());
    EXPECT_FALSE(proxy->tcpPortTextBox->isVisible());
    EXPECT_FALSE(proxy->upnpCheck->isVisible());
}

TEST_F(OptionsDialogTest, BadPortEntriesApplyNothing) {
    const uint32_t before = user().getTotalBackupAllowance();
    // An empty text, a word and the two numbers just outside the range 1 to 65535.
    for (const char* entry : {"", "abc", "0", "65536"}) {
        auto dialog = open(Show::ALL);
        // This change is valid by itself and serves as a probe: if the allowance were stored
        // before the ports are checked, the comparison with the old value would fail.
        dialog->backupAllowance->setValue(7);
        dialog->tcpPortTextBox->setText(QLatin1String(entry));
        services.messages.clear();
        EXPECT_FALSE(dialog->applyAndClose()) << entry;
        EXPECT_EQ(services.messages,
                  QStringList{QStringLiteral("Please enter a port number from 1 to 65535.")});
        EXPECT_TRUE(dialog->isVisible());
        EXPECT_EQ(user().getTotalBackupAllowance(), before);
    }
    auto dialog = open(Show::ALL);
    dialog->tcpPortTextBox->setText(QStringLiteral("7777"));
    dialog->chooseUniqueUDP->setChecked(false);
    dialog->udpClientPortTextBox->setText(QStringLiteral("7001"));
    dialog->udpServerPortTextBox->setText(QStringLiteral("7002"));
    dialog->manualProxy->setChecked(true);
    dialog->httpProxyServer->setText(QStringLiteral("proxy.example"));
    // A bad proxy port also stops the dialog from closing. The same dialog is then corrected and
    // applied, which shows that a refusal leaves it usable with the other entries intact.
    dialog->httpProxyPort->setText(QStringLiteral("x"));
    EXPECT_FALSE(dialog->applyAndClose());
    dialog->httpProxyPort->setText(QStringLiteral("3128"));
    ASSERT_TRUE(dialog->applyAndClose());
    EXPECT_EQ(user().port, 7777u);
    EXPECT_FALSE(user().autogenerateRDHPPorts);
    EXPECT_EQ(user().rdhpClientPort, 7001);
    EXPECT_EQ(user().rdhpServerPort, 7002);
    EXPECT_EQ(user().getHttpProxyType(), HttpProxyType::MANUAL);
    // The UDP toggle asks for a restart, once.
    EXPECT_EQ(services.messages.count(QStringLiteral(
                  "Corvane needs to be restarted before changes to these settings will take effect.")),
              1);
}

TEST_F(OptionsDialogTest, ExtensionsGetTheirDotAndCancelIgnoresNothing) {
    // One answer for each of the four questions: a missing dot is added, an existing one is kept,
    // no value means Cancel, and an empty text adds nothing.
    services.textAnswers = {QStringLiteral("jpg"), QStringLiteral(".png"), std::nullopt, QString()};
    auto dialog = open(Show::ALL);
    for (int asked = 0; asked < 4; ++asked)
        dialog->addIgnoredExtension();
    // The list is checked without pressing OK, since an extension is handed to the services as
    // soon as it is entered.
    EXPECT_EQ(services.ignoredExtensions, (QStringList{QStringLiteral(".jpg"), QStringLiteral(".png")}));
    ASSERT_EQ(dialog->ignoredExtListBox->count(), 2);
    EXPECT_TRUE(services.textQuestions[0].startsWith(
        QStringLiteral("Choose extension to ignore: Please enter the file "
                       "extension (eg \".jpg\")")));
}

TEST_F(OptionsDialogTest, BuddiesArePermittedAndBlockedAtOnce) {
    Client pete = createAccount("pete", L"petepass");
    manager.client = olive.superNode.get();
    auto dialog = open(Show::ALL);
    // The first name breaks the rule for user names and must add nothing; the second names the
    // account created above.
    services.textAnswers = {QStringLiteral("not valid!"), QStringLiteral("pete")};
    dialog->addPermittedBuddy();
    EXPECT_TRUE(services.messages.last().startsWith(QStringLiteral("User names must contain only")));
    EXPECT_EQ(dialog->permittedBuddiesListBox->count(), 0);
    dialog->addPermittedBuddy();
    ASSERT_EQ(dialog->permittedBuddiesListBox->count(), 1);
    EXPECT_EQ(dialog->permittedBuddiesListBox->item(0)->text(), QStringLiteral("pete"));
    EXPECT_TRUE(user().isBuddyAllowed(UniqueID("pete")));

    // Blocking works on the current row, so one has to be selected first. It is still selected
    // after the first, refused attempt, so the second call needs no new selection.
    dialog->permittedBuddiesListBox->setCurrentRow(0);
    // The first answer refuses the block and must leave pete permitted; the second confirms it and
    // moves him to the other list.
    services.answers = {false, true};
    dialog->blockSelected();
    EXPECT_TRUE(user().isBuddyAllowed(UniqueID("pete")));
    dialog->blockSelected();
    EXPECT_EQ(
        services.questions.last(),
        QStringLiteral("This will block \"pete\" from being able to backup to you. Do you wish to continue? "
                       "[Block Buddy/Cancel]"));
    ASSERT_EQ(dialog->blockedBuddiesListBox->count(), 1) << services.messages.join('\n').toStdString();
    EXPECT_EQ(dialog->permittedBuddiesListBox->count(), 0);
    EXPECT_TRUE(user().isBuddyBlocked(UniqueID("pete")));
    saveScreenshot(*dialog, QStringLiteral("options-permissions"));

    dialog->blockedBuddiesListBox->setCurrentRow(0);
    services.answers = {true};
    dialog->permitSelected();
    EXPECT_EQ(dialog->permittedBuddiesListBox->count(), 1);
    // Cancel does not undo what was done at once.
    dialog->reject();
    EXPECT_TRUE(user().isBuddyAllowed(UniqueID("pete")));
}

TEST_F(OptionsDialogTest, TheUPnPSwitchActsAtOnceAndTellsTheMappedPorts) {
    user().setUseUPnP(false);
    auto dialog = open(Show::ALL);
    EXPECT_EQ(dialog->upnpStatusLabel->text(), QStringLiteral("Inactive"));
    dialog->showUPnPDetails();
    EXPECT_EQ(dialog->lastUPnPDetails(), QStringLiteral("UPnP port mapping has been disabled."));
    routerFound = true;
    mapped = true;
    // Ticking the box is enough: the mapping is refreshed and the setting stored before anyone
    // presses OK.
    dialog->upnpCheck->setChecked(true);
    EXPECT_EQ(refreshes, 1);
    EXPECT_TRUE(user().getUseUPnP());
    EXPECT_EQ(services.busyCaptions.last(), QStringLiteral("Setting UPnP status"));
    EXPECT_EQ(dialog->upnpStatusLabel->text(), QStringLiteral("Active"));
    user().specialPortBind = true;
    user().specialPortUseUPnP = true;
    // Ports 80 and 443 are bound only against a server that is not on this machine.
    const std::string serverAddress = SUPERNODE_ADDRESS;
    // The address is a global that decides which ports the user binds. It has to stay replaced
    // until the details text has been built, and only then is the old value put back.
    SUPERNODE_ADDRESS = "corvane.example:443";
    QStringList ports;
    for (uint32_t port : user().getUPnPBindTCPPorts())
        ports.append(QString::number(port));
    // The user's own port plus 80 and 443.
    ASSERT_EQ(ports.size(), 3);
    dialog->showUPnPDetails();
    SUPERNODE_ADDRESS = serverAddress;
    EXPECT_EQ(dialog->lastUPnPDetails(),
              QStringLiteral("Port ") + ports.join(QStringLiteral(", ")) +
                  QStringLiteral(" has been successfully mapped to the local computer"));
    // A device is still there but the mapping failed, so its message is quoted. The tags in it
    // must come through as plain characters.
    mapped = false;
    routerMessage = "<b>refused</b>";
    dialog->showUPnPDetails();
    EXPECT_EQ(dialog->lastUPnPDetails(),
              QStringLiteral("A UPnP compatible device was found but the port mapping could "
                             "not be created. Error message: <b>refused</b>"));
    routerFound = false;
    dialog->showUPnPDetails();
    EXPECT_TRUE(
        dialog->lastUPnPDetails().startsWith(QStringLiteral("The port could not be mapped because no UPnP")));
    dialog->reject();
    EXPECT_TRUE(user().getUseUPnP()) << "Cancel keeps UPnP on";
    // UPnP is still switched on but no device answers any more, so a fresh dialog reads "Failed"
    // and not "Inactive". Unticking the box then removes the mapping at once.
    dialog = open(Show::ALL);
    EXPECT_EQ(dialog->upnpStatusLabel->text(), QStringLiteral("Failed"));
    dialog->upnpCheck->setChecked(false);
    EXPECT_EQ(erasures, 1);
    EXPECT_EQ(dialog->upnpStatusLabel->text(), QStringLiteral("Inactive"));
}

// The switches share their folder with the secret key: one the switch makes is the user's alone.
TEST_F(OptionsDialogTest, TheOverlaySwitchMakesAMissingFolderPrivate) {
    std::filesystem::remove_all(config.path() / "Corvane");
    // Under this umask a folder made with the usual permissions would end up as 0755. Finding 0700
    // therefore proves that the switch sets the permissions itself.
    const mode_t previous = ::umask(022);
    auto dialog = open(Show::ALL);
    dialog->useExplorerPlugin->setChecked(false);
    // The result is kept and asserted only after the umask is back, because a failing ASSERT
    // returns at once and would leave the changed umask to later tests.
    const bool applied = dialog->applyAndClose();
    ::umask(previous);
    ASSERT_TRUE(applied);
    EXPECT_TRUE(Frontend::ShellSwitches::isPresent(QStringLiteral("DisableIconOverlays")));
    struct stat info {};
    ASSERT_EQ(::stat((config.path() / "Corvane").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
}

TEST_F(OptionsDialogTest, TheOverlaySwitchWritesAndRemovesItsKeyKeepingOthers) {
    QFile::remove(Frontend::ShellSwitches::switchFilePath());
    std::filesystem::create_directories(config.path() / "Corvane");
    {
        // The file object lives in its own block, so the text is flushed and the file closed
        // before the dialog reads it.
        QFile file(Frontend::ShellSwitches::switchFilePath());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("# kept\n[Corvane]\nDisableContextMenu=1\n[Other]\nDisableIconOverlays=x\n");
    }
    auto dialog = open(Show::ALL);
    EXPECT_TRUE(dialog->useExplorerPlugin->isChecked()) << "a key of another group does not count";
    // The box and the key are opposites: unticking it writes "DisableIconOverlays", ticking it
    // removes the key.
    dialog->useExplorerPlugin->setChecked(false);
    ASSERT_TRUE(dialog->applyAndClose());
    EXPECT_TRUE(Frontend::ShellSwitches::isPresent(QStringLiteral("DisableIconOverlays")));
    EXPECT_TRUE(Frontend::ShellSwitches::isPresent(QStringLiteral("DisableContextMenu")));
    EXPECT_EQ(services.shellRefreshes, 1);
    QFile file(Frontend::ShellSwitches::switchFilePath());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // The whole file is compared. The new key goes to the end of its own group, before [Other],
    // while the comment, the other key and the key of the same name in [Other] stay as they were.
    EXPECT_EQ(file.readAll(),
              QByteArray("# kept\n[Corvane]\nDisableContextMenu=1\nDisableIconOverlays=dummy\n[Other]\n"
                         "DisableIconOverlays=x\n"));
    file.close();

    dialog = open(Show::ALL);
    EXPECT_FALSE(dialog->useExplorerPlugin->isChecked());
    // OK without a change must not touch the switch, so the refresh count stays at 1.
    ASSERT_TRUE(dialog->applyAndClose());
    EXPECT_EQ(services.shellRefreshes, 1) << "unchanged: nothing written, nobody told";
    dialog = open(Show::ALL);
    dialog->useExplorerPlugin->setChecked(true);
    ASSERT_TRUE(dialog->applyAndClose());
    EXPECT_FALSE(Frontend::ShellSwitches::isPresent(QStringLiteral("DisableIconOverlays")));
    EXPECT_TRUE(Frontend::ShellSwitches::isPresent(QStringLiteral("DisableContextMenu")));
    EXPECT_EQ(services.shellRefreshes, 2);
}

TEST_F(OptionsDialogTest, TheBackupLocationIsAskedAboutAndADriveRootGetsItsFolder) {
    TempDir root;
    const std::string usb = (root.path() / "usb").string();
    // Unlike the "usb" folder this one is not created here, so storing it as a location later
    // depends on the dialog creating it.
    const std::string plain = (root.path() / "plain").string();
    std::filesystem::create_directories(usb);
    // A fixture system: the folder "usb" is the mount point of a USB stick.
    TempDir system;
    // The second line says that device 8:17 is mounted on the "usb" folder. That number is the key
    // for finding the device in the sysfs tree built below.
    system.write("proc/self/mountinfo",
                 "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n30 22 8:17 / " + usb + " rw - vfat /dev/sdb1 rw\n");
    const auto disk = system.path() /
                      "sys/devices/pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/"
                      "6:0:0:0/block/sdb";
    // The disk itself reports 0, not removable, as many USB disks do. The dialog must still ask
    // its removable-drive question, so the USB bus in the device path has to count.
    system.write(std::filesystem::relative(disk / "removable", system.path()).string(), "0\n");
    system.write(std::filesystem::relative(disk / "sdb1/partition", system.path()).string(), "1\n");
    std::filesystem::create_directories(system.path() / "sys/dev/block");
    // The link is relative, as in a real sysfs: from sys/dev/block, "../.." leads back to sys and
    // from there down to the partition. An absolute link would have to name the temporary folder.
    std::filesystem::create_symlink(std::filesystem::path("../..") /
                                        std::filesystem::relative(disk / "sdb1", system.path() / "sys"),
                                    system.path() / "sys/dev/block/8:17");
    // Makes mount and device lookups read the fixture instead of the real machine. The setting is
    // global, hence the reset at the end of the test.
    Platform::setSystemRoot(system.str());

    // Refused at the first question: nothing changes.
    auto dialog = open(Show::ALL);
    dialog->backupLocationTextBox->setText(QString::fromStdString(plain));
    services.answers = {false};
    ASSERT_TRUE(dialog->applyAndClose());
    EXPECT_TRUE(user().getBackupFileOverrideLoc().empty());
    EXPECT_TRUE(services.questions.last().startsWith(
        QStringLiteral("You have attempted to change the backup location for Corvane.\n\n")));
    EXPECT_EQ(services.messages.count(QStringLiteral(
                  "Corvane needs to be restarted before changes to these settings will take effect.")),
              1);

    // The stick's root: "Corvane" below it, after the removable-drive question.
    dialog = open(Show::ALL);
    dialog->backupLocationTextBox->setText(QString::fromStdString(usb));
    // Two answers for two questions, in this order: first whether to change the location, then
    // whether to use a removable drive.
    services.answers = {true, true};
    ASSERT_TRUE(dialog->applyAndClose());
    EXPECT_TRUE(services.questions.last().startsWith(
        QStringLiteral("The drive you have chosen appears to be a removable drive.")));
    EXPECT_EQ(user().getBackupFileOverrideLoc().toUTF8(), usb + "/Corvane");

    // A plain folder: no drive question; an uncreatable one is told and the old one stays.
    dialog = open(Show::ALL);
    dialog->backupLocationTextBox->setText(QString::fromStdString(plain));
    // A single answer, since a folder that is not on the stick raises no second question.
    services.answers = {true};
    ASSERT_TRUE(dialog->applyAndClose());
    EXPECT_EQ(user().getBackupFileOverrideLoc().toUTF8(), plain);
    // A path below a regular file can never become a folder, which gives a failure that does not
    // depend on permissions.
    const std::string file = (root.path() / "a-file").string();
    root.write("a-file", "x");
    dialog = open(Show::ALL);
    dialog->backupLocationTextBox->setText(QString::fromStdString(file + "/below"));
    services.answers = {true};
    services.messages.clear();
    // A folder that cannot be created does not keep the dialog open: it closes as applied, tells
    // the user and leaves the previous location in force.
    ASSERT_TRUE(dialog->applyAndClose());
    EXPECT_TRUE(
        services.messages.contains(QStringLiteral("Couldn't create the requested backup location folder.\n\n"
                                                  "Please ensure it is available and can be written to.")));
    EXPECT_EQ(user().getBackupFileOverrideLoc().toUTF8(), plain);

    // Emptied: the default location, with no drive question.
    dialog = open(Show::ALL);
    dialog->backupLocationTextBox->clear();
    services.answers = {true};
    ASSERT_TRUE(dialog->applyAndClose());
    EXPECT_TRUE(user().getBackupFileOverrideLoc().empty());
    // The one answer has been used up, so the question about changing the location was asked for
    // an emptied box too.
    EXPECT_TRUE(services.answers.empty());
    Platform::setSystemRoot("");
}

} // namespace
} // namespace Velmora::Testing
