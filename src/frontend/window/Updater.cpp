/*
 * Runs the separate updater program as a child process, first to ask whether an update exists and
 * then to apply one. A check spawns the child, polls for its exit code and turns it into yes or
 * no; applying repeats that check, spawns a second child with the restart arguments and ends this
 * process. A timer object repeats the check through replaceable hooks and stops once an update was
 * found. The static settings (host, arguments, folder) are read at each call, so they must be set
 * before the first check. The help page addresses at the end are independent of all this.
 */
#include "frontend/window/Updater.h"

#include "frontend/window/BusyPanel.h"
#include "platform/Exceptions.h"
#include "platform/Logging.h"
#include "platform/ProgramFolders.h"
#include "platform/Settings.h"

#include <QMessageBox>
#include <QMutex>
#include <QUrl>
#include <cerrno>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace Velmora::Frontend {

std::optional<std::string> Updater::urlOverride;
std::vector<std::string> Updater::programArguments;
std::string Updater::updaterFolder;
std::function<void(const QString&)> Updater::showFailure = [](const QString& text) {
    QMessageBox::warning(nullptr, QStringLiteral("Corvane"), text);
};
// The log is closed just before the process ends, so whatever is to be logged must be written
// before endProcess is called, as runUpdater does.
std::function<void(int)> Updater::endProcess = [](int code) {
    closeLogFile();
    endProcessWithCode(code);
};

namespace {

constexpr const char* UPDATER_NAME = "update-corvane";

// Waits for the child in the background so that it never stays a zombie.
void reapLater(pid_t child) {
    // The thread is detached and outlives the caller, so the pid is captured by value. A wait
    // broken off by a signal is repeated; any other error ends the loop.
    std::thread([child] {
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

void reportFailure(const std::string& message) {
    LOG_WARNING("Caught managed exception while trying to update: " + message);
    // With showFailure set to an empty function, the log line above is the only report.
    if (Updater::showFailure)
        Updater::showFailure(QStringLiteral("Corvane failed to run update tool: ") +
                             QString::fromStdString(message));
}

} // namespace

std::string Updater::locateUpdater() {
    const std::string folder = updaterFolder.empty() ? Platform::getProgramFolder().toUTF8() : updaterFolder;
    const std::string path = folder + "/" + UPDATER_NAME;
    struct stat info {};
    // A folder of that name can also pass the execute test, hence the test for a regular file.
    // stat follows links, so a link to an executable file is accepted.
    if (::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0)
        return path;
    THROW_EXCEPTION(Exception("Couldn't find updater program"));
}

std::vector<std::string> Updater::checkArguments() {
    std::vector<std::string> arguments{"-c"};
    if (urlOverride)
        arguments.push_back("-updateHost=" + *urlOverride);
    return arguments;
}

// The restart arguments travel as one word after -rargs, each trimmed of blanks and followed by a
// comma: {"-hide", " -D "} becomes "-hide,-D,". An argument of blanks alone leaves an empty entry,
// and an empty list leaves out -rargs altogether.
std::vector<std::string> Updater::applyArguments(const std::vector<std::string>& restartArgs) {
    std::vector<std::string> arguments{"-restart"};
    if (!restartArgs.empty()) {
        arguments.push_back("-rargs");
        std::string joined;
        for (const std::string& argument : restartArgs) {
            const size_t first = argument.find_first_not_of(" \t");
            const size_t last = argument.find_last_not_of(" \t");
            joined +=
                (first == std::string::npos ? std::string() : argument.substr(first, last - first + 1)) + ",";
        }
        arguments.push_back(joined);
    }
    if (urlOverride)
        arguments.push_back("-updateHost=" + *urlOverride);
    return arguments;
}

int Updater::runUpdaterHelper(bool checkOnly, const std::string& updaterBinary,
                              const std::vector<std::string>& restartArgs) {
    std::vector<std::string> arguments = checkOnly ? checkArguments() : applyArguments(restartArgs);
    std::string program = updaterBinary;
    // argv holds pointers into program and arguments, so neither may be changed or destroyed
    // before posix_spawn returns. The closing null pointer marks the end of the list.
    std::vector<char*> argv;
    argv.push_back(program.data());
    for (std::string& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    const std::string folder = updaterBinary.substr(0, updaterBinary.rfind('/'));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    pid_t child = -1;
    const int result = ::posix_spawn(&child, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns its error number instead of setting errno, so result itself goes into
    // the exception.
    if (result != 0)
        THROW_EXCEPTION(Exception("Couldn't start " + updaterBinary, result));
    return child;
}

// Blocks the calling thread for up to CHECK_LIMIT. An updater that can't be found or started is
// reported and counts as no update.
bool Updater::isUpdateNeeded() {
    try {
        const std::string updater = locateUpdater();
        const pid_t child = runUpdaterHelper(true, updater, {});
        const auto deadline = std::chrono::steady_clock::now() + CHECK_LIMIT;
        for (;;) {
            int status = 0;
            const pid_t done = ::waitpid(child, &status, WNOHANG);
            // waitpid gives 0 while the child still runs, and the loop sleeps 20 ms before asking
            // again. Only a normal exit with code 1 means yes; a child killed by a signal means
            // no.
            if (done == child)
                return WIFEXITED(status) && WEXITSTATUS(status) == 1;
            if (done < 0 && errno != EINTR)
                return false;
            if (std::chrono::steady_clock::now() >= deadline) {
                LOG_WARNING("The update check did not answer within 15 s: no update");
                reapLater(child);
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    } catch (ExceptionWithLine& e) {
        reportFailure(e.getMessage());
        return false;
    }
}

void Updater::runUpdater() {
    // Failures of the check were already reported inside isUpdateNeeded, which then returns false,
    // so the user sees one box and not two.
    if (!isUpdateNeeded())
        return;
    try {
        const pid_t child = runUpdaterHelper(false, locateUpdater(), programArguments);
        (void)child;
        LOG_WARNING("An update was found: the updater applies it and restarts the program");
        if (endProcess)
            endProcess(0);
    } catch (ExceptionWithLine& e) {
        reportFailure(e.getMessage());
    }
}

CheckForUpdates::CheckForUpdates(QObject* form, Hooks checkHooks)
    : QObject(form), hooks(std::move(checkHooks)) {
    if (!form)
        THROW_EXCEPTION(InvalidArgException("Form must be specified in CheckForUpdates c'tor"));
    timer.setInterval(PERIOD_MS);
    connect(&timer, &QTimer::timeout, this, &CheckForUpdates::updateCheckHandler);
    timer.start();
}

void CheckForUpdates::updateCheckHandler() {
    // fetch_add returns the old count: 0 lets this call in, while anything else means a check is
    // under way, and the call takes back its own increment. Leave does the same on every later way
    // out, exceptions included.
    if (inside.fetch_add(1) != 0) {
        inside.fetch_sub(1);
        return;
    }
    struct Leave {
        std::atomic<int>& inside;
        ~Leave() { inside.fetch_sub(1); }
    } leave{inside};
    if ((hooks.showingRestoreTab && hooks.showingRestoreTab()) || BusyDialog::isBusyDialogRunning())
        return;
    const auto now = hooks.now();
    // Skipped ticks leave lastCheck alone, so the next tick tries again. The gap is counted from
    // the end of a check and must be exceeded: with a tick about every 10 minutes, the twelfth one
    // after a check falls just short of 120 minutes and the thirteenth checks.
    if (lastCheck && now - *lastCheck <= MIN_GAP)
        return;
    if (hooks.isUpdateNeeded()) {
        // Stopped before the question, so no further tick arrives while the user is deciding.
        timer.stop();
        if (hooks.askUser && hooks.askUser() && hooks.exitAndUpdate)
            hooks.exitAndUpdate();
    }
    lastCheck = hooks.now();
}

namespace HelpURLs {
namespace {
QMutex helpLock;
FilePath& helpFolder() {
    static FilePath folder;
    return folder;
}
// The web site's path when HELP_WEB_SITE names one; else the page shipped with the program.
QString page(const char* path, const char* file) {
    // Trailing slashes are cut because each path brings its own leading one.
    QString host = QString::fromStdString(HELP_WEB_SITE);
    while (host.endsWith(QLatin1Char('/')))
        host.chop(1);
    if (!host.isEmpty())
        return host + QString::fromLatin1(path);
    FilePath folder;
    {
        // The lock covers only the copy, so the folder look-up below runs without it. An empty
        // folder, whether unset or set empty, selects the program's own help folder.
        QMutexLocker lock(&helpLock);
        folder = helpFolder();
    }
    if (folder.empty()) {
        try {
            folder = Platform::getProgramFolder() / L"help";
        } catch (const std::exception& error) {
            LOG_WARNING(std::string("The help pages cannot be found: ") + error.what());
        }
    }
    return QUrl::fromLocalFile(QString::fromStdString((folder / FilePath(file)).toUTF8()))
        .toString(QUrl::FullyEncoded);
}
} // namespace
void setHelpFolder(const FilePath& folder) {
    QMutexLocker lock(&helpLock);
    helpFolder() = folder;
}
QString Root() {
    return page("/", "index.html");
}
QString Help() {
    return page("/support", "support.html");
}
QString BackupSpace() {
    return page("/support/backupspace", "backupspace.html");
}
QString LocalCopy() {
    return page("/support/localcopy", "localcopy.html");
}
QString BackupLevels() {
    return page("/support/backuplevels", "backuplevels.html");
}
QString FullSync() {
    return page("/support/fullsync", "fullsync.html");
}
QString PasswordSecurity() {
    return page("/support/passwordsecurity", "passwordsecurity.html");
}
QString ConnectionHelp() {
    return page("/support/connectionissues", "connectionissues.html");
}
} // namespace HelpURLs

} // namespace Velmora::Frontend
