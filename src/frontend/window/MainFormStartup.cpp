// The main window's start-up sequence: the core's root object, the user, the last run's crash
// report, the core's initialisation and the running window.

#include "frontend/views/CVIcons.h"
#include "frontend/widgets/MessageBoxEx.h"
#include "frontend/window/ErrorReport.h"
#include "frontend/window/ExceptionHandler.h"
#include "frontend/window/MainForm.h"
#include "frontend/window/MainFormInstance.h"
#include "frontend/window/QtPlatformSetup.h"
#include "frontend/window/ShellNotices.h"
#include "frontend/window/Updater.h"
#include "frontend/window/WindowsInterfaceHelper.h"
#include "platform/CrashHandler.h"
#include "platform/FileOperations.h"
#include "platform/Lifecycle.h"
#include "platform/Logging.h"
#include "platform/ProgramFolders.h"
#include "platform/Settings.h"
#include "root/VelmoraClass.h"
#include "supernode/User.h"

#include <dirent.h>
#include <sys/stat.h>

namespace Velmora::Frontend {

using MainFormInstance::theInstance;

// ----- start-up -----

void MainForm::start() {
    // The order below matters: the interface object must exist before the core's root object that
    // is handed it, the user is loaded before the crash report and the core's initialisation, and
    // the timer starts after its deadlines are set.
    WindowsInterfaceHelper& helper = WindowsInterfaceHelper::instance();
    const QString choices = (dataDir.empty() ? QStringLiteral(".") : QString::fromStdWString(dataDir)) +
                            QStringLiteral("/MessageBoxChoices.xml");
    MessageBoxExManager::instance().load(choices);
    DEBUG_LEVEL = 4;
    SCREEN_DEBUG_LEVEL = 4;
    Platform::init();
    ui = views.makeInterface ? views.makeInterface() : std::make_unique<WindowsInterface>();
    // The whole set of hooks is replaced here, so exitAndUpdate has to be set after it or it would
    // be overwritten.
    ui->hooks = interfaceHooks;
    ui->hooks.exitAndUpdate = [this] { Exit(false, true); };
    // The window keeps ownership through ui. The registered interface, userInterface and the core
    // hold plain pointers, so ui must outlive their use of it.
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
        // A guest has come to restore files, so the window is shown whenever there is a display.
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
                // The pairs are turned round: the report's map is keyed by the file's path, with
                // the description as its value.
                for (const auto& [description, path] : pending)
                    files[FilePath(path).toUTF8()] = FilePath(description).toUTF8();
                std::string newest;
                time_t newestTime = 0;
                const std::string logs = LOGS_DIR.toUTF8();
                if (DIR* folder = ::opendir(logs.c_str())) {
                    while (dirent* entry = ::readdir(folder)) {
                        const std::string path = logs + "/" + entry->d_name;
                        struct stat info {};
                        // Dot entries, the log this run is writing and whatever is not a regular
                        // file are passed over. lstat does not follow links, so a symbolic link is
                        // skipped even when it points to a regular file.
                        if (entry->d_name[0] == '.' || path == LOG_FILE.toUTF8() ||
                            ::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
                            continue;
                        // With equal times the entry read later wins. As newestTime starts at 0,
                        // the first log with an ordinary time is taken.
                        if (info.st_mtime >= newestTime) {
                            newestTime = info.st_mtime;
                            newest = path;
                        }
                    }
                    ::closedir(folder);
                }
                if (!newest.empty()) {
                    // The last run's log may have gone on in a new file shortly before the crash.
                    std::vector<std::string> logFiles{newest};
                    const FilePath before = logFileContinuedFrom(FilePath(newest));
                    // The earlier file goes in front, so that the copy is given the two logs in
                    // the order in which they were written.
                    if (!before.empty() && Platform::doesFileExist(before))
                        logFiles.insert(logFiles.begin(), before.toUTF8());
                    files[ExceptionHandler::copyLog(logFiles, ExceptionHandler::crashFolder())] = "Log File";
                }
                ErrorReport form(files, false);
                form.exec();
                // The pending files are removed after the dialog has closed, so the crash is not
                // reported again at the next start. If something above throws, they stay and the
                // next start tries again.
                for (const auto& [description, path] : pending)
                    ::unlink(FilePath(path).toUTF8().c_str());
            }
        } catch (ExceptionWithLine& e) {
            LOG_WARNING("Couldn't report the last run's crash: " + e.getMessage());
        }
    }
    mainCVInit();
    // globalUser may still be null here, in which case the title ends after the dash.
    QString title = QStringLiteral("Corvane - ") +
                    QString::fromStdString(globalUser ? globalUser->getUniqueID().toString() : std::string());
    if (guestMode)
        title += QStringLiteral(" (GUEST MODE)");
    setWindowTitle(title);
    if (!guestMode) {
        notifyIcon->setIcon(CVIcons::systrayCVIconBackedUp());
        setTrayMenu();
    }
    // From here on a second start is treated as meeting a running program, a double click on the
    // tray icon opens the window, and the tick works even without a native window.
    started = true;
    theInstance() = this;
    updateAll_SAFE();
    activateTab(guestMode ? TabType::RESTORE : TabType::HOME);
    // A hidden start leaves the window unshown, but its tab and views are already set up, so
    // activateWindow can show it later.
    if (!hidden) {
        show();
        raise();
    }
    const auto start = now();
    // With all deadlines at the present moment, the first tick finds every job due instead of
    // waiting out a full period, though a hidden window still skips the buddy list and the
    // activity strip.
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

// Runs the core's initialisation, with a busy dialog when the window is to be shown and directly
// when hidden, as no dialog should appear then. The errors are caught inside the work itself, so
// both roads handle them alike.
void MainForm::mainCVInit() {
    auto init = [] {
        try {
            // The core is given fileChangedCallBack here, so changes can gather in the pending set
            // before the first tick hands them on.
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

} // namespace Velmora::Frontend
