// The options dialog's Advanced pages: the local backup copies and the advanced settings, with
// what OK applies of them.

#include "frontend/dialogs/AccountServices.h"
#include "frontend/dialogs/OptionsDialog.h"
#include "frontend/dialogs/OptionsDialogControls.h"
#include "frontend/dialogs/ShellSwitches.h"
#include "platform/Drives.h"
#include "platform/MountTable.h"
#include "platform/Exceptions.h"
#include "platform/Logging.h"
#include "supernode/User.h"
#include "watch/FileWatcher.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSpinBox>
#include <set>

namespace Velmora::Frontend {

using OptionsDialogControls::numberBox;

namespace {

// Builds two settings pages as Qt widgets whose controls are kept in dialog members, and carries
// the chosen values to the user object, the file watcher and the file manager's switches. The
// build methods only create and wire controls, so they must run before the apply methods read the
// same members. Moving the backup location goes through confirmations and drive checks first, and
// declining one ends it with nothing changed. Changes to the location text also pass through
// restartSettingChanged, which records that a restart warning is due. The slash helper keeps a
// joined path from getting two separators.
QString withTrailing(const QString& folder) {
    return folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/');
}

} // namespace

// Wires the enabled states so that the exclusion list and Add follow the checkbox, while Remove
// follows the list's selection. The rows added here are plain folder paths, which
// applyLocalBackups later reads back from the item texts.
QWidget* OptionsDialog::buildLocalBackupsPage() {
    auto* page = new QWidget(this);
    auto* layout = new QGridLayout(page);
    keepLocalBackupCopy = new QCheckBox(QStringLiteral("Keep local backup copies"), page);
    keepLocalBackupCopy->setObjectName(QStringLiteral("keepLocalBackupCopy"));
    layout->addWidget(keepLocalBackupCopy, 0, 0);
    auto* help = new QPushButton(QIcon::fromTheme(QStringLiteral("help-browser")), QString(), page);
    help->setFlat(true);
    layout->addWidget(help, 0, 1);
    layout->addWidget(new QLabel(QStringLiteral("Don't keep local backups for the following folders:"), page),
                      1, 0, 1, 2);
    keepNotLocalBackupsList = new QListWidget(page);
    keepNotLocalBackupsList->setObjectName(QStringLiteral("keepNotLocalBackupsList"));
    keepNotLocalBackupsList->setSelectionMode(QAbstractItemView::ExtendedSelection);
    layout->addWidget(keepNotLocalBackupsList, 2, 0, 1, 2);
    keepNotLocalAdd = new QPushButton(QStringLiteral("Add"), page);
    keepNotLocalAdd->setObjectName(QStringLiteral("keepNotLocalAdd"));
    keepNotLocalRemove = new QPushButton(QStringLiteral("Remove"), page);
    keepNotLocalRemove->setObjectName(QStringLiteral("keepNotLocalRemove"));
    // Nothing is selected in a new list, so Remove starts disabled; the selection handler below
    // turns it on.
    keepNotLocalRemove->setEnabled(false);
    layout->addWidget(keepNotLocalAdd, 3, 0);
    layout->addWidget(keepNotLocalRemove, 3, 1);
    connect(help, &QPushButton::clicked, this, [this] { services.openHelpPage(HelpPage::LocalCopy); });
    // Qt emits toggled for a change made by setChecked as well as by a click, so these controls
    // also follow the box when code sets it to a different state.
    connect(keepLocalBackupCopy, &QCheckBox::toggled, this, [this](bool checked) {
        keepNotLocalBackupsList->setEnabled(checked);
        keepNotLocalAdd->setEnabled(checked);
    });
    connect(keepNotLocalBackupsList, &QListWidget::itemSelectionChanged, this,
            [this] { keepNotLocalRemove->setEnabled(!keepNotLocalBackupsList->selectedItems().isEmpty()); });
    connect(keepNotLocalAdd, &QPushButton::clicked, this, [this] {
        // Without a chosen folder nothing is added. The list takes the same folder twice without
        // complaint; applyLocalBackups merges such repeats.
        if (const auto folder = services.chooseFolder(this, QStringLiteral("Choose folder"), true))
            keepNotLocalBackupsList->addItem(*folder);
    });
    // Deleting a QListWidgetItem also takes it out of its list. selectedItems returns a separate
    // list of pointers, so the loop in qDeleteAll is not disturbed while the rows disappear.
    connect(keepNotLocalRemove, &QPushButton::clicked, this,
            [this] { qDeleteAll(keepNotLocalBackupsList->selectedItems()); });
    return page;
}

// Lays the controls out through one running row counter. The first five checkboxes take rows 0 to
// 4, the two number settings rows 5 and 6, the USB checkbox row 7 and the location group row 8,
// which leaves row 9 for the stretch. A setting inserted in between moves the later ones down by
// itself.
QWidget* OptionsDialog::buildAdvancedPage() {
    auto* page = new QWidget(this);
    auto* layout = new QGridLayout(page);
    int row = 0;
    // Takes the dialog's member pointer by reference, so the new checkbox is stored in the member
    // itself and not in a copy. Each call uses up one row and spans the three columns that the
    // number settings need for box, value and unit.
    const auto check = [&](QCheckBox*& box, const char* text, const char* name) {
        box = new QCheckBox(QLatin1String(text), page);
        box->setObjectName(QLatin1String(name));
        layout->addWidget(box, row++, 0, 1, 3);
    };
    check(backOffLargeFiles, "Pause backing up large regularly changing files", "backOffLargeFiles");
    check(useExplorerPlugin, "Show icon overlays in the file manager", "useExplorerPlugin");
    check(useSpecialPorts, "Use ports 80 and 443 for incoming connections", "useSpecialPorts");
    check(useSpecialPortsUPnP, "Create UPnP mappings for ports 80 and 443", "useSpecialPortsUPnP");
    check(hiddenFilesCheck, "Backup hidden files", "hiddenFilesCheck");
    warnCheckBox = new QCheckBox(QStringLiteral("Always ask about files larger than"), page);
    warnCheckBox->setObjectName(QStringLiteral("warnCheckBox"));
    warnSize = numberBox(page, "warnSize", 1, 100000000, 50);
    layout->addWidget(warnCheckBox, row, 0);
    layout->addWidget(warnSize, row, 1);
    // Only the last widget of the line advances the row, which keeps the checkbox, the number and
    // its unit side by side.
    layout->addWidget(new QLabel(QStringLiteral("MB"), page), row++, 2);
    autoCleanHistory = new QCheckBox(QStringLiteral("Automatically remove backups older than"), page);
    autoCleanHistory->setObjectName(QStringLiteral("autoCleanHistory"));
    cleanBackupsLen = numberBox(page, "cleanBackupsLen", 1, 100000);
    layout->addWidget(autoCleanHistory, row, 0);
    layout->addWidget(cleanBackupsLen, row, 1);
    layout->addWidget(new QLabel(QStringLiteral("days"), page), row++, 2);
    check(usbDriveBackup, "Report when backing up to USB drives", "usbDriveBackup");
    auto* location = new QGroupBox(QStringLiteral("Backup Location"), page);
    auto* locationLayout = new QGridLayout(location);
    backupLocationTextBox = new QLineEdit(location);
    backupLocationTextBox->setObjectName(QStringLiteral("backupLocationTextBox"));
    auto* browse = new QPushButton(QStringLiteral("Browse"), location);
    locationLayout->addWidget(backupLocationTextBox, 0, 0);
    locationLayout->addWidget(browse, 0, 1);
    locationLayout->addWidget(new QLabel(QStringLiteral("(leave empty to use default location)"), location),
                              1, 0, 1, 2);
    layout->addWidget(location, row++, 0, 1, 3);
    // The counter now points past the last used row; giving that empty row the stretch pushes the
    // settings to the top of the page.
    layout->setRowStretch(row, 1);
    // The bool carried by toggled goes straight into setEnabled, so a dependent control is usable
    // just while its checkbox is ticked.
    connect(useSpecialPorts, &QCheckBox::toggled, useSpecialPortsUPnP, &QWidget::setEnabled);
    connect(warnCheckBox, &QCheckBox::toggled, warnSize, &QWidget::setEnabled);
    connect(autoCleanHistory, &QCheckBox::toggled, cleanBackupsLen, &QWidget::setEnabled);
    // textChanged fires for setText as well as for typing, so a folder taken from Browse is noted
    // too. Code that fills the box without meaning a change by the user has to set
    // ignoreRestartWarning first.
    connect(backupLocationTextBox, &QLineEdit::textChanged, this, &OptionsDialog::restartSettingChanged);
    connect(browse, &QPushButton::clicked, this, [this] {
        if (const auto folder =
                services.chooseFolder(this,
                                      QStringLiteral("Please choose a new location for backup "
                                                     "files"),
                                      true))
            backupLocationTextBox->setText(*folder);
    });
    return page;
}

// The flag is only ever raised here: typing the old text back in does not lower it again.
void OptionsDialog::restartSettingChanged() {
    if (!ignoreRestartWarning)
        needsRestartWarning = true;
}

// ---- OK ---------------------------------------------------------------------------------------------

void OptionsDialog::changeBackupLocation(const QString& typed) {
    // Works on a copy because the path may gain a subfolder below. Empty text is a valid choice
    // and stands for the default location, as the page's hint says.
    QString folder = typed;
    // The root of a drive is not used directly but gets a folder of its own: a root of
    // "/media/disk" becomes "/media/disk/Corvane", and "/" becomes "/Corvane" since withTrailing
    // adds no second slash. Empty text must skip this, or it would stop meaning the default.
    if (!folder.isEmpty() && Platform::isDriveRoot(FilePath(folder.toStdString())))
        folder = withTrailing(folder) + QStringLiteral("Corvane");
    // Asked for every change, including a return to the default. Declining leaves before anything
    // has been stored.
    if (!services.genericMessageBoxBinary(
            this,
            QStringLiteral("You have attempted to change the backup location for "
                           "Corvane.\n\nThis will specify where all new backups are "
                           "stored.\n\nNote that all your existing backups will still be "
                           "stored at the previous location.\n\nAre you sure you want to "
                           "change the backup location?"),
            QStringLiteral("Change"), QStringLiteral("Cancel")))
        return;
    // The default location has no path to examine, so the drive questions are passed over for it.
    if (!folder.isEmpty()) {
        try {
            const FilePath path(folder.toStdString());
            bool removable = false;
            const auto table = Platform::getMountTable();
            // A null result means no volume was found for the path; removable then stays false and
            // the network check still gets its turn.
            if (const Platform::MountEntry* volume = table->findVolumeOf(path)) {
                // The path itself can lie deep inside a drive, so it is the mount point of its
                // volume that is compared. For "/media/stick/a/b" on a volume mounted at
                // "/media/stick", a removable drive "/media/stick" matches.
                for (const FilePath& drive : Platform::getRemovableDrives())
                    removable = removable || drive == volume->mountPoint;
            }
            // Shared ending of both questions below. Their texts stop just before it, so a change
            // of wording has to read well after either one.
            const QString advice =
                QStringLiteral("you should instead add a new buddy and choose \"USB Drive\"");
            // Removable is tested first and the network test is its else branch, so the user
            // answers at most one drive question. Cancel in either returns before the new location
            // is set.
            if (removable) {
                if (!services.genericMessageBoxBinary(
                        this,
                        QStringLiteral(
                            "The drive you have chosen appears to be a removable drive.\n\nIt is not "
                            "recommended that you use a removable drive for internal backups as Corvane "
                            "must have access to this drive whenever it is running.\n\nIf you want to "
                            "backup to a removable drive, ") +
                            advice,
                        QStringLiteral("Use drive"), QStringLiteral("Cancel")))
                    return;
            } else if (Platform::isNetworkDrive(path)) {
                if (!services.genericMessageBoxBinary(
                        this,
                        QStringLiteral(
                            "The drive you have chosen to save to appears to be a remote or network "
                            "drive.\n\nIt is not recommended that you use a remote drive as Corvane must "
                            "have access to this drive whenever it is running.\n\nIf the network "
                            "connection is dropped while Corvane is running, it is likely to cause "
                            "problems.If you want to backup to a network drive, ") +
                            advice,
                        QStringLiteral("Use drive"), QStringLiteral("Cancel")))
                    return;
            }
        } catch (ExceptionWithLine& error) {
            // Examining the drive only serves the advice above. When it fails, the change goes on
            // without a question and the log keeps the reason.
            LOG_WARNING_EX("Couldn't examine the drive of the new backup location", error);
        }
    }
    try {
        // Reached only after every question asked was accepted. An empty path is passed on as it
        // is for the default location.
        core.user.setBackupFileOverrideLoc(FilePath(folder.toStdString()));
    } catch (ExceptionWithLine& error) {
        LOG_WARNING_EX("Couldn't use the new backup location", error);
        // The failure ends here with a message; the method returns nothing, so its caller cannot
        // tell this case from success.
        services.genericMessageBox(this,
                                   QStringLiteral("Couldn't create the requested backup location folder.\n\n"
                                                  "Please ensure it is available and can be written to."));
    }
}

// Reads the widgets into local values first, so that the work handed to runBusy touches no
// controls.
void OptionsDialog::applyLocalBackups() {
    const bool keep = keepLocalBackupCopy->isChecked();
    // The set merges repeated rows: "/a", "/b", "/a" gives two exclusions. They are collected even
    // when the checkbox is off and go along with keep.
    std::set<FilePath> exclusions;
    for (int row = 0; row < keepNotLocalBackupsList->count(); ++row)
        exclusions.insert(FilePath(keepNotLocalBackupsList->item(row)->text().toStdString()));
    // The work captures locals by reference, so it depends on runBusy not returning until the work
    // is done.
    services.runBusy(this, QStringLiteral("Applying settings"), [&](ActivityAndProgressCallback* progress) {
        // Errors are caught inside the work and reported through fatalError, so a standard
        // exception does not travel out through runBusy.
        try {
            core.watcher.setKeepLocalBackups(keep, exclusions, progress);
        } catch (const std::exception& error) {
            services.fatalError(QStringLiteral("Caught error in OptionsDialog::asyncSetKeepLocalBackups"),
                                error);
        }
    });
}

// The stored switch is negative and the checkbox positive: the switch being present means no
// overlays. Each step has to invert one of them.
void OptionsDialog::applyIconOverlays() {
    const QString key = QLatin1String(ShellSwitches::DISABLE_ICON_OVERLAYS);
    const bool disabled = ShellSwitches::isPresent(key);
    // Leaves early when nothing changes, which saves a write and a shell refresh. With the box
    // ticked and the switch absent, both sides are true and it returns; with the box unticked,
    // false meets true and the switch gets written.
    if (useExplorerPlugin->isChecked() == !disabled)
        return;
    if (!ShellSwitches::setPresent(key, !useExplorerPlugin->isChecked())) {
        LOG_WARNING("Couldn't write the file manager's switches to " +
                    ShellSwitches::switchFilePath().toStdString());
        return;
    }
    // Refreshing makes sense only after a successful write, which is why the failure branch
    // returns before it.
    services.refreshAllShellItems();
}

} // namespace Velmora::Frontend
