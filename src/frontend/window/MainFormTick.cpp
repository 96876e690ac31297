// The main window's tick: the status texts, the file-change batches handed to the views and the
// file manager, the activity strip and the status bar.

#include "archive/FileArchiver.h"
#include "backup/BackupManager.h"
#include "frontend/widgets/DisplayFormatting.h"
#include "frontend/window/MainForm.h"
#include "frontend/window/QtPlatformSetup.h"
#include "frontend/window/WindowsInterfaceHelper.h"
#include "root/VelmoraClass.h"
#include "supernode/User.h"
#include "watch/FileWatcher.h"
#include "watch/Snapshotter.h"

#include <QApplication>
#include <QLocale>
#include <QProgressBar>
#include <cmath>
#include <map>

namespace Velmora::Frontend {

// ----- pure parts -----

TrayState trayStateFor(const StatusSnapshot& status) {
    TrayState state;
    // The best state is tested first. With 10 files watched, 10 fully backed up gives the first
    // text; 4 fully and 10 minimally gives the second; 4 and 7 gives "3 files need backing up".
    // With nothing watched, 0 >= 0 counts as fully backed up.
    if (status.fully >= status.watched) {
        state.text = QStringLiteral("Corvane\nAll files are fully backed up");
        state.status = SystrayStatus::SS_ALL_FULLY_BACKED_UP;
    } else if (status.minimal >= status.watched) {
        state.text = QStringLiteral("Corvane\nAll files are backed up to at least one buddy");
        state.status = SystrayStatus::SS_ALL_MINIMALLY_BACKED_UP;
    } else {
        state.status = SystrayStatus::SS_NOT_ALL_BACKED_UP;
        // One named file that can't be backed up takes the place of the count, and an unreadable
        // file goes before a locked one.
        if (status.unreadableFile)
            state.text =
                QStringLiteral("Corvane\nCan't back up file that can't be read: ") + *status.unreadableFile;
        else if (status.lockedFile)
            state.text = QStringLiteral("Corvane\nCan't backup locked file: ") + *status.lockedFile;
        else {
            // Both counts are unsigned, but this branch is reached with minimal below watched, so
            // the difference is at least 1 and cannot wrap.
            const uint32_t waiting = status.watched - status.minimal;
            state.text = QStringLiteral("Corvane\n") + QLocale().toString(static_cast<qulonglong>(waiting)) +
                         (waiting == 1 ? QStringLiteral(" file needs backing up")
                                       : QStringLiteral(" files need backing up"));
        }
    }
    // Pausing changes the status, and with it the icon, but leaves the text as it was chosen
    // above.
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

// The result stays within 0 to 100 for the progress bar: 150 of 200 gives 75, and 300 of 200 gives
// 150, cut to 100. Without an allowance the bar is shown full, which also avoids dividing by zero.
int allowancePercent(const StatusSnapshot& status) {
    if (status.allowanceMB == 0)
        return 100;
    return static_cast<int>(std::min<uint64_t>(100, status.remoteMiB * 100 / status.allowanceMB));
}

QString allowanceText(const StatusSnapshot& status) {
    // Both values are made signed first, since more may be stored than is allowed. With 200
    // allowed and 300 stored, free is -100, and the text gives the size of 100 * 1048576 bytes as
    // over the limit.
    const int64_t free = static_cast<int64_t>(status.allowanceMB) - static_cast<int64_t>(status.remoteMiB);
    if (free < 0)
        return fileSizeStringShort(static_cast<uint64_t>(-free) * 1048576ULL) + QStringLiteral(" over limit");
    return fileSizeStringShort(static_cast<uint64_t>(free) * 1048576ULL) + QStringLiteral(" free");
}

// Lists the path itself first and then its folders upwards: "/home/a/b.txt" gives that path,
// "/home/a", "/home" and "/". A relative "a/b" gives "a/b" and "a", and an empty path gives an
// empty list. refreshUIThread relies on the second entry being the parent folder.
QStringList pathAndAncestors(const QString& path) {
    QStringList result;
    QString current = path;
    // Trailing slashes go first, or "/home/a/" would list the same folder twice. The size check
    // keeps a lone "/" from being cut to nothing.
    while (current.size() > 1 && current.endsWith(QLatin1Char('/')))
        current.chop(1);
    while (!current.isEmpty()) {
        result.append(current);
        if (current == QLatin1String("/"))
            break;
        const qsizetype slash = current.lastIndexOf(QLatin1Char('/'));
        if (slash < 0)
            break;
        // A slash at position 0 means the parent is the root, where left(0) would give an empty
        // string and end the list without it.
        current = slash == 0 ? QStringLiteral("/") : current.left(slash);
    }
    return result;
}

// ----- file changes -----

namespace {

std::mutex& fileChangesLock() {
    // The lock and the set below are made on the heap and not destroyed, so a thread that still
    // reports a change while the program's static objects are being torn down finds them intact.
    static std::mutex* lock = new std::mutex();
    return *lock;
}

std::set<QString>& fileChanges() {
    static std::set<QString>* changes = new std::set<QString>();
    return *changes;
}

constexpr std::chrono::milliseconds FILE_CHANGES_PERIOD{5000};
constexpr std::chrono::milliseconds BUDDY_LIST_PERIOD{2000};
constexpr std::chrono::milliseconds PROGRESS_PERIOD{100};
constexpr std::chrono::milliseconds STATUS_PERIOD{2000};
// The longest path the platform's path functions take.
constexpr qsizetype MAX_PATH_LENGTH = 4095;

} // namespace

// The core reports changes here, so the work is kept to one insertion under the lock, and the tick
// does the rest on the UI thread. A path that changes many times between two batches is held once,
// because it is a set.
void MainForm::fileChangedCallBack(const FilePath& path) {
    const QString text = QString::fromStdWString(path);
    std::lock_guard<std::mutex> guard(fileChangesLock());
    fileChanges().insert(text);
}

size_t MainForm::pendingFileChanges() {
    std::lock_guard<std::mutex> guard(fileChangesLock());
    return fileChanges().size();
}

// ----- the tick -----

bool MainForm::expired(std::chrono::steady_clock::time_point& deadline, std::chrono::milliseconds period) {
    (void)period;
    return now() >= deadline;
}

void MainForm::useTickPeriod(bool visible) {
    const int period = visible ? VISIBLE_TICK_MS : HIDDEN_TICK_MS;
    // Setting the interval restarts a running timer, so only a change is applied.
    if (tickTimer.interval() != period)
        tickTimer.setInterval(period);
}

void MainForm::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    // The activity strip's 100 ms refresh needs the short tick from the moment the window shows.
    useTickPeriod(true);
}

void MainForm::refreshUIThread() {
    // Before start-up has finished, a window with a display but no native handle has nothing to
    // refresh. Without a display there may be no handle to wait for, so the tick goes on.
    if (!windowHandle() && !isRunningWithoutDisplay() && !started)
        return;
    const bool visible = isVisible();
    useTickPeriod(visible);
    // Batches run also while hidden: else the set would grow without end.
    if (!dbRefreshSuspended.load() && expired(fileChangesDeadline, FILE_CHANGES_PERIOD)) {
        std::set<QString> batch;
        {
            std::lock_guard<std::mutex> guard(fileChangesLock());
            // Swapping holds the lock just long enough to empty the set, so threads that report
            // changes don't wait while the views and the file manager are updated.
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
                // The list views are given the folder that holds the changed item: for
                // "/home/a/b.txt" that is "/home/a". The root has no parent and is left out.
                if (listViews && chain.size() > 1)
                    folders.insert(chain[1]);
                // The folders above a changed item are passed on with it. Many paths share them,
                // and the set keeps each one once.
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
            // The deadline moves when there was something to hand on. After a quiet spell it has
            // long passed, so the next change goes out at the next tick, and the 5 seconds then
            // limit how soon another batch follows.
            fileChangesDeadline = now() + FILE_CHANGES_PERIOD;
        }
    }
    // The buddy list and the activity strip are not refreshed while the window is hidden. The
    // status below is, because the tray icon shows it even then.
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
    // The first activity after sorting is the one shown, and the others are just counted: with 3
    // in progress the link reads "2 more...". The link is cleared for a single one.
    BusyPanelStatusCallBack::sortByImportance(activities);
    BusyPanelStatusCallBack callback(busyPanel);
    callback.fromActivity(
        BusyPanelStatusCallBack::withMetersRate(activities.front(), userInterface->getUploadBytesPerSecond(),
                                                userInterface->getDownloadBytesPerSecond()));
    activityStrip->show();
    busyPanel->SetLinkLabelSafe(activities.size() > 1
                                    ? QLocale().toString(static_cast<qulonglong>(activities.size() - 1)) +
                                          QStringLiteral(" more...")
                                    : QString());
}

// Gathers one snapshot of the core for the labels and the tray. Without a backup manager
// managerExists is not set, and updateStatusInfo_SAFE then leaves the display as it is. The other
// parts are tested one by one, and a missing one leaves its fields at their defaults.
StatusSnapshot MainForm::readCoreStatus() const {
    StatusSnapshot status;
    if (!backupManager)
        return status;
    status.managerExists = true;
    backupManager->getSimpleBackupStatus(&status.watched, &status.fully, &status.minimal);
    // Bytes become whole MiB, rounded down, so one byte less than 5 MiB counts as 4.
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
    // A statusSource, when set, replaces the reading of the core entirely, so the display can be
    // driven without one.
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
        // Telling the home tab again that it is selected makes it take up the new figures. This
        // waits while refreshing is suspended, but the labels below do not.
        if (views.tabSelected && tab == TabType::HOME && !dbRefreshSuspended.load())
            views.tabSelected(TabType::HOME, viewWidgets[0]);
        percent->setText(backedUpPercentText(status));
        space->setValue(allowancePercent(status));
        freeSpace->setText(allowanceText(status));
    }
    // The tray is updated whether or not the window is visible, as it may be all that the user
    // sees.
    const TrayState state = trayStateFor(status);
    setSysTrayStatus(state.status, state.text);
}

} // namespace Velmora::Frontend
