/*
 * Builds the home panel and fills it from one reading of the status source at a time. refreshData
 * reads the facts, offers every status that applies to setStatusPanel, which keeps the one with
 * the lowest enum value, and then sets the bars, icons and space labels. The kept status also
 * decides what a click on the status link emits. Two boxes can be opened for more detail, and the
 * list of files still to be backed up is read only while its box is open and on screen.
 */
#include "frontend/views/HomePanel.h"

#include "frontend/views/CVIcons.h"
#include "frontend/views/SystemIconList.h"
#include "frontend/views/ViewServices.h"
#include "frontend/widgets/DotNetUtils.h"
#include "frontend/window/Updater.h"

#include <QFileInfo>
#include <QFont>
#include <QFontMetrics>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QProgressBar>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <map>

namespace Velmora::Frontend {

namespace {

// Minimum height, in pixels, of the space box while its second row is hidden.
constexpr int COLLAPSED_HEIGHT = 53;

QLabel* makeLink(const QString& objectName, QWidget* parent) {
    auto* link = new QLabel(parent);
    link->setObjectName(objectName);
    link->setTextFormat(Qt::RichText);
    link->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
    return link;
}

void setLinkText(QLabel* link, const QString& text) {
    // The target "act" is a dummy: the handlers in this panel ignore it and each link has its own
    // connection. The text is escaped because the label reads it as rich text, and the accessible
    // name gets it without the markup.
    link->setText("<a href=\"act\">" + text.toHtmlEscaped() + "</a>");
    link->setAccessibleName(text);
}

QLabel* makePicture(const QString& objectName, QWidget* parent) {
    auto* picture = new QLabel(parent);
    picture->setObjectName(objectName);
    // The fixed size keeps the rows from shifting when a picture is changed or cleared.
    picture->setFixedSize(24, 24);
    picture->setAlignment(Qt::AlignCenter);
    return picture;
}

QProgressBar* makeBar(const QString& objectName, QWidget* parent) {
    auto* bar = new QProgressBar(parent);
    bar->setObjectName(objectName);
    bar->setRange(0, 100);
    // The bar's own text is off because a label beside each bar carries the figure, a percentage
    // for files and an amount of space for the space box.
    bar->setTextVisible(false);
    return bar;
}

QLabel* makeLabel(const QString& objectName, const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setObjectName(objectName);
    // Plain text matters for the status line, which shows file names: a name such as <b>x</b> has
    // to appear as it is written.
    label->setTextFormat(Qt::PlainText);
    return label;
}

} // namespace

// Lays out both boxes in full. The source is kept as a pointer and is not read here, so the bars
// and the status line hold no real figures until refreshData is first called.
HomePanel::HomePanel(HomeStatusSource* source, QWidget* parent) : QWidget(parent), source(source) {
    setObjectName("HomePanel");
    auto* outer = new QVBoxLayout(this);

    // The backups box.
    statusPanel = new QGroupBox(this);
    statusPanel->setObjectName("statusPanel");
    auto* backupsLayout = new QVBoxLayout(statusPanel);
    auto* statusRow = new QHBoxLayout();
    statusRow->addWidget(makeLabel("label1", "Backup Status:", statusPanel));
    statusPicture = makePicture("statusPicture", statusPanel);
    statusRow->addWidget(statusPicture);
    statusLabel = makeLabel("statusLabel", QString(), statusPanel);
    // The line takes the row's width and wraps where the panel is narrower than its text.
    statusRow->addWidget(statusLabel, 1);
    backupStatusLink = makeLink("backupStatusLink", statusPanel);
    connect(backupStatusLink, &QLabel::linkActivated, this, [this] { statusLinkClicked(); });
    statusRow->addWidget(backupStatusLink);
    backupsLayout->addLayout(statusRow);

    auto* firstRow = new QHBoxLayout();
    label3 = makeLabel("label3", "Files backed up:", statusPanel);
    firstRow->addWidget(label3);
    backedUpIcon = makePicture("backedUpIcon", statusPanel);
    firstRow->addWidget(backedUpIcon);
    backupProgress = makeBar("backupProgress", statusPanel);
    firstRow->addWidget(backupProgress, 1);
    backupsProgressLabel = makeLabel("backupsProgressLabel", "0%", statusPanel);
    firstRow->addWidget(backupsProgressLabel);
    auto* minBackupHelp = makeLink("minBackupHelp", statusPanel);
    setLinkText(minBackupHelp, "?");
    // The help service is looked up at the moment of the click and not when the panel is built.
    connect(minBackupHelp, &QLabel::linkActivated, this,
            [] { ViewQuestions::current().openHelpPage(HelpURLs::BackupLevels()); });
    firstRow->addWidget(minBackupHelp);
    backupsExpandLinkLabel = makeLink("backupsExpandLinkLabel", statusPanel);
    // The flag is read at the click, so one link both opens and closes the box.
    connect(backupsExpandLinkLabel, &QLabel::linkActivated, this,
            [this] { setBackupsBoxExpanded(!backupsExpanded); });
    firstRow->addWidget(backupsExpandLinkLabel);
    backupsLayout->addLayout(firstRow);

    backupsSecondRow = new QWidget(statusPanel);
    auto* secondLayout = new QVBoxLayout(backupsSecondRow);
    secondLayout->setContentsMargins(0, 0, 0, 0);
    auto* fullRow = new QHBoxLayout();
    label12 = makeLabel("label12", QString(), backupsSecondRow);
    fullRow->addWidget(label12);
    fullBackupIcon = makePicture("fullBackupIcon", backupsSecondRow);
    fullRow->addWidget(fullBackupIcon);
    fullProgress = makeBar("fullProgress", backupsSecondRow);
    fullRow->addWidget(fullProgress, 1);
    fullLabel = makeLabel("fullLabel", "0%", backupsSecondRow);
    fullRow->addWidget(fullLabel);
    auto* maxBackupHelp = makeLink("maxBackupHelp", backupsSecondRow);
    setLinkText(maxBackupHelp, "?");
    connect(maxBackupHelp, &QLabel::linkActivated, this,
            [] { ViewQuestions::current().openHelpPage(HelpURLs::BackupLevels()); });
    fullRow->addWidget(maxBackupHelp);
    secondLayout->addLayout(fullRow);
    auto* listHeading = new QHBoxLayout();
    auto* pictureBox1 = makePicture("pictureBox1", backupsSecondRow);
    pictureBox1->setPixmap(CVIcons::GetNamedImage("information.Image"));
    listHeading->addWidget(pictureBox1);
    // The number in this text is written by hand and has to be kept in step with MAX_LISTED_FILES,
    // which bounds the list in refreshFileList.
    label4 = makeLabel("label4", "Files in need of backup (only first 100 shown):", backupsSecondRow);
    listHeading->addWidget(label4);
    listHeading->addStretch();
    secondLayout->addLayout(listHeading);
    listView1 = new QTreeWidget(backupsSecondRow);
    listView1->setObjectName("listView1");
    listView1->setColumnCount(2);
    listView1->setHeaderLabels({"File", "Path"});
    // The list is flat, so the space for expanders is not needed.
    listView1->setRootIsDecorated(false);
    listView1->header()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    secondLayout->addWidget(listView1);
    backupsLayout->addWidget(backupsSecondRow, 1);
    outer->addWidget(statusPanel, 1);

    // The space box.
    spaceGroupBox = new QGroupBox(this);
    spaceGroupBox->setObjectName("spaceGroupBox");
    auto* spaceLayout = new QVBoxLayout(spaceGroupBox);
    auto* mySpaceRow = new QHBoxLayout();
    mySpaceRow->addWidget(makeLabel("label5", "Backup space used:", spaceGroupBox));
    backupSpaceIcon = makePicture("backupSpaceIcon", spaceGroupBox);
    mySpaceRow->addWidget(backupSpaceIcon);
    mySpaceProgress = makeBar("mySpaceProgress", spaceGroupBox);
    mySpaceRow->addWidget(mySpaceProgress, 1);
    mySpaceLabel = makeLabel("mySpaceLabel", QString(), spaceGroupBox);
    mySpaceRow->addWidget(mySpaceLabel);
    auto* spaceUsedHelp = makeLink("spaceUsedHelp", spaceGroupBox);
    setLinkText(spaceUsedHelp, "?");
    connect(spaceUsedHelp, &QLabel::linkActivated, this,
            [] { ViewQuestions::current().openHelpPage(HelpURLs::BackupSpace()); });
    mySpaceRow->addWidget(spaceUsedHelp);
    backupSpaceMore = makeLink("backupSpaceMore", spaceGroupBox);
    connect(backupSpaceMore, &QLabel::linkActivated, this, [this] { setSpaceBoxExpanded(!spaceExpanded); });
    mySpaceRow->addWidget(backupSpaceMore);
    spaceLayout->addLayout(mySpaceRow);

    spaceSecondRow = new QWidget(spaceGroupBox);
    auto* sharedLayout = new QVBoxLayout(spaceSecondRow);
    sharedLayout->setContentsMargins(0, 0, 0, 0);
    auto* sharedRow = new QHBoxLayout();
    sharedRow->addWidget(makeLabel("label8", "Shared space used:", spaceSecondRow));
    buddiesSpaceIcon = makePicture("buddiesSpaceIcon", spaceSecondRow);
    sharedRow->addWidget(buddiesSpaceIcon);
    buddiesSpaceProgress = makeBar("buddiesSpaceProgress", spaceSecondRow);
    sharedRow->addWidget(buddiesSpaceProgress, 1);
    buddiesSpaceLabel = makeLabel("buddiesSpaceLabel", QString(), spaceSecondRow);
    sharedRow->addWidget(buddiesSpaceLabel);
    auto* sharedSpaceHelp = makeLink("sharedSpaceHelp", spaceSecondRow);
    setLinkText(sharedSpaceHelp, "?");
    connect(sharedSpaceHelp, &QLabel::linkActivated, this,
            [] { ViewQuestions::current().openHelpPage(HelpURLs::BackupSpace()); });
    sharedRow->addWidget(sharedSpaceHelp);
    sharedLayout->addLayout(sharedRow);
    auto* increaseRow = new QHBoxLayout();
    auto* pictureBox5 = makePicture("pictureBox5", spaceSecondRow);
    pictureBox5->setPixmap(CVIcons::GetNamedImage("information.Image"));
    increaseRow->addWidget(pictureBox5);
    increaseBackupSpaceLink = makeLink("increaseBackupSpaceLink", spaceSecondRow);
    setLinkText(increaseBackupSpaceLink, "Increase backup/shared space");
    connect(increaseBackupSpaceLink, &QLabel::linkActivated, this, [this] { emit increaseBackupSpace(); });
    increaseRow->addWidget(increaseBackupSpaceLink);
    increaseRow->addStretch();
    sharedLayout->addLayout(increaseRow);
    spaceLayout->addWidget(spaceSecondRow);
    // With the Maximum policy the box does not grow beyond its size hint, which leaves spare
    // height to the backups box when that one is open.
    spaceGroupBox->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
    outer->addWidget(spaceGroupBox);
    // Collapsed boxes leave the rest of the panel empty below them.
    outer->addStretch(0);

    // Both boxes are built expanded and toggled once.
    setBackupsBoxExpanded(false);
    // These calls come last because they set the texts of labels and links created above.
    // Collapsing does not call refreshData, so the constructor does not touch the source.
    setSpaceBoxExpanded(false);
}

// The flag is set before refreshData runs, since refreshData checks it before it reads the file
// list. Opening the box therefore has to refresh: the list was not kept up to date while the box
// was closed. The longer caption tells the first bar from the second one, which appears with it.
void HomePanel::setBackupsBoxExpanded(bool expanded) {
    backupsExpanded = expanded;
    backupsSecondRow->setVisible(expanded);
    // Collapsed, the box keeps to what its rows need (a wrapped status line too).
    label3->setText(expanded ? "Files backed up to\nat least 1 buddy:" : "Files backed up:");
    setLinkText(backupsExpandLinkLabel, expanded ? "Hide" : "More...");
    statusPanel->setSizePolicy(QSizePolicy::Preferred,
                               expanded ? QSizePolicy::Expanding : QSizePolicy::Maximum);
    if (expanded)
        refreshData(true);
}

// No refresh is needed here, because refreshData sets both space bars whether or not the second
// row is visible.
void HomePanel::setSpaceBoxExpanded(bool expanded) {
    spaceExpanded = expanded;
    spaceSecondRow->setVisible(expanded);
    spaceGroupBox->setMinimumHeight(expanded ? 0 : COLLAPSED_HEIGHT);
    setLinkText(backupSpaceMore, expanded ? "Hide" : "More...");
}

void HomePanel::setStatusPanel(StatusType status, uint64_t count, const QString& details,
                               const QString& path) {
    // The lower enum value wins and an equal one changes nothing, so within one refresh the order
    // of the offers does not affect which status is left standing. refreshData has to set
    // currentStatus back to NO_STATUS first; otherwise an old, stronger status would block the new
    // ones.
    if (status >= currentStatus)
        return;
    currentStatus = status;
    QString text;
    QString picture;
    QString link;
    bool smallLink = false;
    switch (status) {
    case PAUSED:
        text = "Backups paused. ";
        picture = "pause32.Image";
        link = "Resume";
        break;
    case NO_BACKUPS_CHOSEN:
        text = "You haven't chosen any backups yet. ";
        picture = "information24.Image";
        link = "Choose backups";
        break;
    case NO_BUDDIES_CHOSEN:
        text = "You haven't added any buddies yet. ";
        picture = "information24.Image";
        link = "Add buddy";
        break;
    case NO_BACKUP_SPACE:
        text = "You are running out of backup space. ";
        picture = "warning24.Image";
        link = "Increase backup space";
        break;
    case WAITING_BUDDIES:
        text = "Waiting for a buddy to come online. " + fileCount(count) + (count == 1 ? " needs" : " need") +
               " backup.";
        picture = "clock24.Image";
        break;
    case WAITING_OTHER:
        text = "Waiting for " + fileCount(count) + " to be ready before backing up";
        picture = "clock24.Image";
        break;
    case CHECKING:
        text = details;
        picture = "clock24.Image";
        break;
    case WAITING_FILES_LOCKED:
        text = "Can't backup locked file: " + details;
        picture = "clock24.Image";
        break;
    case WAITING_FILE_UNREADABLE:
        text = "Can't back up file that can't be read: " + details;
        picture = "clock24.Image";
        break;
    case BACKING_UP:
        text = "Backing up " + fileCount(count);
        picture = "spinner.Image";
        // Reads lastFacts, which refreshData stores before it offers any status. The link is
        // present just while backups are throttled, and it is set in a smaller font as a remark on
        // the main text.
        if (lastFacts.throttledNow) {
            link = lastFacts.throttledBecauseOfUserActivity ? "(throttled while computer in use)"
                                                            : "(throttled)";
            smallLink = true;
        }
        break;
    case ALL_BACKED_UP:
        text = "All files backed up";
        picture = "tick24.Image";
        break;
    case NO_STATUS:
        break;
    }
    // A locked or unreadable file's path can be long: the line wraps within the box at the width
    // it has, and the path, which has no place to wrap, is cut in its middle to fit on a line of its
    // own, so that the file's name, the end of its path and, for a file that can't be read, the
    // system's reason all stay in sight. The tool tip holds the whole line.
    if (status == WAITING_FILES_LOCKED || status == WAITING_FILE_UNREADABLE) {
        statusLabel->setWordWrap(true);
        statusLabel->setFixedWidth(qMax(200, statusPanel->width() - 200));
        QString shown = text;
        // The path is searched for from the end because the file's name stands before it in the
        // text. An empty path gives -1, and the text is then shown uncut.
        const int at = path.isEmpty() ? -1 : shown.lastIndexOf(path);
        if (at >= 0) {
            const QFontMetrics metrics = statusLabel->fontMetrics();
            // With the bracket before it and the bracket and colon after it on the same line.
            const int room = statusLabel->width() - metrics.horizontalAdvance(QStringLiteral("():")) - 4;
            // The path gets at least 40 pixels, however wide the brackets and colon are. If these
            // take 12 pixels in a line of 400, the room is 400 - 12 - 4 = 384.
            shown.replace(at, path.size(), metrics.elidedText(path, Qt::ElideMiddle, qMax(room, 40)));
        }
        statusLabel->setText(shown);
    } else {
        // Undoes the fixed width that a locked or unreadable file may have left behind; without
        // this the line would stay at that width when the panel is resized.
        statusLabel->setMinimumWidth(0);
        statusLabel->setMaximumWidth(QWIDGETSIZE_MAX);
        statusLabel->setWordWrap(true);
        statusLabel->setText(text);
    }
    statusLabel->setToolTip(text);
    // The spinner is set only when not shown already, so that its animation runs on.
    const bool spinner = picture == "spinner.Image";
    if (!spinner || !spinnerShown)
        statusPicture->setPixmap(picture.isEmpty() ? QPixmap() : CVIcons::GetNamedImage(picture));
    spinnerShown = spinner;
    // The image's name, for whoever reads the line without looking at its pixels.
    statusPicture->setProperty("image", picture);
    backupStatusLink->setVisible(!link.isEmpty());
    if (!link.isEmpty())
        setLinkText(backupStatusLink, link);
    QFont font = backupStatusLink->font();
    // The normal size is taken from the panel's font and not from the link's, which may still be
    // at 10 from an earlier throttled status.
    font.setPointSize(smallLink ? 10 : QWidget::font().pointSize());
    backupStatusLink->setFont(font);
}

// The signal follows from the status on show and not from the link's text. A status that is given
// a link in setStatusPanel needs a case here too, or the click does nothing.
void HomePanel::statusLinkClicked() {
    switch (currentStatus) {
    case PAUSED:
        emit resumeBackups();
        break;
    case NO_BACKUPS_CHOSEN:
        emit chooseBackups();
        break;
    case NO_BUDDIES_CHOSEN:
        emit addBuddies();
        break;
    case NO_BACKUP_SPACE:
        emit increaseBackupSpace();
        break;
    case BACKING_UP:
        emit changeBandwidthThrottle();
        break;
    default:
        break;
    }
}

void HomePanel::refreshData(bool refreshFileListToo) {
    currentStatus = NO_STATUS;
    // The source is read once, so the status line, the bars and the tool tips all describe the
    // same moment.
    const HomeFacts facts = source->read();
    lastFacts = facts;
    // This and the next test are independent. If both hold, both statuses are offered and the
    // lower enum value stays.
    if (!facts.anythingChosen)
        setStatusPanel(NO_BACKUPS_CHOSEN);
    if (!facts.anyBackupableLocation)
        setStatusPanel(NO_BUDDIES_CHOSEN);

    const uint32_t total = facts.filesWatched;
    // The first bar and its icon: files at one location at least.
    const uint64_t belowMinimal =
        facts.filesMinimallyBackedUp < total ? total - facts.filesMinimallyBackedUp : 0;
    // The subtraction above is guarded because the counts are unsigned: with 10 files watched and
    // 7 backed up, 3 are left, but with 12 backed up the result is 0 instead of a wrapped, huge
    // number.
    if (belowMinimal > 0) {
        backedUpIcon->setPixmap(CVIcons::GetNamedImage("clock16.Image"));
        backedUpIcon->setProperty("image", QStringLiteral("clock16.Image"));
        backedUpIcon->setToolTip(fileCount(belowMinimal) +
                                 (belowMinimal == 1 ? " needs backup" : " need backup"));
    } else {
        backedUpIcon->setPixmap(CVIcons::GetNamedImage("tick16.Image"));
        backedUpIcon->setProperty("image", QStringLiteral("tick16.Image"));
        backedUpIcon->setToolTip("All files backed up");
    }
    // The status line counts the files at no location yet, as the first bar does: a file at one
    // location while more copies are asked is backed up, and the second bar shows the copies
    // still to come. Counting it here would have the line wait for ever with fewer locations
    // than the copies asked for.
    const uint64_t needBackup = belowMinimal;
    if (needBackup > 0) {
        // One reason is offered, the first that holds. With 3 files waiting, no backup running and
        // no location available, the line says that it waits for a buddy, even if one of the files
        // is locked as well.
        if (facts.backingUp)
            setStatusPanel(BACKING_UP, needBackup);
        else if (facts.availableLocations == 0)
            setStatusPanel(WAITING_BUDDIES, needBackup);
        else if (!facts.checking.isEmpty())
            setStatusPanel(CHECKING, needBackup, facts.checking);
        else if (facts.unreadableFile) {
            // What keeps it out, as the system says it: not a lock.
            const FilePath& unreadable = facts.unreadableFile->first;
            // The details read as name, path in brackets, then the reason, as in "a.txt
            // (/home/u/a.txt): Permission denied". The path is passed a second time by itself so
            // that setStatusPanel can find it in the text and shorten just that part.
            setStatusPanel(WAITING_FILE_UNREADABLE, needBackup,
                           QString::fromStdWString(unreadable.getNamePart()) + " (" +
                               QString::fromStdWString(unreadable) +
                               "): " + QString::fromStdString(facts.unreadableFile->second),
                           QString::fromStdWString(unreadable));
        } else if (!facts.lockedFile)
            setStatusPanel(WAITING_OTHER, needBackup);
        else {
            const FilePath& locked = *facts.lockedFile;
            setStatusPanel(WAITING_FILES_LOCKED, needBackup,
                           QString::fromStdWString(locked.getNamePart()) + " (" +
                               QString::fromStdWString(locked) + ")",
                           QString::fromStdWString(locked));
        }
    } else {
        // This is reached with no files watched as well, since nothing is then left to back up. A
        // status offered above with a lower value, such as that no backups are chosen, stays in
        // place.
        setStatusPanel(ALL_BACKED_UP);
    }
    // Offered whatever the file counts are. Its rank, and not its place at the end, decides
    // whether it is shown.
    if (facts.paused)
        setStatusPanel(PAUSED);

    const int minimal = DotNetUtils::setProgressPercent(static_cast<int64_t>(facts.filesMinimallyBackedUp),
                                                        static_cast<int64_t>(total), backupProgress, true);
    // The label shows the number that setProgressPercent returned for the bar, so the two agree.
    backupsProgressLabel->setText(QString::number(minimal) + "%");
    const int full = DotNetUtils::setProgressPercent(static_cast<int64_t>(facts.filesFullyBackedUp),
                                                     static_cast<int64_t>(total), fullProgress, true);
    fullLabel->setText(QString::number(full) + "%");
    label12->setText("Files backed up\nto " + groupedNumber(facts.idealBuddies) + " buddies:");
    if (facts.filesFullyBackedUp < total) {
        fullBackupIcon->setPixmap(CVIcons::GetNamedImage("clock16.Image"));
        fullBackupIcon->setProperty("image", QStringLiteral("clock16.Image"));
        // The subtraction stands inside the test and so cannot wrap. A file with one copy out of
        // three counts here but not in the first bar.
        const uint64_t shortOfCopies = total - facts.filesFullyBackedUp;
        fullBackupIcon->setToolTip(fileCount(shortOfCopies) +
                                   (shortOfCopies == 1 ? " needs backup" : " need backup"));
    } else {
        fullBackupIcon->setPixmap(CVIcons::GetNamedImage("tick16.Image"));
        fullBackupIcon->setProperty("image", QStringLiteral("tick16.Image"));
        fullBackupIcon->setToolTip("All files backed up");
    }

    // Only the user's own backup space may raise the status for low space. The shared space gets
    // the same bar, label and icon but leaves the status line alone.
    showSpace(mySpaceProgress, mySpaceLabel, backupSpaceIcon, facts.dataAtLocations, facts.backupAllowance,
              true);
    showSpace(buddiesSpaceProgress, buddiesSpaceLabel, buddiesSpaceIcon, facts.spaceUsedByBuddies,
              facts.sharedSpace, false);

    // The list costs a separate query to the source, so it is read only when the caller asks for
    // it and the user can see it. A refresh made while the panel is hidden leaves the old rows
    // until a later one.
    if (refreshFileListToo && isVisible() && backupsExpanded)
        refreshFileList();
}

void HomePanel::showSpace(QProgressBar* bar, QLabel* label, QLabel* icon, uint64_t used, uint64_t allowed,
                          bool offerStatus) {
    DotNetUtils::setProgressPercent(static_cast<int64_t>(used), static_cast<int64_t>(allowed), bar, true);
    QPalette palette = label->palette();
    // Each branch subtracts the smaller value from the larger, which keeps the unsigned result
    // from wrapping: 12 GB used of 10 GB is 2 GB over the limit, and 7 GB of 10 GB leaves 3 GB
    // free. Both branches set the colour, so the red goes away once the use falls below the limit
    // again.
    if (used > allowed) {
        label->setText(shortSizeText(used - allowed) + " over limit");
        palette.setColor(QPalette::WindowText, Qt::red);
    } else {
        label->setText(shortSizeText(allowed - used) + " free");
        palette.setColor(QPalette::WindowText, Qt::black);
    }
    label->setPalette(palette);
    // The first test also protects the subtraction in the second. The warning therefore appears
    // before the limit is reached, while the label may still give a free amount in black.
    const bool low = used > allowed || allowed - used < LOW_SPACE_BYTES;
    icon->setPixmap(CVIcons::GetNamedImage(low ? "warning.Image" : "tick16.Image"));
    // Records the choice of icon as a property, so that it can be read without comparing pixels.
    icon->setProperty("warning", low);
    if (low && offerStatus)
        setStatusPanel(NO_BACKUP_SPACE);
}

// Brings the rows in line with the source's paths without rebuilding the list, so rows that remain
// keep their selection. With rows a and b and the paths b and c, row c is added, a is deleted and
// b is not touched. New rows go to the end, so the order on screen can differ from the source's.
void HomePanel::refreshFileList() {
    const std::vector<FilePath> paths = source->filesNotBackedUp(MAX_LISTED_FILES);
    // Painting is held back while rows come and go, and has to be switched on again at the end or
    // the list would stay frozen.
    listView1->setUpdatesEnabled(false);
    std::map<QString, QTreeWidgetItem*> rows;
    for (int i = 0; i < listView1->topLevelItemCount(); ++i) {
        QTreeWidgetItem* row = listView1->topLevelItem(i);
        // Rows are keyed by the full path kept in the first column's user data, since the visible
        // name can be the same in several folders.
        rows[row->data(0, Qt::UserRole).toString()] = row;
    }
    std::map<QString, bool> seen;
    for (const FilePath& path : paths) {
        const QString full = QString::fromStdWString(path);
        seen[full] = true;
        if (rows.count(full))
            continue;
        const QString name = QString::fromStdWString(path.getNamePart());
        auto* row = new QTreeWidgetItem({name, QString::fromStdWString(path.getParentFolder())});
        row->setData(0, Qt::UserRole, full);
        SystemIconList& icons = SystemIconList::get_Instance();
        row->setIcon(0, icons.iconAt(icons.getIconIndex(name)));
        listView1->addTopLevelItem(row);
        // The new row is entered in the map as well, so a path that the source gives twice gets
        // one row.
        rows[full] = row;
    }
    // Deleting an item also takes it out of the tree. The map still holds its pointer, but the map
    // is not used after this loop.
    for (auto& [full, row] : rows)
        if (!seen.count(full))
            delete row;
    listView1->setUpdatesEnabled(true);
}

} // namespace Velmora::Frontend
