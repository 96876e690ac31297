/*
 * Shows the readable versions of one file as rows and restores the one the user picks.
 * ShowDialog() calls fill(), which reads the versions and keeps a copy of each in rows, with its
 * index stored on the list item; the dialog opens only if a run was found. The button, the menu
 * entry and a double-click all lead to recoverSelected(), which follows that index back to the
 * version, asks for a target and runs the restore through the busy service if there is one.
 */
#include "frontend/dialogs/RecoverVersion.h"

#include "frontend/dialogs/RestoreFiles.h"
#include "frontend/views/TreeIcons.h"
#include "frontend/widgets/DotNetUtils.h"
#include "platform/Logging.h"
#include "watch/Version.h"

#include <QApplication>
#include <QDateTime>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLocale>
#include <QVBoxLayout>

namespace Velmora::Frontend {
namespace {

// The item data role under which fill() stores a row's index into rows and recoverSelected() reads
// it back.
constexpr int ROW_ROLE = Qt::UserRole + 3;

// The culture's general date and time: short date, time with seconds.
QString generalDateTime(const QDateTime& time) {
    // The long format is used because it carries seconds, but it also has a time zone mark, "t".
    // Taking that out turns "h:mm:ss AP t" into "h:mm:ss AP".
    QLocale locale;
    QString timeFormat = locale.timeFormat(QLocale::LongFormat);
    timeFormat.remove(QStringLiteral(" t")).remove(QLatin1Char('t'));
    return locale.toString(time.date(), QLocale::ShortFormat) + QLatin1Char(' ') +
           locale.toString(time.time(), timeFormat.trimmed());
}

} // namespace

RecoverVersion::RecoverVersion(Services recoverServices, QWidget* parent)
    : QDialog(parent), services(std::move(recoverServices)) {
    DotNetUtils::setupForm(*this);
    // Filled in here so that recoverSelected() can call it without a test. The prompts, the busy
    // dialog and locationsForVersion may stay unset and are tested where they are used; the engine
    // is not, so it must be set before a restore.
    if (!services.chooseTarget)
        services.chooseTarget = [](QWidget* owner, const QString& start) {
            return QFileDialog::getSaveFileName(owner, QString(), start);
        };
    auto* label1 = new QLabel(QStringLiteral("Versions"), this);
    QFont bold = label1->font();
    bold.setBold(true);
    label1->setFont(bold);
    listView1 = new QTreeWidget(this);
    listView1->setRootIsDecorated(false);
    listView1->setSelectionMode(QAbstractItemView::SingleSelection);
    listView1->setSelectionBehavior(QAbstractItemView::SelectRows);
    listView1->setHeaderLabels({QStringLiteral("Date"), QStringLiteral("Size"),
                                QStringLiteral("Compressed Size"), QStringLiteral("Backed Up To")});
    listView1->setContextMenuPolicy(Qt::CustomContextMenu);
    contextMenu1 = new QMenu(this);
    QAction* save = contextMenu1->addAction(QStringLiteral("Save Version"));
    button1 = new QPushButton(QStringLiteral("Restore Version..."), this);
    cancelButton = new QPushButton(QStringLiteral("OK"), this);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(button1);
    buttons->addStretch(1);
    buttons->addWidget(cancelButton);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(label1);
    layout->addWidget(listView1, 1);
    layout->addLayout(buttons);
    resize(640, 320);

    connect(save, &QAction::triggered, this, &RecoverVersion::recoverSelected);
    connect(button1, &QPushButton::clicked, this, &RecoverVersion::recoverSelected);
    connect(cancelButton, &QPushButton::clicked, this, &QDialog::accept);
    connect(listView1, &QTreeWidget::itemDoubleClicked, this, [this] { recoverSelected(); });
    // The position arrives in the viewport's coordinates, not those of the whole list with its
    // header, so it is mapped from the viewport.
    connect(listView1, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& at) { contextMenu1->popup(listView1->viewport()->mapToGlobal(at)); });
}

bool RecoverVersion::fill(const FilePath& filePath, WatchedFilesType type) {
    path = filePath;
    std::vector<WatchedFile> runs;
    WatchedFiles::getWatchedFilesForPath(filePath, runs, type, DBCV_NONE);
    // The list and rows are emptied together, since each item's tag is an index into rows. This
    // comes before the early return, so a path without runs leaves no entries of the previous file
    // behind.
    listView1->clear();
    rows.clear();
    if (runs.empty())
        return false;
    const QString pathText = QString::fromStdWString(filePath);
    setWindowTitle(QStringLiteral("Details for ") + pathText);
    TreeIcons& icons = sharedTreeIcons();
    // Looked up once, as all rows belong to the same file.
    const QIcon icon = icons.icon(icons.fileIcon(QString::fromStdWString(filePath.getNamePart())));
    DialogPrompts* prompts = services.dialogs.prompts;
    for (const WatchedFile& run : runs) {
        const uint32_t count = run.getVersionCount();
        for (uint32_t index = 0; index < count; ++index) {
            Version version;
            // A version can fail in two ways, by a false result or by an exception; both leave the
            // flag false and end in the same skip.
            bool readable = false;
            try {
                readable = run.getVersion(index, version);
            } catch (ExceptionWithLine& e) {
                LOG_WARNING("Couldn't read version: " + e.getMessage());
            }
            if (!readable) {
                // The restore engine skips such a version too: the row is left out.
                LOG_WARNING("Expected to get version " + std::to_string(index) + " of " + filePath.toUTF8());
                continue;
            }
            QStringList places;
            if (!version.isLocalCacheDeleted())
                places << QStringLiteral("Local drive (100%)");
            std::map<std::string, uint32_t> locations;
            if (services.locationsForVersion)
                services.locationsForVersion(run, index, locations);
            // The map yields the places in order of name; a location "Office" holding 60 percent
            // reads "Office (60%)".
            for (const auto& [name, percent] : locations)
                places << QStringLiteral("%1 (%2%)").arg(QString::fromStdString(name)).arg(percent);
            auto* row = new QTreeWidgetItem(listView1);
            const QDateTime time =
                QDateTime::fromMSecsSinceEpoch(version.getTimeStamp().toUnixSeconds() * 1000).toLocalTime();
            row->setText(0, generalDateTime(time));
            row->setIcon(0, icon);
            if (prompts) {
                row->setText(1, prompts->fileSizeStringShort(version.getOriginalFileSize()));
                row->setText(2, prompts->fileSizeStringShort(version.getFileDataSize()));
            }
            row->setText(3, places.join(QStringLiteral(", ")));
            // The size before push_back() is the index that the new entry gets. It can differ from
            // the version's index: if version 1 of three cannot be read, the second row has tag 1
            // but stands for version 2.
            row->setData(0, ROW_ROLE, static_cast<qulonglong>(rows.size()));
            rows.push_back({run, index});
        }
    }
    DotNetUtils::fitColumnsToContents(*listView1);
    return true;
}

bool RecoverVersion::ShowDialog(QWidget* caller, const FilePath& filePath, WatchedFilesType type) {
    if (caller)
        caller->setCursor(Qt::WaitCursor);
    const bool found = fill(filePath, type);
    if (found) {
        // Puts the dialog's centre on the caller's. With the caller's centre at (800, 500), a 640
        // by 320 dialog has its own centre at (319, 159) and moves to (481, 341).
        if (caller)
            move(caller->mapToGlobal(caller->rect().center()) - rect().center());
        exec();
    }
    // Done on both outcomes, so the wait cursor does not stay when nothing was found.
    if (caller)
        caller->unsetCursor();
    return found;
}

void RecoverVersion::recoverSelected() {
    DialogPrompts* prompts = services.dialogs.prompts;
    const QList<QTreeWidgetItem*> selected = listView1->selectedItems();
    if (selected.isEmpty()) {
        if (prompts)
            prompts->selectAnItemFirst();
        return;
    }
    // The tag is checked before it is used as an index; an item without one, or with one beyond
    // rows, throws instead of reading outside the vector.
    const QVariant tag = selected.first()->data(0, ROW_ROLE);
    if (!tag.isValid() || tag.toULongLong() >= rows.size())
        THROW_EXCEPTION(Exception("Expected tag set"));
    // A copy, so the choice stays the same whatever happens to rows while the dialogs below are
    // open.
    const WFAndVersion chosen = rows[static_cast<size_t>(tag.toULongLong())];
    const QString dest = services.chooseTarget(this, QString::fromStdWString(path));
    if (dest.isEmpty())
        return;
    // Set by the work through a reference and read after it, so the busy dialog's run() must not
    // return before the work has ended. It stays empty on success and when an exception ended the
    // work, so an error already reported gets no second message.
    std::optional<uint32_t> problemCode;
    auto work = [&](ActivityAndProgressCallback* progress) {
        try {
            std::unique_ptr<RestoreRun> restore = services.engine->oneVersion(
                chosen.wf, chosen.version, FilePath(dest.toStdWString()), progress);
            bool cancelled = false;
            const std::vector<RestoreProblem> problems =
                RestoreFiles::recoverFilesHelper(*restore, cancelled, prompts, progress);
            // Only the first problem is kept, which is enough for a restore of a single file.
            if (!problems.empty())
                problemCode = problems.front().code;
        } catch (ThreadInterruptedException&) {
            // Cancelled in the busy dialog: nothing more to say.
        } catch (std::exception& e) {
            if (prompts)
                prompts->fatalError(QStringLiteral("Caught error in RecoverVersion::recoverFilesWork"), &e);
        }
    };
    const QString caption = QStringLiteral("Recovering file to \"") + dest + QLatin1Char('"');
    // Without a busy service the work runs directly on the calling thread, and the engine gets a
    // null progress callback.
    if (services.dialogs.busy)
        services.dialogs.busy->run(this, caption, true, work);
    else
        work(nullptr);
    // The flag passed along is true for code 0, a problem with the file itself, and false for
    // every other code.
    if (problemCode && prompts)
        prompts->problemOccurredRecoveringFile(QString::fromStdWString(chosen.wf.getFile()),
                                               *problemCode == 0);
}

} // namespace Velmora::Frontend
