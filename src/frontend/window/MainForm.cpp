/*
 * Builds the main window and ties it to the program's shared services, then undoes those ties in
 * the destructor. The constructor stores the options and hooks, registers the window with
 * WindowsInterfaceHelper, picks the data folder, lays out the widgets and menus, and fills the
 * replaceable hooks with calls to the global backup manager. Those default hooks look the manager
 * up at each call, because the window can exist before the core does. Timers are only configured
 * here, and nothing in the constructor starts the tick.
 */
#include "frontend/window/MainForm.h"

#include "backup/BackupManager.h"
#include "frontend/views/SystemIconList.h"
#include "frontend/widgets/DotNetUtils.h"
#include "frontend/window/ExceptionHandler.h"
#include "frontend/window/MainFormInstance.h"
#include "frontend/window/QtPlatformSetup.h"
#include "frontend/window/ShellNotices.h"
#include "frontend/window/Updater.h"
#include "frontend/window/WindowsInterfaceHelper.h"
#include "platform/Exceptions.h"
#include "platform/ProgramFolders.h"
#include "platform/RemovableDriveMonitor.h"

#include <QCursor>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QMenu>
#include <QMenuBar>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QStatusBar>
#include <QVBoxLayout>

namespace Velmora::Frontend {

namespace {

// Indexed by the numeric value of TabType, so the order must match that enum: entry 2 is the
// caption for BACKUP_STATUS. The same text fills the placeholder of a view that has no hook.
const char* TAB_NAMES[4] = {"Home", "Choose Backups", "Backup Status", "Restore"};

} // namespace

using MainFormInstance::theInstance;

std::atomic<bool> MainForm::systemShutdown{false};

// Reads the shared slot that the destructor and Exit clear, so callers must be ready for null.
MainForm* MainForm::Instance() {
    return theInstance();
}

// ----- building -----

void MainForm::useShippedFiles() {
    // An empty folder option means the running program's own folder. The help folder is set even
    // when the icon is missing, and the icon is set only if the file exists, so a missing picture
    // leaves the current one in place.
    FilePath folder = options.programFolder;
    try {
        if (folder.empty())
            folder = Platform::getProgramFolder();
    } catch (const std::exception&) {
        // Without its folder the program shows the theme's icon; the core reports the folder.
        return;
    }
    HelpURLs::setHelpFolder(folder / L"help");
    const QString icon = QString::fromStdString((folder / L"corvane.png").toUTF8());
    if (QFileInfo(icon).isFile())
        WindowsInterfaceHelper::instance().setNotificationIcon(icon);
}

// The order of the steps matters. The helper must be initialised before its instance is used for
// the showMainForm callback and for the icon in useShippedFiles, and the tray icon object must
// exist before it is handed to the helper.
MainForm::MainForm(MainFormOptions formOptions, MainFormViews formViews, Clock clock)
    : options(std::move(formOptions)), views(std::move(formViews)), now(std::move(clock)) {
    // Calling an empty std::function throws, so a caller that gives no clock gets the steady
    // clock.
    if (!now)
        now = [] { return std::chrono::steady_clock::now(); };
    // These three flags have no initialiser in the class, so they are set before any build step
    // reads them. They read the member options, as the constructor's parameter has already been
    // moved from.
    guestMode = options.startMode == StartMode::SM_GUEST;
    uninstallMode = options.initArgs.uninstall;
    hidden = options.hideWindowAtStartup || isRunningWithoutDisplay();
    DotNetUtils::setupForm(*this);
    setWindowTitle(QStringLiteral("Corvane"));
    notifyIcon = new QSystemTrayIcon(this);
    WindowsInterfaceHelper::init(this, notifyIcon, guestMode, hidden);
    WindowsInterfaceHelper::instance().showMainForm = [this] { activateWindow(); };
    useShippedFiles();
    chooseDataFolder();
    buildWindow();
    buildTray();
    resize(700, 515);
    setMinimumSize(400, 300);
    tickTimer.setInterval(VISIBLE_TICK_MS);
    connect(&tickTimer, &QTimer::timeout, this, &MainForm::refreshUIThread);
    // A single-shot timer fires once per start, so one start gives at most one menu, a second
    // later.
    trayClickTimer.setSingleShot(true);
    trayClickTimer.setInterval(1000);
    connect(&trayClickTimer, &QTimer::timeout, this, [this] {
        // Exit takes the context menu off the tray icon, so a timeout that comes while the program
        // is closing opens nothing.
        if (trayContextMenu && notifyIcon->contextMenu())
            trayContextMenu->popup(QCursor::pos());
    });
    // The busy dialog pauses and resumes database refreshing through these hooks, which only flip
    // an atomic flag. They capture this window, so the destructor has to clear them.
    BusyDialog::setRefreshHooks([this] { stopUIDBRefreshWork(); }, [this] { resumeUIDBRefreshWork(); });
    // Without a manager the two output flags keep the values the caller gave them; onDriveArrived
    // starts both at false, so nothing is offered.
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
    // With no backup manager the answer is false, so the program counts as running rather than
    // paused.
    isPaused = [] { return backupManager && backupManager->isPaused(); };
    shellItemsChanged = [](const QStringList& paths) {
        for (const QString& path : paths)
            UpdateShellItem(path);
    };
}

// Takes back every pointer and callback to this window that the constructor handed out. The slot
// and the helper are cleared only if they still name this window, so one that has since been
// replaced does not wipe its successor's registration.
MainForm::~MainForm() {
    if (theInstance() == this)
        theInstance() = nullptr;
    // Destroying a joinable std::thread ends the process through std::terminate, so a worker still
    // at work is waited for here.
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
    // An empty path stands for the current directory; Exit turns it into "." when it builds a file
    // name.
    case StartMode::SM_CURRENT_DIR:
        dataDir = FilePath();
        break;
    case StartMode::SM_GUEST:
        // The base is kept beside the chosen folder because Exit passes both to removeGuestFolder.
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
    // The loop index doubles as the TabType value, for the button's object name ("tab0" to "tab3")
    // and for the tab its click activates.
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
    // An empty widget takes the place of a missing buddy view, so the stretch in the column and
    // the buddyView pointer stay valid.
    buddyView = views.createBuddyView ? views.createBuddyView(central) : new QWidget(central);
    left->addWidget(buddyView, 1);
    auto* addBuddy = new QLabel(QStringLiteral("<a href=\"add\">Add Buddy</a>"), central);
    addBuddy->setObjectName(QStringLiteral("addBuddyLink"));
    connect(addBuddy, &QLabel::linkActivated, this, &MainForm::showAddBuddyDialog);
    left->addWidget(addBuddy);
    columns->addLayout(left);
    stack = new QStackedWidget(central);
    for (int i = 0; i < 4; ++i) {
        // The hook may be empty or may return null for a single tab; either way that tab gets a
        // centred caption instead.
        QWidget* hosted = views.createView ? views.createView(static_cast<TabType>(i), stack) : nullptr;
        if (!hosted) {
            auto* placeholder = new QLabel(QString::fromLatin1(TAB_NAMES[i]), stack);
            placeholder->setAlignment(Qt::AlignCenter);
            hosted = placeholder;
        }
        viewWidgets[i] = hosted;
        // Pages are added in enum order, so a page's index in the stack equals its TabType value:
        // RESTORE is page 3.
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
    // The button is created as a child of the activity strip, but adding this row to the outer
    // layout moves it to the central widget. That is why it stays visible when the strip is hidden
    // just below.
    pauseRow->addWidget(pause);
    outer->addLayout(pauseRow);
    activityStrip->hide();
    setCentralWidget(central);

    percent = new QLabel(this);
    percent->setObjectName(QStringLiteral("percentLabel"));
    auto* spaceCaption = new QLabel(QStringLiteral("Backup Space:"), this);
    space = new QProgressBar(this);
    // The range matches the percentage that allowancePercent returns, so its value can be set
    // unscaled.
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
    // Guest mode hides these widgets rather than leaving them out, so the member pointers are
    // valid in both modes. Backup Status and Restore are the tabs that remain.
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
    // Adds one menu entry. A disabled action does not emit triggered, so passing bool(hook) as
    // available keeps the menu from calling an empty hook. That test is made once, while the menus
    // are built.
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
    // Kept in a variable so that guest mode can hide it along with the items on either side.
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
    // A yes here still goes through Exit's own closing question, since causedByError is false; the
    // updater starts only after the core has stopped.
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
    // The error is raised on a detached thread of its own, so the fatal-error path is exercised
    // from outside the UI thread.
    item(debugMenu, QStringLiteral("Cause Error: Dummy Exception"),
         [] { std::thread([] { ExceptionHandler::fatalError(Exception("Dummy Exception")); }).detach(); });
    // The menu is built in either case and the option decides only its visibility.
    debugMenu->menuAction()->setVisible(options.showDebugMenu);
    // After this the guest's File menu shows only Exit, and Tools keeps Import/Export and Options.
    if (guestMode) {
        addBuddyItem->setVisible(false);
        separator->setVisible(false);
        hideItem->setVisible(false);
        checkConnectionItem->setVisible(false);
        removeOldItem->setVisible(false);
    }
}

} // namespace Velmora::Frontend
