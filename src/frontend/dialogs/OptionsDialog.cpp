#include "frontend/dialogs/OptionsDialog.h"

#include "backup/BackupManager.h"
#include "frontend/dialogs/AccountDialogs.h"
#include "frontend/dialogs/AccountMessages.h"
#include "frontend/dialogs/AccountServices.h"
#include "frontend/dialogs/ShellSwitches.h"
#include "frontend/views/BuddyIconList.h"
#include "platform/Drives.h"
#include "platform/Exceptions.h"
#include "platform/Logging.h"
#include "platform/MountTable.h"
#include "platform/Settings.h"
#include "runtime/MiscSettings.h"
#include "runtime/UniqueID.h"
#include "supernode/User.h"
#include "watch/FileWatcher.h"

#include <QAction>
#include <QActionGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QIcon>
#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QSpinBox>
#include <QTabWidget>
#include <QToolBar>
#include <QToolTip>
#include <QVBoxLayout>
#include <algorithm>
#include <set>

namespace Velmora::Frontend {

namespace {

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

const char* const PAGE_TITLES[] = {
    "Backup Safety", "Backup Space",     "Ignored Items",    "User Settings", "Buddy Permissions",
    "Buddy Connect", "Bandwidth Limits", "Network Settings", "Local Backups", "Advanced Settings"};

struct Section {
    const char* name;
    const char* objectName;
    const char* icon;
    std::vector<Page> pages;
};

const Section SECTIONS[] = {
    {"Backups", "backupsBut", "document-save", {BACKUP_SAFETY_PAGE, BACKUP_SPACE_PAGE, IGNORED_ITEMS_PAGE}},
    {"User", "userBut", "avatar-default", {USER_SETTINGS_PAGE}},
    {"Buddies", "buddiesBut", "system-users", {BUDDY_PERMISSIONS_PAGE, BUDDY_CONNECT_PAGE}},
    {"Network", "networkBut", "network-workgroup", {BANDWIDTH_PAGE, NETWORK_PAGE}},
    {"Advanced", "advancedBut", "preferences-system", {LOCAL_BACKUPS_PAGE, ADVANCED_PAGE}},
};

const QString USB_BUBBLE_KEY = QStringLiteral("dotNetUI_noUsbDriveBackupBubble");

QLabel* wrapped(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setWordWrap(true);
    return label;
}

QSpinBox* numberBox(QWidget* parent, const char* name, int minimum, int maximum, int step = 1) {
    auto* box = new QSpinBox(parent);
    box->setObjectName(QLatin1String(name));
    box->setRange(minimum, maximum);
    box->setSingleStep(step);
    box->setGroupSeparatorShown(true);
    return box;
}

QLineEdit* portBox(QWidget* parent, const char* name) {
    auto* box = new QLineEdit(parent);
    box->setObjectName(QLatin1String(name));
    box->setMaxLength(5);
    return box;
}

QPixmap picture(const char* name) {
    return QIcon::fromTheme(QLatin1String(name)).pixmap(16, 16);
}

// A port entry: 1 to 65535, digits only.
bool validPort(const QString& text) {
    bool number = false;
    const int value = text.trimmed().toInt(&number);
    return number && value >= 1 && value <= 65535;
}

QString withTrailing(const QString& folder) {
    return folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/');
}

} // namespace

OptionsDialog::Core OptionsDialog::Core::of(User& user, FileWatcher& watcher, MiscSettings& misc,
                                            BackupManager& manager) {
    Core core{user, watcher, misc, {}, {}, {}, {}};
    core.refreshUPnPPortMapping = [&manager] { manager.refreshUPnPPortMapping(); };
    core.eraseUPnPPortMapping = [&manager] { manager.eraseUPnPPortMapping(); };
    core.getUPnPStatus = [&manager](bool& deviceFound, std::string& message) {
        return manager.getUPnPStatus(&deviceFound, &message);
    };
    core.checkForNotEnoughBuddiesError = [&manager] { manager.checkForNotEnoughBuddiesError(); };
    return core;
}

int OptionsDialog::pictureOfSpareField(const std::string& spareField1) {
    int value = 0;
    size_t digits = 0;
    while (digits < spareField1.size() && spareField1[digits] >= '0' && spareField1[digits] <= '9' &&
           digits < 9) {
        value = value * 10 + (spareField1[digits] - '0');
        ++digits;
    }
    return value < BuddyIconList::LAST_ITEM ? value : 0;
}

QString OptionsDialog::withLeadingDot(const QString& extension) {
    return extension.startsWith(QLatin1Char('.')) ? extension : QStringLiteral(".") + extension;
}

OptionsDialog::OptionsDialog(AccountServices& services, Core core, Show show, bool fromOptionsMenu,
                             QWidget* owner)
    : QDialog(owner), services(services), core(std::move(core)), showSettings(show),
      fromOptionsMenu(fromOptionsMenu) {
    setObjectName(QStringLiteral("OptionsDialog"));
    setWindowTitle(QStringLiteral("Corvane Options"));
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
        connect(action, &QAction::triggered, this, [this, index] { showSection(static_cast<int>(index)); });
    }
    layout->addWidget(sections);
    tabs = new QTabWidget(this);
    tabs->setObjectName(QStringLiteral("tabs"));
    layout->addWidget(tabs);
    pages = {buildBackupSafetyPage(), buildBackupSpacePage(),      buildIgnoredItemsPage(),
             buildUserSettingsPage(), buildBuddyPermissionsPage(), buildBuddyConnectPage(),
             buildBandwidthPage(),    buildNetworkPage(),          buildLocalBackupsPage(),
             buildAdvancedPage()};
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
    connect(button1, &QPushButton::clicked, this, &OptionsDialog::applyAndClose);
    connect(button2, &QPushButton::clicked, this, &QDialog::reject);

    loadSettings();
    selectPages();
    // From here on, a change of a restart-only setting is the user's.
    ignoreRestartWarning = false;
}

OptionsDialog::~OptionsDialog() = default;

bool OptionsDialog::shouldShow(Show value) const {
    return showSettings == Show::ALL || showSettings == value;
}

// ---- pages ----------------------------------------------------------------------------------------

QWidget* OptionsDialog::buildBackupSafetyPage() {
    auto* page = new QWidget(this);
    auto* layout = new QGridLayout(page);
    layout->addWidget(
        wrapped(QStringLiteral("This sets how safe your files are. Higher safety means more backup "
                               "copies. This uses more space."),
                page),
        0, 0, 1, 3);
    layout->addWidget(new QLabel(QStringLiteral("Low"), page), 1, 0);
    trackBar1 = new QSlider(Qt::Horizontal, page);
    trackBar1->setObjectName(QStringLiteral("trackBar1"));
    trackBar1->setRange(0, 3);
    trackBar1->setSingleStep(1);
    trackBar1->setPageStep(1);
    trackBar1->setTickPosition(QSlider::TicksBelow);
    layout->addWidget(trackBar1, 1, 1);
    layout->addWidget(new QLabel(QStringLiteral("High"), page), 1, 2);
    copiesInfo = new QLabel(page);
    copiesInfo->setObjectName(QStringLiteral("copiesInfo"));
    layout->addWidget(copiesInfo, 2, 1);
    spacePicture = new QLabel(page);
    layout->addWidget(spacePicture, 3, 0);
    spaceInfo = new QLabel(page);
    spaceInfo->setObjectName(QStringLiteral("spaceInfo"));
    layout->addWidget(spaceInfo, 3, 1);
    failurePicture = new QLabel(page);
    layout->addWidget(failurePicture, 4, 0);
    failureInfo = new QLabel(page);
    failureInfo->setObjectName(QStringLiteral("failureInfo"));
    layout->addWidget(failureInfo, 4, 1);
    layout->setRowStretch(5, 1);
    connect(trackBar1, &QSlider::valueChanged, this, &OptionsDialog::backupSafetyChanged);
    return page;
}

void OptionsDialog::backupSafetyChanged(int value) {
    static const char* const COPIES[] = {"1 copy of your files spread amongst your buddies",
                                         "2 copies of your files spread amongst your buddies",
                                         "3 copies of your files spread amongst your buddies",
                                         "4 copies of your files spread amongst your buddies"};
    static const char* const SPACE[] = {"Minimal backup space needed", "Normal backup space needed",
                                        "Higher backup space needed", "Highest backup space needed"};
    static const char* const FAILURE[] = {"Failure of one buddy could result in lost files",
                                          "Safe to failure of one buddy", "Safe to failure of two buddies",
                                          "Safe to failure of three buddies"};
    static const char* const SPACE_PICTURES[] = {"list-add", "emblem-ok", "emblem-ok", "dialog-warning"};
    static const char* const FAILURE_PICTURES[] = {"dialog-warning", "emblem-ok", "emblem-ok", "list-add"};
    const int index = std::clamp(value, 0, 3);
    copiesInfo->setText(QLatin1String(COPIES[index]));
    spaceInfo->setText(QLatin1String(SPACE[index]));
    failureInfo->setText(QLatin1String(FAILURE[index]));
    spacePicture->setPixmap(picture(SPACE_PICTURES[index]));
    failurePicture->setPixmap(picture(FAILURE_PICTURES[index]));
}

QWidget* OptionsDialog::buildBackupSpacePage() {
    auto* page = new QWidget(this);
    auto* layout = new QGridLayout(page);
    layout->addWidget(
        wrapped(QStringLiteral("This sets how much space you want to share with your buddies. The more "
                               "you share, the more you can backup."),
                page),
        0, 0, 1, 4);
    layout->addWidget(new QLabel(QStringLiteral("My Backup Space:"), page), 1, 0);
    backupAllowance = numberBox(page, "backupAllowance", 1, 10000);
    layout->addWidget(backupAllowance, 1, 1);
    layout->addWidget(new QLabel(QStringLiteral("GB"), page), 1, 2);
    auto* help = new QPushButton(QIcon::fromTheme(QStringLiteral("help-browser")), QString(), page);
    help->setFlat(true);
    layout->addWidget(help, 1, 3);
    layout->setRowStretch(2, 1);
    connect(help, &QPushButton::clicked, this, [this] { services.openHelpPage(HelpPage::BackupSpace); });
    return page;
}

QWidget* OptionsDialog::buildIgnoredItemsPage() {
    auto* page = new QWidget(this);
    auto* layout = new QGridLayout(page);
    layout->addWidget(new QLabel(QStringLiteral("Ignore files with these extensions:"), page), 0, 0, 1, 2);
    ignoredExtListBox = new QListWidget(page);
    ignoredExtListBox->setObjectName(QStringLiteral("ignoredExtListBox"));
    layout->addWidget(ignoredExtListBox, 1, 0, 1, 2);
    auto* add = new QPushButton(QStringLiteral("Add"), page);
    add->setObjectName(QStringLiteral("ignoredAdd"));
    auto* remove = new QPushButton(QStringLiteral("Remove"), page);
    remove->setObjectName(QStringLiteral("ignoredRemove"));
    layout->addWidget(add, 2, 0);
    layout->addWidget(remove, 2, 1);
    connect(add, &QPushButton::clicked, this, &OptionsDialog::addIgnoredExtension);
    connect(remove, &QPushButton::clicked, this, &OptionsDialog::removeIgnoredExtension);
    return page;
}

QWidget* OptionsDialog::buildUserSettingsPage() {
    auto* page = new QWidget(this);
    auto* layout = new QGridLayout(page);
    layout->addWidget(new QLabel(QStringLiteral("Username:"), page), 0, 0);
    usernameLabel = new QLabel(page);
    usernameLabel->setObjectName(QStringLiteral("usernameLabel"));
    usernameLabel->setTextFormat(Qt::PlainText);
    layout->addWidget(usernameLabel, 0, 1);
    layout->addWidget(new QLabel(QStringLiteral("Email:"), page), 1, 0);
    emailLabel = new QLabel(page);
    emailLabel->setObjectName(QStringLiteral("emailLabel"));
    emailLabel->setTextFormat(Qt::PlainText);
    layout->addWidget(emailLabel, 1, 1);
    changeEmailBut = new QPushButton(QStringLiteral("Change Email"), page);
    changeEmailBut->setObjectName(QStringLiteral("changeEmailBut"));
    changePassBut = new QPushButton(QStringLiteral("Change Password"), page);
    changePassBut->setObjectName(QStringLiteral("changePassBut"));
    layout->addWidget(changeEmailBut, 2, 0);
    layout->addWidget(changePassBut, 2, 1);
    layout->addWidget(
        new QLabel(QStringLiteral("Choose your user picture that your buddies will see:"), page), 3, 0, 1, 2);
    currentPicture = new QLabel(page);
    currentPicture->setFixedSize(48, 48);
    pictureChooser = new BuddyIconChooserListView(
        BuddyIconList::get_Instance(), pictureOfSpareField(core.user.getSpareField1()), currentPicture, page);
    pictureChooser->setObjectName(QStringLiteral("pictureChooser"));
    layout->addWidget(pictureChooser, 4, 0);
    layout->addWidget(currentPicture, 4, 1, Qt::AlignTop);
    connect(changeEmailBut, &QPushButton::clicked, this, [this] {
        ChangeDetails dialog(services, core.user, this);
        dialog.exec();
        emailLabel->setText(QString::fromStdString(core.user.getEmail()));
    });
    connect(changePassBut, &QPushButton::clicked, this, [this] {
        ChangePasswordDialog dialog(services, core.user, this);
        dialog.exec();
    });
    return page;
}

QWidget* OptionsDialog::buildBuddyPermissionsPage() {
    auto* page = new QWidget(this);
    auto* layout = new QGridLayout(page);
    layout->addWidget(new QLabel(QStringLiteral("Blocked users"), page), 0, 0);
    layout->addWidget(new QLabel(QStringLiteral("Permitted users"), page), 0, 2);
    blockedBuddiesListBox = new QListWidget(page);
    blockedBuddiesListBox->setObjectName(QStringLiteral("blockedBuddiesListBox"));
    permittedBuddiesListBox = new QListWidget(page);
    permittedBuddiesListBox->setObjectName(QStringLiteral("permittedBuddiesListBox"));
    layout->addWidget(blockedBuddiesListBox, 1, 0, 2, 1);
    layout->addWidget(permittedBuddiesListBox, 1, 2, 2, 1);
    auto* permit = new QPushButton(QStringLiteral("Permit -->"), page);
    permit->setObjectName(QStringLiteral("permitBut"));
    auto* block = new QPushButton(QStringLiteral("<-- Block"), page);
    block->setObjectName(QStringLiteral("blockBut"));
    layout->addWidget(permit, 1, 1);
    layout->addWidget(block, 2, 1);
    auto* addBlocked = new QPushButton(QStringLiteral("Add"), page);
    addBlocked->setObjectName(QStringLiteral("addBlockedBut"));
    auto* addPermitted = new QPushButton(QStringLiteral("Add"), page);
    addPermitted->setObjectName(QStringLiteral("addPermittedBut"));
    layout->addWidget(addBlocked, 3, 0);
    layout->addWidget(addPermitted, 3, 2);
    connect(permit, &QPushButton::clicked, this, &OptionsDialog::permitSelected);
    connect(block, &QPushButton::clicked, this, &OptionsDialog::blockSelected);
    connect(addBlocked, &QPushButton::clicked, this, &OptionsDialog::addBlockedBuddy);
    connect(addPermitted, &QPushButton::clicked, this, &OptionsDialog::addPermittedBuddy);
    return page;
}

QWidget* OptionsDialog::buildBuddyConnectPage() {
    auto* page = new QWidget(this);
    auto* layout = new QGridLayout(page);
    layout->addWidget(
        wrapped(QStringLiteral("You can optionally help your buddies connect to each other even if "
                               "they're behind a firewall. This will use your broadband connection."),
                page),
        0, 0, 1, 3);
    layout->addWidget(new QLabel(QStringLiteral("Help people connect:"), page), 1, 0);
    proxyPeerSetting = new QComboBox(page);
    proxyPeerSetting->setObjectName(QStringLiteral("proxyPeerSetting"));
    proxyPeerSetting->addItems(
        {QStringLiteral("No"), QStringLiteral("Just my Buddies"), QStringLiteral("Anyone using Corvane")});
    layout->addWidget(proxyPeerSetting, 1, 1, 1, 2);
    proxyPeerLimitCheck = new QCheckBox(QStringLiteral("Limit internet usage to:"), page);
    proxyPeerLimitCheck->setObjectName(QStringLiteral("proxyPeerLimitCheck"));
    proxyPeerKbpsLimit = numberBox(page, "proxyPeerKbpsLimit", 50, 10000000, 100);
    layout->addWidget(proxyPeerLimitCheck, 2, 0);
    layout->addWidget(proxyPeerKbpsLimit, 2, 1);
    layout->addWidget(new QLabel(QStringLiteral("kilobits/second"), page), 2, 2);
    proxyPeerMonthlyLimitCheck = new QCheckBox(QStringLiteral("Limit monthly usage to:"), page);
    proxyPeerMonthlyLimitCheck->setObjectName(QStringLiteral("proxyPeerMonthlyLimitCheck"));
    proxyPeerMonthlyGBLimit = numberBox(page, "proxyPeerMonthlyGBLimit", 1, 100000000);
    layout->addWidget(proxyPeerMonthlyLimitCheck, 3, 0);
    layout->addWidget(proxyPeerMonthlyGBLimit, 3, 1);
    layout->addWidget(new QLabel(QStringLiteral("GB"), page), 3, 2);
    layout->addWidget(new QLabel(QStringLiteral("Usage this month:"), page), 4, 0);
    proxyHostCurrentUsage = new QLabel(page);
    proxyHostCurrentUsage->setObjectName(QStringLiteral("proxyHostCurrentUsage"));
    layout->addWidget(proxyHostCurrentUsage, 4, 1);
    layout->setRowStretch(5, 1);
    connect(proxyPeerSetting, &QComboBox::currentIndexChanged, this,
            &OptionsDialog::proxyHostingControlsChanged);
    connect(proxyPeerLimitCheck, &QCheckBox::toggled, this, &OptionsDialog::proxyHostingControlsChanged);
    connect(proxyPeerMonthlyLimitCheck, &QCheckBox::toggled, this,
            &OptionsDialog::proxyHostingControlsChanged);
    return page;
}

void OptionsDialog::proxyHostingControlsChanged() {
    const bool off = proxyPeerSetting->currentIndex() == static_cast<int>(ProxyMode::OFF);
    proxyPeerLimitCheck->setEnabled(!off);
    proxyPeerMonthlyLimitCheck->setEnabled(!off);
    proxyPeerKbpsLimit->setEnabled(!off && proxyPeerLimitCheck->isChecked());
    proxyPeerMonthlyGBLimit->setEnabled(!off && proxyPeerMonthlyLimitCheck->isChecked());
}

QWidget* OptionsDialog::buildBandwidthPage() {
    auto* page = new QWidget(this);
    auto* layout = new QGridLayout(page);
    layout->addWidget(new QLabel(QStringLiteral("Limit internet usage:"), page), 0, 0);
    comboBox1 = new QComboBox(page);
    comboBox1->setObjectName(QStringLiteral("comboBox1"));
    comboBox1->addItems({QStringLiteral("Whenever I'm using my computer"), QStringLiteral("Always"),
                         QStringLiteral("Never")});
    layout->addWidget(comboBox1, 0, 1, 1, 2);
    layout->addWidget(new QLabel(QStringLiteral("Upload speed limit:"), page), 1, 0);
    limitUploads = numberBox(page, "limitUploads", MINIMUM_KBPS_LIMIT, 10000000, 100);
    layout->addWidget(limitUploads, 1, 1);
    layout->addWidget(new QLabel(QStringLiteral("kilobits/second"), page), 1, 2);
    layout->addWidget(new QLabel(QStringLiteral("Download speed limit:"), page), 2, 0);
    limitDownloads = numberBox(page, "limitDownloads", MINIMUM_KBPS_LIMIT, 10000000, 100);
    layout->addWidget(limitDownloads, 2, 1);
    layout->addWidget(new QLabel(QStringLiteral("kilobits/second"), page), 2, 2);
    layout->addWidget(new QLabel(QStringLiteral("Time out:"), page), 3, 0);
    limitsTimeOut = numberBox(page, "limitsTimeOut", 1, 100000);
    limitsTimeOut->setValue(10);
    layout->addWidget(limitsTimeOut, 3, 1);
    layout->addWidget(new QLabel(QStringLiteral("minutes"), page), 3, 2);
    layout->addWidget(new QLabel(QStringLiteral("1000 kilobits/second = 1 Megabit/second"), page), 4, 0, 1,
                      3);
    layout->setRowStretch(5, 1);
    connect(comboBox1, &QComboBox::currentIndexChanged, this, &OptionsDialog::bandwidthModeChanged);
    return page;
}

void OptionsDialog::bandwidthModeChanged(int index) {
    limitUploads->setEnabled(index == 0 || index == 1);
    limitDownloads->setEnabled(index == 0 || index == 1);
    limitsTimeOut->setEnabled(index == 0);
}

QWidget* OptionsDialog::buildNetworkPage() {
    auto* page = new QWidget(this);
    auto* layout = new QVBoxLayout(page);

    auto* proxy = new QGroupBox(QStringLiteral("Proxy"), page);
    proxyGroup = proxy;
    auto* proxyLayout = new QGridLayout(proxy);
    autoProxy = new QRadioButton(QStringLiteral("Autodetect Proxy"), proxy);
    autoProxy->setObjectName(QStringLiteral("autoProxy"));
    autoProxy->setChecked(true);
    noProxy = new QRadioButton(QStringLiteral("No Proxy"), proxy);
    noProxy->setObjectName(QStringLiteral("noProxy"));
    manualProxy = new QRadioButton(QStringLiteral("Use this proxy:"), proxy);
    manualProxy->setObjectName(QStringLiteral("manualProxy"));
    httpProxyServer = new QLineEdit(proxy);
    httpProxyServer->setObjectName(QStringLiteral("httpProxyServer"));
    httpProxyPort = portBox(proxy, "httpProxyPort");
    proxyLayout->addWidget(autoProxy, 0, 0, 1, 4);
    proxyLayout->addWidget(noProxy, 1, 0, 1, 4);
    proxyLayout->addWidget(manualProxy, 2, 0);
    proxyLayout->addWidget(httpProxyServer, 2, 1);
    proxyLayout->addWidget(new QLabel(QStringLiteral("Port:"), proxy), 2, 2);
    proxyLayout->addWidget(httpProxyPort, 2, 3);
    layout->addWidget(proxy);
    connect(manualProxy, &QRadioButton::toggled, this, [this](bool checked) {
        httpProxyServer->setEnabled(checked);
        httpProxyPort->setEnabled(checked);
    });

    auto* ports = new QGroupBox(QStringLiteral("Ports"), page);
    portsGroup = ports;
    auto* portsLayout = new QGridLayout(ports);
    portsLayout->addWidget(new QLabel(QStringLiteral("TCP Port:"), ports), 0, 0);
    tcpPortTextBox = portBox(ports, "tcpPortTextBox");
    portsLayout->addWidget(tcpPortTextBox, 0, 1);
    chooseUniqueUDP = new QCheckBox(QStringLiteral("Default UDP ports"), ports);
    chooseUniqueUDP->setObjectName(QStringLiteral("chooseUniqueUDP"));
    portsLayout->addWidget(chooseUniqueUDP, 1, 0, 1, 2);
    portsLayout->addWidget(new QLabel(QStringLiteral("Client:"), ports), 2, 0);
    udpClientPortTextBox = portBox(ports, "udpClientPortTextBox");
    portsLayout->addWidget(udpClientPortTextBox, 2, 1);
    portsLayout->addWidget(new QLabel(QStringLiteral("Server:"), ports), 3, 0);
    udpServerPortTextBox = portBox(ports, "udpServerPortTextBox");
    portsLayout->addWidget(udpServerPortTextBox, 3, 1);
    layout->addWidget(ports);
    connect(chooseUniqueUDP, &QCheckBox::toggled, this, [this](bool checked) {
        udpClientPortTextBox->setEnabled(!checked);
        udpServerPortTextBox->setEnabled(!checked);
        restartSettingChanged();
    });

    auto* upnp = new QGroupBox(QStringLiteral("UPnP"), page);
    upnpGroup = upnp;
    auto* upnpLayout = new QGridLayout(upnp);
    upnpCheck = new QCheckBox(QStringLiteral("Use UPnP"), upnp);
    upnpCheck->setObjectName(QStringLiteral("upnpCheck"));
    upnpLayout->addWidget(upnpCheck, 0, 0, 1, 3);
    upnpLayout->addWidget(new QLabel(QStringLiteral("UPnP Status:"), upnp), 1, 0);
    upnpStatusLabel = new QLabel(upnp);
    upnpStatusLabel->setObjectName(QStringLiteral("upnpStatusLabel"));
    QFont bold = upnpStatusLabel->font();
    bold.setBold(true);
    upnpStatusLabel->setFont(bold);
    upnpLayout->addWidget(upnpStatusLabel, 1, 1);
    upnpDetailsLink = new QPushButton(QStringLiteral("More details..."), upnp);
    upnpDetailsLink->setObjectName(QStringLiteral("upnpDetailsLink"));
    upnpDetailsLink->setFlat(true);
    upnpLayout->addWidget(upnpDetailsLink, 1, 2);
    layout->addWidget(upnp);
    layout->addStretch();
    connect(upnpCheck, &QCheckBox::toggled, this, &OptionsDialog::upnpToggled);
    connect(upnpDetailsLink, &QPushButton::clicked, this, &OptionsDialog::showUPnPDetails);
    return page;
}

QWidget* OptionsDialog::buildLocalBackupsPage() {
    auto* page = new QWidget(this);
    auto* layout = new QGridLayout(page);
    keepLocalBackupCopy = new QCheckBox(QStringLiteral("Keep local backup copies"), page);
    keepLocalBackupCopy->setObjectName(QStringLiteral("keepLocalBackupCopy"));
    layout->addWidget(keepLocalBackupCopy, 0, 0);
    auto* help = new QPushButton(QIcon::fromTheme(QStringLiteral("help-browser")), QString(), page);
    help->setFlat(true);
    layout->addWidget(help, 0, 1);
    layout->addWidget(new QLabel(QStringLiteral("Don't keep local backups for the following folders:"), page),
                      1, 0, 1, 2);
    keepNotLocalBackupsList = new QListWidget(page);
    keepNotLocalBackupsList->setObjectName(QStringLiteral("keepNotLocalBackupsList"));
    keepNotLocalBackupsList->setSelectionMode(QAbstractItemView::ExtendedSelection);
    layout->addWidget(keepNotLocalBackupsList, 2, 0, 1, 2);
    keepNotLocalAdd = new QPushButton(QStringLiteral("Add"), page);
    keepNotLocalAdd->setObjectName(QStringLiteral("keepNotLocalAdd"));
    keepNotLocalRemove = new QPushButton(QStringLiteral("Remove"), page);
    keepNotLocalRemove->setObjectName(QStringLiteral("keepNotLocalRemove"));
    keepNotLocalRemove->setEnabled(false);
    layout->addWidget(keepNotLocalAdd, 3, 0);
    layout->addWidget(keepNotLocalRemove, 3, 1);
    connect(help, &QPushButton::clicked, this, [this] { services.openHelpPage(HelpPage::LocalCopy); });
    connect(keepLocalBackupCopy, &QCheckBox::toggled, this, [this](bool checked) {
        keepNotLocalBackupsList->setEnabled(checked);
        keepNotLocalAdd->setEnabled(checked);
    });
    connect(keepNotLocalBackupsList, &QListWidget::itemSelectionChanged, this,
            [this] { keepNotLocalRemove->setEnabled(!keepNotLocalBackupsList->selectedItems().isEmpty()); });
    connect(keepNotLocalAdd, &QPushButton::clicked, this, [this] {
        if (const auto folder = services.chooseFolder(this, QStringLiteral("Choose folder"), true))
            keepNotLocalBackupsList->addItem(*folder);
    });
    connect(keepNotLocalRemove, &QPushButton::clicked, this,
            [this] { qDeleteAll(keepNotLocalBackupsList->selectedItems()); });
    return page;
}

QWidget* OptionsDialog::buildAdvancedPage() {
    auto* page = new QWidget(this);
    auto* layout = new QGridLayout(page);
    int row = 0;
    const auto check = [&](QCheckBox*& box, const char* text, const char* name) {
        box = new QCheckBox(QLatin1String(text), page);
        box->setObjectName(QLatin1String(name));
        layout->addWidget(box, row++, 0, 1, 3);
    };
    check(backOffLargeFiles, "Pause backing up large regularly changing files", "backOffLargeFiles");
    check(useExplorerPlugin, "Show icon overlays in the file manager", "useExplorerPlugin");
    check(useSpecialPorts, "Use ports 80 and 443 for incoming connections", "useSpecialPorts");
    check(useSpecialPortsUPnP, "Create UPnP mappings for ports 80 and 443", "useSpecialPortsUPnP");
    check(hiddenFilesCheck, "Backup hidden files", "hiddenFilesCheck");
    warnCheckBox = new QCheckBox(QStringLiteral("Always ask about files larger than"), page);
    warnCheckBox->setObjectName(QStringLiteral("warnCheckBox"));
    warnSize = numberBox(page, "warnSize", 1, 100000000, 50);
    layout->addWidget(warnCheckBox, row, 0);
    layout->addWidget(warnSize, row, 1);
    layout->addWidget(new QLabel(QStringLiteral("MB"), page), row++, 2);
    autoCleanHistory = new QCheckBox(QStringLiteral("Automatically remove backups older than"), page);
    autoCleanHistory->setObjectName(QStringLiteral("autoCleanHistory"));
    cleanBackupsLen = numberBox(page, "cleanBackupsLen", 1, 100000);
    layout->addWidget(autoCleanHistory, row, 0);
    layout->addWidget(cleanBackupsLen, row, 1);
    layout->addWidget(new QLabel(QStringLiteral("days"), page), row++, 2);
    check(usbDriveBackup, "Report when backing up to USB drives", "usbDriveBackup");
    auto* location = new QGroupBox(QStringLiteral("Backup Location"), page);
    auto* locationLayout = new QGridLayout(location);
    backupLocationTextBox = new QLineEdit(location);
    backupLocationTextBox->setObjectName(QStringLiteral("backupLocationTextBox"));
    auto* browse = new QPushButton(QStringLiteral("Browse"), location);
    locationLayout->addWidget(backupLocationTextBox, 0, 0);
    locationLayout->addWidget(browse, 0, 1);
    locationLayout->addWidget(new QLabel(QStringLiteral("(leave empty to use default location)"), location),
                              1, 0, 1, 2);
    layout->addWidget(location, row++, 0, 1, 3);
    layout->setRowStretch(row, 1);
    connect(useSpecialPorts, &QCheckBox::toggled, useSpecialPortsUPnP, &QWidget::setEnabled);
    connect(warnCheckBox, &QCheckBox::toggled, warnSize, &QWidget::setEnabled);
    connect(autoCleanHistory, &QCheckBox::toggled, cleanBackupsLen, &QWidget::setEnabled);
    connect(backupLocationTextBox, &QLineEdit::textChanged, this, &OptionsDialog::restartSettingChanged);
    connect(browse, &QPushButton::clicked, this, [this] {
        if (const auto folder =
                services.chooseFolder(this,
                                      QStringLiteral("Please choose a new location for backup "
                                                     "files"),
                                      true))
            backupLocationTextBox->setText(*folder);
    });
    return page;
}

void OptionsDialog::restartSettingChanged() {
    if (!ignoreRestartWarning)
        needsRestartWarning = true;
}

// ---- loading --------------------------------------------------------------------------------------

void OptionsDialog::loadSettings() {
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
    cleanBackupsLen->setValue(removesOld ? static_cast<int>(std::min<uint32_t>(days, 100000)) : 30);
    cleanBackupsLen->setEnabled(removesOld);

    warnCheckBox->setChecked(user.largeFileWarnMb != 0);
    warnSize->setValue(user.largeFileWarnMb == 0
                           ? WARN_OF_LARGE_FILE_ADDED_SIZE_MB_DEFAULT
                           : static_cast<int>(std::min<uint32_t>(user.largeFileWarnMb, 100000000)));
    warnSize->setEnabled(warnCheckBox->isChecked());
    backOffLargeFiles->setChecked(user.fileSizeBasedBackoff);

    const uint32_t up = user.uploadLimitKilobitsPerSec;
    const uint32_t down = user.downloadLimitKilobitsPerSec;
    const int mode = user.throttleBWOnUserActivityTimeSec > 0 ? 0 : (up == 0 && down == 0) ? 2 : 1;
    comboBox1->setCurrentIndex(mode);
    const auto limit = [](uint32_t value) {
        return static_cast<int>(std::clamp<int64_t>(value, MINIMUM_KBPS_LIMIT, 10000000));
    };
    limitUploads->setValue(mode == 2 ? DEFAULT_BW_UPLOAD_LIMIT_KBPS : limit(up));
    limitDownloads->setValue(mode == 2 ? DEFAULT_BW_DOWNLOAD_LIMIT_KBPS : limit(down));
    if (mode == 0)
        limitsTimeOut->setValue(
            static_cast<int>(std::max<uint32_t>(1, user.throttleBWOnUserActivityTimeSec / 60)));
    bandwidthModeChanged(mode);

    useSpecialPorts->setChecked(user.specialPortBind);
    useSpecialPortsUPnP->setChecked(user.specialPortUseUPnP);
    useSpecialPortsUPnP->setEnabled(user.specialPortBind);
    hiddenFilesCheck->setChecked(core.watcher.includeHiddenFiles());

    backupAllowance->setValue(static_cast<int>(std::max<uint32_t>(1, user.getTotalBackupAllowance() / 1024)));

    const auto hostMode = static_cast<uint32_t>(user.getProxyHostMode());
    proxyPeerSetting->setCurrentIndex(hostMode <= 2 ? static_cast<int>(hostMode) : -1);
    proxyPeerLimitCheck->setChecked(user.proxyHostLimitKilobitsPerSec != 0);
    proxyPeerKbpsLimit->setValue(
        user.proxyHostLimitKilobitsPerSec == 0
            ? DEFAULT_BW_PROXYCONNECT_LIMIT_KBPS
            : static_cast<int>(std::min<uint32_t>(user.proxyHostLimitKilobitsPerSec, 10000000)));
    proxyPeerMonthlyLimitCheck->setChecked(user.proxyHostLimitMonthlyMB != 0);
    proxyPeerMonthlyGBLimit->setValue(
        user.proxyHostLimitMonthlyMB == 0
            ? DEFAULT_BW_PROXYCONNECT_MONTHLY_LIMIT_MB / 1024
            : static_cast<int>(std::clamp<uint64_t>(user.proxyHostLimitMonthlyMB / 1024, 1, 100000000)));
    // The month's usage as recorded, then the check that may start a new month for next time.
    proxyHostCurrentUsage->setText(services.fileSizeStringShort(user.currentMonthProxyHostLimitBytes.load()));
    proxyHostCurrentUsage->setStyleSheet(user.checkProxyHostMonthlyLimit() ? QStringLiteral("color: red;")
                                                                           : QString());
    proxyHostingControlsChanged();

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

    if (shouldShow(Show::ALL_NETWORK))
        setUPnPLabel();

    keepLocalBackupCopy->setChecked(core.watcher.getKeepLocalBackups());
    for (const FilePath& folder : core.watcher.getKeepLocalBackupsExclusions())
        keepNotLocalBackupsList->addItem(QString::fromStdString(folder.toUTF8()));
    keepNotLocalBackupsList->setEnabled(keepLocalBackupCopy->isChecked());
    keepNotLocalAdd->setEnabled(keepLocalBackupCopy->isChecked());

    useExplorerPlugin->setChecked(
        !ShellSwitches::isPresent(QLatin1String(ShellSwitches::DISABLE_ICON_OVERLAYS)));
    usbDriveBackup->setChecked(core.misc.getSetting(USB_BUBBLE_KEY.toStdWString()).empty());
}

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
    case Show::ALL:
        break;
    }
}

void OptionsDialog::showSection(int section) {
    while (tabs->count() > 0)
        tabs->removeTab(0);
    for (Page page : SECTIONS[section].pages) {
        if (page == IGNORED_ITEMS_PAGE && !fromOptionsMenu)
            continue;
        tabs->addTab(pages[page], QLatin1String(PAGE_TITLES[page]));
    }
    sectionActions[static_cast<size_t>(section)]->setChecked(true);
}

// ---- immediate actions ----------------------------------------------------------------------------

void OptionsDialog::addIgnoredExtension() {
    const auto entered =
        services.askForText(this, QStringLiteral("Choose extension to ignore"),
                            QStringLiteral("Please enter the file extension (eg \".jpg\") you want "
                                           "Corvane to ignore."));
    // Cancel, or nothing entered, ignores nothing: a bare "." would ignore every file without one.
    if (!entered || entered->isEmpty())
        return;
    const QString extension = withLeadingDot(*entered);
    if (services.ignoreExtension(extension))
        ignoredExtListBox->addItem(extension);
}

void OptionsDialog::removeIgnoredExtension() {
    QListWidgetItem* selected = ignoredExtListBox->currentItem();
    if (selected == nullptr || !selected->isSelected())
        return;
    const QString extension = selected->text();
    delete selected;
    core.watcher.cancelIgnoredExtension(extension.toStdWString());
}

void OptionsDialog::updateBuddyPermissions() {
    blockedBuddiesListBox->clear();
    permittedBuddiesListBox->clear();
    for (const auto& [id, allowed] : core.user.getBackupPermissions())
        (allowed ? permittedBuddiesListBox : blockedBuddiesListBox)
            ->addItem(QString::fromStdString(id.toString()));
}

bool OptionsDialog::permitBuddy(const QString& text) {
    UniqueID id;
    try {
        id = UniqueID(text.toStdString());
    } catch (const InvalidArgException&) {
        AccountMessages::invalidUserNameWarning(services, this);
        return false;
    }
    try {
        core.user.allowBuddy(id);
    } catch (const InvalidArgException&) {
        AccountMessages::superNodeCantFindBuddyWarning(services, this);
        return false;
    }
    updateBuddyPermissions();
    return true;
}

bool OptionsDialog::blockBuddy(const QString& text) {
    UniqueID id;
    try {
        id = UniqueID(text.toStdString());
    } catch (const InvalidArgException&) {
        AccountMessages::invalidUserNameWarning(services, this);
        return false;
    }
    enum { BLOCKED, REFUSED, UNKNOWN, FAILED } outcome = FAILED;
    services.runBusy(this, QString(), [&](ActivityAndProgressCallback* progress) {
        try {
            outcome = core.user.blockBuddy(id, progress) ? BLOCKED : REFUSED;
        } catch (const InvalidArgException&) {
            outcome = UNKNOWN;
        } catch (const std::exception& error) {
            services.fatalError(QStringLiteral("Caught error in OptionsDialog::blockBuddyAsync"), error);
        }
    });
    switch (outcome) {
    case BLOCKED:
        updateBuddyPermissions();
        return true;
    case REFUSED:
        services.genericMessageBox(
            this, QStringLiteral("This buddy cannot be added to your blocked list because it is "
                                 "one of your backup buddies. To block them, delete the backup "
                                 "buddy first."));
        return false;
    case UNKNOWN:
        AccountMessages::superNodeCantFindBuddyWarning(services, this);
        return false;
    case FAILED:
        return false;
    }
    return false;
}

void OptionsDialog::addBlockedBuddy() {
    if (const auto id =
            services.askForText(this, QStringLiteral("Block backup buddy"),
                                QStringLiteral("Please enter the ID of the buddy you want to prevent from "
                                               "backing up to you")))
        blockBuddy(*id);
}

void OptionsDialog::addPermittedBuddy() {
    if (const auto id =
            services.askForText(this, QStringLiteral("Permit backup buddy"),
                                QStringLiteral("Please enter the ID of the buddy you want to allow to "
                                               "backup to you")))
        permitBuddy(*id);
}

void OptionsDialog::permitSelected() {
    QListWidgetItem* selected = blockedBuddiesListBox->currentItem();
    if (selected == nullptr)
        return;
    const QString id = selected->text();
    if (services.genericMessageBoxBinary(
            this,
            QStringLiteral("This will allow \"") + id +
                QStringLiteral("\" to be able to backup to you. Do you wish to continue?"),
            QStringLiteral("Unblock Buddy"), QStringLiteral("Cancel")))
        permitBuddy(id);
}

void OptionsDialog::blockSelected() {
    QListWidgetItem* selected = permittedBuddiesListBox->currentItem();
    if (selected == nullptr)
        return;
    const QString id = selected->text();
    if (services.genericMessageBoxBinary(
            this,
            QStringLiteral("This will block \"") + id +
                QStringLiteral("\" from being able to backup to you. Do you wish to "
                               "continue?"),
            QStringLiteral("Block Buddy"), QStringLiteral("Cancel")))
        blockBuddy(id);
}

void OptionsDialog::upnpToggled(bool checked) {
    if (checked == core.user.getUseUPnP())
        return;
    core.user.setUseUPnP(checked);
    services.runBusy(this, QStringLiteral("Setting UPnP status"), [&](ActivityAndProgressCallback*) {
        try {
            if (checked)
                core.refreshUPnPPortMapping();
            else
                core.eraseUPnPPortMapping();
        } catch (const std::exception& error) {
            services.fatalError(QStringLiteral("Caught error in OptionsDialog::changeUPnPStatusAsync"),
                                error);
        }
    });
    setUPnPLabel();
}

void OptionsDialog::setUPnPLabel() {
    const bool use = core.user.getUseUPnP();
    {
        const QSignalBlocker quiet(upnpCheck);
        upnpCheck->setChecked(use);
    }
    if (!use) {
        upnpStatusLabel->setText(QStringLiteral("Inactive"));
        upnpStatusLabel->setStyleSheet(QStringLiteral("color: #404040;"));
        return;
    }
    bool device = false;
    std::string message;
    const bool mapped = core.getUPnPStatus && core.getUPnPStatus(device, message);
    upnpStatusLabel->setText(mapped ? QStringLiteral("Active") : QStringLiteral("Failed"));
    upnpStatusLabel->setStyleSheet(mapped ? QStringLiteral("color: green;") : QStringLiteral("color: red;"));
}

void OptionsDialog::showUPnPDetails() {
    bool device = false;
    std::string message;
    const bool mapped = core.getUPnPStatus && core.getUPnPStatus(device, message);
    const QString error = QString::fromStdString(message);
    if (!core.user.getUseUPnP()) {
        upnpDetails = QStringLiteral("UPnP port mapping has been disabled.");
    } else if (mapped) {
        QStringList ports;
        for (uint32_t port : core.user.getUPnPBindTCPPorts())
            ports.append(QString::number(port));
        upnpDetails = QStringLiteral("Port ") + ports.join(QStringLiteral(", ")) +
                      QStringLiteral(" has been successfully mapped to the local computer");
    } else if (device) {
        upnpDetails =
            QStringLiteral("A UPnP compatible device was found but the port mapping could not be created. "
                           "Error message: ") +
            error;
    } else {
        upnpDetails =
            QStringLiteral("The port could not be mapped because no UPnP compatible device could be found. "
                           "Error message: ") +
            error;
    }
    // Tool tips take rich text: the router's message is shown as typed.
    QToolTip::showText(upnpDetailsLink->mapToGlobal(QPoint(0, upnpDetailsLink->height())),
                       QStringLiteral("<b>UPnP Port Mapping Status</b><br>") + upnpDetails.toHtmlEscaped(),
                       upnpDetailsLink, QRect(), 20000);
}

// ---- OK ---------------------------------------------------------------------------------------------

bool OptionsDialog::portEntriesValid() {
    bool valid = validPort(tcpPortTextBox->text());
    if (!chooseUniqueUDP->isChecked())
        valid = valid && validPort(udpClientPortTextBox->text()) && validPort(udpServerPortTextBox->text());
    if (manualProxy->isChecked())
        valid = valid && validPort(httpProxyPort->text());
    if (!valid)
        services.genericMessageBox(this, QStringLiteral("Please enter a port number from 1 to 65535."));
    return valid;
}

void OptionsDialog::changeBackupLocation(const QString& typed) {
    QString folder = typed;
    if (!folder.isEmpty() && Platform::isDriveRoot(FilePath(folder.toStdString())))
        folder = withTrailing(folder) + QStringLiteral("Corvane");
    if (!services.genericMessageBoxBinary(
            this,
            QStringLiteral("You have attempted to change the backup location for "
                           "Corvane.\n\nThis will specify where all new backups are "
                           "stored.\n\nNote that all your existing backups will still be "
                           "stored at the previous location.\n\nAre you sure you want to "
                           "change the backup location?"),
            QStringLiteral("Change"), QStringLiteral("Cancel")))
        return;
    if (!folder.isEmpty()) {
        try {
            const FilePath path(folder.toStdString());
            bool removable = false;
            const auto table = Platform::getMountTable();
            if (const Platform::MountEntry* volume = table->findVolumeOf(path)) {
                for (const FilePath& drive : Platform::getRemovableDrives())
                    removable = removable || drive == volume->mountPoint;
            }
            const QString advice =
                QStringLiteral("you should instead add a new buddy and choose \"USB Drive\"");
            if (removable) {
                if (!services.genericMessageBoxBinary(
                        this,
                        QStringLiteral(
                            "The drive you have chosen appears to be a removable drive.\n\nIt is not "
                            "recommended that you use a removable drive for internal backups as Corvane "
                            "must have access to this drive whenever it is running.\n\nIf you want to "
                            "backup to a removable drive, ") +
                            advice,
                        QStringLiteral("Use drive"), QStringLiteral("Cancel")))
                    return;
            } else if (Platform::isNetworkDrive(path)) {
                if (!services.genericMessageBoxBinary(
                        this,
                        QStringLiteral(
                            "The drive you have chosen to save to appears to be a remote or network "
                            "drive.\n\nIt is not recommended that you use a remote drive as Corvane must "
                            "have access to this drive whenever it is running.\n\nIf the network "
                            "connection is dropped while Corvane is running, it is likely to cause "
                            "problems.If you want to backup to a network drive, ") +
                            advice,
                        QStringLiteral("Use drive"), QStringLiteral("Cancel")))
                    return;
            }
        } catch (ExceptionWithLine& error) {
            LOG_WARNING_EX("Couldn't examine the drive of the new backup location", error);
        }
    }
    try {
        core.user.setBackupFileOverrideLoc(FilePath(folder.toStdString()));
    } catch (ExceptionWithLine& error) {
        LOG_WARNING_EX("Couldn't use the new backup location", error);
        services.genericMessageBox(this,
                                   QStringLiteral("Couldn't create the requested backup location folder.\n\n"
                                                  "Please ensure it is available and can be written to."));
    }
}

void OptionsDialog::applyLocalBackups() {
    const bool keep = keepLocalBackupCopy->isChecked();
    std::set<FilePath> exclusions;
    for (int row = 0; row < keepNotLocalBackupsList->count(); ++row)
        exclusions.insert(FilePath(keepNotLocalBackupsList->item(row)->text().toStdString()));
    services.runBusy(this, QStringLiteral("Applying settings"), [&](ActivityAndProgressCallback* progress) {
        try {
            core.watcher.setKeepLocalBackups(keep, exclusions, progress);
        } catch (const std::exception& error) {
            services.fatalError(QStringLiteral("Caught error in OptionsDialog::asyncSetKeepLocalBackups"),
                                error);
        }
    });
}

void OptionsDialog::applyIconOverlays() {
    const QString key = QLatin1String(ShellSwitches::DISABLE_ICON_OVERLAYS);
    const bool disabled = ShellSwitches::isPresent(key);
    if (useExplorerPlugin->isChecked() == !disabled)
        return;
    if (!ShellSwitches::setPresent(key, !useExplorerPlugin->isChecked())) {
        LOG_WARNING("Couldn't write the file manager's switches to " +
                    ShellSwitches::switchFilePath().toStdString());
        return;
    }
    services.refreshAllShellItems();
}

bool OptionsDialog::applyAndClose() {
    if (!portEntriesValid())
        return false;
    User& user = core.user;
    // 1, 2, 3: space, copies, picture.
    const uint32_t space = static_cast<uint32_t>(backupAllowance->value()) * 1024u;
    user.setTotalSharedSpace(space);
    user.setTotalBackupAllowance(space);
    user.setIdealBackupScore(trackBar1->value() + 1);
    user.spareField1 = std::to_string(pictureChooser->getSelectedIcon());
    // 4: the store of new backups.
    const QString location = backupLocationTextBox->text().trimmed();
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
    switch (comboBox1->currentIndex()) {
    case 0: {
        const uint32_t seconds = static_cast<uint32_t>(limitsTimeOut->value()) * 60u;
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
        if (static_cast<ProxyMode>(hostMode) != ProxyMode::OFF) {
            uint32_t kbps = 0;
            if (proxyPeerLimitCheck->isChecked()) {
                kbps = static_cast<uint32_t>(proxyPeerKbpsLimit->value());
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
    if (useSpecialPorts->isChecked() != user.specialPortBind ||
        useSpecialPortsUPnP->isChecked() != user.specialPortUseUPnP)
        needsRestartWarning = true;
    user.specialPortBind = useSpecialPorts->isChecked();
    user.specialPortUseUPnP = useSpecialPortsUPnP->isChecked();
    // 15, 16.
    applyIconOverlays();
    core.misc.setSetting(USB_BUBBLE_KEY.toStdWString(), usbDriveBackup->isChecked() ? L"" : L"1");
    // 17, 18.
    if (needsRestartWarning)
        services.genericMessageBox(this,
                                   QStringLiteral("Corvane needs to be restarted before changes to these "
                                                  "settings will take effect."));
    if (shouldShow(Show::BACKUP_SAFETY) && core.checkForNotEnoughBuddiesError)
        core.checkForNotEnoughBuddiesError();
    accept();
    return true;
}

} // namespace Velmora::Frontend
