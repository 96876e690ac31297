#include "frontend/window/MainForm.h"

#include "archive/FileArchiver.h"
#include "backup/BackupManager.h"
#include "backup/RemovableDriveEvents.h"
#include "frontend/views/CVIcons.h"
#include "frontend/views/SystemIconList.h"
#include "frontend/widgets/DisplayFormatting.h"
#include "frontend/widgets/DotNetUtils.h"
#include "frontend/widgets/MessageBoxEx.h"
#include "frontend/window/ErrorReport.h"
#include "frontend/window/ExceptionHandler.h"
#include "frontend/window/QtPlatformSetup.h"
#include "frontend/window/ShellNotices.h"
#include "frontend/window/Updater.h"
#include "frontend/window/WindowsInterfaceHelper.h"
#include "platform/CrashHandler.h"
#include "platform/Lifecycle.h"
#include "platform/Logging.h"
#include "platform/ProgramFolders.h"
#include "platform/RemovableDriveMonitor.h"
#include "platform/Settings.h"
#include "root/VelmoraClass.h"
#include "supernode/User.h"
#include "watch/FileWatcher.h"
#include "watch/Snapshotter.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCursor>
#include <QDir>
#include <QHBoxLayout>
#include <QLocale>
#include <QMenu>
#include <QMenuBar>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QStatusBar>
#include <QVBoxLayout>
#include <cmath>
#include <dirent.h>
#include <map>
#include <sys/stat.h>

namespace Velmora::Frontend {

// ----- pure parts -----

TrayState trayStateFor(const StatusSnapshot& status) {
    TrayState state;
    if (status.fully >= status.watched) {
        state.text = QStringLiteral("Corvane\nAll files are fully backed up");
        state.status = SystrayStatus::SS_ALL_FULLY_BACKED_UP;
    } else if (status.minimal >= status.watched) {
        state.text = QStringLiteral("Corvane\nAll files are backed up to at least one buddy");
        state.status = SystrayStatus::SS_ALL_MINIMALLY_BACKED_UP;
    } else {
        state.status = SystrayStatus::SS_NOT_ALL_BACKED_UP;
        if (status.unreadableFile)
            state.text =
                QStringLiteral("Corvane\nCan't back up file that can't be read: ") + *status.unreadableFile;
        else if (status.lockedFile)
            state.text = QStringLiteral("Corvane\nCan't backup locked file: ") + *status.lockedFile;
        else {
            const uint32_t waiting = status.watched - status.minimal;
            state.text = QStringLiteral("Corvane\n") + QLocale().toString(static_cast<qulonglong>(waiting)) +
                         (waiting == 1 ? QStringLiteral(" file needs backing up")
                                       : QStringLiteral(" files need backing up"));
        }
    }
    if (status.paused)
        state.status = SystrayStatus::SS_PAUSED;
    return state;
}

QString backedUpPercentText(const StatusSnapshot& status) {
    double value = 0.0;
    if (status.watched > 0)
        value = std::trunc(static_cast<double>(status.minimal) * 1000.0 / status.watched) / 10.0;
    return QLocale().toString(value, 'f', 1) + QStringLiteral("% backed up");
}

int allowancePercent(const StatusSnapshot& status) {
    if (status.allowanceMB == 0)
        return 100;
    return static_cast<int>(std::min<uint64_t>(100, status.remoteMiB * 100 / status.allowanceMB));
}

QString allowanceText(const StatusSnapshot& status) {
    const int64_t free = static_cast<int64_t>(status.allowanceMB) - static_cast<int64_t>(status.remoteMiB);
    if (free < 0)
        return fileSizeStringShort(static_cast<uint64_t>(-free) * 1048576ULL) + QStringLiteral(" over limit");
    return fileSizeStringShort(static_cast<uint64_t>(free) * 1048576ULL) + QStringLiteral(" free");
}

QStringList pathAndAncestors(const QString& path) {
    QStringList result;
    QString current = path;
    while (current.size() > 1 && current.endsWith(QLatin1Char('/')))
        current.chop(1);
    while (!current.isEmpty()) {
        result.append(current);
        if (current == QLatin1String("/"))
            break;
        const qsizetype slash = current.lastIndexOf(QLatin1Char('/'));
        if (slash < 0)
            break;
        current = slash == 0 ? QStringLiteral("/") : current.left(slash);
    }
    return result;
}

// ----- file changes -----

namespace {

std::mutex& fileChangesLock() {
    static std::mutex* lock = new std::mutex();
    return *lock;
}

std::set<QString>& fileChanges() {
    static std::set<QString>* changes = new std::set<QString>();
    return *changes;
}

MainForm*& theInstance() {
    static MainForm* form = nullptr;
    return form;
}

constexpr std::chrono::milliseconds FILE_CHANGES_PERIOD{5000};
constexpr std::chrono::milliseconds BUDDY_LIST_PERIOD{2000};
constexpr std::chrono::milliseconds PROGRESS_PERIOD{100};
constexpr std::chrono::milliseconds STATUS_PERIOD{2000};
// The longest path the platform's path functions take.
constexpr qsizetype MAX_PATH_LENGTH = 4095;

const char* TAB_NAMES[4] = {"Home", "Choose Backups", "Backup Status", "Restore"};

} // namespace

std::atomic<bool> MainForm::systemShutdown{false};

void MainForm::fileChangedCallBack(const FilePath& path) {
    const QString text = QString::fromStdWString(path);
    std::lock_guard<std::mutex> guard(fileChangesLock());
    fileChanges().insert(text);
}

size_t MainForm::pendingFileChanges() {
    std::lock_guard<std::mutex> guard(fileChangesLock());
    return fileChanges().size();
}

MainForm* MainForm::Instance() {
    return theInstance();
}

// ----- building -----

MainForm::MainForm(MainFormOptions formOptions, MainFormViews formViews, Clock clock)
    : options(std::move(formOptions)), views(std::move(formViews)), now(std::move(clock)) {
    if (!now)
        now = [] { return std::chrono::steady_clock::now(); };
    guestMode = options.startMode == StartMode::SM_GUEST;
    uninstallMode = options.initArgs.uninstall;
    hidden = options.hideWindowAtStartup || isRunningWithoutDisplay();
    DotNetUtils::setupForm(*this);
    setWindowTitle(QStringLiteral("Corvane"));
    notifyIcon = new QSystemTrayIcon(this);
    WindowsInterfaceHelper::init(this, notifyIcon, guestMode, hidden);
    WindowsInterfaceHelper::instance().showMainForm = [this] { activateWindow(); };
    chooseDataFolder();
    buildWindow();
    buildTray();
    resize(700, 515);
    setMinimumSize(400, 300);
    tickTimer.setInterval(25);
    connect(&tickTimer, &QTimer::timeout, this, &MainForm::refreshUIThread);
    trayClickTimer.setSingleShot(true);
    trayClickTimer.setInterval(1000);
    connect(&trayClickTimer, &QTimer::timeout, this, [this] {
        if (trayContextMenu && notifyIcon->contextMenu())
            trayContextMenu->popup(QCursor::pos());
    });
    BusyDialog::setRefreshHooks([this] { stopUIDBRefreshWork(); }, [this] { resumeUIDBRefreshWork(); });
    driveOffers.removableStorageAdded = [](const FilePath& drive, bool* offerBackup, bool* offerImport) {
        if (backupManager)
            backupManager->removableStorageAdded(drive, offerBackup, offerImport);
    };
    driveOffers.dontAskAgainAboutImporting = [](const FilePath& drive) {
        if (backupManager)
            backupManager->removableStorageDontAskAgainAboutImporting(drive);
    };
    driveOffers.dontAskAgainAboutBackingUp = [](const FilePath& drive) {
        if (backupManager)
            backupManager->removableStorageDontAskAgainAboutBackingUp(drive);
    };
    driveOffers.removableStorageRemoved = [] {
        if (backupManager)
            backupManager->removableStorageRemoved();
    };
    pauseBackups = [] {
        if (backupManager)
            backupManager->pauseBackups();
    };
    resumeBackups = [] {
        if (backupManager)
            backupManager->resumeBackups();
    };
    isPaused = [] { return backupManager && backupManager->isPaused(); };
    shellItemsChanged = [](const QStringList& paths) {
        for (const QString& path : paths)
            UpdateShellItem(path);
    };
}

MainForm::~MainForm() {
    if (theInstance() == this)
        theInstance() = nullptr;
    if (pauseWorker.joinable())
        pauseWorker.join();
    driveMonitor.reset();
    BusyDialog::setRefreshHooks({}, {});
    if (WindowsInterfaceHelper::exists() && WindowsInterfaceHelper::instance().getMainForm() == this) {
        WindowsInterfaceHelper::instance().setMainForm(nullptr);
        WindowsInterfaceHelper::instance().setTrayIcon(nullptr);
        WindowsInterfaceHelper::instance().showMainForm = nullptr;
    }
}

void MainForm::chooseDataFolder() {
    switch (options.startMode) {
    case StartMode::SM_CURRENT_DIR:
        dataDir = FilePath();
        break;
    case StartMode::SM_GUEST:
        guestBase = guestBaseFolder();
        guestPath = chooseGuestFolder(guestBase);
        dataDir = FilePath(guestPath);
        break;
    default:
        dataDir = Platform::getUserDataFolder();
        break;
    }
}

void MainForm::buildWindow() {
    SystemIconList::get_Instance().registerBackupStateOverlays();
    auto* central = new QWidget(this);
    auto* outer = new QVBoxLayout(central);
    auto* columns = new QHBoxLayout();
    auto* left = new QVBoxLayout();
    for (int i = 0; i < 4; ++i) {
        tabButtons[i] = new QPushButton(QString::fromLatin1(TAB_NAMES[i]), central);
        tabButtons[i]->setCheckable(true);
        tabButtons[i]->setObjectName(QStringLiteral("tab") + QString::number(i));
        tabButtons[i]->setMinimumSize(118, 31);
        connect(tabButtons[i], &QPushButton::clicked, this,
                [this, i] { activateTab(static_cast<TabType>(i)); });
        left->addWidget(tabButtons[i]);
    }
    auto* buddiesCaption = new QLabel(QStringLiteral("Buddies"), central);
    DotNetUtils::fontMakeBold(*buddiesCaption);
    left->addSpacing(8);
    left->addWidget(buddiesCaption);
    buddyView = views.createBuddyView ? views.createBuddyView(central) : new QWidget(central);
    left->addWidget(buddyView, 1);
    auto* addBuddy = new QLabel(QStringLiteral("<a href=\"add\">Add Buddy</a>"), central);
    addBuddy->setObjectName(QStringLiteral("addBuddyLink"));
    connect(addBuddy, &QLabel::linkActivated, this, &MainForm::showAddBuddyDialog);
    left->addWidget(addBuddy);
    columns->addLayout(left);
    stack = new QStackedWidget(central);
    for (int i = 0; i < 4; ++i) {
        QWidget* hosted = views.createView ? views.createView(static_cast<TabType>(i), stack) : nullptr;
        if (!hosted) {
            auto* placeholder = new QLabel(QString::fromLatin1(TAB_NAMES[i]), stack);
            placeholder->setAlignment(Qt::AlignCenter);
            hosted = placeholder;
        }
        viewWidgets[i] = hosted;
        stack->addWidget(hosted);
    }
    columns->addWidget(stack, 1);
    outer->addLayout(columns, 1);
    activityStrip = new QWidget(central);
    auto* strip = new QHBoxLayout(activityStrip);
    strip->setContentsMargins(0, 0, 0, 0);
    busyPanel = new BusyPanel(QString(), nullptr, activityStrip);
    busyPanel->SetLinkLabelHandlerSafe([this] {
        if (views.activityForm)
            views.activityForm(this);
    });
    pause = new QPushButton(activityStrip);
    pause->setObjectName(QStringLiteral("pauseButton"));
    pause->setIconSize(QSize(32, 32));
    connect(pause, &QPushButton::clicked, this, &MainForm::pauseOrResumeWork);
    strip->addWidget(busyPanel, 1);
    outer->addWidget(activityStrip);
    auto* pauseRow = new QHBoxLayout();
    pauseRow->addStretch(1);
    pauseRow->addWidget(pause);
    outer->addLayout(pauseRow);
    activityStrip->hide();
    setCentralWidget(central);

    percent = new QLabel(this);
    percent->setObjectName(QStringLiteral("percentLabel"));
    auto* spaceCaption = new QLabel(QStringLiteral("Backup Space:"), this);
    space = new QProgressBar(this);
    space->setRange(0, 100);
    space->setMaximumWidth(120);
    freeSpace = new QLabel(this);
    downloads = new QLabel(this);
    uploads = new QLabel(this);
    statusBar()->addWidget(percent);
    statusBar()->addWidget(spaceCaption);
    statusBar()->addWidget(space);
    statusBar()->addWidget(freeSpace);
    statusBar()->addPermanentWidget(downloads);
    statusBar()->addPermanentWidget(uploads);
    if (guestMode) {
        percent->hide();
        spaceCaption->hide();
        space->hide();
        freeSpace->hide();
        tabButtons[static_cast<int>(TabType::CHOOSE_BACKUPS)]->hide();
        tabButtons[static_cast<int>(TabType::HOME)]->hide();
    }
    buildMenus();
    setPauseButton();
}

void MainForm::buildMenus() {
    auto item = [this](QMenu* menu, const QString& text, std::function<void()> action,
                       bool available = true) {
        QAction* added = menu->addAction(text);
        added->setEnabled(available);
        connect(added, &QAction::triggered, this, std::move(action));
        return added;
    };
    fileMenu = menuBar()->addMenu(QStringLiteral("&File"));
    addBuddyItem = item(
        fileMenu, QStringLiteral("&Add new buddy"), [this] { views.addBuddyDialog(this); },
        bool(views.addBuddyDialog));
    QAction* separator = fileMenu->addSeparator();
    hideItem = item(fileMenu, QStringLiteral("&Hide Window"), [this] { hideMainForm(); });
    exitItem = item(fileMenu, QStringLiteral("E&xit"), [this] { Exit(false); });
    toolsMenu = menuBar()->addMenu(QStringLiteral("&Tools"));
    checkConnectionItem = item(
        toolsMenu, QStringLiteral("Check &Connection"), [this] { views.connectionCheckDialog(this); },
        bool(views.connectionCheckDialog));
    removeOldItem = item(
        toolsMenu, QStringLiteral("&Remove Old Backups"), [this] { views.cleanBackupsDialog(this); },
        bool(views.cleanBackupsDialog));
    toolsMenu->addSeparator();
    item(
        toolsMenu, QStringLiteral("Import/Export"), [this] { views.importExportDialog(this); },
        bool(views.importExportDialog));
    item(
        toolsMenu, QStringLiteral("&Options"), [this] { views.optionsDialog(this, guestMode); },
        bool(views.optionsDialog));
    QMenu* help = menuBar()->addMenu(QStringLiteral("&Help"));
    item(help, QStringLiteral("Online &Help"), [] { DotNetUtils::OpenHelpWebPage(HelpURLs::Help()); });
    item(help, QStringLiteral("Check for &Update"), [this] {
        if (Updater::isUpdateNeeded()) {
            if (WindowsInterfaceHelper::instance().questionUpdateCorvane())
                Exit(false, true);
        } else {
            WindowsInterfaceHelper::instance().genericMessageBox(QStringLiteral("No updates are needed."));
        }
    });
    item(
        help, QStringLiteral("&About Corvane"), [this] { views.aboutDialog(this); }, bool(views.aboutDialog));
    debugMenu = menuBar()->addMenu(QStringLiteral("Debug"));
    item(debugMenu, QStringLiteral("Refresh BSC"), [] {
        if (backupManager)
            backupManager->scheduleRefreshBackupStatusCache();
    });
    item(debugMenu, QStringLiteral("Refresh Dirs"), [] {
        if (backupManager)
            backupManager->scheduleCheckAllLocalBackups();
    });
    item(
        debugMenu, QStringLiteral("Show Activity"), [this] { views.activityForm(this); },
        bool(views.activityForm));
    item(debugMenu, QStringLiteral("Cause Error: Dummy Exception"),
         [] { std::thread([] { ExceptionHandler::fatalError(Exception("Dummy Exception")); }).detach(); });
    debugMenu->menuAction()->setVisible(options.showDebugMenu);
    if (guestMode) {
        addBuddyItem->setVisible(false);
        separator->setVisible(false);
        hideItem->setVisible(false);
        checkConnectionItem->setVisible(false);
        removeOldItem->setVisible(false);
    }
}

void MainForm::buildTray() {
    notifyIcon->setIcon(CVIcons::systrayCVIconOffline());
    notifyIcon->setToolTip(QStringLiteral("Loading Corvane"));
    trayText = QStringLiteral("Loading Corvane");
    connect(notifyIcon, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::DoubleClick) {
            trayClickTimer.stop();
            if (!exiting.load() && started)
                activateWindow();
        } else if (reason == QSystemTrayIcon::Trigger) {
            if (!trayClickTimer.isActive())
                trayClickTimer.start();
        }
    });
}

void MainForm::setTrayMenu() {
    trayContextMenu = new QMenu(this);
    trayContextMenu->addAction(QStringLiteral("&Open Corvane"), this, [this] { activateWindow(); });
    trayPauseItem =
        trayContextMenu->addAction(QStringLiteral("&Pause"), this, [this] { pauseOrResumeWork(); });
    trayContextMenu->addAction(QStringLiteral("E&xit"), this, [this] { Exit(false); });
    connect(trayContextMenu, &QMenu::aboutToShow, this, [this] {
        trayPauseItem->setText(isPaused && isPaused() ? QStringLiteral("&Resume") : QStringLiteral("&Pause"));
    });
    notifyIcon->setContextMenu(trayContextMenu);
}

// ----- start-up -----

void MainForm::start() {
    WindowsInterfaceHelper& helper = WindowsInterfaceHelper::instance();
    const QString choices = (dataDir.empty() ? QStringLiteral(".") : QString::fromStdWString(dataDir)) +
                            QStringLiteral("/MessageBoxChoices.xml");
    MessageBoxExManager::instance().load(choices);
    DEBUG_LEVEL = 4;
    SCREEN_DEBUG_LEVEL = 4;
    Platform::init();
    ui = views.makeInterface ? views.makeInterface() : std::make_unique<WindowsInterface>();
    ui->hooks = interfaceHooks;
    ui->hooks.exitAndUpdate = [this] { Exit(false, true); };
    setWindowsInterface(ui.get());
    userInterface = ui.get();
    if (guestMode)
        WindowsInterface::guestModeWarning();
    velmoraClass =
        new VelmoraClass(ui.get(), dataDir,
                         options.programFolder.empty() ? Platform::getProgramFolder() : options.programFolder,
                         options.initArgs);
    if (isRunningWithoutDisplay())
        LOG_WARNING("There is no display: the program runs hidden");
    if (!guestMode && QSystemTrayIcon::isSystemTrayAvailable())
        notifyIcon->show();
    if (guestMode) {
        helper.setHiddenMode(false);
        hidden = isRunningWithoutDisplay();
    }
    try {
        if (velmoraClass->loadUser()) {
            hidden = isRunningWithoutDisplay();
            helper.setHiddenMode(hidden);
        }
    } catch (ExceptionWithLine& e) {
        terminalErrorF("Caught Exception in MainForm setup: " + e.getMessage(), __FILE__, __LINE__, &e);
    }
    // A native crash of the last run is reported now, with that run's log, once the user is known.
    if (!options.initArgs.uninstall && !isRunningWithoutDisplay()) {
        try {
            const CrashReport::ReportFiles pending = CrashReport::findPendingReport();
            if (!pending.empty()) {
                CrashFiles files;
                for (const auto& [description, path] : pending)
                    files[FilePath(path).toUTF8()] = FilePath(description).toUTF8();
                std::string newest;
                time_t newestTime = 0;
                const std::string logs = LOGS_DIR.toUTF8();
                if (DIR* folder = ::opendir(logs.c_str())) {
                    while (dirent* entry = ::readdir(folder)) {
                        const std::string path = logs + "/" + entry->d_name;
                        struct stat info {};
                        if (entry->d_name[0] == '.' || path == LOG_FILE.toUTF8() ||
                            ::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
                            continue;
                        if (info.st_mtime >= newestTime) {
                            newestTime = info.st_mtime;
                            newest = path;
                        }
                    }
                    ::closedir(folder);
                }
                if (!newest.empty())
                    files[ExceptionHandler::copyLog(newest, ExceptionHandler::crashFolder())] = "Log File";
                ErrorReport form(files, false);
                form.exec();
                for (const auto& [description, path] : pending)
                    ::unlink(FilePath(path).toUTF8().c_str());
            }
        } catch (ExceptionWithLine& e) {
            LOG_WARNING("Couldn't report the last run's crash: " + e.getMessage());
        }
    }
    mainCVInit();
    QString title = QStringLiteral("Corvane - ") +
                    QString::fromStdString(globalUser ? globalUser->getUniqueID().toString() : std::string());
    if (guestMode)
        title += QStringLiteral(" (GUEST MODE)");
    setWindowTitle(title);
    if (!guestMode) {
        notifyIcon->setIcon(CVIcons::systrayCVIconBackedUp());
        setTrayMenu();
    }
    started = true;
    theInstance() = this;
    updateAll_SAFE();
    activateTab(guestMode ? TabType::RESTORE : TabType::HOME);
    if (!hidden) {
        show();
        raise();
    }
    const auto start = now();
    fileChangesDeadline = start;
    buddyListDeadline = start;
    progressDeadline = start;
    statusDeadline = start;
    tickTimer.start();
    if (guestMode)
        WindowsInterface::guestModeInfo2();
    else if (hidden)
        WindowsInterface::runningHiddenMessage();
    CheckForUpdates::Hooks hooks;
    hooks.showingRestoreTab = [this] { return ShowingRestoreTab(); };
    hooks.askUser = [] { return WindowsInterfaceHelper::instance().questionUpdateCorvane(); };
    hooks.exitAndUpdate = [this] { Exit(false, true); };
    updateChecks = std::make_unique<CheckForUpdates>(this, hooks);
    ShellEventServer::instance().start();
    UpdateShell();
    startDriveDetection();
    setPauseButton();
}

void MainForm::mainCVInit() {
    auto init = [] {
        try {
            velmoraClass->velmoraInit(&MainForm::fileChangedCallBack, &busyDialogStatusCallBack());
        } catch (ExceptionWithLine& e) {
            terminalErrorF("Failed to init CV: " + e.getMessage(), __FILE__, __LINE__, &e);
        } catch (std::exception& e) {
            ExceptionHandler::fatalError("Caught error in MainForm::mainCVInitWorker", e);
        }
        return QVariant();
    };
    if (hidden)
        init();
    else
        BusyDialog::ShowBusyDialog(init, nullptr, QStringLiteral("Initialising Corvane..."));
}

void MainForm::startDriveDetection() {
    // A bridge that answers the core's drive questions leaves the drives to the core's monitor.
    if (guestMode || dynamic_cast<RemovableDriveQuestions*>(ui.get()))
        return;
    QPointer<MainForm> self(this);
    driveMonitor =
        std::make_unique<Platform::RemovableDriveMonitor>([self](const FilePath& drive, bool arrived) {
            QMetaObject::invokeMethod(
                qApp,
                [self, drive, arrived] {
                    if (!self)
                        return;
                    if (arrived)
                        self->onDriveArrived(drive);
                    else if (self->driveOffers.removableStorageRemoved)
                        self->driveOffers.removableStorageRemoved();
                },
                Qt::QueuedConnection);
        });
    driveMonitor->start();
}

void MainForm::onDriveArrived(const FilePath& drive) {
    try {
        bool offerBackup = false, offerImport = false;
        if (driveOffers.removableStorageAdded)
            driveOffers.removableStorageAdded(drive, &offerBackup, &offerImport);
        if (offerImport && views.removableDriveInserted) {
            if (views.removableDriveInserted(drive, false, this)) {
                if (views.importOthersBackups)
                    views.importOthersBackups(drive, this);
            } else if (driveOffers.dontAskAgainAboutImporting) {
                driveOffers.dontAskAgainAboutImporting(drive);
            }
        }
        if (offerBackup && views.removableDriveInserted) {
            if (views.removableDriveInserted(drive, true, this)) {
                try {
                    if (views.addDiskLocationForDrive)
                        views.addDiskLocationForDrive(drive, this);
                } catch (ExceptionWithLine& e) {
                    LOG_WARNING(".NET exception: Problem occurred adding file backup location" +
                                e.getMessage());
                    WindowsInterfaceHelper::instance().genericMessageBox(
                        QStringLiteral("A problem occurred adding the drive: ") +
                        QString::fromStdString(e.getMessage()));
                }
            } else if (driveOffers.dontAskAgainAboutBackingUp) {
                driveOffers.dontAskAgainAboutBackingUp(drive);
            }
        }
    } catch (ExceptionWithLine& e) {
        LOG_WARNING(".NET exception: Failed trying to deal with inserted drive: " + drive.toUTF8() + ":" +
                    e.getMessage() + ":");
    } catch (std::exception& e) {
        LOG_WARNING(".NET exception: Failed trying to deal with inserted drive: " + drive.toUTF8() + ":" +
                    e.what() + ":");
    }
}

// ----- second starts, tabs, showing -----

void MainForm::handleSecondStart(const std::vector<std::string>& arguments) {
    const StartupOptions second = StartupOptions::parse(arguments);
    switch (decideSecondStart(started ? ProgramState::Running : ProgramState::Starting, second)) {
    case SecondStartAction::Exit:
        Exit(false);
        break;
    case SecondStartAction::Uninstall:
        __Uninstall();
        break;
    case SecondStartAction::ShowWindow:
        activateWindow();
        break;
    case SecondStartAction::EndAtOnce:
        endWith(0);
        break;
    case SecondStartAction::ShowActiveForm:
    case SecondStartAction::ShowSetupDialog:
        if (QWidget* active = QApplication::activeModalWidget()) {
            active->show();
            active->raise();
            active->activateWindow();
        }
        break;
    case SecondStartAction::Nothing:
        break;
    }
}

void MainForm::activateTab(TabType chosen) {
    tab = chosen;
    for (int i = 0; i < 4; ++i)
        tabButtons[i]->setChecked(i == static_cast<int>(chosen));
    stack->setCurrentWidget(viewWidgets[static_cast<int>(chosen)]);
    if (views.tabSelected)
        views.tabSelected(chosen, viewWidgets[static_cast<int>(chosen)]);
}

void MainForm::showAddBuddyDialog() {
    if (views.addBuddyDialog)
        views.addBuddyDialog(this);
}

void MainForm::showIncreaseBackupSpaceOption() {
    if (views.optionsDialogAt)
        views.optionsDialogAt(this, OptionsPage::BACKUP_SPACE);
}

void MainForm::showChangeBandwidthThrottleOptions() {
    if (views.optionsDialogAt)
        views.optionsDialogAt(this, OptionsPage::BANDWIDTH_LIMITS);
}

QWidget* MainForm::view(TabType which) const {
    return viewWidgets[static_cast<int>(which)];
}

bool MainForm::ShowingRestoreTab() const {
    return isVisible() && tab == TabType::RESTORE;
}

void MainForm::showDebugMenu() {
    debugMenu->menuAction()->setVisible(!debugMenu->menuAction()->isVisible());
}

void MainForm::hideMainForm() {
    showMinimized();
    hide();
    WindowsInterface::minimiseWarning();
}

void MainForm::activateWindow() {
    if (exiting.load() || isRunningWithoutDisplay())
        return;
    hidden = false;
    WindowsInterfaceHelper::instance().setHiddenMode(false);
    setWindowOpacity(1.0);
    showNormal();
    show();
    activateTab(guestMode ? TabType::RESTORE : TabType::HOME);
    updateAll_SAFE();
    raise();
    QMainWindow::activateWindow();
}

void MainForm::closeEvent(QCloseEvent* event) {
    // The window is never closed: it hides, or the program exits.
    event->ignore();
    if (exiting.load())
        return;
    if (guestMode) {
        Exit(false);
    } else if (isVisible() && !systemShutdown.load()) {
        hideMainForm();
    } else {
        Exit(false);
    }
}

void MainForm::updateAll_SAFE() {
    if (!isOnUiThread()) {
        QPointer<MainForm> self(this);
        QMetaObject::invokeMethod(qApp, [self] {
            if (self)
                self->updateAll_SAFE();
        });
        return;
    }
    if (views.refreshBuddyList && buddyView)
        views.refreshBuddyList(buddyView);
    updateBusyPanel_SAFE();
    updateStatusInfo_SAFE();
}

// ----- the tick -----

bool MainForm::expired(std::chrono::steady_clock::time_point& deadline, std::chrono::milliseconds period) {
    (void)period;
    return now() >= deadline;
}

void MainForm::refreshUIThread() {
    if (!windowHandle() && !isRunningWithoutDisplay() && !started)
        return;
    const bool visible = isVisible();
    // Batches run also while hidden: else the set would grow without end.
    if (!dbRefreshSuspended.load() && expired(fileChangesDeadline, FILE_CHANGES_PERIOD)) {
        std::set<QString> batch;
        {
            std::lock_guard<std::mutex> guard(fileChangesLock());
            batch.swap(fileChanges());
        }
        if (!batch.empty()) {
            QSet<QString> collected;
            QSet<QString> folders;
            const bool listViews = visible && (tab == TabType::BACKUP_STATUS || tab == TabType::RESTORE);
            for (const QString& path : batch) {
                if (path.size() > MAX_PATH_LENGTH)
                    continue;
                const QStringList chain = pathAndAncestors(path);
                if (listViews && chain.size() > 1)
                    folders.insert(chain[1]);
                for (const QString& item : chain)
                    collected.insert(item);
            }
            if (listViews && views.directoriesChanged) {
                QStringList list(folders.begin(), folders.end());
                list.sort();
                views.directoriesChanged(tab, viewWidgets[static_cast<int>(tab)], list);
            }
            QStringList items(collected.begin(), collected.end());
            items.sort();
            if (shellItemsChanged)
                shellItemsChanged(items);
            fileChangesDeadline = now() + FILE_CHANGES_PERIOD;
        }
    }
    if (visible) {
        if (expired(buddyListDeadline, BUDDY_LIST_PERIOD)) {
            if (views.refreshBuddyList && buddyView)
                views.refreshBuddyList(buddyView);
            buddyListDeadline = now() + BUDDY_LIST_PERIOD;
        }
        if (expired(progressDeadline, PROGRESS_PERIOD)) {
            updateBusyPanel_SAFE();
            progressDeadline = now() + PROGRESS_PERIOD;
        }
    }
    if (expired(statusDeadline, STATUS_PERIOD)) {
        updateStatusInfo_SAFE();
        statusDeadline = now() + STATUS_PERIOD;
    }
}

void MainForm::updateBusyPanel_SAFE() {
    if (!isOnUiThread()) {
        QPointer<MainForm> self(this);
        QMetaObject::invokeMethod(qApp, [self] {
            if (self)
                self->updateBusyPanel_SAFE();
        });
        return;
    }
    if (!userInterface) {
        activityStrip->hide();
        return;
    }
    std::vector<Activity> activities = userInterface->getActivityInProgress();
    if (activities.empty()) {
        activityStrip->hide();
        return;
    }
    BusyPanelStatusCallBack::sortByImportance(activities);
    BusyPanelStatusCallBack callback(busyPanel);
    callback.fromActivity(activities.front());
    activityStrip->show();
    busyPanel->SetLinkLabelSafe(activities.size() > 1
                                    ? QLocale().toString(static_cast<qulonglong>(activities.size() - 1)) +
                                          QStringLiteral(" more...")
                                    : QString());
}

StatusSnapshot MainForm::readCoreStatus() const {
    StatusSnapshot status;
    if (!backupManager)
        return status;
    status.managerExists = true;
    backupManager->getSimpleBackupStatus(&status.watched, &status.fully, &status.minimal);
    if (archiver)
        status.remoteMiB = archiver->getAmountOfMyDataStoredRemotely() / 1048576ULL;
    if (globalUser)
        status.allowanceMB = globalUser->getTotalBackupAllowance();
    if (userInterface) {
        status.uploadBytesPerSecond = userInterface->getUploadBytesPerSecond();
        status.downloadBytesPerSecond = userInterface->getDownloadBytesPerSecond();
    }
    status.paused = backupManager->isPaused();
    if (fileWatcher) {
        if (Snapshotter* snapshotter = fileWatcher->getOwnSnapshotter()) {
            std::set<FilePath> locked;
            snapshotter->getLockedFiles(locked, 1);
            if (!locked.empty())
                status.lockedFile = QString::fromStdWString(locked.begin()->getNamePart());
            std::map<FilePath, std::string> unreadable;
            snapshotter->getUnreadableFiles(unreadable, 1);
            if (!unreadable.empty())
                status.unreadableFile = QString::fromStdWString(unreadable.begin()->first.getNamePart()) +
                                        ": " + QString::fromStdString(unreadable.begin()->second);
        }
    }
    return status;
}

void MainForm::updateStatusInfo_SAFE() {
    if (!isOnUiThread()) {
        QPointer<MainForm> self(this);
        QMetaObject::invokeMethod(qApp, [self] {
            if (self)
                self->updateStatusInfo_SAFE();
        });
        return;
    }
    const StatusSnapshot status = statusSource ? statusSource() : readCoreStatus();
    if (!status.managerExists)
        return;
    applyStatus(status);
}

void MainForm::applyStatus(const StatusSnapshot& status) {
    if (isVisible()) {
        uploads->setText(QStringLiteral("Uploads: ") +
                         bytesPerSecondString(static_cast<int64_t>(status.uploadBytesPerSecond), true));
        downloads->setText(QStringLiteral("Downloads: ") +
                           bytesPerSecondString(static_cast<int64_t>(status.downloadBytesPerSecond), true));
    }
    if (isVisible() && !guestMode) {
        if (views.tabSelected && tab == TabType::HOME && !dbRefreshSuspended.load())
            views.tabSelected(TabType::HOME, viewWidgets[0]);
        percent->setText(backedUpPercentText(status));
        space->setValue(allowancePercent(status));
        freeSpace->setText(allowanceText(status));
    }
    const TrayState state = trayStateFor(status);
    setSysTrayStatus(state.status, state.text);
}

void MainForm::setSysTrayStatus(SystrayStatus status, const QString& text) {
    trayStatus = status;
    trayText = text.left(63);
    if (exiting.load())
        return;
    notifyIcon->setToolTip(trayText);
    switch (status) {
    case SystrayStatus::SS_ALL_FULLY_BACKED_UP:
    case SystrayStatus::SS_ALL_MINIMALLY_BACKED_UP:
        notifyIcon->setIcon(CVIcons::systrayCVIconBackedUp());
        break;
    case SystrayStatus::SS_NOT_ALL_BACKED_UP:
        notifyIcon->setIcon(CVIcons::systrayCVIconNotBackedUp());
        break;
    case SystrayStatus::SS_PAUSED:
        notifyIcon->setIcon(CVIcons::systrayCVIconPaused());
        break;
    }
}

// ----- pause -----

void MainForm::setPauseButton() {
    const bool paused = isPaused && isPaused();
    pause->setIcon(QIcon(
        CVIcons::GetNamedImage(paused ? QStringLiteral("play32.Image") : QStringLiteral("pause32.Image"))));
    pause->setToolTip(paused ? QStringLiteral("Resume backups") : QStringLiteral("Pause backups"));
}

void MainForm::pauseOrResumeWork() {
    if (pausing.load())
        return;
    if (isPaused && isPaused()) {
        if (resumeBackups)
            resumeBackups();
        setPauseButton();
        return;
    }
    pause->setIcon(QIcon(CVIcons::spinnerImage()));
    pausing.store(true);
    if (pauseWorker.joinable())
        pauseWorker.join();
    QPointer<MainForm> self(this);
    std::function<void()> work = pauseBackups;
    pauseWorker = std::thread([self, work] {
        bool failed = false;
        try {
            if (work)
                work();
        } catch (ExceptionWithLine& e) {
            LOG_WARNING("Caught exception while trying to pause backups: " + e.getMessage());
            failed = true;
        } catch (std::exception& e) {
            LOG_WARNING(std::string("Caught exception while trying to pause backups: ") + e.what());
            failed = true;
        }
        QMetaObject::invokeMethod(qApp, [self, failed] {
            if (!self)
                return;
            // A failed pause gives the button back, so the user can try again.
            (void)failed;
            self->setPauseButton();
            self->pausing.store(false);
        });
    });
}

// ----- the end -----

void MainForm::endWith(int code) {
    if (endProcess) {
        endProcess(code);
        return;
    }
    closeLogFile();
    endProcessWithCode(code);
}

void MainForm::__Uninstall() {
    BusyDialog::ShowBusyDialog(
        [this]() -> QVariant {
            try {
                QMetaObject::invokeMethod(
                    qApp, [this] { notifyIcon->hide(); }, Qt::BlockingQueuedConnection);
                velmoraClass->__uninstall(true, &busyDialogStatusCallBack());
            } catch (ExceptionWithLine& e) {
                ExceptionHandler::fatalError("Caught error in MainForm::uninstallAsync", e);
            } catch (std::exception& e) {
                ExceptionHandler::fatalError("Caught error in MainForm::uninstallAsync", e);
            }
            return QVariant();
        },
        this, QStringLiteral("Removing Corvane user files..."));
}

void MainForm::Exit(bool causedByError, bool runUpdate) {
    if (exiting.load())
        return;
    if (!causedByError) {
        if (guestMode) {
            if (!WindowsInterface::exitGuestModeWarning())
                return;
        } else if (!systemShutdown.load() && !uninstallMode) {
            if (!WindowsInterface::exitNormalModeWarning())
                return;
        }
    }
    exiting.store(true);
    WindowsInterfaceHelper::instance().setClosing(true);
    try {
        tickTimer.stop();
        notifyIcon->setIcon(CVIcons::systrayCVIconOffline());
        notifyIcon->setToolTip(QStringLiteral("(Closing Corvane - please wait)"));
        notifyIcon->setContextMenu(nullptr);
        hide();
    } catch (...) {
    }
    try {
        const QString choices = (dataDir.empty() ? QStringLiteral(".") : QString::fromStdWString(dataDir)) +
                                QStringLiteral("/MessageBoxChoices.xml");
        MessageBoxExManager::instance().save(choices);
    } catch (...) {
    }
    driveMonitor.reset();
    if (pauseWorker.joinable())
        pauseWorker.join();
    int code = causedByError ? 1 : 0;
    bool threadsKilled = false;
    try {
        if (velmoraClass) {
            velmoraClass->shutdown(causedByError, false);
            threadsKilled = velmoraClass->threadsWereKilled();
        }
    } catch (...) {
    }
    try {
        ShellEventServer::instance().stop();
        // Killed threads may still use every object: nothing is freed then.
        if (velmoraClass && !threadsKilled) {
            delete velmoraClass;
            velmoraClass = nullptr;
            userInterface = nullptr;
            setWindowsInterface(nullptr);
            ui.reset();
            Platform::shutdown();
        }
    } catch (...) {
    }
    if (guestMode && !guestPath.empty())
        removeGuestFolder(guestPath, guestBase);
    try {
        notifyIcon->hide();
    } catch (...) {
    }
    if (runUpdate)
        Updater::runUpdater();
    theInstance() = nullptr;
    endWith(code);
}

} // namespace Velmora::Frontend
