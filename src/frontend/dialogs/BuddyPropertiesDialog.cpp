/*
 * Shows the properties of one backup location and the files stored there, and saves edits to a
 * disk location when it closes. The constructor creates the rows for each kind of location, hides
 * those that don't apply, and starts a background listing last. showListFilesAsync gathers the
 * slow values on the updater's thread and posts label texts back to the interface thread. done
 * cancels that work before it writes the changed settings. The dialog keeps references to the
 * services and the location, so both must outlive it; ShowAsDialog finds the location by its id
 * and runs the dialog modally.
 */
#include "frontend/dialogs/BuddyPropertiesDialog.h"

#include "archive/FileArchiver.h"
#include "frontend/dialogs/AccountServices.h"
#include "frontend/views/CVIcons.h"
#include "frontend/widgets/AsyncUITreeView.h"
#include "frontend/widgets/Conversions.h"
#include "frontend/widgets/FileBasedTreeViewHelper.h"
#include "locations/BackupLocation.h"
#include "locations/BackupLocationCollection.h"
#include "locations/FileSystemLocation.h"
#include "network/BackupBuddy.h"
#include "platform/Exceptions.h"
#include "platform/Logging.h"
#include "runtime/UniqueID.h"
#include "watch/UIProgressCallback.h"

#include <QCheckBox>
#include <QDateTime>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMetaObject>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace Velmora::Frontend {

namespace {

// The fixed uint32_t base lets these values be compared directly with what getType returns.
enum LocationType : uint32_t { BUDDY = 0, DISK = 1, OTHER = 2 };

// Plain text keeps names and e-mail addresses that contain markup characters from being rendered
// as rich text.
QLabel* valueLabel(QWidget* parent, const char* name) {
    auto* label = new QLabel(parent);
    label->setObjectName(QLatin1String(name));
    label->setTextFormat(Qt::PlainText);
    return label;
}

} // namespace

// Widening to 64 bits before multiplying matters from about 43 million chunks, where the product
// with 100 no longer fits 32 bits. The division rounds down: 1 of 3 chunks gives 33%, and 199 of
// 200 gives 99%. A total of zero gives 0% instead of dividing by zero.
QString BuddyPropertiesDialog::fileComment(uint32_t chunksHeld, uint32_t chunksTotal, const QString& size) {
    const uint64_t percent = chunksTotal == 0 ? 0 : uint64_t{chunksHeld} * 100 / chunksTotal;
    return QStringLiteral("- %1% (%2)").arg(percent).arg(size);
}

BuddyPropertiesDialog::BuddyPropertiesDialog(AccountServices& services, BackupLocation& location,
                                             std::function<uint64_t()> spaceUsedHere, QWidget* owner)
    : QDialog(owner), services(services), location(location), spaceUsedHere(std::move(spaceUsedHere)),
      cancelCallback(std::make_unique<AutoCancelProgressCallback>()) {
    setObjectName(QStringLiteral("BuddyPropertiesDialog"));
    setWindowTitle(QStringLiteral("Buddy Properties"));
    const uint32_t type = location.getType();
    auto* layout = new QVBoxLayout(this);
    auto* grid = new QGridLayout;
    int row = 0;
    // Adds a caption and its value in the next grid row and hands the caption back through the
    // reference, so that both can be hidden together.
    const auto addRow = [&](QLabel*& caption, const QString& text, QWidget* value) {
        caption = new QLabel(text, this);
        grid->addWidget(caption, row, 0);
        grid->addWidget(value, row, 1);
        ++row;
    };
    QLabel* unused = nullptr;

    firstRowValue = valueLabel(this, "firstRowValue");
    firstRowValue->setText(QString::fromStdString(location.getName()));
    addRow(firstRowCaption,
           type == BUDDY ? QStringLiteral("Buddy's ID:") : QStringLiteral("Backup location name:"),
           firstRowValue);
    // A disk location shows its name in the editable box further down instead of in this row.
    firstRowCaption->setVisible(type != DISK);
    firstRowValue->setVisible(type != DISK);

    emailValue = valueLabel(this, "emailValue");
    QLabel* emailCaption = nullptr;
    addRow(emailCaption, QStringLiteral("E-mail:"), emailValue);
    if (auto* buddy = dynamic_cast<BackupBuddy*>(&location))
        emailValue->setText(QString::fromStdString(buddy->getEmail()));
    emailCaption->setVisible(type == BUDDY);
    emailValue->setVisible(type == BUDDY);

    auto* disk = dynamic_cast<FileSystemLocation*>(&location);
    nameBox = new QLineEdit(this);
    nameBox->setObjectName(QStringLiteral("nameBox"));
    QLabel* nameCaption = nullptr;
    addRow(nameCaption, QStringLiteral("Name:"), nameBox);
    locationBox = new QLineEdit(this);
    locationBox->setObjectName(QStringLiteral("locationBox"));
    locationBox->setReadOnly(true);
    QLabel* locationCaption = nullptr;
    addRow(locationCaption, QStringLiteral("Backups Location:"), locationBox);
    findBackupsButton = new QPushButton(QStringLiteral("Find backups..."), this);
    findBackupsButton->setObjectName(QStringLiteral("findBackups"));
    grid->addWidget(findBackupsButton, row++, 1, Qt::AlignLeft);
    auto* syncRow = new QWidget(this);
    auto* syncLayout = new QHBoxLayout(syncRow);
    syncLayout->setContentsMargins(0, 0, 0, 0);
    fullSyncBox = new QCheckBox(syncRow);
    fullSyncBox->setObjectName(QStringLiteral("fullSyncBox"));
    auto* syncHelp = new QPushButton(QIcon(CVIcons::informationImage()), QString(), syncRow);
    syncHelp->setFlat(true);
    syncLayout->addWidget(fullSyncBox);
    syncLayout->addWidget(syncHelp);
    syncLayout->addStretch();
    QLabel* syncCaption = nullptr;
    addRow(syncCaption, QStringLiteral("Full sync mode:"), syncRow);
    // The disk rows need both the type and a successful cast, because their values and the later
    // saving go through FileSystemLocation.
    for (QWidget* widget : std::initializer_list<QWidget*>{nameCaption, nameBox, locationCaption, locationBox,
                                                           syncCaption, syncRow})
        widget->setVisible(type == DISK && disk != nullptr);
    // Searching only makes sense for a disk location that is not connected at the moment.
    findBackupsButton->setVisible(type == DISK && disk != nullptr && !location.isConnected());
    if (type == DISK && disk != nullptr) {
        nameBox->setText(QString::fromStdString(location.getName()));
        locationBox->setText(FromFilePath(disk->getRootDir()));
        fullSyncBox->setChecked(location.isFullSyncMode());
    }
    // These connections come after the boxes are filled, because setChecked emits toggled and
    // would mark the mode as changed without the user touching it. textEdited reacts only to the
    // user's typing.
    connect(nameBox, &QLineEdit::textEdited, this, [this] { nameChanged = true; });
    connect(fullSyncBox, &QCheckBox::toggled, this, [this] { fullSyncChanged = true; });
    // The member has to be named through this, since the constructor's parameter of the same name
    // hides it and is not captured.
    connect(syncHelp, &QPushButton::clicked, this,
            [this] { this->services.openHelpPage(HelpPage::FullSync); });
    connect(findBackupsButton, &QPushButton::clicked, this, &BuddyPropertiesDialog::findBackups);

    heldHereValue = valueLabel(this, "heldHereValue");
    addRow(heldHereCaption, QStringLiteral("This buddy's data backed up onto me:"), heldHereValue);
    heldHereCaption->setVisible(type == BUDDY);
    heldHereValue->setVisible(type == BUDDY);
    freeSpaceValue = valueLabel(this, "freeSpaceValue");
    addRow(freeSpaceCaption,
           type == BUDDY ? QStringLiteral("Free space on buddy:") : QStringLiteral("Free space at location:"),
           freeSpaceValue);
    freeSpaceValue->setText(services.fileSizeStringShort(location.getFreeSpace()));
    lastIndexCheck = valueLabel(this, "lastIndexCheck");
    addRow(unused, QStringLiteral("Last index check:"), lastIndexCheck);
    const TimeStamp lastList = location.getTimeOfLastFullFilesList();
    // Zero ticks means that no full file list has been made yet, so there is no date to show.
    if (lastList.getTicks() == 0)
        lastIndexCheck->setText(QStringLiteral("Check not done yet"));
    else
        lastIndexCheck->setText(QLocale().toString(
            QDateTime::fromSecsSinceEpoch(lastList.toUnixSeconds()).toLocalTime(), QLocale::ShortFormat));
    storedValue = valueLabel(this, "storedValue");
    addRow(unused, QStringLiteral("Data stored on this buddy:"), storedValue);
    // The spinner stands in until the values arrive.
    storedValue->setPixmap(CVIcons::spinnerImage());
    heldHereValue->setPixmap(CVIcons::spinnerImage());
    layout->addLayout(grid);

    filesTree = new QTreeWidget(this);
    filesTree->setObjectName(QStringLiteral("filesTree"));
    filesTree->setHeaderHidden(true);
    filesTree->setMinimumSize(420, 220);
    layout->addWidget(filesTree);
    filesProgress = new QProgressBar(this);
    filesProgress->setObjectName(QStringLiteral("filesProgress"));
    // An empty range turns the bar into a busy indicator, as the amount of work is not known in
    // advance.
    filesProgress->setRange(0, 0);
    layout->addWidget(filesProgress);
    auto* ok = new QPushButton(QStringLiteral("OK"), this);
    ok->setDefault(true);
    layout->addWidget(ok, 0, Qt::AlignRight);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);

    // The worker uses the helper, the updater and the labels, so all of them must exist before
    // doWork is called at the end.
    treeHelper = std::make_unique<FileBasedTreeViewHelper>(filesTree);
    updater = std::make_unique<AsyncUITreeView>(filesTree, filesProgress);
    updater->addUpdateTreeHandler([this] { showListFilesAsync(); });
    updater->doWork();
}

// Covers a dialog destroyed without passing through done. The callback interrupts a listFiles call
// in progress, while the updater's own flag is what showListFilesAsync polls between steps.
BuddyPropertiesDialog::~BuddyPropertiesDialog() {
    cancelCallback->cancel();
    if (updater != nullptr)
        updater->cancel();
}

bool BuddyPropertiesDialog::listingRunning() const {
    return updater != nullptr && updater->isRunning();
}

// Widgets may only be touched on the interface thread, so the text is queued to the dialog's
// thread. The label is held by a QPointer, and Qt drops calls still pending for a dialog that has
// been destroyed.
void BuddyPropertiesDialog::setOnInterface(QLabel* label, const QString& text) {
    QPointer<QLabel> target(label);
    QMetaObject::invokeMethod(
        this,
        [target, text] {
            if (target != nullptr)
                target->setText(text);
        },
        Qt::QueuedConnection);
}

// Fetches the stored size, then the space held here, then the file list, and posts each size as
// soon as it is known. Cancellation is checked after each of the two size calls and before each
// file, so a closing dialog gets no further updates.
void BuddyPropertiesDialog::showListFilesAsync() {
    // Runs on the updater's thread; it stops quietly once the dialog is closing.
    try {
        uint32_t count = 0;
        // The call requires a chunk counter, but only the size is displayed.
        const uint64_t stored = location.getStoredChunksSize(count);
        if (updater->cancelled())
            return;
        setOnInterface(storedValue, services.fileSizeStringShort(stored));
        const uint64_t heldHere = spaceUsedHere ? spaceUsedHere() : 0;
        if (updater->cancelled())
            return;
        setOnInterface(heldHereValue, services.fileSizeStringShort(heldHere));
        std::vector<BackupLocation::ListFilesItem> items;
        // The whole list is collected before the first file is added to the tree; the callback
        // allows this long call to be cut short when the dialog closes.
        location.listFiles(items, cancelCallback.get());
        for (const BackupLocation::ListFilesItem& item : items) {
            if (updater->cancelled())
                return;
            treeHelper->addFile(FromFilePath(item.path),
                                fileComment(item.chunksHeld, item.chunksTotal,
                                            services.fileSizeStringShort(item.bytesStored)));
        }
        QPointer<QTreeWidget> tree(filesTree);
        // Queued for the same reason as the label texts, and posted once after the loop so the
        // tree is not expanded again for each file.
        QMetaObject::invokeMethod(
            this,
            [tree] {
                if (tree != nullptr)
                    tree->expandAll();
            },
            Qt::QueuedConnection);
    } catch (const ThreadInterruptedException&) {
        // Closed while listing.
    } catch (const std::exception& error) {
        // After a cancel, an error may merely result from the interrupted work, so it is not
        // logged.
        if (!updater->cancelled())
            LOG_WARNING(std::string("Couldn't list the files stored at the location: ") + error.what());
    }
}

// OK and closing the window both end here, and the result is not consulted, so edits are saved
// either way. The closed flag makes a second call skip the cancelling and saving.
void BuddyPropertiesDialog::done(int result) {
    if (!closed) {
        closed = true;
        cancelCallback->cancel();
        updater->cancel();
        if (auto* disk = dynamic_cast<FileSystemLocation*>(&location);
            disk != nullptr && location.getType() == DISK) {
            // Only settings the user touched are written. Both share one try, so if storing the
            // mode throws, the name is not attempted and the message shown is about the mode.
            try {
                if (fullSyncChanged)
                    disk->setFullSyncMode(fullSyncBox->isChecked());
                if (nameChanged)
                    disk->setName(ToSTLStringUTF8(nameBox->text()));
            } catch (const std::exception& error) {
                LOG_WARNING(std::string("Couldn't store the location's properties: ") + error.what());
                services.genericMessageBox(this, QString::fromUtf8(error.what()));
            }
        }
    }
    QDialog::done(result);
}

// Asks for a folder again and again until the location is found there or the user cancels either
// the chooser or the question that follows a miss.
void BuddyPropertiesDialog::findBackups() {
    auto* disk = dynamic_cast<FileSystemLocation*>(&location);
    if (disk == nullptr)
        return;
    if (!services.genericMessageBoxBinary(
            this,
            QStringLiteral("This backup location is either not connected, or it has "
                           "been moved (meaning Corvane can't find it).\n\nIf the backup "
                           "location is available, you can choose to try and manually "
                           "find it."),
            QStringLiteral("Find missing backups"), QStringLiteral("Cancel")))
        return;
    for (;;) {
        const auto folder =
            services.chooseFolder(this,
                                  QStringLiteral("Please specify the folder of the backup location \"") +
                                      QString::fromStdString(location.getName()) + QStringLiteral("\""),
                                  false);
        if (!folder)
            return;
        if (disk->findLocation(ToFilePath(*folder))) {
            services.genericMessageBox(this, QStringLiteral("Location found successfully."));
            // Shows the root the location now reports, which need not be spelled like the folder
            // that was chosen.
            locationBox->setText(FromFilePath(disk->getRootDir()));
            return;
        }
        if (!services.genericMessageBoxBinary(
                this,
                QStringLiteral("Couldn't find the backup location in this folder. Would "
                               "you like to try a different folder?"),
                QStringLiteral("Choose another"), QStringLiteral("Cancel")))
            return;
    }
}

void BuddyPropertiesDialog::ShowAsDialog(AccountServices& services, BackupLocationCollection& locations,
                                         FileArchiver* archiver, QWidget* owner, const QString& id) {
    BackupLocation* location = nullptr;
    UniqueID uniqueId;
    try {
        uniqueId = UniqueID(ToSTLStringUTF8(id));
        location = locations.getLocation(uniqueId);
    } catch (const InvalidArgException&) {
        location = nullptr;
    }
    // A location removed a moment ago is no failure of the program: it is told, nothing opens.
    if (location == nullptr) {
        services.genericMessageBox(owner, QStringLiteral("Unknown buddy"));
        return;
    }
    // The dialog lives on the stack and exec blocks until it closes, so the location must stay in
    // existence for that long.
    BuddyPropertiesDialog dialog(
        services, *location,
        [archiver, uniqueId] {
            uint32_t chunks = 0;
            return archiver != nullptr ? archiver->getOtherPersonsSpaceUsed(uniqueId, chunks) : uint64_t{0};
        },
        owner);
    dialog.exec();
}

} // namespace Velmora::Frontend
