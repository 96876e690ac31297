/*
 * Builds and steers a five-page wizard that settles on a folder, a name and a full-sync choice,
 * plus the small dialog that opens either the buddy or the drive wizard. The page wizard proposes
 * a page, beforeSwitch checks the page being left and may redirect or refuse the move, and
 * afterSwitch sets up the buttons for the page reached. The chosen folder must pass the subclass's
 * Prepare before the name or finish page opens, and Finished receives the name when the wizard
 * closes with Accepted. For a newly found drive, setFoundDriveMode must succeed before the dialog
 * is shown, because load relies on its flags.
 */
#include "frontend/dialogs/AddFileBackupLocation.h"

#include "frontend/views/BuddyIconList.h"
#include "frontend/views/SystemIconList.h"
#include "frontend/widgets/DotNetUtils.h"
#include "frontend/widgets/FolderCompleter.h"
#include "platform/Drives.h"
#include "platform/Exceptions.h"
#include "platform/Logging.h"

#include <QFileDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QVBoxLayout>

namespace Velmora::Frontend {
namespace {

QLabel* heading(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    QFont bold = label->font();
    bold.setBold(true);
    label->setFont(bold);
    label->setWordWrap(true);
    return label;
}

QString toText(const FilePath& path) {
    return QString::fromStdWString(path);
}

} // namespace

// Subclasses supply the wording: with the verb "backup" the first heading reads "Choose where you
// want to backup:". Prepare and Finished are pure virtual here, so construction must not call
// them; they are reached later, through the wizard's callbacks or setFoundDriveMode.
AddFileBackupLocation::AddFileBackupLocation(const QString& actionVerb,
                                             const QString& actionVerbCapitalPlural,
                                             const QString& actionDescription, const QString& titleString,
                                             AddLocationServices addServices, QWidget* parent)
    : QDialog(parent), services(std::move(addServices)) {
    DotNetUtils::setupForm(*this);
    // These four functions get a platform default when left empty, so the rest of the class calls
    // them without a test. The prompts, name and help services may stay empty and are tested where
    // they are used.
    if (!services.removableDrives)
        services.removableDrives = [] { return Platform::getRemovableDrives(); };
    if (!services.volumeLabel)
        services.volumeLabel = [](const FilePath& drive) { return Platform::getVolumeLabel(drive); };
    if (!services.freeSpace)
        services.freeSpace = [](const FilePath& drive) { return Platform::getFreeDiskSpace(drive); };
    if (!services.chooseFolder)
        services.chooseFolder = [](QWidget* owner, const QString& title) {
            return QFileDialog::getExistingDirectory(owner, title);
        };
    setWindowTitle(QStringLiteral("Corvane - ") + titleString);
    wizard = new PageWizard(this);

    auto* initial = new QWidget;
    driveRadio = new QRadioButton(QStringLiteral("A removable hard drive, USB drive or key"), initial);
    dirRadio = new QRadioButton(QStringLiteral("Let me choose a location manually"), initial);
    driveRadio->setChecked(true);
    auto* initialLayout = new QVBoxLayout(initial);
    initialLayout->addWidget(
        heading(QStringLiteral("Choose where you want to %1:").arg(actionVerb), initial));
    initialLayout->addWidget(driveRadio);
    initialLayout->addWidget(dirRadio);
    initialLayout->addStretch(1);

    auto* chooseDrive = new QWidget;
    listView1 = new QListWidget(chooseDrive);
    listView1->setViewMode(QListView::IconMode);
    listView1->setIconSize(QSize(48, 48));
    listView1->setGridSize(QSize(220, 90));
    listView1->setSelectionMode(QAbstractItemView::SingleSelection);
    auto* driveLayout = new QVBoxLayout(chooseDrive);
    driveLayout->addWidget(
        heading(QStringLiteral("Choose which drive to %1 to:").arg(actionVerb), chooseDrive));
    driveLayout->addWidget(listView1, 1);

    auto* chooseDir = new QWidget;
    locationDirectory = new QLineEdit(chooseDir);
    locationDirectory->setCompleter(makeFolderCompleter(locationDirectory));
    button1 = new QPushButton(QStringLiteral("Browse..."), chooseDir);
    backupsRealLocLabel =
        new QLabel(QStringLiteral("%1 will be saved at:").arg(actionVerbCapitalPlural), chooseDir);
    backupsRealLoc = new QLabel(chooseDir);
    // Plain text shows a path containing markup characters literally. beforeSwitch reads this
    // label back as the chosen folder, so it must hold the path and nothing else.
    backupsRealLoc->setTextFormat(Qt::PlainText);
    backupsRealLocLabel->hide();
    backupsRealLoc->hide();
    auto* dirLayout = new QGridLayout(chooseDir);
    dirLayout->addWidget(heading(QStringLiteral("Choose a folder to %1 to:").arg(actionVerb), chooseDir), 0,
                         0, 1, 2);
    dirLayout->addWidget(locationDirectory, 1, 0);
    dirLayout->addWidget(button1, 1, 1);
    dirLayout->addWidget(backupsRealLocLabel, 2, 0, 1, 2);
    dirLayout->addWidget(backupsRealLoc, 3, 0, 1, 2);
    dirLayout->setRowStretch(4, 1);

    auto* chooseName = new QWidget;
    locationName =
        new QLineEdit(QString::fromStdString(services.userID) + QStringLiteral("'s backups"), chooseName);
    // QLineEdit applies the limit to text set from code as well, so a longer volume label is cut
    // to 100 characters.
    locationName->setMaxLength(100);
    fullSyncCheckBox = new QCheckBox(
        QStringLiteral("Backup even if files backed up elsewhere\n(Full sync mode)"), chooseName);
    fullSyncCheckBox->setChecked(true);
    linkLabel1 = new QLabel(QStringLiteral("<a href=\"help\">More information...</a>"), chooseName);
    auto* nameLayout = new QVBoxLayout(chooseName);
    nameLayout->addWidget(heading(QStringLiteral("Choose a name for this backup location:"), chooseName));
    nameLayout->addWidget(locationName);
    nameLayout->addWidget(fullSyncCheckBox);
    nameLayout->addWidget(linkLabel1);
    nameLayout->addStretch(1);

    auto* lastPage = new QWidget;
    backupsRealLocLabel2 =
        new QLabel(QStringLiteral("%1 will be saved at:").arg(actionVerbCapitalPlural), lastPage);
    backupsRealLoc2 = new QLabel(lastPage);
    backupsRealLoc2->setTextFormat(Qt::PlainText);
    auto* lastLayout = new QVBoxLayout(lastPage);
    lastLayout->addWidget(heading(QStringLiteral("Press finish to %1.").arg(actionDescription), lastPage));
    lastLayout->addWidget(backupsRealLocLabel2);
    lastLayout->addWidget(backupsRealLoc2);
    lastLayout->addStretch(1);

    // The order must match the page index constants: beforeSwitch and afterSwitch recognise a page
    // by its number alone.
    for (QWidget* page : {initial, chooseDrive, chooseDir, chooseName, lastPage})
        wizard->addPage(page);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(wizard);
    resize(520, 380);

    // The target page is passed by reference so that beforeSwitch can replace it. The callbacks
    // are set before showPage brings up the first page.
    wizard->beforeSwitch = [this](int from, int& to, bool forward) {
        return beforeSwitch(from, to, forward);
    };
    wizard->afterSwitch = [this](int index) { afterSwitch(index); };
    // Finished runs before done, so the dialog has not yet ended while the subclass does its work
    // and shows its messages. Any other result skips Finished and just closes.
    wizard->closed = [this](QDialog::DialogCode result) {
        if (result == QDialog::Accepted)
            Finished(locationName->text().trimmed(), fullSyncCheckBox->isChecked());
        done(result);
    };
    // textChanged also fires for setText, so a folder picked with Browse goes through the same
    // handling as a typed one.
    connect(locationDirectory, &QLineEdit::textChanged, this, &AddFileBackupLocation::folderTextChanged);
    connect(button1, &QPushButton::clicked, this, [this] {
        const QString folder =
            services.chooseFolder(this, QStringLiteral("Please choose where to keep your backups"));
        // An empty answer means the chooser was cancelled; the folder already typed stays.
        if (!folder.isEmpty())
            locationDirectory->setText(folder);
    });
    connect(linkLabel1, &QLabel::linkActivated, this, [this] {
        if (services.openFullSyncHelp)
            services.openFullSyncHelp();
    });
    wizard->showPage(chooseModePageIndex);
}

// Keeps backupsRealLoc equal to the folder that would be used, and empty when there is none. That
// emptiness is what stops the user from leaving the folder page.
void AddFileBackupLocation::folderTextChanged(const QString& typed) {
    QString text = typed;
    // Drops one trailing slash, so "/mnt/usb/" becomes "/mnt/usb". The size test spares "/"
    // itself, which would otherwise turn into an empty path.
    if (text.size() > 1 && text.endsWith(QLatin1Char('/')))
        text.chop(1);
    // A relative folder would follow the program's working folder: it counts as none.
    if (text.isEmpty() || !text.startsWith(QLatin1Char('/'))) {
        backupsRealLocLabel->hide();
        backupsRealLoc->hide();
        backupsRealLoc->clear();
        return;
    }
    backupsRealLocLabel->show();
    backupsRealLoc->show();
    const FilePath path(text.toStdWString());
    // For the root of a drive the path comes from chooseDrivePathRoot and the user's ID, and the
    // label shows that result, so the user sees the real destination before going on.
    if (Platform::isDriveRoot(path))
        backupsRealLoc->setText(
            toText(AddFileSystemLocationBase::chooseDrivePathRoot(path, services.userID)));
    else
        backupsRealLoc->setText(text);
}

// Runs the subclass's Prepare on chosenDir and driveMode, which the caller must have set. On
// success it may move the target on to the finish page; on false the caller has to stay where it
// is.
bool AddFileBackupLocation::preparation(int& to) {
    // An earlier attempt with another folder may have left the flag set, which would wrongly skip
    // the name page this time.
    dontShowNamePage = false;
    if (!Prepare(chosenDir, driveMode, dontShowNamePage))
        return false;
    if (dontShowNamePage)
        to = finishPageIndex;
    return true;
}

// Returning false keeps the wizard on its page. The tests match the page proposed by the wizard,
// the next or previous number, and then correct it: on the folder route, leaving page 0 proposes 1
// and becomes 2, 2 goes on to 3, and 3 to 4.
bool AddFileBackupLocation::beforeSwitch(int from, int& to, bool forward) {
    // While load steps through the pages, nothing may be checked, prepared or redirected: no drive
    // is selected in the list, and the found drive has already been prepared.
    if (ignoreActionsDuringPageChange)
        return true;
    DialogPrompts* prompts = services.prompts;
    if (forward) {
        if (from == chooseModePageIndex && to == chooseDrivePageIndex) {
            // The mode is read again on each move forward from the first page, so going back and
            // picking the other button takes effect.
            driveMode = driveRadio->isChecked();
            if (!driveMode)
                to = chooseDirPageIndex;
        } else if (from == chooseDrivePageIndex && to == chooseDirPageIndex) {
            // The list allows a single selection, so any other count means that no drive is
            // selected.
            const QList<QListWidgetItem*> selected = listView1->selectedItems();
            if (selected.size() != 1) {
                if (prompts)
                    prompts->information(QStringLiteral("Please choose a single drive."));
                return false;
            }
            chosenDir = FilePath(selected.first()->data(DIR_ROLE).toString().toStdWString());
            const QString label = selected.first()->data(LABEL_ROLE).toString();
            // A labelled drive suggests its label as the location's name; without a label the name
            // already in the box stays.
            if (!label.isEmpty())
                locationName->setText(label);
            // The wizard proposed the folder page, which the drive route skips. preparation may
            // then change the name page into the finish page.
            to = chooseNamePageIndex;
            if (!preparation(to))
                return false;
        } else if (from == chooseDirPageIndex && to == chooseNamePageIndex) {
            if (backupsRealLoc->text().trimmed().isEmpty()) {
                if (prompts)
                    prompts->information(QStringLiteral("Please choose a folder."));
                return false;
            }
            // Takes the path from the label, not from the edit box, because the label holds the
            // adjusted path for a drive root.
            chosenDir = FilePath(backupsRealLoc->text().toStdWString());
            if (!preparation(to))
                return false;
        } else if (from == chooseNamePageIndex && to == finishPageIndex) {
            // The name is created trimmed, so it is the trimmed name that must be free.
            const std::string name = locationName->text().trimmed().toStdString();
            // Reloading an existing location goes from the drive or folder page straight to the
            // finish page and so never reaches this check.
            if (services.isUniqueName && !services.isUniqueName(name)) {
                if (prompts)
                    prompts->information(QStringLiteral(
                        "This name has already been used for a backup location. Please choose another."));
                return false;
            }
        }
    } else {
        // Undoes the jumps made on the way forward. With a reloaded drive location, Back on page 4
        // proposes 3 and goes to 1; with a new one, Back on page 3 proposes 2 and also goes to 1.
        // From the folder page, Back proposes 1 and goes to 0.
        if (from == finishPageIndex && to == chooseNamePageIndex && dontShowNamePage)
            to = driveMode ? chooseDrivePageIndex : chooseDirPageIndex;
        else if (from == chooseNamePageIndex && to == chooseDirPageIndex && driveMode)
            to = chooseDrivePageIndex;
        else if (from == chooseDirPageIndex && to == chooseDrivePageIndex)
            to = chooseModePageIndex;
    }
    // Tests the corrected target, so the list is read afresh whether the drive page is reached
    // forwards or backwards, and drives plugged in meanwhile appear.
    if (to == chooseDrivePageIndex)
        refillDrives();
    return true;
}

void AddFileBackupLocation::afterSwitch(int index) {
    // One button serves as both Cancel and Finish. Its result code decides whether the closed
    // callback calls Finished, so text and code have to change together.
    if (index == finishPageIndex)
        wizard->setCloseButton(QStringLiteral("&Finish"), QDialog::Accepted);
    else
        wizard->setCloseButton(QStringLiteral("&Cancel"), QDialog::Rejected);
    wizard->setBackEnabled(index != chooseModePageIndex);
    wizard->setNextEnabled(index != finishPageIndex);
    // Adjusts the suggested name on each arrival at the name page, including when load passes
    // through it. The user can still edit the result, so beforeSwitch tests it again on leaving.
    if (index == chooseNamePageIndex && services.uniqueifyName)
        locationName->setText(
            QString::fromStdString(services.uniqueifyName(locationName->text().toStdString())));
    // A found drive has no earlier page to return to. With a name page the first page is 3, so
    // Back is off there but works on page 4; when the name page is skipped the first page is 4 and
    // Back is off there too. This must follow the general setBackEnabled above, which it
    // overrides.
    if (newDriveSpottedMode) {
        const int first = dontShowNamePage ? finishPageIndex : chooseNamePageIndex;
        if (index <= first)
            wizard->setBackEnabled(false);
    }
    if (index == finishPageIndex)
        backupsRealLoc2->setText(toText(chosenDir));
}

void AddFileBackupLocation::refillDrives() {
    listView1->clear();
    for (const FilePath& drive : services.removableDrives()) {
        // The try surrounds a single drive, so one that fails while being read, perhaps pulled out
        // a moment ago, is logged and the rest are still listed.
        try {
            const QString name = toText(drive);
            const QString label = QString::fromStdString(services.volumeLabel(drive));
            const QString free = services.prompts
                                     ? services.prompts->fileSizeStringShort(services.freeSpace(drive))
                                     : QString::number(services.freeSpace(drive));
            // Constructing the item with the list as parent inserts it at once. The label and free
            // space are read before this, so a failure there leaves no blank entry.
            auto* item = new QListWidgetItem(listView1);
            // A drive labelled "Photos" at /media/usb shows "Photos (/media/usb)" with the free
            // space on a second line; without a label the path stands alone.
            item->setText((label.isEmpty() ? name : label + QStringLiteral(" (") + name + QLatin1Char(')')) +
                          QLatin1Char('\n') + free + QStringLiteral(" free"));
            item->setData(DIR_ROLE, name);
            item->setData(LABEL_ROLE, label);
            BuddyIconList& icons = BuddyIconList::get_Instance();
            item->setIcon(icons.iconAt(icons.getIconIndex(BuddyIconList::diskBuddy, true, false)));
        } catch (ExceptionWithLine& e) {
            LOG_WARNING(".net exception while adding removable drive: " + e.getMessage());
        }
    }
}

// Runs the preparation before the dialog is visible, so its questions appear first. It only
// records where to start; load makes the moves when the dialog is shown.
bool AddFileBackupLocation::setFoundDriveMode(const FilePath& drive) {
    newDriveSpottedMode = true;
    chosenDir = drive;
    driveMode = true;
    // This target is local and discarded; dontShowNamePage carries the outcome to the flags below.
    int to = chooseNamePageIndex;
    if (!preparation(to))
        return false;
    if (dontShowNamePage)
        skipToEnd = true;
    else
        skipToChooseName = true;
    const QString label = QString::fromStdString(services.volumeLabel(drive));
    if (!label.isEmpty())
        locationName->setText(label);
    return true;
}

void AddFileBackupLocation::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    load();
}

void AddFileBackupLocation::load() {
    // A dialog can receive several show events, and repeating the moves would push the user past
    // the current page.
    if (loaded)
        return;
    loaded = true;
    if (!skipToChooseName && !skipToEnd)
        return;
    ignoreActionsDuringPageChange = true;
    // With beforeSwitch letting each move through unchanged, three steps lead from page 0 to the
    // name page at 3, and a fourth to the finish page. afterSwitch is not bypassed, so it still
    // adjusts the name and buttons.
    for (int i = 0; i < 3; ++i)
        wizard->next();
    if (skipToEnd)
        wizard->next();
    wizard->setBackEnabled(false);
    ignoreActionsDuringPageChange = false;
}

AddFileBackupLocationImpl::AddFileBackupLocationImpl(
    AddLocationServices addServices, std::unique_ptr<AddFileSystemLocationBase> locationAdder,
    std::function<bool(const std::string&, bool)> createLocation, QWidget* parent)
    : AddFileBackupLocation(QStringLiteral("backup"), QStringLiteral("Backups"),
                            QStringLiteral("create the backup location"),
                            QStringLiteral("Add Backup Location"), std::move(addServices), parent),
      adder(std::move(locationAdder)), create(std::move(createLocation)) {}

bool AddFileBackupLocationImpl::Prepare(const FilePath& dir, bool drive, bool& dontShowNamePage) {
    return PrepareUIMessage(
        dir, drive, adder.get(), dontShowNamePage,
        QStringLiteral(
            "A backup location already exists here. Would you like to reload the existing backup?"),
        QStringLiteral("Load Existing"), services.prompts);
}

// Turns the preparer's result into a yes or no, asking the user where needed. Without a preparer
// the answer is no, and without prompts a question counts as declined.
bool AddFileBackupLocationImpl::PrepareUIMessage(const FilePath& chosenDir, bool driveMode,
                                                 AddFileSystemLocationBase* preparer, bool& dontShowNamePage,
                                                 const QString& locAlreadyExistsStr,
                                                 const QString& locAlreadyExistsButtonStr,
                                                 DialogPrompts* prompts) {
    dontShowNamePage = false;
    if (!preparer)
        return false;
    switch (preparer->prepare(chosenDir, driveMode)) {
    case AddFileSystemLocationBase::CANT_WRITE_HERE:
        if (prompts)
            prompts->information(QStringLiteral(
                "Can't write to this folder. Please make sure you have access to this folder."));
        return false;
    case AddFileSystemLocationBase::LOCATION_EXISTS:
        if (prompts &&
            prompts->binary(locAlreadyExistsStr, locAlreadyExistsButtonStr, QStringLiteral("Cancel"))) {
            // An existing location is reloaded, so the name page is skipped.
            dontShowNamePage = true;
            return true;
        }
        return false;
    // Consent here leaves dontShowNamePage false, because the folder becomes a new location that
    // still needs a name.
    case AddFileSystemLocationBase::NOT_EMPTY:
        return prompts && prompts->binary(
                              QStringLiteral("This folder is not empty. If you use this folder, the existing "
                                             "files there might be lost. Are you sure you want to use this?"),
                              QStringLiteral("Use folder anyway"), QStringLiteral("Cancel"));
    default:
        return true;
    }
}

// Reports a failed creation to the user instead of letting the exception escape into the wizard's
// closing code.
void AddFileBackupLocationImpl::Finished(const QString& name, bool fullSyncMode) {
    if (!create)
        return;
    try {
        create(name.toStdString(), fullSyncMode);
    } catch (ExceptionWithLine& e) {
        if (services.prompts)
            services.prompts->information(QStringLiteral("Couldn't create the backup folder here. Error: ") +
                                          QString::fromStdString(e.getMessage()));
    }
}

AddBackupLocation::AddBackupLocation(DialogPrompts* dialogPrompts, std::function<bool(QWidget*)> buddyWizard,
                                     std::function<void(QWidget*)> driveWizard, QWidget* parent)
    : QDialog(parent), prompts(dialogPrompts), openBuddyWizard(std::move(buddyWizard)),
      openDriveWizard(std::move(driveWizard)) {
    DotNetUtils::setupForm(*this);
    setWindowTitle(QStringLiteral("Add Backup Location"));
    setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                   Qt::WindowCloseButtonHint);
    BuddyIconList& icons = BuddyIconList::get_Instance();
    button3 = new QPushButton(this);
    button3->setIcon(icons.iconAt(icons.getIconIndex(0, true, false)));
    button3->setIconSize(QSize(48, 48));
    linkLabel3 = new QLabel(QStringLiteral("<a href=\"buddy\"><b>Backup to a Buddy</b></a>"), this);
    auto* label6 = new QLabel(QStringLiteral("Backup securely to a friend over the internet."), this);
    button4 = new QPushButton(this);
    button4->setIcon(icons.iconAt(icons.getIconIndex(BuddyIconList::diskBuddy, true, false)));
    button4->setIconSize(QSize(48, 48));
    linkLabel4 = new QLabel(QStringLiteral("<a href=\"drive\"><b>Backup to a USB drive</b></a>"), this);
    auto* label7 =
        new QLabel(QStringLiteral("Backup securely to a USB/Firewire drive or stick. You can also backup "
                                  "to other locations such as Network drives."),
                   this);
    label7->setWordWrap(true);
    auto* layout = new QGridLayout(this);
    layout->addWidget(button3, 0, 0, 2, 1);
    layout->addWidget(linkLabel3, 0, 1);
    layout->addWidget(label6, 1, 1);
    layout->addWidget(button4, 2, 0, 2, 1);
    layout->addWidget(linkLabel4, 2, 1);
    layout->addWidget(label7, 3, 1);
    layout->setColumnStretch(1, 1);
    setMinimumWidth(440);
    connect(button3, &QPushButton::clicked, this, &AddBackupLocation::addBuddy);
    connect(linkLabel3, &QLabel::linkActivated, this, &AddBackupLocation::addBuddy);
    connect(button4, &QPushButton::clicked, this, &AddBackupLocation::addDrive);
    connect(linkLabel4, &QLabel::linkActivated, this, &AddBackupLocation::addDrive);
}

// Remembers the parent so that the wizard opened next belongs to that window and not to this
// dialog, which is hidden by then.
int AddBackupLocation::ShowDialog(QWidget* parent) {
    owner = parent;
    return exec();
}

// done only asks the loop in exec to end, so ShowDialog returns after this slot does, once the
// last buddy wizard has closed. The loop opens a new wizard for as long as the previous one
// returns true for adding another.
void AddBackupLocation::addBuddy() {
    hide();
    done(QDialog::Accepted);
    while (openBuddyWizard && openBuddyWizard(owner)) {
    }
}

void AddBackupLocation::addDrive() {
    hide();
    done(QDialog::Accepted);
    // This runs as a slot, and Qt does not support exceptions passing through its event handling,
    // so a failure is logged and told to the user here.
    try {
        if (openDriveWizard)
            openDriveWizard(owner);
    } catch (std::exception& e) {
        LOG_WARNING(std::string(".NET exception: Problem occurred adding file backup location ") + e.what());
        if (prompts)
            prompts->information(QStringLiteral("A problem occurred adding the drive: ") +
                                 QString::fromUtf8(e.what()));
    }
}

} // namespace Velmora::Frontend
