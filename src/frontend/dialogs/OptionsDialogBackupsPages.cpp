// The options dialog's Backups pages: backup safety, backup space and the ignored extensions.

#include "frontend/dialogs/AccountServices.h"
#include "frontend/dialogs/OptionsDialog.h"
#include "frontend/dialogs/OptionsDialogControls.h"
#include "watch/FileWatcher.h"

#include <QGridLayout>
#include <QIcon>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QSlider>
#include <QSpinBox>
#include <algorithm>

namespace Velmora::Frontend {

using OptionsDialogControls::numberBox;
using OptionsDialogControls::wrapped;

namespace {

// Builds three settings pages and handles the actions that belong to them. A move of the safety
// slider runs backupSafetyChanged, which turns the position into three texts and two small theme
// icons. The space page only builds its number box and a help button, while Add and Remove on the
// extensions page act at once instead of waiting for OK. The extension list is meant to mirror
// what is being ignored, so a row appears only after the service accepted it, and its text is what
// is later handed to the watcher to cancel it.
QPixmap picture(const char* name) {
    return QIcon::fromTheme(QLatin1String(name)).pixmap(16, 16);
}

} // namespace

// The labels and pictures are created empty; their content comes from backupSafetyChanged, so the
// texts for the positions are kept in one place.
QWidget* OptionsDialog::buildBackupSafetyPage() {
    auto* page = new QWidget(this);
    auto* layout = new QGridLayout(page);
    layout->addWidget(
        wrapped(QStringLiteral("This sets how safe your files are. Higher safety means more backup "
                               "copies. This uses more space."),
                page),
        0, 0, 1, 3);
    layout->addWidget(new QLabel(QStringLiteral("Low"), page), 1, 0);
    trackBar1 = new QSlider(Qt::Horizontal, page);
    trackBar1->setObjectName(QStringLiteral("trackBar1"));
    // The four positions 0 to 3 are used directly as indexes into the tables of
    // backupSafetyChanged. A further position needs a new entry in each table and a wider clamp
    // there.
    trackBar1->setRange(0, 3);
    trackBar1->setSingleStep(1);
    // Qt's default page step is 10, which on this short range would jump from one end to the
    // other; with 1, a click beside the handle moves one position.
    trackBar1->setPageStep(1);
    trackBar1->setTickPosition(QSlider::TicksBelow);
    layout->addWidget(trackBar1, 1, 1);
    layout->addWidget(new QLabel(QStringLiteral("High"), page), 1, 2);
    copiesInfo = new QLabel(page);
    copiesInfo->setObjectName(QStringLiteral("copiesInfo"));
    layout->addWidget(copiesInfo, 2, 1);
    spacePicture = new QLabel(page);
    layout->addWidget(spacePicture, 3, 0);
    spaceInfo = new QLabel(page);
    spaceInfo->setObjectName(QStringLiteral("spaceInfo"));
    layout->addWidget(spaceInfo, 3, 1);
    failurePicture = new QLabel(page);
    layout->addWidget(failurePicture, 4, 0);
    failureInfo = new QLabel(page);
    failureInfo->setObjectName(QStringLiteral("failureInfo"));
    layout->addWidget(failureInfo, 4, 1);
    layout->setRowStretch(5, 1);
    // valueChanged is emitted only when the value really changes, so setting the slider to the
    // position it already has does not refresh the labels.
    connect(trackBar1, &QSlider::valueChanged, this, &OptionsDialog::backupSafetyChanged);
    return page;
}

// The position picks the same index from five parallel tables. Position 2, for example, shows
// three copies, "Higher backup space needed" and "Safe to failure of two buddies", with the
// "emblem-ok" picture beside both lines.
void OptionsDialog::backupSafetyChanged(int value) {
    static const char* const COPIES[] = {"1 copy of your files spread amongst your buddies",
                                         "2 copies of your files spread amongst your buddies",
                                         "3 copies of your files spread amongst your buddies",
                                         "4 copies of your files spread amongst your buddies"};
    static const char* const SPACE[] = {"Minimal backup space needed", "Normal backup space needed",
                                        "Higher backup space needed", "Highest backup space needed"};
    static const char* const FAILURE[] = {"Failure of one buddy could result in lost files",
                                          "Safe to failure of one buddy", "Safe to failure of two buddies",
                                          "Safe to failure of three buddies"};
    // The two picture tables mirror each other, because more copies cost space and gain safety. At
    // 0 the warning stands beside the failure line, at 3 beside the space line.
    static const char* const SPACE_PICTURES[] = {"list-add", "emblem-ok", "emblem-ok", "dialog-warning"};
    static const char* const FAILURE_PICTURES[] = {"dialog-warning", "emblem-ok", "emblem-ok", "list-add"};
    // Keeps the index inside the four entries whatever value is passed: -1 reads entry 0 and 7
    // reads entry 3.
    const int index = std::clamp(value, 0, 3);
    copiesInfo->setText(QLatin1String(COPIES[index]));
    spaceInfo->setText(QLatin1String(SPACE[index]));
    failureInfo->setText(QLatin1String(FAILURE[index]));
    spacePicture->setPixmap(picture(SPACE_PICTURES[index]));
    failurePicture->setPixmap(picture(FAILURE_PICTURES[index]));
}

// Nothing on this page reacts to a new number; the value just stays in backupAllowance until it is
// read from there.
QWidget* OptionsDialog::buildBackupSpacePage() {
    auto* page = new QWidget(this);
    auto* layout = new QGridLayout(page);
    layout->addWidget(
        wrapped(QStringLiteral("This sets how much space you want to share with your buddies. The more "
                               "you share, the more you can backup."),
                page),
        0, 0, 1, 4);
    layout->addWidget(new QLabel(QStringLiteral("My Backup Space:"), page), 1, 0);
    backupAllowance = numberBox(page, "backupAllowance", 1, 10000);
    layout->addWidget(backupAllowance, 1, 1);
    layout->addWidget(new QLabel(QStringLiteral("GB"), page), 1, 2);
    auto* help = new QPushButton(QIcon::fromTheme(QStringLiteral("help-browser")), QString(), page);
    help->setFlat(true);
    layout->addWidget(help, 1, 3);
    layout->setRowStretch(2, 1);
    connect(help, &QPushButton::clicked, this, [this] { services.openHelpPage(HelpPage::BackupSpace); });
    return page;
}

// Both buttons lead to methods that change the ignored extensions immediately, so the page has
// nothing to collect when the dialog closes.
QWidget* OptionsDialog::buildIgnoredItemsPage() {
    auto* page = new QWidget(this);
    auto* layout = new QGridLayout(page);
    layout->addWidget(new QLabel(QStringLiteral("Ignore files with these extensions:"), page), 0, 0, 1, 2);
    ignoredExtListBox = new QListWidget(page);
    ignoredExtListBox->setObjectName(QStringLiteral("ignoredExtListBox"));
    layout->addWidget(ignoredExtListBox, 1, 0, 1, 2);
    auto* add = new QPushButton(QStringLiteral("Add"), page);
    add->setObjectName(QStringLiteral("ignoredAdd"));
    auto* remove = new QPushButton(QStringLiteral("Remove"), page);
    remove->setObjectName(QStringLiteral("ignoredRemove"));
    layout->addWidget(add, 2, 0);
    layout->addWidget(remove, 2, 1);
    connect(add, &QPushButton::clicked, this, &OptionsDialog::addIgnoredExtension);
    connect(remove, &QPushButton::clicked, this, &OptionsDialog::removeIgnoredExtension);
    return page;
}

// ---- immediate actions ----------------------------------------------------------------------------

void OptionsDialog::addIgnoredExtension() {
    const auto entered =
        services.askForText(this, QStringLiteral("Choose extension to ignore"),
                            QStringLiteral("Please enter the file extension (eg \".jpg\") you want "
                                           "Corvane to ignore."));
    // Cancel, or nothing entered, ignores nothing: a bare "." would ignore every file without one.
    if (!entered || entered->isEmpty())
        return;
    // The normalised form is used for the service and for the row alike, so removeIgnoredExtension
    // can later take the row's text as it stands.
    const QString extension = withLeadingDot(*entered);
    // When the service returns false no row is added, which keeps the list from showing an
    // extension that is not ignored.
    if (services.ignoreExtension(extension))
        ignoredExtListBox->addItem(extension);
}

void OptionsDialog::removeIgnoredExtension() {
    // In Qt an item can be current without being selected, for instance after its selection was
    // cleared. Requiring both avoids removing a row that is not highlighted; an empty list gives
    // null.
    QListWidgetItem* selected = ignoredExtListBox->currentItem();
    if (selected == nullptr || !selected->isSelected())
        return;
    // The text must be copied before the item is deleted, since the watcher call below still needs
    // it.
    const QString extension = selected->text();
    // Deleting the item also removes its row from the list widget.
    delete selected;
    core.watcher.cancelIgnoredExtension(extension.toStdWString());
}

} // namespace Velmora::Frontend
