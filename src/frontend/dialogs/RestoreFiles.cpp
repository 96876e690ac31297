/*
 * Drives a restore from the choice of files to the text that tells how it ended. The wizard keeps
 * its step in page; showPage switches panels, onAction turns the one button into next, finish or
 * reset, and finish hands the tree and the options to DoRestore. DoRestore is static and gets what
 * it needs through its arguments, so restoreFilesAndDirs can use it with two path lists and a
 * dialog instead. Inside it, recoverFilesHelper runs the engine and resultText turns the problems
 * into one text, where null means there is nothing to report. The tree must be read before the
 * work starts, and the result is read only after it has ended.
 */
#include "frontend/dialogs/RestoreFiles.h"

#include "frontend/views/CVIcons.h"
#include "frontend/widgets/DotNetUtils.h"
#include "platform/Exceptions.h"

#include <QApplication>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QIcon>
#include <QScreen>
#include <QStyle>
#include <QThread>
#include <QVBoxLayout>
#include <limits>

namespace Velmora::Frontend {
namespace {

// An unset text becomes an empty path, so the engine calls get an empty path for a missing source
// root or for the original location.
FilePath toPath(const std::optional<QString>& text) {
    return text ? FilePath(text->toStdWString()) : FilePath();
}

} // namespace

RestoreFilesInProgress1::RestoreFilesInProgress1(QWidget* parent) : QWidget(parent) {
    picture = new QLabel(this);
    text = new QLabel(this);
    text->setWordWrap(true);
    resultBox = new QPlainTextEdit(this);
    resultBox->setReadOnly(true);
    // Stays hidden until a restore ends with something to list; finish hides it again at the start
    // of each run.
    resultBox->hide();
    auto* top = new QHBoxLayout;
    top->addWidget(picture, 0, Qt::AlignTop);
    top->addWidget(text, 1);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addWidget(resultBox, 1);
    // While the result box is hidden, this stretch takes the free height and keeps the picture and
    // text at the top. Once the box shows, its stretch factor of 1 gives it the room instead.
    layout->addStretch(0);
}

// Builds the frame around the step panels, but not the panels themselves: showPage makes each one
// when it is first needed. The closing Reset call brings up step 1, so it has to come after the
// widgets, the layout and the services are in place.
RestoreFiles::RestoreFiles(RestoreServices restoreServices, QWidget* parent)
    : QWidget(parent), services(std::move(restoreServices)) {
    DotNetUtils::setupControl(*this);
    label1 = new QLabel(this);
    QFont bold = label1->font();
    bold.setBold(true);
    label1->setFont(bold);
    panels = new QStackedWidget(this);
    action = new QPushButton(this);
    back = new QLabel(QStringLiteral("<a href=\"back\">Back</a>"), this);
    syncGroup = new QGroupBox(this);
    auto* syncPicture = new QLabel(syncGroup);
    syncPicture->setPixmap(CVIcons::warningImage());
    auto* syncText = new QLabel(
        QStringLiteral(
            "Some of your buddies haven't been contacted yet. Until all buddies are contacted, the list of "
            "files may not show the latest backed up files.  To fix this, ask your buddies to log in."),
        syncGroup);
    syncText->setWordWrap(true);
    syncRow = new QLabel(syncGroup);
    syncRow->setWordWrap(true);
    auto* syncLayout = new QGridLayout(syncGroup);
    syncLayout->addWidget(syncPicture, 0, 0, 2, 1, Qt::AlignTop);
    syncLayout->addWidget(syncText, 0, 1);
    syncLayout->addWidget(syncRow, 1, 1);
    syncLayout->setColumnStretch(1, 1);
    // Hidden at first; updateSyncWarning alone decides when the group shows.
    syncGroup->hide();

    auto* bottom = new QHBoxLayout;
    bottom->addWidget(back);
    bottom->addStretch(1);
    bottom->addWidget(action);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(label1);
    layout->addWidget(syncGroup);
    layout->addWidget(panels, 1);
    layout->addLayout(bottom);

    connect(action, &QPushButton::clicked, this, &RestoreFiles::onAction);
    // Only step 2 has a way back. The page test keeps a late click from leaving the progress
    // panel.
    connect(back, &QLabel::linkActivated, this, [this] {
        if (page == 1)
            showPage(0);
    });
    // The sync state is polled once a second, since locationsNotInSync is a plain query with no
    // signal. The timer runs for the widget's whole life, and a tick does nothing while the view
    // is hidden.
    buddiesSyncedTimer.setInterval(1000);
    connect(&buddiesSyncedTimer, &QTimer::timeout, this, [this] {
        if (isVisible())
            updateSyncWarning();
    });
    buddiesSyncedTimer.start();
    Reset();
}

void RestoreFiles::Reset() {
    // The main window shows the view again also while the busy dialog runs the restore.
    if (restoring)
        return;
    // showPage comes first because it creates WhichFiles on the first call, and Refresh needs it.
    showPage(0);
    WhichFiles->Refresh(true);
    // Refresh sets its tick boxes without emitting ItemsChecked, so the button stays off until the
    // user changes a tick. The options panel is not touched here and keeps its earlier choices.
    action->setEnabled(false);
}

// Makes the panel of a step on its first visit and reuses it afterwards, so going from step 2 back
// to step 1 keeps the ticks, and going forward again keeps the options. The panels belong to the
// stacked widget.
void RestoreFiles::showPage(int newPage) {
    page = newPage;
    switch (page) {
    case 0:
        if (!WhichFiles) {
            WhichFiles = new RestoreFilesWhich(services.state, panels);
            panels->addWidget(WhichFiles);
            connect(WhichFiles, &RestoreFilesWhich::ItemsChecked, this, [this] {
                // The tick signal matters only in step 1. A change in either direction enables the
                // button.
                if (page == 0)
                    action->setEnabled(true);
            });
        }
        panels->setCurrentWidget(WhichFiles);
        label1->setText(QStringLiteral("Step 1 of 3: Choose which files to restore"));
        action->setText(QStringLiteral("&Next"));
        action->show();
        back->hide();
        break;
    case 1:
        if (!Options) {
            Options = new RestoreFilesOptions(services.dialogs.prompts, panels);
            panels->addWidget(Options);
        }
        panels->setCurrentWidget(Options);
        label1->setText(QStringLiteral("Step 2 of 3: Choose restore options"));
        action->setText(QStringLiteral("&Finish"));
        // Step 2 starts with valid defaults, so its button is on at once; the folder is checked
        // later, in finish.
        action->setEnabled(true);
        action->show();
        back->show();
        break;
    // Only the panel is switched here. finish sets the title, the texts and the button, because
    // they change while this same page stays up.
    default:
        if (!lastPanel) {
            lastPanel = new RestoreFilesInProgress1(panels);
            panels->addWidget(lastPanel);
        }
        panels->setCurrentWidget(lastPanel);
        back->hide();
        break;
    }
    // Needed on each page change, because the warning belongs to step 1 and has to go when the
    // user moves on.
    updateSyncWarning();
}

// The one button acts by page: 0 moves to the options, 1 starts the restore, and 2, where it reads
// Reset once the restore has ended, goes back to step 1.
void RestoreFiles::onAction() {
    if (page == 0) {
        showPage(1);
    } else if (page == 1) {
        finish();
    } else {
        Reset();
    }
}

// Checks the options, shows step 3, runs the restore and then fills the same panel with the
// outcome. A refused folder leaves the user on step 2 with nothing changed.
void RestoreFiles::finish() {
    if (!Options->Validate())
        return;
    // Must come before the lines that use lastPanel, since this call creates it on the first
    // restore.
    showPage(2);
    label1->setText(QStringLiteral("Step 3 of 3: Restore in progress"));
    // Hidden for the length of the run, so a second restore cannot be started from this button.
    action->hide();
    lastPanel->picture->setPixmap(CVIcons::informationImage());
    lastPanel->text->setText(QStringLiteral("The requested files are being restored. You can continue to use "
                                            "your computer while this is happening."));
    lastPanel->resultBox->hide();
    RecoverFilesThreadDetails details;
    details.parentForm = this;
    details.whichFiles = WhichFiles;
    details.date = Options->RestoreWhen();
    details.recoverTo = Options->RestoreTo();
    // Set just around the call, so that a Reset arriving meanwhile returns early and leaves the
    // tree and the progress panel alone.
    restoring = true;
    const std::optional<QString> result = DoRestore(details, services);
    restoring = false;
    label1->setText(QStringLiteral("Step 3 of 3: Restore finished"));
    if (!result) {
        lastPanel->picture->setPixmap(CVIcons::tick24());
        lastPanel->text->setText(QStringLiteral("Files restored successfully."));
    } else {
        lastPanel->picture->setPixmap(CVIcons::warningImage());
        lastPanel->text->setText(QStringLiteral("Not all files were restored. Please view errors below."));
        lastPanel->resultBox->setPlainText(*result);
        lastPanel->resultBox->show();
    }
    action->setText(QStringLiteral("Reset"));
    action->setEnabled(true);
    action->show();
}

void RestoreFiles::directoriesChanged(const std::vector<FilePath>& folders) {
    // Widgets may be touched only on their own thread. A call from another thread is queued with
    // its own copy of the list, because the caller's vector may be gone by the time it runs.
    if (QThread::currentThread() != thread()) {
        QMetaObject::invokeMethod(
            this, [this, folders] { directoriesChanged(folders); }, Qt::QueuedConnection);
        return;
    }
    if (page == 0 && WhichFiles && WhichFiles->isVisible())
        WhichFiles->directoriesChanged(folders);
    updateSyncWarning();
}

// Shows the warning only in step 1 and only while at least one location is out of sync. Without a
// locationsNotInSync function there is nothing to ask, so the group stays hidden.
void RestoreFiles::updateSyncWarning() {
    if (page != 0 || !services.locationsNotInSync) {
        syncGroup->hide();
        return;
    }
    const std::vector<QString> names = services.locationsNotInSync();
    if (names.empty()) {
        syncGroup->hide();
        return;
    }
    CVIcons::offlineBuddySmall(); // registers the pictures
    QString row = QStringLiteral("Buddies yet to be contacted: ");
    for (size_t i = 0; i < names.size(); ++i) {
        // Remote names are plain text.
        row += QStringLiteral("<img src=\"") +
               CVIcons::resourcePath(QStringLiteral("buddyOfflineSmall.Image")) +
               QStringLiteral("\" width=16 height=16> ") + names[i].toHtmlEscaped();
        // A comma goes between names but not after the last: two names give one comma, a single
        // name none.
        if (i + 1 < names.size())
            row += QStringLiteral(", ");
    }
    // Fixed to rich text so that the picture tags are drawn and the format is not left to Qt's
    // guess.
    syncRow->setTextFormat(Qt::RichText);
    syncRow->setText(row);
    syncGroup->show();
}

std::vector<RestoreProblem> RestoreFiles::recoverFilesHelper(RestoreRun& restore, bool& cancelled,
                                                             DialogPrompts* prompts,
                                                             ActivityAndProgressCallback* progress) {
    // Without prompts nobody can agree to the long paths, so that case counts as declined:
    // cancelled is set and run is never called.
    if (restore.checkForMaxPathIssues() && !(prompts && prompts->confirmRecoverTooLongPath())) {
        cancelled = true;
        return {};
    }
    return restore.run(progress);
}

// Joins the problems in their given order, with a blank line after each, and puts the cancel
// sentence last. With no problems and cancelled set, the text is that sentence alone.
std::optional<QString> RestoreFiles::resultText(const std::vector<RestoreProblem>& problems, bool cancelled) {
    QString text;
    for (const RestoreProblem& problem : problems) {
        QString format;
        switch (problem.code) {
        case 0:
            format = QStringLiteral("A file problem occurred with file %1: %2");
            break;
        case 1:
            format = QStringLiteral("The integrity check failed for file %1: %2");
            break;
        case 2:
            format = QStringLiteral("The data doesn't exist on any buddy for file %1: %2");
            break;
        default:
            format = QStringLiteral("An error occurred for file %1: %2");
            break;
        }
        // The two-argument form of arg fills both places in one pass, so a path that itself
        // contains %2 stays as it is. Code 1 with path a%2.txt and text bad gives "The integrity
        // check failed for file a%2.txt: bad".
        text +=
            format.arg(QString::fromStdWString(problem.originalPath), QString::fromStdString(problem.text)) +
            QStringLiteral("\n\n");
    }
    // A cancel that reached the engine comes back as its problems so far, or none: either way the
    // user is told that the restore did not run to its end.
    if (cancelled)
        text += QStringLiteral("The restore was cancelled by the user.");
    if (text.isEmpty())
        return std::nullopt;
    return text;
}

// Collects the input on the calling thread, then runs the work under the busy dialog, or directly
// with no progress sink if there is none.
std::optional<QString> RestoreFiles::DoRestore(const RecoverFilesThreadDetails& details,
                                               const RestoreServices& services) {
    // The tree is read here, on the interface thread, before the work starts.
    BackupSets selectionSets(nullptr);
    // Stays unset for a restore from lists; the work below tests it to choose between
    // fromSelection and fromLists.
    std::optional<BackupSets::Changes> selection;
    if (details.whichFiles) {
        selection.emplace(selectionSets.makeChanges());
        selection->virtualMode = true; // a description only: the files may be gone from disk
        details.whichFiles->getChosenFiles(*selection);
    }
    const FilePath sourceRoot = toPath(details.rootDir);
    const FilePath target = toPath(details.recoverTo);
    // The limit is in Unix milliseconds: one second after the epoch gives 1000. Without a date the
    // largest possible value is used, so that no backup is too new.
    const TimeStamp pointInTime = details.date ? TimeStamp::fromUnixMs(details.date->toMSecsSinceEpoch())
                                               : TimeStamp(std::numeric_limits<int64_t>::max());
    DialogPrompts* prompts = services.dialogs.prompts;
    std::optional<QString> result;
    // Captures the locals by reference, so the busy dialog's run has to finish the work before it
    // returns.
    auto work = [&](ActivityAndProgressCallback* progress) {
        bool cancelled = false;
        std::vector<RestoreProblem> problems;
        try {
            std::unique_ptr<RestoreRun> restore =
                selection
                    ? services.engine->fromSelection(*selection, sourceRoot, target, pointInTime, progress)
                    : services.engine->fromLists(details.files, details.directories, sourceRoot, target,
                                                 pointInTime, progress);
            problems = recoverFilesHelper(*restore, cancelled, prompts, progress);
            // The engine ends a cancelled run itself and returns; the sink tells whether it was.
            if (!cancelled && progress)
                progress->progressUnknown();
        } catch (ThreadInterruptedException&) {
            // Caught ahead of std::exception so that an interruption counts as a cancel and not as
            // an error. If it comes after the engine returned, problems is already filled and the
            // text lists them before the cancel sentence.
            cancelled = true;
        } catch (std::exception& e) {
            if (prompts)
                prompts->fatalError(QStringLiteral("Caught error in RestoreFiles::recoverFilesAsync"), &e);
            return;
        }
        result = resultText(problems, cancelled);
    };
    if (services.dialogs.busy)
        services.dialogs.busy->run(details.parentForm, QString(), true, work);
    else
        work(nullptr);
    return result;
}

// Asks about buddies out of sync, shows the options and runs the restore. Declining the question
// or leaving the dialog ends it with nothing restored.
void RestoreFiles::restoreFilesAndDirs(QWidget* parent, const std::vector<FilePath>& files,
                                       const std::vector<FilePath>& dirs,
                                       const std::optional<QString>& sourceRoot, bool keepOnTop,
                                       const RestoreServices& services,
                                       const std::function<void(RestoreFilesOptionsDialog&)>& beforeShow) {
    DialogPrompts* prompts = services.dialogs.prompts;
    if (services.locationsNotInSync && !services.locationsNotInSync().empty() && prompts &&
        !prompts->notAllBuddiesSynced())
        return;
    RestoreFilesOptionsDialog dialog(prompts, parent);
    // Set before the dialog shows, because changing window flags hides a window that is already
    // visible.
    if (keepOnTop)
        dialog.setWindowFlag(Qt::WindowStaysOnTopHint, true);
    // With no parent to be placed over, the dialog goes to the middle of the primary screen's
    // usable area.
    if (!parent && QGuiApplication::primaryScreen())
        dialog.move(QGuiApplication::primaryScreen()->availableGeometry().center() - dialog.rect().center());
    if (beforeShow)
        beforeShow(dialog);
    // The dialog accepts only after its own validation, so the options are read below without
    // another check.
    if (dialog.exec() != QDialog::Accepted)
        return;
    RecoverFilesThreadDetails details;
    details.files = files;
    details.directories = dirs;
    details.rootDir = sourceRoot;
    details.recoverTo = dialog.options()->RestoreTo();
    details.date = dialog.options()->RestoreWhen();
    details.parentForm = parent;
    const std::optional<QString> result = DoRestore(details, services);
    if (result && prompts)
        prompts->textBox(QStringLiteral("Not all files were restored. Please view errors below."), *result);
}

} // namespace Velmora::Frontend
