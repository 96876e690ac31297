#pragma once
// The program does not update itself: the program folder's "update-corvane" knows where updates
// are published, says whether one exists (exit code 1 for yes, 0 for no) and applies one and
// restarts the program. This finds it (only in the program folder: a program in the working
// folder is never run), asks it, starts it to apply an update, and checks periodically while the
// program runs. The help pages' addresses live here too.

#include "platform/FilePath.h"

#include <QObject>
#include <QString>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace Velmora::Frontend {

class Updater {
public:
    static constexpr std::chrono::milliseconds CHECK_LIMIT{15000};

    // The update host given with -updateHost=.
    static std::optional<std::string> urlOverride;
    // The program's arguments (all but its path), given again to the program the updater restarts.
    static std::vector<std::string> programArguments;
    // The folder to look in; the program folder unless a test sets another.
    static std::string updaterFolder;
    // Shows a failure (a plain box); tests replace it.
    static std::function<void(const QString&)> showFailure;
    // Ends the process after an update was started; tests replace it.
    static std::function<void(int)> endProcess;

    // The updater's path; throws "Couldn't find updater program".
    static std::string locateUpdater();
    // The argument lists of the table, one word each.
    static std::vector<std::string> checkArguments();
    static std::vector<std::string> applyArguments(const std::vector<std::string>& restartArgs);

    // Runs a check; true when the updater answered 1 within 15 s. A slower one is left running
    // and reaped when it ends.
    static bool isUpdateNeeded();
    // Checks; when an update exists starts the updater to apply it and ends this process with 0.
    static void runUpdater();
    // Starts the updater in its own folder with the arguments; the child's pid, or -1.
    static int runUpdaterHelper(bool checkOnly, const std::string& updaterBinary,
                                const std::vector<std::string>& restartArgs);
};

// The periodic check: every 10 minutes, skipped while a previous check runs, while the restore
// view shows or a busy dialog is open, and within 120 minutes of the last check; after an update
// was found it stops until the program restarts, whatever the user answered.
class CheckForUpdates : public QObject {
    Q_OBJECT
public:
    struct Hooks {
        std::function<bool()> showingRestoreTab;
        std::function<bool()> isUpdateNeeded = [] { return Updater::isUpdateNeeded(); };
        std::function<bool()> askUser;
        std::function<void()> exitAndUpdate;
        std::function<std::chrono::steady_clock::time_point()> now = [] {
            return std::chrono::steady_clock::now();
        };
    };

    // form must not be null: "Form must be specified in CheckForUpdates c'tor".
    CheckForUpdates(QObject* form, Hooks hooks);

    void updateCheckHandler();
    bool isStopped() const { return !timer.isActive(); }
    QTimer& getTimer() { return timer; }

    static constexpr int PERIOD_MS = 600000;
    static constexpr std::chrono::minutes MIN_GAP{120};

private:
    Hooks hooks;
    QTimer timer;
    std::atomic<int> inside{0};
    std::optional<std::chrono::steady_clock::time_point> lastCheck;
};

// The help pages: those shipped in the program folder's help/ (file URLs), or, when the setting
// HELP_WEB_SITE names a web site, its pages of the same topics.
namespace HelpURLs {
// The folder of the shipped pages; until set, the program folder's help/.
void setHelpFolder(const FilePath& folder);
QString Root();
QString Help();
QString BackupSpace();
QString LocalCopy();
QString BackupLevels();
QString FullSync();
QString PasswordSecurity();
QString ConnectionHelp();
} // namespace HelpURLs

} // namespace Velmora::Frontend
