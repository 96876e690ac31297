/*
 * Shows the file system as a tree with tick boxes and turns the user's ticks into pending changes
 * to the backup selection. Ticks are recorded in a change set with its own copy of the selection,
 * and the tree and the size count are drawn from that copy; the live selection is touched only
 * when the changes are applied. After each tick the loaded nodes are redrawn and the count
 * restarts. The count reads the change set, so it must be cancelled before the set is replaced or
 * destroyed. A counter shared by the signal handlers tells the view's own edits from the user's.
 */
#include "frontend/views/ChooseBackupsTreeView.h"

#include "platform/Exceptions.h"

#include <QApplication>
#include <QFileInfo>
#include <QLocale>
#include <QVBoxLayout>

namespace Velmora::Frontend {

// Marks a stretch in which the view itself edits the tree, so that the handlers for changed and
// expanded items ignore the signals it causes. It is a counter and not a flag because the
// stretches nest: expandNode holds one while setNodeChecked takes another, and the inner end must
// not switch the handlers back on.
class ChooseBackupsTreeView::ProgramChange {
public:
    explicit ProgramChange(ChooseBackupsTreeView& view) : view(view) { ++view.programChanges; }
    ~ProgramChange() { --view.programChanges; }
    ProgramChange(const ProgramChange&) = delete;
    ProgramChange& operator=(const ProgramChange&) = delete;

private:
    ChooseBackupsTreeView& view;
};

namespace {

// One trailing separator goes, never the whole of "/".
FilePath withoutTrailingSeparator(FilePath path) {
    if (path.size() > 1 && path.back() == PATH_SEP)
        path.pop_back();
    return path;
}

// Qt keeps override cursors on a stack, so each set needs exactly one restore; the destructor
// gives it even when the work throws.
class WaitCursor {
public:
    WaitCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
    ~WaitCursor() { QApplication::restoreOverrideCursor(); }
    WaitCursor(const WaitCursor&) = delete;
    WaitCursor& operator=(const WaitCursor&) = delete;
};

} // namespace

// Leaves the tree empty and without a change set; fullRefresh supplies both. The size label and
// the spinner may be null.
ChooseBackupsTreeView::ChooseBackupsTreeView(std::function<BackupSets*()> sets, DialogServices dialogServices,
                                             QLabel* sizeLabel, QLabel* spinnerPicture, QWidget* parent)
    : QWidget(parent), liveSets(std::move(sets)), services(dialogServices), treeView1(new QTreeWidget(this)),
      fsList(FileSystemList::FILES_ONLY, false), fileSizeLabel(sizeLabel), spinner(spinnerPicture) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(treeView1);
    treeView1->setHeaderHidden(true);
    regularFont = treeView1->font();
    boldFont = regularFont;
    boldFont.setBold(true);
    if (fileSizeLabel && spinner)
        spinner->hide();
    // The count is polled from this timer. The tick that finds it finished stops the timer but
    // still updates the label, so the last figures are shown.
    updateFileSizesTimer.setInterval(50);
    connect(&updateFileSizesTimer, &QTimer::timeout, this, [this] {
        const bool running = sizeBuilder.isRunning();
        if (spinner)
            spinner->setVisible(running);
        if (!running)
            updateFileSizesTimer.stop();
        updateSizeLabel();
    });
    connect(treeView1, &QTreeWidget::itemChanged, this, &ChooseBackupsTreeView::onItemChanged);
    connect(treeView1, &QTreeWidget::itemExpanded, this, [this](QTreeWidgetItem* node) {
        if (programChanges == 0)
            expandNode(node);
    });
}

ChooseBackupsTreeView::~ChooseBackupsTreeView() {
    // The count reads the change set: it ends before the set goes.
    cancelFileSizeWork();
}

// Starts again from the live selection and drops changes not yet applied. With no live sets there
// is no change set, and ticks then have no effect on any selection.
void ChooseBackupsTreeView::newChangeSet() {
    BackupSets* sets = liveSets ? liveSets() : nullptr;
    backupChanges = sets ? std::make_unique<BackupSets::Changes>(sets->makeChanges()) : nullptr;
}

void ChooseBackupsTreeView::fullRefresh() {
    cancelFileSizeWork();
    newChangeSet();
    ProgramChange guard(*this);
    treeView1->clear();
    const QList<QTreeWidgetItem*> nodes = fsList.refreshRootItems(treeView1);
    setChecked(nodes, false);
    startFileSizeWork();
}

void ChooseBackupsTreeView::setChecked(const QList<QTreeWidgetItem*>& nodes, bool recurse) {
    for (QTreeWidgetItem* node : nodes)
        setNodeChecked(node, recurse);
}

// Draws a node from the change set's copy: ticked if backup settings apply to its path, bold if it
// is a folder above a backed-up directory. Nodes without a path, or without a change set, come out
// unticked and in the regular font.
void ChooseBackupsTreeView::setNodeChecked(QTreeWidgetItem* node, bool recurse) {
    if (FileSystemList::isDummyNode(node))
        return;
    const auto item = FileSystemList::itemOf(node);
    if (!item)
        return;
    ProgramChange guard(*this);
    bool ticked = false;
    bool bold = false;
    if (backupChanges && !item->path.empty()) {
        BackupSets& copy = *backupChanges->copy;
        ticked = copy.getBackupSettings(item->path, item->isFolder) != nullptr;
        bold = item->isFolder && copy.isAncestorOfBackupDirectory(withoutTrailingSeparator(item->path), true);
    }
    node->setCheckState(0, ticked ? Qt::Checked : Qt::Unchecked);
    node->setFont(0, bold ? boldFont : regularFont);
    if (recurse)
        for (int i = 0; i < node->childCount(); ++i)
            setNodeChecked(node->child(i), true);
}

// Reaches only nodes already in the tree; those loaded later get their state in expandNode.
void ChooseBackupsTreeView::refreshExisting() {
    for (int i = 0; i < treeView1->topLevelItemCount(); ++i)
        setNodeChecked(treeView1->topLevelItem(i), true);
}

void ChooseBackupsTreeView::expandNode(QTreeWidgetItem* node) {
    ProgramChange guard(*this);
    const QList<QTreeWidgetItem*> children = fsList.expandTree(node);
    setChecked(children, true);
    // Expanding emits itemExpanded, whose handler calls this method; the guard above stops it from
    // running a second time.
    node->setExpanded(true);
}

// Qt emits itemChanged for font changes as well as ticks, and for changes made by code, so
// everything done under a ProgramChange is dropped here.
void ChooseBackupsTreeView::onItemChanged(QTreeWidgetItem* node, int column) {
    if (programChanges != 0 || column != 0 || FileSystemList::isDummyNode(node))
        return;
    const bool checked = node->checkState(0) == Qt::Checked;
    if (checked && !preCheckWarnings(node)) {
        // A refused tick is taken back under the guard; otherwise the unticking would reach
        // selectTree as a removal.
        ProgramChange guard(*this);
        node->setCheckState(0, Qt::Unchecked);
        return;
    }
    selectTree(node, checked);
}

bool ChooseBackupsTreeView::preCheckWarnings(QTreeWidgetItem* node) {
    if (!services.prompts)
        return true;
    if (node == fsList.getRootTreeNode())
        return services.prompts->confirmWholeSystem();
    const auto item = FileSystemList::itemOf(node);
    if (item && item->path == FilePath(L"/"))
        return services.prompts->confirmSystemDrive();
    return true;
}

void ChooseBackupsTreeView::addDir(const FilePath& path) {
    BackupSets::AddResult result;
    {
        // The block ends before the result is reported, so any dialog appears with the normal
        // cursor.
        WaitCursor wait;
        result = backupChanges->addDir(path);
    }
    if (services.prompts)
        services.prompts->reportAddResult(path, result);
}

void ChooseBackupsTreeView::selectTree(QTreeWidgetItem* node, bool checked) {
    if (!backupChanges)
        return;
    const auto item = FileSystemList::itemOf(node);
    if (!item)
        return;
    if (node == fsList.getRootTreeNode()) {
        // The computer is never shown ticked, so a tick always chooses every root item.
        for (const BVItem& root : fsList.listRootContents())
            addDir(withoutTrailingSeparator(root.path));
    } else if (item->isFolder) {
        if (checked)
            addDir(item->path);
        else
            backupChanges->removeDir(item->path);
    } else if (checked) {
        const BackupSets::AddResult result = backupChanges->addFile(item->path);
        if (services.prompts)
            services.prompts->reportAddResult(item->path, result);
    } else {
        backupChanges->removeFile(item->path);
    }
    // One tick can alter other nodes too, such as the bold font of the folders above and the ticks
    // of those below, so the whole loaded tree is redrawn. This also clears the tick on the
    // computer node.
    refreshExisting();
    emit changesMade();
    startFileSizeWork();
}

void ChooseBackupsTreeView::selectDefaultMyDocuments(const FilePath& documents, const FilePath& pictures,
                                                     const FilePath& music) {
    if (!backupChanges || documents.empty() || !QFileInfo(QString::fromStdWString(documents)).isDir())
        return;
    // The folder is added first and the others are then taken out of it. With documents "/d",
    // pictures "/d/p" and music "/m", "/d" is added and "/d/p" removed, while "/m" is left alone
    // because it lies outside.
    backupChanges->addDir(documents);
    for (const FilePath& below : {pictures, music})
        if (!below.empty() && below.isDescendentOf(documents) &&
            QFileInfo(QString::fromStdWString(below)).isDir())
            backupChanges->removeDir(below);
    refreshExisting();
    startFileSizeWork();
}

void ChooseBackupsTreeView::applyChanges(bool setupMode) {
    cancelFileSizeWork();
    if (!backupChanges)
        return;
    if (setupMode) {
        backupChanges->applyChanges(false, nullptr);
    } else {
        if (backupChanges->deletionsRequired() && services.prompts &&
            !services.prompts->confirmChangesWithDeletions()) {
            // The pending changes end here as after an apply: the tree shows the live selection again.
            newChangeSet();
            refreshExisting();
            startFileSizeWork();
            return;
        }
        const bool additions = backupChanges->additionsRequired();
        BackupSets::Changes* changes = backupChanges.get();
        // The work uses a bare pointer into backupChanges, which newChangeSet below destroys, so
        // it has to be finished when run returns. Exceptions are caught inside it, so the tree is
        // also rebuilt from the live selection after a failure. In setup mode they go to the
        // caller instead.
        auto work = [this, changes](ActivityAndProgressCallback* progress) {
            try {
                changes->applyChanges(true, progress);
            } catch (std::exception& e) {
                if (services.prompts)
                    services.prompts->fatalError(
                        QStringLiteral("Caught error in ChooseBackupsTreeView::applyChangesAsync"), &e);
            }
        };
        if (services.busy)
            services.busy->run(this, QStringLiteral("Applying changes"), false, work);
        else
            work(nullptr);
        if (additions && services.prompts)
            services.prompts->rememberedMessage(QStringLiteral("newBackupsAdded"));
    }
    newChangeSet();
    refreshExisting();
    startFileSizeWork();
}

void ChooseBackupsTreeView::startFileSizeWork() {
    if (!backupChanges)
        return;
    sizeBuilder.start(backupChanges->copy.get());
    updateFileSizesTimer.start();
}

void ChooseBackupsTreeView::cancelFileSizeWork() {
    updateFileSizesTimer.stop();
    sizeBuilder.cancel();
    updateSizeLabel();
    if (spinner)
        spinner->hide();
}

void ChooseBackupsTreeView::updateSizeLabel() {
    if (!fileSizeLabel)
        return;
    const uint64_t count = sizeBuilder.reportedCount();
    if (count == 0) {
        fileSizeLabel->setText(QStringLiteral("0"));
        return;
    }
    // A count of 3 with 2048 bytes reads "3 (2048)" without prompts; with them, the size is the
    // short text they supply.
    const QString size = services.prompts ? services.prompts->fileSizeStringShort(sizeBuilder.reportedSize())
                                          : QString::number(sizeBuilder.reportedSize());
    fileSizeLabel->setText(QLocale().toString(static_cast<qulonglong>(count)) + QStringLiteral(" (") + size +
                           QLatin1Char(')'));
}

QTreeWidgetItem* ChooseBackupsTreeView::findNode(const FilePath& path) const {
    return fsList.findNode(treeView1, path);
}

} // namespace Velmora::Frontend
