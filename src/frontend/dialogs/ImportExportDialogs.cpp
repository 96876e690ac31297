/*
 * Holds the dialogs that move backups by removable drive: a wizard that asks what the user wants,
 * the export and import dialogs with their summaries, and a prompt for a newly inserted drive. The
 * dialogs reach the core through the Exporter and Importer interfaces and put their questions
 * through DialogPrompts. Long work is wrapped in a lambda that writes into local variables and is
 * handed to the busy service, or called directly when there is none. Each lambda turns exceptions
 * into result text or flags, which are read once the work has returned.
 */
#include "frontend/dialogs/ImportExportDialogs.h"

#include "frontend/views/CVIcons.h"
#include "frontend/views/SystemIconList.h"
#include "frontend/widgets/DotNetUtils.h"
#include "platform/Drives.h"
#include "platform/Exceptions.h"
#include "platform/Logging.h"

#include <QFileDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QVBoxLayout>

namespace Velmora::Frontend {
namespace {

// Plain text format matters because QLabel otherwise guesses: an error message or volume label
// that looks like markup would be rendered as rich text.
QLabel* textLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setWordWrap(true);
    label->setTextFormat(Qt::PlainText);
    return label;
}

// The choices arrive without a parent and are adopted by the page, which then owns them. Radio
// buttons with the same parent exclude each other, so each page forms its own group. The stretch
// at the end keeps the content at the top.
QWidget* page(const QString& text, const std::vector<QRadioButton*>& choices = {}) {
    auto* widget = new QWidget;
    auto* layout = new QVBoxLayout(widget);
    layout->addWidget(textLabel(text, widget));
    for (QRadioButton* choice : choices) {
        choice->setParent(widget);
        layout->addWidget(choice);
    }
    layout->addStretch(1);
    return widget;
}

QString quoted(const QString& text) {
    return QLatin1Char('"') + text + QLatin1Char('"');
}

// The sink tells whether Cancel was pressed: its next call throws then.
bool wasCancelled(ActivityAndProgressCallback* progress) {
    // Without a sink there is no Cancel button to ask about, as when the work is called directly
    // with nullptr.
    if (!progress)
        return false;
    try {
        progress->progressUnknown();
    } catch (ThreadInterruptedException&) {
        return true;
    }
    return false;
}

} // namespace

// ---- the choice wizard ----

ImportProcessDialog::ImportProcessDialog(QWidget* parent) : QDialog(parent) {
    DotNetUtils::setupForm(*this);
    setWindowTitle(QStringLiteral("Corvane - Import/Export"));
    wizard = new PageWizard(this);
    mineBackup = new QRadioButton(QStringLiteral("I want to backup my data"));
    mineRestore = new QRadioButton(QStringLiteral("I want to restore my data"));
    choiceOthers = new QRadioButton(QStringLiteral("I'm helping a Buddy backup/restore "));
    mineRestoreHaveDrive = new QRadioButton(
        QStringLiteral("I have received a USB/removable drive containing my backups from my Buddy"));
    mineRestoreNoDrive = new QRadioButton(QStringLiteral("I haven't got anything from my buddy yet"));
    othersExportChoice =
        new QRadioButton(QStringLiteral("My Buddy is restoring their data and has asked me to give them "
                                        "their backups on a USB/removable drive"));
    othersImportChoice = new QRadioButton(
        QStringLiteral("My Buddy has given me a USB/removable drive containing their backups"));
    // One default for each choice page. The buttons have no parent yet, so these three calls do
    // not uncheck one another; page() forms the groups later.
    mineBackup->setChecked(true);
    mineRestoreNoDrive->setChecked(true);
    othersImportChoice->setChecked(true);

    // Pages are known by the order in which they are added: 0 first choice, 1 export own, 2
    // restore choice, 3 import own, 4 guide, 5 buddy choice, 6 import for a buddy, 7 export for a
    // buddy. The callbacks below use these numbers, so inserting or moving a page means changing
    // them too.
    wizard->addPage(
        page(QStringLiteral("If you have a USB drive (or other removable storage), you can speed up "
                            "backing up/restoring you data.\n\nThis works by importing/exporting data "
                            "onto the drive which you pass to/from your buddy. This can be faster than "
                            "broadband speed.\n\nPlease choose one of the options:"),
             {mineBackup, mineRestore, choiceOthers}));
    wizard->addPage(
        page(QStringLiteral("Corvane will now export your backups.\n\nNOTE: This will only export backups "
                            "which aren't backed up yet.\n\nPlease insert your USB/removable drive now "
                            "and press Finish.")));
    wizard->addPage(page(QStringLiteral("Please choose one of the options:"),
                         {mineRestoreHaveDrive, mineRestoreNoDrive}));
    wizard->addPage(
        page(QStringLiteral("Please insert the USB drive containing your backups that you received from "
                            "your Buddy, and then press Finish.")));
    auto* guide = page(QStringLiteral("You need to get your buddies to send your backups. To do this:\n\n1. "
                                      "Get your buddy(s) to run this wizard by "
                                      "clicking (see below).\n2. They should then send you the USB/removable "
                                      "drive containing your backups\n3. When "
                                      "you receive that, re-run this  wizard (see below)"));
    auto* picture = new QLabel(guide);
    // The picture is optional: if it can't be loaded, the failure is logged and the label hidden,
    // and the wizard still opens.
    try {
        picture->setPixmap(CVIcons::GetNamedImage(QStringLiteral("AppGuide.ImportGuide.Image")));
    } catch (ExceptionWithLine& e) {
        LOG_WARNING("No import guide picture: " + e.getMessage());
        picture->hide();
    }
    // Index 0 puts the picture above the text. The cast relies on page() giving its widget a
    // QVBoxLayout.
    static_cast<QVBoxLayout*>(guide->layout())->insertWidget(0, picture);
    wizard->addPage(guide);
    wizard->addPage(
        page(QStringLiteral("Please choose one of the options:"), {othersExportChoice, othersImportChoice}));
    wizard->addPage(
        page(QStringLiteral("Corvane will now import your buddies' backups. \n\nPlease insert your "
                            "USB/removable drive now and press Finish.")));
    wizard->addPage(
        page(QStringLiteral("Corvane will export your buddy's backups.\n\nPlease insert your USB/removable "
                            "drive now and press Finish.")));
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(wizard);
    resize(560, 400);

    // Redirects a forward step by writing the new target into "to". For example, choosing to help
    // a buddy on page 0 leads to page 5, and with the default import choice there the next step
    // leads to page 6. A backward step keeps the target it was given.
    wizard->beforeSwitch = [this](int from, int& to, bool forward) {
        if (forward) {
            if (from == 0)
                to = mineRestore->isChecked() ? 2 : choiceOthers->isChecked() ? 5 : 1;
            else if (from == 2)
                to = mineRestoreNoDrive->isChecked() ? 4 : 3;
            else if (from == 5)
                to = othersExportChoice->isChecked() ? 7 : 6;
        }
        return true;
    };
    wizard->afterSwitch = [this](int index) {
        // The pages where a route ends, with the result each one stands for. The guide on page 4
        // also ends with Finish but asks for no transfer, hence None. Pages 0, 2 and 5 are absent
        // because they lead on to others.
        static const std::map<int, Result> FINISH_PAGES = {
            {1, ExportMine}, {3, ImportMine}, {4, None}, {6, ImportOthers}, {7, ExportOthers}};
        auto finish = FINISH_PAGES.find(index);
        if (finish != FINISH_PAGES.end()) {
            wizard->setNextEnabled(false);
            wizard->setCloseButton(QStringLiteral("Finish"), QDialog::Accepted);
            currentResult = finish->second;
        } else {
            wizard->setNextEnabled(true);
            wizard->setCloseButton(QStringLiteral("Cancel"), QDialog::Rejected);
            currentResult = None;
        }
        wizard->setBackEnabled(index != 0);
    };
    // The result is stored before done() ends the dialog, so that a caller woken by that finds it
    // set. Closing with any code but Accepted yields None, even on a page that has a result.
    wizard->closed = [this](QDialog::DialogCode code) {
        chosen = code == QDialog::Accepted ? currentResult : None;
        done(code);
    };
    // Comes last, when all eight pages and the three callbacks are in place.
    wizard->showPage(0);
}

// ---- export ----

ExportResult::ExportResult(uint64_t bytesExported, bool removableDrive, DialogPrompts* prompts,
                           bool cancelled, QWidget* parent)
    : QDialog(parent) {
    setWindowTitle(QStringLiteral("Corvane - Export Complete"));
    // This replaces the whole set of flags, so the ones wanted must all be named: a fixed-size
    // dialog with a title and a close button.
    setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                   Qt::WindowCloseButtonHint);
    // Without prompts to format it, the size is shown as the bare number of bytes, such as 2048.
    const QString size =
        prompts ? prompts->fileSizeStringShort(bytesExported) : QString::number(bytesExported);
    auto* picture = new QLabel(this);
    try {
        picture->setPixmap(CVIcons::GetNamedImage(QStringLiteral("AppGuide.ImportGuide.Image")));
    } catch (ExceptionWithLine& e) {
        LOG_WARNING("No import guide picture: " + e.getMessage());
        picture->hide();
    }
    // A cancelled export left an incomplete drive: it is not to be handed over as a finished one.
    text = textLabel(
        cancelled
            ? QStringLiteral("The export was cancelled by the user. ") + size + QStringLiteral(" exported.")
            : QStringLiteral("Export completed! %1 exported successfully.\n\nNext steps:").arg(size),
        this);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(picture);
    layout->addWidget(text);
    // Only a completed export gets instructions. After a cancelled one stepLabels stays empty, and
    // steps() returns an empty list.
    if (!cancelled) {
        const QString clickImport = QStringLiteral("They should then click ") +
                                    quoted(QStringLiteral("Import/Export")) + QStringLiteral(" (below)");
        // A removable drive takes three steps, a folder two, since there is no drive to plug in.
        // The last step is the same text with a different number.
        const QStringList lines =
            removableDrive
                ? QStringList{QStringLiteral("1) Give the USB/removable drive to your buddy"),
                              QStringLiteral("2) Get your buddy to plug the drive into their computer"),
                              QStringLiteral("3) ") + clickImport}
                : QStringList{QStringLiteral("1) Get the folder containing the files to your buddy"),
                              QStringLiteral("2) ") + clickImport};
        for (const QString& line : lines) {
            stepLabels << textLabel(line, this);
            layout->addWidget(stepLabels.back());
        }
    }
    auto* ok = new QPushButton(QStringLiteral("OK"), this);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    layout->addWidget(ok, 0, Qt::AlignRight);
    // Ties the window to the layout's size hint, so it fits the number of lines shown and the user
    // can't resize it.
    layout->setSizeConstraint(QLayout::SetFixedSize);
}

// Reads the texts back from the labels, so the list matches what is on screen, in order.
QStringList ExportResult::steps() const {
    QStringList texts;
    for (QLabel* label : stepLabels)
        texts << label->text();
    return texts;
}

// The presence of buddyID only chooses the wording; whose backups are exported was settled when
// the exporter was made. The addServices argument is moved into the base class, so later code must
// use the services member. The dialog owns the exporter.
ExportDataDialog::ExportDataDialog(AddLocationServices addServices, std::unique_ptr<Exporter> dataExporter,
                                   std::optional<std::string> buddyID, QWidget* parent)
    : AddFileBackupLocation(QStringLiteral("export"), QStringLiteral("Exported backups"),
                            buddyID ? QStringLiteral("export your buddies' backups")
                                    : QStringLiteral("export your backups"),
                            QStringLiteral("Export Backups"), std::move(addServices), parent),
      exporter(std::move(dataExporter)), others(buddyID.has_value()) {
    // The summary's parent is this dialog's parent, because Finished() hides this dialog before
    // the summary is shown. The function is a member, so it can be replaced with another way of
    // reporting.
    showResult = [this](uint64_t bytes, bool driveMode, bool cancelled) {
        ExportResult summary(bytes, driveMode, services.prompts, cancelled, parentWidget());
        summary.exec();
    };
}

// Remembers the drive mode, since Finished() needs it later to choose the instructions in the
// summary. Without an exporter the check runs with a null preparer.
bool ExportDataDialog::Prepare(const FilePath& chosenDir, bool driveMode, bool& dontShowNamePage) {
    exportDriveMode = driveMode;
    const bool result = AddFileBackupLocationImpl::PrepareUIMessage(
        chosenDir, driveMode, exporter ? &exporter->preparer() : nullptr, dontShowNamePage,
        others ? QStringLiteral(
                     "Some of your buddies backups already exists here. Would you to add backups to this "
                     "existing location?")
               : QStringLiteral(
                     "Some of your backups already exists here. Would you to add your backups to this "
                     "existing location?"),
        QStringLiteral("Add to Location"), services.prompts);
    // Nothing is named for an export.
    dontShowNamePage = true;
    return result;
}

// Runs the export and reports how it ended. Nothing happens without an exporter.
void ExportDataDialog::Finished(const QString&, bool) {
    if (!exporter)
        return;
    // Set in two ways: an interruption that leaves the exporter as an exception, or a Cancel
    // noticed by wasCancelled() after the exporter returned normally. The second check is skipped
    // when the export reported a failure, so the failure message wins.
    bool cancelled = false;
    auto work = [&](ActivityAndProgressCallback* progress) {
        try {
            std::optional<std::string> failure = exporter->run(progress);
            if (failure)
                resultText = QStringLiteral("An error occurred while exporting data. Error: ") +
                             QString::fromStdString(*failure);
            else
                cancelled = wasCancelled(progress);
        } catch (ThreadInterruptedException&) {
            cancelled = true;
        } catch (std::exception& e) {
            if (services.prompts)
                services.prompts->fatalError(
                    others ? QStringLiteral("Caught error in ExportOthersDataDialog::runExportAsync")
                           : QStringLiteral("Caught error in ExportDataDialog::runExportAsync"),
                    &e);
        }
    };
    // The lambda holds references to locals, and the flags are read straight after this. That
    // needs run() to return only when the work has ended.
    if (services.busy)
        services.busy->run(this, QStringLiteral("Exporting backups"), true, work);
    else
        work(nullptr);
    // An error message leaves this dialog open, so the user can try another location. Otherwise it
    // is hidden first, and the summary takes its place.
    if (resultText) {
        if (services.prompts)
            services.prompts->information(*resultText);
    } else {
        hide();
        if (showResult)
            showResult(exporter->exportedBytes(), exportDriveMode, cancelled);
    }
    // The dialog may still be open after an error, so the old message must be cleared or the next
    // attempt would report it again.
    resultText.reset();
}

// ---- import ----

ImportOthersBackupsDialog::ImportOthersBackupsDialog(bool others, std::optional<FilePath> optionalRootDir,
                                                     DialogServices dialogServices, Importer* dataImporter,
                                                     QWidget* parent)
    : QDialog(parent), importingOthers(others), services(dialogServices), importer(dataImporter) {
    DotNetUtils::setupForm(*this);
    // Held as a member so that the folder picker can be replaced. Any replacement should return an
    // empty string when the user cancels, as the link handler tests for that.
    chooseFolder = [](QWidget* owner, const QString& title) {
        return QFileDialog::getExistingDirectory(owner, title);
    };
    setWindowTitle(QStringLiteral("Corvane - Import Backups"));
    label2 = textLabel(QStringLiteral("Please choose the backups to import and press ") +
                           quoted("Import Backups") + QStringLiteral(".\n\nPress ") +
                           quoted("Add Another Location") + QStringLiteral(" to find other backups."),
                       this);
    listView1 = new QTreeWidget(this);
    listView1->setRootIsDecorated(false);
    // Column 0 holds the owner when importing for buddies but the folder when importing one's own,
    // so code that needs the folder reads the item's UserRole data instead.
    if (importingOthers) {
        listView1->setHeaderLabels({QStringLiteral("Buddy"), QStringLiteral("Location")});
        listView1->setColumnWidth(0, 91);
        listView1->setColumnWidth(1, 240);
    } else {
        listView1->setHeaderHidden(true);
    }
    // The link targets are mere placeholders: the handlers connected below ignore them and act on
    // the click alone.
    refreshLink = new QLabel(QStringLiteral("<a href=\"refresh\">Refresh</a>"), this);
    addAnotherLink = new QLabel(QStringLiteral("<a href=\"add\">Add Another Location...</a>"), this);
    button2 = new QPushButton(QStringLiteral("Import Backups"), this);
    button2->setEnabled(false);
    button3 = new QPushButton(QStringLiteral("Cancel"), this);
    auto* links = new QHBoxLayout;
    links->addWidget(refreshLink);
    links->addWidget(addAnotherLink);
    links->addStretch(1);
    links->addWidget(button2);
    links->addWidget(button3);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(label2);
    layout->addWidget(listView1, 1);
    layout->addLayout(links);
    resize(480, 360);

    // This signal also fires while addFound() fills in a row, not just when the user ticks a box.
    // So updateButton() can run on half-filled rows, which is fine as it only reads check states.
    connect(listView1, &QTreeWidget::itemChanged, this, [this] { updateButton(); });
    connect(refreshLink, &QLabel::linkActivated, this, [this] { refresh(); });
    connect(addAnotherLink, &QLabel::linkActivated, this, [this] {
        const QString folder = chooseFolder(this, QStringLiteral("Choose location of backups to import"));
        if (!folder.isEmpty())
            addAnotherLocation(FilePath(folder.toStdWString()));
    });
    connect(button2, &QPushButton::clicked, this, &ImportOthersBackupsDialog::importBackups);
    connect(button3, &QPushButton::clicked, this, &QDialog::reject);

    // With a given root, only that location is searched. Refresh is hidden because it would search
    // all removable storage instead; adding another location by hand remains possible.
    if (optionalRootDir) {
        refreshLink->hide();
        std::map<FilePath, std::string> found;
        if (importer)
            importer->findImportLocationsOnDrive(*optionalRootDir, found);
        addFound(found);
    } else {
        refresh();
    }
}

// Only adds rows. Locations listed before stay, along with their ticks, even if their drive has
// since been removed.
void ImportOthersBackupsDialog::refresh() {
    std::map<FilePath, std::string> found;
    if (importer)
        importer->findImportLocationsOnAllRemovableStorage(found);
    addFound(found);
}

// Lists each folder once, using alreadyFound as the memory across calls. If a refresh finds two
// folders and one is already listed, one row is added, and a row the user has unticked is not
// ticked again. New rows start ticked.
void ImportOthersBackupsDialog::addFound(const std::map<FilePath, std::string>& found) {
    for (const auto& [folder, owner] : found) {
        if (std::find(alreadyFound.begin(), alreadyFound.end(), folder) != alreadyFound.end())
            continue;
        alreadyFound.push_back(folder);
        // Constructing the item with the tree as parent both appends the row and gives the tree
        // ownership.
        auto* item = new QTreeWidgetItem(listView1);
        if (importingOthers) {
            item->setText(0, QString::fromStdString(owner));
            item->setText(1, QString::fromStdWString(folder));
        } else {
            item->setText(0, QString::fromStdWString(folder));
        }
        // The folder is kept as data in both modes, so that the import methods need not know which
        // column shows it.
        item->setData(0, Qt::UserRole, QString::fromStdWString(folder));
        item->setCheckState(0, Qt::Checked);
    }
    updateButton();
}

// Tries the folder itself first. Only if it is not a backup location and is the root of a drive is
// the whole drive searched, so picking an ordinary folder never starts a wider search.
void ImportOthersBackupsDialog::addAnotherLocation(const FilePath& folder) {
    std::string owner;
    if (importer && importer->checkDirForImport(folder, owner)) {
        addFound({{folder, owner}});
        return;
    }
    // addFound() returns nothing, so the row count before and after shows whether the search added
    // a location.
    const int before = listView1->topLevelItemCount();
    if (importer && Platform::isDriveRoot(folder)) {
        std::map<FilePath, std::string> found;
        importer->findImportLocationsOnDrive(folder, found);
        addFound(found);
    }
    if (listView1->topLevelItemCount() == before && services.prompts)
        services.prompts->information(QStringLiteral("No backups could be found here."));
}

// The import button is enabled while at least one row is ticked; an empty list disables it.
void ImportOthersBackupsDialog::updateButton() {
    bool any = false;
    for (int i = 0; i < listView1->topLevelItemCount(); ++i)
        any = any || listView1->topLevelItem(i)->checkState(0) == Qt::Checked;
    button2->setEnabled(any);
}

// The code must be set, as it is dereferenced without a test. The numbers are those that
// runImport() took from the core's exception; any number outside 0 to 3 is shown with the core's
// own message.
QString ImportOthersBackupsDialog::othersError(const Importer::Outcome& outcome) {
    switch (*outcome.code) {
    case 0:
        return QStringLiteral("No backups could be found");
    case 1:
        return QStringLiteral("You haven't given permission to this user to backup thier files");
    case 2:
        return QStringLiteral("Couldn't get information about buddy from ") +
               QString::fromStdString(importer->centralServerHost()) + QStringLiteral(" server");
    case 3:
        return QStringLiteral("Ran out of available space to import files");
    default:
        return QStringLiteral("An error occurred: ") + QString::fromStdString(outcome.message);
    }
}

// Collects the ticked rows, runs the import that fits the mode and closes the dialog. Rows listed
// here were found through the importer, which is why the import methods use it without a null
// test.
void ImportOthersBackupsDialog::importBackups() {
    std::vector<QTreeWidgetItem*> ticked;
    for (int i = 0; i < listView1->topLevelItemCount(); ++i)
        if (listView1->topLevelItem(i)->checkState(0) == Qt::Checked)
            ticked.push_back(listView1->topLevelItem(i));
    // Must happen before the import, because an empty list afterwards is taken to mean that
    // nothing was attempted.
    importResults.clear();
    if (importingOthers)
        importOthers(ticked);
    else
        importMine(ticked);
    // Happens when every ticked buddy location was passed over, for instance because permission
    // was refused. An import that was tried and failed does leave a result, so the dialog then
    // ends as Accepted.
    if (importResults.empty()) {
        if (services.prompts)
            services.prompts->information(QStringLiteral("No backups were chosen to be imported."));
        done(QDialog::Rejected);
        return;
    }
    done(QDialog::Accepted);
}

// Works in two passes. The first settles ownership and permission for all items, so that the
// questions come before the long work and the number of steps is known. The second imports what
// was permitted, one location at a time, and a summary follows.
void ImportOthersBackupsDialog::importOthers(const std::vector<QTreeWidgetItem*>& items) {
    DialogPrompts* prompts = services.prompts;
    std::vector<std::pair<FilePath, QString>> permitted;
    for (QTreeWidgetItem* item : items) {
        const FilePath folder(item->data(0, Qt::UserRole).toString().toStdWString());
        const QString id = item->text(0);
        std::string owner;
        // Time has passed since the row was listed, and the drive may have been removed or
        // swapped. The folder is checked again and skipped unless its owner is still the one shown
        // in the row.
        if (!importer->checkDirForImport(folder, owner) || QString::fromStdString(owner) != id)
            continue;
        // A buddy without permission is imported only after the user agrees. With no prompts
        // nobody can be asked, so the location is skipped.
        if (!importer->isBuddyAllowed(owner)) {
            if (!prompts ||
                !prompts->binary(
                    QStringLiteral("You haven't yet given permission for the owner of these backups to "
                                   "backup to you.\n\nGive backup permission to ") +
                        quoted(id) + QStringLiteral("?"),
                    QStringLiteral("Permit Buddy"), QStringLiteral("Cancel")))
                continue;
            // Agreement alone is not enough: if granting the permission fails, the location is
            // skipped as well.
            if (!importer->permitBuddy(owner))
                continue;
        }
        permitted.emplace_back(folder, id);
    }
    const size_t n = permitted.size();
    for (size_t i = 0; i < n; ++i) {
        const FilePath folder = permitted[i].first;
        const QString id = permitted[i].second;
        // The step prefix appears only for several locations. With three, the first caption begins
        // "Step 1 of 3: "; with one, it starts directly with "Importing".
        const QString caption = (n > 1 ? QStringLiteral("Step %1 of %2: ").arg(i + 1).arg(n) : QString()) +
                                QStringLiteral("Importing Backups from buddy ") + quoted(id);
        // Starts out as a success with zero bytes; the work below fills in what differs. An unset
        // errorMessage is what the summary counts as success.
        ImportFilesResult result{QString::fromStdWString(folder), id, std::nullopt, 0};
        auto work = [&](ActivityAndProgressCallback* progress) {
            try {
                const Importer::Outcome outcome = importer->runImport(folder, progress);
                // Copied before the error is looked at, so that a failed import still reports how
                // much was brought in.
                result.bytesImported = outcome.bytes;
                // An error code takes precedence over a cancel. The sink is asked only when the
                // import reported no error, to catch a Cancel that did not surface as an
                // exception.
                if (outcome.code)
                    result.errorMessage = othersError(outcome);
                else if (wasCancelled(progress))
                    result.errorMessage = QStringLiteral("The import was cancelled by the user");
            } catch (ThreadInterruptedException&) {
                result.errorMessage = QStringLiteral("The import was cancelled by the user");
            } catch (ExceptionWithLine& e) {
                result.errorMessage =
                    QStringLiteral("An error occurred: ") + QString::fromStdString(e.getMessage());
            } catch (std::exception& e) {
                if (prompts)
                    prompts->fatalError(
                        QStringLiteral("Caught error in ImportOthersBackupsDialog::importOthersFilesAsync"),
                        &e);
            }
        };
        // The result is copied into the list right after this call, so the work must have ended by
        // the time run() returns.
        if (services.busy)
            services.busy->run(this, caption, true, work);
        else
            work(nullptr);
        importResults.push_back(result);
    }
    // Leaves the message to importBackups(). Going on would also choose the wrong heading, since
    // zero failures out of zero results compares equal and reads as failed.
    if (importResults.empty())
        return;
    size_t failed = 0;
    QString lines;
    for (const ImportFilesResult& result : importResults) {
        const QString size = prompts ? prompts->fileSizeStringShort(result.bytesImported) : QString();
        // Each location gives one entry, such as "ID - Failed: Ran out of available space to
        // import files. Imported ..." followed by the size. The size is included for failures too.
        lines +=
            result.id + QStringLiteral(" - ") +
            (result.errorMessage ? QStringLiteral("Failed: ") + *result.errorMessage + QStringLiteral(". ")
                                 : QStringLiteral("Success. ")) +
            QStringLiteral("Imported ") + size + QStringLiteral(" of backups") + QStringLiteral("\n\n");
        failed += result.errorMessage ? 1 : 0;
    }
    // With three results, three failures give "failed", one or two give "partially successful" and
    // none gives "successful".
    const QString headingText = failed == importResults.size() ? QStringLiteral("Imports failed")
                                : failed > 0 ? QStringLiteral("Imports partially successful")
                                             : QStringLiteral("Imports successful");
    if (prompts)
        prompts->information(headingText + QStringLiteral(".\n\nDetails:\n\n") + lines);
}

// Imports the user's own backups. There is no owner or permission pass here, so each ticked item
// leads to one import and one result.
void ImportOthersBackupsDialog::importMine(const std::vector<QTreeWidgetItem*>& items) {
    DialogPrompts* prompts = services.prompts;
    const size_t n = items.size();
    for (size_t i = 0; i < n; ++i) {
        const FilePath folder(items[i]->data(0, Qt::UserRole).toString().toStdWString());
        const QString caption = (n > 1 ? QStringLiteral("Step %1 of %2: ").arg(i + 1).arg(n) : QString()) +
                                QStringLiteral("Importing Backups");
        // The ID stays empty, as the owner is the user; the summary names the location instead.
        ImportFilesResult result{QString::fromStdWString(folder), QString(), std::nullopt, 0};
        auto work = [&](ActivityAndProgressCallback* progress) {
            try {
                const Importer::Outcome outcome = importer->runImport(folder, progress);
                result.bytesImported = outcome.bytes;
                // Codes 0 and 4 have their own wording here. Code 4, a location that was added
                // before, points the user to the Restore tab; the rest show the core's message.
                if (outcome.code) {
                    if (*outcome.code == 0)
                        result.errorMessage = QStringLiteral("No backups could be found");
                    else if (*outcome.code == 4)
                        result.errorMessage =
                            QStringLiteral("Import location had already been added. To restore "
                                           "your files click on the Restore tab.");
                    else
                        result.errorMessage =
                            QStringLiteral("An error occurred: ") + QString::fromStdString(outcome.message);
                }
            } catch (ExceptionWithLine& e) {
                result.errorMessage =
                    QStringLiteral("An error occurred: ") + QString::fromStdString(e.getMessage());
            } catch (std::exception& e) {
                if (prompts)
                    prompts->fatalError(
                        QStringLiteral("Caught error in ImportOthersBackupsDialog::importMyFilesAsync"), &e);
            }
        };
        if (services.busy)
            services.busy->run(this, caption, true, work);
        else
            work(nullptr);
        importResults.push_back(result);
    }
    if (importResults.empty())
        return;
    QString lines;
    size_t failed = 0;
    // Only failures are listed in detail. Successful locations are left out and merely influence
    // the heading below.
    for (const ImportFilesResult& result : importResults) {
        if (!result.errorMessage)
            continue;
        ++failed;
        lines += QStringLiteral("Failed to import data from ") + result.location + QStringLiteral(": ") +
                 *result.errorMessage + QStringLiteral("\n\n");
    }
    QString text;
    // With three locations, one or two failures give "Not all of the locations", while three give
    // the text for a complete failure. The reassuring text about restoring needs every import to
    // have succeeded.
    if (failed > 0)
        text = (failed < importResults.size()
                    ? QStringLiteral("Not all of the locations could be imported. Details:\n\n")
                    : QStringLiteral("The data could not imported. Details:\n\n")) +
               lines;
    else
        text = QStringLiteral(
            "Your backups were successfully reloaded. You can now restore your files as normal.\n\n"
            "The backup location will be automatically removed next time you restart Corvane");
    if (prompts)
        prompts->information(text);
}

// ---- drive spotted ----

RemovableDriveInserted::RemovableDriveInserted(const FilePath& drivePath, bool backup, DialogPrompts* prompts,
                                               std::function<std::string(const FilePath&)> volumeLabel,
                                               std::function<uint64_t(const FilePath&)> freeSpace,
                                               QWidget* parent)
    : QDialog(parent) {
    DotNetUtils::setupForm(*this);
    DotNetUtils::setupForm(*this);
    // An empty function selects the platform's own query. The defaults must be set before first
    // use, because calling an empty std::function throws.
    if (!volumeLabel)
        volumeLabel = [](const FilePath& drive) { return Platform::getVolumeLabel(drive); };
    if (!freeSpace)
        freeSpace = [](const FilePath& drive) { return Platform::getFreeDiskSpace(drive); };
    setWindowTitle(QStringLiteral("Corvane - Drive Spotted"));
    auto* picture = new QLabel(this);
    picture->setPixmap(SystemIconList::get_Instance().getDriveImage(true));
    const QString drive = QString::fromStdWString(drivePath);
    const QString label = QString::fromStdString(volumeLabel(drivePath));
    // A drive E: labelled "Backup" is shown as "Backup (E:)"; without a label the path stands
    // alone.
    driveName =
        textLabel(label.isEmpty() ? drive : label + QStringLiteral(" (") + drive + QLatin1Char(')'), this);
    // Stays 0 if the free space can't be read. The failure is logged and the dialog still appears,
    // showing zero free.
    uint64_t free = 0;
    try {
        free = freeSpace(drivePath);
    } catch (ExceptionWithLine& e) {
        LOG_WARNING("Couldn't read the free space of " + drivePath.toUTF8() + ": " + e.getMessage());
    }
    driveFree = textLabel((prompts ? prompts->fileSizeStringShort(free) : QString::number(free)) +
                              QStringLiteral(" free"),
                          this);
    // The backup flag changes only the question and the caption of the first button; the result
    // codes are the same in both cases.
    question = textLabel(
        backup ? QStringLiteral("Corvane has spotted a removable drive inserted.\n\nWould you like to "
                                "backup to this?")
               : QStringLiteral("Import backups from this removable/USB drive?"),
        this);
    useButton = new QPushButton(
        backup ? QStringLiteral("&Use drive for backups") : QStringLiteral("&Import backups"), this);
    neverButton = new QPushButton(QStringLiteral("Ne&ver for this drive"), this);
    notNowButton = new QPushButton(QStringLiteral("&Not Now"), this);
    // Makes Enter accept the drive.
    useButton->setDefault(true);
    auto* grid = new QGridLayout;
    // The picture spans both rows, beside the drive's name and its free space.
    grid->addWidget(picture, 0, 0, 2, 1);
    grid->addWidget(driveName, 0, 1);
    grid->addWidget(driveFree, 1, 1);
    grid->setColumnStretch(1, 1);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(useButton);
    buttons->addWidget(neverButton);
    buttons->addWidget(notNowButton);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(grid);
    layout->addWidget(question);
    layout->addLayout(buttons);
    // The dialog ends with Yes or No for these two buttons, and with QDialog::Rejected for Not
    // Now, so a caller has to tell three outcomes apart. No means the drive is not to be offered
    // again, unlike Not Now.
    connect(useButton, &QPushButton::clicked, this, [this] { done(Yes); });
    connect(neverButton, &QPushButton::clicked, this, [this] { done(No); });
    // Escape rejects: "Not Now".
    connect(notNowButton, &QPushButton::clicked, this, &QDialog::reject);
}

} // namespace Velmora::Frontend
