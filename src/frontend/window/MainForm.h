#pragma once
// The program's one main window: the tab buttons and their views, the buddy column, the activity
// strip, the status bar, the menus and the tray icon, which stays while the window is hidden. The
// constructor builds the window; start() runs the program's start-up sequence (the core's
// root object, the user, the core's initialisation under the busy dialog); Exit is the only
// orderly end. A 25 ms UI timer drives all periodic refreshing: file-change batches to the views
// and the file manager, the buddy list, the activity strip, the status bar and the tray icon. While
// the window is hidden only the batches and the tray are left to refresh, so the timer then ticks
// every 500 ms, which leaves an idle program in the tray almost without wake-ups.
//
// The hosted views and the dialogs that other parts of the front end own are reached through
// MainFormViews; an empty hook leaves a placeholder view or a disabled menu item.

#include "frontend/window/BusyPanel.h"
#include "frontend/window/StartupOptions.h"
#include "frontend/window/WindowsInterface.h"
#include "platform/FilePath.h"

#include <QLabel>
#include <QMainWindow>
#include <QPointer>
#include <QSet>
#include <QSystemTrayIcon>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

class QAction;
class QMenu;
class QProgressBar;
class QPushButton;
class QStackedWidget;

namespace Velmora::Platform {
class RemovableDriveMonitor;
}

namespace Velmora::Frontend {

class CheckForUpdates;

enum class TabType { HOME = 0, CHOOSE_BACKUPS = 1, BACKUP_STATUS = 2, RESTORE = 3 };

enum class SystrayStatus {
    SS_ALL_FULLY_BACKED_UP = 0,
    SS_ALL_MINIMALLY_BACKED_UP = 1,
    SS_NOT_ALL_BACKED_UP = 2,
    SS_PAUSED = 3
};

// What the status refresh reads of the core.
struct StatusSnapshot {
    bool managerExists = false;
    uint32_t watched = 0;
    uint32_t fully = 0;
    uint32_t minimal = 0;
    uint64_t remoteMiB = 0;
    uint32_t allowanceMB = 0;
    uint64_t uploadBytesPerSecond = 0;
    uint64_t downloadBytesPerSecond = 0;
    bool paused = false;
    std::optional<QString> lockedFile;
    // The first file that could not be read, with the system's text for why.
    std::optional<QString> unreadableFile;
};

struct TrayState {
    QString text;
    SystrayStatus status = SystrayStatus::SS_ALL_FULLY_BACKED_UP;
};

// The tray's text and state for a status.
TrayState trayStateFor(const StatusSnapshot& status);
// "12.3% backed up": at least minimally backed up over watched, truncated to one decimal.
QString backedUpPercentText(const StatusSnapshot& status);
// The space bar's percent (100 for an allowance of 0) and its label ("1 GB free", "3 MB over limit").
int allowancePercent(const StatusSnapshot& status);
QString allowanceText(const StatusSnapshot& status);
// The path and each of its ancestors up to "/".
QStringList pathAndAncestors(const QString& path);

// The options dialog opened at one page, by the home panel's links.
enum class OptionsPage { BACKUP_SPACE, BANDWIDTH_LIMITS };

// The views and dialogs other parts of the front end own.
struct MainFormViews {
    std::function<QWidget*(TabType tab, QWidget* parent)> createView;
    std::function<void(TabType tab, QWidget* view)> tabSelected;
    std::function<void(TabType tab, QWidget* view, const QStringList& folders)> directoriesChanged;
    std::function<QWidget*(QWidget* parent)> createBuddyView;
    std::function<void(QWidget* view)> refreshBuddyList;
    std::function<void(QWidget* owner)> addBuddyDialog;
    std::function<void(QWidget* owner, bool guest)> optionsDialog;
    std::function<void(QWidget* owner, OptionsPage page)> optionsDialogAt;
    std::function<void(QWidget* owner)> connectionCheckDialog;
    std::function<void(QWidget* owner)> cleanBackupsDialog;
    std::function<void(QWidget* owner)> importExportDialog;
    std::function<void(QWidget* owner)> aboutDialog;
    std::function<void(QWidget* owner)> activityForm;
    // The drive-spotted question (import: offerBackup false); true for Yes.
    std::function<bool(const FilePath& drive, bool offerBackup, QWidget* owner)> removableDriveInserted;
    std::function<void(const FilePath& drive, QWidget* owner)> importOthersBackups;
    std::function<void(const FilePath& drive, QWidget* owner)> addDiskLocationForDrive;
    // The bridge made at the start, before the user is loaded; empty: a plain WindowsInterface.
    std::function<std::unique_ptr<WindowsInterface>()> makeInterface;
};

// What the drive offers ask of the backup manager; defaults to the program's manager.
struct DriveOffers {
    std::function<void(const FilePath& drive, bool* offerBackup, bool* offerImport)> removableStorageAdded;
    std::function<void(const FilePath& drive)> dontAskAgainAboutImporting;
    std::function<void(const FilePath& drive)> dontAskAgainAboutBackingUp;
    std::function<void()> removableStorageRemoved;
};

struct MainFormOptions {
    bool hideWindowAtStartup = false;
    StartMode startMode = StartMode::SM_NORMAL;
    VelmoraClass::InitArgs initArgs;
    bool showDebugMenu = false;
    // The program's own arguments, for a restart.
    std::vector<std::string> arguments;
    // The program folder (the template database, xdelta3); empty: the running program's folder.
    FilePath programFolder;
};

class MainForm : public QMainWindow {
    Q_OBJECT
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    explicit MainForm(MainFormOptions options, MainFormViews views = {}, Clock clock = {});
    ~MainForm() override;

    // The start-up sequence after the window is built: the root object, the user, the core's
    // initialisation, then the running window. Returns once the program runs.
    void start();

    // The main window once start-up has finished; null before and after.
    static MainForm* Instance();
    // Set when the session ends: no question is asked, closing exits.
    static std::atomic<bool> systemShutdown;

    // The only orderly end: asks first (unless causedByError or the session ends), then stops the
    // core, saves the remembered answers and ends the process.
    void Exit(bool causedByError, bool runUpdate = false);
    void __Uninstall();

    void activateTab(TabType tab);
    // What the home panel's links ask for: the add-buddy dialog, and the options dialog at the
    // backup space or at the bandwidth limits.
    void showAddBuddyDialog();
    void showIncreaseBackupSpaceOption();
    void showChangeBandwidthThrottleOptions();
    TabType currentTab() const { return tab; }
    bool ShowingRestoreTab() const;
    void stopUIDBRefreshWork() { dbRefreshSuspended.store(true); }
    void resumeUIDBRefreshWork() { dbRefreshSuspended.store(false); }
    void showDebugMenu();
    void hideMainForm();
    void activateWindow();
    void updateAll_SAFE();
    void pauseOrResumeWork();
    bool isPausing() const { return pausing.load(); }
    void handleSecondStart(const std::vector<std::string>& arguments);

    // Called by the core on its threads for each changed file.
    static void fileChangedCallBack(const FilePath& path);
    static size_t pendingFileChanges();

    // The tray's last state and text.
    SystrayStatus getSysTrayStatus() const { return trayStatus; }
    QString getSysTrayText() const { return trayText; }
    void setSysTrayStatus(SystrayStatus status, const QString& text);
    QSystemTrayIcon* trayIcon() const { return notifyIcon; }

    // One pass of the tick; public for tests with a fake clock.
    void refreshUIThread();
    static constexpr int VISIBLE_TICK_MS = 25;
    static constexpr int HIDDEN_TICK_MS = 500;
    void updateStatusInfo_SAFE();
    void updateBusyPanel_SAFE();
    void onDriveArrived(const FilePath& drive);

    // Test seams: the status the refresh reads, where file-change batches and shell notices go,
    // and how the process ends.
    std::function<StatusSnapshot()> statusSource;
    std::function<void(const QStringList& paths)> shellItemsChanged;
    std::function<void(int code)> endProcess;
    // Called once the exit is decided, before the core stops: later starts are told from then on
    // that this program is ending.
    std::function<void()> onEnding;
    DriveOffers driveOffers;
    // The dialogs of the core bridge other parts own (the set-up wizard and the guest log-in among
    // them), handed to the bridge when start() makes it.
    WindowsInterfaceHooks interfaceHooks;
    // The pause and resume of backups; default: the backup manager's.
    std::function<void()> pauseBackups;
    std::function<void()> resumeBackups;
    std::function<bool()> isPaused;

    QTimer& uiTimer() { return tickTimer; }
    BusyPanel* activityPanel() const { return busyPanel; }
    QWidget* view(TabType tab) const;
    QPushButton* pauseButton() const { return pause; }
    QMenu* trayMenu() const { return trayContextMenu; }
    QAction* exitAction() const { return exitItem; }
    QLabel* percentLabel() const { return percent; }
    QLabel* freeSpaceLabel() const { return freeSpace; }
    QProgressBar* spaceBar() const { return space; }
    const std::string& guestModePath() const { return guestPath; }
    const FilePath& dataFolder() const { return dataDir; }

protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void buildWindow();
    void buildMenus();
    void buildTray();
    void setTrayMenu();
    // The files shipped in the program folder that the window uses: the icon of its notices and
    // the help pages.
    void useShippedFiles();
    void chooseDataFolder();
    void mainCVInit();
    void applyStatus(const StatusSnapshot& status);
    StatusSnapshot readCoreStatus() const;
    void setPauseButton();
    void startDriveDetection();
    void endWith(int code);
    bool expired(std::chrono::steady_clock::time_point& deadline, std::chrono::milliseconds period);
    // The tick's period for a shown or a hidden window; a running timer keeps running.
    void useTickPeriod(bool visible);

    MainFormOptions options;
    MainFormViews views;
    Clock now;
    bool guestMode;
    bool uninstallMode;
    bool hidden;
    std::string guestPath;
    std::string guestBase;
    FilePath dataDir;
    TabType tab = TabType::HOME;
    QStackedWidget* stack = nullptr;
    QWidget* viewWidgets[4] = {nullptr, nullptr, nullptr, nullptr};
    QPushButton* tabButtons[4] = {nullptr, nullptr, nullptr, nullptr};
    QWidget* buddyView = nullptr;
    QWidget* activityStrip = nullptr;
    BusyPanel* busyPanel = nullptr;
    QLabel* percent = nullptr;
    QLabel* freeSpace = nullptr;
    QLabel* downloads = nullptr;
    QLabel* uploads = nullptr;
    QProgressBar* space = nullptr;
    QPushButton* pause = nullptr;
    QMenu* debugMenu = nullptr;
    QMenu* fileMenu = nullptr;
    QMenu* toolsMenu = nullptr;
    QAction* exitItem = nullptr;
    QAction* addBuddyItem = nullptr;
    QAction* hideItem = nullptr;
    QAction* checkConnectionItem = nullptr;
    QAction* removeOldItem = nullptr;
    QSystemTrayIcon* notifyIcon = nullptr;
    QMenu* trayContextMenu = nullptr;
    QAction* trayPauseItem = nullptr;
    QTimer trayClickTimer;
    QTimer tickTimer;
    SystrayStatus trayStatus = SystrayStatus::SS_ALL_FULLY_BACKED_UP;
    QString trayText;
    std::atomic<bool> dbRefreshSuspended{false};
    std::atomic<bool> pausing{false};
    std::atomic<bool> exiting{false};
    std::thread pauseWorker;
    std::chrono::steady_clock::time_point fileChangesDeadline{};
    std::chrono::steady_clock::time_point buddyListDeadline{};
    std::chrono::steady_clock::time_point progressDeadline{};
    std::chrono::steady_clock::time_point statusDeadline{};
    std::unique_ptr<WindowsInterface> ui;
    std::unique_ptr<CheckForUpdates> updateChecks;
    std::unique_ptr<Platform::RemovableDriveMonitor> driveMonitor;
    QPointer<QWidget> activityWindow;
    bool started = false;
};

} // namespace Velmora::Frontend
