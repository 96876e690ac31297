#pragma once
// The options dialog: every per-user setting, read when the dialog is built and written back in
// a fixed order on OK. A few actions (ignored extensions, buddy permissions, the UPnP switch) take
// effect at once.

#include <QDialog>
#include <QString>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class QAction;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QRadioButton;
class QSlider;
class QSpinBox;
class QTabWidget;
class QToolBar;

namespace Velmora {
class BackupManager;
class FileWatcher;
class MiscSettings;
class User;
} // namespace Velmora

namespace Velmora::Frontend {

class BuddyIconChooserListView;
class AccountServices;

class OptionsDialog final : public QDialog {
    Q_OBJECT
public:
    enum class Show {
        ALL = 0,
        PROXY = 1,
        PORTS = 2,
        ALL_NETWORK = 3,
        BACKUP_SAFETY = 4,
        BACKUP_SPACE = 5,
        BANDWIDTH_LIMITS = 6
    };

    // The parts of the core the dialog reads and writes.
    struct Core {
        User& user;
        FileWatcher& watcher;
        MiscSettings& misc;
        std::function<void()> refreshUPnPPortMapping;
        std::function<void()> eraseUPnPPortMapping;
        // True when every port is mapped; deviceFound tells whether a router answered.
        std::function<bool(bool& deviceFound, std::string& message)> getUPnPStatus;
        std::function<void()> checkForNotEnoughBuddiesError;
        // Whether this process may listen on ports 80 and 443; empty: asks the system.
        std::function<bool()> canBindPrivilegedPorts;

        static Core of(User& user, FileWatcher& watcher, MiscSettings& misc, BackupManager& manager);
    };

    // fromOptionsMenu: opened by the main window's Options menu, the only opener that shows the
    // Ignored Items page.
    OptionsDialog(AccountServices& services, Core core, Show show, bool fromOptionsMenu,
                  QWidget* owner = nullptr);
    ~OptionsDialog() override;

    bool shouldShow(Show value) const;

    // OK: checks the entries, then applies every setting in order and closes; false (nothing
    // applied, the dialog kept) when an entry is refused.
    bool applyAndClose();

    // The picture number that spareField1 names: its leading decimal digits, 0 without any or when
    // no picture has that number.
    static int pictureOfSpareField(const std::string& spareField1);
    // The extension as the ignore list stores it: with a leading ".".
    static QString withLeadingDot(const QString& extension);

    // ---- immediate actions ----
    void addIgnoredExtension();
    void removeIgnoredExtension();
    void addBlockedBuddy();
    void addPermittedBuddy();
    void permitSelected();
    void blockSelected();
    void updateBuddyPermissions();
    void showUPnPDetails();

    // ---- for tests: the controls by the names the settings use ----
    QTabWidget* tabs = nullptr;
    QToolBar* sections = nullptr;
    std::array<QAction*, 5> sectionActions{};
    QSlider* trackBar1 = nullptr;
    QLabel* copiesInfo = nullptr;
    QLabel* spaceInfo = nullptr;
    QLabel* failureInfo = nullptr;
    QSpinBox* backupAllowance = nullptr;
    QListWidget* ignoredExtListBox = nullptr;
    QLabel* usernameLabel = nullptr;
    QLabel* emailLabel = nullptr;
    QPushButton* changeEmailBut = nullptr;
    QPushButton* changePassBut = nullptr;
    BuddyIconChooserListView* pictureChooser = nullptr;
    QLabel* currentPicture = nullptr;
    QListWidget* blockedBuddiesListBox = nullptr;
    QListWidget* permittedBuddiesListBox = nullptr;
    QComboBox* proxyPeerSetting = nullptr;
    QCheckBox* proxyPeerLimitCheck = nullptr;
    QSpinBox* proxyPeerKbpsLimit = nullptr;
    QCheckBox* proxyPeerMonthlyLimitCheck = nullptr;
    QSpinBox* proxyPeerMonthlyGBLimit = nullptr;
    QLabel* proxyHostCurrentUsage = nullptr;
    QComboBox* comboBox1 = nullptr;
    QSpinBox* limitUploads = nullptr;
    QSpinBox* limitDownloads = nullptr;
    QSpinBox* limitsTimeOut = nullptr;
    QRadioButton* autoProxy = nullptr;
    QRadioButton* noProxy = nullptr;
    QRadioButton* manualProxy = nullptr;
    QLineEdit* httpProxyServer = nullptr;
    QLineEdit* httpProxyPort = nullptr;
    QLineEdit* tcpPortTextBox = nullptr;
    QCheckBox* chooseUniqueUDP = nullptr;
    QLineEdit* udpClientPortTextBox = nullptr;
    QLineEdit* udpServerPortTextBox = nullptr;
    QCheckBox* upnpCheck = nullptr;
    QLabel* upnpStatusLabel = nullptr;
    QPushButton* upnpDetailsLink = nullptr;
    QCheckBox* keepLocalBackupCopy = nullptr;
    QListWidget* keepNotLocalBackupsList = nullptr;
    QPushButton* keepNotLocalAdd = nullptr;
    QPushButton* keepNotLocalRemove = nullptr;
    QCheckBox* backOffLargeFiles = nullptr;
    QCheckBox* useExplorerPlugin = nullptr;
    QCheckBox* useSpecialPorts = nullptr;
    QCheckBox* useSpecialPortsUPnP = nullptr;
    // Whether ports 80 and 443 can be bound, so that their option is offered.
    bool specialPortsPossible = true;
    QCheckBox* hiddenFilesCheck = nullptr;
    QCheckBox* warnCheckBox = nullptr;
    QSpinBox* warnSize = nullptr;
    QCheckBox* autoCleanHistory = nullptr;
    QSpinBox* cleanBackupsLen = nullptr;
    QCheckBox* usbDriveBackup = nullptr;
    QLineEdit* backupLocationTextBox = nullptr;
    QPushButton* button1 = nullptr;
    QPushButton* button2 = nullptr;

    bool restartWarningNeeded() const { return needsRestartWarning; }
    // The text the UPnP details link showed last.
    QString lastUPnPDetails() const { return upnpDetails; }

private:
    QWidget* buildBackupSafetyPage();
    QWidget* buildBackupSpacePage();
    QWidget* buildIgnoredItemsPage();
    QWidget* buildUserSettingsPage();
    QWidget* buildBuddyPermissionsPage();
    QWidget* buildBuddyConnectPage();
    QWidget* buildBandwidthPage();
    QWidget* buildNetworkPage();
    QWidget* buildLocalBackupsPage();
    QWidget* buildAdvancedPage();
    void loadSettings();
    void selectPages();
    void showSection(int section);
    void backupSafetyChanged(int value);
    void proxyHostingControlsChanged();
    void bandwidthModeChanged(int index);
    void restartSettingChanged();
    void upnpToggled(bool checked);
    void setUPnPLabel();
    bool portEntriesValid();
    bool blockBuddy(const QString& id);
    bool permitBuddy(const QString& id);
    void changeBackupLocation(const QString& typed);
    void applyLocalBackups();
    void applyIconOverlays();

    AccountServices& services;
    Core core;
    Show showSettings;
    bool fromOptionsMenu;
    bool needsRestartWarning = false;
    bool ignoreRestartWarning = true;
    QString upnpDetails;
    std::array<QWidget*, 10> pages{};
    QLabel* spacePicture = nullptr;
    QLabel* failurePicture = nullptr;
    QWidget* proxyGroup = nullptr;
    QWidget* portsGroup = nullptr;
    QWidget* upnpGroup = nullptr;
};

} // namespace Velmora::Frontend
