/*
 * Fills a modal dialog from the user's stored settings and writes them back on OK. The constructor
 * builds ten pages, loads the stored values into their controls, and then puts in the tabs only
 * the pages that the requested view calls for. Pages outside the tabs keep their loaded values,
 * and OK writes them back too, so loading has to come before both the choice of pages and OK.
 * Several settings are stored in another form than the one shown (other units, zero for off,
 * reversed flags), so the conversions in loadSettings and applyAndClose must stay each other's
 * counterpart.
 */
#include "frontend/dialogs/OptionsDialog.h"

#include "backup/BackupManager.h"
#include "backup/MiscSettings.h"
#include "frontend/dialogs/AccountServices.h"
#include "frontend/dialogs/ShellSwitches.h"
#include "frontend/views/BuddyIconList.h"
#include "platform/Settings.h"
#include "platform/Sockets.h"
#include "runtime/UniqueID.h"
#include "supernode/User.h"
#include "watch/FileWatcher.h"

#include <QAction>
#include <QActionGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QSpinBox>
#include <QTabWidget>
#include <QToolBar>
#include <QVBoxLayout>
#include <algorithm>
#include <set>

namespace Velmora::Frontend {

namespace {

// The values index both PAGE_TITLES and the pages array, so their order, that of the titles and
// that of the builder calls in the constructor must change together.
enum Page {
    BACKUP_SAFETY_PAGE,
    BACKUP_SPACE_PAGE,
    IGNORED_ITEMS_PAGE,
    USER_SETTINGS_PAGE,
    BUDDY_PERMISSIONS_PAGE,
    BUDDY_CONNECT_PAGE,
    BANDWIDTH_PAGE,
    NETWORK_PAGE,
    LOCAL_BACKUPS_PAGE,
    ADVANCED_PAGE
};

// Indexed by Page: for example PAGE_TITLES[BANDWIDTH_PAGE] is entry 6, "Bandwidth Limits".
const char* const PAGE_TITLES[] = {
    "Backup Safety", "Backup Space",     "Ignored Items",    "User Settings", "Buddy Permissions",
    "Buddy Connect", "Bandwidth Limits", "Network Settings", "Local Backups", "Advanced Settings"};

// One button of the toolbar and the pages it puts in the tabs, in tab order.
struct Section {
    const char* name;
    const char* objectName;
    const char* icon;
    std::vector<Page> pages;
};

// The position here is the section number that showSection takes and the index into
// sectionActions. That array holds five entries, so a sixth section needs a larger one.
const Section SECTIONS[] = {
    {"Backups", "backupsBut", "document-save", {BACKUP_SAFETY_PAGE, BACKUP_SPACE_PAGE, IGNORED_ITEMS_PAGE}},
    {"User", "userBut", "avatar-default", {USER_SETTINGS_PAGE}},
    {"Buddies", "buddiesBut", "system-users", {BUDDY_PERMISSIONS_PAGE, BUDDY_CONNECT_PAGE}},
    {"Network", "networkBut", "network-workgroup", {BANDWIDTH_PAGE, NETWORK_PAGE}},
    {"Advanced", "advancedBut", "preferences-system", {LOCAL_BACKUPS_PAGE, ADVANCED_PAGE}},
};

// The setting is stored reversed: an empty value means the box is ticked, "1" means it is not. The
// key names stored data, so changing it would lose the choices already made.
const QString USB_BUBBLE_KEY = QStringLiteral("dotNetUI_noUsbDriveBackupBubble");

} // namespace

// Binds the dialog's callbacks to the backup manager. They hold it by reference, so the manager
// must outlive the returned Core and its copies.
OptionsDialog::Core OptionsDialog::Core::of(User& user, FileWatcher& watcher, MiscSettings& misc,
                                            BackupManager& manager) {
    // All five callbacks start empty. canBindPrivilegedPorts stays so, which makes loadSettings
    // ask the platform instead.
    Core core{user, watcher, misc, {}, {}, {}, {}, {}};
    core.refreshUPnPPortMapping = [&manager] { manager.refreshUPnPPortMapping(); };
    core.eraseUPnPPortMapping = [&manager] { manager.eraseUPnPPortMapping(); };
    core.getUPnPStatus = [&manager](bool& deviceFound, std::string& message) {
        return manager.getUPnPStatus(&deviceFound, &message);
    };
    core.checkForNotEnoughBuddiesError = [&manager] { manager.checkForNotEnoughBuddiesError(); };
    return core;
}

// Reads digits from the front and stops at the first other character: "12abc" gives 12, while
// "abc" and an empty string give 0, as does a number outside the pictures.
int OptionsDialog::pictureOfSpareField(const std::string& spareField1) {
    int value = 0;
    size_t digits = 0;
    // Stopping after nine digits keeps the value at 999999999 or less, which fits an int, so a
    // long run of digits cannot overflow.
    while (digits < spareField1.size() && spareField1[digits] >= '0' && spareField1[digits] <= '9' &&
           digits < 9) {
        value = value * 10 + (spareField1[digits] - '0');
        ++digits;
    }
    // LAST_ITEM is itself no valid picture number, hence the strict comparison.
    return value < BuddyIconList::LAST_ITEM ? value : 0;
}

// "txt" becomes ".txt" and ".txt" stays as it is; an empty text becomes a lone ".".
QString OptionsDialog::withLeadingDot(const QString& extension) {
    return extension.startsWith(QLatin1Char('.')) ? extension : QStringLiteral(".") + extension;
}

OptionsDialog::OptionsDialog(AccountServices& services, Core core, Show show, bool fromOptionsMenu,
                             QWidget* owner)
    : QDialog(owner), services(services), core(std::move(core)), showSettings(show),
      fromOptionsMenu(fromOptionsMenu) {
    setObjectName(QStringLiteral("OptionsDialog"));
    setWindowTitle(QStringLiteral("Corvane Options"));
    // CustomizeWindowHint drops the default window decorations, so the title bar and the close
    // button have to be asked for by name.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                   Qt::MSWindowsFixedSizeDialogHint);
    setModal(true);
    auto* layout = new QVBoxLayout(this);
    sections = new QToolBar(this);
    sections->setObjectName(QStringLiteral("sections"));
    sections->setIconSize(QSize(32, 32));
    sections->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    auto* group = new QActionGroup(this);
    group->setExclusive(true);
    for (size_t index = 0; index < std::size(SECTIONS); ++index) {
        QAction* action = sections->addAction(QIcon::fromTheme(QLatin1String(SECTIONS[index].icon)),
                                              QLatin1String(SECTIONS[index].name));
        action->setObjectName(QLatin1String(SECTIONS[index].objectName));
        action->setCheckable(true);
        group->addAction(action);
        sectionActions[index] = action;
        // The triggered signal comes from the user's click and not from setChecked, so the
        // setChecked in showSection does not call back into it. The index is captured by value
        // because the loop variable is gone by then.
        connect(action, &QAction::triggered, this, [this, index] { showSection(static_cast<int>(index)); });
    }
    layout->addWidget(sections);
    tabs = new QTabWidget(this);
    tabs->setObjectName(QStringLiteral("tabs"));
    layout->addWidget(tabs);
    // Listed in the order of Page, since pages is indexed by it. A braced list is evaluated from
    // left to right, so the builders also run in this order.
    pages = {buildBackupSafetyPage(), buildBackupSpacePage(),      buildIgnoredItemsPage(),
             buildUserSettingsPage(), buildBuddyPermissionsPage(), buildBuddyConnectPage(),
             buildBandwidthPage(),    buildNetworkPage(),          buildLocalBackupsPage(),
             buildAdvancedPage()};
    // A page belongs to no tab until it is chosen; hiding it keeps it from being drawn over the
    // dialog meanwhile.
    for (QWidget* page : pages)
        page->hide();
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    button1 = new QPushButton(QStringLiteral("OK"), this);
    button1->setObjectName(QStringLiteral("button1"));
    button1->setDefault(true);
    button2 = new QPushButton(QStringLiteral("Cancel"), this);
    button2->setObjectName(QStringLiteral("button2"));
    buttons->addWidget(button1);
    buttons->addWidget(button2);
    layout->addLayout(buttons);
    // The returned bool is ignored here: on a refused entry accept is not reached, and the dialog
    // simply stays open.
    connect(button1, &QPushButton::clicked, this, &OptionsDialog::applyAndClose);
    connect(button2, &QPushButton::clicked, this, &QDialog::reject);

    // Needs the controls that the builders made, and runs while ignoreRestartWarning is still
    // true, so that filling in stored values does not count as a change by the user.
    loadSettings();
    selectPages();
    // From here on, a change of a restart-only setting is the user's.
    ignoreRestartWarning = false;
}

OptionsDialog::~OptionsDialog() = default;

// A dialog opened with ALL matches every value; otherwise just the exact one does. Opened with
// PROXY, for example, it answers false for ALL_NETWORK.
bool OptionsDialog::shouldShow(Show value) const {
    return showSettings == Show::ALL || showSettings == value;
}

// ---- loading --------------------------------------------------------------------------------------

void OptionsDialog::loadSettings() {
    // Controls of pages that will not be shown are filled as well, because applyAndClose reads
    // them whatever showSettings is.
    User& user = core.user;
    usernameLabel->setText(QString::fromStdString(user.getUniqueID().toString()));
    emailLabel->setText(QString::fromStdString(user.getEmail()));
    updateBuddyPermissions();

    std::set<std::wstring> extensions;
    core.watcher.getIgnoredExtensions(extensions);
    for (const std::wstring& extension : extensions)
        ignoredExtListBox->addItem(QString::fromStdWString(extension));

    backupLocationTextBox->setText(QString::fromStdString(user.getBackupFileOverrideLoc().toUTF8()));

    uint32_t days = 0;
    const bool removesOld = user.getAutoDeleteHistory(days);
    autoCleanHistory->setChecked(removesOld);
    // With cleaning off, 30 is merely a suggestion in a disabled box. The cap is applied before
    // the cast, so a huge stored number cannot turn negative.
    cleanBackupsLen->setValue(removesOld ? static_cast<int>(std::min<uint32_t>(days, 100000)) : 30);
    cleanBackupsLen->setEnabled(removesOld);

    // Zero stands for no warning; the box then offers the default size in case the user turns the
    // warning on.
    warnCheckBox->setChecked(user.largeFileWarnMb != 0);
    warnSize->setValue(user.largeFileWarnMb == 0
                           ? WARN_OF_LARGE_FILE_ADDED_SIZE_MB_DEFAULT
                           : static_cast<int>(std::min<uint32_t>(user.largeFileWarnMb, 100000000)));
    warnSize->setEnabled(warnCheckBox->isChecked());
    backOffLargeFiles->setChecked(user.fileSizeBasedBackoff);

    const uint32_t up = user.uploadLimitKilobitsPerSec;
    const uint32_t down = user.downloadLimitKilobitsPerSec;
    // 0 is limiting tied to user activity, 2 is no limits, 1 is fixed limits. An activity time of
    // 0 with limits 0 and 500 gives 1, since one limit is enough.
    const int mode = user.throttleBWOnUserActivityTimeSec > 0 ? 0 : (up == 0 && down == 0) ? 2 : 1;
    comboBox1->setCurrentIndex(mode);
    const auto limit = [](uint32_t value) {
        return static_cast<int>(std::clamp<int64_t>(value, MINIMUM_KBPS_LIMIT, 10000000));
    };
    // Without limits the stored values are zero, so defaults are shown as a starting point.
    limitUploads->setValue(mode == 2 ? DEFAULT_BW_UPLOAD_LIMIT_KBPS : limit(up));
    limitDownloads->setValue(mode == 2 ? DEFAULT_BW_DOWNLOAD_LIMIT_KBPS : limit(down));
    if (mode == 0)
        limitsTimeOut->setValue(
            static_cast<int>(std::max<uint32_t>(1, user.throttleBWOnUserActivityTimeSec / 60)));
    // Called directly so that it runs even when setCurrentIndex found the index already set and
    // signalled no change.
    bandwidthModeChanged(mode);

    // On Linux a port below 1024 takes a privilege a user's program does not have: the option
    // cannot work then, and says why instead of showing a choice the servers could not follow.
    specialPortsPossible =
        core.canBindPrivilegedPorts ? core.canBindPrivilegedPorts() : Platform::canBindPrivilegedPorts();
    if (specialPortsPossible) {
        useSpecialPorts->setChecked(user.specialPortBind);
        useSpecialPortsUPnP->setChecked(user.specialPortUseUPnP);
        useSpecialPortsUPnP->setEnabled(user.specialPortBind);
    } else {
        // Unticking here affects the display alone: applyAndClose skips both options while
        // specialPortsPossible is false, so the stored choice survives.
        useSpecialPorts->setText(
            QStringLiteral("Use ports 80 and 443 for incoming connections (needs privilege on Linux)"));
        useSpecialPorts->setChecked(false);
        useSpecialPorts->setEnabled(false);
        useSpecialPortsUPnP->setChecked(false);
        useSpecialPortsUPnP->setEnabled(false);
    }
    hiddenFilesCheck->setChecked(core.watcher.includeHiddenFiles());

    // The box counts in units of 1024 and rounds down: 20480 shows as 20, 1536 as 1. applyAndClose
    // multiplies by 1024 again.
    backupAllowance->setValue(static_cast<int>(std::max<uint32_t>(1, user.getTotalBackupAllowance() / 1024)));

    const auto hostMode = static_cast<uint32_t>(user.getProxyHostMode());
    // An unknown mode leaves the box without a selection (-1), which applyAndClose takes as the
    // sign to leave the stored mode alone.
    proxyPeerSetting->setCurrentIndex(hostMode <= 2 ? static_cast<int>(hostMode) : -1);
    proxyPeerLimitCheck->setChecked(user.proxyHostLimitKilobitsPerSec != 0);
    proxyPeerKbpsLimit->setValue(
        user.proxyHostLimitKilobitsPerSec == 0
            ? DEFAULT_BW_PROXYCONNECT_LIMIT_KBPS
            : static_cast<int>(std::min<uint32_t>(user.proxyHostLimitKilobitsPerSec, 10000000)));
    proxyPeerMonthlyLimitCheck->setChecked(user.proxyHostLimitMonthlyMB != 0);
    // Stored in MB and shown in GB, rounded down but at least 1: 10240 shows as 10, 512 as 1. Zero
    // means no limit and shows the default.
    proxyPeerMonthlyGBLimit->setValue(
        user.proxyHostLimitMonthlyMB == 0
            ? DEFAULT_BW_PROXYCONNECT_MONTHLY_LIMIT_MB / 1024
            : static_cast<int>(std::clamp<uint64_t>(user.proxyHostLimitMonthlyMB / 1024, 1, 100000000)));
    // The month's usage as recorded, then the check that may start a new month for next time.
    proxyHostCurrentUsage->setText(services.fileSizeStringShort(user.currentMonthProxyHostLimitBytes.load()));
    proxyHostCurrentUsage->setStyleSheet(user.checkProxyHostMonthlyLimit() ? QStringLiteral("color: red;")
                                                                           : QString());
    proxyHostingControlsChanged();

    // Stored scores 1 to 4 are slider positions 0 to 3. A score outside that range moves to the
    // nearest end, so 7 gives position 3.
    trackBar1->setValue(std::clamp(user.getIdealBackupScore() - 1, 0, 3));
    backupSafetyChanged(trackBar1->value());

    tcpPortTextBox->setText(QString::number(user.port));
    chooseUniqueUDP->setChecked(user.autogenerateRDHPPorts);
    udpClientPortTextBox->setText(QString::number(user.rdhpClientPort));
    udpServerPortTextBox->setText(QString::number(user.rdhpServerPort));
    udpClientPortTextBox->setEnabled(!user.autogenerateRDHPPorts);
    udpServerPortTextBox->setEnabled(!user.autogenerateRDHPPorts);

    switch (user.getHttpProxyType()) {
    case HttpProxyType::MANUAL: {
        manualProxy->setChecked(true);
        std::string host;
        int port = 0;
        user.getHttpProxy("", host, port);
        httpProxyServer->setText(QString::fromStdString(host));
        httpProxyPort->setText(QString::number(port));
        break;
    }
    case HttpProxyType::MANUAL_OFF:
        noProxy->setChecked(true);
        break;
    case HttpProxyType::AUTO:
        autoProxy->setChecked(true);
        break;
    }
    httpProxyServer->setEnabled(manualProxy->isChecked());
    httpProxyPort->setEnabled(manualProxy->isChecked());

    // The UPnP group is visible only in the full dialog and the ALL_NETWORK view, so other views
    // skip the status label.
    if (shouldShow(Show::ALL_NETWORK))
        setUPnPLabel();

    keepLocalBackupCopy->setChecked(core.watcher.getKeepLocalBackups());
    for (const FilePath& folder : core.watcher.getKeepLocalBackupsExclusions())
        keepNotLocalBackupsList->addItem(QString::fromStdString(folder.toUTF8()));
    keepNotLocalBackupsList->setEnabled(keepLocalBackupCopy->isChecked());
    keepNotLocalAdd->setEnabled(keepLocalBackupCopy->isChecked());

    // Reversed: the presence of the switch means that the overlays are disabled.
    useExplorerPlugin->setChecked(
        !ShellSwitches::isPresent(QLatin1String(ShellSwitches::DISABLE_ICON_OVERLAYS)));
    usbDriveBackup->setChecked(core.misc.getSetting(USB_BUBBLE_KEY.toStdWString()).empty());
}

// Runs after loading. With ALL the toolbar swaps sections; any other value gets a single page and
// no toolbar.
void OptionsDialog::selectPages() {
    const auto addPage = [this](Page page) { tabs->addTab(pages[page], QLatin1String(PAGE_TITLES[page])); };
    if (showSettings == Show::ALL) {
        sections->show();
        showSection(0);
        sectionActions[0]->setChecked(true);
        return;
    }
    sections->hide();
    switch (showSettings) {
    case Show::PROXY:
    case Show::PORTS:
    case Show::ALL_NETWORK:
        // Three views share the network page and differ in its visible groups: PROXY shows the
        // proxy group, PORTS the ports group, and ALL_NETWORK both of these and UPnP.
        proxyGroup->setVisible(showSettings != Show::PORTS);
        portsGroup->setVisible(showSettings != Show::PROXY);
        upnpGroup->setVisible(showSettings == Show::ALL_NETWORK);
        addPage(NETWORK_PAGE);
        break;
    case Show::BACKUP_SAFETY:
        addPage(BACKUP_SAFETY_PAGE);
        break;
    case Show::BACKUP_SPACE:
        addPage(BACKUP_SPACE_PAGE);
        break;
    case Show::BANDWIDTH_LIMITS:
        addPage(BANDWIDTH_PAGE);
        break;
    // Handled by the early return above; listed so that the switch covers each value of Show.
    case Show::ALL:
        break;
    }
}

// The section must be a valid index into SECTIONS, as it is not checked.
void OptionsDialog::showSection(int section) {
    // removeTab takes the page out without deleting it, so the same widget, with what the user has
    // entered, can be added again later.
    while (tabs->count() > 0)
        tabs->removeTab(0);
    for (Page page : SECTIONS[section].pages) {
        if (page == IGNORED_ITEMS_PAGE && !fromOptionsMenu)
            continue;
        tabs->addTab(pages[page], QLatin1String(PAGE_TITLES[page]));
    }
    sectionActions[static_cast<size_t>(section)]->setChecked(true);
}

// ---- OK ---------------------------------------------------------------------------------------------

bool OptionsDialog::applyAndClose() {
    // Comes before the first write, so a refused entry leaves the stored settings untouched.
    if (!portEntriesValid())
        return false;
    User& user = core.user;
    // 1, 2, 3: space, copies, picture.
    const uint32_t space = static_cast<uint32_t>(backupAllowance->value()) * 1024u;
    // The one entry sets both amounts, in units of 1024: 20 is stored as 20480.
    user.setTotalSharedSpace(space);
    user.setTotalBackupAllowance(space);
    user.setIdealBackupScore(trackBar1->value() + 1);
    // Written as plain decimal digits, the form that pictureOfSpareField reads back.
    user.spareField1 = std::to_string(pictureChooser->getSelectedIcon());
    // 4: the store of new backups.
    const QString location = backupLocationTextBox->text().trimmed();
    // Comparing with the stored location keeps an OK without a change from going through
    // changeBackupLocation.
    if (location != QString::fromStdString(user.getBackupFileOverrideLoc().toUTF8()))
        changeBackupLocation(location);
    // 5, 6, 7.
    user.setAutoDeleteHistory(autoCleanHistory->isChecked() ? static_cast<uint32_t>(cleanBackupsLen->value())
                                                            : 0);
    user.largeFileWarnMb = warnCheckBox->isChecked() ? static_cast<uint32_t>(warnSize->value()) : 0;
    user.fileSizeBasedBackoff = backOffLargeFiles->isChecked();
    // 8: bandwidth.
    const auto up = static_cast<uint32_t>(limitUploads->value());
    const auto down = static_cast<uint32_t>(limitDownloads->value());
    // The mirror of the mode choice in loadSettings: a nonzero time marks mode 0, and all zeros
    // mark no limits.
    switch (comboBox1->currentIndex()) {
    case 0: {
        const uint32_t seconds = static_cast<uint32_t>(limitsTimeOut->value()) * 60u;
        // Five minutes become 300 seconds. Zero is replaced by 1, because a time of 0 would be
        // read back as one of the other modes.
        user.setBandwidthThrottling(seconds == 0 ? 1 : seconds, up, down);
        break;
    }
    case 1:
        user.setBandwidthThrottling(0, up, down);
        break;
    default:
        user.setBandwidthThrottling(0, 0, 0);
        break;
    }
    // 9: ports.
    user.port = tcpPortTextBox->text().trimmed().toUInt();
    // With automatic ports the two stored UDP numbers are left as they were, so they are still
    // there when the user switches back.
    if (chooseUniqueUDP->isChecked()) {
        user.autogenerateRDHPPorts = true;
    } else {
        user.autogenerateRDHPPorts = false;
        user.rdhpClientPort = udpClientPortTextBox->text().trimmed().toInt();
        user.rdhpServerPort = udpServerPortTextBox->text().trimmed().toInt();
    }
    // 10: the HTTP proxy.
    if (autoProxy->isChecked())
        user.setHttpProxyAuto();
    else if (noProxy->isChecked())
        user.setHttpProxyManualOff();
    else
        user.setHttpProxyManual(httpProxyServer->text().toStdString(),
                                httpProxyPort->text().trimmed().toUInt());
    // 11: local copies, on every OK.
    applyLocalBackups();
    // 12: helping others connect; an unknown stored mode is written back as it was.
    const int hostMode = proxyPeerSetting->currentIndex();
    if (hostMode >= 0) {
        user.setProxyHostMode(static_cast<ProxyMode>(hostMode));
        // With helping turned off the limits are not written, so the earlier ones come back when
        // it is turned on again.
        if (static_cast<ProxyMode>(hostMode) != ProxyMode::OFF) {
            uint32_t kbps = 0;
            if (proxyPeerLimitCheck->isChecked()) {
                kbps = static_cast<uint32_t>(proxyPeerKbpsLimit->value());
                // Raises a small limit to the minimum but leaves 0 alone, since 0 stands for no
                // limit.
                if (kbps > 0 && kbps < static_cast<uint32_t>(MINIMUM_KBPS_LIMIT))
                    kbps = static_cast<uint32_t>(MINIMUM_KBPS_LIMIT);
            }
            user.proxyHostLimitKilobitsPerSec = kbps;
            user.proxyHostLimitMonthlyMB =
                proxyPeerMonthlyLimitCheck->isChecked()
                    ? static_cast<uint64_t>(proxyPeerMonthlyGBLimit->value()) * 1024u
                    : 0;
        }
    }
    // 13, 14.
    core.watcher.setShowHiddenFiles(hiddenFilesCheck->isChecked());
    // An option that could not be offered keeps the user's choice, for a start that may bind them.
    if (specialPortsPossible) {
        // Must compare before the assignments below, which would make both sides equal and hide
        // the change.
        if (useSpecialPorts->isChecked() != user.specialPortBind ||
            useSpecialPortsUPnP->isChecked() != user.specialPortUseUPnP)
            needsRestartWarning = true;
        user.specialPortBind = useSpecialPorts->isChecked();
        user.specialPortUseUPnP = useSpecialPortsUPnP->isChecked();
    }
    // 15, 16.
    applyIconOverlays();
    // The reverse of the test in loadSettings: ticked is stored as an empty value.
    core.misc.setSetting(USB_BUBBLE_KEY.toStdWString(), usbDriveBackup->isChecked() ? L"" : L"1");
    // 17, 18.
    if (needsRestartWarning)
        services.genericMessageBox(this,
                                   QStringLiteral("Corvane needs to be restarted before changes to these "
                                                  "settings will take effect."));
    // Runs after the new copies and space values are in place, and only in views that include the
    // backup safety page. The callback may be empty.
    if (shouldShow(Show::BACKUP_SAFETY) && core.checkForNotEnoughBuddiesError)
        core.checkForNotEnoughBuddiesError();
    accept();
    return true;
}

} // namespace Velmora::Frontend
