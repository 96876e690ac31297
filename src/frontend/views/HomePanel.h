#pragma once
// HomePanel: the main window's first view. One status line tells the single most important thing
// about the backups, with a link to act on it; bars show how many files are backed up and how much
// of the backup and the shared space is used; a list names the files that still need backup.
// The main window calls refreshData from its status timer while the panel is visible and when it
// is shown, and handles the panel's signals.

#include "frontend/views/HomeStatusSource.h"

#include <QWidget>
#include <cstdint>

class QGroupBox;
class QLabel;
class QProgressBar;
class QTreeWidget;

namespace Velmora::Frontend {

class HomePanel : public QWidget {
    Q_OBJECT
public:
    // Lower value, higher priority.
    enum StatusType {
        PAUSED = 0,
        NO_BACKUPS_CHOSEN = 1,
        NO_BUDDIES_CHOSEN = 2,
        NO_BACKUP_SPACE = 3,
        WAITING_BUDDIES = 4,
        WAITING_OTHER = 5,
        // Files wait while the program checks them (after an unclean stop, the start-up checks and
        // the first scan): the line says which check, not that the files are not ready.
        CHECKING = 6,
        WAITING_FILES_LOCKED = 7,
        WAITING_FILE_UNREADABLE = 8,
        BACKING_UP = 9,
        ALL_BACKED_UP = 10,
        NO_STATUS = 11,
    };
    static constexpr int MAX_LISTED_FILES = 100;
    static constexpr uint64_t LOW_SPACE_BYTES = 52428800; // 50 MiB

    // The source must outlive the panel.
    explicit HomePanel(HomeStatusSource* source, QWidget* parent = nullptr);

    // Recomputes everything; the files in need of backup only when asked, visible and shown.
    void refreshData(bool refreshFileList);
    // Offers a status line: taken only when it ranks above the one shown in this refresh. A path
    // given is the part of the details that may be shortened (in its middle) to fit the line.
    void setStatusPanel(StatusType status, uint64_t count = 0, const QString& details = QString(),
                        const QString& path = QString());

    StatusType getCurrentStatus() const { return currentStatus; }
    bool isBackupsBoxExpanded() const { return backupsExpanded; }
    bool isSpaceBoxExpanded() const { return spaceExpanded; }
    void setBackupsBoxExpanded(bool expanded);
    void setSpaceBoxExpanded(bool expanded);

signals:
    void chooseBackups();
    void addBuddies();
    void increaseBackupSpace();
    void changeBandwidthThrottle();
    void resumeBackups();
    // Part of the panel's set of events; nothing raises it.
    void browseBackups();

private:
    void statusLinkClicked();
    void refreshFileList();
    void showSpace(QProgressBar* bar, QLabel* label, QLabel* icon, uint64_t used, uint64_t allowed,
                   bool offerStatus);

    HomeStatusSource* source;
    StatusType currentStatus = NO_STATUS;
    bool backupsExpanded = true;
    bool spaceExpanded = true;
    bool spinnerShown = false;
    HomeFacts lastFacts;

    QGroupBox* statusPanel;
    QLabel* statusPicture;
    QLabel* statusLabel;
    QLabel* backupStatusLink;
    QLabel* label3;
    QLabel* backedUpIcon;
    QProgressBar* backupProgress;
    QLabel* backupsProgressLabel;
    QLabel* label12;
    QLabel* fullBackupIcon;
    QProgressBar* fullProgress;
    QLabel* fullLabel;
    QLabel* backupsExpandLinkLabel;
    QLabel* label4;
    QTreeWidget* listView1;
    QWidget* backupsSecondRow;
    QGroupBox* spaceGroupBox;
    QLabel* backupSpaceIcon;
    QProgressBar* mySpaceProgress;
    QLabel* mySpaceLabel;
    QWidget* spaceSecondRow;
    QLabel* buddiesSpaceIcon;
    QProgressBar* buddiesSpaceProgress;
    QLabel* buddiesSpaceLabel;
    QLabel* backupSpaceMore;
    QLabel* increaseBackupSpaceLink;
};

} // namespace Velmora::Frontend
